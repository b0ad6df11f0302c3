"""The local tenant service and the test harness around it, exercised over
real TLS with the real ``requests`` client."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
import trustme
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jose import jwt
from keyring import errors as keyring_errors

from harness.processes import wait_for
from harness.sandbox import runs_answers
from harness import progress_stream
from harness.site import accounts, file_keyring, resolve
from harness.scenario import REPO_ROOT, Scenario, copy_package, find_installed_package
from tenant_service import OfflineEngine, OpenAIEngine, TenantService, limit_tokens, progress, tenant_of
from tenant_service.engines import CANNED_NOTE
from tenant_service.settings import read_settings
from tenant_service.request import CONTEXT_END, CONTEXT_HEADING, CONTRACT

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules

DOMAIN = accounts.DOMAIN
TENANT = accounts.TENANT


def url(tenant_name=TENANT, path="/"):
    return "https://%s.%s%s" % (tenant_name, DOMAIN, path)


def bearer(token):
    return {"Authorization": "Bearer " + token}


def login(ca, email=accounts.USER_EMAIL, password=accounts.USER_PASSWORD, tenant_name=TENANT):
    """A login sent the way the product sends it."""
    return requests.post(
        url(tenant_name, "/auth/get_token"),
        headers={"content-type": "application/json"},
        data=json.dumps({"email": email, "password": password}),
        verify=ca,
    )


def complete(ca, token, body):
    return requests.post(url(path="/get-completion"), headers=bearer(token), json=body, verify=ca)


class RecordingEngine:
    def __init__(self, answer="done", error=None):
        self.calls = []
        self.answer, self.error = answer, error

    def complete(self, query, max_tokens):
        self.calls.append((query, max_tokens))
        if self.error:
            raise self.error
        return self.answer


# -- login -------------------------------------------------------------------


@pytest.mark.parametrize("lifetime", [None, 120], ids=["default-lifetime", "configured-lifetime"])
def test_login_with_known_credentials_returns_a_token_for_the_tenant(tenant, resolved, lifetime):
    if lifetime is not None:
        tenant.token_lifetime = lifetime
    answer = login(resolved)
    assert answer.status_code == 200
    token = answer.json()["token"]
    claims = jwt.get_unverified_claims(token)
    assert (claims["sub"], claims["tenant"]) == (accounts.USER_EMAIL, TENANT)
    assert claims["exp"] - claims["iat"] == (lifetime or 3600)
    assert jwt.get_unverified_header(token)["alg"] == "HS256"
    assert requests.get(url(), headers=bearer(token), verify=resolved).status_code == 200


def test_login_accepts_an_added_user_with_text_outside_ascii(tenant, resolved):
    tenant.add_user("zoë@example.org", "pässwörd-ß")
    answer = login(resolved, "zoë@example.org", "pässwörd-ß")
    assert answer.status_code == 200
    assert jwt.get_unverified_claims(answer.json()["token"])["sub"] == "zoë@example.org"


@pytest.mark.parametrize(
    "body",
    [
        {"email": accounts.USER_EMAIL, "password": "wrong"},
        {"email": "nobody@example.org", "password": accounts.USER_PASSWORD},
        {"email": accounts.USER_EMAIL.upper(), "password": accounts.USER_PASSWORD},
        {"email": accounts.USER_EMAIL},
        {"email": accounts.USER_EMAIL, "password": 12345},
        {},
    ],
    ids=["wrong-password", "unknown-email", "email-in-other-case", "no-password", "password-not-text", "empty"],
)
def test_login_refuses_anything_but_a_known_pair(tenant, resolved, body):
    answer = requests.post(url(path="/auth/get_token"), json=body, verify=resolved)
    assert answer.status_code == 401
    assert "token" not in answer.json() and answer.json()["error"]


@pytest.mark.parametrize("data", [b"email=ada", b"[1, 2]"], ids=["not-json", "json-list"])
def test_login_with_a_malformed_body_is_a_bad_request(tenant, resolved, data):
    answer = requests.post(url(path="/auth/get_token"), data=data, verify=resolved)
    assert answer.status_code == 400


def test_removed_user_can_no_longer_log_in(tenant, resolved):
    tenant.remove_user(accounts.USER_EMAIL)
    assert login(resolved).status_code == 401


@pytest.mark.parametrize(
    "host, expected",
    [
        ("acme.corvane.example", "acme"),
        ("ACME.Corvane.Example:8443", "acme"),
        ("acme.corvane.example.", "acme"),
        ("eu.west.corvane.example", "eu.west"),
        ("corvane.example", None),
        ("acme.corvane.example.evil", None),
        ("acmecorvane.example", None),
        ("127.0.0.1:5000", None),
        ("[::1]:443", None),
        (None, None),
    ],
)
def test_tenant_is_the_host_name_less_the_domain(host, expected):
    assert tenant_of(host, DOMAIN) == expected


@pytest.mark.parametrize("tenant_name", ["globex", None], ids=["tenant-not-listed", "bare-domain"])
def test_hosts_of_unknown_tenants_are_not_served(tenant, resolved, tenant_name):
    tenant.tenants = {TENANT}
    target = url(tenant_name) if tenant_name else "https://%s/" % DOMAIN
    assert requests.get(target, verify=resolved).status_code == 404
    assert login(resolved).status_code == 200


# -- token check ----------------------------------------------------------


def _token(kind, service):
    email = accounts.USER_EMAIL
    if kind == "valid":
        return service.issue_token(email, TENANT)
    if kind == "valid-other-case-tenant":
        return service.issue_token(email, TENANT.upper())
    if kind == "expired":
        return service.issue_token(email, TENANT, lifetime=-60)
    if kind == "other-tenant":
        return service.issue_token(email, "globex")
    if kind == "garbage":
        return "not-a-token"
    if kind == "signed-with-another-key":
        return jwt.encode({"sub": email, "tenant": TENANT, "exp": 2**40}, "another-key", algorithm="HS256")
    if kind == "no-tenant-claim":
        return jwt.encode({"sub": email, "exp": 2**40}, service.tokens.key, algorithm="HS256")
    if kind == "no-expiry":
        return jwt.encode({"sub": email, "tenant": TENANT}, service.tokens.key, algorithm="HS256")
    if kind == "tampered":
        head, payload, signature = service.issue_token(email, TENANT).split(".")
        other = service.issue_token("mallory@example.org", TENANT).split(".")[1]
        return ".".join([head, other, signature])
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind, status",
    [
        ("valid", 200),
        ("valid-other-case-tenant", 200),
        ("expired", 401),
        ("other-tenant", 401),
        ("garbage", 401),
        ("signed-with-another-key", 401),
        ("no-tenant-claim", 401),
        ("no-expiry", 401),
        ("tampered", 401),
    ],
)
def test_token_check_accepts_only_live_tokens_of_this_tenant(tenant, resolved, kind, status):
    answer = requests.get(url(), headers=bearer(_token(kind, tenant)), verify=resolved)
    assert answer.status_code == status


@pytest.mark.parametrize(
    "make_headers, status",
    [
        (lambda token: {}, 401),
        (lambda token: {"Authorization": token}, 401),
        (lambda token: {"Authorization": "Token " + token}, 401),
        (lambda token: {"Authorization": "Bearer "}, 401),
        (lambda token: {"Authorization": "bearer " + token}, 200),
    ],
    ids=["no-header", "no-scheme", "other-scheme", "empty-token", "scheme-in-lower-case"],
)
def test_token_check_reads_the_bearer_header(tenant, resolved, make_headers, status):
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    assert requests.get(url(), headers=make_headers(token), verify=resolved).status_code == status


def test_revoked_tokens_fail_the_token_check(tenant, resolved):
    token = login(resolved).json()["token"]
    tenant.revoke_tokens()
    assert requests.get(url(), headers=bearer(token), verify=resolved).status_code == 401
    fresh = login(resolved).json()["token"]
    assert requests.get(url(), headers=bearer(fresh), verify=resolved).status_code == 200


# -- completion ----------------------------------------------------------------


@pytest.mark.parametrize("as_function", [False, True], ids=["engine-object", "plain-function"])
def test_completion_answers_from_the_engine(tenant, resolved, as_function):
    engine = RecordingEngine(answer="print('hello')")
    tenant.engine = engine.complete if as_function else engine
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    answer = complete(resolved, token, {"query": "say hello", "max_tokens": 50})
    assert answer.status_code == 200
    assert answer.json() == {"completion": "print('hello')"}
    assert engine.calls == [("say hello", 50)]


def test_default_engine_gives_the_same_answer_for_the_same_query_only(tenant, resolved):
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)

    def ask(query):
        return complete(resolved, token, {"query": query, "max_tokens": 1000}).json()["completion"]

    first, again, other = ask("plot the sales"), ask("plot the sales"), ask("plot the costs")
    assert first == again != other


# Headers of requests whose token must be refused.
_BAD_TOKENS = pytest.mark.parametrize(
    "make_headers",
    [
        lambda service: {},
        lambda service: bearer(service.issue_token(accounts.USER_EMAIL, TENANT, lifetime=-1)),
        lambda service: bearer(service.issue_token(accounts.USER_EMAIL, "globex")),
    ],
    ids=["no-token", "expired-token", "other-tenant-token"],
)


@_BAD_TOKENS
def test_completion_needs_a_valid_token(tenant, resolved, make_headers):
    engine = tenant.engine = RecordingEngine()
    answer = requests.post(
        url(path="/get-completion"),
        headers=make_headers(tenant),
        json={"query": "q", "max_tokens": 5},
        verify=resolved,
    )
    assert answer.status_code == 401
    assert engine.calls == []


@pytest.mark.parametrize(
    "data",
    [
        b"query=q",
        json.dumps(["q", 5]).encode(),
        json.dumps({"max_tokens": 5}).encode(),
        json.dumps({"query": 7, "max_tokens": 5}).encode(),
        json.dumps({"query": "q"}).encode(),
        json.dumps({"query": "q", "max_tokens": "5"}).encode(),
        json.dumps({"query": "q", "max_tokens": True}).encode(),
        json.dumps({"query": "q", "max_tokens": 5.0}).encode(),
    ],
    ids=[
        "not-json",
        "json-list",
        "no-query",
        "query-not-text",
        "no-max-tokens",
        "max-tokens-text",
        "max-tokens-bool",
        "max-tokens-float",
    ],
)
def test_completion_with_a_bad_body_is_a_bad_request(tenant, resolved, data):
    engine = tenant.engine = RecordingEngine()
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    answer = requests.post(url(path="/get-completion"), headers=bearer(token), data=data, verify=resolved)
    assert answer.status_code == 400
    assert engine.calls == []


@pytest.mark.parametrize(
    "engine",
    [RecordingEngine(error=RuntimeError("model down")), RecordingEngine(answer=None)],
    ids=["engine-raises", "engine-gives-no-text"],
)
def test_engine_failure_is_a_bad_gateway(tenant, resolved, engine):
    tenant.engine = engine
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    assert complete(resolved, token, {"query": "q", "max_tokens": 5}).status_code == 502


@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("a b c", 2, "a b"),
        ("a  b\n c", 5, "a  b\n c"),
        ("x\n  y z", 2, "x\n  y"),
        ("a b", 0, ""),
        ("a b", -3, ""),
    ],
)
def test_offline_answers_are_cut_to_max_tokens_words(text, limit, expected):
    assert limit_tokens(text, limit) == expected


def _runs(text):
    return compile(text, "<answer>", "exec") is not None


@pytest.mark.parametrize(
    "query, note, check",
    [
        ("Explain this code as markdown:\nx = 1", ["*%s*" % line for line in CANNED_NOTE],
         lambda text: text.split("\n\n")[1] == "### Explanation"),
        ("Suggest how to fix this error: KeyError 'a'", ["# " + line for line in CANNED_NOTE],
         lambda text: text.splitlines()[2].startswith("# Suggested fix")),
        ("Context: df\nWrite code that drops empty rows", ["# " + line for line in CANNED_NOTE], _runs),
        ("'''\"\"\" quotes \\ and back", ["# " + line for line in CANNED_NOTE], _runs),
        ("Optimize the following code to be more efficient: total = 0\nfor x in data:\n    total += x",
         ["# " + line for line in CANNED_NOTE],
         lambda text: _runs(text) and text.endswith("\ntotal = 0\nfor x in data:\n    total += x\n")),
    ],
    ids=["explanation", "error-suggestion", "code", "code-from-awkward-text", "faster-version"],
)
def test_offline_engine_answers_in_the_form_asked_and_says_they_are_canned(query, note, check):
    text = OfflineEngine().complete(query, 1000)
    assert [line.rstrip() for line in text.splitlines()[:2]] == note
    assert "--engine openai" in text.splitlines()[1]
    assert check(text)
    assert text == OfflineEngine().complete(query, 1000)


# The prompt the assistant sends for a request from the demo's notebook.
_DEMO_PROMPT = (
    CONTEXT_HEADING + "name: sales, type: <class 'pandas.core.frame.DataFrame'>\n\t column: region, dtype:object\n"
    + CONTEXT_END + "Write python code for: : total revenue per region, largest first, "
    "as a bar chart with the regions sorted by revenue and labelled"
)


@pytest.mark.parametrize("kind", ["code", "debug"])
def test_offline_answers_quote_the_request_only_and_fit_a_cell(kind):
    query = _DEMO_PROMPT if kind == "code" else _DEMO_PROMPT.replace(
        "Write python code for: : ", "Debug the below given error and tell me how I can resolve it: : ")
    text = OfflineEngine().complete(query, 1000)
    assert "Use them as context" not in text and "Write python code for" not in text
    assert "total revenue per region, largest first" in text
    assert max(len(line) for line in text.splitlines()) <= 79, text


def test_offline_engine_fixed_answer_is_returned_unchanged():
    assert OfflineEngine(answer="x = 1\ny = 2").complete("anything", 1) == "x = 1\ny = 2"


class _StubCompletions:
    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def create(self, **kwargs):
        self.calls.append(kwargs)
        return _StubStream(self.answers.pop(0))


class _StubStream:
    """A streamed answer, a word at a time, as the client's stream gives it."""

    def __init__(self, answer):
        self.pieces = re.findall(r"\S+\s*|\s+", answer)

    def __iter__(self):
        for piece in self.pieces:
            delta = type("Delta", (), {"content": piece})
            yield type("Chunk", (), {"choices": [type("Choice", (), {"delta": delta})]})

    def close(self):
        pass


