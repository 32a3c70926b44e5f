#!/usr/bin/env node
// The Inputs overview of 200 inputs with hourly counts, and the Sourcetypes
// catalogue of 70 sourcetypes and the library's 55 entries, drawn in headless
// Chromium against the built engine and the ClickHouse stand-in. Each figure
// is the time from the start of a drawing to its last card, as a ratio to the
// time of the API answers that drawing waits for, fetched by the same page,
// one of each a round, with its ratio line. Goal: 2x or less. INPUTS (200)
// sets the inputs' count: the overview draws every card at once, so the
// smoke's 20 (each kind, some disabled) runs its path.
//
//   ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 node bench/ingest/ui_ingest.js [rounds]
// Needs what the browser tests need (internal/web/browser_test_lib.js).
'use strict';

const assert = require('assert');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const ROUNDS = Number(process.argv[2] || 7);
const HEADERS = {'X-Orvanel-Client': 'web'};
const INPUTS = Number(process.env.INPUTS || 200);

async function chQuery(sql) {
  const u = new URL(process.env.ORVANEL_TEST_CLICKHOUSE);
  const headers = {};
  if (process.env.ORVANEL_TEST_CLICKHOUSE_USER) {
    headers['X-ClickHouse-User'] = process.env.ORVANEL_TEST_CLICKHOUSE_USER;
    headers['X-ClickHouse-Key'] = process.env.ORVANEL_TEST_CLICKHOUSE_PASSWORD || '';
  }
  const r = await fetch(u.origin + '/', {method: 'POST', headers, body: sql});
  if (!r.ok) throw new Error(sql.slice(0, 80) + ': ' + await r.text());
  return r.text();
}
async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-ui-ingest-');
  const db = 'ui_ingest_' + process.pid;
  await chQuery('DROP DATABASE IF EXISTS ' + db);
  await chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  // Each input's events, spread over the last day.
  const rows = [];
  const now = Date.now();
  for (let i = 0; i < INPUTS; i++) {
    for (let h = 0; h < 24; h += 1 + (i % 3)) {
      const t = new Date(now - h * 3600000 - 60000).toISOString().replace('T', ' ').replace('Z', '');
      rows.push(JSON.stringify({_time: t, _indextime: t, index: 'main', host: 'h' + i, source: 's', sourcetype: 'json',
        _raw: 'event ' + i, fields: {input_id: 'in-' + i}}));
    }
  }
  await chQuery('INSERT INTO ' + db + '.events FORMAT JSONEachRow\n' + rows.join('\n'));

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_VECTOR_CONFIG: path.join(dir, 'vector')}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    const post = (p, data, method) => context.request.fetch(base + p, {method: method || 'POST', headers: HEADERS, data});
    assert.strictEqual((await post('/api/auth/login', {username: 'admin', password: first})).status(), 200);
    const next = 'bench passphrase ' + Date.now();
    await post('/api/auth/password', {current: first, new: next});
    if ((await context.request.get(base + '/api/auth/me', {headers: HEADERS})).status() === 401) {
      await post('/api/auth/login', {username: 'admin', password: next});
    }
    for (let i = 0; i < INPUTS; i++) {
      const kind = ['tcp', 'udp', 'syslog', 'http'][i % 4];
      const r = await post('/api/inputs', {id: 'in-' + i, type: kind, enabled: i % 7 !== 0, port: 20000 + i});
      assert.strictEqual(r.status(), 201, await r.text());
    }
    // 70 sourcetypes: the built-in ones and custom ones up to 70.
    const have = (await (await context.request.get(base + '/api/sourcetypes', {headers: HEADERS})).json()).sourcetypes.length;
    for (let i = have; i < 70; i++) {
      const r = await post('/api/sourcetypes/bench:' + i, {name: 'bench:' + i, decoder: 'json', description: 'Bench sourcetype ' + i + '.'}, 'PUT');
      assert.ok(r.ok(), await r.text());
    }
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#settings/account', {waitUntil: 'load'});
    await page.waitForFunction(() => window.OrvanelInputs && window.Orvanel.me);

    // One round: the API answers alone, then a whole drawing. With fresh,
    // both read the counts anew (as the page's Refresh does); without, the
    // engine's counts of the last 30 seconds serve both.
    const measure = (calls, hash, done, fresh) => page.evaluate(async ([calls, hash, done, fresh]) => {
      const t0 = performance.now();
      await Promise.all(calls.map((c) => fetch(c, {headers: {'X-Orvanel-Client': 'web'}, credentials: 'same-origin'}).then((r) => r.text())));
      const apiMs = performance.now() - t0;
      const section = document.querySelector('#page-inputs');
      if (fresh) {
        if (location.hash !== hash) location.hash = hash;
        await new Promise((r) => setTimeout(r, 300));
      } else {
        location.hash = '#settings/about';
        await new Promise((r) => setTimeout(r, 50));
      }
      if (section) section.textContent = '';
      const t1 = performance.now();
      if (fresh) window.OrvanelInputs._.render(section, hash.slice(1), true);
      else location.hash = hash;
      await new Promise((resolve) => {
        const check = () => (document.querySelectorAll(done[0]).length >= done[1] ? resolve() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      return {apiMs, drawMs: performance.now() - t1};
    }, [calls, hash, done, !!fresh]);
    const runs = {'overview, counts read anew': [], 'overview, counts of the last 30 s': [], catalogue: []};
    const cards = ['#inputs-list .inputs-card', INPUTS];
    for (let k = 0; k < ROUNDS; k++) {
      runs['overview, counts read anew'].push(await measure(['/api/inputs?state=1&refresh=1'], '#inputs', cards, true));
      runs['overview, counts of the last 30 s'].push(await measure(['/api/inputs?state=1'], '#inputs', cards, false));
      runs.catalogue.push(await measure(['/api/sourcetypes', '/api/library', '/api/inputs'], '#settings/sourcetypes', ['#st-catalogue .st-group', 10]));
    }
    for (const name of Object.keys(runs)) {
      const api = median(runs[name].map((r) => r.apiMs)), draw = median(runs[name].map((r) => r.drawMs));
      console.log(name + ': drawn in ' + draw.toFixed(0) + ' ms against ' + api.toFixed(0) + ' ms of API answers: ' +
        (draw / api).toFixed(2) + 'x (median of ' + ROUNDS + ')');
      console.log(ratioLine(name + ', drawn/its API answers, times', runs[name].map((r) => r.drawMs), runs[name].map((r) => r.apiMs)));
    }
  } finally {
    await lib.finish(context, engine, dir);
    await chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, []);
