"""The engine client: the login made by its import, the token check before
every engine request, the requests the tenant host receives, and what the
caller gets back.

Every run is a fresh interpreter talking to the local tenant service over
real TLS; the run reports what it saw as one JSON line, and the service's
request log shows what actually went over the wire.  Real tokens come back
from the runs as SHA-256 digests only.
"""
import hashlib
import json
import textwrap

import pytest

from harness import snapshots
from harness.site import accounts
from tenant_service import tenant_of

BASE_URL = "https://%s.%s" % (accounts.TENANT, accounts.DOMAIN)
RESULTS = "RESULTS "

# Runs before each test's own code: the stored credentials (when the test
# gives a token) and small helpers.
PRELUDE = r'''
import contextlib, hashlib, io, json, os, sys
import accounts
from corvane.validation import account_login

results = {}
given = json.loads(os.environ.get("ENDPOINTS_TEST_INPUT", "{}"))

def digest(value):
    return hashlib.sha256(str(value).encode("utf-8")).hexdigest()

def outcome(call):
    """What call() did: ["ok", value] or [exception class name, message],
    with whatever it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = ["ok", call()]
        except Exception as error:
            result = [type(error).__name__, str(error)]
    return result + [out.getvalue()]

if given.get("stored_token"):
    account_login._update_credentials(
        accounts.USER_EMAIL, accounts.USER_PASSWORD, given["stored_token"], accounts.TENANT)
'''
EPILOGUE = '\nprint(%r + json.dumps(results, default=repr))\n' % RESULTS


def run_child(scenario, *code, answers=(), **given):
    """Runs the prelude and the pieces of `code` in a fresh interpreter; the
    results it reported. `given` reaches the child as `given`."""
    assert scenario.has_package, "no installed corvane package to run"
    run = scenario.run(
        PRELUDE + "".join(textwrap.dedent(piece) for piece in code) + EPILOGUE,
        answers=answers,
        env={"ENDPOINTS_TEST_INPUT": json.dumps(given)},
    ).check()
    assert run.lines and run.lines[-1].startswith(RESULTS), run.stdout
    return json.loads(run.lines[-1][len(RESULTS):]), run


def digest(value):
    return hashlib.sha256(str(value).encode("utf-8")).hexdigest()


def seen(record):
    """A received request as (method, tenant, target)."""
    return (record.method, tenant_of(record.host, accounts.DOMAIN), record.target)


def bearer_digest(record):
    header = record.header("Authorization") or ""
    assert header.startswith("Bearer "), record
    return digest(header[len("Bearer "):])


def ordered_json(record):
    return json.loads(record.body, object_pairs_hook=list)


TOKEN_CHECK = ("GET", accounts.TENANT, "/")
LOGIN = ("POST", accounts.TENANT, "/auth/get_token")
COMPLETION = ("POST", accounts.TENANT, "/get-completion")


@pytest.fixture
def valid_token(tenant):
    return tenant.issue_token(accounts.USER_EMAIL, accounts.TENANT)


@pytest.fixture
def expired_token(tenant):
    return tenant.issue_token(accounts.USER_EMAIL, accounts.TENANT, lifetime=-60)


PROMPTS = [
    {"fn": "getpass", "prompt": text, "kwargs": ["prompt"]}
    for text in ("Please enter the username:", "Please enter the password:", "Please enter the tenant:")
]
TYPED = [accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT]


# ---- the import ---------------------------------------------------------------

