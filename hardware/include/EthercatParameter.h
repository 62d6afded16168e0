#pragma once
// Process-data images of the robot's EtherCAT boards. Each record is copied byte for byte to or
// from a slave's process data, so its size and field offsets are the boards' wire layout (host
// byte order, natural alignment, no packing); the static_asserts below pin them.

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Motor-controller board to master: one CAN feedback payload per slot.
struct MedullaData {
  std::uint64_t hs;
  std::uint64_t motor_1;
  std::uint64_t motor_2;
  std::uint64_t motor_3;
  std::uint64_t motor_4;
  std::uint64_t motor_5;
  std::uint64_t motor_6;
  std::uint64_t motor_7;
  std::uint64_t motor_8;
  std::uint64_t motor_9;
  std::uint64_t hs_record;
  std::uint32_t can1_error_log;
  std::uint32_t can2_error_log;
  std::uint32_t can3_error_log;
  std::uint16_t lz_3_error;
  std::uint16_t lz_4_error;
  std::uint16_t rec_error_can1;
  std::uint16_t rec_error_can2;
  std::uint16_t rec_error_can3;
  // two bytes of tail padding travel with the record
};

// Master to motor-controller board: one CAN command payload per slot.
struct MedullaCommand {
  std::uint64_t hs;
  std::uint64_t motor_1;
  std::uint64_t motor_2;
  std::uint64_t motor_3;
  std::uint64_t motor_4;
  std::uint64_t motor_5;
  std::uint64_t motor_6;
  std::uint64_t motor_7;
  std::uint64_t motor_8;
  std::uint64_t motor_9;
  std::uint16_t lz_3;
  std::uint16_t lz_4;
  std::uint16_t control_word;
  std::uint16_t motor_enable;
};

// IMU and radio board to master. Radio channel 1 sits last, after channel 16.
struct ImuRcData {
  float acc_x;
  float acc_y;
  float acc_z;
  float gyr_x;
  float gyr_y;
  float gyr_z;
  float q0;  // scalar part
  float q1;
  float q2;
  float q3;
  std::uint32_t imu_status_word;
  std::uint32_t rc_status;
  std::uint16_t rc_ch2;
  std::uint16_t rc_ch3;
  std::uint16_t rc_ch4;
  std::uint16_t rc_ch5;
  std::uint16_t rc_ch6;
  std::uint16_t rc_ch7;
  std::uint16_t rc_ch8;
  std::uint16_t rc_ch9;
  std::uint16_t rc_ch10;
  std::uint16_t rc_ch11;
  std::uint16_t rc_ch12;
  std::uint16_t rc_ch13;
  std::uint16_t rc_ch14;
  std::uint16_t rc_ch15;
  std::uint16_t rc_ch16;
  std::uint16_t rc_ch1;
};

// Master to IMU and radio board.
struct ImuRcCommand {
  std::uint32_t STO;
  std::uint32_t power;
};

// Payload slots per motor-controller board (motor_1 ... motor_9), 8 bytes apart in both records.
inline constexpr int kMedullaSlotCount = 9;

static_assert(std::is_standard_layout_v<MedullaData> && std::is_trivially_copyable_v<MedullaData>);
static_assert(std::is_standard_layout_v<MedullaCommand> && std::is_trivially_copyable_v<MedullaCommand>);
static_assert(std::is_standard_layout_v<ImuRcData> && std::is_trivially_copyable_v<ImuRcData>);
static_assert(std::is_standard_layout_v<ImuRcCommand> && std::is_trivially_copyable_v<ImuRcCommand>);

static_assert(sizeof(MedullaData) == 112);
static_assert(offsetof(MedullaData, hs) == 0);
static_assert(offsetof(MedullaData, motor_1) == 8);
static_assert(offsetof(MedullaData, motor_2) == 16);
static_assert(offsetof(MedullaData, motor_3) == 24);
static_assert(offsetof(MedullaData, motor_4) == 32);
static_assert(offsetof(MedullaData, motor_5) == 40);
static_assert(offsetof(MedullaData, motor_6) == 48);
static_assert(offsetof(MedullaData, motor_7) == 56);
static_assert(offsetof(MedullaData, motor_8) == 64);
static_assert(offsetof(MedullaData, motor_9) == 72);
static_assert(offsetof(MedullaData, hs_record) == 80);
static_assert(offsetof(MedullaData, can1_error_log) == 88);
static_assert(offsetof(MedullaData, can2_error_log) == 92);
static_assert(offsetof(MedullaData, can3_error_log) == 96);
static_assert(offsetof(MedullaData, lz_3_error) == 100);
static_assert(offsetof(MedullaData, lz_4_error) == 102);
static_assert(offsetof(MedullaData, rec_error_can1) == 104);
static_assert(offsetof(MedullaData, rec_error_can2) == 106);
static_assert(offsetof(MedullaData, rec_error_can3) == 108);

static_assert(sizeof(MedullaCommand) == 88);
static_assert(offsetof(MedullaCommand, hs) == 0);
static_assert(offsetof(MedullaCommand, motor_1) == 8);
static_assert(offsetof(MedullaCommand, motor_2) == 16);
static_assert(offsetof(MedullaCommand, motor_3) == 24);
static_assert(offsetof(MedullaCommand, motor_4) == 32);
static_assert(offsetof(MedullaCommand, motor_5) == 40);
static_assert(offsetof(MedullaCommand, motor_6) == 48);
static_assert(offsetof(MedullaCommand, motor_7) == 56);
static_assert(offsetof(MedullaCommand, motor_8) == 64);
static_assert(offsetof(MedullaCommand, motor_9) == 72);
static_assert(offsetof(MedullaCommand, lz_3) == 80);
static_assert(offsetof(MedullaCommand, lz_4) == 82);
static_assert(offsetof(MedullaCommand, control_word) == 84);
static_assert(offsetof(MedullaCommand, motor_enable) == 86);

static_assert(sizeof(ImuRcData) == 80);
static_assert(offsetof(ImuRcData, acc_x) == 0);
static_assert(offsetof(ImuRcData, acc_y) == 4);
static_assert(offsetof(ImuRcData, acc_z) == 8);
static_assert(offsetof(ImuRcData, gyr_x) == 12);
static_assert(offsetof(ImuRcData, gyr_y) == 16);
static_assert(offsetof(ImuRcData, gyr_z) == 20);
static_assert(offsetof(ImuRcData, q0) == 24);
static_assert(offsetof(ImuRcData, q1) == 28);
static_assert(offsetof(ImuRcData, q2) == 32);
static_assert(offsetof(ImuRcData, q3) == 36);
static_assert(offsetof(ImuRcData, imu_status_word) == 40);
static_assert(offsetof(ImuRcData, rc_status) == 44);
static_assert(offsetof(ImuRcData, rc_ch2) == 48);
static_assert(offsetof(ImuRcData, rc_ch16) == 76);
static_assert(offsetof(ImuRcData, rc_ch1) == 78);

static_assert(sizeof(ImuRcCommand) == 8);
static_assert(offsetof(ImuRcCommand, STO) == 0);
static_assert(offsetof(ImuRcCommand, power) == 4);

// Fills `slave_dict` (rt_ethercat.h) with the robot's four boards: keys 0-2 the motor-controller
// boards "first_mcu", "second_mcu", "third_mcu" at bus positions 1-3, key 3 the IMU board
// "forth_mcu" at position 4. A second call replaces all four with fresh, zeroed objects.
// Call on the start-up thread, before rt_ethercat_init and before the control thread exists.
void rt_ethercat_config();
