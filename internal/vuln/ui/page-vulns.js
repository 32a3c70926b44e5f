// The Vulnerabilities page: what the platform's own software is exposed to.
// An overview, the findings with their filters and a side panel per finding
// (plain words, patch advice, decisions previewed before they are stored),
// the components, the register of decisions, the history of checks and the
// settings, with the upload dialog. Advisory texts come from outside (OSV
// records and uploaded files): every text enters the page as a text node,
// and only http and https addresses become links.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var SEVERITIES = ['critical', 'high', 'medium', 'low', 'unknown'];
  var SEVERITY = {critical: 'Critical', high: 'High', medium: 'Medium', low: 'Low', unknown: 'Unrated'};
  var STATUS = {open: 'Open', recheck: 'Re-check due', accepted: 'Risk accepted', mitigated: 'Mitigated', fixed: 'Fixed'};
  var PARTS = ['engine', 'ui', 'agent', 'clickhouse', 'vector', 'os'];
  var PART = {engine: 'Engine', ui: 'Web interface', agent: 'Collectors', clickhouse: 'ClickHouse', vector: 'Vector',
    os: 'Host packages'};
  var REACH = {
    called: ['Called', 'The platform calls one of the vulnerable functions.'],
    linked: ['In the binary', 'A vulnerable function is linked into the binary; no call to it was found.'],
    package: ['Package linked', 'The vulnerable package is part of the binary; its functions are not told apart.'],
    'not-called': ['Not called', 'The vulnerable functions are in the binary, but nothing calls them.'],
    'not-linked': ['Not linked', 'None of the vulnerable functions is in the binary.'],
    unknown: ['Not known', 'Whether the vulnerable code runs cannot be told for this component.']
  };
  var ACTION = {found: 'Found', returned: 'Found again', fixed: 'No longer found', accept: 'Risk accepted',
    mitigate: 'Mitigation recorded', reopen: 'Decision withdrawn', expired: 'Acceptance expired', recheck: 'Re-check due',
    inbox: 'Filed in the inbox', inbox_failed: 'Not filed in the inbox'};
  var VIA = {schedule: 'Scheduled', manual: 'Check now', upload: 'Upload', cli: 'Command line'};
  var PHASE = {components: 'reading the components', querying: 'asking OSV', fetching: 'fetching advisories',
    ratings: 'fetching ratings', exploitability: 'reading exploitability', matching: 'matching', done: 'done'};
  var VIEWS = [['overview', '#vulns', 'Overview'], ['findings', '#vulns/findings', 'Findings'],
    ['components', '#vulns/components', 'Components'], ['register', '#vulns/register', 'Decisions'],
    ['history', '#vulns/history', 'History'], ['settings', '#vulns/settings', 'Settings']];
  var STATUS_CHOICES = [['active', 'Not fixed'], ['open', 'Open'], ['recheck', 'Re-check due'], ['accepted', 'Risk accepted'],
    ['mitigated', 'Mitigated'], ['fixed', 'Fixed'], ['all', 'Everything']];
  var SCHEDULE = [[0, 'On demand only'], [6, 'Every 6 hours'], [12, 'Every 12 hours'], [24, 'Once a day'],
    [72, 'Every 3 days'], [168, 'Once a week']];
  var ALERT_MIN = [['critical', 'Critical'], ['high', 'High and above'], ['medium', 'Medium and above'],
    ['low', 'Low and above'], ['none', 'None (known exploited only)']];
  var DAY = 86400000;
  var MAX_UPLOAD_MIB = 512;

  // ---- page state ----
  var frame = null;       // {root, head, line, tabs, notice, body, panel, dialogs}
  var view = 'overview';
  var data = null;        // the last GET /api/vulns
  var panelKey = null;
  var form = null;        // the decision being filled
  var historyAnswer = null, components = null;
  var filters = freshFilters();
  var timer = null, ticks = 0, reading = false, wasRunning = false;
  var drawn = 0;          // bumps on every view change: late answers of a left view are dropped
  var keyHandler = null;

  function freshFilters() { return {q: '', severities: [], status: 'active', part: '', reach: '', kev: false}; }
  function filtersSet() {
    return !!(filters.q || filters.severities.length || filters.status !== 'active' || filters.part || filters.reach || filters.kev);
  }

  // ---- small texts ----
  function set(t) { return !!t && String(t).indexOf('0001-') !== 0; }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function ymd(d) { return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()); }
  function day(t) { if (!set(t)) return ''; var d = new Date(t); return isNaN(d.getTime()) ? String(t) : ymd(d); }
  function utcDay(ms) { var d = new Date(ms); return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()); }
  // Whole UTC days from today to t's day.
  function daysLeft(t) { return Math.round((utcDay(new Date(t).getTime()) - utcDay(Date.now())) / DAY); }
  function daysAhead(n) { return ymd(new Date(utcDay(Date.now()) + n * DAY)); }
  function version(v) { return v && /^v\d/.test(v) ? v.slice(1) : (v || ''); }
  function display(c) {
    if (!c) return '';
    if (c.name === 'stdlib' && c.ecosystem === 'Go') return 'Go standard library';
    if (c.part === 'clickhouse') return 'ClickHouse';
    if (c.part === 'vector') return 'Vector';
    if (c.source === 'build info' && c.kind === 'library' && String(c.name).indexOf('gcc-') === 0) return 'C++ toolchain (' + c.name + ')';
    return c.name || '';
  }
  function noScheme(u) { return String(u || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, ''); }
  function webURL(u) { return /^https?:\/\//i.test(String(u || '')); }
  // An address from outside: a link only when it is http or https.
  function outsideLink(url, label) {
    if (!webURL(url)) return el('span', {class: 'vl-plain-url', text: label});
    return el('a', {href: url, target: '_blank', rel: 'noopener noreferrer', text: label});
  }
  function plural(n, one, many) { return O.fmt.num(n) + ' ' + (n === 1 ? one : many); }
  function sentence(a) {
    if (a && a.body && a.body.error) return a.body.error;
    return a && a.status ? 'the engine answered ' + a.status : 'the engine did not answer';
  }
  function offline() { return !!(data && data.settings && data.settings.offline); }
  function running() { return !!(data && data.progress && data.progress.state === 'running'); }
  function neverChecked() { return !data || !data.check || !set(data.check.at); }
  function findings() { return (data && data.findings) || []; }
  function unaddressed(f) { return f.status === 'open' || f.status === 'recheck'; }
  function canRun(reach) { return reach === 'called' || reach === 'linked' || reach === 'package'; }
  function statusLabel(f) { return f.returned ? 'Back: acceptance expired' : (STATUS[f.status] || f.status); }
  function sevChip(sev, score) {
    var s = SEVERITIES.indexOf(sev) >= 0 ? sev : 'unknown';
    return el('span', {class: 'vl-sev vl-sev-' + s}, el('span', {class: 'vl-dot', 'aria-hidden': 'true'}), SEVERITY[s],
      score ? el('span', {class: 'vl-score', text: Number(score).toFixed(1)}) : null);
  }
  function kevMark() { return el('span', {class: 'vl-kev', title: 'On the known-exploited catalog', text: 'KEV'}); }
  function findingHref(key) { return '#vulns/finding/' + encodeURIComponent(key); }
  function banner(title, text) {
    return el('div', {class: 'callout state-error vl-banner', role: 'alert'}, K.icon('error'),
      el('div', null, el('strong', {text: title}), el('div', {text: text})));
  }
  function notify(text, failed) {
    if (!frame) return;
    clear(frame.notice).appendChild(el('div', {class: 'callout vl-notice state-' + (failed ? 'error' : 'ok'), role: failed ? 'alert' : 'status'},
      K.icon(failed ? 'error' : 'ok'), el('span', {text: text}),
      el('button', {type: 'button', class: 'btn-plain', 'aria-label': 'Dismiss', text: '\u00d7',
        onclick: function () { clear(frame.notice); }})));
  }

  // ---- the export addresses ----
  function filterQuery() {
    var q = [];
    var add = function (k, v) { q.push(k + '=' + encodeURIComponent(v)); };
    if (filters.q) add('q', filters.q);
    if (filters.severities.length) add('severity', filters.severities.join(','));
    if (filters.status === 'active') add('status', 'open,recheck,accepted,mitigated');
    else if (filters.status !== 'all') add('status', filters.status);
    if (filters.part) add('part', filters.part);
    if (filters.reach) add('reach', filters.reach);
    if (filters.kev) add('kev', 'true');
    return q.length ? '&' + q.join('&') : '';
  }
  function exportHref(format) {
    return '/api/vulns/export?format=' + format + (view === 'findings' ? filterQuery() : '');
  }

  // ---- the frame ----
  function buildFrame(section) {
    clear(section);
    var f = {root: el('div', {class: 'vl-page'})};
    f.head = el('div', {class: 'vl-head'});
    f.line = el('div', {class: 'vl-line', 'aria-live': 'polite'});
    f.tabs = el('nav', {class: 'vl-tabs', 'aria-label': 'Vulnerability views'});
    f.notice = el('div', {class: 'vl-notices'});
    f.body = el('div', {class: 'vl-body'});
    f.panel = el('div', {class: 'vl-panel-host'});
    f.dialogs = el('div', {class: 'vl-dialogs'});
    f.root.appendChild(el('div', null, f.head, f.line, f.tabs, f.notice, f.body));
    f.root.appendChild(f.panel);
    f.root.appendChild(f.dialogs);
    section.appendChild(f.root);
    frame = f;
  }

  function drawHead() {
    var checkButton = K.button(running() ? 'Checking...' : 'Check now', checkNow,
      {kind: 'primary', disabled: running() || offline(), title: offline() ? 'This host is offline: upload an advisory file' : null});
    checkButton.id = 'vulns-check';
    var menu = el('details', {class: 'vl-export'}, el('summary', {class: 'btn', text: 'Export'}),
      el('ul', {class: 'menu-list vl-export-list'},
        el('li', null, el('a', {id: 'vulns-export-csv', href: exportHref('csv'), download: '', text: 'Findings as CSV'})),
        el('li', null, el('a', {id: 'vulns-export-pdf', href: exportHref('pdf'), download: '', text: 'Report as PDF'})),
        el('li', null, el('a', {href: '/api/vulns/sbom?format=cyclonedx', download: '', text: 'SBOM as CycloneDX 1.6'})),
        el('li', null, el('a', {href: '/api/vulns/sbom?format=spdx', download: '', text: 'SBOM as SPDX 2.3'}))));
    var upload = K.button('Upload advisories', openUpload);
    upload.id = 'vulns-upload';
    clear(frame.head).appendChild(K.pageHeader('Vulnerabilities',
      'The engine, the web interface, the collectors, ClickHouse, Vector and the host\u2019s packages, checked against the OSV advisory database.',
      [menu, upload, checkButton]));
  }

  function drawLine() {
    var box = clear(frame.line);
    if (!data) return;
    var c = data.check || {};
    var p = data.progress;
    if (p && p.state === 'running') {
      var total = p.total || 0, done = p.done || 0;
      var fill = el('span', {class: 'vl-progress-fill'});
      fill.style.width = (total ? Math.min(100, done / total * 100) : 0).toFixed(1) + '%';
      box.appendChild(el('div', {class: 'vl-checkline vl-running', id: 'vulns-progress'},
        el('strong', {text: 'Checking: ' + (PHASE[p.phase] || p.phase || '')}),
        el('span', {text: total ? O.fmt.num(done) + ' of ' + O.fmt.num(total) + ' done' : ''}),
        el('span', {class: 'vl-progress', role: 'progressbar', 'aria-label': 'Check progress', 'aria-valuemin': '0',
          'aria-valuemax': String(total), 'aria-valuenow': String(done)}, fill),
        el('span', {class: 'muted', text: 'started ' + (p.by ? 'by ' + p.by + ' ' : '') + O.fmt.time(p.started)})));
      return;
    }
    if (c.state === 'never' || (c.state === 'failed' && !set(c.at))) {
      box.appendChild(el('div', {class: 'section vl-notchecked', id: 'vulns-not-checked'},
        el('h2', {text: 'Not checked'}), el('p', {text: c.text || ''}),
        c.error ? el('p', {class: 'state-error', text: c.error}) : null,
        el('p', {class: 'muted', text: offline()
          ? 'This host is offline: upload an advisory file to check it against.'
          : 'A check sends the names and versions of the components to the OSV API; nothing else leaves the host.'}),
        el('div', {class: 'vl-actions'}, offline() ? null : K.button('Check now', checkNow, {kind: 'primary'}),
          K.button('Upload advisories', openUpload))));
      return;
    }
    var word = c.state === 'current' ? (c.source === 'upload' ? 'Checked offline' : 'Checked')
      : c.state === 'stale' ? 'Out of date' : 'Last check failed';
    var parts = [el('strong', {text: word})];
    if (c.state === 'current') parts.push(el('span', {text: O.fmt.time(c.at)}));
    else parts.push(el('span', {text: c.text || ''}));
    parts.push(el('span', {text: O.fmt.num(data.checked_components || 0) + ' of ' + plural(data.components || 0, 'component', 'components') + ' checked'}));
    if (c.source === 'upload') parts.push(el('span', {text: 'advisories as of ' + day(c.as_of || c.at)}));
    else if (c.source) parts.push(el('span', {text: 'from ' + noScheme(c.source)}));
    if (!c.offline && set(c.next)) parts.push(el('span', {text: 'next check ' + O.fmt.time(c.next)}));
    if (c.offline) parts.push(el('span', {class: 'vl-tag', text: 'offline'}));
    if (c.error && c.state !== 'failed') parts.push(el('span', {class: 'state-error', text: 'last try failed: ' + c.error}));
    else if (c.error) parts.push(el('span', {class: 'state-error', text: c.error}));
    box.appendChild(el('div', {class: 'vl-checkline vl-' + (c.state || 'current'), id: 'vulns-checkline'}, parts));
  }

  function drawTabs() {
    var s = (data && data.summary) || {};
    var open = s.open || {};
    var counts = {findings: s.unaddressed || 0, components: (data && data.components) || 0,
      register: (s.accepted || 0) + (s.mitigated || 0) + (s.recheck || 0)};
    var hot = (open.critical || 0) + (open.high || 0) > 0;
    clear(frame.tabs).appendChild(el('ul', null, VIEWS.map(function (v) {
      var n = counts[v[0]];
      return el('li', null, el('a', {href: v[1], 'aria-current': v[0] === view ? 'page' : null, 'data-view': v[0]}, v[2],
        n ? el('span', {class: 'vl-count' + (v[0] === 'findings' && hot ? ' vl-hot' : ''), text: O.fmt.num(n)}) : null));
    })));
  }

  function drawAll() {
    drawHead();
    drawLine();
    drawTabs();
    drawView();
  }

  // ---- reading ----
  // GET /api/vulns; a check that ended since the last read gives its notice.
  function load() {
    return api('/api/vulns').then(function (a) {
      if (!a.ok) return {failed: sentence(a)};
      var before = wasRunning;
      data = a.body || {};
      wasRunning = running();
      if (before && !wasRunning) checkEnded();
      return {ok: true, ended: before && !wasRunning};
    }, function () { return {failed: 'the engine did not answer'}; });
  }
  function checkEnded() {
    historyAnswer = null;
    var p = data.progress || {};
    if (p.state === 'failed' || p.error) {
      notify('The check failed: ' + (p.error || 'no reason was given'), true);
      return;
    }
    var s = data.summary || {}, open = s.open || {};
    notify('The check is done: ' + plural(s.unaddressed || 0, 'finding needs', 'findings need') + ' attention (' +
      O.fmt.num(open.critical || 0) + ' critical, ' + O.fmt.num(open.high || 0) + ' high).');
  }
  // Entering a view: read, then draw unless another view came meanwhile.
  function enter() {
    var mine = ++drawn;
    clear(frame.notice);
    drawTabs();
    frame.body.removeAttribute('data-view');
    if (!data) clear(frame.body).appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    load().then(function (r) {
      if (mine !== drawn) return;
      if (r.failed) {
        drawTabs();
        clear(frame.body).appendChild(banner('The vulnerabilities did not load', r.failed));
        return;
      }
      drawAll();
      if (panelKey) openPanel(panelKey);
    });
  }
  function refresh(redraw) {
    var mine = drawn;
    return load().then(function (r) {
      if (mine !== drawn || !frame) return r;
      if (r.failed) { notify('The vulnerabilities did not load: ' + r.failed, true); return r; }
      drawHead();
      drawLine();
      drawTabs();
      if (redraw || r.ended) {
        if (view !== 'settings') drawView();
        if (panelKey) openPanel(panelKey);
      }
      return r;
    });
  }

  // ---- the timer ----
  function startTimer() {
    if (timer) return;
    ticks = 0;
    timer = setInterval(tick, 3000);
  }
  function tick() {
    if (!frame || document.hidden || frame.root.offsetParent === null) return;
    ticks++;
    if (reading) return;
    if (!running() && ticks % 20 !== 0) return;
    reading = true;
    // Marked on the page, so that a watcher can tell a tick's read is over.
    var root = frame.root;
    root.setAttribute('data-reading', '');
    var over = function () { reading = false; root.removeAttribute('data-reading'); };
    refresh(false).then(over, over);
  }

  function checkNow() {
    api('/api/vulns/check', {body: {}}).then(function (a) {
      if (a.status === 409) { refresh(false); return; }
      if (!a.ok) { notify('The check did not start: ' + sentence(a), true); return; }
      if (a.body && a.body.progress) data.progress = a.body.progress;
      wasRunning = true;
      drawHead();
      drawLine();
    }, function () { notify('The check did not start: the engine did not answer', true); });
  }

  // ---- views ----
  function drawView() {
    var body = clear(frame.body);
    // Which view the body holds (none while a new one loads).
    body.setAttribute('data-view', view);
    if (view === 'findings') drawFindings(body);
    else if (view === 'components') drawComponents(body);
    else if (view === 'register') drawRegister(body);
    else if (view === 'history') drawHistory(body);
    else if (view === 'settings') drawSettings(body);
    else drawOverview(body);
  }

  function explanation() {
    return el('div', {class: 'section vl-explain', id: 'vulns-explain'},
      el('h2', {text: 'What a check does'}),
      el('p', {text: 'A check lists the components of this platform \u2014 the engine and the libraries built into it, the ' +
        'web interface\u2019s scripts, the collector builds, ClickHouse, Vector and the host\u2019s packages \u2014 and looks up ' +
        'the advisories that concern their versions. Each finding says whether the vulnerable code can run here, how to ' +
        'patch it, and lets you accept the risk or record a mitigation.'}),
      el('p', {class: 'muted', text: offline()
        ? 'This host is offline: download an advisory file on a connected machine and upload it here.'
        : 'Only component names and versions are sent to the OSV API.'}),
      el('div', {class: 'vl-actions'}, offline() ? null : K.button('Check now', checkNow, {kind: 'primary'}),
        K.button('Upload advisories', openUpload), el('a', {class: 'btn', href: '#vulns/components', text: 'See the components'})));
  }

  function go(hash, f) {
    if (f) { filters = freshFilters(); f(filters); }
    location.hash = hash;
  }

  function figure(id, title, value, detail, onclick, extra) {
    return el('a', {class: 'card vl-figure', id: id, href: '#vulns/findings', onclick: function (ev) { ev.preventDefault(); onclick(); }},
      el('div', {class: 'card-title', text: title}), el('div', {class: 'card-value', text: O.fmt.num(value)}),
      detail ? el('div', {class: 'muted', text: detail}) : null, extra || null);
  }
  function sevBar(counts, total) {
    var bar = el('div', {class: 'vl-mix', role: 'img', 'aria-label': SEVERITIES.map(function (s) { return SEVERITY[s] + ' ' + (counts[s] || 0); }).join(', ')});
    SEVERITIES.forEach(function (s) {
      if (!counts[s]) return;
      var seg = el('span', {class: 'vl-fill-' + s});
      seg.style.width = (counts[s] / (total || 1) * 100).toFixed(2) + '%';
      bar.appendChild(seg);
    });
    return bar;
  }

  function drawOverview(body) {
    if (neverChecked()) { body.appendChild(explanation()); return; }
    var s = data.summary || {}, open = s.open || {};
    var all = findings();
    var kevCritical = all.filter(function (f) { return f.severity === 'critical' && f.kev && unaddressed(f); }).length;
    var decided = (s.accepted || 0) + (s.mitigated || 0);
    var decisionDetail = s.recheck ? plural(s.recheck, 'due for a re-check', 'due for a re-check')
      : s.next_expiry && set(s.next_expiry.expires) ? 'next expiry ' + day(s.next_expiry.expires) : '';
    body.appendChild(el('div', {class: 'cards vl-figures'},
      figure('vulns-fig-attention', 'Need attention', s.unaddressed || 0, null, function () { go('#vulns/findings', function () {}); },
        sevBar(open, s.unaddressed)),
      figure('vulns-fig-critical', 'Critical', open.critical || 0, plural(kevCritical, 'known to be exploited', 'known to be exploited'),
        function () { go('#vulns/findings', function (f) { f.severities = ['critical']; }); }),
      figure('vulns-fig-high', 'High', open.high || 0, null, function () { go('#vulns/findings', function (f) { f.severities = ['high']; }); }),
      figure('vulns-fig-linked', 'Code that can run', s.linked || 0, 'called, in the binary or a linked package',
        function () { go('#vulns/findings', function (f) { f.reach = 'can-run'; }); }),
      figure('vulns-fig-patchable', 'Patchable now', s.patchable || 0, null, function () { go('#vulns/findings', function () {}); }),
      el('a', {class: 'card vl-figure', id: 'vulns-fig-decisions', href: '#vulns/register'},
        el('div', {class: 'card-title', text: 'Decisions'}), el('div', {class: 'card-value', text: O.fmt.num(decided)}),
        decisionDetail ? el('div', {class: 'muted', text: decisionDetail}) : null)));

    var cells = SEVERITIES.map(function (sev) {
      var n = open[sev] || 0;
      var fill = el('span', {class: 'vl-fill-' + sev});
      fill.style.width = n ? Math.max(4, n / (s.unaddressed || 1) * 100).toFixed(1) + '%' : '0';
      return el('div', {class: 'vl-sevcell', 'data-severity': sev}, sevChip(sev), el('div', {class: 'vl-sevnum', text: O.fmt.num(n)}),
        el('div', {class: 'vl-track'}, fill));
    });
    var statusLine = ['open', 'recheck', 'accepted', 'mitigated', 'fixed'].map(function (k) {
      var n = k === 'open' ? all.filter(function (f) { return f.status === 'open'; }).length : (s[k] || 0);
      return STATUS[k] + ' ' + O.fmt.num(n);
    }).join(' \u00b7 ');
    body.appendChild(K.section('By severity', [el('div', {class: 'vl-sevcells'}, cells), el('p', {class: 'muted', text: statusLine})]));

    var first = all.filter(unaddressed).slice(0, 6);
    body.appendChild(K.section('Needs attention first', first.length ? el('ul', {class: 'vl-first'}, first.map(function (f) {
      return el('li', null, el('a', {href: findingHref(f.key)}, sevChip(f.severity, f.score),
        el('strong', {text: f.advisory}), f.kev ? kevMark() : null,
        el('span', {text: display(f.component) + ' ' + version(f.component && f.component.version)}),
        el('span', {class: 'muted vl-summary', text: f.summary || ''}),
        el('span', {class: 'vl-fix', text: f.fixed ? 'fixed in ' + version(f.fixed) : 'no fix yet'})));
    })) : el('p', {class: 'muted', text: 'Nothing needs attention.'})));

    var byPart = s.by_part || {}, comps = data.parts || {};
    var most = Math.max.apply(null, [1].concat(PARTS.map(function (p) { return byPart[p] || 0; })));
    body.appendChild(K.section('Where they are', el('ul', {class: 'vl-parts'}, PARTS.map(function (p) {
      var fill = el('span', {class: 'vl-fill-part'});
      fill.style.width = ((byPart[p] || 0) / most * 100).toFixed(1) + '%';
      return el('li', null, el('span', {class: 'vl-part-name', text: PART[p]}), el('span', {class: 'vl-track'}, fill),
        el('span', {text: plural(byPart[p] || 0, 'finding', 'findings')}),
        el('span', {class: 'muted', text: plural(comps[p] || 0, 'component', 'components')}));
    }))));

    var oldest = s.oldest;
    var accepted = all.filter(function (f) { return f.status === 'accepted' && f.decision; })
      .sort(function (a, b) { return String(a.decision.expires).localeCompare(String(b.decision.expires)); }).slice(0, 4);
    body.appendChild(K.section('Oldest unaddressed', [
      oldest ? el('p', {id: 'vulns-oldest'}, el('strong', {text: plural(Math.max(0, -daysLeft(oldest.first_seen)), 'day', 'days')}), ' ',
        sevChip(oldest.severity), ' ', el('a', {href: findingHref(oldest.key), text: oldest.advisory}),
        el('span', {class: 'muted', text: ' first seen ' + day(oldest.first_seen)})) : el('p', {class: 'muted', text: 'None.'}),
      accepted.length ? el('h3', {text: 'Accepted risks by expiry'}) : null,
      accepted.length ? el('ul', {class: 'vl-expiring'}, accepted.map(function (f) {
        var left = daysLeft(f.decision.expires);
        return el('li', {class: left <= 7 ? 'vl-soon' : ''}, el('a', {href: findingHref(f.key), text: f.advisory}),
          el('span', {text: ' ' + (f.decision.owner || '')}), el('span', {class: 'vl-left', text: ' ' + plural(left, 'day', 'days') + ' left'}));
      })) : null]));
  }

  // ---- findings ----
  function matches(f, ignoreSeverity) {
    if (filters.status === 'active' ? f.status === 'fixed' : filters.status !== 'all' && f.status !== filters.status) return false;
    if (!ignoreSeverity && filters.severities.length && filters.severities.indexOf(f.severity) < 0) return false;
    var c = f.component || {};
    if (filters.part && c.part !== filters.part) return false;
    if (filters.reach && (filters.reach === 'can-run' ? !canRun(f.reach) : f.reach !== filters.reach)) return false;
    if (filters.kev && !f.kev) return false;
    if (filters.q) {
      var hay = [f.advisory, f.cve, f.summary, c.name, display(c), c.version].concat(f.aliases || []).join('\n').toLowerCase();
      if (hay.indexOf(filters.q) < 0) return false;
    }
    return true;
  }

  function drawFindings(body) {
    if (neverChecked()) { body.appendChild(explanation()); return; }
    var search = el('input', {type: 'search', id: 'vulns-search', value: filters.q, placeholder: 'Advisory, component, version...',
      'aria-label': 'Search the findings', 'aria-keyshortcuts': '/'});
    var list = el('div', {class: 'vl-list'});
    var chips = el('div', {class: 'vl-chips', role: 'group', 'aria-label': 'Severities'});
    var clearButton = K.button('Clear filters', function () { filters = freshFilters(); drawView(); drawHead(); });
    clearButton.id = 'vulns-clear';
    var status = K.choice(STATUS_CHOICES, filters.status);
    status.id = 'vulns-status';
    var part = K.choice([['', 'Any part']].concat(PARTS.map(function (p) { return [p, PART[p]]; })), filters.part);
    part.id = 'vulns-part';
    var reach = K.choice([['', 'Any'], ['can-run', 'Can run']].concat(Object.keys(REACH).map(function (r) { return [r, REACH[r][0]]; })), filters.reach);
    reach.id = 'vulns-reach';
    var kev = K.toggle(filters.kev, 'Known exploited only');
    kev.querySelector('input').id = 'vulns-kev';
    function changed() {
      filters.q = search.value.trim().toLowerCase();
      filters.status = status.value;
      filters.part = part.value;
      filters.reach = reach.value;
      filters.kev = kev.querySelector('input').checked;
      drawList();
      drawHead();
    }
    search.addEventListener('input', changed);
    [status, part, reach, kev.querySelector('input')].forEach(function (n) { n.addEventListener('change', changed); });
    body.appendChild(el('div', {class: 'vl-filters'}, K.field('Search', search), K.field('Status', status), K.field('Part', part),
      K.field('Code reach', reach), kev));
    body.appendChild(el('div', {class: 'vl-chiprow'}, chips, clearButton));
    body.appendChild(list);
    function drawList() {
      clearButton.hidden = !filtersSet();
      var counts = {};
      findings().forEach(function (f) { if (matches(f, true)) counts[f.severity] = (counts[f.severity] || 0) + 1; });
      clear(chips).appendChild(el('span', {class: 'vl-chips-inner'}, SEVERITIES.map(function (sev) {
        var on = filters.severities.indexOf(sev) >= 0;
        return el('button', {type: 'button', class: 'vl-chip', 'aria-pressed': String(on), 'data-severity': sev, onclick: function () {
          if (on) filters.severities = filters.severities.filter(function (x) { return x !== sev; });
          else filters.severities = filters.severities.concat([sev]);
          drawList();
          drawHead();
        }}, sevChip(sev), el('span', {class: 'vl-chip-n', text: O.fmt.num(counts[sev] || 0)}));
      })));
      var shown = findings().filter(function (f) { return matches(f, false); });
      clear(list).appendChild(findingsTable(shown));
      list.appendChild(el('p', {class: 'muted', id: 'vulns-shown', text: plural(shown.length, 'finding', 'findings') + ' shown of ' + O.fmt.num(findings().length)}));
    }
    drawList();
  }

  function openRow(ev) {
    var tr = ev.target.closest('tr[data-key]');
    if (!tr || ev.target.closest('a')) return;
    if (ev.type === 'keydown' && ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    location.hash = findingHref(tr.getAttribute('data-key'));
  }

  function findingsTable(list) {
    var rows = list.map(function (f) {
      var c = f.component || {};
      var patched = f.patch && (f.patch.kind === 'upgrade' || f.patch.kind === 'package');
      var reach = REACH[f.reach] || REACH.unknown;
      return el('tr', {'data-key': f.key, tabindex: '0', class: f.status === 'fixed' ? 'vl-fixed' : null},
        el('td', null, sevChip(f.severity, f.score)),
        el('td', null, el('div', null, el('a', {href: findingHref(f.key), text: f.advisory}),
          f.cve && f.cve !== f.advisory ? el('span', {class: 'muted', text: ' ' + f.cve}) : null, f.kev ? kevMark() : null),
          f.summary ? el('div', {class: 'muted vl-summary', text: f.summary}) : null),
        el('td', null, el('div', {text: display(c)}), el('div', {class: 'muted', text: PART[c.part] || c.part || ''})),
        el('td', {text: version(c.version)}),
        el('td', {class: patched ? 'vl-patch' : null, title: patched ? f.patch.text : null},
          f.fixed ? version(f.fixed) : el('span', {class: 'muted', text: 'none yet'}), patched ? el('span', {class: 'vl-patchmark', text: ' patch'}) : null),
        el('td', {title: reach[1], text: reach[0]}),
        el('td', {text: statusLabel(f)}),
        el('td', {text: day(f.first_seen)}));
    });
    var t = el('table', {class: 'grid vl-table', id: 'vulns-table'},
      el('thead', null, el('tr', null, ['Severity', 'Advisory', 'Component', 'Installed', 'Fixed in', 'Reach', 'Status', 'First seen']
        .map(function (h) { return el('th', {scope: 'col', text: h}); }))),
      el('tbody', null, rows));
    t.addEventListener('click', openRow);
    t.addEventListener('keydown', openRow);
    return t;
  }

  // ---- the finding's panel ----
  function closePanel() {
    panelKey = null;
    form = null;
    clear(frame.panel);
    if (/^#vulns\/finding\//.test(location.hash)) location.hash = '#vulns/findings';
  }

  function openPanel(key) {
    var mine = drawn;
    var token = {};
    frame.panel.token = token;
    api('/api/vulns/finding?key=' + encodeURIComponent(key)).then(function (a) {
      if (mine !== drawn || frame.panel.token !== token || panelKey !== key) return;
      if (!a.ok) { drawPanel(key, null, sentence(a)); return; }
      drawPanel(key, a.body, null);
    }, function () { if (panelKey === key) drawPanel(key, null, 'the engine did not answer'); });
  }

  function drawPanel(key, answer, failed) {
    var host = clear(frame.panel);
    var title = el('h2', {id: 'vulns-panel-title'});
    var closer = el('button', {type: 'button', class: 'btn-plain vl-close', 'aria-label': 'Close', text: '\u00d7', onclick: closePanel});
    var box = el('aside', {class: 'vl-panel', id: 'vulns-panel', role: 'dialog', 'aria-labelledby': 'vulns-panel-title', tabindex: '-1'});
    var back = el('div', {class: 'vl-panel-back', onclick: closePanel});
    host.appendChild(back);
    host.appendChild(box);
    if (failed) {
      title.textContent = 'Finding';
      box.appendChild(el('div', {class: 'vl-panel-head'}, title, closer));
      box.appendChild(banner('The finding did not load', failed));
      return;
    }
    var f = answer.finding || {};
    var c = f.component || {};
    title.textContent = f.advisory + (f.summary ? ': ' + f.summary : '');
    var ids = [f.cve].concat(f.aliases || []).filter(function (x, i, all) { return x && x !== f.advisory && all.indexOf(x) === i; }).slice(0, 4);
    box.appendChild(el('div', {class: 'vl-panel-head'}, el('div', null,
      el('div', {class: 'vl-marks'}, sevChip(f.severity, f.score), el('span', {class: 'vl-status vl-status-' + f.status, text: statusLabel(f)}),
        f.kev ? el('span', {class: 'vl-kev', text: 'Exploited in the wild'}) : null),
      title, ids.length ? el('p', {class: 'muted', text: ids.join(' \u00b7 ')}) : null), closer));

    var reach = REACH[f.reach] || REACH.unknown;
    var exploit = f.kev ? 'Known to be exploited (on the catalog)'
      : f.epss ? 'EPSS ' + (f.epss * 100).toFixed(1) + '% (percentile ' + Math.round((f.epss_percentile || 0) * 100) + ')' +
        (f.epss_date ? ', scores of ' + f.epss_date : '') : 'No score';
    box.appendChild(K.section('Facts', K.kvGrid([
      ['Component', el('span', {text: (PART[c.part] || c.part || '') + ': ' + display(c)})],
      ['Installed', el('span', {text: version(c.version) + ((c.used_by || []).length ? ', runs in ' + c.used_by.join(', ') : '')})],
      ['Fixed in', el('span', {text: f.fixed ? version(f.fixed) : 'The advisory names no fixed version.'})],
      ['Score', el('span', {text: f.score ? Number(f.score).toFixed(1) + ' out of 10' + (f.score_source ? ' (' + f.score_source + ')' : '') +
        (f.vector ? ' ' + f.vector : '') : 'Not rated'})],
      ['Reach', el('span', null, el('strong', {text: reach[0]}), ' ' + reach[1],
        (f.symbols || []).length ? el('span', {class: 'vl-symbols'}, (f.symbols || []).slice(0, 3).map(function (s) { return el('code', {text: s}); })) : null)],
      ['Exploitability', el('span', {text: exploit})],
      ['Published', el('span', {text: day(f.published) + (set(f.modified) ? ', modified ' + day(f.modified) : '')})],
      ['First seen', el('span', {text: day(f.first_seen)})],
      set(f.resolved_at) ? ['Fixed', el('span', {text: day(f.resolved_at)})] : ['Last seen', el('span', {text: day(f.last_seen)})]
    ])));
    box.appendChild(K.section('What this means', el('p', {text: f.plain || ''})));
    box.appendChild(K.section('What to do', whatToDo(f)));

    var refs = (f.references || []).slice(0, 6);
    box.appendChild(K.section('The advisory', [
      f.link ? el('p', null, outsideLink(f.link, 'The advisory\u2019s page')) : null,
      refs.length ? el('ul', {class: 'vl-refs'}, refs.map(function (r) {
        return el('li', null, el('span', {class: 'muted', text: (r.type || 'WEB') + ' '}), outsideLink(r.url, noScheme(r.url)));
      })) : null,
      f.details ? el('details', {class: 'vl-details'}, el('summary', {text: 'The advisory\u2019s own text'}), el('pre', {text: f.details})) : null,
      el('p', {class: 'muted', text: f.matched === 'local' ? 'Matched here against the ranges of an uploaded advisory file.'
        : 'Reported by the OSV API for this version.'})]));
    var events = (answer.timeline || []).map(function (e) {
      return {time: e.at, text: (ACTION[e.action] || e.action) + (e.by ? ' by ' + e.by : '') + (e.text ? ': ' + e.text : '')};
    });
    box.appendChild(K.section('Timeline', events.length ? K.timeline(events) : el('p', {class: 'muted', text: 'Nothing yet.'})));
    if (!box.contains(document.activeElement)) box.focus();
  }

  function whatToDo(f) {
    if (f.status === 'fixed') return el('p', {text: 'No longer found since ' + day(f.resolved_at) + '.'});
    var p = f.patch || {};
    var out = [];
    var head = p.kind === 'upgrade' || p.kind === 'package' ? 'A patch is available' : p.kind === 'release' ? 'A newer release exists'
      : 'No fix is available yet';
    out.push(el('h3', {text: head}), el('p', {text: p.text || ''}));
    if (p.command) out.push(K.copyCommand(p.command));
    if (p.kind === 'upgrade' || p.kind === 'release') {
      if (data.can_upgrade) {
        out.push(el('div', {class: 'vl-actions'}, K.button('Upgrade' + (p.version ? ' to ' + version(p.version) : ''), function () {
          var flow = window.OrvanelUpgrade && window.OrvanelUpgrade.patchFlow;
          if (flow) flow(p.version); else location.hash = '#settings/upgrade';
        }, {kind: 'primary'}), el('a', {href: '#settings/upgrade', text: 'The Upgrade page'})));
      } else {
        out.push(el('p', {class: 'muted', text: 'An account with the capability upgrades.run can upgrade.'}));
      }
    }
    var d = f.decision;
    if (d) out.push(decisionCard(f, d));
    var formHost = el('div', {class: 'vl-form-host'});
    var acceptWord = d && d.kind === 'accept' ? 'Change the acceptance' : 'Accept the risk';
    var mitigateWord = d && d.kind === 'mitigate' ? 'Change the mitigation' : 'Record a mitigation';
    var a = K.button(acceptWord, function () { drawForm(formHost, f, 'accept'); });
    a.id = 'vulns-accept';
    var m = K.button(mitigateWord, function () { drawForm(formHost, f, 'mitigate'); });
    m.id = 'vulns-mitigate';
    out.push(el('div', {class: 'vl-actions'}, a, m), formHost);
    if (form && form.key === f.key) drawForm(formHost, f, form.kind, true);
    if (data.inbox) out.push(inboxLine(f));
    return out;
  }

  function decisionCard(f, d) {
    var until = d.kind === 'accept' ? d.expires : d.recheck;
    var left = set(until) ? daysLeft(until) : null;
    var expired = f.returned || (left !== null && left < 0);
    var bar = null;
    if (d.kind === 'accept' && set(d.at) && set(d.expires)) {
      var from = new Date(d.at).getTime(), to = new Date(d.expires).getTime();
      var share = Math.max(0, Math.min(1, (Date.now() - from) / Math.max(1, to - from)));
      var fill = el('span', {class: 'vl-progress-fill'});
      fill.style.width = (share * 100).toFixed(1) + '%';
      bar = el('span', {class: 'vl-progress', role: 'progressbar', 'aria-label': 'Share of the acceptance elapsed',
        'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.round(share * 100))}, fill);
    }
    var withdraw = K.button('Withdraw', function () { confirmWithdraw(f); }, {kind: 'danger'});
    withdraw.id = 'vulns-withdraw';
    return el('div', {class: 'card vl-decision' + (expired ? ' vl-expired' : ''), id: 'vulns-decision'},
      el('div', {class: 'card-title', text: d.kind === 'accept' ? (expired ? 'Acceptance expired' : 'Risk accepted') : 'Mitigation recorded'}),
      el('p', {text: d.reason || ''}),
      el('p', {class: 'muted', text: 'Owner ' + (d.owner || '') + ' \u00b7 recorded by ' + (d.by || '') + ' on ' + day(d.at)}),
      set(until) ? el('p', {class: 'vl-until', text: (d.kind === 'accept' ? 'Until ' : 'Re-check on ') + day(until) + ' (' +
        (left < 0 ? (d.kind === 'accept' ? 'expired' : 'due') : plural(left, 'day', 'days') + ' left') + ')'}) : null,
      bar, el('div', {class: 'vl-actions'}, withdraw));
  }

  function confirmWithdraw(f) {
    var dlg;
    var error = el('p', {class: 'field-help error', role: 'alert'});
    var go = K.button('Withdraw the decision', function () {
      go.disabled = true;
      api('/api/vulns/reopen', {body: {key: f.key}}).then(function (a) {
        go.disabled = false;
        if (!a.ok) { error.textContent = 'The decision was not withdrawn: ' + sentence(a); return; }
        dlg.close();
        notify('The decision on ' + f.advisory + ' is withdrawn; the finding is open again.');
        refresh(true);
      }, function () { go.disabled = false; error.textContent = 'The decision was not withdrawn: the engine did not answer'; });
    }, {kind: 'danger'});
    go.id = 'vulns-withdraw-confirm';
    dlg = K.dialog({title: 'Withdraw the decision?', line: f.advisory + ' counts as open again and can alert.',
      body: [error, el('div', {class: 'vl-actions'}, go, K.button('Keep it', function () { dlg.close(); }))]});
  }

  function inboxLine(f) {
    var item = f.inbox;
    var out = el('p', {class: 'vl-inbox', id: 'vulns-inbox'});
    var error = el('span', {class: 'state-error', role: 'alert'});
    if (item) {
      out.appendChild(document.createTextNode('In the inbox as '));
      out.appendChild(data.can_inbox ? el('a', {href: '#inbox/' + item, text: 'item ' + item}) : el('span', {text: 'item ' + item}));
      out.appendChild(document.createTextNode(' '));
    }
    var b = K.button(item ? 'File it again' : 'File in the inbox', function () {
      b.disabled = true;
      api('/api/vulns/inbox', {body: {key: f.key}}).then(function (a) {
        b.disabled = false;
        if (!a.ok) { error.textContent = 'Not filed: ' + sentence(a); return; }
        notify(f.advisory + ' is in the inbox as item ' + a.body.item + '.');
        refresh(true);
      }, function () { b.disabled = false; error.textContent = 'Not filed: the engine did not answer'; });
    });
    out.appendChild(b);
    out.appendChild(error);
    return out;
  }

  // ---- the decision form ----
  function drawForm(host, f, kind, keep) {
    var d = f.decision;
    if (!keep || !form || form.key !== f.key || form.kind !== kind) {
      form = {key: f.key, kind: kind, reason: d && d.kind === kind ? d.reason || '' : '',
        owner: d && d.kind === kind && d.owner ? d.owner : ((O.me && O.me.name) || ''),
        date: d && d.kind === kind ? day(kind === 'accept' ? d.expires : d.recheck) : '', preview: null, error: ''};
    }
    var accept = kind === 'accept';
    var reason = el('textarea', {id: 'vulns-reason', rows: '3', maxlength: '4000'});
    reason.value = form.reason;
    var owner = el('input', {type: 'text', id: 'vulns-owner', value: form.owner, autocomplete: 'off'});
    var date = el('input', {type: 'date', id: 'vulns-date', value: form.date, min: daysAhead(1), max: accept ? daysAhead(366) : null});
    var quick = accept ? [[30, '30 days'], [90, '90 days'], [180, '180 days'], [365, 'A year']]
      : [[14, '2 weeks'], [30, '30 days'], [90, '90 days']];
    var error = el('p', {class: 'field-help error', role: 'alert', id: 'vulns-form-error', text: form.error});
    var previewBox = el('div', {class: 'vl-preview', id: 'vulns-preview'});
    var submit = K.button('Preview', send, {kind: 'primary'});
    submit.id = 'vulns-submit';
    function edited() {
      form.reason = reason.value;
      form.owner = owner.value;
      form.date = date.value;
      form.preview = null;
      form.error = '';
      paint();
    }
    function paint() {
      error.textContent = form.error;
      clear(previewBox);
      if (form.preview) {
        previewBox.appendChild(el('h4', {text: 'When you confirm'}));
        previewBox.appendChild(el('ul', null, form.preview.map(function (l) { return el('li', {text: l}); })));
      }
      submit.lastChild.textContent = form.preview ? (accept ? 'Confirm: accept the risk' : 'Confirm: record it') : 'Preview';
    }
    [reason, owner, date].forEach(function (n) { n.addEventListener('input', edited); n.addEventListener('change', edited); });
    function send() {
      var confirming = !!form.preview;
      var body = {key: f.key, kind: kind, reason: form.reason, owner: form.owner, preview: !confirming};
      body[accept ? 'expires' : 'recheck'] = form.date;
      submit.disabled = true;
      api('/api/vulns/decision', {body: body}).then(function (a) {
        submit.disabled = false;
        if (!a.ok) { form.error = sentence(a); form.preview = null; paint(); return; }
        if (!confirming) { form.preview = (a.body && a.body.preview) || []; paint(); return; }
        var until = form.date;
        form = null;
        clear(host);
        notify((accept ? 'The risk is accepted until ' + until + '.' : 'The mitigation is recorded.') +
          ' It is in the audit log and the configuration history.');
        refresh(true);
      }, function () { submit.disabled = false; form.error = 'the engine did not answer'; paint(); });
    }
    clear(host).appendChild(el('form', {class: 'vl-form', id: 'vulns-form', onsubmit: function (ev) { ev.preventDefault(); send(); }},
      el('h3', {text: accept ? 'Accept the risk' : 'Record a mitigation'}),
      K.field('Reason', reason, 'Up to 4,000 characters: why this is acceptable, or what mitigates it.'),
      K.field('Owner', owner, 'The account that answers for it.'),
      K.field(accept ? 'Accepted until' : 'Re-check on', date, accept ? 'From tomorrow up to 366 days ahead.' : 'Optional, from tomorrow.'),
      el('div', {class: 'vl-quick', role: 'group', 'aria-label': 'Quick dates'}, quick.map(function (q) {
        return K.button(q[1], function () { date.value = daysAhead(q[0]); edited(); });
      })),
      error, previewBox,
      el('div', {class: 'vl-actions'}, submit, K.button('Cancel', function () { form = null; clear(host); }))));
    paint();
    if (!keep) reason.focus();
  }

  // ---- components ----
  function drawComponents(body) {
    var mine = drawn;
    var host = el('div');
    body.appendChild(host);
    if (components) { paint(); return; }
    host.appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    api('/api/vulns/components').then(function (a) {
      if (mine !== drawn || view !== 'components') return;
      if (!a.ok) { clear(host).appendChild(banner('The components did not load', sentence(a))); return; }
      components = a.body || {};
      paint();
    }, function () { if (mine === drawn) clear(host).appendChild(banner('The components did not load', 'the engine did not answer')); });
    function paint() {
      clear(host);
      var list = components.components || [];
      var q = el('input', {type: 'search', id: 'vulns-comp-filter', placeholder: 'Name or version', 'aria-label': 'Filter the components'});
      var tables = el('div');
      host.appendChild(el('div', {class: 'vl-filters'}, K.field('Filter', q),
        el('p', {class: 'muted', text: plural(list.length, 'component', 'components') + ', ' +
          O.fmt.num(list.filter(function (c) { return c.ecosystem; }).length) + ' checked'}),
        el('div', {class: 'vl-actions'}, el('a', {class: 'btn', href: '/api/vulns/sbom?format=cyclonedx', download: '', text: 'CycloneDX 1.6'}),
          el('a', {class: 'btn', href: '/api/vulns/sbom?format=spdx', download: '', text: 'SPDX 2.3'}))));
      if ((components.warnings || []).length) {
        host.appendChild(el('div', {class: 'callout state-warn', role: 'status'}, K.icon('warn'),
          el('ul', {class: 'vl-warnings'}, components.warnings.map(function (w) { return el('li', {text: w}); }))));
      }
      if (components.nodes) host.appendChild(nodesTable(components.nodes));
      host.appendChild(tables);
      host.appendChild(el('p', {class: 'muted vl-footer'}, 'Each release carries its SBOM as ', el('code', {text: 'orvanel-sbom.cdx.json'}),
        '; ', el('code', {text: 'orvanel sbom --host'}), ' writes this host\u2019s. Reach comes from ' +
        (components.call_graph ? 'the release\u2019s call graph.' : 'the function tables of the binaries.')));
      function draw() {
        var needle = q.value.trim().toLowerCase();
        clear(tables);
        PARTS.concat(list.map(function (c) { return c.part; }).filter(function (p, i, all) { return PARTS.indexOf(p) < 0 && all.indexOf(p) === i; }))
          .forEach(function (p) {
            var rows = list.filter(function (c) {
              return c.part === p && (!needle || [c.name, c.version, display(c)].join('\n').toLowerCase().indexOf(needle) >= 0);
            });
            if (!rows.length) return;
            tables.appendChild(K.section(PART[p] || p, el('table', {class: 'grid vl-comps', 'data-part': p},
              el('thead', null, el('tr', null, ['Component', 'Version', 'Checked as', 'Read from', 'Runs in', 'Findings']
                .map(function (h) { return el('th', {scope: 'col', text: h}); }))),
              el('tbody', null, rows.map(function (c) {
                var n = findings().filter(function (f) { return f.status !== 'fixed' && f.component && f.component.name === c.name && f.component.part === c.part; }).length;
                return el('tr', null,
                  el('td', null, display(c), c.kind === 'application' ? el('span', {class: 'vl-tag', text: 'application'}) : null,
                    c.kind === 'os-package' ? el('span', {class: 'vl-tag', text: 'package'}) : null),
                  el('td', {text: version(c.version)}),
                  el('td', {text: c.ecosystem || 'not checked'}),
                  el('td', {text: c.source || ''}),
                  el('td', {text: (c.used_by || []).join(', ')}),
                  el('td', null, n ? el('a', {href: '#vulns/findings', text: O.fmt.num(n), onclick: function (ev) {
                    ev.preventDefault();
                    go('#vulns/findings', function (x) { x.q = String(c.name).toLowerCase(); x.part = c.part; });
                  }}) : '0'));
              })))));
          });
      }
      q.addEventListener('input', draw);
      draw();
    }
  }

  function nodesTable(nodes) {
    var engines = nodes.map(function (n) { return n.engine; }).filter(function (v, i, all) { return v && all.indexOf(v) === i; });
    return K.section('Nodes', [
      engines.length > 1 ? K.callout('warn', 'The nodes run ' + engines.length + ' engine versions: ' + engines.join(', ') + '.') : null,
      el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Node', 'Roles', 'Engine', 'ClickHouse', 'Vector', 'Recorded']
        .map(function (h) { return el('th', {scope: 'col', text: h}); }))),
      el('tbody', null, nodes.map(function (n) {
        return el('tr', null, el('td', null, n.name, n['this'] ? el('span', {class: 'vl-tag', text: 'this node'}) : null),
          el('td', {text: (n.roles || []).join(', ')}), el('td', {text: version(n.engine)}),
          el('td', {text: version(n.clickhouse)}), el('td', {text: version(n.vector)}),
          el('td', null, n.seen ? O.fmt.time(n.seen) : '', n.stale ? el('span', {class: 'vl-tag state-warn', text: 'not heard from'}) : null));
      })))]);
  }

  // ---- decisions ----
  function drawRegister(body) {
    var live = findings().filter(function (f) { return f.decision && f.status !== 'fixed'; });
    function table(kind, list, when) {
      if (!list.length) return el('p', {class: 'muted', text: kind === 'accept' ? 'No accepted risk.' : 'No mitigation.'});
      return el('table', {class: 'grid vl-register', 'data-kind': kind},
        el('thead', null, el('tr', null, ['Severity', 'Advisory', 'Owner', kind === 'accept' ? 'Until' : 'Re-check', 'Reason']
          .map(function (h) { return el('th', {scope: 'col', text: h}); }))),
        el('tbody', null, list.map(function (f) {
          var t = when(f.decision);
          var left = set(t) ? daysLeft(t) : null;
          var soon = left !== null && left <= 14;
          return el('tr', {'data-key': f.key}, el('td', null, sevChip(f.severity, f.score)),
            el('td', null, el('a', {href: findingHref(f.key), text: f.advisory}),
              el('div', {class: 'muted', text: display(f.component) + ' ' + version(f.component && f.component.version)})),
            el('td', {text: f.decision.owner || ''}),
            el('td', {class: soon ? 'vl-soon' : null, text: left === null ? 'none' : day(t) + ' (' +
              (left < 0 ? (kind === 'accept' ? 'expired' : 'due') : plural(left, 'day', 'days') + ' left') + ')'}),
            el('td', {class: 'vl-reason', text: f.decision.reason || ''}));
        })));
    }
    var by = function (pick) {
      return function (a, b) { return String(pick(a.decision) || '9').localeCompare(String(pick(b.decision) || '9')); };
    };
    var expires = function (d) { return d.expires; }, recheck = function (d) { return d.recheck; };
    body.appendChild(K.section('Accepted risks', table('accept', live.filter(function (f) { return f.decision.kind === 'accept'; }).sort(by(expires)), expires)));
    body.appendChild(K.section('Mitigations', table('mitigate', live.filter(function (f) { return f.decision.kind === 'mitigate'; }).sort(by(recheck)), recheck)));
  }

  // ---- history ----
  var chart = null;
  function disposeChart() { if (chart) { chart.dispose(); chart = null; } }
  function drawHistory(body) {
    var mine = drawn;
    var host = el('div');
    body.appendChild(host);
    disposeChart();
    if (historyAnswer) { paint(); return; }
    host.appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    api('/api/vulns/history').then(function (a) {
      if (mine !== drawn || view !== 'history') return;
      if (!a.ok) { clear(host).appendChild(banner('The history did not load', sentence(a))); return; }
      historyAnswer = a.body || {};
      paint();
    }, function () { if (mine === drawn) clear(host).appendChild(banner('The history did not load', 'the engine did not answer')); });
    function paint() {
      clear(host);
      var runs = historyAnswer.runs || [];
      var good = runs.filter(function (r) { return r.ok; }).slice(0, 30).reverse();
      var chartBox = el('div', {class: 'vl-chart', id: 'vulns-chart', role: 'img',
        'aria-label': 'Open findings by severity over the last ' + good.length + ' successful checks'});
      host.appendChild(K.section('Open findings over time', good.length >= 2 ? chartBox
        : el('p', {class: 'muted', id: 'vulns-chart-later', text: 'The chart comes after two successful checks.'})));
      host.appendChild(K.section('Checks', runs.length ? el('table', {class: 'grid vl-runs', id: 'vulns-runs'},
        el('thead', null, el('tr', null, ['When', 'How', 'Source', 'Components', 'New', 'Resolved', 'Outcome', 'Took']
          .map(function (h) { return el('th', {scope: 'col', text: h}); }))),
        el('tbody', null, runs.map(function (r) {
          var outcome = !r.ok ? 'failed' + (r.error ? ': ' + r.error : '') : (r.warnings || []).length ? 'done, with notes' : 'done';
          return el('tr', null, el('td', {text: O.fmt.time(r.at)}),
            el('td', {text: (VIA[r.via] || r.via || '') + (r.by ? ' by ' + r.by : '')}),
            el('td', {text: noScheme(r.source)}),
            el('td', {text: O.fmt.num(r.checked || 0) + ' of ' + O.fmt.num(r.components || 0)}),
            el('td', {class: 'num', text: O.fmt.num((r['new'] || []).length)}),
            el('td', {class: 'num', text: O.fmt.num((r.resolved || []).length)}),
            el('td', {class: r.ok ? null : 'state-error', text: outcome, title: (r.warnings || []).join('\n') || null}),
            el('td', {class: 'num', text: r.ms < 1000 ? r.ms + ' ms' : (r.ms / 1000).toFixed(1) + ' s'}));
        }))) : el('p', {class: 'muted', text: 'No check yet.'})));
      var log = (historyAnswer.log || []).slice(0, 60);
      host.appendChild(K.section('Changes', log.length ? el('table', {class: 'grid vl-log', id: 'vulns-log'},
        el('thead', null, el('tr', null, ['When', 'What', 'Advisory', 'Who', 'Note'].map(function (h) { return el('th', {scope: 'col', text: h}); }))),
        el('tbody', null, log.map(function (e) {
          return el('tr', null, el('td', {text: O.fmt.time(e.at)}), el('td', {text: ACTION[e.action] || e.action}),
            el('td', {text: String(e.key || '').split('|')[0]}), el('td', {text: e.by || ''}), el('td', {text: e.text || ''}));
        }))) : el('p', {class: 'muted', text: 'No change yet.'})));
      if (good.length >= 2 && window.echarts) drawChart(chartBox, good);
    }
  }
  function drawChart(box, runs) {
    var col = K.chartColours();
    // The severities' own colours, as the page's style sheet sets them per theme.
    var cs = getComputedStyle(frame.root);
    var colour = {};
    SEVERITIES.forEach(function (s) { colour[s] = cs.getPropertyValue('--sev-' + s).trim() || col.muted; });
    chart = window.echarts.init(box, null, {renderer: 'canvas'});
    chart.setOption(K.chartTooltip({
      animation: false,
      tooltip: {trigger: 'axis', formatter: function (ps) {
        var total = ps.reduce(function (s, p) { return s + (p.value || 0); }, 0);
        return ps[0].axisValue + '\nTotal ' + total + '\n' + ps.map(function (p) { return p.seriesName + ' ' + p.value; }).join('\n');
      }},
      legend: {top: 0, textStyle: {color: col.text}},
      grid: {left: 40, right: 16, top: 36, bottom: 28},
      xAxis: {type: 'category', data: runs.map(function (r) { return O.fmt.time(r.at); }), axisLabel: {color: col.muted}},
      yAxis: {type: 'value', minInterval: 1, axisLabel: {color: col.muted}, splitLine: {lineStyle: {color: col.line}}},
      series: SEVERITIES.map(function (s) {
        return {name: SEVERITY[s], type: 'bar', stack: 'open', itemStyle: {color: colour[s]},
          data: runs.map(function (r) { return (r.counts || {})[s] || 0; })};
      })
    }));
  }

  // ---- settings ----
  function drawSettings(body) {
    var mine = drawn;
    var host = el('div');
    body.appendChild(host);
    host.appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    api('/api/vulns/settings').then(function (a) {
      if (mine !== drawn || view !== 'settings') return;
      if (!a.ok) { clear(host).appendChild(banner('The settings did not load', sentence(a))); return; }
      paintSettings(host, a.body || {});
    }, function () { if (mine === drawn) clear(host).appendChild(banner('The settings did not load', 'the engine did not answer')); });
  }
  function paintSettings(host, answer) {
    clear(host);
    var s = answer.settings || {};
    var defaults = answer.defaults || {};
    var hours = K.choice(SCHEDULE.map(function (x) { return [String(x[0]), x[1]]; }).concat(
      SCHEDULE.some(function (x) { return x[0] === s.every_hours; }) ? [] : [[String(s.every_hours), 'Every ' + s.every_hours + ' hours']]),
    String(s.every_hours || 0));
    hours.id = 'vulns-every';
    var stale = el('input', {type: 'number', id: 'vulns-stale', min: '1', max: '365', value: String(s.stale_days || 7)});
    var off = K.toggle(s.offline, 'This host is offline');
    var osv = el('input', {type: 'url', id: 'vulns-osv', value: s.osv_url || '', placeholder: defaults.osv || ''});
    var kev = K.toggle(s.kev, 'Mark findings on the known-exploited catalog');
    var epss = K.toggle(s.epss, 'Fetch exploit prediction scores (EPSS)');
    var inbox = K.toggle(s.inbox, 'File new findings in the inbox');
    var min = K.choice(ALERT_MIN, s.alert_min || 'high');
    min.id = 'vulns-alert-min';
    var dests = answer.destinations || [];
    var dest = K.choice([['', 'None']].concat(dests.map(function (d) { return [d.id, d.name + ' (' + d.type + ')']; })), s.destination || '');
    dest.id = 'vulns-destination';
    var error = el('p', {class: 'field-help error', role: 'alert', id: 'vulns-settings-error'});
    var save = K.button('Save', submit, {kind: 'primary', disabled: true});
    save.id = 'vulns-save';
    function submit() {
      var out = Object.assign({}, s, {
        every_hours: Number(hours.value), stale_days: Number(stale.value), offline: off.querySelector('input').checked,
        osv_url: osv.value.trim(), kev: kev.querySelector('input').checked, epss: epss.querySelector('input').checked,
        inbox: inbox.querySelector('input').checked, alert_min: min.value, destination: dest.value
      });
      delete out.updated_at;
      delete out.updated_by;
      save.disabled = true;
      api('/api/vulns/settings', {method: 'PUT', body: out}).then(function (a) {
        if (!a.ok) { error.textContent = sentence(a); save.disabled = false; return; }
        answer.settings = (a.body && a.body.settings) || out;
        paintSettings(host, answer);
        notify('The settings are saved.');
        refresh(false);
      }, function () { error.textContent = 'the engine did not answer'; save.disabled = false; });
    }
    var form = el('form', {class: 'vl-settings', id: 'vulns-settings', onsubmit: function (ev) { ev.preventDefault(); if (!save.disabled) submit(); }},
      K.section('Schedule', [K.field('Check', hours), K.field('Out of date after (days)', stale, 'From 1 to 365 days.'),
        off, el('p', {class: 'field-help', text: 'An offline host asks nothing outside; upload advisory files to check it.'})]),
      K.section('Sources', [K.field('OSV API address', osv, 'Empty for the default.'),
        kev, el('p', {class: 'field-help', text: 'Downloads the catalog of vulnerabilities known to be exploited; nothing about this host is sent.'}),
        epss, el('p', {class: 'field-help', text: 'Sends the CVE ids of the findings to FIRST\u2019s EPSS API.'})]),
      K.section('Alerts', [inbox, K.field('Alert from', min), K.field('Chat or paging destination', dest)]),
      error, el('div', {class: 'vl-actions'}, save));
    var dirty = function () { save.disabled = false; error.textContent = ''; };
    form.addEventListener('input', dirty);
    form.addEventListener('change', dirty);
    host.appendChild(form);
  }

  // ---- upload ----
  function openUpload() {
    var chosen = null;
    var dlg;
    var input = el('input', {type: 'file', id: 'vulns-file', accept: '.zip,.json,.csv,.gz,application/zip,application/json,text/csv,application/gzip'});
    var name = el('p', {class: 'muted', id: 'vulns-file-name', text: 'No file chosen.'});
    var error = el('p', {class: 'field-help error', role: 'alert', id: 'vulns-upload-error'});
    var go = K.button('Check against it', send, {kind: 'primary', disabled: true});
    go.id = 'vulns-upload-go';
    function choose(file) {
      chosen = file || null;
      error.textContent = '';
      name.textContent = chosen ? chosen.name + ', ' + (chosen.size / 1048576).toFixed(1) + ' MiB' : 'No file chosen.';
      go.disabled = !chosen;
    }
    input.addEventListener('change', function () { choose(input.files[0]); });
    var zone = el('label', {class: 'vl-drop', id: 'vulns-drop'}, el('span', {text: 'Drop a file here, or choose one'}), input);
    zone.addEventListener('dragover', function (ev) { ev.preventDefault(); zone.classList.add('vl-over'); });
    zone.addEventListener('dragleave', function () { zone.classList.remove('vl-over'); });
    zone.addEventListener('drop', function (ev) {
      ev.preventDefault();
      zone.classList.remove('vl-over');
      if (ev.dataTransfer && ev.dataTransfer.files[0]) choose(ev.dataTransfer.files[0]);
    });
    function send() {
      if (!chosen) return;
      go.disabled = true;
      error.textContent = '';
      fetch('/api/vulns/upload?name=' + encodeURIComponent(chosen.name), {method: 'POST', credentials: 'same-origin',
        headers: {'Content-Type': 'application/octet-stream', 'X-Orvanel-Client': 'web'}, body: chosen}).then(function (resp) {
        return resp.text().then(function (text) {
          var b;
          try { b = JSON.parse(text); } catch (e) { b = {error: resp.statusText || String(resp.status)}; }
          return {ok: resp.ok, status: resp.status, body: b};
        });
      }).then(function (a) {
        go.disabled = false;
        if (!a.ok) { error.textContent = sentence(a); return; }
        dlg.close();
        notify(uploadNotice(a.body || {}));
        historyAnswer = null;
        refresh(true);
      }, function () { go.disabled = false; error.textContent = 'The file did not arrive: the engine did not answer.'; });
    }
    dlg = K.dialog({title: 'Upload advisories', line: 'Check this host against a file instead of asking OSV.', width: 620, body: [
      zone, name,
      el('ul', {class: 'vl-kinds'},
        el('li', {text: 'An OSV export: a per-ecosystem all.zip, or a JSON list of records.'}),
        el('li', null, 'A result file of ', el('code', {text: 'orvanel vulns fetch --sbom sbom.json -o result.json'}), '.'),
        el('li', {text: 'CISA\u2019s catalog of known exploited vulnerabilities.'}),
        el('li', {text: 'FIRST\u2019s daily EPSS file.'})),
      el('p', {class: 'muted'}, 'Up to ' + MAX_UPLOAD_MIB + ' MiB; for larger archives use ', el('code', {text: 'orvanel vulns import'}), ' on the host.'),
      error, el('div', {class: 'vl-actions'}, go, K.button('Cancel', function () { dlg.close(); }))]});
  }
  function uploadNotice(b) {
    var kinds = {osv: 'OSV advisories', result: 'A result file', kev: 'The known-exploited catalog', epss: 'EPSS scores'};
    var label = kinds[b.kind] || b.kind || 'The file';
    if (b.kind === 'epss') return label + ': ' + plural(b.kept || 0, 'score', 'scores') + ' of ' + day(b.as_of) + '.';
    var run = b.run || {};
    return label + ': ' + plural(b.records || 0, 'record', 'records') + ' read, ' + O.fmt.num(b.kept || 0) +
      ' concern the platform; ' + O.fmt.num((run['new'] || []).length) + ' new and ' + O.fmt.num((run.resolved || []).length) + ' resolved findings.';
  }

  // ---- routing ----
  function onKey(ev) {
    if (ev.defaultPrevented) return;
    var typing = ev.target && /^(INPUT|TEXTAREA|SELECT)$/.test(ev.target.tagName);
    if (ev.key === '/' && !typing && view === 'findings') {
      var s = document.getElementById('vulns-search');
      if (s) { ev.preventDefault(); s.focus(); }
    } else if (ev.key === 'Escape' && panelKey && !document.querySelector('.dialog-backdrop')) {
      ev.preventDefault();
      closePanel();
    }
  }

  // The chart's colours come from the theme.
  function onTheme() { if (chart && view === 'history') drawView(); }

  function route(fragment, section) {
    var path = fragment.split('?')[0].replace(/^vulns\/?/, '');
    var next = 'overview', key = null;
    if (path.indexOf('finding/') === 0) {
      next = 'findings';
      try { key = decodeURIComponent(path.slice(8)); } catch (e) { key = path.slice(8); }
    } else {
      VIEWS.forEach(function (v) { if (v[0] === path) next = v[0]; });
      if (path === 'overview') next = 'overview';
    }
    if (!frame || !section.contains(frame.root)) { buildFrame(section); data = null; }
    if (!keyHandler) {
      keyHandler = onKey;
      document.addEventListener('keydown', keyHandler);
      window.addEventListener('orvanel:theme', onTheme);
    }
    startTimer();
    var switched = next !== view || !data;
    view = next;
    if (panelKey !== key) form = null;
    panelKey = key;
    if (!key) clear(frame.panel);
    if (switched) { disposeChart(); enter(); return; }
    drawTabs();
    if (key) openPanel(key);
  }

  function teardown() {
    if (timer) clearInterval(timer);
    timer = null;
    if (keyHandler) document.removeEventListener('keydown', keyHandler);
    window.removeEventListener('orvanel:theme', onTheme);
    keyHandler = null;
    disposeChart();
    drawn++;
    reading = false;
    view = null;  // the next route reads again
  }

  O.registerPage('vulns', {route: route, teardown: teardown});
})();
