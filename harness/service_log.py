"""What the local tenant service received, as the tests read it."""

from __future__ import annotations

from typing import Optional

from .site import accounts


def requests_made(service) -> list:
    """(method, path) of every request the service received, in order."""
    return [(r.method, r.path) for r in service.requests]


def completions(service) -> list:
    """The engine requests the service received, as decoded bodies."""
    return [r.json() for r in service.requests.find("POST", "/get-completion")]


def bearer_user(service, request) -> Optional[str]:
    """The user whose valid token the request carries, else None."""
    scheme, _, token = (request.header("Authorization") or "").partition(" ")
    claims = service.tokens.verify(token, accounts.TENANT) if scheme == "Bearer" else None
    return claims and claims["sub"]
