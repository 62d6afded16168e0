// The serial remote's protocol without threads or devices: check value, frame collection and
// scanning, stick scaling, and the decoding of frames into the sample and the key latches.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "remote_frame.h"
#include "remote_input.h"
#include "remote_test_support.h"
#include "serial_driver.h"

namespace {

using legged::KeyLatches;
using legged::RemoteFrameParser;
using remote_test::Bytes;
using remote_test::concat;
using remote_test::keyFrame;
using remote_test::stickFrame;

// Two complete nine-byte frames; their last two bytes are the check value that the CRC test
// recomputes.
const Bytes kStickSample{0x55, 0xAA, 0x00, 0x02, 0x00, 0x03, 0x84, 0x69, 0x37};
const Bytes kKeySample{0x55, 0xAA, 0x00, 0x01, 0x08, 0x00, 0x01, 0xCF, 0x34};

// Bytes 3 to 6 are the four-byte payload that the parser hands to its callback and that
// DecodingRemote::feed passes to the decoder.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 3, frame.begin() + 7); }

TEST(RemoteCheckValue, MatchesCrc16Xmodem) {
  const char* digits = "123456789";
  // The nine ASCII digits are the usual check input for this CRC, and 0x31C3 is the expected
  // result.
  EXPECT_EQ(legged::crc16Xmodem(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
  // The check value covers the five bytes from offset 2 and equals the frame's last two bytes read
  // high byte first.
  EXPECT_EQ(legged::crc16Xmodem(kStickSample.data() + 2, 5), 0x6937);
  EXPECT_EQ(legged::crc16Xmodem(kKeySample.data() + 2, 5), 0xCF34);
}

struct StickCase {
  uint16_t value;
  float position;
};

// Readings up to 900 give 1, readings from 1748 to 2348 give 0, and readings from 3196 up give -1;
// between these the value scales over 848 steps, e.g. 1324 lies 424 below 1748, so 424/848 = 0.5,
// and 2772 lies 424 above 2348, giving -0.5.
TEST(RemoteStick, ScalesReadingsAroundTheCentreBand) {
  const StickCase cases[] = {
      {0, 1.0f},        {900, 1.0f},          {901, 847.0f / 848.0f}, {1324, 0.5f},
      {1748, 0.0f},     {1749, 0.0f},         {2000, 0.0f},           {2347, 0.0f},
      {2348, 0.0f},     {2772, -0.5f},        {3195, -847.0f / 848.0f}, {3196, -1.0f},
      {65535, -1.0f},
  };
  for (const StickCase& c : cases) {
    // EXPECT_FLOAT_EQ allows a few ULPs, which covers the division in the scaling.
    EXPECT_FLOAT_EQ(legged::remoteStickPosition(c.value), c.position) << "reading " << c.value;
  }
}

// Runs one collect and one parse on the same parser; the parser's held-back tail carries into the
// next call.
std::vector<Bytes> parseAll(RemoteFrameParser& parser, const Bytes& bytes,
                            bool* scanned = nullptr) {
  parser.collect(bytes.data(), bytes.size());
  std::vector<Bytes> payloads;
  // Each payload is copied at once into the result vector.
  const bool did_scan = parser.parse([&](const uint8_t* payload) {
    payloads.emplace_back(payload, payload + RemoteFrameParser::kPayloadSize);
  });
  // `scanned` reports parse's return value: false when too few bytes were collected to hold a
  // frame.
  if (scanned) *scanned = did_scan;
  return payloads;
}

TEST(RemoteFrameParser, EightBytesWaitAndTheNinthCompletesTheFrame) {
  RemoteFrameParser parser;
  bool scanned = true;
  // Eight bytes are one short of a frame, so no scan runs and all eight stay collected.
  EXPECT_TRUE(parseAll(parser, Bytes(kKeySample.begin(), kKeySample.end() - 1), &scanned).empty());
  EXPECT_FALSE(scanned);
  EXPECT_EQ(parser.collected(), 8u);

  // The ninth byte completes the frame; the scan decodes it and consumes all nine bytes.
  const std::vector<Bytes> payloads = parseAll(parser, Bytes{kKeySample.back()}, &scanned);
  EXPECT_TRUE(scanned);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], payloadOf(kKeySample));
  EXPECT_EQ(parser.collected(), 0u);
}

TEST(RemoteFrameParser, AScanKeepsOnlyTheUnparsedTail) {
  struct TailCase {
    const char* what;
    Bytes bytes;
    std::size_t kept;
  };
  // Every case below uses this frame: a garbage byte before it, a partial frame after it, or no
  // frame at all.
  const Bytes key = keyFrame(8, 1);
  const TailCase cases[] = {
      {"a frame that ends the bytes leaves nothing", concat({Bytes{0x13}, key}), 0},
      {"bytes after a frame wait", concat({key, Bytes{0x55, 0xAA, 0x00}}), 3},
      {"at most eight bytes wait", Bytes(40, 0x55), 8},
      {"no byte of a decoded frame waits", concat({Bytes(5, 0x00), key, Bytes{0x55}}), 1},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteFrameParser parser;
    parseAll(parser, c.bytes);
    EXPECT_EQ(parser.collected(), c.kept);
  }
}

// The receiver's stream as one parser pass after another: `stream` cut at `cuts`.
std::vector<Bytes> parseInPieces(const Bytes& stream, std::initializer_list<std::size_t> cuts) {
  // One parser is shared by all passes, so a frame cut between passes is completed from the bytes
  // it kept.
  RemoteFrameParser parser;
  std::vector<Bytes> payloads;
  std::size_t from = 0;
  // Each pass parses stream[from, to) and then moves `from` to `to`.
  auto pass = [&](std::size_t to) {
    std::vector<Bytes> found = parseAll(
        parser, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                      stream.begin() + static_cast<std::ptrdiff_t>(to)));
    payloads.insert(payloads.end(), found.begin(), found.end());
    from = to;
  };
  for (std::size_t cut : cuts) pass(cut);
  // The final pass runs to the end, so n cuts give n + 1 passes, some of them empty when cuts are
  // equal or lie at the ends.
  pass(stream.size());
  return payloads;
}

