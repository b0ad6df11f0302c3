"""Credential login as a notebook user meets it: the first login at the
console, a restarted kernel reusing the stored token, the silent refresh
with the stored password, and the prompts when nothing stored works.

Every run is a fresh interpreter over a private copy of the package (the
credential file lives in the package folder), talking over real TLS to the
local tenant service.  A run executes a list of steps; for each step it
records what the user saw (printed lines and console prompts, in order), the
value returned or the exception raised.
"""

import base64
import json
import socket
import textwrap

import pytest

from corvane.validation import account_login  # importing touches neither the network nor the file
from harness import snapshots
from harness.signatures import argument_error, python_twin
from harness.service_log import requests_made
from harness.site import accounts

USER, PASSWORD, TENANT = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT
KEYS = ["VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN", "VELMORA_TENANT"]


def shown(text):
    return ["print", text]


NOT_PROVIDED = shown("USERNAME and PASSWORD are not provided please add it manually")
NOT_LOCAL = shown("USERNAME and PASSWORD are not available locally please add it manually")
EXPIRED = shown("Token is expired using the username and password to generate a new token")
INVALID = shown("Invalid username and password, program will exit now")
TOKEN_ERROR = shown("Error occurred while validating the token")
LOGIN_ERROR = shown("Error occurred while validating the credentials")
ASK = [["prompt", "Please enter the username:"], ["prompt", "Please enter the password:"],
       ["prompt", "Please enter the tenant:"]]
GOOD_ANSWERS = [USER, PASSWORD, TENANT]
REFUSED = ["PermissionError", "Invalid username and password, program will exit now"]

# Runs inside the product's interpreter.  Steps are expressions evaluated
# one after the other; `setup` runs first, and must show nothing.
DRIVER = r'''
import json, os, stat, sys
from corvane.validation import account_login as m

with open("inputs.json", encoding="utf-8") as handle:
    inputs = json.load(handle)


class Screen:
    """What one step shows: printed lines and console prompts, in order."""

    def __init__(self):
        self.entries, self.pending = [], ""

    def stream(self, kind):
        screen = self

        class Stream:
            def write(self, text):
                if kind == "prompt":
                    screen.flush_line()
                    screen.entries.append(["prompt", text])
                    return len(text)
                screen.pending += text
                while "\n" in screen.pending:
                    line, screen.pending = screen.pending.split("\n", 1)
                    screen.entries.append(["print", line])
                return len(text)

            def flush(self):
                pass

        return Stream()

    def flush_line(self):
        if self.pending:
            self.entries.append(["print", self.pending])
            self.pending = ""


def tagged(value):
    if isinstance(value, tuple):
        return {"__tuple__": [tagged(v) for v in value]}
    if isinstance(value, list):
        return [tagged(v) for v in value]
    if isinstance(value, dict):
        return {k: tagged(v) for k, v in value.items()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return {"__repr__": repr(value)}


def stored():
    """The credential file as the product left it, its secrets opened."""
    path = m.secret_file_path
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    data = json.loads(text)
    opened = {k: (m._decrypt(v) if k in ("VELMORA_PASSWORD", "VELMORA_TOKEN") else v) for k, v in data.items()}
    leftovers = sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith("secret.json."))
    return {"text": text, "keys": list(data), "data": data, "opened": opened,
            "mode": stat.S_IMODE(os.stat(path).st_mode), "leftovers": leftovers}


def run(code, mode):
    screen = Screen()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = screen.stream("print"), screen.stream("prompt")
    record = {}
    try:
        if mode == "exec":
            exec(code, globals())
            record["value"] = None
        else:
            record["value"] = tagged(eval(code, globals()))
    except BaseException as exc:
        record["error"] = [type(exc).__name__, str(exc)]
    finally:
        sys.stdout, sys.stderr = saved
    screen.flush_line()
    record["shown"] = screen.entries
    return record


results = [run(inputs["setup"], "exec")] + [run(step, "eval") for step in inputs["steps"]]
sys.__stdout__.write("RESULTS " + json.dumps(results) + "\n")
'''


def untag(value):
    if isinstance(value, dict):
        if "__tuple__" in value:
            return tuple(untag(v) for v in value["__tuple__"])
        return {k: untag(v) for k, v in value.items()}
    if isinstance(value, list):
        return [untag(v) for v in value]
    return value


