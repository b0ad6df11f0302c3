"""The notebook as the assistant's tests drive it, without a notebook
server: a long-lived interpreter standing in for the kernel
(``NotebookKernel``) and a node process standing in for the classic
Notebook's front end (``NotebookFrontend``).

Importing the assistant logs in (twice), and importing its packages takes a
second or two, so the tests of one file share one kernel (``kernel_fixture``)
that has imported the assistant from a private copy of the package
(``Scenario``) and talks to the local tenant service over TLS.  Each request
runs a cell of code in a fresh notebook namespace and reports what the cell
printed, displayed, returned or raised.  The Javascript the assistant
displays is run by ``NotebookFrontend`` against a stand-in
``Jupyter.notebook``.

    kernel = kernel_fixture("my-tests")   # in a test file: its kernel fixture

``frontend`` is the module-scoped fixture of the front end (tests/conftest.py
offers it to every test file).
"""

from __future__ import annotations

import json
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

import pytest

from .contract import CONTEXT_END, CONTEXT_HEADING, INSTRUCTIONS, SEPARATOR
from .node import NodeScript
from .scenario import Scenario
from .site import accounts

JS_DIR = Path(__file__).resolve().parent / "js"
LOGIN_ANSWERS = [accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT]

# The kernel: imports the assistant, shows whatever the assistant displays
# to `shown` instead of a notebook, and then runs one cell per request line.
_KERNEL = r'''
import contextlib, io, json, sys, traceback
from IPython.display import Javascript
from corvane.velmora_gpt_sdk import notebook_aide

MARK = "\x1ekernel "
PROGRESS = "application/vnd.corvane.progress+json"
shown = []
# The live line of a request is shown, renewed and finished under a display
# id of its own: kept apart, as (data, options) in the order shown.
progress = []

def show(obj, **options):
    if type(obj) is dict and PROGRESS in obj:
        progress.append({"data": obj, "options": options})
        return
    shown.append(obj)

# A kernel's shell, as the assistant looks for one before it shows the line.
import IPython, types
IPython.get_ipython = lambda: types.SimpleNamespace(kernel=object())

def describe(obj):
    if isinstance(obj, Javascript):
        return {"javascript": obj.data}
    if type(obj) is dict:
        return {"data": obj}
    return {"object": type(obj).__module__ + "." + type(obj).__qualname__}

notebook_aide.display = show
baseline = dict(vars(notebook_aide))

def restore_module():
    for name in [n for n in vars(notebook_aide) if n not in baseline]:
        delattr(notebook_aide, name)
    for name, value in baseline.items():
        setattr(notebook_aide, name, value)

def answer(reply):
    sys.__stdout__.write(MARK + json.dumps(reply) + "\n")
    sys.__stdout__.flush()

answer({"ready": True})
session = None
for line in sys.stdin:
    request = json.loads(line)
    if request.get("reset") or session is None:
        restore_module()
        del shown[:]
        del progress[:]
        session = {"__name__": "__main__", "notebook_aide": notebook_aide, "shown": shown}
    before = len(shown)
    progress_before = len(progress)
    out = io.StringIO()
    reply = {"value": None, "error": None}
    try:
        with contextlib.redirect_stdout(out):
            exec(request["code"], session)
            value = eval(request["expr"], session)
        json.dumps(value)
        reply["value"] = value
    except BaseException as exc:
        reply["error"] = {"type": type(exc).__name__, "message": str(exc), "traceback": traceback.format_exc()}
    reply["stdout"] = out.getvalue()
    reply["displayed"] = [describe(obj) for obj in shown[before:]]
    reply["progress"] = progress[progress_before:]
    answer(reply)
'''
_MARK = "\x1ekernel "


@dataclass
class CellResult:
    """What one cell did: its value (JSON), printed text, displayed objects
    (``{"javascript": source}`` or ``{"object": class name}``), error, and
    the displays of the live line of its requests (``{"data", "options"}``,
    in order)."""

    value: Any
    stdout: str
    displayed: list
    error: Optional[dict]
    progress: list = field(default_factory=list)

    @property
    def javascript(self) -> list:
        return [d["javascript"] for d in self.displayed if "javascript" in d]

    def check(self) -> "CellResult":
        if self.error:
            raise AssertionError("the cell raised:\n" + self.error["traceback"])
        return self


