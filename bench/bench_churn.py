#!/usr/bin/env python3
"""Resident memory under churn: elements made and deleted again round after round, with nothing
left alive between rounds and no reader open, so memory should level off after the first rounds.

  nodes+edges    N nodes, N edges among them, then every node deleted (with its edges)
  nodes          N nodes without edges, then every node deleted
  edges          E edges among 1,000 nodes made once, then every edge deleted

Each kind deletes with the direct calls (delete_node / delete_edge) and, where a query can do it,
with the query DELETE n. Every kind runs in a fresh interpreter, so one kind's memory does not
colour another's. Printed per round: resident memory in MiB; last, the growth from the end of
round 3 to the end of the last round, in per cent.

    python3 bench/bench_churn.py [--rounds R] [--nodes N] [--edges E] [--kind K]
"""

import argparse
import json
import subprocess
import sys

KINDS = [
    ("nodes+edges", "direct"),
    ("nodes+edges", "DELETE n"),
    ("nodes", "direct"),
    ("nodes", "DELETE n"),
    ("edges", "direct"),
]
FIXED_NODES = 1000


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / (1 << 20)


def churn(kind, mode, rounds, nodes, edges):
    import korvane

    db = korvane.KorvaneDB()
    fixed = [db.create_node(["F"]).id for _ in range(FIXED_NODES)] if kind == "edges" else []
    figures = []
    for _ in range(rounds):
        if kind == "edges":
            made = [db.create_edge(fixed[i % FIXED_NODES], fixed[(i * 7 + 1) % FIXED_NODES], "R").id for i in range(edges)]
            for e in made:
                db.delete_edge(e)
        else:
            ids = [db.create_node(["P"]).id for _ in range(nodes)]
            if kind == "nodes+edges":
                for i in range(nodes):
                    db.create_edge(ids[i], ids[(i * 7 + 1) % nodes], "R")
            if mode == "direct":
                for n in ids:
                    db.delete_node(n)
            else:
                db.execute("DELETE n")
        expected_nodes = len(fixed)
        if db.node_count != expected_nodes or db.edge_count != 0:
            raise SystemExit(f"{kind}/{mode}: {db.node_count} nodes and {db.edge_count} edges left")
        figures.append(rss_mib())
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--edges", type=int, default=40000)
    parser.add_argument("--kind", help="run one kind in this process (used by the driver)")
    parser.add_argument("--mode", default="direct")
    args = parser.parse_args()
    if args.kind:
        print(json.dumps(churn(args.kind, args.mode, args.rounds, args.nodes, args.edges)))
        return
    print(f"rounds {args.rounds}, {args.nodes} nodes or {args.edges} edges on {FIXED_NODES} nodes per round; RSS in MiB")
    for kind, mode in KINDS:
        out = subprocess.run(
            [sys.executable, __file__, "--kind", kind, "--mode", mode, "--rounds", str(args.rounds),
             "--nodes", str(args.nodes), "--edges", str(args.edges)],
            check=True, capture_output=True, text=True).stdout
        figures = json.loads(out)
        base = figures[min(2, len(figures) - 1)]
        growth = 100.0 * (figures[-1] - base) / base
        print(f"{kind:12} {mode:9} " + " ".join(f"{x:.0f}" for x in figures) + f"   after round 3: {growth:+.1f}%")


if __name__ == "__main__":
    main()
