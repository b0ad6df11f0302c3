"""The assistant's request, taken apart: which kind it is (the assistant's
fixed instructions say), the description of the notebook it carries, and the
request proper. Every engine reads requests through this module.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from pathlib import Path

# The prompt's fixed texts, declared once with the assistant's own
# (contract/contract.json).
CONTRACT = json.loads((Path(__file__).resolve().parent.parent / "contract" / "contract.json").read_text(encoding="utf-8"))
CONTEXT_HEADING = CONTRACT["prompt"]["context_heading"]
CONTEXT_END = CONTRACT["prompt"]["context_end"]

# The assistant's fixed instructions, by kind of request, in the order they
# are tried.
KINDS = tuple((kind, CONTRACT["prompt"]["instructions"][kind]) for kind in ("optimize", "explain", "debug", "code"))

@dataclass(frozen=True)
class Request:
    """An assistant's prompt taken apart: its kind, the notebook description
    (empty without one) and the request proper."""

    kind: str
    context: str
    text: str


def parse_request(query: str) -> Request:
    context = ""
    rest = query
    if query.startswith(CONTEXT_HEADING):
        cut = query.find("\n" + CONTEXT_END)
        if cut != -1:
            context = query[len(CONTEXT_HEADING):cut].strip("\n")
            rest = query[cut + 1 + len(CONTEXT_END):]
    for kind, instruction in KINDS:
        # The instruction's closing blank may be a newline; the assistant
        # adds ": " after it when the notebook is described.
        head = instruction.rstrip()
        if rest.startswith(head):
            text = rest[len(head):]
            text = re.sub(r"\A[ \t]*\n?(: )?", "", text, count=1)
            return Request(kind, context, text.strip("\n"))
    return Request("text", context, rest)


CUT_MARK = "\n(and more)"
_VARIABLE = re.compile(r"^name: (.*), type: (.*)$")
_COLUMN = re.compile(r"^\t column: (.*), dtype:(.*)$")
_CLASS = re.compile(r"^<class '(.*)'>$")


def notebook_names(context: str) -> tuple:
    """The modules (names as the notebook holds them) and the variables
    (name, type text, [(column, dtype)]) of the assistant's description."""
    modules, variables = [], []
    section = None
    for line in context.split("\n"):
        if line.startswith("Modules: "):
            section = modules
        elif line.startswith("Variables: "):
            section = variables
        elif section is modules and line.strip():
            modules.append(line.strip())
        elif section is variables:
            variable, column = _VARIABLE.match(line), _COLUMN.match(line)
            if variable:
                kind = _CLASS.match(variable.group(2))
                variables.append((variable.group(1), kind.group(1) if kind else variable.group(2), []))
            elif column and variables:
                variables[-1][2].append((column.group(1), column.group(2)))
    return modules, variables
