#!/usr/bin/env node
// The Summaries page's list in Chromium: 200 summaries made through the API,
// the list drawn (from the end of its GET /api/summaries?users=1 answer to
// the table put in the page with its first rows) against fetching and
// parsing the same answer in the page, one of each a round (goal: at most 1x).
// The time to the table's last row, drawn in batches after the first, is
// reported beside it. The page is watched from an init script alone, so that
// no polling of the harness's runs in the page while it draws. SUMMARIES
// (200) sets the count; the smoke's 80 still draws two batches after the
// first rows.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/summaries/summaries_page.js [rounds]
'use strict';

const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
const count = Number(process.env.SUMMARIES || 200);

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-summaries-bench-');
  const db = 'summaries_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1440, height: 900}});
    const headers = {'X-Orvanel-Client': 'web'};
    await lib.signIn(context, base, 'admin', first);
    const bys = ['host', 'status', 'method', 'source', 'sourcetype'];
    for (let i = 0; i < count; i++) {
      const q = i % 2 ? 'index=web | timechart count by ' + bys[i % bys.length] : 'index=web path=/p' + i + ' | stats count by ' + bys[i % bys.length];
      const a = await context.request.post(base + '/api/summaries', {headers, data: {name: 'bench_' + i, query: q, span: '1h', retention_days: 30}});
      if (a.status() !== 201) throw new Error('summary ' + i + ': ' + (await a.text()));
    }
    const page = context.pages()[0] || await context.newPage();
    // The first mutation that puts the table in the page, and the one that
    // brings its last row.
    await page.addInitScript((n) => {
      window.__first = 0;
      window.__all = 0;
      window.__done = new Promise((resolve) => {
        const obs = new MutationObserver(() => {
          const rows = document.querySelectorAll('#summary-table tbody tr').length;
          if (!window.__first && rows) window.__first = performance.now();
          if (rows >= n) { window.__all = performance.now(); obs.disconnect(); resolve(); }
        });
        obs.observe(document, {childList: true, subtree: true});
      });
    }, count);
    const firsts = [], alls = [], refs = [];
    for (let i = 0; i < rounds; i++) {
      await page.goto('about:blank');
      await page.goto(base + '/#summaries', {waitUntil: 'load'});
      const m = await page.evaluate(async () => {
        await Promise.race([window.__done, new Promise((resolve, reject) => setTimeout(() => reject(new Error('the list never showed every row')), 120000))]);
        const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/summaries?users=1')).pop();
        const first = window.__first - answer.responseEnd, all = window.__all - answer.responseEnd;
        await new Promise((resolve) => setTimeout(resolve, 50));
        const t0 = performance.now();
        const body = await (await fetch('/api/summaries?users=1', {headers: {'X-Orvanel-Client': 'web'}})).json();
        return {first, all, ref: performance.now() - t0, n: body.summaries.length};
      });
      if (m.n !== count) throw new Error(m.n + ' summaries in the answer');
      firsts.push(m.first);
      alls.push(m.all);
      refs.push(m.ref);
    }
    const d = median(firsts), f = median(refs);
    console.log('list of ' + count + ' summaries: first drawn ' + d.toFixed(1) + ' ms, fetch and parse of its answer ' + f.toFixed(1) + ' ms: ' +
      (d / f).toFixed(2) + 'x; every row ' + median(alls).toFixed(1) + ' ms, ' + (median(alls) / f).toFixed(2) + 'x');
    console.log(ratioLine('summaries list first drawn/its answer fetched and parsed, times', firsts, refs));
  } finally {
    await lib.finish(context, engine, dir);
  }
}

lib.run(main, []);
