// The statement cache: what it keeps and evicts, that it is safe with threads, and that a text
// answered from it gives what the text gives afresh, however the store, the transaction and the
// parameters have changed since it was kept.
#include "engine/query/statement_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.hpp"
#include "engine/session.hpp"

namespace korvane_engine {
namespace {

using korvane_common::PropertyKey;
using korvane_common::Result;
using korvane_common::Value;
using query::CachedStatement;
using query::StatementCache;
using query::plan::LogicalOperator;
using query::plan::NodeScanOp;

// A statement that names its text, so a look-up can tell whose statement it got.
std::shared_ptr<const CachedStatement> statement_for(std::string_view text) {
  // The text goes into the scan's variable, where text_of reads it back. These plans are stored
  // and looked up but not executed, so the remaining members stay false or empty.
  return std::make_shared<const CachedStatement>(
      CachedStatement{LogicalOperator(NodeScanOp{std::string(text), std::nullopt, nullptr}), false, false, {}, std::nullopt, {}});
}

// std::get throws when the plan's root is not a node scan, so this reads back statements built by
// statement_for and would not do for an arbitrary plan.
std::string text_of(const CachedStatement& s) { return std::get<NodeScanOp>(s.plan.node).variable; }

// The table below is replayed against a cache of three. Once a, b and c are in, finding a leaves b
// the least recent, so inserting d drops b. The finds of c, d and a then leave c the least recent,
// so e drops c although it was found after d went in. A cache that evicted by insertion order
// would drop a first and fail at the find of a that follows.
TEST(StatementCache, keeps_the_most_recently_used_texts_up_to_its_capacity) {
  enum class Op { Insert, Find };
  struct Step {
    Op op;
    std::string text;
    // Insert steps fill it in too, but the loop moves on from an insertion before reading it.
    bool found;  // for Find: whether the text is still kept
  };
  // Capacity 3: a look-up makes a text the most recent, an insertion beyond the capacity evicts
  // the least recent one.
  const std::vector<Step> steps = {
      {Op::Find, "a", false},  {Op::Insert, "a", true}, {Op::Insert, "b", true}, {Op::Insert, "c", true},
      {Op::Find, "a", true},   {Op::Insert, "d", true},  // evicts b, the least recent
      {Op::Find, "b", false},  {Op::Find, "c", true},    {Op::Find, "d", true}, {Op::Find, "a", true},
      {Op::Insert, "e", true},  // evicts c
      {Op::Find, "c", false},  {Op::Find, "d", true},    {Op::Find, "e", true}, {Op::Find, "a", true},
  };
  StatementCache cache(3);
  // The tallies come from the table's expectations, not from what the cache returned, so the
  // cache's own counters are checked against an independent count: 7 hits and 3 misses for these
  // steps.
  uint64_t hits = 0, misses = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.op == Op::Insert) {
      cache.insert(s.text, statement_for(s.text));
      continue;
    }
    const auto got = cache.find(s.text);
    // A wrong answer ends the test here, because every later step depends on the recency order
    // this one leaves behind.
    ASSERT_EQ(got != nullptr, s.found) << "step " << i << ": " << s.text;
    if (got) {
      EXPECT_EQ(text_of(*got), s.text);
    }
    ++(s.found ? hits : misses);
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.counters().hits, hits);
  EXPECT_EQ(cache.counters().misses, misses);
  // Five distinct texts went into three places, and none was inserted again after its eviction: d
  // pushed out b, and e pushed out c.
  EXPECT_EQ(cache.counters().evictions, 2u);
}

