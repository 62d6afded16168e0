// Joint limit set-up: expansion of the per-model lists into bus joint order, the arms' borrowed
// direction signs, and the checks that keep a bad configuration away from the codec.

#include "JointLimits.h"
#include "hw_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using legged::HwConfig;

// Three motor models with distinct limits, every joint on model 1.
HwConfig threeModelConfig() {
  // Each model's limits differ from the others' (model 1 gives torque 20, current 2, velocity 30),
  // and each minimum is the negative of its maximum, so a joint given the wrong model or a swapped
  // bound shows up as a wrong number.
  HwConfig c;
  c.motor_max_torque = {10, 20, 30};
  c.motor_min_torque = {-10, -20, -30};
  c.motor_max_current = {1, 2, 3};
  c.motor_min_current = {-1, -2, -3};
  c.motor_max_velocity = {5, 30, 50};
  c.motor_min_velocity = {-5, -30, -50};
  // Four arm joints and five leg joints per side make the 18 bus joints that motor_setting fills.
  c.right_arm_motor_type = c.left_arm_motor_type = {1, 1, 1, 1};
  c.right_leg_motor_type = c.left_leg_motor_type = {1, 1, 1, 1, 1};
  // Only leg direction lists are set because the arm joints take their signs from these lists, as
  // the sign test below shows.
  c.right_leg_motor_dir = c.left_leg_motor_dir = {1, 1, 1, 1, 1};
  return c;
}

// Copies `count` entries starting at `first` from a whole joint table, e.g. joints(t, 4, 4) gives
// entries 4 to 7; nothing checks that first + count stays within kBusJointSlots.
std::vector<double> joints(const double (&table)[kBusJointSlots], int first, int count) {
  return std::vector<double>(table + first, table + first + count);
}

// Each test gets fresh control data from the member initializer, and SetUp then marks its tables
// before anything under test runs.
class JointLimitsTest : public ::testing::Test {
 protected:
  // Marks every table so that an untouched entry is visible.
  void SetUp() override {
    // 777 is a value that no configuration in these tests produces, so a joint whose entry still
    // reads 777 was never written.
    for (auto* table : {&data->joint_max_torque_, &data->joint_min_torque_,
                        &data->joint_max_current_, &data->joint_min_current_,
                        &data->joint_max_velocity_, &data->joint_min_velocity_,
                        &data->joint_dir_}) {
      for (double& v : *table) v = 777;
    }
    // The offsets are marked with 0.25 rather than 777 so that OffsetsBecomeZero can tell zeroing
    // apart from an untouched table.
    for (auto& row : data->joint_offset_) {
      for (double& v : row) v = 0.25;
    }
  }

  // Samples four marked entries spread over four different tables, including the last joint (17)
  // of the direction table.
  bool tablesUntouched() const {
    return data->joint_max_torque_[0] == 777 && data->joint_dir_[17] == 777 &&
           data->joint_min_velocity_[8] == 777 && data->joint_offset_[3][4] == 0.25;
  }

  std::shared_ptr<ControlFSMData> data = hwtest::makeControlData();
};

TEST_F(JointLimitsTest, EveryJointOnModelOneTakesEntryOne) {
  ASSERT_TRUE(legged::motor_setting(threeModelConfig(), data));
  // Bus joints 0 to 17 are the 18 that motor_setting fills.
  for (int j = 0; j < 18; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(data->joint_max_torque_[j], 20);
    EXPECT_EQ(data->joint_min_torque_[j], -20);
    EXPECT_EQ(data->joint_max_current_[j], 2);
    EXPECT_EQ(data->joint_min_current_[j], -2);
    EXPECT_EQ(data->joint_max_velocity_[j], 30.0);
    EXPECT_EQ(data->joint_min_velocity_[j], -30.0);
  }
  // The tables are longer than 18 (index 19 is read below), and motor_setting writes only the 18
  // joint entries.
  EXPECT_EQ(data->joint_max_torque_[18], 777) << "spare entries are left alone";
  EXPECT_EQ(data->joint_dir_[19], 777);
}

