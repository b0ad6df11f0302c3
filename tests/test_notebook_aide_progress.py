"""The live line a request shows while it is out: what the asking cell is
shown (the stage the tenant service reports, the seconds so far), that the
line is finished when the answer lands, the call fails or the user
interrupts it, that its threads end, and the panel's line in its own box.

The engine's answers are delayed so that the line has time to show; the
progress stream is a script of the route's events (a service without the
route answers 404: the seconds alone)."""

import json
import re
import signal
import threading
import time

import pytest

from harness.contract import PROGRESS
from harness.kernel import kernel_fixture
from tenant_service import progress as service_progress

kernel = kernel_fixture("progress")

PROGRESS_MIME = PROGRESS["mime_type"]
PROGRESS_PATH = "/get-completion/progress"
ANSWER = "print('answered')\n"
# Long enough for the line to show "· 1 s" (it shows first after 0.2 s).
DELAY = 1.5
WAITING = "waiting for the answer"

# Waits, up to 5 s, until no thread of the line is left; their names if some are.
THREADS_LEFT = (
    "import threading, time\n"
    "def threads_left():\n"
    "    end = time.monotonic() + 5\n"
    "    while True:\n"
    "        names = [t.name for t in threading.enumerate() if t.name.startswith('corvane-progress')]\n"
    "        if not names or time.monotonic() > end:\n"
    "            return names\n"
    "        time.sleep(0.05)\n"
)


def events(*items):
    """A progress stream of these events, as the route sends them."""
    return "".join("data: %s\n\n" % (item if isinstance(item, str) else json.dumps(item)) for item in items)


@pytest.fixture
def notebook(kernel, tenant):
    kernel.run(reset=True).check()
    return kernel


def lines_of(result):
    """The line's displays: (its text, the options given) for each showing
    and renewal, and the display that finished it (or None)."""
    shown = [(p["data"].get("text/plain"), p["options"]) for p in result.progress]
    finished = result.progress[-1] if result.progress and PROGRESS_MIME in result.progress[-1]["data"] and \
        result.progress[-1]["data"][PROGRESS_MIME].get("done") else None
    return (shown[:-1] if finished else shown), finished


def text_and_seconds(text):
    """"corvane: <what> · <n> s" as (what, n)."""
    assert text.startswith("corvane: ") and text.endswith(" s"), text
    what, _, seconds = text[len("corvane: "):-2].rpartition(" \u00b7 ")
    return what, int(seconds)


STAGES = [
    # the operation, the progress stream (None: no route), what the line says once it is read
    ("optimize_code('x = 1')", None, WAITING),
    ("generate_markdown('x = 1', jupyter_mode=False)",
     events({"stage": "sent"}, {"stage": "writing", "tokens": 212}), "the model is writing (212 tokens)"),
    ("generate_code_completion('a plot')", events({"stage": "checking"}), "checking the answer"),
    ("generate_code_completion('a plot', jupyter_mode=False)",
     events({"stage": "writing", "tokens": 1}, {"stage": "repairing", "repair": 1, "of": 2}),
     "repairing the answer (1 of 2)"),
    # What the service sends is never shown as it came: an unknown stage, a
    # count that is not a whole number and lines that are no JSON are passed over.
    ("optimize_code('x = 1', jupyter_mode=False)",
     events("not json", {"stage": "writing", "tokens": "<b>lots</b>"}, {"stage": "<script>x()</script>"},
            {"stage": "writing", "tokens": -3}, "{broken"),
     "the model is writing"),
]


@pytest.mark.parametrize("call, stream, says", STAGES,
                         ids=["no progress route", "writing", "checking", "repairing", "hostile events"])
def test_the_asking_cell_shows_the_stage_and_the_seconds_until_the_answer_lands(notebook, tenant, call, stream,
                                                                                 says):
    tenant.script("POST", "/get-completion", json={"completion": ANSWER}, delay=DELAY)
    if stream is None:
        # A service older than the route.
        tenant.script("GET", PROGRESS_PATH, status=404, json={"detail": "Not Found"})
    else:
        tenant.script("GET", PROGRESS_PATH, body=stream, headers={"Content-Type": "text/event-stream"})
    result = notebook.run(THREADS_LEFT + "value = notebook_aide." + call, "[value, threads_left()]").check()

    shown, finished = lines_of(result)
    assert shown, result.progress
    whats, seconds = zip(*(text_and_seconds(text) for text, _ in shown))
    # Shown at once, renewed as the seconds grow, and saying the stage once read.
    assert seconds[0] == 0 and seconds[-1] >= 1 and list(seconds) == sorted(seconds)
    assert whats[-1] == says
    if stream is None:
        assert set(whats) == {WAITING}
    display_id = shown[0][1]["display_id"]
    assert [options for _, options in shown] == [{"raw": True, "display_id": display_id}] + [
        {"raw": True, "display_id": display_id, "update": True}] * (len(shown) - 1)
    for data in (p["data"] for p in result.progress[:-1]):
        item = data[PROGRESS_MIME]
        assert (item["id"], item["text"]) == (display_id, data["text/plain"])
        assert "<b>lots" not in json.dumps(data) and "<script>x()" not in json.dumps(data)

    # Finished under the same id, before the answer was delivered; then the
    # threads are gone.
    assert finished is not None and finished["options"] == {"raw": True, "display_id": display_id, "update": True}
    assert finished["data"] == {PROGRESS_MIME: {"id": display_id, "done": True}, "text/html": ""}
    value, threads = result.value
    assert threads == []
    if "jupyter_mode=False" in call:
        assert value == ANSWER
    else:
        assert len(result.javascript) == 1

    # The progress was asked for with the engine request's own login.
    [posted] = tenant.requests.find("POST", "/get-completion")
    asked = tenant.requests.find("GET", PROGRESS_PATH)
    assert asked and {r.header("Authorization") for r in asked} == {posted.header("Authorization")}


