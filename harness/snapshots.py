"""Reviewed snapshots of each module's Python-visible surface.

``tests/snapshots/<module>.json`` holds, for one compiled module, what Python
code sees of it: its names in binding order, its docstring, each function's
signature, defaults, annotations and help, and its constants (the sample
catalogue's texts).  The files are committed and read by the tests, which
compare what the built module shows with them exactly.

A test hands what it observed to ``check(module, section, observed)``; that
asserts equality with the file's section.  When the surface changes on
purpose, regenerate the files from the built module and review the diff:

    .venv/bin/pytest -p no:cacheprovider --update-snapshots tests/test_account_login.py ...

(or ``CORVANE_UPDATE_SNAPSHOTS=1``).  Then ``check`` writes what it observed
into the section instead of comparing.  Updating is refused when ``CI`` is
set, so a CI run always compares.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

FOLDER = Path(__file__).resolve().parent.parent / "tests" / "snapshots"
UPDATE_VARIABLE = "CORVANE_UPDATE_SNAPSHOTS"


def updating() -> bool:
    """Whether ``check`` writes the snapshots rather than comparing."""
    return os.environ.get(UPDATE_VARIABLE, "") not in ("", "0")


def path_of(module: str) -> Path:
    return FOLDER / ("%s.json" % module)


def load(module: str) -> dict:
    """The reviewed snapshot of ``module`` (a module's short name:
    ``account_login``, ``task_catalog``, ...)."""
    with open(path_of(module), encoding="utf-8") as handle:
        return json.load(handle)


def section(module: str, name: str):
    return load(module)[name]


def check(module: str, name: str, observed) -> None:
    """Assert that ``observed`` (plain JSON data) is the snapshot's section
    ``name``; in update mode, write it there instead."""
    observed = json.loads(json.dumps(observed))  # tuples as lists, as the file holds them
    if updating():
        path = path_of(module)
        snapshot = load(module) if path.exists() else {}
        snapshot[name] = observed
        FOLDER.mkdir(exist_ok=True)
        path.write_text(json.dumps(snapshot, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
        return
    expected = section(module, name)
    assert observed == expected, "%s differs from %s[%r] (regenerate with --update-snapshots and review)" % (
        observed, path_of(module).relative_to(FOLDER.parent.parent), name)


def functions_of(functions) -> list:
    """Each function's name, signature and docstring, the entries of a
    snapshot's ``functions`` section."""
    import inspect

    return [{"name": f.__name__, "signature": str(inspect.signature(f)), "doc": f.__doc__} for f in functions]