def _stub_client(*answers):
    completions = _StubCompletions(answers)
    return type("Client", (), {"chat": type("Chat", (), {"completions": completions})}), completions


_FRAME_PROMPT = (
    CONTEXT_HEADING + "Variables: \nname: sales, type: DataFrame\n\t column: region, dtype:object\n"
    "\t column: units, dtype:int64\n\t column: price, dtype:float64\n"
    + CONTEXT_END + "Write python code for: : total revenue per region"
)


@runs_answers
def test_openai_engine_answers_through_the_pipeline_shaped_and_checked():
    client, completions = _stub_client(
        "Here is the code:\n```python\n(sales.units * sales.price).groupby(sales.region).sum()\n```\nIt sums.")
    engine = OpenAIEngine(model="some-model", client=client)
    assert engine.complete(_FRAME_PROMPT, 50) == "(sales.units * sales.price).groupby(sales.region).sum()\n"
    (call,) = completions.calls
    assert call["model"] == "some-model" and call["max_tokens"] == 50
    assert [m["role"] for m in call["messages"]] == ["system", "user"]
    # The model is told the notebook's frame, plainly.
    assert "`sales`: a pandas DataFrame with the columns `region` (object)" in call["messages"][1]["content"]


@runs_answers
def test_openai_engine_repairs_a_rejected_answer_with_what_went_wrong():
    client, completions = _stub_client(
        "sales.groupby('region')['units * price'].sum()",
        "(sales['units'] * sales['price']).groupby(sales['region']).sum()")
    engine = OpenAIEngine(client=client)
    assert engine.complete(_FRAME_PROMPT, 50) == "(sales['units'] * sales['price']).groupby(sales['region']).sum()\n"
    repair = completions.calls[1]["messages"]
    assert repair[-2] == {"role": "assistant", "content": "sales.groupby('region')['units * price'].sum()\n"}
    assert "KeyError" in repair[-1]["content"]


