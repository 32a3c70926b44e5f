// Resource protection: the banner every signed-in user sees while a node
// halts ingestion, sheds load or is watched only, and the administrator's
// settings tab with the meters, the hold, a roll-off by hand, the settings
// and the history. Only the /api/guard routes are read.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var NO_ROOM = 'There is no room yet: a resource is still at or past its critical threshold';

  var cap = O.fmt.sentence;
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function hhmm(t) {
    var d = new Date(t);
    if (isNaN(d) || d.getUTCFullYear() < 2) return '';
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ' (' + O.ago(t) + ')';
  }
  function bytes(n) { return O.fmt.bytes(n || 0); }

  // ---- the banner ----
  var banner = {timer: null, node: null};
  function bannerLater(ms) {
    clearTimeout(banner.timer);
    banner.timer = setTimeout(pollBanner, ms);
  }
  function pollBanner() {
    var box = document.getElementById('banner-guard');
    if (!box) return;
    if (!O.me) {
      box.hidden = true;
      clear(box);
      // How often it looked while nobody was signed in.
      box.dataset.signedOut = String(Number(box.dataset.signedOut || 0) + 1);
      bannerLater(1000);
      return;
    }
    api('/api/guard/notice', {noRedirect: true}).then(function (a) {
      drawBanner(box, a.ok ? a.body : null);
      bannerLater(document.hidden ? 30000 : 10000);
    }, function () { bannerLater(document.hidden ? 30000 : 10000); });
  }
  document.addEventListener('visibilitychange', function () { if (!document.hidden) bannerLater(0); });

  function diskInvolved(n) {
    if ((n.kinds || []).indexOf('disk') >= 0) return true;
    return (n.resources || []).some(function (r) { return r.kind === 'disk'; });
  }
  function criticalDisk(n) { return (n.resources || []).some(function (r) { return r.kind === 'disk'; }); }

  function drawBanner(box, notice) {
    clear(box);
    var nodes = notice && notice.active ? notice.nodes || [] : [];
    if (!nodes.length) { box.hidden = true; box.removeAttribute('role'); return; }
    box.setAttribute('role', 'alert');
    var named = nodes.length > 1 || !nodes[0].this;
    nodes.forEach(function (n) { box.appendChild(bannerLine(n, notice, named)); });
    box.hidden = false;
  }

  function bannerLine(n, notice, named) {
    var on = named ? ' on node ' + n.node : '';
    var line = el('div', {class: 'guard-line', 'data-node': n.node});
    var text = el('p', {class: 'guard-text'});
    line.appendChild(text);
    var watched = !n.halted && !n.shedding;
    if (watched) {
      text.appendChild(el('strong', {text: 'Resource protection is watching only' + on}));
      (n.grace || []).forEach(function (g) { text.appendChild(document.createTextNode(' ' + cap(g))); });
    } else if (n.halted) {
      text.appendChild(el('strong', {text: 'Ingestion is halted' + on}));
      text.appendChild(document.createTextNode(' since ' + hhmm(n.since) + ': ' + cap(n.reason) +
        ' New events are held back: senders keep them and send again, and ingestion resumes by itself once there is room.'));
      if (n.udp_dropped > 0) {
        line.appendChild(K.callout('warn', O.fmt.num(n.udp_dropped) + ' UDP events were dropped meanwhile: UDP senders do not keep them.'));
      }
    } else {
      text.appendChild(el('strong', {text: 'Memory is critical' + on}));
      text.appendChild(document.createTextNode(': load is being shed since ' + hhmm(n.since) + ': ' + cap(n.reason) +
        ' The heaviest searches are stopped and scheduled searches and backfills wait; ingestion goes on.'));
    }
    if (!notice.admin) {
      text.appendChild(document.createTextNode(' An administrator has been told.'));
      return line;
    }
    var actions = el('div', {class: 'banner-actions'});
    var note = el('p', {class: 'guard-note', role: 'status'});
    var panel = el('div', {class: 'guard-rolloff-panel'});
    if (!watched) {
      var r = n.rolloff;
      if (r && r.running) {
        line.appendChild(el('p', {class: 'muted', text: 'Rolling off old days on ' + (r.mount || r.fs) + ': ' +
          (r.days || []).length + ' day(s) so far, ' + bytes(r.freed) + ' freed.'}));
      } else if (n.no_rolloff) {
        line.appendChild(el('p', {class: 'muted', text: cap(n.no_rolloff)}));
      } else if (n.halted && r && r.result && r.result !== 'reached') {
        line.appendChild(el('p', {class: 'muted', text: 'The last roll-off ended ' + r.result + (r.error ? ': ' + r.error : '') +
          '. Free space, or lower the minimum days or the protected indexes.'}));
      }
      if (n.halted && diskInvolved(n) && notice.disk_action === 'halt') {
        actions.appendChild(K.button('Roll off old logs\u2026', function () { openRollOff(panel, n, note); }));
      }
      var resume = K.button('Resume now', function () { resumeNow(n, note); },
        {disabled: !n.room, title: n.room ? '' : NO_ROOM});
      resume.classList.add('guard-resume');
      actions.appendChild(resume);
      actions.appendChild(el('a', {href: '#settings/guard', text: 'Resource protection'}));
    } else {
      if (notice.disk_action === 'halt' && criticalDisk(n)) {
        actions.appendChild(K.button('Roll off old logs\u2026', function () { openRollOff(panel, n, note); }));
      }
      actions.appendChild(el('a', {href: '#settings/guard', text: 'Resource protection'}));
      actions.appendChild(el('span', {class: 'muted', text: 'Free space, or choose here what is done at critical: saving the settings ends the watch.'}));
    }
    line.appendChild(actions);
    line.appendChild(note);
    line.appendChild(panel);
    return line;
  }

  function resumeNow(n, note) {
    var body = n.this ? {} : {node: n.node};
    api('/api/guard/resume', {body: body}).then(function (a) {
      if (a.status === 202) note.textContent = 'Asked node ' + n.node + ' to resume.';
      else if (a.ok) note.textContent = 'Resumed: new events are taken again.';
      else note.textContent = (a.body && a.body.error) || 'The resume failed.';
      bannerLater(1500);
    });
  }

  function planTable(plan, limit) {
    var steps = (plan && plan.steps) || [];
    var rows = steps.slice(0, limit).map(function (s) {
      return el('tr', null, el('td', {text: s.day}), el('td', {text: stepWhat(s)}), el('td', {text: O.fmt.num(s.rows)}),
        el('td', {text: bytes(s.bytes)}));
    });
    var t = el('table', {class: 'table guard-plan'}, el('thead', null, el('tr', null,
      ['Day', 'What', 'Events deleted', 'Frees'].map(function (h) { return el('th', {text: h}); }))), el('tbody', null, rows));
    return t;
  }
  function stepWhat(s) {
    if (s.action === 'move') return 'moved to the cold tier';
    return s.pass === 2 ? 'deleted, with the platform\u2019s own indexes' : 'deleted';
  }

  function openRollOff(panel, n, note) {
    clear(panel);
    panel.appendChild(el('h3', {text: 'Roll off old logs to make room'}));
    panel.appendChild(el('p', {class: 'muted', text: 'A roll-off deletes the oldest days of events (or moves them to the cold tier) until the disk is back at its resume point. Today, the protected indexes and each index\u2019s minimum days are kept.'}));
    var close = K.button('Cancel', function () { clear(panel); }, {kind: 'plain'});
    if (!n.this) {
      panel.appendChild(el('p', {text: 'The preview reads the disks of the node it runs on: open this page on node ' + n.node + ' to see it.'}));
      panel.appendChild(close);
      return;
    }
    var at = el('div', {class: 'guard-preview'}, el('p', {class: 'muted', text: 'Previewing\u2026'}));
    var sw = K.button('Switch to roll off old logs', null, {disabled: true});
    panel.appendChild(at);
    panel.appendChild(el('div', {class: 'banner-actions'}, sw, close));
    api('/api/guard/preview', {body: {}}).then(function (a) {
      clear(at);
      var plan = a.body && a.body.plan;
      if (!a.ok) at.appendChild(K.callout('error', (a.body && a.body.error) || 'The preview failed.'));
      if (a.body && a.body.summary) at.appendChild(el('p', {text: a.body.summary}));
      var steps = (plan && plan.steps) || [];
      if (steps.length) at.appendChild(planTable(plan, 6));
      if (steps.length > 6) at.appendChild(el('p', {class: 'muted', text: (steps.length - 6) + ' more day(s): the Resource protection tab lists them all.'}));
      sw.disabled = !a.ok || !steps.length;
    });
    sw.addEventListener('click', function () {
      api('/api/guard').then(function (g) {
        if (!g.ok) { note.textContent = (g.body && g.body.error) || 'The settings could not be read.'; return; }
        var s = g.body.settings;
        s.disk_action = 'rolloff';
        return api('/api/guard/settings', {method: 'PUT', body: s}).then(function (a) {
          note.textContent = a.ok ? 'The disks now roll off old logs at critical; the roll-off starts within seconds and ingestion resumes once there is room.'
            : (a.body && a.body.error) || 'The settings were not saved.';
          if (a.ok) clear(panel);
          bannerLater(1500);
        });
      });
    });
  }

  window.addEventListener('load', function () { bannerLater(0); });
  if (document.readyState === 'complete') bannerLater(0);

  // ---- the settings tab ----
  var EVENTS = {
    'halt': ['halted', 'error'], 'resume': ['resumed', 'ok'], 'resume-now': ['resumed by hand', 'ok'],
    'rolloff': ['rolled off', 'warn'], 'rolloff-failed': ['roll-off failed', 'error'], 'shed': ['shed load', 'warn'],
    'settings': ['settings changed', 'info'], 'grace': ['watched only', 'warn'], 'grace-end': ['guarded again', 'ok'],
    'request-refused': ['request refused', 'warn']
  };

  function fullest(rs) {
    var best = null;
    (rs || []).forEach(function (r) { if (r.kind === 'disk' && (!best || r.pct > best.pct)) best = r; });
    return best;
  }
  function memOf(rs) { return (rs || []).filter(function (r) { return r.kind === 'memory'; })[0]; }
  function named(meter, label) { meter.setAttribute('aria-label', label); return meter; }
  function levelState(l) { return l === 'critical' ? 'error' : l === 'warning' ? 'warn' : 'ok'; }

  O.settingsPanels.guard = function (body) {
    var state = {g: null, plan: null, checked: null, timer: null};
    clear(body);
    var live = el('span', {class: 'guard-live muted', id: 'guard-live'});
    body.appendChild(K.pageHeader('Resource protection', 'What happens when a disk or the memory fills: new events are held back, old days roll off, or the heaviest searches stop.', [live]));
    var attention = el('div', {id: 'guard-attention'});
    var cardsAt = el('div', {id: 'guard-cards'});
    var gauges = el('div', {id: 'guard-gauges'});
    var others = el('div', {id: 'guard-others'});
    var rollState = el('div', {id: 'guard-rollstate'});
    var rollForm = el('div', {id: 'guard-rollform'});
    var formAt = el('div', {id: 'guard-form'});
    var historyAt = el('div', {id: 'guard-history'});
    body.appendChild(attention);
    body.appendChild(cardsAt);
    body.appendChild(K.section('Disks and memory', gauges));
    body.appendChild(others);
    body.appendChild(K.section('Make room now', [rollState, rollForm]));
    body.appendChild(K.section('What to do when it fills', formAt));
    body.appendChild(historyAt);

    function poll(first) {
      if (!document.body.contains(body)) return;  // the tab was left
      api('/api/guard').then(function (a) {
        if (!document.body.contains(body)) return;
        if (!a.ok) {
          clear(attention).appendChild(K.callout('error', (a.body && a.body.error) || 'Resource protection could not be read.'));
        } else {
          state.g = a.body;
          state.checked = a.body.status && a.body.status.checked;
          drawLive();
          if (first) { drawRollForm(); drawForm(state.g.settings); }
        }
        clearTimeout(state.timer);
        state.timer = setTimeout(poll, document.hidden ? 30000 : 5000);
      });
    }

    function drawLive() {
      var g = state.g, s = g.status || {};
      live.textContent = 'Live, checked ' + (state.checked ? O.ago(state.checked) : 'never');
      clear(attention);
      var setts = g.settings || {};
      if (s.halted || s.shedding) {
        var box = el('div', {class: 'callout state-error guard-hold', role: 'alert'});
        box.appendChild(el('strong', {text: s.halted ? 'New events are held back since ' + hhmm(s.since) : 'Memory is critical: load is being shed.'}));
        if (s.reason) box.appendChild(el('p', {text: cap(s.reason)}));
        if (s.held && s.held.length) box.appendChild(el('ul', null, s.held.map(function (h) { return el('li', {text: h}); })));
        if (s.udp_dropped) box.appendChild(el('p', {text: O.fmt.num(s.udp_dropped) + ' UDP events dropped since the halt began.'}));
        if (s.vector) box.appendChild(el('p', {text: 'Vector: ' + s.vector}));
        if (s.shed && s.shed.length) box.appendChild(el('p', {text: 'Last shed: ' + s.shed[s.shed.length - 1]}));
        if (s.no_rolloff) box.appendChild(el('p', {text: cap(s.no_rolloff)}));
        var room = !(s.resources || []).some(function (r) { return r.level === 'critical' && !r.grace && r.pct >= r.thresholds.critical; });
        box.appendChild(el('p', {text: room ? 'There is room now: resuming works.' : NO_ROOM + '.'}));
        box.appendChild(K.button('Resume now', function () {
          api('/api/guard/resume', {body: {}}).then(function (r) {
            K.toast(r.ok ? 'Resumed: new events are taken again.' : (r.body && r.body.error) || 'The resume failed.', !r.ok);
            poll();
          });
        }, {disabled: !room, title: room ? '' : NO_ROOM}));
        attention.appendChild(box);
      } else if ((s.grace || []).length) {
        attention.appendChild(K.callout('warn', 'Watched only.'));
      }
      if (setts.off) attention.appendChild(K.callout('warn', 'Watch only is on.'));
      if (!s.halted && s.vector) attention.appendChild(K.callout('warn', 'Vector\u2019s inputs do not follow the hold: ' + s.vector));

      var disk = fullest(s.resources), mem = memOf(s.resources);
      var prot = s.halted ? ['Halted', 'error'] : s.shedding ? ['Shedding', 'error'] : setts.off ? ['Watch only', 'warn']
        : (s.grace || []).length ? ['Watched only', 'warn']
          : (s.resources || []).some(function (r) { return r.level === 'critical'; }) ? ['Critical', 'error']
            : (s.resources || []).some(function (r) { return r.level === 'warning'; }) ? ['Warning', 'warn'] : ['All clear', 'ok'];
      var cl = [K.statusCard('Protection', prot[0], prot[1])];
      if (disk) {
        var c = K.statusCard('Fullest disk', disk.name, levelState(disk.level));
        c.appendChild(named(K.meter(disk.pct, 100, disk.thresholds.warn, disk.thresholds.critical, disk.pct.toFixed(1) + '%'), 'Fullest disk used'));
        cl.push(c);
      }
      if (mem) {
        var m = K.statusCard('Memory', mem.pct.toFixed(1) + '%', levelState(mem.level));
        m.appendChild(named(K.meter(mem.pct, 100, mem.thresholds.warn, mem.thresholds.critical, ''), 'Memory used'));
        cl.push(m);
      }
      cl.push(K.statusCard('At critical', (setts.disk_action === 'rolloff' ? 'disks roll off old days' : 'disks hold new events back') +
        ', ' + (setts.memory_action === 'shed' ? 'memory stops the heaviest searches' : 'memory holds new events back')));
      clear(cardsAt).appendChild(K.cards(cl));

      clear(gauges);
      gauges.appendChild(el('p', {class: 'muted', text: 'Measured every ' + g.every_s + ' seconds on node ' + g.node + '.'}));
      (s.resources || []).forEach(function (r) { gauges.appendChild(gauge(r, setts)); });

      clear(others);
      if ((g.nodes || []).length) {
        var rows = g.nodes.map(function (o) {
          var st = o.status, f = fullest(st.resources) || memOf(st.resources);
          var word = o.stale ? 'Not reporting' : st.halted ? 'Halted' : st.shedding ? 'Shedding' : f ? f.level : '';
          return el('tr', null, el('td', {text: st.node}), el('td', {text: word}),
            el('td', {text: f ? f.name + ' ' + f.pct.toFixed(1) + '%' : ''}), el('td', {text: O.ago(st.checked)}));
        });
        others.appendChild(K.section('The other nodes', el('table', {class: 'table'}, el('thead', null, el('tr', null,
          ['Node', 'State', 'Fullest', 'Checked'].map(function (h) { return el('th', {text: h}); }))), el('tbody', null, rows))));
      }

      clear(rollState);
      var ro = s.rolloff;
      if (ro && ro.running) {
        rollState.appendChild(K.callout('info', 'Rolling off ' + (ro.mount || ro.fs) + ', started ' + O.ago(ro.started) +
          (ro.by ? ' by ' + ro.by : '') + ': ' + (ro.days || []).length + ' day(s) so far, ' + bytes(ro.freed) + ' freed.'));
      } else if (ro && ro.result) {
        rollState.appendChild(K.callout(ro.error ? 'error' : 'ok', 'The last roll-off: ' + ro.result + (ro.error ? ': ' + ro.error : '') + '.'));
      }
      drawHistory(g.history || []);
    }

    function gauge(r, setts) {
      var box = el('div', {class: 'guard-gauge', 'data-resource': r.id});
      box.appendChild(el('h3', null, r.name + ' ', K.chip(levelState(r.level), r.level),
        r.early ? el('span', {class: 'chip state-warn', text: 'Forecast: full soon'}) : null,
        r.grace ? el('span', {class: 'chip state-warn', text: 'Watched only'}) : null));
      box.appendChild(named(K.meter(r.pct, 100, r.thresholds.warn, r.thresholds.critical, r.pct.toFixed(1) + '% used'), r.name + ' used'));
      box.appendChild(el('p', {class: 'muted', text: bytes(r.used) + ' used of ' + bytes(r.total) + ', ' + bytes(r.free) + ' free' +
        (r.kind === 'disk' && r.rate_per_min ? ', ' + (r.rate_per_min > 0 ? 'filling ' : 'emptying ') + bytes(Math.abs(r.rate_per_min)) + ' a minute' +
          (r.full_in_min ? ', full in about ' + Math.round(r.full_in_min) + ' minutes' : '') : '')}));
      if (r.kind === 'disk' && r.events_bytes) {
        box.appendChild(el('p', {class: 'muted', text: 'Events: ' + bytes(r.events_bytes) + ', the largest day ' + bytes(r.largest_day) +
          (r.pending ? '; ' + bytes(r.pending) + ' being freed' : '')}));
      }
      if (r.kind === 'disk' && !r.headroom) box.appendChild(K.callout('warn', 'Less free space than the largest day: ClickHouse may not find room to merge it.'));
      if ((r.uses || []).length) box.appendChild(el('p', {class: 'muted', text: 'Holds: ' + r.uses.map(function (u) { return u.what; }).join(', ')}));
      if (r.error) box.appendChild(K.callout('error', r.error));
      var t = r.thresholds, act = r.kind === 'disk' ? (setts.disk_action === 'rolloff' ? 'old days roll off' : 'new events are held back')
        : (setts.memory_action === 'shed' ? 'the heaviest searches stop' : 'new events are held back');
      var steps = [
        ['Under ' + t.warn + '%: nothing happens', r.level === 'ok'],
        ['From ' + t.warn + '%: the health page and the doctor warn', r.level === 'warning'],
        ['From ' + t.critical + '%: ' + (setts.off ? 'nothing, watch only is on' : act), r.level === 'critical'],
        ['Back down to ' + t.resume + '%: ingestion resumes by itself', false]
      ];
      box.appendChild(el('ol', {class: 'guard-ladder'}, steps.map(function (s) {
        return el('li', {class: s[1] ? 'now' : ''}, s[0], s[1] ? el('strong', {text: ' Now'}) : null);
      })));
      return box;
    }

    function drawRollForm() {
      clear(rollForm);
      var disks = ((state.g.status || {}).resources || []).filter(function (r) { return r.kind === 'disk' && r.events_bytes > 0; });
      if (!disks.length) { rollForm.appendChild(el('p', {class: 'muted', text: 'Rolling off frees only a disk that holds events, and none does here.'})); return; }
      var sel = K.choice(disks.map(function (d) { return [d.id, d.name]; }), disks[0].id);
      sel.id = 'guard-fs';
      var target = el('input', {id: 'guard-target', type: 'number', min: 1, max: 99, value: String(state.g.settings.disk.resume)});
      var out = el('div', {id: 'guard-preview'});
      var previewed = null;
      rollForm.appendChild(el('div', {class: 'form-row'}, K.field('Disk', sel), K.field('Free it down to', target, 'percent used')));
      rollForm.appendChild(el('div', {class: 'actions'},
        K.button('Preview', function () {
          preview({fs: sel.value, target_pct: Number(target.value)}, out).then(function (p) { previewed = p; });
        }),
        K.button('Roll off now', function () {
          if (!previewed || !(previewed.steps || []).length) { out.appendChild(K.callout('warn', 'Preview first: the roll-off does what the preview shows.')); return; }
          if (!window.confirm('Delete ' + previewed.steps.length + ' day(s) of events as the preview shows, oldest first? This cannot be undone.')) return;
          api('/api/guard/rolloff', {body: {fs: sel.value, target_pct: Number(target.value)}}).then(function (a) {
            clear(out).appendChild(a.ok ? K.callout('ok', 'Started: ' + a.body.summary) : K.callout('error', (a.body && a.body.error) || 'The roll-off did not start.'));
          });
        }, {kind: 'danger'})));
      rollForm.appendChild(out);
      state.previewInto = function (body) { return preview(body, out).then(function (p) { previewed = null; return p; }); };
      state.fs = function () { return sel.value; };
    }

    function preview(req, out) {
      clear(out).appendChild(el('p', {class: 'muted', text: 'Previewing\u2026'}));
      return api('/api/guard/preview', {body: req}).then(function (a) {
        clear(out);
        var p = a.body && a.body.plan;
        if (!a.ok) { out.appendChild(K.callout('error', (a.body && a.body.error) || 'The preview failed.')); return null; }
        var steps = p.steps || [];
        var words = !steps.length ? 'Nothing can go.' : p.enough ? 'That makes enough room.' : 'Not enough room.';
        out.appendChild(K.callout(!steps.length ? 'warn' : p.enough ? 'ok' : 'warn', words + ' ' + a.body.summary));
        if (!steps.length) {
          (p.blocked || []).slice(0, 8).forEach(function (b) { out.appendChild(el('p', {class: 'muted', text: b})); });
          return p;
        }
        var largest = Math.max.apply(null, steps.map(function (s) { return s.bytes; }));
        out.appendChild(el('table', {class: 'table guard-plan'}, el('thead', null, el('tr', null,
          ['Day', 'What', 'Events deleted', 'Indexes that go', 'Kept', 'Frees'].map(function (h) { return el('th', {text: h}); }))),
        el('tbody', null, steps.map(function (s) {
          var goes = (s.indexes || []).filter(function (i) { return !i.keep; }).map(function (i) { return i.index + ' ' + O.fmt.num(i.rows); });
          var kept = (s.indexes || []).filter(function (i) { return i.keep; }).map(function (i) { return i.index + ' (' + i.why + ')'; });
          var bar = el('span', {class: 'guard-bar'});
          bar.style.width = (largest ? s.bytes / largest * 100 : 0).toFixed(0) + '%';
          return el('tr', null, el('td', {text: s.day}), el('td', {text: stepWhat(s)}), el('td', {text: O.fmt.num(s.rows)}),
            el('td', {text: goes.join(', ')}), el('td', {text: kept.join(', ')}), el('td', null, bytes(s.bytes), bar));
        }))));
        return p;
      });
    }

    function drawForm(s) {
      clear(formAt);
      var d = JSON.parse(JSON.stringify(s));
      function num(v, min, max) { return el('input', {type: 'number', min: min, max: max, value: String(v)}); }
      var f = {
        diskAction: K.choice([['halt', 'Hold new events back'], ['rolloff', 'Delete the oldest days']], d.disk_action),
        memAction: K.choice([['halt', 'Hold new events back'], ['shed', 'Stop the heaviest searches']], d.memory_action),
        dw: num(d.disk.warn, 10, 99), dc: num(d.disk.critical, 10, 99), dr: num(d.disk.resume, 10, 99),
        mw: num(d.memory.warn, 10, 99), mc: num(d.memory.critical, 10, 99), mr: num(d.memory.resume, 10, 99),
        early: num(d.early_minutes, 0, 1440), minDays: num(d.min_days, 1, 3650),
        perIndex: el('textarea', {rows: 3}), protect: el('input', {type: 'text'}), off: el('input', {type: 'checkbox'})
      };
      f.diskAction.id = 'guard-disk-action';
      f.memAction.id = 'guard-memory-action';
      var warnAt = el('p', {class: 'field-help error', role: 'status'});
      var msg = el('div', {id: 'guard-form-note', role: 'status'});
      function fill(v) {
        f.diskAction.value = v.disk_action; f.memAction.value = v.memory_action;
        f.dw.value = v.disk.warn; f.dc.value = v.disk.critical; f.dr.value = v.disk.resume;
        f.mw.value = v.memory.warn; f.mc.value = v.memory.critical; f.mr.value = v.memory.resume;
        f.early.value = v.early_minutes; f.minDays.value = v.min_days;
        f.perIndex.value = Object.keys(v.index_min_days || {}).map(function (k) { return k + '=' + v.index_min_days[k]; }).join('\n');
        f.protect.value = (v.protected || []).join(', ');
        f.off.checked = !!v.off;
      }
      fill(d);
      function draft() {
        var idx = {};
        f.perIndex.value.split(/[\n,]/).forEach(function (line) {
          var m = /^\s*([a-z0-9_-]+)\s*[=:]\s*(\d+)\s*$/.exec(line);
          if (m) idx[m[1]] = Number(m[2]);
        });
        return {
          off: f.off.checked, disk_action: f.diskAction.value, memory_action: f.memAction.value,
          disk: {warn: Number(f.dw.value), critical: Number(f.dc.value), resume: Number(f.dr.value)},
          memory: {warn: Number(f.mw.value), critical: Number(f.mc.value), resume: Number(f.mr.value)},
          early_minutes: Number(f.early.value), min_days: Number(f.minDays.value), index_min_days: idx,
          protected: f.protect.value.split(/[\s,]+/).filter(Boolean)
        };
      }
      function check() {
        var x = draft(), problems = [];
        [['disks', x.disk], ['memory', x.memory]].forEach(function (p) {
          if (p[1].warn >= p[1].critical) problems.push('The ' + p[0] + '\u2019 warning is not under critical.');
          if (p[1].resume > p[1].critical - 2) problems.push('The ' + p[0] + '\u2019 let-go point is less than 2 points under critical.');
        });
        warnAt.textContent = problems.join(' ');
      }
      formAt.addEventListener('input', check);
      formAt.appendChild(el('div', {class: 'form-grid'},
        K.field('At critical, disks', f.diskAction), K.field('At critical, memory', f.memAction),
        K.fieldset('Disks (percent used)', [K.field('Warn', f.dw), K.field('Act', f.dc), K.field('Let go', f.dr)]),
        K.fieldset('Memory (percent used)', [K.field('Warn', f.mw), K.field('Act', f.mc), K.field('Let go', f.mr)]),
        K.field('Forecast minutes', f.early, 'critical early when a disk is full within this many minutes; 0 is off'),
        K.field('Minimum days of every index', f.minDays),
        K.field('Longer minimums per index', f.perIndex, 'one index=days a line'),
        K.field('Never rolled off', f.protect, 'indexes, separated by blanks or commas; the platform\u2019s own indexes (' +
          (state.g.platform_indexes || []).join(', ') + ') go last unless listed'),
        el('label', {class: 'field'}, f.off, el('span', {text: 'Watch only: measure, do nothing at critical'}))));
      formAt.appendChild(warnAt);
      formAt.appendChild(el('div', {class: 'actions'},
        K.button('Save', function () {
          api('/api/guard/settings', {method: 'PUT', body: draft()}).then(function (a) {
            if (a.ok) {
              drawForm(a.body.settings);
              var n = document.getElementById('guard-form-note');
              if (n) n.appendChild(K.callout('ok', 'Saved: every node acts on it within seconds.'));
              poll();
            } else {
              clear(msg).appendChild(K.callout('error', (a.body && a.body.error) || 'The settings were not saved.'));
            }
          });
        }, {kind: 'primary'}),
        K.button('Preview a roll-off with these', function () {
          if (state.previewInto) state.previewInto({fs: state.fs(), settings: draft()});
        }),
        K.button('Back to the defaults', function () { fill(state.g.defaults); check(); }, {kind: 'plain'})));
      formAt.appendChild(msg);
    }

    function drawHistory(h) {
      clear(historyAt);
      var list = h.slice(0, 100);
      var bad = list.filter(function (e) { return e.event === 'halt' || e.event === 'rolloff-failed'; }).length;
      var chipText = !list.length ? 'Nothing yet' : bad ? bad + ' halted or failed' : 'No halts';
      var many = (state.g.nodes || []).length > 0;
      var shown = 8;
      var ol = el('ol', {class: 'guard-history-list'});
      function draw() {
        clear(ol);
        list.slice(0, shown).forEach(function (e) {
          var w = EVENTS[e.event] || [e.event, 'info'];
          ol.appendChild(el('li', null, el('time', {text: O.fmt.time(e.at)}), ' ', K.chip(w[1], w[0]), ' ',
            el('span', {text: e.detail || w[0]}), ' ',
            el('span', {class: 'muted', text: 'By ' + (e.by === 'system' || !e.by ? 'resource protection' : e.by) + (many ? ' on ' + e.node : '')})));
        });
      }
      draw();
      var more = list.length > shown ? K.button('More', function () { shown = list.length; draw(); more.remove(); }, {kind: 'plain'}) : null;
      historyAt.appendChild(K.section('History', [el('p', null, K.chip(bad ? 'error' : 'ok', chipText)), ol, more]));
    }

    poll(true);
  };
})();
