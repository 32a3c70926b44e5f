#!/usr/bin/env node
// A lookup's page in Chromium: opening a 20,000-row, 8-column lookup (its
// first page of 100 rows in the grid) against the fetch and parse, from the same
// page in the same run, of the one answer the page reads for it. Timed from
// the hash change to the first 100 rows in the grid (a mutation observer).
// The goal for the whole-table editor is at most 2x; this measures the paged
// view the page has now.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/lookups_page.js [rounds]
'use strict';

const lib = require('../internal/web/browser_test_lib');

const rounds = Number(process.argv[2] || 5);

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-lookups-bench-');
  const db = 'lookups_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    const headers = {'X-Orvanel-Client': 'web'};
    let r = await context.request.post(base + '/api/auth/login', {headers, data: {username: 'admin', password: first}});
    const next = 'lookups bench passphrase ' + Date.now();
    r = await context.request.post(base + '/api/auth/password', {headers, data: {current: first, new: next}});
    r = await context.request.get(base + '/api/auth/me', {headers});
    if (r.status() === 401) await context.request.post(base + '/api/auth/login', {headers, data: {username: 'admin', password: next}});

    // 20,000 rows of 8 columns.
    const lines = ['host,ip,owner,team,site,rack,os,note'];
    for (let i = 0; i < 20000; i++) {
      lines.push(['host-' + i, '10.' + (i >> 16 & 255) + '.' + (i >> 8 & 255) + '.' + (i & 255), 'owner' + (i % 300),
        'team' + (i % 40), 'site' + (i % 7), 'r' + (i % 120), i % 2 ? 'linux' : 'windows', 'row ' + i + ' of the bench'].join(','));
    }
    r = await context.request.put(base + '/api/lookups/big', {headers, data: {csv: lines.join('\n') + '\n'}});
    if (!r.ok()) throw new Error('the lookup: ' + r.status() + ' ' + (await r.text()));

    const page = context.pages()[0] || await context.newPage();
    if (process.env.BENCH_DEBUG) {
      page.on('console', (m) => console.log(m.text()));
      await page.addInitScript(() => { window.__debug = true; });
    }
    await page.goto(base + '/#settings/lookups', {waitUntil: 'load'});
    await page.waitForSelector('.lookups-card');
    const opens = [], refs = [];
    for (let i = 0; i < rounds; i++) {
      await page.evaluate(() => { location.hash = '#settings/lookups'; });
      await page.waitForSelector('.lookups-card');
      const m = await page.evaluate(() => new Promise((resolve, reject) => {
        // The first moment the grid holds 100 rows, seen by a mutation observer.
        const t0 = performance.now();
        const timer = setTimeout(() => { seen.disconnect(); reject(new Error('the rows were not drawn')); }, 30000);
        const seen = new MutationObserver(() => {
          if (document.querySelectorAll('.lookups-grid tbody tr').length < 100) return;
          const drawn = performance.now() - t0;
          seen.disconnect();
          clearTimeout(timer);
          if (window.__debug) {
            const e = performance.getEntriesByType('resource').find((x) => x.name.includes('/api/lookups/big'));
            console.log('request ' + (e.startTime - t0).toFixed(1) + ' to ' + (e.responseEnd - t0).toFixed(1) + ', drawn ' + drawn.toFixed(1));
          }
          resolve(drawn);
        });
        seen.observe(document, {childList: true, subtree: true});
        performance.clearResourceTimings();
        location.hash = '#settings/lookups/open/big';
      }));
      const ref = await page.evaluate(async () => {
        const t0 = performance.now();
        const a = await fetch('/api/lookups/big?offset=0&limit=100', {headers: {'X-Orvanel-Client': 'web'}});
        const body = await a.json();
        if ((body.rows || []).length !== 100) throw new Error('the answer held ' + (body.rows || []).length + ' rows');
        return performance.now() - t0;
      });
      opens.push(m);
      refs.push(ref);
    }
    const o = median(opens), f = median(refs);
    console.log('a 20,000-row, 8-column lookup opened, its first 100 rows in the grid: ' + o.toFixed(1) + ' ms; the fetch and parse ' +
      'of its answer ' + f.toFixed(1) + ' ms: ' + (o / f).toFixed(2) + 'x (the editor\'s goal is at most 2x)');
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
    require('fs').rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
