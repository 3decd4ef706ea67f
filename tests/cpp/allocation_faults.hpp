// Allocation failure for tests: this program's operator new (and the store's own pools, through
// korvane_common::allocation_fails) fails the k-th allocation the calling thread makes once a
// test arms the countdown. Include it in exactly one test file of a program: it replaces the
// global operator new and delete. Other threads' allocations are never counted or failed.
#pragma once

#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/utils/allocation_hook.hpp"

namespace allocation_faults {

// The calling thread's countdown: 0 is disarmed; n > 0 fails the n-th allocation from now, once.
inline thread_local uint64_t countdown = 0;
inline thread_local bool fired = false;

inline bool next_allocation_fails() noexcept {
  if (countdown == 0) return false;
  if (--countdown != 0) return false;
  fired = true;
  if (std::getenv("KORVANE_ALLOCATION_TRACE")) {  // where the failure is injected, to debug a finding
    void* frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
  }
  return true;
}

// Installs the hook for a test's life.
struct Installed {
  Installed() { korvane_common::set_allocation_hook_for_testing(&next_allocation_fails); }
  ~Installed() { korvane_common::set_allocation_hook_for_testing(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// Runs f() with its k-th allocation failing: {whether it returned without throwing bad_alloc,
// whether the failure fired}. f's own result, when it has one, is the caller's to keep.
template <class F>
std::pair<bool, bool> run_failing(uint64_t k, F&& f) {
  fired = false;
  countdown = k;
  bool returned = true;
  try {
    f();
  } catch (const std::bad_alloc&) {
    returned = false;
  }
  countdown = 0;
  return {returned, fired};
}

inline void* allocate(std::size_t size) {
  if (korvane_common::allocation_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (korvane_common::allocation_fails()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace allocation_faults

void* operator new(std::size_t size) { return allocation_faults::allocate(size); }
void* operator new[](std::size_t size) { return allocation_faults::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_faults::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(std::size_t size, std::align_val_t align) { return allocation_faults::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocation_faults::allocate_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
