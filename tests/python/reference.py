"""Reference computations the tests compare the module with, written out where the peer
library's own needs packages the test environment does not have."""


def pagerank(g, alpha=0.85, max_iter=1000, tol=1e-13):
    # The power iteration NetworkX runs (dangling nodes spread their rank evenly), written out
    # here because NetworkX's own pagerank needs SciPy.
    n = len(g)
    x = dict.fromkeys(g, 1.0 / n)
    out_degree = dict(g.out_degree())
    for _ in range(max_iter):
        last = x
        x = dict.fromkeys(g, 0.0)
        dangling = alpha * sum(last[v] for v in g if out_degree[v] == 0)
        for v in g:
            for _, w in g.out_edges(v):  # one share per edge, so parallel edges of a multigraph each carry one
                x[w] += alpha * last[v] / out_degree[v]
        for v in g:
            x[v] += dangling / n + (1.0 - alpha) / n
        if sum(abs(x[v] - last[v]) for v in g) < n * tol:
            break
    return x
