// The reporting sub-commands: list, showvminfo, showhdinfo, debugvm.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "os_util.h"
#include "ostypes.h"
#include "text_util.h"
#include "vm_link.h"

namespace vboxsim {

namespace {

// Fills up with spaces to width: "UUID:" at width 16 gets 11 of them. A key of that length or
// longer is returned unchanged, with no space before whatever follows.
std::string pad(const std::string& key, size_t width) {
    std::string k = key;
    if (k.size() < width) k.append(width - k.size(), ' ');
    return k;
}

// The width is the column where the value starts. An empty value still gives a line with its
// label, which the listings use for properties that are not set.
std::string kv(const std::string& key, const std::string& value, size_t width) {
    return pad(key, width) + value + "\n";
}

// Returns the ISO path and, for the default location only, creates a small text file there when
// none exists. A path set in the configuration is returned as it is, whether or not the file is
// there.
std::string guest_additions_path(Ctx& ctx) {
    // The default ISO lives in the home; make sure it exists so that it can
    // be attached like the real one.
    if (!ctx.cfg.guest_additions_set && !path_exists(ctx.cfg.guest_additions)) {
        // The home directory may not exist yet, and the file cannot be written without it.
        make_dirs(ctx.home.home);
        write_file_atomic(ctx.cfg.guest_additions, "vboxsim guest additions image\n");
    }
    return ctx.cfg.guest_additions;
}

// Most values are constants; the API version, machine folder, extension pack name and ISO path
// depend on the configuration or environment. Version 7.0 gives the API version "7_0". Asking for
// the ISO path can create the file, so this listing may write to disk.
int list_systemproperties(Ctx& ctx) {
    std::string api = std::to_string(ctx.cfg.major()) + "_" + std::to_string(ctx.cfg.minor());
    const char* home = getenv("HOME");
    std::string o;
    o += kv("API version:", api, 33);
    o += kv("Minimum guest RAM size:", "4 Megabytes", 33);
    o += kv("Maximum guest RAM size:", "2097152 Megabytes", 33);
    o += kv("Minimum video RAM size:", "0 Megabytes", 33);
    o += kv("Maximum video RAM size:", "256 Megabytes", 33);
    o += kv("Maximum guest monitor count:", "64", 33);
    o += kv("Minimum guest CPU count:", "1", 33);
    o += kv("Maximum guest CPU count:", "32", 33);
    o += kv("Virtual disk limit (info):", "2199022206976 Bytes", 33);
    o += kv("Maximum Serial Port count:", "4", 33);
    o += kv("Maximum Parallel Port count:", "2", 33);
    o += kv("Maximum Boot Position:", "4", 33);
    o += kv("Maximum PIIX3 Network Adapter count:", "8", 33);
    o += kv("Maximum ICH9 Network Adapter count:", "36", 33);
    // HOME can be unset, and building a std::string from a null pointer is undefined, so an empty
    // string takes its place and the folder becomes "/VirtualBox VMs".
    o += kv("Default machine folder:", std::string(home ? home : "") + "/VirtualBox VMs", 33);
    o += kv("Raw-mode Supported:", "no", 33);
    o += kv("Exclusive HW virtualization use:", "on", 33);
    o += kv("Default hard disk format:", "VDI", 33);
    o += kv("VRDE auth library:", "VBoxAuth", 33);
    o += kv("Webservice auth. library:", "VBoxAuth", 33);
    o += kv("Remote desktop ExtPack:",
            ctx.cfg.extpack == "installed" ? ctx.cfg.extpack_display_name() : "", 33);
    o += kv("Log history count:", "3", 33);
    o += kv("Default frontend:", "", 33);
    o += kv("Default audio driver:", "ALSA", 33);
    o += kv("Autostart database path:", "", 33);
    o += kv("Default Guest Additions ISO:", guest_additions_path(ctx), 33);
    o += kv("Logging Level:", "all", 33);
    o += kv("Proxy Mode:", "System", 33);
    o += kv("Proxy URL:", "", 33);
    o += kv("User language:", "C", 33);
    ctx.con.out(o);
    return 0;
}

// Mixes real figures of the host (memory, kernel release, time) with configured ones. Cores are
// reported with the same numbers as processors.
int list_hostinfo(Ctx& ctx) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long count =
        ctx.cfg.processor_count > 0 ? ctx.cfg.processor_count : sysconf(_SC_NPROCESSORS_CONF);
    // A configured processor count replaces both figures, so the online count cannot exceed the
    // total when the host has more processors than the configuration says.
    if (ctx.cfg.processor_count > 0) online = count;
    long page = sysconf(_SC_PAGESIZE);
    // The cast comes before the multiplication so that the product is formed in long long even
    // where long has 32 bits. 4194304 pages of 4096 bytes give 16384 MByte.
    long long mem = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * page / (1024 * 1024);
    long long avail = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * page / (1024 * 1024);
    // One configuration switch decides the lines for hardware virtualization, nested paging and
    // unrestricted guest, which keeps them consistent.
    std::string hw = ctx.cfg.hw_virtualization ? "yes" : "no";
    std::string o = "Host Information:\n\n";
    o += "Host time: " + iso_time_nanos_z(wall_now()) + "\n";
    o += "Processor online count: " + std::to_string(online) + "\n";
    o += "Processor count: " + std::to_string(count) + "\n";
    o += "Processor online core count: " + std::to_string(online) + "\n";
    o += "Processor core count: " + std::to_string(count) + "\n";
    o += "Processor supports HW virtualization: " + hw + "\n";
    o += "Processor supports PAE: yes\n";
    o += "Processor supports long mode: yes\n";
    o += "Processor supports nested paging: " + hw + "\n";
    if (ctx.cfg.at_least(6, 0)) {  // these came with 6.0, the vmsave/vmload one with 7.0
        o += "Processor supports unrestricted guest: " + hw + "\n";
        o += "Processor supports nested HW virtualization: no\n";
    }
    if (ctx.cfg.at_least(7, 0)) o += "Processor supports virt. vmsave/vmload: no\n";
    // Runs over the total count, not the online one, and numbers processors from 0.
    for (long i = 0; i < count; ++i) {
        o += "Processor#" + std::to_string(i) + " speed: unknown\n";
        o += "Processor#" + std::to_string(i) + " description: vboxsim virtual processor\n";
    }
    o += "Memory size: " + std::to_string(mem) + " MByte\n";
    o += "Memory available: " + std::to_string(avail) + " MByte\n";
    o += "Operating system: Linux\n";
    utsname u;
    // u.release is read only after uname has succeeded; on failure u holds nothing usable.
    o += "Operating system version: " + std::string(uname(&u) == 0 ? u.release : "unknown") + "\n";
    ctx.con.out(o);
    return 0;
}

// Any configured value other than "installed" means no pack, which is a normal answer with exit
// code 0.
int list_extpacks(Ctx& ctx) {
    if (ctx.cfg.extpack != "installed") {
        ctx.con.out("Extension Packs: 0\n");
        return 0;
    }
    bool wide = ctx.cfg.at_least(7, 0);
    // The longest label, "Crypto Module:", has 14 characters and would touch its value at width
    // 14. It is printed only from 7.0 on, where the column is 16.
    size_t w = wide ? 16 : 14;
    std::string o = "Extension Packs: 1\n";
    o += pad("Pack no. 0:", w) + ctx.cfg.extpack_display_name() + "\n";
    o += kv("Version:", ctx.cfg.version, w);
    o += kv("Revision:", ctx.cfg.revision, w);
    o += kv("Edition:", "", w);
    // From 7.2.6 the remote-desktop server is VirtualBox's own: the pack
    // lists no VRDE module (and no crypto module).
    bool builtin = ctx.cfg.builtin_vrde();
    o += kv("Description:",
            builtin ? "Oracle Cloud Infrastructure integration, PXE ROM."
                    : "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
                      "Disk Encryption, NVMe.",
            w);
    o += kv("VRDE Module:", builtin ? "" : "VBoxVRDP", w);
    if (wide) o += kv("Crypto Module:", builtin ? "" : "VBoxPuelCrypto", w);
    o += kv("Usable:", "true", w);
    o += kv("Why unusable:", "", w);
    ctx.con.out(o);
    return 0;
}

// Serves both "vms" and "runningvms", in registry order. An empty registry prints no lines and
// still returns 0. The effective state is used only to filter; unlike cmd_showvminfo, nothing is
// written back to the registry.
int list_vms(Ctx& ctx, bool running_only) {
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    std::string o;
    for (const auto& m : reg.machines) {
        std::string s = effective_state(m);
        // VirtualBox lists only these states as running (not a VM that is
        // starting, stopping, saving or stuck in a guru meditation).
        if (running_only && !in_list(s, {"running", "paused", "livesnapshotting"})) continue;
        o += "\"" + m.name + "\" {" + m.uuid + "}\n";
    }
    ctx.con.out(o);
    return 0;
}

// Builds the text for one medium without printing it, so that cmd_showhdinfo can hold it back
// until its commit has succeeded. It needs the whole registry to find the machines that use the
// medium.
std::string medium_block(const Registry& reg, const Medium& md) {
    std::string o;
    o += kv("UUID:", md.uuid, 16);
    o += kv("Parent UUID:", "base", 16);
    bool accessible = path_exists(md.location);
    o += kv("State:", accessible ? "created" : "inaccessible", 16);
    if (!accessible)
        o += kv("Access Error:",
                "Could not find file for the medium '" + md.location + "' (VERR_FILE_NOT_FOUND)",
                16);
    o += kv("Type:", "normal (base)", 16);
    o += kv("Location:", md.location, 16);
    o += kv("Storage format:", md.device_type == "HardDisk" ? "VDI" : "RAW", 16);
    o += kv("Format variant:", "dynamic default", 16);
    // A negative result from file_size counts as 0, so an inaccessible medium does not show
    // negative sizes.
    long long size = std::max(0LL, file_size(md.location));
    // Capacity is derived from the file size and is never below 1. A file of 300 KB shows a
    // capacity of 1 MBytes but 0 MBytes on disk; one of 5.5 MB shows 5 for both.
    o += kv("Capacity:", std::to_string(std::max(1LL, size / (1024 * 1024))) + " MBytes", 16);
    o += kv("Size on disk:", std::to_string(size / (1024 * 1024)) + " MBytes", 16);
    o += kv("Encryption:", "disabled", 16);
    bool first = true;
    // Only the first machine gets the label; later ones are indented by 16 spaces to line up under
    // it. An unused medium has no such line at all.
    for (const Machine* m : reg.machines_using(md.uuid)) {
        o += (first ? pad("In use by VMs:", 16) : std::string(16, ' ')) + m->name +
             " (UUID: " + m->uuid + ")\n";
        first = false;
    }
    return o;
}

// One block per type, fields aligned after the colon as VirtualBox prints
// them, blocks separated by a blank line.
int list_ostypes(Ctx& ctx) {
    std::string o;
    for (const OsType& t : all_ostypes()) {
        std::string id = t.id;
        // An id counts as 64-bit when it ends in "_64" with something in front of it. The size
        // test also keeps size() - 3 from wrapping around on a very short id.
        bool is64 = id.size() > 3 && id.compare(id.size() - 3, 3, "_64") == 0;
        // The family is worked out from the id and the order matters: the Windows prefix first,
        // then "BSD" anywhere in the id, then the three exact names. Whatever is left counts as
        // Linux, so a new type of another family needs its own case here.
        std::string family = id.rfind("Windows", 0) == 0                        ? "Windows"
                             : id.find("BSD") != std::string::npos              ? "BSD"
                             : id == "Other" || id == "Other_64" || id == "DOS" ? "Other"
                                                                                : "Linux";
        // The blank line goes before every block but the first, so the output does not end with
        // one.
        if (!o.empty()) o += "\n";
        o += kv("ID:", id, 13);
        o += kv("Description:", t.description, 13);
        o += kv("Family ID:", family, 13);
        o += kv("Family Desc:", family, 13);
        o += kv("64 bit:", is64 ? "true" : "false", 13);
    }
    ctx.con.out(o);
    return 0;
}

int list_hdds(Ctx& ctx) {
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    std::string o;
    // DVD and floppy media are skipped. Each block is followed by a blank line, the last one
    // included, unlike in list_ostypes.
    for (const auto& md : reg.media)
        if (md.device_type == "HardDisk") o += medium_block(reg, md) + "\n";
    ctx.con.out(o);
    return 0;
}

// The machine-readable description of a machine.
std::string machine_readable(const Ctx& ctx, const Machine& m, const std::string& state) {
    // q writes a quoted value, n a bare one as used for numbers, and s reads a setting of the
    // machine. Scripts parse this output, so moving a key from one form to the other changes what
    // they see.
    auto q = [](const std::string& k, const std::string& v) {
        return k + "=" + mr_quote(v) + "\n";
    };
    auto n = [](const std::string& k, const std::string& v) { return k + "=" + v + "\n"; };
    auto s = [&](const std::string& k) { return m.setting(k); };
    // An unknown type id gives a null pointer, and the raw id is printed in place of a
    // description.
    const OsType* os = find_ostype(m.ostype);
    std::string o = q("name", m.name);
    // Appears for 7.0 alone, and in label form. A parser of this output must therefore cope with a
    // line that has no equals sign.
    if (ctx.cfg.major() == 7 && ctx.cfg.minor() == 0) o += "Encryption:     disabled\n";
    o += q("groups", "/");
    if (ctx.cfg.at_least(7, 1)) o += q("platformArchitecture", "x86");
    o += q("ostype", os ? os->description : m.ostype);
    o += q("UUID", m.uuid);
    o += q("CfgFile", m.settings_file);
    o += q("SnapFldr", m.machine_folder() + "/Snapshots");
    o += q("LogFldr", m.log_folder());
    o += q("hardwareuuid", s("hardwareuuid"));
    o += n("memory", s("memory"));
    o += q("pagefusion", "off");
    o += n("vram", s("vram"));
    o += n("cpuexecutioncap", s("cpuexecutioncap"));
    o += q("hpet", s("hpet"));
    o += q("cpu-profile", "host");
    o += q("chipset", s("chipset"));
    o += q("firmware", s("firmware"));
    o += n("cpus", s("cpus"));
    o += q("pae", s("pae"));
    o += q("longmode", s("longmode"));
    o += q("bootmenu", "messageandmenu");
    for (int i = 1; i <= 4; ++i) o += q("boot" + std::to_string(i), s("boot" + std::to_string(i)));
    o += q("acpi", s("acpi"));
    o += q("ioapic", s("ioapic"));
    o += q("biosapic", "apic");
    o += n("biossystemtimeoffset", "0");
    o += q("rtcuseutc", s("rtcuseutc"));
    o += q("hwvirtex", s("hwvirtex"));
    o += q("nestedpaging", s("nestedpaging"));
    o += q("largepages", s("largepages"));
    o += q("vtxvpid", s("vtxvpid"));
    o += q("vtxux", s("vtxux"));
    o += q("paravirtprovider", s("paravirtprovider"));
    o += q("effparavirtprovider", "kvm");
    // The state comes from the caller, who has worked out the effective one; m.state may still
    // differ. The change time below comes from m, which is why cmd_showvminfo calls record_abort
    // before this.
    o += q("VMState", state);
    o += q("VMStateChangeTime", m.state_change_time);
    if (state == "saved")
        o += q("VMStateFile", m.machine_folder() + "/Snapshots/" + m.uuid + ".sav");
    o += q("graphicscontroller", s("graphicscontroller"));
    o += n("monitorcount", "1");
    // Controllers are numbered from 0, whereas adapters, serial ports and shared folders count
    // from 1.
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const auto& c = m.controllers[i];
        std::string idx = std::to_string(i);
        o += q("storagecontrollername" + idx, c.name);
        o += q("storagecontrollertype" + idx, c.model);
        o += q("storagecontrollerinstance" + idx, "0");
        // A SATA controller can grow to 30 ports, so its maximum differs from its current port
        // count. For the other buses both keys carry the same number.
        o += q("storagecontrollermaxportcount" + idx,
               c.bus == "SATA" ? "30" : std::to_string(c.port_count));
        o += q("storagecontrollerportcount" + idx, std::to_string(c.port_count));
        o += q("storagecontrollerbootable" + idx, c.bootable ? "on" : "off");
    }
    // Every slot is listed, occupied or not. An IDE controller named "IDE" with two ports gives
    // IDE-0-0, IDE-0-1, IDE-1-0 and IDE-1-1, because IDE and floppy have two devices per port and
    // the rest have one.
    for (const auto& c : m.controllers) {
        int devices = (c.bus == "IDE" || c.bus == "Floppy") ? 2 : 1;
        for (int p = 0; p < c.port_count; ++p)
            for (int d = 0; d < devices; ++d) {
                std::string slot = c.name + "-" + std::to_string(p) + "-" + std::to_string(d);
                const Attachment* att = nullptr;
                for (const auto& a : m.attachments)
                    if (a.controller == c.name && a.port == p && a.device == d) att = &a;
                // Three cases must stay distinct: no attachment at the slot, a drive without a
                // medium (an attachment with an empty UUID), and a drive holding an image.
                std::string value = !att                       ? "none"
                                    : att->medium_uuid.empty() ? "emptydrive"
                                                               : att->medium_path;
                // The key is quoted as well, unlike in q, since it starts with a controller name
                // chosen by the user, which may contain spaces.
                o += mr_quote(slot) + "=" + mr_quote(value) + "\n";
                if (att && !att->medium_uuid.empty())
                    o += mr_quote(c.name + "-ImageUUID-" + std::to_string(p) + "-" +
                                  std::to_string(d)) +
                         "=" + mr_quote(att->medium_uuid) + "\n";
            }
    }
    for (size_t i = 0; i < m.nics.size(); ++i) {
        const Nic& nic = m.nics[i];
        std::string idx = std::to_string(i + 1);
        if (nic.attachment == "nat") o += q("natnet" + idx, "nat");
        if (nic.attachment != "none") {
            o += q("macaddress" + idx, nic.mac);
            o += q("cableconnected" + idx, nic.cable ? "on" : "off");
        }
        o += q("nic" + idx, nic.attachment);
        // An unused adapter gives just its nicN="none" line. The number still counts it, so nic3
        // stays nic3 when nic2 is unused.
        if (nic.attachment == "none") continue;
        if (nic.attachment == "bridged") o += q("bridgeadapter" + idx, nic.bridge_adapter);
        o += q("nictype" + idx, nic.nic_type);
        o += q("nicspeed" + idx, nic.speed);
        // Rule numbers start at 0 again for each adapter, so two adapters can both print
        // Forwarding(0); only the position after the nicN line tells them apart. A rule "ssh" from
        // host port 2222 to guest port 22 without addresses reads ssh,tcp,,2222,,22.
        for (size_t f = 0; f < nic.forwards.size(); ++f) {
            const auto& r = nic.forwards[f];
            o += q("Forwarding(" + std::to_string(f) + ")",
                   r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) +
                       "," + r.guest_ip + "," + std::to_string(r.guest_port));
        }
    }
    o += q("hidpointing", "ps2mouse");
    o += q("hidkeyboard", "ps2kbd");
    for (int i = 1; i <= 4; ++i) {
        std::string v = s("uart" + std::to_string(i));
        // A serial port that was never set reads as "off"; the other settings here are printed
        // just as they are stored.
        o += q("uart" + std::to_string(i), v.empty() ? "off" : v);
    }
    for (int i = 1; i <= 2; ++i) o += q("lpt" + std::to_string(i), s("lpt" + std::to_string(i)));
    o += q("audio", s("audio"));
    o += q("audio_out", s("audio_out"));
    o += q("audio_in", s("audio_in"));
    o += q("clipboard", s("clipboard"));
    o += q("draganddrop", s("draganddrop"));
    o += q("vrde", s("vrde"));
    // The details appear only while the server is on. The configured port goes into "vrdeports",
    // and "vrdeport" is always -1 here.
    if (s("vrde") == "on") {
        o += n("vrdeport", "-1");
        o += q("vrdeports", s("vrdeport"));
        o += q("vrdeaddress", s("vrdeaddress"));
        o += q("vrdeauthtype", s("vrdeauthtype"));
        o += q("vrdeauthlibrary", s("vrdeauthlibrary"));
        o += q("vrdeextpack", s("vrdeextpack"));
    }
    o += q("usb", s("usb"));
    o += q("ehci", s("ehci"));
    o += q("xhci", s("xhci"));
    // The number is the position in the whole list, not within a kind: a permanent folder followed
    // by a transient one gives MachineMapping1 and TransientMapping2.
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        const auto& sf = m.shared_folders[i];
        std::string kind = sf.transient ? "TransientMapping" : "MachineMapping";
        o += q("SharedFolderName" + kind + std::to_string(i + 1), sf.name);
        o += q("SharedFolderPath" + kind + std::to_string(i + 1), sf.host_path);
    }
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const auto& b = m.bandwidth_groups[i];
        // Assembled by hand because only the name is quoted; the type and the limit in bytes
        // follow bare, separated by commas.
        o += "BandwidthGroup" + std::to_string(i) + "=" + mr_quote(b.name) + "," + b.type + "," +
             std::to_string(b.limit_bytes) + "\n";
    }
    if (!s("description").empty()) o += q("description", s("description"));
    // The suffix supplied by snapshot_tree marks the place in the tree and is shared by all keys
    // of one snapshot. The description key is left out when empty.
    for (const auto& node : snapshot_tree(m)) {
        const Snapshot& sn = *node.snap;
        o += q("SnapshotName" + node.suffix, sn.name);
        o += q("SnapshotUUID" + node.suffix, sn.uuid);
        if (!sn.description.empty()) o += q("SnapshotDescription" + node.suffix, sn.description);
    }
    // A second pass, so that the current snapshot follows the complete tree. If no snapshot
    // matches, none of the three keys is printed.
    for (const auto& node : snapshot_tree(m))
        if (node.snap->uuid == m.current_snapshot) {
            o += q("CurrentSnapshotName", node.snap->name);
            o += q("CurrentSnapshotUUID", node.snap->uuid);
            // The value is the name of another key: a node with suffix "-1" gives
            // "SnapshotName-1", which a reader can look up in the lines above.
            o += q("CurrentSnapshotNode", "SnapshotName" + node.suffix);
        }
    o += n("GuestMemoryBalloon", "0");
    return o;
}

