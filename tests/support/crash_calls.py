"""The crash check's child: one batch of hostile calls into the product.

``python crash_calls.py BATCH PROGRESS_FILE`` runs every call of the batch
in this interpreter, each with a time limit enforced by ``faulthandler``
(past it, the stacks are dumped and the process ends).  Before a call its
description goes to PROGRESS_FILE as ``start <description>``, after it
``end`` (or ``end raised``); a process that dies leaves the call that
killed it as the last ``start``.  Exceptions are what a hostile call may
give: they are counted, never shown (``CRASH_SHOW=1`` lists them on
standard error).  The last line on standard output is ``@@crash@@
{"calls": n, "raised": m, "sanitizer": true when ASan is loaded}``.

The child logs in at the local tenant service first (a stored login, as a
notebook kernel has), so that the calls reach as deep as the product goes
with valid collaborators; every call then starts from the same module
globals, the same credential file and the same store functions.
"""

from __future__ import annotations

import base64
import contextlib
import faulthandler
import importlib
import inspect
import io
import json
import os
import signal
import socket
import sys

import accounts

CALL_LIMIT = float(os.environ.get("CRASH_CALL_LIMIT", "30"))
DOMAIN = accounts.DOMAIN
USER, PASSWORD, TENANT, APP_TOKEN = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT, accounts.APP_TOKEN
TOKEN = os.environ.get("CRASH_TOKEN", "a-token")

# No name outside the service domain is ever looked up.
_getaddrinfo = socket.getaddrinfo


def _guarded(host, *args, **kwargs):
    name = bytes(host).decode("ascii", "replace") if isinstance(host, (bytes, bytearray)) else str(host)
    bare = name.rstrip(".").lower()
    if bare != DOMAIN and not bare.endswith("." + DOMAIN):
        raise socket.gaierror(socket.EAI_NONAME, "outside the service domain: not looked up")
    return _getaddrinfo(host, *args, **kwargs)


socket.getaddrinfo = _guarded


# ---- hostile values --------------------------------------------------------------

class Meta(type):
    """A class whose __name__ is not a str."""
    __name__ = property(lambda cls: -1.0)


class Odd(metaclass=Meta):
    pass


