// The About page's support section: prepare a bundle and read every file of
// it, send it or a message as a support case, list the cases this host sent
// and follow each conversation. Also the shell's send call (postCase) and the
// small form of the top bar and the panic banner (openCase).
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;
  var SITE = 'https://support.orvanel.io';
  // The site a receipt's case page is on, which is the one to sign in at.
  function siteOf(url) {
    try { return url ? new URL(url).origin : SITE; } catch (e) { return SITE; }
  }
  var sentence = O.fmt.sentence;
  var H = {'X-Orvanel-Client': 'web'};
  var windows = [['1h', 'The last hour'], ['6h', 'The last 6 hours'], ['24h', 'The last 24 hours'], ['168h', 'The last 7 days']];
  var parts = [
    ['config', 'Configuration', "engine.env, install.json, ClickHouse's files, the units and the generated Vector configuration, every secret redacted"],
    ['stores', "The engine's stores", 'inputs, sourcetypes, roles, users, SSO, dashboards, retention, searches, mail, lookups and collectors, every secret redacted'],
    ['logs', 'Logs', "the services' journals and index=_internal for the window"],
    ['doctor', 'Doctor and the host', "doctor's report, the host facts, the versions, the backup status and ClickHouse's parts, errors and merges"]
  ];
  var states = {
    open: ['info', 'Open', 'Sent; the Orvanel team has not answered yet.'],
    answered: ['ok', 'Answered', 'The Orvanel team replied: open the case to read it and answer.'],
    waiting: ['info', 'Waiting on them', "You replied; the next word is the Orvanel team's."],
    closed: ['off', 'Closed', 'Settled. A reply opens it again.']
  };

  function allowed() { return O.can('services.control'); }
  function errorOf(a, dflt) { return (a && a.body && a.body.error) || dflt || 'failed'; }
  function zero(t) { return !t || /^0001-01-01/.test(t); }
  function caseHref(id) { return '#settings/about/case/' + encodeURIComponent(id); }
  function stateChip(s) {
    var st = states[s];
    if (!st) return el('span', {class: 'muted', text: 'Not reported yet'});
    var c = O.kit.chip(st[0], st[1]);
    c.title = st[2];
    return c;
  }

  // The send call: {ok, status, body}; onProgress(fraction) while the body
  // goes out, then onProgress(true) once it has left.
  function postCase(body, onProgress) {
    return new Promise(function (resolve) {
      var x = new XMLHttpRequest();
      x.open('POST', '/api/support/send');
      x.setRequestHeader('Content-Type', 'application/json');
      x.setRequestHeader('X-Orvanel-Client', 'web');
      if (onProgress) {
        x.upload.onprogress = function (ev) { if (ev.lengthComputable) onProgress(ev.loaded / ev.total); };
        x.upload.onload = function () { onProgress(true); };
      }
      x.onload = function () {
        var b;
        try { b = JSON.parse(x.responseText); } catch (e) { b = {error: x.statusText || 'failed'}; }
        // The shell's own call opens the sign-in dialog on a 401.
        if (x.status === 401) O.api('/api/auth/me');
        resolve({ok: x.status >= 200 && x.status < 300, status: x.status, body: b});
      };
      x.onerror = function () { resolve({ok: false, status: 0, body: {error: 'failed'}}); };
      x.send(JSON.stringify(body));
    });
  }

  function progressBar(size) {
    var bar = el('progress', {class: 'support-progress', max: '1', value: '0'});
    var label = el('span', {class: 'muted', text: size ? 'Sending ' + O.fmt.bytes(size) : 'Sending'});
    var box = el('div', {class: 'support-progress-box'}, bar, label);
    box.update = function (v) {
      if (v === true) {
        bar.removeAttribute('value');
        label.textContent = 'The support site is taking it in';
      } else bar.value = v;
    };
    return box;
  }

  function outcome(a) {
    var b = a.body || {};
    if (!a.ok && !(a.status === 409 && b.id)) {
      return el('div', {class: 'callout state-error support-outcome', role: 'alert'},
        el('strong', {text: 'Not sent. '}), el('span', {text: errorOf(a)}));
    }
    var upload = a.status === 409;
    var panel = el('div', {class: 'support-outcome ' + (upload ? 'support-amber' : 'support-green'), role: 'status'},
      el('p', null, 'Case ', el('a', {href: b.url || SITE + '/account/support', target: '_blank', rel: 'noopener', text: b.id}), ' opened.'),
      el('p', {class: 'muted', text: 'Keep the case id: the maintainers use it to find your case.'}));
    if (upload) {
      panel.appendChild(el('p', {class: 'callout state-warn'}, el('strong', {text: 'The bundle did not reach it. '}),
        'The case is open without one: ' + errorOf(a) + '. Prepare and send again, or answer on the case\'s page.'));
    }
    panel.appendChild(el('p', null, "We'll answer here: you'll see replies in your inbox, and in ",
      el('a', {href: caseHref(b.id), text: 'the conversation'}), ', where you can answer.'));
    if (b.claim) {
      panel.appendChild(el('p', null, 'Claim code ', el('code', {class: 'support-claim', text: b.claim}),
        ': sign in at ' + siteOf(b.url) + '/account/support/claim and enter it to see the case on your account\'s support page too.'));
    }
    panel.appendChild(el('div', {class: 'actions'},
      O.kit.button('Open the conversation', function () { location.hash = caseHref(b.id); }),
      b.url ? el('a', {class: 'btn', href: b.url, target: '_blank', rel: 'noopener', text: 'Open on the support site'}) : null));
    return panel;
  }

  function checkedLine(conv, server) {
    conv = conv || {};
    var n = Math.max(1, Math.round((conv.poll_seconds || 600) / 60));
    var words = [conv.synced_at ? 'last checked for replies ' + O.fmt.time(conv.synced_at) : '',
      'while a case is open the engine checks every ' + (n === 1 ? 'minute' : n + ' minutes'),
      server ? 'cases go to ' + server : ''].filter(Boolean).map(sentence).join(' ');
    return el('p', {class: 'muted support-checked', text: words});
  }

  function syncButton(after) {
    var note = el('span', {class: 'muted'});
    var b = O.kit.button('Check for replies', function () {
      b.disabled = true;
      O.api('/api/support/sync', {body: {}}).then(function (a) {
        b.disabled = false;
        if (a.ok) { note.textContent = 'Checked just now.'; after(a.body); return; }
        var e = errorOf(a, 'the check failed');
        note.textContent = e.charAt(0).toUpperCase() + e.slice(1) + '.';
      });
    });
    return el('span', {class: 'support-sync'}, b, note);
  }

  function lastWord(r) {
    var reps = r.replies || [];
    if (!reps.length) return '';
    var last = reps[reps.length - 1];
    return (last.name || (last.author === 'staff' ? 'Orvanel team' : 'You')) + ', ' + O.fmt.time(last.at);
  }

  function drawCases(box) {
    O.clear(box);
    box.appendChild(el('p', {text: 'Loading...'}));
    O.api('/api/support/cases').then(function (a) {
      O.clear(box);
      if (!a.ok) { box.appendChild(O.failLine(a)); return; }
      var v = a.body || {};
      var conv = v.conversation || {};
      box.appendChild(syncButton(function () { drawCases(box); }));
      if (conv.error) box.appendChild(O.kit.callout('warn', 'The last check for replies failed: ' + conv.error));
      var rows = v.cases || [];
      if (!rows.length) {
        box.appendChild(O.kit.emptyState('No case sent from this host', 'A message or a bundle sent above shows here, and its replies with it.'));
      } else {
        var tbody = el('tbody', null, rows.map(function (r) {
          var tr = el('tr', {tabindex: '0', class: 'support-row'},
            el('td', null, el('a', {href: caseHref(r.id), text: r.id})), el('td', {text: r.subject || ''}),
            el('td', null, stateChip(r.state)), el('td', {text: String((r.replies || []).length)}),
            el('td', {text: lastWord(r)}), el('td', {text: zero(r.at) ? '' : O.fmt.time(r.at)}),
            el('td', {text: r.actor || ''}), el('td', null, r.claim ? el('code', {text: r.claim}) : null));
          tr.addEventListener('click', function (ev) { if (!ev.target.closest('a')) location.hash = caseHref(r.id); });
          tr.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') location.hash = caseHref(r.id); });
          return tr;
        }));
        box.appendChild(el('table', {class: 'table support-cases'}, el('thead', null, el('tr', null,
          ['Case', 'Subject', 'State', 'Replies', 'Last word', 'Sent', 'By', 'Claim code'].map(function (h) {
            return el('th', {text: h});
          }))), tbody));
        var claimed = rows.filter(function (r) { return r.claim; })[0];
        if (claimed) {
          box.appendChild(el('p', {class: 'muted', text: 'This host follows each case by its claim code; claim a case at ' +
            siteOf(claimed.url) + '/account/support/claim to see it on your account.'}));
        }
      }
      box.appendChild(checkedLine(conv, v.server));
    });
  }

  function today() { return new Date().toISOString().slice(0, 10); }

  function diagnosticsForm(out, refresh) {
    var token = null, size = 0;
    var subject = el('input', {type: 'text', maxlength: '200', name: 'subject', value: 'Diagnostics ' + today()});
    var since = el('select', {name: 'since'}, windows.map(function (w) {
      return el('option', {value: w[0], text: w[1], selected: w[0] === '24h'});
    }));
    var boxes = parts.map(function (p) {
      var c = el('input', {type: 'checkbox', name: 'part', value: p[0], checked: true});
      return {part: p[0], box: c, row: el('label', {class: 'support-part'}, c, ' ', el('strong', {text: p[1]}), el('span', {class: 'muted', text: ' ' + p[2]}))};
    });
    var text = el('textarea', {name: 'text', maxlength: '20000', rows: '5'});
    var manifest = el('div', {class: 'support-manifest'});
    var fileView = el('div', {class: 'support-file', hidden: true});
    var note = el('p', {class: 'form-note', role: 'status'});
    var progress = el('div');
    var prepare = O.kit.button('Prepare', doPrepare);
    var send = O.kit.button('Send', doSend, {kind: 'primary', disabled: true});

    function drop() { token = null; size = 0; send.disabled = true; }
    function changed() {
      if (!token) return;
      drop();
      O.clear(manifest);
      manifest.appendChild(el('p', {text: 'The window or the parts changed: prepare the bundle again.'}));
      fileView.hidden = true;
    }
    since.addEventListener('change', changed);
    boxes.forEach(function (b) { b.box.addEventListener('change', changed); });

    function openFile(name) {
      fileView.hidden = false;
      O.clear(fileView);
      fileView.appendChild(el('p', {text: name + ' loading'}));
      fetch('/api/support/bundle/' + token + '/file?name=' + encodeURIComponent(name), {headers: H, credentials: 'same-origin'})
        .then(function (r) { return r.text().then(function (t) { return {ok: r.ok, text: t}; }); })
        .then(function (r) {
          O.clear(fileView);
          var shown = r.text;
          if (!r.ok) { try { shown = JSON.parse(r.text).error || r.text; } catch (e) { /* raw */ } }
          fileView.appendChild(el('div', {class: 'support-file-head'}, el('strong', {text: r.ok ? name + ', as it goes out' : name}),
            O.kit.button('Close', function () { fileView.hidden = true; })));
          fileView.appendChild(el('pre', {class: r.ok ? 'support-file-text' : 'fail-line', text: shown}));
        });
    }

    function doPrepare() {
      var chosen = boxes.filter(function (b) { return b.box.checked; }).map(function (b) { return b.part; });
      if (!chosen.length) { note.textContent = 'Choose at least one part.'; return; }
      note.textContent = '';
      prepare.textContent = 'Preparing';
      prepare.disabled = true;
      O.clear(manifest);
      fileView.hidden = true;
      manifest.appendChild(el('p', {text: "Building the bundle: doctor's checks, the journals and the ClickHouse queries take a few seconds."}));
      var label = windows.filter(function (w) { return w[0] === since.value; })[0][1];
      O.api('/api/support/prepare', {body: {since: since.value, parts: chosen}}).then(function (a) {
        prepare.textContent = 'Prepare again';
        prepare.disabled = false;
        O.clear(manifest);
        if (!a.ok) { drop(); manifest.appendChild(el('p', {class: 'fail-line', role: 'alert', text: errorOf(a)})); return; }
        var m = a.body.manifest || {};
        token = a.body.token;
        size = m.bytes || 0;
        send.disabled = false;
        var files = m.files || [];
        // The files' own sizes, as listed below; the upload is the compressed archive.
        var read = files.reduce(function (t, f) { return t + (f.size || 0); }, 0);
        manifest.appendChild(el('p', {text: 'Ready to send: ' + files.length + (files.length === 1 ? ' file, ' : ' files, ') + O.fmt.bytes(read) +
          (size ? ' (' + O.fmt.bytes(size) + ' compressed)' : '') + ', ' +
          label.toLowerCase() + '. Kept here for an hour, then removed unless sent. Open any file to read it as it goes out.'}));
        manifest.appendChild(el('table', {class: 'table support-files'}, el('thead', null, el('tr', null, el('th', {text: 'File'}), el('th', {text: 'Size'}))),
          el('tbody', null, files.map(function (f) {
            return el('tr', null, el('td', null, el('button', {type: 'button', class: 'btn-plain support-open', text: f.name,
              onclick: function () { openFile(f.name); }})), el('td', {text: O.fmt.bytes(f.size)}));
          }))));
        if ((m.missing || []).length) {
          manifest.appendChild(el('details', null, el('summary', {text: 'Not included (' + m.missing.length + ')'}),
            el('ul', null, m.missing.map(function (x) { return el('li', {text: x}); }))));
        }
        manifest.appendChild(el('p', {class: 'muted', text: [sentence(m.redaction),
          (m.excluded || []).length ? sentence('never in a bundle: ' + m.excluded.join(', ')) : ''].filter(Boolean).join(' ')}));
      });
    }

    function doSend() {
      if (!token) { note.textContent = 'Prepare the bundle first, so you can see what goes out.'; return; }
      if (!subject.value.trim()) { note.textContent = 'A subject is needed.'; return; }
      if (!text.value.trim()) { note.textContent = 'Say what the maintainers should look at.'; return; }
      note.textContent = '';
      prepare.disabled = send.disabled = true;
      var bar = progressBar(size);
      O.clear(progress);
      progress.appendChild(bar);
      postCase({token: token, kind: 'bundle', subject: subject.value.trim(), text: text.value}, bar.update).then(function (a) {
        O.clear(progress);
        O.clear(out);
        out.appendChild(outcome(a));
        prepare.disabled = false;
        if (a.ok) {
          drop();
          O.clear(manifest);
          fileView.hidden = true;
          text.value = '';
          prepare.textContent = 'Prepare';
          refresh();
        } else if (a.status === 404) {
          drop();
          note.textContent = 'The bundle expired; prepare it again.';
        } else {
          send.disabled = false;
          if (a.status === 409) refresh();
        }
      });
    }

    return el('div', {class: 'form support-form'},
      O.kit.field('Subject', subject),
      el('label', null, 'Logs from ', since, O.kit.tip("How far back the logs and the engine's own log (index=_internal) in the bundle go.")),
      O.kit.fieldset('What goes in the bundle', boxes.map(function (b) { return b.row; })),
      O.kit.field('Description', text, 'Required. The maintainers read this first.'),
      el('div', {class: 'actions'}, prepare, send), note, progress, manifest, fileView);
  }

  function messageForm(out, refresh) {
    var subject = el('input', {type: 'text', maxlength: '200', name: 'subject'});
    var text = el('textarea', {name: 'text', maxlength: '20000', rows: '5'});
    var note = el('p', {class: 'form-note', role: 'status'});
    var progress = el('div');
    var send = O.kit.button('Send', function () {
      if (!subject.value.trim() || !text.value.trim()) { note.textContent = 'A subject and a message are needed.'; return; }
      note.textContent = '';
      send.disabled = true;
      var bar = progressBar(0);
      progress.appendChild(bar);
      postCase({kind: 'message', subject: subject.value.trim(), text: text.value}, bar.update).then(function (a) {
        O.clear(progress);
        send.disabled = false;
        O.clear(out);
        out.appendChild(outcome(a));
        if (a.ok) { subject.value = text.value = ''; refresh(); }
      });
    }, {kind: 'primary'});
    return el('div', {class: 'form support-form'}, O.kit.field('Subject', subject), O.kit.field('Message', text),
      el('div', {class: 'actions'}, send), note, progress);
  }

  function drawSection(container) {
    if (!allowed()) return;
    var out = el('div', {class: 'support-out'});
    var cases = el('div', {class: 'support-list'});
    var refresh = function () { drawCases(cases); };
    var forms = {bundle: diagnosticsForm(out, refresh), message: messageForm(out, refresh)};
    var holder = el('div', null, forms.bundle);
    var hint = el('p', {class: 'muted', text: 'For a problem: you see every file before it goes.'});
    var pick = O.kit.segmented([['bundle', 'Diagnostics and a description'], ['message', 'A message']], 'bundle', function (v) {
      O.clear(holder);
      O.clear(out);
      holder.appendChild(forms[v]);
      hint.textContent = v === 'bundle' ? 'For a problem: you see every file before it goes.' : 'A question, a request, a note. Nothing else is sent.';
    });
    var area = el('div', {class: 'support-about'});
    container.appendChild(area);
    area.appendChild(O.kit.section('Get help from the maintainers', [
      el('p', null, 'Each message becomes a support case with its own id; the replies come back here.',
        O.kit.tip('Replies arrive in the inbox and under the cases list. Claim a case at ' + SITE + '/account/support/claim to see it on your account too.')),
      el('ol', {class: 'support-steps'},
        el('li', {text: 'Write it here. Nothing leaves the host before you click Send.'}),
        el('li', {text: 'Send. The case gets a claim code, which this host keeps to follow it.'}),
        el('li', {text: 'Read the reply here. Replies land in the inbox and under the cases list.'})),
      el('div', {class: 'support-pick'}, el('span', {text: 'What to send '}), pick, hint),
      holder, out]));
    area.appendChild(O.kit.section('Cases this host sent', [
      el('p', {class: 'muted', text: 'Open a case to read the conversation and answer it. While a case is open the engine checks for replies every few minutes.'}),
      cases]));
    refresh();
  }

  function drawCase(body, id) {
    if (!allowed()) return false;
    var typed = '';
    var wrap = el('div', {class: 'support-case'}, el('p', {text: 'Loading the conversation...'}));
    body.appendChild(wrap);
    function render(v) {
      O.clear(wrap);
      wrap.appendChild(el('nav', {class: 'trail'}, el('a', {href: '#settings/about', text: 'About'}), ' › ', el('span', {text: id})));
      var c = (v.cases || []).filter(function (x) { return x.id === id; })[0];
      if (!c) {
        wrap.appendChild(el('h1', {text: 'No case ' + id + ' on this host'}));
        wrap.appendChild(el('p', {text: 'It was not sent from here, or it was closed long ago. Cases this host sent are listed under About.'}));
        wrap.appendChild(O.kit.button('Back to About', function () { location.hash = '#settings/about'; }));
        return;
      }
      wrap.appendChild(el('header', {class: 'page-header'}, el('div', null, el('h1', {text: c.subject || c.id}),
        el('p', {class: 'muted'}, c.id, ' ', stateChip(c.state), c.updated_at ? ' updated ' + O.fmt.time(c.updated_at) : '',
          c.claim ? ' claim code ' + c.claim : '')),
        el('div', {class: 'actions'}, syncButton(render),
          c.url ? el('a', {class: 'btn', href: c.url, target: '_blank', rel: 'noopener', text: 'Open on the support site'}) : null)));
      var conv = v.conversation || {};
      if (conv.error) wrap.appendChild(O.kit.callout('warn', 'The last check for replies failed: ' + conv.error));
      var thread = el('div', {class: 'support-thread'});
      var opened = (c.subject || '(no subject)') + ((c.parts || []).length ? ', with a bundle (' + c.parts.join(', ') + ')' : '') +
        '. The full text is on the support site.';
      thread.appendChild(el('div', {class: 'bubble mine'}, el('p', {class: 'muted', text: (c.actor || 'This host') + ' · opened the case' +
        (zero(c.at) ? '' : ' ' + O.fmt.time(c.at))}), el('p', {text: opened})));
      (c.replies || []).forEach(function (r) {
        var staff = r.author === 'staff';
        thread.appendChild(el('div', {class: 'bubble ' + (staff ? 'theirs' : 'mine')},
          el('p', {class: 'muted', title: r.at, text: (r.name || (staff ? 'Orvanel team' : 'You')) + (staff ? ' · Orvanel team ' : ' · this host ') + O.fmt.time(r.at)}),
          el('p', {class: 'bubble-text', text: r.text})));
      });
      if (!(c.replies || []).length) thread.appendChild(el('p', {class: 'muted', text: "No reply yet. The Orvanel team answers here; you'll see it in your inbox too."}));
      wrap.appendChild(thread);
      var box = el('textarea', {maxlength: '20000', rows: '4', placeholder: c.state === 'closed' ? 'The case is closed; a reply opens it again.' : 'Your reply. Ctrl+Enter sends it.'});
      box.value = typed;
      box.addEventListener('input', function () { typed = box.value; });
      var note = el('p', {class: 'form-note', role: 'status'});
      function reply() {
        if (!box.value.trim()) { note.textContent = 'Write a reply first.'; return; }
        O.api('/api/support/cases/' + encodeURIComponent(id) + '/reply', {body: {text: box.value.trim()}}).then(function (a) {
          if (!a.ok) { note.textContent = 'Not sent. ' + errorOf(a); return; }
          typed = '';
          load();
        });
      }
      box.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); reply(); } });
      var me = O.me || {};
      wrap.appendChild(el('div', {class: 'form'}, box, el('div', {class: 'actions'}, O.kit.button('Send', reply, {kind: 'primary'}),
        el('span', {class: 'muted', text: 'Sent as ' + (me.name || '') + ' through ' + siteOf(c.url) + '.'})), note));
      wrap.appendChild(checkedLine(conv));
    }
    function load() {
      O.api('/api/support/cases').then(function (a) {
        if (!a.ok) { O.clear(wrap); wrap.appendChild(O.failLine(a)); return; }
        render(a.body || {});
      });
    }
    load();
    return true;
  }

  // The top bar's and the panic banner's form: a 24-hour bundle of every
  // part unless unticked.
  function openCase(text) {
    if (!allowed()) return;
    var bug = !!text;
    var subject = el('input', {type: 'text', maxlength: '200', name: 'subject', value: bug ? 'A bug in the engine' : ''});
    var area = el('textarea', {name: 'text', maxlength: '20000', rows: '8'});
    area.value = text || '';
    var withBundle = el('input', {type: 'checkbox', name: 'bundle', checked: true});
    var note = el('p', {class: 'form-note', role: 'status'});
    var out = el('div');
    var go = O.kit.button('Send', function () {
      if (!subject.value.trim() || !area.value.trim()) { note.textContent = 'A subject and a message are needed.'; return; }
      go.disabled = true;
      note.textContent = withBundle.checked ? 'Building the bundle...' : '';
      var first = withBundle.checked
        ? O.api('/api/support/prepare', {body: {since: '24h', parts: parts.map(function (p) { return p[0]; })}})
        : Promise.resolve(null);
      first.then(function (p) {
        if (p && !p.ok) { go.disabled = false; note.textContent = 'Not sent. ' + errorOf(p); return null; }
        note.textContent = '';
        var body = {kind: p ? (bug ? 'bug' : 'bundle') : 'message', subject: subject.value.trim(), text: area.value};
        if (p) body.token = p.body.token;
        return postCase(body).then(function (a) {
          go.disabled = false;
          O.clear(out);
          out.appendChild(outcome(a));
        });
      });
    }, {kind: 'primary'});
    O.kit.dialog({title: bug ? 'Send the bug to the maintainers' : 'Report a problem', body: el('div', {class: 'form support-dialog'},
      O.kit.field('Subject', subject), O.kit.field('What happened', area),
      el('label', null, withBundle, ' With a diagnostic bundle of the last 24 hours (every secret redacted)'),
      el('div', {class: 'actions'}, go), note, out)});
  }

  O.aboutSections.push({draw: drawSection, caseView: drawCase});
  window.OrvanelApp.postCase = postCase;
  window.OrvanelApp.openCase = openCase;
})();
