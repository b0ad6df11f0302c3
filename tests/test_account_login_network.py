"""The login and the token check as the tenant host receives and answers
them, over real TLS to the local tenant service, in this process."""

import json
import socket

import pytest
import trustme

from corvane.validation import account_login
from harness.site import accounts, resolve

USER, PASSWORD, TENANT = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT
LOGIN_ERROR = "Error occurred while validating the credentials\n"
TOKEN_ERROR = "Error occurred while validating the token\n"


@pytest.fixture
def host(tenant, resolved, monkeypatch):
    """The tenant service, trusted and reached by its tenant host names."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", resolved)
    return tenant


@pytest.fixture
def refused(tenant, monkeypatch):
    """Tenant hosts resolve to a local port where nothing listens."""
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", tenant.ca_pem_path)
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        with resolve.resolving(tenant.domain, "127.0.0.1", closed.getsockname()[1]):
            yield tenant


@pytest.fixture
def untrusted(host, tmp_path, monkeypatch):
    """The client trusts another CA than the one that signed the host."""
    other = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(other))
    return host


# ---- what the tenant host receives ----------------------------------------------


@pytest.mark.parametrize("username, password", [
    (USER, PASSWORD),
    ("zoë@example.org", "pässwörd ✓ 密码"),
    ("ada@example.org", 'quote " and \\ backslash'),
], ids=["ascii", "non-ascii", "escapes"])
def test_the_login_request_is_a_json_post_of_email_and_password(host, username, password):
    account_login._validate_credentials(username, password, TENANT)
    (request,) = host.requests
    assert (request.method, request.host, request.path, request.query) == (
        "POST", "acme.corvane.example", "/auth/get_token", "")
    assert request.headers["content-type"] == "application/json"  # the name as sent, in lower case
    assert request.body == json.dumps({"email": username, "password": password}).encode("ascii")
    assert request.body.isascii()
    assert request.header("Authorization") is None


def test_non_ascii_is_sent_as_backslash_u_escapes(host):
    account_login._validate_credentials("é", "✓", TENANT)
    assert host.requests[0].body == b'{"email": "\\u00e9", "password": "\\u2713"}'


@pytest.mark.parametrize("token, header", [
    ("abc.def", "Bearer abc.def"),
    (None, "Bearer None"),
    (42, "Bearer 42"),
], ids=["text", "none", "number"])
def test_the_token_check_is_a_get_of_the_root_with_the_bearer_token(host, token, header):
    assert account_login.validate_token(token, TENANT) is False
    (request,) = host.requests
    assert (request.method, request.path, request.query, request.body) == ("GET", "/", "", b"")
    assert request.headers["Authorization"] == header


@pytest.mark.parametrize("tenant_value, host_name", [
    (None, "none.corvane.example"),
    (7, "7.corvane.example"),
    ("ACME", "acme.corvane.example"),
    ("eu-1.acme", "eu-1.acme.corvane.example"),
], ids=["none", "number", "upper-case", "dotted"])
def test_the_tenant_is_rendered_into_the_host_name(host, tenant_value, host_name):
    account_login.validate_token("t", tenant_value)
    account_login._validate_credentials("u", "p", tenant_value)
    assert [r.host.lower() for r in host.requests] == [host_name, host_name]


# ---- how the answers are read ---------------------------------------------------


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
@pytest.mark.matrix_sdist
def test_the_real_service_accepts_its_user_and_the_token_it_issued(host, capsys):
    ok, token = account_login._validate_credentials(USER, PASSWORD, TENANT)
    assert ok is True and host.tokens.verify(token, TENANT)["sub"] == USER
    assert account_login.validate_token(token, TENANT) is True
    assert account_login.validate_token(token, "other") is False  # issued for acme only
    assert account_login._validate_credentials(USER, "wrong", TENANT) == (False, None)
    assert capsys.readouterr().out == ""
    host.revoke_tokens()
    assert account_login.validate_token(token, TENANT) is False


# Scripted answer of the login -> result and what is printed.
LOGIN_ANSWERS = [
    (dict(status=200, json={"token": "tok-1", "other": 1}), (True, "tok-1"), ""),
    (dict(status=200, json={}), (True, None), ""),
    (dict(status=200, json={"token": None}), (True, None), ""),
    (dict(status=201, json={"token": "tok-1"}), (False, None), ""),
    (dict(status=204), (False, None), ""),
    (dict(status=401, json={"error": "no"}), (False, None), ""),
    (dict(status=500, body="busy"), (False, None), ""),
    (dict(status=200, body="<html>welcome</html>"), (False, None), LOGIN_ERROR),
    (dict(status=200, json=["token"]), (False, None), LOGIN_ERROR),
    (dict(status=200, close=True), (False, None), LOGIN_ERROR),
]


@pytest.mark.parametrize("answer, result, printed", LOGIN_ANSWERS,
                         ids=["200", "200-empty", "200-null", "201", "204", "401", "500", "200-not-json",
                              "200-list", "no-answer"])
def test_login_answers(host, capsys, answer, result, printed):
    host.script("POST", "/auth/get_token", **answer)
    assert account_login._validate_credentials(USER, PASSWORD, TENANT) == result
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("answer, result", [
    (dict(status=200), True),
    (dict(status=201), False),
    (dict(status=204), False),
    (dict(status=401), False),
    (dict(status=500, body="busy"), False),
    (dict(status=200, body="not json at all"), True),  # the body is not read
], ids=["200", "201", "204", "401", "500", "200-not-json"])
def test_token_check_answers(host, capsys, answer, result):
    host.script("GET", "/", **answer)
    assert account_login.validate_token("t", TENANT) is result
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("final_status, result", [(200, True), (401, False)])
def test_a_redirected_token_check_counts_the_final_answer(host, final_status, result):
    host.script("GET", "/", redirect="https://acme.corvane.example/moved", times=1)
    host.script("GET", "/moved", status=final_status)
    assert account_login.validate_token("t", TENANT) is result
    assert [r.path for r in host.requests] == ["/", "/moved"]
    assert host.requests[1].headers["Authorization"] == "Bearer t"


def test_a_redirected_login_counts_the_final_answer(host):
    host.script("POST", "/auth/get_token", status=307, redirect="https://acme.corvane.example/auth/v2")
    host.script("POST", "/auth/v2", json={"token": "tok-2"})
    assert account_login._validate_credentials(USER, PASSWORD, TENANT) == (True, "tok-2")
    assert host.requests[1].json() == {"email": USER, "password": PASSWORD}


@pytest.mark.parametrize("where", ["refused", "untrusted"])
def test_no_connection_is_reported_and_refused_without_the_cause(request, capsys, where):
    request.getfixturevalue(where)
    assert account_login.validate_token("secret-token", TENANT) is False
    assert account_login._validate_credentials(USER, PASSWORD, TENANT) == (False, None)
    out = capsys.readouterr()
    assert out.out == TOKEN_ERROR + LOGIN_ERROR and out.err == ""


def test_a_token_that_would_add_a_header_is_never_sent(host, capsys):
    assert account_login.validate_token("t\r\nX-Injected: 1", TENANT) is False
    assert capsys.readouterr().out == TOKEN_ERROR
    assert host.requests == []


def test_a_body_json_cannot_represent_is_an_error_not_an_exception(host, capsys):
    assert account_login._validate_credentials(object(), PASSWORD, TENANT) == (False, None)
    assert capsys.readouterr().out == LOGIN_ERROR
    assert host.requests == []


# ---- tenants that are not host names ----------------------------------------------

NOT_HOST_NAMES = ["", "acme/evil", "evil.org/x", "evil.org#", "evil.org?x=", "acme:443", "user@evil.org",
                  "a..b", ".acme", "acme.", "ac me", "acme\n", "ácme", "acme\x00", "\ud800", "acme_1",
                  "evil.org\\"]


class Rendered:
    """An object whose text (what a formatted field shows) is given."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text


