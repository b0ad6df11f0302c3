"""What showing one answer costs in a kernel: ``display_next_cell(code)``
with IPython's own ``display`` (the shell's display publisher a no-op, as
nothing listens here) shows the answer's Javascript and the answer as data
under a display id of its own, and replaces them by the data alone; against
the same show-and-replace written in Python, the least a client that
replaces its answer must do."""

import uuid

import common

common.store_login()

from IPython.core.interactiveshell import InteractiveShell  # noqa: E402
from IPython.display import Javascript, display  # noqa: E402

from corvane.velmora_gpt_sdk import notebook_aide  # noqa: E402

InteractiveShell.instance().display_pub.publish = lambda *args, **kwargs: None

rounds = common.settings["rounds"]
calls = common.settings["calls"]
SOURCE = (
    "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`"
    + "print(1)"
    + "`);\n        code_cell.focus_cell();\n    "
)


def at_once(code):
    display_id = uuid.uuid4().hex
    item = {"application/vnd.corvane.answer+json": {"cell_type": "code", "text": code, "place": "below",
                                                    "id": display_id}}
    program = Javascript(SOURCE)
    program._repr_mimebundle_ = lambda include=None, exclude=None: dict(item)
    handle = display(program, display_id=display_id)
    handle.update(item, raw=True)


display_next_cell = notebook_aide.display_next_cell
times = common.interleaved(
    {"product": lambda: display_next_cell("print(1)"), "at_once": lambda: at_once("print(1)")}, rounds, calls
)
common.report(times)
