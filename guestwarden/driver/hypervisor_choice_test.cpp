// The hypervisor choice as one table: every request from the job file and
// the command line against the hosts that matter, with what is logged.
#include "hypervisor_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using R = HYPERVISOR_REQUEST;
using H = HYPERVISOR;

// The rows fix the edges of the parser: surrounding white space is dropped, so " qemu\n" is qemu,
// while a text of nothing but white space is unset and not invalid. "autox" and "auto,qemu" fail
// if the parser ever matches only the beginning of a word.
TEST(HypervisorChoice, RequestWords) {
    struct CASE {
        const char* text;
        R request;
    } cases[] = {
        {"virtualbox", R::virtualbox},
        {"qemu", R::qemu},
        {"auto", R::automatic},
        {" qemu\n", R::qemu},
        {"", R::unset},
        {" \t", R::unset},
        {"QEMU", R::invalid},
        {"kvm", R::invalid},
        {"virtualbox qemu", R::invalid},
        {"autox", R::invalid},
        {"auto,qemu", R::invalid},
    };
    for (const CASE& c : cases) {
        // The quotes in the failure message make rows such as "" and " \t" distinguishable.
        EXPECT_EQ(parse_hypervisor_request(c.text), c.request) << '"' << c.text << '"';
    }
}

// Each row runs choose_hypervisor once and checks all three fields of the result, the log text
// word for word, so a change of wording there needs the same change here.
TEST(HypervisorChoice, Table) {
    // The hosts are filled by position, in the field order of HYPERVISOR_HOST; the omitted last
    // field keeps its default accelerator, "kvm". A field added to the struct in between would
    // shift these values.
    const HYPERVISOR_HOST vbox_only{true, false, 0, 0, 0, false};
    const HYPERVISOR_HOST both{true, true, 7, 2, 22, true};
    const HYPERVISOR_HOST qemu_kvm{false, true, 7, 2, 22, true};
    // Differs from qemu_kvm only in the failed probe, so a different result can come from the
    // probe alone.
    const HYPERVISOR_HOST qemu_kvm_hangs{false, true, 7, 2, 22, false};
    // The probe passes here, which leaves the version 5.2 as the one reason to turn this QEMU
    // down.
    const HYPERVISOR_HOST qemu_old{false, true, 5, 2, 0, true};
    const HYPERVISOR_HOST nothing{false, false, 0, 0, 0, false};
    struct CASE {
        // Same order as the parameters of choose_hypervisor. Both have one type, so swapping them
        // would still compile and only the rows with two different requests would show it.
        R job, option;
        HYPERVISOR_HOST host;
        H backend;
        bool requested;
        const char* detected;
    } cases[] = {
        // No request: VirtualBox whatever the host has, nothing logged.
        {R::unset, R::unset, vbox_only, H::virtualbox, false, "VirtualBox (the default)"},
        {R::unset, R::unset, qemu_kvm, H::virtualbox, false, "VirtualBox (the default)"},
        {R::invalid, R::invalid, qemu_kvm, H::virtualbox, false, "VirtualBox (the default)"},
        // Explicit requests are taken as asked.
        {R::virtualbox, R::unset, qemu_kvm, H::virtualbox, true,
         "VirtualBox (asked for by the job file)"},
        {R::qemu, R::unset, vbox_only, H::qemu, true, "QEMU (asked for by the job file)"},
        // The command line wins over the job file; an invalid option does not.
        {R::qemu, R::virtualbox, both, H::virtualbox, true,
         "VirtualBox (asked for by --hypervisor)"},
        {R::virtualbox, R::qemu, both, H::qemu, true, "QEMU (asked for by --hypervisor)"},
        {R::qemu, R::invalid, both, H::qemu, true, "QEMU (asked for by the job file)"},
        {R::unset, R::automatic, both, H::virtualbox, true,
         "VirtualBox (auto: VBoxManage is on PATH)"},
        // auto: VirtualBox whenever VBoxManage is there, as without a choice.
        {R::automatic, R::unset, both, H::virtualbox, true,
         "VirtualBox (auto: VBoxManage is on PATH)"},
        {R::automatic, R::unset, vbox_only, H::virtualbox, true,
         "VirtualBox (auto: VBoxManage is on PATH)"},
        {R::automatic, R::unset, qemu_kvm, H::qemu, true,
         "QEMU 7.2.22 (KVM; auto: no VBoxManage on PATH)"},
        {R::automatic, R::unset, qemu_kvm_hangs, H::none, true,
         "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 7.2.22 found but KVM did "
         "not run the probe)"},
        {R::automatic, R::unset, qemu_old, H::none, true,
         "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 5.2.0 is older than 6.0)"},
        {R::automatic, R::unset, nothing, H::none, true,
         "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, no QEMU found)"},
        {R::automatic, R::unset, HYPERVISOR_HOST{false, true, 6, 0, 0, true}, H::qemu, true,
         "QEMU 6.0.0 (KVM; auto: no VBoxManage on PATH)"},
        // A test's accelerator is named as it is.
        {R::automatic, R::unset, HYPERVISOR_HOST{false, true, 7, 2, 22, true, "tcg"}, H::qemu, true,
         "QEMU 7.2.22 (TCG; auto: no VBoxManage on PATH)"},
        {R::automatic, R::unset, HYPERVISOR_HOST{false, true, 7, 2, 22, false, "tcg"}, H::none,
         true,
         "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 7.2.22 found but TCG did "
         "not run the probe)"},
    };
    // Counted from 1 in table order, to find the failing entry: row 14 is the host with QEMU
    // 5.2.0.
    int row = 0;
    for (const CASE& c : cases) {
        ++row;
        HYPERVISOR_CHOICE got = choose_hypervisor(c.job, c.option, c.host);
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
        // failing row.
        EXPECT_EQ(got.backend, c.backend) << "row " << row;
        EXPECT_EQ(got.requested, c.requested) << "row " << row;
        EXPECT_EQ(got.detected, c.detected) << "row " << row;
    }
}

}  // namespace
