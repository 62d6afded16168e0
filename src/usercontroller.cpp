#include "usercontroller.h"

#include "file_fault.h"
#include "poses.h"
#include "regular_file.h"

#include <onnxruntime_cxx_api.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace legged {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The gait clock's period: the policy was trained on this clock, whatever `cycle_time` says.
constexpr double kGaitPeriodSeconds = 0.64;
constexpr int kUserFrameSize = 40;
constexpr const char* kUserConfigFile = "/config/vora_user.yaml";

// Arm hold of the walking mode: a quarter of the way from the measured position toward the
// default angle, anew every cycle.
constexpr double kArmHoldFollow = 0.75;
constexpr double kArmHoldTowardDefault = 0.25;

// Damping of the joints no mode drives.
constexpr double kDampingKd = 0.1;
constexpr scalar_t kPoseBlendCycles = 1000;

constexpr int kStartButton = 9;
constexpr int kModifierButton = 2;
constexpr int kSwitchButton = 10;
constexpr int kWalkButton = 5;
constexpr int kPositionButton = 11;

// A mode change's line, out at once: they are rare, and a watcher reads them as they happen.
void announce(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

const PolicyLayout kUserLayout{"LeggedOnnxController", "/policy_user.onnx", "user",
                               OrientationScale::Quat, kUserFrameSize, false,
                               kLegJointCount, kLegJointCount, 0, false,
                               kUserConfigFile};

// Runs a step that reads files. The YAML library's and ONNX Runtime's own texts name neither the
// file nor the key ("bad conversion"): their exceptions are raised again as the same library's
// exception (its base type) with the text the demonstration program prints, so a program that
// catches either library's exceptions, or std::exception, and prints what() says what to mend.
template <typename Step, typename Files>
auto namingFiles(Step&& step, Files&& files) {
  try {
    return step();
  } catch (const YAML::Exception& e) {
    throw YAML::Exception(YAML::Mark::null_mark(), fileFaultMessage(e, files));
  } catch (const Ort::Exception& e) {
    throw Ort::Exception(fileFaultMessage(e, files), e.GetOrtErrorCode());
  }
}

// Calls of the per-cycle function in progress: the destructor waits for them to end.
std::atomic<int> activeCallbacks{0};
thread_local bool insideCallback = false;

// Waits until no control cycle runs `process` any more; the caller has cleared `instance`.
void waitForRunningCycle() {
  if (insideCallback) return;  // called from within the cycle itself (an exit from it)
  while (activeCallbacks.load() != 0) std::this_thread::yield();
}

}  // namespace

RobotCfg toRobotCfg(const RLRobotCfg& config) {
  RobotCfg cfg;
  cfg.encoder_nomalize = config.encoder_nomalize;
  cfg.clipActions = config.clipActions;
  cfg.clipObs = config.clipObs;
  cfg.initState = config.initState;
  cfg.obsScales.linVel = config.obsScales.linVel;
  cfg.obsScales.angVel = config.obsScales.angVel;
  cfg.obsScales.dofPos = config.obsScales.dofPos;
  cfg.obsScales.dofVel = config.obsScales.dofVel;
  cfg.obsScales.quat = config.obsScales.quat;
  cfg.obsScales.heightMeasurements = config.obsScales.heightMeasurements;
  cfg.controlCfg = config.controlCfg;
  cfg.loophz = config.loophz;
  cfg.cycletimeerrorThreshold = config.cycletimeerrorThreshold;
  cfg.ThreadPriority = config.ThreadPriority;
  return cfg;
}

// ---- The walking policy ------------------------------------------------------------------------

UserWalkPolicy::UserWalkPolicy()
    : PolicyControllerBase(kLegJointCount),
      walkdefaultJointAngles_(vector_t::Zero(kLegJointCount)) {}

bool UserWalkPolicy::loadModel(std::string folder) {
  CommittedLoad load = namingFiles(
      [&] { return loadOnnxPolicy(folder, kUserLayout); },
      [&] {
        return policyLoadStep(kUserLayout.section, folder,
                              std::filesystem::current_path().string(), kUserConfigFile);
      });
  if (!load) return false;
  // Still under the lock: a walking cycle sees the new model with its own count and defaults.
  for (int i = 0; i < kLegJointCount; ++i) {
    walkdefaultJointAngles_[i] = defaultJointAngles_[legJointOf(i)];
  }
  count = 0;
  actionsValid_ = true;
  init_finish_ = 1;
  return true;
}

