#pragma once
// The joint map: where each of the 18 facade joints lives on the robot. One row per joint in the
// facade order of common.h, giving the fixed facade-to-motor sign, the cell of the per-limb
// tables of ControlFSMData, the bus joint id the codec uses for limits and directions, the
// motor-controller board and payload slot that carry its CAN payloads, and its motor family.
//
// The hardware singleton's read-write cycle and the virtual segment's simulated motors both read
// this table; nothing else spells out the wiring.

#include <array>

#include "common.h"
#include "cppTypes.h"

namespace legged {

// Motor-controller boards by their key in the slave table; the board at key k sits at EtherCAT
// bus position k + 1.
enum MotorBoardKey : int { kFirstMcu = 0, kSecondMcu = 1, kThirdMcu = 2 };
inline constexpr int kMotorBoardCount = 3;
// The IMU and radio board ("forth_mcu").
inline constexpr int kImuBoardKey = 3;

struct JointWiring {
  const char* name;
  int direction;  // facade orientation to motor orientation (direction_motor)
  int row;        // limb row of ControlFSMData: 0 right arm, 1 left arm, 2 right leg, 3 left leg
  int col;        // joint of that limb, from the body outward
  int bus_id;     // index of the codec's per-joint limits and direction signs
  int board;      // MotorBoardKey
  int slot;       // payload slot 1-9: motor_1 ... motor_9 of the board's data and command records
  MotorType family;
};

// The first arm joint of each side is wired apart from the rest of its arm: arm_l1 after the
// other left-arm joints on third_mcu, arm_r1 on second_mcu while arm_r2..arm_r4 are on first_mcu.
inline constexpr std::array<JointWiring, kJointCount> kJointMap{{
    {"arm_l1_joint", 1, 1, 0, 4, kThirdMcu, 4, DMBOT},
    {"arm_l2_joint", 1, 1, 1, 5, kThirdMcu, 1, DMBOT},
    {"arm_l3_joint", -1, 1, 2, 6, kThirdMcu, 2, DMBOT},
    {"arm_l4_joint", 1, 1, 3, 7, kThirdMcu, 3, DMBOT},
    {"leg_l1_joint", -1, 3, 0, 13, kFirstMcu, 1, INKEXBOT},
    {"leg_l2_joint", 1, 3, 1, 14, kFirstMcu, 2, INKEXBOT},
    {"leg_l3_joint", 1, 3, 2, 15, kFirstMcu, 4, INKEXBOT},
    {"leg_l4_joint", -1, 3, 3, 16, kFirstMcu, 5, INKEXBOT},
    {"leg_l5_joint", -1, 3, 4, 17, kFirstMcu, 6, INKEXBOT},
    {"arm_r1_joint", -1, 0, 0, 0, kSecondMcu, 7, DMBOT},
    {"arm_r2_joint", 1, 0, 1, 1, kFirstMcu, 7, DMBOT},
    {"arm_r3_joint", -1, 0, 2, 2, kFirstMcu, 8, DMBOT},
    {"arm_r4_joint", -1, 0, 3, 3, kFirstMcu, 9, DMBOT},
    {"leg_r1_joint", -1, 2, 0, 8, kSecondMcu, 1, INKEXBOT},
    {"leg_r2_joint", 1, 2, 1, 9, kSecondMcu, 2, INKEXBOT},
    {"leg_r3_joint", -1, 2, 2, 10, kSecondMcu, 4, INKEXBOT},
    {"leg_r4_joint", 1, 2, 3, 11, kSecondMcu, 5, INKEXBOT},
    {"leg_r5_joint", 1, 2, 4, 12, kSecondMcu, 6, INKEXBOT},
}};

using JointOrder = std::array<int, kJointCount>;

// Facade joints in the order the cycle decodes their feedback: board by board, slot by slot.
inline constexpr JointOrder kDecodeOrder{4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 9, 1, 2, 3, 0};
// The order the cycle encodes commands: as above, except that the left arm's first joint
// (third_mcu motor_4) goes before the rest of its arm.
inline constexpr JointOrder kEncodeOrder{4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 9, 0, 1, 2, 3};
// The order of the conversions between facade records and the per-limb tables: left leg, right
// leg, left arm, right arm.
inline constexpr JointOrder kLimbOrder{4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 0, 1, 2, 3, 9, 10, 11, 12};

// The facade-to-motor signs of the table, as the singleton's `direction_motor` list.
constexpr std::array<int, kJointCount> directionsOf(const std::array<JointWiring, kJointCount>& map) {
  std::array<int, kJointCount> directions{};
  for (int i = 0; i < kJointCount; ++i) directions[i] = map[i].direction;
  return directions;
}

// The facade joint wired to `slot` (1-9) of board `board`, or -1 for a slot that carries none.
constexpr int jointOnSlot(int board, int slot) {
  for (int i = 0; i < kJointCount; ++i) {
    if (kJointMap[i].board == board && kJointMap[i].slot == slot) return i;
  }
  return -1;
}

// ---- Compile-time checks of the table --------------------------------------------------------

namespace joint_map_checks {

constexpr int kRowFirstBusId[4] = {0, 4, 8, 13};
constexpr int kRowJoints[4] = {4, 4, 5, 5};

constexpr bool wellFormed() {
  for (int i = 0; i < kJointCount; ++i) {
    const JointWiring& j = kJointMap[i];
    if (j.direction != 1 && j.direction != -1) return false;
    if (j.row < 0 || j.row > 3 || j.col < 0 || j.col >= kRowJoints[j.row]) return false;
    if (j.bus_id != kRowFirstBusId[j.row] + j.col) return false;
    if (j.board < 0 || j.board >= kMotorBoardCount || j.slot < 1 || j.slot > 9) return false;
    if (j.family != (j.row < 2 ? DMBOT : INKEXBOT)) return false;
    for (int k = 0; k < i; ++k) {
      if (kJointMap[k].bus_id == j.bus_id) return false;
      if (kJointMap[k].board == j.board && kJointMap[k].slot == j.slot) return false;
    }
  }
  return true;
}

constexpr bool isPermutation(const JointOrder& order) {
  bool seen[kJointCount] = {};
  for (int i : order) {
    if (i < 0 || i >= kJointCount || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

constexpr int busSlotKey(int joint) { return kJointMap[joint].board * 10 + kJointMap[joint].slot; }

// The decode order walks the boards' slots in ascending order.
constexpr bool ascendingSlots(const JointOrder& order) {
  for (int k = 1; k < kJointCount; ++k) {
    if (busSlotKey(order[k - 1]) >= busSlotKey(order[k])) return false;
  }
  return true;
}

}  // namespace joint_map_checks

static_assert(joint_map_checks::wellFormed(), "joint map: a row contradicts the wiring rules");
static_assert(joint_map_checks::isPermutation(kDecodeOrder) && joint_map_checks::ascendingSlots(kDecodeOrder));
static_assert(joint_map_checks::isPermutation(kEncodeOrder) && joint_map_checks::isPermutation(kLimbOrder));

}  // namespace legged
