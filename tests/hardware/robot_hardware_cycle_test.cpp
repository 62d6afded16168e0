// The read-write cycle of the hardware singleton, end to end on the virtual segment: commands
// through the joint map and the codec into the boards' slots and the simulated motors, and the
// motors' feedback back into the joint states.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "allocation_counter.h"
#include "bus_test_support.h"
#include "can_protocol_func.h"
#include "rt_ethercat.h"
#include "robot_hardware_test_support.h"
#include "virtual_segment_control.h"

namespace {

using hardware_test::facadePerMotor;
using hardware_test::motorSlotOf;
using hardware_test::runCycle;
using legged::kJointCount;
using legged::kJointMap;
using legged::MotorCmd;
using legged::RobotHardware;

// One step of the 16-bit position code, and of the coarsest 12-bit velocity and torque codes.
constexpr double kPositionStep = 25.0 / 65535.0;
// These are used as tolerances: 60 over 4095 is about 0.0147 per velocity step, and 120 over 4095
// about 0.0293 per torque step.
constexpr double kVelocityStep = 60.0 / 4095.0;
constexpr double kTorqueStep = 120.0 / 4095.0;

// Copies the 64-bit slot value's bytes in host memory order, so that the result compares byte for
// byte with the codec's output.
std::array<std::uint8_t, 8> bytesOf(std::uint64_t slot_value) {
  std::array<std::uint8_t, 8> bytes{};
  std::memcpy(bytes.data(), &slot_value, bytes.size());
  return bytes;
}

std::array<std::uint8_t, 8> commandBytesOf(int joint) {
  const auto [slave, slot] = motorSlotOf(joint);
  return bytesOf(virtual_segment::command_payload(slave, slot));
}

// The payload the codec makes of a command already in motor orientation (before joint_dir_).
std::array<std::uint8_t, 8> codecPayload(int joint, float kp, float kd, float pos, float vel,
                                         float tau) {
  std::array<std::uint8_t, 8> bytes{};
  // Encodes with the joint's bus id and motor family from kJointMap and the shared control data,
  // the same inputs the write path uses.
  pack_pvt_cmd_ex(bytes.data(), kp, kd, pos, vel, tau, kJointMap[joint].bus_id, control_fsm_data,
                  kJointMap[joint].family);
  return bytes;
}

virtual_segment::MotorSnapshot motorOf(int joint) {
  const auto [slave, slot] = motorSlotOf(joint);
  return virtual_segment::motor_snapshot(slave, slot);
}

// The bus's link check runs beside these tests: a report of its pass over the healthy bus (it
// walks the slaves until the first exchange) may land in any capture, so exact texts leave it out.
class HardwareCycle : public testing::Test {
 protected:
  // hw is bound in the member initializer, so Instance() is called when the fixture is built,
  // before startHardware runs.
  void SetUp() override { ASSERT_TRUE(hardware_test::startHardware()); }
  RobotHardware& hw = *RobotHardware::Instance();
};

TEST_F(HardwareCycle, SetJointReachesItsBoardSlotAsExactPayload) {
  // Reading first resets the stored commands, so only this set_joint differs from damping.
  hw.read();
  hw.set_joint(MotorCmd{0.3, 0.0, 0.0, 20.0, 1.0, 9});  // arm_r1_joint, direction -1
  hw.write();

  // second_mcu motor_7, bus joint 0, DMBOT: position -0.3 (code 31981), kp 20 (163), kd 1 (819).
  const auto sent = bytesOf(virtual_segment::command_payload(2, 7));
  // The example configuration's sign for bus joint 0 is +1, so the negation seen here comes from
  // the joint's own direction.
  ASSERT_EQ(control_fsm_data->joint_dir_[0], 1.0) << "example configuration";
  // The position reaches the codec as -0.3: (-0.3 + 12.5) / 25 × 65535 ≈ 31981.
  EXPECT_EQ(sent, codecPayload(9, 20.0f, 1.0f, -0.3f, 0.0f, 0.0f));
  // 31981 is 0x7CED, high byte first.
  EXPECT_EQ(sent[0], 0x7C);
  EXPECT_EQ(sent[1], 0xED);
  EXPECT_EQ(sent[3] & 0x0F, 0x0);
  // kp 163 is 0x0A3 and kd 819 is 0x333; these bytes and nibbles carry them, while the velocity
  // nibble is zero.
  EXPECT_EQ(sent[4], 0xA3);
  EXPECT_EQ(sent[5], 0x33);
  EXPECT_EQ(sent[6] >> 4, 0x3);

  // The next read returns the stored command to damping: all zero but kd 0.1.
  hw.read();
  const MotorCmd reset = hw.get_joint_cmd()[9];
  EXPECT_EQ(reset.pos, 0.0);
  EXPECT_EQ(reset.vel, 0.0);
  EXPECT_EQ(reset.tau, 0.0);
  EXPECT_EQ(reset.kp, 0.0);
  EXPECT_EQ(reset.kd, 0.1);
}

TEST_F(HardwareCycle, EveryJointsCommandReachesItsOwnMotorWithBothSigns) {
  hw.read();
  for (int i = 0; i < kJointCount; ++i) {
    // (i - 9) and (i - 8) make velocity and torque negative for the low joints and positive for
    // the high ones, while kp and kd rise with i so that a command sent to the wrong motor is
    // caught.
    hw.set_joint(MotorCmd{0.05 * (i + 1), 0.1 * (i - 9), 0.5 * (i - 8), 10.0 + i, 0.5 + 0.1 * i,
                          static_cast<std::uint16_t>(i)});
  }
  const auto stored = hw.get_joint_cmd();
  hw.write();  // the motors decode the command in the exchange that ends the write

  for (int i = 0; i < kJointCount; ++i) {
    SCOPED_TRACE(kJointMap[i].name);
    EXPECT_EQ(stored[i].motor_id, i);
    // This is the joint's sign between the joint state and motor orientation, and it is applied to
    // position, velocity and torque.
    const double sign = facadePerMotor(i);
    const virtual_segment::MotorSnapshot motor = motorOf(i);
    ASSERT_TRUE(motor.commanded);
    EXPECT_NEAR(motor.command.position, sign * 0.05 * (i + 1), kPositionStep);
    EXPECT_NEAR(motor.command.velocity, sign * 0.1 * (i - 9), kVelocityStep);
    EXPECT_NEAR(motor.command.torque, sign * 0.5 * (i - 8), kTorqueStep);
    // kp and kd have their own coarse codes, hence the looser tolerances.
    EXPECT_NEAR(motor.command.kp, 10.0 + i, 0.25);
    EXPECT_NEAR(motor.command.kd, 0.5 + 0.1 * i, 0.02);
  }
}

TEST_F(HardwareCycle, TorqueOfAReversedJointReachesTheCodecNegated) {
  // leg_l1_joint: direction_motor -1, configured direction +1.
  ASSERT_EQ(facadePerMotor(4), -1.0);
  hw.read();
  hw.set_joint(MotorCmd{0.0, 0.0, 2.0, 0.0, 0.0, 4});
  hw.write();
  // The torque +2 is negated by the joint's -1 before encoding.
  EXPECT_EQ(commandBytesOf(4), codecPayload(4, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f));
}

TEST_F(HardwareCycle, TargetsGoOutUnguardedInThisBuild) {
  // Only the older library softens the robot for a far target or holds a joint at its limit.
  hw.read();
  // 3.5 is stored and sent as given with kp 20; no softening or clamping applies.
  hw.set_joint(MotorCmd{3.5, 0.0, 0.0, 20.0, 1.0, 0});
  hw.write();
  EXPECT_EQ(hw.get_joint_cmd()[0].pos, 3.5);
  EXPECT_NEAR(motorOf(0).command.kp, 20.0, 0.25);
  EXPECT_NEAR(motorOf(0).command.position, facadePerMotor(0) * 3.5, kPositionStep);
}

TEST_F(HardwareCycle, CycleWithoutSetJointSendsDampingToAll18) {
  // runCycle begins with a read, which replaces this command with damping.
  hw.set_joint(MotorCmd{1.0, 1.0, 1.0, 50.0, 2.0, 3});  // overwritten by the read's reset
  runCycle();
  for (int i = 0; i < kJointCount; ++i) {
    SCOPED_TRACE(kJointMap[i].name);
    // Each joint's slot carries exactly the codec's damping payload: kp 0, kd 0.1, and position,
    // velocity and torque all 0.
    EXPECT_EQ(commandBytesOf(i), codecPayload(i, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f));
  }
  for (const MotorCmd& command : hw.get_joint_cmd()) {
    EXPECT_EQ(command.kp, 0.0);
    EXPECT_EQ(command.kd, 0.1);
    EXPECT_EQ(command.pos, 0.0);
  }
}

TEST_F(HardwareCycle, UnwiredSlotsStayZero) {
  for (int i = 0; i < kJointCount; ++i) hw.set_joint(MotorCmd{0.2, 0, 0, 30, 1, static_cast<std::uint16_t>(i)});
  runCycle();
  // These board and slot pairs have no joint mapped to them; they get a zero payload and have no
  // simulated motor, so a snapshot of one throws.
  const int unwired[][2] = {{1, 3}, {2, 3}, {2, 8}, {2, 9}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9}};
  for (const auto& [slave, slot] : unwired) {
    EXPECT_EQ(virtual_segment::command_payload(slave, slot), 0u) << slave << "/" << slot;
    EXPECT_THROW(virtual_segment::motor_snapshot(slave, slot), std::out_of_range);
  }
}

