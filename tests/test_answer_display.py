"""How an answer's Javascript reaches an IPython kernel's front end: shown
under a display id of its own, beside the answer as data (an item of
corvane's own MIME type, which a front end with a renderer for it prefers to
the Javascript), and replaced at once, under that id, by the item alone, so
that the classic Notebook runs the Javascript as it arrives and a saved
notebook keeps nothing that a reopening would run again, while a front end
that sees only one of the two outputs (VS Code merges the output changes of
a cell that come close together) still reads the answer.
(What each front end then does with it is checked in a real browser by the
test_browser*.py files.)"""

import json

from harness.site import accounts

BELOW = "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`"
ABOVE = "\n        var code_cell = Jupyter.notebook.insert_cell_above('markdown');\n        code_cell.set_text(`"
CLOSE = "`);\n        code_cell.focus_cell();\n    "

# An IPython shell whose display publisher records what a kernel would send.
CAPTURE = r'''
import json
import time
from IPython.core.interactiveshell import InteractiveShell

published = []

def publish(data, metadata=None, source=None, *, transient=None, update=False, **kwargs):
    published.append({"data": dict(data), "transient": dict(transient or {}), "update": update,
                      "at": time.monotonic()})

InteractiveShell.instance().display_pub.publish = publish
from corvane.velmora_gpt_sdk import notebook_aide

notebook_aide.display_next_cell("x = `1`  # ${y}")
notebook_aide.display_previous_cell("# Title")
print(json.dumps(published))
'''


def test_each_answer_is_shown_once_then_replaced_by_its_data(scenario):
    result = scenario.run(CAPTURE, answers=[accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT]).check()
    published = json.loads(result.lines[-1])
    assert [(p["update"], list(p["transient"])) for p in published] == [
        (False, ["display_id"]), (True, ["display_id"]), (False, ["display_id"]), (True, ["display_id"]),
    ]
    shown_below, replaced_below, shown_above, replaced_above = published
    item = "application/vnd.corvane.answer+json"
    assert set(shown_below["data"]) == set(shown_above["data"]) == {"text/plain", "application/javascript", item}
    assert shown_below["data"]["application/javascript"] == BELOW + "x = \\`1\\`  # \\${y}" + CLOSE
    assert shown_above["data"]["application/javascript"] == ABOVE + "# Title" + CLOSE
    below_id = shown_below["transient"]["display_id"]
    above_id = shown_above["transient"]["display_id"]
    assert below_id != above_id
    assert shown_below["data"][item] == {"cell_type": "code", "text": "x = `1`  # ${y}", "place": "below", "id": below_id}
    assert shown_above["data"][item] == {"cell_type": "markdown", "text": "# Title", "place": "above", "id": above_id}
    assert replaced_below == {**replaced_below, "data": {item: shown_below["data"][item]}, "transient": shown_below["transient"]}
    assert replaced_above == {**replaced_above, "data": {item: shown_above["data"][item]}, "transient": shown_above["transient"]}
