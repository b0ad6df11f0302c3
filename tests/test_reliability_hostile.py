"""Hostile text in everything the user may type or paste: tenants, user
names, passwords, app tokens, bearer tokens and prompts, generated.

One long-lived interpreter (a private copy of the package, logged in at the
local tenant service) runs each generated call; in it, every name look-up is
recorded, and a name outside the service domain is refused instead of being
looked up.  The test then reads what the tenant service received.
"""

import json
import subprocess
import sys
from urllib.parse import quote, unquote

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from harness.site import accounts, secret_scan
from harness.scenario import Scenario
from tenant_service import tenant_of

DOMAIN = accounts.DOMAIN
USER, PASSWORD, TENANT, APP_TOKEN = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT, accounts.APP_TOKEN
TOKEN_ERROR = "Error occurred while validating the token\n"
LOGIN_ERROR = "Error occurred while validating the credentials\n"
INVALID = "Provided token is invalid. Please provide a valid token\n"
MARK = "\x1ehostile "

CHILD = r'''
import contextlib, io, json, os, re, socket, sys

DOMAIN = os.environ["HOSTILE_DOMAIN"]
JWT = re.compile(r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+")
looked_up = []
previous = socket.getaddrinfo


def recording(host, *args, **kwargs):
    name = bytes(host).decode("ascii", "replace") if isinstance(host, (bytes, bytearray)) else str(host)
    looked_up.append(name)
    bare = name.rstrip(".").lower()
    if bare != DOMAIN and not bare.endswith("." + DOMAIN):
        raise socket.gaierror(socket.EAI_NONAME, "outside the service domain: not looked up")
    return previous(host, *args, **kwargs)


socket.getaddrinfo = recording

from corvane.validation import account_login, authentication
account_login._update_credentials(os.environ["HOSTILE_USER"], os.environ["HOSTILE_PASSWORD"],
                                  os.environ["HOSTILE_TOKEN"], "acme")
from corvane.velmora_gpt_sdk import endpoints


def login_and_check(user, password, tenant):
    ok, token = account_login._validate_credentials(user, password, tenant)
    return [ok, token is not None, account_login.validate_token(token, tenant)]


OPS = {
    "token check": account_login.validate_token,
    "login": account_login._validate_credentials,
    "login and check": login_and_check,
    "app-token check": authentication._validate_secret,
    "completion": lambda prompt: sorted(endpoints.get_completion(prompt)),
}


def scrubbed(text):
    return JWT.sub("<token>", text)


sys.stdout.write("\x1ehostile {}\n")
sys.stdout.flush()
for line in sys.stdin:
    request = json.loads(line)
    del looked_up[:]
    out = io.StringIO()
    reply = {}
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        try:
            value = OPS[request["op"]](*request["args"])
            reply["value"] = json.loads(scrubbed(json.dumps(value)))
        except Exception as exc:
            reply["error"] = [type(exc).__name__, scrubbed(str(exc))[:300]]
    reply["printed"] = scrubbed(out.getvalue())
    reply["looked_up"] = list(looked_up)
    sys.stdout.write("\x1ehostile " + json.dumps(reply) + "\n")
    sys.stdout.flush()
'''


class Hostile:
    """The long-lived interpreter: ``call(op, *args)`` runs one call there
    and gives back its reply and the requests the service received."""

    def __init__(self, scenario):
        self.service = scenario.service
        root = scenario.root
        (root / "no-answers.json").write_text("[]")
        token = self.service.issue_token(USER, TENANT, lifetime=24 * 3600)
        env = scenario.environment(root / "no-answers.json", root / "prompts.json", {
            "HOSTILE_DOMAIN": DOMAIN, "HOSTILE_USER": USER, "HOSTILE_PASSWORD": PASSWORD,
            "HOSTILE_TOKEN": token, "HOME": root})
        self.stderr_path = root / "hostile.err"
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen([sys.executable, "-c", CHILD], cwd=root, env=env, text=True,
                                            encoding="utf-8", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=stderr)
        self.secrets = secret_scan.known() + [("the bearer token", token)]
        self._reply()

    def _reply(self):
        for line in self.process.stdout:
            if line.startswith(MARK):
                return json.loads(line[len(MARK):])
        raise AssertionError("the interpreter ended:\n" + self.stderr_path.read_text()[-3000:])

    def call(self, op, *args):
        self.service.requests.clear()
        self.process.stdin.write(json.dumps({"op": op, "args": list(args)}) + "\n")
        self.process.stdin.flush()
        reply = self._reply()
        reply["received"] = list(self.service.requests)
        # Nothing secret on the screen, whatever the input.
        assert secret_scan.find(reply["printed"] + json.dumps(reply.get("error")), self.secrets) == []
        # Nothing looked up, and nothing received, outside the service domain.
        for name in reply["looked_up"]:
            assert tenant_of(name, DOMAIN) is not None, name
        for record in reply["received"]:
            assert tenant_of(record.host, DOMAIN) is not None, record
        return reply

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        assert self.process.returncode == 0, self.stderr_path.read_text()[-3000:]


