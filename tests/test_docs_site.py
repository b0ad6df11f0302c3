"""The documentation site works where the user is: offline and opened from
disk. Built here from docs/ as scripts/test builds it."""

import re
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

pytestmark = pytest.mark.no_modules

REPO = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    pytest.importorskip("mkdocs", reason="MkDocs (the dev dependency group) builds the site")
    folder = tmp_path_factory.mktemp("site")
    subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-q", "-f", str(REPO / "mkdocs.yml"),
                    "-d", str(folder)], check=True, capture_output=True)
    return folder


def _attributes(html, tag, attribute):
    return re.findall(r"<%s\b[^>]*\b%s=\"([^\"]*)\"" % (tag, attribute), html)


def test_no_page_loads_a_script_or_style_from_the_internet(site):
    remote = {}
    for page in site.rglob("*.html"):
        html = page.read_text(encoding="utf-8")
        loaded = _attributes(html, "script", "src") + _attributes(html, "link", "href")
        remote[page.name] = [url for url in loaded if re.match(r"(https?:)?//", url)]
    assert not any(remote.values()), remote


def test_every_link_between_pages_names_a_file_that_is_there(site):
    broken = []
    # (404.html is for a web server: its links start at the server's root.)
    pages = [p for p in site.glob("*.html") if p.name != "404.html"]
    assert len(pages) > 3
    for page in pages:
        for href in _attributes(page.read_text(encoding="utf-8"), "a", "href"):
            parts = urlsplit(href)
            if parts.scheme or parts.netloc or not parts.path:
                continue  # another site, or a place in the same page
            target = (page.parent / unquote(parts.path)).resolve()
            if not target.is_file():
                broken.append((page.name, href))
    assert broken == []
