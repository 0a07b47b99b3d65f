// Machine creation and configuration: createvm, modifyvm, registervm,
// unregistervm.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "commands.h"
#include "os_util.h"
#include "ostypes.h"
#include "text_util.h"

namespace vboxsim {

namespace {

const char* kModifyCtx = "VBoxManageModifyVM.cpp";

// One parsed modifyvm option's effect on the machine.
using Change = std::function<void(Machine&)>;

// Splits "--cableconnected1" into ("--cableconnected", 1); index 0 if none.
std::pair<std::string, int> split_index(const std::string& opt) {
    // Walks back over the trailing digits until e marks the end of the base name. "--nic12" stops
    // at e = 5 and gives ("--nic", 12), so the caller still has to check the range of the index.
    size_t e = opt.size();
    while (e > 0 && std::isdigit(static_cast<unsigned char>(opt[e - 1]))) --e;
    // e < 3 means nothing would be left after the two dashes, as in "--1", where e is 2. Such text
    // is returned whole with index 0 and ends up as an unknown option.
    if (e == opt.size() || e < 3) return {opt, 0};
    return {opt.substr(0, e), static_cast<int>(parse_int(opt.substr(e)).value_or(0))};
}

// Whether the configured version knows a modifyvm option spelling (without
// its adapter or port number). 7.0 added dashed spellings of most options
// and 7.1 the "--x86-" group; the undashed names stay. "--clipboard-mode"
// came with 6.1, "--cpu-profile" with 6.0.
bool spelling_known(const SimConfig& cfg, const std::string& base) {
    // The search starts at position 2 to skip the leading "--", so it finds a dash inside the
    // name. "--nicspeed" has none and passes for every version; "--nic-speed" goes on to the
    // version tests. A misspelt undashed name passes too and is rejected later, at the end of the
    // option chain in cmd_modifyvm.
    if (base.find('-', 2) == std::string::npos) return true;
    // The specific names must be tested before the general 7.0 rule below. Otherwise
    // "--cpu-profile" would be refused on 6.0, and an "--x86-" name would be accepted on 7.0
    // instead of from 7.1.
    if (base == "--cpu-profile") return cfg.at_least(6, 0);
    if (base == "--clipboard-mode") return cfg.at_least(6, 1);
    if (starts_with(base, "--x86-")) return cfg.at_least(7, 1);
    return cfg.at_least(7, 0);
}

}  // namespace

// Checks the arguments, then creates the machine folder and settings file, and adds the machine to
// the registry only with --register. Without that option the transaction is still begun, but
// nothing is committed, and the result is a settings file that cmd_registervm can take in later.
int cmd_createvm(Ctx& ctx, const Args& a) {
    std::string name, base, ostype = "Other", uuid;
    bool reg_it = false;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& o = a[i];
        // Captures i by reference, so taking a value also moves the outer loop past it. Returns
        // false, leaving the target unchanged, when the option is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= a.size()) return false;
            into = a[++i];
            return true;
        };
        std::string ignored;
        if (o == "--name" || o == "-name") {
            if (!value(name)) return ctx.con.syntax("Missing argument to '" + o + "'", "createvm");
        } else if (o == "--basefolder" || o == "-basefolder") {
            if (!value(base)) return ctx.con.syntax("Missing argument to '" + o + "'", "createvm");
        } else if (o == "--ostype" || o == "-ostype") {
            if (!value(ostype))
                return ctx.con.syntax("Missing argument to '" + o + "'", "createvm");
        } else if (o == "--uuid" || o == "-uuid") {
            if (!value(uuid) || !looks_like_uuid(uuid))
                return ctx.con.syntax("Invalid UUID format " + uuid, "createvm");
        } else if (o == "--groups" || o == "--platform-architecture" || o == "--cipher" ||
                   o == "--password-id" || o == "--password") {
            // The value is read into a throwaway string and not used. It still has to be consumed,
            // or the loop would treat it as the next option and reject it.
            if (!value(ignored))
                return ctx.con.syntax("Missing argument to '" + o + "'", "createvm");
        } else if (o == "--register" || o == "-register") {
            reg_it = true;
        } else if (o == "--default") {
        } else {
            return ctx.con.syntax("Invalid parameter '" + o + "'", "createvm");
        }
    }
    if (name.empty()) return ctx.con.syntax("Parameter --name is required", "createvm");
    const std::string context =
        "\"CreateMachine(bstrSettingsFile.raw(), Bstr(pszName).raw(), "
        "ComSafeArrayAsInParam(groups), "
        "Bstr(pszOsTypeId).raw(), createFlags.raw(), machine.asOutParam())\" at line 403 of file "
        "VBoxManageMisc.cpp";
    // The lookup also supplies the identifier stored in the machine: new_machine gets os->id, not
    // the text the user typed. When --ostype is absent the lookup runs on "Other".
    const OsType* os = find_ostype(ostype);
    if (!os)
        return ctx.con.fail({NS_ERROR_INVALID_ARG, "Unknown or invalid guest OS type given.",
                             "VirtualBoxWrap", "IVirtualBox", true, context});
    // The name becomes both a folder name and a file name below, so a slash would move the machine
    // to a different directory level.
    if (name.find('/') != std::string::npos)
        return ctx.con.fail({NS_ERROR_INVALID_ARG, "Invalid machine name '" + name + "'",
                             "VirtualBoxWrap", "IVirtualBox", true, context});
    // Without --basefolder the machine goes under the home directory. With HOME set to /home/u and
    // the name web, the settings file is /home/u/VirtualBox VMs/web/web.vbox. An unset HOME is
    // replaced by an empty string because building a std::string from a null pointer is undefined.
    if (base.empty()) {
        const char* h = getenv("HOME");
        base = std::string(h ? h : "") + "/VirtualBox VMs";
    }
    std::string folder = absolute_path(base) + "/" + name;
    std::string settings = folder + "/" + name + ".vbox";
    // An existing settings file stops the command here, before a directory is made or a file is
    // written, so creating a machine does not replace the settings of one already in that folder.
    if (path_exists(settings))
        return ctx.con.fail({VBOX_E_FILE_ERROR,
                             "Machine settings file '" + settings + "' already exists",
                             "MachineWrap", "IMachine", true, context});
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Registry& reg = t.registry();
    // Settles the final UUID before the duplicate check, the settings file and the output, so they
    // all use the same text.
    uuid = uuid.empty() ? new_uuid() : normalize_uuid(uuid);
    if (reg_it) {
        // find_machine is called with the UUID and with the name, and a match on either refuses
        // the registration. The check comes before make_dirs, so a refused machine leaves no new
        // folder behind. Without --register a duplicate name in the registry is not looked for.
        if (reg.find_machine(uuid) || reg.find_machine(name))
            return ctx.con.fail(
                {VBOX_E_OBJECT_IN_USE,
                 "Cannot register the machine '" + name +
                     "' because a machine with the same name or UUID is already registered",
                 "VirtualBoxWrap", "IVirtualBox", true,
                 "\"RegisterMachine(machine)\" at line 421 of file VBoxManageMisc.cpp"});
    }
    // Asking for the Logs subfolder creates the machine folder on the way, which the settings file
    // needs. The nonzero result is an error number that strerror turns into text, as it is for
    // write_settings_file below.
    if (int e = make_dirs(folder + "/Logs"))
        return ctx.con.fail(
            {VBOX_E_FILE_ERROR,
             "Could not create the directory '" + folder + "' (" + strerror(e) + ")", "MachineWrap",
             "IMachine", true, context});
    Machine m = new_machine(name, uuid, settings, os->id);
    if (int e = write_settings_file(m))
        return ctx.con.fail(
            {VBOX_E_FILE_ERROR,
             "Could not write the settings file '" + settings + "' (" + strerror(e) + ")",
             "MachineWrap", "IMachine", true, context});
    if (reg_it) {
        reg.machines.push_back(m);
        svc_log(ctx, reg, "Machine '" + name + "' {" + uuid + "} registered");
        // The UUID names the machine this commit concerns. A failed commit returns before the
        // success message, so the user is not told that the machine was registered.
        if ((rc = commit_or_fail(ctx, t, {uuid}))) return rc;
    }
    ctx.con.out("Virtual machine '" + name + "' is created" + (reg_it ? " and registered" : "") +
                ".\nUUID: " + uuid + "\nSettings file: '" + settings + "'\n");
    return 0;
}

