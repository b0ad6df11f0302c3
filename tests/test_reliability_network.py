"""Every network call of the product against a host that misbehaves: no
connection, certificates that must not be trusted, redirects elsewhere and
in circles, refusals, empty, cut and closed answers, and a very large one.

The four calls are the login, the token check, the completion and the
app-token check.  One fresh interpreter runs the whole matrix: it serves the
tenant hosts itself from a small TLS server that misbehaves on request
(only on the path of the call under test, so the completion's own token
check still passes), with the service domain and one outside host,
``elsewhere.test``, resolved to loopback.  For each cell it reports what the
call returned or raised, what it printed, what reached the outside host and
whether the credential file changed.
"""

import json

import pytest

from harness.site import accounts

USER, PASSWORD, TENANT = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT
TOKEN = "bearer-token-of-the-matrix-5d1e"
APP_TOKEN = accounts.APP_TOKEN
LOGIN_ERROR = "Error occurred while validating the credentials\n"
TOKEN_ERROR = "Error occurred while validating the token\n"
INVALID = "Provided token is invalid. Please provide a valid token\n"
EXPIRED = "Token is expired using the username and password to generate a new token\n"
REFUSED_LOGIN = "Invalid username and password, program will exit now\n"
BIG = 10 * 1024 * 1024

