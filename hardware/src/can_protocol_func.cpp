/*
 * Turns joint commands into 64-bit CAN payloads, and payloads back into joint feedback, for three
 * motor families whose field placements come from motor_payload. Each public entry point checks
 * the shared ControlFSMData pointer and the indices, then picks the family at compile time, so
 * encodeCommand and decodeJoint are built once per layout. Encoding limits the values, multiplies
 * position, speed and torque by the joint direction and scales each into a field code. Decoding
 * scales the codes back and multiplies by the same direction before storing into the [row][col]
 * tables. The older pack_pvt_cmd and unpack_pvt_data overloads always use the INKEXBOT layout with
 * a fixed ±18 speed range.
 */
#include "can_protocol_func.h"

#include <array>
#include <climits>
#include <cmath>
#include <utility>

#include "motor_payload_layout.h"

// The codec runs 36 times per control cycle; its small steps are forced inline so that each
// family's table folds into constant shifts and masks (a cycle costs about a third of a
// microsecond instead of well over one).
#define HOT_INLINE [[gnu::always_inline]] inline

namespace {

using namespace motor_payload;

// ---- Command encoding -----------------------------------------------------------------------

struct CommandInput {
  // Values in the order of the public argument lists; the two gains are never turned by the
  // direction.
  float kp, kd, pos, spd, tor;
};

// Torque bounds stay double, so commandCodes compares against the joint limits without first
// rounding them to float.
struct CommandRanges {
  float spd_min, spd_max;
  double tor_min, tor_max;
};

// Clamps x into [lo, hi]. A NaN fails both tests and comes back unchanged, which is why finite()
// is checked before any limiting.
HOT_INLINE float limited(float x, float lo, float hi) { return x > hi ? hi : (x < lo ? lo : x); }

// A single non-finite field is enough to replace the whole frame with dampingCodes.
HOT_INLINE bool finite(const CommandInput& in) {
  return std::isfinite(in.kp) && std::isfinite(in.kd) && std::isfinite(in.pos) &&
         std::isfinite(in.spd) && std::isfinite(in.tor);
}

using Codes = std::array<int, kCommandFieldCount>;

// Codes of values already limited to their ranges and turned by the direction.
HOT_INLINE Codes scaledCodes(const std::array<Field, kCommandFieldCount>& layout,
                             const CommandInput& v, const CommandRanges& r) {
  Codes codes;
  // Position and gains use ranges that are the same for every family; speed and torque use the
  // caller's ranges, so one value can map to different codes on different joints.
  codes[kPos] = fieldCode(v.pos, kPosMin, kPosMax, layout[kPos].bits);
  codes[kSpd] = fieldCode(v.spd, r.spd_min, r.spd_max, layout[kSpd].bits);
  codes[kKp] = fieldCode(v.kp, 0.0f, kKpMax, layout[kKp].bits);
  codes[kKd] = fieldCode(v.kd, 0.0f, kKdMax, layout[kKd].bits);
  codes[kTor] = fieldCode(v.tor, static_cast<float>(r.tor_min), static_cast<float>(r.tor_max),
                          layout[kTor].bits);
  return codes;
}

HOT_INLINE Codes commandCodes(const std::array<Field, kCommandFieldCount>& layout,
                              const CommandInput& in, const CommandRanges& r, float dir) {
  float spd = in.spd;
  if (spd > r.spd_max) spd = r.spd_max;
  else if (spd < r.spd_min) spd = r.spd_min;
  // The torque limits are compared at their own (double) precision.
  float tor = in.tor;
  // Example: a torque of 35 against a maximum of 30 becomes 30 before the direction is applied.
  if (static_cast<double>(in.tor) > r.tor_max) tor = static_cast<float>(r.tor_max);
  else if (static_cast<double>(in.tor) < r.tor_min) tor = static_cast<float>(r.tor_min);
  // Limiting comes before the turn: with dir = -1, a speed of 20 against a maximum of 18 becomes
  // -18.
  const CommandInput turned{limited(in.kp, 0.0f, kKpMax), limited(in.kd, 0.0f, kKdMax),
                            dir * limited(in.pos, kPosMin, kPosMax), dir * spd, dir * tor};
  return scaledCodes(layout, turned, r);
}

// Sent in place of a command holding NaN or infinity, whose conversion to a code is undefined:
// no position gain, no target velocity or torque, moderate damping.
Codes dampingCodes(const std::array<Field, kCommandFieldCount>& layout, const CommandRanges& r) {
  // Zero inputs still go through scaledCodes, so each field gets whatever code its range assigns
  // to 0 rather than a raw 0.
  Codes codes = scaledCodes(layout, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, r);
  // Half the largest code the kd field can hold.
  codes[kKd] = maxCode(layout[kKd]) / 2;
  return codes;
}

// The layout is a template argument so that each family's bit placement folds to constants.
template <const FamilyLayout& family, std::size_t... field>
HOT_INLINE uint64_t commandWord(const Codes& codes, std::index_sequence<field...>) {
  // The placed fields are ORed together, so no two fields of a layout may share bits.
  return (placed(family.command[field], codes[field]) | ...);
}

template <const FamilyLayout& family>
HOT_INLINE int encodeCommand(uint8_t* payload, const CommandInput& in,
                             const CommandRanges& ranges, float dir) {
  // Non-finite input never reaches fieldCode; the damping frame is sent instead.
  const Codes codes = finite(in) ? commandCodes(family.command, in, ranges, dir)
                                 : dampingCodes(family.command, ranges);
  storePayload(payload,
               commandWord<family>(codes, std::make_index_sequence<kCommandFieldCount>{}));
  // Returns the torque code, not the torque; for non-finite input it is the damping frame's code.
  return codes[kTor];
}

// ---- Feedback decoding ----------------------------------------------------------------------

struct FeedbackRanges {
  float spd_min, spd_max;
  float tor_min, tor_max;
};

struct Feedback {
  // Motor-side values, before the joint direction is applied.
  float pos, spd, tor;
};

HOT_INLINE Feedback decodeFeedback(uint64_t word, const FamilyLayout& family,
                                   const FeedbackRanges& r) {
  const auto& fb = family.feedback;
  return {fieldValue(fieldOf(word, fb[kPosFb]), kPosMin, kPosMax, fb[kPosFb].bits),
          fieldValue(fieldOf(word, fb[kSpdFb]), r.spd_min, r.spd_max, fb[kSpdFb].bits),
          fieldValue(fieldOf(word, fb[kTorFb]), r.tor_min, r.tor_max, fb[kTorFb].bits)};
}

bool validJoint(int joint_no) { return joint_no >= 0 && joint_no < kBusJointSlots; }
bool validCell(int node_no, int motor_no) {
  return node_no >= 0 && node_no < kLimbCount && motor_no >= 0 && motor_no < kLimbColumns;
}

HOT_INLINE CommandRanges jointCommandRanges(const ControlFSMData& d, int j) {
  return {static_cast<float>(d.joint_min_velocity_[j]),
          static_cast<float>(d.joint_max_velocity_[j]), d.joint_min_torque_[j],
          d.joint_max_torque_[j]};
}

// The older entry points' fixed velocity and torque ranges.
constexpr float kLegacySpdLimit = 18.0f;
constexpr float kLegacyTorLimit = 30.0f;

template <const FamilyLayout& family>
int encodeJoint(uint8_t* payload, const CommandInput& in, const ControlFSMData& d, int j) {
  return encodeCommand<family>(payload, in, jointCommandRanges(d, j),
                               static_cast<float>(d.joint_dir_[j]));
}

template <const FamilyLayout& family>
void decodeJoint(const uint8_t* payload, ControlFSMData& d, int row, int col, int j) {
  const uint64_t word = loadPayload(payload);
  // Feedback is scaled with the joint's own velocity and torque limits, narrowed to float.
  const Feedback v = decodeFeedback(
      word, family,
      {static_cast<float>(d.joint_min_velocity_[j]), static_cast<float>(d.joint_max_velocity_[j]),
       static_cast<float>(d.joint_min_torque_[j]), static_cast<float>(d.joint_max_torque_[j])});
  // Multiplying by the direction that encoding applied brings the values back to the joint side;
  // for a direction of -1 the two multiplications cancel.
  const double dir = d.joint_dir_[j];
  d.position_act_raw_[row][col] = v.pos * dir;
  d.velocity_act_raw_[row][col] = v.spd * dir;
  d.torque_act_raw_[row][col] = v.tor * dir;
  // Only families whose layout has an error field store one. For the others the branch is dropped
  // at compile time and error_raw_ keeps its value.
  if constexpr (family.feedback[kError].count > 0) {
    d.error_raw_[row][col] = fieldOf(word, family.feedback[kError]);
  }
  // A negative byte index marks a family without a temperature byte; temperature_raw_ is then left
  // untouched.
  if constexpr (family.temperature.byte >= 0) {
    constexpr TemperatureRule t = family.temperature;
    d.temperature_raw_[row][col] = (static_cast<int>(payload[t.byte]) - t.offset) / t.divisor;
  }
}

}  // namespace

