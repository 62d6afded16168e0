#include "runcontroller.h"

#include "Logger.h"

#include <cmath>
#include <cstdio>

namespace legged {

namespace {

// The x86-64 library's frame carries the gait clock and the command dead zones; the older
// "1.2.9" library and the arm64 build keep the earlier frame without them.
constexpr bool kGaitClockFrame = !build::kLegacy129 && !build::kNpuBuild;
constexpr int kCommandAndClockValues = kGaitClockFrame ? 5 : 3;
// Command, clock, angular velocity, roll, pitch, 18 positions, 18 velocities; the last actions
// close the frame.
constexpr int kRunFrameBase = kCommandAndClockValues + 3 + 2 + 2 * kJointCount;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCommandDeadZone = 0.4;
constexpr double kLegacyForwardCommandMin = -0.8;

const PolicyLayout kRunLayout{"RunController", "/policy_run.onnx", "run", OrientationScale::Quat,
                              kRunFrameBase, true, 1, kJointCount, 0, kGaitClockFrame};

}  // namespace

RunController* RunController::Instance() {
  static RunController runcontrol;
  return &runcontrol;
}

RunController::RunController() : PolicyControllerBase(kJointCount) {}

bool RunController::loadModel(std::string folder) {
  {
    CommittedLoad load = loadOnnxPolicy(folder, kRunLayout);
    if (!load) return false;
    count = 0;
    if constexpr (kGaitClockFrame) start_phase_ = 0.0;
    init_finish_ = 1;
  }
  std::puts("Load Onnx run model successfully !!!");
  return true;
}

#if !defined(TAVRIN_SDK_129)
bool RunController::loadrknnmodel(std::string path) {
  if constexpr (!build::kNpuBuild) {
    (void)path;
    return true;
  } else {
    CommittedLoad load = loadNpuPolicy(path, kRunLayout);
    if (!load) return false;
    init_finish_ = 1;
    start_phase_ = 0.0;
    return true;
  }
}
#endif

bool RunController::updateStateEstimation() {
  const int64_t micros = sampleJointsAndClock();
  // The arm64 build used to log a disconnected joint or a tilt and carry on; every build stops.
  const int disconnected = firstDisconnectedJoint(jointStates_, actuatedDofNum_);
  if (disconnected >= 0) {
    LOGGER_ERROR(" {} disconnect", jointNames[static_cast<size_t>(disconnected)]);
    return false;
  }
  for (int j = 0; j < kJointCount; ++j) {
    propri_.jointPos[j] = jointStates_[static_cast<size_t>(j)].pos;
    propri_.jointVel[j] = jointStates_[static_cast<size_t>(j)].vel;
  }
  const VoraImuData imu = hw.get_imu_data();
  const Eigen::Vector3d zyx = estimateBaseOrientation(imu, propri_);
  BaseTilt tilt = baseTiltOf(zyx);
  phase_ = wallClockSeconds(micros);
  if constexpr (kGaitClockFrame) {
    if (start_phase_ == 0.0) start_phase_ = phase_;
  }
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

bool RunController::runPolicyStep() {
  computeObservation();
  if (model_type == 0) computeActions();
  if (model_type == 1) computeActionsrknn();
  if (!acceptPolicyOutput()) return false;
  clipActionsInPlace();
  return true;
}

bool RunController::handleRunMode() {
  if (init_finish_ == 0) return false;
  if (!updateStateEstimation()) return false;
  repairConsole();
  if (isPolicyStep()) {
    count = 0;
    if (!runPolicyStep()) return false;
  }
  for (int i = 0; i < actionsSize_; ++i) {
    sendJointCommand(i, actionTarget(i, actions_[static_cast<size_t>(i)]));
    lastActions_[i] = actions_[static_cast<size_t>(i)];
  }
  sim_dataprocess();
  ++count;
  return true;
}

void RunController::computeObservation() {
  vector_t& frame = frame_;
  if (firstFrameRequested()) {
    frame.setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
  double forward = scalex * command_[0];
  double lateral = scaley * command_[1];
  Eigen::Index next = 0;
  if constexpr (kGaitClockFrame) {
    const double period = static_cast<double>(robotconfig.controlCfg.cycle_time);
    const double t = (phase_ - start_phase_) / period;
    if (forward < 0.0) forward = 0.0;
    if (std::abs(forward) < kCommandDeadZone) forward = 0.0;
    if (std::abs(lateral) < kCommandDeadZone) lateral = 0.0;
    // The yaw dead zone lives in the member until the next setparameter overwrites it.
    if (std::abs(command_[2]) < kCommandDeadZone) command_[2] = 0.0;
    frame[0] = forward * scales.linVel;
    frame[1] = lateral * scales.linVel;
    frame[2] = command_[2] * scales.angVel;
    frame[3] = std::sin(kTwoPi * t);
    frame[4] = std::cos(kTwoPi * t);
    next = 5;
  } else {
    if (forward < kLegacyForwardCommandMin) forward = kLegacyForwardCommandMin;
    frame[0] = forward * scales.linVel;
    frame[1] = lateral * scales.linVel;
    frame[2] = command_[2] * scales.angVel;
    next = 3;
  }
  frame.segment<3>(next) = propri_.baseAngVel * scales.angVel;
  frame[next + 3] = propri_.baseEulerXyz[0] * scales.quat;
  frame[next + 4] = propri_.baseEulerXyz[1] * scales.quat;
  next += 5;
  frame.segment<kJointCount>(next) = (propri_.jointPos - defaultJointAngles_) * scales.dofPos;
  next += kJointCount;
  frame.segment<kJointCount>(next) = propri_.jointVel * scales.dofVel;
  next += kJointCount;
  frame.segment(next, actionsSize_) = lastActions_;

  pushHistoryFrame(frame);
  updatePolicyInput();
}

void RunController::computeActions() {
  runOnnxSession();
  for (int i = 0; i < actionsSize_; ++i) {
    actions_[static_cast<size_t>(i)] = policyOutputs_[static_cast<size_t>(i)];
  }
}

void RunController::computeActionsrknn() { runNpuPolicy(); }

}  // namespace legged
