// The login page in headless Chromium against the real server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, USER, screenshot, startServer, useServerAndBrowser } from './harness.mjs';

let server;
let browser;

useServerAndBrowser({}, (started) => ({ server, browser } = started));

async function openLogin(options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const logins = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/api/login')) logins.push(req);
  });
  await page.goto(`${server.url}/login`);
  return { context, page, logins };
}

async function errorText(page) {
  const box = page.locator('#errorMessage');
  await box.waitFor({ state: 'visible', timeout: 5000 });
  return box.textContent();
}

test('the user field has the focus and the page loads nothing from elsewhere', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const outside = [];
  page.on('request', (req) => { if (!req.url().startsWith(server.url)) outside.push(req.url()); });
  await page.goto(`${server.url}/login`);
  assert.equal(await page.title(), 'Tolvane - 登录');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'username');
  assert.equal(await page.locator('#loginBtn').textContent(), '登 录');
  assert.equal(await page.locator('#errorMessage').isVisible(), false);
  assert.deepEqual(outside, []);
  await screenshot(page, 'login-light');
  await context.close();
});

test('empty or blank fields show a message and send nothing', async () => {
  const { context, page, logins } = await openLogin();
  for (const [user, pass] of [['', ''], ['   ', PASSWORD], [USER, '']]) {
    await page.fill('#username', user);
    await page.fill('#password', pass);
    await page.click('#loginBtn');
    assert.equal(await errorText(page), '请输入用户名和密码');
  }
  assert.equal(logins.length, 0);
  await context.close();
});

test('a wrong password shows the server text and re-enables the button', async () => {
  const { context, page } = await openLogin();
  await page.fill('#username', USER);
  await page.fill('#password', 'wrong');
  await page.press('#password', 'Enter');
  assert.equal(await errorText(page), '用户名或密码错误');
  await page.waitForFunction(() => !document.getElementById('loginBtn').disabled);
  assert.equal(await page.locator('#loginBtn').textContent(), '登 录');
  assert.equal(page.url(), `${server.url}/login`);
  await context.close();
});

test('error texts are shown as plain text, with a fallback when the answer has none', async () => {
  const { context, page } = await openLogin();
  const answers = [
    [{ status: 400, body: '{"error":"<b id=\\"inj\\">x</b>"}' }, '<b id="inj">x</b>'],
    [{ status: 500, body: '{}' }, '登录失败'],
    [{ status: 502, body: 'not json' }, '网络错误，请稍后重试'],
  ];
  for (const [reply, shown] of answers) {
    await page.route('**/api/login', (route) => route.fulfill({ ...reply, contentType: 'application/json' }));
    await page.fill('#username', USER);
    await page.fill('#password', PASSWORD);
    await page.click('#loginBtn');
    await page.waitForFunction((t) => document.getElementById('errorMessage').textContent === t, shown);
    await page.unroute('**/api/login');
  }
  assert.equal(await page.locator('#inj').count(), 0);
  await context.close();
});

test('the user name is sent trimmed and the password as typed, then the browser goes to /', async () => {
  const { context, page, logins } = await openLogin();
  await page.fill('#username', `  ${USER}\t`);
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL(`${server.url}/`), page.click('#loginBtn')]);
  assert.equal(logins.length, 1);
  assert.equal(logins[0].headers()['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(logins[0].postData()), { username: USER, password: PASSWORD });
  assert.equal(await page.title(), 'Tolvane - 文件管理器');

  // A password with spaces around it is sent with them (and refused by the server).
  const second = await openLogin();
  await second.page.fill('#username', USER);
  await second.page.fill('#password', ` ${PASSWORD} `);
  await second.page.click('#loginBtn');
  assert.equal(await errorText(second.page), '用户名或密码错误');
  assert.equal(JSON.parse(second.logins[0].postData()).password, ` ${PASSWORD} `);
  await second.context.close();
  await context.close();
});

test('the button is disabled and reads 登录中... while the login is on its way', async () => {
  const { context, page } = await openLogin();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/login', async (route) => { await held; await route.continue(); });
  await page.fill('#username', USER);
  await page.fill('#password', 'wrong');
  await page.click('#loginBtn');
  await page.waitForFunction(() => document.getElementById('loginBtn').disabled);
  assert.equal(await page.locator('#loginBtn').textContent(), '登录中...');
  release();
  assert.equal(await errorText(page), '用户名或密码错误');
  assert.equal(await page.locator('#loginBtn').isDisabled(), false);
  await context.close();
});

test('dark theme colours follow the system preference without a reload', async () => {
  const { context, page } = await openLogin({ colorScheme: 'dark' });
  const colours = () => page.evaluate(() => {
    const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    return {
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg-color').trim(),
      card: css('.login-card', 'backgroundColor'),
      heading: css('h1', 'color'),
      input: css('#username', 'backgroundColor'),
    };
  });
  // The colours change with a 0.3 s transition: wait for the end value.
  const settled = (card, input) => page.waitForFunction(([c, i]) =>
    getComputedStyle(document.querySelector('.login-card')).backgroundColor === c &&
    getComputedStyle(document.getElementById('username')).backgroundColor === i, [card, input], { timeout: 5000 });
  await settled('rgb(45, 45, 68)', 'rgb(61, 61, 85)');
  assert.deepEqual(await colours(), {
    bg: '#1a1a2e', card: 'rgb(45, 45, 68)', heading: 'rgb(90, 159, 232)', input: 'rgb(61, 61, 85)',
  });
  await screenshot(page, 'login-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await settled('rgb(255, 255, 255)', 'rgb(248, 249, 250)');
  assert.deepEqual(await colours(), {
    bg: '#f0f2f5', card: 'rgb(255, 255, 255)', heading: 'rgb(74, 144, 217)', input: 'rgb(248, 249, 250)',
  });
  await context.close();
});

test('with the server stopped a login shows the network error', async () => {
  const own = await startServer();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${own.url}/login`);
  await own.stop();
  await page.fill('#username', USER);
  await page.fill('#password', PASSWORD);
  await page.click('#loginBtn');
  assert.equal(await errorText(page), '网络错误，请稍后重试');
  assert.equal(await page.locator('#loginBtn').textContent(), '登 录');
  await context.close();
});
