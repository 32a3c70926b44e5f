#!/usr/bin/env node
// Settings, Lookups in real Chromium against the built engine on the
// ClickHouse stand-in: the list with a lookup whose description, column name
// and cell are markup (shown as text), its page with "Try it" matching a
// network, How it matches (back to exact matching and to CIDR again, each
// tried), the table editor (cells, rows, columns and undo saved as a PATCH
// or the whole CSV, a draft across pages, two editors and the conflict, a
// 20,001-row table a page at a time, the leave confirmation), Replace from a file (name fixed, description kept, the check's
// replaced rows and dropped column), an empty KV store and an empty table from New lookup, a URL lookup's Fetch now and its
// failed fetch on the page and in the list, and delete from the list; the GeoIP database section: nothing loaded; the generated GeoLite2 zip sent
// through the file picker, its review (source, date, networks, attribution),
// the load with its phases and the loaded card with its message; a .mmdb
// file refused in the drop zone's status area; a file whose name is markup
// shown as text; Remove after its question; a search-only caller sees
// the rows and Try it but no write control. Screenshots of each view go to
// ORVANEL_TEST_SHOTS when it is set. No console error,
// content-security-policy violation or unexpected error answer.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/lookup/ui/lookups_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';
const {chQuery} = lib;

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-lookups-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const fixtures = path.join(dir, 'fixtures');
  execFileSync('python3', [path.join(lib.source, 'internal/geoip/testdata/gen.py'), fixtures]);
  const hostileFile = path.join(dir, HOSTILE.replace(/\//g, '_') + '.csv');
  fs.copyFileSync(path.join(fixtures, 'dbip-city.csv'), hostileFile);
  const db = 'lookups_page_' + process.pid;
  await chQuery('DROP DATABASE IF EXISTS ' + db);
  await chQuery('CREATE DATABASE ' + db);

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  // A master key, so a URL lookup's header value can be stored.
  const key = path.join(dir, 'master.key');
  fs.writeFileSync(key, '0123456789abcdef'.repeat(4) + '\n', {mode: 0o400});
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_MASTER_KEY: key}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('console', (m) => {
      // The refused .mmdb upload is an answer the page shows, not a fault.
      // The failed fetch's 502 likewise.
      // So is the refused definition of How it matches.
      const refusedRules = /400/.test(m.text()) && m.location().url.endsWith('/api/lookups/nets');
      if (m.type() === 'error' && !/422|502/.test(m.text()) && !refusedRules) problems.push('console: ' + m.text());
    });
    page.on('dialog', (d) => d.accept());
    page.on('response', async (r) => {
      if (r.status() >= 400 && !(r.status() === 422 && r.url().includes('/api/geoip/uploads')) &&
          !(r.status() === 502 && r.url().endsWith('/api/lookups/feed/fetch')) &&
          !(r.status() === 400 && r.request().method() === 'PUT' && r.url().endsWith('/api/lookups/nets'))) {
        problems.push('answer ' + r.status() + ' ' + r.url() + ' ' + (await r.text().catch(() => '')));
      }
    });
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__csp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
      });
    });
    const shoot = (name) => lib.shot(page, {path: path.join(shots, name + '.png'), fullPage: true});
    const section = '.geoip-section';

    // A lookup whose description, column names and cells are markup.
    const put = await context.request.put(base + '/api/lookups/nets', {headers: {'X-Orvanel-Client': 'web', 'Content-Type': 'application/json'},
      data: {csv: 'net,zone,<b>note</b>\n10.0.0.0/8,inside,' + '"' + HOSTILE.replace(/"/g, '""') + '"\n192.168.0.0/16,lab,x\n',
        description: HOSTILE, definition: {match_type: {net: 'cidr'}}}});
    assert.ok(put.ok(), 'the lookup: ' + (await put.text()));
    await page.goto(base + '/#settings/lookups');
    await page.waitForSelector('.lookups-card');
    const listText = await page.textContent('.lookups-page');
    assert.ok(listText.includes(HOSTILE), 'the description shows as text');
    assert.match(listText, /2 rows, 3 columns/);
    assert.match(listText, /Used by no saved search or sourcetype yet/);
    await shoot('lookups-list');
    await page.click('.lookups-card a.lookups-name');
    await page.waitForSelector('.lookups-grid');
    assert.strictEqual(await page.$$eval('.lookups-grid tbody tr', (rs) => rs.length), 2);
    assert.ok((await page.textContent('.lookups-grid')).includes(HOSTILE), 'cells show as text');
    assert.ok((await page.textContent('.lookups-grid thead')).includes('<b>note</b>'), 'column names show as text');
    assert.strictEqual(await page.$$eval('.lookups-page b', (b) => b.length), 0);
    await page.selectOption('.lookups-page select[aria-label="Field to match"]', 'net');
    await page.fill('.lookups-page input[aria-label="Value"]', '10.1.2.3');
    await page.click('.lookups-page button:has-text("Look it up")');
    await page.waitForSelector('.lookups-try-out table');
    assert.match(await page.textContent('.lookups-try-out'), /^1 row matchesnet10\.0\.0\.0\/8matchedzoneinside/);
    // The lines to copy use the column and the value; the uses are listed.
    assert.deepStrictEqual(await page.$$eval('.lookups-try-lines code', (cs) => cs.map((c) => c.textContent)),
      ['index=main | lookup nets net OUTPUT zone, <b>note</b>',
        '| makeresults | eval net="10.1.2.3" | lookup nets net OUTPUT zone, <b>note</b>']);
    assert.strictEqual(decodeURIComponent((await page.getAttribute('a:text-is("Search its rows")', 'href'))),
      '#?q=| inputlookup nets&earliest=-24h&latest=now');
    await page.waitForSelector('.lookups-uses-now :text("Used by no saved search or sourcetype yet")');
    // The CSV and JSON links download every row.
    const download = async (label) => {
      const href = await page.$eval('.lookups-page a.btn:text-is("' + label + '")', (a) => a.getAttribute('href'));
      const got = await context.request.get(base + href, {headers: {'X-Orvanel-Client': 'web'}});
      assert.strictEqual(got.status(), 200, label);
      return got.text();
    };
    assert.match(await download('CSV'), /^net,zone,<b>note<\/b>\r?\n10\.0\.0\.0\/8,inside,/);
    assert.deepStrictEqual(JSON.parse(await download('JSON')).map((r) => [r.net, r.zone, r['<b>note</b>']]),
      [['10.0.0.0/8', 'inside', HOSTILE], ['192.168.0.0/16', 'lab', 'x']]);
    await shoot('lookups-open');

    // How it matches: back to exact matching, the network no longer matches;
    // net as a network again, and it does.
    const tryNet = async (value) => {
      await page.selectOption('.lookups-page select[aria-label="Field to match"]', 'net');
      await page.fill('.lookups-page input[aria-label="Value"]', value);
      await page.press('.lookups-page input[aria-label="Value"]', 'Enter');
      await page.waitForSelector('.lookups-try-out > *');
      return page.textContent('.lookups-try-out');
    };
    assert.strictEqual(await page.inputValue('select[aria-label="How net matches"]'), 'CIDR');
    await page.click('button:has-text("Back to exact matching")');
    await page.waitForSelector('text=nets matches exact keys again.');
    assert.strictEqual(await page.inputValue('select[aria-label="How net matches"]'), '');
    assert.strictEqual(await page.$('button:has-text("Back to exact matching")'), null);
    assert.strictEqual(await tryNet('10.1.2.3'), 'No row has net = 10.1.2.3. Keys match exactly and in the same case.');
    await page.selectOption('select[aria-label="How net matches"]', 'CIDR');
    await page.click('button:has-text("Save how it matches")');
    await page.waitForSelector('text=Saved how nets matches.');
    assert.match(await tryNet('10.1.2.3'), /^1 row matchesnet10\.0\.0\.0\/8matchedzoneinside/);
    const defined = await (await context.request.get(base + '/api/lookups/nets', {headers: {'X-Orvanel-Client': 'web'}})).json();
    assert.deepStrictEqual(defined.lookup.definition, {match_type: {net: 'CIDR'}});
    // The fewest rows, a default value and matching by time go out with the
    // rules; a refusal keeps the form and says why.
    await page.fill('input[aria-label="Fewest matching rows"]', '5');
    await page.fill('input[aria-label="Default value"]', 'unknown');
    await page.click('details.lookups-timing > summary');
    await page.selectOption('select[aria-label="Time column"]', 'zone');
    await page.fill('input[aria-label="Longest distance before the event"]', '3600');
    await page.click('button:has-text("Save how it matches")');
    await page.waitForSelector('text=The matching rules were not saved: min_matches (5) is more than max_matches (1)');
    await page.fill('input[aria-label="Fewest matching rows"]', '1');
    // The first save's message is still shown, and a save draws the lookup
    // anew: wait for the new drawing of the time rules, not the old one.
    const drawn = await page.$('details.lookups-timing');
    await page.click('button:has-text("Save how it matches")');
    const timing = await page.waitForFunction((old) => {
      const d = document.querySelector('details.lookups-timing');
      return d && d !== old && d;
    }, drawn);
    await page.waitForSelector('text=Saved how nets matches.');
    const timed = await (await context.request.get(base + '/api/lookups/nets', {headers: {'X-Orvanel-Client': 'web'}})).json();
    assert.deepStrictEqual(timed.lookup.definition, {match_type: {net: 'CIDR'}, min_matches: 1, default_match: 'unknown',
      time_field: 'zone', max_offset_secs: 3600});
    assert.ok(await timing.evaluate((d) => d.open), 'set time matching shows unfolded');
    // Without a time column the time fields go as empty and 0.
    await page.selectOption('select[aria-label="Time column"]', '');
    await page.fill('input[aria-label="Fewest matching rows"]', '0');
    await page.fill('input[aria-label="Default value"]', '');
    // The first save's message is still shown: wait for this save's answer.
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/lookups/nets') && r.request().method() !== 'GET'),
      page.click('button:has-text("Save how it matches")'),
    ]);
    await page.waitForSelector('text=Saved how nets matches.');
    const back = await (await context.request.get(base + '/api/lookups/nets', {headers: {'X-Orvanel-Client': 'web'}})).json();
    assert.deepStrictEqual(back.lookup.definition, {match_type: {net: 'CIDR'}});
    await shoot('lookups-matching');
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined, 'markup never runs');
    assert.strictEqual(await page.$$eval('.lookups-page img', (imgs) => imgs.length), 0);

    // Replace from a file: the name fixed, the description kept, the check
    // names the rows replaced and the column that goes.
    const newNets = path.join(dir, 'nets-new.csv');
    fs.writeFileSync(newNets, 'net,zone\n172.16.0.0/12,dmz\n');
    await page.click('a:has-text("Replace from a file")');
    await page.waitForSelector('text=Replace the rows of nets');
    assert.strictEqual(await page.inputValue('input[aria-label="Name"]'), 'nets');
    assert.ok(await page.$eval('input[aria-label="Name"]', (i) => i.disabled), 'the name is fixed');
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Description"]').value !== '');
    assert.strictEqual(await page.inputValue('textarea[aria-label="Description"]'), HOSTILE);
    await page.setInputFiles('input[aria-label="Choose the lookup file"]', newNets);
    await page.waitForSelector('.lookups-preview table');
    assert.strictEqual(await page.inputValue('input[aria-label="Name"]'), 'nets');
    await page.click('button:has-text("Check it")');
    await page.waitForSelector('text=As the engine read it');
    const replaceCheck = await page.textContent('.lookups-check');
    assert.match(replaceCheck, /It replaces 2 rows\./);
    assert.match(replaceCheck, /These columns go: <b>note<\/b>\./);
    await shoot('lookups-replace-check');
    await page.click('button:has-text("Replace the rows")');
    await page.waitForSelector('text=Replaced the rows of nets: 1 row.');
    await page.waitForSelector('.lookups-grid');
    assert.strictEqual(await page.$$eval('.lookups-grid tbody tr', (rs) => rs.length), 1);
    assert.ok((await page.textContent('.lookups-page')).includes(HOSTILE), 'the description is kept');

    // New lookup: a CSV whose first line is data reads with column1, column2.
    const ips = path.join(dir, 'Bad Hosts.csv');
    fs.writeFileSync(ips, '10.0.0.1,web\n10.0.0.2,db\n');
    // The page's list of names (for the name-in-use line) is held until the
    // check has answered: its late answer must not clear the check.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const holdList = async (route) => { await held; await route.continue(); };
    await page.route(/\/api\/lookups$/, holdList);
    await page.goto(base + '/#settings/lookups/new');
    await page.setInputFiles('input[aria-label="Choose the lookup file"]', ips);
    await page.waitForSelector('.lookups-preview table');
    assert.strictEqual(await page.textContent('.lookups-preview thead'), 'column1column2');
    assert.strictEqual(await page.inputValue('input[aria-label="Name"]'), 'bad_hosts');
    // Source, rows and name are done: the check is the step at hand.
    assert.strictEqual(await page.$$eval('.lookups-rail li.done', (ls) => ls.length), 3);
    assert.match(await page.textContent('.lookups-rail li.current'), /Check and create/);
    // A column of the text takes a new name in the preview's head; a bad one
    // is named before anything is sent.
    const renameFirst = async (to) => {
      await page.click('.lookups-preview th[aria-label="Name of column 1"]');
      await page.keyboard.press('Control+A');
      await page.keyboard.type(to);
      await page.keyboard.press('Enter');
    };
    await renameFirst('bad name');
    await page.waitForSelector('text=The column name "bad name" is not one a search can name.');
    assert.strictEqual(await page.$$eval('.lookups-rail li.done', (ls) => ls.length), 1, 'the rows are not done');
    await renameFirst('ip');
    await page.waitForFunction(() => document.querySelector('.lookups-preview thead').textContent === 'ipcolumn2');
    await page.click('button:has-text("Check it")');
    await page.waitForSelector('text=As the engine read it');
    const listed = page.waitForResponse(/\/api\/lookups$/);
    release();
    await listed;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
    await page.unroute(/\/api\/lookups$/, holdList);
    assert.match(await page.textContent('.lookups-check'), /2 rows, columns ip, column2/);
    await shoot('lookups-new-check');
    await page.click('button:has-text("Create the lookup")');
    await page.waitForSelector('text=Created bad_hosts: 2 rows.');
    await page.waitForSelector('.lookups-grid');
    // Pasted rows wider than the header are named before anything is sent.
    await page.goto(base + '/#settings/lookups/new');
    await page.fill('textarea[aria-label="Paste rows"]', 'host,owner\nweb1,ann\nweb2,bob,extra\n');
    await page.waitForSelector('text=Fix this first:');
    assert.match(await page.textContent('.lookups-problems'), /Line 3 has more values than there are columns: extra/);
    // A name in use is named before the check.
    await page.fill('input[aria-label="Name"]', 'nets');
    await page.waitForSelector('text=A lookup called nets exists.');
    assert.strictEqual(await page.textContent('.lookups-name-warn'),
      'A lookup called nets exists.Creating replaces its 1 row. Choose another name to keep both.');
    await page.fill('input[aria-label="Name"]', 'Bad Name!');
    await page.waitForSelector('text=1 to 63 of a-z, 0-9, _ and -, starting with a letter, a digit or _.');
    assert.strictEqual(await page.$('.lookups-name-warn .callout'), null, 'the warning goes with the name');
    await shoot('lookups-new-problems');
    const del = await context.request.delete(base + '/api/lookups/bad_hosts', {headers: {'X-Orvanel-Client': 'web'}});
    assert.ok(del.ok());

    // An empty KV store: its columns checked in the page, then created.
    await page.goto(base + '/#settings/lookups');
    await page.waitForSelector('.lookups-card');
    await page.click('button:has-text("New lookup")');
    await page.fill('input[aria-label="Columns to start with"]', 'user, _key');
    await page.waitForSelector('text=The column name "_key" is not one a search can name.');
    await page.fill('input[aria-label="Name"]', 'users');
    assert.ok(await page.$eval('button:has-text("Create the KV store")', (b) => b.disabled), 'refused columns block creating');
    await page.fill('input[aria-label="Columns to start with"]', 'user, team');
    await page.waitForFunction(() => !document.querySelector('.lookups-problems').textContent);
    await page.click('button:has-text("Create the KV store")');
    await page.waitForSelector('text=Created users: 0 rows.');
    await page.waitForSelector('.lookups-grid');
    assert.match(await page.textContent('.lookups-grid thead'), /user.*team/);
    const kv = await (await context.request.get(base + '/api/lookups/users', {headers: {'X-Orvanel-Client': 'web'}})).json();
    assert.strictEqual(kv.lookup.kind, 'kv');
    assert.ok((await context.request.delete(base + '/api/lookups/users', {headers: {'X-Orvanel-Client': 'web'}})).ok());
    // An empty table with its columns.
    await page.goto(base + '/#settings/lookups');
    await page.waitForSelector('.lookups-card');
    await page.click('button:has-text("New lookup")');
    await page.fill('input[aria-label="Columns to start with"]', 'host, reason');
    await page.selectOption('select[aria-label="Kind of empty lookup"]', 'file');
    await page.fill('input[aria-label="Name"]', 'watch');
    await page.click('button:has-text("Create the lookup")');
    await page.waitForSelector('text=Created watch: 0 rows.');
    const watch = await (await context.request.get(base + '/api/lookups/watch', {headers: {'X-Orvanel-Client': 'web'}})).json();
    assert.deepStrictEqual([watch.lookup.fields, watch.lookup.rows || 0, watch.lookup.kind === 'kv'], [['host', 'reason'], 0, false]);
    assert.ok((await context.request.delete(base + '/api/lookups/watch', {headers: {'X-Orvanel-Client': 'web'}})).ok());

    // A URL lookup: Fetch now reads the feed again; a failed fetch keeps the
    // rows and shows its error on the page and in the list. The feed listens
    // on this host's first address that is not loopback: lookups are never
    // fetched from loopback.
    const feedHost = Object.values(os.networkInterfaces()).flat()
      .find((a) => a && a.family === 'IPv4' && !a.internal);
    if (!feedHost) throw new Error('no IPv4 address that is not loopback for the feed');
    const feedBody = {status: 200, text: 'ip,owner\n1.0.0.9,ann\n'};
    const feedKeys = [];
    const feed = http.createServer((req, res) => {
      feedKeys.push(req.headers['x-api-key']);
      res.writeHead(feedBody.status, {'Content-Type': 'text/csv'});
      res.end(feedBody.status === 200 ? feedBody.text : 'down');
    });
    await new Promise((resolve) => feed.listen(0, feedHost.address, resolve));
    try {
      const feedURL = 'http://' + feedHost.address + ':' + feed.address().port + '/feed.csv';
      // New lookup from the URL, fetched on demand only, with a key header.
      await page.goto(base + '/#settings/lookups');
      await page.waitForSelector('.lookups-card');
      await page.click('button:has-text("New lookup")');
      await page.waitForSelector('input[aria-label="URL"]');
      await page.fill('input[aria-label="URL"]', feedURL);
      await page.fill('input[aria-label="Name"]', 'feed');
      await page.selectOption('select[aria-label="Fetch it"]', '0');
      await page.fill('input[aria-label="Header name"]', 'X-Api-Key');
      await page.fill('input[aria-label="Header value"]', 's3cret');
      assert.ok(await page.$eval('button:text-is("Check it")', (b) => b.hidden), 'a URL is checked by fetching it');
      await shoot('lookups-new-url');
      await page.click('button:has-text("Create and fetch")');
      await page.waitForSelector('text=Created feed from its address: 1 row.');
      await page.waitForSelector('.lookups-grid');
      assert.deepStrictEqual(feedKeys, ['s3cret'], 'the feed got the key header once');
      const stored = await (await context.request.get(base + '/api/lookups/feed', {headers: {'X-Orvanel-Client': 'web'}})).json();
      assert.strictEqual(stored.lookup.source.every_s ?? 0, 0, 'fetched only when asked');
      assert.strictEqual(stored.lookup.source.url, feedURL);
      assert.strictEqual(JSON.stringify(stored).includes('s3cret'), false, 'the key is never shown');
      assert.ok((await page.textContent('.lookups-page')).includes(feedURL), 'Fetched from names the URL');
      feedBody.text = 'ip,owner\n1.0.0.9,ann\n1.0.0.10,bob\n1.0.0.11,cy\n';
      await page.click('button:has-text("Fetch now")');
      await page.waitForSelector('text=Fetched feed: 3 rows.');
      assert.match(await page.textContent('.lookups-page .kv'), /How oftenOn demand onlyFormattold by the answerHeaderX-Api-Key \(its value is sealed\)Last fetch/);
      // Change the address: the flow starts from the current source and
      // keeps the sealed value unless another is typed.
      await page.click('a:has-text("Change the address")');
      await page.waitForSelector('text=This changes where feed is fetched from.');
      assert.strictEqual(await page.inputValue('input[aria-label="URL"]'), feedURL);
      assert.strictEqual(await page.inputValue('input[aria-label="Header name"]'), 'X-Api-Key');
      assert.strictEqual(await page.inputValue('select[aria-label="Fetch it"]'), '0');
      await page.waitForSelector('text=A value is stored; leave this empty to keep it.');
      const changed = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/lookups/feed'));
      await page.click('button:has-text("Create and fetch")');
      const changeBody = (await changed).postDataJSON();
      assert.strictEqual('value' in changeBody, false, 'an empty value box sends no value');
      await page.waitForSelector('text=Changed feed from its address: 3 rows.');
      assert.deepStrictEqual(feedKeys.slice(-1), ['s3cret'], 'the sealed value is still sent');
      await page.waitForFunction(() => document.querySelectorAll('.lookups-grid tbody tr').length === 3);
      feedBody.status = 500;
      await page.click('button:has-text("Fetch now")');
      await page.waitForSelector('text=the fetch failed: the URL answered 500 Internal Server Error');
      assert.match(await page.textContent('.lookups-page'), /The last fetch failed: /);
      assert.strictEqual(await page.$$eval('.lookups-grid tbody tr', (rs) => rs.length), 3, 'the rows stay');
      await shoot('lookups-url-failed');
      await page.goto(base + '/#settings/lookups');
      await page.waitForSelector('.lookups-warning');
      assert.match(await page.textContent('.lookups-warning'), /^The last fetch of feed failed\. .*It keeps the rows it had, from .*Open feed$/);
      assert.match(await page.textContent('.lookups-page'), /1 file, 0 KV, 1 from a URL; 4 rows/);
      await shoot('lookups-list-warning');
      const gone = await context.request.delete(base + '/api/lookups/feed', {headers: {'X-Orvanel-Client': 'web'}});
      assert.ok(gone.ok());
    } finally {
      feed.close();
    }

    // The table editor, whole: a cell typed into, a row deleted, a row added
    // with the keyboard, Ctrl+Z, the draft kept across pages, then one PATCH.
    const api = {headers: {'X-Orvanel-Client': 'web'}};
    const putCSV = async (name, csv) => {
      const r = await context.request.put(base + '/api/lookups/' + name, {headers: {...api.headers, 'Content-Type': 'text/csv'}, data: csv});
      assert.ok(r.ok(), name + ': ' + (await r.text()));
    };
    const csvOf = async (name) => (await context.request.get(base + '/api/lookups/' + name + '?download=1', api)).text();
    const barText = () => page.textContent('.lookups-unsaved > span');
    const cell = (row, col) => '.lookups-grid tbody tr:nth-child(' + row + ') td:nth-child(' + col + ')';
    await putCSV('hosts', 'host,owner\nweb1,ann\nweb2,bob\nweb3,cy\n');
    await page.goto(base + '/#settings/lookups/open/hosts');
    await page.waitForSelector('.lookups-grid');
    assert.strictEqual(await page.$('.lookups-unsaved:not([hidden])'), null, 'nothing to save yet');
    await page.click(cell(1, 2));
    await page.fill('.lookups-grid input.lookups-cell', 'amy');
    await page.keyboard.press('Enter');
    assert.strictEqual(await page.evaluate(() => document.activeElement.textContent), 'bob', 'Enter moves down');
    assert.strictEqual(await barText(), 'Unsaved: 1 cell changed.');
    await page.click('.lookups-grid tbody tr:nth-child(3) button:has-text("Delete row")');
    await page.click('button:has-text("Add a row")');
    await page.keyboard.type('web4');
    await page.keyboard.press('Tab');
    await page.keyboard.type('dan');
    await page.keyboard.press('Enter');
    assert.strictEqual(await barText(), 'Unsaved: 1 cell changed, 1 row added, 1 row to delete.');
    await page.click(cell(1, 1));
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+z');
    assert.strictEqual(await page.textContent(cell(4, 2)), '', 'Ctrl+Z takes the last cell back');
    await page.click(cell(4, 2));
    await page.keyboard.type('dan');
    await page.keyboard.press('Enter');
    // The draft outlives a visit to the list, which marks it.
    await page.goto(base + '/#settings/lookups');
    await page.waitForSelector('.lookups-card');
    assert.match(await page.textContent('.lookups-card:has(a:text-is("hosts"))'), /Unsaved edits/);
    await page.goto(base + '/#settings/lookups/open/hosts');
    await page.waitForSelector('text=Your unsaved edits to hosts are back.');
    assert.strictEqual(await barText(), 'Unsaved: 1 cell changed, 1 row added, 1 row to delete.');
    await shoot('lookups-editor-unsaved');
    const patched = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/api/lookups/hosts'));
    await page.click('button:has-text("Save changes")');
    const sent = (await patched).postDataJSON();
    assert.deepStrictEqual([sent.set, sent.delete, sent.add], [[{row: 0, field: 'owner', value: 'amy'}], [2],
      [{host: 'web4', owner: 'dan'}]]);
    assert.ok(sent.hash, 'the hash as read');
    await page.waitForSelector('text=Saved hosts: 1 cell changed, 1 row added, 1 row to delete. It has 3 rows now.');
    assert.strictEqual((await csvOf('hosts')).replace(/\r/g, ''), 'host,owner\nweb1,amy\nweb2,bob\nweb4,dan\n');
    // The filter reads every cell in any case; a column sorts up, down, then off.
    await page.fill('input[aria-label="Filter the rows"]', 'WEB2');
    assert.strictEqual(await page.$$eval('.lookups-grid tbody tr', (rs) => rs.length), 1);
    await page.fill('input[aria-label="Filter the rows"]', '');
    const hostsColumn = () => page.$$eval('.lookups-grid tbody tr td:first-child', (tds) => tds.map((t) => t.textContent));
    const sortHost = () => page.click('.lookups-grid thead button:has-text("host")');
    await sortHost();
    await sortHost();
    assert.deepStrictEqual(await hostsColumn(), ['web4', 'web2', 'web1']);
    await sortHost();
    assert.deepStrictEqual(await hostsColumn(), ['web1', 'web2', 'web4']);

    // Columns: a new name, one moved and one added go out as the whole CSV
    // with the hash.
    // Opened, and a name changed before the panel's toggle event came: the
    // redraw keeps it open.
    await page.evaluate(() => {
      const panel = [...document.querySelectorAll('details')].find((d) => d.querySelector('summary h2')?.textContent === 'Columns');
      panel.open = true;
      const name = panel.querySelector('input[aria-label="Name of column 2"]');
      name.value = 'team';
      name.dispatchEvent(new Event('change'));
    });
    await page.click('button[title="Move team left"]');
    await page.fill('input[aria-label="New column name"]', 'site');
    await page.click('button:has-text("Add a column")');
    await page.fill('input[aria-label="New column name"]', 'bad name');
    await page.click('button:has-text("Add a column")');
    assert.match(await page.textContent('.lookups-col-msg'), /A column name is 1 to 200 characters/);
    assert.strictEqual(await barText(), 'Unsaved: 1 column added, 1 column with a new name, columns moved.');
    const put2 = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/lookups/hosts'));
    await page.click('button:has-text("Save changes")');
    const whole = (await put2).postDataJSON();
    assert.deepStrictEqual(Object.keys(whole).sort(), ['csv', 'hash']);
    await page.waitForSelector('text=Saved hosts: 1 column added, 1 column with a new name, columns moved. It has 3 rows now.');
    assert.strictEqual((await csvOf('hosts')).replace(/\r/g, ''), 'team,host,site\namy,web1,\nbob,web2,\ndan,web4,\n');
    await shoot('lookups-editor-saved');

    // Two editors of one lookup: the second save is refused, its draft stays
    // in conflict, and it downloads its own version.
    const other = await context.newPage();
    other.on('pageerror', (err) => problems.push('second editor page error: ' + err.message));
    other.on('dialog', (d) => d.accept());
    other.on('response', async (r) => {
      if (r.status() >= 400 && !(r.status() === 409 && r.request().method() === 'PATCH')) {
        problems.push('second editor answer ' + r.status() + ' ' + r.url());
      }
    });
    for (const p of [page, other]) {
      await p.goto(base + '/#settings/lookups/open/hosts');
      await p.waitForSelector('.lookups-grid');
    }
    await page.click(cell(1, 3));
    await page.keyboard.type('here');
    await page.keyboard.press('Enter');
    await page.click('button:has-text("Save changes")');
    await page.waitForSelector('text=It has 3 rows now.');
    await other.click(cell(2, 3));
    await other.keyboard.type('there');
    await other.keyboard.press('Enter');
    const refused = other.waitForResponse((r) => r.request().method() === 'PATCH');
    await other.click('button:has-text("Save changes")');
    assert.strictEqual((await refused).status(), 409);
    await other.waitForSelector('text=Someone changed this lookup since you opened it.');
    assert.ok(await other.$eval('button:has-text("Save changes")', (b) => b.disabled), 'no save while in conflict');
    const [mine] = await Promise.all([other.waitForEvent('download'), other.click('button:has-text("Download my version")')]);
    assert.strictEqual(mine.suggestedFilename(), 'hosts-my-edits.csv');
    assert.strictEqual(fs.readFileSync(await mine.path(), 'utf8'), 'team,host,site\namy,web1,\nbob,web2,there\ndan,web4,\n');
    await lib.shot(other, {path: path.join(shots, 'lookups-editor-conflict.png'), fullPage: true});
    await other.click('button:has-text("Load the new version")');
    await other.waitForSelector('text=Loaded the newest version. Your edits were dropped.');
    assert.strictEqual(await other.textContent(cell(1, 3)), 'here');
    await other.close();

    // A table past the whole-table limit opens 100 rows at a time; its
    // columns change only by replacing it; its page changes by PATCH.
    let big = 'n,v\n';
    for (let i = 0; i < 20001; i++) big += i + ',x\n';
    await putCSV('big', big);
    await page.goto(base + '/#settings/lookups/open/big');
    await page.waitForSelector('text=This table is large: it opens 100 rows at a time');
    assert.strictEqual(await page.$$eval('.lookups-grid tbody tr', (rs) => rs.length), 100);
    assert.match(await page.textContent('details:has(h2:text-is("Columns"))'),
      /download it \(CSV\), change it and replace it from the file/);
    assert.strictEqual(await page.$('input[aria-label="New column name"]'), null);
    await page.click('button:has-text("Next 100")');
    await page.waitForSelector('text=Rows 101 to 200 of 20,001');
    await page.click(cell(1, 2));
    await page.keyboard.type('y');
    await page.keyboard.press('Enter');
    assert.ok(await page.$eval('button:has-text("Next 100")', (b) => b.disabled), 'no paging with unsaved changes');
    // Reloading with unsaved edits asks first.
    const asked = [];
    const ask = (d) => asked.push(d.type());
    page.on('dialog', ask);
    await page.reload();
    page.off('dialog', ask);
    assert.deepStrictEqual(asked, ['beforeunload']);
    await page.waitForSelector('.lookups-grid');
    await page.click('button:has-text("Next 100")');
    await page.waitForSelector('text=Rows 101 to 200 of 20,001');
    await page.click(cell(1, 2));
    await page.keyboard.type('y');
    await page.keyboard.press('Enter');
    await page.click('button:has-text("Save changes")');
    await page.waitForSelector('text=Saved big: 1 cell changed. It has 20,001 rows now.');
    await page.waitForSelector('text=Rows 101 to 200 of 20,001');
    const row100 = await (await context.request.get(base + '/api/lookups/big?offset=100&limit=1', api)).json();
    assert.deepStrictEqual(row100.rows, [['100', 'y']]);
    await shoot('lookups-editor-paged');
    // A KV store's keys are the engine's: not editable, and given on save.
    const kvMade = await context.request.put(base + '/api/lookups/teams', {headers: {...api.headers, 'Content-Type': 'application/json'},
      data: {kind: 'kv', csv: 'user,team\nann,red\n'}});
    assert.ok(kvMade.ok(), 'the KV store: ' + (await kvMade.text()));
    await page.goto(base + '/#settings/lookups/open/teams');
    await page.waitForSelector('.lookups-grid');
    const heads = await page.$$eval('.lookups-grid thead button', (bs) => bs.map((b) => b.textContent));
    const keyCol = heads.indexOf('_key') + 1;
    assert.ok(keyCol > 0, 'the key column shows: ' + heads);
    await page.click(cell(1, keyCol));
    assert.strictEqual(await page.$('.lookups-grid input.lookups-cell'), null, 'a key is not edited');
    await page.click('button:has-text("Add a row")');
    assert.notStrictEqual(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '_key');
    await page.keyboard.type('bob');
    await page.keyboard.press('Enter');
    assert.strictEqual(await page.textContent(cell(2, keyCol)), 'new key on save');
    await page.click('button:has-text("Save changes")');
    await page.waitForSelector('text=Saved teams: 1 row added. It has 2 rows now.');
    const keyed = await (await context.request.get(base + '/api/lookups/teams', api)).json();
    const keyAt = keyed.lookup.fields.indexOf('_key');
    assert.ok(keyed.rows.every((r) => r[keyAt] !== ''), 'every row has a key: ' + JSON.stringify(keyed.rows));
    assert.ok(keyed.rows.some((r) => r.includes('bob')));
    for (const name of ['hosts', 'big', 'teams']) assert.ok((await context.request.delete(base + '/api/lookups/' + name, api)).ok());

    await page.goto(base + '/#settings/lookups/geoip');
    await page.waitForSelector(section + ' .geoip-none');
    assert.ok(await page.$eval('details.lookups-geoip', (d) => d.open), 'the GeoIP section is open at #settings/lookups/geoip');
    assert.match(await page.textContent(section), /No GeoIP database is loaded\. A search with iplocation fails until one is\./);
    await shoot('geoip-none');

    // The zip through the file picker: the review.
    await page.setInputFiles(section + ' .geoip-file', path.join(fixtures, 'GeoLite2-City-CSV_20240507.zip'));
    await page.waitForSelector(section + ' .geoip-review');
    const review = await page.textContent(section + ' .geoip-review');
    assert.match(review, /What the file holds/);
    assert.match(review, /SourceMaxMind GeoLite2 City/);
    assert.match(review, /Date2024-05-07/);
    assert.match(review, /Networks6 rows: 5 IPv4, 1 IPv6/);
    assert.match(review, /No location1 row the file marks as reserved, left out/);
    assert.match(review, /Attribution its license requires wherever its data is shown/);
    await shoot('geoip-review');

    // Load: the phases while polling, then the loaded card and the message.
    await page.click('text=Load this database');
    await page.waitForSelector(section + ' .geoip-card');
    assert.strictEqual((await page.textContent(section + ' .geoip-msg')).trim(),
      'Loaded MaxMind GeoLite2 City, dated 2024-05-07. Searches with iplocation read it now.');
    const cardText = await page.textContent(section + ' .geoip-card');
    assert.match(cardText, /In ClickHouse30 networks with the reserved ones, 5 places/);
    assert.match(cardText, /Loaded\d{4}-\d\d-\d\d \d\d:\d\d UTC by admin/);
    // The search link's address reads back as the search page reads it.
    const searchHref = await page.getAttribute(section + ' .geoip-card a:has-text("iplocation")', 'href');
    assert.strictEqual(new URLSearchParams(searchHref.replace(/^#/, '')).get('q'),
      'index=* | iplocation clientip | stats count by Country');
    await shoot('geoip-loaded');

    // Replace: a .mmdb file is refused in the status area, the card stays.
    await page.click('text=Replace');
    await page.setInputFiles(section + ' .geoip-file', path.join(fixtures, 'city.mmdb'));
    await page.waitForSelector(section + ' .geoip-status .fail-line');
    assert.strictEqual(await page.textContent(section + ' .geoip-status .fail-line'),
      'this is a MaxMind .mmdb file; Orvanel reads the CSV editions: download GeoLite2 City in CSV format (a .zip)');
    await shoot('geoip-refused');

    // A file whose name is markup: shown as text.
    await page.setInputFiles(section + ' .geoip-file', hostileFile);
    await page.waitForSelector(section + ' .geoip-review');
    assert.ok((await page.textContent(section + ' .geoip-review')).includes('.csv'));
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined, 'markup in a file name never runs');
    assert.strictEqual(await page.$$eval(section + ' img', (imgs) => imgs.length), 0);
    assert.match(await page.textContent(section + ' .geoip-review'), /It replaces MaxMind GeoLite2 City, dated 2024-05-07\./);
    await shoot('geoip-replace-review');
    await page.click('text=Cancel');
    await page.waitForSelector(section + ' .geoip-card');

    // Remove asks (the dialog is accepted), then the none-loaded line.
    await page.click(section + ' button.danger');
    await page.waitForSelector(section + ' .geoip-none');
    assert.strictEqual((await page.textContent(section + ' .geoip-msg')).trim(),
      'Removed MaxMind GeoLite2 City. Searches with iplocation fail until a database is loaded again.');
    await shoot('geoip-removed');

    // A caller who may search but not change lookups: the list, a lookup's
    // rows and Try it, and no New lookup, Delete, Fetch now or drop zone.
    const made = await context.request.post(base + '/api/users', {headers: {'X-Orvanel-Client': 'web'},
      data: {name: 'rita', role: 'user', password: 'rita first password 1'}});
    assert.strictEqual(made.status(), 201, 'the user: ' + (await made.text()));
    const ritaBrowser = lib.otherBrowser(context);
    try {
      const ritaCtx = await ritaBrowser.newContext({viewport: {width: 1300, height: 900}});
      await lib.signIn(ritaCtx, base, 'rita', 'rita first password 1');
      const rita = await ritaCtx.newPage();
      rita.on('pageerror', (err) => problems.push('search-only page error: ' + err.message));
      rita.on('console', (m) => { if (m.type() === 'error') problems.push('search-only console: ' + m.text()); });
      rita.on('response', async (r) => {
        if (r.status() >= 400) problems.push('search-only answer ' + r.status() + ' ' + r.url());
      });
      await rita.goto(base + '/#settings/lookups');
      await rita.waitForSelector('.lookups-card');
      await rita.waitForSelector('.geoip-section .geoip-note', {state: 'attached'});
      assert.match(await rita.textContent('.geoip-section'),
        /Loading, replacing and removing the database needs the lookups\.write capability/);
      for (const sel of ['button:has-text("New lookup")', '.lookups-card button:has-text("Delete")', '.geoip-section .geoip-file']) {
        assert.strictEqual(await rita.$(sel), null, sel);
      }
      await rita.click('.lookups-card a.lookups-name');
      await rita.waitForSelector('.lookups-grid');
      assert.match(await rita.textContent('.lookups-page'), /net matches as a network \(CIDR\); the other columns exactly\./);
      for (const sel of ['button:has-text("Delete")', 'button:has-text("Fetch now")', 'a:has-text("Replace from a file")',
        'button:has-text("Save how it matches")']) assert.strictEqual(await rita.$(sel), null, sel);
      await rita.selectOption('.lookups-page select[aria-label="Field to match"]', 'net');
      await rita.fill('.lookups-page input[aria-label="Value"]', '172.16.7.7');
      await rita.click('.lookups-page button:has-text("Look it up")');
      await rita.waitForSelector('.lookups-try-out table');
      assert.match(await rita.textContent('.lookups-try-out'), /net172\.16\.0\.0\/12matchedzonedmz/);
      await rita.goto(base + '/#settings/lookups/new');
      await rita.waitForSelector('text=You can look, not add. Adding lookups needs the lookups.write capability.');
      assert.strictEqual(await rita.$('input[aria-label="Choose the lookup file"]'), null);
      await lib.shot(rita, {path: path.join(shots, 'lookups-search-only.png'), fullPage: true});
      // The engine refuses the write the page does not offer.
      const refused = await ritaCtx.request.delete(base + '/api/lookups/nets', {headers: {'X-Orvanel-Client': 'web'}});
      assert.strictEqual(refused.status(), 403);
    } finally {
      await ritaBrowser.close();
    }

    // Delete from the list: the question is accepted, then the note.
    await page.goto(base + '/#settings/lookups');
    await page.waitForSelector('.lookups-card');
    await page.click('.lookups-card button:has-text("Delete")');
    await page.waitForSelector('text=Deleted nets.');
    assert.strictEqual(await page.$$eval('.lookups-card', (c) => c.length), 0);
    await shoot('lookups-deleted');

    const csp = await page.evaluate(() => window.__csp);
    assert.deepStrictEqual(csp, [], 'no content-security-policy violation');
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
