"""Command line: run the local tenant service until interrupted.

    python -m tenant_service --state-dir DIR [--port N] [--domain D]
        [--accounts FILE|-] [--tenant T ...] [--token-lifetime SECONDS]
        [--engine offline|openai|local] [--model NAME] [--model-dir DIR]
        [--threads N] [--answer TEXT] [--answer-check auto|read-only] [--quiet]

The options are the fields of ``settings.ServiceSettings``.

The CA is made once in the state folder and reused, so a client keeps
trusting the service across restarts.  On start the service prints
"port=N" and "ca_pem=PATH" on standard output and writes the same facts to
"service.json" in the state folder.  The local engine loads a model file
that "python -m tenant_service.models fetch" made in --model-dir (default:
the "models" folder of the state folder); loading checks its SHA-256 and its
header first, and a wrong or missing file ends the start with a message.
The accounts (the users' passwords and the app tokens) come from --accounts:
a JSON file that only its owner may read, or "-" for standard input, never
from the command line, where every local user could read them:

    {"users": {"EMAIL": "PASSWORD", ...}, "app_tokens": ["TOKEN", ...]}
"""

from __future__ import annotations

import json
import logging
import os
import signal
import sys
import threading
import time
from pathlib import Path

from . import sandbox
from .engines import OfflineEngine, OpenAIEngine
from .models import DEFAULT_MODEL, ModelError, model_entry
from .service import TenantService
from .settings import ServiceSettings, read_settings


class AccountsError(Exception):
    """The accounts cannot be read; the message never quotes what they hold."""


def read_accounts(source: str, stdin=None) -> tuple:
    """(users as {email: password}, app tokens) from the accounts file
    `source`, or from `stdin` (default: standard input) when it is "-"."""
    if source == "-":
        text = (stdin or sys.stdin).read()
        where = "the accounts on standard input"
    else:
        path = Path(source)
        where = "the accounts file %s" % path
        try:
            if os.name == "posix":
                mode = path.stat().st_mode & 0o777
                if mode & 0o077:
                    raise AccountsError("%s can be read or changed by other users (mode %03o): chmod 600 it" % (where, mode))
            text = path.read_text(encoding="utf-8")
        except OSError as error:
            raise AccountsError("%s cannot be read: %s" % (where, error.strerror or type(error).__name__)) from None
        except UnicodeDecodeError:
            raise AccountsError("%s is not UTF-8 text" % where) from None
    try:
        data = json.loads(text) if text.strip() else {}
    except ValueError as error:
        raise AccountsError("%s are not JSON (line %d, column %d)" % (where, error.lineno, error.colno)) from None
    users = data.get("users", {}) if isinstance(data, dict) else None
    tokens = data.get("app_tokens", []) if isinstance(data, dict) else None
    if not (isinstance(users, dict) and all(isinstance(k, str) and k and isinstance(v, str) for k, v in users.items())):
        raise AccountsError('%s: "users" must map each e-mail address to its password, both text' % where)
    if not (isinstance(tokens, list) and all(isinstance(t, str) and t for t in tokens)):
        raise AccountsError('%s: "app_tokens" must be a list of texts' % where)
    return dict(users), list(tokens)


def make_engine(args: ServiceSettings):
    if args.engine == "openai":
        return OpenAIEngine(model=args.model or "gpt-4o-mini")
    if args.engine == "local":
        from .local_engine import LocalEngine  # loads llama-cpp-python

        entry = model_entry(args.model or DEFAULT_MODEL)
        folder = Path(args.model_dir) if args.model_dir else Path(args.state_dir) / "models"
        started = time.monotonic()
        engine = LocalEngine(folder / entry.file_name, entry, threads=args.threads)
        logging.getLogger("tenant_service").info(
            "local engine: %s, %d threads, checked and loaded in %.1f s", entry.title, engine.threads, time.monotonic() - started
        )
        return engine
    return OfflineEngine(args.answer)


def main(argv=None) -> int:
    args = read_settings(argv)
    logging.basicConfig(
        level=logging.WARNING if args.quiet else logging.INFO,
        stream=sys.stderr,
        format="%(asctime)s %(name)s %(levelname)s %(message)s",
    )
    # The server's own start and stop lines say nothing the service does not.
    logging.getLogger("uvicorn").setLevel(logging.WARNING)
    try:
        users, app_tokens = read_accounts(args.accounts) if args.accounts else ({}, [])
        engine = make_engine(args)
    except (AccountsError, ModelError) as error:
        print("tenant service: %s" % error, file=sys.stderr, flush=True)
        return 2
    service = TenantService(
        domain=args.domain,
        users=users,
        app_tokens=app_tokens,
        engine=engine,
        token_lifetime=args.token_lifetime,
        port=args.port,
        tenants=args.tenant,
        state_dir=args.state_dir,
    )
    if args.answer_check == "read-only":
        sandbox.force(("read-only", "--answer-check read-only"))
    check_mode, check_why = sandbox.mode()
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    with service:
        facts = {"port": service.port, "ca_pem": service.ca_pem_path, "domain": service.domain,
                 "answer_check": check_mode}
        (Path(args.state_dir) / "service.json").write_text(json.dumps(facts))
        print("port=%d" % service.port)
        print("ca_pem=%s" % service.ca_pem_path)
        # Where code answers run, or that they never do, and why.
        print("answer_check=%s (%s)" % (check_mode, check_why), flush=True)
        while not stop.wait(0.5):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