// Bus order is right arm 0-3, left arm 4-7, right leg 8-12, left leg 13-17; each joint's value is
// its model's entry in the limit list.
TEST_F(JointLimitsTest, ModelIndicesExpandInBusJointOrder) {
  HwConfig c = threeModelConfig();
  c.right_arm_motor_type = {0, 0, 0, 2};
  c.left_arm_motor_type = {2, 1, 0, 0};
  c.right_leg_motor_type = {2, 2, 1, 1, 0};
  c.left_leg_motor_type = {0, 1, 2, 1, 0, 2, 2};  // entries past the fifth are not used
  ASSERT_TRUE(legged::motor_setting(c, data));
  // The right arm models {0, 0, 0, 2} give torques {10, 10, 10, 30}.
  EXPECT_EQ(joints(data->joint_max_torque_, 0, 4), (std::vector<double>{10, 10, 10, 30}));
  // The left arm models {2, 1, 0, 0} give {30, 20, 10, 10} at joints 4 to 7.
  EXPECT_EQ(joints(data->joint_max_torque_, 4, 4), (std::vector<double>{30, 20, 10, 10}));
  // The right leg models {2, 2, 1, 1, 0} give velocities {50, 50, 30, 30, 5} at joints 8 to 12.
  EXPECT_EQ(joints(data->joint_max_velocity_, 8, 5), (std::vector<double>{50, 50, 30, 30, 5}));
  // Only the first five left leg models {0, 1, 2, 1, 0} are read, which gives minimum currents
  // {-1, -2, -3, -2, -1}.
  EXPECT_EQ(joints(data->joint_min_current_, 13, 5), (std::vector<double>{-1, -2, -3, -2, -1}));
}

TEST_F(JointLimitsTest, ArmsBorrowTheirSignsFromTheLegListOfTheirSide) {
  HwConfig c = threeModelConfig();
  c.right_leg_motor_dir = {1, -1, 1, -1, 1};
  c.left_leg_motor_dir = {-1, -1, 1, 1, -1};
  // The right arm's own list is all -1, yet joints 0-3 come out {1, -1, 1, -1}, so the arm
  // direction lists are not read.
  c.right_arm_motor_dir = {-1, -1, -1, -1};
  // An empty arm direction list does not make the setup fail.
  c.left_arm_motor_dir = {};
  ASSERT_TRUE(legged::motor_setting(c, data));
  // Right arm joints take the first four signs of right_leg_motor_dir.
  EXPECT_EQ(joints(data->joint_dir_, 0, 4), (std::vector<double>{1, -1, 1, -1}));
  EXPECT_EQ(joints(data->joint_dir_, 8, 5), (std::vector<double>{1, -1, 1, -1, 1}));
  // Left arm joints take the first four signs of left_leg_motor_dir, so the left arm and left leg
  // share leading signs.
  EXPECT_EQ(joints(data->joint_dir_, 4, 4), (std::vector<double>{-1, -1, 1, 1}));
  EXPECT_EQ(joints(data->joint_dir_, 13, 5), (std::vector<double>{-1, -1, 1, 1, -1}));
}

TEST_F(JointLimitsTest, OffsetsBecomeZero) {
  ASSERT_TRUE(legged::motor_setting(threeModelConfig(), data));
  // Every row and every column is checked, so no part of the 0.25 mark may survive.
  for (const auto& row : data->joint_offset_) {
    for (double v : row) EXPECT_EQ(v, 0.0);
  }
}

TEST_F(JointLimitsTest, EmptyControlDataIsReportedAndRefused) {
  // The null case is reported on stdout, unlike the configuration errors, which go to stderr.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(legged::motor_setting(threeModelConfig(), nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a == nullptr43\n");
}

