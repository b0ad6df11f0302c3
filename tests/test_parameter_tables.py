"""A module function's parameters are declared once, as the fields of its
body's parameters: each field names its parameter and gives its annotation
and default, in the order of the signature. Declarations that cannot make a
Python signature (a field that declares no parameter, two parameters of one
name, a parameter without a default after one with a default, a struct that
declares none) are refused by the compiler, with the reason, so they can
never reach a build; declarations that can, compile."""
import os
import shlex
import subprocess
import sysconfig
from pathlib import Path

import pytest

pytestmark = pytest.mark.no_modules

ROOT = Path(__file__).resolve().parent.parent

# A struct of parameters named `login` and a body that takes it, per case.
PROLOGUE = """
#include "pyapi.hpp"
py::ref plain(py::call_frame&) { return py::none(); }
"""
BODY = "py::ref check(py::call_frame&, const login&) { return py::none(); }\n"

CASES = {
    "fits": ('py::parameter<> username{"username"};'
             ' py::parameter<py::exact_str> tenant{"tenant", "str", py::value::of("x")};', "check", None),
    "fits, with every default": ('py::parameter<> username{"username", nullptr, py::value::none_()};'
                                 ' py::parameter<py::exact_int> count{"count", "int", py::value::of(3)};',
                                 "check", None),
    "no parameters, no struct": ("", "plain", None),
    "two parameters of one name": ('py::parameter<> username{"username"};'
                                   ' py::parameter<py::exact_str> tenant{"username"};',
                                   "check", "two parameters have the same name"),
    "a field that declares no parameter": ('py::parameter<> username{"username"}; py::exact_str tenant;',
                                           "check", "a field of the body's parameters declares no parameter"),
    "a parameter without a default after a default": (
        'py::parameter<> username{"username", nullptr, py::value::of(true)};'
        ' py::parameter<py::exact_str> tenant{"tenant"};',
        "check", "a parameter without a default follows one with a default"),
    "a struct that declares none": ("", "check",
                                    "a body without parameters takes call_frame& alone"),
}


@pytest.mark.parametrize("case", CASES)
def test_parameters_that_make_no_signature_do_not_compile(tmp_path, case):
    fields, body, refusal = CASES[case]
    source = tmp_path / "table.cpp"
    source.write_text(PROLOGUE + f"struct login {{ {fields} }};\n" + BODY
                      + f'const py::function_def def = py::function<{body}>("{body}", nullptr, nullptr);\n')
    compiler = shlex.split(os.environ.get("CXX", "g++"))
    done = subprocess.run(
        [*compiler, "-std=c++17", "-fsyntax-only", "-DPy_LIMITED_API=0x03070000",
         f"-I{ROOT / 'shared/pyapi'}", f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True)
    if refusal is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert refusal in done.stderr
