#!/usr/bin/env node
// Lists the endpoint-table entries (src/vidkit/data/api/*.json) that have no known URL, one
// "table group.entry" per line, and their count last. The README's "What does not work yet"
// names the operations behind them; run this after changing a table to keep that list whole.
'use strict';

const fs = require('fs');
const path = require('path');

const folder = path.join(__dirname, '..', 'src', 'vidkit', 'data', 'api');
const missing = [];

// An entry is an object with a text `url`; anything else with members is a group of entries.
function walk(table, node, names) {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) return;
  if (typeof node.url === 'string') {
    if (node.url === '') missing.push(`${table} ${names.join('.')}`);
    return;
  }
  for (const [name, child] of Object.entries(node)) walk(table, child, [...names, name]);
}

for (const file of fs.readdirSync(folder).filter((f) => f.endsWith('.json')).sort()) {
  walk(path.basename(file, '.json'), JSON.parse(fs.readFileSync(path.join(folder, file), 'utf8')), []);
}
for (const line of missing) console.log(line);
console.log(`${missing.length} entries without a URL`);
