// The Apps view of the Inputs page (#inputs/apps): the installed apps as
// cards, the built-in apps not installed or at another version, the app
// library's search and an install from a file. Every install is a dry run
// first, confirmed in a dialog (twice when the app reaches addresses).
// Every text from an app or the library goes in as text, never as markup.
// window.OrvanelApps.connectorLine(input, statuses) draws a connector
// input's line on its card.
(function () {
  'use strict';

  var O = window.Orvanel;
  var el = O.el, clear = O.clear, K = O.kit;
  var S = null;

  function sourceText(s) {
    s = s || {};
    if (s.kind === 'builtin') return 'built in';
    if (s.kind === 'library') return s.official ? 'library, official' : 'library, published by ' + (s.publisher || '');
    return 'a file, not signed';
  }
  function reviewText(s) {
    s = s || {};
    if (s.kind === 'builtin') return 'built into the engine';
    if (s.kind === 'library') {
      return s.reviewed ? 'reviewed by ' + (s.reviewer || 'staff') + ' on ' + String(s.reviewed).slice(0, 10)
        : 'published before review existed';
    }
    return 'unreviewed: from a file, published by ' + (s.publisher || '');
  }
  function brings(app) {
    var parts = [];
    function add(list, one, many) { var n = (list || []).length; if (n) parts.push(n + ' ' + (n === 1 ? one : many)); }
    add(app.connectors, 'connector', 'connectors');
    add(app.sourcetypes, 'sourcetype', 'sourcetypes');
    add(app.dashboards, 'dashboard', 'dashboards');
    add(app.searches, 'saved search', 'saved searches');
    return parts.length ? 'Brings ' + parts.join(', ') + '.' : 'Brings nothing to install.';
  }
  function resultLine(r) {
    r = r || {};
    var parts = [];
    function add(list, word) { if ((list || []).length) parts.push(word + ' ' + list.join(', ')); }
    add(r.created, 'added'); add(r.updated, 'updated'); add(r.adopted, 'already there'); add(r.removed, 'removed');
    add(r.kept, 'kept as changed');
    return (r.app || '') + ' ' + (r.version || '') + (parts.length ? ': ' + parts.join('; ') : '');
  }

  function render(section) {
    S = {section: section, msg: null, found: null};
    refresh();
  }
  function refresh() {
    var s = S;
    O.api('/api/apps').then(function (a) {
      if (s !== S) return;
      draw(a);
    });
  }
  function say(state, text, pending) {
    S.msg = {state: state, text: text, pending: pending};
    refresh();
  }

  function draw(a) {
    var section = clear(S.section);
    section.appendChild(K.pageHeader('Apps', 'Connectors come with apps, with their sourcetypes, dashboards and saved searches.',
      [el('a', {href: '#inputs', class: 'btn', text: 'Back to inputs'})]));
    if (S.msg) {
      var m = el('div', {class: 'callout state-' + S.msg.state, role: 'status'}, el('div', {text: S.msg.text}));
      if (S.msg.pending) m.appendChild(el('div', {text: 'Apply the inputs so Vector parses with the sourcetypes as they are now.'}));
      section.appendChild(m);
    }
    if (!a.ok) {
      section.appendChild(K.callout('error', (a.body && a.body.error) || 'The apps could not be read.'));
      return;
    }
    var body = a.body, write = O.can('apps.write');
    var installed = body.installed || [], builtin = body.builtin || [];
    var byName = {};
    installed.forEach(function (i) { byName[i.name] = i; });
    var list = el('div', {class: 'apps-list'});
    if (!installed.length) list.appendChild(K.emptyState('No app is installed yet.', 'Install one of the built-in apps below.'));
    installed.forEach(function (i) { list.appendChild(card(i, builtin, write)); });
    section.appendChild(el('h2', {text: 'Installed'}));
    section.appendChild(list);

    var others = builtin.filter(function (b) { return !byName[b.name] || byName[b.name].version !== b.version; });
    if (others.length) {
      section.appendChild(el('h2', {text: 'Built in'}));
      section.appendChild(el('div', {class: 'apps-list'}, others.map(function (b) {
        var had = byName[b.name];
        return el('article', {class: 'card apps-card'},
          el('h3', {text: (b.title || b.name) + ' ' + b.version}),
          el('p', {class: 'muted', text: b.description || ''}),
          el('p', {class: 'muted small', text: brings(b)}),
          write ? el('div', {class: 'actions'}, K.button(had ? 'Upgrade from ' + had.version : 'Install',
            function () { install({builtin: b.name}); })) : null);
      })));
    }
    if (body.builtin_error) section.appendChild(K.callout('warn', body.builtin_error));
    section.appendChild(librarySearch(write));
    if (write) section.appendChild(fromFile());
  }

  function card(i, builtin, write) {
    var app = i.app || {};
    var src = i.source || {};
    var c = el('article', {class: 'card apps-card', 'data-app': i.name},
      el('h3', null, el('span', {text: (i.title || i.name) + ' ' + i.version}),
        src.kind === 'file' ? el('span', {class: 'chip state-warning', text: 'unreviewed'}) : null),
      el('p', {class: 'muted', text: sourceText(src) + ' \u00b7 ' + reviewText(src)}));
    if (i.error) c.appendChild(K.callout('error', i.error));
    else c.appendChild(el('p', {text: brings(app)}));
    if ((i.hosts || []).length) c.appendChild(el('p', {text: 'Talks to: ' + i.hosts.join(', ')}));
    c.appendChild(el('p', {text: (i.inputs || []).length ? 'Used by ' + i.inputs.join(', ') : 'No connector input uses it yet.'}));
    c.appendChild(el('p', {class: 'muted small', text: 'Installed by ' + (i.installed_by || 'unknown') + ' ' +
      (O.ago ? O.ago(i.installed_at) : i.installed_at)}));
    if (write) {
      var acts = el('div', {class: 'actions'});
      var newer = builtin.filter(function (b) { return b.name === i.name && b.version !== i.version; })[0];
      if (src.kind === 'builtin' && newer) acts.appendChild(K.button('Upgrade to ' + newer.version, function () { install({builtin: i.name}); }));
      if (src.kind === 'library' && src.item) acts.appendChild(K.button('Check the library', function () { install({library: src.item}); }));
      acts.appendChild(K.button('Remove', function () { remove(i); }, {kind: 'danger'}));
      c.appendChild(acts);
    }
    return c;
  }

  function remove(i) {
    var d = K.dialog({title: 'Remove ' + (i.title || i.name) + '?',
      body: [el('p', {text: 'What it installed and you did not change goes; what you changed stays.'}),
        el('div', {class: 'actions'}, K.button('Remove ' + i.name, function () {
          d.close();
          O.api('/api/apps/' + encodeURIComponent(i.name), {method: 'DELETE'}).then(function (a) {
            if (!a.ok) return say('error', a.body.error || 'The app was not removed.');
            say('ok', 'Removed ' + resultLine(a.body.result), a.body.pending);
          });
        }, {kind: 'danger'}), K.button('Cancel', function () { d.close(); }))]});
  }

  // Dry run, confirmation, a second one for address hosts, then the install.
  function install(req) {
    O.api('/api/apps/install', {body: Object.assign({dry_run: true}, req)}).then(function (a) {
      if (!a.ok) return say('error', a.body.error || 'The app cannot be installed.');
      var app = a.body.app || {}, src = a.body.source || {}, addresses = a.body.address_hosts || [];
      var hosts = app.hosts || [];
      var d = K.dialog({title: 'Install ' + (app.title || app.name) + ' ' + (app.version || '') + '?',
        body: [el('p', {text: app.description || ''}),
          el('p', {text: 'From ' + sourceText(src) + '; ' + reviewText(src) + '.'}),
          src.kind === 'file' ? K.callout('warn', 'Nobody reviewed this app: install it only if you trust where it came from.') : null,
          el('p', {text: brings(app)}),
          el('p', {text: hosts.length ? 'Its connectors talk to ' + hosts.join(', ') + ' and to nothing else.' : 'It talks to no host.'}),
          el('div', {class: 'actions'}, K.button('Install', function () {
            d.close();
            if (!addresses.length) return send(req, false);
            var d2 = K.dialog({title: 'Addresses inside your network?',
              body: [el('p', {text: 'Its connectors reach addresses (' + addresses.join(', ') + '), not host names. Install it only if they are services inside your network.'}),
                el('div', {class: 'actions'}, K.button('They are; install', function () { d2.close(); send(req, true); }, {kind: 'primary'}),
                  K.button('Cancel', function () { d2.close(); }))]});
          }, {kind: 'primary'}), K.button('Cancel', function () { d.close(); }))]});
    });
  }
  function send(req, internal) {
    var body = Object.assign({}, req);
    if (internal) body.internal_endpoints = true;
    O.api('/api/apps/install', {body: body}).then(function (a) {
      if (!a.ok) return say('error', a.body.error || 'The app was not installed.');
      say('ok', 'Installed ' + resultLine(a.body.result), a.body.pending);
    });
  }

  function librarySearch(write) {
    var box = el('section', {class: 'apps-library'}, el('h2', {text: 'The app library'}));
    var q = el('input', {type: 'search', 'aria-label': 'Search the app library', placeholder: 'Search the app library'});
    var out = el('div', {class: 'apps-list'});
    var go = K.button('Search', function () {
      O.api('/api/apps/library?q=' + encodeURIComponent(q.value.trim())).then(function (a) {
        clear(out);
        if (!a.ok) { out.appendChild(K.callout('error', a.body.error || 'The library did not answer.')); return; }
        var found = (a.body && a.body.apps) || [];
        if (!found.length) out.appendChild(el('p', {class: 'muted', text: 'Nothing found.'}));
        found.forEach(function (f) {
          out.appendChild(el('article', {class: 'card apps-card'},
            el('h3', {text: (f.name || f.item || '') + ' ' + (f.latest_version || '')}),
            el('p', {class: 'muted', text: (f.official ? 'official' : 'published by ' + (f.publisher || '')) +
              (f.reviewed ? ' \u00b7 reviewed' : ' \u00b7 not reviewed') +
              ((f.connects || []).length ? ' \u00b7 connects ' + f.connects.join(', ') : '') +
              (f.downloads !== undefined ? ' \u00b7 ' + f.downloads + ' downloads' : '')}),
            el('p', {text: f.description || ''}),
            write ? el('div', {class: 'actions'}, K.button('Install', function () { install({library: f.item}); })) : null));
        });
      });
    });
    box.appendChild(el('div', {class: 'actions'}, q, go));
    box.appendChild(out);
    return box;
  }

  function fromFile() {
    var input = el('input', {type: 'file', accept: '.json,application/json', 'aria-label': 'An app file'});
    input.addEventListener('change', function () {
      var f = input.files && input.files[0];
      if (!f) return;
      if (f.size > 2 * 1048576) return say('error', 'The file is larger than 2 MiB.');
      f.text().then(function (text) {
        var doc;
        try { doc = JSON.parse(text); } catch (e) { return say('error', 'The file is not JSON: ' + e.message); }
        var req = {document: doc};
        if (!doc || typeof doc !== 'object' || !('signature' in doc)) req.unsigned = true;
        install(req);
      });
    });
    return el('section', {class: 'apps-file'}, el('h2', {text: 'Install from a file'}),
      el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'An app file (JSON)'}), input));
  }

  // The line on a connector input's card.
  function connectorLine(input, statuses) {
    var st = (statuses || {})[input.id];
    var line = el('p', {class: 'muted small apps-connector-line'});
    if (!st) {
      line.appendChild(document.createTextNode((input.connector || '') + ': not started yet' +
        (input.enabled ? ' (it starts within 15 seconds on the cluster\u2019s leader)' : '')));
      return line;
    }
    var parts = [input.connector || '', st.state || ''];
    if (st.last_poll) parts.push('last poll ' + (O.ago ? O.ago(st.last_poll) : st.last_poll) + (st.count !== undefined ? ' (' + st.count + ' events)' : ''));
    if (st.cursor) parts.push('read up to ' + st.cursor);
    line.appendChild(document.createTextNode(parts.filter(Boolean).join(' \u00b7 ')));
    if (st.error) line.appendChild(el('span', {class: 'state-error', text: ' ' + st.error}));
    return line;
  }

  window.OrvanelApps = {render: render, connectorLine: connectorLine};
})();
