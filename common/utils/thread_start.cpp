/*
 * Holds one process-wide switch that tests set and other code queries; its relaxed accesses order
 * no other memory.
 */
#include "common/utils/thread_start.hpp"

#include <atomic>

namespace korvane_common {
namespace {
std::atomic<bool> refused{false};
}  // namespace

void refuse_thread_starts_for_testing(bool refuse) noexcept { refused.store(refuse, std::memory_order_relaxed); }

bool thread_starts_refused() noexcept { return refused.load(std::memory_order_relaxed); }

}  // namespace korvane_common
