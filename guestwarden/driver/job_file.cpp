// The job description "vbox_job.xml": one pass of the pull parser over the
// root element, each known child stored in the VM_CONTROL record.
#include "job_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "log_bounds.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Compared with the last port of a range as well as the first.
constexpr int PORT_MAX = 65535;

// The pointers are given by position, with nullptr for the kinds before the one used, and must
// agree with the JOB_VALUE beside them: read_element picks the pointer by the type and follows it
// unchecked. A new text_list row also needs a bound in list_limit, else its list grows without
// one.
constexpr JOB_ELEMENT ELEMENTS[] = {
    {"vm_disk_controller_type", JOB_VALUE::text, &VM_CONTROL::vm_disk_controller_type},
    {"vm_disk_controller_model", JOB_VALUE::text, &VM_CONTROL::vm_disk_controller_model},
    {"os_name", JOB_VALUE::text, &VM_CONTROL::os_name},
    {"memory_size_mb", JOB_VALUE::text, &VM_CONTROL::memory_size_mb},
    {"job_duration", JOB_VALUE::real, nullptr, &VM_CONTROL::job_duration},
    {"minimum_checkpoint_interval", JOB_VALUE::real, nullptr,
     &VM_CONTROL::minimum_checkpoint_interval},
    {"fraction_done_filename", JOB_VALUE::text, &VM_CONTROL::fraction_done_filename},
    {"enable_tarn_dataformat", JOB_VALUE::boolean, nullptr, nullptr,
     &VM_CONTROL::enable_tarn_dataformat},
    {"enable_network", JOB_VALUE::boolean, nullptr, nullptr, &VM_CONTROL::enable_network},
    {"network_bridged_mode", JOB_VALUE::boolean, nullptr, nullptr,
     &VM_CONTROL::network_bridged_mode},
    {"enable_shared_directory", JOB_VALUE::boolean, nullptr, nullptr,
     &VM_CONTROL::enable_shared_directory},
    {"enable_floppyio", JOB_VALUE::boolean, nullptr, nullptr, &VM_CONTROL::enable_floppyio},
    {"enable_cache_disk", JOB_VALUE::boolean, nullptr, nullptr, &VM_CONTROL::enable_cache_disk},
    {"enable_isocontextualization", JOB_VALUE::boolean, nullptr, nullptr,
     &VM_CONTROL::enable_isocontextualization},
    {"enable_remotedesktop", JOB_VALUE::boolean, nullptr, nullptr,
     &VM_CONTROL::enable_remotedesktop},
    {"poll_every_second", JOB_VALUE::boolean, nullptr, nullptr, &VM_CONTROL::poll_every_second},
    {"pf_guest_port", JOB_VALUE::integer, nullptr, nullptr, nullptr, &VM_CONTROL::pf_guest_port},
    {"pf_host_port", JOB_VALUE::integer, nullptr, nullptr, nullptr, &VM_CONTROL::pf_host_port},
    {"copy_to_shared", JOB_VALUE::text_list, nullptr, nullptr, nullptr, nullptr,
     &VM_CONTROL::copy_to_shared},
    {"trickle_trigger_file", JOB_VALUE::text_list, nullptr, nullptr, nullptr, nullptr,
     &VM_CONTROL::trickle_trigger_files},
    {"completion_trigger_file", JOB_VALUE::text, &VM_CONTROL::completion_trigger_file},
    {"port_forward", JOB_VALUE::rules},
    {"hypervisor", JOB_VALUE::text, &VM_CONTROL::hypervisor},
};

// The boolean must stay first and the integers in this order: parse_port_forward reads entry 0 as
// the flag and pairs the others by index with its local numbers.
constexpr JOB_CHILD PORT_FORWARD_CHILDREN[] = {
    {"is_remote", JOB_VALUE::boolean},
    {"host_port", JOB_VALUE::integer},
    {"guest_port", JOB_VALUE::integer},
    {"nports", JOB_VALUE::integer},
};

