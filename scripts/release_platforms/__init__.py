"""The platforms scripts/release.py builds wheels for, one module each
(linux, macos, windows; the shared steps in common). Each gives
wheel(arch), which builds the wheel of one target (an architecture of
scripts/matrix.toml) into dist/, and check(wheel), the platform's checks of a
built wheel (tag, libraries needed, exported symbols) with one summary line
on standard output."""

from . import linux, macos, windows

PLATFORMS = {"linux": linux, "macos": macos, "windows": windows}