// Works in two phases. The loop checks the options from left to right and queues a Change for
// those that alter the machine, without looking at the machine itself. After the loop the machine
// is looked up in a transaction, the checks that need it are made, and the queue is run in order.
// A bad option anywhere therefore prevents the earlier ones from taking effect, and when a setting
// is given twice the later value wins.
int cmd_modifyvm(Ctx& ctx, const Args& a) {
    // The machine and at least one option.
    if (a.size() < 2) return ctx.con.syntax("Not enough parameters", "modifyvm");
    const std::string vm = a[0];
    std::vector<Change> changes;
    // Each entry holds the message and the setter text separated by a tab, which the loop after
    // the lock check splits again.
    std::vector<std::string> range_errors;  // printed as COM errors, nothing saved
    std::vector<std::string> nic_groups;    // bandwidth groups NICs join: they must exist
    auto syntax = [&](const std::string& m) { return ctx.con.syntax(m, "modifyvm"); };
    auto set = [&](const std::string& key, const std::string& v) {
        // Key and value are captured by value because the change runs after the loop, when the
        // strings it was built from no longer exist. The changes queued elsewhere in this function
        // copy their data for the same reason.
        changes.push_back([key, v](Machine& m) { m.settings[key] = v; });
    };
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string opt = a[i];
        if (!starts_with(opt, "-")) return syntax("Invalid parameter '" + opt + "'");
        // The base name and index serve the numbered options, while unnumbered ones are compared
        // through opt. An option such as "--memory1" matches no opt test and falls through to the
        // unknown option error.
        auto [base, idx] = split_index(opt);
        if (!spelling_known(ctx.cfg, base)) return syntax("Unknown option: " + opt);
        std::string v;
        // Takes the next argument as the value, whatever it looks like, and advances the loop
        // through the captured i. A value starting with a dash is therefore accepted here and
        // judged by the option's own check.
        auto need = [&]() {
            if (i + 1 >= a.size()) return false;
            v = a[++i];
            return true;
        };
        auto missing = [&]() { return syntax("Missing argument to '" + opt + "'"); };
        auto invalid = [&]() { return syntax("Invalid " + opt + " argument '" + v + "'"); };
        // The parsed bool only proves that the text is valid; what gets stored is the text as
        // typed. This helper, choice and number return 0 on success and the nonzero syntax result
        // otherwise, which reaches the caller through r at the end of the loop.
        auto onoff = [&](const std::string& key) {
            if (!need()) return missing();
            bool b;
            if (!parse_on_off(v, b)) return invalid();
            set(key, v);
            return 0;
        };
        auto choice = [&](const std::string& key, std::initializer_list<const char*> allowed) {
            if (!need()) return missing();
            // Matching ignores case and the lower-case form is stored, so "DVD" is saved as "dvd".
            // The entries in the allowed list must be lower case to match.
            std::string lv = to_lower(v);
            if (!in_list(lv, allowed)) return invalid();
            set(key, lv);
            return 0;
        };
        // Separates two kinds of bad number. Text that is not a number, or a negative one, is a
        // syntax error and ends the command. A number outside lo to hi is put in range_errors and
        // parsing goes on with result 0, so a later syntax error still takes precedence. For
        // example, "--cpus 64" records "Invalid virtual CPU count: 64 (must be in range [1, 32])"
        // and queues no change.
        auto number = [&](const std::string& key, long long lo, long long hi,
                          const std::string& what, const std::string& setter) {
            if (!need()) return missing();
            auto n = parse_int(v);
            if (!n || *n < 0) return syntax("Invalid number '" + v + "' for " + opt);
            if (*n < lo || *n > hi)
                range_errors.push_back(what + ": " + v + " (must be in range [" +
                                       std::to_string(lo) + ", " + std::to_string(hi) + "])\t" +
                                       setter);
            else
                set(key, std::to_string(*n));
            return 0;
        };
        int r = 0;
        if (idx == 0 && (opt == "--description")) {
            if (!need()) return missing();
            set("description", v);
        } else if (idx == 0 && opt == "--ostype") {
            if (!need()) return missing();
            const OsType* os = find_ostype(v);
            if (!os) return invalid();
            std::string id = os->id;
            // Copies the identifier from the table entry, so the machine stores the table's own
            // spelling. The type is a field of Machine rather than an entry in settings, hence no
            // call to set.
            changes.push_back([id](Machine& m) { m.ostype = id; });
        } else if (idx == 0 && opt == "--cpus") {
            r = number("cpus", 1, 32, "Invalid virtual CPU count",
                       "COMSETTER(CPUCount)(ValueUnion.u32)");
        } else if (idx == 0 && opt == "--memory") {
            r = number("memory", 4, 2097152, "Invalid RAM size (MB)",
                       "COMSETTER(MemorySize)(ValueUnion.u32)");
        } else if (idx == 0 && opt == "--vram") {
            r = number("vram", 0, 256, "Invalid VRAM size (MB)",
                       "COMSETTER(VRAMSize)(ValueUnion.u32)");
        } else if ((idx == 0 && (opt == "--cpuexecutioncap" || opt == "--cpu-execution-cap"))) {
            r = number("cpuexecutioncap", 1, 100, "Invalid CPU execution cap value",
                       "COMSETTER(CPUExecutionCap)(ValueUnion.u32)");
        } else if (in_list(opt, {"--acpi", "--ioapic", "--hpet", "--pae", "--longmode",
                                 "--rtcuseutc", "--hwvirtex", "--nestedpaging", "--largepages",
                                 "--vtxvpid", "--vtxux", "--vrde", "--usb", "--usbehci",
                                 "--usbxhci", "--audioin", "--audioout"}) ||
                   in_list(opt, {"--x86-acpi", "--x86-ioapic", "--x86-hpet", "--x86-pae",
                                 "--x86-long-mode", "--rtc-use-utc", "--x86-hwvirtex",
                                 "--nested-paging", "--large-pages", "--vtx-vpid", "--vtx-ux",
                                 "--usb-ohci", "--usbohci", "--usb-ehci", "--usb-xhci",
                                 "--audio-in", "--audio-out", "--long-mode"})) {
            // Maps option spellings to the settings key they share. An option in the lists above
            // but not in this table uses its own name without the dashes, so "--acpi" gives "acpi"
            // while "--x86-acpi" needs its entry to reach the same key. A new alias has to be
            // added both to the list and here, or it would be stored under a key of its own.
            static const std::pair<const char*, const char*> keys[] = {
                {"--x86-acpi", "acpi"},
                {"--x86-ioapic", "ioapic"},
                {"--x86-hpet", "hpet"},
                {"--x86-pae", "pae"},
                {"--x86-long-mode", "longmode"},
                {"--long-mode", "longmode"},
                {"--rtc-use-utc", "rtcuseutc"},
                {"--x86-hwvirtex", "hwvirtex"},
                {"--nested-paging", "nestedpaging"},
                {"--large-pages", "largepages"},
                {"--vtx-vpid", "vtxvpid"},
                {"--vtx-ux", "vtxux"},
                {"--usb-ohci", "usb"},
                {"--usbohci", "usb"},
                {"--usbehci", "ehci"},
                {"--usb-ehci", "ehci"},
                {"--usbxhci", "xhci"},
                {"--usb-xhci", "xhci"},
                {"--audioin", "audio_in"},
                {"--audio-in", "audio_in"},
                {"--audioout", "audio_out"},
                {"--audio-out", "audio_out"}};
            std::string key = opt.substr(2);
            for (const auto& [o, k] : keys)
                if (opt == o) key = k;
            r = onoff(key);
        } else if (opt == "--chipset") {
            r = choice("chipset", {"piix3", "ich9"});
        } else if (opt == "--firmware") {
            if (!need()) return missing();
            std::string lv = to_lower(v);
            // The accepted names collapse to two stored values: "efi", "efi32" and "efi64" all
            // become "EFI", so the width is not kept.
            if (!in_list(lv, {"bios", "efi", "efi32", "efi64"})) return invalid();
            set("firmware", lv == "bios" ? "BIOS" : "EFI");
        } else if (base == "--boot" && idx >= 1 && idx <= 4) {
            r = choice("boot" + std::to_string(idx), {"none", "floppy", "dvd", "disk", "net"});
        } else if (opt == "--audio" || opt == "--audio-driver" || opt == "--audiocontroller" ||
                   opt == "--audio-controller") {
            // The warning does not stop the option: on 7.0 and later "--audio" still sets the same
            // "audio" key as "--audio-driver".
            if (opt == "--audio" && ctx.cfg.at_least(7, 0))
                ctx.con.err(
                    "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                    "instead!\n");
            if (opt == "--audiocontroller" || opt == "--audio-controller")
                r = choice("audiocontroller", {"ac97", "hda", "sb16"});
            else
                r = choice("audio", {"none", "null", "default", "pulse", "alsa", "oss", "coreaudio",
                                     "dsound", "was"});
        } else if (opt == "--audio-enabled") {
            r = onoff("audio_enabled");
        } else if (opt == "--clipboard" || opt == "--clipboard-mode") {
            // 6.1.0 renamed the option; the old name came back in 6.1.4.
            if (opt == "--clipboard" && ctx.cfg.major() == 6 && ctx.cfg.minor() == 1 &&
                ctx.cfg.patch() <= 2)
                return syntax("Unknown option: --clipboard");
            r = choice("clipboard", {"disabled", "hosttoguest", "guesttohost", "bidirectional"});
        } else if (opt == "--draganddrop" || opt == "--drag-and-drop") {
            r = choice("draganddrop", {"disabled", "hosttoguest", "guesttohost", "bidirectional"});
        } else if (opt == "--vrdeport" || opt == "--vrde-port") {
            if (!need()) return missing();
            // Only the characters are checked, which allows lists and ranges such as
            // "5000,5010-5012". The text is stored as given.
            if (v.empty() || v.find_first_not_of("0123456789,-") != std::string::npos)
                return invalid();
            set("vrdeport", v);
        } else if (opt == "--vrdeaddress" || opt == "--vrde-address") {
            if (!need()) return missing();
            set("vrdeaddress", v);
        } else if (opt == "--vrdeauthtype" || opt == "--vrde-auth-type") {
            r = choice("vrdeauthtype", {"null", "external", "guest"});
        } else if (opt == "--vrdeauthlibrary" || opt == "--vrde-auth-library") {
            if (!need()) return missing();
            set("vrdeauthlibrary", v);
        } else if (opt == "--vrdeextpack" || opt == "--vrde-extpack") {
            if (!need()) return missing();
            set("vrdeextpack", v);
        } else if (opt == "--graphicscontroller" || opt == "--graphics-controller") {
            r = choice("graphicscontroller", {"none", "vboxvga", "vmsvga", "vboxsvga"});
        } else if (opt == "--paravirtprovider" || opt == "--paravirt-provider") {
            r = choice("paravirtprovider",
                       {"none", "default", "legacy", "minimal", "hyperv", "kvm"});
        } else if (opt == "--groups" || opt == "--name" || opt == "--cpu-profile") {
            // The value is consumed so that the loop moves past it, but no change is queued. If no
            // other option queues one, refuse_change below is told that nothing is to be altered.
            if (!need()) return missing();
        } else if ((base == "--uart" && idx >= 1 && idx <= 4) ||
                   (base == "--lpt" && idx >= 1 && idx <= 2)) {
            if (!need()) return missing();
            std::string key = base.substr(2) + std::to_string(idx);
            if (v == "off") {
                set(key, "off");
            } else {
                // Unless the value is "off", a port takes two arguments: the I/O base in
                // hexadecimal and then the interrupt number. The bounds test comes before a[i + 1]
                // is read, and i advances only once both are valid. Base 3f8 with interrupt 4 is
                // stored as "0x03f8,4".
                auto io = parse_hex32(v);
                std::string irq;
                if (!io || i + 1 >= a.size() || !parse_int(a[i + 1])) return invalid();
                irq = a[++i];
                char buf[32];
                snprintf(buf, sizeof buf, "0x%04x,%s", *io, irq.c_str());
                set(key, buf);
            }
        } else if (base == "--uartmode" && idx >= 1 && idx <= 4) {
            if (!need()) return missing();
            // These modes need one more argument, which is appended after a space, so mode and
            // target share one settings value. "disconnected" stands alone.
            if (in_list(v, {"server", "client", "file", "tcpserver", "tcpclient"})) {
                if (i + 1 >= a.size()) return missing();
                v += " " + a[++i];
            } else if (v != "disconnected") {
                return invalid();
            }
            set("uartmode" + std::to_string(idx), v);
        } else if (idx >= 1 && idx <= 8 &&
                   in_list(base, {"--nic", "--nictype", "--nic-type", "--cableconnected",
                                  "--cable-connected", "--nicspeed", "--nic-speed", "--natdnsproxy",
                                  "--nat-dns-proxy", "--natdnshostresolver",
                                  "--nat-dns-host-resolver", "--bridgeadapter", "--bridge-adapter",
                                  "--macaddress", "--mac-address", "--natpf", "--nat-pf",
                                  "--nicbandwidthgroup", "--nic-bandwidth-group"})) {
            // Options count adapters from 1 and m.nics counts from 0, so "--nic1" changes nics[0].
            // The queued changes index m.nics directly, so the upper limit of 8 in the condition
            // above must not exceed the number of adapters a Machine holds.
            size_t n = static_cast<size_t>(idx - 1);
            if (!need()) return missing();
            if (base == "--nic") {
                std::string lv = to_lower(v);
                if (!in_list(lv, {"none", "null", "nat", "bridged", "intnet", "hostonly",
                                  "natnetwork", "generic", "hostonlynet"}))
                    return invalid();
                changes.push_back([n, lv](Machine& m) { m.nics[n].attachment = lv; });
            } else if (base == "--nictype" || base == "--nic-type") {
                // Unlike the attachment type, the adapter model is compared as typed: "virtio" is
                // accepted and "VirtIO" is not.
                if (!in_list(v, {"Am79C970A", "Am79C973", "Am79C960", "82540EM", "82543GC",
                                 "82545EM", "virtio"}))
                    return invalid();
                changes.push_back([n, v](Machine& m) { m.nics[n].nic_type = v; });
            } else if (base == "--cableconnected" || base == "--cable-connected") {
                bool b;
                if (!parse_on_off(v, b)) return invalid();
                changes.push_back([n, b](Machine& m) { m.nics[n].cable = b; });
            } else if (base == "--nicspeed" || base == "--nic-speed") {
                auto s = parse_int(v);
                if (!s || *s < 0 || *s > 100000000) return invalid();
                std::string sv = std::to_string(*s);
                changes.push_back([n, sv](Machine& m) { m.nics[n].speed = sv; });
            } else if (base == "--natdnsproxy" || base == "--nat-dns-proxy" ||
                       base == "--natdnshostresolver" || base == "--nat-dns-host-resolver") {
                bool b;
                if (!parse_on_off(v, b)) return invalid();
                if (base == "--natdnsproxy" || base == "--nat-dns-proxy")
                    changes.push_back([n, b](Machine& m) { m.nics[n].dns_proxy = b; });
            } else if (base == "--bridgeadapter" || base == "--bridge-adapter") {
                changes.push_back([n, v](Machine& m) { m.nics[n].bridge_adapter = v; });
            } else if (base == "--macaddress" || base == "--mac-address") {
                // "auto" takes the first six characters of a new UUID, and the fixed six-digit
                // prefix brings the address to the twelve digits required below. An address given
                // by the user must be twelve hexadecimal digits without separators and keeps its
                // letter case.
                std::string mac = v == "auto" ? new_uuid().substr(0, 6) : v;
                if (v == "auto") mac = "080027" + to_lower(mac);
                if (mac.size() != 12 ||
                    mac.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return invalid();
                changes.push_back([n, mac](Machine& m) { m.nics[n].mac = mac; });
            } else if (base == "--nicbandwidthgroup" || base == "--nic-bandwidth-group") {
                // "none" becomes an empty group name, which removes the adapter from its group.
                // Other names are remembered, because whether the group exists can be checked only
                // once the machine has been found.
                std::string g = v == "none" ? "" : v;
                nic_groups.push_back(g);
                changes.push_back([n, g](Machine& m) { m.nics[n].bandwidth_group = g; });
            } else {  // --natpf
                if (v == "delete") {
                    if (i + 1 >= a.size()) return missing();
                    std::string rule = a[++i];
                    changes.push_back([n, rule](Machine& m) {
                        // Removes the rules with this name from one adapter. A name that matches
                        // nothing is not an error; the list just stays as it is.
                        std::erase_if(m.nics[n].forwards,
                                      [&](const PortForward& f) { return f.name == rule; });
                    });
                } else {
                    auto f = split(v, ',');
                    // A rule has six comma-separated fields: name, protocol, host address, host
                    // port, guest address and guest port. The size is tested before f[3] and f[5]
                    // are read, and a wrong count leaves both ports empty, so the condition below
                    // rejects it.
                    auto hp = f.size() == 6 ? parse_int(f[3]) : std::nullopt;
                    auto gp = f.size() == 6 ? parse_int(f[5]) : std::nullopt;
                    if (f.size() != 6 || !hp || !gp || *hp < 0 || *hp > 65535 || *gp < 0 ||
                        *gp > 65535 || !in_list(to_lower(f[1]), {"tcp", "udp"}))
                        return invalid();
                    PortForward pf{f[0], to_lower(f[1]),       f[2], static_cast<int>(*hp),
                                   f[4], static_cast<int>(*gp)};
                    // An empty name is built from the protocol and ports: ",tcp,,2222,,22" becomes
                    // the rule "tcp_2222_22". This happens before queueing, so generated names
                    // take part in the duplicate check too.
                    if (pf.name.empty())
                        pf.name = pf.proto + "_" + std::to_string(pf.host_port) + "_" +
                                  std::to_string(pf.guest_port);
                    changes.push_back([n, pf](Machine& m) { m.nics[n].forwards.push_back(pf); });
                }
            }
        } else {
            return syntax("Unknown option: " + opt);
        }
        // Passes on a syntax error from onoff, choice or number. An out-of-range number leaves r
        // at 0 and does not stop here.
        if (r) return r;
    }
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Machine* m = find_or_fail(ctx, t.registry(), vm, kModifyCtx, 585, rc);
    if (!m) return rc;
    // The write lock fails on a running or paused machine, whatever the
    // options; a saved one takes the lock but refuses every change.
    if ((rc = refuse_change(ctx, *m, !changes.empty() || !range_errors.empty(),
                            "\"LockMachine(a->session, LockType_Write)\" at line 585 of file "
                            "VBoxManageModifyVM.cpp")))
        return rc;
    // An empty entry comes from "none" and has no group to find. This check precedes the range
    // errors, so a missing group is reported alone.
    for (const auto& g : nic_groups)
        if (!g.empty() && !m->find_bandwidth_group(g))
            return bandwidth_group_not_found(ctx, g, "VBoxManageModifyVM.cpp");
    // Reports the out-of-range values together instead of stopping at the first one. The return
    // below then drops the whole command, including the valid options given with them.
    for (const auto& e : range_errors) {
        auto parts = split(e, '\t');
        ctx.con.fail({NS_ERROR_INVALID_ARG, parts[0], "MachineWrap", "IMachine", true,
                      "\"" + parts[1] + "\" at line 700 of file VBoxManageModifyVM.cpp"});
    }
    if (!range_errors.empty()) return 1;
    for (const auto& c : changes) c(*m);
    // Checks the finished rule lists, not single additions, so deleting a rule and adding one of
    // the same name in one command works if the delete comes first. Names must be unique within an
    // adapter, but two adapters may share one. A duplicate returns before the commit, although the
    // changes have already been applied to the transaction's machine.
    for (size_t n = 0; n < m->nics.size(); ++n) {
        const auto& fw = m->nics[n].forwards;
        for (size_t x = 0; x < fw.size(); ++x)
            for (size_t y = x + 1; y < fw.size(); ++y)
                if (fw[x].name == fw[y].name) {
                    return ctx.con.fail(
                        {NS_ERROR_INVALID_ARG, "A NAT rule of this name already exists",
                         "NATEngineWrap", "INATEngine", true,
                         "\"AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                         "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), "
                         "RTStrToUInt16(strGuestPort))\" at line 1796 of file "
                         "VBoxManageModifyVM.cpp"});
                }
    }
    return commit_or_fail(ctx, t, {m->uuid});
}

