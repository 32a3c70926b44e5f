#!/usr/bin/env node
// The field extractor and the extractions list in Chromium, each against its
// request alone measured from the page, one of each a round, each pair with
// its ratio line:
//  1. with 1,000 samples of about 300 bytes, a keystroke in a regex to the
//     painted preview, the 280 ms wait before asking left out (from the ask
//     to the paint), against a fetch of the same preview body and the parse
//     of its answer (goal: at most 1.5x);
//  2. the list of 2,000 extractions drawn, from the shell's call of the page
//     to its first view (the first 120 rows; the rest follow a frame at a
//     time, timed too, as is the time from the hash change), against a fetch
//     and parse of GET /api/extractions (goal: at most 2x).
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/search/extractor_page.js [rounds]
'use strict';

const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
// EXTRACTIONS: the list's size (each one made is a configuration commit).
const listed = Number(process.env.EXTRACTIONS || 2000);
const WEB = {'X-Orvanel-Client': 'web'};

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-extractor-bench-');
  const db = 'extractor_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  require('child_process').execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first);
    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/', {waitUntil: 'load'});

    // 1. The preview of a regex over 1,000 pasted samples.
    const lines = [];
    for (let i = 0; i < 1000; i++) {
      let l = '2024-05-01T10:' + String(i % 60).padStart(2, '0') + ':00Z level=info user=u' + (i % 97) + ' action=login src=10.' +
        (i % 200) + '.' + (i % 100) + '.' + (i % 250) + ' port=' + (1000 + i);
      while (l.length < 300) l += ' msg=padding';
      lines.push(l);
    }
    await page.evaluate(() => { location.hash = '#fields/new'; });
    await page.waitForSelector('.fx-paste');
    await page.fill('.fx-paste', lines.join('\n'));
    await page.click('button:text("Use these lines")');
    await page.waitForSelector('.fx-sample-count:text("1,000 sample events loaded")');
    await page.click('.fx-next');
    await page.click('.fx-method-card[data-method="regex"]');
    await page.waitForSelector('.fx-regex');
    let body = null;
    page.on('request', (q) => { if (q.url().endsWith('/api/extractions/preview')) body = q.postData(); });
    const pageTimes = [], fetchTimes = [];
    for (let i = 0; i < rounds + 1; i++) {
      const regex = 'user=(?<user>\\w+) action=(?<action>\\w+) src=(?<src>\\S+)' + ' '.repeat(i);
      await page.fill('.fx-regex', regex);
      await page.waitForFunction(() => window.__fxPainted && window.__fxAsked && window.__fxPainted.seq === window.__fxAsked.seq &&
        window.__fxPainted.at > window.__fxAsked.at, null, {timeout: 120000});
      const t = await page.evaluate(() => window.__fxPainted.at - window.__fxAsked.at);
      const f = await page.evaluate(async (b) => {
        const s = performance.now();
        const r = await fetch('/api/extractions/preview', {method: 'POST', credentials: 'same-origin',
          headers: {'Content-Type': 'application/json', 'X-Orvanel-Client': 'web'}, body: b});
        await r.json();
        return performance.now() - s;
      }, body);
      if (i > 0) { pageTimes.push(t); fetchTimes.push(f); }
      await page.evaluate(() => { window.__fxPainted = null; });
    }
    const pt = median(pageTimes), ft = median(fetchTimes);
    console.log('preview of 1000 samples: page %s ms, request alone %s ms', pt.toFixed(1), ft.toFixed(1));
    console.log(ratioLine('regex preview of 1000 samples painted/its request alone, times', pageTimes, fetchTimes));

    // 2. The list of 2,000 extractions.
    const make = [];
    for (let i = 0; i < listed; i++) {
      make.push({id: 'bench-' + i, sourcetype: 'bench:st' + (i % 40), method: 'kv',
        fields: [{name: 'f' + (i % 9), key: 'k' + i}], description: 'benchmark extraction ' + i});
    }
    for (let i = 0; i < make.length; i += 20) {
      await Promise.all(make.slice(i, i + 20).map((x) => context.request.post(base + '/api/extractions', {headers: WEB, data: x})));
    }
    const drawTimes = [], allTimes = [], hashTimes = [], listTimes = [];
    for (let i = 0; i < rounds + 1; i++) {
      await page.evaluate(() => { location.hash = '#'; });
      await page.waitForLoadState('networkidle');
      const t = await page.evaluate(() => new Promise((resolve) => {
        window.__fxListPainted = 0;
        window.__fxListDone = 0;
        const s = performance.now();
        location.hash = '#fields';
        const wait = () => {
          if (window.__fxListDone) resolve([window.__fxListPainted - window.__fxRouted, window.__fxListDone - window.__fxRouted, window.__fxListPainted - s]);
          else requestAnimationFrame(wait);
        };
        wait();
      }));
      const rows = await page.$$eval('.fx-row', (r) => r.length);
      if (rows !== listed) throw new Error('the list drew ' + rows + ' rows');
      const f = await page.evaluate(async () => {
        const s = performance.now();
        const r = await fetch('/api/extractions', {credentials: 'same-origin', headers: {'X-Orvanel-Client': 'web'}});
        await r.json();
        return performance.now() - s;
      });
      if (i > 0) { drawTimes.push(t[0]); allTimes.push(t[1]); hashTimes.push(t[2]); listTimes.push(f); }
    }
    const dt = median(drawTimes), at = median(allTimes), ht = median(hashTimes), lt = median(listTimes);
    console.log('list of %d extractions: first view drawn %s ms from the page\'s route, GET /api/extractions alone %s ms',
      listed, dt.toFixed(1), lt.toFixed(1));
    console.log(ratioLine('list of ' + listed + ' extractions first view/GET /api/extractions alone, times', drawTimes, listTimes));
    console.log('  from the hash change (the shell\'s routing included) %s ms (%sx); all %d rows in %s ms (%sx)',
      ht.toFixed(1), (ht / lt).toFixed(2), listed, at.toFixed(1), (at / lt).toFixed(2));
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

main().then(() => process.exit(0), (err) => { console.error(err && err.stack ? err.stack : err); process.exit(1); });
