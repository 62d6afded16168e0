// The arm gestures over walking legs, on a wall clock the test sets.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>
#include <functional>

namespace {

using legged::kJointCount;
using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::captureOutput;

// Both arm tests and the Boxing and Newyg tests build their expected sine from this constant, so
// it must match the controller's own.
constexpr double kPi = 3.141592653589793;
// The eight arm joint indices; the legs are 4 to 8 and 13 to 17, as `kLegs` lists them further
// down.
constexpr int kArms[8] = {0, 1, 2, 3, 9, 10, 11, 12};

// A global, so the capture-free `testClock` can be passed to the controller as a plain function
// pointer; `cycle` writes it before each control step.
int64_t gClockMicros = 0;
int64_t testClock() { return gClockMicros; }

using Handler = bool (WalkController::*)();

class WalkGestureTest : public policytest::PolicyWorkdir {
 protected:
  // Order matters: the config with cycle time 0.8 is written before `loadModel` reads the folder,
  // and the test clock is installed only after loading.
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::walkSection();
    section.cycleTime = "0.8";
    installModel(policytest::policyFile("walk"), "walk");
    writeConfig({section});
    captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
    walk->setWallClock(&testClock);
    // A starting time; every test overwrites it through `cycle` before the first step.
    gClockMicros = 1700000000123456;
    // Arms away from their defaults so the blends are visible.
    for (int k = 0; k < 8; ++k) robot.setJoint(kArms[k], 0.1 * (k + 1) - 0.35);
    // Publishes the offset arm readings so the first control step sees them as current positions.
    robot.cycle();
  }

  // Runs one control step at a wall time given in seconds, rounded to whole microseconds, so
  // 1700000000.25 becomes 1700000000250000; the robot cycles first so the controller reads sensor
  // values for that moment.
  bool cycle(Handler handler, double atSeconds) {
    gClockMicros = static_cast<int64_t>(std::llround(atSeconds * 1e6));
    robot.cycle();
    bool ok = false;
    captureOutput([&] { ok = policytest::controlCycle(*walk, cmd, &modeChanged, handler); });
    return ok;
  }
  // The clock read back in seconds; expected waves use this, not the test's literal time, so they
  // see the same rounded value the controller saw.
  double phase() const { return static_cast<double>(gClockMicros) / 1000000.0; }
  double d(int joint) const { return section.defaults[joint]; }

  // Checks every arm target against `expected(joint, d, p)`.
  void expectArms(const std::function<double(int, double, double)>& expected) {
    // `EXPECT_DOUBLE_EQ` allows only a few ULPs, so each expected formula must follow the
    // controller's arithmetic closely; every arm joint must also carry kp 30 + j.
    const auto joints = robot.joints();
    const auto cmds = robot.commands();
    for (int j : kArms) {
      const double p = joints[j].pos;
      EXPECT_DOUBLE_EQ(cmds[j].pos, expected(j, d(j), p)) << "joint " << j;
      EXPECT_DOUBLE_EQ(cmds[j].kp, 30.0 + j) << j;
    }
  }

  policytest::Section section;
  policytest::VirtualRobot robot;
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  // Starts true; `GestureLegsFollowThePolicyLikeWalking` checks that a gesture step clears it.
  bool modeChanged = true;
};

// Arms not named in the switch blend 25% of their default with 75% of the current reading; joints
// 0 and 3 blend toward offset targets, while 1 and 2 jump straight to their defaults.
TEST_F(WalkGestureTest, SwingTargets) {
  ASSERT_TRUE(cycle(&WalkController::handleSwingMode, 1700000000.25));
  expectArms([](int j, double d, double p) {
    switch (j) {
      case 0: return 0.25 * (d - 2.5) + 0.75 * p;
      case 3: return 0.25 * (d - 1.1) + 0.75 * p;
      case 1:
      case 2: return d;
      default: return 0.25 * d + 0.75 * p;
    }
  });
}

TEST_F(WalkGestureTest, HandShakeTargets) {
  ASSERT_TRUE(cycle(&WalkController::handleHandShakeMode, 1700000000.25));
  expectArms([](int j, double d, double p) {
    switch (j) {
      case 9: return 0.25 * (d - 1.2) + 0.75 * p;
      case 10: return d + 0.2;
      case 11: return d + 0.8;
      case 12: return 0.25 * (d - 0.5) + 0.75 * p;
      default: return 0.25 * d + 0.75 * p;
    }
  });
}