// Reads and parses the settings file before opening the transaction, then adds the machine, and
// any attached media the registry lacks, in a single commit.
int cmd_registervm(Ctx& ctx, const Args& a) {
    if (a.size() != 1)
        return ctx.con.syntax(a.empty() ? "Not enough parameters" : "Too many parameters",
                              "registervm");
    std::string path = absolute_path(a[0]);
    std::string context =
        "\"OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 222 of file "
        "VBoxManageMisc.cpp";
    // The second argument limits the read to 1 << 22, which is 4194304 bytes.
    auto text = read_file_prefix(path, 1 << 22);
    if (!text)
        return ctx.con.fail(
            {NS_ERROR_FAILURE,
             "Runtime error opening '" + path + "' for reading: -102 (File not found.).",
             "MachineWrap", "IMachine", true, context});
    std::string err;
    auto m = parse_machine(*text, err);
    if (!m)
        return ctx.con.fail({VBOX_E_XML_ERROR, "Error in " + path + " -- " + err, "MachineWrap",
                             "IMachine", true, context});
    m->settings_file = path;  // the machine lives where its file is now
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Registry& reg = t.registry();
    // As in cmd_createvm, either a matching UUID or a matching name blocks the registration. It is
    // tested before the registry is altered.
    if (reg.find_machine(m->uuid) || reg.find_machine(m->name))
        return ctx.con.fail(
            {VBOX_E_OBJECT_IN_USE,
             "Cannot register the machine '" + m->name + "' ({" + m->uuid +
                 "}) because a machine with the same name or UUID is already registered",
             "VirtualBoxWrap", "IVirtualBox", true,
             "\"RegisterMachine(machine)\" at line 226 of file VBoxManageMisc.cpp"});
    // The file may record a machine as running, with the process that ran it. It is registered as
    // aborted with the process fields cleared, so that it does not start out tied to that process.
    if (effective_state(*m) == "aborted" || is_online_state(m->state)) {
        m->state = "aborted";
        m->pid = 0;
        m->pid_start = 0;
    }
    for (auto& att : m->attachments) {
        // An attachment without a medium UUID, such as an empty drive, has nothing to register.
        if (att.medium_uuid.empty()) continue;
        // A medium counts as known if either its UUID or its path is found. Additions go straight
        // into reg.media, so a medium attached twice in this machine is found the second time and
        // added once.
        if (!reg.find_medium_by_uuid(att.medium_uuid) && !reg.find_medium_by_path(att.medium_path))
            reg.media.push_back(Medium{att.medium_uuid,
                                       att.type == "hdd"   ? "HardDisk"
                                       : att.type == "fdd" ? "Floppy"
                                                           : "DVD",
                                       att.medium_path});
    }
    reg.machines.push_back(*m);
    svc_log(ctx, reg, "Machine '" + m->name + "' {" + m->uuid + "} registered");
    return commit_or_fail(ctx, t, {m->uuid});
}

