// Fuzz target for the QMP reader: arbitrary bytes as one line from QEMU go
// through the JSON reader and, when they read, through every reader of
// QEMU's answers (greeting, snapshot list, run state, error texts). A value
// that reads must keep the reader's shape (one name per object member) and
// nesting bound; one that does not must leave a null value and say where.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qemu_output.h"
#include "qmp_json.h"

namespace {

int depth_of(const JSON_VALUE& v) {
    int deepest = 0;
    for (const JSON_VALUE& item : v.items) {
        int d = depth_of(item);
        if (d > deepest) deepest = d;
    }
    bool nested = v.kind == JSON_VALUE::KIND::array || v.kind == JSON_VALUE::KIND::object;
    if (v.kind == JSON_VALUE::KIND::object && v.keys.size() != v.items.size()) abort();
    if (v.kind == JSON_VALUE::KIND::array && !v.keys.empty()) abort();
    if (!nested && !v.items.empty()) abort();
    return deepest + (nested ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    JSON_VALUE v;
    std::string error;
    int rc = parse_json(text, v, &error);
    if (rc != 0) {
        if (v.kind != JSON_VALUE::KIND::null_value || error.find(" at byte ") == std::string::npos)
            abort();
    } else if (depth_of(v) > JSON_MAX_DEPTH || !error.empty()) {
        abort();
    }
    QEMU_VERSION version;
    if (qmp_greeting_version(v, version) && (version.major < 0 || version.micro < 0)) abort();
    std::vector<QEMU_SNAPSHOT> snaps = qmp_disk_snapshots(v, "disk0");
    std::string newest = newest_checkpoint_snapshot(snaps);
    if (!newest.empty() && newest.rfind("kelvo_", 0) != 0) abort();
    if (const std::string* status = v.string_of("status")) qemu_state_flags(*status);
    if (const JSON_VALUE* e = v.object_of("error")) {
        if (const std::string* desc = e->string_of("desc")) qemu_failure_class(*desc);
    }
    parse_qemu_version_text(text, version);
    qemu_failure_class(text);
    return 0;
}
