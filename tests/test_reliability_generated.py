"""Thousands of generated inputs for the two places where any text at all
must come through: ``_decrypt`` (and ``_encrypt`` before it) and the
Javascript that places an answer in a new notebook cell.

``_decrypt`` runs in a fresh interpreter that drives hypothesis itself, so
thousands of examples cost one process.  The cells are made by the notebook
kernel stand-in of ``test_notebook_aide`` in batches and run under node by
its front-end stand-in, one batch per example.
"""

import json
import textwrap

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from harness.kernel import kernel_fixture

DECRYPT_EXAMPLES = 1000  # per property

DECRYPT_DRIVER = r'''
import base64, json, sys, traceback
from hypothesis import given, settings, strategies as st, HealthCheck
from corvane.validation import account_login as m

PREFIX = "corvane:v1:"
EXAMPLES = int(sys.argv[1])
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=False,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                           HealthCheck.data_too_large])


def plain_form(value):
    """What the older plain form gives: base64 of UTF-8, non-strict."""
    try:
        return str(base64.b64decode(value), "utf-8")
    except Exception:
        return value


UTF8_TEXT = st.text(st.characters(blacklist_categories=("Cs",)))
PIECES = st.sampled_from([PREFIX, "corvane:v1", "corvane:v2:", "=", "==", "+", "/", "-", "_", " ", "\n", "\x00",
                          "AAAA", "QUJD", "/w==", "gA==", "\u00e9", "\ud800"])
TEXTS = st.one_of(st.text(), st.lists(st.one_of(PIECES, st.text(max_size=4)), max_size=12).map("".join),
                  st.binary().map(lambda b: base64.b64encode(b).decode("ascii")),
                  st.binary().map(lambda b: PREFIX + base64.b64encode(b).decode("ascii")))


class Weird:
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __format__ = __str__


ANYTHING = st.one_of(TEXTS, st.none(), st.booleans(), st.integers(), st.floats(), st.binary(),
                     st.lists(st.integers(), max_size=3), st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
                     st.just(Weird()), st.just(object()), st.just(bytearray(b"QUJD")), st.just(memoryview(b"QUJD")))


@SETTINGS
@given(text=UTF8_TEXT)
def round_trip(text):
    sealed = m._encrypt(text)
    assert type(sealed) is str and sealed.isascii() and sealed.startswith(PREFIX)
    assert m._decrypt(sealed) == text and type(m._decrypt(sealed)) is str


@SETTINGS
@given(text=UTF8_TEXT, cut=st.integers(0, 200), flip=st.integers(0, 10**6), junk=st.text(max_size=3))
def damaged_forms_come_back_unchanged(text, cut, flip, junk):
    sealed = m._encrypt(text)
    body = bytearray(base64.b64decode(sealed[len(PREFIX):]))
    at = flip % len(body)
    body[at] ^= 1 + flip % 255
    for damaged in (sealed[: len(PREFIX) + cut % (len(sealed) - len(PREFIX))], sealed + junk if junk else sealed + "A",
                    PREFIX + base64.b64encode(bytes(body)).decode("ascii"), sealed.replace(PREFIX, "corvane:v1: ")):
        if damaged == sealed:
            continue
        assert m._decrypt(damaged) is damaged


@SETTINGS
@given(value=ANYTHING)
def never_raises_and_follows_the_plain_form(value):
    opened = m._decrypt(value)
    if isinstance(value, str) and value.startswith(PREFIX):
        assert opened is value  # never made with this key
    else:
        expected = plain_form(value)
        if expected is value:
            assert opened is value
        else:
            assert opened == expected and type(opened) is str


failures = {}
for prop in (round_trip, damaged_forms_come_back_unchanged, never_raises_and_follows_the_plain_form):
    try:
        prop()
    except BaseException as exc:
        failures[prop.__name__] = traceback.format_exc()[-3000:]
print("RESULTS " + json.dumps({"failures": failures}))
'''


def test_decrypt_never_raises_and_opens_whatever_encrypt_made(scenario):
    home = scenario.root / "home"
    home.mkdir()
    (scenario.root / "decrypt.py").write_text(DECRYPT_DRIVER, encoding="utf-8")
    run = scenario.run(script=scenario.root / "decrypt.py", args=[str(DECRYPT_EXAMPLES)], timeout=240,
                       env={"HOME": home}).check()
    (line,) = [line for line in run.lines if line.startswith("RESULTS ")]
    report = json.loads(line[len("RESULTS "):])
    assert report["failures"] == {}, "\n\n".join(report["failures"].values())


# ---- new cells ------------------------------------------------------------------------------

CELL_OF = {
    "display_next_cell": ("insert_cell_below", "code"),
    "display_previous_cell": ("insert_cell_above", "markdown"),
}
FRAGMENTS = st.sampled_from(["`", "\\", "$", "{", "}", "${", "\\${", "$${", "\\`", "\r", "\n", "\r\n", "\u2028",
                             "\u2029", "\\n", "\\u{41}", "\\x41", "\\0", "\\", "'", '"', "```", "</script>",
                             "\U0001f600", "\x00", "\x1b", "a", " "])
# Surrogate code points are left out: they are no text a notebook can hold,
# and a high one followed by a low one is one character in Javascript.
TEXT = st.text(st.characters(blacklist_categories=("Cs",)))
PAYLOADS = st.one_of(TEXT, st.lists(st.one_of(FRAGMENTS, TEXT.filter(lambda t: len(t) <= 3)), max_size=30).map("".join))
BATCHES = st.lists(st.tuples(st.sampled_from(list(CELL_OF)), PAYLOADS), min_size=20, max_size=40)


kernel = kernel_fixture("generated-cells")
BATCH = textwrap.dedent("""
    for function, payload in batch:
        getattr(notebook_aide, function)(payload)
    """)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(batch=BATCHES)
def test_every_generated_answer_arrives_in_its_new_cell_character_for_character(kernel, frontend, batch):
    result = kernel.run("batch = %r\n%s" % (batch, BATCH), reset=True).check()
    sources = result.javascript
    assert len(sources) == len(batch) and result.stdout == ""
    # One script, as if the front end ran the displays one after the other.
    cells = frontend.cells("\n".join(sources))
    assert cells == [(*CELL_OF[function], payload, True) for function, payload in batch]
