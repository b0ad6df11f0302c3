"""The server under the service's application: uvicorn on a socket bound
here (so that port 0 gives the real port before anything runs), in a thread
of its own, with TLS from the service's certificate store (whose context
picks a certificate per host name in the handshake).

Each request's scope also carries its connection (to drop it without an
answer, as a script may ask) and its header names as the client sent them
(HTTP/1.1 headers reach an application in lower case).
"""

from __future__ import annotations

import re
import socket
import ssl
import threading
import time

import h11
import uvicorn
from uvicorn.protocols.http.h11_impl import H11Protocol

from .app import RAW_HEADERS, TRANSPORT

# A keep-alive connection with no request is closed after this many seconds.
IDLE_TIMEOUT = 30
# On stop, requests still running get this long before they are cancelled.
STOP_GRACE = 1


# Bytes h11 allows nowhere in a request's head (tab, line feed and carriage
# return it reads).
_CONTROLS = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
_BLANK_LINE = re.compile(rb"\r?\n\r?\n")


def _head_end(received: bytearray) -> int:
    """Where the first request head in ``received`` ends (its length when
    the head goes on past it)."""
    found = _BLANK_LINE.search(received)
    return found.end() if found else len(received)


def _header_lines(head: bytes) -> list:
    """(name, value) of each header line of a request's head, the value
    without the blanks after the colon (and nothing else taken away)."""
    headers = []
    for line in re.split(rb"\r?\n", head)[1:]:
        if not line:
            break
        name, colon, value = line.partition(b":")
        if not colon:
            return []
        headers.append((name, value.lstrip(b" \t")))
    return headers


class _Protocol(H11Protocol):
    """uvicorn's HTTP/1.1 protocol, adding the connection and the headers
    as sent to each request's scope."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._raw_headers = None
        # What h11 holds unread, as received (h11 holds it with the control
        # characters of a head replaced, see below): the same length.
        self._received = bytearray()
        receive_data, next_event = self.conn.receive_data, self.conn.next_event

        def receive_data_lenient(data: bytes) -> None:
            # A control character in a header value (a NUL in a token) makes
            # h11 refuse the request before the service sees it; the service
            # answers such a request as any other (its token does not
            # verify), and its log keeps the value as sent.
            self._received += data
            if data and self.conn.their_state is h11.IDLE:
                head = max(len(data) - (len(self._received) - _head_end(self._received)), 0)
                data = _CONTROLS.sub(b"?", data[:head]) + data[head:]
            receive_data(data)

        def next_event_kept():
            held = len(self.conn.trailing_data[0])
            event = next_event()
            taken = held - len(self.conn.trailing_data[0])
            read = bytes(self._received[:taken])
            del self._received[:taken]
            if isinstance(event, h11.Request):
                self._raw_headers = _header_lines(read) or list(event.headers.raw_items())
            return event

        self.conn.receive_data, self.conn.next_event = receive_data_lenient, next_event_kept

    def shutdown(self) -> None:
        idle = self.cycle is None or self.cycle.response_complete
        super().shutdown()
        if idle and self.transport is not None:
            # A connection idle in a client's pool would answer the TLS close
            # only when next used: the server's stop does not wait for that.
            self.transport.abort()

    def handle_events(self) -> None:
        super().handle_events()
        # The request read just now has its scope; its task has not run yet.
        if self._raw_headers is not None and self.scope is not None:
            self.scope[RAW_HEADERS] = self._raw_headers
            self.scope[TRANSPORT] = self.transport
            self._raw_headers = None


class BackgroundServer:
    """``app`` served over TLS (``context``) on ``host``:``port`` in a thread."""

    def __init__(self, app, host: str, port: int, context: ssl.SSLContext):
        # IPPROTO_TCP named: the loop turns Nagle's algorithm off only on
        # connections that say they are TCP (headers and body leave in
        # separate writes; with it, delayed ACKs add 40 ms to each answer).
        self.socket = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM,
                                    socket.IPPROTO_TCP)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((host, port))
        self.address = self.socket.getsockname()[:2]
        config = uvicorn.Config(
            app,
            http=_Protocol,
            lifespan="off",
            log_config=None,
            access_log=False,
            server_header=False,
            timeout_keep_alive=IDLE_TIMEOUT,
            timeout_graceful_shutdown=STOP_GRACE,
        )
        config.load()
        # The certificate store's context, whose SNI callback picks each
        # host's certificate: set on the loaded configuration, which every
        # uvicorn the tests install (back to Python 3.8's) hands to the loop.
        config.ssl = context
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.socket]},
                                       name="tenant-service", daemon=True)

    def start(self) -> None:
        self.thread.start()
        while not self.server.started:
            if not self.thread.is_alive():
                self.socket.close()
                raise RuntimeError("the tenant service did not start")
            time.sleep(0.01)

    def stop(self) -> None:
        self.server.should_exit = True
        self.thread.join()
        self.socket.close()
