// Starts the real server binary in a scratch directory (web only, on a free loopback port) and
// drives Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const BINARY = process.env.TOLVANE_BINARY || path.join(REPO, 'build', 'tolvane-server');
export const SCREENSHOTS = path.join(here, 'screenshots');
export const USER = 'admin';
export const PASSWORD = 'secret';

// Ports come from below the kernel's ephemeral range, where it picks the source ports of
// outgoing connections (a port found free there may be taken by any client a moment later),
// one after another from a random start so that no two servers of a run share one.
const PORT_FLOOR = 10000;
function ephemeralFloor() {
  try {
    return Number.parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0], 10) || 32768;
  } catch {
    return 32768;
  }
}
const PORT_CEILING = Math.max(PORT_FLOOR + 1000, Math.min(ephemeralFloor(), 32768));
let nextPort = PORT_FLOOR + Math.floor(Math.random() * (PORT_CEILING - PORT_FLOOR));

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', () => resolve(false));
    srv.listen(port, '0.0.0.0', () => srv.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let tries = 0; tries < PORT_CEILING - PORT_FLOOR; tries++) {
    if (nextPort >= PORT_CEILING) nextPort = PORT_FLOOR;
    const port = nextPort++;
    if (await bindable(port)) return port;
  }
  throw new Error('no free port');
}

// Starts a server; `web` overrides keys of the [web] section (with tls = on the url is
// https:// and the server makes its own certificate). Returns { url, root, dir, stop(), output() }.
export async function startServer({ web = {} } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
  const port = await freePort();
  copyFileSync(BINARY, path.join(dir, 'tolvane-server'));
  const webKeys = { enable: 'true', session_timeout: 3600, upload_max_size: 104857600, ...web };
  const config = [
    '[server]', `web_port = ${port}`, 'root_dir = ./data', '',
    '[ftp]', 'enable = false', '', '[sftp]', 'enable = false', '',
    '[web]', ...Object.entries(webKeys).map(([k, v]) => `${k} = ${v}`), '',
    '[users]', `${USER} = ${PASSWORD}`, '',
    '[logging]', 'level = info', 'file = ./logs/server.log', '',
  ].join('\n');
  writeFileSync(path.join(dir, 'config.ini'), config);
  mkdirSync(path.join(dir, 'data'), { recursive: true });

  let out = '';
  const proc = spawn(path.join(dir, 'tolvane-server'), [], {
    cwd: dir, stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  });
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));

  try {
    await eventually(() => {
      if (proc.exitCode !== null) throw new Error('the server exited');
      return out.includes('server(s) started successfully');
    }, 'the start', 15000);
    // The listener is bound by a task of its own: wait until it answers (a TLS port answers
    // plain HTTP too, with a refusal).
    await eventually(() => fetch(`http://127.0.0.1:${port}/login`).then(() => true, () => false), 'the listener');
  } catch (error) {
    proc.kill('SIGKILL');
    throw new Error(`server did not start (${error.message}):\n${out}`);
  }
  const url = `${webKeys.tls === 'on' ? 'https' : 'http'}://127.0.0.1:${port}`;
  return {
    url, dir, root: path.join(dir, 'data'),
    output: () => out,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGINT');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

// Asks `check` (which may return a promise) until it holds; throws once `ms` have passed.
export async function eventually(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// One server (`web`: keys of its [web] section) and one browser for the tests of a file or a
// describe block: both start before the first test and stop after the last. `ready` is given
// { server, browser } once both run, to keep them and lay out the files the tests need.
export function useServerAndBrowser({ web = {} } = {}, ready = () => {}) {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ web });
    browser = await launchBrowser();
    await ready({ server, browser });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Logs in through the API so the page's cookie jar holds a live session.
export async function loginContext(browser, server, options = {}) {
  const context = await browser.newContext(options);
  const res = await context.request.post(`${server.url}/api/login`, {
    data: { username: USER, password: PASSWORD },
  });
  if (!res.ok()) throw new Error(`login failed: ${res.status()} ${await res.text()}`);
  return context;
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

export function readRootFile(server, rel) {
  const p = path.join(server.root, rel);
  return existsSync(p) ? readFileSync(p) : null;
}
