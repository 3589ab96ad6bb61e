// The file manager over HTTPS in headless Chromium: the server's own self-signed certificate
// (accepted as a browser user would after the warning), login through the page, listing,
// upload and download, and a session cookie the browser keeps for HTTPS only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, USER, readRootFile, useServerAndBrowser } from './harness.mjs';
import { WAIT_MS, makeTree, row, rowNames, waitForToast, waitListed } from './page_helpers.mjs';

let server;
let browser;
// Larger than the part of a download that leaves with its head, so the file's bytes go
// through the TLS path of large writes.
const big = randomBytes(3 * 1024 * 1024 + 11);

useServerAndBrowser({ web: { tls: 'on' } }, (started) => {
  ({ server, browser } = started);
  makeTree(server.root, { 'docs/': null, 'docs/big.bin': big, 'docs/note.txt': 'note' });
});

test('over HTTPS the page logs in, lists, uploads and downloads', async () => {
  assert.ok(server.url.startsWith('https://'));
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    await context.addInitScript(() => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node.nodeType === 1 && node.classList.contains('toast')) {
              window.__toasts.push({ text: node.textContent });
            }
          }
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    const plain = [];
    page.on('request', (req) => { if (!req.url().startsWith('https://')) plain.push(req.url()); });

    await page.goto(`${server.url}/`);
    await page.waitForURL(`${server.url}/login`);
    await page.fill('#username', USER);
    await page.fill('#password', PASSWORD);
    await Promise.all([page.waitForURL(`${server.url}/`), page.click('#loginBtn')]);
    const [cookie] = await context.cookies();
    assert.equal(cookie.name, 'session_id');
    assert.equal(cookie.secure, true, 'the session cookie is sent over HTTPS only');
    assert.equal(cookie.httpOnly, true);

    await waitListed(page, '/');
    await page.evaluate(() => navigateTo('/docs'));
    await waitListed(page, '/docs');
    assert.deepEqual(await rowNames(page), ['..', 'big.bin', 'note.txt']);

    const fixtures = mkdtempSync(path.join(os.tmpdir(), 'tolvane-https-'));
    const upload = path.join(fixtures, 'sent.bin');
    const sent = randomBytes(2 * 1024 * 1024 + 3);
    writeFileSync(upload, sent);
    await page.locator('#fileInput').setInputFiles(upload);
    await waitForToast(page, 'sent.bin 上传成功');
    assert.deepEqual(readRootFile(server, 'docs/sent.bin'), sent);

    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: WAIT_MS }),
      row(page, 'big.bin').getByRole('button', { name: '下载 big.bin' }).click(),
    ]);
    assert.deepEqual(readFileSync(await download.path()), big);
    assert.deepEqual(plain, [], 'nothing was asked for in clear text');
  } finally {
    await context.close();
  }
});
