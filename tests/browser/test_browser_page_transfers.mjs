// File manager page: upload progress, cancel and leave warning, drops on the list and folder
// uploads, downloads without pop-ups, multi-select with bulk delete and zip download, preview,
// and the way back to the folder after the session has lapsed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, USER, eventually, readRootFile, useServerAndBrowser } from './harness.mjs';
import {
  WAIT_MS, gotoDir, makeTree, openManager, row, rowNames, toasts, waitForToast, waitListed,
} from './page_helpers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every value the progress bar's aria-valuenow takes, recorded in the page.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__percents = [];
    new MutationObserver(() => window.__percents.push(
      Number(document.getElementById('uploadProgressBar').getAttribute('aria-valuenow'))))
      .observe(document.getElementById('uploadProgressBar'), { attributes: true });
  });
}

// A 3 s VP8 video of 64x48 at 10 frames per second, each second in another grey.
function makeVideo(dir) {
  const width = 64;
  const height = 48;
  const frames = [];
  for (let i = 0; i < 30; i++) {
    const frame = Buffer.alloc(width * height * 3 / 2, 128);
    frame.fill(40 + 80 * Math.floor(i / 10), 0, width * height);
    frames.push(frame);
  }
  const raw = path.join(dir, 'frames.yuv');
  const out = path.join(dir, 'clip.webm');
  writeFileSync(raw, Buffer.concat(frames));
  execFileSync('vpxenc', ['--codec=vp8', '-w', String(width), '-h', String(height), '--fps=10/1',
    '--good', '--cpu-used=8', '-q', '-o', out, raw], { stdio: 'ignore', timeout: WAIT_MS });
  return readFileSync(out);
}

// The entries of a zip archive, read by Python's zipfile: { name: Buffer }.
function unzip(buffer) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tolvane-zip-'));
  const file = path.join(dir, 'a.zip');
  writeFileSync(file, buffer);
  const listing = execFileSync('python3', ['-c', [
    'import json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'print(json.dumps({i.filename: z.read(i).hex() for i in z.infolist() if not i.is_dir()}))',
  ].join('\n'), file], { timeout: WAIT_MS });
  return Object.fromEntries(Object.entries(JSON.parse(listing)).map(([k, v]) => [k, Buffer.from(v, 'hex')]));
}

