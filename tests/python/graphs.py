"""Small graphs built through the direct calls, shared by the algorithm and adapter tests."""


def build(db, n, edges, key="w"):
    """n nodes labelled N and the given (a, b) or (a, b, weight) edges of type E between them, the
    weight stored under `key`; returns the node ids."""
    ids = [db.create_node(["N"]).id for _ in range(n)]
    for e in edges:
        db.create_edge(ids[e[0]], ids[e[1]], "E", {key: e[2]} if len(e) > 2 else None)
    return ids
