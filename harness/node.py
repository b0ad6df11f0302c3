"""A node script as a long-lived child that answers one JSON line for each
JSON line it is sent (the front-end stand-ins of the tests).

    script = NodeScript(path, *args, env=None, name="the reader")
    reply = script.ask({"source": text})
    script.stop()

The test is skipped where node is not installed.
"""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path
from typing import Mapping, Optional


def node_program() -> str:
    """The node program, or a skip of the test where there is none."""
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        import pytest

        pytest.skip("node is not installed")
    return node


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
