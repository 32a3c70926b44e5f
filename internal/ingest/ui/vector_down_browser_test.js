#!/usr/bin/env node
// A Vector that cannot start, in real Chromium: the port of Vector's metrics
// is held by another program, so the Vector stand-in exits at every start
// with "Address already in use". The apply answer, the inputs list's Vector
// state, `orvanel vector status` and the Inputs page all say Vector is down
// and give that line, rather than "unknown". Before the first input they say
// it is not started, and why, rather than down: nothing was written for it.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_VECTOR_BINARY=build/standins/vector/vector \
//     ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 node internal/ingest/ui/vector_down_browser_test.js
// Exits 77 (skipped) without the stand-ins, chromium or playwright-core.
'use strict';

const assert = require('assert');
const net = require('net');
const path = require('path');
const {spawnSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HEADERS = {'X-Orvanel-Client': 'web'};
const IN_USE = /cannot listen on 127\.0\.0\.1:\d+: Address already in use/;

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-vector-down-');
  const vector = await lib.startVector(dir);
  // Another program on the metrics port: listening, never answering.
  const holder = net.createServer(() => {});
  const metricsPort = Number(vector.env.ORVANEL_VECTOR_METRICS.split(':')[1]);
  await new Promise((resolve, reject) => holder.once('error', reject).listen(metricsPort, '127.0.0.1', resolve));
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const ch = new URL(process.env.ORVANEL_TEST_CLICKHOUSE);
  const masterKey = path.join(dir, 'master.key');
  require('fs').writeFileSync(masterKey, require('crypto').randomBytes(32).toString('hex') + '\n', {mode: 0o400});
  const db = 'vector_down_' + process.pid;
  await lib.chQuery('CREATE DATABASE IF NOT EXISTS ' + db);
  // Vector's API is asked, as scripts/dev sets it.
  const api = '127.0.0.1:' + await lib.freePort();
  const env = Object.assign({}, vector.env, {ORVANEL_VECTOR_CH_ENDPOINT: ch.origin, ORVANEL_MASTER_KEY: masterKey,
    ORVANEL_VECTOR_API: api});
  const engine = lib.startEngine(binary, dir, port, env, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    const post = (p, data) => context.request.post(base + p, {headers: HEADERS, data});
    let r = await post('/api/auth/login', {username: 'admin', password: first[1]});
    assert.strictEqual(r.status(), 200, await r.text());
    r = await post('/api/auth/password', {current: first[1], new: 'vector down passphrase ' + Date.now()});
    assert.ok(r.ok(), await r.text());

    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });

    // No input yet: Vector is not started, which is no fault.
    let list = await (await context.request.get(base + '/api/inputs', {headers: HEADERS})).json();
    assert.strictEqual(list.vector.health, 'not_started', JSON.stringify(list.vector));
    await page.goto(base + '/#inputs', {waitUntil: 'load'});
    await page.waitForSelector('#vector-not-started');
    assert.strictEqual((await page.textContent('#vector-not-started')).trim(), 'Vector is not started: no input needs it yet.');
    assert.strictEqual(await page.locator('#vector-down').count(), 0);
    const fresh = spawnSync(binary, ['vector', 'status', '--out', vector.env.ORVANEL_VECTOR_CONFIG, '--api', api,
      '--metrics', vector.env.ORVANEL_VECTOR_METRICS], {env: {PATH: vector.env.PATH, HOME: dir}, encoding: 'utf8'});
    assert.strictEqual(fresh.status, 0, fresh.stdout + fresh.stderr);
    assert.match(fresh.stdout, /^Vector is not started: no input needs it yet /);

    const hecPort = await lib.freePortPair();
    r = await post('/api/inputs', {id: 'web', type: 'hec', enabled: true, port: hecPort});
    assert.strictEqual(r.status(), 201, await r.text());
    // Vector takes the file and exits on the taken port.
    r = await post('/api/vector/apply', {});
    assert.strictEqual(r.status(), 200, await r.text());
    const applied = await r.json();
    assert.strictEqual(applied.health, 'down', JSON.stringify(applied));
    assert.strictEqual(applied.reload, 'down', JSON.stringify(applied));
    assert.match(applied.reload_error, IN_USE);

    list = await (await context.request.get(base + '/api/inputs', {headers: HEADERS})).json();
    assert.strictEqual(list.vector.health, 'down', JSON.stringify(list.vector));
    assert.match(list.vector.health_error, IN_USE);

    // The command line says the same, and fails.
    const st = spawnSync(binary, ['vector', 'status', '--out', vector.env.ORVANEL_VECTOR_CONFIG,
      '--metrics', vector.env.ORVANEL_VECTOR_METRICS], {env: {PATH: vector.env.PATH, HOME: dir}, encoding: 'utf8'});
    assert.strictEqual(st.status, 1, st.stdout + st.stderr);
    assert.match(st.stderr, /^error: Vector is down: it does not answer \(metrics at 127\.0\.0\.1:\d+\): /);
    assert.match(st.stderr, IN_USE);

    await page.reload({waitUntil: 'load'});
    await page.waitForSelector('#vector-down');
    const said = (await page.textContent('#vector-down')) || '';
    assert.match(said, /Vector is down: /);
    assert.match(said, IN_USE);
    assert.match((await page.textContent('#tile-errors')) || '', /Vector is failing\./);
    assert.deepStrictEqual(problems, []);
  } finally {
    holder.close();
    await vector.stop();
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
