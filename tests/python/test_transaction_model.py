"""Transaction isolation against a reference model: random interleavings of direct writes and
queries, up to three open transactions inserting and deleting, and their commits, rollbacks and
abandonment, with every read of the database and of each open transaction checked after every
step.

The model keeps the committed graph (node ids, and edges as id -> (src, dst)) and, per open
transaction, the committed graph as of its begin, its own inserts and its own deletions. Commits
are remembered in order with what they deleted and what they attached edges to, so a commit can
be judged against every commit made after the transaction began: it is refused when something
it deleted (a node, or an edge it took with its node) was deleted by such a commit, or when a node
it deleted got an edge from one; creations never conflict with creations.

A transaction begun before a committed deletion still sees the deleted node whole, with its labels
and edges, until it ends: it sees the nodes and edges of its begin (every node here is a P), less
what it deleted itself, plus what it inserted.

KORVANE_TX_MODEL_EXAMPLES and KORVANE_TX_MODEL_STEPS raise the number of runs and their length for
a long local hunt.
"""

import gc
import os
from dataclasses import dataclass, field

import pytest
from hypothesis import HealthCheck, event, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import korvane

MAX_OPEN = 3
CONFLICT = "Write conflict: Write-write conflict on entity "
COMPLETED = "Cannot execute on completed transaction"
REFUSED = "Invalid transaction state: No active transaction"
ALL = "MATCH (n) RETURN n"
LABELLED = "MATCH (n:P) RETURN n"
EDGES = "MATCH (a)-[e]->(b) RETURN a, e, b"

pick = st.integers(0, 1 << 16)  # an index into whatever the rule picks from, taken modulo its size


def node_ids(result):
    return sorted(row["n"] for row in result.to_list())


def edge_rows(result):
    return sorted((row["e"], row["a"], row["b"]) for row in result.to_list())


def deleted_rows(count):
    return [] if count == 0 else [{"deleted_count": count}]  # one row per 2048 nodes; fewer here


@dataclass
class Commit:
    deleted: set        # node and edge entities, as ("node", id) / ("edge", id)
    attached: set       # node ids that got an edge


@dataclass
class ModelTx:
    tx: object
    began: int                      # commits made before it began
    nodes: frozenset                # committed node ids at begin
    edges: dict                     # committed edges at begin
    inserted: set = field(default_factory=set)
    deleted_nodes: set = field(default_factory=set)
    deleted_edges: set = field(default_factory=set)   # the edges its DELETEs took


