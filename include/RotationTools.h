#pragma once
// Orientation functions on Eigen quaternions and 3-vectors, shared by the policy controllers and
// the user controller. Angles are in radians. Quaternions are read as (w, x, y, z) through
// Eigen's accessors, whatever order their source record stores them in.
//
// Stateless; safe on any thread; allocate nothing.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

template <typename SCALAR_T>
SCALAR_T square(SCALAR_T a) {
  return a * a;
}

// Z-Y-X Euler angles (yaw, pitch, roll) of a unit quaternion.
template <typename SCALAR_T>
Eigen::Matrix<SCALAR_T, 3, 1> quatToZyx(const Eigen::Quaternion<SCALAR_T>& q) {
  // Rounding lets the sine of the pitch overshoot +-1 at a pitch of +-90 degrees; asin would
  // then give NaN, and a NaN pitch slips through every tilt check. Limit it on both sides.
  constexpr SCALAR_T kSineLimit = SCALAR_T(0.99999);
  const SCALAR_T pitchSine = -2 * (q.x() * q.z() - q.w() * q.y());

  Eigen::Matrix<SCALAR_T, 3, 1> zyx;
  zyx(0) = std::atan2(2 * (q.w() * q.z() + q.x() * q.y()),
                      square(q.w()) + square(q.x()) - square(q.y()) - square(q.z()));
  zyx(1) = std::asin(std::max(-kSineLimit, std::min(pitchSine, kSineLimit)));
  zyx(2) = std::atan2(2 * (q.w() * q.x() + q.y() * q.z()),
                      square(q.w()) - square(q.x()) - square(q.y()) + square(q.z()));
  return zyx;
}

// Rz(yaw) * Ry(pitch) * Rx(roll) for Z-Y-X Euler angles (yaw, pitch, roll).
template <typename SCALAR_T>
Eigen::Matrix<SCALAR_T, 3, 3> getRotationMatrixFromZyxEulerAngles(
    const Eigen::Matrix<SCALAR_T, 3, 1>& eulerAngles) {
  const SCALAR_T z = eulerAngles(0);
  const SCALAR_T y = eulerAngles(1);
  const SCALAR_T x = eulerAngles(2);
  const SCALAR_T cz = std::cos(z), sz = std::sin(z);
  const SCALAR_T cy = std::cos(y), sy = std::sin(y);
  const SCALAR_T cx = std::cos(x), sx = std::sin(x);

  Eigen::Matrix<SCALAR_T, 3, 3> rotation;
  rotation << cz * cy, cz * sy * sx - sz * cx, sz * sx + cz * sy * cx,  //
      sz * cy, cz * cx + sz * sy * sx, sz * sy * cx - cz * sx,          //
      -sy, cy * sx, cy * cx;
  return rotation;
}

// Roll, pitch and yaw (about x, y and z) of a unit quaternion: the angles of the same Z-Y-X
// rotation as quatToZyx, listed x first; here the pitch saturates at exactly +-pi/2.
template <typename SCALAR_T>
Eigen::Matrix<SCALAR_T, 3, 1> quatToXyz(const Eigen::Quaternion<SCALAR_T>& q) {
  constexpr SCALAR_T kHalfPi = SCALAR_T(3.141592653589793 / 2);
  const SCALAR_T pitchSine = 2 * (q.w() * q.y() - q.x() * q.z());

  Eigen::Matrix<SCALAR_T, 3, 1> xyz;
  xyz(0) = std::atan2(2 * (q.w() * q.x() + q.y() * q.z()),
                      1 - 2 * (square(q.x()) + square(q.y())));
  xyz(1) = std::abs(pitchSine) >= 1 ? std::copysign(kHalfPi, pitchSine) : std::asin(pitchSine);
  xyz(2) = std::atan2(2 * (q.w() * q.z() + q.x() * q.y()),
                      1 - 2 * (square(q.y()) + square(q.z())));
  return xyz;
}

// The gravity direction (0, 0, -1) of the world seen from the body: the inverse of the body's
// Z-Y-X rotation applied to it.
template <typename SCALAR_T>
Eigen::Matrix<SCALAR_T, 3, 1> projectedGravityFromQuat(const Eigen::Quaternion<SCALAR_T>& q) {
  const Eigen::Matrix<SCALAR_T, 3, 3> rotation =
      getRotationMatrixFromZyxEulerAngles<SCALAR_T>(quatToZyx(q));
  return rotation.inverse() * Eigen::Matrix<SCALAR_T, 3, 1>(0, 0, -1);
}
