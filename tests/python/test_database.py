"""korvane.KorvaneDB: opening, closing, statistics, and the direct reads and writes, in memory and
at a path (where every write must survive reopening)."""

import datetime
import inspect
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import korvane

K = korvane.KorvaneDB


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# ---- The class surface ----

# (member, text signature, docstring or its first paragraphs when an example follows)
METHODS = [
    ("open", "(path)", "Open an existing database."),
    ("create_node", "($self, labels, properties=None)", "Create a node."),
    ("create_edge", "($self, source_id, target_id, edge_type, properties=None)",
     "Create an edge between two nodes.\n\nRaises RuntimeError if the source or the target node does not exist."),
    ("get_node", "($self, id)", "Get a node by ID."),
    ("get_edge", "($self, id)", "Get an edge by ID."),
    ("delete_node", "($self, id)", "Delete a node by ID.\n\nThe node's edges are deleted with it."),
    ("delete_edge", "($self, id)", "Delete an edge by ID."),
    ("set_node_property", "($self, node_id, key, value)", "Set a property on a node.\n\nRaises RuntimeError if no node"),
    ("set_edge_property", "($self, edge_id, key, value)", "Set a property on an edge.\n\nRaises RuntimeError if no edge"),
    ("remove_node_property", "($self, node_id, key)",
     "Remove a property from a node.\n\nReturns True if the property existed and was removed, False otherwise."),
    ("remove_edge_property", "($self, edge_id, key)",
     "Remove a property from an edge.\n\nReturns True if the property existed and was removed, False otherwise."),
    ("stats", "($self)", "Get database statistics."),
    ("close", "($self)", "Close the database."),
    ("__enter__", "($self)", None),
    ("__exit__", "($self, _exc_type, _exc_val, _exc_tb)", None),
]
WITH_EXAMPLE = {
    "set_node_property": ['db.set_node_property(node_id, "name", ', 'db.set_node_property(node_id, "age", 30)'],
    "set_edge_property": ['db.set_edge_property(edge_id, "weight", 1.5)',
                          'db.set_edge_property(edge_id, "since", "2024-01-01")'],
    "remove_node_property": ['if db.remove_node_property(node_id, "deprecated_field"):', 'print("Property removed")'],
    "remove_edge_property": ['if db.remove_edge_property(edge_id, "temporary"):', 'print("Property removed")'],
}


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_method_signatures_and_docstrings(name, signature, doc):
    member = getattr(K, name)
    assert member.__text_signature__ == signature
    if name not in WITH_EXAMPLE:
        assert member.__doc__ == doc
        return
    assert member.__doc__.startswith(doc)
    example = member.__doc__.split("Example:\n```python\n", 1)[1]
    assert example.endswith("\n```")
    for line in WITH_EXAMPLE[name]:
        assert line in example


def test_class_constructor_properties_and_repr():
    assert K.__doc__ == "Python wrapper for KorvaneDB."
    assert str(inspect.signature(K)) == "(path=None)"
    assert str(inspect.signature(K.open)) == "(path)"
    assert K.node_count.__doc__ == "Get number of nodes."
    assert K.edge_count.__doc__ == "Get number of edges."
    assert repr(K()) == "KorvaneDB()"


def test_db_stats_class():
    stats = K().stats()
    T = type(stats)
    assert (T.__name__, T.__qualname__, T.__module__, T.__doc__) == ("DbStats", "DbStats", "builtins",
                                                                     "Database statistics.")
    assert [n for n in vars(T) if not n.startswith("__")] == ["node_count", "edge_count", "label_count",
                                                              "property_count"]
    with pytest.raises(TypeError, match="cannot create"):
        T()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (T,), {})


# ---- Opening ----

@pytest.mark.parametrize("make", [lambda p: K(), lambda p: K(None), lambda p: K(path=None)])
def test_without_a_path_nothing_is_written(tmp_path, monkeypatch, make):
    monkeypatch.chdir(tmp_path)
    db = make(tmp_path)
    db.create_node(["A"], {"k": 1})
    db.close()
    assert repr(db) == "KorvaneDB()"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make", [lambda p: K(p), lambda p: K(path=p), lambda p: K.open(p), lambda p: K.open(path=p)])
