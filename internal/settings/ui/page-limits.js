// Settings, Search limits: what bounds one search, how many run at once,
// and the administrator's overrides of the values sized from the host's
// memory. Saving hands the overrides to the root helper, which restarts
// ClickHouse, Vector and the engine; the page waits for the engine.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var VARS = [
    ['Time', 'ORVANEL_SEARCH_TIMEOUT', 'Time limit', 'seconds', 's'],
    ['Time', 'ORVANEL_SUBSEARCH_TIMEOUT', 'Time of a subsearch', 'seconds', 's'],
    ['Memory and scanning', 'ORVANEL_SEARCH_MAX_MEMORY', 'Memory of one search', 'bytes', 'b'],
    ['Memory and scanning', 'ORVANEL_SEARCH_MAX_MEMORY_ALL', 'Memory of all searches', 'bytes', 'b'],
    ['Memory and scanning', 'ORVANEL_SEARCH_MAX_ROWS_TO_READ', 'Rows one search may scan', 'rows', 'n'],
    ['Memory and scanning', 'ORVANEL_SEARCH_MAX_BYTES_TO_READ', 'Data one search may scan', 'bytes', 'b'],
    ['Memory and scanning', 'ORVANEL_SEARCH_MAX_THREADS', 'Threads per search', 'threads', 'n'],
    ['At once', 'ORVANEL_SEARCH_CONCURRENCY', 'Searches at once', 'searches', 'n'],
    ['At once', 'ORVANEL_SEARCH_PER_USER', 'At once per user', 'searches', 'n'],
    ['At once', 'ORVANEL_SEARCH_PER_ADMIN', 'At once per admin', 'searches', 'n'],
    ['Results', 'ORVANEL_MAX_EVENTS', 'Raw events returned', 'events', 'n'],
    ['Results', 'ORVANEL_SEARCH_TABLE_ROWS', 'Rows in a table', 'rows', 'n'],
    ['Results', 'ORVANEL_SEARCH_TABLE_BYTES', 'Size of a table', 'bytes', 'b'],
    ['Results', 'ORVANEL_SUBSEARCH_ROWS', 'Rows from a subsearch', 'rows', 'n'],
    ['Results', 'ORVANEL_SUBSEARCH_DEPTH', 'Subsearch depth', 'levels', 'n'],
    ['Results', 'ORVANEL_SEARCH_MAX_QUERY_BYTES', 'Length of a search', 'bytes', 'b']
  ];
  var WHOLE = /^[1-9][0-9]*$/;
  var poll = null;

  function secs(s) {
    s = Number(s);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min' + (s % 60 ? ' ' + (s % 60) + ' s' : '');
    if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
    return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
  }
  function shown(kind, v) {
    if (v === '' || v === undefined || v === null) return '\u2013';
    if (kind === 's') return secs(v);
    if (kind === 'b') return O.fmt.bytes(v);
    return Number(v).toLocaleString();
  }
  function stop() { if (poll) { clearTimeout(poll); poll = null; } }

  function page(body) {
    stop();
    var wants = [api("/api/settings")];
    wants.push(O.can('search') ? api('/api/searches', {noRedirect: true}) : Promise.resolve(null));
    Promise.all(wants).then(function (got) { draw(body, got[0], got[1]); });
  }

  function draw(body, sa, ra) {
    clear(body);
    body.appendChild(K.pageHeader('Search limits', 'What bounds one search, how many run at once, and your overrides of the values sized from RAM.'));
    if (!sa.ok) { body.appendChild(K.callout('error', (sa.body && sa.body.error) || 'The settings could not be read.')); return; }
    var l = sa.body.limits || {}, s = l.search || {};
    var values = {}, overrides = l.overrides || {};
    (l.variables || []).forEach(function (v) { values[v.name] = v.value; });
    var words = {};
    VARS.forEach(function (v) { words[v[1]] = v; });
    var cap = Number(values.ORVANEL_SEARCH_CONCURRENCY || s.concurrency || 0);
    var running = ra && ra.ok ? Number(ra.body.running || 0) : null;
    var over = Object.keys(overrides);
    body.appendChild(K.cards([
      running === null ? K.statusCard('Running now', 'Not known', null, 'Needs the search capability.') :
        el('div', {class: 'card rise', id: 'limits-running'}, el('div', {class: 'card-title', text: 'Running now'}),
          el('div', {class: 'card-value', text: running + ' of ' + cap}), running >= cap && cap ? K.chip('warn', 'At the cap') : null,
          K.meter(running, cap, cap * 0.75, cap)),
      K.statusCard('One search', shown('s', values.ORVANEL_SEARCH_TIMEOUT), null, shown('b', values.ORVANEL_SEARCH_MAX_MEMORY) + ' memory \u00b7 ' +
        shown('b', values.ORVANEL_SEARCH_MAX_BYTES_TO_READ) + ' read'),
      K.statusCard('Results', shown('n', values.ORVANEL_MAX_EVENTS || l.max_events) + ' events', null,
        shown('n', values.ORVANEL_SEARCH_TABLE_ROWS) + ' table rows \u00b7 ' + shown('b', values.ORVANEL_SEARCH_TABLE_BYTES)),
      K.statusCard('Your changes', !(l.variables || []).length ? 'Not here' : over.length ? over.length + ' overridden' : 'Sized from RAM', null,
        over.map(function (n) { return words[n] ? words[n][2] : n; }).join(', '))
    ]));
    body.appendChild(K.section('At once', el('p', {class: 'muted', text: 'The host runs ' + cap + ' searches at once with ' +
      shown('b', values.ORVANEL_SEARCH_MAX_MEMORY_ALL) + ' for all of them; an account runs ' + shown('n', values.ORVANEL_SEARCH_PER_USER) +
      ' at once (an admin ' + shown('n', values.ORVANEL_SEARCH_PER_ADMIN) + ') unless a role sets its own, and a search over the cap is refused with 429 ' +
      'until one ends; each account keeps up to ' + (l.jobs_per_user || 50) + ' search jobs.'})));
    if (!(l.variables || []).length) {
      body.appendChild(K.callout('info', 'The limits are read only here: they are set in the engine environment file and the ClickHouse search profile.'));
      return;
    }
    var inputs = {};
    var groups = {};
    var list = VARS.slice();
    Object.keys(values).forEach(function (n) { if (!words[n]) list.push(['Other', n, n, '', 'n']); });
    list.forEach(function (v) {
      var name = v[1];
      var input = el('input', {name: name, value: overrides[name] || '', placeholder: values[name] || '', inputmode: 'numeric', 'aria-label': v[2]});
      var hint = el('span', {class: 'field-help'});
      var use = K.button('Use the sized value', function () { input.value = ''; paint(); }, {kind: 'plain'});
      function paint() {
        var t = input.value.trim();
        use.hidden = !t;
        if (t && !WHOLE.test(t)) hint.textContent = 'A whole number above 0, or empty for the sized value.';
        else if (!t && overrides[name]) hint.textContent = 'Back to the value sized from RAM once saved.';
        else if (t) hint.textContent = shown(v[4], t) + ' \u00b7 In effect now: ' + shown(v[4], values[name]);
        else hint.textContent = 'Sized from RAM: ' + shown(v[4], values[name]);
      }
      input.addEventListener('input', paint);
      paint();
      inputs[name] = input;
      (groups[v[0]] = groups[v[0]] || []).push(el('label', {class: 'field'}, el('span', {class: 'field-label', text: v[2] + (v[3] ? ' (' + v[3] + ')' : '')}),
        input, hint, use));
    });
    var out = el('p', {class: 'form-note', role: 'status', id: 'limits-out'});
    var form = el('form', {class: 'limits-form', id: 'limits-form', onsubmit: function (ev) {
      ev.preventDefault();
      var changed = {}, bad = false;
      Object.keys(inputs).forEach(function (n) {
        var t = inputs[n].value.trim();
        if (t && !WHOLE.test(t)) bad = true;
        if (t !== (overrides[n] || '')) changed[n] = t;
      });
      if (bad) { out.textContent = 'Some values are not whole numbers above 0.'; return; }
      if (!Object.keys(changed).length) { out.textContent = 'Nothing changed.'; return; }
      if (!confirm('Save the limits and restart ClickHouse, Vector and the engine?')) return;
      var before = sa.body.engine && sa.body.engine.started;
      api('/api/settings/limits', {method: 'PUT', body: {overrides: changed}}).then(function (a) {
        if (!a.ok) { out.textContent = 'Not saved. ' + ((a.body && a.body.error) || ''); return; }
        out.textContent = (a.body.message || '') + ' Waiting for the engine to come back...';
        var since = Date.now();
        var check = function () {
          if (!body.isConnected) return;
          if (Date.now() - since > 180000) {
            out.textContent = 'The engine has not come back in three minutes. Run "orvanel doctor" on the host to see why.';
            return;
          }
          api('/api/settings', {noRedirect: true}).then(function (b) {
            if (b.ok && b.body.engine && b.body.engine.started !== before) {
              page(body);
              setTimeout(function () { var o = document.getElementById('limits-out'); if (o) o.textContent = 'Saved; the engine restarted with the new limits.'; }, 300);
              return;
            }
            poll = setTimeout(check, 3000);
          }, function () { poll = setTimeout(check, 3000); });
        };
        poll = setTimeout(check, 5000);
      });
    }}, K.callout('warn', 'Saving restarts the search services: it writes the local environment file and runs the tune command, ' +
      'which restarts ClickHouse, Vector and the engine, so searches running then fail.'),
    Object.keys(groups).map(function (g) { return el('fieldset', null, el('legend', {text: g}), groups[g]); }),
    el('button', {type: 'submit', class: 'btn btn-primary', id: 'limits-save', text: 'Save and restart'}), out);
    body.appendChild(K.section('Change the limits', form));
  }

  window.OrvanelLimits = {page: page};
  O.settingsPanels.limits = function (body) { page(body); };
  window.addEventListener('hashchange', function () { if (location.hash !== '#settings/limits') stop(); });
})();
