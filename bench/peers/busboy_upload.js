// busboy as its README shows for uploads: the request stream (here
// standard input) piped into busboy, every file stream piped into a
// write stream on disk. Prints the same summary as every other peer (see
// kel_upload.c) and, with KEEP_UPLOADS set, leaves the stored files for the
// caller to remove.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const busboy = require('busboy');

const dir = process.env.UPLOAD_DIR;
const check = !!process.env.CHECK;
const keep = !!process.env.KEEP_UPLOADS;
let fields = 0, bytes = 0, pending = 0, done = false, serial = 0;
const files = [];

function finish() {
  if (!done || pending) return;
  let out = '';
  for (const f of files) {
    out += `file ${f.field} ${f.size}`;
    if (check) out += ' ' + (zlib.crc32 ? zlib.crc32(fs.readFileSync(f.path)) : crc32(fs.readFileSync(f.path))).toString(16).padStart(8, '0');
    out += '\n';
    if (!keep) fs.unlinkSync(f.path);
  }
  out += `fields ${fields} ${bytes}\n`;
  process.stdout.write(out);
}

function crc32(buf) {
  let table = crc32.table;
  if (!table) {
    table = crc32.table = new Int32Array(256);
    for (let i = 0; i < 256; i++) {
      let c = i;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[i] = c;
    }
  }
  let c = -1;
  for (let i = 0; i < buf.length; i++) c = table[(c ^ buf[i]) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

const bb = busboy({ headers: { 'content-type': process.env.CONTENT_TYPE,
                               'content-length': process.env.CONTENT_LENGTH } });
bb.on('field', (name, value) => {
  fields++;
  bytes += Buffer.byteLength(name) + Buffer.byteLength(value);
});
bb.on('file', (name, stream) => {
  const entry = { field: name, path: path.join(dir, `busboy_upload.${process.pid}.${serial++}`), size: 0 };
  files.push(entry);
  pending++;
  const ws = fs.createWriteStream(entry.path);
  stream.on('data', (chunk) => { entry.size += chunk.length; });
  ws.on('close', () => { pending--; finish(); });
  stream.pipe(ws);
});
bb.on('close', () => { done = true; finish(); });
bb.on('error', (err) => { console.error(err); process.exit(1); });
process.stdin.pipe(bb);