TEST_F(HardwareCycle, FirstReadSendsHandshakeOneAndControlWordOne) {
  // The first read starts the handshake at 1 and sets control word 1 on all three boards.
  hw.read();
  EXPECT_EQ(control_fsm_data->control_word_, 1);
  for (Medulla* board : {node_1, node_2, node_3}) {
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->medulla_cmd_.hs, 1u);
    EXPECT_EQ(board->medulla_cmd_.control_word, 1);
  }
  hw.write();
  // The output images, slaves 1 to 3, begin with the MedullaCommand that was written, so the copy
  // reads back what went onto the bus.
  for (int slave = 1; slave <= 3; ++slave) {
    const std::vector<std::uint8_t> image = virtual_segment::output_image(slave);
    MedullaCommand sent{};
    std::memcpy(&sent, image.data(), sizeof sent);
    EXPECT_EQ(sent.hs, 1u);
    EXPECT_EQ(sent.control_word, 1);
  }
  // The board echoes hs 1, and the read moves the command on to 2.
  hw.read();
  EXPECT_EQ(node_2->medulla_data_.hs, 1u) << "the board echoes the handshake it was sent";
  EXPECT_EQ(node_2->medulla_cmd_.hs, 2u);
}

TEST_F(HardwareCycle, SimulatedPositionReachesJointStateWithBothSigns) {
  for (int i = 0; i < kJointCount; ++i) {
    const auto [slave, slot] = motorSlotOf(i);
    // 0.1(i + 1) - 0.85 runs from -0.75 to 0.95, so positions of both signs are set.
    virtual_segment::set_motor_position(slave, slot, 0.1 * (i + 1) - 0.85);
  }
  runCycle();  // the exchange reports the new positions
  // This read picks up the positions reported by the exchange.
  hw.read();
  const auto states = hw.get_joint_state();
  int reversed = 0;
  for (int i = 0; i < kJointCount; ++i) {
    SCOPED_TRACE(kJointMap[i].name);
    EXPECT_NEAR(states[i].pos, facadePerMotor(i) * (0.1 * (i + 1) - 0.85), kPositionStep);
    EXPECT_EQ(states[i].motor_id, i);
    if (facadePerMotor(i) < 0) ++reversed;
  }
  // At least one reversed joint and one unreversed joint mean both sign paths are covered.
  EXPECT_GT(reversed, 0);
  EXPECT_LT(reversed, kJointCount);
}

