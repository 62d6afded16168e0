#include "serial_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace legged {

RemoteDriver joydriver;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReopenPause{1000};
constexpr milliseconds kReadableTimeout{500};
constexpr milliseconds kReaderPause{5};
constexpr milliseconds kParserPause{10};

// The Bluetooth module's two disconnect messages: its "OK+D" reply and an "ST" line ending in 'd'.
// kAnyByte marks the bytes of the line that vary.
constexpr int kAnyByte = -1;
constexpr std::array<int, 4> kDisconnectReply{'O', 'K', '+', 'D'};
constexpr std::array<int, 8> kDisconnectStatus{
    0xFF, 0x0D, 0x0A, 'S', 'T', kAnyByte, kAnyByte, 'd'};
// Only reads longer than these are searched for the reply and the line respectively.
constexpr int kReplyMinRead = 30;
constexpr int kStatusMinRead = 20;

template <std::size_t N>
bool containsPattern(const unsigned char* data, int count, const std::array<int, N>& pattern) {
  const unsigned char* end = data + count;
  return std::search(data, end, pattern.begin(), pattern.end(), [](unsigned char byte, int want) {
           return want == kAnyByte || byte == want;
         }) != end;
}

}  // namespace

RemoteDriver::~RemoteDriver() { stop(); }

bool RemoteDriver::init(std::string port, int baudrate) {
  stop();
  baudrate_ = baudrate;
  buffer_size_ = kQueueSize;
  configured_.store(true, std::memory_order_release);
  port_ = std::move(port);
  data_buffer_ptr_ = std::make_shared<boost::circular_buffer<char>>(buffer_size_);
  frames_.clear();
  parsed_link_ = lost_links_.load(std::memory_order_acquire);
  latches_.clearModeFlags();
  connect_time = 0;
  stop_signal_.open();

  if (initSerial(port_)) std::puts("initSerial success");

  latches_.keybuf.fill(0);
  std::fill(std::begin(keystatus), std::end(keystatus), KeyStatus{});

  serialread_thread_ = startReceiverThread("remote-read", [this] {
    while (configured_.load(std::memory_order_acquire)) run();
  });
  deseralize_thread_ = startReceiverThread("remote-parse", [this] {
    while (configured_.load(std::memory_order_acquire)) spin();
  });
  return true;
}

joydata RemoteDriver::getremotedata() {
  std::lock_guard<PiMutex> lock(sampleMutex());
  return jsdata_;
}

void RemoteDriver::stop() {
  configured_.store(false, std::memory_order_release);
  stop_signal_.raise();
  joinReceiverThread(serialread_thread_);
  joinReceiverThread(deseralize_thread_);
  closePort();
}

PiMutex& RemoteDriver::sampleMutex() {
#if TAVRIN_REMOTE_WITHOUT_SAMPLE_MUTEX
  // No sample mutex of its own in this build: the queue mutex stands in, held only for short
  // copies and never together with a second lock.
  return m_mutex_;
#else
  return wr_mutex;
#endif
}

bool RemoteDriver::initSerial(std::string port) {
  // The reader reopens while the old descriptor may still be open (module unplugged).
  closePort();
  serial_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (serial_ == -1) {
    std::printf("unable to open serial port  %s\n", port.c_str());
    return false;
  }

  // Built from zero rather than from the current settings: raw 8N1 whatever was set before.
  termios tty{};
  if (baudrate_ == 115200) {
    cfsetispeed(&tty, B115200);
    cfsetospeed(&tty, B115200);
  } else if (baudrate_ == 9600) {
    cfsetispeed(&tty, B9600);
    cfsetospeed(&tty, B9600);
  }
  tty.c_cflag |= CS8 | CREAD | CLOCAL;
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  if (tcsetattr(serial_, TCSANOW, &tty) != 0) {
    std::puts("tcsetattr failed");
    closePort();
    return false;
  }
  tcflush(serial_, TCIFLUSH);
  return true;
}

void RemoteDriver::run() {
  if (serial_ == -1) {
    if (!initSerial(port_)) loseLink();
    stop_signal_.sleepFor(kReopenPause);
  }
  if (::access(port_.c_str(), F_OK) != 0) {
    // The device node is gone: the module was unplugged, whatever the old descriptor says.
    loseLink();
    initSerial(port_);
    stop_signal_.sleepFor(kReopenPause);
  }
  if (serial_ == -1) {
    // Nothing to wait on: just let the time-out pass.
    stop_signal_.sleepFor(kReadableTimeout);
  } else if (waitReadable()) {
    readPort();
  }
  stop_signal_.sleepFor(kReaderPause);
}

void RemoteDriver::readPort() {
  std::memset(read_buf, 0, sizeof read_buf);
  const int count = port_read(serial_, read_buf, kReadSize);
  const int read_error = count < 0 ? errno : 0;
  handleRead(count);
  // The port was reported readable: no bytes mean it hung up, and an error other than a spurious
  // wake-up means the device failed. A device that comes back under the same path is a new
  // device; the old descriptor would report the same for ever, so it is closed and the path
  // reopened on the next pass, even when the path never went away.
  const bool hung_up = count == 0;
  const bool failed = count < 0 && read_error != EAGAIN && read_error != EINTR;
  if (hung_up) std::puts("failed to read serial port");
  if (hung_up || failed) {
    closePort();
    loseLink();
  }
}