@dataclass
class NotebookKernel:
    scenario: Scenario
    process: subprocess.Popen
    stderr_path: Path
    import_output: list = field(default_factory=list)

    @classmethod
    def start(cls, scenario: Scenario) -> "NotebookKernel":
        answers = scenario.root / "kernel-answers.json"
        answers.write_text(json.dumps(LOGIN_ANSWERS), encoding="utf-8")
        stderr_path = scenario.root / "kernel-stderr.txt"
        env = scenario.environment(answers, scenario.root / "kernel-prompts.json")
        with open(stderr_path, "w", encoding="utf-8") as stderr:
            process = subprocess.Popen(
                [sys.executable, "-c", _KERNEL],
                cwd=scenario.root,
                env=env,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                text=True,
                encoding="utf-8",
            )
        kernel = cls(scenario, process, stderr_path)
        kernel._read_reply()
        return kernel

    def _read_reply(self) -> dict:
        for line in self.process.stdout:
            if line.startswith(_MARK):
                return json.loads(line[len(_MARK):])
            self.import_output.append(line.rstrip("\n"))
        raise AssertionError(
            "the kernel stopped\n--- stdout\n%s\n--- stderr\n%s"
            % ("\n".join(self.import_output), self.stderr_path.read_text(encoding="utf-8"))
        )

    def run(self, code: str = "", expr: str = "None", *, reset: bool = False) -> CellResult:
        """Run ``code`` as a cell, then evaluate ``expr`` (JSON-able) in it."""
        request = {"code": code, "expr": expr, "reset": reset}
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        reply = self._read_reply()
        return CellResult(reply["value"], reply["stdout"], reply["displayed"], reply["error"], reply["progress"])

    def eval(self, expr: str, code: str = ""):
        return self.run(code, expr).check().value

    def stop(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class NotebookFrontend(NodeScript):
    """node running ``js/notebook_frontend.js``: runs displayed Javascript
    against a stand-in ``Jupyter.notebook`` and reports the calls made."""

    def __init__(self):
        super().__init__(JS_DIR / "notebook_frontend.js", name="the front end stand-in")

    def run(self, source: str) -> dict:
        return self.ask({"source": source})

    def cells(self, source: str) -> list:
        """The cells the source inserted: (insert call, cell type, text,
        focused), or AssertionError when it failed or did something else."""
        result = self.run(source)
        assert result["error"] is None, result["error"]
        cells, events = [], result["events"]
        while events:
            insert, set_text, focus, *events = events
            assert insert["call"] in ("insert_cell_below", "insert_cell_above") and len(insert["args"]) == 1
            assert set_text["call"] == "set_text" and set_text["type"] == "string"
            assert focus == {"call": "focus_cell", "cell": set_text["cell"]}
            cells.append((insert["call"], insert["args"][0], set_text["text"], True))
        return cells


@pytest.fixture(scope="module")
def frontend():
    frontend = NotebookFrontend()
    yield frontend
    frontend.stop()


def kernel_fixture(name: str):
    """A module-scoped fixture: one kernel for the tests of a file."""

    @pytest.fixture(scope="module")
    def kernel(tenant_service, tmp_path_factory):
        scenario = Scenario(tmp_path_factory.mktemp(name), service=tenant_service)
        if not scenario.has_package:
            pytest.skip("the corvane package is not installed")
        kernel = NotebookKernel.start(scenario)
        yield kernel
        kernel.stop()

    return kernel


def context_prompt(modules=(), variables=(), base=INSTRUCTIONS["code"], query=""):
    """The prompt for a namespace holding these modules and variable lines."""
    return (
        CONTEXT_HEADING
        + "Modules: \n" + "".join(m + "\n" for m in modules)
        + "\n"
        + "Variables: \n" + "".join(v + "\n" for v in variables)
        + "\n"
        + CONTEXT_END + base + SEPARATOR + query
    )
