#pragma once
// The serial receiver on a pseudo-terminal: real termios set-up, waits and reads, with the test
// playing the Bluetooth module on the other side. Included by the test program of each library
// variant, so both builds of the receiver meet the same cases.
#include <termios.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "remote_test_support.h"
#include "serial_driver.h"

namespace {

using namespace std::chrono_literals;
using remote_test::Bytes;
using remote_test::concat;
using remote_test::countOf;
using remote_test::keyFrame;
using remote_test::PseudoTerminal;
using remote_test::SerialRemoteTest;
using remote_test::stickFrame;
using remote_test::waitUntil;

const std::string kDisconnectLine = "bluetooth disconnet \n";
const Bytes kDisconnectReply{'O', 'K', '+', 'D'};
const Bytes kDisconnectStatus{0xFF, 0x0D, 0x0A, 'S', 'T', '0', '1', 'd'};

TEST_F(SerialRemoteTest, FramesFromThePortReachTheSample) {
  EXPECT_TRUE(remote.init(devicePath(), 115200));
  EXPECT_TRUE(console.waitFor("initSerial success\n"));
  const Bytes stick_sample{0x55, 0xAA, 0x00, 0x02, 0x00, 0x03, 0x84, 0x69, 0x37};
  const Bytes key_sample{0x55, 0xAA, 0x00, 0x01, 0x08, 0x00, 0x01, 0xCF, 0x34};
  EXPECT_TRUE(sendAndWait(concat({stick_sample, key_sample}), [](const legged::joydata& s) {
    return s.axes[1] == 1.0 && s.button[1] == 1;
  }));
}

TEST_F(SerialRemoteTest, AFrameSplitAcrossReadsIsJoined) {
  remote.init(devicePath(), 115200);
  // However the first part is read, up to eight bytes wait for the rest.
  const std::pair<std::size_t, uint8_t> splits[] = {{1, 3}, {5, 4}, {8, 8}};
  for (const auto& [split, code] : splits) {
    const Bytes frame = keyFrame(code, 1);
    pty.send(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split)));
    std::this_thread::sleep_for(50ms);
    pty.send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end()));
    EXPECT_TRUE(waitUntil([&] { return pressed(code); })) << "split after byte " << split;
  }
}

TEST_F(SerialRemoteTest, AFrameSplitAcrossParserPassesIsDecodedWhenWhole) {
  remote.init(devicePath(), 115200);
  // A whole stick frame makes the parser scan at once; the key frame's first bytes must wait
  // for the rest instead of being thrown away with the scanned ones.
  for (std::size_t split = 1; split < 9; ++split) {
    const bool press = split % 2 == 1;
    const Bytes key = keyFrame(8, press ? 1 : 0);
    const auto cut = key.begin() + static_cast<std::ptrdiff_t>(split);
    pty.send(concat({stickFrame(1, press ? 900 : 3196), Bytes(key.begin(), cut)}));
    std::this_thread::sleep_for(100ms);
    pty.send(Bytes(cut, key.end()));
    EXPECT_TRUE(waitUntil([&] { return pressed(8) == press; })) << "split after byte " << split;
    EXPECT_EQ(remote.getremotedata().axes[0], press ? 1.0 : -1.0);
  }
}

TEST_F(SerialRemoteTest, GarbageAndWrongCheckValuesAreSkipped) {
  remote.init(devicePath(), 115200);
  const Bytes garbage{0x55, 0x55, 0xAA, 0xAA, 0x00, 0x55, 0x13, 0xAA, 0x55, 0xFF, 0x00, 0x55};
  pty.send(concat({garbage, remote_test::remoteFrame(1, 3, 1, /*corrupt_check=*/true), garbage,
                   keyFrame(8, 1), garbage}));
  ASSERT_TRUE(waitUntil([&] { return pressed(8); }));
  EXPECT_FALSE(pressed(3));
}

// One read from the module: a stick frame, the text, and filler up to `size` bytes.
Bytes moduleRead(const Bytes& text, std::size_t size) {
  Bytes read = concat({stickFrame(1, 900), text});
  read.resize(size, ' ');
  return read;
}

struct DisconnectCase {
  const char* what;
  Bytes read;
  int lines;  // disconnect lines printed; any line also clears the sample
};

