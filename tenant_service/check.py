"""Checks a code answer before it is given: it runs, on stand-ins of the
notebook's data, in a process of its own, and does what a notebook answer
may do.

The stand-ins come from the request's own description of the notebook
(names, types, every frame's columns and dtypes; no values are ever sent,
and none are needed): frames with the same columns and dtypes and a handful
of made-up rows (``check_child.stand_in``).  The answer is rejected when it
does not parse; raises; gives a result that is all NaN or empty; changes
nothing where the request asks for a change; rebinds a frame of the
notebook that the request does not ask to change; never uses a frame the
request names; reads a file the request does not name.

The run is walled in: a separate process (``check_child.py``) in a fresh
temporary folder, with limits on memory, CPU time, file size and open files,
an audit hook that refuses sockets, processes and files outside the folder,
inside a network namespace of its own where the system allows one (Linux's
``unshare``), killed with its whole process group after ``TIMEOUT`` seconds.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .request import Request, notebook_names

CHILD = Path(__file__).resolve().parent / "check_child.py"
TIMEOUT = 30.0
# The verdict line is short; anything longer is not the child's.
_MAX_OUTPUT = 1 << 16


@dataclass(frozen=True)
class Verdict:
    ok: bool
    problem: str = ""
    # 0: does not parse, 1: does not run, 2: runs but does the wrong thing,
    # 3: passes. The best candidate is the one of the highest rank.
    rank: int = 0


_namespace_command: Optional[list] = None
_namespace_lock = threading.Lock()


def _isolating_prefix() -> list:
    """The command that runs the child in network and user namespaces of its
    own (no network at all, not even loopback), once it is known to work
    here; empty where the system does not allow it."""
    global _namespace_command
    with _namespace_lock:
        if _namespace_command is None:
            _namespace_command = []
            unshare = shutil.which("unshare") if sys.platform.startswith("linux") else None
            if unshare:
                command = [unshare, "--user", "--map-root-user", "--net"]
                try:
                    probe = subprocess.run(command + ["true"], stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=10)
                    if probe.returncode == 0:
                        _namespace_command = command
                except (OSError, subprocess.SubprocessError):
                    pass
        return list(_namespace_command)


def _environment(folder: str) -> dict:
    env = {
        "HOME": folder,
        "TMPDIR": folder,
        "MPLBACKEND": "Agg",
        "MPLCONFIGDIR": folder,
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONHASHSEED": "0",
        # One thread each: the check must not take the machine.
        "OMP_NUM_THREADS": "1",
        "OPENBLAS_NUM_THREADS": "1",
        "MKL_NUM_THREADS": "1",
    }
    for key in ("PATH", "SYSTEMROOT", "LANG", "LC_ALL"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def _end_group(process: subprocess.Popen) -> None:
    if process.poll() is not None:
        return
    try:
        if hasattr(os, "killpg"):
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass


def check_code(code: str, request: Request, timeout: float = TIMEOUT, python: str = sys.executable) -> Verdict:
    """How `code` fares on stand-ins of the notebook that `request` describes."""
    modules, variables = notebook_names(request.context)
    nonce = secrets.token_hex(16)
    job = {"modules": modules, "variables": variables, "code": code, "request": request.text, "nonce": nonce}
    with tempfile.TemporaryDirectory(prefix="corvane-check-") as folder:
        command = _isolating_prefix() + [python, "-I", str(CHILD)]
        process = subprocess.Popen(
            command,
            cwd=folder,
            env=_environment(folder),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        try:
            out, _ = process.communicate(json.dumps(job).encode("utf-8"), timeout=timeout)
        except subprocess.TimeoutExpired:
            _end_group(process)
            return Verdict(False, "ran past %g s" % timeout, 1)
        finally:
            _end_group(process)
    for line in reversed(out[-_MAX_OUTPUT:].decode("utf-8", "replace").splitlines()):
        if line.startswith(nonce):
            try:
                verdict = json.loads(line[len(nonce):])
                return Verdict(bool(verdict["ok"]), str(verdict.get("problem", "")), int(verdict.get("rank", 0)))
            except (ValueError, KeyError, TypeError):
                break
    if process.returncode is not None and process.returncode < 0:
        name = signal.Signals(-process.returncode).name if -process.returncode in signal.valid_signals() else ""
        if name == "SIGXCPU":
            return Verdict(False, "ran past its CPU time", 1)
        return Verdict(False, "ended the process (%s)" % (name or process.returncode), 1)
    return Verdict(False, "ended the process before it could be checked (exit status %s)" % process.returncode, 1)
