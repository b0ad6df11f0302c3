"""The front-end extension of JupyterLab and Notebook 7: its own unit tests
(under node), and the escaping round trip between the package and the
extension: the Javascript the package displays for a hostile text is read
back by the extension's module as exactly that text."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from harness.cells import CELL_OF, NASTY, PAYLOADS, source_of
from harness.kernel import kernel_fixture
from harness.node import NODE_ENV, NodeScript

REPO = Path(__file__).resolve().parent.parent
EXTENSION = REPO / "labextension"
READER = Path(__file__).resolve().parent / "js" / "lab_reader.js"
KIND = {"display_next_cell": ("code", "below"), "display_previous_cell": ("markdown", "above")}

kernel = kernel_fixture("labextension")



def _npm():
    npm = shutil.which("npm")
    if npm is None or not (EXTENSION / "node_modules").is_dir():
        pytest.skip("npm or the extension's node_modules (npm ci in labextension/) is missing")
    return npm


@pytest.fixture(scope="module")
def node_build():
    """The extension's modules built for node (its test build, which also holds
    the snippet reader it shares with the VS Code extension; that reader's own
    cases are answer-snippet/'s, test_answer_snippet.py)."""
    npm = _npm()
    subprocess.run([npm, "exec", "--", "tsc", "-p", "tsconfig.test.json"], cwd=EXTENSION, check=True,
                   capture_output=True, timeout=300, env=NODE_ENV)
    return EXTENSION / "build-test" / "labextension"


def test_the_extensions_own_unit_tests_pass(node_build):
    node = shutil.which("node") or shutil.which("nodejs")
    result = subprocess.run([node, "--test", str(node_build / "test")], capture_output=True, text=True, timeout=300,
                            env=NODE_ENV)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "# fail 0" in result.stdout


class Reader(NodeScript):
    """The extension's decision module under node, reading a displayed
    Javascript source back as the cell it inserts."""

    def read(self, source: str):
        return self.ask({"source": source})


@pytest.fixture(scope="module")
def reader(node_build):
    reader = Reader(READER, node_build / "src" / "decide.js", env=NODE_ENV, name="the reader")
    yield reader
    reader.stop()


def _expected(function, payload):
    cell_type, place = KIND[function]
    return {"cellType": cell_type, "place": place, "text": payload}


@pytest.mark.parametrize("function", list(CELL_OF))
@pytest.mark.parametrize("payload", NASTY, ids=[repr(p)[:30] for p in NASTY])
def test_extension_reads_back_the_payload_character_for_character(kernel, reader, function, payload):
    assert reader.read(source_of(kernel, function, repr(payload))) == _expected(function, payload)


@settings(max_examples=300, deadline=None)
@given(payload=PAYLOADS, function=st.sampled_from(list(CELL_OF)))
def test_generated_payloads_are_read_back_unchanged(kernel, reader, payload, function):
    assert reader.read(source_of(kernel, function, repr(payload))) == _expected(function, payload)


def test_non_text_payloads_are_read_back_as_their_text(kernel, reader):
    assert reader.read(source_of(kernel, "display_next_cell", "5"))["text"] == "5"
    assert reader.read(source_of(kernel, "display_previous_cell", "None"))["text"] == "None"


# -- the extension as installed -------------------------------------------------

LAB_PYTHON = REPO / ".venv-lab" / "bin" / "python"
WHEELS = sorted((REPO / "build" / "dist-.venv").glob("corvane-*.whl"))


@pytest.mark.skipif(not WHEELS, reason="no wheel in build/dist-.venv (scripts/setup builds it)")
def test_the_one_abi3_wheel_carries_the_built_extension():
    import zipfile

    (wheel,) = WHEELS
    assert "-cp37-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        prefix = "corvane-%s.data/data/share/jupyter/labextensions/corvane-cells/" % wheel.name.split("-")[1]
        ours = [n for n in names if n.startswith(prefix)]
        assert prefix + "package.json" in ours and prefix + "install.json" in ours
        assert any(n.startswith(prefix + "static/remoteEntry.") for n in ours)
        built = json.loads(archive.read(prefix + "package.json"))
        assert built["name"] == "corvane-cells" and "_build" in built["jupyterlab"]
        assert json.loads(archive.read(prefix + "install.json"))["packageName"] == "corvane"


@pytest.mark.skipif(not LAB_PYTHON.exists(), reason=".venv-lab is missing (scripts/setup makes it)")
def test_jupyterlab_lists_the_extension_enabled_and_ok():
    env = {k: v for k, v in NODE_ENV.items() if not k.startswith("JUPYTER")}
    result = subprocess.run([str(LAB_PYTHON), "-m", "jupyterlab.labextensions", "list"], capture_output=True,
                            text=True, timeout=120, env=env, cwd=str(REPO.parent))
    listing = [line for line in (result.stdout + result.stderr).splitlines() if "corvane-cells" in line]
    assert len(listing) == 1, result.stdout + result.stderr
    plain = listing[0].replace("\x1b[32m", "").replace("\x1b[0m", "").split()
    assert plain == ["corvane-cells", "v0.1.0", "enabled", "OK", "(python,", "corvane)"]
