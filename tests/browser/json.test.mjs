// examples/json_api.c behind lighttpd, Apache httpd and nginx (plain CGI,
// tests/support/servers.sh), driven by Debian's chromium: a page posts a
// JSON document with fetch() and reads the JSON answer, which must hold
// the document back as the browser's own JSON.parse reads it (names with
// dots and the empty name, escapes, line separators, every type), with
// the right Content-Type; a body that is not JSON gets a 400 answer in
// JSON, one nested too deep a 413 answer in JSON. And the template
// function json, in a page that page.cgi renders from
// tests/fixtures/templates/json.tpl: a hostile value placed in a
// JSON data block, an attribute, an event handler and script code runs
// nothing and reads back whole.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { artifactPath, binaryDir, launchBrowser, serverWork, sourceDir, startServer } from './harness.mjs';

const page = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kelcgi JSON test</title></head><body>
<p id="status">waiting</p>
<script>
async function post(body) {
  const res = await fetch('/json_api.cgi', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
  return { status: res.status, type: res.headers.get('content-type'), answer: await res.json() };
}
</script>
</body></html>
`;

const doc = {
  name: 'Ada \u2028 <script>&"\\',
  tags: ['x', 'y', 'z'],
  'a.b': { '': 'empty name', '%': 'percent', 'nul\u0000': null },
  numbers: [0, -1.5, 1e21, 123456789],
  flags: [true, false],
  nested: [[[]], {}],
  text: 'Grüße ✓ \u{1F600}\n\t\u0001',
};

const kinds = (process.env.SERVERS ?? 'lighttpd apache nginx').split(/\s+/).filter(Boolean);

describe('json_api.cgi in chromium behind each server', () => {
  let work;
  let browser;

  before(async () => {
    work = await serverWork('json', ['json_api.cgi'], { 'json.html': page });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (work) await rm(work, { recursive: true, force: true });
  });

  for (const kind of kinds) {
    test(kind, async () => {
      const server = await startServer(kind, work, join(work, 'www'));
      const tab = await browser.newPage();
      try {
        await tab.goto(`${server.url}/json.html`);
        const good = await tab.evaluate((d) => post(JSON.stringify(d)), doc);
        assert.equal(good.status, 200, JSON.stringify(good));
        assert.equal(good.type, 'application/json');
        assert.equal(good.answer.greeting, `Hello, ${doc.name}`);
        assert.equal(good.answer.tags, 3);
        assert.deepEqual(good.answer.you_sent, doc);

        const bad = await tab.evaluate(() => post('{"a": 1,}'));
        assert.equal(bad.status, 400, JSON.stringify(bad));
        assert.equal(bad.type, 'application/json');
        assert.equal(typeof bad.answer.error, 'string');

        const deep = await tab.evaluate(() => post('['.repeat(65) + ']'.repeat(65)));
        assert.equal(deep.status, 413, JSON.stringify(deep));
        assert.equal(deep.type, 'application/json');

        const notObject = await tab.evaluate(() => post('[1, 2]'));
        assert.equal(notObject.status, 400);
        assert.deepEqual(notObject.answer, { error: 'Send a JSON object' });
        await tab.evaluate(() => { document.getElementById('status').textContent = 'done'; });
        await tab.screenshot({ path: artifactPath(`${kind}-json.png`) });
      } finally {
        await tab.close();
        await server.stop();
      }
    });
  }
});

const hostile = '</script><script>window.pwned=1</script><!--<script>' +
  "'\"`${window.pwned=2}&amp;\u2028\u2029\\ Grüße";

describe('the json template function in chromium', () => {
  let work;
  let browser;

  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'kel-json-tpl.'));
    mkdirSync(join(work, 'templates'));
    copyFileSync(join(sourceDir, 'tests/fixtures/templates/json.tpl'), join(work, 'templates/page.tpl'));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (work) await rm(work, { recursive: true, force: true });
  });

  test('a hostile value runs nothing and reads back whole in every place', async () => {
    const out = execFileSync(join(binaryDir, 'examples/page.cgi'), [], {
      cwd: work,
      env: { REQUEST_METHOD: 'GET', SCRIPT_NAME: '/page.cgi', QUERY_STRING: new URLSearchParams({ v: hostile }).toString() },
    }).toString('utf8');
    const html = out.slice(out.indexOf('\r\n\r\n') + 4);
    const tab = await browser.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    try {
      await tab.setContent(html, { waitUntil: 'load' });
      await tab.click('#button');
      const seen = await tab.evaluate(() => ({
        pwned: window.pwned,
        scripts: document.scripts.length,
        data: JSON.parse(document.getElementById('data').textContent),
        attr: JSON.parse(document.getElementById('attr').dataset.v),
        text: JSON.parse(document.getElementById('attr').textContent),
        clicked: window.clicked,
        code: window.code,
        inString: JSON.parse(window.inString),
        missing: window.missing,
      }));
      assert.deepEqual(errors, [], html);
      assert.equal(seen.pwned, undefined, html);
      assert.equal(seen.scripts, 2, html);
      assert.deepEqual(seen.data, { v: hostile, missing: '' });
      for (const key of ['attr', 'text', 'clicked', 'code', 'inString']) assert.equal(seen[key], hostile, key);
      assert.equal(seen.missing, '');
    } finally {
      await tab.close();
    }
  });
});
