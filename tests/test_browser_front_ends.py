"""What the assistant does the same way in every front end, checked in each
(``front_end``, harness.front_ends: the classic Notebook, JupyterLab 4,
Notebook 7 and VS Code), each in Debian's chromium driven with Playwright:
the demo notebook's answers land as new focused cells next to the cell that
asked, an answer that arrives while the user types elsewhere leaves the
keyboard where it is, debug mode prints its fix, Run All puts every answer
next to its cell, a request that is out shows a live line with a Stop that
interrupts it.  What a front end does its own way is in its own file
(test_browser.py, test_browser_lab.py, test_browser_vscode.py).

The engine answers with texts that a template literal or a careless
escaping would change (``harness.scripted_engine``).  Screenshots of each
step go to build/screenshots/ (classic) and build/screenshots/<front end>/.
"""

from __future__ import annotations

import json
import re
import shutil
from collections import Counter
from pathlib import Path

import pytest

pytestmark = pytest.mark.browser

pytest.importorskip("playwright.sync_api", reason="Playwright (PyPI playwright) is not installed")

from harness import browser as web  # noqa: E402

if web.CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)

from harness import scripted_engine as scripted  # noqa: E402
from harness.front_ends import IMPORT, LANDING, NOTEBOOK as NOTEBOOK_NAME, RUN_ALL, SLOW_ASK, SLOWLY  # noqa: E402
from harness.pages import saved_outputs  # noqa: E402
from harness.pages.vscode import WAIT_S  # noqa: E402
from harness.processes import wait_for  # noqa: E402

# The picture of an answer landing that the README shows: made here, by the
# run that checks that answer in JupyterLab, so that it shows what the
# product does now.
README_PICTURE = Path(__file__).resolve().parent.parent / "docs" / "images" / "answer-in-jupyterlab.png"
ANSWER_ITEM = "application/vnd.corvane.answer+json"

OPTIMIZE, MARKDOWN, COMPLETION = scripted.CELL_ANSWERS
# How the cell that asks is run in each front end: the classic Notebook's
# Ctrl+Enter; JupyterLab's and Notebook 7's Ctrl+Enter, Shift+Enter (which
# selects the next cell before the answer comes) and the toolbar's run
# button; VS Code's Shift+Enter (its web build binds Ctrl+Enter to inserting
# a cell).
LAB_RUNS = [
    ("Control+Enter", OPTIMIZE),
    ("Control+Enter", MARKDOWN),
    ("Control+Enter", COMPLETION),
    ("Shift+Enter", OPTIMIZE),
    ("Shift+Enter", MARKDOWN),
    ("run button", COMPLETION),
]
ANSWER_RUNS = (
    [("classic", "Control+Enter", answer) for answer in scripted.CELL_ANSWERS]
    + [(lab, how, answer) for lab in ("jupyterlab4", "notebook7") for how, answer in LAB_RUNS]
    + [("vscode", "Shift+Enter", answer) for answer in scripted.CELL_ANSWERS]
)


def _called(call: str) -> str:
    return call.split("(")[0].split(".")[-1]


def _how(how: str) -> str:
    return how.replace("Control", "ctrl").replace("+", "-").replace(" ", "-").lower()


# Each case names its front end, and the front end comes last: with the
# cases' scope, pytest runs the cases of one front end together with that
# front end's other tests (one start of it), in their order.
@pytest.mark.parametrize(
    "case, front_end",
    [((front_end, how, *answer), front_end) for front_end, how, answer in ANSWER_RUNS],
    ids=["%s-%s-%s" % (front_end, _called(answer[0]), _how(how)) for front_end, how, answer in ANSWER_RUNS],
    indirect=["front_end"],
    scope="session",
)
def test_answer_becomes_a_new_focused_cell_next_to_the_cell_run(case, front_end):
    _, how, call, cell_type, place, answer = case
    page = front_end.page
    ran = page.index_of(call)
    before = page.cells()
    if how == "run button":
        page.run_with_button(ran, cells_after=len(before) + 1)
    else:
        page.run(ran, how, cells_after=len(before) + 1)
    new, asked = (ran + 1, ran) if place == "below" else (ran, ran + 1)
    shot = page.screenshot("03-%s-%s" % (_called(call), _how(how)), new)
    page.check_new_cell(before, new, cell_type, answer)
    assert scripted.FRAME_DESCRIPTION in front_end.completion_queries()[-1]
    # The cell that asked keeps the answer as data, which the front end
    # shows as nothing.
    wait_for(lambda: [ANSWER_ITEM] in page.output_types(asked), WAIT_S, "the answer's data in its cell")
    assert page.output_errors() == []
    if front_end.name == "jupyterlab4" and call == OPTIMIZE[0] and how == "Control+Enter" and shot:
        # Replaced whole: a build reading the tree meanwhile never sees half a picture.
        partial = README_PICTURE.with_suffix(".partial")
        shutil.copyfile(shot, partial)
        partial.replace(README_PICTURE)


