#!/usr/bin/env node
// The Configuration page in Chromium over a history of 200 changes of 20
// files each (restores back and forth over 20 dashboards): its first draw
// (from opening the panel to the timeline's first row) against the shell's
// plain About panel opened the same way, one of each a round. Goal: at most 2x.
// The page asks for the 30 changes it shows first and the rest of the 200
// after drawing them; the About panel is timed once they have come.
// CHANGES (200) sets the history's length; the smoke's 40 still has a rest
// after the first 30.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/config-history/config_page.js [rounds]
'use strict';

const fs = require('fs');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
const CHANGES = Number(process.env.CHANGES || 200), FILES = 20;

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-config-bench-');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port);
  let context;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first);
    const headers = {'X-Orvanel-Client': 'web'};
    const call = async (method, p, data) => {
      const r = await context.request.fetch(base + p, {method, headers, data, timeout: 600000});
      if (!r.ok()) throw new Error(method + ' ' + p + ': ' + r.status() + ' ' + (await r.text()));
      return r.json();
    };
    const head = async () => (await call('GET', '/api/config/log?n=1')).commits[0].sha;
    const without = await head();
    for (let i = 0; i < FILES; i++) {
      await call('POST', '/api/dashboards', {title: 'bench ' + i, earliest: '-24h', latest: 'now', searches: [], panels: []});
    }
    const withThem = await lib.waitUntil(async () => {
      const recent = (await call('GET', '/api/config/log?n=' + (FILES + 5))).commits;
      const made = new Set();
      for (const c of recent) {
        if (c.sha === without) break;
        c.files.forEach((f) => { if (f.path.startsWith('dashboards/')) made.add(f.path); });
      }
      return made.size >= FILES ? recent[0].sha : '';
    }, 'the ' + FILES + ' dashboards committed to the configuration log');
    // Each restore is one commit of the 20 dashboards' files.
    for (let i = 0; i < CHANGES; i++) {
      await call('POST', '/api/config/restore', {ref: i % 2 ? withThem : without, paths: ['dashboards/']});
    }
    const log = await call('GET', '/api/config/log?n=' + CHANGES);
    // A late commit of the engine's loop may sit between the restores.
    const full = log.commits.filter((c) => c.files.length >= FILES).length;
    if (full < CHANGES - 5) throw new Error('the history holds ' + full + ' changes of ' + FILES + ' files');

    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#settings/account', {waitUntil: 'load'});
    const open = (hash, selector) => page.evaluate(([h, sel]) => new Promise((resolve) => {
      location.hash = '#settings/account';
      setTimeout(() => {
        const t0 = performance.now();
        const seen = () => document.querySelector(sel);
        const obs = new MutationObserver(() => { if (seen()) { obs.disconnect(); resolve(performance.now() - t0); } });
        obs.observe(document.body, {childList: true, subtree: true});
        location.hash = h;
      }, 50);
    }), [hash, selector]);
    const rest = (n) => page.waitForFunction((k) => performance.getEntriesByName('config-log-rest').length >= k, n, {timeout: 120000});
    const answer = (n) => page.evaluate(async (k) => {
      const t0 = performance.now();
      await (await fetch('/api/config/log?n=' + k, {headers: {'X-Orvanel-Client': 'web'}})).json();
      return performance.now() - t0;
    }, n);
    const pages = [], abouts = [], fetches = [], firsts = [];
    for (let i = 0; i < rounds; i++) {
      pages.push(await open('#settings/config', '#cfg-changes .cfg-change'));
      await rest(i + 1);
      abouts.push(await open('#settings/about', '.settings-body .cards .card'));
      fetches.push(await answer(CHANGES));
      firsts.push(await answer(30));
    }
    const p = median(pages), a = median(abouts);
    console.log(CHANGES + ' changes of ' + FILES + ' files: the Configuration page first drawn in ' + p.toFixed(1) +
      ' ms, the About panel in ' + a.toFixed(1) + ' ms: ' + (p / a).toFixed(2) + 'x; the log answer alone ' +
      median(fetches).toFixed(1) + ' ms for ' + CHANGES + ' changes, ' + median(firsts).toFixed(1) + ' ms for 30');
    console.log(ratioLine('Configuration page/About panel first drawn, times', pages, abouts));
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