def test_openai_is_imported_only_when_its_engine_first_needs_a_client(tmp_path):
    code = (
        "import sys, tenant_service\n"
        "print('openai' in sys.modules)\n"
        "engine = tenant_service.OpenAIEngine()\n"
        "print('openai' in sys.modules)\n"
        "print(type(engine.client).__module__.split('.')[0])\n"
    )
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT), OPENAI_API_KEY="test-key-not-used")
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "False", "openai"]


# -- progress of a completion, and clients that leave ---------------------------


OWNER = (accounts.USER_EMAIL, TENANT)
_EXPLAIN_PROMPT = CONTRACT["prompt"]["instructions"]["explain"] + "x = 1"


def _twice(*answers):
    # Once for the request, once for the same question asked directly.
    return answers * 2


_BAD_THEN_GOOD = ("sales.groupby('region')['units * price'].sum()",
                  "(sales['units'] * sales['price']).groupby(sales['region']).sum()")


@pytest.mark.parametrize(
    "make_engine, query, stages",
    [
        (lambda: OfflineEngine(answer="x = 1"), "q", ["sent", "done"]),
        (lambda: OpenAIEngine(client=_stub_client(*_twice("It sets `x` to one."))[0]), _EXPLAIN_PROMPT,
         ["sent", "writing", "done"]),
        pytest.param(lambda: OpenAIEngine(client=_stub_client(*_twice(*_BAD_THEN_GOOD))[0]), _FRAME_PROMPT,
                     ["sent", "writing", "checking", "repairing 1 of 2", "writing", "checking", "done"],
                     marks=runs_answers),
        (lambda: RecordingEngine(error=RuntimeError("model down")), "q", ["sent", "done"]),
    ],
    ids=["offline", "model-explains", "model-repairs-its-code", "engine-fails"],
)
def test_progress_stream_follows_the_completion_of_its_login(tenant, resolved, make_engine, query, stages):
    engine = tenant.engine = make_engine()
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    reader, followed = progress_stream.follow(tenant, TENANT, token)
    wait_for(lambda: tenant.jobs.waiting(OWNER), 30, "the progress stream")
    answer = complete(resolved, token, {"query": query, "max_tokens": 50})
    reader.join(60)
    status, content_type, text = followed
    assert (status, content_type.split(";")[0]) == (200, "text/event-stream")
    events = progress_stream.events(text)
    assert progress_stream.stages(events) == stages
    tokens = [event["tokens"] for event in events if event["stage"] == "writing"]
    assert tokens == sorted(tokens) and all(isinstance(n, int) and n > 0 for n in tokens)
    # The completion itself is answered as without a stream beside it.
    if isinstance(engine, RecordingEngine):
        assert answer.status_code == 502
    else:
        assert answer.status_code == 200 and list(answer.json()) == ["completion"]
        assert answer.json()["completion"] == engine.complete(query, 50)


@_BAD_TOKENS
def test_progress_stream_needs_a_valid_token(tenant, resolved, make_headers):
    answer = requests.get(url(path=progress_stream.PROGRESS), headers=make_headers(tenant), verify=resolved, timeout=30)
    assert answer.status_code == 401
    assert tenant.jobs.waiting(OWNER) == 0


class _HeldEngine:
    """Answers once released."""

    def __init__(self):
        self.release = threading.Event()

    def complete(self, query, max_tokens):
        assert self.release.wait(30)
        return "held"


@pytest.mark.parametrize("other_login_busy", [False, True], ids=["no-completion", "another-logins-completion"])
def test_progress_stream_without_a_completion_of_its_login_ends_after_its_wait(tenant, resolved, other_login_busy):
    tenant.progress_wait = 0.2
    engine = tenant.engine = _HeldEngine()
    other = threading.Thread(target=complete, daemon=True, args=(
        resolved, tenant.issue_token("mallory@example.org", TENANT), {"query": "q", "max_tokens": 5}))
    if other_login_busy:
        other.start()
        wait_for(lambda: tenant.jobs.newest(("mallory@example.org", TENANT)), 30, "the other completion")
    try:
        answer = requests.get(url(path=progress_stream.PROGRESS), headers=bearer(tenant.issue_token(accounts.USER_EMAIL, TENANT)),
                              verify=resolved, timeout=30)
        assert (answer.status_code, answer.text) == (200, "")
    finally:
        engine.release.set()
        if other_login_busy:
            other.join(30)


