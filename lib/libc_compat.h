// What this system needs of the C library beyond glibc 2.31, the oldest one
// the release supports, done with what glibc 2.31 has.
//
// Two kinds of helper live here. The first stands in for a newer call in
// this system's own code and takes one path on every C library, or takes the
// newer call where the running C library has it (found at run time, so one
// binary does both) with a fallback that behaves the same:
//   error_description      the text of an error number, untranslated, safe
//                          between fork and exec (glibc 2.32's
//                          strerrordesc_np)
//   spawn_add_close_from   closes every descriptor from a number up in a
//                          spawned child (glibc 2.34's
//                          posix_spawn_file_actions_addclosefrom_np)
// The second is what the static C++ runtime and unwinder of a newer compiler
// call in the C library it was built on (random_device, atomics, exception
// unwinding); libc_floor.cpp defines those calls from the functions below
// when the C library built against lacks them:
//   random_u32_from_kernel  arc4random (2.36)
//   find_loaded_object      _dl_find_object (2.35)
#pragma once

#include <spawn.h>

#include <cstdint>

// The untranslated text of error number `err` ("No such file or directory"),
// the same as the C locale's strerror, or nullptr for a number that is no
// error. The texts are read once, on the first call: a process that forks
// and calls this in the child (where only async-signal-safe calls may run)
// calls it once before the fork; after that it only reads a table.
// Thread-safe.
const char* error_description(int err);

// Adds to `actions` the closing, in the child, of every descriptor from
// `low` up that is open then. With posix_spawn_file_actions_addclosefrom_np
// in the running C library that is its action; without it, one close action
// for each descriptor open in this process now that would survive the exec
// (not close-on-exec): a descriptor opened by another thread between this
// call and the spawn, without close-on-exec, is not closed (every descriptor
// of this system is close-on-exec from its birth, so none is). 0 or the
// error number of the failed addition. Thread-safe.
int spawn_add_close_from(posix_spawn_file_actions_t* actions, int low);

// For tests: true makes spawn_add_close_from take its fallback even where
// the C library has the newer call, so that the fallback runs on any
// machine through the same callers. Not for concurrent use with spawns.
void libc_compat_force_fallbacks(bool on);

// Four random bytes from the kernel (getrandom(2), else /dev/urandom),
// waiting for the kernel's pool to be ready as arc4random does. Aborts the
// process when neither source works (arc4random cannot fail either).
// Thread-safe.
uint32_t random_u32_from_kernel();

// glibc's struct dl_find_object on x86-64, field for field.
struct FOUND_OBJECT {
    unsigned long long flags;  // 0
    void* map_start;           // the object's lowest loaded address
    void* map_end;             // one past its highest
    void* link_map;            // its struct link_map
    void* eh_frame;            // its PT_GNU_EH_FRAME, or nullptr
    unsigned long long reserved[7];
};

// Fills `out` for the loaded object (the program or a shared library) one of
// whose loaded segments holds `pc`: 0, or -1 when none does. The same as
// _dl_find_object, through dl_iterate_phdr (which takes the loader's lock:
// not async-signal-safe, like the unwinder of compilers before
// _dl_find_object). Thread-safe.
int find_loaded_object(const void* pc, FOUND_OBJECT* out);
