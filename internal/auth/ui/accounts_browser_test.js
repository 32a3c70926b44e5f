#!/usr/bin/env node
// Accounts in real Chromium against the built engine: the first
// administrator signs in, is held to the password change, then sees its name
// in the top bar; a generated password and a token secret are shown once;
// the roles page makes a role and saves the group mapping; an
// account without users.write asking for the users page lands on its
// Account page; a session that ends while the page is open brings back the
// sign-in screen; and on an engine without the events table yet, every page
// opens without a console error.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/auth/ui/accounts_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];

async function signIn(page, name, password) {
  await page.waitForSelector('#signin:not([hidden])');
  await page.fill('#signin-username', name);
  await page.fill('#signin-password', password);
  await page.click('#signin-form button[type=submit]');
}


// A box or radio button stands on the first line of its label, left of the
// label's text, not centred on a line of its own.
async function boxBesideText(page, selector) {
  const r = await page.$eval(selector, (input) => {
    const label = input.closest('label');
    const range = document.createRange();
    range.selectNodeContents(label);
    const text = Array.from(range.getClientRects()).filter((x) => x.width > 0 && x.left > input.getBoundingClientRect().right - 1)[0];
    const b = input.getBoundingClientRect();
    return {boxTop: b.top, boxBottom: b.bottom, boxRight: b.right, labelLeft: label.getBoundingClientRect().left,
      textTop: text ? text.top : -1, textBottom: text ? text.bottom : -1};
  });
  assert.ok(r.textTop >= 0, selector + ': no text right of the box');
  assert.ok(r.boxRight - r.labelLeft < 40, selector + ': the box is not at the start of its label: ' + JSON.stringify(r));
  assert.ok(r.boxTop < r.textBottom && r.boxBottom > r.textTop, selector + ': the box is not on its text\'s line: ' + JSON.stringify(r));
}

// The page never scrolls sideways; a state that does is kept as a
// screenshot (taking one of every state was a good part of the test's
// processor time).
async function noSideScroll(page, shots, name) {
  const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  const width = page.viewportSize().width;
  if (over <= 0) return;
  await page.screenshot({path: path.join(shots, name.replace(/[^a-z0-9]+/gi, '_') + '-' + width + '.png')});
  assert.fail(name + ' at ' + width + ' px scrolls sideways by ' + over + ' px (screenshot in ' + shots + ')');
}

// Every page the account can reach, from the top bar and the Settings menu,
// without a console error.
async function walkPages(page, shots) {
  const errors = [];
  // A busy answer (429 with Retry-After) is one the pages wait out and ask
  // again, as a loaded engine gives them; the browser logs it all the same.
  // It passes when its address answers after it.
  const busySeen = new Set();  // addresses that answered busy
  const busy = new Set();      // those whose last answer was busy
  const onResponse = (a) => {
    const url = a.url();
    if (a.status() === 429 && a.headers()['retry-after']) {
      busySeen.add(url);
      busy.add(url);
    } else if (a.status() < 400) {
      busy.delete(url);
    }
  };
  const onConsole = (m) => {
    if (m.type() === 'error') errors.push({at: location(page), text: m.text(), url: m.location().url || ''});
  };
  const location = (p) => p.url().replace(/^[^#]*/, '');
  page.on('console', onConsole);
  page.on('response', onResponse);
  const hashes = await page.evaluate(() => {
    const links = Array.from(document.querySelectorAll('#nav a[href], #settings-list a[href]'));
    return ['#'].concat(links.filter((a) => !a.hidden).map((a) => a.getAttribute('href')).filter((h) => h && h !== '#'));
  });
  // A page is read once the requests it made are answered and a frame is
  // drawn after the last of them (an answer may ask for more).
  const open = new Set();
  let answered = () => {};
  const onRequest = (q) => open.add(q);
  const onDone = (q) => { open.delete(q); answered(); };
  page.on('request', onRequest);
  page.on('requestfinished', onDone);
  page.on('requestfailed', onDone);
  const drawn = async () => {
    for (;;) {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      if (!open.size) return;
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(location(page) + ': requests unanswered for 30 s: ' +
          [...open].map((q) => q.url()).join(', '))), 30000);
        answered = () => { if (!open.size) { clearTimeout(timer); resolve(); } };
        answered();
      });
    }
  };
  for (const width of [420, 1280]) {
    await page.setViewportSize({width, height: 900});
    for (const h of hashes) {
      await page.evaluate((x) => { location.hash = x === '#' ? '' : x; }, h);
      await drawn();
      await noSideScroll(page, shots, 'page ' + h);
    }
  }
  page.off('request', onRequest);
  page.off('requestfinished', onDone);
  page.off('requestfailed', onDone);
  page.off('console', onConsole);
  page.off('response', onResponse);
  const logged = errors.filter((e) => !(busySeen.has(e.url) && /\b429\b/.test(e.text)))
    .map((e) => e.at + ': ' + e.text + ' (' + e.url + ')');
  assert.deepStrictEqual(logged, [], 'console errors while walking the pages');
  assert.deepStrictEqual([...busy], [], 'busy answers never asked again');
}

