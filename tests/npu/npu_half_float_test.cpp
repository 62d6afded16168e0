// The NPU input conversion: IEEE 754 binary16 bit patterns, rounded to nearest even.
#include "npu_runtime_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using legged::float_to_half;

// The value of a half's bit pattern, computed independently of the conversion under test.
double halfValue(uint16_t h) {
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::nan("") : sign * INFINITY;
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

float fromBits(uint32_t bits) {
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(FloatToHalf, ExactBitPatterns) {
  const struct {
    float value;
    uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {0.5f, 0x3800},
      {0.1f, 0x2e66},                      // 0.0999755859375 is the nearer neighbour
      {-1.5f, 0xbe00},
      {65504.0f, 0x7bff},                  // largest finite half
      {65519.99f, 0x7bff},                 // still below the midpoint to infinity
      {65520.0f, 0x7c00},                  // the midpoint rounds to even: infinity
      {1e6f, 0x7c00},
      {-1e6f, 0xfc00},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
      {6.103515625e-05f, 0x0400},          // smallest normal, 2^-14
      {6.0975551605224609e-05f, 0x03ff},   // largest subnormal, 1023 * 2^-24
      {5.9604644775390625e-08f, 0x0001},   // smallest subnormal, 2^-24
      {2.98023223876953125e-08f, 0x0000},  // 2^-25: a tie, to the even zero
      {-2.98023223876953125e-08f, 0x8000},
      {fromBits(0x33000001), 0x0001},      // just above 2^-25
      {8.940696716308594e-08f, 0x0002},    // 1.5 * 2^-24: tie, to even 2
      {1.4901161193847656e-07f, 0x0002},   // 2.5 * 2^-24: tie, to even 2
      {1.0f + 1.0f / 2048.0f, 0x3c00},     // tie between 0x3c00 and 0x3c01: even
      {1.0f + 3.0f / 2048.0f, 0x3c02},     // tie between 0x3c01 and 0x3c02: even
      {fromBits(0x3f801001), 0x3c01},      // just above the tie
      {2047.5f, 0x6800},                   // ties up across a binade: 2048
      {1e-10f, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.value), c.bits) << std::hexfloat << c.value;
  }
}

TEST(FloatToHalf, NanStaysNanWithItsSign) {
  const uint16_t positive = float_to_half(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(positive & 0x7c00, 0x7c00);
  EXPECT_NE(positive & 0x03ff, 0);
  EXPECT_EQ(positive & 0x8000, 0);
  const uint16_t negative = float_to_half(-std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(negative & 0x8000, 0x8000);
  EXPECT_NE(negative & 0x03ff, 0);
  // A signalling NaN whose payload lies below the half's mantissa bits must not become infinity.
  EXPECT_NE(float_to_half(fromBits(0x7f800001)) & 0x03ff, 0);
}

// Every finite half survives the round trip, and every midpoint between neighbours rounds to the
// one with the even mantissa; just off the midpoint goes to the nearer one.
TEST(FloatToHalf, AllHalvesAndTheirMidpoints) {
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    for (uint16_t sign : {uint16_t{0}, uint16_t{0x8000}}) {
      const auto bits = static_cast<uint16_t>(h | sign);
      const double value = halfValue(bits);
      ASSERT_EQ(float_to_half(static_cast<float>(value)), bits) << std::hex << bits;
      const double next = halfValue(static_cast<uint16_t>(bits + 1));
      if (h + 1 == 0x7c00) continue;  // the midpoint to infinity is covered above
      const auto middle = static_cast<float>((value + next) / 2.0);
      const uint16_t even = (bits & 1) ? static_cast<uint16_t>(bits + 1) : bits;
      ASSERT_EQ(float_to_half(middle), even) << std::hex << bits;
      ASSERT_EQ(float_to_half(std::nextafter(middle, static_cast<float>(value))), bits)
          << std::hex << bits;
      ASSERT_EQ(float_to_half(std::nextafter(middle, static_cast<float>(next))),
                static_cast<uint16_t>(bits + 1))
          << std::hex << bits;
    }
  }
}

}  // namespace
