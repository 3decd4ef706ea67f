"""Query texts run again answer from kept plans: every answer must be the one the text gives
afresh. A fresh answer comes from the same text with trailing spaces never used before (another
text to the database, so it is translated anew), asked at the same moment."""

import itertools
import threading

import pytest

import korvane

_spaces = itertools.count(1)


def fresh(text):
    return text + " " * next(_spaces)


def answer(run, text, *params):
    """What `run` gives for `text`: the rows, or the error's type and message."""
    try:
        r = run(text, *params)
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return ("error", type(e).__name__, str(e))
    return (r.columns, [tuple(row.values()) for row in r.to_list()])


def same_as_fresh(run, text, *params):
    """Runs `text` (kept after its first run) and a fresh copy of it; both must agree."""
    kept = answer(run, text, *params)
    assert kept == answer(run, fresh(text), *params), text
    return kept


READS = [
    ("MATCH (n:Later) RETURN count(n) AS c", ()),
    ("MATCH (n) WHERE n.fresh = 1 RETURN count(n) AS c", ()),
    ("MATCH (a)-[:LATE]->(b) RETURN b.fresh AS f", ()),
    ("MATCH (n:Later) WHERE n.fresh = $v RETURN n.fresh AS f ORDER BY f", ({"v": 2},)),
    ("MATCH (n:Later) RETURN n.fresh AS f ORDER BY f SKIP $s LIMIT $l", ({"s": 1, "l": 5},)),
]


def test_kept_reads_follow_labels_keys_and_types_created_after_them():
    db = korvane.KorvaneDB()
    before = [same_as_fresh(db.execute, t, *p) for t, p in READS]
    assert before[0] == (["c"], [(0,)])
    a = db.create_node(["Later"], {"fresh": 1})
    b = db.create_node(["Later"], {"fresh": 2})
    db.create_edge(a.id, b.id, "LATE")
    after = [same_as_fresh(db.execute, t, *p) for t, p in READS]
    assert after == [(["c"], [(2,)]), (["c"], [(1,)]), (["f"], [(2,)]), (["f"], [(2,)]), (["f"], [(2,)])]


@pytest.mark.parametrize("params, rows", [
    ({"v": 1}, [(1,)]),
    ({"v": 3}, []),
    ({"v": 1, "unused": 9}, [(1,)]),
    ({"v": "1"}, []),
    ({"v": None}, []),
])
def test_each_run_binds_its_own_values(params, rows):
    db = korvane.KorvaneDB()
    db.create_node(["P"], {"x": 1})
    db.create_node(["P"], {"x": 2})
    text = "MATCH (n:P) WHERE n.x = $v RETURN n.x AS x"
    db.execute(text, {"v": 2})  # kept with other values first
    assert same_as_fresh(db.execute, text, params) == (["x"], rows)
    assert answer(db.execute, text, {"v": 2}) == (["x"], [(2,)])


PUSHED = "MATCH (a:P)-[:R]->(b:P) WHERE a.x = $v AND b.x > $w RETURN a.x AS ax, b.x AS bx ORDER BY ax, bx"
LISTED = "MATCH (a:P) WHERE a.x >= $lo AND a.x <> -$v RETURN a.x AS ax, [$lo, 2] AS pair ORDER BY ax SKIP $s LIMIT $l"


