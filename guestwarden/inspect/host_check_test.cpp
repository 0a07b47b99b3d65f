// Tests of the host check: the /proc/cpuinfo reader and the JSON quoting as
// pure functions, the judgement of the facts, the writability probe and the
// search-path lookup on real directories, the gathering against the
// VBoxManage stand-in in each of its configurations, and the real program
// ("guestwarden --check-host [--json]") run as a volunteer would run it.
#include "host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filesys.h"
#include "json_writer.h"
#include "subprocess.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_test_support.h"

namespace {

using vbox_test::VBoxTestHome;

// Put in VBOX_VM's runner_sleep by the GatherStandIn fixture, so a wait made through that hook
// returns at once and a failing query does not slow the tests down.
void no_wait(double) {}

// ---------------------------------------------------------------------------
// A small strict JSON reader, so that the program's output is checked as
// JSON and not as text that merely looks like it.

struct JSON {
    // The default is null_v, so the reader has nothing to set when it meets the word null; every
    // other branch of value() sets its kind first.
    enum KIND { null_v, boolean, number, string, array, object } kind = null_v;
    // Starts as false, and the reader relies on that: for the word false it sets the kind alone
    // and leaves this field untouched.
    bool b = false;
    std::string s;  // string value (UTF-8), or a number's text
    // std::vector may be declared with an element type that is still incomplete (since C++17),
    // which lets a value own its children directly, without pointers.
    std::vector<JSON> items;
    // A vector and not a map: the members stay in the order of the text, and a repeated key is
    // kept twice instead of overwriting the first.
    std::vector<std::pair<std::string, JSON>> members;

    // Linear search in which the first member of that name wins. The pointer leads into this
    // value's own vector, so it is good only while the value lives and its members are unchanged.
    // A value that is no object has no members and gives nullptr for any key.
    const JSON* get(const std::string& key) const {
        for (const auto& m : members) {
            if (m.first == key) return &m.second;
        }
        // Tells a missing key apart from a key whose value is null: the latter returns a pointer
        // to a JSON of kind null_v.
        return nullptr;
    }
};

// Recursive descent with one cursor, p_, which all the methods move forward. A false result is
// passed straight up to read(), and nothing is rewound or cleared on the way, so after a failure
// both the cursor and the half-filled value are of no further use.
class JsonReader {
  public:
    // The text is held by reference and not copied, so it must outlive the reader. A temporary is
    // fine as long as read() is called in the same full expression, as the tests do with
    // JsonReader(json_text).read(v).
    explicit JsonReader(const std::string& text) : t_(text) {}
    // The whole text as one value (white space around it allowed).
    bool read(JSON& v) {
        skip();
        if (!value(v)) return false;
        skip();
        // Success needs the cursor at the very end: a complete object followed by a second one, or
        // by stray text, is refused. The line feed that ends the program's JSON has been passed by
        // the skip() above.
        return p_ == t_.size();
    }

