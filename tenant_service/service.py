"""The local tenant service: an HTTPS server on 127.0.0.1 for every tenant host.

Requests arrive for "https://" + tenant + "." + domain; the tenant is read
from the Host header.  The server answers the operations the notebook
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
GET        /get-completion/progress           events of the login's completion
                                              in flight (text/event-stream)
=========  =================================  ==================================

Tests can replace any answer with a script (``TenantService.script``) and
read back every request received (``TenantService.requests``).

The parts: the command line's settings (``settings``), the engines
(``engines``, ``local_engine``), the HTTP application (``app``: FastAPI
routes behind the part that records, scripts and finds the tenant), the
server (``serving``: uvicorn over TLS in a thread), the accounts and tokens
(``accounts``), the scripts tests give (``scripting``), the log of requests
(``records``), how far a completion has got (``progress``); this module
puts them together.
"""

from __future__ import annotations

import logging
import tempfile
import threading
from pathlib import Path
from typing import Any, Iterable, Mapping, Optional

import trustme

from .accounts import Directory, TokenIssuer, stored_signing_key
from .app import create_app, tenant_of
from .engines import as_engine
from .progress import Jobs
from .records import RecordedRequest, RequestLog
from .redact import MASK
from .scripting import Script, Scripts
from .serving import BackgroundServer
from .tls import CertificateStore, load_or_create_ca

logger = logging.getLogger("tenant_service")

DEFAULT_DOMAIN = "corvane.example"
# How long a progress stream waits for a completion to start (seconds).
PROGRESS_WAIT = 10.0


class TenantService:
    """A local HTTPS tenant service for every tenant under ``domain``.

    ``users`` maps email to password; ``app_tokens`` lists the accepted app
    tokens; ``engine`` answers completions (an ``OfflineEngine`` by default);
    ``token_lifetime`` is the lifetime of login tokens in seconds; ``ca`` is
    a ``trustme.CA`` to issue certificates from (a new one by default);
    ``tenants``, when given, limits the tenants that exist (requests for
    other tenant hosts get 404); ``state_dir`` keeps the CA and the token
    signing key across runs; ``progress_wait`` is how long a progress
    stream waits for a completion of its login to start.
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
        progress_wait: float = PROGRESS_WAIT,
    ):
        self.domain = domain.rstrip(".").lower()
        self.host = host
        self._requested_port = port
        self.state_dir = Path(state_dir) if state_dir else None
        if ca is None and self.state_dir is not None:
            ca = load_or_create_ca(self.state_dir)
        self.ca = ca or trustme.CA(organization_name="corvane local tenant service")
        self.certificates = CertificateStore(self.ca, self.domain)
        self.tokens = TokenIssuer(stored_signing_key(self.state_dir))
        self.requests = RequestLog()
        self._initial = {
            "users": dict(users or {}),
            "app_tokens": list(app_tokens),
            "engine": engine,
            "token_lifetime": token_lifetime,
            "tenants": None if tenants is None else list(tenants),
            "progress_wait": progress_wait,
        }
        self.directory = Directory(self._initial["users"], self._initial["app_tokens"])
        self._initial_directory = self.directory.snapshot()
        self.engine = engine
        self.token_lifetime = token_lifetime
        self.tenants = None if tenants is None else {t.lower() for t in tenants}
        self.scripts = Scripts()
        self.jobs = Jobs()
        self.progress_wait = progress_wait
        self.app = create_app(self)
        self._server: Optional[BackgroundServer] = None
        self._ca_pem_path: Optional[Path] = None
        self._temp_dir: Optional[tempfile.TemporaryDirectory] = None
        # Threads asking for the CA file at once must get the same one.
        self._ca_pem_lock = threading.Lock()

    # -- lifecycle -------------------------------------------------------

    def start(self) -> "TenantService":
        if self._server is not None:
            return self
        server = BackgroundServer(self.app, self.host, self._requested_port, self.certificates.default_context)
        server.start()
        self._server = server
        logger.info("tenant service on %s:%d for *.%s", self.host, self.port, self.domain)
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        server.stop()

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
        return self._server.address[1]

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
        lifetime, tenants and progress wait as given then, no scripts, an empty request log.
        Tokens issued before stay valid."""
        initial = self._initial
        self.directory.restore(self._initial_directory)
        self.engine = initial["engine"]
        self.token_lifetime = initial["token_lifetime"]
        tenants = initial["tenants"]
        self.tenants = None if tenants is None else {t.lower() for t in tenants}
        self.progress_wait = initial["progress_wait"]
        self.clear_scripts()
        self.requests.clear()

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
        return self.scripts.add(Script(method=method, path=path, status=status, json=json, body=body,
                                       headers=dict(headers or {}), delay=delay, redirect=redirect, close=close,
                                       times=times))

    def clear_scripts(self) -> None:
        self.scripts.clear()


__all__ = ["TenantService", "RecordedRequest", "RequestLog", "Script", "tenant_of", "DEFAULT_DOMAIN", "MASK"]
