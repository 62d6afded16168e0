// The jump controller on the virtual robot: the running policy fed the older 62-entry frame,
// its load checks, and the faults that end a cycle.
#include "jumpcontroller.h"
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

using legged::JumpController;
using legged::kJointCount;
using legged::PolicyTestAccess;
using policytest::captureOutput;

// 62 = 3 command entries + 3 angular rates + 2 Euler angles + 18 positions + 18 velocities + 18
// last actions.
constexpr int kFrame = 62;
// The policy input stacks five frames, so the model takes 5 × 62 = 310 inputs.
constexpr int kStack = 5;

// A fake wall clock in microseconds. cycle() advances it, so the phase moves by exactly the
// simulated time.
int64_t gClockMicros = 0;
int64_t testClock() { return gClockMicros; }

// Action for joint j is 0.05·j − 0.4: −0.4 for joint 0, 0 for joint 8, 0.45 for joint 17.
std::vector<float> constantActions() {
  std::vector<float> values;
  for (int j = 0; j < kJointCount; ++j) values.push_back(0.05f * static_cast<float>(j) - 0.4f);
  return values;
}

class JumpControllerTest : public policytest::PolicyWorkdir {
 protected:
  // Each test gets the running section narrowed to the 62-entry frame, with a matching constant
  // model already written.
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::runSection();
    section.observationsSize = "62";
    policytest::writeConstantModel(modelFolder() + "/policy_run.onnx", kStack * kFrame,
                                   constantActions());
    // The controller reads the test clock instead of real time, which makes the phase checks
    // exact.
    jump->setWallClock(&testClock);
    gClockMicros = 1700000000000000;
  }
  policytest::Captured load() {
    writeConfig({section});
    return captureOutput([&] { ASSERT_TRUE(jump->loadModel(modelFolder())); });
  }
  // Loads the section as it stands and expects the load refused with `reason`; what it printed.
  policytest::Captured expectLoadRefused(const std::string& reason) {
    writeConfig({section});
    bool loaded = true;
    const policytest::Captured printed =
        captureOutput([&] { loaded = jump->loadModel(modelFolder()); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(printed.out.find("Load model refused (" + modelFolder() + "/policy_run.onnx): " +
                               reason + "\n"),
              std::string::npos)
        << printed.out;
    return printed;
  }
  // Advances the fake clock by afterSeconds, rounded to whole microseconds (1 ms by default),
  // before the robot and control cycles.
  bool cycle(double afterSeconds = 0.001) {
    gClockMicros += static_cast<int64_t>(std::llround(afterSeconds * 1e6));
    robot.cycle();
    bool ok = false;
    captureOutput([&] {
      ok = policytest::controlCycle(*jump, cmd, &modeChanged, &JumpController::handleJumpMode);
    });
    return ok;
  }
  // Slot kStack − 1 is the newest frame; each policy step shifts older frames toward slot 0.
  const float* frameAt(int slot) { return PolicyTestAccess::history(*jump).data() + slot * kFrame; }
  void command(double x, double y, double yaw) {
    cmd.x.store(x);
    cmd.y.store(y);
    cmd.yaw.store(yaw);
  }

  policytest::Section section;
  policytest::VirtualRobot robot;
  JumpController* jump = JumpController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
};

TEST_F(JumpControllerTest, LoadsTheRunningPolicyWithTheRunningLines) {
  const policytest::Captured printed = load();
  EXPECT_NE(printed.out.find("Load Onnx model from path : " + modelFolder() + "/policy_run.onnx\n"),
            std::string::npos)
      << printed.out;
  EXPECT_NE(printed.out.find("Load Onnx run model successfully !!!\n"), std::string::npos);
  EXPECT_EQ(PolicyTestAccess::modelname(*jump), "run");
  EXPECT_EQ(PolicyTestAccess::observationSize(*jump), kFrame);
  EXPECT_EQ(PolicyTestAccess::count(*jump), 0);
}

// The running controller's 64-entry section has no place in the older frame.
TEST_F(JumpControllerTest, UnloadedOrRefusedItTouchesNothing) {
  // No model is loaded yet, so the handler fails without taking the mode flag or commanding any
  // joint.
  robot.cycle();
  command(1.0, 0.0, 0.0);
  EXPECT_FALSE(policytest::controlCycle(*jump, cmd, &modeChanged, &JumpController::handleJumpMode));
  EXPECT_TRUE(modeChanged);  // the flag stays for the first real step
  EXPECT_EQ(PolicyTestAccess::session(*jump), nullptr);
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);

  // 64 entries cannot fit the older frame with 18 actions, so the load is refused and no session
  // is created.
  section.observationsSize = "64";
  policytest::writeConstantModel(modelFolder() + "/policy_run.onnx", kStack * 64, constantActions());
  const policytest::Captured printed = expectLoadRefused(
      "observations_size must be 62 for this policy's frame with actions_size 18, got 64");
  EXPECT_EQ(printed.out.find("successfully"), std::string::npos);
  // After a refused load the controller is still unloaded, so a cycle still fails.
  EXPECT_FALSE(cycle());
  EXPECT_EQ(PolicyTestAccess::session(*jump), nullptr);
}

