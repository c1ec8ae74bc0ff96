'use strict';
// Reads one case per line and prints one JSON result per line.
// {"pattern": P} prints P's components; {"pattern": P, "url": U} prints
// {"match": bool}, whether P matches U. A pattern that does not compile
// prints {"error": true}.
const readline = require('readline');
const { URLPattern } = require('urlpattern-polyfill');

const compiled = new Map();
function pattern(text) {
  if (!compiled.has(text)) {
    try {
      compiled.set(text, new URLPattern(text));
    } catch (e) {
      compiled.set(text, null);
    }
  }
  return compiled.get(text);
}

const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  const c = JSON.parse(line);
  const p = pattern(c.pattern);
  let out;
  if (!p) {
    out = { error: true };
  } else if (c.url === undefined) {
    out = {
      protocol: p.protocol, username: p.username, password: p.password, hostname: p.hostname,
      port: p.port, pathname: p.pathname, search: p.search, hash: p.hash,
    };
  } else {
    out = { match: p.test(c.url) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
