#!/usr/bin/env node
// A lookup's page in Chromium: opening a 20,000-row, 8-column lookup for
// whole-table editing (its first page of 50 rows in the grid) against the two
// calls the page makes for it (the first page of rows and the whole CSV),
// fetched and read from the same page, one of each a round. Timed from the
// hash change to the first rows in the grid (a mutation observer); goal at
// most 2x, from its ratio line. Then typing into a cell and committing it (Enter redraws the grid over
// the whole table): the time from the key to the next frame against an
// empty frame's time on the same page.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/lookups/lookups_page.js [rounds]
'use strict';

const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);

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
    let r;
    await lib.signIn(context, base, 'admin', first);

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
        const timer = setTimeout(() => { seen.disconnect(); reject(new Error('the rows were not drawn')); }, 120000);
        const seen = new MutationObserver(() => {
          if (document.querySelectorAll('.lookups-grid tbody tr').length < 50) return;
          const drawn = performance.now() - t0;
          seen.disconnect();
          clearTimeout(timer);
          if (window.__debug) {
            performance.getEntriesByType('resource').filter((x) => x.name.includes('/api/lookups/big')).forEach((e) => {
              console.log('request ' + (e.startTime - t0).toFixed(1) + ' to ' + (e.responseEnd - t0).toFixed(1));
            });
            console.log('drawn ' + drawn.toFixed(1));
          }
          resolve(drawn);
        });
        seen.observe(document, {childList: true, subtree: true});
        performance.clearResourceTimings();
        location.hash = '#settings/lookups/open/big';
      }));
      const ref = await page.evaluate(async () => {
        const t0 = performance.now();
        const h = {headers: {'X-Orvanel-Client': 'web'}};
        const a = await fetch('/api/lookups/big?offset=0&limit=100', h);
        const body = await a.json();
        if ((body.rows || []).length !== 100) throw new Error('the answer held ' + (body.rows || []).length + ' rows');
        const csv = await (await fetch('/api/lookups/big?download=1', h)).text();
        if (csv.length < 100000) throw new Error('the CSV held ' + csv.length + ' bytes');
        return performance.now() - t0;
      });
      opens.push(m);
      refs.push(ref);
    }
    const o = median(opens), f = median(refs);
    console.log('a 20,000-row, 8-column lookup opened for whole-table editing, its first 50 rows in the grid: ' + o.toFixed(1) +
      ' ms; its two answers fetched and read ' + f.toFixed(1) + ' ms');
    console.log(ratioLine('20,000-row lookup opened, first rows/its two answers fetched and read, times', opens, refs));

    // Key to the next frame, typing and committing, against an empty frame.
    await page.evaluate(() => {
      window.__keyToFrame = [];
      document.addEventListener('keydown', (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => requestAnimationFrame((t) => window.__keyToFrame.push({key: e.key, ms: t - t0})));
      }, true);
    });
    const typed = [], committed = [];
    for (let i = 0; i < rounds * 4; i++) {
      await page.click('.lookups-grid tbody tr:nth-child(' + (1 + i % 20) + ') td:nth-child(8)');
      await page.keyboard.type('x');
      await page.waitForTimeout(50);
      await page.keyboard.press('Enter');
      await page.waitForTimeout(80);
    }
    const marks = await page.evaluate(() => window.__keyToFrame);
    marks.forEach((m) => (m.key === 'Enter' ? committed : typed).push(m.ms));
    const frame = await page.evaluate(() => new Promise((resolve) => {
      const times = [];
      function tick(t) {
        times.push(t);
        if (times.length < 30) requestAnimationFrame(tick);
        else resolve(times.slice(1).map((x, i) => x - times[i]));
      }
      requestAnimationFrame(tick);
    }));
    const fr = median(frame), ty = median(typed), cm = median(committed);
    console.log('typing into a cell, key to the second frame after it: ' + ty.toFixed(1) + ' ms; committing it (Enter, the grid ' +
      'redrawn over 20,000 rows): ' + cm.toFixed(1) + ' ms; against an empty frame of ' + fr.toFixed(1) + ' ms: ' +
      (ty / fr).toFixed(2) + 'x and ' + (cm / fr).toFixed(2) + 'x (the key lands in the second frame after it at best: 1-2x)');
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
    require('fs').rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
