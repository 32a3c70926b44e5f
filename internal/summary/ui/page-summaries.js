// The Summaries page: the list of summaries with their state, coverage, lag,
// size and use; a summary's page with its coverage over time, its backfill,
// its search and what reads it; the actions on a summary (each previewed or
// confirmed where it drops something); the form that makes one with a live
// check; "Speed this up" for a dashboard panel; and the "From summary" badge
// of a search result. Every text from the server is set as text.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var NS = 'http://www.w3.org/2000/svg';
  var NAME = /^[A-Za-z][A-Za-z0-9_.-]{0,63}$/;
  var NAME_PROBLEM = 'Start with a letter; letters, digits, _ . and - only.';
  var timer = null, section = null, drawn = 0;
  var filter = {chip: 'all', text: '', sort: 'name'};

  var STATUS = {
    'live': ['Live', 'A materialized view fills it as events arrive.', 'live'],
    'rolling up': ['Rolling up', 'Each bucket is filled once it closes.', 'rolling'],
    'backfilling': ['Backfilling', 'Filling the past, newest day first.', 'backfilling'],
    'finishing': ['Finishing', 'The past is filled; the newest buckets fill once they close.', 'backfilling'],
    'starting': ['Starting', 'Its materialized view begins with the next bucket.', 'starting'],
    'paused': ['Paused', 'Not filling; searches read what it holds.', 'paused'],
    'stale': ['Needs a rebuild', 'Its search compiles differently now (a field changed); searches read the events until it is rebuilt.', 'paused'],
    'failed': ['Failed', null, 'failed']
  };
  var BACKFILL_DAYS = [[7, '7 days'], [30, '30 days'], [90, '90 days'], [180, '180 days'], [365, '1 year']];
  var KEEP = [[30, '30 days'], [90, '90 days'], [180, '180 days'], [400, '400 days'], [0, 'Keep']];
  var LATE = [[0, 'None'], [15, '15 min'], [60, '1 hour'], [360, '6 hours'], [1440, '1 day']];
  var BUCKETS = [['1m', '1 minute'], ['5m', '5 minutes'], ['10m', '10 minutes'], ['15m', '15 minutes'], ['30m', '30 minutes'],
    ['1h', '1 hour'], ['2h', '2 hours'], ['1d', '1 day']];
  var MAKE_DAYS = [[0, 'None'], [7, '7 days'], [30, '30 days'], [90, '90 days'], [180, '180 days'], [365, '1 year']];

  // ---- icons ----
  var ICONS = {
    bolt: 'M13 2L4 14h7l-1 8 9-12h-7z',
    layers: 'M12 3l9 5-9 5-9-5zM3 13l9 5 9-5',
    dashboard: 'M4 4h7v7H4zM13 4h7v4h-7zM13 10h7v10h-7zM4 13h7v7H4z',
    saved: 'M6 3h12v18l-6-4-6 4z',
    search: 'M11 18a7 7 0 1 1 0-14 7 7 0 0 1 0 14zM16 16l5 5',
    more: 'M5 12h.5M12 12h.5M19 12h.5'
  };
  function icon(name, cls) {
    var svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
    svg.setAttribute('aria-hidden', 'true');
    if (ICONS[name]) {
      var p = document.createElementNS(NS, 'path');
      p.setAttribute('d', ICONS[name]);
      svg.appendChild(p);
    }
    return svg;
  }

  // ---- derived texts ----
  function set(t) { return !!t && String(t).indexOf('0001-') !== 0; }
  function ms(t) { return set(t) ? new Date(t).getTime() : NaN; }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function minute(t) {
    var d = new Date(t);
    if (isNaN(d.getTime())) return '';
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  function date(t) { return minute(t).slice(0, 10); }
  function ago(t) {
    var s = Math.floor((Date.now() - ms(t)) / 1000);
    if (isNaN(s)) return '';
    if (s < 5) return 'just now';
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  function lag(seconds) {
    var s = Number(seconds || 0);
    if (!(s > 0)) return 'none';
    if (s < 90) return Math.floor(s) + ' s';
    if (s < 5400) return Math.round(s / 60) + ' min';
    if (s < 172800) {
      var h = s / 3600;
      return (s < 36000 ? h.toFixed(1) : String(Math.round(h))) + ' h';
    }
    return Math.floor(s / 86400) + ' days';
  }
  function reach(from) {
    if (!set(from)) return 'nothing yet';
    var d = new Date(from), s = (Date.now() - d.getTime()) / 1000;
    if (s < 0) return 'starts ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (s < 86400) return Math.max(1, Math.floor(s / 3600)) + ' hours';
    if (s < 864000) return (s / 86400).toFixed(1) + ' days';
    return Math.floor(s / 86400) + ' days';
  }
  function labelOf(list, v) {
    var x = list.filter(function (o) { return o[0] === v; })[0];
    return x ? x[1] : null;
  }
  function late(minutes, mode) {
    var m = minutes === undefined || minutes === null ? 60 : Number(minutes);
    if (!m) return {text: 'Not added', detail: 'a bucket is read once when it is filled'};
    return {text: 'Up to ' + (labelOf(LATE, m) || m + ' min') + ' late',
      detail: mode === 'view' ? 'into the backfilled buckets; the view counts the rest as they arrive' : 'added to the buckets rolled up and backfilled'};
  }
  function suggestName(text) {
    var s = String(text || '').toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
    if (s && !/^[a-z]/.test(s)) s = 's_' + s;
    s = s.slice(0, 48);
    return s || 'summary';
  }
  function at(v) {
    if (typeof v === 'number') return v < 1e12 ? v * 1000 : v;
    var n = Number(v);
    if (v !== '' && isFinite(n)) return n < 1e12 ? n * 1000 : n;
    return new Date(v).getTime();
  }
  // The whole percent of [earliest, latest) its covered ranges take up, each
  // clipped to the range first.
  function share(use, earliest, latest) {
    var e = at(earliest), l = at(latest);
    if (!(l > e)) return 100;
    var sum = 0;
    ((use && use.covered) || []).forEach(function (r) {
      var f = Math.max(e, at(r.from)), t = Math.min(l, r.to ? at(r.to) : l);
      if (t > f) sum += t - f;
    });
    return Math.max(0, Math.min(100, Math.round(sum / (l - e) * 100)));
  }
  function stateCount(v) { return Array.isArray(v) ? v.length : Number(v || 0); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  // toLocaleString builds a formatter on every call; one kept writes the same.
  var numFormat = new Intl.NumberFormat('en-US');
  function num(n) {
    var x = Number(n || 0);
    return x >= 0 && x < 1000 && x === Math.floor(x) ? String(x) : numFormat.format(x);
  }
  function readers(s) { return (s.used_by || []).length; }
  function live(s) { return s.mode === 'view' && s.status !== 'paused'; }
  function running(s) { return s.backfill && s.backfill.state === 'running'; }
  function needsLook(s) { return s.status === 'stale' || s.status === 'failed' || !!s.error || !!s.refused || !!s.held; }
  function fail(a, fallback) { return (a && a.body && a.body.error) || fallback; }

  function pill(status) {
    var st = STATUS[status];
    if (!st) return el('span', {class: 'sum-pill', text: status || ''});
    return el('span', {class: 'sum-pill sum-' + st[2], title: st[1] || null},
      status === 'live' ? el('span', {class: 'sum-dot', 'aria-hidden': 'true'}) : null, st[0]);
  }

  // ---- the coverage bar ----
  // A list row's bar gets its hover titles when the pointer first comes to
  // its row: a list of 200 made a thousand title elements nobody pointed at.
  var untitled = new WeakMap(), barShapes = {};
  function svgTitle(text) {
    var t = document.createElementNS(NS, 'title');
    t.textContent = text;
    return t;
  }
  function titled(svg) {
    var t = untitled.get(svg);
    if (!t) return;
    untitled.delete(svg);
    var rects = svg.querySelectorAll('rect');
    t.hovers.forEach(function (h, i) { if (h) rects[i].appendChild(svgTitle(typeof h === 'function' ? h() : h)); });
    svg.insertBefore(svgTitle(t.label), svg.firstChild);
  }
  function coverage(s, large) {
    var now = Date.now(), b = running(s) ? s.backfill : null;
    var covered = (s.covered || []).map(function (r) { return {from: at(r.from), to: r.to ? at(r.to) : now, open: !r.to}; });
    var starts = covered.map(function (r) { return r.from; });
    var start = starts.length ? Math.min.apply(null, starts) : now - 86400000;
    if (set(s.backfill_from)) start = Math.min(start, ms(s.backfill_from));
    if (b && set(b.from)) start = Math.min(start, ms(b.from));
    var end = Math.max.apply(null, [now].concat(covered.map(function (r) { return r.to; })));
    var span = Math.max(1, end - start), h = large ? 26 : 12;
    var shape = barShapes[h];
    if (!shape) {
      var bar = document.createElementNS(NS, 'svg');
      bar.setAttribute('class', 'sum-bar' + (large ? ' sum-bar-large' : ''));
      bar.setAttribute('viewBox', '0 0 1000 ' + h);
      bar.setAttribute('preserveAspectRatio', 'none');
      bar.setAttribute('role', 'img');
      var one = document.createElementNS(NS, 'rect');
      ['x', 'y', 'width', 'height'].forEach(function (a) { one.setAttribute(a, a === 'height' ? String(h) : '0'); });
      shape = barShapes[h] = {svg: bar, rect: one};
    }
    var svg = shape.svg.cloneNode(false);
    var label = 'Covers ' + reach(s.covered_from) + (b ? ', backfill ' + Math.floor((s.progress || 0) * 100) + '% done' : '');
    svg.setAttribute('aria-label', label);
    var hovers = [];
    if (large) svg.appendChild(svgTitle(label));
    else untitled.set(svg, {label: label, hovers: hovers});
    function rect(from, to, cls, hover, least) {
      var x = (from - start) / span * 1000, w = (to - from) / span * 1000;
      w = Math.max(w, 4, least ? 1000 / 400 : 0);
      if (x + w > 1000) x = Math.max(0, 1000 - w);
      var r = shape.rect.cloneNode(false);
      r.setAttribute('x', x.toFixed(2));
      r.setAttribute('width', w.toFixed(2));
      r.setAttribute('class', cls);
      if (large && hover) r.appendChild(svgTitle(typeof hover === 'function' ? hover() : hover));
      hovers.push(hover);
      svg.appendChild(r);
    }
    rect(start, end, 'sum-bar-events', 'Read from the events');
    if (b) {
      if (set(b.next) && set(b.from) && ms(b.next) > ms(b.from)) rect(ms(b.from), ms(b.next), 'sum-bar-todo', 'still to fill');
      (b.waiting || []).forEach(function (w) { rect(at(w.from), w.to ? at(w.to) : now, 'sum-bar-wait', 'waits for its buckets to close'); });
    }
    covered.forEach(function (r) {
      var future = r.from > now;
      rect(r.from, future ? Math.max(r.to, r.from + span / 400) : r.to, future ? 'sum-bar-future' : 'sum-bar-filled',
        future ? 'its materialized view starts here' : function () { return minute(r.from) + ' to ' + (r.open || now - r.to < 60000 ? 'now' : minute(r.to)); }, true);
    });
    if (large) rect(now - span * 0.002, now, 'sum-bar-now', 'now');
    if (!large) return svg;
    var legend = [['sum-bar-filled', 'Filled']];
    if (b) legend.push(['sum-bar-todo', 'To backfill']);
    if (b && (b.waiting || []).length) legend.push(['sum-bar-wait', 'Waiting for its buckets to close']);
    legend.push(['sum-bar-events', 'Read from the events']);
    return el('div', {class: 'sum-coverage'}, svg,
      el('div', {class: 'sum-axis'}, el('span', {text: date(start)}), el('span', {text: date(start + (end - start) / 2)}), el('span', {text: 'now'})),
      el('ul', {class: 'sum-legend'}, legend.map(function (l) { return el('li', null, el('span', {class: 'sum-swatch ' + l[0]}), l[1]); })));
  }
  function progressBar(frac) {
    var p = Math.max(0, Math.min(1, frac || 0));
    var fill = el('span', {class: 'sum-progress-fill'});
    fill.style.width = (p * 100).toFixed(1) + '%';
    return el('span', {class: 'sum-progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(Math.floor(p * 100)), 'aria-label': 'backfill ' + Math.floor(p * 100) + '% done'}, fill);
  }

  // ---- polling and views ----
  function stop() {
    if (timer) { clearTimeout(timer); timer = null; }
    K.closeDialog();
  }
  function poll(fn, wait) {
    timer = setTimeout(function () {
      timer = null;
      if (location.hash.indexOf('#summaries') !== 0) return;
      fn();
    }, wait);
  }
  function route(fragment, s) {
    section = s || section;
    stop();
    drawn++;
    var rest = fragment.replace(/^summaries\/?/, '');
    var path = rest.split('?')[0], query = new URLSearchParams(rest.indexOf('?') >= 0 ? rest.slice(rest.indexOf('?') + 1) : '');
    if (!path) return list(false);
    if (path === 'new') return form(query);
    return page(decodeURIComponent(path), false);
  }
  function redraw(quiet) {
    var frag = location.hash.replace(/^#/, '');
    var rest = frag.replace(/^summaries\/?/, '').split('?')[0];
    drawn++;
    if (!rest) return list(quiet);
    if (rest !== 'new') return page(decodeURIComponent(rest), quiet);
  }
  function searchIt(s) {
    var p = new URLSearchParams();
    var days = set(s.covered_from) ? Math.max(1, Math.ceil((Date.now() - ms(s.covered_from)) / 86400000)) : 0;
    p.set('q', '| from summary=' + s.name);
    p.set('earliest', days ? '-' + days + 'd' : '-24h');
    p.set('latest', 'now');
    location.hash = '#' + p.toString();
  }
  function action(s, verb) {
    var path = '/api/summaries/' + encodeURIComponent(s.id) + '/' + verb;
    api(path, {method: 'POST', body: {}}).then(function (a) {
      if (!a.ok) return K.toast(fail(a, verb + ' failed'), true);
      K.toast((verb === 'pause' ? 'Paused ' : 'Resumed ') + s.name);
      redraw(true);
    });
  }

  // ---- the list ----
  function list(quiet) {
    var mine = drawn;
    if (!quiet) clear(section).appendChild(el('p', {class: 'muted', text: 'Loading the summaries'}));
    var answer = api('/api/summaries?users=1'), made = ahead();
    answer.then(function (a) {
      if (mine !== drawn || !section.isConnected || location.hash.replace(/^#/, '').split('?')[0] !== 'summaries') return;
      clear(section);
      var root = el('div', {class: 'sum-page'});
      section.appendChild(root);
      if (!a.ok) {
        root.appendChild(K.pageHeader('Summaries'));
        root.appendChild(K.callout('error', 'The summaries did not load. ' + fail(a, '')));
        return;
      }
      drawList(root, a.body, quiet, made);
      if ((a.body.summaries || []).some(function (s) { return s.status === 'backfilling' || s.status === 'finishing' || s.status === 'starting'; })) {
        poll(function () { if (mine === drawn) list(true); }, 5000);
      }
    }, function () {
      if (mine === drawn) clear(section).appendChild(K.callout('error', 'The summaries did not load. the engine did not answer'));
    });
  }
  function header(canWrite) {
    return K.pageHeader('Summaries', 'Stats and timechart searches kept per time bucket, so a dashboard over ninety days reads thousands of rows instead of millions of events. A search that matches one reads it on its own, with the events for the times it does not cover.',
      [O.docLink('summaries', 'How they work'), canWrite ? el('a', {href: '#summaries/new', class: 'btn btn-primary', id: 'summary-new', text: 'New summary'}) : null]);
  }
  function explainer() {
    return el('div', {class: 'sum-explain'},
      el('div', {class: 'sum-step'}, el('strong', {text: 'Millions of events'}), el('span', {class: 'muted', text: 'What a stats or timechart search reads today.'})),
      el('span', {class: 'sum-arrow', text: 'kept per bucket \u2192'}),
      el('div', {class: 'sum-step'}, el('strong', {text: 'A few rows a bucket'}), el('span', {class: 'muted', text: 'Counts, sums and the like, per 5 minutes or an hour.'})),
      el('span', {class: 'sum-arrow', text: 'read instead \u2192'}),
      el('div', {class: 'sum-step'}, el('strong', {text: 'Fast panels and searches'}), el('span', {class: 'muted', text: 'Ninety days in thousands of rows; the events fill any gap.'})));
  }
  // The parts of the list that need no answer, made while it is on its way.
  function ahead() {
    return {
      text: el('input', {type: 'search', id: 'summary-filter', placeholder: 'Filter by name, search or index', 'aria-label': 'Filter by name, search or index', value: filter.text}),
      sort: el('select', {id: 'summary-sort', 'aria-label': 'Sort'}, [['name', 'Name'], ['hits', 'Most used'], ['rows', 'Most rows'],
        ['reach', 'Longest reach'], ['lag', 'Most behind'], ['updated', 'Recently changed']].map(function (o) {
        return el('option', {value: o[0], text: 'Sort: ' + o[1], selected: o[0] === filter.sort});
      })),
      how: K.section('How a summary works', [el('p', {class: 'muted', text: 'Why a long-range panel gets fast, and what a search still reads from the events.'}), explainer()], {collapsible: true, open: false})
    };
  }
  // quiet: a redraw of the list shown (its poll), whose rows are all drawn
  // at once so that nothing below the first ones blinks. made: what ahead
  // gave.
  function drawList(root, body, quiet, made) {
    var all = body.summaries || [];
    root.appendChild(header(body.can_write));
    if (!all.length) {
      root.appendChild(K.section('Get started', [el('span', {class: 'chip', text: 'None yet'}),
        el('p', {text: 'A summary keeps a stats or timechart search\'s results per time bucket. Searches and dashboard panels over long ranges then read the summary instead of every event.'}),
        explainer(),
        K.steps([el('span', null, el('strong', {text: 'Pick a search'}), ' One that ends with stats or timechart and names its indexes, such as index=web status>=500 | timechart count by host.'),
          el('span', null, el('strong', {text: 'Choose a bucket'}), ' 5 minutes or an hour; a search\'s span must be a whole number of them.'),
          el('span', null, el('strong', {text: 'Backfill'}), ' Fill the past, newest day first; new events are added as they arrive.')], -1),
        el('div', {class: 'actions'}, body.can_write ? el('a', {href: '#summaries/new', class: 'btn btn-primary', text: 'New summary'}) : null,
          el('a', {href: '#dashboards', class: 'btn', text: 'Speed up a dashboard panel'}))]));
      return;
    }
    // One test for the card and the chip, so the two never tell two counts.
    var fillsLive = function (s) { return s.status === 'live' || s.status === 'rolling up' || s.status === 'starting'; };
    var fills = function (s) { return s.status === 'backfilling' || s.status === 'finishing'; };
    var isMine = function (s) { return O.me && s.owner === O.me.name; };
    // The cards' and the chips' figures in one pass over the list.
    var liveN = 0, fillN = 0, pausedN = 0, lookN = 0, mineN = 0, hits = 0, readerN = 0, rowsN = 0, bytesN = 0;
    var lastUsed, longest = -1, now = Date.now();
    for (var i = 0; i < all.length; i++) {
      var x = all[i];
      if (fillsLive(x)) liveN++;
      if (fills(x)) fillN++;
      if (x.status === 'paused') pausedN++;
      if (needsLook(x)) lookN++;
      if (isMine(x)) mineN++;
      hits += Number(x.hits || 0);
      readerN += readers(x);
      rowsN += Number(x.rows || 0);
      bytesN += Number(x.bytes || 0);
      var used = ms(x.last_used);
      if (isFinite(used) && (lastUsed === undefined || used > lastUsed)) lastUsed = used;
      if (set(x.covered_from)) longest = Math.max(longest, Math.floor((now - ms(x.covered_from)) / 86400000));
    }
    var counts = {all: all.length, live: liveN, backfill: fillN, paused: pausedN, look: lookN, mine: mineN};
    var look = lookN ? el('div', {class: 'card rise state-warn'}, el('div', {class: 'card-title', text: 'Needs attention'}),
      el('div', {class: 'card-value', text: String(lookN)}), K.chip('warn', 'Needs a look'),
      el('div', {class: 'muted', text: 'Stale or failed: searches read the events instead.'}),
      K.button('Show them', function () { filter.chip = 'look'; paint(); tableBox.scrollIntoView(); })) :
      K.statusCard('Needs attention', 'None', 'ok', 'No summary is stale, failed or stopped.');
    if (!lookN) look.querySelector('.chip').lastChild.textContent = 'All healthy';
    root.appendChild(K.cards([
      el('div', {class: 'card rise'}, el('div', {class: 'card-title', text: 'Summaries'}), el('div', {class: 'card-value', text: String(all.length)}),
        el('span', {class: 'chip', text: liveN + ' live'}),
        el('div', {class: 'muted', text: liveN + ' filling live' + (fillN ? ', ' + fillN + ' backfilling' : '') + (pausedN ? ', ' + pausedN + ' paused' : '') + '.'})),
      K.statusCard('Rows kept', num(rowsN), null, O.fmt.bytes(bytesN) + ' on disk, across every summary.'),
      el('div', {class: 'card rise'}, el('div', {class: 'card-title', text: 'Searches served'}), el('div', {class: 'card-value', text: num(hits)}),
        el('span', {class: 'chip', text: hits ? 'In use' : 'Not used yet'}),
        el('div', {class: 'muted', text: hits ? 'Last ' + (lastUsed ? ago(lastUsed) : '') + '; ' + readerN + ' ' +
          (readerN === 1 ? 'dashboard panel or saved search' : 'dashboard panels and saved searches') + ' read them.' : 'No search has read one yet.'})),
      K.statusCard('Longest reach', longest >= 0 ? longest + ' days' : 'None', null, 'How far back the longest one covers. Backfill one to reach further.'),
      look
    ]));
    var chips = el('div', {class: 'sum-chips', role: 'group', 'aria-label': 'Show'});
    made = made || ahead();
    var text = made.text, sort = made.sort;
    var count = el('p', {class: 'muted', id: 'summary-count'});
    var tableBox = el('div', {class: 'sum-table-box'});
    var tests = {
      all: function () { return true; },
      live: fillsLive,
      backfill: fills,
      paused: function (s) { return s.status === 'paused'; },
      look: needsLook,
      mine: isMine
    };
    function paint(atOnce) {
      clear(chips);
      [['all', 'All'], ['live', 'Filling live'], ['backfill', 'Backfilling'], ['paused', 'Paused'], ['look', 'Needs attention'], ['mine', 'Mine']].forEach(function (c) {
        var n = counts[c[0]];
        if ((c[0] === 'backfill' || c[0] === 'paused' || c[0] === 'look') && !n) return;
        if (c[0] === 'mine') chips.appendChild(el('span', {class: 'sum-sep', 'aria-hidden': 'true'}));
        chips.appendChild(el('button', {type: 'button', class: 'sum-chip', 'aria-pressed': String(filter.chip === c[0]),
          onclick: function () { filter.chip = c[0]; paint(); }}, c[1] + ' ', el('span', {class: 'muted', text: String(n)})));
      });
      var needle = filter.text.toLowerCase();
      var shown = all.filter(tests[filter.chip] || tests.all).filter(function (s) {
        return !needle || [s.name, s.query, s.description || '', (s.indexes || []).join(' '), s.owner].join(' ').toLowerCase().indexOf(needle) >= 0;
      });
      var key = {
        name: function (s) { return s.name.toLowerCase(); }, hits: function (s) { return Number(s.hits || 0); },
        rows: function (s) { return Number(s.rows || 0); }, reach: function (s) { return set(s.covered_from) ? -ms(s.covered_from) : -Infinity; },
        lag: function (s) { return Number(s.lag_s || 0); }, updated: function (s) { return ms(s.updated) || 0; }
      }[filter.sort];
      // Each key once, not twice a comparison.
      shown = shown.map(function (s) { return {s: s, k: key(s)}; }).sort(function (x, y) {
        var c = x.k < y.k ? -1 : x.k > y.k ? 1 : 0;
        return filter.sort === 'name' ? c : -c;
      }).map(function (x) { return x.s; });
      count.textContent = shown.length === all.length ? plural(all.length, 'summary', 'summaries') : shown.length + ' of ' + all.length;
      clear(tableBox).appendChild(table(shown, atOnce));
    }
    text.addEventListener('input', function () { filter.text = text.value; paint(); });
    sort.addEventListener('change', function () { filter.sort = sort.value; paint(); });
    var status = lookN ? lookN + (lookN === 1 ? ' needs attention' : ' need attention') : plural(all.length, 'summary', 'summaries');
    root.appendChild(K.section('Your summaries', [el('span', {class: 'chip', text: status}),
      el('p', {class: 'muted', text: 'Each row shows its state, what it covers (the bar runs from how far back it reaches to now), how far behind it is, its size and how often searches read it.'}),
      el('div', {class: 'sum-tools'}, chips, text, sort), count, tableBox]));
    root.appendChild(made.how);
    paint(quiet);
  }
  // A list of 200 is some 7,000 elements, most of them below the fold: the
  // first rows are drawn with the table, the rest made a batch per task
  // after it and put in the page together (each put-in lays the whole table
  // out again), and a newer table stops an older one's batches.
  // The first rows are as many as the window could show below the page's
  // header, cards and tools (some 570 pixels at the widest; rows are 45 or
  // taller).
  var BATCH_ROWS = 50, tables = 0;
  function firstRows() { return Math.max(5, Math.min(40, Math.ceil((window.innerHeight - 520) / 45))); }
  function table(shown, atOnce) {
    var head = el('thead', null, el('tr', null, el('th', {text: 'Summary'}), el('th', {text: 'Status'}), el('th', {text: 'Coverage'}),
      el('th', {class: 'sum-col-lag', text: 'Lag'}), el('th', {class: 'sum-col-size', text: 'Size'}), el('th', {class: 'sum-col-use', text: 'Use'}),
      el('th', null, el('span', {class: 'visually-hidden', text: 'Actions'}))));
    var rows = el('tbody');
    var t = el('table', {class: 'grid sum-table', id: 'summary-table'}, head, rows);
    if (!shown.length) {
      rows.appendChild(el('tr', null, el('td', {colspan: '7', class: 'muted', text: 'No summary matches.'})));
      return t;
    }
    // One listener each for every row.
    var rowOf = function (ev) {
      var tr = ev.target.closest && ev.target.closest('tr.sum-row');
      return tr && tr.parentNode === rows ? tr : null;
    };
    rows.addEventListener('click', function (ev) {
      var tr = rowOf(ev);
      if (tr && !ev.target.closest('a, button, [role="menu"]')) location.hash = '#summaries/' + encodeURIComponent(tr.getAttribute('data-id'));
    });
    rows.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && ev.target.parentNode === rows && ev.target.classList.contains('sum-row')) {
        location.hash = '#summaries/' + encodeURIComponent(ev.target.getAttribute('data-id'));
      }
    });
    rows.addEventListener('mouseover', function (ev) {
      var tr = rowOf(ev);
      if (tr) titled(tr.querySelector('svg.sum-bar'));
    });
    var mine = ++tables, next = 0, rest = document.createDocumentFragment();
    function batch(into, n) {
      for (var end = Math.min(next + n, shown.length); next < end; next++) into.appendChild(row(shown[next]));
    }
    batch(rows, atOnce ? shown.length : firstRows());
    (function more() {
      if (next >= shown.length) {
        if (rest.firstChild) rows.appendChild(rest);
        return;
      }
      setTimeout(function () {
        if (mine !== tables || !rows.isConnected) return;
        batch(rest, BATCH_ROWS);
        more();
      }, 0);
    })();
    return t;
  }
  // Rows are clones of one row's shape, filled in.
  var rowShape = null;
  function row(s) {
    if (!rowShape) {
      rowShape = el('tr', {class: 'sum-row', tabindex: '0'},
        el('td', {'data-label': 'Summary'}, el('a', {class: 'sum-name'}), ' ', el('span', {class: 'tag'}), el('div', {class: 'muted small sum-query'})),
        el('td', {'data-label': 'Status'}),
        el('td', {'data-label': 'Coverage'}, el('div', {class: 'small'})),
        el('td', {'data-label': 'Lag', class: 'sum-col-lag'}),
        el('td', {'data-label': 'Size', class: 'sum-col-size'}, '', el('div', {class: 'muted small'})),
        el('td', {'data-label': 'Use', class: 'sum-col-use'}, '', el('div', {class: 'muted small'})),
        el('td'));
    }
    var tr = rowShape.cloneNode(true), td = tr.children;
    tr.setAttribute('data-id', s.id);
    var name = td[0].firstChild, tag = td[0].children[1], query = td[0].lastChild;
    name.setAttribute('href', '#summaries/' + encodeURIComponent(s.id));
    name.textContent = s.name;
    tag.textContent = s.span + ' \u00b7 ' + s.kind;
    if (s.shared) td[0].insertBefore(el('span', {class: 'tag', text: 'shared'}), query);
    query.textContent = s.query.length > 140 ? s.query.slice(0, 137) + '...' : s.query;
    td[1].appendChild(pill(s.status));
    if (s.status === 'backfilling') td[1].appendChild(el('div', null, progressBar(s.progress), ' ' + Math.floor((s.progress || 0) * 100) + '%'));
    td[2].insertBefore(coverage(s, false), td[2].firstChild);
    td[2].lastChild.textContent = reach(s.covered_from) + (s.mode === 'view' ? ', to now' : '');
    td[3].textContent = live(s) ? 'live' : lag(s.lag_s);
    if (!live(s) && s.lag_s > 7200) td[3].classList.add('sum-warn');
    td[4].firstChild.data = num(s.rows) + ' rows';
    td[4].lastChild.textContent = O.fmt.bytes(s.bytes || 0);
    td[5].firstChild.data = plural(Number(s.hits || 0), 'search', 'searches');
    td[5].lastChild.textContent = (set(s.last_used) ? ago(s.last_used) : 'not used yet') + ' \u00b7 ' + plural(readers(s), 'reader', 'readers');
    if (s.can_edit) td[6].appendChild(menu(s));
    return tr;
  }
  var menuShape = null;
  function menu(s) {
    if (!menuShape) {
      menuShape = el('div', {class: 'sum-menu-wrap'}, el('button', {type: 'button', class: 'btn-plain', 'aria-haspopup': 'true', 'aria-expanded': 'false'}, icon('more')),
        el('ul', {class: 'menu-list sum-menu', role: 'menu', hidden: true}));
    }
    var wrap = menuShape.cloneNode(true), b = wrap.firstChild, items = wrap.lastChild;
    b.setAttribute('aria-label', 'Actions for ' + s.name);
    function item(label, line, fn, cls) {
      items.appendChild(el('li', {role: 'none'}, el('button', {type: 'button', role: 'menuitem', class: cls || '', onclick: function () { close(); fn(); }},
        el('span', {text: label}), el('span', {class: 'muted small', text: line}))));
    }
    // The items are made when the menu first opens: a list of 200 drew a
    // thousand buttons nobody had asked for.
    function fill() {
      item('Search it', '| from summary=' + s.name, function () { searchIt(s); });
      item('Backfill', 'fill further back', function () { backfillDialog(s); });
      if (s.status === 'paused') item('Resume', 'fill again from where it stopped', function () { action(s, 'resume'); });
      else item('Pause', 'stop filling; searches go on reading it', function () { action(s, 'pause'); });
      item('Rebuild', 'empty it and fill it again', function () { dropDialog(s, 'rebuild'); });
      item('Delete', 'drop its table', function () { dropDialog(s, 'delete'); }, 'sum-danger');
    }
    function close() { items.hidden = true; b.setAttribute('aria-expanded', 'false'); document.removeEventListener('mousedown', outside, true); }
    function outside(ev) { if (!wrap.contains(ev.target)) close(); }
    b.addEventListener('click', function () {
      var open = items.hidden;
      if (open && !items.firstChild) fill();
      items.hidden = !open;
      b.setAttribute('aria-expanded', String(open));
      if (open) { document.addEventListener('mousedown', outside, true); var f = items.querySelector('button'); if (f) f.focus(); }
    });
    items.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') { ev.stopPropagation(); close(); b.focus(); } });
    return wrap;
  }

  // ---- a summary's page ----
  function page(id, quiet) {
    var mine = drawn;
    if (!quiet) clear(section).appendChild(el('p', {class: 'muted', text: 'Loading the summary'}));
    api('/api/summaries/' + encodeURIComponent(id)).then(function (a) {
      if (mine !== drawn || !section.isConnected) return;
      var root = el('div', {class: 'sum-page'});
      clear(section).appendChild(root);
      var crumb = function (name) {
        return el('nav', {class: 'crumb', 'aria-label': 'Breadcrumb'}, el('a', {href: '#summaries', text: 'Summaries'}), ' / ', el('span', {text: name}));
      };
      if (!a.ok) {
        root.appendChild(crumb(id));
        root.appendChild(K.callout('error', 'The summary did not load. ' + fail(a, '')));
        return;
      }
      var s = a.body.summary;
      root.appendChild(crumb(s.name));
      drawSummary(root, s);
      if (running(s) || s.status === 'starting') poll(function () { if (mine === drawn) page(id, true); }, 4000);
    });
  }
  function fact(text) { return el('span', {class: 'sum-fact', text: text}); }
  function drawSummary(root, s) {
    var edit = s.can_edit, b = s.backfill, pct = Math.floor((s.progress || 0) * 100);
    var buttons = [K.button('Search it', function () { searchIt(s); })];
    if (edit) {
      buttons.push(K.button('Backfill', function () { backfillDialog(s); }, {}));
      buttons.push(s.status === 'paused' ? K.button('Resume', function () { action(s, 'resume'); }) : K.button('Pause', function () { action(s, 'pause'); }));
      buttons.push(K.button('Rebuild', function () { dropDialog(s, 'rebuild'); }));
      buttons.push(el('button', {type: 'button', class: 'btn', title: 'Edit the name, description, sharing and retention', 'aria-label': 'Edit the name, description, sharing and retention', text: 'Edit', onclick: function () { editDialog(s); }}));
      buttons.push(el('button', {type: 'button', class: 'btn btn-danger', title: 'Delete', text: 'Delete', onclick: function () { dropDialog(s, 'delete'); }}));
    }
    root.appendChild(el('header', {class: 'page-header'}, el('div', null, el('h1', {text: s.name}),
      el('p', {class: 'muted', text: 'Summary \u00b7 ' + s.span + ' buckets \u00b7 ' + s.kind}),
      el('div', {class: 'sum-facts'}, pill(s.status), fact(s.mode === 'view' ? 'Materialized view' : 'Roll-up' + (s.mode_why ? ': ' + s.mode_why : '')),
        fact(s.shared ? 'Shared with readers of its indexes' : 'Only ' + s.owner), fact('Indexes ' + (s.indexes || []).join(', '))),
      s.description ? el('p', {text: s.description}) : null), el('div', {class: 'actions'}, buttons)));
    function note(title, text, act) {
      return el('div', {class: 'callout state-warn sum-callout', role: 'status'}, K.icon('warn'),
        el('div', null, el('strong', {text: title}), el('div', {text: text}), act && edit ? K.button(act[0], act[1]) : null));
    }
    if (s.status === 'stale') root.appendChild(note('Its search compiles differently now.', 'A field it uses changed since it was filled, so searches read the events, not this summary. Rebuild it to fill it the new way.', ['Rebuild', function () { dropDialog(s, 'rebuild'); }]));
    if (s.refused) root.appendChild(note('Its fills are stopped.', 'Its search names indexes its readers were not checked for, so it is paused until its owner or an administrator rebuilds it. ' + s.refused, ['Rebuild', function () { dropDialog(s, 'rebuild'); }]));
    if (s.owner_problem) root.appendChild(note('Its owner can no longer have it act as them.', 'It keeps filling for its readers, who are checked against its indexes themselves; a rebuild waits for an owner who may. ' + (s.owner_problem.message || '')));
    if (s.error) root.appendChild(note('The last fill failed.', 'It is tried again on the next tick. ' + s.error));
    if (s.held) root.appendChild(note('The next fill is held back.', 'Nothing is stored until the replicas it reads are in step. ' + s.held));
    if (b && b.state === 'failed') root.appendChild(note('The backfill failed.', 'What it filled stays; start it again to go on. ' + (b.error || ''), ['Backfill', function () { backfillDialog(s); }]));
    var lateT = late(s.look_back_minutes, s.mode);
    var paused = s.status === 'paused';
    var lagCard = K.statusCard('Lag', live(s) ? 'Live' : lag(s.lag_s), paused || (!live(s) && s.lag_s > 7200) ? 'warn' : null,
      paused ? 'Not filling while paused.' : s.mode === 'view' ? 'Filled as events arrive.' : 'Behind the newest closed bucket.');
    lagCard.insertBefore(el('span', {class: 'chip', text: paused ? 'Paused' : s.mode === 'view' ? 'Live' : 'Rolling up'}), lagCard.lastChild);
    if (paused && edit) lagCard.appendChild(K.button('Resume', function () { action(s, 'resume'); }));
    var reachCard = el('div', {class: 'card rise'}, el('div', {class: 'card-title', text: 'Reaches back'}), el('div', {class: 'card-value', id: 'summary-reach', text: reach(s.covered_from)}),
      el('span', {class: 'chip', text: running(s) ? pct + '% filled' : set(s.covered_from) ? 'Covered' : 'Nothing yet'}),
      set(s.covered_from) ? el('div', {class: 'muted', text: 'From ' + minute(s.covered_from) + '.'}) : null,
      running(s) ? progressBar(s.progress) : null, edit && !running(s) ? K.button('Backfill further', function () { backfillDialog(s); }) : null);
    root.appendChild(K.cards([reachCard, lagCard,
      K.statusCard('Rows', num(s.rows), null, O.fmt.bytes(s.bytes || 0) + ' on disk.'),
      K.statusCard('Searches served', num(s.hits), null, set(s.last_used) ? 'Last ' + ago(s.last_used) : 'No search has read it yet.'),
      el('div', {class: 'card rise'}, el('div', {class: 'card-title', text: 'Retention'}), el('div', {class: 'card-value', text: s.retention_days ? s.retention_days + ' days' : 'Kept'}),
        el('span', {class: 'chip', text: s.retention_days ? 'Trimmed' : 'Kept'}),
        el('div', {class: 'muted', id: 'summary-late', text: (s.retention_days ? 'Buckets older than that go. ' : 'Buckets are kept as long as the summary. ') + lateT.text + ': ' + lateT.detail + '.'}))]));
    var cov = [el('div', {class: 'sum-facts'}, pill(s.status), edit && running(s) ? K.button('Cancel the backfill', function () {
      api('/api/summaries/' + encodeURIComponent(s.id) + '/backfill', {method: 'DELETE'}).then(function (a) {
        if (!a.ok) return K.toast(fail(a, 'Cancel failed'), true);
        K.toast('Backfill cancelled; what it filled stays');
        redraw(true);
      });
    }) : null),
    el('p', {class: 'muted', text: 'What it holds, drawn from how far back it reaches to now. A search reads the summary for the whole buckets it covers and the events for the rest; the two are merged, so the answer is the one the events give.'}),
    coverage(s, true)];
    if (running(s)) {
      var waits = (b.waiting || []).length;
      cov.push(el('div', {class: 'sum-backfill', id: 'summary-backfill'},
        el('strong', {text: paused ? 'Backfill paused with the summary: ' + pct + '%' : s.status === 'finishing' ? 'Finishing: the newest buckets fill once they close' : 'Backfilling: ' + pct + '%'}),
        el('div', {class: 'muted', text: date(b.from) + ' to ' + minute(b.to) + ' \u00b7 step ' + b.done + ' of about ' + (Number(b.steps || 0) + waits) +
          ' \u00b7 started ' + ago(b.started) + ' by ' + (b.actor || '')}), progressBar(s.progress),
        waits ? el('p', {class: 'muted small', text: 'The newest part waits until its buckets have closed (a couple of minutes after the bucket ends), so no event still on its way is missed.'}) : null));
    } else if (b && b.state === 'done') {
      cov.push(el('p', {id: 'summary-backfilled', text: 'Backfilled ' + date(b.from) + ' to ' + minute(b.to) + ', finished ' + ago(b.ended) + '.'}));
    }
    var statesText = plural(stateCount(s.states), 'aggregate state', 'aggregate states') + ' per ' + s.span + ' bucket' + ((s.by || []).length ? ' and ' + s.by.join(', ') : '');
    var openIt = new URLSearchParams();
    openIt.set('q', s.query);
    openIt.set('earliest', '-7d');
    openIt.set('latest', 'now');
    var cmd = '| from summary=' + s.name;
    var search = [el('a', {href: '#' + openIt.toString(), class: 'btn', text: 'Open in search'}), el('pre', {class: 'sum-search', text: s.query}),
      K.kvGrid([['Kept', statesText],
        ['Filled by', s.mode === 'view' ? 'A materialized view, as events are inserted; the past by backfills' : 'A roll-up of each bucket once it closes' + (s.mode_why ? ' (' + s.mode_why + ')' : '')],
        ['Read it', el('span', null, el('code', {text: cmd}), ' ', el('button', {type: 'button', class: 'btn-plain', text: 'Copy the command', onclick: function () {
          if (navigator.clipboard) navigator.clipboard.writeText(cmd).then(function () { K.toast('Copied'); }, function () {});
        }}))],
        ['Matches', 'The same search with ' + (s.kind === 'timechart' ? 'a span that is a whole number of ' + s.span + ' buckets' : 'stats over any range') +
          ', by ' + ((s.by || []).length ? s.by.join(', ') : 'nothing') + ', with any of its aggregates']])];
    var used = s.used_by || [];
    var readBy = used.length ? el('ul', {class: 'sum-readers'}, used.map(function (u) {
      return el('li', null, icon(u.kind === 'dashboard' ? 'dashboard' : 'saved'),
        el('a', {href: (u.kind === 'dashboard' ? '#dashboards/' : '#saved/') + encodeURIComponent(u.id), text: u.title || u.id}),
        el('div', {class: 'muted small', text: u.kind === 'dashboard' ? 'panel ' + (u.panel || '') : 'saved search'}));
    })) : el('div', null, el('strong', {text: 'Nothing names it yet'}), el('p', {class: 'muted', text: 'No dashboard panel or saved search matches it yet. Any search of the same shape reads it all the same.'}));
    var details = K.kvGrid([['Owner', s.owner], ['Made', minute(s.created) + ' by ' + s.created_by + (s.from ? ' from ' + s.from : '')],
      ['Changed', minute(s.updated) + (s.updated_by ? ' by ' + s.updated_by : '')],
      ['Rebuilt', s.rebuilds ? plural(s.rebuilds, 'time', 'times') : 'Never'], ['Table', s.table || ''], ['Id', s.id]]);
    root.appendChild(el('div', {class: 'sum-columns'},
      el('div', {class: 'sum-left'}, K.section('Coverage', cov), K.section('Its search', [el('p', {class: 'muted', text: 'The search it keeps, and the searches that read it.'})].concat(search))),
      el('div', {class: 'sum-right'}, K.section('Read by', [el('span', {class: 'chip', text: used.length ? String(used.length) : 'None yet'}), readBy]), K.section('Details', details))));
  }

  // ---- dialogs ----
  function clampDays(v) {
    var n = Math.floor(Number(v));
    if (!isFinite(n) || n < 1) return 1;
    return Math.min(3660, n);
  }
  function backfillDialog(s) {
    var days = 90;
    var choice = K.choice(BACKFILL_DAYS.map(function (o) { return [String(o[0]), o[1]]; }), '90');
    choice.setAttribute('aria-label', 'Days back');
    var other = el('input', {type: 'number', min: '1', max: '3660', id: 'backfill-days', value: '90'});
    var line = el('p', {class: 'muted', id: 'backfill-line'});
    var out = el('p', {class: 'field-help error', role: 'alert'});
    function paint() {
      days = clampDays(other.value);
      var from = Date.now() - days * 86400000, have = ms(s.covered_from);
      if (isFinite(have) && from >= have) line.textContent = 'It reaches ' + reach(s.covered_from) + ' back already; choose further.';
      else {
        var to = isFinite(have) ? have : Date.now();
        line.textContent = 'Fills ' + date(from) + ' to ' + date(to) + ', about ' + Math.ceil((to - from) / 86400000) + ' daily steps, newest first. Searches use each day as soon as it is filled.';
      }
    }
    choice.addEventListener('change', function () { other.value = choice.value; paint(); });
    other.addEventListener('input', paint);
    var go = K.button('Start the backfill', function () {
      days = clampDays(other.value);
      go.disabled = true;
      api('/api/summaries/' + encodeURIComponent(s.id) + '/backfill', {body: {days: days}}).then(function (a) {
        go.disabled = false;
        if (!a.ok) { out.textContent = fail(a, 'backfill failed'); K.toast(fail(a, 'backfill failed'), true); return; }
        d.close();
        K.toast('Backfilling ' + s.name);
        redraw(true);
      });
    }, {kind: 'primary'});
    go.id = 'backfill-go';
    var d = K.dialog({title: 'Backfill ' + s.name, line: 'Fill the summary further back. It runs on the engine; this page shows its progress.',
      body: [K.field('Days back', choice), K.field('Or days back', other), line, out, el('div', {class: 'actions'}, go)]});
    paint();
  }
  function dropDialog(s, what) {
    var del = what === 'delete';
    var box = el('div', {class: 'sum-drop'}, el('p', {class: 'muted', text: 'Working out what it would do'}));
    var d = K.dialog({title: (del ? 'Delete ' : 'Rebuild ') + s.name, line: 'Read what happens, then type the summary\'s name to go on.', body: box});
    api('/api/summaries/' + encodeURIComponent(s.id) + '/preview?action=' + what).then(function (a) {
      if (d.closed) return;
      clear(box);
      if (!a.ok) { box.appendChild(K.callout('error', fail(a, 'The preview failed.'))); return; }
      var v = a.body.summary || s, used = v.used_by || [];
      box.appendChild(el('div', {class: 'sum-figures'}, [['Rows', num(v.rows)], ['On disk', O.fmt.bytes(v.bytes || 0)], ['Reaches back', reach(v.covered_from)],
        ['Read by', String(used.length)]].map(function (f) { return el('div', {class: 'sum-figure'}, el('div', {class: 'muted small', text: f[0]}), el('strong', {text: f[1]})); })));
      box.appendChild(el('ol', {class: 'sum-steps'}, (a.body.steps || []).map(function (t) { return el('li', {text: t}); })));
      if (used.length) {
        var names = used.slice(0, 6).map(function (u) { return (u.title || u.id) + (u.panel ? ' (' + u.panel + ')' : ''); }).join(', ') + (used.length > 6 ? ', and more' : '');
        box.appendChild(K.callout('warn', (used.length === 1 ? 'One reader' : used.length + ' readers') +
          (del ? ' will read the events again' : ' read the events until the backfill reaches their range') + ': ' + names));
      }
      var out = el('p', {class: 'field-help error', role: 'alert'});
      var c = K.typeToConfirm(a.body.confirm || s.name, del ? 'Delete it' : 'Rebuild it', function (typed, go) {
        go.disabled = true;
        var call = del ? api('/api/summaries/' + encodeURIComponent(s.id), {method: 'DELETE', body: {confirm: typed}})
          : api('/api/summaries/' + encodeURIComponent(s.id) + '/rebuild', {body: {confirm: typed}});
        var still = O.still();
        call.then(function (r) {
          if (!r.ok) { out.textContent = fail(r, (del ? 'Delete' : 'Rebuild') + ' failed'); go.disabled = false; return; }
          d.close();
          K.toast((del ? 'Deleted ' : 'Rebuilding ') + s.name);
          if (!still()) return;
          if (del) { if (location.hash === '#summaries') redraw(false); else location.hash = '#summaries'; } else redraw(true);
        });
      }, {kind: del ? 'danger' : 'primary'});
      c.button.id = 'drop-go';
      c.input.id = 'drop-confirm';
      box.appendChild(c.root);
      box.appendChild(out);
      c.input.focus();
    });
  }
  function editDialog(s) {
    var name = el('input', {type: 'text', maxlength: '64', value: s.name, id: 'edit-name'});
    var desc = el('textarea', {maxlength: '300', rows: '2', id: 'edit-description'});
    desc.value = s.description || '';
    var keep = K.choice(KEEP.map(function (o) { return [String(o[0]), o[1]]; }), labelOf(KEEP, Number(s.retention_days || 0)) ? String(s.retention_days || 0) : '');
    if (!labelOf(KEEP, Number(s.retention_days || 0))) keep.insertBefore(el('option', {value: String(s.retention_days), text: s.retention_days + ' days', selected: true}), keep.firstChild);
    var lb = s.look_back_minutes === undefined || s.look_back_minutes === null ? 60 : Number(s.look_back_minutes);
    var lateSel = K.choice(LATE.map(function (o) { return [String(o[0]), o[1]]; }), String(lb));
    lateSel.id = 'edit-late';
    if (!labelOf(LATE, lb)) lateSel.selectedIndex = -1;
    var mayShare = O.can('searches.share') || O.can('summaries.admin');
    var shared = K.toggle(s.shared, 'Shared');
    var sharedBox = shared.querySelector('input');
    if (!mayShare && !s.shared) sharedBox.disabled = true;
    var out = el('p', {class: 'field-help error', role: 'alert'});
    var save = K.button('Save', function () {
      var n = name.value.trim();
      if (!NAME.test(n)) { out.textContent = NAME_PROBLEM; return; }
      var look = lateSel.selectedIndex < 0 ? lb : Number(lateSel.value);
      api('/api/summaries/' + encodeURIComponent(s.id), {method: 'PUT', body: {name: n, description: desc.value, shared: sharedBox.checked,
        retention_days: Number(keep.value), look_back_minutes: look}}).then(function (a) {
        if (!a.ok) { out.textContent = fail(a, 'Not saved'); return; }
        d.close();
        K.toast('Saved');
        redraw(true);
      });
    }, {kind: 'primary'});
    var d = K.dialog({title: 'Edit ' + s.name, line: 'Its search and bucket stay; to change those, make a new summary.',
      body: [K.field('Name', name), K.field('Description', desc), K.field('Keep buckets for', keep), K.field('Late events', lateSel),
        shared, el('p', {class: 'muted small', text: 'Everyone who reads all of its indexes reads it.'}), out, el('div', {class: 'actions'}, save)]});
  }

  // ---- making a summary ----
  function estimateBox(ans, bucket) {
    var e = ans && ans.estimate;
    if (!e) return el('p', {class: 'muted', id: 'estimate-out', text: 'Not measured: ' + ((ans && ans.estimate_error) || 'no answer')});
    var speed = Number(e.speedup || 0);
    var top = Number(e.rows_per_day) === 0 ? [el('strong', {class: 'sum-speed', text: '\u2014'}), el('span', {class: 'muted', text: ' no events in the last day to measure'})]
      : [el('strong', {class: 'sum-speed', text: (speed >= 10 ? Math.round(speed) : speed.toFixed(1)) + '\u00d7'}), el('span', {class: 'muted', text: ' fewer rows to read over the range'})];
    var days = Math.round(Number(e.range_days || 0)), dayText = plural(days, 'day', 'days');
    var most = Math.max(Number(e.events_in_range || 0), Number(e.rows_in_range || 0), 1);
    function bar(label, v) {
      var fill = el('span', {class: 'sum-est-fill'});
      fill.style.width = Math.max(0.6, v / most * 100).toFixed(1) + '%';
      return el('div', {class: 'sum-est'}, el('div', {class: 'small', text: label + dayText + ': ' + num(v)}), el('span', {class: 'sum-est-track'}, fill));
    }
    return el('div', {id: 'estimate-out'}, el('div', null, top), bar('Events read over ', Number(e.events_in_range || 0)), bar('Summary rows over ', Number(e.rows_in_range || 0)),
      el('p', {class: 'muted small', text: 'From the last day: ' + num(e.events_per_day) + ' events against ' + num(e.rows_per_day) + ' rows at ' + bucket +
        '; the count took ' + Math.round(Number(e.events_ms || 0)) + ' ms.'}));
  }
  function nameFrom(query) {
    var cut = query.split('|')[0].replace(/index=/g, '');
    return suggestName(cut);
  }
  function form(params) {
    clear(section);
    var root = el('div', {class: 'sum-page'});
    section.appendChild(root);
    root.appendChild(K.pageHeader('New summary', 'Keep a stats or timechart search per time bucket, so searches and panels over long ranges read a few rows instead of every event. Write the search; the page checks it as you type and can measure the speedup.',
      [O.docLink('summaries', 'How they work')]));
    if (!O.can('summaries.write') && !O.can('summaries.admin')) {
      root.appendChild(K.callout('warn', 'Making a summary needs the summaries.write capability.'));
      return;
    }
    var chosenSpan = params.get('span') || '', checked = null, asked = 0, quiet = null;
    var earliest = params.get('earliest') || '-30d', latest = params.get('latest') || 'now', from = params.get('from') || '';
    var query = el('textarea', {id: 'summary-query', rows: '4', placeholder: 'index=web status>=500 | timechart count by host', 'aria-label': 'The search', spellcheck: 'false'});
    query.value = params.get('q') || '';
    var verdict = el('div', {class: 'sum-verdict', id: 'summary-verdict', 'aria-live': 'polite'});
    var bucket = el('select', {id: 'summary-span', 'aria-label': 'The bucket'});
    var makeDays = K.choice(MAKE_DAYS.map(function (o) { return [String(o[0]), o[1]]; }), String(params.get('days') || '30'));
    makeDays.id = 'summary-days';
    if (makeDays.selectedIndex < 0 || makeDays.value !== String(params.get('days') || '30')) {
      makeDays.insertBefore(el('option', {value: String(clampDays(params.get('days'))), text: clampDays(params.get('days')) + ' days', selected: true}), makeDays.firstChild);
    }
    var keep = K.choice(KEEP.map(function (o) { return [String(o[0]), o[1]]; }), '400');
    keep.id = 'summary-keep';
    var lateSel = K.choice(LATE.map(function (o) { return [String(o[0]), o[1]]; }), '60');
    lateSel.id = 'summary-late';
    var name = el('input', {type: 'text', id: 'summary-name', maxlength: '64', placeholder: 'web_errors_5m', value: params.get('name') || ''});
    var desc = el('input', {type: 'text', id: 'summary-description', maxlength: '300', placeholder: 'What it is for (optional)'});
    var share = K.toggle(false, 'Share it');
    if (!O.can('searches.share') && !O.can('summaries.admin')) share.querySelector('input').disabled = true;
    var rollup = K.toggle(false, 'Roll up instead of a live view');
    var make = el('button', {type: 'button', class: 'btn btn-primary', id: 'summary-make', text: 'Make summary'});
    var made = el('span', {class: 'field-help', id: 'summary-made', role: 'status'});
    var estimate = el('div', {id: 'summary-estimate'});
    function drawBuckets() {
      var sel = chosenSpan || (checked && checked.ok && checked.span) || '1h';
      clear(bucket);
      BUCKETS.forEach(function (o) {
        bucket.appendChild(el('option', {value: o[0], selected: o[0] === sel, text: o[1] + (checked && checked.span === o[0] ? ' (suggested)' : '')}));
      });
    }
    function spanNow() { return chosenSpan || (checked && checked.ok && checked.span) || '1h'; }
    function drawEstimateIntro() {
      clear(estimate);
      if (!checked || !checked.ok) {
        estimate.appendChild(el('p', {class: 'muted', text: 'The estimate measures the last day: the events the search reads and the rows the summary would keep.'}));
        return;
      }
      estimate.appendChild(el('p', {class: 'muted', text: 'Measure the last day to see how much less a search over the range would read.'}));
      estimate.appendChild(K.button('Estimate the speedup', function () {
        clear(estimate).appendChild(el('p', {class: 'muted', text: 'Measuring the last day'}));
        var mine = ++asked;
        api('/api/summaries/check', {body: {query: query.value, span: chosenSpan, earliest: earliest, latest: latest, estimate: true}}).then(function (a) {
          if (mine !== asked) return;
          clear(estimate).appendChild(estimateBox(a.ok ? a.body : {estimate_error: fail(a, 'no answer')}, spanNow()));
        });
      }, {}));
      estimate.lastChild.id = 'summary-estimate-go';
    }
    function drawVerdict() {
      clear(verdict);
      var a = checked;
      make.disabled = !!(a && !a.ok);
      if (!a) return;
      if (!a.ok) { verdict.appendChild(K.callout('error', 'This search cannot be summarized. ' + (a.problem || ''))); return; }
      verdict.appendChild(K.callout('ok', 'Ready to summarize. Keeps ' + plural(stateCount(a.states), 'aggregate state', 'aggregate states') + ' per bucket' +
        ((a.by || []).length ? ' and ' + a.by.join(', ') : '') + ', from ' + (a.indexes || []).join(', ') + '.'));
      verdict.appendChild(el('div', {class: 'sum-facts'}, el('span', {class: 'chip', text: a.kind}),
        el('span', {class: 'chip', text: a.mode === 'view' ? 'filled live by a materialized view' : 'rolled up as buckets close'}),
        a.mode !== 'view' && a.mode_why ? el('span', {class: 'muted', text: 'A roll-up because ' + a.mode_why + '.'}) : null));
      if (a.summary_query && a.summary_query.trim() !== query.value.trim()) {
        verdict.appendChild(el('p', {class: 'muted', text: 'The summary keeps the search up to its first stats or timechart; what comes after runs on every read:'}));
        verdict.appendChild(el('pre', {class: 'sum-search'}, el('span', {text: a.summary_query}), a.after ? '\n' : '', a.after ? el('span', {class: 'muted', text: a.after}) : null));
        verdict.appendChild(K.button('Use the summarized part', function () {
          query.value = a.summary_query;
          query.dispatchEvent(new Event('input', {bubbles: true}));
        }));
        verdict.lastChild.id = 'summary-use-part';
      }
      if ((a.existing || []).length) {
        var p = el('p', {class: 'muted'}, 'Already read from ');
        a.existing.forEach(function (x, i) {
          if (i) p.appendChild(document.createTextNode(', '));
          p.appendChild(el('a', {href: '#summaries/' + encodeURIComponent(x.id), text: x.name}));
        });
        p.appendChild(document.createTextNode('. Another one at a different span can still help longer ranges.'));
        verdict.appendChild(p);
      }
    }
    function check() {
      var q = query.value.trim();
      var mine = ++asked;
      if (!q) {
        checked = null;
        clear(verdict).appendChild(el('p', {class: 'muted', text: 'Write or paste a search that ends with stats or timechart and names its indexes.'}));
        drawEstimateIntro();
        return;
      }
      clear(verdict).appendChild(el('p', {class: 'muted', text: 'Checking the search'}));
      api('/api/summaries/check', {body: {query: query.value, span: chosenSpan, earliest: earliest, latest: latest, estimate: false}}).then(function (a) {
        if (mine !== asked || !root.isConnected) return;
        checked = a.ok ? a.body : {ok: false, problem: fail(a, 'the check failed')};
        drawBuckets();
        if (checked.ok) name.placeholder = nameFrom(checked.summary_query || q) + '_' + spanNow();
        drawVerdict();
        drawEstimateIntro();
      });
    }
    function later() {
      if (quiet) clearTimeout(quiet);
      quiet = setTimeout(function () { quiet = null; check(); }, 450);
    }
    query.addEventListener('input', later);
    bucket.addEventListener('change', function () { chosenSpan = bucket.value; later(); });
    make.addEventListener('click', function () {
      var n = name.value.trim() || name.placeholder;
      if (!NAME.test(n)) { made.textContent = NAME_PROBLEM; made.className = 'field-help error'; return; }
      make.disabled = true;
      made.textContent = '';
      var days = Number(makeDays.value);
      var still = O.still();
      api('/api/summaries', {body: {name: n, description: desc.value, query: query.value, span: spanNow(), shared: share.querySelector('input').checked,
        backfill_days: days, retention_days: Number(keep.value), look_back_minutes: Number(lateSel.value),
        mode: rollup.querySelector('input').checked ? 'rollup' : '', from: from || 'search'}}).then(function (a) {
        make.disabled = false;
        if (!a.ok) { made.textContent = fail(a, 'Not made'); made.className = 'field-help error'; return; }
        made.className = 'field-help';
        made.textContent = 'Made ' + n + (days ? '; backfilling' : '');
        K.toast(made.textContent);
        // The toast says it to whoever went elsewhere meanwhile; they stay.
        if (still()) location.hash = '#summaries/' + encodeURIComponent(a.body.summary.id);
      });
    });
    function numbered(n, title, lead, children) { return K.section(n + '. ' + title, [el('p', {class: 'muted', text: lead})].concat(children)); }
    var main = el('div', {class: 'sum-form'},
      numbered(1, 'The search', 'A stats or timechart search, naming its indexes. Filters and fields before the stats are kept as they are.', [query, verdict]),
      numbered(2, 'The bucket', 'What each row of the summary covers.', [el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Bucket ', K.tip('Each row of the summary covers one bucket of time. Shorter buckets serve more timechart spans, and keep more rows.')), bucket,
        el('span', {class: 'field-help', text: 'A timechart reads it when its span is a whole number of these buckets; stats reads it over any range.'}))]),
      numbered(3, 'Reach and retention', 'How far back to fill now, and how long to keep the buckets.', [
        el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Backfill ', K.tip('Fills the past now, newest day first, so the days next to now serve searches first. Searches use each day as soon as it is filled.')), makeDays, el('span', {class: 'field-help', text: 'Fills the past newest day first. You can backfill further later.'})),
        el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Keep buckets for ', K.tip('Buckets older than this are dropped. A search over older times reads the events for them.')), keep),
        el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Late events ', K.tip('Events that arrive this late are still added to buckets a roll-up or a backfill already filled. Longer reads more on each step; a live view counts the rest as they arrive.')), lateSel, el('span', {class: 'field-help', text: 'Events this late still reach the buckets already filled.'}))]),
      numbered(4, 'Name and sharing', 'How searches name it, and who else it serves.', [
        el('label', {class: 'field'}, el('span', {class: 'field-label'}, 'Name ', K.tip('Letters, digits, _ . and -, starting with a letter. A search names it with | from summary=<name>.')), name, el('span', {class: 'field-help', text: '| from summary=<name> reads it.'})),
        el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Description'}), desc, el('span', {class: 'field-help', text: 'Optional.'})),
        share, el('p', {class: 'muted small', text: 'Searches of everyone who reads all of its indexes read it too. Unshared, only yours do.'}),
        rollup, el('p', {class: 'muted small', text: 'Fill each bucket once it has closed rather than as events arrive; the summary then lags by a bucket.'})]),
      el('div', {class: 'actions'}, make, el('a', {href: '#summaries', class: 'btn', text: 'Cancel'}), made));
    var side = el('aside', {class: 'sum-side'}, K.section('Estimate', estimate), K.section('What a summary keeps', el('ul', {class: 'sum-notes'},
      ['count, dc, sum, avg, min, max, percentiles, stdev, earliest and latest merge exactly across buckets; list and mode do not, so they are refused.',
        'Searches with the same filters and BY fields read it; the rest of each search runs on its rows.',
        'A search over times it does not cover reads the events for those times.',
        'On a cluster each shard keeps its own part, read through one table.'].map(function (t) { return el('li', {text: t}); }))));
    root.appendChild(el('div', {class: 'sum-form-layout'}, main, side));
    if (window.OrvanelEditor) window.OrvanelEditor.attach(query, {});
    drawBuckets();
    drawEstimateIntro();
    check();
  }

  // ---- Speed this up ----
  function withBucket(n, span) { return n.replace(/_\d+[mhd]$/, '') + '_' + span; }
  function speedUp(panel) {
    panel = panel || {};
    var e = panel.earliest || '-24h', l = panel.latest || 'now';
    var body = el('div', {class: 'sum-speedup'}, el('pre', {class: 'sum-search', text: panel.query || ''}), el('p', {class: 'muted', text: 'Checking the search and measuring the last day'}));
    var d = K.dialog({title: 'Speed this up', width: 920,
      line: (panel.title ? '"' + panel.title + '": ' : '') + 'keep this panel\'s search in a summary, so it reads per-bucket rows instead of every event.', body: body});
    api('/api/summaries/check', {body: {query: panel.query || '', earliest: e, latest: l, tz: panel.tz, estimate: true}}).then(function (a) {
      if (d.closed) return;
      clear(body);
      var c = a.ok ? a.body : {ok: false, problem: fail(a, 'the check failed')};
      if (!c.ok) {
        body.appendChild(K.callout('error', 'This panel cannot be sped up with a summary. ' + (c.problem || '')));
        body.appendChild(el('div', {class: 'actions'}, K.button('Close', d.close)));
        return;
      }
      var span = c.span || '1h';
      var days = c.range_s ? Math.min(400, Math.max(1, Math.ceil(c.range_s / 86400))) : 1;
      var name = el('input', {type: 'text', maxlength: '64', id: 'speedup-name', value: suggestName(panel.title || 'panel') + '_' + span, 'aria-label': 'Name'});
      var bucket = el('select', {id: 'speedup-span', 'aria-label': 'Bucket'}, BUCKETS.map(function (o) {
        return el('option', {value: o[0], selected: o[0] === span, text: o[1] + (o[0] === c.span ? ' (suggested)' : '')});
      }));
      bucket.addEventListener('change', function () { span = bucket.value; name.value = withBucket(name.value, span); });
      var out = el('p', {class: 'field-help error', role: 'alert'});
      var may = O.can('summaries.write') || O.can('summaries.admin');
      var go = K.button('Make the summary', function () {
        go.disabled = true;
        api('/api/summaries', {body: {name: name.value.trim(), query: c.summary_query || panel.query, span: span, backfill_days: days,
          retention_days: Math.max(400, days), from: panel.from || 'dashboard'}}).then(function (r) {
          go.disabled = false;
          if (!r.ok) { out.textContent = fail(r, 'Not made'); return; }
          clear(body);
          var id = r.body.summary.id;
          body.appendChild(K.callout('ok', 'Made. It backfills ' + days + ' days, newest first; the panel reads each day from it as soon as it is filled.'));
          body.appendChild(el('div', {class: 'actions'}, el('a', {href: '#summaries/' + encodeURIComponent(id), class: 'btn btn-primary', text: 'Watch it fill', onclick: function () { d.close(); }}),
            K.button('Back to the dashboard', d.close)));
        });
      }, {kind: 'primary', disabled: !may});
      go.id = 'speedup-go';
      go.setAttribute('data-days', String(days));
      go.setAttribute('data-retention', String(Math.max(400, days)));
      var more = new URLSearchParams();
      more.set('q', panel.query || '');
      more.set('span', span);
      more.set('days', String(days));
      more.set('from', panel.from || 'dashboard');
      more.set('earliest', e);
      more.set('latest', l);
      var existing = (c.existing || []).length ? el('p', null, 'It already reads ', c.existing.map(function (x, i) {
        return [i ? ', ' : '', el('a', {href: '#summaries/' + encodeURIComponent(x.id), text: x.name})];
      }), '.') : null;
      body.appendChild(el('div', {class: 'sum-speedup-cols'},
        el('div', null, el('h3', {text: 'The panel\'s search'}), el('pre', {class: 'sum-search', text: panel.query || ''}), existing,
          el('h3', {text: 'The summary would keep'}), el('pre', {class: 'sum-search', text: c.summary_query || ''}),
          el('div', {class: 'sum-facts'}, (c.indexes || []).map(function (i) { return el('span', {class: 'chip', text: i}); }),
            el('span', {class: 'chip', text: c.mode === 'view' ? 'live' : 'roll-up'}), el('span', {class: 'chip', id: 'speedup-days', text: 'backfills ' + days + ' days'})),
          K.field('Bucket', bucket), K.field('Name', name), out,
          el('div', {class: 'actions'}, go, el('a', {href: '#summaries/new?' + more.toString(), class: 'btn', text: 'More options', onclick: function () { d.close(); }}), K.button('Cancel', d.close)),
          may ? null : el('p', {class: 'muted small', text: 'Making a summary needs summaries.write.'})),
        el('div', null, estimateBox(c, span))));
    });
    return d;
  }

  // ---- the badge ----
  function badge(answer, opts) {
    opts = opts || {};
    var u = answer && answer.summary;
    if (u) {
      var e = answer.earliest, l = answer.latest;
      if (!isFinite(at(e)) || !isFinite(at(l))) {
        // A job's answer carries no resolved range: the covered and raw
        // ranges of the plan together span it.
        var all = (u.covered || []).concat(u.raw || []);
        e = Math.min.apply(null, all.map(function (r) { return at(r.from); }));
        l = Math.max.apply(null, all.map(function (r) { return r.to ? at(r.to) : Date.now(); }));
      }
      var pct = share(u, e, l);
      var hover = pct + '% of the range came from the summary ' + u.name + ' (' + u.span + ' buckets)' + ((u.raw || []).length ? '; the rest from the events' : '');
      return el('div', {class: 'sum-badge', id: 'summary-badge', title: hover}, icon('bolt'), 'From summary ',
        el('a', {href: '#summaries/' + encodeURIComponent(u.id), text: u.name}), u.explicit ? null : ' \u00b7 ' + pct + '%',
        opts.rerun && !u.explicit ? el('button', {type: 'button', class: 'btn-plain', title: 'Run the search again over the events, bypassing the summary',
          text: 'Read the events instead', onclick: function () { opts.rerun(true); }}) : null);
    }
    if (opts.bypassed) {
      return el('div', {class: 'sum-badge muted', id: 'summary-badge', title: 'This search read the events; summaries were bypassed'}, icon('layers'), 'Events only',
        opts.rerun ? el('button', {type: 'button', class: 'btn-plain', text: 'Use summaries', onclick: function () { opts.rerun(false); }}) : null);
    }
    return null;
  }

  window.OrvanelSummaries = {route: route, teardown: stop, icon: icon, speedUp: speedUp, badge: badge, share: share,
    texts: {lag: lag, reach: reach, late: late, suggestName: suggestName, withBucket: withBucket, clampDays: clampDays}};
  O.registerPage('summaries', {route: route, teardown: stop});
})();
