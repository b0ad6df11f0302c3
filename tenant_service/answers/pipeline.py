"""The answer pipeline: the model asked, its answer shaped, code answers
checked on stand-ins, mended without the model where a rule knows how, sent
back to the model with what went wrong, and the best candidate given."""

from __future__ import annotations

from typing import Optional, Sequence

from .. import progress
from ..caution import caution_line
from ..check import Verdict, check_code, untrusted
from ..request import Request, parse_request
from .blanks import fill_blanks, filled_frame_note
from .facts import repair_facts
from .faults import FAULT_RULES
from .left_out import LEFT_OUT_RULES, _similar_frame_instead, _uses, left_out
from .notebook import Notebook
from .prompts import MAX_ANSWER_TOKENS, SYSTEM_PROMPTS, undescribed_names, user_message
from .rules import Given, _first_mend, _tried
from .shaping import NO_CODE, shape_answer
from .when_it_runs import WHEN_IT_RUNS_RULES, on_the_frame_named

# The rules the pipeline tries, each table in its order: on a fault the
# check found, on code that runs, on code that runs but leaves out what was
# asked.  Each is called with the code and a ``Given``.
_MENDERS = FAULT_RULES
_WHEN_IT_RUNS = WHEN_IT_RUNS_RULES
_LEFT_OUT_MENDERS = LEFT_OUT_RULES

FRESH_REPAIR = "Mind: code that {problem} is wrong here. {facts}"
REPAIR_MESSAGE = (
    "Run on a copy of the notebook's data, that code failed: {problem}. {facts}"
    "Answer with the whole corrected code only: Python, runnable as it stands, no explanation."
)


_FAILED_NOTE = "# Not checked: on stand-ins of the notebook's data this code "
_TRIED = "tried something a notebook answer must not do"
NOT_RUN = ("# Not run: no sandbox to run code in where this was checked, so it was only read, not tried on "
           "stand-ins of the notebook's data.\n")
TOO_DEEP = "# Not given: the model's answer is nested too deeply to be read safely.\n"


def _failed_note(problem: str) -> str:
    # One comment line, whatever the error message holds (several lines, a
    # long repr, control characters): the cell must still run.
    return _FAILED_NOTE + "%s.\n" % untrusted(problem, 160)


def _unchecked_note(names: Sequence[str]) -> str:
    return ("# Not run on stand-ins: the notebook's description leaves out %s (names with an underscore are not "
            "described), so its columns are unknown.\n" % ", ".join("`%s`" % n for n in names))


