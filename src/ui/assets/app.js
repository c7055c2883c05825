// The web UI's one page script. It holds no vault key and no token: it asks the ui process to
// reveal, copy or change something and shows the answer. Pages carry no script of their own;
// everything here finds its elements by class and data- attributes. A page opened by its address
// arrives as an empty shell: this script fetches its content with the page key and puts it in
// place, so nothing of a vault reaches anything that lacks the key.
"use strict";

(function () {
  const MASK = "\u2022".repeat(12);
  // The session's page key: handed to this script alone by the link exchange and kept in this
  // tab's session storage, which belongs to the ui process's origin (its port included), so no
  // other local server and no other site can present it, and it goes with the tab; every request
  // for a page's content or an action carries it in X-ZV-UI.
  const PAGE_KEY = "zv-key";

  function pageKey() {
    try {
      return window.sessionStorage.getItem(PAGE_KEY) || "";
    } catch (e) {
      return "";
    }
  }

  function keep(key) {
    try {
      if (key) window.sessionStorage.setItem(PAGE_KEY, key);
      else window.sessionStorage.removeItem(PAGE_KEY);
    } catch (e) {
      // Without storage the page cannot act; it shows what the ui process refuses.
    }
  }

  // A tab opened from another one starts without the key: it asks the tabs of this origin (the ui
  // process's own address, no other page's) for it.
  let keys = null;
  let covered = false; // locked or stopped: this tab neither gives nor takes a key any more
  let mayTake = false; // a page of this UI opened this tab, or the person asked for the key here
  try {
    keys = new BroadcastChannel("zv-key");
    keys.onmessage = (ev) => {
      const key = pageKey();
      if (covered) return;
      if (ev.data === "ask" && key) keys.postMessage({ key: key });
      else if (ev.data && typeof ev.data.key === "string" && !key && mayTake) keep(ev.data.key);
    };
  } catch (e) {
    keys = null;
  }

  // Asks the other tabs of this origin for the key; none after a second means there is none.
  function askKey() {
    return new Promise((resolve) => {
      if (!keys) {
        resolve("");
        return;
      }
      let timer = 0;
      const heard = (ev) => {
        if (ev.data && typeof ev.data.key === "string" && ev.data.key) done(ev.data.key);
      };
      const done = (key) => {
        clearTimeout(timer);
        keys.removeEventListener("message", heard);
        resolve(key);
      };
      timer = setTimeout(() => done(""), 1000);
      keys.addEventListener("message", heard);
      keys.postMessage("ask");
    });
  }

  function headers(write) {
    const h = { "X-ZV-UI": pageKey() };
    if (write) h["Content-Type"] = "application/json";
    return h;
  }

  // ---- theme: applied at once, before the body exists, so the page never flashes ----

  // The owner's choice comes with the page from the ui process, which keeps it across runs.
  function applyTheme() {
    const chosen = document.documentElement.getAttribute("data-theme");
    let dark;
    if (chosen === "dark" || chosen === "light") {
      dark = chosen === "dark";
    } else {
      dark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
    }
    document.documentElement.classList.toggle("dark", dark);
  }

  function toggleTheme() {
    const theme = document.documentElement.classList.toggle("dark") ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", theme);
    api("/api/theme", { theme: theme }).catch(complain("theme not kept"));
  }

  applyTheme();

  // ---- small helpers ----

  function one(selector, root) {
    return (root || document).querySelector(selector);
  }

  function all(selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  }

  function modal(name) {
    return all("[data-modal]").find((m) => m.getAttribute("data-modal") === name) || null;
  }

  class Failure extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // ---- lock and stop ----

  let pingTimer = 0;
  const shown = new Map(); // reveal button -> its countdown state
  let flow = null; // the terminal confirmation in progress

  function cover(name) {
    const main = one("main.main");
    if (main) main.replaceChildren();
    all("[data-modal]").forEach((m) => {
      m.hidden = true;
    });
    all("[data-confirm-code]").forEach((c) => {
      c.textContent = "";
    });
    const overlay = one('[data-overlay="' + name + '"]');
    if (overlay) overlay.hidden = false;
    clearInterval(pingTimer);
    pingTimer = 0;
    covered = true;
    keep("");
    shown.forEach((s) => clearInterval(s.timer));
    shown.clear();
    if (flow) stopPolling(flow);
  }

  // ---- requests ----

  async function api(path, body, method) {
    const verb = method || "POST";
    const init = {
      method: verb,
      cache: "no-store",
      headers: headers(verb !== "GET"),
    };
    if (verb !== "GET") init.body = typeof body === "string" ? body : JSON.stringify(body || {});
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      cover("stopped");
      throw new Failure(0, "zv ui is not answering");
    }
    if (res.status === 401) {
      cover("locked");
      throw new Failure(401, "locked");
    }
    let answer = {};
    try {
      const text = await res.text();
      if (text) {
        const parsed = JSON.parse(text);
        if (parsed && typeof parsed === "object") answer = parsed;
      }
    } catch (e) {
      answer = {};
    }
    if (res.status < 200 || res.status > 299) {
      const message = typeof answer.message === "string" && answer.message ? answer.message : "HTTP " + res.status;
      throw new Failure(res.status, message);
    }
    return answer;
  }

  // A failure after a stop shows nothing; after a lock the toast lies beneath the overlay.
  function complain(title) {
    return (e) => {
      if (e && e.status) toast(title, e.message);
    };
  }

  // ---- toast, dialogs, questions ----

  let toastTimer = 0;

  function toast(title, detail) {
    const box = one("[data-toast]");
    if (!box) return;
    const head = document.createElement("div");
    head.className = "b";
    head.textContent = title;
    const text = document.createElement("div");
    text.className = "muted small";
    if (detail) text.textContent = detail;
    box.replaceChildren(head, text);
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      box.hidden = true;
    }, 6000);
  }

  function openModal(name) {
    const m = modal(name);
    if (!m) return null;
    m.hidden = false;
    const field = one('input:not([type="hidden"])', m) || one("textarea", m);
    if (field) field.focus();
    return m;
  }

  function ask(question) {
    return new Promise((resolve) => {
      const m = openModal("ask");
      if (!m) {
        resolve(false);
        return;
      }
      const text = one("[data-ask-text]", m);
      if (text) text.textContent = question;
      const ok = one("[data-ask-ok]", m);
      const closers = all("[data-close]", m);
      const answer = (yes) => {
        m.hidden = true;
        if (ok) ok.onclick = null;
        closers.forEach((b) => {
          b.onclick = null;
        });
        resolve(yes);
      };
      if (ok) {
        ok.onclick = (e) => {
          e.preventDefault();
          answer(true);
        };
      }
      closers.forEach((b) => {
        b.onclick = (e) => {
          e.preventDefault();
          answer(false);
        };
      });
    });
  }

  // ---- reveal and copy ----

  function hide(button) {
    const s = shown.get(button);
    if (!s) return;
    clearInterval(s.timer);
    s.cell.textContent = MASK;
    s.cell.classList.add("mask");
    if (s.row) s.row.classList.remove("open");
    if (s.countdown) s.countdown.textContent = "";
    button.classList.remove("on");
    shown.delete(button);
  }

  async function reveal(button) {
    if (shown.has(button)) {
      hide(button);
      return;
    }
    let answer;
    try {
      answer = await api("/api/reveal", button.getAttribute("data-reveal"));
    } catch (e) {
      complain("not revealed")(e);
      return;
    }
    const row = button.closest(".trow, .ver");
    const cell = row ? one("[data-value]", row) : null;
    if (!cell) return;
    const countdown = one("[data-countdown]", row);
    cell.textContent = String(answer.value);
    cell.classList.remove("mask");
    // The row opens so a long value shows whole, wrapped, with its countdown above it.
    row.classList.add("open");
    button.classList.add("on");
    let left = Number(answer.hide_after) || 0;
    answer = null;
    const state = { cell: cell, countdown: countdown, row: row, timer: 0 };
    shown.set(button, state);
    const step = () => {
      if (left <= 0) {
        hide(button);
        return;
      }
      if (countdown) countdown.textContent = "hides in " + left + " s";
    };
    step();
    if (shown.has(button)) {
      state.timer = setInterval(() => {
        left -= 1;
        step();
      }, 1000);
    }
  }

  async function copy(button) {
    const target = button.getAttribute("data-copy");
    // The name as the page shows it: a character nobody could see is written out.
    const name = button.getAttribute("data-shown") || "";
    try {
      const answer = await api("/api/copy", target);
      toast(
        "copied " + name,
        "the clipboard clears in " + answer.clears_in +
          " s. the value went from zv ui to the clipboard, never through this page."
      );
    } catch (e) {
      complain("not copied")(e);
    }
  }

  // ---- plain actions and forms ----

  async function action(button) {
    const question = button.getAttribute("data-ask");
    if (question !== null && !(await ask(question))) return;
    try {
      await api(button.getAttribute("data-api"), button.getAttribute("data-body") || "{}");
      window.location.reload();
    } catch (e) {
      complain("refused")(e);
    }
  }

  function fields(form) {
    const out = {};
    for (const [key, value] of new FormData(form)) {
      if (typeof value === "string") out[key] = value;
    }
    return out;
  }

  async function submitForm(form) {
    const submit = one('[type="submit"]', form);
    const slot = one("[data-form-error]", form);
    let body = fields(form);
    if (submit) submit.disabled = true;
    try {
      await api(form.getAttribute("data-form"), body);
      window.location.reload();
    } catch (e) {
      if (slot) {
        slot.textContent = e.message;
        slot.hidden = false;
      } else {
        complain("refused")(e);
      }
    } finally {
      body = null;
      if (submit) submit.disabled = false;
      all('textarea[name="value"]', form).forEach((t) => {
        t.value = "";
      });
    }
  }

  // ---- terminal confirmation and token handover ----

  function stopPolling(f) {
    f.stopped = true;
    clearTimeout(f.timer);
  }

  async function confirmFlow(route, body, title) {
    let answer;
    try {
      answer = await api(route, body);
    } catch (e) {
      complain("not asked")(e);
      return;
    }
    const m = openModal("confirm");
    if (!m) return;
    const titleEl = one("[data-confirm-title]", m);
    const codeEl = one("[data-confirm-code]", m);
    const stateEl = one("[data-confirm-state]", m);
    const dot = one("[data-confirm-dot]", m);
    const box = one("[data-handover-box]", m);
    const pathEl = one("[data-handover-path]", m);
    if (titleEl) titleEl.textContent = title;
    if (codeEl) codeEl.textContent = String(answer.code);
    if (stateEl) stateEl.textContent = "waiting for the terminal";
    if (dot) dot.className = "dot amber pulse";
    if (box) box.hidden = true;

    if (flow) stopPolling(flow);
    const f = { id: answer.confirm, timer: 0, stopped: false, finished: false, taken: false, closed: false };
    flow = f;

    const poll = async () => {
      let outcome;
      try {
        outcome = await api("/api/confirm/" + encodeURIComponent(String(f.id)), undefined, "GET");
      } catch (e) {
        stopPolling(f);
        return;
      }
      if (f.stopped) return;
      if (outcome.state === "waiting") {
        f.timer = setTimeout(poll, 1000);
        return;
      }
      stopPolling(f);
      f.finished = true;
      if (stateEl) stateEl.textContent = String(outcome.message);
      const good = outcome.state === "done" || outcome.state === "handover";
      if (dot) dot.className = good ? "dot ok" : "dot bad";
      if (box && outcome.state === "handover") box.hidden = false;
    };
    f.timer = setTimeout(poll, 1000);

    all("[data-handover]", m).forEach((b) => {
      b.onclick = async (e) => {
        e.preventDefault();
        const kind = b.getAttribute("data-handover");
        try {
          const result = await api("/api/handover/" + kind, { confirm: f.id, path: pathEl ? pathEl.value : "" });
          f.taken = true;
          if (box) box.hidden = true;
          if (stateEl) {
            stateEl.textContent =
              kind === "copy"
                ? "token copied: the clipboard clears in " + result.clears_in + " s"
                : "token saved to " + result.saved + " (mode 0600)";
          }
        } catch (err) {
          complain("not handed over")(err);
        }
      };
    });

    all("[data-close]", m).forEach((b) => {
      b.onclick = async (e) => {
        e.preventDefault();
        stopPolling(f);
        f.closed = true;
        const discard = box && !box.hidden && !f.taken;
        m.hidden = true;
        if (!f.finished) {
          // Nobody waits for the answer any more: the terminal's y must not act on it.
          api("/api/cancel", { confirm: f.id }).catch(() => {});
        }
        if (discard) {
          try {
            await api("/api/handover/discard", { confirm: f.id });
          } catch (err) {
            // Nothing to tell: the ui process drops an untaken token on its own as well.
          }
        }
        if (f.finished) window.location.reload();
      };
    });
  }

  // Leaving the page while the terminal has not answered withdraws the request as well.
  function withdraw() {
    if (!flow || flow.finished || flow.closed) return;
    flow.closed = true;
    try {
      fetch("/api/cancel", {
        method: "POST",
        cache: "no-store",
        keepalive: true,
        headers: headers(true),
        body: JSON.stringify({ confirm: flow.id }),
      }).catch(() => {});
    } catch (e) {
      // The page is going away; the request lapses in the terminal on its own.
    }
  }

  // The compare form asks the ui process for the comparison (only this script can), then shows
  // the page of that one comparison.
  async function compareForm(form) {
    const other = fields(form).with || "";
    const base = form.getAttribute("action") || "";
    if (!other) {
      window.location.assign(base);
      return;
    }
    try {
      const answer = await api("/api/compare", { env: form.getAttribute("data-compare"), with: other });
      window.location.assign(
        base + "?with=" + encodeURIComponent(other) + "&view=" + encodeURIComponent(String(answer.view)));
    } catch (e) {
      complain("not compared")(e);
    }
  }

  function article(word) {
    return /^[aeiou]/.test(word) ? "an " : "a ";
  }

  // ---- the boot page: exchange the link's one-time code for a session ----

  function showState(name) {
    all("[data-state]").forEach((el) => {
      el.hidden = el.getAttribute("data-state") !== name;
    });
  }

  function boot() {
    const found = /[#&]c=([0-9a-f]+)/.exec(window.location.hash);
    // The code leaves the address bar before anything else happens.
    window.history.replaceState(null, "", "/");
    if (!found) {
      showState("nolink");
      return;
    }
    fetch("/session", {
      method: "POST",
      cache: "no-store",
      headers: { "X-ZV-UI": "1", "Content-Type": "application/json" },
      body: JSON.stringify({ code: found[1] }),
    })
      .then(async (res) => {
        if (!res.ok) {
          showState("used");
          return;
        }
        const answer = await res.json();
        keep(String(answer.key || ""));
        window.location.replace("/projects");
      })
      .catch(() => showState("used"));
  }

  // ---- the shell: a page's content, fetched with the key ----

  function content(key) {
    return fetch(window.location.pathname + window.location.search, {
      cache: "no-store",
      headers: { "X-ZV-UI": key },
    });
  }

  // Whether a page of this UI opened this tab. A page of any other origin that opened it is no
  // opener here: the UI's pages are sent with Cross-Origin-Opener-Policy same-origin.
  function openedByPage() {
    try {
      return !!window.opener && window.opener.location.origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }

  // The key of another tab is taken only for a tab a page of this UI opened, or when the person
  // asks for it in this tab: a page of another site that opens or links to this address gets a
  // tab that fetches nothing, so it can neither see a vault nor keep the session from locking.
  async function load(asked) {
    const mayAsk = asked === true || openedByPage();
    mayTake = mayAsk;
    let key = pageKey() || (mayAsk ? await askKey() : "");
    if (!key && !mayAsk) {
      showState("ask");
      return;
    }
    let res = null;
    try {
      if (key) res = await content(key);
      if (res && res.status === 401) {
        // A key of an ended session: another tab may hold the one of a newer session.
        keep("");
        if (!mayAsk) {
          showState("ask");
          return;
        }
        const other = await askKey();
        res = other && other !== key ? await content(other) : null;
        key = other;
      }
    } catch (e) {
      showState("stopped");
      return;
    }
    if (!res || res.status === 401) {
      keep("");
      showState("locked");
      return;
    }
    keep(key);
    let text;
    try {
      text = await res.text();
    } catch (e) {
      showState("stopped");
      return;
    }
    if (res.redirected) {
      const to = new URL(res.url);
      if (to.origin === window.location.origin) {
        window.history.replaceState(null, "", to.pathname + to.search + window.location.hash);
      }
    }
    const doc = new DOMParser().parseFromString(text, "text/html");
    if (!doc.body || !doc.body.hasAttribute("data-app")) {
      showState("locked");
      return;
    }
    document.title = doc.title;
    const theme = doc.documentElement.getAttribute("data-theme");
    if (theme) document.documentElement.setAttribute("data-theme", theme);
    applyTheme();
    document.body.replaceWith(document.adoptNode(doc.body));
    application();
  }

  // ---- application pages ----

  function ping() {
    fetch("/api/ping", { cache: "no-store", headers: headers(false) }).then(
      (res) => {
        if (res.status === 401) cover("locked");
      },
      () => cover("stopped")
    );
  }

  function onClick(ev) {
    const el = ev.target instanceof Element ? ev.target.closest("button, a") : null;
    if (!el || el.disabled || el.hasAttribute("disabled")) return;
    if (el.hasAttribute("data-reveal")) {
      ev.preventDefault();
      reveal(el);
    } else if (el.hasAttribute("data-copy")) {
      ev.preventDefault();
      copy(el);
    } else if (el.hasAttribute("data-api")) {
      ev.preventDefault();
      action(el);
    } else if (el.hasAttribute("data-confirm-api")) {
      ev.preventDefault();
      confirmFlow(el.getAttribute("data-confirm-api"), el.getAttribute("data-body") || "{}",
        el.getAttribute("data-title") || "");
    } else if (el.hasAttribute("data-open")) {
      ev.preventDefault();
      openModal(el.getAttribute("data-open"));
    } else if (el.hasAttribute("data-lock")) {
      ev.preventDefault();
      api("/api/lock", {}).catch(() => {}).finally(() => cover("locked"));
    } else if (el.hasAttribute("data-theme-toggle")) {
      toggleTheme();
    } else if (el.hasAttribute("data-close") && !el.onclick) {
      const m = el.closest("[data-modal]");
      if (m) m.hidden = true;
    }
  }

  function onSubmit(ev) {
    const form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (form.hasAttribute("data-form")) {
      ev.preventDefault();
      submitForm(form);
    } else if (form.hasAttribute("data-confirm-form")) {
      ev.preventDefault();
      const body = fields(form);
      const scope = body.scope || "";
      confirmFlow(form.getAttribute("data-confirm-form"), body,
        "Mint " + article(scope) + scope + " token for " + (body.env || ""));
    } else if (form.hasAttribute("data-compare")) {
      ev.preventDefault();
      compareForm(form);
    }
  }

  function onKey(ev) {
    if (ev.key !== "Escape") return;
    const open = all("[data-modal]").find((m) => !m.hidden);
    if (!open) return;
    const close = one("[data-close]", open);
    if (close) close.click();
  }

  // Narrow windows stack table rows and drop the head row: each cell keeps its column's name for
  // the style sheet to show, the first (the row's own name) and unnamed ones aside.
  function labelCells() {
    all(".grid").forEach((grid) => {
      const head = one(".th", grid);
      if (!head) return;
      const names = Array.from(head.children).map((c) => c.textContent.trim());
      all(".trow", grid).forEach((row) => {
        Array.from(row.children).forEach((cell, i) => {
          if (i > 0 && names[i] && !cell.dataset.label) cell.dataset.label = names[i];
        });
      });
    });
  }

  function start() {
    const body = document.body;
    if (!body) return;
    if (body.hasAttribute("data-boot")) {
      boot();
      return;
    }
    if (body.hasAttribute("data-shell")) {
      const take = one("[data-take-key]");
      if (take) {
        take.addEventListener("click", (ev) => {
          ev.preventDefault();
          showState("loading");
          load(true);
        });
      }
      load(false);
    }
  }

  function application() {
    labelCells();
    pingTimer = setInterval(ping, 5000);
    document.addEventListener("click", onClick);
    document.addEventListener("submit", onSubmit);
    document.addEventListener("keydown", onKey);
    window.addEventListener("pagehide", withdraw);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
