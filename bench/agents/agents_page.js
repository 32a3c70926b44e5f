#!/usr/bin/env node
// The Collectors page's Fleet tab in Chromium over 10,000 collectors: its
// first paint (from opening #agents to the table's first row) against the
// same tab over an otherwise empty fleet (the one collector every
// bench/agent_intake_bench engine enrolls), the two in turns for [rounds]
// rounds after one that warms both. Goal: at most 3x, from the ratio line.
//
//   node bench/agents/agents_page.js [build-dir] [rounds]      AGENTS=10000
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const build = process.argv[2] || path.join(lib.source, 'build');
const rounds = Number(process.argv[3] || 5);
const agents = Number(process.env.AGENTS || 10000);

// One engine with a fleet of n written straight into its registry; resolves
// with its address.
async function engineWith(dir, n) {
  const bin = path.join(build, 'bench/agent_intake_bench');
  if (!fs.existsSync(bin)) lib.skip('build agent_intake_bench first (scripts/build agent_intake_bench)');
  const port = await lib.freePort();
  const data = path.join(dir, 'engine-' + n);
  fs.mkdirSync(data, {recursive: true});
  // Vector's agents source 20,000 above a free port, as the engine's input expects.
  const child = lib.spawnTied(bin, ['serve', '127.0.0.1:' + port, data, String(await lib.freePort() + 20000), 'x', String(n)],
    {stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  const session = await new Promise((resolve, reject) => {
    child.stdout.on('data', (c) => {
      out += c;
      const m = /^session (\S+)$/m.exec(out);
      if (m && /^hash /m.test(out)) resolve(m[1]);
    });
    child.stderr.on('data', (c) => { out += c; });
    child.on('exit', (code, sig) => reject(new Error('the engine ended with ' + (code === null ? sig : code) + ': ' + out)));
  });
  return {child, base: 'http://127.0.0.1:' + port, session};
}

async function firstPaint(e, selector) {
  const page = await e.context.newPage();
  // The bench engine has no ClickHouse: the content menu's data sources are not asked.
  await page.route('**/api/datasources**', (route) => route.fulfill({status: 503, contentType: 'application/json',
    body: '{"error":"no ClickHouse here","kind":"unavailable"}'}));
  await page.goto(e.base + '/#settings', {waitUntil: 'load'});
  await page.waitForSelector('#pages');
  const started = Date.now();
  await page.evaluate(() => { location.hash = '#agents'; });
  await page.waitForSelector(selector);
  const ms = Date.now() - started;
  await page.close();
  return ms;
}

async function main() {
  const {playwright} = lib.requirements();
  const dir = lib.tempDir('orvanel-agents-bench-');
  const engines = [];
  const contexts = [];
  try {
    const big = await engineWith(dir, agents);
    engines.push(big);
    const none = await engineWith(dir, 0);
    engines.push(none);
    // One browser each: a cookie is the host's, whatever the port.
    for (const e of engines) {
      const folder = path.join(dir, 'browser-' + contexts.length);
      fs.mkdirSync(folder);
      e.context = await lib.launch(playwright, folder, {viewport: {width: 1400, height: 900}});
      contexts.push(e.context);
      await lib.signIn(e.context, e.base, 'bench', 'a long enough passphrase 1');
    }
    const full = [], empty = [];
    for (let i = 0; i <= rounds; i++) {
      const a = await firstPaint(big, '.agents-fleet tbody tr');
      const b = await firstPaint(none, '.agents-fleet tbody tr');
      if (i) { full.push(a); empty.push(b); }  // the first round warms both
    }
    const f = median(full), z = median(empty);
    console.log('load: ' + fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
    console.log('Fleet tab, ' + agents + ' collectors: ' + f + ' ms (median of ' + rounds + ')');
    console.log('Fleet tab, one collector:     ' + z + ' ms');
    // Date.now()'s whole milliseconds: a fleet of one can paint within one.
    console.log(ratioLine('Fleet tab ' + agents + ' collectors/one collector, times', full, empty.map((x) => Math.max(x, 1))));
  } finally {
    for (const c of contexts) await c.close();
    engines.forEach((e) => e.child.kill('SIGTERM'));
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1); });