// Spells out the states whose internal name runs words together. Any other name, such as "running"
// or "saved", is returned unchanged, so a new one-word state needs no entry.
std::string human_state(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "gurumeditation") return "guru meditation";
    if (s == "livesnapshotting") return "live snapshotting";
    if (s == "onlinesnapshotting") return "online snapshotting";
    if (s == "deletingsnapshotlive") return "deleting snapshot live";
    if (s == "deletingsnapshotlivepaused") return "deleting snapshot live paused";
    return s;
}

// The counterpart of machine_readable for people, with values starting at column 29. It covers
// fewer properties and leaves out ports, snapshots and shared folders.
std::string human_readable(const Ctx& ctx, const Machine& m, const std::string& state) {
    const OsType* os = find_ostype(m.ostype);
    std::string o;
    // Appends to o by reference, so the order of the calls is the order of the output.
    auto line = [&](const std::string& k, const std::string& v) { o += kv(k, v, 29); };
    line("Name:", m.name);
    if (ctx.cfg.major() == 7 && ctx.cfg.minor() == 0) line("Encryption:", "disabled");
    line("Groups:", "/");
    line("Guest OS:", os ? os->description : m.ostype);
    line("UUID:", m.uuid);
    line("Config file:", m.settings_file);
    line("Snapshot folder:", m.machine_folder() + "/Snapshots");
    line("Log folder:", m.log_folder());
    line("Memory size:", m.setting("memory") + "MB");
    line("Number of CPUs:", m.setting("cpus"));
    line("CPU exec cap:", m.setting("cpuexecutioncap") + "%");
    line("State:", human_state(state) + " (since " + m.state_change_time + ")");
    for (const auto& c : m.controllers) {
        line("Storage Controller Name:", c.name);
        line("Storage Controller Type:", c.model);
    }
    // Each attachment starts with its own slot, as in "SATA (0, 0): ", and is not aligned to the
    // column. Only existing attachments are listed, whereas machine_readable shows empty slots
    // too.
    for (const auto& a : m.attachments)
        o += a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) +
             "): " +
             (a.medium_uuid.empty() ? "Empty" : a.medium_path + " (UUID: " + a.medium_uuid + ")") +
             "\n";
    for (size_t i = 0; i < m.nics.size(); ++i) {
        const Nic& nic = m.nics[i];
        // The speed is stored as text and divided by 1000 for Mbps: "1000000" gives 1000. Text
        // that is not a number counts as 0 instead of failing the command.
        long long mbps = parse_int(nic.speed).value_or(0) / 1000;
        line("NIC " + std::to_string(i + 1) + ":",
             nic.attachment == "none"
                 ? "disabled"
                 : "MAC: " + nic.mac + ", Attachment: " + nic.attachment +
                       ", Cable connected: " + (nic.cable ? "on" : "off") +
                       ", Trace: off (file: none), Type: " + nic.nic_type +
                       ", Reported speed: " + std::to_string(mbps) +
                       " Mbps, Boot priority: 0, Promisc Policy: deny, Bandwidth group: " +
                       (nic.bandwidth_group.empty() ? "none" : nic.bandwidth_group));
    }
    // The description starts on a line of its own because it can span several lines, and it comes
    // last so that it does not split the other fields.
    if (!m.setting("description").empty()) o += "Description:\n" + m.setting("description") + "\n";
    return o;
}

}  // namespace

