#pragma once
// The hardware layer's control data: per-limb measured values, commands and position offsets,
// and per-joint limits and direction signs.
//
// Per-limb tables are [4][6]: row 0 right arm, 1 left arm, 2 right leg, 3 left leg; columns 0-3
// (arms) or 0-4 (legs). Per-joint tables are indexed by the bus joint id 0-17 (right arm 0-3,
// left arm 4-7, right leg 8-12, left leg 13-17); entries 18 and 19 are spare.
//
// Built by the hardware start on the caller's thread, filled by the joint limit set-up, then used
// by the control thread only (codec and joint map). Every field starts at zero, so a record is
// never read with undefined contents even before the limit set-up has run.

#include "frame.h"

#include <cstdint>
#include <memory>

class EthercatSlaveBase;

inline constexpr int kLimbCount = 4;
inline constexpr int kLimbColumns = 6;
inline constexpr int kBusJointSlots = 20;

struct ControlFSMData {
  // Throws std::invalid_argument for an empty frame or a frame without a robot model, the only
  // source of `robot_type_`.
  explicit ControlFSMData(const std::shared_ptr<Frame>& frame_ptr);
  ~ControlFSMData() = default;

  using LimbTable = double[kLimbCount][kLimbColumns];
  using JointTable = double[kBusJointSlots];

  std::shared_ptr<Frame> frame_ptr_;
  int robot_type_ = 0;
  int state_no_ = 0;
  std::shared_ptr<EthercatSlaveBase> node_1_;
  std::shared_ptr<EthercatSlaveBase> node_2_;
  std::shared_ptr<EthercatSlaveBase> node_3_;

  int hs_data[5][6] = {};
  uint16_t control_word_ = 0;

  LimbTable position_act_raw_ = {};
  LimbTable velocity_act_raw_ = {};
  LimbTable current_act_raw_ = {};
  LimbTable torque_act_raw_ = {};
  LimbTable temperature_raw_ = {};
  LimbTable mos_tmp_raw_ = {};
  int error_raw_[kLimbCount][kLimbColumns] = {};
  LimbTable joint_offset_ = {};

  LimbTable position_des_ = {};
  LimbTable velocity_des_ = {};
  LimbTable torque_des_ = {};
  LimbTable kp_ = {};
  LimbTable kd_ = {};

  JointTable joint_max_torque_ = {};
  JointTable joint_min_torque_ = {};
  JointTable joint_max_current_ = {};
  JointTable joint_min_current_ = {};
  JointTable joint_max_velocity_ = {};
  JointTable joint_min_velocity_ = {};
  JointTable joint_dir_ = {};

  double time_ = 0.0;
  double begin_time_ = 0.0;
};
