// What the arm64 build does differently from the x86-64 one: the running policy's 62-entry frame,
// the gestures' backend, and NPU models loaded through the control core.
#include "controllerbase.h"
#include "policy_test_support.h"
#include "rknn_standin_control.h"
#include "running_controller.h"
#include "virtual_robot.h"

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

using legged::kJointCount;
using legged::PolicyTestAccess;
using legged::RunController;
using legged::WalkController;
using policytest::captureOutput;

// Builds the path of a compiled NPU policy under the policy directory fixed at build time, as in
// the backend tests.
std::string rknnFile(const std::string& name) {
  return std::string(TAVRIN_POLICY_DIR) + "/policy_" + name + ".rknn";
}

// Fixture with the ONNX run model installed. Tests edit `section` before load() writes the
// configuration and loads the model.
class RunFrameTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    section = policytest::runSection();
    installModel(policytest::policyFile("run"), "run");
  }
  void load() {
    writeConfig({section});
    captureOutput([&] { ASSERT_TRUE(run->loadModel(modelFolder())); });
  }
  bool runCycle() {
    robot.cycle();
    bool ok = false;
    captureOutput([&] {
      ok = policytest::controlCycle(*run, cmd, &modeChanged, &RunController::handleRunMode);
    });
    return ok;
  }
  // Points at the frame starting at entry 4 × 62 = 248 of the history, the fifth 62-entry frame.
  const float* newestFrame() { return PolicyTestAccess::history(*run).data() + 4 * 62; }

  policytest::Section section;
  policytest::VirtualRobot robot;
  RunController* run = RunController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
};

// Command entries without dead zones or gait clock, the forward command limited only below.
TEST_F(RunFrameTest, SixtyTwoEntriesWithTheEarlierCommandEntries) {
  // Every scale is distinct so each entry's factor can be told apart. Worked values for the first
  // two command entries: 0.2 × scalex 1.5 = 0.3, then × linVel 2.0 = 0.6; y −0.3 × 2.0 = −0.6. The
  // yaw entry uses angVel: 0.1 × 0.5 = 0.05.
  section.linVel = "2.0";
  section.angVel = "0.5";
  section.dofPos = "1.5";
  section.dofVel = "0.05";
  section.quat = "0.8";
  section.scalex = "1.5";
  load();
  EXPECT_EQ(PolicyTestAccess::observationSize(*run), 62);
  const struct {
    double x, y, yaw;
    float entry0, entry1, entry2;
  } cases[] = {
      {-1.0, 0.5, 0.5, -1.6f, 1.0f, 0.25f},    // 1.5 * -1.0 limited to -0.8
      {0.2, -0.3, 0.1, 0.6f, -0.6f, 0.05f},    // inside the x86-64 build's dead zones
      {2.0, 0.0, -0.41, 6.0f, 0.0f, -0.205f},  // no upper limit
  };
  // Spreads the joints, tilts the body about Y and X and sets an angular velocity, so every block
  // of the frame carries nonzero values.
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.03 * (j - 8));
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX())));
  robot.setAngularVelocity(0.4, -0.3, 0.2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    cmd.x.store(c.x);
    cmd.y.store(c.y);
    cmd.yaw.store(c.yaw);
    // Taken before the cycle because the frame's final entries hold the actions of the previous
    // step.
    const std::vector<float> lastActions = PolicyTestAccess::actions(*run);
    ASSERT_TRUE(runCycle());
    const auto joints = robot.joints();
    const auto imu = robot.imu();
    // Roll and pitch come from the quaternion stored as x, y, z, w, each scaled by 0.8. The frame
    // is then followed by the joint positions relative to the defaults, the joint velocities and
    // the previous actions; the assertion checks the total is 62.
    const double x = imu.ori[0], y = imu.ori[1], z = imu.ori[2], w = imu.ori[3];
    std::vector<double> expected = {c.entry0, c.entry1, c.entry2,
                                    imu.angular_vel[0] * 0.5, imu.angular_vel[1] * 0.5,
                                    imu.angular_vel[2] * 0.5,
                                    std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 0.8,
                                    std::asin(2 * (w * y - x * z)) * 0.8};
    for (int j = 0; j < kJointCount; ++j) {
      expected.push_back((joints[j].pos - section.defaults[j]) * 1.5);
    }
    for (int j = 0; j < kJointCount; ++j) expected.push_back(joints[j].vel * 0.05);
    for (float a : lastActions) expected.push_back(a);
    ASSERT_EQ(expected.size(), 62u);
    for (size_t k = 0; k < 62; ++k) {
      EXPECT_NEAR(newestFrame()[k], expected[k], 1e-5 * (1.0 + std::abs(expected[k]))) << k;
    }
  }
}

// The arm64 running handler used to log these faults and carry on; it stops like the x86-64 one.
TEST_F(RunFrameTest, DisconnectedJointOrTiltFailsTheCycle) {
  // Disconnecting joint 10 fails the cycle and leaves every joint command with kp 0. Setting the
  // joint's position again lets the next cycle pass, and a 0.53 rad tilt about X fails it once
  // more.
  load();
  ASSERT_TRUE(runCycle());
  robot.disconnectJoint(10);
  EXPECT_FALSE(runCycle());
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
  robot.setJoint(10, 3.0);
  EXPECT_TRUE(runCycle());
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.53, Eigen::Vector3d::UnitX())));
  EXPECT_FALSE(runCycle());
}

