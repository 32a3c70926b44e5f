// Settings, Configuration: every recorded change of the configuration as a
// timeline, a change opened with its files and its patch, restores planned by
// a dry run first, and the push mirror. Everything users control (subjects,
// names, notes, file names, patch lines) goes in as text, never as markup.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var KINDS = [
    ['', 'Every kind of setting'], ['inputs/', 'Inputs'], ['sourcetypes/', 'Sourcetypes'], ['dashboards/', 'Dashboards'],
    ['searches/', 'Saved searches and alerts'], ['users/', 'Users'], ['roles/', 'Roles'], ['sso.json', 'SSO'],
    ['agent-groups/', 'Collector groups'], ['agent-configs/', 'Collector configurations'], ['agents/', 'Collectors'],
    ['lookups/', 'Lookups'], ['macros/', 'Macros'], ['field-extractions/', 'Field extractions'],
    ['destinations/', 'Chat and paging'], ['mail.json', 'Email'], ['retention.json', 'Retention'],
    ['firewall.json', 'Firewall'], ['resource-guard.json', 'Resource protection']
  ];
  var FILES = {
    'sso.json': 'the SSO settings', 'README.md': 'the README', 'retention.json': 'the retention policy',
    'mail.json': 'the email settings', 'firewall.json': 'the firewall rules', 'resource-guard.json': 'resource protection',
    'cluster.json': "the cluster's nodes", 'apps.json': 'the installed apps', 'intel-allowlist.json': 'the intel allow-list',
    'intel-settings.json': 'the threat intel settings', 'vuln-settings.json': 'the vulnerability settings',
    'inbox-settings.json': 'the inbox settings', 'detections-mapping.json': 'the detections mapping'
  };
  var FOLDERS = {
    inputs: 'input', sourcetypes: 'sourcetype', dashboards: 'dashboard', users: 'user', roles: 'role',
    searches: 'saved search', 'agent-groups': 'collector group', 'agent-configs': 'collector configuration',
    agents: 'collector', lookups: 'lookup', macros: 'macro', 'field-extractions': 'field extraction',
    destinations: 'destination', detections: 'detection', baselines: 'unusual-activity alert',
    'intel-feeds': 'intel feed', 'intel-lists': 'intel list', 'vuln-decisions': 'vulnerability decision',
    'inbox-views': 'inbox view'
  };
  var VIA = {session: 'in the web UI', token: 'with an API token', cli: 'with orvanel on the host',
    import: 'when the history started', report: 'by a scheduled report'};
  var LOADED = 200, STEP = 30;

  // Kept between draws.
  var view = {kind: '', find: '', shown: STEP, result: null, open: ''};

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  function humanName(path) {
    if (FILES[path]) return FILES[path];
    var slash = path.indexOf('/');
    if (slash < 0) return path;
    var folder = path.slice(0, slash), name = path.slice(slash + 1).replace(/\.(json|csv)$/, '');
    try { name = decodeURIComponent(name); } catch (e) { /* kept as it is */ }
    return (FOLDERS[folder] || folder) + ' ' + name;
  }
  function changeOf(letter) {
    if (letter === 'A') return {word: 'Added', state: 'ok'};
    if (letter === 'D') return {word: 'Removed', state: 'error'};
    return {word: 'Changed', state: 'info'};
  }
  function restoreWord(letter) { return letter === 'A' ? 'comes back' : letter === 'D' ? 'is removed' : 'changes'; }
  function viaPhrase(via) { return VIA[via] || (via ? 'via ' + via : ''); }
  function who(c) {
    var name = !c.author || c.author === 'orvanel' ? 'Orvanel itself' : c.author;
    var via = viaPhrase(c.via);
    return via ? name + ' ' + via : name;
  }
  function firstWord(s) { return (s || '').split(' ')[0]; }
  function title(c) {
    var subject = c.subject || '', word = firstWord(subject), rest = subject.slice(word.length + 1);
    var files = c.files || [];
    if (word === 'config.import') return 'The history started';
    if (word === 'config.restore') return 'Put back as of ' + (rest || 'an earlier version');
    if (subject === 'changed outside orvanel') return 'Changed outside Orvanel';
    if (files.length === 1) return changeOf(files[0].status).word + ' ' + humanName(files[0].path);
    var m = /^([a-z_-]+)\.(create|update|delete)/.exec(word);
    if (m && files.length > 1) {
      var verb = {create: 'Created', update: 'Changed', delete: 'Deleted'}[m[2]];
      return verb + ' ' + m[1].replace(/[_-]/g, ' ') + (rest ? ' ' + rest : '') + ', ' + files.length + ' items';
    }
    var letters = files.map(function (f) { return changeOf(f.status).word; });
    var same = letters.length && letters.every(function (l) { return l === letters[0]; }) ? letters[0] : 'Changed';
    return same + ' ' + files.length + ' items';
  }
  function pushed(r) { return !!r.last_push && String(r.last_push).indexOf('0001-') !== 0; }
  function matches(c, text) {
    if (!text) return true;
    var t = text.toLowerCase();
    var hay = [c.subject, c.author, c.via, c.request_id, c.short, title(c)];
    (c.files || []).forEach(function (f) { hay.push(f.path, humanName(f.path)); });
    return hay.some(function (h) { return h && String(h).toLowerCase().indexOf(t) >= 0; });
  }
  function day(t) { return new Date(t).toLocaleDateString(undefined, {weekday: 'long', year: 'numeric', month: 'long', day: 'numeric'}); }
  function clock(t) { return new Date(t).toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'}); }
  function withPath(q) { return view.kind ? q + '&path=' + encodeURIComponent(view.kind) : q; }

  function page(body) {
    clear(body);
    var box = el('div', {class: 'config-page'});
    body.appendChild(box);
    var header = K.pageHeader('Configuration history',
      'Every time someone changes a setting (an input, a dashboard, a user, a role, the SSO settings and more), Orvanel ' +
      'keeps a record of it: who made the change, when, and exactly what changed. Look back at any change, compare it, ' +
      'and put things back as they were.', [O.docLink ? O.docLink('CONFIG-HISTORY.md') : null,
        K.button('Refresh', function () { page(body); })]);
    box.appendChild(header);
    // The 30 changes the timeline shows first; the rest of the latest 200,
    // which Find looks through, after them (git's log of 200 changes of 20
    // files each takes the engine some 40 ms).
    var logReq = api(withPath('/api/config/log?n=' + STEP));
    var remoteReq = api('/api/config/remote');
    Promise.all([logReq, remoteReq]).then(function (answers) {
      var log = answers[0], remote = answers[1];
      if (log.status === 404) {
        box.appendChild(el('div', {class: 'callout state-error', role: 'alert'}, K.icon('error'),
          el('span', null, el('strong', {text: 'The configuration history is off. '}), 'The engine found no git when it started.')));
        box.appendChild(K.section('Changes', [K.chip('off', 'Off'), K.emptyState('Nothing is being recorded',
          'Install git on the host (sudo apt install git) and restart the engine; the first record takes the configuration as it stands.')]));
        return;
      }
      if (!log.ok) { box.appendChild(O.failLine ? O.failLine(log) : K.callout('error', (log.body || {}).error || 'failed')); return; }
      draw(box, body, log.body, remote, (log.body.commits || []).length >= STEP);
    });
  }

  // partial: the log holds the first changes only, and the rest is asked for
  // once they are drawn.
  function draw(box, body, data, remote, partial) {
    var status = data.status || {}, commits = data.commits || [];
    if (status.ok === false) {
      box.appendChild(el('div', {class: 'callout state-error', role: 'alert'}, K.icon('error'),
        el('span', null, el('strong', {text: 'The last change was not recorded. '}), status.error || "See the engine's log.")));
    }
    if (status.pending) {
      box.appendChild(K.callout('warn', plural(status.pending, 'change', 'changes') + ' waiting to be recorded. ' +
        'The engine records them as soon as it can; nothing is lost meanwhile.'));
    }
    box.appendChild(el('div', {class: 'cfg-how', 'aria-label': 'How the history works'},
      el('h2', {class: 'cfg-how-title', text: 'How the history works'}),
      el('ol', {class: 'cfg-tiles'},
        [['A setting changes', 'In this UI, through the API, or with orvanel on the host. Passwords, keys and tokens are never kept.'],
          ['It is recorded', 'As a version with who, when, how, and the lines that changed. Kept on this host and in its backups.'],
          ['You can go back', 'Open a change to see it, compare it, or put one item or everything back. A restore is recorded too, so it can be undone.']]
          .map(function (t) { return el('li', null, el('strong', {text: t[0]}), el('p', {class: 'muted', text: t[1]})); }))));

    var mirrorSection = el('div', {id: 'cfg-mirror'});
    var cards = [];
    if (!status.head) {
      cards.push(K.statusCard('Recorded changes', 'None yet', 'off', 'The first change made here starts the history.'));
    } else {
      var count = status.commits || commits.length;
      var detail = status.last_commit ? 'The last one ' + O.ago(status.last_commit) : '';
      if (status.pending) detail += '; ' + status.pending + ' waiting';
      cards.push(K.statusCard('Recorded changes', plural(count, 'change', 'changes'), status.ok === false ? 'error' : 'ok', detail));
    }
    if (commits.length) {
      var latest = K.statusCard('Latest change', title(commits[0]), 'info', who(commits[0]) + ', ' + day(commits[0].at));
      latest.appendChild(K.button('See it', function () { view.open = commits[0].sha; view.find = ''; drawList(); }));
      cards.push(latest);
    }
    cards.push(mirrorCard(remote));
    box.appendChild(K.cards(cards));

    if (view.result) box.appendChild(resultPanel(view.result, body));

    var kind = el('select', {id: 'cfg-kind', 'aria-label': 'Show'}, KINDS.map(function (k) {
      return el('option', {value: k[0], selected: k[0] === view.kind, text: k[1]});
    }));
    kind.addEventListener('change', function () { view.kind = kind.value; view.shown = STEP; page(body); });
    var find = el('input', {id: 'cfg-find', type: 'search', placeholder: 'A name, a person, an id...', value: view.find});
    find.addEventListener('input', function () { view.find = find.value; view.shown = STEP; drawList(); });
    var countLine = el('p', {class: 'muted', id: 'cfg-count'});
    var list = el('div', {id: 'cfg-changes'});
    var changes = K.section('Changes', [
      el('p', {class: 'muted', text: 'Newest first. Open a change to see exactly what it did, compare it, or put things back as they were.'}),
      el('div', {class: 'cfg-tools'}, K.field('Show', kind), K.field('Find', find, 'Searches names, people, ids and the request id.')),
      countLine, list]);
    box.appendChild(changes);
    box.appendChild(mirrorSection);
    drawMirror(mirrorSection, remote);

    var shas = [], more = null;
    function countText(hits) {
      if (view.find) return hits.length + ' of ' + commits.length + ' changes match.';
      var n = commits.length;
      // Until the rest comes, what it will hold where the state tells.
      if (partial) n = !view.kind && status.commits >= n ? Math.min(status.commits, LOADED) : 0;
      return n ? plural(n, 'change', 'changes') + (n === LOADED ? ' (the latest 200)' : '') : '\u00a0';
    }
    function moreButton(hits) {
      if (more) more.remove();
      more = null;
      if (hits.length <= view.shown) return;
      more = K.button('Show ' + Math.min(STEP, hits.length - view.shown) + ' more', function () {
        view.shown += STEP; drawList();
      });
      list.appendChild(more);
    }
    function drawList() {
      clear(list);
      more = null;
      shas = [];
      var hits = commits.filter(function (c) { return matches(c, view.find); });
      countLine.textContent = countText(hits);
      if (!commits.length) {
        list.appendChild(view.kind ? K.emptyState('No change of this kind yet', 'Choose another kind, or every kind.')
          : K.emptyState('No change recorded yet', 'Each change to a setting shows here as it is made.'));
        return;
      }
      if (!hits.length) {
        list.appendChild(K.emptyState('No change matches', view.find,
          K.button('Clear the search', function () { view.find = ''; find.value = ''; drawList(); })));
        return;
      }
      var lastDay = null, ol = null;
      hits.slice(0, view.shown).forEach(function (c) {
        shas.push(c.sha);
        var d = day(c.at);
        if (d !== lastDay) {
          lastDay = d;
          list.appendChild(el('h3', {class: 'cfg-day', text: d}));
          ol = el('ol', {class: 'timeline cfg-timeline'});
          list.appendChild(ol);
        }
        ol.appendChild(row(c, body));
      });
      if (!partial) moreButton(hits);
    }
    drawList();
    if (!partial) return;
    // The rest: the rows drawn stay when they are still the first ones, so
    // an opened change keeps what it shows.
    api(withPath('/api/config/log?n=' + LOADED)).then(function (rest) {
      if (!box.isConnected) return;
      partial = false;
      if (rest.ok) commits = (rest.body || {}).commits || commits;
      var hits = commits.filter(function (c) { return matches(c, view.find); });
      var same = shas.length > 0 && shas.length === Math.min(view.shown, hits.length) &&
        shas.every(function (sha, i) { return hits[i].sha === sha; });
      if (same) {
        countLine.textContent = countText(hits);
        moreButton(hits);
      } else {
        drawList();
      }
      // For the page's benchmark.
      performance.mark('config-log-rest');
    });
  }

  function mirrorCard(remote) {
    var go = function () { var f = document.querySelector('#cfg-mirror input'); if (f) { f.scrollIntoView(); f.focus(); } };
    if (!remote.ok) return K.statusCard('Copy elsewhere', 'Not known', 'off', (remote.body || {}).error || '');
    var r = remote.body || {};
    var card;
    if (!r.url) {
      card = K.statusCard('Copy elsewhere', 'This host only', 'off',
        'The history lives on this host and in its backups. A mirror keeps a copy on your own git server.');
      card.appendChild(K.button('Set up a mirror', go));
      return card;
    }
    if (r.diverged) card = K.statusCard('Copy elsewhere', r.url, 'error', r.error);
    else if (r.error) card = K.statusCard('Copy elsewhere', r.url, 'error', 'The last push failed: ' + r.error);
    else if (!pushed(r)) return K.statusCard('Copy elsewhere', r.url, 'warn', 'Nothing pushed yet.');
    else return K.statusCard('Copy elsewhere', r.url, 'ok', 'Pushed ' + O.ago(r.last_push));
    card.appendChild(K.button('Look at it', go));
    return card;
  }

  function row(c, body) {
    var files = c.files || [];
    var restore = firstWord(c.subject) === 'config.restore';
    var dotState = restore ? 'info' : files.length ? changeOf(files[0].status).state : 'info';
    var li = el('li', {class: 'cfg-change state-' + dotState, 'data-sha': c.sha},
      el('div', {class: 'cfg-row'},
        el('strong', {class: 'cfg-title', text: title(c)}),
        el('span', {class: 'muted', text: ' ' + clock(c.at) + ' \u00b7 ' + who(c) + ' \u00b7 '}),
        el('code', {text: c.short}), el('span', {class: 'muted cfg-subject', text: ' ' + c.subject})));
    if (files.length > 1) {
      li.appendChild(el('div', {class: 'cfg-files-short'}, files.slice(0, 4).map(function (f) {
        var ch = changeOf(f.status);
        return [K.chip(ch.state, ch.word), el('span', {text: ' ' + humanName(f.path) + ' '})];
      }), files.length > 4 ? el('span', {class: 'muted', text: 'and ' + (files.length - 4) + ' more'}) : null));
    }
    var detail = el('div', {class: 'cfg-open'});
    var toggle = K.button(view.open === c.sha ? 'Close' : 'See what changed', function () {
      view.open = view.open === c.sha ? '' : c.sha;
      toggle.textContent = view.open === c.sha ? 'Close' : 'See what changed';
      clear(detail);
      if (view.open === c.sha) opened(detail, c, body);
    });
    li.appendChild(toggle);
    li.appendChild(detail);
    if (view.open === c.sha) opened(detail, c, body);
    return li;
  }

  function opened(box, c, body) {
    var facts = [['Version', [el('code', {text: c.short}), K.tip('The version this change made; a restore can go back to it.')]],
      ['When', new Date(c.at).toLocaleString()], ['Who', who(c)]];
    if (c.request_id) {
      var q = 'index=_internal "' + c.request_id + '"';
      facts.push(['Request', [el('code', {text: c.request_id}), ' ',
        el('a', {href: '#search?q=' + encodeURIComponent(q) + '&earliest=-30d', text: "find it in the engine's log"})]]);
    }
    box.appendChild(K.kvGrid(facts));
    var note = (c.body || '').split('\n').filter(function (l) {
      return l.trim() && l.indexOf('Request-Id: ') !== 0 && l.indexOf('Via: ') !== 0;
    }).join('\n');
    if (note) box.appendChild(el('pre', {class: 'cfg-note', text: note}));
    var plan = el('div', {class: 'cfg-plan'});
    var files = c.files || [];
    box.appendChild(el('h4', {text: 'What changed (' + plural(files.length, 'file', 'files') + ')'}));
    box.appendChild(el('ul', {class: 'cfg-files'}, files.map(function (f) {
      var ch = changeOf(f.status);
      var acts = [];
      if (f.status !== 'A') {
        acts.push(K.button(f.status === 'D' ? 'Bring it back' : 'Undo this change',
          function () { planRestore(plan, body, c.short + '~1', [f.path], false, humanName(f.path)); }));
      }
      acts.push(K.button('Use this version', function () { planRestore(plan, body, c.short, [f.path], false, humanName(f.path)); }));
      return el('li', {'data-path': f.path}, K.chip(ch.state, ch.word), ' ', el('span', {text: humanName(f.path)}), ' ',
        el('code', {class: 'muted', text: f.path}), ' ', acts);
    })));
    var diffBox = el('div', {class: 'cfg-diff-box'});
    box.appendChild(el('div', {class: 'cfg-compare'}, el('h4', {text: 'Compare'}),
      K.button('What this change did', function () { compare(diffBox, c.sha, '', false); }),
      K.button('Everything since', function () { compare(diffBox, c.sha, 'HEAD', true); })));
    box.appendChild(diffBox);
    var users = el('input', {type: 'checkbox', id: 'cfg-users-' + c.short});
    box.appendChild(el('div', {class: 'cfg-all'}, el('h4', {text: 'Put everything back to this point'}),
      el('label', {class: 'check-row'}, users, ' Include user accounts ',
        el('span', {class: 'muted', text: 'Otherwise accounts stay as they are now.'})),
      K.button('Preview the restore', function () { planRestore(plan, body, c.short, [], users.checked, null); })));
    box.appendChild(plan);
  }

  function compare(box, from, to, since) {
    clear(box);
    var q = '/api/config/diff?from=' + encodeURIComponent(from) + (to ? '&to=' + encodeURIComponent(to) : '');
    api(withPath(q)).then(function (r) {
      clear(box);
      if (!r.ok) { box.appendChild(K.callout('error', (r.body || {}).error || 'The difference could not be read.')); return; }
      var text = (r.body || {}).diff || '';
      if (!text.trim()) {
        box.appendChild(K.emptyState('No difference', since ? 'Nothing has changed since this version.' : 'This change made no difference here.'));
        return;
      }
      box.appendChild(el('p', {class: 'muted cfg-legend'}, el('span', {class: 'cfg-add', text: '+ added'}), ' ',
        el('span', {class: 'cfg-del', text: '- removed'}), ' unmarked lines are context'));
      var pre = el('pre', {class: 'cfg-diff'});
      text.replace(/\n$/, '').split('\n').forEach(function (line) {
        var cls = 'cfg-ctx';
        if (/^(\+\+\+|---|diff |index |new file|deleted file)/.test(line)) cls = 'cfg-head';
        else if (line.indexOf('@@') === 0) cls = 'cfg-hunk';
        else if (line[0] === '+') cls = 'cfg-add';
        else if (line[0] === '-') cls = 'cfg-del';
        pre.appendChild(el('span', {class: cls, text: line + '\n'}));
      });
      box.appendChild(pre);
    });
  }

  function planRestore(box, body, ref, paths, users, item) {
    clear(box);
    var what = item || ('everything' + (users ? ', the accounts included' : ', the accounts left as they are'));
    var req = {ref: ref, paths: paths, users: users};
    api('/api/config/restore', {method: 'POST', body: Object.assign({dry_run: true}, req)}).then(function (r) {
      clear(box);
      if (!r.ok) { box.appendChild(K.callout('error', (r.body || {}).error || 'The restore could not be planned.')); return; }
      var res = r.body, changes = res.changes || [];
      if (!changes.length) {
        box.appendChild(el('p', {class: 'cfg-nothing'}, el('strong', {text: 'Nothing to do: '}),
          what + ' is already as it was at ' + res.short + '.'));
        return;
      }
      var panel = el('div', {class: 'cfg-plan-panel', role: 'region', 'aria-label': 'Restoring'},
        el('h4', {text: 'Restoring ' + what + ' as of ' + res.short + ' would:'}),
        el('ul', null, changes.map(function (f) {
          return el('li', null, el('span', {text: humanName(f.path) + ' ' + restoreWord(f.status) + ' '}), el('code', {class: 'muted', text: f.path}));
        })));
      if (res.apply_needed) panel.appendChild(K.callout('info', 'Afterwards apply the Vector configuration on the Inputs page.'));
      if (res.firewall_trial_until) {
        panel.appendChild(K.callout('warn', 'The firewall rules tighten the web UI\'s: they run on trial for three minutes, ' +
          'and unless someone confirms them on the Firewall page in that time, the rules before them come back.'));
      }
      var accounts = users || paths.some(function (p) { return p.indexOf('users/') === 0; });
      if (accounts) panel.appendChild(K.callout('info', 'An account that comes back gets a new password, shown once; a removed account loses its sessions and tokens.'));
      var inputs = !paths.length || paths.some(function (p) { return p.indexOf('inputs/') === 0; });
      if (inputs) panel.appendChild(K.callout('info', 'An event-collector token that comes back gets a new secret, shown once.'));
      var n = plural(changes.length, 'file', 'files');
      var go = K.button('Restore ' + n + ' as of ' + res.short, function () {
        if (!window.confirm('Restore ' + what + ' as of ' + res.short + ' (' + n + ')? The restore is itself a commit, so it can be undone the same way.')) return;
        go.disabled = true;
        api('/api/config/restore', {method: 'POST', body: req}).then(function (done) {
          if (!done.ok) {
            go.disabled = false;
            panel.appendChild(K.callout('error', (done.body || {}).error || 'The restore failed.'));
            return;
          }
          view.result = done.body;
          view.open = '';
          page(body);
        });
      }, {kind: 'danger'});
      panel.appendChild(go);
      box.appendChild(panel);
    });
  }

  function resultPanel(res, body) {
    var panel = el('div', {class: 'cfg-result', id: 'cfg-result', role: 'status'},
      el('h3', {text: 'Restored.'}),
      el('p', {text: plural((res.changes || []).length, 'file', 'files') + ' as of ' + res.short + '. The restore is the newest change below.'}),
      K.button('Done', function () { view.result = null; page(body); }));
    Object.keys(res.new_passwords || {}).forEach(function (name) {
      panel.appendChild(el('div', {class: 'cfg-secret'}, el('span', {text: 'Temporary password for ' + name + ':'}),
        K.copyCommand(res.new_passwords[name]), el('p', {class: 'muted', text: 'It cannot be shown again.'})));
    });
    Object.keys(res.new_tokens || {}).forEach(function (input) {
      Object.keys(res.new_tokens[input]).forEach(function (token) {
        panel.appendChild(el('div', {class: 'cfg-secret'}, el('span', {text: 'New secret of the HEC token ' + token + ' on ' + input + ':'}),
          K.copyCommand(res.new_tokens[input][token]), el('p', {class: 'muted', text: 'It cannot be shown again.'})));
      });
    });
    (res.warnings || []).forEach(function (w) { panel.appendChild(K.callout('warn', w)); });
    if (res.firewall_trial_until) {
      // The warning above says why; this is the way there before the trial ends.
      panel.appendChild(el('div', {class: 'callout state-warn', 'data-attention': 'firewall-trial'}, K.icon('warn'), el('span', null,
        el('strong', {text: 'Before ' + new Date(res.firewall_trial_until).toLocaleTimeString() + ': '}),
        el('a', {href: '#settings/firewall', text: 'confirm the restored firewall rules on the Firewall page'}))));
    }
    if (res.apply_needed) {
      panel.appendChild(el('div', {class: 'callout state-info'}, K.icon('info'), el('span', null,
        el('strong', {text: 'One more step: '}), el('a', {href: '#inputs', text: 'apply the Vector configuration on the Inputs page'}))));
    }
    return panel;
  }

  function drawMirror(box, remote) {
    clear(box);
    var r = remote.ok ? remote.body || {} : null;
    var state = !r ? ['off', 'Unknown'] : !r.url ? ['off', 'Not set'] : r.diverged ? ['error', 'Stopped']
      : r.error ? ['error', 'Failing'] : pushed(r) ? ['ok', 'In step'] : ['warn', 'Not pushed yet'];
    var parts = [el('p', {class: 'muted'}, 'A push-only copy of the history, so it survives this host. ',
      K.tip('After every recorded change the engine pushes the history to this git server with its own deploy key.')),
    K.chip(state[0], state[1])];
    if (!r) {
      parts.push(K.callout('error', (remote.body || {}).error || 'The mirror could not be read.'));
      box.appendChild(K.section('Keep a copy on your git server', parts));
      return;
    }
    if (r.url) {
      var st = r.diverged ? 'Stopped: ' + r.error : r.error ? 'Failing: the last push failed: ' + r.error
        : pushed(r) ? 'Pushed ' + O.ago(r.last_push) + ' (' + String(r.pushed || '').slice(0, 12) + ')' : 'Nothing pushed yet';
      var facts = [['Remote', el('code', {text: r.url})], ['State', st]];
      if (r.host_key) facts.push(['Server key', r.host_key + ' (pinned)']);
      parts.push(K.kvGrid(facts));
    } else {
      parts.push(K.steps(['Make an empty repository on your git server.', 'Give its SSH address below and press Mirror the history.',
        "Confirm the server's key, then add the deploy key the page shows to the repository, with write access."], 0));
    }
    if (r.public_key) parts.push(el('div', {class: 'cfg-deploy'}, el('span', {text: 'Deploy key'}), K.copyCommand(r.public_key)));
    var url = el('input', {id: 'cfg-remote-url', required: true, placeholder: 'git@git.example.com:ops/orvanel-config.git'});
    var accept = el('input', {id: 'cfg-remote-key', placeholder: 'SHA256:... (after the first try)'});
    var said = el('div', {class: 'cfg-remote-said', 'aria-live': 'polite'});
    var form = el('form', {class: 'cfg-remote-form'},
      K.field(r.url ? 'Change the remote' : 'Remote', url, 'An SSH address in either form, or an absolute path on the host. HTTPS is not accepted.'),
      K.field('Server key to accept', accept, "Leave empty the first time: the page shows the server's keys to choose from."),
      el('div', {class: 'actions'}, K.button(r.url ? 'Set the mirror' : 'Mirror the history', null, {type: 'submit', kind: 'primary'}),
        r.url ? K.button('Remove the mirror', function () {
          if (!window.confirm('Stop mirroring to ' + r.url + '? The deploy key is kept.')) return;
          api('/api/config/remote', {method: 'DELETE'}).then(function () { reload(box); });
        }) : null),
      said);
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      clear(said).appendChild(el('p', {class: 'muted', text: 'Reaching the server and pushing...'}));
      api('/api/config/remote', {method: 'PUT', body: {url: url.value.trim(), accept_host_key: accept.value.trim()}}).then(function (a) {
        clear(said);
        var b = a.body || {};
        if (a.status === 409 && b.kind === 'host_key') {
          said.appendChild(el('h4', {text: "Confirm the server's key."}));
          said.appendChild(el('p', {text: b.host + ' presents these keys. Check one against what the server publishes, then accept it.'}));
          said.appendChild(el('ul', {class: 'cfg-keys'}, (b.keys || []).map(function (k) {
            return el('li', null, el('span', {text: k.type + ' '}), el('code', {text: k.fingerprint}), ' ',
              K.button('Accept', function () { accept.value = k.fingerprint; form.requestSubmit(); }));
          })));
          if (b.public_key) said.appendChild(el('div', null, el('span', {text: 'The deploy key to add on the server, with write access'}), K.copyCommand(b.public_key)));
          return;
        }
        if (!a.ok) { said.appendChild(K.callout('error', b.error || 'The mirror could not be set.')); return; }
        reload(box, b.error ? 'The first push failed; once the deploy key is on the server the engine pushes on its own.' : '');
      });
    });
    parts.push(form);
    parts.push(el('p', {class: 'muted'}, 'It never force-pushes and never pulls. More in ',
      O.docLink ? O.docLink('CONFIG-HISTORY.md') : 'CONFIG-HISTORY.md', '.'));
    box.appendChild(K.section('Keep a copy on your git server', parts));
  }

  function reload(box, warning) {
    api('/api/config/remote').then(function (remote) {
      drawMirror(box, remote);
      if (warning) box.querySelector('.cfg-remote-said').appendChild(K.callout('warn', warning));
    });
  }

  window.OrvanelConfig = {page: page};
  O.settingsPanels.config = function (body) { page(body); };
})();
