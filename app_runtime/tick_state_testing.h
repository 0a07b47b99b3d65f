// Test support for driving the timer's tick without the thread: puts every
// value the tick reads back to a fresh start with block attached as the
// client's shared block (all slots empty) and the driver's options (owns the
// slot, watches the heartbeat, reads the control channel; the runtime acts
// on nothing itself and sends no status). Single-threaded use only; the
// caller keeps block and handle alive while the tick runs and resets
// app_client_shm afterwards.
#pragma once

#include <cstring>

#include "app_ipc.h"
#include "kelvo_internal.h"

inline void reset_tick_state(SHM_BLOCK& block, APP_CLIENT_SHM& handle) {
    using namespace kelvo_rt;
    memset(static_cast<void*>(&block), 0, sizeof block);
    handle.shm = &block;
    app_client_shm = &handle;
    standalone = false;
    options = KELVO_OPTIONS();
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.handle_control = 1;
    kelvo_status = KELVO_STATUS();
    aid.clear();
    client_pid = 0;
    fraction_done_start = 0;
    fraction_done_end = 1;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 300;
    time_until_checkpoint = 300;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;
    finishing = false;
    kelvo_disable_timer_thread = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    fraction_done = -1;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    app_min_checkpoint_period = 0;
    reset_side_messages();
}
