// Settings, Firewall: who may connect to this host's engine (and, read only,
// what it may reach), the editor of each listener's rules with a preview of
// the last day's senders, the review and save, and the trial banner every
// page shows while new web UI rules wait for a confirm. The page repeats a
// few of the engine's rules (entry syntax, scope equality, tightening) only
// to answer sooner; the engine decides.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var SCOPE_NAMES = {all: 'Everything', ui: 'Web UI and API', agents: 'Collectors'};
  var TYPE_NAMES = {syslog: 'Syslog', tcp: 'TCP', udp: 'UDP', hec: 'HTTP Event Collector', http: 'HTTP'};
  var MODE_NAMES = {off: 'Off', monitor: 'Monitor', enforce: 'Enforce'};
  var SETS = {'@private': 'Private networks', '@cluster': 'Cluster nodes', '@trusted-proxies': 'Trusted proxies'};
  var PRIVATE_NETS = '10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, fe80::/10';
  var VECTOR_TYPES = {tcp: true, udp: true, syslog: true, http: true};
  var MODE_RANK = {off: 0, monitor: 1, enforce: 2};

  function scopeName(s) { return SCOPE_NAMES[s] || (s.indexOf('input:') === 0 ? s.slice(6) : s); }
  function modeOf(s) { return (s && s.mode) || 'off'; }
  function copy(v) { return JSON.parse(JSON.stringify(v === undefined ? null : v)); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // ---- the engine's rules, repeated to answer before asking ----

  var IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  function isIPv6(t) {
    if (t.indexOf(':') < 0 || t.indexOf('%') >= 0 || !/^[0-9a-fA-F:.]+$/.test(t)) return false;
    var halves = t.split('::');
    if (halves.length > 2) return false;
    var groups = 0, ok = true;
    halves.forEach(function (h) {
      if (!h) return;
      h.split(':').forEach(function (g, i, all) {
        if (i === all.length - 1 && IPV4.test(g)) { groups += 2; return; }
        if (!/^[0-9a-fA-F]{1,4}$/.test(g)) ok = false;
        groups++;
      });
    });
    return ok && (halves.length === 2 ? groups < 8 : groups === 8);
  }
  // What is wrong with an entry's text, or '' when the engine would take it;
  // vector: the scope of an input Vector guards itself.
  function entryProblem(text, vector) {
    var t = text.trim();
    if (!t) return 'Type an address, a network, a DNS name or a named set.';
    if (t.charAt(0) === '@') {
      if (!SETS[t]) return t + ' is not a named set: @private, @cluster or @trusted-proxies.';
      if (vector && t !== '@private') return 'Vector enforces this input itself and knows only @private of the named sets.';
      return '';
    }
    var slash = t.indexOf('/');
    if (slash >= 0) {
      var addr = t.slice(0, slash), len = t.slice(slash + 1);
      var max = IPV4.test(addr) ? 32 : isIPv6(addr) ? 128 : -1;
      if (max < 0 || !/^\d{1,3}$/.test(len) || Number(len) > max) return t + ' is not a network (address/length).';
      return '';
    }
    if (IPV4.test(t) || isIPv6(t)) return '';
    if (t.indexOf('*') >= 0) return 'Wildcards are not taken: name each host.';
    if (t.indexOf('%') >= 0) return 'An address with a zone is not taken.';
    if (!/^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,63}\.?$/.test(t)) return t + ' is not an address, a network or a DNS name.';
    if (vector) return 'Vector enforces this input itself and takes no DNS names: use addresses or networks.';
    return '';
  }
  function sameEntries(a, b) {
    a = a || []; b = b || [];
    return a.length === b.length && a.every(function (e, i) { return e.match === b[i].match && (e.note || '') === (b[i].note || ''); });
  }
  // Modes, tls_min, limit and both lists, notes included.
  function sameScope(a, b) {
    a = a || {}; b = b || {};
    return modeOf(a) === modeOf(b) && (a.tls_min || '1.2') === (b.tls_min || '1.2') &&
      (a.max_connections || 0) === (b.max_connections || 0) && sameEntries(a.allow, b.allow) && sameEntries(a.deny, b.deny);
  }
  function changedScopes(a, b) {
    var names = {};
    Object.keys(a || {}).concat(Object.keys(b || {})).forEach(function (n) { names[n] = true; });
    return Object.keys(names).sort().filter(function (n) { return !sameScope(a[n], b[n]); });
  }
  function matches(list) { return (list || []).map(function (e) { return e.match.toLowerCase(); }); }
  function tightensScope(b, a) {
    b = b || {}; a = a || {};
    if (MODE_RANK[modeOf(a)] > MODE_RANK[modeOf(b)]) return true;
    if (modeOf(a) !== 'enforce') return false;
    var ba = matches(b.allow), aa = matches(a.allow), bd = matches(b.deny);
    if ((a.tls_min || '1.2') > (b.tls_min || '1.2')) return true;
    if (matches(a.deny).some(function (m) { return bd.indexOf(m) < 0; })) return true;
    if (!ba.length && aa.length) return true;
    return ba.length > 0 && ba.some(function (m) { return aa.indexOf(m) < 0; });
  }
  function tightens(before, after) { return tightensScope(before.ui, after.ui) || tightensScope(before.all, after.all); }

  // ---- the editing context, kept across visits while the version holds ----

  var ctx = null;  // {version, saved, draft, open: {scope: true}, dir, notes: {scope: text}, data}

  function listenersOf(data, draft) {
    var list = (data.scopes || []).filter(function (s) { return s.scope !== 'all'; });
    Object.keys(draft).forEach(function (n) {
      if (n !== 'all' && !list.some(function (s) { return s.scope === n; })) list.push({scope: n, missing: true});
    });
    var rank = function (s) { return s.scope === 'ui' ? 0 : s.scope === 'agents' ? 1 : 2; };
    return list.sort(function (a, b) { return rank(a) - rank(b) || (a.scope < b.scope ? -1 : a.scope > b.scope ? 1 : 0); });
  }
  function info(name) { return ((ctx && ctx.data.scopes) || []).filter(function (s) { return s.scope === name; })[0] || {}; }
  function isVector(name) { return info(name).enforced_by === 'vector'; }

  function gate(scope, isAll) {
    var m = modeOf(scope), allow = (scope && scope.allow || []).length, deny = (scope && scope.deny || []).length;
    if (m === 'enforce' && allow && !isAll) return 'allowed only';
    if (m === 'enforce' && deny) return 'some blocked';
    if (m === 'monitor' && (isAll ? deny : allow + deny)) return 'watching';
    return 'open';
  }
  var GATE_RANK = {'open': 0, 'watching': 1, 'some blocked': 2, 'allowed only': 3, 'blocked': 4};
  function strictest(gates) { return gates.reduce(function (a, b) { return GATE_RANK[b] > GATE_RANK[a] ? b : a; }, 'open'); }
  function lane(name, state) {
    return el('div', {class: 'fw-lane', 'data-gate': state}, el('span', {class: 'fw-lane-name', text: name}),
      el('span', {class: 'fw-gate', text: state}));
  }

  // ---- the page ----

  function page(body) {
    clear(body);
    body.appendChild(el('p', {class: 'muted', text: 'Reading the rules...'}));
    Promise.all([api('/api/firewall'), api('/api/firewall/peers?scope=ui'), api('/api/egress')]).then(function (got) {
      var a = got[0];
      clear(body);
      if (!a.ok) { body.appendChild(O.failLine(a)); return; }
      var doc = a.body.document || {};
      if (!ctx || ctx.version !== doc.version) {
        ctx = {version: doc.version, saved: copy(doc.scopes || {}), draft: copy(doc.scopes || {}), open: {}, dir: ctx ? ctx.dir : 'in',
          notes: {}, outcome: ctx ? ctx.outcome : null};
      }
      ctx.data = a.body;
      ctx.redraw = function () { draw(body); };
      ctx.reload = function () { page(body); };
      ctx.uiPeers = got[1].ok ? (got[1].body.scopes || {}).ui || [] : [];
      ctx.egress = got[2].ok ? got[2].body : null;
      draw(body);
    });
  }

  function draw(body) {
    clear(body);
    var data = ctx.data;
    body.appendChild(K.pageHeader('Firewall',
      'Who may connect to this host\'s engine and what it may reach, set in the engine\'s own listeners and calls; the host\'s own firewall is not changed.',
      [K.button('Refresh', function () { page(body); }, {kind: 'plain', icon: 'refresh'})]));
    body.appendChild(callouts(data));
    var inGates = [gate(ctx.draft.ui), gate(ctx.draft.agents)];
    var inputs = listenersOf(data, ctx.draft).filter(function (s) { return s.scope.indexOf('input:') === 0; });
    inGates.push(strictest(inputs.map(function (s) { return gate(ctx.draft[s.scope]); })));
    var allGate = gate(ctx.draft.all, true);
    inGates = inGates.map(function (g) { return strictest([g, allGate === 'allowed only' ? 'open' : allGate]); });
    var eg = ctx.egress || {};
    var outGates = [eg.allow && eg.allow.mode === 'enforce' ? 'allowed only' : eg.allow && eg.allow.mode === 'monitor' ? 'watching' : 'open',
      eg.policy && eg.policy.private === 'allow' ? 'open' : 'blocked', 'blocked'];
    var tabs = el('div', {class: 'fw-directions', role: 'tablist'},
      direction('in', 'Coming in', 'Who may connect to the engine\'s listeners.', [['Web UI', inGates[0]], ['Collectors', inGates[1]], ['Inputs', inGates[2]]]),
      direction('out', 'Going out', 'What the engine may reach.', [['Websites', outGates[0]], ['Private IPs', outGates[1]], ['Metadata', outGates[2]]]));
    body.appendChild(tabs);
    var panel = el('div', {class: 'fw-panel', id: 'fw-panel-' + ctx.dir});
    body.appendChild(panel);
    if (ctx.dir === 'in') comingIn(panel, body); else goingOut(panel);
    function direction(id, title, line, lanes) {
      var strict = strictest(lanes.map(function (l) { return l[1]; }));
      var b = el('button', {type: 'button', role: 'tab', class: 'fw-direction card', id: 'fw-dir-' + id,
        'aria-selected': String(ctx.dir === id), onclick: function () { ctx.dir = id; ctx.redraw(); }},
        el('div', {class: 'card-title', text: title}), el('p', {class: 'muted', text: line}),
        K.chip(strict === 'open' ? 'off' : strict === 'watching' ? 'warn' : 'ok', strict === 'open' ? 'Open' : 'Restricted'),
        el('div', {class: 'fw-host'}, lanes.map(function (l) { return lane(l[0], l[1]); })));
      return b;
    }
  }

  function callouts(data) {
    var out = el('div', {class: 'fw-callouts', id: 'fw-callouts'});
    var st = data.status || {};
    if (ctx.outcome) {
      out.appendChild(el('div', {class: 'callout state-' + ctx.outcome.state, id: 'fw-outcome', role: 'status'},
        el('strong', {text: ctx.outcome.title}), ctx.outcome.lines && ctx.outcome.lines.length ?
          el('ul', null, ctx.outcome.lines.map(function (l) { return el('li', {text: l}); })) : null,
        ctx.outcome.action || null));
    }
    if (data.store_error) out.appendChild(K.callout('error', 'The rules cannot be read from the store. ' + data.store_error));
    if (!st.loaded && st.error) out.appendChild(K.callout('error', 'No rules are in force on this engine. ' + st.error));
    if (st.off) out.appendChild(K.callout('warn', 'The firewall is off on this node: ORVANEL_FIREWALL=off is set on ' + (st.node || 'this node') + ', so nothing is refused there.'));
    if (st.cache_in_use) out.appendChild(K.callout('warn', 'This engine enforces its cached copy of the rules.'));
    Object.keys(ctx.saved).sort().forEach(function (n) {
      var d = ctx.saved[n].disabled;
      if (d) out.appendChild(K.callout('warn', scopeName(n) + ' was turned off from the host by ' + d.by + ' at ' + O.fmt.time(d.at) +
        (d.via ? ' (' + d.via + ')' : '') + '. Choose a mode to turn it on again.'));
    });
    var names = data.names || {};
    Object.keys(names).sort().forEach(function (name) {
      var n = names[name];
      if (n.error) out.appendChild(K.callout('warn', 'The DNS name ' + name + ' does not resolve: ' + n.error +
        ((n.addresses || []).length ? '; its last good answer is used.' : '; it matches nothing until it does.')));
    });
    var peers = ctx.uiPeers || [];
    if (peers.length && peers.every(function (p) { return p.forwarded && /^(127\.|::1$)/.test(p.address); })) {
      out.appendChild(el('div', {class: 'callout state-warn'}, el('span', {text: 'A reverse proxy on this host is not trusted: every web UI request of the last day came from loopback with forwarding headers, which the rules always let in. '}),
        el('a', {href: '#settings/auth', text: 'Add the proxy under Authentication'})));
    }
    return out;
  }

  function comingIn(panel, body) {
    var draft = ctx.draft, data = ctx.data;
    var any = Object.keys(draft).some(function (n) { return (draft[n].allow || []).length || (draft[n].deny || []).length; });
    if (!any) {
      panel.appendChild(el('div', {class: 'callout state-info', id: 'fw-nothing'}, el('span', {text: 'Nothing is restricted yet. '}),
        K.button('Start with Web UI and API', function () { ctx.open.ui = true; ctx.focus = 'ui'; ctx.redraw(); }, {kind: 'plain'})));
    }
    var caller = data.caller || {};
    panel.appendChild(K.section('Your way in', [el('p', null,
      'You come from ', el('code', {id: 'fw-caller', text: caller.address || '?'}),
      caller.proxy ? ' through the trusted proxy ' + caller.proxy : ' (no proxy: straight to the engine)',
      '. Loopback (127.0.0.1 and ::1) is always allowed, and every save is tested against your address.')]));
    panel.appendChild(K.section('How a connection is judged', [el('ol', {class: 'fw-steps'},
      el('li', {text: 'Loopback gets in.'}),
      el('li', {text: 'Denied entries refuse, Everything\'s first.'}),
      el('li', {text: 'Allowed lists decide: with one, only those and Everything\'s always-allowed entries get in.'}),
      el('li', {text: 'Monitor counts; enforce refuses.'}))]));
    panel.appendChild(scopeCard('all', {scope: 'all'}, body));
    var list = el('div', {class: 'fw-listeners', id: 'fw-listeners'});
    listenersOf(data, draft).forEach(function (s) { list.appendChild(scopeCard(s.scope, s, body)); });
    panel.appendChild(K.section('Listeners', [list]));
    panel.appendChild(saveBar(body));
    panel.appendChild(checkForm());
  }

  function scopeCard(name, s, body) {
    var d = ctx.draft[name] || {}, saved = ctx.saved[name];
    var pending = ((ctx.data.vector || {}).pending_scopes || []).indexOf(name) >= 0;
    var trial = ctx.data.document && ctx.data.document.trial;
    var onTrial = trial && new Date(trial.until) > new Date() && !sameScope((trial.previous || {})[name], saved);
    var counts = (ctx.data.counts || {})[name] || {};
    var badges = [];
    if (!sameScope(d, saved)) badges.push(K.chip('warn', 'Unsaved'));
    if (pending) badges.push(K.chip('warn', 'Waits for an apply'));
    if (saved && saved.disabled) badges.push(K.chip('off', 'Off from the host'));
    if (onTrial) badges.push(K.chip('warn', 'On trial'));
    if (s.enforced_by === 'vector') badges.push(el('span', {class: 'badge', text: 'Held by Vector'}));
    var m = modeOf(d);
    var head = el('div', {class: 'fw-card-head'},
      el('h3', {text: scopeName(name)}), s.type ? el('span', {class: 'muted', text: TYPE_NAMES[s.type] || s.type}) : null,
      K.chip(m === 'enforce' ? 'ok' : m === 'monitor' ? 'warn' : 'off', m === 'enforce' ? 'Enforced' : MODE_NAMES[m]),
      el('span', {class: 'muted', text: plural((d.allow || []).length, 'allowed', 'allowed') + ', ' + plural((d.deny || []).length, 'denied', 'denied')}),
      badges);
    var total = (counts.allowed || 0) + (counts.refused || 0) + (counts.would_refuse || 0);
    var bar = total ? el('div', {class: 'fw-hour', title: 'last hour on this node'}, K.stackedBar([
      {label: 'allowed', value: counts.allowed || 0, state: 'ok'}, {label: 'refused', value: counts.refused || 0, state: 'error'},
      {label: 'would refuse', value: counts.would_refuse || 0, state: 'warn'}])) : null;
    var card = el('div', {class: 'card fw-scope', id: 'fw-scope-' + name.replace(/[^a-z0-9_-]/gi, '_'), 'data-scope': name}, head, bar,
      ctx.open[name] ? editor(name, s, body) :
        K.button(name === 'all' ? 'Edit Everything' : 'Edit rules', function () { ctx.open[name] = true; ctx.redraw(); }, {kind: 'plain'}));
    return card;
  }

  // ---- the editor of one scope ----

  // fixed: always open (the input form's section), with no Close.
  function editor(name, s, body, fixed) {
    var d = ctx.draft[name] = ctx.draft[name] || {};
    var vector = isVector(name) || s.enforced_by === 'vector';
    var box = el('div', {class: 'fw-editor'});
    var modeHint = el('p', {class: 'field-help'});
    function hint() {
      var m = modeOf(d);
      modeHint.textContent = m === 'off' ? 'The entries are kept and nobody is judged.' :
        m === 'monitor' ? 'Refusals are counted and logged; nobody is refused.' :
          (d.allow || []).length + (d.deny || []).length ? 'Refused addresses are turned away.' : 'Enforce with no entries refuses nobody.';
    }
    var seg = K.segmented([['off', 'Off'], ['monitor', 'Monitor'], ['enforce', 'Enforce']], modeOf(d), function (v) {
      d.mode = v;
      ctx.redraw();
    });
    seg.setAttribute('aria-label', 'Mode of ' + scopeName(name));
    hint();
    box.appendChild(el('div', {class: 'field'}, el('span', {class: 'field-label', text: 'Mode'}), seg, modeHint));
    box.appendChild(entryList(name, 'allow', name === 'all' ? 'Always allowed' : 'Allowed', body));
    box.appendChild(entryList(name, 'deny', name === 'all' ? 'Denied everywhere' : 'Denied', body));
    box.appendChild(addForm(name, vector, body));
    if (ctx.notes[name]) box.appendChild(el('p', {class: 'form-note fw-note', role: 'status', text: ctx.notes[name]}));
    box.appendChild(moreOptions(name, s, body));
    if (name !== 'all') box.appendChild(whoConnected(name, vector, body));
    if (!fixed) box.appendChild(K.button('Close', function () { delete ctx.open[name]; ctx.redraw(); }, {kind: 'plain'}));
    return box;
  }

  function entryList(name, list, title, body) {
    var d = ctx.draft[name], names = ctx.data.names || {};
    var items = (d[list] || []).map(function (e, i) {
      var detail = e.match === '@private' ? PRIVATE_NETS : SETS[e.match] ? SETS[e.match] :
        names[e.match] ? (names[e.match].error || (names[e.match].addresses || []).join(', ')) : '';
      return el('li', {class: 'fw-entry', 'data-match': e.match}, el('code', {text: e.match}),
        e.note ? el('span', {class: 'muted', text: e.note}) : null, detail ? el('span', {class: 'field-help', text: detail}) : null,
        el('input', {type: 'text', class: 'fw-entry-note', value: e.note || '', 'aria-label': 'Note of ' + e.match, placeholder: 'note',
          onchange: function (ev) { e.note = ev.target.value.trim(); ctx.redraw(); }}),
        K.button('Remove', function () { d[list].splice(i, 1); ctx.redraw(); }, {kind: 'plain'}));
    });
    return el('div', {class: 'fw-list', 'data-list': list}, el('h4', {text: title}),
      items.length ? el('ul', null, items) : el('p', {class: 'muted', text: 'None.'}));
  }

  function addForm(name, vector, body) {
    var text = el('input', {type: 'text', name: 'entry', id: 'fw-add-' + name.replace(/[^a-z0-9_-]/gi, '_'), placeholder: '192.0.2.0/24, 2001:db8::7, vpn.example.com',
      'aria-label': 'Address, network or name'});
    var note = el('input', {type: 'text', name: 'note', placeholder: 'note', 'aria-label': 'Note'});
    var which = K.choice(name === 'all' ? [['allow', 'Always allowed'], ['deny', 'Denied everywhere']] : [['allow', 'Allowed'], ['deny', 'Denied']], 'allow');
    which.setAttribute('aria-label', 'List');
    var problem = el('p', {class: 'field-help error fw-problem', role: 'alert'});
    if (ctx.prefill && ctx.prefill.scope === name) {
      text.value = ctx.prefill.address;
      which.value = ctx.prefill.list;
      delete ctx.prefill;
    }
    if (ctx.focus === name) { delete ctx.focus; setTimeout(function () { text.focus(); }, 0); }
    function add(match, list) {
      var d = ctx.draft[name];
      var why = entryProblem(match, vector);
      if (!why && matches(d.allow).concat(matches(d.deny)).indexOf(match.trim().toLowerCase()) >= 0) why = match.trim() + ' is on a list already.';
      problem.textContent = why;
      if (why) return;
      var next = copy(d);
      next[list] = (next[list] || []).concat([{match: match.trim(), note: note.value.trim() || undefined}]);
      var note_text = '';
      var saved = ctx.saved[name] || {};
      if (list === 'allow' && !(d.allow || []).length && !(saved.allow || []).length && modeOf(saved) !== 'enforce' && modeOf(d) === 'off') {
        next.mode = 'monitor';
        note_text = 'A first allowed entry: the scope is monitored first, so nobody is refused until you enforce it. ';
      }
      var draft = copy(ctx.draft);
      draft[name] = next;
      preview(draft, name).then(function (p) {
        if (!p.ok) { problem.textContent = (p.body && p.body.error) || 'the preview failed'; return; }
        var n = matchedBy(p.body, name, match.trim());
        ctx.draft = draft;
        ctx.notes[name] = note_text + match.trim() + ' matched ' + plural(n.senders, 'sender', 'senders') + ' in the last day.';
        ctx.redraw();
      });
    }
    var sets = vector ? ['@private'] : ['@private', '@cluster', '@trusted-proxies'];
    return el('form', {class: 'fw-add', onsubmit: function (ev) { ev.preventDefault(); add(text.value, which.value); }},
      el('div', {class: 'fw-add-row'}, text, note, which, K.button('Add', null, {type: 'submit'})), problem,
      el('div', {class: 'fw-sets'}, sets.map(function (n) {
        return K.button('Add ' + SETS[n], function () { add(n, which.value); }, {kind: 'plain'});
      })));
  }

  // The draft previewed with this scope forced on, restricted to it ("all" unrestricted).
  function preview(draft, name) {
    var d = copy(draft);
    if (name && d[name] && modeOf(d[name]) === 'off') d[name].mode = 'enforce';
    return api('/api/firewall/preview', {body: {scopes: d, only: name && name !== 'all' ? [name] : undefined}});
  }
  function matchedBy(answer, name, match) {
    var out = {senders: 0, requests: 0};
    Object.keys(answer.scopes || {}).forEach(function (s) {
      if (name !== 'all' && s !== name) return;
      var so = answer.scopes[s];
      (so.refused || []).concat(so.allowed || []).forEach(function (r) {
        var e = r.verdict && r.verdict.entry;
        if (e && e.match === match) { out.senders++; out.requests += r.count || 0; }
      });
    });
    return out;
  }

  function moreOptions(name, s, body) {
    var d = ctx.draft[name];
    var tlsOK = name === 'ui' || (s.type === 'hec' && s.tls);
    var limitOK = s.type && s.type !== 'udp' && !(s.type === 'syslog' && s.protocol !== 'tcp') && s.type !== 'http';
    var parts = [];
    if (tlsOK) {
      var tls = K.choice([['1.2', 'TLS 1.2 (default)'], ['1.3', 'TLS 1.3']], d.tls_min || '1.2');
      tls.setAttribute('aria-label', 'Minimum TLS version');
      tls.addEventListener('change', function () { if (tls.value === '1.2') delete d.tls_min; else d.tls_min = tls.value; ctx.redraw(); });
      parts.push(K.field('Minimum TLS version', tls));
    } else {
      parts.push(el('p', {class: 'muted', text: name === 'agents' ? 'Collectors share the TLS minimum of the web UI.' :
        name === 'all' ? 'Everything sets no TLS minimum of its own.' : 'Vector offers no TLS minimum.'}));
    }
    if (limitOK) {
      var lim = el('input', {type: 'number', min: '0', max: '1000000', value: String(d.max_connections || 0), 'aria-label': 'Connection limit'});
      lim.addEventListener('change', function () { var n = Number(lim.value) || 0; if (n) d.max_connections = n; else delete d.max_connections; ctx.redraw(); });
      parts.push(K.field('Connection limit (0 for none)', lim));
    } else {
      parts.push(el('p', {class: 'muted', text: name === 'ui' || name === 'agents' || name === 'all' ? 'The main listener has no limit of its own.' :
        s.type === 'http' ? 'Vector\'s HTTP listener has no limit.' : 'UDP has no connections.'}));
    }
    return el('details', {class: 'fw-more'}, el('summary', {text: 'More options: TLS version and connection limit'}), parts);
  }

  function whoConnected(name, vector, body) {
    var box = el('div', {class: 'fw-peers'}, el('h4', {text: 'Who connected, last 24 hours'}));
    if (vector) box.appendChild(el('p', {class: 'muted', text: 'Addresses as recorded on the events of this input.'}));
    var rows = el('div', {text: 'Reading...', class: 'muted'});
    box.appendChild(rows);
    var filter = 'all';
    var load = vector ? preview(ctx.draft, name).then(function (p) {
      var so = p.ok ? (p.body.scopes || {})[name] || {} : {};
      return (so.allowed || []).concat(so.refused || []).map(function (r) { return {address: r.address, count: r.count, last: r.last, nodes: []}; });
    }) : api('/api/firewall/peers?scope=' + encodeURIComponent(name)).then(function (a) { return a.ok ? (a.body.scopes || {})[name] || [] : []; });
    load.then(function (peers) {
      function paint() {
        clear(rows);
        rows.className = '';
        var shown = peers.filter(function (p) { return filter === 'all' || (filter === 'refused' ? p.refused : p.would_refuse); });
        if (!shown.length) { rows.appendChild(el('p', {class: 'muted', text: 'Nobody in the last day.'})); return; }
        var t = el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Address', 'Requests', 'Allowed', 'Refused', 'Would refuse', 'Last seen', 'Nodes', ''].map(function (c) { return el('th', {text: c}); }))),
          el('tbody', null, shown.slice(0, ctx.showAll === name ? 200 : 10).map(function (p) {
            return el('tr', null, el('td', null, el('code', {text: p.address}), p.forwarded ? el('span', {class: 'badge', text: 'forwarded'}) : null),
              el('td', {text: String(p.count || 0)}), el('td', {text: String(p.allowed || 0)}), el('td', {text: String(p.refused || 0)}),
              el('td', {text: String(p.would_refuse || 0)}), el('td', {text: p.last ? O.fmt.time(p.last) : ''}), el('td', {text: (p.nodes || []).join(', ')}),
              el('td', null, K.button('Add to allowed', function () { ctx.prefill = {scope: name, address: p.address, list: 'allow'}; ctx.redraw(); }, {kind: 'plain'}),
                K.button('Add to denied', function () { ctx.prefill = {scope: name, address: p.address, list: 'deny'}; ctx.redraw(); }, {kind: 'plain'})));
          })));
        rows.appendChild(t);
        if (shown.length > 10 && ctx.showAll !== name) rows.appendChild(K.button('Show all', function () { ctx.showAll = name; paint(); }, {kind: 'plain'}));
        if (shown.length > 200) rows.appendChild(el('p', {class: 'muted', text: (shown.length - 200) + ' more are not shown.'}));
      }
      var seg = K.segmented([['all', 'Everyone'], ['refused', 'Refused'], ['would', 'Would refuse']], filter, function (v) { filter = v; paint(); });
      seg.setAttribute('aria-label', 'Which senders');
      box.insertBefore(seg, rows);
      paint();
    });
    return box;
  }

  // ---- review and save ----

  function saveBar(body) {
    var changed = changedScopes(ctx.saved, ctx.draft);
    var wrap = el('div', {id: 'fw-save-area'});
    if (!changed.length) return wrap;
    wrap.appendChild(el('div', {class: 'fw-save-bar', id: 'fw-save-bar'},
      el('span', {text: 'Unsaved changes: ' + changed.map(scopeName).join(', ')}),
      K.button('Review and save', function () { review(body, wrap, changed); }),
      K.button('Discard', function () { ctx.draft = copy(ctx.saved); ctx.notes = {}; ctx.redraw(); }, {kind: 'plain'})));
    return wrap;
  }

  function review(body, wrap, changed) {
    var allChanged = changed.indexOf('all') >= 0;
    var box = el('div', {class: 'fw-review section', id: 'fw-review'}, el('h2', {text: 'Review'}), el('p', {class: 'muted', text: 'Judging the last day\'s senders...'}));
    var old = document.getElementById('fw-review');
    if (old) old.parentNode.removeChild(old);
    wrap.appendChild(box);
    api('/api/firewall/preview', {body: {scopes: ctx.draft, only: allChanged ? undefined : changed}}).then(function (p) {
      clear(box);
      box.appendChild(el('h2', {text: 'Review'}));
      if (!p.ok) { box.appendChild(O.failLine(p)); return; }
      if (p.body.vector_error) box.appendChild(K.callout('warn', p.body.vector_error));
      var scopes = p.body.scopes || {};
      var names = Object.keys(scopes).sort().filter(function (n) { return changed.indexOf(n) >= 0 || (allChanged && (scopes[n].refused || []).length); });
      changed.forEach(function (n) { if (names.indexOf(n) < 0) names.push(n); });
      names.forEach(function (n) {
        var so = scopes[n] || {refused: [], allowed: []};
        var m = modeOf(ctx.draft[n]);
        var part = el('div', {class: 'fw-review-scope', 'data-scope': n}, el('h3', {text: scopeName(n)}));
        if (changed.indexOf(n) >= 0 && m !== 'enforce') part.appendChild(el('p', {class: 'muted', text: 'In ' + MODE_NAMES[m].toLowerCase() + ', this scope refuses nobody once saved; the table shows what enforcing would refuse.'}));
        part.appendChild(el('h4', {text: 'Would refuse (' + (so.refused_count || 0) + ')'}));
        part.appendChild(senderTable(so.refused || [], 'Newly refused'));
        var still = el('details', null, el('summary', {text: 'Would still allow (' + (so.allowed_count || 0) + ')'}), senderTable(so.allowed || [], 'Newly allowed'));
        part.appendChild(still);
        box.appendChild(part);
      });
      var trial = ctx.data.document && ctx.data.document.trial;
      var baseline = trial && new Date(trial.until) > new Date() ? trial.previous || {} : ctx.saved;
      if (tightens(baseline, ctx.draft)) {
        box.appendChild(K.callout('warn', 'This change tightens the web UI\'s rules: it runs as a trial that you confirm within three minutes, or the previous rules come back.'));
      }
      if (changed.some(function (n) { return isVector(n) || (n === 'all' && (ctx.data.scopes || []).some(function (s) { return s.enforced_by === 'vector'; })); })) {
        box.appendChild(K.callout('info', 'The rules of Vector\'s inputs take effect when the inputs are applied (Inputs page).'));
      }
      box.appendChild(el('div', {class: 'fw-save-bar'}, K.button('Save', function () { save(body); }, {kind: 'primary'}),
        K.button('Back to editing', function () { box.parentNode.removeChild(box); }, {kind: 'plain'})));
    });
  }

  function senderTable(rows, changedWord) {
    if (!rows.length) return el('p', {class: 'muted', text: 'Nobody.'});
    return el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Address', 'Requests', 'Last seen', 'Nodes', 'Now', 'Decided by', ''].map(function (c) { return el('th', {text: c}); }))),
      el('tbody', null, rows.slice(0, 200).map(function (r) {
        var v = r.verdict || {};
        return el('tr', null, el('td', null, el('code', {text: r.address})), el('td', {text: String(r.count || 0)}),
          el('td', {text: r.last ? O.fmt.time(r.last) : ''}), el('td', {text: (r.nodes || []).join(', ')}), el('td', {text: r.now || ''}),
          el('td', {text: (v.entry ? v.entry.match + (v.entry.note ? ' (' + v.entry.note + ')' : '') + ': ' : '') + (v.reason || '')}),
          el('td', null, r.would_change ? K.chip('warn', changedWord) : null));
      })));
  }

  function save(body) {
    var sent = copy(ctx.draft);
    api('/api/firewall', {method: 'PUT', body: {version: ctx.version, scopes: sent}}).then(function (a) {
      if (a.ok) {
        var t = a.body.trial || {};
        var lines = (a.body.warnings || []).slice();
        if (t.state !== 'running') lines.push('Every engine follows within 10 seconds.');
        ctx.outcome = {state: 'ok', title: t.state === 'running' ? 'Saved, on trial.' : 'Saved.', lines: lines};
        ctx.version = null;
        if (t.state === 'running') startTrial(t);
        ctx.reload();
        return;
      }
      var b = a.body || {};
      if (a.status === 409 && b.kind === 'self_block') {
        var v = b.verdict || {};
        var fix = v.scope === 'ui' && !v.entry ? K.button('Add my address to the web UI\'s allowed entries', function () {
          var ui = ctx.draft.ui = ctx.draft.ui || {};
          ui.allow = (ui.allow || []).concat([{match: b.address, note: 'my address'}]);
          ctx.outcome = null;
          ctx.redraw();
          var area = document.getElementById('fw-save-area');
          if (area) review(body, area, changedScopes(ctx.saved, ctx.draft));
        }) : null;
        ctx.outcome = {state: 'error', title: 'Not saved: this change would refuse you.',
          lines: [b.error, 'Address: ' + b.address, 'Scope: ' + scopeName(v.scope || ''), 'Decided by: ' + (v.entry ? v.entry.match + ', ' : '') + (v.reason || '')], action: fix};
        ctx.redraw();
      } else if (a.status === 409 && b.kind === 'stale') {
        var mine = changedScopes(ctx.saved, ctx.draft), draft = ctx.draft;
        api('/api/firewall').then(function (f) {
          if (!f.ok) { ctx.outcome = {state: 'error', title: f.body.error || 'the rules cannot be read'}; ctx.redraw(); return; }
          var doc = f.body.document || {};
          ctx.version = doc.version;
          ctx.saved = copy(doc.scopes || {});
          ctx.draft = copy(doc.scopes || {});
          mine.forEach(function (n) { if (draft[n]) ctx.draft[n] = draft[n]; else delete ctx.draft[n]; });
          ctx.data = f.body;
          ctx.outcome = {state: 'warn', title: 'Someone else saved the rules since you read them.',
            lines: ['They are at version ' + doc.version + ' now; your changes are laid over them. Review and save again.']};
          ctx.redraw();
        });
      } else {
        ctx.outcome = {state: 'error', title: b.error || 'the save failed'};
        ctx.redraw();
      }
    });
  }

  function checkForm() {
    var addr = el('input', {type: 'text', name: 'address', placeholder: '192.0.2.7', 'aria-label': 'Address to check'});
    var scopes = listenersOf(ctx.data, ctx.draft).map(function (s) { return [s.scope, scopeName(s.scope)]; });
    var scope = K.choice(scopes, 'ui');
    scope.setAttribute('aria-label', 'Listener');
    var out = el('div', {id: 'fw-check-answer', role: 'status'});
    var form = el('form', {class: 'fw-check', onsubmit: function (ev) {
      ev.preventDefault();
      api('/api/firewall/check', {body: {address: addr.value, scope: scope.value}}).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(O.failLine(a)); return; }
        var b = a.body, v = b.verdict || {}, e = b.if_enforced || {};
        var words = v.action === 'allow' ? 'allowed' : v.action === 'refuse' ? 'refused' : 'allowed now and refused once enforced';
        out.appendChild(el('p', null, el('code', {text: b.address}), ' on ' + scopeName(b.scope) + ' is ' + words + ': ' +
          (v.entry ? v.entry.match + ', ' : '') + (v.reason || '') + '.'));
        if (e.action && e.action !== v.action) out.appendChild(el('p', {text: 'With every listener enforced: ' + e.action + ' (' + (e.reason || '') + ').'}));
        if (b.closed_at_accept) out.appendChild(el('p', {text: 'Its connections are closed at accept time, before the TLS handshake.'}));
        if (b.trusted_proxy) out.appendChild(el('p', {text: 'It is a trusted proxy: never refused itself; the clients it forwards are judged.'}));
      });
    }}, el('div', {class: 'fw-add-row'}, addr, scope, K.button('Check', null, {type: 'submit'})));
    return K.section('Check an address', [form, out]);
  }

  function goingOut(panel) {
    var eg = ctx.egress;
    if (!eg) { panel.appendChild(el('p', {class: 'muted', text: 'The outbound settings cannot be read here.'})); return; }
    var s = eg.settings || eg;
    var allow = s.allow || {}, policy = s.policy || {};
    panel.appendChild(K.cards([
      K.statusCard('Proxy', s.proxy ? hostOf(s.proxy) : 'None', s.proxy ? 'ok' : 'off'),
      K.statusCard('Allow-list', allow.mode === 'enforce' ? 'Only listed hosts' : allow.mode === 'monitor' ? 'Watching' : 'Any host',
        allow.mode === 'enforce' ? 'ok' : 'off', plural((allow.hosts || []).length, 'entry', 'entries')),
      K.statusCard('Private addresses', policy.private === 'allow' ? 'Reachable' : 'Blocked', policy.private === 'allow' ? 'warn' : 'ok'),
      K.statusCard('Refused calls, last day', String(eg.refused_24h || (eg.refused || []).length || 0), 'off')]));
    panel.appendChild(el('a', {class: 'btn', href: '#settings/egress', text: 'Change on Outbound and proxy'}));
  }
  function hostOf(url) { try { return new URL(url).host; } catch (e) { return url; } }

  // ---- the trial banner, on every page ----

  var banner = {state: 'none', until: null, by: '', timer: null, poll: null, hideAt: null};
  function bannerEl() { return document.getElementById('banner-firewall'); }
  function startTrial(t) {
    if (!O.can || !O.can('settings.write')) return;
    banner.state = 'running';
    banner.until = new Date(t.until);
    banner.by = t.by || '';
    tick();
    if (!banner.timer) banner.timer = setInterval(tick, 1000);
    if (!banner.poll) banner.poll = setInterval(function () {
      api('/api/health', {noRedirect: true}).then(function (a) { health(a.status === 403 ? a.body : a.body || {}, a.status); },
        function () { health({kind: 'firewall'}, 403); });
    }, 5000);
  }
  function stopBanner(state, text, autoHide) {
    banner.state = state;
    if (banner.timer) { clearInterval(banner.timer); banner.timer = null; }
    if (state !== 'refused' && banner.poll) { clearInterval(banner.poll); banner.poll = null; }
    var b = bannerEl();
    if (!b) return;
    clear(b);
    b.hidden = false;
    b.setAttribute('data-state', state);
    b.appendChild(el('p', {id: 'fw-banner-text', text: text}));
    if (state !== 'refused') b.appendChild(el('div', {class: 'banner-actions'}, K.button('Dismiss', function () { b.hidden = true; }, {kind: 'plain'})));
    if (autoHide) setTimeout(function () { if (banner.state === state) b.hidden = true; }, 6000);
  }
  function mmss(ms) {
    var s = Math.max(0, Math.round(ms / 1000));
    return Math.floor(s / 60) + ':' + ('0' + (s % 60)).slice(-2);
  }
  function tick() {
    var b = bannerEl();
    if (!b || banner.state !== 'running') return;
    var left = banner.until - new Date();
    if (left <= 0) { stopBanner('ended', 'The trial ended unconfirmed: the rules before it are back.', false); return; }
    clear(b);
    b.hidden = false;
    b.setAttribute('data-state', 'running');
    var me = O.me ? O.me.name || O.me.username || '' : '';
    b.appendChild(el('p', {id: 'fw-banner-text'}, 'The new web UI rules are on trial: ', el('strong', {id: 'fw-banner-left', text: mmss(left)}),
      ' left to keep them' + (banner.by && banner.by !== me ? ' (saved by ' + banner.by + ')' : '') + '.'));
    b.appendChild(el('div', {class: 'banner-actions'},
      K.button('Keep the new rules', keep, {kind: 'primary'}), K.button('Undo now', undo, {kind: 'plain'})));
  }
  function keep() {
    api('/api/firewall/confirm', {method: 'POST', body: {}}).then(function (a) {
      if (a.ok) { stopBanner('kept', 'The new rules are kept.', true); return; }
      var kind = a.body && a.body.kind;
      if (kind === 'trial_ended') stopBanner('ended', a.body.error, false);
      else if (kind === 'no_trial') stopBanner('gone', 'The trial is over: someone confirmed or undid it.', true);
      else if (kind === 'firewall') refused();
      else K.toast(a.body.error || 'the confirm failed', true);
    }, refused);
  }
  function undo() {
    api('/api/firewall').then(function (f) {
      var t = f.ok && f.body.document && f.body.document.trial;
      if (!t) { stopBanner('gone', 'The trial is over: someone confirmed or undid it.', true); return; }
      var prev = copy(t.previous || {});
      Object.keys(prev).forEach(function (n) { prev[n].mode = modeOf(prev[n]); });
      api('/api/firewall', {method: 'PUT', body: {version: f.body.document.version, scopes: prev}}).then(function (a) {
        if (a.ok) { stopBanner('kept', 'Undone: every engine is back on the rules before the trial.', true); ctx = null; return; }
        K.toast((a.body && a.body.error) || 'the undo failed', true);
      });
    });
  }
  function refused() {
    var b = bannerEl();
    var end = banner.until ? ('0' + banner.until.getHours()).slice(-2) + ':' + ('0' + banner.until.getMinutes()).slice(-2) : '';
    stopBanner('refused', 'These rules refuse this browser. They are undone at the trial\'s end (' + end + ') unless someone confirms them.', false);
    if (banner.until) {
      setTimeout(function () {
        if (banner.state === 'refused' && b) {
          var p = document.getElementById('fw-banner-text');
          if (p) p.textContent = 'The previous rules are back, but they still refuse this browser.';
        }
      }, Math.max(0, banner.until - new Date()) + 10000);
    }
  }
  // Each health answer: a firewall refusal while a trial runs, the trial's
  // brief, or its absence.
  function health(h, status) {
    if (!O.can || !O.can('settings.write')) return;
    h = h || {};
    if (status === 403 || h.kind === 'firewall') {
      if (banner.state === 'running') refused();
      return;
    }
    var t = h.firewall && h.firewall.trial;
    if (t) {
      if (banner.state === 'refused') return;
      startTrial(t);
      return;
    }
    if (banner.state === 'running') {
      if (banner.until && banner.until - new Date() <= 0) stopBanner('ended', 'The trial ended unconfirmed: the rules before it are back.', false);
      else stopBanner('gone', 'The trial is over: someone confirmed or undid it.', true);
    }
  }
  window.addEventListener('orvanel:health', function (ev) { health(ev.detail, ev.detail && ev.detail.kind === 'firewall' ? 403 : 200); });

  // ---- pieces for the Inputs page ----

  function modes() {
    if (!O.can || !O.can('settings.write')) return Promise.resolve(null);
    return api('/api/firewall', {noRedirect: true}).then(function (a) {
      return a.ok ? {scopes: (a.body.document || {}).scopes || {}, listeners: a.body.scopes || [], vector: a.body.vector || null} : null;
    });
  }
  function restrictedBadge(scope) {
    if (!scope || modeOf(scope) !== 'enforce') return null;
    var b = el('span', {class: 'badge fw-restricted', text: 'restricted'});
    b.title = plural((scope.allow || []).length, 'allowed entry', 'allowed entries') + ', ' + plural((scope.deny || []).length, 'denied entry', 'denied entries');
    return b;
  }
  function applyLines() {
    return api('/api/firewall', {noRedirect: true}).then(function (a) {
      if (!a.ok) return null;
      var pend = ((a.body.vector || {}).pending_scopes || []);
      if (!pend.length) return null;
      var scopes = (a.body.document || {}).scopes || {};
      return el('div', {class: 'fw-apply-lines'}, el('p', {text: 'Firewall rules this apply carries:'}), el('ul', null, pend.map(function (n) {
        var s = scopes[n] || {};
        return el('li', {text: scopeName(n) + ': ' + MODE_NAMES[modeOf(s)] + ', ' + plural((s.allow || []).length, 'allowed', 'allowed') + ', ' + plural((s.deny || []).length, 'denied', 'denied')});
      })));
    });
  }
  // The "Allowed senders" section of an existing input's form: the editor
  // of its scope, always open, saved with the firewall's rules.
  function inputSection(container, input, onSaved) {
    if (!input || !(VECTOR_TYPES[input.type] || input.type === 'hec')) return;
    var box = el('section', {class: 'section fw-input-section'}, el('h2', {text: 'Allowed senders'}));
    container.appendChild(box);
    if (!O.can || !O.can('settings.write')) {
      box.appendChild(el('p', {class: 'muted', text: 'Who may send to this input is set on Settings, Firewall, by an administrator.'}));
      return;
    }
    var name = 'input:' + input.id;
    var inner = el('div');
    box.appendChild(el('p', {class: 'muted'}, 'These rules are saved with the firewall\'s rules, not with the input. ',
      el('a', {href: '#settings/firewall', text: 'All firewall rules'})));
    box.appendChild(inner);
    function load() {
      api('/api/firewall').then(function (a) {
        clear(inner);
        if (!a.ok) { inner.appendChild(O.failLine(a)); return; }
        var doc = a.body.document || {};
        if (!ctx || ctx.version !== doc.version) ctx = {version: doc.version, saved: copy(doc.scopes || {}), draft: copy(doc.scopes || {}), open: {}, dir: 'in', notes: {}};
        ctx.data = a.body;
        ctx.open[name] = true;
        ctx.redraw = function () {
          clear(inner);
          var s = info(name);
          inner.appendChild(editor(name, s.scope ? s : {scope: name, type: input.type, enforced_by: VECTOR_TYPES[input.type] ? 'vector' : 'engine'}, inner, true));
          inner.appendChild(saveBar(inner));
          if (ctx.outcome) inner.appendChild(callouts({status: {loaded: true}}));
        };
        ctx.reload = function () { load(); if (onSaved) onSaved(); };
        ctx.redraw();
      });
    }
    load();
  }

  O.firewall = {page: page, health: health, inputSection: inputSection, modes: modes, restrictedBadge: restrictedBadge,
    applyLines: applyLines, startTrial: startTrial};
  O.settingsPanels.firewall = function (body) { page(body); };
  // The Inputs page asks for the section by this name.
  window.OrvanelFirewall = {allowedSenders: function (input) {
    var holder = el('div');
    inputSection(holder, input);
    return holder;
  }};
})();
