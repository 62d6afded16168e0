// Bus start on the virtual segment: the three attempts, their console lines, and the buses that
// are refused.
#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "rt_ethercat.h"
#include "stdout_capture.h"
#include "virtual_segment_control.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kCard = "vnet0";
const std::string kNoRealTimeWarning =
    "[EtherCAT Warning] Link check runs without real-time priority: Operation not permitted\n";


// The link-check thread as the kernel lists it.
struct LinkCheckTask {
  bool found = false;
  int policy = -1;
  int priority = -1;
};

LinkCheckTask findLinkCheckTask() {
  LinkCheckTask task;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return task;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "ecat_check") continue;
    task.found = true;
    // Fields after the parenthesised name: field 3 is first; rt_priority is 40, policy 41.
    std::ifstream statFile(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (values.size() >= 39) {
      task.priority = std::stoi(values[37]);
      task.policy = std::stoi(values[38]);
    }
  }
  closedir(tasks);
  return task;
}

// The link-check thread runs, at SCHED_FIFO 95 unless the start warned that it could not.
void expectLinkCheckRunning(const std::string& startOutput) {
  const LinkCheckTask task = findLinkCheckTask();
  ASSERT_TRUE(task.found) << "no ecat_check thread";
  if (startOutput.find(kNoRealTimeWarning) == std::string::npos) {
    EXPECT_EQ(task.policy, SCHED_FIFO);
    EXPECT_EQ(task.priority, 95);
  }
}

// The start's own lines: without the link check's status lines, which may interleave once the bus
// is operational, nor the warning of a machine without real-time privilege.
std::string startLinesOnly(const std::string& text) {
  return bus_test::withoutLines(text, {bus_test::kLinkCheckResumed, kNoRealTimeWarning});
}

std::string slaveBlock(int slave, int in, int out, const std::string& name) {
  return "[SLAVE " + std::to_string(slave) + "]\n  IN  " + std::to_string(in) + " bytes, " +
         std::to_string(in * 8) + " bits\n  OUT " + std::to_string(out) + " bytes, " +
         std::to_string(out * 8) + " bits\n  " + name + " \n\n";
}

TEST(BusStart, FourBoardsReachOperationalOnTheFirstAttempt) {
  std::string output;
  ASSERT_TRUE(bus_test::startBus(kCard, &output));
  const std::string expected =
      "[EtherCAT] Initializing EtherCAT\n"
      "[EtherCAT] Attempting to start EtherCAT, try 1 of 3.\n"
      "[EtherCAT Init] Initialization on device vnet0 succeeded.\n"
      "[EtherCAT Init] 4 slaves found and configured.\n"
      "[EtherCAT Init] Mapped slaves.\n" +
      slaveBlock(1, 112, 88, "medulla") + slaveBlock(2, 112, 88, "medulla") +
      slaveBlock(3, 112, 88, "medulla") + slaveBlock(4, 80, 8, "imu_rc") +
      "[EtherCAT Init] segments : 1 : 688 0 0 0\n"
      "[EtherCAT Init] Requesting operational state for all slaves...\n"
      "[EtherCAT Init] Calculated workcounter 12\n"
      "[EtherCAT Init] Operational state reached for all slaves.\n"
      "[EtherCAT] EtherCAT successfully initialized on attempt 1 \n";
  EXPECT_EQ(startLinesOnly(output), expected);
  expectLinkCheckRunning(output);
  for (int slave = 1; slave <= 4; ++slave) EXPECT_EQ(virtual_segment::state(slave), 0x08);
  // Operational on the first check: one pass of the polling loop.
  EXPECT_EQ(virtual_segment::counters().operational_checks, 1);
}

