"""`zv ui` in headless Chromium against another local server and another page of the same host: the
session cookie never reaches the other server, a copied cookie reveals nothing, a page on another
port cannot make the UI decrypt, two runs in one browser keep their own sessions, and a request the
page withdrew is not carried out by a late y in the terminal."""
import time

import pytest

from ui_support import Collector, Ui, chromium, zv

pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

PROD = "prod-s3cret-value"


ENVIRONMENTS = ("acme/dev", "acme/prod")


@pytest.fixture
def home(home):
    zv(home, "--env", "acme/prod", "set", "DB_PASSWORD", stdin=PROD)
    zv(home, "--env", "acme/dev", "set", "DB_PASSWORD", stdin="dev-value")
    return home


@pytest.fixture
def browser():
    b = chromium()
    yield b
    b.quit()


def open_session(browser, ui):
    browser.get(f"{ui.base}/#c={ui.code}")
    WebDriverWait(browser, 30).until(lambda b: b.current_url == f"{ui.base}/projects")


def session_cookie(browser):
    return next(c["value"] for c in browser.get_cookies() if c["name"] == "zvui")


def test_the_cookie_stays_with_its_own_server_and_alone_reveals_nothing(home, browser):
    ui = Ui(home, "--no-open")
    elsewhere = Collector("127.0.0.1")
    same_host = Collector(ui.ip)
    try:
        assert ui.ip != "127.0.0.1"
        open_session(browser, ui)
        cookie = session_cookie(browser)

        # Another server on 127.0.0.1 never gets the cookie: it belongs to this run's own address.
        browser.get(elsewhere.url + "/collect")
        WebDriverWait(browser, 10).until(lambda b: elsewhere.seen)
        assert elsewhere.cookies() == []

        # Even a server that learnt this run's address and lured the browser there collects a
        # cookie that opens nothing of value without the page key only the page's script holds.
        browser.get(same_host.url + "/collect")
        WebDriverWait(browser, 10).until(lambda b: same_host.seen)
        stolen = same_host.cookies()
        assert stolen and f"zvui={cookie}" in stolen[0]
        for ui_header in ("1", "0" * 64, None):
            headers = {"Sec-Fetch-Site": "same-origin"}
            status, _, body = ui.request("POST", "/api/reveal", {"env": "acme/prod", "name": "DB_PASSWORD"},
                                         cookie=stolen[0], ui=ui_header or False, headers=headers)
            assert status == 403 and PROD.encode() not in body, body
            status, _, body = ui.request("POST", "/api/compare", {"env": "acme/dev", "with": "acme/prod"},
                                         cookie=stolen[0], ui=ui_header or False)
            assert status == 403, body
        status, _, body = ui.request("GET", "/e/acme/dev/compare?with=acme/prod", cookie=stolen[0])
        assert status == 200 and b"DB_PASSWORD" not in body
        assert "reveal    " not in ui.text() and "compare   " not in ui.text()
    finally:
        elsewhere.close()
        same_host.close()
        ui.kill()


def test_a_page_on_another_port_cannot_make_the_ui_decrypt(home, browser):
    ui = Ui(home, "--no-open")
    target = f"{ui.base}/e/acme/dev/compare?with=acme/prod"
    attack = (f'<!DOCTYPE html><img id="a" src="{target}"><img id="b" src="{ui.base}/e/acme/dev/secrets">'
              f'<img id="c" src="{ui.base}/api/ping">'
              '<script>'
              f'fetch("{ui.base}/api/reveal", {{method: "POST", mode: "no-cors", credentials: "include",'
              ' body: JSON.stringify({env: "acme/prod", name: "DB_PASSWORD"})}).catch(() => {});'
              '</script>')
    # Same host, other port: same site for the browser, so the session cookie goes along.
    other_port = Collector(ui.ip, attack)
    try:
        open_session(browser, ui)
        before = ui.text()
        browser.get(other_port.url + "/")
        WebDriverWait(browser, 20).until(
            lambda b: b.execute_script("return [...document.images].every(i => i.complete)"))
        time.sleep(1)
        after = ui.text()[len(before):]
        assert "compare" not in after and "reveal" not in after, after

        # The page itself still compares, through its own script.
        browser.get(f"{ui.base}/e/acme/dev/compare")
        Select(browser.find_element(By.NAME, "with")).select_by_value("acme/prod")
        browser.find_element(By.CSS_SELECTOR, "form[data-compare] button").click()
        WebDriverWait(browser, 30).until(lambda b: "view=" in b.current_url)
        row = browser.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='DB_PASSWORD']]")
        assert "values differ" in row.text
        ui.wait_for(r"compare   acme/dev  with acme/prod\n")
    finally:
        other_port.close()
        ui.kill()


def test_two_runs_in_one_browser_keep_their_sessions(home, tmp_path, browser):
    first = Ui(home, "--no-open")
    second = Ui(home, "--no-open")
    try:
        assert first.ip != second.ip
        open_session(browser, first)
        open_session(browser, second)
        for ui in (first, second):
            browser.get(f"{ui.base}/e/acme/prod/secrets")
            row = WebDriverWait(browser, 30).until(
                lambda b: b.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='DB_PASSWORD']]"))
            assert browser.find_element(By.CSS_SELECTOR, "section > .cf > span").text == "1 secret"
            row.find_element(By.CSS_SELECTOR, "[data-reveal]").click()
            cell = row.find_element(By.CSS_SELECTOR, "[data-value]")
            WebDriverWait(browser, 20).until(lambda b: cell.get_attribute("textContent") == PROD)
            ui.wait_for(r"reveal    acme/prod  DB_PASSWORD\n")
        assert "ended" not in first.text() and "locked" not in first.text().split("Ctrl-C locks")[-1]
    finally:
        first.kill()
        second.kill()


def test_a_closed_dialog_withdraws_its_request(home, browser):
    ui = Ui(home, "--no-open")
    try:
        open_session(browser, ui)
        browser.get(f"{ui.base}/e/acme/dev/tokens")
        Select(browser.find_element(By.NAME, "scope")).select_by_value("admin")
        browser.find_element(By.CSS_SELECTOR, "form[data-confirm-form] button[type=submit]").click()
        title = WebDriverWait(browser, 20).until(
            lambda b: b.find_element(By.CSS_SELECTOR, "[data-confirm-title]"))
        WebDriverWait(browser, 10).until(lambda b: title.text)
        assert title.text == "Mint an admin token for acme/dev"
        ui.wait_for(r"└─ mint it\? \[y/N\]\n")
        browser.find_element(By.CSS_SELECTOR, '[data-modal="confirm"] [data-close]').click()
        ui.wait_for(r"└─ not confirmed: the page closed the request; nothing was changed\n")
        ui.type("y\n")
        ui.wait_for(r"  Enter prints a new link; Ctrl-C locks and quits\n")
        assert "minted" not in ui.text()
        assert zv(home, "--env", "acme/dev", "token", "ls").stdout == ""
    finally:
        ui.kill()
