"""The set-up made by scripts/run: every job runs inside the virtual environment at the checkout's
root, and the example job works from a fresh copy of the checkout with the system's own
interpreter when the system marks it as externally managed (pip refuses to install into it).
Also what the package claims of the interpreters it supports: the module builds and works with
the newest other CPython found here, and its sources use only the interpreter's public API."""

import glob
import itertools
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
VENV = os.path.join(ROOT, ".venv")
SYSTEM_PYTHON = "/usr/bin/python3"
# Left in place when the check fails, for a look at what the copy did.
COPY = os.path.join(ROOT, "build", "setup-check")


def inside(path, folder):
    # The path itself is not resolved: an environment's bin/python links to its base interpreter.
    path = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    folder = os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


def test_jobs_run_in_the_checkouts_environment_with_the_module_installed_there():
    import korvane

    assert os.path.realpath(sys.prefix) == os.path.realpath(VENV)
    assert sys.prefix != sys.base_prefix
    assert os.path.realpath(os.environ.get("VIRTUAL_ENV", "")) == os.path.realpath(VENV)
    assert inside(shutil.which("python"), VENV)
    # Not a copy left in some global site-packages, nor the checkout's own folders.
    assert inside(korvane.__file__, sysconfig.get_paths()["platlib"])


def fake_tool(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


DEBIAN_DEFAULT = os.path.realpath("/usr/bin/python3")

# What the chosen interpreter reports (its file, version, has ensurepip, has Python.h), and the
# Debian packages scripts/run asks for, or the failure it stops with before asking for any.
INTERPRETER_CASES = [
    ("debian-default-bare", f"{DEBIAN_DEFAULT} 3.11 0 0", "python3-venv python3-dev", None),
    ("debian-default-no-headers", f"{DEBIAN_DEFAULT} 3.11 1 0", "python3-dev", None),
    ("debian-other-version", "/usr/bin/python3.99 3.99 0 1", "python3.99-venv", None),
    ("elsewhere-no-headers", "/opt/py/bin/python3.11 3.11 1 0", None, "has no Python.h"),
    ("elsewhere-no-ensurepip", "/opt/py/bin/python3.11 3.11 0 1", None, "cannot make a virtual environment"),
]


@pytest.mark.parametrize("facts, packages, failure", [c[1:] for c in INTERPRETER_CASES],
                         ids=[c[0] for c in INTERPRETER_CASES])
def test_debian_packages_asked_for_what_the_interpreter_lacks(tmp_path, facts, packages, failure):
    calls = tmp_path / "apt-calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    python = fake_tool(bin_dir, "python-under-test", f"echo '{facts}'")
    fake_tool(bin_dir, "dpkg-query", "echo 'install ok installed'")
    fake_tool(bin_dir, "dpkg", 'case "$2" in /usr/bin/*) exit 0 ;; *) exit 1 ;; esac')
    fake_tool(bin_dir, "sudo", 'exec "$@"')
    # The install is where the check ends: the run stops there.
    fake_tool(bin_dir, "apt-get", f'echo "$@" >> {calls}; [ "$1" = update ]')
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", PYTHON=python)

    run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run"), "example"], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    if failure:
        assert failure in run.stderr and not calls.exists()
    else:
        assert calls.read_text().splitlines() == ["update -qq", f"install -y -qq {packages}"]


def test_a_missing_interpreter_is_named():
    env = dict(os.environ, PYTHON="/nonexistent/python3")
    run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run"), "example"], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "PYTHON=/nonexistent/python3: no such interpreter" in run.stderr


def system_python_to_try():
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        pytest.skip(f"{SYSTEM_PYTHON} does not exist")
    managed = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import os, sysconfig; "
         "print(os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')))"],
        capture_output=True, text=True, check=True).stdout.strip()
    if managed != "True":
        pytest.skip(f"{SYSTEM_PYTHON} is not externally managed")
    if os.path.realpath(getattr(sys, "_base_executable", sys.executable)) == os.path.realpath(SYSTEM_PYTHON):
        pytest.skip(f"the test command itself runs on {SYSTEM_PYTHON}")
    return SYSTEM_PYTHON


