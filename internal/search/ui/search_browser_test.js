#!/usr/bin/env node
// The search page in real Chromium against the built engine over the
// synthetic sample, signed in as the first administrator: the welcome and
// its starters, an events search with its timeline (All time spanning the
// events) and fields, a field's term added before the first pipe, a
// timeline bar zooming the range, a chart of two by-fields labelled by both,
// a stats grid with its charts, a timechart line, 61 category rows without a
// chart, Cancel, a job's link, Share and the CSV download, the History and
// All data tabs, and events whose text is
// markup drawn as text. Screenshots of each view, light and dark, go to
// ORVANEL_TEST_SHOTS when it is set.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/search/ui/search_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';

const {chQuery} = lib;

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-search-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const db = 'search_page_' + process.pid;
  await chQuery('DROP DATABASE IF EXISTS ' + db);
  await chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const now = new Date();
  const at = (m) => new Date(now.getTime() - m * 60000).toISOString().replace('T', ' ').replace('Z', '');
  const hostile = [];
  for (let i = 0; i < 3; i++) {
    hostile.push(JSON.stringify({_time: at(3 + i), _indextime: at(3 + i), index: 'web', host: HOSTILE, source: '</script>',
      sourcetype: 'access', _raw: 'GET /' + HOSTILE + ' </script><script>window.__owned=2</script> a|b',
      fields: {note: HOSTILE, status: 200}}));
  }
  await chQuery('INSERT INTO ' + db + '.events FORMAT JSONEachRow\n' + hostile.join('\n'));
  // 61 categories for the grid without a chart.
  const cats = [];
  for (let i = 0; i < 61; i++) {
    cats.push(JSON.stringify({_time: at(30), _indextime: at(30), index: 'cats', host: 'c' + i, source: 's',
      sourcetype: 'cat', _raw: 'cat ' + i, fields: {}}));
  }
  await chQuery('INSERT INTO ' + db + '.events FORMAT JSONEachRow\n' + cats.join('\n'));

  const port = await lib.freePort();
  const base = lib.baseURL(port);
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.leaveOnAnswer(context);
    await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('dialog', (d) => d.accept());
    // A refused answer is listed once its body is read, which can be after
    // its request has finished: `reading` holds the reads not done yet.
    const reading = new Set();
    page.on('response', (r) => {
      if (r.status() < 400) return;
      const read = r.text().catch(() => '').then((t) => { problems.push('answer ' + r.status() + ' ' + r.url() + ' ' + t); });
      reading.add(read);
      read.finally(() => reading.delete(read));
    });
    await page.addInitScript(() => {
      // What Share copies, kept for the test.
      if (navigator.clipboard) {
        navigator.clipboard.writeText = (t) => { window.__copied = t; return Promise.resolve(); };
      }
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__csp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
      });
    });
    const shoot = (name) => lib.themeShots(page, {pause: 150, path: (w, t) => path.join(shots, name + '-' + t + '.png')});
    const searchFor = async (q) => {
      await page.fill('#search-query', q);
      await page.press('#search-query', 'Enter');
      await page.waitForFunction(() => !document.querySelector('#search-go').disabled);
    };

    // The welcome with its starters.
    await page.goto(base + '/', {waitUntil: 'load'});
    await page.waitForSelector('#welcome-starters .starter');
    const starters = await page.$$eval('#welcome-starters .starter code', (n) => n.map((x) => x.textContent));
    assert.ok(starters.some((s) => /^index=/.test(s)), 'starters from the data: ' + starters);
    assert.ok(starters.includes('index=* | stats count by index, sourcetype'), starters.join(' / '));
    await shoot('welcome');

    // index=web: 100 events, Show 100 more, the timeline, core and common fields.
    await page.selectOption('#search-range', 'all');
    await searchFor('index=web');
    await page.waitForSelector('#events .event');
    assert.strictEqual(await page.$$eval('#events .event', (n) => n.length), 100);
    assert.match(await page.textContent('#events-more'), /^Show 100 more \(100 of \d+ shown\)/);
    assert.ok(await page.$('#search-timeline svg rect'), 'a timeline');
    // All time spans the events, not 1970 to now in months.
    const tlNote = await page.textContent('#search-timeline .muted');
    assert.match(tlNote, /^\d+ buckets of /);
    assert.doesNotMatch(tlNote, /buckets of 30d/, tlNote);
    assert.ok(!(await page.$$eval('#search-timeline svg text', (n) => n.map((t) => t.textContent))).some((t) => /^1970|^01\/01/.test(t)));
    assert.ok(await page.$('#fields-core [data-field=host]'), 'core fields');
    assert.ok(await page.$('#fields-common .field-row'), 'common fields');
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined, 'no markup ran');
    assert.ok(await page.$$eval('.event-raw', (n) => n.some((x) => x.textContent.includes('<img src=x'))), 'raw drawn as text');
    assert.strictEqual(await page.$$eval('#events img', (n) => n.length), 0);
    await shoot('events');
    await page.click('#events-more');
    assert.strictEqual(await page.$$eval('#events .event', (n) => n.length), 200);

    // A named index with nothing says it may not be there.
    await searchFor('index=nosuchindex');
    await page.waitForSelector('#search-status div.small:has-text("nosuchindex")');
    assert.strictEqual(await page.textContent('#search-status div.small:has-text("nosuchindex")'),
      'The index nosuchindex does not exist or has no events in this range.');
    await searchFor('index=web');
    await page.waitForSelector('#events .event');

    // The hostile host, clicked, becomes a quoted term before the first pipe.
    await page.fill('#search-query', 'index=web | head 5');
    await page.evaluate(() => {}); // the ran query is still index=web
    const hostButton = await page.$('.event-term[data-field=host]');
    const hostValue = await hostButton.evaluate((b) => b.lastChild.textContent);
    await hostButton.click();
    await page.waitForFunction(() => !document.querySelector('#search-go').disabled);
    const q = await page.inputValue('#search-query');
    assert.ok(q.startsWith('index=web host='), q);
    assert.ok(hostValue.includes('<img') ? q.includes('"<img src=x onerror=\\"window.__owned=1\\">"') : true, q);
    await shoot('events-host');

    // A timeline bar zooms the range.
    await searchFor('index=web');
    await page.locator('#search-timeline rect').last().click({force: true});
    await page.waitForFunction(() => !document.querySelector('#search-go').disabled);
    assert.strictEqual(await page.inputValue('#search-range'), 'custom');
    assert.match(await page.inputValue('#search-earliest'), /^\d{4}-\d\d-\d\dT/);

    // Two by-fields: each bar is labelled by both.
    await page.selectOption('#search-range', 'all');
    await searchFor('index=web | stats count by host, sourcetype');
    await page.waitForSelector('[data-chart=column]');
    await page.click('[data-chart=column]');
    await page.waitForSelector('#chart canvas');
    const cats = await page.evaluate(() => window.echarts.getInstanceByDom(document.querySelector('#chart')).getOption().xAxis[0].data);
    assert.ok(cats.length > 1 && cats.every((c) => / \/ /.test(c)), cats.join(', '));
    assert.strictEqual(new Set(cats).size, cats.length, 'no two bars read alike');

    // stats by host: the grid with bars, and Column, Bar and Pie.
    await searchFor('index=web | stats count by host');
    await page.waitForSelector('[data-chart=pie]');
    for (const k of ['column', 'bar', 'pie']) assert.ok(await page.$('[data-chart=' + k + ']'), k);
    await page.click('[data-view=grid]');
    await page.waitForSelector('#grid .cell-bar');
    await shoot('grid');
    await page.click('[data-chart=pie]');
    await page.waitForSelector('#chart canvas');
    await shoot('pie');

    // timechart: a line.
    await page.selectOption('#search-range', 'custom');
    await page.fill('#search-earliest', '-60d');
    await page.fill('#search-latest', '');
    await searchFor('index=web | timechart span=1h count by host');
    assert.ok(await page.isHidden('#search-error'), await page.textContent('#search-error'));
    await page.waitForSelector('#chart canvas');
    assert.strictEqual(await page.getAttribute('[data-chart=line]', 'class'), 'btn btn-primary');
    await shoot('timechart');

    // 61 category rows open without a chart.
    await searchFor('index=cats | stats count by host');
    await page.waitForSelector('#grid');
    assert.strictEqual(await page.$('#chart'), null);
    assert.strictEqual(await page.$$eval('#grid tbody tr', (n) => n.length), 61);

    // A slow search shows Running; Cancel deletes its job. The job is
    // asked not to wait and its polls are held back, so that it still runs
    // on the page when Cancel is pressed.
    await page.route('**/api/v1/jobs', (r) => {
      if (r.request().method() !== 'POST') return r.continue();
      const body = JSON.parse(r.request().postData());
      body.wait_s = 0;
      return r.continue({postData: JSON.stringify(body)});
    });
    await page.route('**/api/v1/jobs/*?wait=2', (r) => setTimeout(() => r.continue().catch(() => {}), 4000));
    const heldPolls = new Set();
    const polled = (q) => heldPolls.delete(q);
    const polling = (q) => { if (/\/api\/v1\/jobs\/[^/?]+\?wait=2$/.test(q.url())) heldPolls.add(q); };
    page.on('request', polling);
    page.on('requestfinished', polled);
    page.on('requestfailed', polled);
    await page.fill('#search-query', 'index=* | stats count by host, sourcetype');
    await page.press('#search-query', 'Enter');
    await page.waitForSelector('#search-progress');
    assert.match(await page.textContent('#search-progress'), /^(Running|Queued)/);
    const slow = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
    await page.click('#search-progress button');
    await page.waitForFunction(() => document.querySelector('#search-status').textContent === 'search cancelled');
    assert.ok(!(await page.isDisabled('#search-go')));
    await page.unroute('**/api/v1/jobs');
    await page.unroute('**/api/v1/jobs/*?wait=2');
    assert.strictEqual(slow.get('job'), null, 'a job still running is not in the address');
    // The poll held back answers 404 once the job is gone: expected. Chrome
    // reports the 404 as the answer arrives, before the request ends.
    await lib.waitUntil(() => heldPolls.size === 0, 'the held-back polls to be answered');
    await Promise.all([...reading]);
    page.off('request', polling);
    page.off('requestfinished', polled);
    page.off('requestfailed', polled);
    for (let i = problems.length - 1; i >= 0; i--) {
      if (/no such job|status of 404/.test(problems[i])) problems.splice(i, 1);
    }

    // An address with a job shows its rows without a new job.
    await page.selectOption('#search-range', 'all');
    await searchFor('index=web');
    const link = await page.evaluate(() => location.href);
    assert.ok(/job=/.test(link), link);
    let posted = 0;
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/v1/jobs')) posted++; });
    await page.goto('about:blank');
    await page.goto(link, {waitUntil: 'load'});
    await page.waitForSelector('#events .event');
    assert.strictEqual(await page.$$eval('#events .event', (n) => n.length), 100);
    assert.strictEqual(posted, 0, 'no job posted for a link');
    const jobId = new URLSearchParams(new URL(link).hash.slice(1)).get('job');

    // Share copies the link and marks the result shared.
    await page.click('#search-status button:has-text("Share")');
    await page.waitForSelector('#search-status .chip:has-text("shared")');
    const copied = await page.evaluate(() => window.__copied);
    assert.ok(copied && copied.includes('/#earliest=') && copied.includes('job=' + jobId), 'copied: ' + copied);

    // CSV downloads every row of the job: a header and one record a row.
    const view = await context.request.get(base + '/api/v1/jobs/' + jobId);
    const total = (await view.json()).job.result.count;
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("CSV")')]);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    let records = 0, quoted = false;
    for (let i = 0; i < csv.length; i++) {
      if (csv[i] === '"') quoted = !quoted;
      else if (csv[i] === '\n' && !quoted) records++;
    }
    assert.ok(total > 100, 'a result of more than one page: ' + total);
    assert.strictEqual(records, total + 1, 'csv records');
    assert.ok(csv.startsWith('_time,'), csv.slice(0, 80));

    // History and All data.
    await page.click('#side-tab-history');
    await page.waitForSelector('#history-list .history-entry');
    await shoot('history');
    await page.click('#side-tab-data');
    await page.waitForSelector('#data-list .data-index');
    const names = await page.$$eval('#data-list .data-index', (n) => n.map((x) => x.getAttribute('data-index')));
    assert.ok(names.includes('web'), names.join(','));
    await shoot('data');

    // A search that ends after the analyst went on to another page leaves
    // that page's address alone: its first rows are held until then.
    let release, heldAsked;
    const held = new Promise((r) => { release = r; });
    const asked = new Promise((r) => { heldAsked = r; });
    await page.route('**/api/v1/jobs/*/results?offset=0*', async (r) => {
      heldAsked();
      await held;
      await r.continue().catch(() => {});
    });
    await page.fill('#search-query', 'index=web | head 3');
    await page.press('#search-query', 'Enter');
    await asked;
    await page.evaluate(() => { location.hash = '#jobs'; });
    await page.waitForSelector('#jobs-table');
    release();
    await page.waitForFunction(() => !document.querySelector('#search-go').disabled);
    assert.strictEqual(await page.evaluate(() => location.hash), '#jobs', 'the ended search kept out of the address');
    await page.unroute('**/api/v1/jobs/*/results?offset=0*');
    // So does one whose rows come as the analyst goes, the address changed
    // and the jobs page not drawn yet.
    await lib.awayOnNext(page, 'GET', '#jobs', '/results?offset=0');
    await page.evaluate(() => { location.hash = '#q=' + encodeURIComponent('index=web | head 2'); });
    await lib.stayedAway(page, '#jobs', '#jobs-table');

    // The indexes page: the cards, a refused name, and a new index.
    await page.goto(base + '/#settings/indexes', {waitUntil: 'load'});
    await page.waitForSelector('#index-cards .index-card[data-index=web]');
    await shoot('indexes');
    await page.click('text=Create index');
    await page.fill('#index-name', '_x');
    await page.click('#index-create-go');
    assert.strictEqual(await page.textContent('#index-name-problem'), "Names that start with _ are the platform's own.");
    await page.fill('#index-name', 'firewall');
    await page.fill('#index-description', 'edge firewalls');
    await shoot('indexes-create');
    await page.click('#index-create-go');
    await page.waitForSelector('#index-cards .index-card[data-index=firewall]');
    assert.match(await page.textContent('.index-card[data-index=firewall]'), /Waiting for its first event/);

    // The jobs page lists the page's jobs.
    await page.click('#nav-jobs');
    await page.waitForSelector('#jobs-table tbody tr');
    assert.match(await page.textContent('#jobs-table'), /index=web/);
    assert.ok(await page.$('#jobs-table .chip:has-text("shared")'), 'the shared badge');
    await shoot('jobs');

    // The limits page: Running now, and "10s" and "0" refused in the form.
    await page.goto(base + '/#settings/limits', {waitUntil: 'load'});
    await page.waitForSelector('#limits-running');
    assert.match(await page.textContent('#limits-running'), /Running now/);
    for (const bad of ['10s', '0']) {
      await page.fill('#limits-form input[name=ORVANEL_SEARCH_TIMEOUT]', bad);
      await page.click('#limits-save');
      assert.strictEqual(await page.textContent('#limits-out'), 'Some values are not whole numbers above 0.');
    }
    await page.fill('#limits-form input[name=ORVANEL_SEARCH_TIMEOUT]', '');
    await page.click('#limits-save');
    assert.strictEqual(await page.textContent('#limits-out'), 'Nothing changed.');
    await shoot('limits');

    const csp = await page.evaluate(() => window.__csp);
    assert.deepStrictEqual(csp, [], 'no content-security-policy violation');
    await Promise.all([...reading]);
    assert.deepStrictEqual(problems, [], 'no page error');
    console.log('screenshots in ' + shots);
  } finally {
    if (context) await context.close();
    const code = await lib.stopEngine(engine.child);
    await chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
    if (code !== 0) console.error(engine.log.join(''));
    if (!process.env.ORVANEL_TEST_SHOTS) fs.rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, problems);
