"""Users, app tokens and bearer tokens of the local tenant service.

Passwords are kept only as salted scrypt hashes.  Bearer tokens are JWTs
signed with HS256 and carry the claims ``sub`` (the user's email),
``tenant`` (the tenant they were issued for), ``iat`` and ``exp``.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import os
import secrets
import threading
import time
from pathlib import Path
from typing import Iterable, Mapping, Optional

from jose import JWTError, jwt

from .tls import write_private

ALGORITHM = "HS256"

# scrypt cost: a real salted hash, but cheap enough (a few milliseconds) for
# a test suite that logs in hundreds of times.
_SCRYPT_N, _SCRYPT_R, _SCRYPT_P = 2**12, 8, 1


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def hash_password(password: str) -> str:
    """The stored form of ``password``: ``scrypt$n$r$p$salt$hash``."""
    salt = os.urandom(16)
    digest = hashlib.scrypt(
        password.encode("utf-8", "surrogatepass"), salt=salt, n=_SCRYPT_N, r=_SCRYPT_R, p=_SCRYPT_P
    )
    return "$".join(["scrypt", str(_SCRYPT_N), str(_SCRYPT_R), str(_SCRYPT_P), _b64(salt), _b64(digest)])


def verify_password(password: str, stored: str) -> bool:
    """Whether ``password`` is the one whose stored form is ``stored``."""
    scheme, n, r, p, salt, expected = stored.split("$")
    if scheme != "scrypt":
        return False
    digest = hashlib.scrypt(
        password.encode("utf-8", "surrogatepass"),
        salt=base64.b64decode(salt),
        n=int(n),
        r=int(r),
        p=int(p),
    )
    return hmac.compare_digest(digest, base64.b64decode(expected))


class Directory:
    """The users (email to hashed password) and the accepted app tokens."""

    def __init__(self, users: Mapping[str, str] = (), app_tokens: Iterable[str] = ()):
        self._lock = threading.Lock()
        self._users: dict[str, str] = {}
        self._app_tokens: set[str] = set()
        # A hash to compare against for unknown emails, so that a refusal
        # costs the same whether or not the email exists.
        self._decoy = hash_password(secrets.token_hex(8))
        self.replace(users, app_tokens)

    def replace(self, users: Mapping[str, str], app_tokens: Iterable[str]) -> None:
        hashed = {email: hash_password(password) for email, password in dict(users).items()}
        with self._lock:
            self._users = hashed
            self._app_tokens = set(app_tokens)

    def snapshot(self) -> tuple:
        """The current users and app tokens, for ``restore``."""
        with self._lock:
            return dict(self._users), set(self._app_tokens)

    def restore(self, snapshot: tuple) -> None:
        users, app_tokens = snapshot
        with self._lock:
            self._users = dict(users)
            self._app_tokens = set(app_tokens)

    def add_user(self, email: str, password: str) -> None:
        stored = hash_password(password)
        with self._lock:
            self._users[email] = stored

    def remove_user(self, email: str) -> None:
        with self._lock:
            self._users.pop(email, None)

    @property
    def emails(self) -> list[str]:
        with self._lock:
            return list(self._users)

    def check_password(self, email: str, password: str) -> bool:
        with self._lock:
            stored = self._users.get(email)
        if stored is None:
            verify_password(password, self._decoy)
            return False
        return verify_password(password, stored)

    def add_app_token(self, token: str) -> None:
        with self._lock:
            self._app_tokens.add(token)

    def remove_app_token(self, token: str) -> None:
        with self._lock:
            self._app_tokens.discard(token)

    def has_app_token(self, token: str) -> bool:
        with self._lock:
            return token in self._app_tokens

    def app_token_values(self) -> list[str]:
        with self._lock:
            return list(self._app_tokens)


class TokenIssuer:
    """Mints and checks the bearer tokens of one service."""

    def __init__(self, key: Optional[str] = None):
        self.key = key or secrets.token_hex(32)

    def rotate(self) -> None:
        """Change the signing key: every token issued so far stops verifying."""
        self.key = secrets.token_hex(32)

    def issue(self, email: str, tenant: str, lifetime: float) -> str:
        now = int(time.time())
        claims = {"sub": email, "tenant": tenant, "iat": now, "exp": now + int(round(lifetime))}
        return jwt.encode(claims, self.key, algorithm=ALGORITHM)

    def verify(self, token: str, tenant: str) -> Optional[dict]:
        """The token's claims when it verifies, is unexpired and names ``tenant``."""
        try:
            claims = jwt.decode(
                token,
                self.key,
                algorithms=[ALGORITHM],
                options={"require_exp": True, "require_sub": True},
            )
        except (JWTError, ValueError, TypeError, AttributeError):
            return None
        issued_for = claims.get("tenant")
        if not isinstance(issued_for, str) or issued_for.lower() != tenant.lower():
            return None
        return claims


def stored_signing_key(state_dir: Optional[Path]) -> Optional[str]:
    """The token signing key kept in ``state_dir`` (made there on first use),
    so that tokens stay valid across runs; None without a folder."""
    if state_dir is None:
        return None
    path = state_dir / "signing-key"
    if path.exists():
        return path.read_text().strip()
    state_dir.mkdir(parents=True, exist_ok=True)
    issuer = TokenIssuer()
    write_private(path, issuer.key.encode("ascii"))
    return issuer.key
