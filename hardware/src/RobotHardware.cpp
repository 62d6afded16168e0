/*
 * Runs the robot's hardware cycle over EtherCAT through one singleton, which init must set up
 * first: it builds the control data, checks the motor tables and starts the bus. read resolves the
 * boards, exchanges process data and decodes each joint's feedback into the control data. Under
 * tables_mutex_ it then stores joint states and the IMU sample in facade order and resets every
 * command to damping. Between read and write, set_joint fills in commands. write turns them back
 * into the motor frame, encodes them into the boards' command slots and runs the bus. Every access
 * in this file to joint_data_ and imu_data_ holds tables_mutex_.
 */
#include "RobotHardware.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "JointLimits.h"
#include "RemoteUserParameter.h"
#include "build_config.h"
#include "can_protocol_func.h"
#include "joint_map.h"
#include "network_interface_listing.h"
#include "rt_ethercat.h"
#include "serial_driver.h"
#include "vavezu_driver.h"

// Refreshed from the control data's time on each read that passes cycleReady and pushed into the
// frame; it stays 0.0 until then.
double global_time = 0.0;
std::shared_ptr<RobotModel> robot_model;
std::shared_ptr<Frame> frame_ptr;
std::shared_ptr<ControlFSMData> control_fsm_data;
// Looked up again at the start of every read and write; each stays nullptr while the slave table
// lacks a board of the right class at its key.
Medulla* node_1 = nullptr;
Medulla* node_2 = nullptr;
Medulla* node_3 = nullptr;
ImuRc* imu_rc = nullptr;
// Shared scratch for the codec: decodeFeedback loads a slot's 64-bit word into udata and decodes
// buffer, and encodeCommands packs into buffer and stores udata.
Byte8 byte_8{};
OrientationTools ori_tools_;