TEST_F(WalkGestureTest, BoxingWavesOnTheCycleTimeInOppositePhase) {
  const double t = 1700000000.1;
  ASSERT_TRUE(cycle(&WalkController::handleBoxingMode, t));
  // The 0.8 s period goes through float, matching the configured cycle time read as float; the
  // guard keeps S large enough that a missing wave term would fail the comparison.
  const double S = std::sin(2 * kPi * phase() / static_cast<double>(0.8f));
  ASSERT_GT(std::abs(S), 0.1);
  expectArms([S](int j, double d, double p) {
    switch (j) {
      // Joints 0 to 3 and 9 to 12 get the same amplitudes, but joint 0 takes -0.8 S where joint 9
      // takes +0.8 S: the two arms swing in opposite phase.
      case 0: return 0.5 * (d - 0.8) + 0.5 * p - 0.8 * S;
      case 1: return 0.2 * (d - 0.15) + 0.8 * p - 0.15 * S;
      case 2: return 0.5 * (d - 0.55) + 0.5 * p - 0.2 * S;
      case 3: return 0.5 * (d - 0.92) + 0.5 * p + 0.48 * S;
      case 9: return 0.5 * (d - 0.8) + 0.5 * p + 0.8 * S;
      case 10: return 0.2 * (d + 0.15) + 0.8 * p - 0.15 * S;
      case 11: return 0.5 * (d + 0.55) + 0.5 * p - 0.2 * S;
      default: return 0.5 * (d - 0.92) + 0.5 * p - 0.48 * S;
    }
  });
}

TEST_F(WalkGestureTest, NewygWavesOnAHalfSecondPeriod) {
  // At 0.0625 s past a whole multiple of the 0.5 s period the phase is one eighth of a turn, so W
  // is about sin(pi/4) = 0.707, above the 0.5 guard.
  ASSERT_TRUE(cycle(&WalkController::handleNewygMode, 1700000000.0625));
  const double W = std::sin(2 * kPi * phase() / 0.5);
  ASSERT_GT(std::abs(W), 0.5);
  expectArms([W](int j, double d, double p) {
    switch (j) {
      case 0:
      case 9: return 0.2 * (d - 1.65) + 0.8 * p + 0.2 * W;
      case 1: return 0.2 * (d - 0.3) + 0.8 * p;
      case 2: return 0.2 * (d - 0.82) + 0.8 * p;
      case 10: return 0.2 * (d + 0.3) + 0.8 * p;
      case 11: return 0.2 * (d + 0.86) + 0.8 * p;
      default: return 0.2 * (d - 1.5) + 0.8 * p;
    }
  });
}

double cheerWave(int j, double d, double p, double W) {
  switch (j) {
    case 0:
    case 9: return 0.2 * (d - 2.5) + 0.8 * p + 0.3 * W;
    case 3:
    case 12: return 0.2 * (d - 1.1) + 0.8 * p - 0.3 * W;
    default: return d;
  }
}
// The same targets without the wave term, used once the waving time is over.
double cheerHold(int j, double d, double p) {
  switch (j) {
    case 0:
    case 9: return 0.2 * (d - 2.5) + 0.8 * p;
    case 3:
    case 12: return 0.2 * (d - 1.1) + 0.8 * p;
    default: return d;
  }
}

// A walk step leaves the latch at 0, and the first cheer step latches its own time. At 1.4375 s
// the phase is 2.875 periods, so W is about -0.707; at exactly 1.5 s the arms hold and the latch
// stays put.
TEST_F(WalkGestureTest, CheerWavesForOneAndAHalfSecondsFromItsLatchThenHolds) {
  const double start = 1700000000.0;
  ASSERT_TRUE(cycle(&WalkController::handleWalkMode, start - 0.01));
  EXPECT_EQ(PolicyTestAccess::startphase(*walk), 0.0);
  ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start));
  EXPECT_EQ(PolicyTestAccess::startphase(*walk), start);
  for (double elapsed : {0.0625, 1.4375}) {
    ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start + elapsed));
    const double W = std::sin(2 * kPi * phase() / 0.5);
    ASSERT_GT(std::abs(W), 0.5) << elapsed;
    expectArms([W](int j, double d, double p) { return cheerWave(j, d, p, W); });
  }
  ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start + 1.5));
  expectArms(cheerHold);
  EXPECT_EQ(PolicyTestAccess::startphase(*walk), start);
}

