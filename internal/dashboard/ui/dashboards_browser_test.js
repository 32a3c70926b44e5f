#!/usr/bin/env node
// The Dashboards page in real Chromium against the built engine over the
// ClickHouse stand-in, with a search cap of 1: the list with its filters and
// hostile titles, the home redirect, an unknown id, a dashboard whose panels
// share one base job (counted from the page's own requests: one submit,
// slices, a full search for a slice the engine refuses and for a panel with
// its own range, one slice for an input only one panel mentions, Refresh
// deleting and submitting again, never two searches at once), the drawing of
// each panel type from real results, the editor (tags, removing a base,
// duplicating a panel with its input), the panel editor's refusals and base
// switch, the reports dialog saving only the saved copy with its state
// line, embed links (shown once with the frame snippet and the image, then
// listed without it, revoked), adding a search result, imports, axe-core on
// each view and no CSP violation anywhere.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/dashboard/ui/dashboards_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = [
  '<img src=x onerror="window.__owned=1">',
  '<svg/onload=window.__owned=2>',
  '"><script>window.__owned=3</script>',
  '<a href="javascript:window.__owned=4">x</a>',
];
const MK = (n) => '| makeresults count=' + n + ' | streamstats count as n';

async function signIn(context, base, firstPassword, name) {
  const headers = {'X-Orvanel-Client': 'web'};
  const post = (p, data) => context.request.post(base + p, {headers, data});
  const username = name || 'admin';
  let r = await post('/api/auth/login', {username, password: firstPassword});
  assert.strictEqual(r.status(), 200, 'sign-in: ' + (await r.text()));
  const next = 'dashboards test passphrase ' + Date.now();
  r = await post('/api/auth/password', {current: firstPassword, new: next});
  assert.ok(r.ok(), 'password change: ' + (await r.text()));
  r = await context.request.get(base + '/api/auth/me', {headers});
  if (r.status() === 401) {
    r = await post('/api/auth/login', {username, password: next});
    assert.strictEqual(r.status(), 200, 'second sign-in: ' + (await r.text()));
  }
}

