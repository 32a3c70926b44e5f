#!/usr/bin/env node
// The Collectors page in real Chromium against the built engine with two
// made-up collector builds and the ClickHouse stand-in, tried as a new user
// would: the empty fleet, Add a collector making a key with its install
// lines (a proxy URL holding a quote stays inside its quotes), a package
// download, a group saved in the editor, the live tail of an enrolled
// collector showing a line of its check-in, and what an account with only
// agents.read sees. No console error and no content-security-policy
// violation on any view.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/deploy/ui/agents_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium or playwright-core.
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const zlib = require('zlib');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HEADERS = {'X-Orvanel-Client': 'web'};

// A folder of builds as the engine reads it: manifest.json and each program gzipped.
function makeBuilds(dir) {
  fs.mkdirSync(dir, {recursive: true});
  const builds = [['linux', 'amd64'], ['windows', 'amd64']].map(([os, arch]) => {
    const prog = crypto.randomBytes(4096);
    const gz = zlib.gzipSync(prog);
    const file = 'orvanel-agent-' + os + '-' + arch + (os === 'windows' ? '.exe' : '') + '.gz';
    fs.writeFileSync(path.join(dir, file), gz);
    return {os, arch, version: '1.9.0', file, size: gz.length, raw_size: prog.length,
      sha256: crypto.createHash('sha256').update(prog).digest('hex')};
  });
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({version: '1.9.0', builds}));
}

