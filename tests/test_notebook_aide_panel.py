"""The code-generation panel, built from real ipywidgets objects: its
widgets, the sample selection, and Submit driving a request over TLS.

The widget toolkit logs an exception raised by a callback instead of
raising it, so callbacks are judged by their effects."""

import pytest

from harness import snapshots
from harness.contract import INSTRUCTIONS, PANEL as LABELS
from harness.kernel import context_prompt, kernel_fixture
from harness.service_log import completions

kernel = kernel_fixture("panel")

WRITE, DEBUG = INSTRUCTIONS["code"], INSTRUCTIONS["debug"]
PROMPT_OPTION, DEBUG_OPTION = LABELS["prompt_option"], LABELS["debug_option"]
ANSWER = "import pandas as pd\nprint(`done`)\n"
GENERAL, GENERAL_AFTER, ERROR_HINT = (
    "Type your code generation query here",
    "Type your code generation query here.",
    "Enter your error response here.",
)

# A panel over the namespace `nb`; its widgets as `drop_down`, `html`,
# `textbox` and `button`.
PANEL = (
    "nb = {'n': 5}\n"
    "notebook_aide.generate_code(nb)\n"
    "box = shown[-1]\n"
    "drop_down, html, textbox, button = box.children\n"
)


@pytest.fixture
def notebook(kernel, tenant):
    """The kernel with a fresh namespace; the engine answers ANSWER."""
    kernel.run(reset=True).check()
    tenant.script("POST", "/get-completion", json={"completion": ANSWER})
    return kernel


@pytest.fixture(scope="module")
def catalogue(kernel):
    return kernel.eval("list(task_catalog.prompts_list.items())",
                       "from corvane.velmora_gpt_sdk import task_catalog")


def test_panel_shows_its_widgets_in_order(notebook, catalogue):
    cell = "value = notebook_aide.generate_code(global_variables={})\nbox = shown[-1]\n" \
           "drop_down, html, textbox, button = box.children\n"
    result = notebook.run(cell, """{
        "value": value,
        "box": type(box).__name__,
        "widgets": [type(w).__name__ for w in box.children],
        "drop_down": [list(drop_down.options), drop_down.description, drop_down.value],
        # The label is shown whole, not cut to the toolkit's label column.
        "label_width": drop_down.style.description_width,
        "html": html.value,
        "textbox": [textbox.value, textbox.placeholder, textbox.description, textbox.rows],
        "button": button.description,
    }""").check()
    assert [d["object"] for d in result.displayed] == ["ipywidgets.widgets.widget_box.VBox"]
    assert result.value == {
        "value": None,
        "box": "VBox",
        "widgets": ["Dropdown", "HTML", "Textarea", "Button"],
        "drop_down": [[PROMPT_OPTION, DEBUG_OPTION] + [title for title, _ in catalogue], "Select Prompt:",
                      PROMPT_OPTION],
        "label_width": "initial",
        "html": "<strong>OR</strong>",
        "textbox": ["", GENERAL, "Query:", 3],
        "button": LABELS["submit"],
    }


# Callbacks of the assistant among those the widgets hold (a dropdown has
# observers of its own).
DESCRIBE_CALLBACK = (
    "import inspect\n"
    "def ours(callbacks):\n"
    "    return [f for f in callbacks if getattr(f, '__module__', None) == notebook_aide.__name__]\n"
    "def describe(f):\n"
    "    return {'name': f.__name__, 'qualname': f.__qualname__, 'module': f.__module__,\n"
    "            'signature': str(inspect.signature(f)), 'doc': f.__doc__, 'defaults': f.__defaults__}\n"
)


def test_callbacks_are_made_per_panel_with_their_names_and_help(notebook):
    cell = PANEL + DESCRIBE_CALLBACK + (
        "observers = ours(drop_down._trait_notifiers['value']['change'])\n"
        "clicks = ours(button._click_handlers.callbacks)\n"
        "notebook_aide.generate_code(nb)\n"
        "other_clicks = shown[-1].children[3]._click_handlers.callbacks\n"
    )
    observers, clicks, fresh, module_names = notebook.eval(
        "[[describe(f) for f in observers], [describe(f) for f in clicks], other_clicks[0] is not clicks[0],"
        " [n for n in ('on_button_clicked', 'update_text_box') if hasattr(notebook_aide, n)]]",
        cell,
    )
    # Each as reviewed in tests/snapshots/notebook_aide.json.
    snapshots.check("notebook_aide", "callbacks", {f["name"]: f for f in observers + clicks})
    assert [[f["name"] for f in observers], [f["name"] for f in clicks]] == [["update_text_box"], ["on_button_clicked"]]
    assert fresh is True and module_names == []


