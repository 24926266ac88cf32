// Mutexes and locks that clang's thread-safety analysis understands (-Wthread-safety): a member
// marked NV_GUARDED_BY(mu_) may be touched only while mu_ is held, and the compiler checks it.
// The standard library's types carry no such annotations, so these wrap them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define NV_THREADSAFETY(x) __attribute__((x))
#else
#define NV_THREADSAFETY(x)
#endif

#define NV_CAPABILITY(x) NV_THREADSAFETY(capability(x))
#define NV_SCOPED_CAPABILITY NV_THREADSAFETY(scoped_lockable)
#define NV_GUARDED_BY(x) NV_THREADSAFETY(guarded_by(x))
#define NV_PT_GUARDED_BY(x) NV_THREADSAFETY(pt_guarded_by(x))
#define NV_REQUIRES(...) NV_THREADSAFETY(requires_capability(__VA_ARGS__))
#define NV_REQUIRES_SHARED(...) NV_THREADSAFETY(requires_shared_capability(__VA_ARGS__))
#define NV_ACQUIRE(...) NV_THREADSAFETY(acquire_capability(__VA_ARGS__))
#define NV_ACQUIRE_SHARED(...) NV_THREADSAFETY(acquire_shared_capability(__VA_ARGS__))
#define NV_RELEASE(...) NV_THREADSAFETY(release_capability(__VA_ARGS__))
#define NV_RELEASE_SHARED(...) NV_THREADSAFETY(release_shared_capability(__VA_ARGS__))
#define NV_RELEASE_GENERIC(...) NV_THREADSAFETY(release_generic_capability(__VA_ARGS__))
#define NV_TRY_ACQUIRE(...) NV_THREADSAFETY(try_acquire_capability(__VA_ARGS__))
#define NV_EXCLUDES(...) NV_THREADSAFETY(locks_excluded(__VA_ARGS__))
#define NV_RETURN_CAPABILITY(x) NV_THREADSAFETY(lock_returned(x))
#define NV_NO_THREAD_SAFETY_ANALYSIS NV_THREADSAFETY(no_thread_safety_analysis)

namespace platform {

class NV_CAPABILITY("mutex") mutex {
 public:
  void lock() NV_ACQUIRE() { m_.lock(); }
  void unlock() NV_RELEASE() { m_.unlock(); }
  bool try_lock() NV_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class uniquelock;
  std::mutex m_;
};

class NV_CAPABILITY("mutex") sharedmutex {
 public:
  void lock() NV_ACQUIRE() { m_.lock(); }
  void unlock() NV_RELEASE() { m_.unlock(); }
  void lock_shared() NV_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() NV_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a mutex for its scope.
class NV_SCOPED_CAPABILITY lockguard {
 public:
  explicit lockguard(mutex& m) NV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lockguard() NV_RELEASE() { m_.unlock(); }
  lockguard(const lockguard&) = delete;
  lockguard& operator=(const lockguard&) = delete;

 private:
  mutex& m_;
};

// Holds a shared mutex exclusively, or shared, for its scope.
class NV_SCOPED_CAPABILITY writelock {
 public:
  explicit writelock(sharedmutex& m) NV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~writelock() NV_RELEASE() { m_.unlock(); }
  writelock(const writelock&) = delete;
  writelock& operator=(const writelock&) = delete;

 private:
  sharedmutex& m_;
};

class NV_SCOPED_CAPABILITY readlock {
 public:
  explicit readlock(sharedmutex& m) NV_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~readlock() NV_RELEASE() { m_.unlock_shared(); }
  readlock(const readlock&) = delete;
  readlock& operator=(const readlock&) = delete;

 private:
  sharedmutex& m_;
};

// A lock that may be let go and taken again inside its scope, and waited on with a condvar.
class NV_SCOPED_CAPABILITY uniquelock {
 public:
  explicit uniquelock(mutex& m) NV_ACQUIRE(m) : l_(m.m_) {}
  ~uniquelock() NV_RELEASE() {}
  uniquelock(const uniquelock&) = delete;
  uniquelock& operator=(const uniquelock&) = delete;

  void lock() NV_ACQUIRE() { l_.lock(); }
  void unlock() NV_RELEASE() { l_.unlock(); }

 private:
  friend class condvar;
  std::unique_lock<std::mutex> l_;
};

// A condition variable for uniquelock. Waits take no predicate: the caller loops on its
// condition, so that the analysis sees the guarded reads happen under the lock.
class condvar {
 public:
  void wait(uniquelock& l) { cv_.wait(l.l_); }
  template <class rep, class period>
  std::cv_status waitfor(uniquelock& l, std::chrono::duration<rep, period> d) {
    return cv_.wait_for(l.l_, d);
  }
  template <class clock, class duration>
  std::cv_status waituntil(uniquelock& l, std::chrono::time_point<clock, duration> t) {
    return cv_.wait_until(l.l_, t);
  }
  void notifyone() { cv_.notify_one(); }
  void notifyall() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