class Step:
    def __init__(self, record):
        self.shown = record["shown"]
        self.value = untag(record.get("value"))
        self.error = record.get("error")

    def __repr__(self):  # keep returned tokens out of assertion messages
        return "Step(shown=%r, error=%r)" % (self.shown, self.error)


class Run:
    def __init__(self, result, records):
        self.result = result
        self.setup = Step(records[0])
        self.steps = [Step(r) for r in records[1:]]

    def __getitem__(self, i):
        return self.steps[i]

    def seen(self):
        """Everything the run showed: transcripts, exception texts and the raw streams."""
        steps = [self.setup, *self.steps]
        lines = [text for step in steps for _, text in step.shown] + [step.error[1] for step in steps if step.error]
        raw = [line for line in self.result.stdout.splitlines() if not line.startswith("RESULTS ")]
        return "\n".join(lines + raw + [self.result.stderr])


class Login:
    """Runs steps against the scenario's copy of the product."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.home = scenario.root / "home"
        self.home.mkdir(exist_ok=True)

    def run(self, *steps, setup="", answers=(), env=None, **inputs):
        fragments = [setup] if isinstance(setup, str) else setup
        setup = "\n".join(textwrap.dedent(fragment) for fragment in fragments)
        inputs = dict(inputs, setup=setup, steps=list(steps))
        (self.scenario.root / "inputs.json").write_text(json.dumps(inputs), encoding="utf-8")
        # The key file fall-back (and anything else under the home folder)
        # stays inside the scenario.
        environment = {"HOME": self.home, "XDG_CONFIG_HOME": self.home / ".config", **(env or {})}
        result = self.scenario.run(DRIVER, answers=answers, env=environment)
        result.check()
        marked = [line for line in result.stdout.splitlines() if line.startswith("RESULTS ")]
        assert len(marked) == 1, result.stdout
        run = Run(result, json.loads(marked[0][len("RESULTS "):]))
        assert run.setup.shown == [] and run.setup.error is None, run.setup
        self.assert_no_secret_seen(run, inputs, answers)
        return run

    def assert_no_secret_seen(self, run, inputs, answers):
        """No password, token or key of the run shows up in what it showed."""
        service = self.scenario.service
        secrets = [PASSWORD, inputs.get("password"), inputs.get("token"), *list(answers)[1:2]]
        secrets += [r.header("Authorization", "")[len("Bearer "):] for r in service.requests]
        secrets += [r.json().get("password") for r in service.requests.find("POST", "/auth/get_token")]
        secrets += list(self.scenario.keyring_entries().get("corvane", {}).values())
        seen = run.seen()
        for secret in secrets:
            if isinstance(secret, str) and len(secret) >= 4:
                for form in (secret, base64.b64encode(secret.encode()).decode()):
                    assert form not in seen, "a secret was shown"


@pytest.fixture
def login(scenario):
    return Login(scenario)


@pytest.fixture
def fresh_token(tenant):
    return tenant.issue_token(USER, TENANT)


@pytest.fixture
def expired_token(tenant):
    return tenant.issue_token(USER, TENANT, lifetime=-60)


def issued_to_user(service, token):
    claims = service.tokens.verify(token, TENANT)
    return claims is not None and claims["sub"] == USER


def assert_no_secret_shown(run, *secrets):
    seen = run.seen()
    for secret in [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(), *secrets]:
        assert secret not in seen


def assert_stored_safely(file, username, password, token):
    """The file holds the four keys in order, secrets only in encrypted form."""
    assert file["keys"] == KEYS
    assert file["text"] == json.dumps(file["data"])
    assert file["mode"] == 0o600 and file["leftovers"] == []
    assert file["opened"] == {"VELMORA_USERNAME": username, "VELMORA_PASSWORD": password,
                              "VELMORA_TOKEN": token, "VELMORA_TENANT": TENANT}
    for key in ("VELMORA_PASSWORD", "VELMORA_TOKEN"):
        assert file["data"][key].startswith("corvane:v1:")
    for secret in (password, base64.b64encode(password.encode()).decode(), token):
        assert secret not in file["text"]


STORE = "m._update_credentials(inputs['user'], inputs['password'], inputs['token'], inputs['tenant'])"


# ---- first use and a restarted kernel -------------------------------------------


def test_first_use_asks_then_a_restarted_kernel_reuses_the_token_silently(login, tenant):
    first = login.run("m.authenticate_credentials()", "stored()", answers=GOOD_ANSWERS)
    token, tenant_name = first[0].value
    assert first[0].shown == [NOT_PROVIDED, *ASK] and first[0].error is None
    assert tenant_name == TENANT and issued_to_user(tenant, token)
    assert [p["fn"] for p in first.result.prompts] == ["getpass"] * 3  # no echo
    assert [p["kwargs"] for p in first.result.prompts] == [["prompt"]] * 3
    assert_stored_safely(first[1].value, USER, PASSWORD, token)
    assert requests_made(tenant) == [("POST", "/auth/get_token")]

    tenant.requests.clear()
    again = login.run("m.authenticate_credentials()")
    assert again[0].shown == [] and again[0].value == (token, TENANT)
    assert requests_made(tenant) == [("GET", "/")]
    assert again.result.prompts == []
    assert_no_secret_shown(first, token)
    assert_no_secret_shown(again, token)


# ---- every state of one resolution ---------------------------------------------


def test_an_accepted_stored_token_is_returned_without_a_word_or_a_write(login, tenant, fresh_token):
    run = login.run("stored()['text']", "m.authenticate_credentials()", "stored()['text']",
                    setup=STORE, user=USER, password=PASSWORD, token=fresh_token, tenant=TENANT)
    assert run[1].shown == [] and run[1].value == (fresh_token, TENANT)
    assert run[2].value == run[0].value  # not rewritten
    assert requests_made(tenant) == [("GET", "/")]
    assert_no_secret_shown(run, fresh_token)


def test_an_expired_token_is_refreshed_with_the_stored_password(login, tenant, expired_token):
    run = login.run("m.authenticate_credentials()", "stored()",
                    setup=STORE, user=USER, password=PASSWORD, token=expired_token, tenant=TENANT)
    assert run[0].shown == [EXPIRED] and run.result.prompts == []
    token, tenant_name = run[0].value
    assert token != expired_token and issued_to_user(tenant, token) and tenant_name == TENANT
    assert_stored_safely(run[1].value, USER, PASSWORD, token)
    assert requests_made(tenant) == [("GET", "/"), ("POST", "/auth/get_token")]
    assert_no_secret_shown(run, expired_token, token)


def test_a_refused_stored_password_leads_to_the_prompts(login, tenant, expired_token):
    run = login.run("m.authenticate_credentials()", "stored()", answers=GOOD_ANSWERS,
                    setup=STORE, user=USER, password="an-old-password", token=expired_token, tenant=TENANT)
    assert run[0].shown == [EXPIRED, INVALID, *ASK]
    token, _ = run[0].value
    assert_stored_safely(run[1].value, USER, PASSWORD, token)
    assert requests_made(tenant) == [("GET", "/"), ("POST", "/auth/get_token"), ("POST", "/auth/get_token")]


def test_a_file_of_the_app_token_module_leads_to_the_prompts_and_is_replaced(login, tenant):
    run = login.run("m.authenticate_credentials()", "stored()", answers=GOOD_ANSWERS,
                    setup="""
                    with open(m.secret_file_path, "w") as f:
                        json.dump({"VELMORA_SECRET": "app-token", "VELMORA_TENANT": "acme"}, f)
                    """)
    assert run[0].shown == [NOT_LOCAL, *ASK]
    token, _ = run[0].value
    assert_stored_safely(run[1].value, USER, PASSWORD, token)
    assert "VELMORA_SECRET" not in run[1].value["text"]


# Files with one of the four values missing or null; the first gap stops
# the look-up, so later keys never matter.
INCOMPLETE = [{**{k: "x" for k in KEYS}, key: None} for key in KEYS] + [
    {k: "x" for k in KEYS if k != key} for key in KEYS] + [{}, {"VELMORA_USERNAME": None, "other": 1}]


def test_a_file_with_a_missing_or_null_value_is_not_available_locally(login, tenant):
    steps = ["write(%r) or m._check_credentials()" % json.dumps(data) for data in INCOMPLETE]
    run = login.run(*steps, setup="""
        def write(text):
            with open(m.secret_file_path, "w") as f:
                f.write(text)
        """)
    for step in run.steps:
        assert step.shown == [NOT_LOCAL] and step.value == (False, None, None)
    assert tenant.requests == []


def test_an_unreachable_tenant_host_is_reported_step_by_step(login, tenant, fresh_token):
    with socket.socket() as closed:  # bound, never listening: connections are refused
        closed.bind(("127.0.0.1", 0))
        unreachable = {"CORVANE_TEST_RESOLVE": "%s=127.0.0.1:%d" % (tenant.domain, closed.getsockname()[1])}
        run = login.run("m.authenticate_credentials()", "stored()['text']", answers=GOOD_ANSWERS, env=unreachable,
                        setup=(STORE, "before = stored()['text']"),
                        user=USER, password=PASSWORD, token=fresh_token, tenant=TENANT)
    assert run[0].shown == [TOKEN_ERROR, EXPIRED, LOGIN_ERROR, INVALID, *ASK, LOGIN_ERROR]
    assert run[0].error == REFUSED
    assert tenant.requests == []
    assert_no_secret_shown(run, fresh_token)


def test_a_stored_tenant_that_is_not_a_host_name_is_never_sent_to(login, tenant, fresh_token):
    run = login.run("m.authenticate_credentials()", "stored()", answers=GOOD_ANSWERS, setup=STORE,
                    user=USER, password=PASSWORD, token=fresh_token, tenant="evil.org/acme")
    assert run[0].shown == [TOKEN_ERROR, EXPIRED, LOGIN_ERROR, INVALID, *ASK]
    token, _ = run[0].value
    assert_stored_safely(run[1].value, USER, PASSWORD, token)
    assert [(r.method, r.path, r.host) for r in tenant.requests] == [
        ("POST", "/auth/get_token", "acme.corvane.example")]


def test_typed_credentials_that_are_refused_raise_and_leave_the_file(login, tenant, expired_token):
    run = login.run("m.authenticate_credentials()", "stored()['text'] == before",
                    answers=[USER, "wrong password", TENANT],
                    setup=(STORE, "before = stored()['text']"),
                    user=USER, password="an-old-password", token=expired_token, tenant=TENANT)
    assert run[0].shown == [EXPIRED, INVALID, *ASK] and run[0].error == REFUSED
    assert run[1].value is True
    assert_no_secret_shown(run, "wrong password", expired_token)


def test_typed_credentials_refused_on_first_use_create_no_file(login, tenant):
    run = login.run("m.authenticate_credentials()", "stored()", answers=["nobody@example.org", "nope", TENANT])
    assert run[0].shown == [NOT_PROVIDED, *ASK] and run[0].error == REFUSED
    assert run[1].value is None


def test_the_prompts_are_asked_once_and_an_interrupt_passes_out_with_nothing_written(login, tenant):
    run = login.run("m.authenticate_credentials()", "stored()", answers=[USER, {"raise": "KeyboardInterrupt"}])
    assert run[0].shown == [NOT_PROVIDED, *ASK[:2]] and run[0].error == ["KeyboardInterrupt", ""]
    assert run[1].value is None and tenant.requests == []


def test_typed_answers_are_taken_as_they_come(login, tenant):
    # No trimming: a blank after the user name is a different user.
    run = login.run("m.authenticate_credentials()", answers=[USER + " ", PASSWORD, TENANT])
    assert run[0].error == REFUSED
    assert tenant.requests[0].json() == {"email": USER + " ", "password": PASSWORD}


def test_a_login_answer_without_a_token_is_stored_as_null_and_asked_for_next_time(login, tenant):
    tenant.script("POST", "/auth/get_token", json={}, times=1)
    run = login.run("m.authenticate_credentials()", "stored()", "m.authenticate_credentials()",
                    answers=GOOD_ANSWERS * 2)
    assert run[0].shown == [NOT_PROVIDED, *ASK] and run[0].value == (None, TENANT)
    assert run[1].value["keys"] == KEYS and run[1].value["data"]["VELMORA_TOKEN"] is None
    assert run[1].value["text"].find('"VELMORA_TOKEN": null') > 0
    assert run[2].shown == [NOT_LOCAL, *ASK] and issued_to_user(tenant, run[2].value[0])


def test_older_plain_forms_still_resolve(login, tenant, fresh_token):
    plain_password = base64.b64encode(PASSWORD.encode()).decode()
    write_plain = """
        with open(m.secret_file_path, "w") as f:
            json.dump({"VELMORA_USERNAME": inputs["user"], "VELMORA_PASSWORD": inputs["password"],
                       "VELMORA_TOKEN": inputs["token"], "VELMORA_TENANT": "acme"}, f)
        """
    # A plain token the host accepts is used as it reads.
    accepted = login.run("m.authenticate_credentials()", setup=write_plain,
                         user=USER, password=plain_password, token=fresh_token)
    assert accepted[0].shown == [] and accepted[0].value == (fresh_token, TENANT)
    # A rejected one is replaced through the decoded password, then stored encrypted.
    rejected = login.run("m.authenticate_credentials()", "stored()", setup=write_plain,
                         user=USER, password=plain_password, token="not-a-token-any-more")
    assert rejected[0].shown == [EXPIRED]
    token, _ = rejected[0].value
    assert_stored_safely(rejected[1].value, USER, PASSWORD, token)


@pytest.mark.parametrize("text, error", [
    ("{not json", "JSONDecodeError"),
    ("", "JSONDecodeError"),
    ('["VELMORA_USERNAME"]', "AttributeError"),
    ('"just text"', "AttributeError"),
    ("null", "AttributeError"),
], ids=["not-json", "empty", "list", "string", "null"])
def test_a_corrupted_or_non_object_file_raises_out_of_the_resolution(login, tenant, text, error):
    run = login.run("m.authenticate_credentials()", "m._check_credentials()", answers=GOOD_ANSWERS,
                    setup="open(m.secret_file_path, 'w').write(%r)" % text)
    for step in run.steps:
        assert step.shown == [] and step.error[0] == error
    assert run.result.prompts == [] and tenant.requests == []


def test_a_credential_file_that_cannot_be_opened_raises(login, tenant):
    run = login.run("m.authenticate_credentials()", setup="os.mkdir(m.secret_file_path)")
    assert run[0].error[0] == "IsADirectoryError" and run[0].shown == []


def test_a_failed_write_after_a_login_passes_out_and_keeps_the_file(login, tenant, expired_token):
    run = login.run("m.authenticate_credentials()", "stored()['text'] == before",
                    setup=(STORE, """
                    before = stored()['text']
                    def _encrypt(value):
                        raise RuntimeError("no credential store")
                    m._encrypt = _encrypt
                    """), user=USER, password=PASSWORD, token=expired_token, tenant=TENANT)
    assert run[0].shown == [EXPIRED] and run[0].error == ["RuntimeError", "no credential store"]
    assert run[1].value is True


# ---- what the product looks up at each call --------------------------------------


def test_rebound_module_globals_are_honoured_by_the_next_call(login, tenant):
    run = login.run(
        "m.authenticate_credentials()",
        "calls",
        setup="""
        import types
        calls = []
        class FakePath:
            def exists(self, path):
                calls.append("exists")
                return False
        m.os = types.SimpleNamespace(path=FakePath())
        m.print = lambda *a: calls.append(("print",) + a)
        m.getpass = types.SimpleNamespace(getpass=lambda prompt: calls.append(prompt) or "typed")
        m._validate_credentials = lambda u, p, t: calls.append(("login", u, p, t)) or (True, "tok")
        m._update_credentials = lambda *a: calls.append(("store",) + a)
        """)
    assert run[0].value == ("tok", "typed") and run[0].shown == []
    assert run[1].value == [
        "exists", ("print", "USERNAME and PASSWORD are not provided please add it manually"),
        "Please enter the username:", "Please enter the password:", "Please enter the tenant:",
        ("login", "typed", "typed", "typed"), ("store", "typed", "typed", "tok", "typed")]
    assert tenant.requests == []


def test_the_resolution_goes_through_the_module_functions_as_bound_now(login, tenant):
    run = login.run(
        "m._check_credentials()",
        "calls",
        "replace_check() or m.authenticate_credentials()",
        setup="""
        calls = []
        with open(m.secret_file_path, "w") as f:
            json.dump({"VELMORA_USERNAME": "u", "VELMORA_PASSWORD": "p", "VELMORA_TOKEN": "t",
                       "VELMORA_TENANT": "acme"}, f)
        m._decrypt = lambda v: calls.append(("decrypt", v)) or v.upper()
        m.validate_token = lambda token, tenant: calls.append(("check", token, tenant)) or 1
        def replace_check():
            m._check_credentials = lambda: ["yes", "a token", "a tenant"]
        """)
    # Any true value counts as an accepted token.
    assert run[0].value == (True, "T", "acme") and run[0].shown == []
    assert run[1].value == [("decrypt", "p"), ("decrypt", "t"), ("check", "T", "acme")]
    assert run[2].value == ("a token", "a tenant")
    assert tenant.requests == []


# ---- the credential file ----------------------------------------------------------

WRITE = "m._update_credentials(%r, %r, %r, %r) or stored()"


def test_the_file_is_the_default_json_dump_text_with_the_keys_in_order(login):
    run = login.run(WRITE % ("zoë@example.org", "pässwörd ✓", "tök", "acme"),
                    WRITE % ("ada", "pw", None, "acme"),
                    WRITE % ("ada", "pw", 5, "acme"))
    text = run[0].value["text"]
    assert text.startswith('{"VELMORA_USERNAME": "zo\\u00eb@example.org", "VELMORA_PASSWORD": "corvane:v1:')
    assert text.isascii() and not text.endswith("\n")
    assert_stored_safely(run[0].value, "zoë@example.org", "pässwörd ✓", "tök")
    for step, token_text in [(run[1], "null"), (run[2], "5")]:
        assert step.value["keys"] == KEYS and step.value["mode"] == 0o600
        assert step.value["text"].endswith('"VELMORA_TOKEN": %s, "VELMORA_TENANT": "acme"}' % token_text)


def test_the_file_is_owner_only_from_the_moment_it_exists(login):
    run = login.run(
        "os.chmod(m.secret_file_path, 0o644) or m._update_credentials('ada', 'pw', 'tok', 'acme') or seen",
        "stored()['mode']",
        setup="""
        open(m.secret_file_path, "w").write('{"old": 1}')
        real_json, seen = m.json, []
        class Watching:
            def dump(self, data, handle):
                # Mid-write: the new text goes to its own 0600 file, the old file is still whole.
                seen.append(stat.S_IMODE(os.fstat(handle.fileno()).st_mode))
                seen.append(open(m.secret_file_path).read())
                real_json.dump(data, handle)
        m.json = Watching()
        """)
    assert run[0].value == [0o600, '{"old": 1}'] and run[1].value == 0o600


# How a write can fail: the previous file must stay as it was, and no
# temporary file may be left beside it.
FAILED_WRITES = [
    ("a value JSON cannot represent", "m._update_credentials(object(), 'pw', 'tok', 'acme')",
     ["TypeError", "Object of type object is not JSON serializable"]),
    ("json without dump", "rebind('json', types.SimpleNamespace()) or "
                          "m._update_credentials('ada', 'pw', 'tok', 'acme')",
     ["AttributeError", "'types.SimpleNamespace' object has no attribute 'dump'"]),
    ("a dump that fails half-way", "rebind('json', HalfWay()) or m._update_credentials('ada', 'pw', 'tok', 'acme')",
     ["OSError", "disk full"]),
    ("a password that is no text", "m._update_credentials('ada', None, 'tok', 'acme')",
     ["AttributeError", "'NoneType' object has no attribute 'encode'"]),
    ("no credential key", "rebind('_encrypt', no_key) or m._update_credentials('ada', 'pw', 'tok', 'acme')",
     ["RuntimeError", "no credential store"]),
]


def test_a_failed_write_leaves_the_previous_file_in_place(login):
    steps = ["attempt(lambda: %s)" % code for _, code, _ in FAILED_WRITES]
    run = login.run(*steps, setup=(STORE, """
        import types
        before = stored()
        saved = dict(vars(m))
        def rebind(name, value):
            setattr(m, name, value)
        class HalfWay:
            def dump(self, data, handle):
                handle.write('{"VELMORA_USERNAME": ')
                handle.flush()
                raise OSError("disk full")
        def no_key(value):
            raise RuntimeError("no credential store")
        def attempt(write):
            try:
                write()
                return "written"
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            finally:
                vars(m).update(saved)
                assert stored() == before
        """), user=USER, password=PASSWORD, token="the-stored-token", tenant=TENANT)
    assert [step.value for step in run.steps] == [error for _, _, error in FAILED_WRITES]
    assert all(step.error is None and step.shown == [] for step in run.steps)


# ---- the module as Python code sees it ----------------------------------------------

# Each function's name, signature and docstring, in binding order, as
# reviewed in tests/snapshots/account_login.json.
FUNCTIONS = [(f["name"], f["signature"], f["doc"]) for f in snapshots.section("account_login", "functions")]


def test_globals_are_bound_in_order_and_are_the_real_modules():
    import datetime, getpass, os, urllib.request, warnings  # noqa: E401
    import base64 as b64, json as js, requests
    from jose import jwt

    names = [n for n in vars(account_login) if not n.startswith("__") and n != "print"]
    snapshots.check("account_login", "names", names)
    functions = [getattr(account_login, n) for n in names[names.index("secret_file_path") + 1:]]
    snapshots.check("account_login", "functions", snapshots.functions_of(functions))
    m = account_login
    assert (m.os, m.json, m.requests, m.warnings, m.getpass, m.datetime, m.jwt, m.urlopen, m.base64) == (
        os, js, requests, warnings, getpass, datetime, jwt, urllib.request.urlopen, b64)
    package = os.path.dirname(os.path.dirname(os.path.realpath(m.__file__)))
    assert m.secret_file_path == os.path.join(package, "secret.json")


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_each_function_reads_like_its_python_twin(name, signature, doc):
    import inspect

    f = getattr(account_login, name)
    twin = python_twin(name, signature)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "corvane.validation.account_login")
    assert f.__doc__ == doc and f.__defaults__ is None == twin.__defaults__
    assert str(inspect.signature(f)) == str(inspect.signature(twin)) == signature
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values())


# Calls that are wrong for a function of that signature (valid ones are
# skipped: they would really run).
ARGUMENT_SHAPES = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3, 4, 5), {}), ((), {"nope": 1}), ((1, 2, 3, 4, 5), {"nope": 1}),
    ((1,), {"username": 2}), ((1,), {"token": 2}), ((1,), {"ciphertext": 2}), ((1,), {"plaintext": 2, "x": 3}),
    ((), {"tenant": 1}), ((), {"password": 1, "tenant": 2}), ((1, 2), {"tenant": 3, "token": 4, "username": 5}),
    ((), {1: 2}), ((1, 2, 3, 4, 5), {1: 2}),
]


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_argument_errors_are_those_of_a_python_function(name, signature, doc):
    f, twin = getattr(account_login, name), python_twin(name, signature)
    compared = 0
    for args, kwargs in ARGUMENT_SHAPES:
        expected = argument_error(twin, args, kwargs)
        if expected is None:
            continue
        with pytest.raises(TypeError) as raised:
            f(*args, **kwargs)
        assert str(raised.value) == expected, (args, kwargs)
        compared += 1
    assert compared >= 10


def test_import_silences_warnings_and_the_file_lies_beside_the_real_package(login):
    import os

    linked = login.scenario.root / "linked"
    linked.mkdir()
    os.symlink(login.scenario.package_dir, linked / "corvane")
    path = os.pathsep.join([str(linked), login.scenario.environment(None, None)["PYTHONPATH"]])
    code = (
        "import json, warnings, requests, jose.jwt, urllib.request\n"
        "before = list(warnings.filters)\n"
        "from corvane.validation import account_login as m\n"
        "warnings.warn('should not show')\n"
        "print(json.dumps([m.__file__, m.secret_file_path, warnings.filters[0] == ('ignore', None, Warning, None, 0),"
        " len(warnings.filters) - len(before)]))\n")
    result = login.scenario.run(code, env={"PYTHONPATH": path}).check()
    module_file, secret_file_path, first_is_ignore, added = json.loads(result.stdout)
    assert module_file.startswith(str(linked))
    assert secret_file_path == str((login.scenario.package_dir / "secret.json").resolve())
    assert first_is_ignore and added == 1 and result.stderr == ""


def test_decrypt_reads_the_plain_form_through_base64_as_bound_now(monkeypatch):
    class Base64:
        def b64decode(self, value):
            return ("<%s>" % value).encode()

    monkeypatch.setattr(account_login, "base64", Base64())
    assert account_login._decrypt("anything") == "<anything>"
