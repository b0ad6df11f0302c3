"""The module functions behave like Python functions for callers and for
introspection (argument errors, signatures, help), whichever module made them."""
import gc
import inspect
import json
import subprocess
import sys

import pytest

from corvane.validation import account_login
from harness import snapshots
from harness.signatures import argument_error, python_twin, type_error_of

pytestmark = [pytest.mark.matrix_root, pytest.mark.matrix_wine]

# Function, and the Python signature it must behave as (the reviewed one of
# tests/snapshots/account_login.json).
SIGNATURES = {f["name"]: f["signature"] for f in snapshots.section("account_login", "functions")}
FUNCTIONS = [(getattr(account_login, name), SIGNATURES[name])
             for name in ("_update_credentials", "_encrypt", "validate_token", "authenticate_credentials")]


def twin(f, signature):
    """A Python function with the same name, qualified name and parameters."""
    return python_twin(f.__name__, signature, f.__qualname__)


# Argument shapes that are wrong for every function above but the first few.
SHAPES = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1, 2, 3, 4, 5), {"nope": 1}),
    ((1,), {"token": 2}),
    ((1,), {"plaintext": 2, "x": 3}),
    ((), {"tenant": 1}),
    ((1, 2), {"username": 3, "password": 4, "token": 5, "tenant": 6}),
]


@pytest.mark.parametrize("f, signature", FUNCTIONS, ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("args, kwargs", SHAPES)
def test_argument_errors_read_as_for_a_python_function(f, signature, args, kwargs):
    expected = argument_error(twin(f, signature), args, kwargs)
    if expected is None:
        pytest.skip("a valid call for this signature")
    assert argument_error(f, args, kwargs) == expected


def test_keywords_must_be_strings():
    assert type_error_of(lambda: account_login._encrypt(**{1: 2})) == "keywords must be strings"


@pytest.mark.parametrize("f, signature", FUNCTIONS, ids=lambda v: getattr(v, "__name__", ""))
def test_introspection_matches_a_python_function(f, signature):
    py = twin(f, signature)
    assert str(inspect.signature(f)) == str(inspect.signature(py)) == signature
    assert (f.__name__, f.__qualname__, f.__module__) == (py.__name__, py.__qualname__, "corvane.validation.account_login")
    assert f.__defaults__ is None and f.__annotations__ == {}
    assert repr(f).startswith(f"<function {f.__qualname__} at 0x")
    assert callable(f) and f.__call__ is f


def test_the_type_keeps_its_own_module_and_doc_and_cannot_be_instantiated():
    kind = type(account_login.validate_token)
    assert kind.__module__ == "corvane" and kind.__name__ == "function"
    assert kind.__doc__ is None
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        class Sub(kind):  # noqa: F841 - a final type
            pass


def test_help_in_ipython_shows_the_real_signature():
    interactiveshell = pytest.importorskip("IPython.core.interactiveshell")
    shell = interactiveshell.InteractiveShell.instance()
    shell.user_ns["_update_credentials"] = account_login._update_credentials
    info = shell.object_inspect("_update_credentials")
    assert info["definition"].strip().endswith("_update_credentials(username, password, token, tenant)")
    assert "*args" not in str(info.get("call_def"))
    assert info["docstring"].startswith("Update the credentials in the secret file")


def test_functions_take_part_in_garbage_collection():
    # A function holds its module (for its globals): module -> dict -> function
    # -> module is a cycle the collector must be able to see through.
    f = account_login.validate_token
    assert gc.is_tracked(f)
    assert account_login in gc.get_referents(f)


# Classes that lie about their name, or cannot tell it: the interpreter's own
# messages name the type it made, and so must the modules'.
ODD_CLASSES = r'''
class FloatName(type):
    __name__ = property(lambda cls: -1.0)
class TextName(type):
    __name__ = property(lambda cls: "Impostor")
class RaisingName(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")
class Odd(metaclass=FloatName): pass
class Liar(metaclass=TextName): pass
class Mute(metaclass=RaisingName): pass
class Renamed: pass
Renamed.__name__ = "Other"
Long = type("L" * 300, (), {})
class OwnError:
    def __iter__(self):
        raise TypeError("own error")
class NotAnIterator:
    def __iter__(self):
        return 5
class Indexed:
    def __getitem__(self, i):
        raise TypeError("indexed")
'''

UNPACKED = ["Odd()", "Liar()", "Mute()", "Renamed()", "Long()", "Odd", "7", "None", "OwnError()", "NotAnIterator()",
            "Indexed()"]

CHILD = ODD_CLASSES + r'''
import json, sys
from corvane.validation import account_login


def message(action):
    try:
        action()
    except TypeError as error:
        return str(error)


results = []
for source in json.loads(sys.argv[1]):
    value = eval(source)
    account_login._check_credentials = lambda: value

    def by_python():
        ok, token, tenant = value
    results.append([message(account_login.authenticate_credentials), message(by_python)])
print(json.dumps(results))
'''


def test_unpacking_errors_name_the_type_as_the_interpreter_does(tmp_path):
    # In a child interpreter: a fault here would end it, not the test run.
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", CHILD, json.dumps(UNPACKED)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout)
    for source, (ours, interpreters) in zip(UNPACKED, results):
        assert ours == interpreters, source
    assert results[0][0] == "cannot unpack non-iterable Odd object"
    assert results[1][0] == "cannot unpack non-iterable Liar object"
    assert results[3][0] == "cannot unpack non-iterable Other object"
    assert results[4][0] == "cannot unpack non-iterable %s object" % ("L" * 200)
