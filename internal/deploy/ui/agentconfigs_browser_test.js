#!/usr/bin/env node
// The configuration builder in real Chromium against the built engine and
// the ClickHouse stand-in, tried as a new user would: an empty list, a new
// configuration whose sample input opens as a directory and round-trips
// through the paths mode, a problem shown beside its field, a save; a second
// browser's save makes the first one's answer 409 with "Open the latest";
// an account without agents.write sees no save, delete or deploy control.
// No console error beyond the asked-for 409, no CSP violation, no serious
// or critical accessibility finding.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/deploy/ui/agentconfigs_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HEADERS = {'X-Orvanel-Client': 'web'};

// Waits until the element's text holds text (no selector escaping).
function waitText(page, selector, text) {
  return page.waitForFunction(([sel, t]) => {
    const n = document.querySelector(sel);
    return n && n.textContent.includes(t);
  }, [selector, text]);
}

async function openBuilder(page, base, name) {
  await page.goto(base + '/#agents/configs/' + name);
  await waitText(page, '#agentconfigs-rendered', name + '/');
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-agentconfigs-');
  const key = path.join(dir, 'master.key');
  fs.writeFileSync(key, '0123456789abcdef'.repeat(4) + '\n', {mode: 0o400});
  const db = lib.uniqueName('agentconfigs_page_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_MASTER_KEY: key}, ['--db', db]);
  let context, other, reader;
  try {
    const first = /password: (\S+)/.exec(await engine.ready);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    await lib.leaveOnAnswer(context);
    const password = await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    await lib.watchPage(page, problems, [/status of 409/]);
    const axe = lib.axeChecker(page);

    // 1. The empty list invites a first configuration.
    await page.goto(base + '/#agents/configs');
    await page.waitForSelector('text=No configurations yet');
    await axe('the empty list');
    await page.click('#agentconfigs-new');
    await page.waitForFunction(() => location.hash === '#agents/configs/new');

    // 2. The sample input opens as a directory; the paths mode renders it and
    // parses it back.
    const card = page.locator('.agentconfigs-input').first();
    assert.strictEqual(await card.locator('input[name=directory]').inputValue(), '/var/log/app');
    assert.strictEqual(await card.locator('textarea[name=patterns]').inputValue(), '*.log');
    await waitText(page, '#agentconfigs-rendered', '\\u003cname\\u003e/app');
    await page.fill('#agentconfigs-name', 'web');
    await card.locator('textarea[name=patterns]').fill('*.log\n*.txt');
    await card.locator('.agentconfigs-mode button', {hasText: 'Paths and globs'}).click();
    assert.strictEqual(await card.locator('textarea[name=paths]').inputValue(), '/var/log/app/*.log\n/var/log/app/*.txt');
    await card.locator('textarea[name=paths]').fill('/var/log/app/*.log\n/var/log/app/*.txt\n/srv/other/*.log');
    await card.locator('.agentconfigs-mode button', {hasText: 'A directory'}).click();
    // Another directory is no directory form: the fields keep what they held.
    assert.strictEqual(await card.locator('input[name=directory]').inputValue(), '/var/log/app');
    await card.locator('.agentconfigs-mode button', {hasText: 'Paths and globs'}).click();
    await card.locator('textarea[name=paths]').fill('/var/log/app/**/*.log\n/var/log/app/**/*.json');
    await card.locator('.agentconfigs-mode button', {hasText: 'A directory'}).click();
    assert.strictEqual(await card.locator('textarea[name=patterns]').inputValue(), '*.log\n*.json');
    assert.ok(await card.locator('input[name=recursive]').isChecked(), 'the ** use is read back');
    await waitText(page, '#agentconfigs-rendered', '/var/log/app/**/*.json');
    await waitText(page, '#agentconfigs-rendered', 'web/app');

    // 3. A problem shows beside its field, and goes when mended.
    await card.locator('input[name=id]').fill('a/b');
    await page.waitForSelector('.agentconfigs-problem[data-field=id]:has-text("an input\'s id has no \'/\'")');
    assert.ok(await card.evaluate((n) => n.classList.contains('state-error')));
    await page.waitForSelector('#agentconfigs-summary:has-text("1 problem: each is shown beside its field.")');
    await card.locator('input[name=id]').fill('app');
    await page.waitForSelector('#agentconfigs-summary:has-text("No problems")');
    await axe('the builder');

    // 3a. A check answered after a later one is dropped: the first is held
    // until the second has been drawn.
    let held = null;
    await page.route('**/api/agent-configs/check', (route) => {
      if (!held) { held = route; return; }
      route.continue();
    });
    const firstAsked = page.waitForRequest((r) => r.url().endsWith('/api/agent-configs/check'));
    await card.locator('input[name=id]').fill('older');
    await firstAsked;
    await card.locator('input[name=id]').fill('newer');
    await waitText(page, '#agentconfigs-rendered', 'web/newer');
    const late = page.waitForResponse((r) => r.url().endsWith('/api/agent-configs/check'));
    await held.fulfill({response: await held.fetch()});
    await late;
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.ok((await page.textContent('#agentconfigs-rendered')).includes('web/newer'), 'a stale answer was drawn');
    await page.unroute('**/api/agent-configs/check');
    await card.locator('input[name=id]').fill('app');
    await waitText(page, '#agentconfigs-rendered', 'web/app');

    // 4. Saved as version 1; the builder reopens at its name.
    await page.click('#agentconfigs-save');
    await page.waitForSelector('#agentconfigs-note:has-text("Saved version 1.")');
    assert.strictEqual(await page.evaluate(() => location.hash), '#agents/configs/web');
    await page.waitForSelector('#agentconfigs-save:has-text("Save as version 2")');
    const stored = await (await context.request.get(base + '/api/agent-configs/web', {headers: HEADERS})).json();
    assert.deepStrictEqual(stored.config.versions[0].inputs,
      [{id: 'app', type: 'file', paths: ['/var/log/app/**/*.log', '/var/log/app/**/*.json']}]);
    // Saving the same inputs makes no new version.
    await page.click('#agentconfigs-save');
    await page.waitForSelector('#agentconfigs-note:has-text("no new version was made")');
    // Off to the list as a save's answer comes: the list stays, and the
    // answer neither takes the address back nor draws the builder over it.
    await lib.awayOnNext(page, 'PUT', '#agents/configs');
    await page.click('#agentconfigs-save');
    await lib.stayedAway(page, '#agents/configs', '.agentconfigs-card[data-name=web]');
    assert.strictEqual(await page.locator('#agentconfigs-save').count(), 0, 'the builder is drawn over the list');
    await openBuilder(page, base, 'web');

    // 5. A second browser saves first: this one's save answers 409 and keeps
    // the typed inputs until the latest is opened.
    other = await lib.launch(playwright, path.join(dir, 'second'), {viewport: {width: 1300, height: 900}});
    await lib.signIn(other, base, 'admin', password);
    const second = other.pages()[0] || await other.newPage();
    await lib.watchPage(second, problems, [], {who: 'second'});
    await openBuilder(second, base, 'web');
    await second.locator('.agentconfigs-input textarea[name=exclude]').first().fill('*.gz');
    await waitText(second, '#agentconfigs-rendered', '*.gz');
    await second.click('#agentconfigs-save');
    await second.waitForSelector('#agentconfigs-note:has-text("Saved version 2.")');
    await page.locator('.agentconfigs-input input[name=source]').first().fill('app-logs');
    await page.click('#agentconfigs-save');
    await page.waitForSelector('#agentconfigs-note:has-text("the configuration changed since it was opened; open it again")');
    assert.strictEqual(await page.locator('.agentconfigs-input input[name=source]').first().inputValue(), 'app-logs');
    // The reopened builder's first check is held until version 2's changes
    // are drawn: its answer must not draw another comparison over them.
    let heldCheck = null;
    await page.route('**/api/agent-configs/check', (route) => {
      if (!heldCheck) { heldCheck = route; return; }
      route.continue();
    });
    const checkAsked = page.waitForRequest((r) => r.url().endsWith('/api/agent-configs/check'));
    await page.click('#agentconfigs-note button:has-text("Open the latest")');
    await page.waitForSelector('#agentconfigs-save:has-text("Save as version 3")');
    assert.strictEqual(await page.locator('.agentconfigs-input textarea[name=exclude]').first().inputValue(), '*.gz');
    await checkAsked;
    // The timeline offers version 1's changes against nothing before it and
    // version 2's against version 1.
    await page.click('.agentconfigs-versions li[data-version="2"] button:has-text("Changes")');
    await page.waitForSelector('#agentconfigs-compare-out:has-text("From version 1 to version 2")');
    await page.waitForSelector('#agentconfigs-compare-out .diff-added:has-text("*.gz")');
    let laterDiffs = 0;
    const countDiffs = (r) => { if (r.url().endsWith('/diff')) laterDiffs++; };
    page.on('request', countDiffs);
    await heldCheck.fulfill({response: await heldCheck.fetch()});
    await page.waitForSelector('#agentconfigs-summary:has-text("No problems")');
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    page.off('request', countDiffs);
    await page.unroute('**/api/agent-configs/check');
    assert.strictEqual(laterDiffs, 0, 'the held check asked for another comparison');
    assert.strictEqual(await page.locator('#agentconfigs-compare-out .diff-added:has-text("*.gz")').count(), 1);

    // 6. The list shows the configuration.
    await page.goto(base + '/#agents/configs');
    await page.waitForSelector('.agentconfigs-card[data-name=web]:has-text("v2")');
    await page.waitForSelector('.agentconfigs-card[data-name=web]:has-text("No group yet")');
    await axe('the list');

    // 6b. A group that runs nothing yet is offered for the first deploy, and
    // the rollout starts from the form.
    const group = await context.request.put(base + '/api/agent-groups/linux',
      {headers: HEADERS, data: {match: {os: ['linux']}, inputs: [], settings: {}}});
    assert.strictEqual(group.status(), 200, await group.text());
    await openBuilder(page, base, 'web');
    await page.waitForSelector('select[name=group] option[value=linux]', {state: 'attached'});
    await page.selectOption('select[name=group]', 'linux');
    await page.waitForSelector('.agentconfigs-deploy:has-text("linux does not run web yet")');
    await page.click('#agentconfigs-deploy');
    await page.waitForFunction(() => location.hash === '#agents/rollouts');
    // A first deploy has no version to come from.
    await page.waitForSelector('.agents-rollout .card-title');
    assert.strictEqual(await page.locator('.agents-rollout .card-title').first().textContent(),
      'web v2 on linux, its first version');
    const rolled = await (await context.request.get(base + '/api/agent-configs/web', {headers: HEADERS})).json();
    assert.deepStrictEqual(rolled.groups.map((g) => g.name), ['linux'], JSON.stringify(rolled.groups));

    // 7. An account that may read collectors but not change them.
    const made = await context.request.post(base + '/api/users',
      {headers: HEADERS, data: {name: 'rita', role: 'power', password: 'rita first passphrase 1'}});
    assert.strictEqual(made.status(), 201, await made.text());
    reader = await lib.launch(playwright, path.join(dir, 'reader'), {viewport: {width: 1300, height: 900}});
    await lib.signIn(reader, base, 'rita', 'rita first passphrase 1');
    const ro = reader.pages()[0] || await reader.newPage();
    await lib.watchPage(ro, problems, [], {who: 'reader'});
    await ro.goto(base + '/#agents/configs');
    await ro.waitForSelector('.agentconfigs-card[data-name=web]');
    assert.strictEqual(await ro.locator('#agentconfigs-new').count(), 0);
    await openBuilder(ro, base, 'web');
    for (const sel of ['#agentconfigs-save', '#agentconfigs-delete', '#agentconfigs-deploy', '.agentconfigs-add',
      'button:has-text("Take off")', 'button:has-text("Load into the builder")', 'button:has-text("Remove")']) {
      assert.strictEqual(await ro.locator(sel).count(), 0, sel + ' is shown to a reader');
    }
    assert.ok(await ro.locator('.agentconfigs-input input[name=id]').first().isDisabled(), 'the fields are disabled');

    for (const p of [page, second, ro]) assert.deepStrictEqual(await lib.cspOf(p), [], 'CSP violations');
    assert.deepStrictEqual(problems, [], 'browser problems');
  } finally {
    if (other) await other.close();
    if (reader) await reader.close();
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