class AnswerPipeline:
    """What every model engine does around its model (a mixin: an engine
    gives ``chat``; ``messages`` and ``max_answer_tokens`` may be its own).

    ``check`` is the checking function (``check.check_code``; None: code
    answers are shaped but not run), ``repairs`` the number of times a
    rejected code answer goes back to the model.
    """

    max_answer_tokens = MAX_ANSWER_TOKENS
    check = staticmethod(check_code)
    repairs = 2
    fresh_last_repair = True

    def chat(self, messages: list, max_tokens: int) -> str:
        raise NotImplementedError

    def messages(self, request: Request, answer_tokens: int) -> list:
        return [
            {"role": "system", "content": SYSTEM_PROMPTS[request.kind]},
            {"role": "user", "content": user_message(request)},
        ]

    def complete(self, query: str, max_tokens: int) -> str:
        if max_tokens <= 0:
            return ""
        request = parse_request(query)
        try:
            text = self._answer(request, max_tokens)
        except (RecursionError, MemoryError):
            # An answer built to be deeper than any reading of it can go.
            return TOO_DEEP
        if request.kind not in ("code", "optimize"):
            return text
        tried = any(line.startswith(_FAILED_NOTE) and _TRIED in line for line in text.split("\n", 3)[:3])
        return caution_line(text, tried=tried) + text

    def _answer(self, request: Request, max_tokens: int) -> str:
        chosen = ""
        if request.kind == "code":
            # The check sees the request as the model does, its blanks
            # filled; the answer says which frame filled them.
            chosen = filled_frame_note(request)
            request, _ = fill_blanks(request)
        bound = min(max_tokens, self.max_answer_tokens[request.kind])
        book = Notebook.of(request.context)
        modules, variables = book.modules, book.variables
        unknown = undescribed_names(request)
        names = [name for name, _, _ in variables] + unknown
        opening = messages = self.messages(request, bound)
        answer = shape_answer(request.kind, self.chat(messages, bound), modules, names, request.text)
        if request.kind not in ("code", "optimize") or self.check is None:
            return chosen + answer
        best: Optional[tuple] = None
        for attempt in range(self.repairs + 1):
            used = _uses(answer, unknown)
            if used:
                # No stand-in can be made of a variable the description
                # leaves out: the answer says it was not run rather than
                # fail on it.
                return _unchecked_note(used) + chosen + answer
            progress.current().report("checking")
            answer, verdict = self._checked(answer, request)
            instead = _similar_frame_instead(answer, request.text, request.context, unknown)
            named = on_the_frame_named(answer, instead) if instead else None
            if named is not None:
                # Nothing of the frame named is known to run it on.
                return _unchecked_note(_uses(named, unknown)) + chosen + named
            if not instead and verdict.ok and request.kind == "code":
                instead = left_out(answer, request)
                mended = (_first_mend(_LEFT_OUT_MENDERS, answer, Given(instead, request.text, book))
                          if instead else None)
                if mended is not None:
                    mended_verdict = self.check(mended, request)
                    if mended_verdict.ok and not left_out(mended, request):
                        answer, verdict, instead = mended, mended_verdict, None
            if instead and verdict.rank >= 2:
                verdict = instead
            if verdict.ok:
                return (NOT_RUN if not verdict.ran else "") + chosen + answer
            if best is None or verdict.rank > best[1].rank:
                best = (answer, verdict)
            if attempt == self.repairs:
                break
            progress.current().report("repairing", repair=attempt + 1, of=self.repairs)
            facts = repair_facts(verdict, request.context)
            if attempt == 0 or not self.fresh_last_repair:
                messages = messages + [
                    {"role": "assistant", "content": answer},
                    {"role": "user", "content": REPAIR_MESSAGE.format(problem=verdict.problem, facts=facts)},
                ]
                asked = messages
            else:
                # A small model shown its own wrong answer tends to give it
                # again: the last try starts afresh, told what to avoid.
                asked = opening[:-1] + [{"role": "user", "content": opening[-1]["content"] + "\n" + FRESH_REPAIR.format(
                    problem=verdict.problem, facts=facts)}]
            answer = shape_answer(request.kind, self.chat(asked, bound), modules, names, request.text)
        answer, verdict = best
        return _failed_note(verdict.problem) + chosen + answer

    # How many faults in a row are mended without the model (an alias
    # renamed may lead to the next one, or to another fault).
    _MENDS = 3

    def _checked(self, answer: str, request: Request) -> tuple:
        """The answer, or its mended form when that does better, and its
        verdict."""
        if answer.startswith(NO_CODE):
            return answer, Verdict(False, "gave no code", kind="no-code")
        verdict = self.check(answer, request)
        book = Notebook.of(request.context)
        for _ in range(self._MENDS):
            if verdict.ok:
                break
            mended = _first_mend(_MENDERS, answer, Given(verdict, request.text, book))
            if mended is None:
                break
            mended_verdict = self.check(mended, request)
            if mended_verdict.rank < verdict.rank:
                break
            answer, verdict = mended, mended_verdict
        if verdict.ok and verdict.ran and request.kind == "code":
            # Code that runs but is not what was asked, mended where the
            # request says exactly what it should be.
            for mend in _WHEN_IT_RUNS:
                kept = _tried(mend, answer, Given(verdict, request.text, book))
                if kept is not None and kept != answer:
                    kept_verdict = self.check(kept, request)
                    if kept_verdict.ok:
                        answer, verdict = kept, kept_verdict
        return answer, verdict