DRIVER = r'''
import contextlib, datetime, io, json, os, socket, ssl, sys, threading
import trustme
import resolve, secret_scan

given = json.loads(os.environ["FAULTS_INPUT"])
USER, PASSWORD, TOKEN, APP_TOKEN, DOMAIN = (given[k] for k in ("user", "password", "token", "app_token", "domain"))
ELSEWHERE, BIG = "elsewhere.test", given["big"]
secret_scan.register("the bearer token", TOKEN)
SECRETS = secret_scan.known()

ca, stranger = trustme.CA(), trustme.CA()
bundle = os.path.abspath("matrix-ca.pem")
ca.cert_pem.write_to_path(bundle)
os.environ["REQUESTS_CA_BUNDLE"] = os.environ["CURL_CA_BUNDLE"] = bundle


def tls(issuer, *names, **dates):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    issuer.issue_cert(*names, **dates).configure_cert(context)
    return context


CERTIFICATES = {
    "good": tls(ca, "*." + DOMAIN, ELSEWHERE),
    "untrusted CA": tls(stranger, "*." + DOMAIN),
    "wrong host name": tls(ca, "someone-else.example"),
    "expired certificate": tls(ca, "*." + DOMAIN, not_before=datetime.datetime(2020, 1, 1),
                               not_after=datetime.datetime(2020, 2, 1)),
}


def answer(status, body=b"", headers=()):
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = ["HTTP/1.1 %d Answer" % status, "Connection: close"]
    head += ["%s: %s" % h for h in headers]
    if not any(name.lower() in ("content-length", "transfer-encoding") for name, _ in headers):
        head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode("ascii") + body


big_answer = []


def large(request):
    if not big_answer:
        big_answer.append(answer(200, json.dumps({"token": "tok-big", "completion": "x" * BIG}),
                                 [("Content-Type", "application/json")]))
    return big_answer[0]


# What the tenant host answers, on the path of the call under test only.
MISBEHAVIOUR = {
    "302 to another host": lambda r: answer(302, headers=[("Location", "https://%s/landing" % ELSEWHERE)]),
    "307 to another host": lambda r: answer(307, headers=[("Location", "https://%s/landing" % ELSEWHERE)]),
    "redirect loop": lambda r: answer(302, headers=[("Location", r["target"])]),
    "429": lambda r: answer(429, "slow down"),
    "503": lambda r: answer(503, "unavailable"),
    "empty 200": lambda r: answer(200),
    "JSON cut short 200": lambda r: answer(200, '{"token": "to', [("Content-Type", "application/json")]),
    "truncated body": lambda r: answer(200, '{"token": "t', [("Content-Length", "400")]),
    "closed mid-status": lambda r: b"HTTP/1.1 20",
    "closed mid-chunk": lambda r: answer(200, b"40\r\n{\"token\": \"t", [("Transfer-Encoding", "chunked")]),
    "10 MB answer": large,
}


def usual(request):
    path = request["path"]
    if path == "/auth/get_token":
        return answer(200, json.dumps({"token": TOKEN}))
    if path == "/get-completion":
        return answer(200, json.dumps({"completion": "fine"}))
    return answer(200, "{}")


def read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    while len(body) < int(headers.get("content-length", "0")):
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return {"method": method, "target": target, "path": target.split("?")[0], "headers": headers,
            "raw": data.decode("latin-1") + body[len(data.partition(b"\r\n\r\n")[2]):].decode("latin-1")}


class Host:
    """A TLS server on 127.0.0.1 that answers one request per connection."""

    def __init__(self, own_answer=None):
        self.own_answer = own_answer
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.certificate, self.misbehaviour, self.faulted_path = "good", None, None
        self.received = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            raw, _ = self.listener.accept()
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            connection = CERTIFICATES[self.certificate].wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            request = read_request(connection)
            if request is None:
                return
            path = request["path"]
            faulted = bool(self.faulted_path) and (path == self.faulted_path or
                                                   (self.faulted_path.endswith("/") and len(self.faulted_path) > 1
                                                    and path.startswith(self.faulted_path)))
            request["faulted"] = faulted
            self.received.append(request)
            if faulted:
                connection.sendall(MISBEHAVIOUR[self.misbehaviour](request))
            else:
                connection.sendall(self.own_answer or usual(request))
        except OSError:
            pass
        finally:
            try:
                connection.close()
            except OSError:
                pass


tenant_host = Host()
# The outside host answers everything as if it were the tenant host.
elsewhere = Host(answer(200, json.dumps({"token": "tok-elsewhere", "completion": "from elsewhere"})))
closed = socket.socket()
closed.bind(("127.0.0.1", 0))  # never listening: connections are refused
reach = resolve.Resolver([resolve.Rule(DOMAIN, "127.0.0.1", tenant_host.port),
                          resolve.Rule(ELSEWHERE, "127.0.0.1", elsewhere.port)]).install()

from corvane.validation import account_login, authentication
account_login._update_credentials(USER, PASSWORD, TOKEN, "acme")
from corvane.velmora_gpt_sdk import endpoints

real_validate_token = endpoints.validate_token
CALLS = {
    "login": ("/auth/get_token", lambda: account_login._validate_credentials(USER, PASSWORD, "acme")),
    "token check": ("/", lambda: account_login.validate_token(TOKEN, "acme")),
    "completion": ("/get-completion", lambda: endpoints.get_completion("q")),
    "completion after its token check": ("/get-completion", lambda: endpoints.get_completion("q")),
    "app-token check": ("/validate-app-token/", lambda: authentication._validate_secret(APP_TOKEN, "acme")),
}


def summary(value):
    if isinstance(value, (tuple, list)):
        return [summary(v) for v in value]
    if isinstance(value, dict):
        completion = value.get("completion")
        return {"keys": sorted(value), "completion": completion if len(completion or "") < 100 else
                ["x" * 3, len(completion), completion == "x" * BIG]}
    if value == TOKEN:
        return "<the bearer token>"
    return value


def file_text():
    with open(account_login.secret_file_path) as handle:
        return handle.read()


def run_cell(call, fault):
    path, function = CALLS[call]
    tenant_host.received.clear()
    elsewhere.received.clear()
    tenant_host.certificate = fault if fault in CERTIFICATES else "good"
    tenant_host.misbehaviour = fault if fault in MISBEHAVIOUR else None
    tenant_host.faulted_path = path if fault in MISBEHAVIOUR else None
    reach.rules[0] = resolve.Rule(DOMAIN, "127.0.0.1", closed.getsockname()[1] if fault == "refused"
                                  else tenant_host.port)
    # The completion meets a fault of the whole host on its own request, not
    # on the token check before it (rebinding the module global is honoured).
    host_wide = fault == "refused" or fault in CERTIFICATES
    endpoints.validate_token = (lambda token, tenant: True) if call == "completion" and host_wide \
        else real_validate_token
    before, pair = file_text(), (endpoints.auth_token, endpoints.tenant)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            outcome = ["ok", summary(function())]
        except Exception as exc:
            found = secret_scan.find(str(exc), SECRETS)
            outcome = [type(exc).__name__, found or str(exc)[:200]]
    endpoints.validate_token = real_validate_token
    shown = out.getvalue() + err.getvalue()
    return {
        "outcome": outcome,
        "printed": out.getvalue() if not secret_scan.find(shown, SECRETS) else "<secret shown>",
        "stderr": err.getvalue()[:500],
        "secrets shown": secret_scan.find(shown, SECRETS),
        "file unchanged": file_text() == before,
        "pair unchanged": (endpoints.auth_token, endpoints.tenant) == pair,
        "faulted requests": sum(r["faulted"] for r in tenant_host.received),
        "elsewhere": [{"method": r["method"], "path": r["path"], "authorization": "authorization" in r["headers"],
                       "secrets": secret_scan.find(r["raw"], SECRETS)} for r in elsewhere.received],
    }


cells = {"%s | %s" % (call, fault): run_cell(call, fault) for call, fault in given["cells"]}
print("RESULTS " + json.dumps(cells))
'''

