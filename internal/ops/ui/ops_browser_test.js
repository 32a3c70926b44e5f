#!/usr/bin/env node
// The operations pieces in real Chromium against the built engine and the
// real root helper: page, API, helper, unit and job on one path. Our own
// systemd-run runs each job as a script (step lines, markup, ANSI codes, a
// large log written over time, then stdout and result.json), so the panel
// meets every state. The Cluster pieces are drawn from a cluster document
// handed to them; Tune and Retention are the settings entries. The engine
// is stopped and started again while a change runs.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/ops/ui/ops_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const lib = require('../../web/browser_test_lib');

const problems = [];
const GiB = 1073741824;
const MARKUP = '<img src=x onerror=window.__injected=1>';

const {put, fakeSystemd, makeRoot} = lib;

const CLUSTER = {
  id: 'c1', this: 'n1', shards: 2,
  nodes: [
    {name: 'n1', addr: '10.0.0.1', roles: ['data', 'engine']},
    {name: 'n2', addr: '10.0.0.2', roles: ['data', 'engine']},
    {name: 'w1', addr: '10.0.0.9', roles: ['witness']}
  ],
  retiring: [],
  joins: [],
  upgrade_order: [{step: 1, node: 'n2', role: 'data', shard: 1, leader: false, engine: '1.4.0', done: false, why: 'a replica first'},
    {step: 2, node: 'n1', role: 'data', shard: 1, leader: true, engine: '1.4.1', done: true, why: 'the leader last'}]
};

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-ops-ui-');
  const root = path.join(dir, 'root');
  makeRoot(root);
  const scriptsFile = path.join(dir, 'scripts.json');
  const scripts = (s) => fs.writeFileSync(scriptsFile, JSON.stringify(s));
  scripts({});
  const bin = path.join(dir, 'bin');
  fakeSystemd(bin, scriptsFile);

  const db = lib.uniqueName('ops_ui_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const serve = () => lib.startEngine(binary, dir, port, {ORVANEL_ROOT: root}, ['--db', db]);
  let engine = serve();
  const sock = path.join(root, 'run/orvanel/helper.sock');
  fs.mkdirSync(path.dirname(sock), {recursive: true});
  const helper = lib.spawnTied(binary, ['helper', '--socket', sock], {stdio: 'ignore',
    env: Object.assign({}, process.env, {ORVANEL_ROOT: root, PATH: bin + ':' + process.env.PATH})});
  let browser;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    browser = await lib.launch(playwright, dir, {reducedMotion: 'reduce'});
    await lib.signIn(browser, base, 'admin', first);
    const page = browser.pages()[0] || await browser.newPage();
    // The polls while the engine is away, and the refused save.
    await lib.watchPage(page, problems, [/net::ERR_CONNECTION_REFUSED/, /status of 400/], {notFound: true});
    await page.setViewportSize({width: 1280, height: 900});
    const text = (sel) => page.locator(sel).first().innerText();
    const axe = lib.axeChecker(page, {include: [['.settings-body']]});
    const axeBox = lib.axeChecker(page, {include: [['#t-box']]});
    const helperUp = () => page.evaluate(() => window.Orvanel.api('/api/ops').then((a) => a.body.available));
    await page.goto(base + '/#settings/account');
    await page.waitForFunction(() => window.Orvanel && window.Orvanel.me !== undefined && document.querySelector('.settings-body'));
    while (!(await helperUp())) await new Promise((res) => setTimeout(res, 50));
    const sent = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/ops')) sent.push(JSON.parse(r.postData())); });
    const lastSent = (op) => sent.filter((b) => b.op === op).pop();
    // A box of its own on the page for the pieces.
    const box = () => page.evaluate(() => {
      let b = document.getElementById('t-box');
      if (b) b.remove();
      b = document.createElement('div');
      b.id = 't-box';
      document.querySelector('.settings-body').appendChild(b);
    });

    // 1. The job panel's states, through the real helper.
    scripts({
      'cluster-status': {output: [[0, '\x1b[1m' + MARKUP + '\x1b[0m\n==> [1/6] Reading\n==> [2/6] Copying the parts\n'],
        [100, '@big:1048576'], [1500, 'error: it broke\n']], exit: 3, error: 'it broke'},
      'upgrade-check': {output: [[0, '==> [5/6] Almost\n==> [6/6] Last\n']]},
      'rebalance-check': {output: [], exit: 2, error: 'nothing to read'},
      'cluster-remove-shard-check': {output: []}
    });
    await box();
    await page.evaluate(() => { const b = document.getElementById('t-box'); window.__r = window.Orvanel.ops.run(b, 'cluster-status'); });
    await page.waitForSelector('#t-box .ops-job, #t-box .callout');
    assert.strictEqual(await page.locator('#t-box .callout').count(), 0, await text('#t-box'));
    await page.waitForFunction(() => /step 2 of 6: Copying the parts$/.test(document.querySelector('#t-box .ops-bar-text').textContent));
    assert.strictEqual(await text('#t-box .ops-bar-text'), 'step 2 of 6: Copying the parts');
    assert.strictEqual(await page.evaluate(() => document.querySelector('#t-box .ops-bar').value), 1);
    await page.waitForSelector('#t-box .ops-job[data-state="failed"]');
    assert.strictEqual(await page.evaluate(() => document.querySelector('#t-box .ops-bar-text').textContent),
      ' step 2 of 6: Copying the parts (stopped here)');
    assert.match(await page.evaluate(() => document.querySelector('#t-box .ops-job-head .muted').textContent), /, exit 3$/);
    const out = await page.evaluate(() => document.querySelector('#t-box .ops-output').textContent);
    assert.ok(out.includes(MARKUP) && out.length > 1048576, 'the output is shown whole and as text');
    assert.strictEqual(await page.evaluate(() => window.__injected), undefined);

    for (const [op, state, want, params] of [['upgrade-check', 'done', null], ['rebalance-check', 'failed', 'nothing to read'],
      ['cluster-remove-shard-check', 'done', '(no output)', {node: '2'}]]) {
      await box();
      await page.evaluate((a) => window.Orvanel.ops.run(document.getElementById('t-box'), a[0], a[1]), [op, params]);
      await page.waitForSelector('#t-box .ops-job:not([data-state="running"]), #t-box .callout');
      assert.strictEqual(await page.locator('#t-box .callout').count(), 0, op + ': ' + await text('#t-box'));
      assert.strictEqual(await page.getAttribute('#t-box .ops-job', 'data-state'), state, op);
      if (want) assert.strictEqual(await text('#t-box .ops-output'), want);
      else assert.strictEqual(await page.evaluate(() => document.querySelector('#t-box .ops-bar-text').textContent), ' all 6 steps done');
    }

    // 2. The Cluster page's pieces on a cluster document.
    const plan = (over) => JSON.stringify(Object.assign({node: 'n2', action: 'drain', kind: 'data', shard: 1, keeper: 2,
      steps: ['Stop taking events', 'Wait for the replicas'], warnings: ['Searches run on the other replica']}, over));
    scripts({
      'cluster-bundle': {output: [[0, 'made\n']]},
      'cluster-drain-check': {output: [[0, 'looked\n']], stdout: plan({})},
      'cluster-drain': {output: [[0, '==> [1/2] Stopping\n'], [7000, '==> [2/2] Waiting\n'], [300, 'drained\n']]},
      'cluster-remove-check': {output: [[0, 'looked\n']], stdout: plan({action: 'remove', refusals: [{why: 'it is the only replica', first: 'add a node'}]})}
    });
    await box();
    await page.evaluate((doc) => {
      const O = window.Orvanel, b = document.getElementById('t-box');
      const flow = document.createElement('div');
      flow.id = 't-flow';
      b.appendChild(O.ops.clusterOrder(doc));
      doc.nodes.forEach((n) => { const row = document.createElement('div'); row.className = 't-node'; row.append(...O.ops.nodeButtons(n, flow, doc)); b.appendChild(row); });
      b.appendChild(flow);
      const steps = document.createElement('div');
      steps.id = 't-steps';
      b.appendChild(steps);
      O.ops.clusterSteps(steps, doc);
    }, CLUSTER);
    assert.match(await text('#t-box .ops-order'), /n1 \(this node\)\s+data, shard 1, the leader/);
    assert.strictEqual(await page.locator('#t-box button[aria-label="Change address w1"]').count(), 0);
    assert.strictEqual(await page.locator('#t-box button[aria-label="Drain w1"]').count(), 0);

    await page.fill('#ops-bundle-for', ' FD00::1 ');
    await page.selectOption('#ops-bundle-kind', 'witness');
    await page.fill('#ops-bundle-shard', '2');
    await page.click('#t-steps button[data-op="cluster-bundle"]');
    await page.waitForSelector('#t-steps .ops-bundle-out .ops-copy');
    assert.deepStrictEqual(lastSent('cluster-bundle').params, {for: 'FD00::1', kind: 'replica', shard: ''});
    const copies = await page.locator('#t-steps .ops-bundle-out .ops-copy').allInnerTexts();
    assert.strictEqual(copies[0], 'scp /usr/local/bin/orvanel root@FD00::1:/usr/local/bin/orvanel\nscp /root/join-fd00--1.json root@FD00::1:/root/');
    assert.strictEqual(copies[1], 'orvanel cluster join --bundle /root/join-fd00--1.json --witness');

    // A dry run that finds every host on its shard offers no rebalance.
    for (const [said, offered] of [['Every host\'s events are on the shard they belong to.\n', 0], ['web-1: 12 events move\n', 1]]) {
      const s = JSON.parse(fs.readFileSync(scriptsFile, 'utf8'));
      s['rebalance-check'] = {output: [[0, said]]};
      scripts(s);
      await page.fill('#ops-rebalance-host', offered ? ' web-1 ' : '');
      await page.click('#t-steps button[data-op="rebalance-check"]');
      await page.waitForSelector('#t-steps .ops-rebalance-out .ops-job[data-state="done"]');
      assert.strictEqual(await page.locator('#t-steps button[data-op="rebalance"]').count(), offered, said);
    }
    assert.deepStrictEqual(lastSent('rebalance-check').params, {host: 'web-1'});
    await axeBox('the Cluster pieces');

    // A preview with refusals offers no confirmation.
    await page.click('#t-box button[aria-label="Remove n2"]');
    await page.waitForSelector('#t-flow .ops-refusals');
    assert.match(await text('#t-flow .ops-refusals'), /Refused\. Nothing will change until this is dealt with:\s+it is the only replica\s+First: add a node/);
    assert.match(await text('#t-flow'), /What it would do, in order/);
    assert.strictEqual(await page.locator('#t-flow .ops-confirm').count(), 0);

    // The drain's button waits for the name, spaces aside.
    await page.click('#t-box button[aria-label="Drain n2"]');
    await page.waitForSelector('#t-flow .ops-confirm');
    assert.strictEqual(await text('#t-flow .ops-plan-title'), 'Drain node n2 (data, shard 1, Keeper 2)');
    const go = page.locator('#t-flow button[data-op="cluster-drain"]');
    for (const [typed, disabled] of [['n', true], ['n2x', true], ['N2', true], ['  n2 ', false]]) {
      await page.fill('#ops-change-confirm', typed);
      assert.strictEqual(await go.isDisabled(), disabled, typed);
    }
    await lib.shot(page, {path: path.join(process.env.ORVANEL_TEST_SHOTS || dir, 'ops-drain.png'), fullPage: true});
    await go.click();
    await page.waitForSelector('#t-flow .ops-confirm .ops-job[data-state="running"]');
    assert.strictEqual(lastSent('cluster-drain').params.confirm, 'n2');

    // A reload finds the running drain; an engine that stops answering shows
    // the waiting note and the following goes on once it is back.
    await page.reload();
    await page.waitForFunction(() => window.Orvanel && document.querySelector('.settings-body'));
    await box();
    await page.evaluate(() => { window.__end = null; window.Orvanel.ops.resumeChange(document.getElementById('t-box'), (j) => { window.__end = j.state; }); });
    await page.waitForSelector('#t-box .ops-change h3');
    assert.strictEqual(await text('#t-box .ops-change h3'), 'Drain a node: n2');
    assert.strictEqual(await lib.stopEngine(engine.child), 0);
    await page.waitForFunction(() => /Tried 2 times\.$/.test(document.querySelector('#t-box .ops-note').textContent));
    assert.match(await text('#t-box .ops-note'), /^Waiting for the engine and its helper to answer again/);
    assert.strictEqual(await page.getAttribute('#t-box .ops-job', 'data-state'), 'running');
    engine = serve();
    await engine.ready;
    await page.waitForFunction(() => window.__end === 'done');
    assert.match(await text('#t-box .ops-bar-text'), /all 2 steps done/);

    // 3. Tune, with the guard's measure of the host handed to the page.
    const withRAM = (ram) => page.route('**/api/guard', (r) => r.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify({status: {memory: {total: ram, available: ram / 2, source: 'host'}}})}));
    for (const [ram, want] of [[4 * GiB, ['ClickHouse up to 2.2 GiB', 'One query up to about 1.32 GiB', 'about 563 MiB']],
      [GiB, ['ClickHouse up to 768 MiB', 'One query up to about 512 MiB', 'about 512 MiB']]]) {
      await page.unroute('**/api/guard');
      await withRAM(ram);
      await page.goto(base + '/#settings/account');
      await page.goto(base + '/#settings/tune');
      await page.waitForSelector('#tune-means h3');
      const means = await text('#tune-means');
      for (const w of want) assert.ok(means.includes(w), w + ' in ' + means);
      assert.match(await text('#tune-means h3'), /^Small/);
      await lib.shot(page, {path: path.join(process.env.ORVANEL_TEST_SHOTS || dir, 'ops-tune-' + ram / GiB + '.png'), fullPage: true});
    }
    scripts({'tune-plan': {output: [[0, 'not a plan\n']], stdout: 'not a plan'}});
    await page.click('.settings-body .actions button[data-op="tune-plan"]');
    await page.waitForSelector('#tune-out .ops-job[data-state="done"]');
    assert.deepStrictEqual(lastSent('tune-plan').params, {profile: ''});
    assert.strictEqual(await page.locator('#tune-out .ops-tune-plan').count(), 0);
    assert.match(await text('#tune-out .ops-output'), /not a plan/);
    await axe('Tune after a dry run that drew no plan');
    // A plan that reads as JSON takes the panel's place, and its RAM the guard's.
    scripts({'tune-plan': {output: [[0, 'planned\n']], stdout: JSON.stringify({profile: 'large', forced: true,
      now_profile: 'small', ram: 32 * GiB, cpus: 8, changed: 1, overrides: ['ORVANEL_SEARCH_TIMEOUT'],
      changes: [{what: 'ClickHouse memory', name: 'max_server_memory_usage', now: '2.2 GiB', next: '16.0 GiB', changed: true},
        {what: 'Vector buffer', name: 'buffer.max_size', now: '512 MiB', next: '512 MiB', changed: false}]})}});
    await page.selectOption('#tune-profile', 'large');
    await page.click('.settings-body .actions button[data-op="tune-plan"]');
    await page.waitForSelector('#tune-out .ops-tune-plan');
    assert.deepStrictEqual(lastSent('tune-plan').params, {profile: 'large'});
    assert.strictEqual(await page.locator('#tune-out .ops-job').count(), 0);
    assert.match(await text('#tune-out'), /Profile large, forced[\s\S]*1 values change, marked below\.[\s\S]*engine\.local\.env overrides ORVANEL_SEARCH_TIMEOUT; the tune keeps them\./);
    assert.match(await text('#tune-cards'), /32 GiB\s+Measured, 8 cores[\s\S]*small, forced/);
    assert.match(await text('#tune-means h3'), /^Large/);
    await axe('Tune with a plan');

    // 4. Retention: the default of forever, two quick previews, the rules saved.
    await page.route('**/api/datasources*', (r) => r.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify({indexes: [{name: 'web', count: 12, sourcetypes: [{name: 'nginx'}], hosts: [{name: 'h1'}]}]})}));
    let previews = 0;
    // The stand-in has no events table to count: the preview is handed over,
    // counting for the policy it was asked about.
    await page.route('**/api/retention/preview', async (r) => {
      const n = ++previews;
      const policy = JSON.parse(r.request().postData() || '{}').policy || {default_days: 0};
      if (n === 2) await new Promise((res) => setTimeout(res, 1200));
      r.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify({at: new Date().toISOString(),
        due: 0, next_day: 0, whole_days: true, events: 12, entries: [{kind: 'default', rule: 0, describe: 'the default',
          days: Number(policy.default_days) || 0, events: 12, due: 0, next_day: 0, oldest: '2026-12-20 10:00:00'}]})});
    });
    await page.goto(base + '/#settings/retention');
    await page.waitForSelector('.ops-ret-index[data-index="web"]');
    assert.match(await text('.ops-ret-index[data-index="web"]'), /Forever[\s\S]*Events stay until the disk fills\./);
    assert.match(await text('#retention-cards'), /Default\s+Forever/);
    await page.waitForFunction(() => document.querySelector('#retention-preview').getAttribute('data-edited') === 'false');
    // Two previews at once, of two policies: the first answer comes last.
    await page.evaluate(() => {
      const again = [...document.querySelectorAll('.ops-ret-form button')].find((x) => x.textContent === 'Preview the edits');
      const d = document.getElementById('retention-default');
      again.click();
      d.value = '30';
      d.dispatchEvent(new Event('input'));
      again.click();
    });
    await page.waitForFunction(() => document.querySelector('#retention-preview').getAttribute('data-edited') === 'true');
    await new Promise((res) => setTimeout(res, 1800));
    assert.strictEqual(previews, 3);
    assert.match(await text('#retention-preview'), /The default\s+\S*\s*Nothing due\s+Keeps 30 days/);
    await page.fill('#retention-default', '0');
    const press = (words) => page.evaluate((w) => [...document.querySelectorAll('.ops-ret-form button')]
      .find((x) => x.textContent === w).click(), words);
    await press('Add a rule');
    await press('Add a rule');
    await page.fill('input[aria-label="Rule 1 host"]', ' h1 ');
    await page.fill('input[aria-label="Rule 1 days"]', '0');
    // A rule that names no index is stopped on the page, for the preview and
    // the save alike: nothing is sent and the message says what is missing.
    let puts = 0;
    page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/retention')) puts++; });
    const unnamed = /Rule 1 names no index: a rule works within one index, so name the index whose events it keeps\./;
    await press('Preview the edits');
    assert.match(await text('#retention-preview'), unnamed);
    await press('Save');
    await page.waitForSelector('#retention-error .callout');
    assert.match(await text('#retention-error'), unnamed);
    await new Promise((res) => setTimeout(res, 300));
    assert.strictEqual(puts, 0);
    assert.strictEqual(previews, 3);
    // With its index named the rule is sent as typed, trimmed; the API's own
    // refusal shows and what was typed stays.
    await page.fill('input[aria-label="Rule 1 index"]', 'web');
    await page.fill('input[aria-label="Rule 1 days"]', '20000');
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/retention'));
    await press('Save');
    const body = JSON.parse((await put).postData());
    assert.deepStrictEqual(body.rules, [{index: 'web', host: 'h1', days: 20000}]);
    await page.waitForFunction(() => /days must be/.test(document.querySelector('#retention-error').textContent));
    assert.match(await text('#retention-error'), /rule 1 \(web host h1\): days must be 0 \(forever\) to 18250/);
    assert.doesNotMatch(await text('#retention-error'), /names no index/);
    assert.strictEqual(await page.inputValue('input[aria-label="Rule 1 host"]'), ' h1 ');
    await axe('Retention with a refused save');
    await lib.shot(page, {path: path.join(process.env.ORVANEL_TEST_SHOTS || dir, 'ops-retention.png'), fullPage: true});

    assert.deepStrictEqual(await lib.cspOf(page), []);
    assert.deepStrictEqual(problems, []);
  } finally {
    helper.kill();
    await lib.finish(browser, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
