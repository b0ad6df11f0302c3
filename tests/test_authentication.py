"""App tokens: the pair (app token, tenant) in the credential file, its check
at the tenant host over real TLS, and authenticate_secret at the console.

Runs that touch the credential file or the network happen in a fresh
interpreter on a private copy of the package (``scenario``); each run batches
several calls, and records for each what it returned or raised and what it
wrote to the console (standard output and standard error together, so the
prompts of getpass and input fall in place between the printed lines).
"""
import ast
import errno
import inspect
import json
import socket
import warnings
from urllib.parse import quote

import pytest
import trustme

from harness import snapshots
from harness.signatures import argument_error, python_twin
from harness.site import accounts

# Importing the module silences every warning of the process: not this one's.
with warnings.catch_warnings():
    from corvane.validation import authentication

TOKEN = accounts.APP_TOKEN
TENANT = accounts.TENANT
NOT_PROVIDED = "VELMORA_SECRET is not provided please add it manually\n"
INVALID = "Provided token is invalid. Please provide a valid token\n"
TOKEN_PROMPT = "Please enter the token: "
TENANT_PROMPT = "Please enter the tenant: "
REFUSED = "Invalid token, program will exit now"
ENCRYPTED_PREFIX = "corvane:v1:"
APP_TOKEN_PATH = "/validate-app-token/"

# A token holding every character that would change a URL's path or query.
AWKWARD_TOKEN = "tok/en?x=1#frag&api_key=other%41 +"
AWKWARD_ENCODED = "tok%2Fen%3Fx%3D1%23frag%26api_key%3Dother%2541%20%2B"

MARK = "@@outcomes@@"
DRIVER = r'''
import io, json, os, sys
import corvane.validation.authentication as auth


def write_secret(data):
    with open(auth.secret_file_path, "w") as handle:
        json.dump(data, handle)


def secret_text():
    with open(auth.secret_file_path) as handle:
        return handle.read()


def rebind(name, value):
    setattr(auth, name, value)


class raising:
    """Stands in for requests: request() raises `error`."""

    def __init__(self, error):
        self.error = error

    def request(self, *args, **kwargs):
        raise self.error


reads = []


def count_reads():
    """Records the mode of every open() the module makes."""
    def recording_open(*args):
        reads.append(args[1])
        return open(*args)
    rebind("open", recording_open)


namespace = dict(auth=auth, os=os, write_secret=write_secret, secret_text=secret_text, rebind=rebind,
                 raising=raising, reads=reads, count_reads=count_reads)
outcomes = []
for expression in %r:
    console = io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = console
    try:
        # A compiled expression: eval() of a text would mark a KeyboardInterrupt
        # as unhandled and end the process with status 130 despite the except.
        outcome = {"returned": repr(eval(compile(expression, "<call>", "eval"), namespace))}
    except BaseException as error:
        outcome = {"raised": type(error).__name__, "message": str(error)}
    finally:
        sys.stdout, sys.stderr = saved
    outcome["console"] = console.getvalue()
    outcomes.append(outcome)
print(%r + json.dumps(outcomes))
'''
SECRETS = (TOKEN, AWKWARD_TOKEN, AWKWARD_ENCODED)


def run_calls(scenario, *expressions, answers=(), env=None):
    """Evaluate each expression in one fresh interpreter; the outcomes in
    order, each {"returned": repr} or {"raised": name, "message": text},
    with the "console" it wrote. No token is ever on the console."""
    result = scenario.run(DRIVER % (list(expressions), MARK), answers=answers, env=env).check()
    marked = [line for line in result.lines if line.startswith(MARK)]
    assert len(marked) == 1, result.stdout
    outcomes = json.loads(marked[0][len(MARK):])
    shown = [result.stderr, *(line for line in result.lines if not line.startswith(MARK))]
    shown += [o["console"] for o in outcomes] + [o.get("message", "") for o in outcomes]
    for number, secret in enumerate(SECRETS):
        assert not any(secret in text for text in shown), "token %d reached the console" % number
    return outcomes, result


def returned(value, console=""):
    return {"returned": repr(value), "console": console}


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---- the module and its functions -------------------------------------------------------


