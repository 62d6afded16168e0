// Motor payload codec: hand-computed payloads per family, feedback decoding, round trips, and
// the guards against non-finite commands and codes that leave their field.

#include "can_protocol_func.h"
#include "hw_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Payload = std::array<uint8_t, 8>;

constexpr int kSymmetric = 0;      // velocity and torque -30..30, direction +1
constexpr int kReversed = 1;       // same ranges, direction -1
constexpr int kAsymmetricLow = 2;  // velocity -10..30, torque -5..40, direction -1
constexpr int kAsymmetricHigh = 3; // velocity -30..10, torque -40..5, direction -1

// Each test gets fresh control data with the four joint setups listed above.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hwtest::setJoint(*data, kSymmetric, -30, 30, -30, 30, 1);
    hwtest::setJoint(*data, kReversed, -30, 30, -30, 30, -1);
    hwtest::setJoint(*data, kAsymmetricLow, -10, 30, -5, 40, -1);
    hwtest::setJoint(*data, kAsymmetricHigh, -30, 10, -40, 5, -1);
  }

  std::shared_ptr<ControlFSMData> data = hwtest::makeControlData();
};

// Writes each byte as two uppercase hex digits plus a space (the buffer of 4 takes the terminator
// too), so a mismatch shows readable bytes.
std::string hex(const Payload& p) {
  std::string s;
  char byte[4];
  for (uint8_t b : p) {
    std::snprintf(byte, sizeof byte, "%02X ", b);
    s += byte;
  }
  return s;
}

struct EncodeCase {
  const char* name;
  MotorType family;
  int joint;
  float kp, kd, pos, spd, tor;
  Payload expected;
  // What `pack_pvt_cmd_ex` returns: the torque code, which for the layout that carries none
  // (LZBOT) is the only way to see it.
  int torque_code;
};

