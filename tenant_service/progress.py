"""How far a completion has got, and whether its client is still there.

Every completion request runs as a ``Job``: the route starts it ("sent"),
the engine reports each token the model writes ("writing", at most a few
events a second), the answer pipeline reports its steps ("checking",
"repairing"), and the route ends it ("done").  Each report is also the
point where the work stops when the request's client has gone: a report
on a cancelled job raises ``Cancelled``.

The work runs in a thread of its own; ``running(job)`` makes the job the
one that ``current()`` gives there, so the engines and the pipeline need no
extra argument.  Outside any request ``current()`` is a job that nobody
follows and that is never cancelled.

``Jobs`` keeps the jobs in flight by login (the token's subject and
tenant), for the progress stream that follows the newest of them.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import threading
import time
from typing import Optional

# The "writing" events of a job come at most this often (seconds apart).
WRITING_INTERVAL = 0.25


class Cancelled(Exception):
    """The request's client has gone: the work stops here."""


class Job:
    """One completion request: its events so far, and its cancel flag."""

    def __init__(self, owner: tuple = ()):
        self.owner = owner
        self.events: list = []
        self.tokens = 0
        self.finished = False
        self._cancelled = threading.Event()
        self._lock = threading.Lock()
        self._watchers: list = []
        self._last_writing = 0.0
        self._stage = None

    # -- the work's side ---------------------------------------------------

    @property
    def cancelled(self) -> bool:
        return self._cancelled.is_set()

    def cancel(self) -> None:
        self._cancelled.set()

    def checkpoint(self) -> None:
        """Raise ``Cancelled`` when the client has gone."""
        if self._cancelled.is_set():
            raise Cancelled()

    def report(self, stage: str, **facts) -> None:
        """A step of the work begins (after the cancel check)."""
        self.checkpoint()
        self._publish(dict(stage=stage, **facts))

    def token(self, count: int = 1) -> None:
        """The model wrote ``count`` more tokens."""
        self.checkpoint()
        self.tokens += count
        now = time.monotonic()
        # The first token after another stage is said at once.
        if now - self._last_writing >= WRITING_INTERVAL or self._stage != "writing":
            self._last_writing = now
            self._publish({"stage": "writing", "tokens": self.tokens})

    def finish(self) -> None:
        """The request is over (answered, failed or abandoned)."""
        self._publish({"stage": "done"}, last=True)

    # -- the followers' side --------------------------------------------------

    def _publish(self, event: dict, last: bool = False) -> None:
        with self._lock:
            if self.finished:
                return
            self.events.append(event)
            self._stage = event["stage"]
            self.finished = last
            watchers = list(self._watchers)
        _wake(watchers)

    async def follow(self):
        """The job's events, from its first, as they come; ends after "done"."""
        seen = 0
        wake = _watcher()
        with self._lock:
            self._watchers.append(wake)
        try:
            while True:
                with self._lock:
                    new, finished = self.events[seen:], self.finished
                    wake[1].clear()
                seen += len(new)
                for event in new:
                    yield event
                if finished:
                    return
                await wake[1].wait()
        finally:
            with self._lock:
                self._watchers.remove(wake)


def _watcher() -> tuple:
    """(this loop, an event to wake on, the job handed over, if any)."""
    return asyncio.get_running_loop(), asyncio.Event(), []


def _wake(watchers) -> None:
    for loop, event, _given in watchers:
        try:
            loop.call_soon_threadsafe(event.set)
        except RuntimeError:  # that loop has closed
            pass


class Jobs:
    """The completion requests in flight, by owner."""

    def __init__(self):
        self._lock = threading.Lock()
        self._jobs: list = []
        self._watchers: dict = {}

    def start(self, owner: tuple) -> Job:
        job = Job(owner)
        with self._lock:
            self._jobs.append(job)
            watchers = self._watchers.pop(owner, [])
        job.report("sent")
        for _loop, _event, given in watchers:
            given.append(job)
        _wake(watchers)
        return job

    def end(self, job: Job) -> None:
        job.finish()
        with self._lock:
            if job in self._jobs:
                self._jobs.remove(job)

    def waiting(self, owner: tuple) -> int:
        """How many progress streams of ``owner`` wait for a job to start."""
        with self._lock:
            return len(self._watchers.get(owner, ()))

    def newest(self, owner: tuple) -> Optional[Job]:
        with self._lock:
            return self._newest(owner)

    def _newest(self, owner: tuple) -> Optional[Job]:
        return next((job for job in reversed(self._jobs) if job.owner == owner), None)

    async def wait_for(self, owner: tuple, timeout: float) -> Optional[Job]:
        """The newest job of ``owner`` in flight, or the next one to start
        within ``timeout`` seconds; None when none does."""
        deadline = time.monotonic() + timeout
        while True:
            wake = _watcher()
            with self._lock:
                job = self._newest(owner)
                if job is None:
                    self._watchers.setdefault(owner, []).append(wake)
            if job is not None:
                return job
            try:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                await asyncio.wait_for(wake[1].wait(), left)
                if wake[2]:
                    # The job that started, even if it has ended already.
                    return wake[2][0]
            except asyncio.TimeoutError:
                pass
            finally:
                with self._lock:
                    waiting = self._watchers.get(owner, [])
                    if wake in waiting:
                        waiting.remove(wake)
                    if not waiting:
                        self._watchers.pop(owner, None)


class _Unfollowed(Job):
    """The job of work done outside any request: keeps no events."""

    def _publish(self, event: dict, last: bool = False) -> None:
        pass


_IDLE = _Unfollowed()
_CURRENT: contextvars.ContextVar = contextvars.ContextVar("tenant_service_job", default=_IDLE)


def current() -> Job:
    """The job of the request this thread works for (outside any: one that
    nobody follows and that is never cancelled)."""
    return _CURRENT.get()


@contextlib.contextmanager
def running(job: Job):
    """Make ``job`` the current one inside the block."""
    reset = _CURRENT.set(job)
    try:
        yield job
    finally:
        _CURRENT.reset(reset)
