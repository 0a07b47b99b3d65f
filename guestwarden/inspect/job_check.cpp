// The job check: the package's facts gathered once, judged by pure rules,
// printed like the host check. See job_check.h.
#include "job_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "filesys.h"
#include "guest_files.h"
#include "host_check.h"
#include "hypervisor_choice.h"
#include "kelvo_api.h"
#include "log_bounds.h"
#include "miofile.h"
#include "qemu_launch.h"
#include "startup_rules.h"
#include "unique_fd.h"
#include "vbox.h"
#include "vbox_output.h"

namespace {

// gather_job_facts reads one byte more than this, so a file of exactly 1048576 bytes is still
// accepted and one of 1048577 is reported as too large.
constexpr long MAX_JOB_FILE = 1L << 20;  // far beyond any job description
constexpr int PORT_MAX = 65535;

// Builds one finding. The initialiser fills HOST_CHECK_ITEM by position, so the order here has to
// follow the order of its members. An `action` left out stays empty, as in the findings that have
// nothing to advise.
HOST_CHECK_ITEM item(std::string name, std::string label, CHECK_STATUS status, std::string detail,
                     std::string action = "") {
    return HOST_CHECK_ITEM{std::move(name), std::move(label), status, std::move(detail),
                           std::move(action)};
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Taken from job_elements() at each call, so an element added to that table is offered as a "did
// you mean" suggestion without a second list to keep up.
std::vector<std::string> element_names() {
    std::vector<std::string> names;
    for (const JOB_ELEMENT& e : job_elements()) names.emplace_back(e.name);
    return names;
}

// The element's name without the slash of an empty-element tag.
std::string tag_name(const std::string& item) {
    // For example "enable_network/" gives "enable_network", while "os_name" comes back unchanged.
    // Callers that need to know whether an end tag is still to come look at the slash themselves,
    // because it is gone from the result.
    if (!item.empty() && item.back() == '/') return item.substr(0, item.size() - 1);
    return item;
}

// Turns a byte offset into the position a person can look up. The offset has to count from the
// start of f.job_text, the text the reader was given, or the line and column would point
// elsewhere.
std::string where(const JOB_FACTS& f, long offset) {
    TEXT_POSITION at = text_position(f.job_text, offset);
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

// The advice for a value that did not read, by the type it should have had. The strings hold the
// placeholder NAME, which with_name replaces; a type without a case of its own gets the advice for
// text.
const char* how_to_write(JOB_VALUE type) {
    switch (type) {
        case JOB_VALUE::boolean:
            return "write <NAME/> to switch it on, or the value 0 or 1";
        case JOB_VALUE::integer:
            return "write a whole number, as in <NAME>80</NAME>";
        case JOB_VALUE::real:
            return "write a number of seconds, as in <NAME>3600</NAME>";
        default:
            return "write its text between <NAME> and </NAME>";
    }
}

// Replaces each NAME in the pattern: "write its text between <NAME> and </NAME>" with os_name
// gives "write its text between <os_name> and </os_name>". The search starts from the beginning
// again after each replacement, so `name` must not itself contain NAME, or the loop would not end.
std::string with_name(const char* pattern, const std::string& name) {
    std::string out = pattern;
    for (size_t p; (p = out.find("NAME")) != std::string::npos;) out.replace(p, 4, name);
    return out;
}

// An element whose start tag has no end tag: `offset` is that of its '<'.
struct OPEN_ELEMENT {
    std::string name;
    long offset = 0;
    // The tag right after its start tag was an end tag of another name: a
    // misspelt end tag rather than one left out.
    bool misspelt_end = false;
};

// The elements of `text` that are opened and never closed, outermost first,
// by the tags alone: an end tag closes the nearest open element of its name
// and every element opened inside it (those are left open); one that closes
// nothing open is not this scan's business (the reader reports it).
// Declarations, comments and CDATA sections are passed over. Any text is
// accepted; at most MAX_OPEN are tracked, which no job file comes near.
std::vector<OPEN_ELEMENT> unclosed_elements(std::string_view text) {
    // With this many elements open, further start tags are not recorded, which bounds the memory
    // that a text made of start tags alone can take.
    constexpr size_t MAX_OPEN = 256;
    // `open` is the stack of elements still waiting for their end tag, innermost at the back.
    // `unclosed` collects those that an enclosing end tag has cut off. In "<a><b><c></b></a>",
    // </b> moves c to `unclosed` and takes b off the stack, then </a> takes off a, so the result
    // is c alone.
    std::vector<OPEN_ELEMENT> open, unclosed;
    bool just_opened = false;  // the last tag was the start tag of open.back()
    // Returns the position just behind `end`, or the end of the text when `end` does not occur. In
    // the second case the next search for '<' finds nothing, so an unfinished comment or CDATA
    // section ends the scan.
    auto skip_past = [&](size_t from, std::string_view end) {
        size_t at = text.find(end, from);
        return at == std::string_view::npos ? text.size() : at + end.size();
    };
    // Each way through the body moves `i` forward before the next search, which starts at `i`
    // itself. A `continue` added above that step would find the same '<' again for ever.
    for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
        std::string_view rest = text.substr(i);
        // Comments and CDATA sections are recognised before the general tag, because they may hold
        // '<' and '>' that open or close nothing. The search for the end starts behind the four
        // opening characters, so the dashes of "<!--" are not taken for part of "-->".
        if (rest.starts_with("<!--")) {
            i = skip_past(i + 4, "-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
            continue;
        }
        size_t close = text.find('>', i);
        if (close == std::string_view::npos) break;  // the reader says where the file ends
        std::string_view tag = text.substr(i + 1, close - i - 1);
        // The offset of '<' is kept here because `i` moves behind the tag on the next line, before
        // the start tag is recorded.
        size_t start = i;
        i = close + 1;
        // The test for an empty tag comes first, since tag[0] and tag.back() below need at least
        // one character; "<>" is passed over here.
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        bool end_tag = tag[0] == '/';
        bool empty_element = tag.back() == '/';
        if (end_tag) tag.remove_prefix(1);
        // The name stops at white space or a slash, so "<app version='1'>" yields app. With
        // neither present find_first_of gives npos, and substr then takes the whole tag.
        size_t name_end = tag.find_first_of(" \t\r\n/");
        std::string name(tag.substr(0, name_end));
        // The flag is read and cleared before the tag is sorted out, so an empty-element tag in
        // between also ends the "right after" relation. For "<a><b/></c>" the end tag </c>
        // therefore does not mark a as misspelt.
        bool follows_start = just_opened;
        just_opened = false;
        if (name.empty() || empty_element) continue;
        if (!end_tag) {
            if (open.size() < MAX_OPEN) open.push_back({name, static_cast<long>(start)});
            // False once the stack is full, because the back of `open` may then be a different
            // element from the one just seen.
            just_opened = open.size() < MAX_OPEN;
            continue;
        }
        bool closed = false;
        // Searches from the innermost element outwards for the nearest one of that name. The
        // decrement inside the condition lets the unsigned index reach 0 without wrapping into the
        // body.
        for (size_t k = open.size(); k-- > 0 && !closed;) {
            if (open[k].name != name) continue;
            // Starts one behind k: element k is the one being closed, and those after it were
            // opened inside it and have lost their chance of an end tag.
            unclosed.insert(unclosed.end(), open.begin() + static_cast<long>(k) + 1, open.end());
            open.resize(k);
            closed = true;
        }
        // For "<os_name>x</os_nme>" the end tag closes nothing and directly follows the start tag,
        // so os_name is marked misspelt. open.back() exists here: follows_start means the tag
        // before was pushed, and nothing has been taken off since.
        if (!closed && follows_start) open.back().misspelt_end = true;
    }
    unclosed.insert(unclosed.end(), open.begin(), open.end());
    // Elements cut off by an enclosing end tag were collected before those still open at the end.
    // In "<a><b><c></b>" c is collected first and a last; sorting by offset puts a in front again.
    // evaluate_job relies on this order when it takes the last entry as the innermost.
    std::sort(unclosed.begin(), unclosed.end(),
              [](const OPEN_ELEMENT& a, const OPEN_ELEMENT& b) { return a.offset < b.offset; });
    return unclosed;
}

// "<NAME> opened at line L is never closed".
std::string never_closed(const JOB_FACTS& f, const OPEN_ELEMENT& e) {
    // One character past '<' is still on the same line, and the line is all that is used of the
    // position.
    TEXT_POSITION at = text_position(f.job_text, e.offset + 1);
    return "<" + e.name + "> opened at line " + std::to_string(at.line) + " is never closed";
}

// The open element of that name, or null.
const OPEN_ELEMENT* open_element(const std::vector<OPEN_ELEMENT>& open, const std::string& name) {
    // Returns the first match, which is the earliest in the file as the list is sorted by offset.
    // The pointer goes into `open` and is good for as long as that vector is left unchanged.
    for (const OPEN_ELEMENT& e : open) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// The reader's notes as findings. An unknown element is reported once:
// the text and the end tag the reader passes over after it are its own, and
// so is the end tag after a value that did not read.
void all_reading_items(const JOB_FACTS& f, const std::vector<OPEN_ELEMENT>& open,
                       std::vector<HOST_CHECK_ITEM>& items) {
    // A name enters when its start tag gives a finding and leaves when its end tag turns up. With
    // <foo>1</foo> the start tag is reported, the text 1 is skipped because the note before it is
    // foo, and /foo is erased here without a second finding.
    std::set<std::string> reported;  // names whose end tag belongs to a finding
    std::vector<std::string> known = element_names();
    const JOB_FILE_NOTE* previous = nullptr;
    for (const JOB_FILE_NOTE& n : f.reading.notes) {
        // `previous` moves on before the switch, so notes that are skipped with `continue` still
        // count as the note before the next one.
        const JOB_FILE_NOTE* before = previous;
        previous = &n;
        std::string at = where(f, n.offset);
        switch (n.kind) {
            case JOB_FILE_NOTE::unexpected_text:
                if (before && before->kind == JOB_FILE_NOTE::unknown_tag &&
                    reported.count(before->item)) {
                    continue;  // the unknown element's value
                }
                items.push_back(
                    item("text", "vbox_job.xml text", CHECK_STATUS::warning,
                         at + ": text " + quoted(n.item) + " directly inside <vbox_job> is ignored",
                         "remove it, or put it inside the element it belongs to"));
                break;
            case JOB_FILE_NOTE::unknown_tag: {
                if (n.item[0] == '/') {
                    // erase() returns how many names it removed, so the same call asks whether
                    // this end tag belongs to an earlier finding and uses it up. A further </foo>
                    // is then reported as closing nothing.
                    if (reported.erase(n.item.substr(1))) continue;
                    items.push_back(item("element", "vbox_job.xml element", CHECK_STATUS::problem,
                                         at + ": the end tag <" + n.item + "> closes no element",
                                         "remove it, or write the start tag it closes"));
                    break;
                }
                std::string name = tag_name(n.item);
                // An empty-element tag has no end tag to come. Recording its name would silence a
                // later stray end tag of that name.
                if (n.item.back() != '/') reported.insert(name);
                std::string near = nearest_name(name, known);
                items.push_back(
                    item("element", "vbox_job.xml element", CHECK_STATUS::problem,
                         at + ": <" + name + "> is not an element of vbox_job.xml; the program " +
                             "ignores it" + (near.empty() ? "" : " (did you mean <" + near + ">?)"),
                         near.empty() ? "remove it; docs/job-file.md lists the elements"
                                      : "rename it to <" + near + ">"));
                break;
            }
            case JOB_FILE_NOTE::unreadable_value: {
                std::string name = tag_name(n.item);
                // Text stands if the name is not in the table, so the message and the advice have
                // a type to name in that case too.
                JOB_VALUE type = JOB_VALUE::text;
                for (const JOB_ELEMENT& e : job_elements()) {
                    if (name == e.name) type = e.type;
                }
                if (n.item.back() != '/') reported.insert(name);
                const OPEN_ELEMENT* e = open_element(open, name);
                // An element that was left open is reported at its start tag, with the end tag to
                // add. After a misspelt end tag the general message below is used instead, as it
                // names both possible causes: the value itself and the end tag.
                if (e && !e->misspelt_end) {
                    items.push_back(item("value", "<" + name + ">", CHECK_STATUS::problem,
                                         never_closed(f, *e) + "; the program keeps the default",
                                         "close it with </" + name + ">"));
                    break;
                }
                items.push_back(item("value", "<" + name + ">", CHECK_STATUS::problem,
                                     at + ": the value of <" + name + "> could not be read as " +
                                         job_value_name(type) + ", or its end tag is not </" +
                                         name + ">; the program keeps the default",
                                     with_name(how_to_write(type), name)));
                break;
            }
            case JOB_FILE_NOTE::dropped_rule:
                // A rule cut off by the end of the file is the open element
                // the job file's finding names.
                if (f.parse_result != 0 && open_element(open, "port_forward")) break;
                items.push_back(
                    item("port_forward", "<port_forward>", CHECK_STATUS::problem,
                         at + ": the rule adds no port forwarding: " + n.detail,
                         "give <host_port> and <guest_port> (1-65535, with <nports> ports each "
                         "staying in that range)"));
                break;
        }
    }
}

// The reading's findings, the first few of each kind in full and then one
// "and N more" line per kind, so a file of many thousand alike mistakes makes
// a report of a few lines.
void reading_items(const JOB_FACTS& f, const std::vector<OPEN_ELEMENT>& open,
                   std::vector<HOST_CHECK_ITEM>& items) {
    // Everything is collected first and copied under the limits afterwards. `firsts` points into
    // this vector, so it must not grow or shrink once the loop below has started.
    std::vector<HOST_CHECK_ITEM> all;
    all_reading_items(f, open, all);
    std::map<std::string, REPEAT_BOUND> bounds;  // by the finding's name
    std::vector<const HOST_CHECK_ITEM*> firsts;  // the first of each name, in order
    for (const HOST_CHECK_ITEM& i : all) {
        // try_emplace leaves a bound that is already there untouched, so the count goes on across
        // all findings of one name; `first` is true just for the finding that made the entry.
        auto [it, first] = bounds.try_emplace(i.name, REPEAT_BOUND{JOB_LOG_REPEATS});
        if (first) firsts.push_back(&i);
        if (it->second.take()) items.push_back(i);
    }
    for (const HOST_CHECK_ITEM* i : firsts) {
        // The summary lines come after the findings kept in full, in the order the kinds first
        // appeared. They take the status of the first finding of their kind, so a summary of
        // problems is a problem as well.
        if (long n = bounds[i->name].more()) {
            items.push_back(item(i->name.c_str(), i->label.c_str(), i->status,
                                 "and " + std::to_string(n) + " more like the above",
                                 "mend them all alike"));
        }
    }
    // Notes beyond the reader's limit have not been judged, so they count as a problem: a package
    // cannot be reported as ready while part of its job file is unexamined.
    if (f.reading.notes_not_kept) {
        items.push_back(item("notes", "vbox_job.xml", CHECK_STATUS::problem,
                             "and " + std::to_string(f.reading.notes_not_kept) +
                                 " more things the reader passed over, beyond the first " +
                                 std::to_string(MAX_JOB_NOTES) + " (not examined)",
                             "mend the ones above and check again"));
    }
}

// Digits alone, one to nine of them: "2048" passes, while "", "-5", "2 GB" and "1234567890" do
// not. The largest value, 999999999, fits a 32-bit long, so callers may convert with atol or
// atoll. Zero passes and has to be tested by the caller.
bool is_whole_number(const std::string& s) {
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the job may run under VirtualBox: unless it asks for QEMU alone.
bool may_run_under_virtualbox(const VBOX_VM& vm) {
    // A request that is not understood counts as VirtualBox here, in agreement with the finding
    // hypervisor_items writes for it.
    return parse_hypervisor_request(vm.hypervisor) != HYPERVISOR_REQUEST::qemu;
}

// The Linux driver the guest needs for the disk controller QEMU puts in
// front of its disks (the launch's mapping of <vm_disk_controller_type>).
std::string controller_driver(const std::string& type) {
    // Whatever is neither sata nor scsi, the empty string included, is described as the ide
    // controller.
    if (type == "sata") return "the sata controller (AHCI: ahci)";
    if (type == "scsi") {
        return "the scsi controller (QEMU's LSI 53C895A: sym53c8xx, where VirtualBox's LsiLogic "
               "needs mptspi)";
    }
    return "the ide controller (PIIX IDE: ata_piix)";
}

// Rounds up to whole units of 1048576 bytes: 0 gives 0, 1 byte gives 1, 1048576 bytes give 1 and
// 1048577 give 2. A small disk is therefore not shown as 0 MB.
long long megabytes(long long bytes) {
    return (bytes + (1 << 20) - 1) >> 20;
}

// What <hypervisor> asks for, and for QEMU what the image must do and what
// the job then goes without.
void hypervisor_items(const JOB_FACTS& f, std::vector<HOST_CHECK_ITEM>& items) {
    const VBOX_VM& vm = *f.vm;
    HYPERVISOR_REQUEST request = parse_hypervisor_request(vm.hypervisor);
    const char* label = "<hypervisor>";
    // A request that is not understood ends here: the job would run under VirtualBox, so none of
    // the notes about QEMU below apply to it.
    if (request == HYPERVISOR_REQUEST::invalid) {
        items.push_back(item("hypervisor", label, CHECK_STATUS::problem,
                             quoted(vm.hypervisor) +
                                 " is not virtualbox, qemu or auto: the program notes it in the "
                                 "log and runs the job under VirtualBox",
                             "write virtualbox, qemu or auto"));
        return;
    }
    // A job that asks for VirtualBox gets no finding here. From this point QEMU may run the job,
    // alone or as the second choice.
    if (request != HYPERVISOR_REQUEST::qemu && request != HYPERVISOR_REQUEST::automatic) return;
    bool automatic = request == HYPERVISOR_REQUEST::automatic;
    items.push_back(item("hypervisor", label, CHECK_STATUS::ok,
                         automatic ? "auto: the job runs under VirtualBox where VBoxManage is on "
                                     "PATH, else under QEMU 6.0 or later with KVM, so its image "
                                     "has to work under both"
                                   : "qemu: the job runs under QEMU 6.0 or later with KVM; a host "
                                     "without them defers it a day at a time"));

    // One sentence is put together from what the job uses: the serial console and the disk
    // controller's driver in any case, the floppy driver and the shared folder only when their
    // elements are switched on. It is a warning because the image cannot be looked into, so it
    // does not make the package unready.
    std::string needs =
        "under QEMU the image has to write its log lines, and EXIT_OUT_OF_MEMORY "
        "when it runs out, to the serial console ttyS0 (there are no guest "
        "additions); have the driver of " +
        controller_driver(vm.vm_disk_controller_type);
    if (vm.enable_floppyio) needs += " and the floppy driver (the exchange image is /dev/fd0)";
    if (vm.enable_shared_directory) {
        needs += std::string("; and mount the shared folder as the 9p export with the tag '") +
                 QEMU_SHARE_TAG +
                 "' (virtio: 9pnet_virtio, 9p) only while it writes there: QEMU takes no "
                 "checkpoint while the export is mounted";
    }
    items.push_back(item("qemu_image", "image under QEMU", CHECK_STATUS::warning,
                         needs + " (this check cannot look inside the image)",
                         "check the image against \"A guest image for both hypervisors\" in "
                         "docs/job-file.md"));

    // Only VDI files that passed the media check are added up. ISO images are not converted, and a
    // medium with a problem has no size to count on.
    long long disks = 0;
    for (const MEDIUM_CHECK& m : f.media.media) {
        if (m.format == MEDIUM_FORMAT::vdi && m.state == MEDIUM_STATE::ok) disks += m.size;
    }
    // The size may still be unchecked text at this point, as value_items judges it later. Anything
    // atoll does not turn into a number above 0 makes the message say "the guest's memory" instead
    // of a figure.
    long long memory = atoll(vm.memory_size_mb.c_str());
    // The size is rounded before it is doubled: disks of 1.5 MB are shown as 2 MB and about 4 MB.
    // Without a usable VDI the remark is left out, as doubling nothing would say nothing.
    std::string twice = disks > 0
                            ? " (here " + std::to_string(megabytes(disks)) + " MB of VDI: about " +
                                  std::to_string(2 * megabytes(disks)) + " MB)"
                            : std::string();
    items.push_back(item(
        "qemu_disk", "disk under QEMU", CHECK_STATUS::warning,
        "the VDI disks are converted once to qcow2 in the slot, which then holds both" + twice +
            ", and the qcow2 grows by the guest's saved memory at each checkpoint (up to " +
            (memory > 0 ? std::to_string(memory) + " MB" : std::string("the guest's memory")) + ")",
        "allow for it in the job's disk bound"));

    // Bridged mode without a network is left to the check in value_items, which reports that the
    // option has no effect at all.
    if (vm.network_bridged_mode && vm.enable_network) {
        items.push_back(item("network_bridged_mode", "<network_bridged_mode>",
                             CHECK_STATUS::warning,
                             "QEMU has no bridged network here: the VM's network is NAT (user "
                             "networking) with the forwarded ports",
                             automatic ? "nothing, if NAT serves the job under QEMU too"
                                       : "rely on NAT and forwarded ports, or ask for VirtualBox"));
    }
    items.push_back(item("qemu_limits", "limits under QEMU", CHECK_STATUS::warning,
                         std::string("QEMU does not apply the volunteer's CPU-use limit or "
                                     "network bandwidth limit and counts no network bytes (each "
                                     "logged once when it comes up), and shows no VM window; the "
                                     "client's suspend and resume work as under VirtualBox") +
                             (automatic ? "; under VirtualBox all of them apply" : "")));
}

void value_items(const JOB_FACTS& f, std::vector<HOST_CHECK_ITEM>& items) {
    const VBOX_VM& vm = *f.vm;
    hypervisor_items(f, items);
    // The order of the branches matters. An empty name is accepted first for a job that QEMU alone
    // runs; with auto, or a request that is not understood, VirtualBox may still create the VM, so
    // there the name is required.
    if (vm.os_name.empty() && !may_run_under_virtualbox(vm)) {
        // QEMU has no OS types.
    } else if (vm.os_name.empty()) {
        items.push_back(item("os_name", "<os_name>", CHECK_STATUS::problem,
                             "no guest OS type: VM creation (createvm --ostype) needs one",
                             "add <os_name>, for example <os_name>Linux26_64</os_name>"));
    } else if (is_64bit_os_type(vm.os_name)) {
        items.push_back(
            item("os_64bit", "64-bit guest", CHECK_STATUS::warning,
                 quoted(vm.os_name) +
                     " is a 64-bit guest type: it needs hardware virtualisation (VT-x or AMD-V) on "
                     "the volunteer's host; a host without it (or a virtual machine without nested "
                     "virtualisation) defers the job a day at a time",
                 "nothing, if the project's hosts have it; a 32-bit guest type (without _64) also "
                 "runs where it is missing under VirtualBox before 6.1"));
    }
    // Missing and unusable sizes get separate messages, and a good one gives no finding here. The
    // number test comes before atol, so "12abc" is refused rather than read as 12, and "000"
    // passes the first test but fails the one for 0.
    if (vm.memory_size_mb.empty()) {
        items.push_back(item("memory_size_mb", "<memory_size_mb>", CHECK_STATUS::problem,
                             "no guest memory: modifyvm --memory needs a size",
                             "add <memory_size_mb>, for example <memory_size_mb>2048</"
                             "memory_size_mb>"));
    } else if (!is_whole_number(vm.memory_size_mb) || atol(vm.memory_size_mb.c_str()) == 0) {
        items.push_back(item("memory_size_mb", "<memory_size_mb>", CHECK_STATUS::problem,
                             quoted(vm.memory_size_mb) +
                                 " is not a number of megabytes above 0 (modifyvm --memory "
                                 "would refuse it)",
                             "write a whole number of megabytes, such as 2048"));
    }
    auto seconds = [&](const char* name, double v) {
        // Infinity would pass a plain comparison with 0, so it needs isfinite(); NaN fails both
        // tests. Zero is allowed.
        if (std::isfinite(v) && v >= 0) return;
        items.push_back(item(name, std::string("<") + name + ">", CHECK_STATUS::problem,
                             std::to_string(v) + " is not a number of seconds of 0 or more",
                             "write a number of seconds, 0 or more"));
    };
    seconds("job_duration", vm.job_duration);
    seconds("minimum_checkpoint_interval", vm.minimum_checkpoint_interval);
    auto port = [&](const char* name, int v) {
        // 0 is let through because it stands for no port. So 65535 passes, while 65536 and -1 are
        // reported.
        if (v >= 0 && v <= PORT_MAX) return;
        items.push_back(item(name, std::string("<") + name + ">", CHECK_STATUS::problem,
                             std::to_string(v) + " is not a port (1-65535, or 0 for none)",
                             "write a port from 1 to 65535"));
    };
    port("pf_guest_port", vm.pf_guest_port);
    port("pf_host_port", vm.pf_host_port);
    // Independent of the range check above: a host port of 70000 gets both findings, a problem for
    // the range and this warning, and one of 8080 gets the warning alone.
    if (vm.pf_host_port != 0) {
        items.push_back(item("pf_host_port", "<pf_host_port>", CHECK_STATUS::warning,
                             "has no effect: the program chooses the host port when it creates "
                             "the VM (and keeps it in its checkpoint)",
                             "remove <pf_host_port>"));
    }

    // Takes a list so that elements which may be repeated and those given once share one check.
    // Each unusable name gets its own finding under the element it came from.
    auto names = [&](const char* element, const std::vector<std::string>& list) {
        for (const std::string& n : list) {
            if (is_usable_job_file_name(n)) continue;
            items.push_back(item(
                element, std::string("<") + element + ">", CHECK_STATUS::problem,
                quoted(n) + " is not the name of a file inside the slot; the program ignores it",
                "give a name relative to the slot, without '..' and not absolute"));
        }
    };
    names("copy_to_shared", vm.copy_to_shared);
    names("trickle_trigger_file", vm.trickle_trigger_files);
    // An empty string means the element was not given, which is allowed, so it is not handed to
    // the name check. The same goes for fraction_done_filename below.
    if (!vm.completion_trigger_file.empty()) {
        names("completion_trigger_file", {vm.completion_trigger_file});
    }
    if (!vm.fraction_done_filename.empty()) {
        names("fraction_done_filename", {vm.fraction_done_filename});
    }

    // gather_job_facts leaves unusable names out of this list, so a name that was reported above
    // does not come up a second time as missing from the package.
    for (const std::string& n : f.copy_sources_missing) {
        items.push_back(item("copy_to_shared", "<copy_to_shared>", CHECK_STATUS::problem,
                             quoted(n) +
                                 " is not a file of the package: the copy into shared fails at "
                                 "start-up and the job runs without it",
                             "put " + quoted(n) + " into the package, or remove the element"));
    }

    // Something the job asks for that its enabling element, left out, makes
    // void is a problem: the job would run without it. An option that only
    // changes nothing is a warning.
    auto no_effect = [&](bool set, const char* element, const char* needs, const char* what,
                         CHECK_STATUS status) {
        // The caller passes the whole condition: the option is asked for and its enabling element
        // is absent. One <port_forward> without <enable_network/> gives "has no effect without
        // <enable_network/>" and advises adding the one or removing the other.
        if (!set) return;
        items.push_back(item(element, std::string("<") + element + ">", status,
                             std::string("has no effect without <") + needs + "/>: " + what,
                             std::string("add <") + needs + "/>, or remove <" + element + ">"));
    };
    const CHECK_STATUS P = CHECK_STATUS::problem, W = CHECK_STATUS::warning;
    const char* no_forward = "the VM's network stays disconnected and no port is forwarded";
    no_effect(!vm.port_forwards.empty() && !vm.enable_network, "port_forward", "enable_network",
              no_forward, P);
    no_effect(vm.pf_guest_port != 0 && !vm.enable_network, "pf_guest_port", "enable_network",
              no_forward, P);
    no_effect(vm.network_bridged_mode && !vm.enable_network, "network_bridged_mode",
              "enable_network", "the VM's network stays disconnected", W);
    no_effect(!vm.completion_trigger_file.empty() && !vm.enable_shared_directory,
              "completion_trigger_file", "enable_shared_directory",
              "the guest gets no shared folder, so the trigger never comes", P);
    no_effect(!vm.trickle_trigger_files.empty() && !vm.enable_shared_directory,
              "trickle_trigger_file", "enable_shared_directory",
              "the guest gets no shared folder, so no trickle is ever sent", P);
    no_effect(!vm.copy_to_shared.empty() && !vm.enable_shared_directory, "copy_to_shared",
              "enable_shared_directory",
              "the guest gets no shared folder, so it runs without these files", P);
    no_effect(vm.enable_cache_disk && !vm.enable_isocontextualization, "enable_cache_disk",
              "enable_isocontextualization",
              "the cache disk is attached only together with the context ISO image", W);
}

// Distinguishes just two formats: whatever is not VDI is called an ISO 9660 image.
const char* format_name(MEDIUM_FORMAT format) {
    return format == MEDIUM_FORMAT::vdi ? "VDI disk image" : "ISO 9660 image";
}

void media_items(const MEDIA_CHECK& media, std::vector<HOST_CHECK_ITEM>& items) {
    for (const MEDIUM_CHECK& m : media.media) {
        // The finding's name comes from the format first. Among the VDI files the one without an
        // element of its own is the main disk, and one that an element asked for is the cache
        // disk.
        std::string name = m.format == MEDIUM_FORMAT::iso9660 ? "iso_image"
                           : m.element.empty()                ? "disk_image"
                                                              : "cache_disk";
        std::string label = m.role + " " + m.file;
        // The state is tested before the signature, because a signature says nothing about a file
        // that could not be used. A wrong start of the file is a warning and leaves the package
        // ready; a bad state is a problem.
        if (m.state != MEDIUM_STATE::ok) {
            items.push_back(item(name, label, CHECK_STATUS::problem, medium_problem(m),
                                 "ship the file itself in the package under this name"));
        } else if (!m.signature) {
            items.push_back(item(name, label, CHECK_STATUS::warning,
                                 std::to_string(m.size) + " bytes, but it does not start like a " +
                                     format_name(m.format) +
                                     "; VirtualBox will refuse it unless it is one",
                                 std::string("check that the file is a ") + format_name(m.format)));
        } else {
            items.push_back(item(name, label, CHECK_STATUS::ok,
                                 std::to_string(m.size) + " bytes, a " + format_name(m.format)));
        }
    }
}

void vbox_items(const JOB_FACTS& f, std::vector<HOST_CHECK_ITEM>& items) {
    // Without VBoxManage both findings are still written, as warnings, so the report shows that
    // the OS type and the memory were not compared with this host.
    if (f.vboxmanage.empty()) {
        const char* why = "not checked: VBoxManage is not on the search path (PATH)";
        items.push_back(item("os_type", "OS type", CHECK_STATUS::warning, why,
                             "run the check where VirtualBox is installed"));
        items.push_back(item("memory", "memory", CHECK_STATUS::warning, why,
                             "run the check where VirtualBox is installed"));
        return;
    }
    const std::string& os = f.vm->os_name;
    // An empty list is treated like one that could not be read. Otherwise any OS type at all would
    // be reported as unknown to this VirtualBox.
    if (!f.ostypes_read || f.ostypes.empty()) {
        items.push_back(item("os_type", "OS type", CHECK_STATUS::warning,
                             "not checked: \"VBoxManage list ostypes\" gave no list"));
    } else if (os.empty()) {
        // reported with the values
    } else if (std::find(f.ostypes.begin(), f.ostypes.end(), os) != f.ostypes.end()) {
        items.push_back(item("os_type", "OS type", CHECK_STATUS::ok,
                             quoted(os) + " is a guest OS type of this VirtualBox"));
    } else {
        // `near` is empty when no ID is close enough, and the message then goes without its
        // suggestion.
        std::string near = nearest_name(os, f.ostypes);
        items.push_back(item(
            "os_type", "OS type", CHECK_STATUS::problem,
            quoted(os) + " is not among \"VBoxManage list ostypes\": createvm would refuse it" +
                (near.empty() ? "" : " (did you mean " + quoted(near) + "?)"),
            "write one of the IDs \"VBoxManage list ostypes\" prints in <os_name>"));
    }
    // A size that is not a whole number becomes 0, which the chain below passes over, because
    // value_items has already reported it.
    long long asked =
        is_whole_number(f.vm->memory_size_mb) ? atoll(f.vm->memory_size_mb.c_str()) : 0;
    if (!f.host_memory_read) {
        items.push_back(item("memory", "memory", CHECK_STATUS::warning,
                             "not checked: \"VBoxManage list hostinfo\" gave no memory size"));
    } else if (asked <= 0) {
        // reported with the values
    } else if (asked >= f.host_memory_mb) {
        // Equality counts as too much: 4096 MB on a host of 4096 MB is a problem, as nothing would
        // be left for the host itself.
        items.push_back(item("memory", "memory", CHECK_STATUS::problem,
                             "the job asks for " + std::to_string(asked) + " MB, this host has " +
                                 std::to_string(f.host_memory_mb) + " MB",
                             "ask for less memory in <memory_size_mb>"));
    } else {
        items.push_back(item("memory", "memory", CHECK_STATUS::ok,
                             std::to_string(asked) + " MB of this host's " +
                                 std::to_string(f.host_memory_mb) + " MB"));
    }
}

}  // namespace

// `vm` is filled from the start, so the code here uses *f.vm without a test for null, even for a
// package that could not be entered.
JOB_FACTS::JOB_FACTS() : vm(std::make_unique<VBOX_VM>()) {}
// Defined in this file, where vbox.h is included, because destroying the unique_ptr needs the
// complete VBOX_VM type.
JOB_FACTS::~JOB_FACTS() = default;

// The least number of single-character insertions, deletions and replacements that turn `a` into
// `b`. One row of the usual table is kept and overwritten for each character of `a`. For "ab" and
// "b" the row goes from 0 1 to 1 1 and then 2 1, so the distance is 1. The comparison is
// case-sensitive.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    // Row 0: turning an empty `a` into the first j characters of `b` takes j insertions. With `a`
    // empty this is the result, b.size().
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saves the value of the row above before it is overwritten, as the next column needs
            // it as its diagonal. In the minimum, row[j] still belongs to the row above and row[j
            // - 1] already to this one.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The closest candidate within the allowed distance, or "" when there is none. On a tie the
// earlier candidate wins, since a later one has to be strictly closer.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
    if (name.size() < 2) return "";
    // About a third of the name may differ, but at least 2 characters and fewer than the whole
    // name. A name of 2 characters allows 1, one of 6 allows 2 and one of 12 allows 4. Without the
    // upper bound a short name would match candidates that share nothing with it.
    size_t limit = std::min(std::max<size_t>(2, name.size() / 3), name.size() - 1);
    std::string best;
    // One above the limit, so the strict comparison in the loop accepts a distance equal to the
    // limit and nothing beyond it.
    size_t best_distance = limit + 1;
    for (const std::string& c : candidates) {
        size_t d = edit_distance(name, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

// Judges the gathered facts alone and opens no file itself. The first finding says how far the
// package could be read: folder, job file, parse. The later groups are added only when what they
// rest on was read.
HOST_CHECK_REPORT evaluate_job(const JOB_FACTS& f) {
    HOST_CHECK_REPORT r;
    auto& items = r.items;
    std::vector<OPEN_ELEMENT> open = unclosed_elements(f.job_text);
    if (!f.dir_entered) {
        items.push_back(item("package", "package", CHECK_STATUS::problem,
                             quoted(f.dir) + " cannot be entered (" + strerror(f.dir_error) + ")",
                             "give the folder that holds vbox_job.xml and the disk image"));
    } else if (!f.job_read) {
        // The size is tested first and the kind of file second, because job_error explains the
        // failure only when neither applies.
        items.push_back(
            item("job_file", "vbox_job.xml", CHECK_STATUS::problem,
                 f.job_too_large ? "larger than " + std::to_string(MAX_JOB_FILE) + " bytes"
                 : !f.job_kind.empty()
                     ? f.job_kind + ", not a regular file: the program refuses it and ends the "
                                    "job at once (status -108)"
                 : f.job_error == ENOENT
                     ? "not in the package: the program ends the job at once (status -108)"
                     : std::string("cannot be read (") + strerror(f.job_error) + ")",
                 "put the job description vbox_job.xml into the package"));
    } else if (f.parse_result != 0) {
        // A file that ends inside an element was left open where that element
        // starts: the place to mend, not the end of the file.
        const OPEN_ELEMENT* inner = nullptr;
        // The last entry is the innermost open element. For a file ending in
        // "<vbox_job><port_forward><host_port>80" it is host_port, and the message points at its
        // line. If just the root is open, or the reader stopped at a limit, the reader's own
        // position and error are used.
        if (!f.reading.over_limit && !open.empty() && open.back().name != "vbox_job") {
            inner = &open.back();
        }
        items.push_back(item("job_file", "vbox_job.xml", CHECK_STATUS::problem,
                             (inner ? never_closed(f, *inner)
                                    : where(f, f.reading.error_offset) + ": " + f.reading.error) +
                                 "; the program ends the job at once (status " +
                                 std::to_string(f.parse_result) + ")",
                             inner ? "close it with </" + inner->name + ">"
                                   : std::string("mend the file at that place")));
    } else {
        items.push_back(item("job_file", "vbox_job.xml", CHECK_STATUS::ok,
                             "read by the program's reader (" + f.job_path + ")"));
    }
    if (f.dir_entered && f.job_read) {
        // The reader's notes and the media are reported even for a refused file, so one run shows
        // as much as possible of what has to be mended.
        reading_items(f, open, items);
        // A file the program refuses ends the job before any value counts.
        if (f.parse_result == 0) value_items(f, items);
        media_items(f.media, items);
        // VirtualBox's own checks mean nothing for a job that QEMU alone runs.
        if (f.parse_result == 0 && may_run_under_virtualbox(*f.vm)) vbox_items(f, items);
    }
    // Warnings leave the package ready; a single problem does not.
    r.ready = true;
    for (const auto& i : items) {
        if (i.status == CHECK_STATUS::problem) r.ready = false;
    }
    return r;
}

std::string job_report_text(const HOST_CHECK_REPORT& report) {
    std::string out = check_items_text(report.items);
    int problems = 0;
    // The comparison adds 1 for a problem and 0 for anything else. The count is printed only when
    // the report is not ready.
    for (const auto& i : report.items) problems += i.status == CHECK_STATUS::problem;
    if (report.ready) {
        out += "result: the package would run\n";
    } else {
        out += "result: " + std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
               "; the package would not run as meant until fixed\n";
    }
    return out;
}

// Fills `f` step by step and returns at the first step that fails, leaving the later facts as they
// were; evaluate_job tests dir_entered and job_read before it uses them. The process stays in
// `dir` afterwards, so a relative path given later is resolved from there.
void gather_job_facts(const std::string& dir, int vmimage, JOB_FACTS& f) {
    f.dir = dir;
    // The names used further down, from vbox_job.xml to the disk images, are relative, so the
    // change of folder has to come before them.
    if (chdir(dir.c_str()) != 0) {
        f.dir_error = errno;
        return;
    }
    f.dir_entered = true;
    kelvo_resolve_filename_s("vbox_job.xml", f.job_path);
    const char* kind = nullptr;
    FILE* file = kelvo_fopen_regular(f.job_path.c_str(), &kind);
    if (!file) {
        // errno is taken at once, before another call can change it.
        f.job_error = errno;
        if (kind) f.job_kind = kind;
        return;
    }
    // Room for one byte beyond the limit: if that byte is filled too, the file is too large. No
    // size has to be asked for beforehand, and no more than this is ever held in memory.
    std::string text(static_cast<size_t>(MAX_JOB_FILE) + 1, '\0');
    text.resize(fread(text.data(), 1, text.size(), file));
    bool failed = ferror(file);
    f.job_error = errno;
    fclose(file);
    if (failed) return;
    if (text.size() > static_cast<size_t>(MAX_JOB_FILE)) {
        f.job_too_large = true;
        return;
    }
    // The reader stops at a NUL byte as it does in a stream.
    f.job_text = text.substr(0, text.find('\0'));
    f.job_read = true;
    MIOFILE in;
    // The reader works on the buffer of f.job_text, and text_start below points to the same buffer
    // for its offsets. job_text must therefore not be changed while the reader is at work.
    in.init_buf_read(f.job_text.c_str());
    f.reading.text_start = f.job_text.c_str();
    {
        // The reader's own log lines are meant for stderr.txt; the report
        // says the same with positions, so they are not shown here.
        fflush(stderr);
        UNIQUE_FD saved(dup_cloexec(STDERR_FILENO));
        UNIQUE_FD null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        // Redirects only when both descriptors were obtained. Without the saved one stderr could
        // not be restored, so in that case the reader's lines are let through.
        if (saved.fd >= 0 && null.fd >= 0) dup2(null.fd, STDERR_FILENO);
        f.parse_result = parse_job_xml(*f.vm, in, &f.reading);
        // Flushed while stderr still points to /dev/null; otherwise buffered lines of the reader
        // would come out after the restore.
        fflush(stderr);
        if (saved.fd >= 0 && null.fd >= 0) dup2(saved.fd, STDERR_FILENO);
    }

    VBOX_VM& vm = *f.vm;
    // Start-up copies these from the slot (links followed); a name that
    // leaves the slot is reported with the values and not looked at.
    for (const std::string& n : vm.copy_to_shared) {
        struct stat st;
        if (!is_usable_job_file_name(n)) continue;
        // Anything that is not a regular file counts as missing, a folder of that name included.
        if (stat(n.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) f.copy_sources_missing.push_back(n);
    }
    // The three file names are set before check_job_media, which gets nothing but `vm` to work
    // from. They are set after parsing, so these names are the ones that count.
    vm.image_filename = vm_names(false, "", vmimage, false, 0).image_filename;
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.iso_image_filename = "vm_isocontext.iso";
    f.media = check_job_media(vm);

    f.vboxmanage = find_on_search_path("VBoxManage", getenv("PATH"));
    // Without VBoxManage there is nothing to ask. vbox_items tests the same empty path first, so
    // it does not look at the lists left unfilled here.
    if (f.vboxmanage.empty()) return;
    // The commands run through a VBOX_VM of their own, so f.vm keeps holding the job's values and
    // nothing of the probing.
    auto probe = std::make_unique<VBOX_VM>();
    probe->trace_files = false;
    const char* home = getenv("VBOX_USER_HOME");
    // An empty VBOX_USER_HOME is treated as not set.
    if (home && *home) probe->virtualbox_home_directory = home;
    std::string command, output;
    // The two questions are independent: if the list of OS types fails, the host's memory is still
    // asked for, and each has its own flag to say whether an answer came.
    if (probe->vbm_popen(VBM_COMMAND().word("list").word("ostypes"), command, output, "OS types",
                         true, false, VBM_TIMEOUT, false) == 0) {
        f.ostypes = parse_ostype_ids(output);
        f.ostypes_read = true;
    }
    output.clear();
    if (probe->vbm_popen(VBM_COMMAND().word("list").word("hostinfo"), command, output, "host info",
                         true, false, VBM_TIMEOUT, false) == 0) {
        f.host_memory_read = parse_host_memory_mb(output, f.host_memory_mb);
    }
}

// Gathers, judges and prints, in that order. The exit status is 0 when the report is ready and 1
// when it has a problem, the same for both output forms, so a script need not read the text.
int run_job_check(const std::string& dir, int vmimage, bool json) {
    JOB_FACTS facts;
    gather_job_facts(dir, vmimage, facts);
    HOST_CHECK_REPORT report = evaluate_job(facts);
    std::string out = json ? check_report_json(report) : job_report_text(report);
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return report.ready ? 0 : 1;
}
