"""Scripted answers for the console prompts of a test subprocess.

When ``CORVANE_TEST_ANSWERS`` names a JSON file holding a list of answers,
``getpass.getpass`` and the built-in ``input`` are replaced by functions that
give out those answers in order.  Each call is recorded, in the JSON file
named by ``CORVANE_TEST_PROMPTS`` (rewritten after every call), as
``{"fn": "getpass" | "input", "prompt": text, "kwargs": [keyword names]}``.
When the answers run out the call is still recorded and raises ``EOFError``,
as a console with nothing more to read does.  An answer may also be an
object ``{"raise": "KeyboardInterrupt"}`` (or another built-in exception
name) to make that call raise instead.

Like the real functions on a console that is not a terminal, the scripted
``input`` writes its prompt to standard output and the scripted ``getpass``
to standard error; neither echoes the answer.

Imported as a top-level module by ``sitecustomize``: it imports nothing
from its own package.
"""

from __future__ import annotations

import builtins
import getpass
import json
import os
import sys
import threading

ANSWERS_VAR = "CORVANE_TEST_ANSWERS"
PROMPTS_VAR = "CORVANE_TEST_PROMPTS"

_RAISABLE = {
    name: getattr(builtins, name)
    for name in ("KeyboardInterrupt", "EOFError", "OSError", "RuntimeError", "ValueError")
}


class ScriptedConsole:
    def __init__(self, answers, prompts_path=None):
        if not isinstance(answers, list):
            raise ValueError("the answers file must hold a JSON list")
        self.answers = list(answers)
        self.prompts_path = prompts_path
        self.calls = []
        self._lock = threading.Lock()
        self._saved = None

    def _next(self, fn, prompt, kwargs, stream):
        with self._lock:
            self.calls.append({"fn": fn, "prompt": prompt, "kwargs": sorted(kwargs)})
            if self.prompts_path:
                with open(self.prompts_path, "w", encoding="utf-8") as handle:
                    json.dump(self.calls, handle)
            index = len(self.calls) - 1
        stream.write(prompt)
        stream.flush()
        if index >= len(self.answers):
            raise EOFError("no more scripted answers")
        answer = self.answers[index]
        if isinstance(answer, dict) and "raise" in answer:
            raise _RAISABLE[answer["raise"]]()
        if not isinstance(answer, str):
            raise ValueError("scripted answer %d is not text" % index)
        return answer

    def getpass(self, *args, **kwargs):
        names = ("prompt", "stream")
        if len(args) > len(names) or set(kwargs) - set(names) or set(names[: len(args)]) & set(kwargs):
            raise TypeError("getpass() got unexpected arguments")
        values = dict(zip(names, args), **kwargs)
        prompt = values.get("prompt", "Password: ")
        return self._next("getpass", prompt, kwargs, sys.stderr)

    def input(self, prompt="", /):
        sys.stdout.flush()
        return self._next("input", str(prompt), {}, sys.stdout)

    def install(self) -> "ScriptedConsole":
        self._saved = (getpass.getpass, builtins.input)
        getpass.getpass = self.getpass
        builtins.input = self.input
        return self

    def uninstall(self) -> None:
        if self._saved is not None:
            getpass.getpass, builtins.input = self._saved
            self._saved = None


def install_from_environment(environ=os.environ):
    path = environ.get(ANSWERS_VAR)
    if not path:
        return None
    with open(path, encoding="utf-8") as handle:
        answers = json.load(handle)
    return ScriptedConsole(answers, environ.get(PROMPTS_VAR)).install()