def writing_slowly(query, max_tokens):
    """An engine that writes its answer in steps, as a model does, reporting
    its tokens to the request's progress."""
    job = service_progress.current()
    for _ in range(6):
        time.sleep(0.25)
        job.token(7)
    return ANSWER


def test_the_line_follows_the_progress_as_the_service_streams_it(notebook, tenant):
    tenant.engine = writing_slowly
    result = notebook.run(THREADS_LEFT + "value = notebook_aide.optimize_code('x = 1', jupyter_mode=False)",
                          "[value, threads_left()]").check()

    shown, finished = lines_of(result)
    whats = [text_and_seconds(text)[0] for text, _ in shown]
    tokens = [int(n) for n in re.findall(r"^the model is writing \((\d+) tokens\)$", "\n".join(whats), re.M)]
    # The count grows as the events come, renewed in place.
    assert len(set(tokens)) >= 2 and tokens == sorted(tokens), whats
    assert finished is not None and result.value == [ANSWER, []]


def test_outside_a_kernel_no_line_is_shown_and_no_progress_asked_for(notebook, tenant):
    tenant.script("POST", "/get-completion", json={"completion": ANSWER}, delay=DELAY)
    cell = (
        "import IPython\n"
        "kernel_shell, IPython.get_ipython = IPython.get_ipython, lambda: None\n"
        "try:\n"
        "    value = notebook_aide.optimize_code('x = 1', jupyter_mode=False)\n"
        "finally:\n"
        "    IPython.get_ipython = kernel_shell\n"
    )
    outside = notebook.run(cell, "value").check()

    assert (outside.progress, outside.value, outside.stdout) == ([], ANSWER, "")
    assert tenant.requests.find("GET", PROGRESS_PATH) == []


@pytest.mark.parametrize("ending", ["the engine fails", "the user interrupts"])
def test_the_line_is_finished_when_the_call_fails_or_is_interrupted(notebook, tenant, ending):
    if ending == "the engine fails":
        tenant.script("POST", "/get-completion", status=500, body="engine down", delay=DELAY, times=1)
    else:
        # Far longer than the test waits: only the interrupt ends it.
        tenant.script("POST", "/get-completion", json={"completion": ANSWER}, delay=30, times=1)
        threading.Timer(DELAY, notebook.process.send_signal, [signal.SIGINT]).start()
    tenant.script("GET", PROGRESS_PATH, body=events({"stage": "writing", "tokens": 3}))
    result = notebook.run(THREADS_LEFT + "notebook_aide.optimize_code('x = 1')")
    threads = notebook.eval("threads_left()")

    assert result.error["type"] == ("HTTPError" if ending == "the engine fails" else "KeyboardInterrupt")
    shown, finished = lines_of(result)
    assert shown and finished is not None and threads == []
    assert finished["options"]["display_id"] == shown[0][1]["display_id"]
    assert result.displayed == []

    # The login is kept: the next request is answered.
    tenant.script("POST", "/get-completion", json={"completion": ANSWER})
    assert notebook.eval("notebook_aide.optimize_code('x = 1', jupyter_mode=False)") == ANSWER


def test_the_panel_shows_its_line_in_its_own_box_while_submit_waits(notebook, tenant):
    tenant.script("POST", "/get-completion", json={"completion": ANSWER}, delay=DELAY)
    tenant.script("GET", PROGRESS_PATH, body=events({"stage": "writing", "tokens": 40}))
    cell = (
        THREADS_LEFT
        + "notebook_aide.generate_code({})\n"
        "box = shown[-1]\n"
        "button = box.children[3]\n"
        "lines, children = [], []\n"
        "def follow(change):\n"
        "    children.append([type(w).__name__ for w in change['new']])\n"
        "    for w in change['new'][4:]:\n"
        "        w.observe(lambda c: lines.append([o['data']['text/plain'] for o in c['new']]), names='outputs')\n"
        "box.observe(follow, names='children')\n"
        "button.click()\n"
    )
    result = notebook.run(cell, "[lines, children, [type(w).__name__ for w in box.children], threads_left()]")
    lines, children, after, threads = result.check().value

    panel = ["Dropdown", "HTML", "Textarea", "Button"]
    assert children == [panel + ["Output"], panel] and after == panel and threads == []
    assert lines and all(len(texts) == 1 for texts in lines)
    what, seconds = text_and_seconds(lines[-1][0])
    assert what == "the model is writing (40 tokens)" and seconds >= 1
    # Nothing of it in the cell; the answer went below the panel's cell.
    assert result.progress == [] and len(result.javascript) == 1
