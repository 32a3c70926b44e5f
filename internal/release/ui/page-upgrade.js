// The upgrade banner under every page's top bar (an upgrade or rollback
// that runs or just ended, an engine that restarts for it, a newer release
// for those who may upgrade), the Settings "Upgrade" entry, and patchFlow,
// the upgrade of this host to one release that other pages run in place
// (the Vulnerabilities page does). Steps run as jobs of the root helper
// through window.Orvanel.ops; the page only reads /api/upgrade*.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  // O.table takes rows keyed by column.
  function tbl(cols, rows) {
    return O.table(cols, rows.map(function (r) {
      var o = {};
      cols.forEach(function (c, i) { o[c] = r[i]; });
      return o;
    }));
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function hhmm(t) {
    var d = new Date(t);
    if (isNaN(d)) return '';
    return pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  // ---- the banner ----
  var B = {timer: null, loaded: null, away: 0, awaySince: 0, startedAt: 0, last: null, notFound: false};
  var HIDDEN = 'orvanel-upgrade-hidden';
  function hiddenKeys() {
    try { return JSON.parse(sessionStorage.getItem(HIDDEN) || '[]'); } catch (e) { return []; }
  }
  function hide(key) {
    var keys = hiddenKeys();
    keys.push(key);
    try { sessionStorage.setItem(HIDDEN, JSON.stringify(keys)); } catch (e) { /* private mode: for this draw only */ }
  }
  function later(ms) {
    clearTimeout(B.timer);
    B.timer = setTimeout(poll, ms);
  }
  function thisEngine(n) { return n && (!n.node || !B.last || n.node === B.last.node) && !n.witness; }
  function runsHere() { return !!(B.last && B.last.running && B.last.running.state === 'running' && thisEngine(B.last.running)); }
  function justStarted() { return B.startedAt && Date.now() - B.startedAt < 60000; }
  function pause() {
    if (document.hidden) return 30000;
    if (B.away && B.awaySince && Date.now() - B.awaySince > 600000) return 10000;
    if (B.away || runsHere() || justStarted()) return 3000;
    return 5000;
  }
  function poll() {
    var box = document.getElementById('banner-upgrade');
    if (!box) return;
    if (!O.me) { B.away = 0; draw(box); later(1000); return; }
    if (B.notFound) { health(box); return; }
    api('/api/upgrade/notice', {noRedirect: true}).then(function (a) {
      if (a.ok) {
        B.away = 0;
        B.awaySince = 0;
        B.last = a.body || {};
        if (!B.loaded) B.loaded = B.last.version;
        if (B.last.running && B.last.running.state === 'running') B.startedAt = 0;
      } else if (a.status === 401) {
        B.away = 0;
      } else if (a.status === 404) {
        B.notFound = true;
      } else if (a.status >= 502 && a.status <= 504) {
        gone();
      }
      draw(box);
      later(pause());
    }, function () { gone(); draw(box); later(pause()); });
  }
  // An engine from before the notice: only the version to reload for.
  function health(box) {
    api('/api/health', {noRedirect: true}).then(function (a) {
      if (a.ok) {
        B.away = 0;
        B.last = {version: (a.body || {}).version, node: ''};
        if (!B.loaded) B.loaded = B.last.version;
      }
      draw(box);
      later(pause());
    }, function () { gone(); draw(box); later(pause()); });
  }
  function gone() {
    B.away++;
    if (!B.awaySince) B.awaySince = Date.now();
  }
  document.addEventListener('visibilitychange', function () { if (!document.hidden) later(0); });

  function line(cls, text, actions) {
    return el('div', {class: 'upgrade-line ' + cls}, el('p', {class: 'upgrade-text', text: text}),
      actions && actions.length ? el('div', {class: 'banner-actions'}, actions) : null);
  }
  function where(n) {
    if (n.witness || n.role === 'witness') return 'on the witness ' + n.node;
    if (thisEngine(n)) return 'on this engine';
    if (n.role === 'ingest') return 'on the ingest node ' + n.node;
    return 'on node ' + n.node;
  }
  function what(n) { return (n.kind === 'rollback' ? 'A rollback to ' : 'An upgrade to ') + n.version; }

  function draw(box) {
    clear(box);
    var lines = [];
    var b = B.last || {};
    var n = b.running;
    var restart = runsHere() || justStarted();
    if (B.away >= 2 || (B.away >= 1 && restart)) {
      var text = restart && n ? 'The engine is restarting for the ' + (n.kind === 'rollback' ? 'rollback' : 'upgrade') +
        ' to ' + n.version + '; this page reconnects when it answers.' : restart ? 'The engine is restarting for the upgrade; this page reconnects when it answers.'
        : 'The engine does not answer; this page tries again.';
      if (B.awaySince && Date.now() - B.awaySince > 600000) {
        text += ' It has not answered for ' + Math.round((Date.now() - B.awaySince) / 60000) +
          ' minutes: on the host, look at journalctl -u orvanel, /var/log/orvanel/install.log and orvanel upgrade --status.';
      }
      lines.push(line('upgrade-away', text));
    } else if (n && n.state === 'running') {
      lines.push(line('upgrade-running', what(n) + ' runs ' + where(n) + ', started by ' + (n.actor || 'someone') +
        ' at ' + hhmm(n.started) + '.'));
    }
    if (window.OrvanelApp && window.OrvanelApp.setRestarting) window.OrvanelApp.setRestarting(restart && B.away > 0);
    if (!B.away && B.loaded && b.version && b.version !== B.loaded) {
      lines.push(line('upgrade-reload', 'The engine now runs ' + b.version + ' (this page was loaded from ' + B.loaded + ').',
        [K.button('Reload', function () { location.reload(); }, {kind: 'primary'})]));
    }
    if (!B.away && n && n.state !== 'running' && hiddenKeys().indexOf(n.id + '/' + n.state) < 0) {
      var ended = n.state === 'done' ? what(n) + ' finished ' + where(n) + '.'
        : n.state === 'failed' ? what(n) + ' failed ' + where(n) + ': ' + (n.error || 'no reason given') + '.'
          : what(n) + ' was lost ' + where(n) + ': ' + (n.error || '') + '.';
      lines.push(line('upgrade-ended upgrade-' + n.state, ended,
        [K.button('Hide', function () { hide(n.id + '/' + n.state); draw(box); })]));
    }
    var av = b.available;
    if (!B.away && av && !(n && n.state === 'running')) {
      var acts = [el('a', {href: '#settings/upgrade', text: 'Upgrade'})];
      if (av.notes_url) acts.push(el('a', {href: av.notes_url, target: '_blank', rel: 'noopener', text: 'Release notes'}));
      acts.push(K.button('Dismiss', function () {
        api('/api/upgrade/notice/dismiss', {body: {version: av.version}}).then(function (r) {
          if (r.ok && B.last) delete B.last.available;
          draw(box);
        });
      }));
      lines.push(line('upgrade-available', 'orvanel ' + av.version + ' is available (this engine runs ' + b.version + ').', acts));
    }
    lines.forEach(function (l) { box.appendChild(l); });
    box.hidden = !lines.length;
    if (lines.length) box.setAttribute('role', 'status'); else box.removeAttribute('role');
  }
  window.addEventListener('load', function () { later(0); });
  if (document.readyState === 'complete') later(0);

  // ---- the upgrade of this host to one release ----
  function checkRows(job) {
    var rows = [];
    try { rows = JSON.parse(job.stdout || '[]') || []; } catch (e) { rows = []; }
    return Array.isArray(rows) ? rows : [];
  }
  function rowsView(rows) {
    return el('div', {class: 'upgrade-checks'}, rows.map(function (r) {
      return K.checkRow(r.status === 'fail' ? 'error' : r.status === 'warn' ? 'warn' : 'ok', r.name,
        (r.message || '') + (r.fix ? ' ' + r.fix : ''));
    }));
  }
  function staged(state, version) {
    return (state.staged || []).some(function (s) { return s.manifest && s.manifest.version === version; });
  }
  // Runs inside box (or a dialog when only a version is given) the
  // upgrade of this host as the Upgrade page runs it; resolves with the
  // upgrade's job, or null where it stopped.
  function patchFlow(box, version) {
    if (typeof box === 'string' || !box) {
      version = typeof box === 'string' ? box : version;
      var d = K.dialog({title: 'Upgrade to ' + version, line: 'This host, step by step', width: 760});
      box = d.body;
    }
    var say = function (state, text) { box.appendChild(K.callout(state, text)); return null; };
    clear(box);
    return api('/api/upgrade').then(function (a) {
      if (!a.ok) return say('error', (a.body && a.body.error) || 'the upgrade page does not answer');
      var s = a.body;
      if (s.cluster) {
        box.appendChild(el('p', null, 'This host is node ' + s.cluster.this + ' of the cluster ' + s.cluster.name +
          ': nodes upgrade one at a time, in order. See ', el('a', {href: '#settings/upgrade', text: 'the Upgrade page'}),
          ' and ', el('a', {href: '#cluster', text: 'the Cluster page'}), '.'));
        return null;
      }
      if (s.version === version) return say('ok', 'This host runs ' + version + ' already.');
      var ready = staged(s, version) ? Promise.resolve(true) : new Promise(function (resolve) {
        var fetchBox = el('div', {class: 'upgrade-step'});
        fetchBox.appendChild(el('p', {text: version + ' is not staged on this host yet: it is fetched from ' + s.server +
          ', checked against its signed manifest and staged first.'}));
        var go = K.button('Fetch and stage ' + version, function () {
          go.disabled = true;
          O.ops.run(fetchBox, 'upgrade-fetch', {version: version}).then(function (job) { resolve(!!job && job.state === 'done'); });
        }, {kind: 'primary'});
        fetchBox.appendChild(go);
        box.appendChild(fetchBox);
      });
      return ready.then(function (ok) {
        if (!ok) return say('error', version + ' was not staged; nothing was changed.');
        var checkBox = el('div', {class: 'upgrade-step'});
        box.appendChild(checkBox);
        return O.ops.run(checkBox, 'upgrade-staged-check', {version: version}).then(function (job) {
          if (!job) return null;
          var rows = checkRows(job);
          checkBox.appendChild(rowsView(rows));
          var failed = job.state !== 'done' || rows.some(function (r) { return r.status === 'fail'; });
          if (failed) return say('error', 'The check did not pass: nothing was changed.');
          return new Promise(function (resolve) {
            var confirmBox = el('div', {class: 'upgrade-step upgrade-confirm'});
            confirmBox.appendChild(el('p', {text: 'The engine stops while the installer runs again with ' + version +
              '; a backup is taken first, and the upgrade can be rolled back from this page.'}));
            var c = K.typeToConfirm(version, 'Upgrade to ' + version, function () {
              c.button.disabled = true;
              c.input.disabled = true;
              B.startedAt = Date.now();
              later(0);
              O.ops.run(confirmBox, 'upgrade', {version: version, confirm: version}).then(resolve);
            });
            confirmBox.appendChild(c.root);
            box.appendChild(confirmBox);
          });
        });
      });
    });
  }
  window.OrvanelUpgrade = {patchFlow: patchFlow};

  // ---- the Settings entry ----
  function page(body) {
    clear(body);
    body.appendChild(K.pageHeader('Upgrade', 'This host\'s engine, the newest release and the way back'));
    var main = el('div', {class: 'upgrade-page'}, el('p', {class: 'muted', text: 'Reading the upgrade state…'}));
    body.appendChild(main);
    load(main, false);
  }
  function load(main, refresh) {
    return api('/api/upgrade' + (refresh ? '?refresh=1' : '')).then(function (a) {
      clear(main);
      if (!a.ok) { main.appendChild(K.callout('error', (a.body && a.body.error) || 'the upgrade state did not load')); return; }
      drawPage(main, a.body);
    });
  }
  function drawPage(main, s) {
    var latest = s.latest;
    var head = [K.statusCard('This host', s.version, null, s.os + '/' + s.arch + (s.installed ? '' : ', not installed by orvanel install')),
      K.statusCard('Newest release', latest ? latest.version : '-', latest ? (s.newer ? 'warn' : 'ok') : null,
        s.latest_error ? s.latest_error : latest ? 'released ' + latest.released : '')];
    main.appendChild(K.cards(head));
    if (!s.helper) main.appendChild(K.callout('warn', 'The root helper does not answer on this host: the steps below cannot run from this page.'));
    var checkNow = K.button('Check now', function () { checkNow.disabled = true; load(main, true); });
    var c = s.check || {};
    var fixed = /ORVANEL_UPDATE_CHECK/.test(c.why || '');
    var sw = K.button(c.on ? 'Turn the update check off' : 'Turn the update check on', function () {
      sw.disabled = true;
      api('/api/upgrade/check', {method: 'PUT', body: {check: !c.on}}).then(function () { load(main, false); });
    }, {disabled: fixed});
    main.appendChild(K.section('Update check', [el('p', {text: (c.on ? 'On: ' : 'Off: ') + (c.why || '') +
      (c.checked ? '. Last asked ' + O.fmt.time(c.checked) + (c.error ? ': ' + c.error : '') : '')}),
      el('div', {class: 'banner-actions'}, checkNow, sw)]));
    var flowBox = el('div', {class: 'upgrade-flow'});
    if (latest && s.newer) {
      var start = K.button('Upgrade to ' + latest.version, function () { start.disabled = true; patchFlow(flowBox, latest.version); }, {kind: 'primary'});
      main.appendChild(K.section('Upgrade', [el('p', {text: 'Release ' + latest.version + ' is newer than this host\'s ' + s.version + '.'}), start, flowBox]));
    }
    main.appendChild(K.section('Staged releases', (s.staged || []).length ? tbl(['Version', 'Source', 'Staged'],
      s.staged.map(function (x) { return [x.manifest.version, x.source, O.fmt.time(x.staged)]; }))
      : el('p', {class: 'muted', text: s.staged_error || 'None.'})));
    main.appendChild(uploads(main, s));
    main.appendChild(rollback(s));
    main.appendChild(K.section('History', (s.history || []).length ? tbl(['Kind', 'From', 'To', 'Outcome', 'At', 'By'],
      s.history.map(function (h) { return [h.kind, h.from_engine, h.to_engine, h.outcome, O.fmt.time(h.at), h.actor || '']; }))
      : el('p', {class: 'muted', text: s.history_error || 'No upgrade has run on this host.'})));
  }
  function uploads(main, s) {
    var file = el('input', {type: 'file', id: 'upgrade-file', 'aria-label': 'A release file'});
    var manifest = el('input', {type: 'file', id: 'upgrade-manifest', accept: '.json', 'aria-label': 'Its manifest'});
    var out = el('div', {class: 'upgrade-upload-out', role: 'status'});
    var send = K.button('Upload', function () {
      var f = file.files && file.files[0];
      if (!f) return;
      send.disabled = true;
      fetch('/api/upgrade/uploads?name=' + encodeURIComponent(f.name), {method: 'POST', body: f, credentials: 'same-origin',
        headers: {'X-Orvanel-Client': 'web'}}).then(function (r) { return r.json(); }).then(function (b) {
        if (!b.upload) throw new Error(b.error || 'the upload failed');
        var m = manifest.files && manifest.files[0];
        return (m ? m.text().then(function (text) {
          return fetch('/api/upgrade/uploads/' + encodeURIComponent(b.upload.id) + '/manifest', {method: 'PUT', body: text,
            credentials: 'same-origin', headers: {'X-Orvanel-Client': 'web'}}).then(function (r) { return r.json(); });
        }) : Promise.resolve({})).then(function (mb) {
          if (mb.error) throw new Error(mb.error);
          return O.ops.run(out, 'upgrade-stage', {upload: b.upload.id}).then(function () { load(main, false); });
        });
      }).catch(function (e) { out.appendChild(K.callout('error', String(e.message || e))); send.disabled = false; });
    });
    var rows = (s.uploads || []).map(function (u) { return [u.name, O.fmt.bytes(u.size), u.kind, u.manifest ? 'yes' : 'no', O.fmt.time(u.at)]; });
    return K.section('Upload a release', [el('p', {class: 'muted', text: 'For a host that cannot reach ' + s.server +
      ': the release\'s binary or tarball, and its manifest when the tarball does not hold one.'}),
      K.field('Release file', file), K.field('Manifest', manifest), send, out,
      rows.length ? tbl(['Name', 'Size', 'Kind', 'Manifest', 'At'], rows) : null]);
  }
  function rollback(s) {
    var rb = s.rollback || {};
    var box = el('div', {class: 'upgrade-rollback'});
    if (!rb.possible) {
      box.appendChild(el('p', {class: 'muted', text: rb.why || 'No rollback is possible.'}));
      return K.section('Roll back', box);
    }
    box.appendChild(el('p', {text: 'The upgrade of ' + O.fmt.time(rb.at) + ' from ' + rb.to + ' to ' + rb.from +
      ' can be rolled back' + (rb.backup ? ', with its backup ' + rb.backup : '') + '.'}));
    var check = K.button('Check the rollback to ' + rb.to, function () {
      check.disabled = true;
      O.ops.run(box, 'upgrade-rollback-check', {version: rb.to}).then(function (job) {
        if (!job || job.state !== 'done') return;
        var rows = checkRows(job);
        box.appendChild(rowsView(rows));
        if (rows.some(function (r) { return r.status === 'fail'; })) return;
        var c = K.typeToConfirm(rb.to, 'Roll back to ' + rb.to, function () {
          c.button.disabled = true;
          B.startedAt = Date.now();
          later(0);
          O.ops.run(box, 'upgrade-rollback', {version: rb.to, confirm: rb.to});
        });
        box.appendChild(c.root);
      });
    });
    box.appendChild(check);
    return K.section('Roll back', box);
  }
  O.settingsPanels.upgrade = function (body) { page(body); };
})();
