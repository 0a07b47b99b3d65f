// Dispatch and helpers shared by the sub-commands (see commands.h).
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "commands.h"
#include "guest.h"
#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

// Declared ahead of its body because run_command calls it first; load_or_fail and begin_or_fail
// use it too.
static int registry_failure(Ctx& ctx, int err, const std::string& why);

// Looks up the handler, checks that the registry can be read, makes sure the service log exists
// and only then runs the handler, whose return value becomes the exit code. An unknown name is
// refused before the registry is touched.
int run_command(Ctx& ctx, const std::string& name, Args args) {
    using Handler = int (*)(Ctx&, const Args&);
    // Built once, on the first call. Three names share cmd_showhdinfo, which therefore accepts the
    // spellings of all three.
    static const std::map<std::string, Handler> handlers = {
        {"list", cmd_list},
        {"showvminfo", cmd_showvminfo},
        {"showhdinfo", cmd_showhdinfo},
        {"showvdiinfo", cmd_showhdinfo},
        {"showmediuminfo", cmd_showhdinfo},
        {"debugvm", cmd_debugvm},
        {"createvm", cmd_createvm},
        {"modifyvm", cmd_modifyvm},
        {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm},
        {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach},
        {"closemedium", cmd_closemedium},
        {"bandwidthctl", cmd_bandwidthctl},
        {"sharedfolder", cmd_sharedfolder},
        {"startvm", cmd_startvm},
        {"controlvm", cmd_controlvm},
        {"snapshot", cmd_snapshot},
    };
    auto it = handlers.find(name);
    if (it == handlers.end()) return ctx.con.syntax("Invalid command '" + name + "'", "");
    // The service needs its settings file for every command, whether the
    // command looks at machines or not.
    Registry probe;
    std::string why;
    // A damaged registry (EBADMSG) is let through on purpose: a command that loads it reports the
    // XML error itself, while one such as "list hostinfo" still works. Other errors stop every
    // command here. What was read into probe is thrown away.
    if (int e = read_registry(ctx.home, probe, why); e && e != EBADMSG)
        return registry_failure(ctx, e, why);
    ensure_service_log(ctx);  // the service is up for every command
    return it->second(ctx, normalize_options(args));
}

// Opens VBoxSVC.log with its header unless the registry says it is open.
static void start_service_log(Ctx& ctx, Registry& reg) {
    // Both conditions count. If the log file was deleted, a new header is written and the epoch
    // restarts, even though the registry still holds an old one.
    if (reg.svc_log_epoch != 0 && path_exists(ctx.home.svc_log())) return;
    // This changes only the registry in memory. The caller has to commit it, or the next process
    // finds epoch 0 and appends a second header.
    reg.svc_log_epoch = wall_now();
    append_file(ctx.home.svc_log(),
                log_elapsed(0) + " main     VirtualBox XPCOM Server " + ctx.cfg.version + " r" +
                    ctx.cfg.revision + " linux.amd64 (Jan 16 2024 16:17:44) release log\n" +
                    log_elapsed(0) + " main     Log opened " + iso_time_nanos_z(wall_now()) + "\n");
}

// Stamps the line with the time since the log was opened: with an epoch of 1000 and a clock of
// 1012, the elapsed time is 12. It may set the epoch in reg, so reg should belong to a transaction
// that gets committed.
void svc_log(Ctx& ctx, Registry& reg, const std::string& line) {
    start_service_log(ctx, reg);
    append_file(ctx.home.svc_log(),
                log_elapsed(wall_now() - reg.svc_log_epoch) + " nspr-2   " + line + "\n");
}

void ensure_service_log(Ctx& ctx) {
    // The common case ends here without starting a transaction. start_service_log looks again
    // inside the transaction, so a log opened by another process in the meantime gets no second
    // header.
    if (path_exists(ctx.home.svc_log())) return;
    Transaction t(ctx.home);
    if (t.begin() != 0) return;  // the command itself reports a broken registry
    start_service_log(ctx, t.registry());
    // The empty list says that no machine was touched; only the epoch is new.
    t.commit({});
}

