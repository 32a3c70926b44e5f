#!/usr/bin/env node
// The inbox page in real Chromium against the built engine over the
// ClickHouse stand-in: an alert run files items by user (one user name is
// markup); the analyst assigns one to a colleague, whose bell count rises on
// the next page; bulk changes preview before they apply, 500 at once too, and
// a preview with nothing to change cannot be applied; a case made from two
// items exports as Markdown and as PDF; saved views, the metrics, the
// settings dialog, an unknown item, the keyboard; a reader without
// inbox.read sees neither the link nor the bell and is sent to the search
// page; in both themes at phone and desktop widths.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/inbox/ui/inbox_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';
const HEADERS = {'X-Orvanel-Client': 'web'};

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-inbox-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const db = 'inbox_page_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db, '--schema-only'],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  // Failed sign-ins of three users in the last hour (one name is markup),
  // and 500 users of index "bulk".
  const now = Date.now();
  const sqlStr = (t) => "'" + t.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
  const users = ['alice', 'bob', HOSTILE];
  await lib.chQuery('INSERT INTO ' + db + '.events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) ' +
    "SELECT t, t, 'auth', 'gw-1', '/var/log/auth.log', 'auth', 'login failed', " +
    "CAST(arrayElement([" + users.map((u) => sqlStr(JSON.stringify({action: 'failure', user: u}))).join(', ') + '], (number % 3) + 1), ' + "'JSON') " +
    'FROM (SELECT number, fromUnixTimestamp64Milli(toInt64(' + (now - 3600000) + " + number * 60000), 'UTC') AS t FROM numbers(30))");
  await lib.chQuery('INSERT INTO ' + db + '.events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) ' +
    "SELECT t, t, 'bulk', 'gw-2', '/var/log/bulk.log', 'auth', 'login failed', " +
    "CAST(concat('{\"user\":\"u', toString(number), '\",\"batch\":', toString(number % 20), '}'), 'JSON') " +
    'FROM (SELECT number, fromUnixTimestamp64Milli(toInt64(' + (now - 1800000) + " + number * 1000), 'UTC') AS t FROM numbers(500))");

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  const browsers = [];
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    const open = async (name, password) => {
      const ctx = await lib.launch(playwright, path.join(dir, name), {viewport: {width: 1440, height: 900}, acceptDownloads: true});
      browsers.push(ctx);
      await lib.signIn(ctx, base, name, password);
      const page = ctx.pages()[0] || await ctx.newPage();
      await lib.watchPage(page, problems, [/Failed to load resource: the server responded with a status of 404/]);
      await page.addInitScript(() => { window.__owned = 0; });
      return {ctx, page};
    };
    const {ctx: admin, page: adminPage} = await open('admin', first[1]);
    const call = async (ctx, method, p, data) => {
      const r = await ctx.request.fetch(base + p, {method, headers: HEADERS, data});
      return {status: r.status(), body: await r.json().catch(() => ({}))};
    };
    for (const [name, role] of [['ana', 'power'], ['cole', 'power'], ['rita', 'readonly']]) {
      const r = await call(admin, 'POST', '/api/users', {name, password: name + ' first password 1', role});
      assert.strictEqual(r.status, 201, JSON.stringify(r.body));
    }
    const {ctx: anaCtx, page} = await open('ana', 'ana first password 1');
    const {page: colePage} = await open('cole', 'cole first password 1');

    // Two alerts of the analyst's, run now: one item per user each.
    const alert = async (title, query, groupBy, severity) => {
      let r = await call(anaCtx, 'POST', '/api/saved', {title, query, earliest: '-24h', latest: 'now',
        schedule: {cron: '0 * * * *', tz: 'UTC', enabled: true},
        alert: {condition: 'results', severity: severity || 'high', throttle_s: 0, actions: [{type: 'index'}], inbox: {group_by: [groupBy]}}});
      assert.strictEqual(r.status, 201, JSON.stringify(r.body));
      const id = r.body.search.id;
      r = await call(anaCtx, 'POST', '/api/saved/' + encodeURIComponent(id) + '/run', {});
      assert.strictEqual(r.status, 200, JSON.stringify(r.body));
      assert.ok(r.body.run.fired, 'the alert fired: ' + JSON.stringify(r.body.run));
      return id;
    };
    const failures = await alert('Failed sign-ins', 'index=auth action=failure | stats count by user', 'user');
    // A firing files at most 25 entity items: 20 critical rules of 25 users each.
    for (let b = 0; b < 20; b++) await alert('Many users ' + b, 'index=bulk batch=' + b + ' | stats count by user', 'user', 'critical');

    // The colleague's bell, before anything is theirs.
    await colePage.goto(base + '/#', {waitUntil: 'load'});
    await colePage.waitForSelector('#ib-bell-button');
    assert.strictEqual(await colePage.$('#ib-bell-count'), null, 'nothing unread yet');
    assert.ok(await colePage.isVisible('#nav-inbox'), 'the inbox link shows for inbox.read');

    // The inbox lists the items the alert filed; the markup user is text.
    await page.goto(base + '/#inbox?rule=' + encodeURIComponent(failures), {waitUntil: 'load'});
    await page.waitForSelector('#ib-table');
    assert.strictEqual(await page.$$eval('#ib-table .ib-row', (r) => r.length), 3);
    const entities = await page.$$eval('#ib-table .ib-entity', (e) => e.map((x) => x.textContent));
    assert.ok(entities.includes('user: ' + HOSTILE), 'the markup user shows as text: ' + JSON.stringify(entities));
    assert.strictEqual(await page.$('#ib-table img'), null);
    const hostileRow = await page.$$eval('#ib-table .ib-row', (rows) => rows.find((r) => r.textContent.includes('onerror')).dataset.id);
    await page.goto(base + '/#inbox/' + hostileRow);
    await page.waitForSelector('#ib-events table');
    assert.ok((await page.textContent('#ib-events')).includes(HOSTILE), 'the event field shows as text');
    assert.strictEqual(await page.$('#page-inbox img'), null);
    await page.goto(base + '/#inbox?rule=' + encodeURIComponent(failures));
    await page.waitForSelector('#ib-table');
    assert.ok(!(await page.textContent('#page-inbox')).includes('This page is not part of this build yet.'));
    assert.ok(await page.isVisible('#nav-inbox-count'), 'the inbox link carries the new count');
    await shoot(page, shots, 'list');

    // The keyboard: j moves the cursor, o opens, u goes back.
    await page.keyboard.press('j');
    const firstID = await page.getAttribute('#ib-table .ib-row.ib-cursor', 'data-id');
    // An item is shown once its own answer is painted. The hash moves at the
    // key, the page only at the hashchange after it, which a loaded browser
    // can run after the next keys: the item before still passes for it, and
    // the late route closes the shortcut sheet, so Escape leaves the item.
    const itemShown = (other) => page.waitForFunction((other) => {
      const id = /^#inbox\/(\d+)$/.exec(location.hash), h1 = document.querySelector('#page-inbox h1');
      return id && id[1] !== other && h1 && h1.textContent.startsWith('#' + id[1] + ' ') && document.querySelector('#ib-events');
    }, other);
    await page.keyboard.press('o');
    await itemShown('');
    assert.strictEqual(await page.evaluate(() => location.hash), '#inbox/' + firstID);
    // On an item, j and k go to the next and previous item of the list.
    await page.keyboard.press('j');
    await itemShown(firstID);
    const secondID = await page.evaluate(() => location.hash.split('/')[1]);
    await page.keyboard.press('k');
    await itemShown(secondID);
    assert.strictEqual(await page.evaluate(() => location.hash), '#inbox/' + firstID);
    await page.keyboard.press('?');
    await page.waitForSelector('#ib-sheet');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#ib-sheet', {state: 'detached'});
    await shoot(page, shots, 'item');

    // Assigned to the colleague from the item page.
    await page.click('.ib-actions button:text-is("Assign")');
    await page.click('.ib-choices button:has-text("cole")');
    await page.waitForSelector('#ib-assignee:text("Assigned to cole")');
    await page.keyboard.press('u');
    await page.waitForSelector('#ib-table');
    // Their bell count rises on their next page.
    await colePage.goto(base + '/#jobs');
    await colePage.waitForSelector('#ib-bell-count');
    assert.strictEqual(await colePage.textContent('#ib-bell-count'), '1');
    await colePage.click('#ib-bell-button');
    assert.match(await colePage.textContent('#ib-bell-panel'), /assigned/);
    await shoot(colePage, shots, 'bell');

    // A bulk change previews, then applies; the same change again finds
    // nothing to change and cannot be applied.
    await page.keyboard.press('X');
    assert.strictEqual(await page.textContent('#ib-bulk strong'), '3 selected');
    await page.click('#ib-bulk button:text-is("Assign to me")');
    await page.waitForSelector('#ib-bulk-counts');
    assert.strictEqual(await page.textContent('#ib-bulk-counts'), '3 will change, 0 already so, 0 cannot.');
    await page.click('#ib-bulk-apply');
    await page.waitForSelector('#ib-bulk-preview', {state: 'detached'});
    await page.waitForFunction(() => [...document.querySelectorAll('#ib-table .ib-row td:nth-child(6)')].every((t) => t.textContent === 'ana'));
    await page.keyboard.press('X');
    await page.click('#ib-bulk button:text-is("Assign to me")');
    await page.waitForSelector('#ib-bulk-counts');
    assert.strictEqual(await page.textContent('#ib-bulk-counts'), '0 will change, 3 already so, 0 cannot.');
    assert.ok(await page.isDisabled('#ib-bulk-apply'), 'nothing to change: no Apply');
    await page.keyboard.press('Escape');

    // A case of two items, exported as Markdown and as PDF.
    await page.keyboard.press('X');  // all were selected: none now
    assert.strictEqual(await page.isVisible('#ib-bulk'), false);
    await page.click('#ib-table .ib-row:nth-child(1) .ib-select');
    await page.click('#ib-table .ib-row:nth-child(3) .ib-select');
    assert.strictEqual(await page.textContent('#ib-bulk strong'), '2 selected');
    await page.click('#ib-bulk button:text-is("Add to a case")');
    await page.fill('#ib-case-title', 'Sign-in sweep ' + HOSTILE);
    await page.click('#ib-case-make');
    await page.waitForSelector('#ib-case-items');
    assert.strictEqual(await page.$$eval('#ib-case-items tr', (r) => r.length), 2);
    assert.ok((await page.textContent('#page-inbox h1')).endsWith(HOSTILE));
    for (const [sel, check] of [['#ib-export-md', (b) => assert.match(b.toString('utf8'), /Sign-in sweep/)],
      ['#ib-export-pdf', (b) => assert.strictEqual(b.slice(0, 5).toString('latin1'), '%PDF-')]]) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(sel)]);
      const file = await download.path();
      check(fs.readFileSync(file));
    }
    await shoot(page, shots, 'case');
    await page.goto(base + '/#cases');
    await page.waitForSelector('#ib-cases');
    assert.match(await page.textContent('#ib-cases'), /Sign-in sweep/);

    // 500 items at once: the preview first, then batches.
    await page.goto(base + '/#inbox?severity=critical');
    await page.waitForSelector('#ib-table');
    assert.strictEqual(await page.$$eval('#ib-table .ib-row', (r) => r.length), 500);
    await page.click('#ib-select-all');
    await page.click('#ib-bulk button:text-is("Tags")');
    await page.fill('.dialog input[aria-label="Add tags"]', 'sweep');
    await page.click('.dialog button:text-is("Apply")');
    await page.waitForSelector('#ib-bulk-counts');
    assert.strictEqual(await page.textContent('#ib-bulk-counts'), '500 will change, 0 already so, 0 cannot.');
    let r = await call(anaCtx, 'GET', '/api/inbox?tag=sweep&status=all&snoozed=show');
    assert.strictEqual(r.body.total, 0, 'the preview changed nothing');
    await page.click('#ib-bulk-apply');
    await page.waitForSelector('#ib-bulk-preview', {state: 'detached'});
    r = await call(anaCtx, 'GET', '/api/inbox?tag=sweep&status=all&snoozed=show');
    assert.strictEqual(r.body.total, 500);

    // A saved view is highlighted when its filter is the current one. The
    // list before had a table too: the filter's chip says this one is drawn.
    await page.goto(base + '/#inbox?rule=' + encodeURIComponent(failures));
    await page.waitForSelector('.ib-filter-chip:has-text("rule: ' + failures + '")');
    await page.waitForSelector('#ib-table');
    await page.click('button:text-is("Save view")');
    await page.fill('#ib-view-name', 'My sweep');
    await page.click('.dialog button:text-is("Save")');
    await page.waitForSelector('#ib-saved-views a.active:text("My sweep")');

    // The metrics, and an item that is not there.
    await page.goto(base + '/#inbox/metrics');
    await page.waitForSelector('#ib-metrics .card');
    assert.match(await page.textContent('#ib-metrics'), /Open now/);
    await shoot(page, shots, 'metrics');
    await page.goto(base + '/#inbox/999999');
    await page.waitForSelector('text=It may have gone with its retention, or been deleted.');

    // The settings dialog sends the whole settings back.
    await adminPage.goto(base + '/#inbox', {waitUntil: 'load'});
    await adminPage.waitForSelector('.ib-tabs button:has-text("Settings")');
    await adminPage.click('.ib-tabs button:has-text("Settings")');
    await adminPage.fill('#ib-set-retention', '45');
    await adminPage.click('.dialog button:text-is("Save")');
    await adminPage.waitForSelector('.toast:has-text("Inbox settings saved.")');
    r = await call(admin, 'GET', '/api/inbox/settings');
    assert.strictEqual(r.body.settings.retention_days, 45);

    // A reader without inbox.read: no link, no bell, and #inbox is the search page.
    const {page: ritaPage} = await open('rita', 'rita first password 1');
    await ritaPage.goto(base + '/#inbox', {waitUntil: 'load'});
    await ritaPage.waitForSelector('#page-search:not([hidden])');
    assert.strictEqual(await ritaPage.evaluate(() => location.hash), '');
    assert.ok(!(await ritaPage.isVisible('#nav-inbox')), 'no inbox link');
    assert.ok(!(await ritaPage.isVisible('#inbox-bell')), 'no bell');

    for (const p of [page, colePage, adminPage, ritaPage]) {
      assert.strictEqual(await p.evaluate(() => window.__owned), 0, 'markup ran');
      assert.deepStrictEqual(await lib.cspOf(p), [], 'CSP violations');
    }
    assert.deepStrictEqual(problems, [], 'the browser reported problems');
  } finally {
    for (const b of browsers) await b.close();
    await lib.finish(null, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

// Screenshots in both themes at desktop and phone widths.
function shoot(page, shots, name) {
  return lib.themeShots(page, {widths: [1440, 390], pause: 80, path: (w, t) => path.join(shots, 'inbox-' + name + '-' + w + '-' + t + '.png')});
}

lib.run(main, problems);
