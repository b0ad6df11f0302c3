"""A C++ allocation that fails inside the modules raises MemoryError in the
caller; it never ends the interpreter.

The modules allocate C++ memory of their own (the interned-name index, the
texts of argument errors), and the interpreter calls into them through
several doors: a function call, an attribute lookup (``__signature__`` is
built on first use), a module's exec slot at import.  A ``std::bad_alloc``
that escaped through any of them would end the process (``std::terminate``).

Each case runs in a fresh interpreter with a small preloaded library that
replaces C++'s ``operator new``; the case switches it to fail while it
makes the one call, and reports what the call raised.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

FAILING_NEW = r"""
#include <cstdlib>
#include <new>

namespace {
bool failing = false;
}

extern "C" __attribute__((visibility("default"))) void corvane_test_fail_new(int on) { failing = on != 0; }

void* operator new(std::size_t size) {
    void* p = failing ? nullptr : std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
"""

# name -> (set-up code, the call made while C++ allocation fails). Each door
# is met on its first use in the process, when the modules still allocate.
CASES = {
    "attribute lookup: __signature__ built on first use": (
        "from corvane.validation import account_login as m",
        "m.validate_token.__signature__",
    ),
    "function call: an argument error's message": (
        "from corvane.validation import account_login as m",
        "m.validate_token()",
    ),
    "module exec slot: the import of a module": (
        "import corvane",
        "import corvane.velmora_gpt_sdk.task_catalog",
    ),
}

CHILD = """
import ctypes, json, sys
{setup}
switch = ctypes.CDLL({library!r}).corvane_test_fail_new
switch(1)
try:
    {call}
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__
finally:
    switch(0)
print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    compiler = shutil.which("g++")
    assert compiler, "g++ is one of the packages scripts/setup installs"
    folder = tmp_path_factory.mktemp("failing_new")
    source = folder / "failing_new.cpp"
    source.write_text(FAILING_NEW)
    library = folder / "libfailing_new.so"
    subprocess.run([compiler, "-std=c++17", "-O1", "-shared", "-fPIC", "-o", str(library), str(source)],
                   check=True, capture_output=True)
    return str(library)


@pytest.mark.parametrize("setup, call", list(CASES.values()), ids=list(CASES))
def test_a_failed_cpp_allocation_raises_memory_error_and_the_process_lives(failing_new, tmp_path, setup, call):
    env = dict(os.environ)
    # First in the list, so that its operator new is the one the modules
    # reach (a sanitizer run preloads its runtimes too; its own new and
    # delete are then bypassed for this process alike).
    env["LD_PRELOAD"] = ":".join(p for p in [failing_new, env.get("LD_PRELOAD", "")] if p)
    code = textwrap.dedent(CHILD).format(setup=setup, call=call, library=failing_new)
    # Run outside the checkout, whose source folder would shadow the package.
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    if done.returncode < 0:
        pytest.fail("the interpreter died by %s\n%s" % (signal.Signals(-done.returncode).name, done.stderr[-3000:]))
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == "MemoryError", done.stderr[-3000:]