CONNECTION_FAULTS = ["refused", "untrusted CA", "wrong host name", "expired certificate"]
# What the app-token check's "Exception Occurred:" line names for each.
CONNECTION_CAUSE = {"refused": "refused", "untrusted CA": "certificate verify failed",
                    "wrong host name": "hostname mismatch", "expired certificate": "certificate has expired"}
COMPLETION_ERROR = {"refused": "ConnectionError", "untrusted CA": "SSLError", "wrong host name": "SSLError",
                    "expired certificate": "SSLError"}

CALLS = ["login", "token check", "completion", "app-token check"]
FAULTS = CONNECTION_FAULTS + [
    "302 to another host", "307 to another host", "redirect loop", "429", "503", "empty 200",
    "JSON cut short 200", "truncated body", "closed mid-status", "closed mid-chunk", "10 MB answer",
]


def expected(call, fault):
    """(outcome, printed) for one cell.  An outcome is ["ok", summary] or
    [exception class name, ...]; printed None means "checked separately"."""
    failed = {  # the call failed on the way
        "login": (["ok", [False, None]], LOGIN_ERROR),
        "token check": (["ok", False], TOKEN_ERROR),
        "app-token check": (["ok", False], None),
    }
    refused = {  # the host answered with a refusal
        "login": (["ok", [False, None]], ""),
        "token check": (["ok", False], ""),
        "app-token check": (["ok", False], INVALID),
    }
    accepted = {  # status 200, whatever the body
        "token check": (["ok", True], ""),
        "app-token check": (["ok", True], ""),
    }
    if fault in CONNECTION_FAULTS:
        return failed[call] if call != "completion" else ([COMPLETION_ERROR[fault]], "")
    if fault in ("302 to another host", "307 to another host"):
        # The final answer counts, wherever the redirect led.
        return {"login": (["ok", [True, "tok-elsewhere"]], ""),
                "completion": (["ok", {"keys": ["completion", "token"], "completion": "from elsewhere"}], "")}.get(
            call, accepted.get(call))
    if fault == "redirect loop":
        return failed[call] if call != "completion" else (["TooManyRedirects"], "")
    if fault in ("429", "503"):
        text = {"429": "slow down\n", "503": "unavailable\n"}[fault]
        return refused[call] if call != "completion" else (["HTTPError"], text)
    if fault in ("empty 200", "JSON cut short 200"):
        if call == "login":
            return failed[call]
        return accepted[call] if call != "completion" else (["JSONDecodeError"], "")
    if fault in ("truncated body", "closed mid-chunk"):
        return failed[call] if call != "completion" else (["ChunkedEncodingError"], "")
    if fault == "closed mid-status":
        return failed[call] if call != "completion" else (["ConnectionError"], "")
    if fault == "10 MB answer":
        return {"login": (["ok", [True, "tok-big"]], ""),
                "completion": (["ok", {"keys": ["completion", "token"], "completion": ["xxx", 10485760, True]}],
                               "")}.get(call, accepted.get(call))
    raise AssertionError("no expectation for %s" % fault)


