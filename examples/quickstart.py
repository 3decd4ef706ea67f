"""A first look at korvane: a small graph in memory, then the same graph kept at a path."""
import tempfile

import korvane

print("korvane", korvane.__version__)

db = korvane.KorvaneDB()  # in memory
alice = db.create_node(["Person"], {"name": "Alice", "age": 34})
bob = db.create_node(["Person"], {"name": "Bob"})
knows = db.create_edge(alice.id, bob.id, "KNOWS", {"since": 2019})
db.set_node_property(bob.id, "age", 29)
print(alice, knows)
print(db.get_node(bob.id).properties())
print(db.stats())

with tempfile.TemporaryDirectory() as path:
    with korvane.KorvaneDB(path) as persistent:  # every direct write is logged under path/wal
        a = persistent.create_node(["City"], {"name": "Oslo"})
        b = persistent.create_node(["City"], {"name": "Bergen"})
        persistent.create_edge(a.id, b.id, "ROAD", {"km": 463.0})
    del persistent  # while it lives, opening the path again returns this same database
    reopened = korvane.KorvaneDB.open(path)  # replays the log
    print("after reopening:", reopened.node_count, "nodes,", reopened.edge_count, "edge")
    print(reopened.get_edge(0).properties())
    reopened.close()
