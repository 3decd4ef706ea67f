// How the algorithm classes run a library function: the graph is copied (AlgoGraph) under the
// database lock in shared mode, or the database's kept copy of that kind is taken when the graph
// has not changed since (kept_copies.hpp), the lock is released, and the function runs on the copy. The
// interpreter lock is released for both steps, which run no Python code and touch no Python
// object; arguments are converted before and Python results built after. A C++ exception thrown
// on the way (std::bad_alloc) retakes the interpreter lock before it leaves, so the member's
// guard can turn it into MemoryError. Ctrl-C stops the function at its next outer step
// (engine_call.hpp); what it made is dropped and the member raises KeyboardInterrupt.
#pragma once

#include <utility>

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "python/binding.hpp"
#include "python/bridges/kept_copies.hpp"
#include "python/database.hpp"
#include "python/engine_call.hpp"

namespace korvane {

template <class R>
struct SnapshotRun {
  KeptCopies::Copy copy;  // never null
  const korvane_adapters::algorithms::AlgoGraph& graph;  // *copy
  R result;
};

// Runs make() through engine_call; stopped by Ctrl-C, throws PythonErrorSet with
// KeyboardInterrupt raised.
template <class M>
auto stoppable_run(M&& make) {
  bool interrupted = false;
  auto run = engine_call(std::forward<M>(make), &interrupted);
  if (interrupted) {
    raise_interrupted();
    throw PythonErrorSet{};
  }
  return run;
}

// Copies the graph with `options` and returns it with work(graph)'s result. Stopped by Ctrl-C,
// it throws PythonErrorSet with KeyboardInterrupt raised.
template <class W>
auto run_on_snapshot(const SharedKorvaneDB& db, const korvane_adapters::algorithms::SnapshotOptions& options, W&& work) {
  using korvane_adapters::algorithms::AlgoGraph;
  return stoppable_run([&] {
    KeptCopies::Copy copy = with_shared_db(db, [&](korvane_engine::KorvaneDB& engine) {
      return db->copies.get(engine.store(), *engine.buffer_manager(), options);
    });
    auto result = work(*copy);
    const AlgoGraph& graph = *copy;
    return SnapshotRun<decltype(result)>{std::move(copy), graph, std::move(result)};
  });
}

// The same for work(graph, store) that also reads the store: it runs under the database lock
// and a reader pin taken before the copy is made, so that nothing the copy names is reclaimed
// meanwhile.
template <class W>
auto run_on_snapshot_with_store(const SharedKorvaneDB& db, const korvane_adapters::algorithms::SnapshotOptions& options,
                                W&& work) {
  using korvane_adapters::algorithms::AlgoGraph;
  return stoppable_run([&] {
    return with_shared_db(db, [&](korvane_engine::KorvaneDB& engine) {
      const korvane_core::LpgStore::ReaderPin pin = engine.store()->pin_reader();
      KeptCopies::Copy copy = db->copies.get(engine.store(), *engine.buffer_manager(), options);
      auto result = work(*copy, *engine.store());
      const AlgoGraph& graph = *copy;
      return SnapshotRun<decltype(result)>{std::move(copy), graph, std::move(result)};
    });
  });
}

// The weakly connected components of the plain copy, kept with it while it is kept. `limit`, when
// given, receives the most the database's kept copies may hold (KeptCopies::limit).
inline auto run_components(const SharedKorvaneDB& db, uint64_t* limit_out = nullptr) {
  using korvane_adapters::algorithms::AlgoGraph;
  return stoppable_run([&] {
    uint64_t limit = 0;
    KeptCopies::Copy copy = with_shared_db(db, [&](korvane_engine::KorvaneDB& engine) {
      limit = KeptCopies::limit(*engine.buffer_manager());
      if (limit_out) *limit_out = limit;
      return db->copies.get(engine.store(), *engine.buffer_manager(), {});
    });
    KeptCopies::Components components = db->copies.components(copy, limit);
    const AlgoGraph& graph = *copy;
    return SnapshotRun<KeptCopies::Components>{std::move(copy), graph, std::move(components)};
  });
}

}  // namespace korvane
