#!/usr/bin/env node
// An embed link in real Chromium: a page on another loopback origin frames
// the link's page and shows its image (800 wide), while framing the engine's
// own start page stays refused.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/dashboard/api/embed_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const http = require('http');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const WEB = {'X-Orvanel-Client': 'web'};

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-embed-');
  const db = 'embed_page_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--schema-only', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let browser = null;
  let other = null;
  try {
    const first = /password: (\S+)/.exec(await engine.ready);
    assert.ok(first, 'the first run names the admin password');
    browser = await lib.launch(playwright, dir, {viewport: {width: 1000, height: 900}});
    await lib.signIn(browser, base, 'admin', first[1]);
    const req = browser.request;
    let r = await req.post(base + '/api/dashboards', {headers: WEB, data: {
      title: 'Framed', earliest: '-24h', latest: 'now', private: true,
      panels: [{id: 'n', title: 'Count', type: 'single', query: '| makeresults count=3 | stats count',
        layout: {x: 0, y: 0, w: 6, h: 4}}]}});
    assert.strictEqual(r.status(), 201, await r.text());
    const id = (await r.json()).dashboard.id;
    r = await req.post(base + '/api/dashboards/' + id + '/embeds', {headers: WEB, data: {panel: 'n'}});
    assert.strictEqual(r.status(), 201, await r.text());
    const made = await r.json();

    // The other site: its own loopback port, so its own origin.
    other = http.createServer((q, s) => {
      s.setHeader('Content-Type', 'text/html; charset=utf-8');
      s.end('<!doctype html><html><body>' +
        '<iframe id="embed" width="820" height="400" src="' + base + made.url + '"></iframe>' +
        '<img id="image" src="' + base + made.image + '">' +
        '<iframe id="start" width="400" height="200" src="' + base + '/"></iframe></body></html>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const site = 'http://127.0.0.1:' + other.address().port + '/';

    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    await page.goto(site, {waitUntil: 'load'});
    await page.waitForFunction(() => {
      const img = document.getElementById('image');
      return img.complete && img.naturalWidth > 0;
    });
    assert.strictEqual(await page.evaluate(() => document.getElementById('image').naturalWidth), 800);

    const framed = page.frames().find((f) => f.url() === base + made.url);
    assert.ok(framed, 'the embed page is framed: ' + page.frames().map((f) => f.url()).join(', '));
    await framed.waitForSelector('svg');
    assert.strictEqual(await framed.title(), 'Count');
    assert.ok((await framed.content()).includes('>3</text>'), 'the framed panel shows its count');

    // The engine's own page refuses to be framed: Chromium shows its error
    // page in place of the shell.
    const start = page.frames().find((f) => f !== page.mainFrame() && f !== framed);
    assert.ok(start, 'the start page frame exists');
    const shell = await start.evaluate(() => document.querySelector('script[src*="/static/"]') !== null)
      .catch(() => false);
    assert.strictEqual(shell, false, 'the engine shell loaded inside a frame of another site');
  } finally {
    if (other) other.close();
    await lib.finish(browser, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
