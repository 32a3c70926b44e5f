// The Threat Intel page: the overview of matches, the feeds as cards with a
// panel each, the wizard that adds a feed, the indicator browser and an
// indicator's page, the allowlist and the matching settings. Feed bodies,
// names and indicators are outside text: they reach the page only as text
// nodes, never as markup.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var HOURS = [[1, 'the last hour'], [4, 'the last 4 hours'], [24, 'the last 24 hours'], [72, 'the last 3 days'],
    [168, 'the last 7 days'], [720, 'the last 30 days'], [2160, 'the last 90 days']];
  var CONFIDENCE = [['90', '90 and above'], ['70', '70 to 89'], ['40', '40 to 69'], ['0', 'below 40']];
  var EXPIRY = [['never', 'never'], ['1d', 'within a day'], ['7d', 'within a week'], ['30d', 'within 30 days'], ['later', 'later']];
  var SORTS = [['', 'value'], ['type', 'type'], ['confidence', 'confidence'], ['first_seen', 'first seen'],
    ['last_seen', 'last seen'], ['expires', 'expiry'], ['matches', 'matches']];
  var FORMATS = [['', 'tell from the body'], ['text', 'plain text, one a line'], ['csv', 'CSV'], ['json', 'JSON'], ['stix', 'STIX 2.1 bundle']];
  var MAPPED = [['value', 'Value'], ['type', 'Type'], ['confidence', 'Confidence'], ['threat', 'Threat'], ['tags', 'Tags'],
    ['ref', 'Reference'], ['first_seen', 'First seen'], ['last_seen', 'Last seen'], ['valid_until', 'Valid until']];
  var PAGE = 50, LIST_PAGE = 100, BUSY_MS = 5000, IDLE_MS = 30000;
  var DETECTION = 'threat-intel';

  var S = {
    section: null, view: 'overview', params: null, data: null, epoch: 0, timer: null, missed: false, live: null,
    charts: [], follow: null, panel: '', visBound: false, wizard: null, hours: 24
  };

  // ---- words ----
  function $(id) { return document.getElementById(id); }
  function num(n) { return O.fmt.num(n || 0); }
  function plural(n, one, many) { return num(n) + ' ' + (Number(n) === 1 ? one : (many || one + 's')); }
  function isSet(t) { return !!t && String(t).indexOf('0001-') !== 0; }
  function when(t) { return isSet(t) ? O.fmt.time(t) : ''; }
  function ago(t) { return isSet(t) ? O.ago(t) : 'never'; }
  function errorOf(a, fallback) { return (a && a.body && a.body.error) || fallback || 'the request failed'; }
  function canEdit() { return !!(S.data && S.data.can_edit); }
  function everyWords(s) {
    s = Number(s) || 0;
    if (!s) return 'on demand only';
    if (s % 86400 === 0) return s === 86400 ? 'every day' : s === 604800 ? 'every week' : 'every ' + s / 86400 + ' days';
    if (s % 3600 === 0) return s === 3600 ? 'every hour' : 'every ' + s / 3600 + ' hours';
    return 'every ' + Math.round(s / 60) + ' minutes';
  }
  function labelOf(list, key) { var x = list.filter(function (p) { return p[0] === key; })[0]; return x ? x[1] : key; }
  function kindWords(f) {
    if (f.kind === 'preset') return f.preset_info ? f.preset_info.provider || 'catalogue' : 'catalogue';
    return {url: 'address', taxii: 'TAXII collection', list: 'hand-kept list'}[f.kind] || f.kind;
  }
  function running(p) { return !!p && p.state === 'running'; }
  function feeds() { return (S.data && S.data.feeds) || []; }
  function feedByID(id) { return feeds().filter(function (f) { return f.id === id; })[0] || null; }
  function stateOf(f) {
    if (running(f.progress)) return ['info', f.progress.phase === 'removing' ? 'removing' : 'refreshing'];
    var st = (f.status && f.status.state) || 'new';
    if (!f.enabled) return ['off', 'off'];
    if (st === 'ok') return ['ok', 'ok'];
    if (st === 'failing') return ['error', 'failing'];
    if (st === 'refreshing') return ['info', 'refreshing'];
    return ['warn', 'not read yet'];
  }
  function stateChip(f) { var s = stateOf(f); var c = K.chip(s[0], s[1]); c.classList.add('ti-state'); return c; }
  function progressWords(p) {
    if (!p) return '';
    var parts = [p.phase || p.state];
    if (p.read) parts.push(plural(p.read, 'row') + ' read');
    if (p.count) parts.push(plural(p.count, 'indicator'));
    if (p.state !== 'running') parts.unshift(p.state === 'done' ? 'done' : 'failed');
    if (p.error) parts.push(p.error);
    return parts.join(', ');
  }
  function href(view, params) {
    var q = params ? new URLSearchParams(params).toString() : '';
    return '#intel' + (view ? '/' + view : '') + (q ? '?' + q : '');
  }
  function indicatorHref(value) { return href('indicator', {value: value}); }
  function go(hash) { if (location.hash !== hash) location.hash = hash; else route(hash.slice(1), S.section); }
  function safeLink(url, text) {
    return /^https?:\/\//i.test(url || '') ? el('a', {href: url, target: '_blank', rel: 'noopener noreferrer', text: text || url}) : el('span', {text: text || url || ''});
  }
  function labelled(control, label) { control.setAttribute('aria-label', label); return control; }
  function numberInput(value, min, max, label) {
    return labelled(el('input', {type: 'number', min: min, max: max, value: value === undefined ? '' : String(value)}), label);
  }
  function textArea(label, rows, placeholder) {
    return labelled(el('textarea', {rows: rows || 4, spellcheck: 'false', placeholder: placeholder}), label);
  }

  // ---- charts ----
  function dropCharts() { S.charts.forEach(function (c) { c.dispose(); }); S.charts = []; }
  function chart(host, opt) {
    var col = K.chartColours();
    var c = window.echarts.init(host, null, {renderer: 'canvas'});
    c.setOption(K.chartTooltip(Object.assign({
      color: col.series, animation: false, textStyle: {color: col.text, fontFamily: 'system-ui, sans-serif'},
      grid: {left: 44, right: 16, top: 16, bottom: 48},
      tooltip: {trigger: 'axis', backgroundColor: col.panel, borderColor: col.line, textStyle: {color: col.text}, confine: true},
      legend: {bottom: 0, type: 'scroll', textStyle: {color: col.muted}, pageTextStyle: {color: col.muted}}
    }, opt)));
    S.charts.push(c);
    return c;
  }
  function axis(extra) {
    var col = K.chartColours();
    return Object.assign({axisLine: {lineStyle: {color: col.line}}, axisTick: {show: false}, axisLabel: {color: col.muted},
      splitLine: {lineStyle: {color: col.line, type: 'dashed'}}}, extra || {});
  }
  // Points {t, n, by_type} as stacked bars per type, or one bar of n.
  function pointsChart(host, points, label) {
    var types = {};
    points.forEach(function (p) { Object.keys(p.by_type || {}).forEach(function (t) { types[t] = true; }); });
    var names = Object.keys(types).sort();
    var series = names.length ? names.map(function (t) {
      return {name: t, type: 'bar', stack: 'm', data: points.map(function (p) { return [p.t, (p.by_type || {})[t] || 0]; })};
    }) : [{name: label, type: 'bar', data: points.map(function (p) { return [p.t, p.n || 0]; })}];
    host.setAttribute('role', 'img');
    host.setAttribute('aria-label', label + ': ' + num(points.reduce(function (s, p) { return s + (p.n || 0); }, 0)) + ' in all');
    return chart(host, {xAxis: axis({type: 'time'}), yAxis: axis({type: 'value', minInterval: 1}), series: series});
  }
  // A sparkline of daily counts as an inline SVG: a hundred cards draw
  // one each, too many for a chart instance apiece.
  function sparkline(values, label) {
    var ns = 'http://www.w3.org/2000/svg', w = 120, h = 28;
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    svg.setAttribute('class', 'ti-spark');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
    var max = Math.max.apply(null, [1].concat(values));
    var step = values.length > 1 ? w / (values.length - 1) : w;
    var pts = values.map(function (v, i) { return (i * step).toFixed(1) + ',' + (h - 2 - (v / max) * (h - 4)).toFixed(1); });
    if (pts.length === 1) pts.push(w + ',' + pts[0].split(',')[1]);
    var line = document.createElementNS(ns, 'polyline');
    line.setAttribute('points', pts.length ? pts.join(' ') : '0,' + (h - 2) + ' ' + w + ',' + (h - 2));
    svg.appendChild(line);
    return svg;
  }

  // ---- the frame ----
  function frame() {
    dropCharts();
    var sec = clear(S.section);
    var tabs = [['', 'Overview', 'overview'], ['feeds', 'Feeds', 'feeds'], ['indicators', 'Indicators', 'indicators'],
      ['allowlist', 'Allowlist', 'allowlist'], ['settings', 'Settings', 'settings']];
    var lit = S.view === 'indicator' ? 'indicators' : S.view === 'add' ? 'feeds' : S.view;
    sec.appendChild(el('header', {class: 'page-header ti-header'}, el('div', null,
      el('h1', {text: 'Threat Intel'}),
      el('p', {class: 'muted ti-lead'}, 'Feeds of known bad addresses, domains, URLs, hashes and email addresses. Searches ' +
        'mark events that hold one, and the built-in detection raises an alert for them. ', O.docLink('intel', 'How threat intelligence works')),
      el('p', {id: 'ti-summary', class: 'ti-summary', role: 'status'})),
    el('div', {id: 'ti-head-actions', class: 'actions'})));
    sec.appendChild(el('nav', {class: 'ti-tabs', 'aria-label': 'Threat Intel views'}, tabs.map(function (t) {
      var on = lit === t[2];
      return el('a', {href: href(t[0]), text: t[1], class: on ? 'active' : null, 'aria-current': on ? 'page' : null});
    })));
    sec.appendChild(el('div', {id: 'ti-warn'}));
    sec.appendChild(el('div', {id: 'ti-body', class: 'ti-body'}));
    sec.appendChild(checkBox());
    sec.appendChild(el('div', {id: 'ti-scrim', class: 'ti-scrim', hidden: true, onclick: function () { go(href('feeds')); }}));
    sec.appendChild(el('aside', {id: 'ti-panel', class: 'ti-panel', hidden: true, 'aria-label': 'Feed', tabindex: '-1'}));
  }
  function head() {
    var box = $('ti-summary'), acts = $('ti-head-actions');
    if (!box || !S.data) return;
    var a = S.data.active || {};
    var on = feeds().filter(function (f) { return f.enabled; }).length;
    box.textContent = plural(feeds().length, 'feed') + ', ' + num(on) + ' on; ' +
      (a.version ? plural(a.rows, 'indicator') + ' active (build ' + a.version + ', ' + ago(a.built_at) + ')' : 'no indicators loaded yet');
    clear(acts);
    if (canEdit() && S.view !== 'add') acts.appendChild(el('a', {class: 'btn btn-primary', href: href('add')}, K.icon('plus'), 'Add a feed'));
    var warn = clear($('ti-warn'));
    if (a.error) {
      warn.appendChild(K.callout('warn', 'The last build failed ' + (isSet(a.error_at) ? ago(a.error_at) + ' ' : '') + ': ' + a.error +
        (a.version ? ' Searches keep reading build ' + a.version + ' until a build succeeds.' : '')));
    }
    if (a.left_out && a.left_out.length) {
      warn.appendChild(K.callout('warn', 'Build ' + a.version + ' was not prepared on ' + a.left_out.join('; ') +
        ': a search that reads such a node prepares it once it can be reached.'));
    }
  }
  function body() { return $('ti-body'); }
  function loading(box) { clear(box).appendChild(el('p', {class: 'muted', text: 'Loading…'})); }

  // ---- the check box, on every view ----
  function checkBox() {
    var text = textArea('Values to check', 3, 'Paste addresses, domains, URLs, hashes or email addresses: one a line, or separated by spaces, commas or semicolons');
    var out = el('div', {class: 'ti-check-out', 'aria-live': 'polite'});
    var form = el('form', {class: 'ti-check-form', onsubmit: function (ev) {
      ev.preventDefault();
      clear(out).appendChild(el('p', {class: 'muted', text: 'Checking…'}));
      api('/api/intel/check', {body: {text: text.value}}).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(O.failLine(a)); return; }
        out.appendChild(verdictTable(a.body.results || []));
        var sent = text.value.split(/[\t\n ,;]+/).filter(Boolean).length;
        if (sent > (a.body.max || 100)) out.appendChild(el('p', {class: 'muted', text: 'Only the first ' + a.body.max + ' values were checked.'}));
      });
    }}, text, K.button('Check', null, {type: 'submit', icon: 'search'}));
    return K.section('Check values', [el('p', {class: 'muted', text: 'Whether any value is a live indicator, how it matches and which feeds list it.'}), form, out],
      {collapsible: true, open: false});
  }
  function verdictWords(v) {
    if (!v.valid) return ['off', 'not an indicator'];
    if (v.match) return ['error', 'MATCH'];
    if (v.allowed) return ['ok', 'allowlisted'];
    return ['ok', 'no match'];
  }
  function verdictTable(results) {
    return el('table', {class: 'grid ti-verdicts'}, el('thead', null, el('tr', null,
      ['Value', 'Verdict', 'How', 'Confidence', 'Feeds'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, results.map(function (v) {
      var w = verdictWords(v);
      var m = v.match || {};
      return el('tr', null,
        el('td', null, v.valid ? el('a', {href: indicatorHref(v.value || v.input), text: v.input}) : v.input,
          v.valid && v.value !== v.input ? el('span', {class: 'muted ti-norm', text: ' ' + v.type + ': ' + v.value}) : null),
        el('td', null, K.chip(w[0], w[1])),
        el('td', {text: v.how || (v.allowed ? 'allowlisted as ' + v.allowed.value : '')}),
        el('td', {class: 'num', text: v.match ? String(m.confidence) : ''}),
        el('td', {text: (m.feeds || []).join(', ')}));
    })));
  }

  // ---- loading and the timer ----
  function busy() {
    if (!S.data) return false;
    if (running(S.data.build)) return true;
    return feeds().some(function (f) { return running(f.progress) || (f.status && f.status.state === 'refreshing'); });
  }
  function load() {
    var epoch = S.epoch;
    return api('/api/intel').then(function (a) {
      if (epoch !== S.epoch) return null;
      if (!a.ok) {
        var box = body();
        if (box && !S.data) clear(box).appendChild(O.failLine(a));
        return null;
      }
      S.data = a.body;
      head();
      if (S.live) S.live();
      return a.body;
    });
  }
  function schedule() {
    if (S.timer) clearTimeout(S.timer);
    S.timer = setTimeout(tick, busy() ? BUSY_MS : IDLE_MS);
  }
  function tick() {
    S.timer = null;
    if (document.visibilityState !== 'visible') { S.missed = true; return; }
    load().then(schedule, schedule);
  }
  function onKey(ev) {
    if (ev.key === 'Escape' && S.panel && !document.querySelector('.dialog-backdrop')) go(href('feeds'));
  }
  function onVisible() {
    if (document.visibilityState === 'visible' && S.missed && S.section) { S.missed = false; tick(); }
  }

  // ---- overview ----
  function drawOverview() {
    var box = clear(body());
    var figures = el('div', {id: 'ti-build-cards'});
    var hours = labelled(K.choice(HOURS.map(function (h) { return [String(h[0]), h[1]]; }), String(S.hours)), 'Period');
    var matches = el('div', {id: 'ti-matches'});
    hours.addEventListener('change', function () { S.hours = Number(hours.value); readOverview(matches); });
    box.appendChild(K.section('Active indicators', figures));
    box.appendChild(K.section('Matches', [el('div', {class: 'ti-inline'}, el('span', {text: 'Over '}), hours), matches]));
    S.live = function () { drawBuild(figures); };
    if (S.data) drawBuild(figures);
    // Without a feed nothing can have matched: the matches are not asked for.
    if (feeds().length) readOverview(matches);
    else matches.appendChild(el('p', {class: 'muted', text: 'Matches show here once a feed is read and events hold its indicators.'}));
  }
  function drawBuild(box) {
    clear(box);
    var d = S.data, a = d.active || {};
    if (!feeds().length) {
      box.appendChild(K.emptyState('No feeds yet', 'Add a feed from the catalogue, any address, a TAXII server or a list of your own; ' +
        'searches then mark the events that hold its indicators.', canEdit() ? el('a', {class: 'btn btn-primary', href: href('add'), text: 'Add a feed'}) : null));
      return;
    }
    var failing = feeds().filter(function (f) { return f.enabled && f.status && f.status.state === 'failing'; });
    box.appendChild(K.cards([
      K.statusCard('Indicators', num(a.rows), a.version ? 'ok' : 'warn', a.version ? 'build ' + a.version + ', ' + ago(a.built_at) : 'nothing built yet'),
      K.statusCard('Feeds', num(feeds().length), failing.length ? 'error' : 'ok', failing.length ? plural(failing.length, 'feed') + ' failing' : 'none failing'),
      K.statusCard('Allowlisted', num(d.allowlisted), null, 'entries that never match'),
      K.statusCard('Detection', d.detection ? (d.detection.enabled ? 'on' : 'off') : 'not here', d.detection && d.detection.enabled ? 'ok' : 'off',
        d.detection ? 'alerts on matches' : '')
    ]));
    var types = Object.keys(a.by_type || {});
    if (types.length) box.appendChild(K.stackedBar(types.map(function (t) { return {label: t, value: a.by_type[t]}; })));
    if (d.build) box.appendChild(el('p', {class: 'muted', role: 'status', text: 'Build on this engine: ' + progressWords(d.build)}));
    // The outcome goes to a toast: the reloads redraw these figures.
    if (canEdit()) {
      box.appendChild(el('div', {class: 'ti-inline'}, K.button('Build now', function (ev) {
        ev.currentTarget.disabled = true;
        api('/api/intel/build', {body: {}}).then(function (r) {
          K.toast(r.ok ? 'Built: ' + plural((r.body.active || {}).rows, 'indicator') + '.' : errorOf(r), !r.ok);
          load();
        });
        load().then(schedule);
      }, {disabled: running(d.build)})));
    }
  }
  function readOverview(box) {
    var epoch = S.epoch;
    loading(box);
    api('/api/intel/overview?hours=' + S.hours).then(function (a) {
      if (epoch !== S.epoch) return;
      clear(box);
      if (!a.ok) { box.appendChild(O.failLine(a)); return; }
      var o = a.body;
      var trend = o.previous ? (o.matches >= o.previous ? 'up from ' : 'down from ') + num(o.previous) + ' the period before' : '';
      box.appendChild(K.cards([
        K.statusCard('Matches', num(o.matches), null, trend),
        K.statusCard('Indicators matched', num(o.indicators)),
        K.statusCard('Entities', num(o.entities)),
        K.statusCard('Last match', isSet(o.last_match) ? O.ago(o.last_match) : 'none')
      ]));
      if (!o.matches) {
        box.appendChild(el('p', {class: 'muted', text: 'No event matched an indicator in this period, in the indexes you may read.'}));
        return;
      }
      var host = el('div', {class: 'ti-chart'});
      box.appendChild(host);
      pointsChart(host, o.series || [], 'Matches over time');
      box.appendChild(el('div', {class: 'ti-two'},
        el('div', null, el('h3', {text: 'Top indicators'}), topIndicators(o.top_indicators || [])),
        el('div', null, el('h3', {text: 'Top entities'}), topEntities(o.top_entities || []))));
    });
  }
  function topIndicators(list) {
    return el('table', {class: 'grid'}, el('thead', null, el('tr', null,
      ['Indicator', 'Type', 'Feeds', 'Matches', 'Entities', 'Last'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, list.map(function (t) {
      return el('tr', null, el('td', null, el('a', {href: indicatorHref(t.indicator), text: t.indicator})), el('td', {text: t.type}),
        el('td', {text: (t.feeds || []).join(', ')}), el('td', {class: 'num', text: num(t.matches)}),
        el('td', {class: 'num', text: num(t.entities)}), el('td', {text: when(t.last)}));
    })));
  }
  function topEntities(list) {
    return el('table', {class: 'grid'}, el('thead', null, el('tr', null,
      ['Entity', 'Matches', 'Indicators', 'Last', 'Inbox'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, list.map(function (t) {
      return el('tr', null, el('td', {text: t.entity || '(none)'}), el('td', {class: 'num', text: num(t.matches)}),
        el('td', {class: 'num', text: num(t.indicators)}), el('td', {text: when(t.last)}),
        el('td', null, t.item && O.can('inbox.read') ? el('a', {href: '#inbox/' + encodeURIComponent(t.item), text: 'item ' + t.item}) : ''));
    })));
  }

  // ---- feeds ----
  function drawFeeds() {
    var box = clear(body());
    var grid = el('div', {id: 'ti-feed-cards', class: 'ti-feed-cards'});
    box.appendChild(grid);
    S.live = function () { drawCards(grid); if (S.panel) drawPanelLive(); };
    if (S.data) drawCards(grid);
  }
  function drawCards(grid) {
    clear(grid);
    if (!feeds().length) {
      grid.appendChild(K.emptyState('No feeds yet', 'A feed is a source of indicators that is read on a schedule, or a list you keep by hand.',
        canEdit() ? el('a', {class: 'btn btn-primary', href: href('add'), text: 'Add a feed'}) : null));
      return;
    }
    feeds().forEach(function (f) { grid.appendChild(card(f)); });
  }
  function card(f) {
    var st = f.status || {};
    var m = f.matches || [];
    var title = el('a', {class: 'ti-card-title', href: href('feeds/' + encodeURIComponent(f.id)), text: f.name});
    return el('article', {class: 'ti-card' + (stateOf(f)[0] === 'error' ? ' ti-card-bad' : ''), 'data-feed': f.id},
      el('div', {class: 'ti-card-head'}, title, stateChip(f)),
      el('div', {class: 'muted ti-card-kind', text: kindWords(f) + ' · ' + everyWords(f.every)}),
      el('div', {class: 'ti-card-figures'},
        el('span', null, el('strong', {text: num(st.count)}), ' indicators'),
        el('span', null, el('strong', {text: num(f.active)}), ' active'),
        el('span', null, el('strong', {text: num(f.matched)}), ' matches in 14 days')),
      sparkline(m, 'Matches per day over 14 days: ' + num(f.matched)),
      running(f.progress) ? el('p', {class: 'ti-progress', role: 'status', text: progressWords(f.progress)}) :
        st.error && f.enabled ? el('p', {class: 'ti-card-error', text: st.error}) :
          el('p', {class: 'muted', text: 'Read ' + ago(st.last_run) + (isSet(f.next_run) ? '; next ' + when(f.next_run) : '')}));
  }

  // ---- one feed's panel ----
  function openPanel(id) {
    S.panel = id;
    var panel = $('ti-panel');
    $('ti-scrim').hidden = false;
    panel.hidden = false;
    clear(panel).appendChild(el('p', {class: 'muted', text: 'Loading…'}));
    var epoch = S.epoch;
    api('/api/intel/feeds/' + encodeURIComponent(id)).then(function (a) {
      if (epoch !== S.epoch || S.panel !== id) return;
      if (!a.ok) {
        clear(panel).appendChild(el('div', {class: 'ti-panel-head'}, el('h2', {text: id}), closeButton()));
        panel.appendChild(O.failLine(a));
        return;
      }
      drawPanel(a.body.feed, a.body.list_size);
      panel.focus();
    });
  }
  function closePanel() {
    S.panel = '';
    var panel = $('ti-panel');
    if (panel) { panel.hidden = true; clear(panel); }
    if ($('ti-scrim')) $('ti-scrim').hidden = true;
  }
  function closeButton() {
    return el('button', {type: 'button', class: 'btn-plain', 'aria-label': 'Close the panel', text: '\u00d7', onclick: function () { go(href('feeds')); }});
  }
  function drawPanel(f, listSize) {
    var panel = clear($('ti-panel'));
    S.panelFeed = f;
    panel.appendChild(el('div', {class: 'ti-panel-head'}, el('div', null, el('h2', {text: f.name}),
      el('p', {class: 'muted'}, el('code', {text: f.id}), ' · ' + kindWords(f))), closeButton()));
    if (f.description) panel.appendChild(el('p', {class: 'ti-desc', text: f.description}));
    panel.appendChild(el('div', {id: 'ti-panel-status'}));
    panel.appendChild(el('div', {id: 'ti-panel-actions', class: 'ti-inline'}));
    drawPanelStatus(f);
    drawPanelActions(f);
    var days = f.matches || [];
    panel.appendChild(el('h3', {text: 'Matches in the last 30 days: ' + num(f.matched)}));
    if (f.matched) {
      var host = el('div', {class: 'ti-chart ti-chart-small'});
      panel.appendChild(host);
      var today = new Date();
      today.setUTCHours(0, 0, 0, 0);
      pointsChart(host, days.map(function (n, i) {
        return {t: new Date(today.getTime() - (days.length - 1 - i) * 86400000).toISOString(), n: n};
      }), 'Matches per day');
    } else panel.appendChild(el('p', {class: 'muted', text: 'No event matched this feed\'s indicators in the indexes you may read.'}));
    panel.appendChild(el('h3', {text: 'History'}));
    panel.appendChild(el('div', {id: 'ti-panel-history'}));
    drawHistory(f);
    if (f.kind === 'list') panel.appendChild(listEditor(f, listSize));
    panel.appendChild(el('h3', {text: 'Settings'}));
    panel.appendChild(canEdit() ? feedForm(f) : feedFacts(f));
    if (f.preset_info) panel.appendChild(terms(f.preset_info));
  }
  // The reload brings the status and history of the feed the panel shows.
  function drawPanelLive() {
    var f = feedByID(S.panel);
    if (!f || !$('ti-panel-status')) return;
    drawPanelStatus(f);
    drawPanelActions(f);
    drawHistory(f);
  }
  function drawPanelStatus(f) {
    var st = f.status || {};
    var pairs = [['State', stateChip(f)]];
    if (f.progress) pairs.push(['Work', el('span', {role: 'status', text: progressWords(f.progress) + (isSet(f.progress.started) ? ' (started ' + ago(f.progress.started) + ')' : '')})]);
    if (st.error) pairs.push(['Error', el('span', {class: 'ti-error', text: st.error})]);
    pairs.push(['Indicators', num(st.count) + ' read, ' + num(f.active) + ' in the active build']);
    pairs.push(['Last read', isSet(st.last_run) ? when(st.last_run) + ' (' + ago(st.last_run) + ')' : 'never']);
    if (isSet(st.last_ok) && st.last_ok !== st.last_run) pairs.push(['Last success', when(st.last_ok)]);
    pairs.push(['Next read', isSet(f.next_run) ? when(f.next_run) : f.enabled ? everyWords(f.every) : 'off']);
    if (st.read) pairs.push(['Last body', num(st.read) + ' rows read, ' + num(st.skipped) + ' skipped' + (st.bytes ? ', ' + O.fmt.bytes(st.bytes) : '') +
      (st.format ? ', ' + st.format : '') + (st.duration_ms ? ', ' + O.fmt.duration(st.duration_ms) : '')]);
    var types = Object.keys(st.by_type || {});
    if (types.length) pairs.push(['By type', types.map(function (t) { return t + ' ' + num(st.by_type[t]); }).join(', ')]);
    clear($('ti-panel-status')).appendChild(K.kvGrid(pairs));
  }
  function drawPanelActions(f) {
    var box = $('ti-panel-actions');
    var busyNow = running(f.progress);
    // Redrawn only when the feed starts or stops working, so that a reload
    // leaves the focus and the last answer where they are.
    if (box.firstChild && box.getAttribute('data-busy') === String(busyNow)) return;
    clear(box).setAttribute('data-busy', String(busyNow));
    if (!canEdit()) return;
    var out = el('span', {class: 'muted', role: 'status', id: 'ti-action-out'});
    var refresh = function (full) {
      return function (ev) {
        ev.currentTarget.disabled = true;
        api('/api/intel/feeds/' + encodeURIComponent(f.id) + '/refresh' + (full ? '?full=1' : ''), {body: {}}).then(function (a) {
          out.textContent = a.ok ? (full ? 'Reading the whole collection again…' : 'Refreshing…') : errorOf(a);
          load().then(schedule);
        });
      };
    };
    box.appendChild(K.button('Refresh now', refresh(false), {disabled: busyNow, kind: 'primary'}));
    if (f.kind === 'taxii') box.appendChild(K.button('Read the whole collection again', refresh(true), {disabled: busyNow,
      title: 'Reads the collection from its start instead of after the objects already read'}));
    box.appendChild(K.button('Remove the feed…', function () { removal(f); }, {kind: 'danger', icon: 'trash', disabled: busyNow}));
    box.appendChild(out);
  }
  function drawHistory(f) {
    var box = clear($('ti-panel-history'));
    var runs = (f.history || []).slice().reverse();
    if (!runs.length) { box.appendChild(el('p', {class: 'muted', text: 'Not read yet.'})); return; }
    box.appendChild(el('table', {class: 'grid ti-history'}, el('thead', null, el('tr', null,
      ['When', 'Outcome', 'Indicators', 'Added', 'Removed', 'Took', 'By'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, runs.map(function (r) {
      return el('tr', null, el('td', {text: when(r.at)}), el('td', null, K.chip(r.ok ? 'ok' : 'error', r.ok ? 'ok' : 'failed'),
        r.error ? el('div', {class: 'ti-error', text: r.error}) : null),
      el('td', {class: 'num', text: num(r.count)}), el('td', {class: 'num', text: num(r.added)}),
      el('td', {class: 'num', text: num(r.removed)}), el('td', {text: O.fmt.duration(r.duration_ms)}), el('td', {text: r.by || ''}));
    }))));
  }
  function feedFacts(f) {
    var pairs = [['Read', everyWords(f.every)], ['Confidence', String(f.confidence) + (f.source_confidence ? ', or the source\'s own' : '')],
      ['Expiry', f.expire_days ? f.expire_days + ' days' : 'never'], ['Types', (f.types || []).join(', ') || 'every type'],
      ['On', f.enabled ? 'yes' : 'no']];
    if (f.url) pairs.unshift(['Address', el('span', {class: 'ti-url', text: f.url})]);
    if (f.collection) pairs.unshift(['Collection', f.collection_title ? f.collection_title + ' (' + f.collection + ')' : f.collection]);
    return K.kvGrid(pairs);
  }
  function terms(p) {
    return el('div', {class: 'ti-terms'}, el('h3', {text: 'Terms of ' + p.name}),
      el('p', {text: p.terms || ''}), p.license ? el('p', {class: 'muted', text: 'Licence: ' + p.license}) : null,
      el('p', null, p.terms_url ? safeLink(p.terms_url, 'The provider\'s terms') : null, p.homepage ? ' · ' : null,
        p.homepage ? safeLink(p.homepage, 'Homepage') : null),
      p.caution ? K.callout('warn', p.caution) : null);
  }

  // ---- a feed's settings, in the wizard and the panel ----
  function same(a, b) { return JSON.stringify(a === undefined ? null : a) === JSON.stringify(b === undefined ? null : b); }
  function typeBoxes(chosen, label) {
    var wrap = el('fieldset', {class: 'group ti-types'}, el('legend', {text: label}));
    var boxes = ((S.data && S.data.types) || []).map(function (t) {
      var b = el('input', {type: 'checkbox', value: t, checked: (chosen || []).indexOf(t) >= 0});
      wrap.appendChild(el('label', {class: 'ti-check'}, b, ' ' + t));
      return b;
    });
    wrap.values = function () { return boxes.filter(function (b) { return b.checked; }).map(function (b) { return b.value; }); };
    return wrap;
  }
  function checkbox(on, label) {
    var b = el('input', {type: 'checkbox', checked: !!on});
    return {box: b, root: el('label', {class: 'ti-check'}, b, ' ' + label)};
  }
  // The schedule, confidence, expiry, types and switch of a feed.
  function settingsControls(f, preset) {
    var min = preset ? preset.min_every || 0 : 0;
    var everies = ((S.data && S.data.everies) || [0, 900, 1800, 3600, 10800, 21600, 43200, 86400, 604800])
      .filter(function (s) { return s === 0 || s >= min; });
    var c = {
      name: labelled(K.input(f.name), 'Name'),
      description: labelled(K.input(f.description), 'Description'),
      every: labelled(K.choice(everies.map(function (s) { return [String(s), everyWords(s)]; }), String(f.every || 0)), 'Read it'),
      confidence: numberInput(f.confidence || 70, 1, 100, 'Confidence'),
      source: checkbox(f.source_confidence, 'Use the confidence the source gives each indicator, when it gives one'),
      expire: numberInput(f.expire_days || 0, 0, 3650, 'Expiry in days'),
      keep: checkbox(f.keep, 'Keep indicators the feed stops listing until they expire'),
      types: typeBoxes(f.types, 'Types to take (none chosen: every type)'),
      enabled: checkbox(f.enabled !== false, 'On: read it on its schedule and match its indicators')
    };
    var rows = [K.field('Name', c.name), K.field('Description', c.description)];
    if (f.kind !== 'list') rows.push(K.field('Read it', c.every, min ? 'Its terms allow reading it at most ' + everyWords(min).replace('every ', 'every ') + '.' : null));
    rows.push(K.field('Confidence, 1 to 100', c.confidence, 'How sure a match is; searches and the detection can skip indicators below a confidence.'));
    if (f.kind !== 'list') rows.push(c.source.root);
    rows.push(K.field('Expiry in days (0: never)', c.expire, 'An indicator expires this many days after the feed last listed it.'), c.keep.root, c.types, c.enabled.root);
    c.root = el('div', {class: 'ti-settings-controls'}, rows);
    c.read = function () {
      var out = {name: c.name.value.trim(), description: c.description.value.trim(), confidence: Number(c.confidence.value) || 0,
        expire_days: Number(c.expire.value) || 0, keep: c.keep.box.checked, types: c.types.values(), enabled: c.enabled.box.checked};
      if (f.kind !== 'list') { out.every = Number(c.every.value) || 0; out.source_confidence = c.source.box.checked; }
      return out;
    };
    return c;
  }
  // How a source is signed in to: none, a header, basic or a key in the URL.
  function authControls(auth, allowKey) {
    auth = auth || {};
    var kinds = [['', 'none'], ['header', 'a header'], ['basic', 'user and password']];
    if (allowKey) kinds.push(['key', 'a key in the address ({key})']);
    var kind = labelled(K.choice(kinds, auth.kind || ''), 'Authentication');
    var header = labelled(K.input(auth.header, {placeholder: 'Authorization'}), 'Header name');
    var user = labelled(K.input(auth.user), 'User');
    var secret = labelled(el('input', {type: 'password', autocomplete: 'new-password',
      placeholder: auth.secret_set ? 'stored: leave empty to keep it' : ''}), 'Secret');
    var hf = K.field('Header name', header), uf = K.field('User', user);
    var sf = K.field('Secret', secret, 'Sealed before it is stored; never shown again.');
    function show() { hf.hidden = kind.value !== 'header'; uf.hidden = kind.value !== 'basic'; sf.hidden = !kind.value; }
    kind.addEventListener('change', show);
    show();
    return {root: el('div', {class: 'ti-auth'}, K.field('Authentication', kind), hf, uf, sf),
      read: function () {
        var a = {kind: kind.value};
        if (a.kind === 'header') a.header = header.value.trim();
        if (a.kind === 'basic') a.user = user.value.trim();
        if (a.kind && secret.value) a.secret = secret.value;
        return a;
      },
      touched: function () { return kind.value !== (auth.kind || '') || !!secret.value || (kind.value === 'header' && header.value.trim() !== (auth.header || '')) ||
        (kind.value === 'basic' && user.value.trim() !== (auth.user || '')); }};
  }
  function feedForm(f) {
    var c = settingsControls(f, f.preset_info);
    var url = labelled(K.input(f.url), 'Address');
    var format = labelled(K.choice(FORMATS, f.format || ''), 'Format');
    var collection = labelled(K.input(f.collection), 'Collection id');
    var auth = f.kind === 'list' ? null : authControls(f.auth, f.kind !== 'taxii');
    var out = el('p', {class: 'form-note', role: 'status'});
    var extra = [];
    if (f.kind === 'url') extra.push(K.field('Address', url), K.field('Format', format));
    if (f.kind === 'taxii') extra.push(K.field('Address of the API root', url), K.field('Collection id', collection));
    return el('form', {class: 'form ti-feed-form', onsubmit: function (ev) {
      ev.preventDefault();
      var now = c.read(), change = {updated_at: S.panelFeed.updated_at};
      var was = {name: f.name, description: f.description || '', every: f.every || 0, confidence: f.confidence || 0,
        source_confidence: !!f.source_confidence, expire_days: f.expire_days || 0, keep: !!f.keep, types: f.types || [], enabled: !!f.enabled};
      Object.keys(now).forEach(function (k) { if (!same(now[k], was[k])) change[k] = now[k]; });
      if (f.kind === 'url') { if (url.value.trim() !== f.url) change.url = url.value.trim(); if (format.value !== (f.format || '')) change.format = format.value; }
      if (f.kind === 'taxii') { if (url.value.trim() !== f.url) change.url = url.value.trim(); if (collection.value.trim() !== f.collection) change.collection = collection.value.trim(); }
      if (auth && auth.touched()) change.auth = auth.read();
      if (Object.keys(change).length === 1) { out.textContent = 'Nothing changed.'; return; }
      out.textContent = 'Saving…';
      api('/api/intel/feeds/' + encodeURIComponent(f.id), {method: 'PUT', body: change}).then(function (a) {
        if (!a.ok) { out.textContent = errorOf(a); return; }
        S.panelFeed = a.body.feed;
        f = a.body.feed;
        out.textContent = a.body.refetch ? 'Saved; the feed is read again from its source.' : 'Saved.';
        load().then(schedule);
      });
    }}, extra, c.root, auth ? auth.root : null, K.button('Save the settings', null, {type: 'submit', kind: 'primary'}), out);
  }

  // ---- removal, after a preview of what goes ----
  function removal(f) {
    var body = el('div', null, el('p', {class: 'muted', text: 'Counting what goes…'}));
    var d = K.dialog({title: 'Remove ' + f.name, line: 'The feed, its indicators and its history go; matches already kept stay.', body: body});
    api('/api/intel/feeds/' + encodeURIComponent(f.id) + '?preview=1', {method: 'DELETE'}).then(function (a) {
      clear(body);
      if (!a.ok) { body.appendChild(O.failLine(a)); return; }
      var p = a.body;
      body.appendChild(K.kvGrid([['Indicators it read', num(p.indicators)], ['In the active build', num(p.active)],
        ['Listed by no other feed', num(p.only_here)], ['Matches in 30 days', num(p.matches_30d)]]));
      body.appendChild(el('p', {text: num(p.only_here) + ' indicators stop matching once it is gone.'}));
      var out = el('p', {class: 'form-note', role: 'status'});
      var confirm = K.typeToConfirm(f.id, 'Remove the feed', function (v, b) {
        b.disabled = true;
        var still = O.still();
        api('/api/intel/feeds/' + encodeURIComponent(f.id), {method: 'DELETE'}).then(function (r) {
          if (!r.ok) { out.textContent = errorOf(r); b.disabled = false; return; }
          d.close();
          K.toast('Removing ' + f.name + '; the indicators are built again without it.');
          if (!still()) return;
          go(href('feeds'));
          load().then(schedule);
        });
      });
      body.appendChild(confirm.root);
      body.appendChild(out);
      confirm.input.focus();
    });
  }

  // ---- the items of a hand-kept list ----
  function listEditor(f, size) {
    var wrap = el('div', {class: 'ti-list'}, el('h3', {text: 'Items: ' + num(size || 0)}));
    var q = labelled(el('input', {type: 'search', placeholder: 'Find a value or threat'}), 'Find in the list');
    var table = el('div', {class: 'ti-list-items'});
    var pager = el('div', {class: 'ti-inline'});
    var offset = 0, lastTotal = 0;
    function read() {
      api('/api/intel/feeds/' + encodeURIComponent(f.id) + '/list?' + new URLSearchParams({q: q.value.trim(), offset: offset, limit: LIST_PAGE})).then(function (a) {
        clear(table);
        clear(pager);
        if (!a.ok) { table.appendChild(O.failLine(a)); return; }
        var items = a.body.items || [];
        lastTotal = a.body.total || 0;
        var picks = [];
        table.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null,
          (canEdit() ? [el('th', null, el('span', {class: 'ti-sr', text: 'Pick'}))] : []).concat(
            ['Value', 'Type', 'Confidence', 'Threat', 'Tags', 'Added'].map(function (h) { return el('th', {text: h}); })))),
        el('tbody', null, items.map(function (it) {
          var pick = el('input', {type: 'checkbox', value: it.value, 'aria-label': 'pick ' + it.value});
          picks.push(pick);
          return el('tr', null, canEdit() ? el('td', null, pick) : null, el('td', null, el('a', {href: indicatorHref(it.value), text: it.value})),
            el('td', {text: it.type}), el('td', {class: 'num', text: it.confidence ? String(it.confidence) : ''}),
            el('td', {text: it.threat || ''}), el('td', {text: (it.tags || []).join(', ')}), el('td', {text: when(it.added)}));
        }))));
        pager.appendChild(el('span', {class: 'muted', text: lastTotal ? (offset + 1) + '–' + (offset + items.length) + ' of ' + num(lastTotal) : 'No items.'}));
        if (offset > 0) pager.appendChild(K.button('Previous', function () { offset = Math.max(0, offset - LIST_PAGE); read(); }));
        if (offset + items.length < lastTotal) pager.appendChild(K.button('Next', function () { offset += LIST_PAGE; read(); }));
        if (canEdit() && items.length) pager.appendChild(K.button('Remove the picked items', function () {
          var values = picks.filter(function (p) { return p.checked; }).map(function (p) { return p.value; });
          if (values.length) edit({remove: values});
        }, {kind: 'danger'}));
      });
    }
    q.addEventListener('input', function () { offset = 0; read(); });
    wrap.appendChild(q);
    wrap.appendChild(table);
    wrap.appendChild(pager);
    var out = el('p', {class: 'form-note', role: 'status'});
    function edit(change) {
      out.textContent = 'Saving…';
      api('/api/intel/feeds/' + encodeURIComponent(f.id) + '/list', {body: change}).then(function (a) {
        if (!a.ok) { out.textContent = errorOf(a); return; }
        var r = a.body.result || {};
        out.textContent = num(r.added) + ' added, ' + num(r.updated) + ' updated, ' + num(r.removed) + ' removed, ' + num(r.skipped) +
          ' skipped; ' + plural(r.total, 'item') + ' now.' + ((r.notes || []).length ? ' ' + r.notes.join(' ') : '');
        wrap.firstChild.textContent = 'Items: ' + num(r.total);
        read();
        load().then(schedule);
      });
    }
    if (canEdit()) {
      var text = textArea('Indicators to add', 5, 'One a line, or CSV or JSON');
      var threat = labelled(K.input('', {placeholder: 'for example phishing'}), 'Threat');
      var conf = numberInput('', 0, 100, 'Confidence of the new items');
      var replace = checkbox(false, 'Replace the whole list with these');
      wrap.appendChild(el('form', {class: 'form ti-list-form', onsubmit: function (ev) {
        ev.preventDefault();
        edit({text: text.value, threat: threat.value.trim(), confidence: Number(conf.value) || 0, replace: replace.box.checked});
      }}, K.field('Add indicators', text), el('div', {class: 'ti-inline'}, K.field('Threat', threat), K.field('Confidence (0: the feed\'s)', conf)),
      replace.root, K.button('Add to the list', null, {type: 'submit', kind: 'primary'}), out));
    }
    read();
    return wrap;
  }

  // ---- the wizard: source, sample, settings, review ----
  var STEPS = ['Source', 'Sample', 'Settings', 'Review'];
  function drawWizard() {
    if (!S.wizard) S.wizard = {step: 0, kind: 'preset', feed: null, text: '', format: '', preview: null, presets: null, preset: null, discovery: null};
    S.live = null;
    var box = clear(body());
    if (!canEdit()) { box.appendChild(K.callout('info', 'Adding feeds needs the right to change lookups (lookups.write).')); return; }
    var W = S.wizard;
    box.appendChild(el('div', {class: 'ti-wizard'}, el('h2', {text: 'Add a feed'}), K.steps(STEPS, W.step), el('div', {id: 'ti-step'})));
    [stepSource, stepSample, stepSettings, stepReview][W.step]($('ti-step'));
  }
  function toStep(n) { S.wizard.step = n; drawWizard(); }
  function stepButtons(back, next, nextLabel) {
    return el('div', {class: 'ti-inline ti-step-buttons'},
      back ? K.button('Back', back) : el('a', {class: 'btn', href: href('feeds'), text: 'Cancel', onclick: function () { S.wizard = null; }}),
      next ? K.button(nextLabel || 'Next', next, {kind: 'primary'}) : null);
  }
  function stepSource(box) {
    var W = S.wizard;
    var kinds = [['preset', 'From the catalogue'], ['url', 'Any address'], ['taxii', 'A TAXII server'], ['list', 'A file or pasted text']];
    var part = el('div', {class: 'ti-source'});
    var out = el('p', {class: 'form-note', role: 'alert'});
    var read = null;
    function show(kind) {
      W.kind = kind;
      clear(part);
      out.textContent = '';
      read = {preset: sourcePreset, url: sourceURL, taxii: sourceTAXII, list: sourceList}[kind](part);
    }
    var seg = K.segmented(kinds, W.kind, show);
    seg.setAttribute('aria-label', 'Where the indicators come from');
    box.appendChild(seg);
    box.appendChild(part);
    box.appendChild(out);
    box.appendChild(stepButtons(null, function () {
      var problem = read();
      if (problem) { out.textContent = problem; return; }
      // Another source starts the sample and the settings afresh.
      W.preview = null;
      W.settings = null;
      toStep(1);
    }, 'Read a sample'));
    show(W.kind);
  }
  function sourcePreset(part) {
    var W = S.wizard;
    var list = el('div', {class: 'ti-presets', role: 'radiogroup', 'aria-label': 'Catalogue feeds'});
    var key = null, accept = checkbox(false, 'I have read the provider\'s terms and accept them');
    var detail = el('div', {class: 'ti-preset-detail'});
    part.appendChild(list);
    part.appendChild(detail);
    function pick(p) {
      W.preset = p;
      list.querySelectorAll('[role=radio]').forEach(function (r) { r.setAttribute('aria-checked', String(r.getAttribute('data-id') === p.id)); });
      clear(detail).appendChild(terms(p));
      key = null;
      if (p.needs_key) {
        key = labelled(el('input', {type: 'password', autocomplete: 'off'}), 'Your key');
        detail.appendChild(K.field('Your key', key, p.key_help));
      }
      accept.box.checked = false;
      detail.appendChild(accept.root);
    }
    function draw() {
      var added = W.presets.added || {};
      clear(list);
      W.presets.presets.forEach(function (p) {
        var r = el('div', {class: 'ti-preset', role: 'radio', tabindex: '0', 'aria-checked': String(!!W.preset && W.preset.id === p.id), 'data-id': p.id},
          el('strong', {text: p.name}), el('span', {class: 'muted', text: p.provider}), el('p', {text: p.description}),
          el('span', {class: 'muted', text: (p.types || []).join(', ') + ' · ' + everyWords(p.every)}),
          added[p.id] ? el('span', {class: 'ti-added', text: 'added as ' + added[p.id]}) : null,
          p.informational ? el('span', {class: 'muted', text: 'for information: not for blocking'}) : null);
        r.addEventListener('click', function () { pick(p); });
        r.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); pick(p); } });
        list.appendChild(r);
      });
      if (W.preset) pick(W.presets.presets.filter(function (p) { return p.id === W.preset.id; })[0] || W.presets.presets[0]);
    }
    if (W.presets) draw();
    else {
      list.appendChild(el('p', {class: 'muted', text: 'Loading the catalogue…'}));
      api('/api/intel/presets').then(function (a) {
        if (!a.ok) { clear(list).appendChild(O.failLine(a)); return; }
        W.presets = a.body;
        draw();
      });
    }
    return function () {
      var p = W.preset;
      if (!p) return 'Choose a feed from the catalogue.';
      if (!accept.box.checked) return 'Accept the provider\'s terms to add it.';
      if (key && !key.value.trim()) return p.name + ' needs your key: ' + (p.key_help || '');
      W.feed = {kind: 'preset', preset: p.id, name: p.name, auth: key ? {kind: 'key', secret: key.value.trim()} : {}};
      W.text = '';
      return '';
    };
  }
  function sourceURL(part) {
    var W = S.wizard, was = W.feed && W.feed.kind === 'url' ? W.feed : {};
    var url = labelled(K.input(was.url, {placeholder: 'https://example.org/indicators.txt'}), 'Address');
    var format = labelled(K.choice(FORMATS, was.format || ''), 'Format');
    var auth = authControls(was.auth, true);
    part.appendChild(K.field('Address', url, 'http or https; a key in the address goes in as {key}, with the key below.'));
    part.appendChild(K.field('Format', format));
    part.appendChild(auth.root);
    return function () {
      if (!/^https?:\/\/\S+$/i.test(url.value.trim())) return 'Give an http or https address.';
      W.feed = {kind: 'url', url: url.value.trim(), format: format.value, auth: auth.read(), name: hostOf(url.value.trim())};
      W.text = '';
      return '';
    };
  }
  function hostOf(u) { try { return new URL(u).hostname; } catch (e) { return u; } }
  function sourceTAXII(part) {
    var W = S.wizard, was = W.feed && W.feed.kind === 'taxii' ? W.feed : {};
    var url = labelled(K.input(was.server || was.url, {placeholder: 'https://taxii.example.org/taxii2/'}), 'TAXII server');
    var auth = authControls(was.auth, false);
    var found = el('div', {class: 'ti-discovery', 'aria-live': 'polite'});
    var chosen = W.discovery && was.collection ? {root: was.url, id: was.collection, title: was.collection_title} : null;
    function drawFound(dsc) {
      clear(found);
      if (dsc.title) found.appendChild(el('p', null, el('strong', {text: dsc.title}), dsc.contact ? ' · ' + dsc.contact : ''));
      (dsc.notes || []).forEach(function (n) { found.appendChild(el('p', {class: 'muted', text: n})); });
      (dsc.api_roots || []).forEach(function (r) {
        var g = el('fieldset', {class: 'group'}, el('legend', {text: (r.title ? r.title + ' · ' : '') + r.url}));
        if (r.error) g.appendChild(el('p', {class: 'ti-error', text: r.error}));
        (r.collections || []).forEach(function (c) {
          var radio = el('input', {type: 'radio', name: 'ti-collection', value: c.id, disabled: !c.can_read,
            checked: !!chosen && chosen.root === r.url && chosen.id === c.id});
          radio.addEventListener('change', function () { chosen = {root: r.url, id: c.id, title: c.title}; });
          g.appendChild(el('label', {class: 'ti-check'}, radio, ' ', el('strong', {text: c.title || c.id}),
            el('span', {class: 'muted', text: ' ' + c.id + (c.can_read ? '' : ' (not readable with this sign-in)')}),
            c.description ? el('span', {class: 'muted', text: ' · ' + c.description}) : null));
        });
        if (!r.error && !(r.collections || []).length) g.appendChild(el('p', {class: 'muted', text: 'No collections.'}));
        found.appendChild(g);
      });
    }
    var discover = K.button('Find the collections', function () {
      discover.disabled = true;
      clear(found).appendChild(el('p', {class: 'muted', text: 'Asking the server…'}));
      api('/api/intel/taxii/discover', {body: {url: url.value.trim(), auth: auth.read()}}).then(function (a) {
        discover.disabled = false;
        if (!a.ok) { clear(found).appendChild(O.failLine(a)); return; }
        W.discovery = a.body;
        chosen = null;
        drawFound(a.body);
      });
    });
    part.appendChild(K.field('TAXII server', url, 'Its discovery address or one API root.'));
    part.appendChild(auth.root);
    part.appendChild(discover);
    part.appendChild(found);
    if (W.discovery) drawFound(W.discovery);
    return function () {
      if (!chosen) return 'Find the server\'s collections and choose one.';
      W.feed = {kind: 'taxii', url: chosen.root, server: url.value.trim(), collection: chosen.id, collection_title: chosen.title || '',
        auth: auth.read(), name: chosen.title || chosen.id};
      W.text = '';
      return '';
    };
  }
  function sourceList(part) {
    var W = S.wizard;
    var text = textArea('Indicators', 8, 'One indicator a line, or CSV, JSON or a STIX bundle');
    text.value = W.text || '';
    var file = labelled(el('input', {type: 'file', accept: '.txt,.csv,.json,.stix,text/plain,text/csv,application/json'}), 'A file of indicators');
    var format = labelled(K.choice(FORMATS, W.format || ''), 'Format');
    var note = el('span', {class: 'muted', role: 'status'});
    file.addEventListener('change', function () {
      var f = file.files && file.files[0];
      if (!f) return;
      var r = new FileReader();
      r.onload = function () { text.value = String(r.result || ''); note.textContent = f.name + ': ' + O.fmt.bytes(f.size); };
      r.onerror = function () { note.textContent = 'The file could not be read.'; };
      r.readAsText(f);
    });
    part.appendChild(el('p', {class: 'muted', text: 'A list you keep by hand: it is read only when you change it, and you add and remove items in its panel.'}));
    part.appendChild(K.field('A file', file));
    part.appendChild(note);
    part.appendChild(K.field('Or paste them', text));
    part.appendChild(K.field('Format', format));
    return function () {
      if (!text.value.trim()) return 'Paste or upload indicators to read.';
      W.text = text.value;
      W.format = format.value;
      W.feed = {kind: 'list', name: (W.feed && W.feed.kind === 'list' && W.feed.name) || 'My list', format: format.value};
      return '';
    };
  }
  // The feed as the routes take it: the wizard's own notes left out.
  function wireFeed(f) {
    var out = {};
    Object.keys(f).forEach(function (k) { if (k !== 'server') out[k] = f[k]; });
    return out;
  }
  function stepSample(box) {
    var W = S.wizard;
    var out = el('div', {class: 'ti-sample', 'aria-live': 'polite'});
    box.appendChild(out);
    var next = stepButtons(function () { toStep(0); }, function () {
      if (!W.preview || !W.preview.kept) return;
      toStep(2);
    }, 'Choose the settings');
    box.appendChild(next);
    function read() {
      clear(out).appendChild(el('p', {class: 'muted', text: 'Reading a sample…'}));
      next.lastChild.disabled = true;
      api('/api/intel/preview', {body: {feed: wireFeed(W.feed), text: W.text || undefined}}).then(function (a) {
        clear(out);
        if (!a.ok) { W.preview = null; out.appendChild(O.failLine(a)); return; }
        W.preview = a.body;
        drawSample(out, a.body, read);
        next.lastChild.disabled = !a.body.kept;
      });
    }
    if (W.preview) { drawSample(out, W.preview, read); next.lastChild.disabled = !W.preview.kept; } else read();
  }
  function drawSample(out, p, again) {
    var W = S.wizard;
    var types = Object.keys(p.by_type || {});
    out.appendChild(K.cards([
      K.statusCard('Indicators', num(p.count), p.count ? 'ok' : 'warn', types.map(function (t) { return t + ' ' + num(p.by_type[t]); }).join(', ')),
      K.statusCard('Rows read', num(p.read), null, num(p.skipped) + ' without an indicator'),
      K.statusCard('Format', p.format || '?', null, p.bytes ? O.fmt.bytes(p.bytes) : '')
    ]));
    (p.notes || []).forEach(function (n) { out.appendChild(K.callout('info', n)); });
    if ((p.columns || []).length && (p.format === 'csv' || p.format === 'json')) out.appendChild(mapper(p, again));
    var sample = p.sample || [];
    if (!sample.length) { out.appendChild(el('p', {class: 'muted', text: 'Nothing to take from this source yet.'})); return; }
    out.appendChild(el('h3', {text: 'The first ' + plural(sample.length, 'indicator') + ' of ' + num(p.kept)}));
    out.appendChild(el('table', {class: 'grid ti-sample-table'}, el('thead', null, el('tr', null,
      ['Value', 'Type', 'Confidence', 'Threat', 'Tags'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, sample.map(function (i) {
      return el('tr', null, el('td', {text: i.value}), el('td', {text: i.type}), el('td', {class: 'num', text: i.confidence ? String(i.confidence) : ''}),
        el('td', {text: i.threat || ''}), el('td', {text: (i.tags || []).join(', ')}));
    }))));
    W.sampleShown = true;
  }
  // Which column feeds which indicator field, read again on demand.
  function mapper(p, again) {
    var W = S.wizard, m = p.mapping || {};
    var cols = [['', '(none)']].concat(p.columns.map(function (c) { return [c, c]; }));
    var picks = {};
    var grid = el('div', {class: 'ti-mapper'});
    MAPPED.forEach(function (f) {
      picks[f[0]] = labelled(K.choice(cols, m[f[0]] || ''), f[1] + ' column');
      grid.appendChild(K.field(f[1], picks[f[0]]));
    });
    var fixed = labelled(K.choice([['', '(from the value)']].concat(((S.data && S.data.types) || []).map(function (t) { return [t, t]; })), m.fixed_type || ''), 'Every value is of type');
    grid.appendChild(K.field('Every value is of type', fixed));
    var header = p.format === 'csv' ? checkbox(p.header, 'The first row names the columns') : null;
    var rows = (p.rows || []).slice(0, 5);
    return el('details', {class: 'ti-mapping', open: !p.count},
      el('summary', {text: 'Columns: ' + p.columns.join(', ')}),
      rows.length ? el('table', {class: 'grid ti-raw'}, el('tbody', null, rows.map(function (r) {
        return el('tr', null, r.map(function (c) { return el('td', {text: c}); }));
      }))) : null,
      grid, header ? header.root : null,
      K.button('Read again with these columns', function () {
        var mapping = {};
        MAPPED.forEach(function (f) { if (picks[f[0]].value) mapping[f[0]] = picks[f[0]].value; });
        if (fixed.value) mapping.fixed_type = fixed.value;
        if (m.path) mapping.path = m.path;
        if (header) mapping.header = header.box.checked;
        W.feed.mapping = mapping;
        again();
      }));
  }
  function wizardDefaults() {
    var W = S.wizard, f = W.feed, p = f.kind === 'preset' ? W.preset : null;
    if (W.settings) return W.settings;
    var d = {kind: f.kind, name: f.name, description: p ? p.description : '', every: p ? p.every : f.kind === 'list' ? 0 : 86400,
      confidence: p ? p.confidence : 70, source_confidence: p ? !!p.source_confidence : false,
      expire_days: p ? p.expire_days : f.kind === 'list' ? 0 : 30, keep: p ? !!p.keep : false, types: p ? [] : [], enabled: true};
    return d;
  }
  function stepSettings(box) {
    var W = S.wizard, p = W.feed.kind === 'preset' ? W.preset : null;
    var c = settingsControls(wizardDefaults(), p);
    var out = el('p', {class: 'form-note', role: 'alert'});
    box.appendChild(c.root);
    box.appendChild(out);
    box.appendChild(stepButtons(function () { W.settings = Object.assign(wizardDefaults(), c.read()); toStep(1); }, function () {
      var s = c.read();
      if (!s.name) { out.textContent = 'A feed needs a name.'; return; }
      if (s.confidence < 1 || s.confidence > 100) { out.textContent = 'The confidence is 1 to 100.'; return; }
      if (s.keep && !s.expire_days) { out.textContent = 'Keeping indicators the feed stops listing needs an expiry.'; return; }
      W.settings = Object.assign(wizardDefaults(), s);
      toStep(3);
    }, 'Review'));
  }
  function stepReview(box) {
    var W = S.wizard, s = W.settings, f = W.feed;
    var pairs = [['Name', s.name], ['Source', f.kind === 'preset' ? W.preset.name + ' (' + W.preset.provider + ')' :
      f.kind === 'taxii' ? (f.collection_title || f.collection) + ' at ' + f.url : f.kind === 'url' ? f.url : 'a list kept here'],
    ['Sample', plural(W.preview.kept, 'indicator') + (W.preview.kept !== W.preview.count ? ' of ' + num(W.preview.count) : '')]];
    if (f.kind !== 'list') pairs.push(['Read it', everyWords(s.every)]);
    pairs.push(['Confidence', String(s.confidence) + (s.source_confidence ? ', or the source\'s own' : '')],
      ['Expiry', s.expire_days ? s.expire_days + ' days' + (s.keep ? ', kept until then' : '') : 'never'],
      ['Types', s.types.length ? s.types.join(', ') : 'every type'], ['On', s.enabled ? 'yes: read it now' : 'no: added switched off']);
    box.appendChild(K.kvGrid(pairs));
    var follow = el('div', {id: 'ti-follow', class: 'ti-follow', role: 'status', 'aria-live': 'polite'});
    var add = K.button('Add the feed', function () {
      add.disabled = true;
      var feed = wireFeed(f);
      ['name', 'description', 'every', 'confidence', 'source_confidence', 'expire_days', 'keep', 'types', 'enabled'].forEach(function (k) {
        if (s[k] !== undefined) feed[k] = s[k];
      });
      var req = {feed: feed};
      if (f.kind === 'list') {
        req.list = {text: W.text, format: W.format || ''};
        if (f.mapping) req.list.mapping = f.mapping;
        delete feed.mapping;
        delete feed.format;
      }
      clear(follow).appendChild(el('p', {class: 'muted', text: 'Adding…'}));
      api('/api/intel/feeds', {body: req}).then(function (a) {
        if (!a.ok) { add.disabled = false; clear(follow).appendChild(O.failLine(a)); return; }
        W.done = a.body.feed.id;
        add.hidden = true;
        followRefresh(follow, a.body);
        load().then(schedule);
      });
    }, {kind: 'primary'});
    box.appendChild(el('div', {class: 'ti-inline ti-step-buttons'}, K.button('Back', function () { toStep(2); }), add));
    box.appendChild(follow);
  }
  // Follows the first refresh every second until it ends.
  function followRefresh(box, created) {
    var f = created.feed;
    var open = el('a', {href: href('feeds/' + encodeURIComponent(f.id)), text: 'Open ' + f.name});
    function line(text, state) {
      clear(box).appendChild(el('div', {class: 'ti-inline'}, K.chip(state, state === 'ok' ? 'ok' : state === 'error' ? 'failed' : 'reading'), el('span', {text: text})));
      if (state !== 'info') box.appendChild(el('p', null, open, ' · ', el('a', {href: href('add'), text: 'Add another feed', onclick: function (ev) { ev.preventDefault(); S.wizard = null; go(href('add')); }})));
    }
    if (created.list) line('Added ' + plural(created.list.total, 'item') + ' to the list.', 'info');
    if (!f.enabled) { line('Added ' + f.name + ', switched off.', 'ok'); return; }
    if (!created.progress) { finished(); return; }
    var epoch = S.epoch;
    line('Reading ' + f.name + ': ' + progressWords(created.progress), 'info');
    function poll() {
      S.follow = null;
      if (epoch !== S.epoch) return;
      api('/api/intel/progress/' + encodeURIComponent(f.id)).then(function (a) {
        if (epoch !== S.epoch) return;
        if (a.ok && running(a.body)) {
          line('Reading ' + f.name + ': ' + progressWords(a.body), 'info');
          S.follow = setTimeout(poll, 1000);
          return;
        }
        finished();
      });
    }
    function finished() {
      api('/api/intel/feeds/' + encodeURIComponent(f.id)).then(function (a) {
        if (epoch !== S.epoch) return;
        if (!a.ok) { line(errorOf(a), 'error'); return; }
        var st = a.body.feed.status || {};
        if (st.state === 'ok') line('Read ' + f.name + ': ' + plural(st.count, 'indicator') + '.', 'ok');
        else line(st.error || 'The first read did not finish.', 'error');
      });
    }
    S.follow = setTimeout(poll, 1000);
  }

  // ---- the indicator browser ----
  function browseParams() {
    var p = S.params;
    return {q: p.get('q') || '', type: p.get('type') || '', feed: p.get('feed') || '', confidence: p.get('confidence') || '',
      expiry: p.get('expiry') || '', matched: p.get('matched') === '1' ? '1' : '', sort: p.get('sort') || '',
      desc: p.get('desc') === '1' ? '1' : '', offset: Math.max(0, Number(p.get('offset')) || 0)};
  }
  function browseHref(b) {
    var out = {};
    Object.keys(b).forEach(function (k) { if (b[k] !== '' && !(k === 'offset' && !b[k])) out[k] = b[k]; });
    return href('indicators', out);
  }
  function drawBrowser() {
    S.live = null;
    var b = browseParams();
    var box = clear(body());
    var q = labelled(el('input', {type: 'search', value: b.q, placeholder: 'Value, threat or tag'}), 'Find indicators');
    var sort = labelled(K.choice(SORTS, b.sort), 'Sort by');
    var desc = checkbox(b.desc === '1', 'descending');
    var matched = checkbox(b.matched === '1', 'only those that matched in 30 days');
    function change(patch) { go(browseHref(Object.assign(browseParams(), {offset: 0}, patch))); }
    var form = el('form', {class: 'ti-inline ti-browse-tools', onsubmit: function (ev) { ev.preventDefault(); change({q: q.value.trim()}); }},
      q, K.button('Find', null, {type: 'submit', icon: 'search'}), el('span', {text: 'Sort by'}), sort, desc.root, matched.root);
    sort.addEventListener('change', function () { change({sort: sort.value}); });
    desc.box.addEventListener('change', function () { change({desc: desc.box.checked ? '1' : ''}); });
    matched.box.addEventListener('change', function () { change({matched: matched.box.checked ? '1' : ''}); });
    var facets = el('aside', {class: 'ti-facets', 'aria-label': 'Filters'});
    var rows = el('div', {class: 'ti-rows'});
    box.appendChild(form);
    box.appendChild(el('div', {class: 'ti-browser'}, facets, rows));
    loading(rows);
    var epoch = S.epoch;
    var query = {q: b.q, type: b.type, feed: b.feed, confidence: b.confidence, expiry: b.expiry, matched: b.matched, sort: b.sort,
      desc: b.desc, offset: b.offset, limit: PAGE};
    api('/api/intel/indicators?' + new URLSearchParams(query)).then(function (a) {
      if (epoch !== S.epoch) return;
      clear(rows);
      if (!a.ok) { rows.appendChild(O.failLine(a)); return; }
      var page = a.body;
      drawFacets(facets, page.facets || {}, b);
      if (!page.version) { rows.appendChild(K.emptyState('No indicators loaded', 'Add a feed; once it is read, its indicators are listed here.')); return; }
      var list = page.rows || [];
      rows.appendChild(el('p', {class: 'muted', role: 'status', text: !page.total ? 'No indicator passes these filters.' :
        list.length ? 'Indicators ' + num(b.offset + 1) + ' to ' + num(b.offset + list.length) + ' of ' + num(page.total) :
          'This page is past the last of ' + num(page.total) + '.'}));
      if (list.length) rows.appendChild(indicatorTable(list));
      var pager = el('div', {class: 'ti-inline'});
      if (b.offset > 0) pager.appendChild(el('a', {class: 'btn', href: browseHref(Object.assign({}, b, {offset: Math.max(0, b.offset - PAGE)})), text: 'Previous'}));
      if (b.offset + list.length < page.total) pager.appendChild(el('a', {class: 'btn', href: browseHref(Object.assign({}, b, {offset: b.offset + PAGE})), text: 'Next'}));
      rows.appendChild(pager);
    });
  }
  function drawFacets(box, facets, b) {
    var names = {};
    feeds().forEach(function (f) { names[f.id] = f.name; });
    var groups = [['type', 'Type', function (k) { return k; }], ['feed', 'Feed', function (k) { return names[k] || k; }],
      ['confidence', 'Confidence', function (k) { return labelOf(CONFIDENCE, k); }], ['expiry', 'Expires', function (k) { return labelOf(EXPIRY, k); }]];
    var order = {confidence: CONFIDENCE.map(function (x) { return x[0]; }), expiry: EXPIRY.map(function (x) { return x[0]; })};
    groups.forEach(function (g) {
      var counts = facets[g[0]] || {};
      var chosen = b[g[0]] ? b[g[0]].split(',') : [];
      var keys = order[g[0]] ? order[g[0]].filter(function (k) { return k in counts || chosen.indexOf(k) >= 0; }) : Object.keys(counts).sort();
      chosen.forEach(function (k) { if (keys.indexOf(k) < 0) keys.push(k); });
      var set = el('fieldset', {class: 'ti-facet', 'data-facet': g[0]}, el('legend', {text: g[1]}));
      if (!keys.length) set.appendChild(el('p', {class: 'muted', text: 'none'}));
      keys.forEach(function (k) {
        var on = chosen.indexOf(k) >= 0;
        var boxEl = el('input', {type: 'checkbox', value: k, checked: on});
        boxEl.addEventListener('change', function () {
          var next = boxEl.checked ? chosen.concat([k]) : chosen.filter(function (x) { return x !== k; });
          var patch = {offset: 0};
          patch[g[0]] = next.join(',');
          go(browseHref(Object.assign(browseParams(), patch)));
        });
        set.appendChild(el('label', {class: 'ti-check'}, boxEl, ' ' + g[2](k) + ' ', el('span', {class: 'muted', text: num(counts[k] || 0)})));
      });
      box.appendChild(set);
    });
  }
  function indicatorTable(list) {
    return el('table', {class: 'grid ti-indicators'}, el('thead', null, el('tr', null,
      ['Indicator', 'Type', 'Feeds', 'Confidence', 'Threat', 'Tags', 'Last seen', 'Expires', 'Matches'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, list.map(function (r) {
      return el('tr', null, el('td', {class: 'ti-value'}, el('a', {href: indicatorHref(r.value), text: r.value})), el('td', {text: r.type}),
        el('td', {text: (r.feeds || []).join(', ')}), el('td', {class: 'num', text: String(r.confidence)}), el('td', {text: r.threat || ''}),
        el('td', {text: (r.tags || []).join(', ')}), el('td', {text: when(r.last_seen)}), el('td', {text: isSet(r.expires) ? when(r.expires) : 'never'}),
        el('td', {class: 'num', text: r.matches ? num(r.matches) + (isSet(r.last_match) ? ' (' + O.ago(r.last_match) + ')' : '') : ''}));
    })));
  }

  // ---- one indicator ----
  function drawIndicator() {
    S.live = null;
    var value = S.params.get('value') || '';
    var box = clear(body());
    var q = labelled(el('input', {type: 'search', value: value, placeholder: 'Any address, domain, URL, hash or email address'}), 'Value');
    box.appendChild(el('form', {class: 'ti-inline', onsubmit: function (ev) { ev.preventDefault(); go(indicatorHref(q.value.trim())); }},
      q, K.button('Look it up', null, {type: 'submit', icon: 'search'}), el('a', {href: href('indicators'), text: 'All indicators'})));
    var out = el('div', {class: 'ti-indicator'});
    box.appendChild(out);
    if (!value) return;
    loading(out);
    var epoch = S.epoch;
    api('/api/intel/indicator?value=' + encodeURIComponent(value)).then(function (a) {
      if (epoch !== S.epoch) return;
      clear(out);
      if (!a.ok) { out.appendChild(O.failLine(a)); return; }
      drawVerdict(out, a.body.verdict || {}, a.body.seen);
    });
  }
  function drawVerdict(out, v, seen) {
    var w = verdictWords(v), m = v.match;
    out.appendChild(el('div', {class: 'ti-verdict-head'}, el('h2', {text: v.input}), K.chip(w[0], w[1])));
    var pairs = [];
    if (v.valid) pairs.push(['Reads as', v.type + ': ' + v.value]);
    if (m) {
      pairs.push(['Matches', m.value + ' (' + m.type + ')'], ['How', v.how || ''], ['Confidence', String(m.confidence)],
        ['Feeds', (m.feeds || []).join(', ')]);
      if (m.threat) pairs.push(['Threat', m.threat]);
      if ((m.tags || []).length) pairs.push(['Tags', m.tags.join(', ')]);
      if (m.ref) pairs.push(['Reference', safeLink(m.ref)]);
      pairs.push(['Seen by the feeds', when(m.first_seen) + ' to ' + when(m.last_seen)], ['Expires', isSet(m.expires) ? when(m.expires) : 'never']);
    }
    if (v.allowed) pairs.push(['Allowlisted', v.allowed.value + (v.allowed.note ? ': ' + v.allowed.note : '') + (v.allowed.by ? ' (by ' + v.allowed.by + ')' : '')]);
    if ((v.inactive || []).length) pairs.push(['Listed, not live', v.inactive.join(', ')]);
    if (pairs.length) out.appendChild(K.kvGrid(pairs));
    if (!v.valid) out.appendChild(el('p', {class: 'muted', text: 'This is not an address, network, domain, URL, hash or email address.'}));
    if ((v.listings || []).length) {
      out.appendChild(el('h3', {text: 'What each feed says'}));
      out.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null,
        ['Feed', 'Confidence', 'Threat', 'Tags', 'First seen', 'Last seen', 'Valid until'].map(function (h) { return el('th', {text: h}); }))),
      el('tbody', null, v.listings.map(function (l) {
        return el('tr', null, el('td', null, l.name ? el('a', {href: href('feeds/' + encodeURIComponent(l.feed)), text: l.name}) : l.feed),
          el('td', {class: 'num', text: String(l.confidence)}), el('td', {text: l.threat || ''}), el('td', {text: (l.tags || []).join(', ')}),
          el('td', {text: when(l.first_seen)}), el('td', {text: when(l.last_seen)}), el('td', {text: isSet(l.valid_until) ? when(l.valid_until) : ''}));
      }))));
    }
    if (seen) drawSeen(out, seen);
    if (m && canEdit() && !v.allowed) out.appendChild(allowShortcut(m));
  }
  function drawSeen(out, seen) {
    out.appendChild(el('h3', {text: 'Where it matched: ' + plural(seen.total, 'match', 'matches') + ' in 30 days'}));
    if (!seen.total) { out.appendChild(el('p', {class: 'muted', text: 'No event in the indexes you may read matched it.'})); return; }
    var host = el('div', {class: 'ti-chart ti-chart-small'});
    out.appendChild(host);
    pointsChart(host, seen.days || [], 'Matches per day');
    var maps = [['By index', seen.by_index || {}], ['By field', seen.by_field || {}]];
    out.appendChild(el('div', {class: 'ti-two'}, maps.map(function (x) {
      return el('div', null, el('h4', {text: x[0]}), K.kvGrid(Object.keys(x[1]).sort().map(function (k) { return [k, num(x[1][k])]; })));
    })));
    out.appendChild(el('h4', {text: 'Entities'}));
    out.appendChild(topEntities(seen.entities || []));
    out.appendChild(el('h4', {text: 'Latest sightings'}));
    out.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null,
      ['When', 'Field', 'Entity', 'Index', 'Sourcetype', 'Host', 'Count'].map(function (h) { return el('th', {text: h}); }))),
    el('tbody', null, (seen.latest || []).map(function (s) {
      return el('tr', null, el('td', {text: when(s.time)}), el('td', {text: s.field}), el('td', {text: s.entity}), el('td', {text: s.index}),
        el('td', {text: s.sourcetype}), el('td', {text: s.host}), el('td', {class: 'num', text: num(s.count)}));
    }))));
  }
  // Allowlists a matched indicator once a preview said what stops matching.
  function allowShortcut(m) {
    var note = labelled(K.input('', {placeholder: 'why it is safe'}), 'Note');
    var out = el('div', {class: 'ti-allow-out', role: 'status', 'aria-live': 'polite'});
    var save = K.button('Save to the allowlist', null, {kind: 'primary', disabled: true});
    var entries = null;
    var preview = K.button('Preview the allowlisting', function () {
      out.textContent = 'Counting…';
      api('/api/intel/allowlist').then(function (a) {
        if (!a.ok) { clear(out).appendChild(O.failLine(a)); return null; }
        entries = (a.body.entries || []).concat([{value: m.value, type: m.type, note: note.value.trim()}]);
        return api('/api/intel/allowlist/preview', {body: {entries: entries}});
      }).then(function (a) {
        if (!a) return;
        if (!a.ok) { clear(out).appendChild(O.failLine(a)); return; }
        entries = a.body.entries;
        var n = (a.body.suppressed || [])[entries.length - 1] || 0;
        out.textContent = plural(n, 'indicator') + ' stop matching once ' + m.value + ' is allowlisted.';
        save.disabled = false;
      });
    });
    save.addEventListener('click', function () {
      save.disabled = true;
      api('/api/intel/allowlist', {method: 'PUT', body: {entries: entries}}).then(function (a) {
        if (!a.ok) { clear(out).appendChild(O.failLine(a)); return; }
        out.textContent = 'Allowlisted ' + m.value + '; the indicators are built again without it.';
        load().then(schedule);
      });
    });
    return K.section('Allowlist it', [el('p', {class: 'muted', text: 'An allowlisted value never matches, whichever feed lists it.'}),
      K.field('Note', note), el('div', {class: 'ti-inline'}, preview, save), out]);
  }

  // ---- the allowlist ----
  function drawAllowlist() {
    S.live = null;
    var box = clear(body());
    loading(box);
    var epoch = S.epoch;
    api('/api/intel/allowlist').then(function (a) {
      if (epoch !== S.epoch) return;
      clear(box);
      if (!a.ok) { box.appendChild(O.failLine(a)); return; }
      allowEditor(box, a.body);
    });
  }
  function allowEditor(box, list) {
    var entries = (list.entries || []).slice(), counts = (list.suppressed || []).slice(), previewed = true;
    var edit = !!list.can_edit;
    var table = el('div', {class: 'ti-allow-table'});
    var out = el('div', {class: 'ti-allow-out', role: 'status', 'aria-live': 'polite'});
    var save = K.button('Save the allowlist', null, {kind: 'primary', disabled: true});
    function dirty() { previewed = false; save.disabled = true; counts = []; draw(); out.textContent = 'Preview the change to see what stops matching, then save.'; }
    function draw() {
      clear(table);
      if (!entries.length) { table.appendChild(el('p', {class: 'muted', text: 'The allowlist is empty: every live indicator can match.'})); return; }
      table.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null,
        ['Value', 'Type', 'Note', 'Expires', 'Added', 'Stops matching'].concat(edit ? [''] : []).map(function (h) { return el('th', {text: h}); }))),
      el('tbody', null, entries.map(function (e, i) {
        return el('tr', null, el('td', null, el('a', {href: indicatorHref(e.value), text: e.value})), el('td', {text: e.type || ''}),
          el('td', {text: e.note || ''}), el('td', {text: isSet(e.expires) ? when(e.expires) : 'never'}),
          el('td', {text: isSet(e.at) ? when(e.at) + (e.by ? ' by ' + e.by : '') : 'not saved yet'}),
          el('td', {class: 'num', text: previewed && counts[i] !== undefined ? num(counts[i]) : '?'}),
          edit ? el('td', null, K.button('Remove', function () { entries.splice(i, 1); dirty(); }, {kind: 'danger', title: 'Remove ' + e.value})) : null);
      }))));
    }
    box.appendChild(K.section('Allowlist', [el('p', {class: 'muted', text: 'Values that never match, whichever feed lists them: a network ' +
      'covers its addresses, a domain its sub-domains and the URLs and email addresses on them. At most ' + num(list.max || 5000) + ' entries.'}), table]));
    draw();
    if (!edit) return;
    var values = textArea('Values to allowlist', 4, 'One a line: addresses, networks, domains, URLs, hashes or email addresses');
    var note = labelled(K.input(''), 'Note for the new entries');
    var expires = labelled(el('input', {type: 'date'}), 'Expires on');
    box.appendChild(K.section('Add entries', [el('form', {class: 'form ti-allow-form', onsubmit: function (ev) {
      ev.preventDefault();
      var seen = {};
      entries.forEach(function (e) { seen[e.value] = true; });
      values.value.split(/[\s,;]+/).filter(Boolean).forEach(function (v) {
        if (seen[v]) return;
        seen[v] = true;
        var e = {value: v, note: note.value.trim()};
        if (expires.value) e.expires = expires.value + 'T00:00:00Z';
        entries.push(e);
      });
      values.value = '';
      dirty();
    }}, K.field('Values', values), el('div', {class: 'ti-inline'}, K.field('Note', note), K.field('Expires on (empty: never)', expires)),
    K.button('Add to the list below', null, {type: 'submit'}))]));
    var preview = K.button('Preview', function () {
      out.textContent = 'Counting…';
      api('/api/intel/allowlist/preview', {body: {entries: entries}}).then(function (a) {
        if (!a.ok) { clear(out).appendChild(O.failLine(a)); return; }
        entries = a.body.entries || [];
        counts = a.body.suppressed || [];
        previewed = true;
        draw();
        var n = counts.reduce(function (s, c) { return s + c; }, 0);
        out.textContent = 'With these ' + plural(entries.length, 'entry', 'entries') + ', ' + plural(n, 'indicator') + ' stop matching.';
        save.disabled = false;
      });
    });
    save.addEventListener('click', function () {
      save.disabled = true;
      api('/api/intel/allowlist', {method: 'PUT', body: {entries: entries}}).then(function (a) {
        if (!a.ok) { clear(out).appendChild(O.failLine(a)); save.disabled = false; return; }
        entries = a.body.entries || [];
        out.textContent = 'Saved ' + plural(entries.length, 'entry', 'entries') + '; the indicators are built again in the background.';
        draw();
        load().then(schedule);
      });
    });
    box.appendChild(el('div', {class: 'ti-inline ti-allow-actions'}, preview, save));
    box.appendChild(out);
  }

  // ---- the matching settings and the detection ----
  function drawSettings() {
    var box = clear(body());
    var det = el('div', {id: 'ti-detection'});
    var form = el('div', {id: 'ti-settings'});
    box.appendChild(K.section('Matching', form));
    box.appendChild(K.section('The built-in detection', det));
    S.live = function () { drawDetection(det); };
    var draw = function () { drawMatching(form); drawDetection(det); };
    if (S.data) draw(); else load().then(function (d) { if (d) draw(); });
  }
  function drawMatching(box) {
    clear(box);
    var d = S.data, s = d.settings || {};
    var custom = (s.fields || []).length > 0;
    var fields = K.chipList(d.fields || [], function (v) { return /^[A-Za-z_][A-Za-z0-9_.:-]*$/.test(v) ? '' : v + ' is not a field name'; });
    fields.querySelector('input').setAttribute('aria-label', 'Add a match field');
    var auto = checkbox(d.auto, 'Mark matches in every event search automatically');
    var min = numberInput(s.min_confidence, 0, 100, 'Least confidence');
    var types = typeBoxes(s.types, 'Types that match (none chosen: every type)');
    var out = el('p', {class: 'form-note', role: 'status'});
    box.appendChild(el('p', {class: 'muted', text: custom ? 'The fields below are this engine\'s own choice.' :
      'The default fields: ' + (d.default_fields || []).join(', ') + '.'}));
    if (!d.can_edit) {
      box.appendChild(K.kvGrid([['Fields', (d.fields || []).join(', ')], ['Automatic', d.auto ? 'yes' : 'no'],
        ['Least confidence', String(s.min_confidence)], ['Types', (s.types || []).join(', ') || 'every type']]));
      return;
    }
    function put(body) {
      out.textContent = 'Saving…';
      api('/api/intel/settings', {method: 'PUT', body: body}).then(function (a) {
        if (!a.ok) { out.textContent = errorOf(a); return; }
        out.textContent = 'Saved.';
        load().then(function () { drawMatching(box); $('ti-settings-out') && ($('ti-settings-out').textContent = 'Saved.'); });
      });
    }
    out.id = 'ti-settings-out';
    box.appendChild(el('form', {class: 'form ti-settings-form', onsubmit: function (ev) {
      ev.preventDefault();
      var list = fields.values();
      put({fields: same(list, d.default_fields) ? [] : list, auto: auto.box.checked, min_confidence: Number(min.value) || 0, types: types.values()});
    }}, K.field('Match fields: events whose fields hold an indicator match (Enter adds one)', fields), auto.root,
    K.field('Least confidence, 0 to 100', min, 'Indicators below it do not match.'), types,
    el('div', {class: 'ti-inline'}, K.button('Save the settings', null, {type: 'submit', kind: 'primary'}),
      custom ? K.button('Use the default fields', function () {
        put({fields: [], auto: auto.box.checked, min_confidence: Number(min.value) || 0, types: types.values()});
      }) : null), out));
  }
  function drawDetection(box) {
    clear(box);
    var x = S.data.detection;
    if (!x) { box.appendChild(el('p', {class: 'muted', text: 'The detection is not on this engine.'})); return; }
    var problems = x.problems || [];
    var state = problems.length ? ['warn', 'cannot run'] : x.enabled ? (x.last_error ? ['error', 'failing'] : ['ok', 'on']) : ['off', 'off'];
    box.appendChild(el('div', {class: 'ti-inline'}, el('strong', {text: x.title || DETECTION}), K.chip(state[0], state[1])));
    if (x.description) box.appendChild(el('p', {class: 'muted', text: x.description}));
    problems.forEach(function (p) { box.appendChild(K.callout('warn', p)); });
    var pairs = [];
    if (x.query) pairs.push(['Search', el('a', {href: '#q=' + encodeURIComponent(x.query) + '&earliest=-24h&latest=now', class: 'ti-query', text: x.query})]);
    if (isSet(x.last_run)) pairs.push(['Last run', when(x.last_run) + (x.last_count ? ', ' + plural(x.last_count, 'match', 'matches') : '')]);
    if (x.last_error) pairs.push(['Last error', el('span', {class: 'ti-error', text: x.last_error})]);
    if (isSet(x.next_run)) pairs.push(['Next run', when(x.next_run)]);
    if (x.runs_kept) pairs.push(['Recent runs', num(x.runs_kept) + ' runs, ' + num(x.fired) + ' alerted']);
    if (pairs.length) box.appendChild(K.kvGrid(pairs));
    var mayTurn = canEdit() && (O.can('alerts.write') || O.can('searches.admin'));
    var links = el('p', null, el('a', {href: '#detections/' + encodeURIComponent(x.id || DETECTION), text: 'Open it on the Detections page'}));
    if (mayTurn) {
      var out = el('span', {class: 'muted', role: 'status'});
      var sw = K.toggle(x.enabled, x.enabled ? 'On: alerts on matches' : 'Off');
      var input = sw.querySelector('input');
      input.setAttribute('aria-label', 'Run the detection');
      input.disabled = !x.enabled && problems.length > 0;
      input.addEventListener('change', function () {
        input.disabled = true;
        api('/api/detections/' + encodeURIComponent(x.id || DETECTION), {method: 'PUT', body: {enabled: input.checked, updated_at: x.updated_at}}).then(function (a) {
          if (!a.ok) { input.checked = !input.checked; input.disabled = false; out.textContent = errorOf(a); return; }
          load();
        });
      });
      box.appendChild(el('div', {class: 'ti-inline ti-switch'}, sw, out));
    }
    box.appendChild(links);
  }

  // ---- routing ----
  function route(fragment, section) {
    S.section = section;
    S.epoch++;
    if (S.follow) { clearTimeout(S.follow); S.follow = null; }
    K.closeDialog();
    var path = fragment.split('?')[0].replace(/^intel\/?/, '');
    S.params = new URLSearchParams(fragment.indexOf('?') >= 0 ? fragment.slice(fragment.indexOf('?') + 1) : '');
    var parts = path.split('/');
    var view = {'': 'overview', feeds: 'feeds', add: 'add', indicators: 'indicators', indicator: 'indicator', allowlist: 'allowlist', settings: 'settings'}[parts[0]] || 'overview';
    var id = view === 'feeds' && parts[1] ? decodeURIComponent(parts[1]) : '';
    var keep = S.view === view && view === 'feeds' && $('ti-feed-cards') && section.contains($('ti-feed-cards'));
    if (view === 'add' && S.wizard && S.wizard.done) S.wizard = null;
    S.view = view;
    if (!S.visBound) { document.addEventListener('visibilitychange', onVisible); document.addEventListener('keydown', onKey); S.visBound = true; }
    var epoch = S.epoch;
    function draw() {
      if (!keep) {
        frame();
        S.live = null;
        ({overview: drawOverview, feeds: drawFeeds, add: drawWizard, indicators: drawBrowser, indicator: drawIndicator,
          allowlist: drawAllowlist, settings: drawSettings})[view]();
      }
      head();
      if (view === 'feeds') { if (id) openPanel(id); else closePanel(); }
    }
    // Every view reads what GET /api/intel gives (the right to edit, the
    // types, the feeds' names): the first one waits for it.
    var first = !S.data;
    if (first) { frame(); loading(body()); } else draw();
    load().then(function (d) {
      if (epoch !== S.epoch) return;
      if (first && d) draw();
      schedule();
    });
  }
  function stop() {
    S.epoch++;
    if (S.timer) { clearTimeout(S.timer); S.timer = null; }
    if (S.follow) { clearTimeout(S.follow); S.follow = null; }
    if (S.visBound) { document.removeEventListener('visibilitychange', onVisible); document.removeEventListener('keydown', onKey); S.visBound = false; }
    dropCharts();
    S.live = null;
    S.panel = '';
    S.section = null;
  }

  O.registerPage('intel', {route: route, teardown: stop});
})();
