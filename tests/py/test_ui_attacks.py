"""`zv ui` in headless Chromium against another local server and another page of the same host: a
server on another port of the UI's own address receives nothing it could use, cannot end the
session, and a plain client gets only an empty shell without the page key; a page on another port
cannot make the UI decrypt; two runs in one browser keep their own sessions; and a request the page
withdrew is not carried out by a late y in the terminal."""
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


def test_a_server_on_the_ui_address_gets_nothing_and_ends_nothing(home, browser):
    ui = Ui(home, "--no-open")
    # Another local user's server on another port of this run's own address, which is readable in
    # /proc/net/tcp; it tries to overwrite a session cookie as well.
    same_host = Collector(ui.ip, headers=[("Set-Cookie", "zvui=0; Path=/")])
    try:
        open_session(browser, ui)
        browser.get(f"{ui.base}/e/acme/prod/secrets")
        WebDriverWait(browser, 30).until(lambda b: "DB_PASSWORD" in b.page_source)
        key = browser.execute_script("return sessionStorage.getItem('zv-key')")
        assert browser.execute_script("return [document.cookie, localStorage.length]") == ["", 0]

        browser.get(same_host.url + "/collect")
        WebDriverWait(browser, 10).until(lambda b: same_host.seen)
        assert not any("zvui=" in c and "zvui=0" not in c for c in same_host.cookies()), same_host.cookies()
        assert key not in repr(same_host.seen)

        # With whatever it received, and forged browser headers, a plain client gets the shell alone.
        forged = {"Cookie": "; ".join(same_host.cookies()), "Sec-Fetch-Mode": "navigate",
                  "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "none"}
        for path in ("/projects", "/e/acme/prod/secrets", "/e/acme/prod/secrets?name=DB_PASSWORD",
                     "/e/acme/prod/tokens", "/e/acme/prod/audit", "/e/acme/dev/compare?with=acme/prod"):
            status, _, body = ui.request("GET", path, ui=False, headers=forged)
            assert status == 200 and b"data-shell" in body, (path, body)
            for seen in (b"DB_PASSWORD", b"acme/prod", b"generation", b"token", b"audit"):
                assert seen not in body, (path, seen)

        # Back on the UI, the session is the page's own: the back button and a reload show it.
        browser.back()
        WebDriverWait(browser, 30).until(lambda b: "DB_PASSWORD" in b.page_source)
        assert browser.current_url == f"{ui.base}/e/acme/prod/secrets"
        browser.refresh()
        row = WebDriverWait(browser, 30).until(
            lambda b: b.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='DB_PASSWORD']]"))
        row.find_element(By.CSS_SELECTOR, "[data-reveal]").click()
        cell = row.find_element(By.CSS_SELECTOR, "[data-value]")
        WebDriverWait(browser, 20).until(lambda b: cell.get_attribute("textContent") == PROD)
        assert "session " not in ui.text().split("started · link spent")[-1]
        # A link followed inside the page keeps working too.
        browser.find_element(By.CSS_SELECTOR, "nav.tabs a[href$='/tokens']").click()
        WebDriverWait(browser, 30).until(lambda b: b.current_url.endswith("/e/acme/prod/tokens"))
        WebDriverWait(browser, 30).until(lambda b: b.find_elements(By.CSS_SELECTOR, "form[data-confirm-form]"))
    finally:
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


@pytest.mark.parametrize("how", ["window.open", "a link"])
def test_a_ui_tab_opened_by_another_port_takes_no_key_until_the_person_asks(home, browser, how):
    ui = Ui(home, "--no-open")
    target = f"{ui.base}/e/acme/prod/secrets"
    # Another local user's page on another port of the UI's address, open beside the UI's tab.
    other_port = Collector(ui.ip, f'<!DOCTYPE html><a id="go" target="_blank" href="{target}">open</a>')
    fetched = ("return performance.getEntriesByType('resource')"
               ".filter(e => e.name.endsWith('/e/acme/prod/secrets')).length")
    stored = "return sessionStorage.getItem('zv-key')"
    try:
        open_session(browser, ui)
        browser.get(target)
        WebDriverWait(browser, 30).until(lambda b: "DB_PASSWORD" in b.page_source)
        ui_tab = browser.current_window_handle
        browser.switch_to.new_window("tab")
        browser.get(other_port.url + "/")
        attacker = browser.current_window_handle
        if how == "window.open":
            browser.execute_script(f"window.opened = window.open({target!r})")
        else:
            browser.find_element(By.ID, "go").click()
        WebDriverWait(browser, 20).until(lambda b: len(b.window_handles) == 3)
        opened = next(h for h in browser.window_handles if h not in (ui_tab, attacker))
        browser.switch_to.window(opened)
        WebDriverWait(browser, 30).until(
            lambda b: b.find_element(By.CSS_SELECTOR, "[data-state='ask']").is_displayed())
        time.sleep(1.5)
        # No key, no page of a vault, not one keyed load: nothing here keeps the session alive.
        assert browser.execute_script(stored) is None
        assert browser.execute_script(fetched) == 0
        assert "DB_PASSWORD" not in browser.page_source

        # The person asks in that tab: it takes the session of the open tab.
        browser.find_element(By.CSS_SELECTOR, "[data-take-key]").click()
        WebDriverWait(browser, 30).until(lambda b: "DB_PASSWORD" in b.page_source)
        assert len(browser.execute_script(stored)) == 64

        # A tab a page of the UI opens takes the key by itself.
        before = set(browser.window_handles)
        browser.switch_to.window(ui_tab)
        browser.execute_script("window.open(location.origin + '/e/acme/dev/secrets')")
        WebDriverWait(browser, 20).until(lambda b: len(b.window_handles) == 4)
        browser.switch_to.window(next(h for h in browser.window_handles if h not in before))
        WebDriverWait(browser, 30).until(lambda b: "DB_PASSWORD" in b.page_source)
        assert browser.execute_script("return document.body.hasAttribute('data-app')") is True
    finally:
        other_port.close()
        ui.kill()
