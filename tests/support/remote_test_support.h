#pragma once
// Test helpers for the remote receivers: console capture, waiting for a receiver thread, serial
// frames, a pseudo-terminal standing in for the Bluetooth module, and child processes for the
// cases that need a process of their own (exit paths, privileges, mount namespaces).

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "remote_frame.h"
#include "wait_until.h"
#include "serial_driver.h"

namespace remote_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous (the receivers poll every few milliseconds and reopen every second or two), and
// shared with the other tests.
using tavrin_test::kPatience;
using tavrin_test::waitUntil;

inline std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Sends standard output to a file for the lifetime of the object. If the test has failed by
// then, the captured text (which holds the failure messages too) is echoed to the real output.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    file_fd_ = dup(fileno(file));
    std::fclose(file);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
  }
  ~ConsoleCapture() {
    const std::string captured = text();
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    close(file_fd_);
    if (::testing::Test::HasFailure()) std::printf("--- captured output ---\n%s", captured.c_str());
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  bool waitFor(const std::string& needle, std::size_t times = 1) const {
    return waitUntil([&] { return countOf(text(), needle) >= times; });
  }

 private:
  int file_fd_ = -1;
  int saved_fd_ = -1;
};

// A serial frame of the remote with a correct check value (or a deliberately wrong one).
inline Bytes remoteFrame(uint8_t type, uint8_t id, uint16_t value, bool corrupt_check = false) {
  Bytes frame{0x55, 0xAA, 0x00, type, id, static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value & 0xFF)};
  uint16_t check = legged::crc16Xmodem(frame.data() + 2, 5);
  if (corrupt_check) check ^= 0x0101;
  frame.push_back(static_cast<uint8_t>(check >> 8));
  frame.push_back(static_cast<uint8_t>(check & 0xFF));
  return frame;
}
inline Bytes keyFrame(uint8_t code, uint16_t value) {
  return remoteFrame(legged::kRemoteKeyMessage, code, value);
}
inline Bytes stickFrame(uint8_t stick, uint16_t value) {
  return remoteFrame(legged::kRemoteStickMessage, stick, value);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A pseudo-terminal: the receiver opens the slave side by its path, the test writes into the
// master side what the Bluetooth module would send. The test keeps the slave open too, so the
// terminal outlives the receiver's reopening.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    slave_path_ = name;
  }
  ~PseudoTerminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& slavePath() const { return slave_path_; }
  int slave() const { return slave_; }
  void send(const Bytes& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The module goes away for good: closing the master side hangs up every open slave
  // descriptor, which from then on reports end of file.
  void hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // How many descriptors of this process refer to the slave side (the test's own included).
  int openSlaveDescriptors() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == slave_path_) ++count;
    }
    return count;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "remote-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Exit code a child uses to say "this machine does not allow the test".
inline constexpr int kChildSkipped = 77;

struct ChildOutcome {
  bool finished = false;  // false: killed after running out of patience
  int exit_code = -1;     // -1: ended by a signal
};

// Runs `body` in a forked child and returns how it ended. The child exits with body's result;
// gtest failures inside the child are printed by the child. A child that outlives `patience` is
// killed (a receiver that cannot be stopped would otherwise hang the suite).
inline ChildOutcome runInChild(const std::function<int()>& body,
                               std::chrono::seconds patience = std::chrono::seconds(60)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  ChildOutcome outcome;
  if (pid < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(5ms);
  }
  outcome.finished = true;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The exit code for the end of a child's body: 0 when none of its checks failed.
inline int childResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

// Takes real-time scheduling away from this process (no CAP_SYS_NICE, no RLIMIT_RTPRIO), as for
// an ordinary user. Returns false if the process still may raise a thread to SCHED_FIFO.
inline bool dropRealtimePrivilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) == 0) {
    const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
  }
  const rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);

  std::thread probe([] { std::this_thread::sleep_for(50ms); });
  sched_param param{};
  param.sched_priority = 94;
  const bool refused = pthread_setschedparam(probe.native_handle(), SCHED_FIFO, &param) != 0;
  probe.join();
  return refused;
}

// A serial receiver on a pseudo-terminal, reached through a symlink that plays the device node
// ("/dev/remote"), with the console captured. Members are destroyed in reverse order: the
// receiver stops before the terminal and the capture go away.
class SerialRemoteTest : public ::testing::Test {
 protected:
  SerialRemoteTest() { std::filesystem::create_symlink(pty.slavePath(), devicePath()); }

  std::string devicePath() const { return (dir.path() / "remote").string(); }
  void unplug() const { std::filesystem::remove(devicePath()); }
  void plugIn() const { std::filesystem::create_symlink(pty.slavePath(), devicePath()); }
  // Points the device path at `other` in one step: the path never disappears, as when a module
  // is unplugged and plugged in again between two looks of the receiver.
  void replugAs(const PseudoTerminal& other) const {
    const std::string next = devicePath() + ".next";
    std::filesystem::create_symlink(other.slavePath(), next);
    std::filesystem::rename(next, devicePath());
  }

  // Sends `bytes` and waits until the sample satisfies `done`.
  bool sendAndWait(const Bytes& bytes, const std::function<bool(const legged::joydata&)>& done) {
    pty.send(bytes);
    return waitUntil([&] { return done(remote.getremotedata()); });
  }
  bool pressAndWait(uint8_t code) {
    pty.send(keyFrame(code, 1));
    return waitUntil([&] { return pressed(code); });
  }
  // Sends `bytes` every 20 ms until `done` holds: for the moments when the receiver may be
  // (re)opening the port and discarding pending input.
  bool sendUntil(const Bytes& bytes, const std::function<bool()>& done) {
    return waitUntil([&] {
      pty.send(bytes);
      std::this_thread::sleep_for(20ms);
      return done();
    });
  }
  bool pressed(uint8_t code) {
    const legged::KeyBinding* binding = legged::remoteKeyBinding(code);
    return binding && remote.getremotedata().button[binding->button] == 1;
  }

  ConsoleCapture console;
  TempDir dir;
  PseudoTerminal pty;
  legged::RemoteDriver remote;
};

}  // namespace remote_test
