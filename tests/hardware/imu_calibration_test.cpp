// The orientation routines and the IMU calibration that re-expresses the board's record in the
// robot's frame.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "orientation_tools.h"
#include "robot_hardware_test_support.h"

namespace {

using legged::RobotHardware;

constexpr double kPi = 3.14159265358979323846;

// q and -q are the same rotation.
void expectSameRotation(const Eigen::Quaterniond& expected, const Eigen::Quaterniond& actual,
                        double tol, const std::string& what) {
  const double sign = expected.coeffs().dot(actual.coeffs()) < 0.0 ? -1.0 : 1.0;
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(actual.coeffs()[k], sign * expected.coeffs()[k], tol) << what << " component " << k;
  }
}

void expectFinite(const Eigen::Quaterniond& q, const std::string& what) {
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(q.coeffs()[k])) << what << " " << k;
}

TEST(OrientationTools, SignCountsZeroAndNegativeZeroAsPositive) {
  OrientationTools tools;
  const struct {
    double a;
    int sign;
  } cases[] = {{0.0, 1},  {-0.0, 1}, {1e-300, 1}, {-1e-300, -1}, {-5.0, -1},
               {std::numeric_limits<double>::infinity(), 1},
               {-std::numeric_limits<double>::infinity(), -1},
               {std::numeric_limits<double>::quiet_NaN(), -1}};
  for (const auto& c : cases) EXPECT_EQ(tools.sgn(c.a), c.sign) << c.a;
}

TEST(OrientationTools, MatrixOfAQuaternionIsNormalisedFirst) {
  OrientationTools tools;
  const Eigen::Quaterniond unit(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()));
  Eigen::Quaterniond scaled = unit;
  scaled.coeffs() *= 3.5;
  EXPECT_TRUE(tools.quatToRotMatrix(scaled).isApprox(unit.toRotationMatrix(), 1e-14));
  // Half turn about x: (x, y, z, w) = (1, 0, 0, 0).
  EXPECT_TRUE(tools.quatToRotMatrix(Eigen::Quaterniond(0, 1, 0, 0))
                  .isApprox(Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix()));
  // A zero quaternion names no rotation; it gives the identity rather than NaNs.
  EXPECT_TRUE(tools.quatToRotMatrix(Eigen::Quaterniond(0, 0, 0, 0)).isIdentity());
}

TEST(OrientationTools, QuaternionOfKnownMatrices) {
  OrientationTools tools;
  const Eigen::Quaterniond identity = tools.rotationMatrixToQuaternion(Mat3::Identity());
  EXPECT_EQ(identity.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  const Eigen::Quaterniond halfTurnZ =
      tools.rotationMatrixToQuaternion(Eigen::Vector3d(-1, -1, 1).asDiagonal().toDenseMatrix());
  EXPECT_EQ(halfTurnZ.coeffs(), Eigen::Vector4d(0, 0, 1, 0));
}

// Near the half turns the diagonal combinations of the vanishing components come out a few ulps
// below zero; none of them may turn into a NaN.
TEST(OrientationTools, HalfTurnsAndTraceNearMinusOneGiveNoNaN) {
  OrientationTools tools;
  const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
                                  Eigen::Vector3d::UnitZ(), Eigen::Vector3d(1, 1, 0).normalized(),
                                  Eigen::Vector3d(1, -1, 1).normalized()};
  const double angles[] = {kPi, kPi - 1e-9, kPi + 1e-9, kPi - 1e-4, -kPi, 3.0};
  int negativeArguments = 0;
  for (const auto& axis : axes) {
    for (double angle : angles) {
      const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
      const Mat3 r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
      const double trace = r.trace();
      if (1.0 + trace < 0.0 || 1.0 + r(0, 0) - r(1, 1) - r(2, 2) < 0.0 ||
          1.0 + r(1, 1) - r(2, 2) - r(0, 0) < 0.0 || 1.0 + r(2, 2) - r(0, 0) - r(1, 1) < 0.0) {
        ++negativeArguments;
      }
      const Eigen::Quaterniond back = tools.rotationMatrixToQuaternion(r);
      const std::string what = "angle " + std::to_string(angle);
      expectFinite(back, what);
      // Off the exact half turn the sign rule cannot see a vanishing component's sign, so the
      // tolerance follows the rounding of that component.
      expectSameRotation(q, back, 1e-4, what);
    }
  }
  // The table really reaches the case the clamp is for.
  EXPECT_GT(negativeArguments, 0);
}

