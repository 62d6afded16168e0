#pragma once
// The lock a policy controller's reload and its control cycle share. Priority inheritance keeps
// the real-time control thread from waiting behind a preempted loader that holds it for its swap.

#include <pthread.h>

#include <system_error>

namespace legged {

class ModelReloadMutex {
 public:
  ModelReloadMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    const int rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "model reload mutex");
  }
  ~ModelReloadMutex() { pthread_mutex_destroy(&mutex_); }
  // The mutex is the identity of the lock; a copy would guard nothing.
  ModelReloadMutex(const ModelReloadMutex&) = delete;
  ModelReloadMutex& operator=(const ModelReloadMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace legged
