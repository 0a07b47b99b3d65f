// Storage, bandwidth and shared-folder sub-commands: storagectl,
// storageattach, closemedium, bandwidthctl, sharedfolder.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "commands.h"
#include "os_util.h"
#include "text_util.h"
#include "vm_link.h"

namespace vboxsim {

namespace {

// Ends in "of file " on purpose: each user appends a source file name to complete the context
// passed to refuse_change. Keep the trailing space when editing the text.
const std::string kLockCtx = "\"LockMachine(a->session, LockType_Write)\" at line 1114 of file ";

// Opens the machine for a configuration change inside `t`; prints the error
// (unknown machine, running or saved) and returns nullptr on failure.
Machine* machine_for_change(Ctx& ctx, Transaction& t, const std::string& vm,
                            const std::string& file, int& rc) {
    // The three steps run in a fixed order: begin the transaction, look the machine up in its
    // registry, then ask whether a change is allowed. The returned pointer comes from
    // t.registry(), so callers keep t alive while they use it. Nothing is saved here; each caller
    // ends with commit_or_fail. On nullptr the caller returns rc as its exit code.
    if (!begin_or_fail(ctx, t, rc)) return nullptr;
    Machine* m = find_or_fail(ctx, t.registry(), vm, file, 1100, rc);
    // The short circuit matters: refuse_change dereferences m, so it runs only when the lookup
    // succeeded. A non-zero rc from it means the change was refused.
    if (!m || (rc = refuse_change(ctx, *m, true, kLockCtx + file))) return nullptr;
    return m;
}

// Parses a bandwidth limit ("1024G", "512K", "100"): bytes per second.
std::optional<long long> parse_limit(const std::string& v) {
    // Must come first, because v.back() is undefined on an empty string.
    if (v.empty()) return std::nullopt;
    // The last character decides the unit. If it is a digit, the whole string is the number;
    // otherwise it is cut off before parsing. "512K" gives 512 * 1024 = 524288, and "100" gives
    // 100 * 1048576 = 104857600.
    char unit = v.back();
    std::string digits =
        std::isdigit(static_cast<unsigned char>(unit)) ? v : v.substr(0, v.size() - 1);
    auto n = parse_int(digits);
    // Zero passes this check; only unparsable and negative numbers are rejected.
    if (!n || *n < 0) return std::nullopt;
    long long mult = 1024LL * 1024;  // no suffix: megabytes per second
    // Case carries meaning. Lower-case suffixes count decimal bits, so 'k' is 1000 bits or 125
    // bytes, and "8m" gives 8 * 125000 = 1000000 bytes per second. Upper-case suffixes count
    // binary bytes.
    switch (unit) {
        case 'k':
            mult = 125;
            break;
        case 'm':
            mult = 125000;
            break;
        case 'g':
            mult = 125000000;
            break;
        case 'K':
            mult = 1024;
            break;
        case 'M':
            mult = 1024LL * 1024;
            break;
        case 'G':
            mult = 1024LL * 1024 * 1024;
            break;
        default:
            // A final digit lands here and keeps the default multiplier; any other character is an
            // unknown unit and fails the parse.
            if (!std::isdigit(static_cast<unsigned char>(unit))) return std::nullopt;
    }
    return *n * mult;
}

}  // namespace

// Adds a controller, or with --remove deletes one. The whole command line is parsed and checked
// before the registry is touched, and the add and remove paths share the parsing, the machine
// lookup and the state check.
int cmd_storagectl(Ctx& ctx, const Args& a) {
    if (a.empty()) return ctx.con.syntax("Not enough parameters", "storagectl");
    std::string vm = a[0], name, bus, model;
    // -1 means --portcount was not given, which later selects the default of the bus. Accepted
    // values start at 1, so the two cannot be confused.
    int portcount = -1;
    bool remove = false, cache = true, bootable = true;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string o = a[i];
        std::string v;
        // The one option without a value, so it is handled before the code below fetches the next
        // argument.
        if (o == "--remove") {
            remove = true;
            continue;
        }
        // Runs before the option name is examined, so an unknown option at the very end is
        // reported as a missing argument rather than as unknown.
        if (i + 1 >= a.size())
            return ctx.con.syntax("Missing argument to '" + o + "'", "storagectl");
        v = a[++i];
        if (o == "--name") {
            name = v;
        } else if (o == "--add") {
            std::string lv = to_lower(v);
            if (!in_list(lv, {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"}))
                return ctx.con.syntax("Invalid --add argument '" + v + "'", "storagectl");
            // The bus is kept in lower case because it is the key into the buses map further down
            // and is compared with "ide", "floppy" and "sata" there.
            bus = lv;
        } else if (o == "--controller") {
            static const char* models[] = {"LSILogic", "LSILogicSAS", "BusLogic", "IntelAhci",
                                           "PIIX3",    "PIIX4",       "ICH6",     "I82078",
                                           "USB",      "NVMe",        "VirtIO"};
            model.clear();
            // Matching ignores case but stores the spelling of the table, so "intelahci" becomes
            // "IntelAhci". An empty model after the loop means no entry matched.
            for (const char* mm : models)
                if (iequals(mm, v)) model = mm;
            if (model.empty())
                return ctx.con.syntax("Invalid --controller argument '" + v + "'", "storagectl");
        } else if (o == "--portcount" || o == "--sataportcount") {
            auto n = parse_int(v);
            if (!n || *n < 1 || *n > 30)
                return ctx.con.syntax("Invalid --portcount argument '" + v + "'", "storagectl");
            portcount = static_cast<int>(*n);
        } else if (o == "--hostiocache") {
            if (!parse_on_off(v, cache))
                return ctx.con.syntax("Invalid --hostiocache argument '" + v + "'", "storagectl");
        } else if (o == "--bootable") {
            if (!parse_on_off(v, bootable))
                return ctx.con.syntax("Invalid --bootable argument '" + v + "'", "storagectl");
        } else {
            return ctx.con.syntax("Unknown option: " + o, "storagectl");
        }
    }
    if (name.empty()) return ctx.con.syntax("Storage controller name not specified", "storagectl");
    // Begins only after the syntax checks, so a bad command line returns without opening a
    // transaction.
    Transaction t(ctx.home);
    int rc = 0;
    Machine* m = machine_for_change(ctx, t, vm, "VBoxManageStorageController.cpp", rc);
    if (!m) return rc;
    // Removal needs just the name, which is why it branches off before --add is required.
    if (remove) {
        if (!m->find_controller(name))
            return ctx.con.fail(
                {VBOX_E_OBJECT_NOT_FOUND,
                 "Could not find a storage controller named '" + name + "'", "SessionMachine",
                 "IMachine", true,
                 "\"RemoveStorageController(Bstr(pszCtl).raw())\" at line 1203 of file "
                 "VBoxManageStorageController.cpp"});
        std::erase_if(m->controllers, [&](const StorageController& c) { return c.name == name; });
        // Attachments refer to their controller by name, so they go in the same commit. Left
        // behind, they would point at a controller that no longer exists.
        std::erase_if(m->attachments, [&](const Attachment& x) { return x.controller == name; });
        return commit_or_fail(ctx, t, {m->uuid});
    }
    if (bus.empty()) return ctx.con.syntax("Controller type (--add) not specified", "storagectl");
    // Names must be unique within a machine, since attachments and later commands find a
    // controller by name alone.
    if (m->find_controller(name))
        return ctx.con.fail(
            {VBOX_E_OBJECT_IN_USE, "Storage controller named '" + name + "' already exists",
             "SessionMachine", "IMachine", true,
             "\"AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus +
                 ", ctl.asOutParam())\" at line 1131 of file VBoxManageStorageController.cpp"});
    // Maps the --add word to the stored bus name and the default model. Its keys must match the
    // list checked under --add: a word accepted there but absent here would make at() throw.
    static const std::map<std::string, std::pair<std::string, std::string>> buses = {
        {"ide", {"IDE", "PIIX4"}},       {"sata", {"SATA", "IntelAhci"}},
        {"scsi", {"SCSI", "LSILogic"}},  {"floppy", {"Floppy", "I82078"}},
        {"sas", {"SAS", "LSILogicSAS"}}, {"usb", {"USB", "USB"}},
        {"pcie", {"PCIe", "NVMe"}},      {"virtio", {"VirtIO", "VirtIO"}}};
    StorageController c;
    c.name = name;
    c.bus = buses.at(bus).first;
    c.model = model.empty() ? buses.at(bus).second : model;
    // An explicit count wins, otherwise the bus decides: sata gets 30, while scsi, sas, usb, pcie
    // and virtio get 16.
    c.port_count = portcount > 0     ? portcount
                   : bus == "ide"    ? 2
                   : bus == "floppy" ? 1
                   : bus == "sata"   ? 30
                                     : 16;
    // IDE and floppy have fixed port counts that override --portcount. With "--add ide --portcount
    // 4" the line above yields 4 and this one sets it back to 2.
    if (bus == "ide") c.port_count = 2;
    if (bus == "floppy") c.port_count = 1;
    c.host_io_cache = cache;
    c.bootable = bootable;
    m->controllers.push_back(c);
    return commit_or_fail(ctx, t, {m->uuid});
}

// Fills, replaces or empties one slot, identified by controller name, port and device. Medium
// "none" detaches, "emptydrive" leaves a drive without a medium, "additions" stands for the
// configured Guest Additions image, and other values go to open_medium.
int cmd_storageattach(Ctx& ctx, const Args& a) {
    if (a.empty()) return ctx.con.syntax("Not enough parameters", "storageattach");
    std::string vm = a[0], ctl, type, medium, bwgroup;
    // Three states count: not given, given but empty, and given with a UUID. A plain string could
    // not separate the first two.
    std::optional<std::string> setuuid;
    int port = 0, device = 0;
    bool have_medium = false;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string o = a[i];
        if (i + 1 >= a.size())
            return ctx.con.syntax("Missing argument to '" + o + "'", "storageattach");
        // Each option of this command takes a value, so it is fetched before the name is looked
        // at. This also keeps the value of an ignored option from being read as the next option.
        std::string v = a[++i];
        if (o == "--storagectl") {
            ctl = v;
        } else if (o == "--port" || o == "--device") {
            auto n = parse_int(v);
            // A coarse bound that keeps the cast to int in range. The real limits depend on the
            // controller and are checked once it has been found.
            if (!n || *n < 0 || *n > 100)
                return ctx.con.syntax("Invalid " + o + " argument '" + v + "'", "storageattach");
            (o == "--port" ? port : device) = static_cast<int>(*n);
        } else if (o == "--type") {
            if (!in_list(v, {"dvddrive", "hdd", "fdd"}))
                return ctx.con.syntax("Invalid --type argument '" + v + "'", "storageattach");
            type = v;
        } else if (o == "--medium") {
            medium = v;
            have_medium = true;
        } else if (o == "--setuuid") {
            if (!v.empty() && !looks_like_uuid(v))
                return ctx.con.syntax("Invalid UUID '" + v + "'", "storageattach");
            setuuid = v;
        } else if (o == "--bandwidthgroup") {
            // "none" is stored as an empty group name, meaning the attachment belongs to no
            // bandwidth group.
            bwgroup = v == "none" ? "" : v;
        } else if (in_list(o,
                           {"--mtype", "--comment", "--setparentuuid", "--passthrough",
                            "--tempeject", "--nonrotational", "--discard", "--hotpluggable",
                            "--forceunmount", "--username", "--password", "--initiator", "--server",
                            "--target", "--tport", "--lun", "--encodedlun", "--intnet"})) {
        } else {
            return ctx.con.syntax("Unknown option: " + o, "storageattach");
        }
    }
    if (ctl.empty())
        return ctx.con.syntax("Storage controller name not specified", "storageattach");
    if (!have_medium) return ctx.con.syntax("Medium not specified", "storageattach");
    Transaction t(ctx.home);
    int rc = 0;
    Machine* m = machine_for_change(ctx, t, vm, "VBoxManageStorageController.cpp", rc);
    if (!m) return rc;
    // Copied because m is looked up again by this UUID after open_medium has worked on the
    // registry.
    std::string uuid = m->uuid;
    StorageController* c = m->find_controller(ctl);
    if (!c)
        return ctx.con.fail(
            {VBOX_E_OBJECT_NOT_FOUND, "Could not find a controller named '" + ctl + "'",
             "SessionMachine", "IMachine", true,
             "\"GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())\" at "
             "line 370 of file VBoxManageStorageController.cpp"});
    // Compares the stored bus names, "IDE" and "Floppy", not the lower-case words of --add. An IDE
    // controller with 2 ports thus has four slots, ports 0 to 1 with devices 0 to 1, while a SATA
    // controller takes device 0 only.
    int devices = (c->bus == "IDE" || c->bus == "Floppy") ? 2 : 1;
    // Both values count from zero, so the count itself is already out of range: port 2 on IDE
    // fails with the range [0, 1] in the message.
    if (port >= c->port_count || device >= devices) {
        char buf[200];
        snprintf(buf, sizeof buf,
                 "The port and/or device parameter are out of range: port=%d (must be in range [0, "
                 "%d]), "
                 "device=%d (must be in range [0, %d])",
                 port, c->port_count - 1, device, devices - 1);
        return ctx.con.fail({NS_ERROR_INVALID_ARG, buf, "SessionMachine", "IMachine", true, ""});
    }
    auto at_slot = [&](const Attachment& x) {
        return x.controller == ctl && x.port == port && x.device == device;
    };
    if (medium == "none") {  // a detach needs no type
        // Detaching an empty slot removes nothing and still succeeds if the commit does.
        std::erase_if(m->attachments, at_slot);
        return commit_or_fail(ctx, t, {uuid});
    }
    // Without --type a floppy controller means a floppy drive, and a slot
    // that holds an attachment keeps its type; anything else is refused.
    if (type.empty() && c->bus == "Floppy") type = "fdd";
    if (type.empty()) {
        auto held = std::find_if(m->attachments.begin(), m->attachments.end(), at_slot);
        if (held == m->attachments.end()) {
            ctx.con.error_lines("Argument --type must be specified");
            return 1;
        }
        // Has to be read before the erase below, which destroys the attachment that held points
        // to.
        type = held->type;
    }
    // Clearing the slot before the push keeps at most one attachment per slot. If opening the
    // medium then fails, the function returns without committing this removal.
    std::erase_if(m->attachments, at_slot);
    Attachment att{ctl, port, device, type, "", "", bwgroup};
    if (medium != "emptydrive") {
        std::string path = medium == "additions" ? ctx.cfg.guest_additions : medium;
        std::string dev = type == "hdd" ? "HardDisk" : type == "fdd" ? "Floppy" : "DVD";
        // An empty --setuuid still counts as given: fresh is true and the UUID that open_medium
        // supplies is kept. A non-empty value replaces that UUID below.
        bool fresh = setuuid.has_value();
        Medium* md = open_medium(
            ctx, t.registry(), path, dev, fresh, false,
            "\"OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, AccessMode_ReadWrite, "
            "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())\" at line 1054 of file "
            "VBoxManageStorageController.cpp");
        if (!md) return 1;
        // Must precede the copy into att, or the attachment would refer to the medium by its
        // previous UUID.
        if (setuuid && !setuuid->empty()) md->uuid = normalize_uuid(*setuuid);
        att.medium_uuid = md->uuid;
        att.medium_path = md->location;
        // open_medium was handed the registry and may have changed it, so the machine pointer is
        // fetched anew before the attachment is added.
        m = t.registry().find_machine(uuid);
    } else if (type != "dvddrive" && type != "fdd") {
        // A hard disk is its medium, so "emptydrive" with type hdd ends here, before the commit.
        return ctx.con.fail({NS_ERROR_INVALID_ARG, "Only DVD and floppy drives can be empty",
                             "SessionMachine", "IMachine", true, ""});
    }
    m->attachments.push_back(att);
    return commit_or_fail(ctx, t, {uuid});
}

// Takes a medium out of the registry and, with --delete, removes its file too. It works on the
// registry rather than on one machine, and refuses while a machine still uses the medium.
int cmd_closemedium(Ctx& ctx, const Args& a) {
    std::string dev = "HardDisk", target;
    bool del = false;
    for (const auto& x : a) {
        // The type word counts only until a target is set. "dvd a.iso" selects a DVD named a.iso,
        // whereas "a.iso dvd" fails on the second word as an invalid parameter.
        if (target.empty() && (x == "disk" || x == "dvd" || x == "floppy")) {
            dev = x == "disk" ? "HardDisk" : x == "dvd" ? "DVD" : "Floppy";
        } else if (x == "--delete") {
            del = true;
        } else if (starts_with(x, "--")) {
            return ctx.con.syntax("Unknown option: " + x, "closemedium");
        } else if (target.empty()) {
            target = x;
        } else {
            return ctx.con.syntax("Invalid parameter '" + x + "'", "closemedium");
        }
    }
    if (target.empty()) return ctx.con.syntax("Medium name or UUID required", "closemedium");
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Medium* md = open_medium(
        ctx, t.registry(), target, dev, false, true,
        "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, AccessMode_ReadWrite, "
        "fForceNewUuidOnOpen, medium.asOutParam())\" at line 2083 of file VBoxManageDisk.cpp");
    if (!md) return 1;
    // A copy, because remove_medium drops the entry md points to, while the location is still
    // needed for the file deletion afterwards.
    Medium gone = *md;
    auto users = t.registry().machines_using(gone.uuid);
    if (!users.empty())
        return ctx.con.fail(
            {VBOX_E_OBJECT_IN_USE,
             "Medium '" + gone.location + "' cannot be closed because it is still attached to " +
                 std::to_string(users.size()) + " virtual machines",
             "MediumWrap", "IMedium", true, "\"Close()\" at line 2110 of file VBoxManageDisk.cpp"});
    t.registry().remove_medium(gone.uuid);
    // Commit comes before the file is deleted, so a failed commit leaves the file in place. The
    // machine list is empty because the check above found no machine using the medium.
    if ((rc = commit_or_fail(ctx, t, {}))) return rc;
    if (del) {
        ctx.con.progress();
        // By now the medium is already out of the saved registry. A failure here reports an error
        // about the file but does not register the medium again.
        if (!remove_path(gone.location))
            return ctx.con.fail(
                {VBOX_E_FILE_ERROR, "Failed to delete medium", "MediumWrap", "IMedium", true, ""});
    }
    return 0;
}

// Handles add, set, remove and list for the bandwidth groups of one machine. Options are tied to
// their sub-command: --type goes with add, --limit with add and set, and elsewhere they count as
// unknown.
int cmd_bandwidthctl(Ctx& ctx, const Args& a) {
    if (a.size() < 2) return ctx.con.syntax("Not enough parameters", "bandwidthctl");
    std::string vm = a[0], sub = a[1], group, type;
    std::optional<long long> limit;
    size_t i = 2;
    // "list" covers the whole machine and takes no group name, so its options start one position
    // earlier, at index 2 instead of 3.
    if (sub != "list") {
        if (a.size() < 3)
            return ctx.con.syntax("Bandwidth group name not specified", "bandwidthctl");
        group = a[2];
        i = 3;
    }
    for (; i < a.size(); ++i) {
        const std::string o = a[i];
        // A flag without a value, so it must be skipped before the next argument is demanded.
        if (o == "--machinereadable" && sub == "list") continue;
        if (i + 1 >= a.size())
            return ctx.con.syntax("Missing argument to '" + o + "'", "bandwidthctl");
        std::string v = a[++i];
        if (o == "--type" && sub == "add") {
            if (v != "disk" && v != "network")
                return ctx.con.syntax("Invalid --type argument '" + v + "'", "bandwidthctl");
            type = v == "disk" ? "Disk" : "Network";
        } else if (o == "--limit" && (sub == "add" || sub == "set")) {
            limit = parse_limit(v);
            if (!limit)
                return ctx.con.syntax(
                    "Limit must be positive number with optional unit (k, m, g, K, M or G)",
                    "bandwidthctl");
        } else {
            return ctx.con.syntax("Unknown option: " + o, "bandwidthctl");
        }
    }
    if (sub != "add" && sub != "set" && sub != "remove" && sub != "list")
        return ctx.con.syntax("Invalid parameter '" + sub + "'", "bandwidthctl");
    if (sub == "add" && (type.empty() || !limit))
        return ctx.con.syntax("Type and limit must be given to add a group", "bandwidthctl");
    if (sub == "set" && !limit) return ctx.con.syntax("Limit not specified", "bandwidthctl");
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    // Uses find_or_fail directly instead of machine_for_change, because list and set also work on
    // a running machine. The state check follows further down, for add and remove only.
    Machine* m = find_or_fail(ctx, t.registry(), vm, "VBoxManageBandwidthControl.cpp", 260, rc);
    if (!m) return rc;
    // Searches again on each call, so no pointer into bandwidth_groups is held across a change to
    // that vector.
    auto find = [&]() { return m->find_bandwidth_group(group); };
    std::string ctx_file = "VBoxManageBandwidthControl.cpp";
    if (sub == "list") {
        std::string o;
        // Limits are stored and printed in bytes whatever unit was typed: a group added with
        // "--limit 10M" is listed as 10485760 bytes/sec.
        for (const auto& b : m->bandwidth_groups)
            o += "Name: '" + b.name + "', Type: " + b.type +
                 ", Limit: " + std::to_string(b.limit_bytes) + " bytes/sec\n";
        ctx.con.out(o.empty() ? "No bandwidth groups have been defined.\n" : o);
        return 0;
    }
    if (sub == "set") {
        // The one change a running machine takes: its VM process applies
        // the new limit to the NICs in the group at once.
        BandwidthGroup* b = find();
        if (!b) return bandwidth_group_not_found(ctx, group, ctx_file);
        b->limit_bytes = *limit;
        std::string uuid = m->uuid;
        // State and UUID are taken before the commit, so nothing below has to read m afterwards.
        bool running = is_online_state(effective_state(*m));
        if ((rc = commit_or_fail(ctx, t, {uuid}))) return rc;
        // Sent only after a successful commit, so the VM process is not told about a limit that
        // was never saved. The outcome of the request does not alter the return value.
        if (running) vm_request(ctx.home.home, uuid, "bandwidth", ctx.cfg.request_timeout_s);
        return 0;
    }
    // From here on only add and remove are left, and both need a machine whose configuration may
    // be changed.
    if ((rc = refuse_change(ctx, *m, true, kLockCtx + ctx_file))) return rc;
    if (sub == "add") {
        if (find())
            return ctx.con.fail({VBOX_E_OBJECT_IN_USE,
                                 "Bandwidth group named '" + group + "' already exists",
                                 "BandwidthControlWrap", "IBandwidthControl", true,
                                 "\"CreateBandwidthGroup(name.raw(), enmType, "
                                 "(LONG64)cMaxBytesPerSec)\" at line 124 of file " +
                                     ctx_file});
        m->bandwidth_groups.push_back({group, type, *limit});
        return commit_or_fail(ctx, t, {m->uuid});
    }
    if (!find())
        return ctx.con.fail(
            {VBOX_E_OBJECT_NOT_FOUND, "The bandwidth group '" + group + "' does not exist",
             "BandwidthControlWrap", "IBandwidthControl", true,
             "\"DeleteBandwidthGroup(name.raw())\" at line 188 of file " + ctx_file});
    // A group that a disk or a NIC refers to stays.
    bool in_use = std::any_of(m->attachments.begin(), m->attachments.end(),
                              [&](const Attachment& x) { return x.bandwidth_group == group; }) ||
                  std::any_of(m->nics.begin(), m->nics.end(),
                              [&](const Nic& n) { return n.bandwidth_group == group; });
    if (in_use)
        return ctx.con.fail({VBOX_E_OBJECT_IN_USE,
                             "The bandwidth group '" + group + "' is still in use",
                             "BandwidthControlWrap", "IBandwidthControl", true, ""});
    std::erase_if(m->bandwidth_groups, [&](const BandwidthGroup& b) { return b.name == group; });
    return commit_or_fail(ctx, t, {m->uuid});
}

// Adds or removes one shared folder, found by name within the machine. Here the sub-command comes
// before the machine name, the reverse of bandwidthctl.
int cmd_sharedfolder(Ctx& ctx, const Args& a) {
    if (a.size() < 2) return ctx.con.syntax("Not enough parameters", "sharedfolder");
    std::string sub = a[0], vm = a[1], name, hostpath;
    bool transient = false, readonly = false, automount = false;
    if (sub != "add" && sub != "remove")
        return ctx.con.syntax("Invalid parameter '" + sub + "'", "sharedfolder");
    for (size_t i = 2; i < a.size(); ++i) {
        const std::string o = a[i];
        if (o == "--transient")
            transient = true;
        else if (o == "--readonly")
            readonly = true;
        else if (o == "--automount")
            automount = true;
        else if (o == "--name" || o == "--hostpath" || o == "--auto-mount-point") {
            // Checked inside this branch because the three flags above take no value and may stand
            // last on the line.
            if (i + 1 >= a.size())
                return ctx.con.syntax("Missing argument to '" + o + "'", "sharedfolder");
            std::string v = a[++i];
            if (o == "--name")
                name = v;
            else if (o == "--hostpath")
                hostpath = v;
        } else {
            return ctx.con.syntax("Unknown option: " + o, "sharedfolder");
        }
    }
    if (name.empty()) return ctx.con.syntax("Shared folder name (--name) required", "sharedfolder");
    if (sub == "add" && hostpath.empty())
        return ctx.con.syntax("Shared folder path (--hostpath) required", "sharedfolder");
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Machine* m = find_or_fail(ctx, t.registry(), vm, "VBoxManageMisc.cpp", 1100, rc);
    if (!m) return rc;
    // Permanent folders are configuration, transient ones belong to a session.
    if (!transient && (rc = refuse_change(ctx, *m, true, kLockCtx + "VBoxManageMisc.cpp")))
        return rc;
    // The state rule is reversed for --transient: a permanent folder is refused on a running
    // machine, a transient one needs an online machine.
    if (transient && !is_online_state(effective_state(*m)))
        return machine_not_running(ctx, m->name);
    // Serves both paths: remove needs a match to erase, add needs there to be none. Permanent and
    // transient folders share one list, so a name can be used only once across both.
    auto it = std::find_if(m->shared_folders.begin(), m->shared_folders.end(),
                           [&](const SharedFolder& s) { return s.name == name; });
    if (sub == "remove") {
        if (it == m->shared_folders.end())
            return ctx.con.fail({VBOX_E_OBJECT_NOT_FOUND,
                                 "Could not find a shared folder named '" + name + "'.",
                                 "SessionMachine", "IMachine", true, ""});
        m->shared_folders.erase(it);
        return commit_or_fail(ctx, t, {m->uuid});
    }
    if (it != m->shared_folders.end())
        return ctx.con.fail(
            {VBOX_E_OBJECT_IN_USE, "Shared folder named '" + name + "' already exists",
             "SessionMachine", "IMachine", true,
             "\"CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
             "fAutoMount, Bstr(pszAutoMountPoint).raw())\" at line 1250 of file "
             "VBoxManageMisc.cpp"});
    // Indexing is valid because add has already rejected an empty path. Only the leading slash is
    // tested; whether the directory exists is not checked here.
    if (hostpath[0] != '/')
        return ctx.con.fail({NS_ERROR_INVALID_ARG,
                             "Shared folder path '" + hostpath + "' is not absolute",
                             "SessionMachine", "IMachine", true, ""});
    m->shared_folders.push_back({name, hostpath, readonly, automount, transient});
    return commit_or_fail(ctx, t, {m->uuid});
}

}  // namespace vboxsim
