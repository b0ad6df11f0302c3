"""The compiled modules load on every CPython from 3.7 on: one abi3 binary each,
importing nothing of the C API that 3.7's stable ABI lacks."""
import importlib.util
import pathlib
import shutil
import subprocess

import pytest

abi3info = pytest.importorskip("abi3info")

MODULES = ["task_catalog", "account_login", "authentication", "endpoints", "notebook_aide"]
PACKAGE = pathlib.Path(importlib.util.find_spec("corvane").submodule_search_locations[0])


def stable_abi_of(minor):
    known = {}
    for table in (abi3info.FUNCTIONS, abi3info.DATAS):
        for symbol, entry in table.items():
            known[symbol.name] = (entry.added.major, entry.added.minor)
    return {name for name, added in known.items() if added <= (3, minor)}


def binaries():
    found = {p.name.split(".")[0]: p for p in PACKAGE.rglob("*.so")}
    return [found[m] for m in MODULES if m in found]


def symbols(binary, *flags):
    out = subprocess.run(["nm", "-D", *flags, str(binary)], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


SUBPACKAGE = {"account_login": "validation", "authentication": "validation"}


@pytest.mark.parametrize("module", MODULES)
def test_every_module_is_built_as_one_abi3_binary(module):
    folder = PACKAGE / SUBPACKAGE.get(module, "velmora_gpt_sdk")
    assert sorted(p.name for p in folder.glob(f"{module}.*")) == [f"{module}.abi3.so"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
@pytest.mark.parametrize("binary", binaries(), ids=lambda p: p.stem.split(".")[0])
def test_imports_only_the_stable_abi_of_3_7(binary):
    allowed = stable_abi_of(7)
    imported = {s for s in symbols(binary, "--undefined-only") if s.startswith(("Py", "_Py"))}
    assert imported, "a module that calls nothing of the interpreter cannot be right"
    assert sorted(imported - allowed) == []


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
@pytest.mark.parametrize("binary", binaries(), ids=lambda p: p.stem.split(".")[0])
def test_exports_only_its_init_function(binary):
    module = binary.name.split(".")[0]
    exported = {s for s in symbols(binary, "--defined-only", "--extern-only") if s.startswith(("Py", "_Py"))}
    assert exported == {f"PyInit_{module}"}


def test_the_3_7_table_is_the_one_checked():
    # PyObject_GC_IsTracked compiles under the limited define but came in 3.9.
    assert "PyObject_GC_IsTracked" not in stable_abi_of(7)
    assert {"PyType_FromSpec", "PyModuleDef_Init", "PyObject_Call"} <= stable_abi_of(7)