// Splits "--opt=value" into two arguments so that the handlers need to parse only the separated
// form. "--name=a=b" becomes "--name" and "a=b", and "--name=" becomes "--name" and an empty
// string. Arguments with a single dash stay whole.
Args normalize_options(const Args& a) {
    Args out;
    for (const auto& s : a) {
        size_t eq = s.find('=');
        // eq > 2 demands at least one character between the dashes and the sign, so "--=x" passes
        // through unchanged.
        if (starts_with(s, "--") && eq != std::string::npos && eq > 2) {
            out.push_back(s.substr(0, eq));
            out.push_back(s.substr(eq + 1));
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// A registry that fails to load: a damaged one is reported as the service
// reports an XML error; one that cannot be read at all (unreadable, a
// directory in its place) keeps the service from starting, which the client
// sees without details, as VirtualBox does when its global settings file
// cannot be read; the service log says why.
static int registry_failure(Ctx& ctx, int err, const std::string& why) {
    if (err == EBADMSG)
        return ctx.con.fail(
            {VBOX_E_XML_ERROR,
             "Failed to load the media and machine registry '" + ctx.home.registry() + "': " + why,
             "VirtualBoxWrap", "IVirtualBox", true, ""});
    // Written with append_file and not svc_log, since there is no loaded registry to take the
    // epoch from; the elapsed time is therefore given as 0.
    append_file(ctx.home.svc_log(), log_elapsed(0) + " main     Cannot read the settings file '" +
                                        ctx.home.registry() + "': " + why +
                                        "; the service does not start\n");
    ctx.con.error_lines(
        "Failed to create the VirtualBox object!\n"
        "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not available)\n"
        "Most likely, the VirtualBox COM server is not running or failed to start.");
    return 1;
}

// On true, reg is loaded and exit_code is left alone. On false, the error has already been printed
// and the caller only has to return exit_code.
bool load_or_fail(Ctx& ctx, Registry& reg, int& exit_code) {
    std::string why;
    int e = read_registry(ctx.home, reg, why);
    if (e) exit_code = registry_failure(ctx, e, why);
    return e == 0;
}

// Follows the same contract as load_or_fail, for commands that may write: after false, the message
// is out and exit_code is set.
bool begin_or_fail(Ctx& ctx, Transaction& t, int& exit_code) {
    int e = t.begin();
    if (e == 0) return true;
    // Both kinds of failure arrive as an error number, so the transaction is asked which step
    // failed. A lock problem names the lock file, and anything else is reported as a registry
    // problem.
    if (t.lock_failed())
        exit_code = ctx.con.fail(
            {VBOX_E_IPRT_ERROR,
             "Failed to lock the registry '" + ctx.home.lock() + "' (" + strerror(e) + ")",
             "VirtualBoxWrap", "IVirtualBox", true, ""});
    else
        exit_code = registry_failure(ctx, e, t.error());
    return false;
}

// Returns 0 or the exit code to pass on. The list touched holds the UUIDs of the changed machines;
// it is empty when only media changed, as in cmd_showhdinfo.
int commit_or_fail(Ctx& ctx, Transaction& t, const std::vector<std::string>& touched) {
    int e = t.commit(touched);
    if (e == 0) return 0;
    return ctx.con.fail({VBOX_E_FILE_ERROR,
                         std::string("Could not save the settings (") + strerror(e) + ")",
                         "MachineWrap", "IMachine", true, ""});
}

// A key that looks like a UUID is shown normalized and in braces, any other key exactly as typed.
// The file and line are text for the error context and differ from command to command.
int machine_not_found(Ctx& ctx, const std::string& key, const std::string& file, int line) {
    std::string text =
        looks_like_uuid(key)
            ? "Could not find a registered machine with UUID {" + normalize_uuid(key) + "}"
            : "Could not find a registered machine named '" + key + "'";
    return ctx.con.fail(
        {VBOX_E_OBJECT_NOT_FOUND, text, "VirtualBoxWrap", "IVirtualBox", true,
         "\"FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())\" at line " +
             std::to_string(line) + " of file " + file});
}

int machine_locked(Ctx& ctx, const std::string& name, const std::string& context) {
    return ctx.con.fail(
        {VBOX_E_INVALID_OBJECT_STATE,
         "The machine '" + name + "' is already locked for a session (or being unlocked)",
         "MachineWrap", "IMachine", true, context});
}

int machine_not_running(Ctx& ctx, const std::string& name) {
    // VBoxManage's own refusal (its message helper, not a COM error): the
    // line alone, no result code, exit 1.
    std::string dot = ctx.cfg.at_least(7, 0) ? "." : "";
    ctx.con.error_lines("Machine '" + name + "' is not currently running" + dot);
    return 1;
}

// Returns 0 when the command may go on, otherwise the exit code of an error already printed. An
// online machine refuses in every case, a saved one only when changes is true. The test uses
// effective_state because the stored state can be out of date.
int refuse_change(Ctx& ctx, const Machine& m, bool changes, const std::string& lock_context) {
    std::string state = effective_state(m);
    if (is_online_state(state)) return machine_locked(ctx, m.name, lock_context);
    if (state == "saved" && changes)
        return ctx.con.fail({VBOX_E_INVALID_VM_STATE, "The machine is not mutable (state is Saved)",
                             "SessionMachine", "IMachine", true, ""});
    return 0;
}

int bandwidth_group_not_found(Ctx& ctx, const std::string& group, const std::string& file) {
    return ctx.con.fail(
        {VBOX_E_OBJECT_NOT_FOUND, "The bandwidth group '" + group + "' does not exist",
         "BandwidthControlWrap", "IBandwidthControl", true,
         "\"GetBandwidthGroup(name.raw(), bwGroup.asOutParam())\" at line 163 of file " + file});
}

// Stores "aborted" for a machine whose recorded state no longer holds. It gives up silently on
// failure, so a reporting command can still print its answer.
void record_abort(Ctx& ctx, Machine& m) {
    Transaction t(ctx.home);
    if (t.begin() != 0) return;
    Machine* cur = t.registry().find_machine(m.uuid);
    // The caller's copy was read before this transaction began. If the state or pid has changed
    // since, another process has updated the machine, and its entry must not be overwritten.
    if (!cur || cur->state != m.state || cur->pid != m.pid || effective_state(*cur) != "aborted")
        return;
    cur->state = "aborted";
    cur->pid = 0;
    cur->pid_start = 0;
    cur->state_change_time = iso_time_nanos(wall_now());
    // Copied before the commit and handed to the caller only if the commit succeeds, so m keeps
    // its old fields when nothing was saved.
    Machine recorded = *cur;
    if (t.commit({m.uuid}) == 0) m = recorded;
}

// The pointer leads into reg, so it must not outlive it. On nullptr the error is printed and
// exit_code is set; otherwise exit_code stays as it was.
Machine* find_or_fail(Ctx& ctx, Registry& reg, const std::string& key, const std::string& file,
                      int line, int& exit_code) {
    Machine* m = reg.find_machine(key);
    if (!m) exit_code = machine_not_found(ctx, key, file, line);
    return m;
}

// Replaces the "uuid" line of an image that has one (VirtualBox writes a new
// UUID into the image header).
static void rewrite_image_uuid(const std::string& path, const std::string& uuid) {
    // One byte more than the limit is requested so that a longer file can be told from one that
    // just fits. Writing back a mere prefix of a longer file would cut it off.
    auto text = read_file_prefix(path, kMaxGuestDescription + 1);
    if (!text || text->size() > kMaxGuestDescription || image_uuid(*text).empty()) return;
    std::string out;
    for (const auto& line : split(*text, '\n')) {
        auto w = split_words(line);
        if (!out.empty()) out += '\n';
        // Only a line of exactly two words, the first being "uuid", is replaced.
        out += (w.size() == 2 && w[0] == "uuid") ? "uuid " + uuid : line;
    }
    write_file_atomic(path, out);
}

// Finds a medium by UUID or path and registers an image file not yet known. It returns a pointer
// into reg.media, or nullptr once the error is printed. Changes to reg are in memory only, and the
// caller commits them. Do not rely on the pointer after adding further media.
Medium* open_medium(Ctx& ctx, Registry& reg, const std::string& arg, const std::string& device_type,
                    bool new_uuid, bool allow_inaccessible, const std::string& context) {
    const std::string kind = device_type == "HardDisk" ? "hard disk"
                             : device_type == "DVD"    ? "DVD image"
                                                       : "floppy image";
    // A UUID can only name a medium that is already registered; no file is looked at.
    if (looks_like_uuid(arg)) {
        if (Medium* m = reg.find_medium_by_uuid(arg)) return m;
        ctx.con.fail({VBOX_E_OBJECT_NOT_FOUND,
                      "Could not find an open " + kind + " with UUID {" + normalize_uuid(arg) + "}",
                      "VirtualBoxWrap", "IVirtualBox", true, context});
        return nullptr;
    }
    std::string path = absolute_path(arg);
    Medium* known = reg.find_medium_by_path(path);
    bool file_there = path_exists(path) && !is_directory(path);
    // Lets a registered medium whose file is gone still be described. With new_uuid the file is
    // needed, because the UUID is written into it.
    if (known && !file_there && allow_inaccessible && !new_uuid) return known;
    if (!file_there) {
        // For /a/b.vdi, an existing /a gives VERR_FILE_NOT_FOUND and a missing /a gives
        // VERR_PATH_NOT_FOUND.
        std::string status =
            is_directory(dirname_of(path)) ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND";
        ctx.con.fail({VBOX_E_FILE_ERROR,
                      "Could not find file for the medium '" + path + "' (" + status + ")",
                      "MediumWrap", "IMedium", true, context});
        return nullptr;
    }
    auto head = read_file_prefix(path, kMaxGuestDescription);
    std::string file_uuid = head ? image_uuid(*head) : "";
    // An image without a readable UUID cannot contradict the registry, and with new_uuid the old
    // value is about to be replaced, so both skip this check.
    if (known && !new_uuid && !file_uuid.empty() && file_uuid != known->uuid) {
        ctx.con.fail({NS_ERROR_FAILURE,
                      "UUID {" + file_uuid + "} of the medium '" + path +
                          "' does not match the value {" + known->uuid +
                          "} stored in the media registry ('" + ctx.home.registry() + "')",
                      "MediumWrap", "IMedium", false, context});
        return nullptr;
    }
    if (new_uuid) {
        // The parameter new_uuid hides the function of the same name, hence the namespace prefix.
        std::string u = vboxsim::new_uuid();
        rewrite_image_uuid(path, u);
        if (known) {
            known->uuid = u;
            return known;
        }
        reg.media.push_back(Medium{u, device_type, path});
        return &reg.media.back();
    }
    if (known) return known;
    // An image that carries no UUID gets a fresh one, which is kept in the registry alone; the
    // file is not rewritten on this path.
    std::string u = file_uuid.empty() ? vboxsim::new_uuid() : file_uuid;
    // A plain copy of a registered image carries the same UUID under another path and is refused
    // here. Opening it with new_uuid takes the branch above and avoids the clash.
    if (Medium* clash = reg.find_medium_by_uuid(u)) {
        ctx.con.fail({NS_ERROR_INVALID_ARG,
                      "Cannot register the " + kind + " '" + path + "' {" + u + "} because a " +
                          kind + " '" + clash->location + "' with UUID {" + u + "} already exists",
                      "VirtualBoxWrap", "IVirtualBox", true, context});
        return nullptr;
    }
    reg.media.push_back(Medium{u, device_type, path});
    return &reg.media.back();
}

bool in_list(const std::string& v, std::initializer_list<const char*> list) {
    for (const char* x : list)
        if (v == x) return true;
    return false;
}

// Accepts exactly "on" and "off", in lower case. For anything else it returns false and leaves out
// unchanged, so a caller's default survives.
bool parse_on_off(const std::string& v, bool& out) {
    if (v == "on") {
        out = true;
        return true;
    }
    if (v == "off") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace vboxsim
