"""The answer path every model engine answers through: the local code
model and any OpenAI-compatible server alike.

An engine gives only ``chat(messages, max_tokens)``, the model's raw answer
to a chat, and ``messages(request, max_tokens)`` when it must fit them to a
context (``AnswerPipeline`` gives a default).  The pipeline does the rest:

=========  ==========================================  =========================
Kind       Recognised by (request.py)                  The answer
=========  ==========================================  =========================
code       "Write python code for: "                   Python that parses, no
optimize   "Optimize the following code to be more     prose, no fences (a new
           efficient: "                                code cell), checked on
                                                       stand-ins of the
                                                       notebook's frames
explain    "Explain the below given code and           markdown (a new markdown
           generate your answer in a proper markdown   cell)
           format"
debug      "Debug the below given error"               the cause and a fix
                                                       (printed)
=========  ==========================================  =========================

Code answers are checked before they are given (``tenant_service.check``):
run in a separate, bounded process on stand-ins built from the request's
description of the notebook (names, types, every frame's columns and
dtypes; no values are ever sent).  A rejected answer goes back to the model
with what went wrong, up to ``repairs`` times; the best candidate is kept,
and when none passes, the answer's first line says what failed.

Its parts, one concern each: ``notebook`` (the description read once),
``prompts`` (what the model is told), ``blanks`` (a sample request's
blanks), ``facts`` (what an error means in this notebook), ``shaping`` (the
answer made what the cell needs), ``syntax`` (the rules' readings of code
and their edits), the families of rules (``faults``: mends of what the
check found; ``when_it_runs``: mends of code that runs but is not what was
asked; ``left_out``: what such code leaves out) and ``pipeline`` (the
answer's steps).
"""

from .blanks import fill_blanks, filled_frame_note
from .facts import error_facts, repair_facts
from .faults import (columns_as_list, figure_of_axes, frame_for_stand_in, group_then_pick, joined_for_its_key,
                     product_then_total, renamed_frequencies, text_dates)
from .left_out import total_not_count
from .notebook import Notebook
from .pipeline import FRESH_REPAIR, NOT_RUN, REPAIR_MESSAGE, TOO_DEEP, AnswerPipeline
from .prompts import MAX_ANSWER_TOKENS, SYSTEM_PROMPTS, column_homes, term_hints, undescribed_names, user_message
from .shaping import (NO_CODE, add_missing_imports, assign_chained_inplace, drop_data_replacements, shape_answer,
                      shape_code, shape_fix, shape_markdown)
from .when_it_runs import (keyed_on_its_rows, kept_in_order, named_as_asked, on_the_frame_named, pivot_on_itself,
                           product_of_totals, read_into_its_own_name)