# What the user types into another cell while an answer is on its way, as
# the user who found the fault did: far more than the answer's wait takes.
TYPED = "# Compute the median price per region " + "HIJKLMNOPQRSTUVWXYZ abcdefghij 0123456789 " * 8
KEY_DELAY_MS = 40
TYPED_AFTER = 16  # characters typed once the answer is in
RUN_KEYS = {"jupyterlab4": "Control+Enter", "notebook7": "Control+Enter", "vscode": "Shift+Enter"}
LANDING_CASES = [("jupyterlab4", "code"), ("jupyterlab4", "markdown"), ("notebook7", "code"), ("vscode", "code")]
LANDING_ASKS = {"code": SLOW_ASK, "markdown": 'notebook_aide.generate_markdown("print(%r)", globals())' % SLOWLY}


def _type_while_it_lands(page, cell: int, count: int) -> str:
    """Clicks into cell ``cell`` and types steadily until the notebook holds
    more than ``count`` cells, then types on a little; returns what was typed."""
    page.click_editor(cell)
    keyboard = page.page.keyboard
    typed = TYPED[:8]
    keyboard.type(typed, delay=KEY_DELAY_MS)
    while page.count() == count:
        assert len(typed) < len(TYPED) - TYPED_AFTER, "the answer did not land while the user typed"
        chunk = TYPED[len(typed):len(typed) + 2]
        keyboard.type(chunk, delay=KEY_DELAY_MS)
        typed += chunk
    after = TYPED[len(typed):len(typed) + TYPED_AFTER]
    keyboard.type(after, delay=KEY_DELAY_MS)
    return typed + after


@pytest.mark.parametrize(
    "case, front_end",
    [(case, case[0]) for case in LANDING_CASES],
    ids=["%s-%s" % case for case in LANDING_CASES],
    indirect=["front_end"],
    scope="session",
)
def test_typing_in_another_cell_while_an_answer_lands_stays_in_that_cell(case, front_end):
    """The user asks, clicks into the (empty) cell below and types on while
    the answer is on its way: the answer lands next to the cell that asked,
    above the cell typed in, and takes neither the selection nor the
    keyboard.  Every character typed before and after it landed is in that
    cell, in order; the answer's cell holds the answer alone and was marked."""
    _, kind = case
    if front_end.name == "vscode":
        page = front_end.open(LANDING)
        if not page.cells()[0]["ran"]:
            assert page.cells()[0]["text"] == IMPORT
            page.run(0)
        ask = page.index_of(SLOW_ASK)
        assert page.cells()[ask + 1]["text"] == ""
    else:
        page = front_end.page
        original = page.count()
        ask = page.insert_code_cell_below(original - 1, LANDING_ASKS[kind])
        page.insert_code_cell_below(ask, "")
    before = page.cells()
    page.watch_marks()
    typed = page.run(ask, RUN_KEYS[front_end.name], during=lambda: _type_while_it_lands(page, ask + 1, len(before)))
    page.screenshot("17-typed-while-a-%s-answer-landed" % kind)

    new, typed_in = (ask + 1, ask + 2) if kind == "code" else (ask, ask + 2)
    answer = ("code", scripted.CODE) if kind == "code" else ("markdown", scripted.EXPLANATION)
    expected = [(c["type"], c["text"]) for c in before]
    expected[ask + 1] = ("code", typed)
    expected.insert(new, answer)
    try:  # VS Code's notebook reports the last keys' text a moment later
        wait_for(lambda: page.texts() == expected, 10, "the notebook to hold what was typed")
    except TimeoutError:
        pass
    assert page.texts() == expected
    assert page.cells()[new]["outputs"] == [] and not page.cells()[new]["ran"]
    assert page.typing_in(typed_in)
    assert page.marked() == [new]
    if front_end.name != "vscode":
        # The notebook as the other tests know it.
        page.delete_cells(ask, ask + 3)
        page.wait_for_count(original)