bool UserWalkPolicy::loadrknnmodel(std::string path) {
  return refuseNpuLoad(path, "user");
}

RobotCfg UserWalkPolicy::robotConfig() {
  std::lock_guard<PiMutex> lock(modelMutex());
  return toRobotCfg(robotconfig);
}

UserWalkStep UserWalkPolicy::step() {
  if (init_finish_ == 0) return UserWalkStep::NotLoaded;
  if (!updateStateEstimation()) return UserWalkStep::Disconnected;
  if (isPolicyStep()) {
    count = 0;
    computeObservation();
    actionsValid_ = computeActions();
    if (actionsValid_) clipActionsInPlace();
  }
  if (!actionsValid_) {
    // No leg target until a step succeeds; the steps keep their cadence, so a model that keeps
    // failing costs no more inference than a working one.
    ++count;
    return UserWalkStep::NonFiniteAction;
  }
  commandLegs();
  holdArms();
  ++count;
  return UserWalkStep::Commanded;
}

bool UserWalkPolicy::updateStateEstimation() {
  jointStates_ = controllerbase_.get_joint_state();
  const int64_t micros = wallClock_();
  // A cycle with a silent leg joint leaves the last good state as it was.
  for (int i = 0; i < actuatedDofNum_; ++i) {
    const bool isLeg = (i >= 4 && i <= 8) || (i >= 13 && i <= 17);
    if (isLeg && isDisconnectedJointPosition(jointStates_[static_cast<size_t>(i)].pos)) {
      return false;
    }
  }
  for (int k = 0; k < kLegJointCount; ++k) {
    const MotorState& state = jointStates_[static_cast<size_t>(legJointOf(k))];
    propri_.jointPos[k] = state.pos;
    propri_.jointVel[k] = state.vel;
  }
  estimateBaseOrientation(controllerbase_.get_imu_data(), propri_);
  phase_ = wallClockSeconds(micros);
  return true;
}