async function clean(page, what) {
  assert.deepStrictEqual(await lib.cspOf(page), [], what + ': CSP violations');
  assert.deepStrictEqual(problems, [], what + ': browser problems');
}
// The console's error lines name no address: the answers are judged here.
// The fleet's detail and job routes come later and answer 501; the shell's
// health answers 503 on an engine without Vector.
async function watch(page, who) {
  await lib.watchPage(page, problems, [/status of 50[13]/], {who});
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (r.status() < 400 || p === '/api/health') return;
    if (r.status() === 501 && /^\/api\/(agents\/[0-9a-f]+(\/history)?|agent-actions)$/.test(p)) return;
    if (r.status() === 403 && who) return;
    problems.push((who ? who + ' ' : '') + 'answer ' + r.status() + ' ' + p);
  });
}
function textOf(page, sel) { return page.$eval(sel, (n) => n.innerText); }

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-agents-ui-');
  makeBuilds(path.join(dir, 'builds'));
  const masterKey = path.join(dir, 'master.key');
  fs.writeFileSync(masterKey, crypto.randomBytes(32).toString('hex') + '\n', {mode: 0o400});
  const port = await lib.freePort();
  const base = lib.baseURL(port);
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_AGENT_DIR: path.join(dir, 'builds'),
    ORVANEL_MASTER_KEY: masterKey});
  let context, reader;
  try {
    const started = await engine.ready;
    const first = /password: (\S+)/.exec(started);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}, acceptDownloads: true});
    await lib.leaveOnAnswer(context);
    await lib.signIn(context, base, 'admin', first[1]);
    const call = async (method, p, data, headers) => {
      const r = await context.request.fetch(base + p, {method, headers: Object.assign({}, HEADERS, headers || {}), data});
      return {status: r.status(), body: await r.json().catch(() => ({}))};
    };
    const page = context.pages()[0] || await context.newPage();
    // ORVANEL_TEST_SHOTS names a folder for a look at each view.
    const shots = process.env.ORVANEL_TEST_SHOTS;
    const shoot = async (p, name) => { if (shots) await p.screenshot({path: path.join(shots, name + '.png'), fullPage: true}); };
    await watch(page, '');
    page.on('dialog', (d) => d.accept());

    // The empty fleet.
    await page.goto(base + '/#agents', {waitUntil: 'load'});
    await page.waitForSelector('text=No collectors yet');
    assert.ok(!(await page.content()).includes('This page is not part of this build yet.'));
    await shoot(page, 'fleet-empty');
    await clean(page, 'the empty fleet');
    // No collectors' input here: said once, with what is missing.
    const unset = await textOf(page, '.callout:has-text("Collectors are not set up")');
    assert.strictEqual(unset.match(/not set up/gi).length, 1, unset);
    assert.ok(unset.includes('The collectors\' input (orvanel-agents) is missing or off: their events have nowhere to go.'),
      unset);
    // The settings say how collectors reach this engine, as it serves.
    await page.goto(base + '/#agents/settings', {waitUntil: 'load'});
    await page.waitForSelector('.agents-transport');
    const transport = await textOf(page, '.agents-transport');
    // The collector's words the page quotes are the engine's answer to a
    // plain-HTTP request on its TLS port.
    const quoted = 'this engine serves HTTPS on this port';
    if (base.startsWith('https:')) {
      assert.ok(transport.startsWith('Collectors send to this engine over HTTPS'), transport);
      const answer = await new Promise((resolve, reject) => {
        http.get(base.replace('https:', 'http:') + '/api/agent/v1/checkin', (res) => {
          let body = '';
          res.on('data', (d) => { body += d; });
          res.on('end', () => resolve(res.statusCode + ' ' + body));
        }).on('error', reject);
      });
      assert.ok(answer.startsWith('400 {"error":"' + quoted + ':'), answer);
    } else {
      assert.ok(transport.startsWith('This engine serves plain HTTP, so only a collector on this machine'), transport);
      assert.ok(transport.includes('(its log says ' + quoted + ')'), transport);
    }
    await page.goto(base + '/#agents', {waitUntil: 'load'});
    await page.waitForSelector('text=No collectors yet');

    // Add a collector: a key, its line, the key shown once, proxy lines.
    await page.click('.page-header >> text=Add a collector');
    await page.waitForSelector('text=1. Pick the machine\'s system');
    await page.click('text=Make the install line');
    await page.waitForSelector('text=The key, shown once');
    const value = (await textOf(page, '.agents-key-value code')).trim();
    assert.ok(value.length > 10, 'a key value is shown');
    const line = await textOf(page, '.agents-result .copy-command code');
    assert.ok(line.startsWith('curl -sSL --fail-with-body -o orvanel-agent.tar.gz '), 'the Linux line: ' + line);
    assert.ok(line.includes(value), 'the line carries the key');
    // It names the scheme the engine serves: http:// on an engine in the clear.
    assert.ok(line.includes('"' + base + '/api/agent/v1/package/'), 'the line names ' + base + ': ' + line);
    assert.ok((await page.$eval('#agents-agent-json', (n) => n.textContent)).includes('"' + base + '"'), 'agent.json names ' + base);
    await page.waitForSelector('.agents-keys >> text=valid');
    const keysText = await textOf(page, '.agents-keys');
    assert.ok(!keysText.includes(value), 'the keys table never shows the value');
    await page.click('text=The machine reaches this engine through a proxy');
    await page.fill('[aria-label="The proxy\'s URL"]', 'http://a\'b:8080');
    await page.waitForSelector('.agents-proxy-lines .copy-command');
    const proxied = await page.$$eval('.agents-proxy-lines .copy-command code', (ns) => ns.map((n) => n.innerText));
    // The PowerShell line fetches over HTTPS alone: an engine in the clear has none.
    const overTLS = base.startsWith('https:');
    assert.strictEqual(proxied.length, overTLS ? 2 : 1, 'a Linux and (over HTTPS) a Windows line: ' + proxied.join('\n'));
    assert.ok(proxied[0].includes('-x \'http://a\'\\\'\'b:8080\' '), 'the shell quote: ' + proxied[0]);
    if (overTLS) {
      assert.ok(proxied[1].includes('$x=\'http://a\'\'b:8080\';'), 'the PowerShell quote: ' + proxied[1]);
      assert.ok(!proxied[1].includes('__PROXY__'));
    }
    await page.fill('[aria-label="The proxy\'s URL"]', 'http://p:8080/path');
    await page.waitForSelector('text=A proxy\'s URL is http://, https:// or socks5:// host:port, with nothing after the port.');
    await page.fill('[aria-label="The proxy\'s URL"]', 'socks5://p:1080');
    await page.waitForSelector('text=The Windows line goes through http:// proxies only');
    assert.strictEqual((await page.$$('.agents-proxy-lines .copy-command')).length, 1);
    await shoot(page, 'enroll');
    await clean(page, 'a new key');

    // A package with a fresh key.
    await page.click('text=Or download a package');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("Download")')]);
    assert.ok(/orvanel-agent/.test(download.suggestedFilename()), download.suggestedFilename());
    await page.waitForSelector('text=/Downloaded .* with the enrollment key/');
    const over = (await call('GET', '/api/agents?agents=false')).body;
    assert.strictEqual(over.keys.length, 2);
    assert.strictEqual(over.builds.length, 2);
    await clean(page, 'a download');

    // A group made in the editor is the group stored.
    await page.evaluate(() => { location.hash = '#agents/groups/new'; });
    await page.waitForSelector('.agents-group-editor');
    await page.fill('.agents-group-editor [aria-label="Name"]', 'web');
    await page.fill('.agents-group-editor textarea', 'web-*\nlab-?');
    await page.selectOption('[aria-label="How they reach the engine"]', 'system');
    await page.click('text=Add an input');
    await page.fill('.agents-input [aria-label="Input id"]', 'app-logs');
    await page.fill('.agents-input [aria-label="Paths"]', '/var/log/app/*.log\n/var/log/app/**/x,y.log');
    await page.waitForSelector('text=A PAC file or auto-detection is not read');
    await shoot(page, 'group-editor');
    await page.click('.agents-group-editor button[type=submit]');
    await page.waitForSelector('text=Saved web; its collectors take it at their next check-in.');
    const stored = (await call('GET', '/api/agents?agents=false')).body.groups;
    assert.strictEqual(stored.length, 1);
    assert.deepStrictEqual(stored[0].match.names, ['web-*', 'lab-?']);
    assert.deepStrictEqual(stored[0].settings.proxy, {mode: 'system'});
    assert.deepStrictEqual(stored[0].inputs.map((i) => [i.id, i.type, i.paths]),
      [['app-logs', 'file', ['/var/log/app/*.log', '/var/log/app/**/x,y.log']]]);
    await page.evaluate(() => { location.hash = '#agents/groups'; });
    await page.waitForSelector('.agents-group >> text=1. web');
    await clean(page, 'a group');

    // Off to the groups as a new group's answer comes: the groups stay, and
    // the answer does not take the address back to the group.
    await page.evaluate(() => { location.hash = '#agents/groups/new'; });
    await page.waitForSelector('.agents-group-editor');
    await page.fill('.agents-group-editor [aria-label="Name"]', 'db');
    await page.fill('.agents-group-editor textarea', 'db-*');
    await lib.awayOnNext(page, 'PUT', '#agents/groups');
    await page.click('.agents-group-editor button[type=submit]');
    await lib.stayedAway(page, '#agents/groups', '.agents-group');
    assert.strictEqual(await page.locator('.agents-group-editor').count(), 0, 'the group editor is drawn over the groups');
    const both = (await call('GET', '/api/agents?agents=false')).body.groups.map((g) => g.name).sort();
    assert.deepStrictEqual(both, ['db', 'web'], 'the group is saved');
    assert.strictEqual((await call('DELETE', '/api/agent-groups/db')).status, 204);
    await clean(page, 'a group saved as the page is left');

    // An enrolled collector's live tail shows a line of its check-in.
    const enrolled = await call('POST', '/api/agent/v1/enroll', {key: value, facts: {hostname: 'web-01', os: 'linux', arch: 'amd64', version: '1.9.0'}});
    assert.strictEqual(enrolled.status, 200, JSON.stringify(enrolled.body));
    const cred = enrolled.body.id + '.' + enrolled.body.secret;
    await page.evaluate((id) => { location.hash = '#agents/agent/' + id; }, enrolled.body.id);
    await page.waitForSelector('text=Start the live tail');
    await page.click('text=Start the live tail');
    await page.waitForSelector('text=/Watching since/');
    const checkin = await call('POST', '/api/agent/v1/checkin', {facts: {hostname: 'web-01', os: 'linux', arch: 'amd64',
      version: '1.9.0'}, log_tail: ['hello from web-01']}, {Authorization: 'Bearer ' + cred});
    assert.strictEqual(checkin.status, 200, JSON.stringify(checkin.body));
    await page.waitForSelector('.agents-tail >> text=hello from web-01');
    await page.click('text=Stop the live tail');
    assert.ok(await page.$('[role=group][aria-label=Remove] >> text=Forget'), 'the action groups');
    await shoot(page, 'agent');
    await clean(page, 'the live tail');

    // The fleet shows it; picking it offers the actions, whose form says what each collector does.
    await page.evaluate(() => { location.hash = '#agents'; });
    await page.waitForSelector('.agents-fleet >> text=web-01');
    await page.check('[aria-label="Pick web-01"]');
    await page.waitForSelector('text=1 collector picked');
    await shoot(page, 'fleet');
    await page.selectOption('[aria-label="Choose an action"]', 'restart');
    await page.waitForSelector('.dialog >> text=Each collector restarts under its service manager');
    await page.click('.dialog >> text=Close');
    await page.click('text=Clear the selection');
    await page.waitForSelector('text=1 collector picked', {state: 'detached'});
    await clean(page, 'the fleet');

    // An account that reads: every control that writes is off.
    assert.strictEqual((await call('POST', '/api/roles', {name: 'watcher', capabilities: ['agents.read'], indexes: ['*'],
      exact_capabilities: true})).status, 201);
    assert.strictEqual((await call('POST', '/api/users', {name: 'rita', role: 'watcher', password: 'rita first password 1'})).status, 201);
    const browser = lib.otherBrowser(context);
    reader = await browser.newContext({viewport: {width: 1300, height: 900}});
    await lib.signIn(reader, base, 'rita', 'rita first password 1');
    const rita = await reader.newPage();
    await watch(rita, 'rita');
    await rita.goto(base + '/#agents/enroll', {waitUntil: 'load'});
    await rita.waitForSelector('text=You can look, not add.');
    assert.ok(await rita.$eval('button:has-text("Make the install line")', (b) => b.disabled));
    await rita.click('text=Or download a package');
    await rita.waitForSelector('text=/Downloading one makes an enrollment key, which needs agents.write/');
    await rita.waitForSelector('.agents-keys');
    assert.strictEqual((await rita.$$('.agents-keys button')).length, 0, 'no buttons in the keys table');
    assert.strictEqual(await rita.$('.page-header >> text=Add a collector'), null);
    await rita.evaluate(() => { location.hash = '#agents/groups/web'; });
    await rita.waitForSelector('.agents-group-editor');
    assert.ok(await rita.$eval('.agents-group-editor textarea', (t) => t.disabled));
    assert.strictEqual(await rita.$('.agents-group-editor button[type=submit]'), null);
    await rita.evaluate(() => { location.hash = '#agents/settings'; });
    await rita.waitForSelector('text=Collectors are not ready:');
    assert.strictEqual(await rita.$('button:has-text("Set up")'), null);
    await clean(rita, 'the reader');
    await browser.close();
    reader = null;
  } finally {
    if (reader) await reader.close();
    await lib.finish(context, engine, dir);
  }
}

lib.run(main, problems);
