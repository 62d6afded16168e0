// libFuzzer target: arbitrary byte streams through the serial remote's data path, as the reader
// and parser threads run it but without threads or a port: reads of up to 256 bytes (with the
// disconnect checks and the byte queue), parser passes at arbitrary points, frame scanning and
// decoding into the sample. Beside it the frame parser alone takes the same reads one pass each,
// and must find exactly the frames a scan of the whole stream finds: a frame cut by a pass
// boundary waits in the carried tail until it is whole.
//
// Input layout: a control byte, then that read's bytes, repeated. Control bits 0-6 give the read
// length (1 to 255, odd), bit 7 runs a parser pass after the read.

#include <boost/circular_buffer.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "serial_driver.h"

namespace {

class FuzzedRemote : public legged::RemoteDriver {
 public:
  FuzzedRemote() { data_buffer_ptr_ = std::make_shared<boost::circular_buffer<char>>(kQueueSize); }

  void read(const uint8_t* bytes, std::size_t count) {
    std::memset(read_buf, 0, sizeof read_buf);
    std::memcpy(read_buf, bytes, count);
    handleRead(static_cast<int>(count));
  }
  void parse() { parsePending(); }
  std::size_t collected() const { return frames_.collected(); }
};

// What no input may ever produce.
bool sampleIsSound(const legged::joydata& sample) {
  for (double axis : sample.axes) {
    if (!(std::fabs(axis) <= 1.0)) return false;
  }
  for (int button : sample.button) {
    if (button != 0 && button != 1) return false;
  }
  // The remote has no key for these buttons.
  return sample.button[0] == 0 && sample.button[3] == 0 && sample.button[4] == 0 &&
         sample.button[13] == 0;
}

using Payload = std::vector<uint8_t>;

// Every valid frame of the whole stream, in order; `overlapping` tells whether two of them share
// a byte. Written apart from the parser, from the frame layout alone.
std::vector<Payload> framesOfWholeStream(const std::vector<uint8_t>& stream, bool& overlapping) {
  constexpr std::size_t kFrame = legged::RemoteFrameParser::kFrameSize;
  std::vector<Payload> frames;
  std::size_t last_end = 0;
  overlapping = false;
  for (std::size_t i = 0; i + kFrame <= stream.size(); ++i) {
    const uint8_t* f = &stream[i];
    if (f[0] != 0x55 || f[1] != 0xAA) continue;
    if (legged::crc16Xmodem(f + 2, 5) != static_cast<uint16_t>(f[7] << 8 | f[8])) continue;
    if (i < last_end) overlapping = true;
    frames.emplace_back(f + 3, f + 7);
    last_end = i + kFrame;
  }
  return frames;
}

// The parser on its own, one pass after every read.
class PassByPassParser {
 public:
  void pass(const uint8_t* bytes, std::size_t count) {
    if (parser_.collect(bytes, count) != count) __builtin_trap();  // the tail must leave room
    parser_.parse([&](const uint8_t* payload) { found_.emplace_back(payload, payload + 4); });
    if (parser_.collected() > legged::RemoteFrameParser::kMaxTail) __builtin_trap();
  }
  const std::vector<Payload>& found() const { return found_; }

 private:
  legged::RemoteFrameParser parser_;
  std::vector<Payload> found_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder reports unknown keys and disconnects on the console; keep the fuzzer's quiet.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedRemote remote;
  PassByPassParser passes;
  std::vector<uint8_t> stream;
  std::size_t at = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    const std::size_t wanted = static_cast<std::size_t>(control & 0x7F) * 2 + 1;
    const std::size_t count = wanted < size - at ? wanted : size - at;
    remote.read(data + at, count);
    passes.pass(data + at, count);
    stream.insert(stream.end(), data + at, data + at + count);
    at += count;
    if (control & 0x80) remote.parse();
    if (remote.collected() > legged::RemoteFrameParser::kWaitLimit) __builtin_trap();
    if (!sampleIsSound(remote.getremotedata())) __builtin_trap();
  }
  remote.parse();
  if (!sampleIsSound(remote.getremotedata())) __builtin_trap();

  // Frames that share bytes are the one case a pass boundary may part: the tail never keeps a
  // byte of a frame already decoded.
  bool overlapping = false;
  const std::vector<Payload> whole = framesOfWholeStream(stream, overlapping);
  if (!overlapping && passes.found() != whole) __builtin_trap();
  return 0;
}
