// The hardware singleton of the older 1.2.9 library: its write guard near the joint limits, a
// start without the interface listing, and the serial receiver whatever the port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "remote_test_support.h"
#include "robot_hardware_test_support.h"
#include "serial_driver.h"
#include "virtual_segment_control.h"

namespace {

using namespace std::chrono_literals;
using hardware_test::exampleConfig;
using hardware_test::facadePerMotor;
using hardware_test::motorSlotOf;
using hardware_test::startHardware;
using legged::kJointCount;
using legged::MotorCmd;
using legged::RobotHardware;

// One position code step: the tolerance for comparing a placed or sent facade position with what
// the hardware reports, since positions only match to within a step.
constexpr double kPositionStep = 25.0 / 65535.0;

// Fixture whose tests all work on the one RobotHardware singleton, started afresh before each
// test.
class LegacyHardwareCycle : public testing::Test {
 protected:
  // An assert in SetUp ends the test before its body, so no cycle runs on a singleton that failed
  // to start.
  void SetUp() override { ASSERT_TRUE(startHardware()); }

  // Puts facade joint `joint` at `position` (within one code step) and reads it.
  double placeJoint(int joint, double position) {
    // Slave and slot of the simulated motor that drives this facade joint.
    const auto [slave, slot] = motorSlotOf(joint);
    // The simulated motor takes motor units, so the facade position is divided by the joint's
    // factor here; readings are multiplied back by it.
    virtual_segment::set_motor_position(slave, slot, position / facadePerMotor(joint));
    // A read alone can return the sample of an earlier exchange; the write runs an exchange, so
    // the second read carries the newly set position.
    hw.read();
    hw.write();
    hw.read();
    return hw.get_joint_state()[joint].pos;
  }

  // Reference to the singleton itself, so state set in one test can still be seen by a later one.
  RobotHardware& hw = *RobotHardware::Instance();
};

// Joint 0 (arm_l1) has limits -2.7..2.7, joint 1 (arm_l2) 0..2.1, joint 10 (arm_r2) -2.1..0.
struct GuardCase {
  const char* label;
  int joint;
  double position;
  // Commanded position, either past the nearby limit (outward) or back towards the range (inward).
  double target;
  // Whether write must replace the target by the measured position.
  bool held;
};

TEST_F(LegacyHardwareCycle, TargetPastANearbyLimitHoldsTheJoint) {
  const GuardCase cases[] = {
      {"outward within 0.02 of the upper limit", 0, 2.69, 2.8, true},
      {"inward from near the upper limit", 0, 2.69, 2.0, false},
      {"outward just beyond the margin", 0, 2.675, 2.8, false},
      {"outward within 0.02 of the lower limit", 1, 0.01, -0.5, true},
      {"inward from near the lower limit", 1, 0.01, 0.5, false},
      {"outward at a limit of zero", 10, -0.005, 0.3, true},
      {"mid-range", 10, -1.0, -1.5, false},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.label);
    const double measured = placeJoint(c.joint, c.position);
    // The guard works from the measured position, so the joint must really sit where the case says
    // before the command is judged.
    ASSERT_NEAR(measured, c.position, kPositionStep);
    hw.set_joint(MotorCmd{c.target, 0.0, 0.0, 20.0, 1.0, static_cast<std::uint16_t>(c.joint)});
    hw.write();
    const MotorCmd sent = hw.get_joint_cmd()[c.joint];
    // Exact equality: a hold sends the measured value itself, and any other case sends the target
    // untouched.
    EXPECT_EQ(sent.pos, c.held ? measured : c.target);
    EXPECT_EQ(sent.kp, 20.0) << "a hold keeps the gains";
    const auto [slave, slot] = motorSlotOf(c.joint);
    // The command the simulated motor received, in facade units, matches the recorded command, so
    // the record is what went onto the bus.
    EXPECT_NEAR(virtual_segment::motor_snapshot(slave, slot).command.position * facadePerMotor(c.joint),
                sent.pos, kPositionStep);
  }
}

// A single target beyond 3 radians in magnitude makes write zero kp and set kd to 0.01 on every
// joint, not only on the offending one.
TEST_F(LegacyHardwareCycle, TargetBeyondThreeRadiansSoftensEveryJoint) {
  hw.read();
  for (int i = 0; i < kJointCount; ++i) {
    hw.set_joint(MotorCmd{0.1, 0.0, 0.0, 30.0, 2.0, static_cast<std::uint16_t>(i)});
  }
  // Overrides joint 13 after all joints were given 0.1, so only this one target is out of range.
  hw.set_joint(MotorCmd{-3.5, 0.0, 0.0, 30.0, 2.0, 13});
  hw.write();
  const auto sent = hw.get_joint_cmd();
  for (int i = 0; i < kJointCount; ++i) {
    SCOPED_TRACE(legged::kJointMap[i].name);
    EXPECT_EQ(sent[i].kp, 0.0);
    EXPECT_EQ(sent[i].kd, 0.01);
    const auto [slave, slot] = motorSlotOf(i);
    EXPECT_EQ(virtual_segment::motor_snapshot(slave, slot).command.kp, 0.0);
  }
}

TEST(LegacyHardwareStart, StartsWithoutTheInterfaceListing) {
  std::string output;
  ASSERT_TRUE(startHardware(exampleConfig(), &output));
  EXPECT_EQ(output.find("network interface:"), std::string::npos);
  // rfind from position 0 can only match at the start, so this checks that the output begins with
  // the bus line.
  EXPECT_EQ(output.rfind("[EtherCAT] Initializing EtherCAT\n", 0), 0u) << output;
}

// In this library remoteinit starts the serial receiver even for a joystick port; the test is
// skipped when the port exists, because then no open error would be printed.
TEST(LegacyRemote, SerialReceiverServesEveryPort) {
  const std::string port = "/dev/input/js0";
  if (std::filesystem::exists(port)) GTEST_SKIP() << port << " exists on this machine";
  remote_test::ConsoleCapture console;
  legged::HwConfig config;
  config.remote_port = port;
  config.baudrate = 115200;
  EXPECT_TRUE(RobotHardware::Instance()->remoteinit(config));
  EXPECT_TRUE(console.waitFor("unable to open serial port  /dev/input/js0\n"));
  // Stops the receiver so joydriver can be initialised again on the pseudo-terminal.
  legged::joydriver.stop();

  // With the serial receiver on a terminal, the joystick port still reads its sample.
  remote_test::PseudoTerminal pty;
  // With joydriver already on the pseudo-terminal, the sample seen through the joystick port comes
  // from the serial receiver.
  legged::joydriver.init(pty.slavePath(), 115200);
  legged::HwConfig started = exampleConfig();
  started.remote_port = port;
  ASSERT_TRUE(startHardware(started));
  constexpr uint8_t kKey = 8;
  const int button = legged::remoteKeyBinding(kKey)->button;
  // The frame is resent every 20 ms until the button shows, since the receiver may not be reading
  // yet when the first frame goes out.
  EXPECT_TRUE(remote_test::waitUntil([&] {
    pty.send(remote_test::keyFrame(kKey, 1));
    std::this_thread::sleep_for(20ms);
    return RobotHardware::Instance()->get_jsdata().button[button] == 1;
  }));
  legged::joydriver.stop();
}

}  // namespace
