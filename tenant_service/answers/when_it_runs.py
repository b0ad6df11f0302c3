"""Mends of code that runs but is not what the request says exactly: a
sorted result cut short, a product of totals, a pivot on itself, a column
named otherwise, a result keyed on the frame's rows, a file read over a
notebook frame, work on a frame in place of the one named.  The pipeline
tries ``WHEN_IT_RUNS_RULES`` in their order on code the check passed."""

from __future__ import annotations

import ast
import keyword
import re
from typing import Optional

from .left_out import _PRODUCT_WORDS
from .notebook import Notebook, _named
from .rules import Given, Rule, found
from .syntax import _grouping, _slice, _source, _texts


def _grouped_total(node: ast.AST) -> Optional[tuple]:
    """(frame, key, column) of ``frame.groupby('key')['column'].sum()`` (or
    ``.column.sum()``); None for anything else."""
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "sum"
            and not node.args and not node.keywords):
        return None
    picked = node.func.value
    if isinstance(picked, ast.Subscript):
        column, grouped = _texts(_slice(picked)), picked.value
        column = column[0] if column and len(column) == 1 and not isinstance(_slice(picked), ast.List) else None
    elif isinstance(picked, ast.Attribute):
        column, grouped = picked.attr, picked.value
    else:
        return None
    grouping = _grouping(grouped)
    if column is None or grouping is None or not isinstance(grouping[0], ast.Name):
        return None
    call = grouping[1]
    keys = _texts(call.args[0]) if len(call.args) == 1 and not call.keywords else None
    if not keys or len(keys) != 1 or isinstance(call.args[0], ast.List):
        return None
    return grouping[0].id, keys[0], column


class ProductOfTotals(Rule):
    def applies(self, code, given):
        return {frozenset(pair) for pair in _PRODUCT_WORDS.findall(given.text)}

    def edits(self, tree, code, given, asked):
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult)):
                continue
            left, right = _grouped_total(node.left), _grouped_total(node.right)
            if left and right and left[:2] == right[:2] and frozenset((left[2], right[2])) in asked:
                frame, key = left[:2]
                edits.append((node, "(%s[%r] * %s[%r]).groupby(%s[%r]).sum()" % (frame, left[2], frame, right[2],
                                                                                  frame, key)))
        return edits


def product_of_totals(code: str, text: str) -> Optional[str]:
    """``code`` with the product of two totals per group
    (``sales.groupby('region')['units'].sum() * sales.groupby('region')['price'].sum()``)
    made the total of the product, when the request multiplies those two
    columns ("revenue (units times price)"): the product of the totals is
    never it.  None when there is nothing to mend."""
    return ProductOfTotals()(code, Given(text=text))


_AGGREGATES = {"sum", "mean", "median", "max", "min", "count", "size", "std", "var", "first", "last", "nunique"}


class PivotOnItself(Rule):
    def edits(self, tree, code, given, found):
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                    and node.func.attr == "pivot_table" and not node.args):
                continue
            keywords = {k.arg: k.value for k in node.keywords}
            index = _texts(keywords.get("index", ast.List(elts=[])))
            values = _texts(keywords.get("values", ast.List(elts=[])))
            aggregate = keywords.get("aggfunc", ast.Constant("mean"))
            columns = keywords.get("columns")
            if not (index and len(index) == 1 and values and len(values) == 1 and columns is not None
                    and set(keywords) <= {"index", "columns", "values", "aggfunc"}
                    and isinstance(aggregate, ast.Constant) and aggregate.value in _AGGREGATES):
                continue
            # the columns are made from the index column itself
            if index[0] not in {n.value for n in ast.walk(columns) if isinstance(n, ast.Constant)} \
                    and index[0] not in {n.attr for n in ast.walk(columns) if isinstance(n, ast.Attribute)}:
                continue
            edits.append((node, "%s.groupby(%s)[%r].%s()" % (_source(code, node.func.value), _source(code, columns),
                                                              values[0], aggregate.value)))
        return edits


def pivot_on_itself(code: str) -> Optional[str]:
    """``code`` with a pivot of a column against a period of itself
    (``daily.pivot_table(index='date', columns=daily['date'].dt.to_period('M'), values='visits')``,
    one value per row, a line per month) made the grouping it stands for
    (``daily.groupby(daily['date'].dt.to_period('M'))['visits'].mean()``);
    None when there is no such pivot."""
    return PivotOnItself()(code, Given())


