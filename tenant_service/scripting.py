"""Scripted answers: tests replace the service's own answer for matching
requests (a status, a body, a redirect, a delay, a dropped connection).
"""

from __future__ import annotations

import json as json_text
import threading
from dataclasses import dataclass, field
from typing import Any, Mapping, Optional


@dataclass
class Answer:
    """What a script answers: a status, a body and its type, headers; or,
    with ``close``, no answer at all (the connection is dropped)."""

    status: int
    body: bytes = b""
    content_type: Optional[str] = None
    headers: Mapping[str, str] = field(default_factory=dict)
    close: bool = False


@dataclass(eq=False)
class Script:
    """A scripted answer that replaces the service's own for matching requests.

    ``method`` "*" matches any method; a ``path`` ending in "*" matches by
    prefix, any other path exactly (the path without the query).
    """

    method: str
    path: str
    status: int = 200
    json: Any = None
    body: Optional[bytes] = None
    headers: Mapping[str, str] = field(default_factory=dict)
    delay: float = 0
    redirect: Optional[str] = None
    close: bool = False
    times: Optional[int] = None
    hits: int = 0

    def matches(self, method: str, path: str) -> bool:
        if self.times is not None and self.hits >= self.times:
            return False
        if self.method != "*" and self.method.upper() != method.upper():
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path

    @property
    def exhausted(self) -> bool:
        return self.times is not None and self.hits >= self.times


class Scripts:
    """The scripts of a service, tried in the order they were added."""

    def __init__(self):
        self._scripts: list = []
        self._lock = threading.Lock()

    def add(self, entry: Script) -> Script:
        with self._lock:
            self._scripts.append(entry)
        return entry

    def clear(self) -> None:
        with self._lock:
            self._scripts.clear()

    def take(self, method: str, path: str) -> Optional[Script]:
        """The first script that matches, its hit counted; None if none does."""
        with self._lock:
            for entry in self._scripts:
                if entry.matches(method, path):
                    entry.hits += 1
                    return entry
        return None


def scripted_answer(entry: Script) -> Answer:
    """The answer a script gives (its delay is the server's to wait)."""
    if entry.close:
        return Answer(0, close=True)
    headers = dict(entry.headers)
    if entry.redirect is not None:
        headers.setdefault("Location", entry.redirect)
        return Answer(302 if entry.status == 200 else entry.status, b"", None, headers)
    if entry.json is not None:
        return Answer(entry.status, json_text.dumps(entry.json).encode("utf-8"), "application/json", headers)
    if entry.body is not None:
        return Answer(entry.status, entry.body, "text/plain; charset=utf-8", headers)
    return Answer(entry.status, b"", None, headers)