@pytest.fixture(scope="module")
def hostile(tenant_service, tmp_path_factory):
    scenario = Scenario(tmp_path_factory.mktemp("hostile") / "scenario", service=tenant_service)
    if not scenario.has_package:
        pytest.skip("the corvane package is not installed")
    tenant_service.reset()
    driver = Hostile(scenario)
    yield driver
    driver.stop()  # nothing ever ended the interpreter
    tenant_service.reset()


# ---- strategies ----------------------------------------------------------------

# Characters that change what a URL means, and characters that look like
# harmless ones but are not ASCII.
URL_SPECIAL = list("@/#?\\:%&=+;, \t\r\n\x00\x7f.[]!$'()*~`\"<>{}|^")
LOOKALIKES = ["\u0430", "\u0435", "\u043e", "\uff41", "\uff0e", "\u3002", "\uff0f", "\u2044", "\u2215", "\uff20",
              "\ufe6b", "\uff03", "\uff1f", "\u200b", "\u2024", "\u00df", "\u0130", "\u212a", "\ufb00", "\u2488"]
PIECES = URL_SPECIAL + LOOKALIKES + ["acme", "evil.org", DOMAIN, "xn--", "xn--80ak6aa92e", "127.0.0.1", "localhost",
                                     "user@", ":443", "%2e", "%2F", "..", "-", "a"]
LABEL = st.from_regex(r"\A[a-z0-9]([a-z0-9-]{0,18}[a-z0-9])?\Z")
VALID_TENANTS = st.builds(lambda labels, upper: ".".join(labels).upper() if upper else ".".join(labels),
                          st.lists(LABEL, min_size=1, max_size=3), st.booleans())
HOSTILE_TENANTS = st.one_of(
    st.text(st.characters(max_codepoint=0x7F), max_size=30),  # every ASCII character, control ones too
    st.lists(st.sampled_from(PIECES), max_size=8).map("".join),
    st.text(max_size=20),
    st.builds(lambda piece, n: (piece * n)[:10000], st.sampled_from(["a", "a.", "ab-", "%", "/"]),
              st.integers(64, 10000)),
)
HOSTILE_TEXT = st.one_of(
    st.text(max_size=40),
    st.lists(st.sampled_from(URL_SPECIAL + LOOKALIKES + ['"', "'", "\\u0000", "\x00", "\U0001f600"]),
             max_size=20).map("".join),
    st.builds(lambda piece, n: piece * n, st.sampled_from(["x", "\u00e9", '"', "\x00"]), st.integers(1000, 10000)),
)
# Tokens travel in the URL, twice: long ones, but not past what a request
# line may hold.
HOSTILE_TOKENS = st.one_of(
    HOSTILE_TEXT.filter(lambda text: len(text) <= 40),
    st.builds(lambda piece, n: piece * n, st.sampled_from(["x", "\u00e9", "/", "%"]), st.integers(100, 2000)),
)
SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def is_host_name(text):
    labels = text.split(".")
    return text.isascii() and all(label and all(c.isalnum() or c == "-" for c in label) for label in labels)


# ---- properties ----------------------------------------------------------------


@SETTINGS
@given(tenant=VALID_TENANTS)
def test_a_tenant_that_is_a_host_name_always_logs_in_and_its_token_checks(hostile, tenant):
    reply = hostile.call("login and check", USER, PASSWORD, tenant)
    assert reply["value"] == [True, True, True] and reply["printed"] == ""
    assert [tenant_of(r.host, DOMAIN) for r in reply["received"]] == [tenant.lower()] * 2


