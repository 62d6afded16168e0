/*
 * Runs a learned running policy. It keeps one shared controller that loads the policy through ONNX
 * Runtime or, on the NPU build, through the NPU runtime, and then steps it once per control tick.
 * Either load must set `init_finish_` before `handleRunMode` does anything. After that, each tick
 * reads the joints, the clock and the IMU, and stops on a disconnected joint, a bad quaternion or
 * too much tilt. On policy ticks it also builds an observation frame, runs the policy, and checks
 * and clips the actions. It then commands the joints and passes the data on. `count`, `phase_` and
 * `start_phase_` are shared across ticks.
 */
#include "runcontroller.h"

#include "Logger.h"

#include <cmath>
#include <cstdio>

namespace legged {

namespace {

// The x86-64 library's frame carries the gait clock and the command dead zones; the older
// "1.2.9" library and the arm64 build keep the earlier frame without them.
constexpr bool kGaitClockFrame = !build::kLegacy129 && !build::kNpuBuild;
constexpr double kTwoPi = 6.283185307179586;
// A scaled command below 0.4 in magnitude counts as zero: 0.3 becomes 0, while 0.5 passes
// unchanged.
constexpr double kCommandDeadZone = 0.4;

// Built once at static initialisation from the frame flag; both load paths use the same layout.
const PolicyLayout kRunLayout = runPolicyLayout(kGaitClockFrame);

}  // namespace

// Function-local static, built on the first call; every caller gets the same controller.
RunController* RunController::Instance() {
  static RunController runcontrol;
  return &runcontrol;
}

RunController::RunController() = default;

// Resetting `start_phase_` to 0.0 makes the next `updateStateEstimation` take that tick's time as
// the new gait-clock origin.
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
// Unlike `loadModel`, this path leaves `count` unchanged.
bool RunController::loadrknnmodel(std::string path) {
  if constexpr (!build::kNpuBuild) {
    return refuseNpuLoad(path, "running");
  } else {
    CommittedLoad load = loadNpuPolicy(path, kRunLayout);
    if (!load) return false;
    init_finish_ = 1;
    start_phase_ = 0.0;
    return true;
  }
}
#endif

// `phase_` is updated before the attitude and tilt checks, so a tick that fails them still
// advances the clock.
bool RunController::updateStateEstimation() {
  // The arm64 build used to log a disconnected joint or a tilt and carry on; every build stops.
  const StateReading reading = readState();
  if (reading.disconnectedJoint >= 0) {
    LOGGER_ERROR(" {} disconnect", jointNames[static_cast<size_t>(reading.disconnectedJoint)]);
    return false;
  }
  phase_ = wallClockSeconds(reading.micros);
  if constexpr (kGaitClockFrame) {
    if (start_phase_ == 0.0) start_phase_ = phase_;
  }
  if (!reading.attitude.isAttitude) {
    LOGGER_ERROR("IMU attitude is no unit quaternion (length {}): tilt unknown", reading.attitude.norm);
    return false;
  }
  if (reading.tilt.exceedsLimit()) {
    LOGGER_ERROR("robot faild down roll {},pitch {}", reading.tilt.rollDeg, reading.tilt.pitchDeg);
    return false;
  }
  return true;
}

// A `model_type` other than 0 or 1 runs neither backend, and `acceptPolicyOutput` decides on
// whatever outputs are held. A rejected output ends the tick before clipping.
bool RunController::runPolicyStep() {
  computeObservation();
  if (model_type == 0) computeActions();
  if (model_type == 1) computeActionsrknn();
  if (!acceptPolicyOutput()) return false;
  clipActionsInPlace();
  return true;
}

// A false return comes before any joint command. On ticks without a policy step, the joints are
// commanded from the actions stored by the last successful policy step.
bool RunController::handleRunMode() {
  if (init_finish_ == 0) return false;
  if (!updateStateEstimation()) return false;
  repairConsole();
  if (isPolicyStep()) {
    count = 0;
    if (!runPolicyStep()) return false;
  }
  commandJointsFromActions();
  sim_dataprocess();
  ++count;
  return true;
}

void RunController::computeObservation() {
  vector_t& frame = frame_;
  // A requested first frame zeroes the frame and fills the whole history with it, so the policy
  // sees no old frames.
  if (firstFrameRequested()) {
    frame.setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  if constexpr (kGaitClockFrame) {
    const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
    const double period = static_cast<double>(robotconfig.controlCfg.cycle_time);
    // `t` is elapsed time in gait cycles. With `cycle_time` 0.8 and 2.0 s elapsed, t = 2.5, giving
    // sin = 0 and cos = -1 in entries 3 and 4.
    const double t = (phase_ - start_phase_) / period;
    double forward = scalex * command_[0];
    double lateral = scaley * command_[1];
    // Backward commands are dropped before the dead zone, so a scaled forward command of -0.6
    // gives 0.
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
    // The state entries start after the command and gait-clock values.
    writeStateEntries(frame, kRunCommandValues + kRunGaitClockValues);
  } else {
    // The older frame has no gait clock and no dead zones.
    writeOlderCommand(frame);
    writeStateEntries(frame, kRunCommandValues);
  }

  // The frame enters the history before the policy input is rebuilt from it.
  pushHistoryFrame(frame);
  updatePolicyInput();
}

void RunController::computeActions() { runOnnxActions(); }

void RunController::computeActionsrknn() { runNpuPolicy(); }

}  // namespace legged