// Whether ports first .. first + count - 1 all lie in 1..65535 (an empty
// range is judged by its first port alone).
bool port_range_ok(int first, int count) {
    // Checks the last port too: first 65530 with count 10 would end at 65539 and is refused, with
    // count 6 it ends at 65535 and passes. The sum is done in long long because a huge count would
    // overflow an int.
    if (first < 1 || first > PORT_MAX) return false;
    return count <= 0 || (long long)first + count - 1 <= PORT_MAX;
}

// Reads the element in xp.current_item into `vm` when `e` is it.
bool read_element(XML_PARSER& xp, const JOB_ELEMENT& e, VM_CONTROL& vm) {
    switch (e.type) {
        case JOB_VALUE::text:
            return xp.parse_string(e.name, vm.*e.text);
        case JOB_VALUE::real:
            return xp.parse_double(e.name, vm.*e.real);
        case JOB_VALUE::boolean:
            return xp.parse_bool(e.name, vm.*e.flag);
        case JOB_VALUE::integer:
            return xp.parse_int(e.name, vm.*e.integer);
        // Read into a local first, so that a value that does not read appends nothing to the list.
        case JOB_VALUE::text_list: {
            std::string value;
            if (!xp.parse_string(e.name, value)) return false;
            (vm.*e.list).push_back(value);
            return true;
        }
        // The false sends read_job_items on to its own port_forward branch.
        case JOB_VALUE::rules:
            return false;  // read by parse_port_forward
    }
    return false;
}

// Logs the refusal of a job file that passes one of the bounds: `what`
// names the count, `limit` the bound.
int refuse_over_limit(JOB_FILE_READING* reading, MIOFILE& in, size_t limit, const char* what);

// The bound of a repeatable text element, 0 for none.
size_t list_limit(const JOB_ELEMENT& e) {
    // The lists are told apart by their member pointer; for the other kinds `list` is null,
    // matches neither and gives 0.
    if (e.list == &VM_CONTROL::copy_to_shared) return MAX_COPY_TO_SHARED;
    if (e.list == &VM_CONTROL::trickle_trigger_files) return MAX_TRICKLE_TRIGGER_FILES;
    return 0;
}

// Whether `item` is the start tag of `name`, in either form.
bool is_start_of(const char* item, const char* name) {
    size_t n = strlen(name);
    // The name must end where the item does, so "os_name" and "os_name/" match and "os_names" does
    // not. The strncmp comes first: it shows that the item has at least n characters, so item[n]
    // can be read.
    return !strncmp(item, name, n) && (item[n] == 0 || (item[n] == '/' && item[n + 1] == 0));
}

// Byte offset of the reader's present place, just after the current item. For a text in memory it
// needs `text_start` set by the caller; without it the offset is 0.
long input_offset(MIOFILE& in, const JOB_FILE_READING* reading) {
    if (in.file) return ftell(in.file);
    if (reading && reading->text_start && in.read_cursor) {
        return static_cast<long>(in.read_cursor - reading->text_start);
    }
    return 0;
}

// Does nothing without a `reading`. The item is copied into the note, since the parser's current
// item changes with the next read.
void note(JOB_FILE_READING* reading, MIOFILE& in, JOB_FILE_NOTE::KIND kind, const char* item,
          std::string detail = "") {
    if (!reading) return;
    // Once the bound is reached notes are only counted, so the first ones in the file are those
    // kept.
    if (reading->notes.size() >= MAX_JOB_NOTES) {
        ++reading->notes_not_kept;
        return;
    }
    reading->notes.push_back({kind, item, std::move(detail), input_offset(in, reading)});
}

// Records why and where the reading stopped, and returns the error code so that a caller can end
// with "return fail(...)". It must run before anything else is read, or the offset would move on.
int fail(JOB_FILE_READING* reading, MIOFILE& in, const char* why) {
    if (reading) {
        reading->error = why;
        reading->error_offset = input_offset(in, reading);
    }
    return ERR_XML_PARSE;
}

// Logs its own ERROR line and then sets `over_limit`, which keeps parse_job_file from logging the
// same failure again as a parse error.
int refuse_over_limit(JOB_FILE_READING* reading, MIOFILE& in, size_t limit, const char* what) {
    gw_log(
        "ERROR: the job file asks for more than %zu %s, the most a job may have; the project "
        "must change its job file. The job cannot run.\n",
        limit, what);
    std::string why = "more than " + std::to_string(limit) + " " + what;
    fail(reading, in, why.c_str());
    if (reading) reading->over_limit = true;
    return ERR_XML_PARSE;
}

