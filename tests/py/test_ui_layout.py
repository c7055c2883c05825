"""Every page of `zv ui` in headless Chromium at 360, 768 and 1440 CSS pixels: nothing runs past the
window, every control can be scrolled into view and is the element found at its own centre (not
cut off, not covered), a long revealed value shows whole and wrapped with its countdown in view, and
the boot page's card is centred. Screenshots of every state land in the test's temporary directory."""
import pytest

from ui_support import Ui, chromium, resize, zv

pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

WIDTHS = (360, 768, 1440)
LONG_NAME = "A_VERY_LONG_SECRET_NAME_THAT_DOES_NOT_FIT_IN_ITS_COLUMN_AT_ANY_WIDTH"
PEM = ("-----BEGIN PRIVATE KEY-----\n" +
       "\n".join("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"[: 64] for _ in range(26)) +
       "\n-----END PRIVATE KEY-----\n")

# Run in the page: the problems found, as texts. Controls are checked inside `root` only (the open
# dialog, sheet or overlay when there is one, since everything under it is meant to be covered).
CHECK = r"""
const root = arguments[0] ? document.querySelector(arguments[0]) : document.body;
const vw = document.documentElement.clientWidth, vh = window.innerHeight;
const name = (el) => el ? (el.tagName.toLowerCase() + (el.className && el.className.baseVal === undefined ?
    "." + String(el.className).trim().replace(/\s+/g, ".") : "") + " '" +
    (el.textContent || el.getAttribute("title") || "").trim().slice(0, 30) + "'") : "nothing";
const problems = [];
if (document.documentElement.scrollWidth > vw + 1)
  problems.push("the page scrolls sideways: " + document.documentElement.scrollWidth + " > " + vw);
const clipped = (el) => {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX !== "visible" || s.position === "fixed") return true;
  }
  return false;
};
for (const el of root.querySelectorAll("*")) {
  if (!el.getClientRects().length || el.closest("svg") && el.tagName !== "svg") continue;
  const r = el.getBoundingClientRect();
  if (r.right > vw + 1 + window.scrollX && !clipped(el)) problems.push(name(el) + " runs past the window: " + r.right);
}
const controls = [...root.querySelectorAll("button, a[href], input:not([type=hidden]), select, textarea, [tabindex]")]
  .filter((el) => el.getClientRects().length && getComputedStyle(el).visibility !== "hidden");
for (const el of controls) {
  el.scrollIntoView({block: "center", inline: "center"});
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) { problems.push(name(el) + " has no size"); continue; }
  if (r.left < -1 || r.right > vw + 1 || r.top < -1 || r.bottom > vh + 1)
    problems.push(name(el) + " is outside the window: " + JSON.stringify([r.left, r.top, r.right, r.bottom]));
  const hit = document.elementFromPoint(Math.min(Math.max(r.left + r.width / 2, 0), vw - 1),
                                        Math.min(Math.max(r.top + r.height / 2, 0), vh - 1));
  if (!hit || !(hit === el || el.contains(hit) || hit.contains(el)))
    problems.push(name(el) + " is covered by " + name(hit));
}
window.scrollTo(0, 0);
return [controls.length, problems];
"""


def settle(browser):
    WebDriverWait(browser, 30).until(lambda b: b.execute_script("return document.readyState") == "complete")
    browser.execute_script("return document.fonts ? document.fonts.ready : null")


def check(browser, shots, label, width, root=None):
    settle(browser)
    browser.save_screenshot(str(shots / f"{label}-{width}.png"))
    count, problems = browser.execute_script(CHECK, root)
    assert problems == [], (label, width, problems)
    return count


ENVIRONMENTS = ("acme/dev", "acme/prod", "acme/dev/payments-gateway-eu-central")


@pytest.fixture
def ui(home):
    for name, value in (("API_KEY", "same-everywhere"), (LONG_NAME, "x"), ("TLS_KEY", PEM), ("OLD_TOKEN", "old")):
        zv(home, "--env", "acme/dev", "set", name, stdin=value)
    zv(home, "--env", "acme/prod", "set", "API_KEY", stdin="same-everywhere")
    zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")
    u = Ui(home, "--no-open")
    u.login()
    u.api("/api/delete", {"env": "acme/dev", "name": "OLD_TOKEN", "expected": 1})
    yield u
    u.kill()


