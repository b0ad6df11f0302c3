"""Resident memory after many calls of one public function.

The function is called 1,000 times, the RSS read, then called until
100,000 calls in all, and the RSS read again (and once halfway).  The engine answers locally:
the modules' ``requests`` is rebound to a tiny stand-in that answers 200 at
once (100,000 real TLS round trips per function would take hours); cell
insertion runs with ``display`` rebound to a no-op; the panel's widgets are
small stand-in classes (ipywidgets keeps every widget it makes in a
registry of its own); the credential file's fsync is skipped (the real
os.fsync would make 100,000 writes a matter of minutes).  Everything else,
the argument binding, the prompt, the JSON body, the credential file and
its encryption, runs as in a notebook.
"""

import io
import os
import sys

import common

small, large = common.settings["calls"]
names = common.settings["functions"]
stand_in = common.StandInRequests({"completion": "df.describe()", "model": "local"})


class _WithoutFsync:
    """The os module, with fsync a no-op."""

    def __getattr__(self, attribute):
        return getattr(os, attribute)

    @staticmethod
    def fsync(fd):
        return None


def no_display(*args, **kwargs):
    return None


class _Style:
    """A widget's style: the panel sets its description width."""


class _Widget:
    def __init__(self, *args, **kwargs):
        self.value = kwargs.get("value")
        self.callbacks = []
        # One class for every widget's style: a class made per widget would
        # be the stand-in's own garbage, left to the cyclic collector.
        self.style = _Style()

    def observe(self, handler, names=None):
        self.callbacks.append(handler)

    def on_click(self, handler):
        self.callbacks.append(handler)


class _Widgets:
    Dropdown = HTML = Textarea = Button = VBox = _Widget


APP_TOKEN_FUNCTIONS = ("authenticate_secret", "update_secret")


def app_token_call(name):
    """authentication's functions; they replace the whole credential file."""
    from corvane.validation import authentication

    authentication.requests = stand_in
    authentication.os = _WithoutFsync()
    token, tenant = common.settings["app_token"], common.settings["tenant"]
    authentication.update_secret(token, tenant)
    if name == "update_secret":
        return lambda: authentication.update_secret(token, tenant)
    return authentication.authenticate_secret


_login_stored = []


def login_call(name):
    """The calls made with the stored login: account_login, endpoints and
    notebook_aide."""
    import pandas

    if not _login_stored:
        common.store_login()
        _login_stored.append(True)
    from corvane.validation import account_login
    from corvane.velmora_gpt_sdk import endpoints, notebook_aide

    account_login.requests = stand_in
    endpoints.requests = stand_in
    account_login.os = _WithoutFsync()
    notebook_aide.display = no_display
    notebook_aide.widgets = _Widgets()
    namespace = {
        "__name__": "__main__",
        "In": [],
        "pd": pandas,
        "n": 5,
        "title": "ages",
        "df": pandas.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]}),
    }
    code = "for i in range(len(values)):\n    total = total + values[i]\n"
    calls = {
        "get_prompts": lambda: notebook_aide.get_prompts(),
        "optimize_code": lambda: notebook_aide.optimize_code(code, namespace),
        "generate_markdown": lambda: notebook_aide.generate_markdown(code, global_variables=namespace),
        "generate_code_completion": lambda: notebook_aide.generate_code_completion("plot df", namespace),
        "generate_code_completion(debug_mode=True)": lambda: notebook_aide.generate_code_completion(
            "KeyError: 'x'", namespace, debug_mode=True
        ),
        "display_next_cell": lambda: notebook_aide.display_next_cell("print(`x`)\r\n"),
        "display_previous_cell": lambda: notebook_aide.display_previous_cell("# Title ${x}"),
        "generate_code": lambda: notebook_aide.generate_code(namespace),
        "_generate_prompt": lambda: notebook_aide._generate_prompt(
            "plot df", base_prompt="Write python code for: ", global_variables=namespace
        ),
        "get_completion": lambda: endpoints.get_completion("Write python code for: plot df"),
        "authenticate_credentials": lambda: account_login.authenticate_credentials(),
        "validate_token": lambda: account_login.validate_token(endpoints.auth_token, endpoints.tenant),
    }
    return calls[name]


quiet = io.StringIO()
real_stdout = sys.stdout


def run(call, times):
    sys.stdout = quiet
    try:
        for n in range(times):
            call()
            if n % 1000 == 999:
                quiet.seek(0)
                quiet.truncate()
    finally:
        sys.stdout = real_stdout


# Full collections with pandas and IPython loaded cost tens of milliseconds;
# --quick makes one.
collections = common.settings.get("collections", 3)
results = []
for name in names:
    call = app_token_call(name) if name in APP_TOKEN_FUNCTIONS else login_call(name)
    before = stand_in.calls
    middle = (small + large) // 2
    run(call, small)
    common.settle(collections)
    rss_small = common.rss_bytes()
    # Read halfway as well: allocators warming up grow early and then stay
    # put, while a leak goes on growing in the second half.
    run(call, middle - small)
    common.settle(collections)
    rss_middle = common.rss_bytes()
    run(call, large - middle)
    common.settle(collections)
    rss_large = common.rss_bytes()
    results.append(
        {
            "function": name,
            "rss": [rss_small, rss_large],
            "rss_middle": rss_middle,
            "middle": middle,
            "requests": stand_in.calls - before,
        }
    )
common.report({"calls": [small, large], "functions": results})
