// Templates of the kinds that once let script through, in a real
// browser: escape regions, the page's media type (HTML by sniffing,
// XHTML, SVG, JSON), the script lexer's division and regular expression
// cases, entity-encoded quotes in event handlers, the page of a srcdoc
// attribute and SVG inside HTML. show.cgi
// (tests/programs/show.cc) renders a template of
// tests/fixtures/templates/browser/ with the media type the query names,
// and chromium loads the answer with that type. No value may run script or
// read a property, and the values that land whole must arrive as sent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { binaryDir, launchBrowser, sourceDir } from './harness.mjs';

const hostile = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2">' +
  "'\"`${window.pwned=3}</textarea>]]><b>bold</b> onmouseover=window.pwned=4 &amp; &quot; &#39;\\";
const scriptUrl = 'javascript:window.pwned=5';

let work;
let browser;

before(async () => {
  work = await mkdtemp(join(tmpdir(), 'kel-contexts.'));
  await symlink(join(sourceDir, 'tests/fixtures/templates/browser'), join(work, 'templates'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

// The header block and body show.cgi writes for template t and type.
function render(t, type, values) {
  const query = { t, ...values };
  if (type !== undefined) query.type = type;
  const out = execFileSync(join(binaryDir, 'tests/show.cgi'), [], {
    cwd: work,
    env: { REQUEST_METHOD: 'GET', QUERY_STRING: new URLSearchParams(query).toString() },
  }).toString('utf8');
  const at = out.indexOf('\r\n\r\n');
  assert.ok(at > 0, out);
  return { head: out.slice(0, at), body: out.slice(at + 4) };
}

// Loads body in a fresh page as a response of the given media type (none:
// no Content-Type line, so the browser sniffs), runs act, and hands back
// what probe finds there, with the dialogs and script errors seen.
async function load(body, type, probe, act = async () => {}) {
  const page = await browser.newPage();
  const dialogs = [];
  const errors = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.route('http://kel.test/**', (route) => route.fulfill({
      status: 200,
      headers: type === undefined ? {} : { 'content-type': type },
      body,
    }));
    await page.goto('http://kel.test/page', { waitUntil: 'load' });
    await act(page);
    await page.waitForTimeout(50);
    const seen = await page.evaluate(probe);
    return { seen, dialogs, errors };
  } finally {
    await page.close();
  }
}

function assertQuiet(r, body) {
  assert.deepEqual(r.dialogs, [], body);
  assert.deepEqual(r.errors, [], body);
  assert.equal(r.seen.pwned, undefined, body);
}

test('escape regions keep the URL check and the script escaping', async () => {
  const { body } = render('regions', 'text/html', { v: hostile, u: scriptUrl });
  const r = await load(body, 'text/html', () => ({
    pwned: window.pwned,
    href: document.getElementById('link').getAttribute('href'),
    r: [typeof window.r1, typeof window.r2, typeof window.r3, window.r4],
    unquoted: document.getElementById('unquoted').attributes.length,
    url: document.getElementById('url').getAttribute('title'),
    bolds: document.querySelectorAll('b').length,
  }), async (page) => {
    await page.click('#button');
    await page.click('#link');
    await page.hover('#unquoted');
  });
  assertQuiet(r, body);
  assert.equal(r.seen.href, '#', body);
  assert.deepEqual(r.seen.r, ['string', 'string', 'string', hostile]);
  assert.equal(r.seen.unquoted, 2, body);
  assert.equal(decodeURIComponent(r.seen.url.replace(/\+/g, ' ')), hostile);
  assert.equal(r.seen.bolds, 0, body);
});

test('a slash after ) ] ++ -- a number or a keyword property divides', async () => {
  // pwn is a getter that records its reading: a value read as a name
  // would run it.
  const { body } = render('lexer', 'text/html', { w: 'pwn' });
  const r = await load(body, 'text/html', () => ({
    pwned: window.pwned,
    l: window.l.map((x) => Number.isNaN(x)),
    re: window.re,
    t: window.t,
    c: window.c,
  }));
  assertQuiet(r, body);
  assert.deepEqual(r.seen.l, [true, true, true, true, true, true], body);
  assert.equal(r.seen.re, 'pwn');
  assert.equal(r.seen.t, 'pwn');
  assert.equal(r.seen.c, 'pwn');
});

test('entity-encoded quotes in event handlers hold the value', async () => {
  const { body } = render('entities', 'text/html', { v: hostile });
  const r = await load(body, 'text/html', () => ({
    pwned: window.pwned,
    e: [window.e1, window.e2, window.e3, window.e4],
  }), async (page) => {
    for (const id of ['#e1', '#e2', '#e3', '#e4']) await page.click(id);
  });
  assertQuiet(r, body);
  assert.deepEqual(r.seen.e, [hostile, hostile, ` ${hostile}`, ['a', hostile]], body);
});

test('srcdoc pages and SVG inside HTML are read as the browser parses them', async () => {
  const { body } = render('inline', 'text/html', { v: hostile, u: scriptUrl });
  let inner;
  const r = await load(body, 'text/html', () => ({
    pwned: window.pwned,
    s: [window.s1, window.s2],
    inxmp: document.getElementById('inxmp').getAttribute('href'),
    anim: document.getElementById('anim').getAttribute('href'),
  }), async (page) => {
    const p = page.frameLocator('#doc').locator('#inner');
    inner = [await p.textContent(), await p.getAttribute('title')];
    await page.dispatchEvent('#anim', 'click');
  });
  assertQuiet(r, body);
  assert.deepEqual(inner, [hostile, hostile], body);
  assert.deepEqual(r.seen.s, [hostile, hostile], body);
  assert.equal(r.seen.inxmp, '#');
  assert.ok(r.seen.anim === null || r.seen.anim === '#', body);
});

test('a page of no, an unknown or a misspelt type is escaped as HTML', async () => {
  for (const type of [undefined, '', 'text/htm', 'application/x-unknown']) {
    const { body } = render('html', type, { v: hostile, u: scriptUrl });
    assert.ok(!body.includes('<img') && !body.includes('<script'), body);
    // A browser downloads a page of a type it does not know; one without a
    // type it sniffs, here as HTML.
    if (type === 'text/htm' || type === 'application/x-unknown') continue;
    const r = await load(body, undefined, () => ({
      pwned: window.pwned,
      type: document.contentType,
      text: document.getElementById('p').textContent,
      title: document.getElementById('attr').getAttribute('title'),
      href: document.getElementById('link').getAttribute('href'),
      imgs: document.images.length,
    }), async (page) => {
      await page.click('#link');
    });
    assertQuiet(r, body);
    assert.equal(r.seen.type, 'text/html');
    assert.equal(r.seen.imgs, 0, body);
    assert.equal(r.seen.text, hostile, String(type));
    assert.equal(r.seen.title, hostile);
    assert.equal(r.seen.href, '#');
  }
});

test('XHTML, XML and SVG pages are escaped as XML', async () => {
  const cases = [
    ['xhtml', 'application/xhtml+xml'],
    ['xhtml', 'text/xml'],
    ['xhtml', 'application/xml; charset=utf-8'],
    ['svg', 'image/svg+xml'],
  ];
  for (const [t, type] of cases) {
    const { head, body } = render(t, type, { v: hostile, u: scriptUrl });
    assert.match(head, new RegExp(`Content-Type: ${type.replace('+', '\\+')}`));
    const r = await load(body, type, () => ({
      pwned: window.pwned,
      parsed: !document.querySelector('parsererror'),
      text: document.getElementById('p')?.textContent,
      href: document.getElementById('link')?.getAttribute('href'),
      inner: document.getElementById('inner')?.getAttribute('href') ?? '#',
      link2: document.getElementById('link2')?.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? '#',
      x: [window.x1, window.x2, window.x3],
    }), async (page) => {
      await page.dispatchEvent('#link', 'click');
    });
    assertQuiet(r, body);
    assert.ok(r.seen.parsed, body);
    assert.equal(r.seen.text, hostile, `${type}\n${body}`);
    assert.equal(r.seen.href, '#');
    assert.equal(r.seen.inner, '#');
    assert.equal(r.seen.link2, '#');
    assert.deepEqual(r.seen.x, [hostile, hostile, `&quot;${hostile}`], body);
  }
});

test('a JSON page holds the values as JSON strings', async () => {
  for (const type of ['application/json', 'application/ld+json']) {
    const { body } = render('json', type, { v: hostile, u: scriptUrl });
    assert.deepEqual(JSON.parse(body), { v: hostile, n: hostile, l: [scriptUrl] });
    const r = await load(body, type, () => ({ pwned: window.pwned, scripts: document.scripts.length }));
    assertQuiet(r, body);
  }
});
