// A mutex whose waiter spins a while before it sleeps.
#pragma once

#include <pthread.h>

namespace vorlan {

// For a lock held only for a few steps and taken by many threads: a waiter
// put to sleep waits for a wake-up across CPUs (tens of microseconds under a
// hypervisor), far longer than the steps it waited for.  glibc's adaptive
// mutex spins a while first.
class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
  SpinningMutex(const SpinningMutex &) = delete;
  SpinningMutex &operator=(const SpinningMutex &) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace vorlan
