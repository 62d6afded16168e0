#pragma once
// Receiver of a game controller that Linux presents as the joystick "/dev/input/js0", mapped onto
// the same remote sample (buttons and stick axes) as the serial receiver.
//
// Lifecycle: constructed idle (opens nothing). `init` opens the joystick and starts one reader
// thread at SCHED_FIFO 94. A joystick that is absent, or whose read fails, is (re)opened every
// second for as long as the receiver runs; a failed read also clears the sample (sticks centred,
// buttons released). `stop`, or the destructor, stops and joins the thread
// and closes the device; `init` may start it again.
//
// Thread-safety: `getremotedata` may be called from any thread at any time, also before `init`
// and after `stop`. Call `init` and `stop` from the owning thread only.

#include <linux/joystick.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common.h"
#include "pi_mutex.h"
#include "receiver_thread.h"
#include "remote_input.h"

namespace legged {

class VaVezuDriver {
 public:
  VaVezuDriver() = default;
  ~VaVezuDriver();

  // Owns a device descriptor and a thread that points back at it.
  VaVezuDriver(const VaVezuDriver&) = delete;
  VaVezuDriver& operator=(const VaVezuDriver&) = delete;

  // Opens `port` and starts the reader, which always (re)opens "/dev/input/js0". `baudrate` is
  // kept but means nothing to a joystick. Always true: an absent joystick is retried.
  bool init(std::string port, int baudrate);
  // The latest sample, copied under the sample mutex.
  joydata getremotedata();
  // Stops and joins the reader and closes the device. Safe to call more than once.
  void stop();

 protected:
  static constexpr const char* kDevicePath = "/dev/input/js0";
  static constexpr int kQueueSize = 512;

  void run();
  int vavezu_open(const std::string& file_name);
  float mapRange(float x, float x1, float x2, float y1, float y2);
  // Applies one joystick event to the sample.
  void handleEvent(const js_event& event);

  std::string port_;
  int baudrate_ = 0;
  joydata jsdata_;
  int buffer_size_ = kQueueSize;
  KeyStatus vavezu_status[12];
  KeyLatches latches_;
  int vavezu_fd_ = -1;
  std::atomic<bool> configured_{false};
  float cmddata_x = 0.0f;
  float cmddata_y = 0.0f;
  int connect_time = 0;
  // Guards jsdata_ (and the stick values) against the concurrent copy in getremotedata.
  PiMutex wr_mutex;
  StopSignal stop_signal_;
  std::thread serialread_thread_;

 private:
  bool waitForEvent();
  void readEvent();
  void closeDevice();
};

// The hardware layer's joystick receiver.
extern VaVezuDriver vavezudriver;

// A joystick axis reading as a position in -1..1: readings within +-100 count as centred, and
// pushing a stick forward (negative readings) gives a positive position.
float joystickAxisPosition(int16_t value);

}  // namespace legged