// Non-finite cases below check that such inputs turn into the damping payload, not into undefined
// codes.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Codes of the "mixed" command kp 250, kd 1, pos 1, spd 6, tor -7.5 over +-30:
//   12-bit: kp 0x7FF, kd 0x333, spd 0x999, tor 0x5FF; 9-bit kd 102 (0x066); 16-bit: pos 0x8A3C,
//   kp 0x7FFF, kd 0x3333, spd 0x9999, tor 0x5FFF.
const std::vector<EncodeCase> kEncodeCases = {
    {"DmbotZero", DMBOT, kSymmetric, 0, 0, 0, 0, 0,
     {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF}, 2047},
    {"DmbotMixed", DMBOT, kSymmetric, 250, 1, 1, 6, -7.5f,
     {0x8A, 0x3C, 0x99, 0x97, 0xFF, 0x33, 0x35, 0xFF}, 1535},
    {"DmbotUpperBoundsAndKp600", DMBOT, kSymmetric, 600, 5, 12.5f, 30, 30,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4095},
    {"DmbotBeyondUpperBounds", DMBOT, kSymmetric, 1e6f, 9, 99, 99, 99,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4095},
    {"DmbotLowerBoundsAndNegativeKd", DMBOT, kSymmetric, -3, -1, -12.5f, -30, -30,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    {"DmbotTorque40ReversedIsMinimum", DMBOT, kReversed, 0, 0, 0, 0, 40,
     {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x00, 0x00}, 0},
    {"DmbotReversedMirrorsPositionAndSpeed", DMBOT, kReversed, 0, 0, -12.5f, -30, 0,
     {0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x07, 0xFF}, 2047},
    {"InkexbotZero", INKEXBOT, kSymmetric, 0, 0, 0, 0, 0,
     {0x00, 0x00, 0x00, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF}, 2047},
    {"InkexbotMixed", INKEXBOT, kSymmetric, 250, 1, 1, 6, -7.5f,
     {0x0F, 0xFE, 0x66, 0x8A, 0x3C, 0x99, 0x95, 0xFF}, 1535},
    {"InkexbotKd5Is511", INKEXBOT, kSymmetric, 0, 5, 0, 0, 0,
     {0x00, 0x01, 0xFF, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF}, 2047},
    {"InkexbotKp600Is4095", INKEXBOT, kSymmetric, 600, 0, 0, 0, 0,
     {0x1F, 0xFE, 0x00, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF}, 2047},
    {"InkexbotTorque40ReversedIsMinimum", INKEXBOT, kReversed, 0, 0, 0, 0, 40,
     {0x00, 0x00, 0x00, 0x7F, 0xFF, 0x7F, 0xF0, 0x00}, 0},
    {"LzbotZero", LZBOT, kSymmetric, 0, 0, 0, 0, 0,
     {0x7F, 0xFF, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00}, 32767},
    {"LzbotMixedCarriesNoTorque", LZBOT, kSymmetric, 250, 1, 1, 6, -7.5f,
     {0x8A, 0x3C, 0x99, 0x99, 0x7F, 0xFF, 0x33, 0x33}, 24575},
    {"LzbotUpperBounds", LZBOT, kSymmetric, 600, 5, 12.5f, 30, 30,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 65535},
    {"LzbotTorque40Reversed", LZBOT, kReversed, 0, 0, 0, 0, 40,
     {0x7F, 0xFF, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00}, 0},
    // A direction of -1 over an asymmetric range: the code stops at the edge of its field
    // instead of wrapping (speed 20 -> -20 below -10; torque 30 -> -30 below -5).
    {"DmbotReversedAsymmetricBelowRange", DMBOT, kAsymmetricLow, 0, 0, 0, 20, 30,
     {0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    // speed -20 -> 20 above 10; torque -30 -> 30 above 5.
    {"DmbotReversedAsymmetricAboveRange", DMBOT, kAsymmetricHigh, 0, 0, 0, -20, -30,
     {0x7F, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x0F, 0xFF}, 4095},
    {"LzbotReversedAsymmetricAboveRange", LZBOT, kAsymmetricHigh, 0, 0, 0, -20, -30,
     {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 65535},
    // Non-finite commands become pure damping: kp 0, position, speed and torque at the code of
    // zero, kd at its midpoint code.
    {"DmbotNaNPositionDamps", DMBOT, kSymmetric, 20, 1, kNaN, 3, 4,
     {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x7F, 0xF7, 0xFF}, 2047},
    {"DmbotInfiniteKpDamps", DMBOT, kReversed, kInf, 1, 0.5f, 3, 4,
     {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x7F, 0xF7, 0xFF}, 2047},
    {"InkexbotNegativeInfiniteSpeedDamps", INKEXBOT, kSymmetric, 20, 1, 0.5f, -kInf, 4,
     {0x00, 0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF}, 2047},
    {"LzbotNaNTorqueDamps", LZBOT, kSymmetric, 20, 1, 0.5f, 3, kNaN,
     {0x7F, 0xFF, 0x7F, 0xFF, 0x00, 0x00, 0x7F, 0xFF}, 32767},
};

// Makes gtest print a case by its name rather than by its raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public CodecTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTable, PayloadMatchesHandComputedBytes) {
  const EncodeCase& c = GetParam();
  Payload payload;
  // Bytes the encoder never writes stay A5 and show up in the hex comparison.
  payload.fill(0xA5);
  const int tor_code =
      pack_pvt_cmd_ex(payload.data(), c.kp, c.kd, c.pos, c.spd, c.tor, c.joint, data, c.family);
  EXPECT_EQ(hex(payload), hex(c.expected));
  EXPECT_EQ(tor_code, c.torque_code);
}

// Each instance is named after its case, so a failure points at the row, such as DmbotMixed.
INSTANTIATE_TEST_SUITE_P(Families, EncodeTable, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Codes are truncated, not rounded: 0 over plus or minus 12.5 in 16 bits is 32767.5, giving 32767,
// which decodes to a value just below zero but within one step of 25/65535.
TEST(CodecScaling, EncodesEdgesAndTruncates) {
  EXPECT_EQ(float_to_uint(12.5f, -12.5f, 12.5f, 16), 65535);
  EXPECT_EQ(float_to_uint(0.0f, -12.5f, 12.5f, 16), 32767);
  EXPECT_EQ(float_to_uint(-12.5f, -12.5f, 12.5f, 16), 0);
  EXPECT_EQ(float_to_uint(500.0f, 0.0f, 500.0f, 12), 4095);
  EXPECT_EQ(float_to_uint(5.0f, 0.0f, 5.0f, 9), 511);
  EXPECT_EQ(uint_to_float(0xFFFF, -12.5f, 12.5f, 16), 12.5f);
  EXPECT_EQ(uint_to_float(0, -12.5f, 12.5f, 16), -12.5f);
  const float just_below_zero = uint_to_float(32767, -12.5f, 12.5f, 16);
  EXPECT_LT(just_below_zero, 0.0f);
  EXPECT_GT(just_below_zero, -25.0f / 65535.0f);
}

// NaN gives 0 and a zero-width range gives 0 for 0/0, while plus and minus infinity clamp to the
// int limits, so no non-finite float is converted.
TEST(CodecScaling, NonFiniteOrHugeQuotientsNeverReachTheIntConversion) {
  EXPECT_EQ(float_to_uint(std::nanf(""), -1.0f, 1.0f, 12), 0);
  EXPECT_EQ(float_to_uint(3.0f, 3.0f, 3.0f, 12), 0);  // 0 / 0
  EXPECT_EQ(float_to_uint(5.0f, 3.0f, 3.0f, 12), std::numeric_limits<int>::max());
  EXPECT_EQ(float_to_uint(-5.0f, 3.0f, 3.0f, 12), std::numeric_limits<int>::min());
}

// YOBOT and UNKNOWN have no payload layout, so they return 0 and leave the buffer untouched.
TEST_F(CodecTest, FamiliesWithoutLayoutLeaveTheBufferAndReturnZero) {
  for (MotorType family : {YOBOT, UNKNOWN}) {
    Payload payload;
    payload.fill(0xA5);
    EXPECT_EQ(pack_pvt_cmd_ex(payload.data(), 10, 1, 1, 1, 1, kSymmetric, data, family), 0);
    EXPECT_EQ(hex(payload), "A5 A5 A5 A5 A5 A5 A5 A5 ");
  }
}

// Joints 20 and -1 are out of range and null data is refused; all three return 0 without writing.
TEST_F(CodecTest, BadJointOrMissingDataLeaveTheBuffer) {
  Payload payload;
  payload.fill(0xA5);
  EXPECT_EQ(pack_pvt_cmd_ex(payload.data(), 10, 1, 1, 1, 1, 20, data, DMBOT), 0);
  EXPECT_EQ(pack_pvt_cmd_ex(payload.data(), 10, 1, 1, 1, 1, -1, data, DMBOT), 0);
  EXPECT_EQ(pack_pvt_cmd_ex(payload.data(), 10, 1, 1, 1, 1, 0, nullptr, DMBOT), 0);
  EXPECT_EQ(hex(payload), "A5 A5 A5 A5 A5 A5 A5 A5 ");
}

// ---- Feedback --------------------------------------------------------------------------------

struct Measured {
  double pos, vel, tor, temperature;
  int error;
};

class DecodeTest : public CodecTest {
 protected:
  // An arbitrary slot in the raw feedback tables that every decode in these tests writes to.
  static constexpr int kRow = 2;
  static constexpr int kCol = 3;

  void SetUp() override {
    CodecTest::SetUp();
    // Preset markers, so a test can tell whether a family's decoder wrote temperature and error or
    // left them.
    data->temperature_raw_[kRow][kCol] = 99;
    data->error_raw_[kRow][kCol] = 7;
  }

  // Decodes into the slot and reads back all five raw values from it.
  Measured decode(const Payload& p, int joint, MotorType family) {
    unpack_pvt_data_ex(p.data(), data, kRow, kCol, joint, family);
    return {data->position_act_raw_[kRow][kCol], data->velocity_act_raw_[kRow][kCol],
            data->torque_act_raw_[kRow][kCol], data->temperature_raw_[kRow][kCol],
            data->error_raw_[kRow][kCol]};
  }
};

// An all-zero code is each range's minimum: -12.5 with direction +1. Direction -1 negates it,
// giving +12.5 and +30 for speed and torque.
TEST_F(DecodeTest, AllZeroPayloadIsTheDisconnectedValueTimesDirection) {
  const Payload zero{};
  for (MotorType family : {DMBOT, INKEXBOT, LZBOT}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(decode(zero, kSymmetric, family).pos, -12.5);
    const Measured reversed = decode(zero, kReversed, family);
    EXPECT_EQ(reversed.pos, 12.5);
    EXPECT_EQ(reversed.vel, 30.0);
    EXPECT_EQ(reversed.tor, 30.0);
  }
}

TEST_F(DecodeTest, DmbotFieldsAndRawTemperature) {
  // error 0x3, pos 0x8A3C, spd 0x999, tor 0x5FF, byte 6 ignored, temperature byte 40.
  const Measured m = decode({0x3A, 0x8A, 0x3C, 0x99, 0x95, 0xFF, 0x77, 40}, kSymmetric, DMBOT);
  EXPECT_EQ(m.error, 3);
  EXPECT_NEAR(m.pos, 35388 * 25.0 / 65535 - 12.5, 1e-5);
  EXPECT_FLOAT_EQ(m.vel, 6.0);
  EXPECT_NEAR(m.tor, 1535 * 60.0 / 4095 - 30, 1e-5);
  EXPECT_EQ(m.temperature, 40);
}

TEST_F(DecodeTest, InkexbotTemperatureIsOffsetAndHalvedTowardZero) {
  // Temperature is (byte 6 - 50) / 2, truncated toward zero: 49 gives -0.5, hence 0; 255 gives
  // 102.5, hence 102.
  const std::vector<std::pair<uint8_t, double>> cases = {{100, 25}, {50, 0}, {49, 0}, {48, -1},
                                                         {0, -25}, {255, 102}};
  for (const auto& [byte6, celsius] : cases) {
    SCOPED_TRACE(static_cast<int>(byte6));
    const Measured m =
        decode({0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00, byte6, 0xEE}, kReversed, INKEXBOT);
    EXPECT_EQ(m.temperature, celsius);
    // The high nibble 0xF of byte 0 gives error 15.
    EXPECT_EQ(m.error, 15);
    EXPECT_EQ(m.pos, -12.5);  // 0xFFFF under direction -1
  }
}

// LZBOT uses three 16-bit fields and direction -1 negates them; the preset temperature 99 and
// error 7 survive.
TEST_F(DecodeTest, LzbotLeavesErrorAndTemperature) {
  // pos 0x8A3C, spd 0x9999, tor 0x5FFF; bytes 6 and 7 carry nothing.
  const Measured m = decode({0x8A, 0x3C, 0x99, 0x99, 0x5F, 0xFF, 0x12, 0x34}, kReversed, LZBOT);
  EXPECT_NEAR(m.pos, -(35388 * 25.0 / 65535 - 12.5), 1e-5);
  EXPECT_FLOAT_EQ(m.vel, -6.0);
  EXPECT_NEAR(m.tor, -(24575 * 60.0 / 65535 - 30), 1e-5);
  EXPECT_EQ(m.temperature, 99);
  EXPECT_EQ(m.error, 7);
}

TEST_F(DecodeTest, FamiliesWithoutLayoutWriteNothing) {
  // A preset position that must survive; speed is never set, so it stays at the fresh data's 0.
  data->position_act_raw_[kRow][kCol] = 1.25;
  for (MotorType family : {YOBOT, UNKNOWN}) {
    const Measured m = decode({0x3A, 0x8A, 0x3C, 0x99, 0x95, 0xFF, 0x77, 40}, kSymmetric, family);
    EXPECT_EQ(m.pos, 1.25);
    EXPECT_EQ(m.vel, 0.0);
    EXPECT_EQ(m.temperature, 99);
    EXPECT_EQ(m.error, 7);
  }
}

// ---- Round trips -----------------------------------------------------------------------------

struct Codes {
  int pos, spd, tor;
};

// The motor side of the wire: read the command codes and answer them as feedback, per family.
Codes commandCodes(const Payload& c, MotorType family, int tor_code) {
  // DMBOT puts position in bytes 0 and 1, 12-bit speed across bytes 2 and 3, and torque in the low
  // nibble of 6 and byte 7. INKEXBOT has position in bytes 3 and 4. LZBOT carries no torque, so
  // the returned code stands in.
  switch (family) {
    case DMBOT:
      return {c[0] << 8 | c[1], c[2] << 4 | c[3] >> 4, (c[6] & 0x0F) << 8 | c[7]};
    case INKEXBOT:
      return {c[3] << 8 | c[4], c[5] << 4 | c[6] >> 4, (c[6] & 0x0F) << 8 | c[7]};
    default:
      return {c[0] << 8 | c[1], c[2] << 8 | c[3], tor_code};
  }
}

// The feedback layout: for LZBOT three 16-bit fields; otherwise a zero error nibble, 16-bit
// position in bytes 1 and 2, then 12-bit speed and torque packed across bytes 3 to 5.
Payload feedbackOf(const Codes& k, MotorType family) {
  if (family == LZBOT) {
    return {uint8_t(k.pos >> 8), uint8_t(k.pos), uint8_t(k.spd >> 8), uint8_t(k.spd),
            uint8_t(k.tor >> 8), uint8_t(k.tor), 0, 0};
  }
  return {0, uint8_t(k.pos >> 8), uint8_t(k.pos), uint8_t(k.spd >> 4),
          uint8_t((k.spd & 0x0F) << 4 | k.tor >> 8), uint8_t(k.tor), 0, 0};
}

// 998 evenly spaced points per range, with torque swept opposite to speed. Truncation loses under
// one code step, so the bound is 25/65535 for position and 60/4095 (60/65535 for LZBOT) for speed
// and torque.
TEST_F(DecodeTest, DecodedCommandLiesWithinOneCodeStepAcrossEachRange) {
  constexpr int kSamples = 997;
  for (MotorType family : {DMBOT, INKEXBOT, LZBOT}) {
    const double wide = family == LZBOT ? 65535.0 : 4095.0;
    for (int joint : {kSymmetric, kReversed}) {
      SCOPED_TRACE(testing::Message() << "family " << family << " joint " << joint);
      for (int i = 0; i <= kSamples; ++i) {
        const float t = static_cast<float>(i) / kSamples;
        const float pos = -12.5f + 25.0f * t;
        const float spd = -30.0f + 60.0f * t;
        const float tor = 30.0f - 60.0f * t;
        Payload command{};
        const int tor_code =
            pack_pvt_cmd_ex(command.data(), 10, 1, pos, spd, tor, joint, data, family);
        const Measured m = decode(feedbackOf(commandCodes(command, family, tor_code), family),
                                  joint, family);
        ASSERT_NEAR(m.pos, pos, 25.0 / 65535 + 1e-6) << "pos " << pos;
        ASSERT_NEAR(m.vel, spd, 60.0 / wide + 1e-6) << "spd " << spd;
        ASSERT_NEAR(m.tor, tor, 60.0 / wide + 1e-6) << "tor " << tor;
      }
    }
  }
}

// ---- Earlier entry points --------------------------------------------------------------------

TEST_F(CodecTest, EarlierPackUsesInkexbotLayoutWithFixedRanges) {
  Payload fixed{};
  // Compared with InkexbotMixed only bytes 5 and 6 differ, because the speed range is narrower
  // here.
  pack_pvt_cmd(fixed.data(), 250, 1, 1, 6, -7.5f);
  // spd 6 over +-18: 4095*24/36 = 2730 (0xAAA); tor -7.5 over +-30: 0x5FF.
  EXPECT_EQ(hex(fixed), hex({0x0F, 0xFE, 0x66, 0x8A, 0x3C, 0xAA, 0xA5, 0xFF}));

  Payload joint{};
  // The joint overload applies direction -1, so position, speed and torque are encoded negated.
  pack_pvt_cmd(joint.data(), 250, 1, 1, 6, -7.5f, kReversed, data);
  // pos -1: 65535*11.5/25 = 30146 (0x75C2); spd -6 over +-18: 1365 (0x555); tor 7.5: 2559 (0x9FF).
  EXPECT_EQ(hex(joint), hex({0x0F, 0xFE, 0x66, 0x75, 0xC2, 0x55, 0x59, 0xFF}));
}

TEST_F(CodecTest, EarlierUnpackFillsCurrentAndRealTemperatures) {
  // Current bounds for the reversed joint only; the first call below passes no joint, and its
  // current of 30 lies beyond them.
  data->joint_min_current_[kReversed] = -10;
  data->joint_max_current_[kReversed] = 10;
  const Payload p{0x00, 0xFF, 0xFF, 0x00, 0x0F, 0xFF, 49, 51};
  // Position 0xFFFF gives 12.5, speed 0x000 over plus or minus 18 gives -18, the 12-bit current
  // 0xFFF gives 30, and temperatures 49 and 51 give (value - 50) / 2 = -0.5 and 0.5.
  unpack_pvt_data(p.data(), data, 1, 2);
  EXPECT_EQ(data->position_act_raw_[1][2], 12.5);
  EXPECT_EQ(data->velocity_act_raw_[1][2], -18.0);
  EXPECT_EQ(data->current_act_raw_[1][2], 30.0);
  EXPECT_EQ(data->temperature_raw_[1][2], -0.5);
  EXPECT_EQ(data->mos_tmp_raw_[1][2], 0.5);

  // Direction -1 negates position and speed, and the current ends at -10, the bound set above.
  unpack_pvt_data(p.data(), data, 1, 2, kReversed);
  EXPECT_EQ(data->position_act_raw_[1][2], -12.5);
  EXPECT_EQ(data->velocity_act_raw_[1][2], 18.0);
  EXPECT_EQ(data->current_act_raw_[1][2], -10.0);
}

TEST_F(CodecTest, HandshakeBytesGoLeastSignificantFirst) {
  // Bytes are taken lowest first, and only six of them are stored in row 4.
  can_msg_hs_unpack(data, 4, 0x8877665544332211ull);
  EXPECT_EQ((std::vector<int>(data->hs_data[4], data->hs_data[4] + 6)),
            (std::vector<int>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  can_msg_hs_unpack(data, 5, 0xFF);  // no such row: ignored
}

}  // namespace
