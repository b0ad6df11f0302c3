"""The sample catalogue as the notebook assistant's panel offers it."""
import subprocess
import sys

import pytest

from corvane.velmora_gpt_sdk import task_catalog
from harness import snapshots

pytestmark = [pytest.mark.matrix_root, pytest.mark.matrix_wine, pytest.mark.matrix_sdist]

# The title and request text of every sample, in the order users see them,
# the module's names and its (absent) docstring are reviewed in
# tests/snapshots/task_catalog.json.


def test_catalogue_holds_every_sample_in_order():
    assert type(task_catalog.prompts_list) is dict
    snapshots.check("task_catalog", "prompts_list", list(task_catalog.prompts_list.items()))


def test_texts_keep_every_blank():
    prompts = task_catalog.prompts_list
    pivot = prompts["Pivot table and aggregate"]
    assert (len(pivot), pivot[-1], pivot[-2]) == (210, " ", "]")
    assert "representing date  values," in prompts["Calculate date difference"]
    assert all(type(k) is str and type(v) is str for k, v in prompts.items())


def test_module_has_no_docstring_and_exposes_only_the_table():
    snapshots.check("task_catalog", "names", [n for n in vars(task_catalog) if not n.startswith("__")])
    snapshots.check("task_catalog", "doc", task_catalog.__doc__)


def test_every_importer_gets_the_same_dict_and_the_module_imports_nothing():
    code = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "import corvane.velmora_gpt_sdk.task_catalog as a\n"
        "new = sorted(set(sys.modules) - before)\n"
        "from corvane.velmora_gpt_sdk.task_catalog import prompts_list\n"
        "import importlib; b = importlib.import_module('corvane.velmora_gpt_sdk.task_catalog')\n"
        "print(prompts_list is a.prompts_list is b.prompts_list)\n"
        "print(new)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    same, new = out.stdout.splitlines()
    assert same == "True"
    assert eval(new) == ["corvane", "corvane.velmora_gpt_sdk", "corvane.velmora_gpt_sdk.task_catalog"]
