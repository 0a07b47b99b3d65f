// The table of endings against docs/endings.md and against the endings the
// sources can give (every kelvo_finish status and temporary-exit reason
// written as a literal or a named constant in the program's sources).
#include "endings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "error.h"

namespace {

std::string source_dir() {
    const char* e = getenv("GW_SOURCE_DIR");
    return e && *e ? e : GW_SOURCE_DIR;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A source's text with adjacent string literals joined ("a " "b" -> "a b").
std::string joined(const std::string& text) {
    return std::regex_replace(text, std::regex("\"\\s*\\n\\s*\""), "");
}

// The program's own sources (no tests) under the folders given.
std::vector<std::filesystem::path> program_sources(std::initializer_list<const char*> dirs) {
    std::vector<std::filesystem::path> out;
    for (const char* d : dirs) {
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(source_dir() + "/" + d)) {
            std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.find("_test") != std::string::npos) continue;
            if (e.path().extension() == ".cpp" || e.path().extension() == ".h")
                out.push_back(e.path());
        }
    }
    return out;
}

struct CODE_ENDINGS {
    std::set<std::string> reasons;  // "(none)" for a temporary exit without one
    // The fixed start of a reason the code composes ("QEMU's " + ...): some
    // row's reason must start with it.
    std::set<std::string> reason_heads;
    std::set<int> statuses;
};

// Scans the sources for the endings they give with a fixed value.
CODE_ENDINGS scan_code() {
    CODE_ENDINGS found;
    const std::regex constant(R"((\w+)\s*=\s*\"([^\"]*)\";)");
    const std::regex reason_call(
        R"((?:driver_temporary_exit|kelvo_temporary_exit\(\s*\d+\s*,|power_off_for_restart\(\s*\w+\s*,|\btemporary)\(?\s*(\"[^\"]*\"|\w+))");
    // A text chosen before the call: the hypervisor check's message, the
    // reason of the signal that ended the job.
    const std::regex hypervisor_message(
        R"(\b(?:message|reason)\s*=\s*(?:std::string\()?\"([^\"]+)\"(\)?\s*\+)?)");
    const std::regex status_call(
        R"((?:kelvo_finish\(|\bfatal\(|\b_exit\(|finish_when_drained\(\s*\w+\s*,)\s*(-?\d+|ERR_\w+))");
    // The error codes by name, for an ending given as one.
    std::map<std::string, int> error_codes;
    {
        const std::string errors = read_file(source_dir() + "/lib/error.h");
        const std::regex code(R"((ERR_\w+)\s*=\s*(-\d+))");
        for (std::sregex_iterator it(errors.begin(), errors.end(), code), end; it != end; ++it) {
            error_codes[(*it)[1]] = std::stoi((*it)[2]);
        }
    }
    for (const auto& path : program_sources({"guestwarden", "app_runtime"})) {
        std::string text = joined(read_file(path));
        std::map<std::string, std::string> constants;
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
            constants[(*it)[1]] = (*it)[2];
        }
        bool runtime = path.string().find("/app_runtime/") != std::string::npos;
        for (std::sregex_iterator it(text.begin(), text.end(), reason_call), end; it != end; ++it) {
            std::string arg = (*it)[1];
            if (runtime && it->str().rfind("kelvo_temporary_exit", 0) != 0) continue;
            if (arg == "nullptr") {
                found.reasons.insert("(none)");
            } else if (arg.front() == '"') {
                found.reasons.insert(arg.substr(1, arg.size() - 2));
            } else if (constants.count(arg)) {
                found.reasons.insert(constants[arg]);
            }
        }
        if (runtime) continue;  // the runtime's own exits are not the driver's
        for (std::sregex_iterator it(text.begin(), text.end(), hypervisor_message), end; it != end;
             ++it) {
            ((*it)[2].matched ? found.reason_heads : found.reasons).insert((*it)[1]);
        }
        for (std::sregex_iterator it(text.begin(), text.end(), status_call), end; it != end; ++it) {
            const std::string arg = (*it)[1];
            // A forked child's _exit(127) after a failed exec ends that
            // child, not the program.
            if (it->str().rfind("_exit(", 0) == 0 && arg == "127") continue;
            if (arg.rfind("ERR_", 0) != 0) {
                found.statuses.insert(std::stoi(arg));
            } else if (error_codes.count(arg)) {
                found.statuses.insert(error_codes[arg]);
            } else {
                ADD_FAILURE() << path << ": an ending with " << arg << ", not in lib/error.h";
            }
        }
        // The one fixed status that reaches kelvo_finish as the result of
        // VBOX_VM::run: "--register_only" stops it with ERR_FOPEN.
        if (text.find("if (register_only) return ERR_FOPEN;") != std::string::npos) {
            found.statuses.insert(ERR_FOPEN);
        }
    }
    return found;
}

TEST(Endings, DocumentIsTheTableRendered) {
    std::string doc = read_file(source_dir() + "/docs/endings.md");
    std::string expected = endings_markdown();
    if (doc != expected) {
        std::string fresh = std::filesystem::temp_directory_path() / "endings.md";
        std::ofstream(fresh) << expected;
        FAIL() << "docs/endings.md differs from the table in guestwarden/driver/endings.cpp; "
                  "the table rendered is in "
               << fresh << ": copy it over docs/endings.md";
    }
}

