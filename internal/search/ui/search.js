// The search page: the query bar and range, the welcome, the result views
// (events, grid, chart, timeline), the side panel (This search, All data,
// History) and the job client that runs every search. Log text is outside
// input: everything from an event is drawn as text, never as markup.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api;

  var PRESETS = [['-15m', 'Last 15 minutes'], ['-60m', 'Last 60 minutes'], ['-4h', 'Last 4 hours'],
    ['-24h', 'Last 24 hours'], ['-7d', 'Last 7 days'], ['-30d', 'Last 30 days'], ['all', 'All time'],
    ['custom', 'Custom']];
  var LADDER = ['-15m', '-60m', '-4h', '-24h', '-7d', '-30d', '0'];
  var PAGE_SIZES = [50, 100, 250, 500];
  var FIRST_PAGE = 1000, LATER_PAGE = 2000, GRID_STEP = 2000;
  var CORE = ['host', 'source', 'sourcetype', 'index'];
  var WINDOWS = [[1, 'the last hour'], [24, 'the last 24 hours'], [168, 'the last 7 days']];

  var ui = null;          // the page's elements, made once
  var followed = null;    // id of the job being followed (or a token of a direct search)
  var bypassed = false;   // the shown search ran with summaries off
  var shownJob = null;    // the job whose result is shown
  var cancelled = {};     // jobs this page cancelled
  var finishedJobs = {};  // jobs that ended here: a new search leaves them to expire
  var result = null;      // the last result
  var chartKind = null;   // the chart chosen, kept while it can draw
  var view = 'events';
  var jobsBuilt = null;   // null: not known yet; false: the jobs routes are not in this engine
  var inWelcome = true;
  var chart = null;
  var fieldsCatalogue = {};
  var dataHours = 24;
  var dataCache = null;

  // ---- small helpers ----
  function pad(n, w) { n = String(n); while (n.length < (w || 2)) n = '0' + n; return n; }
  function localTime(t) {
    var d = t instanceof Date ? t : new Date(t);
    if (isNaN(d.getTime())) return String(t);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
      pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
  }
  function age(t) {
    var s = (Date.now() - new Date(t).getTime()) / 1000;
    if (isNaN(s)) return '';
    if (s < 5) return 'just now';
    if (s < 60) return Math.round(s) + ' s ago';
    if (s < 3600) return Math.round(s / 60) + ' min ago';
    if (s < 86400) return Math.round(s / 3600) + ' h ago';
    return Math.round(s / 86400) + ' d ago';
  }
  function num(n) { return Number(n).toLocaleString(); }
  function compact(n) {
    n = Number(n) || 0;
    if (n >= 1e7) return Math.round(n / 1e6) + 'M';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e4) return Math.round(n / 1e3) + 'k';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'k';
    return String(n);
  }
  function isTimeText(v) { return typeof v === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/.test(v); }
  function cellText(v) {
    if (v === null || v === undefined || v === '') return '\u2013';
    if (isTimeText(v)) return localTime(v);
    if (typeof v === 'number') return Number.isInteger(v) ? num(v) : String(Math.round(v * 1e4) / 1e4);
    return O.fmt.cell(v);
  }
  function quoteValue(v) {
    v = String(v);
    if (/^[A-Za-z0-9_.:/-]+$/.test(v)) return v;
    return '"' + v.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
  }
  function term(field, value) { return field + '=' + quoteValue(value); }
  // The term goes before the first pipe outside a quoted string.
  function withTerm(query, t) {
    var i = firstPipe(query);
    if (i < 0) return (query.trim() + ' ' + t).trim();
    return (query.slice(0, i).trim() + ' ' + t + ' ' + query.slice(i)).trim();
  }
  function firstPipe(text) {
    var quote = false;
    for (var i = 0; i < text.length; i++) {
      var c = text[i];
      if (quote) { if (c === '\\') i++; else if (c === '"') quote = false; }
      else if (c === '"') quote = true;
      else if (c === '|') return i;
    }
    return -1;
  }
  function searchPart(query) { var i = firstPipe(query); return i < 0 ? query : query.slice(0, i); }
  // Replaces a term of the same field in the search part, or adds one.
  function replaceTerm(query, field, value) {
    var head = searchPart(query), tail = query.slice(head.length);
    var re = new RegExp('(^|\\s)' + field.replace(/[^\w]/g, '\\$&') + '=("(?:[^"\\\\]|\\\\.)*"|\\S+)');
    var t = term(field, value);
    if (re.test(head)) return (head.replace(re, function (m, pre) { return pre + t; }).trim() + ' ' + tail).trim();
    return withTerm(query, t);
  }
  function termsOf(query, field) {
    var out = [], re = new RegExp('(?:^|\\s)' + field + '=("(?:[^"\\\\]|\\\\.)*"|\\S+)', 'g'), m;
    var head = searchPart(query);
    while ((m = re.exec(head))) {
      var v = m[1];
      if (v[0] === '"') v = v.slice(1, -1).replace(/\\(.)/g, '$1');
      out.push(v);
    }
    return out;
  }
  function rangeLabel(e, l) {
    var p = PRESETS.filter(function (x) { return x[0] === e; })[0];
    if (p && (l || 'now') === 'now') return p[1];
    if (e === '0' && (l || 'now') === 'now') return 'All time';
    return (e || '-24h') + ' to ' + (l || 'now');
  }
  function storeGet(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
  function storeSet(k, v) { try { if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); } catch (e) {} }
  function pageSize() {
    var n = parseInt(storeGet('orvanel.eventsPage') || '', 10);
    return n >= 1 && n <= 500 ? n : 100;
  }
  function errorText(body) {
    body = body || {};
    var t = body.error || 'search failed';
    if (body.kind === 'busy') t += body.retry_after_s ? '. Try again in ' + body.retry_after_s + ' seconds.' : '.';
    else if (body.kind === 'limit') t += ' (limit: ' + (body.limit || '') + ')';
    else if (body.sql) t += '\n\n' + body.sql;
    return t;
  }

  // ---- URL state ----
  function readState() {
    var p = new URLSearchParams(location.hash.replace(/^#/, ''));
    return {q: p.get('q') || '', earliest: p.get('earliest') || '-24h', latest: p.get('latest') || 'now',
      job: p.get('job') || ''};
  }
  // A search that ends after the analyst went on to another page (Save as,
  // Summarize) leaves that page's address alone, also in the moment when
  // the address has changed and this page is not hidden yet: ours says
  // whether the address is still the one this page last read or wrote.
  var ours = null;
  function writeState(s) {
    if (!ui || ui.root.parentNode.hidden || (ours && !ours())) return;
    var p = new URLSearchParams();
    if (s.q) p.set('q', s.q);
    if (s.earliest && s.earliest !== '-24h') p.set('earliest', s.earliest);
    if (s.latest && s.latest !== 'now') p.set('latest', s.latest);
    if (s.job) p.set('job', s.job);
    var h = p.toString();
    history.replaceState(null, '', location.pathname + (h ? '#' + h : ''));
    ours = O.still();
  }
  function formRange() {
    var v = ui.preset.value;
    if (v === 'custom') return [ui.earliest.value.trim() || '-24h', ui.latest.value.trim() || 'now'];
    if (v === 'all') return ['0', 'now'];
    return [v, 'now'];
  }
  function setRange(e, l) {
    var preset = (l === 'now' || !l) && PRESETS.some(function (p) { return p[0] === e && p[0] !== 'custom'; });
    if (e === '0' && (l || 'now') === 'now') { ui.preset.value = 'all'; }
    else if (preset) ui.preset.value = e;
    else { ui.preset.value = 'custom'; ui.earliest.value = e; ui.latest.value = l; }
    ui.custom.hidden = ui.preset.value !== 'custom';
  }

  // ---- the page's frame ----
  function build(section) {
    ui = {};
    ui.query = el('textarea', {id: 'search-query', class: 'search-query', rows: 1, spellcheck: 'false',
      'aria-label': 'Search', placeholder: 'Search your logs, e.g. index=* error'});
    ui.preset = el('select', {id: 'search-range', 'aria-label': 'Time range'},
      PRESETS.map(function (p) { return el('option', {value: p[0], text: p[1], selected: p[0] === '-24h'}); }));
    ui.earliest = el('input', {id: 'search-earliest', placeholder: 'earliest, e.g. -7d@d'});
    ui.latest = el('input', {id: 'search-latest', placeholder: 'latest, e.g. now'});
    ui.custom = el('span', {class: 'search-custom', hidden: true}, ui.earliest, ui.latest);
    ui.go = el('button', {type: 'submit', class: 'btn btn-primary', id: 'search-go', text: 'Search'});
    ui.form = el('form', {class: 'search-form', id: 'search-form', onsubmit: function (ev) {
      ev.preventDefault();
      submitForm();
    }}, ui.query, ui.preset, ui.custom, ui.go);
    ui.preset.addEventListener('change', function () { ui.custom.hidden = ui.preset.value !== 'custom'; });
    ui.query.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.defaultPrevented) { ev.preventDefault(); submitForm(); }
    });
    ui.query.addEventListener('input', growQuery);
    if (window.OrvanelEditor) window.OrvanelEditor.attach(ui.query, {});
    ui.welcome = el('div', {class: 'search-welcome', id: 'search-welcome'});
    ui.banner = el('div', {class: 'search-banner', hidden: true});
    ui.note = el('div', {class: 'search-note', id: 'search-note', hidden: true});
    ui.error = el('pre', {class: 'search-error callout state-error', id: 'search-error', role: 'alert', hidden: true});
    ui.status = el('div', {class: 'search-status', id: 'search-status'});
    ui.timeline = el('div', {class: 'search-timeline', id: 'search-timeline'});
    ui.viewbar = el('div', {class: 'search-viewbar', id: 'search-viewbar'});
    ui.results = el('div', {class: 'search-results', id: 'search-results'});
    ui.inspect = el('details', {class: 'search-inspect', id: 'search-inspect', hidden: true});
    ui.main = el('div', {class: 'search-main'}, ui.banner, ui.note, ui.error, ui.status, ui.timeline, ui.viewbar,
      ui.results, ui.inspect);
    ui.side = buildSide();
    ui.body = el('div', {class: 'search-body'}, ui.side, ui.main);
    ui.root = el('div', {class: 'search-page welcoming'}, el('div', {class: 'search-bar'}, ui.form), ui.welcome, ui.body);
    section.appendChild(ui.root);
    window.addEventListener('orvanel:theme', function () { if (chart) drawChart(); });
    window.addEventListener('resize', function () { if (chart) chart.resize(); });
  }
  function growQuery() {
    var q = ui.query;
    q.style.height = 'auto';
    q.style.height = Math.min(220, Math.max(parseInt(storeGet('orvanel.queryHeight') || '0', 10) || 0, q.scrollHeight)) + 'px';
  }

  // ---- side panel ----
  function buildSide() {
    var tabs = [['this', 'This search'], ['data', 'All data'], ['history', 'History']];
    ui.tabButtons = {};
    ui.panes = {};
    var list = el('div', {class: 'side-tabs', role: 'tablist'});
    tabs.forEach(function (t, i) {
      var b = el('button', {type: 'button', role: 'tab', id: 'side-tab-' + t[0], text: t[1],
        'aria-selected': i === 0 ? 'true' : 'false', tabindex: i === 0 ? '0' : '-1',
        onclick: function () { showTab(t[0]); }});
      b.addEventListener('keydown', function (ev) {
        var at = tabs.findIndex(function (x) { return x[0] === t[0]; }), next = null;
        if (ev.key === 'ArrowRight') next = (at + 1) % tabs.length;
        else if (ev.key === 'ArrowLeft') next = (at + tabs.length - 1) % tabs.length;
        else if (ev.key === 'Home') next = 0;
        else if (ev.key === 'End') next = tabs.length - 1;
        if (next !== null) { ev.preventDefault(); showTab(tabs[next][0]); ui.tabButtons[tabs[next][0]].focus(); }
      });
      ui.tabButtons[t[0]] = b;
      list.appendChild(b);
      ui.panes[t[0]] = el('div', {class: 'side-pane', role: 'tabpanel', id: 'side-' + t[0], hidden: i !== 0});
    });
    var hide = el('button', {type: 'button', class: 'btn-plain side-hide', title: 'Hide the side panel', text: '\u00ab',
      onclick: function () { toggleRail(); }});
    var side = el('aside', {class: 'search-side', id: 'search-side'}, el('div', {class: 'side-head'}, list, hide),
      ui.panes['this'], ui.panes.data, ui.panes.history);
    ui.railShow = el('button', {type: 'button', class: 'btn-plain rail-show', text: '\u00bb', title: 'Show the side panel',
      onclick: function () { toggleRail(); }});
    return el('div', {class: 'search-rail'}, side, ui.railShow);
  }
  function toggleRail() {
    var hidden = storeGet('rail') === '0';
    storeSet('rail', hidden ? null : '0');
    paintRail();
  }
  function paintRail() {
    var hidden = storeGet('rail') === '0';
    ui.side.classList.toggle('rail-hidden', hidden);
  }
  function showTab(name) {
    Object.keys(ui.panes).forEach(function (k) {
      ui.panes[k].hidden = k !== name;
      ui.tabButtons[k].setAttribute('aria-selected', k === name ? 'true' : 'false');
      ui.tabButtons[k].tabIndex = k === name ? 0 : -1;
    });
    if (name === 'data') drawData(false);
    if (name === 'history') drawHistory();
  }

  function drawThis(state) {
    var pane = clear(ui.panes['this']);
    closePopover();
    if (state === 'searching') { pane.appendChild(el('p', {class: 'muted', text: 'Searching'})); return; }
    if (state === 'failed' || !result) { pane.appendChild(el('p', {class: 'muted', text: 'No fields'})); return; }
    var q = result.query || '';
    pane.appendChild(el('div', {class: 'side-ran'}, el('code', {text: q.length > 160 ? q.slice(0, 160) + '\u2026' : q}),
      el('div', {class: 'muted', text: rangeLabel(result.ranEarliest, result.ranLatest) + ' \u00b7 ' + num(result.total) +
        (result.events ? ' events' : ' rows')})));
    if (!result.total) {
      pane.appendChild(el('p', {class: 'side-none', text: result.events ? 'No events matched' : 'No rows'}));
      var at = LADDER.indexOf(result.ranEarliest);
      if (at >= 0 && at < LADDER.length - 1 && result.ranLatest === 'now') {
        var wider = LADDER[at + 1];
        pane.appendChild(O.kit.button('Search ' + rangeLabel(wider, 'now').toLowerCase(), function () {
          setRange(wider, 'now');
          submitForm();
        }));
      }
    } else if (!result.events) {
      pane.appendChild(el('p', {class: 'muted', text: 'A table result'}));
    } else {
      drawFieldList(pane);
    }
    drawCatalogue(pane);
  }
  function drawFieldList(pane) {
    var fields = (result.fields || []).slice();
    var n = result.rows.length;
    pane.appendChild(el('p', {class: 'muted', text: fields.length + ' fields in ' + num(n) + ' events'}));
    if (result.limited) {
      pane.appendChild(el('p', {class: 'muted small', text: 'The search matched more events than it returned; the counts are of the ' +
        num(n) + ' it returned.'}));
    }
    var box = el('div', {class: 'field-groups'});
    var filter = null;
    if (fields.length > 8) {
      filter = el('input', {type: 'search', placeholder: 'Filter fields', class: 'field-filter', oninput: function () { paint(); }});
      pane.appendChild(filter);
    }
    pane.appendChild(box);
    function row(f) {
      var share = n ? Math.min(1, f.count / n) : 0;
      var bar = el('span', {class: 'field-bar'});
      bar.style.width = Math.round(share * 100) + '%';
      return el('button', {type: 'button', class: 'field-row', 'data-field': f.name, onclick: function (ev) {
        openFieldPopover(ev.currentTarget, f);
      }}, el('span', {class: 'field-name', text: f.name}), el('span', {class: 'field-count', text: num(f.count)}),
        el('span', {class: 'field-track'}, bar));
    }
    function paint() {
      clear(box);
      var needle = filter ? filter.value.toLowerCase() : '';
      var shown = fields.filter(function (f) { return !needle || f.name.toLowerCase().indexOf(needle) >= 0; });
      var core = CORE.map(function (c) { return shown.filter(function (f) { return f.name === c; })[0]; }).filter(Boolean);
      var others = shown.filter(function (f) { return CORE.indexOf(f.name) < 0; }).sort(function (a, b) {
        return b.count - a.count || (a.name < b.name ? -1 : 1);
      });
      if (core.length) box.appendChild(el('div', {class: 'field-group', id: 'fields-core'}, el('h4', {text: 'Core fields'}), core.map(row)));
      if (others.length) {
        box.appendChild(el('div', {class: 'field-group', id: 'fields-common'}, el('h4', {text: 'Most common'}),
          others.slice(0, 10).map(row)));
      }
      if (others.length > 10) {
        box.appendChild(el('details', {class: 'field-group'}, el('summary', {text: (others.length - 10) +
          ' more fields (fewer events have them)'}), others.slice(10).map(row)));
      }
    }
    paint();
  }
  var popover = null;
  function closePopover() { if (popover) { popover.remove(); popover = null; } }
  function openFieldPopover(anchor, f, values, sample) {
    closePopover();
    var total = sample !== undefined ? sample : f.count;
    var vals = values || f.values || [];
    popover = el('div', {class: 'field-popover', id: 'field-popover', role: 'dialog'},
      el('div', {class: 'popover-head'}, el('strong', {text: f.name}),
        el('button', {type: 'button', class: 'btn-plain', text: '\u00d7', title: 'Close', onclick: closePopover})),
      el('p', {class: 'muted', text: sample !== undefined ? num(total) + ' sampled events carry it' :
        num(f.count) + ' of ' + num(result ? result.rows.length : 0) + ' events' +
        (f.distinct !== undefined ? ', ' + num(f.distinct) + ' distinct values' : '')}),
      el('div', {class: 'popover-values'}, vals.map(function (v) {
        var share = total ? v.count / total : 0;
        var bar = el('span', {class: 'field-bar'});
        bar.style.width = Math.round(share * 100) + '%';
        return el('button', {type: 'button', class: 'value-row', onclick: function () { addTerm(f.name, v.value); }},
          el('span', {class: 'value-text', text: O.fmt.cell(v.value)}), el('span', {class: 'field-track'}, bar),
          el('span', {class: 'field-count', text: num(v.count) + ' (' + Math.round(share * 1000) / 10 + '%)'}));
      })),
      el('div', {class: 'popover-actions'},
        O.kit.button('Add to table', function () { addCommand('table', f.name); }),
        O.kit.button('Count by', function () { addCommand('stats count by', f.name); })));
    anchor.insertAdjacentElement('afterend', popover);
  }
  function addCommand(cmd, field) {
    var q = ui.query.value.trim();
    var re = cmd === 'table' ? /\|\s*table\s+([^|]*)$/ : /\|\s*stats\s+count\s+by\s+([^|]*)$/;
    var m = re.exec(q);
    if (m) {
      var list = m[1].split(',').map(function (s) { return s.trim(); });
      if (list.indexOf(field) < 0) q = q.replace(/\s*$/, '') + ', ' + field;
    } else q = q + ' | ' + cmd + ' ' + field;
    ui.query.value = q;
    submitForm();
  }
  function drawCatalogue(pane) {
    if (!result) return;
    var idx = termsOf(result.query, 'index'), st = termsOf(result.query, 'sourcetype');
    var scope = idx.map(function (i) { return 'index=' + i; }).concat(st.map(function (s) { return 'sourcetype=' + s; }));
    var body = el('div', {class: 'catalogue-body'});
    var det = el('details', {class: 'field-catalogue', id: 'field-catalogue'},
      el('summary', null, 'Fields seen in ' + (scope.length ? scope.join(' ') : 'every index') + ' ',
        el('span', {class: 'muted', text: '(not this search)'})), body);
    var params = new URLSearchParams();
    idx.forEach(function (i) { params.append('index', i); });
    st.forEach(function (s) { params.append('sourcetype', s); });
    params.set('earliest', result.ranEarliest);
    params.set('latest', result.ranLatest);
    var key = params.toString();
    det.addEventListener('toggle', function () {
      if (!det.open || body.childNodes.length) return;
      var got = fieldsCatalogue[key] || (fieldsCatalogue[key] = api('/api/fields?' + key));
      got.then(function (a) {
        clear(body);
        if (!a.ok) { body.appendChild(el('p', {class: 'muted', text: (a.body && a.body.error) || 'The fields could not be read.'})); return; }
        body.appendChild(el('p', {class: 'muted small', text: 'A sample: the newest ' + num(a.body.sample) + ' events of ' +
          (scope.length ? scope.join(' ') : 'every index') + ' in the range, whatever the rest of the search says.'}));
        (a.body.fields || []).forEach(function (f) {
          body.appendChild(el('button', {type: 'button', class: 'field-row', onclick: function (ev) {
            var anchor = ev.currentTarget;
            api('/api/fields?' + key + '&field=' + encodeURIComponent(f.name)).then(function (v) {
              if (v.ok) openFieldPopover(anchor, {name: f.name, count: f.count}, v.body.values || [], v.body.sample);
            });
          }}, el('span', {class: 'field-name', text: f.name}), el('span', {class: 'field-count', text: num(f.count)})));
        });
      });
    });
    pane.appendChild(det);
  }

  function loadData(refresh) {
    if (!dataCache || refresh || dataCache.hours !== dataHours) {
      dataCache = {hours: dataHours, promise: api('/api/datasources?hours=' + dataHours + (refresh ? '&refresh=1' : ''), {noRedirect: true})};
    }
    return dataCache.promise;
  }
  function sparkline(trend) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 60 16');
    svg.setAttribute('class', 'sparkline');
    var max = Math.max.apply(null, (trend || [0]).concat([1]));
    var pts = (trend || []).map(function (v, i) {
      return (i * 60 / Math.max(1, trend.length - 1)).toFixed(1) + ',' + (15 - v / max * 14).toFixed(1);
    });
    var line = document.createElementNS(ns, 'polyline');
    line.setAttribute('points', pts.join(' '));
    svg.appendChild(line);
    return svg;
  }
  function drawData(refresh) {
    var pane = ui.panes.data;
    var windowSel = el('select', {'aria-label': 'Window', onchange: function () {
      dataHours = Number(windowSel.value);
      drawData(false);
    }}, WINDOWS.map(function (w) { return el('option', {value: w[0], text: w[1], selected: w[0] === dataHours}); }));
    var filter = el('input', {type: 'search', placeholder: 'Filter indexes, sourcetypes, hosts', class: 'field-filter'});
    var list = el('div', {class: 'data-list', id: 'data-list'}, el('p', {class: 'muted', text: 'Loading'}));
    clear(pane).appendChild(el('div', {class: 'data-head'}, windowSel,
      O.kit.button('Count again', function () { drawData(true); }, {kind: 'plain'})));
    pane.appendChild(filter);
    pane.appendChild(list);
    loadData(refresh).then(function (a) {
      clear(list);
      if (!a.ok) { list.appendChild(el('p', {class: 'muted', text: (a.body && a.body.error) || 'Not available.'})); return; }
      var indexes = a.body.indexes || [];
      function children(title, field, items, plus) {
        if (!items.length) return null;
        var max = Math.max.apply(null, items.map(function (x) { return x.count; }));
        return el('div', {class: 'data-children'}, el('h5', {text: title + ' (' + items.length + (plus && items.length >= 20 ? '+' : '') + ')'}),
          items.map(function (x) {
            var bar = el('span', {class: 'field-bar'});
            bar.style.width = Math.round(x.count / max * 100) + '%';
            return el('button', {type: 'button', class: 'field-row', 'data-name': x.name, onclick: function () {
              ui.query.value = replaceTerm(ui.query.value || '', field, x.name);
              submitForm();
            }}, el('span', {class: 'field-name', text: x.name}), el('span', {class: 'field-count', text: compact(x.count)}),
              el('span', {class: 'field-track'}, bar));
          }));
      }
      function paint() {
        clear(list);
        if (!indexes.length) list.appendChild(el('p', {class: 'muted', text: 'No events in ' + WINDOWS.filter(function (w) {
          return w[0] === dataHours; })[0][1] + '.'}));
        var needle = filter.value.toLowerCase();
        indexes.forEach(function (ix) {
          var match = function (x) { return x.name.toLowerCase().indexOf(needle) >= 0; };
          var kids = ix.sourcetypes.concat(ix.hosts, ix.sources);
          if (needle && !match(ix) && !kids.some(match)) return;
          var det = el('details', {class: 'data-index', 'data-index': ix.name, open: !!needle && kids.some(match)},
            el('summary', null, el('button', {type: 'button', class: 'btn-plain data-name', text: ix.name, onclick: function (ev) {
              ev.preventDefault();
              ui.query.value = replaceTerm(ui.query.value || '', 'index', ix.name);
              submitForm();
            }}), sparkline(ix.trend), el('span', {class: 'field-count', text: compact(ix.count)}),
              el('span', {class: 'muted small', text: ix.sourcetypes.length + ' st \u00b7 ' + ix.hosts.length +
                (ix.hosts.length >= 20 ? '+' : '') + ' hosts' + (ix.last ? ' \u00b7 ' + age(ix.last) : '')})),
            children('Sourcetypes', 'sourcetype', ix.sourcetypes, false), children('Hosts', 'host', ix.hosts, true),
            children('Sources', 'source', ix.sources, true));
          list.appendChild(det);
        });
      }
      filter.oninput = paint;
      paint();
    });
  }

  function drawHistory() {
    var pane = ui.panes.history;
    api('/api/history').then(function (a) {
      clear(pane);
      if (!a.ok) { pane.appendChild(el('p', {class: 'muted', text: (a.body && a.body.error) || 'No history here.'})); return; }
      var entries = a.body.entries || a.body.history || [];
      pane.appendChild(el('div', {class: 'data-head'}, el('span', {class: 'muted', text: entries.length + ' searches'}),
        entries.length ? O.kit.button('Forget all', function () {
          if (!confirm('Forget your whole search history?')) return;
          api('/api/history', {method: 'DELETE'}).then(drawHistory);
        }, {kind: 'plain', icon: 'trash'}) : null));
      if (!entries.length) pane.appendChild(el('p', {class: 'muted', text: 'Searches you run show here.'}));
      var list = el('div', {class: 'history-list', id: 'history-list'});
      entries.forEach(function (h) {
        var count = h.count !== undefined ? num(h.count) + (h.events ? ' events' : ' rows') + (h.limited ? ' (capped)' : '') : '';
        list.appendChild(el('div', {class: 'history-entry'},
          el('button', {type: 'button', class: 'history-run', onclick: function () {
            ui.query.value = h.query;
            setRange(h.earliest || '-24h', h.latest || 'now');
            submitForm();
          }}, el('code', {text: h.query}), el('span', {class: 'muted small', text: [rangeLabel(h.earliest, h.latest),
            h.last_run || h.at ? age(h.last_run || h.at) : '', count, h.runs > 1 ? '\u00d7' + h.runs : ''].filter(Boolean).join(' \u00b7 ')})),
          el('button', {type: 'button', class: 'btn-plain', title: 'Forget', text: '\u00d7', onclick: function () {
            api('/api/history/' + encodeURIComponent(h.id), {method: 'DELETE'}).then(drawHistory);
          }})));
      });
      pane.appendChild(list);
    });
  }

  // ---- welcome ----
  function drawWelcome() {
    var w = clear(ui.welcome);
    w.appendChild(el('h1', {class: 'welcome-title', text: 'Search'}));
    var facts = el('p', {class: 'muted welcome-facts'});
    var starters = el('div', {class: 'welcome-starters', id: 'welcome-starters'});
    w.appendChild(facts);
    w.appendChild(starters);
    function starter(q, e, l) {
      return el('button', {type: 'button', class: 'starter', onclick: function () {
        ui.query.value = q;
        setRange(e || '-24h', l || 'now');
        submitForm();
      }}, el('code', {text: q}), el('span', {class: 'muted small', text: rangeLabel(e || '-24h', l || 'now')}));
    }
    var recent = el('div', {class: 'starter-group'});
    starters.appendChild(recent);
    // Background reads never open the sign-in form on their own.
    api('/api/history', {noRedirect: true}).then(function (a) {
      var seen = {}, list = [];
      ((a.ok && (a.body.entries || a.body.history)) || []).forEach(function (h) {
        if (!seen[h.query] && list.length < 3) { seen[h.query] = 1; list.push(h); }
      });
      if (list.length) {
        recent.appendChild(el('h3', {text: 'Pick up where you left off'}));
        list.forEach(function (h) { recent.appendChild(starter(h.query, h.earliest, h.latest)); });
      }
    });
    var fromData = el('div', {class: 'starter-group'});
    starters.appendChild(fromData);
    loadData(false).then(function (a) {
      if (!a.ok) return;
      var idx = a.body.indexes || [];
      var newest = idx.reduce(function (m, i) { return i.last && (!m || i.last > m) ? i.last : m; }, null);
      facts.textContent = idx.length + ' indexes \u00b7 ' + num(a.body.events) + ' events in the last ' + a.body.hours + ' hours' +
        (newest ? ' \u00b7 newest ' + age(newest) : '');
      if (!a.body.events) {
        fromData.appendChild(O.kit.emptyState('No events yet', 'Nothing arrived in this window.', el('span', null,
          O.can('inputs.read') ? el('a', {href: '#inputs', class: 'btn', text: 'Add data'}) : null, ' ',
          O.can('agents.read') ? el('a', {href: '#agents', class: 'btn', text: 'Set up a collector'}) : null)));
        return;
      }
      fromData.appendChild(el('h3', {text: 'Start from your data'}));
      var own = idx.filter(function (i) { return i.name[0] !== '_'; });
      var pick = own.length ? own : idx;
      if (!own.length) {
        fromData.appendChild(starter('index=' + pick[0].name));
        fromData.appendChild(starter('index=' + pick[0].name + ' | stats count by sourcetype'));
        return;
      }
      pick.slice(0, 2).forEach(function (i) { fromData.appendChild(starter('index=' + quoteValue(i.name))); });
      var sts = [];
      pick.forEach(function (i) { i.sourcetypes.forEach(function (s) { sts.push({index: i.name, name: s.name, count: s.count}); }); });
      sts.sort(function (x, y) { return y.count - x.count; }).slice(0, 2).forEach(function (s) {
        fromData.appendChild(starter('index=' + quoteValue(s.index) + ' sourcetype=' + quoteValue(s.name)));
      });
      fromData.appendChild(starter('index=* | stats count by index, sourcetype'));
      fromData.appendChild(O.kit.button('Browse all data', function () { leaveWelcome(); showTab('data'); }, {kind: 'plain'}));
    });
  }
  function leaveWelcome() {
    if (!inWelcome) return;
    inWelcome = false;
    var go = function () { ui.root.classList.remove('welcoming'); ui.welcome.hidden = true; };
    var still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (document.startViewTransition && !still) document.startViewTransition(go); else go();
  }

  // ---- the job client ----
  function submitForm() {
    var q = ui.query.value.trim();
    if (!q) return;
    var r = formRange();
    writeState({q: q, earliest: r[0], latest: r[1]});
    run(q, r[0], r[1]);
  }
  // bypass: true reads the events only (summaries off for this run).
  function run(q, e, l, bypass) {
    bypassed = !!bypass;
    leaveWelcome();
    ui.error.hidden = true;
    ui.banner.hidden = true;
    closePopover();
    // A job still running is stopped; one that ended may have its results
    // on the way, which a removal would answer 404.
    if (followed && typeof followed === 'string' && followed !== shownJob && !cancelled[followed] &&
        !finishedJobs[followed] && jobsBuilt) api('/api/v1/jobs/' + encodeURIComponent(followed), {method: 'DELETE'});
    var token = {};
    followed = token;
    searching(true);
    drawThis('searching');
    var body = {query: q, earliest: e, latest: l, limit: FIRST_PAGE, timeline: true, fields: true, history: true,
      wait_s: 2, ttl_s: 600};
    if (bypassed) body.no_summary = true;
    var submit = jobsBuilt === false ? Promise.resolve({status: 404, notBuilt: true}) : api('/api/v1/jobs', {body: body});
    submit.then(function (a) {
      if (followed !== token) return;
      if (a.notBuilt || a.status === 405) {
        jobsBuilt = false;
        return direct(token, q, e, l);
      }
      jobsBuilt = true;
      if (!a.ok) return failed(a.body);
      var job = a.body.job || a.body;
      followed = job.id;
      follow(job, {q: q, earliest: e, latest: l});
    }, function () { if (followed === token) failed({error: 'the engine did not answer'}); });
  }
  // The synchronous search, while the jobs routes are not in this engine:
  // the page waits for the whole answer and Cancel stops the request.
  function direct(token, q, e, l) {
    var ctl = window.AbortController ? new AbortController() : null;
    token.abort = function () { if (ctl) ctl.abort(); };
    note('Search jobs are not part of this engine yet: this search runs while the page waits, and it has no job ' +
      'link, no sharing and no kept result.');
    progress('Running', token);
    return api('/api/search', {body: {query: q, earliest: e, latest: l, limit: 10000, timeline: true, fields: true, history: true,
      no_summary: bypassed || undefined}, signal: ctl ? ctl.signal : undefined}).then(function (a) {
      if (followed !== token) return;
      if (!a.ok) return failed(a.body);
      var r = a.body;
      r.total = r.count;
      shownJob = null;
      show(r, null, q, e, l);
    }, function () {
      if (followed !== token) return;
      if (token.cancelled) return stopped();
      failed({error: 'the engine did not answer'});
    });
  }
  function note(text) { ui.note.hidden = !text; ui.note.textContent = text || ''; }
  function searching(on) {
    ui.go.disabled = on;
    ui.go.textContent = on ? 'Searching' : 'Search';
  }
  function progress(text, token) {
    clear(ui.status).appendChild(el('span', {class: 'search-progress', id: 'search-progress'}, text + ' ',
      O.kit.button('Cancel', function () {
        if (token && token.abort) { token.cancelled = true; token.abort(); return; }
        cancelled[followed] = true;
        var id = followed;
        api('/api/v1/jobs/' + encodeURIComponent(id), {method: 'DELETE'}).then(function () { if (followed === id) stopped(); });
      }, {kind: 'danger'})));
  }
  function stopped() {
    searching(false);
    clearResult();
    ui.status.textContent = 'search cancelled';
    drawThis('failed');
  }
  function jobProgress(job) {
    if (job.state === 'queued') {
      return 'Queued' + (job.queue_ahead ? ', ' + job.queue_ahead + ' ahead of it' : ', waiting for a slot');
    }
    var t = 'Running';
    if (job.started) t += ' for ' + Math.round((Date.now() - new Date(job.started).getTime()) / 1000) + ' s';
    var p = job.progress;
    if (p && p.read_rows !== undefined) {
      t += ': ' + num(p.read_rows) + ' rows read' + (p.total_rows ? ' of about ' + num(p.total_rows) : '') +
        (p.read_bytes ? ', ' + O.fmt.bytes(p.read_bytes) : '');
    }
    return t;
  }
  function follow(job, asked) {
    var id = job.id;
    var finished = {done: 1, failed: 1, cancelled: 1};
    if (followed !== id) return;
    if (cancelled[id]) return stopped();
    if (!finished[job.state]) {
      progress(jobProgress(job));
      api('/api/v1/jobs/' + encodeURIComponent(id) + '?wait=2').then(function (a) {
        if (followed !== id) return;
        if (cancelled[id]) return stopped();
        if (!a.ok) return failed(a.body);
        follow(a.body.job || a.body, asked);
      });
      return;
    }
    if (job.state === 'cancelled') return stopped();
    if (job.state === 'failed') return failed(job.error || {error: 'search failed'});
    finishedJobs[id] = true;
    api('/api/v1/jobs/' + encodeURIComponent(id) + '/results?offset=0&count=' + FIRST_PAGE).then(function (a) {
      if (followed !== id) return;
      if (!a.ok) return failed(a.body);
      shownJob = id;
      var s = readState();
      writeState({q: job.query || asked.q, earliest: job.earliest || asked.earliest, latest: job.latest || asked.latest, job: id});
      show(a.body, job, job.query || asked.q, job.earliest || asked.earliest || s.earliest, job.latest || asked.latest || s.latest);
      loadRest(id);
    });
  }
  function loadRest(id) {
    if (!result || followed !== id || result.rows.length >= result.total) return;
    api('/api/v1/jobs/' + encodeURIComponent(id) + '/results?offset=' + result.rows.length + '&count=' + LATER_PAGE +
      '&brief=1').then(function (a) {
      if (followed !== id || !a.ok || !(a.body.rows || []).length) return;
      Array.prototype.push.apply(result.rows, a.body.rows);
      rowsArrived();
      loadRest(id);
    });
  }
  function openJob(id) {
    if (jobsBuilt === false) {
      var s = readState();
      writeState({q: s.q, earliest: s.earliest, latest: s.latest});
      return failed({error: 'Search jobs are not part of this engine yet, so the job in this link cannot be opened; ' +
        'search again to see its rows.'});
    }
    leaveWelcome();
    followed = id;
    searching(true);
    api('/api/v1/jobs/' + encodeURIComponent(id)).then(function (a) {
      if (followed !== id) return;
      if (a.notBuilt) jobsBuilt = false;
      if (!a.ok) {
        var s = readState();
        writeState({q: s.q, earliest: s.earliest, latest: s.latest});
        return failed(jobsBuilt === false ? {error: 'Search jobs are not part of this engine yet, so the job in this link ' +
          'cannot be opened; search again to see its rows.'} : a.body);
      }
      jobsBuilt = true;
      var job = a.body.job || a.body;
      ui.query.value = job.query || '';
      setRange(job.earliest || '-24h', job.latest || 'now');
      follow(job, {q: job.query, earliest: job.earliest, latest: job.latest});
    });
  }
  function failed(body) {
    searching(false);
    clearResult();
    ui.error.textContent = errorText(body);
    ui.error.hidden = false;
    drawThis('failed');
  }
  function clearResult() {
    result = null;
    clear(ui.status);
    clear(ui.timeline);
    clear(ui.viewbar);
    clear(ui.results);
    ui.inspect.hidden = true;
    if (chart) { chart.dispose(); chart = null; }
  }

  // ---- results ----
  function show(r, job, q, e, l) {
    searching(false);
    if (!job) note(ui.note.textContent); else note('');
    result = {query: q, ranEarliest: e, ranLatest: l, columns: r.columns || [], rows: r.rows || [],
      total: r.total !== undefined ? r.total : (r.count || 0), events: !!r.events, limited: !!r.limited,
      limitedBy: r.limited_by, fields: r.fields || [], timeline: r.timeline || [], stages: r.stages || [],
      sql: r.sql || '', residual: r.residual || [], messages: r.messages || [], elapsed: r.elapsed_ms, job: job,
      earliest: r.earliest, latest: r.latest, summary: r.summary || null, bypassed: bypassed};
    view = result.events && result.columns.indexOf('_raw') >= 0 ? 'events' : 'grid';
    var shape = chartShape();
    if (view === 'grid' && shape) {
      if (!chartKind || shape.kinds.indexOf(chartKind) < 0) chartKind = shape.time ? 'line' : result.rows.length <= 60 ? 'column' : null;
      if (chartKind) view = 'chart';
    }
    drawStatus();
    drawTimeline();
    drawViewbar();
    drawView();
    drawInspect();
    drawThis();
    if (!ui.panes.history.hidden) drawHistory();
  }
  function rowsArrived() {
    drawStatus();
    if (view === 'events' && ui.more) ui.more.paint();
    if (view === 'grid' && ui.grid) ui.grid.arrived();
  }
  function drawStatus() {
    var r = result, s = clear(ui.status);
    var n = num(r.total);
    var text = r.events ? n + (r.total === 1 ? ' event' : ' events') + (r.limited ? ' (capped; narrow the search or add a command)' : '')
      : n + (r.total === 1 ? ' result' : ' results') + (r.limited ? ' (cut at the ' + (r.limitedBy === 'bytes' ? 'result size' : 'row') +
        ' limit; narrow the search)' : '');
    var ms = Number(r.elapsed || 0);
    s.appendChild(el('strong', {id: 'search-count', text: text}));
    s.appendChild(el('span', {class: 'muted', text: ' \u00b7 ' + (ms < 1000 ? Math.round(ms) + ' ms' : (ms / 1000).toFixed(2) + ' s') +
      ' \u00b7 ' + rangeLabel(r.ranEarliest, r.ranLatest)}));
    r.messages.forEach(function (m) { s.appendChild(el('div', {class: 'muted small', text: m})); });
    drawSummaryUse(s, r);
    if (r.job) {
      s.appendChild(el('a', {href: '#jobs', class: 'small', text: ' job ' + r.job.id}));
      if (r.job.result_expired) {
        s.appendChild(el('span', {class: 'muted small', text: 'not shared; the job\'s result has expired'}));
      } else if (r.job.shared) {
        s.appendChild(el('span', {class: 'chip state-info', text: 'shared'}));
        s.appendChild(O.kit.button('Copy link', function () { copy(shareLink(r)); }, {kind: 'plain'}));
        s.appendChild(O.kit.button('Unshare', function () {
          if (!confirm('Stop sharing this result?')) return;
          api('/api/v1/jobs/' + encodeURIComponent(r.job.id) + '/share', {method: 'DELETE'}).then(function () {
            r.job.shared = false;
            drawStatus();
          });
        }, {kind: 'plain'}));
      } else if (r.job.state === 'done' && (r.job.user === (O.me && O.me.name) || O.can('searches.admin'))) {
        s.appendChild(O.kit.button('Share', function () {
          if (!confirm('Share this result with anyone signed in who may search?')) return;
          api('/api/v1/jobs/' + encodeURIComponent(r.job.id) + '/share', {method: 'POST', body: {}}).then(function (a) {
            if (a.status === 404 || a.status === 405) { note('Sharing is not part of this engine yet.'); return; }
            if (!a.ok) { ui.error.textContent = errorText(a.body); ui.error.hidden = false; return; }
            r.job.shared = true;
            copy(a.body.link || shareLink(r));
            if (a.body.warning) note(a.body.warning);
            drawStatus();
          });
        }, {kind: 'plain', icon: 'copy'}));
      }
    }
    if (window.OrvanelSaved && (O.can('searches.save') || O.can('searches.admin'))) {
      var saveAs = O.kit.button('Save as\u2026', function () {
        window.OrvanelSaved.open(r.query, r.ranEarliest || r.earliest, r.ranLatest || r.latest);
      }, {kind: 'plain'});
      saveAs.id = 'search-save-as';
      s.appendChild(saveAs);
    }
  }
  // Under a result: the badge of the summary it was read from (or "Events
  // only" when summaries were bypassed), and "Summarize" for a stats or
  // timechart result the events answered.
  function drawSummaryUse(s, r) {
    var S = window.OrvanelSummaries;
    if (!S) return;
    var b = S.badge({summary: r.summary, earliest: r.earliest, latest: r.latest}, {bypassed: r.bypassed, rerun: function (off) {
      run(r.query, r.ranEarliest, r.ranLatest, off);
    }});
    if (b) s.appendChild(el('div', null, b));
    if (!r.summary && !r.events && /\|\s*(stats|timechart)\b/.test(r.query) && (O.can('summaries.write') || O.can('summaries.admin'))) {
      var p = new URLSearchParams();
      p.set('q', r.query);
      p.set('earliest', r.ranEarliest || '-24h');
      p.set('latest', r.ranLatest || 'now');
      p.set('from', 'search');
      s.appendChild(el('a', {href: '#summaries/new?' + p.toString(), class: 'small', id: 'search-summarize', text: ' Summarize'}));
    }
  }
  function shareLink(r) {
    return O.share.link({id: r.job ? r.job.id : '', query: r.query, earliest: r.ranEarliest, latest: r.ranLatest});
  }
  function copy(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(function () { prompt('Copy the link', text); });
    else prompt('Copy the link', text);
  }

  function drawTimeline() {
    var box = clear(ui.timeline), tl = result.timeline;
    if (!tl || !tl.length) return;
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    var W = 1000, H = 110, left = 40, bottom = 18;
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.setAttribute('class', 'timeline-svg');
    svg.setAttribute('preserveAspectRatio', 'none');
    var max = Math.max.apply(null, tl.map(function (b) { return b.count; }).concat([1]));
    var span = tl.length > 1 ? new Date(tl[1].time) - new Date(tl[0].time) : 0;
    var bw = (W - left) / tl.length;
    function text(x, y, t, anchor) {
      var n = document.createElementNS(ns, 'text');
      n.setAttribute('x', x); n.setAttribute('y', y);
      if (anchor) n.setAttribute('text-anchor', anchor);
      n.textContent = t;
      svg.appendChild(n);
    }
    text(left - 4, 10, compact(max), 'end');
    tl.forEach(function (b, i) {
      var h = b.count / max * (H - bottom - 4);
      var r = document.createElementNS(ns, 'rect');
      r.setAttribute('x', (left + i * bw + 0.5).toFixed(2));
      r.setAttribute('y', (H - bottom - h).toFixed(2));
      r.setAttribute('width', Math.max(1, bw - 1).toFixed(2));
      r.setAttribute('height', Math.max(b.count ? 1 : 0, h).toFixed(2));
      r.setAttribute('class', 'timeline-bar');
      var tip = document.createElementNS(ns, 'title');
      tip.textContent = localTime(b.time) + ': ' + num(b.count);
      r.appendChild(tip);
      r.addEventListener('click', function () { zoom(new Date(b.time), span || 60000); });
      svg.appendChild(r);
    });
    var ticks = Math.min(6, tl.length);
    // Years on the labels when the range crosses one.
    var years = new Date(tl[0].time).getFullYear() !== new Date(tl[tl.length - 1].time).getFullYear();
    for (var k = 0; k < ticks; k++) {
      var i = Math.floor(k * tl.length / ticks), d = new Date(tl[i].time);
      var label = (years ? d.getFullYear() + '/' : '') + pad(d.getMonth() + 1) + '/' + pad(d.getDate()) +
        (span && span < 86400000 ? ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) : '');
      text(left + i * bw, H - 4, label);
    }
    box.appendChild(svg);
    box.appendChild(el('div', {class: 'muted small', text: tl.length + ' buckets of ' + spanText(span) + ', click a bar to zoom in'}));
  }
  function spanText(ms) {
    var s = ms / 1000;
    if (s && s % 86400 === 0) return s / 86400 + 'd';
    if (s && s % 3600 === 0) return s / 3600 + 'h';
    if (s && s % 60 === 0) return s / 60 + 'm';
    return s + 's';
  }
  function wall(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' +
      pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }
  function zoom(start, span) {
    var e = wall(start), l = wall(new Date(start.getTime() + span));
    setRange(e, l);
    ui.custom.hidden = false;
    var q = result.query;
    ui.query.value = q;
    writeState({q: q, earliest: e, latest: l});
    run(q, e, l);
  }

  function chartShape() {
    var r = result;
    if (r.events || !r.rows.length || !r.columns.length) return null;
    var numeric = r.columns.filter(function (c) {
      return r.rows.every(function (row) { var v = row[c]; return v === null || v === undefined || typeof v === 'number'; });
    });
    var time = r.columns[0] === '_time' && r.rows.every(function (row) { return isTimeText(row._time); });
    // Every by-field labels a category: with two of them, bars of one value
    // of the first would otherwise read alike.
    var by = time ? [] : r.columns.filter(function (c) { return numeric.indexOf(c) < 0; });
    var x = time ? '_time' : by[0];
    if (!x) return null;
    var series = numeric.filter(function (c) { return c !== x; });
    if (!series.length) return null;
    return {x: x, by: by, series: series, time: time, kinds: time ? ['line', 'area', 'column'] : ['column', 'bar', 'pie']};
  }
  function drawViewbar() {
    var bar = clear(ui.viewbar), r = result;
    var shape = chartShape();
    function viewButton(name, label) {
      return el('button', {type: 'button', class: 'btn' + (view === name ? ' btn-primary' : ''), 'data-view': name,
        'aria-pressed': view === name ? 'true' : 'false', text: label, onclick: function () { view = name; drawViewbar(); drawView(); }});
    }
    if (r.events && r.columns.indexOf('_raw') >= 0) { bar.appendChild(viewButton('events', 'Events')); bar.appendChild(viewButton('grid', 'Table')); }
    else bar.appendChild(viewButton('grid', 'Table'));
    if (shape) {
      shape.kinds.forEach(function (k) {
        bar.appendChild(el('button', {type: 'button', class: 'btn' + (view === 'chart' && chartKind === k ? ' btn-primary' : ''),
          'data-chart': k, text: k.charAt(0).toUpperCase() + k.slice(1), onclick: function () {
            chartKind = k; view = 'chart'; drawViewbar(); drawView();
          }}));
      });
    }
    if (view === 'events') {
      var sel = el('select', {id: 'events-per-page', 'aria-label': 'Events per page'});
      var size = pageSize();
      var sizes = PAGE_SIZES.indexOf(size) < 0 ? PAGE_SIZES.concat([size]).sort(function (a, b) { return a - b; }) : PAGE_SIZES;
      sizes.forEach(function (n) { sel.appendChild(el('option', {value: n, text: String(n), selected: n === size})); });
      sel.appendChild(el('option', {value: 'custom', text: 'Custom'}));
      sel.addEventListener('change', function () {
        var v = sel.value;
        if (v === 'custom') {
          var got = prompt('Events per page (1 to 500)', String(size));
          if (got === null) { sel.value = String(size); return; }
          if (!/^\d+$/.test(got.trim()) || Number(got) < 1 || Number(got) > 500) {
            note('Events per page: a whole number from 1 to 500 is wanted.');
            sel.value = String(size);
            return;
          }
          v = got.trim();
        }
        storeSet('orvanel.eventsPage', String(Number(v)));
        drawViewbar();
        drawView();
      });
      bar.appendChild(el('label', {class: 'small'}, 'Per page ', sel));
    }
    bar.appendChild(el('span', {class: 'muted small', text: r.columns.length + ' columns'}));
    if (view === 'grid') {
      bar.appendChild(el('label', {class: 'small'}, el('input', {type: 'checkbox', id: 'grid-wrap', onchange: function (ev) {
        ui.results.classList.toggle('wrap', ev.target.checked);
      }}), ' Wrap'));
    }
    bar.appendChild(O.kit.button('CSV', downloadCSV, {kind: 'plain'}));
    if (window.OrvanelDashboards && O.can('dashboards.write')) {
      bar.appendChild(O.kit.button('Add to a dashboard', function () {
        window.OrvanelDashboards.addFromSearch(r.query || ui.query.value, {earliest: r.ranEarliest, latest: r.ranLatest}, r);
      }, {kind: 'plain'}));
    }
  }
  function drawView() {
    if (chart) { chart.dispose(); chart = null; }
    clear(ui.results);
    ui.more = ui.grid = null;
    if (view === 'events') drawEvents();
    else if (view === 'chart') drawChart();
    else drawGrid();
  }

  // An event the extractor can take as a sample: the engine refuses samples
  // over 32 KiB of UTF-8, whatever the browser's count of characters.
  var utf8 = new TextEncoder();
  function fitsSample(raw) { return typeof raw === 'string' && raw.length <= 32768 && utf8.encode(raw).length <= 32768; }
  function drawEvents() {
    var r = result, list = el('ol', {class: 'events', id: 'events'}), shown = 0;
    var more = el('button', {type: 'button', class: 'btn', id: 'events-more'});
    ui.results.appendChild(list);
    ui.results.appendChild(more);
    function oneEvent(row) {
      var details = el('div', {class: 'event-fields', hidden: true});
      var t = el('button', {type: 'button', class: 'event-time', text: localTime(row._time), onclick: function () {
        if (!details.childNodes.length) {
          var names = Object.keys(row).filter(function (k) { return row[k] !== null && row[k] !== '' && k !== '_raw' && CORE.indexOf(k) < 0; });
          names.sort(function (a, b) { var ua = a[0] === '_', ub = b[0] === '_'; return ua !== ub ? (ua ? -1 : 1) : a < b ? -1 : 1; });
          details.appendChild(el('table', {class: 'kv-table'}, names.map(function (k) {
            return el('tr', null, el('th', {text: k}), el('td', null, el('button', {type: 'button', class: 'link-like', text: O.fmt.cell(row[k]),
              onclick: function () { addTerm(k, O.fmt.cell(row[k])); }})));
          })));
        }
        details.hidden = !details.hidden;
      }});
      var meta = el('div', {class: 'event-meta'}, CORE.map(function (c) {
        if (row[c] === undefined || row[c] === null || row[c] === '') return null;
        return el('button', {type: 'button', class: 'event-term', 'data-field': c, onclick: function () { addTerm(c, String(row[c])); }},
          el('span', {class: 'muted', text: c + ' = '}), String(row[c]));
      }));
      var extract = null;
      if (row.sourcetype && fitsSample(row._raw)) {
        extract = el('button', {type: 'button', class: 'btn-plain event-extract', text: 'Extract fields', onclick: function () {
          O.handOver('fields.seed', {raw: row._raw, sourcetype: String(row.sourcetype), index: row.index ? String(row.index) : '',
            host: row.host ? String(row.host) : '', time: row._time});
          location.hash = '#fields/new';
        }});
      }
      return el('li', {class: 'event'}, t, el('pre', {class: 'event-raw', text: O.fmt.cell(row._raw)}), meta, extract, details);
    }
    function paint() {
      var size = pageSize();
      var held = r.rows.length;
      var add = Math.min(size, held - shown);
      more.hidden = shown >= held && held >= r.total;
      more.disabled = add <= 0;
      more.textContent = 'Show ' + add + ' more (' + shown + ' of ' + held + ' shown)' +
        (held < r.total ? ' loading the rest of ' + num(r.total) + '...' : '');
      if (shown >= held) more.hidden = held >= r.total;
    }
    function next() {
      var size = pageSize(), end = Math.min(r.rows.length, shown + size);
      var frag = document.createDocumentFragment();
      for (var i = shown; i < end; i++) frag.appendChild(oneEvent(r.rows[i]));
      list.appendChild(frag);
      shown = end;
      paint();
    }
    more.addEventListener('click', next);
    ui.more = {paint: paint};
    next();
  }

  function drawGrid() {
    var r = result, cols = r.columns, sortCol = null, desc = false, limit = GRID_STEP;
    var numeric = {};
    cols.forEach(function (c) {
      numeric[c] = r.rows.length > 0 && r.rows.every(function (row) { var v = row[c]; return v === null || v === undefined || typeof v === 'number'; });
    });
    var wrap = el('div', {class: 'grid-wrap'});
    var caption = el('div', {class: 'muted small', id: 'grid-caption'});
    var more = el('button', {type: 'button', class: 'btn', id: 'grid-more', text: 'Show more rows', onclick: function () { limit += GRID_STEP; paint(); }});
    ui.results.appendChild(caption);
    ui.results.appendChild(wrap);
    ui.results.appendChild(more);
    var order = null;
    function sorted() {
      if (sortCol === null) return r.rows;
      if (!order) {
        order = r.rows.slice().sort(function (a, b) {
          var x = a[sortCol], y = b[sortCol];
          if (x === y) return 0;
          if (x === null || x === undefined) return 1;
          if (y === null || y === undefined) return -1;
          var c = numeric[sortCol] ? x - y : String(x).localeCompare(String(y));
          return desc ? -c : c;
        });
      }
      return order;
    }
    function paint() {
      var rows = sorted(), maxAbs = {};
      cols.forEach(function (c) {
        if (numeric[c]) maxAbs[c] = rows.reduce(function (m, row) { return Math.max(m, Math.abs(row[c] || 0)); }, 0);
      });
      var head = el('tr', null, el('th', {class: 'rownum', text: '#'}), cols.map(function (c) {
        return el('th', {class: numeric[c] ? 'num' : '', 'aria-sort': sortCol === c ? (desc ? 'descending' : 'ascending') : null},
          el('button', {type: 'button', class: 'sort', text: c + (sortCol === c ? (desc ? ' \u25be' : ' \u25b4') : ''), onclick: function () {
            if (sortCol === c) desc = !desc; else { sortCol = c; desc = !!numeric[c]; }
            order = null;
            paint();
          }}));
      }));
      var body = el('tbody');
      var n = Math.min(rows.length, limit);
      for (var i = 0; i < n; i++) {
        var row = rows[i];
        body.appendChild(el('tr', null, el('td', {class: 'rownum', text: String(i + 1)}), cols.map(function (c) {
          var v = row[c], text = cellText(v);
          var td = el('td', {class: numeric[c] ? 'num' : '', title: typeof v === 'string' && v.length > 40 ? v : null});
          if (numeric[c] && !r.events && typeof v === 'number' && maxAbs[c] > 0) {
            // The bar is the cell's background: no element of its own, so a
            // large grid lays out as a plain table.
            td.classList.add('cell-bar');
            td.style.setProperty('--bar', Math.round(Math.abs(v) / maxAbs[c] * 100) + '%');
          }
          var clickable = !numeric[c] && v !== null && v !== undefined && v !== '' && (r.events || c[0] !== '_');
          td.appendChild(clickable ? el('button', {type: 'button', class: 'link-like', text: text, onclick: function () {
            addTerm(c, O.fmt.cell(v));
          }}) : el('span', {text: text}));
          return td;
        })));
      }
      clear(wrap).appendChild(el('table', {class: 'grid', id: 'grid'}, el('thead', null, head), body));
      caption.textContent = num(n) + ' of ' + num(r.rows.length) + ' rows shown' + (r.rows.length < r.total ? ', ' + num(r.total) + ' in all' : '');
      more.hidden = n >= rows.length;
    }
    // Rows that arrive later are drawn up to the limit, so the caption and
    // the "Show more rows" button tell what the table holds.
    ui.grid = {arrived: function () { order = null; paint(); }};
    paint();
  }

  function chartColours() { return O.kit.chartColours(); }
  function drawChart() {
    var shape = chartShape();
    if (!shape || !window.echarts) { view = 'grid'; drawViewbar(); return drawGrid(); }
    var host = ui.results.querySelector('.chart') || el('div', {class: 'chart', id: 'chart'});
    if (!host.parentNode) { clear(ui.results).appendChild(host); }
    if (chart) chart.dispose();
    chart = window.echarts.init(host, null, {renderer: 'canvas'});
    var c = chartColours(), r = result, kind = chartKind;
    var labelRows = {};
    var catLabel = function (row) {
      var label = shape.by.length > 1 ? shape.by.map(function (f) { return O.fmt.cell(row[f]); }).join(' / ') : O.fmt.cell(row[shape.x]);
      labelRows[label] = row;
      return label;
    };
    var tooltip = {trigger: kind === 'pie' ? 'item' : 'axis', renderMode: 'richText', backgroundColor: c.panel,
      borderColor: c.line, textStyle: {color: c.text}};
    var opt = {color: c.series, animation: false, tooltip: tooltip, textStyle: {color: c.text},
      legend: {show: shape.series.length > 1, textStyle: {color: c.text}, top: 0},
      grid: {left: 60, right: 20, top: 30, bottom: 40}};
    if (kind === 'pie') {
      var s = shape.series[0];
      var rows = r.rows.slice().sort(function (a, b) { return (b[s] || 0) - (a[s] || 0); });
      var data = rows.slice(0, 12).map(function (row) { return {name: catLabel(row), value: row[s] || 0}; });
      if (rows.length > 12) data.push({name: 'other', value: rows.slice(12).reduce(function (m, row) { return m + (row[s] || 0); }, 0)});
      opt.series = [{type: 'pie', radius: ['35%', '70%'], data: data, label: {color: c.text}}];
      opt.legend.show = false;
    } else {
      var cats = r.rows.map(function (row) { return shape.time ? row[shape.x] : catLabel(row); });
      var catAxis = {type: shape.time ? 'time' : 'category', data: shape.time ? undefined : cats,
        axisLabel: {color: c.muted}, axisLine: {lineStyle: {color: c.line}}};
      var valAxis = {type: 'value', axisLabel: {color: c.muted}, splitLine: {lineStyle: {color: c.line}}};
      opt.xAxis = kind === 'bar' ? valAxis : catAxis;
      opt.yAxis = kind === 'bar' ? catAxis : valAxis;
      opt.series = shape.series.map(function (name) {
        var vals = r.rows.map(function (row) { return shape.time ? [row[shape.x], row[name]] : row[name]; });
        var base = {name: name, data: vals};
        if (kind === 'line' || kind === 'area') {
          return Object.assign(base, {type: 'line', smooth: true, showSymbol: r.rows.length <= 60,
            areaStyle: kind === 'area' ? {opacity: 0.25} : undefined});
        }
        return Object.assign(base, {type: 'bar', barMaxWidth: 40});
      });
    }
    chart.setOption(O.kit.chartTooltip(opt));
    chart.on('click', function (p) {
      if (shape.time) {
        var t = new Date(Array.isArray(p.value) ? p.value[0] : p.name);
        var sp = r.rows.length > 1 ? new Date(r.rows[1]._time) - new Date(r.rows[0]._time) : 60000;
        if (!isNaN(t.getTime())) zoom(t, sp || 60000);
      } else if (p.name && p.name !== 'other' && p.name !== 'null') {
        var row = labelRows[p.name];
        if (row && shape.by.length > 1) addTerms(shape.by.map(function (f) { return [f, O.fmt.cell(row[f])]; }));
        else addTerm(shape.x, p.name);
      }
    });
  }

  function addTerm(field, value) { addTerms([[field, value]]); }
  function addTerms(pairs) {
    var q = (result && result.query) || ui.query.value;
    pairs.forEach(function (p) { q = withTerm(q, term(p[0], p[1])); });
    ui.query.value = q;
    submitForm();
  }

  function downloadCSV() {
    var r = result;
    if (!r) return;
    var a = el('a', {download: 'orvanel-results.csv'});
    if (r.job) a.href = '/api/v1/jobs/' + encodeURIComponent(r.job.id) + '/results?format=csv';
    else {
      var records = [r.columns].concat(r.rows.map(function (row) { return r.columns.map(function (c) { return row[c]; }); }));
      a.href = URL.createObjectURL(new Blob([O.kit.csv(records)], {type: 'text/csv'}));
    }
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  function drawInspect() {
    var r = result, d = clear(ui.inspect);
    d.hidden = false;
    var names = {parse: 'Parse', plan: 'Plan', query: 'ClickHouse query', clickhouse: 'ClickHouse query', residual: 'In the engine',
      fields: 'Field summary', timeline: 'Timeline'};
    var total = 0;
    d.appendChild(el('summary', {text: 'Where the time went'}));
    d.appendChild(el('table', {class: 'grid small'}, el('tbody', null, r.stages.map(function (s) {
      total += s.ms || 0;
      return el('tr', null, el('td', {text: names[s.name] || s.name}), el('td', {text: s.detail || ''}),
        el('td', {class: 'num', text: (Math.round((s.ms || 0) * 10) / 10) + ' ms'}), el('td', {class: 'num', text: s.rows !== undefined ? num(s.rows) : ''}));
    }), el('tr', null, el('th', {text: 'Total'}), el('td'), el('th', {class: 'num', text: (Math.round(total * 10) / 10) + ' ms'}), el('td')))));
    var sql = r.sql;
    if (r.residual.length) sql += '\n\n-- then in the engine:\n' + r.residual.map(function (x) { return '  ' + x; }).join('\n');
    d.appendChild(el('pre', {class: 'search-sql', text: sql}));
  }

  // ---- routing ----
  var started = false;
  function route(fragment, section) {
    ours = O.still();
    if (!ui) { build(section); paintRail(); }
    var s = readState();
    if (!started) {
      started = true;
      if (!s.q && !s.job) { drawWelcome(); drawThis('failed'); ui.query.focus(); return; }
    }
    if (s.job && s.job !== shownJob) { ui.query.value = s.q; setRange(s.earliest, s.latest); return openJob(s.job); }
    if (s.q && (!result || result.query !== s.q || result.ranEarliest !== s.earliest || result.ranLatest !== s.latest) && !s.job) {
      ui.query.value = s.q;
      setRange(s.earliest, s.latest);
      run(s.q, s.earliest, s.latest);
    }
  }
  O.registerPage('search', {route: route, teardown: closePopover});
  // The address that opens a job's kept rows on this page.
  O.share = {link: function (job) {
    if (typeof job === 'string') job = {id: job};
    var p = new URLSearchParams();
    if (job.query) p.set('q', job.query);
    p.set('earliest', job.earliest || '-24h');
    p.set('latest', job.latest || 'now');
    p.set('job', job.id);
    return location.origin + location.pathname + '#' + p.toString();
  }};
  O.search = {term: term, withTerm: withTerm, replaceTerm: replaceTerm, quoteValue: quoteValue};
})();