// With room for four entries nothing is evicted here, so a text that is not found was refused at
// insertion.
TEST(StatementCache, keeps_the_first_statement_of_a_text_and_no_overlong_text) {
  StatementCache cache(4);
  const auto first = statement_for("x");
  cache.insert("x", first);
  cache.insert("x", statement_for("x"));
  // Comparing the shared pointers compares identity. Both statements carry the text "x", so
  // text_of could not tell which of the two was kept.
  EXPECT_EQ(cache.find("x"), first);
  // A text of exactly kMaxText characters is still kept; one character more makes the insertion a
  // no-op. That leaves "x" and this text, hence the size of 2 below.
  const std::string longest(StatementCache::kMaxText, 'q');
  cache.insert(longest, statement_for("q"));
  cache.insert(longest + "q", statement_for("qq"));
  EXPECT_NE(cache.find(longest), nullptr);
  EXPECT_EQ(cache.find(longest + "q"), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  // Capacity zero is a valid setting that turns the cache off: an insertion leaves it empty and
  // does not fail.
  StatementCache none(0);
  none.insert("x", first);
  EXPECT_EQ(none.find("x"), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

// A statement handed out stays whole while it is held, though the cache evicts it meanwhile.
TEST(StatementCache, a_held_statement_outlives_its_eviction) {
  StatementCache cache(1);
  cache.insert("a", statement_for("a"));
  // The returned pointer shares ownership of the statement, so the eviction caused by inserting
  // "b" drops the cache's reference but not the statement itself.
  const auto held = cache.find("a");
  cache.insert("b", statement_for("b"));
  EXPECT_EQ(cache.find("a"), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(text_of(*held), "a");
}

TEST(StatementCache, threads_that_find_and_insert_at_once_get_the_statement_of_their_text) {
  // There are more texts than places, so the threads keep evicting each other's entries while they
  // look them up.
  constexpr size_t kCapacity = 16, kTexts = 40, kThreads = 8, kRounds = 4000;
  StatementCache cache(kCapacity);
  std::atomic<uint64_t> wrong{0}, finds{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy because the loop changes it while the threads run. The
    // cache and the tallies are shared by reference and outlive the threads, which are joined
    // before the test ends.
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kRounds; ++i) {
        // 7 and 40 share no factor, so a thread passes through all 40 texts in every 40 rounds.
        // The term with t shifts the start: thread 0 begins with 0, 7, 14 and thread 1 with 13,
        // 20, 27.
        const std::string text = "text " + std::to_string((i * 7 + t * 13) % kTexts);
        // Relaxed order is enough for the tallies, as they are read after the joins, which make
        // the threads' additions visible.
        finds.fetch_add(1, std::memory_order_relaxed);
        if (const auto got = cache.find(text)) {
          if (text_of(*got) != text) wrong.fetch_add(1, std::memory_order_relaxed);
        } else {
          // Two threads can miss the same text and both insert it. The first statement stays, and
          // either one carries the right text, so the check above holds whoever wins.
          cache.insert(text, statement_for(text));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  // The size is exact, not just a bound: the first find of each of the 40 texts must miss and lead
  // to an insertion, which fills the 16 places, and an eviction makes room for a new entry.
  EXPECT_EQ(cache.size(), kCapacity);
  const auto c = cache.counters();
  // Each find counts as one hit or one miss even under contention, 8 * 4000 = 32000 in total.
  // Insertions must not add to either counter, or the sum would be too high.
  EXPECT_EQ(c.hits + c.misses, finds.load());
  EXPECT_GT(c.evictions, 0u);
}

// ---- Through the database ----

std::shared_ptr<KorvaneDB> in_memory() { return *KorvaneDB::with_config(Config::in_memory()); }

// A result as text: rows separated by "|", cells by "," (integers bare); an error as its message.
std::string outcome(const Result<QueryResult>& r) {
  // The prefix keeps a failure distinct from rows in the expected strings, and the test of failing
  // texts relies on it to recognise an error.
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  // Two rows of two integers give "1,2|3,4". A result without rows gives an empty string, which is
  // what the step with LIMIT 0 expects.
  for (size_t i = 0; i < r->row_count(); ++i) {
    if (i) out += '|';
    bool first = true;
    for (const Value& v : r->row(i)) {
      if (!first) out += ',';
      first = false;
      if (v.is(Value::Tag::Int64)) {
        out += std::to_string(v.as_int64());
      } else {
        v.fmt_to(out);
      }
    }
  }
  return out;
}

ParameterMap params_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  ParameterMap p;
  // A name listed twice keeps its last value.
  for (const auto& [k, v] : entries) p.insert_or_assign(PropertyKey(k), v);
  return p;
}

// One script over one database and one session: the same texts come back after labels, types
// and property keys first exist, inside a transaction and outside it, and with other values.
// Each step's outcome is what that text gives afresh at that point.
TEST(StatementCacheQueries, kept_texts_answer_as_fresh_ones_whatever_changed_since) {
  auto db = in_memory();
  // Passing the database gives the session the same statement cache that db->execute uses, so a
  // text kept by one is found by the other. The session is declared after the database it points
  // to and is therefore destroyed before it.
  Session tx(db->store(), db->tx_manager(), db.get());
  const std::string later = "MATCH (n:Later) RETURN count(n)";
  const std::string fresh_key = "MATCH (n) WHERE n.fresh = 1 RETURN count(n)";
  const std::string late_type = "MATCH (a)-[:LATE]->(b) RETURN count(b)";
  const std::string by_value = "MATCH (n:Later) WHERE n.fresh = $v RETURN count(n)";
  const std::string paged = "MATCH (n:Later) RETURN n.fresh LIMIT $k";
  // With fresh values 1 and 2, $d = 0 leaves one node above 1 and $d = 1 gives 2 and 3, so both
  // count. INT64_MAX overflows in the addition, and the run after that error must still answer 2.
  const std::string shifted = "MATCH (n:Later) WHERE n.fresh + $d > 1 RETURN count(n)";
  const std::string count_t = "MATCH (n:T) RETURN count(n)";
  const std::string count_w = "MATCH (n:W) RETURN count(n)";
  // run and run_with execute outside the session's transaction, in_tx inside it. Alternating them
  // on one text shows that a kept statement does not carry over what another transaction could
  // see.
  const auto run = [&](const std::string& text) { return outcome(db->execute(text)); };
  const auto run_with = [&](const std::string& text, ParameterMap p) { return outcome(db->execute_with_params(text, std::move(p))); };
  const auto in_tx = [&](const std::string& text) { return outcome(tx.execute(text)); };
  const auto status = [](korvane_common::Status s) { return s ? std::string("ok") : "error: " + s.error().to_string(); };
  struct Step {
    std::string what;
    std::function<std::string()> run;
    std::string expected;
  };
  // Building the table runs nothing: the lambdas execute in the loop below, in order, and each
  // relies on the state the earlier ones left. For W, the session inserts one node and the
  // database commits another after the session's transaction began, so each side counts 1 until
  // the commit, and then the count is 2.
  const std::vector<Step> steps = {
      {"label before it exists", [&] { return run(later); }, "0"},
      {"key before it exists", [&] { return run(fresh_key); }, "0"},
      {"type before it exists", [&] { return run(late_type); }, "0"},
      {"parameter before the label exists", [&] { return run_with(by_value, params_of({{"v", Value::int64(1)}})); }, "0"},
      {"create them, and an edge between them",
       [&] {
         // The INSERT returns one row with the two new node ids as integers. The edge is made
         // through create_edge because the translator refuses an INSERT that writes a path.
         auto made = db->execute("INSERT (a:Later {fresh: 1}), (b:Later {fresh: 2})");
         if (!made || made->row_count() != 1) return outcome(made);
         const korvane_common::NodeId a(made->row(0)[0].as_int64()), b(made->row(0)[1].as_int64());
         const auto edge = db->create_edge(a, b, "LATE");
         return edge ? std::string("ok") : "error: " + edge.error().to_string();
       },
       "ok"},
      {"label after", [&] { return run(later); }, "2"},
      {"key after", [&] { return run(fresh_key); }, "1"},
      {"type after", [&] { return run(late_type); }, "1"},
      {"one value", [&] { return run_with(by_value, params_of({{"v", Value::int64(1)}})); }, "1"},
      {"another value", [&] { return run_with(by_value, params_of({{"v", Value::int64(3)}})); }, "0"},
      {"extra entries", [&] { return run_with(by_value, params_of({{"v", Value::int64(2)}, {"w", Value::int64(9)}})); }, "1"},
      {"a missing value", [&] { return run_with(by_value, ParameterMap{}); }, "error: Query error: parameter error: Missing parameter: $v"},
      {"the missing value again", [&] { return run_with(by_value, ParameterMap{}); }, "error: Query error: parameter error: Missing parameter: $v"},
      {"no map", [&] { return run(by_value); }, "error: Query error: parameter error: The query uses $v, and no parameters were given"},
      {"no map again", [&] { return run(by_value); }, "error: Query error: parameter error: The query uses $v, and no parameters were given"},
      {"a value after the refusals", [&] { return run_with(by_value, params_of({{"v", Value::int64(1)}})); }, "1"},
      {"a shift", [&] { return run_with(shifted, params_of({{"d", Value::int64(0)}})); }, "1"},
      {"a shift beyond the integers", [&] { return run_with(shifted, params_of({{"d", Value::int64(INT64_MAX)}})); },
       "error: Query error: execution error: Integer overflow in '+': the result is beyond the 64-bit integer range"},
      {"the same shift again", [&] { return run_with(shifted, params_of({{"d", Value::int64(INT64_MAX)}})); },
       "error: Query error: execution error: Integer overflow in '+': the result is beyond the 64-bit integer range"},
      {"a shift after the overflow", [&] { return run_with(shifted, params_of({{"d", Value::int64(1)}})); }, "2"},
      {"a limit", [&] { return run_with(paged, params_of({{"k", Value::int64(1)}})); }, "1"},
      {"another limit", [&] { return run_with(paged, params_of({{"k", Value::int64(0)}})); }, ""},
      {"a bad limit", [&] { return run_with(paged, params_of({{"k", Value::int64(-1)}})); },
       "error: Query error: parameter error: LIMIT takes a non-negative integer: the parameter $k is not one"},
      {"a limit beyond the integers", [&] { return run_with(paged, params_of({{"k", Value::float64(1.5)}})); },
       "error: Query error: parameter error: LIMIT takes a non-negative integer: the parameter $k is not one"},
      {"a limit without a map", [&] { return run(paged); },
       "error: Query error: parameter error: The query uses $k, and no parameters were given"},
      {"begin", [&] { return status(tx.begin_transaction()); }, "ok"},
      {"write in the transaction", [&] { return in_tx("INSERT (:T)").empty() ? "" : "made"; }, "made"},
      {"read in it", [&] { return in_tx(count_t); }, "1"},
      {"the same text outside", [&] { return run(count_t); }, "0"},
      {"and in it again", [&] { return in_tx(count_t); }, "1"},
      {"a text first written in the transaction", [&] { return in_tx("INSERT (:W)").empty() ? "" : "made"; }, "made"},
      {"then outside, committing itself", [&] { return run("INSERT (:W)").empty() ? "" : "made"; }, "made"},
      {"outside sees its own only", [&] { return run(count_w); }, "1"},
      {"in it, its own only (the other committed after it began)", [&] { return in_tx(count_w); }, "1"},
      {"commit", [&] { return status(tx.commit()); }, "ok"},
      {"after the commit", [&] { return run(count_t); }, "1"},
      {"both committed", [&] { return run(count_w); }, "2"},
  };
  // A mismatch is reported with the step's name and the script goes on, so one run shows every
  // step that differs.
  for (const Step& s : steps) EXPECT_EQ(s.run(), s.expected) << s.what;
  // Without this the script would also pass if nothing were ever kept. The bound is loose on
  // purpose of the script's many repeats: it shows reuse without fixing an exact count.
  EXPECT_GT(db->statements().counters().hits, 10u);
}

TEST(StatementCacheQueries, failing_texts_fail_alike_each_time_and_are_not_kept) {
  auto db = in_memory();
  const std::vector<std::string> failing = {
      "MATCH (n) RETRUN n",           // syntax
      "MATCH (n) RETURN m",           // binding
      "MATCH (n) RETURN n.x + $p",    // planning, with a parameter
      "INSERT (:A {k: $missing})",    // substitution
      "MATCH (a) WITH 1 AS n MATCH (n) RETURN n",  // a value used as a node
      "MATCH (a) RETURN sum(a)",                    // a node used as a number
  };
  for (const std::string& text : failing) {
    // The map is given but empty, so $p and $missing are reported as missing parameters, not as a
    // query run without a map.
    const std::string first = outcome(db->execute_with_params(text, ParameterMap{}));
    ASSERT_TRUE(first.starts_with("error: ")) << text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(db->execute_with_params(text, ParameterMap{})), first) << text;
  }
  // A failing text without parameters is never kept; one with them keeps its translation only,
  // which each run binds and plans again.
  EXPECT_EQ(db->statements().size(), 2u);
  // The INSERT whose value cannot be substituted must fail before it creates its node, in all four
  // runs.
  EXPECT_EQ(db->store()->node_count(), 0u);
  // The failing texts that were kept may have scored hits already, so the check below is relative:
  // the first run of the new text misses and is kept, the second adds one hit.
  const uint64_t hits = db->statements().counters().hits;
  EXPECT_EQ(outcome(db->execute("MATCH (n) RETURN count(n)")), "0");
  EXPECT_EQ(outcome(db->execute("MATCH (n) RETURN count(n)")), "0");
  EXPECT_EQ(db->statements().counters().hits, hits + 1);
}

// A session without a database has no cache: its parameters are substituted all the same.
TEST(StatementCacheQueries, a_session_without_a_database_substitutes_without_a_cache) {
  auto db = in_memory();
  ASSERT_TRUE(db->create_node_with_props(std::vector<std::string>{"P"}, korvane_engine::Properties{{"x", Value::int64(5)}}));
  Session bare(db->store(), db->tx_manager());
  const std::string text = "MATCH (n:P) WHERE n.x = $v RETURN count(n)";
  // The second pass follows a run that failed for want of $v, so it would show a value or an error
  // carried over from an earlier run.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(bare.execute_with_params(text, params_of({{"v", Value::int64(5)}}))), "1");
    EXPECT_EQ(outcome(bare.execute_with_params(text, params_of({{"v", Value::int64(6)}}))), "0");
    EXPECT_EQ(outcome(bare.execute_with_params(text, ParameterMap{})), "error: Query error: parameter error: Missing parameter: $v");
  }
  // The database's cache stays empty, which shows that the session did not reach it through the
  // store or the transaction manager they share.
  EXPECT_EQ(db->statements().size(), 0u);
}

// The names made up for anonymous nodes are numbered afresh in every run, kept text or not; a
// name the text writes itself stays as written.
TEST(StatementCacheQueries, made_up_column_names_are_new_in_every_run) {
  auto db = in_memory();
  for (const bool with_params : {false, true}) {
    // The first node has no name and the second is named b, so the two columns show a made-up name
    // and a written one side by side.
    const std::string text = with_params ? "INSERT (:Q {k: $k}), (b:Q)" : "INSERT (:Q), (b:Q)";
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto r = with_params ? db->execute_with_params(text, params_of({{"k", Value::int64(i)}})) : db->execute(text);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->columns().size(), 2u);
      EXPECT_TRUE(r->columns()[0].starts_with("_anon_")) << r->columns()[0];
      // A kept translation already contains a made-up name, so reusing it unchanged would repeat
      // the first run's column name and fail here.
      EXPECT_EQ(std::find(seen.begin(), seen.end(), r->columns()[0]), seen.end()) << r->columns()[0];
      EXPECT_EQ(r->columns()[1], "b");
      seen.push_back(r->columns()[0]);
    }
  }
  // This written name begins like the made-up ones, so renaming by prefix alone would change it.
  // The second run repeats the check on a text the first may have left in the cache.
  for (int i = 0; i < 2; ++i) {
    auto r = db->execute("INSERT (_anon_written:Q)");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->columns(), std::vector<std::string>{"_anon_written"});
  }
  // Two forms, three runs and two nodes each make 12, and the two runs of the last INSERT add one
  // node each.
  EXPECT_EQ(db->store()->node_count(), 14u);
}

