"""Explicit transactions from Python: KorvaneDB.begin_transaction and korvane.Transaction, their
guards, the context manager, what closing the database and collecting a transaction do, and
parameters converted before any lock."""

import gc
import inspect

import pytest

import korvane

SYNTAX_QUERY = "MATCH (n) RETRUN n"
SYNTAX_ERROR = ("syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |"
                + " " * 11 + "^" * 6)
QUERY = "MATCH (n) RETURN n"
NO_ACTIVE = "Invalid transaction state: No active transaction"
NOT_ACTIVE = "Invalid transaction state: Transaction is not active"


@pytest.fixture
def db():
    return korvane.KorvaneDB()


def raises_runtime(text, call, *args):
    with pytest.raises(RuntimeError) as e:
        call(*args)
    assert str(e.value) == text
    return e.value


# ---- The class surface ----

def test_class_and_members(db):
    tx = db.begin_transaction()
    T = type(tx)
    assert T.__name__ == "Transaction" and T.__module__ == "builtins"
    assert not hasattr(korvane, "Transaction")
    with pytest.raises(TypeError):
        T()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (T,), {})
    doc = T.__doc__
    assert doc.startswith("Transaction wrapper.\n\nUse this as a context manager for transactional operations:\n")
    assert "with db.begin_transaction() as tx:" in doc and "tx.commit()" in doc
    # The docstring ends with what is isolated until commit, then with what is not isolated.
    paragraphs = doc.split("\n\n")
    assert paragraphs[-2] == "Changes are isolated until commit and automatically rolled back on exception."
    assert paragraphs[-1].startswith("Only the existence of nodes and edges is isolated: properties and labels")

    members = [
        ("commit", "($self)", "Commit the transaction.\n\nMakes all changes permanent. Raises an error if the "
                              "transaction is\nalready completed or if there's a write-write conflict."),
        ("rollback", "($self)", "Rollback the transaction.\n\nDiscards all changes made within this transaction."),
        ("execute", "($self, query, params=None)", "Execute a query within this transaction.\n\nAll queries "
                    "executed through this method see the same snapshot\nand their changes are isolated until commit."),
        ("__enter__", "($self)", None),
        ("__exit__", "($self, exc_type, _exc_val, _exc_tb)", None),
    ]
    for name, signature, text in members:
        assert getattr(T, name).__text_signature__ == signature
        assert getattr(T, name).__doc__ == text
    assert T.is_active.__doc__ == "Check if transaction is active."
    methods = [n for n in vars(T) if callable(getattr(T, n)) and (not n.startswith("__") or n in ("__enter__", "__exit__"))]
    assert methods == ["commit", "rollback", "execute", "__enter__", "__exit__"]

    K = korvane.KorvaneDB
    assert K.begin_transaction.__text_signature__ == "($self)"
    assert K.begin_transaction.__doc__.startswith(
        "Begin a transaction.\n\nReturns a Transaction object that can be used as a context manager.\nThe "
        "transaction provides snapshot isolation - all queries within the\ntransaction see a consistent view of "
        "the database.\n\nExample:\n")
    order = list(vars(K))
    assert order.index("remove_edge_property") + 1 == order.index("begin_transaction") == order.index("stats") - 1
    assert str(inspect.signature(tx.execute)) == "(query, params=None)"


# ---- States and guards ----

@pytest.mark.parametrize("finish, status", [("commit", "committed"), ("rollback", "rolled_back")])
def test_a_finished_transaction_refuses_everything(db, finish, status):
    tx = db.begin_transaction()
    assert repr(tx) == str(tx) == "Transaction(status=active)" and tx.is_active is True
    assert getattr(tx, finish)() is None
    assert repr(tx) == f"Transaction(status={status})" and tx.is_active is False
    for again in ("commit", "rollback"):
        raises_runtime("Transaction already completed", getattr(tx, again))
    raises_runtime("Cannot execute on completed transaction", tx.execute, QUERY)
    # The completed guard comes before the parameters are looked at, after their type.
    raises_runtime("Cannot execute on completed transaction", tx.execute, QUERY, {"p": object()})
    with pytest.raises(TypeError, match="params"):
        tx.execute(QUERY, [1])
    assert tx.__exit__(None, None, None) is False
    assert repr(tx) == f"Transaction(status={status})"


