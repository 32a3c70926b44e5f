#!/usr/bin/env node
// Settings, Configuration in real Chromium against the built engine: a
// removed dashboard whose title is markup shows as text in the timeline and
// in the patch; "Bring it back" plans the restore of that one file as of the
// commit before, the confirmation restores it and the result panel says so;
// "Undo this change" of a firewall save puts the earlier rules back in force,
// and one that tightens them says they are on trial and where to confirm them;
// the mirror on an sshd asks to confirm the server's key, and "Accept" pins
// it and pushes.
// axe-core finds no serious or critical violation.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/confgit/ui/config_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const path = require('path');
const fs = require('fs');
const net = require('net');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const H = {'X-Orvanel-Client': 'web'};
const MARKUP = '<img src=x onerror="window.__xss=1">';

// An OpenSSH sshd on 127.0.0.1 whose one account runs git-shell for the
// authorized key.
async function startSSHD(home) {
  fs.mkdirSync(home, {recursive: true});
  try { fs.mkdirSync('/run/sshd', {mode: 0o755}); } catch (e) { /* there already */ }
  const port = await lib.freePort();
  let conf = 'ListenAddress 127.0.0.1\nPort ' + port + '\n';
  for (const kind of ['ed25519', 'ecdsa']) {
    execFileSync('ssh-keygen', ['-q', '-t', kind, '-N', '', '-f', home + '/host_' + kind]);
    conf += 'HostKey ' + home + '/host_' + kind + '\n';
  }
  conf += 'PidFile ' + home + '/pid\nAuthorizedKeysFile ' + home + '/authorized_keys\nStrictModes no\nUsePAM no\n' +
    'PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n';
  fs.writeFileSync(home + '/sshd_config', conf);
  const log = fs.openSync(home + '/log', 'w');
  const child = lib.spawnTied('/usr/sbin/sshd', ['-D', '-e', '-f', home + '/sshd_config'], {stdio: ['ignore', log, log]});
  try {
    await lib.waitUntil(() => new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); r(true); });
      s.on('error', () => r(false));
    }), 'sshd to listen');
  } catch (e) {
    throw new Error(e.message + ': ' + fs.readFileSync(home + '/log', 'utf8'));
  }
  return {port, dir: home, stop: () => child.kill('SIGTERM'),
    authorize: (key) => fs.writeFileSync(home + '/authorized_keys',
      'restrict,command="git-shell -c \\"$SSH_ORIGINAL_COMMAND\\"" ' + key.trim() + '\n')};
}

