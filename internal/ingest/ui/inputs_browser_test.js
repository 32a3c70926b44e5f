#!/usr/bin/env node
// The Inputs page, its Add data flow and the Sourcetypes and Workbench pages
// in real Chromium, against the built engine with its Vector settings on a
// test folder, the Vector stand-in watching that folder and the ClickHouse
// stand-in: a hec input made in the flow, its token shown once, turned on,
// and an event posted to the front arriving on the page; the overview, the
// tokens view, a syslog input moved off a taken port, a save refused for its
// index, a tcp input Vector refuses and the refusal kept until a later apply
// succeeds; the guess, trial, import, upgrade and workbench of sourcetypes;
// and what an account with only inputs.read sees. No console error and no
// content-security-policy violation on any view.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_VECTOR_BINARY=build/standins/vector/vector \
//     ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 node internal/ingest/ui/inputs_browser_test.js
// Exits 77 (skipped) without the stand-ins, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';

const {chQuery} = lib;

const HEADERS = {'X-Orvanel-Client': 'web'};

// A page that records what the browser reports; answers of 400 and more
// count only when the test did not expect them.
function watchPage(page, expected) {
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected.some((re) => re.test(m.text()))) problems.push('console: ' + m.text());
  });
  page.on('dialog', (d) => d.accept());
  return page.addInitScript(() => {
    window.__csp = [];
    window.__logged = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
    });
    for (const k of ['log', 'info', 'warn', 'error', 'debug']) {
      const orig = console[k];
      console[k] = function () { window.__logged.push(Array.from(arguments).map(String).join(' ')); return orig.apply(console, arguments); };
    }
  });
}
async function clean(page, what) {
  const csp = await page.evaluate(() => window.__csp);
  assert.deepStrictEqual(csp, [], what + ': CSP violations');
  assert.strictEqual(await page.evaluate(() => window.__owned), undefined, what + ': markup ran');
  assert.deepStrictEqual(problems, [], what + ': browser problems');
}
async function waitText(page, sel, re, ms) {
  await page.waitForFunction(([s, src]) => {
    const n = document.querySelector(s);
    return n && new RegExp(src).test(n.textContent);
  }, [sel, re.source], {timeout: ms || lib.deadlineMs});
}
// Runs action and waits until the Inputs page has drawn itself anew.
async function redrawn(page, action) {
  await page.evaluate(() => { window.__old = document.querySelector('#page-inputs').firstElementChild; });
  await action();
  await page.waitForFunction(() => {
    const f = document.querySelector('#page-inputs').firstElementChild;
    return f && f !== window.__old && f.tagName !== 'P';
  });
}
async function text(page, sel) { return (await page.textContent(sel)) || ''; }
async function until(what, fn, ms) {
  const end = Date.now() + (ms || 30000);
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ': ' + (last && last.message ? last.message : last));
    await new Promise((r) => setTimeout(r, 500));
  }
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-inputs-');
  const vector = await lib.startVector(dir);
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const db = 'inputs_page_' + process.pid;
  await chQuery('DROP DATABASE IF EXISTS ' + db);
  await chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});

  // The master key that collector-token secrets are kept under.
  const masterKey = path.join(dir, 'master.key');
  fs.writeFileSync(masterKey, require('crypto').randomBytes(32).toString('hex') + '\n', {mode: 0o400});
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const ch = new URL(process.env.ORVANEL_TEST_CLICKHOUSE);
  const engine = lib.startEngine(binary, dir, port, Object.assign({}, vector.env, {
    ORVANEL_VECTOR_CH_ENDPOINT: ch.origin,
    ORVANEL_MASTER_KEY: masterKey,
    ORVANEL_CH_USER: process.env.ORVANEL_TEST_CLICKHOUSE_USER || 'default',
    ORVANEL_CH_PASSWORD: process.env.ORVANEL_TEST_CLICKHOUSE_PASSWORD || '',
  }), ['--db', db]);
  let context, holder;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const call = async (method, p, data) => {
      const r = await context.request.fetch(base + p, {method, headers: HEADERS, data});
      return {status: r.status(), body: await r.json().catch(() => ({}))};
    };
    const page = context.pages()[0] || await context.newPage();
    // Answers the flow and the pages ask for and expect to fail.
    await watchPage(page, [/status of 4(00|03|09|22)/]);
    const shoot = (name) => lib.shot(page, {path: path.join(shots, name + '.png'), fullPage: true});
    const go = async (hash) => { await page.evaluate((h) => { location.hash = h; }, hash); };

    // The empty overview.
    await page.goto(base + '/#inputs', {waitUntil: 'load'});
    await page.waitForSelector('#inputs-welcome');
    assert.match(await text(page, '#inputs-welcome'), /No inputs yet/);
    assert.strictEqual(await page.$('#inputs-attention'), null, 'an engine without inputs shows no error');
    assert.match(await text(page, '#vector-not-started'), /^\s*Vector is not started: no input needs it yet\.\s*$/);

    // The Add data flow: a hec input on a free port, tried, guessed, created
    // and turned on; its token shown once.
    const hecPort = await lib.freePortPair();
    await page.click('#inputs-welcome a[href="#inputs/add"]');
    await page.waitForSelector('#flow-step-1 [data-kind=hec]');
    await page.fill('#flow-search', 'no such way in');
    assert.match(await text(page, '#flow-step-1'), /Nothing by that name\. Most data comes in one of these ways:/);
    await page.fill('#flow-search', 'token');
    await page.click('#flow-step-1 [data-kind=hec]');
    await page.waitForSelector('#flow-port');
    await page.fill('#flow-port', String(hecPort));
    assert.strictEqual(await page.inputValue('#flow-name'), 'hec-' + hecPort);
    await page.click('#flow-next');
    await page.waitForSelector('#flow-step-3');
    await page.fill('#flow-sample', '{"event": "hello ' + HOSTILE + '"}\n\n{"event": "second"}');
    await page.click('#flow-try');
    await page.waitForSelector('.flow-trial-table tbody tr');
    assert.strictEqual(await page.$$eval('.flow-trial-table tbody tr', (n) => n.length), 2);
    await page.click('#flow-guess');
    await page.waitForSelector('#flow-trial .flow-candidate, #flow-trial .callout');
    await shoot('flow-step3');
    await page.click('#flow-next');
    await page.waitForSelector('#flow-sentence');
    assert.strictEqual(await text(page, '#flow-sentence'), 'Take HTTP Event Collector events on port ' + hecPort +
      ', keep the sourcetype each event names, and keep them in main unless they name an index.');
    assert.ok(await page.isChecked('#flow-apply'), 'Turn it on now is checked');
    await page.click('#flow-save');
    await page.waitForSelector('#flow-token code');
    const hecId = 'hec-' + hecPort;
    const token = (await text(page, '#flow-token code')).trim();
    assert.match(token, /^[0-9a-f-]{20,}$/i, 'a token: ' + token);
    assert.strictEqual(await page.evaluate(() => location.hash), '#inputs/hec/' + hecId + '/watch');
    assert.strictEqual(await page.evaluate(() => history.state), null);
    assert.match(await text(page, '#page-inputs h1'), new RegExp(hecId + ' is set up'));
    await waitText(page, '#flow-apply-item', /Turned on/, 60000);
    const stored = await page.evaluate(() => JSON.stringify([Object.assign({}, localStorage), Object.assign({}, sessionStorage),
      location.href, window.__logged]));
    assert.ok(!stored.includes(token), 'the secret stays out of the location, storage and console');
    await shoot('flow-step5');

    // An event posted to the front arrives on the page.
    await until('the front to take an event', async () => {
      const r = await fetch('http://127.0.0.1:' + hecPort + '/services/collector/event', {method: 'POST',
        headers: {Authorization: 'Splunk ' + token}, body: JSON.stringify({event: 'first ' + HOSTILE, host: 'sender-1'})}).catch(() => null);
      return r && r.ok;
    }, 60000);
    await waitText(page, '#flow-watch', /Data is arriving\./, 90000);
    await page.waitForSelector('#flow-events tbody tr');
    assert.ok((await text(page, '#flow-events')).includes('first ' + HOSTILE), 'the event, as text');
    assert.match(await text(page, '#flow-checklist'), /First events arrived/);
    await shoot('flow-arrived');
    await clean(page, 'the flow');

    // The overview shows it receiving.
    await go('#inputs');
    await until('the card to read Receiving', async () => {
      await redrawn(page, () => page.click('text=Refresh'));
      return /Receiving/.test(await text(page, '[data-input="' + hecId + '"] header'));
    }, 60000);
    assert.match(await text(page, '#tile-receiving'), /1/);
    await shoot('overview');

    // The tokens view: create, turn off and delete a token.
    await go('#inputs/hec/' + hecId + '/tokens');
    await page.waitForSelector('#token-name');
    await page.fill('#token-name', 'ops');
    await page.selectOption('#token-ttl', '168');
    await page.click('#token-create');
    await page.waitForSelector('#token-made code');
    const opsSecret = (await text(page, '#token-made code')).trim();
    assert.ok(opsSecret.length > 10 && opsSecret !== token);
    assert.match(await text(page, '[data-token=ops]'), /Quiet/);
    await page.click('[data-token=ops] >> text=Turn off');
    await waitText(page, '[data-token=ops]', /Off/);
    assert.strictEqual(await page.$('#token-made'), null, 'the secret is gone after a redraw');
    await page.click('[data-token=ops] >> text=Delete');
    await page.waitForFunction(() => !document.querySelector('[data-token=ops]'));
    await clean(page, 'tokens');

    // A new syslog input moves off a taken 514.
    assert.strictEqual((await call('POST', '/api/inputs', {id: 'edge', type: 'syslog', enabled: true, port: 514})).status, 201);
    await go('#inputs/syslog/new');
    await page.waitForSelector('#flow-port');
    assert.strictEqual(await page.inputValue('#flow-port'), '515');
    assert.strictEqual(await page.inputValue('#flow-name'), 'syslog-udp-515');
    assert.match(await text(page, '#flow-step-2'), /edge holds port 514/);
    // Typed 514 clashes; the button moves on.
    await page.fill('#flow-port', '514');
    assert.match(await text(page, '#flow-clash'), /edge already listens on 0\.0\.0\.0:514\/udp/);
    await page.click('#flow-clash button');
    assert.strictEqual(await page.inputValue('#flow-port'), '515');
    // TLS only with TCP: back to UDP turns it off.
    await page.click('#flow-protocol >> text=TCP');
    await page.click('.flow-more-section summary');
    await page.check('#flow-tls');
    await page.click('#flow-protocol >> text=UDP');
    assert.ok(!(await page.isChecked('#flow-tls')) && await page.isDisabled('#flow-tls'), 'UDP turns TLS off');
    // A redraw before the section's toggle event came keeps what it shows:
    // closed (and its event seen), then opened and redrawn at once.
    await page.evaluate(() => new Promise((done) => {
      const more = document.querySelector('.flow-more-section');
      more.addEventListener('toggle', () => setTimeout(done, 0), {once: true});
      more.open = false;
    }));
    await page.evaluate(() => {
      document.querySelector('.flow-more-section').open = true;
      [...document.querySelectorAll('#flow-protocol button')].find((b) => b.textContent === 'TCP').click();
    });
    assert.ok(await page.evaluate(() => document.querySelector('.flow-more-section').open), 'More options stays open');
    await page.click('#flow-protocol >> text=UDP');
    await page.fill('#flow-name', 'my-syslog');
    await page.fill('#flow-port', '516');
    assert.strictEqual(await page.inputValue('#flow-name'), 'my-syslog', 'a typed name stays');
    await shoot('flow-syslog');
    // A library sourcetype: tried bare, then imported before the create.
    await page.click('#flow-next');
    await page.waitForSelector('#flow-sourcetype');
    assert.strictEqual((await call('GET', '/api/sourcetypes/' + encodeURIComponent('cisco:asa'))).status, 404);
    await page.fill('#flow-sourcetype', 'cisco:asa');
    assert.match(await text(page, '#flow-st-note'), /cisco:asa comes from the library/);
    await page.fill('#flow-sample', 'Nov  5 12:00:01 fw-01 %ASA-6-302013: Built outbound TCP connection 1 for outside:198.51.100.9/443 (198.51.100.9/443) to inside:10.0.0.5/51000 (10.0.0.5/51000)');
    await page.click('#flow-try');
    await waitText(page, '#flow-trial', /Tried without parsing: cisco:asa is added from the library/, 60000);
    await page.click('#flow-next');
    await page.waitForSelector('#flow-save');
    assert.match(await text(page, '#flow-step-4'), /Added from the library/);
    await page.uncheck('#flow-apply');
    await page.click('#flow-save');
    await page.waitForSelector('#flow-apply-item');
    assert.strictEqual((await call('GET', '/api/sourcetypes/' + encodeURIComponent('cisco:asa'))).status, 200, 'imported');
    assert.strictEqual((await call('GET', '/api/inputs')).body.inputs.filter((i) => i.id === 'my-syslog')[0].sourcetype, 'cisco:asa');

    // A tcp input on a port another process holds is refused when it is saved,
    // naming who holds it: Vector would not start on it.
    holder = net.createServer();
    const held = await new Promise((resolve) => holder.listen(0, '0.0.0.0', () => resolve(holder.address().port)));
    await go('#inputs/tcp/new');
    await page.waitForSelector('#flow-port');
    await page.fill('#flow-port', String(held));
    await page.click('#flow-next');
    await page.waitForSelector('#flow-step-3');
    await page.click('#flow-next');
    await page.waitForSelector('#flow-apply');
    await page.uncheck('#flow-apply');
    await page.click('#flow-save');
    await waitText(page, '#page-inputs', new RegExp('Not saved\\. input tcp-' + held + ': port ' + held +
        ' is already in use by another program on this host; choose another port'));
    await shoot('port-held');
    holder.close();
    holder = null;
    await go('#inputs');
    await page.waitForSelector('[data-input=edge]');
    assert.strictEqual(await page.$('[data-input="tcp-' + held + '"]'), null, 'nothing was stored');
    // What earlier steps left unapplied goes to Vector now.
    const attention = await page.$('#inputs-attention');
    if (attention && /Changes are waiting to be applied\./.test(await text(page, '#inputs-attention'))) {
      await page.click('#inputs-attention >> text=Review and apply');
      await page.waitForSelector('#apply-diff');
      await page.click('#apply-go');
      await page.waitForSelector('#apply-outcome');
      assert.match(await text(page, '#apply-outcome'), /Configuration written and Vector reloaded it\./);
    }
    await clean(page, 'review and apply');

    // Editing with nothing else pending applies nothing and reads Turned on.
    assert.match(await page.getAttribute('[data-input=edge] .inputs-bars', 'aria-label'), /^No events in the last 24 hours\.$/);
    await go('#inputs/hec/' + hecId);
    await page.waitForSelector('#flow-step-2');
    assert.match(await text(page, '#page-inputs h1'), new RegExp('Edit ' + hecId));
    assert.ok(await page.isDisabled('#flow-name'), 'a name cannot change');
    assert.strictEqual(await page.$('#flow-step-2 .flow-nav >> text=Back'), null, 'Back stops at step 2');
    await page.click('#flow-next');
    await page.waitForSelector('#flow-step-3');
    await page.click('#flow-next');
    await page.waitForSelector('#flow-save');
    assert.strictEqual(await text(page, '#flow-save'), 'Save the changes');
    await page.click('#flow-save');
    await waitText(page, '#flow-apply-item', /Turned on.*Nothing else to apply: Vector already runs it\./, 60000);
    assert.strictEqual(await page.$('#flow-token'), null, 'no token shown on a save');

    // A card's switch turns an input off.
    await go('#inputs');
    await page.click('[data-input=edge] .toggle input');
    await waitText(page, '[data-input=edge] header', /Off/);

    // Sourcetypes: an example guesses, a card's trial, an import, an old
    // copy's upgrade diff kept as it is.
    await go('#settings/sourcetypes');
    await page.waitForSelector('#st-guess');
    const sixty = [];
    for (let i = 0; i < 60; i++) sixty.push('203.0.113.' + (i % 250) + ' - - [05/Nov/2026:12:00:' + String(i % 60).padStart(2, '0') + ' +0000] "GET /p' + i + ' HTTP/1.1" 200 512 "-" "curl/8"');
    await page.fill('#st-lines', sixty.join('\n'));
    const guessed = page.waitForRequest((r) => r.url().endsWith('/api/sourcetypes/guess'));
    await page.click('#st-guess');
    assert.strictEqual(JSON.parse((await guessed).postData()).lines.length, 60);
    await page.waitForSelector('#st-guess-result .st-candidate');
    const tried = page.waitForRequest((r) => r.url().endsWith('/api/sourcetypes/try'));
    await page.click('#st-guess-result .st-candidate >> nth=0 >> text=Try it');
    assert.strictEqual(JSON.parse((await tried).postData()).lines.length, 50);
    await waitText(page, '#st-guess-trial', /The first 50 of the 60 lines were tried/, 60000);
    await page.click('[data-example="1"]');
    await page.waitForSelector('#st-guess-result .st-candidate');
    await page.click('#st-guess-result .st-candidate >> nth=0 >> text=Try it');
    await page.waitForSelector('#st-guess-trial .st-trial-event');
    assert.match(await text(page, '#st-guess-trial'), /Trial of /);
    assert.ok(await page.$('#st-catalogue [data-group=web]'), 'the web family');
    // A copy imported under another name sits in its entry's family.
    assert.strictEqual((await call('POST', '/api/library/' + encodeURIComponent('apache:error') + '/import', {as: 'apache-errors-mine'})).status, 201);
    await go('#settings/about');
    await go('#settings/sourcetypes');
    await page.fill('#st-search', 'apache-errors-mine');
    await page.waitForSelector('[data-group=web] [data-name=apache-errors-mine]');
    assert.match(await text(page, '[data-name=apache-errors-mine]'), /\(your copy\)/);
    await shoot('sourcetypes');
    await go('#settings/sourcetypes/' + encodeURIComponent('nginx:error'));
    await page.waitForSelector('#st-import');
    await page.click('#st-import');
    await page.waitForSelector('#st-import-out .callout');
    assert.match(await text(page, '#st-import-out'), /Imported as nginx:error, version \d+\./);
    assert.strictEqual((await call('PUT', '/api/sourcetypes/cron', {name: 'cron', decoder: 'syslog', library: {name: 'cron', version: 1}})).status, 201);
    await go('#settings/sourcetypes/cron');
    await page.waitForSelector('#st-upgrade-diff');
    assert.ok((await page.$$('#st-upgrade-diff .diff-add, #st-upgrade-diff .diff-del')).length > 0, 'diff lines');
    await shoot('upgrade');
    await page.click('#st-upgrade-keep');
    await page.waitForSelector('#st-upgrade-out .callout');
    assert.match(await text(page, '#st-upgrade-out'), /Kept as it is\./);
    await clean(page, 'sourcetypes');

    // The workbench: a pattern runs through Vector, is saved, then deleted.
    await go('#settings/workbench');
    await page.waitForSelector('#wb-name');
    await page.fill('#wb-lines', 'ada did login\nbob did logout');
    await page.fill('#wb-name', 'bench:test');
    await page.selectOption('#wb-decoder', 'regex');
    await page.fill('#wb-regex', '^(?P<user>\\w+) did (?P<action>\\w+)$');
    await page.click('#wb-run');
    await page.waitForSelector('#wb-result .st-trial-event');
    assert.match(await text(page, '#wb-result'), /All 2 lines parsed/);
    assert.match(await text(page, '#wb-result'), /action/);
    await page.click('#wb-save');
    await waitText(page, '#wb-note', /Created bench:test\./);
    assert.ok(await page.isVisible('#wb-delete'));
    await shoot('workbench');
    await page.click('#wb-delete');
    await waitText(page, '#wb-note', /Deleted bench:test\./);
    assert.ok(!(await page.isVisible('#wb-delete')));
    // Loaded from a library entry and saved under a new name, it keeps the
    // entry's reference.
    await page.selectOption('#wb-start', 'lib:cron');
    await page.click('#wb-load');
    await page.waitForFunction(() => document.querySelector('#wb-name').value === 'cron');
    assert.ok((await page.inputValue('#wb-lines')).includes('CRON['), 'the entry\'s samples');
    await page.fill('#wb-name', 'cron-mine');
    await page.click('#wb-save');
    await waitText(page, '#wb-note', /Created cron-mine\./);
    assert.strictEqual((await call('GET', '/api/sourcetypes/cron-mine')).body.sourcetype.library.name, 'cron');
    await clean(page, 'workbench');

    // An account that may change inputs but not name the platform's own
    // indexes: a save refused for its index returns to step 3.
    assert.strictEqual((await call('POST', '/api/roles', {name: 'feeder', capabilities: ['inputs.read', 'inputs.write', 'search'],
      indexes: ['*'], exact_capabilities: true})).status, 201);
    // An input of the platform's own index puts it in the flow's index list.
    assert.strictEqual((await call('POST', '/api/inputs', {id: 'audit-feed', type: 'udp', enabled: false, port: 5999, index: '_audit'})).status, 201);
    assert.strictEqual((await call('POST', '/api/users', {name: 'fred', role: 'feeder', password: 'fred first password 1'})).status, 201);
    assert.strictEqual((await call('POST', '/api/users', {name: 'rita', role: 'user', password: 'rita first password 1'})).status, 201);
    const fredBrowser = lib.otherBrowser(context);
    const fredCtx = await fredBrowser.newContext({viewport: {width: 1300, height: 900}});
    await lib.signIn(fredCtx, base, 'fred', 'fred first password 1');
    const fred = await fredCtx.newPage();
    await watchPage(fred, [/status of 403/]);
    await fred.goto(base + '/#inputs/udp/new', {waitUntil: 'load'});
    await fred.waitForSelector('#flow-port');
    await fred.click('#flow-next');
    await fred.waitForSelector('#flow-index');
    await fred.selectOption('#flow-index', '_audit');
    await fred.click('#flow-next');
    await fred.click('#flow-save');
    await fred.waitForSelector('#flow-save-out .callout');
    assert.match(await text(fred, '#flow-save-out'), /Not saved\. _audit: the platform's own indexes take settings\.write/);
    await fred.click('#flow-save-out >> text=Back to step 3');
    await fred.waitForSelector('#flow-step-3');
    await clean(fred, 'the refused save');
    await fredBrowser.close();

    // Only inputs.read: no guess, trial, import, workbench, switches or Add data.
    const ritaBrowser = lib.otherBrowser(context);
    const ritaCtx = await ritaBrowser.newContext({viewport: {width: 1300, height: 900}});
    await lib.signIn(ritaCtx, base, 'rita', 'rita first password 1');
    const rita = await ritaCtx.newPage();
    await watchPage(rita, []);
    await rita.goto(base + '/#settings/sourcetypes', {waitUntil: 'load'});
    await rita.waitForSelector('#st-catalogue .st-item');
    for (const sel of ['#st-guess', '#st-lines', 'text=Build your own']) assert.strictEqual(await rita.$(sel), null, sel);
    await rita.goto(base + '/#settings/sourcetypes/' + encodeURIComponent('nginx:access'), {waitUntil: 'load'});
    await rita.waitForSelector('text=Fields it pulls out');
    for (const sel of ['#st-try', '#st-import', 'text=Open in the workbench', 'text=Edit in the workbench']) assert.strictEqual(await rita.$(sel), null, sel);
    await rita.goto(base + '/#inputs', {waitUntil: 'load'});
    await rita.waitForSelector('[data-input="' + hecId + '"]');
    for (const sel of ['.inputs-card .toggle', 'text=Add data', '#inputs-attention', 'text=Delete']) assert.strictEqual(await rita.$(sel), null, sel);
    await clean(rita, 'inputs.read only');
    await ritaBrowser.close();

    // An engine whose list says inputs cannot be changed here: the callout
    // and no switches.
    await page.route('**/api/inputs?state=1*', async (route) => {
      const r = await route.fetch();
      const body = await r.json();
      body.editable = false;
      delete body.vector;
      await route.fulfill({response: r, json: body});
    });
    await go('#inputs/add');
    await go('#inputs');
    await page.waitForSelector('[data-input="' + hecId + '"]');
    assert.match(await text(page, '#page-inputs'), /Inputs cannot be changed on this engine\./);
    for (const sel of ['.inputs-card .toggle', 'text=Add data', '#inputs-attention']) assert.strictEqual(await page.$(sel), null, sel);
    await page.unroute('**/api/inputs?state=1*');
    await clean(page, 'read-only engine');
  } catch (err) {
    for (const p of (context ? context.pages() : [])) {
      await p.screenshot({path: path.join(shots, 'failure.png'), fullPage: true}).catch(() => {});
      console.error('the page said: ' + (await p.evaluate(() => document.querySelector('main').innerText).catch(() => '')).slice(0, 3000));
    }
    throw err;
  } finally {
    if (holder) holder.close();
    await vector.stop();
    await lib.finish(context, engine, dir);
    await chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
