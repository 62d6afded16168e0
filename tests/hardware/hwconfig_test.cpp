// Hardware configuration reader: every key, the failure modes of the YAML library, and the
// working directory lookup.

#include "HwConfig.h"
#include "hw_test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using legged::HwConfig;

const char* const kFullConfig = R"(
MainThreadPeriod: 0.002
Kp: 21.5
Kd: 0.75
NonZeroAngle: 0.3
TorCmdValue: 1.5
InerpolateTime: 2.5
TorExecTime: 3.5
net_card: "enp3s0"
remote_port: "/dev/input/js0"
remote_baudrate: 115200
baudrate: 9600
loop_frequency: 500
cycle_time_error_threshold: 1
thread_priority: 90
node_motor_num: [8, 6, 4]
motor_max_torque: [28.0, 10.0, 30.0]
motor_min_torque: [-28.0, -10.0, -30.0]
motor_max_current: [20.0, 10.0, 30.0]
motor_min_current: [-20.0, -10.0, -30.0]
motor_max_velocity: [10, 30, 18]
motor_min_velocity: [-10, -30, -18]
right_arm_motor_type: [0, 0, 1, 1]
right_leg_motor_type: [2, 2, 2, 2, 2]
left_arm_motor_type: [0, 1, 0, 1]
left_leg_motor_type: [2, 2, 2, 2, 1]
right_leg_motor_dir: [1, -1, 1, -1, 1]
left_leg_motor_dir: [-1, 1, -1, 1, -1]
right_arm_motor_dir: [-1, -1, -1, -1]
left_arm_motor_dir: [1, 1, 1, 1, 1, 1]
an_extra_key: {nested: [1, 2]}
)";

// A record whose every field differs from what the files below hold.
HwConfig previousConfig() {
  // The -1 and -7 markers let a check tell a value read from the file from one the reader left
  // alone; the current, velocity and other list fields are not set here.
  HwConfig c;
  c.MainThreadPeriod = c.Kp = c.Kd = c.NonZeroAngle = c.TorCmdValue = c.InerpolateTime =
      c.TorExecTime = -1.0;
  c.net_card = c.remote_port = "previous";
  c.baudrate = c.loop_frequency = c.thread_priority = -1;
  c.cycle_time_error_threshold = -1.0;
  c.node_motor_num = c.right_arm_motor_type = {-7};
  c.motor_max_torque = c.motor_min_torque = {-7.0};
  return c;
}

// This erases from just after the newline through the key line's own newline. With "\nKp:
// 21.5\n...", at is 0 and the newline after the value is at index 9, so 9 bytes are erased, "Kp:
// 21.5\n". Searching for "\nbaudrate:" never matches remote_baudrate, whose key does not follow a
// newline.
std::string withoutLine(std::string text, const std::string& key) {
  const auto at = text.find("\n" + key + ":");
  return text.erase(at + 1, text.find('\n', at + 1) - at);
}

std::string withLine(std::string text, const std::string& key, const std::string& value) {
  // The replacement line goes at the end of the text, which works because kFullConfig ends with a
  // newline.
  return withoutLine(text, key) + key + ": " + value + "\n";
}

