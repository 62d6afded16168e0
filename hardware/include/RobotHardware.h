#pragma once
// The robot's hardware: one process-wide singleton that starts the EtherCAT bus and the remote
// receiver, runs the read-write cycle of the 18 joints and the IMU, and hands out copies of the
// joint states, the IMU sample and the remote sample. Reached through legged::Hardwarebase.
//
// Lifecycle:
//   created (first Instance()) --init--> started (records, joint limits, slave table, bus)
//   started --remoteinit--> remote receiver running (serial or joystick, by remote_port)
// `init` refuses to start, before touching the bus, when the configuration's motor tables are
// unusable, and returns false when the bus does not start. Call `init` once, then `remoteinit`,
// on the caller's thread before the control thread exists.
//
// Threads: `read` and `write` run on the control thread only (every cycle: read, the behaviour's
// set_joint calls, write); they need a successful `init`. Without control data or boards they
// report once and skip the cycle; after a failed bus start they exchange nothing. `set_joint`,
// `get_joint_state`, `get_joint_cmd`, `get_imu_data` and `get_jsdata` may be called from any
// thread: the joint and IMU tables sit behind one priority-inheritance lock held only for copies
// of a few hundred bytes, so the control thread never waits long.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "ControlFSMData.h"
#include "HwConfig.h"
#include "ImuRc.h"
#include "Medulla.h"
#include "VoraMotorData.h"
#include "common.h"
#include "cppTypes.h"
#include "frame.h"
#include "orientation_tools.h"
#include "pi_mutex.h"

// Objects of the hardware unit, set up by RobotHardware::init and used by the cycle on the
// control thread. No other subsystem touches them.
extern double global_time;                            // time stamp copied by every read
extern std::shared_ptr<RobotModel> robot_model;
extern std::shared_ptr<Frame> frame_ptr;
extern std::shared_ptr<ControlFSMData> control_fsm_data;  // the codec's control data
extern Medulla* node_1;  // first_mcu, slave table key 0; resolved by every read
extern Medulla* node_2;  // second_mcu, key 1
extern Medulla* node_3;  // third_mcu, key 2
extern ImuRc* imu_rc;    // forth_mcu, key 3
extern Byte8 byte_8;     // payload staging of the cycle
extern OrientationTools ori_tools_;  // rotations of CalibrateImu

namespace legged {

class RobotHardware {
 public:
  // Joint records kept: the 18 joints, then two spare entries that nothing reads.
  static constexpr int kJointRecords = 20;

  static RobotHardware* Instance();

  // One robot, one set of records and one bus.
  RobotHardware(const RobotHardware&) = delete;
  RobotHardware& operator=(const RobotHardware&) = delete;

  bool init(HwConfig hw_config);
  bool remoteinit(HwConfig hw_config);

  // The latest remote sample of the receiver that `init`'s remote_port names; all zero for a
  // port that names none.
  joydata get_jsdata();
  VoraImuData get_imu_data();

  // Input half of a cycle: decodes the feedback of the last exchange into the joint and IMU
  // tables and resets every joint's command to damping (position 0, kp 0, kd 0.1).
  void read();
  // Output half: encodes the stored commands into the boards' slots and runs one exchange.
  void write();
  // Stores one joint's command for the next write. motor_id 0-17 selects the joint (18 and 19
  // reach the spare records); a larger id is refused with a message, once.
  void set_joint(MotorCmd motorcmd);
  const std::array<MotorState, kJointCount> get_joint_state();
  // The stored commands, `motor_id` filled with the joint's index.
  const std::array<MotorCmd, kJointCount> get_joint_cmd();

  bool setupJoints();
  bool setupImu();

  // Re-expresses the IMU board's latest record in the robot's frame and stores it as the IMU
  // sample (orientation, rate, acceleration; the covariances stay). `is_sim` true keeps the axes
  // and units; false turns them by the board's mounting and scales the acceleration from g to
  // m/s^2. Belongs on the control thread after `read`, whose IMU values it overwrites. Before
  // any read has found the IMU board it does nothing and says so once.
  void CalibrateImu(bool is_sim);

 private:
  RobotHardware();
  ~RobotHardware() = default;

  // Whether the cycle has its control data and all four boards; reports a fault the first time
  // it is seen (again after it has cleared).
  bool cycleReady();
  void decodeFeedback();
  void copyImuSample();
  void storeJointStates();
  void resetCommands();
  void guardCommandsNearLimits();
  void storeCommandsInControlData();
  void encodeCommands();

  HwConfig _hw_config;
  VoraMotorData joint_data_[kJointRecords] = {};
  VoraImuData imu_data_{};
  std::thread loopThread_, remote_thread_;  // never started
  double cycleTimeErrorThreshold_ = 0.0;
  double loopHz_ = 0.0;
  std::uint64_t hs = 0;
  std::chrono::system_clock::time_point lastTime_{};
  const std::array<int, kJointCount> direction_motor;
  float bias_motor[kJointCount] = {};
  float action_lower[kJointCount];
  float action_upper[kJointCount];
  vector_t motor_pos_feedback_;
  vector_t motor_vel_feedback_;
  vector_t motor_tau_feedback_;
  vector_t joint_planned_torque_;

  // Guards joint_data_ and imu_data_ between the control thread and the getters' threads.
  PiMutex tables_mutex_;
  // Control thread only: faults already reported.
  bool reported_missing_control_data_ = false;
  bool reported_missing_board_ = false;
  // Any thread: a refused motor_id has been reported.
  std::atomic<bool> reported_bad_motor_id_{false};
  // Any thread: a calibration without an IMU board record has been reported.
  std::atomic<bool> reported_calibration_without_imu_{false};
  // Any thread: a board quaternion that names no rotation has been reported.
  std::atomic<bool> reported_imu_without_attitude_{false};
};

}  // namespace legged
