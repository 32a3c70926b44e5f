#!/usr/bin/env node
// Settings, Chat and paging in real Chromium against the built engine and
// the chat and paging receivers of testdata/chatfake.py: a Teams destination
// made from the product picker reaches the receiver from "Send a test" and
// shows in its delivery log as Test and Sent; a URL changed by the command
// while the engine runs takes effect at the next send; a receiver answering 500 shows
// the failure; the secret URL is never in the page; the action editor other
// pages embed previews the card; the inbox settings' choice leaves PagerDuty
// out; and no view logs a console error, a
// content-security-policy violation or an unexpected 404. Screenshots in
// both themes go to ORVANEL_TEST_SHOTS when it is set.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/destinations/ui/destinations_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium, playwright-core or python3.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HEADERS = {'X-Orvanel-Client': 'web'};

// The receivers; resolves with their ports by role.
function startFake(dir) {
  const child = lib.spawnTied('/usr/bin/python3', [path.join(lib.source, 'internal/destinations/testdata/chatfake.py'),
    path.join(dir, 'transcript.jsonl')], {stdio: ['pipe', 'pipe', 'inherit']});
  const ports = new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c.toString();
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)));
    });
    child.on('exit', (code) => reject(new Error('the chat fake ended with ' + code)));
    setTimeout(() => reject(new Error('the chat fake did not start')), lib.deadlineMs);
  });
  return {child, ports};
}

