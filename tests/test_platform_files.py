"""The file interface under the credential code (shared/platform/files.hpp),
driven directly on this system by tests/platform/files_check.cpp: private
files and folders, the publication that never replaces, the key-creation
lock held by another process and by this one, and the temporaries of a
file being replaced (claimed, cleaned up, renamed while claimed).

The same driver builds for Windows, where it runs under wine."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ["tests/platform/files_check.cpp", "shared/platform/files_posix.cpp", "shared/platform/files_common.cpp"]
SANITIZED = os.environ.get("CORVANE_SANITIZER_RUN") == "1"


@pytest.fixture(scope="module")
def files_check(tmp_path_factory):
    program = tmp_path_factory.mktemp("files_check") / "files_check"
    flags = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"] if SANITIZED else []
    # The compiler itself runs without the sanitizer runtimes of this run.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-Wall", "-Wextra", "-Werror", *flags,
                    "-I", str(ROOT / "shared/platform"), *(str(ROOT / s) for s in SOURCES), "-lsodium",
                    "-o", str(program)], check=True, env=env)
    return program


def test_the_file_interface_keeps_its_promises_with_the_lock_held_by_another_process(files_check, tmp_path):
    folder = tmp_path / "corvane"
    holder = subprocess.Popen([files_check, "hold", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().split() == ["locked", str(holder.pid)]
        run = subprocess.run([files_check, "run", folder], capture_output=True, text=True, timeout=60)
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    lines = run.stdout.splitlines()
    assert [line for line in lines if not line.startswith(("ok ", "holder "))] == [], run.stdout + run.stderr
    assert run.returncode == 0 and lines[-1] == "ok the file holds the new text, the temporary is gone", run.stderr
    # The kernel's list of locks names the holder (elsewhere "holder 0": unknown).
    if sys.platform.startswith("linux"):
        assert "holder %d" % holder.pid in lines
    assert sorted(p.name for p in folder.iterdir()) == [
        "credential.key", "own", "secret.json", "secret.json.0123456789abcdeg.tmp"]
