// Settings, Lookups: the list of lookups with their uses, URL fetch warnings
// and status cards; one lookup's page (its rows a page at a time, "Try it",
// "Fetch now", the CSV and delete); and the GeoIP database section, drawn by
// page-geoip.js. Every render starts a generation: late answers are dropped.
// The New lookup flow reads a file or pasted rows (CSV or a JSON array),
// checks them with the engine and creates the lookup. The table editor is
// not part of this build: rows are changed through the lookups API.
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
    if (parts[0] === 'new') return newLookup(box, g, '');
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
      var g = ++gen;
      list(body, g, false, 'Deleted ' + l.name + '.');
    });
  }

  // ---- New lookup ----
  var NAME_RE = /^[a-z0-9_][a-z0-9_-]{0,62}$/;
  var COL_RE = /^[^\s"',|=[\]()]{1,200}$/;
  var LIMITS = {bytes: 50 * 1024 * 1024, rows: 500000, fields: 100};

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
  function csvOf(fields, rows) {
    function q(s) { return /["\r\n,]|^\s/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s; }
    return [fields].concat(rows.map(function (r) { return r.cells; })).map(function (r) {
      return r.map(q).join(',');
    }).join('\n') + '\n';
  }
  function nameFromFile(file) {
    return file.toLowerCase().replace(/\.(csv|tsv|txt|json)$/, '').replace(/[^a-z0-9_-]+/g, '_').replace(/^-+/, '').slice(0, 63);
  }

  // New lookup, or with fixed a lookup's name: new rows for it from a file
  // or pasted rows, its name fixed and its description kept.
  function newLookup(box, g, fixed) {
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
    var st = {text: '', file: '', header: null, parsed: null};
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
    var existing = {};
    if (!fixed) {
      O.api('/api/lookups').then(function (a) {
        if (!live(box, g) || !a.ok) return;
        (a.body.lookups || []).forEach(function (l) { existing[l.name] = true; });
        nameNotes();
      });
    }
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
    var every = el('select', {'aria-label': 'Fetch it'}, [['3600', 'every hour'], ['21600', 'every 6 hours'], ['86400', 'every day'],
      ['604800', 'every week'], ['0', 'only when asked (Fetch now)']].map(function (o) {
      return el('option', {value: o[0], text: o[1], selected: o[0] === '86400'});
    }));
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
        var fields = useHeader ? first : first.map(function (_, i) { return 'column' + (i + 1); });
        p = {fields: fields, rows: useHeader ? rows.slice(1) : rows};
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
      if (!fixed && existing[n]) {
        nameWarn.appendChild(k.callout('warn', 'There is a lookup called ' + n + ' already. ' + (asKV() && emptyKind.value === 'kv'
          ? 'A KV store takes a name of its own.' : 'Creating this one replaces its rows.')));
      }
    }
    function show() {
      clear(problems); clear(preview); clear(out);
      createBtn.disabled = true;
      nameNotes();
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
          el('thead', null, el('tr', null, p.fields.map(function (f) { return el('th', {text: f}); }))),
          el('tbody', null, p.rows.slice(0, 8).map(function (r) {
            return el('tr', null, r.cells.map(function (c) { return el('td', {text: c}); }));
          }))));
      }
    }
    function body() {
      if (fromURL()) {
        var b = {kind: 'url', url: urlInput.value.trim(), every_s: Number(every.value), description: desc.value};
        if (headerName.value.trim()) { b.header = headerName.value.trim(); b.value = headerValue.value; }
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
      O.api('/api/lookups/' + encodeURIComponent(n), {method: 'PUT', body: body()}).then(function (a) {
        if (!a.ok) {
          clear(out).appendChild(k.callout('error', 'Not stored: ' + ((a.body && a.body.error) || 'HTTP ' + a.status)));
          createBtn.disabled = false;
          return;
        }
        var rows = (a.body.lookup && a.body.lookup.rows) || 0;
        notes[n] = (a.status === 201 ? 'Created ' : 'Replaced the rows of ') + n + ': ' + plural(rows, 'row', 'rows') + '.';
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
        st.text = t; st.file = f.name; st.header = null;
        if (!name.value) name.value = nameFromFile(f.name);
        read();
      });
    });
    paste.addEventListener('input', function () {
      clearTimeout(timer);
      timer = setTimeout(function () { st.text = paste.value; st.file = ''; st.header = null; read(); }, 250);
    });
    headerBox.addEventListener('change', function () { st.header = headerBox.checked; read(); });
    name.addEventListener('input', show);
    urlInput.addEventListener('input', show);
    kvInput.addEventListener('input', show);
    emptyKind.addEventListener('change', show);
    box.appendChild(k.section('1. Where the rows come from', [
      k.field('Upload a file', fileInput, 'A CSV, or a JSON array of objects; up to ' + O.fmt.bytes(LIMITS.bytes) + '.'),
      k.field('Or paste rows', paste, null),
      fixed ? null : el('div', {class: 'lookups-url'},
        k.field('Or fetch it from a URL', urlInput, 'http:// or https://, through the outbound policy. The engine fetches it ' +
          'when you create the lookup, then on the schedule; a failed fetch keeps the rows it had.'),
        k.field('Fetch it', every, null),
        k.field('Header to send (optional)', headerName, 'For a feed that wants a key. The value is stored encrypted and never shown again.'),
        k.field('Header value', headerValue, null)),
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

  // ---- one lookup ----
  function openLookup(box, g, name) {
    var offset = 0;
    function load() {
      O.api('/api/lookups/' + encodeURIComponent(name) + '?offset=' + offset + '&limit=' + PAGE).then(function (a) {
        if (!live(box, g)) return;
        clear(box);
        box.appendChild(el('p', null, el('a', {href: '#settings/lookups', text: 'All lookups'})));
        if (!a.ok) {
          box.appendChild(el('p', {class: 'fail-line', role: 'alert', text: a.status === 404
            ? 'There is no lookup called ' + name + '.' : 'The lookup could not be read.'}));
          return;
        }
        if (notes[name]) {
          box.appendChild(kit().callout('ok', notes[name]));
          delete notes[name];
        }
        var l = a.body.lookup || {}, rows = a.body.rows || [];
        var write = O.can('lookups.write');
        box.appendChild(kit().pageHeader(l.name || name, l.description || SHORT[kindOf(l)], [
          el('a', {class: 'btn', href: '/api/lookups/' + encodeURIComponent(name) + '?download=1', text: 'CSV'}),
          el('a', {class: 'btn', href: '/api/lookups/' + encodeURIComponent(name) + '?download=1&format=json', text: 'JSON'}),
          write && kindOf(l) === 'url' ? kit().button('Fetch now', function () { fetchNow(name); }) : null,
          write && kindOf(l) === 'file' ? el('a', {class: 'btn', href: '#settings/lookups/replace/' + encodeURIComponent(name),
            text: 'Replace from a file'}) : null,
          write ? kit().button('Delete', function () { del(l); }, {kind: 'danger', icon: 'trash'}) : null]));
        if (l.source) {
          var s = l.source;
          box.appendChild(kit().section('Fetched from', el('div', null,
            el('p', {text: s.url}),
            s.last_error ? kit().callout('warn', 'The last fetch failed: ' + s.last_error) : null,
            s.last_ok && !/^0001-/.test(s.last_ok) ? el('p', {class: 'muted', text: 'Last good fetch ' + O.fmt.time(s.last_ok) +
              (s.last_rows ? ', ' + plural(s.last_rows, 'row', 'rows') : '')}) : null)));
        }
        box.appendChild(tryIt(l));
        box.appendChild(howItMatches(l, write));
        var fields = l.fields || [];
        var total = a.body.total !== undefined ? a.body.total : (l.rows || rows.length);
        var tbl = el('table', {class: 'grid lookups-grid'},
          el('thead', null, el('tr', null, fields.map(function (f) { return el('th', {text: f}); }))),
          el('tbody', null, rows.map(function (r) {
            return el('tr', null, r.map(function (c) { return el('td', {text: c === null ? '' : String(c)}); }));
          })));
        var pager = el('div', {class: 'lookups-pager'},
          el('span', {class: 'muted', text: 'Rows ' + (rows.length ? offset + 1 : 0) + ' to ' + (offset + rows.length) +
            ' of ' + O.fmt.num(total)}),
          offset > 0 ? kit().button('Previous', function () { offset = Math.max(0, offset - PAGE); load(); }) : null,
          offset + rows.length < total ? kit().button('Next', function () { offset += PAGE; load(); }) : null);
        box.appendChild(kit().section('Rows', [pager, el('div', {class: 'lookups-grid-wrap'}, tbl)]));
      });
    }
    load();
  }

  function tryIt(l) {
    var fields = (l.fields || []).filter(function (f) { return f !== '_key'; });
    var field = kit().choice(fields, fields[0]);
    field.setAttribute('aria-label', 'Field to match');
    var value = kit().input('', {placeholder: 'a value to look up'});
    value.setAttribute('aria-label', 'Value');
    var out = el('div', {class: 'lookups-try-out', role: 'status'});
    var go = kit().button('Try it', function () {
      O.api('/api/lookups/' + encodeURIComponent(l.name) + '/try?field=' + encodeURIComponent(field.value) +
        '&value=' + encodeURIComponent(value.value)).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(O.failLine(a)); return; }
        var rows = a.body.rows || [];
        if (!rows.length) { out.appendChild(el('p', {text: 'No row matches ' + value.value + '.'})); return; }
        out.appendChild(el('table', {class: 'grid'},
          el('thead', null, el('tr', null, (a.body.fields || l.fields || []).map(function (f) { return el('th', {text: f}); }))),
          el('tbody', null, rows.map(function (r) {
            return el('tr', null, r.map(function (c) { return el('td', {text: c === null ? '' : String(c)}); }));
          }))));
      });
    });
    return kit().section('Try it', [el('div', {class: 'lookups-toolbar'}, field, value, go), out]);
  }

  var MATCH_WORDS = {'': 'exactly', CIDR: 'as a network (CIDR)', WILDCARD: 'as a pattern (* matches anything)'};

  // How a lookup matches: each column exactly, as a network or as a pattern,
  // case, and rows per match; the rest of a definition is kept as it is.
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
    var nocase = el('input', {type: 'checkbox', 'aria-label': 'Ignore case', checked: !!def.case_insensitive});
    var most = el('input', {type: 'number', min: '1', max: '1000', 'aria-label': 'Rows per match', value: String(def.max_matches || 1)});
    var out = el('div', {role: 'status'});
    function save(next) {
      O.api('/api/lookups/' + encodeURIComponent(l.name), {method: 'PUT', body: {definition: next}}).then(function (a) {
        if (!a.ok) { clear(out).appendChild(k.callout('error', 'Not saved: ' + ((a.body && a.body.error) || 'HTTP ' + a.status))); return; }
        notes[l.name] = 'Saved how ' + l.name + ' matches.';
        var box = document.querySelector('.lookups-page');
        if (box) openLookup(clear(box), ++gen, l.name);
      });
    }
    function current() {
      var next = Object.assign({}, def);
      var m = {};
      selects.forEach(function (s) { if (s.sel.value) m[s.field] = s.sel.value; });
      next.match_type = m;
      next.case_insensitive = nocase.checked;
      next.max_matches = Math.max(1, Number(most.value) || 1);
      return next;
    }
    var plain = !Object.keys(types).length && !def.case_insensitive && !(def.max_matches > 1);
    return k.section('How it matches', [
      el('div', {class: 'lookups-match'}, selects.map(function (s) { return k.field(s.field, s.sel, null); })),
      el('label', {class: 'check-row'}, nocase, ' Ignore case'),
      k.field('Rows per match', most, 'The most rows a value returns; 1 takes the first.'),
      el('div', {class: 'lookups-buttons'}, k.button('Save how it matches', function () { save(current()); }, {kind: 'primary'}),
        plain ? null : k.button('Back to exact matching', function () {
          var next = Object.assign({}, def);
          delete next.match_type; delete next.case_insensitive; delete next.max_matches;
          save(next);
        })),
      out]);
  }

  function fetchNow(name) {
    O.api('/api/lookups/' + encodeURIComponent(name) + '/fetch', {method: 'POST'}).then(function (a) {
      var box = document.querySelector('.lookups-page');
      if (!box) return;
      var g = ++gen;
      openLookup(box, g, name);
      var msg = a.ok ? 'Fetched: ' + plural((a.body.lookup && a.body.lookup.rows) || 0, 'row', 'rows') + '.'
        : (a.body && a.body.error) || 'the fetch failed';
      setTimeout(function () {
        if (box.firstChild) box.insertBefore(kit().callout(a.ok ? 'ok' : 'error', msg), box.firstChild.nextSibling);
      }, 300);
    });
  }

  O.settingsPanels.lookups = render;
  window.OrvanelLookups = {render: render};
})();