// Takes exactly one word naming the list; --long and -l are accepted anywhere but change nothing.
// Any other option is taken for that word and so ends up as an unknown subcommand.
int cmd_list(Ctx& ctx, const Args& a) {
    std::string what;
    for (const auto& x : a) {
        if (x == "--long" || x == "-l") continue;
        if (!what.empty()) return ctx.con.syntax("Too many parameters", "list");
        what = x;
    }
    if (what == "systemproperties") return list_systemproperties(ctx);
    if (what == "hostinfo") return list_hostinfo(ctx);
    if (what == "extpacks") return list_extpacks(ctx);
    if (what == "vms") return list_vms(ctx, false);
    if (what == "runningvms") return list_vms(ctx, true);
    if (what == "hdds") return list_hdds(ctx);
    if (what == "ostypes") return list_ostypes(ctx);
    if (what.empty()) return ctx.con.syntax("Missing subcommand for \"list\" command", "list");
    return ctx.con.syntax("Unknown subcommand \"" + what + "\" for \"list\" command", "list");
}

// Reads all arguments before the registry is loaded, so a syntax error is reported first. The
// machine is then looked up, its effective state worked out, and one of the two formatters run.
int cmd_showvminfo(Ctx& ctx, const Args& a) {
    std::string vm;
    bool mr = false;
    for (const auto& x : a) {
        if (x == "--machinereadable" || x == "-machinereadable") {
            mr = true;
        } else if (x == "--details" || x == "-details") {
        } else if (starts_with(x, "-")) {
            // --details matched the empty branch above: it is accepted without effect and does not
            // end up here as an unknown option.
            return ctx.con.syntax("Unknown option: " + x, "showvminfo");
        } else if (vm.empty()) {
            vm = x;
        } else {
            return ctx.con.syntax("Invalid parameter '" + x + "'", "showvminfo");
        }
    }
    if (vm.empty()) return ctx.con.syntax("VM name or UUID required", "showvminfo");
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    Machine* m = find_or_fail(ctx, reg, vm, "VBoxManageInfo.cpp", 3138, rc);
    if (!m) return rc;
    std::string state = effective_state(*m);
    // A difference suggests that the machine's process has gone. record_abort checks this again on
    // fresh data and, if it saves the change, updates m with the new change time, so it has to run
    // before the output is built.
    if (state != m->state) record_abort(ctx, *m);
    // The state worked out above is printed even if it could not be saved.
    ctx.con.out(mr ? machine_readable(ctx, *m, state) : human_readable(ctx, *m, state));
    return 0;
}

