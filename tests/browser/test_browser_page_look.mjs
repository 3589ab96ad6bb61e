// File manager page: the narrow layout, the two colour themes, and screenshots of both pages
// at 1280 px and 390 px in light and dark (written to tests/browser/screenshots/).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { SCREENSHOTS, screenshot, useServerAndBrowser } from './harness.mjs';
import { WAIT_MS, gotoDir, makeTree, openManager, row } from './page_helpers.mjs';

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 390, height: 844 };

describe('file manager page: layout and themes', () => {
  let server;
  let browser;

  useServerAndBrowser({}, (started) => {
    ({ server, browser } = started);
    makeTree(server.root, {
      '项目文档/设计稿/': null,
      '项目文档/会议纪要 2026-03 第一季度总结与下季度计划（最终版，请勿外传）.docx': Buffer.alloc(48213),
      '项目文档/README.md': '# readme\n',
      '项目文档/预算.xlsx': Buffer.alloc(1536),
      '项目文档/截图.png': Buffer.alloc(734003),
      '项目文档/archive.tar.gz': Buffer.alloc(5 * 1024 * 1024),
      '项目文档/main.py': 'print(1)\n',
      '项目文档/notes': 'n',
      '照片/': null,
      'empty/': null,
    });
  });

  test('a narrow window hides the size and time columns', async () => {
    for (const [viewport, hidden] of [[NARROW, true], [{ width: 768, height: 800 }, true],
      [{ width: 769, height: 800 }, false], [WIDE, false]]) {
      const { context, page } = await openManager(browser, server, { viewport });
      try {
        await gotoDir(page, '/项目文档');
        for (const selector of ['th.col-size', 'th.col-time', 'td.col-size', 'td.col-time']) {
          assert.equal(await page.locator(selector).first().isVisible(), !hidden,
            `${selector} at ${viewport.width} px`);
        }
        assert.ok(await page.locator('th.col-actions').isVisible());
        // Nothing spills sideways out of the window.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
        assert.ok(overflow <= 0, `page wider than the window by ${overflow} px at ${viewport.width}`);
        // A long name is cut with an ellipsis on one line.
        const name = row(page, '会议纪要 2026-03 第一季度总结与下季度计划（最终版，请勿外传）.docx')
          .locator('.file-name-text');
        const [scroll, client] = await name.evaluate((e) => [e.scrollWidth, e.clientWidth]);
        if (viewport === NARROW) assert.ok(scroll > client, 'long name cut at narrow width');
      } finally {
        await context.close();
      }
    }
  });

  test('the dark scheme switches the colour variables', async () => {
    const read = async (colorScheme) => {
      const { context, page } = await openManager(browser, server, { colorScheme });
      try {
        return await page.evaluate(() => {
          const style = getComputedStyle(document.documentElement);
          return ['--bg-color', '--card-bg', '--primary-color', '--danger-color']
            .map((name) => style.getPropertyValue(name).trim());
        });
      } finally {
        await context.close();
      }
    };
    assert.deepEqual(await read('light'), ['#f0f2f5', '#ffffff', '#4a90d9', '#e74c3c']);
    assert.deepEqual(await read('dark'), ['#1a1a2e', '#2d2d44', '#5a9fe8', '#ff6b6b']);
  });

  test('screenshots of both pages, light and dark, wide and narrow', async () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const [label, viewport] of [['1280', WIDE], ['390', NARROW]]) {
        const tag = `${label}-${colorScheme}`;

        const login = await browser.newContext({ viewport, colorScheme });
        try {
          const page = await login.newPage();
          await page.goto(`${server.url}/login`);
          await screenshot(page, `login-${tag}`);
        } finally {
          await login.close();
        }

        const { context, page } = await openManager(browser, server, { viewport, colorScheme });
        try {
          await gotoDir(page, '/项目文档');
          await row(page, 'README.md').hover();
          await page.evaluate(() => {
            showToast('README.md 上传成功', 'success');
            showToast('archive.tar.gz 上传失败: 文件已存在', 'error');
          });
          await page.locator('.toast').last().waitFor({ state: 'visible', timeout: WAIT_MS });
          await page.waitForFunction(() => document.getAnimations().every((a) =>
            a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
          null, { timeout: WAIT_MS });
          await screenshot(page, `browser-${tag}`);

          await page.evaluate(() => {
            document.querySelectorAll('.toast').forEach((t) => t.remove());
            const progress = document.getElementById('uploadProgress');
            progress.classList.add('show');
            document.getElementById('uploadProgressFill').style.width = '60%';
            document.getElementById('uploadProgressText').textContent = '上传中: 截图.png (2/3)';
          });
          await row(page, '预算.xlsx').locator('button', { hasText: '重命名' }).click();
          await page.waitForFunction(() => document.activeElement?.id === 'renameInput', null,
            { timeout: WAIT_MS });
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.waitForFunction(() => document.getAnimations().every((a) =>
            a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
          null, { timeout: WAIT_MS });
          // The window only: the fixed backdrop covers the window, not the whole scrolled page.
          mkdirSync(SCREENSHOTS, { recursive: true });
          await page.screenshot({ path: path.join(SCREENSHOTS, `browser-rename-${tag}.png`) });
          await page.locator('#renameModal button', { hasText: '取消' }).click();
          await page.evaluate(() => document.getElementById('uploadProgress').classList.remove('show'));

          await gotoDir(page, '/empty');
          await screenshot(page, `browser-empty-${tag}`);
        } finally {
          await context.close();
        }
      }
    }
  });
});
