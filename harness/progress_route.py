"""A test double of the tenant service's progress route, on the running
``TenantService`` of the tests (for the duration of a ``with``):

    with ProgressRoute(tenant):
        ...   # GET /get-completion/progress now streams

``GET /get-completion/progress`` answers ``text/event-stream``, chunked, and
follows the service's completion request in flight (or waits up to 10 s for
the next to start): ``{"stage": "sent"}`` when it starts, then every
``every`` seconds ``{"stage": "writing", "tokens": N}`` with N growing by
``tokens_per_event``, and ``{"stage": "done"}`` once it has been answered;
then the stream ends.  The completion itself is answered as before (its
scripts and delays included).
"""

from __future__ import annotations

import json
import threading

from tenant_service.transport import Answer, Handler

PATH = "/get-completion/progress"
WAIT_FOR_REQUEST = 10.0


class ProgressRoute:
    def __init__(self, service, every: float = 0.3, tokens_per_event: int = 7):
        self.service = service
        self.every = every
        self.tokens_per_event = tokens_per_event
        self._started = threading.Event()
        self._answered = threading.Event()
        self._stream = Answer(200, b"", "text/event-stream")

    def __enter__(self) -> "ProgressRoute":
        route = self
        respond = self.service.respond
        send = Handler._send

        def respond_following(record):
            if record.method == "GET" and record.path == PATH:
                return route._stream
            if record.method == "POST" and record.path == "/get-completion":
                route._answered.clear()
                route._started.set()
                try:
                    return respond(record)
                finally:
                    route._started.clear()
                    route._answered.set()
            return respond(record)

        def send_streaming(handler, answer, record):
            if answer is not route._stream:
                return send(handler, answer, record)
            route._write_stream(handler)

        self._restore = (respond, send)
        self.service.respond = respond_following
        Handler._send = send_streaming
        return self

    def __exit__(self, *exc_info) -> None:
        respond, send = self._restore
        Handler._send = send
        self.service.respond = respond

    def _write_stream(self, handler) -> None:
        handler.close_connection = True
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()

        def event(value) -> None:
            data = ("data: %s\n\n" % json.dumps(value)).encode("utf-8")
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.flush()

        try:
            if not self._started.wait(WAIT_FOR_REQUEST):
                return
            event({"stage": "sent"})
            tokens = 0
            while not self._answered.wait(self.every):
                tokens += self.tokens_per_event
                event({"stage": "writing", "tokens": tokens})
            event({"stage": "done"})
        except OSError:
            return  # the client went away
        finally:
            try:
                handler.wfile.write(b"0\r\n\r\n")
                handler.wfile.flush()
            except OSError:
                pass
