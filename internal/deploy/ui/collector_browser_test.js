#!/usr/bin/env node
// A first collector on an engine run as scripts/dev runs it (plain HTTP on
// 127.0.0.1, the Vector stand-in, the collector built here carried by
// scripts/lib.sh's carry_agent), in real Chromium: the Collectors page sets
// up their input; Add a collector makes the one-line install, which names
// http:// and fetches the package (the line's sudo install, a service, is
// left out: the program runs in the foreground with the package's
// agent.json); the collector joins; a configuration made in the builder is
// deployed to its group from the builder's form; the lines it tails are
// found in a search.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_VECTOR_BINARY=build/standins/vector/vector \
//     ORVANEL_AGENT_BINARY=build/cmd/orvanel-agent/orvanel-agent ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/deploy/ui/collector_browser_test.js
// Exits 77 (skipped) without the stand-ins, the agent, chromium or playwright-core.
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const {spawnSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const HEADERS = {'X-Orvanel-Client': 'web'};

function waitText(page, selector, text, timeout) {
  return page.waitForFunction(([sel, t]) => {
    const n = document.querySelector(sel);
    return n && n.textContent.includes(t);
  }, [selector, text], {timeout: timeout || lib.deadlineMs});
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const agentBinary = process.env.ORVANEL_AGENT_BINARY;
  if (!agentBinary || !fs.existsSync(agentBinary)) lib.skip('ORVANEL_AGENT_BINARY is not set');
  if (lib.https) lib.skip('this test runs the engine as scripts/dev does, in the clear');
  const dir = lib.tempDir('orvanel-collector-');
  const builds = path.join(dir, 'agent-builds');
  const carried = spawnSync('bash', ['-c', '. "$1/scripts/lib.sh" && carry_agent "$2" "$3"', 'carry', lib.source,
    agentBinary, builds], {encoding: 'utf8'});
  if (carried.status !== 0) lib.skip('no collector build for this machine: ' + carried.stdout + carried.stderr);
  const vector = await lib.startVector(dir);
  const masterKey = path.join(dir, 'master.key');
  fs.writeFileSync(masterKey, crypto.randomBytes(32).toString('hex') + '\n', {mode: 0o400});
  const db = lib.uniqueName('collector_page_');
  await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  await lib.chQuery('CREATE DATABASE ' + db);
  // The schema without the sample, as scripts/dev makes it.
  const schema = spawnSync(binary, ['dev', 'load', '--schema-only', '--dsn', lib.dsnWithUser(process.env.ORVANEL_TEST_CLICKHOUSE),
    '--db', db], {env: {PATH: '/usr/bin:/bin', HOME: dir}, encoding: 'utf8'});
  assert.strictEqual(schema.status, 0, schema.stdout + schema.stderr);
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const env = Object.assign({}, vector.env, {ORVANEL_VECTOR_CH_ENDPOINT: new URL(process.env.ORVANEL_TEST_CLICKHOUSE).origin,
    ORVANEL_CH_USER: process.env.ORVANEL_TEST_CLICKHOUSE_USER || 'default',
    ORVANEL_CH_PASSWORD: process.env.ORVANEL_TEST_CLICKHOUSE_PASSWORD || '',
    ORVANEL_MASTER_KEY: masterKey, ORVANEL_AGENT_DIR: builds});
  const engine = lib.startEngine(binary, dir, port, env, ['--db', db]);
  let context, agent;
  try {
    const first = /password: (\S+)/.exec(await engine.ready);
    assert.ok(first, 'the first run names the admin password');
    context = await lib.launch(playwright, dir, {viewport: {width: 1300, height: 900}});
    await lib.signIn(context, base, 'admin', first[1]);
    const page = context.pages()[0] || await context.newPage();
    await lib.watchPage(page, problems, []);

    // 1. The collectors' input, set up from the Collectors page.
    await page.goto(base + '/#agents/settings', {waitUntil: 'load'});
    await page.click('button:has-text("Set up")');
    await page.waitForSelector('text=/Collectors are set up on 127\\.0\\.0\\.1:\\d+/');

    // 2. Add a collector: the line names this engine as it is served.
    await page.goto(base + '/#agents/enroll', {waitUntil: 'load'});
    await page.waitForSelector('.agents-system:has-text("x86-64"), .agents-system:has-text("ARM64")');
    await page.click('text=Make the install line');
    await page.waitForSelector('text=The key, shown once');
    const key = (await page.$eval('.agents-key-value code', (n) => n.textContent)).trim();
    const line = (await page.$eval('.agents-result .copy-command code', (n) => n.textContent)).trim();
    assert.ok(line.startsWith('curl -sSL --fail-with-body -o orvanel-agent.tar.gz -H \'Authorization: Bearer ' + key +
      '\' "' + base + '/api/agent/v1/package/'), 'the line: ' + line);
    const byHand = await page.$eval('#agents-agent-json', (n) => n.textContent);
    assert.deepStrictEqual(JSON.parse(byHand), {servers: [base], enroll_key: key});

    // 3. The line's download and unpacking, as pasted; the program then runs
    // in the foreground.
    const at = line.indexOf(' && if [ ');
    assert.ok(at > 0, 'the line ends with the install: ' + line);
    const download = line.slice(0, at);
    const install = line.slice(at + 4);
    assert.ok(install.includes(' else sudo sh ./orvanel-agent-'), install);
    const work = path.join(dir, 'machine');
    fs.mkdirSync(work);
    const fetched = spawnSync('sh', ['-c', download], {cwd: work, encoding: 'utf8'});
    assert.strictEqual(fetched.status, 0, fetched.stdout + fetched.stderr);
    const pkg = fs.readdirSync(work).find((n) => n.startsWith('orvanel-agent-'));
    const agentJSON = JSON.parse(fs.readFileSync(path.join(work, pkg, 'agent.json'), 'utf8'));
    assert.deepStrictEqual(agentJSON.servers, [base]);
    assert.strictEqual(agentJSON.public_tls, undefined, 'no public certificate on an engine in the clear');
    const logs = path.join(dir, 'logs');
    fs.mkdirSync(logs);
    const state = path.join(dir, 'agent-state');
    fs.mkdirSync(state, {mode: 0o700});
    const agentLog = fs.openSync(path.join(dir, 'agent.log'), 'a');
    agent = lib.spawnTied(path.join(work, pkg, 'orvanel-agent'), ['run', '--config', path.join(work, pkg, 'agent.json'),
      '--state', state, '--root', path.join(dir, 'agent-root')],
    {env: {PATH: '/usr/bin:/bin', HOME: dir, ORVANEL_AGENT_CHECKIN_MS: '500'}, stdio: ['ignore', agentLog, agentLog]});
    fs.closeSync(agentLog);
    const agentSays = () => fs.readFileSync(path.join(dir, 'agent.log'), 'utf8');

    // 4. The page sees it join.
    await page.waitForSelector('.agents-joined').catch((e) => {
      throw new Error(e.message + '\nthe agent said:\n' + agentSays());
    });

    // 5. A configuration that tails the logs folder, deployed to its group from the builder.
    const group = await context.request.put(base + '/api/agent-groups/lab',
      {headers: HEADERS, data: {match: {os: ['linux']}, inputs: [], settings: {}}});
    assert.strictEqual(group.status(), 200, await group.text());
    await page.goto(base + '/#agents/configs/new', {waitUntil: 'load'});
    const card = page.locator('.agentconfigs-input').first();
    await card.locator('input[name=directory]').waitFor();
    await page.fill('#agentconfigs-name', 'tail');
    await card.locator('input[name=directory]').fill(logs);
    await card.locator('textarea[name=patterns]').fill('*.log');
    await waitText(page, '#agentconfigs-rendered', logs);
    await page.waitForSelector('#agentconfigs-summary:has-text("No problems")');
    await page.click('#agentconfigs-save');
    await page.waitForSelector('#agentconfigs-note:has-text("Saved version 1.")');
    await page.waitForSelector('select[name=group] option[value=lab]', {state: 'attached'});
    await page.selectOption('select[name=group]', 'lab');
    await page.click('#agentconfigs-deploy');
    await page.waitForFunction(() => location.hash === '#agents/rollouts');

    // 6. The tailed lines, found in a search. Lines go on being written until
    // the collector runs the configuration and they arrive.
    const marker = 'firstcollector' + process.pid;
    const file = path.join(logs, 'app.log');
    let n = 0;
    const writer = setInterval(() => fs.appendFileSync(file, 'GET /index.html 200 ' + marker + ' line ' + (++n) + '\n'), 500);
    try {
      await page.goto(base + '/#search', {waitUntil: 'load'});
      const deadline = Date.now() + lib.deadlineMs;
      let found = false;
      while (!found && Date.now() < deadline) {
        await page.fill('#search-query', 'index=* ' + marker);
        await page.press('#search-query', 'Enter');
        await page.waitForFunction(() => !document.querySelector('#search-go').disabled);
        found = (await page.locator('#events .event').count()) > 0;
        if (!found) await page.waitForTimeout(1000);
      }
      const vectorSays = () => (fs.existsSync(vector.logPath) ? fs.readFileSync(vector.logPath, 'utf8') : '')
        .split('\n').slice(-10).join('\n');
      assert.ok(found, 'the tailed lines were not found; the agent said:\n' + agentSays() + '\nVector said:\n' + vectorSays());
      assert.ok((await page.textContent('#events .event')).includes(marker));
    } finally {
      clearInterval(writer);
    }
    const rolled = await (await context.request.get(base + '/api/agent-configs/tail', {headers: HEADERS})).json();
    assert.deepStrictEqual(rolled.groups.map((g) => g.name), ['lab'], JSON.stringify(rolled.groups));

    assert.deepStrictEqual(await lib.cspOf(page), [], 'CSP violations');
    assert.deepStrictEqual(problems, [], 'browser problems');
  } finally {
    if (agent && agent.exitCode === null) {
      const ended = new Promise((resolve) => agent.on('exit', resolve));
      agent.kill('SIGTERM');
      await ended;
    }
    await lib.finish(context, engine, dir);
    await vector.stop();
    await lib.chQuery('DROP DATABASE IF EXISTS ' + db);
  }
}

lib.run(main, problems);
