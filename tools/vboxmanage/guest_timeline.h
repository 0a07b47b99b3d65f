// The simulated guest at run time: its clock, its timeline of events, its
// progress file and console chatter, its files in the shared folder and its
// side of the floppy exchange image. Both hypervisor stand-ins run it (the
// VBoxManage stand-in's VM process and the fake qemu-system-x86_64), each
// with its own idea of where the guest's lines go and what its endings do:
// that is the GuestHost they hand in.
//
// The clock counts guest seconds: the host adds only time the VM spent
// running, so the guest stands still while paused or saved, and a restore
// starts it from the saved value. Not thread-safe: one thread owns both.
#pragma once

#include <cstddef>
#include <string>

#include "guest.h"

namespace vboxsim {

// What the guest's actions reach beyond its own files.
class GuestHost {
  public:
    virtual ~GuestHost() = default;
    // A line the guest writes on its console (VirtualBox: a "Guest Log:"
    // line of VBox.log; QEMU: a line of the serial console).
    virtual void guest_line(const std::string& text) = 0;
    // A line of the hypervisor's own log ("at T vmlog").
    virtual void hypervisor_line(const std::string& line) = 0;
    // The guest's endings and stops; each ends the timeline's pass.
    virtual void guest_power_off() = 0;
    virtual void guest_guru() = 0;
    virtual void guest_abort() = 0;
    virtual void guest_unlogged_pause() = 0;
};

class GuestTimeline {
  public:
    explicit GuestTimeline(GuestHost& host) : host_(host) {}
    GuestTimeline(const GuestTimeline&) = delete;
    GuestTimeline& operator=(const GuestTimeline&) = delete;

    // The guest and where its files are: `shared_folder` for its file
    // actions and progress ("" = none: those actions log that instead),
    // `floppy` the exchange image ("" = no floppy drive).
    void set_guest(GuestDescription guest, std::string shared_folder, std::string floppy);

    // Starts the clock at `guest_time` (0 on a fresh boot): the events due
    // by then are passed over, and the progress and chatter start there.
    void start(double guest_time);
    // Starts the clock at `guest_time` with the timeline at event
    // `next_event` (a saved position: a timeline held at a "wait-for" is
    // behind its clock).
    void resume_at(double guest_time, size_t next_event);

    // Moves the clock on by the wall time since the last tick when the VM
    // ran meanwhile (`running`), by at most a second (a stalled process
    // does not jump); the first tick only starts the count. Returns the
    // seconds added.
    double tick(bool running);

    // One pass of a running guest: fires the events that are due (held at
    // a "wait-for" whose name does not exist yet), then writes the progress
    // file and the chatter when they are due. True when an event stopped
    // the guest (power-off, guru, abort, unlogged pause): the pass ended
    // there, without progress or chatter.
    bool step();

    double time() const { return time_; }
    size_t next_event() const { return next_event_; }
    const GuestDescription& guest() const { return guest_; }
    const std::string& shared_folder() const { return shared_; }
    // What "cpu" and "net" set, changed by the timeline's own events.
    double cpu_share() const { return share_; }
    double tx_rate() const { return tx_rate_; }
    double rx_rate() const { return rx_rate_; }

  private:
    // Fires one event; true when it stopped the guest.
    bool fire(const GuestEvent& ev);
    void shared_file(const GuestEvent& ev);
    void floppy_read(const std::string& copy_to);
    void floppy_write(const std::string& text);
    void write_progress();
    void write_chatter();

    GuestHost& host_;
    GuestDescription guest_;
    std::string shared_, floppy_;
    double time_ = 0;
    double last_tick_ = -1;  // monotonic; -1 before the first tick
    size_t next_event_ = 0;
    double next_progress_ = 0;
    double next_chatter_ = 0;
    unsigned long chatter_lines_ = 0;
    double share_ = 0, tx_rate_ = 0, rx_rate_ = 0;
};

}  // namespace vboxsim
