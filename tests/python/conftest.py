"""Fixtures shared by the adapter tests, and the one profile every property-based test runs under."""

import random

import pytest
from hypothesis import settings

import korvane

# The same examples on every run, so a run fails exactly when a fault is there, and no deadline: a
# slow example on a loaded machine or under the sanitizers is not a fault.
settings.register_profile("korvane", derandomize=True, deadline=None)
settings.load_profile("korvane")


@pytest.fixture(params=[1, 2, 3])
def random_weighted(request):
    """A seeded random simple digraph of 25 nodes and 70 edges with integer weights "w" (1 to 9):
    (the database, the same graph as a networkx.DiGraph with the weights as "w", the node ids)."""
    nx = pytest.importorskip("networkx")
    rng = random.Random(request.param)
    db = korvane.KorvaneDB()
    ids = [db.create_node(["N"]).id for _ in range(25)]
    g = nx.DiGraph()
    g.add_nodes_from(ids)
    while g.number_of_edges() < 70:
        u, v = rng.choice(ids), rng.choice(ids)
        if u != v and not g.has_edge(u, v):
            w = rng.randint(1, 9)
            db.create_edge(u, v, "E", {"w": w})
            g.add_edge(u, v, w=w)
    return db, g, ids