TEST(BusStart, FailedAttemptIsRetriedOnAFreshlyOpenedCard) {
  virtual_segment::refuse_card_opening(1);
  std::string output;
  ASSERT_TRUE(bus_test::startBus(kCard, &output));
  EXPECT_THAT(output, HasSubstr("[EtherCAT] Attempting to start EtherCAT, try 1 of 3.\n"
                                "[EtherCAT Error] No socket connection on vnet0 - are you running run.sh?\n"
                                "[EtherCAT] Attempting to start EtherCAT, try 2 of 3.\n"
                                "[EtherCAT Init] Initialization on device vnet0 succeeded.\n"));
  EXPECT_THAT(output, HasSubstr("[EtherCAT] EtherCAT successfully initialized on attempt 2 \n"));
  EXPECT_EQ(virtual_segment::counters().card_opens, 2);
}

// A bus that cannot start: every attempt fails with the same line, the master is closed again
// after each attempt that opened it, and the start gives up after the third.
struct RefusedStart {
  std::string label;
  std::function<void()> arrange;
  std::string attemptLine;
  int closes;
};

void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.label; }

const RefusedStart kRefusedStarts[] = {
    {"CardCannotBeOpened", [] { virtual_segment::refuse_card_opening(); },
     "[EtherCAT Error] No socket connection on vnet0 - are you running run.sh?\n", 0},
    {"NoSlaves", [] { virtual_segment::set_slave_count(0); }, "[EtherCAT Error] No slaves found!\n", 3},
    {"ThreeSlaves", [] { virtual_segment::set_slave_count(3); },
     "[EtherCAT Error] Slave 4 (forth_mcu) is missing: 3 slaves found.\n", 3},
    {"ShortMotorBoardInputs", [] { virtual_segment::set_image_sizes(2, 104, 88); },
     "[EtherCAT Error] Slave 2 (second_mcu) maps 104 input and 88 output bytes, needs 112 and 88.\n", 3},
    {"MotorBoardWithoutOutputs", [] { virtual_segment::set_image_sizes(1, 112, 0); },
     "[EtherCAT Error] Slave 1 (first_mcu) maps 112 input and 0 output bytes, needs 112 and 88.\n", 3},
    {"ShortImuBoardOutputs", [] { virtual_segment::set_image_sizes(4, 80, 4); },
     "[EtherCAT Error] Slave 4 (forth_mcu) maps 80 input and 4 output bytes, needs 80 and 8.\n", 3},
    {"ImagesBeyondTheProcessImage", [] { virtual_segment::set_image_sizes(1, 2048, 2048); },
     "[EtherCAT Error] The slaves map 4584 bytes, the process image holds 4096.\n", 3},
};

class RefusedBusStart : public testing::TestWithParam<RefusedStart> {};

TEST_P(RefusedBusStart, ThreeAttemptsThenFalse) {
  GetParam().arrange();
  std::string output;
  EXPECT_FALSE(bus_test::startBus(kCard, &output));

  std::size_t at = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string tryLine =
        "[EtherCAT] Attempting to start EtherCAT, try " + std::to_string(attempt) + " of 3.\n";
    at = output.find(tryLine, at);
    ASSERT_NE(at, std::string::npos) << tryLine << output;
    at = output.find(GetParam().attemptLine, at);
    ASSERT_NE(at, std::string::npos) << "attempt " << attempt << ":\n" << output;
  }
  EXPECT_THAT(output, bus_test::ContainsTimes(GetParam().attemptLine, 3));
  EXPECT_THAT(output, testing::EndsWith("[EtherCAT Error] Failed to initialize EtherCAT after 3 tries. \n"));
  EXPECT_THAT(output, Not(HasSubstr("Calculated workcounter")));
  EXPECT_EQ(virtual_segment::counters().card_opens, 3);
  EXPECT_EQ(virtual_segment::counters().card_closes, GetParam().closes);
  expectLinkCheckRunning(output);  // even so
}

INSTANTIATE_TEST_SUITE_P(Buses, RefusedBusStart, testing::ValuesIn(kRefusedStarts),
                         [](const testing::TestParamInfo<RefusedStart>& info) { return info.param.label; });

