#pragma once
// CAN payload codec of the joint motors: one 8-byte command or feedback payload per joint, in
// the bit layout of the joint's motor family (DMBOT, INKEXBOT, LZBOT; other families are
// ignored). Multi-byte codes are big-endian across the payload bytes.
//
// Call only from the control thread. No allocation, no output. Values are scaled over fixed
// ranges (position +-12.5, kp 0..500, kd 0..5) and the joint's own velocity and torque limits
// from ControlFSMData, and multiplied by the joint's direction sign.
//
// Commands are limited to their ranges before encoding, and every code is limited to its field
// after the direction is applied, so an asymmetric range can never wrap into the neighbouring
// bits. A command holding NaN or infinity is sent as a pure damping command instead: kp 0,
// position, velocity and torque at the code of zero, kd at its midpoint code.

#include "ControlFSMData.h"
#include "cppTypes.h"

#include <cstdint>
#include <memory>

// (2^bits - 1) * (x - x_min) / (x_max - x_min) in single precision, truncated toward zero. No
// clamping of x; a non-finite result gives 0 and an out-of-int result saturates.
int float_to_uint(float x, float x_min, float x_max, int bits);

// x_int * (x_max - x_min) / (2^bits - 1) + x_min in single precision.
float uint_to_float(int x_int, float x_min, float x_max, int bits);

// Encodes one joint command for bus joint `joint_no` into `buffer` (8 bytes) and returns the
// torque code. A family without a layout, an empty `a` or a joint id outside 0..19 leaves
// `buffer` untouched and returns 0. LZBOT payloads carry no torque.
int pack_pvt_cmd_ex(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor,
                    int joint_no, const std::shared_ptr<ControlFSMData>& a,
                    const MotorType& motor_type);

// What the codec can send a motor of one family: the bounds each command field is limited to
// before encoding (position in rad, before the joint's direction is applied; kp and kd from 0). A
// value beyond them reaches the motor as the bound.
struct MotorCommandRange {
  float pos_min;
  float pos_max;
  float kp_max;
  float kd_max;
};

// The command ranges of `family`; false, leaving `range` as it was, for a family the codec
// encodes nothing for. For code that must refuse values the motors cannot take instead of letting
// them be clamped every cycle (the policy loads).
bool motor_command_range(MotorType family, MotorCommandRange& range);

// Decodes one feedback payload into row `node_no`, column `motor_no` of the measured tables,
// with the limits and direction of bus joint `joint_no`. Error code and temperature exist for
// DMBOT and INKEXBOT only. Other families and indices outside the tables write nothing.
void unpack_pvt_data_ex(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a,
                        int node_no, int motor_no, int joint_no, const MotorType& motor_type);

// Earlier entry points in the INKEXBOT layout; nothing in the system calls them.
// Fixed ranges, no direction: velocity +-18, torque +-30.
void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor);
// Torque over the joint's torque range; position, velocity and torque take the joint's direction.
void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor,
                  int joint_no, const std::shared_ptr<ControlFSMData>& a);
// Fixed ranges; the torque code goes to current_act_raw_ over +-30, temperatures as reals.
void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no);
// As above, with the joint's direction and the torque code over the joint's current range.
void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no, int joint_no);
// The six low-order bytes of `data`, least significant first, into row `slave_no` of hs_data.
void can_msg_hs_unpack(const std::shared_ptr<ControlFSMData>& a, int slave_no, uint64_t data);
