#!/usr/bin/env node
// The alerting pages' drawing in Chromium, each against a bare <table> of
// the same JSON, one of each a round (goal: at most 3x, each its ratio line):
//  1. the Saved searches list with 500 searches;
//  2. the inbox list over 10,000 items, showing the 500 that the page asks
//     for in one answer.
// Each is timed from navigation to its table drawn; the bare page is served
// on the same origin, fetches the same route and draws every row as cells.
// SEARCHES (500) and INBOX_ITEMS (10000) set the counts; the smoke's 50 and
// 600 still leave the inbox more items than the page asks for.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/alerts/ui_alerting.js [rounds]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
const HEADERS = {'X-Orvanel-Client': 'web'};
const SEARCHES = Number(process.env.SEARCHES || 500);
const ITEMS = Number(process.env.INBOX_ITEMS || 10000);
const SHOWN = Math.min(500, ITEMS);

// 10,000 stored items written as the inbox store keeps them, before the
// engine starts: filing that many through alerts would time the scheduler.
function writeItems(data, n) {
  const items = path.join(data, 'inbox', 'items');
  fs.mkdirSync(items, {recursive: true});
  const now = Date.now();
  const sev = ['critical', 'high', 'medium', 'low', 'info'];
  for (let i = 1; i <= n; i++) {
    const t = new Date(now - i * 60000).toISOString();
    const rule = 'rule-' + (i % 40);
    fs.writeFileSync(path.join(items, i + '.json'), JSON.stringify({
      id: i, key: rule + ' user=u' + i, source: 'alert', rule, rule_title: 'Rule ' + (i % 40), severity: sev[i % 5],
      entity: {user: 'u' + i}, entity_label: 'user=u' + i, group_by: ['user'], status: i % 7 ? 'new' : 'in_progress',
      assignee: i % 3 ? '' : 'admin', tags: i % 11 ? [] : ['noisy'], first_seen: t, last_seen: t, count: 1 + i % 9, events: 3,
      hits: [{at: t, count: 1}], created_at: t, updated_at: t}));
  }
  fs.writeFileSync(path.join(data, 'inbox', 'seq.json'), JSON.stringify({items: n}));
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-alerting-bench-');
  const db = 'alerting_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db, '--schema-only'], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  writeItems(path.join(dir, 'data'), ITEMS);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first);
    const made = [];
    for (let i = 0; i < SEARCHES; i++) {
      const body = {title: 'Search ' + i, description: 'number ' + i, tags: i % 5 ? [] : ['team'], shared: i % 2 === 0,
        query: 'index=web status=' + (500 + i % 4), earliest: '-24h', latest: 'now'};
      if (i % 3 === 0) body.schedule = {cron: '*/15 * * * *', tz: 'UTC', enabled: i % 6 === 0};
      if (i % 6 === 0) body.alert = {condition: 'results', severity: 'high', throttle_s: 3600, actions: [{type: 'index'}], inbox: {off: true}};
      made.push(context.request.post(base + '/api/saved', {headers: HEADERS, data: body}));
      if (made.length === 20) { await Promise.all(made); made.length = 0; }
    }
    await Promise.all(made);

    const page = context.pages()[0] || await context.newPage();
    await page.addInitScript(() => {
      const marks = [['#saved-table tbody tr', 'saved'], ['#ib-table tbody tr', 'inbox'], ['#bare tbody tr', 'bare']];
      window.__marks = {};
      window.__want = {};
      new MutationObserver(() => {
        for (const [sel, key] of marks) {
          const want = Number(sessionStorage.getItem('want-' + key) || 0);
          if (want && !window.__marks[key] && document.querySelectorAll(sel).length >= want) window.__marks[key] = performance.now();
        }
      }).observe(document, {childList: true, subtree: true});
    });
    // The bare page: the same route's JSON drawn as one plain table.
    await page.route(base + '/bench-bare*', (route) => {
      const u = new URL(route.request().url());
      route.fulfill({contentType: 'text/html', body: '<!doctype html><table id="bare"><tbody></tbody></table><script>' +
        'fetch(' + JSON.stringify(u.searchParams.get('src')) + ', {headers: {"X-Orvanel-Client": "web"}}).then(function (r) { return r.json(); })' +
        '.then(function (b) { var rows = b[' + JSON.stringify(u.searchParams.get('key')) + '] || []; var tb = document.querySelector("#bare tbody");' +
        'rows.forEach(function (x) { var tr = document.createElement("tr"); Object.keys(x).slice(0, 8).forEach(function (k) {' +
        'var td = document.createElement("td"); td.textContent = typeof x[k] === "object" ? JSON.stringify(x[k]) : String(x[k]); tr.appendChild(td); });' +
        'tb.appendChild(tr); }); });</script>'});
    });
    const time = async (url, key, want) => {
      await page.goto(base + '/bench-blank-' + key);
      await page.evaluate(([k, n]) => sessionStorage.setItem('want-' + k, String(n)), [key, want]);
      await page.goto(url, {waitUntil: 'load'});
      await page.waitForFunction((k) => window.__marks && window.__marks[k], key, {timeout: 120000});
      // Also the part after the route's answer: the page's own drawing,
      // without the shell's start (its scripts, the sign-in check).
      return page.evaluate(([k, src]) => {
        const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes(src))[0];
        return {total: window.__marks[k], draw: answer ? window.__marks[k] - answer.responseEnd : NaN};
      }, [key, key === 'saved' ? '/api/saved' : key === 'inbox' ? '/api/inbox?' : '/api/']);
    };
    await page.route(base + '/bench-blank-*', (route) => route.fulfill({contentType: 'text/html', body: '<!doctype html><p>blank</p>'}));
    const report = [];
    for (const [name, url, key, bareSrc, bareKey, want] of [
      ['saved list, ' + SEARCHES + ' searches', base + '/#saved', 'saved', '/api/saved', 'searches', SEARCHES],
      ['inbox list, ' + SHOWN + ' shown of ' + ITEMS.toLocaleString('en-US') + ' items', base + '/#inbox?status=all&snoozed=show',
        'inbox', '/api/inbox?status=all&snoozed=show&limit=500', 'items', SHOWN]]) {
      const totals = [], draws = [], bares = [];
      for (let i = 0; i < rounds; i++) {
        const m = await time(url, key, want);
        totals.push(m.total);
        draws.push(m.draw);
        bares.push((await time(base + '/bench-bare?src=' + encodeURIComponent(bareSrc) + '&key=' + bareKey, 'bare', want)).total);
      }
      const t = median(totals), d = median(draws), b = median(bares);
      report.push(name + ': page ' + t.toFixed(1) + ' ms (of which ' + d.toFixed(1) + ' ms drawing after the answer), bare table ' +
        b.toFixed(1) + ' ms: ' + (t / b).toFixed(2) + 'x');
      report.push(ratioLine(name + ', page/bare table, times', totals, bares));
    }
    console.log(report.join('\n'));
  } finally {
    if (context) await context.close();
    await lib.finish(null, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

main().then(() => process.exit(0), (err) => { console.error(err && err.stack ? err.stack : err); process.exit(1); });
