"""korvane.Node and korvane.Edge: immutable copies of one element, their members and text forms."""

import pytest

import korvane


@pytest.fixture
def db():
    return korvane.KorvaneDB()


# ---- Surfaces ----

NODE_MEMBERS = [
    ("get", "($self, key)", "Get a property value."),
    ("properties", "($self)", "Get all properties as a dictionary.\n\n"),
    ("has_label", "($self, label)", "Check if node has a label."),
]
EDGE_MEMBERS = [
    ("get", "($self, key)", "Get a property value."),
    ("properties", "($self)", "Get all properties as a dictionary.\n\n"),
]
NODE_ATTRIBUTES = {"id": "Get the node ID.", "labels": "Get the node labels."}
EDGE_ATTRIBUTES = {"id": "Get the edge ID.", "edge_type": "Get the edge type.", "source_id": "Get the source node ID.",
                   "target_id": "Get the target node ID."}


@pytest.mark.parametrize("cls, doc, members, attributes", [
    (korvane.Node, "Python-wrapped Node.", NODE_MEMBERS, NODE_ATTRIBUTES),
    (korvane.Edge, "Python-wrapped Edge.", EDGE_MEMBERS, EDGE_ATTRIBUTES),
])
def test_class_surface(cls, doc, members, attributes):
    assert cls.__doc__ == doc
    for name, signature, text in members:
        member = getattr(cls, name)
        assert member.__text_signature__ == signature
        if text.endswith("\n\n"):  # a paragraph on the errors follows
            assert member.__doc__.startswith(text) and "memory" in member.__doc__
        else:
            assert member.__doc__ == text
    for name, text in attributes.items():
        assert getattr(cls, name).__doc__ == text
    public = {n for n in vars(cls) if not n.startswith("__")}
    assert public == {m[0] for m in members} | set(attributes)
    assert not hasattr(cls, "__eq__") or cls.__eq__ is object.__eq__
    assert cls.__hash__ is object.__hash__


def test_an_edge_has_no_labels_and_a_node_no_type(db):
    n = db.create_node(["A"])
    e = db.create_edge(n.id, n.id, "T")
    for name in ("labels", "has_label"):
        assert not hasattr(e, name)
    for name in ("edge_type", "source_id", "target_id"):
        assert not hasattr(n, name)


# ---- Node ----

def test_node_members(db):
    n = db.create_node(["Person"], {"name": "Ann", "age": 30, "tags": ["a", 1]})
    assert (n.id, n.labels) == (0, ["Person"])
    assert type(n.id) is int and type(n.labels) is list and n.labels is not n.labels
    assert n.properties() == {"name": "Ann", "age": 30, "tags": ["a", 1]}
    got = n.get("name")
    assert type(got) is korvane.Value and got.as_str() == "Ann"
    assert n.get("name") is not got  # a new wrapper each time
    assert n["age"].as_int() == 30 and n.get(key="age").as_int() == 30
    assert str(n["tags"]) == 'List([String("a"), Int64(1)])'
    assert n.get("missing") is None
    assert ("name" in n, "missing" in n) == (True, False)
    assert (n.has_label("Person"), n.has_label("person"), n.has_label(label="Person")) == (True, False, True)


def test_missing_property_raises_key_error_with_the_key_as_given(db):
    n = db.create_node([])
    e = db.create_edge(n.id, n.id, "T")
    for element in (n, e):
        for key in ("missing", "it's \"quoted\"\n", "é\0"):
            with pytest.raises(KeyError) as info:
                element[key]
            assert info.value.args == (f"Property '{key}' not found",)


@pytest.mark.parametrize("use", [
    lambda x: x.get(1), lambda x: x[1], lambda x: 1 in x, lambda x: x[None], lambda x: b"k" in x,
    lambda x: x.get(), lambda x: x.get("k", "extra"),
])
def test_keys_must_be_str(db, use):
    n = db.create_node(["A"])
    for element in (n, db.create_edge(n.id, n.id, "T")):
        with pytest.raises(TypeError):
            use(element)
    with pytest.raises(TypeError, match="'label'"):
        n.has_label(1)


# label -> how the quoted-list form of the repr writes it
QUOTED = {
    "Person": '"Person"', "Admin": '"Admin"', 'a"b\\c': '"a\\"b\\\\c"', "t\tn\nr\r0\0": '"t\\tn\\nr\\r0\\0"',
    "e\u0301": '"e\\u{301}"', "\u200b": '"\\u{200b}"', "ü": '"ü"', "it's": '"it\'s"',
}


@pytest.mark.parametrize("labels", [[], ["Person"], ["Person", "Admin"], list(QUOTED)])
def test_node_text_forms(db, labels):
    n = db.create_node(labels, {"secret": 1})
    assert sorted(n.labels) == sorted(labels)  # in the store's order, which is unspecified
    assert str(n) == "(:" + ":".join(n.labels) + " {id: 0})"
    assert repr(n) == "Node(id=0, labels=[" + ", ".join(QUOTED[x] for x in n.labels) + "], properties={...})"


