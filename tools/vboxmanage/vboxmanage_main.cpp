// Entry point of the VBoxManage stand-in. Strips the global options, applies
// an injected fault (faults.h) or the simulated service outage, runs the
// sub-command and appends the invocation to the call log. The same program
// is also the VM process: started by `startvm` as "VBoxHeadless
// --vboxsim-vm UUID --home DIR --ready-fd N".
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "faults.h"
#include "os_util.h"
#include "text_util.h"
#include "vm_process.h"

using namespace vboxsim;

namespace {

std::string logo(const SimConfig& cfg) {
    std::string product = cfg.at_least(7, 1) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
    std::string copyright = cfg.at_least(7, 0)
                                ? "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\n"
                                : "(C) 2005-2022 Oracle Corporation\nAll rights reserved.\n\n";
    return product + " Command Line Management Interface Version " + cfg.version + "\n" + copyright;
}

// The Linux wrapper's warning; only its fix command changed over the years.
// A distribution's wrapper words it after the device node and names its
// module package instead.
std::string driver_warning(const SimConfig& cfg) {
    if (cfg.distribution) {
        return "WARNING: The character device /dev/vboxdrv does not exist.\n"
               "         Please install the virtualbox-dkms package and the appropriate\n"
               "         headers, most likely linux-headers-generic.\n\n"
               "         You will not be able to start VMs until this problem is fixed.\n";
    }
    std::string release = "unknown";
    // If the kernel release can't be read, the warning still goes out, with "unknown" in its
    // place.
    if (auto t = read_file_prefix("/proc/sys/kernel/osrelease", 256)) release = trim(*t);
    // The newest version has to be tested first, since 5.1 also passes the 5.0 test. 5.0 itself
    // gets the rcvboxdrv command and 4.3 the init.d one.
    std::string fix = cfg.at_least(5, 1)   ? "sudo /sbin/vboxconfig"
                      : cfg.at_least(5, 0) ? "sudo /sbin/rcvboxdrv setup"
                                           : "sudo /etc/init.d/vboxdrv setup";
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (" +
           release +
           ") or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n\n"
           "           " +
           fix +
           "\n\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

// Appends a line to the VBox.log of the machine the command names.
void append_vm_log_line(Ctx& ctx, const std::vector<std::string>& args, const std::string& line) {
    // Nothing is reported when no machine is named, the registry doesn't load or the machine isn't
    // found: the line is dropped and the command runs as usual.
    if (args.size() < 2) return;
    std::string err;
    auto reg = load_registry(ctx.home, err);
    if (!reg) return;
    // `sharedfolder` has an action word before the machine, so the name is the third word there
    // and the second elsewhere.
    const Machine* m =
        reg->find_machine(args[0] == "sharedfolder" ? (args.size() > 2 ? args[2] : "") : args[1]);
    if (!m) return;
    make_dirs(m->log_folder());
    double elapsed = m->log_epoch > 0 ? wall_now() - m->log_epoch : 0;
    // The second argument is true for versions before 4.2 and selects their stamp; 4.1.44 gives
    // the 12 characters of "HH:MM:SS.fff".
    append_file(m->log_folder() + "/VBox.log",
                log_elapsed(elapsed, !ctx.cfg.at_least(4, 2)) + " " + line + "\n");
}

// Returns the exit status that main logs and passes on. The order of the stages matters: each
// early return hides the faults and checks below it.
int run(Ctx& ctx, const std::vector<std::string>& args, bool quiet, const std::optional<Fault>& f) {
    // These leave no output at all, not even the wrapper's warning; a
    // signal ends the process once the call is logged.
    if (f && (f->kind == FaultKind::Silent || f->kind == FaultKind::Signal)) return 0;
    if (f && f->kind == FaultKind::Exit) return f->exit_code;
    // Set before the first output, so that the driver warning falls under the limit too. "partial
    // 20 60" lets 20 bytes out and then stalls for 60 seconds.
    if (f && f->kind == FaultKind::Partial)
        ctx.con.stall_after(static_cast<size_t>(f->bytes), f->seconds);
    // The filler goes out ahead of the command's own output, so a flooded call still ends with the
    // real result. It bypasses ctx.con, which keeps it out of the call log.
    if (f && f->kind == FaultKind::Flood) flood_output(f->bytes);
    // The Linux wrapper script warns before it runs any command.
    if (ctx.cfg.driver_missing) ctx.con.out(driver_warning(ctx.cfg));
    // This also guards the reads of args[0] further down. Help returns before the switch, so the
    // faults handled there don't touch it.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "-?" ||
        args[0] == "help") {
        ctx.con.out((quiet ? std::string() : logo(ctx.cfg)) + usage_text(""));
        return 0;
    }
    if (f) {
        switch (f->kind) {
            case FaultKind::Silent:
            case FaultKind::Exit:
            case FaultKind::Signal:
            case FaultKind::Partial:
            case FaultKind::Flood:
            case FaultKind::Grandchild:
                break;  // handled above or after the command
            // After the sleep the command runs normally: "hang 0.4" on `list vms` comes late but
            // exits with 0.
            case FaultKind::Hang:
                sleep_seconds(f->seconds);
                break;
            // Only starts the outage. This same call then fails at the service_down check below,
            // unless it is one of the version or build type queries answered before it.
            case FaultKind::ServiceDown:
                set_service_down(ctx.home, f->seconds);
                break;
            case FaultKind::VmLog:
                append_vm_log_line(ctx, args, f->text);
                break;
            case FaultKind::Rpc:
                return ctx.con.fail({RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable.",
                                     "VirtualBoxWrap", "IVirtualBox", false, ""});
            case FaultKind::Fail:
                // Without a text of its own this code leaves the switch for the block below, as
                // its message has a different layout. With a text it is reported like the other
                // codes.
                if (f->code == CO_E_SERVER_EXEC_FAILURE && f->text.empty()) break;  // shaped below
                return ctx.con.fail({f->code, f->text.empty() ? "Simulated failure" : f->text,
                                     "SessionMachine", "IMachine", true, ""});
        }
        if (f->kind == FaultKind::Fail) {
            ctx.con.error_lines(
                "Failed to create the VirtualBox object!\nCode CO_E_SERVER_EXEC_FAILURE "
                "(0x80080005) - Server "
                "execution failed (extended info not available)\nMost likely, the VirtualBox COM "
                "server is not "
                "running or failed to start.");
            return 1;
        }
    }
    const std::string& cmd = args[0];
    // Answered before the service check, so the version can still be queried during an outage.
    if (cmd == "--version" || cmd == "-v" || cmd == "-V" || cmd == "-version" ||
        cmd == "-Version") {
        ctx.con.out(ctx.cfg.version_text() + "\n");
        return 0;
    }
    if (cmd == "--dump-build-type") {
        ctx.con.out("release\n");
        return 0;
    }
    // The outage is kept under the home, not in this process, so separate later calls fail as well
    // until its time is over.
    if (service_down(ctx.home)) {
        ctx.con.error_lines(
            "Failed to create the VirtualBox object!\nCode CO_E_SERVER_EXEC_FAILURE (0x80080005) - "
            "Server "
            "execution failed (extended info not available)\nMost likely, the VirtualBox COM "
            "server is not "
            "running or failed to start.");
        return 1;
    }
    return run_command(ctx, cmd, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char** argv) {
    // The VM process branches off before the home, faults and call log are handled, so it uses up
    // no fault rule and leaves no call record.
    if (argc == 7 && std::string(argv[1]) == "--vboxsim-vm" && std::string(argv[3]) == "--home" &&
        std::string(argv[5]) == "--ready-fd") {
        int fd = static_cast<int>(parse_int(argv[6]).value_or(-1));
        return vm_process_main(argv[2], argv[4], fd);
    }
    // The wall clock dates the record; the monotonic clock measures the duration, which a change
    // of the system time must not distort.
    double started = wall_now(), t0 = mono_now();
    std::vector<std::string> all(argv, argv + argc);
    std::vector<std::string> args;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Global options count only before the command: once args has an entry, a later "-q" is
        // passed on as an argument of the command.
        if (args.empty() && (a == "-q" || a == "--nologo" || a == "-nologo")) {
            quiet = true;
        } else if (args.empty() && (a == "-d" || a == "--detailed-progress")) {
        } else if (args.empty() && (a == "--settingspw" || a == "--settingspwfile") &&
                   i + 1 < argc) {
            // Skips the option's value, which would otherwise be taken for the command.
            ++i;
        } else {
            args.push_back(a);
        }
    }
    std::string home = resolve_home();
    Ctx ctx;
    ctx.home.home = home;
    // Config, fault rules and call log all live in the home, so this failure ends the call without
    // a record.
    if (home.empty() || make_dirs(home) != 0) {
        ctx.con.error_lines("Failed to initialize COM because the global settings directory '" +
                            home + "' is not accessible!");
        return 1;
    }
    ctx.cfg = load_config(home);
    if (!quiet) ctx.con.set_logo(logo(ctx.cfg));  // usage output starts with it
    std::string text;
    // Rules are matched against the words joined by single spaces, without global options: `-q
    // list vms` is matched as "list vms".
    for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
    // Taking a fault uses up one of the rule's remaining calls, so this must happen just once per
    // invocation.
    auto fault = args.empty() ? std::nullopt : take_fault(ctx.home, text);
    int code = run(ctx, args, quiet, fault);
    ctx.con.finish();
    bool crash = fault && fault->kind == FaultKind::Signal;
    if (ctx.cfg.call_log) {
        // The record holds the full command line, global options included. A death by signal is
        // logged as a negative status, such as -15 for SIGTERM.
        CallRecord rec{all,
                       ctx.con.out_text(),
                       ctx.con.err_text(),
                       crash ? -fault->signal : code,
                       fault ? fault->description : "",
                       started,
                       mono_now() - t0};
        append_call_log(ctx.home, rec, ctx.cfg.call_log_max_bytes);
    }
    // Must come after the record is written, since the process doesn't survive it.
    if (crash) die_by_signal(fault->signal);
    if (fault && fault->kind == FaultKind::Grandchild) leave_grandchild(fault->seconds);
    return code;
}