class TransactionModel(RuleBasedStateMachine):
    @initialize(nodes=st.integers(0, 4), edges=st.lists(st.tuples(pick, pick), max_size=3),
                begin=st.sampled_from([None, False, True]))
    def open_database(self, nodes, edges, begin):
        self.db = korvane.KorvaneDB()
        self.nodes = set()
        self.edges = {}
        self.commits = []
        self.open = []
        self.known = set()   # every node id handed out, for picking ids that are not there
        # A small graph and an open transaction to start from, so that most runs reach deletions
        # racing each other and edges.
        for _ in range(nodes):
            self.create_node()
        for i, j in edges if nodes else ():
            self.create_edge(i, j)
        if begin is not None:
            self.begin(delete_first=begin)

    # ---- What the model says each reader sees ----

    def tx_nodes(self, t):
        return (t.nodes | t.inserted) - t.deleted_nodes

    def tx_labelled(self, t):
        # Nodes deleted by a commit after the transaction began keep their labels for it.
        return self.tx_nodes(t)

    def tx_edges(self, t):
        # The edges of its begin, those deleted by later commits included; no later edge.
        return {e: ends for e, ends in t.edges.items() if e not in t.deleted_edges}

    def conflicts(self, t):
        """What makes t's commit refused, as the texts of the entities: what it deleted that was
        deleted, or got an edge, in a commit made after it began."""
        mine = {("node", n) for n in t.deleted_nodes} | {("edge", e) for e in t.deleted_edges}
        found = set()
        for c in self.commits[t.began:]:
            found |= mine & c.deleted
            found |= {("node", n) for n in t.deleted_nodes & c.attached}
        return {f"Node(NodeId({i}))" if kind == "node" else f"Edge(EdgeId({i}))" for kind, i in found}

    # ---- Committing in the model ----

    def commit_deletion(self, deleted_nodes, extra_edges=()):
        """Deletes nodes and every committed edge they have; returns the deleted entities."""
        gone = {e for e, (s, d) in self.edges.items() if s in deleted_nodes or d in deleted_nodes}
        gone |= set(extra_edges) & set(self.edges)
        for e in gone:
            del self.edges[e]
        self.nodes -= deleted_nodes
        return {("node", n) for n in deleted_nodes} | {("edge", e) for e in gone}

    def fresh(self, node_id):
        # A new id never collides with a node some reader can still see (it may reuse one nobody
        # can, though none does today).
        assert node_id not in self.nodes
        assert all(node_id not in t.nodes and node_id not in t.inserted for t in self.open)
        self.known.add(node_id)
        return node_id

    # ---- Direct writes and queries (each commits at once) ----

    @rule(by_query=st.booleans())
    def create_node(self, by_query=False):
        if by_query:
            [node] = self.db.execute("INSERT (n:P)").nodes()
        else:
            node = self.db.create_node(["P"])
        self.nodes.add(self.fresh(node.id))
        self.commits.append(Commit(set(), set()))

    @precondition(lambda self: self.known)
    @rule(i=pick, j=pick, to_missing=st.booleans())
    def create_edge(self, i, j, to_missing=False):
        missing = sorted(self.known - self.nodes)
        if to_missing and missing:
            # Deleted, or only inserted by a transaction still open: refused, and nothing changes.
            m = missing[i % len(missing)]
            ends = (m, min(self.nodes, default=m))[::1 if j % 2 else -1]
            with pytest.raises(RuntimeError) as e:
                self.db.create_edge(*ends, "R")
            assert str(e.value) == f"Node not found: {m}"
            return
        if not self.nodes:
            return
        ids = sorted(self.nodes)
        a, b = ids[i % len(ids)], ids[j % len(ids)]
        e = self.db.create_edge(a, b, "R").id
        assert e not in self.edges
        self.edges[e] = (a, b)
        self.commits.append(Commit(set(), {a, b}))

    @precondition(lambda self: self.known)
    @rule(i=pick)
    def delete_node(self, i):
        ids = sorted(self.known)
        n = ids[i % len(ids)]
        there = n in self.nodes
        assert self.db.delete_node(n) is there
        if there:
            self.commits.append(Commit(self.commit_deletion({n}), set()))

    @rule()
    def delete_all_by_query(self):
        assert self.db.execute("DELETE n").to_list() == deleted_rows(len(self.nodes))
        if self.nodes:
            self.commits.append(Commit(self.commit_deletion(set(self.nodes)), set()))

    # ---- Transactions ----

    @precondition(lambda self: len(self.open) < MAX_OPEN)
    @rule(delete_first=st.booleans())
    def begin(self, delete_first=False):
        self.open.append(ModelTx(self.db.begin_transaction(), len(self.commits),
                                 frozenset(self.nodes), dict(self.edges)))
        if delete_first:  # what most conflicts start from; often, so short runs reach them too
            self.tx_delete_all(len(self.open) - 1)

    def chosen(self, i):
        return self.open[i % len(self.open)]

    @precondition(lambda self: self.open)
    @rule(i=pick)
    def tx_insert(self, i):
        t = self.chosen(i)
        result = t.tx.execute("INSERT (n:P)")
        [n] = [row["n"] for row in result.to_list()]
        assert result.nodes()[0].id == n
        t.inserted.add(self.fresh(n))

    @precondition(lambda self: self.open)
    @rule(i=pick)
    def tx_delete_all(self, i):
        t = self.chosen(i)
        seen = self.tx_nodes(t)
        assert t.tx.execute("DELETE n").to_list() == deleted_rows(len(seen))
        t.deleted_edges |= {e for e, (s, d) in self.tx_edges(t).items() if s in seen or d in seen}
        t.deleted_nodes |= seen

    def finish(self, t, expected_error):
        self.open.remove(t)
        with pytest.raises(RuntimeError) as e:
            t.tx.execute(ALL)
        assert str(e.value) == expected_error

    @precondition(lambda self: self.open)
    @rule(i=pick)
    def tx_commit(self, i):
        t = self.chosen(i)
        conflicts = self.conflicts(t)
        if conflicts:
            with pytest.raises(RuntimeError) as e:
                t.tx.commit()
            message = str(e.value)
            assert message.startswith(CONFLICT) and message[len(CONFLICT):] in conflicts, (message, conflicts)
            event("commit refused on " + message[len(CONFLICT):len(CONFLICT) + 4])
            self.finish(t, REFUSED)
            return
        event("commit with deletions" if t.deleted_nodes else "commit")
        assert t.tx.commit() is None
        assert repr(t.tx) == "Transaction(status=committed)"
        self.finish(t, COMPLETED)
        # Its deletions take the edges the nodes have at commit; with no conflict those are the
        # ones it deleted (an edge attached since would have been a conflict).
        deleted = self.commit_deletion(t.deleted_nodes & self.nodes, t.deleted_edges)
        new = t.inserted - t.deleted_nodes
        self.nodes |= new
        self.commits.append(Commit(deleted, set()))

    @precondition(lambda self: self.open)
    @rule(i=pick, abandon=st.booleans())
    def tx_rollback(self, i, abandon):
        t = self.chosen(i)
        if abandon:
            # Collected while active: rolled back, as if it had never been.
            self.open.remove(t)
            del t.tx, t
            gc.collect()
            return
        assert t.tx.rollback() is None
        assert repr(t.tx) == "Transaction(status=rolled_back)"
        self.finish(t, COMPLETED)

    # ---- Every read, after every step ----

    @invariant()
    def reads_agree_with_the_model(self):
        if not hasattr(self, "db"):
            return
        db = self.db
        assert node_ids(db.execute(ALL)) == sorted(self.nodes)
        assert node_ids(db.execute(LABELLED)) == sorted(self.nodes)
        assert edge_rows(db.execute(EDGES)) == sorted((e, s, d) for e, (s, d) in self.edges.items())
        assert (db.node_count, db.edge_count) == (len(self.nodes), len(self.edges))
        for t in self.open:
            assert node_ids(t.tx.execute(ALL)) == sorted(self.tx_nodes(t))
            assert node_ids(t.tx.execute(LABELLED)) == sorted(self.tx_labelled(t))
            assert edge_rows(t.tx.execute(EDGES)) == sorted((e, s, d) for e, (s, d) in self.tx_edges(t).items())

    def teardown(self):
        for t in self.open:
            t.tx.rollback()


TransactionModel.TestCase.settings = settings(
    max_examples=int(os.environ.get("KORVANE_TX_MODEL_EXAMPLES", 150)),
    stateful_step_count=int(os.environ.get("KORVANE_TX_MODEL_STEPS", 30)),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
test_transactions_agree_with_the_model = TransactionModel.TestCase
