#!/usr/bin/env node
// The Apps view in real Chromium against the built engine and the
// ClickHouse stand-in: okta installed from the built-in list after the dry
// run's dialog, an unsigned app from a file whose texts hold markup shown as
// text, and the removal after
// its confirmation. No console error, no CSP violation, no serious or
// critical accessibility finding.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/apps/ui/apps_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';
const HEADERS = {'X-Orvanel-Client': 'web'};

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-apps-');
  const key = path.join(dir, 'master.key');
  fs.writeFileSync(key, '0123456789abcdef'.repeat(4) + '\n', {mode: 0o400});
  const db = 'apps_page_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_MASTER_KEY: key}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    await lib.watchPage(page, problems, [/status of 400/]);
    await page.addInitScript(() => { window.__owned = undefined; });
    const axe = lib.axeChecker(page);

    await page.goto(base + '/#inputs/apps');
    await page.waitForSelector('text=No app is installed yet.');
    const okta = page.locator('article', {hasText: 'Okta 1.0.0'}).first();
    await okta.getByRole('button', {name: 'Install'}).click();
    await page.waitForSelector('[role=dialog] >> text=Its connectors talk to *.okta.com');
    await axe('the install dialog');
    await page.locator('[role=dialog]').getByRole('button', {name: 'Install', exact: true}).click();
    await page.waitForSelector('text=Installed okta 1.0.0: added');
    await page.waitForSelector('text=Apply the inputs so Vector parses');
    await page.waitForSelector('article[data-app=okta] >> text=No connector input uses it yet.');
    await axe('the apps view');

    // An app from a file: its texts are the file's, never markup.
    const app = JSON.parse(await (await context.request.post(base + '/api/apps/install',
      {headers: HEADERS, data: {builtin: 'duo', dry_run: true}})).text()).app;
    assert.ok(app && app.name === 'duo');
    const doc = fs.readFileSync(path.join(lib.source, 'internal/apps/builtin/duo.json'), 'utf8')
      .replace(/"name": "duo"/, '"name": "duo-copy"').replace(/"description": "[^"]*"/, '"description": ' + JSON.stringify(HOSTILE));
    const file = path.join(dir, 'duo-copy.json');
    fs.writeFileSync(file, doc);
    await page.setInputFiles('input[type=file]', file);
    await page.waitForSelector('[role=dialog] >> text=Nobody reviewed this app');
    const said = await page.locator('[role=dialog]').innerText();
    assert.ok(said.includes(HOSTILE), 'the description is shown as text: ' + said);
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined, 'markup ran');
    await page.locator('[role=dialog]').getByRole('button', {name: 'Cancel'}).click();

    await page.goto(base + '/#inputs/apps');
    await page.waitForSelector('article[data-app=okta]');
    await page.locator('article[data-app=okta]').getByRole('button', {name: 'Remove'}).click();
    await page.waitForSelector('[role=dialog] >> text=What it installed and you did not change goes; what you changed stays.');
    await page.locator('[role=dialog]').getByRole('button', {name: 'Remove okta'}).click();
    await page.waitForSelector('text=Removed okta 1.0.0: removed');
    await page.waitForSelector('text=No app is installed yet.');

    assert.deepStrictEqual(await lib.cspOf(page), [], 'CSP violations');
    assert.deepStrictEqual(problems, [], 'browser problems');
  } finally {
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