def test_every_page_fits_every_width(ui, tmp_path):
    shots = tmp_path / "shots"
    shots.mkdir()
    browser = chromium()
    try:
        wait = WebDriverWait(browser, 30)
        browser.get(f"{ui.base}/")
        for width in WIDTHS:
            resize(browser, width)
            check(browser, shots, "boot-nolink", width)
            card = browser.find_element(By.CSS_SELECTOR, '[data-state="nolink"] .card')
            left, card_width = card.rect["x"], card.rect["width"]
            assert abs(left + card_width / 2 - width / 2) <= 1, (width, card.rect)

        before = len(ui.text())
        ui.type("\n")
        m = ui.wait_for(r"page     http://[0-9.:]+/#c=([0-9a-f]{32})\n", start=before)
        browser.get("about:blank")  # else only the fragment would change, and the page not load again
        browser.get(f"{ui.base}/#c={m.group(1)}")
        wait.until(lambda b: b.current_url == f"{ui.base}/projects")

        pages = [("projects", "/projects"), ("secrets", "/e/acme/dev/secrets?all=1"),
                 ("tokens", "/e/acme/dev/tokens"), ("audit", "/e/acme/dev/audit"),
                 ("compare", "/e/acme/dev/compare"), ("problem", "/nowhere"),
                 ("deep", "/e/acme/dev/payments-gateway-eu-central/secrets")]
        for width in WIDTHS:
            resize(browser, width)
            for label, path in pages:
                browser.get(ui.base + path)
                assert check(browser, shots, label, width) > 0

            # The deleted secret's history and restore, reached from the list itself.
            browser.get(f"{ui.base}/e/acme/dev/secrets")
            browser.find_element(By.PARTIAL_LINK_TEXT, "show 1 deleted").click()
            row = wait.until(lambda b: b.find_element(By.CSS_SELECTOR, ".trow.gone"))
            row.find_element(By.CSS_SELECTOR, "a[title='history and restore']").click()
            wait.until(lambda b: b.find_element(By.CSS_SELECTOR, "aside.sheet"))
            assert browser.find_elements(By.CSS_SELECTOR, "aside.sheet [data-api='/api/restore']")
            check(browser, shots, "history", width, "aside.sheet")

            browser.get(f"{ui.base}/e/acme/dev/secrets")
            assert "3 secrets" in browser.find_element(By.CSS_SELECTOR, "section > .cf > span").text
            browser.find_element(By.CSS_SELECTOR, "[data-open='add-secret']").click()
            check(browser, shots, "add-secret", width, "[data-modal='add-secret']")
            browser.find_element(By.CSS_SELECTOR, "[data-modal='add-secret'] [data-close]").click()

            # A long revealed value shows whole, wrapped and scrollable, its countdown in view.
            row = browser.find_element(By.XPATH, "//div[contains(@class,'trow')][.//*[text()='TLS_KEY']]")
            row.find_element(By.CSS_SELECTOR, "[data-reveal]").click()
            cell = row.find_element(By.CSS_SELECTOR, "[data-value]")
            wait.until(lambda b: cell.get_attribute("textContent") == PEM)
            browser.execute_script("arguments[0].scrollIntoView({block: 'start'})", row)
            fits = browser.execute_script(
                "const c = arguments[0], d = arguments[1], r = d.getBoundingClientRect();"
                "return [c.scrollWidth <= c.clientWidth + 1, c.scrollHeight > c.clientHeight,"
                " r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,"
                " d.textContent]", cell, row.find_element(By.CSS_SELECTOR, "[data-countdown]"))
            assert fits[:3] == [True, True, True] and fits[3].startswith("hides in "), (width, fits)
            check(browser, shots, "revealed", width)

            # A cut-short name shows whole on keyboard focus.
            name = browser.find_element(By.XPATH, f"//div[@tabindex='0'][text()='{LONG_NAME}']")
            browser.execute_script("arguments[0].focus()", name)
            assert browser.execute_script("return arguments[0].scrollWidth <= arguments[0].clientWidth + 1", name)

            browser.get(f"{ui.base}/e/acme/dev/compare")
            Select(browser.find_element(By.NAME, "with")).select_by_value("acme/prod")
            browser.find_element(By.CSS_SELECTOR, "form[data-compare] button").click()
            wait.until(lambda b: "view=" in b.current_url)
            assert browser.find_elements(By.CSS_SELECTOR, ".trow.warn")
            check(browser, shots, "compared", width)

            browser.get(f"{ui.base}/e/acme/dev/tokens")
            browser.find_element(By.CSS_SELECTOR, "[data-confirm-api='/api/rotate']").click()
            wait.until(lambda b: b.find_element(By.CSS_SELECTOR, "[data-confirm-code]").text)
            check(browser, shots, "confirm", width, "[data-modal='confirm']")
            browser.find_element(By.CSS_SELECTOR, "[data-modal='confirm'] [data-close]").click()
            ui.wait_for(r"the page closed the request")

        browser.get(f"{ui.base}/projects")
        browser.find_element(By.CSS_SELECTOR, "[data-lock]").click()
        wait.until(lambda b: b.find_element(By.CSS_SELECTOR, "[data-overlay='locked']").is_displayed())
        for width in WIDTHS:
            resize(browser, width)
            check(browser, shots, "locked", width, "[data-overlay='locked']")
        for width in WIDTHS:
            resize(browser, width)
            browser.get(f"{ui.base}/projects")
            check(browser, shots, "no-session", width)
        print("screenshots in", shots)
    finally:
        browser.quit()