class _TokenEngine:
    """Writes a token every few milliseconds until it has written ``count``
    of them, reporting each as a model engine does."""

    def __init__(self, count):
        self.count, self.written = count, 0
        self.lock = threading.Lock()

    def complete(self, query, max_tokens):
        with self.lock:
            for self.written in range(1, self.count + 1):
                progress.current().token()
                time.sleep(0.005)
            return "all of it"


def test_a_completion_whose_client_left_stops_and_the_next_is_answered(tenant, resolved, caplog):
    caplog.set_level("INFO", logger="tenant_service")
    engine = tenant.engine = _TokenEngine(20000)
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    reader, followed = progress_stream.follow(tenant, TENANT, token)
    wait_for(lambda: tenant.jobs.waiting(OWNER), 30, "the progress stream")
    progress_stream.post_and_leave(tenant, TENANT, token, {"query": "q", "max_tokens": 5}, lambda: engine.written > 0)
    reader.join(60)
    assert progress_stream.stages(progress_stream.events(followed[2])) == ["sent", "writing", "done"]
    # The engine stopped at its next token and is free: the next request has it at once.
    assert 0 < engine.written < engine.count
    assert engine.lock.acquire(blocking=False)
    engine.lock.release()
    assert "the client left: the completion stopped after" in caplog.text
    engine.count = 3
    assert complete(resolved, token, {"query": "q", "max_tokens": 5}).json() == {"completion": "all of it"}


class _LeavingStream(_StubStream):
    """A streamed answer during which the request's client leaves."""

    def __init__(self, answer, leave_after):
        super().__init__(answer)
        self.leave_after, self.given, self.closed = leave_after, 0, False

    def __iter__(self):
        for self.given, chunk in enumerate(super().__iter__(), start=1):
            if self.given > self.leave_after:
                progress.current().cancel()
            yield chunk

    def close(self):
        self.closed = True


def test_openai_engine_closes_its_stream_when_the_client_has_gone():
    stream = _LeavingStream("one two three four five six seven", leave_after=2)
    client = type("Client", (), {"chat": type("Chat", (), {"completions": type(
        "Completions", (), {"create": staticmethod(lambda **kwargs: stream)})})})
    job = progress.Job()
    with progress.running(job), pytest.raises(progress.Cancelled):
        OpenAIEngine(client=client).complete(_EXPLAIN_PROMPT, 50)
    assert stream.closed and stream.given == 3 and job.tokens == 2


# -- app-token check ---------------------------------------------------------


@pytest.mark.parametrize(
    "path_token, api_key, status",
    [
        (accounts.APP_TOKEN, accounts.APP_TOKEN, 200),
        ("unknown-token", "unknown-token", 401),
        (accounts.APP_TOKEN, "other", 401),
        ("other", accounts.APP_TOKEN, 401),
        (accounts.APP_TOKEN, None, 401),
        ("", "", 401),
    ],
    ids=["known-pair", "unknown-token", "api-key-differs", "path-differs", "no-api-key", "empty"],
)
def test_app_token_check_needs_the_same_known_token_twice(tenant, resolved, path_token, api_key, status):
    target = "/validate-app-token/" + path_token + ("" if api_key is None else "?api_key=" + api_key)
    answer = requests.request("GET", url(path=target), verify=resolved)
    assert answer.status_code == status
    assert tenant.requests[-1].header("Authorization") is None


@pytest.mark.parametrize(
    "token",
    ["with space", "a/b", "ümlaut-ß", "50%off", "plus+sign", "semi;colon&amp=x", "q?mark#hash", "line\nbreak", "\n"],
    ids=["space", "slash", "non-ascii", "percent", "plus", "separators", "query-chars", "line-break", "only-a-line-break"],
)
def test_app_token_check_decodes_percent_encoded_tokens(tenant, resolved, token):
    tenant.add_app_token(token)
    encoded = quote(token, safe="")
    answer = requests.get(url(path="/validate-app-token/%s?api_key=%s" % (encoded, encoded)), verify=resolved)
    assert answer.status_code == 200


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(token=st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=24))
def test_any_registered_token_passes_when_percent_encoded(tenant, resolved, token):
    tenant.add_app_token(token)
    # Every byte encoded: a bare "." or ".." would be removed from the path by
    # the client as a dot segment before it is sent.
    encoded = "".join("%%%02X" % byte for byte in token.encode("utf-8"))
    target = url(path="/validate-app-token/%s?api_key=%s" % (encoded, encoded))
    assert requests.get(target, verify=resolved).status_code == 200
    tenant.remove_app_token(token)
    assert requests.get(target, verify=resolved).status_code == 401


def test_app_token_check_only_answers_get(tenant, resolved):
    target = url(path="/validate-app-token/%s?api_key=%s" % (accounts.APP_TOKEN, accounts.APP_TOKEN))
    assert requests.post(target, verify=resolved).status_code == 405


# -- scripts -------------------------------------------------------------------


@pytest.mark.parametrize(
    "script, request_args, status, body, headers",
    [
        (
            dict(method="POST", path="/auth/get_token", status=201, json={"token": "t"}),
            ("POST", "/auth/get_token"),
            201,
            b'{"token": "t"}',
            {"Content-Type": "application/json"},
        ),
        (
            dict(method="POST", path="/auth/get_token", body="this is not json"),
            ("POST", "/auth/get_token"),
            200,
            b"this is not json",
            {"Content-Type": "text/plain; charset=utf-8"},
        ),
        (
            dict(method="GET", path="/", body=b"\x00\xff", headers={"Content-Type": "application/octet-stream"}),
            ("GET", "/"),
            200,
            b"\x00\xff",
            {"Content-Type": "application/octet-stream"},
        ),
        (
            dict(method="GET", path="/", status=204, headers={"X-Trace": "abc"}),
            ("GET", "/"),
            204,
            b"",
            {"X-Trace": "abc"},
        ),
        (
            dict(method="*", path="/get-completion", status=503, body="busy", delay=0.01),
            ("DELETE", "/get-completion"),
            503,
            b"busy",
            {},
        ),
        (
            dict(method="GET", path="/validate-app-token/abc", status=200),
            ("GET", "/validate-app-token/abc?api_key=zzz"),
            200,
            b"",
            {},
        ),
        (
            dict(method="GET", path="/validate-app-token/*", status=200),
            ("GET", "/validate-app-token/anything?api_key=else"),
            200,
            b"",
            {},
        ),
        (
            dict(method="POST", path="/", status=500),
            ("GET", "/"),
            401,
            None,
            {},
        ),
    ],
    ids=[
        "status-and-json",
        "raw-text-body",
        "raw-bytes-with-content-type",
        "no-content-with-header",
        "any-method-with-delay",
        "path-matched-without-query",
        "path-prefix",
        "other-method-untouched",
    ],
)
def test_scripts_replace_the_answers_they_match(tenant, resolved, script, request_args, status, body, headers):
    tenant.script(**script)
    method, target = request_args
    answer = requests.request(method, url(path=target), verify=resolved)
    assert answer.status_code == status
    if body is not None:
        assert answer.content == body
    for name, value in headers.items():
        assert answer.headers[name] == value


