// The reference docs/job-file.md against the reader's element table: every
// element and port_forward child the reader takes is documented with its
// type, and the document names none the reader no longer has.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_file.h"
#include "miofile.h"
#include "test_dir.h"
#include "vbox.h"

namespace {

struct DOC_ROW {
    std::string name;
    std::string type;
};

// The rows of the document's tables whose first cell is a name in
// backquotes: name and second cell (the type), in document order; a table
// starts after the header line that begins with `header`.
std::vector<DOC_ROW> table_rows(const std::string& doc, const std::string& header) {
    std::vector<DOC_ROW> rows;
    std::istringstream in(doc);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(header, 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty() || line[0] != '|') {
            inside = false;
            continue;
        }
        if (line.rfind("|---", 0) == 0) continue;
        size_t a = line.find('`');
        size_t b = a == std::string::npos ? a : line.find('`', a + 1);
        size_t cell = line.find('|', 1);
        size_t next = cell == std::string::npos ? cell : line.find('|', cell + 1);
        if (b == std::string::npos || next == std::string::npos || b > cell) continue;
        std::string type = line.substr(cell + 1, next - cell - 1);
        while (!type.empty() && type.front() == ' ') type.erase(0, 1);
        while (!type.empty() && type.back() == ' ') type.pop_back();
        rows.push_back({line.substr(a + 1, b - a - 1), type});
    }
    return rows;
}

std::string doc() {
    return read_text_file(std::string(GW_SOURCE_DIR) + "/docs/job-file.md");
}

TEST(JobFileDoc, EveryElementIsDocumentedWithItsTypeAndNoOther) {
    std::string text = doc();
    ASSERT_FALSE(text.empty());
    std::vector<DOC_ROW> rows = table_rows(text, "| Element |");
    std::set<std::string> documented;
    for (const DOC_ROW& r : rows) documented.insert(r.name);
    std::set<std::string> known;
    for (const JOB_ELEMENT& e : job_elements()) {
        known.insert(e.name);
        bool found = false;
        for (const DOC_ROW& r : rows) {
            if (r.name != e.name) continue;
            found = true;
            // "text (a whole number)" is still text.
            EXPECT_EQ(r.type.rfind(job_value_name(e.type), 0), 0u)
                << e.name << " is documented as " << r.type;
        }
        EXPECT_TRUE(found) << "docs/job-file.md lacks the element " << e.name;
    }
    for (const std::string& name : documented) {
        EXPECT_TRUE(known.count(name))
            << "docs/job-file.md names " << name << ", which the reader does not take";
    }
}

TEST(JobFileDoc, EveryPortForwardChildIsDocumentedAndNoOther) {
    std::vector<DOC_ROW> rows = table_rows(doc(), "| Child |");
    std::set<std::string> documented, known;
    for (const DOC_ROW& r : rows) documented.insert(r.name);
    for (const JOB_CHILD& c : port_forward_children()) {
        known.insert(c.name);
        EXPECT_TRUE(documented.count(c.name)) << "docs/job-file.md lacks " << c.name;
    }
    EXPECT_EQ(documented, known);
}

// The document's example is a job file the reader takes whole.
TEST(JobFileDoc, TheExampleReadsWithoutANote) {
    std::string text = doc();
    size_t start = text.find("```xml\n");
    ASSERT_NE(start, std::string::npos);
    start += 7;
    size_t end = text.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string example = text.substr(start, end - start);
    VBOX_VM vm;
    MIOFILE in;
    in.init_buf_read(example.c_str());
    JOB_FILE_READING reading;
    reading.text_start = example.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_xml(vm, in, &reading), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reading.notes.empty());
    EXPECT_EQ(vm.os_name, "Linux26_64");
    EXPECT_EQ(vm.job_duration, 43200);
    EXPECT_TRUE(vm.enable_network);
    EXPECT_EQ(vm.pf_guest_port, 80);
    EXPECT_EQ(vm.completion_trigger_file, "done");
}

}  // namespace
