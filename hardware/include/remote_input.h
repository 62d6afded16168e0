#pragma once
// What the serial and the joystick receiver share: the scaling of stick readings and the handling
// of buttons, so the control core sees the same sample from either remote.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common.h"

namespace legged {

// Linear map of x from [x1, x2] onto [y1, y2], in single precision like the remote's readings.
float mapRange(float x, float x1, float x2, float y1, float y2);

// The one-shot flag a button drives. kModifier is the button that enables the mode keys: while it
// is up the mode keys raise no flag, and its release clears every flag.
enum class SendFlag : uint8_t { kNone, kModifier, kWalk, kRun, kJump, kMotion, kSwitch, kStart };

// One row of a receiver's button table: the code on the wire (key code or joystick button
// number), the index in joydata::button (kNoButton: none), the latch index in KeyLatches::keybuf
// and the flag.
struct KeyBinding {
  static constexpr int kNoButton = -1;
  int code;
  int button;
  int latch;
  SendFlag flag;
};

// Per-key up/down record of the receivers; cleared by init and otherwise unused.
struct KeyStatus {
  uint8_t up = 0;
  uint8_t down = 0;
};

// Pressed state per latch and the one-shot flags; only the receiver's decoding thread touches them.
struct KeyLatches {
  static constexpr int kModifierLatch = 2;
  std::array<uint8_t, kButtonCount> keybuf{};
  uint8_t walksendflag = 0;
  uint8_t motionsendflag = 0;
  uint8_t jumpsendflag = 0;
  uint8_t runsendflag = 0;
  uint8_t switchsendflag = 0;
  uint8_t startsendflag = 0;

  // The flags of the keys that need the modifier; the start flag stands apart.
  void clearModeFlags() {
    walksendflag = motionsendflag = jumpsendflag = runsendflag = switchsendflag = 0;
  }
};

// The row for `code`, or nullptr when the table has none.
template <std::size_t N>
const KeyBinding* findKeyBinding(const std::array<KeyBinding, N>& table, int code) {
  for (const KeyBinding& binding : table) {
    if (binding.code == code) return &binding;
  }
  return nullptr;
}

// Sets (pressed) or clears the binding's button, latch and flag.
void applyKey(const KeyBinding& binding, bool pressed, joydata& sample, KeyLatches& latches);

}  // namespace legged