TEST_F(HardwareCycle, RawPositionOnLeftHipReadsNegatedAtTheFacade) {
  virtual_segment::set_motor_position(1, 1, 0.5);  // first_mcu motor_1: bus joint 13
  runCycle();
  hw.read();
  // The raw table keeps the motor's value; only the joint state is negated, and facade joint 4 is
  // bus joint 13.
  EXPECT_NEAR(control_fsm_data->position_act_raw_[3][0], 0.5, kPositionStep);
  EXPECT_NEAR(hw.get_joint_state()[4].pos, -0.5, kPositionStep);
}

TEST_F(HardwareCycle, JointsStartOffTheDisconnectedValueAndASilentSlotReadsIt) {
  runCycle();
  hw.read();
  for (const legged::MotorState& state : hw.get_joint_state()) {
    // Even a healthy joint at zero must not read as the disconnected marker.
    EXPECT_FALSE(legged::isDisconnectedJointPosition(state.pos)) << state.motor_id;
  }
  const auto [slave, slot] = motorSlotOf(15);
  // After silencing joint 15's slot, the next read shows the marker for that joint only.
  virtual_segment::set_slot_silent(slave, slot, true);
  runCycle();
  hw.read();
  EXPECT_TRUE(legged::isDisconnectedJointPosition(hw.get_joint_state()[15].pos));
}

