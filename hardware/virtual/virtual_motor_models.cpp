// The simulated joint motors of the virtual motor-controller boards. Each slot the joint map wires
// carries one motor: it decodes the command payload in its family's layout, moves toward the PD
// target, and answers with a feedback payload in the same family's layout, so the hardware
// layer's codec reads back a position it can check. Unwired slots have no motor and report zero.
//
// The joint is massless, with viscous and Coulomb friction: the PD torque
//   kp (target - q) + kd (target_velocity - v) + feed_forward
// balances b v + c sign(v). The joint therefore moves exponentially toward its equilibrium with
// rate kp / (kd + b) (integrated exactly, so a long pause between exchanges cannot overshoot),
// and stays put while the drive is within the friction band, which also absorbs the few
// hundredths of a newton-metre that the quantised damping command carries. A mechanical stop
// keeps the joint inside +-kStop, well clear of the position code's bounds (+-12.5 reads as a
// disconnected joint). A slot whose command payload is all zero bytes has not been commanded
// since the bus started: the motor stays disabled, holding still with zero torque.
//
// Every motor starts at position 0, velocity 0, 35 degrees Celsius and error code 0.
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "joint_map.h"
#include "motor_payload_layout.h"
#include "pi_mutex.h"
#include "virtual_segment_control.h"

namespace virtual_segment {
namespace {

using namespace motor_payload;

constexpr double kViscousFriction = 0.2;  // N m s / rad
constexpr double kCoulombFriction = 0.1;  // N m
constexpr double kStop = 3.14;            // rad, both directions
constexpr double kStartTemperature = 35.0;

// Velocity (rad/s) and torque (N m) ranges the motor scales its codes over. They are the motor's
// own, so they match the motor tables of example/config/hwconfig.yaml, which describe these
// motors: shoulder and elbow motors on the arms, hip/ankle and hip-pitch/knee motors on the legs.
struct MotorRanges {
  double velocity;
  double torque;
};

MotorRanges rangesOf(const legged::JointWiring& joint) {
  const bool arm = joint.row < 2;
  if (arm) return joint.col < 2 ? MotorRanges{10.0, 28.0} : MotorRanges{30.0, 10.0};
  return joint.col == 2 || joint.col == 3 ? MotorRanges{18.0, 60.0} : MotorRanges{18.0, 30.0};
}

struct Motor {
  MotorSnapshot state;
  double temperature = kStartTemperature;
  int error = 0;
};

struct Motors {
  legged::PiMutex mutex;
  Motor motors[legged::kMotorBoardCount][kSlotCount];
};

Motors& motors() {
  // Never destroyed: the control thread may still exchange while the process exits.
  static Motors* const instance = new Motors;
  return *instance;
}

using Lock = std::lock_guard<legged::PiMutex>;

// The wiring of the motor on `slot` of bus position `slave`; throws for a slot without one.
const legged::JointWiring& wiringAt(int slave, int slot) {
  const int joint = (slave >= 1 && slave <= kMotorBoardCount) ? legged::jointOnSlot(slave - 1, slot) : -1;
  if (joint < 0) {
    throw std::out_of_range("virtual segment: slot " + std::to_string(slot) + " of position " +
                            std::to_string(slave) + " carries no simulated motor");
  }
  return legged::kJointMap[joint];
}

Motor& motorAt(int slave, int slot) {
  wiringAt(slave, slot);
  return motors().motors[slave - 1][slot - 1];
}

// The payload word as the codec sees it: byte 0 of the slot is bits 0-7.
std::uint64_t payloadWord(std::uint64_t slot_value) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &slot_value, sizeof bytes);
  return loadPayload(bytes);
}

