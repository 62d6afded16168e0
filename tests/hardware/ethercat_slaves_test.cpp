// The slave objects and the slave table: which boards sit where, and what each copy moves.
#include <ethercat.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ImuRc.h"
#include "Medulla.h"
#include "rt_ethercat.h"

namespace {

// rt_ethercat_config fills the global slave_dict with keys 0 to 3, where each key's bus address is
// key + 1; the first three are Medulla boards and the last is the ImuRc board.
TEST(SlaveTable, HoldsThreeMotorBoardsThenTheImuBoard) {
  rt_ethercat_config();
  ASSERT_EQ(slave_dict.size(), 4u);
  // The names are compared exactly as the config sets them, "forth_mcu" included.
  const std::array<std::string, 4> names = {"first_mcu", "second_mcu", "third_mcu", "forth_mcu"};
  for (int key = 0; key < 4; ++key) {
    SCOPED_TRACE(key);
    const auto& slave = slave_dict.at(key);
    EXPECT_EQ(slave->get_name(), names[key]);
    EXPECT_EQ(slave->get_address(), static_cast<std::uint32_t>(key + 1));
    if (key < 3) {
      EXPECT_NE(dynamic_cast<Medulla*>(slave.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<ImuRc*>(slave.get()), nullptr);
    }
  }
}

// Running the config again replaces every entry with a new object, so values written to the old
// one are gone; the old object stays alive through `first`, which is why the two pointers can be
// compared.
TEST(SlaveTable, SecondConfigLeavesFreshZeroedObjects) {
  rt_ethercat_config();
  auto first = std::dynamic_pointer_cast<Medulla>(slave_dict.at(1));
  first->medulla_cmd_.motor_3 = 42;
  first->medulla_data_.motor_3 = 43;
  rt_ethercat_config();
  auto second = std::dynamic_pointer_cast<Medulla>(slave_dict.at(1));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(slave_dict.size(), 4u);
  EXPECT_EQ(second->medulla_cmd_.motor_3, 0u);
  EXPECT_EQ(second->medulla_data_.motor_3, 0u);
}

// A slave object and views of its two records as bytes.
struct CopyCase {
  // The label names the parameterised instance and is what PrintTo shows.
  std::string label;
  // Both cases build their slave at address 1, the ec_slave entry that SetUp wires.
  std::function<std::shared_ptr<EthercatSlaveBase>()> make;
  std::function<std::uint8_t*(EthercatSlaveBase&)> data_record;
  std::function<std::uint8_t*(EthercatSlaveBase&)> command_record;
  // These are the record sizes the copies must match exactly: Medulla 112 data and 88 command
  // bytes, ImuRc 80 and 8.
  std::size_t data_bytes;
  std::size_t command_bytes;
};

// Without this, gtest would print each parameter as raw bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

std::uint8_t* bytesOf(void* record) { return static_cast<std::uint8_t*>(record); }

const CopyCase kCopyCases[] = {
    {"Medulla", [] { return std::make_shared<Medulla>("first_mcu", 1); },
     [](EthercatSlaveBase& s) { return bytesOf(&static_cast<Medulla&>(s).medulla_data_); },
     [](EthercatSlaveBase& s) { return bytesOf(&static_cast<Medulla&>(s).medulla_cmd_); }, 112, 88},
    {"ImuRc", [] { return std::make_shared<ImuRc>("forth_mcu", 1); },
     [](EthercatSlaveBase& s) { return bytesOf(&static_cast<ImuRc&>(s).imu_rc_data_); },
     [](EthercatSlaveBase& s) { return bytesOf(&static_cast<ImuRc&>(s).imu_rc_cmd_); }, 80, 8},
};

class SlaveCopies : public testing::TestWithParam<CopyCase> {
 protected:
  // Process images larger than the records, so a copy that runs long shows.
  void SetUp() override {
    // Filling input byte i with i + 1 gives the first 255 bytes distinct non-zero values (the last
    // one wraps to 0), so a copy from the wrong offset or of the wrong length shows in the memcmp.
    for (std::size_t i = 0; i < inputs_.size(); ++i) inputs_[i] = static_cast<std::uint8_t>(i + 1);
    outputs_.fill(kUntouched);
    // SOEM's global ec_slave array is where the slave at address 1 reads and writes its process
    // image, so both pointers must be set before any update call.
    ec_slave[1].inputs = inputs_.data();
    ec_slave[1].outputs = outputs_.data();
  }
  void TearDown() override {
    // Resetting the pointers stops a later test from reaching this fixture's arrays after they are
    // destroyed.
    ec_slave[1].inputs = nullptr;
    ec_slave[1].outputs = nullptr;
  }

  static constexpr std::uint8_t kUntouched = 0xEE;
  std::array<std::uint8_t, 256> inputs_{};
  std::array<std::uint8_t, 256> outputs_{};
};

TEST_P(SlaveCopies, ReadCopiesExactlyTheDataRecord) {
  const CopyCase& c = GetParam();
  auto slave = c.make();
  slave->updateRead();
  EXPECT_EQ(std::memcmp(c.data_record(*slave), inputs_.data(), c.data_bytes), 0);
  // The command record follows the data record: a longer copy would spill into it.
  const std::uint8_t* command = c.command_record(*slave);
  // A fresh object's command record is all zero, so any non-zero byte here came from the read.
  for (std::size_t i = 0; i < c.command_bytes; ++i) ASSERT_EQ(command[i], 0) << "byte " << i;
}

TEST_P(SlaveCopies, FreshObjectWritesZeroCommandOfExactLength) {
  const CopyCase& c = GetParam();
  auto slave = c.make();
  slave->updateWrite();
  // A fresh command record is written as zeros, and every byte from command_bytes on must still
  // hold kUntouched.
  for (std::size_t i = 0; i < c.command_bytes; ++i) ASSERT_EQ(outputs_[i], 0) << "byte " << i;
  for (std::size_t i = c.command_bytes; i < outputs_.size(); ++i) {
    ASSERT_EQ(outputs_[i], kUntouched) << "byte " << i << " beyond the record was written";
  }
}

TEST_P(SlaveCopies, WriteCopiesTheWholeCommandRecord) {
  const CopyCase& c = GetParam();
  auto slave = c.make();
  std::uint8_t* record = c.command_record(*slave);
  // The values 0x80 + i run from 0x80 to 0xD7 for the largest record of 88 bytes, so each byte is
  // distinct and none equals kUntouched (0xEE).
  for (std::size_t i = 0; i < c.command_bytes; ++i) record[i] = static_cast<std::uint8_t>(0x80 + i);
  slave->updateWrite();
  EXPECT_EQ(std::memcmp(outputs_.data(), record, c.command_bytes), 0);
  EXPECT_EQ(outputs_[c.command_bytes], kUntouched);
}

// The name generator suffixes each instance with its label, for example
// BothBoardKinds/SlaveCopies.WriteCopiesTheWholeCommandRecord/Medulla.
INSTANTIATE_TEST_SUITE_P(BothBoardKinds, SlaveCopies, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& info) { return info.param.label; });

// A board at address 2 writes through ec_slave[2]. motor_1 fills image bytes 8 to 15, low byte
// first: 0x...0201 puts 0x01 at offset 8 and 0x08 at offset 15, so the expected value there is i -
// 7, and 0 everywhere else.
TEST(MedullaCommandImage, SlotPayloadLandsAtItsOffsetLowByteFirst) {
  std::array<std::uint8_t, 88> image{};
  ec_slave[2].outputs = image.data();
  Medulla board("second_mcu", 2);
  board.medulla_cmd_.motor_1 = 0x0807060504030201ull;
  board.updateWrite();
  // The pointer is cleared before the checks so that no later test can reach this local array.
  ec_slave[2].outputs = nullptr;
  for (int i = 0; i < 88; ++i) {
    const int expected = (i >= 8 && i < 16) ? i - 7 : 0;
    EXPECT_EQ(image[i], expected) << "byte " << i;
  }
}

}  // namespace
