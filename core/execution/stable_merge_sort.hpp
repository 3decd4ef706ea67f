// A stable bottom-up merge sort that only ever calls a three-way comparator, cmp(a, b) < 0
// meaning a comes first. Unlike std::sort and std::stable_sort it needs no strict weak order:
// with any comparator, however inconsistent, it stays within the range and terminates, and with
// a consistent one it gives the stable order. Elements that compare equal keep their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace korvane_core::execution {

template <class T, class Cmp>
void stable_merge_sort(std::vector<T>& v, Cmp cmp) {
  constexpr size_t kRun = 32;
  const size_t n = v.size();
  // Short runs by insertion: an element moves left only past elements that compare greater.
  for (size_t lo = 0; lo < n; lo += kRun) {
    const size_t hi = std::min(n, lo + kRun);
    for (size_t i = lo + 1; i < hi; ++i) {
      T x = std::move(v[i]);
      size_t j = i;
      while (j > lo && cmp(v[j - 1], x) > 0) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  }
  if (n <= kRun) return;
  std::unique_ptr<T[]> buffer(new T[n]);
  T* src = v.data();
  T* dst = buffer.get();
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      size_t i = lo, j = mid, k = lo;
      // Every merge compares from the fronts of its runs (no test for runs already in order), so
      // its first rows depend only on the first rows of each run: a sort that keeps only the first
      // k rows of every run gets the first k rows of this one, whatever the comparator.
      // Ties take the left run's element first, which keeps the sort stable.
      while (i < mid && j < hi) dst[k++] = cmp(src[j], src[i]) < 0 ? std::move(src[j++]) : std::move(src[i++]);
      while (i < mid) dst[k++] = std::move(src[i++]);
      while (j < hi) dst[k++] = std::move(src[j++]);
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::move(src, src + n, v.data());
}

}  // namespace korvane_core::execution
