#pragma once
// Records shared by the hardware layer, the control core, the policies and the Python module.
// Every field starts at zero; joint arrays follow the canonical joint order:
//   0-3 arm_l1..arm_l4, 4-8 leg_l1..leg_l5, 9-12 arm_r1..arm_r4, 13-17 leg_r1..leg_r5.

#include <Eigen/Dense>

#include <array>
#include <atomic>
#include <cstdint>

namespace legged {

using scalar_t = double;
using vector_t = Eigen::Matrix<scalar_t, Eigen::Dynamic, 1>;

inline constexpr int kJointCount = 18;
inline constexpr int kButtonCount = 14;

// A joint whose reported position sits exactly on the bound of the position encoding
// is not answering; every layer treats it as disconnected.
inline constexpr double kDisconnectedJointPosition = 12.5;
inline bool isDisconnectedJointPosition(double pos) {
  return pos == kDisconnectedJointPosition || pos == -kDisconnectedJointPosition;
}

// One joint's feedback.
struct MotorState {
  double pos = 0.0;
  double vel = 0.0;
  double tau = 0.0;
  uint16_t motor_id = 0;
  uint8_t error = 0;
  int temperature = 0;
};

// One joint's command; `motor_id` selects the joint in the canonical order and `tau` is a
// feed-forward torque sent with the position, velocity and gains.
struct MotorCmd {
  double pos = 0.0;
  double vel = 0.0;
  double tau = 0.0;
  double kp = 0.0;
  double kd = 0.0;
  uint16_t motor_id = 0;
};

// 18 joint angles by name, in canonical order (poses, Python).
struct JointState {
  double arm_l1_joint = 0.0;
  double arm_l2_joint = 0.0;
  double arm_l3_joint = 0.0;
  double arm_l4_joint = 0.0;
  double leg_l1_joint = 0.0;
  double leg_l2_joint = 0.0;
  double leg_l3_joint = 0.0;
  double leg_l4_joint = 0.0;
  double leg_l5_joint = 0.0;
  double arm_r1_joint = 0.0;
  double arm_r2_joint = 0.0;
  double arm_r3_joint = 0.0;
  double arm_r4_joint = 0.0;
  double leg_r1_joint = 0.0;
  double leg_r2_joint = 0.0;
  double leg_r3_joint = 0.0;
  double leg_r4_joint = 0.0;
  double leg_r5_joint = 0.0;
};
static_assert(sizeof(JointState) == kJointCount * sizeof(double), "JointState holds 18 doubles");

// The 18 angles of a JointState in canonical order.
inline std::array<double, kJointCount> toArray(const JointState& s) {
  return {s.arm_l1_joint, s.arm_l2_joint, s.arm_l3_joint, s.arm_l4_joint, s.leg_l1_joint,
          s.leg_l2_joint, s.leg_l3_joint, s.leg_l4_joint, s.leg_l5_joint, s.arm_r1_joint,
          s.arm_r2_joint, s.arm_r3_joint, s.arm_r4_joint, s.leg_r1_joint, s.leg_r2_joint,
          s.leg_r3_joint, s.leg_r4_joint, s.leg_r5_joint};
}

// IMU sample. `ori` is the quaternion x, y, z, w; covariances are row-major 3x3.
struct VoraImuData {
  std::array<double, 4> ori{};
  std::array<double, 9> ori_cov{};
  std::array<double, 3> angular_vel{};
  std::array<double, 9> angular_vel_cov{};
  std::array<double, 3> linear_acc{};
  std::array<double, 9> linear_acc_cov{};
};

// Remote-control sample: axes[0] drives the yaw rate, axes[1] the forward speed (both -1..1);
// button[i] is 1 while pressed.
struct joydata {
  std::array<double, 2> axes{};
  std::array<int, kButtonCount> button{};
};

enum class ControlMode : uint8_t {
  USERMODE = 0,  // the registered per-cycle function drives the joints
  DEFAULT = 1,   // the mode state machine and the policies drive them
};

#if defined(TAVRIN_SDK_129)
// The older library has no fall-to-stand mode.
enum class Mode : uint8_t {
  LIE, STAND, WALK, RUN, MOTION, JUMP, SINGLEJUMP, SWING, SHAKE, CHEER, BOXING, NEWYG, PROTECT,
  DEFAULT
};
static_assert(static_cast<int>(Mode::DEFAULT) == 13, "legacy DEFAULT is 13");
#else
enum class Mode : uint8_t {
  LIE, STAND, WALK, RUN, MOTION, JUMP, SINGLEJUMP, SWING, SHAKE, CHEER, BOXING, NEWYG, PROTECT,
  FALLTOSTAND, DEFAULT
};
static_assert(static_cast<int>(Mode::DEFAULT) == 14, "DEFAULT is 14");
#endif

// Velocity command handed from the control core to the policies; each value is read on its own.
struct Command {
  std::atomic<double> x{0.0};
  std::atomic<double> y{0.0};
  std::atomic<double> yaw{0.0};
};

// The user's per-cycle function.
using ExternFuntionType = void (*)();

}  // namespace legged
