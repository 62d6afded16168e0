/*
 * Runs a learned walking policy on the leg joints while the arm joints either drift toward their
 * defaults or follow gesture tables. It keeps one shared controller. `handleWalkMode` and
 * `runGesture` share one tick sequence: require a loaded model, estimate state, run a policy step
 * when one is due, command the legs, command the arms, pass the data on, then increment `count`.
 * Each gesture is a static `Gesture` record that points at arm target tables and picks a time
 * signal (a wave) to mix in. `startphase` times the cheer's switch from waving to holding, and
 * every walk tick clears it.
 */
#include "walkcontroller.h"

#include "Logger.h"

#include <cmath>

namespace legged {

namespace {

constexpr double kPi = 3.141592653589793;
// 3 command values + 3 angular-velocity values + 2 Euler angles + 3 × 10 leg entries (position,
// velocity, last action) = 38, matching the offsets 8, 18 and 28 in `computeObservation`.
constexpr int kWalkFrameSize = 38;
constexpr double kForwardCommandMin = -0.8;
constexpr double kForwardCommandMax = 0.7;
// The walking arm hold moves each arm 15 % of the way toward its default every cycle.
constexpr double kArmHoldFollow = 0.85;
// With arm position p = 1.0 and default d = 0, the arm hold target is 0.85.
constexpr double kArmHoldTowardDefault = 0.15;
// Cheer waves for 1.5 s from its first tick, then switches to its hold table.
constexpr double kCheerWaveSeconds = 1.5;
constexpr double kHalfSecondWavePeriod = 0.5;

const PolicyLayout kWalkLayout{"LeggedOnnxController", "/policy_walk.onnx", "walk",
                               OrientationScale::Quat, kWalkFrameSize, false,
                               kLegJointCount, kLegJointCount, 0, false};

// Gesture arm targets, arms in loop order arm_l1..arm_l4, arm_r1..arm_r4:
// {blend, offset, follow, wave gain} = blend * (d + offset) + follow * p + gain * wave.
const WalkController::ArmTargets kSwingArms{{
    {0.25, -2.5, 0.75, 0.0}, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.25, -1.1, 0.75, 0.0},
    {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0},
}};
// The right arm's second and third joints have blend 1 and follow 0, so their targets are fixed at
// d + 0.2 and d + 0.8 whatever their current position.
const WalkController::ArmTargets kHandShakeArms{{
    {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0}, {0.25, 0.0, 0.75, 0.0},
    {0.25, -1.2, 0.75, 0.0}, {1.0, 0.2, 0.0, 0.0}, {1.0, 0.8, 0.0, 0.0}, {0.25, -0.5, 0.75, 0.0},
}};
// For `arm_l1` with d = 0, p = 0 and wave = 1: 0.2 × (0 − 2.5) + 0.3 = −0.2. The fourth joints use
// a gain of −0.3, so they swing opposite to the first joints.
const WalkController::ArmTargets kCheerWaveArms{{
    {0.2, -2.5, 0.8, 0.3}, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.2, -1.1, 0.8, -0.3},
    {0.2, -2.5, 0.8, 0.3}, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.2, -1.1, 0.8, -0.3},
}};
// The same as the waving table with every wave gain at zero, so the arms hold still.
const WalkController::ArmTargets kCheerHoldArms{{
    {0.2, -2.5, 0.8, 0.0}, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.2, -1.1, 0.8, 0.0},
    {0.2, -2.5, 0.8, 0.0}, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.2, -1.1, 0.8, 0.0},
}};
// Boxing moves the two arms in opposite phase on the first and fourth joints.
const WalkController::ArmTargets kBoxingArms{{
    {0.5, -0.8, 0.5, -0.8}, {0.2, -0.15, 0.8, -0.15}, {0.5, -0.55, 0.5, -0.2},
    {0.5, -0.92, 0.5, 0.48},  // left arm
    {0.5, -0.8, 0.5, 0.8}, {0.2, 0.15, 0.8, -0.15}, {0.5, 0.55, 0.5, -0.2},
    {0.5, -0.92, 0.5, -0.48},  // right arm
}};
// The third joints' offsets are -0.82 and +0.86 on purpose: the pose is not mirrored.
const WalkController::ArmTargets kNewygArms{{
    {0.2, -1.65, 0.8, 0.2}, {0.2, -0.3, 0.8, 0.0}, {0.2, -0.82, 0.8, 0.0}, {0.2, -1.5, 0.8, 0.0},
    {0.2, -1.65, 0.8, 0.2}, {0.2, 0.3, 0.8, 0.0}, {0.2, 0.86, 0.8, 0.0}, {0.2, -1.5, 0.8, 0.0},
}};

}  // namespace