def test_redirect_script_is_followed_to_the_final_answer(tenant, resolved):
    tenant.script("GET", "/old", redirect=url(path="/"))
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    answer = requests.get(url(path="/old"), headers=bearer(token), verify=resolved)
    assert answer.status_code == 200
    assert [r.status_code for r in answer.history] == [302]
    assert answer.history[0].headers["Location"] == url(path="/")
    assert [(r.path, r.header("Authorization") is not None) for r in tenant.requests] == [("/old", True), ("/", True)]


def test_redirect_to_another_tenant_host_reaches_it(tenant, resolved):
    tenant.script("POST", "/auth/get_token", redirect=url("globex", "/landing"))
    tenant.script("GET", "/landing", json={"token": "from-globex"})
    answer = login(resolved)
    assert answer.json() == {"token": "from-globex"}
    assert [(r.method, r.host, r.path) for r in tenant.requests] == [
        ("POST", "acme.corvane.example", "/auth/get_token"),
        ("GET", "globex.corvane.example", "/landing"),
    ]


def test_close_script_drops_the_connection_without_an_answer(tenant, resolved):
    tenant.script("POST", "/auth/get_token", close=True, times=1)
    with pytest.raises(requests.exceptions.ConnectionError):
        login(resolved)
    assert login(resolved).status_code == 200
    assert [r.path for r in tenant.requests] == ["/auth/get_token", "/auth/get_token"]


def test_script_with_times_answers_that_many_requests_then_steps_aside(tenant, resolved):
    first = tenant.script("GET", "/", status=500, times=2)
    second = tenant.script("GET", "/", status=418, times=1)
    statuses = [requests.get(url(), verify=resolved).status_code for _ in range(4)]
    assert statuses == [500, 500, 418, 401]
    assert (first.hits, second.hits) == (2, 1)


def test_cleared_scripts_no_longer_answer(tenant, resolved):
    tenant.script("GET", "/", status=200)
    assert requests.get(url(), verify=resolved).status_code == 200
    tenant.clear_scripts()
    assert requests.get(url(), verify=resolved).status_code == 401


# -- certificates ---------------------------------------------------------------


def _peer_certificate(service, server_name):
    context = ssl.create_default_context(cafile=service.ca_pem_path)
    if server_name is None:
        context.check_hostname = False
    with socket.create_connection(("127.0.0.1", service.port)) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            return tls.getpeercert()


@pytest.mark.parametrize("tenant_name", ["acme", "globex", "tenant-42", "eu.west"])
def test_each_tenant_host_gets_a_certificate_naming_it(tenant, tenant_name):
    host = "%s.%s" % (tenant_name, DOMAIN)
    certificate = _peer_certificate(tenant, host)
    assert certificate["subjectAltName"] == (("DNS", host),)
    assert host in tenant.certificates.issued_hosts


def test_handshake_without_a_host_name_gets_the_default_certificate(tenant):
    names = {value for _kind, value in _peer_certificate(tenant, None)["subjectAltName"]}
    assert {"*." + DOMAIN, DOMAIN} <= names


def test_tenant_host_deeper_than_a_wildcard_is_verified_by_requests(tenant, resolved):
    assert requests.get(url("eu.west"), verify=resolved).status_code == 401


@pytest.mark.parametrize("trust", ["other-ca", "default-bundle"])
def test_client_that_does_not_trust_the_service_ca_refuses_it(tenant, resolved, tmp_path, trust):
    if trust == "other-ca":
        verify = str(tmp_path / "other.pem")
        trustme.CA().cert_pem.write_to_path(verify)
    else:
        verify = requests.certs.where()
    with pytest.raises(requests.exceptions.SSLError):
        requests.get(url(), verify=verify)
    assert requests.get(url(), verify=resolved).status_code == 401


# -- request log -----------------------------------------------------------------


def test_request_log_keeps_what_was_received(tenant, resolved):
    tenant.script("POST", "/echo", status=200)
    payload = {"query": "zoë", "max_tokens": 3}
    requests.post(
        url(path="/echo?a=1&b=%20c"),
        headers={"X-Mixed-Case": "Value", "Authorization": "Bearer abc"},
        data=json.dumps(payload),
        verify=resolved,
    )
    (record,) = tenant.requests
    assert (record.method, record.host, record.path, record.query) == ("POST", "acme.corvane.example", "/echo", "a=1&b=%20c")
    assert record.headers["X-Mixed-Case"] == "Value"
    assert "x-mixed-case" not in record.headers
    assert record.header("x-mixed-case") == "Value"
    assert record.body == json.dumps(payload).encode()
    assert record.json() == payload
    assert tenant.requests.find(method="POST", path="/echo") == [record]
    assert tenant.requests.find(method="GET") == []
    tenant.requests.clear()
    assert list(tenant.requests) == []


def test_request_log_shows_no_secret_in_its_representation(tenant, resolved):
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    requests.get(url(), headers=bearer(token), verify=resolved)
    requests.get(
        url(path="/validate-app-token/%s?api_key=%s" % (accounts.APP_TOKEN, accounts.APP_TOKEN)), verify=resolved
    )
    text = repr(list(tenant.requests))
    assert "Authorization" in text and "validate-app-token" in text
    assert token not in text and accounts.APP_TOKEN not in text


def test_service_log_masks_passwords_and_tokens(tenant, resolved, caplog):
    caplog.set_level("INFO", logger="tenant_service")
    token = login(resolved).json()["token"]
    login(resolved, password="wrong-password-typed")
    requests.get(url(), headers=bearer(token), verify=resolved)
    complete(resolved, token, {"query": "hello", "max_tokens": 5})
    app = "/validate-app-token/%s?api_key=%s" % (accounts.APP_TOKEN, accounts.APP_TOKEN)
    requests.get(url(path=app), verify=resolved)
    text = caplog.text
    for path in ("/auth/get_token", "/get-completion", "/validate-app-token/***?api_key=***"):
        assert path in text
    assert '"password": "***"' in text
    for secret in (accounts.USER_PASSWORD, "wrong-password-typed", token, accounts.APP_TOKEN):
        assert secret not in text


# -- command line ---------------------------------------------------------------


