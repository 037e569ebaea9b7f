// echo.cgi behind each web server of tests/support/servers.sh (lighttpd,
// Apache httpd with mod_cgid, nginx with fcgiwrap, and echo.cgi as a FastCGI
// process behind nginx and lighttpd), driven by Debian's
// chromium through playwright-core: a form sent by fetch() with
// URLSearchParams, a form with several files under one name (one of them
// with a non-ASCII name), and an upload that the application cancels at
// its size limit, whose answer must still reach the browser. Screenshots
// go to BUILD/browser/.
import assert from 'node:assert/strict';
import { mkdirSync, chmodSync, readdirSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { artifactPath, launchBrowser, serverWork, startServer } from './harness.mjs';

// CRC-32 as echo.cgi prints it (8 hex digits).
function crc32(buf) {
  let crc = ~0;
  for (const byte of buf) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ((~crc) >>> 0).toString(16).padStart(8, '0');
}

// echo.cgi escapes bytes from 0x80 as \xHH.
function echoEscaped(text) {
  return [...Buffer.from(text, 'utf8')].map((b) => (b >= 0x80 ? `\\x${b.toString(16)}` : String.fromCharCode(b))).join('');
}

const formPage = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kelcgi browser test</title></head><body>
<h1>Uploads</h1>
<form id="several" method="post" enctype="multipart/form-data" action="/echo.cgi">
  <input name="title" value="Hello from chromium">
  <input type="file" name="docs" id="docs" multiple>
  <button id="send">Send</button>
</form>
<form id="limited" method="post" enctype="multipart/form-data" action="/echo.cgi?echo_cancel_at=100000">
  <input type="file" name="big" id="big">
  <button id="sendbig">Send</button>
</form>
</body></html>
`;

const kinds = (process.env.SERVERS ?? 'lighttpd apache nginx nginx-fcgi lighttpd-fcgi').split(/\s+/).filter(Boolean);

describe('echo.cgi in chromium behind each server', () => {
  let work;
  let browser;
  const files = [
    { name: 'Grüße ✓.txt', mimeType: 'text/plain', buffer: Buffer.from('first line\r\nsecond line\n') },
    { name: 'data.bin', mimeType: 'application/octet-stream', buffer: Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7919) & 255)) },
  ];
  const big = { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3_000_000, 0x5a) };

  before(async () => {
    work = await serverWork('browser', ['echo.cgi'], { 'form.html': formPage });
    mkdirSync(join(work, 'uploads'));
    chmodSync(join(work, 'uploads'), 0o1777);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (work) await rm(work, { recursive: true, force: true });
  });

  for (const kind of kinds) {
    test(kind, async () => {
      const uploads = join(work, 'uploads');
      const server = await startServer(kind, work, join(work, 'www'), [`ECHO_TMPDIR=${uploads}`, 'ECHO_UNLINK=0']);
      const page = await browser.newPage();
      try {
        await page.goto(`${server.url}/form.html`);

        // fetch() with URLSearchParams: "application/x-www-form-urlencoded;charset=UTF-8".
        // A body that no handler reads makes Apache reset the connection,
        // and fetch() fails: hence the catch.
        const fetched = await page.evaluate(async () => {
          try {
            const res = await fetch('/echo.cgi?via=fetch', { method: 'POST', body: new URLSearchParams({ greet: 'Grüße', n: '2' }) });
            return { status: res.status, text: await res.text() };
          } catch (e) {
            return { status: 0, text: String(e) };
          }
        });
        assert.equal(fetched.status, 200, fetched.text);
        assert.match(fetched.text, /^CGI\.ContentType=application\/x-www-form-urlencoded;charset=UTF-8$/m);
        assert.ok(fetched.text.split('\n').includes(`Query.greet=${echoEscaped('Grüße')}`), fetched.text);

        // Several files under one name.
        await page.setInputFiles('#docs', files);
        await page.screenshot({ path: artifactPath(`${kind}-form.png`) });
        await Promise.all([page.waitForNavigation(), page.click('#send')]);
        const several = (await page.textContent('body')) ?? '';
        await page.screenshot({ path: artifactPath(`${kind}-several.png`), fullPage: false });
        const lines = several.split('\n');
        assert.ok(lines.includes('Query.title=Hello from chromium'), several);
        assert.ok(lines.includes('Query.docs=data.bin'), several);
        assert.ok(lines.includes(`Query.docs.FileCRC32=${crc32(files[1].buffer)}`), several);
        assert.ok(!several.includes('#error'), several);
        assert.ok(lines.includes(`Query.docs.0=${echoEscaped(files[0].name)}`), several);
        assert.ok(lines.includes(`Query.docs.0.FileCRC32=${crc32(files[0].buffer)}`), several);
        assert.ok(lines.includes(`Query.docs.1.FileCRC32=${crc32(files[1].buffer)}`), several);

        // An upload cancelled by the application's limit: the answer still
        // reaches the browser (Apache and nginx need the rest of the body
        // read first).
        await page.goto(`${server.url}/form.html`);
        await page.setInputFiles('#big', big);
        let response = null;
        let cancelled = '';
        try {
          [response] = await Promise.all([page.waitForNavigation(), page.click('#sendbig')]);
          cancelled = (await page.textContent('body')) ?? '';
        } catch (e) {
          cancelled = String(e);  // an empty response, say
        }
        await page.screenshot({ path: artifactPath(`${kind}-cancelled.png`) });
        assert.equal(response?.status(), 200, cancelled);
        assert.ok(cancelled.split('\n').includes('#error=Upload Cancelled'), cancelled);

        assert.deepEqual(readdirSync(uploads), [], 'nothing left in the upload directory');
      } finally {
        await page.close();
        await server.stop();
      }
    });
  }
});
