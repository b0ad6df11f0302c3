"""An engine that answers with a code model running on this machine, through
the answer pipeline (``tenant_service.answers``: the kind of request, a
system prompt per kind, the answer shaped for where it lands and checked).

Decoding is greedy with a fixed sampling state, so the same request gives the
same answer; the answer is cut at the request's ``max_tokens`` and at a bound
per kind.  Requests are answered one at a time.

The model keeps what it evaluated last: a chat that begins as the one before
it (the same system prompt; a repair, which repeats the whole exchange before
it) evaluates only what follows the shared beginning.  The answers are the same
as with everything evaluated afresh.
"""

from __future__ import annotations

import os
import threading
from pathlib import Path
from typing import Optional

from . import progress
from .models import ModelError, ModelEntry, check_model_file
from .answers import (  # noqa: F401  (the shaping is the pipeline's; named here as before)
    MAX_ANSWER_TOKENS,
    SYSTEM_PROMPTS,
    AnswerPipeline,
    shape_answer,
    shape_code,
    user_message,
)
from .request import CUT_MARK, Request

DEFAULT_CONTEXT_TOKENS = 4096
# Fixed sampling state: with greedy decoding it matters only for ties.
SAMPLING_STATE = 20260101


# -- the engine -----------------------------------------------------------


def _usable_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on Linux
        return max(1, os.cpu_count() or 1)


def default_threads() -> int:
    """Threads for the model: every usable core up to 4, half of them above
    (hyper-threads add nothing, and the workers wait for each other at every
    step: on a busy machine one descheduled worker holds up all of them)."""
    cores = _usable_cores()
    return cores if cores <= 4 else cores // 2


def _import_llama():
    try:
        import llama_cpp
    except ImportError as error:
        raise ModelError(
            "the local engine needs llama-cpp-python, which scripts/setup builds into .venv (%s)" % error
        ) from None
    return llama_cpp


class LocalEngine(AnswerPipeline):
    """Completions from the model file ``path``, which must be the file of
    ``entry`` (checked before loading: size, SHA-256 and GGUF header).

    ``threads`` defaults to ``default_threads()``;
    ``max_answer_tokens`` changes the bounds per kind of request.
    """

    def __init__(
        self,
        path: os.PathLike,
        entry: ModelEntry,
        *,
        context_tokens: int = DEFAULT_CONTEXT_TOKENS,
        threads: Optional[int] = None,
        check_hash: bool = True,
        max_answer_tokens: Optional[dict] = None,
    ):
        self.path = Path(path)
        self.entry = entry
        self.metadata = check_model_file(self.path, entry, check_hash=check_hash)
        self.context_tokens = context_tokens
        self.max_answer_tokens = dict(MAX_ANSWER_TOKENS, **(max_answer_tokens or {}))
        self.threads = threads or default_threads()
        llama_cpp = _import_llama()
        self._lock = threading.Lock()
        self.model = llama_cpp.Llama(
            model_path=str(self.path),
            n_ctx=context_tokens,
            n_threads=self.threads,
            n_threads_batch=self.threads,
            seed=SAMPLING_STATE,
            verbose=False,
        )

    def token_count(self, text: str) -> int:
        return len(self.model.tokenize(text.encode("utf-8"), add_bos=False, special=False))

    def messages(self, request: Request, answer_tokens: int) -> list:
        messages = super().messages(request, answer_tokens)
        # A notebook with many variables can describe more than the context
        # holds: its description is cut at the end, to the share that fits.
        room = self.context_tokens - answer_tokens - 64
        context_lines = request.context.split("\n")
        while True:
            used = self.token_count(messages[0]["content"] + messages[1]["content"])
            if used <= room:
                return messages
            if len(context_lines) <= 1:
                raise ModelError("the request is longer than the model's context of %d tokens" % self.context_tokens)
            keep = min(len(context_lines) - 1, int(len(context_lines) * room / used * 0.9))
            context_lines = context_lines[: max(1, keep)]
            shorter = Request(request.kind, "\n".join(context_lines) + CUT_MARK, request.text)
            messages[1]["content"] = user_message(shorter)

    def generate(self, request: Request, max_tokens: int) -> str:
        """The model's raw answer to ``request``, at most ``max_tokens`` tokens."""
        return self.chat(self.messages(request, max_tokens), max_tokens)

    def chat(self, messages: list, max_tokens: int) -> str:
        # Streamed, a token at a time: each is reported to the request's job,
        # which ends the generation there when the request's client has gone.
        job = progress.current()
        parts = []
        with self._lock:
            job.checkpoint()
            try:
                chunks = self.model.create_chat_completion(
                    messages=messages,
                    max_tokens=max_tokens,
                    temperature=0.0,
                    top_k=1,
                    top_p=1.0,
                    min_p=0.0,
                    repeat_penalty=1.0,
                    seed=SAMPLING_STATE,
                    stream=True,
                )
                try:
                    for chunk in chunks:
                        text = chunk["choices"][0]["delta"].get("content")
                        if text:
                            parts.append(text)
                            job.token()
                finally:
                    chunks.close()
            except BaseException:
                # Whatever was evaluated before the failure is not kept.
                self.model.reset()
                raise
        return "".join(parts)

    def close(self) -> None:
        model, self.model = self.model, None
        if model is not None:
            model.close()