TEST(Endings, EveryEndingOfTheCodeIsInTheTableAndNoOther) {
    CODE_ENDINGS code = scan_code();
    // The scan must see the code at all: the most common endings are there.
    ASSERT_TRUE(code.statuses.count(0) && code.statuses.count(194)) << "scan found no statuses";
    ASSERT_TRUE(code.reasons.count("VM job unmanageable, restarting later."));

    std::set<std::string> table_reasons;
    std::set<int> table_statuses;
    for (size_t i = 0; i < ENDINGS_COUNT; ++i) {
        const ENDING& e = ENDINGS[i];
        if (e.kind == ENDING_KIND::temporary_exit) {
            table_reasons.insert(e.reason ? e.reason : "(none)");
        } else if (e.status != ENDING_STATUS_VARIES && e.kind != ENDING_KIND::crash) {
            table_statuses.insert(e.status);
        }
    }
    auto starts_with = [](const std::string& s, const std::string& head) {
        return s.compare(0, head.size(), head) == 0;
    };
    for (const std::string& r : code.reasons) {
        EXPECT_TRUE(table_reasons.count(r)) << "reason missing from the table: " << r;
    }
    for (const std::string& head : code.reason_heads) {
        EXPECT_TRUE(std::any_of(table_reasons.begin(), table_reasons.end(),
                                [&](const std::string& r) { return starts_with(r, head); }))
            << "no reason of the table starts as the code's does: " << head;
    }
    for (const std::string& r : table_reasons) {
        EXPECT_TRUE(code.reasons.count(r) ||
                    std::any_of(code.reason_heads.begin(), code.reason_heads.end(),
                                [&](const std::string& head) { return starts_with(r, head); }))
            << "the code no longer gives the reason: " << r;
    }
    for (int s : code.statuses) EXPECT_TRUE(table_statuses.count(s)) << "status missing: " << s;
    for (int s : table_statuses) EXPECT_TRUE(code.statuses.count(s)) << "no longer given: " << s;
}

TEST(Endings, CrashStatusIsTheRuntimesSignalExitCode) {
    const ENDING* crash = find_ending("crashed");
    ASSERT_NE(crash, nullptr);
    std::string header = read_file(source_dir() + "/lib/diagnostics.h");
    EXPECT_NE(header.find("KELVO_SIGNAL_EXIT_CODE = " + std::to_string(crash->status)),
              std::string::npos);
}

// Whether `line` is one the code composes of a fixed head and a name from
// a table of its own: "NOTE: <signal name> received (...)", the QEMU
// backend's "QEMU ended: <ending name> (...)" and "ERROR: QEMU failed to
// start the VM (<failure phrase>): <QEMU's line>". The sources must hold the
// head's format and the name as a literal.
bool composed_line_written(const std::string& all, const std::string& line) {
    struct HEAD {
        const char* head;
        const char* format;
        const char* tail;  // what the line's part ends with after the name
    } heads[] = {
        {"NOTE: ", "NOTE: %s received", " received"},
        {"QEMU ended: ", "QEMU ended: %s", ""},
        {"QEMU failed to start the VM (", "QEMU failed to start the VM (%s)", ")"},
    };
    for (const HEAD& h : heads) {
        std::string head = h.head, tail = h.tail;
        if (line.rfind(head, 0) != 0 || all.find(h.format) == std::string::npos) continue;
        std::string name = line.substr(head.size());
        if (!tail.empty()) {
            if (name.size() < tail.size() ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
                return false;
            }
            name.resize(name.size() - tail.size());
        }
        return !name.empty() && all.find("\"" + name + "\"") != std::string::npos;
    }
    return false;
}

TEST(Endings, EveryLogLineIsWrittenByTheCodeAndNamesAreUnique) {
    // The table's own source holds every log line: it is left out, so that
    // a line counts only where the code writes it.
    std::string all;
    for (const auto& path : program_sources({"guestwarden", "app_runtime", "lib"})) {
        if (path.filename() == "endings.cpp") continue;
        all += joined(read_file(path));
    }
    std::set<std::string> names;
    for (size_t i = 0; i < ENDINGS_COUNT; ++i) {
        const ENDING& e = ENDINGS[i];
        EXPECT_TRUE(names.insert(e.name).second) << "two rows named " << e.name;
        EXPECT_EQ(std::string(e.log_line).find('%'), std::string::npos) << e.name;
        if (*e.log_line) {
            EXPECT_TRUE(all.find(e.log_line) != std::string::npos ||
                        composed_line_written(all, e.log_line))
                << e.name << ": no source writes \"" << e.log_line << "\"";
        }
        EXPECT_NE(*e.meaning, '\0') << e.name;
        EXPECT_NE(*e.action, '\0') << e.name;
        EXPECT_EQ(e.kind == ENDING_KIND::temporary_exit, e.delay > 0) << e.name;
        EXPECT_EQ(e.status == ENDING_STATUS_VARIES, *e.status_text != '\0') << e.name;
    }
    // A composed line counts only with its name as the code's own.
    EXPECT_TRUE(composed_line_written("\"QEMU ended: %s (%s)\" \"guest panic\"",
                                      "QEMU ended: guest panic"));
    EXPECT_FALSE(composed_line_written("\"QEMU ended: %s (%s)\"", "QEMU ended: guest panic"));
    EXPECT_FALSE(composed_line_written("\"guest panic\"", "QEMU ended: guest panic"));
    EXPECT_FALSE(composed_line_written("QEMU failed to start the VM (%s) \"x\"",
                                       "QEMU failed to start the VM (x"));
    EXPECT_EQ(find_ending("no_such_ending"), nullptr);
    ASSERT_NE(find_ending("vm_extensions_disabled"), nullptr);
    EXPECT_EQ(find_ending("vm_extensions_disabled")->status, -148);
}

}  // namespace