// The running section read by the jump controller: a negative gain is refused there too.
TEST_F(JumpControllerTest, NegativeGainIsRefused) {
  // A negative stiffness for a single joint is enough to refuse the whole load.
  section.stiffness["leg_r3_joint"] = "-150";
  expectLoadRefused("stiffness leg_r3_joint must be at least 0, got -150");
  EXPECT_EQ(PolicyTestAccess::session(*jump), nullptr);
}

TEST_F(JumpControllerTest, CommandHasTheLowerLimitOnlyAndNoDeadZone) {
  section.scalex = "2.0";
  section.scaley = "0.5";
  section.linVel = "2.0";
  section.angVel = "0.25";
  load();
  // Entry 0 is x × scalex × linVel, limited below at −0.8 before the linVel factor. Entry 1 is y ×
  // scaley × linVel. Entry 2 is yaw × angVel. For example, x = −0.5 gives −1.0, limited to −0.8,
  // then × 2 = −1.6.
  const struct {
    double x, y, yaw;
    float entry0, entry1, entry2;
  } cases[] = {
      {-0.5, 0.0, 0.0, -1.6f, 0.0f, 0.0f},      // scaled -1.0: limited to -0.8
      {-0.25, 0.2, 0.1, -1.0f, 0.2f, 0.025f},   // scaled -0.5 passes; small commands pass
      {0.1, -0.3, -0.05, 0.4f, -0.3f, -0.0125f},  // scaled 0.2: no dead zone
      {-0.4, 0.0, 0.0, -1.6f, 0.0f, 0.0f},      // exactly -0.8 scaled
      {3.0, 4.0, 2.0, 12.0f, 4.0f, 0.5f},       // no upper limit
  };
  // Each case runs one policy step and reads the newest frame.
  for (const auto& c : cases) {
    command(c.x, c.y, c.yaw);
    ASSERT_TRUE(cycle());
    const float* frame = frameAt(kStack - 1);
    EXPECT_FLOAT_EQ(frame[0], c.entry0) << c.x;
    EXPECT_FLOAT_EQ(frame[1], c.entry1) << c.y;
    EXPECT_FLOAT_EQ(frame[2], c.entry2) << c.yaw;
    EXPECT_EQ(PolicyTestAccess::command(*jump)[2], c.yaw);  // the yaw rate stays as commanded
  }
}

