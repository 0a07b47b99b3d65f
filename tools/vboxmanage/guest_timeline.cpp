// The simulated guest at run time (see guest_timeline.h).
#include "guest_timeline.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os_util.h"
#include "shared_files.h"
#include "text_util.h"

namespace vboxsim {

namespace {

// The floppy exchange image: the host-to-guest text from offset 0, the
// guest-to-host text from kFloppyOut, one flag byte for each direction.
constexpr off_t kFloppyOut = 14335, kFloppyInFlag = 28670, kFloppyOutFlag = 28671;
// Each text area is 14335 bytes, so the second ends at 2 * 14335 = 28670, exactly where the two
// flag bytes begin.
constexpr size_t kFloppyArea = 14335;

}  // namespace

// Only stores the description and paths; start or resume_at must follow to set the clock and the
// position in the timeline. An empty path stands for no shared folder or no floppy drive.
void GuestTimeline::set_guest(GuestDescription guest, std::string shared_folder,
                              std::string floppy) {
    guest_ = std::move(guest);
    shared_ = std::move(shared_folder);
    floppy_ = std::move(floppy);
}

// Starting at 0 skips nothing, so "at 0" events fire in the first step. Starting later treats
// events up to that time as done: with events at 1.5, 5 and 6, start(5) continues with the one at
// 6.
void GuestTimeline::start(double guest_time) {
    size_t next = 0;
    while (next < guest_.events.size() && guest_time > 0 && guest_.events[next].at <= guest_time)
        ++next;
    resume_at(guest_time, next);
}

// Takes the position apart from the time, because a wait-for can hold events back whose time has
// passed. Progress and chatter are due at once after a resume.
void GuestTimeline::resume_at(double guest_time, size_t next_event) {
    time_ = guest_time;
    next_event_ = std::min(next_event, guest_.events.size());
    next_progress_ = guest_time;
    next_chatter_ = guest_time;
    share_ = guest_.cpu_share;
    tx_rate_ = guest_.net_tx;
    rx_rate_ = guest_.net_rx;
    // The rates the timeline had set by then.
    for (size_t i = 0; i < next_event_; ++i) {
        // Only the rates are replayed, the last setting winning; firing the old events again would
        // repeat their writes and log lines.
        const GuestEvent& ev = guest_.events[i];
        if (ev.action == GuestAction::Cpu) share_ = ev.a;
        if (ev.action == GuestAction::Net) {
            tx_rate_ = ev.a;
            rx_rate_ = ev.b;
        }
    }
}

// Moves the guest's clock by the time since the last call and returns the seconds added. The first
// call adds none, and one call adds at most 1, so a host stall of 5 seconds costs the guest 4.
double GuestTimeline::tick(bool running) {
    double now = mono_now();
    double dt = last_tick_ < 0 ? 0 : std::min(now - last_tick_, 1.0);
    // Updated while the VM is not running too, so that a pause is not added to the guest's time
    // afterwards.
    last_tick_ = now;
    if (!running || dt <= 0) return 0;
    time_ += dt;
    return dt;
}

// Fires the events that are due and returns true as soon as one stops or pauses the VM. Later
// events then stay pending, and progress and chatter are left out for that step.
bool GuestTimeline::step() {
    while (next_event_ < guest_.events.size() && guest_.events[next_event_].at <= time_) {
        const GuestEvent& ev = guest_.events[next_event_];
        // The timeline holds here until the name appears; later events
        // then fire at once if their time has come.
        if (ev.action == GuestAction::WaitFor &&
            (shared_.empty() || !path_exists(shared_ + "/" + ev.file)))
            break;
        // Advanced before firing, so an event that pauses the VM is not fired again when stepping
        // goes on.
        ++next_event_;
        if (fire(ev)) return true;
    }
    write_progress();
    write_chatter();
    return false;
}

// The helpers return 0 or an errno value; a failure becomes a guest log line and the timeline goes
// on.
void GuestTimeline::shared_file(const GuestEvent& ev) {
    if (shared_.empty()) {
        host_.guest_line("no shared folder for " + ev.file);
        return;
    }
    int err = 0;
    switch (ev.action) {
        case GuestAction::Write:
            err = shared_write(shared_, ev.file, ev.text, SharedWrite::Replace);
            break;
        case GuestAction::Append:
            err = shared_write(shared_, ev.file, ev.text, SharedWrite::Append);
            break;
        case GuestAction::WritePart:
            err = shared_write(shared_, ev.file, ev.text, SharedWrite::InPlace);
            break;
        case GuestAction::Symlink:
            err = shared_symlink(shared_, ev.file, ev.text);
            break;
        case GuestAction::Fifo:
            err = shared_fifo(shared_, ev.file);
            break;
        case GuestAction::Mkdir:
            err = shared_mkdir(shared_, ev.file);
            break;
        case GuestAction::BigFile:
            // The parser admits only whole sizes up to 1 TiB, so the conversion is exact.
            err = shared_sized_file(shared_, ev.file, static_cast<long long>(ev.a));
            break;
        default:
            return;
    }
    if (err != 0) host_.guest_line("cannot make " + ev.file + ": " + strerror(err));
}

void GuestTimeline::floppy_read(const std::string& copy_to) {
    if (floppy_.empty()) {
        host_.guest_line("floppy: no floppy drive");
        return;
    }
    auto data = read_file_prefix(floppy_, kFloppyArea);
    if (!data) {
        host_.guest_line("floppy: cannot read the floppy image");
        return;
    }
    // The text ends at the first NUL; if there is none, the whole area is text.
    std::string text = data->substr(0, data->find('\0'));
    int shown = 0;
    for (const auto& line : split(text, '\n')) {
        // The limits of 40 lines and 200 bytes a line apply to the log only; the copy in the
        // shared folder gets the full text.
        if (++shown > 40) break;
        host_.guest_line("floppy: " + line.substr(0, 200));
    }
    // Cleared only after the text has been read, so a failed read leaves the flag as it was.
    write_at(floppy_, kFloppyInFlag, std::string(1, '\0'));
    if (!copy_to.empty() && !shared_.empty())
        shared_write(shared_, copy_to, text, SharedWrite::Replace);
}

void GuestTimeline::floppy_write(const std::string& text) {
    if (floppy_.empty()) {
        host_.guest_line("floppy: no floppy drive");
        return;
    }
    // Cut to 14334 bytes so that at least one NUL ends the text. Padding to the full area wipes
    // what a longer earlier message left behind.
    std::string area = text.substr(0, kFloppyArea - 1);
    area.resize(kFloppyArea, '\0');
    write_at(floppy_, kFloppyOut, area);
    // Set after the text is written, so a reader that waits for the flag does not find a
    // half-written message.
    write_at(floppy_, kFloppyOutFlag, std::string(1, '\1'));
}

// Returns true only for the four actions that stop or pause the VM, which tells step() to end.
// Running out of memory is just a log line here, and the guest runs on.
bool GuestTimeline::fire(const GuestEvent& ev) {
    switch (ev.action) {
        case GuestAction::Log:
            host_.guest_line(ev.text);
            break;
        case GuestAction::VmLog:
            host_.hypervisor_line(ev.text);
            break;
        case GuestAction::Write:
        case GuestAction::Append:
        case GuestAction::WritePart:
        case GuestAction::Symlink:
        case GuestAction::Fifo:
        case GuestAction::Mkdir:
        case GuestAction::BigFile:
            shared_file(ev);
            break;
        case GuestAction::WaitFor:
            break;  // held in step() until its name exists
        case GuestAction::Cpu:
            share_ = ev.a;
            break;
        case GuestAction::Net:
            tx_rate_ = ev.a;
            rx_rate_ = ev.b;
            break;
        case GuestAction::FloppyRead:
            floppy_read(ev.file);
            break;
        case GuestAction::FloppyWrite:
            floppy_write(ev.text);
            break;
        case GuestAction::Oom:
            host_.guest_line("EXIT_OUT_OF_MEMORY");
            break;
        case GuestAction::PowerOff:
            host_.guest_power_off();
            return true;
        case GuestAction::Guru:
            host_.guest_guru();
            return true;
        case GuestAction::UnloggedPause:
            host_.guest_unlogged_pause();
            return true;
        case GuestAction::Abort:
            host_.guest_abort();
            return true;
    }
    return false;
}

// Writes min(1, time / duration): with a duration of 20, guest time 5 gives "0.250000". After a
// long step it writes once and moves the due time past the clock, so missed intervals are not made
// up.
void GuestTimeline::write_progress() {
    if (!guest_.progress) return;
    const ProgressSpec& p = *guest_.progress;
    // The small tolerance keeps rounding in the summed times from delaying a write that is due
    // now.
    if (time_ + 1e-9 < next_progress_) return;
    if (!shared_.empty()) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.6f\n", std::min(1.0, time_ / p.duration));
        shared_write(shared_, p.file, buf, SharedWrite::Replace);
    }
    while (next_progress_ <= time_ + 1e-9) next_progress_ += p.interval;
}

// Runs on the same schedule as write_progress but needs no shared folder. However many intervals
// have passed, one call logs one line, so the numbers have no gaps.
void GuestTimeline::write_chatter() {
    if (!guest_.chatter) return;
    const ChatterSpec& c = *guest_.chatter;
    if (time_ + 1e-9 < next_chatter_) return;
    host_.guest_line(c.text + " " + std::to_string(++chatter_lines_));
    while (next_chatter_ <= time_ + 1e-9) next_chatter_ += c.interval;
}

}  // namespace vboxsim
