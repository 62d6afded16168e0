#pragma once
// The serial remote's wire protocol, free of threads and devices so it can be tested and fuzzed
// on its own.
//
// Frame, 9 bytes: 0x55 0xAA, one byte the receiver does not interpret, message type (1 key,
// 2 stick), key code or stick number, 16-bit value (big-endian), and a big-endian CRC-16/XMODEM
// over bytes 2 to 6.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "remote_input.h"

namespace legged {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16Xmodem(const uint8_t* data, std::size_t len);

enum RemoteMessageType : uint8_t { kRemoteKeyMessage = 1, kRemoteStickMessage = 2 };

// The stick reading (centre about 2048, full throw at 900 and 3196) as a position in -1..1.
// Readings from 1749 to 2347 count as centred; low readings give positive positions.
float remoteStickPosition(uint16_t value);

// The serial remote's button table row for a key code, or nullptr for a code it does not know.
const KeyBinding* remoteKeyBinding(int code);

// Collects the bytes of the serial stream and finds the valid frames in them.
//
// Up to 8 collected bytes wait for more. Once more than 8 are collected, one parse scans all of
// them for frames that lie wholly inside, then keeps only the unparsed tail: the last 8 bytes at
// most, and none that belonged to a frame it decoded. A frame that arrives in pieces across
// several parses is therefore decoded once its last byte is in, and never twice; everything
// before the tail cannot start a frame any more and is discarded.
class RemoteFrameParser {
 public:
  static constexpr std::size_t kFrameSize = 9;
  static constexpr std::size_t kPayloadOffset = 3;
  static constexpr std::size_t kPayloadSize = 4;
  static constexpr std::size_t kWaitLimit = 8;
  // A tail longer than this would hold a whole frame, which the scan has already seen.
  static constexpr std::size_t kMaxTail = kFrameSize - 1;
  static constexpr std::size_t kCapacity = 1024;

  // Appends as many of the bytes as there is room for; returns how many were taken.
  std::size_t collect(const uint8_t* data, std::size_t count);

  // With more than kWaitLimit bytes collected: hands the kPayloadSize payload bytes (type, id,
  // value) of every valid frame to `on_payload`, in stream order, then keeps only the unparsed
  // tail. Returns whether it scanned.
  template <typename OnPayload>
  bool parse(OnPayload&& on_payload) {
    if (bytes_ <= kWaitLimit) return false;
    std::size_t decoded_end = 0;
    for (std::size_t i = 0; i + kFrameSize <= bytes_; ++i) {
      if (isFrameAt(i)) {
        on_payload(&message_in_[i + kPayloadOffset]);
        decoded_end = i + kFrameSize;
      }
    }
    keepTail(std::max(bytes_ - kMaxTail, decoded_end));
    return true;
  }

  std::size_t collected() const { return bytes_; }
  void clear();

 private:
  bool isFrameAt(std::size_t i) const;
  // Moves the bytes from `from` on to the front and zeroes the rest.
  void keepTail(std::size_t from);

  std::array<uint8_t, kCapacity> message_in_{};
  std::size_t bytes_ = 0;
};

}  // namespace legged