  private:
    void skip() {
        while (p_ < t_.size() && strchr(" \t\r\n", t_[p_])) ++p_;
    }
    // Takes `word` if it stands at the cursor, and otherwise leaves the cursor where it was. That
    // is what lets value() try true, false and null one after the other, and test for a closing
    // bracket before a comma.
    bool lit(const char* word) {
        size_t n = strlen(word);
        // The cursor never passes the size of the text, so compare() cannot throw for its
        // position; at the end it compares an empty rest, which differs from any word. Nothing
        // looks at the character after the word: in "truex" the x is left over and refused by the
        // caller.
        if (t_.compare(p_, n, word) != 0) return false;
        p_ += n;
        return true;
    }
    // Appends one code point as UTF-8. The caller has already refused lone surrogates, and a
    // surrogate pair reaches at most 0x10FFFF, so four bytes are enough for whatever arrives here.
    static void put_utf8(unsigned cp, std::string& out) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            // Two bytes carry 5 + 6 bits. U+00FC: 0xFC >> 6 is 3, giving 0xC3; the low six bits
            // are 0x3C, giving 0xBC.
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits. U+FFFD, the replacement character, becomes 0xEF
            // 0xBF 0xBD.
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            // Four bytes carry 3 + 6 + 6 + 6 bits. U+1F600 becomes 0xF0 0x9F 0x98 0x80.
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hexadecimal digits in either case. On a bad digit the cursor has already
    // moved and cp holds a partial value; that does no harm because the callers then give up on
    // the whole text.
    bool hex4(unsigned& cp) {
        // Checked once for the four digits together, so the loop can index the text without a test
        // of its own.
        if (p_ + 4 > t_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[p_++];
            // The digits come highest first, so what is there moves up by four bits before the
            // next is put in: "00e9" runs through 0, 0, 0xE and 0xE9.
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= unsigned(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    // Reads a quoted string from the cursor, which must stand on the opening quote, and leaves the
    // cursor behind the closing one. Escapes are decoded; bytes from 0x80 up are copied as they
    // stand, so UTF-8 in the text comes out unchanged.
    bool str(std::string& out) {
        if (p_ >= t_.size() || t_[p_] != '"') return false;
        ++p_;
        out.clear();
        while (p_ < t_.size()) {
            // Taken as unsigned: where char is signed, the bytes of a UTF-8 sequence would be
            // negative, fall below 0x20 and be refused as control characters.
            unsigned char c = static_cast<unsigned char>(t_[p_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                out += char(c);
                continue;
            }
            // A backslash as the very last character has nothing to escape, and reading on would
            // go past the end.
            if (p_ >= t_.size()) return false;
            char e = t_[p_++];
            // These two strings run in parallel: the place of the escape letter in the first is
            // the place of its character in the second. For \n the letter n is at index 5, and
            // index 5 of the second string is the line feed. An addition must go into both at the
            // same place.
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            // strchr() also finds the terminating NUL of its string, so a NUL byte after the
            // backslash would count as a known escape; the test of e sends it on to be refused
            // below.
            if (const char* k = e ? strchr(from, e) : nullptr) {
                out += to[k - from];
                continue;
            }
            if (e != 'u') return false;
            unsigned cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
                unsigned lo;
                // The order of the tests matters: lo has no value until hex4() has succeeded, and
                // the short circuit keeps the range tests from reading it before that.
                if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp < 0xE000) {
                // A low surrogate with no high one before it is no character and has no UTF-8
                // form.
                return false;
            }
            put_utf8(cp, out);
        }
        // The text ended before the closing quote.
        return false;
    }
    // Reads the value at the cursor into v and calls itself for members and items. It appends to v
    // and does not clear it, so v must be freshly made; the loops below declare a new JSON on each
    // round for that reason.
    bool value(JSON& v) {
        skip();
        if (p_ >= t_.size()) return false;
        char c = t_[p_];
        if (c == '{') {
            v.kind = JSON::object;
            ++p_;
            skip();
            // The empty object is settled here because the loop insists on a member. That also
            // refuses a trailing comma: after {"a":1, the loop looks for a key and finds the
            // closing brace.
            if (p_ < t_.size() && t_[p_] == '}') return ++p_, true;
            for (;;) {
                skip();
                std::string key;
                if (!str(key)) return false;
                skip();
                if (!lit(":")) return false;
                JSON m;
                if (!value(m)) return false;
                v.members.emplace_back(key, m);
                skip();
                // After a member either the object ends or a comma follows. Anything else, as in
                // {"a":1 "b":2}, is refused.
                if (lit("}")) return true;
                if (!lit(",")) return false;
            }
        }
        if (c == '[') {
            v.kind = JSON::array;
            ++p_;
            skip();
            // As with objects, [] is settled before the loop, so that [1,] fails: after the comma
            // value() finds a closing bracket, which starts no value.
            if (p_ < t_.size() && t_[p_] == ']') return ++p_, true;
            for (;;) {
                JSON item;
                if (!value(item)) return false;
                v.items.push_back(item);
                skip();
                if (lit("]")) return true;
                if (!lit(",")) return false;
            }
        }
        if (c == '"') {
            v.kind = JSON::string;
            return str(v.s);
        }
        if (lit("true")) {
            v.kind = JSON::boolean;
            v.b = true;
            return true;
        }
        if (lit("false")) {
            v.kind = JSON::boolean;
            return true;
        }
        if (lit("null")) return true;
        // What is left can only be a number. Its characters are gathered as one run, and the run's
        // length decides below whether there was a value at all.
        size_t start = p_;
        while (p_ < t_.size() && strchr("+-0123456789.eE", t_[p_])) ++p_;
        v.kind = JSON::number;
        // Kept as text and not converted, so no digit is lost to rounding.
        v.s = t_.substr(start, p_ - start);
        // An empty run means that the character at the cursor starts no JSON value, for example a
        // stray comma or a bare letter.
        return p_ > start;
    }
    const std::string& t_;
    // Shared by all the methods and only ever moved forward; its largest value is the size of the
    // text, which is the end.
    size_t p_ = 0;
};

// ---------------------------------------------------------------------------
// /proc/cpuinfo

TEST(CpuinfoFlags, ReadsTheVirtualisationFlagsOfTheFlagsLines) {
    // `found` is asserted apart from the three flags: a text with a flags line that names none of
    // them (no virtualisation) and a text with no flags line at all (arm) both give three times
    // false, and they must stay distinguishable. The text is a std::string so that one case can
    // hold NUL bytes, with its length given explicitly.
    struct Case {
        const char* name;
        std::string text;
        bool found, vmx, svm, hypervisor;
    } cases[] = {
        {"intel, bare metal",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme de pse vmx est tm2\n"
         "vmx flags\t: vnmi preemption_timer invvpid ept_x_only\n",
         true, true, false, false},
        {"amd, bare metal", "processor\t: 0\nflags\t\t: fpu svm extapic cr8_legacy\n", true, false,
         true, false},
        {"no virtualisation", "flags\t\t: fpu vme de pse tsc msr\n", true, false, false, false},
        {"guest without nested", "flags\t\t: fpu vme hypervisor lahf_lm\n", true, false, false,
         true},
        {"guest with nested vmx", "flags\t\t: fpu vmx hypervisor\n", true, true, false, true},
        {"flag last on the line, carriage return", "flags : fpu vmx\r\n", true, true, false, false},
        {"flag alone after the colon", "flags:svm", true, false, true, false},
        // Only whole words count, and only in "flags" lines.
        {"look-alike words", "flags\t\t: vmxe svm_lock hypervisor2 xvmx\n", true, false, false,
         false},
        {"vmx flags line alone", "vmx flags\t: vmx svm hypervisor\n", false, false, false, false},
        {"other keys", "model name\t: vmx svm hypervisor\nbugs\t\t: svm\n", false, false, false,
         false},
        {"flags without colon", "flags vmx svm hypervisor\n", false, false, false, false},
        {"arm", "processor\t: 0\nFeatures\t: fp asimd evtstrm aes\n", false, false, false, false},
        {"empty", "", false, false, false, false},
        // Any processor naming a flag counts.
        {"second processor", "flags\t\t: fpu\n\nflags\t\t: fpu svm\n", true, false, true, false},
        {"no final line feed", "processor : 0\nflags : a hypervisor", true, false, false, true},
        {"nul bytes", std::string("flags : vmx \0 svm\0\n", 19), true, true, false, false},
    };
    for (const auto& c : cases) {
        CPU_VIRT_FLAGS f = parse_cpu_virt_flags(c.text);
        EXPECT_EQ(f.flags_found, c.found) << c.name;
        EXPECT_EQ(f.vmx, c.vmx) << c.name;
        EXPECT_EQ(f.svm, c.svm) << c.name;
        EXPECT_EQ(f.hypervisor, c.hypervisor) << c.name;
    }
}

// ---------------------------------------------------------------------------
// JSON strings

TEST(JsonQuote, EscapesWhatJsonRequiresAndReplacesInvalidUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"/slash/", "\"/slash/\""},
        // Valid UTF-8 stays as it is.
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac "
         "\xf0\x9f\x98\x80\""},
        // Invalid bytes become U+FFFD, one for each byte not used.
        {"\xff", "\"\\ufffd\""},
        {"a\xc3", "\"a\\ufffd\""},                                 // cut sequence at the end
        {"\xc3(", "\"\\ufffd(\""},                                 // bad continuation
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                        // overlong NUL
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
        {"\x80x", "\"\\ufffdx\""},                                 // stray continuation byte
    };
    for (const auto& c : cases) {
        std::string q = json_quote(c.in);
        EXPECT_EQ(q, c.out) << c.in;
        JSON v;
        // The exact text was compared above; here the reader confirms that it is one complete JSON
        // string. The decoded value is not compared with the input, since it differs wherever an
        // invalid byte was replaced by U+FFFD.
        EXPECT_TRUE(JsonReader(q).read(v)) << q;
    }
}

// ---------------------------------------------------------------------------
// Judging the facts

// A host where everything is in order.
HOST_FACTS good_host() {
    // The base that the cases below change one fact at a time, so that a changed verdict can be
    // put down to that fact. The QEMU facts stay at their defaults, which means none was found, so
    // the readiness depends on VirtualBox alone.
    HOST_FACTS f;
    f.vboxmanage = "/usr/bin/VBoxManage";
    // This and installation_checked tell evaluate_host() which queries were run. With them unset,
    // the lines of those queries are left out of the report, as ChecksNotRunAreLeftOut shows.
    f.version_checked = true;
    f.version = "7.0.14r161095";
    f.installation_checked = true;
    f.guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
    f.guest_additions_file = true;
    f.system_ready = true;
    f.extpack_installed = true;
    f.home = "/home/v/.VirtualBox";
    f.home_probe.exists = true;
    f.home_probe.is_directory = true;
    f.home_probe.writable = true;
    f.cpuinfo_read = true;
    f.cpu.flags_found = true;
    f.cpu.vmx = true;
    return f;
}

// Status by check name, for tests that do not care about the order. Indexing the map with a name
// that is not in it would insert a default status, so tests that loop over expected names assert
// count() first.
std::map<std::string, CHECK_STATUS> statuses(const HOST_CHECK_REPORT& r) {
    std::map<std::string, CHECK_STATUS> m;
    for (const auto& i : r.items) m[i.name] = i.status;
    return m;
}

// The pointer leads into r.items: the report must outlive it, and its items must not be added to
// or removed meanwhile.
const HOST_CHECK_ITEM* find_item(const HOST_CHECK_REPORT& r, const std::string& name) {
    for (const auto& i : r.items) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

constexpr CHECK_STATUS OK = CHECK_STATUS::ok;
constexpr CHECK_STATUS WARN = CHECK_STATUS::warning;
constexpr CHECK_STATUS PROBLEM = CHECK_STATUS::problem;

// Each row takes good_host(), changes something and looks at one named check and at the overall
// readiness. The changes are lambdas without captures, which is what lets them be stored as plain
// function pointers. As the rows show, a warning leaves the host ready and a problem does not.
TEST(EvaluateHost, EachFactGivesItsStatusAndProblemsDecideReadiness) {
    struct Case {
        const char* name;
        void (*change)(HOST_FACTS&);
        const char* check;  // the check whose status is asserted
        CHECK_STATUS status;
        bool ready;
        const char* action_part;  // in that check's action ("" : no action)
    } cases[] = {
        {"all good", [](HOST_FACTS&) {}, "version", OK, true, ""},
        {"no VBoxManage",
         [](HOST_FACTS& f) {
             // Starts from empty facts instead of clearing fields one by one, so whatever the
             // VirtualBox queries would have filled is back at its default. The home and the
             // processor are carried over because they are found without VBoxManage.
             HOST_FACTS none;
             none.home = f.home;
             none.home_probe = f.home_probe;
             none.cpuinfo_read = true;
             none.cpu = f.cpu;
             f = none;
         },
         "vboxmanage", PROBLEM, false, "on PATH"},
        {"version query failed",
         [](HOST_FACTS& f) {
             // The two go together: once the version query has failed the gathering asks nothing
             // more, so facts with a failed version and a checked installation would not occur.
             f.version_result = -108;
             f.installation_checked = false;
         },
         "version", PROBLEM, false, "reinstall VirtualBox"},
        // The advice names releases that work, not merely "a later one" (4.2.6's
        // later 4.2.18 is blacklisted too).
        {"blacklisted 4.3.0", [](HOST_FACTS& f) { f.version = "4.3.0r91027"; }, "version", PROBLEM,
         false, "any but 4.2.6, 4.2.18 and 4.3.0 works, for example the current 7.2 or 7.1"},
        {"blacklisted 4.2.6", [](HOST_FACTS& f) { f.version = "4.2.6r82870"; }, "version", PROBLEM,
         false, "any but 4.2.6, 4.2.18 and 4.3.0 works"},
        {"4.3.10 holds no 4.3.0", [](HOST_FACTS& f) { f.version = "4.3.10r93012"; }, "version", OK,
         true, ""},
        {"empty version", [](HOST_FACTS& f) { f.version.clear(); }, "version", WARN, true, ""},
        {"no guest additions",
         [](HOST_FACTS& f) {
             f.guest_additions_result = -161;
             f.guest_additions.clear();
         },
         "guest_additions", PROBLEM, false, "VBoxGuestAdditions.iso"},
        {"driver missing",
         [](HOST_FACTS& f) {
             f.system_ready = false;
             f.ready_message = "Please update/recompile VirtualBox kernel drivers.";
         },
         "host_ready", PROBLEM, false, "Please update/recompile VirtualBox kernel drivers."},
        {"hostinfo failed without a reason", [](HOST_FACTS& f) { f.system_ready = false; },
         "host_ready", PROBLEM, false, "list hostinfo"},
        {"no extension pack", [](HOST_FACTS& f) { f.extpack_installed = false; }, "extpack", WARN,
         true, "Extension Pack"},
        {"guest additions named but missing", [](HOST_FACTS& f) { f.guest_additions_file = false; },
         "guest_additions", WARN, true, "VBoxGuestAdditions.iso"},
        // An image in a home that did not exist before the check was made by
        // the check's own queries: no image of the installation.
        {"guest additions in a home not there before",
         [](HOST_FACTS& f) {
             f.guest_additions = f.home + "/VBoxGuestAdditions.iso";
             // Replaces the whole probe: exists and is_directory go back to false, and the home is
             // one that could be created in /home/v.
             f.home_probe = DIR_PROBE{.writable = true, .created_in = "/home/v"};
         },
         "guest_additions", WARN, true, "VBoxGuestAdditions.iso"},
        {"guest additions in an existing home",
         [](HOST_FACTS& f) { f.guest_additions = f.home + "/VBoxGuestAdditions.iso"; },
         "guest_additions", OK, true, ""},
        {"guest additions beside a home not there before",
         [](HOST_FACTS& f) {
             // The path becomes /home/v/.VirtualBox2/VBoxGuestAdditions.iso. It begins with the
             // same characters as the home but lies outside it, so a plain prefix comparison
             // without the slash would wrongly turn this into a warning.
             f.guest_additions = f.home + "2/VBoxGuestAdditions.iso";
             f.home_probe = DIR_PROBE{.writable = true, .created_in = "/home/v"};
         },
         "guest_additions", OK, true, ""},
        {"home not writable",
         [](HOST_FACTS& f) {
             f.home_probe.writable = false;
             f.home_probe.error = EACCES;
         },
         "home", PROBLEM, false, "VBOX_USER_HOME"},
        {"home is a file",
         [](HOST_FACTS& f) {
             f.home_probe.is_directory = false;
             f.home_probe.writable = false;
         },
         "home", PROBLEM, false, "VBOX_USER_HOME"},
        {"home to be created",
         [](HOST_FACTS& f) { f.home_probe = DIR_PROBE{.writable = true, .created_in = "/home/v"}; },
         "home", OK, true, ""},
        {"home cannot be created",
         [](HOST_FACTS& f) { f.home_probe = DIR_PROBE{.error = EROFS, .created_in = "/home"}; },
         "home", PROBLEM, false, "VBOX_USER_HOME"},
        {"svm",
         [](HOST_FACTS& f) {
             // The fields in order are flags_found, vmx, svm and hypervisor: a flags line was read
             // and svm alone is set.
             f.cpu = CPU_VIRT_FLAGS{true, false, true, false};
         },
         "cpu_virtualization", OK, true, ""},
        {"no virtualisation flags", [](HOST_FACTS& f) { f.cpu.vmx = false; }, "cpu_virtualization",
         WARN, true, "BIOS"},
        {"no flags under a hypervisor",
         [](HOST_FACTS& f) {
             f.cpu = CPU_VIRT_FLAGS{true, false, false, true};
         },
         "cpu_virtualization", WARN, true, "nested virtualisation"},
        {"hypervisor without nested",
         [](HOST_FACTS& f) {
             // The same facts as in the row before, looked at through another check: a guest
             // without nested virtualisation gives a warning on both lines.
             f.cpu = CPU_VIRT_FLAGS{true, false, false, true};
         },
         "hypervisor", WARN, true, "nested virtualisation"},
        {"hypervisor passing vmx through", [](HOST_FACTS& f) { f.cpu.hypervisor = true; },
         "hypervisor", WARN, true, ""},
        {"bare metal", [](HOST_FACTS&) {}, "hypervisor", OK, true, ""},
        {"no flags line", [](HOST_FACTS& f) { f.cpu = CPU_VIRT_FLAGS{}; }, "hypervisor", WARN, true,
         ""},
        {"cpuinfo unreadable", [](HOST_FACTS& f) { f.cpuinfo_read = false; }, "cpu_virtualization",
         WARN, true, ""},
    };
    for (const auto& c : cases) {
        // Fresh facts for each row, so that no change carries over into the next.
        HOST_FACTS f = good_host();
        c.change(f);
        HOST_CHECK_REPORT r = evaluate_host(f);
        EXPECT_EQ(r.ready, c.ready) << c.name;
        const HOST_CHECK_ITEM* i = find_item(r, c.check);
        // ASSERT and not EXPECT, because the lines below follow the pointer.
        ASSERT_NE(i, nullptr) << c.name;
        EXPECT_EQ(i->status, c.status) << c.name;
        // An empty action_part only skips this search, for a warning as well as for an ok line.
        // That an ok line has no action is demanded by the loop below, over all items of the
        // report.
        if (*c.action_part) {
            EXPECT_NE(i->action.find(c.action_part), std::string::npos)
                << c.name << ": " << i->action;
        }
        // Every problem says what to do; an ok line never asks for anything.
        for (const auto& it : r.items) {
            if (it.status == PROBLEM) {
                EXPECT_FALSE(it.action.empty()) << c.name << " " << it.name;
            }
            if (it.status == OK) {
                EXPECT_TRUE(it.action.empty()) << c.name << " " << it.name;
            }
        }
    }
}

// Compares whole lists of names, so a line too many, a missing line and a changed order all fail.
// The three steps build on each other: f keeps the changes of the step before.
TEST(EvaluateHost, ChecksNotRunAreLeftOut) {
    HOST_FACTS f = good_host();
    // No QEMU found: its first line, then the three verdicts.
    const std::vector<std::string> tail = {"qemu", "job_virtualbox", "job_qemu", "job_auto"};
    // Takes the list by value, since it appends the four closing names and hands the result back.
    auto with_tail = [&](std::vector<std::string> v) {
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    std::vector<std::string> all = {"vboxmanage",         "version",     "guest_additions",
                                    "host_ready",         "extpack",     "home",
                                    "cpu_virtualization", "guest_64bit", "hypervisor"};
    std::vector<std::string> names;
    for (const auto& i : evaluate_host(f).items) names.push_back(i.name);
    EXPECT_EQ(names, with_tail(all));

    f.installation_checked = false;  // the version query failed
    f.version_result = 1;
    names.clear();
    for (const auto& i : evaluate_host(f).items) names.push_back(i.name);
    EXPECT_EQ(names, with_tail({"vboxmanage", "version", "home", "cpu_virtualization",
                                "guest_64bit", "hypervisor"}));

    // Without VBoxManage the version line goes as well; what remains are the lines for the home
    // and the processor, with the fixed tail.
    f.vboxmanage.clear();
    f.version_checked = false;
    names.clear();
    for (const auto& i : evaluate_host(f).items) names.push_back(i.name);
    EXPECT_EQ(names,
              with_tail({"vboxmanage", "home", "cpu_virtualization", "guest_64bit", "hypervisor"}));
}

// ---------------------------------------------------------------------------
// Judging QEMU's facts, and what each <hypervisor> setting would get

// QEMU 7.2 with a KVM that ran the probe.
QEMU_HOST_FACTS good_qemu() {
    // The QEMU counterpart of good_host(): each step was run and succeeded. The cases switch off
    // the steps that a real gathering would not have reached.
    QEMU_HOST_FACTS q;
    q.emulator = "/usr/bin/qemu-system-x86_64";
    q.version_checked = true;
    q.version = QEMU_VERSION{7, 2, 22};
    q.qemu_img = "/usr/bin/qemu-img";
    q.kvm_checked = true;
    q.kvm_exists = true;
    q.probe_run = true;
    q.probe.passed = true;
    q.probe_seconds = 0.04;
    return q;
}

// Keeps order and repetitions, unlike statuses(), so comparing its result checks the sequence of
// the lines too.
std::vector<std::string> item_names(const std::vector<HOST_CHECK_ITEM>& items) {
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    return names;
}

// Each row gives the full list of lines expected, which shows where the chain emulator, version,
// qemu-img, device, probe stops, and then looks more closely at one of them.
TEST(EvaluateQemu, EachFactGivesItsStatusAndStepsNotRunAreLeftOut) {
    struct Case {
        const char* name;
        void (*change)(QEMU_HOST_FACTS&);
        std::vector<std::string> lines;
        const char* check;  // the line whose status is asserted
        CHECK_STATUS status;
        const char* detail_part;
        const char* action_part;  // "" : not asserted
    } cases[] = {
        {"all good",
         [](QEMU_HOST_FACTS&) {},
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         OK,
         "ran under KVM in 0.04 s",
         ""},
        {"no emulator",
         [](QEMU_HOST_FACTS& q) { q = QEMU_HOST_FACTS(); },
         {"qemu"},
         "qemu",
         PROBLEM,
         "not found on the search path",
         "qemu-system-x86"},
        {"override that fails",
         [](QEMU_HOST_FACTS& q) {
             // qemu_img and kvm_checked keep their good values here, yet the list must end at
             // qemu_version: facts of later steps bring no lines once the version query has
             // failed. The override makes the advice name GUESTWARDEN_QEMU.
             q.overridden = true;
             q.version_result = -126;
             q.probe_run = false;
         },
         {"qemu", "qemu_version"},
         "qemu_version",
         PROBLEM,
         "result -126",
         "GUESTWARDEN_QEMU"},
        {"5.2 is too old",
         [](QEMU_HOST_FACTS& q) {
             q.version = QEMU_VERSION{5, 2, 0};
             // Neither the device nor the probe is reached with a version that is too old, but
             // qemu-img is still reported.
             q.kvm_checked = q.probe_run = false;
         },
         {"qemu", "qemu_version", "qemu_img"},
         "qemu_version",
         PROBLEM,
         "5.2.0 is older than 6.0",
         "6.0 or later"},
        {"6.0 is enough",
         [](QEMU_HOST_FACTS& q) {
             // Exactly the lowest version accepted; together with the 5.2.0 row above it pins the
             // limit from both sides.
             q.version = QEMU_VERSION{6, 0, 0};
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "qemu_version",
         OK,
         "6.0.0",
         ""},
        {"no qemu-img",
         [](QEMU_HOST_FACTS& q) { q.qemu_img.clear(); },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "qemu_img",
         PROBLEM,
         "qcow2",
         "qemu-utils"},
        {"no /dev/kvm",
         [](QEMU_HOST_FACTS& q) {
             q.kvm_exists = false;
             q.probe_run = false;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device"},
         "kvm_device",
         PROBLEM,
         "does not exist",
         "modprobe"},
        {"/dev/kvm not permitted",
         [](QEMU_HOST_FACTS& q) {
             // The device is there (kvm_exists stays true) but opening it failed. The detail
             // carries the system's text for the error number, and the action differs from that of
             // a missing device.
             q.kvm_open_error = EACCES;
             q.probe_run = false;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device"},
         "kvm_device",
         PROBLEM,
         "Permission denied",
         "kvm USER"},
        {"tcg for tests",
         [](QEMU_HOST_FACTS& q) {
             q.accel = "tcg";
             // With tcg the device is not looked at, yet its line stays in the report as a warning
             // that names the accelerator, and the probe is still run.
             q.kvm_checked = q.kvm_exists = false;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_device",
         WARN,
         "accelerator tcg (for tests only",
         "unset GUESTWARDEN_QEMU_ACCEL"},
        {"a slow KVM",
         [](QEMU_HOST_FACTS& q) { q.probe_seconds = 6.2; },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         WARN,
         "ran under KVM in 6.20 s, slowly: the probe before each start gives up after 10 s",
         "VirtualBox"},
        {"KVM hangs",
         [](QEMU_HOST_FACTS& q) {
             q.probe.passed = false;
             q.probe.timed_out = true;
             q.probe_seconds = 10.01;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         PROBLEM,
         "did not finish under KVM within 10.01 s",
         "nested virtualisation"},
        {"KVM held by VirtualBox",
         [](QEMU_HOST_FACTS& q) {
             q.probe.passed = false;
             // Two lines of output: the detail must quote the ioctl line that explains the failure
             // and not the warning printed before it.
             q.probe.output =
                 "qemu-system-x86_64: warning: something else\n"
                 "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n";
             q.probe.failure = QEMU_FAILURE::kvm_in_use;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         PROBLEM,
         "KVM is in use by another hypervisor (VirtualBox holds VT-x or AMD-V while its VMs run); "
         "QEMU says: ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy",
         "stop the other hypervisor's VMs"},
        {"KVM not permitted by the probe",
         [](QEMU_HOST_FACTS& q) {
             q.probe.passed = false;
             q.probe.output = "Could not access KVM kernel module: Permission denied\n";
             q.probe.failure = QEMU_FAILURE::kvm_disabled;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         PROBLEM,
         "KVM is disabled or not permitted",
         "kvm USER"},
        {"an unknown failure quotes QEMU",
         [](QEMU_HOST_FACTS& q) {
             q.probe.passed = false;
             // The output begins with an empty line, which must not be taken for QEMU's message.
             // No failure class is set, so the text itself is what the volunteer gets to see.
             q.probe.output = "\nqemu-system-x86_64: -device isa-debugcon: odd\n";
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         PROBLEM,
         "QEMU says: qemu-system-x86_64: -device isa-debugcon: odd",
         "reinstall QEMU"},
        {"probe not started",
         [](QEMU_HOST_FACTS& q) {
             q.probe.passed = false;
             // The probe's process could not be run, so there is no output to quote and the detail
             // gives the result number instead.
             q.probe_result = -147;
         },
         {"qemu", "qemu_version", "qemu_img", "kvm_device", "kvm_probe"},
         "kvm_probe",
         PROBLEM,
         "result -147",
         "qemu-system-x86"},
    };
    for (const auto& c : cases) {
        QEMU_HOST_FACTS q = good_qemu();
        c.change(q);
        std::vector<HOST_CHECK_ITEM> items = evaluate_qemu(q);
        EXPECT_EQ(item_names(items), c.lines) << c.name;
        // Found by the loop, which also checks the rule that holds for the items of each row: a
        // problem has an action and an ok line has none.
        const HOST_CHECK_ITEM* i = nullptr;
        for (const auto& it : items) {
            if (it.name == c.check) i = &it;
            if (it.status == PROBLEM) {
                EXPECT_FALSE(it.action.empty()) << c.name << " " << it.name;
            }
            if (it.status == OK) {
                EXPECT_TRUE(it.action.empty()) << c.name << " " << it.name;
            }
        }
        ASSERT_NE(i, nullptr) << c.name;
        EXPECT_EQ(i->status, c.status) << c.name;
        EXPECT_NE(i->detail.find(c.detail_part), std::string::npos) << c.name << ": " << i->detail;
        // No test for an empty action_part is needed: find("") gives 0, so a row with "" passes
        // whatever the action says.
        EXPECT_NE(i->action.find(c.action_part), std::string::npos) << c.name << ": " << i->action;
    }
}

// Crosses the states of the two backends and checks that four places agree: the report's ready,
// the HOST_BACKENDS flags, the three job lines with the text's summary, and the JSON.
TEST(EvaluateHost, VerdictPerHypervisorSettingAndReadinessFromEitherBackend) {
    struct Case {
        const char* name;
        bool vbox;  // a good VirtualBox (else none on PATH)
        void (*qemu)(QEMU_HOST_FACTS&);
        bool ready, vbox_usable, qemu_usable;
        // The detail of job_virtualbox, job_qemu and job_auto, and the
        // summary line.
        const char* verdict[3];
        const char* summary;
    } cases[] = {
        {"both",
         true,
         [](QEMU_HOST_FACTS&) {},
         true,
         true,
         true,
         {"would run under VirtualBox 7.0.14r161095", "would run under QEMU 7.2.22 with KVM",
          "would run under VirtualBox 7.0.14r161095 (auto: VBoxManage is on PATH)"},
         "result: a job could run on this host\n"},
        {"QEMU only",
         false,
         [](QEMU_HOST_FACTS&) {},
         true,
         false,
         true,
         {"would ask for VirtualBox, which cannot run it here: the job is deferred a day at a time",
          "would run under QEMU 7.2.22 with KVM",
          "would run under QEMU 7.2.22 with KVM (auto: no VBoxManage on PATH)"},
         "result: only jobs with <hypervisor>qemu</hypervisor> or auto could run on this host "
         "(under QEMU); jobs without <hypervisor> need VirtualBox\n"},
        // auto takes VirtualBox whenever VBoxManage is there, even where
        // QEMU would do.
        {"VirtualBox only",
         true,
         [](QEMU_HOST_FACTS& q) { q = QEMU_HOST_FACTS(); },
         true,
         true,
         false,
         {"would run under VirtualBox 7.0.14r161095",
          "would ask for QEMU, which cannot run it here: the job is deferred a day at a time",
          "would run under VirtualBox 7.0.14r161095 (auto: VBoxManage is on PATH)"},
         "result: a job could run on this host\n"},
        {"KVM hangs, no VirtualBox",
         false,
         [](QEMU_HOST_FACTS& q) {
             // The two problems in the summary are the missing VBoxManage and the failed probe.
             // The three job lines are warnings and are not counted.
             q.probe.passed = false;
             q.probe.timed_out = true;
         },
         false,
         false,
         false,
         {"would ask for VirtualBox, which cannot run it here",
          "would ask for QEMU, which cannot run it here",
          "would find neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 7.2.22 found "
          "but KVM did not run the probe): the job is deferred a day at a time"},
         "result: 2 problems; no job can run on this host until fixed\n"},
        {"QEMU too old, no VirtualBox",
         false,
         [](QEMU_HOST_FACTS& q) {
             q.version = QEMU_VERSION{5, 2, 0};
             // Again two problems, this time VBoxManage and the QEMU version.
             q.kvm_checked = q.probe_run = false;
         },
         false,
         false,
         false,
         {"cannot run it here", "cannot run it here", "QEMU 5.2.0 is older than 6.0"},
         "result: 2 problems;"},
    };
    for (const auto& c : cases) {
        HOST_FACTS f = good_host();
        if (!c.vbox) {
            // The facts of a host without VBoxManage, made as in the test above: defaults apart
            // from the home and the processor.
            HOST_FACTS none;
            none.home = f.home;
            none.home_probe = f.home_probe;
            none.cpuinfo_read = true;
            none.cpu = f.cpu;
            f = none;
        }
        // Must come after the block above, which replaces f as a whole and would wipe the QEMU
        // facts with it.
        f.qemu = good_qemu();
        c.qemu(f.qemu);
        HOST_BACKENDS backends;
        // Fills `backends` besides returning the report. The report alone says whether some job
        // could run; the flags say under which of the two, and both report forms below need them
        // for that.
        HOST_CHECK_REPORT r = evaluate_host(f, &backends);
        EXPECT_EQ(r.ready, c.ready) << c.name;
        EXPECT_EQ(backends.virtualbox, c.vbox_usable) << c.name;
        EXPECT_EQ(backends.qemu, c.qemu_usable) << c.name;
        const char* names[3] = {"job_virtualbox", "job_qemu", "job_auto"};
        for (int k = 0; k < 3; ++k) {
            const HOST_CHECK_ITEM* i = find_item(r, names[k]);
            ASSERT_NE(i, nullptr) << c.name << " " << names[k];
            EXPECT_NE(i->detail.find(c.verdict[k]), std::string::npos)
                << c.name << " " << names[k] << ": " << i->detail;
            // A verdict is ok exactly when the job would run.
            bool runs = i->detail.find("would run under") == 0;
            // Ties the status to the wording: a detail that begins with "would run under" must be
            // ok, and "would ask for" or "would find neither" must be a warning.
            EXPECT_EQ(i->status, runs ? OK : WARN) << c.name << " " << names[k];
        }
        std::string text = host_report_text(r, &backends);
        EXPECT_NE(text.find(c.summary), std::string::npos) << c.name << "\n" << text;
        // The JSON says the same.
        JSON v;
        // This form takes the backends and adds a "hypervisors" object with one boolean for each;
        // check_report_json() further down writes the report without it.
        ASSERT_TRUE(JsonReader(host_report_json(r, backends)).read(v)) << c.name;
        EXPECT_EQ(v.get("ready")->b, c.ready);
        EXPECT_EQ(v.get("hypervisors")->get("virtualbox")->b, c.vbox_usable) << c.name;
        EXPECT_EQ(v.get("hypervisors")->get("qemu")->b, c.qemu_usable) << c.name;
        EXPECT_EQ(v.get("checks")->items.size(), r.items.size());
    }
}

TEST(EvaluateHost, OutsideTextsStayOnOneLine) {
    HOST_FACTS f = good_host();
    // A carriage return and line feed that would break the line, and an escape sequence that
    // clears the screen on many terminals. The C++ hex escape ends at the bracket, so \x1b is the
    // single ESC byte.
    f.version = "7.0.14\r\nr1\x1b[2J";
    // A line feed is a legal character in a Unix path, so the home can carry one into the report
    // as well.
    f.home = "/tmp/a\nb";
    HOST_CHECK_REPORT r = evaluate_host(f);
    // Escaped, so they neither break the line nor act on a terminal.
    EXPECT_EQ(find_item(r, "version")->detail, "7.0.14\\x0d\\x0ar1\\x1b[2J");
    std::string text = host_report_text(r);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // One line for each item and one for the summary. A raw line feed from the version or the home
    // would raise the count.
    EXPECT_EQ(lines, r.items.size() + 1) << text;
}

// ---------------------------------------------------------------------------
// The two forms of the report

HOST_CHECK_REPORT small_report() {
    // A report written by hand, with one item of each status, so that the two output forms are
    // tested without evaluate_host(). Item b has no action and holds quotes in its detail: the
    // text leaves them as they are, and the JSON must escape them.
    HOST_CHECK_REPORT r;
    HOST_CHECK_ITEM a;
    a.name = "version";
    a.label = "VirtualBox version";
    a.status = PROBLEM;
    a.detail = "4.3.0r91027 is a release known not to work";
    a.action = "upgrade";
    HOST_CHECK_ITEM b;
    b.name = "home";
    b.label = "VirtualBox home";
    b.status = OK;
    b.detail = "/h \"q\"";
    HOST_CHECK_ITEM c;
    c.name = "extpack";
    c.label = "extension pack";
    c.status = WARN;
    c.detail = "missing";
    c.action = "install it";
    r.items = {a, b, c};
    r.ready = false;
    return r;
}

TEST(HostReport, TextHasOneLinePerCheckAndASummary) {
    HOST_CHECK_REPORT r = small_report();
    // The status is padded to eight columns so that the labels line up: "ok" gets six spaces and
    // "problem" one. An item without an action ends after its detail, with no "to do".
    EXPECT_EQ(host_report_text(r),
              "problem VirtualBox version: 4.3.0r91027 is a release known not to work -- to do: "
              "upgrade\n"
              "ok      VirtualBox home: /h \"q\"\n"
              "warning extension pack: missing -- to do: install it\n"
              "result: 1 problem; no job can run on this host until fixed\n");
    r.items[0].status = PROBLEM;
    // With the first item that makes two problems, which changes the word in the summary from
    // "problem" to "problems".
    r.items[1].status = PROBLEM;
    EXPECT_NE(host_report_text(r).find("result: 2 problems;"), std::string::npos);
    // Removes the two problems and leaves the warning. ready has to be set by hand here, since it
    // is a field of its own that evaluate_host() normally fills.
    r.items.erase(r.items.begin(), r.items.begin() + 2);
    r.ready = true;
    EXPECT_EQ(host_report_text(r),
              "warning extension pack: missing -- to do: install it\n"
              "result: a job could run on this host\n");
}

TEST(HostReport, JsonIsOneObjectWithTheSameChecks) {
    HOST_CHECK_REPORT r = small_report();
    std::string json = check_report_json(r);
    // The exact text, so the order of the keys and the final line feed are fixed too. An item
    // without an action still has the key, with an empty string, so a reader of the JSON finds the
    // same five keys in each check.
    EXPECT_EQ(json,
              "{\"ready\":false,\"checks\":["
              "{\"name\":\"version\",\"label\":\"VirtualBox version\",\"status\":\"problem\","
              "\"detail\":\"4.3.0r91027 is a release known not to work\",\"action\":\"upgrade\"},"
              "{\"name\":\"home\",\"label\":\"VirtualBox home\",\"status\":\"ok\","
              "\"detail\":\"/h \\\"q\\\"\",\"action\":\"\"},"
              "{\"name\":\"extpack\",\"label\":\"extension pack\",\"status\":\"warning\","
              "\"detail\":\"missing\",\"action\":\"install it\"}]}\n");
    JSON v;
    ASSERT_TRUE(JsonReader(json).read(v));
    // Read back, the detail has its plain quotes again: the escaping belongs to the text form
    // alone.
    EXPECT_EQ(v.get("checks")->items[1].get("detail")->s, "/h \"q\"");
    // With no items the array must still be there, as [].
    EXPECT_EQ(check_report_json(HOST_CHECK_REPORT{{}, true}), "{\"ready\":true,\"checks\":[]}\n");
}

// ---------------------------------------------------------------------------
// The writability probe

std::vector<std::string> entries(const std::string& dir) {
    // The names in `dir` without their path. The error code given to the iterator makes a
    // directory that cannot be opened come out as an empty list and not as an exception. The order
    // is whatever the file system gives, which is enough here because the lists compared hold one
    // name at most.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

TEST(ProbeDirectory, WritableExistingAndMissingDirectoriesLeaveNothingBehind) {
    TestDir d;
    // With a file already there, the comparison below shows both that the probe removes what it
    // made and that it leaves alone what was there before.
    d.write("keep", "x");
    DIR_PROBE p = probe_directory(d.path);
    EXPECT_TRUE(p.exists);
    EXPECT_TRUE(p.is_directory);
    EXPECT_TRUE(p.writable);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(entries(d.path), std::vector<std::string>{"keep"});

    // A missing home is judged where it would be created; nothing is made.
    p = probe_directory(d.file("a/b/c"));
    EXPECT_FALSE(p.exists);
    EXPECT_TRUE(p.writable);
    // a, a/b and a/b/c are all missing, so the probe goes up to the nearest directory that exists,
    // the test folder itself.
    EXPECT_EQ(p.created_in, d.path);
    EXPECT_EQ(entries(d.path), std::vector<std::string>{"keep"});
    p = probe_directory(d.file("new/"));
    EXPECT_TRUE(p.writable);
    // The slash at the end must not count as one more level: the missing part is "new", and its
    // parent is the test folder.
    EXPECT_EQ(p.created_in, d.path);

    // Through a link to a directory.
    std::filesystem::create_directory_symlink(d.path, d.file("link"));
    p = probe_directory(d.file("link"));
    // The link is followed, so it is judged by the directory it leads to.
    EXPECT_TRUE(p.is_directory);
    EXPECT_TRUE(p.writable);
}

TEST(ProbeDirectory, UnusableHomes) {
    TestDir d;
    d.write("file", "x");
    // A link that points to itself; resolving it ends with ELOOP.
    std::filesystem::create_symlink(d.file("loop"), d.file("loop"));
    std::filesystem::create_symlink(d.file("nowhere"), d.file("dangling"));
    // The exact error number is compared because the volunteer's message is built on it. `exists`
    // is true for the plain file alone; in the other rows the path itself cannot be resolved to
    // anything.
    struct Case {
        std::string path;
        bool exists, is_directory;
        int error;
    } cases[] = {
        {d.file("file"), true, false, ENOTDIR},        // a file where the home should be
        {d.file("file/home"), false, false, ENOTDIR},  // a file on the way
        {d.file("loop"), false, false, ELOOP},         // a link loop
        {d.file("dangling"), false, false, ENOENT},    // a link to nothing: mkdir would fail
        {"", false, false, ENOENT},
    };
    for (const auto& c : cases) {
        DIR_PROBE p = probe_directory(c.path);
        EXPECT_EQ(p.exists, c.exists) << c.path;
        EXPECT_EQ(p.is_directory, c.is_directory) << c.path;
        EXPECT_FALSE(p.writable) << c.path;
        EXPECT_EQ(p.error, c.error) << c.path;
    }
    // A directory no file can be created in, even for the superuser.
    DIR_PROBE p = probe_directory("/proc");
    EXPECT_TRUE(p.is_directory);
    EXPECT_FALSE(p.writable);
    // Which error /proc gives is left open; it must merely be reported as one.
    EXPECT_NE(p.error, 0);
    // The superuser passes over permission bits and could write in this directory, so the part is
    // skipped for root; /proc above covers that user.
    if (geteuid() != 0) {
        // Mode 0555 allows listing and entering but not creating. The umask can only take bits
        // away, so it cannot make the directory writable.
        ASSERT_EQ(mkdir(d.file("ro").c_str(), 0555), 0);
        p = probe_directory(d.file("ro"));
        EXPECT_FALSE(p.writable);
        EXPECT_EQ(p.error, EACCES);
        p = probe_directory(d.file("ro/home"));
        EXPECT_FALSE(p.writable);
        // The missing home is judged by its parent: the parent exists, is named in created_in and
        // refuses new files.
        EXPECT_EQ(p.created_in, d.file("ro"));
    }
}

// ---------------------------------------------------------------------------
// The search path

TEST(SearchPath, FindsTheFirstExecutableFileAsSpawnDoes) {
    // Five entries on the path, each testing a reason to go on or to stop: a directory that does
    // not exist, a file without execute bits, a directory named tool, and then two good files, of
    // which the first must win.
    TestDir d;
    for (const char* sub : {"a", "b", "c", "d"}) std::filesystem::create_directory(d.file(sub));
    d.write("a/tool", "not executable");
    chmod(d.file("a/tool").c_str(), 0644);
    std::filesystem::create_directory(d.file("b/tool"));  // a directory of that name
    d.write("c/tool", "#!/bin/sh\n");
    chmod(d.file("c/tool").c_str(), 0755);
    d.write("d/tool", "#!/bin/sh\n");
    chmod(d.file("d/tool").c_str(), 0755);
    std::string path = d.file("missing") + ":" + d.file("a") + ":" + d.file("b") + ":" +
                       d.file("c") + ":" + d.file("d");
    if (geteuid() != 0) {
        // The superuser may run a file without execute bits set for it.
        EXPECT_EQ(find_on_search_path("tool", path.c_str()), d.file("c/tool"));
    }
    // This runs for the superuser too: the directory named tool has execute bits of its own and
    // must still be passed over.
    EXPECT_EQ(find_on_search_path("tool", (d.file("b") + ":" + d.file("d")).c_str()),
              d.file("d/tool"));
    EXPECT_EQ(find_on_search_path("other", path.c_str()), "");
    EXPECT_EQ(find_on_search_path("c/tool", d.path.c_str()),
              "");  // names with '/' are not searched
    EXPECT_EQ(find_on_search_path("", path.c_str()), "");
    EXPECT_EQ(find_on_search_path("tool", ""), "");  // only the working directory, which has none
    {
        // An empty entry is the working directory.
        ScopedChdir cd(d.file("d"));
        ASSERT_TRUE(cd.ok);
        // The entry "missing::" ends in two empty entries. The result is "./tool", relative to the
        // working directory, and not the absolute path.
        EXPECT_EQ(find_on_search_path("tool", (d.file("missing") + "::").c_str()), "./tool");
    }
    // Without PATH, the system's default path (which holds a shell).
    EXPECT_NE(find_on_search_path("sh", nullptr), "");
}

// ---------------------------------------------------------------------------
// Gathering against the stand-in

struct StandInCase {
    const char* name;
    std::string conf;  // vboxsim.conf lines
    // Only the checks named here are compared, so a row lists what its configuration is about and
    // leaves the others open.
    std::map<std::string, CHECK_STATUS> expect;
    bool ready;
    const char* expect_action;  // part of some problem's action, "" for none
};

std::vector<StandInCase> stand_in_cases() {
    return {
        {"default",
         "",
         {{"vboxmanage", OK},
          {"version", OK},
          {"guest_additions", OK},
          {"host_ready", OK},
          {"extpack", OK},
          {"home", OK}},
         true,
         ""},
        {"no extension pack",
         "extpack = none\n",
         {{"extpack", WARN}, {"host_ready", OK}},
         true,
         ""},
        {"7.1 extension pack name",
         "version = 7.1.4r165100\n",
         {{"version", OK}, {"extpack", OK}},
         true,
         ""},
        {"7.1 name under 7.0",
         "extpack_name = Oracle VirtualBox Extension Pack\n",
         {{"extpack", OK}},
         true,
         ""},
        {"another pack", "extpack_name = VNC\n", {{"extpack", WARN}}, true, ""},
        {"driver missing",
         "driver_missing = 1\n",
         {{"version", OK}, {"host_ready", PROBLEM}},
         false,
         "to do: rebuild and load VirtualBox's kernel module: run \"sudo /sbin/vboxconfig\""},
        {"driver missing, a 4.3 wrapper",
         "driver_missing = 1\nversion = 4.3.40r117224\n",
         {{"version", OK}, {"host_ready", PROBLEM}},
         false,
         "run \"sudo /etc/init.d/vboxdrv setup\""},
        {"distribution package, driver missing",
         "package = distribution\ndriver_missing = 1\nversion = 6.1.26r145957\n",
         {{"version", OK}, {"host_ready", PROBLEM}, {"guest_additions", WARN}},
         false,
         "Debian and Ubuntu: virtualbox-dkms and linux-headers-generic"},
        {"distribution package",
         "package = distribution\nversion = 6.1.26r145957\n",
         {{"version", OK}, {"host_ready", OK}, {"guest_additions", WARN}},
         true,
         "virtualbox-guest-additions-iso"},
        {"no hardware virtualisation, 7.0: no VM starts",
         "hw_virtualization = 0\n",
         {{"host_ready", OK}, {"guest_64bit", PROBLEM}},
         false,
         "nested virtualisation in the hypervisor underneath"},
        {"no hardware virtualisation, 6.0: 32-bit guests run",
         "hw_virtualization = 0\nversion = 6.0.24r139119\n",
         {{"host_ready", OK}, {"guest_64bit", WARN}},
         true,
         ""},
        {"7.2.6 needs no extension pack for remote desktop",
         "version = 7.2.6r172322\nextpack = none\n",
         {{"version", OK}, {"extpack", OK}},
         true,
         ""},
        {"7.2.6 extension pack without a VRDE module",
         "version = 7.2.6r172322\n",
         {{"extpack", OK}},
         true,
         ""},
        {"7.2.4 still needs the pack",
         "version = 7.2.4r170995\nextpack = none\n",
         {{"extpack", WARN}},
         true,
         ""},
        {"blacklisted version",
         "version = 4.3.0r91027\n",
         {{"version", PROBLEM}, {"host_ready", OK}},
         false,
         "any but 4.2.6, 4.2.18 and 4.3.0 works"},
        {"guest additions image named but missing",
         "guest_additions = /nonexistent-dir/VBoxGuestAdditions.iso\n",
         {{"guest_additions", WARN}},
         true,
         ""},
        {"no guest additions image",
         "guest_additions = \n",
         {{"guest_additions", WARN}, {"host_ready", OK}},
         true,
         "the package virtualbox-guest-additions-iso"},
    };
}

struct GatherStandIn : testing::Test {
    // No QEMU: these are VirtualBox's cases (GatherQemu has QEMU's), and the
    // readiness they expect is VirtualBox's alone.
    vbox_test::ScopedEnv no_qemu{"GUESTWARDEN_QEMU", "/nonexistent-dir/qemu-system-x86_64"};
    // Gathers into `facts` with a new VBOX_VM and returns the judgement. The caller keeps the raw
    // facts, so a test can tell what was found from how it was judged.
    HOST_CHECK_REPORT gather(HOST_FACTS& facts) {
        VBOX_VM vm;
        vm.runner_sleep = no_wait;
        // Standard error is caught for the gathering alone and must be fetched again before the
        // next call, since gtest allows one capture at a time.
        testing::internal::CaptureStderr();
        gather_host_facts(vm, facts);
        log = testing::internal::GetCapturedStderr();
        // The check only asks; it must leave the writing of trace files switched off. The look
        // into the slot in the test below confirms it from outside.
        EXPECT_FALSE(vm.trace_files);
        return evaluate_host(facts);
    }
    // What the last gather() wrote to standard error: printed with a failed expectation, and
    // itself expected to be empty where no tool is run.
    std::string log;
};

TEST_F(GatherStandIn, EachConfigurationIsReported) {
    for (const auto& c : stand_in_cases()) {
        // A new home for each row, so the list of recorded calls starts empty and can be compared
        // as a whole.
        VBoxTestHome home(c.conf);
        HOST_FACTS facts;
        HOST_CHECK_REPORT r = gather(facts);
        EXPECT_EQ(r.ready, c.ready) << c.name << "\n" << host_report_text(r) << log;
        auto got = statuses(r);
        for (const auto& [name, status] : c.expect) {
            // Comes before got[name], which would insert the name if it were missing.
            EXPECT_EQ(got.count(name), 1u) << c.name << " " << name;
            EXPECT_EQ(got[name], status) << c.name << " " << name << "\n" << host_report_text(r);
        }
        if (*c.expect_action) {
            // Searched in the whole text of the report, so it also finds the action of a warning,
            // as the row "distribution package" needs.
            EXPECT_NE(host_report_text(r).find(c.expect_action), std::string::npos) << c.name;
        }
        EXPECT_EQ(facts.home, home.home);
        // Only the four read-only queries, and no trace or replay file in
        // the working directory (the slot).
        std::vector<std::vector<std::string>> want = {{"--version"},
                                                      {"list", "systemproperties"},
                                                      {"list", "hostinfo"},
                                                      {"list", "extpacks"}};
        // Compared as a list: a fifth query, a missing one or another order fails.
        EXPECT_EQ(home.call_args(), want) << c.name;
        EXPECT_EQ(entries(home.slot), std::vector<std::string>{"shared"}) << c.name;
    }
}

TEST_F(GatherStandIn, ToolMissingFromPathRunsNothing) {
    VBoxTestHome home;
    // Declared after `home`, so it overrides the search path for this test and is undone before
    // the home goes.
    vbox_test::ScopedEnv path("PATH", "/nonexistent-dir");
    HOST_FACTS facts;
    HOST_CHECK_REPORT r = gather(facts);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(statuses(r)["vboxmanage"], PROBLEM);
    EXPECT_FALSE(facts.version_checked);
    // Nothing was run: the look along the search path already settled that there is no VBoxManage.
    EXPECT_TRUE(home.calls().empty());
    EXPECT_EQ(log, "");
}

TEST_F(GatherStandIn, AFailingVersionQueryEndsTheQueries) {
    VBoxTestHome home;
    home.faults("--version | * | fail 0x80004005 The version query failed\n");
    HOST_FACTS facts;
    HOST_CHECK_REPORT r = gather(facts);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(statuses(r)["version"], PROBLEM);
    EXPECT_FALSE(facts.installation_checked);
    // How often the version query is tried is left open; what must not appear is any other command
    // after it failed.
    for (const auto& args : home.call_args())
        EXPECT_EQ(args, std::vector<std::string>{"--version"});
}

TEST_F(GatherStandIn, HomeIsChosenAsAtStartUpAndProbedBeforeVirtualBoxRuns) {
    VBoxTestHome home;
    // Two levels that do not exist, so the nearest existing directory is the test's root.
    std::string missing = home.root + "/not/yet";
    {
        vbox_test::ScopedEnv v("VBOX_USER_HOME", missing);
        HOST_FACTS facts;
        HOST_CHECK_REPORT r = gather(facts);
        EXPECT_EQ(facts.home, missing);
        EXPECT_FALSE(facts.home_probe.exists);
        EXPECT_EQ(facts.home_probe.created_in, home.root);
        EXPECT_EQ(statuses(r)["home"], OK);
        // The stand-in makes its image in the home it creates: not an
        // installed image, whatever VirtualBox names.
        EXPECT_EQ(facts.guest_additions, missing + "/VBoxGuestAdditions.iso");
        EXPECT_EQ(statuses(r)["guest_additions"], WARN) << host_report_text(r);
        // VBOX_USER_HOME is left as it was.
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), missing);
    }
    {
        // No VBOX_USER_HOME: HOME's ".VirtualBox".
        vbox_test::ScopedEnv v("VBOX_USER_HOME", "", true);
        // The third argument of the ScopedEnv above removes the variable instead of setting it
        // empty; the getenv() check below relies on that.
        vbox_test::ScopedEnv h("HOME", home.root + "/user");
        HOST_FACTS facts;
        gather(facts);
        EXPECT_EQ(facts.home, home.root + "/user/.VirtualBox");
        EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
    }
    {
        // Exists but takes no new files, not even from the superuser, so this part works for
        // whoever runs the tests.
        vbox_test::ScopedEnv v("VBOX_USER_HOME", "/proc");
        HOST_FACTS facts;
        HOST_CHECK_REPORT r = gather(facts);
        EXPECT_EQ(statuses(r)["home"], PROBLEM);
        EXPECT_FALSE(r.ready);
    }
}

// ---------------------------------------------------------------------------
// Gathering QEMU's facts from fake emulators

// An executable script `name` in `dir` with `body` after "#!/bin/sh".
std::string script(const TestDir& dir, const std::string& name, const std::string& body) {
    // An existing script of that name is replaced, which the QEMU cases use to give the same path
    // a new body in each round. The execute bits are set each time, as the search skips files
    // without them.
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
}

// A fake emulator: its version for "--version", and for the probe what
// `probe` does (run in the probe's folder).
const char* const PROBE_PASSES =
    "printf 'SeaBIOS (version fake)\\nNo bootable device.\\n' > qemu_probe.log";
// The version answer exits before the probe part, so `probe` runs only when the first argument is
// something else. The version is placed inside single quotes in the shell text and so must not
// contain one.
std::string fake_emulator_body(const std::string& version, const std::string& probe) {
    return "if [ \"$1\" = --version ]; then echo 'QEMU emulator version " + version +
           " (fake)'; exit 0; fi\n" + probe;
}

TEST(GatherQemu, FakeEmulatorsOnPathOrByOverride) {
    TestDir t;
    std::filesystem::create_directories(t.file("bin"));
    std::filesystem::create_directories(t.file("tools"));
    std::filesystem::create_directories(t.file("tmp"));
    // A directory in place of the device: it exists, but opening it for writing fails, which gives
    // "exists but does not open" for any user.
    std::filesystem::create_directories(t.file("kvm_dir"));
    t.write("kvm", "");  // a device stand-in that opens
    script(t, "tools/qemu-img", "exit 0");
    // Temporary folders made by the probe land in the test folder, where a leftover would be seen
    // by the check at the end of each round.
    vbox_test::ScopedEnv tmp("TMPDIR", t.file("tmp"));
    vbox_test::ScopedEnv accel("GUESTWARDEN_QEMU_ACCEL", "", true);
    // The last six fields are what the gathering must report. A probe that was not run must count
    // neither as passed nor as timed out.
    struct Case {
        const char* name;
        std::string version, probe;
        bool on_path;       // found on PATH (else named by GUESTWARDEN_QEMU)
        const char* accel;  // GUESTWARDEN_QEMU_ACCEL, "" for none
        const char* kvm;    // the device's path in the test folder
        bool probe_run, passed, timed_out;
        const char* qemu_img;  // where qemu-img is found, relative
    } cases[] = {
        {"passes", "7.2.22", PROBE_PASSES, true, "", "kvm", true, true, false, "tools/qemu-img"},
        {"override, qemu-img beside it", "8.0.0", PROBE_PASSES, false, "", "kvm", true, true, false,
         "bin/qemu-img"},
        {"hangs", "7.2.22", "exec sleep 30", true, "", "kvm", true, false, true, "tools/qemu-img"},
        {"KVM busy", "7.2.22",
         "echo 'ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy' >&2; exit 1", true, "",
         "kvm", true, false, false, "tools/qemu-img"},
        {"no device", "7.2.22", PROBE_PASSES, true, "", "missing", false, false, false,
         "tools/qemu-img"},
        {"device does not open", "7.2.22", PROBE_PASSES, true, "", "kvm_dir", false, false, false,
         "tools/qemu-img"},
        {"tcg needs no device", "7.2.22", PROBE_PASSES, true, "tcg", "missing", true, true, false,
         "tools/qemu-img"},
        {"too old for the probe", "5.2.0", PROBE_PASSES, true, "", "kvm", false, false, false,
         "tools/qemu-img"},
    };
    for (const auto& c : cases) {
        std::string emulator =
            script(t, "bin/qemu-system-x86_64", fake_emulator_body(c.version, c.probe));
        // Takes away what the override row may have put there; otherwise the later rows would find
        // this qemu-img and not the one in tools. Removing a file that does not exist is no error.
        std::filesystem::remove(t.file("bin/qemu-img"));
        // Only the override row has a qemu-img next to its emulator. tools/qemu-img is on the path
        // in that row too, so finding bin/qemu-img shows that the neighbour comes first.
        if (!c.on_path) script(t, "bin/qemu-img", "exit 0");
        // With an override, bin is left off the path, so the emulator can be found through the
        // variable alone. The system folders stay on it because the hanging script needs sleep.
        vbox_test::ScopedEnv path("PATH", (c.on_path ? t.file("bin") + ":" : std::string()) +
                                              t.file("tools") + ":/usr/bin:/bin");
        vbox_test::ScopedEnv qemu("GUESTWARDEN_QEMU", c.on_path ? "" : emulator, c.on_path);
        vbox_test::ScopedEnv a("GUESTWARDEN_QEMU_ACCEL", c.accel, !*c.accel);
        QEMU_HOST_FACTS q;
        // The device path is passed in, so the test needs no real /dev/kvm. The row "hangs" sleeps
        // for 30 s and must come back as timed out long before that.
        gather_qemu_facts(q, t.file(c.kvm).c_str(), 1);
        EXPECT_EQ(q.emulator, emulator) << c.name;
        EXPECT_EQ(q.overridden, !c.on_path) << c.name;
        EXPECT_EQ(q.version_result, 0) << c.name;
        EXPECT_EQ(qemu_version_text(q.version), c.version) << c.name;
        EXPECT_EQ(q.qemu_img, t.file(c.qemu_img)) << c.name;
        // Without the variable the accelerator is kvm.
        EXPECT_EQ(q.accel, *c.accel ? c.accel : "kvm") << c.name;
        EXPECT_EQ(q.probe_run, c.probe_run) << c.name;
        EXPECT_EQ(q.probe.passed, c.passed) << c.name << ": " << q.probe.output;
        EXPECT_EQ(q.probe.timed_out, c.timed_out) << c.name;
        if (c.probe_run) {
            EXPECT_GT(q.probe_seconds, 0) << c.name;
        }
        // The probe's folder is gone again.
        EXPECT_TRUE(entries(t.file("tmp")).empty()) << c.name;
    }
    // None anywhere.
    vbox_test::ScopedEnv path("PATH", t.file("tools"));
    // Neither named nor on the path, which now holds tools alone, so that an emulator installed on
    // this machine cannot be found either.
    vbox_test::ScopedEnv qemu("GUESTWARDEN_QEMU", "", true);
    QEMU_HOST_FACTS q;
    gather_qemu_facts(q, t.file("kvm").c_str(), 1);
    EXPECT_TRUE(q.emulator.empty());
    EXPECT_FALSE(q.version_checked);
}

// ---------------------------------------------------------------------------
// The program itself

struct ProgramRun {
    // Stays at -1 when the program could not be run or did not exit by itself, so such a run
    // matches none of the expected codes 0 and 1.
    int exit = -1;
    std::string out, err;
};

// Runs the built program with `args` in the empty directory `cwd`, with the
// environment of this process plus `env`; standard error apart.
ProgramRun run_program(const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env, const std::string& err_file) {
    // Uses the program built beside the tests and not one that may be installed on this machine.
    std::vector<std::string> argv = {vbox_test::bin_dir() + "/guestwarden"};
    argv.insert(argv.end(), args.begin(), args.end());
    SUBPROCESS_OPTIONS opt;
    opt.timeout = 120;
    opt.env_set = env;
    opt.dir = cwd;
    // Kept apart from the output because the JSON run parses standard output as a whole, and a
    // single log line in it would make that fail.
    opt.stderr_path = err_file;
    SUBPROCESS_RESULT res;
    ProgramRun r;
    if (run_subprocess(argv, opt, res) == 0 && res.exited) r.exit = res.exit_status;
    r.out = res.output;
    r.err = vbox_test::read_file(err_file);
    return r;
}

struct ProgramCase {
    const char* name;
    std::string conf;
    std::vector<std::string> env;  // on top of the test home's
    std::map<std::string, CHECK_STATUS> expect;
    int exit;
    const char* text_part;  // in the text report
};

TEST(CheckHostProgram, EachConfigurationTextAndJson) {
    // A fake QEMU whose probe passes, with qemu-img beside it; the cases that
    // are not about QEMU name a missing one, so that no real emulator is
    // probed.
    TestDir fakes;
    const std::string fake_dir = fakes.file("bin");
    std::filesystem::create_directories(fake_dir);
    const std::string fake_qemu =
        script(fakes, "bin/qemu-system-x86_64", fake_emulator_body("7.2.22", PROBE_PASSES));
    script(fakes, "bin/qemu-img", "exit 0");
    std::filesystem::create_directories(fakes.file("lone"));
    // An emulator alone in its folder. With a PATH that leads nowhere, qemu-img is found neither
    // beside it nor on the path.
    const std::string lone_qemu =
        script(fakes, "lone/qemu-system-x86_64", fake_emulator_body("7.2.22", PROBE_PASSES));
    const std::string no_qemu = "GUESTWARDEN_QEMU=/nonexistent-dir/qemu-system-x86_64";
    std::vector<ProgramCase> cases = {
        {"default",
         "",
         {},
         {{"vboxmanage", OK}, {"version", OK}, {"host_ready", OK}, {"extpack", OK}, {"home", OK}},
         0,
         "result: a job could run on this host\n"},
        {"no extension pack",
         "extpack = none\n",
         {},
         {{"extpack", WARN}},
         0,
         "warning extension pack: not installed: jobs run, but cannot offer remote desktop "
         "(enable_remotedesktop) to the volunteer -- to do: "},
        {"7.1 names",
         "version = 7.1.4r165100\n",
         {},
         {{"version", OK}, {"extpack", OK}},
         0,
         "ok      VirtualBox version: 7.1.4r165100\n"},
        {"driver missing",
         "driver_missing = 1\n",
         {},
         {{"host_ready", PROBLEM}},
         1,
         "problem host readiness: VirtualBox's kernel driver is missing, so no VM can start; "
         "VirtualBox says: The vboxdrv kernel module is not loaded. Either there is no module "
         "available for the current kernel ("},
        {"driver missing, distribution package",
         "driver_missing = 1\npackage = distribution\n",
         {},
         {{"host_ready", PROBLEM}},
         1,
         "VirtualBox says: The character device /dev/vboxdrv does not exist. Please install the "
         "virtualbox-dkms package and the appropriate headers, most likely "
         "linux-headers-generic. -- to do: install the kernel module package"},
        {"no hardware virtualisation",
         "hw_virtualization = 0\n",
         {},
         {{"guest_64bit", PROBLEM}},
         1,
         "problem 64-bit guests: VirtualBox reports no hardware virtualisation"},
        {"blacklisted version",
         "version = 4.3.0r91027\n",
         {},
         {{"version", PROBLEM}},
         1,
         "problem VirtualBox version: 4.3.0r91027 is a release known not to work: jobs do not "
         "start on it -- to do: install another VirtualBox release: any but 4.2.6, 4.2.18 and "
         "4.3.0 works, for example the current 7.2 or 7.1 release\n"},
        {"tool missing from PATH",
         "",
         {"PATH=/nonexistent-dir"},
         {{"vboxmanage", PROBLEM}},
         1,
         "problem VBoxManage: not found on the search path (PATH)."},
        {"unwritable home",
         "",
         {"VBOX_USER_HOME=/proc"},
         {{"home", PROBLEM}},
         1,
         "problem VirtualBox home: /proc is not writable"},
        {"home in a file",
         "",
         {"VBOX_USER_HOME=/proc/self/status/vbox"},
         {{"home", PROBLEM}},
         1,
         "problem VirtualBox home: /proc/self/status/vbox does not exist and cannot be created"},
        // QEMU (a fake) and no VirtualBox: jobs that ask for QEMU run.
        {"QEMU without qemu-img",
         "",
         {"PATH=/nonexistent-dir", "GUESTWARDEN_QEMU=" + lone_qemu, "GUESTWARDEN_QEMU_ACCEL=tcg"},
         {{"vboxmanage", PROBLEM},
          {"qemu", OK},
          {"qemu_version", OK},
          {"qemu_img", PROBLEM},
          {"kvm_device", WARN},
          {"kvm_probe", OK},
          {"job_virtualbox", WARN},
          {"job_qemu", WARN},
          {"job_auto", WARN}},
         1,
         "warning a job with <hypervisor>auto</hypervisor>: would ask for QEMU (auto: no "
         "VBoxManage on PATH), which cannot run it here"},
        {"QEMU with qemu-img, and no VirtualBox",
         "",
         {"PATH=" + fake_dir, "GUESTWARDEN_QEMU_ACCEL=tcg"},
         {{"vboxmanage", PROBLEM},
          {"qemu_img", OK},
          {"kvm_probe", OK},
          {"job_virtualbox", WARN},
          {"job_qemu", OK},
          {"job_auto", OK}},
         0,
         "result: only jobs with <hypervisor>qemu</hypervisor> or auto could run on this host"},
    };
    for (auto& c : cases) {
        bool names_qemu = false;
        // A prefix test, so GUESTWARDEN_QEMU_ACCEL counts as well. The last row depends on it: it
        // sets only the accelerator and finds its fake emulator on PATH, which an added no_qemu
        // would hide.
        for (const auto& e : c.env) names_qemu |= e.rfind("GUESTWARDEN_QEMU", 0) == 0;
        if (!names_qemu) c.env.push_back(no_qemu);
        VBoxTestHome home(c.conf);
        TestDir cwd;
        // Placed in the test home and not in cwd, which must be empty at the end.
        std::string err_file = home.root + "/stderr.txt";
        ProgramRun text = run_program({"--check-host"}, cwd.path, c.env, err_file);
        EXPECT_EQ(text.exit, c.exit) << c.name << "\n" << text.out << text.err;
        EXPECT_NE(text.out.find(c.text_part), std::string::npos) << c.name << "\n" << text.out;
        // The options stand in the other order than in the program's usage, and the result must be
        // the same. This is a second full run, so the comparison below also shows that two runs in
        // a row report alike.
        ProgramRun json = run_program({"--json", "--check-host"}, cwd.path, c.env, err_file);
        EXPECT_EQ(json.exit, c.exit) << c.name;
        JSON v;
        ASSERT_TRUE(JsonReader(json.out).read(v)) << c.name << "\n" << json.out;
        ASSERT_EQ(v.kind, JSON::object);
        ASSERT_NE(v.get("ready"), nullptr);
        // The JSON's ready and the exit code must say the same.
        EXPECT_EQ(v.get("ready")->b, c.exit == 0) << c.name;
        const JSON* checks = v.get("checks");
        ASSERT_NE(checks, nullptr);
        // The same checks as the text, in the same order, one line each.
        std::vector<std::string> lines;
        std::istringstream in(text.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // The extra line is the summary. ASSERT, because the loop below uses the item's index for
        // the lines as well.
        ASSERT_EQ(lines.size(), checks->items.size() + 1) << c.name << "\n" << text.out;
        std::map<std::string, CHECK_STATUS> got;
        for (size_t i = 0; i < checks->items.size(); ++i) {
            const JSON& item = checks->items[i];
            std::string name = item.get("name")->s, status = item.get("status")->s;
            // Rebuilds the text line from the JSON fields, with the status padded to eight columns
            // and the action added only if there is one. So each item is held to the same status,
            // label, detail and action in both forms.
            std::string expect_line = status;
            expect_line.resize(8, ' ');
            expect_line += item.get("label")->s + ": " + item.get("detail")->s;
            if (!item.get("action")->s.empty())
                expect_line += " -- to do: " + item.get("action")->s;
            EXPECT_EQ(lines[i], expect_line) << c.name;
            // A word other than ok or warning counts as a problem, so an unexpected status would
            // not pass for a good one.
            got[name] = status == "ok" ? OK : status == "warning" ? WARN : PROBLEM;
            if (status == "problem") {
                EXPECT_FALSE(item.get("action")->s.empty()) << name;
            }
        }
        for (const auto& [name, status] : c.expect) {
            EXPECT_EQ(got.count(name), 1u) << c.name << " " << name;
            EXPECT_EQ(got[name], status) << c.name << " " << name;
        }
        // The processor lines are this machine's own: never a problem.
        EXPECT_NE(got.count("cpu_virtualization"), 0u);
        EXPECT_NE(got["cpu_virtualization"], PROBLEM);
        // Looked at separately from the table, because ok and warning are both possible here,
        // depending on the processor that runs the test.
        EXPECT_NE(got["hypervisor"], PROBLEM);
        // Nothing written where it ran, no runtime started (no lock file,
        // no stderr.txt there either).
        EXPECT_TRUE(entries(cwd.path).empty()) << c.name;
    }
}

}  // namespace