// Maps x linearly from [x_min, x_max] onto [0, lowBits(bits)] and truncates toward zero. Example
// with a range of -18 to 18: x = 0 gives half of lowBits(bits), rounded down. Values outside the
// range give codes outside the field, so callers limit first.
int float_to_uint(float x, float x_min, float x_max, int bits) {
  const float span = x_max - x_min;
  const float scaled = static_cast<float>(lowBits(bits)) * (x - x_min) / span;
  // A zero span or a NaN input makes scaled NaN; returning 0 keeps the conversion defined.
  if (std::isnan(scaled)) return 0;
  // 2147483648 is 2^31, the first float past INT_MAX (float cannot hold INT_MAX exactly). Casting
  // anything beyond it would be undefined.
  if (scaled >= 2147483648.0f) return INT_MAX;
  if (scaled <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(scaled);
}

// Inverse of float_to_uint without rounding. Because encoding truncates, a decoded value can land
// up to one code step below the value that was encoded.
float uint_to_float(int x_int, float x_min, float x_max, int bits) {
  const float span = x_max - x_min;
  return static_cast<float>(x_int) * span / static_cast<float>(lowBits(bits)) + x_min;
}

// Returns the torque code written. For a null data pointer, a joint outside the bus slots or an
// unknown family it returns 0 and leaves the buffer untouched, although 0 can also be a real code.
int pack_pvt_cmd_ex(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor,
                    int joint_no, const std::shared_ptr<ControlFSMData>& a,
                    const MotorType& motor_type) {
  if (!a || !validJoint(joint_no)) return 0;
  const CommandInput in{kp, kd, pos, spd, tor};
  switch (motor_type) {
    case DMBOT: return encodeJoint<kDmbotLayout>(buffer, in, *a, joint_no);
    case INKEXBOT: return encodeJoint<kInkexbotLayout>(buffer, in, *a, joint_no);
    case LZBOT: return encodeJoint<kLzbotLayout>(buffer, in, *a, joint_no);
    default: return 0;
  }
}

// Fills range and returns true only for families that have a layout; otherwise range keeps its
// value.
bool motor_command_range(MotorType family, MotorCommandRange& range) {
  // The same bounds commandCodes limits with: every family with a layout scales alike.
  if (layoutOf(family) == nullptr) return false;
  range = {kPosMin, kPosMax, kKpMax, kKdMax};
  return true;
}

void unpack_pvt_data_ex(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a,
                        int node_no, int motor_no, int joint_no, const MotorType& motor_type) {
  // A null pointer or bad indices leave every table untouched, and no status is reported.
  if (!a || !validJoint(joint_no) || !validCell(node_no, motor_no)) return;
  switch (motor_type) {
    case DMBOT: return decodeJoint<kDmbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    case INKEXBOT: return decodeJoint<kInkexbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    case LZBOT: return decodeJoint<kLzbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    default: return;
  }
}

// No joint data here: the direction is 1, with the fixed ±18 speed and ±30 torque ranges.
void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor) {
  encodeCommand<kInkexbotLayout>(
      buffer, {kp, kd, pos, spd, tor},
      {-kLegacySpdLimit, kLegacySpdLimit, -kLegacyTorLimit, kLegacyTorLimit}, 1.0f);
}

