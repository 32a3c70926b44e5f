// Settings, Lookups: the list of lookups with their uses, URL fetch warnings
// and status cards; one lookup's page (its rows a page at a time, "Try it",
// "Fetch now", the CSV and delete); and the GeoIP database section, drawn by
// page-geoip.js. Every render starts a generation: late answers are dropped.
// The New lookup flow reads a file or pasted rows (CSV or a JSON array),
// checks them with the engine and creates the lookup. A lookup's rows are
// edited in the page (whole, or a page at a time for a large table) and
// saved as one PATCH, or as the whole CSV when its columns changed.
(function () {
  'use strict';

  var O = window.Orvanel;
  var el = O.el, clear = O.clear;
  var gen = 0;
  var KINDS = {file: 'File', kv: 'KV store', url: 'From a URL'};
  var SHORT = {file: 'Rows from a file.', kv: 'Rows kept by key, changed one at a time.',
    url: 'Rows fetched from a URL on a schedule.'};
  var PAGE = 100;
  var notes = {}; // lookup name -> a note its page shows once

  function kindOf(l) { return l.kind === 'kv' ? 'kv' : l.kind === 'url' ? 'url' : 'file'; }
  function plural(n, one, many) { return O.fmt.num(n) + ' ' + (n === 1 ? one : many); }
  function columns(l) { return (l.fields || []).filter(function (f) { return f !== '_key'; }); }
  function automatic(l) { return (l.used_by || []).some(function (u) { return u.kind === 'sourcetype'; }); }
  function failing(l) { return !!(l.source && l.source.last_error); }
  function live(box, g) { return g === gen && document.body.contains(box); }
  function kit() { return O.kit; }

  function render(body, rest) {
    var g = ++gen;
    if (window.OrvanelGeoIP) window.OrvanelGeoIP.stop();
    var box = el('div', {class: 'lookups-page'});
    clear(body).appendChild(box);
    var parts = (rest || '').split('/');
    if (parts[0] === 'open' && parts[1]) return openLookup(box, g, decodeURIComponent(parts.slice(1).join('/')));
    if (parts[0] === 'new') {
      // The router keeps the query off rest: read it from the address.
      var q = new URLSearchParams(location.hash.split('?')[1] || '');
      return newLookup(box, g, '', {source: q.get('source') || '', name: q.get('name') || ''});
    }
    if (parts[0] === 'replace' && parts[1]) return newLookup(box, g, decodeURIComponent(parts.slice(1).join('/')));
    return list(box, g, parts[0] === 'geoip', null);
  }

  // ---- the list ----
  function list(box, g, geoOpen, note) {
    Promise.all([O.api('/api/lookups'), O.api('/api/geoip')]).then(function (got) {
      if (!live(box, g)) return;
      var a = got[0], geo = got[1];
      clear(box);
      var write = O.can('lookups.write');
      box.appendChild(kit().pageHeader('Lookups', 'Tables that searches join on a field: lookup, inputlookup, outputlookup.', [
        write ? kit().button('New lookup', function () { location.hash = '#settings/lookups/new'; }, {kind: 'primary', icon: 'plus'}) : null,
        kit().button('Refresh', function () { render(box.parentNode, geoOpen ? 'geoip' : ''); })]));
      if (note) box.appendChild(kit().callout('ok', note));
      if (!a.ok) { box.appendChild(O.failLine(a)); return; }
      var all = a.body.lookups || [];
      all.filter(failing).slice(0, 3).forEach(function (l) {
        var s = l.source;
        box.appendChild(el('div', {class: 'callout state-warn lookups-warning', role: 'alert'}, kit().icon('warn'),
          el('div', null, el('strong', {text: 'The last fetch of ' + l.name + ' failed.'}), ' ', s.last_error, '. ',
            'It keeps the rows it had' + (s.last_ok && !/^0001-/.test(s.last_ok) ? ', from ' + O.fmt.time(s.last_ok) : '') + '. ',
            el('a', {href: '#settings/lookups/open/' + encodeURIComponent(l.name), text: 'Open ' + l.name}))));
      });
      if (all.length) box.appendChild(cards(all, geo));
      box.appendChild(kit().section('How a lookup works', el('ol', {class: 'lookups-steps'},
        el('li', {text: 'A lookup is a table of rows with named columns, stored by the engine.'}),
        el('li', {text: 'A search joins it on a field: | lookup <name> <field> OUTPUT <columns>.'}),
        el('li', {text: 'Each result gets the columns of the row whose value matches.'}))));
      box.appendChild(yours(all, write));
      var geoBox = el('section', {class: 'geoip-section'});
      var loaded = geo.ok && geo.body && geo.body.database;
      var details = el('details', {class: 'section lookups-geoip', open: geoOpen},
        el('summary', null, el('h2', {text: 'GeoIP database'}), ' ', kit().chip(loaded ? 'ok' : 'off', loaded ? 'Loaded' : 'Not loaded')),
        geoBox);
      box.appendChild(details);
      if (window.OrvanelGeoIP) window.OrvanelGeoIP.render(geoBox);
    });
  }

  function cards(all, geo) {
    var by = {file: 0, kv: 0, url: 0}, rows = 0, bytes = 0, used = 0, auto = 0, urlFail = 0, urlOK = 0;
    all.forEach(function (l) {
      by[kindOf(l)]++;
      rows += l.rows || 0;
      bytes += l.bytes || 0;
      if ((l.used_by || []).length) used++;
      if (automatic(l)) auto++;
      if (kindOf(l) === 'url') { if (failing(l)) urlFail++; else urlOK++; }
    });
    var db = geo.ok && geo.body && geo.body.database;
    return kit().cards([
      kit().statusCard('Lookups', O.fmt.num(all.length), null, plural(by.file, 'file', 'files') + ', ' + by.kv + ' KV, ' + by.url + ' from a URL; ' +
        plural(rows, 'row', 'rows') + ', ' + O.fmt.bytes(bytes)),
      kit().statusCard('Used by searches', used + ' of ' + all.length, null, null),
      kit().statusCard('Automatic', O.fmt.num(auto), null, 'applied by sourcetypes'),
      kit().statusCard('From a URL', O.fmt.num(urlOK + urlFail), urlFail ? 'warn' : null,
        urlFail ? urlFail + ' failing' : urlOK ? urlOK + ' fetched' : 'none yet'),
      el('a', {class: 'card-link', href: '#settings/lookups/geoip'},
        kit().statusCard('GeoIP', db ? db.title : 'Not loaded', db ? 'ok' : 'off', db && db.date ? db.date : null))
    ]);
  }

  function yours(all, write) {
    if (!all.length) {
      return kit().section('Your lookups', kit().emptyState('No lookups yet',
        'A lookup adds columns to search results from a table you keep here.', null));
    }
    var filter = kit().input('', {placeholder: 'Filter by name, description or column'});
    filter.setAttribute('aria-label', 'Filter lookups');
    var kind = kit().choice([['all', 'Every kind'], ['file', 'Files'], ['kv', 'KV store'], ['url', 'From a URL'],
      ['auto', 'Automatic'], ['unused', 'Not used by a saved search']], 'all');
    kind.setAttribute('aria-label', 'Kind');
    var sort = kit().choice([['name', 'By name'], ['changed', 'Changed last'], ['rows', 'Most rows'], ['size', 'Largest']], 'name');
    sort.setAttribute('aria-label', 'Sort');
    var shown = el('p', {class: 'muted lookups-shown'});
    var grid = el('div', {class: 'lookups-cards'});
    function draw() {
      var q = filter.value.toLowerCase(), k = kind.value;
      var items = all.filter(function (l) {
        if (q && l.name.indexOf(q) < 0 && (l.description || '').toLowerCase().indexOf(q) < 0 &&
            !columns(l).some(function (c) { return c.toLowerCase().indexOf(q) >= 0; })) return false;
        if (k === 'auto') return automatic(l);
        if (k === 'unused') return !(l.used_by || []).length;
        return k === 'all' || kindOf(l) === k;
      });
      items.sort(function (a, b) {
        if (sort.value === 'changed') return String(b.updated_at).localeCompare(String(a.updated_at));
        if (sort.value === 'rows') return (b.rows || 0) - (a.rows || 0);
        if (sort.value === 'size') return (b.bytes || 0) - (a.bytes || 0);
        return a.name.localeCompare(b.name);
      });
      shown.textContent = items.length < all.length
        ? 'Showing ' + items.length + ' of ' + plural(all.length, 'lookup', 'lookups') + '.' : '';
      clear(grid);
      items.forEach(function (l) { grid.appendChild(card(l, write)); });
    }
    [filter, kind, sort].forEach(function (c) { c.addEventListener('input', draw); c.addEventListener('change', draw); });
    draw();
    return kit().section('Your lookups', [el('div', {class: 'lookups-toolbar'}, filter, kind, sort), shown, grid]);
  }

  function usesLine(l) {
    var uses = l.used_by || [];
    if (!uses.length) return el('p', {class: 'muted', text: 'Used by no saved search or sourcetype yet'});
    var links = uses.slice(0, 2).map(function (u) {
      return u.kind === 'sourcetype'
        ? el('a', {href: '#settings/sourcetypes', text: u.title + ' (applied automatically)'})
        : el('a', {href: '#saved/' + encodeURIComponent(u.id), text: u.title});
    });
    var out = ['Used by '];
    links.forEach(function (a, i) { if (i) out.push(', '); out.push(a); });
    if (uses.length > 2) out.push(' and ' + (uses.length - 2) + ' more');
    return el('p', {class: 'lookups-uses'}, out);
  }

  function card(l, write) {
    var k = kindOf(l), cols = columns(l);
    var chips = [];
    if (automatic(l)) chips.push(kit().chip('info', 'Automatic'));
    if (failing(l)) chips.push(kit().chip('warn', 'Fetch failed'));
    if (drafts[l.name] && dirty(drafts[l.name])) chips.push(kit().chip('warn', 'Unsaved edits'));
    var href = '#settings/lookups/open/' + encodeURIComponent(l.name);
    return el('div', {class: 'card lookups-card'},
      el('div', {class: 'lookups-card-head'}, el('span', {class: 'muted', text: KINDS[k]}), ' ',
        el('a', {href: href, class: 'lookups-name', text: l.name}), ' ', chips),
      el('p', {text: l.description || SHORT[k]}),
      el('p', {class: 'muted', text: plural(l.rows || 0, 'row', 'rows') + ', ' + plural(cols.length, 'column', 'columns') +
        ', ' + O.fmt.bytes(l.bytes || 0) + ', changed ' + O.ago(l.updated_at)}),
      el('p', {class: 'lookups-cols', text: cols.slice(0, 6).join(', ') + (cols.length > 6 ? ' +' + (cols.length - 6) : '')}),
      usesLine(l),
      el('div', {class: 'lookups-buttons'},
        kit().button('Open', function () { location.hash = href; }),
        el('a', {class: 'btn', href: '/api/lookups/' + encodeURIComponent(l.name) + '?download=1', text: 'CSV'}),
        write ? kit().button('Delete', function () { del(l); }, {kind: 'danger', icon: 'trash'}) : null));
  }

  function del(l) {
    var uses = l.used_by || [];
    var msg = 'Delete the lookup ' + l.name + ' and its ' + plural(l.rows || 0, 'row', 'rows') + '?';
    if (uses.length) {
      msg += ' It is used by ' + uses.slice(0, 5).map(function (u) { return u.title; }).join(', ') +
        (uses.length > 5 ? ' and more' : '') + ': their searches fail' + (automatic(l) ? ' (an automatic lookup is skipped)' : '') +
        ' until it is made again.';
    } else {
      msg += ' Searches that use it fail until it is made again.';
    }
    msg += ' This cannot be undone; download it first to keep a copy.';
    if (!window.confirm(msg)) return;
    O.api('/api/lookups/' + encodeURIComponent(l.name), {method: 'DELETE'}).then(function (a) {
      var body = document.querySelector('.lookups-page');
      if (!body) return;
      if (!a.ok) { body.insertBefore(O.failLine(a), body.firstChild); return; }
      delete drafts[l.name];
      var g = ++gen;
      list(body, g, false, 'Deleted ' + l.name + '.');
    });
  }

  // ---- New lookup ----
  var NAME_RE = /^[a-z0-9_][a-z0-9_-]{0,62}$/;
  var COL_RE = /^[^\s"',|=[\]()]{1,200}$/;
  var LIMITS = {bytes: 50 * 1024 * 1024, rows: 500000, fields: 100};
  var INTERVALS = [['0', 'On demand only'], ['900', 'Every 15 minutes'], ['3600', 'Every hour'], ['21600', 'Every 6 hours'],
    ['86400', 'Every day']];
  function intervalWords(secs) {
    var hit = INTERVALS.filter(function (o) { return Number(o[0]) === Number(secs || 0); })[0];
    return hit ? hit[1] : 'every ' + secs + ' seconds';
  }

  function looksLikeValue(s) {
    return /^[-+]?\d+([.,]\d+)?([eE][-+]?\d+)?$/.test(s) || /^\d{1,3}\.\d{1,3}\./.test(s) || s.indexOf('@') >= 0 ||
      /^[0-9a-fA-F]*:[0-9a-fA-F:]*$/.test(s) && s.indexOf(':') >= 0;
  }
  function guessSeparator(text) {
    var line = text.split(/\r?\n/).filter(function (l) { return l.trim() !== ''; })[0] || '';
    var counts = {'\t': 0, ',': 0, ';': 0, '|': 0}, quoted = false;
    for (var i = 0; i < line.length; i++) {
      var c = line[i];
      if (c === '"') quoted = !quoted;
      else if (!quoted && counts[c] !== undefined) counts[c]++;
    }
    var best = ',', most = 0;
    ['\t', ',', ';', '|'].forEach(function (s) { if (counts[s] > most) { most = counts[s]; best = s; } });
    return best;
  }
  // Delimited text into rows of cells: quotes keep separators and line
  // breaks, "" is a quote, a quote inside an unquoted value stays; empty
  // lines go. Each row keeps its line number.
  function readDelimited(text, sep) {
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    var rows = [], row = [], cell = '', quoted = false, started = false, line = 1, rowLine = 1;
    function endRow() {
      row.push(cell);
      if (!(row.length === 1 && row[0] === '')) rows.push({line: rowLine, cells: row});
      row = []; cell = ''; started = false;
    }
    for (var i = 0; i < text.length; i++) {
      var c = text[i];
      if (quoted) {
        if (c === '"') {
          if (text[i + 1] === '"') { cell += '"'; i++; } else quoted = false;
        } else { if (c === '\n') line++; cell += c; }
        continue;
      }
      if (c === '"' && !started) { quoted = true; started = true; continue; }
      if (c === sep) { row.push(cell); cell = ''; started = false; continue; }
      if (c === '\r' && text[i + 1] === '\n') continue;
      if (c === '\n') { endRow(); line++; rowLine = line; continue; }
      cell += c;
      started = true;
    }
    if (cell !== '' || row.length) endRow();
    return rows;
  }
  // The engine's CSV into rows of cells: a line without quotes is split as
  // it is; a record with quotes is read as readDelimited reads it.
  function readCSV(text) {
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    var rows = [], i = 0, n = text.length;
    while (i < n) {
      var j = text.indexOf('\n', i);
      if (j < 0) j = n;
      var line = text.slice(i, text.charCodeAt(j - 1) === 13 ? j - 1 : j);
      if (line.indexOf('"') < 0) {
        if (line !== '') rows.push(line.split(','));
        i = j + 1;
        continue;
      }
      var cells = [], cell = '', quoted = false, started = false;
      for (; i < n; i++) {
        var c = text[i];
        if (quoted) {
          if (c === '"') { if (text[i + 1] === '"') { cell += '"'; i++; } else quoted = false; } else cell += c;
          continue;
        }
        if (c === '"' && !started) { quoted = true; started = true; continue; }
        if (c === ',') { cells.push(cell); cell = ''; started = false; continue; }
        if (c === '\r' && text[i + 1] === '\n') continue;
        if (c === '\n') { i++; break; }
        cell += c;
        started = true;
      }
      cells.push(cell);
      rows.push(cells);
    }
    return rows;
  }
  function readJSON(text) {
    var v;
    try { v = JSON.parse(text); } catch (e) { return {error: 'The file is not JSON: ' + e.message}; }
    if (!Array.isArray(v)) return {error: 'The JSON must be an array of objects, one per row.'};
    var fields = [], rows = [];
    for (var i = 0; i < v.length; i++) {
      if (!v[i] || typeof v[i] !== 'object' || Array.isArray(v[i])) return {error: 'Row ' + (i + 1) + ' is not a JSON object.'};
      Object.keys(v[i]).forEach(function (k) { if (fields.indexOf(k.trim()) < 0) fields.push(k.trim()); });
    }
    v.forEach(function (o, i) {
      rows.push({line: i + 1, cells: fields.map(function (f) {
        var x = o[f];
        return x === null || x === undefined ? '' : typeof x === 'object' ? JSON.stringify(x) : String(x);
      })});
    });
    return {fields: fields, rows: rows, json: v};
  }
  // The rows as CSV: guarded for a download, as they are when sent back to
  // be stored.
  function csvOf(fields, rows, download) {
    return O.kit.csv([fields].concat(rows.map(function (r) { return r.cells; })), {guard: !!download});
  }
  function nameFromFile(file) {
    return file.toLowerCase().replace(/\.(csv|tsv|txt|json)$/, '').replace(/[^a-z0-9_-]+/g, '_').replace(/^-+/, '').slice(0, 63);
  }

  // New lookup, or with fixed a lookup's name: new rows for it from a file
  // or pasted rows, its name fixed and its description kept.
  function newLookup(box, g, fixed, asked) {
    asked = asked || {};
    var k = kit();
    box.appendChild(el('p', null, fixed
      ? el('a', {href: '#settings/lookups/open/' + encodeURIComponent(fixed), text: 'Back to ' + fixed})
      : el('a', {href: '#settings/lookups', text: 'All lookups'})));
    box.appendChild(fixed
      ? k.pageHeader('Replace the rows of ' + fixed, 'From a file or pasted rows, checked by the engine before they replace the rows it has.', null)
      : k.pageHeader('New lookup', 'From a file, pasted rows or a URL, checked by the engine before it is stored.', null));
    if (!O.can('lookups.write')) {
      box.appendChild(k.callout('info', 'You can look, not add. Adding lookups needs the lookups.write capability.'));
      return;
    }
    var st = {text: '', file: '', header: null, parsed: null, renames: {}};
    var rail = el('div', {class: 'lookups-rail'});
    var fileInput = el('input', {type: 'file', 'aria-label': 'Choose the lookup file', accept: '.csv,.tsv,.txt,.json,text/csv,application/json'});
    var paste = el('textarea', {rows: '8', 'aria-label': 'Paste rows', placeholder: 'name,owner\nweb1,ann'});
    var headerBox = el('input', {type: 'checkbox', 'aria-label': 'The first line names the columns'});
    var name = k.input('', {placeholder: 'lookup name'});
    name.setAttribute('aria-label', 'Name');
    var desc = el('textarea', {rows: '2', maxlength: '2000', 'aria-label': 'Description'});
    var problems = el('div', {class: 'lookups-problems'});
    var preview = el('div', {class: 'lookups-preview'});
    var nameNote = el('p', {class: 'field-help'});
    var nameWarn = el('div', {class: 'lookups-name-warn'});
    var out = el('div', {class: 'lookups-check', role: 'status'});
    var checkBtn = k.button('Check it', check, {kind: 'primary'});
    var createBtn = k.button(fixed ? 'Replace the rows' : 'Create the lookup', create, {disabled: true});
    var existing = {}; // name -> the lookup
    var sealed = false; // the URL lookup being changed has a header value stored
    if (!fixed) {
      O.api('/api/lookups').then(function (a) {
        if (!live(box, g) || !a.ok) return;
        (a.body.lookups || []).forEach(function (l) { existing[l.name] = l; });
        var was = existing[asked.name];
        if (asked.source === 'url' && was && was.source && !urlInput.value) {
          // Changing the address: the form starts from the current source.
          urlInput.value = was.source.url || '';
          var e = String(was.source.every_s || 0);
          if (![].some.call(every.options, function (o) { return o.value === e; })) {
            every.appendChild(el('option', {value: e, text: 'every ' + e + ' seconds'}));
          }
          every.value = e;
          headerName.value = was.source.header || '';
          sealed = !!was.source.value_set;
          valueHint.textContent = sealed ? 'A value is stored; leave this empty to keep it.' : '';
          if (!desc.value) desc.value = was.description || '';
          show();
          return;
        }
        // The name's lines only: this late answer must not clear a check shown.
        nameNotes();
      });
    }
    if (asked.name && !fixed) name.value = asked.name;
    if (fixed) {
      name.value = fixed;
      name.disabled = true;
      O.api('/api/lookups/' + encodeURIComponent(fixed) + '?limit=1').then(function (a) {
        if (!live(box, g)) return;
        if (a.ok && a.body.lookup && !desc.value) desc.value = a.body.lookup.description || '';
      });
    }
    var timer = null;
    var urlInput = el('input', {type: 'url', 'aria-label': 'URL', placeholder: 'https://example.com/blocklist.csv'});
    var every = el('select', {'aria-label': 'Fetch it'}, INTERVALS.map(function (o) {
      return el('option', {value: o[0], text: o[1], selected: o[0] === '3600'});
    }));
    var valueHint = el('span', {class: 'field-help'});
    var headerName = el('input', {'aria-label': 'Header name', placeholder: 'Authorization'});
    var headerValue = el('input', {type: 'password', 'aria-label': 'Header value', autocomplete: 'off'});
    var kvInput = el('input', {'aria-label': 'Columns to start with', placeholder: 'user, team, last_seen'});
    var emptyKind = el('select', {'aria-label': 'Kind of empty lookup'},
      el('option', {value: 'kv', text: 'a KV store: rows added, changed and removed one at a time'}),
      el('option', {value: 'file', text: 'a table: its rows replaced whole'}));

    function read() {
      var text = st.text, p;
      if (!text) { st.parsed = null; show(); return; }
      if (/\.json$/i.test(st.file) || /^\s*\[/.test(text)) {
        p = readJSON(text);
      } else {
        var rows = readDelimited(text, guessSeparator(text));
        var first = rows.length ? rows[0].cells : [];
        var guess = first.length > 0 && first.every(function (c, i) {
          return COL_RE.test(c) && first.indexOf(c) === i && !looksLikeValue(c);
        });
        var useHeader = st.header === null ? guess : st.header;
        headerBox.checked = useHeader;
        var fields = (useHeader ? first : first.map(function (_, i) { return 'column' + (i + 1); })).map(function (f, i) {
          return st.renames[i] !== undefined ? st.renames[i] : f;
        });
        p = {fields: fields, rows: useHeader ? rows.slice(1) : rows, delimited: true};
      }
      st.parsed = p;
      show();
    }
    function shape(p) {
      var out = [];
      if (p.error) return [p.error];
      p.fields.forEach(function (f, i) {
        if (!COL_RE.test(f)) out.push('The column name ' + JSON.stringify(f) + ' is not one a search can name.');
        else if (p.fields.indexOf(f) !== i) out.push('The column ' + f + ' is named twice.');
      });
      if (p.fields.length > LIMITS.fields) out.push('More than ' + LIMITS.fields + ' columns.');
      var wide = p.rows.filter(function (r) { return r.cells.length > p.fields.length; });
      wide.slice(0, 3).forEach(function (r) {
        out.push('Line ' + r.line + ' has more values than there are columns: ' + r.cells.slice(p.fields.length).join(', '));
      });
      if (wide.length > 3) out.push('and ' + (wide.length - 3) + ' more such lines.');
      if (p.rows.length > LIMITS.rows) out.push('More than ' + O.fmt.num(LIMITS.rows) + ' rows.');
      return out;
    }
    function cleanName() { return name.value.trim().toLowerCase().replace(/\.csv$/, ''); }
    function fromURL() { return !fixed && urlInput.value.trim() !== ''; }
    function kvFields() {
      return kvInput.value.split(',').map(function (f) { return f.trim(); }).filter(function (f) { return f !== ''; });
    }
    function asKV() { return !fixed && !fromURL() && kvFields().length > 0; }
    function kvProblems() {
      var fs = kvFields(), bad = [];
      fs.forEach(function (f, i) {
        if (!COL_RE.test(f) || f === '_key') bad.push('The column name ' + JSON.stringify(f) + ' is not one a search can name.');
        else if (fs.indexOf(f) !== i) bad.push('The column ' + f + ' is named twice.');
      });
      if (fs.length > LIMITS.fields) bad.push('More than ' + LIMITS.fields + ' columns.');
      return bad;
    }
    // The name's lines only: an answer arriving late must not clear a check.
    function nameNotes() {
      var n = cleanName();
      nameNote.textContent = !n ? '' : NAME_RE.test(n) ? 'A search uses it as: | lookup ' + n + ' <field>'
        : '1 to 63 of a-z, 0-9, _ and -, starting with a letter, a digit or _.';
      clear(nameWarn);
      if (!fixed && existing[n] && fromURL() && existing[n].kind === 'url') {
        nameWarn.appendChild(el('div', {class: 'callout state-warn'}, el('strong', {text: 'This changes where ' + n + ' is fetched from.'}),
          el('p', {text: 'It is fetched again at once from the new address, and its rows are replaced by what it answers.'})));
      } else if (!fixed && existing[n]) {
        var had = existing[n];
        nameWarn.appendChild(el('div', {class: 'callout state-warn'}, el('strong', {text: 'A lookup called ' + n + ' exists.'}),
          el('p', {text: asKV() && emptyKind.value === 'kv' ? 'A KV store takes a name of its own.'
            : 'Creating replaces its ' + plural(had.rows || 0, 'row', 'rows') + (had.kind === 'url' ? ' until its next fetch' : '') +
              '. Choose another name to keep both.'})));
      }
    }
    // Which of the four steps are done, and the first that is not.
    function marks() {
      var url = fromURL(), kv = asKV(), p = st.parsed;
      var done = [!!(url || kv || p), url || (kv && !kvProblems().length) || !!(p && !shape(p).length),
        NAME_RE.test(cleanName())];
      var at = done.indexOf(false);
      clear(rail).appendChild(k.steps(['Where the rows come from', 'The rows', 'Name and description',
        fixed ? 'Check and replace' : 'Check and create'], at < 0 ? 3 : at));
    }
    function show() {
      clear(problems); clear(preview); clear(out);
      createBtn.disabled = true;
      nameNotes();
      marks();
      var url = fromURL(), kv = asKV();
      checkBtn.hidden = url || kv;
      headerRow.hidden = url || kv;
      createBtn.textContent = fixed ? 'Replace the rows' : url ? 'Create and fetch'
        : kv && emptyKind.value === 'kv' ? 'Create the KV store' : 'Create the lookup';
      if (kv) {
        var badKV = kvProblems();
        if (badKV.length) {
          problems.appendChild(el('div', {class: 'callout state-error', role: 'alert'},
            el('strong', {text: 'Fix this first:'}), el('ul', null, badKV.map(function (b) { return el('li', {text: b}); }))));
        }
        preview.appendChild(el('p', {class: 'muted', text: emptyKind.value === 'kv'
          ? 'An empty KV store with the columns ' + kvFields().join(', ') + ' and a _key per row; outputlookup and the rows API add to it.'
          : 'An empty lookup with the columns ' + kvFields().join(', ') + '; outputlookup or Replace from a file fill it.'}));
        createBtn.disabled = !ready();
        return;
      }
      if (url) {
        preview.appendChild(el('p', {class: 'muted', text: 'The engine reads the rows when it fetches the URL, as a CSV or a JSON array of objects.'}));
        createBtn.disabled = !ready();
        return;
      }
      var p = st.parsed;
      if (!p) return;
      var bad = shape(p);
      if (bad.length) {
        problems.appendChild(el('div', {class: 'callout state-error', role: 'alert'},
          el('strong', {text: 'Fix this first:'}), el('ul', null, bad.map(function (b) { return el('li', {text: b}); }))));
      }
      if (!p.error) {
        preview.appendChild(el('table', {class: 'grid'},
          el('thead', null, el('tr', null, p.fields.map(function (f, i) {
            if (!p.delimited) return el('th', {text: f});
            // A column of delimited text takes a new name in its head cell.
            var th = el('th', {text: f, contenteditable: 'plaintext-only', spellcheck: 'false', title: 'Click to rename',
              'aria-label': 'Name of column ' + (i + 1)});
            th.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); th.blur(); } });
            th.addEventListener('blur', function () {
              var v = th.textContent.trim();
              if (v === f) return;
              st.renames[i] = v;
              read();
            });
            return th;
          }))),
          el('tbody', null, p.rows.slice(0, 8).map(function (r) {
            return el('tr', null, r.cells.map(function (c) { return el('td', {text: c}); }));
          }))));
      }
    }
    function body() {
      if (fromURL()) {
        var b = {kind: 'url', url: urlInput.value.trim(), every_s: Number(every.value), description: desc.value};
        if (headerName.value.trim()) b.header = headerName.value.trim();
        // A stored value is kept unless another is typed.
        if (headerValue.value !== '') b.value = headerValue.value;
        return b;
      }
      if (asKV() && emptyKind.value === 'kv') return {kind: 'kv', fields: kvFields(), description: desc.value};
      if (asKV()) return {csv: csvOf(kvFields(), []), description: desc.value};
      var p = st.parsed;
      if (p.json) return {rows: p.json, description: desc.value};
      return {csv: csvOf(p.fields, p.rows), description: desc.value};
    }
    function ready() {
      if (fromURL()) return NAME_RE.test(cleanName());
      if (asKV()) return !kvProblems().length && NAME_RE.test(cleanName());
      var p = st.parsed;
      return p && !shape(p).length && NAME_RE.test(cleanName());
    }
    function check() {
      show();
      if (!ready()) return;
      O.api('/api/lookups/' + encodeURIComponent(cleanName()) + '?check=1', {method: 'PUT', body: body()}).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(k.callout('error', 'The engine refused it: ' + ((a.body && a.body.error) || 'HTTP ' + a.status))); return; }
        var c = a.body.check || {};
        if (c.exists) out.appendChild(k.callout('warn', 'It replaces ' + plural(c.old_rows || 0, 'row', 'rows') + '.'));
        if (c.removed && c.removed.length) {
          out.appendChild(k.callout('warn', 'These columns go: ' + c.removed.join(', ') + '. Searches naming them get no values.'));
        }
        if (c.definition) out.appendChild(k.callout('error', c.definition));
        out.appendChild(el('h3', {text: 'As the engine read it'}));
        out.appendChild(el('p', {class: 'muted', text: plural(c.rows || 0, 'row', 'rows') + ', columns ' + (c.fields || []).join(', ')}));
        out.appendChild(el('table', {class: 'grid'},
          el('thead', null, el('tr', null, (c.fields || []).map(function (f) { return el('th', {text: f}); }))),
          el('tbody', null, (c.preview || []).slice(0, 10).map(function (r) {
            return el('tr', null, r.map(function (v) { return el('td', {text: v === null ? '' : String(v)}); }));
          }))));
        createBtn.disabled = !!c.definition;
      });
    }
    function create() {
      if (!ready()) return;
      var n = cleanName();
      createBtn.disabled = true;
      var still = O.still();
      O.api('/api/lookups/' + encodeURIComponent(n), {method: 'PUT', body: body()}).then(function (a) {
        if (!still()) return;
        if (!a.ok) {
          clear(out).appendChild(k.callout('error', 'Not stored: ' + ((a.body && a.body.error) || 'HTTP ' + a.status)));
          createBtn.disabled = false;
          return;
        }
        var rows = (a.body.lookup && a.body.lookup.rows) || 0;
        notes[n] = fromURL() ? (a.status === 201 ? 'Created ' : 'Changed ') + n + ' from its address: ' + plural(rows, 'row', 'rows') + '.'
          : (a.status === 201 ? 'Created ' : 'Replaced the rows of ') + n + ': ' + plural(rows, 'row', 'rows') + '.';
        location.hash = '#settings/lookups/open/' + encodeURIComponent(n);
      });
    }
    fileInput.addEventListener('change', function () {
      var f = fileInput.files && fileInput.files[0];
      if (!f) return;
      clear(problems);
      if (f.size > LIMITS.bytes) {
        problems.appendChild(k.callout('error', 'The file is larger than ' + O.fmt.bytes(LIMITS.bytes) + ', the most a lookup holds.'));
        return;
      }
      f.text().then(function (t) {
        st.text = t; st.file = f.name; st.header = null; st.renames = {};
        if (!name.value) name.value = nameFromFile(f.name);
        read();
      });
    });
    paste.addEventListener('input', function () {
      clearTimeout(timer);
      timer = setTimeout(function () { st.text = paste.value; st.file = ''; st.header = null; st.renames = {}; read(); }, 250);
    });
    headerBox.addEventListener('change', function () { st.header = headerBox.checked; st.renames = {}; read(); });
    name.addEventListener('input', show);
    urlInput.addEventListener('input', show);
    kvInput.addEventListener('input', show);
    emptyKind.addEventListener('change', show);
    box.appendChild(rail);
    marks();
    box.appendChild(k.section('1. Where the rows come from', [
      k.field('Upload a file', fileInput, 'A CSV, or a JSON array of objects; up to ' + O.fmt.bytes(LIMITS.bytes) + '.'),
      k.field('Or paste rows', paste, null),
      fixed ? null : el('div', {class: 'lookups-url'},
        k.field('Or fetch it from a URL', urlInput, 'http:// or https://, through the outbound policy. The engine fetches it ' +
          'when you create the lookup, then on the schedule; a failed fetch keeps the rows it had.'),
        k.field('Fetch it', every, null),
        k.field('Header to send (optional)', headerName, 'For a feed that wants a key. The value is stored encrypted and never shown again.'),
        el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Header value'}), headerValue, valueHint)),
      fixed ? null : el('div', {class: 'lookups-url'},
        k.field('Or start empty with these columns', kvInput, 'Comma-separated.'),
        k.field('As', emptyKind, null))]));
    var headerRow = el('label', {class: 'check-row'}, headerBox, ' The first line names the columns');
    box.appendChild(k.section('2. The rows', [headerRow,
      problems, preview]));
    box.appendChild(k.section('3. Name and description', [k.field('Name', name, null), nameNote, nameWarn,
      k.field('Description', desc, 'At most 2000 characters.')]));
    box.appendChild(k.section(fixed ? '4. Check and replace' : '4. Check and create', [el('div', {class: 'lookups-buttons'}, checkBtn, createBtn), out]));
  }

  // ---- the table editor ----
  // A table of at most WHOLE_ROWS rows and WHOLE_BYTES bytes is edited whole
  // in the page; a larger one a page of PAGE rows at a time. Each lookup's
  // unsaved state is a draft kept by name while the tab stays open.
  var WHOLE_ROWS = 20000, WHOLE_BYTES = 8 * 1024 * 1024, UNDO_STEPS = 500;
  var drafts = {}; // lookup name -> editor state
  var shown = null; // the editor on screen, for Ctrl+Z

  // Only a state that was ever edited can differ from the table as read.
  function dirty(st) { return st.edited && changes(st).length > 0; }
  window.addEventListener('beforeunload', function (e) {
    var any = Object.keys(drafts).some(function (n) { return dirty(drafts[n]); });
    if (any) { e.preventDefault(); e.returnValue = ''; }
  });
  document.addEventListener('keydown', function (e) {
    if (!shown || !document.body.contains(shown.box)) return;
    var t = e.target, tag = t && t.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (t && t.isContentEditable)) return;
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && (e.key === 'z' || e.key === 'Z')) {
      e.preventDefault();
      shown.undo();
    }
  });

  // A fresh editor state from the rows as read; pos is the stored position
  // of the first row.
  function newState(l, fields, cells, whole, offset, total) {
    var st = {name: l.name, kv: l.kind === 'kv', hash: l.hash || '', conflict: false, whole: whole, offset: offset,
      total: total, cols: [], rows: [], undo: [], nextId: 0,
      view: {filter: '', sort: null, dir: 1, page: 0, size: whole ? 50 : PAGE}};
    fields.forEach(function (f) { st.cols.push({id: st.nextId++, name: f, stored: f}); });
    st.storedOrder = st.cols.map(function (c) { return c.id; });
    // A column's id is its place in the rows' value arrays; the rows as read
    // are kept as they are for the comparison.
    var n = fields.length;
    cells.forEach(function (r, i) {
      var clean = r.length === n && r.every(function (v) { return typeof v === 'string'; });
      if (!clean) {
        var fixed = [];
        for (var j = 0; j < n; j++) fixed.push(r[j] === null || r[j] === undefined ? '' : String(r[j]));
        r = fixed;
      }
      st.rows.push({pos: offset + i, vals: r.slice(), orig: r, del: false});
    });
    return st;
  }

  function isKey(st, c) { return st.kv && c.stored === '_key'; }

  // The changes as counted phrases, in the order the bar names them.
  function changes(st) {
    var cells = 0, added = 0, gone = 0;
    var storedCols = st.cols.filter(function (c) { return c.stored !== null; });
    st.rows.forEach(function (r) {
      if (r.pos === null) { if (!r.del) added++; return; }
      if (r.del) { gone++; return; }
      storedCols.forEach(function (c) { if (r.vals[c.id] !== r.orig[c.id]) cells++; });
    });
    var newCols = st.cols.filter(function (c) { return c.stored === null; }).length;
    var keptIds = st.cols.map(function (c) { return c.id; });
    var dropped = st.storedOrder.filter(function (id) { return keptIds.indexOf(id) < 0; }).length;
    var renamed = storedCols.filter(function (c) { return c.name !== c.stored; }).length;
    var order = storedCols.map(function (c) { return c.id; });
    var was = st.storedOrder.filter(function (id) { return order.indexOf(id) >= 0; });
    var moved = order.some(function (id, i) { return was[i] !== id; });
    var out = [];
    if (cells) out.push(plural(cells, 'cell changed', 'cells changed'));
    if (added) out.push(plural(added, 'row added', 'rows added'));
    if (gone) out.push(plural(gone, 'row to delete', 'rows to delete'));
    if (newCols) out.push(plural(newCols, 'column added', 'columns added'));
    if (dropped) out.push(plural(dropped, 'column to delete', 'columns to delete'));
    if (renamed) out.push(plural(renamed, 'column with a new name', 'columns with a new name'));
    if (moved) out.push('columns moved');
    return out;
  }
  function columnsChanged(st) {
    if (st.cols.some(function (c) { return c.stored === null || c.name !== c.stored; })) return true;
    var ids = st.cols.map(function (c) { return c.id; });
    return ids.length !== st.storedOrder.length || ids.some(function (id, i) { return st.storedOrder[i] !== id; });
  }
  function tableCSV(st, download) {
    var rows = st.rows.filter(function (r) { return !r.del; }).map(function (r) {
      return {cells: st.cols.map(function (c) { return r.vals[c.id] || ''; })};
    });
    return csvOf(st.cols.map(function (c) { return c.name; }), rows, download);
  }
  function patchOf(st) {
    var set = [], del = [], add = [];
    st.rows.forEach(function (r) {
      if (r.pos === null) {
        if (r.del) return;
        var o = {};
        st.cols.forEach(function (c) {
          if (isKey(st, c) && !r.vals[c.id]) return; // the engine gives the key
          o[c.name] = r.vals[c.id] || '';
        });
        add.push(o);
        return;
      }
      if (r.del) { del.push(r.pos); return; }
      st.cols.forEach(function (c) {
        if (r.vals[c.id] !== r.orig[c.id]) set.push({row: r.pos, field: c.name, value: r.vals[c.id]});
      });
    });
    return {hash: st.hash, set: set, delete: del, add: add};
  }

  // Natural order ignoring case: runs of digits compare as numbers.
  var collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

  // The rows the grid shows: filtered, sorted (new rows stay last), paged.
  function visible(st) {
    var q = st.view.filter.trim().toLowerCase();
    var rows = st.rows.filter(function (r) {
      if (!q) return true;
      return st.cols.some(function (c) { return (r.vals[c.id] || '').toLowerCase().indexOf(q) >= 0; });
    });
    if (st.view.sort !== null && st.cols.some(function (c) { return c.id === st.view.sort; })) {
      var id = st.view.sort, dir = st.view.dir;
      var stored = rows.filter(function (r) { return r.pos !== null; });
      var fresh = rows.filter(function (r) { return r.pos === null; });
      stored.sort(function (a, b) { return dir * collator.compare(a.vals[id] || '', b.vals[id] || '') || a.pos - b.pos; });
      rows = stored.concat(fresh);
    }
    return rows;
  }

  function downloadText(text, file) {
    var url = URL.createObjectURL(new Blob([text], {type: 'text/csv'}));
    var a = el('a', {href: url, download: file, hidden: true});
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  }

  // Draws the editor of st into host; reload() reads the lookup again.
  function editor(host, st, write, reload) {
    var k = kit();
    var cursor = null; // {row, col} of the focused cell
    var root = el('div', {class: 'lookups-editor'});
    clear(host).appendChild(root);
    shown = {box: root, undo: undo};

    function step(s) {
      st.edited = true;
      st.undo.push(s);
      if (st.undo.length > UNDO_STEPS) st.undo.shift();
      drafts[st.name] = st;
      draw();
    }
    function undo() {
      var s = st.undo.pop();
      if (!s) return;
      if (s.t === 'cell') s.row.vals[s.id] = s.before;
      else if (s.t === 'del') s.row.del = s.before;
      else if (s.t === 'add') st.rows.splice(st.rows.indexOf(s.row), 1);
      else if (s.t === 'rename') s.col.name = s.before;
      else if (s.t === 'move') { st.cols.splice(s.to, 1); st.cols.splice(s.from, 0, s.col); }
      else if (s.t === 'dropcol') st.cols.splice(s.at, 0, s.col);
      else if (s.t === 'addcol') st.cols.splice(st.cols.indexOf(s.col), 1);
      draw();
    }
    function setCell(row, col, value) {
      if (row.vals[col.id] === value) return;
      var before = row.vals[col.id];
      row.vals[col.id] = value;
      step({t: 'cell', row: row, id: col.id, before: before});
    }
    function editable(col) { return write && !isKey(st, col); }

    function draw() {
      var focusWasIn = root.contains(document.activeElement);
      // A details' toggle event comes a task after it opens: a redraw before
      // it would close the panel again, so its state is read here too.
      var cols = root.querySelector('.lookups-cols-panel');
      if (cols) st.view.colsOpen = cols.open;
      clear(root);
      if (st.conflict) root.appendChild(conflictNotice());
      if (write) root.appendChild(columnsPanel());
      root.appendChild(grid());
      if (write) root.appendChild(bar());
      if (focusWasIn && cursor) focusCell();
    }

    function conflictNotice() {
      return el('div', {class: 'callout state-warn lookups-conflict', role: 'alert'},
        el('div', null,
          el('strong', {text: 'Someone changed this lookup since you opened it.'}),
          el('p', {text: 'Your edits were not saved; they stay in this page until you load the new version.'}),
          el('div', {class: 'lookups-buttons'},
            k.button('Download my version', function () { downloadText(tableCSV(st, true), st.name + '-my-edits.csv'); }),
            k.button('Load the new version', function () {
              delete drafts[st.name];
              notes[st.name] = 'Loaded the newest version. Your edits were dropped.';
              reload();
            }))));
    }

    function columnsPanel() {
      if (!st.whole) {
        return k.section('Columns', el('p', {class: 'muted', text: 'This table is edited a page at a time. To change its ' +
          'columns, download it (CSV), change it and replace it from the file.'}), {collapsible: true, open: false});
      }
      var msg = el('p', {class: 'lookups-col-msg', role: 'status'});
      var list = st.cols.map(function (c, i) {
        var fixed = isKey(st, c);
        var nameBox = el('input', {type: 'text', value: c.name, 'aria-label': 'Name of column ' + (i + 1), disabled: fixed});
        nameBox.addEventListener('change', function () {
          var v = nameBox.value.trim();
          if (v === c.name) return;
          var taken = st.cols.some(function (o) { return o !== c && o.name === v; });
          if (!COL_RE.test(v) || v === '_key' || taken) {
            msg.textContent = taken ? 'There is a column called ' + v + ' already.'
              : 'A column name is 1 to 200 characters without spaces, quotes, commas, |, =, brackets or parentheses.';
            nameBox.value = c.name;
            return;
          }
          var before = c.name;
          c.name = v;
          step({t: 'rename', col: c, before: before});
        });
        function move(by) {
          var to = i + by;
          if (to < 0 || to >= st.cols.length || (st.kv && to === 0 && isKey(st, st.cols[0]))) return;
          st.cols.splice(i, 1);
          st.cols.splice(to, 0, c);
          step({t: 'move', col: c, from: i, to: to});
        }
        return el('li', {class: 'lookups-col'}, nameBox,
          k.button('←', function () { move(-1); }, {title: 'Move ' + c.name + ' left', disabled: fixed || i === 0}),
          k.button('→', function () { move(1); }, {title: 'Move ' + c.name + ' right', disabled: fixed || i === st.cols.length - 1}),
          k.button('Delete column', function () {
            if (st.cols.length <= 1) { msg.textContent = 'A lookup keeps at least one column.'; return; }
            st.cols.splice(i, 1);
            step({t: 'dropcol', col: c, at: i});
          }, {disabled: fixed}));
      });
      var addBox = el('input', {type: 'text', 'aria-label': 'New column name', placeholder: 'a column name'});
      var add = k.button('Add a column', function () {
        var v = addBox.value.trim();
        if (st.cols.length >= LIMITS.fields) { msg.textContent = 'A lookup has at most ' + LIMITS.fields + ' columns.'; return; }
        if (!COL_RE.test(v) || v === '_key') {
          msg.textContent = 'A column name is 1 to 200 characters without spaces, quotes, commas, |, =, brackets or parentheses.';
          return;
        }
        if (st.cols.some(function (o) { return o.name === v; })) { msg.textContent = 'There is a column called ' + v + ' already.'; return; }
        var c = {id: st.nextId++, name: v, stored: null};
        st.cols.push(c);
        step({t: 'addcol', col: c});
      });
      var panel = k.section('Columns', [el('ol', {class: 'lookups-cols-list'}, list),
        el('div', {class: 'lookups-toolbar'}, addBox, add), msg], {collapsible: true, open: !!st.view.colsOpen});
      panel.classList.add('lookups-cols-panel');
      panel.addEventListener('toggle', function () { st.view.colsOpen = panel.open; });
      return panel;
    }

    function grid() {
      var rows = visible(st);
      var size = st.view.size, pages = Math.max(1, Math.ceil(rows.length / size));
      if (st.view.page >= pages) st.view.page = pages - 1;
      var from = st.view.page * size, page = rows.slice(from, from + size);
      var filter = el('input', {type: 'search', value: st.view.filter, 'aria-label': 'Filter the rows',
        placeholder: st.whole ? 'filter the rows' : 'filter this page'});
      filter.addEventListener('input', function () {
        st.view.filter = filter.value;
        st.view.page = 0;
        var at = filter.selectionStart;
        draw();
        var f = root.querySelector('input[aria-label="Filter the rows"]');
        if (f) { f.focus(); f.setSelectionRange(at, at); }
      });
      var sizes = k.choice(st.whole ? ['25', '50', '100', '250'] : [String(PAGE)], String(size));
      sizes.setAttribute('aria-label', 'Rows per page');
      sizes.addEventListener('change', function () { st.view.size = Number(sizes.value); st.view.page = 0; draw(); });
      var head = el('tr', null, st.cols.map(function (c) {
        var mark = st.view.sort === c.id ? (st.view.dir > 0 ? ' ▲' : ' ▼') : '';
        return el('th', {'aria-sort': st.view.sort === c.id ? (st.view.dir > 0 ? 'ascending' : 'descending') : null},
          el('button', {type: 'button', class: 'lookups-sort', text: c.name + mark, onclick: function () {
            if (st.view.sort !== c.id) { st.view.sort = c.id; st.view.dir = 1; } else if (st.view.dir > 0) st.view.dir = -1;
            else st.view.sort = null;
            draw();
          }}));
      }), write ? el('th', {class: 'lookups-rowtools'}) : null);
      var body = el('tbody', null, page.map(function (r) {
        return el('tr', {class: (r.del ? 'deleted' : '') + (r.pos === null ? ' added' : '')}, st.cols.map(function (c) {
          var changed = r.pos !== null && r.orig[c.id] !== undefined && r.vals[c.id] !== r.orig[c.id];
          var text = r.vals[c.id] || '';
          var td = el('td', {tabindex: '-1', class: changed ? 'changed' : null,
            text: isKey(st, c) && r.pos === null && !text ? 'new key on save' : text});
          td._cell = {row: r, col: c};
          return td;
        }), write ? el('td', {class: 'lookups-rowtools'}, k.button(r.del ? 'Keep' : 'Delete row', function () {
          var before = r.del;
          r.del = !r.del;
          step({t: 'del', row: r, before: before});
        }, {kind: r.del ? null : 'danger'})) : null);
      }));
      var table = el('table', {class: 'grid lookups-grid'}, el('thead', null, head), body);
      body.addEventListener('click', function (e) {
        var td = e.target.closest && e.target.closest('td');
        if (!td || !td._cell) return;
        cursor = {row: td._cell.row, col: td._cell.col};
        if (editable(td._cell.col) && !td._cell.row.del) open(td, null);
        else td.focus();
      });
      body.addEventListener('keydown', function (e) { keys(e, page); });
      var pager = el('div', {class: 'lookups-pager'});
      if (st.whole) {
        pager.appendChild(el('span', {class: 'muted', text: rows.length ? 'Rows ' + (from + 1) + ' to ' + (from + page.length) +
          ' of ' + O.fmt.num(rows.length) : 'No rows'}));
        if (pages > 1) {
          pager.appendChild(k.button('Previous page', function () { st.view.page--; draw(); }, {disabled: st.view.page === 0}));
          pager.appendChild(k.button('Next page', function () { st.view.page++; draw(); }, {disabled: st.view.page >= pages - 1}));
        }
      } else {
        var busy = dirty(st), why = busy ? 'Save or discard your changes first' : null;
        pager.appendChild(el('span', {class: 'muted', text: 'Rows ' + (st.rows.length ? st.offset + 1 : 0) + ' to ' +
          (st.offset + st.rows.length) + ' of ' + O.fmt.num(st.total)}));
        pager.appendChild(k.button('Earlier ' + PAGE, function () { reload(Math.max(0, st.offset - PAGE)); },
          {disabled: busy || st.offset === 0, title: why}));
        pager.appendChild(k.button('Next ' + PAGE, function () { reload(st.offset + PAGE); },
          {disabled: busy || st.offset + st.rows.length >= st.total, title: why}));
      }
      var add = write ? k.button('Add a row', function () {
        var vals = [];
        st.cols.forEach(function (c) { vals[c.id] = ''; });
        var row = {pos: null, vals: vals, orig: [], del: false};
        st.rows.push(row);
        var list = visible(st);
        st.view.page = Math.floor(list.indexOf(row) / st.view.size);
        var first = st.cols.filter(editable)[0];
        cursor = first ? {row: row, col: first} : null;
        step({t: 'add', row: row});
        var td = cellOf(row, first);
        if (td) open(td, null);
      }, {icon: 'plus'}) : null;
      return k.section('Rows', [el('div', {class: 'lookups-toolbar'}, filter, sizes, add), pager,
        el('div', {class: 'lookups-grid-wrap'}, table)]);
    }

    function cellOf(row, col) {
      if (!row || !col) return null;
      var tds = root.querySelectorAll('.lookups-grid tbody td');
      for (var i = 0; i < tds.length; i++) if (tds[i]._cell && tds[i]._cell.row === row && tds[i]._cell.col === col) return tds[i];
      return null;
    }
    function focusCell() {
      var td = cursor && cellOf(cursor.row, cursor.col);
      if (td) td.focus();
    }
    // Moves the cursor by rows and columns within the page; Tab wraps.
    function move(page, dr, dc, wrap) {
      if (!cursor) return;
      var r = page.indexOf(cursor.row), c = st.cols.indexOf(cursor.col);
      if (r < 0 || c < 0) return;
      c += dc;
      if (wrap && c >= st.cols.length) { c = 0; r++; }
      if (wrap && c < 0) { c = st.cols.length - 1; r--; }
      r += dr;
      r = Math.max(0, Math.min(page.length - 1, r));
      c = Math.max(0, Math.min(st.cols.length - 1, c));
      cursor = {row: page[r], col: st.cols[c]};
      focusCell();
    }
    function keys(e, page) {
      var td = e.target.closest && e.target.closest('td');
      if (!td || !td._cell || e.target.tagName === 'INPUT') return;
      cursor = {row: td._cell.row, col: td._cell.col};
      var can = editable(cursor.col) && !cursor.row.del;
      switch (e.key) {
        case 'ArrowUp': e.preventDefault(); return move(page, -1, 0);
        case 'ArrowDown': e.preventDefault(); return move(page, 1, 0);
        case 'ArrowLeft': e.preventDefault(); return move(page, 0, -1);
        case 'ArrowRight': e.preventDefault(); return move(page, 0, 1);
        case 'Tab': e.preventDefault(); return move(page, 0, e.shiftKey ? -1 : 1, true);
        case 'Enter': case 'F2': e.preventDefault(); if (can) open(td, null); return;
        case 'Delete': case 'Backspace': e.preventDefault(); if (can) setCell(cursor.row, cursor.col, ''); return;
      }
      if (can && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        open(td, e.key);
      }
    }
    // Opens a cell in a text box; Escape cancels, leaving keeps the value.
    function open(td, typed) {
      var cell = td._cell, page = visible(st);
      var from = st.view.page * st.view.size;
      page = page.slice(from, from + st.view.size);
      var box = el('input', {type: 'text', class: 'lookups-cell', 'aria-label': cell.col.name});
      box.value = typed !== null ? typed : cell.row.vals[cell.col.id] || '';
      clear(td).appendChild(box);
      box.focus();
      if (typed === null) box.select();
      var done = false;
      function finish(keep, dr, dc, wrap) {
        if (done) return;
        done = true;
        cursor = {row: cell.row, col: cell.col};
        if (keep && box.value !== (cell.row.vals[cell.col.id] || '')) setCell(cell.row, cell.col, box.value);
        else draw();
        if (dr || dc) move(page, dr, dc, wrap); else focusCell();
      }
      box.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') { e.preventDefault(); finish(true, e.shiftKey ? -1 : 1, 0); }
        else if (e.key === 'Tab') { e.preventDefault(); finish(true, 0, e.shiftKey ? -1 : 1, true); }
        else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
        e.stopPropagation();
      });
      box.addEventListener('blur', function () { finish(true); });
    }

    function bar() {
      var list = st.edited ? changes(st) : [];
      if (!list.length && !st.undo.length) return el('div', {class: 'lookups-unsaved', hidden: true});
      var out = el('p', {class: 'lookups-save-msg', role: 'status'});
      var save = k.button('Save changes', function () { saveDraft(out); }, {kind: 'primary', disabled: st.conflict || !list.length});
      return el('div', {class: 'lookups-unsaved', role: 'region', 'aria-label': 'Unsaved changes'},
        el('span', {text: list.length ? 'Unsaved: ' + list.join(', ') + '.' : 'Back to the saved table.'}),
        el('div', {class: 'lookups-buttons'},
          k.button('Undo', undo, {disabled: !st.undo.length, title: 'Ctrl+Z'}),
          k.button('Discard', function () {
            if (!confirm('Drop your unsaved changes to ' + st.name + '?')) return;
            delete drafts[st.name];
            reload(st.whole ? 0 : st.offset);
          }),
          save), out);
    }

    function saveDraft(out) {
      var said = changes(st).join(', ');
      var path = '/api/lookups/' + encodeURIComponent(st.name);
      var req;
      if (columnsChanged(st)) {
        var csv = tableCSV(st), size = new TextEncoder().encode(csv).length;
        if (size > LIMITS.bytes) {
          out.textContent = 'The table would be ' + O.fmt.bytes(size) + '; a lookup may be ' + O.fmt.bytes(LIMITS.bytes) + '.';
          return;
        }
        req = O.api(path, {method: 'PUT', body: {csv: csv, hash: st.hash}});
      } else {
        req = O.api(path, {method: 'PATCH', body: patchOf(st)});
      }
      req.then(function (a) {
        if (a.status === 409) {
          st.conflict = true;
          drafts[st.name] = st;
          draw();
          return;
        }
        if (!a.ok) { out.textContent = 'Not saved: ' + ((a.body && a.body.error) || 'HTTP ' + a.status); return; }
        delete drafts[st.name];
        var n = (a.body.lookup && a.body.lookup.rows) || 0;
        notes[st.name] = 'Saved ' + st.name + ': ' + said + '. It has ' + plural(n, 'row', 'rows') + ' now.';
        reload(st.whole ? 0 : st.offset);
      });
    }

    draw();
  }

  // ---- one lookup ----
  function openLookup(box, g, name, offset) {
    offset = offset || 0;
    var path = '/api/lookups/' + encodeURIComponent(name);
    function reload(at) { openLookup(box, ++gen, name, at); }
    O.api(path + '?offset=' + offset + '&limit=' + PAGE).then(function (a) {
      if (!live(box, g)) return;
      if (!a.ok) {
        clear(box);
        box.appendChild(el('p', null, el('a', {href: '#settings/lookups', text: 'All lookups'})));
        box.appendChild(el('p', {class: 'fail-line', role: 'alert', text: a.status === 404
          ? 'There is no lookup called ' + name + '.' : 'The lookup could not be read.'}));
        return;
      }
      var l = a.body.lookup || {}, rows = a.body.rows || [];
      var total = l.rows || rows.length;
      var whole = total <= WHOLE_ROWS && (l.bytes || 0) <= WHOLE_BYTES;
      if (!whole || total <= rows.length) return draw(l, l.fields || [], rows, whole);
      // The hash was read first: rows newer than it are refused on save.
      fetch(path + '?download=1', {headers: {'X-Orvanel-Client': 'web'}, credentials: 'same-origin'}).then(function (resp) {
        return resp.ok ? resp.text() : Promise.reject(new Error('HTTP ' + resp.status));
      }).then(function (text) {
        if (!live(box, g)) return;
        var all = readCSV(text);
        draw(l, all.length ? all[0] : l.fields || [], all.slice(1), true);
      }, function () {
        if (!live(box, g)) return;
        clear(box).appendChild(el('p', {class: 'fail-line', role: 'alert', text: 'The lookup could not be read.'}));
      });
    });

    function draw(l, fields, rows, whole) {
      clear(box);
      box.appendChild(el('p', null, el('a', {href: '#settings/lookups', text: 'All lookups'})));
      if (notes[name]) {
        box.appendChild(kit().callout('ok', notes[name]));
        delete notes[name];
      }
      var write = O.can('lookups.write');
      var st = drafts[name];
      var restored = st && st.whole === whole && (whole || st.offset === offset);
      if (restored) {
        if (st.hash !== (l.hash || '')) st.conflict = true;
        if (dirty(st)) box.appendChild(kit().callout('info', 'Your unsaved edits to ' + name + ' are back.'));
      } else {
        st = newState(l, fields, rows, whole, offset, l.rows || rows.length);
      }
      box.appendChild(kit().pageHeader(l.name || name, l.description || SHORT[kindOf(l)], [
        el('a', {class: 'btn', href: path + '?download=1', text: 'CSV'}),
        el('a', {class: 'btn', href: path + '?download=1&format=json', text: 'JSON'}),
        write && kindOf(l) === 'url' ? kit().button('Fetch now', function () { fetchNow(name); }) : null,
        write && kindOf(l) === 'file' ? el('a', {class: 'btn', href: '#settings/lookups/replace/' + encodeURIComponent(name),
          text: 'Replace from a file', onclick: function (e) {
            var d = drafts[name];
            if (d && dirty(d) && !confirm('Replacing from a file drops your unsaved edits here. Go on?')) {
              e.preventDefault();
              return;
            }
            delete drafts[name];
          }}) : null,
        write ? kit().button('Delete', function () { del(l); }, {kind: 'danger', icon: 'trash'}) : null]));
      if (kindOf(l) === 'kv') {
        box.appendChild(kit().callout('info', 'Each row has a key in _key. Searches change rows with outputlookup ' +
          'append=true key_field=_key; other tools use the row routes.'));
      }
      if (!whole) {
        box.appendChild(kit().callout('info', 'This table is large: it opens ' + PAGE + ' rows at a time, filter and sort work ' +
          'within the page, and its columns change only by replacing it from a file.'));
      }
      if (l.source) {
        var s = l.source, when = function (t) { return t && !/^0001-/.test(t) ? O.fmt.time(t) : 'never'; };
        box.appendChild(kit().section('Fetched from', el('div', null,
          el('p', {text: s.url}),
          kit().kvGrid([['How often', intervalWords(s.every_s)], ['Format', s.format || 'told by the answer'],
            ['Header', s.header ? s.header + (s.value_set ? ' (its value is sealed)' : '') : 'none'],
            ['Last fetch', when(s.last_fetch)]]),
          el('p', {class: 'muted', text: 'Fetched from an address: edits here last until the next fetch.'}),
          s.last_error ? kit().callout('warn', 'The last fetch failed: ' + s.last_error + '. The lookup keeps the rows it had' +
            (s.last_ok && !/^0001-/.test(s.last_ok) ? ', from ' + O.fmt.time(s.last_ok) : '') + '.')
            : s.last_ok && !/^0001-/.test(s.last_ok) ? el('p', {class: 'muted', text: 'Last good fetch ' + O.fmt.time(s.last_ok) +
              ': ' + plural(s.last_rows || 0, 'row', 'rows') + ', ' + O.fmt.bytes(s.last_bytes || 0)}) : null,
          write ? el('div', {class: 'lookups-buttons'}, el('a', {class: 'btn', text: 'Change the address',
            href: '#settings/lookups/new?source=url&name=' + encodeURIComponent(name)})) : null)));
      }
      var uses = el('div', {class: 'lookups-uses-now'}, el('p', {class: 'muted', text: 'Reading the uses…'}));
      box.appendChild(tryIt(l, uses));
      O.api('/api/lookups').then(function (a) {
        if (!box.contains(uses)) return;
        var mine = a.ok && (a.body.lookups || []).filter(function (x) { return x.name === name; })[0];
        clear(uses).appendChild(mine ? usesLine(mine) : el('p', {class: 'muted', text: 'The uses could not be read.'}));
      });
      box.appendChild(howItMatches(l, write));
      var host = el('div');
      box.appendChild(host);
      editor(host, st, write, reload);
    }
  }

  // The lookup's rules in words, for the reader and for a try that found nothing.
  function rulesInWords(l) {
    var def = l.definition || {}, types = def.match_type || {};
    var said = columns(l).filter(function (f) { return types[f]; }).map(function (f) { return f + ' matches ' + MATCH_WORDS[types[f]]; });
    if (!said.length && !def.case_insensitive) return 'Keys match exactly and in the same case.';
    return (said.length ? said.join('; ') + '; the other columns exactly' : 'Every column exactly') +
      (def.case_insensitive ? ', ignoring case' : '') + '.';
  }

  // Try it: a value looked up in the saved table, and the lines that use it.
  function tryIt(l, uses) {
    var k = kit();
    var fields = (l.fields || []).filter(function (f) { return f !== '_key'; });
    var field = k.choice(fields, fields[0]);
    field.setAttribute('aria-label', 'Field to match');
    var value = k.input('', {placeholder: 'a value to look up'});
    value.setAttribute('aria-label', 'Value');
    var out = el('div', {class: 'lookups-try-out', role: 'status'});
    var lines = el('div', {class: 'lookups-try-lines'});
    function look() {
      // The question as asked: the answer is told against it.
      var f = field.value, v = value.value;
      O.api('/api/lookups/' + encodeURIComponent(l.name) + '/try?field=' + encodeURIComponent(f) +
        '&value=' + encodeURIComponent(v)).then(function (a) {
        clear(out);
        if (!a.ok) {
          out.appendChild(el('p', {class: 'fail-line', role: 'alert', text: 'The try failed: ' + ((a.body && a.body.error) || 'HTTP ' + a.status)}));
          return;
        }
        var rows = a.body.rows || [], names = a.body.fields || l.fields || [];
        if (!rows.length) {
          out.appendChild(el('p', {text: 'No row has ' + f + ' = ' + v + '. ' + rulesInWords(l)}));
          return;
        }
        out.appendChild(el('p', {text: rows.length === 1 ? '1 row matches' : O.fmt.num(rows.length) + ' rows match'}));
        rows.forEach(function (r) {
          out.appendChild(el('table', {class: 'grid lookups-pairs'}, el('tbody', null, names.map(function (n, i) {
            var c = r[i] === null || r[i] === undefined ? '' : String(r[i]);
            return el('tr', {class: n === f ? 'matched' : null}, el('th', {text: n}),
              el('td', {text: c === '' ? '(empty)' : c}), el('td', {class: 'muted', text: n === f ? 'matched' : ''}));
          }))));
        });
      });
    }
    function copyLines() {
      var f = field.value, others = fields.filter(function (x) { return x !== f; });
      var cmd = '| lookup ' + l.name + ' ' + f + (others.length ? ' OUTPUT ' + others.join(', ') : '');
      var sample = value.value || 'web-01';
      var example = '| makeresults | eval ' + f + '="' + sample.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '" ' + cmd;
      var day = '&earliest=-24h&latest=now';
      clear(lines).appendChild(el('div', null,
        k.field('In a search', k.copyCommand('index=main ' + cmd), null),
        k.field('An example that runs', k.copyCommand(example), null),
        el('div', {class: 'lookups-buttons'},
          el('a', {class: 'btn', href: '#?q=' + encodeURIComponent(example) + day, text: 'Run the example'}),
          el('a', {class: 'btn', href: '#?q=' + encodeURIComponent('| inputlookup ' + l.name) + day, text: 'Search its rows'}))));
    }
    var go = k.button('Look it up', look);
    value.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); look(); } });
    value.addEventListener('input', copyLines);
    field.addEventListener('change', copyLines);
    copyLines();
    var d = drafts[l.name];
    var hint = 'The try reads the saved table and writes nothing.' +
      (d && dirty(d) ? ' Save your changes first to try them.' : '');
    return k.section('Try it', [el('div', {class: 'lookups-toolbar'}, field, value, go),
      el('p', {class: 'muted', text: hint}), out, lines,
      el('h3', {text: 'Where it is used now'}), uses]);
  }

  var MATCH_WORDS = {'': 'exactly', CIDR: 'as a network (CIDR)', WILDCARD: 'as a pattern (* matches anything)'};

  // How a lookup matches: each column exactly, as a network or as a pattern,
  // case, the most and fewest rows per match, a default value and matching
  // by time. "Back to exact matching" clears the rules.
  function howItMatches(l, write) {
    var def = l.definition || {}, types = def.match_type || {};
    var fields = columns(l);
    var k = kit();
    if (!write) {
      var said = fields.filter(function (f) { return types[f]; }).map(function (f) { return f + ' matches ' + MATCH_WORDS[types[f]]; });
      return k.section('How it matches', el('p', {text: (said.length ? said.join('; ') + '; the other columns exactly' : 'Every column exactly') +
        (def.case_insensitive ? ', ignoring case' : '') + '.'}));
    }
    var selects = fields.map(function (f) {
      var sel = el('select', {'aria-label': 'How ' + f + ' matches'}, ['', 'CIDR', 'WILDCARD'].map(function (t) {
        return el('option', {value: t, text: MATCH_WORDS[t], selected: (types[f] || '') === t});
      }));
      return {field: f, sel: sel};
    });
    var nocase = el('input', {type: 'checkbox', 'aria-label': 'Keys match in any case', checked: !!def.case_insensitive});
    var most = el('input', {type: 'number', min: '1', max: '1000', 'aria-label': 'Rows per match', value: String(def.max_matches || 1)});
    var fewest = el('input', {type: 'number', min: '0', max: '1000', 'aria-label': 'Fewest matching rows',
      value: String(def.min_matches || 0)});
    var fallback = el('input', {type: 'text', 'aria-label': 'Default value', value: def.default_match || ''});
    var timeField = k.choice([['', 'no time column']].concat(fields.map(function (f) { return [f, f]; })), def.time_field || '');
    timeField.setAttribute('aria-label', 'Time column');
    var timeFormat = el('input', {type: 'text', 'aria-label': 'Time format', placeholder: 'epoch seconds',
      value: def.time_format || ''});
    var minOffset = el('input', {type: 'number', min: '0', max: '1000000000', 'aria-label': 'Shortest distance before the event',
      value: String(def.min_offset_secs || 0)});
    var maxOffset = el('input', {type: 'number', min: '0', max: '1000000000', 'aria-label': 'Longest distance before the event',
      value: String(def.max_offset_secs || 0)});
    var out = el('div', {role: 'status'});
    function save(next, note) {
      O.api('/api/lookups/' + encodeURIComponent(l.name), {method: 'PUT', body: {definition: next}}).then(function (a) {
        if (!a.ok) {
          clear(out).appendChild(k.callout('error', 'The matching rules were not saved: ' +
            ((a.body && a.body.error) || 'HTTP ' + a.status)));
          return;
        }
        notes[l.name] = note;
        var box = document.querySelector('.lookups-page');
        if (box) openLookup(clear(box), ++gen, l.name);
      });
    }
    function num(input, low) {
      var v = Number(input.value);
      return input.value.trim() === '' || !isFinite(v) ? low : Math.trunc(v);
    }
    function current() {
      var next = Object.assign({}, def);
      var m = {};
      selects.forEach(function (s) { if (s.sel.value) m[s.field] = s.sel.value; });
      next.match_type = m;
      next.case_insensitive = nocase.checked;
      next.max_matches = Math.max(1, num(most, 1));
      next.min_matches = num(fewest, 0);
      next.default_match = fallback.value;
      var timed = timeField.value !== '';
      next.time_field = timeField.value;
      next.time_format = timed ? timeFormat.value.trim() : '';
      next.min_offset_secs = timed ? num(minOffset, 0) : 0;
      next.max_offset_secs = timed ? num(maxOffset, 0) : 0;
      return next;
    }
    var plain = !Object.keys(types).length && !def.case_insensitive && !(def.max_matches > 1) && !def.min_matches &&
      !def.default_match && !def.time_field;
    var timing = el('details', {class: 'lookups-timing', open: !!def.time_field},
      el('summary', {text: 'Matching by time'}),
      k.field('Time column', timeField, 'A row matches only events that come after its time, within the distances below.'),
      k.field('Time format', timeFormat, 'strptime style; empty means epoch seconds.'),
      k.field('Shortest distance before the event (seconds)', minOffset, null),
      k.field('Longest distance before the event (seconds)', maxOffset, null));
    return k.section('How it matches', [
      el('div', {class: 'lookups-match'}, selects.map(function (s) { return k.field(s.field, s.sel, null); })),
      el('label', {class: 'check-row'}, nocase, ' Keys match in any case'),
      k.field('Rows per match', most, 'The most rows a value returns; 1 takes the first.'),
      k.field('Fewest matching rows', fewest, 'Fewer matches than this give the default value.'),
      k.field('Default value', fallback, 'Given to the output fields when no row matches; empty gives none.'),
      timing,
      el('div', {class: 'lookups-buttons'}, k.button('Save how it matches', function () {
        save(current(), 'Saved how ' + l.name + ' matches.');
      }, {kind: 'primary'}),
        plain ? null : k.button('Back to exact matching', function () {
          save(null, l.name + ' matches exact keys again.');
        })),
      out]);
  }

  function fetchNow(name) {
    O.api('/api/lookups/' + encodeURIComponent(name) + '/fetch', {method: 'POST'}).then(function (a) {
      var box = document.querySelector('.lookups-page');
      if (!box) return;
      var g = ++gen;
      openLookup(box, g, name);
      var msg = a.ok ? 'Fetched ' + name + ': ' + plural((a.body.lookup && a.body.lookup.rows) || 0, 'row', 'rows') + '.'
        : (a.body && a.body.error) || 'the fetch failed';
      setTimeout(function () {
        if (box.firstChild) box.insertBefore(kit().callout(a.ok ? 'ok' : 'error', msg), box.firstChild.nextSibling);
      }, 300);
    });
  }

  O.settingsPanels.lookups = render;
  window.OrvanelLookups = {render: render};
})();
