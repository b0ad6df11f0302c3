"""The notebook assistant as a notebook uses it: what importing it does, the
names it holds, and the kernel and front-end stand-ins the other
``test_notebook_aide_*`` files drive it through.

Importing the module logs in (twice), and importing its packages takes a
second or two, so the tests of one file share one long-lived interpreter
(``NotebookKernel``) that has imported the assistant from a private copy of
the package and talks to the local tenant service over TLS. Each request
runs a cell of code in a fresh notebook namespace and reports what the cell
printed, displayed, returned or raised. The Javascript the assistant
displays is run by ``NotebookFrontend``, a node process standing in for the
classic notebook front end.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

import pytest

from support import accounts
from support.scenario import Scenario

JS_DIR = Path(__file__).resolve().parent / "js"
LOGIN_ANSWERS = [accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT]

# The kernel: imports the assistant, shows whatever the assistant displays
# to `shown` instead of a notebook, and then runs one cell per request line.
_KERNEL = r'''
import contextlib, io, json, sys, traceback
from IPython.display import Javascript
from corvane.velmora_gpt_sdk import notebook_aide

MARK = "\x1ekernel "
shown = []

def show(obj, **options):
    shown.append(obj)

def describe(obj):
    if isinstance(obj, Javascript):
        return {"javascript": obj.data}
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
        session = {"__name__": "__main__", "notebook_aide": notebook_aide, "shown": shown}
    before = len(shown)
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
    answer(reply)
'''
_MARK = "\x1ekernel "


@dataclass
class CellResult:
    """What one cell did: its value (JSON), printed text, displayed objects
    (``{"javascript": source}`` or ``{"object": class name}``) and error."""

    value: Any
    stdout: str
    displayed: list
    error: Optional[dict]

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
        return CellResult(reply["value"], reply["stdout"], reply["displayed"], reply["error"])

    def eval(self, expr: str, code: str = ""):
        return self.run(code, expr).check().value

    def stop(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class NotebookFrontend:
    """node running ``js/notebook_frontend.js``: runs displayed Javascript
    against a stand-in ``Jupyter.notebook`` and reports the calls made."""

    def __init__(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if node is None:
            pytest.skip("node is not installed")
        self.process = subprocess.Popen(
            [node, str(JS_DIR / "notebook_frontend.js")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
        )

    def run(self, source: str) -> dict:
        self.process.stdin.write(json.dumps({"source": source}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the front end stand-in stopped")
        return json.loads(line)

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

    def stop(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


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


HEADING = "Given below are the modules and the variables that I have used:\n"


def context_prompt(modules=(), variables=(), base="Write python code for: ", query=""):
    """The prompt for a namespace holding these modules and variable lines."""
    return (
        HEADING
        + "Modules: \n" + "".join(m + "\n" for m in modules)
        + "\n"
        + "Variables: \n" + "".join(v + "\n" for v in variables)
        + "\n"
        + "Use them as context and " + base + ": " + query
    )


def completions(service) -> list:
    """The engine requests the service received, as decoded bodies."""
    return [r.json() for r in service.requests.find("POST", "/get-completion")]


# ---- import ------------------------------------------------------------------------

IMPORT = "from corvane.velmora_gpt_sdk import notebook_aide\n"


def requests_made(service) -> list:
    return [(r.method, r.path) for r in service.requests]


def bearer_user(service, request) -> Optional[str]:
    """The user whose valid token the request carries, else None."""
    scheme, _, token = (request.header("Authorization") or "").partition(" ")
    claims = service.tokens.verify(token, accounts.TENANT) if scheme == "Bearer" else None
    return claims and claims["sub"]


def test_first_import_asks_once_then_reuses_the_new_token(scenario, tenant):
    result = scenario.run(IMPORT, answers=LOGIN_ANSWERS).check()
    assert result.lines == ["USERNAME and PASSWORD are not provided please add it manually"]
    assert [p["prompt"] for p in result.prompts] == [
        "Please enter the username:",
        "Please enter the password:",
        "Please enter the tenant:",
    ]
    # endpoints logs in; the assistant's own resolution then checks that token.
    assert requests_made(tenant) == [("POST", "/auth/get_token"), ("GET", "/")]
    assert tenant.requests[0].json() == {"email": accounts.USER_EMAIL, "password": accounts.USER_PASSWORD}
    assert bearer_user(tenant, tenant.requests[1]) == accounts.USER_EMAIL


@pytest.fixture(scope="module")
def logged_in(tenant_service, tmp_path_factory):
    """A copy of the product whose credential file holds a good login."""
    scenario = Scenario(tmp_path_factory.mktemp("logged-in"), service=tenant_service)
    if not scenario.has_package:
        pytest.skip("the corvane package is not installed")
    scenario.run(IMPORT, answers=LOGIN_ANSWERS).check()
    return scenario


def test_import_with_a_stored_token_checks_it_twice_and_prints_nothing(logged_in, tenant):
    result = logged_in.run(IMPORT).check()
    assert (result.stdout, result.prompts) == ("", [])
    assert requests_made(tenant) == [("GET", "/"), ("GET", "/")]


def test_import_with_an_expired_token_refreshes_it_once(logged_in, tenant):
    tenant.revoke_tokens()
    result = logged_in.run(IMPORT).check()
    assert result.lines == ["Token is expired using the username and password to generate a new token"]
    assert requests_made(tenant) == [("GET", "/"), ("POST", "/auth/get_token"), ("GET", "/")]
    assert bearer_user(tenant, tenant.requests[0]) is None
    assert bearer_user(tenant, tenant.requests[2]) == accounts.USER_EMAIL


# Each credential resolution records what the assistant module (already in
# sys.modules while it is set up) has bound by then; the second one raises.
RESOLUTIONS = r'''
import json, sys
from corvane.validation import account_login
real = account_login.authenticate_credentials
bound = []
def resolve():
    module = sys.modules["corvane.velmora_gpt_sdk.notebook_aide"]
    bound.append([n for n in vars(module) if not n.startswith("__")])
    if len(bound) == 2:
        raise PermissionError("Invalid username and password, program will exit now")
    return real()
account_login.authenticate_credentials = resolve
try:
    from corvane.velmora_gpt_sdk import notebook_aide
except PermissionError as exc:
    print(json.dumps([str(exc), bound, "corvane.velmora_gpt_sdk.notebook_aide" in sys.modules]))
'''
BOUND_BEFORE_LOGIN = ["widgets", "display", "Javascript", "openai", "os", "DataFrame", "prompt_sample_list",
                      "authenticate_credentials"]


def test_setup_resolves_once_in_endpoints_then_once_more_and_fails_with_it(scenario, tenant):
    result = scenario.run(RESOLUTIONS, answers=LOGIN_ANSWERS).check()
    message, bound, still_imported = json.loads(result.lines[-1])
    assert message == "Invalid username and password, program will exit now"
    # the first while endpoints loads (step 8), the second once it is bound
    assert bound == [BOUND_BEFORE_LOGIN, BOUND_BEFORE_LOGIN + ["get_completion"]]
    assert still_imported is False


@pytest.mark.parametrize("missing", ["ipywidgets", "IPython.display", "openai", "pandas",
                                     "corvane.velmora_gpt_sdk.task_catalog"])
def test_a_missing_package_fails_the_import_before_any_login(scenario, tenant, missing):
    code = (
        "import sys\n"
        "sys.modules[%r] = None\n"
        "try:\n"
        "    " + IMPORT + "except ImportError as exc:\n"
        "    print('ImportError')\n"
        "print('corvane.velmora_gpt_sdk.notebook_aide' in sys.modules)\n"
    ) % missing
    result = scenario.run(code).check()
    assert result.lines == ["ImportError", "False"]
    assert (result.prompts, requests_made(tenant)) == ([], [])


# ---- the functions as Python sees them -----------------------------------------

CODE_DOC = (
    "\n    {what}\n    :param code: {param}\n    :param global_variables: global variables to be used in the code\n"
    "    :param jupyter_mode: If the user is using a jupyter notebook or not\n    :return:\n    "
)
FUNCTIONS = {
    "get_prompts": ("()", (None, {}), "\n    Get the list of prompts\n    :return:\n    "),
    "optimize_code": (
        "(code: 'str', global_variables: 'dict' = None, jupyter_mode: 'bool' = True)",
        ([None, True], {"code": "str", "global_variables": "dict", "jupyter_mode": "bool"}),
        CODE_DOC.format(what="Optimize the code", param="code to be optimized"),
    ),
    "generate_markdown": (
        "(code: 'str', global_variables: 'dict' = None, jupyter_mode: 'bool' = True)",
        ([None, True], {"code": "str", "global_variables": "dict", "jupyter_mode": "bool"}),
        CODE_DOC.format(what="Generate the markdown for the code", param="code to be converted to markdown"),
    ),
    "generate_code_completion": (
        "(query, global_variables: 'dict' = None, debug_mode: 'bool' = False, jupyter_mode: 'bool' = True)",
        ([None, False, True], {"global_variables": "dict", "debug_mode": "bool", "jupyter_mode": "bool"}),
        "\n    Call the completion function to generate the code\n    :param query: query from the user\n"
        "    :param jupyter_mode: If the user is using a jupyter notebook or not\n"
        "    :param global_variables: global variables to be used in the code\n"
        "    :param debug_mode: If the user is debugging the code\n    :return:\n    ",
    ),
    "display_previous_cell": ("(markdown)", (None, {}), None),
    "display_next_cell": (
        "(code)", (None, {}),
        "\n    Add the code to the next cell\n    :param code: code to be added to next cell\n    :return:\n    ",
    ),
    "generate_code": (
        "(global_variables=None)", ([None], {}), "\n    Generate the code using the GPT-3 API\n    :return:\n    "
    ),
    "_generate_prompt": ("(query, base_prompt: 'str', global_variables=None)", ([None], {"base_prompt": "str"}), None),
}

# The module as a fresh interpreter holds it: its names in binding order,
# what the globals are bound to, and each function's introspection.
DESCRIBE = r'''
import inspect, json, os, ipywidgets, openai, pandas, IPython.display
from corvane.velmora_gpt_sdk import notebook_aide as m, task_catalog, endpoints
from corvane.validation import account_login
bound = {
    "widgets": m.widgets is ipywidgets,
    "display": m.display is IPython.display.display,
    "Javascript": m.Javascript is IPython.display.Javascript,
    "openai": m.openai is openai,
    "os": m.os is os,
    "DataFrame": m.DataFrame is pandas.DataFrame,
    "prompt_sample_list": m.prompt_sample_list is task_catalog.prompts_list,
    "authenticate_credentials": m.authenticate_credentials is account_login.authenticate_credentials,
    "get_completion": m.get_completion is endpoints.get_completion,
}
def describe(f):
    return [str(inspect.signature(f)), [list(f.__defaults__) if f.__defaults__ else None, f.__annotations__],
            f.__doc__, f.__name__, f.__qualname__, f.__module__]
print(json.dumps({
    "names": [n for n in vars(m) if not n.startswith("__")],
    "bound": bound,
    "doc": m.__doc__,
    "functions": {name: describe(getattr(m, name)) for name in %r},
}))
'''


@pytest.fixture(scope="module")
def described(logged_in):
    return json.loads(logged_in.run(DESCRIBE % list(FUNCTIONS)).check().lines[-1])


def test_module_binds_its_globals_then_its_functions_in_order(described):
    assert described["names"] == [
        "widgets", "display", "Javascript", "openai", "os", "DataFrame", "prompt_sample_list",
        "authenticate_credentials", "get_completion",
        "get_prompts", "optimize_code", "generate_markdown", "generate_code_completion",
        "display_previous_cell", "display_next_cell", "generate_code", "_generate_prompt",
    ]
    assert described["bound"] == dict.fromkeys(described["bound"], True)
    assert described["doc"] is None


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_signature_defaults_annotations_and_help(described, name):
    signature, (defaults, annotations), doc = FUNCTIONS[name]
    assert described["functions"][name] == [signature, [defaults, annotations], doc, name, name,
                               "corvane.velmora_gpt_sdk.notebook_aide"]
