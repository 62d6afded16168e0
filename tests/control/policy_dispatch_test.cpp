// Model loading by name and backend, and the policy branches of the mode dispatch on the virtual
// robot with the generated policies.
#include "controllerbase.h"
#include "falltostandcontroller.h"
#include "policy_test_support.h"
#include "running_controller.h"
#include "virtual_segment_control.h"
#include "walkcontroller.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

namespace {

using legged::AcController;
using legged::Mode;
using tavrin_test::RobotFixture;
using tavrin_test::viewCycle;

// ---- Loading --------------------------------------------------------------------------------

struct LoadRow {
  const char* model;
  const char* backend;
  bool loads;
  std::string line;  // a line the load prints
  std::atomic<int> AcController::*flag;  // nullptr when no flag is set
};

class Loading : public RobotFixture {
 protected:
  std::string folder() const { return (workdir->root() / "vora").string(); }
};

const char* const kUnknownModel =
    "; the models are \"walk\", \"run\" and \"falltostand\"\n";

// This build has no NPU backend: an "rknn" load is refused and marks nothing, so pressing walk
// does not drive an unloaded controller into the protect mode. An unknown name or backend is
// refused as well: a script's typo must not read as a loaded model.
TEST_F(Loading, EachNameAndBackendReportsItsLineAndFlag) {
  const std::string npu = "): this build has no NPU backend\n";
  const LoadRow rows[] = {
      {"walk", "onnx", true, "Load walk model successfully !!!\n", &AcController::walk_work},
      {"run", "onnx", true, "Load run model successfully !!!\n", &AcController::run_work},
      {"falltostand", "onnx", true, "Load falltostand model successfully !!!\n", &AcController::falltostand_work},
      {"walk", "rknn", false, npu + "Load walk model failed !!!\n", nullptr},
      {"run", "rknn", false, npu + "Load run model failed !!!\n", nullptr},
      {"falltostand", "rknn", false, npu + "Load falltostand model failed !!!\n", nullptr},
      {"jump", "onnx", false, std::string("Load model refused: unknown model \"jump\"") + kUnknownModel, nullptr},
      {"wlak", "rknn", false, std::string("Load model refused: unknown model \"wlak\"") + kUnknownModel, nullptr},
      {"walk", "tflite", false,
       "Load model refused: unknown backend \"tflite\"; the backends are \"onnx\" and \"rknn\"\n", nullptr},
      {"walk", "ONNX", false,
       "Load model refused: unknown backend \"ONNX\"; the backends are \"onnx\" and \"rknn\"\n", nullptr},
  };
  legged::Controllerbase facade;
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " / " + row.backend);
    controller->walk_work = 0;
    controller->run_work = 0;
    controller->falltostand_work = 0;
    const std::string path = std::string(row.backend) == "rknn" ? folder() + "/policy_walk.rknn" : folder();
    tavrin_test::StdoutCapture capture;
    EXPECT_EQ(facade.loadModel(row.model, path, row.backend), row.loads);
    const std::string out = capture.text();
    EXPECT_NE(out.find(row.line), std::string::npos) << out;
    if (!row.loads) {
      EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
      EXPECT_EQ(tavrin_test::countOccurrences(out, "Load model refused"), 1) << out;
    }
    if (row.flag != nullptr) {
      EXPECT_EQ((controller->*row.flag).load(), 1);
    }
    EXPECT_EQ(controller->walk_work + controller->run_work + controller->falltostand_work,
              row.flag != nullptr ? 1 : 0);
  }
}

TEST_F(Loading, NpuLoadOnThisMachineIsRefusedAndWalkDoesNotProtect) {
  legged::Controllerbase facade;
  const std::string path = folder() + "/no-such.rknn";
  tavrin_test::StdoutCapture capture;
  EXPECT_FALSE(facade.loadModel("walk", path, "rknn"));
  EXPECT_EQ(capture.text(), "Load model refused (" + path +
                                "): this build has no NPU backend\nLoad walk model failed !!!\n");
  EXPECT_EQ(controller->walk_work.load(), 0);
  EXPECT_FALSE(legged::WalkController::Instance()->isLoaded());
}