const panel = (id, type, query, extra) => Object.assign({id, title: id + ' ' + type, type, query, layout: {x: 0, y: 0, w: 6, h: 4}}, extra || {});

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-dashboards-');
  const db = 'dashboards_page_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});

  // Five raw web events of the last hour.
  await lib.chQuery('INSERT INTO ' + db + '.events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) ' +
    "SELECT t, t, 'web', 'web-1', '/var/log/web.log', 'access', concat('GET /p/', toString(number)), CAST('{}', 'JSON') " +
    'FROM (SELECT number, fromUnixTimestamp64Milli(toInt64(' + (Date.now() - 600000) + " + number * 1000), 'UTC') AS t FROM numbers(5))");

  const port = await lib.freePort();
  const base = lib.baseURL(port);
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_SEARCH_PER_USER: '1'}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1440, height: 900}});
    await lib.leaveOnAnswer(context);
    await signIn(context, base, first[1]);
    const headers = {'X-Orvanel-Client': 'web'};
    const call = async (method, p, data) => {
      const r = await context.request.fetch(base + p, {method, headers, data});
      const body = await r.json().catch(() => ({}));
      return {status: r.status(), body};
    };
    const create = async (doc) => {
      const r = await call('POST', '/api/dashboards', Object.assign({earliest: '-24h', latest: 'now', searches: [], panels: []}, doc));
      assert.ok(r.status === 200 || r.status === 201, JSON.stringify(r.body));
      return r.body.dashboard;
    };

    // A dashboard whose panels share one base.
    const runs = await create({title: 'Shared runs', tags: ['ops'], folder: 'Ops/Web',
      inputs: [{id: 'st', label: 'Status', type: 'text'}],
      searches: [{id: 'b1', query: MK(12) + ' | eval status=200+n%3'}],
      panels: [
        panel('p1', 'pie', '| stats count by status', {base: 'b1'}),
        panel('p2', 'single', '| stats sum(n) as total', {base: 'b1'}),
        panel('p3', 'table', '| search status=$st$ | stats count', {base: 'b1'}),
        panel('p4', 'table', '| stats count', {base: 'b1', earliest: '-4h', latest: 'now'}),
        panel('p5', 'table', '| tstats count', {base: 'b1'}),
      ]});
    // One panel of each drawing case, each its own search.
    const times3 = MK(3) + ' | eval _time=strftime(_time-(3-n)*3600, "%Y-%m-%dT%H:%M:%SZ"), v=n*10 | table _time v';
    const drawing = await create({title: 'Drawing',
      inputs: [{id: 'pick', label: HOSTILE[1], type: 'dropdown', choices: [{label: HOSTILE[2], value: 'a'}, {label: HOSTILE[3], value: 'b'}]},
        {id: 'hosts', label: 'Hosts', type: 'multiselect', search: MK(3) + ' | eval h="h".n, l="Host ".n | table h l', value_field: 'h', label_field: 'l',
          prefix: '(', suffix: ')'}],
      panels: [
      panel('pie12', 'pie', MK(12) + ' | eval name="s".n | table name n', {options: {drilldown: 'token', drilldown_token: 'pick'}}),
      panel('heat', 'heatmap', times3),
      panel('one', 'line', MK(5) + ' | table n'),
      panel('status', 'bar', MK(12) + ' | eval status=200+n%3 | stats count by status'),
      panel('single3', 'single', times3),
      panel('gauge', 'gauge', '| makeresults | eval v=250 | table v'),
      panel('echo', 'table', '| makeresults | eval x="$hosts$" | table x'),
      panel('map', 'map', MK(2) + ' | eval country=if(n=1,"USA","Atlantis"), v=n*10 | table country v'),
      panel('events', 'events', MK(80) + ' | eval _raw="event ".n'),
      panel('hostile', 'table', MK(HOSTILE.length) + ' | eval name=case(' + HOSTILE.map((h, i) => 'n=' + (i + 1) + ',"' + h.replace(/"/g, '\\"') + '"').join(',') + ') | table name n', {title: HOSTILE[0]}),
    ]});
    const timed = await create({title: 'Timed first', panels: [panel('t1', 'line', times3)]});
    const broken = await create({title: 'Broken base', searches: [{id: 'bad', query: '| makeresults | nosuchcommand'}],
      panels: [panel('k1', 'table', '| stats count', {base: 'bad'}), panel('k2', 'table', '', {base: 'bad'})]});
    const hostileBoards = [];
    for (const h of HOSTILE) hostileBoards.push(await create({title: h, description: h, tags: ['x' + hostileBoards.length]}));

    const page = context.pages()[0] || await context.newPage();
    const requests = [];
    const open = new Set();
    const overlap = [];
    // Counted on the shared-runs dashboard only: other pages keep pools of their own.
    let counting = false;
    const isSearch = (u) => /\/api\/(search$|v1\/jobs)/.test(new URL(u).pathname);
    await lib.watchPage(page, problems, [/Failed to load resource: the server responded with a status of (400|403|404|409)/]);
    page.on('request', (q) => {
      requests.push({method: q.method(), url: q.url(), body: q.postData()});
      if (counting && isSearch(q.url())) { if (open.size) overlap.push(q.method() + ' ' + q.url() + ' beside ' + [...open].map((o) => o.method() + ' ' + o.url()).join(', ')); open.add(q); }
    });
    const done = (q) => open.delete(q);
    page.on('requestfinished', done);
    page.on('requestfailed', done);
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
    let axeSource = null;
    try {
      axeSource = fs.readFileSync(require.resolve(path.join(lib.source, 'scripts/npm/node_modules/axe-core/axe.min.js')), 'utf8');
    } catch (e) {
      console.log('axe-core is not installed (scripts/setup): the accessibility pass is left out');
    }
    const axe = async (name) => {
      if (!axeSource) return;
      await page.mouse.move(1, 1);
      await page.evaluate((src) => { if (!window.axe) (0, eval)(src); }, axeSource);
      const found = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}).then((r) =>
        r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', '))));
      assert.deepStrictEqual(found, [], 'accessibility of ' + name);
    };
    let mark = 0;
    const since = (n, method, re) => requests.slice(n).filter((q) => q.method === method && re.test(new URL(q.url).pathname));
    const settle = async () => {
      // short wait: the next wait is the deadline's for the same line; this one need not come
      await page.waitForFunction(() => document.querySelector('.dash-ran'), null, {timeout: 30000}).catch(() => {});
      await page.waitForFunction(() => !document.querySelector('.dash-loading') && /^ran /.test((document.querySelector('.dash-ran') || {}).textContent || ''),
        null).catch(async (e) => {
        const state = await page.evaluate(() => ({hash: location.hash, ran: (document.querySelector('.dash-ran') || {}).textContent,
          loading: [...document.querySelectorAll('.dash-loading')].map((n) => n.closest('[data-panel]').getAttribute('data-panel'))}));
        throw new Error('not settled: ' + JSON.stringify(state) + ' ' + e.message);
      });
      await page.waitForTimeout(150);
    };
    const noHarm = async (where) => {
      const seen = await page.evaluate(() => ({owned: window.__owned || 0, csp: window.__csp,
        stray: document.querySelectorAll('#pages img[src="x"], #pages script, #pages svg[onload], #pages a[href^="javascript"]').length}));
      assert.deepStrictEqual(seen, {owned: 0, csp: [], stray: 0}, where);
    };

    // The list: every card, hostile titles as text, filters and tags.
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    const titles = await page.$$eval('.dash-card-title', (ns) => ns.map((n) => n.textContent));
    for (const h of HOSTILE) assert.ok(titles.includes(h), 'the card of ' + h);
    assert.ok(titles.includes('Shared runs') && titles.includes('Drawing'));
    assert.ok((await page.textContent('.dash-folders')).includes('Web (1)'), 'the folder column counts Ops/Web');
    await page.fill('.dash-search', 'shared');
    const own = () => page.$$eval('.dash-list-main > .dash-section:first-of-type .dash-card-title', (ns) => ns.map((n) => n.textContent));
    assert.deepStrictEqual(await own(), ['Shared runs']);
    await page.fill('.dash-search', '');
    await page.click('.dash-tag-row .dash-tag:text-is("ops")');
    assert.deepStrictEqual(await own(), ['Shared runs']);
    await page.click('.dash-tag-row .dash-tag:text-is("ops")');
    // Sparklines: drawn for a first panel over time, not for a pie.
    await page.check('.dash-switch input');
    await page.waitForSelector('.dash-card[data-id="' + timed.id + '"] .dash-spark polyline');
    assert.strictEqual(await page.$$eval('.dash-card[data-id="' + drawing.id + '"] .dash-spark', (ns) => ns.length), 0);
    assert.strictEqual(await page.getAttribute('.dash-card[data-id="' + timed.id + '"] .dash-spark', 'aria-label'), 'v over 3 buckets');
    await page.uncheck('.dash-switch input');
    await noHarm('the list');
    await axe('the list');

    // An unknown id, the same in present mode, then the home dashboard
    // without a history entry.
    await page.goto(base + '/#dashboards/no-such-board');
    await page.waitForSelector('.dash-error');
    assert.ok((await page.textContent('.dash-error')).includes('no such dashboard'));
    assert.ok(await page.isVisible('a:text-is("All dashboards")'));
    await page.goto(base + '/#dashboards/no-such-board?kiosk=1');
    await page.waitForFunction(() => location.hash === '#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    assert.strictEqual((await call('PUT', '/api/dashboard-home', {id: drawing.id})).status, 200);
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    const before = await page.evaluate(() => history.length);
    await page.evaluate(() => { location.hash = '#dashboards'; });
    await page.waitForFunction((id) => location.hash === '#dashboards/' + id, drawing.id);
    assert.strictEqual(await page.evaluate(() => history.length), before + 1, 'one entry for #dashboards, none for the home');
    await settle();
    assert.strictEqual((await call('PUT', '/api/dashboard-home', {id: ''})).status, 200);

    // Drawing from real results.
    const chart = (id) => page.evaluate((pid) => {
      const host = document.querySelector('[data-panel="' + pid + '"] .dash-chart');
      const o = host && window.echarts.getInstanceByDom(host).getOption();
      return o ? {series: o.series.map((s) => ({type: s.type, n: (s.data || []).length, names: (s.data || []).map((d) => d && d.name), max: s.max})),
        x: o.xAxis && o.xAxis[0] && {type: o.xAxis[0].type, data: o.xAxis[0].data}} : null;
    }, id);
    const pie = await chart('pie12');
    assert.strictEqual(pie.series[0].n, 11, 'ten slices and other');
    assert.strictEqual(pie.series[0].names[10], 'other');
    const one = await chart('one');
    assert.strictEqual(one.series.length, 1, 'one column gives one series');
    assert.deepStrictEqual(one.x.data, ['1', '2', '3', '4', '5'], 'over row positions');
    const status = await chart('status');
    assert.deepStrictEqual(status.x.data, ['200', '201', '202'], 'numeric statuses are categories');
    assert.strictEqual(status.series.length, 1);
    assert.strictEqual((await chart('gauge')).series[0].max, 300, 'a gauge of 250 runs to 300');
    const single = await page.textContent('[data-panel="single3"] .dash-panel-body');
    assert.ok(single.includes('20'), 'the middle bucket: ' + single);
    assert.ok(single.includes('\u25b2 10 (100.0%) vs previous bucket'), 'compared with the first: ' + single);
    await page.waitForSelector('[data-panel="map"] .dash-unmatched');
    assert.strictEqual(await page.textContent('[data-panel="map"] .dash-unmatched'), 'Not on the map: Atlantis');
    const shaded = await page.evaluate(() => {
      const host = document.querySelector('[data-panel="map"] .dash-chart');
      return window.echarts.getInstanceByDom(host).getOption().series[0].data.filter((d) => typeof d.value === 'number' && !isNaN(d.value)).map((d) => d.name);
    });
    assert.deepStrictEqual(shaded, ['United States of America']);
    assert.strictEqual(await page.$$eval('[data-panel="events"] .dash-events li', (ns) => ns.length), 50);
    assert.strictEqual(await page.textContent('[data-panel="events"] .dash-note'), 'Newest 50 of 80 events.');
    const cells = await page.$$eval('[data-panel="hostile"] td', (ns) => ns.map((n) => n.textContent));
    for (const h of HOSTILE) assert.ok(cells.includes(h), 'the cell ' + h);
    assert.strictEqual(await page.textContent('[data-panel="hostile"] .dash-panel-title'), HOSTILE[0]);
    // A click on a slice opens the search with the term before the first pipe.
    await page.evaluate(() => {
      const host = document.querySelector('[data-panel="status"] .dash-chart');
      window.echarts.getInstanceByDom(host).trigger('click', {name: '201'});
    });
    await page.waitForFunction(() => !location.hash.startsWith('#dashboards'));
    const drilled = new URLSearchParams(await page.evaluate(() => location.hash.slice(1)));
    assert.strictEqual(drilled.get('q'), 'status=201 ' + MK(12) + ' | eval status=200+n%3 | stats count by status');
    // A click on a time opens the panel's search unchanged.
    // The search page writes its job into the address once it runs.
    // short wait: the page is left either way; the job in the address need not come first
    await page.waitForFunction(() => /job=/.test(location.hash), null, {timeout: 10000}).catch(() => {});
    await page.goto(base + '/#dashboards/' + drawing.id);
    await settle();
    await page.evaluate(() => {
      const host = document.querySelector('[data-panel="heat"] .dash-chart');
      window.echarts.getInstanceByDom(host).trigger('click', {value: [1, 0, 20]});
    });
    await page.waitForFunction(() => !location.hash.startsWith('#dashboards'));
    assert.strictEqual(new URLSearchParams(await page.evaluate(() => location.hash.slice(1))).get('q'), times3);
    // The search page writes its job into the address once it runs.
    // short wait: the page is left either way; the job in the address need not come first
    await page.waitForFunction(() => /job=/.test(location.hash), null, {timeout: 10000}).catch(() => {});
    await page.goto(base + '/#dashboards/' + drawing.id);
    await settle();
    // A multi-select fed by a choice search: labels from its label field,
    // values joined with the input's token fixes, only its panel rerun.
    assert.strictEqual(await page.textContent('[data-input="hosts"] summary'), 'All');
    assert.strictEqual(await page.textContent('[data-panel="echo"] td'), '(*)');
    await page.click('[data-input="hosts"] summary');
    assert.deepStrictEqual(await page.$$eval('[data-input="hosts"] label', (ns) => ns.map((n) => n.textContent.trim())), ['Host 1', 'Host 2', 'Host 3']);
    mark = requests.length;
    await page.check('[data-input="hosts"] input[value="h1"]');
    await page.waitForFunction(() => /in\.hosts=h1/.test(location.hash));
    await settle();
    await page.click('[data-input="hosts"] summary');
    await page.check('[data-input="hosts"] input[value="h3"]');
    await page.waitForFunction(() => document.querySelector('[data-panel="echo"] td') && document.querySelector('[data-panel="echo"] td').textContent === '(h1 OR h3)');
    await settle();
    assert.strictEqual(await page.textContent('[data-input="hosts"] summary'), 'Host 1, Host 3');
    const echoRuns = since(mark, 'POST', /^\/api\/search$/).map((q) => JSON.parse(q.body).query);
    assert.ok(echoRuns.every((x) => /eval x=/.test(x) || /eval h=/.test(x)), 'only the panel that mentions the input runs: ' + JSON.stringify(echoRuns));
    // A token drilldown sets the input, adds the value as a choice and keeps the address.
    await page.evaluate(() => {
      const host = document.querySelector('[data-panel="pie12"] .dash-chart');
      window.echarts.getInstanceByDom(host).trigger('click', {name: 's3'});
    });
    await page.waitForFunction(() => /in\.pick=s3/.test(location.hash));
    assert.strictEqual(await page.inputValue('[data-input="pick"] select'), 's3');
    await page.goto(base + '/#dashboards/' + drawing.id);
    await settle();
    const choices = await page.$$eval('[data-input="pick"] option', (ns) => ns.map((n) => n.textContent));
    assert.deepStrictEqual(choices, [HOSTILE[2], HOSTILE[3], 's3'], 'the value set by the drilldown stays, as a choice');
    assert.strictEqual(await page.textContent('[data-input="pick"] .dash-input-label'), HOSTILE[1]);
    // A panel edited from the view after someone else saved: 409 and the
    // offer to reload, nothing merged.
    const theirs = (await call('GET', '/api/dashboards/' + drawing.id)).body.dashboard;
    theirs.description = 'changed elsewhere';
    assert.strictEqual((await call('PUT', '/api/dashboards/' + drawing.id, theirs)).status, 200);
    await page.click('[data-panel="gauge"] button[aria-label^="Edit this panel"]');
    await page.waitForSelector('.dash-panel-editor');
    await page.fill('.dash-panel-editor input[aria-label="Title"]', 'mine');
    await page.click('.dash-panel-editor button:text-is("Apply and save")');
    await page.waitForSelector('.dash-panel-editor .dash-msg.bad');
    assert.ok((await page.textContent('.dash-panel-editor .dash-msg')).includes('\n\nReload the saved copy? Your change here would be lost.'));
    await page.keyboard.press('Escape');
    const after409 = (await call('GET', '/api/dashboards/' + drawing.id)).body.dashboard;
    assert.strictEqual(after409.panels.find((p) => p.id === 'gauge').title, 'gauge gauge');
    assert.strictEqual(await page.textContent('[data-panel="gauge"] .dash-panel-title'), 'gauge gauge', 'the panel is restored');
    await noHarm('the drawing dashboard');

    // The shared runs, counted from the page's requests.
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    await page.waitForTimeout(300);
    open.clear();
    counting = true;
    mark = requests.length;
    await page.goto(base + '/#dashboards/' + runs.id);
    await settle();
    await axe('the view');
    assert.strictEqual(since(mark, 'POST', /^\/api\/v1\/jobs$/).length, 1, 'one job submit');
    assert.strictEqual(since(mark, 'POST', /^\/api\/v1\/jobs\/[^/]+\/search$/).length, 4, 'four slices');
    const full = since(mark, 'POST', /^\/api\/search$/).map((q) => JSON.parse(q.body).query);
    assert.deepStrictEqual(full.sort(), [MK(12) + ' | eval status=200+n%3 | stats count', MK(12) + ' | eval status=200+n%3 | tstats count'].sort(),
      'its own range and the refused slice run full searches');
    const p2 = await page.textContent('[data-panel="p2"] .dash-panel-body');
    assert.ok(p2.includes('78'), 'the sum over the base: ' + p2);
    assert.ok((await page.textContent('[data-panel="p2"] .dash-panel-meta')).endsWith('from the base'));
    const line = await page.textContent('[data-base="b1"] .dash-base-status');
    assert.ok(/^ran once in [\d.]+ m?s, 12 rows, sliced for 3 panels, 1 ran its own search, 1 of 5 panels failed: .*tstats/.test(line), line);
    assert.ok(await page.$eval('[data-base="b1"] .dash-base-status', (n) => n.classList.contains('dash-bad')));
    // An input that only p3 mentions: one slice, no submit.
    mark = requests.length;
    await page.fill('[data-input="st"] input', '201');
    await page.press('[data-input="st"] input', 'Enter');
    await page.waitForFunction(() => /in\.st=201/.test(location.hash));
    await settle();
    assert.strictEqual(since(mark, 'POST', /^\/api\/v1\/jobs$/).length, 0, 'no new job');
    assert.strictEqual(since(mark, 'POST', /^\/api\/v1\/jobs\/[^/]+\/search$/).length, 1, 'one slice');
    assert.strictEqual(since(mark, 'POST', /^\/api\/search$/).length, 0);
    assert.strictEqual(await page.$eval('[data-panel="p3"] td', (n) => n.textContent), '4');
    // The export links carry the non-empty inputs only.
    await page.click('button[aria-label="More"]');
    const pdf = await page.getAttribute('a:text-is("Download PDF")', 'href');
    assert.strictEqual(pdf, '/api/dashboards/' + runs.id + '/export?format=pdf&in.st=201');
    await page.click('button[aria-label="More"]');
    // Refresh deletes the kept job and submits again.
    mark = requests.length;
    await page.click('button:text-is("Refresh")');
    await settle();
    assert.strictEqual(since(mark, 'DELETE', /^\/api\/v1\/jobs\/[^/]+$/).length, 1, 'the kept job is deleted');
    assert.strictEqual(since(mark, 'POST', /^\/api\/v1\/jobs$/).length, 1, 'and submitted again');
    assert.deepStrictEqual(overlap, [], 'with a cap of 1 no two searches ran at once');
    counting = false;
    await noHarm('the view');

    // The editor: eleven tags keep ten, a duplicated panel gets its own input,
    // removing the base leaves complete queries.
    await page.click('a:text-is("Edit")');
    await page.waitForSelector('.dash-editbar');
    await settle();
    await page.fill('input[aria-label="Tags"]', 'a b c d e f g h i j k');
    assert.strictEqual(await page.textContent('.dash-editbar .dash-note'), 'At most 10 tags: the first 10 are kept.');
    await axe('the editor');
    await page.selectOption('select[aria-label="Placement of st"]', 'p3');
    await page.click('[data-panel="p3"] button[aria-label="Duplicate the panel"]');
    await page.waitForSelector('[data-panel="p6"]');
    await page.fill('[data-input-row="st"] input[aria-label="Input id"]', 'code');
    await page.dispatchEvent('[data-input-row="st"] input[aria-label="Input id"]', 'change');
    await page.waitForSelector('[data-input-row="code"]');
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.click('[data-base="b1"] button:text-is("Remove")');
    await page.waitForFunction(() => !document.querySelector('[data-base="b1"]'));
    await page.click('button:text-is("Save")');
    await page.waitForFunction((id) => location.hash === '#dashboards/' + id, runs.id);
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
    const saved = (await call('GET', '/api/dashboards/' + runs.id)).body.dashboard;
    assert.deepStrictEqual(saved.tags, ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j']);
    // The copy took the first free cell of the grid, beside the left column.
    const copied = saved.panels.find((p) => p.id === 'p6');
    assert.deepStrictEqual([copied.layout.x, copied.layout.y], [6, 0], JSON.stringify(saved.panels.map((p) => [p.id, p.layout])));
    assert.deepStrictEqual(saved.searches || [], []);
    const q = Object.fromEntries(saved.panels.map((p) => [p.id, p.query]));
    assert.strictEqual(q.p1, MK(12) + ' | eval status=200+n%3 | stats count by status');
    assert.strictEqual(q.p3, MK(12) + ' | eval status=200+n%3 | search status=$code$ | stats count');
    assert.strictEqual(q.p6, MK(12) + ' | eval status=200+n%3 | search status=$st_p6$ | stats count');
    assert.ok(saved.inputs.some((i) => i.id === 'st_p6' && i.panel === 'p6'), JSON.stringify(saved.inputs));

    // The panel editor: commands on a base need a pipe; switching to a base
    // keeps the commands from the first pipe.
    const put = await call('PUT', '/api/dashboards/' + runs.id, Object.assign(saved, {searches: [{id: 'b1', query: MK(12)}]}));
    assert.strictEqual(put.status, 200, JSON.stringify(put.body));
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    await page.goto(base + '/#dashboards/' + runs.id + '/edit');
    await page.waitForSelector('.dash-editbar');
    await settle();
    await page.click('[data-panel="p1"] button[aria-label="Edit the panel"]');
    await page.waitForSelector('.dash-panel-editor');
    const box = '.dash-panel-editor textarea[aria-label="Search"]';
    await page.fill(box, 'index=web status=200 | stats count by status');
    await page.selectOption('.dash-panel-editor select[aria-label="Search"]', 'b1');
    assert.strictEqual(await page.inputValue(box), '| stats count by status');
    await page.selectOption('.dash-panel-editor select[aria-label="Search"]', '');
    assert.strictEqual(await page.inputValue(box), MK(12) + ' | stats count by status');
    await page.selectOption('.dash-panel-editor select[aria-label="Search"]', 'b1');
    await page.fill('.dash-panel-editor textarea[aria-label="Search"]', 'stats count');
    await page.click('.dash-panel-editor button:text-is("Apply")');
    assert.strictEqual(await page.textContent('.dash-panel-editor .dash-msg'), 'Commands added to a base search start with a pipe.');
    await page.fill('.dash-panel-editor textarea[aria-label="Search"]', '| stats count');
    await page.click('.dash-panel-editor button:text-is("Preview")');
    await page.waitForSelector('.dash-preview .dash-chart');
    await page.selectOption('.dash-panel-editor select[aria-label="Visualization"]', 'table');
    await page.waitForSelector('.dash-preview td');
    assert.strictEqual(await page.textContent('.dash-preview td'), '12');
    await axe('the panel editor');
    await page.keyboard.press('Escape');

    // Reports: "Save reports" stores the saved copy with the reports, not the
    // editor's other changes; the state line comes from the engine.
    const openSharing = () => page.evaluate(() => { const c = window.OrvanelDashboardsCore.current(); window.OrvanelDashboardsEditor.sharing(c); });
    await page.fill('input[aria-label="Dashboard title"]', 'Unsaved title');
    await openSharing();
    await page.click('button:text-is("Add report")');
    assert.strictEqual(await page.textContent('.dialog .dash-report-state'), 'Not saved yet.');
    await page.fill('input[aria-label="To"]', 'ops@example.com');
    await page.dispatchEvent('input[aria-label="To"]', 'change');
    await page.click('button:text-is("Save reports")');
    await page.waitForSelector('.dialog .dash-msg:text-is("Saved.")');
    await page.waitForSelector('.dialog .dash-report-state:text-matches("^next ")');
    const stateLine = await page.textContent('.dialog .dash-report-state');
    assert.match(stateLine, /^next \d{4}-\d\d-\d\d \d\d:\d\d UTC \(.+\)$/);
    await axe('the reports dialog');
    await page.keyboard.press('Escape');
    const afterReports = (await call('GET', '/api/dashboards/' + runs.id)).body.dashboard;
    assert.strictEqual(afterReports.title, 'Shared runs', 'the other edits stay unsaved');
    assert.deepStrictEqual(afterReports.reports.map((r) => r.to), [['ops@example.com']]);
    assert.strictEqual(await page.inputValue('input[aria-label="Dashboard title"]'), 'Unsaved title');

    // Embed links: made for a panel, the link is shown once with its frame
    // snippet and image, both served; reopened, the dialog lists the link
    // without it; revoked, the link is not found.
    await openSharing();
    await page.waitForSelector('.dialog .dash-embeds li:text-is("No embed links.")');
    await page.selectOption('.dialog select[aria-label="Panel"]', 'p2');
    await page.click('.dialog button:text-is("Make a link")');
    await page.waitForSelector('.dialog .dash-link-box .copy-command');
    const shown = await page.$$eval('.dialog .dash-link-box code', (ns) => ns.map((n) => n.textContent));
    assert.strictEqual(shown.length, 3, JSON.stringify(shown));
    const link = shown[0];
    assert.match(link, new RegExp('^' + base + '/embed/[A-Za-z0-9_.-]{20,}$'));
    assert.strictEqual(shown[1], '<iframe src="' + link + '" width="800" height="400" style="border:0"></iframe>');
    assert.strictEqual(shown[2], link + '.svg');
    assert.ok((await page.textContent('.dialog .dash-link-box')).startsWith('This link is shown once.'));
    await page.waitForSelector('.dialog .dash-embed');
    assert.match(await page.textContent('.dialog .dash-embed'), /^p2 single made by admin \d{4}-\d\d-\d\d \d\d:\d\d UTC · 0 draws/);
    await axe('the dialog with a new link');
    // A visitor who never signed in.
    const pageAnswer = await fetch(link);
    assert.strictEqual(pageAnswer.status, 200);
    assert.match(pageAnswer.headers.get('content-type'), /^text\/html/);
    const image = await fetch(link + '.svg');
    assert.strictEqual(image.status, 200);
    assert.match(image.headers.get('content-type'), /^image\/svg\+xml/);
    assert.ok((await image.text()).startsWith('<svg'));
    await page.keyboard.press('Escape');
    await openSharing();
    await page.waitForSelector('.dialog .dash-embed');
    assert.match(await page.textContent('.dialog .dash-embed'), /· 1 draw, last \d{4}-\d\d-\d\d \d\d:\d\d UTC/);
    assert.ok(!(await page.textContent('.dialog')).includes(link.split('/embed/')[1]), 'the token is shown once');
    assert.ok(await page.$eval('.dialog .dash-link-box', (n) => n.hidden));
    const asked = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.click('.dialog .dash-embed button:text-is("Revoke")');
    await page.waitForSelector('.dialog .dash-embeds li:text-is("No embed links.")');
    assert.deepStrictEqual(asked, ['Revoke this link? Pages that show it will show an error.']);
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
    assert.strictEqual((await fetch(link)).status, 404);
    await page.keyboard.press('Escape');
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.click('.dash-editbar button:text-is("Cancel")');
    await page.waitForFunction((id) => location.hash === '#dashboards/' + id, runs.id);
    page.removeAllListeners('dialog');

    // Adding a search result: the first type from the result's shape.
    const added = [];
    for (const [query, want] of [['index=web', 'table'], [times3, 'area']]) {
      const answered = page.waitForResponse((a) => a.request().method() === 'POST' && (a.request().postData() || '').includes(JSON.stringify(query)));
      await page.goto(base + '/#q=' + encodeURIComponent(query) + '&earliest=-24h&latest=now');
      await answered;
      await page.waitForTimeout(300);
      await page.waitForSelector('button:text-is("Add to a dashboard")');
      await page.click('button:text-is("Add to a dashboard")');
      await page.waitForSelector('.dialog select[aria-label="Visualization"]');
      assert.strictEqual(await page.inputValue('.dialog select[aria-label="Visualization"]'), want, query);
      await axe('the add dialog');
      await page.selectOption('.dialog select[aria-label="Dashboard"]', '');
      await page.fill('.dialog input[aria-label="Dashboard title"]', 'From search ' + want);
      await page.click('.dialog button:text-is("Add")');
      await page.waitForFunction(() => /^#dashboards\/./.test(location.hash));
      added.push(await page.evaluate(() => location.hash));
    }
    await settle();
    // The page may still show the dashboard it drew before until the new one's
    // answer is drawn: wait for that, then read it.
    await page.waitForFunction(() => (document.querySelector('.dash-title') || {}).textContent === 'From search area')
      .catch(() => {});
    assert.strictEqual(await page.textContent('.dash-title'), 'From search area');

    // Imports: not JSON, no title, and a built-in's export.
    const alerts = [];
    page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
    await page.goto(base + '/#dashboards?all=1');
    await page.waitForSelector('.dash-card');
    const builtin = (await call('GET', '/api/dashboards')).body.dashboards.find((d) => d.builtin);
    const exported = (await call('GET', '/api/dashboards/' + builtin.id)).body.dashboard;
    for (const [name, content] of [['a.json', 'not json'], ['b.json', '{"panels": []}'], ['c.json', JSON.stringify(exported)]]) {
      // The file is read after the change: a refused one is done with once its alert came.
      const seen = alerts.length;
      await page.setInputFiles('input[type=file]', {name, mimeType: 'application/json', buffer: Buffer.from(content)});
      if (name === 'c.json') break;
      await lib.waitUntil(() => alerts.length > seen, 'the alert for ' + name);
    }
    assert.deepStrictEqual(alerts.slice(0, 2), ['That file is not JSON.', 'That file is not a dashboard: it has no title.']);
    await page.waitForFunction((id) => location.hash.startsWith('#dashboards/') && location.hash !== '#dashboards/' + id, builtin.id);
    const importedId = decodeURIComponent((await page.evaluate(() => location.hash)).split('/')[1]);
    assert.notStrictEqual(importedId, builtin.id);
    assert.strictEqual((await call('GET', '/api/dashboards/' + importedId)).body.dashboard.title, exported.title);

    // A base that fails shows on each of its panels; a theme change redraws
    // without a search; address inputs the dashboard lacks are dropped.
    await page.goto(base + '/#dashboards/' + broken.id + '?in.nope=1');
    await settle();
    const errs = await page.$$eval('.dash-error', (ns) => ns.map((n) => n.textContent));
    assert.strictEqual(errs.length, 2, JSON.stringify(errs));
    assert.strictEqual(errs[0], errs[1]);
    assert.ok(/nosuchcommand/.test(errs[0]), errs[0]);
    await page.goto(base + '/#dashboards/' + drawing.id + '?in.nope=1&in.pick=b');
    await settle();
    await page.click('button[aria-label="More"]');
    assert.strictEqual(await page.getAttribute('a:text-is("Download SVG")', 'href'), '/api/dashboards/' + drawing.id + '/export?format=svg&in.pick=b');
    await page.click('button[aria-label="More"]');
    mark = requests.length;
    await page.evaluate(() => window.Orvanel.setTheme(window.Orvanel.theme() === 'dark' ? 'light' : 'dark'));
    await page.waitForTimeout(300);
    assert.strictEqual(requests.slice(mark).filter((q) => isSearch(q.url)).length, 0, 'a theme change searches nothing');
    assert.strictEqual((await chart('pie12')).series[0].n, 11);
    await axe('the view in the other theme');
    // Below 760 pixels the grid is one column.
    await page.setViewportSize({width: 700, height: 900});
    await page.waitForFunction(() => window.OrvanelDashboardsCore.current().grid.getColumn() === 1);
    const widths = await page.$$eval('.grid-stack-item', (ns) => [...new Set(ns.map((n) => Math.round(n.getBoundingClientRect().width)))]);
    assert.strictEqual(widths.length, 1, 'every panel as wide as the page: ' + widths);
    await axe('the narrow view');
    await page.setViewportSize({width: 1440, height: 900});

    // A built-in over the sample: each panel's title shows whole beside the
    // note of its run.
    await page.goto(base + '/#dashboards/orvanel-web-access?earliest=1793491200&latest=1793750400');
    await settle();
    const cut = await page.$$eval('.dash-panel-title', (ns) => ns.filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent));
    assert.deepStrictEqual(cut, [], 'titles cut short');

    // An account without dashboards.share saves private dashboards only.
    assert.strictEqual((await call('POST', '/api/users', {name: 'ann', role: 'user', password: 'first passphrase for ann 1'})).status, 201);
    // The open page's own requests would meet the switch between accounts and answer 401.
    await page.goto('about:blank');
    await call('POST', '/api/auth/logout', {});
    await signIn(context, base, 'first passphrase for ann 1', 'ann');
    await page.goto(base + '/#dashboards/new');
    await page.reload();
    await page.waitForSelector('.dash-editbar');
    const priv = await page.$eval('.dash-editbar .dash-switch input', (n) => ({checked: n.checked, disabled: n.disabled}));
    assert.deepStrictEqual(priv, {checked: true, disabled: true});
    await page.fill('input[aria-label="Dashboard title"]', 'Ann board');
    await page.click('button:text-is("Save")');
    await page.waitForFunction(() => /^#dashboards\/ann-board/.test(location.hash));
    assert.strictEqual((await call('GET', '/api/dashboards/ann-board')).body.dashboard.private, true);
    // Without dashboards.share no link can be made (once the page holds the
    // saved dashboard it moved to).
    await page.waitForFunction(() => { const c = window.OrvanelDashboardsCore.current(); return c && c.saved; });
    await page.evaluate(() => { const c = window.OrvanelDashboardsCore.current(); window.OrvanelDashboardsEditor.sharing(c); });
    const makeLink = await page.waitForSelector('.dialog button:text-is("Make a link")');
    assert.ok(await makeLink.isDisabled());
    assert.strictEqual(await makeLink.getAttribute('title'), 'Making a link needs the dashboards.share capability');
    await axe('the dialog without share');
    await page.keyboard.press('Escape');

    // Off to the list as the editor's save answers: the list stays, and the
    // answer neither takes the address back nor opens the dashboard over it.
    await page.evaluate(() => { location.hash = '#dashboards/ann-board/edit'; });
    await page.waitForSelector('.dash-editbar');
    await page.fill('input[aria-label="Dashboard title"]', 'Ann board, renamed');
    await lib.awayOnNext(page, 'PUT', '#dashboards?all=1');
    await page.click('button:text-is("Save")');
    await lib.stayedAway(page, '#dashboards?all=1', '.dash-list-head');
    assert.strictEqual(await page.locator('.dash-editbar').count(), 0, 'the editor is drawn over the list');
    assert.strictEqual((await call('GET', '/api/dashboards/ann-board')).body.dashboard.title, 'Ann board, renamed');

    await noHarm('the end');
    assert.deepStrictEqual(problems, []);
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
