#!/usr/bin/env node
// The Health and Service pages in real Chromium against the built engine on
// a ClickHouse stand-in of the test's own, which the test kills: the verdict
// turns to "Problem" within the page's 30-second refresh with the ClickHouse
// card "Not answering" and no stack trace. Figures that this host cannot be
// made to show (a load of 2.0 on 4 processors, a silent input, a stopped
// helper, a failing check) are drawn from reports the test hands the page
// in place of the engine's answer. axe-core runs at 1280 and 640 pixels in
// both themes with reduced motion; the console has no CSP errors.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/health/ui/health_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const path = require('path');
const {spawn} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const H = {'X-Orvanel-Client': 'web'};

async function startStandIn(dir) {
  const port = await lib.freePort();
  const child = spawn(path.join(lib.source, 'standins/clickhouse/run'),
    ['--port', String(port), '--path', path.join(dir, 'ch'), '--user', 'default:'], {stdio: 'ignore'});
  for (let i = 0; i < 600; i++) {
    try {
      const r = await fetch('http://127.0.0.1:' + port + '/ping');
      if ((await r.text()) === 'Ok.\n') {
        // The engine makes its tables, not its database.
        const made = await fetch('http://127.0.0.1:' + port + '/', {method: 'POST', body: 'CREATE DATABASE orvanel'});
        if (!made.ok) throw new Error('CREATE DATABASE: ' + await made.text());
        return {child, port};
      }
    } catch (e) { /* not yet */ }
    await new Promise((res) => setTimeout(res, 100));
  }
  child.kill('SIGKILL');
  throw new Error('the ClickHouse stand-in did not answer /ping');
}