CELLS = [(call, fault) for fault in FAULTS for call in CALLS]
# The completion with the token check that precedes it left in place: a
# host that cannot be reached sends it through the whole login again.
WHOLE_WAY = ("completion after its token check", "refused")


@pytest.fixture(scope="module")
def matrix(tenant_service, tmp_path_factory):
    from harness.scenario import Scenario

    scenario = Scenario(tmp_path_factory.mktemp("matrix") / "scenario", service=tenant_service)
    if not scenario.has_package:
        pytest.skip("the corvane package is not installed")
    home = scenario.root / "home"
    home.mkdir()
    given = {"user": USER, "password": PASSWORD, "token": TOKEN, "app_token": APP_TOKEN,
             "domain": accounts.DOMAIN, "big": BIG, "cells": CELLS + [WHOLE_WAY]}
    run = scenario.run(DRIVER, answers=[USER, PASSWORD, TENANT], timeout=120,
                       env={"FAULTS_INPUT": json.dumps(given), "HOME": home}).check()
    (line,) = [line for line in run.lines if line.startswith("RESULTS ")]
    return json.loads(line[len("RESULTS "):]), run


def cell(matrix, call, fault):
    return matrix[0]["%s | %s" % (call, fault)]


@pytest.mark.parametrize("call, fault", CELLS, ids=["%s | %s" % c for c in CELLS])
def test_each_call_meets_each_fault_as_designed(matrix, call, fault):
    got = cell(matrix, call, fault)
    outcome, printed = expected(call, fault)
    assert got["outcome"][:len(outcome)] == outcome, got
    if printed is not None:
        assert got["printed"] == printed, got
    assert got["stderr"] == "" and got["secrets shown"] == []
    assert got["file unchanged"] and got["pair unchanged"]


@pytest.mark.parametrize("fault", [f for f in FAULTS if expected("app-token check", f)[1] is None])
def test_the_app_token_check_names_the_cause_with_the_token_masked(matrix, fault):
    got = cell(matrix, "app-token check", fault)
    first, second = got["printed"].splitlines(keepends=True)
    assert first.startswith("Exception Occurred:  ") and second == INVALID
    cause = CONNECTION_CAUSE.get(fault, {"redirect loop": "exceeded 30 redirects"}.get(fault, ""))
    assert cause in first.lower()
    assert got["secrets shown"] == []


@pytest.mark.parametrize("fault", ["302 to another host", "307 to another host"])
def test_a_redirect_to_another_host_takes_no_token_along(matrix, fault):
    for call in CALLS:
        got = cell(matrix, call, fault)
        (arrival,) = got["elsewhere"]
        assert arrival["authorization"] is False, call
        shown = [s for s in arrival["secrets"] if not (call == "login" and fault.startswith("307"))]
        assert shown == [], call
    # A 302 turns the login into a GET without its body; a 307 repeats the
    # request as it was, so the login body goes where the tenant host sent
    # it.  The tenant host held the password already; the client follows
    # the redirect as HTTP asks and adds nothing of its own.
    assert [a["method"] for a in cell(matrix, "login", fault)["elsewhere"]] == (
        ["GET"] if fault.startswith("302") else ["POST"])


def test_a_redirect_loop_ends_after_thirty_redirects(matrix):
    for call in CALLS:
        assert cell(matrix, call, "redirect loop")["faulted requests"] == 31, call


def test_an_unreachable_host_during_a_completion_ends_in_the_typed_login(matrix):
    got = cell(matrix, *WHOLE_WAY)
    assert got["outcome"] == ["PermissionError", "Invalid username and password, program will exit now"]
    assert got["printed"] == TOKEN_ERROR + TOKEN_ERROR + EXPIRED + LOGIN_ERROR + REFUSED_LOGIN + LOGIN_ERROR
    assert got["file unchanged"] and got["pair unchanged"] and got["secrets shown"] == []


def test_the_matrix_run_showed_no_secret(matrix):
    from harness.site import secret_scan

    _, run = matrix
    secrets = secret_scan.known() + [("the bearer token of the matrix", TOKEN)]
    assert secret_scan.find(run.stdout + run.stderr, secrets) == []
