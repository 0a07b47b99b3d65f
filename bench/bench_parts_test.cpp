// The whole-job benchmark's own readers: the ports a job's commands
// configure, the calls that name a VM, a log read as it grows and the
// percentiles the goals are judged by.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "call_log.h"
#include "many_jobs.h"
#include "report.h"
#include "test_dir.h"

namespace {

using gw_bench::CALL;
using gw_bench::CALL_LOG;
using gw_bench::configured_ports;
using gw_bench::LINE_TAIL;
using PORTS = std::vector<std::pair<std::string, int>>;

TEST(BenchParts, ConfiguredPortsOfForwardingAndRemoteDesktop) {
    struct CASE {
        std::string text;
        PORTS ports;
    } cases[] = {
        {"modifyvm kelvo_1 --natpf1 ,tcp,127.0.0.1,34567,,22", {{"natpf", 34567}}},
        {"modifyvm kelvo_1 --natpf1 ssh,tcp,,2222,10.0.2.15,22", {{"natpf", 2222}}},
        {"modifyvm kelvo_1 --vrde on --vrdeextpack default --vrdeport 45001 --vrdeaddress "
         "127.0.0.1",
         {{"vrde", 45001}}},
        {"modifyvm kelvo_1 --natpf1 delete ssh", {}},
        {"modifyvm kelvo_1 --natpf1 ,tcp", {}},         // too few fields
        {"modifyvm kelvo_1 --natpf1 ,tcp,,x,,22", {}},  // no number
        {"modifyvm kelvo_1 --vrdeport", {}},            // no value
        {"showvminfo kelvo_1 --machinereadable", {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(configured_ports({c.text}), c.ports);
    }
}

TEST(BenchParts, CallsNamingAVmAsAWholeWord) {
    CALL_LOG log;
    for (const char* t : {"showvminfo kelvo_1 --machinereadable", "showvminfo kelvo_12",
                          "controlvm kelvo_1 pause", "list vms", "kelvo_1"}) {
        CALL c;
        c.text = t;
        // The start is the call's index, 0 to 4, so the count window below picks calls by
        // position.
        c.start = double(log.calls.size());
        log.calls.push_back(c);
    }
    // "showvminfo kelvo_12" must drop out although it contains the name, and a command that is
    // nothing but the name must match.
    CALL_LOG own = log.naming("kelvo_1");
    ASSERT_EQ(own.calls.size(), 3u);
    EXPECT_EQ(own.calls[0].text, "showvminfo kelvo_1 --machinereadable");
    EXPECT_EQ(own.calls[1].text, "controlvm kelvo_1 pause");
    EXPECT_EQ(own.calls[2].text, "kelvo_1");
    // [1, 4) less the ones skipped.
    EXPECT_EQ(log.count(1, 4, [](const CALL& c) { return c.text == "list vms"; }), 2u);
}

TEST(BenchParts, LineTailHandsOutOnlyWholeLinesAsTheFileGrows) {
    TestDir dir;
    LINE_TAIL tail;
    tail.path = dir.file("log");
    EXPECT_TRUE(tail.update().empty());  // not there yet
    dir.write("log", "one\ntw");
    EXPECT_EQ(tail.update(), std::vector<std::string>{"one"});
    // The new text keeps the six bytes already read, so the tail resumes at offset 6 and joins the
    // "o" it finds there to the held "tw".
    dir.write("log", "one\ntwo\nthree\n");
    EXPECT_EQ(tail.update(), (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(tail.update().empty());
}

// Nearest rank takes the element at ceil(p / 100 * n) of the sorted values: for {3, 1, 2} at 99
// that is ceil(2.97) = 3, the largest, and for {1, 2} at 50 the first, not 1.5.
TEST(BenchParts, PercentilesByNearestRank) {
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    struct CASE {
        std::vector<double> v;
        double p, expected;
    } cases[] = {
        {hundred, 99, 99},  {hundred, 100, 100}, {hundred, 50, 50},
        {{3, 1, 2}, 99, 3}, {{7}, 99, 7},        {{1, 2}, 50, 1},
    };
    for (const CASE& c : cases) EXPECT_EQ(gw_bench::percentile(c.v, c.p), c.expected);
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(gw_bench::percentile({}, 99)));
    // An even count averages the middle two: (2 + 3) / 2.
    EXPECT_EQ(gw_bench::median({4, 1, 3, 2}), 2.5);
}

}  // namespace