@pytest.mark.parametrize("text, params", [
    (PUSHED, {"v": 1, "w": 0}),
    (PUSHED, {"v": 1, "w": 2}),
    (PUSHED, {"v": 2, "w": 0}),
    (PUSHED, {"v": None, "w": 0}),
    (PUSHED, {"v": 1}),
    (PUSHED, {}),
    (LISTED, {"lo": 1, "v": -2, "s": 0, "l": 5}),
    (LISTED, {"lo": 2, "v": 9, "s": 1, "l": 1}),
    (LISTED, {"lo": 5, "v": 1, "s": 0, "l": 5}),
    (LISTED, {"lo": 1, "v": 1, "s": -1, "l": 5}),
    (LISTED, {"lo": 1, "v": 1, "s": 0, "l": "5"}),
    (LISTED, {"lo": 1, "v": 1, "s": 0}),
    (LISTED, {"lo": 1, "l": 1, "s": -1}),
    (LISTED, {}),
])
def test_kept_texts_with_parameters_answer_as_fresh_ones(text, params):
    db = korvane.KorvaneDB()
    nodes = [db.create_node(["P"], {"x": x}) for x in (1, 2, 3)]
    for a, b in ((0, 1), (0, 2), (1, 2), (2, 0)):
        db.create_edge(nodes[a].id, nodes[b].id, "R")
    db.execute(text, {"v": 1, "w": 0, "lo": 1, "s": 0, "l": 1})  # kept with other values first
    got = same_as_fresh(db.execute, text, params)
    assert answer(db.execute, text, params) == got


@pytest.mark.parametrize("text, params", [
    ("MATCH (n) RETRUN n", ()),
    ("MATCH (n) RETURN m", ()),
    ("MATCH (n) WHERE n.x = $v RETURN n", ()),
    ("MATCH (n) WHERE n.x = $v RETURN n", ({},)),
    ("MATCH (n) RETURN n LIMIT $l", ({"l": -1},)),
    ("INSERT (:A {k: $k})", ({"j": 1},)),
])
def test_failing_texts_fail_alike_each_time(text, params):
    db = korvane.KorvaneDB()
    first = answer(db.execute, text, *params)  # the database's first run of it: fresh
    assert first[0] == "error"
    for _ in range(3):
        assert answer(db.execute, text, *params) == first
    assert db.node_count == 0


def test_one_text_in_a_transaction_and_outside():
    db = korvane.KorvaneDB()
    count = "MATCH (n:T) RETURN count(n) AS c"
    write = "INSERT (:T {v: 1})"
    tx = db.begin_transaction()
    tx.execute(write)
    assert same_as_fresh(tx.execute, count) == (["c"], [(1,)])
    assert same_as_fresh(db.execute, count) == (["c"], [(0,)])
    db.execute(write)  # the text kept from the transaction now commits on its own
    assert same_as_fresh(db.execute, count) == (["c"], [(1,)])
    assert same_as_fresh(tx.execute, count) == (["c"], [(1,)])  # it began before that commit
    tx.rollback()
    assert same_as_fresh(db.execute, count) == (["c"], [(1,)])
    with db.begin_transaction() as t2:
        t2.execute(write)
        assert same_as_fresh(t2.execute, count) == (["c"], [(2,)])
    assert same_as_fresh(db.execute, count) == (["c"], [(2,)])


def test_threads_running_kept_texts_at_once_see_their_own_writes():
    db = korvane.KorvaneDB()
    rounds, wrong = 150, []
    insert = "INSERT (:C {t: $t})"
    mine = "MATCH (n:C) WHERE n.t = $t RETURN count(n) AS c"
    start = threading.Barrier(4)

    def work(t):
        start.wait()
        for i in range(1, rounds + 1):
            db.execute(insert, {"t": t})
            got = db.execute(mine, {"t": t}).to_list()
            if got != [{"c": i}]:
                wrong.append((t, i, got))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert wrong == []
    assert db.execute("MATCH (n:C) RETURN count(n) AS c").to_list() == [{"c": 4 * rounds}]


def test_made_up_column_names_are_new_in_every_run():
    db = korvane.KorvaneDB()
    names = [db.execute("INSERT (:Q), (b:Q)").columns for _ in range(3)]
    names += [db.execute("INSERT (:Q {k: $k}), (b:Q)", {"k": k}).columns for k in range(3)]
    assert all(len(c) == 2 and c[0].startswith("_anon_") and c[1] == "b" for c in names), names
    assert len({c[0] for c in names}) == 6