describe('file manager page: transfers, selection and preview', () => {
  let server;
  let browser;
  let fixtures;

  useServerAndBrowser({}, (started) => {
    ({ server, browser } = started);
    fixtures = mkdtempSync(path.join(os.tmpdir(), 'tolvane-fixtures-'));
    makeTree(server.root, {
      'prog/': null,
      'sum/taken.txt': 'original',
      'drop/': null,
      'fold/': null,
      'fold2/': null,
      'dl/keep.bin': Buffer.from([0, 1, 2, 255]),
      'dl/gone.txt': 'soon gone',
      'sel/a.txt': 'A',
      'sel/b.bin': Buffer.alloc(70000, 7),
      'sel/c.txt': 'C',
      'sel/d.txt': 'D',
      'sel/sub/inner.txt': 'inner',
      'view/notes.txt': '<b>bold</b> 中文\nline two\n',
      'view/empty.txt': '',
      'view/huge.log': Buffer.alloc(1024 * 1024 + 1, 0x61),
      'view/page.html': '<script>window.parent.__ran = 1</script><h1>page</h1>',
      'view/clip.webm': makeVideo(fixtures),
    });
  });

  test('progress moves in bytes; cancel aborts, warns before leaving, and leaves nothing',
    async () => {
      const { context, page } = await openManager(browser, server);
      try {
        await gotoDir(page, '/prog');
        await recordProgress(page);
        // A slow link, so the upload is still running while the test looks at it.
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        await cdp.send('Network.emulateNetworkConditions',
          { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
        await page.locator('#filterInput').click();  // a user gesture, so the page may warn
        await page.locator('#fileInput').setInputFiles([
          { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4 * 1024 * 1024, 1) },
          { name: 'next.txt', mimeType: 'text/plain', buffer: Buffer.from('n') },
        ]);
        await page.waitForFunction(() => window.__percents.some((p) => p >= 5), null, { timeout: WAIT_MS });
        assert.match(await page.locator('#uploadProgressDetail').textContent(),
          /^\d+% · [\d.]+ [KM]?B \/ 4 MB · [\d.]+ [KM]?B\/s$/);
        assert.equal(await page.locator('#uploadProgressText').textContent(), '上传中: big.bin (1/2)');

        // Leaving asks first while the upload runs.
        const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
          resolve(dialog.type());
          await dialog.dismiss();
        }));
        await page.close({ runBeforeUnload: true });
        assert.equal(await asked, 'beforeunload');
        assert.ok(!page.isClosed());

        await page.locator('#uploadCancelBtn').click();
        await waitForToast(page, '已取消上传');
        await cdp.send('Network.emulateNetworkConditions',
          { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
        const percents = await page.evaluate(() => window.__percents);
        assert.ok(new Set(percents).size >= 3, `progress moved: ${percents}`);
        assert.ok(!percents.includes(100), 'a cancelled file never reaches 100 %');
        // Nothing stays on the server: neither the file, nor a temporary one, nor the next file.
        await eventually(() => readdirSync(path.join(server.root, 'prog')).length === 0,
          'an empty folder after the cancel');
        await sleep(300);  // and none comes late
        assert.deepEqual(readdirSync(path.join(server.root, 'prog')), []);
        await page.locator('#uploadProgress').waitFor({ state: 'hidden', timeout: WAIT_MS });

        // With no upload running, the page leaves without asking.
        let warned = false;
        page.on('dialog', (d) => { warned = true; d.dismiss(); });
        await page.goto(`${server.url}/?path=/prog`);
        await waitListed(page, '/prog');
        assert.equal(warned, false);
      } finally {
        await context.close();
      }
    });

  test('a run ends with one summary toast, and a failed file never shows 100 %', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/sum');
      await recordProgress(page);
      const before = (await toasts(page)).length;
      await page.locator('#fileInput').setInputFiles([
        { name: 'new1.txt', mimeType: 'text/plain', buffer: Buffer.from('1') },
        { name: 'new2.txt', mimeType: 'text/plain', buffer: Buffer.from('2') },
        { name: 'taken.txt', mimeType: 'text/plain', buffer: Buffer.from('replaced?') },
      ]);
      await waitForToast(page, '2 个文件上传成功，1 个失败: taken.txt (文件已存在)');
      const fill = page.locator('#uploadProgressFill');
      assert.ok(await fill.evaluate((e) => e.classList.contains('failed')));
      assert.ok(Number(await page.locator('#uploadProgressBar').getAttribute('aria-valuenow')) < 100);
      await page.waitForFunction(() => document.querySelectorAll('#fileTableBody tr').length === 4, null,
        { timeout: WAIT_MS });
      assert.equal((await toasts(page)).length - before, 1, 'one toast for the run');
      assert.equal(readRootFile(server, 'sum/taken.txt').toString(), 'original');

      // The bar's track stands out from the upload area in the dark scheme too.
      await page.emulateMedia({ colorScheme: 'dark' });
      const [track, area] = await page.evaluate(() => [
        getComputedStyle(document.getElementById('uploadProgressBar')).backgroundColor,
        getComputedStyle(document.getElementById('uploadArea')).backgroundColor,
      ]);
      assert.notEqual(track, area);
    } finally {
      await context.close();
    }
  });

  test('files dropped on the list and a chosen folder upload into the current folder', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/drop');
      const list = page.locator('#fileList');
      const transfer = await page.evaluateHandle(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['one'], 'one.txt'));
        dt.items.add(new File(['two'], 'two.txt'));
        return dt;
      });
      await list.dispatchEvent('dragenter', { dataTransfer: transfer });
      await list.dispatchEvent('dragover', { dataTransfer: transfer });
      assert.ok(await list.evaluate((e) => e.classList.contains('dragover')));
      await list.dispatchEvent('drop', { dataTransfer: transfer });
      assert.ok(!(await list.evaluate((e) => e.classList.contains('dragover'))));
      await waitForToast(page, '2 个文件上传成功');
      assert.equal(readRootFile(server, 'drop/two.txt').toString(), 'two');

      // A drop on the toolbar is refused.
      const seen = (await toasts(page)).length;
      await page.locator('.toolbar').dispatchEvent('drop', { dataTransfer: transfer });
      await sleep(200);  // time for a toast that should not come
      assert.equal((await toasts(page)).length, seen);

      // A folder keeps its tree.
      const tree = path.join(fixtures, 'album');
      mkdirSync(path.join(tree, 'sub', 'deeper'), { recursive: true });
      writeFileSync(path.join(tree, 'top.txt'), 'top');
      writeFileSync(path.join(tree, 'sub', 'deeper', 'leaf.txt'), 'leaf');
      await gotoDir(page, '/fold');
      const earlier = (await toasts(page)).length;
      await page.locator('#folderInput').setInputFiles(tree);
      await page.waitForFunction((n) => window.__toasts.slice(n).some((t) => t.text === '2 个文件上传成功'),
        earlier, { timeout: WAIT_MS });
      assert.equal(readRootFile(server, 'fold/album/top.txt').toString(), 'top');
      assert.equal(readRootFile(server, 'fold/album/sub/deeper/leaf.txt').toString(), 'leaf');
      await page.waitForFunction(() => [...document.querySelectorAll('.file-name-text')]
        .some((e) => e.textContent === 'album'), null, { timeout: WAIT_MS });

      // A folder dragged in from the desktop, beside a loose file: its tree, empty folders too.
      mkdirSync(path.join(tree, 'sub', 'empty'));
      writeFileSync(path.join(fixtures, 'loose.txt'), 'loose');
      await gotoDir(page, '/fold2');
      const cdp = await context.newCDPSession(page);
      const box = await list.boundingBox();
      const data = { items: [], files: [tree, path.join(fixtures, 'loose.txt')], dragOperationsMask: 1 };
      const dropped = (await toasts(page)).length;
      for (const type of ['dragEnter', 'dragOver', 'drop']) {
        await cdp.send('Input.dispatchDragEvent', { type, x: box.x + box.width / 2, y: box.y + 20, data });
      }
      await page.waitForFunction((n) => window.__toasts.slice(n).some((t) => t.text === '3 个文件上传成功'),
        dropped, { timeout: WAIT_MS });
      for (const [rel, content] of [['album/sub/deeper/leaf.txt', 'leaf'], ['loose.txt', 'loose']]) {
        assert.equal(readRootFile(server, `fold2/${rel}`).toString(), content);
      }
      assert.ok(existsSync(path.join(server.root, 'fold2/album/sub/empty')));
    } finally {
      await context.close();
    }
  });

  test('downloads stay on the page; a file gone meanwhile gives a toast', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/dl');
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: WAIT_MS }),
        row(page, 'keep.bin').getByRole('button', { name: '下载 keep.bin' }).click(),
      ]);
      assert.deepEqual(readFileSync(await download.path()), Buffer.from([0, 1, 2, 255]));

      execFileSync('rm', [path.join(server.root, 'dl', 'gone.txt')]);
      await row(page, 'gone.txt').getByRole('button', { name: '下载 gone.txt' }).click();
      await waitForToast(page, '文件不存在');
      assert.equal((await toasts(page)).at(-1).type, 'error');
      assert.equal(context.pages().length, 1, 'no window was opened');
      assert.equal(new URL(page.url()).search, '?path=/dl');
    } finally {
      await context.close();
    }
  });

  test('select with boxes, shift-click and all; zip and delete the selection', async () => {
    const { context, page, api } = await openManager(browser, server);
    try {
      await gotoDir(page, '/sel');
      const box = (name) => row(page, name).locator('input[type=checkbox]');
      await box('a.txt').click();
      await box('c.txt').click({ modifiers: ['Shift'] });
      assert.equal(await page.locator('#selectionCount').textContent(), '已选择 3 项');
      assert.ok(await box('b.bin').isChecked());
      assert.ok(!(await box('d.txt').isChecked()));
      await box('sub').click();

      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: WAIT_MS }),
        page.locator('#bulkDownloadBtn').click(),
      ]);
      const entries = unzip(readFileSync(await download.path()));
      const want = ['a.txt', 'b.bin', 'c.txt', 'sub/inner.txt'];
      assert.deepEqual(Object.keys(entries).sort(), want);
      for (const name of want) assert.deepEqual(entries[name], readRootFile(server, `sel/${name}`), name);

      // A folder's own download is its zip.
      const [folderZip] = await Promise.all([
        page.waitForEvent('download', { timeout: WAIT_MS }),
        row(page, 'sub').getByRole('button', { name: '下载 sub' }).click(),
      ]);
      assert.equal(folderZip.suggestedFilename(), 'sub.zip');
      assert.deepEqual(Object.keys(unzip(readFileSync(await folderZip.path()))), ['sub/inner.txt']);

      await page.locator('#selectAll').click();
      assert.equal(await page.locator('#selectionCount').textContent(), '已选择 5 项');
      await page.locator('#selectAll').click();
      assert.ok(await page.locator('#selectionBar').isHidden());

      await box('a.txt').click();
      await box('d.txt').click();
      await page.locator('#bulkDeleteBtn').click();
      assert.equal(await page.locator('#deleteMessage').textContent(), '确定要删除选中的 2 项吗？此操作不可撤销。');
      await page.locator('#deleteConfirmBtn').click();
      await waitForToast(page, '已删除 2 项');
      await page.locator('#deleteModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      assert.equal(api.filter((c) => c.url.pathname === '/api/delete').length, 2);
      assert.ok(!existsSync(path.join(server.root, 'sel/a.txt')) && !existsSync(path.join(server.root, 'sel/d.txt')));
      await page.waitForFunction(() => document.querySelectorAll('#fileTableBody tr').length === 4, null,
        { timeout: WAIT_MS });
      assert.deepEqual(await rowNames(page), ['..', 'sub', 'b.bin', 'c.txt']);
      assert.ok(await page.locator('#selectionBar').isHidden());
    } finally {
      await context.close();
    }
  });

  test('preview shows images, seeks in video, shows text as text, and never renders HTML',
    async () => {
      const { context, page } = await openManager(browser, server);
      try {
        // The image is a picture of the page itself.
        writeFileSync(path.join(server.root, 'view', 'shot.png'), await page.screenshot({ clip: { x: 0, y: 0, width: 80, height: 60 } }));
        await gotoDir(page, '/view');
        const modal = page.locator('#previewModal');
        const ranges = [];
        page.on('request', (r) => { if (r.headers().range) ranges.push(new URL(r.url()).pathname); });

        await row(page, 'shot.png').locator('.file-name-text').click();
        await modal.waitFor({ state: 'visible', timeout: WAIT_MS });
        assert.equal(await page.locator('#previewTitle').textContent(), 'shot.png');
        await page.waitForFunction(() => document.querySelector('#previewBody img')?.naturalWidth === 80, null,
          { timeout: WAIT_MS });
        await page.keyboard.press('Escape');
        await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });

        await row(page, 'clip.webm').locator('.file-name-text').click();
        const seekedTo = await page.evaluate(async () => {
          const video = document.querySelector('#previewBody video');
          if (video.readyState < 1) await new Promise((r) => video.addEventListener('loadedmetadata', r, { once: true }));
          const seeked = new Promise((r) => video.addEventListener('seeked', r, { once: true }));
          video.currentTime = 2.5;
          await seeked;
          return [video.duration, video.currentTime];
        });
        assert.ok(Math.abs(seekedTo[0] - 3) < 0.2, `duration ${seekedTo[0]}`);
        assert.ok(Math.abs(seekedTo[1] - 2.5) < 0.2, `position ${seekedTo[1]}`);
        assert.ok(ranges.includes('/api/download/view/clip.webm'), 'the video is read by ranges');
        await page.locator('#previewModal button', { hasText: '关闭' }).click();
        assert.equal(await page.locator('#previewBody video').count(), 0, 'playback ends with the dialog');

        for (const [name, text] of [['notes.txt', '<b>bold</b> 中文\nline two\n'], ['empty.txt', '']]) {
          await row(page, name).locator('.file-name-text').click();
          await page.locator('#previewBody pre').waitFor({ state: 'attached', timeout: WAIT_MS });
          assert.equal(await page.locator('#previewBody pre').textContent(), text);
          assert.equal(await page.locator('#previewBody b').count(), 0);
          await page.keyboard.press('Escape');
          await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });
        }

        // Too large for a preview, and a page of HTML: both are downloaded instead.
        for (const name of ['huge.log', 'page.html']) {
          const [download] = await Promise.all([
            page.waitForEvent('download', { timeout: WAIT_MS }),
            row(page, name).locator('.file-name-text').click(),
          ]);
          assert.equal(download.suggestedFilename(), name);
          assert.ok(await modal.isHidden(), `no preview of ${name}`);
        }
        assert.equal(await page.evaluate(() => window.__ran), undefined);
        assert.equal(await page.locator('iframe').count(), 0);
      } finally {
        await context.close();
      }
    });
});