TEST_F(SerialRemoteTest, DisconnectTextsClearTheSampleOnlyInLongEnoughReads) {
  const DisconnectCase cases[] = {
      {"reply in 31 bytes", moduleRead(kDisconnectReply, 31), 1},
      {"reply in 30 bytes", moduleRead(kDisconnectReply, 30), 0},
      {"status in 21 bytes", moduleRead(kDisconnectStatus, 21), 1},
      {"status in 20 bytes", moduleRead(kDisconnectStatus, 20), 0},
      {"both in one read", moduleRead(concat({kDisconnectStatus, kDisconnectReply}), 40), 2},
  };
  remote.init(devicePath(), 115200);
  for (const DisconnectCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pressAndWait(8));
    ASSERT_TRUE(sendAndWait(stickFrame(1, 2048), [](const legged::joydata& s) {
      return s.axes[0] == 0.0;
    }));
    const std::size_t lines_before = countOf(console.text(), kDisconnectLine);

    // The frame inside the read is applied after the read was checked, so once the stick has
    // moved the outcome of the check is visible.
    ASSERT_TRUE(sendAndWait(c.read, [](const legged::joydata& s) { return s.axes[0] == 1.0; }));
    EXPECT_EQ(remote.getremotedata().button[1], c.lines > 0 ? 0 : 1);
    EXPECT_EQ(countOf(console.text(), kDisconnectLine) - lines_before,
              static_cast<std::size_t>(c.lines));
  }
}

struct BaudCase {
  int baudrate;
  speed_t speed;
};

TEST_F(SerialRemoteTest, PortIsSetToRaw8N1AtTheConfiguredRate) {
  // 57600 is no rate the module uses: the speed is left unset (zero).
  const BaudCase cases[] = {{115200, B115200}, {9600, B9600}, {57600, B0}};
  for (const BaudCase& c : cases) {
    SCOPED_TRACE(c.baudrate);
    ASSERT_TRUE(remote.init(devicePath(), c.baudrate));
    termios tty{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tty), 0);
    EXPECT_EQ(cfgetispeed(&tty), c.speed);
    EXPECT_EQ(cfgetospeed(&tty), c.speed);
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tty.c_cflag & CREAD, 0u);
    EXPECT_NE(tty.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tty.c_iflag, 0u);
    EXPECT_EQ(tty.c_oflag, 0u);
    EXPECT_EQ(tty.c_lflag, 0u);
    EXPECT_EQ(tty.c_cc[VMIN], 1);
    EXPECT_EQ(tty.c_cc[VTIME], 0);
    remote.stop();
  }
}

TEST_F(SerialRemoteTest, InitSucceedsWithoutADeviceAndKeepsTrying) {
  const std::string missing = (dir.path() / "no-remote").string();
  EXPECT_TRUE(remote.init(missing, 115200));
  const std::string line = "unable to open serial port  " + missing + "\n";
  EXPECT_TRUE(console.waitFor(line, 2));
  EXPECT_EQ(countOf(console.text(), "initSerial success"), 0u);
}

TEST_F(SerialRemoteTest, ReopensThePortWhenTheDeviceComesBack) {
  remote.init(devicePath(), 115200);
  ASSERT_TRUE(pressAndWait(8));
  EXPECT_EQ(pty.openSlaveDescriptors(), 2);  // the receiver's and the test's own

  ASSERT_TRUE(sendAndWait(stickFrame(0, 900), [](const legged::joydata& s) {
    return s.axes[1] == 1.0;
  }));

  unplug();
  ASSERT_TRUE(console.waitFor("unable to open serial port  " + devicePath() + "\n"));
  EXPECT_EQ(pty.openSlaveDescriptors(), 1) << "the old descriptor was not closed";
  // Nobody holds the remote any more: no command of it may stay in the sample.
  const legged::joydata lost = remote.getremotedata();
  EXPECT_EQ(lost.axes, legged::joydata{}.axes);
  EXPECT_EQ(lost.button, legged::joydata{}.button);

  plugIn();
  EXPECT_TRUE(sendUntil(keyFrame(9, 1), [&] { return pressed(9); }));
  EXPECT_EQ(pty.openSlaveDescriptors(), 2);
}

