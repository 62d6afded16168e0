// The link-check thread on the virtual segment: each repair action with its line, the fault count
// that ends the process from that thread, and the fatal stop reached by both threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.h"
#include "rt_ethercat.h"
#include "stdout_capture.h"
#include "virtual_segment_control.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using tavrin_test::kPatience;

const std::string kCard = "vnet0";
const std::string kResumed = "[EtherCAT Status] All slaves resumed OPERATIONAL.\n";

// A fault, optionally a second event once a given line has appeared, and the lines the link check
// must print, in this order, each once.
struct RepairCase {
  std::string label;
  std::function<void()> fault;
  std::string trigger;
  std::function<void()> afterTrigger;
  std::vector<std::string> lines;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.label; }

const RepairCase kRepairCases[] = {
    {"SafeOpWithErrorIsAcknowledged",
     [] { virtual_segment::force_state(2, 0x14, virtual_segment::kSyncManagerWatchdog); },
     "",
     {},
     {"[EtherCAT Error] Slave 2 is in SAFE_OP + ERROR, attempting ack.\n",
      "[EtherCAT Error] Slave 2 is in SAFE_OP, change to OPERATIONAL.\n", kResumed}},
    {"SafeOpIsSentToOperational", [] { virtual_segment::force_state(3, 0x04); }, "", {},
     {"[EtherCAT Error] Slave 3 is in SAFE_OP, change to OPERATIONAL.\n", kResumed}},
    {"OtherStateIsReconfigured", [] { virtual_segment::force_state(1, 0x02); }, "", {},
     {"[EtherCAT Status] Slave 1 reconfigured\n",
      "[EtherCAT Error] Slave 1 is in SAFE_OP, change to OPERATIONAL.\n", kResumed}},
    {"LostSlaveIsFoundWhenItAnswersAgain", [] { virtual_segment::lose_slave(4); },
     "[EtherCAT Error] Slave 4 lost\n", [] { virtual_segment::reconnect_slave(4, false); },
     {"[EtherCAT Error] Slave 4 lost\n", "[EtherCAT Error] Slave 4 is in SAFE_OP + ERROR, attempting ack.\n",
      "[EtherCAT Status] Slave 4 found\n", "[EtherCAT Error] Slave 4 is in SAFE_OP, change to OPERATIONAL.\n",
      kResumed}},
    {"PowerCycledSlaveIsRecoveredAndReconfigured", [] { virtual_segment::lose_slave(3); },
     "[EtherCAT Error] Slave 3 lost\n", [] { virtual_segment::reconnect_slave(3, true); },
     {"[EtherCAT Error] Slave 3 lost\n", "[EtherCAT Status] Slave 3 recovered\n",
      "[EtherCAT Status] Slave 3 reconfigured\n",
      "[EtherCAT Error] Slave 3 is in SAFE_OP, change to OPERATIONAL.\n", kResumed}},
};

// Whether `lines` appear in `text` in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string::npos) return false;
    at = found + line.size();
  }
  return true;
}

// No control cycles run here: the working counter stays below the expected one, so the link
// check walks the slaves at every wake-up (a running control loop would reach the working-counter
// stop before a repair finishes).
class LinkCheckRepair : public testing::TestWithParam<RepairCase> {};

TEST_P(LinkCheckRepair, PrintsEachActionOnceAndBringsTheSlaveBack) {
  const RepairCase& c = GetParam();
  ASSERT_TRUE(bus_test::startBus(kCard));
  StdoutCapture capture;
  ASSERT_TRUE(capture.waitFor(kResumed, kPatience)) << "the link check walks the healthy bus first";
  const std::size_t faultAt = capture.text().size();
  c.fault();
  if (!c.trigger.empty()) {
    ASSERT_TRUE(capture.waitFor(c.trigger, kPatience, faultAt)) << capture.text().substr(faultAt);
    c.afterTrigger();
  }
  tavrin_test::waitUntil([&] { return inOrder(capture.text().substr(faultAt), c.lines); });
  const std::string output = capture.text().substr(faultAt);
  ASSERT_TRUE(inOrder(output, c.lines)) << output;
  for (const std::string& line : c.lines) {
    if (line != kResumed) {
      EXPECT_THAT(output, bus_test::ContainsTimes(line, 1));
    }
  }
  for (int slave = 1; slave <= 4; ++slave) EXPECT_EQ(virtual_segment::state(slave), 0x08) << slave;
}