IMPORT = '''
path = account_login.secret_file_path
before = open(path).read() if os.path.exists(path) else None
out = io.StringIO()
with contextlib.redirect_stdout(out):
    from corvane.velmora_gpt_sdk.endpoints import get_completion
prompts_file = os.environ["CORVANE_TEST_PROMPTS"]
endpoints = sys.modules["corvane.velmora_gpt_sdk.endpoints"]
with open(path) as f:
    after = f.read()
results.update(
    printed=out.getvalue().splitlines(),
    prompts_during_import=json.load(open(prompts_file)) if os.path.exists(prompts_file) else [],
    rewritten=before != after,
    token=digest(endpoints.auth_token),
    file_token=digest(account_login._decrypt(json.loads(after)["VELMORA_TOKEN"])),
    tenant=endpoints.tenant,
    url=endpoints.CORVANE_ENGINE_URL,
    get_completion_is_the_module_function=get_completion is endpoints.get_completion,
)
'''


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
@pytest.mark.parametrize(
    "stored, printed, prompts, requests, rewritten",
    [
        pytest.param("valid", [], [], [TOKEN_CHECK], False, id="valid stored token: one token check"),
        pytest.param(
            "expired",
            ["Token is expired using the username and password to generate a new token"],
            [],
            [TOKEN_CHECK, LOGIN],
            True,
            id="expired stored token: login with the stored password",
        ),
        pytest.param(
            None,
            ["USERNAME and PASSWORD are not provided please add it manually"],
            PROMPTS,
            [LOGIN],
            True,
            id="nothing stored: prompts during the import",
        ),
    ],
)
def test_import_logs_in_once(
    scenario, tenant, valid_token, expired_token, stored, printed, prompts, requests, rewritten
):
    token = {"valid": valid_token, "expired": expired_token, None: None}[stored]
    got, run = run_child(scenario, IMPORT, answers=TYPED if prompts else (), stored_token=token)

    assert got["printed"] == printed
    assert got["prompts_during_import"] == prompts == run.prompts
    assert [seen(r) for r in tenant.requests] == requests
    assert got["rewritten"] is rewritten
    assert got["tenant"] == accounts.TENANT
    assert got["url"] == BASE_URL
    assert got["get_completion_is_the_module_function"] is True
    # The module holds the token the credential file now holds.
    assert got["token"] == got["file_token"]
    if stored == "valid":
        assert got["token"] == digest(valid_token)
        assert bearer_digest(tenant.requests[0]) == digest(valid_token)
    elif stored == "expired":
        assert got["token"] != digest(expired_token)


def test_refused_typed_credentials_fail_the_import(scenario, tenant):
    got, _ = run_child(
        scenario,
        '''
        try:
            from corvane.velmora_gpt_sdk.endpoints import get_completion
            results["error"] = None
        except PermissionError as error:
            results["error"] = list(error.args)
        results["loaded"] = "corvane.velmora_gpt_sdk.endpoints" in sys.modules
        results["file"] = os.path.exists(account_login.secret_file_path)
        ''',
        answers=[accounts.USER_EMAIL, "not-the-password", accounts.TENANT],
    )
    assert got == {"error": ["Invalid username and password, program will exit now"], "loaded": False, "file": False}
    assert [seen(r) for r in tenant.requests] == [LOGIN]


# (what the login gives the import, and the base URL, or the import's error)
IMPORT_RESULTS = [
    ("('tok', 'acme', 'extra')", "ValueError"),
    ("('tok',)", "ValueError"),
    ("7", "TypeError"),
    ("['tok', 'acme']", BASE_URL),
    ("('tok', None)", "https://None." + accounts.DOMAIN),
    ("('tok', 42)", "https://42." + accounts.DOMAIN),
    ("('tok', 'a-b.c9')", "https://a-b.c9." + accounts.DOMAIN),
    # A tenant that is not a host name would move the request, and the
    # token in it, to another host: it never becomes the base URL.
    ("('tok', 'evil.example/#')", "ValueError"),
    ("('tok', 'me@evil.example?')", "ValueError"),
    ("('tok', 'acme:8443')", "ValueError"),
    ("('tok', '')", "ValueError"),
    ("('tok', 'a..b')", "ValueError"),
]


def unpacking_error(source):
    """What `a, b = value` raises on this interpreter, or None."""
    try:
        a, b = eval(source)
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None


def test_import_needs_a_pair_with_a_host_name_tenant(scenario, tenant):
    # The login result is replaced before each import of the module.
    got, _ = run_child(
        scenario,
        '''
        import importlib
        def load():
            return importlib.import_module("corvane.velmora_gpt_sdk.endpoints").CORVANE_ENGINE_URL
        results["imports"] = []
        for source, _ in given["cases"]:
            account_login.authenticate_credentials = lambda: eval(source)
            attempt = outcome(load)
            results["imports"].append([attempt, "corvane.velmora_gpt_sdk.endpoints" in sys.modules])
            sys.modules.pop("corvane.velmora_gpt_sdk.endpoints", None)
        ''',
        cases=IMPORT_RESULTS,
    )
    expected = []
    for source, result in IMPORT_RESULTS:
        if result.startswith("https://"):
            expected.append([["ok", result, ""], True])
        else:
            # Unpacking errors read as the interpreter's own.
            error = unpacking_error(source) or [result, "the tenant is not a valid host name"]
            assert error[0] == result
            expected.append([error + [""], False])
    assert got["imports"] == expected
    assert tenant.requests == []


