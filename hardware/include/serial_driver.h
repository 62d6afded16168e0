#pragma once
// Receiver of the hand-held remote through its serial Bluetooth module (normally "/dev/remote").
//
// Lifecycle: constructed idle (opens nothing). `init` opens the port and starts two threads at
// SCHED_FIFO 94: the reader moves the port's bytes into a queue and watches for the module's
// disconnect messages; the parser takes frames from the queue and updates the sample. A port that
// is missing, disappears, hangs up or fails a read is closed and reopened every second for as
// long as the receiver runs. Losing the port clears the sample (sticks centred, buttons released),
// as the module's own disconnect message does, so a robot never keeps acting on the last command
// of a remote it no longer hears. `stop`, or the destructor, stops and joins both threads and
// closes the port; `init` may start it again.
//
// Thread-safety: `getremotedata` may be called from any thread at any time, also before `init`
// and after `stop`. Call `init` and `stop` from the owning thread only.

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common.h"
#include "pi_mutex.h"
#include "receiver_thread.h"
#include "remote_frame.h"
#include "remote_input.h"

// The older 1.2.9 library and the arm64 build carry the receiver without a sample mutex member.
#if defined(TAVRIN_SDK_129) || defined(TAVRIN_NPU_BUILD)
#define TAVRIN_REMOTE_WITHOUT_SAMPLE_MUTEX 1
#else
#define TAVRIN_REMOTE_WITHOUT_SAMPLE_MUTEX 0
#endif

namespace legged {

class RemoteDriver {
 public:
  RemoteDriver() = default;
  ~RemoteDriver();

  // Owns a port and two threads that point back at it.
  RemoteDriver(const RemoteDriver&) = delete;
  RemoteDriver& operator=(const RemoteDriver&) = delete;

  // Opens `port` at `baudrate` (115200 or 9600; any other rate is left unset) and starts the
  // threads. Always true: a port that cannot be opened now is retried by the reader.
  bool init(std::string port, int baudrate);
  // The latest sample, copied under the sample mutex.
  joydata getremotedata();
  // Stops and joins the threads and closes the port. Safe to call more than once.
  void stop();
  void setParam() {}

 protected:
  static constexpr int kReadSize = 256;
  static constexpr int kQueueSize = 512;

  bool initSerial(std::string port);
  void run();
  void spin();
  void _spin();
  // The 4 payload bytes of a frame: type, id, value (big-endian).
  void analysisdata(const unsigned char* data);
  uint16_t crc16(const unsigned char* ptr, unsigned char len);
  int port_read(int fd, unsigned char* buf, int len);
  float mapRange(float x, float x1, float x2, float y1, float y2);

  // The reader's handling of `count` bytes just read into read_buf (-1: the read failed).
  void handleRead(int count);
  // The parser's work on whatever the queue holds.
  void parsePending();

  // Guards jsdata_ (and the stick values) against the concurrent copy in getremotedata.
  PiMutex& sampleMutex();

  std::string port_;
  int baudrate_ = 0;
  unsigned char read_buf[kReadSize] = {};
  int serial_ = -1;
  std::shared_ptr<boost::circular_buffer<char>> data_buffer_ptr_;
  joydata jsdata_;
  // The queue mutex: held by the reader while it pushes and by the parser while it drains.
  PiMutex m_mutex_;
  int buffer_size_ = kQueueSize;
  KeyStatus keystatus[12];
  KeyLatches latches_;
  RemoteFrameParser frames_;
  std::atomic<bool> configured_{false};
  float cmddata_x = 0.0f;
  float cmddata_y = 0.0f;
  int connect_time = 0;
#if !TAVRIN_REMOTE_WITHOUT_SAMPLE_MUTEX
  PiMutex wr_mutex;
#endif
  StopSignal stop_signal_;
  std::thread deseralize_thread_;
  std::thread serialread_thread_;

 private:
  void pushToQueue(const unsigned char* bytes, int count);
  void drainQueue();
  void clearSampleOnDisconnect(int count);
  bool waitReadable();
  void readPort();
  void closePort();
  // The port is gone or failed: no sample from before may outlive it.
  void loseLink();
  // Whether the parser's frames were collected before the last loseLink; called under the
  // sample mutex.
  bool parsingStaleBytes() const;

  // Counts the links lost. The reader raises it (under the queue mutex, before it clears the
  // sample); the parser notes the count it collected its bytes under, so it can drop what it
  // still holds from the lost link instead of writing it over the cleared sample.
  std::atomic<unsigned> lost_links_{0};
  unsigned parsed_link_ = 0;  // parser thread only
};

// The hardware layer's serial receiver.
extern RemoteDriver joydriver;

}  // namespace legged
