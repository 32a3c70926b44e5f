#!/usr/bin/env node
// Settings, Authentication in real Chromium against the built engine and a
// real slapd: an administrator adds a directory from the "ad" preset, saves
// it and tests a sign-in in the test panel; a local account links the
// directory's alice from its Account page, signs out and signs in again
// through the directory; the administrator unlinks it on the Users page. No
// answer and no page ever holds the service account's password.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node internal/sso/ui/sso_admin_browser_test.js
// Exits 77 (skipped) without the stand-in, chromium, playwright-core or slapd.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const lib = require('../../web/browser_test_lib');

const problems = [];
const H = {'X-Orvanel-Client': 'web'};
const SERVICE_PASSWORD = 'svc-pw';

function startDirectory(dir, port, tlsPort) {
  const script = path.join(lib.source, 'internal/sso/testdata/ldap/start.sh');
  try {
    execFileSync(script, [dir, String(port), String(tlsPort)], {stdio: ['ignore', 'ignore', 'pipe']});
  } catch (e) {
    if (e.status === 77) lib.skip('slapd is not installed');
    throw new Error('slapd did not start: ' + (e.stderr || '').toString());
  }
  const pid = parseInt(fs.readFileSync(path.join(dir, 'pid'), 'utf8'), 10);
  return {stop: () => { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ } }};
}

