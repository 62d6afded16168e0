/*
 * Maps key events from a remote into a joystick sample and a set of latched send flags.
 */
#include "remote_input.h"

namespace legged {

// Linear map that takes x1 to y1 and x2 to y2; equal x1 and x2 give an infinite or NaN result.
float mapRange(float x, float x1, float x2, float y1, float y2) {
  return (y2 - y1) * (x - x1) / (x2 - x1) + y1;
}

namespace {

uint8_t* flagField(SendFlag flag, KeyLatches& latches) {
  switch (flag) {
    case SendFlag::kWalk: return &latches.walksendflag;
    case SendFlag::kRun: return &latches.runsendflag;
    case SendFlag::kJump: return &latches.jumpsendflag;
    case SendFlag::kMotion: return &latches.motionsendflag;
    case SendFlag::kSwitch: return &latches.switchsendflag;
    case SendFlag::kStart: return &latches.startsendflag;
    case SendFlag::kNone:
    case SendFlag::kModifier: break;
  }
  return nullptr;
}

void clearAllFlags(KeyLatches& latches) {
  latches.clearModeFlags();
  latches.startsendflag = 0;
}

}  // namespace

void applyKey(const KeyBinding& binding, bool pressed, joydata& sample, KeyLatches& latches) {
  const uint8_t state = pressed ? 1 : 0;
  if (binding.button != KeyBinding::kNoButton) sample.button[binding.button] = state;
  latches.keybuf[binding.latch] = state;

  // Releasing the modifier clears every flag, start included; pressing it sets none.
  if (binding.flag == SendFlag::kModifier) {
    if (!pressed) clearAllFlags(latches);
    return;
  }
  uint8_t* flag = flagField(binding.flag, latches);
  // Keys without a send flag only update the sample and the latch.
  if (flag == nullptr) return;
  // A release always clears the flag. A press sets start on its own, and any other flag only while
  // the modifier latch is held.
  if (!pressed) {
    *flag = 0;
  } else if (binding.flag == SendFlag::kStart || latches.keybuf[KeyLatches::kModifierLatch]) {
    *flag = 1;
  }
}

}  // namespace legged