// The two flags are both true for swing, boxing and newyg, and both false for handshake and cheer.
// Only cheer has a hold table.
const WalkController::Gesture WalkController::kSwing{&kSwingArms, nullptr, Wave::None, true, true};
const WalkController::Gesture WalkController::kHandShake{&kHandShakeArms, nullptr, Wave::None,
                                                         false, false};
const WalkController::Gesture WalkController::kCheer{&kCheerWaveArms, &kCheerHoldArms,
                                                     Wave::HalfSecond, false, false};
const WalkController::Gesture WalkController::kBoxing{&kBoxingArms, nullptr, Wave::CycleTime,
                                                      true, true};
const WalkController::Gesture WalkController::kNewyg{&kNewygArms, nullptr, Wave::HalfSecond, true,
                                                     true};

WalkController* WalkController::Instance() {
  static WalkController walkcontrol;
  return &walkcontrol;
}

// The leg defaults stay zero until a load copies them in.
WalkController::WalkController()
    : PolicyControllerBase(kLegJointCount),
      walkdefaultJointAngles_(vector_t::Zero(kLegJointCount)) {}

// Maps each leg slot to its full joint index, so slot i takes the default of joint
// `legJointOf(i)`.
void WalkController::copyLegDefaults() {
  for (int i = 0; i < kLegJointCount; ++i) {
    walkdefaultJointAngles_[i] = defaultJointAngles_[legJointOf(i)];
  }
}

// The defaults are copied before `init_finish_` is set, so no walk tick runs with zeroed leg
// defaults.
bool WalkController::loadModel(std::string folder) {
  CommittedLoad load = loadOnnxPolicy(folder, kWalkLayout);
  if (!load) return false;
  copyLegDefaults();
  startphase = 0.0;
  init_finish_ = 1;
  return true;
}

#if !defined(TAVRIN_SDK_129)
bool WalkController::loadrknnmodel(std::string path) {
  if constexpr (!build::kNpuBuild) {
    return refuseNpuLoad(path, "walking");
  } else {
    CommittedLoad load = loadNpuPolicy(path, kWalkLayout);
    if (!load) return false;
    copyLegDefaults();  // the NPU load leaves the cheer's start time alone
    init_finish_ = 1;
    return true;
  }
}
#endif

// Joints 4–8 and 13–17 fill leg slots 0–9 in order: joint 13 becomes slot 5. Only leg joints are
// checked for disconnection here; `runGesture` checks the arms. `phase_` is updated before the
// attitude and tilt checks.
bool WalkController::updateStateEstimation() {
  const int64_t micros = sampleJointsAndClock();
  std::array<double, kLegJointCount> pos{};
  std::array<double, kLegJointCount> vel{};
  int leg = 0;
  for (int i = 0; i < actuatedDofNum_; ++i) {
    const bool isLeg = (i >= 4 && i <= 8) || (i >= 13 && i <= 17);
    if (!isLeg) continue;
    const MotorState& state = jointStates_[static_cast<size_t>(i)];
    pos[static_cast<size_t>(leg)] = state.pos;
    vel[static_cast<size_t>(leg)] = state.vel;
    ++leg;
    if (isDisconnectedJointPosition(state.pos)) {
      LOGGER_ERROR(" {} disconnect", jointNames[static_cast<size_t>(i)]);
      return false;
    }
  }
  const VoraImuData imu = hw.get_imu_data();
  for (int k = 0; k < kLegJointCount; ++k) {
    propri_.jointPos[k] = pos[static_cast<size_t>(k)];
    propri_.jointVel[k] = vel[static_cast<size_t>(k)];
  }
  // Fills `baseAngVel`, `projectedGravity` and `baseEulerXyz` in `propri_` and returns the ZYX
  // angles used for the tilt check.
  const Eigen::Vector3d zyx = estimateBaseOrientation(imu, propri_);
  BaseTilt tilt = baseTiltOf(zyx);
  phase_ = wallClockSeconds(micros);
  const AttitudeCheck attitude = checkAttitude(imu);
  if (!attitude.isAttitude) {
    LOGGER_ERROR("IMU attitude is no unit quaternion (length {}): tilt unknown", attitude.norm);
    return false;
  }
  if (tilt.exceedsLimit()) {
    LOGGER_ERROR("robot faild down roll {},pitch {}", tilt.rollDeg, tilt.pitchDeg);
    return false;
  }
  return true;
}