class _Cli:
    """``python -m tenant_service`` in a subprocess."""

    def __init__(self, state_dir, *args):
        env = dict(os.environ, PYTHONPATH=str(REPO_ROOT))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tenant_service", "--state-dir", str(state_dir), *args],
            cwd=state_dir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        # Guard against a service that hangs before printing its address.
        self._guard = threading.Timer(60, self.process.kill)
        self._guard.daemon = True
        self._guard.start()
        facts = dict(self.process.stdout.readline().strip().partition("=")[::2] for _ in range(2))
        if not {"port", "ca_pem"} <= set(facts):
            self.process.kill()
            raise AssertionError("the service did not start:\n" + self.process.communicate()[1])
        self.port, self.ca_pem = int(facts["port"]), facts["ca_pem"]

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        _out, err = self.process.communicate(timeout=60)
        self._guard.cancel()
        return self.process.returncode, err


def _accounts_file(path, users, app_tokens=(), mode=0o600):
    path.write_text(json.dumps({"users": users, "app_tokens": list(app_tokens)}), encoding="utf-8")
    path.chmod(mode)
    return path


def test_command_line_serves_its_users_and_keeps_its_ca_and_tokens(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    password, app_token = "cli-pass-1:with-colon", "cli-app-token-9"
    accounts = _accounts_file(tmp_path / "accounts.json", {"cli@example.org": password}, [app_token])
    args = ("--accounts", str(accounts), "--answer", "fixed")
    cli = _Cli(state, *args)
    try:
        # Nothing secret in the process list.
        command_line = Path("/proc/%d/cmdline" % cli.process.pid).read_bytes().decode()
        assert password not in command_line and app_token not in command_line
        with resolve.resolving(DOMAIN, "127.0.0.1", cli.port):
            token = login(cli.ca_pem, "cli@example.org", password).json()["token"]
            assert requests.get(url(), headers=bearer(token), verify=cli.ca_pem).status_code == 200
            answer = requests.post(
                url(path="/get-completion"), headers=bearer(token), json={"query": "q", "max_tokens": 9}, verify=cli.ca_pem
            )
            assert answer.json() == {"completion": "fixed"}
            check = "/validate-app-token/%s?api_key=%s" % (app_token, app_token)
            assert requests.get(url(path=check), verify=cli.ca_pem).status_code == 200
    finally:
        returncode, log = cli.stop()
    assert returncode == 0
    assert "/auth/get_token" in log and "/validate-app-token/***" in log
    for secret in (password, token, app_token):
        assert secret not in log
    assert json.loads((state / "service.json").read_text())["port"] == cli.port
    first_ca = Path(cli.ca_pem).read_bytes()

    again = _Cli(state, *args)
    try:
        assert Path(again.ca_pem).read_bytes() == first_ca
        with resolve.resolving(DOMAIN, "127.0.0.1", again.port):
            assert requests.get(url(), headers=bearer(token), verify=again.ca_pem).status_code == 200
    finally:
        again.stop()


def test_command_line_reads_its_accounts_from_standard_input(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT))
    process = subprocess.Popen(
        [sys.executable, "-m", "tenant_service", "--state-dir", str(tmp_path), "--accounts", "-", "--quiet"],
        cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        process.stdin.write(json.dumps({"users": {"in@example.org": "stdin-pass-7"}}))
        process.stdin.close()
        facts = dict(process.stdout.readline().strip().partition("=")[::2] for _ in range(2))
        with resolve.resolving(DOMAIN, "127.0.0.1", int(facts["port"])):
            assert login(facts["ca_pem"], "in@example.org", "stdin-pass-7").status_code == 200
            assert login(facts["ca_pem"], "in@example.org", "wrong").status_code != 200
    finally:
        process.send_signal(signal.SIGINT)
        returncode = process.wait(timeout=60)
        process.stdout.close()
        process.stderr.close()
    assert returncode == 0


@pytest.mark.parametrize(
    "write, mode, message",
    [
        (lambda p: p.write_text('{"users": {"a@example.org": "secret-in-file"}}'), 0o640, "can be read or changed by other users (mode 640): chmod 600 it"),
        (lambda p: p.write_text('{"users": {"a@example.org": "secret-in-file"'), 0o600, "are not JSON (line 1, column"),
        (lambda p: p.write_text('{"users": [["a@example.org", "secret-in-file"]]}'), 0o600, '"users" must map each e-mail address to its password'),
        (lambda p: p.write_text('{"app_tokens": "secret-in-file"}'), 0o600, '"app_tokens" must be a list of texts'),
        (lambda p: p.write_bytes(b'{"users": {"a@example.org": "secret-in-file\xff"}}'), 0o600, "is not UTF-8 text"),
        (None, None, "cannot be read: No such file or directory"),
    ],
    ids=["readable by the group", "not JSON", "users not a mapping", "tokens not a list", "not UTF-8", "missing"],
)
def test_command_line_refuses_accounts_it_cannot_trust_without_quoting_them(tmp_path, write, mode, message):
    path = tmp_path / "accounts.json"
    if write is not None:
        write(path)
        path.chmod(mode)
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT))
    result = subprocess.run(
        [sys.executable, "-m", "tenant_service", "--state-dir", str(tmp_path), "--accounts", str(path)],
        cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert message in result.stderr and "secret-in-file" not in result.stderr + result.stdout
    assert not (tmp_path / "service.json").exists()


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--tenant", "acme", "--tenant", "globex", "--quiet", "--answer", "null", "--port", "8443"],
         dict(tenant=["acme", "globex"], quiet=True, answer="null", port=8443, engine="offline", accounts=None)),
        (["--accounts", "-", "--engine", "local", "--model", "small", "--threads", "2", "--answer-check", "read-only"],
         dict(accounts="-", engine="local", model="small", threads=2, answer_check="read-only", quiet=False)),
    ],
    ids=["offline-options", "local-engine-options"],
)
def test_command_line_options_are_read_into_the_settings(tmp_path, args, expected):
    settings = read_settings(["--state-dir", str(tmp_path), *args])
    assert {name: getattr(settings, name) for name in expected} == expected


@pytest.mark.parametrize(
    "args, option",
    [
        (["--port", "70000"], "--port"),
        (["--port", "x"], "--port"),
        (["--engine", "other"], "--engine"),
        (["--threads", "0"], "--threads"),
        (["--answer-check", "never"], "--answer-check"),
        ([], "--state-dir"),
    ],
    ids=["port-too-large", "port-not-a-number", "unknown-engine", "no-threads", "unknown-check", "no-state-dir"],
)
def test_command_line_refuses_a_wrong_option_naming_it(tmp_path, capsys, args, option):
    state = [] if option == "--state-dir" else ["--state-dir", str(tmp_path)]
    with pytest.raises(SystemExit) as stopped:
        read_settings([*state, *args])
    assert stopped.value.code == 2
    assert option in capsys.readouterr().err


# -- name resolution ----------------------------------------------------------


