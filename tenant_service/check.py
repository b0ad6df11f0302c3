"""Checks a code answer before it is given: it runs, on stand-ins of the
notebook's data, in a sandbox of its own, and does what a notebook answer
may do.

The stand-ins come from the request's own description of the notebook
(names, types, every frame's columns and dtypes; no values are ever sent,
and none are needed): frames with the same columns and dtypes and a handful
of made-up rows (``check_child.stand_in``).  The answer is rejected when it
does not parse; raises; gives a result that is all NaN or empty; changes
nothing where the request asks for a change; rebinds a frame of the
notebook that the request does not ask to change; never uses a frame the
request names; reads a file the request does not name.

The answer is hostile input. It runs in the operating system's sandbox
(``sandbox``: namespaces, a read-only root without this system's files, a
bounded tmpfs, a seccomp filter), with hard limits on memory, CPU time and
file size, ended with its whole PID namespace after ``TIMEOUT`` seconds; at
most ``SLOTS`` checks run at once, and a check that runs long makes way for
the next (``GRACE``). Everything it sends back is untrusted:
the verdict is read with a cap as it arrives, parsed as a fixed structure,
and its texts are bounded and stripped of control characters. Where no
sandbox can be made the code is never run: it is read (it parses, the
names it uses exist) and its verdict says it was not run.
"""

from __future__ import annotations

import ast
import builtins
import json
import os
import re
import secrets
import selectors
import signal
import subprocess
import sys
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from typing import Optional

from . import sandbox
from .request import Request

