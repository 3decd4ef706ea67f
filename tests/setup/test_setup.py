"""The set-up made by scripts/run: every job runs inside the virtual environment at the checkout's
root, and the example job works from a fresh copy of the checkout with the system's own
interpreter when the system marks it as externally managed (pip refuses to install into it)."""

import os
import shutil
import subprocess
import sys
import sysconfig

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
