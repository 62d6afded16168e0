/*
 * Parses the serial remote's frames and maps its raw readings. Bytes gather in a fixed buffer
 * through collect. A frame at offset i starts with 0x55 0xAA and carries, at bytes 7 and 8, a
 * big-endian CRC-16/XMODEM of bytes 2 to 6, so isFrameAt needs nine buffered bytes from i.
 * keepTail drops consumed bytes, and clear empties the buffer. Stick values become -1 to 1 around
 * a centre dead band.
 */
#include "remote_frame.h"

#include <algorithm>

namespace legged {

namespace {

constexpr uint8_t kHeader0 = 0x55;
constexpr uint8_t kHeader1 = 0xAA;
constexpr std::size_t kCheckedOffset = 2;
constexpr std::size_t kCheckedLength = 5;
constexpr std::size_t kCheckOffset = 7;

// Readings from 1749 to 2347 count as centred.
constexpr uint16_t kCentreLow = 1749;
constexpr uint16_t kCentreHigh = 2347;
constexpr uint16_t kFullPositive = 900;   // at or below: full throw towards +1
constexpr uint16_t kFullNegative = 3196;  // at or above: full throw towards -1
// The band edges map to exactly 0, so the output stays continuous when leaving the dead band.
constexpr uint16_t kBandBelow = 1748;     // edge of the centre band on the positive side
constexpr uint16_t kBandAbove = 2348;     // edge of the centre band on the negative side

// Key codes of the serial remote and where each lands in the sample.
constexpr std::array<KeyBinding, 11> kRemoteKeys{{
    {2, 2, 2, SendFlag::kModifier},
    {3, 5, 5, SendFlag::kWalk},
    {4, 6, 6, SendFlag::kRun},
    {5, 7, 7, SendFlag::kJump},
    {6, 11, 11, SendFlag::kNone},
    {7, 8, 8, SendFlag::kMotion},
    {8, 1, 1, SendFlag::kNone},
    {9, 9, 9, SendFlag::kStart},
    {10, 10, 10, SendFlag::kSwitch},
    {11, 12, 12, SendFlag::kNone},
    {136, KeyBinding::kNoButton, 13, SendFlag::kNone},
}};

}  // namespace

uint16_t crc16Xmodem(const uint8_t* data, std::size_t len) {
  // Polynomial 0x1021, starting value 0, most significant bit first, no final XOR.
  uint16_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

float remoteStickPosition(uint16_t value) {
  if (value >= kCentreLow && value <= kCentreHigh) return 0.0f;
  if (value <= kFullPositive) return 1.0f;
  // Example: 1324 gives (1324 - 1748) / (900 - 1748) = 0.5; on the other side, 2772 gives -0.5.
  if (value <= kBandBelow) return mapRange(value, kBandBelow, kFullPositive, 0.0f, 1.0f);
  if (value < kFullNegative) return -mapRange(value, kBandAbove, kFullNegative, 0.0f, 1.0f);
  return -1.0f;
}

const KeyBinding* remoteKeyBinding(int code) { return findKeyBinding(kRemoteKeys, code); }

std::size_t RemoteFrameParser::collect(const uint8_t* data, std::size_t count) {
  // Takes only what fits in the free space and returns that count; the caller keeps the rest.
  const std::size_t taken = std::min(count, kCapacity - bytes_);
  std::copy_n(data, taken, message_in_.begin() + static_cast<std::ptrdiff_t>(bytes_));
  bytes_ += taken;
  return taken;
}

void RemoteFrameParser::clear() {
  message_in_.fill(0);
  bytes_ = 0;
}

void RemoteFrameParser::keepTail(std::size_t from) {
  // Requires from <= bytes_. The tail moves to the front, and the bytes it leaves behind are
  // zeroed.
  const std::size_t kept = bytes_ - from;
  std::copy_n(message_in_.begin() + static_cast<std::ptrdiff_t>(from), kept, message_in_.begin());
  std::fill(message_in_.begin() + static_cast<std::ptrdiff_t>(kept),
            message_in_.begin() + static_cast<std::ptrdiff_t>(bytes_), 0);
  bytes_ = kept;
}

bool RemoteFrameParser::isFrameAt(std::size_t i) const {
  const uint8_t* frame = &message_in_[i];
  if (frame[0] != kHeader0 || frame[1] != kHeader1) return false;
  // The check is read high byte first.
  const uint16_t check = static_cast<uint16_t>(frame[kCheckOffset] << 8 | frame[kCheckOffset + 1]);
  return crc16Xmodem(frame + kCheckedOffset, kCheckedLength) == check;
}

}  // namespace legged
