// A VM record without a hypervisor, for tests of code that takes a
// VM_CONTROL: every operation succeeds at once and does nothing, every
// failure search finds nothing. A test derives from it and overrides what
// its case needs (a scripted answer, a call log).
#pragma once

#include <string>

#include "vm_control.h"

class STUB_VM : public VM_CONTROL {
  public:
    const char* hypervisor_name() const override { return "test"; }
    std::string hypervisor_version() const override { return ""; }
    int initialize() override { return 0; }
    bool is_system_ready(std::string&) override { return true; }
    int is_registered() override { return 0; }
    int run(bool) override { return 0; }
    bool poll(bool) override { return true; }
    bool check_vm_process() override { return true; }
    bool read_state(bool) override { return true; }
    void refresh_vm_log() override {}
    int pause() override { return 0; }
    int resume() override { return 0; }
    int poweroff() override { return 0; }
    int get_vm_exit_code(unsigned long& code) override {
        code = 0;
        return 0;
    }
    void cleanup() override {}
    int take_snapshot(double) override { return 0; }
    int finish_snapshot() override { return 0; }
    int set_network_access(bool) override { return 0; }
    int set_cpu_usage(int) override { return 0; }
    int set_network_usage(int) override { return 0; }
    int get_vm_network_bytes_sent(double&) override { return 0; }
    int get_vm_network_bytes_received(double&) override { return 0; }
    int get_vm_log(std::string&, bool) override { return 0; }
    void dump_hypervisor_logs(bool) override {}
    void dump_hypervisor_status_reports() override {}
    bool is_logged_failure_vm_extensions_disabled() override { return false; }
    bool is_logged_failure_driver_missing() override { return false; }
    bool is_logged_failure_vm_extensions_in_use() override { return false; }
    bool is_logged_failure_vm_extensions_not_supported() override { return false; }
    bool is_logged_failure_host_out_of_memory() override { return false; }
    bool is_logged_failure_guest_job_out_of_memory() override { return false; }
    bool is_error_recoverable(int) override { return false; }
};
