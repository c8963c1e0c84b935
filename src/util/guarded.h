// A value that can only be reached while its mutex is held.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace palvex {

template <class T>
class Guarded {
 public:
  // Holds the lock for as long as it lives; dereference to reach the value.
  class Locked {
   public:
    Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(std::unique_lock<std::mutex>(mutex_), value_); }
  // Empty when another holder has the lock right now.
  std::optional<Locked> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace palvex
