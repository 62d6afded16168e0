#pragma once
// A POSIX mutex with priority inheritance, for the short copies that real-time threads share
// with other threads: a low-priority holder is raised while a real-time thread waits for it.

#include <pthread.h>

namespace legged {

// Meets BasicLockable, so std::lock_guard and std::unique_lock work with it.
class PiMutex {
 public:
  PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PiMutex() { pthread_mutex_destroy(&mutex_); }

  // A mutex is tied to its address; threads may be waiting on it.
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace legged
