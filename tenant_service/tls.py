"""Certificates of the local tenant service.

Every tenant has a host of its own under the service domain, and the client
verifies the certificate against the host name it asked for.  Instead of a
fixed list of names, the server issues a certificate from its CA the first
time a host name arrives in the TLS handshake (SNI) and keeps it for later
handshakes.  A handshake without a name (a client that dials the address
directly) gets the default certificate, which covers the bare domain, its
one-label wildcard, ``localhost`` and 127.0.0.1.
"""

from __future__ import annotations

import logging
import os
import ssl
import threading
from pathlib import Path

import trustme

logger = logging.getLogger("tenant_service")

CA_CERT_FILE = "ca.pem"
CA_KEY_FILE = "ca-key.pem"


def write_private(path: Path, data: bytes) -> None:
    """Write ``data`` to ``path`` readable by the owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as handle:
        os.fchmod(handle.fileno(), 0o600)
        handle.write(data)


def load_or_create_ca(state_dir: os.PathLike | str) -> trustme.CA:
    """Return the CA kept in ``state_dir``, creating and saving it on first use.

    Keeping the CA lets a client that trusts it once (through its CA bundle
    setting) keep trusting the service across restarts.
    """
    state = Path(state_dir)
    state.mkdir(parents=True, exist_ok=True)
    cert_path, key_path = state / CA_CERT_FILE, state / CA_KEY_FILE
    if cert_path.exists() and key_path.exists():
        return trustme.CA.from_pem(cert_path.read_bytes(), key_path.read_bytes())
    ca = trustme.CA(organization_name="corvane local tenant service")
    write_private(key_path, ca.private_key_pem.bytes())
    cert_path.write_bytes(ca.cert_pem.bytes())
    return ca


def _normalise(host: str) -> str:
    return host.rstrip(".").lower()


class CertificateStore:
    """Server TLS contexts for any host name, issued from one CA on demand."""

    def __init__(self, ca: trustme.CA, domain: str):
        self.ca = ca
        self.domain = _normalise(domain)
        self._contexts: dict[str, ssl.SSLContext] = {}
        self._lock = threading.Lock()
        self.default_context = self._new_context(
            self.domain, "*." + self.domain, "localhost", "127.0.0.1"
        )
        self.default_context.sni_callback = self._on_server_name

    @staticmethod
    def _server_context() -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        return context

    def _new_context(self, *identities: str) -> ssl.SSLContext:
        context = self._server_context()
        self.ca.issue_cert(*identities).configure_cert(context)
        return context

    @property
    def issued_hosts(self) -> list[str]:
        """Host names that got a certificate of their own, in order of issue."""
        with self._lock:
            return list(self._contexts)

    def context_for(self, host: str) -> ssl.SSLContext:
        """The context whose certificate names exactly ``host``."""
        name = _normalise(host)
        with self._lock:
            context = self._contexts.get(name)
            if context is None:
                context = self._new_context(name)
                self._contexts[name] = context
            return context

    def _on_server_name(self, ssl_socket, server_name, _context):
        # Called inside the handshake; returning None lets it go on with
        # whichever context is set on the socket by then.
        if not server_name:
            return None
        try:
            ssl_socket.context = self.context_for(server_name)
        except Exception as exc:  # a name the CA cannot put in a certificate
            logger.warning("no certificate for the requested host name (%s)", type(exc).__name__)
        return None
