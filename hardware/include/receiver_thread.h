#pragma once
// Thread plumbing shared by the remote receivers: their real-time worker threads, the waits those
// threads make, and the wake-up that lets an owner stop them at once instead of after a time-out.

#include <chrono>
#include <functional>
#include <thread>

namespace legged {

// Real-time priority of every remote receiver thread (SCHED_FIFO).
inline constexpr int kReceiverThreadPriority = 94;

// A latch that a stopping owner raises to cut its worker threads' waits short.
// Backed by an eventfd so it can sit in a poll set next to a device descriptor.
// `open` and `close` are for the owner while no worker runs; the rest may be called from any
// thread.
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();

  // Owns a descriptor.
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Creates the descriptor on first use and lowers the latch. Without a descriptor (none left)
  // the waits below still time out normally; only the early wake-up is lost.
  void open();
  void close();

  void raise();
  // Descriptor that turns readable once raised; -1 when none. For poll sets.
  int fd() const { return fd_; }
  // Sleeps for `period` or until raised. Returns false when raised.
  bool sleepFor(std::chrono::milliseconds period) const;

 private:
  int fd_ = -1;
};

// Starts `loop` on a new thread named `name` and raises it to SCHED_FIFO kReceiverThreadPriority.
// Without the privilege the thread still runs, at normal priority, after a console line.
std::thread startReceiverThread(const char* name, std::function<void()> loop);

// Joins `thread` unless it is the calling thread (an owner destroyed from its own worker, e.g. by
// exit() on that thread), which is detached instead: a thread cannot join itself.
void joinReceiverThread(std::thread& thread);

}  // namespace legged
