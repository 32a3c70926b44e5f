// Settings, Outbound and proxy: where the engine calls out to, and the proxy,
// trusted certificates, allow-list and address policy that those calls pass
// through, saved together and tested step by step.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  // The page's own icons, drawn like the kit's: 24-unit strokes.
  var paths = {
    globe: 'M12 21a9 9 0 1 1 0-18 9 9 0 0 1 0 18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
    chat: 'M4 5h16v11H9l-5 4z',
    route: 'M6 19a2 2 0 1 1 0-4 2 2 0 0 1 0 4zM18 9a2 2 0 1 1 0-4 2 2 0 0 1 0 4zM8 17h7a3 3 0 0 0 0-6H9a3 3 0 0 1 0-6h7',
    mail: 'M3 6h18v12H3zM3 6l9 7 9-7',
    search: 'M11 18a7 7 0 1 1 0-14 7 7 0 0 1 0 14zM16 16l5 5',
    webhook: 'M9 8a3 3 0 1 1 4 3l3 5M7 20a3 3 0 1 1 1-5h7M19 20a3 3 0 1 1-2-5',
    plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
    refresh: 'M20 11a8 8 0 0 0-15-3M4 4v4h4M4 13a8 8 0 0 0 15 3M20 20v-4h-4',
    lock: 'M6 11h12v10H6zM8 11V8a4 4 0 0 1 8 0v3',
    archive: 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
    seal: 'M12 15a6 6 0 1 1 0-12 6 6 0 0 1 0 12zM9 14l-2 7 5-3 5 3-2-7',
    database: 'M4 6c0-3 16-3 16 0v12c0 3-16 3-16 0zM4 6c0 3 16 3 16 0M4 12c0 3 16 3 16 0',
    cloud: 'M7 18a4 4 0 0 1 0-8 6 6 0 0 1 11 2 3 3 0 0 1 0 6z',
    shield: 'M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6z',
    alert: 'M12 3l10 18H2zM12 10v5M12 18v.5',
    history: 'M3 12a9 9 0 1 0 3-6.7M3 4v5h5M12 7v5l3 2',
    external: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
    info: 'M12 8v.5M12 11v6'
  };
  function icon(name) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    var p = document.createElementNS(ns, 'path');
    p.setAttribute('d', paths[name] || paths.external);
    svg.appendChild(p);
    return svg;
  }
  var featureIcons = {
    'Upgrade': 'refresh', 'Support': 'info', 'Apps': 'archive', 'Chat and paging': 'chat', 'Alert webhooks': 'webhook',
    'Threat intelligence': 'shield', 'Vulnerabilities': 'alert', 'URL lookups': 'search', 'Single sign-on': 'lock',
    'Connectors': 'plug', 'ACME': 'seal', 'Cold tier': 'database', 'Backups': 'cloud', 'Email': 'mail',
    'Configuration history': 'history', 'Detection rules': 'shield'
  };
  var stepNames = {allow: 'Allow-list', dns: 'Name lookup', connect: 'Connect', proxy: 'Proxy CONNECT',
    proxy_tls: 'TLS to the proxy', tls: 'TLS handshake', http: 'HTTP answer'};
  var NUMBERS = ['no', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten'];

  function count(n, one, many) { return (n < NUMBERS.length ? NUMBERS[n] : String(n)) + ' ' + (n === 1 ? one : many); }
  function chip(state, text, tooltip) {
    var c = K.chip(state, text);
    if (tooltip) c.title = tooltip;
    return c;
  }
  function hostOf(url) {
    try { return new URL(url).host; } catch (e) { return url; }
  }
  function envProxy(env) {
    env = env || {};
    var names = ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy'];
    for (var i = 0; i < names.length; i++) if (env[names[i]]) return env[names[i]];
    return '';
  }
  function sum(list, field) { return (list || []).reduce(function (s, b) { return s + Number(b[field] || 0); }, 0); }
  function failing(row) { return !!(row.last && (row.last.error || Number(row.last.status || 0) >= 500)); }
  function isCH(row) { return row.through === 'clickhouse'; }
  function entriesText(list) {
    return (list || []).map(function (e) { return e.note ? e.match + '  ' + e.note : e.match; }).join('\n');
  }
  function parseEntries(text) {
    var out = [];
    text.split('\n').forEach(function (line) {
      var t = line.trim();
      if (!t || t.charAt(0) === '#') return;
      var m = /^(\S+)(?:\s+(.*))?$/.exec(t);
      out.push({match: m[1], note: (m[2] || '').trim()});
    });
    return out;
  }
  function certState(cas) {
    if (!cas.length) return ['off', 'System roots'];
    if (cas.some(function (c) { return c.expired; })) return ['error', 'One expired'];
    if (cas.some(function (c) { return c.expires_soon; })) return ['warn', 'Expiring'];
    return ['ok', cas.length + ' added'];
  }

  // A collapsible section with an icon, a status chip, an intro and a tip.
  function section(id, title, iconName, status, intro, tipText, children) {
    return el('details', {class: 'section rise egress-section', id: id, open: true},
      el('summary', null, iconName ? icon(iconName) : null, el('h2', {text: title}), status ? chip(status[0], status[1]) : null,
        tipText ? K.tip(tipText) : null),
      intro ? el('p', {class: 'muted', text: intro}) : null, children);
  }
  function jump(id) {
    var s = document.getElementById(id);
    if (!s) return;
    if (s.tagName === 'DETAILS') s.open = true;
    s.scrollIntoView({behavior: 'smooth', block: 'start'});
  }
  function card(c) {
    return el('div', {class: 'card rise state-' + c.state, id: c.id},
      el('div', {class: 'card-title', text: c.title}), el('div', {class: 'card-value', text: c.value}),
      chip(c.state, c.text), c.detail ? el('div', {class: 'muted', text: c.detail}) : null,
      c.action ? K.button(c.action[0], c.action[1], {kind: 'plain'}) : null);
  }
  // Segmented choice whose hint follows the chosen option.
  function choice(label, options, value, onchange) {
    var hint = el('p', {class: 'field-help'});
    function paint(v) { options.forEach(function (o) { if (o[0] === v) hint.textContent = o[2]; }); }
    var seg = K.segmented(options.map(function (o) { return [o[0], o[1]]; }), value, function (v) { paint(v); if (onchange) onchange(v); });
    seg.setAttribute('aria-label', label);
    paint(value);
    return el('div', {class: 'field egress-choice'}, el('span', {class: 'field-label', text: label}), seg, hint);
  }
  function chosen(seg) {
    var b = seg.querySelector('button[aria-checked="true"]');
    return b ? b.getAttribute('data-value') : '';
  }
  function labelled(seg, options) {
    seg.querySelectorAll('button').forEach(function (b, i) { b.setAttribute('data-value', options[i][0]); });
    return seg;
  }

  // The purposes a URL may be tested for: each has the address policy its
  // own calls meet ("" for the engine's own calls).
  var testPurposes = [['webhook', 'Alert webhooks'], ['destinations', 'Chat and paging'], ['connectors', 'Connectors'],
    ['', 'The engine\u2019s own calls']];
  function purposeWords(p) {
    var hit = testPurposes.filter(function (x) { return x[0] === (p || ''); })[0];
    return hit ? hit[1] : p;
  }
  // A test's view.
  function testView(t) {
    var route = t.route || {};
    var how = route.via === 'proxy' ? 'through ' + (route.proxy || 'the proxy') : 'direct' + (route.reason ? ' (' + route.reason + ')' : '');
    var max = (t.steps || []).reduce(function (m, s) { return Math.max(m, Number(s.ms || 0)); }, 1);
    return el('div', {class: 'egress-test', role: 'status'},
      el('div', {class: 'egress-test-head'}, chip(t.ok ? 'ok' : 'error', t.ok ? 'Reached' : 'Failed'),
        el('code', {text: t.url || ''}), el('span', {class: 'muted', text: how + ' \u00b7 tested for ' + purposeWords(t.purpose).toLowerCase()})),
      t.refused ? el('p', {class: 'egress-refused', text: purposeWords(t.purpose) + ' would be refused: ' + t.refused}) : null,
      (t.steps || []).length ? el('ol', {class: 'egress-steps'}, t.steps.map(function (s) {
        var bar = el('span', {class: 'egress-bar state-' + (s.ok ? 'ok' : 'error')});
        bar.style.width = Math.max(2, Number(s.ms || 0) / max * 100).toFixed(1) + '%';
        return el('li', {title: s.detail || ''}, el('span', {class: 'egress-step-name', text: stepNames[s.name] || s.name}),
          el('span', {class: 'egress-bar-track'}, bar), el('span', {class: 'num', text: O.fmt.duration(s.ms)}));
      })) : null,
      el('p', {class: 'egress-verdict', text: t.ok ? 'HTTP ' + t.status + ' in ' + Math.round(Number(t.ms || 0)) + ' ms.' : (t.error || 'failed')}),
      t.message ? K.callout('warn', 'The traffic is re-signed. ' + t.message) : null);
  }
  function runTest(url, purpose) {
    return api('/api/egress/test', {method: 'POST', body: {url: url, purpose: purpose || ''}}).then(function (a) {
      if (a.ok) return a.body;
      return {url: url, purpose: purpose, ok: false, steps: [], error: (a.body && a.body.error) || 'failed'};
    }, function (e) { return {url: url, purpose: purpose, ok: false, steps: [], error: String(e)}; });
  }
  // A listed destination is tested under its own purpose's policy where it has one.
  function testPurposeOf(row) {
    return testPurposes.some(function (x) { return x[0] && x[0] === row.purpose; }) ? row.purpose : '';
  }

  function settings(body) {
    clear(body);
    body.appendChild(el('p', {class: 'muted', text: 'Loading…'}));
    var view = {};
    function reload(note, test) {
      Promise.all([api('/api/egress'), api('/api/egress/destinations')]).then(function (got) {
        view.s = got[0];
        view.d = got[1];
        draw(body, view, reload, note, test);
      });
    }
    reload();
  }

  function draw(body, view, reload, note, saveTest) {
    clear(body);
    var sa = view.s;
    if (!sa.ok) {
      body.appendChild(K.pageHeader('Outbound and proxy'));
      body.appendChild(O.failLine(sa));
      return;
    }
    var s = sa.body, e = s.egress || {};
    var cas = e.cas || [];
    var allow = e.allow || {}, policy = e.policy || {};
    var allowMode = allow.mode || 'off', privateMode = policy.private || 'monitor';
    var envP = envProxy(s.environment);
    var dests = view.d && view.d.ok ? view.d.body.destinations || [] : null;
    var destError = view.d && !view.d.ok ? (view.d.body && view.d.body.error) || 'the request failed' : '';
    var form = {removed: {}, modeTouched: false, reviewed: false};

    var lead = 'Every call the engine makes to the outside passes here: updates, support cases, alerts to chat and paging, ' +
      'feeds, single sign-on, backups to a bucket. This page chooses the proxy, the trusted certificates and where calls ' +
      'may go; traffic inside the deployment never leaves.';
    if (e.updated && String(e.updated).indexOf('0001-') !== 0) lead += ' Changed ' + O.ago(e.updated) + ' by ' + (e.updated_by || 'someone') + '.';
    var header = K.pageHeader('Outbound and proxy', lead, O.docLink('OUTBOUND.md', 'Outbound documentation'));
    header.querySelector('h1').insertBefore(icon('globe'), header.querySelector('h1').firstChild);
    body.appendChild(header);
    if (s.load_error) body.appendChild(K.callout('error', 'The stored setting did not load. ' + s.load_error));
    if (note) body.appendChild(el('div', {id: 'egress-note'}, K.callout('ok', note),
      saveTest ? el('div', null, el('h3', {text: 'The save\'s test of the release server'}), testView(saveTest)) : null));

    // ---- the status cards ----
    var proxyHost = e.mode === 'manual' ? hostOf(e.url || '') : e.mode === 'environment' && envP ? hostOf(envP) : '';
    var cards = [];
    var np = (e.no_proxy || []).length;
    if (e.mode === 'manual') {
      cards.push({id: 'egress-card-proxy', title: 'Proxy', state: 'ok', text: 'Manual', value: hostOf(e.url || ''),
        detail: 'Every call goes through it' + (np ? ', except ' + count(np, 'no-proxy entry', 'no-proxy entries') : '') + '.' +
          (e.username ? ' Signs in as ' + e.username + '.' : '')});
    } else if (e.mode === 'off') {
      cards.push({id: 'egress-card-proxy', title: 'Proxy', state: 'off', text: 'Off', value: 'Direct',
        detail: 'Every call goes direct, even when the environment names a proxy.', action: ['Set a proxy', function () { jump('egress-proxy'); }]});
    } else if (envP) {
      cards.push({id: 'egress-card-proxy', title: 'Proxy', state: 'ok', text: 'Environment', value: hostOf(envP),
        detail: 'Named by the engine\'s environment (engine.env).'});
    } else {
      cards.push({id: 'egress-card-proxy', title: 'Proxy', state: 'off', text: 'Direct', value: 'No proxy',
        detail: 'The environment names none, so calls go direct.', action: ['Set a proxy', function () { jump('egress-proxy'); }]});
    }
    var cs = certState(cas);
    var subjects = cas.slice(0, 2).map(function (c) { return c.subject; }).join('; ') + (cas.length > 2 ? '; and more' : '');
    cards.push(cas.length ? {id: 'egress-card-certs', title: 'Trusted certificates', state: cs[0], text: cs[1], value: String(cas.length),
      detail: subjects, action: cs[0] === 'error' || cs[0] === 'warn' ? ['Review them', function () { jump('egress-certs'); }] : null} :
      {id: 'egress-card-certs', title: 'Trusted certificates', state: 'off', text: 'System roots', value: 'None added',
        detail: 'Only the system\'s roots. Add your proxy\'s when it inspects TLS.'});
    var refused = sum(s.blocked, 'blocked'), would = sum(s.blocked, 'would_block');
    var hosts = (allow.hosts || []).length;
    if (allowMode === 'enforce') {
      cards.push({id: 'egress-card-allow', title: 'Allow-list', state: refused ? 'warn' : 'ok', text: 'Enforced', value: count(hosts, 'host', 'hosts'),
        detail: refused ? count(refused, 'call', 'calls') + ' refused in the last day.' : 'Nothing refused in the last day.',
        action: refused ? ['See them', function () { jump('egress-allow'); }] : null});
    } else if (allowMode === 'monitor') {
      cards.push({id: 'egress-card-allow', title: 'Allow-list', state: would ? 'warn' : 'info', text: 'Monitor', value: count(hosts, 'host', 'hosts'),
        detail: would ? count(would, 'call', 'calls') + ' to hosts not on it in the last day; they went through.' : 'Every call in the last day was to a host on it.',
        action: would ? ['Review', function () { jump('egress-allow'); }] : null});
    } else {
      cards.push({id: 'egress-card-allow', title: 'Allow-list', state: 'off', text: 'Off', value: 'Any host',
        detail: 'The engine may reach any host.', action: ['Set one up', function () { jump('egress-allow'); }]});
    }
    var pCount = sum(s.policy_blocked, 'blocked') + sum(s.policy_blocked, 'would_block');
    var pState = {monitor: 'info', enforce: 'ok', allow: 'off'}[privateMode] || 'info';
    if (pCount && pState !== 'off') pState = 'warn';
    var privateLabels = {monitor: 'Monitor', enforce: 'Enforced', allow: 'Allow'};
    var internals = (policy.internal || []).length;
    cards.push({id: 'egress-card-policy', title: 'Address policy', state: pState, text: privateLabels[privateMode] || privateMode,
      value: count(internals, 'internal service', 'internal services'),
      detail: pCount ? count(pCount, 'call', 'calls') + ' to a refused or private address in the last day.' : 'No refused or private address in the last day.'});
    var through = dests ? dests.filter(function (r) { return r.route && r.route.via === 'proxy'; }).length : 0;
    var direct = dests ? dests.length - through : 0;
    var split = through + ' through the proxy, ' + direct + ' direct.';
    var fails = dests ? dests.filter(failing).length : 0;
    var tried = dests ? dests.filter(function (r) { return r.last; }).length : 0;
    var testAll = ['Test all', function () { jump('egress-dests'); testAllRows(); }];
    if (!dests) cards.push({id: 'egress-card-dests', title: 'Destinations', state: 'warn', text: 'Not loaded', value: 'Unknown', detail: destError});
    else if (!dests.length) cards.push({id: 'egress-card-dests', title: 'Destinations', state: 'off', text: 'None', value: 'None',
      detail: 'The configuration names no outside destination.'});
    else if (fails) cards.push({id: 'egress-card-dests', title: 'Destinations', state: 'error', text: fails + ' failing', value: String(dests.length), detail: split, action: testAll});
    else if (!tried) cards.push({id: 'egress-card-dests', title: 'Destinations', state: 'info', text: 'Not tried', value: String(dests.length), detail: split, action: testAll});
    else cards.push({id: 'egress-card-dests', title: 'Destinations', state: 'ok', text: 'Reached', value: String(dests.length), detail: split});
    body.appendChild(el('div', {class: 'cards egress-cards'}, cards.map(card)));

    // ---- What it calls out to ----
    var destBox = el('div', {class: 'egress-dest-box'});
    var testAllButton = null;
    var lineTests = [];
    function destStatus(list) {
      if (!list) return ['warn', 'Not loaded'];
      if (!list.length) return ['off', 'None'];
      var f = list.filter(failing).length;
      return f ? ['error', f + ' failing'] : ['ok', String(list.length)];
    }
    function outcomeOf(last) {
      if (!last) return el('span', {class: 'muted', text: 'Not tried yet'});
      var st = last.error ? 'error' : Number(last.status) >= 500 ? 'error' : 'ok';
      return el('span', null, chip(st, last.error ? 'Failed' : 'HTTP ' + last.status, last.error || ''),
        el('span', {class: 'muted', text: ' ' + O.ago(last.at) + (last.via ? ', ' + last.via : '')}));
    }
    function allowChip(row, mode) {
      if (isCH(row)) return chip('off', 'Not checked: ClickHouse\'s own call');
      if (row.allowed) return mode === 'off' ? chip('off', 'Listed (list off)') : chip('ok', 'On the list');
      var hint = [];
      if (row.blocked) hint.push(row.blocked + ' refused');
      if (row.would_block) hint.push(row.would_block + ' let through');
      var c = mode === 'enforce' ? chip('error', 'Blocked') : chip(mode === 'monitor' ? 'warn' : 'off', 'Not on the list');
      return hint.length ? el('span', null, c, el('span', {class: 'muted', text: ' ' + hint.join(', ') + ' in a day'})) : c;
    }
    function policyChip(row) {
      var v = row.policy;
      if (!v || isCH(row)) return null;
      var inner = row.internal || v.internal ? ', internal' : '';
      var tipText = v.reason || (v.addrs || []).join(', ');
      if (v.result === 'refused') return chip('error', 'Address refused' + inner, tipText);
      if (v.result === 'monitor') return chip('warn', 'Private address, counted' + inner, tipText);
      if (v.result === 'unresolved') return chip('off', 'Address judged at the call' + inner, tipText);
      return chip('ok', 'Address allowed' + inner, tipText);
    }
    function routeChip(row) {
      var r = row.route || {};
      var text = r.via === 'proxy' ? 'Through the proxy' : 'Direct' + (r.reason ? ', ' + r.reason : '');
      if (isCH(row)) text = 'By ClickHouse: ' + text.toLowerCase();
      return chip(r.via === 'proxy' ? 'info' : 'off', text);
    }
    function errorText(last, verdict) {
      var parts = [];
      if (last && last.error) parts.push(last.error);
      if (verdict && (verdict.result === 'refused' || verdict.result === 'monitor') && verdict.reason) parts.push(verdict.reason);
      return parts.join(' · ');
    }
    function destLine(row, mode, testsOut) {
      var outcome = el('span', {class: 'egress-outcome'}, outcomeOf(row.last));
      var err = el('div', {class: 'egress-dest-error', text: errorText(row.last, row.policy)});
      err.hidden = !err.textContent;
      var button = null;
      function test() {
        button.disabled = true;
        return runTest(row.url, testPurposeOf(row)).then(function (t) {
          button.disabled = false;
          clear(outcome).appendChild(outcomeOf({at: new Date().toISOString(), via: t.route && t.route.via, status: t.status,
            error: t.ok ? '' : t.error || 'failed'}));
          err.textContent = t.ok ? '' : t.error || 'failed';
          err.hidden = !err.textContent;
          clear(testsOut).appendChild(testView(t));
        });
      }
      if (row.url) {
        button = K.button('Test', function () { test(); }, {kind: 'plain'});
        lineTests.push(test);
      }
      return el('div', {class: 'egress-dest', 'data-url': row.url || '', 'data-host': row.host || ''},
        el('div', {class: 'egress-dest-name'}, el('strong', {text: row.name || row.feature}),
          el('code', {class: 'muted', text: row.url || row.host || ''})),
        el('div', {class: 'egress-chips'}, routeChip(row), allowChip(row, mode), policyChip(row), outcome),
        el('div', {class: 'egress-dest-action'}, button), err);
    }
    function testAllRows() {
      if (!testAllButton || testAllButton.disabled) return;
      testAllButton.disabled = true;
      var chain = Promise.resolve();
      lineTests.forEach(function (t) { chain = chain.then(t); });
      chain.then(function () { testAllButton.disabled = false; }, function () { testAllButton.disabled = false; });
    }
    function drawDests(answer, error) {
      clear(destBox);
      lineTests = [];
      testAllButton = null;
      var list = answer ? answer.destinations || [] : null;
      var st = destStatus(list);
      var chipHolder = document.querySelector('#egress-dests > summary .chip');
      if (chipHolder) chipHolder.replaceWith(chip(st[0], st[1]));
      if (!list) { destBox.appendChild(K.callout('error', error)); return; }
      if (!list.length) { destBox.appendChild(K.emptyState('Nothing goes out', 'The configuration names no outside destination.')); return; }
      var mode = answer.allow_mode || 'off';
      var thr = list.filter(function (r) { return r.route && r.route.via === 'proxy'; }).length;
      var hop = proxyHost ? el('span', {class: 'flow-node'}, el('strong', {text: 'Proxy'}), ' ' + proxyHost) :
        el('span', {class: 'flow-node'}, el('strong', {text: 'Direct'}), ' ' + (e.mode === 'off' ? 'the proxy is off' : 'no proxy named'));
      var link = mode === 'enforce' ? 'allow-list enforced' : mode === 'monitor' ? 'allow-list monitored' : '';
      destBox.appendChild(el('div', {class: 'flow egress-flow', role: 'img', 'aria-label': 'This engine sends ' + thr + ' of ' + list.length +
        ' destinations through ' + (proxyHost || 'no proxy') + (mode !== 'off' ? ', checked by the allow-list in ' + mode : '') + '.'},
        el('span', {class: 'flow-node'}, el('strong', {text: 'This engine'}), ' and its commands'),
        icon('route'), link ? el('span', {class: 'muted', text: link}) : null, hop, K.icon('arrow'),
        el('span', {class: 'flow-node'}, el('strong', {text: count(list.length, 'destination', 'destinations')}),
          ' ' + (proxyHost ? thr + ' through the proxy, ' + (list.length - thr) + ' direct' : 'all direct'))));
      var testsOut = el('div', {class: 'egress-tests'});
      testAllButton = K.button('Test all', testAllRows, {kind: 'primary'});
      testAllButton.id = 'egress-test-all';
      destBox.appendChild(el('div', {class: 'egress-bar-row'}, testAllButton,
        el('span', {class: 'muted', text: 'A test sends no credentials and only reaches the host.'})));
      var groups = [];
      list.forEach(function (r) {
        var g = groups[groups.length - 1];
        if (!g || g.feature !== r.feature) groups.push(g = {feature: r.feature, rows: []});
        g.rows.push(r);
      });
      groups.forEach(function (g) {
        destBox.appendChild(el('div', {class: 'egress-feature', 'data-feature': g.feature},
          el('div', {class: 'egress-feature-head'}, icon(featureIcons[g.feature] || 'external'), el('strong', {text: g.feature}),
            el('span', {class: 'muted', text: String(g.rows.length)})),
          g.rows.map(function (r) { return destLine(r, mode, testsOut); })));
      });
      destBox.appendChild(testsOut);
    }
    body.appendChild(section('egress-dests', 'What it calls out to', 'route', destStatus(dests),
      'Every outside destination of the configuration, what uses it and how a call goes. E-mail, LDAP, SFTP and the ' +
      'history\'s SSH push are not HTTP and always go direct.', null, destBox));
    if (dests) drawDests(view.d.body);
    else {
      api('/api/egress/destinations').then(function (a) {
        if (a.ok) { view.d = a; drawDests(a.body); } else drawDests(null, (a.body && a.body.error) || destError);
      });
    }

    // ---- the form ----
    var modes = s.modes || ['environment', 'manual', 'off'];
    var modeInfo = {environment: ['Environment', 'Uses the proxy the engine\'s environment names (HTTPS_PROXY and NO_PROXY in engine.env). The default.'],
      manual: ['Manual', 'Every call goes through the proxy below, except the no-proxy hosts.'],
      off: ['Off', 'Every call goes direct, even when the environment names a proxy.']};
    var proxyFields = el('div', {class: 'egress-proxy-fields'});
    var url = el('input', {name: 'url', class: 'mono', value: e.url || '', placeholder: 'http://proxy.example.com:3128', 'aria-label': 'Proxy URL'});
    var user = el('input', {name: 'username', value: e.username || '', autocomplete: 'off', 'aria-label': 'User name'});
    var pass = el('input', {name: 'password', type: 'password', autocomplete: 'new-password', 'aria-label': 'Password',
      placeholder: e.password_set ? 'Set; leave empty to keep it' : ''});
    var dropPass = el('input', {type: 'checkbox', name: 'remove_password'});
    var noProxy = el('textarea', {name: 'no_proxy', rows: 4, class: 'mono', 'aria-label': 'No proxy'});
    noProxy.value = (e.no_proxy || []).join('\n');
    var mode = e.mode || 'environment';
    var modeChoice = choice('Mode', modes.map(function (m) { return [m, (modeInfo[m] || [m])[0], (modeInfo[m] || ['', ''])[1]]; }), mode,
      function (v) { mode = v; paintProxy(); });
    labelled(modeChoice.querySelector('.segmented'), modes.map(function (m) { return [m]; }));
    function paintProxy() {
      clear(proxyFields);
      if (mode === 'environment') {
        var vars = Object.keys(s.environment || {});
        proxyFields.appendChild(K.callout('info', vars.length ?
          'The environment names a proxy. ' + vars.map(function (n) { return n + '=' + s.environment[n]; }).join(' ') +
            '. The command line and the nightly backup read the same variables from engine.env.' :
          'The environment names no proxy, so this mode goes direct. Put proxy variables into engine.env, or choose Manual.'));
      } else if (mode === 'manual') {
        proxyFields.appendChild(el('div', {class: 'egress-fields'},
          el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Proxy URL ', K.tip('A host and a port; no user name or password in the URL.')), url,
            el('span', {class: 'field-help', text: 'http://, https:// or socks5://, a host and a port.'})),
          el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'User name ', K.tip('Only basic authentication. NTLM or Kerberos needs a local authenticating proxy on the host at 127.0.0.1.')), user,
            el('span', {class: 'field-help', text: 'Optional. Basic authentication.'})),
          K.field('Password', pass, 'Kept encrypted with the master key; never shown again.'),
          e.password_set ? el('label', {class: 'check'}, dropPass, ' Remove the stored password ', el('span', {class: 'muted', text: 'Saves the proxy without one.'})) : null,
          el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'No proxy ', K.tip('A name covers the names under it; a leading-dot suffix, addresses and CIDRs work, each with an optional port. Loopback, the cluster\'s nodes and the ClickHouse host always go direct.')), noProxy,
            el('span', {class: 'field-help', text: 'One a line: names, .suffix, addresses, CIDRs.'}))));
      }
    }
    paintProxy();
    var proxyStatus = e.mode === 'manual' ? ['ok', 'Manual'] : e.mode === 'off' ? ['off', 'Off'] : envP ? ['ok', 'From the environment'] : ['off', 'Direct'];
    var proxySection = section('egress-proxy', 'Proxy', 'route', proxyStatus,
      'How calls leave the host: through the environment\'s proxy, through one set here, or direct.', null, [modeChoice, proxyFields]);

    // Trusted certificates.
    var certNote = el('div');
    var certList = cas.length ? el('ul', {class: 'egress-certs'}, cas.map(function (c) {
      var exp = String(c.not_after || '').slice(0, 10);
      var li;
      var remove = K.button('Remove', function () {
        form.removed[c.sha256] = true;
        li.classList.add('egress-removed');
        remove.disabled = true;
        clear(certNote).appendChild(K.callout('warn', 'Removed. Save to apply.'));
      }, {kind: 'plain'});
      li = el('li', {'data-sha256': c.sha256},
        el('div', null, el('strong', {text: c.subject}), c.in_system ? ' (the system trusts it already)' : ''),
        el('div', {class: 'muted'}, 'Issued by ' + c.issuer + ' · ', el('span', {title: c.sha256, text: 'SHA-256 ' + String(c.sha256).slice(0, 16) + '…'})),
        c.expired ? chip('error', 'Expired ' + exp) : c.expires_soon ? chip('warn', 'Expires ' + exp) : chip('ok', 'Until ' + exp), remove);
      return li;
    })) : K.emptyState('Only the system\'s roots', 'Add your proxy\'s root when it inspects TLS, or a private CA\'s.');
    var pem = el('textarea', {name: 'pem', rows: 5, class: 'mono', 'aria-label': 'PEM'});
    var file = el('input', {type: 'file', accept: '.pem,.crt,.cer,application/x-pem-file', 'aria-label': 'Certificate file'});
    file.addEventListener('change', function () {
      var f = file.files && file.files[0];
      if (!f) return;
      f.text().then(function (t) { pem.value = (pem.value ? pem.value.replace(/\s*$/, '\n') : '') + t; });
    });
    var certSection = section('egress-certs', 'Trusted certificates', 'seal', certState(cas),
      'These roots are added to the system\'s for every outbound TLS connection, in every mode: at most 64, each a CA certificate that has not expired.',
      'A proxy that inspects TLS re-signs the traffic with its own root; add that root here so the engine trusts it.',
      [certList, certNote, el('h3', {text: 'Add certificates'}), K.field('PEM', pem, 'Paste one or more, or choose a file below.'), file]);

    // Allow-list.
    var allowModes = s.allow_modes || ['off', 'monitor', 'enforce'];
    var allowInfo = {off: ['Off', 'Any host may be reached. The default.'],
      monitor: ['Monitor', 'A call to a host not on the list goes through and is logged and counted.'],
      enforce: ['Enforce', 'Such a call is refused with an error that names this setting.']};
    var allowChoice = choice('Mode', allowModes.map(function (m) { return [m, (allowInfo[m] || [m])[0], (allowInfo[m] || ['', ''])[1]]; }), allowMode,
      function () { form.modeTouched = true; });
    labelled(allowChoice.querySelector('.segmented'), allowModes.map(function (m) { return [m]; }));
    var hostsBox = el('textarea', {name: 'allow_hosts', rows: 6, class: 'mono', 'aria-label': 'Hosts'});
    hostsBox.value = entriesText(allow.hosts);
    var addOut = el('span', {class: 'form-note', role: 'status', id: 'egress-add-out'});
    var addButton = K.button('Add the destinations in use', function () {
      api('/api/egress/destinations').then(function (a) {
        if (!a.ok) { addOut.textContent = (a.body && a.body.error) || 'the request failed'; return; }
        var have = {};
        parseEntries(hostsBox.value).forEach(function (x) { have[x.match.toLowerCase()] = true; });
        var lines = [];
        (a.body.destinations || []).forEach(function (r) {
          if (isCH(r)) return;
          var h = String(r.host || '').toLowerCase();
          if (h.charAt(0) === '[') h = h.slice(1, h.indexOf(']'));
          else if (h.split(':').length === 2) h = h.split(':')[0];
          if (!h || have[h] || h === 'localhost' || h.indexOf('127.') === 0 || h === '::1') return;
          have[h] = true;
          lines.push(h + '  ' + r.feature + (r.name ? ': ' + r.name : ''));
        });
        if (!lines.length) { addOut.textContent = 'Every destination in use is on the list already.'; return; }
        hostsBox.value = hostsBox.value.replace(/\s*$/, '') + (hostsBox.value.trim() ? '\n' : '') + lines.join('\n');
        addOut.textContent = 'Added ' + lines.length + '; Save to apply.';
      });
    });
    var blockedRows = (s.blocked || []).map(function (b) {
      return {Host: b.host, 'Used by': (b.purposes || []).join(', '), Refused: b.blocked || 0, 'Would refuse': b.would_block || 0, Last: O.ago(b.last)};
    });
    var allowStatus = {enforce: ['ok', 'Enforced'], monitor: ['info', 'Monitor']}[allowMode] || ['off', 'Off'];
    var allowSection = section('egress-allow', 'Allow-list', 'shield', allowStatus,
      'The hosts the engine and its commands may reach. A first list is saved in Monitor unless Enforce is chosen; enforcing a list ' +
      'that blocks a destination in use asks first.',
      'Hosts match the name in the URL or setting, never a lookup. Loopback, the cluster\'s nodes and the ClickHouse host are never checked.',
      [allowChoice, el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Hosts ',
        K.tip('An exact name, "*." and a suffix for every name below it (not the suffix itself), an address or a CIDR; one a line with a note after a space; at most 512.')), hostsBox),
      el('div', {class: 'egress-bar-row'}, addButton, addOut),
      el('h3', {text: 'Refused in the last day'}),
      blockedRows.length ? O.table(['Host', 'Used by', 'Refused', 'Would refuse', 'Last'], blockedRows) :
        el('p', {class: 'muted', text: 'No call was refused, or would have been, in the last day.'})]);

    // Address policy.
    var privateModes = s.private_modes || ['monitor', 'enforce', 'allow'];
    var privateInfo = {monitor: ['Monitor', 'Webhooks, destinations and connectors may reach private addresses; each call is logged and counted. The default.'],
      enforce: ['Enforce', 'They may not, except the internal services below.'], allow: ['Allow', 'They may, without a count.']};
    var privateChoice = choice('Private addresses', privateModes.map(function (m) { return [m, (privateInfo[m] || [m])[0], (privateInfo[m] || ['', ''])[1]]; }), privateMode);
    labelled(privateChoice.querySelector('.segmented'), privateModes.map(function (m) { return [m]; }));
    var internalBox = el('textarea', {name: 'internal', rows: 4, class: 'mono', 'aria-label': 'Internal services'});
    internalBox.value = entriesText(policy.internal);
    var kept = policy.kept || [];
    var keptBox = null;
    if (kept.length) {
      var mark = K.button('Mark reviewed', function () {
        form.reviewed = true;
        mark.disabled = true;
        mark.lastChild.textContent = 'Marked reviewed: save to keep it';
      });
      keptBox = el('div', {class: 'callout state-warn'}, K.icon('warn'), el('div', null,
        el('strong', {text: 'Kept from before 1.6; review. '}),
        el('span', {text: 'The first start of 1.6 found webhooks, destinations or connectors reaching loopback and kept them working as ' +
          'internal services at their own host and port: ' + kept.join(', ') + '. Remove the lines no longer needed, or mark them reviewed and save.'}),
        el('div', null, mark)));
    }
    var policyRows = (s.policy_blocked || []).map(function (b) {
      return {Address: b.host, Rule: (b.rules || []).join(', '), 'Used by': (b.purposes || []).join(', '), Refused: b.blocked || 0,
        'Would refuse': b.would_block || 0, Last: O.ago(b.last)};
    });
    var policyStatus = {monitor: ['info', 'Monitor'], enforce: ['ok', 'Enforced'], allow: ['off', 'Allow']}[privateMode] || ['info', 'Monitor'];
    var policySection = section('egress-policy', 'Address policy', 'shield', policyStatus,
      'Which addresses a call may reach, whatever its name. Webhooks, chat and paging and connectors may never reach loopback; private addresses follow the mode.',
      'The policy judges the address dialled, again at every redirect. Every feature is refused cloud metadata, link-local, multicast and the ' +
      'deployment\'s own ports; e-mail, LDAP, single sign-on and backups may reach private addresses.',
      [privateChoice, el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Internal services ',
        K.tip('A name, "*." and a suffix, an address, a CIDR, or a name or address with a port for that port only. A destination can also be marked internal on its own page.')), internalBox),
      keptBox, el('h3', {text: 'Refused by the policy in the last day'}),
      policyRows.length ? O.table(['Address', 'Rule', 'Used by', 'Refused', 'Would refuse', 'Last'], policyRows) :
        el('p', {class: 'muted', text: 'The policy refused no call, and would have refused none, in the last day.'})]);

    // Save.
    var wouldBox = el('div', {id: 'egress-would-block', class: 'egress-would-block'});
    wouldBox.hidden = true;
    var saveOut = el('span', {class: 'form-note', role: 'status', id: 'egress-save-out'});
    var saveButton = el('button', {type: 'submit', class: 'btn btn-primary', id: 'egress-save', text: 'Save'});
    function bodyOf(confirm) {
      var bundle = cas.filter(function (c) { return !form.removed[c.sha256]; }).map(function (c) { return c.pem; }).join('');
      if (pem.value.trim()) bundle += '\n' + pem.value.trim() + '\n';
      var b = {
        mode: chosen(modeChoice.querySelector('.segmented')) || 'environment',
        url: url.value.trim(), username: user.value.trim(),
        no_proxy: noProxy.value.split(/[\n,]/).map(function (x) { return x.trim(); }).filter(Boolean),
        ca_bundle: bundle, version: e.version || '',
        allow: {mode: form.modeTouched ? chosen(allowChoice.querySelector('.segmented')) : '', hosts: parseEntries(hostsBox.value)},
        policy: {private: chosen(privateChoice.querySelector('.segmented')), internal: parseEntries(internalBox.value)}
      };
      if (form.reviewed) b.policy.kept = [];
      if (confirm) b.confirm_blocked = confirm;
      if (pass.value) b.password = pass.value;
      else if (dropPass.checked) b.password = '';
      return b;
    }
    function save(confirm) {
      saveButton.disabled = true;
      saveOut.textContent = 'Saving, then testing the release server through it…';
      api('/api/egress', {method: 'PUT', body: bodyOf(confirm)}).then(function (a) {
        saveButton.disabled = false;
        if (a.ok) { reload('Saved. Outbound calls use it from now on.', a.body.test); return; }
        if (a.body && a.body.kind === 'would_block') {
          saveOut.textContent = '';
          var list = a.body.destinations || [];
          var names = list.map(function (x) { return x.host; });
          clear(wouldBox).appendChild(el('div', null,
            K.callout('error', 'Enforcing this list blocks destinations the configuration uses. Add them to the list (with "Add the ' +
              'destinations in use"), keep the list in Monitor, or save anyway.'),
            el('ul', {class: 'egress-would-list'}, list.map(function (x) {
              return el('li', null, el('code', {text: x.host}), ' ', el('span', {class: 'muted', text: (x.features || []).join('; ')}));
            })),
            K.button('Save, blocking ' + (names.length === 1 ? 'it' : 'these ' + names.length), function () { save(names); }, {kind: 'danger'})));
          wouldBox.hidden = false;
          wouldBox.scrollIntoView({behavior: 'smooth', block: 'center'});
          return;
        }
        saveOut.textContent = (a.body && a.body.error) || 'Not saved.';
      });
    }
    body.appendChild(el('form', {id: 'egress-form', class: 'egress-form', onsubmit: function (ev) { ev.preventDefault(); save(null); }},
      proxySection, certSection, allowSection, policySection, wouldBox,
      el('div', {class: 'egress-save-bar'}, saveButton,
        el('span', {class: 'muted', text: 'Saves the proxy, the certificates, the allow-list and the policy together, then tests the release server through them.'}),
        saveOut)));

    // ClickHouse, the cold tier.
    var ch = s.clickhouse;
    if (ch) {
      var chOut = el('p', {class: 'form-note', role: 'status'});
      var chStatus = ch.error ? ['error', 'Problem'] : ch.current ? ['ok', 'Follows it'] : ['warn', 'Out of date'];
      var chParts = [];
      if (ch.error) chParts.push(K.callout('error', ch.error));
      else if (!ch.current) chParts.push(K.callout('warn', ch.applies ? 'ClickHouse uses an older proxy setting for the cold tier\'s bucket than the one on this page.' :
        'ClickHouse still has outbound files the setting no longer needs.'));
      else chParts.push(K.callout('ok', 'ClickHouse follows this setting: ' + (ch.reason || '') + '.'));
      (ch.notes || []).forEach(function (n) { chParts.push(K.callout('error', n)); });
      if (!ch.current && !ch.error) {
        var apply = K.button('Apply to ClickHouse', function () {
          var ask = 'Apply the outbound setting to ClickHouse on this node? ClickHouse restarts: searches fail and events wait in Vector\'s buffer until it answers again. ' +
            (ch.restart_ms ? 'The last apply\'s restart on this node took ' + (Number(ch.restart_ms) / 1000).toFixed(1) + ' s.' :
              'A restart usually takes a few seconds, longer with many parts.');
          if (!confirm(ask)) return;
          apply.disabled = true;
          chOut.textContent = 'Writing ClickHouse\'s configuration and restarting it…';
          api('/api/egress/clickhouse', {method: 'POST', body: {}}).then(function (a) {
            apply.disabled = false;
            if (!a.ok) { chOut.textContent = (a.body && a.body.error) || 'the request failed'; return; }
            reload(a.body.result || 'Applied.');
          });
        }, {kind: 'primary'});
        chParts.push(apply);
      }
      chParts.push(chOut);
      body.appendChild(section('egress-clickhouse', 'ClickHouse, the cold tier', 'database', chStatus,
        'ClickHouse writes the cold tier\'s bucket itself. On a cluster the apply is done on each node\'s page, one node at a time.',
        'ClickHouse follows the proxy and the trusted certificates through its own configuration on each node; the allow-list does not check its calls.', chParts));
    }

    // Test a URL.
    var testURL = el('input', {name: 'test_url', class: 'mono', value: 'https://orvanel.dev/', 'aria-label': 'URL'});
    var testFor = K.choice(testPurposes, 'webhook');
    testFor.name = 'test_purpose';
    testFor.setAttribute('aria-label', 'Test for');
    var testOut = el('div', {id: 'egress-test-out'});
    var testButton = el('button', {type: 'submit', class: 'btn btn-primary', text: 'Test'});
    body.appendChild(section('egress-test', 'Test a URL', 'search', null, 'Try any address through the setting as saved, step by step, with the address policy of what it is for.',
      'A test sends no credentials, only reaches the host, and shows each step with its time.',
      el('form', {class: 'egress-test-form', onsubmit: function (ev) {
        ev.preventDefault();
        testButton.disabled = true;
        clear(testOut).appendChild(el('p', {class: 'muted'}, el('span', {class: 'spinner', 'aria-hidden': 'true'}), 'Testing…'));
        runTest(testURL.value.trim(), testFor.value).then(function (t) {
          clear(testOut).appendChild(testView(t));
          testButton.disabled = false;
          api('/api/egress/destinations').then(function (a) { if (a.ok) drawDests(a.body); });
        });
      }}, K.field('URL', testURL), K.field('Test for', testFor, 'The address policy of what the URL is for: webhooks, chat and connectors may not reach loopback or private addresses unless marked internal.'),
      testButton, testOut)));
    O.riseOnce('egress', body);
  }

  window.OrvanelEgress = {settings: settings};
  O.settingsPanels.egress = function (body) { settings(body); };
})();
