// File manager page: listing, trail, navigation, sizes, icons, markup in names, expired session
// and logout, against the real server in headless Chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { useServerAndBrowser } from './harness.mjs';
import {
  WAIT_MS, gotoDir, makeTree, openManager, row, rowNames, toasts, trailTexts, waitForToast,
  waitListed,
} from './page_helpers.mjs';

const MARKUP_FILE = '<img src=x onerror="window.__injected=1">.txt';
const MARKUP_DIR = '<b onmouseover="window.__injected=1">bold';

describe('file manager page: listing and navigation', () => {
  let server;
  let browser;

  useServerAndBrowser({}, (started) => {
    ({ server, browser } = started);
    makeTree(server.root, {
      'a/b/c/': null,
      'a/b/inside.txt': 'x',
      'a/sibling.md': 'y',
      'empty/': null,
      'vanishing/': null,
      'stay.txt': 'stay',
      'mixed/zeta/': null,
      'mixed/alpha.txt': 'a',
      'mixed/beta/': null,
      'mixed/gamma.py': 'g',
      'sizes/1023.bin': Buffer.alloc(1023),
      'sizes/1536.bin': Buffer.alloc(1536),
      'sizes/1048576.bin': Buffer.alloc(1048576),
      'sizes/empty.bin': '',
      'sizes/folder/': null,
      'icons/notes.md': '', 'icons/SCRIPT.PY': '', 'icons/backup.tar.gz': '', 'icons/Makefile': '',
      'icons/photo.JPeg': '', 'icons/report.pdf': '', 'icons/tool.exe': '', 'icons/constructor': '',
      'icons/data.unknownext': '', 'icons/lib.rs': '', 'icons/sub/': null,
      [`markup/${MARKUP_FILE}`]: 'm',
      [`markup/${MARKUP_DIR}/`]: null,
    });
  });

  test('the root shows the trail "根目录" alone and no parent row', async () => {
    const { context, page, requests } = await openManager(browser, server);
    try {
      assert.deepEqual(await trailTexts(page), ['根目录']);
      // The page is self-contained: nothing but itself and its listing is fetched.
      assert.deepEqual(requests.map((u) => u.href), [`${server.url}/`, `${server.url}/api/list?path=%2F`]);
      assert.equal(await page.locator('#breadcrumb .breadcrumb-item.active').textContent(), '根目录');
      const names = await rowNames(page);
      assert.ok(!names.includes('..'), `no parent row in the root: ${names}`);
      assert.ok(names.includes('a') && names.includes('empty'));
      assert.equal(await page.title(), 'Tolvane - 文件管理器');
    } finally {
      await context.close();
    }
  });

  test('in /a/b the trail and the parent row lead back up, each move a history entry', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      const historyLength = await page.evaluate(() => history.length);
      await row(page, 'a').locator('td.col-name').click();
      await waitListed(page, '/a');
      await row(page, 'b').locator('.file-name-text').click();
      await waitListed(page, '/a/b');

      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'a', '/', 'b']);
      assert.equal(await page.locator('#breadcrumb .breadcrumb-item.active').textContent(), 'b');
      assert.equal(new URL(page.url()).search, '?path=/a/b');
      const names = await rowNames(page);
      assert.equal(names[0], '..');
      assert.deepEqual(names.slice(1), ['c', 'inside.txt']);
      const parent = row(page, '..');
      assert.equal(await parent.locator('td.col-time').textContent(), '-');
      assert.equal(await parent.locator('button').count(), 0, 'the parent row has no actions');

      // Trail item "a" goes to /a.
      await page.locator('#breadcrumb .breadcrumb-item', { hasText: /^a$/ }).click();
      await waitListed(page, '/a');
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'a']);
      assert.equal(new URL(page.url()).search, '?path=/a');

      // The ".." row of /a/b also goes to /a, and from /a to the root.
      await gotoDir(page, '/a/b');
      await row(page, '..').locator('td.col-name').click();
      await waitListed(page, '/a');
      await row(page, '..').locator('td.col-name').click();
      await waitListed(page, '/');
      assert.deepEqual(await trailTexts(page), ['根目录']);
      assert.equal(new URL(page.url()).search, '?path=/');

      // Every move was a history entry; the trail's root item while at the root adds none.
      await page.locator('#breadcrumb .breadcrumb-item', { hasText: '根目录' }).click();
      await waitListed(page, '/');
      assert.equal(await page.evaluate(() => history.length), historyLength + 6);

      // A reload stays in the folder.
      await gotoDir(page, '/a/b');
      await page.reload();
      await waitListed(page, '/a/b');
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'a', '/', 'b']);
    } finally {
      await context.close();
    }
  });

  test('an empty directory shows the empty state and no parent row', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/empty');
      assert.ok(await page.locator('#emptyState').isVisible());
      assert.match(await page.locator('#emptyState').innerText(), /^📂\s+此目录为空$/);
      assert.equal(await page.locator('#fileTableBody tr').count(), 0);
      assert.ok(!(await page.locator('#fileTable').isVisible()));
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'empty']);

      // Leaving it for a directory with entries brings the table back.
      await gotoDir(page, '/a');
      assert.ok(!(await page.locator('#emptyState').isVisible()));
      assert.ok(await page.locator('#fileTable').isVisible());
    } finally {
      await context.close();
    }
  });

  test('rows show folders first, then files, each in name order', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/mixed');
      const answer = await (await context.request.get(`${server.url}/api/list?path=%2Fmixed`)).json();
      assert.deepEqual(await rowNames(page), ['..', 'beta', 'zeta', 'alpha.txt', 'gamma.py']);
      // Each row's time is the server's text.
      for (const entry of answer.files) {
        assert.equal(await row(page, entry.name).locator('td.col-time').textContent(), entry.mod_time);
      }
    } finally {
      await context.close();
    }
  });

  test('sizes use the short form and directories show "-"', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/sizes');
      const cases = [
        ['1023.bin', '1023 B'], ['1536.bin', '1.5 KB'], ['1048576.bin', '1 MB'], ['empty.bin', '0 B'],
        ['folder', '-'],
      ];
      for (const [name, want] of cases) {
        assert.equal(await row(page, name).locator('td.col-size').textContent(), want, name);
      }
      const formatted = await page.evaluate(() => [0, undefined, 1, 1024, 1126, 10 * 1024 * 1024 - 1,
        1.5 * 1024 ** 3, 2 * 1024 ** 4, 5000 * 1024 ** 4].map(formatSize));
      assert.deepEqual(formatted,
        ['0 B', '0 B', '1 B', '1 KB', '1.1 KB', '10 MB', '1.5 GB', '2 TB', '5000 TB']);
    } finally {
      await context.close();
    }
  });

  test('icons follow the lower-cased extension', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/icons');
      const cases = [
        ['notes.md', '📝'], ['SCRIPT.PY', '🐍'], ['backup.tar.gz', '📦'], ['Makefile', '📄'],
        ['photo.JPeg', '🖼️'], ['report.pdf', '📕'], ['tool.exe', '⚙️'], ['constructor', '📄'],
        ['data.unknownext', '📄'], ['lib.rs', '🦀'], ['sub', '📁'], ['..', '📁'],
      ];
      for (const [name, icon] of cases) {
        assert.equal(await row(page, name).locator('.file-icon').textContent(), icon, name);
      }
      // Files and folders alike offer a download (a folder as a zip).
      for (const name of ['notes.md', 'sub']) {
        assert.deepEqual(await row(page, name).locator('button').allTextContents(), ['下载', '重命名', '删除']);
      }
    } finally {
      await context.close();
    }
  });

  test('names holding HTML markup are shown as text in rows, trail and dialogs', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/markup');
      assert.ok((await rowNames(page)).includes(MARKUP_FILE));
      assert.equal(await page.locator('#fileTableBody img, #fileTableBody b').count(), 0);
      await row(page, MARKUP_DIR).locator('.file-name-text').hover();

      await row(page, MARKUP_FILE).locator('button', { hasText: '删除' }).click();
      assert.equal(await page.locator('#deleteMessage').textContent(),
        `确定要删除 "${MARKUP_FILE}" 吗？此操作不可撤销。`);
      await page.locator('#deleteModal button', { hasText: '取消' }).click();

      await row(page, MARKUP_DIR).locator('td.col-name').click();
      await waitListed(page, `/markup/${MARKUP_DIR}`);
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'markup', '/', MARKUP_DIR]);
      assert.equal(await page.locator('#breadcrumb b').count(), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
    } finally {
      await context.close();
    }
  });

  test('with an expired session a click leads to the login page', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      // End the session on the server, then put the stale cookie back into the browser.
      const [cookie] = await context.cookies();
      assert.equal(cookie.name, 'session_id');
      await context.request.post(`${server.url}/api/logout`);
      await context.addCookies([cookie]);

      await row(page, 'a').locator('td.col-name').click();
      await page.waitForURL(`${server.url}/login`, { timeout: WAIT_MS });
      assert.deepEqual(await toasts(page), [], 'no error toast on the way');

      await page.goto(`${server.url}/`);
      await page.waitForURL(`${server.url}/login`, { timeout: WAIT_MS });
    } finally {
      await context.close();
    }
  });

  test('a listing that fails leaves the page, and the paths built from it, where they were',
    async () => {
      const { context, page, api } = await openManager(browser, server);
      try {
        rmSync(path.join(server.root, 'vanishing'), { recursive: true });
        await row(page, 'vanishing').locator('td.col-name').click();
        await page.waitForFunction(() => window.__toasts.some((t) => t.text.startsWith('无法列出目录: ')),
          null, { timeout: WAIT_MS });
        await waitListed(page, '/');
        assert.deepEqual(await trailTexts(page), ['根目录']);
        assert.equal(new URL(page.url()).search, '', 'the address bar keeps its query');

        // A row of the listing on screen still names its own file.
        await row(page, 'stay.txt').locator('button', { hasText: '删除' }).click();
        await page.locator('#deleteModal button', { hasText: '删除' }).click();
        await waitForToast(page, '删除成功');
        const call = api.find((c) => c.url.pathname === '/api/delete');
        assert.deepEqual(JSON.parse(call.body), { path: '/stay.txt' });
        assert.ok(!existsSync(path.join(server.root, 'stay.txt')));
      } finally {
        await context.close();
      }
    });

  test('logout ends the session and leads to /login', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await page.locator('button', { hasText: '登出' }).click();
      await page.waitForURL(`${server.url}/login`, { timeout: WAIT_MS });
      const res = await context.request.get(`${server.url}/api/list`);
      assert.equal(res.status(), 401);
      await page.goto(`${server.url}/`);
      await page.waitForURL(`${server.url}/login`, { timeout: WAIT_MS });
    } finally {
      await context.close();
    }
  });
});