bool WalkController::runPolicyStep() {
  computeObservation();
  if (model_type == 0) computeActions();
  if (model_type == 1) computeActionsrknn();
  if (!acceptPolicyOutput()) return false;
  clipActionsInPlace();
  return true;
}

// Each action becomes a target through `actionTarget` and is also stored in `lastActions_`, which
// fills frame entries 28–37 on the next policy step.
void WalkController::commandLegs() {
  for (int i = 0; i < actionsSize_; ++i) {
    const int joint = legJointOf(i);
    sendJointCommand(joint, actionTarget(joint, actions_[static_cast<size_t>(i)]));
    lastActions_[i] = actions_[static_cast<size_t>(i)];
  }
}

bool WalkController::handleWalkMode() {
  // Kept in every build: without a session a policy step has nothing to run.
  if (init_finish_ == 0) return false;
  if (!updateStateEstimation()) return false;
  repairConsole();
  // Clearing `startphase` on every walk tick means a cheer started afterwards waves for its full
  // 1.5 s again.
  startphase = 0.0;
  if (isPolicyStep()) {
    count = 0;
    if (!runPolicyStep()) return false;
  }
  repairConsole();
  commandLegs();
  for (int k = 0; k < kArmJointCount; ++k) {
    const int joint = armJointOf(k);
    const double p = jointStates_[static_cast<size_t>(joint)].pos;
    const double d = defaultJointAngles_[joint];
    // Moves each arm 15 % of the way toward its default every tick, based on the measured position
    // rather than the last command.
    sendJointCommand(joint, kArmHoldFollow * p + kArmHoldTowardDefault * d);
  }
  sim_dataprocess();
  ++count;
  return true;
}