def test_with_a_path_the_directory_and_its_log_are_made(tmp_path, make):
    path = tmp_path / "a" / "b" / "db"  # parents made too
    db = make(str(path))
    assert repr(db) == "KorvaneDB()"
    assert (path / "wal").is_dir()
    db.create_node(["A"])
    db.close()
    assert (path / "wal" / "checkpoint.meta").is_file()
    assert K.open(str(path)).node_count == 1


@pytest.mark.parametrize("call, exc_type, text", [
    (lambda p: K(p), TypeError, "argument 'path'"),                  # a path object is not a str
    (lambda p: K(1), TypeError, "argument 'path'"),
    (lambda p: K.open(p), TypeError, "argument 'path'"),
    (lambda p: K.open(None), TypeError, "argument 'path'"),
    (lambda p: K.open(), TypeError, "missing required argument 'path'"),
    (lambda p: K(None, None), TypeError, "takes at most 1 argument"),
    (lambda p: K(where=None), TypeError, "unexpected keyword argument 'where'"),
    (lambda p: K(str(p) + "\ud800"), UnicodeEncodeError, ""),
])
def test_path_argument_errors(tmp_path, call, exc_type, text):
    with pytest.raises(Exception) as info:
        call(tmp_path / "db")
    assert type(info.value) is exc_type and text in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("opener", [K, K.open])
def test_a_path_with_a_nul_is_refused_and_opens_nothing(tmp_path, opener):
    with pytest.raises(ValueError) as info:
        opener(str(tmp_path / "db") + "\0x")
    assert info.value.args == ("embedded null character in path",)
    assert list(tmp_path.iterdir()) == []  # not silently opened at the part before the NUL


def test_a_directory_that_cannot_be_made_raises_io_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as info:
        K(str(tmp_path / "file" / "db"))
    assert info.value.args[0].startswith("I/O error: ")


# ---- Closing ----

def test_close_is_idempotent_and_the_database_stays_usable(tmp_path):
    db = K(str(tmp_path / "db"))
    n = db.create_node(["A"])
    assert db.close() is None
    meta = (tmp_path / "db" / "wal" / "checkpoint.meta").read_bytes()
    assert db.close() is None
    assert (tmp_path / "db" / "wal" / "checkpoint.meta").read_bytes() == meta
    m = db.create_node(["B"])
    db.create_edge(n.id, m.id, "T")
    assert (db.node_count, db.edge_count, db.get_node(n.id).labels) == (2, 1, ["A"])


def test_context_manager_closes_on_leaving(tmp_path):
    path = str(tmp_path / "db")
    with K(path) as db:
        assert type(db) is K
        db.create_node(["A"])
    assert (tmp_path / "db" / "wal" / "checkpoint.meta").is_file()
    db2 = K(path)
    with db2 as same:
        assert same is db2


