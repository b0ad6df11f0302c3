"""The demo's own facts: the account its tenant service knows (the demo
notebook tells the user to type it), the notebook it opens, the environment
of JupyterLab and Notebook 7, and the one-off login that stores the demo
user's token beforehand.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Mapping

from . import REPO
from .environment import clean_environment

# Made up for the local service.
DEMO_USER = "demo@example.org"
DEMO_PASSWORD = "corvane-demo"
DEMO_TENANT = "demo"

DEMO_NOTEBOOK = REPO / "demo" / "corvane-demo.ipynb"
# JupyterLab 4 and Notebook 7 run from this environment (scripts/setup makes
# it), the classic Notebook 6.5 from .venv.
LAB_PYTHON = REPO / ".venv-lab" / "bin" / "python"

LOGIN_TIMEOUT = 60.0


def notebook_of(*sources) -> dict:
    """A notebook of code cells with these sources (ids c0, c1, ...), on the
    demo notebook's kernel."""
    demo = json.loads(DEMO_NOTEBOOK.read_text(encoding="utf-8"))
    return {
        "cells": [
            {"cell_type": "code", "execution_count": None, "id": "c%d" % i, "metadata": {}, "outputs": [],
             "source": source}
            for i, source in enumerate(sources)
        ],
        "metadata": demo["metadata"],
        "nbformat": 4,
        "nbformat_minor": 5,
    }


def store_demo_login(kernel_env: Mapping[str, str], python: str = sys.executable) -> None:
    """Log the demo user in once, through the product's own login and
    credential-file functions, in the kernel's environment, so that the
    notebook finds a stored token and asks nothing."""
    code = (
        "import sys\n"
        "from corvane.validation import account_login\n"
        "user, password, tenant = sys.stdin.read().split('\\n')\n"
        "ok, token = account_login._validate_credentials(user, password, tenant)\n"
        "if not ok:\n"
        "    sys.exit('the demo login was refused')\n"
        "account_login._update_credentials(user, password, token, tenant)\n"
    )
    env = clean_environment()
    env.update(kernel_env)
    # Run outside the repository: its source folder corvane/ would shadow
    # the installed package.
    subprocess.run(
        [python, "-c", code],
        input="\n".join([DEMO_USER, DEMO_PASSWORD, DEMO_TENANT]),
        text=True,
        env=env,
        cwd=Path(kernel_env["CORVANE_TEST_KEYRING_FILE"]).parent,
        check=True,
        timeout=LOGIN_TIMEOUT,
    )
