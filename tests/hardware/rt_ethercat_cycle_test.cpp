// The cyclic exchange on the virtual segment: what goes out and comes back, the working-counter
// windows with their fatal stop, and the process ending in an orderly way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ImuRc.h"
#include "Medulla.h"
#include "allocation_counter.h"
#include "bus_test_support.h"
#include "rt_ethercat.h"
#include "virtual_segment_control.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Name of the virtual card that each bus start opens.
const std::string kCard = "vnet0";
const std::string kDroppedPacket = "\033[31m[EtherCAT Error] Dropped packet (Bad WKC!)\033[0m\n";

// at() throws on a missing key, and the cast yields null if the entry is not a Medulla.
std::shared_ptr<Medulla> motorBoard(int key) { return std::dynamic_pointer_cast<Medulla>(slave_dict.at(key)); }
std::shared_ptr<ImuRc> imuBoard() { return std::dynamic_pointer_cast<ImuRc>(slave_dict.at(3)); }

class BusCycle : public testing::Test {
 protected:
  // Starts the bus and runs one cycle, so every test begins after a first exchange.
  void SetUp() override {
    ASSERT_TRUE(bus_test::startBus(kCard));
    bus_test::runCycle();
  }
};

// In these tests the board at slave_dict key 1 sits at segment position 2, one past its key, and
// the board at key 3 at position 4.
TEST_F(BusCycle, CommandRecordsReachTheBoardsWhole) {
  auto board = motorBoard(1);
  board->medulla_cmd_.hs = 7;
  board->medulla_cmd_.motor_7 = 0x1122334455667788ull;
  board->medulla_cmd_.control_word = 1;
  bus_test::runCycle();
  const std::vector<std::uint8_t> image = virtual_segment::output_image(2);
  ASSERT_EQ(image.size(), sizeof(MedullaCommand));
  EXPECT_EQ(std::memcmp(image.data(), &board->medulla_cmd_, sizeof(MedullaCommand)), 0);
  // Only slot 7 carries the set payload; slot 8 stays zero, so the record arrives without
  // shifting.
  EXPECT_EQ(virtual_segment::command_payload(2, 7), 0x1122334455667788ull);
  EXPECT_EQ(virtual_segment::command_payload(2, 8), 0u);
  // The IMU board's output image is 8 zero bytes.
  EXPECT_EQ(virtual_segment::output_image(4), std::vector<std::uint8_t>(8, 0)) << "ImuRcCommand";
}