TEST(RemoteFrameParser, AFrameSplitAtAnyByteIsDecodedOnceWhole) {
  // A stick frame, a frame with a wrong check value and a key frame: wherever the stream is cut,
  // both good frames arrive once each, in order, and the bad one drops alone.
  const Bytes stream = concat({stickFrame(0, 900), remote_test::remoteFrame(1, 3, 1, true),
                               keyFrame(8, 1), Bytes{0x55, 0x55}});
  const std::vector<Bytes> expected{payloadOf(stickFrame(0, 900)), payloadOf(keyFrame(8, 1))};
  // Cuts run from 0 to the full size, which includes an empty first or last piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(parseInPieces(stream, {cut}), expected) << "cut after byte " << cut;
  }
  // The case: a stick frame and 4 bytes of a key frame, the other 5 bytes later; and
  // every pair of cuts, so that a frame also arrives in three pieces.
  EXPECT_EQ(parseInPieces(stream, {22}), expected);
  // `second` starts at `first`, so equal cuts, which give an empty middle pass, are covered too.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      EXPECT_EQ(parseInPieces(stream, {first, second}), expected)
          << "cuts after bytes " << first << " and " << second;
    }
  }
}

TEST(RemoteFrameParser, FindsEveryValidFrameInOrder) {
  RemoteFrameParser parser;
  // The garbage holds the frame's bytes in the wrong order and doubled 0x55 bytes, and the scan
  // must pass over all of it.
  const Bytes garbage{0x55, 0x00, 0xAA, 0x55, 0x55};
  const Bytes stream = concat({garbage, stickFrame(1, 3196),
                                            remote_test::remoteFrame(1, 3, 1, /*corrupt*/ true),
                                            Bytes{0xAA}, keyFrame(8, 1), garbage});
  const std::vector<Bytes> payloads = parseAll(parser, stream);
  // The corrupted frame and the stray 0xAA are dropped; only the two valid frames come out.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloadOf(stickFrame(1, 3196)));
  EXPECT_EQ(payloads[1], payloadOf(keyFrame(8, 1)));
}

