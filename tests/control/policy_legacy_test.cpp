// The older "1.2.9" library's policies: the earlier running frame without gait clock and dead
// zones; walking and cheering behave as in the current library (arm hold toward the default, a
// disconnected arm stops the cheer).
#include "controllerbase.h"
#include "policy_test_support.h"
#include "robot_session.h"
#include "virtual_robot.h"

#include <cmath>

namespace {

using legged::kJointCount;
using legged::PolicyTestAccess;
using legged::RunController;
using legged::WalkController;
using policytest::captureOutput;

class PolicyLegacyTest : public policytest::PolicyWorkdir {
 protected:
  policytest::VirtualRobot robot;
  legged::Command cmd;
  bool modeChanged = true;
};

// This library knows "walk" and "run" only: any other name, "falltostand" included, loads
// nothing and says so, instead of the success line.
TEST_F(PolicyLegacyTest, LoadModelRefusesNamesThisLibraryDoesNotKnow) {
  writeConfig({policytest::walkSection()});
  installModel(policytest::policyFile("walk"), "walk");
  legged::Controllerbase facade;
  const struct {
    const char* model;
    bool loads;
    const char* out;
  } cases[] = {
      {"falltostand", false,
       "Load model refused: this library has no fall-to-stand controller; its models are \"walk\" "
       "and \"run\"\n"},
      {"wlak", false,
       "Load model refused: unknown model \"wlak\"; this library's models are \"walk\" and "
       "\"run\"\n"},
      {"walk", true, "Load Onnx model successfully !!!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    bool loaded = !c.loads;
    const std::string out = captureOutput([&] { loaded = facade.loadModel(c.model, modelFolder()); }).out;
    EXPECT_EQ(loaded, c.loads);
    if (c.loads) {
      EXPECT_EQ(tavrin_test::countOccurrences(out, c.out), 1) << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST_F(PolicyLegacyTest, RunningFrameHasNoClockAndOnlyTheLowerForwardLimit) {
  ASSERT_TRUE(legged::build::kLegacy129);
  policytest::Section section = policytest::runSection();
  section.linVel = "2.0";
  section.angVel = "0.5";
  ASSERT_EQ(section.observationsSize, "62");
  writeConfig({section});
  policytest::writeConstantModel(modelFolder() + "/policy_run.onnx", 5 * 62,
                                 std::vector<float>(18, 0.1f));
  auto* run = RunController::Instance();
  captureOutput([&] { ASSERT_TRUE(run->loadModel(modelFolder())); });

  robot.setAngularVelocity(0.4, -0.2, 0.1);
  const struct {
    double x, y, yaw;
    float entry0, entry1, entry2, lastAction;
  } cases[] = {{-1.0, 0.3, 0.2, -1.6f, 0.6f, 0.1f, 0.0f}, {0.3, -0.1, -0.35, 0.6f, -0.2f, -0.175f, 0.1f}};
  for (const auto& c : cases) {
    cmd.x.store(c.x);
    cmd.y.store(c.y);
    cmd.yaw.store(c.yaw);
    robot.cycle();
    bool ok = false;
    captureOutput([&] { ok = policytest::controlCycle(*run, cmd, &modeChanged, &RunController::handleRunMode); });
    ASSERT_TRUE(ok);
    const float* frame = PolicyTestAccess::history(*run).data() + 4 * 62;
    EXPECT_FLOAT_EQ(frame[0], c.entry0);
    EXPECT_FLOAT_EQ(frame[1], c.entry1);
    EXPECT_FLOAT_EQ(frame[2], c.entry2);
    const auto imu = robot.imu();
    EXPECT_FLOAT_EQ(frame[3], static_cast<float>(imu.angular_vel[0] * 0.5));  // no clock entries
    EXPECT_FLOAT_EQ(frame[44], c.lastAction);  // the previous step's actions close the frame
  }
  EXPECT_EQ(PolicyTestAccess::startPhase(*run), 0.0);  // nothing latches in this library
}

TEST_F(PolicyLegacyTest, WalkingArmsMoveTowardTheirDefaultsAndNoModelMeansNoStep) {
  policytest::Section section = policytest::walkSection();
  section.defaults[1] = 0.3;
  writeConfig({section});
  installModel(policytest::policyFile("walk"), "walk");
  auto* walk = WalkController::Instance();
  robot.cycle();
  EXPECT_FALSE(policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode));

  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  robot.setJoint(1, 0.3);  // an arm at rest on its default stays there
  robot.cycle();
  bool ok = false;
  captureOutput([&] { ok = policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode); });
  ASSERT_TRUE(ok);
  const double p = robot.joints()[1].pos;
  EXPECT_DOUBLE_EQ(robot.commands()[1].pos, 0.85 * p + 0.15 * 0.3);
}

TEST_F(PolicyLegacyTest, CheerStopsAtADisconnectedArm) {
  writeConfig({policytest::walkSection()});
  installModel(policytest::policyFile("walk"), "walk");
  auto* walk = WalkController::Instance();
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  robot.disconnectJoint(11);  // arm_r3_joint
  robot.cycle();
  bool ok = true;
  captureOutput([&] {
    ok = policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleCheerMode);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(robot.commands()[11].kp, 0.0);  // the faulty arm is not commanded
  EXPECT_EQ(robot.commands()[12].kp, 0.0);
}

}  // namespace