def test_node_text_forms_fixed_cases(db):
    assert (str(db.create_node([])), repr(db.get_node(0))) == ("(: {id: 0})", "Node(id=0, labels=[], properties={...})")
    n = db.create_node(["Person"], {"a": 1})
    assert (str(n), repr(n)) == ("(:Person {id: 1})", 'Node(id=1, labels=["Person"], properties={...})')


# ---- Edge ----

def test_edge_members(db):
    a, b = db.create_node([]), db.create_node([])
    e = db.create_edge(a.id, b.id, "KNOWS", {"since": 2020, "w": 0.5})
    assert (e.id, e.edge_type, e.source_id, e.target_id) == (0, "KNOWS", 0, 1)
    assert e.properties() == {"since": 2020, "w": 0.5}
    assert e["w"].as_float() == 0.5 and e.get("since").as_int() == 2020 and e.get("x") is None
    assert ("w" in e, "x" in e) == (True, False)


@pytest.mark.parametrize("edge_type, text, rep", [
    ("KNOWS", "()-[:KNOWS]->() (id=0)", "Edge(id=0, type='KNOWS', source=1, target=0)"),
    ("it's", "()-[:it's]->() (id=0)", "Edge(id=0, type='it's', source=1, target=0)"),  # not escaped
    ("", "()-[:]->() (id=0)", "Edge(id=0, type='', source=1, target=0)"),
])
def test_edge_text_forms(db, edge_type, text, rep):
    db.create_node([])
    db.create_node([])
    e = db.create_edge(1, 0, edge_type)
    assert (str(e), repr(e)) == (text, rep)
    assert (str(db.get_edge(0)), repr(db.get_edge(0))) == (text, rep)


# ---- Copies, not views ----

def test_objects_are_copies_taken_at_the_call(db):
    n = db.create_node(["A"], {"k": 1})
    m = db.create_node([])
    e = db.create_edge(n.id, m.id, "T", {"w": 1})
    read_n, read_e = db.get_node(n.id), db.get_edge(e.id)
    db.set_node_property(n.id, "k", 2)
    db.set_edge_property(e.id, "w", 2)
    db.set_node_property(n.id, "new", 3)
    for node in (n, read_n):
        assert node.properties() == {"k": 1} and node["k"].as_int() == 1 and "new" not in node
    for edge in (e, read_e):
        assert edge.properties() == {"w": 1}
    assert db.get_node(n.id).properties() == {"k": 2, "new": 3}
    db.delete_node(n.id)
    assert (n.id, n.labels, n.has_label("A"), str(n)) == (0, ["A"], True, "(:A {id: 0})")
    assert (e.id, e.edge_type, repr(e)) == (0, "T", "Edge(id=0, type='T', source=0, target=1)")
    del db
    assert n["k"].as_int() == 1  # it holds no database


class _Key(str):
    """A str subclass whose instances are all one key, so a dict can hold that text twice."""

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("labels, props", [
    ([], None),
    (["Person"], {"name": "a", "age": 3}),
    (("B", "A", "B"), {"z": [1, "x"], "a": None, "m": {"k": 1.5}}),
    (["A"], {_Key("x"): 1, _Key("x"): 2}),  # the later of two equal texts is what is stored
])
def test_a_created_element_is_what_a_read_returns(db, labels, props):
    n = db.create_node(labels, props)
    read = db.get_node(n.id)
    assert (n.id, n.labels, n.properties(), str(n), repr(n)) == \
        (read.id, read.labels, read.properties(), str(read), repr(read))
    e = db.create_edge(n.id, n.id, "T", props)
    read = db.get_edge(e.id)
    assert (e.id, e.edge_type, e.properties(), repr(e)) == (read.id, read.edge_type, read.properties(), repr(read))


def test_a_creation_whose_properties_do_not_convert_writes_nothing(db):
    a = db.create_node(["A"])
    for bad in ({"ok": 1, "bad": object()}, {1: "not a str key"}):
        with pytest.raises((ValueError, TypeError)):
            db.create_node(["A"], bad)
        with pytest.raises((ValueError, TypeError)):
            db.create_edge(a.id, a.id, "T", bad)
    assert (db.node_count, db.edge_count) == (1, 0)
    # No id was used up either.
    assert db.create_node(["A"]).id == a.id + 1 and db.create_edge(a.id, a.id, "T").id == 0


def test_properties_dict_is_new_each_call(db):
    n = db.create_node([], {"a": [1]})
    first = n.properties()
    first["a"].append(2)
    first["b"] = 0
    assert n.properties() == {"a": [1]}


def test_an_element_is_not_a_sequence_or_mapping_of_itself(db):
    # Neither converts as a value: a node is no sequence (no item access by index) and no dict.
    n = db.create_node([])
    with pytest.raises(ValueError, match="Unsupported Python type: Node"):
        db.set_node_property(n.id, "k", n)
    with pytest.raises(ValueError, match="Unsupported Python type: Edge"):
        db.set_node_property(n.id, "k", [db.create_edge(n.id, n.id, "T")])
    with pytest.raises(TypeError):
        len(n)
