"""The local tenant service: an HTTPS server on 127.0.0.1 for every tenant host.

Requests arrive for "https://" + tenant + "." + domain; the tenant is read
from the Host header.  The server answers the four operations the notebook
assistant relies on:

=========  =================================  ==================================
Method     Path                               Answer
=========  =================================  ==================================
POST       /auth/get_token                    200 {"token": JWT} for a known
                                              email and password, else 401
GET        /                                  200 when the bearer token verifies
                                              for this tenant, else 401
POST       /get-completion                    200 {"completion": text} from the
                                              engine; 401 bad token; 400 bad body
GET        /validate-app-token/<t>?api_key=t  200 when both values are equal and
                                              t is a known app token, else 401
=========  =================================  ==================================

Tests can replace any answer with a script (``TenantService.script``) and
read back every request received (``TenantService.requests``).
"""

from __future__ import annotations

import json
import logging
import socket
import ssl
import tempfile
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Iterable, Mapping, Optional
from urllib.parse import unquote

import trustme

from .accounts import Directory, TokenIssuer
from .engines import as_engine
from .redact import APP_TOKEN_PREFIX, MASK, redact_target, redact_text, summarise_body
from .tls import CertificateStore, load_or_create_ca, write_private

logger = logging.getLogger("tenant_service")

DEFAULT_DOMAIN = "corvane.example"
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


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: Optional[str] = None
    headers: Mapping[str, str] = field(default_factory=dict)
    close: bool = False


def _json_answer(status: int, value: Any, headers: Mapping[str, str] = None) -> Answer:
    return Answer(status, json.dumps(value).encode("utf-8"), "application/json", headers or {})


def _error(status: int, message: str, headers: Mapping[str, str] = None) -> Answer:
    return _json_answer(status, {"error": message}, headers)


class _Refused(Exception):
    """Raised by an operation to answer at once with ``answer``."""

    def __init__(self, answer: Answer):
        super().__init__(answer.status)
        self.answer = answer


def _object_body(record: "RecordedRequest") -> dict:
    try:
        body = record.json()
    except ValueError:
        raise _Refused(_error(400, "the body is not JSON")) from None
    if not isinstance(body, dict):
        raise _Refused(_error(400, "the body is not a JSON object"))
    return body


def tenant_of(host: Optional[str], domain: str) -> Optional[str]:
    """The tenant named by a Host header value, or None when the host is not
    under ``domain``.  The port is ignored, and so is the case of the name."""
    if not host:
        return None
    name = host.strip()
    if name.startswith("["):  # an IPv6 literal is never a tenant host
        return None
    head, sep, tail = name.rpartition(":")
    if sep and tail.isdigit():
        name = head
    name = name.rstrip(".").lower()
    suffix = "." + domain.lower()
    if name.endswith(suffix) and len(name) > len(suffix):
        return name[: -len(suffix)]
    return None


def _bearer_token(authorization: Optional[str]) -> Optional[str]:
    if not authorization:
        return None
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return None
    return token


def _query_values(query: str, name: str) -> list:
    # Split by hand rather than with parse_qs: "+" stays a plus sign, the same
    # way it does in the path, so a token reads the same in both places.
    values = []
    for item in query.split("&"):
        key, sep, value = item.partition("=")
        if sep and unquote(key) == name:
            values.append(unquote(value))
    return values


