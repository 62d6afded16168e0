#pragma once
// Rotation routines of the hardware layer: the IMU calibration turns the board's attitude into
// the robot's frame with them. Quaternions are Eigen double quaternions, components x, y, z
// (vector part) and w (scalar part).
//
// No state; safe on any thread; allocate nothing.

#include <Eigen/Geometry>

#include "cppTypes.h"

class OrientationTools {
 public:
  OrientationTools() = default;
  ~OrientationTools() = default;

  // 1 for a >= 0 (so also for -0.0), -1 otherwise; a NaN gives -1.
  int sgn(double a) const { return a >= 0.0 ? 1 : -1; }

  // Rotation matrix of `quat` after scaling it to unit length. A zero quaternion has no
  // direction to scale to and gives the identity.
  Mat3 quatToRotMatrix(const Eigen::Quaterniond& quat) const;

  // Quaternion of a rotation matrix, each component from its own diagonal combination, the sign
  // of x, y, z from the off-diagonal differences (a difference of 0 counts as positive). The
  // scalar part is never negative.
  Eigen::Quaterniond rotationMatrixToQuaternion(const Mat3& r1) const;
};
