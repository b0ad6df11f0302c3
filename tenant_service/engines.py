"""Engines that answer the completion requests of the tenant service.

An engine is any object with a method ``complete(query, max_tokens)`` that
returns the completion text; a plain callable with that signature works too.
``OfflineEngine`` needs nothing outside this machine and always gives the
same answer for the same request (canned answers, taken as they are).
``OpenAIEngine`` asks a model behind an OpenAI-compatible server through the
``openai`` package, which it imports only when it is first used, and answers
through the same pipeline as the local engine (``tenant_service.answers``).
"""

from __future__ import annotations

import hashlib
import re
from typing import Any, Optional

from . import progress
from .answers import AnswerPipeline
from .request import parse_request

_WORD = re.compile(r"\S+")
_EXPLAIN = re.compile(r"\b(markdown|explain|explanation|describe)\b", re.IGNORECASE)
_DEBUG = re.compile(r"\b(error|exception|traceback|debug|fix)\b", re.IGNORECASE)


def limit_tokens(text: str, max_tokens: int) -> str:
    """Cut ``text`` after its ``max_tokens``-th whitespace-separated word.

    Words stand in for model tokens; the layout before the cut is kept.
    """
    if max_tokens <= 0:
        return ""
    for count, word in enumerate(_WORD.finditer(text), start=1):
        if count == max_tokens:
            return text[: word.end()]
    return text


# Room for a line in a notebook cell of the usual width.
LINE_WIDTH = 72


def _shorten(line: str, width: int) -> str:
    return line if len(line) <= width else line[: width - 3].rstrip() + "..."


def _request_line(query: str) -> str:
    """The request proper, in the user's words: the first line of what
    follows the assistant's fixed instruction (the notebook's description
    and the instruction left out); for a prompt of another shape, its last
    line."""
    request = parse_request(query)
    lines = [line.strip() for line in request.text.splitlines() if line.strip()]
    if request.kind == "text":
        lines = lines[-1:]
    return _shorten(lines[0] if lines else "an empty request", LINE_WIDTH - len("# Request: "))


# Said first in every derived answer, a line each.
CANNED_NOTE = (
    "Canned answer from the offline engine, not from a model.",
    "Real answers: scripts/demo alone (a local model) or --engine openai.",
)


class OfflineEngine:
    """A deterministic stand-in for the hosted model.

    With ``answer`` set, every completion is exactly that text.  Otherwise the
    answer is derived from the query and starts with two lines saying that it
    is a canned answer (``CANNED_NOTE``, as comments where the answer is code):
    a markdown explanation when the query asks for one, a suggestion when it
    mentions an error, the code given unchanged when it asks for a faster
    version, else a short Python snippet; explanations, suggestions and
    snippets name a digest of the whole query, so different queries give
    different answers.  Derived answers are cut to ``max_tokens`` words.
    """

    def __init__(self, answer: Optional[str] = None):
        self.answer = answer

    def complete(self, query: str, max_tokens: int) -> str:
        if self.answer is not None:
            return self.answer
        return limit_tokens(self.compose(query), max_tokens)

    @staticmethod
    def compose(query: str) -> str:
        digest = hashlib.sha256(query.encode("utf-8", "surrogatepass")).hexdigest()[:12]
        request = _request_line(query)
        note = "".join("# %s\n" % line for line in CANNED_NOTE)
        if _EXPLAIN.search(query):
            return (
                "  \n".join("*%s*" % line for line in CANNED_NOTE) + "\n\n"
                "### Explanation\n\n"
                f"A model would explain here the code that starts with `{request}`.\n\n"
                f"Reference {digest}."
            )
        if _DEBUG.search(query):
            return (
                f"{note}"
                f"# Suggested fix for: {_shorten(request, LINE_WIDTH - 21)}\n"
                f"# Check the names in the message and retry (reference {digest}).\n"
            )
        code = _code_to_optimize(query)
        if code is not None:
            return f"{note}# The code as it was given:\n{code.rstrip()}\n"
        return (
            f"{note}"
            f"# Request: {request}\n"
            f"def generated_{digest[:8]}():\n"
            f"    \"\"\"Answer to the request above.\"\"\"\n"
            f"    return {request!r}\n"
        )


def _code_to_optimize(query: str) -> Optional[str]:
    """The code of a request for a faster version, when it parses."""

    request = parse_request(query)
    if request.kind != "optimize":
        return None
    try:
        compile(request.text, "<request>", "exec")
    except (SyntaxError, ValueError):
        return None
    return request.text


class CallableEngine:
    """Wraps a plain function ``f(query, max_tokens) -> str`` as an engine."""

    def __init__(self, function):
        self.function = function

    def complete(self, query: str, max_tokens: int) -> str:
        return self.function(query, max_tokens)


def as_engine(engine: Any):
    """The engine to use for ``engine``: None gives a fresh ``OfflineEngine``."""
    if engine is None:
        return OfflineEngine()
    if hasattr(engine, "complete"):
        return engine
    if callable(engine):
        return CallableEngine(engine)
    raise TypeError("an engine needs a complete(query, max_tokens) method")


class OpenAIEngine(AnswerPipeline):
    """Completions from a model behind any OpenAI-compatible server (a hosted
    model, a tenant's own inference cluster) through the ``openai`` package,
    through the answer pipeline every model engine uses
    (``tenant_service.answers``): a system prompt per kind of request, the
    answer shaped for where it lands, code answers checked and repaired.

    The client is ``openai.OpenAI()`` unless one is given, so it reads its
    usual settings (API key, base URL, organisation) from the environment.
    """

    def __init__(self, model: str = "gpt-4o-mini", client: Any = None):
        self.model = model
        self._client = client

    @property
    def client(self):
        if self._client is None:
            import openai  # only this engine needs the package

            self._client = openai.OpenAI()
        return self._client

    def chat(self, messages: list, max_tokens: int) -> str:
        # Streamed: each piece is reported to the request's job, and when the
        # request's client has gone, closing the stream ends the server's work.
        job = progress.current()
        job.checkpoint()
        stream = self.client.chat.completions.create(
            model=self.model, messages=messages, max_tokens=max_tokens, temperature=0, stream=True)
        parts = []
        try:
            for chunk in stream:
                text = chunk.choices[0].delta.content if chunk.choices else None
                if text:
                    parts.append(text)
                    job.token()
        finally:
            stream.close()
        return "".join(parts)