TEST_F(JointLimitsTest, BadConfigurationIsRefusedBeforeAnythingIsWritten) {
  // `spoil` breaks one thing in an otherwise valid configuration; `message` is the exact text,
  // with no trailing newline, that motorSettingError returns for it.
  struct Case {
    const char* name;
    std::function<void(HwConfig&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"short type list", [](HwConfig& c) { c.left_leg_motor_type = {1, 1, 1, 1}; },
       "hwconfig: left_leg_motor_type holds 4 entries, the left leg needs 5"},
      {"short direction list for an arm", [](HwConfig& c) { c.left_leg_motor_dir = {1, 1, 1}; },
       "hwconfig: left_leg_motor_dir holds 3 entries, the left arm needs 4"},
      {"short direction list for a leg", [](HwConfig& c) { c.right_leg_motor_dir = {1, 1, 1, 1}; },
       "hwconfig: right_leg_motor_dir holds 4 entries, the right leg needs 5"},
      {"model index past one list",
       [](HwConfig& c) {
         // Shortening one list to two entries and using model 2 at right leg position 3 makes the
         // message name both the list that lacks the entry and the exact position of the index.
         c.motor_min_velocity = {-5, -30};
         c.right_leg_motor_type[3] = 2;
       },
       "hwconfig: right_leg_motor_type[3] = 2 is no entry of motor_min_velocity (2 entries)"},
      {"negative model index", [](HwConfig& c) { c.right_arm_motor_type[0] = -1; },
       "hwconfig: right_arm_motor_type[0] = -1 is no entry of motor_max_current (3 entries)"},
      {"empty limit list", [](HwConfig& c) { c.motor_max_torque.clear(); },
       "hwconfig: right_arm_motor_type[0] = 1 is no entry of motor_max_torque (0 entries)"},
      {"velocity minimum equal to maximum", [](HwConfig& c) { c.motor_min_velocity[1] = 30; },
       "hwconfig: motor model 1 (right_arm_motor_type[0]) has motor_min_velocity 30 not below "
       "motor_max_velocity 30"},
      {"torque range reversed", [](HwConfig& c) { c.motor_min_torque[1] = 25; },
       "hwconfig: motor model 1 (right_arm_motor_type[0]) has motor_min_torque 25 not below "
       "motor_max_torque 20"},
      {"torque limit beyond single precision", [](HwConfig& c) { c.motor_max_torque[1] = 3.1e82; },
       "hwconfig: motor model 1 (right_arm_motor_type[0]) has motor_min_torque -20 to "
       "motor_max_torque 3.1e+82, beyond the single-precision range of the motor codec"},
      {"torque span beyond single precision",
       [](HwConfig& c) {
         // Each bound alone fits a float, but this range is still refused, the span between them
         // being 6e38.
         c.motor_min_torque[1] = -3e38;
         c.motor_max_torque[1] = 3e38;
       },
       "hwconfig: motor model 1 (right_arm_motor_type[0]) has motor_min_torque -3e+38 to "
       "motor_max_torque 3e+38, beyond the single-precision range of the motor codec"},
      {"direction zero", [](HwConfig& c) { c.right_leg_motor_dir[4] = 0; },
       "hwconfig: right_leg_motor_dir[4] = 0, a direction must be 1 or -1"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    // Every case starts from a fresh valid configuration, so the cases cannot affect one another.
    HwConfig c = threeModelConfig();
    bad.spoil(c);
    // The same check is reachable without touching control data, and motor_setting prints its text
    // to stderr with a newline added.
    EXPECT_EQ(legged::motorSettingError(c), bad.message);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(legged::motor_setting(c, data));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(bad.message) + "\n");
    // The fixture is not reset between cases, so the 777 marks still being there after every case
    // shows that each refusal wrote nothing.
    EXPECT_TRUE(tablesUntouched());
  }
}

