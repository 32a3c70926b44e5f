#!/usr/bin/env node
// The Vulnerabilities page in real Chromium against the built engine, with
// loopback stand-ins for the OSV API, the known-exploited catalog, the EPSS
// API and the release server. Before any check the overview and findings
// explain and count nothing; offline, "Check now" is gone while uploads work
// (a text file and one over the cap refused in the open dialog); a check is
// followed one read per 3-second tick and none while the tab is hidden
// (under the page's fake clock); the filters, the export link, the finding
// panel with advisory text that tries markup and a javascript: reference;
// an acceptance previewed, confirmed, listed, expired and withdrawn; a
// mitigation; a check started elsewhere; a 409; history, components and
// settings; an account without the capability; axe-core on every view and
// the panel. Screenshots of each view in both themes go to ORVANEL_TEST_SHOTS
// when it is set.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/vuln/ui/vulns_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const lib = require('../../web/browser_test_lib');

const problems = [];
const XSS = '<img src=x onerror="window.__pwned=1">';
// Advisories stay current only when they are recent.
const RECENT = new Date(Date.now() - 3600000).toISOString().replace(/\.\d+Z$/, 'Z');

// Advisories about the web interface's carried scripts, whose versions this
// engine pins, so that the findings do not hang on the host's packages.
function record(id, pkg, over) {
  return Object.assign({id, modified: RECENT, published: '2026-10-01T00:00:00Z',
    affected: [{package: {name: pkg, ecosystem: 'npm'}, ranges: [{type: 'SEMVER', events: [{introduced: '0'}, {fixed: '99.0.0'}]}]}]}, over);
}
const CRITICAL = record('GHSA-crit-0001-0001', 'echarts', {aliases: ['CVE-2099-1001'], summary: 'prototype pollution in option merging',
  details: 'A crafted option object reaches Object.prototype.',
  severity: [{type: 'CVSS_V3', score: 'CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H'}]});
const MARKUP = record('GHSA-xss0-0002-0002', 'echarts', {aliases: ['CVE-2099-1002'], summary: XSS,
  severity: [{type: 'CVSS_V3', score: 'CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:N/A:N'}],
  references: [{type: 'WEB', url: 'javascript:alert(document.cookie)'}, {type: 'ADVISORY', url: 'https://advisories.example.invalid/xss'}]});