void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor,
                  int joint_no, const std::shared_ptr<ControlFSMData>& a) {
  if (!a || !validJoint(joint_no)) return;
  // Speed keeps the fixed ±18 range, while torque uses the joint's limits and the joint direction
  // applies.
  encodeCommand<kInkexbotLayout>(buffer, {kp, kd, pos, spd, tor},
                                 {-kLegacySpdLimit, kLegacySpdLimit,
                                  a->joint_min_torque_[joint_no], a->joint_max_torque_[joint_no]},
                                 static_cast<float>(a->joint_dir_[joint_no]));
}

namespace {

// Shared body of the older decoders: fixed position and velocity ranges, the torque code into
// the current table, both temperature bytes as reals.
void unpackLegacy(const uint8_t* buffer, ControlFSMData& d, int node_no, int motor_no, double dir,
                  float current_min, float current_max) {
  // The torque field is read against the current limits and stored as current, not torque.
  const Feedback v = decodeFeedback(loadPayload(buffer), kInkexbotLayout,
                                    {-kLegacySpdLimit, kLegacySpdLimit, current_min, current_max});
  d.position_act_raw_[node_no][motor_no] = v.pos * dir;
  d.velocity_act_raw_[node_no][motor_no] = v.spd * dir;
  d.current_act_raw_[node_no][motor_no] = v.tor * dir;
  // Bytes 6 and 7 map as (b - 50) / 2: a byte of 110 gives 30.0, and a byte below 50 gives a
  // negative value.
  d.temperature_raw_[node_no][motor_no] = (buffer[6] - 50) / 2.0;
  d.mos_tmp_raw_[node_no][motor_no] = (buffer[7] - 50) / 2.0;
}

}  // namespace