def test_click_handler_is_registered_after_the_panel_is_displayed(notebook):
    cell = DESCRIBE_CALLBACK + (
        "def registered(box):\n"
        "    drop_down, html, textbox, button = box.children\n"
        "    return [len(ours(drop_down._trait_notifiers['value']['change'])),"
        " len(ours(button._click_handlers.callbacks))]\n"
        "seen = []\n"
        "def show(box):\n"
        "    seen.append(registered(box))\n"
        "    shown.append(box)\n"
        "notebook_aide.display = show\n"
        "notebook_aide.generate_code()\n"
        "seen.append(registered(shown[-1]))\n"
    )
    # [observer, click handler] when displayed, then when generate_code returned
    assert notebook.eval("seen", cell) == [[1, 0], [1, 1]]


# Selections in order, and the text area (value, placeholder) after each;
# "typed:" stands for the user typing into the text area.
SELECTIONS = [
    pytest.param(["Read a csv", DEBUG_OPTION, PROMPT_OPTION], id="sample first"),
    pytest.param([DEBUG_OPTION, PROMPT_OPTION, "Drop Columns"], id="debug first"),
    pytest.param(["typed:my own request", DEBUG_OPTION, "Apply PCA", "typed:edited sample", PROMPT_OPTION,
                  "Read a csv"], id="typed text"),
]


@pytest.mark.parametrize("steps", SELECTIONS)
def test_choosing_an_entry_sets_the_text_area(notebook, catalogue, steps):
    samples = dict(catalogue)
    cell, expected = PANEL + "states = []\n", []
    value, placeholder = "", GENERAL
    for choice in steps:
        if choice.startswith("typed:"):
            value = choice[len("typed:"):]
            cell += "textbox.value = %r\n" % value
        else:
            cell += "drop_down.value = %r\n" % choice
            if choice == DEBUG_OPTION:
                placeholder = ERROR_HINT
            elif choice == PROMPT_OPTION:
                placeholder = GENERAL_AFTER
            else:
                value, placeholder = samples[choice], GENERAL_AFTER
        cell += "states.append([textbox.value, textbox.placeholder])\n"
        expected.append([value, placeholder])
    assert notebook.eval("states", cell) == expected


def test_placeholder_has_no_full_stop_until_the_selection_changes(notebook):
    cell = PANEL + "before = textbox.placeholder\ndrop_down.value = %r\ndrop_down.value = %r\n" % (DEBUG_OPTION, PROMPT_OPTION)
    assert notebook.eval("[before, textbox.placeholder]", cell) == [GENERAL, GENERAL_AFTER]


def test_submit_with_debug_code_shows_what_the_answer_prints_and_inserts_nothing(notebook, tenant):
    """The debugging answer's printed text reaches the notebook as a display
    of that text: VS Code's Jupyter extension drops what a widget callback
    prints, but shows what it displays."""
    cell = PANEL + "drop_down.value = %r\ntextbox.value = 'KeyError: 0'\nbutton.click()\n" % DEBUG_OPTION
    result = notebook.run(cell, "'print' in vars(notebook_aide)").check()
    assert completions(tenant) == [{
        "query": context_prompt(variables=["name: n, type: <class 'int'>"], base=DEBUG, query="KeyError: 0"),
        "max_tokens": 1000,
    }]
    assert result.stdout == ""
    assert result.displayed[1:] == [{"data": {"text/plain": "You can try this:\n " + ANSWER + "\n"}}]
    assert result.value is False  # the module's namespace is as it was


def test_debug_submit_leaves_a_print_of_the_modules_own_and_a_failing_request_as_they_were(notebook, tenant):
    cell = (PANEL + "printed = []\nnotebook_aide.print = lambda *args: printed.append(args)\n"
            "drop_down.value = %r\nbutton.click()\n" % DEBUG_OPTION)
    result = notebook.run(cell, "[printed, notebook_aide.print is not print]").check()
    assert result.value == [[["You can try this:\n", ANSWER]], True]
    assert result.stdout == "" and len(result.displayed) == 1
    # The engine's answer has no completion: the click raises (the toolkit
    # logs it), shows nothing, and leaves the module's namespace as it was.
    tenant.clear_scripts()
    tenant.script("POST", "/get-completion", json={"text": "no completion"})
    cell = PANEL + "drop_down.value = %r\nbutton.click()\n" % DEBUG_OPTION
    result = notebook.run(cell, "'print' in vars(notebook_aide)", reset=True).check()
    assert result.value is False
    assert len(result.displayed) == 1 and "You can try this" not in result.stdout