TEST(RemoteFrameParser, IgnoresAFrameCutOffByTheEndOfTheBytes) {
  // These five checked bytes have the check value 0: the missing last two bytes would "match"
  // if the scan read past the collected bytes into the zeroed rest of the buffer.
  const Bytes cut_off{0x00, 0x00, 0x55, 0xAA, 0x00, 0x02, 0x00, 0x66, 0x62};
  // This asserts the premise above, so a pass here means the scan stayed within the collected
  // bytes.
  ASSERT_EQ(legged::crc16Xmodem(cut_off.data() + 4, 5), 0);
  RemoteFrameParser parser;
  EXPECT_TRUE(parseAll(parser, cut_off).empty());
}

TEST(RemoteFrameParser, TakesNoMoreThanItsCapacity) {
  RemoteFrameParser parser;
  // Twice the capacity is offered; the first call takes exactly kCapacity bytes.
  const Bytes flood(2 * RemoteFrameParser::kCapacity, 0x55);
  EXPECT_EQ(parser.collect(flood.data(), flood.size()), RemoteFrameParser::kCapacity);
  // Nothing was parsed in between, so the full buffer accepts no more and the call returns 0.
  EXPECT_EQ(parser.collect(flood.data(), flood.size()), 0u);
}

// The receiver's decoder, driven directly: no port, no threads.
class DecodingRemote : public legged::RemoteDriver {
 public:
  // Skips the first three bytes so that analysisdata receives the payload; the subclass gives
  // access to the driver's protected decoder and state.
  void feed(const Bytes& frame) { analysisdata(frame.data() + 3); }
  const KeyLatches& latches() const { return latches_; }
  float stickX() const { return cmddata_x; }
  float stickY() const { return cmddata_y; }
};

TEST(RemoteDecoding, SampleFramesMoveStickAndPressKey) {
  DecodingRemote remote;
  remote.feed(kStickSample);
  remote.feed(kKeySample);
  // getremotedata returns the sample built from the frames decoded so far.
  const legged::joydata sample = remote.getremotedata();
  EXPECT_EQ(sample.axes[1], 1.0);
  EXPECT_EQ(sample.axes[0], 0.0);
  EXPECT_EQ(sample.button[1], 1);
}

// Stick 0 sets axes[1] and cmddata_x; stick 1 sets axes[0] and cmddata_y, with 1324 giving 0.5 and
// 3196 giving -1 as in the scaling table.
TEST(RemoteDecoding, StickNumbersSelectTheAxes) {
  DecodingRemote remote;
  remote.feed(stickFrame(0, 1324));  // forward
  remote.feed(stickFrame(1, 3196));  // yaw
  remote.feed(stickFrame(2, 900));   // no such stick
  remote.feed(remote_test::remoteFrame(3, 0, 900));  // no such message type
  const legged::joydata sample = remote.getremotedata();
  // The expected values are those of the first two frames, so stick 2 and message type 3 changed
  // nothing.
  EXPECT_FLOAT_EQ(sample.axes[1], 0.5);
  EXPECT_FLOAT_EQ(sample.axes[0], -1.0);
  EXPECT_FLOAT_EQ(remote.stickX(), 0.5f);
  EXPECT_FLOAT_EQ(remote.stickY(), -1.0f);
}

struct KeyCase {
  uint8_t code;
  // The latch index can exist without a button, as it does for code 136.
  int button;  // -1: none
  int latch;
};