class _RecordingLookup:
    def __init__(self):
        self.calls = []

    def __call__(self, host, port, *rest):
        self.calls.append((host, port))
        return [("answer", host, port)]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("acme.corvane.example", ("127.0.0.1", 4443)),
        ("ACME.Corvane.Example.", ("127.0.0.1", 4443)),
        (b"acme.corvane.example", ("127.0.0.1", 4443)),
        ("corvane.example", ("127.0.0.1", 4443)),
        ("eu.west.corvane.example", ("127.0.0.1", 4443)),
        ("corvane.example.evil", ("corvane.example.evil", 443)),
        ("acmecorvane.example", ("acmecorvane.example", 443)),
        ("localhost", ("localhost", 443)),
        (None, (None, 443)),
    ],
)
def test_resolver_maps_the_domain_and_its_subdomains_only(name, expected):
    lookup = _RecordingLookup()
    resolver = resolve.resolving(DOMAIN, "127.0.0.1", 4443, fallback=lookup)
    assert resolver.getaddrinfo(name, 443) == [("answer",) + expected]
    assert lookup.calls == [expected]


def test_installed_resolver_answers_with_the_service_port_and_is_removed_after(tenant):
    original = socket.getaddrinfo
    with resolve.resolving(DOMAIN, "127.0.0.1", tenant.port):
        infos = socket.getaddrinfo("acme." + DOMAIN, 443, type=socket.SOCK_STREAM)
        assert {info[4] for info in infos} == {("127.0.0.1", tenant.port)}
    assert socket.getaddrinfo is original


@pytest.mark.parametrize(
    "text, rules",
    [
        ("corvane.example=127.0.0.1:8443", [("corvane.example", "127.0.0.1", 8443)]),
        ("A.Test.=127.0.0.2:1, b.test=[::1]:2", [("a.test", "127.0.0.2", 1), ("b.test", "::1", 2)]),
    ],
)
def test_resolve_rules_are_read_from_text(text, rules):
    assert [(r.domain, r.host, r.port) for r in resolve.parse_rules(text)] == rules


@pytest.mark.parametrize(
    "text",
    ["corvane.example=10.0.0.1:443", "corvane.example", "=127.0.0.1:1", "d.test=127.0.0.1:x", "d.test=127.0.0.1:0"],
    ids=["not-loopback", "no-address", "no-domain", "port-not-number", "port-zero"],
)
def test_resolve_rules_that_are_not_local_or_not_complete_are_refused(text):
    with pytest.raises(ValueError):
        resolve.parse_rules(text)


# -- keyring -----------------------------------------------------------------


def test_file_keyring_stores_passwords_in_its_file(tmp_path, monkeypatch):
    path = tmp_path / "keys.json"
    monkeypatch.setenv(file_keyring.FILE_VAR, str(path))
    monkeypatch.delenv(file_keyring.FAIL_VAR, raising=False)
    store = file_keyring.FileKeyring()
    store.set_password("corvane", "key", "value-1")
    store.set_password("corvane", "other", "value-2")
    assert store.get_password("corvane", "key") == "value-1"
    assert store.get_password("corvane", "missing") is None
    store.delete_password("corvane", "other")
    assert json.loads(path.read_text()) == {"corvane": {"key": "value-1"}}
    assert path.stat().st_mode & 0o777 == 0o600
    with pytest.raises(keyring_errors.PasswordDeleteError):
        store.delete_password("corvane", "other")


@pytest.mark.parametrize(
    "mode, error",
    [("error", keyring_errors.KeyringError), ("1", keyring_errors.KeyringError), ("absent", keyring_errors.NoKeyringError)],
)
@pytest.mark.parametrize(
    "operation",
    [
        lambda store: store.get_password("s", "u"),
        lambda store: store.set_password("s", "u", "p"),
        lambda store: store.delete_password("s", "u"),
    ],
    ids=["get", "set", "delete"],
)
def test_file_keyring_can_be_made_to_fail(tmp_path, monkeypatch, mode, error, operation):
    monkeypatch.setenv(file_keyring.FILE_VAR, str(tmp_path / "keys.json"))
    monkeypatch.setenv(file_keyring.FAIL_VAR, mode)
    with pytest.raises(error) as raised:
        operation(file_keyring.FileKeyring())
    assert isinstance(raised.value, keyring_errors.NoKeyringError) == (mode == "absent")
    assert not (tmp_path / "keys.json").exists() or (tmp_path / "keys.json").read_text() == ""


def test_file_keyring_is_not_viable_without_its_file_setting(monkeypatch):
    monkeypatch.delenv(file_keyring.FILE_VAR, raising=False)
    assert not file_keyring.FileKeyring.viable


KEYRING_CODE = (
    "import keyring, sys\n"
    "print(type(keyring.get_keyring()).__name__)\n"
    "if sys.argv[1:] == ['set']:\n"
    "    keyring.set_password('corvane', 'credential-key', 'k-123')\n"
    "try:\n"
    "    print(keyring.get_password('corvane', 'credential-key'))\n"
    "except keyring.errors.KeyringError as exc:\n"
    "    print(type(exc).__name__)\n"
)


def test_subprocesses_use_the_file_keyring_and_can_share_it(tmp_path, tenant):
    shared = tmp_path / "shared-keyring.json"
    writer = Scenario(tmp_path / "one", tenant, package_dir=None, keyring_file=shared)
    reader = Scenario(tmp_path / "two", tenant, package_dir=None, keyring_file=shared)
    (tmp_path / "one" / "keys.py").write_text(KEYRING_CODE)
    assert writer.run(script=tmp_path / "one" / "keys.py", args=["set"]).check().lines == ["FileKeyring", "k-123"]
    assert reader.run(KEYRING_CODE).check().lines == ["FileKeyring", "k-123"]
    assert reader.keyring_entries() == {"corvane": {"credential-key": "k-123"}}
    separate = Scenario(tmp_path / "three", tenant, package_dir=None)
    assert separate.run(KEYRING_CODE).check().lines == ["FileKeyring", "None"]


@pytest.mark.parametrize("mode, error", [("1", "KeyringError"), ("absent", "NoKeyringError")])
def test_subprocess_keyring_failure_is_switched_by_environment(scenario, mode, error):
    result = scenario.run(KEYRING_CODE, env={file_keyring.FAIL_VAR: mode}).check()
    assert result.lines == ["FileKeyring", error]


# -- scenarios: package copy, credential file, subprocess set-up ----------------


def _fake_package(folder):
    (folder / "validation").mkdir(parents=True)
    (folder / "__init__.py").write_text("")
    (folder / "validation" / "__init__.py").write_text("")
    (folder / "validation" / "probe.py").write_text("import os\nHERE = os.path.realpath(__file__)\n")
    (folder / "secret.json").write_text('{"VELMORA_TOKEN": "t"}')
    (folder / "__pycache__").mkdir()
    (folder / "__pycache__" / "x.pyc").write_bytes(b"")
    (folder / "data.txt").write_text("data")
    (folder / "linked.txt").symlink_to(folder / "data.txt")
    return folder


