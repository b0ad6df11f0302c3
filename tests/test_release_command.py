"""The release's command line (scripts/release.py: targets, the Linux
shorthands, -C settings passed on, unknown targets refused) and its pinned
downloads (scripts/lib/matrix.py: fetched once, refused when the SHA-256 is
not the pinned one), without building anything."""

import hashlib
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
sys.path.insert(0, str(SCRIPTS / "lib"))
sys.path.insert(1, str(SCRIPTS))
import matrix  # noqa: E402
import release  # noqa: E402

pytestmark = pytest.mark.no_modules

EVERY_TARGET = ["linux-x86_64", "linux-aarch64", "macos-x86_64", "macos-arm64", "windows-amd64"]


@pytest.mark.parametrize("argv, targets, settings", [
    ([], EVERY_TARGET, []),
    (["x86_64", "aarch64"], ["linux-x86_64", "linux-aarch64"], []),
    (["linux-x86_64", "macos-arm64"], ["linux-x86_64", "macos-arm64"], []),
    (["-Ccmake.define.CORVANE_SERVICE_DOMAIN=a.example", "windows-amd64", "-Cbuild.verbose=true"],
     ["windows-amd64"], ["-Ccmake.define.CORVANE_SERVICE_DOMAIN=a.example", "-Cbuild.verbose=true"]),
    (["-Ccmake.define.CORVANE_SERVICE_DOMAIN=a.example"], EVERY_TARGET,
     ["-Ccmake.define.CORVANE_SERVICE_DOMAIN=a.example"]),
])
def test_the_command_line_names_targets_and_passes_settings_on(argv, targets, settings):
    assert release.chosen_targets(argv) == (targets, settings)


@pytest.mark.parametrize("target", ["arm64", "linux-arm64", "macos-aarch64", "freebsd-x86_64", "windows", "-x"])
def test_an_unknown_target_is_refused_with_status_2(target, capsys):
    with pytest.raises(SystemExit) as ended:
        release.chosen_targets(["linux-x86_64", target])
    assert ended.value.code == 2
    assert f"unknown target {target}" in capsys.readouterr().err


@pytest.fixture
def pinned(tmp_path, monkeypatch):
    """A table pinning one file (served from a file:// address) and the folder
    the downloads go to; returns the file's bytes and a function writing the
    table with a given SHA-256."""
    served = tmp_path / "served.bin"
    served.write_bytes(b"pinned bytes\n")
    table = tmp_path / "matrix.toml"

    def pin(digest):
        table.write_text(f'[[download]]\nname = "file.bin"\nsha256 = "{digest}"\nurl = "{served.as_uri()}"\n')

    monkeypatch.setattr(matrix, "TABLE", table)
    monkeypatch.setattr(matrix, "DOWNLOADS", tmp_path / "downloads")
    return served.read_bytes(), pin


def test_a_pinned_download_is_fetched_once_and_checked(pinned, tmp_path):
    data, pin = pinned
    pin(hashlib.sha256(data).hexdigest())
    path = matrix.fetch_pinned("file.bin")
    assert path == tmp_path / "downloads" / "file.bin" and path.read_bytes() == data
    # kept: a second call does not download (the address is gone)
    (tmp_path / "served.bin").unlink()
    assert matrix.fetch_pinned("file.bin").read_bytes() == data
    assert sorted(p.name for p in (tmp_path / "downloads").iterdir()) == ["file.bin"]


@pytest.mark.parametrize("name, message", [
    ("file.bin", "does not have the pinned SHA-256"),
    ("other.bin", "other.bin is not pinned"),
])
def test_a_download_other_than_the_pinned_one_is_refused(pinned, tmp_path, name, message):
    _, pin = pinned
    pin(hashlib.sha256(b"other bytes\n").hexdigest())
    with pytest.raises(SystemExit, match=message):
        matrix.fetch_pinned(name)
    # neither the file nor a part of it is left
    assert list((tmp_path / "downloads").glob("*")) == []
