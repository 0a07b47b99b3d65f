// The stand-in's persistent model: registered machines with their settings,
// storage, network adapters, shared folders, bandwidth groups, snapshots and
// run state, and the media registry. It lives in one text file under the
// VirtualBox home ("vboxsim-registry"), and each machine is also written to
// its own settings file (<base>/<name>/<name>.vbox) so that it can be
// registered again later.
//
// Concurrency: many VBoxManage processes and the VM processes share one
// home. Readers load the file without a lock (it is only ever replaced by an
// atomic rename). Every change is a transaction: `Transaction` takes the
// home's fcntl lock, reloads the file, lets the caller change the model and
// writes it back atomically; a crashed writer leaves the previous file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os_util.h"

namespace vboxsim {

struct PortForward {
    std::string name, proto, host_ip;
    int host_port = 0;
    std::string guest_ip;
    int guest_port = 0;
};

struct Nic {
    std::string attachment = "none";  // none, null, nat, bridged, intnet, ...
    std::string nic_type = "82540EM";
    bool cable = true;
    std::string speed = "0";  // kbps, as text like showvminfo prints it
    bool dns_proxy = false;
    std::string bridge_adapter;
    std::string mac;
    std::string bandwidth_group;
    std::vector<PortForward> forwards;
};

struct StorageController {
    std::string name;
    std::string bus;    // IDE, SATA, SCSI, Floppy, SAS, USB, PCIe, VirtIO
    std::string model;  // PIIX4, IntelAhci, I82078, ...
    int port_count = 2;
    bool host_io_cache = true;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;         // hdd, dvddrive, fdd
    std::string medium_uuid;  // empty for an empty drive
    std::string medium_path;  // absolute path, "emptydrive" or empty
    std::string bandwidth_group;
};

struct BandwidthGroup {
    std::string name;
    std::string type;  // Disk or Network
    long long limit_bytes = 0;
};

struct SharedFolder {
    std::string name, host_path;
    bool readonly = false;
    bool automount = false;
    bool transient = false;
};

struct Snapshot {
    std::string uuid, name, description, parent;  // parent: uuid or empty
    double guest_time = 0;
    bool online = false;  // taken of a running VM: restoring gives "saved"
    std::string time_taken;
};

struct Machine {
    std::string uuid, name, settings_file;
    std::string ostype = "Other";
    // Scalar settings by their machine-readable key ("memory", "cpus",
    // "acpi", "boot1", "audio", "vrdeport", "description", ...).
    std::map<std::string, std::string> settings;
    std::vector<Nic> nics = std::vector<Nic>(8);
    std::vector<StorageController> controllers;
    std::vector<Attachment> attachments;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<SharedFolder> shared_folders;
    std::vector<Snapshot> snapshots;
    std::string current_snapshot;  // uuid or empty

    // Run state.
    std::string state = "poweroff";
    std::string state_change_time;  // iso_time_nanos
    int pid = 0;                    // VM process (or the starting VBoxManage)
    long long pid_start = 0;        // its start tick, against id reuse
    double guest_time = 0;          // guest clock kept by a saved state
    double log_epoch = 0;           // wall time the current VBox.log opened

    std::string setting(const std::string& key) const;
    std::string machine_folder() const;  // directory of the settings file
    std::string log_folder() const { return machine_folder() + "/Logs"; }
    const Snapshot* find_snapshot(const std::string& name_or_uuid) const;
    StorageController* find_controller(const std::string& name);
    const BandwidthGroup* find_bandwidth_group(const std::string& name) const;
    BandwidthGroup* find_bandwidth_group(const std::string& name);
    // Bytes per second that NIC `index` may send: the limit of the network
    // bandwidth group it is in, 0 for none (a group of limit 0 limits nothing).
    long long nic_send_limit(size_t index) const;
};

struct Medium {
    std::string uuid;
    std::string device_type;  // HardDisk, DVD, Floppy
    std::string location;     // absolute path
};

struct Registry {
    std::vector<Machine> machines;
    std::vector<Medium> media;
    double svc_log_epoch = 0;  // when VBoxSVC.log was opened

    Machine* find_machine(const std::string& name_or_uuid);
    const Machine* find_machine(const std::string& name_or_uuid) const;
    Medium* find_medium_by_path(const std::string& abs_path);
    Medium* find_medium_by_uuid(const std::string& uuid);
    void remove_medium(const std::string& uuid);
    // Names of machines (with their uuid) that have `uuid` attached.
    std::vector<const Machine*> machines_using(const std::string& medium_uuid) const;
};

// A machine's snapshots in depth-first order (children in the order they
// were taken) with their depth (0 for the root) and their machine-readable
// key suffix ("", "-1", "-1-2", ...).
struct SnapshotNode {
    const Snapshot* snap;
    int depth;
    std::string suffix;
};
std::vector<SnapshotNode> snapshot_tree(const Machine& m);

// Default settings of a new machine.
Machine new_machine(const std::string& name, const std::string& uuid,
                    const std::string& settings_file, const std::string& ostype);

// Whether `state` is one in which a VM process is expected to exist.
bool is_online_state(const std::string& state);

// Text forms. `parse_*` accept only what `serialize_*` writes; on damage they
// return nullopt and set `error`.
std::string serialize_registry(const Registry& r);
std::optional<Registry> parse_registry(const std::string& text, std::string& error);
std::string serialize_machine(const Machine& m);
std::optional<Machine> parse_machine(const std::string& text, std::string& error);

// Where a home keeps its files.
struct HomePaths {
    std::string home;
    std::string registry() const { return home + "/vboxsim-registry"; }
    std::string lock() const { return home + "/vboxsim-registry.lock"; }
    std::string svc_log() const { return home + "/VBoxSVC.log"; }
    std::string config() const { return home + "/vboxsim.conf"; }
    std::string faults() const { return home + "/vboxsim-faults"; }
    std::string call_log() const { return home + "/vboxsim-calls.jsonl"; }
    std::string svc_down() const { return home + "/vboxsim-svc-down"; }
};

// Loads the registry of a home; a missing file is an empty registry.
// Returns nullopt (with `error`) only for a damaged file.
std::optional<Registry> load_registry(const HomePaths& home, std::string& error);

// Effective state of a machine: an online state whose process has gone is
// "aborted". Pure apart from the /proc lookup.
std::string effective_state(const Machine& m);

// A locked read-modify-write of the registry.
class Transaction {
  public:
    explicit Transaction(const HomePaths& home) : home_(home) {}
    // Takes the lock (waiting up to 30 s) and loads the registry. Returns 0,
    // or errno / EBADMSG for a damaged registry (with `error()` set).
    int begin();
    Registry& registry() { return reg_; }
    // Writes the registry and the settings files of the machines named in
    // `touched` (by uuid), then releases the lock. Returns errno or 0.
    int commit(const std::vector<std::string>& touched_machines);
    const std::string& error() const { return error_; }

  private:
    HomePaths home_;
    FileLock lock_;
    Registry reg_;
    std::string error_;
};

// Writes one machine's settings file atomically. Returns errno or 0.
int write_settings_file(const Machine& m);

}  // namespace vboxsim