namespace legged {

namespace {

// Every read starts each joint on this damping command, so a joint nobody commands in a cycle
// is held soft rather than sent a stale target.
constexpr double kResetKp = 0.0;
constexpr double kResetKd = 0.1;
constexpr double kResetPosition = 0.0;
constexpr double kResetVelocity = 0.0;
constexpr double kResetTorque = 0.0;

// The write guard of the older library: a target beyond this drops every joint to soft damping.
constexpr double kGuardPositionLimit = 3.0;
constexpr double kGuardKd = 0.01;
// Closer than this to a joint limit, a target further out holds the joint where it is.
constexpr double kGuardLimitMargin = 0.02;

// Joint limits of the write guard, facade order.
constexpr float kActionLower[kJointCount] = {
    -2.7f, 0.0f,  -2.7f, -1.4f,                         // left arm
    -0.65f, -0.65f, -1.5704f, 0.0f, -1.0472f,           // left leg
    -2.7f, -2.1f, -2.7f, -1.4f,                         // right arm
    -1.0f, -1.0f, -1.5704f, 0.0f, -1.0472f};            // right leg
constexpr float kActionUpper[kJointCount] = {
    2.7f, 2.1f, 2.7f, 1.4f,                             // left arm
    1.0f, 1.0f, 1.5704f, 2.618f, 1.0472f,               // left leg
    2.7f, 0.0f, 2.7f, 1.4f,                             // right arm
    0.65f, 0.65f, 1.5704f, 2.15f, 1.0472f};             // right leg

// The constructor copies these signs into direction_motor, which maps between facade and motor
// frames both ways; the joint_dir_ table filled by motor_setting is not read in this file.
constexpr std::array<int, kJointCount> kDirections = directionsOf(kJointMap);

// The records' payload slots motor_1 ... motor_9, by slot number - 1.
constexpr std::uint64_t MedullaData::*kFeedbackSlots[kMedullaSlotCount] = {
    &MedullaData::motor_1, &MedullaData::motor_2, &MedullaData::motor_3,
    &MedullaData::motor_4, &MedullaData::motor_5, &MedullaData::motor_6,
    &MedullaData::motor_7, &MedullaData::motor_8, &MedullaData::motor_9};
constexpr std::uint64_t MedullaCommand::*kCommandSlots[kMedullaSlotCount] = {
    &MedullaCommand::motor_1, &MedullaCommand::motor_2, &MedullaCommand::motor_3,
    &MedullaCommand::motor_4, &MedullaCommand::motor_5, &MedullaCommand::motor_6,
    &MedullaCommand::motor_7, &MedullaCommand::motor_8, &MedullaCommand::motor_9};

// Names printed by cycleReady, looked up by the missing board's key.
const char* const kBoardNames[] = {"first_mcu", "second_mcu", "third_mcu", "forth_mcu"};

template <typename Board>
Board* boardAt(int key) {
  const auto entry = slave_dict.find(key);
  // dynamic_cast yields nullptr when the entry holds a slave of another class, so a wrong board at
  // a key counts as missing, just like an absent key.
  return entry == slave_dict.end() ? nullptr : dynamic_cast<Board*>(entry->second.get());
}

std::shared_ptr<EthercatSlaveBase> slaveAt(int key) {
  const auto entry = slave_dict.find(key);
  // Unlike boardAt, this keeps the shared pointer of whatever slave the key holds, with no type
  // check.
  return entry == slave_dict.end() ? nullptr : entry->second;
}

Medulla* motorBoard(int key) {
  // Only the first two keys are tested: every other key maps to node_3.
  switch (key) {
    case kFirstMcu: return node_1;
    case kSecondMcu: return node_2;
    default: return node_3;
  }
}

void resolveBoards() {
  // All four globals are overwritten on each call, so a board that has left the table turns back
  // into nullptr.
  node_1 = boardAt<Medulla>(kFirstMcu);
  node_2 = boardAt<Medulla>(kSecondMcu);
  node_3 = boardAt<Medulla>(kThirdMcu);
  imu_rc = boardAt<ImuRc>(kImuBoardKey);
}

// The first board that is not there, or -1.
int missingBoard() {
  // The order decides which key is reported when several are missing: the motor boards first, then
  // the IMU.
  if (!node_1) return kFirstMcu;
  if (!node_2) return kSecondMcu;
  if (!node_3) return kThirdMcu;
  if (!imu_rc) return kImuBoardKey;
  return -1;
}

using TablesLock = std::lock_guard<PiMutex>;

}  // namespace

RobotHardware* RobotHardware::Instance() {
  // A function-local static is built on the first call, with thread-safe initialisation in C++,
  // and lives until the program exits.
  static RobotHardware instance;
  return &instance;
}

RobotHardware::RobotHardware()
    : direction_motor(kDirections),
      motor_pos_feedback_(vector_t::Zero(kJointCount)),
      motor_vel_feedback_(vector_t::Zero(kJointCount)),
      motor_tau_feedback_(vector_t::Zero(kJointCount)),
      joint_planned_torque_(vector_t::Zero(kJointCount)) {
  // The guard's limits are copied into the members that guardCommandsNearLimits reads.
  for (int i = 0; i < kJointCount; ++i) {
    action_lower[i] = kActionLower[i];
    action_upper[i] = kActionUpper[i];
  }
}

// ---- Start-up ------------------------------------------------------------------------------

bool RobotHardware::init(HwConfig hw_config) {
  // The timing and gain settings are copied into the parameter record the frame is built from; the
  // whole configuration is kept in _hw_config, whose remote_port get_jsdata reads later.
  auto user_param = std::make_shared<RemoteUserParameter>();
  _hw_config = hw_config;
  user_param->MainThreadPeriod = _hw_config.MainThreadPeriod;
  user_param->Kp = _hw_config.Kp;
  user_param->Kd = _hw_config.Kd;
  user_param->NonZeroAngle = _hw_config.NonZeroAngle;
  user_param->TorCmdValue = _hw_config.TorCmdValue;
  user_param->InerpolateTime = _hw_config.InerpolateTime;
  user_param->TorExecTime = _hw_config.TorExecTime;
  // The model, frame and control data are built in this order, one from the other, before
  // motor_setting fills the control data's limit tables.
  robot_model = std::make_shared<RobotModel>(RobotModel{1, 4, 5, 18});
  frame_ptr = std::make_shared<Frame>(robot_model, user_param);
  control_fsm_data = std::make_shared<ControlFSMData>(frame_ptr);

  // The codec scales every payload by these tables: with a faulty one it would send wrong
  // commands, so the bus is not even started.
  if (!motor_setting(_hw_config, control_fsm_data)) {
    std::puts("motor_setting failed: hardware not started");
    return false;
  }

  // The slave lookups follow rt_ethercat_config; slaveAt gives nullptr for any key the table does
  // not hold at that point.
  rt_ethercat_config();
  control_fsm_data->node_1_ = slaveAt(kFirstMcu);
  control_fsm_data->node_2_ = slaveAt(kSecondMcu);
  control_fsm_data->node_3_ = slaveAt(kThirdMcu);

  if constexpr (!build::kLegacy129) printNetworkInterface();

  if (!rt_ethercat_init(_hw_config.net_card)) {
    std::puts("ethercat init failed");
    return false;
  }
  // These run only after the bus has started; setupImu then puts the fixed variances on the
  // covariance diagonals.
  setupJoints();
  setupImu();
  return true;
}

bool RobotHardware::setupJoints() { return true; }

bool RobotHardware::setupImu() {
  constexpr double kOrientationVariance = 0.0012;
  constexpr double kAngularVelocityVariance = 0.0004;
  TablesLock lock(tables_mutex_);
  // Writes index axis * 4, which is 0, 4 and 8: in a 3x3 matrix stored row by row these are the
  // diagonal. The other entries keep their values.
  for (int axis = 0; axis < 3; ++axis) {
    imu_data_.ori_cov[axis * 4] = kOrientationVariance;
    imu_data_.angular_vel_cov[axis * 4] = kAngularVelocityVariance;
  }
  return true;
}

bool RobotHardware::remoteinit(HwConfig hw_config) {
  // The legacy build always uses the serial driver. Otherwise the port chooses the driver; any
  // other port initialises neither driver and still returns true.
  if constexpr (build::kLegacy129) {
    joydriver.init(hw_config.remote_port, hw_config.baudrate);
  } else if (hw_config.remote_port == kSerialRemotePort) {
    joydriver.init(hw_config.remote_port, hw_config.baudrate);
  } else if (hw_config.remote_port == kJoystickPort) {
    vavezudriver.init(hw_config.remote_port, hw_config.baudrate);
  }
  return true;
}

joydata RobotHardware::get_jsdata() {
  if constexpr (build::kLegacy129) {
    return joydriver.getremotedata();
  } else {
    // A port that matches neither driver yields a value-initialised joydata.
    if (_hw_config.remote_port == kSerialRemotePort) return joydriver.getremotedata();
    if (_hw_config.remote_port == kJoystickPort) return vavezudriver.getremotedata();
    return joydata{};
  }
}

VoraImuData RobotHardware::get_imu_data() {
  // Returns a copy made under the lock, so the caller never sees a sample half written by read or
  // CalibrateImu.
  TablesLock lock(tables_mutex_);
  return imu_data_;
}

// ---- The cycle -------------------------------------------------------------------------------

bool RobotHardware::cycleReady() {
  // Each kind of failure is printed once until a cycle passes: the flags are cleared on success,
  // so a later outage is reported again.
  if (!control_fsm_data || !frame_ptr) {
    if (!reported_missing_control_data_) {
      std::cout << "control_fsm_data " << control_fsm_data << std::endl;
      std::cout << "control_fsm_data is null" << std::endl;
      reported_missing_control_data_ = true;
    }
    return false;
  }
  reported_missing_control_data_ = false;
  const int missing = missingBoard();
  if (missing >= 0) {
    if (!reported_missing_board_) {
      std::printf("hardware cycle skipped: slave table key %d (%s) holds no board of its kind\n",
                  missing, kBoardNames[missing]);
      reported_missing_board_ = true;
    }
    return false;
  }
  reported_missing_board_ = false;
  return true;
}

void RobotHardware::read() {
  resolveBoards();
  if (!cycleReady()) return;
  // hs counts the cycles that pass the checks. It is written, with the control word, into all
  // three motor boards' commands before the exchange.
  ++hs;
  control_fsm_data->control_word_ = 1;
  for (Medulla* board : {node_1, node_2, node_3}) {
    board->medulla_cmd_.hs = hs;
    board->medulla_cmd_.control_word = control_fsm_data->control_word_;
  }
  rt_ethercat_get_data();
  // decodeFeedback reads medulla_data_, so it comes after rt_ethercat_get_data.
  decodeFeedback();
  global_time = control_fsm_data->time_;
  frame_ptr->setGlobalTime(global_time);

  TablesLock lock(tables_mutex_);
  copyImuSample();
  storeJointStates();
  // resetCommands comes after the states are stored. The commands that set_joint gives between
  // this read and the next write are therefore the ones write sends.
  resetCommands();
}

void RobotHardware::decodeFeedback() {
  // kDecodeOrder fixes the decoding order. Slot numbers are 1-based, hence slot - 1; the codec
  // writes the decoded values into the control data at the joint's row and column.
  for (int i : kDecodeOrder) {
    const JointWiring& joint = kJointMap[i];
    byte_8.udata = motorBoard(joint.board)->medulla_data_.*kFeedbackSlots[joint.slot - 1];
    unpack_pvt_data_ex(byte_8.buffer, control_fsm_data, joint.row, joint.col, joint.bus_id,
                       joint.family);
  }
}

// The board's q0 is the scalar part; the sample carries it last.
void RobotHardware::copyImuSample() {
  const ImuRcData& board = imu_rc->imu_rc_data_;
  imu_data_.ori = {board.q1, board.q2, board.q3, board.q0};
  imu_data_.angular_vel = {board.gyr_x, board.gyr_y, board.gyr_z};
  imu_data_.linear_acc = {board.acc_x, board.acc_y, board.acc_z};
}

void RobotHardware::storeJointStates() {
  const ControlFSMData& data = *control_fsm_data;
  for (int i : kLimbOrder) {
    const int r = kJointMap[i].row;
    const int c = kJointMap[i].col;
    const double d = direction_motor[i];
    VoraMotorData& joint = joint_data_[i];
    // Maps motor frame to facade frame. For bias 0.1, raw 0.5, offset 0.2 and direction -1, pos_
    // is 0.1 + (0.5 - 0.2) * -1 = -0.2; velocity and torque get only the sign.
    joint.pos_ = bias_motor[i] + (data.position_act_raw_[r][c] - data.joint_offset_[r][c]) * d;
    joint.vel_ = data.velocity_act_raw_[r][c] * d;
    joint.tau_ = data.torque_act_raw_[r][c] * d;
    joint.error_ = data.error_raw_[r][c];
    // The codec stores whole degrees, so the conversion cannot leave int's range.
    joint.temperature_ = static_cast<int>(data.temperature_raw_[r][c]);
    // The Eigen feedback vectors get the same facade-frame values as joint_data_.
    motor_pos_feedback_(i) = joint.pos_;
    motor_vel_feedback_(i) = joint.vel_;
    motor_tau_feedback_(i) = joint.tau_;
  }
}

void RobotHardware::resetCommands() {
  // Covers the first kJointCount records only; the spare records that set_joint accepts are not
  // reset.
  for (int i = 0; i < kJointCount; ++i) {
    VoraMotorData& joint = joint_data_[i];
    joint.kp_ = kResetKp;
    joint.kd_ = kResetKd;
    joint.pos_des_ = kResetPosition;
    joint.vel_des_ = kResetVelocity;
    joint.ff_ = kResetTorque;
  }
}

void RobotHardware::write() {
  // Resolved again so that a slave table rebuilt since the read is never written through a
  // stale pointer.
  resolveBoards();
  if (!cycleReady()) return;
  {
    // The lock covers only the steps that touch joint_data_. encodeCommands works from the control
    // data alone, so the bus exchange runs without holding the lock.
    TablesLock lock(tables_mutex_);
    // The guard runs only in the legacy build; otherwise commands go out as set.
    if constexpr (build::kLegacy129) guardCommandsNearLimits();
    storeCommandsInControlData();
  }
  encodeCommands();
  rt_ethercat_set_command();
  rt_ethercat_run();
}

void RobotHardware::guardCommandsNearLimits() {
  for (int i = 0; i < kJointCount; ++i) {
    VoraMotorData& joint = joint_data_[i];
    // Any single target beyond ±3.0 zeroes kp and sets kd to kGuardKd on every joint. The loop
    // then still runs the limit check for this joint and for the later ones.
    if (std::abs(joint.pos_des_) > kGuardPositionLimit) {
      for (int k = 0; k < kJointCount; ++k) {
        joint_data_[k].kp_ = 0.0;
        joint_data_[k].kd_ = kGuardKd;
      }
    }
    // Example: upper 1.4, measured 1.39, target 1.5. Then 1.39 + 0.02 = 1.41 > 1.4 and 1.5 > 1.39,
    // so the target becomes 1.39; a target of 1.2 points inward and is kept.
    const bool outward_at_upper =
        joint.pos_des_ > joint.pos_ && joint.pos_ + kGuardLimitMargin > action_upper[i];
    const bool outward_at_lower =
        joint.pos_des_ < joint.pos_ && action_lower[i] > joint.pos_ - kGuardLimitMargin;
    if (outward_at_upper || outward_at_lower) joint.pos_des_ = joint.pos_;
  }
}

void RobotHardware::storeCommandsInControlData() {
  ControlFSMData& data = *control_fsm_data;
  for (int i : kLimbOrder) {
    const int r = kJointMap[i].row;
    const int c = kJointMap[i].col;
    const double d = direction_motor[i];
    const VoraMotorData& joint = joint_data_[i];
    data.kp_[r][c] = joint.kp_;
    data.kd_[r][c] = joint.kd_;
    // The inverse of storeJointStates: a direction of ±1 undoes itself. Target -0.2 with bias 0.1
    // and direction -1 gives (-0.2 - 0.1) * -1 = 0.3 in the motor frame.
    data.position_des_[r][c] = (joint.pos_des_ - bias_motor[i]) * d;
    data.velocity_des_[r][c] = joint.vel_des_ * d;
    data.torque_des_[r][c] = joint.ff_ * d;
  }
}

// Values go to the codec in single precision; the offset is added in single precision too.
void RobotHardware::encodeCommands() {
  const ControlFSMData& data = *control_fsm_data;
  for (int i : kEncodeOrder) {
    const JointWiring& joint = kJointMap[i];
    const int r = joint.row;
    const int c = joint.col;
    // joint_offset_ is added back here, undoing its subtraction in storeJointStates: 0.3 + 0.2
    // gives back the raw 0.5 of the example above.
    const float position =
        static_cast<float>(data.position_des_[r][c]) + static_cast<float>(data.joint_offset_[r][c]);
    pack_pvt_cmd_ex(byte_8.buffer, static_cast<float>(data.kp_[r][c]),
                    static_cast<float>(data.kd_[r][c]), position,
                    static_cast<float>(data.velocity_des_[r][c]),
                    static_cast<float>(data.torque_des_[r][c]), joint.bus_id, control_fsm_data,
                    joint.family);
    // The packed word lands in the board and slot named by the joint map, ahead of
    // rt_ethercat_set_command and rt_ethercat_run in write.
    motorBoard(joint.board)->medulla_cmd_.*kCommandSlots[joint.slot - 1] = byte_8.udata;
  }
}

// ---- IMU calibration -------------------------------------------------------------------------

namespace {

// g in m/s^2: the real board reports its acceleration in units of g.
constexpr double kGravity = 9.81;

}  // namespace

void RobotHardware::CalibrateImu(bool is_sim) {
  // imu_rc is read once into a local, so the check and the reads below use one record even if read
  // resolves the global again.
  const ImuRc* board_ptr = imu_rc;
  if (board_ptr == nullptr) {
    // exchange sets the flag and returns its old value, so only the first caller that finds it
    // false prints.
    if (!reported_calibration_without_imu_.exchange(true, std::memory_order_relaxed)) {
      std::puts("CalibrateImu: no IMU board record yet (no read has found the board), "
                "IMU sample left as it is");
    }
    return;
  }
  const ImuRcData& board = board_ptr->imu_rc_data_;
  // The real board is mounted upside down and turned: a half turn about x before its attitude
  // and a half turn about y after it bring it into the robot's frame.
  const Eigen::Quaterniond quat_pre =
      is_sim ? Eigen::Quaterniond::Identity() : Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0);
  const Eigen::Quaterniond quat_post =
      is_sim ? Eigen::Quaterniond::Identity() : Eigen::Quaterniond(0.0, 0.0, 1.0, 0.0);
  const Mat3 mat_pre = ori_tools_.quatToRotMatrix(quat_pre);
  const Mat3 mat_post = ori_tools_.quatToRotMatrix(quat_post);

