"""Walks through `zv ui` in headless Chromium: the link opens a session, the secrets page lists
the name with its value masked, a reveal shows the value and the page masks it again after the
reveal time the command fixes; the light or dark choice outlives the run, and the page key does
not outlive the session or its tab."""
import re

import pytest

from ui_support import Ui, chromium, zv

pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

MASK = "\u2022" * 12
VALUE = "browser-s3cret-\u00e9"


def content(element):
    """The element's text in the document, whatever the style sheet shows of it."""
    return element.get_attribute("textContent")


def test_reveal_then_masked_again(home):
    zv(home, "--env", "acme/dev", "set", "API_KEY", stdin=VALUE)

    ui = Ui(home, "--no-open")
    browser = chromium()
    try:
        wait = WebDriverWait(browser, 30)
        browser.get(f"{ui.base}/#c={ui.code}")
        wait.until(lambda b: b.current_url == f"{ui.base}/projects")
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
    finally:
        browser.quit()
        ui.kill()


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