// A report as the engine writes it, with the figures a case needs.
function report(over) {
  const base = {
    status: 'ok', checked_at: new Date().toISOString(), installed: true,
    checks: [{name: 'time', status: 'ok', message: 'clock is synchronized'}],
    services: [{name: 'clickhouse', unit: 'orvanel-clickhouse.service', load: 'loaded', state: 'active', sub: 'running',
      since: new Date().toISOString(), pid: 10, restarts: 0, memory: 1 * 2 ** 30},
    {name: 'vector', unit: 'orvanel-vector.service', load: 'loaded', state: 'active', sub: 'running',
      since: new Date().toISOString(), pid: 11, restarts: 0, memory: 1 * 2 ** 28},
    {name: 'engine', unit: 'orvanel.service', load: 'loaded', state: 'active', sub: 'running',
      since: new Date().toISOString(), pid: 12, restarts: 1, memory: 1 * 2 ** 28}],
    versions: {engine: '1.9.0', clickhouse: '26.5.3.1', vector: '0.50.0'},
    system: {hostname: 'h1', cpus: 4, load1: 0.2, cpu_pct: 5, ram_total: 8 * 2 ** 30, ram_available: 6 * 2 ** 30,
      disk_free: 50 * 2 ** 30, disk_total: 100 * 2 ** 30, data_dir: '/var/lib/orvanel', engine_uptime_s: 60},
    clickhouse: {memory_limit: 4 * 2 ** 30, memory_used: 1 * 2 ** 30, parts: 3, rows: 1000, bytes: 1 * 2 ** 20, uncompressed: 8 * 2 ** 20,
      oldest_day: '20261218', newest_day: '20261219'},
    ingest: {per_minute: null, by_index: null, by_sourcetype: null, by_input: null, last_hour: 10, last_24h: 100},
    budget: {vector_buffer: 268435456, max_events: 10000},
    searches: {running: 0, concurrency: 8, per_user: 2, per_admin: 4, by_user: {}, searches: []},
    guard: {running: false, disk: {warn: 80, critical: 90, resume: 85}, memory: {warn: 85, critical: 95, resume: 90},
      disk_action: 'halt', memory_action: 'halt', early_minutes: 10, resources: []},
  };
  return Object.assign(base, over);
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-health-ui-');
  const ch = await startStandIn(dir);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_CH_DSN: 'http://127.0.0.1:' + ch.port});
  let browser;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    browser = await lib.launch(playwright, dir, {reducedMotion: 'reduce'});
    await lib.signIn(browser, base, 'admin', first);
    const page = browser.pages()[0] || await browser.newPage();
    // Once the stand-in is gone the shell's and the page's ClickHouse reads fail.
    await lib.watchPage(page, problems, [/status of 50[23]/]);
    await page.setViewportSize({width: 1280, height: 900});
    const axe = lib.axeChecker(page, {include: [['#health-verdict'], ['.section']]});

    // The engine's own report: a verdict, the cards, the checks.
    await page.goto(base + '/#health', {waitUntil: 'load'});
    await page.waitForSelector('#health-verdict-word');
    assert.match(await page.textContent('#health-verdict-word'), /^(All good|Needs a look|Problem)$/);
    await page.waitForSelector('#health-card-clickhouse');
    assert.doesNotMatch(await page.textContent('#health-card-clickhouse'), /Not answering/);
    await page.waitForSelector('#health-checks');
    const r = await browser.request.get(base + '/api/health/report', {headers: H});
    assert.strictEqual(r.status(), 200);
    const real = await r.json();
    assert.ok(real.guard && Array.isArray(real.guard.resources));
    assert.strictEqual(real.installed, false);
    // Not installed: no Logs or Restart, and a notice saying why.
    assert.strictEqual(await page.$('.health-service button'), null);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => window.Orvanel.setTheme(t), theme);
      for (const width of [1280, 640]) {
        await page.setViewportSize({width, height: 900});
        await axe('the Health page, ' + theme + ' at ' + width + ' px');
      }
    }
    await page.setViewportSize({width: 1280, height: 900});

    // Handed reports, one case each.
    let next = null;
    await page.route('**/api/health/report', (route) => {
      if (!next) return route.continue();
      return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(next)});
    });
    async function show(rep) {
      next = rep;
      await page.evaluate(() => { location.hash = '#search'; });
      await page.evaluate(() => { location.hash = '#health'; });
      await page.waitForFunction((t) => {
        const h = document.querySelector('.page-header p');
        return h && h.textContent === 'Checked ' + t;
      }, new Date(rep.checked_at).toLocaleTimeString('en-GB', {hour12: false}));
    }

    const loadOnly = report({system: Object.assign(report().system, {load1: 2.0, cpus: 4})});
    delete loadOnly.system.cpu_pct;
    loadOnly.checked_at = new Date(Date.now() - 1000).toISOString();
    await show(loadOnly);
    const cpu = await page.textContent('#health-card-cpu');
    assert.match(cpu, /50%/);
    assert.match(cpu, /from the load average/);
    assert.match(await page.textContent('#health-card-memory'), /default marks: the resource guard is not running/);
    assert.strictEqual(await page.textContent('#health-verdict-word'), 'All good');
    assert.strictEqual(await page.locator('.health-service button', {hasText: 'Restart'}).count(), 3);

    const silent = report({checked_at: new Date(Date.now() - 2000).toISOString(),
      ingest: Object.assign(report().ingest, {by_input: [{name: 'syslog', status: 'silent', type: 'syslog'}]})});
    await show(silent);
    assert.strictEqual(await page.textContent('#health-verdict-word'), 'Needs a look');
    assert.match(await page.textContent('#health-verdict'), /Silent input: syslog/);

    const helperDown = report({checked_at: new Date(Date.now() - 3000).toISOString(),
      helper_error: 'the orvanel-helper service is not running'});
    await show(helperDown);
    assert.strictEqual(await page.$('.health-service button'), null);
    assert.match(await page.textContent('body'), /Service control is unavailable/);

    const failing = report({checked_at: new Date(Date.now() - 4000).toISOString(), status: 'fail',
      checks: [{name: 'disk space', status: 'fail', message: 'only 2% free', fix: 'free some space'}]});
    await show(failing);
    assert.strictEqual(await page.textContent('#health-verdict-word'), 'Problem');
    await page.click('text=Report to the maintainers');
    const text = await page.inputValue('.health-case');
    const lines = text.split('\n');
    assert.strictEqual(lines[0], 'Orvanel bug report');
    assert.match(lines[1], /^time: \d{4}-\d\d-\d\dT/);
    assert.deepStrictEqual(lines.slice(2, 7), ['check: disk space', 'status: fail', 'message: only 2% free',
      'fix: free some space', 'engine: 1.9.0; clickhouse: 26.5.3.1']);
    assert.match(lines[7], /^browser: /);
    await page.keyboard.press('Escape');

    // The Service page, from the same handed report.
    await page.evaluate(() => { location.hash = '#settings/service'; });
    await page.waitForSelector('.service-card[data-service="engine"]');
    assert.strictEqual(await page.locator('.service-card').count(), 3);
    assert.match(await page.textContent('.settings-body'), /Restarted 1/);
    await axe('the Service page');
    next = null;

    // The stand-in killed: the next refresh says "Problem".
    await page.evaluate(() => { location.hash = '#health'; });
    await page.waitForFunction(() => !/disk space/.test((document.getElementById('health-checks') || {}).textContent || 'disk space'));
    ch.child.kill('SIGKILL');
    await page.waitForFunction(() => {
      const w = document.getElementById('health-verdict-word');
      const c = document.getElementById('health-card-clickhouse');
      return w && w.textContent === 'Problem' && c && /Not answering/.test(c.textContent);
    }, null, {timeout: 45000});
    const card = await page.textContent('#health-card-clickhouse');
    assert.match(card, /Not answering/);
    assert.doesNotMatch(await page.textContent('body'), /std::|\.cpp:\d|Stack trace/);

    assert.deepStrictEqual(await lib.cspOf(page), []);
    assert.deepStrictEqual(problems, []);
  } finally {
    ch.child.kill('SIGKILL');
    await lib.finish(browser, engine, dir);
  }
}

lib.run(main, problems);