def without_environment(environ):
    """The caller's environment as a new user has it: no virtual environment, /usr/bin first."""
    env = {k: v for k, v in environ.items() if k not in ("VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH")}
    path = [p for p in env.get("PATH", "").split(os.pathsep) if p and not inside(p, VENV)]
    env["PATH"] = os.pathsep.join(["/usr/bin"] + path)
    return env


def test_example_job_from_a_fresh_copy_on_the_externally_managed_system_interpreter():
    python = system_python_to_try()
    shutil.rmtree(COPY, ignore_errors=True)
    shutil.copytree(ROOT, COPY, symlinks=True, ignore=lambda folder, names: (
        [n for n in names if n in (".git", ".venv", "build")] if folder == ROOT else
        [n for n in names if n in ("__pycache__", ".hypothesis", ".pytest_cache")]))
    env = without_environment(os.environ)
    env["PYTHON"] = python

    run = subprocess.run(["bash", "scripts/run", "example"], cwd=COPY, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, f"stdout:\n{run.stdout[-6000:]}\nstderr:\n{run.stderr[-6000:]}"

    venv_python = os.path.join(COPY, ".venv", "bin", "python")
    made_with = subprocess.run(
        [venv_python, "-c", "import sys, korvane; print(sys.base_prefix); print(korvane.__file__)"],
        capture_output=True, text=True, check=True, env=env).stdout.split("\n")
    base_prefix = subprocess.run([python, "-c", "import sys; print(sys.prefix)"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    assert made_with[0] == base_prefix
    assert inside(made_with[1], os.path.join(COPY, ".venv"))
    shutil.rmtree(COPY)


# ---- Other interpreters ----

INTERPRETER_FACTS = (
    "import os, sys, sysconfig; print(sys.implementation.name, *sys.version_info[:2], "
    "int(os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))))")


def interpreters_on_this_machine():
    """Every interpreter found in pyenv's versions and as python3.X on PATH, as
    {path: (implementation, major, minor, has Python.h)}; those that do not run are left out
    (a pyenv shim for a version that is not selected, say)."""
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = set(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")))
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        found.update(glob.glob(os.path.join(folder, "python3.[0-9]*")))
    facts = {}
    for path in sorted(found):
        if not re.search(r"python3(\.\d+)?$", path):
            continue  # python3.12-config and the like
        try:
            run = subprocess.run([path, "-c", INTERPRETER_FACTS], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        words = run.stdout.split()
        if run.returncode == 0 and len(words) == 4:
            facts[path] = (words[0], int(words[1]), int(words[2]), words[3] == "1")
    return facts


def newest_other_cpython():
    """The newest CPython of 3.12 or later other than the one running this, with its headers."""
    ours = sys.version_info[:2]
    others = {p: f for p, f in interpreters_on_this_machine().items()
              if f[0] == "cpython" and f[1:3] >= (3, 12) and f[1:3] != ours}
    usable = {p: f for p, f in others.items() if f[3]}
    if not usable:
        without = ", ".join(f"{p} ({f[1]}.{f[2]})" for p, f in others.items())
        pytest.skip(f"no CPython of 3.12 or later other than {ours[0]}.{ours[1]} with its headers on this machine"
                    + (f" (without Python.h: {without})" if without else ""))
    return max(usable.items(), key=lambda item: item[1][1:3])


# A little of everything whose code depends on the interpreter's version: conversions both ways,
# a transaction, a query, the properties dict, an algorithm's result dict, an asynchronous query
# delivered to its loop, the log reopened, and an exit with a loop thread still awaiting queries.
SMOKE = """
    import asyncio, os, sys, threading
    import korvane
    assert os.path.dirname(korvane.__file__) == sys.argv[1], korvane.__file__
    db = korvane.KorvaneDB(sys.argv[2])
    a = db.create_node(["P"], {"name": "Ann", "n": 1, "xs": [1.5, "two"]}).id
    b = db.create_node(["P"], {"name": "Bo"}).id
    db.create_edge(a, b, "KNOWS", {"w": 0.5})
    with db.begin_transaction() as tx:
        tx.execute("INSERT (:Q {k: 7})")
    print(db.execute("MATCH (p:P) RETURN p.name ORDER BY p.name").to_list())
    print(db.get_node(a).properties())
    print(sorted(db.algorithms.connected_components().values()))
    async def main():
        return (await db.execute_async("MATCH (n) WHERE n.k = $k RETURN count(n)", {"k": 7})).rows()
    print(asyncio.run(main()))
    db.close()
    db = korvane.KorvaneDB(sys.argv[2])
    print(db.node_count, db.edge_count)
    async def forever():
        while True:
            await asyncio.gather(*(db.execute_async("MATCH (a), (b) RETURN count(b)") for _ in range(50)))
    threading.Thread(target=lambda: asyncio.run(forever()), daemon=True).start()
"""

SMOKE_OUTPUT = [
    "[{'p.name': 'Ann'}, {'p.name': 'Bo'}]",
    "{'n': 1, 'name': 'Ann', 'xs': [1.5, 'two']}",
    "[0, 0, 1]",
    "[[1]]",
    "3 1",
]


def installed_builds_compilers():
    """CC and CXX as the installed module's build had them: the build backend takes them from the
    interpreter's configuration unless they are set. The compiler cache tells compilers apart by
    name, so only the same names let this build reuse that one's objects."""
    env = dict(os.environ)
    for var in ("CC", "CXX"):
        leading = list(itertools.takewhile(lambda w: not w.startswith("-"),
                                           (sysconfig.get_config_var(var) or "").split()))
        if var not in env and leading:
            env[var] = " ".join(leading)
    return env


def test_the_module_builds_and_works_with_the_newest_other_cpython(tmp_path):
    python, (_, major, minor, _) = newest_other_cpython()
    # Its own build folder, kept from run to run, as deep in the checkout as the installed
    # module's: what that build compiled alike (the layers below the module) comes from the
    # compiler cache.
    build = os.path.join(ROOT, "build", f"setup-cp{major}{minor}")
    env = installed_builds_compilers()
    jobs = str(len(os.sched_getaffinity(0)))
    configure = subprocess.run(
        ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DKORVANE_WERROR=ON",
         "-DKORVANE_BUILD_TESTS=OFF", "-DKORVANE_BUILD_MODULE=ON", f"-DPython_EXECUTABLE={python}"],
        env=env, capture_output=True, text=True, timeout=600)
    assert configure.returncode == 0, configure.stdout[-3000:] + configure.stderr[-3000:]
    made = subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "korvane"], env=env,
                          capture_output=True, text=True, timeout=3000)
    assert made.returncode == 0, f"{python}:\n{made.stdout[-6000:]}{made.stderr[-3000:]}"

    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONHOME")}
    env["PYTHONPATH"] = build
    smoke = subprocess.run([python, "-c", textwrap.dedent(SMOKE), build, str(tmp_path / "db")], cwd=tmp_path,
                           env=env, capture_output=True, text=True, timeout=300)
    assert (smoke.returncode, smoke.stderr) == (0, ""), f"{python}: {smoke.stderr[-3000:]}"
    assert smoke.stdout.splitlines() == SMOKE_OUTPUT


# Private names of the interpreter (_PyDict_NewPresized, _Py_IsFinalizing, ...) may be gone or
# changed in the next release; the module uses the public API alone.
PRIVATE_NAME = re.compile(r"\b_Py[A-Za-z0-9_]*")


def test_the_module_uses_no_private_name_of_the_interpreter():
    sources = glob.glob(os.path.join(ROOT, "python", "**", "*.[ch]pp"), recursive=True)
    assert len(sources) > 10
    used = []
    for path in sources:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                used += [f"{os.path.relpath(path, ROOT)}:{number}: {name}" for name in PRIVATE_NAME.findall(line)]
    assert used == []