INSTANTIATE_TEST_SUITE_P(Actions, LinkCheckRepair, testing::ValuesIn(kRepairCases),
                         [](const testing::TestParamInfo<RepairCase>& info) { return info.param.label; });

TEST(LinkCheck, LostSlaveThatStaysAwayIsCountedOnce) {
  ASSERT_TRUE(bus_test::startBus(kCard));
  StdoutCapture capture;
  virtual_segment::lose_slave(2);
  ASSERT_TRUE(capture.waitFor("[EtherCAT Error] Slave 2 lost\n", kPatience));
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(capture.text(), bus_test::ContainsTimes("[EtherCAT Error] Slave 2 lost\n", 1));
  EXPECT_THAT(capture.text(), Not(HasSubstr("Slave 2 recovered")));
}

class LinkCheckFatalStop : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LinkCheckFatalStop, TwentyFirstCountedFaultEndsTheProcessFromTheLinkCheckThread) {
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        if (!bus_test::startBus(kCard)) std::_Exit(3);
        virtual_segment::set_error_sticky(2, true);
        virtual_segment::force_state(2, 0x14, virtual_segment::kSyncManagerWatchdog);
        // The main thread stands by; the process must end from the link-check thread (21 wake-ups
        // of 50 ms, however late a loaded machine lets them run).
        std::this_thread::sleep_for(60s);
        bus_test::surviveWithMarker();
      },
      testing::ExitedWithCode(0),
      testing::AllOf(
          bus_test::ContainsTimes("[EtherCAT Error] Slave 2 is in SAFE_OP + ERROR, attempting ack.\n", 21),
          HasSubstr("attempting ack.\n[EtherCAT Error] EtherCAT connection degraded.\n"
                    "[Simulink-Linux] Shutting down....\n[EtherCAT Error] Logging error...\n"),
          bus_test::HasOneFatalStop(), Not(HasSubstr(bus_test::kSurvived))));
}

TEST_F(LinkCheckFatalStop, BothThreadsReachingTheStopRunItOnce) {
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        if (!bus_test::startBus(kCard)) std::_Exit(3);
        virtual_segment::set_error_sticky(2, true);
        virtual_segment::force_state(2, 0x14, virtual_segment::kSyncManagerWatchdog);
        // One bad exchange per link-check wake-up: both threads count their 21st fault at about
        // the same time. Only rt_ethercat_run is called, which stays clear of the slave table
        // while the exiting thread destroys it.
        virtual_segment::fail_exchanges(1000, virtual_segment::ExchangeFault::kBadWorkingCounter);
        for (int i = 0; i < 100; ++i) {
          rt_ethercat_run();
          std::this_thread::sleep_for(50ms);
        }
        bus_test::surviveWithMarker();
      },
      testing::ExitedWithCode(0),
      testing::AllOf(
          // The thread that comes second may print its lines up to its own call of the stop while
          // the first one prints the stop's lines.
          testing::ResultOf(
              [](const std::string& text) {
                return bus_test::withoutLines(
                    text, {"\033[31m[EtherCAT Error] Dropped packet (Bad WKC!)\033[0m\n",
                           "[EtherCAT Error] Error count too high!\n",
                           "[EtherCAT Error] Slave 2 is in SAFE_OP + ERROR, attempting ack.\n",
                           "[EtherCAT Error] EtherCAT connection degraded.\n",
                           "[Simulink-Linux] Shutting down....\n"});
              },
              bus_test::HasOneFatalStop()),
          Not(HasSubstr(bus_test::kSurvived))));
}

}  // namespace
