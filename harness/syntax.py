"""Code compared as a program rather than as text: its syntax tree and its
comments, without the layout (quotes, blanks, parentheses) that a rewrite
of code may choose."""

from __future__ import annotations

import ast
import io
import tokenize
from typing import Optional


def syntax(code: Optional[str]):
    """What ``code`` is as a program: the dump of its syntax tree and its
    comments in order (None stays None, for a rewrite that gives nothing)."""
    if code is None:
        return None
    comments = [token.string for token in tokenize.generate_tokens(io.StringIO(code).readline)
                if token.type == tokenize.COMMENT]
    return ast.dump(ast.parse(code)), comments


def check_rewrite(rewritten: Optional[str], original: str, expected: Optional[str]) -> None:
    """Asserts that a rewrite of ``original`` gave the program ``expected``;
    where that is ``original`` itself, the code is left as written, to the
    letter."""
    assert syntax(rewritten) == syntax(expected), (rewritten, expected)
    if expected == original:
        assert rewritten == original