  // Eigen's four-scalar constructor takes w first, so q0 goes in as the scalar part.
  const Eigen::Quaterniond quat_input(board.q0, board.q1, board.q2, board.q3);
  // A zero or non-finite quaternion (a silent or faulty board) names no rotation. Turned by the
  // mounting rotations it would come out as a valid, upright attitude; left at zero it stays no
  // attitude, which the policies' tilt check refuses.
  const bool has_attitude =
      quat_input.coeffs().allFinite() && quat_input.coeffs().squaredNorm() > 0.0;
  Eigen::Quaterniond quat_output(0.0, 0.0, 0.0, 0.0);
  if (has_attitude) {
    const Mat3 mat_output = mat_pre * ori_tools_.quatToRotMatrix(quat_input) * mat_post;
    quat_output = ori_tools_.rotationMatrixToQuaternion(mat_output);
  } else if (!reported_imu_without_attitude_.exchange(true, std::memory_order_relaxed)) {
    std::printf("CalibrateImu: the IMU board's quaternion (q0 %g, q1 %g, q2 %g, q3 %g) is zero or "
                "not finite, orientation set to zero (no attitude)\n",
                static_cast<double>(board.q0), static_cast<double>(board.q1),
                static_cast<double>(board.q2), static_cast<double>(board.q3));
    std::fflush(stdout);
  }