def test_module_namespace_and_function_attributes(scenario, tenant, valid_token):
    got, _ = run_child(
        scenario,
        '''
        import inspect, requests
        from corvane.velmora_gpt_sdk import endpoints
        results["names"] = [n for n in vars(endpoints) if not n.startswith("__")]
        results["doc"] = endpoints.__doc__
        results["bound"] = [
            endpoints.requests is requests,
            endpoints.HTTPError is requests.exceptions.HTTPError,
            endpoints.authenticate_credentials is account_login.authenticate_credentials,
            endpoints.validate_token is account_login.validate_token,
        ]
        results["functions"] = {}
        for f in (endpoints._invoke_gpt_engine, endpoints._invoke_completion, endpoints.get_completion):
            results["functions"][f.__name__] = {
                "defaults": repr(f.__defaults__),
                "annotations": f.__annotations__,
                "doc": f.__doc__,
                "signature": str(inspect.signature(f)),
                "module": f.__module__,
            }
        ''',
        stored_token=valid_token,
    )
    # The names in binding order, the module's docstring and each function as
    # a Python function of the module would show itself, as reviewed in
    # tests/snapshots/endpoints.json.
    snapshots.check("endpoints", "names", got["names"])
    snapshots.check("endpoints", "doc", got["doc"])
    assert got["bound"] == [True, True, True, True]
    snapshots.check("endpoints", "functions", got["functions"])


# ---- the token check -------------------------------------------------------------

COUNT_LOGINS = '''
from corvane.velmora_gpt_sdk import endpoints
real_login = endpoints.authenticate_credentials
logins = []
def counting_login():
    logins.append(1)
    return real_login()
endpoints.authenticate_credentials = counting_login
'''


def test_valid_token_is_checked_and_used_without_a_login(scenario, tenant, valid_token):
    calls = [(("Say hi",), {}), (("",), {"max_tokens": 50}), ((), {"prompt": "x", "max_tokens": 0})]
    got, _ = run_child(
        scenario,
        COUNT_LOGINS,
        '''
        results["answers"] = [outcome(lambda: endpoints.get_completion(*a, **k)) for a, k in given["calls"]]
        results["logins"] = len(logins)
        results["state"] = [digest(endpoints.auth_token), endpoints.tenant]
        ''',
        stored_token=valid_token,
        calls=calls,
    )
    sent = [("Say hi", 1000), ("", 50), ("x", 0)]
    assert got["answers"] == [["ok", {"completion": tenant.engine.complete(q, n)}, ""] for q, n in sent]
    assert got["logins"] == 0
    assert got["state"] == [digest(valid_token), accounts.TENANT]
    after_import = tenant.requests[1:]
    assert [seen(r) for r in after_import] == [TOKEN_CHECK, COMPLETION] * 3
    assert {bearer_digest(r) for r in after_import} == {digest(valid_token)}
    completions = after_import[1::2]
    assert [ordered_json(r) for r in completions] == [[("query", q), ("max_tokens", n)] for q, n in sent]
    assert {r.header("Content-Type") for r in completions} == {"application/json"}


def test_rejected_token_logs_in_once_and_keeps_the_stored_token(scenario, tenant, valid_token, expired_token):
    got, _ = run_child(
        scenario,
        COUNT_LOGINS,
        '''
        endpoints.auth_token = given["rejected"]
        results["answer"] = outcome(lambda: endpoints.get_completion("hi"))
        results["logins"] = len(logins)
        results["state"] = [digest(endpoints.auth_token), endpoints.tenant]
        ''',
        stored_token=valid_token,
        rejected=expired_token,
    )
    assert got["answer"] == ["ok", {"completion": tenant.engine.complete("hi", 1000)}, ""]
    assert got["logins"] == 1
    assert got["state"] == [digest(valid_token), accounts.TENANT]
    after_import = tenant.requests[1:]
    assert [seen(r) for r in after_import] == [TOKEN_CHECK, TOKEN_CHECK, COMPLETION]
    assert [bearer_digest(r) for r in after_import] == [digest(expired_token), digest(valid_token), digest(valid_token)]


