"""Walks through `zv ui` in headless Chromium: the link opens a session, the secrets page lists
the name with its value masked, a reveal shows the value and the page masks it again after the
reveal time the command fixes; the light or dark choice outlives the run, and the page key does
not outlive the session or its tab."""
import contextlib
import re
from urllib.parse import quote

import pytest

from names_support import LOOK_ALIKES
from ui_support import Ui, chromium, resize, zv

pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

MASK = "\u2022" * 12
VALUE = "browser-s3cret-\u00e9"


def content(element):
    """The element's text in the document, whatever the style sheet shows of it."""
    return element.get_attribute("textContent")


@contextlib.contextmanager
def signed_in(home):
    """`zv ui` and a Chromium signed in through its link, on the projects page."""
    ui = Ui(home, "--no-open")
    browser = chromium()
    try:
        wait = WebDriverWait(browser, 30)
        browser.get(f"{ui.base}/#c={ui.code}")
        wait.until(lambda b: b.current_url == f"{ui.base}/projects")
        yield ui, browser, wait
    finally:
        browser.quit()
        ui.kill()


def test_reveal_then_masked_again(home):
    zv(home, "--env", "acme/dev", "set", "API_KEY", stdin=VALUE)

    with signed_in(home) as (ui, browser, wait):
        assert VALUE not in browser.page_source

        browser.get(f"{ui.base}/e/acme/dev/secrets")
        row = wait.until(lambda b: b.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='API_KEY']]"))
        cell = row.find_element(By.CSS_SELECTOR, "[data-value]")
        assert content(cell) == MASK
        assert VALUE not in browser.page_source

        row.find_element(By.CSS_SELECTOR, "[data-reveal]").click()
        wait.until(lambda b: content(cell) == VALUE)
        assert content(row.find_element(By.CSS_SELECTOR, "[data-countdown]")).startswith("hides in ")
        ui.wait_for(r"reveal    acme/dev  API_KEY\n")

        # The reveal time is 10 s: masked again after it, and the value is gone from the document.
        WebDriverWait(browser, 20).until(lambda b: content(cell) == MASK)
        assert VALUE not in browser.page_source
        assert "mask" in cell.get_attribute("class").split()


def test_the_theme_outlives_the_run_and_the_page_key_stays_with_the_session(home):
    zv(home, "--env", "acme/dev", "set", "API_KEY", stdin=VALUE)
    ui = Ui(home, "--no-open")
    browser = chromium()
    dark = "return document.documentElement.classList.contains('dark')"
    stored = "return [localStorage.length, sessionStorage.getItem('zv-key')]"
    try:
        wait = WebDriverWait(browser, 30)
        browser.get(f"{ui.base}/#c={ui.code}")
        wait.until(lambda b: b.current_url == f"{ui.base}/projects")
        first = browser.execute_script(dark)
        browser.find_element(By.CSS_SELECTOR, "[data-theme-toggle]").click()
        chosen = "light" if first else "dark"
        wait.until(lambda b: (home / "ui.toml").exists())
        assert (home / "ui.toml").read_text() == f'theme = "{chosen}"\n'
        assert browser.execute_script(dark) is not first

        # The key is in this tab's session storage, and nothing is kept in lasting storage.
        kept, key = browser.execute_script(stored)
        assert kept == 0 and re.fullmatch(r"[0-9a-f]{64}", key)
        # A tab opened beside it, by no page of the UI, is handed the key by the first once the
        # person asks for it there, and can act.
        first_tab = browser.current_window_handle
        browser.switch_to.new_window("tab")
        browser.get(f"{ui.base}/e/acme/dev/secrets")
        assert browser.execute_script(stored) == [0, None]
        browser.find_element(By.CSS_SELECTOR, "[data-take-key]").click()
        wait.until(lambda b: b.execute_script(stored) == [0, key])
        assert browser.execute_script(dark) is not first
        row = browser.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='API_KEY']]")
        row.find_element(By.CSS_SELECTOR, "[data-reveal]").click()
        wait.until(lambda b: content(row.find_element(By.CSS_SELECTOR, "[data-value]")) == VALUE)

        # Locking leaves no key in either tab.
        browser.find_element(By.CSS_SELECTOR, "[data-lock]").click()
        wait.until(lambda b: b.find_element(By.CSS_SELECTOR, "[data-overlay='locked']").is_displayed())
        assert browser.execute_script(stored) == [0, None]
        browser.switch_to.window(first_tab)
        wait.until(lambda b: b.execute_script(stored) == [0, None])
        ui.type("\x04")
        assert ui.finish() == 0

        # The next run hands the choice to its pages, boot page included.
        again = Ui(home, "--no-open")
        try:
            browser.get(f"{again.base}/#c={again.code}")
            wait.until(lambda b: b.current_url == f"{again.base}/projects")
            assert browser.execute_script(dark) is not first
            assert browser.find_element(By.TAG_NAME, "html").get_attribute("data-theme") == chosen
        finally:
            again.kill()
    finally:
        browser.quit()
        ui.kill()


# Run in the page: the name cell of each row of the list, by the name its copy button names.
NAME_CELLS = r"""
const cells = {};
for (const row of document.querySelectorAll(".t-secrets > .trow")) {
  cells[JSON.parse(row.querySelector("[data-copy]").getAttribute("data-copy")).name] = row.firstElementChild;
}
return cells;
"""


def drawn(browser, element):
    """The pixels of `element`, brought to the middle of the window first (clear of a sticky head)."""
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    assert browser.execute_script(SIDEWAYS) <= 1
    if element.rect["width"] < 1 or element.rect["height"] < 1:
        return b""  # nothing drawn at all
    return element.screenshot_as_png


# Run in the page: how far the page runs past the window's width.
SIDEWAYS = "return document.documentElement.scrollWidth - document.documentElement.clientWidth"


def test_names_that_could_pass_for_one_another_are_drawn_apart(home):
    order = list(dict.fromkeys(name for pair in LOOK_ALIKES for name, _ in pair))
    for name in order:
        zv(home, "--env", "acme/dev", "set", name, stdin="v")
    with signed_in(home) as (ui, browser, wait):
        alike = []
        for width in (360, 1440):
            resize(browser, width)
            browser.get(f"{ui.base}/e/acme/dev/secrets")
            cells = browser.execute_script(NAME_CELLS)
            assert sorted(cells) == sorted(order)
            rows = {name: drawn(browser, cell) for name, cell in cells.items()}

            # The audit's writes, one per name in the order they were set.
            browser.get(f"{ui.base}/e/acme/dev/audit")
            audit = browser.execute_script(
                "return [...document.querySelectorAll('.t-audit > .trow')]"
                ".filter((r) => r.children[2].textContent === 'secret_put')"
                ".map((r) => [Number(r.firstElementChild.textContent), r.lastElementChild])")
            assert len(audit) == len(order)
            logged = {name: drawn(browser, cell) for name, (_, cell) in zip(order, sorted(audit, key=lambda r: r[0]))}

            titles = {}
            for name in order:
                browser.get(f"{ui.base}/e/acme/dev/secrets?name={quote(name, safe='')}")
                titles[name] = drawn(browser, browser.find_element(By.CSS_SELECTOR, ".sheet-title"))

            alike += [(width, where, shown_a, shown_b) for (a, shown_a), (b, shown_b) in LOOK_ALIKES
                      for where, seen in (("list", rows), ("audit", logged), ("history", titles)) if seen[a] == seen[b]]
        assert alike == []
