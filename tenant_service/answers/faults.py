"""Mends of a fault the check found, without the model: each applies to
what the check's verdict says and changes the code where the fault lies.
The pipeline tries them in the order of ``FAULT_RULES``."""

from __future__ import annotations

import ast
import re
from typing import Optional

from .notebook import Notebook
from .rules import Given, Rule, found
from .shaping import add_missing_imports
from .syntax import _bound_in, _grouping, _pandas_name, _slice, _source, _texts

# pandas' words for a frequency alias it no longer takes, and its successor
# ("'M' is no longer supported for offsets. Please use 'ME' instead.";
# "Invalid frequency: H. Did you mean h?").
_RENAMED_FREQUENCY = (
    re.compile(r"'(\w+)' is no longer supported for offsets\. Please use '(\w+)' instead"),
    re.compile(r"Invalid frequency: \d*(\w+?)\. Did you mean (\w+)\?"),
)
# Where a frequency is given: the first argument of these methods, or a
# keyword of these names in any call.
_FREQUENCY_METHODS = {"resample", "asfreq"}
_FREQUENCY_KEYWORDS = {"freq", "rule"}


class RenamedFrequencies(Rule):
    def applies(self, code, given):
        for pattern in _RENAMED_FREQUENCY:
            renamed = pattern.search(given.verdict.message)
            if renamed:
                return renamed.groups()
        return None

    def edits(self, tree, code, given, found):
        old, new = found
        edits = []
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call):
                continue
            values = [kw.value for kw in node.keywords if kw.arg in _FREQUENCY_KEYWORDS]
            if isinstance(node.func, ast.Attribute) and node.func.attr in _FREQUENCY_METHODS and node.args:
                values.append(node.args[0])
            for value in values:
                if isinstance(value, ast.Constant) and isinstance(value.value, str):
                    match = re.fullmatch(r"(\d*)" + re.escape(old), value.value)
                    # A literal with a prefix (r'M') stays.
                    quote = _source(code, value)[:1]
                    if match and quote in ("'", '"') and _source(code, value).endswith(quote):
                        edits.append((value, quote + match.group(1) + new + quote))
        return edits


def renamed_frequencies(code: str, problem) -> Optional[str]:
    """``code`` with the frequency alias that ``problem`` (the check's
    words for a failure) says pandas no longer takes replaced by the one it
    names, where a frequency is given (``resample('M')``,
    ``date_range(..., freq='2M')``); None when there is nothing to mend.
    Other texts that happen to read "M" (``to_period('M')``, a label) stay."""
    return RenamedFrequencies()(code, Given(found(problem)))


class ColumnsAsList(Rule):
    def applies(self, code, given):
        return "Cannot subset columns with a tuple" in given.verdict.message

    def edits(self, tree, code, given, found):
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Call)):
                continue
            picked = _slice(node)
            func = node.value.func
            if isinstance(picked, ast.Tuple) and _texts(picked) and len(picked.elts) > 1 \
                    and isinstance(func, ast.Attribute) and func.attr in ("groupby", "resample", "rolling"):
                text = _source(code, picked)
                if text.startswith("(") and text.endswith(")"):
                    text = text[1:-1]
                edits.append((picked, "[%s]" % text))
        return edits


def columns_as_list(code: str, problem) -> Optional[str]:
    """``code`` with the columns picked from a grouping by a tuple
    (``groupby('g')['a', 'b']``, which pandas refuses) picked by a list,
    when ``problem`` is that refusal; None when there is nothing to mend."""
    return ColumnsAsList()(code, Given(found(problem)))


class TextDates(Rule):
    def applies(self, code, given):
        return "Can only use .dt accessor with datetimelike values" in given.verdict.message

    def edits(self, tree, code, given, found):
        frames = given.notebook.frames
        pandas = _pandas_name(code)
        edits = []
        for node in ast.walk(tree):
            if not isinstance(node, ast.Attribute) or node.attr != "dt":
                continue
            column = node.value
            if isinstance(column, ast.Subscript):
                names = _texts(_slice(column))
                name = names[0] if names and not isinstance(_slice(column), (ast.List, ast.Tuple)) else None
            elif isinstance(column, ast.Attribute):
                name = column.attr
            else:
                continue
            dtypes = [columns[name] for columns in frames.values() if name in columns]
            if dtypes and not any(dtype.startswith("datetime") for dtype in dtypes):
                edits.append((column, "%s.to_datetime(%s)" % (pandas, _source(code, column))))
        return edits

    def finish(self, mended, given):
        book = given.notebook
        return add_missing_imports(mended, list(book.modules) + book.variable_names)