// Runs in a transaction although it only reports, because open_medium registers an image that is
// not yet known.
int cmd_showhdinfo(Ctx& ctx, const Args& a) {
    std::string target;
    for (const auto& x : a) {
        if (x == "disk" && target.empty()) continue;
        if (starts_with(x, "--")) return ctx.con.syntax("Unknown option: " + x, "showhdinfo");
        if (!target.empty()) return ctx.con.syntax("Invalid parameter '" + x + "'", "showhdinfo");
        target = x;
    }
    if (target.empty()) return ctx.con.syntax("Medium name or UUID required", "showhdinfo");
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    // open_medium does not say whether it added an entry, so the count is kept for comparison.
    size_t before = t.registry().media.size();
    // The flags ask for no new UUID and allow a registered medium whose file is missing, which
    // medium_block then shows as inaccessible.
    Medium* md =
        open_medium(ctx, t.registry(), target, "HardDisk", false, true,
                    "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                    "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 1912 of file "
                    "VBoxManageDisk.cpp");
    if (!md) return 1;
    // Built while md still points into the transaction's registry, that is, before the commit.
    std::string block = medium_block(t.registry(), *md);
    // Commits only when a medium was added, say from 3 entries to 4; otherwise the registry stays
    // unwritten. On failure the block is not printed, so nobody sees a UUID that was never stored.
    if (t.registry().media.size() != before && (rc = commit_or_fail(ctx, t, {}))) return rc;
    ctx.con.out(block);
    return 0;
}

