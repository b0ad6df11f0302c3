"""What an error means in this notebook: the facts given to the model
with a debug request, and with a repair of code the check rejected."""

from __future__ import annotations

import difflib
import re
from typing import Optional

from .notebook import Notebook, _names
from .shaping import _USUAL_IMPORTS


_ERROR_NAME = re.compile(r"\b([A-Z]\w*(?:Error|Exception))\b")
_QUOTED = r"""['"](.+?)['"]"""
# Import names whose package on PyPI is called otherwise.
_PACKAGES = {"sklearn": "scikit-learn", "cv2": "opencv-python", "PIL": "Pillow", "yaml": "PyYAML",
             "bs4": "beautifulsoup4"}
# Methods that pandas 2.0 removed, and what replaces them.
_REMOVED = {"append": "`pd.concat([...])`", "iteritems": "`.items()`"}


def error_facts(error: str, context: str) -> list:
    """What the notebook's description tells about ``error`` (its last
    named exception): sentences given to the model as facts, so that its
    answer names the real cause (a missing column, a module not installed)
    and not a guess."""
    found = _ERROR_NAME.findall(error)
    if not found:
        return []
    kind = found[-1]
    book = Notebook.of(context)
    modules, variables = book.modules, book.variables
    frames = [(name, [column for column, _ in columns]) for name, type_, columns in variables if type_ == "DataFrame"]
    columns = sorted({column for _, names in frames for column in names})
    facts = []

    def quoted(prefix: str) -> Optional[str]:
        match = re.search(prefix + _QUOTED, error)
        return match.group(1) if match else None

    if kind == "KeyError":
        key = quoted(r"KeyError:\s*")
        number = re.search(r"KeyError:\s*(-?\d+)\s*$", error, re.MULTILINE)
        if key is None and number is not None and frames:
            facts.append("`%s` is not a column name but a row label (as `idxmax()` gives): `frame.loc[label]` "
                         "reads that row, `frame.loc[label, 'column']` one of its values" % number.group(1))
        if key is not None and frames:
            having = [name for name, names in frames if key in names]
            if having:
                facts.append("`%s` is a column of %s, so the failing lookup is made on something else "
                             "(another frame, a dict, a row label)" % (key, _names(having)))
            else:
                facts.append("no DataFrame of the notebook has a column `%s`" % key)
                close = difflib.get_close_matches(key, columns, n=3, cutoff=0.6)
                if close:
                    facts.append("the columns with the closest names are %s" % _names(close))
                facts.extend("`%s` has the columns %s" % (name, _names(names)) for name, names in frames)
    elif kind == "NameError":
        name = quoted(r"name\s+")
        if name is not None:
            known = [n for n, _, _ in variables] + list(modules)
            facts.append("`%s` is not a variable or module of the notebook" % name)
            if name in _USUAL_IMPORTS:
                facts.append("`%s` is usually imported with `%s`" % (name, _USUAL_IMPORTS[name]))
            close = difflib.get_close_matches(name, known, n=3, cutoff=0.6)
            if close:
                facts.append("the notebook's names closest to it are %s" % _names(close))
    elif kind in ("ModuleNotFoundError", "ImportError"):
        module = quoted(r"No module named\s+")
        if module is not None:
            top = module.split(".")[0]
            facts.append("the module `%s` is not installed in the kernel's environment; "
                         "`%%pip install %s` in a cell installs it" % (top, _PACKAGES.get(top, top)))
    elif kind == "FileNotFoundError":
        path = quoted(r"No such file or directory:\s*")
        if path is not None:
            facts.append("there is no file `%s` where the kernel looks for it (a relative path starts at the "
                         "notebook's folder): the path is wrong or the file is elsewhere" % path)
    elif kind == "ValueError":
        lengths = re.search(r"Length mismatch: Expected axis has (\d+) elements, new values have (\d+) elements", error)
        if lengths:
            facts.append("the frame has %s columns (or rows) and %s names were given for them: compute one result "
                         "per name, as `.agg(rows=('a', 'size'), total=('a', 'sum'))` does" % lengths.groups())
        elif re.search(r"unconverted data remains|doesn't match format|does not match format", error):
            facts.append("the dates' text does not have the form that `format` says: leave `format` out "
                         "(pandas reads dates such as 2024-03-05 by itself)")
    elif kind == "AttributeError":
        attribute = quoted(r"has no attribute\s+")
        accessor = re.search(r"Can only use \.(dt|str) accessor with", error)
        if accessor and accessor.group(1) == "dt":
            facts.append("the column does not hold dates (text, perhaps): `pd.to_datetime(frame['column'])` "
                         "turns it into dates before `.dt`")
        elif accessor:
            facts.append("the column does not hold text: `.astype(str)` turns it into text before `.str`")
        scalar = re.search(r"'(?:numpy\.)?(?:float|int|bool)\w*' object has no attribute '(\w+)'", error)
        axes = re.search(r"'Axes' object has no attribute '(savefig|show)'", error)
        if scalar:
            facts.append("a single number (a mean, a total) has no `.%s`: use it on a Series of values, such as "
                         "the values over their dates or a total per group, not on one number" % scalar.group(1))
        elif axes:
            facts.append("a plot's `Axes` has no `.%s`: the figure has, `ax.get_figure().%s(...)`, or "
                         "`plt.%s(...)`" % ((axes.group(1),) * 3))
        elif attribute is not None:
            if attribute in columns:
                facts.append("`%s` is a column: `frame[%r]` reads it" % (attribute, attribute))
            elif _REMOVED.get(attribute):
                facts.append("`%s` was removed from pandas in version 2.0; %s replaces it"
                             % (attribute, _REMOVED[attribute]))
    return facts


