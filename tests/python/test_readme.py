"""The README's query examples run as shown: every Python block of its "Queries" section runs in
order in one namespace, and each statement marked "# -> value" (on its last line, or on a comment
line right after it) gives that value."""

import ast
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXPECTED = re.compile(r"#\s*->\s*(.+)$")


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def expectation(lines, statement):
    """The value the statement is marked with, or None."""
    last = lines[statement.end_lineno - 1]
    found = EXPECTED.search(last[statement.end_col_offset:])
    following = lines[statement.end_lineno] if statement.end_lineno < len(lines) else ""
    if not found and following.lstrip().startswith("#"):
        found = EXPECTED.search(following)
    return ast.literal_eval(found.group(1).strip()) if found else None


def run_block(source, namespace):
    lines = source.splitlines()
    checked = 0
    for statement in ast.parse(source).body:
        expected = expectation(lines, statement)
        if expected is None:
            exec(compile(ast.Module([statement], []), str(README), "exec"), namespace)
            continue
        assert isinstance(statement, ast.Expr), ast.unparse(statement)
        value = eval(compile(ast.Expression(statement.value), str(README), "eval"), namespace)
        assert value == expected, ast.unparse(statement)
        checked += 1
    return checked


def test_the_query_examples_run_as_shown(capsys):
    blocks = python_blocks(section(README.read_text(encoding="utf-8"), "Queries"))
    assert len(blocks) >= 3
    namespace = {}
    checked = 0
    for i, block in enumerate(blocks):
        checked += run_block(block, namespace)
        if i == 0:
            # The first block prints its rows.
            assert capsys.readouterr().out == "Cid 2\nAnn 1\nBob 1\n"
    assert checked >= 4