// Threads running the same texts at once, each with its own values: every read sees exactly
// the thread's own committed writes.
TEST(StatementCacheQueries, threads_share_kept_texts_with_their_own_values) {
  constexpr int kThreads = 4, kRounds = 150;
  auto db = in_memory();
  // The threads count their failures and the main thread checks the total after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counting from 1 makes i the number of nodes this thread has inserted by the time it reads.
      for (int i = 1; i <= kRounds; ++i) {
        if (!db->execute_with_params("INSERT (:C {t: $t})", params_of({{"t", Value::int64(t)}}))) wrong.fetch_add(1);
        const auto mine = db->execute_with_params("MATCH (n:C) WHERE n.t = $t RETURN count(n)", params_of({{"t", Value::int64(t)}}));
        // The count must be exactly i. Fewer would mean that the thread's own committed insert was
        // not seen; a different number could also come from another thread's $t leaking into the
        // shared statement.
        if (outcome(mine) != std::to_string(i)) wrong.fetch_add(1);
        const auto all = db->execute("MATCH (n:C) RETURN count(n)");
        // The total has only a lower bound, since the other threads may have committed any number
        // of nodes by now. The failed result is tested first, so its rows are not read.
        if (!all || all->row(0)[0].as_int64() < i) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(outcome(db->execute("MATCH (n:C) RETURN count(n)")), std::to_string(kThreads * kRounds));
  // The INSERT, the filtered count and the plain count are one entry each, however many values
  // were bound to them; the final count above reuses the third.
  EXPECT_EQ(db->statements().size(), 3u);
}

}  // namespace
}  // namespace korvane_engine
