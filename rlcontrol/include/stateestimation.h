#pragma once
// Pieces of the per-cycle state update that every policy controller shares. The controllers keep
// the fault lines themselves, so each line carries the reporting controller's source location.

#include "common.h"
#include "rlconfig.h"

#include <Eigen/Dense>

#include <array>
#include <cstdint>

namespace legged {

// Whole microseconds of the system clock since the epoch: the policies' wall-clock time base.
int64_t systemClockMicros();
using WallClockMicros = int64_t (*)();

// Seconds of a microsecond count, the unit of `phase_`.
inline double wallClockSeconds(int64_t micros) { return static_cast<double>(micros) / 1000000.0; }

// Index of the first of joints 0..count-1 whose position reads the disconnected value; -1 when
// all answer.
int firstDisconnectedJoint(const std::array<MotorState, kJointCount>& states, int count);

// Fills the IMU-derived part of `propri` (angular velocity, Euler angles, projected gravity) from
// the sample and returns the Z-Y-X angles (yaw, pitch, roll) the tilt check reads.
Eigen::Vector3d estimateBaseOrientation(const VoraImuData& imu, Proprioception& propri);

// The length of the IMU sample's quaternion, and whether it is close enough to 1 for the sample
// to be an attitude. An all-zero quaternion (a silent IMU board) would otherwise read as upright,
// and a far-off length scales the pitch the tilt check sees. Non-finite lengths are no attitude.
struct AttitudeCheck {
  double norm = 0.0;
  bool isAttitude = false;
};
AttitudeCheck checkAttitude(const VoraImuData& imu);

// Roll and pitch in degrees from Z-Y-X angles, and whether either leaves the 30-degree cone.
struct BaseTilt {
  double rollDeg = 0.0;
  double pitchDeg = 0.0;
  bool exceedsLimit() const;
};
BaseTilt baseTiltOf(const Eigen::Vector3d& zyx);

}  // namespace legged
