"""A sample request's blanks ("[df]", "{column}"): the frame blanks filled
from the notebook, the others left to the model with a word on how."""

from __future__ import annotations

import re
from typing import Optional

from ..request import Request
from .notebook import Notebook


# "[df]", "{mean/median/mode}", "{pd.DataFrame object}": the blanks of the
# assistant's sample requests, which a user may send as they stand.
_BLANK = re.compile(r"\[([A-Za-z][\w .,/()-]{0,60})\]|\{([A-Za-z][\w .,/()-]{0,60})\}")
_FRAME_BLANK = re.compile(r"^(df|data_?frame(_variable)?|pd\.DataFrame object)$", re.IGNORECASE)
_FILE_BLANK = re.compile(r"location|file|path", re.IGNORECASE)


def blanks(text: str) -> list:
    """The blanks left in a request, in order, each once (as written)."""
    found = []
    for match in _BLANK.finditer(text):
        if match.group(0) not in found:
            found.append(match.group(0))
    return found


def _frame_for(text: str, frames: list) -> Optional[str]:
    """The frame a data-frame blank of ``text`` stands for: the one with
    most of the request's words among its columns, the first on a tie."""
    if not frames:
        return None
    words = set(re.findall(r"[A-Za-z_]\w*", _BLANK.sub(" ", text)))
    return max(frames, key=lambda f: len(words & set(f[1])))[0]


def filled_frame_note(request: Request) -> str:
    """The comment line that names the frame a data-frame blank of
    ``request`` was filled with (empty when none was)."""
    left = [b for b in blanks(request.text) if _FRAME_BLANK.match(b[1:-1].strip())]
    if not left:
        return ""
    variables = Notebook.of(request.context).variables
    frame = _frame_for(request.text, [(n, [c for c, _ in cs]) for n, k, cs in variables if k == "DataFrame"])
    if frame is None:
        return ""
    return "# %s: `%s`, the notebook's DataFrame that fits the request\n" % (", ".join(left), frame)


def _frame_words(text: str, frames: list) -> str:
    """``text`` with "data_frame customers" said "the DataFrame customers":
    a word for the frame that follows, not a variable of its own."""
    if not frames:
        return text
    return re.sub(r"\bdata_?frames?\s+(?=(?:%s)\b)" % "|".join(re.escape(f) for f, _ in frames),
                  "the DataFrame ", text, flags=re.IGNORECASE)


def fill_blanks(request: Request) -> tuple:
    """``request`` with its data-frame blanks filled in from the notebook
    (the frame with most of the columns the request names, else its first
    frame), and the sentences that tell the model to fill the others."""
    variables = Notebook.of(request.context).variables
    frames = [(name, [column for column, _ in columns]) for name, kind, columns in variables if kind == "DataFrame"]
    text = request.text
    left = blanks(text)
    frame = _frame_for(text, frames) if left else None
    if frame is not None:
        for blank in [b for b in left if _FRAME_BLANK.match(b[1:-1].strip())]:
            # "data_frame[df]": the name stays a word of its own.
            text = re.sub(r"(?<=\w)" + re.escape(blank), " " + frame, text).replace(blank, frame)
            left.remove(blank)
    text = _frame_words(text, frames)
    if text != request.text:
        request = Request(request.kind, request.context, text)
    if not left:
        return request, []
    advice = ["Choose a value for each blank yourself: %s. A column blank is a column of the frame named, a blank "
              "of options (a/b/c) the first option, any other blank a usual value. Write runnable code only."
              % ", ".join(left)]
    if any(_FILE_BLANK.search(b) for b in left):
        advice.append("No file is named: put the path in a variable at the top, with a comment asking the user "
                      "to set it.")
    return request, advice
