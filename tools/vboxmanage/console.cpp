// Output and error shapes of the VBoxManage stand-in (see console.h).
#include "console.h"

#include <cstdio>
#include <map>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

namespace {

const std::map<std::string_view, std::string_view>& usages() {
    static const std::map<std::string_view, std::string_view> u = {
        {"list",
         "VBoxManage list [--long] systemproperties | hostinfo | extpacks | vms |\n"
         "                runningvms | hdds | ostypes\n"},
        {"showvminfo", "VBoxManage showvminfo <uuid|vmname> [--details] [--machinereadable]\n"},
        {"showhdinfo", "VBoxManage showhdinfo <uuid|filename>\n"},
        {"createvm",
         "VBoxManage createvm --name <name> [--groups <group>, ...]\n"
         "                    [--ostype <ostype>] [--register]\n"
         "                    [--basefolder <path>] [--uuid <uuid>]\n"},
        {"modifyvm",
         "VBoxManage modifyvm <uuid|vmname> [--description <text>] [--cpus <n>]\n"
         "                    [--memory <MB>] [--acpi on|off] [--ioapic on|off]\n"
         "                    [--boot<1-4> none|floppy|dvd|disk|net]\n"
         "                    [--nic<1-8> none|null|nat|bridged|intnet|hostonly|\n"
         "                               natnetwork|generic]\n"
         "                    [--cableconnected<1-8> on|off] [--nicspeed<1-8> <kbps>]\n"
         "                    [--natpf<1-8> [<name>],tcp|udp,[<hostip>],<hostport>,\n"
         "                                  [<guestip>],<guestport>]\n"
         "                    [--natpf<1-8> delete <name>] [--usb on|off]\n"
         "                    [--uart<1-4> off|<I/O base> <IRQ>] [--lpt<1-2> off|...]\n"
         "                    [--audio none|null|default|pulse|alsa|oss]\n"
         "                    [--clipboard disabled|hosttoguest|guesttohost|\n"
         "                                 bidirectional]\n"
         "                    [--draganddrop disabled|hosttoguest|guesttohost|\n"
         "                                   bidirectional]\n"
         "                    [--hwvirtex on|off] [--cpuexecutioncap <1-100>]\n"
         "                    [--vrde on|off] [--vrdeport <port>] [--vrdeextpack ...]\n"
         "                    [--vrdeauthtype null|external|guest]\n"
         "                    [--vrdeauthlibrary default|<name>]\n"},
        {"storagectl",
         "VBoxManage storagectl <uuid|vmname> --name <name>\n"
         "                    [--add ide|sata|scsi|floppy|sas|usb|pcie|virtio]\n"
         "                    [--controller LSILogic|LSILogicSAS|BusLogic|IntelAHCI|\n"
         "                                  PIIX3|PIIX4|ICH6|I82078|USB|NVMe|VirtIO]\n"
         "                    [--portcount <1-n>] [--hostiocache on|off]\n"
         "                    [--bootable on|off] [--remove]\n"},
        {"storageattach",
         "VBoxManage storageattach <uuid|vmname> --storagectl <name>\n"
         "                    [--port <number>] [--device <number>]\n"
         "                    [--type dvddrive|hdd|fdd]\n"
         "                    [--medium none|emptydrive|additions|<uuid|filename>]\n"
         "                    [--setuuid <uuid>] [--bandwidthgroup <name>|none]\n"},
        {"bandwidthctl",
         "VBoxManage bandwidthctl <uuid|vmname>\n"
         "                    add <name> --type disk|network --limit <MBps>[k|m|g|K|M|G] |\n"
         "                    set <name> --limit <MBps>[k|m|g|K|M|G] |\n"
         "                    remove <name> | list [--machinereadable]\n"},
        {"sharedfolder",
         "VBoxManage sharedfolder add <uuid|vmname> --name <name> --hostpath <hostpath>\n"
         "                    [--transient] [--readonly] [--automount]\n"
         "VBoxManage sharedfolder remove <uuid|vmname> --name <name> [--transient]\n"},
        {"registervm", "VBoxManage registervm <filename>\n"},
        {"unregistervm", "VBoxManage unregistervm <uuid|vmname> [--delete] [--delete-all]\n"},
        {"closemedium", "VBoxManage closemedium [disk|dvd|floppy] <uuid|filename> [--delete]\n"},
        {"startvm", "VBoxManage startvm <uuid|vmname>... [--type gui|headless|sdl|separate]\n"},
        {"controlvm",
         "VBoxManage controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|\n"
         "                    acpipowerbutton | setlinkstate<1-N> on|off |\n"
         "                    cpuexecutioncap <1-100>\n"},
        {"snapshot",
         "VBoxManage snapshot <uuid|vmname> take <name> [--description <desc>]\n"
         "                    [--live] | delete <uuid|snapname> |\n"
         "                    restore <uuid|snapname> | restorecurrent |\n"
         "                    list [--machinereadable]\n"},
        {"debugvm",
         "VBoxManage debugvm <uuid|vmname> statistics [--reset] [--descriptions]\n"
         "                    [--pattern <pattern>]\n"},
    };
    return u;
}

}  // namespace

