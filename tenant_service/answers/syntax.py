"""What the rules read of code and how they change it: the syntax tree's
small readings (a subscript's key, a list of texts, a grouping) and the one
way an edit is put in place of a node's source."""

from __future__ import annotations

import ast
from typing import Optional


def _bound_in(text: str, assigned: bool = True) -> set:
    """The names that ``text``, when it is Python, imports or defines (and
    assigns, with ``assigned``): its own, not the notebook's."""
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return set()
    bound = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif assigned and isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            bound.add(node.id)
    return bound


def _replaced(code: str, edits: list) -> Optional[str]:
    """``code`` with each (node, text) of ``edits`` put in place of that
    node's source; None when no node could be replaced (only nodes on one
    line are)."""
    lines = code.split("\n")
    spots = sorted({(node.lineno, node.col_offset, node.end_col_offset, text)
                    for node, text in edits if node.lineno == node.end_lineno}, reverse=True)
    last = None
    for line, start, end, text in spots:
        if last is not None and last[0] == line and end > last[1]:
            continue  # overlaps a later edit of the same line
        # Offsets count UTF-8 bytes.
        raw = lines[line - 1].encode("utf-8")
        lines[line - 1] = (raw[:start] + text.encode("utf-8") + raw[end:]).decode("utf-8")
        last = (line, start)
    return "\n".join(lines) if spots else None


def _parsed(code: str) -> Optional[ast.Module]:
    try:
        return ast.parse(code)
    except (SyntaxError, ValueError):
        return None


def _nodes(code: str, kind=ast.AST, where=lambda node: True) -> Optional[list]:
    """The nodes of ``code`` of type ``kind`` for which ``where`` holds, in
    ``ast.walk``'s order; None when the code does not parse."""
    tree = _parsed(code)
    return None if tree is None else [node for node in ast.walk(tree) if isinstance(node, kind) and where(node)]


def _source(code: str, node: ast.AST) -> str:
    return ast.get_source_segment(code, node) or ""


def _slice(node: ast.Subscript) -> ast.AST:
    index = getattr(ast, "Index", None)
    return node.slice.value if index is not None and isinstance(node.slice, index) else node.slice


def _texts(node: ast.AST) -> Optional[list]:
    """The texts of a string literal or of a list or tuple of them."""
    items = node.elts if isinstance(node, (ast.List, ast.Tuple)) else [node]
    if not items or not all(isinstance(i, ast.Constant) and isinstance(i.value, str) for i in items):
        return None
    return [i.value for i in items]


def _pandas_name(code: str) -> str:
    for node in ast.walk(_parsed(code) or ast.Module(body=[], type_ignores=[])):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "pandas":
                    return alias.asname or "pandas"
    return "pd"


def _grouping(node: ast.AST) -> Optional[tuple]:
    """(the grouped expression, the call) of ``<expr>.groupby(...)``."""
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "groupby":
        return node.func.value, node
    return None


def _reads(node: ast.AST) -> set:
    """The texts and attribute names in ``node``: the columns it may read."""
    found = {n.value for n in ast.walk(node) if isinstance(n, ast.Constant) and isinstance(n.value, str)}
    return found | {n.attr for n in ast.walk(node) if isinstance(n, ast.Attribute)}
