// The joystick receiver: its event decoding driven directly, and its device handling against a
// FIFO that stands in for "/dev/input/js0" inside a private mount namespace.
#include <fcntl.h>
#include <linux/joystick.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "remote_test_support.h"
#include "vavezu_driver.h"

namespace {

using namespace std::chrono_literals;
using legged::joydata;
using remote_test::ChildOutcome;
using remote_test::ConsoleCapture;
using remote_test::countOf;
using remote_test::waitUntil;

js_event joystickEvent(uint8_t type, uint8_t number, int16_t value) {
  js_event event{};
  event.time = 1234;
  event.type = type;
  event.number = number;
  event.value = value;
  return event;
}

// The reader's decoding, driven directly: no device, no thread.
class EventRemote : public legged::VaVezuDriver {
 public:
  void feed(uint8_t type, uint8_t number, int16_t value) {
    handleEvent(joystickEvent(type, number, value));
  }
  const legged::KeyLatches& latches() const { return latches_; }
};

struct ButtonCase {
  uint8_t number;
  int button;  // -1: none
  int latch;
};

TEST(JoystickEvents, ButtonsPressAndReleaseTheirSampleButtons) {
  const ButtonCase cases[] = {{0, 8, 8},   {1, 7, 7},   {2, 5, 5}, {3, 6, 6},
                              {4, 2, 2},   {5, 1, 1},   {6, 10, 10}, {7, 9, 9},
                              {8, -1, 13}, {9, 12, 12}, {16, 11, 11}};
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE("joystick button " + std::to_string(c.number));
    for (int16_t release_value : {0, 2}) {
      EventRemote joystick;
      joystick.feed(JS_EVENT_BUTTON, c.number, 1);
      joydata expected;
      if (c.button >= 0) expected.button[c.button] = 1;
      EXPECT_EQ(joystick.getremotedata().button, expected.button);
      EXPECT_EQ(joystick.latches().keybuf[c.latch], 1);

      joystick.feed(JS_EVENT_BUTTON, c.number, release_value);
      EXPECT_EQ(joystick.getremotedata().button, joydata{}.button);
      EXPECT_EQ(joystick.latches().keybuf[c.latch], 0);
    }
  }
}

TEST(JoystickEvents, UnknownButtonsAreReportedAndChangeNothing) {
  const uint8_t unknown[] = {10, 11, 12, 13, 14, 15, 17, 255};
  ConsoleCapture console;
  EventRemote joystick;
  for (uint8_t number : unknown) joystick.feed(JS_EVENT_BUTTON, number, 1);
  EXPECT_EQ(joystick.getremotedata().button, joydata{}.button);
  EXPECT_EQ(countOf(console.text(), "unknow key \n"), std::size(unknown));
}

TEST(JoystickEvents, ModeButtonsRaiseTheirFlagsOnlyWithTheModifierHeld) {
  EventRemote joystick;
  joystick.feed(JS_EVENT_BUTTON, 2, 1);  // walk without the modifier
  joystick.feed(JS_EVENT_BUTTON, 7, 1);  // start needs none
  EXPECT_EQ(joystick.latches().walksendflag, 0);
  EXPECT_EQ(joystick.latches().startsendflag, 1);
  joystick.feed(JS_EVENT_BUTTON, 4, 1);
  joystick.feed(JS_EVENT_BUTTON, 2, 1);
  EXPECT_EQ(joystick.latches().walksendflag, 1);
  joystick.feed(JS_EVENT_BUTTON, 4, 0);
  EXPECT_EQ(joystick.latches().walksendflag, 0);
  EXPECT_EQ(joystick.latches().startsendflag, 0);
}

struct AxisCase {
  int16_t value;
  float position;
};

TEST(JoystickEvents, AxisReadingsScaleAroundTheDeadBand) {
  const AxisCase cases[] = {{-32768, 32668.0f / 32667.0f},
                            {-32767, 1.0f},
                            {-101, 1.0f / 32667.0f},
                            {-100, 0.0f},
                            {0, 0.0f},
                            {100, 0.0f},
                            {101, -1.0f / 32667.0f},
                            {-16434, 16334.0f / 32667.0f},
                            {32767, -1.0f}};
  for (const AxisCase& c : cases) {
    EXPECT_FLOAT_EQ(legged::joystickAxisPosition(c.value), c.position) << "reading " << c.value;
  }
}

