#!/usr/bin/env node
// The Unusual activity page in Chromium over the activity dataset:
//   - the list of 200 alerts drawn (the page's own measure of its first draw,
//     the first 20 rows with it, once the answer is in; and the time to the
//     last row) against the same page's draw of an empty list, one of each
//     a round, each on a fresh page; goal at most 1.5x. The engine keeps at
//     most 100 alerts, so 100 are made through the API and the page is
//     handed their list answer with each alert twice (distinct ids and
//     titles);
//   - the builder's chart and backtest redrawn after a sensitivity change over
//     a 28-day preview of "Sign-in failures per user" (applied in the page,
//     no request: checked); goal under one frame, 16 ms, at the median.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/baselines/unusual_page.js [rounds]
'use strict';

const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 15);

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-unusual-bench-');
  const db = 'unusual_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--activity', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_REQUEST_BUDGET: 'off'}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1440, height: 900}});
    const headers = {'X-Orvanel-Client': 'web'};
    await lib.signIn(context, base, 'admin', first);
    const kinds = [
      {mode: 'band', query: 'action=failure user=*', by: ['user'], direction: 'up'},
      {mode: 'band', query: 'process=*', by: ['host'], metric: 'dc', metric_field: 'process'},
      {mode: 'new', query: 'action=success user=* src=*', by: ['user'], field: 'src'},
      {mode: 'rare', query: 'process=*', by: ['host'], field: 'process'},
    ];
    for (let i = 0; i < 100; i++) {
      const rule = Object.assign({title: 'Bench alert ' + i, description: 'made by the benchmark, number ' + i, severity: 'medium', throttle_s: 3600,
        enabled: i % 3 === 0}, kinds[i % kinds.length]);
      const a = await context.request.post(base + '/api/baselines', {headers, data: {rule, build: false}});
      if (a.status() !== 201) throw new Error('alert ' + i + ': ' + (await a.text()));
    }
    const real = await (await context.request.get(base + '/api/baselines', {headers})).json();
    const doubled = Object.assign({}, real, {rules: real.rules.concat(real.rules.map((r) => Object.assign({}, r, {id: r.id + '-2', title: r.title + ' (2)'})))});
    const empty = Object.assign({}, real, {rules: []});
    if (doubled.rules.length !== 200) throw new Error('the list holds ' + doubled.rules.length);

    const page = context.pages()[0] || await context.newPage();
    let answer = null;
    await page.route((u) => u.pathname === '/api/baselines', (route) =>
      answer ? route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(answer)}) : route.continue());
    const drawOf = async (body) => {
      answer = body;
      // A fresh page each time: the page holds no list, and has no earlier table to take down.
      await page.goto('about:blank');
      await page.goto(base + '/#unusual', {waitUntil: 'load'});
      // The draw of the answer: the first draw, and the time to the table's last row (the rows after
      // the first 20 come a task later).
      await page.waitForFunction(() => {
        const a = performance.getEntriesByName('unusual-answer')[0];
        return !!a && performance.getEntriesByName('unusual-rows').some((m) => m.startTime >= a.startTime);
      }, null, {timeout: 120000});
      return page.evaluate(() => {
        const a = performance.getEntriesByName('unusual-answer')[0].startTime;
        const d = performance.getEntriesByName('unusual-draw').filter((m) => m.startTime >= a)[0];
        const r = performance.getEntriesByName('unusual-rows').filter((m) => m.startTime >= a).pop();
        return {first: d.duration, all: r.startTime + r.duration - d.startTime};
      });
    };
    const lists = [], empties = [];
    for (let i = 0; i < rounds; i++) {
      empties.push(await drawOf(empty));
      lists.push(await drawOf(doubled));
    }
    answer = null;
    const rows = await page.locator('#ua-rows tr').count();
    if (rows !== 200) throw new Error('the table holds ' + rows + ' rows');

    // The builder over 28 days.
    await page.evaluate(() => { location.hash = '#unusual/new?template=signin-failures'; });
    await page.waitForSelector('#ua-chart svg', {timeout: 120000});
    await page.selectOption('#ua-days', '28');
    await page.waitForFunction(() => {
      const c = document.getElementById('ua-backtest-count');
      return c && /last 28 days/.test(c.textContent) && document.querySelector('#ua-chart svg');
    }, null, {timeout: 120000});
    const points = await page.evaluate(() => document.querySelectorAll('#ua-chart svg path').length);
    let sent = 0;
    // The page's own calls; the shell's health poll every 30 s is not one.
    page.on('request', (q) => { if (new URL(q.url()).pathname.startsWith('/api/baselines')) sent++; });
    const redraws = [];
    const presets = ['high', 'low', 'medium'];
    for (let i = 0; i < rounds * 3; i++) {
      redraws.push(await page.evaluate((p) => {
        performance.clearMeasures('unusual-redraw');
        const s = document.getElementById('ua-sensitivity');
        s.value = p;
        s.dispatchEvent(new Event('change'));
        return performance.getEntriesByName('unusual-redraw').pop().duration;
      }, presets[i % presets.length]));
    }
    if (sent) throw new Error(sent + ' requests for a sensitivity change');
    const l = median(lists.map((x) => x.first)), e = median(empties.map((x) => x.first)), r = median(redraws);
    const la = median(lists.map((x) => x.all)), ea = median(empties.map((x) => x.all));
    console.log('list of 200 alerts: first draw ' + l.toFixed(1) + ' ms against an empty list\'s ' + e.toFixed(1) + ' ms: ' +
      (l / e).toFixed(2) + 'x; all 200 rows after ' + la.toFixed(1) + ' ms against ' + ea.toFixed(1) + ' ms: ' +
      (la / ea).toFixed(2) + 'x');
    console.log(ratioLine('200 alerts/an empty list, first draw times', lists.map((x) => x.first), empties.map((x) => x.first)));
    console.log('builder chart and backtest redrawn after a sensitivity change over 28 days (' + points + ' paths): ' +
      r.toFixed(2) + ' ms at the median, no request (goal under 16 ms)');
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, []);