TEST(OrientationTools, RoundTripsUpToSign) {
  OrientationTools tools;
  const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
                                  Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.3, -0.5, 0.8).normalized()};
  const double angles[] = {0.0, 0.1, -0.7, 1.5, kPi / 2, 2.5, -2.9};
  for (const auto& axis : axes) {
    for (double angle : angles) {
      const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
      const Eigen::Quaterniond back = tools.rotationMatrixToQuaternion(tools.quatToRotMatrix(q));
      expectSameRotation(q, back, 1e-12, "angle " + std::to_string(angle));
      EXPECT_GE(back.w(), 0.0);
    }
  }
}

// A started robot whose IMU board record the test writes directly, as the bus would.
class ImuCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hardware_test::startHardware());
    hardware_test::runCycle();
    ASSERT_NE(imu_rc, nullptr);
  }
  void setBoard(float q0, float q1, float q2, float q3, Eigen::Vector3f gyr, Eigen::Vector3f acc) {
    ImuRcData& board = imu_rc->imu_rc_data_;
    board.q0 = q0;
    board.q1 = q1;
    board.q2 = q2;
    board.q3 = q3;
    board.gyr_x = gyr.x();
    board.gyr_y = gyr.y();
    board.gyr_z = gyr.z();
    board.acc_x = acc.x();
    board.acc_y = acc.y();
    board.acc_z = acc.z();
  }
  RobotHardware* hw = RobotHardware::Instance();
};

TEST_F(ImuCalibrationTest, RealRobotTurnsTheBoardIntoTheRobotFrame) {
  setBoard(1, 0, 0, 0, {0.5f, -0.25f, 2.0f}, {0, 0, 1});
  hw->CalibrateImu(false);
  const legged::VoraImuData imu = hw->get_imu_data();
  EXPECT_EQ(imu.ori, (std::array<double, 4>{0, 0, 1, 0}));  // a half turn about z
  EXPECT_EQ(imu.angular_vel, (std::array<double, 3>{-0.5, -0.25, -2.0}));
  EXPECT_EQ(imu.linear_acc, (std::array<double, 3>{0, 0, -9.81}));
  // The covariances set at start-up stay.
  EXPECT_EQ(imu.ori_cov[0], 0.0012);
  EXPECT_EQ(imu.angular_vel_cov[8], 0.0004);
}

TEST_F(ImuCalibrationTest, RealRobotAttitudeIsConjugatedByTheMountingTurns) {
  const Eigen::Quaterniond board(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()));
  setBoard(static_cast<float>(board.w()), static_cast<float>(board.x()),
           static_cast<float>(board.y()), static_cast<float>(board.z()), {0, 0, 0}, {0, 0, 0});
  hw->CalibrateImu(false);
  const legged::VoraImuData imu = hw->get_imu_data();
  const Eigen::Quaterniond boardAsSent(imu_rc->imu_rc_data_.q0, imu_rc->imu_rc_data_.q1,
                                       imu_rc->imu_rc_data_.q2, imu_rc->imu_rc_data_.q3);
  const Eigen::Quaterniond expected = Eigen::Quaterniond(0, 1, 0, 0) *
                                      boardAsSent.normalized() * Eigen::Quaterniond(0, 0, 1, 0);
  expectSameRotation(expected, Eigen::Quaterniond(imu.ori[3], imu.ori[0], imu.ori[1], imu.ori[2]),
                     1e-12, "calibrated attitude");
}

