// Node reading a JSON request body: standard input read whole, then
// JSON.parse and a walk. Prints the summary of bench/peers/kel_json.c.
'use strict';
const fs = require('fs');

const doc = JSON.parse(fs.readFileSync(0, 'utf8'));
let values = 0, strings = 0, stringBytes = 0;
const todo = [doc];
while (todo.length) {
  const v = todo.pop();
  values++;
  if (typeof v === 'string') {
    strings++;
    stringBytes += Buffer.byteLength(v, 'utf8');
  } else if (Array.isArray(v)) {
    for (const e of v) todo.push(e);
  } else if (v !== null && typeof v === 'object') {
    for (const k in v) todo.push(v[k]);
  }
}
process.stdout.write(`json ${values} ${strings} ${stringBytes}\n`);