TEST_F(BusCycle, FeedbackArrivesWithTheNextRead) {
  // third_mcu motor_5 carries no joint, so no simulated motor overrides the set payload.
  virtual_segment::set_feedback_payload(3, 5, 0xA1B2C3D4E5F60718ull);
  motorBoard(2)->medulla_cmd_.hs = 99;
  bus_test::runCycle();  // sends hs 99; the answer carries the new feedback
  // runCycle exchanges frames but does not copy the inputs into medulla_data_;
  // rt_ethercat_get_data does that.
  EXPECT_EQ(motorBoard(2)->medulla_data_.motor_5, 0u) << "read before that exchange";
  rt_ethercat_get_data();
  EXPECT_EQ(motorBoard(2)->medulla_data_.motor_5, 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(motorBoard(2)->medulla_data_.hs, 99u) << "the board echoes the handshake";
}

// Upright means q0 of 1 with gravity on z; after a 90 degree roll about x the same 9.81 shows on
// y.
TEST_F(BusCycle, ImuBoardReportsItsAttitudeUprightByDefault) {
  rt_ethercat_get_data();
  const ImuRcData& upright = imuBoard()->imu_rc_data_;
  EXPECT_FLOAT_EQ(upright.q0, 1.0f);
  EXPECT_FLOAT_EQ(upright.q1, 0.0f);
  EXPECT_FLOAT_EQ(upright.acc_z, 9.81f);

  const double half = std::sqrt(0.5);  // rolled 90 degrees about x
  virtual_segment::set_imu_attitude(half, half, 0.0, 0.0);
  virtual_segment::set_imu_rates(0.1, -0.2, 0.3);
  bus_test::runCycle();
  rt_ethercat_get_data();
  const ImuRcData& rolled = imuBoard()->imu_rc_data_;
  EXPECT_FLOAT_EQ(rolled.q0, static_cast<float>(half));
  EXPECT_FLOAT_EQ(rolled.q1, static_cast<float>(half));
  EXPECT_NEAR(rolled.acc_y, 9.81f, 1e-5);
  EXPECT_NEAR(rolled.acc_z, 0.0f, 1e-5);
  EXPECT_FLOAT_EQ(rolled.gyr_y, -0.2f);
}

// One cycle first, outside the count, so only steady-state cycles are measured; 1000 of them must
// allocate nothing.
TEST_F(BusCycle, CyclesAllocateNothing) {
  bus_test::runCycle();
  allocation_counter::start();
  for (int cycle = 0; cycle < 1000; ++cycle) bus_test::runCycle();
  EXPECT_EQ(allocation_counter::stop(), 0);
}

// Bad working counters within the control thread's windows of 101 exchanges. Each scenario runs
// in a child process, since more than 20 in one window end the process.
struct WindowCase {
  std::string label;
  int goodFirst;
  int faulty;
  virtual_segment::ExchangeFault fault;
  bool stops;
};

// gtest uses this to name a case in failure messages.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.label; }

// A window holds 101 exchanges: 79 good plus 21 bad fill exchanges 1 to 100, so the next call is
// still in the window and stops; with 80 good, the 21 bad complete the window and the next call
// opens a new one, which clears the count.
const WindowCase kWindowCases[] = {
    {"TwentyBadAreTolerated", 0, 20, virtual_segment::ExchangeFault::kBadWorkingCounter, false},
    {"TwentyFirstBadStopsAtTheNextCall", 0, 21, virtual_segment::ExchangeFault::kBadWorkingCounter, true},
    {"TwentyOneLostFramesStop", 0, 21, virtual_segment::ExchangeFault::kNoFrame, true},
    {"TwentyOneInTheWindowsLastExchangesStop", 79, 21,
     virtual_segment::ExchangeFault::kBadWorkingCounter, true},
    {"NextCallOpeningANewWindowForgivesThem", 80, 21,
     virtual_segment::ExchangeFault::kBadWorkingCounter, false},
};

class WorkingCounterWindow : public testing::TestWithParam<WindowCase> {
 protected:
  // The threadsafe style re-runs the test binary for the child, which is needed because the bus
  // starts threads of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(WorkingCounterWindow, StopsOnlyOnMoreThanTwentyInOneWindow) {
  const WindowCase& c = GetParam();
  // Runs in the child; exit code 3 marks a failed bus start, which differs from the 0 the
  // expectations require.
  const auto scenario = [&c] {
    bus_test::stdoutIntoDeathTestOutput();
    if (!bus_test::startBus(kCard)) std::_Exit(3);
    for (int i = 0; i < c.goodFirst; ++i) rt_ethercat_run();
    virtual_segment::fail_exchanges(c.faulty, c.fault);
    for (int i = 0; i < c.faulty; ++i) rt_ethercat_run();
    std::printf("[test] next call\n");
    rt_ethercat_run();
    // Further calls give a stop room to happen after the marker line, and the tolerated cases must
    // survive them all.
    for (int i = 0; i < 200; ++i) rt_ethercat_run();
    bus_test::surviveWithMarker();
  };
  // A stop must follow the marker line directly with the error-count line, run the fatal stop
  // exactly once and never reach the survival marker.
  if (c.stops) {
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0),
                // The link check, seeing the bad counters, reports its passes over the slaves at
                // any point of the child's output, also between two lines of this thread.
                testing::ResultOf(
                    bus_test::withoutLinkCheckReports,
                    testing::AllOf(bus_test::ContainsTimes(kDroppedPacket, c.faulty),
                                   HasSubstr("[test] next call\n[EtherCAT Error] Error count too high!\n"),
                                   bus_test::HasOneFatalStop(), Not(HasSubstr(bus_test::kSurvived)))));
  } else {
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0),
                testing::AllOf(bus_test::ContainsTimes(kDroppedPacket, c.faulty), HasSubstr(bus_test::kSurvived),
                               Not(HasSubstr("ESTOP")), Not(HasSubstr("Error count too high!"))));
  }
}

// Test names are taken from the labels, so each label has to be a valid test name.
INSTANTIATE_TEST_SUITE_P(Windows, WorkingCounterWindow, testing::ValuesIn(kWindowCases),
                         [](const testing::TestParamInfo<WindowCase>& info) { return info.param.label; });

class ProcessEnd : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A plain exit after a few cycles ends the process without any ESTOP line.
TEST_F(ProcessEnd, NormalExitStopsAndJoinsTheLinkCheck) {
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        if (!bus_test::startBus(kCard)) std::_Exit(3);
        for (int i = 0; i < 10; ++i) bus_test::runCycle();
        std::exit(0);
      },
      testing::ExitedWithCode(0), Not(HasSubstr("ESTOP")));
}

}  // namespace
