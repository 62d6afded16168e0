#include "stateestimation.h"

#include "RotationTools.h"

#include <chrono>
#include <cmath>

namespace legged {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTiltLimitDeg = 30.0;
// How far the quaternion's length may be from 1. The pitch sine of the tilt check scales with the
// squared length, so at 2.5 % a 30-degree pitch reads at worst about 28.5 degrees; IMU boards
// deliver normalised quaternions to float or 16-bit precision (errors of 1e-4 and below), so
// anything farther off is a fault of the sample, not of the attitude filter.
constexpr double kUnitLengthTolerance = 0.025;
}  // namespace

int64_t systemClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int firstDisconnectedJoint(const std::array<MotorState, kJointCount>& states, int count) {
  for (int j = 0; j < count; ++j) {
    if (isDisconnectedJointPosition(states[static_cast<size_t>(j)].pos)) return j;
  }
  return -1;
}

Eigen::Vector3d estimateBaseOrientation(const VoraImuData& imu, Proprioception& propri) {
  // The record carries the quaternion as (x, y, z, w); Eigen's constructor takes w first.
  const Eigen::Quaterniond q(imu.ori[3], imu.ori[0], imu.ori[1], imu.ori[2]);
  propri.baseAngVel = Eigen::Vector3d(imu.angular_vel[0], imu.angular_vel[1], imu.angular_vel[2]);
  const Eigen::Vector3d zyx = quatToZyx(q);
  const Eigen::Matrix3d rotation = getRotationMatrixFromZyxEulerAngles(zyx);
  propri.projectedGravity = rotation.inverse() * Eigen::Vector3d(0.0, 0.0, -1.0);
  propri.baseEulerXyz = quatToXyz(q);
  return zyx;
}

AttitudeCheck checkAttitude(const VoraImuData& imu) {
  AttitudeCheck check;
  check.norm = std::sqrt(imu.ori[0] * imu.ori[0] + imu.ori[1] * imu.ori[1] +
                         imu.ori[2] * imu.ori[2] + imu.ori[3] * imu.ori[3]);
  check.isAttitude = std::abs(check.norm - 1.0) <= kUnitLengthTolerance;  // false for NaN
  return check;
}

bool BaseTilt::exceedsLimit() const {
  return std::abs(rollDeg) > kTiltLimitDeg || std::abs(pitchDeg) > kTiltLimitDeg;
}

BaseTilt baseTiltOf(const Eigen::Vector3d& zyx) {
  BaseTilt tilt;
  tilt.rollDeg = zyx[2] * 180.0 / kPi;
  tilt.pitchDeg = zyx[1] * 180.0 / kPi;
  return tilt;
}

}  // namespace legged
