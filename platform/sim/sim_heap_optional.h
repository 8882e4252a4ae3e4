// An optional value kept on the heap. A world of many interfaces holds one record
// per interface; the part that most of them lack, or that is large, sits apart, so
// the records stay small and cheap to move while the list of them grows.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace velkaro::sim {

template <typename T>
class HeapOptional {
  public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t /*none*/) {}  // NOLINT: converts like std::optional
    HeapOptional(T value)                     // NOLINT: converts like std::optional
        : value_(std::make_unique<T>(std::move(value))) {}

    // A copy holds a copy of the value, as std::optional's does.
    HeapOptional(const HeapOptional& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    HeapOptional& operator=(const HeapOptional& other) {
        if (this != &other) {
            value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        }
        return *this;
    }
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    ~HeapOptional() = default;

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // Only with a value, as with std::optional.
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    void reset() { value_.reset(); }

  private:
    std::unique_ptr<T> value_;
};

}  // namespace velkaro::sim
