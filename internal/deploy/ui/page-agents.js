// The Collectors page: the fleet a page at a time, one collector's page with
// its live tail, groups and their editor, rollouts, jobs and the collectors'
// settings; the Add a collector tab is page-agentenroll.js and the
// Configurations tab the configuration pages, each handed this page's
// shared pieces. Every text from the engine is set as text; controls that
// change something are there only for agents.write.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var sentence = O.fmt.sentence;

  var LEAD = 'Collectors (collection agents) are the small program you install on other machines to collect their ' +
    'logs and send them here. Add one in a minute, group them, choose what each group reads, and keep them healthy ' +
    'and up to date from this page.';
  var NAME = /^[a-z0-9][a-z0-9_-]{0,62}$/;
  var STATUS = {
    ok: ['ok', 'Healthy'], degraded: ['warn', 'Degraded'], error: ['error', 'Error'], silent: ['error', 'Silent'],
    stopped: ['warn', 'Stopped'], 'new': ['info', 'Not seen yet'], revoked: ['error', 'Revoked'],
    decommissioned: ['off', 'Decommissioned']
  };
  var RING = ['ok', 'degraded', 'stopped', 'error', 'silent', 'new', 'revoked', 'decommissioned'];
  var ONLINE = ['ok', 'degraded', 'stopped', 'error'];
  var TABS = [['', 'Fleet'], ['enroll', 'Add a collector'], ['groups', 'Groups'], ['configs', 'Configurations'],
    ['rollouts', 'Rollouts'], ['jobs', 'Jobs'], ['settings', 'Settings']];
  var CERTS = {ok: ['ok', 'Valid'], expiring: ['warn', 'Expiring'], expired: ['error', 'Expired'],
    revoked: ['error', 'Revoked'], none: ['off', 'None'], off: ['off', 'Off']};
  // The fleet actions in menu order: kind, label, button group, argument,
  // what each collector does.
  var ACTIONS = [
    ['restart', 'Restart', 'Run', '', 'restarts under its service manager, about five seconds without reading'],
    ['stop', 'Stop reading', 'Run', '', 'stops every input and keeps checking in; it stays stopped across restarts'],
    ['start', 'Start reading', 'Run', '', 'starts its inputs again'],
    ['upgrade', 'Upgrade', 'Version', '', 'takes this engine\'s build at its next check-ins'],
    ['cancel-upgrade', 'Cancel upgrade', 'Version', '', 'is not offered the build any more'],
    ['pin', 'Pin version', 'Version', 'version', 'is held at a version: no upgrade until unpinned'],
    ['unpin', 'Unpin', 'Version', '', 'may be upgraded again'],
    ['rollback', 'Roll back', 'Version', '', 'goes back to the build it ran before its last upgrade'],
    ['rotate-certificate', 'Rotate certificate', 'Version', '', 'gets a new client certificate, for a new key pair where the collector can make one'],
    ['move', 'Move to group', 'Organize', 'group', 'takes the group and the groups that match every collector, whatever the others\' rules say'],
    ['tag', 'Add tags', 'Organize', 'tags', 'gains the tags'],
    ['untag', 'Remove tags', 'Organize', 'tags', 'loses the tags'],
    ['revoke', 'Revoke', 'Remove', '', 'is refused from its next request and stops reading; the record stays, and Reinstate takes it back'],
    ['reinstate', 'Reinstate', 'Remove', '', 'is taken again at its next check-in'],
    ['decommission', 'Decommission', 'Remove', '', 'stops for good, forgets its identity and is refused from then on; it stays installed until uninstalled on the host'],
    ['forget', 'Forget', 'Remove', '', 'is forgotten: its record and history go and its credential is refused']
  ];
  var DANGER = {revoke: true, decommission: true, forget: true};
  var JOB_STATES = {done: 'ok', queued: 'off', skipped: 'off', unsupported: 'off', cancelled: 'off', sent: 'info',
    running: 'info', waiting: 'info', failed: 'error', expired: 'error'};
  var PREVIEW_WORDS = {queued: 'asked at their next check-in', waiting: 'followed until done', done: 'done at once'};
  var PROXY_MODES = [
    ['inherit', 'The collector\'s own', 'Each collector keeps its own setting: agent.json\'s, from the installer\'s ' +
      '--proxy or orvanel-agent proxy set; the service\'s environment when it has none.'],
    ['environment', 'The service\'s environment', 'HTTPS_PROXY and NO_PROXY in the collector service\'s environment, ' +
      'as collectors did before this setting.'],
    ['system', 'The system\'s proxy', 'The machine\'s proxy as a service sees it: WinHTTP\'s on Windows (netsh winhttp), ' +
      'the system\'s on macOS, the service\'s environment or /etc/environment on Linux. A PAC file or auto-detection ' +
      'is not read: the collector goes direct and says so.'],
    ['manual', 'This proxy', 'The URL below: http://, https:// or socks5:// host:port, without a user or password ' +
      '(the engine never sends credentials; put them on the host).'],
    ['none', 'Direct', 'No proxy: straight to the engine.']
  ];
  var HELP = {
    rules: 'Every rule that is set must match: names AND systems AND tags. A group with no rule matches every collector.',
    order: 'A collector\'s settings (budgets, upgrades, proxy) come from its first group: the one it was moved to, ' +
      'else the first in this order that matches it.',
    checkin: 'How often the collectors ask for their configuration and report. Shorter shows changes sooner, at a ' +
      'little more traffic.',
    cpu: 'The share of one CPU core a collector may use; it slows its reading to stay under.',
    memory: 'The memory a collector may use before it slows down.',
    eps: 'At most this many events a second from each collector.',
    bps: 'At most this many bytes a second from each collector.',
    indexes: 'The indexes the collectors may write to; an input naming another is refused. Empty allows any.',
    defaultIndex: 'The index for inputs that do not name one.',
    upgrades: 'Automatic: each collector takes this engine\'s build on its own, soon after the engine is upgraded. ' +
      'Manual: only when you say, from the group or the collector.',
    certificate: 'A collector without its client certificate is refused. Unlike the settings above, this holds when ' +
      'any group of the collector sets it.',
    proxy: 'How the collectors reach this engine. Whatever the proxy, they keep its certificate pinned: a proxy that ' +
      'inspects TLS is refused, not trusted.'
  };

  // Each view takes a new generation; older answers and timers stop.
  var gen = 0;
  var timers = [];
  var fleetFilter = {q: '', status: '', os: '', version: '', group: '', tag: '', proxy: '', sort: 'name', dir: 'asc'};
  var fleetWindow = {offset: 0, limit: 50};

  function stop() {
    gen++;
    if (O.agentConfigs && O.agentConfigs.teardown) O.agentConfigs.teardown();
    timers.forEach(function (t) { clearTimeout(t); });
    timers = [];
  }
  function later(g, fn, ms) {
    var t = setTimeout(function () { if (g === gen) fn(); }, ms);
    timers.push(t);
  }
  function current(g) { return g === gen; }
  function writer() { return O.can('agents.write'); }
  function errorOf(a, fallback) { return (a && a.body && a.body.error) || fallback || 'the request failed'; }
  function errorCallout(a, fallback) { return K.callout('error', errorOf(a, fallback)); }
  function statusChip(s) { var w = STATUS[s] || ['off', s || '?']; return K.chip(w[0], w[1]); }
  function link(href, text, cls) { return el('a', {href: href, class: cls || 'btn', text: text}); }
  function overview() { return api('/api/agents?agents=false'); }
  function enc(s) { return encodeURIComponent(s); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // Quoting for the install lines' proxy placeholder: POSIX single quotes,
  // and PowerShell's, each inner quote doubled as the engine's psQuote does.
  function shQuote(s) { return '\'' + String(s).replace(/'/g, '\'\\\'\'') + '\''; }
  function psQuote(s) { return '\'' + String(s).replace(/'/g, '\'\'') + '\''; }
  // A proxy's URL as the lines take it: scheme, optional user, host and
  // port, nothing after the port. Plain ASCII only, so that no other
  // character a shell or PowerShell reads as a quote can come in.
  var PROXY_URL = /^(https?|socks5):\/\/([^\s\/?#@]+@)?(\[[0-9A-Fa-f:.]+\]|[^\s\/?#@:\[\]]+):([0-9]{1,5})$/;
  function proxyURL(text) {
    var s = String(text || '').trim();
    if (!/^[\x21-\x7e]+$/.test(s)) return null;
    var m = PROXY_URL.exec(s);
    if (!m || Number(m[4]) < 1 || Number(m[4]) > 65535) return null;
    return {url: s, scheme: m[1], user: !!m[2]};
  }

  // Versions compared as the page shows them: three numbers, a pre-release
  // before its release; empty, "unknown" and "?" are never older.
  function older(a, b) {
    if (!a || a === 'unknown' || a === '?' || !b) return false;
    function parts(v) {
      var pre = v.indexOf('-') >= 0;
      var n = v.split('-')[0].split('.').map(function (x) { return parseInt(x, 10) || 0; });
      while (n.length < 3) n.push(0);
      return {n: n.slice(0, 3), pre: pre};
    }
    var x = parts(a), y = parts(b);
    for (var i = 0; i < 3; i++) if (x.n[i] !== y.n[i]) return x.n[i] < y.n[i];
    return x.pre && !y.pre;
  }

  // A rate or a budget the collector has not reported yet (below 0) shows as "-".
  function known(n, unit) { return Number(n) >= 0 ? O.fmt.num(n || 0) + (unit || '') : '-'; }
  function tile(title, value, state, detail, action) {
    var c = K.statusCard(title, value, state, detail);
    if (action) c.appendChild(action);
    return c;
  }

  // ---- the frame: header and tabs ----
  function frame(section, tab) {
    clear(section);
    var actions = [O.docLink('AGENT.md', 'Documentation')];
    if (writer() && tab !== 'enroll') actions.unshift(link('#agents/enroll', 'Add a collector', 'btn btn-primary'));
    section.appendChild(K.pageHeader('Collectors', LEAD, actions));
    var nav = el('nav', {class: 'agents-tabs', 'aria-label': 'Collectors'});
    TABS.forEach(function (t) {
      nav.appendChild(el('a', {href: '#agents' + (t[0] ? '/' + t[0] : ''), text: t[1],
        'aria-current': t[0] === tab ? 'page' : null, class: t[0] === tab ? 'active' : null}));
    });
    section.appendChild(nav);
    var body = el('div', {class: 'agents-body settings-body'});
    section.appendChild(body);
    return body;
  }

  // ---- the action form, for a selection or one collector ----
  // sel: {ids} or {filter, except}; count: how many it holds; done(job).
  function actionForm(kind, sel, count, groups, done) {
    var a = ACTIONS.filter(function (x) { return x[0] === kind; })[0];
    var arg = null;
    if (a[3] === 'group') {
      arg = K.choice([['', 'Back to the groups\' rules']].concat((groups || []).map(function (g) { return [g.name, g.name]; })), '');
    } else if (a[3]) {
      arg = el('input', {type: 'text'});
    }
    var out = el('div', {role: 'status'});
    var go = K.button('Preview', null, {kind: DANGER[kind] ? 'danger' : 'primary'});
    var previewed = null;
    var d = K.dialog({title: a[1], line: 'Each collector ' + a[4] + '.', body: [
      arg ? K.field(a[3] === 'group' ? 'Group' : a[3] === 'tags' ? 'Tags' : 'Version', arg,
        a[3] === 'tags' ? 'Separated by commas.' : a[3] === 'version' ? 'Empty holds it at the version it runs now.' : null) : null,
      out, el('div', {class: 'actions'}, go, K.button('Close', function () { d.close(); }))]});
    function body(preview) {
      var args = {};
      if (a[3] === 'group') args.group = arg.value;
      if (a[3] === 'tags') args.tags = arg.value;
      if (a[3] === 'version') args.version = arg.value.trim();
      var b = {action: kind, args: args, preview: preview};
      Object.keys(sel).forEach(function (k) { b[k] = sel[k]; });
      // What the preview showed: the engine refuses a start over another fleet.
      if (!preview && DANGER[kind] && previewed) b.expect = previewed.agents;
      return b;
    }
    if (arg) arg.addEventListener('input', function () { previewed = null; go.disabled = false; go.lastChild.textContent = 'Preview'; });
    go.addEventListener('click', function () {
      go.disabled = true;
      var still = O.still();
      api('/api/agent-actions', {body: body(!previewed)}).then(function (r) {
        clear(out);
        if (!r.ok) { go.disabled = false; out.appendChild(errorCallout(r)); return; }
        // Started: whoever went elsewhere meanwhile is not taken to the job.
        if (r.body.job) { d.close(); if (still()) done(r.body.job); return; }
        previewed = r.body.preview;
        var counts = previewed.counts || {}, doing = 0;
        var said = Object.keys(counts).filter(function (k) { return counts[k]; }).map(function (k) {
          if (PREVIEW_WORDS[k]) doing += counts[k];
          return counts[k] + ' ' + (PREVIEW_WORDS[k] || k);
        });
        out.appendChild(el('p', {text: (previewed.selection || '') + ': ' + (said.join(', ') || 'none')}));
        (previewed.notable || []).slice(0, 10).forEach(function (n) {
          out.appendChild(el('p', {class: 'muted', text: n.name + ': ' + (n.message || n.state)}));
        });
        if (!doing) { go.lastChild.textContent = 'Nothing to do'; return; }
        go.lastChild.textContent = a[1] + ' ' + plural(doing, 'collector', 'collectors');
        go.disabled = false;
      });
    });
    return d;
  }

  // ---- Fleet tab ----
  function filterFrom(query) {
    var p = new URLSearchParams(query || '');
    var keys = ['q', 'status', 'os', 'version', 'group', 'tag', 'proxy', 'sort', 'dir'];
    if (!keys.some(function (k) { return p.has(k); })) return;
    keys.forEach(function (k) { fleetFilter[k] = p.get(k) || ''; });
    if (!fleetFilter.sort) fleetFilter.sort = 'name';
    if (!fleetFilter.dir) fleetFilter.dir = 'asc';
    fleetWindow.offset = 0;
  }
  function filterQuery() {
    var p = new URLSearchParams();
    Object.keys(fleetFilter).forEach(function (k) {
      if (fleetFilter[k] && !(k === 'sort' && fleetFilter[k] === 'name') && !(k === 'dir' && fleetFilter[k] === 'asc')) {
        p.set(k, fleetFilter[k]);
      }
    });
    return p.toString();
  }
  function showFilter(changes) {
    Object.keys(fleetFilter).forEach(function (k) { if (k !== 'sort' && k !== 'dir') fleetFilter[k] = ''; });
    Object.keys(changes).forEach(function (k) { fleetFilter[k] = changes[k]; });
    fleetWindow.offset = 0;
    location.hash = '#agents?' + filterQuery();
  }

  function fleetView(body, g, query) {
    filterFrom(query);
    var callouts = el('div', {class: 'agents-callouts'});
    var tiles = el('div', {class: 'cards'});
    var glance = el('div');
    var listBox = el('div');
    body.appendChild(callouts);
    body.appendChild(tiles);
    body.appendChild(K.section('The fleet at a glance', glance));
    var search = el('input', {type: 'search', value: fleetFilter.q, 'aria-label': 'Search the collectors',
      placeholder: 'name, host, address, tag... or name:web-* version:<1.7.0 -status:ok'});
    var typing = null;
    search.addEventListener('input', function () {
      if (typing) clearTimeout(typing);
      var still = O.still();
      typing = setTimeout(function () {
        // Gone elsewhere while the typing settled: the address stays theirs.
        if (!still()) return;
        fleetFilter.q = search.value;
        fleetWindow.offset = 0;
        history.replaceState(null, '', '#agents' + (filterQuery() ? '?' + filterQuery() : ''));
        load();
      }, 300);
      timers.push(typing);
    });
    var help = el('details', {class: 'agents-help'}, el('summary', {text: 'What the search box takes'}),
      el('p', {text: 'name:, host:, os:, version:<, group:none, tag:, status:, addr:, id:, cap:, proxy:fallback, ' +
        'proxy:system, seen:<1h, seen:>7d; a leading "-" negates a term.'}));
    var saved = el('select', {'aria-label': 'Saved filters'});
    var savedList = [];
    function loadSaved() {
      api('/api/agent-filters').then(function (a) {
        if (!current(g) || !a.ok) return;
        savedList = a.body.filters || [];
        clear(saved).appendChild(el('option', {value: '', text: 'Saved filters'}));
        savedList.forEach(function (x) { saved.appendChild(el('option', {value: x.name, text: x.name})); });
      });
    }
    saved.addEventListener('change', function () {
      var x = savedList.filter(function (y) { return y.name === saved.value; })[0];
      if (x) showFilter(x.params || {});
    });
    var filterTools = [saved];
    if (writer()) {
      filterTools.push(K.button('Save filter', function () {
        var name = window.prompt('A name for this filter (everyone who sees this page sees it):');
        if (!name) return;
        var params = filterParams();
        if (fleetFilter.sort !== 'name') params.sort = fleetFilter.sort;
        if (fleetFilter.dir !== 'asc') params.dir = fleetFilter.dir;
        api('/api/agent-filters/' + enc(name), {method: 'PUT', body: {params: params}}).then(function (a) {
          if (!current(g)) return;
          if (!a.ok) { callouts.appendChild(errorCallout(a)); return; }
          loadSaved();
        });
      }), K.button('Delete filter', function () {
        if (!saved.value || !window.confirm('Delete the saved filter ' + saved.value + '?')) return;
        api('/api/agent-filters/' + enc(saved.value), {method: 'DELETE'}).then(function (a) {
          if (!current(g)) return;
          if (!a.ok) { callouts.appendChild(errorCallout(a)); return; }
          loadSaved();
        });
      }));
    }
    loadSaved();
    body.appendChild(K.section('All collectors', [el('div', {class: 'agents-search'}, search,
      K.button('Clear', function () { showFilter({}); }), filterTools), help, listBox]));

    var over = null;
    var seq = 0;
    var picked = {all: false, ids: {}, except: {}};
    var lastTotal = 0;
    var bar = el('div', {class: 'agents-selection', role: 'region', 'aria-label': 'Selection'});
    listBox.parentNode.insertBefore(bar, listBox);
    function pickedCount() {
      return picked.all ? lastTotal - Object.keys(picked.except).length : Object.keys(picked.ids).length;
    }
    function drawBar() {
      clear(bar);
      var n = pickedCount();
      if (!writer() || !n) return;
      bar.appendChild(el('span', {text: plural(n, 'collector', 'collectors') + ' picked'}));
      if (!picked.all && n < lastTotal) {
        bar.appendChild(K.button('Select all ' + lastTotal + ' matching the filter', function () {
          picked = {all: true, ids: {}, except: {}};
          load();
        }));
      }
      bar.appendChild(K.button('Clear the selection', function () { picked = {all: false, ids: {}, except: {}}; load(); }));
      var choose = K.choice([['', 'Choose an action...']].concat(ACTIONS.map(function (x) { return [x[0], x[1]]; })), '');
      choose.setAttribute('aria-label', 'Choose an action');
      choose.addEventListener('change', function () {
        if (!choose.value) return;
        var sel = picked.all ? {filter: filterParams(), except: Object.keys(picked.except)} : {ids: Object.keys(picked.ids)};
        actionForm(choose.value, sel, n, over ? over.groups : [], function (job) {
          location.hash = '#agents/jobs/' + enc(job.id);
        });
        choose.value = '';
      });
      bar.appendChild(choose);
    }
    function filterParams() {
      var f = {};
      ['q', 'status', 'os', 'version', 'group', 'tag', 'proxy'].forEach(function (k) { if (fleetFilter[k]) f[k] = fleetFilter[k]; });
      return f;
    }
    function load() {
      var mine = ++seq;
      var p = new URLSearchParams(filterQuery());
      p.set('offset', fleetWindow.offset);
      p.set('limit', fleetWindow.limit);
      var wants = [api('/api/agent-fleet?' + p.toString())];
      if (!over) wants.push(overview());
      Promise.all(wants).then(function (got) {
        if (!current(g) || mine !== seq) return;
        if (got[1]) over = got[1].ok ? got[1].body : null;
        var y = window.scrollY;  // a reload keeps the reader's place
        drawFleet(got[0]);
        drawBar();
        window.scrollTo(0, y);
        // The fleet follows itself, unless an action form is open.
        later(g, function again() {
          if (document.querySelector('.dialog-backdrop')) return later(g, again, 15000);
          load();
        }, 15000);
      });
    }
    function drawFleet(a) {
      clear(callouts); clear(tiles); clear(glance); clear(listBox);
      if (!a.ok) { listBox.appendChild(errorCallout(a)); return; }
      var f = a.body, counts = (f.counts && f.counts.status) || {};
      if (over && !over.ready) {
        callouts.appendChild(el('div', {class: 'callout state-warn'}, K.icon('warn'),
          el('span', {text: 'Collectors are not set up on this engine yet. ' +
            sentence(over.setup || 'the collectors\' input is missing: their events have nowhere to go') + ' '}),
          link('#agents/settings', 'Set it up', 'btn-plain')));
      }
      if (counts.silent) {
        callouts.appendChild(el('div', {class: 'callout state-error'}, K.icon('error'),
          el('span', {text: counts.silent + ' stopped checking in. No check-in for three of their intervals: the ' +
            'machine is off, the service stopped, or the network is in the way. '}),
          K.button('Show them', function () { showFilter({status: 'silent'}); })));
      }
      var none = (f.counts && f.counts.group && f.counts.group.none) || 0;
      if (none) {
        callouts.appendChild(el('div', {class: 'callout state-warn'}, K.icon('warn'),
          el('span', {text: none + (none === 1 ? ' collector is in no group, so it reads nothing. ' :
            ' collectors are in no group, so they read nothing. ') +
            'A group\'s rules pick its collectors, and its configurations say what they read. '}),
          K.button('Show them', function () { showFilter({group: 'none'}); })));
      }
      var active = 0, online = 0;
      RING.forEach(function (s) {
        if (s !== 'revoked' && s !== 'decommissioned') active += counts[s] || 0;
        if (ONLINE.indexOf(s) >= 0) online += counts[s] || 0;
      });
      if (!f.fleet) {
        tiles.appendChild(tile('Online', 'No collectors', 'info', 'Install one on a machine whose logs you want here.'));
      } else {
        tiles.appendChild(tile('Online', online + ' of ' + active, online === active ? 'ok' : 'warn',
          online === active ? 'All in' : counts.silent ? counts.silent + ' silent' : (counts['new'] || 0) + ' waiting',
          K.button('Show offline', function () { showFilter({status: 'silent,new'}); })));
      }
      var look = (counts.error || 0) + (counts.degraded || 0) + (counts.stopped || 0);
      tiles.appendChild(tile('Need a look', String(look), look ? 'warn' : 'ok', look ? null :
        'No collector reports a failing input, a refused configuration or stopped reading.',
        look ? K.button('Show them', function () { showFilter({status: 'error,degraded,stopped'}); }) : null));
      var newestBuild = over && over.builds && over.builds[0] ? over.builds[0].version : '';
      if (!newestBuild) {
        tiles.appendChild(tile('Up to date', '-', 'off', 'This engine carries no collector builds, so it cannot tell or ' +
          'offer the newest one.'));
      } else {
        var byVersion = (f.counts && f.counts.version) || {}, reporting = 0, current = 0;
        Object.keys(byVersion).forEach(function (v) {
          if (v === 'unknown' || !v) return;
          reporting += byVersion[v];
          if (!older(v, newestBuild)) current += byVersion[v];
        });
        tiles.appendChild(tile('Up to date', current + ' of ' + reporting, current === reporting ? 'ok' : 'warn',
          'On ' + newestBuild + ' or newer.', current < reporting ? K.button('Show them', function () {
            showFilter({q: 'version:<' + newestBuild});
          }) : null));
      }
      if (over) {
        var groups = over.groups || [];
        tiles.appendChild(tile('Groups', String(groups.length), groups.length ? 'ok' : 'info', groups.length ? null :
          'Collectors read nothing until a group picks them and gives them a configuration.'));
        var valid = (over.keys || []).filter(function (k) { return k.state === 'valid'; }).length;
        var others = (over.keys || []).length - valid;
        tiles.appendChild(tile('Enrollment keys', String(valid), valid ? 'ok' : 'info',
          (over.keys || []).length ? others + ' expired, used up or revoked' :
            'A new collector needs a key to join; adding a collector makes one.'));
      }
      var parts = RING.map(function (s) { return {label: STATUS[s][1], value: counts[s] || 0, status: s}; });
      glance.appendChild(K.ring(parts));
      var chips = el('div', {class: 'agents-chips'});
      RING.forEach(function (s) {
        if (!counts[s]) return;
        chips.appendChild(el('button', {type: 'button', class: 'chip-button', 'aria-pressed': String(fleetFilter.status === s),
          onclick: function () { showFilter({status: fleetFilter.status === s ? '' : s}); }},
          statusChip(s), ' ' + counts[s]));
      });
      glance.appendChild(chips);
      var newest = over && over.builds && over.builds[0] ? over.builds[0].version : '';
      [['os', 'Systems', 5], ['version', 'Versions', 8], ['group', 'Groups', 10], ['proxy', 'Proxy', 5]].forEach(function (c) {
        var by = (f.counts && f.counts[c[0]]) || {};
        var keys = Object.keys(by).sort(function (x, y) { return by[y] - by[x]; }).slice(0, c[2]);
        if (!keys.length) return;
        var row = el('div', {class: 'agents-chips'}, el('span', {class: 'muted', text: c[1] + ':'}));
        keys.forEach(function (k) {
          var on = (fleetFilter[c[0]] || '').split(',').indexOf(k) >= 0;
          var warn = (c[0] === 'group' && k === 'none') || (c[0] === 'version' && newest && older(k, newest));
          var label = k + (c[0] === 'version' && k === newest ? ' (newest)' : '');
          row.appendChild(el('button', {type: 'button', class: 'chip-button', 'aria-pressed': String(on), onclick: function () {
            var vals = (fleetFilter[c[0]] || '').split(',').filter(Boolean);
            vals = on ? vals.filter(function (v) { return v !== k; }) : vals.concat([k]);
            var change = {};
            Object.keys(fleetFilter).forEach(function (x) { if (x !== 'sort' && x !== 'dir') change[x] = fleetFilter[x]; });
            change[c[0]] = vals.join(',');
            showFilter(change);
          }}, warn ? K.chip('warn', label) : label, ' ' + by[k]));
        });
        glance.appendChild(row);
      });
      drawTable(f);
    }
    function drawTable(f) {
      var rows = f.agents || [];
      lastTotal = f.total || 0;
      if (!f.fleet) {
        listBox.appendChild(K.emptyState('No collectors yet', 'Install a collector on a machine whose logs you want ' +
          'here: pick its system, copy one line, and it shows up here when it joins. Then a group gives it something ' +
          'to read.', writer() ? link('#agents/enroll', 'Add a collector', 'btn btn-primary') : null));
        return;
      }
      if (!rows.length) {
        listBox.appendChild(K.emptyState('No collector matches', '', K.button('Clear the filter', function () { showFilter({}); })));
        return;
      }
      var newest = over && over.builds && over.builds[0] ? over.builds[0].version : '';
      var cols = [['name', 'Name'], ['status', 'Status'], ['host', 'Host'], ['os', 'System'], ['version', 'Version'],
        ['groups', 'Groups'], [null, 'Tags'], ['last_seen', 'Last check-in'], ['eps', 'Events/s'],
        ['cpu', 'CPU, memory'], [null, 'Certificate']];
      var head = el('tr', null, writer() ? el('th', {scope: 'col', 'aria-label': 'Picked'}) : null,
        cols.map(function (c) {
        if (!c[0]) return el('th', {scope: 'col', text: c[1]});
        var sorted = fleetFilter.sort === c[0];
        return el('th', {scope: 'col', 'aria-sort': sorted ? (fleetFilter.dir === 'asc' ? 'ascending' : 'descending') : null},
          el('button', {type: 'button', class: 'btn-plain', text: c[1] + (sorted ? (fleetFilter.dir === 'asc' ? ' ▲' : ' ▼') : ''),
            onclick: function () {
              if (sorted) fleetFilter.dir = fleetFilter.dir === 'asc' ? 'desc' : 'asc';
              else { fleetFilter.sort = c[0]; fleetFilter.dir = ['last_seen', 'eps', 'cpu'].indexOf(c[0]) >= 0 ? 'desc' : 'asc'; }
              fleetWindow.offset = 0;
              load();
            }}));
        }));
      var body = el('tbody', null, rows.map(function (r) {
        var tick = null;
        if (writer()) {
          var box = el('input', {type: 'checkbox', 'aria-label': 'Pick ' + r.name,
            checked: picked.all ? !picked.except[r.id] : !!picked.ids[r.id]});
          box.addEventListener('change', function () {
            var set = picked.all ? picked.except : picked.ids;
            if (box.checked === !picked.all) set[r.id] = true; else delete set[r.id];
            drawBar();
          });
          tick = el('td', null, box);
        }
        var version = [r.version || ''];
        if (newest && older(r.version, newest)) version.push(' ', K.chip('warn', 'Older'));
        if (r.pin) version.push(' ', K.chip('info', 'Pinned'));
        if (r.upgrade) version.push(' ', K.chip('info', 'To ' + r.upgrade));
        var status = [statusChip(r.status)];
        if (r.status === 'silent' && r.last_seen) status.push(' for ' + O.ago(r.last_seen).replace(/ ago$/, ''));
        else if (r.status !== 'ok' && r.status_text) status.push(' ', el('span', {class: 'muted', text: r.status_text}));
        var cert = CERTS[r.cert] || ['off', r.cert || ''];
        return el('tr', null, tick,
          el('td', null, el('a', {href: '#agents/agent/' + enc(r.id), text: r.name})),
          el('td', null, status),
          el('td', {text: r.host || ''}),
          el('td', {text: [r.os, r.arch].filter(Boolean).join('/')}),
          el('td', null, version),
          el('td', {text: (r.groups || []).join(', ')}),
          el('td', {text: (r.tags || []).join(', ')}),
          el('td', {text: r.last_seen ? O.ago(r.last_seen) : 'never'}),
          el('td', {class: 'num', text: known(r.events_per_s)}),
          el('td', {text: known(r.cpu_percent, '%') + ', ' + known(r.memory_mb, ' MiB')}),
          el('td', null, K.chip(cert[0], cert[1])));
      }));
      listBox.appendChild(el('div', {class: 'table-wrap'}, el('table', {class: 'grid agents-fleet'}, el('thead', null, head), body)));
      var from = f.offset + 1, to = f.offset + rows.length;
      var size = el('select', {'aria-label': 'Collectors a page'}, [50, 100, 200, 500].map(function (n) {
        return el('option', {value: String(n), text: n + ' a page', selected: n === fleetWindow.limit});
      }));
      size.addEventListener('change', function () { fleetWindow.limit = Number(size.value); fleetWindow.offset = 0; load(); });
      listBox.appendChild(el('div', {class: 'agents-pager'},
        el('span', {class: 'muted', text: from + '–' + to + ' of ' + f.total + ' (' + (f.took_ms || 0) + ' ms)'}),
        K.button('Previous', function () { fleetWindow.offset = Math.max(0, fleetWindow.offset - fleetWindow.limit); load(); },
          {disabled: f.offset === 0}),
        K.button('Next', function () { fleetWindow.offset += fleetWindow.limit; load(); }, {disabled: to >= f.total}),
        size));
    }
    load();
  }

  // ---- one collector's page ----
  function agentView(body, g, id) {
    body.appendChild(el('p', null, link('#agents', 'Back to the fleet', 'btn-plain')));
    var box = el('div');
    body.appendChild(box);
    // The detail route comes with the fleet's detail; until then the fleet row stands in.
    api('/api/agents/' + enc(id)).then(function (a) {
      if (!current(g)) return;
      if (a.ok && a.body) return draw(a.body.agent || a.body, a.body);
      return api('/api/agent-fleet?q=' + enc('id:' + id) + '&limit=1').then(function (f) {
        if (!current(g)) return;
        var row = f.ok && f.body.agents && f.body.agents[0];
        if (!row) { box.appendChild(K.callout('error', errorOf(a.status === 501 ? f : a, 'no such collector'))); return; }
        draw(row);
      });
    });
    function draw(row, detail) {
      clear(box);
      detail = detail || {};
      var name = el('h2', {text: row.name});
      var actions = [];
      if (writer()) {
        actions.push(K.button('Rename', function () {
          var next = window.prompt('A new name for ' + row.name + ' (the host name its events carry):', row.name);
          if (next === null) return;
          api('/api/agents/' + enc(id), {method: 'PATCH', body: {name: next}}).then(function (a) {
            if (!current(g)) return;
            if (!a.ok) { box.insertBefore(errorCallout(a), box.firstChild); return; }
            row.name = a.body.agent.name;
            name.textContent = row.name;
          });
        }));
      }
      box.appendChild(el('div', {class: 'agents-agent-head'}, name, statusChip(row.status), actions));
      if (writer()) box.appendChild(actionButtons(row, detail));
      if ((detail.problems || []).length) {
        box.appendChild(K.section('What needs a look', detail.problems.map(function (p) {
          return K.callout('warn', typeof p === 'string' ? p : (p.text || p.message || JSON.stringify(p)));
        })));
      }
      box.appendChild(el('div', {class: 'cards'},
        tile('Health', (STATUS[row.status] || ['', row.status])[1], (STATUS[row.status] || ['off'])[0], row.status_text || null),
        tile('Throughput', known(row.events_per_s, ' events/s'), null, known(row.events_sent, ' sent')),
        tile('Resources', known(row.cpu_percent, '% CPU'), null, known(row.memory_mb, ' MiB')),
        tile('Version', row.version || 'unknown', null, row.pin ? 'Pinned to ' + row.pin : row.upgrade ? 'To ' + row.upgrade : null)));
      box.appendChild(K.section('Health, versions and host', K.kvGrid([
        ['Host', row.host || ''], ['System', [row.os, row.os_version, row.arch].filter(Boolean).join(' ')],
        ['Addresses', (row.addresses || []).join(', ')], ['Groups', (row.groups || []).join(', ') || 'none'],
        ['Tags', (row.tags || []).join(', ') || 'none'], ['Last check-in', row.last_seen ? O.fmt.time(row.last_seen) : 'never'],
        ['Its check-ins', 'index=_internal sourcetype=orvanel:agent agent_id=' + row.id]])));
      if (detail.inputs) {
        box.appendChild(K.section('Inputs and throughput', detail.inputs.length ? el('div', {class: 'table-wrap'},
          el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Input', 'From', 'Type', 'State', 'Events',
            'Events/s', 'Bytes/s', 'Bytes behind', 'Problem'].map(function (c) { return el('th', {scope: 'col', text: c}); }))),
          el('tbody', null, detail.inputs.map(function (i) {
            return el('tr', null, el('td', {text: i.id}), el('td', {text: i.from || ''}), el('td', {text: i.type || ''}),
              el('td', {text: i.state || ''}), el('td', {text: O.fmt.num(i.events || 0)}), el('td', {text: known(i.events_per_s)}),
              el('td', {text: known(i.bytes_per_s)}), el('td', {text: i.lag_bytes ? O.fmt.bytes(i.lag_bytes) : ''}),
              el('td', {text: i.error || i.note || ''}));
          })))) : el('p', {class: 'muted', text: 'It reports no inputs.'})));
      }
      if (detail.config) {
        var c = detail.config;
        box.appendChild(K.section('Configuration', [K.kvGrid([
          ['Groups', (c.groups || []).map(function (x) { return x.name || x; }).join(', ') || 'none'],
          ['Configurations', (c.configs || []).map(function (x) { return x.name ? x.name + ' v' + x.version : String(x); }).join(', ') || 'none'],
          ['Hash', String(c.hash || '').slice(0, 12) + (c.current ? ', taken' : ', not taken yet')]]),
          el('details', null, el('summary', {text: 'The configuration it is given'}),
            el('pre', {class: 'agents-tail', text: JSON.stringify(c.rendered, null, 2)}))]));
      }
      box.appendChild(certSection(row));
      box.appendChild(tailSection(g, id));
      box.appendChild(historySection(g, id));
    }
    // Four groups of buttons; what the collector cannot take is disabled
    // with the engine's reason.
    function actionButtons(row, detail) {
      var supports = detail.supports || {};
      var skip = {};
      skip[row.status === 'stopped' ? 'stop' : 'start'] = true;
      skip[row.upgrade ? 'upgrade' : 'cancel-upgrade'] = true;
      skip[row.pin ? 'pin' : 'unpin'] = true;
      skip[row.status === 'revoked' ? 'revoke' : 'reinstate'] = true;
      var wrap = el('div', {class: 'agents-actions'});
      ['Run', 'Version', 'Organize', 'Remove'].forEach(function (group) {
        var buttons = ACTIONS.filter(function (x) { return x[2] === group && !skip[x[0]]; }).map(function (x) {
          var s = supports[x[0]];
          var cannot = s && (s.state === 'unsupported' || s.state === 'skipped');
          return K.button(x[1], function () {
            actionForm(x[0], {ids: [row.id]}, 1, groupsKnown, function (job) {
              if (x[0] === 'forget') { location.hash = '#agents'; return; }
              clear(said).appendChild(el('p', null, 'Started. ', link('#agents/jobs/' + enc(job.id), 'The job', 'btn-plain')));
            });
          }, {kind: DANGER[x[0]] ? 'danger' : null, disabled: cannot, title: cannot ? s.message : null});
        });
        wrap.appendChild(el('div', {class: 'agents-action-group', role: 'group', 'aria-label': group},
          el('span', {class: 'muted', text: group}), buttons));
      });
      var said = el('div', {role: 'status'});
      wrap.appendChild(said);
      return wrap;
    }
    var groupsKnown = [];
    overview().then(function (o) { if (o.ok) groupsKnown = o.body.groups || []; });
    function certSection(row) {
      var wrap = el('div');
      overview().then(function (o) {
        if (!current(g)) return;
        var mode = o.ok ? o.body.certificates.mode : 'on';
        var text;
        if (mode === 'off') text = 'Client certificates are off (Settings): it is known by its secret alone.';
        else if (row.cert === 'revoked' || row.cert_revoked) text = 'Its client certificate was revoked: it is refused ' +
          'wherever it presents it, and no new one is issued until one is allowed.';
        else if (row.cert_expires) text = 'Its certificate expires ' + O.fmt.time(row.cert_expires) +
          '; renewed at a check-in 30 days before, or now with Rotate certificate.';
        else text = 'No client certificate yet: a collector of 1.3 or later gets one at its next check-in; an older ' +
          'collector sends no key for one.';
        wrap.appendChild(el('p', {text: text}));
        if (!writer()) return;
        var say = el('p', {class: 'muted', role: 'status'});
        wrap.appendChild(el('div', {class: 'actions'},
          K.button('Revoke certificate', function () {
            if (!window.confirm('Revoke the client certificate of ' + row.name + '?')) return;
            certAction('revoke', say);
          }, {kind: 'danger'}),
          K.button('Allow a new certificate', function () { certAction('allow', say); })));
        wrap.appendChild(say);
      });
      function certAction(action, say) {
        api('/api/agents/' + enc(row.id) + '/certificate/' + action, {method: 'POST', body: {}}).then(function (a) {
          if (!current(g)) return;
          say.textContent = a.ok ? (a.body.cert_revoked ? 'Its certificate is revoked.' : 'A new certificate may be issued.') :
            errorOf(a);
        });
      }
      return K.section('Certificate', wrap);
    }
  }

  // The history, 25 entries a page; the route comes with the fleet's detail.
  function historySection(g, id) {
    var box = el('div');
    var offset = 0;
    function load() {
      api('/api/agents/' + enc(id) + '/history?offset=' + offset + '&limit=25').then(function (a) {
        if (!current(g)) return;
        clear(box);
        if (!a.ok) { box.appendChild(el('p', {class: 'muted', text: a.status === 501 ? 'Its history is not kept on this engine yet.' : errorOf(a)})); return; }
        var entries = a.body.entries || [];
        if (!entries.length) { box.appendChild(el('p', {class: 'muted', text: 'Nothing happened to it yet.'})); return; }
        box.appendChild(K.timeline(entries.map(function (e) {
          return {time: e.at, state: e.state === 'failed' ? 'error' : e.state === 'done' ? 'ok' : '',
            text: e.what + (e.message ? ': ' + e.message : '') + (e.by ? ' (' + e.by + ')' : '')};
        })));
        box.appendChild(el('div', {class: 'actions'},
          K.button('Newer', function () { offset = Math.max(0, offset - 25); load(); }, {disabled: offset === 0}),
          K.button('Older', function () { offset += 25; load(); }, {disabled: offset + entries.length >= (a.body.total || 0)})));
      });
    }
    load();
    return K.section('History', box);
  }

  // The live tail: off until asked; then every 2 seconds after each answer.
  function tailSection(g, id) {
    var hint = el('p', {class: 'muted', text: 'The last events this collector sent, as this engine took them, and its ' +
      'own log. Nothing is kept while nobody watches.'});
    var state = el('span', {class: 'chip state-off', text: 'Off'});
    var events = el('pre', {class: 'agents-tail', 'aria-label': 'Events', tabindex: '0'});
    var log = el('pre', {class: 'agents-tail', 'aria-label': 'The collector\'s log', tabindex: '0'});
    var on = false, after = 0, hidden = 0, run = 0;
    var button = K.button('Start the live tail', toggle);
    function toggle() {
      on = !on;
      run++;
      state.textContent = on ? 'Watching' : 'Off';
      state.className = 'chip state-' + (on ? 'ok' : 'off');
      button.lastChild.textContent = on ? 'Stop the live tail' : 'Start the live tail';
      if (on) poll(run);
    }
    function keep(box, lines) {
      lines.forEach(function (l) { box.appendChild(el('div', {class: 'tail-line', text: l})); });
      while (box.childNodes.length > 200) box.removeChild(box.firstChild);
      box.scrollTop = box.scrollHeight;
    }
    function poll(mine) {
      api('/api/agents/' + enc(id) + '/tail?after=' + after).then(function (a) {
        if (!current(g) || !on || mine !== run) return;
        if (!a.ok) { hint.textContent = errorOf(a); toggle(); return; }
        var t = a.body;
        after = t.next || after;
        hidden += t.hidden || 0;
        keep(events, (t.events || []).map(function (e) {
          return new Date(e.time).toLocaleTimeString() + ' ' + (e.index || '-') + ' ' + (e.sourcetype || '-') + ' ' + e.text;
        }));
        keep(log, (t.log || []).map(function (l) { return l.text; }));
        var words = 'Watching since ' + O.fmt.time(t.since) + (t.node ? ' on ' + t.node : '') +
          '; the collector checks in every ' + (t.checkin_s || 5) + ' seconds while this is open. On a cluster, the ' +
          'engine this collector sends to keeps its tail.';
        if (hidden) words += ' ' + hidden + (hidden === 1 ? ' line' : ' lines') + ' from indexes you cannot read ' +
          (hidden === 1 ? 'is' : 'are') + ' left out.';
        hint.textContent = words;
        later(g, function () { if (on && mine === run) poll(mine); }, 2000);
      });
    }
    return K.section('Live tail', [el('div', {class: 'agents-agent-head'}, state, button), hint,
      el('div', {class: 'agents-tail-boxes'}, el('div', null, el('h3', {text: 'Events'}), events),
        el('div', null, el('h3', {text: 'Its log'}), log))]);
  }

  // ---- Groups tab ----
  function groupsView(body, g, editing) {
    overview().then(function (a) {
      if (!current(g)) return;
      if (!a.ok) { body.appendChild(errorCallout(a)); return; }
      var o = a.body;
      if (editing !== undefined) return groupEditor(body, g, o, editing);
      var list = o.groups || [];
      api('/api/agent-fleet?group=none&limit=1').then(function (f) {
        if (!current(g) || !f.ok || !f.body.total) return;
        body.insertBefore(K.callout('warn', plural(f.body.total, 'collector', 'collectors') + ' in no group. They ' +
          'enrolled, but no group\'s rules pick them, so they read nothing.'), body.firstChild);
      });
      var say = el('p', {class: 'muted', role: 'status'});
      body.appendChild(el('p', {class: 'muted', text: HELP.order}));
      if (writer()) body.appendChild(el('p', null, link('#agents/groups/new', 'New group', 'btn btn-primary')));
      body.appendChild(say);
      if (!list.length) {
        body.appendChild(K.emptyState('No groups yet', 'Collectors read nothing until a group picks them and gives ' +
          'them a configuration.'));
        return;
      }
      list.forEach(function (grp, i) {
        var m = grp.match || {};
        var picks = [].concat((m.names || []).map(function (n) { return 'name ' + n; }), (m.os || []),
          (m.tags || []).map(function (t) { return 'tag ' + t; }));
        var reads = (grp.configs || []).map(function (c) { return c.name + ' v' + c.version; });
        if ((grp.inputs || []).length) reads.push(plural(grp.inputs.length, 'own input', 'own inputs'));
        var card = el('div', {class: 'card agents-group'},
          el('div', {class: 'card-title', text: (i + 1) + '. ' + grp.name}),
          grp.description ? el('p', {text: grp.description}) : null,
          K.kvGrid([['Picks', picks.join(', ') || 'Every collector'], ['Reads', reads.join(', ') || 'nothing'],
            ['Settings', settingsSummary(grp.settings || {})]]),
          el('div', {class: 'actions'},
            link('#agents/groups/' + enc(grp.name), writer() ? 'Open' : 'Open', 'btn'),
            link('#agents?group=' + enc(grp.name), 'Its collectors', 'btn'),
            writer() && (o.builds || []).length ? K.button('Upgrade collectors', function () {
              upgradeForm(grp, o.builds[0].version);
            }) : null,
            writer() && i > 0 ? K.button('Move up', function () {
              var names = list.map(function (x) { return x.name; });
              names.splice(i - 1, 0, names.splice(i, 1)[0]);
              api('/api/agent-groups/order', {body: {names: names}}).then(function (r) {
                if (!current(g)) return;
                if (!r.ok) { say.textContent = errorOf(r); return; }
                stop();
                var g2 = gen;
                clear(body);
                groupsView(body, g2);
                body.appendChild(el('p', {role: 'status', text: 'Order saved; the first matching group\'s settings apply.'}));
              });
            }) : null));
        body.appendChild(card);
      });
    });
  }
  function upgradeForm(grp, version) {
    var batch = el('input', {type: 'number', min: '1', max: '100', value: '1'});
    var wait = el('input', {type: 'number', min: '0', max: '86400', value: '60'});
    var health = el('input', {type: 'number', min: '30', max: '3600', value: '120'});
    var events = el('input', {type: 'checkbox'});
    var say = el('div', {role: 'status'});
    var d = K.dialog({title: 'Upgrade the collectors of ' + grp.name, line: 'They take ' + version + ' in name order, ' +
      'a batch at a time; the next batch waits until every collector of the last passed its health check and the ' +
      'wait is over. Collectors already on ' + version + ', pinned, silent, or on a platform this engine has no ' +
      'build for are skipped.', body: [
      K.field('Batch', batch, 'How many collectors take the new build at once.'),
      K.field('Wait (seconds)', wait, 'The pause after a batch has passed, before the next starts.'),
      K.field('Health window (seconds)', health, 'How long an upgraded collector must keep checking in, with no new ' +
        'input failing and its configuration taken, to pass.'),
      el('label', {class: 'check'}, events, ' The health check needs events sent'), say,
      el('div', {class: 'actions'}, K.button('Start the upgrade', function () {
        var b = Number(batch.value), w = Number(wait.value), h = Number(health.value);
        if (!(b >= 1 && b <= 100 && w >= 0 && w <= 86400 && h >= 30 && h <= 3600)) {
          clear(say).appendChild(K.callout('error', 'Batch 1 to 100, wait 0 to 86400 seconds, health 30 to 3600 seconds.'));
          return;
        }
        var still = O.still();
        api('/api/agent-groups/' + enc(grp.name) + '/upgrade', {body: {batch: b, wait_s: w, health_s: h,
          require_events: events.checked}}).then(function (r) {
          if (!r.ok) { clear(say).appendChild(errorCallout(r)); return; }
          d.close();
          if (still()) location.hash = '#agents/rollouts';
        });
      }, {kind: 'primary'}), K.button('Close', function () { d.close(); }))]});
  }
  function settingsSummary(s) {
    var parts = [];
    if (s.checkin_s) parts.push('check-in every ' + s.checkin_s + ' s');
    if (s.cpu_percent) parts.push(s.cpu_percent + '% CPU');
    if (s.memory_mb) parts.push(s.memory_mb + ' MiB');
    if (s.events_per_s) parts.push(s.events_per_s + ' events/s');
    if (s.upgrade === 'auto') parts.push('upgrades on their own');
    if (s.require_cert) parts.push('certificate required');
    if (s.proxy) parts.push('proxy ' + s.proxy.mode);
    return parts.join(', ') || 'The defaults';
  }
  function lines(text) { return String(text || '').split(/[\n,]/).map(function (s) { return s.trim(); }).filter(Boolean); }
  function perLine(text) { return String(text || '').split(/\r?\n/).map(function (s) { return s.trim(); }).filter(Boolean); }

  var INPUT_TYPES = [['file', 'Files'], ['journald', 'systemd journal (Linux)'], ['wineventlog', 'Windows event logs']];
  var INPUT_ID = /^[a-z0-9][a-z0-9_.-]{0,62}$/;
  // One input of a group: its id, type, sourcetype, index, start and the
  // fields of its type. value() gives the input, or why it is not one.
  function inputEditor(input, may, remove) {
    function box(v, label) {
      var x = el('input', {type: 'text', value: v || '', 'aria-label': label});
      x.disabled = !may;
      return x;
    }
    function area(list, label) {
      var x = el('textarea', {rows: '2', 'aria-label': label});
      x.value = (list || []).join('\n');
      x.disabled = !may;
      return x;
    }
    var type = input.type || 'file';
    var words = (INPUT_TYPES.filter(function (t) { return t[0] === type; })[0] || [type, type])[1];
    var f = {id: box(input.id, 'Input id'), sourcetype: box(input.sourcetype, 'Sourcetype'), index: box(input.index, 'Index'),
      start: K.choice([['end', 'New lines only'], ['beginning', 'From the beginning']], input.start_at === 'beginning' ? 'beginning' : 'end')};
    f.start.disabled = !may;
    var fields = [K.field('Id', f.id), K.field('Sourcetype', f.sourcetype), K.field('Index', f.index)];
    if (type === 'file') {
      f.paths = area(input.paths, 'Paths');
      f.exclude = area(input.exclude, 'Leave out');
      f.multiline = box(input.multiline, 'Multiline start');
      fields.push(K.field('Paths', f.paths, 'One glob a line, ** for any depth.'), K.field('Leave out', f.exclude),
        K.field('Multiline start', f.multiline));
    } else if (type === 'journald') {
      f.units = area(input.units, 'Units');
      f.priority = box(input.priority, 'Priority up to');
      fields.push(K.field('Units', f.units), K.field('Priority up to', f.priority));
    } else if (type === 'wineventlog') {
      f.channels = area(input.channels, 'Channels');
      f.query = box(input.query, 'XPath filter');
      f.render = el('input', {type: 'checkbox', checked: !!input.render_message});
      f.render.disabled = !may;
      fields.push(K.field('Channels', f.channels), K.field('XPath filter', f.query),
        el('label', {class: 'check'}, f.render, ' Render each event\'s message text'));
    }
    fields.push(K.field('Start', f.start));
    var ed = {};
    ed.node = el('fieldset', {class: 'group agents-input'}, el('legend', {text: words}), fields,
      may ? K.button('Remove the input', function () { remove(ed); }, {kind: 'danger'}) : null);
    ed.value = function () {
      var id = f.id.value.trim();
      if (!INPUT_ID.test(id)) return 'An input\'s id is lower-case letters, digits, ".", "-" and "_", starting with a letter or digit.';
      // What this editor does not show is kept as it was.
      var out = JSON.parse(JSON.stringify(input));
      out.id = id;
      out.type = type;
      out.sourcetype = f.sourcetype.value.trim();
      out.index = f.index.value.trim();
      if (f.start.value === 'beginning') out.start_at = 'beginning'; else delete out.start_at;
      if (f.paths) { out.paths = perLine(f.paths.value); out.exclude = perLine(f.exclude.value); out.multiline = f.multiline.value.trim(); }
      if (f.units) { out.units = perLine(f.units.value); out.priority = f.priority.value.trim(); }
      if (f.channels) { out.channels = perLine(f.channels.value); out.query = f.query.value.trim(); out.render_message = f.render.checked; }
      return out;
    };
    return ed;
  }

  function groupEditor(body, g, o, name) {
    var isNew = name === 'new';
    var grp = isNew ? {match: {}, settings: {}, inputs: []} :
      (o.groups || []).filter(function (x) { return x.name === name; })[0];
    if (!grp) { body.appendChild(K.callout('error', 'no such group')); return; }
    var may = writer();
    var s = grp.settings || {}, m = grp.match || {};
    var f = {};
    function control(node) { if (!may) node.disabled = true; return node; }
    f.name = control(el('input', {type: 'text', value: isNew ? '' : grp.name, pattern: NAME.source, required: true,
      'aria-label': 'Name'}));
    if (!isNew) f.name.disabled = true;
    f.description = control(el('input', {type: 'text', value: grp.description || ''}));
    f.names = control(el('textarea', {rows: '3'}));
    f.names.value = (m.names || []).join('\n');
    f.tags = control(el('input', {type: 'text', value: (m.tags || []).join(', ')}));
    f.os = {};
    var osBoxes = [['linux', 'Linux'], ['windows', 'Windows'], ['darwin', 'macOS']].map(function (x) {
      f.os[x[0]] = control(el('input', {type: 'checkbox', checked: (m.os || []).indexOf(x[0]) >= 0}));
      return el('label', {class: 'check'}, f.os[x[0]], ' ' + x[1]);
    });
    function num(v, min, max, step, placeholder) {
      return control(el('input', {type: 'number', min: String(min), max: max ? String(max) : null, step: step || null,
        value: v ? String(v) : '', placeholder: placeholder}));
    }
    f.checkin = num(s.checkin_s, 10, 3600, null, '60');
    f.cpu = num(s.cpu_percent, 1, 400, '0.5', '5');
    f.memory = num(s.memory_mb, 16, 4096, null, '64');
    f.eps = num(s.events_per_s, 1, null, null, '2000');
    f.bps = num(s.bytes_per_s, 1, null, null, '2097152');
    f.indexes = control(el('input', {type: 'text', value: (s.indexes || []).join(', ')}));
    f.defaultIndex = control(el('input', {type: 'text', value: s.default_index || ''}));
    f.upgrade = control(K.choice([['manual', 'When an operator says'], ['auto', 'On their own']], s.upgrade || 'manual'));
    f.cert = control(el('input', {type: 'checkbox', checked: !!s.require_cert}));
    var mode = s.proxy ? s.proxy.mode : 'inherit';
    f.proxy = control(K.choice(PROXY_MODES.map(function (p) { return [p[0], p[1]]; }), mode));
    f.proxy.setAttribute('aria-label', 'How they reach the engine');
    f.proxyURL = control(el('input', {type: 'text', value: s.proxy && s.proxy.url ? s.proxy.url : '',
      placeholder: 'http://proxy.example:3128'}));
    var proxyHelp = el('span', {class: 'field-help'});
    var urlField = K.field('Proxy URL', f.proxyURL);
    function showProxy() {
      var p = PROXY_MODES.filter(function (x) { return x[0] === f.proxy.value; })[0];
      proxyHelp.textContent = p ? p[2] : '';
      urlField.hidden = f.proxy.value !== 'manual';
    }
    f.proxy.addEventListener('change', showProxy);
    showProxy();
    var inputsBox = el('div');
    var ownInputs = (grp.inputs || []).map(function (i) { return inputEditor(i, may, function (ed) {
      ownInputs.splice(ownInputs.indexOf(ed), 1);
      inputsBox.removeChild(ed.node);
    }); });
    ownInputs.forEach(function (ed) { inputsBox.appendChild(ed.node); });
    var addType = control(K.choice(INPUT_TYPES.map(function (t) { return [t[0], t[1]]; }), 'file'));
    addType.setAttribute('aria-label', 'The new input\'s type');
    var adder = may ? el('div', {class: 'actions'}, addType, K.button('Add an input', function () {
      var ed = inputEditor({id: '', type: addType.value}, true, function (x) {
        ownInputs.splice(ownInputs.indexOf(x), 1);
        inputsBox.removeChild(x.node);
      });
      ownInputs.push(ed);
      inputsBox.insertBefore(ed.node, adder);
    })) : null;
    if (adder) inputsBox.appendChild(adder);
    var say = el('div', {role: 'status'});
    var form = el('form', {class: 'agents-group-editor', novalidate: true},
      el('h2', {text: isNew ? 'New group' : 'Group ' + grp.name}),
      K.field('Name', f.name, isNew ? 'Lower-case letters, digits, "-" and "_". A group\'s name does not change.' :
        'A group\'s name does not change.'),
      K.field('Description', f.description),
      K.fieldset('Which collectors', [el('p', {class: 'muted', text: HELP.rules}),
        K.field('Collector names', f.names, 'Shell globs, one a line (web-*).'),
        K.field('Tags', f.tags, 'Separated by commas; a collector must carry all of them.'),
        el('div', {class: 'field'}, el('span', {class: 'field-label', text: 'Systems'}), osBoxes)]),
      K.fieldset('What they read', [
        el('p', {text: (grp.configs || []).length ? 'Configurations: ' + grp.configs.map(function (c) {
          return c.name + ' v' + c.version; }).join(', ') : 'No configuration is deployed to this group.'}),
        link('#agents/configs', 'Configurations', 'btn-plain'),
        el('h3', {text: 'Its own inputs'}), inputsBox]),
      K.fieldset('Budgets', [K.field('Check-in every (seconds)', f.checkin, HELP.checkin),
        K.field('CPU (percent of a core)', f.cpu, HELP.cpu), K.field('Memory (MiB)', f.memory, HELP.memory),
        K.field('Events a second', f.eps, HELP.eps), K.field('Bytes a second', f.bps, HELP.bps)]),
      K.fieldset('Indexes', [K.field('Indexes they may write', f.indexes, HELP.indexes),
        K.field('Default index', f.defaultIndex, HELP.defaultIndex)]),
      K.field('Upgrades', f.upgrade, HELP.upgrades),
      el('label', {class: 'check'}, f.cert, ' Require a client certificate'),
      el('p', {class: 'field-help', text: HELP.certificate}),
      K.fieldset('Proxy', [el('p', {class: 'muted', text: HELP.proxy}), K.field('How they reach the engine', f.proxy),
        proxyHelp, urlField]),
      say);
    if (may) {
      form.appendChild(el('div', {class: 'actions'},
        K.button('Save', null, {type: 'submit', kind: 'primary'}),
        !isNew ? K.button('Delete group', function () {
          if (!window.confirm('Delete the group ' + grp.name + '? Its collectors stop reading its inputs and ' +
            'configurations at their next check-in; collectors moved to it go back to the rules.')) return;
          var still = O.still();
          api('/api/agent-groups/' + enc(grp.name), {method: 'DELETE'}).then(function (a) {
            if (!current(g) || !still()) return;
            if (!a.ok) { clear(say).appendChild(errorCallout(a)); return; }
            location.hash = '#agents/groups';
          });
        }, {kind: 'danger'}) : null,
        link('#agents/groups', 'Back', 'btn')));
    } else {
      form.appendChild(el('div', {class: 'actions'}, link('#agents/groups', 'Back', 'btn')));
    }
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (!may) return;
      var target = isNew ? f.name.value.trim() : grp.name;
      if (!NAME.test(target)) { clear(say).appendChild(K.callout('error', 'A group\'s name is lower-case letters, ' +
        'digits, "-" and "_", starting with a letter or digit.')); return; }
      var settings = {checkin_s: Number(f.checkin.value) || 0, cpu_percent: Number(f.cpu.value) || 0,
        memory_mb: Number(f.memory.value) || 0, events_per_s: Number(f.eps.value) || 0,
        bytes_per_s: Number(f.bps.value) || 0, indexes: lines(f.indexes.value), default_index: f.defaultIndex.value.trim(),
        upgrade: f.upgrade.value, require_cert: f.cert.checked};
      ['max_open_files', 'max_line_bytes'].forEach(function (k) { if (s[k]) settings[k] = s[k]; });
      var pm = f.proxy.value;
      if (pm === 'manual') settings.proxy = {mode: 'manual', url: f.proxyURL.value.trim()};
      else if (pm !== 'inherit') settings.proxy = {mode: pm};
      var before = s.proxy ? s.proxy.mode + ' ' + (s.proxy.url || '') : '';
      var after = settings.proxy ? settings.proxy.mode + ' ' + (settings.proxy.url || '') : '';
      if (!isNew && before !== after && !window.confirm('Change how ' + grp.name + '\'s collectors reach the engine? ' +
        'Each one that cannot connect through the new setting goes back to the last setting that worked, on its own, ' +
        'within about five minutes.')) return;
      var os = Object.keys(f.os).filter(function (k) { return f.os[k].checked; });
      var inputs = [];
      for (var n = 0; n < ownInputs.length; n++) {
        var got = ownInputs[n].value();
        if (typeof got === 'string') { clear(say).appendChild(K.callout('error', got)); return; }
        inputs.push(got);
      }
      var sent = {description: f.description.value.trim(), match: {names: perLine(f.names.value), tags: lines(f.tags.value), os: os},
        inputs: inputs, settings: settings};
      // The address changes before the next view is drawn: the generation
      // alone would let a late answer rewrite it back to this group.
      var still = O.still();
      api('/api/agent-groups/' + enc(target), {method: 'PUT', body: sent}).then(function (a) {
        if (!current(g) || !still()) return;
        clear(say);
        if (!a.ok) { say.appendChild(errorCallout(a)); return; }
        var words = 'Saved ' + a.body.group.name + '; its collectors take it at their next check-in.';
        if (a.body.proxy_agents !== undefined) words += ' The proxy setting reaches ' + a.body.proxy_agents +
          ' collectors (those that take their settings from this group); each falls back on its own if it cannot ' +
          'connect through it.';
        say.appendChild(K.callout('ok', words));
        grp = a.body.group;
        s = grp.settings || {};
        if (isNew) history.replaceState(null, '', '#agents/groups/' + enc(grp.name));
      });
    });
    body.appendChild(form);
  }

  // ---- Rollouts tab ----
  var ROLLOUT_WORDS = {running: 'Running', paused: 'Waiting for you', done: 'Done', halted: 'Halted',
    rolled_back: 'Rolled back', 'rolled-back': 'Rolled back', stopped: 'Stopped'};
  function rolloutsView(body, g) {
    overview().then(function (a) {
      if (!current(g)) return;
      if (!a.ok) { body.appendChild(errorCallout(a)); return; }
      var cfg = a.body.config_rollouts || [], up = a.body.rollouts || [];
      var live = cfg.concat(up).filter(function (r) { return r.state === 'running' || r.state === 'paused'; });
      body.appendChild(el('div', {class: 'cards'}, tile('Running now', String(live.length), live.length ? 'info' : 'ok'),
        tile('Configuration rollouts', String(cfg.length)), tile('Collector upgrades', String(up.length))));
      var say = el('div', {role: 'status'});
      body.appendChild(say);
      function act(path, again) {
        api(path, {method: 'POST', body: {}}).then(function (r) {
          if (!current(g)) return;
          if (!r.ok) { clear(say).appendChild(errorCallout(r)); return; }
          again();
        });
      }
      function redraw() { stop(); var g2 = gen; clear(body); rolloutsView(body, g2); }
      body.appendChild(K.section('Configuration rollouts', cfg.length ? cfg.slice(0, 15).map(function (r) {
        var counts = {};
        (r.agents || []).forEach(function (x) { counts[x.state] = (counts[x.state] || 0) + 1; });
        var buttons = [];
        if (writer() && r.state === 'paused') {
          buttons.push(K.button('Continue to the rest', function () {
            act('/api/agent-config-rollouts/' + enc(r.id) + '/continue', redraw);
          }, {kind: 'primary'}));
        }
        if (writer() && (r.state === 'running' || r.state === 'paused')) {
          buttons.push(K.button('Roll back', function () {
            if (!window.confirm('Roll back? Every collector of ' + r.group + ' goes back to ' +
              (r.from ? r.config + ' v' + r.from : 'running nothing of ' + r.config) + '.')) return;
            act('/api/agent-config-rollouts/' + enc(r.id) + '/rollback', redraw);
          }, {kind: 'danger'}));
        }
        return el('div', {class: 'card agents-rollout'}, el('div', {class: 'card-title', text: r.from ?
          r.config + ' v' + r.from + ' → v' + r.to + ' on ' + r.group :
          r.config + ' v' + r.to + ' on ' + r.group + ', its first version'}),
          K.chip(r.state === 'done' ? 'ok' : r.state === 'running' ? 'info' : 'warn', ROLLOUT_WORDS[r.state] || r.state),
          el('p', {class: 'muted', text: (r.by ? 'Started by ' + r.by + '. ' : '') + 'Stage ' + r.stage + '. Failures ' +
            r.failures + (r.options && r.options.max_failures !== undefined ? ' of ' + r.options.max_failures + ' allowed' : '') +
            '. ' + Object.keys(counts).map(function (k) { return counts[k] + ' ' + k; }).join(', ')}),
          r.why ? el('p', {class: 'muted', text: r.why}) : null, el('div', {class: 'actions'}, buttons));
      }) : el('p', {class: 'muted', text: 'No configuration rollout yet.'})));
      body.appendChild(K.section('Collector upgrades', up.length ? up.slice(0, 10).map(function (r) {
        var counts = {};
        (r.agents || []).forEach(function (x) { counts[x.state] = (counts[x.state] || 0) + 1; });
        return el('div', {class: 'card agents-rollout'}, el('div', {class: 'card-title', text: r.group + ' to ' + r.version}),
          K.chip(r.state === 'done' ? 'ok' : r.state === 'running' ? 'info' : 'warn', ROLLOUT_WORDS[r.state] || r.state),
          el('p', {class: 'muted', text: plural((r.agents || []).length, 'collector', 'collectors') + ', batches of ' +
            ((r.options && r.options.batch) || 1) + '. ' + Object.keys(counts).map(function (k) {
              return counts[k] + ' ' + k; }).join(', ')}),
          writer() && r.state === 'running' ? K.button('Stop', function () {
            if (!window.confirm('Stop the upgrade of ' + r.group + '? Collectors already upgraded stay; the ones ' +
              'offered the build and not upgraded yet are not offered it any more.')) return;
            act('/api/agent-rollouts/' + enc(r.id) + '/stop', redraw);
          }, {kind: 'danger'}) : null);
      }) : el('p', {class: 'muted', text: 'No collector upgrade yet.'})));
      if (live.length) later(g, function () { clear(body); rolloutsView(body, g); }, 10000);
    });
  }

  // ---- Jobs tab ----
  function jobView(body, g, id) {
    body.appendChild(el('p', null, link('#agents/jobs', 'Every job', 'btn-plain')));
    var box = el('div');
    body.appendChild(box);
    var state = '';
    function load() {
      var q = state ? '?state=' + enc(state) : '';
      api('/api/agent-actions/' + enc(id) + q).then(function (a) {
        if (!current(g)) return;
        clear(box);
        if (!a.ok) { box.appendChild(errorCallout(a)); return; }
        var j = a.body.job, counts = j.counts || {};
        box.appendChild(el('h2', {text: j.kind + ': ' + (j.selection || '')}));
        box.appendChild(K.kvGrid([['By', j.by || ''], ['Started', O.fmt.time(j.created)], ['State', j.state]]));
        box.appendChild(K.stackedBar(Object.keys(counts).map(function (k) { return {label: k, value: counts[k]}; })));
        var chips = el('div', {class: 'agents-chips'});
        Object.keys(counts).forEach(function (k) {
          if (!counts[k]) return;
          chips.appendChild(el('button', {type: 'button', class: 'chip-button', 'aria-pressed': String(state === k),
            onclick: function () { state = state === k ? '' : k; load(); }}, K.chip(JOB_STATES[k] || 'off', k), ' ' + counts[k]));
        });
        box.appendChild(chips);
        box.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Collector', 'State', 'What happened']
          .map(function (c) { return el('th', {scope: 'col', text: c}); }))),
          el('tbody', null, (j.agents || []).map(function (x) {
            return el('tr', null, el('td', null, el('a', {href: '#agents/agent/' + enc(x.id), text: x.name})),
              el('td', null, K.chip(JOB_STATES[x.state] || 'off', x.state)), el('td', {text: x.message || ''}));
          }))));
        if (j.state === 'running') {
          if (writer()) {
            box.appendChild(K.button('Cancel', function () {
              if (!window.confirm('Cancel what this job has not done? Collectors still queued or waiting are not ' +
                'asked any more; an action a collector already has may still be done.')) return;
              api('/api/agent-actions/' + enc(id) + '/cancel', {method: 'POST', body: {}}).then(function (r) {
                if (!current(g)) return;
                if (!r.ok) { box.insertBefore(errorCallout(r), box.firstChild); return; }
                load();
              });
            }, {kind: 'danger'}));
          }
          later(g, load, 3000);
        }
      });
    }
    load();
  }

  function jobsView(body, g) {
    body.appendChild(el('p', {class: 'muted', text: 'Every action on collectors is a job, kept with each collector\'s ' +
      'outcome (the last 100 jobs). Actions the engine does itself are done at once; the collectors\' own wait for ' +
      'their next check-in.'}));
    var box = el('div');
    body.appendChild(box);
    api('/api/agent-actions').then(function (a) {
      if (!current(g)) return;
      if (!a.ok) { box.appendChild(errorCallout(a)); return; }
      var jobs = a.body.jobs || [];
      if (!jobs.length) { box.appendChild(K.emptyState('No jobs yet', 'Actions on collectors show here.')); return; }
      box.appendChild(K.timeline(jobs.map(function (j) {
        return {time: j.created, state: j.state === 'done' ? 'ok' : j.state === 'running' ? 'info' : 'warn',
          text: j.kind + ': ' + (j.selection || '') + ' (' + j.state + ')'};
      })));
      box.appendChild(el('ul', {class: 'agents-job-links'}, jobs.map(function (j) {
        return el('li', null, link('#agents/jobs/' + enc(j.id), j.kind + ' ' + j.id, 'btn-plain'));
      })));
      if (jobs.some(function (j) { return j.state === 'running'; })) later(g, function () { clear(body); jobsView(body, g); }, 5000);
    });
  }

  // ---- Settings tab ----
  function settingsView(body, g, note) {
    overview().then(function (a) {
      if (!current(g)) return;
      if (!a.ok) { body.appendChild(errorCallout(a)); return; }
      var o = a.body, on = o.certificates.mode !== 'off';
      if (note) body.appendChild(K.callout('ok', note));
      body.appendChild(el('div', {class: 'cards'},
        o.ready ? tile('Collectors\' input', 'Taking events', 'ok', 'Their events go to the loopback HEC input orvanel-agents.') :
          tile('Collectors\' input', 'Not ready', 'warn', o.setup || ''),
        tile('Client certificates', on ? 'Issued and checked' : 'Off', on ? 'ok' : 'off',
          on ? 'Each collector also proves who it is with a certificate.' : 'Collectors are known by their secret alone.'),
        tile('Collector CA', on && o.certificates.ca_expires ? 'Until ' + O.fmt.time(o.certificates.ca_expires) : '-', null,
          'This engine\'s own, shared by every engine of a cluster.')));
      var setup = el('div');
      if (o.ready) {
        setup.appendChild(el('p', {text: 'Collectors are set up: the engine forwards their events to its loopback HEC ' +
          'input, orvanel-agents, and Vector answers on it.'}));
      } else {
        setup.appendChild(el('p', {text: 'Collectors are not ready: ' + (o.setup || '')}));
        if (writer()) {
          var say = el('p', {role: 'status'});
          var b = K.button('Set up', function () {
            b.disabled = true;
            say.textContent = 'Setting up: making the collectors\' input and applying Vector...';
            api('/api/agents/setup', {method: 'POST', body: {}}).then(function (r) {
              if (!current(g)) return;
              b.disabled = false;
              if (!r.ok) { say.textContent = errorOf(r); return; }
              // Stored but not taking events: that alone is the state shown.
              if (r.body.ok === false) { say.textContent = 'Not set up yet: ' + r.body.error; return; }
              var words = 'Collectors are set up' + (r.body.created ? '' : ' (the input was there)') +
                ' on 127.0.0.1:' + r.body.port + ' (Vector\'s side ' + r.body.vector_port + '); ';
              if (r.body.reload === 'reloaded') words += 'Vector reloaded with it';
              else if (r.body.health === 'ok') words += 'Vector is healthy';
              else words += 'Vector could not be asked whether it reloaded';
              stop();
              var g2 = gen;
              clear(body);
              settingsView(body, g2, words);
            });
          }, {kind: 'primary'});
          setup.appendChild(b);
          setup.appendChild(say);
        }
        setup.appendChild(el('p', {class: 'muted', text: 'Setting up adds a loopback event-collector input, ' +
          'orvanel-agents, that the engine forwards the collectors\' events to, and applies Vector.'}));
      }
      body.appendChild(K.section('Set up', setup));
      var enc2 = el('div');
      var servers = (o.download && o.download.servers) || [];
      var tls = servers.length ? servers.some(function (u) { return /^https:/i.test(u); }) : location.protocol === 'https:';
      enc2.appendChild(el('p', {class: 'agents-transport', text: tls ?
        'Collectors send to this engine over HTTPS (TLS 1.2 or later) and check its certificate against the CA they ' +
        'were installed with.' :
        'This engine serves plain HTTP, so only a collector on this machine can send to it (over loopback, where no ' +
        'key crosses a network). For collectors on other machines, start the engine with --tls-cert and --tls-key, ' +
        'or install it: they then send over HTTPS (TLS 1.2 or later) and check its certificate. A collector enrolled ' +
        'over plain HTTP keeps the engine\'s http:// address; after the move to HTTPS it is refused (its log says ' +
        'this engine serves HTTPS on this port), so enroll it again from the new install line.'}));
      enc2.appendChild(el('p', {text: on ? 'Each collector also proves who it is with a client certificate from this ' +
        'engine\'s collector CA: issued at enrollment, valid 90 days and renewed at a check-in 30 days before it ' +
        'expires, or at once with Rotate certificate. A group can require one; a collector without it is then refused.' :
        'Client certificates are off, for an engine behind a proxy that ends TLS: collectors carry their secret alone, ' +
        'no certificate is issued or checked, and a group\'s requirement is not enforced.'}));
      if (writer()) {
        var said = el('p', {role: 'status'});
        enc2.appendChild(K.segmented([['on', 'On'], ['off', 'Off']], on ? 'on' : 'off', function (v) {
          if (v === 'off' && !window.confirm('Turn client certificates off? Collectors are then known by their secret ' +
            'alone, and groups that require a certificate stop enforcing it.')) { stop(); var g3 = gen; clear(body); settingsView(body, g3); return; }
          api('/api/agent-settings', {method: 'PUT', body: {client_certs: v}}).then(function (r) {
            if (!current(g)) return;
            if (!r.ok) { said.textContent = errorOf(r); return; }
            stop();
            var g4 = gen;
            clear(body);
            settingsView(body, g4, 'Client certificates are ' + v + '.');
          });
        }));
        enc2.appendChild(said);
      }
      body.appendChild(K.section('Encryption', enc2));
    });
  }

  // ---- Configurations tab: the configuration pages' own ----
  function configsView(body, g, fragment) {
    if (O.agentConfigs) return O.agentConfigs.route(fragment, body);
    body.appendChild(K.emptyState('Configurations', 'What each group reads is a versioned configuration, made and ' +
      'rolled out from its own page.', null));
  }

  var shared = {
    STATUS: STATUS, statusChip: statusChip, tile: tile, overview: overview, errorOf: errorOf,
    errorCallout: errorCallout, shQuote: shQuote, psQuote: psQuote, proxyURL: proxyURL, older: older,
    writer: writer, later: function (g, fn, ms) { later(g, fn, ms); }, current: current
  };
  window.OrvanelAgents = shared;

  function render(section, fragment) {
    stop();
    var g = gen;
    var rest = String(fragment || 'agents').replace(/^agents/, '');
    var query = '';
    var q = rest.indexOf('?');
    if (q >= 0) { query = rest.slice(q + 1); rest = rest.slice(0, q); }
    var parts = rest.replace(/^\//, '').split('/').map(function (p) {
      try { return decodeURIComponent(p); } catch (e) { return p; }
    });
    var tab = parts[0] || '';
    if (tab === 'agent') tab = '';
    var body = frame(section, TABS.some(function (t) { return t[0] === tab; }) ? tab : '');
    if (parts[0] === 'agent' && parts[1]) return agentView(body, g, parts[1]);
    if (tab === 'enroll') {
      if (window.OrvanelAgentEnroll) return window.OrvanelAgentEnroll.render(body, g, shared);
      return;
    }
    if (tab === 'groups') return groupsView(body, g, parts[1]);
    if (tab === 'configs') return configsView(body, g, String(fragment || ''));
    if (tab === 'rollouts') return rolloutsView(body, g);
    if (tab === 'jobs') return parts[1] ? jobView(body, g, parts[1]) : jobsView(body, g);
    if (tab === 'settings') return settingsView(body, g);
    return fleetView(body, g, query);
  }

  O.registerPage('agents', {
    route: function (fragment, section) { render(section, fragment); },
    teardown: stop
  });
})();