TEST(RemoteDecoding, KeyCodesPressAndReleaseTheirButtons) {
  const KeyCase cases[] = {{2, 2, 2},   {3, 5, 5},   {4, 6, 6},   {5, 7, 7},
                           {6, 11, 11}, {7, 8, 8},   {8, 1, 1},   {9, 9, 9},
                           {10, 10, 10}, {11, 12, 12}, {136, -1, 13}};
  for (const KeyCase& c : cases) {
    SCOPED_TRACE("key code " + std::to_string(c.code));
    // Both release values 0 and 2 count as a release; only 1 presses.
    for (uint16_t release_value : {0, 2}) {
      DecodingRemote remote;
      remote.feed(keyFrame(c.code, 1));
      // A default sample has every button at zero, so the expected sample differs only in the one
      // pressed button.
      legged::joydata expected;
      if (c.button >= 0) expected.button[c.button] = 1;
      EXPECT_EQ(remote.getremotedata().button, expected.button);
      EXPECT_EQ(remote.latches().keybuf[c.latch], 1);

      remote.feed(keyFrame(c.code, release_value));
      EXPECT_EQ(remote.getremotedata().button, legged::joydata{}.button);
      EXPECT_EQ(remote.latches().keybuf[c.latch], 0);
    }
  }
}

TEST(RemoteDecoding, UnknownKeyCodesAreReportedAndChangeNothing) {
  // These codes sit next to the known codes 2 to 11 and 136.
  const uint8_t unknown[] = {0, 1, 12, 135, 137, 255};
  remote_test::ConsoleCapture console;
  DecodingRemote remote;
  for (uint8_t code : unknown) remote.feed(keyFrame(code, 1));
  EXPECT_EQ(remote.getremotedata().button, legged::joydata{}.button);
  EXPECT_EQ(remote.latches().keybuf, KeyLatches{}.keybuf);
  // Each unknown frame gives exactly one report line.
  EXPECT_EQ(remote_test::countOf(console.text(), "unknow key \n"), std::size(unknown));
}

TEST(RemoteDecoding, ModeKeysRaiseTheirFlagsOnlyWithTheModifierHeld) {
  DecodingRemote remote;
  // Code 2 is the modifier; walk (code 3) raises no flag without it, while start (code 9) raises
  // its flag alone.
  remote.feed(keyFrame(3, 1));  // walk without the modifier
  remote.feed(keyFrame(9, 1));  // start needs no modifier
  EXPECT_EQ(remote.latches().walksendflag, 0);
  EXPECT_EQ(remote.latches().startsendflag, 1);
  // Releasing code 3 here means that the later walk flag comes from the press made with the
  // modifier held.
  remote.feed(keyFrame(3, 0));

  remote.feed(keyFrame(2, 1));
  const uint8_t mode_keys[] = {3, 4, 5, 7, 10};
  // The five codes are pressed while the modifier is held, raising five flags.
  for (uint8_t code : mode_keys) remote.feed(keyFrame(code, 1));
  const KeyLatches& latches = remote.latches();
  EXPECT_EQ(latches.walksendflag, 1);
  EXPECT_EQ(latches.runsendflag, 1);
  EXPECT_EQ(latches.jumpsendflag, 1);
  EXPECT_EQ(latches.motionsendflag, 1);
  EXPECT_EQ(latches.switchsendflag, 1);

  // Releasing code 4 clears only the run flag, so code 4 maps to that flag.
  remote.feed(keyFrame(4, 0));  // a key's release clears its own flag
  EXPECT_EQ(latches.runsendflag, 0);
  EXPECT_EQ(latches.walksendflag, 1);

  // The sum includes startsendflag, which was raised without the modifier, yet the modifier's
  // release clears it too.
  remote.feed(keyFrame(2, 0));  // the modifier's release clears them all
  EXPECT_EQ(latches.walksendflag + latches.runsendflag + latches.jumpsendflag +
                latches.motionsendflag + latches.switchsendflag + latches.startsendflag,
            0);
  // Buttons follow their keys, not the modifier.
  EXPECT_EQ(remote.getremotedata().button[5], 1);
  EXPECT_EQ(remote.getremotedata().button[9], 1);
}

}  // namespace