def test_module_globals_are_bound_in_order(scenario):
    (outcome,), _ = run_calls(
        scenario,
        "[name for name in vars(auth) if not name.startswith('__')]",
    )
    assert outcome["console"] == ""
    snapshots.check("authentication", "names", ast.literal_eval(outcome["returned"]))


def test_module_globals_hold_the_modules_the_warning_filter_and_the_shared_file_path(scenario):
    outcomes, _ = run_calls(
        scenario,
        "[auth.os is __import__('os'), auth.json is __import__('json'), auth.requests is __import__('requests'),"
        " auth.warnings is __import__('warnings'), auth.getpass is __import__('getpass'),"
        " auth.datetime is __import__('datetime'),"
        " auth.HTTPException is __import__('http.client').client.HTTPException]",
        "auth.warnings.filters[0]",
        "auth.secret_file_path == os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(auth.__file__))),"
        " 'secret.json')",
        "__import__('corvane.validation.account_login').validation.account_login.secret_file_path"
        " == auth.secret_file_path",
    )
    assert outcomes[0] == returned([True] * 7)
    assert outcomes[1] == returned(("ignore", None, Warning, None, 0))
    assert outcomes[2:] == [returned(True)] * 2
    assert scenario.secret_path.parent.resolve() == scenario.package_dir.resolve()


# Each function's name, signature and docstring, in binding order, as
# reviewed in tests/snapshots/authentication.json.
FUNCTIONS = [(f["name"], f["signature"], f["doc"]) for f in snapshots.section("authentication", "functions")]


def test_the_functions_are_the_reviewed_ones():
    names = [n for n in vars(authentication) if not n.startswith("__")]
    functions = [getattr(authentication, n) for n in names[names.index("secret_file_path") + 1:]]
    snapshots.check("authentication", "functions", snapshots.functions_of(functions))