void WalkController::computeObservation() {
  vector_t& frame = frame_;
  if (firstFrameRequested()) {
    frame.setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  double forward = scalex * command_[0];
  const double lateral = scaley * command_[1];
  // A scaled forward command of 1.2 becomes 0.7, and −1.0 becomes −0.8. The lateral command is not
  // clamped.
  if (forward < kForwardCommandMin) forward = kForwardCommandMin;
  if (forward > kForwardCommandMax) forward = kForwardCommandMax;

  const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
  frame[0] = forward * scales.linVel;
  frame[1] = lateral * scales.linVel;
  frame[2] = command_[2] * scales.angVel;
  frame.segment<3>(3) = propri_.baseAngVel * scales.angVel;
  // Only roll and pitch enter the frame; yaw is left out.
  frame[6] = propri_.baseEulerXyz[0] * scales.quat;
  frame[7] = propri_.baseEulerXyz[1] * scales.quat;
  // Leg positions enter as offsets from the leg defaults copied at load.
  frame.segment<kLegJointCount>(8) = (propri_.jointPos - walkdefaultJointAngles_) * scales.dofPos;
  frame.segment<kLegJointCount>(18) = propri_.jointVel * scales.dofVel;
  frame.segment<kLegJointCount>(28) = lastActions_;

  pushHistoryFrame(frame);
  updatePolicyInput();
}

// Copies the first `actionsSize_` policy outputs into `actions_` unchanged; clipping happens later
// in `runPolicyStep`.
void WalkController::computeActions() {
  runOnnxSession();
  for (int i = 0; i < actionsSize_; ++i) {
    actions_[static_cast<size_t>(i)] = policyOutputs_[static_cast<size_t>(i)];
  }
}

void WalkController::computeActionsrknn() { runNpuPolicy(); }

// `HalfSecond` has a 0.5 s period: at `phase_` = 0.125 it returns sin(π/2) = 1. `CycleTime` uses
// the configured cycle time instead.
double WalkController::waveValue(Wave wave) const {
  switch (wave) {
    case Wave::HalfSecond:
      return std::sin(2.0 * kPi * phase_ / kHalfSecondWavePeriod);
    case Wave::CycleTime: {
      const double period = static_cast<double>(robotconfig.controlCfg.cycle_time);
      // A non-positive period has no wave; dividing by it would send NaN targets.
      return period > 0.0 ? std::sin(2.0 * kPi * phase_ / period) : 0.0;
    }
    case Wave::None:
      break;
  }
  return 0.0;
}

// Zero follow or wave terms are skipped. For blend 0.25, offset −2.5, follow 0.75 with d = 0.4 and
// p = 0.2: 0.25 × (−2.1) + 0.15 = −0.375.
double WalkController::gestureTarget(const ArmTarget& t, double d, double p, double wave) {
  double target = t.blend * (d + t.offset);
  if (t.follow != 0.0) target += t.follow * p;
  if (t.waveGain != 0.0) target += t.waveGain * wave;
  return target;
}

// `handler` carries the source location of the calling mode handler, so arm-disconnect errors are
// logged against it.
bool WalkController::runGesture(const Gesture& gesture, const spdlog::source_loc& handler) {
  // The control core runs gestures only on a loaded model; a handler called without one (directly,
  // as a program may) has no session to run.
  if (init_finish_ == 0) return false;
  if constexpr (build::kNpuBuild) {
    // This build runs gestures on ONNX Runtime only; after an NPU load there is no session
    // matching the current model to run, so the gesture stops instead of guessing.
    if (model_type != 0) {
      LOGGER_ERROR("gesture needs the walk model loaded with the onnx backend");
      return false;
    }
  }
  if (!updateStateEstimation()) return false;
  repairConsole();
  if (isPolicyStep()) {
    // Handshake and cheer keep `count` running across policy steps instead of resetting it.
    if (gesture.resetsCount) count = 0;
    if (!runPolicyStep()) return false;
    if (gesture.rechecksConsole) repairConsole();
  }
  commandLegs();
  const double wave = waveValue(gesture.wave);
  for (int k = 0; k < kArmJointCount; ++k) {
    const int joint = armJointOf(k);
    const double p = jointStates_[static_cast<size_t>(joint)].pos;
    const ArmTargets* targets = gesture.targets;
    // `startphase` is set at the first gesture tick that has a hold table. From 1.5 s later
    // onward, the hold table replaces the waving one.
    if (gesture.holdTargets != nullptr) {
      if (startphase == 0.0) startphase = phase_;
      if (phase_ - startphase >= kCheerWaveSeconds) targets = gesture.holdTargets;
    }
    // A disconnected arm stops the tick partway: arms earlier in the loop have already been sent
    // this tick's targets.
    if (isDisconnectedJointPosition(p)) {
      Logger::errorNoThrow(handler, "joint{} disconnect", jointNames[static_cast<size_t>(joint)]);
      return false;
    }
    const double d = defaultJointAngles_[joint];
    sendJointCommand(joint, gestureTarget((*targets)[static_cast<size_t>(k)], d, p, wave));
  }
  sim_dataprocess();
  ++count;
  return true;
}

// Each handler passes its own source location, so errors name the gesture that was running.
bool WalkController::handleSwingMode() { return runGesture(kSwing, LOGGER_SOURCE_LOC); }
bool WalkController::handleHandShakeMode() { return runGesture(kHandShake, LOGGER_SOURCE_LOC); }
bool WalkController::handleCheerMode() { return runGesture(kCheer, LOGGER_SOURCE_LOC); }
bool WalkController::handleBoxingMode() { return runGesture(kBoxing, LOGGER_SOURCE_LOC); }
bool WalkController::handleNewygMode() { return runGesture(kNewyg, LOGGER_SOURCE_LOC); }

}  // namespace legged
