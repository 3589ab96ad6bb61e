// File manager page: upload by picking and by dropping, download of awkward names, rename,
// delete, new directory and the dialogs' keyboard and backdrop behaviour, against the real
// server in headless Chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { readRootFile, useServerAndBrowser } from './harness.mjs';
import {
  WAIT_MS, gotoDir, makeTree, openManager, row, rowNames, toasts, waitForToast, waitListed,
} from './page_helpers.mjs';

const apiCalls = (api, pathname) => api.filter((call) => call.url.pathname === pathname);

describe('file manager page: file operations', () => {
  let server;
  let browser;

  useServerAndBrowser({}, (started) => {
    ({ server, browser } = started);
    makeTree(server.root, {
      'up/': null,
      'dup/taken.txt': 'original',
      'dl/a#b.txt': 'hash',
      'dl/what?.txt': 'question',
      'dl/100%.txt': 'percent',
      'dl/two words.txt': 'space',
      'dl/%23.txt': 'literal escape',
      'ren/old.txt': 'rename me',
      'ren/keep.txt': 'keep',
      'del/victim.txt': 'bye',
      'del/full/inner.txt': 'inner',
      'mk/': null,
      'dlg/file.txt': 'f',
      'fail/file.txt': 'f',
    });
  });

  test('three picked files upload one after another with a counter and one summary toast',
    async () => {
      const { context, page, api } = await openManager(browser, server);
      try {
        await gotoDir(page, '/up');
        const files = ['one.txt', 'two words.md', 'three#.bin'].map((name, i) => ({
          name, mimeType: 'application/octet-stream', buffer: Buffer.from(`${name} body ${i}`.repeat(i + 1)),
        }));

        const [chooser] = await Promise.all([
          page.waitForEvent('filechooser', { timeout: WAIT_MS }),
          page.locator('#uploadArea').click(),
        ]);
        assert.ok(chooser.isMultiple());
        await chooser.setFiles(files);

        await waitForToast(page, '3 个文件上传成功');
        await page.waitForFunction(() => document.querySelectorAll('#fileTableBody tr').length === 4,
          null, { timeout: WAIT_MS });
        assert.deepEqual((await rowNames(page)).slice(1).sort(), files.map((f) => f.name).sort());
        for (const f of files) assert.deepEqual(readRootFile(server, `up/${f.name}`), f.buffer);

        const progress = await page.evaluate(() => window.__progressTexts);
        assert.deepEqual(progress.filter((t) => t.startsWith('上传中: ')), [
          '上传中: one.txt (1/3)', '上传中: two words.md (2/3)', '上传中: three#.bin (3/3)',
        ]);
        const uploadToasts = (await toasts(page)).filter((t) => t.text.includes('上传'));
        assert.equal(uploadToasts.length, 1);
        assert.ok(uploadToasts.every((t) => t.type === 'success'));

        // One request at a time (by the page's own clock), each to the directory on show.
        const uploads = await page.evaluate(() => performance.getEntriesByType('resource')
          .filter((e) => e.name.includes('/api/upload')).map((e) => [e.startTime, e.responseEnd]));
        assert.equal(uploads.length, 3);
        for (let i = 1; i < uploads.length; i++) {
          assert.ok(uploads[i][0] >= uploads[i - 1][1], 'uploads overlap');
        }
        for (const call of apiCalls(api, '/api/upload')) assert.equal(call.url.search, '?path=%2Fup');

        // The progress block goes away afterwards and the field is cleared for another pick.
        await page.locator('#uploadProgress').waitFor({ state: 'hidden', timeout: WAIT_MS });
        assert.equal(await page.locator('#uploadProgressFill').evaluate((e) => e.style.width), '0%');
        assert.equal(await page.locator('#fileInput').evaluate((e) => e.files.length), 0);
      } finally {
        await context.close();
      }
    });

  test('dropped files upload, an existing name fails alone, and the highlight goes', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/dup');
      const area = page.locator('#uploadArea');
      const transfer = await page.evaluateHandle(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['replaced'], 'taken.txt'));
        dt.items.add(new File(['<b>new</b>'], 'fresh <b>.txt'));
        return dt;
      });
      await area.dispatchEvent('dragenter', { dataTransfer: transfer });
      await area.dispatchEvent('dragover', { dataTransfer: transfer });
      assert.ok(await area.evaluate((e) => e.classList.contains('dragover')));
      await area.dispatchEvent('drop', { dataTransfer: transfer });
      assert.ok(!(await area.evaluate((e) => e.classList.contains('dragover'))));

      await waitForToast(page, '1 个文件上传成功，1 个失败: taken.txt (文件已存在)');
      assert.equal((await toasts(page)).at(-1).type, 'error');
      assert.equal(readRootFile(server, 'dup/taken.txt').toString(), 'original');
      assert.equal(readRootFile(server, 'dup/fresh <b>.txt').toString(), '<b>new</b>');
      assert.equal(await page.locator('.toast b').count(), 0);

      // A drop beside the area and the list is refused: nothing is uploaded, the page stays.
      const before = (await toasts(page)).length;
      await page.locator('.toolbar').dispatchEvent('drop', { dataTransfer: transfer });
      await waitListed(page, '/dup');
      assert.equal((await toasts(page)).length, before);
    } finally {
      await context.close();
    }
  });

  test('download fetches exactly the named file whatever characters its name holds', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/dl');
      const cases = [
        ['a#b.txt', '/api/download/dl/a%23b.txt'],
        ['what?.txt', '/api/download/dl/what%3F.txt'],
        ['100%.txt', '/api/download/dl/100%25.txt'],
        ['two words.txt', '/api/download/dl/two%20words.txt'],
        ['%23.txt', '/api/download/dl/%2523.txt'],
      ];
      // The download may start before a listener on the new tab could be attached: catch it
      // on every page of the context as the page appears.
      const downloads = [];
      let notify = () => {};
      context.on('page', (p) => p.on('download', (d) => { downloads.push(d); notify(); }));
      page.on('download', (d) => { downloads.push(d); notify(); });
      const nextDownload = (count) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no download')), WAIT_MS);
        notify = () => { if (downloads.length >= count) { clearTimeout(timer); resolve(downloads[count - 1]); } };
        notify();
      });
      for (const [index, [name, wantPath]] of cases.entries()) {
        await row(page, name).locator('button', { hasText: '下载' }).click();
        const download = await nextDownload(index + 1);
        assert.equal(new URL(download.url()).pathname, wantPath);
        assert.deepEqual(readFileSync(await download.path()), readRootFile(server, `dl/${name}`), name);
      }
    } finally {
      await context.close();
    }
  });

  test('rename refuses an empty name without a request and Enter confirms', async () => {
    const { context, page, api } = await openManager(browser, server);
    try {
      await gotoDir(page, '/ren');
      await row(page, 'old.txt').locator('button', { hasText: '重命名' }).click();
      const input = page.locator('#renameInput');
      await page.waitForFunction(() => document.activeElement?.id === 'renameInput', null,
        { timeout: WAIT_MS });
      assert.equal(await input.inputValue(), 'old.txt');
      assert.equal(await input.evaluate((e) => e.value.slice(e.selectionStart, e.selectionEnd)), 'old.txt');

      for (const blank of ['', '   ']) {
        await input.fill(blank);
        await page.locator('#renameModal button', { hasText: '确认' }).click();
        await waitForToast(page, '名称不能为空');
        assert.ok(await page.locator('#renameModal').isVisible());
      }
      assert.equal(apiCalls(api, '/api/rename').length, 0);

      // A failure (the name is taken) leaves the dialog open and its confirm idle until reopened.
      await input.fill('keep.txt');
      await input.press('Enter');
      await waitForToast(page, '目标文件或目录已存在');
      assert.ok(await page.locator('#renameModal').isVisible());
      await page.locator('#renameModal button', { hasText: '确认' }).click();
      assert.equal(apiCalls(api, '/api/rename').length, 1);

      await page.locator('#renameModal button', { hasText: '取消' }).click();
      await row(page, 'old.txt').locator('button', { hasText: '重命名' }).click();
      await input.fill('  new name.txt  ');
      await input.press('Enter');
      await waitForToast(page, '重命名成功');
      await page.locator('#renameModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      const calls = apiCalls(api, '/api/rename');
      assert.equal(calls.length, 2);
      assert.deepEqual(JSON.parse(calls[1].body), { oldPath: '/ren/old.txt', newPath: '/ren/new name.txt' });
      assert.equal(readRootFile(server, 'ren/new name.txt').toString(), 'rename me');
      assert.ok(!existsSync(path.join(server.root, 'ren/old.txt')));
      await page.waitForFunction(() => [...document.querySelectorAll('.file-name-text')]
        .some((e) => e.textContent === 'new name.txt'), null, { timeout: WAIT_MS });
    } finally {
      await context.close();
    }
  });

  test('delete asks with the exact text and removes the entry', async () => {
    const { context, page, api } = await openManager(browser, server);
    try {
      await gotoDir(page, '/del');
      await row(page, 'victim.txt').locator('button', { hasText: '删除' }).click();
      assert.ok(await page.locator('#deleteModal').isVisible());
      assert.equal(await page.locator('#deleteModal .modal-title').textContent(), '确认删除');
      assert.equal(await page.locator('#deleteMessage').textContent(),
        '确定要删除 "victim.txt" 吗？此操作不可撤销。');
      await page.locator('#deleteModal button', { hasText: '删除' }).click();
      await waitForToast(page, '删除成功');
      await page.locator('#deleteModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      assert.ok(!existsSync(path.join(server.root, 'del/victim.txt')));
      assert.deepEqual(JSON.parse(apiCalls(api, '/api/delete')[0].body), { path: '/del/victim.txt' });
      await page.waitForFunction(() => ![...document.querySelectorAll('.file-name-text')]
        .some((e) => e.textContent === 'victim.txt'), null, { timeout: WAIT_MS });

      // A directory goes with its contents.
      await row(page, 'full').locator('button', { hasText: '删除' }).click();
      await page.locator('#deleteModal button', { hasText: '删除' }).click();
      await page.locator('#deleteModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      assert.ok(!existsSync(path.join(server.root, 'del/full')));
      await page.locator('#emptyState').waitFor({ state: 'visible', timeout: WAIT_MS });
    } finally {
      await context.close();
    }
  });

  test('new directory: focus, empty name refused, Enter creates', async () => {
    const { context, page, api } = await openManager(browser, server);
    try {
      await gotoDir(page, '/mk');
      await page.locator('#mkdirInput').evaluate((e) => { e.value = 'stale'; });
      await page.locator('.toolbar button', { hasText: '新建目录' }).click();
      await page.waitForFunction(() => document.activeElement?.id === 'mkdirInput', null,
        { timeout: WAIT_MS });
      assert.equal(await page.locator('#mkdirInput').inputValue(), '');

      await page.keyboard.type('  ');
      await page.keyboard.press('Enter');
      await waitForToast(page, '目录名称不能为空');
      assert.equal(apiCalls(api, '/api/mkdir').length, 0);

      await page.locator('#mkdirInput').fill('fresh dir');
      await page.keyboard.press('Enter');
      await waitForToast(page, '目录创建成功');
      await page.locator('#mkdirModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      assert.ok(statSync(path.join(server.root, 'mk/fresh dir')).isDirectory());
      assert.deepEqual(JSON.parse(apiCalls(api, '/api/mkdir')[0].body), { path: '/mk/fresh dir' });
      await page.waitForFunction(() => [...document.querySelectorAll('.file-name-text')]
        .some((e) => e.textContent === 'fresh dir'), null, { timeout: WAIT_MS });

      // The same name again fails and the dialog stays open.
      await page.locator('.toolbar button', { hasText: '新建目录' }).click();
      await page.locator('#mkdirInput').fill('fresh dir');
      await page.locator('#mkdirModal button', { hasText: '创建' }).click();
      await waitForToast(page, '目录已存在');
      assert.ok(await page.locator('#mkdirModal').isVisible());
    } finally {
      await context.close();
    }
  });

  test('dialogs close on Escape, on the backdrop and on cancel', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/dlg');
      const dialogs = [
        ['#deleteModal', () => row(page, 'file.txt').locator('button', { hasText: '删除' }).click()],
        ['#renameModal', () => row(page, 'file.txt').locator('button', { hasText: '重命名' }).click()],
        ['#mkdirModal', () => page.locator('.toolbar button', { hasText: '新建目录' }).click()],
      ];
      for (const [id, open] of dialogs) {
        await open();
        const modal = page.locator(id);
        assert.ok(await modal.isVisible(), id);
        await page.keyboard.press('Escape');
        await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });
        await open();
        // A click inside the box keeps it; a click on the dimmed backdrop closes it.
        await modal.locator('.modal-title').click();
        assert.ok(await modal.isVisible(), `${id} stays open on a click inside`);
        await modal.click({ position: { x: 5, y: 5 } });
        await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });

        await open();
        await modal.locator('button', { hasText: '取消' }).click();
        await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });
      }
      assert.equal(readRootFile(server, 'dlg/file.txt').toString(), 'f');
    } finally {
      await context.close();
    }
  });
  test('failed calls show the fallback texts and leave their dialogs open', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/fail');
      const json = (status, body) => (route) => route.fulfill({
        status, contentType: 'application/json', body: JSON.stringify(body),
      });
      const html = (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>bad</h1>' });
      const abort = (route) => route.abort();
      const openRename = () => row(page, 'file.txt').locator('button', { hasText: '重命名' }).click();
      const openDelete = () => row(page, 'file.txt').locator('button', { hasText: '删除' }).click();
      const openMkdir = async () => {
        await page.locator('.toolbar button', { hasText: '新建目录' }).click();
        await page.locator('#mkdirInput').fill('d');
      };
      const cases = [
        // [route, handler, open the dialog (or null), confirm, dialog, toast]
        ['**/api/list?*', json(500, {}), null, () => page.evaluate(() => navigateTo('/fail')), null, '加载失败'],
        ['**/api/list?*', abort, null, () => page.evaluate(() => navigateTo('/fail')), null, '网络错误'],
        ['**/api/list?*', html, null, () => page.evaluate(() => navigateTo('/fail')), null, '网络错误'],
        ['**/api/delete', json(500, { other: 1 }), openDelete,
          () => page.locator('#deleteModal button', { hasText: '删除' }).click(), '#deleteModal', '删除失败'],
        ['**/api/delete', html, openDelete,
          () => page.locator('#deleteModal button', { hasText: '删除' }).click(), '#deleteModal', '网络错误'],
        ['**/api/rename', json(500, { error: '' }), openRename,
          () => page.locator('#renameInput').press('Enter'), '#renameModal', '重命名失败'],
        ['**/api/rename', abort, openRename,
          () => page.locator('#renameInput').press('Enter'), '#renameModal', '网络错误'],
        ['**/api/mkdir', json(500, null), openMkdir,
          () => page.locator('#mkdirInput').press('Enter'), '#mkdirModal', '创建目录失败'],
        ['**/api/mkdir', abort, openMkdir,
          () => page.locator('#mkdirInput').press('Enter'), '#mkdirModal', '网络错误'],
      ];
      for (const [pattern, handler, open, confirm, dialog, toast] of cases) {
        await page.route(pattern, handler);
        if (open) await open();
        const seen = (await toasts(page)).length;
        await confirm();
        await page.waitForFunction(([n, want]) => window.__toasts.slice(n).some((t) => t.text === want
          && t.type === 'error'), [seen, toast], { timeout: WAIT_MS });
        if (dialog) {
          assert.ok(await page.locator(dialog).isVisible(), `${dialog} stays open after "${toast}"`);
          await page.locator(`${dialog} button`, { hasText: '取消' }).click();
        }
        await page.unroute(pattern);
        await waitListed(page, '/fail');
      }
      assert.equal(readRootFile(server, 'fail/file.txt').toString(), 'f');

      // Uploads: an unknown failure and a lost connection, each named, the next file still sent.
      await page.route('**/api/upload?*', async (route) => {
        const body = route.request().postDataBuffer().toString('latin1');
        if (body.includes('filename="lost.txt"')) return route.abort();
        if (body.includes('filename="odd.txt"')) return json(500, [])(route);
        return route.continue();
      });
      await page.locator('#fileInput').setInputFiles([
        { name: 'lost.txt', mimeType: 'text/plain', buffer: Buffer.from('l') },
        { name: 'odd.txt', mimeType: 'text/plain', buffer: Buffer.from('o') },
        { name: 'kept.txt', mimeType: 'text/plain', buffer: Buffer.from('k') },
      ]);
      await waitForToast(page, '1 个文件上传成功，2 个失败: lost.txt (网络错误)、odd.txt (未知错误)');
      assert.equal(readRootFile(server, 'fail/kept.txt').toString(), 'k');
      await page.unroute('**/api/upload?*');

      // Logout: another status stays on the page, a lost request still leaves for /login.
      await page.route('**/api/logout', json(500, { error: 'x' }));
      await page.evaluate(() => handleLogout());
      assert.equal(new URL(page.url()).pathname, '/');
      await page.unroute('**/api/logout');
      // The session is still live, so the server sends /login on to "/": watch the request.
      await page.route('**/api/logout', abort);
      const toLogin = page.waitForRequest((r) => new URL(r.url()).pathname === '/login'
        && r.isNavigationRequest(), { timeout: WAIT_MS });
      await page.locator('button', { hasText: '登出' }).click();
      await toLogin;
    } finally {
      await context.close();
    }
  });
});
