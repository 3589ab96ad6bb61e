// File manager page: a URL per folder with Back, Forward and reload, sorting and filtering,
// a cut trail, a 5,000-entry folder, and the keyboard (dialogs, focus, accessible names).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { useServerAndBrowser } from './harness.mjs';
import {
  WAIT_MS, gotoDir, makeTree, openManager, row, rowNames, trailTexts, waitListed,
} from './page_helpers.mjs';

const BIG_COUNT = 5000;
// The page should show the listing within 300 ms of its arrival; the bound allows slack for
// a loaded machine, and the test prints the figure.
const BIG_RENDER_BOUND_MS = 1200;

describe('file manager page: addresses, order and keyboard', () => {
  let server;
  let browser;

  useServerAndBrowser({}, (started) => {
    ({ server, browser } = started);
    makeTree(server.root, {
      'a/b/c/': null,
      'a/b/inside.txt': 'x',
      'sort/file10.txt': Buffer.alloc(10),
      'sort/file9.txt': Buffer.alloc(3000),
      'sort/File1.txt': Buffer.alloc(200),
      'sort/zdir/': null,
      'sort/adir10/': null,
      'sort/adir9/': null,
      'keys/one.txt': '1',
      'keys/two.txt': '2',
    });
    // Distinct times: file10 newest, File1 oldest.
    const when = { 'File1.txt': 1_600_000_000, 'file9.txt': 1_700_000_000, 'file10.txt': 1_750_000_000 };
    for (const [name, t] of Object.entries(when)) utimesSync(path.join(server.root, 'sort', name), t, t);
    for (const name of ['zdir', 'adir10', 'adir9']) {
      utimesSync(path.join(server.root, 'sort', name), 1_650_000_000, 1_650_000_000);
    }
    const deep = 'a-rather-long-folder-name/another-long-folder-name/third-level-folder/fourth-level-folder/fifth';
    mkdirSync(path.join(server.root, deep), { recursive: true });
    const big = path.join(server.root, 'big');
    mkdirSync(big);
    for (let i = 0; i < BIG_COUNT; i++) writeFileSync(path.join(big, `entry-${i}.dat`), '');
  });

  test('each folder has its own address; Back, Forward and reload follow it', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await row(page, 'a').locator('td.col-name').click();
      await waitListed(page, '/a');
      await row(page, 'b').locator('td.col-name').click();
      await waitListed(page, '/a/b');
      assert.equal(new URL(page.url()).search, '?path=/a/b');

      await page.goBack();
      await waitListed(page, '/a');
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'a']);
      await page.goBack();
      await waitListed(page, '/');
      await page.goForward();
      await waitListed(page, '/a');
      assert.equal(new URL(page.url()).search, '?path=/a');

      await gotoDir(page, '/a/b');
      await page.reload();
      await waitListed(page, '/a/b');
      assert.deepEqual(await trailTexts(page), ['根目录', '/', 'a', '/', 'b']);

      // A bookmark opens its folder directly; one that names nothing falls back to the root.
      const fresh = await context.newPage();
      await fresh.goto(`${server.url}/?path=${encodeURIComponent('/a/b/c')}`);
      await waitListed(fresh, '/a/b/c');
      await fresh.goto(`${server.url}/?path=/missing`);
      await waitListed(fresh, '/');
      assert.equal(new URL(fresh.url()).search, '?path=/');
    } finally {
      await context.close();
    }
  });

  test('a long trail shows where it is cut and opens in full on request', async () => {
    const { context, page } = await openManager(browser, server, { viewport: { width: 390, height: 844 } });
    try {
      const deep = '/a-rather-long-folder-name/another-long-folder-name/third-level-folder/fourth-level-folder/fifth';
      await gotoDir(page, deep);
      const more = page.locator('#breadcrumb .breadcrumb-more');
      assert.equal(await more.textContent(), '…');
      const texts = await trailTexts(page);
      assert.equal(texts[0], '根目录');
      assert.equal(texts.at(-1), 'fifth');
      assert.ok(!texts.includes('a-rather-long-folder-name'), `cut trail: ${texts}`);
      assert.match(await more.getAttribute('title'), /^\/a-rather-long-folder-name/);
      await more.click();
      assert.ok((await trailTexts(page)).includes('a-rather-long-folder-name'));
      // A wide window has room for the whole trail.
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.waitForFunction(() => !document.querySelector('#breadcrumb .breadcrumb-more'), null,
        { timeout: WAIT_MS });
      assert.equal((await trailTexts(page)).length, 11);
    } finally {
      await context.close();
    }
  });

  test('folders come first in natural order; headers sort and reverse; the filter narrows',
    async () => {
      const { context, page } = await openManager(browser, server);
      try {
        await gotoDir(page, '/sort');
        const sortCases = [
          // [header clicked, rows below ".."]
          [null, ['adir9', 'adir10', 'zdir', 'File1.txt', 'file9.txt', 'file10.txt']],
          ['名称', ['zdir', 'adir10', 'adir9', 'file10.txt', 'file9.txt', 'File1.txt']],
          ['大小', ['adir9', 'adir10', 'zdir', 'file10.txt', 'File1.txt', 'file9.txt']],
          ['大小', ['zdir', 'adir10', 'adir9', 'file9.txt', 'File1.txt', 'file10.txt']],
          ['修改时间', ['adir9', 'adir10', 'zdir', 'File1.txt', 'file9.txt', 'file10.txt']],
        ];
        for (const [header, want] of sortCases) {
          if (header) await page.locator('#fileTable th .sort-btn', { hasText: header }).click();
          assert.deepEqual(await rowNames(page), ['..', ...want], `after ${header}`);
        }
        assert.equal(await page.locator('th.col-time').getAttribute('aria-sort'), 'ascending');
        assert.equal(await page.locator('th.col-name').getAttribute('aria-sort'), 'none');

        // A narrow window hides those heads; its list box sorts the same way.
        assert.ok(await page.locator('#sortSelect').isHidden());
        await page.setViewportSize({ width: 390, height: 844 });
        assert.equal(await page.locator('#sortSelect').inputValue(), 'time:1');
        await page.locator('#sortSelect').selectOption('size:-1');
        assert.deepEqual(await rowNames(page), ['..', ...sortCases[3][1]]);
        await page.locator('#sortSelect').selectOption('name:1');
        assert.deepEqual(await rowNames(page), ['..', ...sortCases[0][1]]);

        const filter = page.locator('#filterInput');
        await filter.fill('FILE');
        assert.deepEqual(await rowNames(page), ['..', 'File1.txt', 'file9.txt', 'file10.txt']);
        await filter.fill('nothing-like-this');
        assert.ok(await page.locator('#noMatch').isVisible());
        await filter.press('Escape');
        assert.equal(await filter.inputValue(), '');
        assert.equal((await rowNames(page)).length, 7);
        // Moving to another folder clears the filter.
        await filter.fill('dir');
        await gotoDir(page, '/a');
        assert.equal(await filter.inputValue(), '');
      } finally {
        await context.close();
      }
    });

  test(`a ${BIG_COUNT}-entry folder shows at once and scrolls to its end`, async () => {
    const { context, page } = await openManager(browser, server, { viewport: { width: 1440, height: 900 } });
    try {
      // From the listing's arrival (its resource timing) to the first frame with its rows.
      const shownAfter = await page.evaluate(async () => {
        performance.clearResourceTimings();
        navigateTo('/big');
        const deadline = performance.now() + 10000;
        while (document.querySelectorAll('#fileTableBody .file-name-text').length < 20
          || currentPath !== '/big') {
          if (performance.now() > deadline) throw new Error('rows never appeared');
          await new Promise((r) => requestAnimationFrame(r));
        }
        const shown = performance.now();
        const [entry] = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/list'));
        return shown - entry.responseEnd;
      });
      console.log(`# ${BIG_COUNT} rows shown ${shownAfter.toFixed(0)} ms after the listing arrived`);
      assert.ok(shownAfter < BIG_RENDER_BOUND_MS, `${shownAfter} ms`);
      const drawn = await page.locator('#fileTableBody tr:not(.spacer)').count();
      assert.ok(drawn < 300, `only rows near the window are drawn (${drawn})`);
      assert.equal((await rowNames(page))[1], 'entry-0.dat');

      // Scrolling in steps reaches the end with only a window's worth of rows drawn at every
      // step, which is what keeps it smooth (the time per step is printed, not asserted).
      const [slowest, mostDrawn] = await page.evaluate(async () => {
        let worst = 0;
        let most = 0;
        for (let i = 0; i < 60 && window.scrollY + innerHeight < document.documentElement.scrollHeight; i++) {
          const t = performance.now();
          window.scrollBy(0, 4000);
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          worst = Math.max(worst, performance.now() - t);
          most = Math.max(most, document.querySelectorAll('#fileTableBody tr:not(.spacer)').length);
        }
        return [worst, most];
      });
      console.log(`# slowest scroll step ${slowest.toFixed(0)} ms, at most ${mostDrawn} rows drawn`);
      assert.ok(mostDrawn < 300, `${mostDrawn} rows drawn`);
      assert.ok(await row(page, `entry-${BIG_COUNT - 1}.dat`).isVisible());
      const last = await row(page, `entry-${BIG_COUNT - 1}.dat`).boundingBox();
      assert.ok(last.y < 900, 'the last row is in the window');
      // Arrow keys walk a long folder: the focused row stays focused as rows are drawn anew.
      await page.evaluate(() => window.scrollTo(0, 0));
      await row(page, 'entry-0.dat').locator('.file-name').focus();
      for (let i = 0; i < 40; i++) await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), '📄entry-40.dat');
      // The filter works on every entry, drawn or not.
      await page.locator('#filterInput').fill('entry-4321.');
      assert.deepEqual(await rowNames(page), ['..', 'entry-4321.dat']);
    } finally {
      await context.close();
    }
  });

  test('keyboard: dialogs take and keep focus, Escape closes, focus returns', async () => {
    const { context, page } = await openManager(browser, server);
    try {
      await gotoDir(page, '/keys');
      const active = () => page.evaluate(() => document.activeElement?.id
        || document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent);
      // After navigation the keyboard is on the list, and up and down move along its names.
      const focusedName = () => page.evaluate(() => document.activeElement.closest('tr')
        ?.querySelector('.file-name-text').textContent);
      assert.equal(await focusedName(), '..');
      for (const [key, want] of [['ArrowDown', 'one.txt'], ['ArrowDown', 'two.txt'], ['ArrowDown', 'two.txt'],
        ['ArrowUp', 'one.txt']]) {
        await page.keyboard.press(key);
        assert.equal(await focusedName(), want, key);
      }

      const names = await row(page, 'one.txt').locator('button').evaluateAll((bs) =>
        bs.map((b) => b.getAttribute('aria-label')));
      assert.deepEqual(names, ['下载 one.txt', '重命名 one.txt', '删除 one.txt']);
      assert.equal(await row(page, 'one.txt').locator('input[type=checkbox]').getAttribute('aria-label'),
        '选择 one.txt');
      assert.equal(await page.locator('[role=progressbar]').getAttribute('id'), 'uploadProgressBar');

      const dialogs = [
        ['#deleteModal', '删除 one.txt'],
        ['#renameModal', '重命名 one.txt'],
      ];
      for (const [id, opener] of dialogs) {
        const button = row(page, 'one.txt').getByRole('button', { name: opener });
        await button.focus();
        await page.keyboard.press('Enter');
        const modal = page.locator(id);
        await modal.waitFor({ state: 'visible', timeout: WAIT_MS });
        await page.waitForFunction((sel) => document.querySelector(sel).contains(document.activeElement),
          id, { timeout: WAIT_MS });
        // Tab and Shift+Tab stay inside, however often pressed.
        for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
          await page.keyboard.press(key);
          assert.ok(await page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), id),
            `${key} left ${id}`);
        }
        await page.keyboard.press('Escape');
        await modal.waitFor({ state: 'hidden', timeout: WAIT_MS });
        assert.equal(await active(), opener, `focus back on the opener of ${id}`);
      }

      // The new-directory dialog from the toolbar returns focus to its button.
      await page.locator('#mkdirBtn').focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'mkdirInput', null, { timeout: WAIT_MS });
      await page.keyboard.press('Escape');
      await page.locator('#mkdirModal').waitFor({ state: 'hidden', timeout: WAIT_MS });
      assert.equal(await active(), 'mkdirBtn');
      assert.equal((await rowNames(page)).length, 3, 'nothing was changed');
    } finally {
      await context.close();
    }
  });
});