TEST(JoystickEvents, AxesOneAndThreeDriveTheSampleAndOthersAreIgnored) {
  EventRemote joystick;
  joystick.feed(JS_EVENT_AXIS, 1, -32767);
  joystick.feed(JS_EVENT_AXIS, 3, 32767);
  joydata sample = joystick.getremotedata();
  EXPECT_FLOAT_EQ(sample.axes[1], 1.0);
  EXPECT_FLOAT_EQ(sample.axes[0], -1.0);

  joystick.feed(JS_EVENT_AXIS, 0, 0);
  joystick.feed(JS_EVENT_AXIS, 2, 0);
  joystick.feed(JS_EVENT_AXIS, 4, 0);
  EXPECT_EQ(joystick.getremotedata().axes, sample.axes);

  joystick.feed(JS_EVENT_AXIS, 1, 100);
  joystick.feed(JS_EVENT_AXIS, 3, 0);
  sample = joystick.getremotedata();
  EXPECT_EQ(sample.axes[1], 0.0);
  EXPECT_EQ(sample.axes[0], 0.0);
}

TEST(JoystickEvents, InitialStateAndOtherEventTypesChangeNothing) {
  ConsoleCapture console;
  EventRemote joystick;
  joystick.feed(JS_EVENT_BUTTON | JS_EVENT_INIT, 5, 1);
  joystick.feed(JS_EVENT_AXIS | JS_EVENT_INIT, 1, -32767);
  joystick.feed(JS_EVENT_BUTTON | JS_EVENT_INIT, 12, 1);  // unknown, but not a button event
  joystick.feed(0, 5, 1);
  joystick.feed(3, 1, -32767);
  const joydata sample = joystick.getremotedata();
  EXPECT_EQ(sample.button, joydata{}.button);
  EXPECT_EQ(sample.axes, joydata{}.axes);
  EXPECT_EQ(console.text(), "");
}

// ---- The device path, in a mount namespace of the test's own -----------------------------

constexpr const char* kJoystickPath = "/dev/input/js0";

