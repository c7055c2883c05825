"""The web UI's pages, page script, style sheet and fonts, read back with independent parsers:
Python's html.parser for the markup, node for the script's syntax, plain text scans of the sheet."""
import functools
import html.parser
import json
import re
import shutil
import subprocess
import urllib.parse

import pytest

import support

NAME = 'a<b>&amp;"c</b>'
PROJECT = 'p<&>"'
ENV = 'p<&>"/e<v>"'
OTHER = "acme/prod"
SERVER = 'https://vault.example/<&>"'
MASK = "\u2022" * 12
VOID = {"meta", "link", "input", "br", "img", "hr", "path", "rect", "circle"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.attr_list = attrs
        self.parent = parent
        self.children = []
        self.texts = []  # text pieces and children, in order

    @property
    def classes(self):
        return (self.attrs.get("class") or "").split(" ") if self.attrs.get("class") else []

    def text(self):
        out = []
        for piece in self.texts:
            out.append(piece if isinstance(piece, str) else piece.text())
        return "".join(out)

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()

    def find_all(self, pred):
        return [n for n in self.walk() if n is not self and pred(n)]

    def select(self, tag=None, cls=(), **attrs):
        def ok(n):
            if tag and n.tag != tag:
                return False
            if any(c not in n.classes for c in ([cls] if isinstance(cls, str) else cls)):
                return False
            for k, v in attrs.items():
                k = k.replace("_", "-")
                if k not in n.attrs or (v is not True and n.attrs[k] != v):
                    return False
            return True
        return self.find_all(ok)

    def one(self, *a, **k):
        found = self.select(*a, **k)
        assert len(found) == 1, (a, k, len(found))
        return found[0]

    def closest(self, pred):
        n = self.parent
        while n is not None and not pred(n):
            n = n.parent
        return n

    def sig(self):
        return self.tag + "".join("." + c for c in self.classes)


class Tree(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", [], None)
        self.cur = self.root
        self.doctype = None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.cur)
        self.cur.children.append(node)
        self.cur.texts.append(node)
        if tag not in VOID:
            self.cur = node

    def handle_startendtag(self, tag, attrs):
        node = Node(tag, attrs, self.cur)
        self.cur.children.append(node)
        self.cur.texts.append(node)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        assert self.cur.tag == tag, f"</{tag}> closes <{self.cur.tag}>"
        self.cur = self.cur.parent

    def handle_data(self, data):
        self.cur.texts.append(data)


def tool(*args, binary=False):
    out = subprocess.run([str(support.tool_path("ui_pages_tool")), *args], capture_output=True, check=False)
    return out if binary else out.stdout.decode()


@functools.cache
def fixtures():
    return tool("fixtures").split()


@functools.cache
def page(name):
    text = tool("page", name)
    assert text.startswith("<!DOCTYPE html>")
    t = Tree()
    t.feed(text)
    t.close()
    assert t.cur is t.root, "unclosed elements"
    return text, t.root


def app_pages():
    return [f for f in fixtures() if f not in ("boot", "no-session", "no-session-light", "shell")]


# ---- every page ----

def test_every_page_has_no_inline_script_style_or_handler():
    for name in fixtures():
        text, root = page(name)
        scripts = root.select("script")
        assert len(scripts) == 1 and scripts[0].attr_list == [("src", "/assets/app.js")], name
        assert scripts[0].text() == ""
        assert root.select("style") == [], name
        for n in root.walk():
            for k, v in n.attr_list:
                assert not k.startswith("on"), (name, n.tag, k)
                assert k != "style", (name, n.tag)
                if k in ("href", "action", "src") and v:
                    assert not v.strip().lower().startswith(("javascript:", "data:")), (name, k, v)
            cls = n.attrs.get("class")
            if cls is not None:
                assert cls == " ".join(cls.split()) and cls, (name, n.tag, cls)
        assert "<style" not in text.lower() and "javascript:" not in text.lower()


def test_every_page_head_and_document():
    titles = {"projects": "projects", "problem": "problem", "boot": "zv ui", "no-session": "zv ui",
              "no-session-light": "zv ui", "shell": "zv ui"}
    for name in fixtures():
        text, root = page(name)
        html_el = root.one("html")
        # The owner's light or dark choice rides on the document, for the script to apply.
        theme = {"projects-dark": {"data-theme": "dark"}, "no-session-light": {"data-theme": "light"},
                 "shell": {"data-theme": "dark"}}.get(name, {})
        assert html_el.attrs == {"lang": "en", **theme}
        head = html_el.children[0]
        assert [c.tag for c in head.children] == ["meta", "meta", "meta", "title", "link", "script"]
        assert head.children[0].attrs == {"charset": "utf-8"}
        assert head.children[1].attrs == {"name": "viewport", "content": "width=device-width, initial-scale=1"}
        assert head.children[2].attrs == {"name": "referrer", "content": "no-referrer"}
        assert head.children[4].attrs == {"rel": "stylesheet", "href": "/assets/app.css"}
        want = titles.get(name.split("-")[0] if name.startswith(("projects", "problem")) else name, ENV)
        assert head.children[3].text() == want + " · zv ui", name


def test_hostile_texts_are_escaped_everywhere():
    for name in app_pages():
        text, root = page(name)
        # Raw, the hostile texts would open tags or end attributes.
        for hostile in (NAME, PROJECT, ENV, SERVER):
            assert hostile not in text, (name, hostile)
        tags = {n.tag for n in root.walk()}
        assert "b" not in tags and "v" not in tags, name
        # Parsed back, they are whole again: in the rail, in the server chip and in the page.
        rail_texts = [n.text() for n in root.select("div", cls="tree")[0].walk() if n.tag == "span"]
        if not name.startswith("projects-empty"):
            assert PROJECT in rail_texts and 'e<v>"' in rail_texts, name
    _, root = page("secrets")
    assert root.select("div", cls="chip")[0].select("span", cls="mono")[0].text() == SERVER
    assert NAME in [n.text() for n in root.select("div", cls=("mono", "b"))]


def test_masks_in_every_value_cell_and_buttons_find_their_cells():
    for name in app_pages():
        text, root = page(name)
        for cell in root.select(data_value=True):
            assert cell.text() == MASK and "mask" in cell.classes, name
        for attr in ("data-reveal", "data-copy"):
            for b in root.find_all(lambda n: attr in n.attrs):
                assert b.tag == "button" and b.attrs["type"] == "button"
                target = json.loads(b.attrs[attr])
                assert list(target) == ["env", "name", "version"] and target["env"] == ENV, (name, target)
                row = b.closest(lambda n: "trow" in n.classes or "ver" in n.classes)
                assert row is not None
                assert len(row.select(data_value=True)) == 1 and len(row.select(data_countdown=True)) == 1
        for b in root.find_all(lambda n: "data-body" in n.attrs):
            body = json.loads(b.attrs["data-body"])
            assert list(body) == sorted(body), (name, body)


def test_application_frame_order():
    for name in app_pages():
        _, root = page(name)
        body = root.one("body")
        assert body.classes == ["zv"] and "data-app" in body.attrs and "data-boot" not in body.attrs
        kids = [c.sig() + "".join(f"[{k}={v}]" for k, v in c.attr_list if k.startswith("data-")) for c in body.children]
        assert kids == [
            "header.top", "div.body", "div.overlay[data-overlay=locked]", "div.overlay[data-overlay=stopped]",
            "div.scrim.modal[data-modal=confirm]", "div.scrim.modal[data-modal=ask]", "div.toast[data-toast=None]",
        ], name
        for c in body.children[2:]:
            assert "hidden" in c.attrs
        assert [c.sig() for c in body.children[0].children] == ["div.brand", "div.vsep", "div.crumb", "div.top-right"]
        assert [c.sig() for c in body.children[1].children] == ["nav.card.rail", "main.main"]
        right = body.children[0].children[3]
        assert right.children[-1].text() == "lock" and "data-lock" in right.children[-1].attrs
        assert "data-theme-toggle" in right.children[-2].attrs
        assert right.children[-3].select("span", cls="muted")[0].text() == "locks after 15 min idle"


def rail_items(root):
    tree = root.select("div", cls="tree")[0]
    return [(n.sig(), n.attrs.get("href"), [c.text() for c in n.children if c.tag == "span"],
             n.children[0].tag) for n in tree.children]


def test_rail_items_order_marks_and_notes():
    _, root = page("secrets")
    href = lambda p: f"/e/{p}/secrets"
    assert rail_items(root) == [
        ("a.tr.proj", href("acme"), ["acme"], "svg"),
        ("a.tr.env.d1", href("acme/dev"), ["dev", "kit"], "span"),
        ("a.tr.env.d2", href("acme/dev/api"), ["api", "rekeyed"], "span"),
        ("a.tr.env.d3", href("acme/dev/api/x"), ["x"], "span"),
        ("a.tr.env.d1", href(OTHER), ["prod"], "span"),
        ("a.tr.proj", href("kitproj"), ["kitproj"], "svg"),
        ("div.tr.proj", None, [PROJECT], "svg"),
        ("a.tr.env.d1.on", href(ENV), ['e<v>"', "kit"], "span"),
    ]
    # The key icon for an environment kit and a rootless project, the folder otherwise.
    icons = [n.children[0] for n in root.select(cls="tr") if "proj" in n.classes]
    assert icons[0].children[0].tag == "path" and len(icons[0].children) == 1  # folder
    assert [c.tag for c in icons[1].children] == [c.tag for c in icons[2].children] == ["circle", "path", "path", "path"]
    _, root = page("projects")
    assert not any("on" in n.classes for n in root.walk())
    _, root = page("projects-empty")
    tree = root.select("div", cls="tree")[0]
    assert [c.sig() for c in tree.children] == ["div.muted.small.pad"]
    assert tree.text() == "no projects here yet: create one with zv init"


def test_icons_are_marked_decorative():
    for name in fixtures():
        _, root = page(name)
        for svg in root.select("svg"):
            assert svg.attrs.get("aria-hidden") == "true"
            assert svg.attrs["viewbox"] == ("0 0 64 64" if "mark" in svg.classes else "0 0 24 24")


# ---- standalone pages ----

def test_boot_and_no_session_pages():
    _, boot = page("boot")
    body = boot.one("body")
    assert body.classes == ["zv", "state-page"] and "data-boot" in body.attrs and "data-app" not in body.attrs
    main = body.one("main", cls="states")
    assert [(c.attrs["data-state"], "hidden" in c.attrs) for c in main.children] == [
        ("boot", False), ("used", True), ("nolink", True)]
    titles = [c.one(cls="state-title").text() for c in main.children]
    assert titles == ["opening your session…", "this link has been used", "open the link zv ui printed"]
    assert main.children[0].one(cls="state-how").children == []
    assert main.children[2].one(cls="state-how").text() == "zv ui"
    _, ns = page("no-session")
    body = ns.one("body")
    assert body.classes == ["zv", "state-page"] and "data-boot" not in body.attrs and "data-app" not in body.attrs
    assert ns.one(cls="state-title").text() == "locked"
    assert ns.one(cls="state-how").text() == "enterin the terminal running zv ui prints a new link"
    for root in (boot, ns):
        assert root.select(data_overlay=True) == [] and root.select(data_modal=True) == []
        assert root.select(data_toast=True) == [] and root.select(cls="rail") == []
        assert root.one(cls="crumb").text() == "no session"


def test_the_shell_holds_nothing_but_its_states():
    text, shell = page("shell")
    assert shell.one("html").attrs["data-theme"] == "dark"
    body = shell.one("body")
    assert body.classes == ["zv", "state-page"] and "data-shell" in body.attrs and "data-app" not in body.attrs
    main = body.one("main", cls="states")
    assert [(c.attrs["data-state"], "hidden" in c.attrs) for c in main.children] == [
        ("loading", False), ("locked", True), ("ask", True), ("stopped", True)]
    assert main.children[0].children == []
    assert [c.one(cls="state-title").text() for c in main.children[1:]] == [
        "locked", "this tab has no session yet", "zv ui has stopped"]
    # A tab no page of the UI opened takes the session only when the person asks for it there.
    assert [b.text() for b in main.children[2].select("button")] == ["use my session here"]
    assert "data-take-key" in main.children[2].one("button").attrs
    # The same for every address and every session: no link, no form, no page of a vault.
    assert shell.select("a") == [] and shell.select("form") == [] and shell.select(cls="rail") == []
    assert shell.select(data_overlay=True) == [] and shell.select(data_modal=True) == []


def test_problem_page():
    _, root = page("problem")
    alert = root.one("div", cls=("alert", "fail"))
    assert alert.one(cls="at").text() == "zv ui could not do that"
    assert alert.one(cls="ad").text() == 'no such <thing> & "more"'
    assert root.one(cls="crumb").text() == "problem"


# ---- secrets page ----

def rows(root, grid):
    return root.one("div", cls=("grid", grid)).select("div", cls="trow")


def test_secrets_list_hides_deleted_and_links():
    _, root = page("secrets")
    rs = rows(root, "t-secrets")
    assert [r.children[0].text() for r in rs] == [NAME, "PLAIN"]
    assert [r.children[4].text() for r in rs] == ["1.5 KB", "1023 B"]
    assert [r.children[2].text() for r in rs] == ["v3", "v1"]
    assert rs[0].children[3].text() == "2 min ago"
    acts = rs[0].one(cls="acts").children
    assert [a.tag for a in acts] == ["button", "button", "a", "button"]
    assert acts[0].attrs["title"] == "copy to the clipboard" and "disabled" not in acts[0].attrs
    assert acts[1].attrs["title"] == "reveal for 10 s"
    assert json.loads(acts[1].attrs["data-reveal"]) == {"env": ENV, "name": NAME, "version": None}
    link = urllib.parse.urlsplit(acts[2].attrs["href"])
    assert link.path == f"/e/{ENV}/secrets"
    assert urllib.parse.parse_qsl(link.query) == [("name", NAME)]
    assert "%3C" in link.query and "%22" in link.query
    assert acts[3].attrs["data-api"] == "/api/delete"
    assert json.loads(acts[3].attrs["data-body"]) == {"env": ENV, "expected": 3, "name": NAME}
    assert acts[3].attrs["data-ask"] == f"Delete {NAME}? It becomes a deleted version, and its history is kept."
    cf = root.select("section")[0].children[-1]
    assert cf.sig() == "div.cf"
    assert cf.children[0].text() == "2 secrets · show 1 deleted"
    assert cf.children[0].one("a").attrs["href"] == f"/e/{ENV}/secrets?all=1"
    assert cf.children[1].text() == "copy goes to the clipboard, never through this page, and clears in 30 s"
    head = root.one("main").select("div", cls="ch")[0]
    assert head.one(cls="cd").text() == "generation 4 · 2048 of 4194304 bytes"
    ca = head.one(cls="ca").children
    assert ca[0].attrs["href"] == f"/e/{ENV}/compare" and ca[0].text() == "compare"
    assert ca[1].attrs["data-open"] == "add-secret" and ca[1].text() == "add secret"
    tabs = root.one("nav", cls="tabs").children
    assert [(t.text(), t.classes) for t in tabs] == [
        ("secrets", ["tab", "on"]), ("tokens", ["tab"]), ("audit", ["tab"]), ("compare", ["tab"])]
    assert tabs[1].attrs["href"] == f"/e/{ENV}/tokens"
    crumb = root.one(cls="crumb").children
    assert [(c.text(), c.classes) for c in crumb] == [
        (PROJECT, ["muted"]), ("/", ["muted"]), ('e<v>"', ["b"])]
    assert root.select("aside") == []


def test_secrets_add_dialog():
    _, root = page("secrets")
    dialog = root.one(data_modal="add-secret")
    assert dialog.classes == ["scrim", "modal"] and "hidden" in dialog.attrs
    form = dialog.one("form")
    assert form.classes == ["dialog"] and form.attrs["data-form"] == "/api/set"
    fields = [(n.tag, n.attrs.get("name"), n.attrs.get("type")) for n in form.select() if n.tag in ("input", "textarea")]
    assert fields == [("input", "env", "hidden"), ("input", "name", None), ("textarea", "value", None)]
    assert form.children[0].attrs["value"] == ENV
    assert form.one("div", cls="dt").text() == f"Add a secret to {ENV}"
    assert form.one(data_form_error=True).attrs == {"class": "form-error", "data-form-error": None, "hidden": None}
    assert [b.text() for b in form.select("button")] == ["cancelesc", "save"]


def test_secrets_all_shows_deleted_rows():
    _, root = page("secrets-all")
    rs = rows(root, "t-secrets")
    assert [(r.children[0].text(), r.classes) for r in rs] == [
        (NAME, ["trow"]), ("GONE", ["trow", "gone"]), ("PLAIN", ["trow"])]
    assert rs[1].children[1].text() == "deleted"
    # A deleted row offers only its history, where each earlier version can be restored.
    history = rs[1].one(cls="acts").children
    assert [(a.tag, a.attrs["title"]) for a in history] == [("a", "history and restore")]
    link = urllib.parse.urlsplit(history[0].attrs["href"])
    assert link.path == f"/e/{ENV}/secrets"
    assert urllib.parse.parse_qsl(link.query) == [("name", "GONE"), ("all", "1")]
    assert rs[0].select("a")[0].attrs["href"].endswith("&all=1")
    cf = root.select("section")[0].children[-1]
    assert cf.children[0].text() == "2 secrets · hide deleted"
    assert cf.children[0].one("a").attrs["href"] == f"/e/{ENV}/secrets"


def test_secrets_without_clipboard():
    _, root = page("secrets-noclip")
    for b in root.select(data_copy=True):
        assert "disabled" in b.attrs and b.attrs["title"] == "copying needs pbcopy, wl-copy, xclip or xsel"
    assert root.select("section")[0].children[-1].children[1].text() == (
        "copying needs pbcopy, wl-copy, xclip or xsel; reveal instead")


def versions(root):
    sheet = root.one("aside", cls="sheet")
    return sheet, sheet.one(cls="versions").children


def test_history_sheet_with_live_current_version():
    _, root = page("secrets-history")
    sheet, vs = versions(root)
    scrim = root.one("a", cls="sheet-scrim")
    assert scrim.attrs["href"] == f"/e/{ENV}/secrets?all=1" and scrim.attrs["aria-label"] == "close"
    assert sheet.one(cls="sheet-title").text() == NAME
    assert [v.children[0].children[0].text() for v in vs] == ["v3", "v2", "v1"]
    assert [v.classes for v in vs] == [["ver", "cur"], ["ver"], ["ver"]]
    assert vs[0].one(cls="badge").text() == "current"
    assert vs[0].one("span", cls=("muted", "push")).text().endswith(" · token cccccccc · 1.5 KB")
    assert vs[2].one("span", cls=("muted", "push")).text() == "2 h ago · robot<&> (unknown) · 1.5 KB"
    assert vs[0].select(data_api=True) == []
    for v, n in ((vs[1], 2), (vs[2], 1)):
        restore = v.one(data_api="/api/restore")
        assert json.loads(restore.attrs["data-body"]) == {"env": ENV, "expected": 3, "name": NAME, "version": n}
        assert restore.text() == "restore as v4"
        assert json.loads(v.one(data_reveal=True).attrs["data-reveal"])["version"] == n


def test_history_sheet_with_tombstone_on_top():
    _, root = page("secrets-tombstone")
    _, vs = versions(root)
    assert vs[0].classes == ["ver", "cur"] and vs[0].one(cls="badge").text() == "deleted"
    assert vs[0].select(data_value=True) == []
    assert "a tombstone" in vs[0].children[1].text()
    assert not any(b.text() == "current" for b in root.select(cls="badge"))
    for v in vs[1:]:
        body = json.loads(v.one(data_api="/api/restore").attrs["data-body"])
        assert body["expected"] is None and v.one(data_api=True).text() == "restore as v4"
    _, root = page("secrets-unknown-name")
    _, vs = versions(root)
    assert [v.text() for v in vs] == [f"no secret named {NAME}"]


# ---- tokens and audit ----

def test_tokens_page():
    _, root = page("tokens")
    rs = rows(root, "t-tokens")
    assert [r.children[0].text() for r in rs] == ["aaaaaaaa", "bbbbbbbb", "00000000"]
    assert rs[0].children[0].attrs["title"] == "a" * 32
    assert [r.children[1].text() for r in rs] == ["read", "meta", 'super<&>" (unknown to this client)']
    assert [(r.children[2].text(), r.children[2].classes) for r in rs] == [
        ("secrets", []), ("nothing · names only", ["muted"]), ("unknown to this zv", ["muted"])]
    assert [r.children[3].text() for r in rs] == [f"{NAME}, PLAIN", "—", "—"]
    assert [r.children[4].text() for r in rs] == ["1 h ago", "just now", "just now"]
    assert [r.children[5].text() for r in rs] == ["in 24 h", "in 1 min", "expired"]
    revoke = rs[0].one(data_confirm_api="/api/revoke")
    assert json.loads(revoke.attrs["data-body"]) == {"env": ENV, "id": "a" * 32}
    assert revoke.attrs["data-title"] == f"Revoke token aaaaaaaa in {ENV}"
    head = root.one("main").select("div", cls="ch")[0]
    assert head.one(cls="cd").text() == "generation 4 · 2048 of 4194304 bytes · expires 1970-01-02 00:00Z unless used"
    form = head.one("form", data_confirm_form="/api/mint")
    selects = form.select("select")
    assert [o.attrs["value"] for o in selects[0].children] == ["read", "append", "meta", "admin"]
    assert [(o.attrs["value"], o.text(), "selected" in o.attrs) for o in selects[1].children] == [
        ("1d", "1 day", False), ("7d", "7 days", False), ("30d", "30 days", True), ("90d", "90 days", False)]
    assert form.children[0].attrs == {"type": "hidden", "name": "env", "value": ENV}
    rotate = root.one(data_confirm_api="/api/rotate")
    assert json.loads(rotate.attrs["data-body"]) == {"env": ENV} and rotate.attrs["data-title"] == f"Rotate {ENV}"
    _, root = page("tokens-empty")
    assert root.one("div", cls="empty").text() == "no tokens"
    assert root.select(data_confirm_form="/api/mint") and root.select(data_confirm_api="/api/rotate")


def test_audit_pages():
    _, root = page("audit")
    rs = rows(root, "t-audit")
    assert [r.children[0].text() for r in rs] == ["5", "4", "3", "2", "1"]
    assert [r.classes for r in rs][3] == ["trow", "warn"]
    assert rs[3].children[2].text() == "secret_get · refused" and "amber" in rs[3].children[2].classes
    assert rs[0].children[1].text() == "1971-01-01 01:02Z"
    assert rs[0].children[4].text() == NAME and rs[1].children[4].text() == ""
    assert rs[2].children[3].text() == "token dddddddd" and rs[0].children[3].text() == "owner"
    ok = root.one("div", cls=("alert", "ok"))
    assert ok.one(cls="at").text() == "chain verified · head at seq 5"
    assert ok.one(cls="ad").text().startswith("it extends the head this machine stored last time (seq 1)")
    cf = root.select("section")[0].children[-1]
    assert cf.text() == "5 rows shown · 5 new since the stored head" + \
        "reads made through zv ui are recorded like any other read"
    _, root = page("audit-first")
    rs = rows(root, "t-audit")
    assert len(rs) == 300 and rs[0].children[0].text() == "301" and rs[-1].children[0].text() == "2"
    assert root.one(cls=("alert", "ok")).one(cls="ad").text().startswith("this machine had no stored head")
    warn = root.one("div", cls=("alert", "warn"))
    assert warn.one(cls="ad").text().startswith("from seq ? on, the rows are in audit row format 3, newer")
    assert root.select("section")[0].children[-1].children[0].text() == "300 rows shown · 301 new since the stored head"
    _, root = page("audit-failed")
    section = root.select("section")[0]
    assert [c.sig() for c in section.children] == ["div.ch", "nav.tabs", "div.pad"]
    assert section.one(cls="ad").text() == 'the chain <broke> & "stopped" · the stored head was not moved.'


# ---- compare ----

def test_compare_page():
    _, root = page("compare")
    chips = root.one("div", cls="chips").children
    assert [c.text() for c in chips] == [
        "all 4", "same value 1", f"only in {ENV} 1", f"only in {OTHER} 1", "values differ 1"]
    assert chips[0].classes == ["chip", "on"]
    rs = rows(root, "t-compare")
    assert [(r.children[0].text(), r.classes) for r in rs] == [
        (NAME, ["trow", "warn"]), ("DIFF", ["trow"]), ("HERE", ["trow"]), ("THERE", ["trow"])]
    assert [(r.children[1].text(), r.children[2].text()) for r in rs] == [
        ("v2", "v5"), ("v1", "v1"), ("v4", "—"), ("—", "v7")]
    assert rs[2].children[2].classes == ["muted"] and rs[2].children[1].classes == []
    assert [r.children[3].text() for r in rs] == [
        "same value in both", "values differ", f"only in {ENV}", f"only in {OTHER}"]
    th = root.one("div", cls=("grid", "t-compare")).children[0]
    assert [c.text() for c in th.children] == ["secret", ENV, OTHER, "comparison"]
    form = root.one("form")
    assert form.attrs["method"] == "get" and form.attrs["action"] == f"/e/{ENV}/compare"
    opts = form.one("select").children
    assert [(o.attrs["value"], o.text(), "selected" in o.attrs) for o in opts] == [
        ("", "compare with…", False), ("acme", "acme", False), (OTHER, OTHER, True)]
    assert root.select("section")[0].children[-1].sig() == "div.cf"
    # Nothing but versions and verdicts: no value cell, no reveal.
    assert root.select(data_value=True) == [] and root.select(data_reveal=True) == []


def test_compare_without_and_with_empty_comparison():
    _, root = page("compare-none")
    section = root.select("section")[0]
    assert [c.sig() for c in section.children] == ["div.ch", "nav.tabs", "div.empty"]
    assert section.children[-1].text() == "pick an environment to compare with"
    assert not any("selected" in o.attrs for o in root.select("option"))
    _, root = page("compare-empty")
    assert [c.text() for c in root.one("div", cls="chips").children] == [
        "all 0", "same value 0", f"only in {ENV} 0", f"only in {OTHER} 0", "values differ 0"]
    assert root.one("div", cls="empty").text() == "neither environment holds a secret"
    assert root.select("section")[0].children[-1].sig() == "div.cf"


# ---- projects ----

def test_projects_page():
    _, root = page("projects")
    section = root.select("section")[0]
    alerts = section.select("div", cls=("alert", "amber"))
    assert [(a.one(cls="at").text(), a.one(cls="ad").text()) for a in alerts] == [
        ("rediscovery failed", f"acme: showing the cached tree: {NAME}"), ("rediscovery failed", "second <note>")]
    rs = rows(root, "t-projects")
    got = [(r.classes, [c.text() for c in r.children]) for r in rs]
    assert got == [
        (["trow", "proj-row"], ["acme", "project key", "0a1b2c3d", "open"]),
        (["trow"], ["acme/dev", "environment kit · keychain", "11111111", "opendelete"]),
        (["trow"], ["acme/dev/api", "rekeyed · sealed in its parent", "22222222", "opendelete"]),
        (["trow"], ["acme/dev/api/x", "derived", "33333333", "opendelete"]),
        (["trow"], [OTHER, "derived", "44444444", "opendelete"]),
        (["trow", "proj-row"], ["kitproj", "environment kit", "55555555", "open"]),
        (["trow", "proj-row"], [PROJECT, "environment kit", "", ""]),
        (["trow"], [ENV, "environment kit · keychain", "66666666", "opendelete"]),
    ]
    assert [r.children[0].classes for r in rs[1:5]] == [["path", "d1"], ["path", "d2"], ["path", "d3"], ["path", "d1"]]
    delete = rs[7].one(data_confirm_api="/api/env/delete")
    assert json.loads(delete.attrs["data-body"]) == {"path": ENV} and delete.attrs["data-title"] == f"Delete {ENV}"
    assert rs[7].one("a").attrs["href"] == f"/e/{ENV}/secrets"
    form = section.one("form", data_form="/api/env/add")
    assert form.one("input").attrs["name"] == "path" and "required" in form.one("input").attrs
    assert root.one(cls="crumb").children[0].attrs == {"class": "b"}
    _, root = page("projects-empty")
    assert rows(root, "t-projects") == []
    assert root.one("div", cls="empty").text() == (
        "no projects here yet: create one with zv init, or bring one with zv recover")
    assert root.select("form", data_form="/api/env/add")


# ---- the page script ----

SCRIPT = support.ROOT / "src" / "ui" / "assets" / "app.js"
SHEET = support.ROOT / "src" / "ui" / "assets" / "app.css"


def test_script_is_valid_javascript():
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("node is not installed")
    subprocess.run([node, "--check", str(SCRIPT)], check=True)


def script_selectors():
    text = SCRIPT.read_text()
    # Every data- attribute the script names, and the classes in the selectors it queries.
    attrs = set(re.findall(r"(data-[a-z]+(?:-[a-z]+)*)", text))
    classes = set()
    for _, sel in re.findall(r"(?:one|all|closest|querySelector|querySelectorAll)\(\s*([\"'])(.*?)\1", text):
        classes.update(re.findall(r"\.([a-z][a-z0-9-]*)", sel))
    return attrs, classes


def test_every_hook_the_script_reads_is_on_some_page():
    attrs, classes = script_selectors()
    assert {"data-reveal", "data-value", "data-confirm-code", "data-form", "data-overlay"} <= attrs
    assert {"main", "trow", "ver"} <= classes
    produced_attrs, produced_classes = set(), set()
    for name in fixtures():
        _, root = page(name)
        for n in root.walk():
            produced_attrs.update(k for k in n.attrs if k.startswith("data-"))
            produced_classes.update(n.classes)
    assert attrs - produced_attrs == set()
    assert classes - produced_classes == set()
    # And the other way round: every data- attribute a page carries is read by the script.
    assert produced_attrs - attrs == set()


# ---- the style sheet, fonts and asset lookup ----

def assets():
    out = {}
    for line in tool("assets").splitlines():
        name, ctype, size = line.split("\t")
        out[name] = (ctype, int(size))
    return out


def test_asset_lookup_serves_script_sheet_fonts_and_licence():
    table = assets()
    assert table["app.js"] == ("text/javascript; charset=utf-8", len(SCRIPT.read_bytes()))
    assert table["app.css"] == ("text/css; charset=utf-8", len(SHEET.read_bytes()))
    assert tool("asset", "app.js", binary=True).stdout == SCRIPT.read_bytes()
    assert table["OFL.txt"][0] == "text/plain; charset=utf-8"
    assert tool("asset", "OFL.txt", binary=True).stdout == (SCRIPT.parent / "OFL.txt").read_bytes()
    for name in ("plex-sans", "plex-mono-400", "plex-mono-500", "plex-mono-600", "newsreader-500"):
        got = tool("asset", name + ".woff2", binary=True).stdout
        assert got == (SCRIPT.parent / (name + ".woff2")).read_bytes() and got[:4] == b"wOF2"
        assert table[name + ".woff2"][0] == "font/woff2"
    for missing in ("", "app", "APP.JS", "../app.js", "fonts/plex-sans.woff2"):
        assert tool("asset", missing, binary=True).returncode == 1


def test_every_font_face_names_a_served_font():
    css = SHEET.read_text()
    faces = re.findall(r"@font-face\s*\{([^}]*)\}", css)
    assert len(faces) == 5
    table = assets()
    families = []
    for face in faces:
        urls = re.findall(r'url\("?/assets/([^")]+)"?\)', face)
        assert len(urls) == 1
        assert table[urls[0]][0] == "font/woff2"
        assert "font-display: swap" in face and "font-style: normal" in face
        families.append((re.search(r'font-family:\s*"([^"]+)"', face).group(1), urls[0],
                         re.search(r"font-weight:\s*([0-9 ]+);", face).group(1)))
    assert sorted(families) == sorted([
        ("IBM Plex Sans", "plex-sans.woff2", "100 700"), ("IBM Plex Mono", "plex-mono-400.woff2", "400"),
        ("IBM Plex Mono", "plex-mono-500.woff2", "500"), ("IBM Plex Mono", "plex-mono-600.woff2", "600"),
        ("Newsreader", "newsreader-500.woff2", "500")])


def block(css, selector):
    m = re.search(re.escape(selector) + r"\s*\{([^}]*)\}", css)
    assert m, selector
    return dict(re.findall(r"(--?[a-z-]+|color-scheme)\s*:\s*([^;]+);", m.group(1)))


def test_sheet_themes_hidden_rule_and_classes():
    css = re.sub(r"/\*.*?\*/", "", SHEET.read_text(), flags=re.S)
    light, dark = block(css, ":root"), block(css, ":root.dark")
    assert light["color-scheme"] == "light" and dark["color-scheme"] == "dark"
    colours = {k for k in light if k.startswith("--") and k not in ("--radius", "--radius-card", "--serif", "--sans", "--mono")}
    assert len(colours) == 17 and colours == {k for k in dark if k.startswith("--")}
    assert all(light[k] != dark[k] for k in colours)
    assert re.search(r"\[hidden\]\s*\{\s*display:\s*none\s*!important;\s*\}", css)
    assert re.search(r"\.state-how:empty\s*\{\s*display:\s*none;", css)
    # Every class a page writes is styled, and the stacking order holds.
    selectors = set(re.findall(r"\.([a-z][a-z0-9-]*)", re.sub(r"\{[^}]*\}", "{}", css)))
    produced = set()
    for name in fixtures():
        _, root = page(name)
        for n in root.walk():
            produced.update(n.classes)
    assert produced - selectors - {"state-page"} == set()
    z = {sel: int(v) for sel, v in re.findall(r"\n(\.[a-z.-]+)\s*\{[^}]*?z-index:\s*(\d+);", css)}
    assert z[".sheet-scrim"] < z[".sheet"] < z[".scrim"] < z[".toast"] < z[".overlay"]