void UserWalkPolicy::computeObservation() {
  vector_t& frame = frame_;
  if (firstFrameRequested()) {
    frame.setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
  frame[0] = std::sin(kTwoPi * phase_ / kGaitPeriodSeconds);
  frame[1] = std::cos(kTwoPi * phase_ / kGaitPeriodSeconds);
  frame[2] = scalex * command_[0] * scales.linVel;
  frame[3] = scaley * command_[1] * scales.linVel;
  frame[4] = command_[2] * scales.angVel;
  frame.segment<3>(5) = propri_.baseAngVel * scales.angVel;
  frame[8] = propri_.baseEulerXyz[0] * scales.quat;
  frame[9] = propri_.baseEulerXyz[1] * scales.quat;
  frame.segment<kLegJointCount>(10) = (propri_.jointPos - walkdefaultJointAngles_) * scales.dofPos;
  frame.segment<kLegJointCount>(20) = propri_.jointVel * scales.dofVel;
  frame.segment<kLegJointCount>(30) = lastActions_;
  pushHistoryFrame(frame);
  updatePolicyInput();
}

bool UserWalkPolicy::computeActions() {
  runOnnxSession();
  for (int i = 0; i < actionsSize_; ++i) {
    if (!std::isfinite(policyOutputs_[static_cast<size_t>(i)])) return false;
  }
  for (int i = 0; i < actionsSize_; ++i) {
    actions_[static_cast<size_t>(i)] = policyOutputs_[static_cast<size_t>(i)];
  }
  return true;
}

void UserWalkPolicy::commandLegs() {
  for (int i = 0; i < actionsSize_; ++i) {
    const int joint = legJointOf(i);
    sendCommand(joint, actionTarget(joint, actions_[static_cast<size_t>(i)]));
    lastActions_[i] = actions_[static_cast<size_t>(i)];
  }
}

void UserWalkPolicy::holdArms() {
  for (int k = 0; k < kArmJointCount; ++k) {
    const int joint = armJointOf(k);
    const double q = jointStates_[static_cast<size_t>(joint)].pos;
    // Holding "near" a reading of +-12.5 would drive the arm toward 9 rad: a silent arm joint
    // keeps the hardware read's damping command instead.
    if (isDisconnectedJointPosition(q)) continue;
    const double d = defaultJointAngles_[joint];
    sendCommand(joint, kArmHoldFollow * q + kArmHoldTowardDefault * d);
  }
}

void UserWalkPolicy::sendCommand(int joint, double pos) {
  MotorCmd cmd;
  cmd.pos = pos;
  cmd.kp = jointKp_[static_cast<size_t>(joint)];
  cmd.kd = jointKd_[static_cast<size_t>(joint)];
  cmd.motor_id = static_cast<uint16_t>(joint);
  controllerbase_.set_joint(cmd);
}

// ---- The controller ----------------------------------------------------------------------------

std::atomic<UserController*> UserController::instance{nullptr};

UserController::UserController()
    : jointNames(canonicalJointNames().begin(), canonicalJointNames().end()),
      measuredJointAngles_(vector_t::Zero(kJointCount)) {
  // The poses of the control core's own lie and stand modes.
  lieJointState = lyingPose();
  standJointStatie_ = standingPose();
}

UserController::~UserController() {
  UserController* self = this;
  instance.compare_exchange_strong(self, nullptr);
  // A cycle that took the pointer before it was cleared may still be inside `process`.
  waitForRunningCycle();
}

void UserController::detachAtExit() {
  instance.store(nullptr);
  waitForRunningCycle();
}

bool UserController::loadModel(std::string folder) {
  if (!policy_.loadModel(std::move(folder))) return false;
  // The control thread runs until the process's very end, after the inference runtime's own
  // statics are gone; a handler registered after they exist runs before they are destroyed and
  // keeps later cycles out of the policy.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&UserController::detachAtExit); });
  return true;
}

UserController* UserController::Instance() { return instance.load(std::memory_order_acquire); }

bool UserController::init(ControlMode mode) {
  // No fixed-size buffer: a deep working directory is printed and used whole.
  const std::string cwd = std::filesystem::current_path().string();
  std::printf("cur path is %s\n", cwd.c_str());
  std::fflush(stdout);
  const std::string configPath = cwd + kUserConfigFile;
  // Refused as the hardware configuration is: opening a FIFO nobody writes would block here for
  // good, and a directory fails inside the stream with a text that names no file.
  const std::string problem = nonRegularFileProblem(configPath);
  if (!problem.empty()) {
    std::printf("cannot read the user controller configuration: %s\n", problem.c_str());
    std::fflush(stdout);
    return false;
  }
  namingFiles([&] { YAML::LoadFile(configPath); }, [&] { return configFileStep(configPath); });

  mode_.store(WorkMode::DEFAULT, std::memory_order_release);
  standDuration = kPoseBlendCycles;
  standPercent = 0.0;
  lieJointAngles_.resize(kJointCount);
  standJointAngles_.resize(kJointCount);
  const auto lie = toArray(lieJointState);
  const auto stand = toArray(standJointStatie_);
  for (int i = 0; i < kJointCount; ++i) {
    lieJointAngles_[i] = lie[i];
    standJointAngles_[i] = stand[i];
  }
  instance.store(this);
  controllerbase.setcallback(&UserController::StaticCallback);
  initfinish.store(1, std::memory_order_release);
  return controllerbase.init(mode);
}

void UserController::StaticCallback() {
  struct ActiveCall {
    ActiveCall() {
      activeCallbacks.fetch_add(1);
      insideCallback = true;
    }
    ~ActiveCall() {
      insideCallback = false;
      activeCallbacks.fetch_sub(1);
    }
  } active;
  // Sequentially consistent with the destructor: either it sees this call, or this call sees
  // the pointer cleared.
  UserController* self = instance.load();
  if (self != nullptr) self->process();
}

void UserController::process() {
  if (initfinish.load(std::memory_order_acquire) == 0) return;
  remote_data = controllerbase.get_jsdata();
  Command command;
  command.x.store(remote_data.axes[1], std::memory_order_relaxed);
  command.y.store(0.0, std::memory_order_relaxed);
  command.yaw.store(remote_data.axes[0], std::memory_order_relaxed);

  // One latch per button: a held key acts once, and again only after it reads 0.
  static int keyflag[kButtonCount] = {};
  const auto& button = remote_data.button;
  for (int key : {kStartButton, kSwitchButton, kWalkButton, kPositionButton}) {
    if (button[key] == 0) keyflag[key] = 0;
  }
  const bool modifier = button[kModifierButton] == 1;
  WorkMode mode = mode_.load(std::memory_order_relaxed);

  if (button[kStartButton] == 1 && keyflag[kStartButton] == 0) {
    if (!startcontrol) {
      startcontrol = true;
      standPercent = 0.0;
      mode = WorkMode::LIE;
      announce("TO LIE MODE");
    } else {
      startcontrol = false;
      mode = WorkMode::DEFAULT;
      announce("stop control");
    }
    keyflag[kStartButton] = 1;
  }
  if (button[kSwitchButton] == 1 && modifier && keyflag[kSwitchButton] == 0) {
    keyflag[kSwitchButton] = 1;
    if (startcontrol && mode != WorkMode::STAND) {
      standPercent = 0.0;
      mode = WorkMode::STAND;
    }
  }
  if (button[kWalkButton] == 1 && modifier && keyflag[kWalkButton] == 0 &&
      mode == WorkMode::STAND) {
    standPercent = 0.0;
    isChangeMode_ = true;
    mode = WorkMode::USERWALK;
    keyflag[kWalkButton] = 1;
    reportedWalkFault_ = UserWalkStep::Commanded;
    announce("TO USERWALK MODE");
  }
  if (button[kPositionButton] == 1 && keyflag[kPositionButton] == 0) {
    keyflag[kPositionButton] = 1;
    if (mode == WorkMode::USERWALK) {
      isChangeMode_ = true;
      mode = WorkMode::STAND;
      // The walking robot is upright: the stand pose at once. The walk key restarted the blend
      // progress, and a blend from the lie pose would fold the legs under the walking robot.
      standPercent = 1.0;
      announce("WALK2STAND");
    } else if (mode == WorkMode::DEFAULT) {
      standPercent = 0.0;
      announce("deftolie");
      isChangeMode_ = true;
      mode = WorkMode::LIE;
    }
  }
  mode_.store(mode, std::memory_order_release);

  switch (mode) {
    case WorkMode::STAND:
      handleStandMode();
      break;
    case WorkMode::LIE:
      handleLieMode();
      break;
    case WorkMode::USERWALK: {
      std::lock_guard<PiMutex> lock(policy_.modelMutex());
      setparameter(command, &isChangeMode_);
      handleWalkMode();
      break;
    }
    case WorkMode::DEFAULT:
      handleDefautMode();
      break;
  }
}

void UserController::handleDefautMode() {
  for (int i = 0; i < kJointCount; ++i) {
    MotorCmd cmd;
    cmd.kd = kDampingKd;
    cmd.motor_id = static_cast<uint16_t>(i);
    controllerbase.set_joint(cmd);
  }
}

void UserController::blendPose(const vector_t& from, const vector_t& to, double share) {
  for (int i = 0; i < kJointCount; ++i) {
    controllerbase.set_joint(poseBlendCommand(i, from[i], to[i], share));
  }
}

void UserController::handleStandMode() {
  if (standPercent <= 1.0) blendPose(lieJointAngles_, standJointAngles_, standPercent);
  standPercent = std::min(standPercent + 1.0 / standDuration, 1.0);
}

void UserController::handleLieMode() {
  const auto states = controllerbase.get_joint_state();
  const int silent = firstDisconnectedJoint(states, kJointCount);
  if (silent >= 0) {
    std::printf("joint %d disconnect\n", silent);
    return;
  }
  if (standPercent <= 1.0) {
    // Blended from this cycle's measurement, so the joints close in faster than linearly.
    for (int i = 0; i < kJointCount; ++i) {
      measuredJointAngles_[i] = states[static_cast<size_t>(i)].pos;
    }
    blendPose(measuredJointAngles_, lieJointAngles_, standPercent);
  }
  standPercent = std::min(standPercent + 1.0 / standDuration, 1.0);
}

bool UserController::handleWalkMode() {
  const UserWalkStep step = policy_.step();
  if (step == UserWalkStep::Commanded) {
    reportedWalkFault_ = UserWalkStep::Commanded;
    return true;
  }
  // A disconnected leg joint leaves every joint on the hardware read's damping command, silently.
  if (step == UserWalkStep::Disconnected) return false;
  handleDefautMode();
  if (reportedWalkFault_ != step) {
    reportedWalkFault_ = step;
    announce(step == UserWalkStep::NotLoaded
                 ? "USERWALK without a loaded user policy: joints damped"
                 : "USERWALK policy step failed (non-finite action): joints damped");
  }
  return false;
}

}  // namespace legged
