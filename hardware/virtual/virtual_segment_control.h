#pragma once
// Test control of the virtual EtherCAT segment (the in-process stand-in for the robot's bus,
// ethercat.h). The segment holds four boards at bus positions 1-4: three motor-controller boards
// (process images of MedullaData/MedullaCommand) and the IMU board (ImuRcData/ImuRcCommand).
//
// Every function here takes the segment's lock and may be called from any thread. Slaves are
// named by bus position (1-4), payload slots by number (1-9, the fields motor_1 ... motor_9).
// Settings that describe the wiring (card, slave count, image sizes) take effect at the next
// ec_init/ec_config_init/ec_config_map; faults and feedback take effect at once. A position or
// slot out of range throws std::out_of_range.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace virtual_segment {

inline constexpr int kBoardCount = 4;
inline constexpr int kMotorBoardCount = 3;  // positions 1-3
inline constexpr int kImuBoard = 4;
inline constexpr int kSlotCount = 9;        // payload slots per motor-controller board
inline constexpr int kAlways = std::numeric_limits<int>::max();

// AL status codes the boards report.
inline constexpr std::uint16_t kNoError = 0x0000;
inline constexpr std::uint16_t kInvalidStateChange = 0x0011;
inline constexpr std::uint16_t kSyncManagerWatchdog = 0x001B;

// Back to four healthy boards on an openable card with default images, upright IMU, no faults,
// zero counters and the default motor models. Call while no bus is running.
void reset();

// ---- Bus start --------------------------------------------------------------------------------

// The next `times` ec_init calls fail, as for a card that cannot be opened.
void refuse_card_opening(int times = kAlways);
// Boards wired to the segment, from position 1 on (0-4).
void set_slave_count(int count);
// Process-image sizes a board declares (defaults: the record sizes; at most 2048 bytes each).
void set_image_sizes(int slave, std::uint32_t input_bytes, std::uint32_t output_bytes);
// A board that refuses operational: a request for it leaves the board in safe-operational with
// error and the sync-manager watchdog code.
void set_refuses_operational(int slave, bool refuses);

// ---- Faults while running ---------------------------------------------------------------------

enum class ExchangeFault {
  kBadWorkingCounter,  // the answer comes back one short of the healthy working counter
  kNoFrame,            // no answer: the receive reports -1 and no inputs arrive
};
// The next `count` exchanges suffer `fault`.
void fail_exchanges(int count, ExchangeFault fault);
// Puts a board into `state` (e.g. 0x14 safe-operational with error, 0x04, 0x01 init) at once.
void force_state(int slave, std::uint16_t state, std::uint16_t al_status_code = kNoError);
// A sticky error is not cleared by an acknowledge: the board stays in its error state.
void set_error_sticky(int slave, bool sticky);
// The board drops off the segment: it reads state 0 and adds nothing to the working counter.
void lose_slave(int slave);
// The board comes back. Without a power cycle it kept its address and reports safe-operational
// with error (its watchdog tripped while it was away); after a power cycle it reads state 0 until
// ec_recover_slave re-addresses it, and then init until ec_reconfig_slave.
void reconnect_slave(int slave, bool power_cycled);

// ---- Process data -----------------------------------------------------------------------------

// The output image the board last accepted from the master (boards accept outputs only while
// operational); as many bytes as the board's output image.
std::vector<std::uint8_t> output_image(int slave);
// The command payload of `slot` in the last accepted output image of a motor-controller board.
std::uint64_t command_payload(int slave, int slot);
// The feedback payload a motor-controller board reports in `slot` while the slot has no
// simulation (default 0).
void set_feedback_payload(int slave, int slot, std::uint64_t payload);
// A silent slot reports an all-zero payload whatever its simulation says (a disconnected joint).
void set_slot_silent(int slave, int slot, bool silent);

// Per-slot motor simulation: called at every exchange in which the board delivers inputs, on the
// exchanging thread with the segment's lock held (so it must not call back into this header),
// with the slot's last accepted command payload and the seconds since the previous exchange;
// returns the slot's feedback payload. An empty function removes the simulation.
using SlotSimulation = std::function<std::uint64_t(std::uint64_t command_payload, double dt_seconds)>;
void set_slot_simulation(int slave, int slot, SlotSimulation simulation);

// The motor simulations the boards start with (and get back at reset()), indexed
// [position - 1][slot - 1]; an empty entry leaves the slot on its set feedback payload.
// Defined in virtual_motor_models.cpp.
using MotorModels = std::array<std::array<SlotSimulation, kSlotCount>, kMotorBoardCount>;
MotorModels default_motor_models();

// ---- Simulated joint motors (virtual_motor_models.cpp) ------------------------------------------
// The default models give every slot that the joint map wires a simulated motor; the other slots
// have none and report zero. A motor follows its PD command (first-order, with friction) and
// reports position, velocity and torque in its family's feedback layout. Values are in the
// motor's own orientation, before the configuration's direction signs and the facade's signs.
// Each motor starts at position 0 and 35 degrees Celsius; reset() (or default_motor_models())
// puts every motor back there. The functions below throw std::out_of_range for a slot that
// carries no simulated motor. Replacing a slot's simulation with set_slot_simulation detaches its
// motor; the functions below then still work but nothing reads the motor.

// A command payload as the motor decoded it.
struct MotorCommand {
  double position = 0.0;
  double velocity = 0.0;
  double kp = 0.0;
  double kd = 0.0;
  double torque = 0.0;
};

struct MotorSnapshot {
  double position = 0.0;  // rad, kept within the mechanical stops at +-3.14
  double velocity = 0.0;  // rad/s
  double torque = 0.0;    // N m applied by the PD law
  bool commanded = false; // false while the slot's command payload is all zero bytes
  MotorCommand command;   // the last non-zero command payload, decoded
};

// Moves the joint to `position` (limited to the stops) at rest; it then follows its commands.
void set_motor_position(int slave, int slot, double position);
// The temperature the motor reports, encoded as its family does (DMBOT whole degrees, INKEXBOT
// half degrees above -25).
void set_motor_temperature(int slave, int slot, double celsius);
// The 4-bit error code the motor reports.
void set_motor_error(int slave, int slot, int code);
MotorSnapshot motor_snapshot(int slave, int slot);

// Attitude of the IMU board as a unit quaternion (w scalar part); also sets the reported
// acceleration to gravity seen in that attitude. Default upright: (1, 0, 0, 0), acc (0, 0, 9.81).
void set_imu_attitude(double w, double x, double y, double z);
void set_imu_rates(double x, double y, double z);

// ---- Observation ------------------------------------------------------------------------------

// The state the board reports (0 while lost or unaddressed).
std::uint16_t state(int slave);

struct Counters {
  int card_opens = 0;         // ec_init calls, successful or not
  int card_closes = 0;        // ec_close calls
  int sends = 0;              // ec_send_processdata calls with the card open
  int operational_checks = 0; // ec_statecheck calls for all slaves (0) requesting operational
};
Counters counters();

}  // namespace virtual_segment