// A swing step in between does not reset the cheer latch, so at 1.5625 s, past 1.5 s from the
// first cheer, the arms already hold.
TEST_F(WalkGestureTest, CheerAgainWithoutWalkingInBetweenHoldsFromItsFirstCycle) {
  const double start = 1700000000.0;
  ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start));
  ASSERT_TRUE(cycle(&WalkController::handleSwingMode, start + 0.5));
  ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start + 1.5625));
  expectArms(cheerHold);
  // A walking cycle clears the latch; the next cheer waves again.
  ASSERT_TRUE(cycle(&WalkController::handleWalkMode, start + 1.6));
  ASSERT_TRUE(cycle(&WalkController::handleCheerMode, start + 1.6875));
  // After the walk step the new cheer latches the current time again.
  EXPECT_EQ(PolicyTestAccess::startphase(*walk), phase());
  const double W = std::sin(2 * kPi * phase() / 0.5);
  expectArms([W](int j, double d, double p) { return cheerWave(j, d, p, W); });
}

// For every handler, the disconnected joint 2 stops the step at that joint: joints 0 and 1 and leg
// joint 4 were already commanded, while every arm joint after it in `kArms` order keeps kp 0.
TEST_F(WalkGestureTest, DisconnectedArmStopsTheGestureMidwayEvery) {
  for (Handler handler : {&WalkController::handleSwingMode, &WalkController::handleHandShakeMode,
                          &WalkController::handleCheerMode, &WalkController::handleBoxingMode,
                          &WalkController::handleNewygMode}) {
    robot.disconnectJoint(2);  // arm_l3_joint
    EXPECT_FALSE(cycle(handler, 1700000000.25));
    const auto cmds = robot.commands();
    EXPECT_NE(cmds[0].kp, 0.0);   // commanded before the fault
    EXPECT_NE(cmds[1].kp, 0.0);
    EXPECT_NE(cmds[4].kp, 0.0);   // legs too
    for (int j : {3, 9, 10, 11, 12}) EXPECT_EQ(cmds[j].kp, 0.0) << j;
    // A new reading reconnects the joint, and the same time step then succeeds.
    robot.setJoint(2, 3.0);  // any reading but the bound
    EXPECT_TRUE(cycle(handler, 1700000000.25));
  }
  // The controller's log lines must name each handler, and none may name the shared helper.
  std::ifstream log(root() / "logs" / "log.txt");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] jointarm_l3_joint disconnect"), std::string::npos) << text;
  // Each line names the handler that met the fault, not the helper the handlers share.
  for (const char* handler : {"handleSwingMode", "handleHandShakeMode", "handleCheerMode",
                              "handleBoxingMode", "handleNewygMode"}) {
    EXPECT_NE(text.find(std::string("[walkcontroller.cpp ") + handler + ":"), std::string::npos)
        << handler << "\n" << text;
  }
  EXPECT_EQ(text.find("runGesture"), std::string::npos) << text;
}

// Leg targets are the policy action scaled by 0.25 in float, then widened and added to the
// default; action i maps to `kLegs[i]`.
TEST_F(WalkGestureTest, GestureLegsFollowThePolicyLikeWalking) {
  ASSERT_TRUE(cycle(&WalkController::handleSwingMode, 1700000000.25));
  const auto& actions = PolicyTestAccess::actions(*walk);
  const auto cmds = robot.commands();
  constexpr int kLegs[10] = {4, 5, 6, 7, 8, 13, 14, 15, 16, 17};
  for (int i = 0; i < 10; ++i) {
    const int j = kLegs[i];
    EXPECT_DOUBLE_EQ(cmds[j].pos,
                     static_cast<double>(actions[i] * 0.25f) + d(j)) << j;
  }
  EXPECT_FALSE(modeChanged);  // the gesture's first step refilled the history
}

}  // namespace
