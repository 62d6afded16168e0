// Control data and the robot state records built at hardware start.

#include "ControlFSMData.h"
#include "VoraMotorData.h"
#include "hw_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

// Equality here is byte equality of the whole object, so Table must be trivially copyable for the
// check to mean "all fields are zero"; a stored NaN or negative zero would also count as non-zero.
template <typename Table>
bool allZero(const Table& table) {
  // Static storage builds the reference once per Table type and zero-fills every byte, padding
  // included, so padding cannot make the comparison fail.
  static const Table zero{};
  return std::memcmp(&table, &zero, sizeof(Table)) == 0;
}

// The record comes from the shared test helper, and robot_type_ is the only field expected to be
// non-zero, at 1.
TEST(ControlFSMData, NewRecordReadsZeroEverywhere) {
  const auto d = hwtest::makeControlData();
  EXPECT_EQ(d->robot_type_, 1);
  EXPECT_EQ(d->control_word_, 0);
  EXPECT_EQ(d->state_no_, 0);
  EXPECT_EQ(d->time_, 0.0);
  EXPECT_EQ(d->begin_time_, 0.0);
  EXPECT_FALSE(d->node_1_ || d->node_2_ || d->node_3_);
  EXPECT_TRUE(allZero(d->hs_data));
  EXPECT_TRUE(allZero(d->error_raw_));
  // A braced list of pointers deduces a single element type, so these twelve tables share one
  // type, and the seven limit tables below share one type too.
  for (const auto* t : {&d->position_act_raw_, &d->velocity_act_raw_, &d->current_act_raw_,
                        &d->torque_act_raw_, &d->temperature_raw_, &d->mos_tmp_raw_,
                        &d->joint_offset_, &d->position_des_, &d->velocity_des_,
                        &d->torque_des_, &d->kp_, &d->kd_}) {
    EXPECT_TRUE(allZero(*t));
  }
  for (const auto* t : {&d->joint_max_torque_, &d->joint_min_torque_, &d->joint_max_current_,
                        &d->joint_min_current_, &d->joint_max_velocity_,
                        &d->joint_min_velocity_, &d->joint_dir_}) {
    EXPECT_TRUE(allZero(*t));
  }
}

// Two inputs are refused with std::invalid_argument: a null frame pointer, and a frame whose model
// pointer is null.
TEST(ControlFSMData, RefusesAFrameWithoutModel) {
  EXPECT_THROW(ControlFSMData(nullptr), std::invalid_argument);
  // The Frame constructor's console output is captured and thrown away; only the throw from
  // ControlFSMData is checked.
  testing::internal::CaptureStdout();
  auto modelless = std::make_shared<Frame>(nullptr, std::make_shared<RemoteUserParameter>());
  testing::internal::GetCapturedStdout();
  EXPECT_THROW(ControlFSMData{modelless}, std::invalid_argument);
}

// The default RobotModel sizes arm vectors at 4 and leg vectors at 5, in both the state and the
// joint command, all starting at exact zero.
TEST(Frame, DefaultModelSizesArmsFourAndLegsFive) {
  Frame frame(std::make_shared<RobotModel>(), std::make_shared<RemoteUserParameter>());
  const auto state = frame.mutableRobotState();
  ASSERT_TRUE(state);
  for (const Vector* arm : {&state->left_arm_joint_pos, &state->right_arm_joint_vel,
                            &state->left_arm_joint_tor}) {
    EXPECT_EQ(arm->size(), 4);
    // isZero(0) uses a precision of zero, so only exactly zero entries pass.
    EXPECT_TRUE(arm->isZero(0));
  }
  for (const Vector* leg : {&state->right_leg_joint_pos, &state->left_leg_joint_vel,
                            &state->right_leg_joint_tor}) {
    EXPECT_EQ(leg->size(), 5);
    EXPECT_TRUE(leg->isZero(0));
  }
  const auto& cmd = *frame.mutableJointCommand();
  EXPECT_EQ(cmd.right_arm_joint_kd.size(), 4);
  EXPECT_EQ(cmd.left_leg_joint_poscmd.size(), 5);
  EXPECT_TRUE(cmd.left_leg_joint_torcmd.isZero(0));
  EXPECT_EQ(frame.getGlobalTime(), 0.0);
  // setGlobalTime stores the value unchanged, so 2.5 reads back exactly.
  frame.setGlobalTime(2.5);
  EXPECT_EQ(frame.getGlobalTime(), 2.5);
}