def test_context_manager_lets_the_exception_through_and_still_closes(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(KeyError):
        with K(path) as db:
            db.create_node(["A"])
            raise KeyError("inside")
    assert (tmp_path / "db" / "wal" / "checkpoint.meta").is_file()
    db = K(path)
    assert db.__exit__(None, None, None) is False
    assert db.__exit__(_exc_type=KeyError, _exc_val=None, _exc_tb=None) is False
    with pytest.raises(TypeError):
        db.__exit__(None, None)


# ---- Statistics ----

def test_stats_counts_and_repr():
    db = K()
    assert repr(db.stats()) == "DbStats(nodes=0, edges=0, labels=0, properties=0)"
    a = db.create_node(["Person", "Admin"], {"name": "a"})
    b = db.create_node(["Person"])
    db.create_edge(a.id, b.id, "KNOWS", {"name": "x", "w": 1.0})  # "name" on nodes and on edges counts twice
    stats = db.stats()
    assert repr(stats) == "DbStats(nodes=2, edges=1, labels=2, properties=3)"
    assert (stats.node_count, stats.edge_count, stats.label_count, stats.property_count) == (2, 1, 2, 3)
    assert (db.node_count, db.edge_count) == (2, 1)
    db.delete_node(a.id)  # takes the edge; the label names stay registered
    assert repr(db.stats()) == "DbStats(nodes=1, edges=0, labels=2, properties=3)"
    assert repr(stats) == "DbStats(nodes=2, edges=1, labels=2, properties=3)"  # a snapshot


# ---- Direct reads and writes, in memory and at a path ----

class Opened:
    """The database under test; at a path, reopen() closes it (or just drops it) and opens it again."""

    def __init__(self, path):
        self.path = path
        self.db = K(path)

    def reopen(self, close=True):
        """The caller must hold no other reference to the database object."""
        if self.path is None:
            return
        refs = sys.getrefcount(self.db)  # this attribute and the call's argument
        assert refs == 2, "the test still holds the database"
        if close:
            self.db.close()
        self.db = None  # the last reference: the engine database is closed and released here
        self.db = K(self.path)


@pytest.fixture(params=["memory", "path"])
def opened(request, tmp_path):
    return Opened(None if request.param == "memory" else str(tmp_path / "db"))


def snapshot(db, ids=range(12)):
    """Everything the direct reads show for the first ids."""
    nodes = {i: (sorted(n.labels), n.properties()) for i in ids if (n := db.get_node(i))}
    edges = {i: (e.edge_type, e.source_id, e.target_id, e.properties()) for i in ids if (e := db.get_edge(i))}
    return nodes, edges


@pytest.mark.parametrize("close", [True, False])
def test_every_direct_write_survives_reopening(opened, close):
    db = opened.db
    a = db.create_node(["Person", "Admin", "Person"], {"name": "Ann", "age": 30})
    b = db.create_node([])
    c = db.create_node(["Gone"], {})
    e = db.create_edge(a.id, b.id, "KNOWS", {"since": 2020})
    f = db.create_edge(b.id, b.id, "SELF")
    db.create_edge(a.id, c.id, "TO_GONE")
    db.set_node_property(b.id, "tags", ["x", {"deep": b"\x00"}])
    db.set_node_property(a.id, "age", 31)  # replaces
    db.set_edge_property(f.id, "w", 0.5)
    assert db.remove_node_property(a.id, "name") is True
    assert db.remove_edge_property(e.id, "since") is True
    assert db.delete_node(c.id) is True  # and its edge
    assert db.delete_edge(f.id) is True
    before = snapshot(db)
    assert before == (
        {0: (["Admin", "Person"], {"age": 31}), 1: ([], {"tags": ["x", {"deep": b"\x00"}]})},
        {0: ("KNOWS", 0, 1, {})},
    )
    del db
    opened.reopen(close)
    assert snapshot(opened.db) == before
    assert (opened.db.node_count, opened.db.edge_count) == (2, 1)
    # New ids continue after the ones used before the reopen.
    assert (opened.db.create_node([]).id, opened.db.create_edge(0, 1, "T").id) == (3, 3)


def test_writes_after_close_survive_reopening(opened):
    db = opened.db
    n = db.create_node(["A"])
    db.close()
    m = db.create_node(["B"], {"k": 1})
    db.create_edge(n.id, m.id, "T")
    db.set_node_property(n.id, "k", 2)
    before = snapshot(db)
    del db
    opened.reopen(close=False)
    assert snapshot(opened.db) == before


def test_a_removed_property_stays_removed_after_reopening(opened):
    db = opened.db
    n = db.create_node([], {"keep": 1, "drop": 2})
    m = db.create_node([])
    e = db.create_edge(n.id, m.id, "T", {"drop": 3})
    assert (db.remove_node_property(n.id, "drop"), db.remove_node_property(n.id, "drop")) == (True, False)
    assert (db.remove_edge_property(e.id, "drop"), db.remove_edge_property(e.id, "drop")) == (True, False)
    assert db.remove_node_property(n.id, "never") is False
    assert db.remove_node_property(99, "keep") is False  # no such node
    del db
    opened.reopen()
    assert opened.db.get_node(n.id).properties() == {"keep": 1}
    assert opened.db.get_edge(e.id).properties() == {}


def test_delete_node_takes_its_edges(opened):
    db = opened.db
    a, b, c = (db.create_node([]) for _ in range(3))
    out = db.create_edge(a.id, b.id, "OUT")
    into = db.create_edge(c.id, a.id, "IN")
    loop = db.create_edge(a.id, a.id, "LOOP")
    other = db.create_edge(b.id, c.id, "OTHER")
    assert db.delete_node(a.id) is True
    for edge in (out, into, loop):
        assert db.get_edge(edge.id) is None
        assert db.delete_edge(edge.id) is False
    assert db.get_edge(other.id).edge_type == "OTHER"
    assert (db.node_count, db.edge_count) == (2, 1)
    del db
    opened.reopen()
    assert (opened.db.get_node(a.id), opened.db.get_edge(out.id), opened.db.get_edge(other.id).id) == (None, None, 3)
    assert (opened.db.node_count, opened.db.edge_count) == (2, 1)


def test_reads_and_deletes_of_absent_ids(opened):
    db = opened.db
    assert (db.get_node(0), db.get_edge(0), db.delete_node(0), db.delete_edge(0)) == (None, None, False, False)
    n = db.create_node([])
    e = db.create_edge(n.id, n.id, "T")
    assert (db.delete_edge(e.id), db.delete_edge(e.id)) == (True, False)
    assert (db.delete_node(n.id), db.delete_node(n.id)) == (True, False)
    assert (db.get_node(n.id), db.get_node(2**64 - 1), db.get_edge(2**64 - 1)) == (None, None, None)


@pytest.mark.parametrize("call, message", [
    (lambda db: db.set_node_property(5, "k", 1), "Node not found: 5"),
    (lambda db: db.set_edge_property(5, "k", 1), "Edge not found: 5"),
    (lambda db: db.set_node_property(1, "k", 1), "Node not found: 1"),  # deleted
    (lambda db: db.set_edge_property(1, "k", 1), "Edge not found: 1"),  # deleted
    (lambda db: db.create_edge(0, 5, "T"), "Node not found: 5"),
    (lambda db: db.create_edge(5, 0, "T", {"w": 1}), "Node not found: 5"),
    (lambda db: db.create_edge(1, 0, "T"), "Node not found: 1"),  # deleted
])
def test_writes_naming_a_missing_element_fail_and_change_nothing(opened, call, message):
    db = opened.db
    for _ in range(2):
        db.create_node([])
    db.create_edge(0, 0, "T")
    db.create_edge(0, 0, "T")
    db.delete_edge(1)
    db.delete_node(1)
    before = snapshot(db)
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert info.value.args == (message,)
    assert snapshot(db) == before
    # Nothing was stored for the missing id: elements made later do not inherit it.
    assert db.create_node([]).properties() == {}
    assert db.create_edge(0, 2, "T").properties() == {}
    del db, info  # the traceback holds the database too
    opened.reopen()
    assert snapshot(opened.db)[0][2] == ([], {}) and 5 not in snapshot(opened.db)[0]


def test_set_property_replaces_and_a_failed_conversion_keeps_the_old_value(opened):
    db = opened.db
    n = db.create_node([], {"k": 1})
    db.set_node_property(n.id, "k", "two")
    with pytest.raises(ValueError, match="Unsupported Python type: set"):
        db.set_node_property(n.id, "k", {1, 2})
    with pytest.raises(ValueError, match="Unsupported Python type: set"):
        db.set_node_property(n.id, "other", [1, set()])
    del db
    opened.reopen()
    assert opened.db.get_node(n.id).properties() == {"k": "two"}


VALUES = [None, True, -2**63, 2.5, float("inf"), "é\0", b"\xff", datetime.datetime(2001, 2, 3, 4, 5, 6, 7),
          [1, [2, "x"]], {"b": {"c": None}, "a": []}]


def test_every_kind_of_value_is_stored_and_read_back(opened):
    db = opened.db
    n = db.create_node([], {f"p{i}": v for i, v in enumerate(VALUES)})
    m = db.create_node([])
    e = db.create_edge(n.id, m.id, "T")
    for i, v in enumerate(VALUES):
        db.set_node_property(m.id, f"p{i}", v)
        db.set_edge_property(e.id, f"p{i}", v)
    del db
    opened.reopen()
    db = opened.db
    expected = {f"p{i}": v for i, v in enumerate(VALUES)}
    # A naive datetime goes in as local time and comes back as naive UTC.
    expected["p7"] = datetime.datetime.fromtimestamp(VALUES[7].timestamp(), datetime.timezone.utc).replace(tzinfo=None)
    for props in (db.get_node(n.id).properties(), db.get_node(m.id).properties(), db.get_edge(e.id).properties()):
        assert props == expected


def test_elements_read_at_scattered_ids_keep_their_values_whatever_is_dropped_or_changed_meanwhile():
    # Texts and lists are shared with the store; dropping elements in any order, on several
    # threads, while the store overwrites and deletes what they copied, leaves every element
    # still held with what it read.
    db = K()
    n = 200
    texts = [f"text {i} " * (i % 5 + 1) for i in range(n)]
    for i in range(n):
        db.create_node(["P"], {"name": texts[i], "tags": [texts[i], i], "i": i})
    for i in range(n - 1):
        db.create_edge(i, i + 1, "T", {"note": texts[i], "w": float(i)})

    def reads(seed, held):
        rng = random.Random(seed)
        for _ in range(30):
            ids = [rng.randrange(n - 1) for _ in range(40)]
            got = [(x, x.properties()) for i in ids for x in (db.get_node(i), db.get_edge(i)) if x is not None]
            rng.shuffle(got)
            held.extend(got[:5])
            del got

    helds = [[] for _ in range(3)]
    threads = [threading.Thread(target=reads, args=(seed, helds[seed])) for seed in (1, 2)]
    for t in threads:
        t.start()
    reads(0, helds[0])
    for t in threads:
        t.join()
    for i in range(0, n - 1, 3):
        db.set_node_property(i, "name", "changed")
        db.set_edge_property(i, "note", "changed")
    for i in range(1, n - 1, 3):
        db.delete_node(i)
    reads(3, helds[0])
    held = [pair for h in helds for pair in h]
    assert len(held) > 400
    for element, props in held:
        assert element.properties() == props
        assert element["note" if "note" in props else "name"].as_str() in texts + ["changed"]
    del held, helds
    assert db.get_node(0)["name"].as_str() == "changed"


def test_true_is_id_one():
    db = K()
    for _ in range(2):
        db.create_node([])
    db.set_node_property(True, "k", 1)
    assert db.get_node(True).id == 1 and db.get_node(1)["k"].as_int() == 1
    assert db.create_edge(True, False, "T").source_id == 1
    assert db.delete_node(True) is True and db.get_node(1) is None


def test_create_with_an_empty_dict_is_like_without():
    db = K()
    a, b = db.create_node(["A"]), db.create_node(["A"], {})
    assert (a.properties(), b.properties(), b.id) == ({}, {}, 1)
    e = db.create_edge(a.id, b.id, "T", {})
    assert (e.id, e.properties()) == (0, {})


def test_a_failed_property_conversion_uses_no_id():
    db = K()
    db.create_node([])
    with pytest.raises(ValueError, match="Unsupported Python type: set"):
        db.create_node(["A"], {"ok": 1, "bad": set()})
    with pytest.raises(TypeError):
        db.create_node(["A"], {"ok": 1, 2: 3})
    with pytest.raises(ValueError):
        db.create_edge(0, 0, "T", {"bad": set()})
    assert (db.node_count, db.edge_count, db.create_node([]).id, db.create_edge(0, 0, "T").id) == (1, 0, 1, 0)


def test_created_elements_are_what_was_given():
    db = K()
    a = db.create_node(["Person", "Admin", "Person"], {"b": 1, "a": "x"})
    assert (a.id, sorted(a.labels), a.properties()) == (0, ["Admin", "Person"], {"a": "x", "b": 1})
    e = db.create_edge(a.id, a.id, "KNOWS", {"w": 2.5, "b": None})
    assert (e.id, e.edge_type, e.source_id, e.target_id, e.properties()) == (0, "KNOWS", 0, 0, {"b": None, "w": 2.5})
    stored = db.get_edge(e.id)
    assert (stored.edge_type, stored.source_id, stored.target_id, stored.properties()) == \
           (e.edge_type, e.source_id, e.target_id, e.properties())


class Key(str):
    """A str subclass whose instances are all equal to "k": a dict can hold two of them."""

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        return True


def test_a_repeated_key_text_keeps_the_last_value():
    db = K()
    props = {Key("k"): 1}
    props[Key("k") + ""] = 2  # same key for the dict: replaces
    dup = dict.fromkeys(["k"], 1)
    dup.update({Key("k"): 9})
    n = db.create_node([], dup)
    e = db.create_edge(n.id, n.id, "T", dup)
    assert n.properties() == db.get_node(n.id).properties() == {"k": 9}
    assert e.properties() == db.get_edge(e.id).properties() == {"k": 9}


@pytest.mark.parametrize("call, arg", [
    (lambda db, v: db.get_node(v), "id"),
    (lambda db, v: db.get_edge(id=v), "id"),
    (lambda db, v: db.delete_node(v), "id"),
    (lambda db, v: db.delete_edge(v), "id"),
    (lambda db, v: db.set_node_property(v, "k", 1), "node_id"),
    (lambda db, v: db.set_edge_property(edge_id=v, key="k", value=1), "edge_id"),
    (lambda db, v: db.remove_node_property(v, "k"), "node_id"),
    (lambda db, v: db.remove_edge_property(v, "k"), "edge_id"),
    (lambda db, v: db.create_edge(v, 0, "T"), "source_id"),
    (lambda db, v: db.create_edge(0, target_id=v, edge_type="T"), "target_id"),
])
@pytest.mark.parametrize("value, exc_type", [
    (-1, OverflowError), (2**64, OverflowError), (Index(-3), OverflowError),
    (1.0, TypeError), ("1", TypeError), (None, TypeError), (b"1", TypeError),
])
def test_ids_are_unsigned_64_bit_ints(call, arg, value, exc_type):
    db = K()
    db.create_node([])
    with pytest.raises(Exception) as info:
        call(db, value)
    assert type(info.value) is exc_type
    if exc_type is TypeError:
        assert f"argument '{arg}'" in str(info.value)
    assert (db.node_count, db.edge_count) == (1, 0)


@pytest.mark.parametrize("call, arg", [
    (lambda db: db.set_node_property(0, 1, 1), "key"),
    (lambda db: db.set_edge_property(0, None, 1), "key"),
    (lambda db: db.remove_node_property(0, b"k"), "key"),
    (lambda db: db.remove_edge_property(0, 0), "key"),
    (lambda db: db.create_edge(0, 0, 1), "edge_type"),
    (lambda db: db.create_node(["A"], [("k", 1)]), "properties"),
    (lambda db: db.create_edge(0, 0, "T", 1), "properties"),
    (lambda db: db.set_node_property(0, "k"), "value"),
])
def test_other_argument_errors_name_the_argument(call, arg):
    db = K()
    db.create_node([])
    db.create_edge(0, 0, "T")
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(db)


def test_index_objects_are_accepted_as_ids():
    db = K()
    db.create_node([])
    db.create_node([])
    assert db.get_node(Index(1)).id == 1
    assert db.create_edge(Index(1), Index(0), "T").target_id == 0


# ---- A failed log append ----

FAILING_LOG = textwrap.dedent("""
    import os, resource, signal, sys, time, korvane
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    path = sys.argv[1]
    db = korvane.KorvaneDB(path)
    a = db.create_node(["A"], {"v": 0}).id
    b = db.create_node(["B"], {"v": 0}).id
    e = db.create_edge(a, b, "T", {"w": 0}).id
    db.close()
    log = sorted(os.listdir(os.path.join(path, "wal")))[-1]
    size = os.path.getsize(os.path.join(path, "wal", log))
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))  # the log cannot grow

    def state():
        return (db.node_count, db.edge_count, db.get_node(a).properties(), db.get_node(b).properties(),
                db.get_edge(e).properties() if db.get_edge(e) else None)

    first = None
    for i in range(1, 20000):  # writes are buffered: the append fails once the buffer goes out
        try:
            db.set_node_property(a, "v", i)
        except RuntimeError as x:
            first = (str(x), i, db.get_node(a)["v"].as_int())
            break
    print(repr(first))
    time.sleep(0.15)  # past the log's sync interval: from now on every call goes to the file
    calls = [lambda: db.create_node(["C"]), lambda: db.create_node(["C"], {"k": 1}),
             lambda: db.create_edge(a, b, "U"), lambda: db.create_edge(a, b, "U", {"k": 1}),
             lambda: db.set_node_property(b, "v", 9), lambda: db.set_edge_property(e, "w", 9),
             lambda: db.remove_node_property(b, "v"), lambda: db.remove_edge_property(e, "w"),
             lambda: db.delete_edge(e), lambda: db.delete_node(b)]
    for call in calls:
        before = state()
        try:
            call()
            print("ok")
        except RuntimeError as x:
            print(repr((str(x), state() == before)))
""")


def test_a_failed_log_append_raises_and_changes_nothing(tmp_path):
    out = subprocess.run([sys.executable, "-c", FAILING_LOG, str(tmp_path / "db")], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    message, at, stored = eval(lines[0])
    assert message.startswith("I/O error: ") and stored == at - 1  # the failed set left the old value
    assert len(lines) == 11
    for line in lines[1:]:
        assert line != "ok"
        message, unchanged = eval(line)
        assert message.startswith("I/O error: ") and unchanged


# ---- Python code run by a conversion may use the database ----

class CallsBack:
    """An integer-like value whose conversion uses the database it is being stored into."""

    def __init__(self, db):
        self.db = db

    def __index__(self):
        made = self.db.create_node(["Inner"], {"k": 1})
        self.db.set_node_property(made.id, "k", 2)
        return made.id


def test_conversions_run_before_the_database_is_locked():
    db = K()
    n = db.create_node([])
    db.set_node_property(n.id, "v", CallsBack(db))  # node 1 is made while the value converts
    outer = db.create_node(["Outer"], {"v": CallsBack(db)})  # node 2 inside, then the outer one
    e = db.create_edge(n.id, outer.id, "T", {"w": CallsBack(db)})
    assert db.get_node(n.id)["v"].as_int() == 1
    assert (outer.id, outer["v"].as_int(), e["w"].as_int()) == (3, 2, 4)
    assert [sorted(db.get_node(i).labels) for i in range(5)] == [[], ["Inner"], ["Inner"], ["Outer"], ["Inner"]]
    assert db.get_node(4).properties() == {"k": 2}


def test_many_distinct_keys_stay_apart():
    # Interned keys (as dict literals give) and keys built at run time, more than any cache holds.
    db = K()
    names = [sys.intern(f"key{i}") for i in range(300)] + [f"dyn{i}" for i in range(300)]
    for round_ in range(2):
        for i, name in enumerate(names):
            n = db.create_node([], {name: i})
            e = db.create_edge(n.id, n.id, name, {name: -i})
            assert (n.properties(), e.edge_type, e.properties()) == ({name: i}, name, {name: -i})
    assert db.get_node(len(names) + 5).properties() == {names[5]: 5}
    assert db.get_edge(7).edge_type == names[7]


def test_counts_stay_exact_through_deletes_and_reopening(tmp_path):
    # The counts are kept as counters, not scans: after a seeded mix of creations and deletions,
    # and again after the log is replayed, they must equal what a scan of every id finds.
    import random

    path = str(tmp_path / "db")
    rng = random.Random(5)
    db = K(path)
    for _ in range(300):
        n = db.node_count
        choice = rng.randrange(4)
        if choice == 0 or n < 2:
            db.create_node(["A"], {"k": rng.randrange(10)})
        elif choice == 1:
            a, b = rng.randrange(300), rng.randrange(300)
            if db.get_node(a) and db.get_node(b):
                db.create_edge(a, b, "T", {"w": 1.5})
        elif choice == 2:
            db.delete_node(rng.randrange(300))
        else:
            db.delete_edge(rng.randrange(300))

    def scanned(d):
        return (sum(d.get_node(i) is not None for i in range(400)), sum(d.get_edge(i) is not None for i in range(400)))

    expected = scanned(db)
    assert (db.node_count, db.edge_count) == expected
    assert (db.stats().node_count, db.stats().edge_count) == expected
    db.close()
    reopened = K(path)
    assert (reopened.node_count, reopened.edge_count) == scanned(reopened) == expected
