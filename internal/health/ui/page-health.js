// The Health page: one verdict, six cards of where the host stands against
// its size and the resource guard's marks, the services with their logs and
// restart, the running searches, ingest and every check. It reads
// GET /api/health/report every 30 seconds while shown; the Service page
// (page-service.js) shares its service actions through O.health.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var state = {timer: null, section: null, report: null};
  var LEVEL = {ok: 'Normal', warn: 'Busy', error: 'High'};

  function pct(n) { return (Math.round(n * 10) / 10) + '%'; }
  function bytes(n) { return O.fmt.bytes(n || 0); }
  function stamp(t) {
    var d = new Date(t);
    if (isNaN(d) || d.getUTCFullYear() < 2) return '';
    return d.toLocaleTimeString('en-GB', {hour12: false});
  }
  // A table whose cells carry their column's name, so that narrow screens
  // can show each row as a list.
  function grid(columns, rows) {
    return el('table', {class: 'table health-table'},
      el('thead', null, el('tr', null, columns.map(function (c) { return el('th', {text: c}); }))),
      el('tbody', null, rows.map(function (r) {
        return el('tr', null, columns.map(function (c, i) {
          var v = r[i];
          var empty = v === null || v === undefined || v === '';
          return el('td', {'data-label': c, class: empty ? 'empty' : null},
            v instanceof Node ? v : String(empty ? '' : v));
        }));
      })));
  }
  function validTime(t) { var d = new Date(t); return !isNaN(d) && d.getUTCFullYear() > 1; }

  // ---- the figures, judged ----
  function levelOf(value, marks) {
    if (value === null || value === undefined) return null;
    if (value >= marks.critical) return 'error';
    if (value >= marks.warn) return 'warn';
    return 'ok';
  }
  function guardLevel(word) { return {ok: 'ok', warning: 'warn', critical: 'error'}[word] || null; }
  function resource(g, kind) {
    var list = (g.resources || []).filter(function (r) { return r.kind === kind && !r.error; });
    list.sort(function (a, b) { return b.pct - a.pct; });
    return list[0] || null;
  }

  // Each card: title, value text, level, detail and the reason it gives the
  // verdict ({state, text}) when it has one.
  function cpuCard(rep) {
    var s = rep.system || {};
    var value = s.cpu_pct, fromLoad = false;
    if (value === undefined && s.cpus > 0) { value = Math.min(100, s.load1 * 100 / s.cpus); fromLoad = true; }
    if (value === undefined) return {id: 'cpu', title: 'CPU', value: 'Not known', level: 'info', detail: 'Neither the processor counters nor the load average could be read.'};
    var lv = levelOf(value, {warn: 70, critical: 90});
    var detail = (fromLoad ? 'from the load average (' + s.load1 + ' on ' + s.cpus + ' processors)' : s.cpus + ' processors busy') + '; busy from 70%, high from 90%.';
    var reason = lv === 'error' ? {state: 'warn', text: 'CPU is high: searches wait for the processors.'} : null;
    return {id: 'cpu', title: 'CPU', value: pct(value), level: lv, shown: lv === 'error' ? 'warn' : lv === 'warn' ? 'info' : 'ok', detail: detail, reason: reason};
  }
  function guardNote(g, kind) {
    if (!g.running) return ' These are the default marks: the resource guard is not running.';
    if (g.off) return ' The guard only watches.';
    var action = kind === 'memory' ? g.memory_action : g.disk_action;
    return action === 'shed' ? ' At critical the guard stops the heaviest searches.' : ' At critical the guard holds new events back.';
  }
  function memoryCard(rep, g) {
    var r = resource(g, 'memory'), s = rep.system || {};
    var value, detail;
    if (r) {
      value = r.pct;
      detail = bytes(r.free) + ' free of ' + bytes(r.total) + '.';
      if (r.clickhouse_pct) detail += ' ClickHouse uses ' + pct(r.clickhouse_pct) + ' of its limit' + (r.clickhouse_pct > (r.host_pct || 0) ? ', the share shown.' : '.');
    } else if (s.ram_total > 0) {
      value = (s.ram_total - s.ram_available) * 100 / s.ram_total;
      detail = bytes(s.ram_available) + ' available of ' + bytes(s.ram_total) + '.';
    }
    if (value === undefined) return {id: 'memory', title: 'Memory', value: 'Not known', level: 'info', detail: ''};
    var lv = (r && guardLevel(r.level)) || levelOf(value, g.memory);
    detail += guardNote(g, 'memory');
    var reason = lv === 'error' ? {state: 'error', text: 'Memory is high.'} : lv === 'warn' ? {state: 'warn', text: 'Memory is busy.'} : null;
    return {id: 'memory', title: 'Memory', value: pct(value), level: lv, detail: detail, reason: reason, explains: 'resource guard'};
  }
  function diskCard(rep, g) {
    var r = resource(g, 'disk'), s = rep.system || {};
    var value, detail, reason = null;
    if (r) {
      value = r.pct;
      detail = r.name + ': ' + bytes(r.free) + ' free of ' + bytes(r.total) + '.';
    } else if (s.disk_total > 0) {
      value = (s.disk_total - s.disk_free) * 100 / s.disk_total;
      detail = bytes(s.disk_free) + ' free of ' + bytes(s.disk_total) + '.';
    }
    if (value === undefined) return {id: 'disk', title: 'Disk', value: 'Not known', level: 'info', detail: ''};
    var lv = (r && guardLevel(r.level)) || levelOf(value, g.disk);
    if (lv === 'error') reason = {state: 'error', text: 'The disk is nearly full.'};
    else if (lv === 'warn') reason = {state: 'warn', text: 'The disk is filling.'};
    if (r && r.full_in_min !== undefined && r.full_in_min < 24 * 60) {
      detail += ' Full in about ' + (r.full_in_min < 120 ? Math.round(r.full_in_min) + ' minutes' : Math.round(r.full_in_min / 60) + ' hours') + '.';
      if (r.full_in_min < 6 * 60) { reason = {state: 'error', text: 'The disk fills fast.'}; if (lv === 'ok') lv = 'warn'; }
    }
    if (r && !r.headroom) {
      detail += ' ClickHouse may not find room to merge.';
      if (!reason) reason = {state: 'warn', text: 'The disk has no headroom for merges.'};
      if (lv === 'ok') lv = 'warn';
    }
    detail += guardNote(g, 'disk');
    return {id: 'disk', title: 'Disk', value: pct(value), level: lv, detail: detail, reason: reason, explains: 'resource guard'};
  }
  function silentInputs(rep) {
    return ((rep.ingest || {}).by_input || []).filter(function (i) { return i.status === 'silent'; });
  }
  function ingestCard(rep, g) {
    var ing = rep.ingest || {};
    var silent = silentInputs(rep);
    var word = 'Flowing', lv = 'ok', reason = null, explains = null;
    if (g.halted) { word = 'Held back'; lv = 'error'; reason = {state: 'error', text: 'New events are held back.'}; }
    else if (silent.length) {
      word = 'Silent input'; lv = 'warn'; explains = 'inputs';
      reason = {state: 'warn', text: 'Silent input: ' + silent.map(function (i) { return i.name; }).join(', ') + '.'};
    } else if (!ing.last_24h) { word = 'No data yet'; lv = 'info'; }
    return {id: 'ingest', title: 'Ingest', value: word, level: lv, shown: lv,
      detail: O.fmt.num(ing.last_hour || 0) + ' events in the last hour, ' + O.fmt.num(ing.last_24h || 0) + ' in the last day.',
      reason: reason, explains: explains};
  }
  function searchCard(rep) {
    var s = rep.searches || {};
    var used = s.running || 0, slots = s.concurrency || 0;
    var word = 'Room', lv = 'ok', reason = null;
    if (slots > 0 && used >= slots) { word = 'Full'; lv = 'warn'; reason = {state: 'warn', text: 'Every search slot is in use.'}; }
    else if (slots > 0 && used >= slots * 0.75) { word = 'Busy'; lv = 'info'; }
    return {id: 'search', title: 'Search', value: word, level: lv, shown: lv, detail: used + ' of ' + slots + ' slots in use.', reason: reason};
  }
  function clickhouseCard(rep, g) {
    var c = rep.clickhouse || {};
    var svc = (rep.services || []).filter(function (s) { return s.name === 'clickhouse'; })[0];
    var check = (rep.checks || []).filter(function (k) { return k.name === 'clickhouse errors'; })[0];
    if (c.error) return {id: 'clickhouse', title: 'ClickHouse', value: 'Not answering', level: 'error', shown: 'error', detail: c.error, reason: {state: 'error', text: 'ClickHouse is not answering.'}};
    if (svc && svc.state && svc.state !== 'active') return {id: 'clickhouse', title: 'ClickHouse', value: svc.state, level: 'error', shown: 'error', detail: 'The clickhouse service is ' + svc.state + '.', reason: {state: 'error', text: 'The clickhouse service is ' + svc.state + '.'}};
    var use = c.memory_limit > 0 ? c.memory_used * 100 / c.memory_limit : null;
    var lv = use === null ? 'ok' : levelOf(use, g.memory);
    var detail = O.fmt.num(c.rows) + ' rows in ' + O.fmt.num(c.parts) + ' parts, ' + bytes(c.bytes) + ' on disk' +
      (c.bytes > 0 ? ' (' + (c.uncompressed / c.bytes).toFixed(1) + 'x compressed).' : '.');
    var reason = null, value = use === null ? 'Answering' : pct(use) + ' of its memory';
    if (check && (check.status === 'warn' || check.status === 'fail')) { value = 'Errors'; lv = 'warn'; reason = {state: 'warn', text: 'ClickHouse reports errors.'}; }
    return {id: 'clickhouse', title: 'ClickHouse', value: value, level: lv, detail: detail, reason: reason, explains: 'clickhouse errors'};
  }

  function allCards(rep) {
    var g = rep.guard || {disk: {warn: 80, critical: 90}, memory: {warn: 85, critical: 95}};
    return [cpuCard(rep), memoryCard(rep, g), diskCard(rep, g), ingestCard(rep, g), searchCard(rep), clickhouseCard(rep, g)];
  }

  // ---- the verdict ----
  function verdict(rep, cards) {
    var reasons = [];
    var explained = {};
    cards.forEach(function (c) {
      if (!c.reason) return;
      reasons.push({state: c.reason.state, text: c.reason.text, target: 'health-card-' + c.id});
      if (c.explains) explained[c.explains] = true;
    });
    (rep.checks || []).forEach(function (k) {
      if ((k.status === 'fail' || k.status === 'warn') && !explained[k.name]) {
        reasons.push({state: k.status === 'fail' ? 'error' : 'warn', text: k.name + ': ' + k.message, target: 'health-checks'});
      }
    });
    reasons.sort(function (a, b) { return (a.state === 'error' ? 0 : 1) - (b.state === 'error' ? 0 : 1); });
    var problems = reasons.filter(function (r) { return r.state === 'error'; }).length;
    var looks = reasons.length - problems;
    var word, st, line;
    if (problems || rep.status === 'fail') { word = 'Problem'; st = 'error'; }
    else if (looks || rep.status === 'warn') { word = 'Needs a look'; st = 'warn'; }
    else { word = 'All good'; st = 'ok'; }
    if (st === 'ok') line = 'Every check passes and every figure is in its normal range for this host.';
    else {
      line = (problems ? problems + (problems === 1 ? ' problem' : ' problems') : '') +
        (problems && looks ? ' and ' : '') + (looks ? looks + (looks === 1 ? ' thing' : ' things') + ' to look at' : '') +
        (problems ? ': something is failing or held back.' : '; nothing has stopped.');
      if (!problems && !looks) line = 'A check says so; nothing has stopped.';
    }
    var list = el('ul', {class: 'health-reasons'});
    reasons.slice(0, 5).forEach(function (r) {
      list.appendChild(el('li', null, K.chip(r.state), ' ', r.text, ' ',
        el('a', {href: '#health', class: 'health-show', text: 'Show', onclick: function (ev) {
          ev.preventDefault();
          var n = document.getElementById(r.target);
          if (n) n.scrollIntoView();
        }})));
    });
    if (reasons.length > 5) {
      list.appendChild(el('li', null, 'And ' + (reasons.length - 5) + ' more under ',
        el('a', {href: '#health', text: 'Checks', onclick: function (ev) { ev.preventDefault(); document.getElementById('health-checks').scrollIntoView(); }})));
    }
    return el('section', {class: 'health-verdict state-' + st, id: 'health-verdict'},
      el('div', {class: 'health-verdict-icon'}, K.icon(st)),
      el('div', null, el('h2', {text: 'Overall'}), el('p', {class: 'health-verdict-word', id: 'health-verdict-word', text: word}),
        el('p', {text: line}), list));
  }

  function notices(rep) {
    var g = rep.guard || {};
    var out = [];
    if (g.halted) out.push(K.callout('error', 'New events are held back. ' + (g.reason || '') + (g.since ? ' Since ' + stamp(g.since) + '.' : '')));
    else if (g.shedding) out.push(K.callout('error', 'Memory is critical. The heaviest searches are being stopped.'));
    if (!rep.installed) out.push(K.callout('info', 'Service control is off here: this host was not set up by orvanel install.'));
    else if (rep.helper_error) out.push(K.callout('warn', 'Service control is unavailable. ' + rep.helper_error));
    return out;
  }

  function cardNode(c) {
    var shown = c.shown || c.level;
    var word = c.level === 'info' ? '' : LEVEL[c.level] || '';
    var node = K.statusCard(c.title, c.value, shown, (word ? word + '. ' : '') + c.detail);
    node.id = 'health-card-' + c.id;
    return node;
  }

  // ---- services, shared with the Service page ----
  function openLogs(name) {
    var pre = el('pre', {class: 'health-logs', text: 'Loading…'});
    K.dialog({title: name + ': last 200 journal lines', body: [pre, el('div', {class: 'actions'}, K.button('Close', function () { K.closeDialog(); }))], width: 900});
    fetch('/api/services/' + encodeURIComponent(name) + '/logs?lines=200',
      {headers: {'X-Orvanel-Client': 'web'}, credentials: 'same-origin'}).then(function (resp) {
      return resp.text().then(function (text) {
        if (resp.ok) { pre.textContent = text; return; }
        var msg = text;
        try { msg = JSON.parse(text).error; } catch (e) { /* plain text */ }
        pre.textContent = 'The logs could not be read: ' + msg;
      });
    }, function (e) { pre.textContent = 'The logs could not be read: ' + e; });
  }
  function restart(name, reload) {
    var body = el('div', null, el('p', {text: 'Restart ' + name + '?' + (name === 'engine' ? ' The UI will reconnect.' : '')}),
      el('div', {class: 'actions'},
        K.button('Restart', function () {
          K.closeDialog();
          api('/api/services/' + encodeURIComponent(name) + '/restart', {method: 'POST'}).then(function (a) {
            K.toast(a.ok ? a.body.message : (a.body && a.body.error) || 'the restart failed', !a.ok);
            setTimeout(reload, 3000);
            if (a.ok && name !== 'engine') openLogs(name);
          });
        }, {kind: 'danger'}),
        K.button('Cancel', function () { K.closeDialog(); })));
    K.dialog({title: 'Restart ' + name, body: body});
  }
  function serviceWord(s) {
    if (s.state === 'active') return s.sub === 'running' || !s.sub ? 'Running' : 'Starting';
    if (s.state === 'activating') return 'Starting';
    if (s.state === 'failed') return 'Failed';
    if (s.state === 'inactive') return 'Stopped';
    return s.state || 'Not known';
  }
  function controls(rep) { return O.can('services.control') && rep.installed && !rep.helper_error; }

  function servicesSection(rep, reload) {
    var list = rep.services || [];
    if (!list.length) {
      return K.section('Services', el('p', {class: 'muted', text: rep.installed ? 'The root helper did not answer: ' + (rep.helper_error || 'no services were read.') :
        'Services are shown on hosts set up by orvanel install.'}));
    }
    var versions = rep.versions || {};
    return K.section('Services', K.cards(list.map(function (s) {
      var word = serviceWord(s);
      var card = K.statusCard(s.name, word, word === 'Running' ? 'ok' : word === 'Starting' ? 'info' : 'error',
        (versions[s.name] || s.unit) + (validTime(s.since) ? '; since ' + O.fmt.time(s.since) : '') +
        (s.pid ? '; process ' + s.pid : '') + '; restarts ' + (s.restarts || 0) + (s.memory ? '; ' + bytes(s.memory) : ''));
      card.classList.add('health-service');
      card.dataset.service = s.name;
      if (controls(rep)) {
        card.appendChild(el('div', {class: 'actions'},
          K.button('Logs', function () { openLogs(s.name); }),
          K.button('Restart', function () { restart(s.name, reload); })));
      }
      return card;
    })));
  }

  function searchesSection(rep, reload) {
    var s = rep.searches || {};
    var head = el('p', null, (s.running || 0) + ' of ' + (s.concurrency || 0) + ' slots in use; at most ' + (s.per_user || 0) +
      ' a person and ' + (s.per_admin || 0) + ' an administrator.');
    var list = s.searches || [];
    if (!list.length) return K.section('Searches running', [head, el('p', {class: 'muted', text: 'No searches running'})]);
    return K.section('Searches running', [head, grid(['User', 'Running for', 'Query', ''], list.map(function (q) {
      return [q.user, O.ago(q.started), q.query, K.button('Cancel', function () {
        api('/api/searches/' + encodeURIComponent(q.id), {method: 'DELETE'}).then(function () { setTimeout(reload, 1000); });
      })];
    }))]);
  }

  function ingestSection(rep) {
    var ing = rep.ingest || {};
    var parts = [el('p', null, O.fmt.num(ing.last_hour || 0) + ' events in the last hour, ' + O.fmt.num(ing.last_24h || 0) + ' in the last 24 hours.')];
    var inputs = (ing.by_input || []).slice();
    var order = {silent: 0, receiving: 1, idle: 2, quiet: 3};
    inputs.sort(function (a, b) { return (order[a.status] === undefined ? 4 : order[a.status]) - (order[b.status] === undefined ? 4 : order[b.status]) || (b.events_per_sec || 0) - (a.events_per_sec || 0) || String(a.name).localeCompare(b.name); });
    if (inputs.length) {
      parts.push(grid(['Input', 'Status', 'Type', 'Events/s (5 min)', 'Bytes/s (5 min)', 'Last hour', 'Last 24 h', 'Last received'], inputs.map(function (i) {
        var st = i.status === 'quiet' ? 'Nothing today' : i.status === 'unknown' || !i.status ? 'No samples' : i.status;
        return [i.name, st, i.type, O.fmt.num(i.events_per_sec), O.fmt.num(i.bytes_per_sec), O.fmt.num(i.last_hour), O.fmt.num(i.last_24h), i.last ? O.fmt.time(i.last) : ''];
      })));
    }
    if ((ing.by_index || []).length) {
      parts.push(el('h3', {text: 'By index'}), grid(['Index', 'Last 24 h', 'Newest'], ing.by_index.map(function (x) {
        return [x.index, O.fmt.num(x.count), O.fmt.time(x.last)];
      })));
    }
    if ((ing.by_sourcetype || []).length) {
      parts.push(el('h3', {text: 'By sourcetype'}), grid(['Sourcetype', 'Last 24 h'], ing.by_sourcetype.map(function (x) {
        return [x.sourcetype, O.fmt.num(x.count)];
      })));
    }
    return K.section('Ingest by input', parts);
  }

  function caseText(rep, k) {
    var v = rep.versions || {};
    var lines = ['Orvanel bug report', 'time: ' + new Date().toISOString(), 'check: ' + k.name, 'status: ' + k.status,
      'message: ' + k.message];
    if (k.fix) lines.push('fix: ' + k.fix);
    lines.push('engine: ' + (v.engine || '?') + '; clickhouse: ' + (v.clickhouse || '?'), 'browser: ' + navigator.userAgent);
    return lines.join('\n');
  }
  function reportForm(rep, k) {
    var text = el('textarea', {class: 'health-case', readonly: true, rows: 9, 'aria-label': 'Case text'});
    text.value = caseText(rep, k);
    K.dialog({title: 'Report to the maintainers', line: 'Check failed: ' + k.name,
      body: [el('p', {text: 'Send this text with the subject "Check failed: ' + k.name + '" to the maintainers.'}), text,
        el('div', {class: 'actions'}, K.button('Close', function () { K.closeDialog(); }))]});
  }

  function checksSection(rep) {
    var checks = rep.checks || [];
    var count = {ok: 0, warn: 0, fail: 0, skip: 0};
    checks.forEach(function (k) { if (count[k.status] !== undefined) count[k.status]++; });
    var bar = el('p', {class: 'health-counts'}, K.chip('ok', 'Pass ' + count.ok), ' ', K.chip('warn', 'Warning ' + count.warn), ' ',
      K.chip('error', 'Failing ' + count.fail), ' ', K.chip('off', 'Skipped ' + count.skip));
    var bad = checks.filter(function (k) { return k.status === 'fail' || k.status === 'warn'; });
    bad.sort(function (a, b) { return (a.status === 'fail' ? 0 : 1) - (b.status === 'fail' ? 0 : 1); });
    var rest = checks.filter(function (k) { return k.status !== 'fail' && k.status !== 'warn'; });
    var badList = el('div', {class: 'health-bad-checks'}, bad.map(function (k) {
      var row = el('div', {class: 'health-check', 'data-check': k.name},
        K.checkRow(k.status === 'fail' ? 'error' : 'warn', k.name, k.message),
        k.fix ? el('p', {class: 'muted', text: 'What to do: ' + k.fix}) : null);
      if (k.status === 'fail' && O.can('services.control')) {
        row.appendChild(K.button('Report to the maintainers', function () { reportForm(rep, k); }));
      }
      return row;
    }));
    var restList = el('div', {class: 'health-rest', hidden: true}, rest.map(function (k) {
      return K.checkRow(k.status === 'ok' ? 'ok' : 'off', k.name, k.message);
    }));
    var toggle = K.button('Show the ' + rest.length + ' checks that pass or were skipped', function () {
      restList.hidden = !restList.hidden;
    });
    var sec = K.section('Checks', [bar, badList, rest.length ? toggle : null, restList]);
    sec.id = 'health-checks';
    return sec;
  }

  function aboutSection(rep) {
    var s = rep.system || {}, c = rep.clickhouse || {}, v = rep.versions || {}, g = rep.guard || {}, q = rep.searches || {};
    var guardWord = !g.running ? 'not running' : g.off ? 'watch only' : 'on';
    return K.section('About this host', K.kvGrid([
      ['Host', s.hostname + ', ' + s.cpus + ' processors, load ' + s.load1 + (s.cpu_pct !== undefined ? ', ' + pct(s.cpu_pct) + ' busy' : '')],
      ['Memory', bytes(s.ram_available) + ' available of ' + bytes(s.ram_total)],
      ['Disk', bytes(s.disk_free) + ' free of ' + bytes(s.disk_total) + (s.data_dir ? ' (' + s.data_dir + ')' : '')],
      ['ClickHouse memory', bytes(c.memory_used) + ' of ' + bytes(c.memory_limit)],
      ['Events table', O.fmt.num(c.rows) + ' rows, ' + bytes(c.bytes) + ', ' + O.fmt.num(c.parts) + ' parts' + (c.oldest_day ? ', ' + c.oldest_day + ' to ' + c.newest_day : '')],
      ['Engine', (v.engine || '?') + ', up ' + O.fmt.duration((s.engine_uptime_s || 0) * 1000) + ', ' + O.fmt.num((rep.budget || {}).max_events) + ' raw events a search'],
      ['Vector buffer', bytes((rep.budget || {}).vector_buffer)],
      ['Searches', (q.concurrency || 0) + ' slots, ' + (q.per_user || 0) + ' a person, ' + (q.per_admin || 0) + ' an administrator'],
      ['Resource guard', guardWord + '; disk ' + (g.disk || {}).warn + '/' + (g.disk || {}).critical + '%, memory ' + (g.memory || {}).warn + '/' + (g.memory || {}).critical + '%']
    ]), {collapsible: true, open: false});
  }

  function draw(section, rep) {
    clear(section);
    var reload = function () { load(); };
    var cards = allCards(rep);
    section.appendChild(K.pageHeader('Health', 'Checked ' + stamp(rep.checked_at), [K.button('Refresh', reload, {icon: 'search'})]));
    section.appendChild(verdict(rep, cards));
    notices(rep).forEach(function (n) { section.appendChild(n); });
    section.appendChild(K.section('Right now', K.cards(cards.map(cardNode))));
    section.appendChild(servicesSection(rep, reload));
    section.appendChild(searchesSection(rep, reload));
    section.appendChild(ingestSection(rep));
    section.appendChild(checksSection(rep));
    section.appendChild(aboutSection(rep));
  }

  function report() {
    return api('/api/health/report').then(function (a) {
      if (!a.ok) throw new Error((a.body && a.body.error) || 'status ' + a.status);
      return a.body;
    });
  }

  function load() {
    var section = state.section;
    if (!section) return;
    report().then(function (rep) {
      if (state.section !== section) return;
      state.report = rep;
      draw(section, rep);
      if (state.pendingLogs) { openLogs(state.pendingLogs); state.pendingLogs = null; }
    }, function (e) {
      if (state.section !== section) return;
      clear(section);
      section.appendChild(K.pageHeader('Health', '', null));
      section.appendChild(K.callout('error', 'The health report did not load. ' + e.message));
      section.appendChild(K.button('Try again', load));
    });
  }

  function stop() {
    clearInterval(state.timer);
    state.timer = null;
    state.section = null;
  }

  O.health = {report: report, openLogs: openLogs, restart: restart, serviceWord: serviceWord, controls: controls,
    logsNext: function (name) { state.pendingLogs = name; }};
  O.registerPage('health', {
    route: function (fragment, section) {
      stop();
      state.section = section;
      load();
      state.timer = setInterval(function () { if (!document.hidden) load(); }, 30000);
    },
    teardown: stop
  });
})();