TEST_F(ImuCalibrationTest, SimulationPassesEverythingThrough) {
  setBoard(1, 0, 0, 0, {0.5f, -0.25f, 2.0f}, {0.1f, -0.2f, 9.5f});
  hw->CalibrateImu(true);
  const legged::VoraImuData imu = hw->get_imu_data();
  EXPECT_EQ(imu.ori, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(imu.angular_vel, (std::array<double, 3>{0.5, -0.25, 2.0}));
  EXPECT_EQ(imu.linear_acc, (std::array<double, 3>{static_cast<double>(0.1f),
                                                   static_cast<double>(-0.2f), 9.5}));
}

// A board quaternion that names no rotation must not come out as an attitude: the mounting turns
// would make a zero one upright. The orientation stays zero (what the tilt check refuses), the
// rates and accelerations are still turned, and the fault is told once.
TEST_F(ImuCalibrationTest, QuaternionWithoutRotationGivesNoAttitudeAndIsToldOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float q0, q1, q2, q3;
    bool isSim;
  } cases[] = {{0, 0, 0, 0, false}, {0, 0, 0, 0, true},  {nan, 0, 0, 0, false},
               {1, 0, nan, 0, true}, {inf, 0, 0, 0, false}, {0, 0, 0, -inf, false}};
  StdoutCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.q0) + " " + std::to_string(c.q2) + " " +
                 std::to_string(c.q3) + (c.isSim ? " sim" : " real"));
    setBoard(c.q0, c.q1, c.q2, c.q3, {0.5f, -0.25f, 2.0f}, {0, 0, 1});
    hw->CalibrateImu(c.isSim);
    const legged::VoraImuData imu = hw->get_imu_data();
    EXPECT_EQ(imu.ori, (std::array<double, 4>{}));
    EXPECT_EQ(imu.angular_vel[1], -0.25);
    EXPECT_EQ(imu.angular_vel[0], c.isSim ? 0.5 : -0.5);
  }
  // A good sample after the fault is an attitude again.
  setBoard(1, 0, 0, 0, {0, 0, 0}, {0, 0, 1});
  hw->CalibrateImu(false);
  EXPECT_EQ(hw->get_imu_data().ori, (std::array<double, 4>{0, 0, 1, 0}));
  const std::string out = capture.text();
  const std::string line =
      "CalibrateImu: the IMU board's quaternion (q0 0, q1 0, q2 0, q3 0) is zero or not finite, "
      "orientation set to zero (no attitude)\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("CalibrateImu", out.find(line) + 1), std::string::npos) << out;
}

// A getter on another thread sees either the read's sample or the calibrated one, never a mix.
TEST_F(ImuCalibrationTest, AnotherThreadNeverSeesHalfASample) {
  setBoard(1, 0, 0, 0, {1, 1, 1}, {0, 0, 1});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const legged::VoraImuData imu = hw->get_imu_data();
      const bool calibratedRate = imu.angular_vel[0] == -1.0;
      const bool calibratedAcc = imu.linear_acc[2] == -9.81;
      if (calibratedRate != calibratedAcc) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The read stores the board's values unchanged; the calibration replaces them.
    hw->read();
    setBoard(1, 0, 0, 0, {1, 1, 1}, {0, 0, 1});
    hw->CalibrateImu(false);
  }
  stop.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(ImuCalibrationBeforeRead, DoesNothingAndSaysSoOnce) {
  ASSERT_EQ(imu_rc, nullptr);
  StdoutCapture capture;
  RobotHardware::Instance()->CalibrateImu(false);
  RobotHardware::Instance()->CalibrateImu(true);
  const std::string out = capture.text();
  const std::string line = "CalibrateImu: no IMU board record yet";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  const legged::VoraImuData imu = RobotHardware::Instance()->get_imu_data();
  EXPECT_EQ(imu.ori, (std::array<double, 4>{}));
  EXPECT_EQ(imu.linear_acc, (std::array<double, 3>{}));
}

}  // namespace
