"""One walk through `zv ui` in headless Chromium: the link opens a session, the secrets page lists
the name with its value masked, a reveal shows the value and the page masks it again after the
reveal time the command fixes."""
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
