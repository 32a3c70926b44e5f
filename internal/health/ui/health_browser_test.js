#!/usr/bin/env node
// The Health and Service pages in real Chromium against the built engine on
// a ClickHouse stand-in of the test's own, which the test kills: the verdict
// turns to "Problem" within the page's 30-second refresh with the ClickHouse
// card "Not answering" and no stack trace. Figures that this host cannot be
// made to show (a load of 2.0 on 4 processors, a silent input, a stopped
// helper, a failing check) are drawn from reports the test hands the page
// in place of the engine's answer. The charts over time read a week of
// samples the test writes to index=_metrics: the usual range, the disk's
// fill forecast, a refused and an empty search. axe-core runs at 1280 and
// 640 pixels in both themes with reduced motion; the console has no CSP
// errors.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/health/ui/health_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const H = {'X-Orvanel-Client': 'web'};

// The build folder the engine comes from (CTest names it; by hand it is the
// one the engine sits in), whose ClickHouse stand-in the test starts.
function buildOf(binary) {
  const build = process.env.ORVANEL_BUILD_DIR || path.resolve(path.dirname(binary), '..', '..');
  if (!fs.existsSync(path.join(build, 'standins/clickhouse/clickhouse-standin'))) {
    lib.skip('no ClickHouse stand-in built in ' + build + ' (scripts/build clickhouse-standin)');
  }
  return build;
}