# The modules that code answers may use (the kernels have them).
_ANSWER_MODULES = "pandas, numpy, matplotlib, seaborn, scipy, scikit-learn and the standard library"


def _join_facts(name: str, context: str) -> str:
    """The columns of frame ``name`` and what it shares with the others."""
    variables = Notebook.of(context).variables
    frames = {frame: [column for column, _ in columns] for frame, type_, columns in variables if type_ == "DataFrame"}
    if name not in frames:
        return ""
    facts = ["`%s` has the columns %s." % (name, _names(frames[name]))]
    for other, columns in frames.items():
        shared = [column for column in frames[name] if column in columns]
        if other != name and shared:
            facts.append("`%s` and `%s` share %s: `%s.merge(%s, on=%r)` puts their columns together."
                         % (other, name, _names(shared), other, name, shared[0]))
    return " ".join(facts) + " "


def repair_facts(verdict, context) -> str:
    """What the notebook's description says about a failure on the
    stand-ins (``verdict``, typed), as sentences for the repair message
    ("" when nothing)."""
    if verdict.kind == "timeout":
        return ("The copy has a few dozen rows, so the code should take a second or two: make searches and loops "
                "smaller (a few candidate values, fewer estimators, cv=3). ")
    if verdict.kind == "unread-column":
        return _join_facts(verdict.frame, context)
    unused = verdict.frame if verdict.kind == "unused" else verdict.name if verdict.kind == "similar-frame" else ""
    if unused:
        return _join_facts(unused, context) or (
            "`%s` is a variable of the notebook that the description above leaves out: use it by that name, "
            "as it is. " % unused)
    if verdict.kind != "raises":
        return ""
    facts = error_facts("%s: %s" % (verdict.error, verdict.message) if verdict.message else verdict.error, context)
    missing = re.search(r"cannot import name '(\w+)' from '([\w.]+)'", verdict.message)
    if missing:
        facts = ["`%s` has no `%s`: use what it has, or compute it with pandas or numpy" % missing.group(2, 1)]
    elif verdict.error == "ModuleNotFoundError":
        facts = ["that module is not there where the code runs: do without it, with only %s" % _ANSWER_MODULES]
    return "".join(fact[0].upper() + fact[1:] + ". " for fact in facts)
