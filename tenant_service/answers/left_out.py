"""What code that runs leaves out of what the request asks for (a column
it names, a product, a period, a count; the frame it names), and the mend
of a count where a total was asked for."""

from __future__ import annotations

import ast
import re
from typing import Optional, Sequence

from ..check import Verdict
from ..request import Request
from .notebook import Notebook, _frames, _named
from .rules import Given, Rule, found
from .shaping import NO_CODE
from .syntax import _bound_in, _grouping, _parsed, _reads, _slice, _texts


_OTHER_AGGREGATE = re.compile(r"\b(?:mean|average|median|max\w*|min\w*|largest|smallest|std|deviation|count\w*|"
                              r"number|how many|shares?|percent\w*|ratio|rate)\b", re.IGNORECASE)


class TotalNotCount(Rule):
    def applies(self, code, given):
        verdict = given.verdict
        if verdict.kind != "unread-column" or _OTHER_AGGREGATE.search(given.text):
            return None
        return verdict.column, verdict.frame

    def edits(self, tree, code, given, found):
        column, frame = found
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and not node.args
                    and not node.keywords):
                continue
            counted = node.func.value
            if node.func.attr == "value_counts" and isinstance(counted, ast.Subscript) \
                    and isinstance(counted.value, ast.Name) and counted.value.id == frame:
                key = _texts(_slice(counted))
            elif node.func.attr == "size" and _grouping(counted) and isinstance(counted.func.value, ast.Name) \
                    and counted.func.value.id == frame and len(counted.args) == 1 and not counted.keywords:
                key = _texts(counted.args[0])
            else:
                continue
            if key and len(key) == 1 and key[0] != column:
                edits.append((node, "%s.groupby(%r)[%r].sum()" % (frame, key[0], column)))
        return edits


def total_not_count(code: str, problem, text: str) -> Optional[str]:
    """``code`` with the rows per group that it counts
    (``sales['region'].value_counts()``) made the total of the column that
    ``problem`` says it never reads, when the request asks for no other
    aggregate ("a bar chart of the total units per region", "units per
    region"); None when there is nothing to mend."""
    return TotalNotCount()(code, Given(found(problem), text))


# What an answer that runs but leaves out what was asked may be mended by.
LEFT_OUT_RULES = (TotalNotCount(),)


def left_out(code: str, request: Request) -> Optional[Verdict]:
    """What ``code``, which runs, leaves out of what the request asks for
    (a column, a product, a period, a count); None when nothing."""
    return (_unread_column(code, request.text, request.context)
            or _product_left_out(code, request.text, request.context)
            or _period_left_out(code, request.text, request.context)
            or _count_left_out(code, request.text, request.context))


# What an answer that runs may be mended by, without the model.


def _uses(code: str, names: Sequence[str]) -> list:
    """Those of ``names`` whose notebook value ``code`` reads: read before
    the code binds them itself (statement by statement, at the top level),
    and never imported or defined by it."""
    if not names or code.startswith(NO_CODE):
        return []
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return []
    own = _bound_in(code, assigned=False)
    bound, read = set(), set()
    for statement in tree.body:
        nodes = list(ast.walk(statement))
        read |= {n.id for n in nodes if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)} - bound
        bound |= {n.id for n in nodes if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}
    return [name for name in names if name in read and name not in own]


def _similar_frame_instead(code: str, text: str, context: str, unknown: Sequence[str]) -> Optional[Verdict]:
    """What is wrong when ``code`` works on a described frame (``sales``)
    in place of the undescribed one that the request names and whose name
    holds it (``sales_raw``); None when nothing is."""
    tree = _parsed(code) if unknown else None
    if tree is None:
        return None
    names = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    for name in unknown:
        if name in names:
            continue
        for frame in _frames(context):
            if frame in names and (name.startswith(frame + "_") or name.endswith("_" + frame)) \
                    and not re.search(r"(?<![\w.])%s(?!\w)" % re.escape(frame), text):
                return Verdict(False, "never uses `%s`, which the request names, and works on `%s` instead"
                               % (name, frame), 2, kind="similar-frame", name=name, frame=frame)
    return None


