#pragma once
// A mutex that lends its holder the priority of the highest waiter, so the control thread never
// waits behind a lower-priority caller that was preempted while holding it. Meets the standard
// Lockable requirements (std::lock_guard, std::unique_lock).

#include <pthread.h>

namespace legged {

class PriorityInheritanceMutex {
 public:
  PriorityInheritanceMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex_); }

  // A mutex has an identity: waiters refer to it by address.
  PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
  PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace legged
