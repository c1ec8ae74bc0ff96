'use strict';
// Reads one case per line and prints one JSON result per line.
// A case is a JSON string (a URL to parse) or an object
// {"url": ..., "pathname": ..., "search": ...} whose optional members are
// assigned through the setters after parsing.
const readline = require('readline');
const { URL } = require('whatwg-url');

const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  const c = JSON.parse(line);
  const input = typeof c === 'string' ? { url: c } : c;
  let out;
  try {
    const u = new URL(input.url);
    if (input.pathname !== undefined) u.pathname = input.pathname;
    if (input.search !== undefined) u.search = input.search;
    out = {
      href: u.href, origin: u.origin, host: u.host, port: u.port,
      pathname: u.pathname, search: u.search,
    };
  } catch (e) {
    out = { error: true };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