# A request that asks for every group in order ("largest first") and for no
# number of them.
_IN_ORDER = re.compile(r"\b(?:largest|highest|biggest|greatest|smallest|lowest|most|fewest|least)(?:\s+\w+)?\s+first\b|"
                       r"\b(?:descending|ascending)\b|\bin order\b|\bsorted\b", re.IGNORECASE)
_A_NUMBER = re.compile(r"\d|\b(?:top|only|one|two|three|four|five|six|seven|eight|nine|ten|single|first \w+ rows?)\b",
                       re.IGNORECASE)
_KEEPS_FIRST = {"head": None, "nlargest": False, "nsmallest": True}


class KeptInOrder(Rule):
    def applies(self, code, given):
        return _IN_ORDER.search(given.text) and not _A_NUMBER.search(_IN_ORDER.sub(" ", given.text))

    def edits(self, tree, code, given, found):
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                    and node.func.attr in _KEEPS_FIRST and node.args and not node.keywords
                    and isinstance(node.args[0], ast.Constant) and type(node.args[0].value) is int):
                continue
            ascending = _KEEPS_FIRST[node.func.attr]
            if ascending is None:
                if len(node.args) != 1:
                    continue
                replacement = _source(code, node.func.value)
            elif len(node.args) == 1:
                replacement = "%s.sort_values(ascending=%s)" % (_source(code, node.func.value), ascending)
            elif len(node.args) == 2:
                replacement = "%s.sort_values(%s, ascending=%s)" % (
                    _source(code, node.func.value), _source(code, node.args[1]), ascending)
            else:
                continue
            edits.append((node, replacement))
        return edits


def kept_in_order(code: str, text: str) -> Optional[str]:
    """``code`` with the rows it keeps of a sorted result (``.head(1)``,
    ``.nlargest(3)``) given back, when the request asks for every group in
    order and names no number of them: "total revenue per region, largest
    first" answered with the largest region only.  None when nothing is
    cut."""
    return KeptInOrder()(code, Given(text=text))


class ReadIntoItsOwnName(Rule):
    def applies(self, code, given):
        return given.notebook.frames

    def edits(self, tree, code, given, frames):
        taken = set(given.notebook.variable_names) | {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
        edits = []
        for statement in tree.body:
            if not (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                    and isinstance(statement.targets[0], ast.Name) and isinstance(statement.value, ast.Call)
                    and isinstance(statement.value.func, ast.Attribute)
                    and statement.value.func.attr.startswith("read_")):
                continue
            target = statement.targets[0].id
            if target not in frames or _named(target, given.text):
                continue
            call = statement.value
            sheet = next((k.value.value for k in call.keywords if k.arg == "sheet_name"
                          and isinstance(k.value, ast.Constant) and isinstance(k.value.value, str)), None)
            path = call.args[0].value if call.args and isinstance(call.args[0], ast.Constant) \
                and isinstance(call.args[0].value, str) else None
            stem = re.sub(r"\W+", "_", re.split(r"[\\/]", path)[-1].split(".")[0]).strip("_").lower() if path else ""
            name = next((n for n in (sheet, stem, stem + "_data") if n and n.isidentifier()
                         and not keyword.iskeyword(n) and n not in taken), None)
            if name is None:
                continue
            # The notebook's frame is what the code reads before the file.
            edits += [(n, name) for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id == target
                      and n.lineno >= statement.lineno]
            taken.add(name)
        return edits


def read_into_its_own_name(code: str, text: str, context) -> Optional[str]:
    """``code`` with a file read into a name of its own (the sheet's, else
    the file's) where it reads it into a notebook frame that the request
    does not name: ``sales = pd.read_excel('shop.xlsx', sheet_name='orders')``
    would replace the user's ``sales``.  None when no read does."""
    return ReadIntoItsOwnName()(code, Given(text=text, notebook=Notebook.of(context)))


class KeyedOnItsRows(Rule):
    def applies(self, code, given):
        return given.notebook.frames

    def edits(self, tree, code, given, frames):
        made_from = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                sources = {n.id for n in ast.walk(node.value) if isinstance(n, ast.Name) and n.id in frames}
                if node.targets[0].id not in frames and len(sources) == 1:
                    made_from[node.targets[0].id] = sources.pop()
        edits = []
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                    and node.func.attr in ("groupby", "pivot_table", "pivot")
                    and isinstance(node.func.value, ast.Name)):
                continue
            result = node.func.value.id
            frame = made_from.get(result)
            if frame is None:
                continue
            keys = list(node.args[:1] if node.func.attr == "groupby" else []) + [
                k.value for k in node.keywords if k.arg in ("by", "index", "columns")]
            for key in keys:
                edits += [(n.value, result) for n in ast.walk(key) if isinstance(n, ast.Subscript)
                          and isinstance(n.value, ast.Name) and n.value.id == frame]
        return edits


