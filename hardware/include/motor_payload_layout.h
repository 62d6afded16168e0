#pragma once
// Bit layouts of the joint motors' 8-byte CAN payloads, one table per motor family, with the
// field access and scaling steps that turn values into codes and back. The codec
// (can_protocol_func) encodes commands and decodes feedback with them; the virtual segment's
// simulated motors do the reverse. Keeping the layouts here makes both sides read one table.
//
// Header-only and constexpr, so that a constant layout folds into constant shifts and masks.

#include <array>
#include <cstdint>

#include "cppTypes.h"

namespace motor_payload {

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

inline constexpr FamilyLayout kDmbotLayout{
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

inline constexpr FamilyLayout kInkexbotLayout{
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
inline constexpr FamilyLayout kLzbotLayout{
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

[[gnu::always_inline]] inline uint64_t loadPayload(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
         uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
         uint64_t{p[7]} << 56;
}

[[gnu::always_inline]] inline void storePayload(uint8_t* p, uint64_t word) {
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

[[gnu::always_inline]] inline uint64_t placed(const Field& f, int code) {
  const uint64_t c = static_cast<uint64_t>(code);
  return (f.count > 0 ? toPayload(f.slice[0], c) : 0) | (f.count > 1 ? toPayload(f.slice[1], c) : 0);
}

[[gnu::always_inline]] inline int fieldOf(uint64_t word, const Field& f) {
  return static_cast<int>((f.count > 0 ? fromPayload(f.slice[0], word) : 0) |
                          (f.count > 1 ? fromPayload(f.slice[1], word) : 0));
}

// ---- Scaling ----------------------------------------------------------------------------------

// float_to_uint limited to the field: a direction of -1 over an asymmetric range can leave the
// range, and the code must still fit its field rather than lose its high bits in the packing.
// Limiting the quotient before the truncation equals limiting the code after it, and keeps the
// NaN of a zero span away from the conversion.
[[gnu::always_inline]] inline int fieldCode(float x, float x_min, float x_max, int bits) {
  const float top = static_cast<float>(lowBits(bits));
  float q = top * (x - x_min) / (x_max - x_min);
  q = q > 0.0f ? q : 0.0f;
  q = q < top ? q : top;
  return static_cast<int>(q);
}

// uint_to_float, in the same order of single-precision steps.
[[gnu::always_inline]] inline float fieldValue(int code, float x_min, float x_max, int bits) {
  return static_cast<float>(code) * (x_max - x_min) / static_cast<float>(lowBits(bits)) + x_min;
}

constexpr int maxCode(const Field& f) { return static_cast<int>(lowBits(f.bits)); }

// Fixed ranges of the fields every family scales alike.
inline constexpr float kPosMin = -12.5f;
inline constexpr float kPosMax = 12.5f;
inline constexpr float kKpMax = 500.0f;
inline constexpr float kKdMax = 5.0f;

// The layout of a family, or nullptr for a family without one.
constexpr const FamilyLayout* layoutOf(MotorType family) {
  switch (family) {
    case DMBOT: return &kDmbotLayout;
    case INKEXBOT: return &kInkexbotLayout;
    case LZBOT: return &kLzbotLayout;
    default: return nullptr;
  }
}

}  // namespace motor_payload