// Takes one machine name or UUID, with options allowed before or after it. The machine leaves the
// registry in every successful case; files are deleted only with --delete or --delete-all.
int cmd_unregistervm(Ctx& ctx, const Args& a) {
    std::string vm;
    bool del = false, del_all = false;
    for (const auto& x : a) {
        if (x == "--delete" || x == "-delete")
            del = true;
        else if (x == "--delete-all")
            del = del_all = true;
        else if (starts_with(x, "-"))
            return ctx.con.syntax("Invalid parameter '" + x + "'", "unregistervm");
        else if (vm.empty())
            vm = x;
        else
            return ctx.con.syntax("Invalid parameter '" + x + "'", "unregistervm");
    }
    if (vm.empty()) return ctx.con.syntax("VM name required", "unregistervm");
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Registry& reg = t.registry();
    Machine* m = find_or_fail(ctx, reg, vm, "VBoxManageMisc.cpp", 255, rc);
    if (!m) return rc;
    // Uses the effective state rather than the stored one, and refuses before the registry or any
    // file has been changed.
    if (is_online_state(effective_state(*m)))
        return ctx.con.fail(
            {VBOX_E_INVALID_OBJECT_STATE,
             "Cannot unregister the machine '" + m->name + "' while it is locked", "MachineWrap",
             "IMachine", true,
             "\"Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
             "ComSafeArrayAsOutParam(aMedia))\" at line 282 of file VBoxManageMisc.cpp"});
    // A copy is needed because m points at the registry's own entry, which the next statement
    // erases. The media and file clean-up further down works from this copy.
    Machine gone = *m;
    std::erase_if(reg.machines, [&](const Machine& x) { return x.uuid == gone.uuid; });
    svc_log(ctx, reg, "Machine '" + gone.name + "' {" + gone.uuid + "} unregistered");
    if (del) {
        // As VirtualBox does: the hard disks attached to the machine (all
        // media with --delete-all), its logs, saved states and settings.
        for (const auto& att : gone.attachments) {
            if (att.medium_uuid.empty()) continue;
            if (att.type != "hdd" && !del_all) continue;
            // The machine is already out of the registry here, so machines_using reports only
            // other machines. A medium that one of them still uses keeps its file and its registry
            // entry. Erasing the machine after this loop would make its own media look in use.
            if (!reg.machines_using(att.medium_uuid).empty()) continue;
            remove_path(att.medium_path);
            reg.remove_medium(att.medium_uuid);
        }
    }
    // The commit comes before the logs, snapshots and settings are removed, so if it fails the
    // settings file of the still registered machine stays in place.
    if ((rc = commit_or_fail(ctx, t, {}))) return rc;
    if (del) {
        ctx.con.progress();
        std::string folder = gone.machine_folder();
        // The contents go first, because the folder itself is removed at the end only if nothing
        // is left in it. Other files kept there, such as a disk shared with another machine,
        // therefore keep the folder alive.
        remove_tree(folder + "/Logs");
        remove_tree(folder + "/Snapshots");
        remove_path(gone.settings_file);
        remove_path(gone.settings_file + "-prev");
        remove_path(folder);  // only when empty
    }
    return 0;
}

}  // namespace vboxsim
