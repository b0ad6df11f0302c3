"""The HTTP plumbing of the tenant service: TLS on each connection, the
request as received (``RecordedRequest``), the log of them, and the answer
sent back (``Answer``). What to answer is the service's: the server asks
its ``respond(record)``.
"""

from __future__ import annotations

import json
import logging
import socket
import ssl
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Mapping, Optional

from .redact import redact_target, redact_text, summarise_body

logger = logging.getLogger("tenant_service")

HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 30.0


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


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: Optional[str] = None
    headers: Mapping[str, str] = field(default_factory=dict)
    close: bool = False


def json_answer(status: int, value: Any, headers: Mapping[str, str] = None) -> Answer:
    return Answer(status, json.dumps(value).encode("utf-8"), "application/json", headers or {})


def error(status: int, message: str, headers: Mapping[str, str] = None) -> Answer:
    return json_answer(status, {"error": message}, headers)


class Server(ThreadingHTTPServer):
    """Accepts plain TCP connections and runs the TLS handshake in the
    connection's own thread, so a slow or failing client never holds up the
    others."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, service):
        self.service = service
        self._connections: set = set()
        self._connections_lock = threading.Lock()
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(HANDSHAKE_TIMEOUT)
        # Headers and body leave in separate writes; without this, Nagle's
        # algorithm and delayed ACKs add tens of milliseconds to each answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            connection = self.service.certificates.default_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            logger.debug("TLS handshake with %s failed: %s", client_address[0], type(exc).__name__)
            return
        with self._connections_lock:
            self._connections.add(connection)
        try:
            self.RequestHandlerClass(connection, client_address, self)
        except (ssl.SSLError, OSError):
            pass  # the client went away
        finally:
            with self._connections_lock:
                self._connections.discard(connection)
            try:
                connection.close()
            except OSError:
                pass

    def drop_connections(self) -> None:
        with self._connections_lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        logger.exception("error while serving %s", client_address[0])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvane-tenant-service/1"
    timeout = IDLE_TIMEOUT

    def __getattr__(self, name):
        # do_GET, do_POST, ...: every method goes through the same dispatch.
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)

    # The base class logs raw request lines, which hold app tokens.
    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):
        logger.debug("%s", redact_text(format % args))

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0:
            raise ValueError("negative Content-Length")
        return self.rfile.read(length)

    def _dispatch(self):
        service = self.server.service
        try:
            body = self._read_body()
        except ValueError:
            self.close_connection = True
            self._send(error(400, "unreadable body"), None)
            return
        path, _, query = self.path.partition("?")
        record = RecordedRequest(
            method=self.command,
            host=self.headers.get("Host"),
            path=path,
            query=query,
            headers=dict(self.headers.items()),
            body=body,
        )
        service.requests.add(record)
        try:
            answer = service.respond(record)
        except Exception:
            logger.exception("error while answering %s %s", record.method, redact_target(record.path, record.query))
            answer = error(500, "internal error")
        self._send(answer, record)

    def _send(self, answer: Answer, record: Optional[RecordedRequest]):
        if record is not None:
            logger.info(
                "%s %s %s%s -> %s",
                record.host,
                record.method,
                redact_target(record.path, record.query),
                (" " + summarise_body(record.body)) if record.body else "",
                "closed" if answer.close else answer.status,
            )
        if answer.close:
            # End the connection with no answer at all.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_response(answer.status)
        names = {name.lower() for name in answer.headers}
        if answer.content_type and "content-type" not in names:
            self.send_header("Content-Type", answer.content_type)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        bodyless = answer.status in (204, 304) or 100 <= answer.status < 200
        if not bodyless and "content-length" not in names:
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if not bodyless and self.command != "HEAD":
            self.wfile.write(answer.body)
