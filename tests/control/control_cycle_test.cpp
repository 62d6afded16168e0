// The control cycle on the virtual robot: pose moves, damping, protect, the modes that send
// nothing of their own, the user's per-cycle function and the cycle-time line.
#include "running_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using legged::ControlMode;
using legged::Mode;
using tavrin_test::CycleView;
using tavrin_test::RobotFixture;
using tavrin_test::viewCycle;

constexpr double kTolerance = 1e-9;

bool isArm(int joint) { return joint < 4 || (joint >= 9 && joint < 13); }

void expectDamping(const CycleView& view, double kd) {
  for (int i = 0; i < legged::kJointCount; ++i) {
    SCOPED_TRACE("joint " + std::to_string(i));
    EXPECT_EQ(view.commands[i].kp, 0.0);
    EXPECT_EQ(view.commands[i].kd, kd);
    EXPECT_EQ(view.commands[i].vel, 0.0);
    EXPECT_EQ(view.commands[i].tau, 0.0);
  }
}

// Every joint's command of a pose move at progress `p`: the blend of snapshot and pose with the
// arm or leg gains.
void expectPoseMove(const CycleView& view, const legged::vector_t& pose, double p) {
  for (int i = 0; i < legged::kJointCount; ++i) {
    SCOPED_TRACE("joint " + std::to_string(i) + " at p " + std::to_string(p));
    EXPECT_NEAR(view.commands[i].pos, view.snapshot[i] * (1.0 - p) + pose[i] * p, kTolerance);
    EXPECT_EQ(view.commands[i].kp, isArm(i) ? 20.0 : 50.0);
    EXPECT_EQ(view.commands[i].kd, isArm(i) ? 0.1 : 1.0);
    EXPECT_EQ(view.commands[i].vel, 0.0);
  }
}

// Watches a pose move from its start to its end: every cycle seen commands the blend at the
// progress before that cycle's step, and the finished move sends the exact pose.
void followPoseMove(Mode mode, const legged::vector_t& pose) {
  double lastSeen = -1.0;
  int viewsInMove = 0;
  ASSERT_TRUE(tavrin_test::waitUntil(
      [&] {
        const CycleView view = viewCycle();
        if (view.mode != mode) return false;
        if (view.standPercent < 1.0 && view.standPercent > 0.0 && view.standPercent != lastSeen) {
          expectPoseMove(view, pose, view.standPercent - 0.001);
          lastSeen = view.standPercent;
          ++viewsInMove;
        }
        return view.standPercent == 1.0;
      },
      std::chrono::seconds(10)));
  EXPECT_GT(viewsInMove, 3);
  // The cycle that reached 1.0 commanded the last blend; the next one sends the pose itself.
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  const CycleView done = viewCycle();
  for (int i = 0; i < legged::kJointCount; ++i) {
    EXPECT_EQ(done.commands[i].pos, pose[i]) << "joint " << i;
  }
  expectPoseMove(done, pose, 1.0);
}

class ControlCycle : public RobotFixture {};

TEST_F(ControlCycle, IdleDampsThenLieAndStandMovesBlendFromTheSnapshot) {
  ASSERT_TRUE(startController());
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  expectDamping(viewCycle(), 0.1);

  controller->start();
  followPoseMove(Mode::LIE, controller->lieJointAngles_);

  tavrin_test::withModeLock([&] { controller->switchModeCallback(); });
  followPoseMove(Mode::STAND, controller->standJointAngles_);
  // The stand move started from a snapshot of where the lie move had brought the joints.
  const CycleView view = viewCycle();
  for (int i = 0; i < legged::kJointCount; ++i) {
    EXPECT_NEAR(view.snapshot[i], controller->lieJointAngles_[i], 0.1) << "joint " << i;
  }
}

TEST_F(ControlCycle, ProtectHoldsTheSnapshotWithSoftDamping) {
  ASSERT_TRUE(startController());
  controller->start();
  tavrin_test::withModeLock([&] {
    legged::mode_.store(Mode::WALK);
    controller->protectModeCallback();
  });
  EXPECT_EQ(legged::mode_.load(), Mode::PROTECT);
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  const CycleView view = viewCycle();
  expectDamping(view, 0.01);
  for (int i = 0; i < legged::kJointCount; ++i) {
    EXPECT_EQ(view.commands[i].pos, view.snapshot[i]) << "joint " << i;
  }
  EXPECT_NE(console().find("TO protect MODLE\n"), std::string::npos);
}

