// Runs the shell's page scripts against a small fake window/document.
// usage: node page_scripts_harness.js <scripts.json> <case>
// scripts.json maps a window label to its initialization script.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

class Event {
  constructor(type, init) {
    this.type = type;
    Object.assign(this, init || {});
    this.defaultPrevented = false;
    this.immediateStopped = false;
  }
  preventDefault() { this.defaultPrevented = true; }
  stopImmediatePropagation() { this.immediateStopped = true; }
}
class CustomEvent extends Event {}

function eventTarget(extra) {
  const listeners = [];
  return Object.assign({
    listeners,
    addEventListener(type, fn, capture) { listeners.push({ type, fn, capture: capture === true }); },
    dispatchEvent(ev) {
      for (const l of listeners.filter((x) => x.type === ev.type)) {
        l.fn(ev);
        if (ev.immediateStopped) break;
      }
      return !ev.defaultPrevented;
    },
    count(type) { return listeners.filter((x) => x.type === type).length; },
  }, extra || {});
}

// A document with a window; `opts` picks what exists.
function world(opts = {}) {
  const o = Object.assign({ platform: "Win32", userAgent: "Mozilla/5.0 (Windows NT 10.0)", root: true, body: true,
                            webview: true, storage: {} }, opts);
  const events = [];
  const webview = eventTarget();
  const window = eventTarget({
    localStorage: {
      getItem(key) {
        if (o.storage === "throws") throw new Error("denied");
        return Object.prototype.hasOwnProperty.call(o.storage, key) ? o.storage[key] : null;
      },
    },
  });
  if (o.webview) window.chrome = { webview };
  const seen = window.dispatchEvent.bind(window);
  window.dispatchEvent = (ev) => { events.push({ type: ev.type, custom: ev instanceof CustomEvent }); return seen(ev); };
  const document = eventTarget({
    documentElement: o.root ? { style: {} } : null,
    body: o.body ? { style: {} } : null,
  });
  const context = vm.createContext({ window, document, navigator: { platform: o.platform, userAgent: o.userAgent },
                                     CustomEvent, Event });
  return {
    window, document, webview, events,
    run(script) { vm.runInContext(script, context); },
    post(data) { webview.dispatchEvent(new Event("message", { data })); },
    key(type, init) {
      const ev = new Event(type, init);
      window.dispatchEvent(ev);
      return { blocked: ev.defaultPrevented && ev.immediateStopped, touched: ev.defaultPrevented || ev.immediateStopped };
    },
  };
}

const scripts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const types = (w) => w.events.map((e) => e.type);

