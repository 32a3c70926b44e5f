#!/usr/bin/env node
// The Dashboards page in Chromium over 1 M synthetic web events: a dashboard
// of 20 panels on 3 base searches, timed from opening to the last panel
// drawn, against (a) a script in the same page doing the same 3 job submits
// and 20 slices through the API with the same cap (goal: at most 1.3x), and
// (b) 20 direct POST /api/search calls of the panels' full searches with the
// same cap (the page must be faster). The three in turns, one of each a
// round, each pair with its ratio line.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/dashboards/dashboards_page.js [rounds] [events]
'use strict';

const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 3);
const events = Number(process.argv[3] || 1000000);

const BASES = [
  ['b1', 'index=web | stats count by host, status', ['| stats sum(count) as n by host', '| stats sum(count) as n by status', '| stats sum(count) as n',
    '| where status=500 | stats sum(count) as n by host', '| sort - count | head 10', '| stats max(count) as m', '| stats dc(host) as hosts']],
  ['b2', 'index=web status>=400 | stats count by host, status', ['| stats sum(count) as n by host', '| stats sum(count) as n', '| stats avg(count) as a',
    '| where count > 100', '| stats count as pairs', '| sort host | head 20', '| stats max(count) as m']],
  ['b3', 'index=web | stats count by host', ['| stats sum(count) as n', '| stats count as hosts', '| where host="web-1"', '| stats max(count) as m',
    '| stats min(count) as m', '| sort - count']],
];

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-dashboards-bench-');
  const db = 'dashboards_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const now = Date.now(), from = now - 86400000;
  await lib.chQuery('INSERT INTO ' + db + '.events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) ' +
    "SELECT t, t, 'web', concat('web-', toString(number % 6)), '/var/log/web.log', 'access', concat('GET /p/', toString(number % 50)), " +
    "CAST(concat('{\"status\":', toString(arrayElement([200, 200, 404, 500], (number % 4) + 1)), '}'), 'JSON') " +
    'FROM (SELECT number, fromUnixTimestamp64Milli(toInt64(' + from + ' + intDiv(number * ' + (now - from - 60000) + ', ' + events + ")), 'UTC') AS t FROM numbers(" + events + '))');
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
    const panels = [];
    BASES.forEach(([id, , cmds]) => cmds.forEach((q, i) => panels.push({id: id + 'p' + i, title: id + ' ' + i, type: 'table', base: id, query: q,
      layout: {x: (panels.length % 2) * 6, y: Math.floor(panels.length / 2) * 3, w: 6, h: 3}})));
    const made = await context.request.post(base + '/api/dashboards', {headers, data: {title: 'Bench', earliest: '-24h', latest: 'now',
      searches: BASES.map(([id, query]) => ({id, query})), panels}});
    const dash = (await made.json()).dashboard;
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    const cap = await page.evaluate(() => fetch('/api/searches', {headers: {'X-Orvanel-Client': 'web'}}).then((r) => r.json()).then((b) => Math.max(1, b.per_user || 2)));

    const timePage = async () => {
      await page.goto(base + '/#dashboards?all=1');
      await page.waitForSelector('.dash-card');
      const t0 = Date.now();
      await page.evaluate((id) => { location.hash = '#dashboards/' + id; }, dash.id);
      await page.waitForFunction((n) => document.querySelectorAll('.dash-panel-body table').length === n && !document.querySelector('.dash-loading'),
        panels.length, {timeout: 300000, polling: 20});
      return Date.now() - t0;
    };
    // The same work through the API from the page: submit each base, then
    // slice each panel, in a pool of the same cap.
    const timeScript = (direct) => page.evaluate(async ({bases, cap, direct}) => {
      const h = {'X-Orvanel-Client': 'web', 'Content-Type': 'application/json'};
      const post = (p, body) => fetch(p, {method: 'POST', headers: h, body: JSON.stringify(body)}).then((r) => r.json());
      const t0 = performance.now();
      const work = [];
      if (direct) {
        bases.forEach(([, q, cmds]) => cmds.forEach((c) => work.push(() => post('/api/search', {query: q + ' ' + c, earliest: '-24h', latest: 'now', limit: 1000}))));
      } else {
        bases.forEach(([, q, cmds]) => work.push(async () => {
          const a = await post('/api/v1/jobs', {query: q, earliest: '-24h', latest: 'now', wait_s: 30, reuse_s: 0});
          for (const c of cmds) await post('/api/v1/jobs/' + a.job.id + '/search', {query: c});
          fetch('/api/v1/jobs/' + a.job.id, {method: 'DELETE', headers: h});
        }));
      }
      const workers = [];
      for (let i = 0; i < Math.min(cap, work.length); i++) workers.push((async () => { while (work.length) await work.shift()(); })());
      await Promise.all(workers);
      return performance.now() - t0;
    }, {bases: BASES, cap, direct});

    const pageT = [], scriptT = [], directT = [];
    await timePage();
    for (let r = 0; r < rounds; r++) {
      pageT.push(await timePage());
      await page.goto(base + '/#dashboards?all=1');
      await page.waitForSelector('.dash-card');
      scriptT.push(await timeScript(false));
      directT.push(await timeScript(true));
    }
    const p = median(pageT), s = median(scriptT), d = median(directT);
    console.log('dashboard of ' + panels.length + ' panels on 3 bases over ' + events + ' events, cap ' + cap + ', ' + rounds + ' rounds (medians):');
    console.log('  page, open to last panel drawn: ' + p + ' ms');
    console.log('  script, 3 submits and 20 slices: ' + Math.round(s) + ' ms');
    console.log('  script, 20 full searches:        ' + Math.round(d) + ' ms');
    console.log(ratioLine('dashboard page/its submits and slices by script, times (goal at most 1.3)', pageT, scriptT));
    console.log(ratioLine('dashboard page/20 full searches by script, times (goal under 1)', pageT, directT));
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

main().then(() => process.exit(0), (e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