def text_dates(code: str, problem, context) -> Optional[str]:
    """``code`` with the text columns it reads as dates (``frame['day'].dt``
    where the notebook's ``day`` holds text) turned into dates first
    (``pd.to_datetime(frame['day']).dt``), when ``problem`` says that
    ``.dt`` met no dates; None when there is nothing to mend."""
    return TextDates()(code, Given(found(problem), notebook=Notebook.of(context)))


# The names that answers give the frame they were asked about.
_STAND_IN_NAMES = {"df", "data", "dataframe", "data_frame", "frame"}


class FrameForStandIn(Rule):
    def applies(self, code, given):
        name = given.verdict.name if given.verdict.error == "NameError" else ""
        if not re.fullmatch(r"\w+", name):
            return None
        book = given.notebook
        if name in _bound_in(code) or name in book.modules or name in set(book.variable_names):
            return None
        return name

    def edits(self, tree, code, given, name):
        uses = [node for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == name]
        read = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == name:
                read.update(_texts(_slice(node)) or ())
        if not read and name.lower() not in _STAND_IN_NAMES:
            return []
        having = [frame for frame, columns in given.notebook.frames.items() if read <= set(columns)]
        if len(having) > 1:
            words = set(re.findall(r"\w+", given.text))
            having = [frame for frame in having if frame in words]
        if len(having) != 1:
            return []
        return [(node, having[0]) for node in uses]


def frame_for_stand_in(code: str, problem, context, request: str = "") -> Optional[str]:
    """``code`` with a name it never defines (``df``) replaced by the
    notebook's frame it stands for, when ``problem`` says that name is not
    defined: the one frame that has every column the code reads from it
    (``df['churned']``), or of those the one that the request names; None
    when there is nothing to mend or the choice is not clear."""
    return FrameForStandIn()(code, Given(found(problem), request, Notebook.of(context)))


def _missing_key(verdict) -> Optional[str]:
    """The key a KeyError of the check says is missing; None for any other
    verdict."""
    return verdict.column or None if verdict.error == "KeyError" else None


class GroupThenPick(Rule):
    def applies(self, code, given):
        return _missing_key(given.verdict)

    def edits(self, tree, code, given, key):
        edits = []
        for node in ast.walk(tree):
            grouping = _grouping(node)
            if grouping is None or not isinstance(grouping[0], ast.Subscript):
                continue
            picked, call = grouping
            keys = [_texts(arg) for arg in call.args[:1]]
            if not keys or not keys[0] or key not in keys[0] or _texts(_slice(picked)) is None:
                continue
            arguments = _source(code, call)[len(_source(code, call.func)):]
            edits.append((call, "%s.groupby%s[%s]" % (_source(code, picked.value), arguments,
                                                      _source(code, _slice(picked)))))
        return edits


def group_then_pick(code: str, problem) -> Optional[str]:
    """``code`` with a column that is grouped by the name of another
    (``sales['units'].groupby('region')``, where a column has no column
    called "region") grouped from its frame
    (``sales.groupby('region')['units']``), when ``problem`` is the
    ``KeyError`` of that name; None when there is nothing to mend."""
    return GroupThenPick()(code, Given(found(problem)))


class JoinedForItsKey(Rule):
    def applies(self, code, given):
        column = _missing_key(given.verdict)
        frames = given.notebook.frames
        having = [frame for frame, columns in frames.items() if column in columns] if column else []
        return (column, having[0]) if len(having) == 1 else None

    def edits(self, tree, code, given, found):
        column, other = found
        frames = given.notebook.frames
        edits = []
        for node in ast.walk(tree):
            grouping = _grouping(node)
            if grouping is None or not isinstance(grouping[0], ast.Name) or grouping[0].id not in frames:
                continue
            frame, call = grouping[0].id, grouping[1]
            keys = _texts(call.args[0]) if call.args else None
            shared = [c for c in frames[frame] if c in frames[other]]
            if frame == other or not keys or column not in keys or column in frames[frame] or not shared:
                continue
            edits.append((grouping[0], "%s.merge(%s, on=%r)" % (frame, other, shared[0])))
        return edits


