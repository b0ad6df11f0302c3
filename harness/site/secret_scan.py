"""Scanning what a run showed for the secrets the tests know.

Every run of a ``Scenario`` is scanned (``Scenario.run`` calls ``check_run``):
its standard error and the lines of its standard output, except the lines a
test driver writes to hand its own results back (they start with one of
``REPORT_MARKERS``; such a report may hold a returned token on purpose).  A
run that showed a known secret fails the test that made it with
``SecretShown``, whose message names the secret and the form it was found
in, never the secret itself.

The known secrets are the password and the app token of ``accounts``, every
text registered with ``register``, and anything shaped like the bearer
tokens the tenant service issues (JWTs).  Each is looked for raw, percent-
encoded, in the base64 form the credential file once used, and as JSON
escapes.

``scanned`` and ``found`` count the runs scanned and the secrets found, for
the figures in the README; with ``CORVANE_TEST_SCAN_LOG`` naming a file, one
line per scanned run is appended to it ("<found> <test id>").
"""

from __future__ import annotations

import base64
import json
import os
import re
from typing import Iterable, List, Optional, Tuple
from urllib.parse import quote, quote_plus

try:
    from . import accounts
except ImportError:  # loaded as a top-level module
    import accounts

LOG_VAR = "CORVANE_TEST_SCAN_LOG"
REPORT_MARKERS = ("RESULTS ", "@@outcomes@@", "STATS ", "\x1ekernel ")
JWT_SHAPE = re.compile(r"eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}")

_registered: dict = {}
scanned = 0
found = 0


class SecretShown(AssertionError):
    """A run showed a known secret."""


def register(label: str, secret: str) -> None:
    """Look for ``secret`` (under the name ``label``) in every later scan."""
    if secret:
        _registered[label] = secret


def known() -> List[Tuple[str, str]]:
    """(label, secret) of every known secret."""
    return [("the password", accounts.USER_PASSWORD), ("the app token", accounts.APP_TOKEN),
            *_registered.items()]


def forms(secret: str) -> List[Tuple[str, str]]:
    """(form name, text) of each way a secret may be written out."""
    candidates = [
        ("raw", secret),
        ("percent-encoded", quote(secret, safe="")),
        ("percent-encoded (plus)", quote_plus(secret)),
        ("base64", base64.b64encode(secret.encode("utf-8", "surrogatepass")).decode("ascii")),
        ("JSON-escaped", json.dumps(secret)[1:-1]),
    ]
    seen, unique = set(), []
    for name, text in candidates:
        # Texts of a character or two would be found everywhere.
        if len(text) >= 4 and text not in seen:
            seen.add(text)
            unique.append((name, text))
    return unique


def find(text: str, secrets: Optional[Iterable[Tuple[str, str]]] = None) -> List[str]:
    """What ``text`` shows of the secrets: one description per finding, such
    as "the password (percent-encoded)"; empty when it shows none."""
    findings = []
    for label, secret in known() if secrets is None else secrets:
        for name, form in forms(secret):
            if form in text:
                findings.append("%s (%s)" % (label, name))
    if JWT_SHAPE.search(text):
        findings.append("a bearer token (JWT)")
    return findings


def shown_text(stdout: str, stderr: str) -> str:
    """What a run showed: standard error, and standard output without the
    lines of a driver's own report."""
    lines = [line for line in stdout.splitlines() if not line.startswith(REPORT_MARKERS)]
    return "\n".join(lines + [stderr])


def check_run(stdout: str, stderr: str, where: str = "") -> None:
    """Count one scanned run; raise ``SecretShown`` when it showed a secret."""
    global scanned, found
    findings = find(shown_text(stdout, stderr))
    scanned += 1
    found += len(findings)
    log = os.environ.get(LOG_VAR)
    if log:
        test = os.environ.get("PYTEST_CURRENT_TEST", "?").rsplit(" ", 1)[0]
        with open(log, "a", encoding="utf-8") as handle:
            handle.write("%d %s\n" % (len(findings), test))
    if findings:
        raise SecretShown("the run%s showed %s" % (" " + where if where else "", ", ".join(findings)))
