#!/usr/bin/env node
// The Summaries page in real Chromium against the built engine over the
// ClickHouse stand-in, with three days of web events: the derived texts, a
// stats result on the search page made into a summary through "Summarize"
// and the form's live check, the new summary's page polled while its
// backfill runs until "Backfilled", a later search read from it with its
// badge and "Read the events instead", the backfill dialog's days, the
// rebuild and delete dialogs' typed names, the edit dialog's look-back,
// Speed this up's days, retention and bucket renames, a name refused on the
// page, narrow screens, and screenshots of each view light and dark at
// 1440, 1100 and 700 pixels (taken when ORVANEL_TEST_SHOTS is set).
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/summary/ui/summaries_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-summaries-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const db = lib.uniqueName('summaries_page_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  // Three days of web events ending now, 12,000 of them: four statuses over
  // six hosts.
  const now = Date.now(), from = now - 3 * 86400000, n = 12000;
  await lib.chQuery('INSERT INTO ' + db + '.events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) ' +
    "SELECT t, t, 'web', concat('web-', toString(number % 6)), '/var/log/web.log', 'access', concat('GET /p/', toString(number % 50)), " +
    "CAST(concat('{\"status\":', toString(arrayElement([200, 200, 404, 500], (number % 4) + 1)), '}'), 'JSON') " +
    'FROM (SELECT number, fromUnixTimestamp64Milli(toInt64(' + from + ' + intDiv(number * ' + (now - from - 120000) + ', ' + n + ")), 'UTC') AS t FROM numbers(" + n + '))');

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  // Buckets settle in 10 s rather than two minutes: the backfill below
  // waits for its last buckets to settle.
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_TEST_SUMMARY_SETTLE: '10s'}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1440, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const headers = {'X-Orvanel-Client': 'web'};
    const apiPost = async (p, data) => {
      const r = await context.request.post(base + p, {headers, data});
      const body = await r.json().catch(() => ({}));
      return {status: r.status(), body};
    };

    // Summaries made through the API: a roll-up, and one with a 30-minute
    // look-back whose description is markup.
    let r = await apiPost('/api/summaries', {name: 'web_hosts_1h', query: 'index=web | timechart span=1h count by host', span: '1h',
      mode: 'rollup', backfill_days: 7, retention_days: 400});
    assert.strictEqual(r.status, 201, JSON.stringify(r.body));
    const rollup = r.body.summary;
    r = await apiPost('/api/summaries', {name: 'web_late_5m', description: HOSTILE, query: 'index=web | stats count by host', span: '5m',
      look_back_minutes: 30, retention_days: 90});
    assert.strictEqual(r.status, 201, JSON.stringify(r.body));
    const lateOne = r.body.summary;

    const page = context.pages()[0] || await context.newPage();
    const requests = [];
    // Chromium logs each answer of 400 or more; the refused second
    // backfill is one the test asks for (its sentence is checked).
    await lib.watchPage(page, problems, [/Failed to load resource: the server responded with a status of 400/], {notFound: true});
    page.on('request', (q) => requests.push({method: q.method(), url: q.url(), body: q.postData()}));
    await page.addInitScript(() => {
      if (navigator.clipboard) navigator.clipboard.writeText = (t) => { window.__copied = t; return Promise.resolve(); };
    });
    const shoot = (name) => lib.themeShots(page, {widths: [1440, 1100, 700], pause: 120,
      path: (w, t) => path.join(shots, name + '-' + w + '-' + t + '.png')});
    // The accessibility pass over the view shown.
    const axeCheck = lib.axeChecker(page);
    const axeChecked = [];
    const axe = async (name) => { if (await axeCheck(name)) axeChecked.push(name); };
    const posts = (re) => requests.filter((q) => q.method !== 'GET' && re.test(q.url));

    // First the summary made from the search page, whose newest buckets
    // take minutes to close: the other views are checked while it fills.
    // The search page: a stats result of the events offers Summarize.
    await page.goto(base + '/', {waitUntil: 'load'});
    // The address runs the search; a second run started from the form
    // would draw the status line again, and a click on the first line's
    // link could land where that link no longer is.
    await page.goto(base + '/#q=' + encodeURIComponent('index=web | stats count by status') + '&earliest=-3d&latest=now');
    await page.waitForSelector('#search-summarize');
    assert.strictEqual(await page.inputValue('#search-query'), 'index=web | stats count by status');
    await page.click('#search-summarize');
    await page.waitForSelector('#summary-query');
    assert.strictEqual(await page.inputValue('#summary-query'), 'index=web | stats count by status');
    await page.waitForFunction(() => /Ready to summarize\./.test(document.querySelector('#summary-verdict').textContent));
    const chips = await page.$$eval('#summary-verdict .chip', (c) => c.map((x) => x.textContent));
    assert.deepStrictEqual(chips, ['stats', 'filled live by a materialized view']);
    assert.match(await page.getAttribute('#summary-name', 'placeholder'), /^web_/);
    await shoot('form');
    await axe('the form');

    // A name that starts with a digit is refused on the page, nothing sent.
    const made0 = posts(/\/api\/summaries$/).length;
    await page.fill('#summary-name', '9web');
    await page.click('#summary-make');
    assert.strictEqual(await page.textContent('#summary-made'), 'Start with a letter; letters, digits, _ . and - only.');
    assert.strictEqual(posts(/\/api\/summaries$/).length, made0);

    // Typing 40 characters sends at most two checks.
    const checks0 = posts(/\/api\/summaries\/check$/).length;
    await page.fill('#summary-query', '');
    await page.type('#summary-query', 'index=web status>=400 | stats count by h', {delay: 40});
    await page.waitForFunction(() => /Ready to summarize|cannot be summarized/.test(document.querySelector('#summary-verdict').textContent));
    assert.ok(posts(/\/api\/summaries\/check$/).length - checks0 <= 2, 'checks while typing: ' + (posts(/\/api\/summaries\/check$/).length - checks0));
    // A trailing command: the kept part, and "Use the summarized part".
    await page.fill('#summary-query', 'index=web | stats count by status | sort - count');
    await page.waitForSelector('#summary-use-part');
    await page.click('#summary-use-part');
    await page.waitForFunction(() => document.querySelector('#summary-query').value === 'index=web | stats count by status');
    // The verdict of the shorter search, not the one still shown from the
    // longer (which offers the button): an estimate asked before the new
    // check answers is dropped by it.
    await page.waitForFunction(() => /Ready to summarize\./.test(document.querySelector('#summary-verdict').textContent) &&
      !document.querySelector('#summary-use-part'));
    await page.click('#summary-estimate-go');
    await page.waitForSelector('#estimate-out');
    assert.match(await page.textContent('#estimate-out'), /\u00d7 fewer rows to read over the range|Not measured: |no events in the last day/);

    // Make summary: the new summary's page, polled until its backfill ends.
    // Minute buckets: the backfill ends once the bucket its view starts at
    // has closed, up to one span after now.
    await page.fill('#summary-name', 'web_status_1m');
    await page.selectOption('#summary-span', '1m');
    await page.selectOption('#summary-days', '7');
    await page.click('#summary-make');
    await page.waitForFunction(() => /^#summaries\/[^n]/.test(location.hash));
    const madeBody = JSON.parse(posts(/\/api\/summaries$/).pop().body);
    assert.deepStrictEqual([madeBody.name, madeBody.span, madeBody.backfill_days, madeBody.from, madeBody.query],
      ['web_status_1m', '1m', 7, 'search', 'index=web | stats count by status']);
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).replace('#summaries/', ''));
    await page.waitForSelector('.sum-coverage');
    await shoot('summary-backfilling');
    const polls = () => requests.filter((q) => q.method === 'GET' && q.url.endsWith('/api/summaries/' + id)).length;
    const filled = () => page.$$eval('.sum-bar-large rect.sum-bar-filled', (rs) => rs.reduce((t, r) => t + Number(r.getAttribute('width')), 0));
    const gets0 = polls();
    await page.waitForFunction(() => document.querySelector('#summary-backfill') || document.querySelector('#summary-backfilled'));
    const width0 = await filled();
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the page polls while the backfill runs')), lib.deadlineMs);
      const seen = () => {
        if (polls() < gets0 + 2) return;
        clearTimeout(timer);
        page.off('request', seen);
        resolve();
      };
      page.on('request', seen);
      seen();
    });

    await page.goto(base + '/#summaries');
    await page.waitForSelector('#summary-table');

    // The derived texts.
    const texts = await page.evaluate(() => {
      const T = window.OrvanelSummaries.texts;
      const future = new Date(Date.now() + 3 * 3600000);
      future.setSeconds(0, 0);
      const hm = String(future.getHours()).padStart(2, '0') + ':' + String(future.getMinutes()).padStart(2, '0');
      return {
        lag: [0, 45, 5399, 5400, 36000, 172800].map(T.lag),
        reach: [T.reach(''), T.reach('0001-01-01T00:00:00Z'), T.reach(future.toISOString()) === 'starts ' + hm,
          T.reach(new Date(Date.now() - 2 * 86400000 - 3600000).toISOString()), T.reach(new Date(Date.now() - 40 * 86400000).toISOString())],
        late: [T.late(30, 'view').text, T.late(undefined, 'rollup').text, T.late(0, 'view').text, T.late(1440, 'rollup').detail],
        names: ['index=web status>=500', '500 errors', '', 'A'.repeat(60)].map(T.suggestName),
        bucket: [T.withBucket('errors_5m', '1h'), T.withBucket('errors', '1h'), T.withBucket('web_2d', '5m')],
        days: [0, '', 5000, 'x', 12].map(T.clampDays),
        share: [
          window.OrvanelSummaries.share({covered: [{from: 0, to: 50}]}, 0, 100),
          window.OrvanelSummaries.share({covered: [{from: -500, to: 50}, {from: 90, to: 900}]}, 0, 100),
          window.OrvanelSummaries.share({covered: [{from: 0, to: 50}]}, 100, 100),
          window.OrvanelSummaries.share({covered: [{from: '2026-01-01T00:00:00Z', to: '2026-01-02T00:00:00Z'}]}, '2026-01-01T00:00:00Z', '2026-01-05T00:00:00Z')],
      };
    });
    assert.deepStrictEqual(texts.lag, ['none', '45 s', '90 min', '1.5 h', '10 h', '2 days']);
    assert.deepStrictEqual(texts.reach, ['nothing yet', 'nothing yet', true, '2.0 days', '40 days']);
    assert.deepStrictEqual(texts.late, ['Up to 30 min late', 'Up to 1 hour late', 'Not added', 'added to the buckets rolled up and backfilled']);
    assert.deepStrictEqual(texts.names, ['index_web_status_500', 's_500_errors', 'summary', 'a'.repeat(48)]);
    assert.deepStrictEqual(texts.bucket, ['errors_1h', 'errors_1h', 'web_5m']);
    assert.deepStrictEqual(texts.days, [1, 1, 3660, 1, 12]);
    assert.deepStrictEqual(texts.share, [50, 60, 100, 25]);

    // The list: the three summaries.
    assert.deepStrictEqual(await page.$$eval('#summary-table .sum-name', (a) => a.map((x) => x.textContent)), ['web_hosts_1h', 'web_late_5m', 'web_status_1m']);
    assert.match(await page.textContent('#summary-count'), /^3 summaries$/);
    await page.fill('#summary-filter', 'timechart');
    assert.deepStrictEqual(await page.$$eval('#summary-table .sum-name', (a) => a.map((x) => x.textContent)), ['web_hosts_1h']);
    assert.strictEqual(await page.textContent('#summary-count'), '1 of 3');
    await page.fill('#summary-filter', 'nothing like it');
    assert.match(await page.textContent('#summary-table'), /No summary matches\./);
    await page.fill('#summary-filter', '');
    assert.ok(await page.$eval('#summary-table svg.sum-bar', (s) => /^Covers /.test(s.getAttribute('aria-label'))));
    // A row's actions are made when its menu opens, once, and Escape closes it.
    const actions = page.locator('#summary-table button[aria-label="Actions for web_hosts_1h"]');
    for (let i = 0; i < 2; i++) {
      await actions.click();
      assert.strictEqual(await actions.getAttribute('aria-expanded'), 'true');
      assert.deepStrictEqual(await page.$$eval('#summary-table .sum-menu:not([hidden]) [role=menuitem] span:first-child', (a) => a.map((x) => x.textContent)),
        ['Search it', 'Backfill', 'Pause', 'Rebuild', 'Delete']);
      await page.keyboard.press('Escape');
      assert.strictEqual(await actions.getAttribute('aria-expanded'), 'false');
    }
    await page.mouse.move(0, 0);  // the row's hover colours are not the list's
    await shoot('list');
    await axe('the list');

    // Narrow screens hide Use, then Lag, then Size; at 760 rows are cards.
    const hidden = async (w) => {
      await page.setViewportSize({width: w, height: 900});
      return page.evaluate(() => ['sum-col-use', 'sum-col-lag', 'sum-col-size'].map((c) => getComputedStyle(document.querySelector('th.' + c)).display === 'none')
        .concat([getComputedStyle(document.querySelector('#summary-table thead')).display === 'none']));
    };
    assert.deepStrictEqual(await hidden(1440), [false, false, false, false]);
    assert.deepStrictEqual(await hidden(1280), [true, false, false, false]);
    assert.deepStrictEqual(await hidden(1100), [true, true, false, false]);
    assert.deepStrictEqual(await hidden(960), [true, true, true, false]);
    assert.deepStrictEqual(await hidden(760), [true, true, true, true]);
    await page.setViewportSize({width: 1440, height: 900});

    // A summary still starting fills live: the card counts it as the chip
    // does (one answer of the list, rewritten).
    await page.route('**/api/summaries?users=1', async (route) => {
      const resp = await route.fetch();
      const body = await resp.json();
      body.summaries.forEach((x) => { x.status = x.name === 'web_late_5m' ? 'starting' : 'live'; });
      await route.fulfill({response: resp, json: body});
    });
    await page.reload();
    await page.waitForSelector('#summary-table');
    const liveChip = await page.$$eval('.sum-chips .sum-chip', (b) => b.filter((x) => /^Filling live /.test(x.textContent)).map((x) => x.querySelector('.muted').textContent));
    assert.deepStrictEqual(liveChip, ['3']);
    assert.match(await page.textContent('.cards .card .muted'), /^3 filling live\.$/);
    await page.unroute('**/api/summaries?users=1');

    // A long list (the answer with each summary 150 times): the rows after
    // the first screenful come later, every one once and in order; a filter
    // typed meanwhile shows its matches alone; a row's bar has its hover
    // titles once the pointer is on the row.
    await page.route('**/api/summaries?users=1', async (route) => {
      const resp = await route.fetch();
      const body = await resp.json();
      const many = [];
      for (let i = 0; i < 150; i++) {
        body.summaries.forEach((x) => many.push(Object.assign({}, x, {id: x.id + '-' + i, name: x.name + '_' + String(i).padStart(3, '0')})));
      }
      body.summaries = many;
      await route.fulfill({response: resp, json: body});
    });
    const listed = () => page.$$eval('#summary-table .sum-name', (a) => a.map((x) => x.textContent));
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#summary-table tbody tr').length >= 450);
    const names = ['web_hosts_1h', 'web_late_5m', 'web_status_1m'].flatMap((n) => Array.from({length: 150}, (_, i) => n + '_' + String(i).padStart(3, '0')));
    assert.deepStrictEqual(await listed(), names);
    await page.hover('#summary-table tbody tr:nth-child(200) .sum-query');
    const hovers = await page.$eval('#summary-table tbody tr:nth-child(200) svg.sum-bar', (s) => ({
      label: s.querySelector(':scope > title').textContent, aria: s.getAttribute('aria-label'),
      rects: [...s.querySelectorAll('rect')].map((r) => (r.querySelector('title') || {}).textContent)}));
    assert.strictEqual(hovers.label, hovers.aria);
    assert.strictEqual(hovers.rects[0], 'Read from the events');
    assert.ok(hovers.rects.slice(1).every((t) => /^(\d{4}-\d\d-\d\d \d\d:\d\d to (now|\d{4}-\d\d-\d\d \d\d:\d\d)|its materialized view starts here|still to fill|waits for its buckets to close)$/.test(t)), hovers.rects.join(' | '));
    await page.reload();
    await page.waitForSelector('#summary-table');
    await page.fill('#summary-filter', 'web_late_5m_1');
    // The filter applies after a pause of its own: the wait is for a list
    // that no longer holds what it leaves out, however long it took.
    await page.waitForFunction(() => [...document.querySelectorAll('#summary-table .sum-name')].every((a) => a.textContent.startsWith('web_late_5m_1')),
      null);
    assert.deepStrictEqual(await listed(), names.filter((n) => n.startsWith('web_late_5m_1')));
    await page.fill('#summary-filter', '');
    await page.unroute('**/api/summaries?users=1');
    await page.reload();
    await page.waitForSelector('#summary-table');

    // The 30-minute look-back: its text, and no choice in the edit dialog.
    await page.goto(base + '/#summaries/' + encodeURIComponent(lateOne.id));
    await page.waitForSelector('#summary-late');
    assert.match(await page.textContent('#summary-late'), /Up to 30 min late: into the backfilled buckets/);
    assert.ok((await page.textContent('.sum-page')).includes(HOSTILE), 'the description drawn as text');
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined);
    await page.click('button[aria-label="Edit the name, description, sharing and retention"]');
    await page.waitForSelector('#edit-late');
    assert.strictEqual(await page.$eval('#edit-late', (s) => s.selectedIndex), -1);
    await shoot('edit-dialog');
    await axe('the edit dialog');
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.$('.dialog'), null, 'Escape closes the dialog');

    // The backfill dialog: 0, empty and 5000 days send 1, 1 and 3660.
    await page.goto(base + '/#summaries/' + encodeURIComponent(rollup.id));
    await page.waitForSelector('.sum-coverage');
    await shoot('summary-rollup');
    await axe('a summary\'s page');
    const sentDays = [];
    for (const v of ['0', '', '5000']) {
      await page.click('.page-header button:has-text("Backfill")');
      await page.waitForSelector('#backfill-go');
      await page.selectOption('.dialog select', '30');
      assert.strictEqual(await page.inputValue('#backfill-days'), '30', 'a choice fills the field');
      await page.fill('#backfill-days', v);
      if (!sentDays.length) await axe('the backfill dialog');
      const before = posts(/\/backfill$/).length;
      await page.click('#backfill-go');
      await page.waitForFunction((k) => document.querySelector('.toast') || !document.querySelector('.dialog'), before);
      const sent = posts(/\/backfill$/);
      assert.strictEqual(sent.length, before + 1);
      sentDays.push(JSON.parse(sent[sent.length - 1].body).days);
      if (await page.$('.dialog')) await page.keyboard.press('Escape');
    }
    assert.deepStrictEqual(sentDays, [1, 1, 3660]);

    // Speed this up, from a panel over 7 days and over two years.
    const speed = async (earliest) => {
      await page.evaluate((e) => window.OrvanelSummaries.speedUp({query: 'index=web status>=500 | timechart count', earliest: e, latest: 'now', title: 'errors'}), earliest);
      await page.waitForSelector('#speedup-go, .dialog .callout.state-error');
      const got = await page.evaluate(() => {
        const b = document.querySelector('#speedup-go');
        return b ? [b.getAttribute('data-days'), b.getAttribute('data-retention')] : [document.querySelector('.dialog').textContent];
      });
      return got;
    };
    assert.deepStrictEqual(await speed('-7d'), ['7', '400']);
    await shoot('speedup');
    await axe('Speed this up');
    await page.fill('#speedup-name', 'errors_5m');
    await page.selectOption('#speedup-span', '1h');
    assert.strictEqual(await page.inputValue('#speedup-name'), 'errors_1h');
    await page.fill('#speedup-name', 'errors');
    await page.selectOption('#speedup-span', '5m');
    await page.selectOption('#speedup-span', '1h');
    assert.strictEqual(await page.inputValue('#speedup-name'), 'errors_1h');
    await page.keyboard.press('Escape');
    assert.deepStrictEqual(await speed('-730d'), ['400', '400']);
    await page.keyboard.press('Escape');

    // Rebuild and delete: only the exact name enables the button.
    for (const what of ['Rebuild', 'Delete']) {
      await page.goto(base + '/#summaries/' + encodeURIComponent(rollup.id));
      await page.waitForSelector('.sum-coverage');
      await page.click('.page-header button:text-is("' + what + '")');
      await page.waitForSelector('#drop-confirm');
      await page.fill('#drop-confirm', 'WEB_HOSTS_1H');
      assert.ok(await page.$eval('#drop-go', (b) => b.disabled), what + ' stays disabled for another case');
      await page.fill('#drop-confirm', 'web_hosts_1h');
      assert.ok(!(await page.$eval('#drop-go', (b) => b.disabled)), what + ' enabled for the name');
      await shoot(what.toLowerCase() + '-dialog');
      await axe('the ' + what.toLowerCase() + ' dialog');
      if (what === 'Rebuild') { await page.keyboard.press('Escape'); continue; }
      await page.click('#drop-go');
      await page.waitForFunction(() => location.hash === '#summaries');
      await page.waitForSelector('#summary-table');
      const names = await page.$$eval('#summary-table .sum-name', (a) => a.map((x) => x.textContent));
      assert.ok(!names.includes('web_hosts_1h'), names.join(', '));
      assert.ok(names.includes('web_status_1m'), names.join(', '));
    }

    // Back on its page, the bar has grown and the backfill has ended.
    await page.goto(base + '/#summaries/' + encodeURIComponent(id));
    try {
      await page.waitForSelector('#summary-backfilled', {timeout: 600000});
    } catch (e) {
      await page.screenshot({path: path.join(shots, 'not-backfilled.png')});
      const got = await context.request.get(base + '/api/summaries/' + id, {headers});
      console.error(await got.text());
      console.error(engine.log.join('').split('\n').filter((l) => /summar/i.test(l)).slice(-40).join('\n'));
      throw e;
    }
    assert.match(await page.textContent('#summary-backfilled'), /^Backfilled \d{4}-\d\d-\d\d to /);
    assert.ok((await filled()) > width0, 'the coverage bar grew: ' + width0 + ' to ' + (await filled()));
    await shoot('summary-backfilled');

    // A later search over 3 days reads it, with its badge; "Read the events
    // instead" runs it again with summaries off.
    await page.goto(base + '/#q=' + encodeURIComponent('index=web | stats count by status') + '&earliest=-3d&latest=now');
    await page.waitForSelector('#search-query');
    await page.fill('#search-query', 'index=web | stats count by status');
    await page.press('#search-query', 'Enter');
    await page.waitForSelector('#summary-badge');
    const badge = await page.textContent('#summary-badge');
    assert.match(badge, /^From summary web_status_1m \u00b7 \d+%/);
    assert.strictEqual(await page.$('#search-summarize'), null, 'no Summarize for a result read from a summary');
    await page.click('#summary-badge button');
    await page.waitForFunction(() => /Events only/.test((document.querySelector('#summary-badge') || {}).textContent || ''));
    const rerun = requests.filter((q) => q.method === 'POST' && /\/api\/v1\/jobs$|\/api\/search$/.test(q.url)).pop();
    assert.strictEqual(JSON.parse(rerun.body).no_summary, true);

    const csp = await page.evaluate(() => window.__csp);
    assert.deepStrictEqual(csp, [], 'no content-security-policy violation');
    assert.deepStrictEqual(problems, [], 'no page error');
    console.log('screenshots in ' + shots + (axeChecked.length ? '; axe checked ' + axeChecked.join(', ') : ''));
    if (!process.env.ORVANEL_TEST_SHOTS) fs.cpSync(shots, path.join(require('os').tmpdir(), 'orvanel-summaries-shots'), {recursive: true});
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