TEST_F(ControlCycle, MotionSendsTheReadsDampingAndJumpIsUnexpectedEveryCycle) {
  ASSERT_TRUE(startController());
  tavrin_test::setModeLocked(Mode::MOTION);
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  CycleView view = viewCycle();
  expectDamping(view, 0.1);
  for (const auto& cmd : view.commands) EXPECT_EQ(cmd.pos, 0.0);

  tavrin_test::setModeLocked(Mode::JUMP);
  EXPECT_TRUE(tavrin_test::waitUntil(
      [&] { return tavrin_test::countOccurrences(console(), "Unexpected mode encountered: 5\n") > 20; }));
  tavrin_test::setModeLocked(Mode::DEFAULT);
  const std::string out = console();
  EXPECT_EQ(out.find("Unexpected mode encountered: 4"), std::string::npos);
}

// ---- User control mode ----------------------------------------------------------------------

std::atomic<int> g_userCycles{0};

void driveJointThree() {
  g_userCycles.fetch_add(1);
  legged::MotorCmd cmd;
  cmd.motor_id = 3;
  cmd.pos = 0.25;
  cmd.kp = 7.0;
  cmd.kd = 0.7;
  legged::AcController::Instance()->set_joint(cmd);
}

class UserMode : public RobotFixture {};

TEST_F(UserMode, RegisteredFunctionDrivesTheJointsFromTheFirstCycle) {
  controller->setcallback(&driveJointThree);
  ASSERT_TRUE(startController(ControlMode::USERMODE));
  // init waits one second with the thread running: the function has been running all along.
  EXPECT_GT(g_userCycles.load(), 100);
  // Each cycle's read resets every command to damping before the function runs, so the command
  // is checked in the one copy that showed the function's gain, not in a second read that may
  // fall between that reset and the function.
  legged::MotorCmd driven{};
  ASSERT_TRUE(tavrin_test::waitUntil([&] {
    driven = legged::Hardwarebase().get_joint_cmd()[3];
    return driven.kp == 7.0;
  }));
  EXPECT_EQ(driven.pos, 0.25);
  EXPECT_EQ(driven.kd, 0.7);
  // Unregistered, the function is not called any more.
  controller->setcallback(nullptr);
  // A cycle that fetched the function just before it was unregistered may still be running it.
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  const int before = g_userCycles.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_userCycles.load(), before);
}

std::atomic<int> g_throwingCycles{0};

void throwEveryCycle() {
  g_throwingCycles.fetch_add(1);
  throw std::runtime_error("user fault");
}

TEST_F(UserMode, ThrowingFunctionIsReportedOnceAndTheCycleGoesOn) {
  controller->setcallback(&throwEveryCycle);
  ASSERT_TRUE(startController(ControlMode::USERMODE));
  const int seen = g_throwingCycles.load();
  ASSERT_TRUE(tavrin_test::waitUntil([&] { return g_throwingCycles.load() > seen + 100; }));
  const std::string out = console();
  EXPECT_EQ(tavrin_test::countOccurrences(
                out, "per-cycle user function failed: user fault; joints damped for that cycle\n"),
            1);
  const std::string log = tavrin_test::readFile("logs/log.txt");
  EXPECT_EQ(tavrin_test::countOccurrences(log, "per-cycle user function failed: user fault"), 1);
}

std::atomic<int> g_slowCycles{0};

void stallOnce() {
  if (g_slowCycles.fetch_add(1) == 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

TEST_F(UserMode, OverrunCyclePrintsTheCycleTimeLine) {
  workdir->setHw("cycle_time_error_threshold", "0.02");
  controller->setcallback(&stallOnce);
  ASSERT_TRUE(startController(ControlMode::USERMODE));
  // The stall comes at the 200th cycle, within init's one-second wait unless the machine is slow.
  // The cycle after the stall prints its line before it calls the function again.
  ASSERT_TRUE(tavrin_test::waitUntil([] { return g_slowCycles.load() > 201; }));
  const std::string out = console();
  const std::regex line(
      "Cycle time exceeded error threshold by: ([0-9.e+-]+)s, cycle time: ([0-9.e+-]+)s, "
      "threshold: 0\\.02s\n");
  // A loaded machine may add lines of its own; every line must add up, and one is the stall.
  bool stallReported = false;
  int lines = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it, ++lines) {
    const double over = std::stod((*it)[1]);
    const double cycle = std::stod((*it)[2]);
    EXPECT_NEAR(over, cycle - 0.001 - 0.02, 1e-5);
    stallReported = stallReported || cycle >= 0.06;
  }
  EXPECT_GE(lines, 1) << out;
  EXPECT_TRUE(stallReported) << out;
}

}  // namespace