def test_package_copy_leaves_out_credentials_and_caches_and_resolves_links(tmp_path):
    source = _fake_package(tmp_path / "src" / "corvane")
    copy_package(source, tmp_path / "copy")
    copied = sorted(str(p.relative_to(tmp_path / "copy")) for p in (tmp_path / "copy").rglob("*"))
    assert copied == ["__init__.py", "data.txt", "linked.txt", "validation", "validation/__init__.py", "validation/probe.py"]
    assert not (tmp_path / "copy" / "linked.txt").is_symlink()


def test_scenario_runs_its_own_copy_of_the_package(tmp_path, tenant):
    source = _fake_package(tmp_path / "src" / "corvane")
    scenario = Scenario(tmp_path / "run", tenant, package_dir=source)
    assert scenario.has_package and not scenario.secret_exists()
    result = scenario.run("import corvane.validation.probe as p; print(p.HERE)").check()
    assert Path(result.stdout.strip()) == (scenario.package_dir / "validation" / "probe.py").resolve()


def test_installed_package_is_never_looked_for_in_the_repository(monkeypatch, tmp_path):
    monkeypatch.setenv("PYTHONPATH", str(REPO_ROOT))
    monkeypatch.delenv("CORVANE_TEST_PACKAGE_DIR", raising=False)
    find_installed_package.cache_clear()
    try:
        found = find_installed_package()
        assert found is None or REPO_ROOT.resolve() not in found.resolve().parents
        monkeypatch.setenv("CORVANE_TEST_PACKAGE_DIR", str(tmp_path))
        find_installed_package.cache_clear()
        assert find_installed_package() == tmp_path
    finally:
        monkeypatch.undo()
        find_installed_package.cache_clear()


@pytest.mark.parametrize(
    "data",
    [
        {"VELMORA_USERNAME": "zoë@example.org", "VELMORA_TOKEN": None, "VELMORA_TENANT": "acme"},
        {"VELMORA_SECRET": "x", "VELMORA_TENANT": "acme"},
    ],
    ids=["login-keys", "app-token-keys"],
)
def test_credential_file_is_written_as_json_dump_does_with_owner_only_bits(scenario, data):
    scenario.write_secret_text("{}", mode=0o644)
    scenario.write_secret(data)
    assert scenario.secret_text() == json.dumps(data)
    assert "\n" not in scenario.secret_text() and scenario.secret_text().isascii()
    assert list(scenario.read_secret()) == list(data)
    assert scenario.secret_mode() == 0o600


def test_scenario_process_sees_neither_the_repository_nor_a_console(scenario):
    code = "import json, os, sys\nprint(json.dumps([sys.path, os.getcwd(), sys.stdin.read()]))\n"
    path, cwd, stdin = json.loads(scenario.run(code).check().stdout)
    assert str(REPO_ROOT) not in path and "" in path
    assert Path(cwd).resolve() == scenario.root.resolve()
    assert stdin == ""
    assert path.index(str(scenario.site_dir)) < min(i for i, p in enumerate(path) if "site-packages" in p)


def test_scenario_reaches_the_tenant_service_like_the_product_does(scenario, tenant):
    token = tenant.issue_token(accounts.USER_EMAIL, TENANT)
    code = (
        "import getpass, os, requests\n"
        "login = requests.post('https://acme.corvane.example/auth/get_token',\n"
        "    headers={'content-type': 'application/json'},\n"
        "    data='{\"email\": \"%s\", \"password\": ' + '\"' + getpass.getpass(prompt='Please enter the password:') + '\"}')\n"
        "print(login.status_code, sorted(login.json()))\n"
        "check = requests.get('https://acme.corvane.example/',\n"
        "    headers={'Authorization': 'Bearer ' + os.environ['TEST_TOKEN']})\n"
        "print(check.status_code)\n" % accounts.USER_EMAIL
    )
    result = scenario.run(code, answers=[accounts.USER_PASSWORD], env={"TEST_TOKEN": token}).check()
    assert result.lines == ["200 ['token']", "200"]
    assert result.prompts == [{"fn": "getpass", "prompt": "Please enter the password:", "kwargs": ["prompt"]}]
    assert [(r.method, r.host, r.path) for r in tenant.requests] == [
        ("POST", "acme.corvane.example", "/auth/get_token"),
        ("GET", "acme.corvane.example", "/"),
    ]
    assert tenant.requests[1].header("Authorization") == "Bearer " + token
    assert tenant.requests[0].header("User-Agent").startswith("python-requests/")
    assert accounts.USER_PASSWORD not in result.stdout + result.stderr


def test_scenario_resolves_every_tenant_host_to_the_service(scenario, tenant):
    code = (
        "import socket\n"
        "print(sorted({i[4] for i in socket.getaddrinfo('globex.corvane.example', 443, type=socket.SOCK_STREAM)}))\n"
    )
    assert scenario.run(code).check().lines == [str([("127.0.0.1", tenant.port)])]


def test_bad_resolve_setting_stops_the_subprocess_at_start(scenario):
    result = scenario.run("print('ran')", env={resolve.ENV_VAR: "corvane.example=192.0.2.1:443"})
    assert result.returncode == 97
    assert "ran" not in result.stdout and "loopback" in result.stderr


# -- scripted console ----------------------------------------------------------


CONSOLE_CODE = (
    "import getpass, sys\n"
    "values = []\n"
    "try:\n"
    "    values.append(getpass.getpass(prompt='Please enter the username:'))\n"
    "    values.append(getpass.getpass('Please enter the password:'))\n"
    "    values.append(input('Please enter the tenant: '))\n"
    "except BaseException as exc:\n"
    "    values.append(type(exc).__name__)\n"
    "print()\n"
    "print(values)\n"
)

ALL_PROMPTS = [
    {"fn": "getpass", "prompt": "Please enter the username:", "kwargs": ["prompt"]},
    {"fn": "getpass", "prompt": "Please enter the password:", "kwargs": []},
    {"fn": "input", "prompt": "Please enter the tenant: ", "kwargs": []},
]


@pytest.mark.parametrize(
    "answers, values, prompts",
    [
        (["ada", "pw-1", "acme"], ["ada", "pw-1", "acme"], ALL_PROMPTS),
        (["ada"], ["ada", "EOFError"], ALL_PROMPTS[:2]),
        ([], ["EOFError"], ALL_PROMPTS[:1]),
        (["ada", {"raise": "KeyboardInterrupt"}], ["ada", "KeyboardInterrupt"], ALL_PROMPTS[:2]),
    ],
    ids=["all-answered", "answers-run-out", "no-answers", "interrupted"],
)
def test_console_prompts_get_scripted_answers_and_are_recorded(scenario, answers, values, prompts):
    result = scenario.run(CONSOLE_CODE, answers=answers).check()
    assert result.lines[-1] == repr(values)
    assert result.prompts == prompts
    shown_on_stdout = [p["prompt"] for p in prompts if p["fn"] == "input"]
    assert result.stdout == "".join(shown_on_stdout) + "\n" + repr(values) + "\n"
    assert result.stderr == "".join(p["prompt"] for p in prompts if p["fn"] == "getpass")
