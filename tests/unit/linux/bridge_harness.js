// Runs the page bridge script in node against a fake web view channel.
// argv[2]: a JSON file with the script, its web message script and canned
// replies (all made by the native side). Prints one JSON object: what the
// channel received and what the page saw.
'use strict';
const fs = require('fs');
const vm = require('vm');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const posted = [];
let nextReply = null;  // (message) => Promise

globalThis.window = globalThis;
window.webkit = {
  messageHandlers: {
    tessarynBridge: {
      postMessage(message) {
        posted.push(message);
        return nextReply(message);
      },
    },
  },
};

async function settle(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e, type: typeof e };
  }
}

(async function () {
  vm.runInThisContext(input.script);
  vm.runInThisContext(input.script);  // a second run leaves the first bridge in place
  const bridge = window.__TESSARYN_BRIDGE__;
  try { window.__TESSARYN_BRIDGE__ = null; } catch (e) { /* read-only: pages cannot replace it */ }
  const seen = { replaced: window.__TESSARYN_BRIDGE__ !== bridge };

  nextReply = () => Promise.resolve(input.replies.value);
  seen.value = await settle(bridge.invoke('get_thing', { a: 1, b: 'two' }));
  nextReply = () => Promise.resolve(input.replies.error);
  seen.error = await settle(bridge.invoke('refused_thing'));
  nextReply = () => Promise.resolve(input.replies.garbage);
  seen.garbage = await settle(bridge.invoke('garbled'));
  nextReply = () => Promise.reject(new Error('channel closed'));
  seen.transport = await settle(bridge.invoke('lost'));
  nextReply = () => Promise.resolve(input.replies.value);
  seen.bytes = await settle(bridge.invoke('upload', new Uint8Array([0, 7, 255])));

  const messages = [];
  window.chrome.webview.addEventListener('message', (ev) => messages.push(ev.data));
  vm.runInThisContext(input.web_message);
  seen.messages = messages;

  process.stdout.write(JSON.stringify({ posted, seen }));
})().catch((e) => { process.stdout.write(JSON.stringify({ crashed: String(e && e.stack || e) })); });