// A FIFO at "/dev/input/js0" that the test writes joystick events into.
class JoystickFeed {
 public:
  JoystickFeed() {
    if (mkfifo(kJoystickPath, 0666) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    // Read-write, so the open does not wait for the reader and the FIFO always has a writer.
    fd_ = open(kJoystickPath, O_RDWR);
    if (fd_ < 0) ADD_FAILURE() << "open FIFO: " << std::strerror(errno);
  }
  ~JoystickFeed() { unplug(); }
  JoystickFeed(const JoystickFeed&) = delete;
  JoystickFeed& operator=(const JoystickFeed&) = delete;

  void send(uint8_t type, uint8_t number, int16_t value) const {
    const js_event event = joystickEvent(type, number, value);
    ASSERT_EQ(write(fd_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }
  // The controller goes away: the path disappears and the reader's next read fails.
  void unplug() {
    if (fd_ < 0) return;
    unlink(kJoystickPath);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs `body` in a child process whose "/dev/input" is an empty tmpfs of its own, so the test
// controls what "/dev/input/js0" is without touching the machine's devices.
ChildOutcome runWithPrivateDevInput(const std::function<int()>& body) {
  return remote_test::runInChild([&] {
    auto refuse = [](const char* step) {
      std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
      return remote_test::kChildSkipped;
    };
    if (unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return refuse("making mounts private");
    }
    struct stat info {};
    if (stat("/dev/input", &info) == 0) {
      if (mount("tmpfs", "/dev/input", "tmpfs", 0, "mode=0755") != 0) {
        return refuse("tmpfs on /dev/input");
      }
    } else {
      // No input devices on this machine: a private /dev holds the new directory instead.
      // Nothing in the child needs the other device nodes.
      if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return refuse("tmpfs on /dev");
      if (mkdir("/dev/input", 0755) != 0) return refuse("mkdir /dev/input");
    }
    return body();
  });
}

void expectChildPassed(const ChildOutcome& outcome) {
  if (outcome.exit_code == remote_test::kChildSkipped) {
    GTEST_SKIP() << "needs a private mount namespace (root, or CAP_SYS_ADMIN) to stand a FIFO in "
                    "for /dev/input/js0";
  }
  EXPECT_TRUE(outcome.finished) << "the child did not finish";
  EXPECT_EQ(outcome.exit_code, 0);
}

bool pressed(legged::VaVezuDriver& joystick, int button) {
  return joystick.getremotedata().button[button] == 1;
}

// Sticks centred, every button released.
bool isCleared(const joydata& sample) {
  return sample.axes == joydata{}.axes && sample.button == joydata{}.button;
}

TEST(JoystickDevice, WaitsForTheJoystickAndDecodesItsEvents) {
  expectChildPassed(runWithPrivateDevInput([] {
    ConsoleCapture console;
    legged::VaVezuDriver joystick;
    EXPECT_TRUE(joystick.init(kJoystickPath, 115200));
    EXPECT_NE(console.text().find("not found joystick\n"), std::string::npos);

    JoystickFeed feed;
    feed.send(JS_EVENT_BUTTON | JS_EVENT_INIT, 9, 1);
    feed.send(JS_EVENT_AXIS | JS_EVENT_INIT, 3, -32767);
    feed.send(JS_EVENT_BUTTON, 5, 1);
    feed.send(JS_EVENT_AXIS, 1, -32767);
    EXPECT_TRUE(waitUntil([&] {
      return pressed(joystick, 1) && joystick.getremotedata().axes[1] == 1.0;
    }));
    EXPECT_FALSE(pressed(joystick, 12));
    EXPECT_EQ(joystick.getremotedata().axes[0], 0.0);

    feed.send(JS_EVENT_BUTTON, 5, 0);
    EXPECT_TRUE(waitUntil([&] { return !pressed(joystick, 1); }));
    joystick.stop();
    return remote_test::childResult();
  }));
}

TEST(JoystickDevice, ReopensTheJoystickAfterAFailedRead) {
  expectChildPassed(runWithPrivateDevInput([] {
    ConsoleCapture console;
    legged::VaVezuDriver joystick;
    auto feed = std::make_unique<JoystickFeed>();
    joystick.init(kJoystickPath, 115200);
    feed->send(JS_EVENT_BUTTON, 5, 1);
    feed->send(JS_EVENT_AXIS, 1, -32767);
    EXPECT_TRUE(waitUntil([&] {
      return pressed(joystick, 1) && joystick.getremotedata().axes[1] == 1.0;
    }));

    feed->unplug();
    EXPECT_TRUE(console.waitFor("can't read \n"));
    // Nobody holds the controller any more: no command of it may stay in the sample.
    EXPECT_TRUE(isCleared(joystick.getremotedata()));
    // A gone controller is reported once, not at every pass of the reader.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countOf(console.text(), "can't read \n"), 1u);

    feed = std::make_unique<JoystickFeed>();
    feed->send(JS_EVENT_BUTTON, 9, 1);
    EXPECT_TRUE(waitUntil([&] { return pressed(joystick, 12); }));
    EXPECT_EQ(countOf(console.text(), "can't read \n"), 1u);
    joystick.stop();
    return remote_test::childResult();
  }));
}

TEST(JoystickDevice, AControllerUnpluggedAndPluggedInAtOnceIsReopened) {
  expectChildPassed(runWithPrivateDevInput([] {
    ConsoleCapture console;
    legged::VaVezuDriver joystick;
    auto feed = std::make_unique<JoystickFeed>();
    joystick.init(kJoystickPath, 115200);
    feed->send(JS_EVENT_AXIS, 1, -32767);
    feed->send(JS_EVENT_BUTTON, 4, 1);
    EXPECT_TRUE(waitUntil([&] {
      return pressed(joystick, 2) && joystick.getremotedata().axes[1] == 1.0;
    }));

    // The new device is in place before the reader even looks at the old one.
    feed->unplug();
    feed = std::make_unique<JoystickFeed>();
    EXPECT_TRUE(waitUntil([&] { return isCleared(joystick.getremotedata()); }))
        << "the lost controller's command stayed in the sample";

    feed->send(JS_EVENT_AXIS, 3, 32767);
    EXPECT_TRUE(waitUntil([&] { return joystick.getremotedata().axes[0] == -1.0; }))
        << "the new controller was not read";
    EXPECT_EQ(joystick.getremotedata().axes[1], 0.0);
    EXPECT_EQ(countOf(console.text(), "can't read \n"), 1u);
    joystick.stop();
    return remote_test::childResult();
  }));
}

TEST(JoystickDevice, ProcessExitStopsTheHardwareLayersReader) {
  expectChildPassed(runWithPrivateDevInput([] {
    JoystickFeed feed;
    legged::vavezudriver.init(kJoystickPath, 115200);
    feed.send(JS_EVENT_BUTTON, 5, 1);
    EXPECT_TRUE(waitUntil([&] { return pressed(legged::vavezudriver, 1); }));
    // exit() destroys legged::vavezudriver while its reader waits for the next event.
    std::exit(remote_test::childResult());
    return 1;
  }));
}

}  // namespace
