// The stand-up handler on the virtual robot: the 14-joint observation and scatter, the stored
// gravity component the control core tests, and the absence of a tilt check.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>

namespace {

using legged::FalltostandController;
using legged::kJointCount;
using legged::PolicyTestAccess;
using policytest::captureOutput;

// Output k of the stand-up policy drives joint kDriven[k], and the frame's position and velocity
// blocks follow the same order. For example, output 2 goes to joint 4.
constexpr int kDriven[14] = {0, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17};
// The four joints missing from kDriven keep action 0 and their default position, but they still
// receive a gain.
constexpr int kHeldAtDefault[4] = {1, 2, 10, 11};

class FalltostandControllerTest : public policytest::PolicyWorkdir {
 protected:
  // Each test starts with the stand-up model installed and one virtual robot cycle already run, so
  // the joint and IMU readings exist before the first handler call.
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::fallSection();
    installModel(policytest::policyFile("falltostand"), "falltostand");
    robot.cycle();
  }
  void load() {
    writeConfig({section});
    captureOutput([&] { ASSERT_TRUE(fall->loadModel(modelFolder())); });
  }
  // Advances the virtual robot by one cycle and then runs one control cycle through
  // handleFallToStandMode with output captured. It returns the handler's result and, if asked,
  // hands back what was printed to stdout.
  bool fallCycle(std::string* printed = nullptr) {
    robot.cycle();
    bool ok = false;
    const auto out = captureOutput([&] {
      ok = policytest::controlCycle(*fall, cmd, &modeChanged,
                                    &FalltostandController::handleFallToStandMode);
    });
    if (printed != nullptr) *printed = out.out;
    return ok;
  }

  policytest::Section section;
  policytest::VirtualRobot robot;
  FalltostandController* fall = FalltostandController::Instance();
  legged::Command cmd;
  // Starts true, so the first handler call counts as entering the mode. A successful step clears
  // it, and a failing handler leaves it set.
  bool modeChanged = true;
};

TEST_F(FalltostandControllerTest, FourteenOutputsScatterOntoTheirJointsTheOthersHoldDefaults) {
  std::vector<float> values;
  // Sixteen values for fourteen outputs: only values[0..13] reach joints, as the loop below
  // checks.
  for (int k = 0; k < 16; ++k) values.push_back(0.05f * static_cast<float>(k + 1));  // two extra
  // 240 inputs is 5 frames of 48 entries. The model returns `values` whatever it is fed.
  policytest::writeConstantModel(modelFolder() + "/policy_falltostand.onnx", 240, values);
  load();
  ASSERT_TRUE(fallCycle());
  const auto cmds = robot.commands();
  const auto& actions = PolicyTestAccess::actions(*fall);
  for (int k = 0; k < 14; ++k) {
    const int j = kDriven[k];
    EXPECT_EQ(actions[j], values[k]) << j;
    // Position target = output × 0.25 + default. For output 0 (0.05), that is 0.0125 above
    // defaults[0].
    EXPECT_DOUBLE_EQ(cmds[j].pos,
                     static_cast<double>(values[k] * 0.25f) + section.defaults[j])
        << j;
  }
  for (int j : kHeldAtDefault) {
    EXPECT_EQ(actions[j], 0.0f) << j;
    EXPECT_EQ(cmds[j].pos, section.defaults[j]) << j;
    // Held joints get gain 30 + j, so joint 10 gets kp 40.
    EXPECT_DOUBLE_EQ(cmds[j].kp, 30.0 + j) << j;
  }
}

