"""The fixed texts the kernel side, the front-end extensions and the tenant
service agree on, read from ``contract/contract.json`` (the C++ modules are
built from the same file)."""

from __future__ import annotations

import json
from pathlib import Path

CONTRACT = json.loads((Path(__file__).resolve().parent.parent / "contract" / "contract.json").read_text(encoding="utf-8"))

PROMPT = CONTRACT["prompt"]
# The instruction that opens each kind of request: optimize, explain, debug, code.
INSTRUCTIONS = PROMPT["instructions"]
CONTEXT_HEADING = PROMPT["context_heading"]
CONTEXT_END = PROMPT["context_end"]
SEPARATOR = PROMPT["separator"]

# The panel's fixed entries: the drop-down's first two options and the button.
PANEL = CONTRACT["panel"]

ANSWER = CONTRACT["answer"]
# The live line of a request that is out: its item's type and its button.
PROGRESS = CONTRACT["progress"]