def test_login_to_another_tenant_keeps_the_import_time_base_url(scenario, tenant, valid_token, expired_token):
    # The stored credentials are gone, so the new login asks at the console;
    # the user names another tenant. Its token goes to the base URL fixed at
    # import, whose host refuses it.
    got, _ = run_child(
        scenario,
        COUNT_LOGINS,
        '''
        os.remove(account_login.secret_file_path)
        endpoints.auth_token = given["rejected"]
        results["first"] = outcome(lambda: endpoints.get_completion("hi"))
        results["second"] = outcome(lambda: endpoints.get_completion("again"))
        results["logins"] = len(logins)
        results["state"] = [digest(endpoints.auth_token), endpoints.tenant, endpoints.CORVANE_ENGINE_URL]
        ''',
        answers=[accounts.USER_EMAIL, accounts.USER_PASSWORD, "beta"],
        stored_token=valid_token,
        rejected=expired_token,
    )
    refusal = '{"error": "invalid token"}\n'
    login_notice = "USERNAME and PASSWORD are not provided please add it manually\n"
    assert got["first"] == ["HTTPError", "", login_notice + refusal]
    assert got["second"] == ["HTTPError", "", refusal]
    assert got["logins"] == 1
    new_token, new_tenant, url = got["state"]
    assert (new_tenant, url) == ("beta", BASE_URL)
    assert [seen(r) for r in tenant.requests[1:]] == [
        TOKEN_CHECK,
        ("POST", "beta", "/auth/get_token"),
        COMPLETION,
        ("GET", "beta", "/"),
        COMPLETION,
    ]
    bearers = [bearer_digest(r) for r in tenant.requests[1:] if r.method == "GET" or r.path == "/get-completion"]
    assert bearers == [digest(expired_token), new_token, new_token, new_token]


@pytest.mark.parametrize(
    "login, error",
    [
        pytest.param("raise PermissionError('Invalid username and password, program will exit now')",
                     ["PermissionError", "Invalid username and password, program will exit now"], id="refused"),
        pytest.param("return ('only-one',)", ["ValueError", "not enough values to unpack (expected 2, got 1)"],
                     id="one item"),
        pytest.param("return ('a', 'b', 'c')", ["ValueError", "too many values to unpack (expected 2)"],
                     id="three items"),
        pytest.param("return 7", ["TypeError", "cannot unpack non-iterable int object"], id="not iterable"),
        pytest.param("return type('Meta', (type,), {'__name__': property(lambda cls: -1.0)})('Odd', (), {})()",
                     ["TypeError", "cannot unpack non-iterable Odd object"], id="a class whose name is not text"),
    ],
)
def test_failed_login_after_a_rejected_token_keeps_the_old_pair(scenario, tenant, valid_token, login, error):
    got, _ = run_child(
        scenario,
        '''
        from corvane.velmora_gpt_sdk import endpoints
        exec("def failing_login():\\n    " + given["login"])
        endpoints.authenticate_credentials = failing_login
        endpoints.auth_token = "not-a-token"
        results["call"] = outcome(lambda: endpoints.get_completion("hi"))
        results["state"] = [endpoints.auth_token, endpoints.tenant]
        ''',
        stored_token=valid_token,
        login=login,
    )
    assert got["call"] == error + [""]
    assert got["state"] == ["not-a-token", accounts.TENANT]
    assert [seen(r) for r in tenant.requests] == [TOKEN_CHECK, TOKEN_CHECK]


# ---- calls through the module namespace ------------------------------------------------

