#pragma once
// Hardware and loop configuration, read from "<working directory>/config/hwconfig.yaml".
//
// The reader stores each key as soon as it is converted, in field order, and lets the YAML
// library's exceptions (YAML::BadFile, YAML::ParserException, YAML::TypedBadConversion) leave
// it: a key that is missing or does not convert ends the read with the earlier fields already
// overwritten; a key given twice ends it before any field is stored. No value is validated here
// (the start checks the loop and remote settings, the joint limit set-up the motor tables).

#include <string>
#include <vector>

namespace legged {

struct HwConfig {
  double MainThreadPeriod = 0.0;
  double Kp = 0.0;
  double Kd = 0.0;
  double NonZeroAngle = 0.0;
  double TorCmdValue = 0.0;
  double InerpolateTime = 0.0;
  double TorExecTime = 0.0;
  std::string net_card;
  std::string remote_port;
  int baudrate = 0;  // key "remote_baudrate"
  int loop_frequency = 0;
  double cycle_time_error_threshold = 0.0;
  int thread_priority = 0;
  std::vector<int> node_motor_num;
  // Per motor model, indexed by the model indices of the *_motor_type lists.
  std::vector<double> motor_max_torque;
  std::vector<double> motor_min_torque;
  std::vector<double> motor_max_current;
  std::vector<double> motor_min_current;
  std::vector<int> motor_max_velocity;
  std::vector<int> motor_min_velocity;
  // Model index of each joint of a limb.
  std::vector<int> right_arm_motor_type;
  std::vector<int> right_leg_motor_type;
  std::vector<int> left_arm_motor_type;
  std::vector<int> left_leg_motor_type;
  // Direction signs; the first four entries of each leg list also serve the arm of that side.
  std::vector<int> right_leg_motor_dir;
  std::vector<int> left_leg_motor_dir;
  std::vector<int> right_arm_motor_dir;
  std::vector<int> left_arm_motor_dir;
};

// The fastest control loop the kit runs: a 100 us cycle. One cycle decodes the last bus exchange,
// runs the mode's behaviour (a policy inference on its policy steps), encodes the commands and
// exchanges one EtherCAT frame with four slaves, and the thread must still sleep before its next
// deadline; 10 kHz is also the fastest cycle EtherCAT masters are commonly run at. A faster
// setting would keep the SCHED_FIFO control thread busy for the whole of every period.
inline constexpr int kMaxLoopFrequencyHz = 10000;

// Empty when the loop settings can run; otherwise the reason, one line naming the key: a
// `loop_frequency` that is not positive or above kMaxLoopFrequencyHz, or a
// `cycle_time_error_threshold` below zero (or not a number), which would report every cycle.
std::string loopSettingsError(const HwConfig& config);

// The `remote_port` values that select a receiver; any other value starts none (the 1.2.9
// library starts the serial receiver on whatever `remote_port` names).
inline constexpr char kSerialRemotePort[] = "/dev/remote";
inline constexpr char kJoystickPort[] = "/dev/input/js0";

// Empty when the remote settings can run; otherwise the reason, one line naming the key: a
// `remote_baudrate` other than the two line speeds the serial receiver sets (115200, 9600) while
// that receiver is started. At any other rate it would leave the port at speed 0 (B0, the hang-up
// speed of a real port) and the robot would run with a dead remote. The joystick takes no rate.
std::string remoteSettingsError(const HwConfig& config);

// Path of the configuration file below a working directory.
std::string hwConfigPath(const std::string& working_directory);

// The 28 top-level keys the reader requires, in the order it reads them: for programs that explain
// a failed read (the YAML library's conversion error names no key).
const std::vector<std::string>& hwConfigKeys();

// Reads the YAML file at `path` into `config`; YAML exceptions propagate (see above). A top-level
// key given twice raises YAML::ParserException at its second place, before any field is stored.
void loadHwConfigFile(const std::string& path, HwConfig& config);

// Reads "<working_directory>/config/hwconfig.yaml"; returns true or throws. A path that exists but
// is not a regular file (a FIFO would block the open for good) is refused with a line on standard
// output: false, `config` untouched.
bool readHwConfig(HwConfig& config, const std::string& working_directory);

// Reads the file below the process's working directory. Returns false, with a message and
// `config` untouched, when the working directory cannot be determined (for example when it has
// been removed; on standard error) or the file is not a regular file (as above); the path length
// has no fixed limit.
bool readHwConfig(HwConfig& config);

}  // namespace legged