def keyed_on_its_rows(code: str, context) -> Optional[str]:
    """``code`` with a result it made from a notebook frame grouped or
    pivoted by a column of that frame read from the result itself:
    ``summary = purchases.groupby([...]).agg(...).reset_index()`` then
    ``summary.pivot_table(columns=pd.to_datetime(purchases['day'])...)``
    matches rows by their index labels, which the grouping changed.  None
    when nothing is keyed so."""
    return KeyedOnItsRows()(code, Given(notebook=Notebook.of(context)))


# "add a column name to purchases", "a new column called total".
_NEW_COLUMN = re.compile(r"\b(?:add|create|make|insert|append)\w*\s+(?:a|an|the)?\s*(?:new\s+)?column\s+"
                         r"(?:(?:named|called)\s+)?[`'\"]?([A-Za-z_]\w*)", re.IGNORECASE)
_NOT_A_NAME = {"to", "with", "for", "of", "in", "that", "which", "from", "on", "per", "by", "and", "holding",
               "containing", "giving", "where", "whose", "as"}


class NamedAsAsked(Rule):
    def applies(self, code, given):
        asked = _NEW_COLUMN.search(given.text)
        return asked.group(1) if asked and asked.group(1).lower() not in _NOT_A_NAME else None

    def edits(self, tree, code, given, name):
        known = {column for columns in given.notebook.frames.values() for column in columns}
        made = {_slice(n).value if isinstance(_slice(n), ast.Constant) else None for n in ast.walk(tree)
                if isinstance(n, ast.Subscript) and isinstance(n.ctx, ast.Store)}
        made |= {k.arg for n in ast.walk(tree) if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)
                 and n.func.attr == "assign" for k in n.keywords}
        if name in made:
            return []
        made -= known
        if len(made) != 1 or not isinstance(next(iter(made)), str):
            return []
        other = made.pop()
        edits = [(n, repr(name)) for n in ast.walk(tree) if isinstance(n, ast.Constant) and n.value == other]
        edits += [(k, "%s=%s" % (name, _source(code, k.value))) for n in ast.walk(tree) if isinstance(n, ast.Call)
                  for k in n.keywords if k.arg == other]
        return edits


def named_as_asked(code: str, text: str, context) -> Optional[str]:
    """``code`` with the one new column it makes named as the request names
    it ("add a column name to purchases" answered with
    ``purchases['client_name'] = ...``); None when it already has that name,
    makes no new column or several."""
    return NamedAsAsked()(code, Given(text=text, notebook=Notebook.of(context)))


class OnTheFrameNamed(Rule):
    def applies(self, code, given):
        verdict = given.verdict
        return (verdict.name, verdict.frame) if verdict.kind == "similar-frame" else None

    def edits(self, tree, code, given, found):
        named, used = found
        return [(node, named) for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == used]


def on_the_frame_named(code: str, problem) -> Optional[str]:
    """``code`` on the frame that the request names (``sales_raw``) where it
    works on the similar one (``sales``), as ``problem`` reports; None when
    it reports something else."""
    return OnTheFrameNamed()(code, Given(found(problem)))


# What an answer that runs may be mended by, without the model, in the
# order they are tried.
WHEN_IT_RUNS_RULES = (KeptInOrder(), ProductOfTotals(), PivotOnItself(), NamedAsAsked(), KeyedOnItsRows(),
                      ReadIntoItsOwnName())
