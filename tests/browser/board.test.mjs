// The message board in a real browser, the way a person uses it: fill the
// form, attach two files, post, land back on the board, find the message
// with its link, download an attachment, and come back to a form that
// remembers the name. Leaves BUILD/browser/board.png behind.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { artifactPath, launchBrowser, startDemo } from './harness.mjs';

test('board: post with two attachments, redirect, download, compression, remembered name', async (t) => {
  const demo = await startDemo();
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await demo.stop();
  });
  const board = `${demo.url}/board.cgi`;
  const notes = { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('first line\r\nsecond line\n') };
  const blob = { name: 'blob.bin', mimeType: 'application/octet-stream', buffer: randomBytes(200000) };

  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const empty = await page.goto(board);
  assert.equal(empty.status(), 200);
  await page.getByText('No messages yet').waitFor();

  await page.getByLabel('Your name').fill('Zoë');
  await page.getByLabel('Message').fill('Hello board!\nDetails at https://example.com/notes?x=1&y=2');
  await page.locator('input[name="attachment.0"]').setInputFiles(notes);
  await page.locator('input[name="attachment.1"]').setInputFiles(blob);
  const [posted] = await Promise.all([
    page.waitForNavigation(),
    page.getByRole('button', { name: 'Post' }).click(),
  ]);

  // The POST answered with a redirect, and the browser followed it to the
  // board with a GET.
  const redirect = posted.request().redirectedFrom();
  assert.ok(redirect, 'the post was not redirected');
  assert.equal(redirect.method(), 'POST');
  assert.equal((await redirect.response()).status(), 303);
  assert.equal(posted.request().method(), 'GET');
  assert.equal(page.url(), board);

  // The message, its link made by text_html, and both attachments.
  const message = page.locator('article').first();
  await assert.doesNotReject(message.getByText('Hello board!').waitFor());
  assert.equal(await message.locator('.name').textContent(), 'Zoë');
  const link = message.getByRole('link', { name: 'https://example.com/notes?x=1&y=2' });
  assert.equal(await link.getAttribute('href'), 'https://example.com/notes?x=1&y=2');
  assert.match(await message.textContent(), /notes\.txt\s*\(24 bytes\)/);
  assert.match(await message.textContent(), /blob\.bin\s*\(195\.3 KB\)/);

  // The page came compressed: chromium offers gzip, deflate and more, and
  // the library chooses deflate whenever it is offered.
  assert.equal((await posted.allHeaders())['content-encoding'], 'deflate');

  await page.screenshot({ path: artifactPath('board.png'), fullPage: true });

  // Downloads give back the bytes that were posted, under their names.
  for (const file of [blob, notes]) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      message.getByRole('link', { name: file.name }).click(),
    ]);
    assert.equal(download.suggestedFilename(), file.name);
    assert.deepEqual(await readFile(await download.path()), file.buffer, `${file.name} changed on the way`);
  }

  // A browser that accepts gzip alone gets gzip, and reads the same board.
  const gzipContext = await browser.newContext({ extraHTTPHeaders: { 'Accept-Encoding': 'gzip' } });
  const gzipPage = await gzipContext.newPage();
  const gzipped = await gzipPage.goto(board);
  assert.equal((await gzipped.allHeaders())['content-encoding'], 'gzip');
  await gzipPage.getByText('Hello board!').waitFor();
  await gzipContext.close();

  // The next visit fills in the name from the cookie.
  const again = await context.newPage();
  await again.goto(board);
  assert.equal(await again.getByLabel('Your name').inputValue(), 'Zoë');
  assert.equal(await again.getByLabel('Message').inputValue(), '');
  await context.close();
});
