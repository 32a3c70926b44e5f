#!/usr/bin/env node
// Every panel of a dashboard shows what its own search gives: three base
// searches, each sliced for several panels (one without commands of its
// own), under a search cap of 2, so that a base waits for a slot while other bases' slices are
// asked side by side. Each panel's drawn table is compared, cell by cell,
// with POST /api/search of its full search; then again after Refresh, which
// deletes the kept jobs and runs every base afresh.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/dashboard/ui/dashboards_answers_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const lib = require('../../web/browser_test_lib');

const problems = [];
const MK = (n) => '| makeresults count=' + n + ' | streamstats count as n';
const BASES = [
  ['b1', MK(40) + ' | eval host="h".(n%5), status=200+(n%4)*100 | stats count by host, status',
    ['| stats sum(count) as total by host', '| where status=500', '| sort - count, host | head 4', '', '| stats dc(host) as hosts']],
  ['b2', MK(30) + ' | eval kind=if(n%3=0, "a", "b"), v=n*1.5 | table n kind v',
    ['| stats avg(v) as mean, max(n) as top by kind', '| where v > 20 | table n v', '| eval w=v*2 | stats sum(w) as s', '| search kind=a | stats count']],
  ['b3', MK(25) + ' | eval day=n%7 | stats sum(n) as s, count by day',
    ['| sort - s | head 3', '| stats sum(count) as c', '| eval r=round(s/count, 2) | table day r', '| where day >= 3 | stats max(s) as m']],
];

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-dashboard-answers-');
  const db = 'dashboard_answers_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_SEARCH_PER_USER: '2'}, ['--db', db]);
  let context;
  try {
    const first = /password: (\S+)/.exec(await engine.ready);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1440, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const headers = {'X-Orvanel-Client': 'web'};
    const panels = [];
    BASES.forEach(([id, , cmds]) => cmds.forEach((q, i) => panels.push({id: id + 'p' + i, title: id + ' ' + i, type: 'table', base: id, query: q,
      layout: {x: (panels.length % 3) * 4, y: Math.floor(panels.length / 3) * 3, w: 4, h: 3}})));
    const made = await context.request.post(base + '/api/dashboards', {headers, data: {title: 'Answers', earliest: '-1h', latest: 'now',
      searches: BASES.map(([id, query]) => ({id, query})), panels}});
    assert.ok(made.ok(), await made.text());
    const dash = (await made.json()).dashboard;

    const page = context.pages()[0] || await context.newPage();
    await lib.watchPage(page, problems);
    const drawn = async () => {
      await page.waitForFunction((n) => document.querySelectorAll('.dash-panel-body table').length === n && !document.querySelector('.dash-loading') &&
        /^ran /.test((document.querySelector('.dash-ran') || {}).textContent || ''), panels.length);
      return page.evaluate(() => [...document.querySelectorAll('[data-panel]')].map((n) => ({id: n.getAttribute('data-panel'),
        head: [...n.querySelectorAll('thead th')].map((th) => th.textContent.replace(/ [\u25b2\u25bc]$/, '')),
        rows: [...n.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent))})));
    };
    const direct = async (p) => {
      const text = BASES.find(([id]) => id === p.base)[1] + (p.query ? ' ' + p.query : '');
      const r = await context.request.post(base + '/api/search', {headers, data: {query: text, earliest: '-1h', latest: 'now', limit: 200}});
      assert.ok(r.ok(), text + ': ' + (await r.text()));
      const a = await r.json();
      const cell = (v) => v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v);
      return {head: a.columns, rows: a.rows.map((row) => a.columns.map((c) => cell(row[c])))};
    };
    const compare = async (when) => {
      const shown = await drawn();
      assert.strictEqual(shown.length, panels.length);
      for (const p of panels) {
        const got = shown.find((s) => s.id === p.id);
        const want = await direct(p);
        assert.ok(want.rows.length > 0, p.id + ' has rows to compare');
        assert.deepStrictEqual({head: got.head, rows: got.rows}, want, when + ': panel ' + p.id + ' (' + (p.query || 'the base itself') + ')');
      }
    };

    await page.goto(base + '/#dashboards/' + dash.id);
    await compare('opened');
    const line = await page.textContent('[data-base="b1"] .dash-base-status');
    assert.ok(/sliced for 5 panels/.test(line), line);
    await page.click('button:text-is("Refresh")');
    // short wait: a refresh that ends at once shows no running state, so this need not come
    await page.waitForFunction(() => /^running/.test((document.querySelector('.dash-ran') || {}).textContent || '') ||
      document.querySelector('.dash-loading'), null, {timeout: 10000}).catch(() => {});
    await compare('refreshed');
    assert.deepStrictEqual(problems, []);
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
