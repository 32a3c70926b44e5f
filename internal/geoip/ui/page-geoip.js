// The GeoIP section of Settings, Lookups: the database iplocation reads, its
// attribution, and for lookups.write a drop zone that sends a file with its
// progress, the engine's review of it, the load with its phases, Replace and
// Remove. window.OrvanelGeoIP.render(box) draws it afresh; stop() ends polling.
(function () {
  'use strict';

  var O = window.Orvanel;
  var el = O.el, clear = O.clear;
  var S = null; // the section's state, reset by every render

  var PHASES = {
    reading: 'Writing the rows',
    checking: 'Checking the rows ClickHouse holds',
    preparing: 'Loading the dictionaries',
    swapping: 'Switching searches to it'
  };
  var DBIP = 'https://db-ip.com/db/download/ip-to-city-lite';
  var MAXMIND = 'https://dev.maxmind.com/geoip/geolite2-free-geolocation-data';

  function plural(n, word) { return O.fmt.num(n || 0) + ' ' + word + ((n || 0) === 1 ? '' : 's'); }
  function num(n) { return O.fmt.num(n || 0); }
  function outLink(href, text) {
    return el('a', {href: href, target: '_blank', rel: 'noopener noreferrer', text: text});
  }
  function onPage() { return S && S.box && document.body.contains(S.box); }

  function stop() {
    if (S && S.timer) { clearInterval(S.timer); S.timer = null; }
  }

  function render(box) {
    stop();
    S = {box: box, data: null, mode: 'idle', review: null, replaces: null, msg: null, timer: null,
      replacing: false, scrolled: false};
    refresh();
  }

  function refresh() {
    var s = S;
    return O.api('/api/geoip').then(function (a) {
      if (s !== S) return;
      if (!onPage()) { stop(); return; }
      if (!a.ok) { clear(s.box); s.box.appendChild(O.failLine(a)); return; }
      s.data = a.body;
      var load = a.body.load;
      if (load && load.state === 'running') {
        s.mode = 'loading';
        if (!s.timer) s.timer = setInterval(refresh, 1000);
      } else if (s.mode === 'loading') {
        stop();
        s.mode = 'idle';
        s.replacing = false;
        var db = a.body.database;
        if (load && load.state === 'failed') {
          s.msg = {text: 'The load failed: ' + load.error + '. Nothing changed; searches read what they read before.',
            fail: true};
        } else if (db) {
          var left = (load && load.left_out) || [];
          s.msg = {text: 'Loaded ' + db.title + (db.date ? ', dated ' + db.date : '') +
            '. Searches with iplocation read it now.' + (left.length ? ' It was not prepared on ' + left.join('; ') +
            ': a search that reads such a node prepares it once it can be reached.' : ''), fail: left.length > 0};
        }
      }
      draw();
      if (location.hash === '#settings/lookups/geoip' && !s.scrolled) {
        s.scrolled = true;
        s.box.scrollIntoView({block: 'start'});
      }
    });
  }

  function draw() {
    var s = S, box = clear(s.box);
    box.appendChild(el('h2', {text: 'GeoIP database'}));
    box.appendChild(el('p', {class: 'geoip-intro'}, el('code', {text: 'iplocation'}),
      ' adds City, Region, Country, lat and lon to each result from a city database you download yourself, under ' +
      'its license: ', outLink(DBIP, 'DB-IP IP to City Lite'), ' (free, CC BY 4.0, the CSV) or ',
      outLink(MAXMIND, 'MaxMind GeoLite2 City'),
      ' (free with your own MaxMind account, the CSV zip). Orvanel ships and downloads no GeoIP data.'));
    if (s.msg) {
      box.appendChild(el('p', {class: s.msg.fail ? 'geoip-msg fail-line' : 'geoip-msg news-line', role: 'status',
        text: s.msg.text}));
    }
    if (s.mode === 'loading') { box.appendChild(loadView()); return; }
    if (s.mode === 'review') { box.appendChild(reviewView()); return; }
    var db = s.data && s.data.database;
    if (db) box.appendChild(card(db));
    else {
      box.appendChild(el('p', {class: 'geoip-none'}, 'No GeoIP database is loaded. A search with ',
        el('code', {text: 'iplocation'}), ' fails until one is.'));
    }
    if (O.can('lookups.write')) {
      if (!db || s.replacing || s.mode === 'uploading') box.appendChild(dropZone(!!db));
    } else {
      box.appendChild(el('p', {class: 'geoip-note',
        text: 'Loading, replacing and removing the database needs the lookups.write capability (power and admin roles).'}));
    }
  }

  function attribution(x) {
    if (!x.attribution) return el('p', {class: 'geoip-license', text: 'License: ' + x.license + '.'});
    var text = x.attribution;
    var attr = x.attribution_url && text.indexOf(x.attribution_url) < 0 ? outLink(x.attribution_url, text) : text;
    var lic = x.license_url ? outLink(x.license_url, x.license) : x.license;
    return el('div', {class: 'geoip-attribution'},
      el('h3', {text: 'Attribution its license requires wherever its data is shown'}),
      el('p', null, attr),
      el('p', null, 'License: ', lic, '.'));
  }

  function facts(rows) {
    return el('dl', {class: 'geoip-facts'}, rows.map(function (r) {
      return [el('dt', {text: r[0]}), el('dd', {text: r[1]})];
    }));
  }
  function networksLine(x) {
    return num(x.rows) + ' rows: ' + num(x.ipv4) + ' IPv4, ' + num(x.ipv6) + ' IPv6';
  }

  function card(db) {
    var rows = [['Source', db.title], ['Date', db.date || 'not given in the file']];
    if (db.file) rows.push(['File', db.file + ' (' + O.fmt.bytes(db.bytes || 0) + ')']);
    rows.push(['Networks', networksLine(db)]);
    rows.push(['In ClickHouse', plural(db.networks, 'network') + ' with the reserved ones, ' +
      plural(db.locations, 'place')]);
    rows.push(['Loaded', O.fmt.time(db.loaded_at) + (db.loaded_by ? ' by ' + db.loaded_by : '')]);
    var q = 'index=* | iplocation clientip | stats count by Country';
    var node = el('div', {class: 'geoip-card'},
      el('p', null, el('span', {class: 'badge', text: 'loaded'}), ' ', el('strong', {text: db.title})),
      facts(rows), attribution(db),
      el('p', null, 'Search with it: ', el('a', {href: '#?q=' + encodeURIComponent(q) + '&earliest=-24h&latest=now', text: q})));
    if (O.can('lookups.write')) {
      node.appendChild(el('div', {class: 'geoip-buttons'},
        el('button', {type: 'button', text: S.replacing ? 'Keep this one' : 'Replace', onclick: function () {
          S.replacing = !S.replacing;
          S.msg = null;
          draw();
        }}),
        el('button', {type: 'button', class: 'danger', text: 'Remove', onclick: function () { remove(db); }})));
    }
    return node;
  }

  function remove(db) {
    if (!window.confirm('Remove ' + db.title + '? Searches with iplocation fail until a database is loaded again.')) {
      return;
    }
    var s = S;
    O.api('/api/geoip', {method: 'DELETE'}).then(function (a) {
      if (s !== S) return;
      s.msg = a.ok
        ? {text: 'Removed ' + db.title + '. Searches with iplocation fail until a database is loaded again.', fail: false}
        : {text: (a.body && a.body.error) || 'HTTP ' + a.status, fail: true};
      s.replacing = false;
      refresh();
    });
  }

  function dropZone(loaded) {
    var status = el('div', {class: 'geoip-status', role: 'status'});
    var input = el('input', {type: 'file', class: 'geoip-file', 'aria-label': 'Choose the GeoIP database file',
      accept: '.csv,.gz,.zip,text/csv,application/gzip,application/zip', hidden: true});
    var max = (S.data && S.data.max_bytes) || 4294967296;
    var zone = el('div', {class: 'geoip-drop', tabindex: '0', role: 'button',
      'aria-label': 'Drop the GeoIP database file here, or press Enter to choose it'},
      el('p', {class: 'geoip-drop-title', text: loaded ? 'Drop the new database file here' : 'Drop the database file here'}),
      el('p', {class: 'geoip-hint', text: 'dbip-city-lite-YYYY-MM.csv.gz (or the .csv), or GeoLite2-City-CSV_YYYYMMDD.zip; ' +
        'up to ' + O.fmt.bytes(max) + '. Nothing is loaded before you see what the file holds.'}),
      el('button', {type: 'button', text: 'Choose the file', onclick: function (e) { e.stopPropagation(); input.click(); }}),
      input);
    zone.addEventListener('keydown', function (e) {
      if (e.target === zone && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); input.click(); }
    });
    zone.addEventListener('dragover', function (e) { e.preventDefault(); zone.classList.add('over'); });
    zone.addEventListener('dragleave', function () { zone.classList.remove('over'); });
    zone.addEventListener('drop', function (e) {
      e.preventDefault();
      zone.classList.remove('over');
      var f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (f) send(f, status);
    });
    input.addEventListener('change', function () { if (input.files && input.files[0]) send(input.files[0], status); });
    return el('div', {class: 'geoip-upload'}, zone, status);
  }

  function send(file, status) {
    var s = S;
    s.mode = 'uploading';
    s.msg = null;
    var bar = el('progress', {max: '100', value: '0'});
    var text = el('span', {text: 'Sending ' + file.name + '...'});
    clear(status).appendChild(el('div', null, bar, ' ', text));
    var xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/geoip/uploads?name=' + encodeURIComponent(file.name));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.setRequestHeader('X-Orvanel-Client', 'web');
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable) return;
      bar.value = Math.floor(e.loaded * 100 / e.total);
      text.textContent = 'Sending ' + file.name + ': ' + O.fmt.bytes(e.loaded) + ' of ' + O.fmt.bytes(e.total);
    };
    xhr.upload.onload = function () {
      bar.removeAttribute('value');
      text.textContent = 'Reading ' + file.name + ' through to count its networks; a City file takes a minute...';
    };
    xhr.onerror = function () {
      if (s !== S) return;
      s.mode = 'idle';
      clear(status).appendChild(el('p', {class: 'fail-line', text: 'The upload stopped: the connection to the engine closed.'}));
    };
    xhr.onload = function () {
      if (s !== S) return;
      var body;
      try { body = JSON.parse(xhr.responseText); } catch (e) {
        body = {error: xhr.statusText || "the engine's answer did not read"};
      }
      if (xhr.status !== 201) {
        s.mode = 'idle';
        clear(status).appendChild(el('p', {class: 'fail-line', text: (body && body.error) || 'HTTP ' + xhr.status}));
        return;
      }
      s.mode = 'review';
      s.review = body.upload;
      s.replaces = body.replaces;
      draw();
    };
    xhr.send(file);
  }

  function reviewView() {
    var s = S, r = s.review;
    var rows = [['Source', r.title], ['Date', r.date || 'not given in the file'],
      ['File', (r.file || '') + ' (' + O.fmt.bytes(r.bytes || 0) + ')'], ['Networks', networksLine(r)]];
    if (r.skipped) rows.push(['No location', plural(r.skipped, 'row') + ' the file marks as reserved, left out']);
    var node = el('div', {class: 'geoip-review'}, el('h3', {text: 'What the file holds'}), facts(rows), attribution(r));
    if (s.replaces) {
      node.appendChild(el('p', {text: 'It replaces ' + s.replaces.title + (s.replaces.date ? ', dated ' + s.replaces.date : '') +
        '. Searches read the one loaded now until the new one is whole.'}));
    }
    var go = el('button', {type: 'button', class: 'primary',
      text: s.replaces ? 'Replace with this database' : 'Load this database'});
    go.addEventListener('click', function () {
      go.disabled = true;
      O.api('/api/geoip/uploads/' + encodeURIComponent(r.id) + '/load', {method: 'POST'}).then(function (a) {
        if (s !== S) return;
        s.review = null;
        if (!a.ok) {
          s.msg = {text: (a.body && a.body.error) || 'HTTP ' + a.status, fail: true};
          s.mode = 'idle';
          draw();
          return;
        }
        s.mode = 'loading';
        s.data = Object.assign({}, s.data, {load: a.body.load});
        draw();
        if (!s.timer) s.timer = setInterval(refresh, 1000);
      });
    });
    var cancel = el('button', {type: 'button', text: 'Cancel', onclick: function () {
      O.api('/api/geoip/uploads/' + encodeURIComponent(r.id), {method: 'DELETE'});
      s.mode = 'idle';
      s.review = null;
      draw();
    }});
    node.appendChild(el('div', {class: 'geoip-buttons'}, go, cancel));
    return node;
  }

  function loadView() {
    var s = S;
    var load = (s.data && s.data.load) || {state: 'running', phase: 'reading', rows: 0, total: 0};
    var phase = load.phase || 'reading';
    var label = PHASES[phase] || 'Loading';
    var bar = el('progress', {max: '100'});
    if (phase === 'reading' && load.total > 0) {
      label += ': ' + num(load.rows) + ' of ' + num(load.total) + ' rows';
      bar.value = Math.min(100, Math.floor((load.rows || 0) * 100 / load.total));
    } else if (phase === 'preparing' && load.nodes > 1) {
      label += ' on ' + num(load.nodes_done) + ' of ' + num(load.nodes) + ' nodes';
      bar.value = Math.floor((load.nodes_done || 0) * 100 / load.nodes);
    }
    var loaded = s.data && s.data.database;
    label += loaded ? '. Searches read the database loaded now until this one is whole; you may leave this page.'
      : '. Searches with iplocation work once it is whole; you may leave this page.';
    return el('div', {class: 'geoip-loading', role: 'status'},
      el('h3', {text: 'Loading ' + (load.title || 'the database')}), bar, el('p', {text: label}));
  }

  window.OrvanelGeoIP = {render: render, stop: stop};
})();
