#include "can_protocol_func.h"

#include <array>
#include <climits>
#include <cmath>
#include <utility>

// The codec runs 36 times per control cycle; its small steps are forced inline so that each
// family's table folds into constant shifts and masks (a cycle costs about a third of a
// microsecond instead of well over one).
#define HOT_INLINE [[gnu::always_inline]] inline

namespace {

// ---- Bit layouts --------------------------------------------------------------------------
// A field's code is split into at most two slices; each slice puts code bits hi..lo into one
// payload byte, starting at bit `byte_lo` of that byte. The tables below are the only place
// where the families' layouts are written down.

struct BitSlice {
  int byte;
  int code_hi;
  int code_lo;
  int byte_lo;
};

struct Field {
  int bits;   // code width
  int count;  // slices carried in the payload; 0 = the code is not sent
  BitSlice slice[2];
};

constexpr Field code(int bits) { return {bits, 0, {}}; }
constexpr Field code(int bits, BitSlice a) { return {bits, 1, {a, {}}}; }
constexpr Field code(int bits, BitSlice a, BitSlice b) { return {bits, 2, {a, b}}; }

enum CommandField { kPos, kSpd, kKp, kKd, kTor, kCommandFieldCount };
enum FeedbackField { kError, kPosFb, kSpdFb, kTorFb, kFeedbackFieldCount };

// Temperature = (payload[byte] - offset) / divisor in integer arithmetic; byte < 0: none.
struct TemperatureRule {
  int byte;
  int offset;
  int divisor;
};

struct FamilyLayout {
  std::array<Field, kCommandFieldCount> command;
  std::array<Field, kFeedbackFieldCount> feedback;
  TemperatureRule temperature;
};

constexpr FamilyLayout kDmbotLayout{
    {{
        code(16, {0, 15, 8, 0}, {1, 7, 0, 0}),   // pos
        code(12, {2, 11, 4, 0}, {3, 3, 0, 4}),   // spd
        code(12, {3, 11, 8, 0}, {4, 7, 0, 0}),   // kp
        code(12, {5, 11, 4, 0}, {6, 3, 0, 4}),   // kd
        code(12, {6, 11, 8, 0}, {7, 7, 0, 0}),   // tor
    }},
    {{
        code(4, {0, 3, 0, 4}),                   // error
        code(16, {1, 15, 8, 0}, {2, 7, 0, 0}),   // pos
        code(12, {3, 11, 4, 0}, {4, 3, 0, 4}),   // spd
        code(12, {4, 11, 8, 0}, {5, 7, 0, 0}),   // tor
    }},
    {7, 0, 1},
};

constexpr FamilyLayout kInkexbotLayout{
    {{
        code(16, {3, 15, 8, 0}, {4, 7, 0, 0}),   // pos
        code(12, {5, 11, 4, 0}, {6, 3, 0, 4}),   // spd
        code(12, {0, 11, 7, 0}, {1, 6, 0, 1}),   // kp
        code(9, {1, 8, 8, 0}, {2, 7, 0, 0}),     // kd
        code(12, {6, 11, 8, 0}, {7, 7, 0, 0}),   // tor
    }},
    {{
        code(4, {0, 3, 0, 4}),                   // error
        code(16, {1, 15, 8, 0}, {2, 7, 0, 0}),   // pos
        code(12, {3, 11, 4, 0}, {4, 3, 0, 4}),   // spd
        code(12, {4, 11, 8, 0}, {5, 7, 0, 0}),   // tor
    }},
    {6, 50, 2},
};

// The LZBOT command has no room for torque: its code is computed but never sent.
constexpr FamilyLayout kLzbotLayout{
    {{
        code(16, {0, 15, 8, 0}, {1, 7, 0, 0}),   // pos
        code(16, {2, 15, 8, 0}, {3, 7, 0, 0}),   // spd
        code(16, {4, 15, 8, 0}, {5, 7, 0, 0}),   // kp
        code(16, {6, 15, 8, 0}, {7, 7, 0, 0}),   // kd
        code(16),                                // tor
    }},
    {{
        code(0),                                 // no error code
        code(16, {0, 15, 8, 0}, {1, 7, 0, 0}),   // pos
        code(16, {2, 15, 8, 0}, {3, 7, 0, 0}),   // spd
        code(16, {4, 15, 8, 0}, {5, 7, 0, 0}),   // tor
    }},
    {-1, 0, 1},
};

// ---- Compile-time checks of the tables ------------------------------------------------------

constexpr int sliceWidth(const BitSlice& s) { return s.code_hi - s.code_lo + 1; }
constexpr uint64_t lowBits(int n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

constexpr uint64_t payloadMask(const Field& f) {
  uint64_t mask = 0;
  for (int i = 0; i < f.count; ++i) {
    mask |= lowBits(sliceWidth(f.slice[i])) << (8 * f.slice[i].byte + f.slice[i].byte_lo);
  }
  return mask;
}

// Every carried field sends each code bit exactly once, inside one byte.
constexpr bool wellFormed(const Field& f) {
  uint64_t code_mask = 0;
  int carried = 0;
  for (int i = 0; i < f.count; ++i) {
    const BitSlice& s = f.slice[i];
    if (s.byte < 0 || s.byte > 7 || s.byte_lo < 0 || s.byte_lo + sliceWidth(s) > 8) return false;
    code_mask |= lowBits(sliceWidth(s)) << s.code_lo;
    carried += sliceWidth(s);
  }
  return f.count == 0 || (code_mask == lowBits(f.bits) && carried == f.bits);
}

template <std::size_t N>
constexpr bool disjointAndWellFormed(const std::array<Field, N>& fields) {
  uint64_t used = 0;
  for (const Field& f : fields) {
    if (!wellFormed(f) || (used & payloadMask(f)) != 0) return false;
    used |= payloadMask(f);
  }
  return true;
}

template <std::size_t N>
constexpr uint64_t usedBits(const std::array<Field, N>& fields) {
  uint64_t used = 0;
  for (const Field& f : fields) used |= payloadMask(f);
  return used;
}

static_assert(disjointAndWellFormed(kDmbotLayout.command) &&
              usedBits(kDmbotLayout.command) == ~uint64_t{0});
// INKEXBOT leaves bits 7..5 of byte 0 zero.
static_assert(disjointAndWellFormed(kInkexbotLayout.command) &&
              usedBits(kInkexbotLayout.command) == ~uint64_t{0xE0});
static_assert(disjointAndWellFormed(kLzbotLayout.command) &&
              usedBits(kLzbotLayout.command) == ~uint64_t{0});
static_assert(disjointAndWellFormed(kDmbotLayout.feedback));
static_assert(disjointAndWellFormed(kInkexbotLayout.feedback));
static_assert(disjointAndWellFormed(kLzbotLayout.feedback));

// ---- Field access ---------------------------------------------------------------------------
// The payload is handled as a 64-bit word, bit 8*byte + n being bit n of payload byte `byte`, and
// moved in one pass: stores into the byte buffer would make the compiler reload the layout. The
// byte-by-byte spelling becomes one 64-bit access where the byte order allows.

HOT_INLINE uint64_t loadPayload(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
         uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
         uint64_t{p[7]} << 56;
}

HOT_INLINE void storePayload(uint8_t* p, uint64_t word) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
  p[4] = static_cast<uint8_t>(word >> 32);
  p[5] = static_cast<uint8_t>(word >> 40);
  p[6] = static_cast<uint8_t>(word >> 48);
  p[7] = static_cast<uint8_t>(word >> 56);
}

// Code bits of one slice at their place in the payload word, and back. Fields have at most two
// slices; spelling both out (no loop) lets a constant layout fold into constant shifts.
constexpr uint64_t toPayload(const BitSlice& s, uint64_t code) {
  return ((code >> s.code_lo) & lowBits(sliceWidth(s))) << (8 * s.byte + s.byte_lo);
}

constexpr uint64_t fromPayload(const BitSlice& s, uint64_t word) {
  return ((word >> (8 * s.byte + s.byte_lo)) & lowBits(sliceWidth(s))) << s.code_lo;
}

HOT_INLINE uint64_t placed(const Field& f, int code) {
  const uint64_t c = static_cast<uint64_t>(code);
  return (f.count > 0 ? toPayload(f.slice[0], c) : 0) | (f.count > 1 ? toPayload(f.slice[1], c) : 0);
}

HOT_INLINE int fieldOf(uint64_t word, const Field& f) {
  return static_cast<int>((f.count > 0 ? fromPayload(f.slice[0], word) : 0) |
                          (f.count > 1 ? fromPayload(f.slice[1], word) : 0));
}

// ---- Scaling ----------------------------------------------------------------------------------

// float_to_uint limited to the field: a direction of -1 over an asymmetric range can leave the
// range, and the code must still fit its field rather than lose its high bits in the packing.
// Limiting the quotient before the truncation equals limiting the code after it, and keeps the
// NaN of a zero span away from the conversion.
HOT_INLINE int fieldCode(float x, float x_min, float x_max, int bits) {
  const float top = static_cast<float>(lowBits(bits));
  float q = top * (x - x_min) / (x_max - x_min);
  q = q > 0.0f ? q : 0.0f;
  q = q < top ? q : top;
  return static_cast<int>(q);
}

// uint_to_float, in the same order of single-precision steps.
HOT_INLINE float fieldValue(int code, float x_min, float x_max, int bits) {
  return static_cast<float>(code) * (x_max - x_min) / static_cast<float>(lowBits(bits)) + x_min;
}

int maxCode(const Field& f) { return static_cast<int>(lowBits(f.bits)); }

// ---- Command encoding -----------------------------------------------------------------------

constexpr float kPosMin = -12.5f;
constexpr float kPosMax = 12.5f;
constexpr float kKpMax = 500.0f;
constexpr float kKdMax = 5.0f;

struct CommandInput {
  float kp, kd, pos, spd, tor;
};

struct CommandRanges {
  float spd_min, spd_max;
  double tor_min, tor_max;
};

HOT_INLINE float limited(float x, float lo, float hi) { return x > hi ? hi : (x < lo ? lo : x); }

HOT_INLINE bool finite(const CommandInput& in) {
  return std::isfinite(in.kp) && std::isfinite(in.kd) && std::isfinite(in.pos) &&
         std::isfinite(in.spd) && std::isfinite(in.tor);
}

using Codes = std::array<int, kCommandFieldCount>;

// Codes of values already limited to their ranges and turned by the direction.
HOT_INLINE Codes scaledCodes(const std::array<Field, kCommandFieldCount>& layout,
                             const CommandInput& v, const CommandRanges& r) {
  Codes codes;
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
  if (static_cast<double>(in.tor) > r.tor_max) tor = static_cast<float>(r.tor_max);
  else if (static_cast<double>(in.tor) < r.tor_min) tor = static_cast<float>(r.tor_min);
  const CommandInput turned{limited(in.kp, 0.0f, kKpMax), limited(in.kd, 0.0f, kKdMax),
                            dir * limited(in.pos, kPosMin, kPosMax), dir * spd, dir * tor};
  return scaledCodes(layout, turned, r);
}

// Sent in place of a command holding NaN or infinity, whose conversion to a code is undefined:
// no position gain, no target velocity or torque, moderate damping.
Codes dampingCodes(const std::array<Field, kCommandFieldCount>& layout, const CommandRanges& r) {
  Codes codes = scaledCodes(layout, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, r);
  codes[kKd] = maxCode(layout[kKd]) / 2;
  return codes;
}

// The layout is a template argument so that each family's bit placement folds to constants.
template <const FamilyLayout& family, std::size_t... field>
HOT_INLINE uint64_t commandWord(const Codes& codes, std::index_sequence<field...>) {
  return (placed(family.command[field], codes[field]) | ...);
}

template <const FamilyLayout& family>
HOT_INLINE int encodeCommand(uint8_t* payload, const CommandInput& in,
                             const CommandRanges& ranges, float dir) {
  const Codes codes = finite(in) ? commandCodes(family.command, in, ranges, dir)
                                 : dampingCodes(family.command, ranges);
  storePayload(payload,
               commandWord<family>(codes, std::make_index_sequence<kCommandFieldCount>{}));
  return codes[kTor];
}

// ---- Feedback decoding ----------------------------------------------------------------------

struct FeedbackRanges {
  float spd_min, spd_max;
  float tor_min, tor_max;
};

struct Feedback {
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
  const Feedback v = decodeFeedback(
      word, family,
      {static_cast<float>(d.joint_min_velocity_[j]), static_cast<float>(d.joint_max_velocity_[j]),
       static_cast<float>(d.joint_min_torque_[j]), static_cast<float>(d.joint_max_torque_[j])});
  const double dir = d.joint_dir_[j];
  d.position_act_raw_[row][col] = v.pos * dir;
  d.velocity_act_raw_[row][col] = v.spd * dir;
  d.torque_act_raw_[row][col] = v.tor * dir;
  if constexpr (family.feedback[kError].count > 0) {
    d.error_raw_[row][col] = fieldOf(word, family.feedback[kError]);
  }
  if constexpr (family.temperature.byte >= 0) {
    constexpr TemperatureRule t = family.temperature;
    d.temperature_raw_[row][col] = (static_cast<int>(payload[t.byte]) - t.offset) / t.divisor;
  }
}

}  // namespace

