// Settings > Sourcetypes and Settings > Workbench: what a set of lines is,
// the catalogue of this installation's sourcetypes and the library's
// entries, one sourcetype's page with its upgrade, and a sourcetype built as
// a form and run through Vector before it is saved. Every text from the
// engine is set as text.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var APPLY = 'It reaches Vector when the configuration is applied: Apply on the Inputs page, or orvanel vector apply on the host.';
  var GENERIC = ['json', 'kv', 'cef', 'csv', 'xml', 'syslog', 'leef'];
  var FAMILIES = [
    ['yours', 'Yours', 'Written on this host, or a built-in one you changed.'],
    ['network', 'Network and firewalls', 'Firewalls, routers, DNS and DHCP servers.'],
    ['linux', 'Linux and Unix', 'System logs, sign-ins, cron, the audit log.'],
    ['windows', 'Windows', 'Windows event logs, as collectors and shippers send them.'],
    ['web', 'Web servers and proxies', 'Access and error logs of web servers and load balancers.'],
    ['cloud', 'Cloud and containers', 'Cloud audit trails, containers and virtual machines.'],
    ['security', 'Security tools', 'Intrusion detection, identity providers, audit logs.'],
    ['apps', 'Apps, databases and mail', 'Application frameworks, databases, queues and mail servers.'],
    ['generic', 'Generic formats', 'Any JSON, key=value, CSV, XML, syslog, CEF or LEEF log.'],
    ['platform', "Orvanel's own", "The engine's, Vector's and ClickHouse's own logs."]
  ];
  var FAMILY = {};
  FAMILIES.forEach(function (f, i) { FAMILY[f[0]] = {title: f[1], text: f[2], order: i}; });
  var DECODERS = [['none', 'As it is', 'Kept as it is'], ['json', 'JSON', 'JSON'], ['syslog', 'Syslog', 'Syslog header'],
    ['kv', 'key=value', 'key=value pairs'], ['csv', 'CSV', 'CSV'], ['xml', 'XML', 'XML'], ['cef', 'CEF', 'CEF'],
    ['regex', 'A pattern', 'A pattern (regex)']];
  var EXAMPLES = [
    ['A syslog sign-in', 'Nov  5 12:00:01 web-01 sshd[2101]: Accepted publickey for deploy from 203.0.113.7 port 52144 ssh2'],
    ['A web server access line', '203.0.113.7 - - [05/Nov/2026:12:00:01 +0000] "GET /index.html HTTP/1.1" 200 5120 "-" "curl/8.5.0"'],
    ["An application's JSON line", '{"time":"2026-11-05T12:00:01Z","level":"info","msg":"user signed in","user":"ada","latency_ms":42}'],
    ["A firewall's key=value line", 'date=2026-11-05 time=12:00:01 devname="fw-01" type="traffic" action="accept" srcip=10.0.0.5 dstip=198.51.100.9 dstport=443 proto=6'],
    ['A CEF line', 'CEF:0|Acme|Sensor|1.0|100|Port scan|5|src=10.0.0.5 dst=10.0.0.9 spt=40000 dpt=22 act=blocked'],
    ['Two CSV lines', '2026-11-05T12:00:01Z,web-01,GET,/index.html,200\n2026-11-05T12:00:02Z,web-02,POST,/login,302']
  ];
  var NAME = /^[A-Za-z0-9][A-Za-z0-9:_.-]{0,62}$/;
  var FIELD = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

  var gen = 0;
  var view = {search: '', show: 'all', family: '', opened: {}};
  var pending = null; // where the next Workbench drawing starts

  function admin() { return O.can('sourcetypes.write'); }
  function bench() { return O.can('sourcetypes.workbench'); }
  function errorOf(a) { return (a && a.body && a.body.error) || 'the request failed'; }
  function splitLines(text) {
    return String(text || '').split('\n').map(function (l) { return l.replace(/\r$/, ''); });
  }
  function pasted(text) { return splitLines(text).filter(function (l) { return l.trim() !== ''; }); }
  function note(state, text, extra) {
    var c = K.callout(state, text);
    if (extra) c.appendChild(el('span', {class: 'callout-extra'}, extra));
    return c;
  }

  // ---- the catalogue ----
  function familyOf(it) {
    var n = it.name;
    if (GENERIC.indexOf(n) >= 0) return 'generic';
    if (n.indexOf('orvanel:') === 0 || n === 'vector' || n === 'clickhouse:server') return 'platform';
    if (!it.category) return it.local && !it.local.builtin ? 'yours' : 'generic';
    if (n.indexOf('windows') >= 0) return 'windows';
    var c = it.category;
    if (c === 'network') return 'network';
    if (c === 'os') return 'linux';
    if (c === 'web') return 'web';
    if (c === 'cloud' || c === 'containers' || c === 'virtualization') return 'cloud';
    if (c === 'security') return 'security';
    return 'apps';
  }
  function originOf(it) {
    var l = it.local;
    if (l && l.library) return l.library.missing ? 'Imported (entry gone)' : 'Imported v' + l.library.imported;
    if (l && l.builtin) return 'Built in';
    if (l) return it.entry ? 'Yours, over the built-in' : 'Yours';
    if (it.entry && it.entry.imported_as && it.entry.imported_as.length) return 'Copied as ' + it.entry.imported_as.join(', ');
    return 'In the library';
  }
  function catalogue(sa, la, ia) {
    var by = {}, entries = {};
    ((la && la.ok && la.body.entries) || []).forEach(function (e) {
      entries[e.name] = e;
      by[e.name] = {name: e.name, title: e.title, description: e.description, category: e.category, cim: e.cim || [],
        version: e.version, entry: e, users: []};
    });
    ((sa.body && sa.body.sourcetypes) || []).forEach(function (s) {
      var it = by[s.name];
      if (it) { it.local = s; if (!it.description) it.description = s.description; } else {
        it = by[s.name] = {name: s.name, title: '', description: s.description, category: '', cim: [], local: s, users: []};
      }
      if (s.library && s.library.entry && s.library.entry !== s.name && !entries[s.name]) {
        var e = entries[s.library.entry];
        if (e) {
          it.category = e.category;
          it.cim = e.cim || [];
          if (!it.title) it.title = e.title + ' (your copy)';
        }
      }
    });
    ((ia && ia.ok && ia.body.inputs) || []).forEach(function (i) {
      if (i.sourcetype && by[i.sourcetype]) by[i.sourcetype].users.push({id: i.id, type: i.type});
      (i.tokens || []).forEach(function (t) {
        if (t.sourcetype && by[t.sourcetype]) by[t.sourcetype].users.push({id: i.id + '/' + t.name, type: i.type});
      });
    });
    return Object.keys(by).map(function (n) {
      var it = by[n];
      it.family = familyOf(it);
      it.update = !!(it.local && it.local.library && it.local.library.update);
      return it;
    });
  }
  function load() {
    return Promise.all([api('/api/sourcetypes'), api('/api/library'), api('/api/inputs')]);
  }

  // ---- the trial view ----
  function trialView(answer, cim) {
    var events = answer.events || [];
    var bad = events.filter(function (t) { return t.parse_error; });
    var names = {};
    events.forEach(function (t) { Object.keys(fieldsOf(t.event)).forEach(function (k) { names[k] = 1; }); });
    var head = bad.length ? bad.length + ' of ' + events.length + ' lines were not parsed: the ' + bad[0].parse_error.decoder +
      ' decoder could not read them. Such lines would be stored as raw text with no decoded fields.'
      : 'All ' + events.length + ' lines parsed, with ' + Object.keys(names).length + ' distinct fields.';
    var out = el('div', {class: 'st-trial'}, K.callout(bad.length ? 'warn' : 'ok', head),
      K.stackedBar([{label: 'Parsed', value: events.length - bad.length}, {label: 'Not parsed', value: bad.length}]));
    events.forEach(function (t, i) {
      var e = t.event || {};
      var f = fieldsOf(e);
      var keys = Object.keys(f).sort();
      var gaps = t.cim_missing ? Object.keys(t.cim_missing).filter(function (m) { return (t.cim_missing[m] || []).length; }) : [];
      var row = el('div', {class: 'st-trial-event', 'data-event': String(i + 1)},
        el('div', {class: 'st-trial-head'}, el('strong', {text: '#' + (i + 1)}), K.chip(t.parse_error ? 'error' : 'ok', t.parse_error ? 'Not parsed' : 'Parsed'),
          el('span', {text: e._time ? O.fmt.cell(e._time) : 'no time'}), el('span', {class: 'muted', text: O.fmt.cell(e.host)}),
          cim && cim.length ? K.chip(gaps.length ? 'warn' : 'ok', gaps.length ? 'CIM gaps' : 'CIM complete') : null));
      if (t.parse_error) row.appendChild(el('p', {class: 'fail-line', text: 'The ' + t.parse_error.decoder + ' decoder cannot read this line: ' + t.parse_error.error}));
      if (keys.length) {
        row.appendChild(el('dl', {class: 'kv st-fields'}, keys.map(function (k) {
          return [el('dt', {text: k}), el('dd', {text: O.fmt.cell(f[k])})];
        })));
      } else row.appendChild(el('p', {class: 'muted', text: 'No fields: the line is kept as it is.'}));
      if (t.search_time && Object.keys(t.search_time).length) {
        row.appendChild(el('div', null, el('h4', {text: 'Added when searched'}), el('dl', {class: 'kv st-fields'}, Object.keys(t.search_time).sort().map(function (k) {
          return [el('dt', {text: k}), el('dd', {text: O.fmt.cell(t.search_time[k])})];
        }))));
      }
      if (gaps.length) {
        row.appendChild(el('p', {class: 'muted', text: 'CIM gaps: ' + gaps.map(function (m) {
          return m.replace(/_/g, ' ') + ': ' + t.cim_missing[m].join(', ');
        }).join('; ')}));
      }
      out.appendChild(row);
    });
    return out;
  }
  function fieldsOf(e) {
    var out = {};
    if (!e) return out;
    var f = e.fields && typeof e.fields === 'object' ? e.fields : null;
    if (f) Object.keys(f).forEach(function (k) { if (k !== 'input_id') out[k] = f[k]; });
    else {
      var core = {_time: 1, _indextime: 1, _raw: 1, host: 1, index: 1, source: 1, sourcetype: 1, input_id: 1};
      Object.keys(e).forEach(function (k) { if (!core[k]) out[k] = e[k]; });
    }
    return out;
  }
  function tryLines(target, lines, box, titleText, cim) {
    var body = {lines: lines.slice(0, 50)};
    body[target.library ? 'library' : 'sourcetype'] = target.library || target.sourcetype;
    clear(box).appendChild(el('p', {class: 'muted', text: 'Running the lines through Vector...'}));
    var g = gen;
    return api('/api/sourcetypes/try', {body: body}).then(function (a) {
      if (g !== gen) return;
      clear(box);
      if (!a.ok) { box.appendChild(K.callout('error', 'Vector could not try it. ' + errorOf(a))); return; }
      box.appendChild(el('h3', {text: titleText}));
      if (cim && cim.length) box.appendChild(el('p', {class: 'muted', text: 'CIM models: ' + cim.join(', ')}));
      if (lines.length > 50) box.appendChild(K.callout('info', 'The first 50 of the ' + lines.length + ' lines were tried: a trial takes 50 at most.'));
      if (a.body.source) box.appendChild(K.callout('info', 'The lines ran as an input of type ' + a.body.input + ' reading ' + a.body.source +
        ', so fields taken from the file path are the sample path\'s.'));
      box.appendChild(trialView(a.body, cim));
    });
  }

  // ---- Settings > Sourcetypes ----
  function render(body, rest) {
    gen++;
    body.classList.add('st-page');
    var g = gen;
    clear(body).appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    load().then(function (got) {
      if (g !== gen) return;
      if (rest) return onePage(body, g, rest, got);
      listPage(body, g, got);
    });
  }

  function listPage(body, g, got) {
    clear(body);
    var sa = got[0], la = got[1], ia = got[2];
    body.appendChild(K.pageHeader('Sourcetypes', 'A sourcetype says what a line is and how Vector parses it. The library carries ready ones to import.',
      bench() ? [el('a', {class: 'btn btn-primary', href: '#settings/workbench', text: 'Build your own'})] : null));
    if (!sa.ok) { body.appendChild(K.callout('error', 'The sourcetypes could not be read. ' + errorOf(sa))); return; }
    var items = catalogue(sa, la, ia);
    if (!ia.ok) body.appendChild(K.callout('warn', 'The inputs could not be read.'));
    if (bench()) body.appendChild(guessSection(items));
    // Status cards.
    var local = items.filter(function (i) { return i.local; });
    var built = local.filter(function (i) { return i.local.builtin; }).length;
    var imported = local.filter(function (i) { return i.local.library; }).length;
    var used = items.filter(function (i) { return i.users.length; }).length;
    var updates = items.filter(function (i) { return i.update; });
    var entries = (la.ok && la.body.entries) || [];
    body.appendChild(K.cards([
      el('div', {class: 'card rise', id: 'st-card-local'}, el('div', {class: 'card-title', text: 'On this host'}), el('div', {class: 'card-value', text: String(local.length)}),
        el('div', {class: 'muted', text: built + ' built in, ' + imported + ' imported from the library, ' + (local.length - built - imported) + ' of your own'})),
      el('div', {class: 'card rise', id: 'st-card-used'}, el('div', {class: 'card-title', text: 'In use'}), el('div', {class: 'card-value', text: String(used)}),
        el('div', {class: 'muted', text: 'sourcetypes inputs or tokens give their events'}), el('a', {href: '#inputs', text: 'Inputs'})),
      el('div', {class: 'card rise', id: 'st-card-library'}, el('div', {class: 'card-title', text: 'Library'}),
        el('div', {class: 'card-value', text: la.ok ? String(entries.length) : '?'}),
        el('div', {class: 'muted', text: la.ok ? 'recipes to import' : 'The library could not be read. ' + errorOf(la)})),
      el('div', {class: 'card rise', id: 'st-card-updates'}, el('div', {class: 'card-title', text: 'Library updates'}), el('div', {class: 'card-value', text: String(updates.length)}),
        el('div', {class: 'muted', text: updates.length ? 'Newer versions for ' + updates.map(function (u) { return u.name; }).join(', ') : 'Every copy is up to date'}),
        updates.length ? K.button('Review', function () { view.show = 'update'; view.family = ''; view.search = ''; paintCatalogue(); }) : null)
    ]));
    var cat = el('div', {class: 'st-catalogue', id: 'st-catalogue'});
    body.appendChild(K.section('All sourcetypes', cat));
    function paintCatalogue() {
      clear(cat);
      var search = el('input', {type: 'search', id: 'st-search', placeholder: 'Search names, titles, formats', 'aria-label': 'Search sourcetypes', value: view.search});
      var show = K.choice([['all', 'Everything'], ['local', 'On this host'], ['library', 'Library, not imported'], ['used', 'Used by an input'], ['update', 'With a newer version']], view.show);
      show.id = 'st-show';
      show.setAttribute('aria-label', 'Show');
      var fams = el('div', {class: 'st-families'});
      var groups = el('div', {class: 'st-groups'});
      cat.appendChild(el('div', {class: 'inputs-tools'}, search, show));
      cat.appendChild(fams);
      cat.appendChild(groups);
      search.addEventListener('input', function () { view.search = search.value; paintGroups(); });
      show.addEventListener('change', function () { view.show = show.value; paintGroups(); });
      function passes(it, ignoreFamily) {
        var s = view.show;
        if (s === 'local' && !it.local) return false;
        if (s === 'library' && (it.local || !it.entry)) return false;
        if (s === 'used' && !it.users.length) return false;
        if (s === 'update' && !it.update) return false;
        if (!ignoreFamily && view.family && it.family !== view.family) return false;
        var q = view.search.toLowerCase();
        if (!q) return true;
        return [it.name, it.title, it.description, it.category, FAMILY[it.family].title, (it.cim || []).join(' ')]
          .some(function (v) { return v && String(v).toLowerCase().indexOf(q) >= 0; });
      }
      function paintGroups() {
        clear(fams);
        FAMILIES.forEach(function (f) {
          var n = items.filter(function (it) { return it.family === f[0] && passes(it, true); }).length;
          if (!n) return;
          fams.appendChild(el('button', {type: 'button', class: 'chip' + (view.family === f[0] ? ' active' : ''), 'data-family': f[0],
            'aria-pressed': String(view.family === f[0]), text: f[1] + ' ' + n,
            onclick: function () { view.family = view.family === f[0] ? '' : f[0]; paintGroups(); }}));
        });
        clear(groups);
        var narrowed = view.search || view.show !== 'all' || view.family;
        var shown = items.filter(function (it) { return passes(it, false); });
        if (!shown.length) {
          groups.appendChild(K.emptyState(view.search ? 'Nothing matches ' + view.search + '.' : 'Nothing to show here.', null,
            K.button('Show everything', function () { view.search = ''; view.show = 'all'; view.family = ''; paintCatalogue(); })));
          return;
        }
        FAMILIES.forEach(function (f) {
          var list = shown.filter(function (it) { return it.family === f[0]; }).sort(function (a, b) {
            return (b.local ? 1 : 0) - (a.local ? 1 : 0) || b.users.length - a.users.length || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
          });
          if (!list.length) return;
          var cut = !narrowed && list.length > 5 && !view.opened[f[0]];
          var group = el('section', {class: 'st-group', 'data-group': f[0]}, el('h3', {text: f[1]}), el('p', {class: 'muted', text: f[2]}),
            el('div', {class: 'st-items'}, (cut ? list.slice(0, 4) : list).map(itemCard)));
          if (cut) group.appendChild(K.button('Show all ' + list.length, function () { view.opened[f[0]] = true; paintGroups(); }));
          groups.appendChild(group);
        });
      }
      paintGroups();
    }
    paintCatalogue();
    O.riseOnce('sourcetypes', body);
  }
  function firstSentence(text) {
    var s = String(text || '');
    var m = /^(.*?[.!?])(\s|$)/.exec(s);
    if (m) s = m[1];
    return s.length > 220 ? s.slice(0, 217) + '...' : s;
  }
  function itemCard(it) {
    var latest = it.local && it.local.library ? it.local.library.latest : 0;
    return el('a', {class: 'st-item card', href: '#settings/sourcetypes/' + encodeURIComponent(it.name), 'data-name': it.name},
      el('strong', {text: it.title || it.name}), it.title ? el('code', {class: 'muted', text: it.name}) : null,
      el('span', {class: 'muted small', text: firstSentence(it.description)}),
      el('span', {class: 'st-item-tags'}, el('span', {class: 'chip st-origin', text: originOf(it)}),
        it.update ? el('span', {class: 'chip state-warn', text: 'v' + latest + ' available'}) : null,
        it.users.length ? el('span', {class: 'chip', text: 'used by ' + it.users.length}) : null,
        (it.cim || []).slice(0, 2).map(function (c) { return el('span', {class: 'chip', text: c}); })));
  }

  // "What is this data?"
  function guessSection(items) {
    var box = el('textarea', {rows: 6, id: 'st-lines', placeholder: 'Paste a few lines of a log here.', 'aria-label': 'Lines to guess'});
    var count = el('span', {class: 'muted small', id: 'st-count', text: '0 lines'});
    var result = el('div', {id: 'st-guess-result', 'aria-live': 'polite'});
    var guess = function () {
      var ls = pasted(box.value);
      if (!ls.length) { clear(result).appendChild(K.callout('warn', 'Paste some lines first.')); return; }
      clear(result).appendChild(el('p', {class: 'muted', text: 'Guessing...'}));
      var g = gen;
      api('/api/sourcetypes/guess', {body: {lines: ls.slice(0, 200)}}).then(function (a) {
        if (g !== gen) return;
        clear(result);
        if (!a.ok) { result.appendChild(K.callout('error', 'The guess failed. ' + errorOf(a))); return; }
        drawGuess(result, a.body.candidates || [], ls, items);
      });
    };
    box.addEventListener('input', function () { count.textContent = pasted(box.value).length + ' lines'; });
    box.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); guess(); } });
    return K.section('What is this data?', [el('p', {class: 'muted', text: 'Paste lines and the page says which sourcetypes read them, best first.'}),
      box, el('div', {class: 'actions'}, el('button', {type: 'button', class: 'btn btn-primary', id: 'st-guess', text: 'Guess', onclick: guess}), count),
      el('div', {class: 'actions st-examples'}, el('span', {class: 'muted', text: 'Or try an example:'}), EXAMPLES.map(function (x, i) {
        return el('button', {type: 'button', class: 'btn btn-plain', 'data-example': String(i), text: x[0], onclick: function () {
          box.value = x[1];
          count.textContent = pasted(box.value).length + ' lines';
          guess();
        }});
      })), result]);
  }
  function fitWord(score, leading) {
    if (score >= 0.55) return 'Strong fit';
    if (score >= 0.3 || leading) return 'Good fit';
    return 'Possible fit';
  }
  function reasonOf(c, total) {
    var parts = [];
    if (c.decoded) parts.push(c.decoded >= total ? 'it reads all the lines' : 'it reads ' + c.decoded + ' of the ' + total + ' lines');
    if (c.extracted) parts.push('its patterns match on ' + c.extracted + (c.extracted === 1 ? ' line' : ' lines'));
    if (c.fields) parts.push(c.fields + (c.fields === 1 ? ' field it knows appears' : ' fields it knows appear'));
    if (!parts.length) return c.why || '';
    var s = parts.join(', ');
    return s.charAt(0).toUpperCase() + s.slice(1) + '.';
  }
  function meter(score) {
    var w = Math.max(4, Math.min(100, score * 100));
    var fill = el('div', {class: 'meter-fill state-ok'});
    fill.style.width = w.toFixed(1) + '%';
    return el('div', {class: 'meter st-meter', role: 'meter', 'aria-valuenow': score.toFixed(2), 'aria-valuemin': 0, 'aria-valuemax': 1},
      el('div', {class: 'meter-track'}, fill), el('span', {class: 'meter-label', text: score.toFixed(2)}));
  }
  function drawGuess(result, cs, lines, items) {
    if (!cs.length) {
      result.appendChild(K.emptyState('Nothing here fits these lines yet.', null,
        bench() ? K.button('Build one for these lines', function () { openWorkbench({lines: lines}); }) : null));
      return;
    }
    var leads = cs[0].score >= 0.15 && (cs.length === 1 || cs[0].score >= 1.4 * cs[1].score);
    result.appendChild(el('p', {text: cs.length + (cs.length === 1 ? ' sourcetype fits' : ' sourcetypes fit') + ' these lines, best first.'}));
    var byName = {};
    items.forEach(function (it) { byName[it.name] = it; });
    if (GENERIC.indexOf(cs[0].name) >= 0 && !cs[0].library) {
      result.appendChild(K.callout('info', cs[0].name + ' is a generic format: nothing more specific here fits these lines.'));
    }
    var trial = el('div', {class: 'st-guess-trial', id: 'st-guess-trial'});
    var tryIt = function (c) {
      return tryLines(c.library ? {library: c.name} : {sourcetype: c.name}, lines, trial, 'Trial of ' + (c.title || c.name), c.cim);
    };
    var details = function (c) { return el('a', {class: 'btn', href: '#settings/sourcetypes/' + encodeURIComponent(c.name), text: 'Details'}); };
    result.appendChild(el('div', {class: 'st-candidates'}, cs.slice(0, 3).map(function (c, i) {
      var out = el('div', {class: 'card st-candidate', 'data-candidate': c.name});
      var prev = c.preview || [];
      var prevBox = el('dl', {class: 'kv st-fields'});
      var paintPrev = function (all) {
        clear(prevBox);
        (all ? prev : prev.slice(0, 8)).forEach(function (f) { prevBox.appendChild(el('dt', {text: f.name})); prevBox.appendChild(el('dd', {text: f.value})); });
      };
      paintPrev(false);
      var use = el('div', {class: 'st-use'});
      out.appendChild(el('div', {class: 'st-candidate-head'}, el('span', {class: 'muted', text: '#' + (i + 1)}),
        el('strong', {text: c.title || c.name}), i === 0 ? el('span', {class: 'chip state-ok', text: 'Best match'}) : null));
      if (c.title) out.appendChild(el('code', {class: 'muted', text: c.name}));
      out.appendChild(el('div', {class: 'muted small', text: fitWord(c.score, i === 0 && leads)}));
      out.appendChild(meter(c.score));
      out.appendChild(el('div', {class: 'small', text: (c.library ? 'In the library' : 'On this host') + ((c.cim || []).length ? ' \u00b7 CIM ' + c.cim.join(', ') : '')}));
      out.appendChild(el('p', {class: 'small', text: reasonOf(c, lines.length > 200 ? 200 : lines.length)}));
      out.appendChild(prevBox);
      if (prev.length > 8) out.appendChild(el('a', {href: '#', text: 'Show all ' + prev.length + ' fields', onclick: function (ev) { ev.preventDefault(); paintPrev(true); ev.target.remove(); }}));
      out.appendChild(el('div', {class: 'actions'}, bench() ? K.button('Try it', function () { tryIt(c); }) : null,
        K.button('Use it', function () {
          if (!c.library) { clear(use).appendChild(note('ok', c.name + ' is on this host: give it to an input on the Inputs page.', el('a', {href: '#inputs', text: 'Go to Inputs'}))); return; }
          if (!admin()) { location.hash = '#settings/sourcetypes/' + encodeURIComponent(c.name); return; }
          api('/api/library/' + encodeURIComponent(c.name) + '/import', {body: {as: ''}}).then(function (a) {
            clear(use);
            if (!a.ok) { use.appendChild(K.callout('error', c.name + ' was not imported. ' + errorOf(a))); return; }
            use.appendChild(note('ok', 'Imported ' + a.body.sourcetype.name + '. ' + APPLY, el('a', {href: '#inputs', text: 'Go to Inputs'})));
          });
        }), details(c)));
      out.appendChild(use);
      return out;
    })));
    if (cs.length > 3) {
      result.appendChild(el('details', {class: 'st-weaker'}, el('summary', {text: 'Weaker matches (' + (cs.length - 3) + ')'}),
        el('ul', null, cs.slice(3).map(function (c) {
          return el('li', null, el('strong', {text: c.title || c.name}), ' ', el('span', {class: 'muted', text: fitWord(c.score, false) + ', ' + c.score.toFixed(2)}), ' ',
            bench() ? K.button('Try', function () { tryIt(c); }) : null, ' ', details(c));
        }))));
    }
    result.appendChild(trial);
  }

  // ---- one sourcetype ----
  function namesOf(def) {
    var out = [];
    var add = function (n) { if (n && out.indexOf(n) < 0) out.push(n); };
    var groups = function (p) {
      var re = /\(\?P?<([A-Za-z_][A-Za-z0-9_]*)>/g, m;
      while ((m = re.exec(p || ''))) add(m[1]);
    };
    groups(def.regex);
    (def.extract || []).forEach(groups);
    (def.columns || []).forEach(add);
    (def.numeric || []).forEach(add);
    if (def.timestamp) add(def.timestamp.field);
    if (def.decoder === 'syslog') ['app', 'pid', 'severity', 'facility', 'msgid', 'message'].forEach(add);
    if (def.cim) { Object.keys(def.cim.map || {}).forEach(add); Object.keys(def.cim['static'] || {}).forEach(add); }
    return out;
  }
  function onePage(body, g, rest, got) {
    var name = rest;
    try { name = decodeURIComponent(rest); } catch (e) { /* as typed */ }
    var items = catalogue(got[0], got[1], got[2]);
    var it = items.filter(function (x) { return x.name === name; })[0];
    clear(body);
    body.appendChild(el('nav', {class: 'inputs-crumb'}, el('a', {href: '#settings/sourcetypes', text: 'All sourcetypes'})));
    if (!it) {
      body.appendChild(K.pageHeader(name, null));
      body.appendChild(K.callout('warn', 'There is no sourcetype named ' + name + '.'));
      return;
    }
    Promise.all([it.entry ? api('/api/library/' + encodeURIComponent(name)) : Promise.resolve(null),
      it.local ? api('/api/sourcetypes/' + encodeURIComponent(name)) : Promise.resolve(null)]).then(function (two) {
      if (g !== gen) return;
      var ea = two[0], sa = two[1];
      var entry = ea && ea.ok ? ea.body.entry : null;
      var def = sa && sa.ok ? sa.body.sourcetype : entry || {name: name};
      var vrl = sa && sa.ok ? sa.body.vrl : ea && ea.ok ? ea.body.vrl : '';
      body.appendChild(K.pageHeader(it.title || it.name, it.title ? it.name : null));
      if (ea && !ea.ok) body.appendChild(K.callout('error', errorOf(ea)));
      if (sa && !sa.ok) body.appendChild(K.callout('error', errorOf(sa)));
      var dec = DECODERS.filter(function (d) { return d[0] === (def.decoder || 'none'); })[0];
      var facts = [['How a line is read', dec ? dec[2] : def.decoder], ['Family', FAMILY[it.family].title], ['Origin', originOf(it)]];
      if (it.version) facts.push(['Library version', String(it.version)]);
      if ((it.cim || []).length) facts.push(['CIM models', it.cim.join(', ')]);
      if (def.timestamp) facts.push(['Time', def.timestamp.field + (def.timestamp.format ? ', ' + def.timestamp.format : '')]);
      if (def.multiline) facts.push(['An event starts at', def.multiline]);
      body.appendChild(K.section('What it is', [el('p', {text: it.description || def.description || ''}), K.kvGrid(facts),
        entry && (entry.docs || []).length ? el('ul', {class: 'st-docs'}, entry.docs.map(function (d) {
          var shown = String(d).replace(/^[a-z]+:\/\//, '').replace(/\/$/, '');
          // Only web addresses become links; an entry an app carries could name anything.
          return el('li', null, /^https?:\/\//i.test(d) ? el('a', {href: d, target: '_blank', rel: 'noopener noreferrer', text: shown}) : shown);
        })) : null]));
      if (it.update) body.appendChild(upgradeSection(it, g));
      var fields = entry && (entry.fields || []).length ? entry.fields : namesOf(def);
      body.appendChild(K.section('Fields it pulls out', fields.length ? el('div', {class: 'chip-list'}, fields.map(function (f) { return el('span', {class: 'chip', text: f}); }))
        : el('p', {class: 'muted', text: 'It names no fields of its own.'})));
      if (entry && (entry.samples || []).length) {
        body.appendChild(K.section('What its data looks like', [entry.sample_events ? el('p', {class: 'muted', text: 'Its samples are journal records: paste lines of your own to try it.'}) : null,
          el('pre', {class: 'st-samples', text: entry.samples.slice(0, 4).join('\n')})]));
      }
      body.appendChild(K.section('Where it is used', it.users.length ? el('ul', null, it.users.map(function (u) {
        return el('li', null, el('code', {text: u.id}), ' ', el('span', {class: 'muted', text: u.type}));
      })) : el('p', {class: 'muted', text: 'No input gives its events this sourcetype yet: pick it in step 3 of an input on the Inputs page.'})));
      if (bench()) {
        var box = el('textarea', {rows: 5, id: 'st-try-lines', 'aria-label': 'Lines to try'});
        if (entry && !entry.sample_events) box.value = (entry.samples || []).join('\n');
        var out = el('div', {id: 'st-try-result'});
        var target = it.local ? {sourcetype: name} : {library: name};
        var own = function () {
          clear(out).appendChild(el('p', {class: 'muted', text: 'Running its samples through Vector...'}));
          api('/api/sourcetypes/try', {body: {library: name}}).then(function (a) {
            if (g !== gen) return;
            clear(out);
            if (!a.ok) { out.appendChild(K.callout('error', 'Vector could not try it. ' + errorOf(a))); return; }
            if (a.body.source) out.appendChild(K.callout('info', 'The lines ran as an input of type ' + a.body.input + ' reading ' + a.body.source + ', so fields taken from the file path are the sample path\'s.'));
            out.appendChild(trialView(a.body, it.cim));
          });
        };
        body.appendChild(K.section('Try it', [box, el('div', {class: 'actions'},
          el('button', {type: 'button', class: 'btn btn-primary', id: 'st-try', text: 'Try these lines', onclick: function () {
            var ls = pasted(box.value);
            if (!ls.length && entry) return own();
            if (!ls.length) { clear(out).appendChild(K.callout('warn', 'Paste some lines first.')); return; }
            tryLines(target, ls, out, 'Trial of ' + name, it.cim);
          }}),
          entry ? K.button('Try its own samples', own) : null,
          K.button('Build from these lines', function () {
            openWorkbench({sourcetype: it.local ? name : '', library: it.local ? '' : name, lines: pasted(box.value)});
          })), out]));
      }
      var make = [];
      if (admin() && entry) make.push(importPart(it, entry, ea.body, g));
      if (bench()) {
        make.push(K.button(admin() && it.local && !it.local.builtin ? 'Edit in the workbench' : 'Open in the workbench', function () {
          openWorkbench({sourcetype: it.local ? name : '', library: it.local ? '' : name, lines: []});
        }));
      }
      if (make.length) body.appendChild(K.section('Make it yours', make));
      body.appendChild(el('details', {class: 'section st-vrl'}, el('summary', null, el('h2', {text: 'What runs inside Vector'})),
        el('pre', {class: 'st-code', text: vrl || ''})));
    });
  }
  function importPart(it, entry, answer, g) {
    var custom = it.local && !it.local.builtin;
    var copies = (it.entry.imported_as || []).length;
    var label = it.local && it.local.builtin ? 'Import a copy to change' : copies ? 'Import another copy' : 'Import it';
    var as = el('input', {id: 'st-import-as', placeholder: custom ? 'a name of its own' : it.name, autocomplete: 'off'});
    var asField = el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Name (optional)'}), as);
    var out = el('div', {id: 'st-import-out'});
    asField.hidden = custom ? true : false;
    var b = el('button', {type: 'button', class: 'btn btn-primary', id: 'st-import', text: label, onclick: function () {
      var v = as.value.trim();
      if (custom && !v) { asField.hidden = false; as.focus(); clear(out).appendChild(K.callout('warn', 'Give the copy a name of its own.')); return; }
      b.disabled = true;
      api('/api/library/' + encodeURIComponent(it.name) + '/import', {body: {as: v}}).then(function (a) {
        b.disabled = false;
        if (g !== gen) return;
        clear(out);
        if (!a.ok) { out.appendChild(K.callout('error', 'Not imported. ' + errorOf(a))); return; }
        var st = a.body.sourcetype;
        out.appendChild(K.callout('ok', 'Imported as ' + st.name + ', version ' + ((st.library && st.library.version) || entry.version) + '. ' + APPLY));
      });
    }});
    return el('div', {class: 'st-import'}, asField, b, out);
  }
  function upgradeSection(it, g) {
    var latest = it.local.library.latest;
    var box = el('div', {id: 'st-upgrade'}, el('p', {class: 'muted', text: 'Reading the change...'}));
    api('/api/sourcetypes/' + encodeURIComponent(it.name) + '/upgrade').then(function (a) {
      if (g !== gen) return;
      clear(box);
      if (!a.ok) { box.appendChild(K.callout('error', errorOf(a))); return; }
      var s = a.body.state || {};
      box.appendChild(el('p', {text: 'From the library entry ' + s.entry + ': yours is version ' + s.imported + ', the latest is version ' + s.latest + '.'}));
      if ((s.changes || []).length) {
        box.appendChild(el('ul', {class: 'st-changes'}, s.changes.map(function (c) { return el('li', null, el('strong', {text: 'v' + c.version + ' '}), c.note); })));
      }
      box.appendChild(el('pre', {class: 'inputs-diff st-diff', id: 'st-upgrade-diff'}, (a.body.diff || []).map(function (l) {
        return el('span', {class: 'diff-' + (l.op === '+' ? 'add' : l.op === '-' ? 'del' : 'same'), text: (l.op || ' ') + ' ' + l.text + '\n'});
      })));
      if (!admin()) { box.appendChild(el('p', {class: 'muted', text: 'An admin can take it or keep yours.'})); return; }
      var out = el('div', {id: 'st-upgrade-out'});
      var post = function (keep) {
        api('/api/sourcetypes/' + encodeURIComponent(it.name) + '/upgrade', {body: {keep: keep}}).then(function (r) {
          if (g !== gen) return;
          clear(out);
          if (!r.ok) { out.appendChild(K.callout('error', 'Nothing changed. ' + errorOf(r))); return; }
          out.appendChild(keep ? K.callout('ok', 'Kept as it is. This version will not be offered again; a later one will.')
            : K.callout('ok', 'Upgraded to the latest version, ' + latest + '. ' + APPLY));
          take.disabled = keepB.disabled = true;
        });
      };
      var take = el('button', {type: 'button', class: 'btn btn-primary', id: 'st-upgrade-take', text: 'Take version ' + latest, onclick: function () { post(false); }});
      var keepB = el('button', {type: 'button', class: 'btn', id: 'st-upgrade-keep', text: 'Keep mine', onclick: function () { post(true); }});
      box.appendChild(el('div', {class: 'actions'}, take, keepB));
      box.appendChild(out);
    });
    return K.section('Version ' + latest + ' is in the library', box);
  }

  // ---- Settings > Workbench ----
  function openWorkbench(start) {
    pending = start || null;
    if (location.hash === '#settings/workbench') O.route();
    else location.hash = '#settings/workbench';
  }
  function pairs(text) {
    var out = {}, any = false;
    splitLines(text).forEach(function (l) {
      var at = l.indexOf('=');
      if (at < 0) return;
      var k = l.slice(0, at).trim(), v = l.slice(at + 1).trim();
      if (!k) return;
      out[k] = v;
      any = true;
    });
    return any ? out : null;
  }
  function listOf(text) { return splitLines(text).map(function (l) { return l.trim(); }).filter(Boolean); }
  function wordsOf(text) { return String(text || '').split(/[\s,]+/).filter(Boolean); }
  function pairsText(m) { return Object.keys(m || {}).map(function (k) { return k + ' = ' + m[k]; }).join('\n'); }

  function workbench(body) {
    gen++;
    body.classList.add('st-page');
    var g = gen;
    var start = pending;
    pending = null;
    clear(body).appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    Promise.all([api('/api/sourcetypes'), api('/api/library')]).then(function (got) {
      if (g !== gen) return;
      drawWorkbench(body, g, got[0], got[1], start);
    });
  }
  function drawWorkbench(body, g, sa, la, start) {
    clear(body);
    body.appendChild(K.pageHeader('Workbench', 'Write a sourcetype as a form, run it on sample lines through Vector, then save it.'));
    if (!sa.ok) { body.appendChild(K.callout('error', 'The sourcetypes could not be read. ' + errorOf(sa))); return; }
    var locals = sa.body.sourcetypes || [];
    var entries = (la.ok && la.body.entries) || [];
    var cimTable = sa.body.cim || {};
    var origin = {kind: 'new'};
    var f = {}; // the form's controls
    var ta = function (id, rows, ph) { return el('textarea', {id: id, rows: rows || 3, placeholder: ph || ''}); };
    var inp = function (id, ph) { return el('input', {id: id, placeholder: ph || '', autocomplete: 'off'}); };
    var startSel = el('select', {id: 'wb-start', 'aria-label': 'Start from'}, el('option', {value: '', text: 'A blank page'}),
      el('optgroup', {label: "This installation's sourcetypes"}, locals.map(function (s) {
        return el('option', {value: 'st:' + s.name, text: s.name + (s.builtin ? ' (built in)' : s.library ? ' (copy of ' + s.library.entry + ')' : '')});
      })),
      el('optgroup', {label: 'The library'}, entries.map(function (e) { return el('option', {value: 'lib:' + e.name, text: e.name + ' \u2013 ' + e.title}); })));
    var originNote = el('p', {class: 'muted', id: 'wb-origin'});
    var loadOut = el('div');
    f.lines = ta('wb-lines', 6, 'Sample lines, one event a line.');
    f.host = inp('wb-host', 'test-host');
    f.host.value = 'test-host';
    f.name = inp('wb-name', 'myapp:log');
    f.description = inp('wb-description');
    f.decoder = K.choice(DECODERS.map(function (d) { return [d[0], d[1]]; }), 'none');
    f.decoder.id = 'wb-decoder';
    f.regex = inp('wb-regex', '^(?P<ip>\\S+) (?P<msg>.*)$');
    f.columns = inp('wb-columns', 'time, host, action');
    f.extract = ta('wb-extract', 3, 'One pattern a line, with named groups.');
    f.numeric = inp('wb-numeric', 'bytes, status');
    f.multiline = inp('wb-multiline', '^\\d{4}-');
    f.tfield = inp('wb-time-field', 'time');
    f.tformat = inp('wb-time-format', '%Y-%m-%dT%H:%M:%S%z');
    f.tzone = inp('wb-time-zone', 'UTC');
    f.map = ta('wb-cim-map', 3, 'src = clientip');
    f.statics = ta('wb-cim-static', 2, 'vendor_product = myapp');
    f.stExtract = ta('wb-st-extract', 2);
    f.aliases = ta('wb-aliases', 2, 'alias = field');
    f.calculated = ta('wb-calculated', 2, 'field = eval expression');
    f.lookups = ta('wb-lookups', 2);
    f.vrl = ta('wb-vrl', 6, '.message = upcase(string!(.message))');
    var models = {};
    var modelBoxes = el('div', {class: 'wb-models'}, Object.keys(cimTable).sort().map(function (m) {
      var cb = el('input', {type: 'checkbox', value: m});
      models[m] = cb;
      return el('label', {class: 'toggle wb-model'}, cb, el('span', {text: m.replace(/_/g, ' ')}),
        el('span', {class: 'muted small', text: ' needs ' + ((cimTable[m] && cimTable[m].Required) || []).join(', ')}));
    }));
    var nameErr = el('span', {class: 'field-help error', role: 'alert'});
    var colErr = el('span', {class: 'field-help error', role: 'alert'});
    var regexField = K.field('Pattern', f.regex, 'Named groups become fields: (?P<name>...).');
    var colField = el('div', null, K.field('Columns', f.columns, 'Field names, in order.'), colErr);
    var showDecoder = function () {
      regexField.hidden = f.decoder.value !== 'regex';
      colField.hidden = f.decoder.value !== 'csv';
    };
    f.decoder.addEventListener('change', showDecoder);
    function paintOrigin() {
      var t;
      if (origin.kind === 'new') t = 'Save creates a new sourcetype.';
      else if (origin.kind === 'library') t = 'Save creates a sourcetype from the library entry ' + origin.name + ' v' + origin.version +
        "; it keeps the entry's reference, so newer versions are offered.";
      else if (origin.builtin) t = 'Save stores your own version of the built-in ' + origin.name + ' under the name in step 3.';
      else t = 'Save changes ' + origin.name + ' (or creates a new one under another name in step 3).';
      originNote.textContent = t;
      del.hidden = !(admin() && origin.kind === 'local' && !origin.builtin);
    }
    function fill(def) {
      f.name.value = def.name || '';
      f.description.value = def.description || '';
      f.decoder.value = def.decoder || 'none';
      f.regex.value = def.regex || '';
      f.columns.value = (def.columns || []).join(', ');
      f.extract.value = (def.extract || []).join('\n');
      f.numeric.value = (def.numeric || []).join(', ');
      f.multiline.value = def.multiline || '';
      var ts = def.timestamp || {};
      f.tfield.value = ts.field || '';
      f.tformat.value = ts.format || '';
      f.tzone.value = ts.timezone || '';
      var cim = def.cim || {};
      Object.keys(models).forEach(function (m) { models[m].checked = (cim.models || []).indexOf(m) >= 0; });
      f.map.value = pairsText(cim.map);
      f.statics.value = pairsText(cim['static']);
      var st = def.search_time || {};
      f.stExtract.value = (st.extract || []).join('\n');
      f.aliases.value = pairsText(st.aliases);
      f.calculated.value = pairsText(st.calculated);
      f.lookups.value = (st.lookups || []).join('\n');
      f.vrl.value = def.vrl || '';
      showDecoder();
    }
    function loadStart(v, lines) {
      clear(loadOut);
      if (!v) { origin = {kind: 'new'}; fill({}); paintOrigin(); return Promise.resolve(); }
      var lib = v.indexOf('lib:') === 0, name = v.slice(lib ? 4 : 3);
      return api(lib ? '/api/library/' + encodeURIComponent(name) : '/api/sourcetypes/' + encodeURIComponent(name)).then(function (a) {
        if (g !== gen) return;
        if (!a.ok) { loadOut.appendChild(K.callout('error', errorOf(a))); return; }
        if (lib) {
          var e = a.body.entry;
          fill(e);
          origin = {kind: 'library', name: e.name, version: e.version};
          if (!lines || !lines.length) { if (!e.sample_events) f.lines.value = (e.samples || []).join('\n'); }
        } else {
          fill(a.body.sourcetype);
          origin = {kind: 'local', name: name, builtin: !!a.body.builtin, library: a.body.sourcetype.library || null};
        }
        if (lines && lines.length) f.lines.value = lines.join('\n');
        paintOrigin();
      });
    }
    function definition() {
      var d = {name: f.name.value.trim()};
      if (f.description.value.trim()) d.description = f.description.value.trim();
      d.decoder = f.decoder.value;
      if (d.decoder === 'regex' && f.regex.value) d.regex = f.regex.value;
      if (d.decoder === 'csv' && wordsOf(f.columns.value).length) d.columns = wordsOf(f.columns.value);
      if (listOf(f.extract.value).length) d.extract = listOf(f.extract.value);
      if (wordsOf(f.numeric.value).length) d.numeric = wordsOf(f.numeric.value);
      if (f.multiline.value) d.multiline = f.multiline.value;
      if (f.tfield.value.trim()) {
        d.timestamp = {field: f.tfield.value.trim()};
        if (f.tformat.value.trim()) d.timestamp.format = f.tformat.value.trim();
        if (f.tzone.value.trim()) d.timestamp.timezone = f.tzone.value.trim();
      }
      var ms = Object.keys(models).filter(function (m) { return models[m].checked; });
      var map = pairs(f.map.value), st = pairs(f.statics.value);
      if (ms.length || map || st) {
        d.cim = {models: ms};
        if (map) d.cim.map = map;
        if (st) d.cim['static'] = st;
      }
      if (f.vrl.value.trim()) d.vrl = f.vrl.value;
      var s = {};
      if (listOf(f.stExtract.value).length) s.extract = listOf(f.stExtract.value);
      var al = pairs(f.aliases.value), ca = pairs(f.calculated.value);
      if (al) s.aliases = al;
      if (ca) s.calculated = ca;
      if (listOf(f.lookups.value).length) s.lookups = listOf(f.lookups.value);
      if (Object.keys(s).length) d.search_time = s;
      if (origin.kind === 'library') d.library = {name: origin.name, version: origin.version};
      else if (origin.kind === 'local' && origin.library) d.library = origin.library;
      return d;
    }
    function checkForm() {
      var ok = true;
      var n = f.name.value.trim();
      nameErr.textContent = n && !NAME.test(n) ? 'A letter or digit, then at most 62 letters, digits, colons, underscores, dots or dashes.' : '';
      if (nameErr.textContent) ok = false;
      colErr.textContent = '';
      if (f.decoder.value === 'csv') {
        var bad = wordsOf(f.columns.value).filter(function (c) { return !FIELD.test(c); })[0];
        if (bad) { colErr.textContent = bad + ' is not a field name: letters, digits and _, not starting with a digit.'; ok = false; }
      }
      return ok;
    }
    var result = el('div', {id: 'wb-result', 'aria-live': 'polite'});
    var vrlOut = el('pre', {class: 'st-code', id: 'wb-vrl-out'});
    var barNote = el('div', {class: 'wb-bar-note', id: 'wb-note', role: 'status'});
    var run = el('button', {type: 'button', class: 'btn btn-primary', id: 'wb-run', text: 'Run through Vector', onclick: function () {
      if (!checkForm()) return;
      var def = definition();
      var all = splitLines(f.lines.value);
      if (!all.some(function (l) { return l.trim() !== ''; })) { clear(barNote).appendChild(K.callout('warn', 'Paste some sample lines first, in step 2.')); return; }
      var ls = def.multiline ? all : all.filter(function (l) { return l.trim() !== ''; });
      if (!def.name) def.name = 'workbench';
      run.disabled = true;
      clear(barNote);
      clear(result).appendChild(el('p', {class: 'muted', text: 'Running through Vector...'}));
      api('/api/sourcetypes/try', {body: {definition: def, lines: ls, host: f.host.value.trim() || 'test-host'}}).then(function (a) {
        run.disabled = false;
        if (g !== gen) return;
        clear(result);
        if (!a.ok) { result.appendChild(K.callout('error', 'It did not run. ' + errorOf(a))); return; }
        result.appendChild(trialView(a.body, def.cim ? def.cim.models : null));
        vrlOut.textContent = a.body.vrl || '';
        result.scrollIntoView({block: 'nearest'});
      });
    }});
    var save = el('button', {type: 'button', class: 'btn', id: 'wb-save', text: 'Save', hidden: !admin(), onclick: function () {
      if (!checkForm()) return;
      var def = definition();
      if (!def.name) { clear(barNote).appendChild(K.callout('warn', 'Give it a name, in step 3.')); f.name.focus(); return; }
      save.disabled = true;
      api('/api/sourcetypes/' + encodeURIComponent(def.name), {method: 'PUT', body: def}).then(function (a) {
        save.disabled = false;
        if (g !== gen) return;
        clear(barNote);
        if (!a.ok) { barNote.appendChild(K.callout('error', 'Not saved. ' + errorOf(a))); return; }
        barNote.appendChild(K.callout('ok', (a.body.created ? 'Created ' : 'Saved ') + def.name + '. ' + APPLY));
        origin = {kind: 'local', name: def.name, builtin: false, library: (a.body.sourcetype && a.body.sourcetype.library) || def.library || null};
        paintOrigin();
      });
    }});
    var del = el('button', {type: 'button', class: 'btn btn-danger', id: 'wb-delete', text: 'Delete', hidden: true, onclick: function () {
      var n = origin.name;
      if (!window.confirm('Delete the sourcetype ' + n + '? Inputs that use it are refused until they are pointed elsewhere.')) return;
      api('/api/sourcetypes/' + encodeURIComponent(n), {method: 'DELETE'}).then(function (a) {
        if (g !== gen) return;
        clear(barNote);
        if (!a.ok) { barNote.appendChild(K.callout('error', 'Not deleted. ' + errorOf(a))); return; }
        barNote.appendChild(K.callout('ok', 'Deleted ' + n + '. ' + APPLY));
        origin = {kind: 'new'};
        paintOrigin();
      });
    }});
    var step = function (n, t, kids) { return el('section', {class: 'section wb-step', 'data-step': String(n)}, el('h2', {text: n + '. ' + t}), kids); };
    body.appendChild(step(1, 'Start from', [el('div', {class: 'actions'}, startSel,
      el('button', {type: 'button', class: 'btn', id: 'wb-load', text: 'Load', onclick: function () { loadStart(startSel.value, null); }})), originNote, loadOut]));
    body.appendChild(step(2, 'Sample lines', [f.lines, K.field('Host', f.host)]));
    body.appendChild(step(3, 'How a line is read', [el('div', null, K.field('Name', f.name), nameErr), K.field('Description', f.description),
      K.field('Decoder', f.decoder), regexField, colField, K.field('Extra patterns', f.extract), K.field('Numeric fields', f.numeric),
      K.field('Multiline: where an event starts', f.multiline), K.field('Time field', f.tfield), K.field('Time format', f.tformat), K.field('Time zone', f.tzone)]));
    body.appendChild(step(4, 'The common information model', [modelBoxes, K.field('Field map (CIM field = extracted field)', f.map),
      K.field('Constants (CIM field = value)', f.statics)]));
    body.appendChild(step(5, 'When searched', [K.field('Patterns', f.stExtract), K.field('Aliases (alias = field)', f.aliases),
      K.field('Calculated fields (field = eval expression)', f.calculated), K.field('Automatic lookups', f.lookups)]));
    body.appendChild(step(6, 'Custom VRL', [f.vrl]));
    body.appendChild(step(7, 'Run it and look', [result, el('details', null, el('summary', {text: 'The parser program'}), vrlOut)]));
    body.appendChild(el('div', {class: 'wb-bar', id: 'wb-bar'}, run, save, del,
      el('span', {class: 'muted small', text: admin() ? 'Nothing is saved until Save.' : 'Saving needs the sourcetypes.write permission.'}), barNote));
    fill({});
    paintOrigin();
    if (start) {
      var v = start.sourcetype ? 'st:' + start.sourcetype : start.library ? 'lib:' + start.library : '';
      startSel.value = v;
      if (v) loadStart(v, start.lines);
      else if (start.lines) f.lines.value = start.lines.join('\n');
    }
  }

  window.OrvanelSourcetypes = {
    render: function (body, rest) { render(body, rest || ''); },
    workbench: workbench,
    openWorkbench: openWorkbench
  };
  O.settingsPanels.sourcetypes = function (body, rest) { window.OrvanelSourcetypes.render(body, rest); };
  O.settingsPanels.workbench = function (body) { if (bench()) workbench(body); };
})();
