/*
 * Reads config/hwconfig.yaml under a working directory into an HwConfig and checks the loop and
 * remote settings once they are read. readHwConfig first refuses a path that exists but is not a
 * regular file; loadHwConfigFile then parses the YAML, refuses a top-level key given twice and
 * converts each of the 28 keys into its field, and a missing key or a value of the wrong kind
 * throws out of readHwConfig. loopSettingsError and remoteSettingsError return an empty text for
 * usable settings and a one-line reason otherwise. hwConfigKeys lists the same keys in the order
 * they are read.
 */
#include "HwConfig.h"

#include "WorkingDirectory.h"
#include "build_config.h"
#include "regular_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace legged {

namespace {

// Non-const lookup on purpose: a missing key then yields an undefined node, whose conversion
// raises YAML::TypedBadConversion like a value of the wrong kind does.
template <typename T>
void store(YAML::Node& root, const char* key, T& field) {
  field = root[key].as<T>();
}

// A top-level key given twice is refused: the reader would take its first value and ignore the
// second without a word, while a person editing the file (or a YAML tool, which takes the last
// value) reads the other one.
void refuseRepeatedKeys(const YAML::Node& root) {
  // A document whose top level is not a map has no keys to compare here and is left to the lookups
  // in loadHwConfigFile.
  if (!root.IsMap()) return;
  std::map<std::string, YAML::Mark> seen;
  for (const auto& entry : root) {
    // Only scalar keys can be compared by their text; any other key is passed over.
    if (!entry.first.IsScalar()) continue;
    const auto [first, fresh] = seen.emplace(entry.first.Scalar(), entry.first.Mark());
    if (!fresh) {
      throw YAML::ParserException(entry.first.Mark(),
                                  "the key \"" + first->first + "\" is given twice (first on line " +
                                      std::to_string(first->second.line + 1) + ")");
    }
  }
}

}  // namespace

std::string loopSettingsError(const HwConfig& config) {
  // Zeroed so that, when no branch writes to it, the returned string is empty, which callers take
  // as usable settings.
  char text[200] = {};
  if (config.loop_frequency <= 0) {
    std::snprintf(text, sizeof text,
                  "invalid loop_frequency %d in config/hwconfig.yaml: it must be a positive rate "
                  "in Hz",
                  config.loop_frequency);
  } else if (config.loop_frequency > kMaxLoopFrequencyHz) {
    std::snprintf(text, sizeof text,
                  "invalid loop_frequency %d in config/hwconfig.yaml: at most %d Hz (a cycle of "
                  "%d us) can run",
                  config.loop_frequency, kMaxLoopFrequencyHz, 1000000 / kMaxLoopFrequencyHz);
  } else if (!(config.cycle_time_error_threshold >= 0.0)) {
    std::snprintf(text, sizeof text,
                  "invalid cycle_time_error_threshold %g in config/hwconfig.yaml: it must be a "
                  "lateness of 0 s or more",
                  config.cycle_time_error_threshold);
  }
  return text;
}

std::string remoteSettingsError(const HwConfig& config) {
  // Only the serial receiver uses the rate: the legacy build always does, other builds only when
  // remote_port names the serial port. A joystick port with baudrate 0, for example, returns an
  // empty text.
  const bool serialReceiver = build::kLegacy129 || config.remote_port == kSerialRemotePort;
  if (!serialReceiver || config.baudrate == 115200 || config.baudrate == 9600) {
    return {};
  }
  char text[160] = {};
  std::snprintf(text, sizeof text,
                "invalid remote_baudrate %d in config/hwconfig.yaml: the serial remote receiver "
                "takes 115200 or 9600",
                config.baudrate);
  return text;
}

std::string hwConfigPath(const std::string& working_directory) {
  return working_directory + "/config/hwconfig.yaml";
}