def joined_for_its_key(code: str, problem, context) -> Optional[str]:
    """``code`` with a frame grouped by a column of another frame
    (``purchases.groupby('name')``, where only ``clients`` has `name`)
    joined to that frame first (``purchases.merge(clients, on='customer_id').groupby('name')``),
    when ``problem`` is the ``KeyError`` of that column, the other frame is
    the only one that has it and the two share a column; None when there is
    nothing to mend."""
    return JoinedForItsKey()(code, Given(found(problem), notebook=Notebook.of(context)))


class FigureOfAxes(Rule):
    def applies(self, code, given):
        return "'Axes' object has no attribute 'savefig'" in given.verdict.message

    def edits(self, tree, code, given, found):
        return [(n.func.value, "%s.get_figure()" % _source(code, n.func.value)) for n in ast.walk(tree)
                if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "savefig"
                and not (isinstance(n.func.value, ast.Name) and n.func.value.id in ("plt", "pyplot"))]


def figure_of_axes(code: str, problem) -> Optional[str]:
    """``code`` with a plot's axes saved through their figure
    (``ax = sales.plot(); ax.savefig(...)`` made ``ax.get_figure().savefig(...)``),
    when ``problem`` says the axes have no ``savefig``; None when there is
    nothing to mend."""
    return FigureOfAxes()(code, Given(found(problem)))


class ProductThenTotal(Rule):
    def applies(self, code, given):
        return given.verdict.kind == "only-nan" or re.search(
            r"all NA values|setting an array element with a sequence|unsupported operand type\(s\) for \*",
            given.verdict.message)

    def edits(self, tree, code, given, found):
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult)):
                continue
            for total, other in ((node.left, node.right), (node.right, node.left)):
                # ``sales.groupby('region')['units']`` times a column stands for
                # its total too.
                picked = total if isinstance(total, ast.Subscript) and _grouping(total.value) else None
                if picked is None and not (isinstance(total, ast.Call) and isinstance(total.func, ast.Attribute)
                                           and total.func.attr == "sum" and not total.args and not total.keywords
                                           and isinstance(total.func.value, ast.Subscript)):
                    continue
                picked = picked or total.func.value
                # (the column's own total in place of the column: ``sales['price'].sum()``)
                if (isinstance(other, ast.Call) and isinstance(other.func, ast.Attribute)
                        and other.func.attr == "sum" and not other.args and not other.keywords):
                    other = other.func.value
                grouping = _grouping(picked.value)
                column = _texts(_slice(picked))
                if grouping is None or column is None or len(column) != 1 or isinstance(_slice(picked), ast.List):
                    continue
                frame, call = grouping
                keys = _texts(call.args[0]) if len(call.args) == 1 and not call.keywords else None
                if not isinstance(frame, ast.Name) or not keys or len(keys) != 1 \
                        or isinstance(call.args[0], ast.List):
                    continue
                if not (isinstance(other, ast.Subscript) and isinstance(other.value, ast.Name)
                        and other.value.id == frame.id):
                    continue
                name = frame.id
                edits.append((node, "(%s[%r] * %s).groupby(%s[%r]).sum()" % (name, column[0], _source(code, other),
                                                                              name, keys[0])))
                break
        return edits


def product_then_total(code: str, problem) -> Optional[str]:
    """``code`` with a total per group multiplied by a column
    (``sales.groupby('region')['units'].sum() * sales['price']``, groups
    against rows: only NaN) made the total per group of the product
    (``(sales['units'] * sales['price']).groupby(sales['region']).sum()``),
    when ``problem`` says the result is only NaN; None when there is
    nothing to mend."""
    return ProductThenTotal()(code, Given(found(problem)))


# What a fault the check found may be mended by, without the model, in the
# order they are tried.
FAULT_RULES = (RenamedFrequencies(), ColumnsAsList(), TextDates(), FrameForStandIn(), GroupThenPick(),
               JoinedForItsKey(), FigureOfAxes(), ProductThenTotal())
