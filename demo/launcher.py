"""The corvane demo: a local tenant service, a notebook server (JupyterLab 4,
Notebook 7 or the classic Notebook 6.5) and a kernel that reaches the
service, everything on 127.0.0.1.

    python demo/launcher.py [--front-end lab|notebook|classic]
        [--state-dir build/demo] [--port 8888] [--fresh]
        [--login] [--engine offline|openai] [--model NAME]

JupyterLab and Notebook 7 run from the environment .venv-lab (made by
scripts/setup), the classic Notebook from the interpreter running this.

The kernel runs the installed package as it is.  Only its surroundings are
arranged, through its kernelspec: the service domain resolves to the local
tenant service (the resolver start-up hook of ``harness/site``), the
service's locally made CA is trusted (REQUESTS_CA_BUNDLE), and the
credential key is kept in a keyring file in the state folder.

The pieces (the kernel environment, the notebook server and tenant
service processes) are the package ``harness``, which the browser tests
start their own servers with.
"""

from __future__ import annotations

import argparse
import shutil
import signal
import sys
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
if str(REPO) not in sys.path:
    # Appended: the installed package keeps precedence over the source
    # folder corvane/ of the checkout.
    sys.path.append(str(REPO))

from harness.demo import DEMO_NOTEBOOK, DEMO_PASSWORD, DEMO_TENANT, DEMO_USER, LAB_PYTHON, store_demo_login  # noqa: E402
from harness.environment import DOMAIN, kernel_environment  # noqa: E402
from harness.processes import FRONT_ENDS, NotebookServer, TenantServiceProcess, free_port, port_is_free  # noqa: E402


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--front-end", choices=FRONT_ENDS, default="lab", help="lab: JupyterLab 4, notebook: Notebook 7 (both from .venv-lab), classic: the classic Notebook 6.5 (default %(default)s)")
    parser.add_argument("--state-dir", default=str(REPO / "build" / "demo"), help="folder for everything the demo keeps")
    parser.add_argument("--port", type=int, default=8888, help="notebook server port on 127.0.0.1 (default %(default)s; a free one when taken)")
    parser.add_argument("--fresh", action="store_true", help="start again from the demo notebook as shipped")
    parser.add_argument("--login", action="store_true", help="store the demo login beforehand, so that no prompt appears")
    parser.add_argument("--engine", choices=["offline", "openai"], default="offline", help="engine of the tenant service (openai: through the openai package and its usual environment settings)")
    parser.add_argument("--model", default=None, help="model of the openai engine")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    state = Path(args.state_dir).resolve()
    notebooks = state / "notebooks"
    notebooks.mkdir(parents=True, exist_ok=True)
    target = notebooks / DEMO_NOTEBOOK.name
    if args.fresh or not target.exists():
        shutil.copyfile(DEMO_NOTEBOOK, target)

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())

    port = args.port if port_is_free(args.port) else free_port()
    with TenantServiceProcess(state / "tenant", engine=args.engine, model=args.model) as service:
        env = kernel_environment(service.port, service.ca_pem, state / "keyring.json")
        if args.front_end == "classic":
            python = sys.executable
        else:
            python = str(LAB_PYTHON)
            if not LAB_PYTHON.exists():
                print("corvane demo: %s is missing; scripts/setup makes it" % LAB_PYTHON, file=sys.stderr)
                return 1
        if args.login:
            # Into the package the kernel imports (each environment has its own).
            store_demo_login(env, python=python)
        # Each front end keeps its own Jupyter folders (settings, workspaces).
        jupyter_dir = state / ("jupyter" if args.front_end == "classic" else "jupyter-" + args.front_end)
        with NotebookServer(jupyter_dir, notebooks, env, port=port, python=python, front_end=args.front_end) as server:
            print(
                "\ncorvane demo is running in %s (Ctrl+C ends it).\n"
                "\n  Open:  %s\n"
                "\n  Tenant service: https://%s.%s (127.0.0.1:%d, CA %s)"
                "\n  Login (asked once, typed without echo): user name %s, password %s, tenant %s"
                "\n  Logs: %s, %s\n"
                % (
                    {"lab": "JupyterLab", "notebook": "Notebook 7", "classic": "the classic Notebook"}[args.front_end],
                    server.notebook_url(target.name),
                    DEMO_TENANT,
                    DOMAIN,
                    service.port,
                    service.ca_pem,
                    DEMO_USER,
                    DEMO_PASSWORD,
                    DEMO_TENANT,
                    server.log_path,
                    service.log_path,
                ),
                flush=True,
            )
            while not stop.wait(0.5):
                if server.process.poll() is not None or service.process.poll() is not None:
                    print("corvane demo: a server ended; see the logs above", file=sys.stderr)
                    return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