TEST(Frame, EmptyParameterPointerReportsOnceAndKeepsOnlyTheCommand) {
  testing::internal::CaptureStdout();
  Frame frame(std::make_shared<RobotModel>(), nullptr);
  // Exact equality, newline included, proves the message is printed once; a second print would
  // make the captured text differ.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "construct frame meet nullptr\n");
  // With a null parameter pointer, the state, model, joint command and phase data all stay null,
  // and only the command record is built.
  EXPECT_FALSE(frame.mutableRobotState());
  EXPECT_FALSE(frame.mutableRobotModel());
  EXPECT_FALSE(frame.mutableJointCommand());
  EXPECT_FALSE(frame.mutableWalkPhaseTransitionData());
  ASSERT_TRUE(frame.mutableCommand());
  const Command& c = *frame.mutableCommand();
  EXPECT_EQ(c.user_cmd.keyboard_button, 0);
  EXPECT_FALSE(c.robot_cmd.is_rotate_to_nonzero_pos || c.robot_cmd.is_rotate_to_zero_pos ||
               c.robot_cmd.is_only_exec_torque_cmd || c.robot_cmd.is_stop ||
               c.robot_cmd.is_print_joint_debug);
}

TEST(StateRecords, PhaseDataStartsUnknownAroundAWaitingState) {
  // The second argument sizes the leg vectors, checked below as 5, inside
  // last_phase_end_robot_state.
  const WalkPhaseTransitionData phase(4, 5);
  EXPECT_EQ(phase.test_phase, TestPhase::UNKNOWN);
  EXPECT_EQ(phase.last_phase_end_robot_state.test_phase, TestPhase::WAITING);
  EXPECT_EQ(phase.last_phase_end_time, 0.0);
  EXPECT_EQ(phase.last_phase_end_robot_state.left_leg_joint_vel.size(), 5);
  // A default RobotState has empty joint vectors, but imu_rpy_angle still reads as zero.
  const RobotState empty;
  EXPECT_EQ(empty.left_arm_joint_pos.size(), 0);
  EXPECT_TRUE(empty.imu_rpy_angle.isZero(0));
}

TEST(StateRecords, EnumerationValues) {
  EXPECT_EQ(static_cast<int>(TestPhase::EXEC_TORQUE_CMD), 4);
  // Z, YOBOT to INKEXBOT and UNKNOWN are unscoped enumerators, separate from TestPhase::UNKNOWN;
  // these values are pinned so that stored or sent numbers keep their meaning.
  EXPECT_EQ(Z, 3);
  EXPECT_EQ(YOBOT, 1);
  EXPECT_EQ(DMBOT, 2);
  EXPECT_EQ(LZBOT, 3);
  EXPECT_EQ(INKEXBOT, 4);
  EXPECT_EQ(UNKNOWN, 5);
}

TEST(StateRecords, Byte8BufferStartsAtTheLowestAddressedByte) {
  Byte8 b{};
  b.udata = 0x0807060504030201ull;
  uint8_t first = 0;
  // Copying the first byte through memcpy gives the byte at the lowest address, which must be the
  // same one buffer[0] names.
  std::memcpy(&first, &b, 1);
  EXPECT_EQ(b.buffer[0], first);
  EXPECT_EQ(b.buffer[0], 0x01);  // little-endian targets (x86-64, arm64)
}

TEST(StateRecords, NewMotorRecordAndParametersAreZero) {
  const legged::VoraMotorData m;
  // The eight double fields are summed and the sum is compared with zero.
  EXPECT_EQ(m.pos_ + m.vel_ + m.tau_ + m.pos_des_ + m.vel_des_ + m.kp_ + m.kd_ + m.ff_, 0.0);
  EXPECT_EQ(m.error_, 0);
  EXPECT_EQ(m.temperature_, 0);
  const RemoteUserParameter p;
  EXPECT_EQ(p.MainThreadPeriod + p.Kp + p.Kd + p.NonZeroAngle + p.TorCmdValue + p.InerpolateTime +
                p.TorExecTime,
            0.0);
  const RobotModel model;
  // A default model has robot_type 1 and 18 joint freedoms.
  EXPECT_EQ(model.robot_type, 1);
  EXPECT_EQ(model.total_joint_freedom, 18);
}

}  // namespace
