// Fuzz target for the readers of VirtualBox's texts and of the job file:
// arbitrary bytes go through the job-file reader (as a stream, and as a
// fmemopen file), and through every parser of VBoxManage output and of the
// VM log, each with properties that must hold whatever the input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "job_file.h"
#include "miofile.h"
#include "vbox.h"
#include "vbox_output.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void job_file(const std::string& text, const uint8_t* data, size_t size) {
    VBOX_VM vm;
    MIOFILE mem;
    mem.init_buf_read(text.c_str());
    parse_job_xml(vm, mem);
    for (const auto& pf : vm.port_forwards) {
        check(pf.host_port >= 1 && pf.host_port <= 65535);
        check(pf.guest_port >= 1 && pf.guest_port <= 65535);
    }
    check(vm.port_forwards.size() <= 65535u * 64);
    if (size) {
        if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r")) {
            VBOX_VM vm2;
            MIOFILE stream;
            stream.init_file(f);
            parse_job_xml(vm2, stream);
            fclose(f);
        }
    }
}

void command_lines(std::string_view text) {
    std::vector<std::string> args = split_command_line(text);
    // Whatever came out renders to a line that splits back the same.
    std::vector<bool> quoted;
    for (size_t i = 0; i < args.size(); ++i) quoted.push_back(i % 2);
    check(split_command_line(render_command_line(args, quoted)) == args);
    check(split_command_line(render_command_line({std::string(text)})) ==
          std::vector<std::string>{std::string(text)});
}

void outputs(std::string_view text) {
    (void)parse_result_code(text);
    (void)attempt_result(text, true, 2);
    std::string version = clean_version_text(text);
    check(version.find('\n') == std::string::npos && version.find('\r') == std::string::npos);
    int a, b, c;
    if (parse_version_numbers(version, a, b, c)) {
        check(c == INT32_MIN || is_version_newer(version, a, b, c - 1));
        check(!is_version_newer(version, a, b, c));
    }
    std::string path = "x";
    (void)parse_guest_additions_path(text, path);
    (void)check_hostinfo(text);
    (void)extpack_output_has_vrde(text);

    std::string state;
    if (parse_vm_state(text, state)) {
        VM_STATE_FLAGS f = vm_state_flags(state);
        check(!(f.online && f.crashed) && !(f.other && (f.online || f.crashed)));
    }
    (void)showvminfo_names_vm(text, "kelvo_0123456789abcdef");
    (void)hdinfo_output_ok(text);
    std::string uuid;
    (void)find_uuid_in_parens(text, uuid);
    for (bool include_current : {false, true}) {
        bool none = false;
        auto uuids = snapshot_uuids_to_delete(text, include_current, none);
        check(uuids.size() <= text.size());
    }
    double bytes = sum_statistics_counters(text);
    check(std::isfinite(bytes) && bytes >= 0);
}

void vm_log(std::string_view text) {
    int pid = 0;
    if (parse_process_id(text, pid)) check(pid > 0);
    VM_LOG_TIMESTAMP stamp;
    (void)parse_log_timestamp(text, stamp);
    VM_LOG_TIMESTAMP last;
    auto lines = new_guest_log_lines(text, last);
    // Stamps taken only ever grow, and a second read takes nothing.
    for (size_t i = 1; i < lines.size(); ++i) check(lines[i - 1].stamp < lines[i].stamp);
    check(new_guest_log_lines(text, last).empty());
    std::string tail(text);
    trim_log_tail(tail, 64);
    check(tail.size() <= text.size());
}

}  // namespace

// The job reader reports bad input on standard error, which for fuzzed input
// means nearly every run; those reports go to a discarded stream. Only the C
// stream `stderr` is replaced: descriptor 2 stays, and with it the reports
// of libFuzzer and the sanitizers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* quiet = fopen("/dev/null", "we")) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    job_file(text, data, size);
    command_lines(text);
    outputs(text);
    vm_log(text);
    return 0;
}
