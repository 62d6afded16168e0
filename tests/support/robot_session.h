#pragma once
// Test helpers for driving the controller end to end on the virtual robot:
//   - WorkingDirectory: a temporary working directory holding the example configuration and the
//     generated policies, entered for the test's lifetime;
//   - PtyRemote: "/dev/remote" made a pseudo-terminal inside a private mount namespace, fed with
//     the remote receiver's real 9-byte frames;
//   - StdoutCapture: standard output redirected into a file that can be read while threads print;
//   - waitUntil (wait_until.h): polling with a time-out.
// Each helper changes process-wide state (working directory, mount namespace, fd 1), which is why
// every test runs in its own process.

#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrin_test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces the value of a top-level "key: value" line of a YAML file (the key must exist).
inline void setYamlValue(const fs::path& file, const std::string& key, const std::string& value) {
  std::string text = readFile(file);
  const std::regex line("(^|\n)" + key + ":[^\n]*");
  if (!std::regex_search(text, line)) {
    throw std::runtime_error("no key " + key + " in " + file.string());
  }
  text = std::regex_replace(text, line, "$1" + key + ": " + value);
  writeFile(file, text);
}

// Removes the top-level line of `key` from a YAML file.
inline void removeYamlKey(const fs::path& file, const std::string& key) {
  std::string text = readFile(file);
  text = std::regex_replace(text, std::regex("(^|\n)" + key + ":[^\n]*"), "$1");
  writeFile(file, text);
}

// A fresh working directory with config/ copied from example/config and vora/ holding the
// generated policies; the process works in it until the object is destroyed.
class WorkingDirectory {
 public:
  WorkingDirectory() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    fs::copy(fs::path(TAVRIN_SOURCE_DIR) / "example" / "config", root_ / "config",
             fs::copy_options::recursive);
    fs::create_directories(root_ / "vora");
    for (const auto& entry : fs::directory_iterator(TAVRIN_POLICY_DIR)) {
      fs::copy_file(entry.path(), root_ / "vora" / entry.path().filename());
    }
    previous_ = fs::current_path();
    fs::current_path(root_);
    // A quick loop of the virtual robot: 1 kHz as on the robot, a lenient overrun threshold so
    // a loaded test machine does not flood the console.
    setHw("cycle_time_error_threshold", "0.05");
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  const fs::path& root() const { return root_; }
  fs::path hwconfig() const { return root_ / "config" / "hwconfig.yaml"; }
  void setHw(const std::string& key, const std::string& value) { setYamlValue(hwconfig(), key, value); }

 private:
  fs::path root_;
  fs::path previous_;
};

// Standard output redirected into a file for the object's lifetime; `text()` may be read while
// other threads print.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    path_ = (fs::temp_directory_path() / ("tavrin-stdout-" + std::to_string(getpid()))).string();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    return readFile(path_);
  }
  // Restores standard output. When the test has failed, the captured text (which holds the
  // framework's failure messages too) is replayed there.
  void stop() {
    if (saved_ < 0) {
      return;
    }
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    if (::testing::Test::HasFailure()) {
      const std::string captured = readFile(path_);
      std::fwrite(captured.data(), 1, captured.size(), stdout);
      std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

inline int countOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// The remote receiver's check value: CRC-16/XMODEM.
inline uint16_t remoteCrc16(const uint8_t* bytes, int length) {
  uint16_t crc = 0;
  for (int i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

inline std::array<uint8_t, 9> remoteFrame(uint8_t type, uint8_t id, uint16_t value) {
  std::array<uint8_t, 9> frame{0x55, 0xAA, 0x00, type, id,
                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
  const uint16_t crc = remoteCrc16(frame.data() + 2, 5);
  frame[7] = static_cast<uint8_t>(crc >> 8);
  frame[8] = static_cast<uint8_t>(crc & 0xFF);
  return frame;
}

// Key code the remote sends for a button index of the remote sample.
inline uint8_t keyCodeOfButton(int button) {
  static const std::map<int, uint8_t> codes = {{2, 2}, {5, 3},  {6, 4}, {7, 5},   {11, 6},
                                                {8, 7}, {1, 8}, {9, 9}, {10, 10}, {12, 11}};
  return codes.at(button);
}

// "/dev/remote" as a pseudo-terminal. The process gets a private mount namespace whose /dev is a
// tmpfs of links to the real device nodes plus "remote" pointing at the pty's slave side, so
// tests running in parallel each have their own remote. Must be created before any thread.
class PtyRemote {
 public:
  PtyRemote() {
    if (unshare(CLONE_NEWNS) != 0) {
      throw std::runtime_error("unshare(CLONE_NEWNS) failed: run the tests as root");
    }
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const fs::path realDev = fs::temp_directory_path() / "tavrin-real-dev";
    fs::create_directories(realDev);
    if (mount("/dev", realDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
      throw std::runtime_error("cannot set up a private /dev");
    }
    for (const auto& entry : fs::directory_iterator(realDev)) {
      // A receiver of the machine's own at /dev/remote stays out of the private /dev.
      if (entry.path().filename() == "remote") continue;
      fs::create_symlink(entry.path(), fs::path("/dev") / entry.path().filename());
    }
    char slaveName[128] = {};
    if (openpty(&master_, &slave_, slaveName, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    // The slave's name is under the real /dev, now reached through the bind mount.
    const fs::path slavePath = realDev / fs::path(slaveName).lexically_relative("/dev");
    fs::create_symlink(slavePath, "/dev/remote");
  }
  ~PtyRemote() {
    ::close(master_);
    ::close(slave_);
  }
  PtyRemote(const PtyRemote&) = delete;
  PtyRemote& operator=(const PtyRemote&) = delete;

  void send(const std::array<uint8_t, 9>& frame) {
    if (::write(master_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      throw std::runtime_error("write to the pty failed");
    }
    // The parser drops a frame split across two of its passes; spacing frames keeps each whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  void key(int button, bool pressed) { send(remoteFrame(1, keyCodeOfButton(button), pressed ? 1 : 0)); }
  // Stick 0 drives axes[1] (forward), stick 1 axes[0] (yaw); raw 900 = +1, 2048 centre, 3196 = -1.
  void stick(int id, uint16_t raw) { send(remoteFrame(2, static_cast<uint8_t>(id), raw)); }

  // Presses the buttons in order, holds them long enough for two samplings, releases them in
  // reverse order and waits for the release to be sampled.
  void press(std::initializer_list<int> buttons) {
    for (int b : buttons) key(b, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    for (auto it = std::rbegin(buttons); it != std::rend(buttons); ++it) key(*it, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace tavrin_test
