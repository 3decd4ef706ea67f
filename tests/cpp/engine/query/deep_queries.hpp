// The deepest queries the parser accepts, and a way to run code on a thread with a 1 MiB stack
// (the agreed budget for every stage of a query, plain build), shared by the tests that check
// each stage keeps to it.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/query_limits.hpp"

namespace korvane_engine::query::testing {

using korvane_common::kMaxExpressionHeight;
using korvane_common::kMaxNestingDepth;
using korvane_common::kMaxQueryElements;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = size_t{32} << 20;  // sanitizer frames are several times larger
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif

// Runs `f` on a thread whose stack is `kStackBytes` (below it a guard page, so that an overflow
// faults instead of writing elsewhere) and returns the bytes of stack it used.
inline size_t run_on_small_stack(const std::function<void()>& f) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(mem);
  EXPECT_EQ(mprotect(base, page, PROT_NONE), 0);
  unsigned char* stack = base + page;
  std::fill(stack, stack + kStackBytes, static_cast<unsigned char>(0xA5));

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kStackBytes);
  pthread_t thread;
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  size_t untouched = 0;
  while (untouched < kStackBytes && stack[untouched] == 0xA5) ++untouched;
  munmap(mem, kStackBytes + page);
  return kStackBytes - untouched;
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct DeepQuery {
  std::string name;
  std::string text;
};

inline std::vector<DeepQuery> deepest_queries() {
  const size_t h = kMaxExpressionHeight;
  const size_t n = kMaxNestingDepth;
  const size_t e = kMaxQueryElements;
  std::vector<DeepQuery> q;
  // An expression as high as allowed at the bottom of a plan as deep as allowed: the WHERE of the
  // first clause, under one projection, filter and distinct per WITH.
  const std::string chain = "a.x = 0" + repeat(" OR a.x = 0", h - 3);
  const size_t withs = (e - 2) / 3;
  q.push_back({"high WHERE under deep WITH chain",
               "MATCH (a) WHERE " + chain + repeat(" WITH DISTINCT a WHERE a.y = 1", withs) + " RETURN a"});
  // The longest path, with a WHERE as high as allowed over it.
  q.push_back({"longest path", "MATCH (a)" + repeat("-[:R]->()", (e - 2) / 3) + " WHERE " + chain + " RETURN a"});
  // As many MATCH clauses as allowed, each joined to the ones before on `a`.
  q.push_back({"most clauses", repeat("MATCH (a:L {k: 1}) ", e / 4) + "RETURN a"});
  // Nesting as deep as allowed, in each form, at the top of a chain as high as allowed.
  q.push_back({"deepest parentheses", "MATCH (a) RETURN " + repeat("(", n - 1) + "a.x = 0" + repeat(" OR a.x = 0", h / 2) + repeat(")", n - 1)});
  q.push_back({"deepest NOT", "MATCH (a) WHERE " + repeat("NOT ", n) + "a.x = 1 RETURN a"});
  q.push_back({"deepest lists", "MATCH (a) RETURN " + repeat("[", n) + "a.x" + repeat("]", n)});
  // The property map, the lists and the minus are one level each.
  q.push_back({"deepest constant lists", "INSERT ({k: " + repeat("[", n - 2) + "-1" + repeat("]", n - 2) + "})"});
  // Subqueries nested as deep as allowed, each with a pattern, a restriction and a WHERE.
  q.push_back({"deepest EXISTS", "MATCH (n) WHERE " + repeat("EXISTS { MATCH (n)-[:R]->(m {k: 1}) WHERE ", (e - 2) / 6) + "true" +
                                     repeat(" }", (e - 2) / 6) + " RETURN n"});
  q.push_back({"deepest bare EXISTS", "MATCH (n) WHERE " + repeat("EXISTS { MATCH (n) WHERE ", n) + "true" + repeat(" }", n) + " RETURN n"});
  q.push_back({"most INSERT patterns", "INSERT " + repeat("(:A {k: -1}), ", (e - 2) / 3) + "(:A)"});
  q.push_back({"most DELETE variables", "DELETE a" + repeat(", a", e - 1)});
  return q;
}

}  // namespace korvane_engine::query::testing
