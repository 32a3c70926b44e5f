#!/usr/bin/env node
// The Vulnerabilities page's findings view in Chromium over 5,000 findings
// (an uploaded list of 5,000 records against a carried script): from the
// address change to the table's last row, against reading the same answer
// and drawing a plain table of its 5,000 rows with the shell's element
// builder, one of each a round. Goal: at most 2x. FINDINGS (5000) sets the
// count: the view draws every row at once, so the smoke's few run its path.
//
//   ORVANEL_BINARY=build/cmd/orvanel/orvanel ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 \
//     node bench/vulns/vulns_page.js [rounds]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('../../internal/web/browser_test_lib');
const {median, ratioLine} = lib;

const rounds = Number(process.argv[2] || 5);
const FINDINGS = Number(process.env.FINDINGS || 5000);

async function main() {
  const {playwright, binary} = lib.requirements();
  const dir = lib.tempDir('orvanel-vulns-bench-');
  const port = await lib.freePort();
  const base = 'http://127.0.0.1:' + port;
  const engine = lib.startEngine(binary, dir, port, {ORVANEL_RELEASE_SERVER: 'http://127.0.0.1:9'});
  let context;
  try {
    const first = /password: (\S+)/.exec(await engine.ready)[1];
    context = await lib.launch(playwright, dir, {viewport: {width: 1400, height: 900}});
    await lib.signIn(context, base, 'admin', first);
    const headers = {'X-Orvanel-Client': 'web'};
    const sevs = ['CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H', 'CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:N/A:N',
      'CVSS:3.1/AV:N/AC:H/PR:N/UI:R/S:U/C:L/I:L/A:N', 'CVSS:3.1/AV:L/AC:H/PR:H/UI:R/S:U/C:L/I:N/A:N'];
    const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    const records = [];
    for (let i = 0; i < FINDINGS; i++) {
      records.push({id: 'GHSA-b' + String(i).padStart(4, '0') + '-0000-0000', modified: now, published: now,
        aliases: ['CVE-2099-' + (10000 + i)], summary: 'flaw number ' + i + ' in option handling',
        severity: [{type: 'CVSS_V3', score: sevs[i % sevs.length]}],
        affected: [{package: {name: i % 2 ? 'echarts' : 'gridstack', ecosystem: 'npm'},
          ranges: [{type: 'SEMVER', events: [{introduced: '0'}, {fixed: '99.0.' + i}]}]}]});
    }
    // Nothing filed: the inbox is not what is measured.
    const put = await context.request.put(base + '/api/vulns/settings', {headers,
      data: {every_hours: 0, offline: true, inbox: false, alert_min: 'critical', stale_days: 7}});
    if (!put.ok()) throw new Error('settings: ' + put.status() + ' ' + (await put.text()));
    const file = path.join(dir, 'advisories.json');
    fs.writeFileSync(file, JSON.stringify(records));
    const up = await context.request.post(base + '/api/vulns/upload?name=advisories.json', {headers: Object.assign({
      'Content-Type': 'application/octet-stream'}, headers), data: fs.readFileSync(file), timeout: 600000});
    if (!up.ok()) throw new Error('upload: ' + up.status() + ' ' + (await up.text()));

    const page = context.pages()[0] || await context.newPage();
    await page.goto(base + '/#vulns', {waitUntil: 'load'});
    await page.waitForSelector('.vl-figures');
    const drawPage = () => page.evaluate((n) => new Promise((resolve, reject) => {
      location.hash = '#vulns/history';
      const start = () => {
        if (!document.getElementById('vulns-runs') || document.getElementById('vulns-table')) return setTimeout(start, 50);
        const t0 = performance.now();
        const done = () => document.querySelectorAll('#vulns-table tbody tr').length === n;
        // Laid out, as the plain table is below.
        const obs = new MutationObserver(() => {
          if (!done()) return;
          obs.disconnect();
          document.getElementById('vulns-table').getBoundingClientRect();
          resolve(performance.now() - t0);
        });
        setTimeout(() => { obs.disconnect(); reject(new Error('the findings view showed ' +
          document.querySelectorAll('#vulns-table tbody tr').length + ' rows: ' + document.body.innerText.slice(0, 2000))); }, 120000);
        obs.observe(document.body, {childList: true, subtree: true});
        location.hash = '#vulns/findings';
      };
      start();
    }), FINDINGS);
    const drawPlain = () => page.evaluate(async (n) => {
      const O = window.Orvanel;
      const t0 = performance.now();
      const a = await O.api('/api/vulns');
      const rows = a.body.findings.map((f) => O.el('tr', null, O.el('td', {text: f.severity}), O.el('td', {text: f.advisory}),
        O.el('td', {text: f.component.name}), O.el('td', {text: f.component.version}), O.el('td', {text: f.fixed || ''}),
        O.el('td', {text: f.reach}), O.el('td', {text: f.status}), O.el('td', {text: f.first_seen})));
      const t = O.el('table', {class: 'grid'}, O.el('tbody', null, rows));
      const host = document.createElement('div');
      document.body.appendChild(host);
      host.appendChild(t);
      host.getBoundingClientRect();
      const ms = performance.now() - t0;
      host.remove();
      if (rows.length !== n) throw new Error(rows.length + ' rows');
      return ms;
    }, FINDINGS);
    const pages = [], plains = [];
    for (let i = 0; i < rounds; i++) {
      pages.push(await drawPage());
      plains.push(await drawPlain());
    }
    const p = median(pages), q = median(plains);
    console.log(FINDINGS + ' findings: the findings view drawn in ' + p.toFixed(1) + ' ms, a plain table of the same answer in ' +
      q.toFixed(1) + ' ms: ' + (p / q).toFixed(2) + 'x');
    console.log(ratioLine('findings view/plain table of its answer, times', pages, plains));
  } finally {
    if (context) await context.close();
    await lib.stopEngine(engine.child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

lib.run(main, []);
