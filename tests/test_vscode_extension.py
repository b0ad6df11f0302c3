"""The VS Code extension's own unit tests (under node): reading an answer out
of a cell output, acting once per display, the order of the edits.  (The
reader itself is the JupyterLab extension's, whose round trip with the
package's escaping is checked in test_labextension.py; the extension in VS
Code is checked in test_browser_vscode.py.)"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules

EXTENSION = Path(__file__).resolve().parent.parent / "vscode-extension"
# node and npm are not what a sanitizer run checks.
NODE_ENV = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def test_the_extensions_own_unit_tests_pass():
    npm = shutil.which("npm")
    if npm is None or not (EXTENSION / "node_modules").is_dir():
        pytest.skip("npm or the extension's node_modules (npm ci in vscode-extension/) is missing")
    result = subprocess.run([npm, "test"], cwd=EXTENSION, capture_output=True, text=True, timeout=300, env=NODE_ENV)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "# fail 0" in result.stdout
