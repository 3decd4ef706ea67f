// InlineVector: a vector of small plain values whose first N elements live inside the object
// itself; the N+1st moves them all to a heap buffer that grows geometrically. It exists to keep
// per-node lists (adjacency entries, label sets) compact: the size and capacity are 32-bit and
// the heap pointer shares its bytes with the inline elements, so the object is 8 bytes plus the
// larger of the inline room and a pointer (boost's small_vector spends 24).
// Invariants: capacity_ == N exactly while the elements are inline; elements are trivially
// destructible, so nothing runs when they are dropped; once on the heap the vector stays there
// (clear keeps the buffer), like std::vector keeping its capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace korvane_core {

template <class T, uint32_t N>
class InlineVector {
  static_assert(N > 0, "an inline vector needs inline room");
  static_assert(std::is_trivially_destructible_v<T> && std::is_nothrow_copy_constructible_v<T>,
                "elements are dropped without running destructors");

 public:
  using value_type = T;
  using size_type = uint32_t;
  using iterator = T*;
  using const_iterator = const T*;
  static constexpr uint32_t kInlineCapacity = N;

  InlineVector() noexcept : heap_(nullptr) {}
  InlineVector(std::initializer_list<T> values) : InlineVector() {
    for (const T& v : values) push_back(v);
  }
  InlineVector(const InlineVector& other) : InlineVector() { assign_from(other); }
  InlineVector(InlineVector&& other) noexcept : InlineVector() { take_from(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      size_ = 0;
      assign_from(other);
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t capacity() const { return capacity_; }
  bool is_inline() const { return capacity_ == N; }

  T* data() { return is_inline() ? inline_data() : heap_; }
  const T* data() const { return is_inline() ? inline_data() : heap_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](uint32_t i) { return data()[i]; }
  const T& operator[](uint32_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void push_back(const T& value) { emplace_back(value); }
  // Room for at least `capacity` elements, so that pushes up to it allocate nothing.
  void reserve(uint32_t capacity) {
    uint32_t c = capacity_;
    while (c < capacity) {
      if (c > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("InlineVector is full");
      c *= 2;
    }
    if (c != capacity_) reallocate(c);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      T value(std::forward<Args>(args)...);  // the arguments may name an element of this vector
      grow();
      return *std::construct_at(data() + size_++, value);
    }
    return *std::construct_at(data() + size_++, std::forward<Args>(args)...);
  }
  // Removes the element at pos, moving the later ones down by one (order kept).
  T* erase(const T* pos) {
    T* at = data() + (pos - data());
    std::move(at + 1, end(), at);
    --size_;
    return at;
  }
  void clear() { size_ = 0; }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  void grow() {
    if (capacity_ > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("InlineVector is full");
    reallocate(capacity_ * 2);
  }
  void reallocate(uint32_t capacity) {
    // A heap buffer is always larger than the inline room (is_inline() relies on it); saying so
    // also keeps the compiler from warning about a zero-sized buffer it cannot see is impossible.
    if (capacity <= N) __builtin_unreachable();
    T* buffer = std::allocator<T>().allocate(capacity);
    std::uninitialized_copy_n(data(), size_, buffer);
    release();
    heap_ = buffer;
    capacity_ = capacity;
  }
  // Frees the heap buffer, if any, leaving the vector inline (its size unchanged: callers reset
  // or overwrite it).
  void release() noexcept {
    if (!is_inline()) std::allocator<T>().deallocate(heap_, capacity_);
    capacity_ = N;
  }
  void assign_from(const InlineVector& other) {
    if (other.size_ > capacity_) reallocate(other.size_);
    std::uninitialized_copy_n(other.data(), other.size_, data());
    size_ = other.size_;
  }
  // The caller has released this vector's buffer.
  void take_from(InlineVector& other) noexcept {
    if (other.is_inline()) {
      std::uninitialized_copy_n(other.inline_data(), other.size_, inline_data());
    } else {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  union {
    T* heap_;
    alignas(T) std::byte inline_[N * sizeof(T)];
  };
};

}  // namespace korvane_core
