// Test support for the file-system and utility tests: a scratch directory
// that is removed with everything in it when the test ends, and small file
// writers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

class ScratchDir : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char templ[] = "/tmp/gw_fsutil_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The path of `name` inside the scratch directory.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Writes `content` to `name` (inside the scratch directory) and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static mode_t mode_of(const std::string& p) {
        struct stat sb;
        if (lstat(p.c_str(), &sb) != 0) return mode_t(-1);
        return sb.st_mode & 07777;
    }
};

// `n` bytes of a pattern that does not repeat within 251 bytes, so a shifted
// or cut copy never matches by chance.
inline std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) % 251);
    return s;
}
