#pragma once
// Waiting for something another thread or process does: poll a condition until it holds, with a
// time-out generous enough for a loaded machine running the sanitizer builds in parallel. The
// wait ends as soon as the condition holds, so the patience costs nothing in a passing test.

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin_test {

inline constexpr std::chrono::milliseconds kPatience{10000};

// Polls `condition` every 2 ms until it holds or `patience` runs out; returns its last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrin_test
