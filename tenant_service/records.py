"""The requests the tenant service received: each as it arrived
(``RecordedRequest``: the header names as sent, the target still
percent-encoded) and the log of them (``RequestLog``), for tests to read.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from typing import Any, Optional

from .redact import redact_target


@dataclass(eq=False)
class RecordedRequest:
    """One request as the service received it.

    ``path`` and ``query`` are the raw request target split at the first
    "?", still percent-encoded; ``headers`` keeps the names as sent.
    """

    method: str
    host: Optional[str]
    path: str
    query: str
    headers: dict
    body: bytes

    def json(self) -> Any:
        """The body decoded as JSON (raises ``ValueError`` when it is not)."""
        return json.loads(self.body)

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The value of header ``name``, looked up without regard to case."""
        wanted = name.lower()
        for key, value in self.headers.items():
            if key.lower() == wanted:
                return value
        return default

    @property
    def target(self) -> str:
        return self.path + ("?" + self.query if self.query else "")

    def __repr__(self) -> str:
        # Reprs end up in assertion messages: keep secrets out of them.
        return "RecordedRequest(%s %s%s, headers=%s, body=%d bytes)" % (
            self.method,
            self.host,
            redact_target(self.path, self.query),
            sorted(self.headers),
            len(self.body),
        )


class RequestLog(list):
    """The requests received, oldest first; a list that is safe to append to
    from the server's threads."""

    def __init__(self):
        super().__init__()
        self._lock = threading.Lock()

    def add(self, record: RecordedRequest) -> None:
        with self._lock:
            self.append(record)

    def find(self, method: Optional[str] = None, path: Optional[str] = None) -> list:
        """The records with this method and/or path, oldest first."""
        with self._lock:
            return [
                r
                for r in self
                if (method is None or r.method == method) and (path is None or r.path == path)
            ]
