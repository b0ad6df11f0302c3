"""Masking of secrets in what the tenant service writes to its log.

The service sees passwords (login bodies), bearer tokens (Authorization
headers) and app tokens (path and query of the app-token check).  None of
them may reach the log: request lines are logged with those parts replaced
by ``MASK``, and every logged text goes through ``redact_text`` as a last
guard.
"""

from __future__ import annotations

import json
import re
from typing import Any

MASK = "***"
APP_TOKEN_PREFIX = "/validate-app-token/"
SENSITIVE_KEYS = frozenset({"password", "token", "api_key", "secret", "authorization", "access_token"})

_JWT = re.compile(r"eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*")
_BEARER = re.compile(r"(?i)\b(bearer)\s+\S+")
_APP_TOKEN_PATH = re.compile(re.escape(APP_TOKEN_PREFIX) + r"[^\s?#\"']*")
_QUERY_SECRET = re.compile(r"(?i)\b(api_key|token|password|secret)=[^&\s\"']*")


def redact_text(text: str) -> str:
    """``text`` with anything shaped like a token or a secret parameter masked."""
    text = _JWT.sub(MASK, text)
    text = _BEARER.sub(lambda m: m.group(1) + " " + MASK, text)
    text = _APP_TOKEN_PATH.sub(APP_TOKEN_PREFIX + MASK, text)
    return _QUERY_SECRET.sub(lambda m: m.group(1) + "=" + MASK, text)


def redact_target(path: str, query: str) -> str:
    """The request target for the log, app tokens and secret parameters masked."""
    if path.startswith(APP_TOKEN_PREFIX):
        path = APP_TOKEN_PREFIX + MASK
    if not query:
        return path
    parts = []
    for item in query.split("&"):
        name, sep, _value = item.partition("=")
        parts.append(name + sep + MASK if sep and name.lower() in SENSITIVE_KEYS else item)
    return path + "?" + "&".join(parts)


def _shorten(value: Any) -> Any:
    if isinstance(value, str) and len(value) > 60:
        return value[:57] + "..."
    if isinstance(value, (dict, list)):
        return "<%s>" % type(value).__name__
    return value


def summarise_body(body: bytes) -> str:
    """A short description of a request body, secret members masked."""
    if not body:
        return ""
    try:
        value = json.loads(body)
    except ValueError:
        return "<%d bytes>" % len(body)
    if not isinstance(value, dict):
        return "<json %s>" % type(value).__name__
    shown = {
        key: MASK if str(key).lower() in SENSITIVE_KEYS else _shorten(item)
        for key, item in value.items()
    }
    return json.dumps(shown, ensure_ascii=True)