std::uint64_t slotValue(std::uint64_t payload_word) {
  std::uint8_t bytes[8];
  storePayload(bytes, payload_word);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The layout functions below are inlined with the family's table as a constant (see simulate),
// so that each field folds into constant shifts and masks: the motors run inside every exchange.
[[gnu::always_inline]] inline double valueOf(std::uint64_t word, const Field& field, double min,
                                             double max) {
  if (field.count == 0) return 0.0;
  return fieldValue(fieldOf(word, field), static_cast<float>(min), static_cast<float>(max), field.bits);
}

// The code whose value lies nearest to `x`, limited to the field.
[[gnu::always_inline]] inline std::uint64_t nearestCode(const Field& field, double x, double min,
                                                        double max) {
  const double top = static_cast<double>(lowBits(field.bits));
  double q = top * (x - min) / (max - min) + 0.5;
  q = q < 0.0 ? 0.0 : (q > top ? top : q);
  return placed(field, static_cast<int>(q));
}

[[gnu::always_inline]] inline MotorCommand decodeCommand(std::uint64_t word,
                                                         const FamilyLayout& layout,
                                                         const MotorRanges& r) {
  const auto& c = layout.command;
  MotorCommand command;
  command.position = valueOf(word, c[kPos], kPosMin, kPosMax);
  command.velocity = valueOf(word, c[kSpd], -r.velocity, r.velocity);
  command.kp = valueOf(word, c[kKp], 0.0, kKpMax);
  command.kd = valueOf(word, c[kKd], 0.0, kKdMax);
  command.torque = valueOf(word, c[kTor], -r.torque, r.torque);
  return command;
}

[[gnu::always_inline]] inline std::uint64_t encodeFeedback(const Motor& motor,
                                                          const FamilyLayout& layout,
                                                          const MotorRanges& r) {
  const auto& f = layout.feedback;
  std::uint64_t word = nearestCode(f[kPosFb], motor.state.position, kPosMin, kPosMax) |
                       nearestCode(f[kSpdFb], motor.state.velocity, -r.velocity, r.velocity) |
                       nearestCode(f[kTorFb], motor.state.torque, -r.torque, r.torque);
  if (f[kError].count > 0) word |= placed(f[kError], motor.error & maxCode(f[kError]));
  const TemperatureRule& t = layout.temperature;
  if (t.byte >= 0) {
    double byte = std::floor(motor.temperature * t.divisor + t.offset + 0.5);
    byte = byte < 0.0 ? 0.0 : (byte > 255.0 ? 255.0 : byte);
    word |= static_cast<std::uint64_t>(byte) << (8 * t.byte);
  }
  return word;
}

// One exchange's worth of motion under `command`.
void step(MotorSnapshot& m, const MotorCommand& c, double dt) {
  const double damping = c.kd + kViscousFriction;
  const double drive = c.kp * (c.position - m.position) + c.kd * c.velocity + c.torque;
  double position = m.position;
  double velocity = 0.0;
  if (std::abs(drive) > kCoulombFriction) {
    const double friction = std::copysign(kCoulombFriction, drive);
    if (c.kp > 0.0) {
      const double equilibrium = c.position + (c.kd * c.velocity + c.torque - friction) / c.kp;
      position = equilibrium + (m.position - equilibrium) * std::exp(-c.kp * dt / damping);
      velocity = c.kp * (equilibrium - position) / damping;
    } else {
      velocity = (drive - friction) / damping;
      position = m.position + velocity * dt;
    }
  }
  if (std::abs(position) > kStop) {
    position = std::copysign(kStop, position);
    velocity = 0.0;
  }
  m.position = position;
  m.velocity = velocity;
  m.torque = c.kp * (c.position - position) + c.kd * (c.velocity - velocity) + c.torque;
}

double limitedTo(double x, double bound) { return x > bound ? bound : (x < -bound ? -bound : x); }

template <const FamilyLayout& layout>
std::uint64_t simulate(int board, int slot, const MotorRanges& ranges, std::uint64_t command_slot,
                       double dt) {
  Motors& all = motors();
  Lock lock(all.mutex);
  Motor& motor = all.motors[board][slot - 1];
  if (command_slot == 0) {
    motor.state.commanded = false;
    motor.state.velocity = 0.0;
    motor.state.torque = 0.0;
  } else {
    motor.state.commanded = true;
    motor.state.command = decodeCommand(payloadWord(command_slot), layout, ranges);
    step(motor.state, motor.state.command, dt);
    motor.state.torque = limitedTo(motor.state.torque, ranges.torque);
  }
  return slotValue(encodeFeedback(motor, layout, ranges));
}

}  // namespace

MotorModels default_motor_models() {
  Motors& all = motors();
  {
    Lock lock(all.mutex);
    for (auto& board : all.motors) {
      for (Motor& motor : board) motor = Motor{};
    }
  }
  MotorModels models;
  for (int board = 0; board < legged::kMotorBoardCount; ++board) {
    for (int slot = 1; slot <= kSlotCount; ++slot) {
      const int joint = legged::jointOnSlot(board, slot);
      if (joint < 0) continue;
      const MotorRanges ranges = rangesOf(legged::kJointMap[joint]);
      auto& model = models[board][slot - 1];
      // The joint map wires DMBOT motors on the arms and INKEXBOT motors on the legs only.
      if (legged::kJointMap[joint].family == DMBOT) {
        model = [board, slot, ranges](std::uint64_t command, double dt) {
          return simulate<kDmbotLayout>(board, slot, ranges, command, dt);
        };
      } else {
        model = [board, slot, ranges](std::uint64_t command, double dt) {
          return simulate<kInkexbotLayout>(board, slot, ranges, command, dt);
        };
      }
    }
  }
  return models;
}

void set_motor_position(int slave, int slot, double position) {
  Lock lock(motors().mutex);
  MotorSnapshot& state = motorAt(slave, slot).state;
  state.position = limitedTo(position, kStop);
  state.velocity = 0.0;
}

void set_motor_temperature(int slave, int slot, double celsius) {
  Lock lock(motors().mutex);
  motorAt(slave, slot).temperature = celsius;
}

void set_motor_error(int slave, int slot, int code) {
  Lock lock(motors().mutex);
  motorAt(slave, slot).error = code;
}

MotorSnapshot motor_snapshot(int slave, int slot) {
  Lock lock(motors().mutex);
  return motorAt(slave, slot).state;
}

}  // namespace virtual_segment