TEST_F(Loading, TwoArgumentFormLoadsOnnxAndReportsOnce) {
  legged::Controllerbase facade;
  for (const char* model : {"falltostand", "walk", "run"}) {
    tavrin_test::StdoutCapture capture;
    EXPECT_TRUE(facade.loadModel(model, folder()));
    EXPECT_EQ(tavrin_test::countOccurrences(capture.text(), "Load Onnx model successfully !!!\n"), 1);
  }
  EXPECT_EQ(controller->falltostand_work.load(), 1);
  EXPECT_EQ(controller->walk_work.load(), 1);
  EXPECT_EQ(controller->run_work.load(), 1);
  for (const char* model : {"wlak", "jump", "", "Walk"}) {
    SCOPED_TRACE(model);
    tavrin_test::StdoutCapture capture;
    EXPECT_FALSE(facade.loadModel(model, folder()));
    EXPECT_EQ(capture.text(),
              std::string("Load model refused: unknown model \"") + model + "\"" + kUnknownModel);
  }
}

TEST_F(Loading, MissingModelFileRaisesTheRuntimesExceptionThroughTheFacade) {
  legged::Controllerbase facade;
  std::filesystem::remove(workdir->root() / "vora" / "policy_walk.onnx");
  EXPECT_THROW(facade.loadModel("walk", folder(), "onnx"), Ort::Exception);
  EXPECT_THROW(facade.loadModel("walk", folder()), Ort::Exception);
  EXPECT_EQ(controller->walk_work.load(), 0);
  EXPECT_EQ(console().find("Load walk model"), std::string::npos);
}

// The loads said they succeeded, so init says which of them it drops: otherwise the walk key
// would later only damp the joints without a word.
TEST_F(Loading, InitForgetsWalkingAndRunningLoadsButNotFallToStandAndSaysSo) {
  legged::Controllerbase facade;
  ASSERT_TRUE(facade.loadModel("walk", folder(), "onnx"));
  ASSERT_TRUE(facade.loadModel("run", folder(), "onnx"));
  ASSERT_TRUE(facade.loadModel("falltostand", folder(), "onnx"));
  const std::size_t before = console().size();
  ASSERT_TRUE(facade.init(legged::ControlMode::DEFAULT));
  EXPECT_EQ(controller->walk_work.load(), 0);
  EXPECT_EQ(controller->run_work.load(), 0);
  EXPECT_EQ(controller->falltostand_work.load(), 1);
  const std::string out = console().substr(before);
  EXPECT_EQ(out.rfind("tavrin_sdk ver:  1.4.5   \n"
                      "init: the walk model loaded before init is dropped; load models after init\n"
                      "init: the run model loaded before init is dropped; load models after init\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(tavrin_test::countOccurrences(out, "dropped"), 2) << out;

  // Loaded after init, a model stays, and a refused second init drops nothing.
  ASSERT_TRUE(facade.loadModel("walk", folder(), "onnx"));
  const std::size_t after = console().size();
  EXPECT_FALSE(facade.init(legged::ControlMode::DEFAULT));
  EXPECT_EQ(console().find("dropped", after), std::string::npos) << console();
  EXPECT_EQ(controller->walk_work.load(), 1);
}

TEST_F(Loading, InitWithNothingLoadedBeforeDropsNothing) {
  legged::Controllerbase facade;
  ASSERT_TRUE(facade.loadModel("falltostand", folder(), "onnx"));
  ASSERT_FALSE(facade.loadModel("walk", folder() + "/no-such.rknn", "rknn"));
  ASSERT_TRUE(facade.init(legged::ControlMode::DEFAULT));
  EXPECT_EQ(console().find("dropped"), std::string::npos) << console();
}

// ---- Dispatch -------------------------------------------------------------------------------

// Joint 4 (leg_l1_joint) gets kp 150 from the walking section of the example configuration.
constexpr int kLegL1 = 4;

class Dispatch : public RobotFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startController());
    controller->start();
    tavrin_test::withModeLock([&] { controller->switchModeCallback(); });
  }
  void load(const char* model) {
    ASSERT_TRUE(controller->loadModel(model, (workdir->root() / "vora").string(), "onnx"));
  }
  // Runs a mode-change callback as the control thread's sampling would, under the mode lock.
  template <typename Callback>
  void enter(Callback callback) {
    tavrin_test::ModeLock lock(legged::modeStateMutex);
    callback(*controller);
  }
};

