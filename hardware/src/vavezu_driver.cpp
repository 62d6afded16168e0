#include "vavezu_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

namespace legged {

VaVezuDriver vavezudriver;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReopenPause{1000};
constexpr milliseconds kEventPause{5};
// Bounds each wait for an event, so the reader notices a stop even if no wake-up arrives.
constexpr milliseconds kEventWait{100};

constexpr int16_t kAxisDeadBand = 100;
constexpr int16_t kAxisFullThrow = 32767;

// Joystick button numbers and where each lands in the sample; the same buttons as the serial
// remote's keys.
constexpr std::array<KeyBinding, 11> kJoystickButtons{{
    {0, 8, 8, SendFlag::kMotion},
    {1, 7, 7, SendFlag::kJump},
    {2, 5, 5, SendFlag::kWalk},
    {3, 6, 6, SendFlag::kRun},
    {4, 2, 2, SendFlag::kModifier},
    {5, 1, 1, SendFlag::kNone},
    {6, 10, 10, SendFlag::kSwitch},
    {7, 9, 9, SendFlag::kStart},
    {8, KeyBinding::kNoButton, 13, SendFlag::kNone},
    {9, 12, 12, SendFlag::kNone},
    {16, 11, 11, SendFlag::kNone},
}};

}  // namespace

float joystickAxisPosition(int16_t value) {
  if (value > kAxisDeadBand) return -mapRange(value, kAxisDeadBand, kAxisFullThrow, 0.0f, 1.0f);
  if (value < -kAxisDeadBand) return mapRange(value, -kAxisDeadBand, -kAxisFullThrow, 0.0f, 1.0f);
  return 0.0f;
}

VaVezuDriver::~VaVezuDriver() { stop(); }

bool VaVezuDriver::init(std::string port, int baudrate) {
  stop();
  baudrate_ = baudrate;
  buffer_size_ = kQueueSize;
  configured_.store(true, std::memory_order_release);
  port_ = std::move(port);
  latches_.clearModeFlags();
  connect_time = 0;
  stop_signal_.open();

  vavezu_fd_ = vavezu_open(port_);
  if (vavezu_fd_ < 0) std::puts("not found joystick");

  latches_.keybuf.fill(0);
  std::fill(std::begin(vavezu_status), std::end(vavezu_status), KeyStatus{});

  serialread_thread_ = startReceiverThread("joystick-read", [this] {
    while (configured_.load(std::memory_order_acquire)) run();
  });
  return true;
}

joydata VaVezuDriver::getremotedata() {
  std::lock_guard<PiMutex> lock(wr_mutex);
  return jsdata_;
}

void VaVezuDriver::stop() {
  configured_.store(false, std::memory_order_release);
  stop_signal_.raise();
  joinReceiverThread(serialread_thread_);
  closeDevice();
}

int VaVezuDriver::vavezu_open(const std::string& file_name) {
  // Non-blocking so that neither the open nor a read can hold the reader past a stop; every
  // wait for an event happens in poll.
  return ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK);
}

void VaVezuDriver::run() {
  if (vavezu_fd_ < 0) {
    vavezu_fd_ = vavezu_open(kDevicePath);
    stop_signal_.sleepFor(kReopenPause);
  } else if (waitForEvent()) {
    readEvent();
  }
  stop_signal_.sleepFor(kEventPause);
}

bool VaVezuDriver::waitForEvent() {
  pollfd fds[2] = {{vavezu_fd_, POLLIN, 0}, {stop_signal_.fd(), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(kEventWait.count())) <= 0) return false;
  // A hang-up or error is handed to the read, which then reports it.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void VaVezuDriver::readEvent() {
  js_event event{};
  const ssize_t count = ::read(vavezu_fd_, &event, sizeof event);
  if (count == static_cast<ssize_t>(sizeof event)) {
    handleEvent(event);
    return;
  }
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // The controller is gone (or sent half an event): start over with a fresh open every second
  // rather than failing on this descriptor for ever. What it last reported no longer holds:
  // centre the sticks and release the buttons, so nothing keeps moving on a lost command.
  std::puts("can't read ");
  closeDevice();
  std::lock_guard<PiMutex> lock(wr_mutex);
  jsdata_ = joydata{};
}

void VaVezuDriver::handleEvent(const js_event& event) {
  if (event.type == JS_EVENT_BUTTON) {
    const KeyBinding* binding = findKeyBinding(kJoystickButtons, event.number);
    if (binding == nullptr) {
      std::puts("unknow key ");
      return;
    }
    std::lock_guard<PiMutex> lock(wr_mutex);
    applyKey(*binding, event.value == 1, jsdata_, latches_);
  } else if (event.type == JS_EVENT_AXIS) {
    const float position = joystickAxisPosition(event.value);
    std::lock_guard<PiMutex> lock(wr_mutex);
    if (event.number == 1) {
      cmddata_x = position;
      jsdata_.axes[1] = position;
    } else if (event.number == 3) {
      cmddata_y = position;
      jsdata_.axes[0] = position;
    }
  }
}

float VaVezuDriver::mapRange(float x, float x1, float x2, float y1, float y2) {
  return legged::mapRange(x, x1, x2, y1, y2);
}

void VaVezuDriver::closeDevice() {
  if (vavezu_fd_ >= 0) {
    ::close(vavezu_fd_);
    vavezu_fd_ = -1;
  }
}

}  // namespace legged
