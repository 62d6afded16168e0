#pragma once
// Linear-algebra aliases, the robot state and command records that hang off the Frame, the
// enumerations of the hardware layer and the payload staging union.
//
// The state records carry no live data in this system; their shapes (4 arm and 5 leg joints per
// limb in the default model) are fixed because the hardware start still builds them.

#include <Eigen/Dense>

#include <cstdint>

using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1>;
using Vec3 = Eigen::Matrix<double, 3, 1>;
using Mat3 = Eigen::Matrix<double, 3, 3>;

// Scoped because its UNKNOWN would otherwise collide with MotorType::UNKNOWN at global scope.
enum class TestPhase : int {
  WAITING = 1,
  ROATE_TO_NONZERO_POS = 2,
  ROATE_TO_ZERO_POS = 3,
  EXEC_TORQUE_CMD = 4,
  UNKNOWN = 5,
};

enum CoordinateAxis : int { X = 1, Y = 2, Z = 3, Unknown = 4 };

// Motor family of a joint; only DMBOT, LZBOT and INKEXBOT have a CAN payload layout.
enum MotorType : int { YOBOT = 1, DMBOT = 2, LZBOT = 3, INKEXBOT = 4, UNKNOWN = 5 };

// One 8-byte motor payload: the board slot's 64-bit word in `udata`, the codec's view in
// `buffer` (buffer[0] is the lowest-addressed byte of the slot).
union Byte8 {
  uint64_t udata;
  uint8_t buffer[8];
};
static_assert(sizeof(Byte8) == 8, "a motor payload is 8 bytes");

struct RobotState {
  RobotState() = default;
  RobotState(int single_arm_freedom, int single_leg_freedom);

  Vector left_arm_joint_pos;
  Vector right_arm_joint_pos;
  Vector left_leg_joint_pos;
  Vector right_leg_joint_pos;
  Vector left_arm_joint_vel;
  Vector right_arm_joint_vel;
  Vector left_leg_joint_vel;
  Vector right_leg_joint_vel;
  Vector left_arm_joint_tor;
  Vector right_arm_joint_tor;
  Vector left_leg_joint_tor;
  Vector right_leg_joint_tor;
  Vec3 imu_rpy_angle = Vec3::Zero();
  Vec3 imu_rpy_rate = Vec3::Zero();
  Vec3 imu_xyz_acc = Vec3::Zero();
  TestPhase test_phase = TestPhase::WAITING;
};

struct WalkPhaseTransitionData {
  WalkPhaseTransitionData(int single_arm_freedom, int single_leg_freedom);

  double last_phase_end_time = 0.0;
  TestPhase test_phase = TestPhase::UNKNOWN;
  RobotState last_phase_end_robot_state;
};

struct JointCommand {
  JointCommand(int single_arm_freedom, int single_leg_freedom);

  // Declared for the interface; nothing calls them.
  void zero_joint_cmd();
  void zero_arm_joint_cmd();

  Vector left_arm_joint_torcmd;
  Vector right_arm_joint_torcmd;
  Vector left_leg_joint_torcmd;
  Vector right_leg_joint_torcmd;
  Vector left_arm_joint_poscmd;
  Vector right_arm_joint_poscmd;
  Vector left_leg_joint_poscmd;
  Vector right_leg_joint_poscmd;
  Vector left_arm_joint_velcmd;
  Vector right_arm_joint_velcmd;
  Vector left_leg_joint_velcmd;
  Vector right_leg_joint_velcmd;
  Vector left_arm_joint_kp;
  Vector right_arm_joint_kp;
  Vector left_leg_joint_kp;
  Vector right_leg_joint_kp;
  Vector left_arm_joint_kd;
  Vector right_arm_joint_kd;
  Vector left_leg_joint_kd;
  Vector right_leg_joint_kd;
};

// The hardware layer's own command records (not the velocity command legged::Command).
struct UserCommand {
  char keyboard_button = 0;
};

struct RobotCommand {
  bool is_rotate_to_nonzero_pos = false;
  bool is_rotate_to_zero_pos = false;
  bool is_only_exec_torque_cmd = false;
  bool is_stop = false;
  bool is_print_joint_debug = false;
};

struct Command {
  UserCommand user_cmd;
  RobotCommand robot_cmd;
};