@pytest.mark.parametrize("name, signature, docstring", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_functions_have_their_names_signatures_and_help(name, signature, docstring):
    f = getattr(authentication, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "corvane.validation.authentication")
    assert str(inspect.signature(f)) == signature
    assert f.__doc__ == docstring


SHAPES = [
    ((1,), {}),
    ((1, 2, 3), {}),
    ((), {"bogus": 1}),
    ((), {"secret": 1}),
    ((1,), {"secret": 2}),
    ((1, 2), {"tenant": 3}),
    ((1, 2, 3), {"bogus": 4}),
    ((), {"secret": 1, "tenant": 2, "x": 3}),
]


@pytest.mark.parametrize("name, signature, _doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
@pytest.mark.parametrize("args, kwargs", SHAPES)
def test_argument_count_errors_read_as_for_a_python_def(name, signature, _doc, args, kwargs):
    expected = argument_error(python_twin(name, signature), args, kwargs)
    if expected is None:
        pytest.skip("a valid call for this signature")
    assert argument_error(getattr(authentication, name), args, kwargs) == expected


# ---- the check at the tenant host ----------------------------------------------------------

# Token sent, and how it reads in the path and in the query.
ENCODINGS = [
    (TOKEN, TOKEN),
    ("Az09-._~", "Az09-._~"),
    (AWKWARD_TOKEN, AWKWARD_ENCODED),
    ("cl\u00e9", "cl%C3%A9"),
    ("", ""),
]


def test_the_token_travels_percent_encoded_in_path_and_query_with_no_headers_of_its_own(scenario):
    import requests

    outcomes, _ = run_calls(scenario, *("auth._validate_secret(%r, %r)" % (token, TENANT) for token, _ in ENCODINGS))
    assert len(scenario.service.requests) == len(ENCODINGS)
    for (token, path_token), outcome, request in zip(ENCODINGS, outcomes, scenario.service.requests):
        assert (request.method, request.host, request.body) == ("GET", "acme.corvane.example", b"")
        assert request.path == APP_TOKEN_PATH + path_token
        assert request.query == "api_key=" + path_token
        assert set(request.headers) == {"Host", *requests.utils.default_headers()}
        assert outcome == (returned(True) if token == TOKEN else returned(False, INVALID))


def test_an_awkward_token_that_the_host_knows_is_accepted(scenario):
    scenario.service.add_app_token(AWKWARD_TOKEN)
    outcomes, _ = run_calls(scenario, "auth._validate_secret(%r, %r)" % (AWKWARD_TOKEN, TENANT))
    assert outcomes == [returned(True)]


def test_a_token_that_is_not_text_is_sent_as_its_formatted_text(scenario):
    outcomes, _ = run_calls(scenario, "auth._validate_secret(12345, %r)" % TENANT)
    (request,) = scenario.service.requests
    assert request.target == APP_TOKEN_PATH + "12345?api_key=12345"
    assert outcomes == [returned(False, INVALID)]


def test_only_status_200_accepts_the_token(scenario):
    # A 302 without a Location is the final answer; its status is not 200.
    statuses = [200, 201, 204, 302, 401, 404, 500]
    for status in statuses:
        scenario.service.script("GET", APP_TOKEN_PATH + "answer-%d" % status, status=status, json={"valid": True})
    outcomes, _ = run_calls(scenario, *("auth._validate_secret('answer-%d', %r)" % (s, TENANT) for s in statuses))
    assert outcomes == [returned(True)] + [returned(False, INVALID)] * (len(statuses) - 1)


def test_a_redirect_is_followed_and_the_final_status_decides(scenario):
    scenario.service.script("GET", APP_TOKEN_PATH + "*", redirect="/elsewhere", times=1)
    scenario.service.script("GET", "/elsewhere", status=200)
    outcomes, _ = run_calls(scenario, "auth._validate_secret('some-token', %r)" % TENANT)
    assert [r.path for r in scenario.service.requests] == [APP_TOKEN_PATH + "some-token", "/elsewhere"]
    assert outcomes == [returned(True)]


def failure_lines(console):
    lines = console.splitlines()
    assert len(lines) == 2, console
    assert lines[0].startswith("Exception Occurred:  ")
    assert lines[1] + "\n" == INVALID
    return lines[0]


def test_a_refused_connection_prints_the_masked_error_then_the_invalid_line(scenario):
    env = {"CORVANE_TEST_RESOLVE": "%s=127.0.0.1:%d" % (accounts.DOMAIN, closed_port())}
    outcomes, _ = run_calls(scenario, "auth._validate_secret(%r, %r)" % (AWKWARD_TOKEN, TENANT), env=env)
    (outcome,) = outcomes
    assert outcome["returned"] == "False"
    error = failure_lines(outcome["console"])
    assert "refused" in error.lower()
    assert APP_TOKEN_PATH + "***?api_key=***" in error  # the URL is quoted, masked


def test_a_certificate_the_client_does_not_trust_is_a_failed_request(scenario, tmp_path):
    stranger = tmp_path / "stranger-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(stranger))
    env = {"REQUESTS_CA_BUNDLE": str(stranger), "CURL_CA_BUNDLE": str(stranger)}
    outcomes, _ = run_calls(
        scenario,
        "auth._validate_secret(%r, %r)" % (AWKWARD_TOKEN, TENANT),
        "auth._validate_secret(%r, %r)" % (TOKEN, TENANT),
        env=env,
    )
    for outcome in outcomes:
        assert outcome["returned"] == "False"
        error = failure_lines(outcome["console"])
        assert "certificate verify failed" in error.lower()
        assert APP_TOKEN_PATH + "***?api_key=***" in error
    assert not scenario.service.requests


NOT_HOST_NAMES = ["evil.example/", "evil.example?", "evil.example#", "evil.example:444", "ada@evil.example", "ac me",
                  "a..b", ".acme", "acme.", "", "\u00e9t\u00e9", "\ud800"]


def test_a_tenant_that_is_not_a_host_name_is_never_put_into_a_url(scenario):
    outcomes, _ = run_calls(scenario, *("auth._validate_secret(%r, %r)" % (TOKEN, t) for t in NOT_HOST_NAMES))
    assert outcomes == [
        returned(False, "Exception Occurred:  the tenant is not a valid host name\n" + INVALID)
    ] * len(NOT_HOST_NAMES)
    assert not scenario.service.requests


def test_the_request_looks_up_requests_at_each_call_and_only_exceptions_are_caught(scenario):
    outcomes, _ = run_calls(
        scenario,
        "rebind('requests', raising(KeyboardInterrupt()))",
        "auth._validate_secret('t', 'acme')",
        "rebind('requests', raising(RuntimeError('boom')))",
        "auth._validate_secret('t', 'acme')",
    )
    assert outcomes[1] == {"raised": "KeyboardInterrupt", "message": "", "console": ""}
    assert outcomes[3] == returned(False, "Exception Occurred:  boom\n" + INVALID)
    assert not scenario.service.requests


# ---- the credential file ---------------------------------------------------------------------


def test_without_a_file_check_prints_once_and_get_gives_none(scenario):
    outcomes, _ = run_calls(scenario, "auth._check_secret()", "auth._get_secret()")
    assert outcomes == [returned(False, NOT_PROVIDED), returned(None)]
    assert not scenario.service.requests


@pytest.mark.parametrize(
    "data",
    [
        {"VELMORA_SECRET": TOKEN, "VELMORA_TENANT": None},
        {"VELMORA_SECRET": None, "VELMORA_TENANT": TENANT},
        {"VELMORA_SECRET": TOKEN},
        {"VELMORA_USERNAME": "u", "VELMORA_PASSWORD": "p", "VELMORA_TOKEN": "t", "VELMORA_TENANT": TENANT},
        {},
    ],
    ids=["tenant null", "secret null", "tenant missing", "login keys only", "empty object"],
)
def test_an_absent_key_gives_false_and_a_pair_of_none_silently(scenario, data):
    scenario.write_secret(data)
    outcomes, _ = run_calls(scenario, "auth._check_secret()", "auth._get_secret()")
    assert outcomes == [returned(False), returned((None, None))]
    assert not scenario.service.requests


@pytest.mark.parametrize(
    "stored, token",
    [
        (TOKEN, TOKEN),
        ("YXBwLXRvaw==", "YXBwLXRvaw=="),  # looks like base64, is never decoded
        (ENCRYPTED_PREFIX + "not-sealed", ENCRYPTED_PREFIX + "not-sealed"),  # does not open: used as it is
        ("", ""),
        (5, 5),
    ],
    ids=["plain token", "base64-looking", "broken encrypted form", "empty", "number"],
)
def test_a_stored_plain_value_is_read_as_the_token_and_checked(scenario, stored, token):
    scenario.write_secret({"VELMORA_SECRET": stored, "VELMORA_TENANT": TENANT})
    outcomes, _ = run_calls(scenario, "auth._get_secret()", "auth._check_secret()")
    assert outcomes[0] == returned((token, TENANT))
    (request,) = scenario.service.requests
    assert request.path == APP_TOKEN_PATH + quote(str(token), safe="")
    assert outcomes[1] == (returned(True) if token == TOKEN else returned(False, INVALID))


@pytest.mark.parametrize(
    "text, error",
    [("{not json", "JSONDecodeError"), ("[1, 2]", "AttributeError"), ("", "JSONDecodeError")],
)
def test_a_file_that_is_not_a_json_object_raises_from_both_readers(scenario, text, error):
    scenario.write_secret_text(text)
    outcomes, _ = run_calls(scenario, "auth._check_secret()", "auth._get_secret()")
    assert [(o["raised"], o["console"]) for o in outcomes] == [(error, "")] * 2


def assert_stored_pair(scenario, token, tenant):
    """The file holds exactly the two keys, in order, the token encrypted."""
    text = scenario.secret_text()
    data = json.loads(text)
    assert list(data) == ["VELMORA_SECRET", "VELMORA_TENANT"]
    assert data["VELMORA_TENANT"] == tenant
    assert data["VELMORA_SECRET"].startswith(ENCRYPTED_PREFIX)
    assert token not in text and text == json.dumps(data) and not text.endswith("\n")
    assert scenario.secret_mode() == 0o600


def test_update_replaces_the_login_keys_with_the_encrypted_pair(scenario):
    scenario.write_secret_text(
        json.dumps({"VELMORA_USERNAME": "ada", "VELMORA_PASSWORD": "x", "VELMORA_TOKEN": "y", "VELMORA_TENANT": "old"}),
        mode=0o644,
    )
    outcomes, _ = run_calls(
        scenario, "auth.update_secret(%r, 'n\u00e9w')" % TOKEN, "auth._get_secret()", "auth._check_secret()"
    )
    assert outcomes[:2] == [returned(None), returned((TOKEN, "n\u00e9w"))]
    assert_stored_pair(scenario, TOKEN, "n\u00e9w")
    assert "\\u00e9" in scenario.secret_text()
    # The tenant is not a host name: the stored pair is refused without a request.
    assert outcomes[2]["returned"] == "False" and not scenario.service.requests


def test_update_keeps_a_value_that_is_not_text_and_a_failed_write_leaves_the_file(scenario):
    outcomes, _ = run_calls(
        scenario,
        "auth.update_secret(None, %r)" % TENANT,
        "secret_text()",
        "auth.update_secret(%r, object())" % TOKEN,
        "secret_text()",
    )
    stored = json.dumps({"VELMORA_SECRET": None, "VELMORA_TENANT": TENANT})
    assert outcomes[1] == outcomes[3] == returned(stored)
    assert outcomes[2]["raised"] == "TypeError"
    assert sorted(p.name for p in scenario.package_dir.iterdir() if p.name.startswith("secret")) == ["secret.json"]


def test_a_file_that_cannot_be_replaced_raises_the_system_error_and_leaves_no_temporary_file(scenario):
    # A folder where the file should be: the new file cannot take its name.
    scenario.secret_path.mkdir()
    (outcome,), _ = run_calls(scenario, "auth.update_secret(%r, %r)" % (TOKEN, TENANT))
    assert outcome["raised"] == "IsADirectoryError"
    assert outcome["message"].startswith("[Errno %d] " % errno.EISDIR)
    assert outcome["message"].endswith(" -> %r" % str(scenario.secret_path))
    assert [p.name for p in scenario.package_dir.iterdir() if p.name.startswith("secret")] == ["secret.json"]
    assert scenario.secret_path.is_dir() and not any(scenario.secret_path.iterdir())


def test_the_module_functions_are_looked_up_at_each_call(scenario):
    scenario.write_secret({"VELMORA_SECRET": "a", "VELMORA_TENANT": "b"})
    outcomes, _ = run_calls(scenario, "rebind('_validate_secret', lambda s, t: ('seen', s, t))", "auth._check_secret()")
    assert outcomes[1] == returned(("seen", "a", "b"))


# ---- authenticate_secret at the console ------------------------------------------------------


def prompts_of(result):
    return [(p["fn"], p["prompt"], p["kwargs"]) for p in result.prompts]


ASKED = [("getpass", TOKEN_PROMPT, ["prompt"]), ("input", TENANT_PROMPT, [])]


def test_an_accepted_stored_pair_is_returned_without_output_reading_the_file_twice(scenario):
    run_calls(scenario, "auth.update_secret(%r, %r)" % (TOKEN, TENANT))
    before = scenario.secret_text()
    outcomes, result = run_calls(scenario, "count_reads()", "auth.authenticate_secret()", "reads")
    assert outcomes[1] == returned((TOKEN, TENANT))
    assert outcomes[2]["returned"] == "['r', 'r']"
    assert prompts_of(result) == []
    assert len(scenario.service.requests) == 1
    assert scenario.secret_text() == before


STORED_PAIR_STATES = {
    "no file": (None, None, NOT_PROVIDED),
    "tenant null": ({"VELMORA_SECRET": TOKEN, "VELMORA_TENANT": None}, None, ""),
    "login keys only": (
        {"VELMORA_USERNAME": "ada", "VELMORA_PASSWORD": "x", "VELMORA_TOKEN": "y", "VELMORA_TENANT": TENANT}, None, ""),
    "stored pair refused": ({"VELMORA_SECRET": "revoked-token", "VELMORA_TENANT": TENANT}, None, INVALID),
    "stored pair unreachable": ({"VELMORA_SECRET": "lost-token", "VELMORA_TENANT": TENANT},
                                APP_TOKEN_PATH + "lost-token", "failure"),
}


def prepare(scenario, state):
    data, unreachable_path, _ = STORED_PAIR_STATES[state]
    if data is not None:
        scenario.write_secret(data)
    if unreachable_path:
        scenario.service.script("GET", unreachable_path, close=True)


def split_step_one(console, state):
    """The console output of the check of the stored pair, and the rest."""
    expected = STORED_PAIR_STATES[state][2]
    if expected != "failure":
        assert console.startswith(expected), console
        return console[len(expected):]
    first, second, rest = console.split("\n", 2)
    assert first.startswith("Exception Occurred:  ") and second + "\n" == INVALID
    return rest


@pytest.mark.parametrize("state", list(STORED_PAIR_STATES))
def test_without_an_accepted_stored_pair_the_typed_pair_is_checked_then_stored(scenario, state):
    prepare(scenario, state)
    outcomes, result = run_calls(scenario, "auth.authenticate_secret()", answers=[TOKEN, TENANT])
    (outcome,) = outcomes
    assert outcome["returned"] == repr((TOKEN, TENANT))
    assert split_step_one(outcome["console"], state) == TOKEN_PROMPT + TENANT_PROMPT
    assert prompts_of(result) == ASKED
    assert [r.path for r in scenario.service.requests][-1] == APP_TOKEN_PATH + TOKEN
    assert_stored_pair(scenario, TOKEN, TENANT)


def refuse_typed_pair(scenario, state, typed, typed_lines):
    prepare(scenario, state)
    before = scenario.secret_text() if scenario.secret_exists() else None
    outcomes, result = run_calls(scenario, "auth.authenticate_secret()", "'carried on'", answers=list(typed))
    assert outcomes[0]["raised"] == "PermissionError" and outcomes[0]["message"] == REFUSED
    assert split_step_one(outcomes[0]["console"], state) == TOKEN_PROMPT + TENANT_PROMPT + typed_lines
    assert outcomes[1] == returned("carried on")
    assert prompts_of(result) == ASKED
    assert (scenario.secret_text() if scenario.secret_exists() else None) == before


@pytest.mark.parametrize("state", list(STORED_PAIR_STATES))
def test_a_refused_typed_pair_raises_and_leaves_the_file_as_it_was(scenario, state):
    refuse_typed_pair(scenario, state, (AWKWARD_TOKEN, TENANT), INVALID)
    assert scenario.service.requests[-1].path == APP_TOKEN_PATH + AWKWARD_ENCODED


def test_an_empty_typed_token_is_sent_and_refused_by_the_host(scenario):
    refuse_typed_pair(scenario, "login keys only", ("", TENANT), INVALID)
    assert scenario.service.requests[-1].target == APP_TOKEN_PATH + "?api_key="


@pytest.mark.parametrize("bad_tenant", ["", "evil.example/"], ids=["empty", "with a slash"])
def test_a_typed_tenant_that_is_not_a_host_name_is_refused_unsent(scenario, bad_tenant):
    refuse_typed_pair(
        scenario, "login keys only", (TOKEN, bad_tenant),
        "Exception Occurred:  the tenant is not a valid host name\n" + INVALID,
    )
    assert not scenario.service.requests


def test_a_typed_pair_that_fails_on_the_way_prints_the_masked_error_last_but_one(scenario):
    scenario.service.script("GET", APP_TOKEN_PATH + "*", close=True)
    outcomes, _ = run_calls(scenario, "auth.authenticate_secret()", answers=[AWKWARD_TOKEN, TENANT])
    assert outcomes[0]["raised"] == "PermissionError"
    rest = split_step_one(outcomes[0]["console"], "no file")
    assert rest.startswith(TOKEN_PROMPT + TENANT_PROMPT)
    failure_lines(rest[len(TOKEN_PROMPT + TENANT_PROMPT):])
    assert not scenario.secret_exists()


@pytest.mark.parametrize(
    "answers, error",
    [([{"raise": "KeyboardInterrupt"}], "KeyboardInterrupt"), ([TOKEN], "EOFError")],
    ids=["interrupt at the token prompt", "end of input at the tenant prompt"],
)
def test_an_interrupted_prompt_passes_through(scenario, answers, error):
    outcomes, _ = run_calls(scenario, "auth.authenticate_secret()", answers=answers)
    assert outcomes[0]["raised"] == error
    assert not scenario.service.requests and not scenario.secret_exists()


def test_a_broken_file_raises_before_any_prompt(scenario):
    scenario.write_secret_text("{")
    outcomes, result = run_calls(scenario, "auth.authenticate_secret()", answers=[TOKEN, TENANT])
    assert outcomes[0]["raised"] == "JSONDecodeError"
    assert prompts_of(result) == []