@pytest.mark.parametrize("choice", [PROMPT_OPTION, "Plot column data"])
def test_submit_with_a_sample_inserts_a_code_cell_and_prints_nothing(notebook, tenant, frontend, catalogue, choice):
    cell = PANEL + "drop_down.value = %r\nbutton.click()\n" % choice
    result = notebook.run(cell).check()
    request = dict(catalogue).get(choice, "")
    assert [c["query"] for c in completions(tenant)] == [
        context_prompt(variables=["name: n, type: <class 'int'>"], base=WRITE, query=request)
    ]
    assert result.stdout == ""
    panel, javascript = result.displayed
    assert frontend.cells(javascript["javascript"]) == [("insert_cell_below", "code", ANSWER, True)]


def test_every_click_sends_the_text_area_as_it_is_then(notebook, tenant):
    cell = (
        "notebook_aide.generate_code()\n"
        "drop_down, html, textbox, button = shown[-1].children\n"
        "button.click()\n"
        "textbox.value = '  spaced  '\n"
        "button.click()\n"
    )
    result = notebook.run(cell).check()
    assert [c["query"] for c in completions(tenant)] == [WRITE, WRITE + "  spaced  "]
    assert len(result.javascript) == 2


def test_each_panel_keeps_its_own_namespace_by_reference(notebook, tenant):
    cell = (
        "first_ns, second_ns = {'a': 1}, {'b': 'x'}\n"
        "notebook_aide.generate_code(first_ns)\n"
        "first = shown[-1].children\n"
        "notebook_aide.generate_code(second_ns)\n"
        "second = shown[-1].children\n"
        "second[2].value = 'second panel'\n"
        "second[3].click()\n"
        "first_ns['defined_later'] = 2.5\n"
        "first[3].click()\n"
        "first_ns['late'] = 2.5\n"
        "first[3].click()\n"
    )
    notebook.run(cell).check()
    assert [c["query"] for c in completions(tenant)] == [
        context_prompt(variables=["name: b, type: <class 'str'>"], query="second panel"),
        context_prompt(variables=["name: a, type: <class 'int'>"], query=""),
        context_prompt(variables=["name: a, type: <class 'int'>", "name: late, type: <class 'float'>"], query=""),
    ]


def test_a_failing_click_leaves_the_panel_working(notebook, tenant):
    tenant.clear_scripts()
    tenant.script("POST", "/get-completion", json={"text": "no completion"}, times=1)
    tenant.script("POST", "/get-completion", json={"completion": ANSWER})
    cell = PANEL + "button.click()\nafter_failure = len(shown)\nbutton.click()\n"
    result = notebook.run(cell, "after_failure").check()
    assert result.value == 1  # the panel only: the KeyError inserted nothing
    assert len(completions(tenant)) == 2 and len(result.javascript) == 1


def test_a_namespace_that_is_not_a_dict_is_refused_at_submit_without_a_request(notebook, tenant):
    cell = "notebook_aide.generate_code(['not', 'a', 'dict'])\nbutton = shown[-1].children[3]\nbutton.click()\n"
    result = notebook.run(cell).check()
    assert list(tenant.requests) == []
    assert len(result.displayed) == 1


def test_the_panel_uses_the_module_globals_of_the_moment(notebook):
    cell = (
        "calls = []\n"
        "notebook_aide.prompt_sample_list = {'Only sample': 'the only text'}\n"
        "notebook_aide.generate_code_completion = lambda **kwargs: calls.append(kwargs)\n"
        "notebook_aide.generate_code({})\n"
        "drop_down, html, textbox, button = shown[-1].children\n"
        "drop_down.value = 'Only sample'\n"
        "button.click()\n"
    )
    options, calls = notebook.eval("[list(drop_down.options), calls]", cell)
    assert options == [PROMPT_OPTION, DEBUG_OPTION, "Only sample"]
    assert calls == [{"query": "the only text", "global_variables": {}, "debug_mode": False, "jupyter_mode": True}]
