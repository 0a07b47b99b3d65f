// The fake emulator's command line (see fake_launch.h).
#include "fake_launch.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace qemufake {

namespace {

// Options that take no value, and those that take one; anything else is
// refused as QEMU refuses it.
const std::set<std::string> kFlags = {
    "-S",         "-no-user-config", "-nodefaults", "-no-reboot",  "-no-shutdown",
    "-nographic", "-snapshot",       "-daemonize",  "-enable-kvm", "-usb"};
const std::set<std::string> kWithValue = {
    "-machine", "-M",      "-accel",   "-cpu",    "-m",       "-smp", "-name",   "-display",
    "-vga",     "-device", "-drive",   "-virtfs", "-netdev",  "-nic", "-vnc",    "-chardev",
    "-serial",  "-qmp",    "-pidfile", "-boot",   "-D",       "-d",   "-kernel", "-initrd",
    "-append",  "-action", "-rtc",     "-object", "-monitor", "-k",   "-loadvm", "-global"};

std::string value_of(const std::vector<std::pair<std::string, std::string>>& parts,
                     const std::string& key) {
    for (const auto& [k, v] : parts)
        if (k == key) return v;
    return "";
}

// "256", "256M", "2G", "size=1024": megabytes; -1 when it does not read.
long long parse_memory(const std::string& text) {
    std::string t = text;
    if (t.rfind("size=", 0) == 0) t = t.substr(5);
    if (t.empty() || !isdigit(static_cast<unsigned char>(t[0]))) return -1;
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    std::string unit = end;
    double mb = v;
    if (unit.empty() || unit == "M" || unit == "m")
        mb = v;
    else if (unit == "G" || unit == "g")
        mb = v * 1024;
    else if (unit == "T" || unit == "t")
        mb = v * 1024 * 1024;
    else if (unit == "K" || unit == "k")
        mb = v / 1024;
    else
        return -1;
    return mb >= 1 && mb < 1e12 ? static_cast<long long>(mb) : -1;
}

// QEMU's names of the block devices of -drive: "ide0-hd0" (bus, unit),
// "ide1-cd0", "floppy0", or the drive's id.
std::string device_name(const Drive& d, int ide_count, int floppy_count) {
    if (!d.id.empty()) return d.id;
    if (d.iface == "floppy")
        return "floppy" + std::to_string(d.index >= 0 ? d.index : floppy_count);
    if (d.iface == "ide") {
        int i = d.index >= 0 ? d.index : ide_count;
        return "ide" + std::to_string(i / 2) + (d.media == "cdrom" ? "-cd" : "-hd") +
               std::to_string(i % 2);
    }
    return d.iface + std::to_string(d.index >= 0 ? d.index : 0);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> option_parts(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string part;
    auto flush = [&]() {
        size_t eq = part.find('=');
        if (eq == std::string::npos)
            parts.emplace_back("", part);
        else
            parts.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        part.clear();
    };
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ',' && i + 1 < value.size() && value[i + 1] == ',') {
            part += ',';
            ++i;
        } else if (value[i] == ',') {
            flush();
        } else {
            part += value[i];
        }
    }
    flush();
    return parts;
}

