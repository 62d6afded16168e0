// The README's example program (example/user_program/main.cpp), compiled in with its main renamed,
// on the virtual robot: what the motors receive while a joint is disconnected and after it
// answers again, and the stop on SIGTERM.
#include "robot_hardware_test_support.h"
#include "robot_session.h"
#include "virtual_segment_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

// The example's own headers first, so that the rename below reaches only its main.
#include <controllerbase.h>
#include <joint_map.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

#define main userProgramMain
#include "../../example/user_program/main.cpp"
#undef main

namespace {

constexpr int kSilentJoint = 5;  // leg_l2_joint

// The example's main on a thread of its own; stopped at the end of the test whatever happened.
class ProgramThread {
 public:
  ProgramThread() : thread_([this] { status_ = userProgramMain(); }) {}
  ~ProgramThread() {
    if (thread_.joinable()) {
      stopRequested = true;
      thread_.join();
    }
  }
  int join() {
    thread_.join();
    return status_;
  }

 private:
  int status_ = -1;
  std::thread thread_;
};

virtual_segment::MotorSnapshot motorOf(int joint) {
  const auto motor = hardware_test::motorSlotOf(joint);
  return virtual_segment::motor_snapshot(motor.slave, motor.slot);
}

// Whether every joint's motor last received the damping command (no stiffness), or the example's
// stiffness of 20 (as the payload's 12-bit gain carries it).
bool everyJointDamped() {
  for (int j = 0; j < legged::kJointCount; ++j) {
    if (motorOf(j).command.kp != 0.0) return false;
  }
  return true;
}
bool everyJointStiff() {
  for (int j = 0; j < legged::kJointCount; ++j) {
    if (std::abs(motorOf(j).command.kp - 20.0) > 0.5) return false;
  }
  return true;
}

TEST(UserProgram, DampsWhileAJointIsDisconnectedBlendsFromTheFirstFullReadingAndStopsOnSigterm) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  tavrin_test::StdoutCapture capture;
  const auto silent = hardware_test::motorSlotOf(kSilentJoint);
  virtual_segment::set_slot_silent(silent.slave, silent.slot, true);

  ProgramThread program;
  ASSERT_TRUE(tavrin_test::waitUntil(
      [&] { return capture.text().find("user_program: running, Ctrl-C ends it\n") != std::string::npos; }))
      << capture.text();
  // The silent joint rests away from zero (the bus start put every motor at zero).
  virtual_segment::set_motor_position(silent.slave, silent.slot, 0.4);
  // Some hundred cycles with the joint silent: no motor gets a command with stiffness.
  const int start = virtual_segment::counters().sends;
  ASSERT_TRUE(tavrin_test::waitUntil([&] {
    for (int j = 0; j < legged::kJointCount; ++j) {
      EXPECT_EQ(motorOf(j).command.kp, 0.0) << "joint " << j << " while leg_l2_joint is silent";
    }
    return virtual_segment::counters().sends > start + 300 || HasFailure();
  }));
  ASSERT_FALSE(HasFailure()) << capture.text();
  EXPECT_EQ(tavrin_test::countOccurrences(
                capture.text(),
                "user_program: leg_l2_joint reads the disconnected value: joints damped until every "
                "joint answers\n"),
            1)
      << capture.text();

  // The joint answers: the blend starts where every joint is. A start taken from the silent
  // reading would command leg_l2_joint about 12 rad away from its motor.
  virtual_segment::set_slot_silent(silent.slave, silent.slot, false);
  ASSERT_TRUE(tavrin_test::waitUntil(everyJointStiff)) << capture.text();
  for (int j = 0; j < legged::kJointCount; ++j) {
    const auto motor = motorOf(j);
    // Loose enough for a check that a loaded machine holds up while the 3 s blend moves on.
    EXPECT_NEAR(motor.command.position, motor.position, 1.0) << "joint " << j;
  }
  EXPECT_NEAR(motorOf(kSilentJoint).position, 0.4, 0.05);

  // SIGTERM, as Ctrl-C: the joints are damped, and the program says so and ends with status 0.
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(tavrin_test::waitUntil(everyJointDamped)) << capture.text();
  EXPECT_EQ(program.join(), 0);
  EXPECT_TRUE(everyJointDamped());
  const std::string out = capture.text();
  EXPECT_NE(out.find("user_program: stopped, joints damped\n"), std::string::npos) << out;
}

}  // namespace
