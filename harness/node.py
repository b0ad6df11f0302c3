"""A node script as a long-lived child that answers one JSON line for each
JSON line it is sent (the front-end stand-ins of the tests).

    script = NodeScript(path, *args, env=None, name="the reader")
    reply = script.ask({"source": text})
    script.stop()

The test is skipped where node is not installed.

    npm_test(folder)   # a package's own `npm test` passes (its unit tests)

`NODE_ENV` is the environment node and npm run in: a sanitizer run's
preloaded runtimes left out (node is not what such a run checks).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Mapping, Optional

NODE_ENV = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def node_program() -> str:
    """The node program, or a skip of the test where there is none."""
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        import pytest

        pytest.skip("node is not installed")
    return node


def npm_test(folder: Path) -> None:
    """Runs `npm test` in `folder` (node's test runner) and asserts that it
    passed with no test failed; skips the test where npm or the folder's
    node_modules (`npm ci` there) is missing."""
    npm = shutil.which("npm")
    if npm is None or not (folder / "node_modules").is_dir():
        import pytest

        pytest.skip("npm or the node_modules of %s/ (npm ci there) is missing" % folder.name)
    result = subprocess.run([npm, "test"], cwd=folder, capture_output=True, text=True, timeout=300, env=NODE_ENV)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "# fail 0" in result.stdout, result.stdout


class NodeScript:
    def __init__(self, script: Path, *args: str, env: Optional[Mapping[str, str]] = None, name: str = "the script"):
        self.name = name
        self.process = subprocess.Popen(
            [node_program(), str(script), *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            env=None if env is None else dict(env),
        )

    def ask(self, request: dict):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("%s stopped" % self.name)
        return json.loads(line)

    def stop(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()
