#pragma once

// Clang's thread-safety analysis (-Wthread-safety): what a lock guards is
// written on the data (GUARDED_BY), what a function needs held on the
// function (REQUIRES), and the compiler checks every access. Other compilers
// see nothing.
//
// The standard library's mutexes carry no annotations (libstdc++), so shared
// state is guarded by common::Mutex and held with common::Locked, which do.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELMARO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMARO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMARO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMARO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMARO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMARO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELMARO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELMARO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMARO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELMARO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMARO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMARO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMARO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELMARO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMARO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmaro::common {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A std::shared_mutex the analysis knows as a reader-writer lock: held
// exclusively with Locked, shared with SharedLocked.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLocked {
 public:
  explicit SharedLocked(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLocked() RELEASE() { mu_.unlock_shared(); }
  SharedLocked(const SharedLocked&) = delete;
  SharedLocked& operator=(const SharedLocked&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a lock (a Mutex, or any capability with lock() and unlock()) for
// its scope.
template <typename Lockable>
class SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Lockable& lockable) ACQUIRE(lockable) : lockable_(lockable) { lockable_.lock(); }
  ~Locked() RELEASE() { lockable_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Lockable& lockable_;
};

}  // namespace velmaro::common
