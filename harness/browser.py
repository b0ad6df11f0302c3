"""The browser tests' surroundings: Debian's chromium through Playwright,
the folder of their screenshots, and a demo kernel whose requests go to the
in-process tenant service of the tests.

    with chromium() as browser:
        page = new_page(browser)
"""

from __future__ import annotations

import os
import shutil
from contextlib import contextmanager
from pathlib import Path

from . import REPO
from .demo import DEMO_NOTEBOOK, DEMO_PASSWORD, DEMO_USER
from .environment import kernel_environment, short_folder
from .scenario import Scenario
from .service_log import completions

CHROMIUM = shutil.which("chromium")
SCREENSHOTS = REPO / "build" / "screenshots"
VIEWPORT = {"width": 1280, "height": 1000}
PAGE_TIMEOUT_MS = 30_000


@contextmanager
def chromium():
    """Debian's chromium (no browser download), closed on exit."""
    from playwright.sync_api import sync_playwright

    # Chromium's process lock is a Unix socket in its temporary folder.
    folder = short_folder("corvane-chromium-")
    try:
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(executable_path=CHROMIUM, env=dict(os.environ, TMPDIR=str(folder)))
            try:
                yield browser
            finally:
                browser.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def new_page(browser):
    """A page of the size the screenshots are taken at."""
    page = browser.new_page(viewport=VIEWPORT)
    page.set_default_timeout(PAGE_TIMEOUT_MS)
    return page


def demo_kernel(root: Path, tenant_service, engine):
    """A private copy of the installed package and the environment of a
    kernel that logs in to ``tenant_service`` (a running
    ``tenant_service.TenantService``) as the demo user, whose requests
    ``engine`` answers.  Returns (scenario, kernel environment); skips the
    test when no package is installed."""
    import pytest

    scenario = Scenario(root / "product", service=tenant_service)
    if not scenario.has_package:
        pytest.skip("corvane is not installed in this interpreter")
    tenant_service.reset()
    tenant_service.add_user(DEMO_USER, DEMO_PASSWORD)
    tenant_service.engine = engine
    kernel_env = kernel_environment(
        tenant_service.port,
        tenant_service.ca_pem_path,
        scenario.keyring_file,
        domain=tenant_service.domain,
        package_site=scenario.site_dir,
    )
    return scenario, kernel_env


def demo_notebooks(folder: Path, *names: str) -> Path:
    """``folder`` (made) holding the demo notebook under its own name and
    under each of ``names``."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in (DEMO_NOTEBOOK.name, *names):
        shutil.copyfile(DEMO_NOTEBOOK, folder / name)
    return folder


def completion_queries(service) -> list:
    """The prompts of the engine requests the service received."""
    return [request["query"] for request in completions(service)]


def fresh_screenshots(folder: Path) -> Path:
    """``folder`` emptied of an earlier run's screenshots."""
    if folder.exists():
        shutil.rmtree(folder)
    return folder