int float_to_uint(float x, float x_min, float x_max, int bits) {
  const float span = x_max - x_min;
  const float scaled = static_cast<float>(lowBits(bits)) * (x - x_min) / span;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483648.0f) return INT_MAX;
  if (scaled <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(scaled);
}

float uint_to_float(int x_int, float x_min, float x_max, int bits) {
  const float span = x_max - x_min;
  return static_cast<float>(x_int) * span / static_cast<float>(lowBits(bits)) + x_min;
}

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

void unpack_pvt_data_ex(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a,
                        int node_no, int motor_no, int joint_no, const MotorType& motor_type) {
  if (!a || !validJoint(joint_no) || !validCell(node_no, motor_no)) return;
  switch (motor_type) {
    case DMBOT: return decodeJoint<kDmbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    case INKEXBOT: return decodeJoint<kInkexbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    case LZBOT: return decodeJoint<kLzbotLayout>(buffer, *a, node_no, motor_no, joint_no);
    default: return;
  }
}

void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor) {
  encodeCommand<kInkexbotLayout>(
      buffer, {kp, kd, pos, spd, tor},
      {-kLegacySpdLimit, kLegacySpdLimit, -kLegacyTorLimit, kLegacyTorLimit}, 1.0f);
}

void pack_pvt_cmd(uint8_t* buffer, float kp, float kd, float pos, float spd, float tor,
                  int joint_no, const std::shared_ptr<ControlFSMData>& a) {
  if (!a || !validJoint(joint_no)) return;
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
  const Feedback v = decodeFeedback(loadPayload(buffer), kInkexbotLayout,
                                    {-kLegacySpdLimit, kLegacySpdLimit, current_min, current_max});
  d.position_act_raw_[node_no][motor_no] = v.pos * dir;
  d.velocity_act_raw_[node_no][motor_no] = v.spd * dir;
  d.current_act_raw_[node_no][motor_no] = v.tor * dir;
  d.temperature_raw_[node_no][motor_no] = (buffer[6] - 50) / 2.0;
  d.mos_tmp_raw_[node_no][motor_no] = (buffer[7] - 50) / 2.0;
}

}  // namespace

void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no) {
  if (!a || !validCell(node_no, motor_no)) return;
  unpackLegacy(buffer, *a, node_no, motor_no, 1.0, -kLegacyTorLimit, kLegacyTorLimit);
}

void unpack_pvt_data(const uint8_t* buffer, const std::shared_ptr<ControlFSMData>& a, int node_no,
                     int motor_no, int joint_no) {
  if (!a || !validCell(node_no, motor_no) || !validJoint(joint_no)) return;
  unpackLegacy(buffer, *a, node_no, motor_no, a->joint_dir_[joint_no],
               static_cast<float>(a->joint_min_current_[joint_no]),
               static_cast<float>(a->joint_max_current_[joint_no]));
}

void can_msg_hs_unpack(const std::shared_ptr<ControlFSMData>& a, int slave_no, uint64_t data) {
  constexpr int kRows = sizeof(ControlFSMData::hs_data) / sizeof(ControlFSMData::hs_data[0]);
  if (!a || slave_no < 0 || slave_no >= kRows) return;
  for (int byte = 0; byte < 6; ++byte) {
    a->hs_data[slave_no][byte] = static_cast<int>((data >> (8 * byte)) & 0xFF);
  }
}

#undef HOT_INLINE
