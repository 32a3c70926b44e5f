#!/usr/bin/env node
// The Field extractions page and the extractor in real Chromium against the
// built engine over the synthetic sample plus a few sourcetypes of our own:
// the highlight flow on four sign-in events (two values named, one event
// marked "Not this one") whose best way to write it is the engine's first,
// saved for one role only and seen by that role's searches alone; the switch
// taking the fields out of the next search; two pages saving one extraction;
// JSON inside syslog lines read by paths, Windows event XML, key=value lines
// and a CSV named from its header row; the type-the-id confirmation of a
// deletion; an event too long in bytes not offered from the search page and
// an emoji before a highlighted value, a selection inside its surrogate pair
// widened and one of white space alone ignored; the name rules, a rename to
// a taken name refused, a field whose only example goes removed, a regex
// started from the chosen alternative; 1,500 pasted lines kept to 1,000 not
// blank; a reader who sees everything but changes nothing; markup in events
// shown as text; and no console error, failed answer or page error in any
// view.
// Screenshots go to ORVANEL_TEST_SHOTS when it is set.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/extract/ui/fields_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HOSTILE = '<img src=x onerror="window.__owned=1">';
const WEB = {'X-Orvanel-Client': 'web'};

function at(minutesAgo) {
  return new Date(Date.now() - minutesAgo * 60000).toISOString().replace('T', ' ').replace('Z', '');
}
function event(index, sourcetype, raw, minutesAgo, host) {
  return JSON.stringify({_time: at(minutesAgo), _indextime: at(minutesAgo), index, host: host || 'fx-host', source: 'fx',
    sourcetype, _raw: raw, fields: {}});
}

async function changePassword(request, base, name, password) {
  let r = await request.post(base + '/api/auth/login', {headers: WEB, data: {username: name, password}});
  assert.strictEqual(r.status(), 200, 'sign-in of ' + name + ': ' + await r.text());
  const me = await (await request.get(base + '/api/auth/me', {headers: WEB})).json();
  if (!me.must_change_password) return password;
  const next = password + ' changed';
  r = await request.post(base + '/api/auth/password', {headers: WEB, data: {current: password, new: next}});
  assert.ok(r.ok(), 'password change of ' + name + ': ' + await r.text());
  r = await request.get(base + '/api/auth/me', {headers: WEB});
  if (r.status() === 401) {
    r = await request.post(base + '/api/auth/login', {headers: WEB, data: {username: name, password: next}});
    assert.strictEqual(r.status(), 200);
  }
  return next;
}

// A browser context of its own, signed in as name.
async function signedIn(playwright, dir, base, name, password, sub) {
  const context = await lib.launch(playwright, path.join(dir, sub), {viewport: {width: 1400, height: 900}});
  await lib.leaveOnAnswer(context);
  await changePassword(context.request, base, name, password);
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (err) => problems.push(name + ' page error: ' + err.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(name + ' console: ' + m.text()); });
  page.on('response', async (r) => {
    if (r.status() >= 400 && !expected(r)) problems.push(name + ' answer ' + r.status() + ' ' + r.url() + ' ' + (await r.text().catch(() => '')));
  });
  page.on('dialog', (d) => d.accept());
  await page.goto(base + '/', {waitUntil: 'load'});
  return {context, page};
}
// The one failed answer a view asks for on purpose: the second save of one
// extraction.
let conflictExpected = false;
function expected(r) { return conflictExpected && r.status() === 409 && r.request().method() === 'PUT'; }

async function search(request, base, query) {
  const r = await request.post(base + '/api/search', {headers: WEB, data: {query, earliest: '-24h', latest: 'now', limit: 100}});
  assert.ok(r.ok(), query + ': ' + await r.text());
  return (await r.json()).rows || [];
}

async function shot(page, shots, name) {
  await lib.shot(page, {path: path.join(shots, name + '.png'), fullPage: true});
}