async function startStandIn(dir, binary) {
  const port = await lib.freePort();
  const child = lib.spawnTied(path.join(lib.source, 'standins/clickhouse/run'),
    ['--port', String(port), '--path', path.join(dir, 'ch'), '--user', 'default:'],
    {stdio: 'ignore', env: Object.assign({}, process.env, {ORVANEL_BUILD_DIR: buildOf(binary)})});
  try {
    // Up, or ended: a stand-in that cannot start is not waited for.
    const up = await lib.waitUntil(async () => child.exitCode !== null ? 'ended' :
      (await (await fetch('http://127.0.0.1:' + port + '/ping')).text()) === 'Ok.\n' && 'up',
    'the ClickHouse stand-in to answer /ping');
    if (up === 'ended') throw new Error('the ClickHouse stand-in ended with status ' + child.exitCode);
    // The engine makes its tables, not its database.
    const made = await fetch('http://127.0.0.1:' + port + '/', {method: 'POST', body: 'CREATE DATABASE orvanel'});
    if (!made.ok) throw new Error('CREATE DATABASE: ' + await made.text());
    // The events table, where the engine writes its samples.
    execFileSync(binary, ['dev', 'load', '--dsn', 'http://default:@127.0.0.1:' + port, '--db', 'orvanel', '--schema-only'],
      {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
    return {child, port};
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
}

// A week of hourly samples and the last hour's minutes, as the engine's
// collector writes them to index=_metrics: a disk "seeded" that fills by
// 0.05% an hour from 50%, the host's processors between 20% and 40%, and
// Vector taking 100 events a second, far more than this engine's hour.
async function seedMetrics(port) {
  const now = Date.now(), rows = [];
  const at = (t) => new Date(t).toISOString().replace('T', ' ').replace('Z', '');
  const row = (t, source, fields) => rows.push(JSON.stringify({_time: at(t), _indextime: at(t), index: '_metrics', host: 'h1',
    source, sourcetype: 'orvanel:metrics', _raw: Object.entries(fields).map(([k, v]) => k + '=' + v).join(' '), fields}));
  for (let h = 168; h >= 1; h--) {
    const t = now - h * 3600000;
    row(t, 'host', {cpu_load_percent: 20 + (h % 21), mem_used: 4 * 2 ** 30, net_rx_bps: 1000 + h});
    row(t, 'disk', {disk: 'seeded', storage_used_pct: 50 + (168 - h) * 0.05});
    row(t, 'clickhouse', {selects_ps: 2, inserts_ps: 1, select_avg_ms: 12, inserted_rows_ps: 50});
    row(t, 'vector', {component: 'total', events_in_ps: 100});
  }
  // Minutes reach back past the hour, so the Hour range still holds 59 of
  // them when the page asks a few minutes after the seed (two loaded cores).
  for (let m = 65; m >= 1; m--) {
    const t = now - m * 60000;
    row(t, 'host', {cpu_load_percent: 30, mem_used: 4 * 2 ** 30, net_rx_bps: 1200, net_tx_bps: 800});
    row(t, 'service', {service: 'engine', cpu_load_percent: 5, mem_used: 2 ** 28, read_bps: 100, write_bps: 200});
    row(t, 'disk', {disk: 'seeded', storage_used_pct: 58.4});
    row(t, 'clickhouse', {selects_ps: 3, inserts_ps: 1, select_avg_ms: 10, inserted_rows_ps: 60});
  }
  const r = await fetch('http://127.0.0.1:' + port + '/?query=' + encodeURIComponent('INSERT INTO orvanel.events FORMAT JSONEachRow'),
    {method: 'POST', body: rows.join('\n')});
  if (!r.ok) throw new Error('seeding _metrics: ' + await r.text());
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
      disk_free: 50 * 2 ** 30, disk_total: 100 * 2 ** 30, disk_used_pct: 50, data_dir: '/var/lib/orvanel', engine_uptime_s: 60},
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
  const ch = await startStandIn(dir, binary);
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
    // The refused chart searches below are the test's own answers.
    await lib.watchPage(page, problems, [/status of 50[23]/, /status of 403/]);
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

    // Over time: the charts and usual ranges from the engine's samples.
    await seedMetrics(ch.port);
    await page.click('.page-header button:has-text("Refresh")');
    const chartsDrawn = (range, cpuPoints) => page.waitForFunction(([r, least]) => {
      const s = document.getElementById('health-trends');
      const cpu = s && s.querySelector('[data-chart="cpu"]');
      return s && s.dataset.range === r && s.dataset.state === 'drawn' &&
        s.querySelectorAll('.health-chart-card[data-state="drawn"] canvas').length >= 5 &&
        Number(cpu && cpu.dataset.points) >= least;
    }, [range, cpuPoints || 0]);
    // The page keeps showing the charts drawn before the seed until the
    // refreshed searches answer, and an engine that has run a while (a
    // loaded machine's slow start) has samples of its own to draw there:
    // the wait is for the drawing that holds the seeded minutes.
    await chartsDrawn('hour', 59).catch(async (e) => {
      throw new Error('the seeded minutes were not drawn (cpu points ' +
        await page.getAttribute('[data-chart="cpu"]', 'data-points').catch(() => 'none') + '): ' + e.message);
    });
    assert.strictEqual(await page.locator('#health-trends .segmented [aria-checked="true"]').textContent(), 'Hour');
    assert.strictEqual(await page.getAttribute('[data-chart="cpu"]', 'data-state'), 'drawn');
    assert.ok(Number(await page.getAttribute('[data-chart="cpu"]', 'data-points')) >= 59);
    assert.match(await page.textContent('[data-chart="disk"]'), /The fill forecast is drawn on the Day and Week ranges\./);
    assert.match(await page.getAttribute('[data-chart="cpu"] a', 'href'), /^#search\?q=index%3D_metrics%20/);
    // A week of hourly samples gives a usual range, on the card and the chart.
    await page.waitForFunction(() => /Usual for this host: \d/.test(document.getElementById('health-card-cpu').textContent));
    assert.match(await page.textContent('[data-chart="cpu"] .health-usual'), /^Usual for this host: \d+(\.\d)?% to \d+(\.\d)?%\.$/);
    assert.match(await page.getAttribute('#health-card-cpu .health-band', 'aria-label'),
      /^CPU \d+(\.\d)?%: busy from 70%, high from 90%; usual \d+(\.\d)?% to \d+(\.\d)?%\.$/);
    assert.match(await page.textContent('#health-card-ingest'), /Quieter than usual: under a quarter of the usual hourly low of 360,000\./);
    assert.strictEqual(await page.locator('#health-card-search .health-pip').count(), real.searches.concurrency);
    // The disk card's own forecast from the week's hourly fullest disk.
    assert.match(await page.textContent('#health-card-disk'), /Full in (about \d+ days|more than a year) at the last week's pace\./);
    await axe('the charts over time');
    // The week: the seeded disk's fill forecast, and the range remembered.
    await page.click('#health-trends .segmented button:has-text("Week")');
    await chartsDrawn('week');
    assert.match(await page.textContent('[data-chart="disk"] .health-forecast'), /^seeded fills in about \d+ days \(\d{4}-\d\d-\d\d\)\.$/);
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('health-trend-range')), 'week');
    await page.click('#health-trends .segmented button:has-text("Hour")');
    await chartsDrawn('hour');

    // An account that may not read index=_metrics: one notice, no charts,
    // and the cards say why there is no usual range.
    await page.route('**/api/search', (route) => route.fulfill({status: 403, contentType: 'application/json',
      body: JSON.stringify({error: 'you may not read index _metrics', kind: 'forbidden'})}));
    await page.click('.page-header button:has-text("Refresh")');
    await page.waitForFunction(() => (document.getElementById('health-trends') || {dataset: {}}).dataset.state === 'refused');
    assert.strictEqual(await page.locator('#health-trends canvas').count(), 0);
    assert.match(await page.textContent('#health-trends'), /may not read index=_metrics/);
    assert.match(await page.textContent('#health-card-cpu'), /No usual range: this account may not read index=_metrics\./);
    // No samples at all: the charts give way to one sentence.
    await page.unroute('**/api/search');
    await page.route('**/api/search', (route) => route.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify({columns: ['_time'], rows: [], count: 0})}));
    await page.click('.page-header button:has-text("Refresh")');
    await page.waitForFunction(() => (document.getElementById('health-trends') || {dataset: {}}).dataset.state === 'empty');
    assert.match(await page.textContent('#health-trends'), /The engine writes one every ten seconds unless serve --metrics-interval is 0\./);
    await page.unroute('**/api/search');

    // Handed reports, one case each.
    let next = null;
    await page.route('**/api/health/report', (route) => {
      if (!next) return route.continue();
      return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(next)});
    });
    async function show(rep) {
      next = rep;
      // Away until the search page has drawn, so that the header read below
      // is this report's, not the last one's: two may name the same second.
      await page.evaluate(() => { location.hash = '#search'; });
      await page.waitForSelector('#search-query');
      await page.evaluate(() => { location.hash = '#health'; });
      await page.waitForFunction((t) => {
        const h = document.querySelector('.page-header p');
        return h && h.textContent === 'Checked ' + t;
      }, new Date(rep.checked_at).toLocaleTimeString('en-GB', {hour12: false}));
    }

    // Handed reports are dated minutes back, so that no header of the engine's
    // own reports drawn before can name the same second.
    const handed = Date.now() - 10 * 60 * 1000;
    const loadOnly = report({system: Object.assign(report().system, {load1: 2.0, cpus: 4})});
    delete loadOnly.system.cpu_pct;
    loadOnly.checked_at = new Date(handed - 1000).toISOString();
    await show(loadOnly);
    const cpu = await page.textContent('#health-card-cpu');
    assert.match(cpu, /50%/);
    assert.match(cpu, /from the load average/);
    assert.match(await page.textContent('#health-card-memory'), /default marks: the resource guard is not running/);
    assert.strictEqual(await page.textContent('#health-verdict-word'), 'All good');
    assert.strictEqual(await page.locator('.health-service button', {hasText: 'Restart'}).count(), 3);

    // The inputs as the engine writes them, and the minutes of the last hour.
    const minutes = [];
    for (let m = 5; m >= 0; m--) minutes.push({_time: new Date(Math.floor(Date.now() / 60000 - m) * 60000).toISOString(), count: 10 * m});
    const silent = report({checked_at: new Date(handed - 2000).toISOString(),
      ingest: Object.assign(report().ingest, {per_minute: minutes, by_input: [
        {input: 'web', type: 'http', component: 'input_web', events_ps: 4.5, bytes_bps: 900, events_1h: 16200, events_24h: 300000,
          last_active: new Date().toISOString(), status: 'receiving'},
        {input: 'syslog', type: 'syslog', component: 'input_syslog', events_ps: 0, bytes_bps: 0, events_1h: 0, events_24h: 500,
          last_active: new Date(Date.now() - 3600000).toISOString(), status: 'silent'},
        {input: 'orvanel-agents', type: 'hec', component: 'input_orvanel_agents', events_ps: 0.1, bytes_bps: 50, events_1h: 68,
          events_24h: 68, last_active: new Date().toISOString(), status: 'receiving'}]})});
    await show(silent);
    assert.strictEqual(await page.textContent('#health-verdict-word'), 'Needs a look');
    assert.match(await page.textContent('#health-verdict'), /Silent input: syslog/);
    // Silent first; each input links to its rate over the day.
    const firstRow = page.locator('.health-table tbody tr').first();
    assert.strictEqual(await firstRow.locator('td').first().textContent(), 'syslog');
    assert.match(decodeURIComponent(await firstRow.locator('a').getAttribute('href')),
      /^#search\?q=index=_metrics source=vector_component component="input_syslog" \| timechart/);
    assert.match(await page.textContent('.health-table tbody tr:nth-child(2)'), /^web.*4\.5.*900.*16,200.*300,000/);
    assert.match(await page.textContent('body'), /2 of 3 inputs receiving/);
    // The collectors' input says what its count holds beside their lines.
    const agentsRow = page.locator('.health-table tbody tr', {hasText: 'orvanel-agents'});
    assert.match(await agentsRow.locator('td').first().textContent(),
      /^orvanel-agents \(with the collectors' own status events, index _internal, sourcetype orvanel:agent\)$/);
    assert.strictEqual(await page.locator('.health-table tbody tr', {hasText: 'web'}).first().locator('.health-input-note').count(), 0);
    await page.waitForSelector('.health-minutes canvas');

    const helperDown = report({checked_at: new Date(handed - 3000).toISOString(),
      helper_error: 'the orvanel-helper service is not running'});
    await show(helperDown);
    // The redraw of that report, before what it drops is looked for.
    await page.waitForFunction(() => document.body.textContent.includes('Service control is unavailable'));
    assert.strictEqual(await page.$('.health-service button'), null);
    assert.match(await page.textContent('body'), /Service control is unavailable/);

    const failing = report({checked_at: new Date(handed - 4000).toISOString(), status: 'fail',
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
    });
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
