// The Unusual activity page: the alerts that learn what is usual per entity,
// with their counts and template gallery; the builder, whose chart and
// backtest come from one preview and follow the sensitivity controls in the
// page; and one alert's page with its chart, entities, builds and settings.
// Field values and entity names are outside text: they go in as text nodes.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, K = O.kit;

  var SEP = '\x1f';
  var WRITE_REFUSED = 'Unusual activity alerts need alerts.write and searches.schedule, or searches.admin';
  var HOLDS = [[0, 'Every run'], [900, '15 minutes'], [3600, '1 hour'], [21600, '6 hours'], [86400, '1 day']];
  var LOOKBACKS = [7, 14, 30, 60, 90];
  var SAMPLES = [['-24h', 'the last 24 hours'], ['-7d', 'the last 7 days'], ['-1h', 'the last hour']];
  var DAYS = [7, 14, 28];
  var KINDS = [['band', 'Band'], ['new', 'New value'], ['rare', 'Rare value']];
  var KIND_WORDS = {band: 'a count or measure per entity against its usual band', new: 'a value an entity has not had before',
    rare: 'a value that few entities have'};
  var DIRECTIONS = [['both', 'Spikes and drops'], ['up', 'Spikes only'], ['down', 'Drops only']];
  var SUPPRESS_FOR = [['4', '4 hours'], ['24', '1 day'], ['168', '7 days'], ['0', 'Until let fire again']];
  var SORTS = [['volume', 'Volume'], ['entity', 'Entity'], ['first_seen', 'First seen'], ['last_seen', 'Last seen'],
    ['samples', 'Samples'], ['expected', 'Expected']];
  var ENTITY_STATES = [['', 'All states'], ['ready', 'Ready'], ['warming up', 'Warming up'], ['suppressed', 'Suppressed'], ['reset', 'Reset']];
  // The rows of the first screen are drawn with the page, the rest a task
  // later: the page's head takes at least 390 px above the table, and a row
  // at least 45 (its title and description), so 12 rows fill a 900 px window.
  var HEAD_PX = 380, ROW_PX = 44;
  function firstRows() { return Math.min(30, Math.max(8, Math.ceil((window.innerHeight - HEAD_PX) / ROW_PX))); }
  var STALE = {stale: true};

  var S = {section: null, epoch: 0, abort: null, timer: null, view: '', list: null, kind: '', filter: '',
    rule: null, tab: 'chart', ents: null, builder: null, removal: null};

  // ---- small words ----
  function errorOf(a, fallback) { return (a && a.body && a.body.error) || fallback || 'the request failed'; }
  function isSet(t) { return !!t && String(t).indexOf('0001-') !== 0; }
  function ms(t) {
    if (t === null || t === undefined || t === '') return NaN;
    if (typeof t === 'number') return t < 1e12 ? t * 1000 : t;
    var s = String(t);
    if (/^\d+(\.\d+)?$/.test(s)) return ms(Number(s));
    if (/^\d{4}-\d\d-\d\d \d/.test(s)) s = s.replace(' ', 'T') + (/[zZ]|[+-]\d\d:?\d\d$/.test(s) ? '' : 'Z');
    return Date.parse(s);
  }
  function spanSeconds(text) {
    var m = /^\s*(\d+(?:\.\d+)?)\s*(s|m|h|d|w)?\s*$/.exec(String(text || ''));
    if (!m) return NaN;
    return Number(m[1]) * ({s: 1, m: 60, h: 3600, d: 86400, w: 604800}[m[2] || 's']);
  }
  function holdWords(s) {
    var h = HOLDS.filter(function (x) { return x[0] === Number(s); })[0];
    return h ? h[1] : O.fmt.duration(Number(s) * 1000);
  }
  function labelOf(key, by) {
    var parts = String(key).split(SEP);
    if (parts.length === 1) return parts[0];
    return parts.map(function (p, i) { return (by && by[i] ? by[i] + '=' : '') + p; }).join(', ');
  }
  function btn(label, onclick, opts) {
    var b = K.button(label, onclick, opts);
    if (opts && opts.id) b.id = opts.id;
    return b;
  }
  function plural(n, one, many) { return O.fmt.num(n) + ' ' + (Number(n) === 1 ? one : (many || one + 's')); }
  function canWrite() { return !!(S.list && S.list.can_edit); }
  function go(hash) { if (location.hash !== hash) location.hash = hash; else route(hash.slice(1), S.section); }
  function searchHref(q) { return '#q=' + encodeURIComponent(q) + '&earliest=-24h&latest=now'; }
  function inboxHref(r) { return '#inbox?status=all&snoozed=show&rule=' + encodeURIComponent((r.search && r.search.id) || ('baseline-' + r.id)); }

  // Every request of the page ends with it: a later route or the teardown
  // aborts it and drops its answer.
  function call(path, options) {
    var my = S.epoch;
    options = Object.assign({}, options || {});
    if (S.abort) options.signal = S.abort.signal;
    return O.api(path, options).then(function (a) {
      if (my !== S.epoch) throw STALE;
      return a;
    }, function (e) {
      if (my !== S.epoch || (e && e.name === 'AbortError')) throw STALE;
      throw e;
    });
  }
  function quiet(onFail) {
    return function (e) {
      if (e === STALE) return;
      if (onFail) onFail(String(e && e.message || e));
    };
  }

  // The state of an alert, in the order it is told.
  function stateOf(r) {
    var p = r.progress, st = r.status || {};
    if (p && p.state === 'running') return p.kind === 'delete' ? ['warn', 'removing'] : ['warn', 'building'];
    if (!r.enabled) return ['off', 'off'];
    if (st.error && isSet(st.error_at) && (!isSet(st.built_at) || ms(st.error_at) > ms(st.built_at))) return ['error', 'build failed', st.error];
    if (!st.build) return ['info', 'not built yet'];
    if (r.search && r.search.last_error) return ['error', 'last run failed', r.search.last_error];
    return ['ok', 'watching'];
  }
  // Chips are cloned from one drawn copy each: a list draws one per row.
  var chips = {};
  function stateChip(r) {
    var s = stateOf(r);
    var key = s[0] + '|' + s[1];
    if (!chips[key]) chips[key] = K.chip(s[0], s[1]);
    var c = chips[key].cloneNode(true);
    c.classList.add('ua-state');
    if (s[2]) c.title = s[2];
    return c;
  }
  function anyRunning(rules) { return rules.some(function (r) { return r.progress && r.progress.state === 'running'; }); }

  // ---- refresh ----
  function schedule(fast) {
    if (S.timer) clearTimeout(S.timer);
    S.timer = setTimeout(tick, fast ? 3000 : 30000);
  }
  function tick() {
    S.timer = null;
    if (S.view === 'list') loadList(false);
    else if (S.view === 'rule' && !S.removal) loadRule(false);
    else if (S.view === 'rule') schedule(true);
    else schedule(false);
  }

  // ---- the list ----
  function loadList(first) {
    return call('/api/baselines').then(function (a) {
      performance.mark('unusual-answer');
      if (!a.ok) { showFail(a); schedule(false); return; }
      S.list = a.body;
      if (S.view === 'list') drawList(first);
      schedule(anyRunning(a.body.rules || []));
    }).catch(quiet(function (m) { showFailText(m); schedule(false); }));
  }
  function showFail(a) { showFailText(errorOf(a)); }
  function showFailText(m) {
    var box = document.getElementById('ua-flash');
    if (box) clear(box).appendChild(K.callout('error', m));
  }
  function frame(title, line, actions) {
    var sec = clear(S.section);
    var page = el('div', {class: 'ua-page'});
    sec.appendChild(page);
    page.appendChild(K.pageHeader(title, line, actions));
    page.appendChild(el('div', {id: 'ua-flash', class: 'ua-flash', role: 'status', 'aria-live': 'polite'}));
    return page;
  }
  function drawList(first) {
    var start = performance.now();
    var L = S.list, rules = L.rules || [];
    var focused = document.activeElement && document.activeElement.id === 'ua-filter';
    var page = frame('Unusual activity', 'Alerts that learn what is usual for each user, host or source and fire when it is not.',
      canWrite() ? K.button('New alert', function () { go('#unusual/new'); }, {kind: 'primary', icon: 'plus'}) : null);
    if (!L.can_edit) page.appendChild(K.callout('info', WRITE_REFUSED + '; you can read them and try the builder.'));
    var on = rules.filter(function (r) { return r.enabled; }).length;
    var tracked = rules.reduce(function (s, r) { return s + Number((r.status || {}).entities || 0); }, 0);
    var fired = rules.reduce(function (s, r) { return s + Number((r.search || {}).fired || 0); }, 0);
    var u = L.usage || {};
    page.appendChild(el('div', {id: 'ua-counts'}, K.cards([
      K.statusCard('Alerts', O.fmt.num(rules.length), null, on + ' on'),
      K.statusCard('Entities tracked', O.fmt.num(tracked)),
      K.statusCard('Runs that fired', O.fmt.num(fired), null, 'of the runs kept'),
      K.statusCard('Kept in ClickHouse', O.fmt.bytes(u.bytes || 0), null, plural(u.rows || 0, 'row'))])));

    var filter = el('input', {type: 'search', id: 'ua-filter', placeholder: 'Filter by title, search, description or field',
      'aria-label': 'Filter alerts', value: S.filter});
    var chips = K.segmented([['', 'All'], ['band', 'band'], ['new', 'new'], ['rare', 'rare']], S.kind, function (k) { S.kind = k; fillRows(); });
    chips.id = 'ua-kinds';
    chips.setAttribute('aria-label', 'Kind');
    var body = el('tbody', {id: 'ua-rows'});
    body.addEventListener('change', onSwitch);
    var table = el('table', {class: 'grid ua-table', id: 'ua-table'},
      el('thead', null, el('tr', null, ['On', 'Alert', 'Kind', 'Severity', 'Entities', 'State', 'Fired', 'Owner'].map(function (c) { return el('th', {text: c}); }))),
      body);
    var empty = el('div', {id: 'ua-empty'});
    page.appendChild(K.section('Alerts', [el('div', {class: 'ua-tools'}, filter, chips), table, empty]));
    filter.addEventListener('input', function () { S.filter = filter.value; fillRows(); });

    function matches(r) {
      if (S.kind && r.mode !== S.kind) return false;
      var f = S.filter.trim().toLowerCase();
      if (!f) return true;
      return [r.title, r.query, r.description, (r.fields || []).join(' ')].some(function (x) { return String(x || '').toLowerCase().indexOf(f) >= 0; });
    }
    function fillRows() {
      clear(body);
      clear(empty);
      var shown = rules.filter(matches);
      if (!rules.length) empty.appendChild(K.emptyState('No alerts yet', 'Start from a template below, or build one from a search.'));
      else if (!shown.length) empty.appendChild(el('p', {class: 'muted', text: 'No alert matches the filter.'}));
      var my = S.epoch;
      var first = firstRows();
      body.appendChild(rowsOf(shown.slice(0, first)));
      var t0 = performance.now();
      var done = function () { performance.measure('unusual-rows', {start: t0, end: performance.now()}); };
      if (shown.length > first) setTimeout(function () { if (my === S.epoch && body.isConnected) { body.appendChild(rowsOf(shown.slice(first))); done(); } }, 0);
      else done();
    }
    fillRows();
    page.appendChild(gallery(L.templates || []));
    if (focused) { filter.focus(); filter.setSelectionRange(filter.value.length, filter.value.length); }
    O.riseOnce('unusual', page);
    performance.measure('unusual-draw', {start: start, end: performance.now()});
    if (first) performance.mark('unusual-first-draw');
  }
  // Rows are clones of one drawn row, its switch or on/off word in it, filled
  // in: a list draws up to 100. The switches' changes are heard once, on the
  // table's body, which finds the row's alert here.
  var rowShapes = {};
  var ruleOfRow = new WeakMap();
  function rowShape(writer) {
    var key = writer ? 'writer' : 'reader';
    if (!rowShapes[key]) {
      var sw = writer ? el('input', {type: 'checkbox', role: 'switch', class: 'ua-switch'}) : el('span', {class: 'ua-onoff'});
      rowShapes[key] = el('tr', null, el('td', null, sw), el('td', {class: 'ua-title'}, el('a'), el('div', {class: 'muted'})), el('td'),
        el('td', null, el('span', {class: 'ua-sev'})), el('td', {class: 'num'}), el('td'), el('td', {class: 'num'}), el('td'));
    }
    return rowShapes[key];
  }
  function onSwitch(ev) {
    var sw = ev.target;
    if (!sw.classList || !sw.classList.contains('ua-switch')) return;
    var r = ruleOfRow.get(sw.closest('tr'));
    if (r && r.can_edit) setEnabled(r, sw.checked, sw);
  }
  function rowsOf(rules) {
    var frag = document.createDocumentFragment();
    var writer = canWrite();
    var shape = rowShape(writer);
    rules.forEach(function (r) {
      var s = r.search || {};
      var tr = shape.cloneNode(true);
      var td = tr.children;
      tr.setAttribute('data-id', r.id);
      var sw = td[0].firstChild;
      if (writer) {
        if (r.enabled) sw.defaultChecked = true;
        if (!r.can_edit) sw.disabled = true;
        sw.setAttribute('aria-label', (r.enabled ? 'Turn off ' : 'Turn on ') + r.title);
        ruleOfRow.set(tr, r);
      } else {
        sw.textContent = r.enabled ? 'on' : 'off';
      }
      var a = td[1].firstChild;
      a.href = '#unusual/' + encodeURIComponent(r.id);
      a.textContent = r.title;
      td[1].lastChild.textContent = r.description || r.describe || '';
      td[2].textContent = r.mode;
      td[3].firstChild.className = 'ua-sev ua-sev-' + r.severity;
      td[3].firstChild.textContent = r.severity;
      td[4].textContent = O.fmt.num((r.status || {}).entities || 0);
      if (r.capped) td[4].appendChild(el('span', {class: 'ua-capped', title: r.capped, text: ' capped'}));
      td[5].appendChild(stateChip(r));
      td[6].textContent = O.fmt.num(s.fired || 0) + ' of ' + O.fmt.num(s.runs_kept || 0);
      td[7].textContent = r.owner;
      frag.appendChild(tr);
    });
    return frag;
  }
  function setEnabled(r, on, sw) {
    sw.disabled = true;
    call('/api/baselines/' + encodeURIComponent(r.id), {method: 'PUT', body: {enabled: on}}).then(function (a) {
      sw.disabled = false;
      if (!a.ok) { sw.checked = !on; K.toast(errorOf(a), true); return; }
      K.toast(on ? 'Turned on ' + r.title + (a.body.rebuild ? '; building its baseline' : '') : 'Turned off ' + r.title);
      if (S.view === 'list') loadList(false); else loadRule(false);
    }).catch(quiet(function (m) { sw.disabled = false; sw.checked = !on; K.toast(m, true); }));
  }
  function gallery(templates) {
    var cards = templates.map(function (t) {
      return el('div', {class: 'ua-template', 'data-template': t.id},
        el('h3', {text: t.title}), el('p', {text: t.description}),
        t.needs ? el('p', {class: 'muted ua-needs', text: 'Needs ' + t.needs}) : null,
        K.button('Use this template', function () { go('#unusual/new?template=' + encodeURIComponent(t.id)); }, {icon: 'arrow'}));
    });
    return K.section('Start from a template', el('div', {class: 'ua-gallery', id: 'ua-gallery'}, cards));
  }

  // ---- the sensitivity, applied in the page ----
  function presetOf(name) {
    var ps = (S.list && S.list.presets) || (S.rule && S.rulePresets) || [];
    return ps.filter(function (p) { return p.name === name; })[0] || ps[1] || {threshold: 3.5, min_volume: 10, warmup_s: 604800, entities: 3};
  }
  // The thresholds in force for a rule's fields: its preset overridden by its own options.
  function thresholds(rule) {
    var p = presetOf(rule.sensitivity || 'medium');
    var w = rule.warmup ? spanSeconds(rule.warmup) : p.warmup_s;
    return {threshold: Number(rule.threshold) > 0 ? Number(rule.threshold) : p.threshold,
      minVolume: rule.min_volume !== undefined && rule.min_volume !== null && rule.min_volume !== '' ? Number(rule.min_volume) : p.min_volume,
      warmup: isFinite(w) ? w : p.warmup_s, direction: rule.direction || 'both', factor: Number(rule.factor) || 0,
      entities: Number(rule.entities) > 0 ? Number(rule.entities) : p.entities, counting: rule.metric !== 'avg'};
  }
  function fires(row, mode, th) {
    var t = ms(row.t);
    if (mode === 'band') {
      if (row.state !== 'ready' || row.score === null || row.score === undefined) return false;
      var sc = Number(row.score), v = Number(row.v), ex = Number(row.expected);
      if (Math.abs(sc) < th.threshold) return false;
      if (th.direction === 'up' && !(sc > 0)) return false;
      if (th.direction === 'down' && !(sc < 0)) return false;
      if (th.minVolume > 0 && !((sc > 0 ? v : ex) >= th.minVolume)) return false;
      if (th.factor > 1 && !(sc > 0 ? v >= th.factor * ex : v * th.factor <= ex)) return false;
      if (row.first_seen !== null && row.first_seen !== undefined && !(t >= ms(row.first_seen) + th.warmup * 1000)) return false;
      return true;
    }
    if (mode === 'new') return row.entity_first_seen !== undefined && row.entity_first_seen !== null && t >= ms(row.entity_first_seen) + th.warmup * 1000;
    return Number(row.entities) < th.entities;
  }

  // ---- the chart and the backtest of one preview ----
  // view: {preview, rule(), days, entity, onDays(d), onEntity(key)}; draw()
  // applies the rule's sensitivity to the preview's rows with no request.
  function previewPane(opts) {
    var root = el('div', {class: 'ua-preview', id: 'ua-preview'});
    var head = el('div', {class: 'ua-preview-head'});
    var note = el('div', {id: 'ua-preview-note', class: 'ua-preview-note', role: 'status', 'aria-live': 'polite'});
    var chart = el('div', {id: 'ua-chart', class: 'ua-chart'});
    var legend = el('p', {class: 'muted ua-legend', id: 'ua-legend'});
    var back = el('div', {id: 'ua-backtest', class: 'ua-backtest'});
    root.appendChild(head);
    root.appendChild(note);
    root.appendChild(chart);
    root.appendChild(legend);
    root.appendChild(back);
    var pane = {root: root, preview: null, busy: false};
    var days = K.choice(DAYS.map(function (d) { return [String(d), d + ' days']; }), String(opts.days || 14));
    days.id = 'ua-days';
    days.setAttribute('aria-label', 'Backtest over');
    days.addEventListener('change', function () { opts.onDays(Number(days.value)); });
    var entity = el('select', {id: 'ua-entity', 'aria-label': 'Entity on the chart'});
    entity.addEventListener('change', function () { opts.onEntity(entity.value); });
    head.appendChild(K.field('Entity', entity));
    head.appendChild(K.field('Backtest', days));
    pane.loading = function (text) {
      root.setAttribute('data-busy', '1');
      clear(note).appendChild(el('p', {class: 'muted', text: text || 'Running the preview over the history…'}));
    };
    pane.hint = function (text) {
      pane.failed('');
      clear(note).appendChild(K.callout('info', text));
    };
    pane.stale = function (on) {
      var n = document.getElementById('ua-preview-stale');
      if (on && !n) note.appendChild(el('p', {id: 'ua-preview-stale', class: 'muted', text: 'The search, fields or history changed since this preview: run it again to see them.'}));
      if (!on && n) n.parentNode.removeChild(n);
    };
    pane.failed = function (text) {
      root.removeAttribute('data-busy');
      pane.preview = null;
      clear(note);
      if (text) note.appendChild(K.callout('error', text));
      clear(chart);
      clear(back);
      legend.textContent = '';
    };
    pane.set = function (p) {
      root.removeAttribute('data-busy');
      pane.preview = p;
      clear(note);
      clear(entity);
      var seen = {};
      var current = p.chart ? p.chart.entity : '';
      (p.entities || []).forEach(function (e) {
        seen[e.key] = true;
        entity.appendChild(el('option', {value: e.key, selected: e.key === current, text: e.label + ' (' + O.fmt.num(e.count) + ')'}));
      });
      if (current && !seen[current]) entity.appendChild(el('option', {value: current, selected: true, text: p.chart.label}));
      if (!p.chart) note.appendChild(K.callout('info', 'No events in the history for this search: nothing to chart. Widen the search, or check its fields.'));
      pane.draw();
    };
    pane.draw = function () {
      var t0 = performance.now();
      var p = pane.preview;
      if (!p) return;
      var rule = opts.rule();
      var th = thresholds(rule);
      drawChart(chart, legend, p, rule, th);
      drawBacktest(back, p, rule, th);
      performance.measure('unusual-redraw', {start: t0, end: performance.now()});
    };
    return pane;
  }
  var NS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs) {
    var n = document.createElementNS(NS, tag);
    Object.keys(attrs || {}).forEach(function (k) { n.setAttribute(k, attrs[k]); });
    return n;
  }
  function drawChart(box, legend, p, rule, th) {
    clear(box);
    if (!p.chart) { legend.textContent = ''; return; }
    var rows = (p.chart.rows || []).slice().sort(function (a, b) { return ms(a.t) - ms(b.t); });
    var W = 1000, H = 240, PAD = 8;
    var x0 = ms(p.earliest), x1 = ms(p.latest);
    var from = ms(p.backtest_from);
    // The chart shows the backtest's days: the history before them is what the band learnt.
    if (isFinite(from)) x0 = from;
    var band = rule.mode === 'band';
    var pts = [], lo = [], hi = [], marks = [];
    var ymax = 0;
    var vol = band ? [] : (p.volume || []).map(function (r) { return {t: ms(r._time), v: Number(r.count)}; });
    rows.forEach(function (r) {
      var t = ms(r.t);
      if (!(t >= x0)) return;
      if (band) {
        var v = Number(r.v);
        var ex = r.expected === null || r.expected === undefined ? NaN : Number(r.expected);
        var sp = Number(r.spread);
        pts.push([t, isFinite(v) ? v : 0]);
        if (isFinite(ex) && isFinite(sp)) {
          var l = ex - th.threshold * sp;
          if (th.counting) l = Math.max(l, 0);
          var h = ex + th.threshold * sp;
          lo.push([t, l]);
          hi.push([t, h]);
          ymax = Math.max(ymax, h);
        }
        ymax = Math.max(ymax, isFinite(v) ? v : 0);
        if (fires(r, 'band', th)) marks.push([t, v]);
      } else if (fires(r, rule.mode, th)) marks.push([t, null, r.value]);
    });
    vol.forEach(function (r) { if (r.t >= x0) ymax = Math.max(ymax, r.v); });
    if (!(ymax > 0)) ymax = 1;
    var X = function (t) { return PAD + (t - x0) / Math.max(1, x1 - x0) * (W - 2 * PAD); };
    var Y = function (v) { return H - PAD - v / ymax * (H - 2 * PAD); };
    var line = function (list) { return list.map(function (q, i) { return (i ? 'L' : 'M') + X(q[0]).toFixed(1) + ' ' + Y(q[1]).toFixed(1); }).join(''); };
    var s = svg('svg', {viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', role: 'img', class: 'ua-svg',
      'aria-label': (p.chart.label || '') + ': ' + marks.length + ' unusual points over the last ' + p.days + ' days'});
    if (hi.length) {
      var area = line(hi) + lo.slice().reverse().map(function (q) { return 'L' + X(q[0]).toFixed(1) + ' ' + Y(q[1]).toFixed(1); }).join('') + 'Z';
      s.appendChild(svg('path', {d: area, class: 'ua-band', id: 'ua-band'}));
      s.appendChild(svg('path', {d: line(hi), class: 'ua-edge'}));
      s.appendChild(svg('path', {d: line(lo), class: 'ua-edge'}));
    }
    if (band && pts.length) s.appendChild(svg('path', {d: line(pts), class: 'ua-line', id: 'ua-line'}));
    if (!band) {
      var bw = Math.max(1, (W - 2 * PAD) / Math.max(1, (x1 - x0) / 86400000) - 2);
      vol.forEach(function (r) {
        if (r.t < x0) return;
        s.appendChild(svg('rect', {x: X(r.t).toFixed(1), y: Y(r.v).toFixed(1), width: bw.toFixed(1), height: Math.max(0, H - PAD - Y(r.v)).toFixed(1), class: 'ua-bar'}));
      });
    }
    var g = svg('g', {id: 'ua-marks'});
    marks.forEach(function (m) {
      var c = svg('circle', {cx: X(m[0]).toFixed(1), cy: m[1] === null ? (PAD + 6) : Y(m[1]).toFixed(1), r: 5, class: 'ua-mark'});
      var tt = svg('title', {});
      tt.textContent = O.fmt.time(m[0]) + (m[1] === null ? ': ' + O.fmt.cell(m[2]) : ': ' + O.fmt.num(m[1]));
      c.appendChild(tt);
      g.appendChild(c);
    });
    s.appendChild(g);
    box.appendChild(s);
    box.appendChild(el('div', {class: 'ua-axis muted'}, el('span', {text: O.fmt.time(x0)}), el('span', {text: O.fmt.time(x1)})));
    legend.textContent = band
      ? (p.chart.label || '') + ': the line is its value per ' + (rule.span || '1h') + ', the shaded band what is usual at a threshold of ' + th.threshold +
        '; each dot would have fired.'
      : (p.chart.label || '') + ': its events per day; each dot is a value that would have fired.';
  }
  function drawBacktest(box, p, rule, th) {
    clear(box);
    var from = ms(p.backtest_from);
    var hits = (p.candidates || []).filter(function (r) { return ms(r.t) >= from && fires(r, rule.mode, th); });
    var per = {};
    hits.forEach(function (r) { per[r.key] = per[r.key] || {label: r.label, n: 0}; per[r.key].n++; });
    var ents = Object.keys(per);
    var days = Number(p.days) || 14;
    box.appendChild(el('p', {id: 'ua-backtest-count', class: 'ua-count', 'data-count': String(hits.length)},
      el('strong', {text: plural(hits.length, 'alert')}), ' over the last ' + days + ' days, ' +
      plural(ents.length, 'entity', 'entities') + ' (about ' + O.fmt.num(Math.round(hits.length / days * 10) / 10) + ' a day)' +
      (p.candidates_capped ? '; the backtest read its first 10,000 points' : '')));
    if (!hits.length) return;
    var shown = hits.slice().sort(function (a, b) { return ms(b.t) - ms(a.t); }).slice(0, 15);
    var band = rule.mode === 'band';
    box.appendChild(el('table', {class: 'grid ua-hits'},
      el('thead', null, el('tr', null, ['When', 'Entity', band ? 'Value' : rule.field || 'Value', band ? 'Expected' : 'Why'].map(function (c) { return el('th', {text: c}); }))),
      el('tbody', null, shown.map(function (r) {
        return el('tr', null, el('td', {text: O.fmt.time(ms(r.t))}), el('td', {text: r.label}),
          el('td', {text: band ? O.fmt.num(r.v) : O.fmt.cell(r.value)}),
          el('td', {text: band ? O.fmt.num(r.expected) : (r.reason || '')}));
      }))));
  }

  // Another entity's chart alone: the busiest entities and the backtest stay.
  function keepParts(p, before) {
    p.entities = before.entities;
    p.candidates = before.candidates;
    p.candidates_capped = before.candidates_capped;
  }

  // One preview of rule for the pane, the builder's and a rule's page alike:
  // parts asks another entity's chart alone unless a whole preview is on its
  // way; an answer overtaken by a later ask is dropped; done gets the answer.
  function askPreview(B, pane, rule, parts, done) {
    var my = ++B.seq;
    pane.loading();
    var body = {rule: rule, days: B.days, entity: B.entity};
    var before = pane.preview;
    if (parts && before && !B.full) body.parts = parts;
    else B.full = true;
    call('/api/baselines/preview', {body: body}).then(function (a) {
      if (my !== B.seq) return;
      B.full = false;
      if (!a.ok) { pane.failed(errorOf(a)); return; }
      if (body.parts) keepParts(a.body, before);
      done(a.body);
    }).catch(quiet(function (m) { pane.failed(m); }));
  }

  // ---- the builder ----
  var RULE_KEYS = ['title', 'description', 'query', 'mode', 'metric', 'metric_field', 'field', 'by', 'span', 'season', 'weeks',
    'lookback_days', 'sensitivity', 'threshold', 'factor', 'direction', 'min_volume', 'warmup', 'max_entities', 'entities',
    'severity', 'throttle_s', 'enabled', 'template'];
  function ownRule(view) {
    var r = {};
    RULE_KEYS.concat(['id']).forEach(function (k) { if (view[k] !== undefined) r[k] = view[k]; });
    return r;
  }
  function openBuilder(id, templateID) {
    S.view = 'builder';
    var page = frame(id ? 'Change the alert' : 'New Unusual activity alert', id ? '' : 'Pick what to watch, check the chart and the backtest, then save.');
    page.appendChild(el('p', {class: 'muted', text: 'Loading…'}));
    var lists = S.list ? Promise.resolve(S.list) : call('/api/baselines').then(function (a) { if (!a.ok) throw new Error(errorOf(a)); S.list = a.body; return a.body; });
    lists.then(function (L) {
      if (!id) {
        var t = (L.templates || []).filter(function (x) { return x.id === templateID; })[0];
        var rule = t ? Object.assign({}, t.rule, {template: t.id}) : {title: '', query: '', mode: 'band', by: []};
        if (!rule.sensitivity) rule.sensitivity = 'medium';
        // A new alert is on unless turned off: it builds once saved.
        rule.enabled = true;
        return builder(page, rule, null, t);
      }
      return call('/api/baselines/' + encodeURIComponent(id)).then(function (a) {
        if (!a.ok) { clear(page); page.appendChild(K.callout('error', errorOf(a))); return; }
        S.rulePresets = a.body.presets;
        builder(page, ownRule(a.body.rule), a.body.rule, null);
      });
    }).catch(quiet(function (m) { page.appendChild(K.callout('error', m)); }));
  }
  function builder(page, rule, loaded, template) {
    clear(page);
    var L = S.list;
    var B = {rule: rule, loaded: loaded, days: 14, entity: '', shapeKey: '', custom: !!(rule.threshold || rule.factor || rule.warmup || (rule.min_volume !== undefined && rule.min_volume !== null)), seq: 0};
    S.builder = B;
    var writes = loaded ? loaded.can_edit : L.can_edit;
    page.appendChild(K.pageHeader(loaded ? 'Change ' + loaded.title : (template ? template.title : 'New Unusual activity alert'),
      template ? template.description : (loaded ? loaded.describe : 'Pick what to watch, check the chart and the backtest, then save.'),
      el('a', {href: loaded ? '#unusual/' + encodeURIComponent(loaded.id) : '#unusual', class: 'btn', text: 'Back'})));
    var flash = el('div', {id: 'ua-flash', class: 'ua-flash', role: 'status', 'aria-live': 'polite'});
    page.appendChild(flash);
    if (!writes) flash.appendChild(K.callout('info', WRITE_REFUSED + '; the preview still works.'));
    if (template && template.needs) page.appendChild(K.callout('warn', 'This template needs ' + template.needs + '.'));

    var form = el('form', {class: 'ua-form', id: 'ua-form'});
    var side = el('div', {class: 'ua-side'});
    page.appendChild(el('div', {class: 'ua-builder'}, form, side));

    // What to watch.
    var kind = K.choice(KINDS, rule.mode || 'band');
    kind.id = 'ua-kind';
    kind.disabled = !!loaded;
    var query = el('textarea', {id: 'ua-query', rows: 2, spellcheck: 'false', 'aria-label': 'Search'});
    query.value = rule.query || '';
    var sample = K.choice(SAMPLES, '-24h');
    sample.id = 'ua-sample';
    sample.setAttribute('aria-label', 'Sample of');
    var fieldsBox = el('div', {id: 'ua-fields', class: 'ua-fields'});
    var by = el('input', {type: 'text', id: 'ua-by', value: (rule.by || []).join(', '), placeholder: 'user', spellcheck: 'false'});
    var metric = K.choice((L.metrics || ['count', 'dc', 'sum', 'avg']).map(function (m) { return [m, m]; }), rule.metric || 'count');
    metric.id = 'ua-metric';
    var metricField = el('input', {type: 'text', id: 'ua-metric-field', value: rule.metric_field || '', spellcheck: 'false'});
    var valueField = el('input', {type: 'text', id: 'ua-value-field', value: rule.field || '', spellcheck: 'false'});
    form.appendChild(K.fieldset('What to watch', [
      K.field('Kind', kind, loaded ? 'The kind is fixed once the alert exists.' : null),
      el('p', {class: 'muted', id: 'ua-kind-words'}),
      K.field('Search', query, 'The events to watch, as on the search page.'),
      el('div', {class: 'ua-inline'}, K.field('Read the fields of', sample), btn('Read fields', suggest, {id: 'ua-suggest'})),
      fieldsBox,
      K.field('Entity fields', by, 'One to three fields, comma-separated: each of their values is watched on its own.'),
      el('div', {class: 'ua-band-only'}, K.field('Measure', metric), K.field('Of the field', metricField, 'For dc, sum and avg.')),
      el('div', {class: 'ua-value-only'}, K.field('Value field', valueField, 'The field whose values are new or rare.'))]));

    // Sensitivity.
    var presets = (L.presets || []).map(function (p) { return [p.name, p.name.charAt(0).toUpperCase() + p.name.slice(1)]; }).concat([['custom', 'Custom']]);
    var sens = K.choice(presets, B.custom ? 'custom' : (rule.sensitivity || 'medium'));
    sens.id = 'ua-sensitivity';
    var base0 = presetOf(rule.sensitivity || 'medium');
    var thr = el('input', {type: 'number', id: 'ua-threshold', step: '0.1', min: '0.5', value: rule.threshold || base0.threshold});
    var minVol = el('input', {type: 'number', id: 'ua-min-volume', step: '1', min: '0', value: rule.min_volume !== undefined && rule.min_volume !== null ? rule.min_volume : base0.min_volume});
    var warm = el('input', {type: 'text', id: 'ua-warmup', value: rule.warmup || base0.warmup || '7d', spellcheck: 'false'});
    var factor = el('input', {type: 'number', id: 'ua-factor', step: '0.1', min: '0', value: rule.factor || ''});
    var rareEnts = el('input', {type: 'number', id: 'ua-rare-entities', step: '1', min: '1', value: rule.entities || base0.entities});
    var direction = K.choice(DIRECTIONS, rule.direction || 'both');
    direction.id = 'ua-direction';
    var custom = el('div', {class: 'ua-custom', id: 'ua-custom'},
      el('div', {class: 'ua-band-only'}, K.field('Threshold', thr, 'How many spreads from the usual a value must be.'),
        K.field('Minimum volume', minVol, 'Ignore entities quieter than this.'), K.field('Factor', factor, 'Also at least this many times the usual (empty: none).')),
      el('div', {class: 'ua-rare-only'}, K.field('Fewer than this many entities', rareEnts)),
      K.field('Warm-up', warm, 'How long an entity is learnt before it may fire: 3d, 12h.'));
    form.appendChild(K.fieldset('Sensitivity', [K.field('Sensitivity', sens), custom,
      el('div', {class: 'ua-band-only'}, K.field('Direction', direction))]));

    // Shape of the baseline.
    var span = K.choice((L.spans || ['1h']).map(function (s) { return [s, s]; }), rule.span || '1h');
    span.id = 'ua-span';
    var season = K.choice((L.seasons || ['auto']).map(function (s) { return [s, s]; }), rule.season || 'auto');
    season.id = 'ua-season';
    var weeks = el('input', {type: 'number', id: 'ua-weeks', min: '1', max: '12', value: rule.weeks || 4});
    var lookback = K.choice(LOOKBACKS.map(function (d) { return [String(d), d + ' days']; }), String(rule.lookback_days || 30));
    lookback.id = 'ua-lookback';
    form.appendChild(K.fieldset('History', [
      el('div', {class: 'ua-band-only'}, K.field('Bucket', span), K.field('Season', season), K.field('Weeks of history', weeks)),
      el('div', {class: 'ua-value-only'}, K.field('Look back', lookback))]));

    // The alert.
    var title = el('input', {type: 'text', id: 'ua-title', value: rule.title || ''});
    var desc = el('textarea', {id: 'ua-description', rows: 2});
    desc.value = rule.description || '';
    var sev = K.choice((L.severities || ['info', 'low', 'medium', 'high', 'critical']).map(function (s) { return [s, s]; }), rule.severity || 'medium');
    sev.id = 'ua-severity';
    var hold = K.choice(HOLDS.map(function (h) { return [String(h[0]), h[1]]; }), String(rule.throttle_s || 0));
    hold.id = 'ua-hold';
    var onSwitch = K.toggle(!!rule.enabled, 'On: runs on its schedule once its baseline is built');
    onSwitch.id = 'ua-on';
    form.appendChild(K.fieldset('The alert', [K.field('Title', title), K.field('Description', desc), K.field('Severity', sev),
      K.field('Hold an entity after it fired', hold), writes ? onSwitch : null]));
    var saveLine = el('div', {id: 'ua-save-line', role: 'status', 'aria-live': 'polite'});
    if (writes) form.appendChild(el('div', {class: 'ua-actions'}, K.button(loaded ? 'Save the changes' : 'Save the alert', null, {type: 'submit', kind: 'primary'}), saveLine));

    // The chart reads the rows as the kind they were previewed as.
    var pane = previewPane({days: B.days, rule: function () { return Object.assign(current(), B.previewed ? {mode: B.previewed.mode} : {}); },
      onDays: function (d) { B.days = d; preview(); },
      onEntity: function (k) { B.entity = k; preview(['chart']); }});
    var refresh = btn('Run the preview', function () { preview(); }, {id: 'ua-run-preview'});
    side.appendChild(K.section('Chart and backtest', [el('p', {class: 'muted', text: 'Sensitivity changes apply at once; a change of the search, fields or history needs a new preview.'}), refresh, pane.root]));

    function current() {
      var r = Object.assign({}, B.rule);
      r.mode = kind.value;
      r.query = query.value.trim();
      r.by = by.value.split(',').map(function (x) { return x.trim(); }).filter(Boolean);
      r.title = title.value.trim();
      r.description = desc.value.trim();
      r.severity = sev.value;
      r.throttle_s = Number(hold.value);
      r.enabled = !!onSwitch.querySelector('input').checked;
      var band = r.mode === 'band';
      r.metric = band ? metric.value : '';
      r.metric_field = band && metric.value !== 'count' ? metricField.value.trim() : '';
      r.field = band ? '' : valueField.value.trim();
      r.span = band ? span.value : '';
      r.season = band ? season.value : '';
      r.weeks = band ? Number(weeks.value) || 0 : 0;
      r.lookback_days = band ? 0 : Number(lookback.value);
      r.direction = band ? direction.value : '';
      if (sens.value === 'custom') {
        r.sensitivity = B.rule.sensitivity && B.rule.sensitivity !== 'custom' ? B.rule.sensitivity : 'medium';
        r.threshold = band ? Number(thr.value) || 0 : 0;
        r.min_volume = band && minVol.value !== '' ? Number(minVol.value) : undefined;
        r.factor = band ? Number(factor.value) || 0 : 0;
        r.warmup = warm.value.trim();
        r.entities = r.mode === 'rare' ? Number(rareEnts.value) || 0 : 0;
      } else {
        r.sensitivity = sens.value;
        r.threshold = 0;
        r.factor = 0;
        r.min_volume = undefined;
        r.warmup = '';
        r.entities = 0;
      }
      if (r.min_volume === undefined) delete r.min_volume;
      return r;
    }
    // The parts of a rule that change what the preview searches read.
    function shapeOf(r) { return JSON.stringify([r.mode, r.query, r.by, r.metric, r.metric_field, r.field, r.span, r.season, r.weeks, r.lookback_days, r.max_entities]); }
    function showKind() {
      var k = kind.value;
      form.querySelectorAll('.ua-band-only').forEach(function (n) { n.hidden = k !== 'band'; });
      form.querySelectorAll('.ua-value-only').forEach(function (n) { n.hidden = k === 'band'; });
      form.querySelectorAll('.ua-rare-only').forEach(function (n) { n.hidden = k !== 'rare'; });
      custom.hidden = sens.value !== 'custom';
      document.getElementById('ua-kind-words').textContent = 'Fires on ' + KIND_WORDS[k] + '.';
      metricField.disabled = metric.value === 'count';
    }
    function onSensitivity() {
      if (sens.value !== 'custom') {
        B.rule.sensitivity = sens.value;
        var p = presetOf(sens.value);
        thr.value = p.threshold;
        minVol.value = p.min_volume;
        warm.value = p.warmup;
        rareEnts.value = p.entities;
      }
      showKind();
      pane.draw();
    }
    sens.addEventListener('change', onSensitivity);
    [thr, minVol, warm, factor, rareEnts].forEach(function (n) { n.addEventListener('input', function () { pane.draw(); }); });
    direction.addEventListener('change', function () { pane.draw(); });
    kind.addEventListener('change', showKind);
    metric.addEventListener('change', showKind);
    showKind();
    var marked = function () { if (B.previewed) pane.stale(shapeOf(current()) !== B.previewed.shape); };
    [query, by, metricField, valueField, weeks].forEach(function (n) { n.addEventListener('input', marked); });
    [kind, metric, span, season, lookback].forEach(function (n) { n.addEventListener('change', marked); });

    function preview(parts) {
      var r = current();
      if (!r.query || !r.by.length) { ++B.seq; pane.hint('Name a search and at least one entity field to see a preview.'); return; }
      var shape = shapeOf(r);
      if (shape !== B.shapeKey) { B.shapeKey = shape; if (!parts) B.entity = ''; }
      askPreview(B, pane, r, parts, function (p) {
        B.entity = p.chart ? p.chart.entity : B.entity;
        B.previewed = {mode: r.mode, shape: shape};
        pane.set(p);
      });
    }
    B.preview = preview;
    B.pane = pane;

    function suggest() {
      var q = query.value.trim();
      clear(fieldsBox).appendChild(el('p', {class: 'muted', text: 'Reading a sample of ' + sample.options[sample.selectedIndex].text + '…'}));
      call('/api/baselines/suggest', {body: {query: q, earliest: sample.value}}).then(function (a) {
        clear(fieldsBox);
        if (!a.ok) { fieldsBox.appendChild(K.callout('error', errorOf(a))); return; }
        var fs = a.body.fields || [];
        if (!a.body.events) { fieldsBox.appendChild(K.callout('info', 'No events in ' + sample.options[sample.selectedIndex].text + ' for this search: widen the sample, or check the search.')); return; }
        fieldsBox.appendChild(el('p', {class: 'muted', text: 'Fields of ' + plural(a.body.events, 'event') + ':'}));
        fieldsBox.appendChild(el('ul', {class: 'ua-field-list'}, fs.slice(0, 24).map(function (f) {
          var use = K.button(f.name, function () {
            if (kind.value !== 'band' && !f.entity) { valueField.value = f.name; return; }
            if (kind.value === 'band' && f.numeric) { metricField.value = f.name; if (metric.value === 'count') metric.value = 'sum'; showKind(); return; }
            var list = by.value.split(',').map(function (x) { return x.trim(); }).filter(Boolean);
            if (list.indexOf(f.name) < 0) list.push(f.name);
            by.value = list.join(', ');
          }, {kind: 'plain'});
          use.setAttribute('data-field', f.name);
          use.title = 'Top values: ' + (f.top || []).join(', ');
          return el('li', {class: f.entity ? 'ua-field-entity' : ''}, use,
            el('span', {class: 'muted', text: ' ' + Math.round((f.coverage || 0) * 100) + '%, ' + plural(f.distinct, 'value') + (f.entity ? ', an entity' : f.numeric ? ', a number' : '')}));
        })));
      }).catch(quiet(function (m) { clear(fieldsBox).appendChild(K.callout('error', m)); }));
    }

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var r = current();
      var btn = form.querySelector('button[type=submit]');
      btn.disabled = true;
      clear(saveLine).appendChild(el('span', {class: 'muted', text: 'Saving…'}));
      var req = loaded
        ? call('/api/baselines/' + encodeURIComponent(loaded.id), {method: 'PUT', body: {rule: r, updated_at: loaded.updated_at}})
        : call('/api/baselines', {method: 'POST', body: {rule: r}});
      var still = O.still();
      req.then(function (a) {
        btn.disabled = false;
        if (!a.ok) { clear(saveLine).appendChild(K.callout('error', errorOf(a))); return; }
        S.list = null;
        K.toast(loaded ? 'Saved ' + a.body.rule.title + (a.body.rebuild ? '; its baseline is built again' : '') : 'Saved ' + a.body.rule.title);
        // The toast says it to whoever went elsewhere meanwhile; they stay.
        if (still()) go('#unusual/' + encodeURIComponent(a.body.rule.id));
      }).catch(quiet(function (m) { btn.disabled = false; clear(saveLine).appendChild(K.callout('error', m)); }));
    });
    if (rule.query && (rule.by || []).length) preview(); else pane.hint('Name a search and at least one entity field to see a preview.');
  }

  // ---- one alert ----
  function loadRule(first) {
    var id = S.ruleID, still = O.still();
    return call('/api/baselines/' + encodeURIComponent(id)).then(function (a) {
      // Gone elsewhere meanwhile: neither drawn over the next page nor
      // taken to the list when the alert has gone.
      if (!still()) return;
      if (!a.ok) {
        if (first) { var page = frame('Unusual activity', ''); page.appendChild(K.callout('error', errorOf(a))); page.appendChild(el('a', {href: '#unusual', text: 'All Unusual activity alerts'})); }
        else if (a.status === 404) go('#unusual');
        schedule(false);
        return;
      }
      S.rule = a.body.rule;
      S.rulePresets = a.body.presets;
      if (first) drawRule(); else drawHead();
      if (!first && S.tab === 'builds') drawTab();
      schedule(!!(S.rule.progress && S.rule.progress.state === 'running') || !!S.removal);
    }).catch(quiet(function (m) { showFailText(m); schedule(false); }));
  }
  function drawRule() {
    var r = S.rule;
    var page = frame(r.title, r.describe);
    page.appendChild(el('div', {id: 'ua-head', class: 'ua-head'}));
    var tabs = el('nav', {class: 'ua-tabs', id: 'ua-tabs', 'aria-label': 'Alert views'},
      [['chart', 'Chart and backtest'], ['entities', 'Entities'], ['builds', 'Builds'], ['settings', 'Settings']].map(function (t) {
        var href = '#unusual/' + encodeURIComponent(r.id) + (t[0] === 'chart' ? '' : '/' + t[0]);
        return el('a', {href: href, class: S.tab === t[0] ? 'active' : '', 'aria-current': S.tab === t[0] ? 'page' : null, text: t[1], 'data-tab': t[0]});
      }));
    page.appendChild(tabs);
    page.appendChild(el('div', {id: 'ua-tab', class: 'ua-tab'}));
    drawHead();
    drawTab();
  }
  function drawHead() {
    var box = document.getElementById('ua-head');
    if (!box) return;
    var r = S.rule, s = r.search || {}, st = r.status || {}, p = r.progress;
    clear(box);
    var sw = el('input', {type: 'checkbox', role: 'switch', class: 'ua-switch', id: 'ua-rule-switch', checked: !!r.enabled, disabled: !r.can_edit,
      'aria-label': r.enabled ? 'Turn off' : 'Turn on'});
    if (r.can_edit) sw.addEventListener('change', function () { setEnabled(r, sw.checked, sw); });
    var running = p && p.state === 'running';
    var build = r.can_edit ? btn('Build now', buildNow, {id: 'ua-build', disabled: running}) : null;
    var edit = r.can_edit ? el('a', {href: '#unusual/' + encodeURIComponent(r.id) + '/edit', class: 'btn', id: 'ua-edit', text: 'Change'}) : null;
    box.appendChild(el('div', {class: 'ua-head-line'},
      r.can_edit ? el('label', {class: 'toggle'}, sw, el('span', {text: 'On'})) : null, stateChip(r),
      el('span', {class: 'ua-sev ua-sev-' + r.severity, text: r.severity}), build, edit,
      O.can('inbox.read') ? el('a', {href: inboxHref(r), id: 'ua-inbox-link', text: 'Its inbox items'}) : null,
      el('a', {href: searchHref(r.alert_query), id: 'ua-search-link', text: 'Search the last day'})));
    if (!r.can_edit) box.appendChild(K.callout('info', (S.list && !S.list.can_edit) || !O.can('alerts.write') ? WRITE_REFUSED + '.' : 'Only the alert\'s owner or an admin changes it.'));
    if (running) {
      var words = p.kind === 'delete' ? 'Removing: ' + p.phase : 'Building: ' + p.phase + (p.total_rows ? ', ' + O.fmt.num(p.read_rows) + ' of ' + O.fmt.num(p.total_rows) + ' rows read' : '');
      box.appendChild(el('p', {class: 'ua-progress', id: 'ua-progress', role: 'status', text: words}));
    } else if (p && p.state === 'failed' && (p.kind === 'delete' || stateOf(r)[1] !== 'build failed')) {
      box.appendChild(K.callout('error', (p.kind === 'delete' ? 'The removal failed: ' : 'The build failed: ') + (p.error || '')));
    }
    var state = stateOf(r);
    if (state[1] === 'build failed') box.appendChild(K.callout('error', 'The last build failed: ' + st.error));
    if (state[1] === 'last run failed') box.appendChild(K.callout('error', 'The last run failed: ' + s.last_error));
    if (r.capped) box.appendChild(K.callout('warn', r.capped));
    box.appendChild(el('p', {class: 'muted ua-facts'},
      plural(st.entities || 0, 'entity', 'entities') + ' tracked' + (isSet(st.built_at) ? ', built ' + O.ago(st.built_at) : '') +
      '; fired in ' + O.fmt.num(s.fired || 0) + ' of ' + plural(s.runs_kept || 0, 'kept run') +
      (isSet(s.last_run) ? ', last run ' + O.ago(s.last_run) : '') + (r.next_build ? '; next build ' + O.fmt.time(r.next_build) : '') +
      '; owner ' + r.owner + '.'));
  }
  function buildNow() {
    var r = S.rule;
    var b = document.getElementById('ua-build');
    if (b) b.disabled = true;
    call('/api/baselines/' + encodeURIComponent(r.id) + '/build', {method: 'POST', body: {}}).then(function (a) {
      if (!a.ok) { if (b) b.disabled = false; K.toast(errorOf(a), true); return; }
      S.rule.progress = a.body.progress;
      drawHead();
      schedule(true);
    }).catch(quiet(function (m) { if (b) b.disabled = false; K.toast(m, true); }));
  }
  function drawTab() {
    var box = document.getElementById('ua-tab');
    if (!box) return;
    document.querySelectorAll('#ua-tabs a').forEach(function (a) {
      var on = a.getAttribute('data-tab') === S.tab;
      a.classList.toggle('active', on);
      if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    });
    clear(box);
    if (S.tab === 'entities') return drawEntities(box);
    if (S.tab === 'builds') return drawBuilds(box);
    if (S.tab === 'settings') return drawSettings(box);
    return drawRuleChart(box);
  }
  function drawRuleChart(box) {
    var r = S.rule;
    var B = {days: 14, entity: '', seq: 0};
    var rule = ownRule(r);
    var pane = previewPane({days: 14, rule: function () { return rule; },
      onDays: function (d) { B.days = d; run(); }, onEntity: function (k) { B.entity = k; run(['chart']); }});
    box.appendChild(pane.root);
    function run(parts) {
      askPreview(B, pane, rule, parts, function (p) { pane.set(p); });
    }
    run();
  }
  function drawBuilds(box) {
    var builds = ((S.rule.status || {}).builds) || [];
    if (!builds.length) { box.appendChild(K.emptyState('No builds yet', 'Press Build now, or turn the alert on: its baseline is built from the history first.')); return; }
    box.appendChild(el('table', {class: 'grid', id: 'ua-builds'},
      el('thead', null, el('tr', null, ['Build', 'When', 'By', 'History', 'Rows', 'Entities', 'Took', 'Result'].map(function (c) { return el('th', {text: c}); }))),
      el('tbody', null, builds.map(function (b) {
        return el('tr', null, el('td', {class: 'num', text: String(b.build)}), el('td', {text: O.fmt.time(b.at)}), el('td', {text: b.by || ''}),
          el('td', {text: O.fmt.time(b.history_start) + ' to ' + O.fmt.time(b.build_end)}), el('td', {class: 'num', text: O.fmt.num(b.rows)}),
          el('td', {class: 'num', text: O.fmt.num(b.entities) + (b.seen > b.entities ? ' of ' + O.fmt.num(b.seen) : '')}),
          el('td', {class: 'num', text: O.fmt.duration(b.took_ms)}),
          el('td', null, b.error ? K.chip('error', b.error) : (b.left_out && b.left_out.length ?
            K.chip('warn', 'built; not on ' + b.left_out.join('; ')) : K.chip('ok', 'built'))));
      }))));
  }

  // The entities tab: a page of the alert's entities, chosen ones suppressed,
  // let fire again or reset, each asked first as a dry run.
  function drawEntities(box) {
    var r = S.rule;
    var E = S.ents = S.ents && S.ents.rule === r.id ? S.ents : {rule: r.id, q: '', state: '', sort: 'volume', desc: true, offset: 0, selected: {}};
    var q = el('input', {type: 'search', id: 'ua-ent-q', placeholder: 'Search entities', 'aria-label': 'Search entities', value: E.q});
    var state = K.choice(ENTITY_STATES, E.state);
    state.id = 'ua-ent-state';
    state.setAttribute('aria-label', 'State');
    var sort = K.choice(SORTS, E.sort);
    sort.id = 'ua-ent-sort';
    sort.setAttribute('aria-label', 'Sort by');
    var desc = K.toggle(E.desc, 'Highest first');
    desc.id = 'ua-ent-desc';
    var tools = el('div', {class: 'ua-tools'}, q, state, sort, desc);
    var acts = el('div', {class: 'ua-ent-actions', id: 'ua-ent-actions'});
    var table = el('div', {id: 'ua-ent-table'});
    box.appendChild(tools);
    if (r.can_edit) box.appendChild(acts);
    box.appendChild(table);
    var timer = null;
    q.addEventListener('input', function () { clearTimeout(timer); timer = setTimeout(function () { E.q = q.value; E.offset = 0; load(); }, 250); });
    state.addEventListener('change', function () { E.state = state.value; E.offset = 0; load(); });
    sort.addEventListener('change', function () { E.sort = sort.value; E.offset = 0; load(); });
    desc.querySelector('input').addEventListener('change', function () { E.desc = this.checked; E.offset = 0; load(); });
    var page = null;
    function load() {
      var p = new URLSearchParams({q: E.q, state: E.state, sort: E.sort, desc: E.desc ? '1' : '0', offset: String(E.offset), limit: '50'});
      call('/api/baselines/' + encodeURIComponent(r.id) + '/entities?' + p.toString()).then(function (a) {
        clear(table);
        if (!a.ok) { table.appendChild(K.callout('error', errorOf(a))); return; }
        page = a.body;
        draw();
      }).catch(quiet(function (m) { clear(table).appendChild(K.callout('error', m)); }));
    }
    function chosen() { return Object.keys(E.selected).map(function (k) { return E.selected[k]; }); }
    function drawActions() {
      clear(acts);
      var n = chosen().length;
      var note = el('input', {type: 'text', id: 'ua-ent-note', placeholder: 'Why (kept with the suppression)', 'aria-label': 'Note'});
      var hours = K.choice(SUPPRESS_FOR, '24');
      hours.id = 'ua-ent-hours';
      hours.setAttribute('aria-label', 'Suppress for');
      acts.appendChild(el('span', {class: 'muted', id: 'ua-ent-chosen', text: plural(n, 'entity', 'entities') + ' chosen'}));
      acts.appendChild(note);
      acts.appendChild(hours);
      acts.appendChild(btn('Suppress', function () { act('suppress', {note: note.value, hours: Number(hours.value)}); }, {id: 'ua-ent-suppress', disabled: !n}));
      acts.appendChild(btn('Let fire again', function () { act('unsuppress', {}); }, {id: 'ua-ent-unsuppress', disabled: !n}));
      acts.appendChild(btn('Reset', function () { act('reset', {}); }, {id: 'ua-ent-reset', disabled: !n, kind: 'danger'}));
    }
    function draw() {
      clear(table);
      drawActions();
      var list = page.entities || [];
      var states = page.states || {};
      table.appendChild(el('p', {class: 'muted', id: 'ua-ent-total', text: plural(page.total, 'entity', 'entities') +
        (Object.keys(states).length ? ': ' + Object.keys(states).map(function (k) { return O.fmt.num(states[k]) + ' ' + k; }).join(', ') : '') +
        (page.build ? ' (build ' + page.build + ')' : '')}));
      (page.messages || []).forEach(function (m) { table.appendChild(K.callout('warn', m)); });
      if (!list.length) { table.appendChild(K.emptyState('No entities', page.build ? 'None match.' : 'The alert is not built yet: its entities come with its first build.')); return; }
      var all = r.can_edit ? el('input', {type: 'checkbox', 'aria-label': 'Choose all shown'}) : null;
      if (all) all.addEventListener('change', function () {
        list.forEach(function (e) { if (all.checked) E.selected[e.key] = {key: e.key, label: e.label}; else delete E.selected[e.key]; });
        draw();
      });
      var band = r.mode === 'band';
      table.appendChild(el('table', {class: 'grid ua-ents', id: 'ua-ents'},
        el('thead', null, el('tr', null, r.can_edit ? el('th', null, all) : null,
          ['Entity', 'State', 'Samples', 'First seen', 'Last seen', band ? 'Total' : 'Values', band ? 'Expected' : 'Top'].map(function (c) { return el('th', {text: c}); }))),
        el('tbody', null, list.map(function (e) {
          var pick = r.can_edit ? el('input', {type: 'checkbox', 'aria-label': 'Choose ' + e.label, checked: !!E.selected[e.key]}) : null;
          if (pick) pick.addEventListener('change', function () {
            if (pick.checked) E.selected[e.key] = {key: e.key, label: e.label}; else delete E.selected[e.key];
            drawActions();
          });
          var sup = e.suppressed;
          return el('tr', {'data-key': e.key}, r.can_edit ? el('td', null, pick) : null,
            el('td', {class: 'ua-ent-label', text: e.label}),
            el('td', null, K.chip(e.state === 'ready' ? 'ok' : e.state === 'suppressed' ? 'off' : 'info', e.state),
              sup && sup.until ? el('span', {class: 'muted', text: ' until ' + O.fmt.time(sup.until)}) : null,
              sup && sup.note ? el('div', {class: 'muted', text: sup.note}) : null),
            el('td', {class: 'num', text: O.fmt.num(e.samples)}),
            el('td', {text: isSet(e.first_seen) ? O.fmt.time(e.first_seen) : ''}), el('td', {text: isSet(e.last_seen) ? O.fmt.time(e.last_seen) : ''}),
            el('td', {class: 'num', text: band ? O.fmt.num(e.total) : O.fmt.num(e.values)}),
            el('td', {text: band ? O.fmt.num(e.expected) : (e.top || []).join(', ')}));
        }))));
      if (page.total > 50) {
        table.appendChild(el('div', {class: 'ua-pager'},
          K.button('Earlier', function () { E.offset = Math.max(0, E.offset - 50); load(); }, {disabled: E.offset === 0}),
          el('span', {class: 'muted', text: (E.offset + 1) + ' to ' + Math.min(page.total, E.offset + 50) + ' of ' + O.fmt.num(page.total)}),
          K.button('Later', function () { E.offset += 50; load(); }, {disabled: E.offset + 50 >= page.total})));
      }
    }
    function act(action, extra) {
      var ents = chosen();
      var body = Object.assign({action: action, entities: ents, dry_run: true}, extra);
      call('/api/baselines/' + encodeURIComponent(r.id) + '/entities', {body: body}).then(function (a) {
        if (!a.ok) { K.toast(errorOf(a), true); return; }
        var d = a.body;
        var verb = {suppress: 'Suppress', unsuppress: 'Let fire again', reset: 'Reset'}[action];
        var go2 = K.button(verb + ' ' + plural(d.change, 'entity', 'entities'), function () {
          go2.disabled = true;
          body.dry_run = false;
          call('/api/baselines/' + encodeURIComponent(r.id) + '/entities', {body: body}).then(function (b) {
            K.closeDialog();
            if (!b.ok) { K.toast(errorOf(b), true); return; }
            K.toast(plural(b.body.changed, 'entity', 'entities') + ' changed' + (b.body.progress ? '; the baseline is built again' : ''));
            E.selected = {};
            if (b.body.progress) { S.rule.progress = b.body.progress; drawHead(); schedule(true); }
            load();
          }).catch(quiet(function (m) { K.closeDialog(); K.toast(m, true); }));
        }, {kind: action === 'reset' ? 'danger' : 'primary', disabled: !d.change});
        go2.id = 'ua-ent-confirm';
        K.dialog({title: verb + '?', body: [
          el('p', {id: 'ua-dry-run'}, el('strong', {text: plural(d.change, 'entity', 'entities')}), ' ' + d.message +
            (d.already ? '; ' + O.fmt.num(d.already) + ' already ' + (action === 'unsuppress' ? 'fire' : action === 'suppress' ? 'suppressed' : '') : '') + '.'),
          el('div', {class: 'ua-actions'}, go2, K.button('Cancel', K.closeDialog))]});
      }).catch(quiet(function (m) { K.toast(m, true); }));
    }
    load();
  }

  // The settings tab: the searches, the saved alert, and the removal.
  function drawSettings(box) {
    var r = S.rule, s = r.search || {};
    box.appendChild(K.section('Searches', K.kvGrid([
      ['What it watches', el('code', {class: 'ua-code', text: r.query})],
      ['The baseline is built from', el('code', {class: 'ua-code', id: 'ua-summary-query', text: r.summary_query})],
      ['Each run searches', el('code', {class: 'ua-code', id: 'ua-alert-query', text: r.alert_query})]])));
    box.appendChild(K.section('The saved alert', K.kvGrid([
      ['Saved search', s.exists ? el('a', {href: '#saved/' + encodeURIComponent(s.id), text: s.id}) : el('span', {text: s.id + ' (not made yet)'})],
      ['Schedule', (s.cron_text || s.cron || '') + ', over ' + s.earliest + ' to ' + s.latest + (s.enabled ? '' : ' (off)')],
      ['Hold', holdWords(r.throttle_s)],
      ['Actions', O.fmt.num(s.actions || 0) + (s.actions ? '' : ' (add them on the Saved searches page)')],
      ['Thresholds', 'threshold ' + r.resolved.threshold + ', minimum volume ' + r.resolved.min_volume + ', warm-up ' +
        O.fmt.duration(r.resolved.warmup_s * 1000) + ', ' + r.resolved.direction + (r.resolved.factor ? ', factor ' + r.resolved.factor : '')]])));
    if (!r.can_edit) return;
    var out = el('div', {id: 'ua-remove'});
    box.appendChild(K.section('Remove', [el('p', {class: 'muted', text: 'Removing the alert removes its saved search, its runs and every build of its baseline.'}),
      btn('Remove this alert…', removePreview, {kind: 'danger', id: 'ua-remove-start'}), out]));
    function removePreview() {
      clear(out).appendChild(el('p', {class: 'muted', text: 'Reading what would be removed…'}));
      call('/api/baselines/' + encodeURIComponent(r.id) + '?preview=1', {method: 'DELETE'}).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(K.callout('error', errorOf(a))); return; }
        var p = a.body.preview;
        out.appendChild(el('p', {id: 'ua-remove-plan'}, 'Removes the alert', p.search ? ', its saved search ' + p.search + ' with ' + plural(p.search_runs, 'kept run') : '',
          ', ' + plural((p.builds || []).length, 'build') + ' of its baseline: ' + plural(p.rows, 'row') + ', ' + O.fmt.bytes(p.bytes) + ' in ClickHouse.'));
        (a.body.messages || []).forEach(function (m) { out.appendChild(K.callout('warn', m)); });
        var confirm = K.typeToConfirm(r.id, 'Remove', function (_v, btn) {
          btn.disabled = true;
          here = O.still();
          call('/api/baselines/' + encodeURIComponent(r.id), {method: 'DELETE'}).then(function (b) {
            if (!b.ok) { btn.disabled = false; out.appendChild(K.callout('error', errorOf(b))); return; }
            S.removal = r.id;
            followRemoval(b.body.progress);
          }).catch(quiet(function (m) { btn.disabled = false; out.appendChild(K.callout('error', m)); }));
        });
        out.appendChild(confirm.root);
        confirm.input.focus();
      }).catch(quiet(function (m) { clear(out).appendChild(K.callout('error', m)); }));
    }
    var here = null;  // the address the removal started from
    function followRemoval(p) {
      var line = document.getElementById('ua-remove-progress') || out.appendChild(el('p', {id: 'ua-remove-progress', role: 'status'}));
      if (p && p.state === 'failed') {
        S.removal = null;
        line.textContent = '';
        out.appendChild(K.callout('error', 'The removal failed: ' + (p.error || '') + '. What was not removed stays; try again.'));
        return;
      }
      if (p && p.state === 'done') { S.removal = null; S.list = null; K.toast('Removed ' + r.title); if (here()) go('#unusual'); return; }
      line.textContent = 'Removing: ' + ((p && p.phase) || 'starting') + '…';
      // Read from the list: a removed alert is gone from it, while its
      // progress route answers only while the alert is there.
      var my = S.epoch;
      setTimeout(function () {
        if (my !== S.epoch) return;
        call('/api/baselines').then(function (a) {
          if (!a.ok) { followRemoval({state: 'failed', error: errorOf(a)}); return; }
          S.list = a.body;
          var still = (a.body.rules || []).filter(function (x) { return x.id === r.id; })[0];
          if (!still) { followRemoval({state: 'done'}); return; }
          var q = still.progress && still.progress.kind === 'delete' ? still.progress : p;
          followRemoval(q);
        }).catch(quiet(function (m) { followRemoval({state: 'failed', error: m}); }));
      }, 1000);
    }
  }

  // ---- routing ----
  function route(fragment, section) {
    // Another tab of the alert shown: its head stays; coming back from
    // another page reads the alert again.
    var shownRule = S.view === 'rule' ? S.ruleID : null;
    stop();
    S.section = section;
    S.abort = typeof AbortController === 'function' ? new AbortController() : null;
    var rest = fragment.replace(/^unusual\/?/, '');
    var query = rest.indexOf('?') >= 0 ? new URLSearchParams(rest.slice(rest.indexOf('?') + 1)) : new URLSearchParams();
    var parts = rest.split('?')[0].split('/').map(function (p) { return decodeURIComponent(p); });
    if (!parts[0]) {
      S.view = 'list';
      if (S.list) drawList(false);
      return loadList(!S.list);
    }
    if (parts[0] === 'new') return openBuilder(null, query.get('template') || '');
    if (parts[1] === 'edit') return openBuilder(parts[0], '');
    S.view = 'rule';
    S.tab = ['entities', 'builds', 'settings'].indexOf(parts[1]) >= 0 ? parts[1] : 'chart';
    if (shownRule === parts[0] && S.rule && S.rule.id === parts[0] && document.getElementById('ua-tab') && section.contains(document.getElementById('ua-tab'))) {
      drawTab();
      schedule(!!(S.rule.progress && S.rule.progress.state === 'running'));
      return Promise.resolve();
    }
    S.ruleID = parts[0];
    if (!S.list) call('/api/baselines').then(function (a) { if (a.ok) { S.list = a.body; if (S.rule && S.rule.id === S.ruleID) drawHead(); } }).catch(quiet());
    return loadRule(true);
  }
  function stop() {
    S.epoch++;
    if (S.abort) S.abort.abort();
    S.abort = null;
    if (S.timer) { clearTimeout(S.timer); S.timer = null; }
    K.closeDialog();
    S.removal = null;
  }

  window.OrvanelUnusual = {fires: fires, thresholds: thresholds, stateOf: stateOf};
  O.registerPage('unusual', {route: route, teardown: function () { stop(); S.view = ''; }});
})();