def test_collaborators_are_looked_up_at_every_call(scenario, tenant, valid_token):
    # Everything the functions use is replaced on the module; the replacements
    # record how they are called, and no request leaves the process.
    got, _ = run_child(
        scenario,
        '''
        from corvane.velmora_gpt_sdk import endpoints
        log = []
        class Answer:
            def __init__(self, status, value):
                self.status_code, self.value, self.text = status, value, "body %d" % status
            def json(self):
                return self.value
        class FakeRequests:
            def __init__(self):
                self.answers = []
            def post(self, *args, **kwargs):
                log.append(["post", list(args), [[k, repr(v)] for k, v in kwargs.items()]])
                return self.answers.pop(0)
        fake = endpoints.requests = FakeRequests()
        checks = []
        def check(*args, **kwargs):
            checks.append([list(args), kwargs])
            return check.answer
        endpoints.validate_token = check
        endpoints.authenticate_credentials = lambda: ("new-token", "beta")

        check.answer = None
        endpoints.auth_token = "old-token"
        fake.answers = [Answer(200, {"n": 1})]
        results["relogin"] = [outcome(lambda: endpoints._invoke_gpt_engine("/a")), endpoints.auth_token, endpoints.tenant]
        check.answer = 1
        endpoints.auth_token = 12345
        endpoints.CORVANE_ENGINE_URL = "https://acme.corvane.example/v2"
        fake.answers = [Answer(200, {"n": 2})]
        results["kept"] = [outcome(lambda: endpoints._invoke_gpt_engine("/b", body={"x": 1})), endpoints.auth_token]
        class MyError(Exception):
            pass
        endpoints.HTTPError = MyError
        shown = []
        endpoints.print = lambda *a, **k: shown.append([list(a), k])
        fake.answers = [Answer(503, None)]
        results["error"] = outcome(lambda: endpoints._invoke_gpt_engine("/c"))
        results["shown"] = shown
        results["checks"] = checks
        results["sent"] = log

        def recorder(name, value):
            def record(*args, **kwargs):
                results.setdefault(name, []).append([list(args), [[k, v] for k, v in kwargs.items()]])
                return value
            return record
        endpoints._invoke_gpt_engine = recorder("engine", {"from": "engine"})
        results["invoke_completion"] = endpoints._invoke_completion("p", -5)
        endpoints._invoke_completion = recorder("completion", {"from": "completion"})
        results["get_completion"] = [endpoints.get_completion("q"), endpoints.get_completion(max_tokens=7, prompt="r")]
        ''',
        stored_token=valid_token,
    )
    assert got["relogin"] == [["ok", {"n": 1}, ""], "new-token", "beta"]
    assert got["kept"] == [["ok", {"n": 2}, ""], 12345]
    assert got["error"] == ["MyError", "", ""]
    assert got["shown"] == [[["body 503"], {}]]
    # The check gets the current pair, by position; a falsy answer (None)
    # means a login, a truthy one (1) does not.
    assert got["checks"] == [[["old-token", "acme"], {}], [[12345, "beta"], {}], [[12345, "beta"], {}]]
    assert got["sent"] == [
        ["post", [], [["url", "'https://acme.corvane.example/a'"], ["headers", "{'Authorization': 'Bearer new-token'}"],
                      ["json", "None"], ["files", "None"]]],
        ["post", [], [["url", "'https://acme.corvane.example/v2/b'"], ["headers", "{'Authorization': 'Bearer 12345'}"],
                      ["json", "{'x': 1}"], ["files", "None"]]],
        ["post", [], [["url", "'https://acme.corvane.example/v2/c'"], ["headers", "{'Authorization': 'Bearer 12345'}"],
                      ["json", "None"], ["files", "None"]]],
    ]
    assert got["engine"] == [
        [[], [["path", "/get-completion"], ["body", {"query": "p", "max_tokens": -5}], ["data_as_json", True],
              ["request_type", "POST"]]]
    ]
    assert got["invoke_completion"] == {"from": "engine"}
    assert got["completion"] == [[[], [["prompt", "q"], ["max_tokens", 1000]]], [[], [["prompt", "r"], ["max_tokens", 7]]]]
    assert got["get_completion"] == [{"from": "completion"}, {"from": "completion"}]
    assert [seen(r) for r in tenant.requests] == [TOKEN_CHECK]


# ---- the requests the tenant host receives ----------------------------------------------

# `requests` on the module is replaced by a recorder that hands every call on
# to the real package, so both the call and the request on the wire show.
RECORD_REQUESTS = '''
import requests as real_requests
from corvane.velmora_gpt_sdk import endpoints
calls = []
class Recording:
    def __getattr__(self, name):
        target = getattr(real_requests, name)
        def call(*args, **kwargs):
            shown = {k: (digest(v["Authorization"]) if k == "headers" and list(v) == ["Authorization"] else v)
                     for k, v in kwargs.items()}
            calls.append([name, len(args), list(kwargs), shown])
            return target(*args, **kwargs)
        return call
endpoints.requests = Recording()
'''

