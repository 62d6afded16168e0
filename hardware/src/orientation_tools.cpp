#include "orientation_tools.h"

#include <algorithm>
#include <cmath>

namespace {

// For a half turn the diagonal combination of a component that should be 0 can come out a few
// ulps below zero; its square root would be NaN and poison the whole attitude. Clamping at zero
// leaves every exact argument as it was.
double halfRootOf(double argument) { return 0.5 * std::sqrt(std::max(0.0, argument)); }

}  // namespace

Mat3 OrientationTools::quatToRotMatrix(const Eigen::Quaterniond& quat) const {
  if (quat.coeffs().squaredNorm() == 0.0) return Mat3::Identity();
  return quat.normalized().toRotationMatrix();
}

Eigen::Quaterniond OrientationTools::rotationMatrixToQuaternion(const Mat3& r1) const {
  const double w = halfRootOf(1.0 + r1(0, 0) + r1(1, 1) + r1(2, 2));
  const double x = sgn(r1(2, 1) - r1(1, 2)) * halfRootOf(1.0 + r1(0, 0) - r1(1, 1) - r1(2, 2));
  const double y = sgn(r1(0, 2) - r1(2, 0)) * halfRootOf(1.0 + r1(1, 1) - r1(2, 2) - r1(0, 0));
  const double z = sgn(r1(1, 0) - r1(0, 1)) * halfRootOf(1.0 + r1(2, 2) - r1(0, 0) - r1(1, 1));
  return Eigen::Quaterniond(w, x, y, z);
}
