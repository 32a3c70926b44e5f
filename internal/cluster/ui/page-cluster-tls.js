// The Cluster page's Encryption section: where the cluster's own traffic
// stands, each node's TLS level and this node's certificates; for an account
// that runs operations, the next step or the step back (a preview first, then
// the step's name typed), the certificate rotation and the commands that
// carry a witness's certificate file. Every change is an operations job that
// runs `orvanel cluster tls`; the section calls no cluster route of its own.
//
//   window.OrvanelClusterTLS.render(sectionElement, report, {canRun: true});
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, K = O.kit;

  var STAGES = {
    plain: 'Plain: the Keepers\' client and Raft traffic is not encrypted, and no node asks the others for a certificate. ClickHouse\'s own ports between the nodes are TLS.',
    certs: 'Certificates in place: every node has one with the client purpose and presents it; the Keepers\' traffic is not encrypted yet.',
    keeper: 'Raft over TLS: the Keepers speak TLS to each other; their clients still use the plain port.',
    clients: 'Encrypted: the Keepers\' client and Raft traffic is TLS. The nodes do not ask for certificates yet.',
    strict: 'Encrypted and authenticated: every node asks for a certificate from the cluster\'s CA.'
  };
  var TITLES = {
    certs: 'Step 1 of 4, certificates', keeper: 'Step 2 of 4, Keeper over TLS',
    clients: 'Step 3 of 4, the Keeper clients on TLS', strict: 'Step 4 of 4, certificates required',
    'strict-off': 'Back from step 4', 'clients-off': 'Back from step 3', 'keeper-off': 'Back from step 2',
    'certs-off': 'Back from step 1'
  };
  // A runner renews its step record while it works: a record not renewed for
  // this long belongs to a run that died.
  var STOPPED_AFTER_MS = 3 * 60 * 1000;

  function has(node, role) { return (node.roles || []).indexOf(role) >= 0; }
  function set(t) { return !!t && String(t).indexOf('0001') !== 0; }
  function day(t) { return String(t || '').slice(0, 10); }
  function quoted(s) { return JSON.stringify(String(s)); }

  function stopped(step, now) {
    var heard = set(step.renewed) ? step.renewed : step.started;
    var at = Date.parse(heard);
    return !isNaN(at) && now - at > STOPPED_AFTER_MS ? heard : '';
  }

  // What a redraw depends on; a refresh that changes none of it leaves a
  // preview or a half-typed name alone.
  function drawKey(report, now) {
    var t = report.tls, step = t.step;
    return JSON.stringify([report.id, t.stage, !!t.mixed, step ? step.name : '', step ? !!stopped(step, now) : false,
      (report.nodes || []).map(function (n) { return n.tls || 0; })]);
  }

  function badge(t) {
    if (t.authenticated) return K.chip('ok', 'authenticated');
    return K.chip('warn', t.encrypted ? 'encrypted' : 'plain text');
  }

  function stepNotice(step, report, now) {
    var heard = stopped(step, now);
    if (heard) {
      return K.callout('warn', 'Step ' + quoted(step.name) + ' stopped part way on ' + (step.by || '') + ' (last heard ' +
        O.fmt.time(heard) + '): the next step or the step back goes on from there.');
    }
    var text = 'Step ' + quoted(step.name) + ' runs on ' + (step.by || '') + ' since ' + O.fmt.time(step.started);
    if (set(step.at)) text += '; the flip is at ' + O.fmt.time(step.at) + ' (' + (step.batch || []).join(', ') + ')';
    return K.callout('info', text + '.');
  }

  function nodeTable(report) {
    return el('table', {class: 'grid tls-nodes'},
      el('thead', null, el('tr', null, ['node', 'roles', 'TLS'].map(function (c) { return el('th', {scope: 'col', text: c}); }))),
      el('tbody', null, (report.nodes || []).map(function (n) {
        return el('tr', {'data-node': n.name},
          el('td', {text: n.name + (n.this ? ' (this node)' : '')}), el('td', {text: (n.roles || []).join(', ')}),
          el('td', {text: n.tls_name || 'plain'}));
      })));
  }

  function certLine(t) {
    var certs = t.certs || [];
    if (!certs.length) return null;
    var text = 'This node\'s certificates: ' + certs.map(function (c) {
      if (c.error) return c.what + ': ' + c.error;
      return c.what + ' until ' + day(c.not_after) + (c.client ? '' : ' (server purpose alone)');
    }).join('; ');
    if (set(t.rotated)) text += '; last rotated ' + day(t.rotated);
    return el('p', {class: 'muted tls-certs', text: text});
  }

  function witnessCommands(names) {
    return el('div', {class: 'tls-witnesses'}, names.map(function (n) {
      var file = '/root/tls-' + n + '.json';
      return el('div', {class: 'tls-witness', 'data-witness': n},
        el('p', {text: 'The witness ' + n + ' has no CA key: its certificate is in ' + file + ' on this node (root\'s alone; ' +
          'it holds the key). Copy it there and install it, then run the next step:'}),
        O.ops.copyBlock('scp ' + file + ' root@<' + n + '\'s address>:/root/'),
        O.ops.copyBlock('sudo orvanel cluster tls install --bundle ' + file));
    }));
  }

  function parseOut(job) {
    try { return JSON.parse(job.stdout || ''); } catch (e) { return null; }
  }

  function phaseWords(p) {
    return (p.says || '') + ' (' + (p.flip ? 'restart together: the flip' : p.restart ? 'restart' : 'reload') + ')';
  }

  function planDrawing(plan) {
    var box = el('div', {class: 'tls-plan'}, el('h3', {class: 'tls-plan-title', text: TITLES[plan.step] || plan.step}));
    var refusals = plan.refusals || [];
    if (refusals.length) {
      box.appendChild(el('div', {class: 'callout state-error tls-refusals', role: 'alert'}, K.icon('error'), el('div', null,
        el('strong', {text: 'Refused. Nothing will change until this is dealt with:'}),
        el('ul', null, refusals.map(function (r) {
          return el('li', null, el('span', {text: r.why}), el('br'), el('span', {class: 'muted', text: 'First: ' + r.first}));
        })))));
    }
    (plan.says || []).forEach(function (s) { box.appendChild(el('p', {text: s})); });
    if ((plan.phases || []).length) {
      box.appendChild(el('h4', {text: 'In order'}));
      box.appendChild(el('ol', null, plan.phases.map(function (p) { return el('li', {text: phaseWords(p)}); })));
    }
    if (plan.pause) box.appendChild(el('p', {text: 'Writes may pause: ' + plan.pause}));
    if ((plan.warnings || []).length) {
      box.appendChild(el('h4', {text: 'Warnings'}));
      box.appendChild(el('ul', null, plan.warnings.map(function (w) { return el('li', {text: w}); })));
    }
    if ((plan.bundles || []).length) {
      box.appendChild(el('p', {text: 'Witnesses without a certificate: ' + plan.bundles.join(', ') +
        '. The step writes each a file on this node to copy there and install.'}));
    }
    return box;
  }

  function confirmation(work, report, plan, way) {
    var after = el('div', {class: 'tls-run'});
    var c = K.typeToConfirm(plan.step, 'Run ' + plan.step, function (typed, go) {
      go.disabled = true;
      c.input.disabled = true;
      O.ops.run(after, 'cluster-tls-' + way, {step: plan.step, confirm: typed}).then(function (job) {
        if (job && job.state === 'done' && (plan.bundles || []).length) after.appendChild(witnessCommands(plan.bundles));
      });
    }, {trim: true, label: 'The step\'s name', placeholder: plan.step, kind: 'danger'});
    c.button.setAttribute('data-op', 'cluster-tls-' + way);
    work.appendChild(el('div', {class: 'tls-confirm'},
      el('p', null, 'It runs as a job on ' + (report.this || 'this node') + ', the node you are signed in to: leave the page ' +
        'and come back to follow it in Recent steps. To go ahead, type the step\'s name, ', el('strong', {text: plan.step}), '.'),
      c.root, after));
  }

  function preview(work, report, way) {
    clear(work);
    var step = el('div', {class: 'tls-preview', 'data-way': way},
      el('p', {class: 'muted', text: 'Working out the step: every node, Keeper and replica is asked now; nothing changes.'}));
    var jobBox = el('div');
    step.appendChild(jobBox);
    work.appendChild(step);
    O.ops.run(jobBox, 'cluster-tls-' + way + '-check').then(function (job) {
      if (!job) return;
      var out = parseOut(job);
      var plan = out && Array.isArray(out.plans) ? out.plans[0] : null;
      if (!plan || !plan.step) {
        var why = (out && out.error) || job.error || (plan ? 'nothing to do' : 'the preview did not run');
        step.insertBefore(K.callout('error', why), jobBox);
        return;
      }
      clear(step);
      step.appendChild(planDrawing(plan));
      var fold = el('details', {class: 'tls-preview-job'}, el('summary', {text: 'The preview\'s job'}));
      fold.appendChild(jobBox);
      step.appendChild(fold);
      if ((plan.refusals || []).length) return;
      confirmation(step, report, plan, way);
    });
  }

  function rotation(work, report) {
    clear(work);
    var after = el('div', {class: 'tls-run'});
    var go = K.button('Rotate now', function () {
      go.disabled = true;
      O.ops.run(after, 'cluster-tls-rotate').then(function (job) {
        if (!job || job.state !== 'done') return;
        var names = (report.nodes || []).filter(function (n) {
          return has(n, 'witness') && !has(n, 'engine') && (n.tls || 0) > 0;
        }).map(function (n) { return n.name; });
        if (names.length) after.appendChild(witnessCommands(names));
      });
    }, {kind: 'primary'});
    go.setAttribute('data-op', 'cluster-tls-rotate');
    work.appendChild(el('div', {class: 'tls-rotate'},
      el('p', {text: 'Every data and ingest node issues itself new certificates from the cluster\'s CA; ClickHouse reloads ' +
        'them and nothing restarts. Each witness gets a new certificate file to install there.'}),
      el('div', {class: 'actions'}, go), after));
  }

  function draw(section, report, opts, now) {
    var t = report.tls;
    section.appendChild(el('h2', {text: 'Encryption'}));
    section.appendChild(el('div', {class: 'tls-stage'}, badge(t), ' ', el('span', {text: STAGES[t.stage] || t.stage}),
      t.mixed ? el('span', {class: 'muted', text: ' A step is under way or stopped part way: the next step or the step back goes on from there.'}) : null));
    if (t.step) section.appendChild(stepNotice(t.step, report, now));
    section.appendChild(nodeTable(report));
    var certs = certLine(t);
    if (certs) section.appendChild(certs);
    if (!opts.canRun || !O.ops) return;
    var work = el('div', {class: 'tls-work'});
    var buttons = [];
    if (t.next) {
      buttons.push(K.button('Next step: preview', function () { preview(work, report, 'enable'); }, {kind: 'primary'}));
    }
    if (t.back) buttons.push(K.button('Step back: preview', function () { preview(work, report, 'disable'); }));
    if (t.stage !== 'plain' || t.mixed) buttons.push(K.button('Rotate certificates', function () { rotation(work, report); }));
    section.appendChild(el('div', {class: 'actions tls-actions'}, buttons));
    section.appendChild(el('p', {class: 'muted', text: 'Each step says what it restarts and how long writes may pause before it ' +
      'runs. It checks every node and the quorum first, refuses while a node is down, and undoes itself if the quorum or ' +
      'writes do not come back. Nothing changes on an upgrade: the steps run only from here or from `orvanel cluster tls`.'}));
    section.appendChild(work);
  }

  // What was drawn last, with its key. The page may hand in a new element on
  // each refresh: an unchanged key moves the drawn body there, with a preview,
  // a half-typed name or a running job in it.
  var last = null;
  window.addEventListener('hashchange', function () { if (!/^#cluster(\/|$)/.test(location.hash)) last = null; });

  // The section's one entry point, called on every refresh of the page.
  function render(section, report, opts) {
    if (!section) return;
    section.classList.add('cluster-tls');
    if (!report || !report.tls) {
      clear(section);
      last = null;
      return;
    }
    var now = Date.now();
    var key = drawKey(report, now);
    if (!last || last.key !== key) {
      var body = el('div', {class: 'tls-body'});
      draw(body, report, opts || {}, now);
      last = {key: key, body: body};
    }
    if (last.body.parentNode !== section) {
      clear(section);
      section.appendChild(last.body);
    }
  }

  window.OrvanelClusterTLS = {render: render};
})();