// Fixture with the walking configuration and the ONNX walk model installed but not loaded; one
// robot cycle runs before each test.
class GestureBackendTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    writeConfig({policytest::walkSection()});
    installModel(policytest::policyFile("walk"), "walk");
    robot.cycle();
  }
  // Runs one control cycle with the given walking handler and keeps its printed text in `last`.
  bool cycle(bool (WalkController::*handler)()) {
    robot.cycle();
    bool ok = false;
    last = captureOutput([&] { ok = policytest::controlCycle(*walk, cmd, &modeChanged, handler); }).out;
    return ok;
  }

  policytest::VirtualRobot robot;
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
  std::string last;
};

// Gestures run ONNX Runtime only: on an ONNX-loaded walking model they run, on an NPU-loaded one
// they stop (the walking handler itself runs the NPU model), and an ONNX load brings them back.
TEST_F(GestureBackendTest, GesturesRunOnnxAndStopOnAnNpuModel) {
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  ASSERT_TRUE(cycle(&WalkController::handleSwingMode));
  const auto expected = policytest::referenceOutputs(policytest::policyFile("walk"),
                                                     PolicyTestAccess::observations(*walk));
  ASSERT_EQ(expected.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(PolicyTestAccess::actions(*walk)[i], expected[i], 1e-4);

  // After the NPU load, each gesture handler returns false and prints nothing; its message goes to
  // the log file checked at the end.
  captureOutput([&] { ASSERT_TRUE(walk->loadrknnmodel(rknnFile("walk"))); });
  for (auto handler : {&WalkController::handleSwingMode, &WalkController::handleHandShakeMode,
                       &WalkController::handleCheerMode}) {
    EXPECT_FALSE(cycle(handler));
    EXPECT_EQ(last, "");
  }
  modeChanged = true;
  // The walking handler runs the NPU model, so its output starts with the marker.
  EXPECT_TRUE(cycle(&WalkController::handleWalkMode));
  EXPECT_EQ(last.rfind("rknn@@@@@@@@@@@@@@@@\n", 0), 0u) << last;

  // An ONNX reload of the same folder brings the cheer gesture back.
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  EXPECT_TRUE(cycle(&WalkController::handleCheerMode));

  std::ifstream log(root() / "logs" / "log.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("gesture needs the walk model loaded with the onnx backend"), std::string::npos)
      << text;
}

// Fixture on the control core; the `vora` folder under the working directory holds the model
// files, and TearDown clears any queued runtime failure.
class NpuControlCoreTest : public tavrin_test::RobotFixture {
 protected:
  void TearDown() override { rknn_standin::reset(); }
  std::string vora() const { return (workdir->root() / "vora").string(); }
};

TEST_F(NpuControlCoreTest, RknnBackendLoadsOntoTheNpuAndReportsFailures) {
  legged::Controllerbase facade;
  std::size_t from = 0;
  // Returns the console text printed since the previous call and moves `from` to the current end.
  auto linesSince = [&] {
    const std::string text = console();
    const std::string lines = text.substr(from);
    from = text.size();
    return lines;
  };

  // Loading through the facade with the "rknn" backend prints the runtime lines, then its own
  // success line, and marks walk_work.
  EXPECT_TRUE(facade.loadModel("walk", vora() + "/policy_walk.rknn", "rknn"));
  std::string out = linesSince();
  EXPECT_NE(out.find("model input num: 1,output num: 1 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Load walk rknn model successfully !!!\n"), std::string::npos) << out;
  EXPECT_EQ(controller->walk_work.load(), 1);
  EXPECT_TRUE(WalkController::Instance()->isLoaded());
  EXPECT_EQ(PolicyTestAccess::modelType(*WalkController::Instance()), 1);

  // run_work is cleared first, so reading 0 afterwards shows the failed load did not mark it. Init
  // failing with −9 prints the runtime line, then the facade's failure line.
  controller->run_work = 0;
  rknn_standin::failCall(rknn_standin::Call::Init, -9);
  EXPECT_FALSE(facade.loadModel("run", vora() + "/policy_run.rknn", "rknn"));
  EXPECT_EQ(linesSince(), "rknn init error -9 \nLoad run model failed !!!\n");
  EXPECT_EQ(controller->run_work.load(), 0);
  EXPECT_FALSE(RunController::Instance()->isLoaded());

  // The fall-to-stand controller has no NPU backend: its loader refuses, and nothing is marked.
  EXPECT_FALSE(facade.loadModel("falltostand", vora() + "/policy_walk.rknn", "rknn"));
  // The refusal names the path it was given, then the facade reports the failure; falltostand_work
  // stays 0.
  EXPECT_EQ(linesSince(), "Load model refused (" + vora() +
                              "/policy_walk.rknn): the fall-to-stand policy has no NPU backend\n"
                              "Load falltostand model failed !!!\n");
  EXPECT_EQ(controller->falltostand_work.load(), 0);
  EXPECT_FALSE(legged::FalltostandController::Instance()->isLoaded());
}

}  // namespace