// "vbox_job.xml: line 4, column 17: the file ends before </vbox_job>".
void log_parse_error(FILE* f, const JOB_FILE_READING& reading) {
    std::string head;
    if (reading.error_offset > 0 && fseek(f, 0, SEEK_SET) == 0) {
        head.resize(static_cast<size_t>(reading.error_offset));
        // Cut to what was really read, so that a short read adds no zero bytes to the count.
        head.resize(fread(head.data(), 1, head.size(), f));
    }
    TEXT_POSITION at = text_position(head, static_cast<long>(head.size()));
    gw_log(
        "ERROR: vbox_job.xml: line %d, column %d: %s. Run 'guestwarden --check-job' in the "
        "job's package for every problem of the file.\n",
        at.line, at.column, reading.error.c_str());
}

}  // namespace

// The test of docs/job-file.md expects each documented type to begin with these words, so changing
// one means changing the document too.
const char* job_value_name(JOB_VALUE type) {
    switch (type) {
        case JOB_VALUE::text:
            return "text";
        case JOB_VALUE::real:
            return "real";
        case JOB_VALUE::boolean:
            return "boolean";
        case JOB_VALUE::integer:
            return "integer";
        case JOB_VALUE::text_list:
            return "text, repeatable";
        case JOB_VALUE::rules:
            return "nested, repeatable";
    }
    return "";
}

// The span points into a constant table of static storage, so it stays valid for the whole run.
std::span<const JOB_ELEMENT> job_elements() {
    return ELEMENTS;
}

std::span<const JOB_CHILD> port_forward_children() {
    return PORT_FORWARD_CHILDREN;
}

