// A process-lifetime object that is built on first use and never destroyed.
//
// Session workers, the service thread and the status page thread are never joined: they may
// still run while the process exits, and a lock, a table or an OS layer destroyed under them
// would fail (a mutex or condition variable being destroyed can even block the exit). So
// every object they share lives in a function-local NoDestructor: the language makes its
// construction thread-safe, and the exit-time destructors pass it by.
#pragma once

#include <new>
#include <utility>

namespace qn {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;  // T's destructor is deliberately never called

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qn
