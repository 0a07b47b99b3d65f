// The VBoxManage sub-commands of the stand-in. Each handler takes the
// invocation's context and the arguments after the sub-command's name,
// prints through the context's console and returns the exit code (0, 1 for
// a failure, 2 for a syntax error). Handlers that change the registry do so
// in one Transaction and never hold its lock while they wait for a VM
// process (which takes the lock itself to record state changes).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "console.h"
#include "registry.h"
#include "sim_config.h"

namespace vboxsim {

struct Ctx {
    HomePaths home;
    SimConfig cfg;
    Console con;
};

using Args = std::vector<std::string>;

// Runs sub-command `name`; unknown names are a syntax error.
int run_command(Ctx& ctx, const std::string& name, Args args);

// Sub-command handlers, by file.
// cmd_info.cpp
int cmd_list(Ctx& ctx, const Args& a);
int cmd_showvminfo(Ctx& ctx, const Args& a);
int cmd_showhdinfo(Ctx& ctx, const Args& a);
int cmd_debugvm(Ctx& ctx, const Args& a);
// cmd_config.cpp
int cmd_createvm(Ctx& ctx, const Args& a);
int cmd_modifyvm(Ctx& ctx, const Args& a);
int cmd_registervm(Ctx& ctx, const Args& a);
int cmd_unregistervm(Ctx& ctx, const Args& a);
// cmd_storage.cpp
int cmd_storagectl(Ctx& ctx, const Args& a);
int cmd_storageattach(Ctx& ctx, const Args& a);
int cmd_closemedium(Ctx& ctx, const Args& a);
int cmd_bandwidthctl(Ctx& ctx, const Args& a);
int cmd_sharedfolder(Ctx& ctx, const Args& a);
// cmd_run.cpp
int cmd_startvm(Ctx& ctx, const Args& a);
int cmd_controlvm(Ctx& ctx, const Args& a);
int cmd_snapshot(Ctx& ctx, const Args& a);

// Shared helpers (cmd_common.cpp).

// Appends a line to the service log VBoxSVC.log (opening it first).
void svc_log(Ctx& ctx, Registry& reg, const std::string& line);
// Makes sure VBoxSVC.log exists, as the service writes it when it starts.
void ensure_service_log(Ctx& ctx);

// "--opt=value" split into "--opt" "value".
Args normalize_options(const Args& a);

// Loads the registry; on a damaged file prints the error and returns false.
bool load_or_fail(Ctx& ctx, Registry& reg, int& exit_code);
// Begins a transaction; on failure prints the error and returns false.
bool begin_or_fail(Ctx& ctx, Transaction& t, int& exit_code);
// Commits; on failure prints the error and returns 1 (else 0).
int commit_or_fail(Ctx& ctx, Transaction& t, const std::vector<std::string>& touched);

// "Could not find a registered machine named 'X'" with the context of the
// command's source file. Returns 1.
int machine_not_found(Ctx& ctx, const std::string& key, const std::string& file, int line);
// "The machine 'X' is already locked for a session (or being unlocked)".
int machine_locked(Ctx& ctx, const std::string& name, const std::string& context);
// "Machine 'X' is not currently running" (with a final period from 7.0).
int machine_not_running(Ctx& ctx, const std::string& name);
// Whether the machine may be configured, as VirtualBox decides: a running or
// paused machine (any state with a VM process) is locked by its session
// (the lock error with `lock_context`); a saved one refuses every change
// (VBOX_E_INVALID_VM_STATE) when `changes` is set. Prints the error and
// returns 1, else returns 0.
int refuse_change(Ctx& ctx, const Machine& m, bool changes, const std::string& lock_context);
// "The bandwidth group 'G' does not exist" from `file`'s lookup. Returns 1.
int bandwidth_group_not_found(Ctx& ctx, const std::string& group, const std::string& file);

// Records that the VM process of `m` has died (state "aborted" since now),
// as VirtualBox notices at once; `m` is updated to what was recorded. Does
// nothing when the registry cannot be locked or another process has
// recorded a change meanwhile.
void record_abort(Ctx& ctx, Machine& m);

// Finds the machine, printing the not-found error when absent.
Machine* find_or_fail(Ctx& ctx, Registry& reg, const std::string& key, const std::string& file,
                      int line, int& exit_code);

// Opens a medium by path or UUID as VirtualBox does: a registered one is
// found; an existing unregistered file is registered (its UUID comes from
// the image's "uuid" line or is new); `new_uuid` gives it a fresh UUID.
// A registered medium whose file has gone is still found (it is then
// inaccessible) when `allow_inaccessible` is set, so that it can be shown
// and closed; attaching it needs the file. Prints the VirtualBox error and
// returns nullptr on failure (exit code 1).
Medium* open_medium(Ctx& ctx, Registry& reg, const std::string& arg, const std::string& device_type,
                    bool new_uuid, bool allow_inaccessible, const std::string& context);

// Whether `v` is one of `list`.
bool in_list(const std::string& v, std::initializer_list<const char*> list);

// Parses "on"/"off".
bool parse_on_off(const std::string& v, bool& out);

}  // namespace vboxsim