# (keyword arguments of _invoke_gpt_engine, the call made, how the body arrives)
SEND_TABLE = [
    pytest.param(
        {"path": "/echo/json", "body": {"a": 1, "b": ["x", None]}},
        ["post", ["url", "headers", "json", "files"], {"json": {"a": 1, "b": ["x", None]}, "files": None}],
        ("application/json", b'{"a": 1, "b": ["x", null]}'),
        id="POST as JSON",
    ),
    pytest.param(
        {"path": "/echo/form", "body": {"a": "1", "b": "x y"}, "data_as_json": False},
        ["post", ["url", "headers", "data", "files"], {"data": {"a": "1", "b": "x y"}, "files": None}],
        ("application/x-www-form-urlencoded", b"a=1&b=x+y"),
        id="POST as form data",
    ),
    pytest.param(
        {"path": "/echo/upload", "body": {"a": "1"}, "files": {"upload": ["notes.txt", "hello"]}, "data_as_json": 0},
        ["post", ["url", "headers", "data", "files"], {"data": {"a": "1"}, "files": {"upload": ["notes.txt", "hello"]}}],
        ("multipart/form-data", [b'name="a"', b'name="upload"; filename="notes.txt"', b"hello"]),
        id="POST form data with files",
    ),
    pytest.param(
        {"path": "/echo/none"},
        ["post", ["url", "headers", "json", "files"], {"json": None, "files": None}],
        (None, b""),
        id="POST without body sends none",
    ),
    pytest.param(
        {"path": "/echo/delete", "request_type": "DELETE", "body": {"k": "v"},
         "files": {"upload": ["notes.txt", "hello"]}, "data_as_json": False},
        ["delete", ["url", "headers", "json"], {"json": {"k": "v"}}],
        ("application/json", b'{"k": "v"}'),
        id="DELETE sends JSON and never files",
    ),
    pytest.param(
        {"path": "/echo/delete-empty", "request_type": "DELETE"},
        ["delete", ["url", "headers", "json"], {"json": None}],
        (None, b""),
        id="DELETE without body",
    ),
]


@pytest.mark.parametrize("kwargs, call, arrival", SEND_TABLE)
def test_send_table(scenario, tenant, valid_token, kwargs, call, arrival):
    tenant.script("*", "/echo/*", json={"echoed": True})
    got, _ = run_child(
        scenario,
        RECORD_REQUESTS,
        '''
        results["result"] = outcome(lambda: endpoints._invoke_gpt_engine(**given["kwargs"]))
        results["calls"] = calls
        ''',
        stored_token=valid_token,
        kwargs=kwargs,
    )
    assert got["result"] == ["ok", {"echoed": True}, ""]
    name, keywords, values = call
    url = BASE_URL + kwargs["path"]
    assert got["calls"] == [[name, 0, keywords, dict(values, url=url, headers=digest("Bearer " + valid_token))]]

    check, request = tenant.requests[1:]
    assert seen(check) == TOKEN_CHECK
    assert seen(request) == (name.upper(), accounts.TENANT, kwargs["path"])
    assert bearer_digest(request) == digest(valid_token)
    content_type, body = arrival
    if content_type is None:
        assert request.header("Content-Type") is None
    else:
        assert request.header("Content-Type", "").startswith(content_type)
    if isinstance(body, list):
        assert all(part in request.body for part in body)
    else:
        assert request.body == body


@pytest.mark.parametrize(
    "path, target",
    [
        pytest.param("", "/", id="empty path: the base URL itself"),
        pytest.param("?q=1", "/?q=1", id="path appended unchanged"),
        pytest.param("/get-completion/", "/get-completion/", id="trailing slash kept"),
    ],
)
def test_path_is_appended_to_the_base_url(scenario, tenant, valid_token, path, target):
    tenant.script("POST", target.partition("?")[0], json={"at": target})
    got, _ = run_child(
        scenario,
        RECORD_REQUESTS,
        '''
        results["result"] = outcome(lambda: endpoints._invoke_gpt_engine(given["path"]))
        results["url"] = calls[0][3]["url"]
        ''',
        stored_token=valid_token,
        path=path,
    )
    assert got["result"] == ["ok", {"at": target}, ""]
    assert got["url"] == BASE_URL + path
    assert [seen(r) for r in tenant.requests[1:]] == [TOKEN_CHECK, ("POST", accounts.TENANT, target)]


def test_streaming_returns_the_response_object(scenario, tenant, valid_token):
    tenant.script("POST", "/get-completion", body="not decoded")
    got, _ = run_child(
        scenario,
        '''
        import requests
        from corvane.velmora_gpt_sdk import endpoints
        response = endpoints._invoke_gpt_engine("/get-completion", True, None, {"query": "q"})
        results["response"] = [type(response) is requests.Response, response.status_code, response.text]
        ''',
        stored_token=valid_token,
    )
    assert got["response"] == [True, 200, "not decoded"]
    assert ordered_json(tenant.requests[-1]) == [("query", "q")]