void loadHwConfigFile(const std::string& path, HwConfig& config) {
  YAML::Node root = YAML::LoadFile(path);
  // Runs before any field is written, so a repeated key leaves config untouched; a missing key
  // further down, however, leaves the fields stored before it already changed.
  refuseRepeatedKeys(root);
  store(root, "MainThreadPeriod", config.MainThreadPeriod);
  store(root, "Kp", config.Kp);
  store(root, "Kd", config.Kd);
  store(root, "NonZeroAngle", config.NonZeroAngle);
  store(root, "TorCmdValue", config.TorCmdValue);
  store(root, "InerpolateTime", config.InerpolateTime);
  store(root, "TorExecTime", config.TorExecTime);
  store(root, "net_card", config.net_card);
  store(root, "remote_port", config.remote_port);
  // The file key remote_baudrate fills the field baudrate.
  store(root, "remote_baudrate", config.baudrate);
  store(root, "loop_frequency", config.loop_frequency);
  store(root, "cycle_time_error_threshold", config.cycle_time_error_threshold);
  store(root, "thread_priority", config.thread_priority);
  store(root, "node_motor_num", config.node_motor_num);
  store(root, "motor_max_torque", config.motor_max_torque);
  store(root, "motor_min_torque", config.motor_min_torque);
  store(root, "motor_max_current", config.motor_max_current);
  store(root, "motor_min_current", config.motor_min_current);
  store(root, "motor_max_velocity", config.motor_max_velocity);
  store(root, "motor_min_velocity", config.motor_min_velocity);
  store(root, "right_arm_motor_type", config.right_arm_motor_type);
  store(root, "right_leg_motor_type", config.right_leg_motor_type);
  store(root, "left_arm_motor_type", config.left_arm_motor_type);
  store(root, "left_leg_motor_type", config.left_leg_motor_type);
  store(root, "right_leg_motor_dir", config.right_leg_motor_dir);
  store(root, "left_leg_motor_dir", config.left_leg_motor_dir);
  store(root, "right_arm_motor_dir", config.right_arm_motor_dir);
  store(root, "left_arm_motor_dir", config.left_arm_motor_dir);
}

bool readHwConfig(HwConfig& config, const std::string& working_directory) {
  const std::string path = hwConfigPath(working_directory);
  const std::string problem = nonRegularFileProblem(path);
  // Returns before YAML::LoadFile opens the path, so a FIFO with no writer cannot block the start.
  if (!problem.empty()) {
    std::printf("cannot read the hardware configuration: %s\n", problem.c_str());
    std::fflush(stdout);
    return false;
  }
  // Parse and conversion exceptions are not caught here and reach the caller.
  loadHwConfigFile(path, config);
  return true;
}

bool readHwConfig(HwConfig& config) {
  // The relative config path is resolved against the current directory; without one nothing is
  // read and config is left as it was.
  const std::optional<std::string> cwd = currentWorkingDirectory();
  if (!cwd) {
    std::fprintf(stderr, "hwconfig: cannot determine the working directory: %s\n",
                 std::strerror(errno));
    return false;
  }
  return readHwConfig(config, *cwd);
}

const std::vector<std::string>& hwConfigKeys() {
  // Built once, on the first call, and kept for the rest of the program; the names and their order
  // match the store calls in loadHwConfigFile, including remote_baudrate rather than the field
  // name.
  static const std::vector<std::string> keys = {
      "MainThreadPeriod", "Kp", "Kd", "NonZeroAngle", "TorCmdValue", "InerpolateTime", "TorExecTime",
      "net_card", "remote_port", "remote_baudrate", "loop_frequency", "cycle_time_error_threshold",
      "thread_priority", "node_motor_num", "motor_max_torque", "motor_min_torque",
      "motor_max_current", "motor_min_current", "motor_max_velocity", "motor_min_velocity",
      "right_arm_motor_type", "right_leg_motor_type", "left_arm_motor_type", "left_leg_motor_type",
      "right_leg_motor_dir", "left_leg_motor_dir", "right_arm_motor_dir", "left_arm_motor_dir"};
  return keys;
}

}  // namespace legged