// Selects value inside the large event of the highlight editor, moving to
// the next event until one holds it, and lets the page see the selection.
async function selectValue(page, contains, value) {
  for (let i = 0; i < 20; i++) {
    const text = await page.textContent('.fx-event-large');
    if (text.includes(contains)) break;
    await page.click('.fx-work-head button:text-is("Next")');
  }
  await page.evaluate((v) => {
    const pre = document.querySelector('.fx-event-large');
    const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
    let node, seen = 0;
    const whole = pre.textContent;
    const start = whole.indexOf(v);
    if (start < 0) throw new Error('no ' + v + ' in ' + whole);
    const range = document.createRange();
    let set = false;
    while ((node = walker.nextNode())) {
      const len = node.textContent.length;
      if (!set && start < seen + len) { range.setStart(node, start - seen); set = true; }
      if (set && start + v.length <= seen + len) { range.setEnd(node, start + v.length - seen); break; }
      seen += len;
    }
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    pre.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));
  }, value);
  await page.waitForSelector('.fx-popover .fx-name-box');
}
async function nameSelection(page, name) {
  await page.fill('.fx-popover .fx-name-box', name);
  await page.press('.fx-popover .fx-name-box', 'Enter');
  await page.waitForSelector('.fx-popover', {state: 'detached'});
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-fields-');
  const shots = process.env.ORVANEL_TEST_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shots, {recursive: true});
  const db = lib.uniqueName('fields_page_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  execFileSync(binary, ['dev', 'load', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE), '--db', db],
    {stdio: 'ignore', env: {PATH: '/usr/bin:/bin', HOME: dir}});
  const auth = [
    '2024-05-01T10:00:00Z level=info user=ivo action=login src=10.0.0.5',
    '2024-05-01T10:00:07Z level=warn user=lena action=logout src=192.168.1.20',
    '2024-05-01T10:01:00Z level=info user=mira action=login src=172.16.0.9',
    '2024-05-01T10:02:00Z level=error job done',
  ];
  const rows = auth.map((raw, i) => event('main', 'fx:auth', raw, 5 + i));
  for (let i = 0; i < 8; i++) {
    rows.push(event('main', 'fx:app', '<14>May  1 10:00:0' + i + ' app1 svc[42]: {"user":"u' + i + '","code":' + (200 + i) +
      ',"path":"/p/' + i + '","ms":' + (10 + i) + ',"ok":true,"tag":"t' + i + '","extra":"x"}', 3 + i));
  }
  for (let i = 0; i < 6; i++) {
    rows.push(event('main', 'fx:fw', 'fw action=' + (i % 2 ? 'deny' : 'allow') + ' srcip=10.1.0.' + i + ' dport=' + (440 + i) +
      (i < 2 ? ' rare=yes' : ''), 3 + i));
  }
  for (let i = 0; i < 5; i++) {
    rows.push(event('main', 'fx:win', '<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>' +
      (4624 + i % 2) + '</EventID><Computer>pc' + i + '</Computer></System><EventData><Data Name="TargetUserName">u' + i +
      '</Data><Data Name="IpAddress">10.2.0.' + i + '</Data></EventData></Event>', 3 + i));
  }
  rows.push(event('main', 'fx:csv', 'ts,user,bytes,result', 1));
  for (let i = 0; i < 5; i++) rows.push(event('main', 'fx:csv', '2024-05-01,u' + i + ',' + (100 * i) + ',ok', 3 + i));
  rows.push(event('main', 'fx:cjk', '\u6f22'.repeat(20000), 2));
  rows.push(event('main', 'fx:emoji', '\u{1F600} user=bob action=login', 2));
  rows.push(event('main', 'fx:emoji', '\u{1F389}\u{1F389} user=ann action=logout', 3));
  rows.push(event('main', 'fx:hostile', 'GET /' + HOSTILE + ' status=200', 2, HOSTILE));
  await lib.chQuery('INSERT INTO ' + db + '.events FORMAT JSONEachRow\n' + rows.join('\n'));

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', db]);
  const opened = [];
  try {
    const first = /password: (\S+)/.exec(await engine.ready);
    assert.ok(first, 'the first run names the admin password');
    const admin = await signedIn(playwright, dir, base, 'admin', first[1], 'admin');
    opened.push(admin.context);
    const page = admin.page;
    const req = admin.context.request;
    // A role to limit an extraction to, an analyst in it, a plain user and a
    // reader (search only).
    let r = await req.post(base + '/api/roles', {headers: WEB, data: {name: 'analyst', capabilities: ['search'], indexes: ['*']}});
    assert.ok(r.ok(), 'role: ' + await r.text());
    const pw = 'fields page passphrase 1';
    for (const [name, role] of [['ana', 'analyst'], ['uli', 'user']]) {
      r = await req.post(base + '/api/users', {headers: WEB, data: {name, password: pw, role}});
      assert.strictEqual(r.status(), 201, 'user ' + name + ': ' + await r.text());
    }

    // The empty list.
    await page.evaluate(() => { location.hash = '#fields'; });
    await page.waitForSelector('#page-fields :text("No field extractions yet")');
    await shot(page, shots, 'empty');

    // The highlight flow.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Aauth'; });
    await page.waitForSelector('.fx-sample-count:text("4 sample events loaded")');
    await shot(page, shots, 'samples');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-method-card[data-method="highlight"]');
    await page.click('.fx-method-card[data-method="highlight"]');
    let generate = null;
    page.on('request', (q) => { if (q.url().endsWith('/api/extractions/generate')) generate = q.postData(); });
    await selectValue(page, 'ivo', 'ivo');
    const suggested = await page.$$eval('.fx-popover .fx-suggest button', (b) => b.map((x) => x.textContent));
    assert.strictEqual(suggested[0], 'user', 'the key before the value comes first: ' + suggested);
    await nameSelection(page, 'user');
    await selectValue(page, 'ivo', '10.0.0.5');
    await nameSelection(page, 'src');
    // A rename to a name another field has is refused.
    await page.click('.fx-label[data-field="src"] button:text("Rename")');
    await page.fill('.fx-rename', 'user');
    await page.press('.fx-rename', 'Enter');
    await page.waitForSelector('.fx-rename-problem:text-is("There is a field of that name.")');
    await page.fill('.fx-rename', 'src');
    await page.press('.fx-rename', 'Enter');
    await page.waitForSelector('.fx-rename', {state: 'detached'});
    await page.waitForSelector('.fx-alt');
    await page.click('.fx-ev:has-text("job done") button:text("Not this one")');
    await page.waitForFunction(() => document.querySelector('.fx-ev:has(.fx-event)') &&
      Array.from(document.querySelectorAll('.fx-ev')).some((e) => e.textContent.includes('job done') && e.textContent.includes('Let it match')));
    await page.waitForLoadState('networkidle');
    await page.waitForTimeout(600);
    const best = await page.getAttribute('.fx-alt:first-child', 'data-regex');
    assert.ok(JSON.parse(generate).negatives.length === 1, 'the marked event is sent as one not to match');
    r = await req.post(base + '/api/extractions/generate', {headers: Object.assign({'Content-Type': 'application/json'}, WEB), data: generate});
    const ranked = await r.json();
    assert.strictEqual(best, ranked.alternatives[0].regex, 'the page shows the engine\'s first alternative as the best');
    assert.ok(await page.isVisible('.fx-alt:first-child .chip:text("Best")'));
    await page.waitForSelector('.fx-ev mark[data-field="user"]');
    await shot(page, shots, 'highlight');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-save');
    // Only some roles with none ticked is refused in the page.
    await page.check('input[name=fx-who] >> nth=1');
    await page.click('.fx-save');
    await page.waitForSelector('.fx-save-problem:text("Pick at least one role, or let everyone see the fields.")');
    await page.check('.fx-roles-ticks input[data-role="analyst"]');
    await page.click('.fx-save');
    await page.waitForSelector('.fx-saved:text("Saved")');
    await page.waitForSelector('.fx-test :text("in the last hour"), .fx-test :text("No events in the last hour")');
    await shot(page, shots, 'saved');
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).replace('#fields/', ''));
    assert.ok(id, 'the saved id is in the address');

    // The analyst's searches get user and src, the plain user's do not.
    const analyst = await playwright.request.newContext();
    await changePassword(analyst, base, 'ana', pw);
    const plain = await playwright.request.newContext();
    await changePassword(plain, base, 'uli', pw);
    const q = 'sourcetype="fx:auth" user=* | table user src';
    const got = await search(analyst, base, q);
    assert.deepStrictEqual(got.map((x) => x.user).sort(), ['ivo', 'lena', 'mira'], 'the analyst gets user');
    assert.ok(got.every((x) => x.src), 'the analyst gets src');
    assert.strictEqual((await search(plain, base, q)).length, 0, 'an account outside the role does not get user');

    // Two pages change the same extraction: the second is told.
    const other = await admin.context.newPage();
    other.on('pageerror', (err) => problems.push('second page error: ' + err.message));
    await other.goto(base + '/#fields/' + encodeURIComponent(id), {waitUntil: 'load'});
    await page.evaluate((x) => { location.hash = '#fields/' + encodeURIComponent(x); }, id);
    for (const p of [page, other]) {
      await p.waitForSelector('.fx-steps');
      await p.click('.fx-steps li:nth-child(4) button');
      await p.waitForSelector('.fx-save');
    }
    await page.fill('.fx-save-name', 'Sign-ins, first page');
    await page.click('.fx-save');
    await page.waitForSelector('.fx-saved:text("Saved")');
    conflictExpected = true;
    await other.fill('.fx-save-name', 'Sign-ins, second page');
    await other.click('.fx-save');
    await other.waitForSelector('.fx-save-problem:text("Changed elsewhere")');
    await shot(other, shots, 'changed-elsewhere');
    conflictExpected = false;
    // Off to the list as a save's answer comes: the list stays, and the
    // answer does not take the address back to the extraction.
    await lib.awayOnNext(page, 'PUT', '#fields');
    await page.click('.fx-save');
    await lib.stayedAway(page, '#fields', '.fx-row[data-id="' + id + '"]');
    assert.strictEqual(await page.locator('.fx-save').count(), 0, 'the editor is drawn over the list');
    await other.close();

    // The switch: off takes the field out of the next search.
    await page.evaluate(() => { location.hash = '#fields'; });
    const row = '.fx-row[data-id="' + id + '"]';
    await page.waitForSelector(row);
    await page.click(row + ' input[role=switch]');
    await page.waitForSelector('.fx-message:text("Searches no longer get its fields.")');
    assert.strictEqual((await search(analyst, base, q)).length, 0, 'a switched-off extraction gives no field');
    await shot(page, shots, 'list');

    // JSON inside syslog lines.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Aapp'; });
    await page.waitForSelector('.fx-sample-count:text("8 sample events loaded")');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-method-card[data-method="json"] .chip:text("Suggested")');
    const card = await page.textContent('.fx-method-card[data-method="json"] .fx-found');
    assert.ok(card.includes(', inside other text'), card);
    await page.click('.fx-method-card[data-method="json"]');
    await page.waitForSelector('.fx-key-rows input[type=checkbox]');
    const ticks = await page.$$eval('.fx-key-rows input[type=checkbox]', (b) => b.map((x) => x.checked));
    assert.deepStrictEqual(ticks.slice(0, 6), [true, true, true, true, true, true]);
    assert.ok(ticks.slice(6).every((t) => !t), 'only the first six paths are ticked');
    await page.waitForSelector('.fx-ev mark[data-field]');
    // Each value stands right behind its key.
    const placed = await page.$$eval('.fx-ev:first-child mark', (ms) => ms.map((m) => [m.getAttribute('data-field'),
      m.previousSibling ? m.previousSibling.textContent.slice(-12) : '', m.textContent]));
    assert.ok(placed.length >= 6, JSON.stringify(placed));
    placed.forEach(([f, before]) => assert.ok(/":"?$/.test(before), f + ' is not behind its key: ' + before));
    await shot(page, shots, 'json');

    // Key=value lines: keys in at least half of the samples are ticked.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Afw'; });
    await page.waitForSelector('.fx-sample-count:text("6 sample events loaded")');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-method-card[data-method="kv"] .chip:text("Suggested")');
    await page.click('.fx-method-card[data-method="kv"]');
    await page.waitForSelector('.fx-key-rows input[type=checkbox]');
    const kv = await page.$$eval('.fx-key-rows tr', (trs) => trs.map((t) => [t.querySelector('code').textContent, t.querySelector('input').checked]));
    assert.deepStrictEqual(kv.filter((k) => k[1]).map((k) => k[0]).sort(), ['action', 'dport', 'srcip'], JSON.stringify(kv));
    assert.ok(kv.some((k) => k[0] === 'rare' && !k[1]), 'a key in two of six samples is not ticked');
    await page.waitForSelector('.fx-stat[data-field="srcip"]');

    // Windows event XML: paths with the Data elements by their Name.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Awin'; });
    await page.waitForSelector('.fx-sample-count:text("5 sample events loaded")');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-method-card[data-method="xml"] .chip:text("Suggested")');
    await page.click('.fx-method-card[data-method="xml"]');
    await page.waitForSelector('.fx-key-rows code:text("Data[@Name=TargetUserName]")');
    await page.waitForSelector('.fx-ev mark[data-field]');
    const xmlMarks = await page.$$eval('.fx-ev mark', (ms) => ms.map((m) => m.textContent));
    for (const v of ['u0', '10.2.0.0', 'pc0']) assert.ok(xmlMarks.includes(v), v + ' is not marked: ' + xmlMarks);

    // A CSV with a header row: the columns named from it.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Acsv'; });
    await page.waitForSelector('.fx-sample-count:text("6 sample events loaded")');
    await page.click('.fx-next');
    await page.waitForSelector('.fx-method-card[data-method="delimited"]:not(.weak)');
    await page.click('.fx-method-card[data-method="delimited"]');
    await page.click('button:text("Name them from the first row")');
    await page.waitForSelector('.fx-stat[data-field="bytes"]');
    const stats = await page.$$eval('.fx-stat', (x) => x.map((e) => e.getAttribute('data-field')));
    assert.deepStrictEqual(stats, ['ts', 'user', 'bytes', 'result']);
    await shot(page, shots, 'csv');

    // From the search page: the long event is not offered, the emoji one is.
    await page.evaluate(() => { location.hash = '#'; });
    await page.fill('#search-query', 'sourcetype="fx:cjk" OR sourcetype="fx:emoji"');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#events li.event');
    const offered = await page.$$eval('#events li.event', (ls) => ls.map((l) => [l.querySelector('.event-raw').textContent.length,
      !!l.querySelector('.event-extract')]));
    assert.ok(offered.some(([len, can]) => len === 20000 && !can), 'the 60,000-byte event is not offered: ' + JSON.stringify(offered));
    await page.click('#events li.event:has-text("bob") .event-extract');
    await page.waitForSelector('.fx-event-large');
    await page.waitForFunction(() => document.querySelector('.fx-event-large').textContent.includes('bob'));
    await selectValue(page, 'bob', 'bob');
    await nameSelection(page, 'user');
    await page.waitForSelector('.fx-event-large mark[data-field="user"]');
    const marks = await page.$$eval('.fx-ev mark[data-field="user"]', (ms) => ms.map((m) => m.textContent));
    assert.deepStrictEqual(marks.sort(), ['ann', 'bob'], 'the marks fall on the values after the emoji');
    await shot(page, shots, 'emoji');
    // A selection that starts inside the emoji's surrogate pair is widened
    // to the whole character; one of white space alone does nothing.
    const selectUnits = (from, to) => page.evaluate(([a, b]) => {
      const pre = document.querySelector('.fx-event-large');
      const node = pre.firstChild;
      const range = document.createRange();
      range.setStart(node, a);
      range.setEnd(node, b);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      pre.dispatchEvent(new KeyboardEvent('keyup', {bubbles: true, key: 'Shift', shiftKey: true}));
    }, [from, to]);
    assert.strictEqual(await page.evaluate(() => document.querySelector('.fx-event-large').firstChild.textContent.slice(0, 8)), '\u{1F600} user=');
    await selectUnits(1, 3);
    await page.waitForSelector('.fx-popover');
    assert.strictEqual(await page.textContent('.fx-popover p code'), '\u{1F600}');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.fx-popover', {state: 'detached'});
    await selectUnits(2, 3);
    await page.waitForTimeout(300);
    assert.strictEqual(await page.$('.fx-popover'), null, 'white space alone opens nothing');
    // The name rules.
    await selectValue(page, 'bob', 'login');
    for (const [name, says] of [['host', 'host is one every event has.'], ['1x', 'A letter, then letters, digits and underscores.']]) {
      await page.fill('.fx-popover .fx-name-box', name);
      await page.press('.fx-popover .fx-name-box', 'Enter');
      await page.waitForSelector('.fx-name-problem:text-is("' + says + '")');
    }
    await page.keyboard.press('Escape');
    // Write a regex after highlighting starts from the chosen way to write it.
    await page.waitForSelector('.fx-alt.chosen');
    const chosen = await page.getAttribute('.fx-alt.chosen', 'data-regex');
    await page.click('.fx-foot button:text("Back")');
    await page.click('.fx-method-card[data-method="regex"]');
    assert.strictEqual(await page.inputValue('.fx-regex'), chosen);
    await page.click('.fx-foot button:text("Back")');
    await page.click('.fx-method-card[data-method="highlight"]');
    // Removing a field's only example removes the field.
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await page.click('.fx-event-large mark[data-field="user"]');
    await page.click('.fx-popover button:text("Remove this example")');
    await page.waitForSelector('.fx-label[data-field="user"]', {state: 'detached'});

    // Pasted lines: the first 1,000 that are not blank.
    await page.evaluate(() => { location.hash = '#fields'; });
    await page.waitForSelector('.fx-list');
    await page.evaluate(() => { location.hash = '#fields/new'; });
    await page.waitForSelector('.fx-paste');
    const lines = [];
    for (let i = 0; i < 1500; i++) lines.push(i % 3 === 2 ? '   ' : 'pasted line ' + i + ' code=' + (i % 7));
    // Put in at once, as a paste does: typing 1,500 lines in (page.fill's
    // insertText) takes Chromium seconds, and over 30 s on two loaded cores.
    await page.$eval('.fx-paste', (n, text) => {
      n.value = text;
      n.dispatchEvent(new Event('input', {bubbles: true}));
    }, lines.join('\n'));
    await page.click('button:text("Use these lines")');
    await page.waitForSelector('.fx-sample-count:text("1,000 sample events loaded")');
    assert.ok((await page.textContent('.fx-sample-list')).includes('pasted line 0 code=0'));

    // Markup in an event is text.
    await page.evaluate(() => { location.hash = '#fields/new?st=fx%3Ahostile'; });
    await page.waitForSelector('.fx-sample-list code');
    assert.ok((await page.textContent('.fx-sample-list')).includes(HOSTILE));
    assert.strictEqual(await page.evaluate(() => window.__owned), undefined);
    assert.strictEqual(await page.$('.fx-sample-list img'), null);

    // A reader: everything shown, nothing changeable.
    const reader = await signedIn(playwright, dir, base, 'uli', pw, 'reader');
    opened.push(reader.context);
    await reader.page.evaluate(() => { location.hash = '#fields'; });
    await reader.page.waitForSelector(row);
    assert.ok(await reader.page.isDisabled(row + ' input[role=switch]'), 'the switch is inert');
    assert.strictEqual(await reader.page.$(row + ' button:text("Delete")'), null);
    assert.strictEqual(await reader.page.$('.fx-card a:text("Add")'), null);
    assert.ok(await reader.page.isVisible(row + ' a:text("Open")'));
    await reader.page.click(row + ' a:text("Open")');
    await reader.page.waitForSelector('.fx-steps');
    await reader.page.waitForSelector('.fx-next:not([disabled])');
    await reader.page.click('.fx-next');
    await reader.page.waitForSelector('.fx-save');
    await reader.page.waitForSelector('.callout:has-text("Saving needs the fields.write capability (power users and administrators).")');
    assert.ok(await reader.page.isDisabled('.fx-save'));
    await shot(reader.page, shots, 'reader');

    // Deleting one whose field a dashboard names waits for the id. The dry
    // run's answer is given one dashboard of a known title here; the
    // deletion itself goes to the engine.
    await page.evaluate(() => { location.hash = '#fields'; });
    await page.waitForSelector(row);
    await page.route('**/api/extractions/*?dry_run=1', async (route) => {
      const real = await route.fetch();
      const answer = await real.json();
      answer.used_by = [{kind: 'dashboard', id: 'web-board', title: 'Web', fields: ['user']}];
      await route.fulfill({response: real, json: answer});
    });
    await page.click(row + ' button:text("Delete")');
    await page.waitForSelector('.fx-panel :text("These may lose the fields")');
    assert.strictEqual(await page.getAttribute('.fx-panel a:text("Web")', 'href'), '#dashboards/web-board');
    const del = '.fx-panel button.btn-danger:text("Delete")';
    assert.ok(await page.isDisabled(del));
    await page.fill('.fx-confirm', id.slice(0, -1));
    assert.ok(await page.isDisabled(del), 'a part of the id is not enough');
    await page.fill('.fx-confirm', id + ' ');
    assert.ok(await page.isDisabled(del), 'the id typed exactly, nothing more');
    await page.fill('.fx-confirm', id);
    assert.ok(!(await page.isDisabled(del)));
    await shot(page, shots, 'delete-with-users');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.fx-panel', {state: 'detached'});
    await page.unroute('**/api/extractions/*?dry_run=1');

    // Deleting one nobody names takes one click. The built-in dashboards
    // name user and src, so the dry run's answer is cleared of its users.
    await page.route('**/api/extractions/*?dry_run=1', async (route) => {
      const real = await route.fetch();
      const answer = await real.json();
      answer.used_by = [];
      await route.fulfill({response: real, json: answer});
    });
    await page.evaluate(() => { location.hash = '#fields'; });
    await page.waitForSelector(row);
    await page.click(row + ' button:text("Delete")');
    await page.waitForSelector('.fx-panel :text("No saved search, detection or dashboard names them.")');
    await page.unroute('**/api/extractions/*?dry_run=1');
    await page.click('.fx-panel button.btn-danger:text("Delete")');
    await page.waitForSelector('.fx-message:text("can be restored from the configuration history")');
    r = await req.get(base + '/api/extractions/' + encodeURIComponent(id), {headers: WEB});
    assert.strictEqual(r.status(), 404);
    assert.deepStrictEqual(problems, [], 'problems in the browser');
  } finally {
    for (const c of opened.slice(1)) await c.close().catch(() => {});
    await lib.finish(opened[0], engine, dir);
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db).catch(() => {});
  }
}

lib.run(main, problems);
