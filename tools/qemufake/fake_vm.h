// The fake qemu-system-x86_64: what one run of it does, from the command
// line to its exit status.
//
// - "--version": QEMU's two lines (the version from the configuration).
// - The host probe (an isa-debugcon chardev): SeaBIOS's banner and its
//   "No bootable device." to that file, then, with -no-reboot, exit 0.
// - A VM: the start-up checks in QEMU's order, each failing as QEMU fails
//   (its message on standard error, exit 1): the pidfile's lock, KVM, the
//   forwarded ports (really bound), the images (opened, their write lock
//   really taken, qcow2 checked), the guest's memory against the host's.
//   Then the guest of the boot disk's description runs (the VBoxManage
//   stand-in's timeline, against the -virtfs folder and the floppy image),
//   paused first under -S, and QMP is served on the -qmp socket: one client
//   at a time, the greeting, commands answered with their "id", events as
//   they happen, snapshot jobs with their JOB_STATUS_CHANGE events. The
//   guest's power-off, panic and abort end the process as they end QEMU.
//
// Single-threaded: one loop polls the socket, runs the guest and the jobs.
#pragma once

#include <string>
#include <vector>

namespace qemufake {

// Runs the fake for `argv` (argv[0] the program's name) and returns its exit
// status; some endings (a signal, an abort) do not return.
int run_emulator(const std::vector<std::string>& argv);

// The fake qemu-img: convert (-f, -O, -p, -q, -U, -W, -m, -c accepted),
// info and check. Returns its exit status.
int run_qemu_img(const std::vector<std::string>& argv);

}  // namespace qemufake
