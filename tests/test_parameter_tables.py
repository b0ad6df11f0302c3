"""A module function's parameter table must fit its body: every field of the
body's parameters filled by exactly one parameter, none of another struct.
A table that does not fit is refused by the compiler, with the reason, so
it can never reach a build; a table that fits compiles."""
import os
import shlex
import subprocess
import sysconfig
from pathlib import Path

import pytest

pytestmark = pytest.mark.no_modules

ROOT = Path(__file__).resolve().parent.parent

PROLOGUE = """
#include "pyapi.hpp"
struct login { py::handle username; py::exact_str tenant; };
struct other { py::handle username; };
py::ref check(py::call_frame&, const login&) { return py::none(); }
py::ref plain(py::call_frame&) { return py::none(); }
"""

CASES = {
    "fits": ('py::function<check>("check", nullptr, nullptr, py::params(py::arg<&login::username>("username"),'
             ' py::optional(py::arg<&login::tenant>("tenant", "str"), py::value::of("x"))))', None),
    "fits in another order": ('py::function<check>("check", nullptr, nullptr, py::params('
                              'py::arg<&login::tenant>("tenant"), py::arg<&login::username>("username")))', None),
    "no table, no parameters": ('py::function<plain>("plain", nullptr, nullptr)', None),
    "a field filled twice": ('py::function<check>("check", nullptr, nullptr, py::params('
                             'py::arg<&login::username>("username"), py::arg<&login::username>("tenant")))',
                             "two parameters fill the same field"),
    "a field never filled": ('py::function<check>("check", nullptr, nullptr, py::params('
                             'py::arg<&login::username>("username")))',
                             "a field of the body's parameters is filled by no parameter"),
    "a field of another struct": ('py::function<check>("check", nullptr, nullptr, py::params('
                                  'py::arg<&other::username>("username"), py::arg<&login::tenant>("tenant")))',
                                  "a parameter fills a field of another struct"),
    "a table for a body without parameters": ('py::function<plain>("plain", nullptr, nullptr, py::params('
                                              'py::arg<&login::username>("username")))',
                                              "a function whose body takes no parameters has no parameter table"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_table_that_does_not_fit_its_body_does_not_compile(tmp_path, case):
    definition, refusal = CASES[case]
    source = tmp_path / "table.cpp"
    source.write_text(PROLOGUE + f"const py::function_def def = {definition};\n")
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