function transcript(dir) {
  const file = path.join(dir, 'transcript.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function main() {
  const {playwright, binary} = lib.requirements();
  if (!fs.existsSync('/usr/bin/python3')) lib.skip('/usr/bin/python3 runs the chat fake');
  const dir = lib.tempDir('orvanel-destinations-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const fake = startFake(dir);
  const ports = await fake.ports;
  const hook = 'http://127.0.0.1:' + ports.teams + '/hook/SECRETPATH';

  const masterKey = path.join(dir, 'master.key');
  fs.writeFileSync(masterKey, require('crypto').randomBytes(32).toString('hex') + '\n', {mode: 0o400});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  // A database of its own, as a new installation has.
  const db = 'destinations_page_' + process.pid;
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_MASTER_KEY: masterKey}, ['--db', db]);
  let context;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    // The failed test answers 502 on purpose.
    await lib.watchPage(page, problems, [/status of 502/]);
    page.on('response', (r) => { if (r.status() === 404 || r.status() === 503) problems.push(r.status() + ': ' + r.url()); });
    const shoot = async (name) => {
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await lib.shot(page, {path: path.join(shots, name + '-' + theme + '.png'), fullPage: true});
      }
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    };

    // The empty list, then the picker and the Teams form.
    await page.goto(base + '/#settings/destinations', {waitUntil: 'load'});
    await page.waitForSelector('#page-settings h3:text("No destinations yet")');
    await shoot('empty');
    await page.click('#page-settings button:has-text("New destination")');
    await page.waitForSelector('#destinations-picker');
    assert.deepStrictEqual(await page.$$eval('#destinations-picker [data-type]', (bs) => bs.map((b) => b.dataset.type)),
      ['slack', 'teams', 'pagerduty', 'chat']);
    await shoot('picker');
    await page.click('#destinations-picker [data-type=teams]');
    await page.waitForSelector('#destination-form');
    await page.fill('#destination-form input[name=name]', 'Ops room');
    await page.fill('#destination-form input[name=url]', hook);
    // The receiver is on the loopback: the destination is marked internal.
    await page.check('#destination-form .toggle:has-text("internal service") input');
    await shoot('form');
    await page.click('#destination-save');
    await page.waitForSelector('#page-settings h1:text("Ops room")');
    assert.match(await page.textContent('#page-settings .page-header'), /Microsoft Teams/);
    assert.match(await page.textContent('#page-settings'), /Set \(never shown\)/);
    assert.ok(!(await page.content()).includes('SECRETPATH'), 'the destination page holds the secret path');

    // Send a test: the receiver gets one card, the log shows Test and Sent.
    await page.click('#page-settings button:has-text("Send a test")');
    await page.waitForSelector('#destination-probe-out .callout.state-ok');
    assert.match(await page.textContent('#destination-probe-out'), /Sent \(\d+, 1 try\)/);
    const got = transcript(dir);
    assert.strictEqual(got.length, 1, 'one request at the receiver: ' + JSON.stringify(got));
    assert.strictEqual(got[0].path, '/hook/SECRETPATH');
    await page.waitForSelector('#destination-log tbody tr');
    const row = await page.$$eval('#destination-log tbody tr', (rs) => rs.map((r) =>
      [r.querySelector('.log-kind').textContent, r.querySelector('.log-status').textContent.trim()]));
    assert.deepStrictEqual(row, [['Test', 'Sent']]);
    await shoot('destination');

    // A second process changes the URL, from standard input, while the
    // engine runs: the engine's next test goes to the new path.
    const changed = execFileSync(binary, ['destinations', 'set', 'ops-room', '--url-file', '-', '--as', 'ops'], {
      input: 'http://127.0.0.1:' + ports.teams + '/hook/OTHERPATH\n',
      env: {PATH: '/usr/bin:/bin', HOME: dir, ORVANEL_DATA: path.join(dir, 'data'), ORVANEL_MASTER_KEY: masterKey},
    }).toString();
    assert.strictEqual(changed, 'Changed Ops room.\n');
    await page.click('#page-settings button:has-text("Send a test")');
    await page.waitForFunction(() => document.querySelectorAll('#destination-log tbody tr').length === 2);
    assert.strictEqual(transcript(dir).length, 2);
    assert.strictEqual(transcript(dir)[1].path, '/hook/OTHERPATH');

    // A receiver answering 500 three times: the failure and its answer.
    const script = await fetch('http://127.0.0.1:' + ports.teams + '/_script', {method: 'POST',
      body: JSON.stringify([{status: 500, body: 'down'}, {status: 500, body: 'down'}, {status: 500, body: 'down'}])});
    assert.strictEqual(script.status, 200);
    await page.click('#page-settings button:has-text("Send a test")');
    await page.waitForSelector('#destination-probe-out .callout.state-error');
    assert.match(await page.textContent('#destination-probe-out'), /answered 500/);
    await page.waitForFunction(() => document.querySelectorAll('#destination-log tbody tr').length === 3);
    assert.strictEqual(await page.textContent('#destination-log tbody tr:first-child .log-status'), 'Failed');

    // The list row, and the action editor as another page embeds it.
    await page.goto(base + '/#settings/destinations', {waitUntil: 'load'});
    await page.waitForSelector('#destinations-list tr[data-id=ops-room]');
    assert.match(await page.textContent('#destinations-list tr[data-id=ops-room]'), /Microsoft Teams.*2 sent, 1 failed/);
    await shoot('list');
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'embedded-editor';
      document.querySelector('#page-settings .settings-body').appendChild(box);
      window.OrvanelDestinations.actionEditor(box, {action: {type: 'teams', destination: 'ops-room'}});
    });
    await page.waitForSelector('#embedded-editor option[value=ops-room]', {state: 'attached'});
    await page.click('#embedded-editor button:has-text("Preview")');
    await page.waitForSelector('#embedded-editor .destination-payload');
    const card = JSON.parse(await page.textContent('#embedded-editor .destination-payload'));
    assert.strictEqual(card.type, 'message');
    assert.strictEqual(card.attachments[0].contentType, 'application/vnd.microsoft.card.adaptive');
    assert.strictEqual(transcript(dir).length, 5, 'a preview sends nothing');

    // The inbox settings' choice offers the chat destinations only.
    const call = async (method, p, data) => {
      const r = await context.request.fetch(base + p, {method, headers: HEADERS, data});
      return {status: r.status(), body: await r.json().catch(() => ({}))};
    };
    const pager = await call('POST', '/api/destinations', {type: 'pagerduty', name: 'Pager',
      routing_key: '0123456789abcdef0123456789abcdef'});
    assert.strictEqual(pager.status, 201, JSON.stringify(pager.body));
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'embedded-inbox';
      document.querySelector('#page-settings .settings-body').appendChild(box);
      window.OrvanelDestinations.inboxChoice(box, {});
    });
    await page.waitForSelector('#embedded-inbox option[value=ops-room]', {state: 'attached'});
    assert.deepStrictEqual(await page.$$eval('#embedded-inbox option', (os) => os.map((o) => o.value)), ['', 'ops-room']);
    assert.match(await page.textContent('#embedded-inbox'), /PagerDuty destinations are not offered/);
    assert.strictEqual((await call('DELETE', '/api/destinations/pager')).status, 200);

    // Delete asks first, then the list is empty again.
    page.once('dialog', (d) => d.accept());
    await page.goto(base + '/#settings/destinations/ops-room', {waitUntil: 'load'});
    await page.click('#page-settings button:has-text("Delete")');
    await page.waitForSelector('#page-settings h3:text("No destinations yet")');

    assert.deepStrictEqual(await page.evaluate(() => window.__csp), [], 'content-security-policy violations');
    assert.deepStrictEqual(problems, [], 'console errors, page errors or 404s');
  } finally {
    fake.child.kill('SIGTERM');
    await lib.finish(context, engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
