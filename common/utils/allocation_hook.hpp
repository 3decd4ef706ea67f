// The allocation-failure hook: what IoHooks are to file calls, this is to memory. A change to the
// graph reserves what it needs before its commit point, so that after it nothing can fail; tests
// prove that by failing each allocation of a mutation path in turn. The store's own blocks
// (adjacency pools) ask allocation_fails() before they are taken; a test program's operator new
// asks the same hook, which covers every container. Unset, the check is one relaxed load.
#pragma once

#include <atomic>

namespace korvane_common {

// True: the allocation being asked about fails. Called on any thread; must not allocate.
using AllocationHook = bool (*)() noexcept;

inline std::atomic<AllocationHook> installed_allocation_hook{nullptr};

// Installs the hook for the whole process (nullptr: none). Only tests call this.
inline void set_allocation_hook_for_testing(AllocationHook hook) noexcept {
  installed_allocation_hook.store(hook, std::memory_order_release);
}

inline bool allocation_fails() noexcept {
  const AllocationHook hook = installed_allocation_hook.load(std::memory_order_relaxed);
  return hook != nullptr && hook();
}

}  // namespace korvane_common
