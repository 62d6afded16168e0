#pragma once
// What the running controller and the jump controller share. Both run the running policy family
// (model "/policy_run.onnx", section "run", log id "RunController") on all 18 joints: the same
// state update, the same frame body after the command, the same joint commands. They differ in
// the head of the frame (the jump controller always feeds the older frame without gait clock and
// dead zones) and in what the state update latches; those stay in the controllers, as do the
// fault lines, so each line carries its controller's source location.
//
// Threads: as the family's (see policycontroller.h); everything here runs on the control thread.

#include "policycontroller.h"

#include <cstdint>

namespace legged {

// The older frame opens with forward, lateral and yaw-rate command; the current running frame
// adds the gait clock's sine and cosine after them.
inline constexpr int kRunCommandValues = 3;
inline constexpr int kRunGaitClockValues = 2;
// Base rate (3), roll and pitch, 18 joint offsets, 18 joint velocities; the last actions close
// the frame.
inline constexpr int kRunStateValues = 3 + 2 + 2 * kJointCount;

// The running policy's load layout for the current frame (with gait clock) or the older one.
constexpr PolicyLayout runPolicyLayout(bool gaitClockFrame) {
  return PolicyLayout{"RunController",
                      "/policy_run.onnx",
                      "run",
                      OrientationScale::Quat,
                      kRunCommandValues + (gaitClockFrame ? kRunGaitClockValues : 0) +
                          kRunStateValues,
                      true,
                      1,
                      kJointCount,
                      0,
                      gaitClockFrame};
}

class RunPolicyShape : public PolicyControllerBase {
 protected:
  // The older frame limits the scaled forward command below at this value and nowhere else.
  static constexpr double kOlderForwardCommandMin = -0.8;

  RunPolicyShape() : PolicyControllerBase(kJointCount) {}
  ~RunPolicyShape() = default;

  // What the state update of a cycle found. With a disconnected joint nothing else was read and
  // `propri_` is unchanged; otherwise `propri_` holds this cycle's joints and orientation.
  struct StateReading {
    int disconnectedJoint = -1;  // first joint reading the disconnected value, -1 when none
    AttitudeCheck attitude;      // whether the IMU sample is an attitude at all
    BaseTilt tilt;
    int64_t micros = 0;  // wall clock of the joint reading
  };
  StateReading readState() {
    StateReading reading;
    reading.micros = sampleJointsAndClock();
    reading.disconnectedJoint = firstDisconnectedJoint(jointStates_, actuatedDofNum_);
    if (reading.disconnectedJoint >= 0) return reading;
    for (int j = 0; j < kJointCount; ++j) {
      propri_.jointPos[j] = jointStates_[static_cast<size_t>(j)].pos;
      propri_.jointVel[j] = jointStates_[static_cast<size_t>(j)].vel;
    }
    const VoraImuData imu = hw.get_imu_data();
    reading.attitude = checkAttitude(imu);
    reading.tilt = baseTiltOf(estimateBaseOrientation(imu, propri_));
    return reading;
  }

  // Entries 0-2 of the older frame: the scaled forward command limited below, the scaled
  // lateral command and the yaw rate as commanded, without dead zones.
  void writeOlderCommand(vector_t& frame) const {
    const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
    double forward = scalex * command_[0];
    if (forward < kOlderForwardCommandMin) forward = kOlderForwardCommandMin;
    frame[0] = forward * scales.linVel;
    frame[1] = scaley * command_[1] * scales.linVel;
    frame[2] = command_[2] * scales.angVel;
  }

  // The entries after the command (and clock), from `first` on: base rate, roll, pitch, joint
  // offsets from the defaults, joint velocities, and the last actions.
  void writeStateEntries(vector_t& frame, Eigen::Index first) const {
    const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
    Eigen::Index next = first;
    frame.segment<3>(next) = propri_.baseAngVel * scales.angVel;
    frame[next + 3] = propri_.baseEulerXyz[0] * scales.quat;
    frame[next + 4] = propri_.baseEulerXyz[1] * scales.quat;
    next += 5;
    frame.segment<kJointCount>(next) = (propri_.jointPos - defaultJointAngles_) * scales.dofPos;
    next += kJointCount;
    frame.segment<kJointCount>(next) = propri_.jointVel * scales.dofVel;
    next += kJointCount;
    frame.segment(next, actionsSize_) = lastActions_;
  }

  // Every cycle, policy step or not: joint i follows action i, which becomes a last action.
  void commandJointsFromActions() {
    for (int i = 0; i < actionsSize_; ++i) {
      sendJointCommand(i, actionTarget(i, actions_[static_cast<size_t>(i)]));
      lastActions_[i] = actions_[static_cast<size_t>(i)];
    }
  }

  // The policy's first output into `actions_` after an ONNX Runtime step.
  void runOnnxActions() {
    runOnnxSession();
    for (int i = 0; i < actionsSize_; ++i) {
      actions_[static_cast<size_t>(i)] = policyOutputs_[static_cast<size_t>(i)];
    }
  }
};

}  // namespace legged