TEST(HwConfigReader, ReadsAll28KeysIntoTheirFields) {
  hwtest::TempDir dir;
  const std::string file = dir.writeHwConfig(kFullConfig);
  HwConfig c = previousConfig();
  // Starting from previousConfig means each value checked below can only have come from the file.
  legged::loadHwConfigFile(file, c);

  EXPECT_EQ(c.MainThreadPeriod, 0.002);
  EXPECT_EQ(c.Kp, 21.5);
  EXPECT_EQ(c.Kd, 0.75);
  EXPECT_EQ(c.NonZeroAngle, 0.3);
  EXPECT_EQ(c.TorCmdValue, 1.5);
  EXPECT_EQ(c.InerpolateTime, 2.5);
  EXPECT_EQ(c.TorExecTime, 3.5);
  EXPECT_EQ(c.net_card, "enp3s0");
  EXPECT_EQ(c.remote_port, "/dev/input/js0");
  EXPECT_EQ(c.baudrate, 115200) << "taken from remote_baudrate, not from a key named baudrate";
  EXPECT_EQ(c.loop_frequency, 500);
  EXPECT_EQ(c.cycle_time_error_threshold, 1.0);
  EXPECT_EQ(c.thread_priority, 90);
  EXPECT_EQ(c.node_motor_num, (std::vector<int>{8, 6, 4}));
  EXPECT_EQ(c.motor_max_torque, (std::vector<double>{28, 10, 30}));
  EXPECT_EQ(c.motor_min_torque, (std::vector<double>{-28, -10, -30}));
  EXPECT_EQ(c.motor_max_current, (std::vector<double>{20, 10, 30}));
  EXPECT_EQ(c.motor_min_current, (std::vector<double>{-20, -10, -30}));
  EXPECT_EQ(c.motor_max_velocity, (std::vector<int>{10, 30, 18}));
  EXPECT_EQ(c.motor_min_velocity, (std::vector<int>{-10, -30, -18}));
  EXPECT_EQ(c.right_arm_motor_type, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(c.right_leg_motor_type, (std::vector<int>{2, 2, 2, 2, 2}));
  EXPECT_EQ(c.left_arm_motor_type, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(c.left_leg_motor_type, (std::vector<int>{2, 2, 2, 2, 1}));
  EXPECT_EQ(c.right_leg_motor_dir, (std::vector<int>{1, -1, 1, -1, 1}));
  EXPECT_EQ(c.left_leg_motor_dir, (std::vector<int>{-1, 1, -1, 1, -1}));
  EXPECT_EQ(c.right_arm_motor_dir, (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_EQ(c.left_arm_motor_dir, (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST(HwConfigReader, AcceptsEmptyListsOfAnyKey) {
  hwtest::TempDir dir;
  std::string text = kFullConfig;
  for (const char* key : {"node_motor_num", "motor_max_torque", "motor_min_velocity",
                          "left_leg_motor_type", "right_arm_motor_dir"}) {
    // An empty flow sequence for each of these keys is read as an empty vector.
    text = withLine(text, key, "[]");
  }
  HwConfig c = previousConfig();
  legged::loadHwConfigFile(dir.writeHwConfig(text), c);
  EXPECT_TRUE(c.node_motor_num.empty());
  EXPECT_TRUE(c.motor_max_torque.empty());
  EXPECT_TRUE(c.motor_min_velocity.empty());
  EXPECT_TRUE(c.left_leg_motor_type.empty());
  EXPECT_TRUE(c.right_arm_motor_dir.empty());
  // left_arm_motor_dir keeps its 6 entries although the other arm lists hold 4, so the reader
  // neither compares list lengths nor clears lists it was not given.
  EXPECT_EQ(c.left_arm_motor_dir.size(), 6u);
}

// Each bad key raises the YAML library's conversion exception; the fields before it are stored
// and the ones from it on keep their previous values.
TEST(HwConfigReader, BadKeyRaisesAfterTheEarlierFieldsWereStored) {
  struct Case {
    const char* name;
    std::string text;
    void (*check)(const HwConfig&);
  };
  // Together the cases show the reading order: Kp before Kd, TorExecTime before net_card,
  // remote_baudrate, loop_frequency, cycle_time_error_threshold and thread_priority in that order,
  // then node_motor_num, motor_max_torque and motor_min_torque.
  const Case cases[] = {
      {"missing thread_priority", withoutLine(kFullConfig, "thread_priority"),
       [](const HwConfig& c) {
         EXPECT_EQ(c.loop_frequency, 500);
         EXPECT_EQ(c.cycle_time_error_threshold, 1.0);
         EXPECT_EQ(c.thread_priority, -1);
         EXPECT_EQ(c.node_motor_num, (std::vector<int>{-7}));
       }},
      {"500.5 for loop_frequency", withLine(kFullConfig, "loop_frequency", "500.5"),
       [](const HwConfig& c) {
         EXPECT_EQ(c.baudrate, 115200);
         EXPECT_EQ(c.loop_frequency, -1);
         EXPECT_EQ(c.cycle_time_error_threshold, -1.0);
       }},
      {"scalar for motor_max_torque", withLine(kFullConfig, "motor_max_torque", "30.0"),
       [](const HwConfig& c) {
         EXPECT_EQ(c.node_motor_num, (std::vector<int>{8, 6, 4}));
         EXPECT_EQ(c.motor_max_torque, (std::vector<double>{-7.0}));
         EXPECT_EQ(c.motor_min_torque, (std::vector<double>{-7.0}));
       }},
      {"sequence for Kd", withLine(kFullConfig, "Kd", "[1, 2]"),
       [](const HwConfig& c) {
         EXPECT_EQ(c.Kp, 21.5);
         EXPECT_EQ(c.Kd, -1.0);
       }},
      {"missing net_card", withoutLine(kFullConfig, "net_card"),
       [](const HwConfig& c) {
         EXPECT_EQ(c.TorExecTime, 3.5);
         EXPECT_EQ(c.net_card, "previous");
       }},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    hwtest::TempDir dir;
    const std::string file = dir.writeHwConfig(bad.text);
    HwConfig c = previousConfig();
    EXPECT_THROW(legged::loadHwConfigFile(file, c), YAML::BadConversion);
    // MainThreadPeriod is read first and no case breaks it, so every case stores it before the
    // throw.
    EXPECT_EQ(c.MainThreadPeriod, 0.002);
    bad.check(c);
  }
}

// The key list that error messages rely on is exactly what the reader requires.
TEST(HwConfigReader, KeyListNamesEveryRequiredKeyAndNoOther) {
  ASSERT_EQ(legged::hwConfigKeys().size(), 28u);
  // Removing the two keys outside the list, then succeeding, shows that no unlisted key is
  // required; removing each listed key in turn and getting a throw shows that every listed key is
  // required.
  const std::string listedOnly = withoutLine(withoutLine(kFullConfig, "baudrate"), "an_extra_key");
  hwtest::TempDir dir;
  HwConfig c;
  EXPECT_NO_THROW(legged::loadHwConfigFile(dir.writeHwConfig(listedOnly), c));
  for (const std::string& key : legged::hwConfigKeys()) {
    SCOPED_TRACE(key);
    // A fresh directory for each key keeps each file apart.
    hwtest::TempDir without;
    EXPECT_THROW(legged::loadHwConfigFile(without.writeHwConfig(withoutLine(listedOnly, key)), c),
                 YAML::BadConversion);
  }
}

TEST(HwConfigReader, MissingOrMalformedFileRaises) {
  hwtest::TempDir dir;
  HwConfig c;
  // Unlike the overload that uses the working directory, this one throws: BadFile when no file
  // exists, and ParserException for the unclosed flow sequence.
  EXPECT_THROW(legged::readHwConfig(c, dir.path()), YAML::BadFile);
  dir.writeHwConfig("Kp: [1, 2\n");
  EXPECT_THROW(legged::readHwConfig(c, dir.path()), YAML::ParserException);
}

// The reader would take the first value; a person (or a YAML tool taking the last) reads the
// other one, so neither is taken.
TEST(HwConfigReader, KeyGivenTwiceRaisesAtItsSecondPlaceBeforeAnyFieldIsStored) {
  hwtest::TempDir dir;
  const std::string file = dir.writeHwConfig(std::string(kFullConfig) + "loop_frequency: 0\n");
  HwConfig c = previousConfig();
  try {
    legged::loadHwConfigFile(file, c);
    FAIL() << "no exception";
  } catch (const YAML::ParserException& e) {
    EXPECT_EQ(std::string(e.what()),
              "yaml-cpp: error at line 32, column 1: the key \"loop_frequency\" is given twice "
              "(first on line 13)");
  }
  // The duplicate is refused while parsing, before any field is stored, so even the first key
  // keeps its marker.
  EXPECT_EQ(c.MainThreadPeriod, -1.0);
  EXPECT_EQ(c.loop_frequency, -1);
}

TEST(HwConfigReader, ReadsBelowTheWorkingDirectory) {
  hwtest::TempDir dir;
  dir.writeHwConfig(kFullConfig);
  // Without a directory argument, readHwConfig finds the file below the current working directory
  // and returns true on success.
  hwtest::ScopedChdir cd(dir.path());
  HwConfig c;
  EXPECT_TRUE(legged::readHwConfig(c));
  EXPECT_EQ(c.net_card, "enp3s0");
}

TEST(HwConfigReader, WorkingDirectoryLongerThan256BytesIsRead) {
  hwtest::TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 700) deep += "/a-directory-name-of-forty-characters-xx";
  std::filesystem::create_directories(deep + "/config");
  // hwConfigPath gives the file's place below the given directory, inside the config directory
  // created just above.
  std::ofstream(legged::hwConfigPath(deep)) << kFullConfig;
  hwtest::ScopedChdir cd(deep);
  HwConfig c;
  EXPECT_TRUE(legged::readHwConfig(c));
  EXPECT_EQ(c.thread_priority, 90);
}

TEST(HwConfigReader, RemovedWorkingDirectoryFailsWithAMessage) {
  hwtest::TempDir dir;
  const std::string gone = dir.path() + "/gone";
  std::filesystem::create_directory(gone);
  hwtest::ScopedChdir cd(gone);
  // Removing the directory the process is in makes the working directory lookup fail with ENOENT;
  // readHwConfig then prints the reason, returns false and leaves the record unchanged.
  std::filesystem::remove(gone);
  HwConfig c = previousConfig();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(legged::readHwConfig(c));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hwconfig: cannot determine the working directory: No such file or directory\n");
  EXPECT_EQ(c.net_card, "previous");
}

TEST(HwConfigReader, ShippedExampleHasEveryKey) {
  HwConfig c;
  // The example file in the repository must load without a throw, so it holds every required key
  // with a convertible value.
  legged::loadHwConfigFile(hwtest::exampleHwConfigPath(), c);
  EXPECT_EQ(c.remote_port, "/dev/remote");
  EXPECT_EQ(c.baudrate, 115200);
  EXPECT_GT(c.loop_frequency, 0);
}

struct LoopSettingsCase {
  int loop_frequency;
  double threshold;
  bool runs;
};

TEST(HwConfigLoopSettings, RatesUpToTenKilohertzAndNonNegativeThresholdsRun) {
  // NaN is refused even though it is not negative, while HUGE_VAL is accepted as a threshold.
  const double nan = std::nan("");
  const LoopSettingsCase cases[] = {
      {1, 0.0, true},       {1000, 0.001, true},  {10000, 0.0, true}, {10001, 0.001, false},
      {0, 0.001, false},    {-5, 0.001, false},   {1000, -1e-9, false}, {1000, nan, false},
      {1000, HUGE_VAL, true},
  };
  for (const LoopSettingsCase& c : cases) {
    HwConfig config;
    config.loop_frequency = c.loop_frequency;
    config.cycle_time_error_threshold = c.threshold;
    EXPECT_EQ(legged::loopSettingsError(config).empty(), c.runs)
        << c.loop_frequency << " Hz, threshold " << c.threshold;
  }
}

struct RemoteSettingsCase {
  const char* port;
  int baudrate;
  bool runs;
};

// The serial receiver sets 115200 or 9600 and leaves any other rate at speed 0; the joystick and
// a configuration without a receiver take no rate.
TEST(HwConfigRemoteSettings, SerialReceiverRunsAt115200Or9600Only) {
  const RemoteSettingsCase cases[] = {
      {"/dev/remote", 115200, true},    {"/dev/remote", 9600, true},
      {"/dev/remote", 57600, false},    {"/dev/remote", 12345, false},
      {"/dev/remote", 0, false},        {"/dev/remote", -115200, false},
      {"/dev/input/js0", 57600, true},  {"none", 0, true},
      {"/dev/remote ", 57600, true},  // selects no receiver
  };
  for (const RemoteSettingsCase& c : cases) {
    HwConfig config;
    config.remote_port = c.port;
    config.baudrate = c.baudrate;
    const std::string error = legged::remoteSettingsError(config);
    EXPECT_EQ(error.empty(), c.runs) << c.port << " at " << c.baudrate;
    if (!c.runs) {
      // The message is built from the rate given; 57600, for example, yields "invalid
      // remote_baudrate 57600 in config/hwconfig.yaml: ...".
      EXPECT_EQ(error, "invalid remote_baudrate " + std::to_string(c.baudrate) +
                           " in config/hwconfig.yaml: the serial remote receiver takes 115200 or "
                           "9600");
    }
  }
}

TEST(HwConfigRecord, NumbersStartAtZero) {
  // A default HwConfig has zero numbers and empty strings and lists, so a failed read that stores
  // nothing can be recognised.
  const HwConfig fresh;
  EXPECT_EQ(fresh.MainThreadPeriod, 0.0);
  EXPECT_EQ(fresh.baudrate, 0);
  EXPECT_EQ(fresh.loop_frequency, 0);
  EXPECT_EQ(fresh.cycle_time_error_threshold, 0.0);
  EXPECT_EQ(fresh.thread_priority, 0);
  EXPECT_TRUE(fresh.net_card.empty());
  EXPECT_TRUE(fresh.left_arm_motor_dir.empty());
}

}  // namespace
