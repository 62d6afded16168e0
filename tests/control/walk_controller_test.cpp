// The walking handler on the virtual robot: schedule, observation frame, action clip, leg and
// arm commands, and the faults that stop it.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using legged::kJointCount;
using legged::MotorCmd;
using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::captureOutput;
using policytest::Section;

constexpr int kLegs[10] = {4, 5, 6, 7, 8, 13, 14, 15, 16, 17};
constexpr int kArms[8] = {0, 1, 2, 3, 9, 10, 11, 12};

class WalkControllerTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::walkSection();
    robot.cycle();
  }

  void load(const Section& s) {
    writeConfig({s});
    captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  }
  void loadGenerated(const Section& s) {
    installModel(policytest::policyFile("walk"), "walk");
    load(s);
  }
  // A policy that answers every observation with `values`.
  void loadConstant(const Section& s, const std::vector<float>& values) {
    policytest::writeConstantModel(modelFolder() + "/policy_walk.onnx", 190, values);
    load(s);
  }
  // One control cycle: hardware read, then the control core's calls.
  bool walkCycle() {
    robot.cycle();
    bool ok = false;
    captureOutput([&] {
      ok = policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode);
    });
    return ok;
  }
  std::string logText() {
    std::ifstream log(root() / "logs" / "log.txt");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  Section section;
  policytest::VirtualRobot robot;
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
};

TEST_F(WalkControllerTest, DecimationFourRunsThePolicyOnTheFirstCycleAndEveryFourth) {
  section.decimation = "4";
  loadGenerated(section);
  std::vector<std::array<double, 10>> legTargets;
  for (int cycle = 0; cycle < 9; ++cycle) {
    // A joint that keeps moving changes the policy's answer at every step it runs.
    robot.setJoint(6, 0.02 * cycle);
    ASSERT_TRUE(walkCycle()) << cycle;
    std::array<double, 10> targets{};
    const auto cmds = robot.commands();
    for (int i = 0; i < 10; ++i) targets[i] = cmds[kLegs[i]].pos;
    legTargets.push_back(targets);
  }
  for (int cycle = 1; cycle < 9; ++cycle) {
    const bool policyStep = cycle % 4 == 0;
    EXPECT_EQ(legTargets[cycle] != legTargets[static_cast<size_t>(cycle - 1)], policyStep)
        << cycle;
  }
}

// Every entry of the 38-value frame, computed here from the joint and IMU readings.
TEST_F(WalkControllerTest, FrameEntriesFollowTheJointAndImuReadings) {
  section.linVel = "2.0";
  section.angVel = "0.25";
  section.dofPos = "1.5";
  section.dofVel = "0.05";
  section.quat = "0.8";
  section.scalex = "0.5";
  section.scaley = "2.0";
  loadGenerated(section);
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.03 * (j - 8));
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX())));
  robot.setAngularVelocity(0.4, -0.3, 0.2);
  cmd.x.store(1.0);
  cmd.y.store(0.3);
  cmd.yaw.store(-0.6);
  ASSERT_TRUE(walkCycle());
  const std::vector<float> lastActions(PolicyTestAccess::actions(*walk).begin(),
                                       PolicyTestAccess::actions(*walk).end());
  robot.setJoint(4, 0.11);
  ASSERT_TRUE(walkCycle());

  const auto joints = robot.joints();
  const auto imu = robot.imu();
  const double x = imu.ori[0], y = imu.ori[1], z = imu.ori[2], w = imu.ori[3];
  const double roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  const double pitch = std::asin(2 * (w * y - x * z));
  std::vector<double> expected = {std::min(0.5 * 1.0, 0.7) * 2.0, 2.0 * 0.3 * 2.0, -0.6 * 0.25,
                                  imu.angular_vel[0] * 0.25, imu.angular_vel[1] * 0.25,
                                  imu.angular_vel[2] * 0.25, roll * 0.8, pitch * 0.8};
  for (int i = 0; i < 10; ++i) {
    expected.push_back((joints[kLegs[i]].pos - section.defaults[kLegs[i]]) * 1.5);
  }
  for (int i = 0; i < 10; ++i) expected.push_back(joints[kLegs[i]].vel * 0.05);
  for (int i = 0; i < 10; ++i) expected.push_back(lastActions[i]);

  const auto& history = PolicyTestAccess::history(*walk);
  ASSERT_EQ(history.size(), 190u);
  for (size_t k = 0; k < 38; ++k) {
    EXPECT_NEAR(history[4 * 38 + k], expected[k], 1e-5 * (1.0 + std::abs(expected[k]))) << k;
  }
}

