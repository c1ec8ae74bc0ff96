// Runs the page bridge's two scripts in node against a fake web view: each in
// a context of its own (the page's world and the bridge's world, with their
// own built-ins), sharing one window event target as a document's worlds
// share its DOM. argv[2]: a JSON file with the scripts, a web message script
// and canned replies (all made by the native side). Prints one JSON object:
// what the handler received and what the page saw.
'use strict';
const fs = require('fs');
const vm = require('vm');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const posted = [];
let nextReply = () => Promise.resolve('null');
// The native side's answers to each document's start, in order.
const openReplies = input.open_replies.slice();

// One top-level document at `href`: its window and its two worlds.
function openDocument(href) {
  const window = new EventTarget();
  window.top = window;
  const shared = { window, EventTarget, CustomEvent, MessageEvent, crypto: globalThis.crypto, location: { href } };
  const page = vm.createContext(Object.assign({}, shared));
  const world = vm.createContext(Object.assign({}, shared));
  // Only the bridge's world has the handler.
  world.window = new Proxy(window, {
    get(target, name) {
      if (name === 'webkit') {
        return { messageHandlers: { tessarynBridge: { postMessage(m) {
          posted.push(m);
          return m.startsWith('open\n') ? Promise.resolve(openReplies.shift()) : nextReply(m);
        } } } };
      }
      const value = Reflect.get(target, name, target);
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
  world.window.top = world.window;
  vm.runInContext(input.world_script, world);
  vm.runInContext(input.page_script, page);
  vm.runInContext(input.page_script, page);  // a second run leaves the first bridge in place
  return { window, page };
}

async function settle(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e, type: typeof e };
  }
}

(async function () {
  const first = openDocument('http://127.0.0.1:8080/mdt');
  const { window, page } = first;
  const bridge = window.__TESSARYN_BRIDGE__;
  try { window.__TESSARYN_BRIDGE__ = null; } catch (e) { /* read-only: pages cannot replace it */ }
  const seen = { replaced: window.__TESSARYN_BRIDGE__ !== bridge, page_world_has_handler: 'webkit' in window };

  // What a page's own hooks see while it calls: its arguments, nothing else.
  vm.runInContext(`var hooked = []; Object.prototype.toJSON = function () { hooked.push(Object.keys(this)); return this; };`, page);
  nextReply = () => Promise.resolve(input.replies.value);
  seen.value = await settle(bridge.invoke('get_thing', vm.runInContext(`({ a: 1, b: 'two' })`, page)));
  seen.hooked = vm.runInContext(`delete Object.prototype.toJSON; hooked`, page);
  nextReply = () => Promise.resolve(input.replies.error);
  seen.error = await settle(bridge.invoke('refused_thing'));
  nextReply = () => Promise.resolve(input.replies.garbage);
  seen.garbage = await settle(bridge.invoke('garbled'));
  nextReply = () => Promise.reject(new Error('channel closed'));
  seen.transport = await settle(bridge.invoke('lost'));
  nextReply = () => Promise.resolve(input.replies.value);
  seen.bytes = await settle(bridge.invoke('upload', new Uint8Array([0, 7, 255])));
  seen.odd_key = await settle(bridge.invoke('odd key\nwith a line', { text: 'a\nb' }));

  const messages = [];
  window.chrome.webview.addEventListener('message', (ev) => messages.push(ev.data));
  vm.runInContext(input.web_message, page);
  seen.messages = messages.slice();

  // A message with a script after it: every listener first, then the script
  // as a program of its own, which runs also when the delivery throws.
  const order = [];
  page.order = order;
  window.chrome.webview.addEventListener('message', (ev) => order.push('message ' + ev.data));
  vm.runInContext(input.web_message_then[0], page);
  seen.declared = vm.runInContext('typeof declared', page);
  window.chrome.webview.dispatchEvent = () => { throw new Error('broken by the page'); };
  vm.runInContext(input.web_message_then[1], page);
  seen.order = order;

  // The next document of the window starts with a secret of its own; its
  // first call, made before the secret arrived, waits for it.
  const next = openDocument('http://127.0.0.1:8080/mdt/next');
  nextReply = () => Promise.resolve(input.replies.value);
  seen.next_first = await settle(next.window.__TESSARYN_BRIDGE__.invoke('early'));
  // A document the native side gave no secret: its calls are refused, not lost.
  const refused = openDocument('http://127.0.0.1:8080/mdt/refused');
  seen.unstarted = await settle(refused.window.__TESSARYN_BRIDGE__.invoke('early'));
  process.stdout.write(JSON.stringify({ posted, seen }));
})().catch((e) => { process.stdout.write(JSON.stringify({ crashed: String(e && e.stack || e) })); });
