#!/usr/bin/env node
// The Detections page in Chromium with 3,000 detections made from the rule
// corpus: the time from the list answer's arrival to the drawn table (the
// page's own performance mark around its draw) against JSON.parse of the
// same answer text in the same page, one of each a round. Goal: at most 5x.
// DETECTIONS (3000) sets the count; the smoke's 1000 still imports in two
// posts and draws the page's first rows and two later batches.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/detections/detections_page.js [rounds]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
const COUNT = Number(process.env.DETECTIONS || 3000);

// Every single-document corpus rule, copied under new titles and ids until
// there are COUNT.
function rules() {
  const corpus = path.join(lib.source, 'internal/sigma/testdata/rules');
  const texts = [];
  for (const group of fs.readdirSync(corpus)) {
    const d = path.join(corpus, group);
    if (!fs.statSync(d).isDirectory() || group === 'hostile' || group === 'correlation') continue;
    for (const f of fs.readdirSync(d)) {
      if (!f.endsWith('.yml')) continue;
      const t = fs.readFileSync(path.join(d, f), 'utf8');
      if (/^---$/m.test(t) || !/^title: /m.test(t) || !/^id: /m.test(t)) continue;
      texts.push(t);
    }
  }
  const out = [];
  for (let i = 0; i < COUNT; i++) {
    const hex = i.toString(16).padStart(12, '0');
    out.push({yaml: texts[i % texts.length].replace(/^title: (.*)$/m, 'title: $1 ' + i).replace(/^id: .*$/m, 'id: 00000000-0000-4000-8000-' + hex),
      source: 'file bench'});
  }
  return out;
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-detections-bench-');
  const db = 'detections_bench_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    const headers = {'X-Orvanel-Client': 'web'};
    let r;
    await lib.signIn(context, base, 'admin', first);
    const all = rules();
    for (let i = 0; i < all.length; i += 500) {
      r = await context.request.post(base + '/api/detections', {headers, data: {rules: all.slice(i, i + 500), enable: false}, timeout: 600000});
      if (!r.ok()) throw new Error('the import: ' + r.status() + ' ' + (await r.text()));
    }

    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#detections', {waitUntil: 'load'});
    await page.waitForSelector('#det-rules tr[data-id] >> nth=' + (COUNT - 1), {timeout: 120000});
    const draws = [], parses = [], alls = [];
    for (let i = 0; i < rounds; i++) {
      await page.evaluate(() => { performance.clearMeasures('detections-draw'); performance.clearMarks(); location.hash = '#detections/logsources'; });
      await page.waitForSelector('#det-map');
      await page.evaluate(() => { location.hash = '#detections'; });
      await page.waitForFunction(() => performance.getEntriesByName('detections-draw').length > 0 && document.querySelectorAll('#det-rules tr[data-id]').length > 0, null, {timeout: 120000});
      draws.push(await page.evaluate(() => performance.getEntriesByName('detections-draw')[0].duration));
      // The last rows of the answer's table: a mark after the answer's.
      await page.waitForFunction(() => performance.getEntriesByName('detections-all-rows').some((m) =>
        m.startTime > performance.getEntriesByName('detections-answer')[0].startTime), null, {timeout: 120000});
      alls.push(await page.evaluate(() => {
        const answer = performance.getEntriesByName('detections-answer')[0].startTime;
        return performance.getEntriesByName('detections-all-rows').filter((m) => m.startTime > answer)[0].startTime - answer;
      }));
      parses.push(await page.evaluate(async (count) => {
        const text = await (await fetch('/api/detections', {headers: {'X-Orvanel-Client': 'web'}})).text();
        const t0 = performance.now();
        const body = JSON.parse(text);
        const ms = performance.now() - t0;
        if (body.detections.length < count) throw new Error('the answer held ' + body.detections.length);
        return ms;
      }, COUNT));
    }
    const d = median(draws), p = median(parses);
    const shown = COUNT.toLocaleString('en-US');
    console.log(shown + ' detections: the table drawn ' + d.toFixed(1) + ' ms after the answer arrived; JSON.parse of the answer ' +
      p.toFixed(1) + ' ms: ' + (d / p).toFixed(2) + 'x; all ' + shown + ' rows in the table after ' + median(alls).toFixed(1) + ' ms (' +
      (median(alls) / p).toFixed(2) + 'x), the later ones a batch per task');
    console.log(ratioLine('detections table drawn/JSON.parse of its answer, times', draws, parses));
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