UNSUPPORTED = ["post", "PUT", "GET", "", "delete", "POST "]


def test_unsupported_request_types_check_the_token_and_send_nothing(scenario, tenant, valid_token):
    got, _ = run_child(
        scenario,
        RECORD_REQUESTS,
        '''
        results["calls"] = [outcome(lambda: endpoints._invoke_gpt_engine("/x", request_type=request_type))
                            for request_type in given["types"]]
        results["sent"] = calls
        ''',
        stored_token=valid_token,
        types=UNSUPPORTED,
    )
    assert got["calls"] == [["ValueError", "unsupported request type %r" % t, ""] for t in UNSUPPORTED]
    assert got["sent"] == []
    # The import's token check, then one for each call.
    assert [seen(r) for r in tenant.requests] == [TOKEN_CHECK] * (1 + len(UNSUPPORTED))


# ---- answers -------------------------------------------------------------------------

# (scripted answer of the completion, what get_completion gives: ["ok", value]
# or [exception, message], and what it printed)
ANSWERS = [
    pytest.param({"status": 201, "body": '{"completion": "x"}'}, ["HTTPError", ""], '{"completion": "x"}\n', id="201"),
    pytest.param({"status": 204}, ["HTTPError", ""], "\n", id="204"),
    pytest.param({"status": 404, "body": "no such engine"}, ["HTTPError", ""], "no such engine\n", id="404"),
    pytest.param({"status": 500, "body": "engine busy\nretry"}, ["HTTPError", ""], "engine busy\nretry\n", id="500"),
    pytest.param({"status": 200, "body": "not json"}, ["JSONDecodeError"], "", id="200 not JSON"),
    pytest.param({"status": 200, "json": {"completion": "c", "model": "m"}},
                 ["ok", {"completion": "c", "model": "m"}], "", id="200 whole object"),
    pytest.param({"status": 200, "json": {"other": 1}}, ["ok", {"other": 1}], "", id="200 without completion"),
    pytest.param({"close": True}, ["ConnectionError"], "", id="connection closed"),
]


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
def test_answers_of_the_engine(scenario, tenant, valid_token):
    cases = [case.values for case in ANSWERS]
    for answer, _, _ in cases:
        tenant.script("POST", "/get-completion", times=1, **answer)
    got, _ = run_child(
        scenario,
        '''
        import requests
        from corvane.velmora_gpt_sdk import endpoints
        results["answers"] = []
        for _ in range(given["count"]):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                try:
                    result = ["ok", endpoints.get_completion("q")]
                except requests.exceptions.HTTPError as error:
                    exact = type(error) is requests.exceptions.HTTPError
                    result = ["HTTPError" if exact else type(error).__name__, str(error),
                              list(error.args), error.response]
                except Exception as error:
                    result = [type(error).__name__]
            results["answers"].append(result + [out.getvalue()])
        ''',
        stored_token=valid_token,
        count=len(cases),
    )
    expected = []
    for _, result, printed in cases:
        if result[0] == "HTTPError":
            result = result + [[], None]  # no message, no response attached
        expected.append(result + [printed])
    assert got["answers"] == expected
    assert [seen(r) for r in tenant.requests[1:]] == [TOKEN_CHECK, COMPLETION] * len(cases)


# ---- wrong arguments ----------------------------------------------------------------------

