"""Mends of code that runs but is not what the request says exactly: a
sorted result cut short, a product of totals, a pivot on itself, a column
named otherwise, a result keyed on the frame's rows, a file read over a
notebook frame, work on a frame in place of the one named."""

from __future__ import annotations

import ast
import keyword
import re
from typing import Optional

from .left_out import _PRODUCT_WORDS
from .notebook import Notebook, _frames, _named
from .syntax import _grouping, _nodes, _parsed, _replaced, _slice, _source, _texts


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


def product_of_totals(code: str, text: str) -> Optional[str]:
    """``code`` with the product of two totals per group
    (``sales.groupby('region')['units'].sum() * sales.groupby('region')['price'].sum()``)
    made the total of the product, when the request multiplies those two
    columns ("revenue (units times price)"): the product of the totals is
    never it.  None when there is nothing to mend."""
    asked = {frozenset(pair) for pair in _PRODUCT_WORDS.findall(text)}
    products = _nodes(code, ast.BinOp, lambda node: isinstance(node.op, ast.Mult)) if asked else None
    edits = []
    for node in products or ():
        left, right = _grouped_total(node.left), _grouped_total(node.right)
        if left and right and left[:2] == right[:2] and frozenset((left[2], right[2])) in asked:
            frame, key = left[:2]
            edits.append((node, "(%s[%r] * %s[%r]).groupby(%s[%r]).sum()" % (frame, left[2], frame, right[2],
                                                                              frame, key)))
    return _replaced(code, edits) if edits else None


_AGGREGATES = {"sum", "mean", "median", "max", "min", "count", "size", "std", "var", "first", "last", "nunique"}


def pivot_on_itself(code: str) -> Optional[str]:
    """``code`` with a pivot of a column against a period of itself
    (``daily.pivot_table(index='date', columns=daily['date'].dt.to_period('M'), values='visits')``,
    one value per row, a line per month) made the grouping it stands for
    (``daily.groupby(daily['date'].dt.to_period('M'))['visits'].mean()``);
    None when there is no such pivot."""
    nodes = _nodes(code, ast.Call)
    if nodes is None:
        return None
    edits = []
    for node in nodes:
        if not (isinstance(node.func, ast.Attribute) and node.func.attr == "pivot_table" and not node.args):
            continue
        given = {k.arg: k.value for k in node.keywords}
        index, values = _texts(given.get("index", ast.List(elts=[]))), _texts(given.get("values", ast.List(elts=[])))
        aggregate = given.get("aggfunc", ast.Constant("mean"))
        columns = given.get("columns")
        if not (index and len(index) == 1 and values and len(values) == 1 and columns is not None
                and set(given) <= {"index", "columns", "values", "aggfunc"}
                and isinstance(aggregate, ast.Constant) and aggregate.value in _AGGREGATES):
            continue
        # the columns are made from the index column itself
        if index[0] not in {n.value for n in ast.walk(columns) if isinstance(n, ast.Constant)} \
                and index[0] not in {n.attr for n in ast.walk(columns) if isinstance(n, ast.Attribute)}:
            continue
        edits.append((node, "%s.groupby(%s)[%r].%s()" % (_source(code, node.func.value), _source(code, columns),
                                                          values[0], aggregate.value)))
    return _replaced(code, edits) if edits else None


# Words of a request that ask for something other than a total.


# A request that asks for every group in order ("largest first") and for no
# number of them.
_IN_ORDER = re.compile(r"\b(?:largest|highest|biggest|greatest|smallest|lowest|most|fewest|least)(?:\s+\w+)?\s+first\b|"
                       r"\b(?:descending|ascending)\b|\bin order\b|\bsorted\b", re.IGNORECASE)
_A_NUMBER = re.compile(r"\d|\b(?:top|only|one|two|three|four|five|six|seven|eight|nine|ten|single|first \w+ rows?)\b",
                       re.IGNORECASE)
_KEEPS_FIRST = {"head": None, "nlargest": False, "nsmallest": True}


def kept_in_order(code: str, text: str) -> Optional[str]:
    """``code`` with the rows it keeps of a sorted result (``.head(1)``,
    ``.nlargest(3)``) given back, when the request asks for every group in
    order and names no number of them: "total revenue per region, largest
    first" answered with the largest region only.  None when nothing is
    cut."""
    if not _IN_ORDER.search(text) or _A_NUMBER.search(_IN_ORDER.sub(" ", text)):
        return None
    tree = _parsed(code)
    if tree is None:
        return None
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
    return _replaced(code, edits) if edits else None


