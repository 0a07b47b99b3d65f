#!/usr/bin/env bash
# Installs what this repository needs and the machine lacks, on Debian and
# its derivatives (apt-get), saying what it installs; sudo only when not run
# as root. Nothing happens when everything is there.
#
#   tools/setup.sh            the program, the stand-ins and the sample job:
#                             a C++ compiler, make and CMake
#   tools/setup.sh --tests    and the tests and benchmarks: GoogleTest,
#                             GoogleMock, Google Benchmark, ps, python3,
#                             strace
#   tools/setup.sh --qemu     and the real guest of the qemu tests: QEMU,
#                             qemu-img, a static busybox and xz, and for its
#                             boot disk syslinux, mtools and dosfstools
#                             (without the recommended packages, a desktop's
#                             worth)
#   tools/setup.sh --release  debootstrap, for the release's Debian 11 build
#                             root (tools/make_release_root.sh)
#   tools/setup.sh --ci       all of the above, and clang with its fuzzing
#                             runtime and clang-format
#
# tools/run_sample_job.sh, tools/run_tests.sh and .ci/run call it.
set -euo pipefail

tests=0
qemu=0
release=0
ci=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1 ;;
    --qemu) qemu=1 ;;
    --release) release=1 ;;
    --ci) tests=1 qemu=1 release=1 ci=1 ;;
    # The comment block at the top of this file, without its "# ".
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option '$arg' (see --help)" >&2; exit 64 ;;
  esac
done

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
if [ $tests = 1 ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  command -v ps >/dev/null || need+=(procps)
  command -v python3 >/dev/null || need+=(python3)
  command -v strace >/dev/null || need+=(strace)
fi
if [ $release = 1 ]; then
  command -v debootstrap >/dev/null || [ -x /usr/sbin/debootstrap ] || need+=(debootstrap)
fi
if [ $ci = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  command -v clang-format >/dev/null || need+=(clang-format)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-dev)
fi
qemu_need=()
if [ $qemu = 1 ]; then
  command -v qemu-system-x86_64 >/dev/null || qemu_need+=(qemu-system-x86)
  command -v qemu-img >/dev/null || qemu_need+=(qemu-utils)
  [ -x /bin/busybox ] || qemu_need+=(busybox-static)
  command -v xz >/dev/null || qemu_need+=(xz-utils)
  # The reference guest's bootable disk (tools/guest/make_boot_disk.sh).
  command -v syslinux >/dev/null || qemu_need+=(syslinux)
  [ -f /usr/lib/syslinux/modules/bios/ldlinux.c32 ] || qemu_need+=(syslinux-common)
  command -v mcopy >/dev/null || qemu_need+=(mtools)
  command -v mkfs.fat >/dev/null || qemu_need+=(dosfstools)
fi
[ ${#need[@]} -gt 0 ] || [ ${#qemu_need[@]} -gt 0 ] || exit 0

all=("${need[@]}" "${qemu_need[@]}")
echo "setup: installing ${all[*]}"
if ! command -v apt-get >/dev/null; then
  echo "setup: no apt-get on this machine; install those packages (or their" \
    "equivalents) by hand" >&2
  exit 1
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "setup: not root and no sudo: install those packages as root" >&2
    exit 1
  }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
[ ${#need[@]} -eq 0 ] || "${sudo_cmd[@]}" apt-get install -y -q "${need[@]}"
[ ${#qemu_need[@]} -eq 0 ] ||
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${qemu_need[@]}"