TEST_F(WalkControllerTest, ForwardCommandIsLimitedLateralIsNot) {
  section.linVel = "2.0";
  loadGenerated(section);
  const struct {
    double forward, lateral, entry0, entry1;
  } cases[] = {{1.0, 1.5, 0.7 * 2.0, 1.5 * 2.0}, {-1.0, -1.5, -0.8 * 2.0, -1.5 * 2.0},
               {0.3, 0.0, 0.3 * 2.0, 0.0}};
  for (const auto& c : cases) {
    cmd.x.store(c.forward);
    cmd.y.store(c.lateral);
    ASSERT_TRUE(walkCycle());
    const auto& history = PolicyTestAccess::history(*walk);
    EXPECT_FLOAT_EQ(history[4 * 38 + 0], static_cast<float>(c.entry0)) << c.forward;
    EXPECT_FLOAT_EQ(history[4 * 38 + 1], static_cast<float>(c.entry1)) << c.lateral;
  }
}

TEST_F(WalkControllerTest, FirstFrameRefillsTheHistoryWithZerosOnlyWhenFlagged) {
  loadGenerated(section);
  robot.setJoint(5, 0.2);
  ASSERT_TRUE(walkCycle());
  EXPECT_FALSE(modeChanged);
  const auto history = PolicyTestAccess::history(*walk);
  for (size_t k = 0; k < 4 * 38; ++k) ASSERT_EQ(history[k], 0.0f) << k;
  EXPECT_NE(history[4 * 38 + 9], 0.0f);  // leg_l2 position entry of the current frame

  // Walking entered without the flag keeps the frames of the last stretch.
  ASSERT_TRUE(walkCycle());
  const auto shifted = PolicyTestAccess::history(*walk);
  for (size_t k = 0; k < 38; ++k) EXPECT_EQ(shifted[3 * 38 + k], history[4 * 38 + k]) << k;
}

TEST_F(WalkControllerTest, ActionsAreClippedAndLegsCommandedFromThem) {
  section.clipActions = "1";
  section.actionScale = "0.25";
  std::vector<float> values = {5.0f, -5.0f, 0.5f, 1e30f, 0.0f, 1.0f, -1.0f, 2.0f, 0.25f, -0.75f};
  loadConstant(section, values);
  ASSERT_TRUE(walkCycle());
  const auto cmds = robot.commands();
  const std::vector<float> clipped = {1.0f, -1.0f, 0.5f, 1.0f, 0.0f, 1.0f, -1.0f, 1.0f, 0.25f, -0.75f};
  for (int i = 0; i < 10; ++i) {
    const int j = kLegs[i];
    const MotorCmd& c = cmds[j];
    const double target = static_cast<double>(clipped[i] * 0.25f) + section.defaults[j];
    EXPECT_DOUBLE_EQ(c.pos, target) << j;
    EXPECT_EQ(c.vel, 0.0);
    EXPECT_EQ(c.tau, 0.0);
    EXPECT_DOUBLE_EQ(c.kp, 30.0 + j) << j;
    EXPECT_DOUBLE_EQ(c.kd, static_cast<double>(static_cast<float>(1.0 + j / 10.0))) << j;
    EXPECT_EQ(PolicyTestAccess::lastActions(*walk)[i], clipped[i]) << i;
  }
}

// The clip would turn a NaN into the full clip limit, a joint driven to the end of its range at
// full stiffness: a non-finite action fails the step before anything is commanded, and every
// further step fails the same way while the policy keeps answering so.
TEST_F(WalkControllerTest, NonFiniteActionFailsTheStepAndCommandsNothing) {
  section.clipActions = "1";
  for (const float bad : {std::nanf(""), HUGE_VALF, -HUGE_VALF}) {
    SCOPED_TRACE(bad);
    std::vector<float> values(10, 0.5f);
    values[3] = bad;
    loadConstant(section, values);
    EXPECT_FALSE(walkCycle());
    for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
    EXPECT_FALSE(walkCycle()) << "the next cycle runs the policy again";
    for (float a : PolicyTestAccess::actions(*walk)) EXPECT_EQ(a, 0.0f) << "the last actions kept";
  }
  const std::string log = logText();
  EXPECT_NE(log.find("policy walk output 3 is nan: policy step failed"), std::string::npos) << log;
  EXPECT_NE(log.find("policy walk output 3 is inf: policy step failed"), std::string::npos) << log;
  EXPECT_NE(log.find("policy walk output 3 is -inf: policy step failed"), std::string::npos) << log;

  loadConstant(section, std::vector<float>(10, 0.5f));
  EXPECT_TRUE(walkCycle());
}

// A silent IMU board reports an all-zero quaternion, which the angle formulas read as upright;
// a quaternion far from unit length is no attitude and fails the cycle like a tilt does.
TEST_F(WalkControllerTest, QuaternionFarFromUnitLengthFailsTheCycle) {
  loadGenerated(section);
  struct Case {
    double w, x, y, z;
    bool passes;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0, 0.0, false}, {0.9, 0.0, 0.0, 0.0, false}, {1.1, 0.0, 0.0, 0.0, false},
      {0.98, 0.0, 0.0, 0.0, true}, {1.02, 0.0, 0.0, 0.0, true},  {1.0, 0.0, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    virtual_segment::set_imu_attitude(c.w, c.x, c.y, c.z);
    EXPECT_EQ(walkCycle(), c.passes);
    if (!c.passes) {
      for (const auto& cmd : robot.commands()) EXPECT_EQ(cmd.kp, 0.0);
    }
  }
  EXPECT_NE(logText().find("IMU attitude is no unit quaternion (length 0): tilt unknown"),
            std::string::npos)
      << logText();
}