TEST_F(HardwareCycle, SimulatedJointFollowsItsPdTarget) {
  const int joint = 14;  // leg_r2_joint
  // The motor moves with the time between exchanges; a loaded machine may space them widely.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  double position = 0.0;
  // Each pass reads, stops within 0.01 of 0.4, otherwise sends a PD target with kp 40 and kd 1;
  // the 10 s deadline bounds the loop.
  while (std::chrono::steady_clock::now() < deadline) {
    hw.read();
    position = hw.get_joint_state()[joint].pos;
    if (std::abs(position - 0.4) < 0.01) break;
    hw.set_joint(MotorCmd{0.4, 0.0, 0.0, 40.0, 1.0, joint});
    hw.write();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NEAR(position, 0.4, 0.01);
}

TEST_F(HardwareCycle, ImuSampleCarriesTheScalarPartLast) {
  runCycle();
  hw.read();
  const legged::VoraImuData upright = hw.get_imu_data();
  // The orientation is stored x, y, z, w, so upright is {0, 0, 0, 1}.
  EXPECT_EQ(upright.ori, (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));

  const double w = 0.9, x = 0.1, y = -0.2, z = 0.3;
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  // The quaternion is normalised before it is given to the simulated IMU.
  virtual_segment::set_imu_attitude(w / n, x / n, y / n, z / n);
  virtual_segment::set_imu_rates(0.5, -0.25, 0.125);
  runCycle();
  hw.read();
  const legged::VoraImuData tilted = hw.get_imu_data();
  // The attitude passes through float, so the expected values are rounded to float first; the
  // scalar w lands at index 3.
  EXPECT_EQ(tilted.ori[0], static_cast<double>(static_cast<float>(x / n)));
  EXPECT_EQ(tilted.ori[1], static_cast<double>(static_cast<float>(y / n)));
  EXPECT_EQ(tilted.ori[2], static_cast<double>(static_cast<float>(z / n)));
  EXPECT_EQ(tilted.ori[3], static_cast<double>(static_cast<float>(w / n)));
  // 0.5, -0.25 and 0.125 are exact in float, so the rates compare exactly.
  EXPECT_EQ(tilted.angular_vel, (std::array<double, 3>{0.5, -0.25, 0.125}));
  // The acceleration is copied from the board's record and widened to double.
  EXPECT_EQ(tilted.linear_acc[0], static_cast<double>(imu_rc->imu_rc_data_.acc_x));
  EXPECT_EQ(tilted.linear_acc[2], static_cast<double>(imu_rc->imu_rc_data_.acc_z));
  EXPECT_EQ(tilted.ori_cov, upright.ori_cov) << "read leaves the covariances alone";
}

TEST_F(HardwareCycle, ImuCovariancesAfterInit) {
  // These covariances are set at start-up: 0.0012 and 0.0004 on the diagonals, and zero for
  // acceleration.
  const legged::VoraImuData imu = RobotHardware::Instance()->get_imu_data();
  const std::array<double, 9> ori{0.0012, 0, 0, 0, 0.0012, 0, 0, 0, 0.0012};
  const std::array<double, 9> rate{0.0004, 0, 0, 0, 0.0004, 0, 0, 0, 0.0004};
  EXPECT_EQ(imu.ori_cov, ori);
  EXPECT_EQ(imu.angular_vel_cov, rate);
  EXPECT_EQ(imu.linear_acc_cov, (std::array<double, 9>{}));
}

// Temperatures as the motor families encode them, and the whole degrees the joint state shows.
struct TemperatureCase {
  int joint;
  double celsius;
  int shown;
};

TEST_F(HardwareCycle, TemperatureIsTruncatedTowardZero) {
  const TemperatureCase cases[] = {
      {4, 36.5, 36},   // INKEXBOT half degrees: byte 123, (123 - 50) / 2
      {5, -0.5, 0},    // byte 49: -1 / 2 truncates to 0
      {6, -1.0, -1},   // byte 48
      {0, 40.0, 40},   // DMBOT whole degrees
  };
  for (const TemperatureCase& c : cases) {
    const auto [slave, slot] = motorSlotOf(c.joint);
    virtual_segment::set_motor_temperature(slave, slot, c.celsius);
  }
  // Slave 1, slot 7 is facade joint 10, whose error is checked below.
  virtual_segment::set_motor_error(1, 7, 9);  // arm_r2_joint
  runCycle();
  hw.read();
  const auto states = hw.get_joint_state();
  for (const TemperatureCase& c : cases) {
    EXPECT_EQ(states[c.joint].temperature, c.shown) << kJointMap[c.joint].name << " " << c.celsius;
  }
  EXPECT_EQ(states[10].error, 9);
  // Joint 11 was given no temperature, so it shows the simulated default.
  EXPECT_EQ(states[11].temperature, 35) << "the simulated motors start at 35 degrees";
}

TEST_F(HardwareCycle, MotorIdsBeyondTheRecordsAreRefusedOnce) {
  hw.read();
  const auto before = hw.get_joint_cmd();
  StdoutCapture capture;
  // Ids 20 and 65535 are both refused, but only the first refusal is reported.
  hw.set_joint(MotorCmd{1.0, 0, 0, 10, 1, 20});
  hw.set_joint(MotorCmd{1.0, 0, 0, 10, 1, 65535});
  // Ids 18 and 19 are stored without a report.
  hw.set_joint(MotorCmd{1.0, 0, 0, 10, 1, 18});  // a spare record: stored, read by nothing
  hw.set_joint(MotorCmd{1.0, 0, 0, 10, 1, 19});
  EXPECT_EQ(bus_test::withoutLinkCheckReports(capture.text()),
            "set_joint: motor_id 20 is out of range (0-17 joints, 18-19 spare records), command "
            "ignored\n");
  const auto after = hw.get_joint_cmd();
  // None of the 18 joint commands changed.
  for (int i = 0; i < kJointCount; ++i) {
    EXPECT_EQ(after[i].pos, before[i].pos);
    EXPECT_EQ(after[i].kp, before[i].kp);
  }
  hw.write();
}

TEST_F(HardwareCycle, CyclesAllocateNothing) {
  // A cycle before counting lets any first-use allocation happen outside the measured span.
  runCycle();
  allocation_counter::start();
  for (int cycle = 0; cycle < 2000; ++cycle) {
    hw.read();
    for (int i = 0; i < kJointCount; ++i) {
      hw.set_joint(MotorCmd{0.01 * i, 0.0, 0.0, 20.0, 0.5, static_cast<std::uint16_t>(i)});
    }
    hw.write();
  }
  // 2000 cycles of read, 18 set_joint calls and write must allocate nothing.
  EXPECT_EQ(allocation_counter::stop(), 0);
}

TEST_F(HardwareCycle, MissingBoardSkipsTheCycleWithOneReport) {
  runCycle();
  const auto removed = slave_dict.at(1);
  // With key 1 gone, every cycle is skipped, and the board left at key 0 keeps its handshake.
  slave_dict.erase(1);
  const std::uint64_t hs_before = static_cast<Medulla*>(slave_dict.at(0).get())->medulla_cmd_.hs;
  StdoutCapture capture;
  for (int cycle = 0; cycle < 3; ++cycle) runCycle();
  // Three skipped cycles give one report, not three.
  EXPECT_EQ(bus_test::withoutLinkCheckReports(capture.text()),
            "hardware cycle skipped: slave table key 1 (second_mcu) holds no board of its kind\n");
  EXPECT_EQ(static_cast<Medulla*>(slave_dict.at(0).get())->medulla_cmd_.hs, hs_before);

  // Putting the board back lets the next cycle run and advance the handshake by one.
  slave_dict[1] = removed;
  runCycle();
  EXPECT_EQ(node_1->medulla_cmd_.hs, hs_before + 1) << "the cycle runs again";
}

}  // namespace