// Builds the list of counter names from the machine's adapters, filters it by pattern, and then
// asks the running machine either to reset its figures or to report them. The names come from the
// registry, the figures from the machine.
int cmd_debugvm(Ctx& ctx, const Args& a) {
    if (a.size() < 2) return ctx.con.syntax("Missing VM name or sub-command", "debugvm");
    std::string vm = a[0];
    if (a[1] != "statistics")
        return ctx.con.syntax("Invalid sub-command '" + a[1] + "'", "debugvm");
    std::string pattern = "*";
    bool reset = false;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--pattern" || a[i] == "-p") {
            // The value is the next argument, so the option must not be the last one. An earlier
            // "--pattern=x" has already been split by normalize_options.
            if (i + 1 >= a.size())
                return ctx.con.syntax("Missing argument to '--pattern'", "debugvm");
            pattern = a[++i];
        } else if (a[i] == "--reset" || a[i] == "-r") {
            reset = true;
        } else if (a[i] == "--descriptions" || a[i] == "-d") {
        } else {
            return ctx.con.syntax("Unknown option: " + a[i], "debugvm");
        }
    }
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    const Machine* m = find_or_fail(ctx, reg, vm, "VBoxManageDebugVM.cpp", 1295, rc);
    if (!m) return rc;
    // The figures exist only in a running machine, so the effective state is tested, not the
    // stored one.
    if (!is_online_state(effective_state(*m))) return machine_not_running(ctx, m->name);
    // The counters of every adapter; only the first one carries traffic.
    struct Counter {
        std::string name;
        // Chooses between the two figures of the reply: sent bytes if true, received bytes if
        // false.
        bool transmit;
        // True for the adapter at position 0 only. If that one is unused, no counter is marked and
        // every figure printed is 0.
        bool first;
    };
    std::vector<Counter> counters;
    // Device names changed with 6.1: the received bytes of an Intel adapter at position 0 are
    // /Devices/e1000#0/ReceiveBytes from then on and /Devices/E1k0/ReceiveBytes before.
    bool modern = ctx.cfg.at_least(6, 1);
    for (size_t i = 0; i < m->nics.size(); ++i) {
        const Nic& nic = m->nics[i];
        if (nic.attachment == "none") continue;
        std::string dev;
        if (nic.nic_type == "Am79C970A" || nic.nic_type == "Am79C973" || nic.nic_type == "Am79C960")
            dev = modern ? "pcnet#" : "PCNet";
        else if (nic.nic_type == "virtio")
            dev = modern ? "virtio-net#" : "VNet";
        else
            dev = modern ? "e1000#" : "E1k";
        // The position in the adapter list is used, with unused adapters counted, so the numbers
        // start at 0 and may have gaps.
        dev += std::to_string(i);
        bool first = i == 0;
        counters.push_back({"/Devices/" + dev + "/ReceiveBytes", false, first});
        counters.push_back({"/Devices/" + dev + "/TransmitBytes", true, first});
        // From 7.0 on, each adapter is listed a second time under a name that does not depend on
        // its type. Both names show the same figure, so a broad pattern returns it twice.
        if (ctx.cfg.at_least(7, 0)) {
            std::string pub = "/Public/NetAdapter/" + std::to_string(i);
            counters.push_back({pub + "/BytesReceived", false, first});
            counters.push_back({pub + "/BytesTransmitted", true, first});
        }
    }
    // The pattern may hold alternatives separated by '|', and a counter stays if at least one of
    // them matches. The default "*" is meant to keep them all.
    std::erase_if(counters, [&](const Counter& c) {
        for (const auto& p : split(pattern, '|'))
            if (glob_match(p, c.name)) return false;
        return true;
    });
    if (reset) {
        // --reset zeroes the matching counters instead of printing them.
        bool tx = false, rx = false;
        // The conditional expression names one of the two variables, which is then set. Counters
        // of other adapters have no figure to reset and are passed over.
        for (const auto& c : counters)
            if (c.first) (c.transmit ? tx : rx) = true;
        // If only the transmit counter matches, the request is "stats-reset 1 0". It is sent even
        // when both flags are 0, so a machine that does not answer is still noticed.
        std::string req = std::string("stats-reset ") + (tx ? "1" : "0") + " " + (rx ? "1" : "0");
        auto r = vm_request(ctx.home.home, m->uuid, req, 10.0);
        // The machine may have stopped since the state was checked, so a missing or unexpected
        // answer is reported as not running.
        if (!r || *r != "ok") return machine_not_running(ctx, m->name);
        return 0;
    }
    auto reply = vm_request(ctx.home.home, m->uuid, "stats", 10.0);
    if (!reply || !starts_with(*reply, "ok ")) return machine_not_running(ctx, m->name);
    // Drops the three characters "ok " and splits the rest: "ok 1200 3400" gives 1200 sent and
    // 3400 received. A figure missing from the reply becomes "0".
    auto w = split_words(reply->substr(3));
    std::string tx = w.size() > 0 ? w[0] : "0", rx = w.size() > 1 ? w[1] : "0";
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // If no counter matched, the result is an empty Statistics element and exit code 0, not an
    // error.
    for (const auto& c : counters)
        o += "<Counter c=\"" + (c.first ? (c.transmit ? tx : rx) : std::string("0")) +
             "\" unit=\"bytes\" name=\"" + c.name + "\"/>\n";
    o += "</Statistics>\n";
    ctx.con.out(o);
    return 0;
}

}  // namespace vboxsim
