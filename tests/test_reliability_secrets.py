"""No secret on the screen, ever: a notebook user's whole journey with known
secrets, everything it shows scanned.

Every run of a ``Scenario`` in the whole suite is scanned for the password,
the app token and bearer tokens, raw and encoded, by the harness
(``harness.site.secret_scan``, called from ``Scenario.run``); the first tests
here make sure that scan can fail.  The journey then lets the product write
straight to the process's standard output and error, with every warning
shown again (the product silences them all), library log records of level
WARNING and up printed, and every exception text and traceback written out.
"""

import socket
import textwrap

import pytest

from harness.site import accounts, secret_scan

USER, PASSWORD, TENANT, APP_TOKEN = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT, accounts.APP_TOKEN
TYPED = [USER, PASSWORD, TENANT]


# ---- the harness scan itself ----------------------------------------------------------------


TYPED_SECRET = "p\u00e4ss w\u00f6rd/+1"


@pytest.mark.parametrize("secret, shown, found", [
    (PASSWORD, "print(os.environ['SECRET'])", "the password (raw)"),
    (TYPED_SECRET, "import urllib.parse; print('x=' + urllib.parse.quote(os.environ['SECRET'], safe=''))",
     "a typed password (percent-encoded)"),
    (TYPED_SECRET, "print('q=' + __import__('urllib.parse').parse.quote_plus(os.environ['SECRET']))",
     "a typed password (percent-encoded (plus))"),
    (PASSWORD, "import base64; sys.stderr.write(base64.b64encode(os.environ['SECRET'].encode()).decode())",
     "the password (base64)"),
    (TYPED_SECRET, "import json; print(json.dumps(os.environ['SECRET']))", "a typed password (JSON-escaped)"),
    (PASSWORD, "print('eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJlLWJ5dGVz')", "a bearer token (JWT)"),
], ids=["raw", "percent-encoded", "plus-encoded", "base64 on stderr", "JSON-escaped", "bearer token"])
def test_a_run_that_shows_a_secret_fails_without_repeating_it(scenario, monkeypatch, secret, shown, found):
    monkeypatch.setitem(secret_scan._registered, "a typed password", TYPED_SECRET)
    with pytest.raises(secret_scan.SecretShown) as raised:
        scenario.run("import os, sys\n" + shown, env={"SECRET": secret})
    assert found in str(raised.value) and secret not in str(raised.value)


def test_a_drivers_own_report_line_is_not_the_screen(scenario):
    result = scenario.run("import os\nprint('RESULTS ' + os.environ['SECRET'])", env={"SECRET": PASSWORD})
    assert result.ok


# ---- the journey -------------------------------------------------------------------------------

# Shows everything: the product writes to the real streams; warnings,
# library log records and exceptions are written to standard error.
PRELUDE = r'''
import logging, sys, traceback, warnings
logging.basicConfig(level=logging.WARNING, stream=sys.stderr)


def show_warnings():
    # The product's filter("ignore") silences the process; this one wins.
    warnings.simplefilter("always")


def attempt(step):
    try:
        return step()
    except BaseException as exc:
        sys.stderr.write("%s: %s\n%r\n" % (type(exc).__name__, exc, exc))
        traceback.print_exc()
'''

JOURNEY = [
    # (what the user does, code, console answers, what must be seen)
    ("first use: import the assistant, log in, ask for code, hit a busy engine", '''
        from corvane.velmora_gpt_sdk import notebook_aide
        show_warnings()
        import warnings
        warnings.warn("a library's own warning")
        attempt(lambda: notebook_aide.optimize_code("x = [i for i in range(10)]", {"x": 1}))
        attempt(lambda: notebook_aide.generate_markdown("print(1)"))
        attempt(lambda: notebook_aide.generate_code_completion("read a csv", debug_mode=True))
        attempt(lambda: notebook_aide.get_completion("busy now"))
        ''', TYPED, ["USERNAME and PASSWORD are not provided please add it manually", "engine is busy",
                     "HTTPError", "a library's own warning"]),
    ("a restarted kernel", '''
        from corvane.velmora_gpt_sdk import endpoints
        show_warnings()
        attempt(lambda: endpoints.get_completion("again"))
        ''', [], ["Traceback"]),
    ("the token expired: refreshed with the stored password", '''
        from corvane.validation import account_login
        show_warnings()
        attempt(account_login.authenticate_credentials)
        ''', [], ["Token is expired using the username and password to generate a new token"]),
    ("the stored password no longer works, and the typed one neither", '''
        from corvane.validation import account_login
        show_warnings()
        attempt(account_login.authenticate_credentials)
        account_login.authenticate_credentials()  # uncaught: the interpreter's own traceback
        ''', TYPED * 2, ["Invalid username and password, program will exit now", "PermissionError"]),
    ("the tenant host cannot be reached", '''
        from corvane.validation import account_login, authentication
        show_warnings()
        attempt(account_login.authenticate_credentials)
        attempt(lambda: authentication._validate_secret(os.environ["APP_TOKEN"], "acme"))
        ''', TYPED, ["Error occurred while validating the credentials", "Exception Occurred:  "]),
    ("an app token typed, stored, reused, then refused", '''
        from corvane.validation import authentication
        show_warnings()
        attempt(authentication.authenticate_secret)
        attempt(authentication.authenticate_secret)
        attempt(lambda: authentication._validate_secret(os.environ["APP_TOKEN"] + "/x?api_key=y", "acme"))
        ''', [APP_TOKEN, TENANT], ["Please enter the token: ", "Provided token is invalid. Please provide a valid token"]),
    ("an app token refused and a typed one refused", '''
        from corvane.validation import authentication
        show_warnings()
        authentication.authenticate_secret()  # uncaught
        ''', ["not-" + APP_TOKEN, TENANT], ["Invalid token, program will exit now"]),
]


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_whole_journey_shows_no_secret_anywhere(scenario, tenant):
    home = scenario.root / "home"
    home.mkdir()
    runs = []
    for name, code, answers, expected in JOURNEY:
        env = {"HOME": home, "APP_TOKEN": APP_TOKEN, "PYTHONWARNINGS": "always"}
        if name.startswith("first use"):
            tenant.script("POST", "/get-completion", json={"completion": "x = list(range(10))"}, times=3)
            tenant.script("POST", "/get-completion", status=503, body="engine is busy", times=1)
        if name.startswith("a restarted"):
            tenant.script("POST", "/get-completion", status=500, body="try later", times=1)
        if name.startswith("the token expired"):
            tenant.revoke_tokens()
        if name.startswith("the stored password"):
            tenant.revoke_tokens()
            tenant.remove_user(USER)
        if name.startswith("the tenant host cannot"):
            tenant.reset()
            env["CORVANE_TEST_RESOLVE"] = "%s=127.0.0.1:%d" % (tenant.domain, closed_port())
        if name.startswith("an app token refused"):
            tenant.remove_app_token(APP_TOKEN)
        # Scanned by Scenario.run: a secret shown fails right here.
        result = scenario.run("import os\n" + PRELUDE + textwrap.dedent(code), answers=answers, env=env)
        shown = result.stdout + result.stderr
        for text in expected:
            assert text in shown, (name, text)
        runs.append(result)
    # The uncaught exceptions ended their runs; the others ended normally.
    assert [r.returncode for r in runs] == [0, 0, 0, 1, 0, 0, 1]
    assert sum(len(secret_scan.find(r.stdout + r.stderr)) for r in runs) == 0
    # What was typed and stored really was secret: the file holds it encrypted.
    assert "VELMORA_SECRET" in scenario.read_secret() and APP_TOKEN not in scenario.secret_text()