class _Server(ThreadingHTTPServer):
    """Accepts plain TCP connections and runs the TLS handshake in the
    connection's own thread, so a slow or failing client never holds up the
    others."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, service: "TenantService"):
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


class _Handler(BaseHTTPRequestHandler):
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
        service: TenantService = self.server.service
        try:
            body = self._read_body()
        except ValueError:
            self.close_connection = True
            self._send(_error(400, "unreadable body"), None)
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
            script = service._take_script(record.method, record.path)
            answer = service._scripted_answer(script) if script else service._answer(record)
        except Exception:
            logger.exception("error while answering %s %s", record.method, redact_target(record.path, record.query))
            answer = _error(500, "internal error")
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


class TenantService:
    """A local HTTPS tenant service for every tenant under ``domain``.

    ``users`` maps email to password; ``app_tokens`` lists the accepted app
    tokens; ``engine`` answers completions (an ``OfflineEngine`` by default);
    ``token_lifetime`` is the lifetime of login tokens in seconds; ``ca`` is
    a ``trustme.CA`` to issue certificates from (a new one by default);
    ``tenants``, when given, limits the tenants that exist (requests for
    other tenant hosts get 404); ``state_dir`` keeps the CA and the token
    signing key across runs.
    """

    def __init__(
        self,
        domain: str = DEFAULT_DOMAIN,
        users: Optional[Mapping[str, str]] = None,
        app_tokens: Iterable[str] = (),
        engine: Any = None,
        token_lifetime: float = 3600,
        ca: Optional[trustme.CA] = None,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        tenants: Optional[Iterable[str]] = None,
        state_dir: Optional[str] = None,
    ):
        self.domain = domain.rstrip(".").lower()
        self.host = host
        self._requested_port = port
        self.state_dir = Path(state_dir) if state_dir else None
        if ca is None and self.state_dir is not None:
            ca = load_or_create_ca(self.state_dir)
        self.ca = ca or trustme.CA(organization_name="corvane local tenant service")
        self.certificates = CertificateStore(self.ca, self.domain)
        self.tokens = TokenIssuer(self._stored_signing_key())
        self.requests = RequestLog()
        self._initial = {
            "users": dict(users or {}),
            "app_tokens": list(app_tokens),
            "engine": engine,
            "token_lifetime": token_lifetime,
            "tenants": None if tenants is None else list(tenants),
        }
        self.directory = Directory(self._initial["users"], self._initial["app_tokens"])
        self._initial_directory = self.directory.snapshot()
        self.engine = engine
        self.token_lifetime = token_lifetime
        self.tenants = None if tenants is None else {t.lower() for t in tenants}
        self._scripts: list = []
        self._scripts_lock = threading.Lock()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._ca_pem_path: Optional[Path] = None
        self._temp_dir: Optional[tempfile.TemporaryDirectory] = None
        # Threads asking for the CA file at once must get the same one.
        self._ca_pem_lock = threading.Lock()

    # -- lifecycle -------------------------------------------------------

    def start(self) -> "TenantService":
        if self._server is not None:
            return self
        self._server = _Server((self.host, self._requested_port), _Handler, self)
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.1},
            name="tenant-service",
            daemon=True,
        )
        self._thread.start()
        logger.info("tenant service on %s:%d for *.%s", self.host, self.port, self.domain)
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.drop_connections()
        server.server_close()
        self._thread.join()
        self._thread = None

    def __enter__(self) -> "TenantService":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()
        if self._temp_dir is not None:
            self._temp_dir.cleanup()
            self._temp_dir = None
            self._ca_pem_path = None

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the tenant service is not running")
        return self._server.server_address[1]

    @property
    def ca_pem_path(self) -> str:
        """A file holding the CA certificate, for a client's CA bundle setting."""
        with self._ca_pem_lock:
            if self._ca_pem_path is None:
                if self.state_dir is not None:
                    self.state_dir.mkdir(parents=True, exist_ok=True)
                    path = self.state_dir / "ca.pem"
                else:
                    self._temp_dir = tempfile.TemporaryDirectory(prefix="tenant-service-")
                    path = Path(self._temp_dir.name) / "ca.pem"
                self.ca.cert_pem.write_to_path(str(path))
                self._ca_pem_path = path
            return str(self._ca_pem_path)

    def url(self, tenant: str, path: str = "/") -> str:
        """The address a client uses for ``path`` on the host of ``tenant``."""
        return "https://%s.%s%s" % (tenant, self.domain, path)

    @property
    def engine(self):
        """What answers completions; may be set to any engine, a function
        ``f(query, max_tokens) -> str``, or None for a fresh offline one."""
        return self._engine

    @engine.setter
    def engine(self, engine) -> None:
        self._engine = as_engine(engine)

    # -- accounts --------------------------------------------------------

    def add_user(self, email: str, password: str) -> None:
        self.directory.add_user(email, password)

    def remove_user(self, email: str) -> None:
        self.directory.remove_user(email)

    def add_app_token(self, token: str) -> None:
        self.directory.add_app_token(token)

    def remove_app_token(self, token: str) -> None:
        self.directory.remove_app_token(token)

    def issue_token(self, email: str, tenant: str, lifetime: Optional[float] = None) -> str:
        """A bearer token as a login would give it; a negative ``lifetime``
        gives one that has already expired."""
        return self.tokens.issue(email, tenant, self.token_lifetime if lifetime is None else lifetime)

    def revoke_tokens(self) -> None:
        """Make every bearer token issued so far fail the token check."""
        self.tokens.rotate()

    def reset(self) -> None:
        """Back to the state after construction: users, app tokens, engine,
        lifetime and tenants as given then, no scripts, an empty request log.
        Tokens issued before stay valid."""
        initial = self._initial
        self.directory.restore(self._initial_directory)
        self.engine = initial["engine"]
        self.token_lifetime = initial["token_lifetime"]
        tenants = initial["tenants"]
        self.tenants = None if tenants is None else {t.lower() for t in tenants}
        self.clear_scripts()
        self.requests.clear()

    def _stored_signing_key(self) -> Optional[str]:
        if self.state_dir is None:
            return None
        path = self.state_dir / "signing-key"
        if path.exists():
            return path.read_text().strip()
        self.state_dir.mkdir(parents=True, exist_ok=True)
        issuer = TokenIssuer()
        write_private(path, issuer.key.encode("ascii"))
        return issuer.key

    # -- scripts ---------------------------------------------------------

    def script(
        self,
        method: str,
        path: str,
        status: int = 200,
        json: Any = None,
        body: Any = None,
        headers: Optional[Mapping[str, str]] = None,
        delay: float = 0,
        redirect: Optional[str] = None,
        close: bool = False,
        times: Optional[int] = None,
    ) -> Script:
        """Answer matching requests this way instead of the usual way.

        ``json`` is sent as a JSON body, ``body`` (bytes or text) as it is;
        ``redirect`` answers 302 with that Location; ``close`` ends the
        connection without an answer; ``delay`` waits that many seconds
        first; ``times`` limits how many requests the script answers (None:
        all).  Scripts are tried in the order they were added; the returned
        object counts its ``hits``.
        """
        if isinstance(body, str):
            body = body.encode("utf-8")
        entry = Script(
            method=method,
            path=path,
            status=status,
            json=json,
            body=body,
            headers=dict(headers or {}),
            delay=delay,
            redirect=redirect,
            close=close,
            times=times,
        )
        with self._scripts_lock:
            self._scripts.append(entry)
        return entry

    def clear_scripts(self) -> None:
        with self._scripts_lock:
            self._scripts.clear()

    def _take_script(self, method: str, path: str) -> Optional[Script]:
        with self._scripts_lock:
            for entry in self._scripts:
                if entry.matches(method, path):
                    entry.hits += 1
                    return entry
        return None

    @staticmethod
    def _scripted_answer(entry: Script) -> Answer:
        if entry.delay:
            time.sleep(entry.delay)
        if entry.close:
            return Answer(0, close=True)
        headers = dict(entry.headers)
        if entry.redirect is not None:
            headers.setdefault("Location", entry.redirect)
            return Answer(302 if entry.status == 200 else entry.status, b"", None, headers)
        if entry.json is not None:
            return _json_answer(entry.status, entry.json, headers)
        if entry.body is not None:
            return Answer(entry.status, entry.body, "text/plain; charset=utf-8", headers)
        return Answer(entry.status, b"", None, headers)

    # -- the service's own answers ----------------------------------------

    def _answer(self, record: RecordedRequest) -> Answer:
        tenant = tenant_of(record.host, self.domain)
        if tenant is None or (self.tenants is not None and tenant not in self.tenants):
            return _error(404, "unknown tenant")
        routes = {
            "/auth/get_token": ("POST", self._login),
            "/": ("GET", self._token_check),
            "/get-completion": ("POST", self._completion),
        }
        if record.path.startswith(APP_TOKEN_PREFIX):
            method, operation = "GET", self._app_token_check
        elif record.path in routes:
            method, operation = routes[record.path]
        else:
            return _error(404, "no such path")
        if record.method != method:
            return _error(405, "method not allowed", {"Allow": method})
        try:
            return operation(record, tenant)
        except _Refused as refusal:
            return refusal.answer

    def _login(self, record: RecordedRequest, tenant: str) -> Answer:
        body = _object_body(record)
        email, password = body.get("email"), body.get("password")
        if isinstance(email, str) and isinstance(password, str) and self.directory.check_password(email, password):
            return _json_answer(200, {"token": self.issue_token(email, tenant)})
        return _error(401, "invalid email or password")

    def _authorised(self, record: RecordedRequest, tenant: str) -> dict:
        """The claims of the request's bearer token, or a 401 refusal."""
        token = _bearer_token(record.header("Authorization"))
        claims = None if token is None else self.tokens.verify(token, tenant)
        if claims is None:
            raise _Refused(_error(401, "invalid token", {"WWW-Authenticate": "Bearer"}))
        return claims

    def _token_check(self, record: RecordedRequest, tenant: str) -> Answer:
        claims = self._authorised(record, tenant)
        return _json_answer(200, {"email": claims["sub"], "tenant": tenant})

    def _completion(self, record: RecordedRequest, tenant: str) -> Answer:
        self._authorised(record, tenant)
        body = _object_body(record)
        query, max_tokens = body.get("query"), body.get("max_tokens")
        if not isinstance(query, str):
            return _error(400, '"query" must be a string')
        if not isinstance(max_tokens, int) or isinstance(max_tokens, bool):
            return _error(400, '"max_tokens" must be an integer')
        try:
            text = self.engine.complete(query, max_tokens)
        except Exception as exc:
            logger.warning("the engine failed: %s", type(exc).__name__)
            return _error(502, "the engine failed")
        if not isinstance(text, str):
            return _error(502, "the engine gave no text")
        return _json_answer(200, {"completion": text})

    def _app_token_check(self, record: RecordedRequest, tenant: str) -> Answer:
        token = unquote(record.path[len(APP_TOKEN_PREFIX):])
        keys = _query_values(record.query, "api_key")
        if len(keys) == 1 and keys[0] == token and self.directory.has_app_token(token):
            return _json_answer(200, {"valid": True, "tenant": tenant})
        return _error(401, "invalid app token")


__all__ = ["TenantService", "RecordedRequest", "RequestLog", "Script", "tenant_of", "DEFAULT_DOMAIN", "MASK"]