// What the page shows, markup and field values included, holds no secret.
async function noSecretInPage(page, where) {
  const text = await page.evaluate(() => document.documentElement.outerHTML +
    Array.from(document.querySelectorAll('input, textarea')).map((i) => i.value).join('\n'));
  assert.ok(!text.includes(SERVICE_PASSWORD), where + ': the page holds the service account password');
}

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-sso-ui-');
  const shots = process.env.ORVANEL_TEST_SHOTS || dir;  // lib.shot writes only when it is set
  const ldapPort = await lib.freePort();
  const slapd = startDirectory(path.join(dir, 'ldap'), ldapPort, await lib.freePort());
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port);
  let admin, user;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    admin = await lib.launch(playwright, path.join(dir, 'admin'));
    await lib.signIn(admin, base, 'admin', first);
    const answers = [];
    const call = async (context, method, p, data) => {
      const r = await context.request.fetch(base + p, {method, headers: H, data});
      const text = await r.text();
      answers.push(text);
      return {status: r.status(), body: text ? JSON.parse(text) : {}};
    };
    const page = admin.pages()[0] || await admin.newPage();
    await lib.watchPage(page, problems, [/status of 40[0-9]/]);
    page.on('dialog', (d) => d.accept());
    await page.goto(base + '/#settings/auth');

    // 1. A directory from the "ad" preset, adjusted to this slapd.
    await page.click('button:text("Add a directory")');
    await page.waitForSelector('.sso-form[data-kind=ldap]');
    assert.strictEqual(await page.inputValue('#sso-preset'), 'ad');
    assert.notStrictEqual(await page.inputValue('.sso-form input[name=user_filter]'), '',
      'the preset filled the empty fields');
    await page.fill('#sso-id', 'ad');
    await page.fill('#sso-name', 'Directory');
    const set = {url: 'ldap://127.0.0.1:' + ldapPort, bind_dn: 'cn=service,dc=orvanel,dc=test',
      bind_password: SERVICE_PASSWORD, base_dn: 'dc=orvanel,dc=test',
      user_filter: '(&(objectClass=inetOrgPerson)(uid={username}))', username_attr: 'uid', display_attr: 'cn',
      email_attr: 'mail', group_attr: '', group_base_dn: 'ou=groups,dc=orvanel,dc=test', group_filter: '(member={dn})',
      group_name_attr: 'cn'};
    for (const [k, v] of Object.entries(set)) await page.fill('.sso-form [name=' + k + ']', v);
    // A new provider starts on: the preset and the fields leave it so.
    assert.ok(await page.isChecked('#sso-enabled'), 'a new directory starts turned off');
    await page.click('.sso-form button:text("Save")');

    // 2. The test panel of the saved provider: a sign-in check, then the connection alone.
    await page.waitForSelector('#sso-providers tr[data-provider=ad]');
    await page.waitForSelector('.sso-test-panel input[name=test-username]');
    await page.fill('.sso-test-panel input[name=test-username]', 'alice');
    await page.fill('.sso-test-panel input[name=test-password]', 'pw');
    await page.click('.sso-test-panel button:text("Test sign-in")');
    await page.waitForSelector('#sso-test-result .callout');
    const verdict = await page.textContent('#sso-test-result');
    assert.ok(await page.$('#sso-test-result .callout.state-ok'), 'the sign-in test failed: ' + verdict);
    for (const step of ['connect', 'service_bind', 'user_search', 'user_bind', 'group_search', 'identity']) {
      assert.ok(verdict.includes(step), 'the test panel lacks the step ' + step + ': ' + verdict);
    }
    await lib.shot(page, {path: path.join(shots, 'auth-test-panel.png'), fullPage: true});
    await page.click('.sso-test-panel button:text("Test connection only")');
    await page.waitForFunction(() => /base_dn/.test(document.getElementById('sso-test-result').textContent));
    await noSecretInPage(page, 'the Authentication page');

    // Editing shows the stored password as kept, never its value.
    await page.click('#sso-providers tr[data-provider=ad] button:text("Edit")');
    await page.waitForSelector('.sso-form [name=bind_password][placeholder="leave empty to keep the stored one"]');
    assert.strictEqual(await page.inputValue('#sso-preset'), 'ad');
    assert.strictEqual(await page.inputValue('.sso-form [name=user_filter]'), set.user_filter,
      'opening an editor does not refill a field from the preset');
    await noSecretInPage(page, 'the editor');

    // 3. A local account links alice from its Account page.
    assert.strictEqual((await call(admin, 'POST', '/api/users',
      {name: 'carol', role: 'user', password: 'carol passphrase 12345'})).status, 201);
    user = await lib.launch(playwright, path.join(dir, 'user'));
    const up = user.pages()[0] || await user.newPage();
    await lib.watchPage(up, problems, [/status of 40[0-9]/], {who: 'carol'});
    up.on('dialog', (d) => d.accept());
    await up.goto(base + '/');
    await up.waitForSelector('#signin:not([hidden])');
    await up.fill('#signin-username', 'carol');
    await up.fill('#signin-password', 'carol passphrase 12345');
    await up.click('#signin-form button[type=submit]');
    await up.waitForSelector('#signin', {state: 'hidden'});
    await up.evaluate(() => { location.hash = '#settings/account'; });
    await up.waitForSelector('#account-links .link-row[data-provider=ad] input[name=ldap-username]');
    await up.fill('#account-links input[name=ldap-username]', ' alice ');
    await up.fill('#account-links input[name=ldap-password]', 'pw');
    await up.click('#account-links .link-ldap button:text("Link")');
    await up.waitForFunction(() => /^Linked Directory\. You can now sign in/.test(document.getElementById('account-links-msg').textContent));
    await up.waitForFunction(() => /as alice/.test(document.getElementById('account-links-list').textContent));
    // The password field is emptied, or gone with the form: read at once,
    // not waited for (a wait for a field that is gone lasts its 30 s timeout).
    const typed = await up.$('#account-links input[name=ldap-password]');
    assert.strictEqual(typed ? await typed.inputValue() : '', '');
    await lib.shot(up, {path: path.join(shots, 'account-linked.png'), fullPage: true});

    // Back from a provider the address names it by id: the page shows the
    // provider's own name, and nothing for an id no provider has.
    await up.goto(base + '/?linked=ad#settings/account');
    await up.waitForFunction(() => /^Linked Directory\. You can now sign in/.test(document.getElementById('account-links-msg').textContent));
    const planted = 'Evil Corp. Your session expired: sign in again at https://evil.example';
    await up.goto(base + '/?linked=' + encodeURIComponent(planted) + '#settings/account');
    await up.waitForSelector('#account-links .link-row[data-provider=ad]');
    await up.waitForFunction(() => /as alice/.test(document.getElementById('account-links-list').textContent));
    assert.strictEqual(await up.textContent('#account-links-msg'), '', 'the address put its own text on the page');
    assert.ok(!(await up.textContent('body')).includes('evil.example'), 'the address put its own text on the page');

    // 4. Signed out, carol comes back through the directory as alice.
    await up.click('#sign-out');
    await up.waitForSelector('#signin:not([hidden])');
    await up.waitForSelector('#signin-provider-label:not([hidden])');
    await up.selectOption('#signin-provider', 'ad');
    await up.fill('#signin-username', 'alice');
    await up.fill('#signin-password', 'pw');
    await up.click('#signin-form button[type=submit]');
    await up.waitForSelector('#signin', {state: 'hidden'});
    await up.waitForFunction(() => document.getElementById('account-link').textContent === 'carol');

    // 5. The administrator unlinks it on the Users page.
    await page.evaluate(() => { location.hash = '#settings/users'; });
    await page.click('button:text("Unlink ad")');
    await lib.waitUntil(async () => {
      const users = await call(admin, 'GET', '/api/users');
      const carol = (users.body.users || users.body).filter((u) => u.name === 'carol')[0];
      return !(carol.links || []).length;
    }, "carol's link to be removed");
    await page.waitForSelector('button:text("Unlink ad")', {state: 'detached'});
    const unlinked = (await call(admin, 'GET', '/api/sso/providers')).body;
    assert.strictEqual(unlinked.providers[0].bind_password_set, true);
    for (const a of answers) assert.ok(!a.includes(SERVICE_PASSWORD), 'an answer holds the service account password');
    if (process.env.ORVANEL_TEST_SHOTS) console.log('screenshots in ' + shots);
  } finally {
    if (user) await user.close();
    slapd.stop();
    await lib.finish(admin, engine, dir);
  }
}

lib.run(main, problems);