def read_into_its_own_name(code: str, text: str, context: str) -> Optional[str]:
    """``code`` with a file read into a name of its own (the sheet's, else
    the file's) where it reads it into a notebook frame that the request
    does not name: ``sales = pd.read_excel('shop.xlsx', sheet_name='orders')``
    would replace the user's ``sales``.  None when no read does."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    variables = Notebook.of(context).variables
    taken = {name for name, _, _ in variables} | {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    edits = []
    for statement in tree.body:
        if not (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                and isinstance(statement.targets[0], ast.Name) and isinstance(statement.value, ast.Call)
                and isinstance(statement.value.func, ast.Attribute)
                and statement.value.func.attr.startswith("read_")):
            continue
        target = statement.targets[0].id
        if target not in frames or _named(target, text):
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
    return _replaced(code, edits) if edits else None


def keyed_on_its_rows(code: str, context: str) -> Optional[str]:
    """``code`` with a result it made from a notebook frame grouped or
    pivoted by a column of that frame read from the result itself:
    ``summary = purchases.groupby([...]).agg(...).reset_index()`` then
    ``summary.pivot_table(columns=pd.to_datetime(purchases['day'])...)``
    matches rows by their index labels, which the grouping changed.  None
    when nothing is keyed so."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    made_from = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            sources = {n.id for n in ast.walk(node.value) if isinstance(n, ast.Name) and n.id in frames}
            if node.targets[0].id not in frames and len(sources) == 1:
                made_from[node.targets[0].id] = sources.pop()
    edits = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ("groupby", "pivot_table", "pivot") and isinstance(node.func.value, ast.Name)):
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
    return _replaced(code, edits) if edits else None


# "add a column name to purchases", "a new column called total".
_NEW_COLUMN = re.compile(r"\b(?:add|create|make|insert|append)\w*\s+(?:a|an|the)?\s*(?:new\s+)?column\s+"
                         r"(?:(?:named|called)\s+)?[`'\"]?([A-Za-z_]\w*)", re.IGNORECASE)
_NOT_A_NAME = {"to", "with", "for", "of", "in", "that", "which", "from", "on", "per", "by", "and", "holding",
               "containing", "giving", "where", "whose", "as"}


def named_as_asked(code: str, text: str, context: str) -> Optional[str]:
    """``code`` with the one new column it makes named as the request names
    it ("add a column name to purchases" answered with
    ``purchases['client_name'] = ...``); None when it already has that name,
    makes no new column or several."""
    asked = _NEW_COLUMN.search(text)
    if not asked or asked.group(1).lower() in _NOT_A_NAME:
        return None
    name = asked.group(1)
    tree = _parsed(code)
    if tree is None:
        return None
    known = {column for columns in _frames(context).values() for column in columns}
    made = {_slice(n).value if isinstance(_slice(n), ast.Constant) else None for n in ast.walk(tree)
            if isinstance(n, ast.Subscript) and isinstance(n.ctx, ast.Store)}
    made |= {k.arg for n in ast.walk(tree) if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)
             and n.func.attr == "assign" for k in n.keywords}
    if name in made:
        return None
    made -= known
    if len(made) != 1 or not isinstance(next(iter(made)), str):
        return None
    other = made.pop()
    edits = [(n, repr(name)) for n in ast.walk(tree) if isinstance(n, ast.Constant) and n.value == other]
    edits += [(k, "%s=%s" % (name, _source(code, k.value))) for n in ast.walk(tree) if isinstance(n, ast.Call)
              for k in n.keywords if k.arg == other]
    return _replaced(code, edits)


_SIMILAR = re.compile(r"never uses `(\w+)`, which the request names, and works on `(\w+)` instead")


def on_the_frame_named(code: str, problem: str) -> Optional[str]:
    """``code`` on the frame that the request names (``sales_raw``) where it
    works on the similar one (``sales``), as ``problem`` reports; None when
    it reports something else."""
    similar = _SIMILAR.match(problem)
    tree = _parsed(code) if similar else None
    if tree is None:
        return None
    named, used = similar.groups()
    return _replaced(code, [(node, named) for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == used])