// Covers more codes than console.h has constants for, so a code that appears only as a number
// still gets its name. A code outside the table is not an error: it comes back as text, for
// example 0x80bb0099 as "Unknown Status 0x80bb0099".
std::string result_code_name(uint32_t code) {
    static const std::map<uint32_t, std::string_view> names = {
        {0x80bb0001, "VBOX_E_OBJECT_NOT_FOUND"},
        {0x80bb0002, "VBOX_E_INVALID_VM_STATE"},
        {0x80bb0003, "VBOX_E_VM_ERROR"},
        {0x80bb0004, "VBOX_E_FILE_ERROR"},
        {0x80bb0005, "VBOX_E_IPRT_ERROR"},
        {0x80bb0006, "VBOX_E_PDM_ERROR"},
        {0x80bb0007, "VBOX_E_INVALID_OBJECT_STATE"},
        {0x80bb0008, "VBOX_E_HOST_ERROR"},
        {0x80bb0009, "VBOX_E_NOT_SUPPORTED"},
        {0x80bb000a, "VBOX_E_XML_ERROR"},
        {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE"},
        {0x80bb000c, "VBOX_E_OBJECT_IN_USE"},
        {0x80bb000d, "VBOX_E_PASSWORD_INCORRECT"},
        {0x80bb000e, "VBOX_E_MAXIMUM_REACHED"},
        {0x80bb000f, "VBOX_E_GSTCTL_GUEST_ERROR"},
        {0x80bb0010, "VBOX_E_TIMEOUT"},
        {0x80bb0011, "VBOX_E_DND_ERROR"},
        {0x80004005, "NS_ERROR_FAILURE"},
        {0x80070057, "NS_ERROR_INVALID_ARG"},
        {0x80070005, "E_ACCESSDENIED"},
        {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
        {0x80004002, "NS_ERROR_NO_INTERFACE"},
        {0x80004003, "NS_ERROR_INVALID_POINTER"},
        {0x80004004, "NS_ERROR_ABORT"},
        {0x8000ffff, "NS_ERROR_UNEXPECTED"},
        {0x8007000e, "NS_ERROR_OUT_OF_MEMORY"},
        {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED"},
        {0x800706be, "NS_ERROR_CALL_FAILED"},
        {0x80520015, "NS_ERROR_FILE_ACCESS_DENIED"},
        {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
        {0x800706ba, "RPC_S_SERVER_UNAVAILABLE"},
    };
    auto it = names.find(code);
    if (it != names.end()) return std::string(it->second);
    // The longest result is 17 characters of text, 8 hex digits and the terminator, 26 bytes in
    // all, so it fits.
    char buf[32];
    snprintf(buf, sizeof buf, "Unknown Status 0x%08x", code);
    return buf;
}

// The text is recorded before it is written, so out_text() holds all of it even when the write
// fails because the reader has gone.
void Console::out(std::string_view text) {
    out_.append(text);
    emit(1, text);
}

void Console::err(std::string_view text) {
    err_.append(text);
    emit(2, text);
}

// Arms one pause; calling it again replaces the earlier one. With `bytes` 0 the pause comes before
// the first byte of the next write. The threshold must not lie below what has already been
// written, because emit() subtracts written_ from it in unsigned arithmetic.
void Console::stall_after(size_t bytes, double seconds) {
    stall_at_ = bytes;
    stall_s_ = seconds;
    stall_pending_ = true;
}

// Used both by emit() on reaching the threshold and at the end of the output. Whichever comes
// first takes the pause; with nothing armed, or after the pause is over, it returns at once.
void Console::finish() {
    if (!stall_pending_) return;
    // Cleared before the sleep, so the pause happens only once per stall_after().
    stall_pending_ = false;
    sleep_seconds(stall_s_);
}

// Splits the text that reaches the threshold: the part up to it goes out, the pause follows, then
// the rest. With stall_at_ 10, written_ 6 and 8 bytes of text, 4 bytes go out, the pause runs, the
// other 4 follow and written_ ends at 14.
void Console::emit(int fd, std::string_view text) {
    // A write error (a closed pipe) must not stop the command.
    if (stall_pending_ && written_ + text.size() >= stall_at_) {
        // While a pause is pending, a write that stays short of the threshold leaves written_
        // below stall_at_, so this difference does not wrap. It is also no larger than the text,
        // as the condition above ensures.
        size_t head = stall_at_ - written_;
        write_all(fd, text.data(), head);
        written_ += head;
        text.remove_prefix(head);
        // A text that ends exactly on the threshold pauses here too, before the command goes on,
        // and the write below then has nothing left to send.
        finish();
    }
    write_all(fd, text.data(), text.size());
    // Counts the bytes handed over, whether or not the write succeeded, so the position of the
    // pause does not depend on the reader.
    written_ += text.size();
}

// Joins the prefixed lines into one string, so a message of several lines reaches err() in a
// single call and is not split up by other output of this process.
void Console::error_lines(std::string_view text) {
    std::string all;
    for (const auto& line : split(text, '\n')) all += "VBoxManage: error: " + line + "\n";
    err(all);
}

// The order is fixed: the message lines, the Details line, then the Context line if there is one.
// Code 0x80bb0001 from "MachineWrap" and "IMachine" gives "Details: code VBOX_E_OBJECT_NOT_FOUND
// (0x80bb0001), component MachineWrap, interface IMachine, callee nsISupports". The returned 1
// lets a handler end with `return con.fail(e)`.
int Console::fail(const ComError& e) {
    char code[16];
    snprintf(code, sizeof code, "0x%08x", e.code);
    std::string all;
    for (const auto& line : split(e.text, '\n')) all += "VBoxManage: error: " + line + "\n";
    all += "VBoxManage: error: Details: code " + result_code_name(e.code) + " (" + code +
           "), component " + e.component + ", interface " + e.interface;
    if (e.callee) all += ", callee nsISupports";
    all += "\n";
    // The context is not split as the text is, so it gets one prefix and should be a single line.
    if (!e.context.empty()) all += "VBoxManage: error: Context: " + e.context + "\n";
    err(all);
    return 1;
}

int Console::syntax(std::string_view message, std::string_view command) {
    // As VirtualBox does: the usage of the sub-command, then the complaint.
    std::string u = usage_text(command);
    // For a sub-command without an entry usage_text() returns an empty string; the "Usage:"
    // heading is then dropped too, leaving the logo and the complaint.
    std::string all = logo_ + (u.empty() ? "" : "Usage:\n\n" + u + "\n");
    all += "VBoxManage: error: " + std::string(message) + "\n";
    err(all);
    return 2;
}

// Prints the finished row in one go; no work is tracked here. Being on standard error, it also
// counts towards the pause threshold.
void Console::progress() {
    err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

// An empty name asks for everything, while an unknown name gives an empty string, which syntax()
// relies on to tell that there is no usage to show.
std::string usage_text(std::string_view command) {
    const auto& u = usages();
    if (!command.empty()) {
        auto it = u.find(command);
        return it == u.end() ? std::string() : std::string(it->second);
    }
    std::string all =
        "Usage:\n\n"
        "VBoxManage [<general option>] <command>\n\n"
        "General Options:\n\n"
        "  [-V|--version]            print version number and exit\n"
        "  [-q|--nologo]             suppress the logo\n\n"
        "Commands:\n\n";
    // Runs in the map's sorted order, from bandwidthctl to unregistervm, with a blank line after
    // each entry.
    for (const auto& [name, text] : u) all += std::string(text) + "\n";
    return all;
}

}  // namespace vboxsim
