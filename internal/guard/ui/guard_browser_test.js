#!/usr/bin/env node
// Resource protection in real Chromium against the built engine, tried as a
// new user would: the engine's own guard halts ingestion once the disk
// thresholds are saved below the test folder's filesystem use. An analyst
// sees "Ingestion is halted" and "An administrator has been told." with no
// buttons; an administrator gets "Roll off old logs…" with its panel and
// "Resume now" disabled with its title while there is no room; the settings
// tab saves with "Saved: every node acts on it within seconds." and the
// banner goes once there is room. axe-core runs over the tab.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/guard/ui/guard_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const fs = require('fs');
const lib = require('../../web/browser_test_lib');

const problems = [];
const H = {'X-Orvanel-Client': 'web'};
// The shell's own reads of ClickHouse, which answer 502 or 503 while the
// stand-in is slow on a loaded machine; any other answer of 500 or more fails.
const SHELL = ['/api/health', '/api/datasources'];

function usedPct(dir) {
  const s = fs.statfsSync(dir);
  const used = (s.blocks - s.bfree) * s.bsize, avail = s.bavail * s.bsize;
  return 100 * used / (used + avail);
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-guard-ui-');
  const pct = usedPct(dir);
  if (pct < 14) lib.skip('the test folder\'s filesystem is only ' + pct.toFixed(1) + '% used: no threshold lies below it');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  // A database of its own: the roll-off preview must see no other test's events.
  const engine = lib.startEngine(binary, dir, port, {}, ['--db', 'guard_ui_' + process.pid]);
  let browser;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    browser = await lib.launch(playwright, dir);
    await lib.signIn(browser, base, 'admin', first);
    const page = browser.pages()[0] || await browser.newPage();
    // A preview on a stand-in without events answers 422; the notice while
    // signed out is never asked.
    await lib.watchPage(page, problems, [/status of 422/, /status of 50[23]/]);
    page.on('response', (r) => {
      if (r.status() >= 500 && !SHELL.includes(new URL(r.url()).pathname)) problems.push(r.status() + ' from ' + r.url());
    });
    const notices = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/guard/notice') notices.push(r.url()); });
    await page.setViewportSize({width: 1280, height: 900});

    // Nothing held: no banner.
    await page.goto(base + '/#settings/guard', {waitUntil: 'load'});
    await page.waitForSelector('#guard-live');
    await page.waitForFunction(() => /Live, checked/.test(document.getElementById('guard-live').textContent));
    assert.ok(await page.$eval('#banner-guard', (b) => b.hidden));
    // The tab and the banner; the shell's own parts are the shell's tests'.
    const axe = lib.axeChecker(page, {include: [['.settings-body'], ['#banners']]});
    await axe('the resource protection tab');

    // Critical below the filesystem's use: the engine halts at its next tick.
    // The lowest critical the settings take, not one just under the use: the
    // filesystem is the machine's, and other work freeing a few GB between
    // this reading and the engine's tick left the use under pct - 1.
    const c = 13;
    await page.fill('#guard-form fieldset:nth-of-type(1) label:nth-of-type(1) input', String(c - 3));
    await page.fill('#guard-form fieldset:nth-of-type(1) label:nth-of-type(2) input', String(c));
    await page.fill('#guard-form fieldset:nth-of-type(1) label:nth-of-type(3) input', String(c - 2));
    await page.click('#guard-form button:has-text("Save")');
    await page.waitForSelector('text=Saved: every node acts on it within seconds.');
    const saved = await (await browser.request.get(base + '/api/guard', {headers: H})).json();
    assert.deepStrictEqual(saved.settings.disk, {warn: c - 3, critical: c, resume: c - 2});

    // The administrator's banner: halted, the roll-off button, resume disabled.
    await page.waitForSelector('#banner-guard:not([hidden]) >> text=Ingestion is halted');
    const line = '#banner-guard .guard-line';
    assert.ok(!(await page.textContent(line)).includes(' on node '), 'a single node is not named');
    const resume = await page.$(line + ' button.guard-resume');
    assert.ok(await resume.isDisabled(), 'Resume now is disabled while past critical');
    assert.strictEqual(await resume.getAttribute('title'),
      'There is no room yet: a resource is still at or past its critical threshold');
    assert.ok(await page.$(line + ' a[href="#settings/guard"]'));
    await page.click(line + ' button:has-text("Roll off old logs")');
    await page.waitForSelector(line + ' >> text=Roll off old logs to make room');
    await page.waitForFunction(() => !/Previewing/.test(document.querySelector('#banner-guard .guard-preview').textContent));
    // No events here: the preview has no step, so the switch stays off.
    assert.ok(await page.$eval(line + ' button:has-text("Switch to roll off old logs")', (b) => b.disabled));
    const rows = await page.$$(line + ' .guard-plan tbody tr');
    assert.ok(rows.length <= 6);
    await page.click(line + ' button:has-text("Cancel")');
    await page.waitForFunction(() => !document.querySelector('#banner-guard .guard-rolloff-panel h3'));
    // The tab shows the hold.
    await page.waitForSelector('#guard-attention >> text=New events are held back since');
    await axe('the tab while halted');

    // An analyst: the halt and "An administrator has been told.", no buttons.
    const made = await browser.request.post(base + '/api/users', {headers: H,
      data: {name: 'ana', role: 'user', password: 'ana first password 1'}});
    assert.strictEqual(made.status(), 201, 'the user: ' + (await made.text()));
    const other = lib.otherBrowser(browser);
    try {
      const ctx = await other.newContext({viewport: {width: 1280, height: 900}});
      const ana = await ctx.newPage();
      await lib.watchPage(ana, problems, [/status of 50[23]/], {who: 'analyst'});
      ana.on('response', (r) => {
        if (r.status() >= 500 && !SHELL.includes(new URL(r.url()).pathname)) problems.push('analyst: ' + r.status() + ' from ' + r.url());
      });
      const anaNotices = [];
      ana.on('request', (r) => { if (new URL(r.url()).pathname === '/api/guard/notice') anaNotices.push(r.url()); });
      // Not signed in: the banner stays hidden and the notice is not asked.
      await ana.goto(base + '/', {waitUntil: 'load'});
      await ana.waitForSelector('#signin:not([hidden])');
      await ana.waitForFunction(() => Number(document.getElementById('banner-guard').dataset.signedOut || 0) >= 2);
      assert.strictEqual(anaNotices.length, 0, 'the notice was asked before signing in');
      assert.ok(await ana.$eval('#banner-guard', (b) => b.hidden));
      await lib.signIn(ctx, base, 'ana', 'ana first password 1');
      // Only the hash differs: a reload, so the page starts signed in.
      await ana.goto(base + '/#settings/account', {waitUntil: 'load'});
      await ana.reload({waitUntil: 'load'});
      await ana.waitForSelector('#banner-guard:not([hidden]) >> text=Ingestion is halted');
      const text = await ana.textContent('#banner-guard');
      assert.ok(text.includes('An administrator has been told.'), text);
      assert.strictEqual((await ana.$$('#banner-guard button')).length, 0, 'an analyst gets no buttons');
      assert.strictEqual(await ana.$('#banner-guard a[href="#settings/guard"]'), null);
    } finally {
      await other.close();
    }

    // Room again: back to the defaults, saved; the banner goes.
    await page.click('#guard-form button:has-text("Back to the defaults")');
    await page.click('#guard-form button:has-text("Save")');
    await page.waitForSelector('text=Saved: every node acts on it within seconds.');
    await page.waitForSelector('#banner-guard', {state: 'hidden'});
    const hist = await (await browser.request.get(base + '/api/guard', {headers: H})).json();
    const events = (hist.history || []).map((e) => e.event);
    assert.ok(events.includes('halt') && events.includes('resume'), events.join(', '));
    await page.waitForSelector('#guard-history >> text=resumed');
    assert.deepStrictEqual(await lib.cspOf(page), []);
    assert.deepStrictEqual(problems, []);
    console.log('guard page: ok (' + notices.length + ' notice polls)');
  } finally {
    await lib.finish(browser, engine, dir);
  }
}

lib.run(main, problems);