const cases = {
  "ptt-messages"() {
    const w = world();
    w.run(scripts.main);
    assert.strictEqual(w.window.__TESSARYN_DESKTOP_SHELL__, true);
    assert.strictEqual(w.window.__TESSARYN_HOST_PTT__, true);
    for (const data of ["tessaryn-ptt-down", "tessaryn-ptt-up", "tessaryn-ptt-down ", "TESSARYN-PTT-UP", "", undefined,
                        { data: "tessaryn-ptt-down" }]) {
      w.post(data);
    }
    assert.deepStrictEqual(w.events, [{ type: "mdt-radio-ptt-start", custom: true },
                                      { type: "mdt-radio-ptt-stop", custom: true }]);
    // Not an Apple host: no key filter.
    assert.strictEqual(w.window.__TESSARYN_MACOS_NATIVE_PTT__, undefined);
    assert.strictEqual(w.window.count("keydown") + w.window.count("keyup"), 0);
  },

  "once-per-document"() {
    const w = world();
    w.run(scripts.main);
    w.window.__TESSARYN_DESKTOP_SHELL__ = false;
    w.document.documentElement.style = {};
    w.run(scripts.main);
    // The shell flag is set again and the background still runs after the early return...
    assert.strictEqual(w.window.__TESSARYN_DESKTOP_SHELL__, true);
    assert.strictEqual(w.document.documentElement.style.backgroundColor, "#040507");
    // ...but the message bridge is installed once.
    assert.strictEqual(w.webview.count("message"), 1);
    w.post("tessaryn-ptt-down");
    assert.deepStrictEqual(types(w), ["mdt-radio-ptt-start"]);
    // A new document gets its own bridge.
    const fresh = world();
    fresh.run(scripts.main);
    fresh.post("tessaryn-ptt-up");
    assert.deepStrictEqual(types(fresh), ["mdt-radio-ptt-stop"]);
  },

  "no-host-channel"() {
    for (const w of [world({ webview: false }), (() => { const x = world(); x.window.chrome = { webview: {} }; return x; })()]) {
      w.run(scripts.main);
      assert.strictEqual(w.window.__TESSARYN_DESKTOP_SHELL__, true);
      assert.strictEqual(w.document.documentElement.style.colorScheme, "dark");
    }
  },

  "backgrounds"() {
    const expectations = [
      ["main", "#040507", false],
      ["bodycam-hud", "transparent", false],
      ["mini-mdt-overlay", "transparent", false],
      ["gps-hud", "transparent", true],
      ["radio-overlay", "transparent", true],
      ["phone-overlay", "transparent", true],
    ];
    for (const [label, colour, noMenu] of expectations) {
      const w = world();
      w.run(scripts[label]);
      const root = w.document.documentElement.style;
      const body = w.document.body.style;
      assert.strictEqual(root.backgroundColor, colour, label);
      assert.strictEqual(root.colorScheme, "dark", label);
      assert.strictEqual(body.backgroundColor, colour, label);
      assert.strictEqual(body.margin, noMenu ? "0" : undefined, label);
      const menus = w.document.listeners.filter((l) => l.type === "contextmenu");
      assert.strictEqual(menus.length, noMenu ? 1 : 0, label);
      if (noMenu) {
        assert.strictEqual(menus[0].capture, true, label);
        const ev = new Event("contextmenu");
        w.document.dispatchEvent(ev);
        assert.strictEqual(ev.defaultPrevented, true, label);
      }
    }
  },

  "missing-body-or-root"() {
    const noBody = world({ body: false });
    noBody.run(scripts["gps-hud"]);
    assert.strictEqual(noBody.document.documentElement.style.backgroundColor, "transparent");
    assert.strictEqual(noBody.document.count("contextmenu"), 1);
    // No root: the background script stops at its first statement, silently.
    const noRoot = world({ root: false });
    noRoot.run(scripts["gps-hud"]);
    assert.strictEqual(noRoot.document.count("contextmenu"), 0);
    assert.deepStrictEqual(noRoot.document.body.style, {});
    assert.strictEqual(noRoot.window.__TESSARYN_DESKTOP_SHELL__, true);
  },

  "apple-key-filter"() {
    const hosts = [{ platform: "MacIntel" }, { platform: "", userAgent: "Mozilla/5.0 (Macintosh; Intel mac os x 14_0)" }];
    for (const host of hosts) {
      const w = world(host);
      w.run(scripts.main);
      assert.strictEqual(w.window.__TESSARYN_MACOS_NATIVE_PTT__, true);
      const keydowns = w.window.listeners.filter((l) => l.type === "keydown");
      assert.strictEqual(keydowns.length, 1);
      assert.strictEqual(keydowns[0].capture, true);
    }
    // [stored key, event type, event, blocked?]
    const table = [
      [undefined, "keydown", { key: "`", code: "Backquote" }, true],
      [undefined, "keydown", { key: "~", code: "Backquote", repeat: true }, false],
      [undefined, "keyup", { key: "~", code: "Backquote" }, true],
      ["", "keydown", { key: "x", code: "Backquote" }, true],
      ["throws", "keyup", { key: "", code: "Backquote" }, true],
      ["v", "keydown", { key: "V", code: "KeyV" }, true],
      ["v", "keydown", { key: "b", code: "KeyB" }, false],
      [" V ", "keydown", { key: "?", code: "KeyV" }, true],
      ["5", "keydown", { key: "%", code: "Digit5" }, true],
      ["f9", "keyup", { key: "F9", code: "F9" }, true],
      ["capslock", "keydown", { key: "CapsLock", code: "CapsLock" }, true],
      ["   ", "keydown", { key: " ", code: "Space" }, false],
    ];
    for (const [stored, type, init, blocked] of table) {
      const storage = stored === "throws" ? "throws" : stored === undefined ? {} : { radio_ptt_key: stored };
      const w = world({ platform: "MacIntel", storage });
      w.run(scripts.main);
      const result = w.key(type, init);
      assert.strictEqual(result.blocked, blocked, JSON.stringify([stored, type, init]));
      if (!blocked) assert.strictEqual(result.touched, false);
    }
  },
};

const name = process.argv[3];
if (!cases[name]) {
  console.error("unknown case " + name);
  process.exit(2);
}
cases[name]();
console.log("ok");
