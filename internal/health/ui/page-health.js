// The Health page: one verdict, six cards of where the host stands against
// its size and the resource guard's marks, the services with their logs and
// restart, the running searches, ingest and every check. It reads
// GET /api/health/report every 30 seconds while shown, and charts the
// engine's own samples of index=_metrics over the chosen range with what is
// usual for this host over the last week; the Service page
// (page-service.js) shares its service actions through O.health.
(function () {
  'use strict';
  var O = window.Orvanel;
  var AGENTS_INPUT = 'orvanel-agents';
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
    return {id: 'cpu', title: 'CPU', value: pct(value), level: lv, shown: lv === 'error' ? 'warn' : lv === 'warn' ? 'info' : 'ok', detail: detail, reason: reason,
      band: {value: value, warn: 70, critical: 90}};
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
    return {id: 'memory', title: 'Memory', value: pct(value), level: lv, detail: detail, reason: reason, explains: 'resource guard',
      band: {value: value, warn: g.memory.warn, critical: g.memory.critical}};
  }
  function diskCard(rep, g) {
    var r = resource(g, 'disk'), s = rep.system || {};
    var value, detail, reason = null;
    if (r) {
      value = r.pct;
      detail = r.name + ': ' + bytes(r.free) + ' free of ' + bytes(r.total) + '.';
    } else if (s.disk_total > 0 && s.disk_used_pct !== undefined) {
      value = s.disk_used_pct;
      detail = bytes(s.disk_free) + ' free of ' + bytes(s.disk_total) + '.';
    }
    if (value === undefined) return {id: 'disk', title: 'Disk', value: 'Not known', level: 'info', detail: ''};
    var lv = (r && guardLevel(r.level)) || levelOf(value, g.disk);
    if (lv === 'error') reason = {state: 'error', text: 'The disk is nearly full.'};
    else if (lv === 'warn') reason = {state: 'warn', text: 'The disk is filling.'};
    var forecastGiven = !!(r && r.full_in_min !== undefined), filling = false;
    if (r && r.full_in_min !== undefined && r.full_in_min < 24 * 60) {
      detail += ' Full in about ' + (r.full_in_min < 120 ? Math.round(r.full_in_min) + ' minutes' : Math.round(r.full_in_min / 60) + ' hours') + '.';
      if (r.full_in_min < 6 * 60) { reason = {state: 'error', text: 'The disk fills fast.'}; if (lv === 'ok') { lv = 'warn'; filling = true; } }
    }
    if (r && !r.headroom) {
      detail += ' ClickHouse may not find room to merge.';
      if (!reason) reason = {state: 'warn', text: 'The disk has no headroom for merges.'};
      if (lv === 'ok') { lv = 'warn'; filling = true; }
    }
    detail += guardNote(g, 'disk');
    return {id: 'disk', title: 'Disk', value: filling ? 'Filling' : pct(value), level: lv, detail: detail, reason: reason, explains: 'resource guard',
      band: {value: value, warn: g.disk.warn, critical: g.disk.critical}, forecast: forecastGiven};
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
      reason = {state: 'warn', text: 'Silent input: ' + silent.map(function (i) { return i.input; }).join(', ') + '.'};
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
    return {id: 'search', title: 'Search', value: word, level: lv, shown: lv, detail: used + ' of ' + slots + ' slots in use.', reason: reason,
      pips: {used: used, slots: slots}};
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
    return {id: 'clickhouse', title: 'ClickHouse', value: value, level: lv, detail: detail, reason: reason, explains: 'clickhouse errors',
      band: use === null ? null : {value: use, warn: g.memory.warn, critical: g.memory.critical}};
  }

  function allCards(rep) {
    var g = rep.guard || {disk: {warn: 80, critical: 90}, memory: {warn: 85, critical: 95}};
    var cards = [cpuCard(rep), memoryCard(rep, g), diskCard(rep, g), ingestCard(rep, g), searchCard(rep), clickhouseCard(rep, g)];
    // What is usual for this host, from a week of hourly samples.
    var ram = (rep.system || {}).ram_total;
    var usual = {cpu: ['cpu', 'pct'], disk: ['disk', 'pct'], ingest: ['ingest', 'num', ' events a second'],
      search: ['select_ms', 'ms', ' a select'], clickhouse: ['selects', 'num', ' selects a second']};
    cards.forEach(function (c) {
      var bracket = {cpu: 'cpu', disk: 'disk'}[c.id];
      if (c.band && bracket) {
        var b = usualFor(bracket);
        if (b.low !== undefined) c.band.usual = [b.low, b.high];
      }
      if (c.id === 'ingest' && c.value === 'Flowing') quieter(c, rep);
      if (c.id === 'disk' && c.band) weekFill(c);
      if (c.id === 'memory') {
        var u = usualFor('mem');
        if (c.band && u.low !== undefined && ram > 0) c.band.usual = [u.low * 100 / ram, u.high * 100 / ram];
        c.usual = u.low !== undefined && ram > 0 ? 'Usual for this host: ' + pct(u.low * 100 / ram) + ' to ' + pct(u.high * 100 / ram) + '.' :
          (u.yet ? 'No usual range yet: ' : 'No usual range: ') + (u.why || 'the host\'s memory is not known') + '.';
      } else if (usual[c.id]) {
        c.usual = usualLine(usual[c.id][0], usual[c.id][1], usual[c.id][2]);
      }
    });
    return cards;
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

  // The value on a track shaded normal, busy and high at the marks, with the
  // usual range bracketed under it; the label says it all in words.
  function bandBar(title, b) {
    var at = function (v) { return Math.max(0, Math.min(100, v)).toFixed(1) + '%'; };
    var zone = function (cls, from, to) {
      var z = el('span', {class: 'health-band-zone ' + cls});
      z.style.left = at(from);
      z.style.width = at(to - from);
      return z;
    };
    var mark = el('span', {class: 'health-band-value'});
    mark.style.left = at(b.value);
    var label = title + ' ' + pct(b.value) + ': busy from ' + pct(b.warn) + ', high from ' + pct(b.critical);
    var track = el('div', {class: 'health-band-track'}, zone('normal', 0, b.warn), zone('busy', b.warn, b.critical),
      zone('high', b.critical, 100), mark);
    var bar = el('div', {class: 'health-band', role: 'img'}, track);
    if (b.usual) {
      var usual = el('span', {class: 'health-band-usual'});
      usual.style.left = at(b.usual[0]);
      usual.style.width = at(Math.max(0.5, b.usual[1] - b.usual[0]));
      bar.appendChild(el('div', {class: 'health-band-under'}, usual));
      label += '; usual ' + pct(b.usual[0]) + ' to ' + pct(b.usual[1]);
    }
    bar.setAttribute('aria-label', label + '.');
    return bar;
  }
  // One pip per search slot, at most 32 drawn.
  function slotPips(p) {
    var drawn = Math.min(p.slots, 32), out = [];
    for (var i = 0; i < drawn; i++) out.push(el('span', {class: 'health-pip' + (i < p.used ? ' used' : '')}));
    if (p.slots > drawn) out.push(el('span', {class: 'muted', text: '+' + (p.slots - drawn)}));
    return el('div', {class: 'health-pips', role: 'img', 'aria-label': p.used + ' of ' + p.slots + ' search slots in use'}, out);
  }
  // Without the guard's forecast, a line through the last week's hourly
  // fullest disk (a day of hours at least) says how long until it is full.
  function weekFill(c) {
    if (c.forecast || !trend.usual) return;
    var pts = trend.usual.map(function (r) { return [new Date(r._time).getTime(), Number(r.disk)]; })
      .filter(function (p) { return isFinite(p[1]) && p[1] > 0; });
    if (pts.length < 24) return;
    var line = fillLine(pts);
    if (!line) { c.detail += ' Not growing.'; return; }
    var days = (line.fullAt - Date.now()) / 86400000;
    if (days > 365) { c.detail += ' Full in more than a year at the last week\'s pace.'; return; }
    c.detail += ' Full in about ' + Math.max(0, Math.round(days)) + ' days at the last week\'s pace.';
    if (days < 7) {
      if (!c.reason) c.reason = {state: 'warn', text: 'The disk is full in under a week at this pace.'};
      if (c.level === 'ok') { c.level = 'warn'; c.value = 'Filling'; }
    }
  }
  // Under a quarter of the usual hourly low of what the inputs receive.
  function quieter(c, rep) {
    var u = usualFor('ingest');
    if (u.low === undefined || !(u.low > 0)) return;
    var ing = rep.ingest || {}, inputs = ing.by_input || [];
    var received = inputs.length ? inputs.reduce(function (n, i) { return n + (i.events_1h || 0); }, 0) : ing.last_hour || 0;
    if (received >= u.low * 3600 / 4) return;
    c.value = 'Quieter';
    c.level = c.shown = 'info';
    c.detail += ' Quieter than usual: under a quarter of the usual hourly low of ' + O.fmt.num(Math.round(u.low * 3600)) + '.';
  }
  function cardNode(c) {
    var shown = c.shown || c.level;
    var word = c.level === 'info' ? '' : LEVEL[c.level] || '';
    var node = K.statusCard(c.title, c.value, shown, (word ? word + '. ' : '') + c.detail);
    node.id = 'health-card-' + c.id;
    if (c.band) node.appendChild(bandBar(c.title, c.band));
    if (c.pips) node.appendChild(slotPips(c.pips));
    if (c.usual) node.appendChild(el('div', {class: 'muted health-usual', text: c.usual.trim()}));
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

  // Events indexed a minute over the last hour, the minute under way left out.
  function minuteChart(box, points) {
    var col = K.chartColours();
    state.minuteChart = window.echarts.init(box, null, {renderer: 'canvas'});
    state.minuteChart.setOption(K.chartTooltip({
      animation: !reducedMotion,
      color: col.series,
      tooltip: {trigger: 'axis', formatter: function (ps) {
        return ps.length ? new Date(ps[0].value[0]).toLocaleTimeString('en-GB', {hour12: false}) + '\n' + O.fmt.num(ps[0].value[1]) + ' events' : '';
      }},
      grid: {left: 56, right: 16, top: 12, bottom: 28},
      xAxis: {type: 'time', axisLabel: {color: col.muted}},
      yAxis: {type: 'value', minInterval: 1, axisLabel: {color: col.muted}, splitLine: {lineStyle: {color: col.line}}},
      series: [{name: 'Events', type: 'bar', data: points}]
    }));
  }
  function quoted(v) { return '"' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"'; }
  function ingestSection(rep) {
    var ing = rep.ingest || {};
    var inputs = (ing.by_input || []).slice();
    var receiving = inputs.filter(function (i) { return i.status === 'receiving'; }).length;
    var u = usualFor('ingest');
    var parts = [el('p', null, O.fmt.num(ing.last_hour || 0) + ' events in the last hour, ' + O.fmt.num(ing.last_24h || 0) + ' in the last 24 hours' +
      (u.low !== undefined ? '; a usual hour takes in ' + O.fmt.num(Math.round(u.low * 3600)) + ' to ' + O.fmt.num(Math.round(u.high * 3600)) : '') +
      (inputs.length ? '; ' + receiving + ' of ' + inputs.length + ' inputs receiving.' : '.'))];
    var minute = Math.floor(Date.now() / 60000) * 60000;
    var points = (ing.per_minute || []).map(function (p) { return [new Date(p._time).getTime(), p.count]; })
      .filter(function (p) { return p[0] < minute; });
    if (points.length) {
      var box = el('div', {class: 'health-chart health-minutes', role: 'img', 'aria-label': 'Events indexed a minute over the last hour'});
      parts.push(el('h3', {text: 'Events a minute'}), box);
      requestAnimationFrame(function () { if (box.isConnected) minuteChart(box, points); });
    }
    var order = {silent: 0, receiving: 1, idle: 2, quiet: 3};
    inputs.sort(function (a, b) { return (order[a.status] === undefined ? 4 : order[a.status]) - (order[b.status] === undefined ? 4 : order[b.status]) || (b.events_ps || 0) - (a.events_ps || 0) || String(a.input).localeCompare(b.input); });
    if (inputs.length) {
      parts.push(grid(['Input', 'Status', 'Type', 'Events/s (5 min)', 'Bytes/s (5 min)', 'Last hour', 'Last 24 h', 'Last received'], inputs.map(function (i) {
        var st = i.status === 'quiet' ? 'Nothing today' : i.status === 'unknown' || !i.status ? 'No samples' : i.status;
        // Its rate over the day, on the search page.
        var q = 'index=_metrics source=vector_component component=' + quoted(i.component || i.input) + ' | timechart span=10m avg(events_in_ps) as events_per_second';
        var name = el('a', {href: '#search?q=' + encodeURIComponent(q) + '&earliest=-24h&latest=now', text: i.input});
        // Vector counts what reaches the input: the collectors' status events
        // (one per collector at every check-in) come in beside their lines.
        if (i.input === AGENTS_INPUT) {
          name = el('span', null, name, el('span', {class: 'muted health-input-note',
            text: ' (with the collectors\' own status events, index _internal, sourcetype orvanel:agent)'}));
        }
        return [name, st, i.type, O.fmt.num(i.events_ps), O.fmt.num(i.bytes_bps), O.fmt.num(i.events_1h), O.fmt.num(i.events_24h), validTime(i.last_active) ? O.fmt.time(i.last_active) : ''];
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

  // ---- over time: the engine's own samples in index=_metrics ----
  // Every chart is a search of the search endpoint, so an account sees only
  // what it may read; at most two run at once and a 429 is tried again.
  var RANGES = {
    hour: {label: 'Hour', earliest: '-60m', span: '1m', step: 60000, stale: 30000, ms: 3600000},
    day: {label: 'Day', earliest: '-24h', span: '10m', step: 600000, stale: 300000, ms: 86400000},
    week: {label: 'Week', earliest: '-7d', span: '1h', step: 3600000, stale: 900000, ms: 7 * 86400000}
  };
  var USUAL_QUERY = 'index=_metrics (source=host OR source=clickhouse OR source=disk OR source=vector) | timechart span=1h ' +
    'avg(cpu_load_percent) as cpu, max(mem_used) as mem, max(storage_used_pct) as disk, avg(net_rx_bps) as received, ' +
    'avg(selects_ps) as selects, avg(select_avg_ms) as select_ms, avg(inserted_rows_ps) as rows, avg(events_in_ps) as ingest';
  var BY_SERIES = ' | eval series=coalesce(service, "host")';
  // The searches; the three ClickHouse charts share one.
  var SEARCHES = {
    cpu: '(source=host OR source=service)' + BY_SERIES + ' | timechart span=%s avg(cpu_load_percent) by series',
    memory: '(source=host OR source=service)' + BY_SERIES + ' | timechart span=%s max(mem_used) by series',
    disk: 'source=disk | timechart span=%s max(storage_used_pct) by disk',
    io: 'source=service | eval io=read_bps+write_bps | timechart span=%s avg(io) by service',
    network: 'source=host | timechart span=%s avg(net_rx_bps) as received, avg(net_tx_bps) as sent',
    clickhouse: 'source=clickhouse | timechart span=%s avg(selects_ps) as selects, avg(inserts_ps) as inserts, ' +
      'avg(select_avg_ms) as select_ms, avg(inserted_rows_ps) as rows'
  };
  var CHARTS = [
    {id: 'cpu', title: 'CPU', search: 'cpu', unit: 'pct', usual: 'cpu', key: 'One line for the host and one per service.',
      means: 'The share of the processors that was busy. Searches wait when it stays high.'},
    {id: 'memory', title: 'Memory', search: 'memory', unit: 'bytes', gaps: true, usual: 'mem', key: 'The host, and each service.',
      means: 'Memory in use. The bands are the resource guard\'s memory marks of this host\'s memory.'},
    {id: 'disk', title: 'Disk used', search: 'disk', unit: 'pct', gaps: true, usual: 'disk', forecast: true, key: 'One line per disk.',
      means: 'How full each disk is. The bands are the resource guard\'s disk marks.'},
    {id: 'io', title: 'Disk I/O', search: 'io', unit: 'Bps', key: 'Bytes read and written a second, per service.',
      means: 'Busy disks slow searches and merges.'},
    {id: 'network', title: 'Network', search: 'network', unit: 'Bps', usual: 'received', key: 'Received and sent, bytes a second.',
      means: 'What the host receives is mostly events coming in.'},
    {id: 'chqueries', title: 'ClickHouse queries', search: 'clickhouse', columns: ['selects', 'inserts'], unit: 'num', usual: 'selects',
      key: 'Selects and inserts a second.', means: 'Selects are searches; inserts are events being written.'},
    {id: 'chselect', title: 'ClickHouse select time', search: 'clickhouse', columns: ['select_ms'], unit: 'ms', usual: 'select_ms',
      key: 'The average select, in milliseconds.', means: 'How long searches take inside ClickHouse.'},
    {id: 'chrows', title: 'Rows inserted', search: 'clickhouse', columns: ['rows'], unit: 'num', usual: 'rows',
      key: 'Rows written a second.', means: 'Events stored a second.'}
  ];
  var reducedMotion = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  var trend = {range: null, results: {}, usual: null, usualAt: 0, usualError: null, charts: [], running: 0, queue: []};
  (function () {
    var kept = null;
    try { kept = localStorage.getItem('health-trend-range'); } catch (e) { /* private mode */ }
    trend.range = RANGES[kept] ? kept : 'hour';
  })();

  function pooled(call) {
    return new Promise(function (resolve, reject) {
      trend.queue.push(function () {
        trend.running++;
        call().then(resolve, reject).then(function () {
          trend.running--;
          if (trend.queue.length) trend.queue.shift()();
        });
      });
      if (trend.running < 2) trend.queue.shift()();
    });
  }
  function metricsSearch(query, earliest) {
    // Before the first event the events table may not exist (the retention
    // check says so): there are no samples to search for.
    var missing = state.report && (state.report.checks || []).some(function (k) { return /the events table does not exist/.test(k.message || ''); });
    if (missing) return Promise.resolve({ok: true, skipped: true, status: 200, body: {rows: [], columns: []}});
    var tries = 0;
    var attempt = function () {
      tries++;
      return pooled(function () {
        return api('/api/search', {body: {query: query, earliest: earliest, latest: 'now', limit: 1000}, noRedirect: true});
      }).then(function (a) {
        if (a.status === 429 && tries <= 3) {
          var s = Math.max(1, Number(a.body && a.body.retry_after_s) || 1);
          return new Promise(function (res) { setTimeout(res, s * 1000); }).then(attempt);
        }
        return a;
      });
    };
    return attempt();
  }

  // The 10th to 90th percentile of the values, linear between ranks.
  function percentile(sorted, p) {
    var at = (sorted.length - 1) * p, lo = Math.floor(at), hi = Math.ceil(at);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - lo);
  }
  function usualRange(rows, column) {
    var dropZero = column === 'mem' || column === 'disk';
    var values = rows.map(function (r) { return r[column]; }).filter(function (v) {
      return v !== null && v !== undefined && v !== '' && isFinite(Number(v)) && !(dropZero && Number(v) === 0);
    }).map(Number).sort(function (a, b) { return a - b; });
    if (!values.length) return {why: 'no samples of this figure'};
    if (values.length < 24) return {yet: true, why: 'it needs a day of samples (' + values.length + ' hours so far)'};
    return {low: percentile(values, 0.1), high: percentile(values, 0.9)};
  }
  function usualFor(column) {
    if (trend.usualError) return {why: trend.usualError};
    if (!trend.usual) return {why: 'still working out what is usual'};
    return usualRange(trend.usual, column);
  }
  function loadUsual(force) {
    if (!force && trend.usualAt && Date.now() - trend.usualAt < 15 * 60000) return Promise.resolve();
    trend.usualAt = Date.now();
    return metricsSearch(USUAL_QUERY, '-7d').then(function (a) {
      // A skipped search is asked again at the next drawing.
      if (a.skipped) trend.usualAt = 0;
      if (a.ok) { trend.usual = a.body.rows || []; trend.usualError = null; }
      else if (a.status === 403) { trend.usual = null; trend.usualError = 'this account may not read index=_metrics'; }
      // Each card says it in short; the charts below show the search's own error.
      else { trend.usual = null; trend.usualError = 'the search of index=_metrics failed (status ' + a.status + ')'; }
    }, function () { trend.usualError = 'the search of index=_metrics did not answer'; });
  }
  function loadRange(name, force) {
    var r = RANGES[name], out = [];
    Object.keys(SEARCHES).forEach(function (k) {
      var key = name + ':' + k, have = trend.results[key];
      if (!force && have && Date.now() - have.at < r.stale) return;
      var q = 'index=_metrics ' + SEARCHES[k].replace('%s', r.span);
      out.push(metricsSearch(q, r.earliest).then(function (a) {
        trend.results[key] = {at: a.skipped ? 0 : Date.now(), status: a.status, rows: a.ok ? a.body.rows || [] : null, columns: a.ok ? a.body.columns || [] : null,
          error: a.ok ? null : (a.body && a.body.error) || 'status ' + a.status, query: q};
      }, function (e) {
        trend.results[key] = {at: Date.now(), status: 0, rows: null, error: e.message, query: q};
      }));
    });
    return Promise.all(out);
  }

  function unitText(unit, v) {
    if (v === null || v === undefined || !isFinite(v)) return '';
    if (unit === 'pct') return pct(v);
    if (unit === 'bytes') return bytes(v);
    if (unit === 'Bps') return bytes(v) + '/s';
    if (unit === 'ms') return (Math.round(v * 10) / 10) + ' ms';
    return O.fmt.num(Math.round(v * 100) / 100);
  }
  // The series of a timechart answer: a trailing step without samples is
  // dropped and empty steps stay gaps.
  function seriesOf(def, res) {
    var rows = (res.rows || []).slice();
    var cols = def.columns || (res.columns || []).filter(function (c) { return c !== '_time' && c.charAt(0) !== '_'; });
    var value = function (row, c) {
      var v = row[c];
      if (v === null || v === undefined || v === '') return null;
      v = Number(v);
      if (!isFinite(v) || (def.gaps && v === 0)) return null;
      return v;
    };
    while (rows.length && cols.every(function (c) { return value(rows[rows.length - 1], c) === null; })) rows.pop();
    var points = 0;
    var series = cols.map(function (c) {
      return {name: c, data: rows.map(function (row) {
        var v = value(row, c);
        if (v !== null) points++;
        return [new Date(row._time).getTime(), v];
      })};
    });
    return {series: series, points: points};
  }
  // Least squares through each disk's points; the disk that reaches 100%
  // first, with when.
  // The least-squares line through points [time, percent] (at least 6):
  // when it reaches 100%, or none when it does not rise.
  function fillLine(pts) {
    var n = pts.length, sx = 0, sy = 0, sxx = 0, sxy = 0;
    pts.forEach(function (p) { var x = p[0] / 3600000; sx += x; sy += p[1]; sxx += x * x; sxy += x * p[1]; });
    var d = n * sxx - sx * sx;
    if (!d) return null;
    var slope = (n * sxy - sx * sy) / d, icept = (sy - slope * sx) / n;
    if (slope <= 0) return null;
    return {slope: slope, icept: icept, last: pts[pts.length - 1][0], fullAt: (100 - icept) / slope * 3600000};
  }
  function forecast(series, rangeMs) {
    var best = null, enough = false;
    series.forEach(function (s) {
      var pts = s.data.filter(function (p) { return p[1] !== null; });
      if (pts.length < 6) return;
      enough = true;
      var line = fillLine(pts);
      if (line && (!best || line.fullAt < best.fullAt)) { best = line; best.name = s.name; }
    });
    if (!enough) return {text: 'Not enough samples for a forecast yet.'};
    if (!best) return {text: 'Not growing over the last ' + rangeMs.label.toLowerCase() + '.'};
    var end = Math.min(best.fullAt, best.last + rangeMs.ms);
    var at = function (t) { return best.icept + best.slope * t / 3600000; };
    var days = (best.fullAt - Date.now()) / 86400000, text;
    if (days <= 1) text = best.name + ' fills within a day.';
    else if (days > 365) text = best.name + ' fills in more than a year.';
    else text = best.name + ' fills in about ' + Math.round(days) + ' days (' + new Date(best.fullAt).toISOString().slice(0, 10) + ').';
    return {text: text, line: {name: best.name + ' forecast', data: [[best.last, at(best.last)], [end, Math.min(100, at(end))]]}};
  }

  function bandsOf(def, rep) {
    var g = rep.guard || {};
    if (def.id === 'cpu') return {warn: 70, critical: 90};
    if (def.id === 'disk' && g.disk) return {warn: g.disk.warn, critical: g.disk.critical};
    if (def.id === 'memory' && g.memory && (rep.system || {}).ram_total > 0) {
      var t = rep.system.ram_total;
      return {warn: g.memory.warn * t / 100, critical: g.memory.critical * t / 100};
    }
    return null;
  }
  function drawChart(box, def, rep, s, extra) {
    var col = K.chartColours();
    var bands = bandsOf(def, rep), usual = def.usual ? usualFor(def.usual) : null;
    var areas = [];
    if (bands) {
      areas.push([{yAxis: bands.warn, itemStyle: {color: col.warn, opacity: 0.08}}, {yAxis: bands.critical}]);
      areas.push([{yAxis: bands.critical, itemStyle: {color: col.bad, opacity: 0.1}}, {yAxis: def.unit === 'pct' ? 100 : bands.critical * 1.2}]);
    }
    if (usual && usual.low !== undefined) {
      areas.push([{yAxis: usual.low, itemStyle: {color: col.accent, opacity: 0.12}}, {yAxis: usual.high}]);
    }
    var list = s.series.map(function (x, i) {
      var o = {name: x.name, type: 'line', showSymbol: false, connectNulls: false, data: x.data, lineStyle: {width: 1.5}};
      if (i === 0 && areas.length) o.markArea = {silent: true, data: areas};
      return o;
    });
    if (extra) list.push({name: extra.name, type: 'line', showSymbol: false, data: extra.data, lineStyle: {type: 'dashed', width: 1.5}});
    var chart = window.echarts.init(box, null, {renderer: 'canvas'});
    trend.charts.push(chart);
    chart.setOption(K.chartTooltip({
      animation: !reducedMotion,
      color: col.series,
      tooltip: {trigger: 'axis', formatter: function (ps) {
        var head = ps.length ? new Date(ps[0].value[0]).toLocaleString('en-GB', {hour12: false}) : '';
        return head + '\n' + ps.filter(function (p) { return p.value[1] !== null; }).map(function (p) {
          return p.seriesName + ' ' + unitText(def.unit, p.value[1]);
        }).join('\n');
      }},
      legend: {top: 0, textStyle: {color: col.text}},
      grid: {left: 64, right: 16, top: 32, bottom: 28},
      xAxis: {type: 'time', axisLabel: {color: col.muted}},
      yAxis: {type: 'value', max: def.unit === 'pct' ? 100 : null, axisLabel: {color: col.muted, formatter: function (v) { return unitText(def.unit, v); }},
        splitLine: {lineStyle: {color: col.line}}},
      series: list
    }));
  }

  function trendsSection(rep) {
    trend.charts.forEach(function (c) { c.dispose(); });
    trend.charts = [];
    var range = RANGES[trend.range];
    var picker = K.segmented(Object.keys(RANGES).map(function (k) { return [k, RANGES[k].label]; }), trend.range, function (k) {
      trend.range = k;
      try { localStorage.setItem('health-trend-range', k); } catch (e) { /* private mode */ }
      refreshTrends(false);
    });
    picker.setAttribute('aria-label', 'Range of the charts');
    var body = el('div', {class: 'health-trend-body'});
    var sec = K.section('Over time', [picker, body]);
    sec.id = 'health-trends';
    sec.dataset.range = trend.range;
    var results = CHARTS.map(function (d) { return trend.results[trend.range + ':' + d.search]; });
    if (results.some(function (r) { return !r; })) {
      sec.dataset.state = 'loading';
      body.appendChild(el('p', {class: 'muted', text: 'Reading the samples…'}));
      return sec;
    }
    if (results.some(function (r) { return r.status === 403; })) {
      sec.dataset.state = 'refused';
      body.appendChild(K.callout('info', 'This account may not read index=_metrics, so the charts are not shown.'));
      return sec;
    }
    var drawn = CHARTS.map(function (d, i) { return {def: d, res: results[i], s: results[i].rows ? seriesOf(d, results[i]) : null}; });
    if (drawn.every(function (x) { return x.s && !x.s.points; })) {
      sec.dataset.state = 'empty';
      body.appendChild(K.callout('info', 'No samples yet. The engine writes one every ten seconds unless serve --metrics-interval is 0.'));
      return sec;
    }
    sec.dataset.state = 'drawn';
    var grid = el('div', {class: 'health-charts'});
    body.appendChild(grid);
    var later = [];
    drawn.forEach(function (x) {
      var d = x.def;
      var link = el('a', {href: '#search?q=' + encodeURIComponent(x.res.query) + '&earliest=' + encodeURIComponent(range.earliest) + '&latest=now',
        text: 'Open the search'});
      var box = el('div', {class: 'health-chart', role: 'img', 'aria-label': d.title + ' over the last ' + range.label.toLowerCase() + '. ' + d.key});
      var card = el('div', {class: 'health-chart-card', 'data-chart': d.id},
        el('div', {class: 'health-chart-head'}, el('h3', {text: d.title}), link), el('p', {class: 'muted', text: d.key}));
      grid.appendChild(card);
      if (!x.s) {
        card.dataset.state = 'error';
        card.appendChild(K.callout('error', 'The search failed: ' + x.res.error));
        return;
      }
      card.dataset.points = String(x.s.points);
      var extra = null;
      if (d.forecast) {
        if (trend.range === 'hour') card.appendChild(el('p', {class: 'health-forecast', text: 'The fill forecast is drawn on the Day and Week ranges.'}));
        else {
          var f = forecast(x.s.series, range);
          extra = f.line || null;
          card.appendChild(el('p', {class: 'health-forecast', text: f.text}));
        }
      }
      if (!x.s.points) {
        card.dataset.state = 'empty';
        card.appendChild(el('p', {class: 'muted', text: 'No samples of this figure.'}));
      } else {
        card.dataset.state = 'drawn';
        card.appendChild(box);
        later.push(function () { drawChart(box, d, rep, x.s, extra); });
      }
      if (d.usual) card.appendChild(el('p', {class: 'muted health-usual', text: usualLine(d.usual, d.unit)}));
      card.appendChild(el('p', {class: 'muted', text: 'What it means: ' + d.means}));
    });
    // Charts need their boxes laid out.
    requestAnimationFrame(function () { later.forEach(function (f) { f(); }); });
    return sec;
  }
  function usualLine(column, unit, suffix) {
    var u = usualFor(column);
    return u.low !== undefined ? 'Usual for this host: ' + unitText(unit, u.low) + ' to ' + unitText(unit, u.high) + (suffix || '') + '.' :
      (u.yet ? 'No usual range yet: ' : 'No usual range: ') + u.why + '.';
  }
  function refreshTrends(force) {
    var section = state.section;
    Promise.all([loadUsual(force), loadRange(trend.range, force)]).then(function () {
      if (state.section === section) redrawTrends();
    });
  }

  function nowSection(cards) {
    var sec = K.section('Right now', K.cards(cards.map(cardNode)));
    sec.id = 'health-now';
    return sec;
  }
  // After the samples arrive only the sections that show them are drawn
  // again, so open lists stay open.
  function redrawTrends() {
    var rep = state.report, old = document.getElementById('health-trends'), now = document.getElementById('health-now'),
      word = document.getElementById('health-verdict');
    if (!rep || !old || !now || !word) return;
    // A usual range can give a card a reason, and so the verdict.
    var cards = allCards(rep);
    word.replaceWith(verdict(rep, cards));
    now.replaceWith(nowSection(cards));
    old.replaceWith(trendsSection(rep));
  }

  function draw(section, rep) {
    if (state.minuteChart) { state.minuteChart.dispose(); state.minuteChart = null; }
    clear(section);
    var reload = function () { load(true); };
    var cards = allCards(rep);
    section.appendChild(K.pageHeader('Health', 'Checked ' + stamp(rep.checked_at), [K.button('Refresh', reload, {icon: 'search'})]));
    section.appendChild(verdict(rep, cards));
    notices(rep).forEach(function (n) { section.appendChild(n); });
    section.appendChild(nowSection(cards));
    section.appendChild(trendsSection(rep));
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

  function load(force) {
    var section = state.section;
    if (!section) return;
    report().then(function (rep) {
      if (state.section !== section) return;
      state.report = rep;
      draw(section, rep);
      refreshTrends(force === true);
      if (state.pendingLogs) { openLogs(state.pendingLogs); state.pendingLogs = null; }
    }, function (e) {
      if (state.section !== section) return;
      clear(section);
      section.appendChild(K.pageHeader('Health', '', null));
      section.appendChild(K.callout('error', 'The health report did not load. ' + e.message));
      section.appendChild(K.button('Try again', function () { load(true); }));
    });
  }

  function stop() {
    if (state.minuteChart) { state.minuteChart.dispose(); state.minuteChart = null; }
    trend.charts.forEach(function (c) { c.dispose(); });
    trend.charts = [];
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
