#!/usr/bin/env python3
"""INSERT through execute against create_node for the same node, through Python, in memory and
with the log, in one run so the ratios hold on a busy machine:

  INSERT (n:Person {name: 'user_name_0123', age: 42})   per query
  db.create_node(["Person"], {"name": ..., "age": 42})    per call

Each round makes CALLS nodes each way on the same database, alternating; the best round counts.

    python3 bench/bench_insert.py [--calls N] [--repeat R]
"""

import argparse
import tempfile
import time

import korvane

QUERY = "INSERT (n:Person {name: 'user_name_0123', age: 42})"


def best_rounds(db, calls, repeat):
    query_s = direct_s = float("inf")
    props = {"name": "user_name_0123", "age": 42}
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            db.execute(QUERY)
        t1 = time.perf_counter()
        for _ in range(calls):
            db.create_node(["Person"], props)
        t2 = time.perf_counter()
        query_s, direct_s = min(query_s, t1 - t0), min(direct_s, t2 - t1)
    return query_s / calls, direct_s / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for label, db in [("in memory", korvane.KorvaneDB()), ("with the log", korvane.KorvaneDB(tmp + "/db"))]:
            q, d = best_rounds(db, args.calls, args.repeat)
            print(f"{label:>13}: INSERT {q * 1e6:7.2f} us/query, create_node {d * 1e6:6.2f} us/call, ratio {q / d:5.2f}")
            db.close()


if __name__ == "__main__":
    main()