TEST_F(JumpControllerTest, FrameEntriesFollowTheJointAndImuReadings) {
  section.linVel = "2.0";
  section.angVel = "0.25";
  section.dofPos = "1.5";
  section.dofVel = "0.05";
  section.quat = "0.8";
  section.actionScale = "0.5";
  load();
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.03 * (j - 8));
  // The attitude is a pitch of 0.1 rad applied after a roll of −0.2 rad, so both Euler entries are
  // nonzero.
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX())));
  robot.setAngularVelocity(0.4, -0.3, 0.2);
  command(0.5, -0.25, 0.3);
  ASSERT_TRUE(cycle());  // its actions are the last actions of the next frame
  ASSERT_TRUE(cycle());

  const auto joints = robot.joints();
  const auto imu = robot.imu();
  // The IMU quaternion is stored as x, y, z, w.
  const double x = imu.ori[0], y = imu.ori[1], z = imu.ori[2], w = imu.ori[3];
  // No scalex or scaley is set here and x stays above the lower limit, so entry 0 is 0.5 × 2.0 =
  // 1.0. Entries 6 and 7 are roll (atan2) and pitch (asin) scaled by 0.8.
  std::vector<double> expected = {0.5 * 2.0,
                                  -0.25 * 2.0,
                                  0.3 * 0.25,
                                  imu.angular_vel[0] * 0.25,
                                  imu.angular_vel[1] * 0.25,
                                  imu.angular_vel[2] * 0.25,
                                  std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 0.8,
                                  std::asin(2 * (w * y - x * z)) * 0.8};
  for (int j = 0; j < kJointCount; ++j) expected.push_back((joints[j].pos - section.defaults[j]) * 1.5);
  for (int j = 0; j < kJointCount; ++j) expected.push_back(joints[j].vel * 0.05);
  // The last actions are the first cycle's constant outputs.
  for (float a : constantActions()) expected.push_back(a);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrame));
  const float* frame = frameAt(kStack - 1);
  for (int k = 0; k < kFrame; ++k) {
    EXPECT_NEAR(frame[k], expected[k], 1e-5 * (1.0 + std::abs(expected[k]))) << k;
  }
  // The policy input is the clipped history; every joint follows its action.
  EXPECT_EQ(PolicyTestAccess::observations(*jump)[(kStack - 1) * kFrame + 8],
            static_cast<float>(expected[8]));
  const auto commands = robot.commands();
  for (int j = 0; j < kJointCount; ++j) {
    // Target position = action × 0.5 + default. Joint 0 ends 0.2 below its default.
    EXPECT_DOUBLE_EQ(commands[j].pos,
                     static_cast<double>(constantActions()[j] * 0.5f) + section.defaults[j]) << j;
    EXPECT_DOUBLE_EQ(commands[j].kp, 30.0 + j) << j;
  }
}

TEST_F(JumpControllerTest, FirstStepAfterTheFlagStartsTheHistoryWithZeroFrames) {
  // With decimation 2, policy steps run on cycles 1 and 3 but not on cycle 2, as the count and
  // shift checks below show.
  section.decimation = "2";
  load();
  command(0.5, 0.0, 0.0);
  ASSERT_TRUE(cycle());
  EXPECT_FALSE(modeChanged);  // the step took the flag
  // The first step fills the four older slots with zero frames instead of copies of the current
  // frame.
  for (int slot = 0; slot < kStack - 1; ++slot) {
    for (int k = 0; k < kFrame; ++k) ASSERT_EQ(frameAt(slot)[k], 0.0f) << slot << " " << k;
  }
  EXPECT_FLOAT_EQ(frameAt(kStack - 1)[0], 1.0f);
  const std::vector<float> first(frameAt(kStack - 1), frameAt(kStack - 1) + kFrame);

  // Between policy steps the history stays; the next step shifts it by one frame.
  ASSERT_TRUE(cycle());
  // count advances on every cycle, including cycles without a policy step.
  EXPECT_EQ(PolicyTestAccess::count(*jump), 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), frameAt(kStack - 1)));
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), frameAt(kStack - 2)));
  // Two slots below the newest, a zero frame from the first step's fill remains.
  EXPECT_EQ(frameAt(kStack - 3)[0], 0.0f);
}

TEST_F(JumpControllerTest, ADisconnectedJointOrATiltEndsTheCycle) {
  load();
  ASSERT_TRUE(cycle());
  // Joint 10 is disconnected; setting it again at 577 reconnects it and the cycle succeeds.
  robot.disconnectJoint(10);
  EXPECT_FALSE(cycle());
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
  robot.setJoint(10, 0.2);
  EXPECT_TRUE(cycle());

  const double phaseBefore = PolicyTestAccess::phase(*jump);
  // A pitch of 30.01°, a hair past the angle that ends the cycle.
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(30.01 * M_PI / 180.0, Eigen::Vector3d::UnitY())));
  EXPECT_FALSE(cycle(0.5));
  // The phase advances by the 0.5 s step even though the tilt check then fails the cycle.
  EXPECT_DOUBLE_EQ(PolicyTestAccess::phase(*jump), phaseBefore + 0.5);  // updated before the check
  EXPECT_NEAR(PolicyTestAccess::propri(*jump).baseEulerXyz[1], 30.01 * M_PI / 180.0, 1e-3);

  // Both faults are also written to the error log with updateStateEstimation as the source.
  std::ifstream logFile("logs/log.txt");
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[jumpcontroller\.cpp updateStateEstimation:\d+\]  arm_r2_joint disconnect)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[jumpcontroller\.cpp updateStateEstimation:\d+\] robot faild down roll )")))
      << log;
}

}  // namespace
