// Cross-site posts in a real browser: a page of another origin that posts
// a form to the board, with the visitor's cookies, is answered with 403 and
// stores nothing; the board's own form, with its token, still posts.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { test } from 'node:test';

import { freePort, launchBrowser, startDemo } from './harness.mjs';

// A server of another origin whose page posts a form to target as soon as
// it loads, as a page of another site can.
async function startAttacker(target) {
  const port = await freePort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html>
<form method="post" enctype="multipart/form-data" action="${target}">
  <input name="name" value="Mallory">
  <input name="text" value="forged post">
  <input name="csrf_token" value="guessed">
</form>
<script>document.forms[0].submit();</script>`);
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return { port, close: () => new Promise((r) => server.close(r)) };
}

test('board: a post from another origin gets 403, its own form posts', async (t) => {
  const demo = await startDemo();
  const browser = await launchBrowser();
  const board = `${demo.url}/board.cgi`;
  const attacker = await startAttacker(board);
  t.after(async () => {
    await browser.close();
    await attacker.close();
    await demo.stop();
  });

  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(board);  // the visitor has the board's cookie now

  // 127.0.0.1 on another port is the same site but another origin
  // (Sec-Fetch-Site: same-site); localhost is another site altogether.
  for (const host of ['127.0.0.1', 'localhost']) {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === board && r.request().method() === 'POST'),
      page.goto(`http://${host}:${attacker.port}/`),
    ]);
    assert.equal(answer.status(), 403, `a post from ${host}:${attacker.port} was not refused`);
    const sent = await answer.request().allHeaders();
    assert.equal(sent.origin, `http://${host}:${attacker.port}`);
    await page.waitForLoadState();
    assert.match(await page.content(), /Forbidden/);
  }

  await page.goto(board);
  await page.getByText('No messages yet').waitFor();
  assert.doesNotMatch(await page.content(), /forged post/);

  // The board's own form carries the token and posts.
  assert.equal((await page.locator('input[name="csrf_token"]').inputValue()).length, 43);
  await page.getByLabel('Message').fill('a post of my own');
  const [posted] = await Promise.all([
    page.waitForNavigation(),
    page.getByRole('button', { name: 'Post' }).click(),
  ]);
  assert.equal((await posted.request().redirectedFrom().response()).status(), 303);
  await page.locator('article').first().getByText('a post of my own').waitFor();
  await context.close();
});