  // Rates and accelerations are turned by the post rotation only; the attitude is turned by both.
  const Vec3 gyro_output = mat_post * Vec3(board.gyr_x, board.gyr_y, board.gyr_z);
  Vec3 acc_output = mat_post * Vec3(board.acc_x, board.acc_y, board.acc_z);
  // On the real board a reading of 1.0 becomes 9.81; simulation values pass unscaled.
  if (!is_sim) acc_output *= kGravity;

  // Under the tables' lock like `read`, so a getter on another thread sees whole samples.
  TablesLock lock(tables_mutex_);
  // Stored as x, y, z, w, the same layout copyImuSample writes.
  imu_data_.ori = {quat_output.x(), quat_output.y(), quat_output.z(), quat_output.w()};
  imu_data_.angular_vel = {gyro_output.x(), gyro_output.y(), gyro_output.z()};
  imu_data_.linear_acc = {acc_output.x(), acc_output.y(), acc_output.z()};
}

// ---- Joint access from any thread -------------------------------------------------------------

void RobotHardware::set_joint(MotorCmd motorcmd) {
  // The bound is kJointRecords, not kJointCount. Ids in the spare range are stored, but the
  // getters and resetCommands cover only the first kJointCount. The check runs before the lock is
  // taken.
  if (motorcmd.motor_id >= kJointRecords) {
    if (!reported_bad_motor_id_.exchange(true, std::memory_order_relaxed)) {
      std::printf("set_joint: motor_id %u is out of range (0-%d joints, %d-%d spare records), "
                  "command ignored\n",
                  static_cast<unsigned>(motorcmd.motor_id), kJointCount - 1, kJointCount,
                  kJointRecords - 1);
    }
    return;
  }
  TablesLock lock(tables_mutex_);
  VoraMotorData& joint = joint_data_[motorcmd.motor_id];
  joint.pos_des_ = motorcmd.pos;
  joint.vel_des_ = motorcmd.vel;
  joint.ff_ = motorcmd.tau;
  joint.kp_ = motorcmd.kp;
  joint.kd_ = motorcmd.kd;
}

