// The program's start-up: the command line, the runtime, the choice of the
// hypervisor, the checks of its installation, the job file, the shared
// directory, the VM's
// names, the checkpoint read, starting the VM (and what a failed start
// means), the wait until it is online and the hand-over to the monitoring
// loop. Everything after the command line ends in kelvo_finish, a temporary
// exit, the loop, or the direct 197 of a job already beyond its duration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "app_init_data.h"
#include "driver.h"
#include "driver_internal.h"
#include "driver_options.h"
#include "error.h"
#include "filesys.h"
#include "guest_files.h"
#include "guest_triggers.h"
#include "gw_log.h"
#include "hypervisor_choice.h"
#include "job_file.h"
#include "kelvo_api.h"
#include "media_check.h"
#include "monitor_pass.h"
#include "qemu_discovery.h"
#include "qemu_vm.h"
#include "startup_rules.h"
#include "term_signal.h"
#include "util.h"
#include "vbox.h"

namespace {

constexpr double ONLINE_TIMEOUT = 300;

const char* const NOT_A_SLOT_NOTE =
    "guestwarden is meant to be started by the kelvo client in a job's slot (there is no\n"
    "init_data.xml here); it goes on in this folder and logs to stderr.txt. See --help, and\n"
    "--check-job to check a job package.\n";

// Run by hand on a terminal (no "init_data.xml"), the terminal kept past the
// runtime's redirection of standard error into the log; -1 otherwise.
int hand_terminal = -1;

// A run by hand that ends before any VM exists says so on its terminal too,
// since the log it wrote is not where the person who started it looks.
void tell_terminal_ending(const char* what, int status) {
    if (hand_terminal < 0) return;
    dprintf(hand_terminal, "ended: %s (status %d); see guestwarden --explain\n", what, status);
}

// Random unless the command line fixed it; logged either way.
int choose_checkpoint_offset(const DRIVER_OPTIONS& opts) {
    int offset = opts.checkpoint_offset;
    if (!opts.checkpoint_offset_set) {
        struct stat st;
        bool have_image = stat("vm_image.vdi", &st) == 0;
        srand(checkpoint_offset_seed(static_cast<int64_t>(time(nullptr)), have_image,
                                     have_image ? static_cast<int64_t>(st.st_mtime) : 0));
        offset = checkpoint_offset_from_draw(rand());
    }
    gw_log("Feature: Checkpoint interval offset (%d seconds)\n", offset);
    return offset;
}

void check_host(VM_CONTROL& vm, HYPERVISOR backend, const APP_INIT_DATA& aid) {
    if (vm.initialize() != 0) {
        gw_log("%s %s\n", HYPERVISOR_NOT_DETECTED_NOTE, HYPERVISOR_RESCHEDULED_NOTE);
        driver_temporary_exit("Detection of VM Hypervisor failed.");
    }
    const std::string version = vm.hypervisor_version();
    if (!version.empty()) gw_log("Detected: %s %s\n", vm.hypervisor_name(), version.c_str());
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (kelvo_file_exists(app_info.c_str())) gw_log("Detected: Anonymous Platform Enabled\n");
    if (aid.using_sandbox) gw_log("Detected: Sandbox Configuration Enabled\n");
    if (aid.vbox_window || kelvo_is_standalone()) {
        gw_log("Detected: Headless Mode Disabled\n");
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        std::string note = std::string("NOTE: KELVO cannot be installed as a service and run ") +
                           vm.hypervisor_name() + " in headfull mode at the same time.";
        log_two_line_note("Invalid configuration detected.", note.c_str());
        driver_temporary_exit("Incompatible configuration detected.");
    }
    if (backend == HYPERVISOR::virtualbox && is_blacklisted_virtualbox_version(version)) {
        gw_log("%s\n", INCOMPATIBLE_VERSION_NOTE);
        driver_temporary_exit("Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    std::string message;
    if (!vm.is_system_ready(message)) {
        gw_log("%s %s\n", HYPERVISOR_NO_COMMUNICATION_NOTE, HYPERVISOR_RESCHEDULED_NOTE);
        driver_temporary_exit(message.c_str());
    }
}

// What "auto" needs to know of the host, in the order it asks: VBoxManage
// on PATH as the VBoxManage runner finds it (then nothing else is asked,
// and VirtualBox runs the job as it always has); else the emulator, its
// version and, when that is new enough, whether the accelerator runs the
// probe. Every question is bounded (the probe, the version query).
HYPERVISOR_HOST gather_hypervisor_host() {
    HYPERVISOR_HOST host;
    host.vboxmanage_found = !find_on_search_path("VBoxManage", getenv("PATH")).empty();
    if (host.vboxmanage_found) return host;
    const char* accel = getenv("GUESTWARDEN_QEMU_ACCEL");
    if (accel && *accel) host.accelerator = accel;
    const std::string emulator = find_qemu_emulator(getenv("GUESTWARDEN_QEMU"), getenv("PATH"));
    QEMU_VERSION version;
    if (emulator.empty() || qemu_emulator_version(emulator, version) != 0) return host;
    host.qemu_found = true;
    host.qemu_major = version.major;
    host.qemu_minor = version.minor;
    host.qemu_micro = version.micro;
    if (version.major < QEMU_MIN_MAJOR) return host;
    QEMU_PROBE probe;
    if (run_qemu_probe(emulator, host.accelerator, ".", QEMU_PROBE_TIMEOUT, probe) != 0) {
        gw_log("NOTE: the %s probe of %s could not be started.\n", host.accelerator.c_str(),
               emulator.c_str());
    } else if (probe.timed_out) {
        gw_log("NOTE: the %s probe of %s hung: ended after %.0f seconds.\n",
               host.accelerator.c_str(), emulator.c_str(), QEMU_PROBE_TIMEOUT);
    } else if (!probe.passed) {
        std::string said = probe.output.substr(0, probe.output.find('\n'));
        gw_log("NOTE: the %s probe of %s did not run the BIOS: %s\n", host.accelerator.c_str(),
               emulator.c_str(), said.empty() ? "(no message)" : said.c_str());
    }
    host.kvm_probe_passed = probe.passed;
    return host;
}

// The hypervisor the job runs under, chosen before any hypervisor is asked
// anything: the job file's <hypervisor> (read alone, so that a job file that
// cannot be read asks for nothing and its full reading ends the start as it
// always has) and "--hypervisor". The host is looked at only under "auto";
// an explicit request is taken as asked and the backend's own discovery
// then checks it. Without a request nothing is logged and nothing looked
// at: VirtualBox's path is the one there was before a choice. A choice of
// neither is the temporary exit of a missing hypervisor. `probe_passed`:
// the choice ran the QEMU probe and it passed.
HYPERVISOR choose_backend(const DRIVER_OPTIONS& opts, bool& probe_passed) {
    std::string text;
    read_job_hypervisor(text);
    HYPERVISOR_REQUEST job = parse_hypervisor_request(text);
    if (job == HYPERVISOR_REQUEST::invalid) {
        gw_log("NOTE: ignoring the job file's <hypervisor>: not virtualbox, qemu or auto.\n");
    }
    HYPERVISOR_HOST host;
    if (hypervisor_request_in_force(job, opts.hypervisor) == HYPERVISOR_REQUEST::automatic) {
        host = gather_hypervisor_host();
    }
    probe_passed = host.kvm_probe_passed;
    HYPERVISOR_CHOICE choice = choose_hypervisor(job, opts.hypervisor, host);
    if (choice.requested) gw_log("Detected: %s\n", choice.detected.c_str());
    if (choice.backend == HYPERVISOR::none) {
        gw_log("%s %s\n", HYPERVISOR_NOT_DETECTED_NOTE, HYPERVISOR_RESCHEDULED_NOTE);
        driver_temporary_exit("Detection of VM Hypervisor failed.");
    }
    return choice.backend;
}

// `probe_passed`: the choice ran the QEMU probe and it passed; the backend
// then need not run it again before the start.
std::unique_ptr<VM_CONTROL> make_vm_control(HYPERVISOR backend, bool probe_passed) {
    if (backend == HYPERVISOR::qemu) {
        auto qemu = std::make_unique<QEMU_VM>();
        qemu->probe_passed = probe_passed;
        return qemu;
    }
    return std::make_unique<VBOX_VM>();
}

// A VM left running by a killed earlier run has a guest that can still
// write into "shared" (swap a link in under a destination, say): it is
// powered off before anything is copied there. run() would find it too, but
// only after the copies.
void power_off_leftover_vm(VM_CONTROL& vm) {
    if (vm.is_registered() != 0) return;
    vm.vm_name = vm.vm_master_name;
    vm.poll(false);
    if (!vm.online) return;
    gw_log("NOTE: the job's VM is still running from an earlier run; powering it off first.\n");
    vm.poweroff();
}

// Creates "shared" and copies the job's files into it. A destination that
// exists in any form, or that a link on the way leads elsewhere (the guest
// may have left one in a run before), is not written: a copy through a link
// could land outside the slot. One that cannot even be looked at (a name
// too long for a file) is tried all the same, so that its failure is logged.
// The copy makes each destination afresh, never through a link, so a link
// the guest swaps in after the check is not followed either
// (copy_to_guest_file). A source in "shared" is the guest's: it is copied
// only as a regular file reached without a link, since a link the guest
// left could lead to any file of the host.
void prepare_shared_directory(const VM_CONTROL& vm) {
    if (kelvo_file_or_symlink_exists("shared")) {
        if (!is_dir("shared")) gw_log("'shared' exists but is not a directory.\n");
    } else {
        int rc = kelvo_mkdir("shared");
        if (rc) gw_log("couldn't created shared directory: %s.\n", kelvoerror(rc));
    }
    for (const std::string& name : vm.copy_to_shared) {
        if (!job_file_name_allowed("copy_to_shared", name)) continue;
        std::string dest = "shared/" + name;
        GUEST_FILE there = probe_guest_file(dest).status;
        if (there != GUEST_FILE::absent && there != GUEST_FILE::unreadable) continue;
        if (copy_to_guest_file(name, dest) == 0) {
            gw_log("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else {
            gw_log("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
}

void set_names(VM_CONTROL& vm, const APP_INIT_DATA& aid, const DRIVER_OPTIONS& opts) {
    VM_NAMES names = vm_names(kelvo_is_standalone() != 0, aid.result_name, opts.vmimage,
                              vm.enable_floppyio, aid.slot);
    vm.vm_master_name = names.master_name;
    vm.vm_master_description = names.description;
    vm.image_filename = names.image_filename;
    if (vm.enable_floppyio) vm.floppy_image_filename = names.floppy_filename;
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
    vm.vm_cpu_count = vm_cpu_count_text(aid.ncpus, opts.nthreads);
}

void report_vm_pid(const VM_CONTROL& vm, double checkpoint_cpu_time) {
    kelvo_report_app_status_aux(checkpoint_cpu_time, checkpoint_cpu_time, 0, vm.vm_pid, 0, 0);
}

// A failed start always ends the process.
[[noreturn]] void end_failed_start(VM_CONTROL& vm, int r, double checkpoint_cpu_time) {
    // The last poll ran before the start command: the log's account of a
    // failed power-up came after it, so the failure tests need a fresh tail.
    vm.get_vm_log(vm.vm_log, true);
    RUN_FAILURE_FACTS facts;
    facts.vm_extensions_disabled = vm.is_logged_failure_vm_extensions_disabled();
    facts.vm_extensions_not_supported = vm.is_logged_failure_vm_extensions_not_supported();
    facts.vm_extensions_in_use = vm.is_logged_failure_vm_extensions_in_use();
    facts.host_out_of_memory = vm.is_logged_failure_host_out_of_memory();
    facts.driver_missing = vm.is_logged_failure_driver_missing();
    facts.recoverable = vm.is_error_recoverable(r);
    facts.no_acceleration = vm.no_acceleration;
    RUN_FAILURE_ENDING ending = run_failure_ending(r, facts);
    const std::string note = hypervisor_named(ending.note, vm.hypervisor_name());
    char prefix[256];
    guestwarden_msg_prefix(prefix, sizeof prefix);
    if (ending.temporary) {
        if (vm.vm_pid) report_vm_pid(vm, checkpoint_cpu_time);
        kelvo_sleep(5);
        if (!note.empty()) gw_log_raw("%s\n%s", prefix, note.c_str());
        driver_temporary_exit(ending.reason);
    }
    write_job_ended(ending.status);
    if (ending.cleanup) vm.cleanup();
    write_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    if (!note.empty()) gw_log_raw("%s\n%s", prefix, note.c_str());
    if (ending.dump_logs) vm.dump_hypervisor_logs(true);
    kelvo_finish(ending.status);
}

// A run that had decided its ending and was killed in the teardown or in
// kelvo_finish's pause left the ended-job marker: the job is over, and
// starting it again would create a VM whose disk the teardown may already
// have deleted. The teardown runs again (quiet, and harmless for what is
// already gone; it addresses only this job's VM and media) and the job
// finishes with the status the killed run had chosen.
void finish_ended_job(VM_CONTROL& vm) {
    int status = 0;
    if (!read_job_ended(status)) return;
    gw_log("NOTE: the job ended with status %d before a restart; finishing it.\n", status);
    vm.vm_name = vm.vm_master_name;
    vm.poll(false);  // a VM still running is powered off first
    vm.cleanup();
    int left = drain_trickles(vm, trickle_relay(), true, TRICKLE_DRAIN_SECONDS);
    finish_when_drained(left, status);
}

// Waits up to 300 s for the VM to be online and done restoring. A VM that
// has crashed (its process died: aborted, or a guru meditation) will not come
// online, so the wait ends at once and the loop's first pass ends the job as
// the premature shutdown it is, instead of 300 s later as a temporary exit.
// What the VM's state is decides, not the clock: one that came online in the
// wait's last second is not powered off.
void wait_until_online(VM_CONTROL& vm) {
    vm.wait_until_online(ONLINE_TIMEOUT);
    if (term_requested()) end_on_term(vm, true);
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (!(vm.online && !vm.restoring) && !vm.crashed) {
        log_two_line_note("NOTE: VM failed to enter an online state within the timeout period.",
                          "  This might be a temporary problem and so this job will be "
                          "rescheduled for another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        driver_temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.");
    }
}

}  // namespace

int guestwarden_main(const DRIVER_OPTIONS& opts) {
    // A person who started the program by hand sees this before the
    // runtime sends standard error into the slot's log.
    if (isatty(STDERR_FILENO)) {
        for (const std::string& arg : opts.unknown) {
            fprintf(stderr, "%s\n", unknown_option_note(arg).c_str());
        }
        if (!kelvo_file_or_symlink_exists("init_data.xml")) {
            fputs(NOT_A_SLOT_NOTE, stderr);
            hand_terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        }
    }
    // The init data lives for the whole run, as the VM does once it is
    // chosen; it is large, so on the heap.
    auto aid = std::make_unique<APP_INIT_DATA>();
    trickle_period = opts.trickle_period;
    // Before the runtime and any VM command: from here on a terminating
    // signal only raises the flag that the steps below act on (and ends a
    // hypervisor command under way).
    install_term_handler();

    KELVO_OPTIONS kopts;
    kopts.owns_slot = 1;
    kopts.watch_heartbeat = 1;
    kopts.handle_control = 1;
    int rc = kelvo_init_options(&kopts);
    if (rc) {
        gw_log("ERROR: the client runtime could not start (%d)\n", rc);
        kelvo_finish(rc);
    }
    kelvo_get_init_data_p(aid.get());

    gw_log("guestwarden (%s): starting\n", GUESTWARDEN_VERSION);
    for (const std::string& note : opts.notes) gw_log("NOTE: %s\n", note.c_str());
    for (const std::string& arg : opts.unknown) gw_log("%s\n", unknown_option_note(arg).c_str());
    int checkpoint_offset = choose_checkpoint_offset(opts);
    if (trickle_period > 0)
        gw_log("Feature: Enabling trickle-ups (Interval: %f)\n", trickle_period);

    bool probe_passed = false;
    const HYPERVISOR backend = choose_backend(opts, probe_passed);
    std::unique_ptr<VM_CONTROL> vm = make_vm_control(backend, probe_passed);
    vm->register_only = opts.register_only;
    vm->stop_request = &term_request_flag();
    vm->stop_fd = term_request_fd();
    check_host(*vm, backend, *aid);
    if (term_requested()) end_on_term(*vm, false);

    rc = parse_job_file(*vm);
    if (rc) {
        gw_log("can't parse job file: %d\n", rc);
        tell_terminal_ending(!kelvo_file_or_symlink_exists("vbox_job.xml") ? "no vbox_job.xml here"
                             : rc == ERR_FOPEN ? "vbox_job.xml cannot be opened"
                                               : "vbox_job.xml cannot be read",
                             rc);
        kelvo_finish(rc);
    }
    gw_log("Detected: Minimum checkpoint interval (%f seconds)\n", vm->minimum_checkpoint_interval);
    if (vm->poll_every_second) {
        gw_log("Detected: VM state read every second\n");
    } else {
        gw_log("Detected: VM state read on change (at most %.0f s apart)\n", MAX_STATE_READ_GAP);
    }
    set_names(*vm, *aid, opts);
    finish_ended_job(*vm);
    if (term_requested()) end_on_term(*vm, false);
    if (vm->enable_shared_directory) {
        if (!vm->copy_to_shared.empty()) power_off_leftover_vm(*vm);
        prepare_shared_directory(*vm);
    }

    double checkpoint_cpu_time = 0;
    read_checkpoint(elapsed_time, checkpoint_cpu_time, *vm);
    if (vm->job_duration != 0 && elapsed_time > vm->job_duration) {
        // The job is over already: nothing is touched and nothing reported
        // to the client; one line says why for whoever reads the log. The
        // process ends here directly (no exit handlers or destructors while
        // the timer thread still runs), as every other ending does.
        gw_log(
            "Job duration already exceeded (elapsed time %f of %f seconds); exiting with status "
            "197.\n",
            elapsed_time, vm->job_duration);
        kelvo_disable_timer_thread = true;
        fflush(nullptr);
        _exit(197);
    }

    if (term_requested()) end_on_term(*vm, false);
    // A medium VM creation would fail on (after many commands) or, worse,
    // attach as a disk that boots nothing: the job cannot run as packaged.
    MEDIA_CHECK media = check_job_media(*vm);
    if (!media.usable) {
        for (const MEDIUM_CHECK& m : media.media) {
            if (m.state != MEDIUM_STATE::ok) gw_log("ERROR: %s.\n", medium_problem(m).c_str());
        }
        gw_log("ERROR: the job's media cannot be used as packaged; the job cannot run.\n");
        tell_terminal_ending("the job's media cannot be used as packaged", ERR_FILE_MISSING);
        kelvo_finish(ERR_FILE_MISSING);
    }

    rc = vm->run(checkpoint_cpu_time > 0);
    // A terminating signal during the start ends the job as a quit,
    // whatever the start gave: the VM may exist and run.
    if (term_requested()) end_on_term(*vm, true);
    if (rc) end_failed_start(*vm, rc, checkpoint_cpu_time);

    gw_log("Reporting VM Process ID to KELVO.\n");
    report_vm_pid(*vm, checkpoint_cpu_time);
    wait_until_online(*vm);

    set_floppy_image(*aid, *vm);
    vm->set_web_graphics_url();
    set_remote_desktop_info(*aid, *vm);
    write_checkpoint(elapsed_time, checkpoint_cpu_time, *vm);

    // The first pass applies the user's throttles.
    kelvo_status.reread_app_info = 1;
    monitoring_loop(*vm, *aid, checkpoint_cpu_time, 0, checkpoint_offset);
}
