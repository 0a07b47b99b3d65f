// The stand-in's persistent model and its text form (see registry.h).
//
// File layout: a header line, then one block per machine ("machine" line,
// field lines, "end"), then one "medium" line per registered medium. Every
// line is tab-separated escaped fields (text_util.h), so names may hold any
// character.
#include "registry.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "text_util.h"

namespace vboxsim {

namespace {

// Turns the registry and single machines into lines of escaped fields and back, and guards changes
// with a lock. Both file kinds share write_machine_block() and read_machine_block(), so a field
// added on one side needs its counterpart on the other. A change runs through Transaction: begin()
// takes the lock and loads the registry, the caller edits that copy, and commit() replaces the
// registry file, then the settings files of the touched machines, and unlocks. The lookups return
// pointers into the model's lists, which adding or removing entries can invalidate.
constexpr const char* kRegistryHeader = "vboxsim-registry";
constexpr const char* kSettingsHeader = "vboxsim-settings";

// Seventeen significant digits bring every finite double back unchanged when parsed: 0.1 is
// written as 0.10000000000000001.
std::string num(double v) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string flag(bool b) {
    return b ? "1" : "0";
}

void put(std::string& out, const std::vector<std::string>& fields) {
    out += join_fields(fields);
    out += '\n';
}

// Lists are written in their present order and rebuilt by appending, so a round trip keeps the
// order of controllers, attachments and snapshots.
void write_machine_block(std::string& out, const Machine& m) {
    put(out, {"machine", m.uuid});
    put(out, {"f", "name", m.name});
    put(out, {"f", "settings_file", m.settings_file});
    put(out, {"f", "ostype", m.ostype});
    put(out, {"f", "state", m.state});
    put(out, {"f", "state_change_time", m.state_change_time});
    put(out, {"f", "pid", std::to_string(m.pid)});
    put(out, {"f", "pid_start", std::to_string(m.pid_start)});
    put(out, {"f", "guest_time", num(m.guest_time)});
    put(out, {"f", "log_epoch", num(m.log_epoch)});
    put(out, {"f", "current_snapshot", m.current_snapshot});
    for (const auto& [k, v] : m.settings) put(out, {"s", k, v});
    for (size_t i = 0; i < m.nics.size(); ++i) {
        const Nic& n = m.nics[i];
        // The reader accepts this line only with exactly ten fields, tag included; the other line
        // kinds are tied to their field counts in the same way.
        put(out, {"nic", std::to_string(i), n.attachment, n.nic_type, flag(n.cable), n.speed,
                  flag(n.dns_proxy), n.bridge_adapter, n.mac, n.bandwidth_group});
        // Each forwarding rule repeats the index of its NIC, which is how the reader finds the
        // adapter to append it to.
        for (const auto& f : n.forwards)
            put(out, {"pf", std::to_string(i), f.name, f.proto, f.host_ip,
                      std::to_string(f.host_port), f.guest_ip, std::to_string(f.guest_port)});
    }
    for (const auto& c : m.controllers)
        put(out, {"ctl", c.name, c.bus, c.model, std::to_string(c.port_count),
                  flag(c.host_io_cache), flag(c.bootable)});
    for (const auto& a : m.attachments)
        put(out, {"att", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
                  a.medium_uuid, a.medium_path, a.bandwidth_group});
    for (const auto& b : m.bandwidth_groups)
        put(out, {"bw", b.name, b.type, std::to_string(b.limit_bytes)});
    for (const auto& s : m.shared_folders)
        put(out,
            {"sf", s.name, s.host_path, flag(s.readonly), flag(s.automount), flag(s.transient)});
    for (const auto& s : m.snapshots)
        put(out, {"snap", s.uuid, s.name, s.description, s.parent, num(s.guest_time),
                  flag(s.online), s.time_taken});
    put(out, {"end"});
}

// Reads fields into a machine; returns false on a malformed line.
bool read_machine_line(Machine& m, const std::vector<std::string>& f) {
    // A number that can't be parsed counts as 0 and does not make the line malformed. The index i
    // must be below f.size(), which the size test of each branch ensures.
    auto int_at = [&](size_t i) { return static_cast<int>(parse_int(f[i]).value_or(0)); };
    const std::string& tag = f[0];
    if (tag == "f" && f.size() == 3) {
        const std::string& k = f[1];
        const std::string& v = f[2];
        if (k == "name")
            m.name = v;
        else if (k == "settings_file")
            m.settings_file = v;
        else if (k == "ostype")
            m.ostype = v;
        else if (k == "state")
            m.state = v;
        else if (k == "state_change_time")
            m.state_change_time = v;
        else if (k == "pid")
            m.pid = static_cast<int>(parse_int(v).value_or(0));
        else if (k == "pid_start")
            m.pid_start = parse_int(v).value_or(0);
        else if (k == "guest_time")
            m.guest_time = parse_double(v).value_or(0);
        else if (k == "log_epoch")
            m.log_epoch = parse_double(v).value_or(0);
        else if (k == "current_snapshot")
            m.current_snapshot = v;
        // Also reached for an unknown key, which is skipped and then lost at the next write; an
        // unknown tag or a wrong field count fails the whole parse instead.
        return true;
    }
    if (tag == "s" && f.size() == 3) {
        m.settings[f[1]] = f[2];
        return true;
    }
    if (tag == "nic" && f.size() == 10) {
        int i = int_at(1);
        // The index comes from the file and must be checked before it is used on the NIC list; the
        // "pf" branch needs the same test.
        if (i < 0 || i >= static_cast<int>(m.nics.size())) return false;
        Nic& n = m.nics[static_cast<size_t>(i)];
        n.attachment = f[2];
        n.nic_type = f[3];
        n.cable = f[4] == "1";
        n.speed = f[5];
        n.dns_proxy = f[6] == "1";
        n.bridge_adapter = f[7];
        n.mac = f[8];
        n.bandwidth_group = f[9];
        return true;
    }
    if (tag == "pf" && f.size() == 8) {
        int i = int_at(1);
        if (i < 0 || i >= static_cast<int>(m.nics.size())) return false;
        m.nics[static_cast<size_t>(i)].forwards.push_back(
            PortForward{f[2], f[3], f[4], int_at(5), f[6], int_at(7)});
        return true;
    }
    if (tag == "ctl" && f.size() == 7) {
        m.controllers.push_back(
            StorageController{f[1], f[2], f[3], int_at(4), f[5] == "1", f[6] == "1"});
        return true;
    }
    if (tag == "att" && f.size() == 8) {
        m.attachments.push_back(Attachment{f[1], int_at(2), int_at(3), f[4], f[5], f[6], f[7]});
        return true;
    }
    if (tag == "bw" && f.size() == 4) {
        m.bandwidth_groups.push_back(BandwidthGroup{f[1], f[2], parse_int(f[3]).value_or(0)});
        return true;
    }
    if (tag == "sf" && f.size() == 6) {
        m.shared_folders.push_back(SharedFolder{f[1], f[2], f[3] == "1", f[4] == "1", f[5] == "1"});
        return true;
    }
    if (tag == "snap" && f.size() == 8) {
        m.snapshots.push_back(
            Snapshot{f[1], f[2], f[3], f[4], parse_double(f[5]).value_or(0), f[6] == "1", f[7]});
        return true;
    }
    return false;
}

// Parses lines[i..] as one machine block starting at its "machine" line.
std::optional<Machine> read_machine_block(const std::vector<std::string>& lines, size_t& i,
                                          std::string& error) {
    // On success i ends one past the "end" line, where parse_registry() goes on reading; on
    // failure it stays at the offending line, or at lines.size() when "end" is missing.
    auto head = split_fields(lines[i]);
    if (head.size() != 2 || head[0] != "machine") {
        error = "expected a machine block at line " + std::to_string(i + 1);
        return std::nullopt;
    }
    Machine m;
    m.uuid = head[1];
    for (++i; i < lines.size(); ++i) {
        auto f = split_fields(lines[i]);
        if (f.size() == 1 && f[0] == "end") {
            ++i;
            return m;
        }
        if (!read_machine_line(m, f)) {
            error = "malformed line " + std::to_string(i + 1);
            return std::nullopt;
        }
    }
    error = "machine block without end";
    return std::nullopt;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    // The newline that ends the last line leaves an empty piece after it, which is dropped:
    // "a\nb\n" gives "a" and "b". An empty line elsewhere is kept and fails as malformed.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

// An absent key and a key stored with an empty value both give "", so callers can't tell the two
// apart.
std::string Machine::setting(const std::string& key) const {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

std::string Machine::machine_folder() const {
    return dirname_of(settings_file);
}

// Goes through all uuids before any name, so a uuid match late in the list beats an equal name
// early in it. Among snapshots of the same name the first one wins.
const Snapshot* Machine::find_snapshot(const std::string& key) const {
    std::string u = normalize_uuid(key);
    for (const auto& s : snapshots)
        if (s.uuid == u) return &s;
    for (const auto& s : snapshots)
        if (s.name == key) return &s;
    return nullptr;
}

StorageController* Machine::find_controller(const std::string& name) {
    for (auto& c : controllers)
        if (c.name == name) return &c;
    return nullptr;
}

const BandwidthGroup* Machine::find_bandwidth_group(const std::string& name) const {
    for (const auto& b : bandwidth_groups)
        if (b.name == name) return &b;
    return nullptr;
}

BandwidthGroup* Machine::find_bandwidth_group(const std::string& name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the result back is valid because the object itself is not const here.
    return const_cast<BandwidthGroup*>(std::as_const(*this).find_bandwidth_group(name));
}

// Returns 0 for "no limit", which covers an index out of range, a NIC without a group, a group
// that no longer exists, one of another type and one whose limit is not positive. A "Network"
// group with limit_bytes 500000 gives 500000.
long long Machine::nic_send_limit(size_t index) const {
    if (index >= nics.size() || nics[index].bandwidth_group.empty()) return 0;
    const BandwidthGroup* b = find_bandwidth_group(nics[index].bandwidth_group);
    return b && b->type == "Network" && b->limit_bytes > 0 ? b->limit_bytes : 0;
}

// Matches uuids first and names second, as Machine::find_snapshot() does.
Machine* Registry::find_machine(const std::string& key) {
    std::string u = normalize_uuid(key);
    for (auto& m : machines)
        if (m.uuid == u) return &m;
    for (auto& m : machines)
        if (m.name == key) return &m;
    return nullptr;
}

const Machine* Registry::find_machine(const std::string& key) const {
    // The non-const overload only reads, so borrowing it for a const registry changes nothing, and
    // the result is const again.
    return const_cast<Registry*>(this)->find_machine(key);
}

Medium* Registry::find_medium_by_path(const std::string& p) {
    for (auto& m : media)
        if (m.location == p) return &m;
    return nullptr;
}

Medium* Registry::find_medium_by_uuid(const std::string& uuid) {
    std::string u = normalize_uuid(uuid);
    for (auto& m : media)
        if (m.uuid == u) return &m;
    return nullptr;
}

// Compares the uuid exactly as given, without the normalizing that find_medium_by_uuid() does, so
// pass the stored form. An unknown uuid removes nothing.
void Registry::remove_medium(const std::string& uuid) {
    std::erase_if(media, [&](const Medium& m) { return m.uuid == uuid; });
}

std::vector<const Machine*> Registry::machines_using(const std::string& medium_uuid) const {
    std::vector<const Machine*> out;
    for (const auto& m : machines)
        for (const auto& a : m.attachments)
            if (a.medium_uuid == medium_uuid) {
                out.push_back(&m);
                // Leaves the attachment loop, so a machine that has the medium attached twice is
                // still listed once.
                break;
            }
    return out;
}

// Only builds the value: nothing is written to disk, and the caller has to add the machine to a
// registry and commit it.
Machine new_machine(const std::string& name, const std::string& uuid,
                    const std::string& settings_file, const std::string& ostype) {
    Machine m;
    m.name = name;
    m.uuid = uuid;
    m.settings_file = settings_file;
    m.ostype = ostype;
    m.settings = {
        {"memory", "128"},
        {"vram", "8"},
        {"cpus", "1"},
        {"cpuexecutioncap", "100"},
        {"acpi", "on"},
        {"ioapic", "on"},
        {"hpet", "off"},
        {"pae", "on"},
        {"longmode", "on"},
        {"chipset", "piix3"},
        {"firmware", "BIOS"},
        {"boot1", "floppy"},
        {"boot2", "dvd"},
        {"boot3", "disk"},
        {"boot4", "none"},
        {"hwvirtex", "on"},
        {"nestedpaging", "on"},
        {"largepages", "on"},
        {"vtxvpid", "on"},
        {"vtxux", "on"},
        {"usb", "off"},
        {"ehci", "off"},
        {"xhci", "off"},
        {"uart1", "off"},
        {"uart2", "off"},
        {"lpt1", "off"},
        {"lpt2", "off"},
        {"audio", "default"},
        {"audio_out", "off"},
        {"audio_in", "off"},
        {"clipboard", "disabled"},
        {"draganddrop", "disabled"},
        {"vrde", "off"},
        {"vrdeport", "3389"},
        {"vrdeaddress", ""},
        {"vrdeauthtype", "null"},
        {"vrdeauthlibrary", "default"},
        {"vrdeextpack", "default"},
        {"rtcuseutc", "off"},
        {"paravirtprovider", "default"},
        {"graphicscontroller", "vboxvga"},
        {"hardwareuuid", uuid},
    };
    m.nics[0].attachment = "nat";
    // All adapters share the same four random digits and differ in the last one: if the uuid
    // starts with "3fa2", the first gets 0800273FA201 and the second 0800273FA202. The address has
    // the twelve digits of a MAC as long as the adapter number is a single digit.
    std::string random = new_uuid();  // hex digits for the MAC addresses
    for (size_t i = 0; i < m.nics.size(); ++i)
        m.nics[i].mac = "080027" + random.substr(0, 4) + "0" + std::to_string(i + 1);
    for (auto& n : m.nics)
        for (char& c : n.mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m.state_change_time = iso_time_nanos(wall_now());
    return m;
}

namespace {

// Lists the children of `parent` and their subtrees. `listed` marks the
// snapshots already in `out`: a damaged file may repeat a uuid or make a
// snapshot its own ancestor, and each snapshot is still listed once (and the
// walk ends).
void walk_snapshots(const Machine& m, const std::string& parent, int depth,
                    const std::string& suffix, std::vector<SnapshotNode>& out,
                    std::vector<bool>& listed) {
    int child = 0;
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        const Snapshot& s = m.snapshots[i];
        if (s.parent != parent || listed[i]) continue;
        // The first root gets no suffix, its children get "-1" and "-2", and the first child of
        // "-1" gets "-1-1". A second root would get "-1".
        std::string sfx = parent.empty()
                              ? (child == 0 ? std::string() : "-" + std::to_string(child))
                              : suffix + "-" + std::to_string(child + 1);
        ++child;
        // Must be set before the recursion, or a snapshot that is its own ancestor would be
        // entered again without end.
        listed[i] = true;
        out.push_back({&s, depth, sfx});
        walk_snapshots(m, s.uuid, depth + 1, sfx, out, listed);
    }
}

}  // namespace

// Lists each parent before its children. The nodes point into m.snapshots, so the result is usable
// only while m lives and its snapshot list stays unchanged. Leftovers are added flat at depth 0
// and numbered by their place in the output: after three listed snapshots the next one gets "-4".
std::vector<SnapshotNode> snapshot_tree(const Machine& m) {
    std::vector<SnapshotNode> out;
    std::vector<bool> listed(m.snapshots.size());
    walk_snapshots(m, "", 0, "", out, listed);
    // Snapshots whose parent is missing (damaged file) still show, at the top.
    for (size_t i = 0; i < m.snapshots.size(); ++i)
        if (!listed[i]) out.push_back({&m.snapshots[i], 0, "-" + std::to_string(out.size() + 1)});
    return out;
}

bool is_online_state(const std::string& s) {
    return s == "running" || s == "paused" || s == "starting" || s == "stopping" || s == "saving" ||
           s == "restoring" || s == "livesnapshotting" || s == "deletingsnapshotlive" ||
           s == "deletingsnapshotlivepaused" || s == "gurumeditation" || s == "onlinesnapshotting";
}

// A VM process that died can't correct its stored state, so an online state counts only while that
// process lives: "running" with a dead pid gives "aborted". The machine itself is not changed, and
// offline states are returned without looking at the process.
std::string effective_state(const Machine& m) {
    if (is_online_state(m.state) && !process_alive(m.pid, m.pid_start)) return "aborted";
    return m.state;
}

std::string serialize_registry(const Registry& r) {
    std::string out;
    put(out, {kRegistryHeader, "1"});
    put(out, {"svc", num(r.svc_log_epoch)});
    for (const auto& m : r.machines) write_machine_block(out, m);
    for (const auto& m : r.media) put(out, {"medium", m.uuid, m.device_type, m.location});
    return out;
}

std::optional<Registry> parse_registry(const std::string& text, std::string& error) {
    auto lines = text_lines(text);
    Registry r;
    // Empty text counts as an empty registry, not as an error.
    if (lines.empty()) return r;
    auto head = split_fields(lines[0]);
    if (head.size() != 2 || head[0] != kRegistryHeader) {
        error = "not a registry file";
        return std::nullopt;
    }
    // The loop has no step of its own, because a machine block takes several lines and
    // read_machine_block() moves i past them; the one-line branches advance it themselves.
    for (size_t i = 1; i < lines.size();) {
        auto f = split_fields(lines[i]);
        if (f[0] == "svc" && f.size() == 2) {
            r.svc_log_epoch = parse_double(f[1]).value_or(0);
            ++i;
        } else if (f[0] == "medium" && f.size() == 4) {
            r.media.push_back(Medium{f[1], f[2], f[3]});
            ++i;
        } else if (f[0] == "machine") {
            auto m = read_machine_block(lines, i, error);
            if (!m) return std::nullopt;
            r.machines.push_back(std::move(*m));
        } else {
            error = "malformed line " + std::to_string(i + 1);
            return std::nullopt;
        }
    }
    return r;
}

std::string serialize_machine(const Machine& m) {
    std::string out;
    put(out, {kSettingsHeader, "1"});
    write_machine_block(out, m);
    return out;
}

std::optional<Machine> parse_machine(const std::string& text, std::string& error) {
    auto lines = text_lines(text);
    if (lines.size() < 2 || split_fields(lines[0]).at(0) != kSettingsHeader) {
        error = "not a settings file of this VirtualBox";
        return std::nullopt;
    }
    size_t i = 1;
    auto m = read_machine_block(lines, i, error);
    // A settings file holds exactly one machine, so i must have reached the end of the lines; a
    // second block or a stray line is refused.
    if (m && i != lines.size()) {
        error = "trailing text after the machine";
        return std::nullopt;
    }
    return m;
}

std::optional<Registry> load_registry(const HomePaths& home, std::string& error) {
    auto text = read_file(home.registry());
    // A home without a registry file yet starts from an empty one, so the first transaction can
    // create the file.
    if (!text) return Registry{};
    return parse_registry(*text, error);
}

// The lock is taken before the file is read, so no other process using this lock can change the
// registry between the load and the commit. After a success it stays held until commit() or the
// lock's destruction; after a failed load it is released here and EBADMSG is returned.
int Transaction::begin() {
    int err = lock_.acquire(home_.lock(), 30.0);
    if (err) {
        error_ = "cannot lock the registry";
        return err;
    }
    auto r = load_registry(home_, error_);
    if (!r) {
        lock_.release();
        return EBADMSG;
    }
    reg_ = std::move(*r);
    return 0;
}

// The registry goes first, and settings files are written only if that worked. If one of them
// fails, the others are still tried and the first error is returned, but the new registry stays in
// place. The lock is released in every case, so another change needs a new begin().
int Transaction::commit(const std::vector<std::string>& touched) {
    int err = write_file_atomic(home_.registry(), serialize_registry(reg_));
    if (err == 0) {
        for (const auto& u : touched)
            if (const Machine* m = reg_.find_machine(u)) {
                int e = write_settings_file(*m);
                if (e && !err) err = e;
            }
    }
    lock_.release();
    return err;
}

int write_settings_file(const Machine& m) {
    // Without a path there is nowhere to write, so the machine is refused with EINVAL before any
    // file is touched.
    if (m.settings_file.empty()) return EINVAL;
    return write_file_atomic(m.settings_file, serialize_machine(m));
}

}  // namespace vboxsim