// The board's quaternion re-expressed in the robot's frame by the IMU calibration: one that names
// no rotation must still fail the cycle, not come out upright.
TEST_F(WalkControllerTest, CalibratedQuaternionWithoutRotationFailsTheCycle) {
  loadGenerated(section);
  const double nan = std::nan("");
  const struct {
    double w, x, y, z;
    bool passes;
  } cases[] = {{1, 0, 0, 0, true}, {0, 0, 0, 0, false}, {nan, 0, 0, 0, false}, {0, 0, nan, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " " + std::to_string(c.x));
    virtual_segment::set_imu_attitude(c.w, c.x, c.y, c.z);
    robot.cycle();
    bool ok = false;
    captureOutput([&] {
      legged::RobotHardware::Instance()->CalibrateImu(false);
      ok = policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode);
    });
    EXPECT_EQ(ok, c.passes);
  }
}

TEST_F(WalkControllerTest, ArmsMoveFifteenPercentTowardTheirDefaults) {
  section.defaults[0] = 0.0;
  section.defaults[12] = 0.4;
  loadGenerated(section);
  robot.setJoint(0, 1.0);
  robot.setJoint(12, -0.2);
  ASSERT_TRUE(walkCycle());
  const auto joints = robot.joints();
  const auto cmds = robot.commands();
  for (int j : kArms) {
    const double p = joints[j].pos;
    EXPECT_DOUBLE_EQ(cmds[j].pos, 0.85 * p + 0.15 * section.defaults[j]) << j;
    EXPECT_DOUBLE_EQ(cmds[j].kp, 30.0 + j) << j;
  }
  EXPECT_NEAR(cmds[0].pos, 0.85, 1e-3);
}

TEST_F(WalkControllerTest, DisconnectedLegStopsWalkingADisconnectedArmDoesNot) {
  loadGenerated(section);
  robot.disconnectJoint(2);  // arm_l3_joint
  EXPECT_TRUE(walkCycle());

  robot.setJoint(2, 0.0);
  robot.disconnectJoint(6);  // leg_l3_joint
  robot.disconnectJoint(15);
  EXPECT_FALSE(walkCycle());
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);  // nothing sent
  const std::string log = logText();
  EXPECT_NE(log.find("[error]"), std::string::npos);
  EXPECT_NE(log.find("walkcontroller.cpp updateStateEstimation:"), std::string::npos) << log;
  EXPECT_NE(log.find("  leg_l3_joint disconnect"), std::string::npos) << log;
  EXPECT_EQ(log.find("leg_r3_joint"), std::string::npos);
}

TEST_F(WalkControllerTest, TiltBeyondThirtyDegreesFailsTheCycle) {
  loadGenerated(section);
  constexpr double kDeg = 3.141592653589793 / 180.0;
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(29.9 * kDeg, Eigen::Vector3d::UnitX())));
  EXPECT_TRUE(walkCycle());
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(-30.2 * kDeg, Eigen::Vector3d::UnitY())));
  EXPECT_FALSE(walkCycle());
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
  EXPECT_NE(logText().find("robot faild down roll "), std::string::npos);
}

// A gain map need not name every joint, so a missing gain is 0 and the load goes on; but the load
// says so, because the knee cannot walk at kp 0.
TEST_F(WalkControllerTest, MissingGainIsZeroAndAReloadKeepsADroppedGain) {
  section.stiffness.erase("leg_l4_joint");
  installModel(policytest::policyFile("walk"), "walk");
  writeConfig({section});
  const std::string first =
      captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); }).out;
  EXPECT_NE(first.find("Load model (" + modelFolder() +
                       "/policy_walk.onnx): stiffness names no leg_l4_joint, its gain is 0\n"),
            std::string::npos)
      << first;
  ASSERT_TRUE(walkCycle());
  EXPECT_EQ(robot.commands()[7].kp, 0.0);
  EXPECT_DOUBLE_EQ(robot.commands()[7].kd, static_cast<double>(1.7f));

  section = policytest::walkSection();
  section.stiffness.erase("leg_r1_joint");
  writeConfig({section});
  const std::string second =
      captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); }).out;
  EXPECT_EQ(second.find("its gain is 0"), std::string::npos) << second;
  ASSERT_TRUE(walkCycle());
  EXPECT_EQ(robot.commands()[7].kp, 37.0);   // named again
  EXPECT_EQ(robot.commands()[13].kp, 43.0);  // dropped by the new file, kept from the first
}

}  // namespace