def test_transactions_of_one_database_are_independent(db):
    a, b = db.begin_transaction(), db.begin_transaction()
    a.commit()
    assert b.is_active
    b.rollback()
    c = db.begin_transaction()
    assert a.is_active is False and b.is_active is False and c.is_active is True


def test_queries_report_their_own_errors_and_leave_the_transaction_active(db):
    tx = db.begin_transaction()
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY)
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY, {})
    with pytest.raises(TypeError, match="query"):
        tx.execute(1)
    with pytest.raises(TypeError, match="params"):
        tx.execute(QUERY, params=[("a", 1)])
    with pytest.raises(ValueError, match="Unsupported Python type: object"):
        tx.execute(QUERY, {"p": object()})
    with pytest.raises(TypeError):
        tx.execute(QUERY, {1: 2})
    assert tx.is_active
    tx.commit()


# ---- The context manager ----

def test_with_block_commits_on_success_and_rolls_back_on_an_exception(db):
    with db.begin_transaction() as tx:
        assert tx.is_active
    assert repr(tx) == "Transaction(status=committed)"

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with db.begin_transaction() as tx:
            raise Boom()
    assert repr(tx) == "Transaction(status=rolled_back)"

    # A block that finishes the transaction itself leaves nothing for the exit to do.
    with db.begin_transaction() as tx:
        tx.rollback()
    assert repr(tx) == "Transaction(status=rolled_back)"
    with pytest.raises(Boom):
        with db.begin_transaction() as tx:
            tx.commit()
            raise Boom()
    assert repr(tx) == "Transaction(status=committed)"


# ---- Closing the database and abandoned transactions ----

def test_closing_the_database_rolls_back_an_open_transaction(tmp_path):
    db = korvane.KorvaneDB(str(tmp_path / "db"))
    tx = db.begin_transaction()
    db.close()
    # Still active as Python sees it, but the engine rolled it back: it runs no more queries and
    # its commit fails; after that the session holds no transaction.
    raises_runtime(NOT_ACTIVE, tx.execute, QUERY)
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY)
    raises_runtime(NOT_ACTIVE, tx.commit)
    assert tx.is_active and repr(tx) == "Transaction(status=active)"
    raises_runtime(NO_ACTIVE, tx.commit)
    raises_runtime(NO_ACTIVE, tx.rollback)
    # Without an engine transaction its queries fail: they never run, or write, on their own.
    db.create_node(["P"])
    raises_runtime(NO_ACTIVE, tx.execute, "INSERT (:P)")
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY)
    assert db.node_count == 1
    with pytest.raises(RuntimeError, match="No active transaction"):
        with tx:
            pass


def test_a_transaction_keeps_its_database_alive_and_can_be_collected_while_active():
    db = korvane.KorvaneDB()
    tx = db.begin_transaction()
    del db
    gc.collect()
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY)
    tx.commit()
    # Dropping active transactions, the last holders of their database, rolls each back and then
    # closes the database.
    db = korvane.KorvaneDB()
    txs = [db.begin_transaction() for _ in range(10)]
    del db
    del txs
    gc.collect()


# ---- Parameters are converted before any lock ----

class Reentrant:
    """A parameter value whose conversion runs the transaction's own members."""

    def __init__(self, tx):
        self.tx, self.seen = tx, []

    def __index__(self):
        for call in (lambda: self.tx.execute(SYNTAX_QUERY), lambda: self.tx.is_active):
            try:
                self.seen.append(call())
            except RuntimeError as e:
                self.seen.append(str(e))
        return 7


def test_parameter_conversion_may_use_the_same_transaction(db):
    tx = db.begin_transaction()
    p = Reentrant(tx)
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY, {"p": p})
    assert p.seen == [SYNTAX_ERROR, True]
    # commit is an exclusive member: run from inside execute's conversion it is refused, not
    # deadlocked.
    class Commits:
        def __index__(self):
            with pytest.raises(RuntimeError, match="in use"):
                tx.commit()
            return 1
    raises_runtime(SYNTAX_ERROR, tx.execute, SYNTAX_QUERY, {"p": Commits()})
    assert tx.is_active
    tx.rollback()
