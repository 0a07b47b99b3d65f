// Helpers for the stand-in's tests: temporary directories, reading the
// JSON-lines event logs, and waiting with a deadline.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "slot.h"

namespace clientsim::testing {

// A fresh directory, removed with its files (one level deep) at the end.
class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/clientsim_test.XXXXXX";
        if (mkdtemp(templ)) path_ = templ;
    }
    ~TempDir() {
        for (const std::string& n : list_dir(path_)) {
            const std::string p = join_path(path_, n);
            if (unlink(p.c_str()) != 0) {
                for (const std::string& m : list_dir(p)) unlink(join_path(p, m).c_str());
                rmdir(p.c_str());
            }
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return join_path(path_, name); }

  private:
    std::string path_;
};

inline std::vector<std::string> read_lines(const std::string& path) {
    std::string text;
    read_file(path, &text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The first value of "key" in a JSON line, as a string (unescaped) if it is
// a string, as its literal text otherwise. Enough for the flat records the
// logs hold; nested objects are searched too.
inline std::optional<std::string> json_field(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const std::size_t p = line.find(k);
    if (p == std::string::npos) return std::nullopt;
    std::size_t i = p + k.size();
    if (i < line.size() && line[i] == '"') {
        std::string out;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\') {
                out += line[i];
                continue;
            }
            const char e = line[++i];
            if (e == 'n')
                out += '\n';
            else if (e == 't')
                out += '\t';
            else if (e == 'r')
                out += '\r';
            else if (e == 'u') {
                out += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
            } else
                out += e;
        }
        return out;
    }
    std::size_t end = i;
    int depth = 0;
    while (end < line.size()) {
        const char c = line[end];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
        ++end;
    }
    return line.substr(i, end - i);
}

inline double json_number(const std::string& line, const std::string& key) {
    const auto v = json_field(line, key);
    return v ? std::strtod(v->c_str(), nullptr) : -1e300;
}

// The lines whose "event" is `event` (and, if given, whose "channel" is `channel`).
inline std::vector<std::string> events(const std::vector<std::string>& lines,
                                       const std::string& event, const std::string& channel = "") {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (json_field(l, "event") != event) continue;
        if (!channel.empty() && json_field(l, "channel") != channel) continue;
        out.push_back(l);
    }
    return out;
}

// Polls `done` every 10 ms until it holds or `seconds` have passed.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace clientsim::testing