TEXT_POSITION text_position(std::string_view text, long offset) {
    TEXT_POSITION at;
    // An offset outside the text is brought back into it: negative becomes 0, too large becomes
    // the end.
    size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
    if (end == 0) return at;
    for (size_t i = 0; i + 1 < end; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// Called with the parser just past the start tag; reads up to the end tag and only then checks the
// values, so after a refused rule the caller can go on with the next element. The records are
// added after every check has passed: a failure adds none.
int VM_CONTROL::parse_port_forward(XML_PARSER& xp, std::string* problem, bool* over_limit,
                                   REPEAT_BOUND* lines) {
    if (over_limit) *over_limit = false;
    // Unparsed children and refusals draw on the same bound; without `lines` each one is logged.
    auto log_line = [lines](const char* what, const char* text) {
        if (!lines || lines->take()) gw_log_raw("parse_port_forward: %s%s\n", what, text);
    };
    // A port of 0 stands for "not given", so an explicit 0 is refused with the same words. Without
    // an nports element the rule covers one port.
    int host_port = 0, guest_port = 0, nports = 1;
    bool is_remote = false;
    // In the order of PORT_FORWARD_CHILDREN.
    int* numbers[] = {nullptr, &host_port, &guest_port, &nports};
    auto refuse = [&](const std::string& why) {
        log_line("", why.c_str());
        if (problem) *problem = why;
        return ERR_XML_PARSE;
    };
    for (;;) {
        if (xp.next_item()) {
            if (problem) *problem = "the file ends inside <port_forward>";
            return ERR_XML_PARSE;
        }
        if (!strcmp(xp.current_item, "/port_forward")) break;
        // Each parse call returns false when the item is not its element, so the names are tried
        // in turn until one reads. An item that none takes is logged and passed over without
        // refusing the rule.
        bool read = xp.parse_bool(PORT_FORWARD_CHILDREN[0].name, is_remote);
        for (size_t i = 1; !read && i < std::size(PORT_FORWARD_CHILDREN); ++i) {
            read = xp.parse_int(PORT_FORWARD_CHILDREN[i].name, *numbers[i]);
        }
        if (!read) log_line("unparsed ", xp.current_item);
    }
    if (!host_port) return refuse("unspecified host port");
    if (!guest_port) return refuse("unspecified guest port");
    // A range outside the port numbers would only make rules VirtualBox
    // refuses (and a huge nports would allocate without bound).
    char why[128];
    if (!port_range_ok(host_port, nports)) {
        snprintf(why, sizeof why, "host port range %d (+%d) outside 1-65535", host_port, nports);
        return refuse(why);
    }
    if (!port_range_ok(guest_port, nports)) {
        snprintf(why, sizeof why, "guest port range %d (+%d) outside 1-65535", guest_port, nports);
        return refuse(why);
    }
    // Counts the records of earlier elements as well: with 98 stored, nports 2 still fits and 3 is
    // refused. The test for a positive nports comes first because a negative one would turn into a
    // huge size_t.
    if (nports > 0 && port_forwards.size() + size_t(nports) > MAX_FORWARDED_PORTS) {
        if (over_limit) *over_limit = true;
        snprintf(why, sizeof why, "more than %zu forwarded ports", MAX_FORWARDED_PORTS);
        return refuse(why);
    }
    // Host and guest ports advance together: host 8080, guest 80 and nports 3 give 8080 to 80,
    // 8081 to 81 and 8082 to 82. With nports of 0 or less nothing is added and the result is still
    // 0.
    for (int i = 0; i < nports; ++i) {
        PORT_FORWARD pf;
        pf.host_port = host_port + i;
        pf.guest_port = guest_port + i;
        pf.is_remote = is_remote;
        port_forwards.push_back(pf);
    }
    return 0;
}

namespace {

// The problems of one kind logged in full so far, and how many more.
struct JOB_LOG_BOUNDS {
    REPEAT_BOUND texts{JOB_LOG_REPEATS};
    REPEAT_BOUND tags{JOB_LOG_REPEATS};
    REPEAT_BOUND port_forward{JOB_LOG_REPEATS};
};

// Goes through the items directly in the root; 0 is returned only at "/vbox_job". Unknown or
// unreadable items are logged, noted and skipped, while an early end of the file or a passed bound
// ends the reading with what was stored so far left in `vm`.
int read_job_items(VM_CONTROL& vm, MIOFILE& in, JOB_FILE_READING* reading, JOB_LOG_BOUNDS& bounds) {
    XML_PARSER xp(&in);
    if (!xp.parse_start("vbox_job")) {
        return fail(reading, in, "the file does not start with the root element <vbox_job>");
    }
    for (;;) {
        if (xp.next_item()) {
            return fail(reading, in,
                        "the file ends before </vbox_job> (or an item in it is too long)");
        }
        if (!xp.item_is_tag) {
            if (bounds.texts.take()) {
                gw_log("parse_job_file(): unexpected text %s\n", xp.current_item);
            }
            note(reading, in, JOB_FILE_NOTE::unexpected_text, xp.current_item);
            continue;
        }
        if (!strcmp(xp.current_item, "/vbox_job")) return 0;
        // Two flags, because a name from the table whose value does not read gets a different note
        // from a name that is not in the table.
        bool read = false, known = false;
        for (const JOB_ELEMENT& e : ELEMENTS) {
            if (!is_start_of(xp.current_item, e.name)) continue;
            known = true;
            // A repeatable element at its bound: nothing more is stored and
            // the file is refused.
            const size_t limit = list_limit(e);
            // Checked before the value is read: with 100 copy_to_shared stored, the 101st start
            // tag refuses the file. A limit of 0 ends the condition early, so the null `list` of
            // other kinds is never followed.
            if (limit && (vm.*e.list).size() >= limit) {
                std::string what = std::string(e.name) + " elements";
                return refuse_over_limit(reading, in, limit, what.c_str());
            }
            read = read_element(xp, e, vm);
            break;
        }
        if (read) continue;
        // Only the open form leads here. "port_forward/" has no end tag to read up to, so it goes
        // on to the unexpected tags below, with `known` set.
        if (!strcmp(xp.current_item, "port_forward")) {
            // A bad element is reported and dropped; the bound ends the file.
            std::string problem;
            bool over_limit = false;
            if (vm.parse_port_forward(xp, &problem, &over_limit, &bounds.port_forward)) {
                if (over_limit) {
                    return refuse_over_limit(reading, in, MAX_FORWARDED_PORTS,
                                             "forwarded ports (the nports of all port_forward "
                                             "elements together)");
                }
                note(reading, in, JOB_FILE_NOTE::dropped_rule, "port_forward", problem);
            }
            continue;
        }
        if (bounds.tags.take()) gw_log("parse_job_file(): unexpected tag %s\n", xp.current_item);
        note(reading, in, known ? JOB_FILE_NOTE::unreadable_value : JOB_FILE_NOTE::unknown_tag,
             xp.current_item);
    }
}

}  // namespace

int parse_job_xml(VM_CONTROL& vm, MIOFILE& in, JOB_FILE_READING* reading) {
    JOB_LOG_BOUNDS bounds;
    int rc = read_job_items(vm, in, reading, bounds);
    // The summaries come after the reading whether it succeeded or not. With 8 unexpected texts
    // five are logged in full and this line says "and 3 more".
    if (long n = bounds.texts.more())
        gw_log("parse_job_file(): and %ld more unexpected texts\n", n);
    if (long n = bounds.tags.more()) gw_log("parse_job_file(): and %ld more unexpected tags\n", n);
    if (long n = bounds.port_forward.more()) {
        gw_log_raw("parse_port_forward: and %ld more problems\n", n);
    }
    return rc;
}

namespace {

// The same walk as read_job_items for one element, without logs or notes. On failure `value` may
// already hold something; read_job_hypervisor clears it.
int hypervisor_items(XML_PARSER& xp, std::string& value) {
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
    bool in_rule = false;
    for (;;) {
        if (xp.next_item()) return ERR_XML_PARSE;
        if (!xp.item_is_tag) continue;
        // Everything inside a rule is skipped, because the full reading does not take a
        // "hypervisor" found there as the job's option either.
        if (in_rule) {
            in_rule = strcmp(xp.current_item, "/port_forward") != 0;
        } else if (!strcmp(xp.current_item, "/vbox_job")) {
            // As in the full reading, only the closing root tag counts as success, so a file cut
            // off after its hypervisor element still fails.
            return 0;
        } else if (!strcmp(xp.current_item, "port_forward")) {
            // Set for the open form only: after "port_forward/" no end tag follows, and waiting
            // for one would skip the elements behind it.
            in_rule = true;
        } else if (is_start_of(xp.current_item, "hypervisor")) {
            // No early return, so a later element overwrites the value. The result is not checked,
            // because the full reading also goes on after a value it cannot read.
            xp.parse_string("hypervisor", value);
        }
    }
}

}  // namespace

int read_job_hypervisor(std::string& value) {
    value.clear();
    char path[1024];
    kelvo_resolve_filename("vbox_job.xml", path, sizeof path);
    // No `kind` is asked for: this reading is silent, and parse_job_file reports the reason when
    // it opens the file itself.
    FILE* f = kelvo_fopen_regular(path, nullptr);
    if (!f) return ERR_FOPEN;
    MIOFILE in;
    in.init_file(f);
    XML_PARSER xp(&in);
    int rc = hypervisor_items(xp, value);
    fclose(f);
    // Drops a value found before the reading failed, so that a broken file chooses no hypervisor.
    if (rc) value.clear();
    return rc;
}

int parse_job_file(VM_CONTROL& vm) {
    char path[1024];
    kelvo_resolve_filename("vbox_job.xml", path, sizeof path);
    const char* kind = nullptr;
    FILE* f = kelvo_fopen_regular(path, &kind);
    // `kind` is set when the path is something other than a regular file, which gets its own
    // message; left null, the file simply could not be opened.
    if (!f && kind) {
        gw_log("ERROR: job file %s is %s, not a regular file: refused\n", path, kind);
        return ERR_FOPEN;
    }
    if (!f) {
        gw_log("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    MIOFILE in;
    in.init_file(f);
    JOB_FILE_READING reading;
    int retval = parse_job_xml(vm, in, &reading);
    // Must come before fclose, since it reads the file again through `f`. A passed bound has
    // already been logged by refuse_over_limit.
    if (retval && !reading.over_limit) log_parse_error(f, reading);
    fclose(f);
    return retval;
}