class RaisingMeta(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class Nameless(metaclass=RaisingMeta):
    pass


class OddError(Exception, metaclass=Meta):
    pass


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")

    def __repr__(self):
        return 5


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("boom")


class Raises:
    """Every protocol raises."""
    __str__ = __repr__ = __format__ = __eq__ = __ne__ = __lt__ = __hash__ = __len__ = boom
    __iter__ = __bool__ = __getitem__ = __contains__ = __index__ = __int__ = __float__ = boom
    __getattr__ = boom


class WrongTypes:
    """Every protocol answers with the wrong type."""
    def __str__(self): return 1
    def __repr__(self): return b"repr"
    def __format__(self, spec): return None
    def __eq__(self, other): return Raises()
    __ne__ = __eq__
    def __hash__(self): return "hash"
    def __len__(self): return -1
    def __iter__(self): return 5
    def __bool__(self): return "yes"
    def __index__(self): return Odd()
    def __getitem__(self, key): return Raises()


class Text(str):
    """A str whose own methods misbehave."""
    __str__ = __repr__ = __format__ = __eq__ = __hash__ = __len__ = __iter__ = __contains__ = boom
    encode = replace = startswith = lower = strip = boom
    __add__ = __radd__ = __getitem__ = boom


class WrongText(str):
    def __str__(self): return 7
    def __format__(self, spec): return Odd()
    def __eq__(self, other): return Raises()
    def __hash__(self): return 0
    def __len__(self): return -5
    def encode(self, *args, **kwargs): return "not bytes"


class Number(int):
    __format__ = __eq__ = __str__ = __repr__ = __hash__ = __bool__ = boom


class RaisingDict(dict):
    __getitem__ = __iter__ = __len__ = __contains__ = keys = items = values = get = boom


class ShrinkingDict(dict):
    """Every read removes an entry and adds another."""
    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        for other in list(dict.keys(self)):
            if other != key:
                dict.__delitem__(self, other)
                break
        dict.__setitem__(self, "added%d" % len(self), Odd())
        return value


class MutatingKey:
    """A key whose hashing and comparing change the dict holding it."""
    def __init__(self):
        self.target = None

    def __hash__(self):
        if self.target is not None:
            self.target.clear()
        return 1

    def __eq__(self, other):
        if self.target is not None:
            self.target["late"] = 1
        return False

    def __str__(self):
        return "key"

    __format__ = lambda self, format_spec: "key"


def mutating_dict():
    key = MutatingKey()
    d = {key: 1, "a": 2, "b": 3}
    key.target = d
    return d


def growing_dict():
    """A namespace whose values change it while it is read."""
    d = {}

    class Growing:
        def __format__(self, spec):
            d["x%d" % len(d)] = Growing()
            return "g"
    d.update(a=Growing(), b=Growing())
    return d


def self_containing():
    a = []
    a.append(a)
    return a


class ResponseLike:
    def __init__(self, status=200, body=None, raises=False, text="text"):
        self.status_code, self._body, self._raises, self.text = status, body, raises, text

    def json(self):
        if self._raises:
            raise self._raises
        return self._body


# name -> factory. Kept in one table so that a failure names the value.
HOSTILE = {
    "odd-named class instance": Odd,
    "odd-named class": lambda: Odd,
    "class whose name raises, instance": Nameless,
    "odd-named exception": lambda: OddError("x"),
    "unprintable exception": lambda: UnprintableError(),
    "everything raises": Raises,
    "everything wrong type": WrongTypes,
    "str subclass, methods raise": lambda: Text("acme"),
    "str subclass, wrong types": lambda: WrongText("acme"),
    "int subclass, methods raise": lambda: Number(200),
    "lone surrogate": lambda: "\ud800",
    "surrogate pair halves": lambda: "a\udfff\ud800b",
    "NUL inside": lambda: "ac\x00me",
    "NUL only": lambda: "\x00",
    "empty text": lambda: "",
    "huge text": lambda: "x" * 1_000_000,
    "huge astral text": lambda: "\U0010ffff" * 100_000,
    "bytes": lambda: b"acme",
    "None": lambda: None,
    "True": lambda: True,
    "huge int": lambda: 2 ** 200,
    "nan": lambda: float("nan"),
    "object": object,
    "empty list": list,
    "self-containing list": self_containing,
    "triple": lambda: ("a", "b", "c"),
    "pair of odd objects": lambda: (Odd(), Odd()),
    "dict subclass, reads raise": lambda: RaisingDict(a=1),
    "dict subclass, shrinks while read": lambda: ShrinkingDict(a=1, b=2, c=3),
    "dict, non-str keys": lambda: {1: 2, None: 3, (1, 2): 4, Odd(): 5, b"x": 6, "\ud800": 7, "a\x00": 8},
    "dict whose key changes it": mutating_dict,
    "dict growing while read": growing_dict,
    "dict holding hostile values": lambda: {"a": Raises(), "b": WrongTypes(), "c": Odd(), "d": Odd},
    "module function": lambda: os.getcwd,
    "a generator": lambda: (i for i in range(3)),
}


# ---- frames whose dtypes misbehave -------------------------------------------------

class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items() if callable(self._items) else self._items


def frame_class(dtypes):
    class FakeFrame:
        pass
    if isinstance(dtypes, property):
        FakeFrame.dtypes = dtypes
    else:
        FakeFrame.dtypes = type("Dtypes", (), {"to_dict": staticmethod(dtypes)})()
    return FakeFrame


def _raising_items():
    yield ("a", "int64")
    raise Boom("mid-way")


FRAME_FAKES = {
    "dtypes raises": property(boom),
    "to_dict raises": boom,
    "to_dict gives None": lambda: None,
    "to_dict gives a list": lambda: [("a", "int64")],
    "to_dict gives an odd object": Odd,
    "items raises": lambda: Items(boom),
    "items gives an odd object": lambda: Items(Odd()),
    "items yields odd objects": lambda: Items([Odd(), Odd()]),
    "items yields triples": lambda: Items([("a", "b", "c")]),
    "items yields odd pairs": lambda: Items([(Odd(), Odd()), (Raises(), WrongTypes())]),
    "items yields then raises": lambda: Items(_raising_items),
    "items yields hostile labels": lambda: Items([("\ud800", "x"), ("a\x00", Text("t")), (Number(1), WrongText("w"))]),
    "items of a dict changed while read": lambda: Items(lambda: iter(mutating_dict().items())),
}


def real_frames():
    import pandas as pd
    frames = {}
    frames["frame with odd column labels"] = pd.DataFrame({"a": [1]}).set_axis([Odd()], axis=1)
    frames["frame with hostile column labels"] = pd.DataFrame([[1, 2, 3]], columns=["\ud800", "a\x00", (1, 2)])
    frames["frame with object columns of hostile values"] = pd.DataFrame({"a": [Raises(), Odd()]})
    frames["frame with duplicated labels"] = pd.DataFrame([[1, 2]], columns=["a", "a"])
    frames["frame subclass"] = type("Sub", (pd.DataFrame,), {})({"a": [1]})
    frames["empty frame"] = pd.DataFrame()
    return frames


# ---- collaborators that misbehave ---------------------------------------------------

def responses():
    """Fake `requests` modules, each answering every request one way."""
    shapes = {
        "status a text": lambda: ResponseLike(status="200", body={"token": "t", "completion": "c"}),
        "status an odd object": lambda: ResponseLike(status=Odd()),
        "status that raises on compare": lambda: ResponseLike(status=Raises()),
        "json() raises": lambda: ResponseLike(raises=Boom("no json")),
        "json() raises an odd-named exception": lambda: ResponseLike(raises=OddError("no json")),
        "json() gives a list": lambda: ResponseLike(body=["token", "completion"]),
        "json() gives odd values": lambda: ResponseLike(body={"token": Odd(), "completion": Odd()}),
        "json() gives a raising dict": lambda: ResponseLike(body=RaisingDict()),
        "json() gives None": lambda: ResponseLike(body=None),
        "error status, text raises": lambda: ResponseLike(status=500, text=Raises()),
        "error status, text an odd object": lambda: ResponseLike(status=500, text=Odd()),
        "no response": lambda: None,
        "odd object as response": Odd,
    }
    fakes = {}
    for name, make in shapes.items():
        def answer(*args, _make=make, **kwargs):
            return _make()
        fakes["requests: " + name] = type("FakeRequests", (), {
            "get": staticmethod(answer), "post": staticmethod(answer), "request": staticmethod(answer),
            "delete": staticmethod(answer)})()
    for name, error in {"raises an odd-named exception": OddError("down"),
                        "raises an unprintable exception": UnprintableError(),
                        "raises KeyError": KeyError(Odd())}.items():
        def failing(*args, _error=error, **kwargs):
            raise _error
        fakes["requests: " + name] = type("FakeRequests", (), {
            "get": staticmethod(failing), "post": staticmethod(failing), "request": staticmethod(failing),
            "delete": staticmethod(failing)})()
    return fakes


def returning(value):
    """A collaborator giving `value`, or what `value()` makes at each call
    for a function."""
    def collaborator(*args, **kwargs):
        return value() if callable(value) and not isinstance(value, type) else value
    return collaborator


def raising(error):
    def collaborator(*args, **kwargs):
        raise error
    return collaborator


# What any collaborator may be rebound to.
GENERIC_FAKES = {
    "an odd object": Odd(),
    "None": None,
    "everything raises": Raises(),
    "returns an odd object": returning(lambda: Odd()),
    "returns None": returning(None),
    "returns a triple": returning(("a", "b", "c")),
    "returns odd pair": returning(lambda: (Odd(), Odd())),
    "returns everything-raises": returning(lambda: Raises()),
    "returns wrong types": returning(lambda: WrongTypes()),
    "raises an odd-named exception": raising(OddError("x")),
    "raises an unprintable exception": raising(UnprintableError()),
}

LOGIN_RESULTS = {
    "login gives a triple": ("tok", TENANT, "extra"),
    "login gives None": None,
    "login gives an odd object": Odd(),
    "login gives odd pair": (Odd(), Odd()),
    "login gives an odd tenant": ("tok", Odd()),
    "login gives a raising tenant": ("tok", Raises()),
    "login gives a surrogate tenant": ("tok", "\ud800"),
    "login gives a NUL tenant": ("tok", "ac\x00me"),
    "login gives a wrong-types token": (WrongTypes(), TENANT),
    "login gives a one-shot generator": None,  # made per call below
    "login gives wrong types": WrongTypes(),
    "login gives everything-raises": Raises(),
    "login gives a str subclass pair": (Text("tok"), WrongText(TENANT)),
}


def login_result(name):
    if name == "login gives a one-shot generator":
        def gen():
            yield "tok"
            raise Boom("mid-unpack")
        return gen()
    return LOGIN_RESULTS[name]


# Collaborators each module looks up at call time.
COLLABORATORS = {
    "account_login": ["requests", "json", "os", "getpass", "base64", "print", "open", "str", "secret_file_path",
                      "_check_credentials", "_validate_credentials", "_update_credentials", "_encrypt", "_decrypt",
                      "validate_token"],
    "authentication": ["requests", "json", "os", "getpass", "print", "open", "input", "secret_file_path",
                       "_check_secret", "_get_secret", "_validate_secret", "update_secret"],
    "endpoints": ["requests", "HTTPError", "validate_token", "authenticate_credentials", "auth_token", "tenant",
                  "CORVANE_ENGINE_URL", "print", "_invoke_gpt_engine", "_invoke_completion"],
    "notebook_aide": ["widgets", "display", "Javascript", "os", "DataFrame", "prompt_sample_list", "get_completion",
                      "print", "_generate_prompt", "generate_code_completion", "display_next_cell",
                      "display_previous_cell"],
}

# Functions of other modules whose work goes through these collaborators.
DEPENDENTS = {
    "account_login": ["endpoints.get_completion", "notebook_aide.optimize_code"],
    "authentication": [],
    "endpoints": ["notebook_aide.optimize_code", "panel.on_button_clicked"],
    "notebook_aide": ["panel.on_button_clicked", "panel.update_text_box"],
}

STORE_FUNCTIONS = ["get_password", "set_password"]


# ---- the product --------------------------------------------------------------------

class Product:
    def __init__(self):
        from corvane.validation import account_login, authentication
        self.account_login, self.authentication = account_login, authentication
        account_login._update_credentials(USER, PASSWORD, TOKEN, TENANT)
        self.secret_path = account_login.secret_file_path
        with open(self.secret_path, "rb") as handle:
            self.secret = handle.read()
        self.encrypted = account_login._encrypt("x")
        from corvane.velmora_gpt_sdk import endpoints, notebook_aide, task_catalog
        self.endpoints, self.notebook_aide, self.task_catalog = endpoints, notebook_aide, task_catalog
        import keyring
        import pandas as pd
        self.keyring, self.pd = keyring, pd
        self.modules = {m.__name__.rsplit(".", 1)[1]: m
                        for m in (account_login, authentication, endpoints, notebook_aide, task_catalog)}
        self.saved = {name: dict(vars(m)) for name, m in self.modules.items()}
        self.saved_store = {name: getattr(keyring, name) for name in STORE_FUNCTIONS}
        self.function_type = type(account_login.validate_token)

    def namespace(self):
        return {"n": 1, "df": self.pd.DataFrame({"a": [1], "b": ["x"]}), "os": os, "text": "t"}

    def valid_arguments(self):
        """Every function of the five modules (and the panel's callbacks),
        with arguments that make it do its work."""
        al, au, ep, na = self.account_login, self.authentication, self.endpoints, self.notebook_aide
        ns = self.namespace
        table = {
            "account_login._check_credentials": (al._check_credentials, lambda: []),
            "account_login._update_credentials": (al._update_credentials, lambda: [USER, PASSWORD, TOKEN, TENANT]),
            "account_login._encrypt": (al._encrypt, lambda: ["x"]),
            "account_login._decrypt": (al._decrypt, lambda: [self.encrypted]),
            "account_login.authenticate_credentials": (al.authenticate_credentials, lambda: []),
            "account_login._validate_credentials": (al._validate_credentials, lambda: [USER, PASSWORD, TENANT]),
            "account_login.validate_token": (al.validate_token, lambda: [TOKEN, TENANT]),
            "authentication._check_secret": (au._check_secret, lambda: []),
            "authentication._get_secret": (au._get_secret, lambda: []),
            "authentication.update_secret": (au.update_secret, lambda: [APP_TOKEN, TENANT]),
            "authentication.authenticate_secret": (au.authenticate_secret, lambda: []),
            "authentication._validate_secret": (au._validate_secret, lambda: [APP_TOKEN, TENANT]),
            "endpoints._invoke_gpt_engine": (ep._invoke_gpt_engine, lambda: [
                "/get-completion", False, None, {"query": "q", "max_tokens": 5}, "POST", True]),
            "endpoints._invoke_completion": (ep._invoke_completion, lambda: ["q", 5]),
            "endpoints.get_completion": (ep.get_completion, lambda: ["q", 5]),
            "notebook_aide.get_prompts": (na.get_prompts, lambda: []),
            "notebook_aide.optimize_code": (na.optimize_code, lambda: ["x = 1", ns(), False]),
            "notebook_aide.generate_markdown": (na.generate_markdown, lambda: ["x = 1", ns(), False]),
            "notebook_aide.generate_code_completion": (na.generate_code_completion, lambda: ["q", ns(), False, False]),
            "notebook_aide.display_previous_cell": (na.display_previous_cell, lambda: ["x"]),
            "notebook_aide.display_next_cell": (na.display_next_cell, lambda: ["x"]),
            "notebook_aide.generate_code": (na.generate_code, lambda: [ns()]),
            "notebook_aide._generate_prompt": (na._generate_prompt, lambda: ["q", "B: ", ns()]),
        }
        on_click, on_change = self.panel_callbacks()
        table["panel.on_button_clicked"] = (on_click, lambda: [None])
        table["panel.update_text_box"] = (on_change, lambda: [{"new": "Debug Code"}])
        # Every function of the modules is in the table.
        for name, module in self.modules.items():
            for attribute, value in vars(module).items():
                if isinstance(value, self.function_type) and value.__module__ == module.__name__:
                    assert "%s.%s" % (name, attribute) in table, (name, attribute)
        return table

    def panel_callbacks(self):
        """The two callbacks of a real panel (ipywidgets), as its widgets hold them."""
        na = self.notebook_aide
        shown = []
        na.display = lambda *args, **kwargs: shown.append(args[0])
        try:
            na.generate_code(self.namespace())
        finally:
            na.display = self.saved["notebook_aide"]["display"]
        drop_down, _, _, button = shown[0].children
        on_click = button._click_handlers.callbacks[0]
        on_change = drop_down._trait_notifiers["value"]["change"][-1]
        return on_click, on_change

    def restore(self):
        for name, module in self.modules.items():
            names = vars(module)
            for key in [k for k in names if k not in self.saved[name]]:
                del names[key]
            names.update(self.saved[name])
        for name, value in self.saved_store.items():
            setattr(self.keyring, name, value)
        if getattr(self, "endpoints", None) is not None:  # the store batch has only the validation modules
            sys.modules["corvane.velmora_gpt_sdk.endpoints"] = self.endpoints
        with open(self.secret_path, "wb") as handle:
            handle.write(self.secret)


# ---- running calls ------------------------------------------------------------------

class Runner:
    def __init__(self, progress_path, product):
        self.progress = open(progress_path, "a", buffering=1, encoding="utf-8", errors="backslashreplace")
        self.product = product
        self.calls = self.raised = 0
        self.sink = io.StringIO()

    def call(self, description, f, args=(), kwargs=None, setup=None):
        self.progress.write("start " + description + "\n")
        self.progress.flush()
        os.fsync(self.progress.fileno())
        faulthandler.dump_traceback_later(CALL_LIMIT, exit=True)
        self.calls += 1
        try:
            with contextlib.redirect_stdout(self.sink), contextlib.redirect_stderr(self.sink):
                if setup:
                    setup()
                f(*args, **(kwargs or {}))
            outcome = "end"
        except BaseException as error:  # noqa: B902 - whatever a hostile call raises is fine
            self.raised += 1
            outcome = "end raised"
            if os.environ.get("CRASH_SHOW"):  # a developer's look at what the calls raise
                try:
                    shown = "%s: %s" % (type.__dict__["__name__"].__get__(type(error)), str(error)[:200])
                except BaseException:  # noqa: B902
                    shown = "(unprintable)"
                sys.__stderr__.write("%s -> %s\n" % (description, shown))
        finally:
            faulthandler.cancel_dump_traceback_later()
            self.sink.seek(0)
            self.sink.truncate()
            if self.product:
                self.product.restore()
        self.progress.write(outcome + "\n")
        self.progress.flush()


def positions(arguments):
    return range(len(arguments))


def batch_arguments(runner, product, module):
    """Each hostile value in each argument position, and in all at once."""
    for name, (f, valid) in product.valid_arguments().items():
        if not name.startswith(module + "."):
            continue
        arguments = valid()
        runner.call("%s(valid arguments)" % name, f, arguments)
        for value_name, make in HOSTILE.items():
            for i in positions(arguments):
                args = valid()
                args[i] = make()
                runner.call("%s: argument %d = %s" % (name, i, value_name), f, args)
            if len(arguments) > 1:
                runner.call("%s: every argument = %s" % (name, value_name), f, [make() for _ in arguments])
        # The same values given by keyword, where the function has names.
        try:
            params = list(inspect.signature(f).parameters)
        except (TypeError, ValueError):
            params = []
        for value_name, make in HOSTILE.items():
            for param in params:
                kwargs = dict(zip(params, valid()))
                kwargs[param] = make()
                runner.call("%s: %s= %s" % (name, param, value_name), f, (), kwargs)


def batch_collaborators(runner, product, module):
    """Each collaborator of the module rebound to misbehave, then every
    function of the module (and of those that call into it) with valid
    arguments."""
    table = product.valid_arguments()
    fakes = dict(GENERIC_FAKES)
    fakes.update(responses())
    for collaborator in COLLABORATORS[module]:
        for fake_name, fake in fakes.items():
            if fake_name.startswith("requests: ") and collaborator != "requests":
                continue
            target = product.modules[module]

            def setup(target=target, collaborator=collaborator, fake=fake):
                setattr(target, collaborator, fake)
            for name, (f, valid) in table.items():
                if name.split(".")[0] != module and name not in DEPENDENTS[module]:
                    continue
                runner.call("%s.%s = %s; %s(valid arguments)" % (module, collaborator, fake_name, name),
                            f, valid(), setup=setup)


def batch_logins(runner, product):
    """Logins that give anything but a pair: the import of endpoints, the
    token refresh before engine requests, and the credential checks."""
    al, ep = product.account_login, product.endpoints
    table = product.valid_arguments()
    for result_name in LOGIN_RESULTS:
        def import_endpoints():
            sys.modules.pop("corvane.velmora_gpt_sdk.endpoints", None)
            importlib.import_module("corvane.velmora_gpt_sdk.endpoints")

        def import_notebook_aide():
            sys.modules.pop("corvane.velmora_gpt_sdk.notebook_aide", None)
            try:
                importlib.import_module("corvane.velmora_gpt_sdk.notebook_aide")
            finally:
                sys.modules["corvane.velmora_gpt_sdk.notebook_aide"] = product.notebook_aide

        def login_setup(result_name=result_name):
            al.authenticate_credentials = returning(lambda: login_result(result_name))
        runner.call("import endpoints, %s" % result_name, import_endpoints, setup=login_setup)
        runner.call("import notebook_aide, %s" % result_name, import_notebook_aide, setup=login_setup)

        def refresh_setup(result_name=result_name):
            ep.validate_token = returning(False)
            ep.authenticate_credentials = returning(lambda: login_result(result_name))
        for name in ("endpoints.get_completion", "endpoints._invoke_gpt_engine", "notebook_aide.optimize_code"):
            f, valid = table[name]
            runner.call("token rejected, %s; %s(valid arguments)" % (result_name, name), f, valid(),
                        setup=refresh_setup)

        for checker in ("_check_credentials", "_validate_credentials"):
            def check_setup(checker=checker, result_name=result_name):
                setattr(al, checker, returning(lambda: login_result(result_name)))
                al.validate_token = returning(False)
            runner.call("account_login.%s: %s; authenticate_credentials()" % (checker, result_name),
                        al.authenticate_credentials, setup=check_setup)
            runner.call("account_login.%s: %s; _check_credentials()" % (checker, result_name),
                        al._check_credentials, setup=check_setup)
    # The stored login's check gives an instance of a class whose name is not text.
    runner.call("account_login._check_credentials returns an odd object; authenticate_credentials()",
                al.authenticate_credentials, setup=lambda: setattr(al, "_check_credentials", lambda: Odd()))


def batch_frames(runner, product):
    """Namespaces with frames whose dtypes misbehave, described by every
    function that describes a namespace."""
    na = product.notebook_aide
    table = product.valid_arguments()
    users = ["notebook_aide._generate_prompt", "notebook_aide.optimize_code", "notebook_aide.generate_markdown",
             "notebook_aide.generate_code_completion"]
    for fake_name, dtypes in FRAME_FAKES.items():
        frame_type = frame_class(dtypes)

        def setup(frame_type=frame_type):
            na.DataFrame = frame_type
        for name in users:
            f, valid = table[name]
            args = valid()
            args[{"notebook_aide._generate_prompt": 2}.get(name, 1)] = {"df": frame_type(), "n": 1}
            runner.call("frame: %s; %s" % (fake_name, name), f, args, setup=setup)
    for frame_name, frame in real_frames().items():
        for name in users:
            f, valid = table[name]
            args = valid()
            args[{"notebook_aide._generate_prompt": 2}.get(name, 1)] = {"df": frame, "n": 1}
            runner.call("frame: %s; %s" % (frame_name, name), f, args)


def batch_panel(runner, product):
    """The panel's callbacks with hostile events and a panel built on
    misbehaving widgets."""
    on_click, on_change = product.panel_callbacks()
    for value_name, make in HOSTILE.items():
        runner.call("panel.update_text_box({'new': %s})" % value_name, on_change, [{"new": make()}])
        runner.call("panel.update_text_box(%s)" % value_name, on_change, [make()])
        runner.call("panel.on_button_clicked(%s)" % value_name, on_click, [make()])
    na = product.notebook_aide

    def hostile_widgets(fake):
        def setup():
            na.widgets = type("FakeWidgets", (), {k: staticmethod(fake) if callable(fake) else fake
                                                  for k in ("Dropdown", "HTML", "Textarea", "Button", "VBox")})()
        return setup
    for fake_name, fake in GENERIC_FAKES.items():
        runner.call("widgets all %s; generate_code(namespace)" % fake_name, na.generate_code,
                    [product.namespace()], setup=hostile_widgets(fake))
    for title_name, titles in {"titles odd": {Odd(): "x"}, "titles raise": RaisingDict(a="b"),
                               "titles surrogate": {"\ud800": "x"}, "titles wrong": WrongTypes()}.items():
        runner.call("prompt_sample_list %s; generate_code(namespace)" % title_name, na.generate_code,
                    [product.namespace()], setup=lambda titles=titles: setattr(na, "prompt_sample_list", titles))
        runner.call("prompt_sample_list %s; update_text_box" % title_name, on_change, [{"new": "Read a csv"}],
                    setup=lambda titles=titles: setattr(na, "prompt_sample_list", titles))
    for fake_name, fake in GENERIC_FAKES.items():
        runner.call("generate_code_completion %s; on_button_clicked" % fake_name, on_click, [None],
                    setup=lambda fake=fake: setattr(na, "generate_code_completion", fake))


def batch_store(runner, product):
    """A credential store that raises odd exceptions or answers odd values,
    met by everything that needs the credential key, in a process that has
    not loaded the key yet."""
    keyring = product.keyring
    al, au = product.account_login, product.authentication
    fakes = dict(GENERIC_FAKES)
    fakes["raises KeyringError"] = raising(__import__("keyring.errors").errors.KeyringError("locked"))
    fakes["raises NoKeyringError"] = raising(__import__("keyring.errors").errors.NoKeyringError("none"))
    fakes["gives a str subclass key"] = returning(lambda: WrongText("AAAA"))
    fakes["gives bytes"] = returning(b"key")
    fakes["gives a surrogate"] = returning("\ud800")
    fakes["gives NUL"] = returning("\x00" * 44)
    calls = {
        "account_login._encrypt": (al._encrypt, lambda: ["x"]),
        "account_login._decrypt": (al._decrypt, lambda: [product.encrypted]),
        "account_login._update_credentials": (al._update_credentials, lambda: [USER, PASSWORD, TOKEN, TENANT]),
        "account_login._check_credentials": (al._check_credentials, lambda: []),
        "authentication.update_secret": (au.update_secret, lambda: [APP_TOKEN, TENANT]),
        "authentication._get_secret": (au._get_secret, lambda: []),
    }
    for function in STORE_FUNCTIONS:
        for fake_name, fake in fakes.items():
            def calls_with_fake(function=function, fake_name=fake_name, fake=fake):
                def setup():
                    setattr(keyring, function, fake)
                    if function == "set_password":  # the key is made only when the store has none
                        keyring.get_password = returning(None)
                for name, (f, valid) in calls.items():
                    runner.call("keyring.%s %s; %s(valid arguments)" % (function, fake_name, name), f, valid(),
                                setup=setup)
            in_fresh_process(calls_with_fake)


def in_fresh_process(work):
    """Runs `work` in a forked copy of this process, which has not loaded
    the credential key yet; a copy that dies takes this process down the
    same way, so the failure shows as this process's."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            work()
        except BaseException:  # noqa: B902
            code = 70
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        faulthandler.disable()
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    if os.WEXITSTATUS(status) != 0:
        os._exit(os.WEXITSTATUS(status))


def main():
    batch, progress_path = sys.argv[1], sys.argv[2]
    if batch == "store":
        # A process that has never loaded the credential key: the stored
        # login is written in the older plain form, which needs no key.
        from corvane.validation import account_login
        with open(account_login.secret_file_path, "w") as handle:
            json.dump({"VELMORA_USERNAME": USER,
                       "VELMORA_PASSWORD": base64.b64encode(PASSWORD.encode()).decode(),
                       "VELMORA_TOKEN": TOKEN, "VELMORA_TENANT": TENANT}, handle)
        product = Product.__new__(Product)
        from corvane.validation import authentication
        import keyring
        product.account_login, product.authentication, product.keyring = account_login, authentication, keyring
        product.encrypted = "corvane:v1:" + base64.b64encode(bytes(60)).decode()
        product.secret_path = account_login.secret_file_path
        with open(product.secret_path, "rb") as handle:
            product.secret = handle.read()
        product.modules = {"account_login": account_login, "authentication": authentication}
        product.saved = {name: dict(vars(m)) for name, m in product.modules.items()}
        product.saved_store = {name: getattr(keyring, name) for name in STORE_FUNCTIONS}
        runner = Runner(progress_path, product)
        batch_store(runner, product)
    else:
        product = Product()
        runner = Runner(progress_path, product)
        kind, _, module = batch.partition(":")
        if kind == "arguments":
            batch_arguments(runner, product, module)
        elif kind == "collaborators":
            batch_collaborators(runner, product, module)
        elif kind == "logins":
            batch_logins(runner, product)
        elif kind == "frames":
            batch_frames(runner, product)
        elif kind == "panel":
            batch_panel(runner, product)
        else:
            raise SystemExit("unknown batch " + batch)
    runner.progress.flush()
    with open(progress_path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    counts = {"calls": sum(1 for line in lines if line.startswith("start ")),
              "raised": sum(1 for line in lines if line == "end raised")}
    with open("/proc/self/maps", encoding="utf-8") as maps:
        counts["sanitizer"] = "libasan" in maps.read()
    sys.stdout.write("@@crash@@ " + json.dumps(counts) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
