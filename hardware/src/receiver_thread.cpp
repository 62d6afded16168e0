/*
 * Runs receiver loops on named SCHED_FIFO threads and lets them be woken early from their periodic
 * sleep through an eventfd-backed StopSignal. A loop sleeps with sleepFor; raise makes that sleep
 * end at once, and open clears a pending raise.
 */
#include "receiver_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace legged {

StopSignal::~StopSignal() { close(); }

void StopSignal::open() {
  if (fd_ < 0) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return;
  }
  // Reopening drains the counter, so an earlier raise does not end the next sleep at once.
  uint64_t pending = 0;
  while (::read(fd_, &pending, sizeof pending) > 0) {
  }
}

void StopSignal::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void StopSignal::raise() {
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 raises; a failed write leaves it readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }
}

bool StopSignal::sleepFor(std::chrono::milliseconds period) const {
  pollfd wake{fd_, POLLIN, 0};
  // A negative descriptor is ignored by poll, which then is a plain sleep.
  const int ready = ::poll(&wake, 1, static_cast<int>(period.count()));
  // True when the period ran out or poll failed. False once raised, and since nothing here reads
  // the counter, every later sleep also returns false until open drains it.
  return !(ready > 0 && (wake.revents & POLLIN));
}

std::thread startReceiverThread(const char* name, std::function<void()> loop) {
  std::thread thread(std::move(loop));
  // The name and priority are set after the thread starts, so its first instructions run under the
  // inherited policy.
  pthread_setname_np(thread.native_handle(), name);
  sched_param param{};
  param.sched_priority = kReceiverThreadPriority;
  if (pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) != 0) {
    std::puts(
        "Failed to set threads priority (one possible reason could be that the user and the group "
        "permissions are not set properly.).");
  }
  return thread;
}

void joinReceiverThread(std::thread& thread) {
  if (!thread.joinable()) return;
  // A thread joining itself would deadlock, so it is detached instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace legged