@pytest.mark.parametrize("tenant_value", NOT_HOST_NAMES + [Rendered("evil.org/"), Rendered("x y")],
                         ids=lambda v: repr(getattr(v, "text", v)))
def test_a_tenant_that_is_not_a_host_name_never_reaches_the_network(host, capsys, monkeypatch, tenant_value):
    sent = []

    class Requests:
        def post(self, *args, **kwargs):
            sent.append(args)

        get = post

    monkeypatch.setattr(account_login, "requests", Requests())
    assert account_login.validate_token("secret-token", tenant_value) is False
    assert account_login._validate_credentials(USER, PASSWORD, tenant_value) == (False, None)
    assert capsys.readouterr().out == TOKEN_ERROR + LOGIN_ERROR
    assert sent == [] and host.requests == []


def test_a_tenant_that_is_not_a_host_name_fails_like_an_unreachable_host(host, capsys):
    assert account_login.validate_token("t", "evil.org/") is False
    assert account_login._validate_credentials(USER, PASSWORD, "evil.org/") == (False, None)
    assert capsys.readouterr().out == TOKEN_ERROR + LOGIN_ERROR
    assert host.requests == []


# ---- what each call looks up ------------------------------------------------------


def test_requests_json_and_print_are_looked_up_at_each_call(host, monkeypatch):
    calls = []

    class Answer:
        status_code = 200

        def json(self):
            return {"token": "from-fake"}

    class Requests:
        def post(self, url, **kwargs):
            calls.append(("post", url, kwargs))
            return Answer()

        def get(self, url, **kwargs):
            calls.append(("get", url, kwargs))
            return Answer()

    class Json:
        def dumps(self, value):
            calls.append(("dumps", value))
            return "BODY"

    monkeypatch.setattr(account_login, "requests", Requests())
    monkeypatch.setattr(account_login, "json", Json())
    monkeypatch.setattr(account_login, "print", lambda *a: calls.append(("print",) + a), raising=False)
    assert account_login._validate_credentials("u", "p", "acme") == (True, "from-fake")
    assert account_login.validate_token("t", "acme") is True
    assert account_login.validate_token("t", "bad host") is False
    assert calls == [
        ("dumps", {"email": "u", "password": "p"}),
        ("post", "https://acme.corvane.example/auth/get_token",
         {"headers": {"content-type": "application/json"}, "data": "BODY"}),
        ("get", "https://acme.corvane.example/", {"headers": {"Authorization": "Bearer t"}}),
        ("print", "Error occurred while validating the token"),
    ]
    assert host.requests == []


@pytest.mark.parametrize("status, result", [(200.0, True), ("200", False), (True, False)])
def test_the_status_is_compared_with_200_by_equality(monkeypatch, status, result):
    class Answer:
        status_code = status

    class Requests:
        def get(self, url, headers):
            return Answer()

    monkeypatch.setattr(account_login, "requests", Requests())
    assert account_login.validate_token("t", "acme") is result