const std::array<MotorState, kJointCount> RobotHardware::get_joint_state() {
  // Each field is copied from joint_data_ as the last read stored it, in facade order.
  std::array<MotorState, kJointCount> states{};
  TablesLock lock(tables_mutex_);
  for (int i = 0; i < kJointCount; ++i) {
    const VoraMotorData& joint = joint_data_[i];
    states[i].pos = joint.pos_;
    states[i].vel = joint.vel_;
    states[i].tau = joint.tau_;
    states[i].motor_id = static_cast<std::uint16_t>(i);
    states[i].error = static_cast<std::uint8_t>(joint.error_);
    states[i].temperature = joint.temperature_;
  }
  return states;
}

const std::array<MotorCmd, kJointCount> RobotHardware::get_joint_cmd() {
  // Reports the commands as they stand now: after a read they hold the damping reset values until
  // set_joint changes them.
  std::array<MotorCmd, kJointCount> commands{};
  TablesLock lock(tables_mutex_);
  for (int i = 0; i < kJointCount; ++i) {
    const VoraMotorData& joint = joint_data_[i];
    commands[i].pos = joint.pos_des_;
    commands[i].vel = joint.vel_des_;
    commands[i].tau = joint.ff_;
    commands[i].kp = joint.kp_;
    commands[i].kd = joint.kd_;
    commands[i].motor_id = static_cast<std::uint16_t>(i);
  }
  return commands;
}

}  // namespace legged