# (function, arguments as written in a call, parameter named in the error)
TYPE_ERRORS = [
    ("_invoke_gpt_engine", "None", "path"),
    ("_invoke_gpt_engine", "Text('/x')", "path"),
    ("_invoke_gpt_engine", "b'/x'", "path"),
    ("_invoke_gpt_engine", "'/x', False, []", "files"),
    ("_invoke_gpt_engine", "'/x', files=Mapping()", "files"),
    ("_invoke_gpt_engine", "'/x', body=Mapping()", "body"),
    ("_invoke_gpt_engine", "'/x', body=[]", "body"),
    ("_invoke_gpt_engine", "'/x', body='a=1'", "body"),
    ("_invoke_gpt_engine", "'/x', request_type=None", "request_type"),
    ("_invoke_gpt_engine", "'/x', request_type=b'POST'", "request_type"),
    ("_invoke_gpt_engine", "'/x', request_type=Text('POST')", "request_type"),
    # The checks run in the order path, files, body, request_type.
    ("_invoke_gpt_engine", "None, False, [], [], None", "path"),
    ("_invoke_gpt_engine", "'/x', False, [], [], None", "files"),
    ("_invoke_gpt_engine", "'/x', False, None, [], None", "body"),
    ("get_completion", "b'x'", "prompt"),
    ("get_completion", "None", "prompt"),
    ("get_completion", "Text('x')", "prompt"),
    ("get_completion", "'x', True", "max_tokens"),
    ("get_completion", "'x', max_tokens=False", "max_tokens"),
    ("get_completion", "'x', 1000.0", "max_tokens"),
    ("get_completion", "'x', Number(5)", "max_tokens"),
    ("get_completion", "'x', '1000'", "max_tokens"),
    ("get_completion", "'x', None", "max_tokens"),
    ("get_completion", "None, None", "prompt"),
    ("_invoke_completion", "'x', True", "max_tokens"),
    ("_invoke_completion", "b'x', 1", "prompt"),
    ("_invoke_completion", "prompt='x', max_tokens=1.5", "max_tokens"),
]

# (function, arguments): wrong counts and keywords, to be refused exactly as
# a Python function of the same signature refuses them.
COUNT_ERRORS = [
    ("_invoke_gpt_engine", ""),
    ("_invoke_gpt_engine", "'/x', 1, None, None, 'POST', True, 7"),
    ("_invoke_gpt_engine", "'/x', 1, None, None, 'POST', True, 7, nope=1"),
    ("_invoke_gpt_engine", "'/x', nope=1"),
    ("_invoke_gpt_engine", "'/x', path='/y'"),
    ("_invoke_gpt_engine", "streaming=True"),
    ("_invoke_gpt_engine", "**{1: 2}"),
    ("_invoke_completion", ""),
    ("_invoke_completion", "'x'"),
    ("_invoke_completion", "max_tokens=1"),
    ("_invoke_completion", "'x', 1, 2"),
    ("_invoke_completion", "'x', 1, prompt='y'"),
    ("get_completion", ""),
    ("get_completion", "'x', 1, 2"),
    ("get_completion", "'x', tokens=1"),
    ("get_completion", "'x', prompt='y'"),
    ("get_completion", "max_tokens=5"),
]


def test_wrong_arguments_raise_type_error_before_any_traffic(scenario, tenant, valid_token):
    got, _ = run_child(
        scenario,
        '''
        from corvane.velmora_gpt_sdk import endpoints
        class Text(str): pass
        class Mapping(dict): pass
        class Number(int): pass
        # Python functions of the same signatures, for the interpreter's own messages.
        def _invoke_gpt_engine(path, streaming=False, files=None, body=None, request_type="POST", data_as_json=True): pass
        def _invoke_completion(prompt, max_tokens): pass
        def get_completion(prompt, max_tokens=1000): pass
        twins = {f.__name__: f for f in (_invoke_gpt_engine, _invoke_completion, get_completion)}
        before = [endpoints.auth_token, endpoints.tenant]
        def refusal(f, arguments):
            return outcome(eval("lambda: f(%s)" % arguments, dict(globals(), f=f)))
        results["types"] = [refusal(getattr(endpoints, name), arguments) for name, arguments, _ in given["types"]]
        results["counts"] = [
            [refusal(getattr(endpoints, name), arguments), refusal(twins[name], arguments)]
            for name, arguments in given["counts"]
        ]
        results["unchanged"] = [endpoints.auth_token, endpoints.tenant] == before
        ''',
        stored_token=valid_token,
        types=TYPE_ERRORS,
        counts=COUNT_ERRORS,
    )
    assert [(name, arguments, kind, message.split(" has ")[0], printed)
            for (name, arguments, _), (kind, message, printed) in zip(TYPE_ERRORS, got["types"])] == [
        (name, arguments, "TypeError", "Argument '%s'" % parameter, "") for name, arguments, parameter in TYPE_ERRORS
    ]
    assert all(" has incorrect type (expected " in message for _, message, _ in got["types"])
    assert [python[0] for _, python in got["counts"]] == ["TypeError"] * len(COUNT_ERRORS)
    assert [ours for ours, _ in got["counts"]] == [python for _, python in got["counts"]]
    assert got["unchanged"] is True
    # The import's token check and nothing else: no check, login or request.
    assert [seen(r) for r in tenant.requests] == [TOKEN_CHECK]
