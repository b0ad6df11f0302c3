"""The one interface of the answer path's rules, and the skeleton they
share: when a rule applies (from the code's text and what it is given,
before any parse), what it changes (edits, ``(node, text)``, on the code's
syntax tree, with the notebook), and the changed code put together.

    mended = rule(code, Given(verdict, request.text, notebook))

A rule gives None when it has nothing to change: it does not apply, the
code does not parse, or no edit could be put in place (only nodes on one
line are replaced).  Each family of rules is a module of its own
(``faults``, ``when_it_runs``, ``left_out``).
"""

from __future__ import annotations

import ast
from dataclasses import dataclass, field
from typing import Any, Optional, Union

from ..check import Verdict, verdict_of

from .notebook import Notebook
from .syntax import _parsed, _replaced


@dataclass(frozen=True)
class Given:
    """What a rule is given beside the code: what the check found (typed),
    the request's words, the notebook."""

    verdict: Verdict = Verdict(True, "", 3)
    text: str = ""
    notebook: Notebook = field(default_factory=Notebook)


def found(problem: Union[str, Verdict]) -> Verdict:
    """``problem`` as a typed verdict: a verdict as it is, the check's words
    read as the check types them (for callers that hold only the words)."""
    return problem if isinstance(problem, Verdict) else verdict_of(problem)


class Rule:
    """A rule: ``applies`` gives what it found (falsy: nothing to do),
    ``edits`` the ``(node, text)`` pairs it changes on the syntax tree,
    ``finish`` what is done to the changed code (nothing, unless a rule
    says)."""

    def applies(self, code: str, given: Given) -> Any:
        return True

    def edits(self, tree: ast.Module, code: str, given: Given, found: Any) -> list:
        raise NotImplementedError

    def finish(self, mended: str, given: Given) -> str:
        return mended

    def __call__(self, code: str, given: Given) -> Optional[str]:
        found = self.applies(code, given)
        if not found:
            return None
        tree = _parsed(code)
        if tree is None:
            return None
        mended = _replaced(code, self.edits(tree, code, given, found))
        return None if mended is None else self.finish(mended, given)

    def __repr__(self) -> str:
        return type(self).__name__


def _tried(mend, *args) -> Optional[str]:
    """What ``mend`` makes of an answer, or None when it fails on code it
    was not written for: a mend is a help, never a reason to lose the
    answer."""
    try:
        return mend(*args)
    except Exception:  # noqa: BLE001
        return None


def _first_mend(menders, code: str, *args) -> Optional[str]:
    """The first of ``menders`` that changes ``code`` (each called with
    ``code`` and ``args``), or None."""
    return next((m for m in (_tried(mend, code, *args) for mend in menders) if m is not None and m != code), None)
