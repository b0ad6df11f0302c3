"""The notebook assistant as a notebook uses it: what importing it does and
the names it holds.  The kernel and front-end stand-ins the
``test_notebook_aide_*`` files drive it through are ``harness.kernel``.
"""

from __future__ import annotations

import json

import pytest

from harness import snapshots
from harness.kernel import LOGIN_ANSWERS
from harness.scenario import Scenario
from harness.service_log import bearer_user, requests_made
from harness.site import accounts

# ---- import ------------------------------------------------------------------------

IMPORT = "from corvane.velmora_gpt_sdk import notebook_aide\n"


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
NAMES = snapshots.section("notebook_aide", "names")
BOUND_BEFORE_LOGIN = NAMES[:NAMES.index("authenticate_credentials") + 1]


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

# The module's names in binding order, its docstring and each function's
# signature, defaults, annotations and help, as reviewed in
# tests/snapshots/notebook_aide.json.
FUNCTIONS = snapshots.section("notebook_aide", "functions")

# The module as a fresh interpreter holds it: its names in binding order,
# what the globals are bound to, and the introspection of each function
# (the names bound after the imported ones).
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
    return {"signature": str(inspect.signature(f)), "defaults": list(f.__defaults__) if f.__defaults__ else None,
            "annotations": f.__annotations__, "doc": f.__doc__, "name": f.__name__, "qualname": f.__qualname__,
            "module": f.__module__}
names = [n for n in vars(m) if not n.startswith("__")]
print(json.dumps({
    "names": names,
    "bound": bound,
    "doc": m.__doc__,
    "functions": {name: describe(getattr(m, name)) for name in names[names.index("get_completion") + 1:]},
}))
'''


@pytest.fixture(scope="module")
def described(logged_in):
    return json.loads(logged_in.run(DESCRIBE).check().lines[-1])


def test_module_binds_its_globals_then_its_functions_in_order(described):
    snapshots.check("notebook_aide", "names", described["names"])
    assert described["bound"] == dict.fromkeys(described["bound"], True)
    snapshots.check("notebook_aide", "doc", described["doc"])


def test_functions_signatures_defaults_annotations_and_help(described):
    snapshots.check("notebook_aide", "functions", described["functions"])


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_each_function_is_named_after_itself_in_the_module(described, name):
    function = described["functions"][name]
    assert (function["name"], function["qualname"], function["module"]) == (
        name, name, "corvane.velmora_gpt_sdk.notebook_aide")