async function main() {
  const {playwright, binary} = lib.requirements();
  if (!fs.existsSync('/usr/sbin/sshd')) lib.skip('/usr/sbin/sshd is missing (openssh-server)');
  const dir = lib.tempDir('orvanel-config-ui-');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port);
  let browser, sshd;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    browser = await lib.launch(playwright, dir);
    await lib.signIn(browser, base, 'admin', first);
    const call = async (method, p, data) => {
      const r = await browser.request.fetch(base + p, {method, headers: H, data});
      return {status: r.status(), body: await r.json().catch(() => ({}))};
    };
    const made = await call('POST', '/api/dashboards', {title: MARKUP, earliest: '-24h', latest: 'now', searches: [], panels: []});
    assert.ok(made.status === 200 || made.status === 201, JSON.stringify(made.body));
    const id = made.body.dashboard.id;
    assert.strictEqual((await call('DELETE', '/api/dashboards/' + encodeURIComponent(id))).status < 300, true);
    // The engine's loop commits on its wake-up; the page reads what is committed.
    await lib.waitUntil(async () => ((await call('GET', '/api/config/log?n=5')).body.commits || [])
      .some((c) => c.subject === 'dashboard.delete ' + id), 'the removal to be committed');

    const page = browser.pages()[0] || await browser.newPage();
    await lib.watchPage(page, problems, [/status of 50[23]/]);
    await page.setViewportSize({width: 1280, height: 900});
    await page.goto(base + '/#settings/config', {waitUntil: 'load'});
    const row = '#cfg-changes .cfg-change:first-of-type';
    await page.waitForSelector(row);
    assert.match(await page.textContent(row + ' .cfg-title'), /^Removed dashboard /);
    assert.match(await page.textContent('#cfg-count'), /changes?$/);
    const axe = lib.axeChecker(page, {include: [['.settings-body']]});
    await axe('the configuration history');

    // The opened change and its patch: the title's markup is text.
    await page.click(row + ' button:text("See what changed")');
    await page.click(row + ' button:text("What this change did")');
    await page.waitForSelector(row + ' .cfg-diff .cfg-del');
    const removed = await page.$$eval(row + ' .cfg-diff .cfg-del', (n) => n.map((x) => x.textContent));
    assert.ok(removed.some((l) => l.includes(MARKUP.replace(/"/g, '\\"'))), removed.join(''));
    assert.strictEqual(await page.$$eval('.config-page img', (n) => n.length), 0, 'no markup from the history');
    assert.strictEqual(await page.evaluate(() => window.__xss), undefined);

    // Find narrows the loaded changes.
    await page.fill('#cfg-find', 'no such change anywhere');
    await page.waitForSelector('#cfg-changes >> text=No change matches');
    await page.click('button:text("Clear the search")');
    await page.waitForSelector(row);

    // Bring it back (the change stays open across the search): a dry run of
    // that one file as of the commit before.
    await page.waitForSelector(row + ' button:text("Close")');
    await page.click(row + ' .cfg-files button:text("Bring it back")');
    await page.waitForSelector(row + ' .cfg-plan-panel');
    assert.match(await page.textContent(row + ' .cfg-plan-panel'), /comes back/);
    page.once('dialog', (d) => d.accept());
    await page.click(row + ' .cfg-plan-panel button.btn-danger');
    await page.waitForSelector('#cfg-result >> text=Restored.');
    assert.match(await page.textContent('#cfg-result'), /1 file as of /);
    assert.strictEqual((await call('GET', '/api/dashboards/' + encodeURIComponent(id))).status, 200, 'the dashboard is back');
    await page.waitForSelector(row + ' .cfg-title:text("Put back as of")');
    await axe('the page after a restore');

    // The firewall: two saves, each committed; "Undo this change" of the
    // second puts the first one's rules back in force as the signed-in admin.
    // The saves of the web UI's rules committed so far: changes queued
    // together (a loaded machine commits later) are one commit, "several
    // changes (N)", whose body names each.
    const saves = async () => ((await call('GET', '/api/config/log?n=50')).body.commits || [])
      .reduce((n, c) => n + (c.subject === 'firewall.update ui' ? 1
        : ((c.body || '').match(/^- firewall\.update ui\b/gm) || []).length), 0);
    const committed = async (n) => {
      await lib.waitUntil(async () => (await saves()) >= n, n + ' firewall saves to be committed');
    };
    const rules = await call('GET', '/api/firewall');
    assert.strictEqual(rules.status, 200, JSON.stringify(rules.body));
    let fw = await call('PUT', '/api/firewall', {version: rules.body.document.version, scopes: {ui: {mode: 'monitor'}}});
    assert.strictEqual(fw.status, 200, JSON.stringify(fw.body));
    await committed(1);
    fw = await call('PUT', '/api/firewall', {version: fw.body.document.version,
      scopes: {ui: {mode: 'monitor', deny: [{match: '198.51.100.0/24'}]}}});
    assert.strictEqual(fw.status, 200, JSON.stringify(fw.body));
    await committed(2);
    await page.reload({waitUntil: 'load'});
    await page.waitForSelector(row + ' .cfg-title');
    await page.click(row + ' button:text("See what changed")');
    await page.click(row + ' .cfg-files li[data-path="firewall.json"] button:text("Undo this change")');
    await page.waitForSelector(row + ' .cfg-plan-panel');
    assert.match(await page.textContent(row + ' .cfg-plan-panel'), /firewall\.json/);
    page.once('dialog', (d) => d.accept());
    await page.click(row + ' .cfg-plan-panel button.btn-danger');
    await page.waitForSelector('#cfg-result >> text=Restored.');
    const after = await call('GET', '/api/firewall');
    assert.deepStrictEqual(after.body.document.scopes.ui.deny || [], [], JSON.stringify(after.body.document));
    assert.strictEqual(after.body.document.scopes.ui.mode, 'monitor');

    // Undoing a loosening of the web UI's rules tightens them: the plan says
    // that they run on trial, and the result leads to the Firewall page to
    // confirm them.
    const had = await saves();
    fw = await call('PUT', '/api/firewall', {version: after.body.document.version,
      scopes: {ui: {mode: 'enforce', deny: [{match: '203.0.113.0/24'}]}}});
    assert.strictEqual(fw.status, 200, JSON.stringify(fw.body));
    const kept = await call('POST', '/api/firewall/confirm');
    assert.strictEqual(kept.status, 200, JSON.stringify(kept.body));
    fw = await call('PUT', '/api/firewall', {version: kept.body.document.version, scopes: {ui: {mode: 'monitor'}}});
    assert.strictEqual(fw.status, 200, JSON.stringify(fw.body));
    await lib.waitUntil(async () => (await saves()) >= had + 2, 'the two firewall saves to be committed');
    await page.reload({waitUntil: 'load'});
    await page.waitForSelector(row + ' .cfg-title');
    await page.click(row + ' button:text("See what changed")');
    await page.click(row + ' .cfg-files li[data-path="firewall.json"] button:text("Undo this change")');
    await page.waitForSelector(row + ' .cfg-plan-panel');
    assert.match(await page.textContent(row + ' .cfg-plan-panel'), /they run on trial for three minutes/);
    page.once('dialog', (d) => d.accept());
    await page.click(row + ' .cfg-plan-panel button.btn-danger');
    await page.waitForSelector('#cfg-result [data-attention="firewall-trial"]');
    assert.match(await page.textContent('#cfg-result'), /are on trial until /);
    assert.strictEqual(await page.getAttribute('#cfg-result [data-attention="firewall-trial"] a', 'href'), '#settings/firewall');
    const trial = await call('GET', '/api/firewall');
    assert.strictEqual(trial.body.trial.state, 'running', JSON.stringify(trial.body.trial));
    await axe('a restore that starts a firewall trial');
    assert.strictEqual((await call('POST', '/api/firewall/confirm')).status, 200);

    // A longer history: the page asks for the 30 changes it shows, then for
    // the latest 200, which the count, "Show more" and Find go by.
    const gone = (await call('GET', '/api/config/log?n=200')).body.commits.find((c) => c.subject === 'dashboard.delete ' + id).sha;
    for (let i = 0; i < 36; i++) {
      const put = await call('POST', '/api/config/restore', {ref: i % 2 ? gone : gone + '~1', paths: ['dashboards/']});
      assert.strictEqual(put.status, 200, JSON.stringify(put.body));
    }
    const all = (await call('GET', '/api/config/log?n=200')).body.commits;
    assert.ok(all.length > 40 && all.length < 200, all.length + ' changes');
    const asked = [];
    const seen = (q) => { if (q.url().includes('/api/config/log')) asked.push(new URL(q.url()).searchParams.get('n')); };
    page.on('request', seen);
    await page.reload({waitUntil: 'load'});
    const showMore = '#cfg-changes button:text-is("Show ' + Math.min(30, all.length - 30) + ' more")';
    await page.waitForSelector(showMore);
    page.off('request', seen);
    assert.deepStrictEqual(asked, ['30', '200']);
    assert.strictEqual(await page.textContent('#cfg-count'), all.length + ' changes');
    assert.deepStrictEqual(await page.$$eval('#cfg-changes .cfg-change', (n) => n.map((x) => x.getAttribute('data-sha'))),
      all.slice(0, 30).map((c) => c.sha));
    await page.click(showMore);
    assert.strictEqual(await page.$$eval('#cfg-changes .cfg-change', (n) => n.length), Math.min(60, all.length));
    assert.strictEqual(await page.$('#cfg-changes button:text-matches("^Show \\d+ more$")') !== null, all.length > 60);
    // Find looks through all of them, past the first 30.
    const far = all[all.length - 1];
    await page.fill('#cfg-find', far.short);
    await page.waitForFunction((sha) => {
      const rows = document.querySelectorAll('#cfg-changes .cfg-change');
      return rows.length === 1 && rows[0].getAttribute('data-sha') === sha;
    }, far.sha);
    assert.strictEqual(await page.textContent('#cfg-count'), '1 of ' + all.length + ' changes match.');
    await page.fill('#cfg-find', '');

    // The mirror on an sshd of our own: the first try lists the server's
    // keys and the deploy key; "Accept" on one pins it and pushes.
    const bare = path.join(dir, 'mirror.git');
    execFileSync('git', ['init', '-q', '--bare', bare]);
    sshd = await startSSHD(path.join(dir, 'sshd'));
    const user = execFileSync('id', ['-un']).toString().trim();
    await page.fill('#cfg-remote-url', 'ssh://' + user + '@127.0.0.1:' + sshd.port + bare);
    await page.click('#cfg-mirror button:text("Mirror the history")');
    await page.waitForSelector("#cfg-mirror >> text=Confirm the server's key.");
    const deploy = await page.textContent('#cfg-mirror .cfg-remote-said .copy-command code');
    assert.match(deploy, /^ssh-ed25519 /);
    sshd.authorize(deploy);
    const ed = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', sshd.dir + '/host_ed25519.pub']).toString().split(' ')[1];
    await page.click('#cfg-mirror .cfg-keys li:has-text("' + ed + '") button:text("Accept")');
    await page.waitForSelector('#cfg-mirror >> text=In step');
    assert.ok((await page.textContent('#cfg-mirror')).includes(ed + ' (pinned)'));
    const head = execFileSync('git', ['--git-dir', bare, 'rev-parse', 'refs/heads/main']).toString().trim();
    assert.ok((await page.textContent('#cfg-mirror')).includes(head.slice(0, 12)));
    await axe('the mirror set');
  } finally {
    if (sshd) sshd.stop();
    await lib.finish(browser, engine, dir);
  }
}

lib.run(main, problems);
