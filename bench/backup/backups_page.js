#!/usr/bin/env node
// The Backups page in Chromium over an index of 365 backups (the index
// document as the backup runs write it, in a rehearsal root the engine reads
// through ORVANEL_ROOT), from the address change to the drawn and laid-out
// list (its first 31 rows; the rest come on "Show all"), against a bare fetch
// of GET /api/backups in the same page, one of each a round. Goal: at most 3x.
// "Show all" is timed too, from the click to the 365 rows laid out.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/backup/backups_page.js [rounds]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 9);
const BACKUPS = Number(process.env.BACKUPS || 365);

function stamp(ms) { return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+/, ''); }

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-backups-bench-');
  const data = path.join(dir, 'root/var/lib/orvanel');
  fs.mkdirSync(data, {recursive: true});
  // Nightly backups, newest first: a complete copy each Sunday, increments between.
  const night = Date.UTC(2026, 11, 19, 2, 30, 0);
  const backups = [];
  for (let i = 0; i < BACKUPS; i++) {
    const t = night - i * 86400000;
    const full = i % 7 === 6;
    const fullAt = night - (Math.floor(i / 7) * 7 + 6) * 86400000;
    const e = {name: 'orvanel-' + stamp(t), time: new Date(t).toISOString().replace(/\.\d+Z$/, 'Z'), size: 40e6 + i * 1000,
      clickhouse: true, copied: true, encrypted: true};
    if (!full) { e.base = 'orvanel-' + stamp(fullAt); e.chain = [e.base]; }
    backups.push(e);
  }
  const verify = {host: {}, target: {}};
  backups.slice(0, 30).forEach((b) => { verify.host[b.name] = {time: b.time, ok: true}; });
  fs.writeFileSync(path.join(data, 'backup-index.json'), JSON.stringify({time: backups[0].time, target: 's3',
    location: 's3://backups/hosts/log-01', encrypted: true, backups}, null, 2) + '\n');
  fs.writeFileSync(path.join(data, 'backup-verify.json'), JSON.stringify(verify, null, 2) + '\n');
  fs.writeFileSync(path.join(data, 'backup-status.json'), JSON.stringify({time: backups[0].time, ok: true,
    name: backups[0].name, clickhouse: true, duration_ms: 90000, last_full: backups[Math.min(6, BACKUPS - 1)].time, last_full_name: backups[Math.min(6, BACKUPS - 1)].name,
    last_ok: backups[0].time, last_ok_name: backups[0].name, last_failure: '0001-01-01T00:00:00Z'}, null, 2) + '\n');

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_ROOT: path.join(dir, 'root')});
  let context;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first);
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#settings/account', {waitUntil: 'load'});
    await page.waitForSelector('.settings-body');
    const FIRST = 31;
    const drawPage = () => page.evaluate((n) => new Promise((resolve, reject) => {
      location.hash = '#settings/account';
      const rows = () => document.querySelectorAll('.backups-list tbody tr').length;
      const start = () => {
        if (document.getElementById('backups-page')) return setTimeout(start, 20);
        const t0 = performance.now();
        const obs = new MutationObserver(() => {
          if (rows() !== n) return;
          obs.disconnect();
          document.querySelector('.backups-list').getBoundingClientRect();
          resolve(performance.now() - t0);
        });
        setTimeout(() => { obs.disconnect(); reject(new Error('the list showed ' + rows() + ' rows')); }, 120000);
        obs.observe(document.body, {childList: true, subtree: true});
        location.hash = '#settings/backups';
      };
      start();
    }), Math.min(BACKUPS, FIRST));
    const showAll = () => page.evaluate((n) => {
      const t0 = performance.now();
      document.querySelector('.backups-more').click();
      document.querySelector('.backups-list').getBoundingClientRect();
      const rows = document.querySelectorAll('.backups-list tbody tr').length;
      if (rows !== n) throw new Error(rows + ' rows after Show all');
      return performance.now() - t0;
    }, BACKUPS);
    const fetchBare = () => page.evaluate(async (n) => {
      const t0 = performance.now();
      const r = await fetch('/api/backups', {headers: {'X-Orvanel-Client': 'web'}, credentials: 'same-origin'});
      const body = await r.json();
      const ms = performance.now() - t0;
      if (body.backups.length !== n) throw new Error(body.backups.length + ' backups');
      return ms;
    }, BACKUPS);
    const pages = [], bare = [], all = [];
    for (let i = 0; i < rounds; i++) {
      pages.push(await drawPage());
      bare.push(await fetchBare());
      if (BACKUPS > FIRST) all.push(await showAll());
    }
    const p = median(pages), q = median(bare);
    console.log(BACKUPS + ' backups: the Backups page drawn in ' + p.toFixed(1) + ' ms, a bare fetch of GET /api/backups in ' +
      q.toFixed(1) + ' ms: ' + (p / q).toFixed(2) + 'x' +
      (all.length ? '; Show all drew the ' + BACKUPS + ' rows in ' + median(all).toFixed(1) + ' ms' : ''));
    console.log(ratioLine('Backups page drawn/bare fetch of its answer, times', pages, bare));
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
