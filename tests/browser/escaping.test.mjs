// Hostile values in every place of a page, in a real browser: page.cgi
// renders tests/fixtures/templates/contexts.tpl (text, quoted attributes,
// URLs, a textarea, a comment, srcdoc, an event handler, script strings,
// code, a regular expression and comments) with values that try to close
// each place and run script. Chromium must run none of it, and each place
// must hold the value exactly as it was sent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { accessSync, constants, copyFileSync, mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KEL_SOURCE_DIR ?? resolve(here, '../..');
const binaryDir = process.env.KEL_BINARY_DIR ?? join(sourceDir, 'build');

function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium is not on PATH; run: bash scripts/deps.sh chromium');
}

const hostile = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2">' +
  "'\"`${window.pwned=3}</textarea>--><b>bold</b>\u2028\u2029\\ & &amp; </title>{{ Query.u }}";
const values = { v: hostile, u: 'javascript:window.pwned=4', g: 'http://example.com/?a=1&b=2' };

// The body page.cgi writes for the query, with templates/page.tpl being
// the contexts fixture.
function render(work, query) {
  const out = execFileSync(join(binaryDir, 'examples/page.cgi'), [], {
    cwd: work,
    env: { REQUEST_METHOD: 'GET', SCRIPT_NAME: '/page.cgi', QUERY_STRING: new URLSearchParams(query).toString() },
  }).toString('utf8');
  const body = out.indexOf('\r\n\r\n');
  assert.ok(body > 0, out);
  return out.slice(body + 4);
}

let work;
let browser;

before(async () => {
  work = await mkdtemp(join(tmpdir(), 'kel-escaping.'));
  mkdirSync(join(work, 'templates'));
  copyFileSync(join(sourceDir, 'tests/fixtures/templates/contexts.tpl'), join(work, 'templates/page.tpl'));
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, chromiumSandbox: process.getuid?.() !== 0 });
});

after(async () => {
  await browser?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

test('hostile values run nothing and arrive whole in every place', async () => {
  const html = render(work, values);
  const page = await browser.newPage();
  const dialogs = [];
  const errors = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.setContent(html, { waitUntil: 'load' });
    await page.click('#button');
    const seen = await page.evaluate(() => {
      const q = new URL(document.getElementById('query').getAttribute('href'), 'http://x.test/');
      return {
        pwned: window.pwned,
        scripts: document.scripts.length,
        imgs: document.images.length,
        bolds: document.querySelectorAll('b').length,
        title: document.title,
        text: document.getElementById('text').textContent,
        dq: document.getElementById('dq').getAttribute('title'),
        sq: document.getElementById('sq').getAttribute('title'),
        bad: document.getElementById('bad').getAttribute('href'),
        good: document.getElementById('good').getAttribute('href'),
        query: q.searchParams.get('q'),
        fragment: decodeURIComponent(q.hash.slice(1).replace(/\+/g, ' ')),
        area: document.getElementById('area').value,
        strings: [window.s1, window.s2, window.s3, window.n1, window.r1],
        clicked: [window.clicked, window.clicked2],
        missing: window.missing,
        items: [...document.querySelectorAll('li.item')].map((li) => [li.dataset.name, li.textContent]),
      };
    });
    const inner = await page.frameLocator('#doc').locator('#inner').textContent();
    assert.deepEqual(errors, [], html);
    assert.deepEqual(dialogs, []);
    assert.equal(seen.pwned, undefined, html);
    assert.equal(seen.scripts, 1, html);
    assert.equal(seen.imgs, 0, html);
    assert.equal(seen.bolds, 0, html);
    const v = hostile;
    // document.title collapses runs of ASCII white space.
    assert.equal(seen.title, v.replace(/[ \t\n\f\r]+/g, ' ').trim());
    for (const key of ['text', 'dq', 'sq', 'query', 'fragment', 'area']) assert.equal(seen[key], v, key);
    assert.equal(inner, v, 'srcdoc');
    assert.deepEqual(seen.strings, [v, v, v, v, v]);
    assert.deepEqual(seen.clicked, [v, v]);
    assert.equal(seen.bad, '#');
    assert.equal(seen.good, values.g);
    assert.equal(seen.missing, '');
    assert.deepEqual(seen.items, Object.entries(values));
  } finally {
    await page.close();
  }
});