void RemoteDriver::handleRead(int count) {
  clearSampleOnDisconnect(count);
  if (count != -1) {
    pushToQueue(read_buf, count);
  } else {
    std::puts("failed to read serial port");
  }
}

void RemoteDriver::loseLink() {
  {
    std::lock_guard<PiMutex> lock(m_mutex_);
    data_buffer_ptr_->clear();
    lost_links_.fetch_add(1, std::memory_order_acq_rel);
  }
  std::lock_guard<PiMutex> lock(sampleMutex());
  jsdata_ = joydata{};
}

bool RemoteDriver::parsingStaleBytes() const {
  return lost_links_.load(std::memory_order_acquire) != parsed_link_;
}

bool RemoteDriver::waitReadable() {
  pollfd fds[2] = {{serial_, POLLIN, 0}, {stop_signal_.fd(), POLLIN, 0}};
  // poll rather than select: no fixed-size descriptor set to overrun.
  const int ready = ::poll(fds, 2, static_cast<int>(kReadableTimeout.count()));
  if (ready < 0) {
    if (errno != EINTR) std::perror("select failed");
    return false;
  }
  // A hang-up or error is readable too, so that the read reports it.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void RemoteDriver::clearSampleOnDisconnect(int count) {
  const bool reply = count > kReplyMinRead && containsPattern(read_buf, count, kDisconnectReply);
  const bool status =
      count > kStatusMinRead && containsPattern(read_buf, count, kDisconnectStatus);
  if (!reply && !status) return;
  {
    std::lock_guard<PiMutex> lock(sampleMutex());
    jsdata_ = joydata{};
  }
  if (reply) std::puts("bluetooth disconnet ");
  if (status) std::puts("bluetooth disconnet ");
}

void RemoteDriver::pushToQueue(const unsigned char* bytes, int count) {
  std::lock_guard<PiMutex> lock(m_mutex_);
  for (int i = 0; i < count; ++i) data_buffer_ptr_->push_back(static_cast<char>(bytes[i]));
}

void RemoteDriver::spin() {
  parsePending();
  stop_signal_.sleepFor(kParserPause);
}

void RemoteDriver::parsePending() {
  drainQueue();
  frames_.parse([this](const uint8_t* payload) { analysisdata(payload); });
}

void RemoteDriver::drainQueue() {
  std::lock_guard<PiMutex> lock(m_mutex_);
  const unsigned link = lost_links_.load(std::memory_order_acquire);
  if (link != parsed_link_) {
    // What is still collected came from a link that has been lost since.
    frames_.clear();
    parsed_link_ = link;
  }
  for (const auto& part : {data_buffer_ptr_->array_one(), data_buffer_ptr_->array_two()}) {
    frames_.collect(reinterpret_cast<const uint8_t*>(part.first), part.second);
  }
  data_buffer_ptr_->clear();
}

void RemoteDriver::_spin() {
  try {
    spin();
  } catch (const std::exception& e) {
    std::printf("error in 'spin', msg: %s", e.what());
  }
}

void RemoteDriver::analysisdata(const unsigned char* data) {
  const uint8_t type = data[0];
  const uint8_t id = data[1];
  const uint16_t value = static_cast<uint16_t>(data[2] << 8 | data[3]);

  if (type == kRemoteStickMessage) {
    const float position = remoteStickPosition(value);
    std::lock_guard<PiMutex> lock(sampleMutex());
    if (parsingStaleBytes()) return;
    if (id == 0) {
      cmddata_x = position;
      jsdata_.axes[1] = position;
    } else if (id == 1) {
      cmddata_y = position;
      jsdata_.axes[0] = position;
    }
  } else if (type == kRemoteKeyMessage) {
    const KeyBinding* binding = remoteKeyBinding(id);
    if (binding == nullptr) {
      std::puts("unknow key ");
      return;
    }
    std::lock_guard<PiMutex> lock(sampleMutex());
    if (parsingStaleBytes()) return;
    applyKey(*binding, value == 1, jsdata_, latches_);
  }
}

uint16_t RemoteDriver::crc16(const unsigned char* ptr, unsigned char len) {
  return crc16Xmodem(ptr, len);
}

int RemoteDriver::port_read(int fd, unsigned char* buf, int len) {
  const ssize_t count = ::read(fd, buf, static_cast<size_t>(len));
  if (count < 0) {
    std::perror("read failed");
    return -1;
  }
  return static_cast<int>(count);
}

float RemoteDriver::mapRange(float x, float x1, float x2, float y1, float y2) {
  return legged::mapRange(x, x1, x2, y1, y2);
}

void RemoteDriver::closePort() {
  if (serial_ != -1) {
    ::close(serial_);
    serial_ = -1;
  }
}

}  // namespace legged