# Run in the page: every visible field without a name a screen reader can say.
UNLABELLED = r"""
return [...document.querySelectorAll("input:not([type=hidden]), select, textarea")]
  .filter((el) => el.getClientRects().length)
  .filter((el) => !el.getAttribute("aria-label") && !el.closest("label") &&
                  !(el.id && document.querySelector(`label[for="${el.id}"]`)))
  .map((el) => el.outerHTML.slice(0, 80));
"""

# Run in the page: the head cells of the first table cut short with no title to show them whole.
CUT_HEADS = r"""
return [...document.querySelectorAll(".grid > .th > *")]
  .filter((c) => c.scrollWidth > c.clientWidth + 1 && c.getAttribute("title") !== c.textContent.trim())
  .map((c) => c.textContent);
"""

# Run in the page: each stacked row's cells as the eye reads them, the column's name shown first.
STACKED = r"""
const shown = (c) => !["none", "normal"].includes(getComputedStyle(c, "::before").content);
return [...document.querySelectorAll(".grid > .trow")].map((row) => [...row.children].map((c) =>
  ((shown(c) ? c.dataset.label + " " : "") + c.textContent).trim()));
"""


def test_sheets_fields_heads_and_stacked_rows(ui, tmp_path):
    shots = tmp_path / "shots"
    shots.mkdir()
    browser = chromium(scrollbars=True)
    try:
        wait = WebDriverWait(browser, 30)
        before = len(ui.text())
        ui.type("\n")
        m = ui.wait_for(r"page     http://[0-9.:]+/#c=([0-9a-f]{32})\n", start=before)
        browser.get(f"{ui.base}/#c={m.group(1)}")
        wait.until(lambda b: b.current_url == f"{ui.base}/projects")

        for width in WIDTHS:
            resize(browser, width)
            # The history sheet sits inside the window beside the page's own scroll bar.
            browser.get(f"{ui.base}/e/acme/dev/secrets?all=1")
            row = browser.find_element(By.CSS_SELECTOR, ".trow.gone")
            row.find_element(By.CSS_SELECTOR, "a[title='history and restore']").click()
            sheet = wait.until(lambda b: b.find_element(By.CSS_SELECTOR, "aside.sheet"))
            settle(browser)
            browser.save_screenshot(str(shots / f"history-{width}.png"))
            left, right, inside = browser.execute_script(
                "const r = arguments[0].getBoundingClientRect();"
                "return [r.left, r.right, document.documentElement.clientWidth]", sheet)
            assert left >= 0 and right <= inside + 0.5, (width, left, right, inside)

            for path in ("/projects", "/e/acme/dev/tokens", "/e/acme/dev/compare", "/e/acme/dev/secrets"):
                browser.get(ui.base + path)
                settle(browser)
                assert browser.execute_script(UNLABELLED) == [], (width, path)
                if path.endswith("/tokens"):
                    browser.save_screenshot(str(shots / f"tokens-{width}.png"))
                    assert browser.execute_script(CUT_HEADS) == [], width

        # Stacked at 360 px, a compare row says which environment each version is from.
        resize(browser, 360)
        browser.get(f"{ui.base}/e/acme/dev/compare")
        Select(browser.find_element(By.NAME, "with")).select_by_value("acme/prod")
        browser.find_element(By.CSS_SELECTOR, "form[data-compare] button").click()
        wait.until(lambda b: "view=" in b.current_url)
        settle(browser)
        browser.save_screenshot(str(shots / "compared-360.png"))
        rows = browser.execute_script(STACKED)
        assert ["API_KEY", "acme/dev v1", "acme/prod v1", "comparison same value in both"] in rows, rows
        print("screenshots in", shots)
    finally:
        browser.quit()
