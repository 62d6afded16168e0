#pragma once
// Captures standard output of the whole process (every thread) while a test runs, and lets the
// test wait for lines that another thread prints.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "wait_until.h"

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/tavrin_stdout_XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) std::abort();
    unlink(path);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    off_t at = 0;
    ssize_t got = 0;
    while ((got = pread(file_, buffer, sizeof buffer, at)) > 0) {
      out.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return out;
  }

  // Polls until `needle` has been written at or after byte `from`, running `step` between polls;
  // false on time-out.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0,
               const std::function<void()>& step = {}) const {
    return tavrin_test::waitUntil(
        [&] {
          const std::string now = text();
          if (now.size() > from && now.find(needle, from) != std::string::npos) return true;
          if (step) step();
          return false;
        },
        timeout);
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// Occurrences of `needle` in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}
