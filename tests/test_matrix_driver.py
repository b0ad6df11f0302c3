"""The matrix driver's own judgements, on small stand-in roots: what a clean
root holds (its links followed inside the root, not on this machine), which
C library it has, how a row's results are counted, and which rows the
arguments name. The rows themselves run in scripts/test's release lane."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts" / "lib"))
import matrix_driver  # noqa: E402

pytestmark = pytest.mark.no_modules


@pytest.fixture
def rootfs(tmp_path):
    """A root with merged /usr (bin -> usr/bin) and cc reached through the
    alternatives system's absolute links, as Debian installs it."""
    (tmp_path / "usr/bin").mkdir(parents=True)
    (tmp_path / "etc/alternatives").mkdir(parents=True)
    (tmp_path / "bin").symlink_to("usr/bin")
    (tmp_path / "usr/bin/cc").symlink_to("/etc/alternatives/cc")
    (tmp_path / "etc/alternatives/cc").symlink_to("/usr/bin/gcc-12")
    (tmp_path / "usr/bin/make").write_text("")
    (tmp_path / "usr/bin/loop").symlink_to("loop")
    return tmp_path


def test_links_are_followed_inside_the_root(rootfs):
    # /usr/bin/gcc-12 is missing in the root, whatever this machine has
    assert matrix_driver.root_commands(rootfs, ["cc", "make", "loop", "clang"]) == ["make"]
    (rootfs / "usr/bin/gcc-12").write_text("")
    assert matrix_driver.root_commands(rootfs, ["cc", "make"]) == ["cc", "make"]
    # a link relative to its folder, through the merged /bin
    (rootfs / "usr/bin/c++").symlink_to("../bin/gcc-12")
    assert matrix_driver.root_has(rootfs, "/bin/c++")


STATUS = """Package: libc-bin
Status: install ok installed
Version: 2.36-9+deb12u10

Package: libc6
Status: install ok installed
Architecture: arm64
Version: {version}

"""


@pytest.mark.parametrize("version, expected", [("2.36-9+deb12u10", "2.36"), ("2.41-6", "2.41"), ("2.31-13+deb11u11", "2.31")])
def test_the_roots_c_library_is_read_from_dpkgs_records(tmp_path, version, expected):
    (tmp_path / "var/lib/dpkg").mkdir(parents=True)
    (tmp_path / "var/lib/dpkg/status").write_text(STATUS.format(version=version))
    assert matrix_driver.root_glibc(tmp_path) == expected


def test_a_root_without_its_c_library_fails_the_row(tmp_path):
    (tmp_path / "var/lib/dpkg").mkdir(parents=True)
    (tmp_path / "var/lib/dpkg/status").write_text(STATUS.split("\n\n")[0] + "\n")
    with pytest.raises(matrix_driver.RowFailed):
        matrix_driver.root_glibc(tmp_path)


SUITE = '<testsuite name="pytest" tests="{t}" failures="{f}" errors="{e}" skipped="{s}"></testsuite>'


@pytest.mark.parametrize("text, expected", [
    ("<testsuites>" + SUITE.format(t=65, f=0, e=0, s=2) + "</testsuites>", (63, 0, 2)),
    (SUITE.format(t=12, f=1, e=1, s=0), (10, 2, 0)),
    ("<testsuites>" + SUITE.format(t=5, f=0, e=0, s=0) + SUITE.format(t=3, f=1, e=0, s=1) + "</testsuites>", (6, 1, 1)),
    ("<testsuites><testsuite", (0, 1, 0)),  # cut off: the row's pytest died
    (None, (0, 1, 0)),  # no results at all
])
def test_a_rows_results_are_counted_and_missing_ones_fail(tmp_path, text, expected):
    results = tmp_path / "results.xml"
    if text is not None:
        results.write_text(text)
    assert matrix_driver.counts(results) == expected


@pytest.fixture
def rows(tmp_path):
    table = [{"kind": "root", "root": "forky-amd64", "python": "3.14"},
             {"kind": "root", "root": "forky-amd64", "python": "3.15"},
             {"kind": "root", "root": "bookworm-arm64", "python": "3.11"},
             {"kind": "sdist", "root": "bookworm-amd64", "python": "3.11"},
             {"kind": "wine", "name": "cp313", "file": "x.tar.gz", "distribution": "embed"}]
    make = {"root": matrix_driver.RootRow, "sdist": matrix_driver.SdistRow, "wine": matrix_driver.WineRow}
    return [make[r["kind"]](r, tmp_path) for r in table]


@pytest.mark.parametrize("wanted, expected", [
    ([], ["forky-amd64-3.14", "forky-amd64-3.15", "bookworm-arm64-3.11", "sdist", "cp313"]),
    (["root"], ["forky-amd64-3.14", "forky-amd64-3.15", "bookworm-arm64-3.11"]),
    (["forky-amd64"], ["forky-amd64-3.14", "forky-amd64-3.15"]),
    (["cp313", "sdist"], ["sdist", "cp313"]),
])
def test_the_arguments_name_rows_by_kind_or_name(rows, wanted, expected):
    assert [r.name for r in matrix_driver.choose(rows, wanted)] == expected


def test_an_unknown_row_is_refused_by_name(rows, capsys):
    with pytest.raises(SystemExit) as ended:
        matrix_driver.choose(rows, ["root", "cp27"])
    assert ended.value.code == 2
    assert "no row for cp27" in capsys.readouterr().err


def test_a_rows_test_tree_holds_no_bytecode_and_no_node_modules(tmp_path):
    matrix_driver.copy_test_tree(tmp_path / "tree")
    names = {p.relative_to(tmp_path / "tree").as_posix() for p in (tmp_path / "tree").rglob("*")}
    assert {"pyproject.toml", "tests/conftest.py", "tenant_service/service.py", "contract/contract.json"} <= names
    assert not [n for n in names if "__pycache__" in n or "node_modules" in n]
