"""The graph image a close writes: the next opening loads it and replays only the log after it,
writes after it survive a process death, and a damaged image is never loaded in part."""

import gc
import logging
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvane

K = korvane.KorvaneDB


def run(code, *args, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                         text=True, timeout=timeout)
    return out.returncode, out.stdout, out.stderr


# Past the 4 MiB of log after which a close writes the image: nodes with a name and an age,
# edges with a weight, and the highest node deleted (its id must not be handed out again).
LOAD = """
def load(db):
    for i in range(3000):
        db.create_node(["P"] if i % 2 else ["P", "Q"], {"name": f"p{i}", "age": i % 90})
    for i in range(100000):
        db.create_edge(i % 3000, (i * 7 + 1) % 3000, "K" if i % 3 else "L", {"w": i / 4})
    db.delete_node(2999)
"""
exec(LOAD)


def contents(db):
    nodes = [db.get_node(i) for i in range(3001)]
    edges = [db.get_edge(i) for i in range(100001)]
    return ([None if n is None else (sorted(n.labels), sorted((k, repr(v)) for k, v in n.properties().items()))
             for n in nodes],
            [None if e is None else (e.source_id, e.target_id, e.edge_type,
                                     sorted((k, repr(v)) for k, v in e.properties().items())) for e in edges])


def loaded(tmp_path):
    path = tmp_path / "db"
    code, _, err = run("import sys, korvane\n" + LOAD + "db = korvane.KorvaneDB(sys.argv[1])\nload(db)\ndb.close()\n",
                       path)
    assert code == 0, err
    return path


def test_a_closed_database_reopens_from_its_image_with_the_same_graph_and_ids(tmp_path):
    path = loaded(tmp_path)
    wal = path / "wal"
    assert (wal / "graph.image").exists()
    # The log it covers is gone: what is left is what followed the last image (written while
    # open or by the close), less than the 4 MiB after which a close writes one.
    assert sum(p.stat().st_size for p in wal.glob("wal_*.log")) < 4 << 20
    expected = K()
    load(expected)  # noqa: F821 (defined by LOAD)
    db = K(str(path))
    assert contents(db) == contents(expected)
    # Comparisons tested where the values are stored read what the load put there.
    for q in ["MATCH (a)-[e:K]->(b) WHERE e.w > 9000.5 RETURN count(b) AS c",
              "MATCH (a)-[e]->(b) WHERE e.w = 250 RETURN count(b) AS c",
              "MATCH (n:P) WHERE n.age < 30 RETURN count(n) AS c"]:
        assert db.execute(q).to_list() == expected.execute(q).to_list(), q
    assert db.create_node([]).id == 3000 and db.create_edge(0, 1, "K").id == 100000


def test_writes_after_the_image_survive_a_process_that_never_closes(tmp_path):
    path = loaded(tmp_path)
    code, _, err = run("""
        import os, sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        n = db.create_node(["New"], {"x": 1})
        assert db.create_edge(0, n.id, "N").id == 100000
        db.set_node_property(1, "age", 1000)
        db.delete_node(2)
        os._exit(0)
    """, path)
    assert code == 0, err
    db = K(str(path))
    assert db.get_node(3000)["x"].as_int() == 1
    assert db.get_node(1)["age"].as_int() == 1000
    assert db.get_node(2) is None
    e = db.get_edge(100000)
    assert (e.source_id, e.target_id, e.edge_type) == (0, 3000, "N")


# A second session after the first image: 5,001 nodes past the 4 MiB that make its close write a
# newer image, 100 of them deleted again.
MORE = """
def more(db):
    for i in range(5001):
        db.create_node(["B"], {"pad": "p" * 1000})
    for i in range(3000, 3100):
        db.delete_node(i)
"""


@pytest.fixture(scope="module")
def imaged_twice(tmp_path_factory):
    """A database closed twice, each close writing its image; with the first image's bytes."""
    base = tmp_path_factory.mktemp("twice")
    path = loaded(base)
    first = (path / "wal" / "graph.image").read_bytes()
    code, _, err = run("import sys, korvane\n" + MORE + "db = korvane.KorvaneDB(sys.argv[1])\nmore(db)\ndb.close()\n",
                       path)
    assert code == 0, err
    assert (path / "wal" / "graph.image").read_bytes() != first
    return path, first


def tree(path):
    return {str(p.relative_to(path)): p.read_bytes() if p.is_file() else None for p in sorted(path.rglob("*"))}


def removed(wal, first):
    os.remove(wal / "graph.image")


def older_restored(wal, first):
    (wal / "graph.image").write_bytes(first)


def temporary_only(wal, first):
    os.rename(wal / "graph.image", wal / "graph.image.tmp")


def damaged(wal, first):
    data = bytearray((wal / "graph.image").read_bytes())
    data[len(data) // 2] ^= 0x01
    (wal / "graph.image").write_bytes(bytes(data))


POINT = r"byte \d+ of wal_\d{8}\.log"


@pytest.mark.parametrize("change, raised", [
    (removed, r'graph image ".*graph\.image" is missing: wal_\d{8}\.log follows an image covering up to ' + POINT),
    (older_restored, r'graph image ".*graph\.image" covers up to ' + POINT + r', but the log after it '
                     r'\(wal_\d{8}\.log\) starts from ' + POINT),
    (temporary_only, r'graph image ".*graph\.image" is missing \(".*graph\.image\.tmp", an image not known to be '
                     r'whole, is not read\): wal_\d{8}\.log follows an image covering up to ' + POINT),
    (damaged, r'graph image ".*graph\.image" is damaged: '),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_an_image_missing_older_or_damaged_fails_the_opening_and_changes_nothing(imaged_twice, tmp_path, change,
                                                                               raised, caplog):
    # Once written, the image is the only copy of the graph up to its cover: an opening without
    # it, or with one older than the log after it, would open a graph with writes lost or undone.
    # The files must stay as they are, so that they can be restored.
    source, first = imaged_twice
    path = tmp_path / "db"
    shutil.copytree(source, path)
    good = (path / "wal" / "graph.image").read_bytes()
    change(path / "wal", first)
    before = tree(path)
    with caplog.at_level(logging.WARNING, logger="korvane"):
        with pytest.raises(RuntimeError, match="Storage error: .*" + raised):
            K(str(path))
    gc.collect()
    assert tree(path) == before
    assert not [r.getMessage() for r in caplog.records if r.name == "korvane" and r.levelno >= logging.WARNING]
    # Restored, the image opens the whole graph: 2,999 nodes of the first session and 4,901 of
    # the second.
    (path / "wal" / "graph.image.tmp").unlink(missing_ok=True)
    (path / "wal" / "graph.image").write_bytes(good)
    db = K(str(path))
    assert db.node_count == 2999 + 4901
    assert db.get_node(3000) is None and db.get_node(8000)["pad"] is not None
