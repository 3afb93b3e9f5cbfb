#pragma once

// A value each thread keeps for itself: made on the thread's first use,
// destroyed as the thread ends.
//
// Why not a thread_local with a destructor: the Windows build (MinGW, whose
// thread_local storage is emulated) frees a thread's thread_local storage and
// runs the destructors of its thread_local objects from two thread-exit hooks
// in no set order, so a destructor may run on storage already freed, and the
// process dies as a thread ends (the service's stop ends every thread). Here
// the value lives on the heap and a thread key owns it, so its destructor
// runs on live storage on every platform. A thread_local of a trivially
// destructible type (a pointer, an int) has no such problem.

#include <pthread.h>

#include <system_error>

namespace velmaro::common {

// For static storage only (a namespace-scope or function-local static): the
// key is never given back.
template <typename T>
class PerThread {
 public:
  // `make` makes a thread's value on its first use.
  explicit PerThread(T (*make)() = [] { return T(); }) : make_(make) {
    if (int error = ::pthread_key_create(&key_, [](void* value) { delete static_cast<T*>(value); }); error != 0) {
      throw std::system_error(error, std::generic_category(), "pthread_key_create");
    }
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's value.
  T& Get() {
    if (void* value = ::pthread_getspecific(key_)) return *static_cast<T*>(value);
    auto* value = new T(make_());
    ::pthread_setspecific(key_, value);
    return *value;
  }

 private:
  T (*make_)();
  pthread_key_t key_{};
};

}  // namespace velmaro::common
