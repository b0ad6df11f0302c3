"""The notebook as the request's description tells it: its modules, its
variables and every frame's columns with their dtypes.

The description is read once per answer: ``Notebook.of(context)`` keeps the
last notebooks read, so the prompt, the check, the mends and the detectors of
one answer share one reading of it.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass, field
from typing import Union

from ..request import CUT_MARK, notebook_names


@dataclass(frozen=True)
class Notebook:
    """What the description holds; never changed once read."""

    # The modules, under the names the notebook holds them by.
    modules: tuple = ()
    # (name, type text, ((column, dtype), ...)) of every variable, in order.
    variables: tuple = ()
    # Whether the description was cut ("and more" variables left out).
    cut: bool = False
    # {frame: {column: dtype}} of the DataFrames.
    frames: dict = field(default_factory=dict, compare=False, hash=False)

    @property
    def variable_names(self) -> list:
        return [name for name, _, _ in self.variables]

    def frame_columns(self) -> list:
        """[(frame, [column, ...])] of the DataFrames, in order."""
        return [(name, [column for column, _ in columns]) for name, type_, columns in self.variables
                if type_ == "DataFrame"]

    @staticmethod
    def of(context: Union[str, "Notebook"]) -> "Notebook":
        """The notebook that ``context`` (a description, or a notebook
        already read) tells of."""
        return context if isinstance(context, Notebook) else _read(context)


@functools.lru_cache(maxsize=32)
def _read(context: str) -> Notebook:
    modules, variables = notebook_names(context)
    variables = tuple((name, type_, tuple(columns)) for name, type_, columns in variables)
    frames = {name: dict(columns) for name, type_, columns in variables if type_ == "DataFrame"}
    return Notebook(tuple(modules), variables, context.endswith(CUT_MARK), frames)


def _frames(context) -> dict:
    """The notebook's DataFrames: {name: {column: dtype}}."""
    return Notebook.of(context).frames


def _names(items) -> str:
    return ", ".join("`%s`" % item for item in items)


def _named(word: str, text: str) -> bool:
    """Whether ``text`` names ``word`` (a column or a frame): as a word of
    its own, in any case, or in its plural."""
    return re.search(r"(?<![\w.])%s(?:e?s)?(?!\w)" % re.escape(word), text, re.IGNORECASE) is not None