TEST_F(FalltostandControllerTest, FrameEntriesAndTheFirstFrameRefill) {
  section.angVel = "0.25";
  section.gravity = "2.0";
  section.dofPos = "1.5";
  section.dofVel = "0.05";
  load();
  // Joint j is set to 0.03·(j − 8) rad: joint 0 at −0.24, joint 8 at 0, joint 17 at 0.27.
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.03 * (j - 8));
  const Eigen::Quaterniond attitude(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitY()));
  robot.setAttitude(attitude);
  robot.setAngularVelocity(0.4, -0.3, 0.2);
  ASSERT_TRUE(fallCycle());
  EXPECT_FALSE(modeChanged);

  const auto joints = robot.joints();
  const auto imu = robot.imu();
  // The IMU stores the quaternion as x, y, z, w, while Eigen's constructor takes w first.
  const Eigen::Quaterniond q(imu.ori[3], imu.ori[0], imu.ori[1], imu.ori[2]);
  // Projected gravity is world down (0, 0, −1) rotated into the body frame by the transposed
  // attitude.
  const Eigen::Vector3d gravity = q.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
  // The 48-entry frame holds 3 angular rates, 3 gravity entries, 14 positions, 14 velocities and
  // 14 last actions, in that order.
  std::vector<double> expected = {imu.angular_vel[0] * 0.25, imu.angular_vel[1] * 0.25,
                                  imu.angular_vel[2] * 0.25, gravity[0] * 2.0, gravity[1] * 2.0,
                                  gravity[2] * 2.0};
  for (int j : kDriven) expected.push_back((joints[j].pos - section.defaults[j]) * 1.5);
  for (int j : kDriven) expected.push_back(joints[j].vel * 0.05);
  for (int k = 0; k < 14; ++k) expected.push_back(0.0);  // zero last actions on a refill

  // Every slot holds the current frame.
  const auto& history = PolicyTestAccess::history(*fall);
  ASSERT_EQ(history.size(), 240u);
  // On the first step after the mode flag, all five slots hold the same current frame.
  for (size_t slot = 0; slot < 5; ++slot) {
    for (size_t k = 0; k < 48; ++k) {
      // The tolerance is relative, so large scaled entries are not held to an absolute 1e-5.
      EXPECT_NEAR(history[slot * 48 + k], expected[k], 1e-5 * (1.0 + std::abs(expected[k])))
          << slot << "/" << k;
    }
  }
  EXPECT_NEAR(fall->getprojectedGravity(), gravity[2], 1e-6);  // the sample is single precision
}

TEST_F(FalltostandControllerTest, StoredGravityComponentAndItsReset) {
  // Before any load, the stored component is 0.0.
  EXPECT_EQ(fall->getprojectedGravity(), 0.0);
  load();
  ASSERT_TRUE(fallCycle());
  // Upright, the body-frame z of gravity is exactly −1.
  EXPECT_DOUBLE_EQ(fall->getprojectedGravity(), -1.0);

  // A failed update keeps the previous value.
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(1.5, Eigen::Vector3d::UnitX())));
  // With joint 7 disconnected the cycle fails before the stored component changes, even though the
  // attitude is now rolled.
  robot.disconnectJoint(7);
  EXPECT_FALSE(fallCycle());
  EXPECT_DOUBLE_EQ(fall->getprojectedGravity(), -1.0);

  // Entering the mode again starts from the start value, not from the last stand-up.
  fall->resetProjectedGravity();
  EXPECT_EQ(fall->getprojectedGravity(), 0.0);
  // Setting joint 7 again reconnects it, so the next cycle succeeds.
  robot.setJoint(7, 0.0);
  ASSERT_TRUE(fallCycle());  // lying on its side: no tilt limit here
  // Rolled 1.5 rad about X, the z component is −cos(1.5) ≈ −0.0707. A step still runs at this
  // tilt.
  EXPECT_NEAR(fall->getprojectedGravity(), -std::cos(1.5), 1e-6);
}

TEST_F(FalltostandControllerTest, DisconnectedJointIsPrintedLoggedAndStopsTheCycle) {
  load();
  // Two joints are cut, but only joint 10's line is printed: the first disconnected joint found
  // ends the cycle.
  robot.disconnectJoint(10);
  robot.disconnectJoint(14);
  std::string printed;
  EXPECT_FALSE(fallCycle(&printed));
  EXPECT_EQ(printed, "arm_r2_joint disconnect\n");
  // kp 0 on every joint means nothing was commanded this cycle.
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
}

TEST_F(FalltostandControllerTest, NonFiniteOutputFailsTheStepAndCommandsNothing) {
  std::vector<float> values(14, 0.1f);
  // −HUGE_VALF is negative infinity, placed in the last of the fourteen outputs.
  values[13] = -HUGE_VALF;
  policytest::writeConstantModel(modelFolder() + "/policy_falltostand.onnx", 240, values);
  load();
  EXPECT_FALSE(fallCycle());
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
}

TEST_F(FalltostandControllerTest, HandlerFailsBeforeAnyLoadButKeepsTheCommand) {
  // The command is stored even though the handler fails without a model, and the mode flag stays
  // set for the first real step.
  cmd.x.store(0.7);
  EXPECT_FALSE(fallCycle());
  EXPECT_DOUBLE_EQ(PolicyTestAccess::command(*fall)[0], 0.7);
  EXPECT_TRUE(modeChanged);
}

}  // namespace
