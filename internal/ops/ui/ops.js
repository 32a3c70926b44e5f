// The pieces every page that runs operations steps uses: a job panel,
// starting a step (`run`), following a job until it ends (`follow`), the
// recent jobs of some steps (`recent`), the helper's notice and a copyable
// command. A step runs on the host as a job of the root helper: the page only
// starts it and polls its output, so a closed tab stops nothing.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var BADGES = {running: ['warn', 'running'], done: ['ok', 'done'], failed: ['error', 'failed']};
  var STEP_LINE = /^==> \[(\d+)\/(\d+)\] (.*)$/;

  function badge(state) {
    var b = BADGES[state] || ['off', String(state || '')];
    return K.chip(b[0], b[1]);
  }

  function details(job) {
    var s = ' ' + (job.actor || '') + ', started ' + O.fmt.time(job.started);
    if (job.ended) s += ', ended ' + O.fmt.time(job.ended);
    if (job.state === 'failed' && job.exit) s += ', exit ' + job.exit;
    return s;
  }

  // The last numbered step line of the output, or null.
  function lastStep(text) {
    var found = null;
    String(text || '').split('\n').forEach(function (line) {
      var m = STEP_LINE.exec(line.replace(/\r$/, ''));
      if (m) found = {n: Number(m[1]), m: Number(m[2]), title: m[3]};
    });
    return found;
  }

  function jobPanel(job) {
    var p = {
      job: job, offset: 0, output: '', shown: false,
      title: el('strong', {text: job.title || job.op || ''}),
      badge: el('span'), details: el('span', {class: 'muted'}),
      command: el('code', {class: 'ops-command', text: job.command || ''}),
      bar: el('progress', {class: 'ops-bar', hidden: true}),
      barText: el('span', {class: 'ops-bar-text muted', hidden: true}),
      out: el('pre', {class: 'ops-output', tabindex: '0', 'aria-label': 'Output of ' + (job.title || job.op || 'the step')}),
      note: el('p', {class: 'ops-note muted', role: 'status', hidden: true})
    };
    p.root = el('div', {class: 'ops-job', 'data-job': job.id || '', 'data-state': job.state || ''},
      el('div', {class: 'ops-job-head'}, p.title, ' ', p.badge, p.details), p.command,
      el('div', {class: 'ops-progress'}, p.bar, p.barText), p.out, p.note);
    redraw(p);
    return p;
  }

  function redraw(p) {
    var job = p.job;
    p.root.setAttribute('data-state', job.state || '');
    clear(p.badge).appendChild(badge(job.state));
    p.details.textContent = details(job);
    var s = lastStep(p.output);
    if (!s) return;
    p.bar.hidden = false;
    p.barText.hidden = false;
    p.bar.max = s.m;
    p.bar.value = job.state === 'done' ? s.m : s.n - 1;
    p.bar.setAttribute('aria-label', 'Steps done');
    p.barText.textContent = job.state === 'done' ? ' all ' + s.m + ' steps done'
      : ' step ' + s.n + ' of ' + s.m + ': ' + s.title + (job.state === 'failed' ? ' (stopped here)' : '');
  }

  function wait(ms) { return new Promise(function (res) { setTimeout(res, ms); }); }

  function follow(job, p, options) {
    options = options || {};
    var failures = 0, since = 0;
    function poll() {
      if (!p.root.isConnected) return Promise.resolve(null);
      return api('/api/ops/' + encodeURIComponent(job.id) + '?offset=' + p.offset, {noRedirect: true}).then(function (a) {
        if (a.ok) {
          failures = 0;
          since = 0;
          p.note.hidden = true;
          var j = a.body || {};
          if (j.output) {
            p.output += j.output;
            p.out.textContent = p.output;
            p.out.scrollTop = p.out.scrollHeight;
            p.shown = true;
          }
          if (typeof j.offset === 'number') p.offset = j.offset;
          p.job = j;
          // An answer holds one piece of the log: an ended job is asked again
          // at once until nothing is left to read, and shown as ended only
          // then, so its end never stands above a log still coming in.
          if (j.state !== 'running' && j.output) return poll();
          redraw(p);
          if (j.state !== 'running') {
            if (!p.shown) p.out.textContent = j.error || '(no output)';
            return j;
          }
          return wait(1000).then(poll);
        }
        if (a.status === 404 || a.status === 403) {
          p.note.hidden = false;
          p.note.textContent = (a.body && a.body.error) || 'the job is gone';
          return null;
        }
        return trouble();
      }, trouble);
    }
    function trouble() {
      failures++;
      if (!since) since = Date.now();
      if (options.longest && Date.now() - since > options.longest) {
        return {state: 'unreachable', away: Date.now() - since};
      }
      p.note.hidden = false;
      p.note.textContent = (options.waiting || 'Waiting for the engine and its helper to answer again (a restore or a tune restarts them); the step goes on meanwhile. ') +
        (failures > 1 ? 'Tried ' + failures + ' times.' : '');
      return wait(3000).then(poll);
    }
    return poll();
  }

  // Starts a step in a new panel in box: {job, panel} once following ended
  // (the job, or the state "unreachable"), or null when refused or gone.
  function start(box, op, params) {
    return api('/api/ops', {body: {op: op, params: params || {}}}).then(function (a) {
      if (!a.ok) {
        box.appendChild(K.callout('error', (a.body && a.body.error) || 'the step did not start'));
        return null;
      }
      var p = jobPanel(a.body);
      box.appendChild(p.root);
      return follow(a.body, p).then(function (j) { return j ? {job: j, panel: p} : null; });
    });
  }

  // Starts the step and follows it in a new panel in box; null when refused.
  function run(box, op, params) {
    return start(box, op, params).then(function (r) { return r ? r.job : null; });
  }

  function recent(box, ops) {
    clear(box);
    return api('/api/ops').then(function (a) {
      var b = a.body || {};
      if (!a.ok) { box.appendChild(el('p', {class: 'muted', text: b.error || 'the steps did not answer'})); return; }
      if (!b.available) { box.appendChild(el('p', {class: 'muted', text: 'None: without the helper no step runs here.'})); return; }
      var jobs = (b.jobs || []).filter(function (j) { return ops.indexOf(j.op) >= 0; }).slice(0, 10);
      if (!jobs.length) { box.appendChild(el('p', {class: 'muted', text: 'None yet.'})); return; }
      var under = el('div', {class: 'ops-recent-panel'});
      box.appendChild(el('table', {class: 'grid ops-recent'},
        el('thead', null, el('tr', null, ['Step', 'Who', 'Started', 'State', ''].map(function (c) {
          return el('th', {scope: 'col', text: c});
        }))),
        el('tbody', null, jobs.map(function (j) {
          var btn = K.button(j.state === 'running' ? 'Follow' : 'Output', function () {
            clear(under);
            var p = jobPanel(j);
            under.appendChild(p.root);
            follow(j, p);
          });
          btn.setAttribute('aria-label', (j.state === 'running' ? 'Follow ' : 'Output of ') + (j.title || j.op));
          return el('tr', {'data-op': j.op},
            el('td', {text: j.title || j.op}), el('td', {text: j.actor || ''}), el('td', {text: O.fmt.time(j.started)}),
            el('td', null, badge(j.state), j.error ? el('span', {class: 'muted', text: ' ' + j.error}) : null),
            el('td', null, btn));
        }))), under);
    });
  }

  function helperNote(list) {
    if (!list || list.available) return null;
    return K.callout('warn', list.error || 'the root helper is not running on this host');
  }

  function copyBlock(command) {
    var pre = el('pre', {class: 'ops-copy', text: command});
    var said = el('span', {class: 'muted', role: 'status'});
    var b = K.button('Copy', function () {
      var selected = function () {
        var r = document.createRange();
        r.selectNodeContents(pre);
        var s = window.getSelection();
        s.removeAllRanges();
        s.addRange(r);
        said.textContent = ' selected: copy it with the keyboard';
      };
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(command).then(function () { said.textContent = ' copied'; }, selected);
      } else {
        selected();
      }
    });
    return el('div', {class: 'ops-copy-block'}, pre, b, said);
  }


  // ---- the Cluster page's pieces ----

  var CHANGE_OPS = ['cluster-remove', 'cluster-drain', 'cluster-undrain', 'cluster-set-address',
    'cluster-remove-shard', 'cluster-bundle-cancel'];
  var WORDS = {remove: 'Remove', drain: 'Drain', undrain: 'Return to service', 'set-address': 'Change address',
    'remove-shard': 'Remove shard', 'bundle-cancel': 'Cancel'};
  var EVENLY = 'Every host\'s events are on the shard';

  function has(node, role) { return (node.roles || []).indexOf(role) >= 0; }

  function clusterOrder(doc, actions) {
    var rows = (doc && doc.upgrade_order) || [];
    if (!rows.length) return el('p', {class: 'muted', text: 'No nodes.'});
    return el('table', {class: 'grid ops-order'},
      el('thead', null, el('tr', null, ['#', 'Node', 'Role', 'Runs', '', 'Why here', ''].map(function (c) {
        return el('th', {scope: 'col', text: c});
      }))),
      el('tbody', null, rows.map(function (r) {
        var role = r.role === 'data' ? 'data, shard ' + r.shard + (r.leader ? ', the leader' : '') : String(r.role || '');
        var act = actions && O.can('upgrades.run') ? actions(r) : null;
        return el('tr', {'data-node': r.node},
          el('td', {text: String(r.step)}), el('td', {text: r.node + (r.node === doc.this ? ' (this node)' : '')}),
          el('td', {text: role}), el('td', {text: r.engine || 'no record'}),
          el('td', null, r.done ? K.chip('ok', 'on the newest') : K.chip('off', 'behind')),
          el('td', {text: r.why || ''}), el('td', null, act));
      })));
  }

  // The name of the bundle file: the --out= word of the step's command,
  // which holds the address as the builder wrote it.
  function bundleFile(command) {
    var m = /(?:^|\s)'?--out=([^\s']+)'?/.exec(command || '');
    return m ? m[1].replace(/^.*\//, '') : '';
  }

  function addNode(box) {
    var addr = K.input('', {placeholder: '10.0.0.12'});
    var kind = K.choice([['replica', 'a replica (full node)'], ['witness', 'a witness (Keeper only)'],
      ['new-shard', 'a new shard\'s first node'], ['ingest', 'an ingest node']], 'replica');
    var shard = K.input('', {placeholder: 'this node\'s'});
    addr.id = 'ops-bundle-for';
    kind.id = 'ops-bundle-kind';
    shard.id = 'ops-bundle-shard';
    var out = el('div', {class: 'ops-bundle-out'});
    var go = K.button('Make the bundle', function () {
      var k = kind.value, a = addr.value.trim();
      clear(out);
      go.disabled = true;
      start(out, 'cluster-bundle', {for: a, kind: k === 'witness' ? 'replica' : k,
        shard: k === 'replica' ? shard.value.trim() : ''}).then(function (r) {
        go.disabled = false;
        if (!r || r.job.state !== 'done') return;
        var file = bundleFile(r.job.command);
        out.appendChild(el('p', {text: 'On this node, as root:'}));
        out.appendChild(copyBlock('scp /usr/local/bin/orvanel root@' + a + ':/usr/local/bin/orvanel\n' +
          'scp /root/' + file + ' root@' + a + ':/root/'));
        out.appendChild(el('p', {text: 'On the new host, as root:'}));
        out.appendChild(copyBlock('orvanel cluster ' + (k === 'new-shard' ? 'add-shard' : 'join') +
          ' --bundle /root/' + file + (k === 'witness' ? ' --witness' : '')));
        out.appendChild(el('p', {class: 'muted', text: 'The join deletes its copy of the bundle; delete this one with rm /root/' +
          file + ' when it is over. The node shows up here once it has joined.'}));
      });
    }, {kind: 'primary'});
    go.setAttribute('data-op', 'cluster-bundle');
    box.appendChild(K.section('Add a node', [
      el('p', {class: 'muted', text: 'This is orvanel cluster bundle on this node: one join, for one address, good for a day. ' +
        'The bundle holds the cluster\'s master key and CA key and only root reads it; while it waits, upgrades refuse. ' +
        'The new host runs the join itself: this page cannot run anything there.'}),
      K.field('The new host\'s private address', addr), K.field('It becomes', kind),
      K.field('Shard (a replica only)', shard), el('div', {class: 'actions'}, go), out]));
  }

  function rebalance(box) {
    var host = K.input('', {placeholder: 'every host (or one host\'s name)'});
    host.id = 'ops-rebalance-host';
    var out = el('div', {class: 'ops-rebalance-out'});
    var dry = K.button('Dry run', function () {
      var h = host.value.trim();
      clear(out);
      start(out, 'rebalance-check', {host: h}).then(function (r) {
        if (!r || r.job.state !== 'done' || r.panel.output.indexOf(EVENLY) >= 0) return;
        var more = el('div');
        var b = K.button('Rebalance', function () { b.disabled = true; start(more, 'rebalance', {host: h}); }, {kind: 'primary'});
        b.setAttribute('data-op', 'rebalance');
        out.appendChild(el('div', {class: 'ops-change'}, el('p', {text: 'The rebalance runs on this node as a job: ' +
          'leave the page and follow it again from the recent steps.'}), b, more));
      });
    });
    dry.setAttribute('data-op', 'rebalance-check');
    box.appendChild(K.section('Rebalance', [
      el('p', {class: 'muted', text: 'A rebalance moves each host\'s events to the shard that the cluster\'s layout gives it. ' +
        'The dry run moves nothing.'}),
      K.field('Host', host), el('div', {class: 'actions'}, dry), out]));
  }

  // The step sections, once per cluster: a redraw keeps what was typed.
  function clusterSteps(box, doc) {
    var id = String((doc && doc.id) || '');
    if (box.getAttribute('data-cluster') === id && box.firstChild) return box;
    clear(box).setAttribute('data-cluster', id);
    var check = el('div'), status = el('div');
    var b1 = K.button('Check this node', function () { clear(check); start(check, 'upgrade-check'); });
    var b2 = K.button('Cluster status', function () { clear(status); start(status, 'cluster-status'); });
    b1.setAttribute('data-op', 'upgrade-check');
    b2.setAttribute('data-op', 'cluster-status');
    box.appendChild(K.section('Upgrade check', [
      el('p', {class: 'muted', text: 'The host\'s upgrade check with the executable it runs now, worded as the command line ' +
        'words its refusals; it changes nothing. Upgrading goes through each node\'s Upgrade, in the order above.'}),
      el('div', {class: 'actions'}, b1, b2), check, status]));
    addNode(box);
    rebalance(box);
    var recentBox = el('div', {class: 'ops-cluster-recent'});
    box.appendChild(K.section('Recent steps', recentBox));
    var ops = ['upgrade-check', 'cluster-status', 'cluster-bundle', 'rebalance-check', 'rebalance'];
    CHANGE_OPS.forEach(function (o) { ops.push(o, o + '-check'); });
    recent(recentBox, ops);
    return box;
  }

  function nodeButtons(node, box, doc, onEnd) {
    var out = [];
    var open = function (action) { return function () { changeFlow(box, {action: action, node: node, doc: doc, onEnd: onEnd}); }; };
    if (!O.can('operations.run')) return out;
    if (has(node, 'data')) {
      out.push(node.drained ? K.button('Return to service', open('undrain')) : K.button('Drain', open('drain')));
    }
    if (!(has(node, 'witness') && !has(node, 'engine'))) out.push(K.button('Change address', open('set-address')));
    out.push(K.button('Remove', open('remove'), {kind: 'danger'}));
    out.forEach(function (b) { b.setAttribute('aria-label', b.textContent + ' ' + node.name); });
    return out;
  }

  function shardButton(shard, box, doc, onEnd) {
    var retiring = ((doc && doc.retiring) || []).filter(function (r) { return Number(r.shard) === Number(shard); })[0];
    if (!retiring && Number((doc && doc.shards) || 0) < 2) return el('span', {class: 'muted', text: 'the only shard'});
    if (!O.can('operations.run')) return null;
    var b = K.button(retiring ? 'Resume removal' : 'Remove shard', function () {
      changeFlow(box, {action: 'remove-shard', shard: shard, doc: doc, onEnd: onEnd});
    }, {kind: 'danger', title: retiring ? 'Its removal started on ' + retiring.by + '; it goes on from where it stopped.' : undefined});
    b.setAttribute('aria-label', b.textContent + ' ' + shard);
    return b;
  }

  function makes(j) {
    if (j.kind === 'ingest') return 'an ingest node';
    if (j.kind === 'new-shard') return 'shard ' + j.shard + '\'s first node, Keeper ' + j.keeper_id;
    return 'a replica of shard ' + j.shard + ', Keeper ' + j.keeper_id + ' (or a witness)';
  }

  function bundleTable(doc, box, onEnd) {
    var joins = (doc && doc.joins) || [];
    if (!joins.length) return el('p', {class: 'muted', text: 'No bundle waits to be used. Add a node below makes one.'});
    return el('table', {class: 'grid ops-bundles'},
      el('thead', null, el('tr', null, ['For', 'Makes', 'Made by', 'Good until', 'File', ''].map(function (c) {
        return el('th', {scope: 'col', text: c});
      }))),
      el('tbody', null, joins.map(function (j) {
        var cancel = O.can('operations.run') ? K.button('Cancel', function () {
          changeFlow(box, {action: 'bundle-cancel', addr: j.addr, bundle: j, doc: doc, onEnd: onEnd});
        }) : null;
        if (cancel) cancel.setAttribute('aria-label', 'Cancel the join bundle for ' + j.addr);
        return el('tr', {'data-addr': j.addr},
          el('td', {text: j.addr}), el('td', {text: makes(j)}),
          el('td', {text: (j.node || '') + ', ' + O.fmt.time(j.made)}),
          el('td', null, j.expired ? K.chip('off', 'expired') : O.fmt.time(j.expires)),
          el('td', {text: j.file || 'not recorded (made before 1.4.0)'}), el('td', null, cancel));
      })));
  }

  function estimate(s) {
    s = Number(s) || 0;
    if (s < 60) return 'under a minute';
    if (s < 7200) return 'about ' + Math.ceil(s / 60) + ' min';
    return 'about ' + Math.round(s / 3600) + ' h';
  }

  function planTitle(p) {
    var what = (p.kind || 'node') + (p.shard ? ', shard ' + p.shard : '') + (p.keeper ? ', Keeper ' + p.keeper : '');
    switch (p.action) {
      case 'set-address': return 'Change node ' + p.node + '\'s address (' + what + ') from ' + p.addr + ' to ' + p.new_addr;
      case 'drain': return 'Drain node ' + p.node + ' (' + what + ')';
      case 'undrain': return 'Return node ' + p.node + ' (' + what + ') to service';
      case 'remove-shard': return 'Remove shard ' + p.shard + ' (' + p.node + ')';
      case 'bundle-cancel': return 'Cancel the join bundle for ' + p.addr;
      default: return 'Remove node ' + p.node + ' (' + what + ')';
    }
  }

  function listOf(title, items, ordered) {
    if (!items || !items.length) return null;
    return el('div', {class: 'ops-plan-list'}, el('h4', {text: title}),
      el(ordered ? 'ol' : 'ul', null, items.map(function (t) { return el('li', {text: String(t)}); })));
  }

  function tile(label, value) {
    return el('div', {class: 'ops-tile'}, el('div', {class: 'muted', text: label}), el('strong', {text: value}));
  }

  function moveDrawing(m) {
    m = m || {};
    var hosts = m.hosts || [];
    if (!Number(m.events)) return el('p', {class: 'ops-move', text: 'The shard holds no events: only its nodes go.'});
    var B = O.fmt.bytes;
    var tiles = el('div', {class: 'ops-tiles'}, tile('Events', O.fmt.num(m.events)), tile('Hosts', O.fmt.num(hosts.length)),
      tile('Text', B(m.text || 0)), tile('On disk', B(m.disk || 0)), tile('Takes', estimate(m.seconds)));
    var where = el('table', {class: 'grid ops-move-to'},
      el('thead', null, el('tr', null, ['To shard', 'Hosts', 'Events', 'About', 'Room on its nodes'].map(function (c) {
        return el('th', {scope: 'col', text: c});
      }))),
      el('tbody', null, (m.targets || []).map(function (t) {
        return el('tr', null, el('td', {text: String(t.shard)}), el('td', {text: O.fmt.num(t.hosts || 0)}),
          el('td', {text: O.fmt.num(t.events || 0)}), el('td', {text: B(t.about || 0)}),
          el('td', null, (t.nodes || []).map(function (n) {
            var total = Number(n.total) || 0, after = Number(n.after) || 0;
            var tight = total > 0 && total - after < total / 5;
            var meter = K.meter(after, total, total * 0.8, total, n.node + ': ' + B(Math.max(0, total - after)) + ' free after' +
              (tight ? ', tight' : ''));
            meter.setAttribute('aria-label', 'Disk of ' + n.node + ', used now ' + B(n.used || 0) + ', after ' + B(after));
            return meter;
          })));
      })));
    var biggest = hosts.slice().sort(function (a, b) { return (b.events || 0) - (a.events || 0); }).slice(0, 25);
    var table = el('table', {class: 'grid ops-move-hosts'},
      el('thead', null, el('tr', null, ['Host', 'Events', 'Text', 'Goes to'].map(function (c) {
        return el('th', {scope: 'col', text: c});
      }))),
      el('tbody', null, biggest.map(function (h) {
        return el('tr', null, el('td', {text: h.host}), el('td', {text: O.fmt.num(h.events || 0)}),
          el('td', {text: B(h.text || 0)}), el('td', {text: 'shard ' + h.to}));
      })));
    var label = hosts.length > 25 ? 'The 25 largest of ' + hosts.length + ' hosts' : 'The hosts';
    var folded = el('details', {class: 'ops-move-hosts-fold', open: hosts.length <= 8}, el('summary', {text: label}), table);
    return el('div', {class: 'ops-move'}, tiles, where, folded);
  }

  // A change's plan as its preview gave it.
  function planDrawing(p) {
    var box = el('div', {class: 'ops-plan'}, el('h3', {class: 'ops-plan-title', text: planTitle(p)}));
    var refused = p.refusals || [];
    if (refused.length) {
      box.appendChild(el('div', {class: 'callout state-error ops-refusals', role: 'alert'},
        el('strong', {text: 'Refused. Nothing will change until this is dealt with:'}),
        el('ul', null, refused.map(function (r) {
          return el('li', null, el('span', {text: r.why || ''}),
            r.first ? el('div', {class: 'muted', text: 'First: ' + r.first}) : null);
        }))));
    }
    if (p.action === 'remove-shard') box.appendChild(moveDrawing(p.move));
    if (p.bundle) {
      var b = p.bundle;
      box.appendChild(K.kvGrid([['For', b.addr || b.for || ''], ['Makes', makes(b)],
        ['Made', (b.node ? b.node + ', ' : '') + O.fmt.time(b.made)],
        ['Good until', O.fmt.time(b.expires) + (b.expired ? ' (expired)' : '')], ['File', b.file || 'not recorded']]));
    }
    [listOf('What to do first', p.first), listOf(refused.length ? 'What it would do, in order' : 'What happens, in order', p.steps, true),
      listOf('Warnings', p.warnings), listOf('Afterwards', p.afterwards)].forEach(function (x) { if (x) box.appendChild(x); });
    return box;
  }

  function parsePlan(job) {
    try { return JSON.parse(job.stdout || ''); } catch (e) { return null; }
  }

  // A change to a node, a shard or a join bundle: the preview, its plan, a
  // typed confirmation and the job.
  function changeFlow(box, o) {
    var action = o.action, doc = o.doc || {};
    var name, ask, params, heading;
    if (action === 'remove-shard') {
      name = 'shard-' + o.shard; ask = 'the shard'; params = {node: String(o.shard)}; heading = 'Remove shard ' + o.shard;
    } else if (action === 'bundle-cancel') {
      name = o.addr; ask = 'the bundle\'s address'; params = {addr: o.addr}; heading = 'Cancel the join bundle for ' + o.addr;
    } else {
      name = o.node.name; ask = 'the node\'s name'; params = {node: name}; heading = WORDS[action] + ': ' + name;
    }
    var body = el('div', {class: 'ops-change-body'});
    var panel = el('div', {class: 'ops-change', 'data-action': action},
      el('div', {class: 'ops-change-head'}, el('h3', {text: heading}),
        K.button('Close', function () { panel.remove(); })), body);
    clear(box).appendChild(panel);
    if (action === 'set-address') {
      var addr = K.input(o.node.moving || '', {placeholder: '10.0.0.21'});
      addr.id = 'ops-change-addr';
      var pv = K.button('Preview', function () {
        pv.disabled = true;
        preview({node: name, addr: addr.value.trim()});
      }, {kind: 'primary'});
      body.appendChild(el('div', null, el('p', {class: 'muted', text: 'The node is at ' + (o.node.addr || '') +
        ' now and answers on both while it moves.'}), K.field('The new address', addr), pv));
    } else {
      preview(params);
    }
    return panel;

    function preview(ps) {
      var step = el('div', {class: 'ops-change-step'});
      step.appendChild(el('p', {class: 'muted', text: 'Working out the preview: the Keepers, the replicas and the leader are asked now; nothing changes.'}));
      var jobBox = el('div');
      step.appendChild(jobBox);
      body.appendChild(step);
      start(jobBox, 'cluster-' + action + '-check', ps).then(function (r) {
        if (!r) return;
        var plan = parsePlan(r.job);
        var ok = plan && typeof plan === 'object' && (plan.node || (action === 'bundle-cancel' && (plan.bundle || plan.addr)));
        if (!ok) {
          step.insertBefore(K.callout('error', (plan && plan.error) || r.job.error || 'the preview did not run'), jobBox);
          return;
        }
        clear(step);
        step.appendChild(planDrawing(plan));
        var fold = el('details', {class: 'ops-preview-job'}, el('summary', {text: 'The preview\'s job'}));
        fold.appendChild(jobBox);
        step.appendChild(fold);
        if ((plan.refusals || []).length) return;
        confirm(ps);
      });
    }

    function confirm(ps) {
      var typed = K.input('', {});
      typed.setAttribute('aria-label', 'Type ' + ask + ' to confirm');
      typed.id = 'ops-change-confirm';
      var go = K.button(WORDS[action] + ' ' + name, function () {
        go.disabled = true;
        typed.disabled = true;
        start(after, 'cluster-' + action, Object.assign({}, ps, {confirm: typed.value.trim()})).then(function (r) {
          if (r && o.onEnd) o.onEnd(r.job);
        });
      }, {kind: action === 'undrain' ? 'primary' : 'danger', disabled: true});
      go.setAttribute('data-op', 'cluster-' + action);
      typed.addEventListener('input', function () { go.disabled = typed.value.trim() !== name; });
      var after = el('div');
      body.appendChild(el('div', {class: 'ops-confirm'},
        el('p', null, 'It runs as a job on ' + (doc.this || 'this node') + ', the node you are signed in to: leave the page and ' +
          'come back to follow it. To go ahead, type ' + ask + ' ', el('strong', {text: name}), '.'),
        typed, go, after));
    }
  }

  // A change still running (a reload, another tab) is shown again and followed.
  function resumeChange(box, onEnd) {
    if (box.querySelector('.ops-change')) return Promise.resolve(null);
    return api('/api/ops', {noRedirect: true}).then(function (a) {
      if (!a.ok || box.querySelector('.ops-change')) return null;
      var j = ((a.body && a.body.jobs) || []).filter(function (x) {
        return x.state === 'running' && CHANGE_OPS.indexOf(x.op) >= 0;
      })[0];
      if (!j) return null;
      var ps = j.params || {};
      var whom = j.op === 'cluster-remove-shard' ? 'shard ' + ps.node : j.op === 'cluster-bundle-cancel' ? ps.addr : ps.node;
      var p = jobPanel(j);
      var panel = el('div', {class: 'ops-change', 'data-action': j.op.replace(/^cluster-/, '')},
        el('div', {class: 'ops-change-head'}, el('h3', {text: (j.title || j.op) + ': ' + (whom || '')}),
          K.button('Close', function () { panel.remove(); })), p.root);
      clear(box).appendChild(panel);
      return follow(j, p).then(function (end) {
        if (end && onEnd) onEnd(end);
        return end;
      });
    });
  }

  // ---- Settings: Retention ----

  var MAX_DAYS = 18250;
  function daysText(d) { d = Number(d) || 0; return d === 0 ? 'forever' : d + (d === 1 ? ' day' : ' days'); }
  function cap(s) { return s.charAt(0).toUpperCase() + s.slice(1); }

  function retentionPanel(body) {
    clear(body);
    var st = {seq: 0};
    Promise.all([api('/api/retention'), api('/api/datasources?hours=24')]).then(function (rs) {
      if (!document.body.contains(body)) return;
      if (!rs[0].ok) {
        clear(body).appendChild(K.callout('error', (rs[0].body && rs[0].body.error) || 'the retention could not be read'));
        return;
      }
      st.r = rs[0].body || {};
      st.sources = (rs[1].ok && rs[1].body && rs[1].body.indexes) || [];
      var p = st.r.policy || {};
      st.edit = {default_days: Number(p.default_days) || 0, hot_days: Number(p.hot_days) || 0,
        hot: Object.assign({}, p.hot || {}), rules: (p.rules || []).map(function (r) { return Object.assign({}, r); })};
      draw();
    });

    function draw(saved) {
      clear(body);
      var p = st.r.policy || {};
      body.appendChild(K.pageHeader('Retention', 'How long events are kept before they are deleted, and when they move to a cold tier. ' +
        'The default and the rules within an index are set here; each index\'s own retention on the Indexes page.'));
      var savedNote = el('div', {id: 'retention-saved', hidden: !saved},
        el('div', {class: 'callout state-ok'}, K.icon('ok'), el('strong', {text: 'Saved.'}),
          el('span', {text: ' The change is in the audit log and the configuration history, and the engine puts it on the events table now.'})));
      body.appendChild(savedNote);
      st.cards = el('div', {id: 'retention-cards'});
      body.appendChild(st.cards);
      drawCards();
      body.appendChild(K.section('Each index', indexCards(p)));
      st.previewBox = el('div', {id: 'retention-preview'});
      body.appendChild(K.section('What leaves when', st.previewBox));
      askPreview(null);
      body.appendChild(form());
    }

    function drawCards() {
      var r = st.r, p = r.policy || {}, s = r.state || {};
      var table;
      if (r.applying) table = K.statusCard('On the events table', 'Applying', 'warn', 'A changed retention on a large table takes minutes; this follows it.');
      else if (s.error) table = K.statusCard('On the events table', 'Not applied', 'error', s.error);
      else if (r.in_sync) table = K.statusCard('On the events table', 'Applied', 'ok', s.applied_at ? 'The table carries this policy since ' + O.ago(s.applied_at) : 'The table carries this policy.');
      else table = K.statusCard('On the events table', 'Pending', 'info', 'The engine applies the saved policy within fifteen minutes.');
      var own = Object.keys(p.indexes || {}).length, rules = (p.rules || []).length;
      var dd = Number(p.default_days) || 0;
      var def = K.statusCard('Default', dd ? 'Set' : 'Forever', dd ? 'ok' : 'info', cap(daysText(dd)) + '. For every index without its own.' +
        (own ? ' ' + own + (own === 1 ? ' index has' : ' indexes have') + ' its own.' : '') +
        (rules ? ' ' + rules + (rules === 1 ? ' rule stands' : ' rules stand') + ' within indexes.' : ''));
      if (!dd) def.appendChild(K.button('Set a default', function () { var d = document.getElementById('retention-default'); if (d) { d.scrollIntoView(); d.focus(); } }));
      var soon;
      if (!st.stored) soon = K.statusCard('Leaving soon', 'Counting', null, 'Counting the events each rule decides.');
      else if (!st.stored.due && !st.stored.next_day) soon = K.statusCard('Leaving soon', 'None', 'ok', 'Nothing is past its retention, and nothing reaches it within a day.');
      else soon = K.statusCard('Leaving soon', O.fmt.num((st.stored.due || 0) + (st.stored.next_day || 0)), 'warn',
        O.fmt.num(st.stored.due || 0) + ' past their retention now, ' + O.fmt.num(st.stored.next_day || 0) + ' more within a day');
      var cold = r.cold_volume ? K.statusCard('Cold tier', 'On', 'ok', (p.hot_days ? 'After ' + daysText(p.hot_days) : 'Never moves') +
        '. Older events move to the volume ' + r.cold_volume + '.')
        : K.statusCard('Cold tier', 'None', 'off', 'Not set up. Every event stays on this host\'s own disks.');
      cold.appendChild(K.button(r.cold_volume ? 'Hot windows' : 'About tiers', function () {
        var c = document.getElementById('retention-cold'); if (c) c.scrollIntoView();
      }));
      clear(st.cards).appendChild(K.cards([table, def, soon, cold]));
      if (r.applying) {
        setTimeout(function () {
          if (!document.body.contains(st.cards)) return;
          api('/api/retention').then(function (a) { if (a.ok) { st.r = a.body; drawCards(); } });
        }, 5000);
      }
    }

    function indexCards(p) {
      var names = {};
      Object.keys(p.indexes || {}).forEach(function (n) { names[n] = true; });
      st.sources.forEach(function (s) { if (s.name) names[s.name] = true; });
      var list = Object.keys(names).sort();
      if (!list.length) return K.emptyState('No indexes yet', 'Indexes show here once events arrive or one is made on the Indexes page.');
      var counts = {};
      st.sources.forEach(function (s) { counts[s.name] = s.count; });
      return el('div', {class: 'cards ops-ret-indexes'}, list.map(function (n) {
        var ownDays = (p.indexes || {})[n];
        var days = ownDays !== undefined ? Number(ownDays) : Number(p.default_days) || 0;
        var hot = !st.r.cold_volume ? 0 : (p.hot || {})[n] !== undefined ? Number(p.hot[n]) : Number(p.hot_days) || 0;
        var ruled = (p.rules || []).filter(function (r) { return r.index === n; }).length;
        var note = [days ? 'Events leave ' + daysText(days) + ' after they happened.' : 'Events stay until the disk fills.'];
        if (hot) note.push('They move to the cold tier after ' + daysText(hot) + '.');
        if (ruled) note.push(ruled === 1 ? 'One rule keeps some of its events for other days.' : ruled + ' rules keep some of its events for other days.');
        if (counts[n] !== undefined) note.push(O.fmt.num(counts[n]) + ' events in the last day.');
        return el('div', {class: 'card ops-ret-index', 'data-index': n},
          el('div', {class: 'card-title'}, n, ' ', K.chip(ownDays !== undefined ? 'ok' : 'off', ownDays !== undefined ? 'Its own' : 'The default')),
          el('div', {class: 'card-value', text: days ? daysText(days) : 'Forever'}), lifeBar(days, hot),
          el('p', {class: 'muted', text: note.join(' ')}));
      }));
    }

    function lifeBar(days, hot) {
      var end = days || Math.max(1, 2 * hot);
      var local = hot ? Math.min(1, hot / end) : (days ? 1 : 0);
      var bar = el('div', {class: 'ops-life', role: 'img', 'aria-label': hot ? 'On this host ' + daysText(hot) + ', then the cold tier' : 'On this host'});
      var a = el('span', {class: 'ops-life-hot'}), b = el('span', {class: 'ops-life-cold'});
      a.style.width = (local * 100).toFixed(1) + '%';
      b.style.width = ((1 - local) * 100).toFixed(1) + '%';
      bar.appendChild(a); bar.appendChild(b);
      if (days) bar.appendChild(el('span', {class: 'ops-life-end'}));
      var at = hot / end;
      return el('div', {class: 'ops-life-wrap'}, bar, el('div', {class: 'ops-life-scale muted'},
        el('span', {text: 'today'}), hot && at >= 0.18 && at <= 0.82 ? el('span', {text: hot + ' d'}) : null,
        el('span', {text: days ? days + ' days: deleted' : 'kept'})));
    }

    // Only the answer to the latest request is drawn.
    function askPreview(policy) {
      var seq = ++st.seq;
      return api('/api/retention/preview', {body: policy ? {policy: policy} : {}}).then(function (a) {
        if (seq !== st.seq || !document.body.contains(st.previewBox)) return;
        clear(st.previewBox);
        if (!a.ok) { st.previewBox.appendChild(K.callout('error', (a.body && a.body.error) || 'the preview did not answer')); return; }
        var v = a.body || {};
        if (!policy) { st.stored = v; drawCards(); }
        drawPreview(v, !!policy);
      });
    }

    function drawPreview(v, edited) {
      var box = st.previewBox;
      box.setAttribute('data-edited', edited ? 'true' : 'false');
      if (edited) box.appendChild(el('h3', {text: 'For the policy as edited here, not saved:'}));
      var words = v.due || v.next_day ? (v.due ? O.fmt.num(v.due) + ' events are past their retention and leave at ClickHouse\'s next merge of their part; ' : '') +
        (v.next_day ? O.fmt.num(v.next_day) + ' more reach it within a day.' : '')
        : 'Nothing in the table is past its retention, and nothing reaches it within a day.';
      box.appendChild(K.callout(v.due ? 'warn' : 'ok', words));
      (v.entries || []).forEach(function (e) {
        var name = e.kind === 'rule' ? 'Rule ' + (Number(e.rule) + 1) + ': ' + (e.describe || '') : e.kind === 'index' ? 'Index ' + (e.index || e.describe || '') : 'The default';
        var chip = e.due ? K.chip('warn', 'Leaving') : e.next_day ? K.chip('info', 'Within a day') : K.chip('ok', 'Nothing due');
        var age = ageDays(e.oldest, v.at);
        var w = !e.events ? 'No events yet.' : O.fmt.num(e.events) + ' events, the oldest ' + (age >= 1 ? Math.floor(age) + ' days' : 'under a day') + ' old.' +
          (e.due ? ' ' + O.fmt.num(e.due) + ' past ' + daysText(e.days) + ' leave at the next merge.' : '') +
          (e.next_day ? ' ' + O.fmt.num(e.next_day) + ' more reach it within a day.' : '') +
          (!e.due && !e.next_day ? (Number(e.days) ? ' Nothing leaves within a day.' : ' Kept until the disk fills.') : '');
        var scale = 1.08 * Math.max(1, age, Number(e.days) || 0);
        var bar = el('div', {class: 'ops-keep', role: 'img', 'aria-label': name + ': keeps ' + daysText(e.days)});
        var kept = el('span', {class: 'ops-keep-kept'}), past = el('span', {class: 'ops-keep-past'}), line = el('span', {class: 'ops-keep-line'});
        var d = Number(e.days) || 0;
        kept.style.width = (Math.min(age, d || age) / scale * 100).toFixed(1) + '%';
        past.style.width = (d && age > d ? (age - d) / scale * 100 : 0).toFixed(1) + '%';
        line.style.left = ((d || scale) / scale * 100).toFixed(1) + '%';
        bar.appendChild(kept); bar.appendChild(past); if (d) bar.appendChild(line);
        box.appendChild(el('div', {class: 'ops-ret-entry'}, el('div', null, el('strong', {text: name}), ' ', chip,
          el('span', {class: 'muted', text: ' Keeps ' + daysText(e.days)})), bar, el('p', {class: 'muted', text: w})));
      });
      box.appendChild(el('p', {class: 'muted', text: 'Counted ' + O.fmt.time(v.at) + '.' + (v.whole_days ? ' Whole days are dropped at once.' : '')},
        v.whole_days ? K.tip('A day is deleted once all of it has expired, so the first events of a day can stay up to a day longer.') : null));
    }

    function ageDays(oldest, at) {
      if (!oldest) return 0;
      var s = String(oldest);
      if (!/(Z|[+-]\d\d:?\d\d)$/.test(s)) s = s.replace(' ', 'T') + 'Z';
      var t = Date.parse(s), now = at ? Date.parse(at) : Date.now();
      return isNaN(t) ? 0 : Math.max(0, (now - t) / 86400000);
    }

    function edited() {
      var p = Object.assign({}, st.r.policy || {});
      p.default_days = Number(st.edit.default_days) || 0;
      p.hot_days = Number(st.edit.hot_days) || 0;
      p.hot = Object.assign({}, st.edit.hot);
      p.rules = [];
      st.edit.rules.forEach(function (r) {
        var idx = String(r.index || '').trim(), s = String(r.sourcetype || '').trim(), h = String(r.host || '').trim();
        if (!idx && !s && !h) return;
        var out = {index: idx};
        if (s) out.sourcetype = s;
        if (h) out.host = h;
        out.days = Number(r.days) || 0;
        p.rules.push(out);
      });
      return p;
    }

    // Every rule works inside one index; the API refuses one without it in
    // words about a name, so the page says what is missing first.
    function unnamed(p) {
      var i = (p.rules || []).findIndex(function (r) { return !r.index; });
      return i < 0 ? '' : 'Rule ' + (i + 1) + ' names no index: a rule works within one index, so name the index whose events it keeps.';
    }

    function suggestions(id, values) {
      var seen = {};
      return el('datalist', {id: id}, values.filter(function (v) { if (!v || seen[v]) return false; seen[v] = true; return true; })
        .map(function (v) { return el('option', {value: v}); }));
    }

    function daysInput(value, onchange, label) {
      var i = el('input', {type: 'number', min: '0', max: String(MAX_DAYS), value: String(value), 'aria-label': label});
      i.addEventListener('input', function () { onchange(i.value); });
      return i;
    }

    function form() {
      var wrap = el('div', {class: 'ops-ret-form'});
      var idx = st.sources.map(function (s) { return s.name; });
      var sts = [], hosts = [];
      var nameOf = function (x) { return typeof x === 'string' ? x : (x && x.name) || ''; };
      st.sources.forEach(function (s) { sts = sts.concat((s.sourcetypes || []).map(nameOf)); hosts = hosts.concat((s.hosts || []).map(nameOf)); });
      wrap.appendChild(suggestions('ret-idx', idx.concat(Object.keys((st.r.policy || {}).indexes || {}))));
      wrap.appendChild(suggestions('ret-st', sts));
      wrap.appendChild(suggestions('ret-host', hosts));
      var rulesBox = el('div', {id: 'retention-rules'});
      function drawRules() {
        clear(rulesBox);
        var rules = st.edit.rules;
        var add = K.button('Add a rule', function () { rules.push({index: '', sourcetype: '', host: '', days: 7}); drawRules(); }, {icon: 'plus'});
        rulesBox.appendChild(el('p', {class: 'muted', text: (rules.length ? rules.length + (rules.length === 1 ? ' rule' : ' rules') : 'None') +
          '. Rules are read in order and the first that matches decides.'}));
        if (!rules.length) {
          rulesBox.appendChild(K.emptyState('No rules', 'Every event keeps its index\'s retention, or the default\'s.', add));
          return;
        }
        rulesBox.appendChild(el('table', {class: 'grid'},
          el('thead', null, el('tr', null, ['#', 'Index', 'Sourcetype', 'Host', 'Keeps (0: forever)', ''].map(function (c) { return el('th', {scope: 'col', text: c}); }))),
          el('tbody', null, rules.map(function (r, i) {
            function text(key, list, ph) {
              var t = el('input', {type: 'text', value: r[key] || '', list: list, placeholder: ph, 'aria-label': 'Rule ' + (i + 1) + ' ' + key});
              t.addEventListener('input', function () { r[key] = t.value; });
              return t;
            }
            function move(d) { var x = rules[i]; rules[i] = rules[i + d]; rules[i + d] = x; drawRules(); }
            return el('tr', null, el('td', {text: String(i + 1)}), el('td', null, text('index', 'ret-idx', 'web')),
              el('td', null, text('sourcetype', 'ret-st', 'any')), el('td', null, text('host', 'ret-host', 'any')),
              el('td', null, daysInput(r.days, function (v) { r.days = v; }, 'Rule ' + (i + 1) + ' days')),
              el('td', null, K.button('Up', function () { move(-1); }, {disabled: i === 0}),
                K.button('Down', function () { move(1); }, {disabled: i === rules.length - 1}),
                K.button('Remove', function () { rules.splice(i, 1); drawRules(); }, {icon: 'trash'})));
          }))));
        rulesBox.appendChild(add);
      }
      drawRules();
      wrap.appendChild(K.section('Rules within an index', [rulesBox,
        el('p', {class: 'field-help', text: 'Values match exactly, as the events carry them. An event no rule matches keeps its index\'s retention, or the default\'s.'})]));
      var def = daysInput(st.edit.default_days, function (v) { st.edit.default_days = v; }, 'Keep events for');
      def.id = 'retention-default';
      wrap.appendChild(K.section('The default', K.field('Keep events for', def, '0 keeps them until the disk fills.')));
      var cold = el('div', {id: 'retention-cold'});
      var hotList = el('div');
      function drawHot() {
        clear(hotList);
        var names = Object.keys(st.edit.hot).sort();
        if (names.length) {
          hotList.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Index', 'Hot window (0: never moves)', ''].map(function (c) { return el('th', {scope: 'col', text: c}); }))),
            el('tbody', null, names.map(function (n) {
              return el('tr', null, el('td', {text: n}), el('td', null, daysInput(st.edit.hot[n], function (v) { st.edit.hot[n] = Number(v) || 0; }, 'Hot window of ' + n)),
                el('td', null, K.button('Remove', function () { delete st.edit.hot[n]; drawHot(); })));
            }))));
        }
        var pick = el('input', {type: 'text', list: 'ret-idx', 'aria-label': 'Index with its own window'});
        hotList.appendChild(el('div', {class: 'actions'}, pick, K.button('Give it its own window', function () {
          var n = pick.value.trim();
          if (n && st.edit.hot[n] === undefined) { st.edit.hot[n] = Number(st.edit.hot_days) || 0; drawHot(); }
        })));
      }
      drawHot();
      cold.appendChild(el('p', {class: 'muted', text: st.r.cold_volume ? 'On: ' + st.r.cold_volume : 'Not set up'}));
      if (!st.r.cold_volume) cold.appendChild(el('p', {class: 'muted', text: 'Without a cold volume the windows are kept but change nothing until sudo orvanel storage add-tier adds one.'}));
      cold.appendChild(K.field('Default hot window', daysInput(st.edit.hot_days, function (v) { st.edit.hot_days = v; }, 'Default hot window')));
      cold.appendChild(el('h3', {text: 'Indexes with their own window'}));
      cold.appendChild(hotList);
      wrap.appendChild(K.section('The cold tier', cold));
      var err = el('div', {id: 'retention-error'});
      var save = K.button('Save', function () {
        clear(err);
        var p = edited(), missing = unnamed(p);
        if (missing) { err.appendChild(K.callout('error', missing)); return; }
        save.disabled = true;
        api('/api/retention', {method: 'PUT', body: p}).then(function (a) {
          save.disabled = false;
          if (!a.ok) { err.appendChild(K.callout('error', (a.body && a.body.error) || 'the retention was not saved')); return; }
          st.r = a.body || st.r;
          var p = st.r.policy || {};
          st.edit = {default_days: Number(p.default_days) || 0, hot_days: Number(p.hot_days) || 0,
            hot: Object.assign({}, p.hot || {}), rules: (p.rules || []).map(function (r) { return Object.assign({}, r); })};
          st.stored = null;
          draw(true);
        });
      }, {kind: 'primary'});
      var pre = K.button('Preview the edits', function () {
        var p = edited(), missing = unnamed(p);
        if (missing) {
          // A preview still on its way must not draw over the message.
          st.seq++;
          clear(st.previewBox);
          st.previewBox.appendChild(K.callout('error', missing));
        } else askPreview(p);
        st.previewBox.scrollIntoView();
      });
      wrap.appendChild(el('div', {class: 'actions'}, save, pre, el('span', {class: 'muted', text: 'Save applies it to the events table at once.'})));
      wrap.appendChild(err);
      return wrap;
    }
  }

  // ---- Settings: Tune ----

  var MiB = 1048576, GiB = 1073741824;
  var PROFILES = {
    small: {label: 'Small', range: 'under 6 GiB of RAM', percent: 55, vector: 512 * MiB, events: 5000, concurrency: 3, perUser: 2, tableRows: 50000},
    medium: {label: 'Medium', range: '6 to 24 GiB', percent: 50, vector: 2 * GiB, events: 10000, concurrency: 8, perUser: 3, tableRows: 100000},
    large: {label: 'Large', range: '24 GiB and up', percent: 50, vector: 4 * GiB, events: 20000, concurrency: 16, perUser: 4, tableRows: 200000}
  };
  function bound(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
  function pickProfile(ram, name) {
    if (PROFILES[name]) return name;
    return ram < 6 * GiB ? 'small' : ram < 24 * GiB ? 'medium' : 'large';
  }
  // The installer's sizing rules (install::Tune), for the page's figures.
  function tuneFigures(ram, name) {
    var n = pickProfile(ram, name), s = PROFILES[n];
    var ch = bound(Math.floor(ram * s.percent / 100), 768 * MiB, 1024 * GiB);
    return {profile: n, clickhouse: ch, query: bound(Math.floor(ch * 60 / 100), 512 * MiB, 64 * GiB),
      search: bound(Math.floor(ch / 4), 512 * MiB, 16 * GiB), vector: s.vector, events: s.events,
      concurrency: s.concurrency, per_user: s.perUser, table_rows: s.tableRows};
  }
  function size(b) {
    if (b >= GiB) return String(Number((b / GiB).toFixed(2))) + ' GiB';
    return Math.round(b / MiB) + ' MiB';
  }

  function tunePanel(body) {
    clear(body);
    var st = {ram: 0, measured: false, cpus: 0, plan: null, choice: ''};
    Promise.all([api('/api/ops'), api('/api/guard').catch(function () { return {ok: false}; })]).then(function (rs) {
      if (!document.body.contains(body)) return;
      st.list = rs[0].ok ? rs[0].body : {available: false, error: rs[0].body && rs[0].body.error};
      st.ram = rs[1].ok ? guardRAM(rs[1].body) : 0;
      draw();
    });

    function draw() {
      clear(body);
      body.appendChild(K.pageHeader('Tune', 'Sizes ClickHouse\'s memory, Vector\'s buffer and the search limits to this host\'s RAM and cores. ' +
        'Run it after the RAM changes or to pick another profile; it restarts the services, so look at what would change first.'));
      if (!st.list.available) {
        body.appendChild(el('div', {class: 'callout state-warn', id: 'tune-helper'}, K.icon('warn'),
          el('strong', {text: 'Nothing can run from this page. '}), el('span', {text: st.list.error || 'The root helper is not running on this host.'})));
      }
      st.cards = el('div', {id: 'tune-cards'});
      body.appendChild(st.cards);
      st.means = el('div', {id: 'tune-means'});
      body.appendChild(K.section('What each profile means here', st.means));
      var choice = K.choice([['', 'Keep the host\'s'], ['auto', 'Let the RAM decide'], ['small', 'Small'], ['medium', 'Medium'], ['large', 'Large']], st.choice);
      choice.id = 'tune-profile';
      choice.addEventListener('change', function () { st.choice = choice.value; drawMeans(); });
      st.out = el('div', {id: 'tune-out'});
      var look = K.button('Show what would change', dryRun, {kind: 'primary'});
      look.setAttribute('data-op', 'tune-plan');
      body.appendChild(K.section('Tune this host', [K.field('Profile', choice), el('div', {class: 'actions'}, look,
        el('span', {class: 'muted', text: 'The same as sudo orvanel tune --dry-run. Nothing changes.'})), st.out]));
      st.recent = el('div', {id: 'tune-recent'});
      body.appendChild(K.section('Recent steps', st.recent));
      recent(st.recent, ['tune-plan', 'tune']);
      drawCards();
      drawMeans();
    }

    function drawCards() {
      var pick = st.ram ? pickProfile(st.ram, 'auto') : '';
      var host = st.ram ? K.statusCard('This host', size(st.ram), null, (st.measured ? 'Measured' : 'From the host') + (st.cpus ? ', ' + st.cpus + ' cores' : ''))
        : K.statusCard('This host', 'Unknown', null, 'Not known yet');
      var picks = pick ? K.statusCard('The RAM picks', PROFILES[pick].label, null, PROFILES[pick].range) : K.statusCard('The RAM picks', 'Unknown', null, 'Not known yet');
      var now;
      if (!st.plan) {
        now = K.statusCard('Now', 'Look first', null, null);
        now.appendChild(K.button('Show what would change', dryRun));
      } else {
        now = K.statusCard('Now', (st.plan.now_profile || 'unknown') + (st.plan.forced ? ', forced' : ''), st.plan.changed ? 'warn' : 'ok',
          st.plan.changed ? st.plan.changed + ' values would change' : 'In tune');
      }
      clear(st.cards).appendChild(K.cards([host, picks, now]));
    }

    function shown() {
      if (st.choice === '') return (st.plan && PROFILES[st.plan.profile]) ? st.plan.profile : pickProfile(st.ram, 'auto');
      return pickProfile(st.ram, st.choice);
    }

    function drawMeans() {
      var box = clear(st.means);
      if (!st.ram) {
        box.appendChild(el('p', {class: 'muted', text: 'What each profile gives this host shows once its RAM is known: Show what would change reads it.'}));
        return;
      }
      var chosen = shown();
      var top = Math.max(48 * GiB, 1.2 * st.ram);
      var at = function (b) { return b <= 6 * GiB ? b / (6 * GiB) * 25 : b <= 24 * GiB ? 25 + (b - 6 * GiB) / (18 * GiB) * 35 : 60 + Math.min(1, (b - 24 * GiB) / (top - 24 * GiB)) * 40; };
      var scale = el('div', {class: 'ops-tune-scale', role: 'img', 'aria-label': 'Profiles by RAM; this host: ' + size(st.ram)});
      [['small', 0, 25], ['medium', 25, 60], ['large', 60, 100]].forEach(function (b) {
        var band = el('span', {class: 'ops-tune-band' + (b[0] === chosen ? ' chosen' : ''), text: PROFILES[b[0]].label});
        band.style.left = b[1] + '%';
        band.style.width = (b[2] - b[1]) + '%';
        scale.appendChild(band);
      });
      var mark = el('span', {class: 'ops-tune-host', text: 'This host: ' + size(st.ram)});
      mark.style.left = Math.min(99, at(st.ram)).toFixed(1) + '%';
      scale.appendChild(mark);
      box.appendChild(el('div', {class: 'ops-tune-scale-wrap'}, scale, el('div', {class: 'ops-tune-ticks muted'},
        el('span', {class: 'tick6', text: '6 GiB'}), el('span', {class: 'tick24', text: '24 GiB'}))));
      var f = tuneFigures(st.ram, chosen);
      box.appendChild(el('h3', {text: PROFILES[chosen].label + ' on this host'}));
      // One query's share lies within ClickHouse's, which lies within the RAM.
      var share = [['One query up to about ' + size(f.query), f.query], ['ClickHouse up to ' + size(f.clickhouse), f.clickhouse - f.query],
        ['The rest for the system\'s cache, Vector and the engine', Math.max(0, st.ram - f.clickhouse)]];
      var whole = share.reduce(function (a, x) { return a + x[1]; }, 0) || 1;
      var bar = el('div', {class: 'stacked', role: 'img', 'aria-label': share.map(function (x) { return x[0]; }).join(', ')});
      share.forEach(function (x, i) {
        var seg = el('span', {class: 'stacked-part'});
        seg.style.width = (x[1] / whole * 100).toFixed(2) + '%';
        seg.style.background = 'var(--chart-' + (i + 1) + ')';
        bar.appendChild(seg);
      });
      box.appendChild(el('div', {class: 'ops-tune-share'}, bar, el('ul', {class: 'legend'}, share.map(function (x, i) {
        var sw = el('span', {class: 'swatch'});
        sw.style.background = 'var(--chart-' + (i + 1) + ')';
        return el('li', null, sw, x[0]);
      }))));
      box.appendChild(K.kvGrid([['Memory per search', 'about ' + size(f.search)],
        ['Searches at once', f.concurrency + ' on the host, ' + f.per_user + ' per account'],
        ['Events a search returns', O.fmt.num(f.events)], ['Rows in a results table', O.fmt.num(f.table_rows)],
        ['Vector\'s buffer', size(f.vector) + ' on disk']]));
      var others = Object.keys(PROFILES).filter(function (n) { return n !== chosen; }).map(function (n) {
        var g = tuneFigures(st.ram, n);
        return PROFILES[n].label + ': ClickHouse up to ' + size(g.clickhouse) + ', ' + g.concurrency + ' searches at once';
      });
      box.appendChild(el('p', {class: 'muted', text: others.join('; ') + '. Overrides on the Search limits page win over every figure here.'}));
    }

    function dryRun() {
      clear(st.out);
      var jobs = el('div');
      st.out.appendChild(jobs);
      start(jobs, 'tune-plan', {profile: st.choice}).then(function (r) {
        recent(st.recent, ['tune-plan', 'tune']);
        if (!r || r.job.state !== 'done') return;
        var plan = parsePlan(r.job);
        if (!plan || typeof plan !== 'object' || !Array.isArray(plan.changes)) return;
        st.plan = plan;
        if (plan.ram) { st.ram = plan.ram; st.measured = true; }
        st.cpus = plan.cpus || st.cpus;
        clear(st.out).appendChild(drawPlan(plan));
        drawCards();
        drawMeans();
      });
    }

    function drawPlan(plan) {
      var box = el('div', {class: 'ops-tune-plan'});
      box.appendChild(el('div', {class: 'callout state-info'}, K.icon('info'), el('div', null,
        el('strong', {text: 'Profile ' + plan.profile + (plan.forced ? ', forced' : '')}),
        el('p', {text: size(plan.ram || 0) + ' of RAM, ' + (plan.cpus || 0) + ' CPUs; install.json records ' + (plan.now_profile || 'unknown') + '. ' +
          (plan.changed ? plan.changed + ' values change, marked below.' : 'Nothing changes.')}))));
      box.appendChild(el('table', {class: 'grid'}, el('thead', null, el('tr', null, ['Setting', 'Now', 'After the tune', ''].map(function (c) { return el('th', {scope: 'col', text: c}); }))),
        el('tbody', null, plan.changes.map(function (c) {
          return el('tr', {'data-name': c.name}, el('td', null, el('div', {text: c.what || c.name}), el('code', {class: 'muted', text: c.name})),
            el('td', {text: c.now}), el('td', null, c.changed ? el('strong', {text: c.next}) : c.next),
            el('td', null, c.changed ? K.chip('warn', 'Changes') : K.chip('ok', 'Same')));
        }))));
      if ((plan.overrides || []).length) box.appendChild(el('p', {class: 'muted', text: 'engine.local.env overrides ' + plan.overrides.join(', ') + '; the tune keeps them.'}));
      var after = el('div');
      var choice = st.choice;
      var go = K.button('Tune now', function () { go.disabled = true; start(after, 'tune', {profile: choice}).then(function () { recent(st.recent, ['tune-plan', 'tune']); }); }, {kind: 'danger'});
      go.setAttribute('data-op', 'tune');
      box.appendChild(el('div', {class: 'callout state-warn'}, K.icon('warn'), el('div', null, el('strong', {text: 'This restarts ClickHouse, Vector and the engine.'}),
        el('p', {text: 'Searches running then fail, events wait in Vector\'s buffer, and this page follows the tune again when the engine is back.'}))));
      box.appendChild(el('div', {class: 'actions'}, go));
      box.appendChild(after);
      return box;
    }
  }

  // The RAM of the resource guard's memory measure, when it measures the host.
  function guardRAM(g) {
    var found = 0;
    (function walk(v, depth) {
      if (found || !v || typeof v !== 'object' || depth > 6) return;
      if (v.source === 'host' && Number(v.total) > 0) { found = Number(v.total); return; }
      Object.keys(v).forEach(function (k) { walk(v[k], depth + 1); });
    })(g, 0);
    return found;
  }

  O.settingsPanels.retention = retentionPanel;
  O.settingsPanels.tune = tunePanel;

  O.ops = {jobPanel: jobPanel, follow: follow, run: run, recent: recent, helperNote: helperNote, copyBlock: copyBlock,
    lastStep: lastStep, clusterOrder: clusterOrder, clusterSteps: clusterSteps, nodeButtons: nodeButtons,
    shardButton: shardButton, bundleTable: bundleTable, changeFlow: changeFlow, resumeChange: resumeChange,
    planDrawing: planDrawing, bundleFile: bundleFile, changeSteps: CHANGE_OPS.slice(), tuneFigures: tuneFigures,
    retention: retentionPanel, tune: tunePanel};
})();
