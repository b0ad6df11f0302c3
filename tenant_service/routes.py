"""The service's own answers: the tenant read from the Host header, then the
four operations (login, token check, completion, app-token check), over the
service's accounts, tokens and engine.
"""

from __future__ import annotations

import logging
from typing import Optional
from urllib.parse import unquote

from .redact import APP_TOKEN_PREFIX
from .transport import Answer, RecordedRequest, error, json_answer

logger = logging.getLogger("tenant_service")


class Refused(Exception):
    """Raised by an operation to answer at once with ``answer``."""

    def __init__(self, answer: Answer):
        super().__init__(answer.status)
        self.answer = answer


def object_body(record: RecordedRequest) -> dict:
    try:
        body = record.json()
    except ValueError:
        raise Refused(error(400, "the body is not JSON")) from None
    if not isinstance(body, dict):
        raise Refused(error(400, "the body is not a JSON object"))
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


def bearer_token(authorization: Optional[str]) -> Optional[str]:
    if not authorization:
        return None
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return None
    return token


def query_values(query: str, name: str) -> list:
    # Split by hand rather than with parse_qs: "+" stays a plus sign, the same
    # way it does in the path, so a token reads the same in both places.
    values = []
    for item in query.split("&"):
        key, sep, value = item.partition("=")
        if sep and unquote(key) == name:
            values.append(unquote(value))
    return values


class Routes:
    """The operations of ``service`` (its domain, tenants, directory, tokens
    and engine, read at each request)."""

    def __init__(self, service):
        self.service = service

    def answer(self, record: RecordedRequest) -> Answer:
        service = self.service
        tenant = tenant_of(record.host, service.domain)
        if tenant is None or (service.tenants is not None and tenant not in service.tenants):
            return error(404, "unknown tenant")
        routes = {
            "/auth/get_token": ("POST", self.login),
            "/": ("GET", self.token_check),
            "/get-completion": ("POST", self.completion),
        }
        if record.path.startswith(APP_TOKEN_PREFIX):
            method, operation = "GET", self.app_token_check
        elif record.path in routes:
            method, operation = routes[record.path]
        else:
            return error(404, "no such path")
        if record.method != method:
            return error(405, "method not allowed", {"Allow": method})
        try:
            return operation(record, tenant)
        except Refused as refusal:
            return refusal.answer

    def login(self, record: RecordedRequest, tenant: str) -> Answer:
        body = object_body(record)
        email, password = body.get("email"), body.get("password")
        if isinstance(email, str) and isinstance(password, str) and self.service.directory.check_password(email, password):
            return json_answer(200, {"token": self.service.issue_token(email, tenant)})
        return error(401, "invalid email or password")

    def authorised(self, record: RecordedRequest, tenant: str) -> dict:
        """The claims of the request's bearer token, or a 401 refusal."""
        token = bearer_token(record.header("Authorization"))
        claims = None if token is None else self.service.tokens.verify(token, tenant)
        if claims is None:
            raise Refused(error(401, "invalid token", {"WWW-Authenticate": "Bearer"}))
        return claims

    def token_check(self, record: RecordedRequest, tenant: str) -> Answer:
        claims = self.authorised(record, tenant)
        return json_answer(200, {"email": claims["sub"], "tenant": tenant})

    def completion(self, record: RecordedRequest, tenant: str) -> Answer:
        self.authorised(record, tenant)
        body = object_body(record)
        query, max_tokens = body.get("query"), body.get("max_tokens")
        if not isinstance(query, str):
            return error(400, '"query" must be a string')
        if not isinstance(max_tokens, int) or isinstance(max_tokens, bool):
            return error(400, '"max_tokens" must be an integer')
        try:
            text = self.service.engine.complete(query, max_tokens)
        except Exception as exc:
            logger.warning("the engine failed: %s", type(exc).__name__)
            return error(502, "the engine failed")
        if not isinstance(text, str):
            return error(502, "the engine gave no text")
        return json_answer(200, {"completion": text})

    def app_token_check(self, record: RecordedRequest, tenant: str) -> Answer:
        token = unquote(record.path[len(APP_TOKEN_PREFIX):])
        keys = query_values(record.query, "api_key")
        if len(keys) == 1 and keys[0] == token and self.service.directory.has_app_token(token):
            return json_answer(200, {"valid": True, "tenant": tenant})
        return error(401, "invalid app token")
