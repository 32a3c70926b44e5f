// Settings, Indexes: the table's totals, where the disk space goes, a guided
// Create index, and one card per index. Retention is not part of this
// engine yet, so the page says so and every index keeps the default.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var timer = null, busy = false;
  var NAME = /^[a-z0-9][a-z0-9_-]{0,62}$/;
  var EXAMPLES = ['firewall', 'web', 'windows', 'app-prod', 'security'];

  function num(n) { return Number(n || 0).toLocaleString(); }
  function age(t) {
    var s = (Date.now() - new Date(t).getTime()) / 1000;
    if (isNaN(s)) return '';
    if (s < 5) return 'just now';
    if (s < 3600) return Math.round(s / 60) + ' min ago';
    if (s < 86400) return Math.round(s / 3600) + ' h ago';
    return Math.round(s / 86400) + ' d ago';
  }
  function nameProblem(name, taken) {
    if (!name) return '';
    if (name[0] === '_') return 'Names that start with _ are the platform\'s own.';
    if (!NAME.test(name)) return 'Use lowercase letters, digits, - and _, starting with a letter or digit.';
    if (taken[name]) return 'There is an index called ' + name + ' already.';
    return '';
  }

  function render(body, notice) {
    stop();
    var refresh = arguments[2] ? '?refresh=1' : '';
    Promise.all([api('/api/indexes' + refresh), api('/api/datasources?hours=24', {noRedirect: true})]).then(function (got) {
      if (!body.isConnected) return;
      draw(body, got[0], got[1], notice);
    });
  }
  function stop() { if (timer) { clearTimeout(timer); timer = null; } }

  function draw(body, ia, da, notice) {
    clear(body);
    body.appendChild(K.pageHeader('Indexes', 'Where events live, how much they take and who may search them.'));
    if (!ia.ok) { body.appendChild(K.callout('error', (ia.body && ia.body.error) || 'The indexes could not be read.')); return; }
    var a = ia.body, t = a.totals || {};
    var recent = {};
    ((da.ok && da.body.indexes) || []).forEach(function (d) { recent[d.name] = d; });
    if (notice) body.appendChild(K.callout('ok', notice));
    if (a.error) body.appendChild(K.callout('error', 'The sizes could not be read. ' + a.error));
    if (a.counted < 1) body.appendChild(K.callout('info', 'Still counting: ' + Math.floor(a.counted * 100) + '% of the table so far.'));
    body.appendChild(K.callout('warn', 'Retention is not available here.'));
    var mine = a.indexes.filter(function (i) { return !i.builtin; });
    var waiting = mine.filter(function (i) { return !i.events; }).length;
    var day = Object.keys(recent).reduce(function (s, k) { return s + recent[k].count; }, 0);
    var newest = t.newest ? new Date(t.newest) : null;
    var taken = {};
    a.indexes.forEach(function (i) { taken[i.name] = true; });
    var create = el('div', {class: 'index-create', id: 'index-create', hidden: true});
    body.appendChild(K.cards([
      el('div', {class: 'card rise'}, el('div', {class: 'card-title', text: 'Indexes'}), el('div', {class: 'card-value', text: String(a.indexes.length)}),
        el('div', {class: 'muted', text: mine.length + ' for your data, ' + waiting + ' waiting for a first event, ' +
          (a.indexes.length - mine.length) + ' the platform\'s own'}),
        K.button('Create index', function () { create.hidden = false; drawCreate(create, body, taken); }, {kind: 'primary', icon: 'plus'})),
      K.statusCard('Events', num(t.events), null, num(day) + ' in the last 24 hours \u00b7 ' + num(t.parts) + ' parts'),
      K.statusCard('Size on disk', O.fmt.bytes(t.disk_bytes), null, (t.disk_bytes ? (t.data_bytes / t.disk_bytes).toFixed(t.data_bytes / t.disk_bytes < 10 ? 1 : 0) + 'x smaller' : '') +
        ' \u00b7 ' + O.fmt.bytes(t.data_bytes) + ' uncompressed \u00b7 ' + O.fmt.bytes(t.raw_bytes) + ' raw'),
      K.statusCard('Newest event', newest && Date.now() - newest < 3600000 ? 'Arriving' : 'Quiet', null, newest ? age(newest) : 'none yet'),
      K.statusCard('Retention', 'Not available', null, 'Events are kept until removed.')
    ]));
    body.appendChild(create);
    var sized = a.indexes.filter(function (i) { return i.disk_bytes > 0; }).sort(function (x, y) { return y.disk_bytes - x.disk_bytes; });
    if (sized.length) {
      var parts = sized.slice(0, 7).map(function (i) { return {label: i.name, value: i.disk_bytes}; });
      if (sized.length > 7) parts.push({label: (sized.length - 7) + ' more', value: sized.slice(7).reduce(function (s, i) { return s + i.disk_bytes; }, 0)});
      body.appendChild(K.section('Where the space goes', K.stackedBar(parts)));
    }
    var list = el('div', {class: 'index-cards', id: 'index-cards'});
    a.indexes.forEach(function (i) { list.appendChild(card(i, recent[i.name], body)); });
    body.appendChild(K.section('Indexes', list));
    if (a.counted < 1) timer = setTimeout(function () { if (busy) return; render(body, null, true); }, 4000);
  }

  function card(i, d, body) {
    var live = d && d.last && Date.now() - new Date(d.last) < 3600000;
    var chip = live ? K.chip('ok', 'Receiving') : i.last ? K.chip('off', 'Last event ' + age(i.last)) :
      i.made ? K.chip('info', 'Waiting for its first event') : K.chip('off', 'No events');
    var desc = i.description || (i.builtin ? 'One of the platform\'s own indexes.' : 'No description yet: Edit adds what it is for.');
    var bars = null;
    if (d && d.trend) {
      var max = Math.max.apply(null, d.trend.concat([1]));
      bars = el('div', {class: 'index-hours'}, d.trend.map(function (v) {
        var b = el('span', {class: 'index-hour', title: num(v)});
        b.style.height = (v ? Math.max(4, v / max * 100) : 0) + '%';
        return b;
      }));
    }
    var out = el('article', {class: 'index-card rise', 'data-index': i.name},
      el('header', null, el('h3', {text: i.name}), chip),
      el('p', {class: 'muted', text: desc}),
      i.made ? el('p', {class: 'muted small', text: 'Made ' + age(i.created_at) + (i.created_by ? ' by ' + i.created_by : '')}) : null,
      K.kvGrid ? K.kvGrid([['Events', num(i.events)], ['Last 24 hours', d ? num(d.count) : '0'], ['On disk', O.fmt.bytes(i.disk_bytes)],
        ['Raw text', O.fmt.bytes(i.raw_bytes)], ['First event', i.first ? O.fmt.time(i.first) : '\u2013'],
        ['Last event', i.last ? O.fmt.time(i.last) : '\u2013']]) : null,
      bars,
      d ? el('p', {class: 'muted small', text: 'Sourcetypes: ' + d.sourcetypes.map(function (s) { return s.name; }).slice(0, 6).join(', ') +
        ' \u00b7 hosts: ' + d.hosts.map(function (h) { return h.name; }).slice(0, 6).join(', ')}) : null,
      el('p', {class: 'small', text: 'Who may search it: ' + ((i.readers || []).concat(i.accounts || []).join(', ') || 'No role')}));
    if (!i.builtin) {
      out.appendChild(K.button('Edit', function () {
        busy = true;
        var box = el('input', {value: i.description || '', maxlength: 300, 'aria-label': 'Description'});
        var msg = el('span', {class: 'muted small'});
        out.appendChild(el('form', {class: 'index-edit', onsubmit: function (ev) {
          ev.preventDefault();
          api('/api/indexes/' + encodeURIComponent(i.name), {method: 'PUT', body: {description: box.value}}).then(function (a) {
            if (!a.ok) { msg.textContent = a.body.error || 'Not saved.'; return; }
            busy = false;
            render(body, 'Saved ' + i.name + '.');
          });
        }}, box, el('button', {type: 'submit', class: 'btn btn-primary', text: 'Save'}), msg));
      }, {kind: 'plain'}));
      if (i.made && !i.events) {
        out.appendChild(K.button('Forget this index', function () {
          if (!confirm(i.name + ' has no events. Forget it? An input that names it makes it again with its first event.')) return;
          api('/api/indexes/' + encodeURIComponent(i.name), {method: 'DELETE'}).then(function () { render(body, 'Forgot ' + i.name + '.'); });
        }, {kind: 'danger'}));
      }
    }
    return out;
  }

  function drawCreate(box, body, taken) {
    busy = true;
    clear(box);
    var name = el('input', {id: 'index-name', 'aria-label': 'Name', autocomplete: 'off'});
    var desc = el('input', {id: 'index-description', 'aria-label': 'What it is for', maxlength: 300});
    var left = el('span', {class: 'muted small', text: '300 characters left'});
    var why = el('p', {class: 'field-help', id: 'index-name-problem'});
    var checks = el('ul', {class: 'index-checks'});
    var out = el('p', {class: 'form-note', role: 'status'});
    function paint() {
      var v = name.value;
      clear(checks);
      [['Lowercase letters, digits, - and _', /^[a-z0-9_-]*$/.test(v) && v.length > 0],
        ['Starts with a letter or digit', /^[a-z0-9]/.test(v)], ['Up to 63 characters', v.length > 0 && v.length <= 63],
        ['Not taken yet', v.length > 0 && !taken[v]]].forEach(function (c) {
        checks.appendChild(el('li', {class: c[1] ? 'state-ok' : 'muted'}, K.icon(c[1] ? 'ok' : 'off'), ' ' + c[0]));
      });
      why.textContent = nameProblem(v, taken);
      left.textContent = (300 - desc.value.length) + ' characters left';
    }
    name.addEventListener('input', paint);
    desc.addEventListener('input', paint);
    var examples = el('div', {class: 'chips'}, EXAMPLES.filter(function (e) { return !taken[e]; }).map(function (e) {
      return el('button', {type: 'button', class: 'btn btn-plain', text: e, onclick: function () { name.value = e; paint(); }});
    }));
    box.appendChild(el('form', {class: 'form', onsubmit: function (ev) {
      ev.preventDefault();
      var problem = nameProblem(name.value, taken) || (name.value ? '' : 'Name the index.');
      if (problem) { why.textContent = problem; return; }
      api('/api/indexes/' + encodeURIComponent(name.value), {method: 'PUT', body: {description: desc.value}}).then(function (a) {
        if (!a.ok) { out.textContent = (a.body && a.body.error) || 'Not made.'; return; }
        busy = false;
        render(body, 'Made ' + name.value + '; it keeps its events with the default retention.');
      });
    }}, el('h2', {text: 'Create index'}),
      K.field('1. Name', name), checks, why, examples,
      K.field('2. What it is for (optional)', desc), left,
      el('p', {class: 'muted small', text: '3. It keeps its events as long as every index does: retention is not available here.'}),
      el('div', {class: 'actions'}, el('button', {type: 'submit', class: 'btn btn-primary', id: 'index-create-go', text: 'Create index'}),
        K.button('Cancel', function () { busy = false; box.hidden = true; clear(box); }, {kind: 'plain'})), out));
    paint();
    name.focus();
  }

  window.OrvanelIndexes = {render: function (body) { render(body); }};
  O.settingsPanels.indexes = function (body) { render(body); };
  window.addEventListener('hashchange', function () { if (location.hash !== '#settings/indexes') stop(); });
})();
