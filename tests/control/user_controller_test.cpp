// The example user controller end to end: a UserController started in user mode on the virtual
// robot, its per-cycle function driven by real serial remote frames on a pseudo-terminal, and every
// control cycle recorded on the control thread right after the controller's own work (mode, pose
// progress, remote sample, the joint commands of the cycle, the readings they were made from and
// the newest observation frame).
#include "usercontroller.h"

#include "policy_test_support.h"
#include "robot_session.h"
#include "robot_hardware_test_support.h"
#include "virtual_segment_control.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <onnxruntime_cxx_api.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace legged {

struct UserControllerTestAccess {
  static WorkMode mode(UserController& c) { return c.mode_.load(); }
  static double standPercent(UserController& c) { return c.standPercent; }
  static const joydata& remote(UserController& c) { return c.remote_data; }
  static UserWalkPolicy& policy(UserController& c) { return c.policy_; }
  static const vector_t& standPose(UserController& c) { return c.standJointAngles_; }
  static const vector_t& liePose(UserController& c) { return c.lieJointAngles_; }
};

}  // namespace legged

namespace {

using legged::kJointCount;
using legged::UserController;
using legged::UserControllerTestAccess;
using legged::WorkMode;
using tavrin_test::waitUntil;

constexpr int kLegs[10] = {4, 5, 6, 7, 8, 13, 14, 15, 16, 17};
constexpr int kArms[8] = {0, 1, 2, 3, 9, 10, 11, 12};
constexpr int kFrame = 40;
constexpr int kStack = 5;

struct JointCommand {
  double pos, kp, kd;
};

// One control cycle as the recorder saw it right after `process`.
struct CycleRecord {
  WorkMode mode;
  double standPercent;
  std::array<int, legged::kButtonCount> buttons;
  std::array<double, 2> axes;
  std::array<JointCommand, kJointCount> commands;
  std::array<double, kJointCount> pos;
  std::array<double, kJointCount> vel;
  legged::VoraImuData imu;
  std::array<float, kFrame> newestFrame;  // of the observation history
};

// What the per-cycle function records; filled on the control thread, read under `mutex`.
struct Recorder {
  std::mutex mutex;
  std::vector<CycleRecord> cycles;
  UserController* controller = nullptr;
};
Recorder& recorder() {
  static Recorder* r = new Recorder;  // the control thread may record until the process ends
  return *r;
}
constexpr size_t kMaxRecords = 30000;

void recordingCallback() {
  UserController::StaticCallback();
  Recorder& rec = recorder();
  UserController& uc = *rec.controller;
  CycleRecord r{};
  r.mode = UserControllerTestAccess::mode(uc);
  r.standPercent = UserControllerTestAccess::standPercent(uc);
  r.buttons = UserControllerTestAccess::remote(uc).button;
  r.axes = UserControllerTestAccess::remote(uc).axes;
  legged::Hardwarebase hw;
  const auto cmds = hw.get_joint_cmd();
  const auto joints = hw.get_joint_state();
  for (int j = 0; j < kJointCount; ++j) {
    r.commands[j] = {cmds[j].pos, cmds[j].kp, cmds[j].kd};
    r.pos[j] = joints[j].pos;
    r.vel[j] = joints[j].vel;
  }
  r.imu = hw.get_imu_data();
  {
    legged::UserWalkPolicy& policy = UserControllerTestAccess::policy(uc);
    std::lock_guard<legged::PiMutex> lock(policy.modelMutex());
    const auto& history = legged::PolicyTestAccess::history(policy);
    if (history.size() >= static_cast<size_t>(kFrame)) {
      std::copy(history.end() - kFrame, history.end(), r.newestFrame.begin());
    }
  }
  std::lock_guard<std::mutex> lock(rec.mutex);
  if (rec.cycles.size() < kMaxRecords) rec.cycles.push_back(r);
}

// The wall clock of the gait phase, set by the tests.
std::atomic<int64_t> wallClockMicros{0};
std::atomic<int64_t> wallClockStep{0};
int64_t testWallClock() { return wallClockMicros.fetch_add(wallClockStep.load()); }

// The mode-change lines of a console text, in order.
std::string modeLines(const std::string& text) {
  static const std::vector<std::string> known = {"TO LIE MODE", "stop control", "TO USERWALK MODE",
                                                 "WALK2STAND", "deftolie"};
  std::string lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::find(known.begin(), known.end(), line) != known.end()) lines += line + "\n";
  }
  return lines;
}

// The console without the control thread's overrun reports, which only a loaded machine prints:
// the checks here are about the controller's own lines.
std::string withoutOverruns(const std::string& text) {
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cycle time exceeded error threshold", 0) != 0) kept += line + "\n";
  }
  return kept;
}

bool isDamping(const CycleRecord& r) {
  for (const auto& c : r.commands) {
    if (c.pos != 0.0 || c.kp != 0.0 || c.kd != 0.1) return false;
  }
  return true;
}