@pytest.mark.parametrize("front_end", ["classic", "vscode"], indirect=True)
def test_debug_mode_prints_the_fix_and_inserts_nothing(front_end):
    page = front_end.page
    ran = page.index_of("debug_mode=True")
    before = page.texts()
    page.run(ran)
    page.settle()
    page.screenshot("04-debug-mode", ran)
    assert page.stream_text(ran) == "You can try this:\n " + scripted.FIX + "\n"
    assert page.texts() == before
    assert "Debug the below given error and tell me how I can resolve it: \n: KeyError: 'revenue'" in (
        front_end.completion_queries()[-1]
    )


@pytest.mark.parametrize("front_end", ["jupyterlab4", "notebook7", "vscode"], indirect=True)
def test_run_all_puts_every_answer_next_to_its_cell(front_end):
    page = front_end.open(RUN_ALL)
    before = page.cells()
    page.run_all(cells_after=len(before) + 3)
    page.settle()
    page.screenshot("05-run-all", page.index_of("notebook_aide.generate_markdown("))
    after = page.texts()
    optimize = page.index_of("notebook_aide.optimize_code(")
    markdown = page.index_of("notebook_aide.generate_markdown(")
    completion = page.index_of('notebook_aide.generate_code_completion("total revenue')
    assert after[optimize + 1] == ("code", scripted.OPTIMIZED)
    assert after[markdown - 1] == ("markdown", scripted.EXPLANATION)
    assert after[completion + 1] == ("code", scripted.CODE)
    rest = [t for i, t in enumerate(after) if i not in (optimize + 1, markdown - 1, completion + 1)]
    assert rest == [(c["type"], c["text"]) for c in before]
    assert page.stream_text(page.index_of("debug_mode=True")) == "You can try this:\n " + scripted.FIX + "\n"

    # The saved file gives every cell its own count: the cells that ran the
    # counts of their runs, in order; the inserted answers, which never ran, none.
    page.save()
    saved = json.loads((front_end.notebooks / RUN_ALL).read_text(encoding="utf-8"))["cells"]
    assert [("markdown" if c["cell_type"] == "markdown" else "code", "".join(c["source"])) for c in saved] == after
    inserted = {optimize + 1, completion + 1}
    counts = [(i, c.get("execution_count")) for i, c in enumerate(saved) if c["cell_type"] == "code"]
    assert [n for i, n in counts if i in inserted] == [None, None], counts
    ran = [n for i, n in counts if i not in inserted]
    assert None not in ran and ran == sorted(ran) and len(set(ran)) == len(ran), counts


# ---- the live line of a request that is out -------------------------------------

PROGRESS_ITEM = "application/vnd.corvane.progress+json"
# The docs' picture of the line, made by the JupyterLab run.
LINE_PICTURE = README_PICTURE.with_name("live-line-in-jupyterlab.png")
# How long the engine takes over the answer the line is watched for; long
# enough for the seconds to be seen growing.
WAITED_SECONDS = 3.5
WAITED = "# answered after a wait\n"
RUN_KEYS = {"classic": "Control+Enter", "jupyterlab4": "Control+Enter", "notebook7": "Control+Enter",
            "vscode": "Shift+Enter"}


def _seconds_of(text: str) -> int:
    found = re.search(r"\u00b7 (\d+) s", text)
    assert found and text.startswith("corvane: "), text
    return int(found.group(1))


