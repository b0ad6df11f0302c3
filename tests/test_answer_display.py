"""How an answer's Javascript reaches an IPython kernel's front end: shown
under a display id and replaced at once by an empty output, so that the
front end runs it as it arrives and a saved notebook keeps nothing that a
reopening would run again.  (What the classic Notebook then does with it is
checked in a real browser by test_browser.py.)"""

import json

from harness.site import accounts

BELOW = "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`"
ABOVE = "\n        var code_cell = Jupyter.notebook.insert_cell_above('markdown');\n        code_cell.set_text(`"
CLOSE = "`);\n        code_cell.focus_cell();\n    "

# An IPython shell whose display publisher records what a kernel would send.
CAPTURE = r'''
import json
from IPython.core.interactiveshell import InteractiveShell

published = []

def publish(data, metadata=None, source=None, *, transient=None, update=False, **kwargs):
    published.append({"data": dict(data), "transient": dict(transient or {}), "update": update})

InteractiveShell.instance().display_pub.publish = publish
from corvane.velmora_gpt_sdk import notebook_aide

notebook_aide.display_next_cell("x = `1`  # ${y}")
notebook_aide.display_previous_cell("# Title")
print(json.dumps(published))
'''


def test_each_answer_is_shown_once_then_replaced_by_an_empty_output(scenario):
    result = scenario.run(CAPTURE, answers=[accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT]).check()
    published = json.loads(result.lines[-1])
    assert [(p["update"], list(p["transient"])) for p in published] == [
        (False, ["display_id"]), (True, ["display_id"]), (False, ["display_id"]), (True, ["display_id"]),
    ]
    shown_below, emptied_below, shown_above, emptied_above = published
    assert shown_below["data"]["application/javascript"] == BELOW + "x = \\`1\\`  # \\${y}" + CLOSE
    assert shown_above["data"]["application/javascript"] == ABOVE + "# Title" + CLOSE
    assert emptied_below["data"] == {} and emptied_above["data"] == {}
    assert emptied_below["transient"] == shown_below["transient"]
    assert emptied_above["transient"] == shown_above["transient"]
    assert shown_below["transient"] != shown_above["transient"]
