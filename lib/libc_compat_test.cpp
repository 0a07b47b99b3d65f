// The stand-ins for newer C library calls, against those calls themselves
// (this machine's C library has them all).
#include "libc_compat.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

TEST(LibcCompat, ErrorDescriptionsAreTheCLibrarysOwn) {
    for (int e = -5; e < 300; ++e) {
        SCOPED_TRACE(e);
        const char* want = strerrordesc_np(e);
        const char* got = error_description(e);
        ASSERT_EQ(got == nullptr, want == nullptr) << (got ? got : "(none)");
        if (want) {
            EXPECT_STREQ(got, want);
        }
    }
    EXPECT_STREQ(error_description(ENOENT), "No such file or directory");
    EXPECT_STREQ(error_description(0), "Success");
}

// The record is glibc's, field for field: the unwinder reads it as that.
static_assert(sizeof(FOUND_OBJECT) == sizeof(dl_find_object));
static_assert(offsetof(FOUND_OBJECT, map_start) == offsetof(dl_find_object, dlfo_map_start));
static_assert(offsetof(FOUND_OBJECT, map_end) == offsetof(dl_find_object, dlfo_map_end));
static_assert(offsetof(FOUND_OBJECT, link_map) == offsetof(dl_find_object, dlfo_link_map));
static_assert(offsetof(FOUND_OBJECT, eh_frame) == offsetof(dl_find_object, dlfo_eh_frame));

int some_data = 0;

TEST(LibcCompat, FindsTheSameObjectsAsTheCLibrary) {
    int on_stack = 0;
    void* heap = malloc(16);
    const struct {
        const char* what;
        const void* pc;
    } cases[] = {
        {"this program's data", &some_data},
        {"this program's function", reinterpret_cast<const void*>(&error_description)},
        {"the C library's function", dlsym(RTLD_DEFAULT, "getpid")},
        {"the C++ runtime's function", dlsym(RTLD_DEFAULT, "_ZNSt6localeC1Ev")},
        {"the loader's function", dlsym(RTLD_DEFAULT, "_dl_find_object")},
        {"the stack", &on_stack},
        {"the heap", heap},
        {"nothing", nullptr},
    };
    int found = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dl_find_object want;
        FOUND_OBJECT got;
        const int want_rc = _dl_find_object(const_cast<void*>(c.pc), &want);
        const int got_rc = find_loaded_object(c.pc, &got);
        ASSERT_EQ(got_rc, want_rc);
        if (want_rc != 0) continue;
        ++found;
        EXPECT_EQ(got.map_start, want.dlfo_map_start);
        EXPECT_EQ(got.map_end, want.dlfo_map_end);
        EXPECT_EQ(got.link_map, want.dlfo_link_map);
        EXPECT_EQ(got.eh_frame, want.dlfo_eh_frame);
        EXPECT_NE(got.eh_frame, nullptr);
    }
    free(heap);
    EXPECT_GE(found, 3);  // the program, the C library and the loader at least
}

TEST(LibcCompat, RandomNumbersFromTheKernelVary) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(random_u32_from_kernel());
    // 64 draws of 32 bits: a repeat is a one in ten million chance.
    EXPECT_GE(seen.size(), 63u);
    uint32_t all_or = 0, all_and = ~0u;
    for (uint32_t v : seen) {
        all_or |= v;
        all_and &= v;
    }
    EXPECT_EQ(all_or, ~0u);  // every bit is set somewhere...
    EXPECT_EQ(all_and, 0u);  // ...and clear somewhere
}

}  // namespace
