"""Answers placed in the notebook as new cells: the Javascript the assistant
displays, and what the front end does with it (run under node against a
stand-in for ``Jupyter.notebook``)."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from harness.cells import CELL_OF, NASTY, PAYLOADS, source_of
from harness.kernel import kernel_fixture

BELOW = "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`"
ABOVE = "\n        var code_cell = Jupyter.notebook.insert_cell_above('markdown');\n        code_cell.set_text(`"
CLOSE = "`);\n        code_cell.focus_cell();\n    "


kernel = kernel_fixture("cells")


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
def test_fixed_texts_around_the_payload(kernel):
    assert (len(BELOW), len(ABOVE), len(CLOSE)) == (97, 101, 40)
    assert source_of(kernel, "display_next_cell", "'x = 1'") == BELOW + "x = 1" + CLOSE
    assert source_of(kernel, "display_previous_cell", "markdown='# Title'") == ABOVE + "# Title" + CLOSE
    assert source_of(kernel, "display_next_cell", "code=''") == BELOW + CLOSE


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
@pytest.mark.parametrize("payload, written", [
    ("a`b`", "a\\`b\\`"),
    ("print('a\\nb')", "print('a\\\\nb')"),
    ("${x} and $x and $ {y}", "\\${x} and $x and $ {y}"),
    ("\\${x}", "\\\\\\${x}"),
    ("line 1\r\nline 2\rline 3\n", "line 1\\r\nline 2\\rline 3\n"),
    ("\u2028\u2029é", "\u2028\u2029é"),
])
def test_payload_is_escaped_for_a_template_literal(kernel, payload, written):
    assert source_of(kernel, "display_next_cell", repr(payload)) == BELOW + written + CLOSE


@pytest.mark.parametrize("payload_expr, text", [
    ("5", "5"),
    ("None", "None"),
    ("[1, '`']", "[1, '\\`']"),
    ("type('Shown', (), {'__format__': lambda self, fmt: 'formatted ${' + fmt + '}', '__str__': lambda self: 'str'})()",
     "formatted \\${}"),
])
def test_a_payload_that_is_not_text_is_inserted_as_its_formatted_text(kernel, payload_expr, text):
    assert source_of(kernel, "display_previous_cell", payload_expr) == ABOVE + text + CLOSE


def test_javascript_and_display_are_looked_up_at_each_call(kernel):
    code = (
        "calls = []\n"
        "notebook_aide.Javascript = lambda source: calls.append(('Javascript', source)) or 'made'\n"
        "notebook_aide.display = lambda obj, **options: calls.append(('display', obj)) or 'ignored'\n"
        "value = notebook_aide.display_next_cell('x')\n"
    )
    assert kernel.run(code, "[value, calls]", reset=True).check().value == [
        None, [["Javascript", BELOW + "x" + CLOSE], ["display", "made"]]
    ]


@pytest.mark.parametrize("code, error", [
    ("notebook_aide.display_next_cell(type('Bad', (), {'__format__': lambda self, fmt: 1 / 0})())",
     "ZeroDivisionError"),
    ("notebook_aide.Javascript = None\nnotebook_aide.display_previous_cell('x')", "TypeError"),
    ("notebook_aide.display_next_cell(markdown='x')", "TypeError"),
    ("notebook_aide.display_previous_cell()", "TypeError"),
])
def test_errors_reach_the_caller_and_nothing_is_displayed(kernel, code, error):
    result = kernel.run(code, reset=True)
    assert result.error and result.error["type"] == error
    assert result.displayed == []


@pytest.mark.parametrize("function", list(CELL_OF))
@pytest.mark.parametrize("payload", NASTY, ids=[repr(p)[:30] for p in NASTY])
def test_new_cell_receives_the_payload_character_for_character(kernel, frontend, function, payload):
    source = source_of(kernel, function, repr(payload))
    insert, cell_type = CELL_OF[function]
    assert frontend.cells(source) == [(insert, cell_type, payload, True)]


@settings(max_examples=300, deadline=None)
@given(payload=PAYLOADS, function=st.sampled_from(list(CELL_OF)))
def test_generated_payloads_arrive_unchanged(kernel, frontend, payload, function):
    source = source_of(kernel, function, repr(payload))
    insert, cell_type = CELL_OF[function]
    assert frontend.cells(source) == [(insert, cell_type, payload, True)]
