// The C library calls that the static C++ runtime and unwinder of this
// compiler expect and that the C library built against lacks (the release
// is built against glibc 2.31; this compiler's runtime was built against a
// newer one). Linked into each program, never into a library, so that the
// definitions are there before the runtime's archives are searched. Each is
// defined only when the C library lacks it (the build's GW_LACKS_* checks):
// a program built against a newer one uses the C library's own.
#include <cstdint>

#include "libc_compat.h"

extern "C" {

#ifdef GW_LACKS_LIBC_SINGLE_THREADED
// The C library's "no other thread has ever run" flag: the C++ runtime skips
// atomic operations while it is set. Never set here, so the runtime always
// uses them: correct at any time, and what it did before the flag existed.
char __libc_single_threaded = 0;
#endif

#ifdef GW_LACKS_ARC4RANDOM
// What std::random_device reads.
uint32_t arc4random(void) {
    return random_u32_from_kernel();
}
#endif

#ifdef GW_LACKS_DL_FIND_OBJECT
struct dl_find_object;
// Where the unwinder finds the frame tables of the code an exception passes.
int _dl_find_object(void* pc, dl_find_object* result) {
    return find_loaded_object(pc, reinterpret_cast<FOUND_OBJECT*>(result));
}
#endif
}
