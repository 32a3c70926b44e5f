// The Cluster page: one verdict over the cluster report (GET /api/cluster),
// then the nodes, Keepers, shards, pending joins, tables, replicas, the
// leader and backups, the Encryption section (page-cluster-tls.js, when
// present) and the upgrade order with each node's upgrade steps, which run
// on that node's own host through POST /api/cluster/upgrades/{node}. It reads
// the report every 30 seconds while shown; everything from the API enters
// the page as text.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var REFRESH = 30000, FOLLOW = 2000;
  var STEP_WORDS = {check: 'Check', upgrade: 'Upgrade', 'rollback-check': 'Rollback check', rollback: 'Roll back'};
  var STATE_CHIPS = {running: 'warn', done: 'ok', failed: 'error', expired: 'off'};
  var IN_QUORUM = ['leader', 'follower', 'standalone'];
  var state = {timer: null, follow: null, section: null, report: null, upgrades: null, open: null};

  function has(node, role) { return (node.roles || []).indexOf(role) >= 0; }
  function when(t) {
    if (!t || String(t).indexOf('0001-') === 0) return null;
    var ms = Date.parse(t);
    return isNaN(ms) ? null : ms;
  }
  function time(t) { var ms = when(t); return ms === null ? '' : O.fmt.time(new Date(ms)); }
  function grid(id, columns, rows) {
    return el('table', {class: 'grid cluster-table', id: id},
      el('thead', null, el('tr', null, columns.map(function (c) { return el('th', {scope: 'col', text: c}); }))),
      el('tbody', null, rows.map(function (r) {
        return el('tr', r.attrs || null, r.cells.map(function (v) {
          return el('td', null, v instanceof Node ? v : String(v === null || v === undefined ? '' : v));
        }));
      })));
  }
  function sentence(s) {
    s = String(s || '').trim();
    return !s || /[.!?]$/.test(s) ? s : s + '.';
  }

  // ---- the verdict ----
  // "fail", "warn" or "ok", with the reasons in the order of the rules.
  function verdict(r) {
    var fails = [], warns = [];
    (r.tables || []).forEach(function (t) {
      if (t.read_only) fails.push(t.database + '.' + t.table + ' is read-only on this node');
      else if (t.error) fails.push(t.database + '.' + t.table + ': ' + t.error);
    });
    (r.shards || []).forEach(function (s) { if (s.error) fails.push('shard ' + s.shard + ': ' + s.error); });
    var q = r.insert_queue;
    if (q && Number(q.broken_files) > 0) fails.push(q.broken_files + ' insert file(s) refused for good in the insert queue');
    if (!r.quorum) warns.push('fewer than three Keepers: no failover while one is down');
    var keepers = r.keepers || [];
    var voting = keepers.filter(function (k) { return IN_QUORUM.indexOf(k.state) >= 0; }).length;
    if (voting < keepers.length) warns.push((keepers.length - voting) + ' of ' + keepers.length + ' Keepers not in the quorum');
    (r.replicas || []).forEach(function (p) {
      if (when(p.checked) === null) return;
      if (!p.ok) warns.push(p.node + '\'s replica does not answer');
      else if (p.read_only) warns.push(p.node + '\'s replica is read-only');
      else if (Number(p.delay_s) > 30) warns.push(p.node + '\'s replica is ' + p.delay_s + ' s behind');
    });
    if (q && Number(q.files) > 0) warns.push(q.files + ' insert file(s) wait for a shard');
    var versions = {};
    (r.nodes || []).forEach(function (n) { if (n.engine) versions[n.engine] = true; });
    if (Object.keys(versions).length > 1) warns.push('the nodes run more than one engine version: ' + (r.versions || ''));
    if (r.upgrade) warns.push('an upgrade round to ' + r.upgrade.target + ' is under way');
    if (fails.length) return {word: 'fail', reasons: fails.concat(warns)};
    if (warns.length) return {word: 'warn', reasons: warns};
    return {word: 'ok', reasons: []};
  }

  var VERDICT = {ok: ['ok', 'The cluster is whole'], warn: ['warn', 'Needs a look'], fail: ['error', 'Problem']};
  function verdictSection(r) {
    var v = verdict(r), w = VERDICT[v.word];
    return el('section', {class: 'cluster-verdict state-' + w[0], id: 'cluster-verdict', 'data-verdict': v.word,
      'aria-labelledby': 'cluster-verdict-title'},
      el('div', {class: 'cluster-verdict-icon'}, K.icon(w[0])),
      el('div', null, el('h2', {id: 'cluster-verdict-title', text: 'Cluster ' + (r.name || '')}),
        el('p', {class: 'cluster-verdict-word', id: 'cluster-verdict-word', text: w[1]}),
        v.reasons.length ? el('ul', {class: 'cluster-reasons'}, v.reasons.map(function (t) {
          return el('li', {text: sentence(t)});
        })) : el('p', {class: 'muted', text: 'Every node, Keeper, shard and replica answers as it should.'})));
  }

  // ---- the parts ----
  function healthChip(n) {
    var st = n.health === 'fail' ? 'error' : n.health === 'warn' ? 'warn' : 'ok';
    return K.chip(st, n.health || 'ok');
  }
  function nodesSection(r, box) {
    var keepers = {};
    (r.keepers || []).forEach(function (k) { keepers[k.node] = k; });
    return K.section('Nodes', grid('cluster-nodes', ['Node', 'Address', 'Roles', 'Shard', 'Keeper', 'Engine', 'Health', ''],
      (r.nodes || []).map(function (n) {
        var k = keepers[n.name];
        var keeper = k ? 'Keeper ' + k.id + ': ' + (k.error ? 'not answering' : k.state || 'no state') +
          (k.state === 'leader' && k.followers ? ', ' + (k.synced_followers || 0) + ' of ' + k.followers + ' followers in step' : '') : '';
        var engine = n.engine ? n.engine + (n.stale ? ' (last seen ' + time(n.seen) + ')' : '') : (has(n, 'engine') ? 'no record' : '');
        var health = el('div', null, healthChip(n), (n.problems || []).length ?
          el('ul', {class: 'cluster-problems'}, n.problems.map(function (p) { return el('li', {text: p}); })) : null);
        var name = n.name + (n.this ? ' (this node)' : '') + (n.leader ? ', the leader' : '');
        var buttons = O.ops && O.ops.nodeButtons ? O.ops.nodeButtons(n, box, r, reload) : [];
        return {attrs: {'data-node': n.name}, cells: [name, n.addr, (n.roles || []).join(', '), n.shard || '', keeper, engine,
          health, el('div', {class: 'actions'}, buttons)]};
      })));
  }
  function keepersSection(r) {
    var list = r.keepers || [];
    if (!list.length) return K.section('Keepers', el('p', {class: 'muted', text: 'No Keeper in the membership.'}));
    return K.section('Keepers', [
      r.quorum ? null : K.callout('warn', 'Fewer than three Keepers: the cluster has no failover while one is down.'),
      grid('cluster-keepers', ['Keeper', 'Node', 'Address', 'State', 'Followers in step'], list.map(function (k) {
        return {cells: [k.id, k.node, k.addr, k.error ? 'not answering: ' + k.error : k.state || '',
          k.followers ? (k.synced_followers || 0) + ' of ' + k.followers : '']};
      }))]);
  }
  function shardsSection(r, box) {
    var doc = {retiring: r.retiring || [], shards: (r.shards || []).length, this: r.this};
    var retiring = {};
    (r.retiring || []).forEach(function (s) { retiring[s.shard] = s; });
    var rows = (r.shards || []).map(function (s) {
      var read = s.error ? s.error : s.node ? 'read on ' + s.node + ', ' + s.active_replicas + ' of ' + s.total_replicas +
        ' active, ' + s.delay_s + ' s behind; ' + O.fmt.num(s.rows || 0) + ' events, ' + O.fmt.bytes(s.bytes || 0) :
        'shown as read on a data node';
      var gone = retiring[s.shard];
      var button = O.ops && O.ops.shardButton ? O.ops.shardButton(s.shard, box, doc, reload) : null;
      return {attrs: {'data-shard': String(s.shard)}, cells: [s.shard, (s.nodes || []).join(', '), read,
        gone ? 'being removed since ' + time(gone.started) + ' (' + gone.by + ')' : '', button]};
    });
    return K.section('Shards', grid('cluster-shards', ['Shard', 'Nodes', 'State', 'Removal', ''], rows));
  }
  function joinsSection(r, box) {
    if (!O.ops || !O.ops.bundleTable) return null;
    return K.section('Pending joins', O.ops.bundleTable(r, box, reload));
  }
  function tablesSection(r) {
    var list = r.tables || [];
    if (!list.length) return null;
    return K.section('This node\'s tables', grid('cluster-tables', ['Table', 'Replicated', 'Behind', 'Queue', 'Replicas', 'Error'],
      list.map(function (t) {
        return {cells: [t.database + '.' + t.table, t.replicated ? (t.read_only ? 'read-only' : 'yes') : 'no',
          t.delay_s + ' s', t.queue, t.active_replicas + ' of ' + t.total_replicas, t.error || '']};
      })));
  }
  function replicasSection(r) {
    var list = r.replicas || [];
    if (!list.length) return null;
    return K.section('Replicas as searches see them', grid('cluster-replicas', ['Node', 'Shard', 'State', 'Behind', 'Checked'],
      list.map(function (p) {
        var st = when(p.checked) === null ? 'not probed yet' : !p.ok ? 'not answering' + (p.error ? ': ' + p.error : '') :
          p.read_only ? 'read-only' : Number(p.delay_s) > 30 ? 'too far behind for searches' : 'takes searches';
        return {cells: [p.node + (p.local ? ' (this node)' : ''), p.shard || '', st + (p.drained ? ', drained' : ''),
          p.delay_s + ' s', time(p.checked)]};
      })));
  }
  function aboutSection(r) {
    var pairs = [];
    var l = r.leader;
    if (l) pairs.push(['Leader', l.error ? 'unknown: ' + l.error : l.valid ? l.node + (l.this ? ' (this node)' : '') : 'none holds the lease']);
    var b = r.backup;
    if (b) {
      pairs.push(['Nightly backup', (b.nightly ? 'taken by this node' : 'taken by ' + (b.node || 'another node')) +
        (b.shard ? ' for shard ' + b.shard : '')]);
      if (when(b.time) !== null) pairs.push(['This host\'s last', time(b.time) + (b.ok ? ', ' + (b.name || 'done') : ', failed: ' + (b.error || ''))]);
      (b.shards || []).forEach(function (s) {
        pairs.push(['Shard ' + s.shard + '\'s last backup', (s.ok ? s.name + ' on ' : 'failed on ') + s.node + ', ' + time(s.time)]);
      });
    }
    var q = r.insert_queue;
    if (q) pairs.push(['Insert queue', Number(q.files) || Number(q.broken_files) ? q.files + ' waiting (' + O.fmt.bytes(q.bytes || 0) +
      '), ' + q.broken_files + ' refused' + (q.last_error ? '; last error: ' + q.last_error : '') : 'empty']);
    if (r.versions) pairs.push(['Engine versions', r.versions]);
    if (r.upgrade) {
      pairs.push(['Upgrade round', 'to ' + r.upgrade.target + ', started on ' + r.upgrade.started_by + ' at ' + time(r.upgrade.started) +
        '; done: ' + ((r.upgrade.nodes || []).map(function (n) { return n.node; }).join(', ') || 'none')]);
    }
    pairs.push(['Cluster id', r.id || '']);
    if (when(r.created) !== null) pairs.push(['Made', time(r.created) + ' (' + O.ago(new Date(when(r.created))) + ')']);
    return K.section('Leader, backups and versions', K.kvGrid(pairs));
  }

  // The Encryption section belongs to the cluster TLS pages; this page only
  // gives it its place and the report.
  function encryption(box, r) {
    var sec = el('section', {class: 'section cluster-tls', id: 'cluster-tls', 'aria-label': 'Encryption'});
    box.appendChild(sec);
    if (window.OrvanelClusterTLS && window.OrvanelClusterTLS.render) {
      window.OrvanelClusterTLS.render(sec, r, {canRun: O.can('operations.run')});
    } else {
      sec.appendChild(el('h2', {text: 'Encryption'}));
      var tls = r.tls || {};
      sec.appendChild(el('p', {class: 'muted', text: 'Stage: ' + (tls.stage || 'unknown') + (tls.step ? '; the step ' + tls.step.name +
        ' is under way' : '')}));
    }
  }

  // ---- upgrades node by node ----
  function statusOf(node) {
    var rows = (state.upgrades && state.upgrades.nodes) || [];
    for (var i = 0; i < rows.length; i++) if (rows[i].node === node) return rows[i];
    return null;
  }
  function statusLine(row) {
    if (!row || !row.status) return null;
    var s = row.status;
    var words = STEP_WORDS[s.step] || s.step;
    return el('div', {class: 'cluster-upgrade-status', 'data-state': s.state},
      K.chip(STATE_CHIPS[s.state] || 'off', s.state), ' ', words + (s.version ? ' of ' + s.version : '') +
        (s.error ? ': ' + s.error : ''),
      s.output ? el('pre', {class: 'ops-output', tabindex: '0', 'aria-label': 'Output of ' + words + ' on ' + s.node, text: s.output}) : null);
  }
  function newestVersion(r) {
    var best = '';
    (r.upgrade_order || []).forEach(function (s) { if (s.done && s.engine) best = s.engine; });
    return best;
  }
  function ask(node, step, version, confirm, force, out) {
    clear(out);
    return api('/api/cluster/upgrades/' + encodeURIComponent(node),
      {body: {step: step, version: version, confirm: confirm, force: !!force}}).then(function (a) {
      if (!a.ok) {
        out.appendChild(K.callout('error', sentence((a.body && a.body.error) || 'status ' + a.status)));
        return;
      }
      out.appendChild(K.callout('ok', 'Asked: ' + node + '\'s engine takes the request within a few seconds.'));
      followUpgrades();
    });
  }
  function upgradeForm(row, r) {
    var version = K.input(newestVersion(r), {placeholder: '1.9.1'});
    version.id = 'cluster-upgrade-version-' + row.node;
    var confirm = K.input('', {placeholder: 'the version again'});
    confirm.id = 'cluster-upgrade-confirm-' + row.node;
    var force = el('input', {type: 'checkbox', id: 'cluster-upgrade-force-' + row.node});
    var out = el('div', {class: 'cluster-upgrade-out', role: 'status'});
    var buttons = Object.keys(STEP_WORDS).map(function (step) {
      var b = K.button(STEP_WORDS[step], function () {
        ask(row.node, step, version.value.trim(), confirm.value, force.checked, out);
      }, {kind: step === 'upgrade' ? 'primary' : step === 'rollback' ? 'danger' : undefined});
      b.setAttribute('data-step', step);
      b.setAttribute('aria-label', STEP_WORDS[step] + ' ' + row.node);
      return b;
    });
    return el('div', {class: 'cluster-upgrade-form', 'data-node': row.node},
      K.field('Version', version), K.field('Type the version again to upgrade or roll back', confirm),
      el('label', {class: 'check-row'}, force, ' Out of order (force)'),
      el('div', {class: 'actions'}, buttons), out);
  }
  function orderSection(r) {
    var box = el('div', {class: 'cluster-order', id: 'cluster-order'});
    var actions = function (row) {
      var b = K.button('Steps', function () {
        state.open = state.open === row.node ? null : row.node;
        drawOrder(box, r, actions);
      });
      b.setAttribute('aria-label', 'Upgrade steps of ' + row.node);
      b.setAttribute('aria-expanded', state.open === row.node ? 'true' : 'false');
      return b;
    };
    drawOrder(box, r, actions);
    return K.section('Upgrade order', [el('p', {class: 'muted', text: 'One node at a time, in this order: each step runs on the ' +
      'node\'s own host, asked through the cluster\'s state store.'}), box]);
  }
  function drawOrder(box, r, actions) {
    clear(box);
    var table = O.ops && O.ops.clusterOrder ? O.ops.clusterOrder(r, actions) : el('p', {class: 'muted', text: 'No order.'});
    box.appendChild(table);
    (r.upgrade_order || []).forEach(function (row) {
      var line = statusLine(statusOf(row.node));
      var open = state.open === row.node && O.can('upgrades.run');
      if (!line && !open) return;
      box.appendChild(el('div', {class: 'cluster-upgrade', 'data-node': row.node},
        el('h3', {text: row.node}), line, open ? upgradeForm(row, r) : null));
    });
  }
  function readUpgrades() {
    if (!O.can('upgrades.run')) return Promise.resolve(null);
    return api('/api/cluster/upgrades').then(function (a) { return a.ok ? a.body : null; }, function () { return null; });
  }
  function followUpgrades() {
    clearTimeout(state.follow);
    var section = state.section;
    readUpgrades().then(function (u) {
      if (state.section !== section || !state.report) return;
      state.upgrades = u;
      var box = document.getElementById('cluster-order');
      if (box) box.parentNode.replaceChild(orderSection(state.report).querySelector('#cluster-order'), box);
      var running = ((u && u.nodes) || []).some(function (n) { return n.status && n.status.state === 'running' || n.request && !n.status; });
      if (running) state.follow = setTimeout(followUpgrades, FOLLOW);
    });
  }

  // ---- the page ----
  function draw(section, r) {
    clear(section);
    section.appendChild(K.pageHeader('Cluster', r.checked_at ? 'Checked ' + time(r.checked_at) : '', [K.button('Refresh', reload)]));
    if (!r.in_cluster) {
      section.appendChild(el('div', {class: 'cluster-verdict state-off', id: 'cluster-verdict', 'data-verdict': 'none'},
        el('h2', {text: 'Not in a cluster'}),
        el('p', {text: 'This host is not in a cluster. On the host that becomes its first node, as root:'}),
        O.ops && O.ops.copyBlock ? O.ops.copyBlock('orvanel cluster init --addr IP') : el('code', {text: 'orvanel cluster init --addr IP'}),
        el('p', {class: 'muted', text: 'IP is that host\'s private address, which the other nodes reach it on.'})));
      section.setAttribute('data-reading', 'done');
      return;
    }
    var box = el('div', {class: 'cluster-steps-box'});
    section.appendChild(verdictSection(r));
    section.appendChild(nodesSection(r, box));
    section.appendChild(keepersSection(r));
    section.appendChild(shardsSection(r, box));
    var joins = joinsSection(r, box);
    if (joins) section.appendChild(joins);
    [tablesSection(r), replicasSection(r), aboutSection(r)].forEach(function (s) { if (s) section.appendChild(s); });
    encryption(section, r);
    section.appendChild(orderSection(r));
    if (O.ops && O.ops.clusterSteps && O.can('operations.run')) section.appendChild(O.ops.clusterSteps(box, r));
    else section.appendChild(box);
    section.setAttribute('data-reading', 'done');
  }

  function load() {
    var section = state.section;
    if (!section) return;
    api('/api/cluster').then(function (a) {
      if (!a.ok) throw new Error((a.body && a.body.error) || 'status ' + a.status);
      // The upgrade requests exist only on a cluster node.
      return (a.body && a.body.in_cluster ? readUpgrades() : Promise.resolve(null)).then(function (u) {
        if (state.section !== section) return;
        state.report = a.body || {};
        state.upgrades = u;
        draw(section, state.report);
      });
    }).catch(function (e) {
      if (state.section !== section) return;
      clear(section);
      section.appendChild(K.pageHeader('Cluster', '', [K.button('Refresh', reload)]));
      section.appendChild(K.callout('error', 'The cluster report did not load: ' + sentence(e && e.message)));
      section.setAttribute('data-reading', 'failed');
    });
  }
  function reload() { load(); }

  function stop() {
    clearInterval(state.timer);
    clearTimeout(state.follow);
    state.timer = null;
    state.follow = null;
    state.section = null;
  }

  O.cluster = {verdict: verdict};
  O.registerPage('cluster', {
    route: function (fragment, section) {
      stop();
      state.section = section;
      load();
      state.timer = setInterval(function () { if (!document.hidden) load(); }, REFRESH);
    },
    teardown: stop
  });
})();