// The working directory (example configuration, generated policies), "/dev/remote" on a
// pseudo-terminal in a private mount namespace, the console, and a started UserController whose
// cycles are recorded. The controller lives until the process ends, as in a user program.
class UserControllerRun : public ::testing::Test {
 protected:
  UserControllerRun()
      : remote(std::make_unique<tavrin_test::PtyRemote>()),
        workdir(std::make_unique<tavrin_test::WorkingDirectory>()) {
    recorder().cycles.reserve(kMaxRecords);
  }

  void start() {
    uc = new UserController;
    recorder().controller = uc;
    ASSERT_TRUE(uc->init(legged::ControlMode::USERMODE));
    legged::Controllerbase().setcallback(&recordingCallback);
    ASSERT_TRUE(waitCycles(5));
  }
  std::string folder() const { return (workdir->root() / "vora").string(); }
  std::filesystem::path userConfig() const { return workdir->root() / "config" / "vora_user.yaml"; }
  void writeUserConfig(const policytest::Section& s) { tavrin_test::writeFile(userConfig(), s.yaml()); }
  // Not wrapped in a capture of its own: the control thread prints while a load runs, and its
  // lines must reach the fixture's console.
  bool load() { return uc->loadModel(folder()); }

  size_t recorded() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().cycles.size();
  }
  CycleRecord last() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().cycles.back();
  }
  std::vector<CycleRecord> since(size_t from) {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return {recorder().cycles.begin() + static_cast<long>(std::min(from, recorder().cycles.size())),
            recorder().cycles.end()};
  }
  bool waitCycles(size_t n) {
    const size_t start = recorded();
    return waitUntil([&] { return recorded() >= start + n; });
  }
  // Sends a key frame and waits for the first cycle that sampled it; returns that cycle's index.
  size_t key(int button, bool pressed) {
    const size_t from = recorded();
    remote->key(button, pressed);
    size_t at = 0;
    const bool seen = waitUntil([&] {
      const auto cycles = since(from);
      for (size_t i = 0; i < cycles.size(); ++i) {
        if ((cycles[i].buttons[button] == 1) == pressed) {
          at = from + i;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "button " << button << (pressed ? " press" : " release") << " never sampled";
    return at;
  }
  CycleRecord at(size_t index) { return since(index).front(); }
  bool reaches(WorkMode m) { return waitUntil([&] { return last().mode == m; }); }
  // Walks the controller to a finished stand-up: start, switch (2 + 10), all keys released.
  void standUp() {
    remote->press({9});
    ASSERT_TRUE(reaches(WorkMode::LIE));
    remote->press({2, 10});
    ASSERT_TRUE(reaches(WorkMode::STAND));
    ASSERT_TRUE(waitUntil([&] { return last().standPercent == 1.0; }));
  }
  std::string console() { return withoutOverruns(capture.text()); }

  std::unique_ptr<tavrin_test::PtyRemote> remote;
  std::unique_ptr<tavrin_test::WorkingDirectory> workdir;
  tavrin_test::StdoutCapture capture;
  UserController* uc = nullptr;
};

TEST_F(UserControllerRun, TypicalRunFromDampingThroughWalkingBackToDamping) {
  start();
  ASSERT_TRUE(load());
  ASSERT_TRUE(waitCycles(3));
  EXPECT_EQ(last().mode, WorkMode::DEFAULT);
  EXPECT_TRUE(isDamping(last()));

  // Start, held for hundreds of cycles: one toggle.
  const size_t lieStart = key(9, true);
  ASSERT_TRUE(waitCycles(300));
  key(9, false);
  // The lie-down blend starts from the measured positions.
  const CycleRecord firstLie = at(lieStart);
  ASSERT_EQ(firstLie.mode, WorkMode::LIE);
  for (int j = 0; j < kJointCount; ++j) EXPECT_EQ(firstLie.commands[j].pos, firstLie.pos[j]) << j;
  EXPECT_EQ(firstLie.commands[4].kp, 50.0);
  EXPECT_EQ(firstLie.commands[0].kp, 20.0);

  // Switch: the stand-up blend from the lie pose takes 1000 cycles.
  key(2, true);
  const size_t standStart = key(10, true);
  key(10, false);
  key(2, false);
  ASSERT_TRUE(waitUntil([&] { return recorded() > standStart + 1005; }));
  const auto stand = since(standStart);
  const auto& standPose = UserControllerTestAccess::standPose(*uc);
  const auto& liePose = UserControllerTestAccess::liePose(*uc);
  for (size_t k = 0; k <= 1001; ++k) {
    ASSERT_EQ(stand[k].mode, WorkMode::STAND) << k;
    const double share = k < 1000 ? static_cast<double>(k) / 1000.0 : 1.0;
    for (int j : {0, 6, 7}) {
      EXPECT_NEAR(stand[k].commands[j].pos, liePose[j] * (1 - share) + standPose[j] * share, 1e-9)
          << "cycle " << k << " joint " << j;
    }
  }
  EXPECT_NE(stand[999].commands[7].pos, standPose[7]);
  for (int j = 0; j < kJointCount; ++j) EXPECT_EQ(stand[1000].commands[j].pos, standPose[j]);

  // Walk (2 + 5): legs follow the policy with the configuration's gains, arms are held.
  key(2, true);
  const size_t walkStart = key(5, true);
  key(5, false);
  key(2, false);
  ASSERT_EQ(at(walkStart).mode, WorkMode::USERWALK);
  // A reload while walking swaps the model between cycles.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(load());
  ASSERT_TRUE(waitCycles(50));
  const CycleRecord walking = last();
  EXPECT_EQ(walking.mode, WorkMode::USERWALK);
  EXPECT_EQ(walking.commands[4].kp, 150.0);   // leg_l1_joint
  EXPECT_EQ(walking.commands[15].kd, 5.0);    // leg_r3_joint
  EXPECT_EQ(walking.commands[2].kp, 40.0);    // arm_l3_joint

  // Position (11): back to the stand pose at once, no blend from the walking posture.
  const size_t backToStand = key(11, true);
  key(11, false);
  const CycleRecord firstStand = at(backToStand);
  EXPECT_EQ(firstStand.mode, WorkMode::STAND);
  for (int j = 0; j < kJointCount; ++j) EXPECT_EQ(firstStand.commands[j].pos, standPose[j]);

  const size_t off = key(9, true);
  key(9, false);
  EXPECT_EQ(at(off).mode, WorkMode::DEFAULT);
  EXPECT_TRUE(isDamping(at(off)));

  const std::string out = console();
  EXPECT_EQ(tavrin_test::countOccurrences(out, "TO LIE MODE\n"), 1) << out;
  EXPECT_EQ(tavrin_test::countOccurrences(out, "TO USERWALK MODE\n"), 1) << out;
  EXPECT_EQ(tavrin_test::countOccurrences(out, "WALK2STAND\n"), 1) << out;
  EXPECT_EQ(tavrin_test::countOccurrences(out, "stop control\n"), 1) << out;
  EXPECT_LT(out.find("TO LIE MODE\n"), out.find("TO USERWALK MODE\n"));
  EXPECT_LT(out.find("TO USERWALK MODE\n"), out.find("WALK2STAND\n"));
  EXPECT_LT(out.find("WALK2STAND\n"), out.find("stop control\n"));
  EXPECT_EQ(out.find("disconnect"), std::string::npos) << out;
}

// Key by key: the latches, the modifier, and the keys tested in order within one cycle.
TEST_F(UserControllerRun, KeyLatchesAndSameCycleSwitchThenWalk) {
  start();
  ASSERT_TRUE(load());
  struct Step {
    int button;
    bool pressed;
    WorkMode mode;  // in the cycle that sampled the frame
  };
  const std::vector<Step> script = {
      {2, true, WorkMode::DEFAULT},
      {10, true, WorkMode::DEFAULT},   // control off: nothing, but the press is used up
      {9, true, WorkMode::LIE},        // "TO LIE MODE"
      {9, false, WorkMode::LIE},
      {10, false, WorkMode::LIE},
      {10, true, WorkMode::STAND},     // a fresh press of 10 with 2 held
      {10, false, WorkMode::STAND},
      {5, true, WorkMode::USERWALK},   // "TO USERWALK MODE"
      {5, false, WorkMode::USERWALK},
      {2, false, WorkMode::USERWALK},
      {9, true, WorkMode::DEFAULT},    // "stop control"
      {9, false, WorkMode::DEFAULT},
      {11, true, WorkMode::LIE},       // "deftolie", control still off
      {11, false, WorkMode::LIE},
      {2, true, WorkMode::LIE},
      {10, true, WorkMode::LIE},       // control off: used up
      {10, false, WorkMode::LIE},
      {9, true, WorkMode::LIE},        // control on: "TO LIE MODE", the blend restarts
      {9, false, WorkMode::LIE},
      {5, true, WorkMode::LIE},        // walk only from STAND; its latch stays clear
      {10, true, WorkMode::USERWALK},  // switch and walk in the same cycle
  };
  const size_t mark = console().size();
  size_t restart = 0;
  size_t sameCycle = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    const size_t cycle = key(s.button, s.pressed);
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(at(cycle).mode, s.mode);
    ASSERT_TRUE(waitCycles(30));
    EXPECT_EQ(last().mode, s.mode);
    if (i == 17) restart = cycle;
    if (i == 20) sameCycle = cycle;
  }
  EXPECT_EQ(at(restart).standPercent, 0.001);
  // The stand-up blend never ran: from LIE straight to walking.
  EXPECT_EQ(at(sameCycle - 1).mode, WorkMode::LIE);
  EXPECT_EQ(modeLines(console().substr(mark)),
            "TO LIE MODE\nTO USERWALK MODE\nstop control\ndeftolie\nTO LIE MODE\nTO USERWALK MODE\n");
}

// The walking half with a known state: a policy answering constants, the gait clock stopped at a
// set time, the sticks at set positions, the IMU tilted and turning.
TEST_F(UserControllerRun, WalkingFrameClipArmHoldAndGains) {
  policytest::Section s = policytest::walkSection();
  s.name = "user";
  s.observationsSize = "40";
  s.decimation = "1";
  s.clipActions = "1.0";
  s.clipObs = "100.0";
  s.actionScale = "0.25";
  s.scalex = "0.5";
  s.scaley = "0.7";
  s.linVel = "2.0";
  s.angVel = "0.25";
  s.dofPos = "1.5";
  s.dofVel = "0.05";
  s.quat = "0.8";
  s.stiffness.erase("arm_l1_joint");
  writeUserConfig(s);
  const std::vector<float> actions = {2.0f, -3.0f, 0.5f, 0.0f, -0.25f, 1.0f, 0.1f, -1.0f, 0.0f, 0.3f};
  policytest::writeConstantModel(folder() + "/policy_user.onnx", kFrame * kStack, actions);

  const int64_t clock = 1700000000123456;  // 0.123456 s into a whole second
  wallClockMicros = clock;
  wallClockStep = 0;
  start();
  uc->setWallClock(&testWallClock);
  ASSERT_TRUE(load());
  virtual_segment::set_imu_attitude(std::cos(0.05), std::sin(0.05), 0.0, 0.0);  // roll 0.1 rad
  virtual_segment::set_imu_rates(0.4, -0.2, 0.8);
  remote->stick(0, 900);   // full forward
  remote->stick(1, 1324);  // half yaw to the left

  standUp();
  const size_t from = recorded();
  remote->press({2, 5});
  ASSERT_TRUE(reaches(WorkMode::USERWALK));
  ASSERT_TRUE(waitCycles(5));
  const auto cycles = since(from);
  const auto first = std::find_if(cycles.begin(), cycles.end(),
                                  [](const CycleRecord& r) { return r.mode == WorkMode::USERWALK; });
  ASSERT_TRUE(first + 1 < cycles.end());

  const double phase = static_cast<double>(clock) / 1e6;
  const double roll = 0.1;
  for (int step = 0; step < 2; ++step) {
    const CycleRecord& r = *(first + step);
    SCOPED_TRACE("policy step " + std::to_string(step));
    const auto& f = r.newestFrame;
    EXPECT_NEAR(f[0], std::sin(6.283185307179586 * phase / 0.64), 1e-6);
    EXPECT_NEAR(f[1], std::cos(6.283185307179586 * phase / 0.64), 1e-6);
    EXPECT_NEAR(f[2], 1.0, 1e-6);  // stick 1.0 * scalex 0.5 * lin_vel 2.0
    EXPECT_EQ(f[3], 0.0f);        // the user controller has no lateral command
    EXPECT_FLOAT_EQ(f[4], static_cast<float>(r.axes[0] * 0.25));
    EXPECT_NEAR(r.axes[0], 0.5, 1e-3);
    EXPECT_FLOAT_EQ(f[5], static_cast<float>(r.imu.angular_vel[0] * 0.25));
    EXPECT_FLOAT_EQ(f[6], static_cast<float>(r.imu.angular_vel[1] * 0.25));
    EXPECT_FLOAT_EQ(f[7], static_cast<float>(r.imu.angular_vel[2] * 0.25));
    EXPECT_NEAR(r.imu.angular_vel[2], 0.8, 1e-3);
    EXPECT_NEAR(f[8], roll * 0.8, 1e-4);
    EXPECT_NEAR(f[9], 0.0, 1e-4);
    for (int i = 0; i < 10; ++i) {
      const int j = kLegs[i];
      EXPECT_FLOAT_EQ(f[10 + i], static_cast<float>((r.pos[j] - s.defaults[j]) * 1.5)) << j;
      EXPECT_FLOAT_EQ(f[20 + i], static_cast<float>(r.vel[j] * 0.05)) << j;
      // The previous step's clipped actions; zeros before the first step.
      const float previous = step == 0 ? 0.0f : std::max(-1.0f, std::min(1.0f, actions[i]));
      EXPECT_EQ(f[30 + i], previous) << i;
    }
    // Legs: clipped action times the scale plus the default angle, gains by name.
    for (int i = 0; i < 10; ++i) {
      const int j = kLegs[i];
      const float clipped = std::max(-1.0f, std::min(1.0f, actions[i]));
      EXPECT_EQ(r.commands[j].pos, static_cast<double>(clipped * 0.25f) + s.defaults[j]) << j;
      EXPECT_EQ(r.commands[j].kp, 30.0 + j);
      EXPECT_FLOAT_EQ(r.commands[j].kd, 1.0 + j / 10.0);
    }
    EXPECT_EQ(r.commands[4].pos, 0.25 + s.defaults[4]);  // action 2.0 clipped to 1.0
    // Arms: three quarters of the measurement plus a quarter of the default angle.
    for (int j : kArms) {
      EXPECT_DOUBLE_EQ(r.commands[j].pos, 0.75 * r.pos[j] + 0.25 * s.defaults[j]) << j;
    }
    EXPECT_EQ(r.commands[0].kp, 0.0);  // no stiffness entry for arm_l1_joint
    EXPECT_FLOAT_EQ(r.commands[0].kd, 1.0);
  }
  // Entering the walk zero-filled the history and printed it: four zero frames, then the first.
  const std::string out = console();
  EXPECT_NE(out.find(std::string("TO USERWALK MODE\n") + [] {
              std::string zeros;
              for (int k = 0; k < kFrame; ++k) zeros += "0 ";
              return zeros + "\n";
            }()),
            std::string::npos)
      << out;
}

// An arm resting at its default angle stays there: the hold is a blend, not a pull toward 0.25 d.
TEST_F(UserControllerRun, ArmAtItsDefaultAngleIsHeldThere) {
  policytest::Section s = policytest::walkSection();
  s.name = "user";
  s.observationsSize = "40";
  for (double& d : s.defaults) d = 0.0;
  s.defaults[1] = 0.3;    // arm_l2_joint
  s.defaults[10] = -0.3;  // arm_r2_joint
  writeUserConfig(s);
  policytest::writeConstantModel(folder() + "/policy_user.onnx", kFrame * kStack,
                                 std::vector<float>(10, 0.0f));
  start();
  ASSERT_TRUE(load());
  standUp();  // the stand pose holds both arms at +-0.3 already
  remote->press({2, 5});
  ASSERT_TRUE(reaches(WorkMode::USERWALK));
  ASSERT_TRUE(waitCycles(500));
  const CycleRecord r = last();
  EXPECT_NEAR(r.pos[1], 0.3, 0.01);
  EXPECT_NEAR(r.commands[1].pos, 0.3, 0.01);
  EXPECT_NEAR(r.commands[10].pos, -0.3, 0.01);
}

// Decimation 4: a policy step in the 1st, 5th, 9th... walking cycle after the load; the cycles
// between send the leg targets of the last step. The gait clock moves 1 ms per cycle, so every
// step of the generated policy answers differently.
TEST_F(UserControllerRun, DecimationFourStepsOnTheFirstCycleAndEveryFourth) {
  policytest::Section s = policytest::walkSection();
  s.name = "user";
  s.observationsSize = "40";
  s.decimation = "4";
  writeUserConfig(s);
  wallClockMicros = 1700000000000000;
  wallClockStep = 1000;
  start();
  uc->setWallClock(&testWallClock);
  ASSERT_TRUE(load());
  standUp();
  const size_t from = recorded();
  remote->press({2, 5});
  ASSERT_TRUE(reaches(WorkMode::USERWALK));
  ASSERT_TRUE(waitCycles(20));
  const auto cycles = since(from);
  const auto first = std::find_if(cycles.begin(), cycles.end(),
                                  [](const CycleRecord& r) { return r.mode == WorkMode::USERWALK; });
  ASSERT_GE(cycles.end() - first, 13);
  for (int k = 1; k < 13; ++k) {
    const bool policyStep = k % 4 == 0;
    int changed = 0;
    for (int j : kLegs) changed += (first + k)->commands[j].pos != (first + k - 1)->commands[j].pos;
    if (policyStep) {
      EXPECT_GT(changed, 0) << "walking cycle " << k;
    } else {
      EXPECT_EQ(changed, 0) << "walking cycle " << k;
    }
  }
}

// Faults of the walking mode: without a model, and with a model answering NaN. Neither sends a
// command from the policy; the joints are damped and one line says why.
TEST_F(UserControllerRun, WalkingWithoutModelOrWithNonFiniteActionDamps) {
  start();
  standUp();
  remote->press({2, 5});
  ASSERT_TRUE(reaches(WorkMode::USERWALK));
  ASSERT_TRUE(waitCycles(200));
  EXPECT_TRUE(isDamping(last()));
  EXPECT_EQ(tavrin_test::countOccurrences(
                console(), "USERWALK without a loaded user policy: joints damped\n"), 1);

  std::vector<float> actions(10, 0.1f);
  actions[3] = std::nanf("");
  policytest::writeConstantModel(folder() + "/policy_user.onnx", kFrame * kStack, actions);
  ASSERT_TRUE(load());
  ASSERT_TRUE(waitCycles(200));
  EXPECT_TRUE(isDamping(last()));
  EXPECT_EQ(last().mode, WorkMode::USERWALK);
  EXPECT_EQ(tavrin_test::countOccurrences(
                console(), "USERWALK policy step failed (non-finite action): joints damped\n"), 1);

  // A good model again: walking resumes with its actions.
  policytest::writeConstantModel(folder() + "/policy_user.onnx", kFrame * kStack,
                                 std::vector<float>(10, 0.1f));
  ASSERT_TRUE(load());
  ASSERT_TRUE(waitCycles(20));
  EXPECT_FALSE(isDamping(last()));
  EXPECT_EQ(last().commands[4].kp, 150.0);
}

// A joint reading the disconnected value in each mode.
TEST_F(UserControllerRun, DisconnectedJointInEachMode) {
  start();
  ASSERT_TRUE(load());
  const auto silence = [](int joint, bool silent) {
    const auto motor = hardware_test::motorSlotOf(joint);
    virtual_segment::set_slot_silent(motor.slave, motor.slot, silent);
  };
  const auto linesSince = [&](size_t offset, const std::string& line) {
    return tavrin_test::countOccurrences(console().substr(offset), line);
  };

  // Damping: nothing to check, nothing printed.
  silence(6, true);
  size_t mark = console().size();
  ASSERT_TRUE(waitCycles(50));
  EXPECT_TRUE(isDamping(last()));
  EXPECT_EQ(console().size(), mark);

  // Lie: one line per cycle with the lowest silent joint, no commands, the blend waits.
  silence(2, true);
  ASSERT_TRUE(waitCycles(5));  // read back by the bus before the start key can be sampled
  remote->press({9});
  ASSERT_TRUE(reaches(WorkMode::LIE));
  ASSERT_TRUE(waitCycles(50));
  EXPECT_GE(linesSince(0, "joint 2 disconnect\n"), 40);
  EXPECT_EQ(linesSince(0, "joint 6 disconnect\n"), 0);
  EXPECT_TRUE(isDamping(last()));
  EXPECT_EQ(last().standPercent, 0.0);
  silence(2, false);
  silence(6, false);
  ASSERT_TRUE(waitCycles(50));
  EXPECT_GT(last().standPercent, 0.0);
  EXPECT_FALSE(isDamping(last()));

  // Stand: the blend from the lie pose goes on, silently.
  remote->press({2, 10});
  ASSERT_TRUE(reaches(WorkMode::STAND));
  mark = console().size();
  silence(6, true);
  ASSERT_TRUE(waitCycles(50));
  EXPECT_EQ(last().commands[6].kp, 50.0);
  EXPECT_EQ(console().size(), mark);
  silence(6, false);
  ASSERT_TRUE(waitUntil([&] { return last().standPercent == 1.0; }));

  // Walk: a silent leg joint stops every command of the cycle, silently; a silent arm joint only
  // loses its own hold.
  remote->press({2, 5});
  ASSERT_TRUE(reaches(WorkMode::USERWALK));
  ASSERT_TRUE(waitCycles(20));
  mark = console().size();
  silence(15, true);
  ASSERT_TRUE(waitCycles(50));
  EXPECT_TRUE(isDamping(last()));
  EXPECT_EQ(last().mode, WorkMode::USERWALK);
  silence(15, false);
  silence(1, true);
  ASSERT_TRUE(waitCycles(50));
  const CycleRecord walking = last();
  EXPECT_EQ(walking.commands[15].kp, 200.0);
  EXPECT_EQ(walking.commands[1].kp, 0.0);
  EXPECT_EQ(walking.commands[1].pos, 0.0);
  EXPECT_EQ(walking.commands[0].kp, 60.0);
  EXPECT_EQ(console().size(), mark) << console().substr(mark);
  silence(1, false);
}

// Destroying the controller while the control thread runs: the running cycle ends first, and the
// cycles after it leave the joints on the hardware read's damping command.
TEST_F(UserControllerRun, DestroyedControllerIsNoLongerCalled) {
  auto owned = std::make_unique<UserController>();
  ASSERT_TRUE(owned->init(legged::ControlMode::USERMODE));
  remote->press({9});
  ASSERT_TRUE(waitUntil([&] { return owned->workMode() == WorkMode::LIE; }));
  owned.reset();
  EXPECT_EQ(UserController::Instance(), nullptr);
  const int start = virtual_segment::counters().sends;
  ASSERT_TRUE(waitUntil([&] { return virtual_segment::counters().sends > start + 20; }));
}

// ---- Loading, without a running controller ------------------------------------------------------

class UserPolicyLoad : public policytest::PolicyWorkdir {
 protected:
  policytest::Section section() {
    policytest::Section s = policytest::walkSection();
    s.name = "user";
    s.observationsSize = "40";
    return s;
  }
  void writeUserConfig(const policytest::Section& s) {
    tavrin_test::writeFile(root() / "config" / "vora_user.yaml", s.yaml());
  }
  UserController uc;
};

TEST_F(UserPolicyLoad, ReadsItsOwnFileAndSection) {
  installModel(policytest::policyFile("user"), "user");
  std::filesystem::copy_file(std::string(TAVRIN_SOURCE_DIR) + "/example/config/vora_user.yaml",
                             root() / "config" / "vora_user.yaml");
  const auto out = policytest::captureOutput([&] { ASSERT_TRUE(uc.loadModel(modelFolder())); });
  EXPECT_NE(out.out.find("Load Onnx model from path : " + modelFolder() + "/policy_user.onnx\n"),
            std::string::npos);
  const legged::RobotCfg cfg = uc.robotConfig();
  EXPECT_EQ(cfg.controlCfg.decimation, 10);
  EXPECT_EQ(cfg.controlCfg.stiffness.at("leg_l3_joint"), 200.0f);
  EXPECT_EQ(cfg.initState.leg_l4_joint, 0.55);
  EXPECT_EQ(cfg.obsScales.quat, 1.0);
  EXPECT_EQ(cfg.clipActions, 18.0);
  auto& policy = UserControllerTestAccess::policy(uc);
  EXPECT_EQ(legged::PolicyTestAccess::modelname(policy), "user");
  EXPECT_EQ(legged::PolicyTestAccess::observations(policy).size(), 200u);
}

TEST_F(UserPolicyLoad, RefusesWhatItCannotRunAndKeepsThePreviousModel) {
  installModel(policytest::policyFile("user"), "user");
  writeUserConfig(section());
  policytest::captureOutput([&] { ASSERT_TRUE(uc.loadModel(modelFolder())); });
  const std::string path = modelFolder() + "/policy_user.onnx";

  struct Case {
    const char* name;
    void (*edit)(policytest::Section&);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"frame", [](policytest::Section& s) { s.observationsSize = "38"; },
       "observations_size must be 40 for this policy's frame, got 38"},
      {"actions", [](policytest::Section& s) { s.actionsSize = "12"; },
       "actions_size must be 10, got 12"},
      {"decimation", [](policytest::Section& s) { s.decimation = "0"; },
       "decimation must be at least 1, got 0"},
      {"stack", [](policytest::Section& s) { s.stackSize = "0"; }, "stack_size must be at least 1, got 0"},
      {"model input", [](policytest::Section& s) { s.stackSize = "4"; },
       "model input 0 [1, 200] holds 200 values, the policy needs 160"},
      {"clip", [](policytest::Section& s) { s.clipActions = ".nan"; },
       "clip_actions must be a finite number, got nan"},
      {"negative clip", [](policytest::Section& s) { s.clipObs = "-1"; },
       "clip_observations must be at least 0, got -1"},
      {"scale", [](policytest::Section& s) { s.actionScale = ".inf"; },
       "action_scale must be a finite number, got inf"},
      {"stick", [](policytest::Section& s) { s.scalex = ".nan"; }, "scalex must be a finite number, got nan"},
      {"gain", [](policytest::Section& s) { s.stiffness["leg_l2_joint"] = ".nan"; },
       "stiffness leg_l2_joint must be a finite number, got nan"},
      {"damping", [](policytest::Section& s) { s.damping["arm_r4_joint"] = "-2"; },
       "damping arm_r4_joint must be at least 0, got -2"},
      {"motor kp", [](policytest::Section& s) { s.stiffness["leg_l2_joint"] = "600"; },
       "stiffness leg_l2_joint is 600, above the largest kp 500 its motor takes"},
      {"default", [](policytest::Section& s) { s.defaults[13] = 0.5; },  // made .nan below
       "default_joint_angle leg_r1_joint must be a finite number, got nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policytest::Section s = section();
    c.edit(s);
    s.defaults[0] = 0.77;  // would show if anything of this load got through
    std::string text = s.yaml();
    const std::string half = "leg_r1_joint: 0.5\n";
    if (text.find(half) != std::string::npos) text.replace(text.find(half), half.size(), "leg_r1_joint: .nan\n");
    tavrin_test::writeFile(root() / "config" / "vora_user.yaml", text);
    bool ok = true;
    const auto out = policytest::captureOutput([&] { ok = uc.loadModel(modelFolder()); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.out.find("Load model refused (" + path + "): " + c.reason + "\n"),
              std::string::npos)
        << out.out;
    const legged::RobotCfg cfg = uc.robotConfig();
    EXPECT_EQ(cfg.initState.arm_l1_joint, section().defaults[0]);
    EXPECT_EQ(cfg.controlCfg.decimation, 1);
  }
}

// The file check looks at the file the user policy reads, not at the walking policies' one: a
// FIFO there would block the load for good.
TEST_F(UserPolicyLoad, ChecksItsOwnConfigurationFileOnly) {
  installModel(policytest::policyFile("user"), "user");
  const std::string model = modelFolder() + "/policy_user.onnx";
  const std::filesystem::path ownFile = root() / "config" / "vora_user.yaml";
  const std::filesystem::path walkFile = root() / "config" / "vora_ac.yaml";
  struct Case {
    const char* what;
    std::filesystem::path path;
    bool fifo;
    const char* refusal;  // nullptr: the load succeeds
  };
  const Case cases[] = {{"walking configuration a directory", walkFile, false, nullptr},
                        {"own configuration a FIFO", ownFile, true, "a FIFO"},
                        {"own configuration a directory", ownFile, false, "a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(ownFile);
    std::filesystem::remove_all(walkFile);
    writeUserConfig(section());
    std::filesystem::remove(c.path);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(c.path);
    }
    bool loaded = false;
    const auto out = policytest::captureOutput([&] { loaded = uc.loadModel(modelFolder()); });
    EXPECT_EQ(loaded, c.refusal == nullptr);
    if (c.refusal != nullptr) {
      EXPECT_NE(out.out.find("Load model refused (" + model + "): " + c.path.string() +
                             " is not a regular file (" + c.refusal + ")\n"),
                std::string::npos)
          << out.out;
    }
  }
}

// The user policy has no NPU backend: its NPU entry point refuses instead of reporting a load.
TEST_F(UserPolicyLoad, NpuLoadIsRefused) {
  bool loaded = true;
  const auto out = policytest::captureOutput([&] { loaded = uc.loadrknnmodel("/nowhere/user.rknn"); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(out.out, std::string("Load model refused (/nowhere/user.rknn): ") +
                         (legged::build::kNpuBuild ? "the user policy has no NPU backend\n"
                                                   : "this build has no NPU backend\n"));
  EXPECT_EQ(legged::PolicyTestAccess::session(UserControllerTestAccess::policy(uc)), nullptr);
}

// The readers' own texts ("bad conversion", "invalid node") name neither the file nor the key:
// the user controller raises the same library's exception with the text the demonstration
// program prints, naming both.
TEST_F(UserPolicyLoad, ReaderFaultsNameTheFileAndTheKey) {
  installModel(policytest::policyFile("user"), "user");
  const std::string file = (root() / "config" / "vora_user.yaml").string();
  std::string listed = section().yaml();
  const std::string stiffness = "    stiffness:\n";
  // The entries that followed the map are left under a key nothing reads.
  listed.replace(listed.find(stiffness), stiffness.size(),
                 "    stiffness: [60, 60, 40, 40]\n    unused:\n");
  const auto lineOf = [](const std::string& text, const std::string& part) {
    return std::to_string(std::count(text.begin(), text.begin() + text.find(part), '\n') + 1);
  };
  std::string noCycleTime = section().yaml();
  noCycleTime.erase(noCycleTime.find("    cycle_time:"),
                    noCycleTime.find('\n', noCycleTime.find("    cycle_time:")) + 1 -
                        noCycleTime.find("    cycle_time:"));
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty file", "", "the key \"user\" is missing"},
      {"missing key", noCycleTime, "the key \"user: control: cycle_time\" is missing"},
      {"gains as a list", listed,
       "the value of \"user: control: stiffness\" (line " + lineOf(listed, "stiffness: [") +
           ") is a list; it must map joint names to values (leg_l1_joint: 60)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin_test::writeFile(file, c.text);
    try {
      policytest::captureOutput([&] { uc.loadModel(modelFolder()); });
      ADD_FAILURE() << "loaded";
    } catch (const YAML::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read the configuration file " + file + ": " + c.message);
    }
  }
  EXPECT_EQ(legged::PolicyTestAccess::session(UserControllerTestAccess::policy(uc)), nullptr);

  writeUserConfig(section());
  std::filesystem::remove(modelFolder() + "/policy_user.onnx");
  try {
    policytest::captureOutput([&] { uc.loadModel(modelFolder()); });
    ADD_FAILURE() << "loaded without a model";
  } catch (const Ort::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot load the model file " + modelFolder() +
                                              "/policy_user.onnx: ",
                                          0),
              0u)
        << e.what();
  }

  // init loads the document only: a file that does not parse, or none at all.
  const std::pair<const char*, std::string> startFaults[] = {
      {"user: [\n", "cannot read the configuration file " + file + ": yaml-cpp: error at line "},
      {"", "cannot read the configuration file " + file + ": the file cannot be opened"}};
  for (const auto& [text, message] : startFaults) {
    if (*text == '\0') {
      std::filesystem::remove(file);
    } else {
      tavrin_test::writeFile(file, text);
    }
    try {
      policytest::captureOutput([&] { uc.init(legged::ControlMode::USERMODE); });
      ADD_FAILURE() << "started";
    } catch (const YAML::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(UserController::Instance(), nullptr);
}

// A FIFO nobody writes would block init for good in the configuration check, a directory fails
// inside the stream: both are refused at once, before anything is registered. Should the check
// regress, the deadline opens the FIFO's writing end so that the blocked reader sees its end.
TEST_F(UserPolicyLoad, InitRefusesAConfigurationThatIsNotARegularFile) {
  const std::filesystem::path file = root() / "config" / "vora_user.yaml";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    std::filesystem::remove_all(file);
    if (fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(file);
    }
    std::promise<std::pair<bool, std::string>> done;
    auto result = done.get_future();
    std::thread starting([&] {
      bool started = true;
      std::string out;
      try {
        out = policytest::captureOutput([&] { started = uc.init(legged::ControlMode::USERMODE); }).out;
      } catch (const std::exception& e) {
        out = e.what();
      }
      done.set_value({started, out});
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "init still blocked after 30 s";
      const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    starting.join();
    const auto [started, out] = result.get();
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("cannot read the user controller configuration: " + file.string() +
                       " is not a regular file (" + (fifo ? "a FIFO" : "a directory") + ")\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(UserController::Instance(), nullptr);
  }
}

TEST_F(UserPolicyLoad, MissingFilesThrowAndChangeNothing) {
  EXPECT_ANY_THROW(policytest::captureOutput([&] { uc.loadModel(modelFolder()); }));
  installModel(policytest::policyFile("user"), "user");
  EXPECT_ANY_THROW(policytest::captureOutput([&] { uc.loadModel(modelFolder()); }));
  EXPECT_EQ(legged::PolicyTestAccess::session(UserControllerTestAccess::policy(uc)), nullptr);
  // init checks the user configuration before it registers or starts anything.
  EXPECT_ANY_THROW(policytest::captureOutput([&] { uc.init(legged::ControlMode::USERMODE); }));
  EXPECT_EQ(UserController::Instance(), nullptr);
}

}  // namespace