// Nothing reads the currents: placeholders in their lists start with a warning per model.
TEST_F(JointLimitsTest, CurrentRangesThatCouldNotBeUsedOnlyWarn) {
  HwConfig c = threeModelConfig();
  // Models 1, 0 and 2 are first used at right arm positions 0, 1 and 2; warnings come in that
  // order, one per model, not one per joint (model 1 is used again at position 3 without a second
  // line).
  c.right_arm_motor_type = {1, 0, 2, 1};
  c.motor_max_current = {0, 0, 0};
  c.motor_min_current = {0, 0, 0};
  // A NaN maximum makes "min below max" false, so it draws the same warning as equal bounds.
  c.motor_max_current[1] = std::nan("");
  // Current ranges never make the configuration invalid; they only produce warnings.
  EXPECT_EQ(legged::motorSettingError(c), "");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(legged::motor_setting(c, data));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "hwconfig: motor model 1 (right_arm_motor_type[0]) has motor_min_current 0 not below "
            "motor_max_current nan (warning only: no path reads the currents)\n"
            "hwconfig: motor model 0 (right_arm_motor_type[1]) has motor_min_current 0 not below "
            "motor_max_current 0 (warning only: no path reads the currents)\n"
            "hwconfig: motor model 2 (right_arm_motor_type[2]) has motor_min_current 0 not below "
            "motor_max_current 0 (warning only: no path reads the currents)\n");
  // The joints are still written after the warnings.
  EXPECT_EQ(data->joint_max_torque_[0], c.motor_max_torque[1]);
}

TEST_F(JointLimitsTest, UnusedModelsNeedNoValidRange) {
  HwConfig c = threeModelConfig();
  // Every joint is on model 1, so model 2's empty torque range is never checked.
  c.motor_min_torque[2] = c.motor_max_torque[2];
  EXPECT_TRUE(legged::motor_setting(c, data));
}

TEST_F(JointLimitsTest, ShippedExampleDescribesAllJoints) {
  HwConfig c;
  // The example file shipped with the tests must pass validation and fill all joints.
  legged::loadHwConfigFile(hwtest::exampleHwConfigPath(), c);
  EXPECT_EQ(legged::motorSettingError(c), "");
  ASSERT_TRUE(legged::motor_setting(c, data));
  EXPECT_EQ(data->joint_max_torque_[0], 28.0);   // right shoulder (arm shoulder model)
  EXPECT_EQ(data->joint_max_torque_[15], 60.0);  // left hip pitch
}

// The older options record goes through the free functions read_motor_setting and
// motorSettingError, with the same expansion and the same messages.
TEST_F(JointLimitsTest, OlderOptionsRecordFillsTheSameTables) {
  const HwConfig c = threeModelConfig();
  EthercatOptionsFromYaml options;
  options.motor_max_torque = c.motor_max_torque;
  options.motor_min_torque = c.motor_min_torque;
  options.motor_max_current = c.motor_max_current;
  options.motor_min_current = c.motor_min_current;
  // The .5 velocities tell this record's values apart from those of threeModelConfig.
  options.motor_max_velocity = {5.5, 30.5, 50.5};
  options.motor_min_velocity = {-5.5, -30.5, -50.5};
  // The right arm models {0, 1, 2, 0} give velocities {5.5, 30.5, 50.5, 5.5}.
  options.right_arm_motor_type = {0, 1, 2, 0};
  options.left_arm_motor_type = c.left_arm_motor_type;
  options.right_leg_motor_type = c.right_leg_motor_type;
  options.left_leg_motor_type = c.left_leg_motor_type;
  // The first four of these signs become the right arm's signs {-1, 1, -1, 1}.
  options.right_leg_motor_dir = {-1, 1, -1, 1, -1};
  options.left_leg_motor_dir = c.left_leg_motor_dir;
  ASSERT_TRUE(read_motor_setting(options, data));
  EXPECT_EQ(joints(data->joint_max_velocity_, 0, 4), (std::vector<double>{5.5, 30.5, 50.5, 5.5}));
  EXPECT_EQ(joints(data->joint_dir_, 0, 4), (std::vector<double>{-1, 1, -1, 1}));

  // Dropping one entry leaves four, one short of the five the right leg needs.
  options.right_leg_motor_type.pop_back();
  EXPECT_EQ(motorSettingError(options),
            "hwconfig: right_leg_motor_type holds 4 entries, the right leg needs 5");
}

}  // namespace