TEST_F(SerialRemoteTest, AHungUpPortIsReopenedThoughItsPathNeverWentAway) {
  remote.init(devicePath(), 115200);
  ASSERT_TRUE(sendAndWait(concat({stickFrame(0, 900), keyFrame(8, 1)}),
                          [](const legged::joydata& s) { return s.axes[1] == 1.0 && s.button[1]; }));

  // Unplugged and plugged in again at once: the path is back before the receiver looks, but its
  // descriptor belongs to the module that went away.
  PseudoTerminal module;
  replugAs(module);
  pty.hangUp();
  EXPECT_TRUE(waitUntil([&] {
    const legged::joydata s = remote.getremotedata();
    return s.axes == legged::joydata{}.axes && s.button == legged::joydata{}.button;
  })) << "the lost remote's command stayed in the sample";

  EXPECT_TRUE(waitUntil([&] {
    module.send(keyFrame(9, 1));
    std::this_thread::sleep_for(20ms);
    return pressed(9);
  })) << "the receiver kept the dead descriptor";
  EXPECT_EQ(module.openSlaveDescriptors(), 2);  // the receiver's and the module's own
  EXPECT_EQ(countOf(console.text(), "failed to read serial port\n"), 1u);
  EXPECT_EQ(countOf(console.text(), "unable to open serial port"), 0u);
}

TEST_F(SerialRemoteTest, StopClosesThePortAndInitStartsAgain) {
  remote.init(devicePath(), 115200);
  ASSERT_TRUE(pressAndWait(8));
  remote.stop();
  remote.stop();
  EXPECT_EQ(pty.openSlaveDescriptors(), 1);
  EXPECT_EQ(remote.getremotedata().button[1], 1);  // the last sample stays readable

  remote.init(devicePath(), 115200);
  EXPECT_TRUE(sendUntil(keyFrame(3, 1), [&] { return pressed(3); }));
}

TEST_F(SerialRemoteTest, CopiesTakenDuringUpdatesAreWholeSamples) {
  remote.init(devicePath(), 115200);
  std::atomic<bool> done{false};
  std::atomic<int> bad_samples{0};
  std::thread control([&] {
    while (!done.load(std::memory_order_acquire)) {
      const legged::joydata sample = remote.getremotedata();
      for (int b : sample.button) bad_samples += (b != 0 && b != 1);
      for (double a : sample.axes) bad_samples += !(std::abs(a) <= 1.0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto code = static_cast<uint8_t>(2 + i % 10);
    const auto stick = static_cast<uint8_t>(i % 2);
    Bytes burst = concat({keyFrame(code, i % 3 == 0 ? 0 : 1),
                          stickFrame(stick, static_cast<uint16_t>(900 + 11 * i))});
    if (i % 25 == 0) burst = concat({burst, moduleRead(kDisconnectReply, 31)});
    pty.send(burst);
    std::this_thread::sleep_for(2ms);
  }
  // A last frame marks the end of the stream.
  EXPECT_TRUE(sendAndWait(stickFrame(0, 3196), [](const legged::joydata& s) {
    return s.axes[1] == -1.0;
  }));
  done.store(true, std::memory_order_release);
  control.join();
  EXPECT_EQ(bad_samples.load(), 0);
}

TEST_F(SerialRemoteTest, ProcessExitStopsTheHardwareLayersReceiver) {
  // exit() destroys legged::joydriver with its threads running or waiting to reopen.
  EXPECT_EXIT(
      {
        legged::joydriver.init(devicePath(), 115200);
        pty.send(keyFrame(8, 1));
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        legged::joydriver.init((dir.path() / "no-remote").string(), 115200);
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SerialRemoteTest, RunsAtNormalPriorityWhenRealTimeIsRefused) {
  const remote_test::ChildOutcome outcome = remote_test::runInChild([&] {
    if (!remote_test::dropRealtimePrivilege()) return remote_test::kChildSkipped;
    remote.init(devicePath(), 115200);
    EXPECT_TRUE(console.waitFor(
        "Failed to set threads priority (one possible reason could be that the user and the group "
        "permissions are not set properly.).\n",
        2));
    EXPECT_TRUE(sendUntil(keyFrame(8, 1), [&] { return pressed(8); }));
    return remote_test::childResult();
  });
  if (outcome.exit_code == remote_test::kChildSkipped) {
    GTEST_SKIP() << "this machine grants SCHED_FIFO even after dropping CAP_SYS_NICE";
  }
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