int parse_launch(const std::vector<std::string>& argv, Launch& l, std::string& error) {
    l = Launch();
    if (!argv.empty()) l.program = argv[0];
    int ide = 0, floppy = 0;
    std::string serial, debugcon;
    for (size_t i = 1; i < argv.size(); ++i) {
        std::string opt = argv[i];
        if (opt.rfind("--", 0) == 0) opt = opt.substr(1);  // QEMU takes both spellings
        if (opt == "-version") {
            l.version = true;
            continue;
        }
        if (kFlags.count(opt)) {
            l.start_paused = l.start_paused || opt == "-S";
            l.no_reboot = l.no_reboot || opt == "-no-reboot";
            l.no_shutdown = l.no_shutdown || opt == "-no-shutdown";
            if (opt == "-enable-kvm") l.accel = "kvm";
            continue;
        }
        if (!kWithValue.count(opt)) {
            error = argv[i] + ": invalid option";
            return 1;
        }
        if (i + 1 >= argv.size()) {
            error = argv[i] + ": requires an argument";
            return 1;
        }
        const std::string& value = argv[++i];
        auto parts = option_parts(value);
        const std::string first = parts.empty()            ? ""
                                  : parts[0].first.empty() ? parts[0].second
                                                           : "";
        auto bad = [&](const std::string& why) {
            error = opt + " " + value + ": " + why;
            return 1;
        };
        if (opt == "-accel") {
            l.accel = first;
        } else if (opt == "-machine" || opt == "-M") {
            if (!value_of(parts, "accel").empty()) l.accel = value_of(parts, "accel");
        } else if (opt == "-m") {
            l.memory_mb = parse_memory(value);
            if (l.memory_mb < 0)
                return bad("Parameter 'size' expects a non-negative number below 2^64");
        } else if (opt == "-smp") {
            std::string n = first.empty() ? value_of(parts, "cpus") : first;
            l.cpus = atoi(n.c_str());
            if (l.cpus < 1 || l.cpus > 255) return bad("Invalid CPU topology");
        } else if (opt == "-name") {
            l.name = first.empty() ? value_of(parts, "guest") : first;
        } else if (opt == "-drive") {
            Drive d;
            d.option_text = value;
            for (const auto& [k, v] : parts) {
                if (k == "file")
                    d.file = v;
                else if (k == "format")
                    d.format = v;
                else if (k == "if")
                    d.iface = v;
                else if (k == "media")
                    d.media = v;
                else if (k == "node-name")
                    d.node = v;
                else if (k == "id")
                    d.id = v;
                else if (k == "index")
                    d.index = atoi(v.c_str());
                else if (k == "readonly")
                    d.readonly = v == "on" || v == "true";
            }
            if (d.file.empty()) return bad("A block device must be specified for \"file\"");
            d.device = device_name(d, ide, floppy);
            if (d.iface == "ide") ++ide;
            if (d.iface == "floppy") ++floppy;
            l.drives.push_back(d);
        } else if (opt == "-virtfs") {
            if (first != "local") return bad("Parameter 'fsdriver' expects 'local'");
            l.virtfs_path = value_of(parts, "path");
            l.virtfs_tag = value_of(parts, "mount_tag");
            if (l.virtfs_path.empty() || l.virtfs_tag.empty())
                return bad("Virtio-9p device requires path and mount_tag");
        } else if (opt == "-netdev") {
            if (first != "user")
                return bad("network backend '" + first + "' is not compiled into this binary");
            l.netdev_spec = value;
            l.netdev_id = value_of(parts, "id");
            for (const auto& [k, v] : parts)
                if (k == "hostfwd") l.hostfwds.push_back(v);
        } else if (opt == "-vnc") {
            l.vnc = true;
            l.vnc_value = value;
        } else if (opt == "-chardev") {
            Chardev c;
            c.backend = first;
            c.id = value_of(parts, "id");
            c.path = value_of(parts, "path");
            if (c.id.empty()) return bad("Parameter 'id' is missing");
            l.chardevs.push_back(c);
        } else if (opt == "-serial") {
            serial = value.rfind("chardev:", 0) == 0 ? value.substr(8) : "";
        } else if (opt == "-device") {
            if (first == "pvpanic") l.pvpanic = true;
            if (first == "isa-debugcon") debugcon = value_of(parts, "chardev");
        } else if (opt == "-qmp") {
            if (first.rfind("unix:", 0) != 0) return bad("only unix sockets are served");
            l.qmp_socket = first.substr(5);
        } else if (opt == "-pidfile") {
            l.pidfile = value;
        }
    }
    for (const Chardev& c : l.chardevs) {
        if (c.backend != "file") continue;
        if (c.id == serial) l.console_path = c.path;
        if (c.id == debugcon) l.debugcon_path = c.path;
    }
    return 0;
}

}  // namespace qemufake
