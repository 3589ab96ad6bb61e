// Helpers for the file manager page tests: opening the page with a live session, recording
// toasts and API calls, waiting for listings, and laying out fixture trees.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { loginContext } from './harness.mjs';

// Upper bound of every wait in these tests.
export const WAIT_MS = 10000;

// Records every toast the page shows (text and kind) and every text the upload progress line
// takes, from the first script on, so short-lived elements are never missed.
function recordPageEvents() {
  window.__toasts = [];
  window.__progressTexts = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType === 1 && node.classList.contains('toast')) {
          const kind = [...node.classList].find((c) => c.startsWith('toast-')) || '';
          window.__toasts.push({ text: node.textContent, type: kind.replace('toast-', '') });
        }
      }
      const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      if (target && target.id === 'uploadProgressText') window.__progressTexts.push(target.textContent);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

// Opens "/" in a logged-in context. Returns { context, page, api, requests } where `api`
// lists the API calls the page made ({ method, url, body }) and `requests` the URL of every
// request it made.
export async function openManager(browser, server, options = {}) {
  const context = await loginContext(browser, server, options);
  await context.addInitScript(recordPageEvents);
  const page = await context.newPage();
  const api = [];
  const requests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push(url);
    if (url.pathname.startsWith('/api/')) {
      api.push({ method: request.method(), url, body: request.postData() });
    }
  });
  await page.goto(`${server.url}/`);
  await waitListed(page, '/');
  return { context, page, api, requests };
}

// Waits until the listing of `dir` is on screen and no other listing is loading.
export async function waitListed(page, dir) {
  await page.waitForFunction(
    (want) => currentPath === want && !document.getElementById('loadingState').classList.contains('show'),
    dir, { timeout: WAIT_MS });
}

export async function gotoDir(page, dir) {
  await page.evaluate((want) => navigateTo(want), dir);
  await waitListed(page, dir);
}

export async function waitForToast(page, text) {
  await page.waitForFunction((want) => window.__toasts.some((t) => t.text === want), text,
    { timeout: WAIT_MS });
}

export function toasts(page) {
  return page.evaluate(() => window.__toasts);
}

// Visible texts of the trail items, separators included.
export function trailTexts(page) {
  return page.locator('#breadcrumb > *').allTextContents();
}

export function rowNames(page) {
  return page.locator('#fileTableBody .file-name-text').allTextContents();
}

export function row(page, name) {
  return page.locator('#fileTableBody tr').filter({
    has: page.locator('.file-name-text', { hasText: new RegExp(`^${escapeRegExp(name)}$`) }),
  });
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Writes a tree under the published root: keys ending in "/" are directories, others files
// with the given content (a string or a Buffer).
export function makeTree(root, entries) {
  for (const [rel, content] of Object.entries(entries)) {
    const full = path.join(root, rel);
    if (rel.endsWith('/')) {
      mkdirSync(full, { recursive: true });
    } else {
      mkdirSync(path.dirname(full), { recursive: true });
      writeFileSync(full, content);
    }
  }
}