// An engine before its first events (a database without the events table,
// as scripts/dev --no-sample leaves it): the first administrator signs in,
// the top bar shows ClickHouse, the search page says nothing arrived, every
// page opens without a console error, and a search names what is missing.
async function withoutEvents(playwright, binary) {
  const dir = lib.tempDir('orvanel-accounts-empty-');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const db = lib.uniqueName('accounts_empty_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let browser;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    const context = await lib.launch(playwright, dir);
    browser = context;
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => problems.push('page error (no events table): ' + err.message));
    await page.goto(base + '/', {waitUntil: 'load'});
    await signIn(page, 'admin', first);
    await page.waitForFunction(() => location.hash === '#settings/account');
    const fresh = 'a passphrase before any event';
    await page.fill('input[name=current]', first);
    await page.fill('input[name=new]', fresh);
    await page.fill('input[name=again]', fresh);
    await page.click('form.form button[type=submit]');
    await page.waitForSelector('.form-note:text("Password changed.")');
    await page.evaluate(() => { location.hash = '#'; });
    await page.waitForSelector('#page-search :text("No events yet")');
    await page.waitForFunction(() => /^ClickHouse \d/.test(document.getElementById('health-indicator').textContent));
    for (const route of ['/api/datasources?hours=24', '/api/fields']) {
      const r = await context.request.get(base + route);
      assert.strictEqual(r.status(), 200, route + ': ' + await r.text());
    }
    await walkPages(page, lib.tempDir('orvanel-accounts-empty-shots-'));

    // A search fails plainly; the All data tab then says nothing arrived.
    await page.evaluate(() => { location.hash = '#'; });
    await page.fill('#search-query', 'index=main');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#page-search :text("Unknown table")');
    await page.click('#side-tab-data');
    await page.waitForSelector('#data-list :text("No events in the last 24 hours.")');
    assert.deepStrictEqual(problems, [], 'page errors');
  } finally {
    await lib.finish(browser, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-accounts-');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  // A database of its own with the sample events, as a new installation
  // searches them.
  const db = lib.uniqueName('accounts_page_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  let browser;
  try {
    const log = await engine.ready;
    const m = /password: (\S+)/.exec(log);
    assert.ok(m, 'the first start prints the administrator password:\n' + log);
    const first = m[1];

    const context = await lib.launch(playwright, dir);
    browser = context;
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));

    // 1. The first administrator: held to the password change, then its name.
    // Nothing it may not read yet is asked meanwhile (the inbox's bell).
    const refused = [];
    page.on('response', (r) => { if (r.status() === 403) refused.push(new URL(r.url()).pathname); });
    await page.goto(base + '/', {waitUntil: 'load'});
    await signIn(page, 'admin', first);
    await page.waitForFunction(() => location.hash === '#settings/account');
    await page.waitForSelector('#must-change-note:not([hidden])');
    // Health is readable while the change is pending: the top bar names ClickHouse.
    await page.waitForFunction(() => /^ClickHouse \d/.test(document.getElementById('health-indicator').textContent));
    const fresh = 'a new passphrase for the admin';
    await page.fill('input[name=current]', first);
    await page.fill('input[name=new]', fresh);
    await page.fill('input[name=again]', fresh + 'x');
    await page.click('form.form button[type=submit]');
    await page.waitForSelector('.form-note:text("The new passwords do not match.")');
    await page.fill('input[name=again]', fresh);
    // A request that meets the old session after the change ended it, but
    // before its answer brought the new one, is asked again: no sign-out.
    let fetched, answered;
    const passwordFetched = new Promise((r) => { fetched = r; });
    const probeAnswered = page.waitForResponse((r) => r.url().includes('/api/auth/me?probe'));
    // The probe meets the ended session: the engine's answer to the old
    // cookie once the change has run (the browser would send the new one by
    // the time a held request goes on, so the answer is given here).
    const isProbe = (url) => url.pathname === '/api/auth/me' && url.search === '?probe=1';
    let probes = 0;
    await page.route(isProbe, async (route) => {
      if (probes++ > 0) return route.continue();
      await passwordFetched;
      await route.fulfill({status: 401, contentType: 'application/json',
        body: JSON.stringify({error: 'not signed in', kind: 'not_signed_in'})});
    });
    await page.route('**/api/auth/password', async (route) => {
      const r = await route.fetch();
      fetched();
      answered = (await probeAnswered).status();
      await route.fulfill({response: r});
    });
    await page.evaluate(() => { window.probe = window.Orvanel.api('/api/auth/me?probe=1'); });
    await page.click('form.form button[type=submit]');
    await page.waitForSelector('.form-note:text("Password changed.")');
    assert.strictEqual(answered, 401, 'the probe met the ended session');
    assert.strictEqual(await page.evaluate(() => window.probe.then((a) => a.status)), 200, 'asked again');
    assert.strictEqual(await page.isHidden('#signin'), true, 'still signed in');
    await page.unroute('**/api/auth/password');
    await page.unroute(isProbe);
    assert.deepStrictEqual(refused, [], 'refused while the change was pending');
    assert.strictEqual(await page.isHidden('#must-change-note'), true);
    await page.waitForSelector('.tokens-part h2:text("API tokens")');
    await page.evaluate(() => { location.hash = '#'; });
    await page.waitForFunction(() => !document.getElementById('page-search').hidden);
    assert.strictEqual((await page.textContent('#account-link')).trim(), 'Administrator');

    // 2. A generated password is shown once.
    await page.evaluate(() => { location.hash = '#settings/users'; });
    await page.waitForSelector('tr[data-user="admin"]');
    await page.fill('.users-create input[name=name]', 'rita');
    await page.selectOption('.users-create select[name=role]', 'readonly');
    await page.click('.users-create button[type=submit]');
    await page.waitForSelector('.users-create .shown-once code.secret');
    const generated = (await page.textContent('.users-create .shown-once code.secret')).trim();
    assert.strictEqual(generated.length, 20);
    await page.waitForSelector('tr[data-user="rita"] td:text("must change password")');
    await page.reload({waitUntil: 'load'});
    await page.waitForSelector('tr[data-user="rita"]');
    assert.ok(!(await page.content()).includes(generated), 'the password is not shown again');

    // 3. A token secret is shown once.
    await page.evaluate(() => { location.hash = '#settings/account'; });
    await page.click('.tokens-part button:text("New token")');
    await page.waitForSelector('.token-builder input[name=name]');
    assert.strictEqual(await page.inputValue('.token-builder input[name=name]'), 'Search script');
    await page.fill('.token-builder input[name=name]', '');
    await page.click('.token-builder button[type=submit]');
    await page.waitForSelector('.field-error:text("Give it a name you will recognise in this table.")');
    await page.fill('.token-builder input[name=name]', 'nightly report');
    await page.click('.token-builder button[type=submit]');
    await page.waitForSelector('.token-made code.secret');
    const secret = (await page.textContent('.token-made code.secret')).trim();
    assert.ok(secret.startsWith('qv_'), secret);
    await page.click('.token-made button:text("Done")');
    await page.waitForSelector('tr[data-token]');
    assert.ok(!(await page.content()).includes(secret), 'the secret is gone once Done is pressed');
    const listed = await context.request.get(base + '/api/tokens');
    assert.ok(!(await listed.text()).includes(secret), 'no answer but the first holds the secret');

    // The roles page: a new custom role, a built-in one's note, the mapping.
    await page.evaluate(() => { location.hash = '#settings/roles'; });
    await page.waitForSelector('tr[data-role="admin"] button:text("View")');
    await page.click('tr[data-role="power"] button:text("Edit")');
    await page.waitForSelector('.role-editor .callout:text("A built-in role: its capabilities move with the engine; its indexes and description can be changed.")');
    await page.click('.role-editor button:text("Close")');
    await page.click('button:text("New role")');
    await page.fill('.role-editor input[name=name]', 'analyst');
    await page.fill('.role-editor input[name=indexes]', 'web, app-*');
    await page.click('.role-editor button:text("Create role")');
    await page.waitForSelector('tr[data-role="analyst"] td:text("custom")');
    await page.click('button:text("Add a group")');
    await page.fill('.mapping-row input[name=group]', 'staff');
    await page.fill('.mapping-row input[name=roles]', 'analyst');
    await page.click('button:text("Save mapping")');
    await page.waitForSelector('.form-note:text("Saved.")');

    // Forms and pages at a phone's width and a desktop's.
    const shots = lib.tempDir('orvanel-accounts-shots-');
    await page.click('button:text("New role")');
    await page.waitForSelector('.role-editor .cap-row input[type=checkbox]');
    await boxBesideText(page, '.role-editor .cap-row input[type=checkbox]');
    await boxBesideText(page, 'input[name=deny_unmapped]');
    for (const width of [420, 1280]) {
      await page.setViewportSize({width, height: 900});
      await noSideScroll(page, shots, 'role form');
    }
    await page.evaluate(() => { location.hash = '#settings/account'; });
    await page.click('.tokens-part button:text("New token")');
    await page.waitForSelector('.token-builder input[name=narrow]');
    await page.check('.token-builder input[name=narrow]');
    await page.check('.token-builder input[name=limit]');
    await boxBesideText(page, '.token-builder input[type=radio][value=custom]');
    await boxBesideText(page, '.token-builder input[name=narrow]');
    await boxBesideText(page, '.token-builder .cap-choices input[type=checkbox]');
    for (const width of [420, 1280]) {
      await page.setViewportSize({width, height: 900});
      await noSideScroll(page, shots, 'token form');
    }
    // The top bar shows ClickHouse reachable, with its version.
    await page.waitForFunction(() => /^ClickHouse \d/.test(document.getElementById('health-indicator').textContent));
    // The support case form is built: an administrator may report a problem.
    await page.waitForSelector('#report-problem:not([hidden])');
    await walkPages(page, shots);
    await page.setViewportSize({width: 1280, height: 900});
    console.log('screenshots in ' + shots);

    // 4. The new account signs in elsewhere; the users page falls back to Account.
    await page.click('#sign-out');
    await page.waitForSelector('#signin:not([hidden])');
    await page.goto(base + '/#settings/users', {waitUntil: 'load'});
    await signIn(page, 'rita', generated);
    await page.waitForFunction(() => location.hash === '#settings/account');
    await page.fill('input[name=current]', generated);
    await page.fill('input[name=new]', 'ritas own passphrase');
    await page.fill('input[name=again]', 'ritas own passphrase');
    await page.click('form.form button[type=submit]');
    await page.waitForSelector('.form-note:text("Password changed.")');
    await page.evaluate(() => { location.hash = '#settings/users'; });
    await page.waitForFunction(() => location.hash === '#settings/account');
    await page.waitForSelector('#page-settings h1:text("Account")');
    const entries = await page.$$eval('#settings-list a', (as) => as.map((a) => a.textContent));
    assert.ok(!entries.includes('Users'), 'no Users entry without users.write: ' + entries);

    // 5. A session that ends while the page is open: the sign-in screen.
    await context.addCookies([{name: 'orvanel_session', value: 'ended', url: base}]);
    await page.evaluate(() => { location.hash = '#settings/about'; });
    await page.evaluate(() => { location.hash = '#settings/account'; });
    await page.waitForSelector('#signin:not([hidden])');
    assert.strictEqual(await page.isHidden('#nav'), true);

    assert.deepStrictEqual(problems, [], 'page errors');
    console.log('ok: first administrator, password change, shown-once password and secret, fallback, ended session');
  } finally {
    await lib.finish(browser, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
  await withoutEvents(playwright, binary);
  console.log('ok: an engine without the events table');
}

lib.run(main, problems);
