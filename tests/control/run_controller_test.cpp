// The running handler on the virtual robot: gait clock, command dead zones, all 18 joints.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>

namespace {

using legged::kJointCount;
using legged::PolicyTestAccess;
using legged::RunController;
using policytest::captureOutput;

// setWallClock installs testClock, so the gait phase advances only when runCycle moves
// gClockMicros, never with real time.
int64_t gClockMicros = 0;
int64_t testClock() { return gClockMicros; }

// Every test starts from a 0.5 s gait period, the run model, and the fake clock at a fixed
// microsecond count.
class RunControllerTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::runSection();
    section.cycleTime = "0.5";
    installModel(policytest::policyFile("run"), "run");
    run->setWallClock(&testClock);
    gClockMicros = 1700000000000000;
  }
  // writeConfig runs before loadModel, so any change to section must be made before load() for it
  // to take effect.
  void load() {
    writeConfig({section});
    captureOutput([&] { ASSERT_TRUE(run->loadModel(modelFolder())); });
  }
  // afterSeconds is rounded to whole microseconds, e.g. 0.125 becomes 125000. The robot cycles
  // first so the control cycle reads fresh joint and IMU data.
  bool runCycle(double afterSeconds = 0.0) {
    gClockMicros += static_cast<int64_t>(std::llround(afterSeconds * 1e6));
    robot.cycle();
    bool ok = false;
    captureOutput([&] {
      ok = policytest::controlCycle(*run, cmd, &modeChanged, &RunController::handleRunMode);
    });
    return ok;
  }
  // The history holds five 64-float frames, which is the 320-wide input the constant models are
  // written with. The newest frame starts at 4 * 64 = 256.
  const float* newestFrame() { return PolicyTestAccess::history(*run).data() + 4 * 64; }

  policytest::Section section;
  policytest::VirtualRobot robot;
  RunController* run = RunController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
};

// Entries 3 and 4 are sin and cos of 2*pi*t/0.5, with t measured from the first cycle after a
// load. At t = 0.125, a quarter period, they are 1 and 0. At t = 1.0 s, two whole periods, they
// are back to 0 and 1.
TEST_F(RunControllerTest, GaitClockStartsAtTheFirstCycleAfterALoad) {
  load();
  ASSERT_TRUE(runCycle());
  EXPECT_EQ(newestFrame()[3], 0.0f);
  EXPECT_EQ(newestFrame()[4], 1.0f);
  ASSERT_TRUE(runCycle(0.125));  // a quarter period
  EXPECT_NEAR(newestFrame()[3], 1.0f, 1e-6);
  EXPECT_NEAR(newestFrame()[4], 0.0f, 1e-6);
  ASSERT_TRUE(runCycle(0.875));  // one second after the latch: two whole periods
  EXPECT_NEAR(newestFrame()[3], 0.0f, 1e-6);
  EXPECT_NEAR(newestFrame()[4], 1.0f, 1e-6);

  // Leaving and re-entering does not restart the clock; a load does.
  modeChanged = true;
  // At t = 1.125 s, modeChanged alone does not reset the phase: a quarter past a period again
  // gives sin 1.
  ASSERT_TRUE(runCycle(0.125));
  EXPECT_NEAR(newestFrame()[3], 1.0f, 1e-6);
  load();
  // The load latches a new start at this cycle, so the phase is 0 even though another 0.125 s has
  // passed.
  ASSERT_TRUE(runCycle(0.125));
  EXPECT_EQ(newestFrame()[3], 0.0f);
}

TEST_F(RunControllerTest, CommandDeadZones) {
  section.linVel = "2.0";
  section.angVel = "0.5";
  section.scalex = "1.0";
  section.scaley = "1.0";
  load();
  const struct {
    double x, y, yaw;
    float entry0, entry1, entry2;
  } cases[] = {
      {-0.8, 0.5, 0.5, 0.0f, 1.0f, 0.25f},  {0.39, -0.3, 0.35, 0.0f, 0.0f, 0.0f},
      {0.4, -0.4, -0.4, 0.8f, -0.8f, -0.2f}, {1.2, 0.399, -0.41, 2.4f, 0.0f, -0.205f},
  };
  for (const auto& c : cases) {
    cmd.x.store(c.x);
    cmd.y.store(c.y);
    cmd.yaw.store(c.yaw);
    ASSERT_TRUE(runCycle(0.001));
    EXPECT_FLOAT_EQ(newestFrame()[0], c.entry0) << c.x;
    EXPECT_FLOAT_EQ(newestFrame()[1], c.entry1) << c.y;
    EXPECT_FLOAT_EQ(newestFrame()[2], c.entry2) << c.yaw;
    // The zeroed yaw rate stays in the command until the next hand-over.
    EXPECT_EQ(PolicyTestAccess::command(*run)[2], std::abs(c.yaw) < 0.4 ? 0.0 : c.yaw);
  }
}

