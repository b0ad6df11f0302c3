"""Command line: run the local tenant service until interrupted.

    python -m tenant_service --state-dir DIR [--port N] [--domain D]
        [--user EMAIL:PASSWORD ...] [--app-token TOKEN ...]
        [--engine offline|openai|local] [--model NAME] [--model-dir DIR]
        [--answer TEXT]

The CA is made once in the state folder and reused, so a client keeps
trusting the service across restarts.  On start the service prints
"port=N" and "ca_pem=PATH" on standard output and writes the same facts to
"service.json" in the state folder.  The local engine loads a model file
that "python -m tenant_service.models fetch" made in --model-dir (default:
the "models" folder of the state folder); loading checks its SHA-256 and its
header first, and a wrong or missing file ends the start with a message.
Passwords given with --user are visible to other local users in the process
list: use test passwords only.
"""

from __future__ import annotations

import argparse
import json
import logging
import signal
import sys
import threading
import time
from pathlib import Path

from .engines import OfflineEngine, OpenAIEngine
from .models import DEFAULT_MODEL, ModelError, model_entry
from .service import DEFAULT_DOMAIN, TenantService


def _user(text: str) -> tuple:
    email, sep, password = text.partition(":")
    if not sep or not email:
        raise argparse.ArgumentTypeError("expected EMAIL:PASSWORD")
    return email, password


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m tenant_service", description=__doc__.split("\n\n")[0])
    parser.add_argument("--state-dir", required=True, help="folder for the CA, the signing key and service.json")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--domain", default=DEFAULT_DOMAIN, help="service domain (default %(default)s)")
    parser.add_argument("--user", type=_user, action="append", default=[], metavar="EMAIL:PASSWORD")
    parser.add_argument("--app-token", action="append", default=[], metavar="TOKEN")
    parser.add_argument("--tenant", action="append", default=None, help="accept only these tenants (repeatable)")
    parser.add_argument("--token-lifetime", type=float, default=3600, help="seconds (default %(default)s)")
    parser.add_argument("--engine", choices=["offline", "openai", "local"], default="offline")
    parser.add_argument("--model", default=None,
                        help="model of the openai engine (default gpt-4o-mini) or of the local one (default %s)" % DEFAULT_MODEL)
    parser.add_argument("--model-dir", default=None, help="folder of the local engine's model files (default STATE_DIR/models)")
    parser.add_argument("--threads", type=int, default=None, help="threads of the local engine (default: the usable cores up to 4, half of them above)")
    parser.add_argument("--answer", default=None, help="fixed completion text of the offline engine")
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    return parser.parse_args(argv)


def make_engine(args: argparse.Namespace):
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
    args = parse_args(argv)
    logging.basicConfig(
        level=logging.WARNING if args.quiet else logging.INFO,
        stream=sys.stderr,
        format="%(asctime)s %(name)s %(levelname)s %(message)s",
    )
    try:
        engine = make_engine(args)
    except ModelError as error:
        print("tenant service: %s" % error, file=sys.stderr, flush=True)
        return 2
    service = TenantService(
        domain=args.domain,
        users=dict(args.user),
        app_tokens=args.app_token,
        engine=engine,
        token_lifetime=args.token_lifetime,
        port=args.port,
        tenants=args.tenant,
        state_dir=args.state_dir,
    )
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    with service:
        facts = {"port": service.port, "ca_pem": service.ca_pem_path, "domain": service.domain}
        (Path(args.state_dir) / "service.json").write_text(json.dumps(facts))
        print("port=%d" % service.port)
        print("ca_pem=%s" % service.ca_pem_path, flush=True)
        while not stop.wait(0.5):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