TIMEOUT = 30.0
# The verdict line is short; a child that writes more is ended at once.
MAX_OUTPUT = 1 << 16
# The longest text of the answer's (an exception's message) a verdict keeps.
MAX_PROBLEM = 300
# Checks at once: each may hold the child's memory limit and the sandbox's
# tmpfs, and a core.
SLOTS = max(2, min(8, len(os.sched_getaffinity(0)) // 2 if hasattr(os, "sched_getaffinity") else 2))
# A check still running after GRACE seconds (an answer's run takes one or two)
# leaves its slot to the next and goes on at the lowest priority in one of
# LONG_SLOTS; when those are taken, the one that has run longest is ended to
# make room. Checks waiting for a slot are served newest first: under a flood
# of answers that never end, the check of a new request starts within GRACE
# seconds instead of behind the whole flood. The memory and disk of all
# checks together stay within SLOTS + LONG_SLOTS checks' limits.
GRACE = 2.0
LONG_SLOTS = SLOTS


class _Running:
    """A check holding a slot: a new one, or (``long``) one past GRACE."""

    def __init__(self):
        self.process: Optional[subprocess.Popen] = None
        self.started = time.monotonic()
        self.long = False
        self.evicted = False


class _Slots:
    def __init__(self):
        self._lock = threading.Condition()
        self._young = 0
        self._waiting: list = []
        self._long: list = []

    def enter(self, deadline: float) -> Optional[_Running]:
        """A slot for a new check, the newest waiter first; None when none
        came by ``deadline``."""
        ticket = object()
        with self._lock:
            self._waiting.append(ticket)
            while self._young >= SLOTS or self._waiting[-1] is not ticket:
                left = deadline - time.monotonic()
                if left <= 0:
                    self._waiting.remove(ticket)
                    self._lock.notify_all()
                    return None
                self._lock.wait(left)
            self._waiting.pop()
            self._young += 1
            return _Running()

    def lengthen(self, running: _Running) -> None:
        """The check leaves its slot for a long one, ending the longest-running
        long check when none is free."""
        with self._lock:
            if len(self._long) >= LONG_SLOTS:
                oldest = min(self._long, key=lambda r: r.started)
                self._long.remove(oldest)
                oldest.evicted = True
                _end_group(oldest.process, wait=False)
            running.long = True
            self._long.append(running)
            self._young -= 1
            self._lock.notify_all()

    def leave(self, running: _Running) -> None:
        with self._lock:
            if not running.long:
                self._young -= 1
                self._lock.notify_all()
            elif running in self._long:
                self._long.remove(running)


_slots = _Slots()


@dataclass(frozen=True)
class Verdict:
    ok: bool
    problem: str = ""
    # 0: does not parse, 1: does not run, 2: runs but does the wrong thing,
    # 3: passes. The best candidate is the one of the highest rank.
    rank: int = 0
    # False: the code was read, never run (no sandbox to run it in).
    ran: bool = True
    # What was found, typed, for the mends and the repair's facts, so that
    # nothing reads ``problem``'s words again: its kind (``KINDS``), the
    # frame, column or other name it is about, and for code that raised the
    # exception's type and its text as described (each bounded like
    # ``problem``).  Verdicts compare by the four fields above.
    kind: str = field(default="", compare=False)
    frame: str = field(default="", compare=False)
    column: str = field(default="", compare=False)
    name: str = field(default="", compare=False)
    error: str = field(default="", compare=False)
    message: str = field(default="", compare=False)


# The kinds of what a verdict found.
KINDS = ("", "parse", "raises", "would-raise", "refused", "reads-file", "replaces-frame", "unused", "changes-nothing",
         "empty", "only-nan", "timeout", "not-run", "broke", "ended", "no-code", "unread-column", "product-left-out",
         "period-left-out", "count-left-out", "similar-frame")
# The typed fields a child's verdict may carry beside ok, problem and rank.
_TYPED = ("kind", "frame", "column", "name", "error", "message")



# The check's words for what it found, by kind: for callers that hold only
# the words (a table of cases), never for a verdict the check made.
_WORDS = (
    ("timeout", re.compile(r"ran past ")),
    ("unread-column", re.compile(r"never reads the column `(?P<column>[^`]+)` of `(?P<frame>\w+)`, which the request names")),
    ("similar-frame", re.compile(r"never uses `(?P<name>\w+)`, which the request names, and works on `(?P<frame>\w+)` instead")),
    ("unused", re.compile(r"never uses `(?P<frame>\w+)`")),
    ("only-nan", re.compile(r"gives only NaN")),
    ("raises", re.compile(r"raises (?P<error>\w+)(?:: (?P<message>.*))?\Z", re.DOTALL)),
    ("would-raise", re.compile(r"would raise (?P<error>\w+): (?P<message>.*)\Z", re.DOTALL)),
)


def verdict_of(words: str, rank: int = 1) -> Verdict:
    """The failing verdict that the check's ``words`` stand for, typed as
    the check types its own: for callers that hold only the words."""
    for kind, pattern in _WORDS:
        found = pattern.match(words)
        if found:
            fields = {key: value for key, value in found.groupdict().items() if value}
            message = fields.get("message", "")
            key = re.fullmatch(r"'([^'\n]+)'", message) if fields.get("error") == "KeyError" else None
            name = re.match(r"name '(\w+)' is not defined", message) if fields.get("error") == "NameError" else None
            if key:
                fields["column"] = key.group(1)
            if name:
                fields["name"] = name.group(1)
            return Verdict(False, words, rank, kind=kind, **fields)
    return Verdict(False, words, rank)


def untrusted(text: str, limit: int = MAX_PROBLEM) -> str:
    """A text that came from the answer's run, made safe to show and to send
    on: one line, no control or format characters, at most ``limit``
    characters."""
    kept = "".join(" " if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") else c for c in str(text)[:limit * 4])
    kept = " ".join(kept.split())
    return kept if len(kept) <= limit else kept[:limit - 3].rstrip() + "..."


def _environment() -> dict:
    folder = sandbox.WORK
    return {
        "HOME": folder,
        "TMPDIR": folder,
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "MPLBACKEND": "Agg",
        "MPLCONFIGDIR": folder + "/.matplotlib",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONHASHSEED": "0",
        # One thread each: the check must not take the machine.
        "OMP_NUM_THREADS": "1",
        "OPENBLAS_NUM_THREADS": "1",
        "MKL_NUM_THREADS": "1",
    }


def _end_group(process: subprocess.Popen, wait: bool = True) -> None:
    """Ends bwrap's process group; the sandbox and its PID namespace end with
    it."""
    if process.poll() is not None:
        return
    try:
        if hasattr(os, "killpg"):
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    except (ProcessLookupError, PermissionError):
        pass
    if not wait:
        return
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass


def _lower_priority(pid: int) -> None:
    """The lowest priority for a process and what it started (every thread:
    a priority is a thread's own on Linux)."""
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % current)
        except OSError:
            continue
        for task in tasks:
            try:
                os.setpriority(os.PRIO_PROCESS, int(task), 19)
                with open("/proc/%d/task/%s/children" % (current, task)) as children:
                    pending.extend(int(child) for child in children.read().split())
            except (OSError, ValueError):
                pass


def _exchange(process: subprocess.Popen, data: bytes, deadline: float, running: _Running) -> tuple:
    """Sends ``data`` to the child and reads what it writes, never more than
    ``MAX_OUTPUT`` bytes: (output, "done" | "timeout" | "flood" | "evicted").
    After ``GRACE`` seconds the check moves to a long slot."""

    def send():
        try:
            process.stdin.write(data)
            process.stdin.close()
        except (BrokenPipeError, OSError, ValueError):
            pass

    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    chunks, size, outcome = [], 0, "done"
    grace = running.started + GRACE
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while True:
            now = time.monotonic()
            left = deadline - now
            if left <= 0:
                outcome = "timeout"
                break
            if not running.long and now >= grace:
                _lower_priority(process.pid)
                _slots.lengthen(running)
            wait = min(left, 1.0 if running.long else 0.25)
            if not selector.select(wait):
                continue
            chunk = os.read(process.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_OUTPUT:
                outcome = "flood"
                break
            chunks.append(chunk)
    if outcome != "done":
        _end_group(process)
    writer.join(5)
    return b"".join(chunks), "evicted" if running.evicted else outcome


_RANKS = range(0, 4)


def read_verdict(out: bytes, nonce: str):
    """The verdict of the child's last line that carries the nonce, as a
    fixed structure; None when there is none or it is not that structure."""
    for line in reversed(out.decode("utf-8", "replace").splitlines()):
        if not line.startswith(nonce):
            continue
        try:
            verdict = json.loads(line[len(nonce):])
        except ValueError:
            return None
        if not (isinstance(verdict, dict) and isinstance(verdict.get("ok"), bool)
                and isinstance(verdict.get("problem", ""), str) and type(verdict.get("rank", 0)) is int
                and verdict.get("rank", 0) in _RANKS
                and all(isinstance(verdict.get(key, ""), str) for key in _TYPED)
                and verdict.get("kind", "") in KINDS):
            return None
        return Verdict(verdict["ok"], untrusted(verdict.get("problem", "")), verdict.get("rank", 0),
                       **{key: untrusted(verdict.get(key, "")) for key in _TYPED})
    return None


# The names a match pattern binds (Python 3.10 on).
_MATCH_NAMES = tuple(getattr(ast, name) for name in ("MatchAs", "MatchStar") if hasattr(ast, name))


def _names_bound(tree: ast.AST) -> set:
    bound = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            bound.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            bound.add(node.name)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            bound.update(node.names)
        elif isinstance(node, _MATCH_NAMES) and node.name:
            bound.add(node.name)
    return bound


def _notebook(context: str):
    """The notebook the description tells of, as the answer path read it
    (read once per answer; imported here, since the answer path imports
    this module)."""
    from .answers.notebook import Notebook

    return Notebook.of(context)


def read_code(code: str, request: Request) -> Verdict:
    """What can be known of ``code`` without running it: that it parses and
    that every name it reads is the notebook's, the code's own or a
    built-in."""
    try:
        tree = ast.parse(code)
    except SyntaxError as error:
        return Verdict(False, "does not parse (%s)" % untrusted(error.msg or "", 120), 0, ran=False, kind="parse")
    except (ValueError, RecursionError, MemoryError):
        return Verdict(False, "does not parse (too deeply nested or not text)", 0, ran=False, kind="parse")
    book = _notebook(request.context)
    modules, variables = book.modules, book.variables
    known = _names_bound(tree) | set(modules) | {name for name, _, _ in variables} | set(dir(builtins))
    known |= {"display", "get_ipython", "In", "Out", "__name__"}
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id not in known:
            # (a name of the model's own: bounded like any text of the answer)
            name = untrusted(node.id, 80)
            return Verdict(False, "would raise NameError: name '%s' is not defined" % name, 1, ran=False,
                           kind="would-raise", name=name, error="NameError",
                           message="name '%s' is not defined" % name)
    return Verdict(True, "", 3, ran=False)


def check_code(code: str, request: Request, timeout: float = TIMEOUT, python: str = sys.executable) -> Verdict:
    """How ``code`` fares on stand-ins of the notebook that ``request``
    describes: run in the sandbox, or only read where there is none."""
    if sandbox.mode(python)[0] != "sandbox":
        return read_code(code, request)
    running = _slots.enter(time.monotonic() + TIMEOUT)
    if running is None:
        return Verdict(False, "was not run: the checker was busy", 1, kind="not-run")
    try:
        return _run_checked(code, request, timeout, python, running)
    finally:
        _slots.leave(running)


def _run_checked(code: str, request: Request, timeout: float, python: str, running: _Running) -> Verdict:
    book = _notebook(request.context)
    modules, variables = book.modules, book.variables
    nonce = secrets.token_hex(16)
    job = {"modules": modules, "variables": variables, "code": code, "request": request.text, "nonce": nonce}
    try:
        process = sandbox.run_sandboxed(
            python,
            env=_environment(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
    except OSError as error:
        return Verdict(False, "was not run: the sandbox did not start (%s)" % untrusted(str(error), 120), 1,
                       kind="not-run")
    try:
        running.process = process
        out, outcome = _exchange(process, json.dumps(job).encode("utf-8"), time.monotonic() + timeout, running)
    finally:
        _end_group(process)
        process.stdout.close()
    if outcome == "timeout":
        return Verdict(False, "ran past %g s" % timeout, 1, kind="timeout")
    if outcome == "evicted":
        return Verdict(False, "ran past %g s while the checker was busy" % GRACE, 1, kind="timeout")
    if outcome == "flood":
        return Verdict(False, "wrote more than a verdict to the checker", 1, kind="broke")
    verdict = read_verdict(out, nonce)
    if verdict is not None:
        return verdict
    status = process.returncode
    # bwrap gives a signal that ended the child as 128 + its number.
    signum = -status if status is not None and status < 0 else status - 128 if status and status > 128 else 0
    if signum:
        name = signal.Signals(signum).name if signum in signal.valid_signals() else str(signum)
        if name == "SIGXCPU":
            return Verdict(False, "ran past its CPU time", 1, kind="timeout")
        return Verdict(False, "ended the process (%s)" % name, 1, kind="ended")
    return Verdict(False, "ended the process before it could be checked (exit status %s)" % status, 1, kind="ended")