const MEDIUM = record('GHSA-grid-0003-0003', 'gridstack', {aliases: ['ghsa-abcd-efgh-ijkl'], summary: 'layout injection',
  severity: [{type: 'CVSS_V3', score: 'CVSS:3.1/AV:N/AC:H/PR:N/UI:R/S:U/C:L/I:L/A:N'}]});

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-vulns-ui-');
  // lib.shot writes only when ORVANEL_TEST_SHOTS is set.
  const shotDir = process.env.ORVANEL_TEST_SHOTS || dir;

  // The OSV stand-in: every record naming a queried package answers it; a
  // hold keeps the batch query waiting until it is let go.
  const records = new Map([CRITICAL, MARKUP, MEDIUM].map((r) => [r.id, r]));
  let hold = null;
  let osvFails = false;
  const held = () => { let go; const p = new Promise((r) => { go = r; }); hold = {p, go}; };
  const letGo = () => { if (hold) hold.go(); hold = null; };
  const osv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      if (hold && req.url === '/v1/querybatch') await hold.p;
      res.setHeader('Content-Type', 'application/json');
      if (osvFails) { res.statusCode = 500; return res.end('{"message":"down"}'); }
      if (req.url === '/v1/querybatch') {
        const results = JSON.parse(body).queries.map((q) => {
          const hits = [...records.values()].filter((r) => r.affected.some((a) =>
            a.package.name === q.package.name && a.package.ecosystem === q.package.ecosystem));
          return hits.length ? {vulns: hits.map((r) => ({id: r.id, modified: r.modified}))} : {};
        });
        return res.end(JSON.stringify({results}));
      }
      const r = records.get(decodeURIComponent(req.url.replace('/v1/vulns/', '')));
      if (!r) { res.statusCode = 404; return res.end('{"code":5,"message":"Bug not found."}'); }
      res.end(JSON.stringify(r));
    });
  });
  const feeds = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    if (req.url.startsWith('/kev')) return res.end(JSON.stringify({title: 'CISA Catalog', vulnerabilities: [{cveID: 'CVE-2099-1001'}]}));
    if (req.url.startsWith('/epss')) {
      const cves = decodeURIComponent((/cve=([^&]*)/.exec(req.url) || [])[1] || '').split(',').filter(Boolean);
      return res.end(JSON.stringify({status: 'OK', data: cves.map((cve) => ({cve, epss: '0.4213', percentile: '0.97', date: '2026-12-18'}))}));
    }
    if (req.url === '/latest') return res.end('{"version":"1.9.0"}');
    res.statusCode = 404;
    res.end('{}');
  });
  await Promise.all([osv, feeds].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
  const osvURL = 'http://127.0.0.1:' + osv.address().port;
  const feedURL = 'http://127.0.0.1:' + feeds.address().port;

  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_RELEASE_SERVER: feedURL});
  let browser;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    const context = await lib.launch(playwright, dir, {acceptDownloads: true});
    browser = context;
    await lib.signIn(context, base, 'admin', first);
    const H = {'X-Orvanel-Client': 'web'};
    const settings = {every_hours: 0, stale_days: 7, osv_url: osvURL, kev: true, kev_url: feedURL + '/kev', epss: true,
      epss_url: feedURL + '/epss', inbox: true, alert_min: 'high'};
    const putSettings = async (over) => {
      const r = await context.request.put(base + '/api/vulns/settings', {headers: H, data: Object.assign({}, settings, over)});
      assert.strictEqual(r.status(), 200, await r.text());
    };
    await putSettings({offline: true});

    const page = context.pages()[0] || await context.newPage();
    // The network drop and the refusals below log failed loads.
    await lib.watchPage(page, problems, [/Failed to load resource/, /ERR_INTERNET_DISCONNECTED/]);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    const reads = [];
    page.on('request', (r) => { if (r.method() === 'GET' && new URL(r.url()).pathname === '/api/vulns') reads.push(Date.now()); });
    await page.clock.install();
    await page.setViewportSize({width: 1280, height: 900});
    const axe = lib.axeChecker(page);
    // Goes to a view and waits until its body is drawn and shows selector.
    const show = async (hash, selector) => {
      const name = hash === '#vulns' ? 'overview' : hash.startsWith('#vulns/finding/') ? 'findings' : hash.slice(7);
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForSelector('.vl-body[data-view="' + name + '"]');
      await page.waitForSelector(selector);
    };
    await page.goto(base + '/#vulns', {waitUntil: 'load'});

    // 1. Offline and never checked: the explanation, no figures, no Check now
    // but in the disabled head button; the findings hold no list.
    await page.waitForSelector('#vulns-explain');
    assert.strictEqual(await page.locator('.vl-figures').count(), 0);
    assert.ok(await page.isDisabled('#vulns-check'));
    assert.strictEqual(await page.locator('#vulns-not-checked button:text("Check now")').count(), 0);
    assert.strictEqual(await page.locator('#vulns-explain button:text("Check now")').count(), 0);
    assert.match(await page.textContent('#vulns-not-checked'), /offline: upload an advisory file/);
    await show('#vulns/findings', '#vulns-explain');
    assert.strictEqual(await page.locator('#vulns-table').count(), 0);

    await axe('the overview before a check');

    // 2. Uploads work offline: a text file is refused in the open dialog; a
    // list of OSV records checks the host; one check is not yet a chart;
    // an EPSS file gives its count and day.
    const notes = path.join(dir, 'notes.txt');
    fs.writeFileSync(notes, 'these are not advisories\n');
    const list = path.join(dir, 'advisories.json');
    fs.writeFileSync(list, JSON.stringify([MEDIUM, record('GHSA-none-0004-0004', 'left-pad')]));
    const epssFile = path.join(dir, 'epss_scores-2026-12-18.csv');
    fs.writeFileSync(epssFile, '#model_version:v2025.03.14,score_date:2026-12-18T00:00:00+0000\ncve,epss,percentile\n' +
      'CVE-2099-1001,0.91,0.99\nCVE-2099-1002,0.02,0.40\n');
    await page.click('#vulns-upload');
    await page.setInputFiles('#vulns-file', notes);
    await page.waitForSelector('#vulns-file-name:text("notes.txt, 0.0 MiB")');
    await page.click('#vulns-upload-go');
    await page.waitForFunction(() => document.getElementById('vulns-upload-error').textContent.length > 0);
    assert.ok(await page.isVisible('.dialog #vulns-upload-go'), 'a refused file keeps the dialog open');
    assert.match(await page.textContent('.dialog'), /orvanel vulns import/);
    // Over the cap (a sparse file, no disk): the server's 413 sentence.
    const big = path.join(dir, 'all.zip');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 513 * 1048576);
    await page.setInputFiles('#vulns-file', big);
    await page.waitForSelector('#vulns-file-name:text("all.zip, 513.0 MiB")');
    await page.click('#vulns-upload-go');
    await page.waitForSelector('#vulns-upload-error:text("the file did not arrive whole (at most 512 MiB)")', {timeout: 120000});
    fs.rmSync(big);
    await page.setInputFiles('#vulns-file', list);
    await page.click('#vulns-upload-go');
    await page.waitForSelector('.vl-notice :text("OSV advisories: 2 records read, 1 concern the platform; 1 new and 0 resolved findings.")');
    assert.strictEqual(await page.locator('.dialog').count(), 0);
    await page.waitForSelector('#vulns-table tbody tr');
    assert.match(await page.textContent('#vulns-checkline'), /Checked offline/);
    await show('#vulns/history', '#vulns-chart-later');
    await page.click('#vulns-upload');
    await page.setInputFiles('#vulns-file', epssFile);
    await page.click('#vulns-upload-go');
    await page.waitForSelector('.vl-notice :text("EPSS scores: 2 scores of 2026-12-18.")');

    // 3. Online: a check held at OSV shows its phase; under a paused clock
    // each 3-second tick reads once, a hidden tab reads nothing, and the end
    // gives the notice with the counts.
    await putSettings({});
    await show('#vulns/settings', '#vulns-settings');
    await show('#vulns', '.vl-figures');
    assert.ok(!(await page.isDisabled('#vulns-check')));
    held();
    await page.click('#vulns-check');
    await page.waitForSelector('#vulns-progress');
    assert.strictEqual((await page.textContent('#vulns-check')).trim(), 'Checking...');
    assert.ok(await page.isDisabled('#vulns-check'));
    const readDone = () => page.waitForSelector('.vl-page:not([data-reading])', {state: 'attached'});
    // A read the real clock began before the pause is let finish: under the
    // paused clock a minute's twenty ticks fire at once, and one that finds a
    // read still open skips, so the minute's read would be lost.
    const pause = async () => {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      await readDone();
    };
    await pause();
    const tick = async (ms) => {
      await page.clock.runFor(ms);
      await readDone();
    };
    // The page shows the phase it last read: the check waits at OSV.
    // The check runs on the engine's own clock: the page's ticks go on
    // until it gets there, however long that takes in real time.
    const tickUntil = (done, what) => lib.waitUntil(async () => (await done()) || (await tick(3000), false), what);
    await tickUntil(async () => /asking OSV/.test(await page.textContent('#vulns-progress')), 'the progress to say asking OSV');
    await page.waitForSelector('#vulns-progress [role=progressbar]');
    for (let i = 0; i < 3; i++) {
      const before = reads.length;
      await tick(3000);
      assert.strictEqual(reads.length, before + 1, 'one read per tick while the check runs');
    }
    await page.evaluate(() => Object.defineProperty(document, 'hidden', {configurable: true, get: () => true}));
    const hiddenFrom = reads.length;
    await tick(9000);
    assert.strictEqual(reads.length, hiddenFrom, 'no read while the tab is hidden');
    await page.evaluate(() => { delete document.hidden; });
    letGo();
    await tickUntil(async () => (await page.locator('.vl-notice').count()) > 0, 'the notice of the check');
    assert.match(await page.textContent('.vl-notice'), /The check is done: 3 findings need attention \(1 critical, 1 high\)/);
    await page.clock.resume();

    // 4. The overview: six figures, bars of at least 4 %, the first findings.
    await show('#vulns', '.vl-figures');
    assert.strictEqual(await page.locator('.vl-figures .vl-figure').count(), 6);
    assert.strictEqual(await page.textContent('#vulns-fig-critical .card-value'), '1');
    assert.match(await page.textContent('#vulns-fig-critical'), /1 known to be exploited/);
    const widths = await page.$$eval('.vl-sevcell', (cells) => cells.map((c) => [c.querySelector('.vl-sevnum').textContent,
      parseFloat(c.querySelector('.vl-track span').style.width) || 0]));
    for (const [n, w] of widths) assert.ok(n === '0' ? w === 0 : w >= 4, 'bar of ' + n + ': ' + w);
    assert.strictEqual(await page.locator('.vl-first li').count(), 3);
    assert.match(await page.textContent('#vulns-checkline'), /Checked/);
    await axe('the overview');
    await page.click('#vulns-fig-critical');
    await page.waitForSelector('#vulns-table');
    assert.strictEqual(await page.locator('#vulns-table tbody tr').count(), 1);
    assert.strictEqual(await page.getAttribute('.vl-chip[data-severity=critical]', 'aria-pressed'), 'true');

    // 5. Findings: "/" focuses the search; capitals find a lower-case alias;
    // the export link carries the filters; advisory markup stays text.
    await page.click('#vulns-clear');
    await page.waitForFunction(() => document.querySelectorAll('#vulns-table tbody tr').length === 3);
    await page.click('.vl-page h1');
    await page.keyboard.press('/');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'vulns-search');
    await page.keyboard.type('GHSA-ABCD');
    await page.waitForFunction(() => document.querySelectorAll('#vulns-table tbody tr').length === 1);
    assert.match(await page.textContent('#vulns-table tbody'), /GHSA-grid-0003-0003/);
    const csv = new URL(await page.getAttribute('#vulns-export-csv', 'href'), base);
    assert.strictEqual(csv.searchParams.get('status'), 'open,recheck,accepted,mitigated');
    assert.strictEqual(csv.searchParams.get('q'), 'ghsa-abcd');
    const sheet = await context.request.get(csv.toString(), {headers: H});
    assert.strictEqual(sheet.status(), 200);
    assert.match(await sheet.text(), /GHSA-grid-0003-0003/);
    await page.click('#vulns-clear');
    await page.waitForFunction(() => document.querySelectorAll('#vulns-table tbody tr').length === 3);
    const markupRow = page.locator('#vulns-table tr[data-key*="GHSA-xss0"]');
    assert.ok((await markupRow.textContent()).includes(XSS));
    assert.strictEqual(await page.locator('#vulns-table img').count(), 0);
    await axe('the findings');

    // 6. The panel opens by Enter: the javascript: reference is text, the
    // https one a link without opener; Escape goes back to the findings.
    await markupRow.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#vulns-panel .vl-refs');
    assert.match(await page.evaluate(() => location.hash), /^#vulns\/finding\/.*GHSA-xss0/);
    assert.strictEqual(await page.locator('#vulns-panel a[href^="javascript"]').count(), 0);
    assert.strictEqual(await page.textContent('#vulns-panel .vl-refs .vl-plain-url'), 'javascript:alert(document.cookie)');
    assert.strictEqual(await page.getAttribute('#vulns-panel .vl-refs a', 'rel'), 'noopener noreferrer');
    assert.ok((await page.textContent('#vulns-panel-title')).includes(XSS));
    assert.match(await page.textContent('#vulns-panel'), /EPSS 42\.1% \(percentile 97\)/);
    // Filed in the inbox when it was found; filed again by hand.
    const item = Number(/item (\d+)/.exec(await page.textContent('#vulns-inbox'))[1]);
    assert.strictEqual(await page.getAttribute('#vulns-inbox a', 'href'), '#inbox/' + item);
    await page.click('#vulns-inbox button');
    await page.waitForSelector('.vl-notice :text("is in the inbox as item")');
    await axe('the finding panel');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => location.hash === '#vulns/findings' && !document.getElementById('vulns-panel'));
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    assert.deepStrictEqual(dialogs, []);

    // 7. Accepting: refusals show the server's sentence; the preview lines,
    // the confirm wording, an edit dropping the preview; the card, the
    // register, expiry and the withdrawal.
    await page.click('#vulns-table tr[data-key*="GHSA-crit"] td:first-child');
    await page.waitForSelector('#vulns-panel #vulns-accept');
    assert.match(await page.textContent('#vulns-panel'), /Exploited in the wild/);
    await page.click('#vulns-accept');
    assert.strictEqual(await page.inputValue('#vulns-owner'), 'admin');
    await page.fill('#vulns-reason', 'short');
    await page.click('.vl-quick button:text("90 days")');
    await page.click('#vulns-submit');
    await page.waitForFunction(() => document.getElementById('vulns-form-error').textContent.length > 0);
    const shortSentence = await page.textContent('#vulns-form-error');
    assert.match(shortSentence, /say why the risk is accepted/);
    await page.fill('#vulns-reason', 'the option merging is not reachable from outside input');
    await page.fill('#vulns-date', '2020-01-01');
    await page.click('#vulns-submit');
    await page.waitForFunction((was) => { const t = document.getElementById('vulns-form-error').textContent; return t && t !== was; }, shortSentence);
    await page.click('.vl-quick button:text("90 days")');
    const until = await page.inputValue('#vulns-date');
    await page.click('#vulns-submit');
    await page.waitForSelector('#vulns-preview li');
    assert.match(await page.textContent('#vulns-preview'), /When you confirm/);
    assert.strictEqual((await page.textContent('#vulns-submit')).trim(), 'Confirm: accept the risk');
    await page.fill('#vulns-reason', 'the option merging is not reachable from any outside input');
    assert.strictEqual(await page.locator('#vulns-preview li').count(), 0);
    assert.strictEqual((await page.textContent('#vulns-submit')).trim(), 'Preview');
    await page.click('#vulns-submit');
    await page.waitForSelector('#vulns-preview li');
    await page.click('#vulns-submit');
    await page.waitForSelector('.vl-notice :text("The risk is accepted until ' + until + '.")');
    await page.waitForSelector('#vulns-decision');
    assert.match(await page.textContent('#vulns-decision'), /90 days left/);
    await show('#vulns/register', '.vl-register[data-kind=accept]');
    assert.match(await page.textContent('.vl-register[data-kind=accept]'), new RegExp(until + ' \\(90 days left\\)'));
    await axe('the decisions');

    // The stored acceptance moved into the past, as time would: "Back".
    const decisions = path.join(dir, 'data/vulns/decisions.json');
    const doc = fs.readFileSync(decisions, 'utf8');
    const yesterday = new Date(Date.now() - 86400000).toISOString().slice(0, 10) + 'T23:59:59Z';
    assert.ok(doc.includes(until + 'T23:59:59Z'), doc);
    fs.writeFileSync(decisions + '.new', doc.split(until + 'T23:59:59Z').join(yesterday));
    fs.renameSync(decisions + '.new', decisions);
    await show('#vulns/findings', '#vulns-table');
    await page.click('#vulns-table tr[data-key*="GHSA-crit"] td:first-child');
    await page.waitForSelector('#vulns-decision.vl-expired');
    assert.match(await page.textContent('#vulns-panel .vl-status'), /Back: acceptance expired/);
    assert.match(await page.textContent('#vulns-decision'), /expired/);
    await page.click('#vulns-withdraw');
    await page.click('#vulns-withdraw-confirm');
    await page.waitForSelector('.vl-notice :text("is withdrawn")');
    await page.waitForFunction(() => !document.getElementById('vulns-decision') &&
      document.querySelector('#vulns-panel .vl-status').textContent === 'Open');
    await page.keyboard.press('Escape');

    // A mitigation with a re-check day, listed with its days left.
    await page.click('#vulns-table tr[data-key*="GHSA-grid"] td:first-child');
    await page.waitForSelector('#vulns-panel #vulns-mitigate');
    await page.click('#vulns-mitigate');
    await page.fill('#vulns-reason', 'the layout editor is off for every account');
    await page.click('.vl-quick button:text("2 weeks")');
    await page.click('#vulns-submit');
    await page.waitForSelector('#vulns-preview li');
    assert.strictEqual((await page.textContent('#vulns-submit')).trim(), 'Confirm: record it');
    await page.click('#vulns-submit');
    await page.waitForSelector('.vl-notice :text("The mitigation is recorded.")');
    await page.waitForSelector('#vulns-mitigate:text("Change the mitigation")');
    await show('#vulns/register', '.vl-register[data-kind=mitigate]');
    assert.match(await page.textContent('.vl-register[data-kind=mitigate]'), /\(14 days left\)/);
    // A key that names no finding: the panel's banner with the sentence.
    await show('#vulns/finding/NOPE-1', '#vulns-panel .vl-banner');
    assert.match(await page.textContent('#vulns-panel .vl-banner'), /The finding did not load.*no such finding/s);
    await page.keyboard.press('Escape');

    // 8. History draws the chart from two successful checks.
    await show('#vulns/history', '#vulns-chart canvas');
    await axe('the history');

    // 9. A check started elsewhere shows within a minute and is then
    // followed; the critical record gone, its KEV finding is fixed and is
    // listed under "Everything" with KEV only.
    records.delete(CRITICAL.id);
    held();
    await pause();
    const started = await context.request.post(base + '/api/vulns/check', {headers: H, data: {}});
    assert.strictEqual(started.status(), 202);
    await tick(60000);
    await page.waitForSelector('#vulns-progress');
    const followed = reads.length;
    await tick(3000);
    assert.strictEqual(reads.length, followed + 1);
    letGo();
    await tickUntil(async () => (await page.locator('.vl-notice :text("The check is done")').count()) > 0, 'the check to be done');
    await page.clock.resume();
    await show('#vulns/findings', '#vulns-table');
    await page.check('#vulns-kev');
    await page.waitForSelector('#vulns-shown:text("0 findings shown")');
    await page.selectOption('#vulns-status', 'all');
    await page.waitForSelector('#vulns-table tr.vl-fixed[data-key*="GHSA-crit"]');
    assert.strictEqual(new URL(await page.getAttribute('#vulns-export-csv', 'href'), base).searchParams.get('status'), null);
    assert.strictEqual(new URL(await page.getAttribute('#vulns-export-csv', 'href'), base).searchParams.get('kev'), 'true');
    await page.click('#vulns-clear');

    // 10. 409: a check already running when "Check now" is pressed reads the
    // data again and shows no error.
    held();
    assert.strictEqual((await context.request.post(base + '/api/vulns/check', {headers: H, data: {}})).status(), 202);
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/vulns/check') && r.status() === 409), page.click('#vulns-check')]);
    await page.waitForSelector('#vulns-progress');
    assert.strictEqual(await page.locator('.vl-notice.state-error').count(), 0);
    osvFails = true;
    letGo();
    await page.waitForSelector('.vl-notice.state-error :text("The check failed")');
    osvFails = false;

    // 11. A network drop during the timer gives a banner; the page stays.
    await pause();
    await context.setOffline(true);
    await tick(60000);
    await page.waitForSelector('.vl-notice.state-error :text("did not load")');
    await context.setOffline(false);
    await page.clock.resume();
    await show('#vulns/findings', '#vulns-table');

    // 12. Components, and a route answering 502 there.
    await show('#vulns/components', '.vl-comps[data-part=ui]');
    assert.match(await page.textContent('.vl-comps[data-part=ui]'), /echarts/);
    // GridStack's script is the library; its style sheet is listed beside it with its own sum.
    await page.fill('#vulns-comp-filter', 'gridstack');
    await page.waitForFunction(() => document.querySelectorAll('.vl-comps tbody tr').length === 2);
    await axe('the components');

    // 13. Settings: Save waits for a change; 721 hours shows the server's
    // sentence; the catalog and EPSS addresses go back as they were.
    await show('#vulns/settings', '#vulns-settings');
    assert.ok(await page.isDisabled('#vulns-save'));
    await axe('the settings');
    const puts = [];
    page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/vulns/settings')) puts.push(JSON.parse(r.postData())); });
    await page.evaluate(() => { const s = document.getElementById('vulns-every'); s.appendChild(new Option('721', '721')); });
    await page.selectOption('#vulns-every', '721');
    assert.ok(!(await page.isDisabled('#vulns-save')));
    await page.click('#vulns-save');
    await page.waitForSelector('#vulns-settings-error:text("the schedule is 0 (on demand) to 720 hours")');
    assert.strictEqual(puts[0].kev_url, feedURL + '/kev');
    assert.strictEqual(puts[0].epss_url, feedURL + '/epss');
    await page.selectOption('#vulns-every', '24');
    await page.click('#vulns-save');
    await page.waitForSelector('.vl-notice :text("The settings are saved.")');
    assert.strictEqual(puts[1].every_hours, 24);

    await page.route('**/api/vulns/components', (r) => r.fulfill({status: 502, contentType: 'application/json',
      body: '{"error":"the inventory could not be read"}'}));
    await page.reload();
    await show('#vulns/components', '.vl-banner :text("The components did not load")');
    assert.match(await page.textContent('.vl-banner'), /the inventory could not be read/);
    await page.unroute('**/api/vulns/components');
    await show('#vulns/history', '#vulns-runs');

    // 14. An account without settings.write: the routes refuse it, the
    // Settings menu has no entry and the address leads elsewhere.
    const made = await context.request.post(base + '/api/users', {headers: H,
      data: {name: 'vera', role: 'user', password: 'vera first passphrase 1'}});
    assert.strictEqual(made.status(), 201, await made.text());
    const other = lib.otherBrowser(context);
    try {
      const ctx = await other.newContext();
      await lib.signIn(ctx, base, 'vera', 'vera first passphrase 1');
      assert.strictEqual((await ctx.request.get(base + '/api/vulns', {headers: H})).status(), 403);
      const vera = await ctx.newPage();
      // Her search page asks the stand-in what it cannot answer.
      await lib.watchPage(vera, problems, [/Failed to load resource/], {who: 'vera'});
      await vera.goto(base + '/#vulns', {waitUntil: 'load'});
      await vera.waitForFunction(() => location.hash !== '#vulns');
      assert.strictEqual(await vera.locator('.vl-page').count(), 0);
      assert.strictEqual(await vera.locator('#settings-list a[href="#vulns"]').count(), 0);
    } finally {
      await other.close();
    }

    // 15. Each view and the panel in both themes, for the eye.
    const views = [['overview', '#vulns', '.vl-figures'], ['findings', '#vulns/findings', '#vulns-table'],
      ['components', '#vulns/components', '.vl-comps'], ['register', '#vulns/register', '.vl-register, .vl-body .section'],
      ['history', '#vulns/history', '#vulns-runs'], ['settings', '#vulns/settings', '#vulns-settings']];
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => window.Orvanel.setTheme(t), theme);
      for (const [name, hash, sel] of views) {
        await show(hash, sel);
        await lib.shot(page, {path: path.join(shotDir, 'vulns-' + name + '-' + theme + '.png'), fullPage: true});
      }
      await show('#vulns/findings', '#vulns-table');
      await page.click('#vulns-table tr[data-key*="GHSA-xss0"] td:first-child');
      await page.waitForSelector('#vulns-panel .vl-refs');
      await lib.shot(page, {path: path.join(shotDir, 'vulns-panel-' + theme + '.png')});
      if (theme === 'light') await axe('the finding panel in the light theme');
      await page.keyboard.press('Escape');
    }
    assert.deepStrictEqual(await lib.cspOf(page), []);
    assert.deepStrictEqual(problems, []);
    if (process.env.ORVANEL_TEST_SHOTS) console.log('screenshots: ' + shotDir);
  } catch (err) {
    // What the page said, for the failure's reader.
    const page = browser && browser.pages()[0];
    if (page) console.error('the page read:\n' + await page.evaluate(() => document.body.innerText).catch(() => '?'));
    throw err;
  } finally {
    letGo();
    osv.close();
    feeds.close();
    await lib.finish(browser, engine, dir);
  }
}

lib.run(main, problems);