def _saved_lines(front_end) -> list:
    """The outputs of the live line in the saved demo notebook."""
    page = front_end.page
    page.save()
    # The demo notebook, by its page's name for it.
    path = front_end.notebooks / (page.name if front_end.name == "vscode" else getattr(page, "path", NOTEBOOK_NAME))
    return [output for _, output in saved_outputs(path) if PROGRESS_ITEM in output.get("data", {})]


@pytest.mark.parametrize("front_end", list(RUN_KEYS), indirect=True)
def test_a_request_out_shows_a_live_line_that_is_gone_with_the_answer_and_not_saved(front_end):
    page = front_end.page
    ran = page.index_of(OPTIMIZE[0])
    count = page.count()
    front_end.service.script("POST", "/get-completion", json={"completion": WAITED}, delay=WAITED_SECONDS, times=1)
    seen = []

    def watch_the_line():
        # Every text it shows until two different seconds have been seen.
        wait_for(lambda: seen.extend(page.live_lines()) or len({_seconds_of(t) for t in seen}) >= 2, WAIT_S,
                 "the live line to show its seconds growing")
        return page.screenshot("20-live-line", ran)

    shot = page.run(ran, RUN_KEYS[front_end.name], cells_after=count + 1, during=watch_the_line)
    seconds = [_seconds_of(t) for t in seen]
    assert seconds == sorted(seconds) and seconds[-1] > seconds[0]

    # Gone once the answer has landed, and nothing of it saved (VS Code lets
    # no extension take an output away: there the finished item stays, empty).
    wait_for(lambda: page.live_lines() == [], WAIT_S, "the live line to go")
    assert page.texts()[ran + 1] == ("code", WAITED)
    page.screenshot("21-line-gone", ran)
    saved = _saved_lines(front_end)
    if front_end.name == "vscode":
        assert all(o["data"][PROGRESS_ITEM].get("done") is True and not o["data"].get("text/html") for o in saved)
    else:
        assert saved == []
    assert page.output_errors() == []
    if front_end.name == "jupyterlab4" and shot:
        partial = LINE_PICTURE.with_suffix(".partial")
        shutil.copyfile(shot, partial)
        partial.replace(LINE_PICTURE)


def _interrupted(front_end, index: int) -> bool:
    page = front_end.page
    if front_end.name == "vscode":
        return ["application/vnd.code.notebook.error"] in page.output_types(index)
    return any(output["output_type"] == "error" for output in page.cells()[index]["outputs"])


@pytest.mark.parametrize("front_end", list(RUN_KEYS), indirect=True)
def test_stop_on_the_line_interrupts_the_wait_and_the_next_request_is_answered(front_end):
    page = front_end.page
    ran = page.index_of(OPTIMIZE[0])
    count = page.count()
    # Far longer than any wait of the test: only Stop ends it.
    waiting = front_end.service.script("POST", "/get-completion", json={"completion": WAITED}, delay=120, times=1)

    def stop():
        wait_for(lambda: page.live_lines(), WAIT_S, "the live line")
        # Stopped while the engine works on it (on a busy machine the line
        # can show while the token check before it is still on its way).
        wait_for(lambda: waiting.hits, WAIT_S, "the engine request to be out")
        page.screenshot("22-before-stop", ran)
        page.stop_line()

    page.run(ran, RUN_KEYS[front_end.name], during=stop)
    wait_for(lambda: _interrupted(front_end, ran), WAIT_S, "the cell to end in an interrupt")
    wait_for(lambda: page.live_lines() == [], WAIT_S, "the live line to go")
    page.screenshot("23-stopped", ran)
    assert page.count() == count

    # The login is kept: asked again, the request is answered (a new cell
    # holding the answer; where it goes is the answer tests' subject).
    before = page.texts()
    if front_end.name == "vscode":
        # After the click into the output's webview, the arrow keys that
        # select a cell once ran another cell of the notebook: the cell's
        # editor is clicked instead, and Shift+Enter runs it from there.
        page.click_editor(ran)
        page.page.keyboard.press("Shift+Enter")
        page.wait_for_count(count + 1)
    else:
        page.run(ran, RUN_KEYS[front_end.name], cells_after=count + 1)
    assert Counter(page.texts()) - Counter(before) == Counter([("code", scripted.OPTIMIZED)])
    assert page.live_lines() == []