// Short, yet long enough for a loaded machine to log in and open the page within it.
const SESSION_SECONDS = 4;

describe('file manager page: a lapsing session', () => {
  let server;
  let browser;

  useServerAndBrowser({ web: { session_timeout: SESSION_SECONDS } }, (started) => {
    ({ server, browser } = started);
    makeTree(server.root, { 'a/b/file.txt': 'f' });
  });

  test('steady work outlives the timeout; after a lapse, login leads back to the folder',
    async () => {
      const { context, page } = await openManager(browser, server);
      try {
        // Work for longer than the timeout: every answer renews the cookie.
        const expiry = async () => (await context.cookies()).find((c) => c.name === 'session_id')?.expires;
        const first = await expiry();
        for (let i = 0; i < 8; i++) {
          await sleep(SESSION_SECONDS * 200);
          await gotoDir(page, i % 2 ? '/a/b' : '/a');
        }
        assert.ok((await expiry()) > first + SESSION_SECONDS, 'the cookie lifetime slid forward');
        assert.equal(new URL(page.url()).pathname, '/');

        // Idle past the timeout, then a click: off to the login page, and back to /a/b after it.
        await sleep(SESSION_SECONDS * 1000 + 600);
        await page.evaluate(() => loadFileList());
        await page.waitForURL((u) => u.pathname === '/login', { timeout: WAIT_MS });
        assert.equal(new URL(page.url()).searchParams.get('next'), '/a/b');
        await page.locator('#username').fill(USER);
        await page.locator('#password').fill(PASSWORD);
        await page.locator('#loginBtn').click();
        await page.waitForURL((u) => u.pathname === '/' && u.search === '?path=/a/b', { timeout: WAIT_MS });
        await waitListed(page, '/a/b');
        assert.deepEqual(await rowNames(page), ['..', 'file.txt']);

        // A bookmark opened without a session goes the same way round.
        await sleep(SESSION_SECONDS * 1000 + 600);
        await page.goto(`${server.url}/?path=/a`);
        await page.waitForURL((u) => u.pathname === '/login', { timeout: WAIT_MS });
        assert.equal(new URL(page.url()).searchParams.get('next'), '/a');
      } finally {
        await context.close();
      }
    });
});