// A name that cannot be a network interface never reaches the master, which would copy it into a
// fixed 16-byte field; 15 characters is the longest name that fits.
TEST(BusStart, CardNameThatCannotBeAnInterfaceIsRefusedBeforeTheMasterIsCalled) {
  for (const std::string& card : {std::string(), std::string(16, 'e'), std::string(80, 'e')}) {
    SCOPED_TRACE(std::to_string(card.size()) + " characters");
    std::string output;
    EXPECT_FALSE(bus_test::startBus(card, &output));
    EXPECT_EQ(output, bus_test::refusedCardNameOutput(card));
    EXPECT_EQ(virtual_segment::counters().card_opens, 0);
  }
  const std::string longest(15, 'e');
  EXPECT_TRUE(bus_test::startBus(longest));
  EXPECT_EQ(virtual_segment::counters().card_opens, 1);
}

TEST(BusStart, SlaveThatNeverReachesOperationalGetsFortyOnePassesAndItsStateLine) {
  virtual_segment::set_refuses_operational(2, true);
  std::string output;
  EXPECT_FALSE(bus_test::startBus(kCard, &output));
  EXPECT_EQ(virtual_segment::counters().operational_checks, 3 * 41);
  EXPECT_THAT(output, bus_test::ContainsTimes("[EtherCAT Error] Not all slaves reached operational state.\n"
                                              "[EtherCAT Error] Slave 2 State=0x14 StatusCode=0x001b : "
                                              "Sync manager watchdog\n"
                                              "[EtherCAT] Attempting to start",
                                              2));
  EXPECT_THAT(output, testing::EndsWith("[EtherCAT Error] Slave 2 State=0x14 StatusCode=0x001b : "
                                        "Sync manager watchdog\n"
                                        "[EtherCAT Error] Failed to initialize EtherCAT after 3 tries. \n"));
  for (const int other : {1, 3, 4}) {
    EXPECT_THAT(output, Not(HasSubstr("Slave " + std::to_string(other) + " State="))) << other;
  }
  EXPECT_EQ(virtual_segment::counters().card_closes, 3);
}

// Takes CAP_SYS_NICE out of the effective set and the real-time limit to 0, as for a process
// without real-time privilege.
bool dropRealTimePrivilege() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(BusStart, WithoutRealTimePrivilegeTheLinkCheckStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        if (!dropRealTimePrivilege()) {
          std::printf("[test] cannot drop real-time privilege\n");
          std::_Exit(2);
        }
        std::string output;
        const bool started = bus_test::startBus(kCard, &output);
        const LinkCheckTask task = findLinkCheckTask();
        std::printf("%s[test] started=%d found=%d policy=%d\n", output.c_str(), started, task.found, task.policy);
        std::fflush(stdout);
        std::_Exit(started && task.found && task.policy == SCHED_OTHER ? 0 : 1);
      },
      testing::ExitedWithCode(0), HasSubstr("[EtherCAT] Initializing EtherCAT\n" + kNoRealTimeWarning));
}

// A caller that cycles on after a failed start must not exchange on a closed master: every lost
// answer would count as a bad working counter and end the process after 21 cycles.
TEST(BusStart, CyclesAfterAFailedStartExchangeNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        virtual_segment::refuse_card_opening();
        if (bus_test::startBus(kCard)) std::_Exit(3);
        for (int cycle = 0; cycle < 50; ++cycle) bus_test::runCycle();
        if (virtual_segment::counters().sends != 0) std::_Exit(4);
        bus_test::surviveWithMarker();
      },
      testing::ExitedWithCode(0),
      testing::AllOf(HasSubstr(bus_test::kSurvived), Not(HasSubstr("Dropped packet")), Not(HasSubstr("ESTOP"))));
}

TEST(BusStart, CopiesBeforeAnyStartTouchNoProcessImage) {
  rt_ethercat_config();
  // The slave objects have no mapped image yet: a copy would go through null pointers.
  rt_ethercat_get_data();
  rt_ethercat_set_command();
  SUCCEED();
}

}  // namespace