TEST_F(Dispatch, WalkWithoutAModelDampsAndDoesNotProtect) {
  enter([](AcController& c) { c.walkModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitForCycles(100));
  const auto view = viewCycle();
  EXPECT_EQ(view.mode, Mode::WALK);
  for (const auto& cmd : view.commands) {
    EXPECT_EQ(cmd.kp, 0.0);
    EXPECT_EQ(cmd.kd, 0.1);
  }
  EXPECT_EQ(console().find("TO protect MODLE"), std::string::npos);
}

TEST_F(Dispatch, LoadedWalkingPolicyDrivesTheLegs) {
  load("walk");
  enter([](AcController& c) { c.walkModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().commands[kLegL1].kp == 150.0; }));
  EXPECT_EQ(viewCycle().mode, Mode::WALK);
  // The policy's first observation step has consumed the mode-change flag.
  tavrin_test::withModeLock([] { EXPECT_FALSE(legged::isChangeMode_); });
}

TEST_F(Dispatch, FailingGestureHandlerLeadsToProtectWithAFreshSnapshot) {
  load("walk");
  enter([](AcController& c) { c.walkModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().commands[kLegL1].kp == 150.0; }));
  // arm_l1_joint (joint 0, third board slot 4) goes silent: walking checks only the legs, the
  // swing gesture also the arms.
  virtual_segment::set_slot_silent(3, 4, true);
  ASSERT_TRUE(tavrin_test::waitForCycles(50));
  EXPECT_EQ(viewCycle().mode, Mode::WALK);
  enter([](AcController& c) { c.swingmodeCallback(); });
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().mode == Mode::PROTECT; }));
  // The failing cycle sent what the handler had set; protection commands from the next one on.
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  const auto view = viewCycle();
  // The snapshot was taken at the fault: it holds the silent joint's disconnected value.
  EXPECT_EQ(std::abs(view.snapshot[0]), legged::kDisconnectedJointPosition);
  EXPECT_EQ(view.commands[kLegL1].kd, 0.01);
  EXPECT_EQ(tavrin_test::countOccurrences(console(), "TO protect MODLE\n"), 1);
}

// A walking policy that answers NaN: the step fails and the robot goes to protect, instead of
// having the NaN clipped to the full action limit.
TEST_F(Dispatch, NonFiniteWalkingPolicyOutputLeadsToProtect) {
  std::vector<float> values(10, 0.0f);
  values[2] = std::nanf("");  // leg_l3_joint
  policytest::writeConstantModel((workdir->root() / "vora" / "policy_walk.onnx").string(), 190, values);
  load("walk");
  enter([](AcController& c) { c.walkModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().mode == Mode::PROTECT; }));
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  const auto view = viewCycle();
  EXPECT_EQ(view.commands[6].kd, 0.01);  // leg_l3_joint held by the protect mode
  EXPECT_EQ(view.commands[6].kp, 0.0);
  EXPECT_EQ(tavrin_test::countOccurrences(console(), "TO protect MODLE\n"), 1);
}