@SETTINGS
@given(tenant=HOSTILE_TENANTS)
def test_a_hostile_tenant_never_sends_a_credential_outside_the_service_domain(hostile, tenant):
    # The checks of Hostile.call hold for every call; each call here fails
    # the way its module reports failures, or reaches a tenant host.
    token_check = hostile.call("token check", "a-token", tenant)
    login = hostile.call("login", USER, PASSWORD, tenant)
    app = hostile.call("app-token check", APP_TOKEN, tenant)
    for reply in (token_check, login, app):
        assert "error" not in reply, reply["error"]
    if not is_host_name(tenant):
        assert token_check["received"] == login["received"] == app["received"] == []
        assert token_check["looked_up"] == login["looked_up"] == app["looked_up"] == []
        assert (token_check["value"], token_check["printed"]) == (False, TOKEN_ERROR)
        assert (login["value"], login["printed"]) == ([False, None], LOGIN_ERROR)
        assert app["value"] is False
        assert app["printed"] == "Exception Occurred:  the tenant is not a valid host name\n" + INVALID
    else:
        # Host names too long for DNS fail on the way, like an unreachable host.
        assert token_check["printed"] in ("", TOKEN_ERROR) and login["printed"] in ("", LOGIN_ERROR)
        for reply in (token_check, login, app):
            assert len(reply["received"]) <= 1
            for record in reply["received"]:
                assert tenant_of(record.host, DOMAIN) == tenant.lower()


@SETTINGS
@given(user=HOSTILE_TEXT, password=HOSTILE_TEXT)
def test_any_user_name_and_password_travel_as_the_json_body_and_come_back_whole(hostile, user, password):
    reply = hostile.call("login", user, password, TENANT)
    assert reply["value"] == [False, None] and reply["printed"] == ""  # only the test user is known
    (record,) = reply["received"]
    assert record.body == json.dumps({"email": user, "password": password}).encode("ascii")
    assert record.json() == {"email": user, "password": password}


@SETTINGS
@given(token=HOSTILE_TOKENS)
@example(token=".")
@example(token="..")
def test_an_app_token_with_any_characters_arrives_as_itself_in_path_and_query(hostile, token):
    reply = hostile.call("app-token check", token, TENANT)
    assert reply["value"] is False and "error" not in reply
    try:
        token.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate has no UTF-8 form: nothing is sent
        assert reply["received"] == [] and reply["printed"].startswith("Exception Occurred:  ")
        return
    (record,) = reply["received"]
    encoded = quote(token, safe="-._~")
    assert (record.path, record.query) == ("/validate-app-token/" + encoded, "api_key=" + encoded)
    assert unquote(record.path[len("/validate-app-token/"):]) == token
    assert reply["printed"] == INVALID


@SETTINGS
@given(token=HOSTILE_TOKENS)
def test_a_bearer_token_with_any_characters_is_sent_as_one_header_or_not_at_all(hostile, token):
    reply = hostile.call("token check", token, TENANT)
    assert reply["value"] is False and "error" not in reply
    if not reply["received"]:
        # Not a valid header value (a line break, a leading blank, outside
        # Latin-1): refused before anything is sent.
        assert reply["printed"] == TOKEN_ERROR
        return
    (record,) = reply["received"]
    assert reply["printed"] == ""
    assert record.header("Authorization") == "Bearer " + token
    assert sorted(record.headers) == sorted(["Host", "User-Agent", "Accept-Encoding", "Accept", "Connection",
                                             "Authorization"])


@SETTINGS
@given(prompt=HOSTILE_TEXT)
def test_any_prompt_reaches_the_engine_as_the_json_query(hostile, prompt):
    reply = hostile.call("completion", prompt)
    assert reply.get("value") == ["completion"], reply
    check, completion = reply["received"]
    assert (check.method, check.path, completion.method, completion.path) == ("GET", "/", "POST", "/get-completion")
    assert json.loads(completion.body, object_pairs_hook=list) == [("query", prompt), ("max_tokens", 1000)]
