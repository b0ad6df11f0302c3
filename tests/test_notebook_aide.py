"""The notebook assistant as a notebook uses it: what importing it does and
the names it holds.  The kernel and front-end stand-ins the
``test_notebook_aide_*`` files drive it through are ``harness.kernel``.
"""

from __future__ import annotations

import json

import pytest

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