TEST_F(Dispatch, FallToStandHandsOverToWalkingOnceUpright) {
  load("walk");
  load("falltostand");
  // Lying on the back: a quarter turn about the y axis.
  virtual_segment::set_imu_attitude(std::sqrt(0.5), 0.0, std::sqrt(0.5), 0.0);
  ASSERT_TRUE(tavrin_test::waitForCycles(2));  // read by the next exchanges
  enter([](AcController& c) { c.falltostandModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitForCycles(300));
  EXPECT_EQ(viewCycle().mode, Mode::FALLTOSTAND);
  EXPECT_GT(legged::FalltostandController::Instance()->getprojectedGravity(), -0.9);

  virtual_segment::set_imu_attitude(1.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().mode == Mode::WALK; }));
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().commands[kLegL1].kp == 150.0; }));
  const std::string out = console();
  // The hand-over is silent: no walk callback line, no protect.
  EXPECT_EQ(out.find("STAND2WALK"), std::string::npos);
  EXPECT_EQ(out.find("TO protect MODLE"), std::string::npos);
}

TEST_F(Dispatch, FallToStandWithoutItsModelWaitsInDamping) {
  enter([](AcController& c) { c.falltostandModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitForCycles(100));
  const auto view = viewCycle();
  EXPECT_EQ(view.mode, Mode::FALLTOSTAND);
  EXPECT_EQ(view.commands[kLegL1].kp, 0.0);
  EXPECT_EQ(view.commands[kLegL1].kd, 0.1);
}

TEST_F(Dispatch, ReloadingTheRunningModelNeverTearsACycle) {
  load("walk");
  enter([](AcController& c) { c.walkModeCallback(); });
  ASSERT_TRUE(tavrin_test::waitUntil([] { return viewCycle().commands[kLegL1].kp == 150.0; }));
  for (int i = 0; i < 5; ++i) {
    load("walk");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(viewCycle().mode, Mode::WALK);
  EXPECT_EQ(viewCycle().commands[kLegL1].kp, 150.0);
  EXPECT_EQ(console().find("TO protect MODLE"), std::string::npos);
}

// ---- Facade ---------------------------------------------------------------------------------

std::atomic<int> g_facadeCycles{0};

void holdJointFive() {
  g_facadeCycles.fetch_add(1);
  legged::MotorCmd cmd;
  cmd.motor_id = 5;
  cmd.kp = 3.0;
  cmd.kd = 0.3;
  legged::Controllerbase().set_joint(cmd);
}

class Facade : public RobotFixture {};

TEST_F(Facade, TwoFacadeObjectsShareOneController) {
  legged::Controllerbase first;
  legged::Controllerbase second;
  ASSERT_TRUE(first.init(legged::ControlMode::DEFAULT));
  second.start();
  EXPECT_EQ(legged::mode_.load(), Mode::LIE);
  EXPECT_TRUE(legged::start_control.load());
  const auto a = first.get_joint_state();
  const auto b = second.get_joint_state();
  for (int i = 0; i < legged::kJointCount; ++i) {
    EXPECT_EQ(a[i].motor_id, i);
    EXPECT_EQ(b[i].motor_id, i);
    EXPECT_NEAR(a[i].pos, b[i].pos, 0.05);
  }
  EXPECT_EQ(first.get_imu_data().ori_cov[0], 0.0012);
  first.start();
  EXPECT_EQ(legged::mode_.load(), Mode::DEFAULT);
}

TEST_F(Facade, UserFunctionRegisteredThroughTheFacadeDrivesTheJoints) {
  legged::Controllerbase facade;
  facade.setcallback(&holdJointFive);
  ASSERT_TRUE(facade.init(legged::ControlMode::USERMODE));
  EXPECT_GT(g_facadeCycles.load(), 100);
  ASSERT_TRUE(tavrin_test::waitUntil([] { return legged::Hardwarebase().get_joint_cmd()[5].kp == 3.0; }));
}

}  // namespace