def _unread_column(code: str, text: str, context: str) -> Optional[Verdict]:
    """What is wrong when the request names a column of a frame that ``code``
    works on, or of a frame that the request names, and ``code`` never reads
    it (``a bar chart of the total units per region`` answered with row
    counts); None when nothing is.  A column is read when its name is a text
    or an attribute of the code."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    names = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    read = _reads(tree)
    # Texts of f-strings and of format strings hold names too.
    read |= {word for value in list(read) for word in re.findall(r"\w+", value)}
    variables = Notebook.of(context).variables
    variable_names = {name for name, _, _ in variables}
    used = [frame for frame in frames if frame in names]
    if not used:
        return None
    # A frame is named by its name or by its singular ("client name", `clients`).
    named = [f for f in frames if f not in used and (_named(f, text) or (len(f) > 4 and f.endswith("s")
                                                                       and _named(f[:-1], text)))]
    for frame in used + named:
        for column in frames[frame]:
            if len(column) < 2 or column in read or column in variable_names or column.isdigit():
                continue
            if _named(column, text):
                return Verdict(False, "never reads the column `%s` of `%s`, which the request names" % (column, frame),
                               2, kind="unread-column", frame=frame, column=column)
    return None


# "units times price", "units * price", "units multiplied by price".
_PRODUCT_WORDS = re.compile(r"([A-Za-z_]\w*)\s*(?:\btimes\b|\bmultiplied by\b|\*|×)\s*(?:the\s+)?([A-Za-z_]\w*)",
                            re.IGNORECASE)


def _product_left_out(code: str, text: str, context: str) -> Optional[Verdict]:
    """What is wrong when the request asks for the product of two columns
    ("revenue (units times price)") and ``code`` multiplies no expression
    that reads one of them by one that reads the other; None when nothing is."""
    tree = _parsed(code)
    if tree is None:
        return None
    columns = {column for frame in _frames(context).values() for column in frame}

    products = [(_reads(n.left), _reads(n.right)) for n in ast.walk(tree)
                if isinstance(n, ast.BinOp) and isinstance(n.op, ast.Mult)]
    products += [(_reads(n.func.value), _reads(n)) for n in ast.walk(tree) if isinstance(n, ast.Call)
                 and isinstance(n.func, ast.Attribute) and n.func.attr in ("mul", "multiply", "prod", "product")]
    # (``frame.eval('units * price')`` multiplies them in a text)
    products += [({a}, {b}) for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)
                 for a, b in _PRODUCT_WORDS.findall(n.value)]
    for first, second in _PRODUCT_WORDS.findall(text):
        if first in columns and second in columns and first != second:
            if not any((first in a and second in b) or (second in a and first in b) or {first, second} <= b
                       for a, b in products):
                return Verdict(False, "never multiplies `%s` by `%s`, which the request asks for" % (first, second),
                               2, kind="product-left-out")
    return None


# "how many purchases", "the number of orders": a count of rows.
_HOW_MANY = re.compile(r"\b(?:how many|number of|count of)\s+(?:the\s+)?([A-Za-z_]\w*)", re.IGNORECASE)
_COUNTS = {"size", "count", "value_counts", "nunique", "len", "shape", "crosstab", "countplot", "unique"}


def _count_left_out(code: str, text: str, context: str) -> Optional[Verdict]:
    """What is wrong when the request asks how many rows there are of
    something that is not a column ("how many purchases each customer
    made") and ``code`` counts nothing: it sums or averages a column
    instead; None when nothing is.  A comparison counts as counting (the
    sum of a condition), and so do ``size``, ``count``, ``len`` and their
    kin."""
    asked = _HOW_MANY.search(text)
    tree = _parsed(code) if asked else None
    if tree is None:
        return None
    frames = _frames(context)
    if any(_named(column, asked.group(1)) or _named(asked.group(1), column) for columns in frames.values()
           for column in columns):
        return None
    read = _reads(tree)
    names = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    if any(isinstance(n, ast.Compare) for n in ast.walk(tree)) or _COUNTS & (read | names):
        return None
    # The total of a flag the request names counts too ("how many customers
    # churned": ``customers['churned'].sum()``).
    if any(dtype.startswith(("bool", "int", "uint")) and column in read and _named(column, text)
           for columns in frames.values() for column, dtype in columns.items()):
        return None
    used = sorted((frame for frame in frames if frame in names), key=lambda frame: not _named(frame, text))
    if not used:
        return None
    return Verdict(False, "never counts rows, which \"%s\" asks for (as `%s.groupby(...).size()` or `len(...)` "
                   "would)" % (asked.group(0), used[0]), 2, kind="count-left-out", frame=used[0])


# The periods a request may group by: its words, the period's name and what
# in code takes it from a date (an accessor, a period, a resampling, a format).
_PERIODS = (
    (re.compile(r"\bweekdays?\b|\bdays? of (?:the )?week\b", re.IGNORECASE), "day of the week", "dayofweek",
     re.compile(r"dayofweek|day_of_week|weekday|day_name|strftime")),
    (re.compile(r"\bmonths?\b|\bmonthly\b", re.IGNORECASE), "month", "to_period('M')",
     re.compile(r"month|to_period|resample|Grouper|strftime|\[:7\]|\bfreq\b|['\"]M[ES]?['\"]")),
    (re.compile(r"\bquarters?\b|\bquarterly\b", re.IGNORECASE), "quarter", "to_period('Q')",
     re.compile(r"quarter|to_period|resample|Grouper|\bfreq\b|['\"]Q[ES]?['\"]")),
    (re.compile(r"\byears?\b|\byearly\b|\bannual(?:ly)?\b", re.IGNORECASE), "year", "year",
     re.compile(r"year|to_period|resample|Grouper|strftime|\[:4\]|\bfreq\b|['\"][YA][ES]?['\"]")),
    (re.compile(r"\bweeks?\b|\bweekly\b", re.IGNORECASE), "week", "to_period('W')",
     re.compile(r"week|to_period|resample|Grouper|\bfreq\b|['\"]W(?:-\w+)?['\"]")),
)
# Periods as spans of time ("in the last 3 months", "older than a year") are
# not groups.
_SPAN = re.compile(r"\b(?:last|past|next|within|ago|older|younger|since|after|before|than|every \d+)\b|\d",
                   re.IGNORECASE)


def _period_left_out(code: str, text: str, context: str) -> Optional[Verdict]:
    """What is wrong when the request groups by a period of dates (a month,
    a weekday) that ``code`` never takes from a date (``columns='day'``
    for "month (columns)"); None when nothing is."""
    tree = _parsed(code) if not _SPAN.search(text) else None
    if tree is None:
        return None
    # What the code does, without the names it gives its own results
    # (``purchases_by_month``) or its comments.
    own = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}
    said = [n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)]
    said += [n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id not in own]
    said += [repr(n.value) for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
    said += [n.arg for n in ast.walk(tree) if isinstance(n, ast.keyword) and n.arg]
    said += ["[:%r]" % n.upper.value for n in ast.walk(tree) if isinstance(n, ast.Slice)
             and isinstance(n.upper, ast.Constant)]
    done = " ".join(said)
    frames = _frames(context)
    dated = [(frame, column) for frame, columns in frames.items() if re.search(r"\b%s\b" % frame, code)
             for column, dtype in columns.items()
             if dtype.startswith("datetime") or re.search(r"date|day|time|when", column, re.IGNORECASE)]
    if not dated:
        return None
    for words, period, accessor, taken in _PERIODS:
        if words.search(text):
            if taken.search(done) or period.replace(" ", "_") in {c for cs in frames.values() for c in cs}:
                return None
            frame, column = dated[0]
            return Verdict(False, "never takes the %s from a date, which the request asks for (as "
                           "`pd.to_datetime(%s[%r]).dt.%s` would)" % (period, frame, column, accessor), 2,
                           kind="period-left-out", frame=frame, column=column)
    return None
