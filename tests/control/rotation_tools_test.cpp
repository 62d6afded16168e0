// Orientation functions: the conversions the state estimation and the tilt check rely on.
#include <gtest/gtest.h>

#include "RotationTools.h"

#include <cmath>

namespace {

// kDegree converts degrees to radians. For example, 30 * kDegree is about 0.5236.
constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180.0;

// Builds the rotation by the given degrees about axis. The axis must be a unit vector for Eigen's
// AngleAxis to give a unit quaternion.
Eigen::Quaterniond aboutAxis(double degrees, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis));
}

// 90 degrees about y from the half-angle cosine and sine: the pitch's sine argument computes to
// exactly 1.
const Eigen::Quaterniond kPitchUp(std::cos(kPi / 4), 0.0, std::sin(kPi / 4), 0.0);
// -90 degrees about y with both components sqrt(0.5): the argument rounds to just below -1.
const Eigen::Quaterniond kPitchDown(std::sqrt(0.5), 0.0, -std::sqrt(0.5), 0.0);

TEST(RotationTools, IdentityHasNoAnglesAndGravityStraightDown) {
  const Eigen::Quaterniond identity(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(quatToZyx(identity).isZero());
  EXPECT_TRUE(quatToXyz(identity).isZero());
  EXPECT_TRUE(getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d::Zero().eval()).isIdentity());
  EXPECT_EQ(projectedGravityFromQuat(identity), Eigen::Vector3d(0, 0, -1));
}

// q is built as Rz(yaw) * Ry(pitch) * Rx(roll). quatToZyx must therefore return (0.7, -0.4, 0.25)
// to 1e-12, and the matrix rebuilt from those angles must match q's own matrix.
TEST(RotationTools, ConversionsAgreeWithEigenOnAGeneralRotation) {
  const double yaw = 0.7, pitch = -0.4, roll = 0.25;
  const Eigen::Quaterniond q = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());

  const Eigen::Vector3d zyx = quatToZyx(q);
  EXPECT_TRUE(zyx.isApprox(Eigen::Vector3d(yaw, pitch, roll), 1e-12)) << zyx.transpose();
  EXPECT_TRUE(getRotationMatrixFromZyxEulerAngles(zyx).isApprox(q.toRotationMatrix(), 1e-12));

  // The same angles, listed roll first.
  EXPECT_TRUE(quatToXyz(q).isApprox(Eigen::Vector3d(roll, pitch, yaw), 1e-12));
}

TEST(RotationTools, NinetyDegreePitchSaturatesDifferentlyInTheTwoConversions) {
  const Eigen::Quaterniond& q = kPitchUp;
  EXPECT_EQ(quatToXyz(q)(1), kPi / 2);
  EXPECT_EQ(quatToZyx(q)(1), std::asin(0.99999));
  EXPECT_NEAR(quatToZyx(q)(1) / kDegree, 89.744, 1e-3);
}

// The pitch argument computes to just below -1, where a plain asin would give NaN. The
// expectations show quatToZyx holds the argument to -0.99999, and quatToXyz returns exactly -pi/2.
TEST(RotationTools, MinusNinetyDegreePitchStaysANumberAndReadsAsAFall) {
  const Eigen::Quaterniond& q = kPitchDown;
  // If rounding ever landed on exactly -1, this case would no longer exercise the overshoot, so
  // the assert guards the premise.
  ASSERT_LT(-2 * (q.x() * q.z() - q.w() * q.y()), -1.0) << "the case needs the rounding overshoot";

  const Eigen::Vector3d zyx = quatToZyx(q);
  ASSERT_FALSE(std::isnan(zyx(1)));
  EXPECT_EQ(zyx(1), -std::asin(0.99999));
  // About -89.7 degrees is well past 30 in magnitude, so the tilt check reads the pose as a fall.
  EXPECT_GT(std::abs(zyx(1) / kDegree), 30.0);
  EXPECT_EQ(quatToXyz(q)(1), -kPi / 2);
  EXPECT_FALSE(projectedGravityFromQuat(q).hasNaN());
}

// The comparison is strict, so exactly 30 degrees is still inside the limit and 30.01 is beyond
// it, on both signs. The roll must also read back to within 1e-9 degrees.
TEST(RotationTools, RollAtTheThirtyDegreeTiltLimit) {
  struct Case {
    double rollDegrees;
    bool beyondLimit;
  };
  for (const Case& c : {Case{30.0, false}, Case{30.01, true}, Case{-30.0, false},
                        Case{-30.01, true}}) {
    const double roll = quatToZyx(aboutAxis(c.rollDegrees, Eigen::Vector3d::UnitX()))(2) / kDegree;
    EXPECT_NEAR(roll, c.rollDegrees, 1e-9);
    EXPECT_EQ(std::abs(roll) > 30.0, c.beyondLimit) << c.rollDegrees << " degrees reads " << roll;
  }
}

// Projected gravity is R^T (0, 0, -1). For example, 30 degrees about x gives (0, -0.5, -0.866),
// and 180 degrees about x flips it to (0, 0, 1).
TEST(RotationTools, ProjectedGravityIsTheWorldDownDirectionInTheBodyFrame) {
  struct Case {
    Eigen::Quaterniond q;
    Eigen::Vector3d gravity;
  };
  const double s = std::sin(30 * kDegree), c = std::cos(30 * kDegree);
  const Case cases[] = {
      {aboutAxis(30, Eigen::Vector3d::UnitX()), Eigen::Vector3d(0, -s, -c)},
      {aboutAxis(30, Eigen::Vector3d::UnitY()), Eigen::Vector3d(s, 0, -c)},
      // Yaw alone leaves the vertical unchanged.
      {aboutAxis(75, Eigen::Vector3d::UnitZ()), Eigen::Vector3d(0, 0, -1)},
      // Upside down.
      {aboutAxis(180, Eigen::Vector3d::UnitX()), Eigen::Vector3d(0, 0, 1)},
  };
  for (const Case& k : cases) {
    const Eigen::Vector3d g = projectedGravityFromQuat(k.q);
    EXPECT_TRUE(g.isApprox(k.gravity, 1e-12)) << g.transpose();
    EXPECT_TRUE(g.isApprox(k.q.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1), 1e-12));
  }
}

}  // namespace