// A frame has 3 command entries, sin and cos, 3 scaled angular rates, roll and pitch times quat,
// 18 scaled joint offsets, 18 scaled joint velocities and 18 previous actions, which makes 64. The
// previous actions are those of the first cycle.
TEST_F(RunControllerTest, FrameEntriesFollowTheJointAndImuReadings) {
  section.angVel = "0.25";
  section.dofPos = "1.5";
  section.dofVel = "0.05";
  section.quat = "0.8";
  load();
  // The joint positions run from -0.24 for joint 0 to 0.27 for joint 17, so every offset from the
  // defaults is distinct.
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.03 * (j - 8));
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX())));
  robot.setAngularVelocity(0.4, -0.3, 0.2);
  ASSERT_TRUE(runCycle());
  const std::vector<float> lastActions(PolicyTestAccess::actions(*run).begin(),
                                       PolicyTestAccess::actions(*run).end());
  ASSERT_TRUE(runCycle(0.1));

  const auto joints = robot.joints();
  const auto imu = robot.imu();
  const double x = imu.ori[0], y = imu.ori[1], z = imu.ori[2], w = imu.ori[3];
  // The 0.5 period is cast from float to match the single-precision cycle time. At 0.1 s that is
  // 0.2 of a period.
  const double t = 0.1 / static_cast<double>(0.5f);
  std::vector<double> expected = {0.0, 0.0, 0.0, std::sin(6.283185307179586 * t),
                                  std::cos(6.283185307179586 * t), imu.angular_vel[0] * 0.25,
                                  imu.angular_vel[1] * 0.25, imu.angular_vel[2] * 0.25,
                                  std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 0.8,
                                  std::asin(2 * (w * y - x * z)) * 0.8};
  for (int j = 0; j < kJointCount; ++j) expected.push_back((joints[j].pos - section.defaults[j]) * 1.5);
  for (int j = 0; j < kJointCount; ++j) expected.push_back(joints[j].vel * 0.05);
  for (float a : lastActions) expected.push_back(a);
  ASSERT_EQ(expected.size(), 64u);
  // The tolerance is relative (1e-5 times 1 + |expected|), so the large scaled entries are not
  // held to an absolute 1e-5.
  for (size_t k = 0; k < 64; ++k) {
    EXPECT_NEAR(newestFrame()[k], expected[k], 1e-5 * (1.0 + std::abs(expected[k]))) << k;
  }
}

// Each command is the action clipped to ±0.5, times 0.25, plus the joint's default. For example,
// joint 0 gives -0.8, clipped to -0.5, for -0.125 plus the default, and joint 4 gives 7.0, clipped
// to 0.5, for 0.125 plus the default. The model output is constant, so the cycles between policy
// steps must show the same commands.
TEST_F(RunControllerTest, AllEighteenJointsFollowTheClippedActions) {
  section.clipActions = "0.5";
  section.decimation = "3";
  std::vector<float> values;
  for (int j = 0; j < kJointCount; ++j) values.push_back(0.1f * static_cast<float>(j) - 0.8f);
  values[4] = 7.0f;
  policytest::writeConstantModel(modelFolder() + "/policy_run.onnx", 320, values);
  load();
  for (int cycle = 0; cycle < 4; ++cycle) {
    ASSERT_TRUE(runCycle(0.001));
    const auto cmds = robot.commands();
    for (int j = 0; j < kJointCount; ++j) {
      const float v = std::max(-0.5f, std::min(0.5f, values[j]));
      EXPECT_DOUBLE_EQ(cmds[j].pos,
                       static_cast<double>(v * 0.25f) + section.defaults[j]) << j;
      EXPECT_DOUBLE_EQ(cmds[j].kp, 30.0 + j) << j;
    }
  }
  EXPECT_EQ(PolicyTestAccess::count(*run), 1);  // policy steps at cycles 0 and 3
  load();
  EXPECT_EQ(PolicyTestAccess::count(*run), 0);  // a load restarts the schedule
}

// A disconnected joint 10 fails the cycle, and all joints go limp with kp 0. A valid reading lets
// the cycle pass again. A roll of 0.53 rad, about 30.4 degrees, then fails it as a tilt.
TEST_F(RunControllerTest, ADisconnectedArmJointOrATiltFailsTheCycle) {
  load();
  ASSERT_TRUE(runCycle());
  robot.disconnectJoint(10);
  EXPECT_FALSE(runCycle(0.001));
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
  robot.setJoint(10, 3.0);  // any reading but the bound
  EXPECT_TRUE(runCycle(0.001));
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.53, Eigen::Vector3d::UnitX())));
  EXPECT_FALSE(runCycle(0.001));
}

// An all-zero attitude fails the cycle, and resetting it to identity recovers. A constant model
// whose joint-17 output is NaN then fails every cycle after the load, again with all gains at 0.
TEST_F(RunControllerTest, AllZeroQuaternionOrANonFiniteActionFailsTheCycle) {
  load();
  virtual_segment::set_imu_attitude(0.0, 0.0, 0.0, 0.0);
  EXPECT_FALSE(runCycle(0.001));
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
  virtual_segment::set_imu_attitude(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(runCycle(0.001));

  std::vector<float> values(kJointCount, 0.1f);
  values[17] = std::nanf("");
  policytest::writeConstantModel(modelFolder() + "/policy_run.onnx", 320, values);
  load();
  EXPECT_FALSE(runCycle(0.001));
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
}

}  // namespace