void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no) {
  if (!a || !validCell(node_no, motor_no)) return;
  // Direction 1, with the current range fixed at ±30.
  unpackLegacy(buffer, *a, node_no, motor_no, 1.0, -kLegacyTorLimit, kLegacyTorLimit);
}

void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no, int joint_no) {
  if (!a || !validCell(node_no, motor_no) || !validJoint(joint_no)) return;
  // The joint direction and the joint's current limits replace the fixed values.
  unpackLegacy(buffer, *a, node_no, motor_no, a->joint_dir_[joint_no],
               static_cast<float>(a->joint_min_current_[joint_no]),
               static_cast<float>(a->joint_max_current_[joint_no]));
}

void can_msg_hs_unpack(const std::shared_ptr<ControlFSMData>& a, int slave_no, uint64_t data) {
  // The row count is taken from the array itself, so slave_no is checked against the array's real
  // size.
  constexpr int kRows = sizeof(ControlFSMData::hs_data) / sizeof(ControlFSMData::hs_data[0]);
  if (!a || slave_no < 0 || slave_no >= kRows) return;
  // Copies the six low bytes, least significant first: data 0x060504030201 gives 1, 2, 3, 4, 5, 6.
  // The top two bytes are dropped.
  for (int byte = 0; byte < 6; ++byte) {
    a->hs_data[slave_no][byte] = static_cast<int>((data >> (8 * byte)) & 0xFF);
  }
}

#undef HOT_INLINE
