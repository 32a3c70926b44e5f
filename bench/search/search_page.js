#!/usr/bin/env node
// The search page's drawing in Chromium, each against the fetch and parse of
// the same results page, one of each a round, each goal's pair with its
// ratio line (the page opened from a job's link, so the job's rows come from
// one results request):
//  1. the first 100 of 1000 events drawn (goal: at most 1x);
//  2. the grid of 2000 rows drawn (goal: at most 2x);
//  3. reported: a timechart's line drawn, and a sort's repaint of the grid.
// A draw is timed from the end of the results answer to the last element
// drawn; the reference fetches and parses that answer's URL in the page.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/search/search_page.js [rounds]
'use strict';

const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-search-bench-');
  const db = 'search_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  // 2000 hosts for the grid, 1000 events among them.
  const now = Date.now();
  const rows = [];
  for (let i = 0; i < 2000; i++) {
    const t = new Date(now - (i + 1) * 1000).toISOString().replace('T', ' ').replace('Z', '');
    rows.push(JSON.stringify({_time: t, _indextime: t, index: 'bench', host: 'host-' + i, source: '/var/log/app.log',
      sourcetype: 'app', _raw: 'GET /path/' + i + ' status=' + (200 + i % 5) + ' user=u' + (i % 50) + ' took=' + (i % 900) + 'ms',
      fields: {status: 200 + i % 5, user: 'u' + (i % 50)}}));
  }
  await lib.chQuery('INSERT INTO ' + db + '.events FORMAT JSONEachRow\n' + rows.join('\n'));

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    const headers = {'X-Orvanel-Client': 'web'};
    await lib.signIn(context, base, 'admin', first);

    // Jobs of the three searches, kept for their links.
    const job = async (query, earliest) => {
      earliest = earliest || '0';
      const a = await context.request.post(base + '/api/v1/jobs', {headers,
        data: {query, earliest, latest: 'now', limit: 1000, wait_s: 30, ttl_s: 3600}});
      const v = (await a.json()).job;
      if (v.state !== 'done') throw new Error(query + ': ' + JSON.stringify(v));
      return {id: v.id, query, earliest};
    };
    const events = await job('index=bench');
    const grid = await job('index=bench | stats count by host');
    const line = await job('index=* | timechart span=1h count by index', '-60d');

    const page = context.pages()[0] || await context.newPage();
    const measure = async (j, selector, want) => {
      const link = base + '/#earliest=' + encodeURIComponent(j.earliest) + '&job=' + j.id + '&latest=now&q=' + encodeURIComponent(j.query);
      await page.goto('about:blank');
      await page.goto(link, {waitUntil: 'load'});
      try {
        await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length >= n, [selector, want], {timeout: 120000});
      } catch (e) {
        throw new Error(selector + ' on ' + link + ': ' + (await page.evaluate((sel) => document.querySelectorAll(sel).length + ' drawn; ' +
          (document.querySelector('#search-status') || {}).textContent + ' / ' + (document.querySelector('#search-error') || {}).textContent, selector)));
      }
      return page.evaluate(async ([sel, n, id]) => {
        // The draw after each results answer: from the answer's end to the
        // rows it brought drawn (the grid gets its first 1000, then 1000 more).
        const answers = performance.getEntriesByType('resource').filter((e) => e.name.includes('/results'));
        const marks = window.__marks || {};
        let draw = 0;
        if (sel === '#grid tbody tr' && answers.length > 1) {
          draw = (marks['grid1000'] - answers[0].responseEnd) + (marks['grid2000'] - answers[answers.length - 1].responseEnd);
        } else if (sel === '#chart canvas') {
          // The chart is drawn from the first page.
          draw = marks[sel] - answers[0].responseEnd;
        } else {
          draw = marks[sel] - answers[answers.length - 1].responseEnd;
        }
        const url = '/api/v1/jobs/' + id + '/results?offset=0&count=' + (sel === '#events .event' ? 100 : 2000);
        const t0 = performance.now();
        const body = await (await fetch(url)).json();
        const ref = performance.now() - t0;
        return {draw, ref, rows: (body.rows || []).length, answers: answers.length};
      }, [selector, want, j.id]);
    };
    await page.addInitScript(() => {
      // The first moment each count of elements is there.
      const marks = [['#events .event', 100, '#events .event'], ['#grid tbody tr', 1000, 'grid1000'],
        ['#grid tbody tr', 2000, 'grid2000'], ['#chart canvas', 1, '#chart canvas']];
      window.__marks = {};
      new MutationObserver(() => {
        for (const [sel, n, key] of marks) {
          if (!window.__marks[key] && document.querySelectorAll(sel).length >= n) window.__marks[key] = performance.now();
        }
      }).observe(document, {childList: true, subtree: true});
    });

    const report = [];
    for (const [name, j, sel, n, goal] of [['events: the first 100 of 1000', events, '#events .event', 100, 1],
      ['grid: 2000 rows', grid, '#grid tbody tr', 2000, 2], ['chart: a timechart line', line, '#chart canvas', 1, null]]) {
      const draws = [], refs = [];
      let rowsSeen = 0;
      for (let i = 0; i < rounds; i++) {
        const m = await measure(j, sel, n);
        draws.push(m.draw);
        refs.push(m.ref);
        rowsSeen = m.rows;
      }
      const d = median(draws), f = median(refs);
      report.push(name + ': draw ' + d.toFixed(1) + ' ms, fetch and parse of a results page of ' + rowsSeen + ' rows ' +
        f.toFixed(1) + ' ms: ' + (d / f).toFixed(2) + 'x');
      if (goal) report.push(ratioLine(name + ', drawn/its results fetched and parsed, times', draws, refs));
    }
    // The grid's own paint: a sort click repaints its 2000 rows.
    await measure(grid, '#grid tbody tr', 2000);
    const sorts = [];
    for (let i = 0; i < rounds; i++) {
      sorts.push(await page.evaluate(() => new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('#grid thead th:nth-child(3) button').click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      })));
    }
    report.push('grid: a sort repaints 2000 rows in ' + median(sorts).toFixed(1) + ' ms (to the next frame)');
    console.log(report.join('\n'));
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
    require('fs').rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
