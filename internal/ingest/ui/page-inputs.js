// The Inputs page: what is coming in, one card per input, a hec input's
// collector tokens, the review and apply of Vector's configuration, and the
// guided Add data flow that creates, edits and watches an input. Every text
// from the engine is set as text; a token's secret lives only in the view
// that shows it once.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var NAME = /^[a-z0-9][a-z0-9_-]{0,62}$/;
  var INDEX = /^[a-z0-9_][a-z0-9_-]{0,62}$/;
  var UNIT = /^[A-Za-z0-9:_.@\\-]{1,255}$/;
  var OWN_FIELDS = ['listen', 'group', 'events_1h', 'events_24h', 'hourly', 'newest', 'counted_by', 'errors_1h',
    'last_error', 'listen_error'];
  var WORDS = {ok: 'Receiving', warn: 'Quiet', off: 'Off', error: 'Errors'};

  var KINDS = [
    {id: 'syslog', label: 'Syslog', defaults: {port: 514, protocol: 'udp', sourcetype: 'syslog'},
      line: 'Network devices, firewalls and servers that send syslog.',
      about: 'Listens for syslog messages over UDP or TCP, as routers, firewalls, switches and most servers send them.',
      words: 'syslog rsyslog router firewall switch network device cisco fortinet palo alto'},
    {id: 'file', label: 'Files', defaults: {}, line: 'Log files on this host, read as they grow.',
      about: 'Reads files on this host that match a path pattern, line by line as they grow.',
      words: 'file files log tail nginx apache path folder'},
    {id: 'hec', label: 'HTTP Event Collector', defaults: {port: 8088},
      line: 'Events posted as JSON with a token, by apps, scripts and shippers.',
      about: 'Takes events that applications, scripts and log shippers post as JSON, each sender with a token.',
      words: 'hec http event collector token json api app script shipper'},
    {id: 'connector', label: 'Connectors', defaults: {settings: {}, secrets: {}},
      line: 'Cloud services and apps polled through their APIs.',
      about: 'Polls a cloud service or an application through its API, with a connector from an installed app.',
      words: 'connector cloud api app poll saas'},
    {id: 'journald', label: 'Journal', defaults: {sourcetype: 'journald'}, line: "This host's systemd journal.",
      about: "Reads this host's systemd journal: every unit, or the units you name.",
      words: 'journal journald systemd unit service'},
    {id: 'tcp', label: 'TCP', defaults: {port: 5515}, line: 'Lines of text or JSON over a TCP connection.',
      about: 'Listens on a TCP port for lines of text or JSON, one event a line.',
      words: 'tcp lines socket netcat stream'},
    {id: 'udp', label: 'UDP', defaults: {port: 5516}, line: 'Packets of text or JSON over UDP.',
      about: 'Listens on a UDP port; every packet is an event.', words: 'udp packets datagram'},
    {id: 'http', label: 'HTTP', defaults: {port: 8089}, line: 'A plain HTTP endpoint that takes POSTs.',
      about: 'Takes HTTP POSTs on a port and path; the body is the event, or one a line.',
      words: 'http post webhook endpoint rest'}
  ];
  var KIND = {};
  KINDS.forEach(function (k, i) { k.order = i; KIND[k.id] = k; });
  var USUAL = {
    syslog: ['syslog', 'linux_secure', 'cisco:asa', 'cisco:ios', 'fortinet:fortigate', 'paloalto:firewall', 'pfsense:filterlog', 'unifi', 'vmware:esxi'],
    file: ['nginx:access', 'nginx:error', 'apache:access', 'apache:error', 'linux_secure', 'auditd', 'docker:json', 'kubernetes:container', 'java:log4j', 'python:logging', 'json'],
    hec: ['json', 'node:json', 'windows:event:json', 'suricata:eve', 'zeek:json'],
    tcp: ['json', 'syslog', 'kv', 'cef'], udp: ['syslog', 'json', 'kv', 'cef'], http: ['json', 'cloudflare:http'],
    journald: ['journald']
  };

  // Each render takes a new generation; older answers and timers stop.
  var gen = 0;
  var timers = [];
  var filters = {text: '', state: 'all'};
  var kept = null; // an apply outcome kept over the redraw after it: {hash, node}

  function stop() {
    gen++;
    timers.forEach(function (t) { clearTimeout(t); });
    timers = [];
  }
  function later(g, fn, ms) {
    var t = setTimeout(function () { if (g === gen) fn(); }, ms);
    timers.push(t);
  }
  var numFormat = new Intl.NumberFormat('en-US', {maximumFractionDigits: 3});
  function num(n) { var x = Number(n); return isFinite(x) ? numFormat.format(x) : String(n); }
  function errorOf(a, fallback) { return (a && a.body && a.body.error) || fallback || 'the request failed'; }
  function reduced() { return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches; }
  function focusTitle(root) {
    var h = root.querySelector('h1, h2');
    if (h) { h.setAttribute('tabindex', '-1'); h.focus({preventScroll: true}); }
  }
  function link(href, text, cls) { return el('a', {href: href, class: cls || 'btn', text: text}); }
  function calloutWith(state, text, extra) {
    var c = K.callout(state, text);
    if (extra) c.appendChild(el('span', {class: 'callout-extra'}, extra));
    return c;
  }

  // ---- inputs ----
  function stateOf(i) {
    if (!i.enabled) return 'off';
    if (Number(i.errors_1h) > 0 || i.listen_error) return 'error';
    if (Number(i.events_1h) > 0) return 'ok';
    return 'warn';
  }
  function own(i) { return i.group !== 'engine' && String(i.id).indexOf('self-') !== 0; }
  function transport(i) {
    if (i.type === 'syslog') return i.protocol || 'udp';
    if (i.type === 'udp') return 'udp';
    if (i.type === 'tcp' || i.type === 'hec' || i.type === 'http') return 'tcp';
    return '';
  }
  function listenerKey(i) {
    var t = transport(i);
    if (!t || !i.port) return '';
    return (i.bind || '0.0.0.0') + ':' + i.port + '/' + t;
  }
  function clashOf(d, inputs, id) {
    if (!d.enabled) return null;
    var key = listenerKey(d);
    if (!key) return null;
    return inputs.filter(function (i) { return i.enabled && i.id !== id && listenerKey(i) === key; })[0] || null;
  }
  function freePort(start, d, inputs, id) {
    for (var p = start, n = 0; n < 200 && p <= 65535; p++, n++) {
      var probe = Object.assign({}, d, {port: p, enabled: true});
      if (!clashOf(probe, inputs, id)) return p;
    }
    return start;
  }
  function fixedPart(glob) {
    var parts = String(glob || '').split('/');
    var out = [];
    for (var i = 0; i < parts.length - 1; i++) {
      if (/[*?[\\]/.test(parts[i])) break;
      out.push(parts[i]);
    }
    return out.filter(Boolean);
  }
  function autoName(d, inputs, connectors) {
    var n;
    if (d.type === 'syslog') n = 'syslog-' + (d.protocol || 'udp') + '-' + d.port;
    else if (d.type === 'file') {
      var f = fixedPart(d.path);
      var last = f[f.length - 1];
      n = 'files' + (last && last !== 'log' ? '-' + last : '');
    } else if (d.type === 'journald') {
      n = 'journal' + ((d.units || []).length === 1 ? '-' + d.units[0].replace(/\.service$/, '') : '');
    } else if (d.type === 'connector') {
      var ref = String(d.connector || 'connector').split(/[/:.]/);
      n = ref[ref.length - 1] || 'connector';
    } else n = d.type + '-' + d.port;
    n = n.toLowerCase().replace(/[^a-z0-9_-]+/g, '-').replace(/^[^a-z0-9]+/, '').slice(0, 56) || d.type;
    var taken = {};
    inputs.forEach(function (i) { taken[i.id] = true; });
    if (!taken[n]) return n;
    for (var k = 2; ; k++) if (!taken[n + '-' + k]) return n + '-' + k;
  }
  function whereText(i) {
    var on = i.bind && i.bind !== '0.0.0.0' ? ' on ' + i.bind : '';
    switch (i.type) {
      case 'syslog': return (i.protocol || 'udp').toUpperCase() + ' port ' + i.port + (i.tls ? ' with TLS' : '') + on;
      case 'tcp': return 'TCP port ' + i.port + (i.tls ? ' with TLS' : '') + on;
      case 'udp': return 'UDP port ' + i.port + on;
      // The engine fronts the port; Vector's own collector listens 20000 above it.
      case 'hec': return (i.tls ? 'HTTPS' : 'HTTP') + ' port ' + i.port + on + ' (Vector\'s side: 127.0.0.1:' +
        (i.port + 20000 > 65535 ? i.port - 20000 : i.port + 20000) + ')';
      case 'http': return (i.tls ? 'HTTPS' : 'HTTP') + ' port ' + i.port + ', path ' + (i.http_path || '/') + on;
      case 'file': return i.path || 'no files yet';
      case 'journald':
        var u = i.units || [];
        if (!u.length) return 'the whole journal';
        if (u.length > 2) return u[0] + ', ' + u[1] + ' and ' + (u.length - 2) + ' more';
        return u.join(', ');
      case 'connector': return i.connector || 'a connector';
    }
    return '';
  }
  function searchQuery(i) {
    var q = function (v) { return '"' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"'; };
    if (i.type === 'connector') return 'index=' + (i.index || 'main') + ' connector=' + q(i.id);
    if (i.type === 'hec') return 'index=* input_id=' + q(i.id);
    return 'index=' + (i.index || 'main') + ' input_id=' + q(i.id);
  }
  function searchHref(i) {
    var p = new URLSearchParams();
    p.set('q', searchQuery(i));
    p.set('earliest', '-24h');
    p.set('latest', 'now');
    return '#' + p.toString();
  }
  function withoutOwnFields(i) {
    var out = {};
    Object.keys(i).forEach(function (k) { if (OWN_FIELDS.indexOf(k) < 0) out[k] = i[k]; });
    return out;
  }
  function host() { return location.hostname || 'orvanel.example'; }

  // A path for a shell command line: bare when it is plain, else quoted.
  function shellPath(p) { return /^[A-Za-z0-9_.\/-]+$/.test(p) ? p : "'" + p.replace(/'/g, "'\\''") + "'"; }
  // What a sender trusts the engine's TLS listeners by, from what the engine
  // says of its certificate (tls of the inputs list): nothing more when the
  // system's roots know it; else the file it names, copied to the sender;
  // else a file the user copies there and names.
  function trustOf(tls) {
    if (tls && tls['public']) {
      return {file: '', bundle: '/etc/ssl/certs/ca-certificates.crt',
        note: "The engine's certificate is a public one: the sender's own CA bundle trusts it (/etc/ssl/certs/ca-certificates.crt on Debian and Ubuntu, /etc/pki/tls/certs/ca-bundle.crt on Red Hat)."};
    }
    if (tls && tls.ca_file) {
      return {file: tls.ca_file, bundle: tls.ca_file,
        note: "The engine's certificate is not a public one: copy " + tls.ca_file + " from the engine's host to the sending machine, at the same path."};
    }
    return {file: 'orvanel-ca.crt', bundle: 'orvanel-ca.crt',
      note: "Copy the engine's CA file to the sending machine as orvanel-ca.crt: this engine does not say which file it is."};
  }

  // How to send to an input: commands to copy, and notes. tls is what the
  // inputs list says of the engine's certificate.
  function example(i, token, tls) {
    var h = host(), out = [];
    var port = i.port || (KIND[i.type] && KIND[i.type].defaults.port);
    var trust = trustOf(tls);
    var caFlag = function (flag) { return trust.file ? ' ' + flag + ' ' + shellPath(trust.file) : ''; };
    if (i.tls && ['syslog', 'hec', 'tcp', 'http'].indexOf(i.type) >= 0) out.push({note: trust.note});
    switch (i.type) {
      case 'syslog':
        if (i.tls) {
          out.push({note: 'rsyslog over TLS, in /etc/rsyslog.d/orvanel.conf:'});
          out.push({cmd: 'global(DefaultNetstreamDriver="gtls" DefaultNetstreamDriverCAFile="' + trust.bundle + '")\n' +
            'action(type="omfwd" target="' + h + '" port="' + port + '" protocol="tcp" StreamDriver="gtls" StreamDriverMode="1" StreamDriverAuthMode="x509/name")'});
          out.push({note: 'A test line:'});
          out.push({cmd: 'echo "<13>$(date "+%b %d %H:%M:%S") $(hostname) test: hello from $(hostname)" | openssl s_client -quiet -connect ' + h + ':' + port + caFlag('-CAfile')});
        } else {
          var tcp = i.protocol === 'tcp';
          out.push({cmd: 'logger -n ' + h + ' -P ' + port + (tcp ? ' -T' : ' -d') + ' "hello from $(hostname)"'});
          out.push({note: 'Forward everything with rsyslog, in /etc/rsyslog.d/orvanel.conf:'});
          out.push({cmd: '*.* ' + (tcp ? '@@' : '@') + h + ':' + port});
        }
        break;
      case 'file':
        var dir = '/' + fixedPart(i.path).join('/');
        out.push({cmd: 'echo "$(date -Is) hello from orvanel" >> ' + (dir === '/' ? '/var/log' : dir) + '/orvanel-test.log'});
        out.push({note: "Vector's user must be able to read the files (for example through the adm group)."});
        break;
      case 'hec':
        // The example names the sourcetype chosen for the input, so what it
        // sends is parsed and labelled as the input's own events are.
        var st = i.sourcetype && /^[A-Za-z0-9_:.\-]+$/.test(i.sourcetype) ? ', "sourcetype": "' + i.sourcetype + '"' : '';
        out.push({cmd: 'curl' + (i.tls ? caFlag('--cacert') + ' https' : ' http') + '://' + h + ':' + port +
          '/services/collector/event -H "Authorization: Splunk ' + (token || '<token>') + '" -d \'{"event": "hello from curl"' + st + '}\''});
        break;
      case 'tcp':
        if (i.tls) out.push({cmd: 'echo "hello from $(hostname)" | openssl s_client -quiet -connect ' + h + ':' + port + caFlag('-CAfile')});
        // bash's own /dev/tcp: no netcat needed on the sender.
        else out.push({cmd: 'bash -c \'echo "hello from $(hostname)" > /dev/tcp/' + h + '/' + port + '\''});
        break;
      case 'udp':
        out.push({cmd: 'bash -c \'echo "hello from $(hostname)" > /dev/udp/' + h + '/' + port + '\''});
        break;
      case 'http':
        out.push({cmd: 'curl' + (i.tls ? caFlag('--cacert') + ' https' : ' http') + '://' + h + ':' + port + (i.http_path || '/') +
          ' -H "Content-Type: application/json" -d \'{"message": "hello from curl"}\''});
        break;
      case 'journald':
        out.push({cmd: 'logger -t orvanel-test "hello from the journal"'});
        out.push({cmd: 'journalctl -t orvanel-test -n 5'});
        break;
      case 'connector':
        out.push({note: "There is nothing to send: the connector polls its service. The first poll runs within 15 seconds on the cluster's leader."});
        break;
    }
    return el('div', {class: 'inputs-example'}, out.map(function (x) {
      return x.cmd ? K.copyCommand(x.cmd) : el('p', {class: 'muted', text: x.note});
    }));
  }

  // ---- the hourly bars ----
  // One path per card rather than 24 elements: an overview of hundreds of
  // inputs stays quick to lay out. A bar's title follows the pointer.
  var SVG = 'http://www.w3.org/2000/svg';
  function bars(hourly) {
    var h = (hourly && hourly.length === 24) ? hourly.map(Number) : new Array(24).fill(0);
    var max = Math.max.apply(null, h), total = h.reduce(function (s, x) { return s + x; }, 0);
    var busiest = h.lastIndexOf(max);
    var spoken = total ? num(total) + ' events in the last 24 hours; the busiest hour was ' +
      (busiest === 23 ? 'the last hour.' : (23 - busiest) + ' hours ago.') : 'No events in the last 24 hours.';
    var full = '', empty = '';
    h.forEach(function (v, k) {
      var height = v ? Math.max(8, v / max * 100) : 4;
      var d = 'M' + (k * 10) + ' 100h8v-' + height.toFixed(1) + 'h-8z';
      if (v) full += d; else empty += d;
    });
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 240 100');
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('class', 'inputs-bars' + (reduced() ? '' : ' grow'));
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', spoken);
    var tip = document.createElementNS(SVG, 'title');
    svg.appendChild(tip);
    [[full, 'inputs-bar'], [empty, 'inputs-bar zero']].forEach(function (p) {
      if (!p[0]) return;
      var path = document.createElementNS(SVG, 'path');
      path.setAttribute('d', p[0]);
      path.setAttribute('class', p[1]);
      svg.appendChild(path);
    });
    svg.addEventListener('mousemove', function (ev) {
      var r = svg.getBoundingClientRect();
      var k = Math.max(0, Math.min(23, Math.floor((ev.clientX - r.left) / r.width * 24)));
      var ago = 23 - k;
      tip.textContent = (ago === 0 ? 'Last hour' : ago + ' h ago') + ': ' + num(h[k]);
    });
    return el('div', {class: 'inputs-chart'}, svg, el('div', {class: 'inputs-bar-labels muted'},
      el('span', {text: '24 h ago'}), el('span', {text: num(total) + ' in 24 h'}), el('span', {text: 'now'})));
  }

  // ---- Review and apply ----
  function outcomeSentence(a) {
    var why = a.reload_error ? ': ' + a.reload_error : ' (its log says why)';
    if (a.reload === 'down' && a.health === 'down') return 'Configuration written, but Vector is down' + why +
      '. Fix what its log says, and it takes the configuration when it starts.';
    if (a.reload === 'down') return 'Configuration written, but Vector stopped after taking it' + why +
      '. It is restarted into the same failure until the input is fixed; fix it and apply again.';
    if (a.reload === 'refused') return 'Configuration written, but Vector refused it and still runs the previous one' + why +
      '. Fix the input and apply again.';
    if (a.reload === 'reloaded') return 'Configuration written and Vector reloaded it.';
    if (a.health === 'ok') return 'Configuration written; Vector is healthy, though no reload was counted within ten seconds. If it refused the reload, this page says so on its next load.';
    if (a.health === 'unknown') return 'Configuration written; Vector could not be asked whether it reloaded here.';
    return 'Configuration written, but Vector does not answer its health check.';
  }
  function outcomeGood(a) {
    return a.reload !== 'refused' && a.reload !== 'down' && (a.health === 'ok' || a.health === 'unknown');
  }
  function outcomeNode(a) {
    var good = outcomeGood(a);
    var box = el('div', {class: 'inputs-outcome', id: 'apply-outcome', role: 'status'},
      K.callout(good ? 'ok' : 'error', outcomeSentence(a)));
    if (!good && a.reload !== 'refused' && a.reload !== 'down') {
      var note = el('span', {class: 'muted'});
      box.appendChild(el('p', null, K.button('Restart Vector', function (ev) {
        ev.target.disabled = true;
        api('/api/services/vector/restart', {body: {}}).then(function (r) {
          note.textContent = r.ok ? 'Restarted.' : r.notBuilt ?
            'This engine cannot restart Vector yet: restart it on the host (systemctl restart orvanel-vector).' : errorOf(r);
        });
      }), ' ', note));
    }
    return box;
  }
  function reviewApply(panel, g, redraw) {
    clear(panel).hidden = false;
    panel.appendChild(el('h2', {text: 'Review and apply'}));
    var body = el('div', null, el('p', {class: 'muted', text: 'Reading the change...'}));
    panel.appendChild(body);
    panel.scrollIntoView({behavior: reduced() ? 'auto' : 'smooth', block: 'start'});
    api('/api/vector/diff').then(function (a) {
      if (g !== gen) return;
      clear(body);
      if (!a.ok) { body.appendChild(K.callout('error', 'The change could not be shown. ' + errorOf(a))); return; }
      var lines = a.body.diff || [];
      var gone = lines.filter(function (l) { return l.op === '-'; }).length;
      var come = lines.filter(function (l) { return l.op === '+'; }).length;
      body.appendChild(el('p', {text: gone + ' lines go, ' + come + ' lines come. Secrets (collector tokens, the ClickHouse password) stay in secrets.json and are never shown.' +
        (a.body.secrets_changed ? ' The secrets change too.' : '')}));
      body.appendChild(el('pre', {class: 'inputs-diff', id: 'apply-diff'}, lines.map(function (l) {
        return el('span', {class: 'diff-' + (l.op === '+' ? 'add' : l.op === '-' ? 'del' : 'same'), text: (l.op || ' ') + ' ' + l.text + '\n'});
      })));
      var out = el('div');
      var go = K.button('Validate and apply', function () {
        go.disabled = true;
        clear(out).appendChild(el('p', {class: 'muted', text: 'Validating and applying...'}));
        api('/api/vector/apply', {body: {}}).then(function (r) {
          if (g !== gen) return;
          go.disabled = false;
          clear(out);
          if (!r.ok) { out.appendChild(K.callout('error', 'Not applied. ' + errorOf(r))); return; }
          kept = {hash: location.hash, node: outcomeNode(r.body)};
          redraw();
        }, function () { go.disabled = false; clear(out).appendChild(K.callout('error', 'Not applied. the engine did not answer')); });
      }, {kind: 'primary', id: 'apply-go'});
      go.id = 'apply-go';
      body.appendChild(el('div', {class: 'actions'}, go, K.button('Close', function () { clear(panel).hidden = true; })));
      body.appendChild(out);
    });
  }

  // ---- overview ----
  function loadList(refresh) {
    return Promise.all([api('/api/inputs?state=1' + (refresh ? '&refresh=1' : '')), api('/api/connectors/status')]);
  }
  function overview(section, g, kind, warnId, refresh) {
    loadList(refresh).then(function (got) {
      if (g !== gen) return;
      drawOverview(section, g, kind, got[0], got[1], warnId);
    }, function () { if (g === gen) clear(section).appendChild(K.callout('error', 'The inputs could not be read. the engine did not answer')); });
  }
  function drawOverview(section, g, kindId, la, ca, warnId) {
    clear(section);
    var kind = kindId ? KIND[kindId] : null;
    var list = la.ok ? la.body : null;
    var may = !!(list && O.can('inputs.write') && list.editable);
    var actions = [];
    if (may) actions.push(link(kind && kind.id !== 'connector' ? '#inputs/' + kind.id + '/new' : '#inputs/add', 'Add data', 'btn btn-primary'));
    actions.push(link('#inputs/apps', 'Apps'));
    actions.push(K.button('Refresh', function () { render(section, location.hash.replace(/^#/, ''), true); }));
    var head = K.pageHeader(kind ? kind.label : 'Inputs', kind ? kind.about : 'What is coming in, and from where.', actions);
    if (kind) section.appendChild(el('nav', {class: 'inputs-crumb'}, link('#inputs', 'All inputs', 'inputs-back')));
    section.appendChild(head);
    if (!la.ok) { section.appendChild(K.callout('error', 'The inputs could not be read. ' + errorOf(la))); return; }
    var inputs = list.inputs || [];
    var mine = inputs.filter(own), engine = inputs.filter(function (i) { return !own(i); });
    var vector = list.vector;
    var redraw = function () { render(section, location.hash.replace(/^#/, ''), true); };
    var panel = el('section', {class: 'section inputs-apply', id: 'inputs-apply', hidden: true});
    var openReview = function () { reviewApply(panel, g, redraw); };
    var lastBad = vector && vector.last_apply && (vector.last_apply.outcome === 'refused' || vector.last_apply.outcome === 'down');
    if (warnId) section.appendChild(K.callout('warn', 'There is no input named ' + warnId + '.'));
    if (O.can('inputs.write') && !list.editable) section.appendChild(K.callout('info', 'Inputs cannot be changed on this engine.'));
    if (O.can('inputs.write') && vector) {
      var attention = el('div', {class: 'inputs-attention', id: 'inputs-attention'});
      // No enabled input is the first state of an engine, not an error: the
      // welcome below offers Add data.
      var noneOn = !inputs.some(function (i) { return i.enabled; });
      if (vector.error && !noneOn) {
        attention.appendChild(calloutWith('error', "Vector's configuration cannot be made from the inputs and sourcetypes. " + vector.error));
      } else if (lastBad) {
        var la2 = vector.last_apply;
        attention.appendChild(calloutWith('error', (la2.outcome === 'refused' ? 'Vector refused the last configuration.' : 'Vector stopped on the last configuration.') +
          (la2.at ? ' Written ' + O.ago(la2.at) + '. ' : ' ') + (la2.error || '(its log says why)'),
          K.button('Review and apply', openReview)));
      } else if (vector.pending) {
        attention.appendChild(calloutWith('warn', 'Changes are waiting to be applied.', K.button('Review and apply', openReview)));
      }
      if (vector.health === 'down') {
        attention.appendChild(el('div', {id: 'vector-down'}, K.callout('error', 'Vector is down: ' +
          (vector.health_error || 'it does not answer its health check (its log says why).'))));
      }
      if (attention.childNodes.length) section.appendChild(attention);
      // Nothing was written for Vector yet, so it has no log to point at:
      // a note, not a fault to attend to.
      if (vector.health === 'not_started') {
        section.appendChild(el('div', {id: 'vector-not-started'}, K.callout('info', noneOn ?
          'Vector is not started: no input needs it yet.' :
          'Vector is not started: it starts once the inputs are applied.')));
      }
    }
    if (kept && kept.hash === location.hash) section.appendChild(kept.node);
    kept = null;
    section.appendChild(panel);
    var counted = {ok: [], warn: [], error: [], off: []};
    mine.forEach(function (i) { counted[stateOf(i)].push(i); });
    var listBox = el('div', {class: 'inputs-list', id: 'inputs-list'});
    if (!kind && mine.length) {
      var vectorBad = vector && (vector.health === 'down' || lastBad);
      var sum = counted.ok.reduce(function (s, i) { return s + Number(i.events_1h || 0); }, 0);
      var showThem = function (state) {
        return K.button('Show them', function () {
          filters.state = state;
          drawList();
          listBox.scrollIntoView({behavior: reduced() ? 'auto' : 'smooth'});
        });
      };
      var tile = function (id, title, value, state, detail, action) {
        return el('div', {class: 'card rise inputs-tile state-' + state, id: id}, el('div', {class: 'card-title', text: title}),
          el('div', {class: 'card-value', text: value}), detail ? el('div', {class: 'muted', text: detail}) : null, action || null);
      };
      var enabled = mine.filter(function (i) { return i.enabled; }).length;
      section.appendChild(K.cards([
        tile('tile-on', 'Inputs on', enabled + ' of ' + mine.length, 'info', null, may ? link('#inputs/add', 'Add data') : null),
        tile('tile-receiving', 'Receiving now', String(counted.ok.length), counted.ok.length ? 'ok' : 'off',
          list.state_error ? 'Counts unavailable: ' + list.state_error : num(sum) + ' events in the last hour',
          counted.ok.length ? showThem('ok') : null),
        tile('tile-quiet', 'Quiet', String(counted.warn.length), counted.warn.length ? 'warn' : 'off', null,
          counted.warn.length ? showThem('warn') : null),
        tile('tile-errors', 'Errors', String(counted.error.length), counted.error.length || vectorBad ? 'error' : 'off',
          vectorBad && !counted.error.length ? 'Vector is failing.' : null,
          counted.error.length ? showThem('error') : (vectorBad && O.can('inputs.write') ? K.button('Review and apply', openReview) : null))
      ]));
    }
    if (kind) {
      var first = inputs.filter(function (i) { return i.type === kind.id && i.enabled; })[0] ||
        Object.assign({type: kind.id}, kind.defaults);
      section.appendChild(K.section('How to send to it', example(first, null, list.tls)));
    }
    if (!kind && !mine.length) {
      section.appendChild(el('section', {class: 'section inputs-welcome', id: 'inputs-welcome'},
        el('h2', {text: 'No inputs yet'}),
        el('p', {text: 'Add data to start: pick how your data gets here, and the page walks you through it.'}),
        may ? el('div', {class: 'actions'}, link('#inputs/add', 'Add data', 'btn btn-primary'),
          link('#inputs/syslog/new', 'Syslog from network devices'), link('#inputs/file/new', 'Files on this host'),
          link('#inputs/hec/new', 'HTTP Event Collector'),
          O.can('agents.read') ? link('#agents', 'Collectors on other machines') : null) : null));
    }
    // The list with its filter, kind selector and state chips.
    var text = el('input', {type: 'search', id: 'inputs-filter', placeholder: 'Filter inputs', 'aria-label': 'Filter inputs', value: filters.text});
    var kinds = el('select', {id: 'inputs-kind', 'aria-label': 'Kind'}, el('option', {value: '', text: 'Every kind (' + mine.length + ')'}),
      KINDS.map(function (k) {
        var n = mine.filter(function (i) { return i.type === k.id; }).length;
        return el('option', {value: k.id, selected: kind && kind.id === k.id, text: k.label + ' (' + n + ')'});
      }));
    kinds.addEventListener('change', function () { location.hash = kinds.value ? '#inputs/' + kinds.value : '#inputs'; });
    var chips = el('div', {class: 'inputs-chips', role: 'group', 'aria-label': 'State'});
    var shownMine = mine.filter(function (i) { return !kind || i.type === kind.id; });
    function drawList() {
      clear(chips);
      [['all', 'All'], ['ok', 'Receiving'], ['warn', 'Quiet'], ['error', 'Errors'], ['off', 'Off']].forEach(function (c) {
        var n = c[0] === 'all' ? shownMine.length : shownMine.filter(function (i) { return stateOf(i) === c[0]; }).length;
        chips.appendChild(el('button', {type: 'button', class: 'chip' + (filters.state === c[0] ? ' active' : ''), 'data-state': c[0],
          'aria-pressed': String(filters.state === c[0]), text: c[1] + ' ' + n,
          onclick: function () { filters.state = c[0]; drawList(); }}));
      });
      clear(listBox);
      var words = filters.text.toLowerCase();
      var shown = shownMine.filter(function (i) {
        if (filters.state !== 'all' && stateOf(i) !== filters.state) return false;
        if (!words) return true;
        return [i.id, i.type, i.listen, whereText(i), i.index, i.sourcetype, i.host, i.source, i.connector]
          .some(function (v) { return v && String(v).toLowerCase().indexOf(words) >= 0; });
      }).sort(function (a, b) {
        var ka = KIND[a.type] ? KIND[a.type].order : 99, kb = KIND[b.type] ? KIND[b.type].order : 99;
        return ka - kb || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
      });
      if (list.state_error) listBox.appendChild(K.callout('warn', 'Counts unavailable.'));
      if (!shown.length) {
        if (shownMine.length) listBox.appendChild(K.emptyState('Nothing matches. Clear the filter to see every input.'));
        else if (kind) listBox.appendChild(K.emptyState('No ' + kind.label + ' input yet.', kind.line,
          may ? link('#inputs/' + kind.id + '/new', 'Add one', 'btn btn-primary') : null));
      }
      shown.forEach(function (i) { listBox.appendChild(card(i, may, section, g, ca)); });
    }
    text.addEventListener('input', function () { filters.text = text.value; drawList(); });
    if (mine.length || kind) {
      section.appendChild(el('section', {class: 'section inputs-section'}, el('h2', {text: kind ? kind.label + ' inputs' : 'Your inputs'}),
        el('div', {class: 'inputs-tools'}, text, kinds, chips), listBox));
      drawList();
    }
    if (engine.length && !kind) {
      section.appendChild(el('details', {class: 'section inputs-engine', id: 'inputs-engine'},
        el('summary', null, el('h2', {text: "Orvanel's own inputs"})),
        el('div', {class: 'inputs-list'}, engine.map(function (i) { return card(i, false, section, g, ca); }))));
    }
    O.riseOnce('inputs', section);
  }

  function card(i, may, section, g, ca) {
    var state = stateOf(i);
    var kind = KIND[i.type] || {label: i.type, id: i.type};
    var editable = may && own(i);
    var title = editable ? el('a', {href: '#inputs/' + i.type + '/' + encodeURIComponent(i.id), class: 'inputs-id', text: i.id})
      : el('strong', {class: 'inputs-id', text: i.id});
    var tags = el('div', {class: 'inputs-tags'}, el('span', {class: 'chip', text: 'index ' + (i.index || 'main')}),
      el('span', {class: 'chip', text: i.sourcetype ? 'sourcetype ' + i.sourcetype : 'sourcetype from the event'}),
      i.host ? el('span', {class: 'chip', text: 'host ' + i.host}) : null);
    var out = el('article', {class: 'inputs-card rise state-' + state, 'data-input': i.id},
      el('header', null, el('span', {class: 'inputs-kind-icon', 'aria-hidden': 'true', text: kind.label.charAt(0)}),
        el('div', {class: 'inputs-card-title'}, title, el('div', {class: 'muted', text: kind.label + ' \u00b7 ' + whereText(i)})),
        K.chip(state, WORDS[state])),
      el('div', {class: 'inputs-count'}, el('strong', {text: num(i.events_1h || 0)}), ' events in the last hour ',
        K.tip('Counted by ' + i.counted_by + ': every event carries the input that took it in.')),
      bars(i.hourly), tags,
      el('p', {class: 'muted small', text: i.newest ? 'Newest ' + O.ago(i.newest) : 'None in the last day'}));
    if (Number(i.errors_1h) > 0) {
      var n = Number(i.errors_1h);
      out.appendChild(el('div', {class: 'callout state-error inputs-errors', role: 'alert'}, K.icon('error'),
        el('div', null, el('strong', {text: n + (n === 1 ? ' error' : ' errors') + ' from Vector in the last hour'}),
          el('div', {text: i.last_error || ''}))));
    }
    if (i.listen_error) {
      out.appendChild(el('div', {class: 'callout state-error', role: 'alert'}, K.icon('error'),
        el('div', null, el('strong', {text: 'Not listening'}), el('div', {text: i.listen_error}))));
    }
    if (i.type === 'connector' && window.OrvanelApps && window.OrvanelApps.connectorLine) {
      out.appendChild(window.OrvanelApps.connectorLine(i, (ca && ca.ok && ca.body && ca.body.connectors) || {}));
    }
    var acts = el('div', {class: 'actions inputs-actions'});
    if (editable) acts.appendChild(link('#inputs/' + i.type + '/' + encodeURIComponent(i.id), 'Edit'));
    acts.appendChild(link('#inputs/' + i.type + '/' + encodeURIComponent(i.id) + '/watch', 'Watch'));
    if (O.can('search')) acts.appendChild(link(searchHref(i), 'Search'));
    if (i.type === 'hec' && O.can('inputs.write') && may) {
      acts.appendChild(link('#inputs/hec/' + encodeURIComponent(i.id) + '/tokens', 'Tokens (' + (i.tokens || []).length + ')'));
    }
    if (editable) {
      var sw = K.toggle(i.enabled, i.enabled ? 'On' : 'Off');
      sw.querySelector('input').setAttribute('aria-label', 'Turn ' + i.id + (i.enabled ? ' off' : ' on'));
      sw.querySelector('input').addEventListener('change', function () {
        var body = withoutOwnFields(i);
        body.enabled = !i.enabled;
        api('/api/inputs/' + encodeURIComponent(i.id), {method: 'PUT', body: body}).then(function (a) {
          if (!a.ok) window.alert(errorOf(a));
          if (g === gen) render(section, location.hash.replace(/^#/, ''), true);
        });
      });
      acts.appendChild(sw);
      acts.appendChild(K.button('Delete', function () {
        if (!window.confirm('Delete the input ' + i.id + '? It stops receiving when the change is applied.')) return;
        api('/api/inputs/' + encodeURIComponent(i.id), {method: 'DELETE'}).then(function (a) {
          if (!a.ok) { window.alert(errorOf(a)); return; }
          if (g === gen) render(section, location.hash.replace(/^#/, ''), true);
        });
      }, {kind: 'danger', icon: 'trash'}));
    }
    out.appendChild(acts);
    return out;
  }

  // ---- tokens view ----
  function tokensView(section, g, id, made) {
    Promise.all([api('/api/inputs/' + encodeURIComponent(id) + '/tokens?state=1'), api('/api/sourcetypes'), api('/api/inputs')]).then(function (got) {
      if (g !== gen) return;
      clear(section);
      section.appendChild(el('nav', {class: 'inputs-crumb'}, link('#inputs', 'All inputs', 'inputs-back'), ' / ',
        link('#inputs/hec', 'HTTP Event Collector', 'inputs-back')));
      section.appendChild(K.pageHeader('Tokens of ' + id, 'Every sender of an HTTP Event Collector input names one of its tokens.'));
      var ta = got[0];
      var may = O.can('inputs.write') && got[2].ok && got[2].body.editable;
      if (made) {
        section.appendChild(el('div', {class: 'section inputs-secret', id: 'token-made'},
          el('p', {text: 'The token ' + made.name + ', shown this once:'}), K.copyCommand(made.secret),
          el('p', {class: 'muted', text: 'Only a digest of it is kept; senders use it once the change is applied.'})));
      }
      if (!ta.ok) { section.appendChild(K.callout('error', errorOf(ta))); return; }
      var errors = el('div', {id: 'tokens-error'});
      section.appendChild(errors);
      var redraw = function (m) { if (g === gen) tokensView(section, g, id, m); };
      var now = Date.now();
      var rows = (ta.body.tokens || []).map(function (t) {
        var expired = t.expires && new Date(t.expires).getTime() < now;
        var st = !t.enabled ? 'Off' : expired ? 'Expired' : Number(t.events_1h) > 0 ? 'Receiving' : 'Quiet';
        var defaults = ['index', 'sourcetype', 'source', 'host'].filter(function (k) { return t[k]; })
          .map(function (k) { return k + '=' + t[k]; }).join(' ') || "the input's";
        var tr = el('tr', {'data-token': t.name}, el('td', {text: t.name}),
          el('td', null, K.chip(st === 'Receiving' ? 'ok' : st === 'Quiet' ? 'warn' : st === 'Expired' ? 'error' : 'off', st)),
          el('td', {text: defaults}), el('td', {text: (t.indexes || []).length ? t.indexes.join(', ') : 'any index'}),
          el('td', {text: t.expires ? O.fmt.time(t.expires) + (expired ? ' (expired)' : '') : 'never'}),
          el('td', {class: 'num', text: num(t.events_1h || 0) + ' / ' + num(t.events_24h || 0)}),
          el('td', {text: t.last_seen ? O.ago(t.last_seen) : 'none in a day'}));
        if (may) {
          tr.appendChild(el('td', null, K.button(t.enabled ? 'Turn off' : 'Turn on', function () {
            api('/api/inputs/' + encodeURIComponent(id) + '/tokens/' + encodeURIComponent(t.name), {method: 'PATCH', body: {enabled: !t.enabled}}).then(function (a) {
              if (!a.ok) { clear(errors).appendChild(K.callout('error', errorOf(a))); return; }
              redraw(null);
            });
          }), ' ', K.button('Delete', function () {
            if (!window.confirm('Delete the token ' + t.name + '? Its senders are refused once the change is applied.')) return;
            api('/api/inputs/' + encodeURIComponent(id) + '/tokens/' + encodeURIComponent(t.name), {method: 'DELETE'}).then(function (a) {
              if (!a.ok) { clear(errors).appendChild(K.callout('error', errorOf(a))); return; }
              redraw(null);
            });
          }, {kind: 'danger'})));
        }
        return tr;
      });
      var heads = ['Name', 'State', 'Defaults', 'May write to', 'Expires', 'Events (1 h / 24 h)', 'Last seen'].concat(may ? [''] : []);
      section.appendChild(K.section('Tokens', el('table', {class: 'grid inputs-tokens', id: 'tokens-table'},
        el('thead', null, el('tr', null, heads.map(function (h) { return el('th', {text: h}); }))), el('tbody', null, rows))));
      if (ta.body.state_error) section.appendChild(K.callout('warn', 'Counts unavailable: ' + ta.body.state_error));
      if (!may) return;
      var names = ((got[1].ok && got[1].body.sourcetypes) || []).map(function (s) { return s.name; });
      var name = el('input', {id: 'token-name', autocomplete: 'off'});
      var ttl = K.choice([['0', 'Never'], ['24', 'In 1 day'], ['168', 'In 7 days'], ['720', 'In 30 days'], ['8760', 'In 1 year']], '0');
      ttl.id = 'token-ttl';
      var index = el('input', {id: 'token-index'}), st = el('input', {id: 'token-sourcetype', list: 'token-sourcetypes'});
      var src = el('input', {id: 'token-source'}), hst = el('input', {id: 'token-host'});
      var allowed = K.chipList([], function (v) { return v === '_*' || INDEX.test(v) ? '' : v + ' is not an index name.'; });
      var note = el('div', {id: 'token-note'});
      section.appendChild(K.section('New token', el('form', {class: 'form inputs-token-form', onsubmit: function (ev) {
        ev.preventDefault();
        if (!NAME.test(name.value)) { clear(note).appendChild(K.callout('error', 'Lower-case letters, digits, - and _, starting with a letter or digit.')); name.focus(); return; }
        api('/api/inputs/' + encodeURIComponent(id) + '/tokens', {body: {name: name.value, index: index.value.trim(), sourcetype: st.value.trim(),
          source: src.value.trim(), host: hst.value.trim(), indexes: allowed.values(), ttl_hours: Number(ttl.value)}}).then(function (a) {
          if (!a.ok) { clear(note).appendChild(K.callout('error', errorOf(a))); return; }
          redraw({name: a.body.token.name, secret: a.body.secret});
        });
      }}, K.field('Name', name), K.field('Expires', ttl), K.field('Default index', index), K.field('Default sourcetype', st),
        el('datalist', {id: 'token-sourcetypes'}, names.map(function (n) { return el('option', {value: n}); })),
        K.field('Default source', src), K.field('Fixed host', hst),
        K.field('May write to', allowed, 'Index names, or _* for the platform\'s own; empty: any index. Enter adds one.'),
        el('button', {type: 'submit', class: 'btn btn-primary', id: 'token-create', text: 'Create the token'}), note)));
    });
  }

  // ---- routing ----
  function render(section, fragment, refresh) {
    stop();
    var g = gen;
    var parts = String(fragment || 'inputs').split('?')[0].split('/').map(function (p) {
      try { return decodeURIComponent(p); } catch (e) { return p; }
    });
    var a = parts[1] || '', b = parts[2] || '', c = parts[3] || '';
    if (a === 'apps') {
      if (window.OrvanelApps && window.OrvanelApps.render) { window.OrvanelApps.render(section); return; }
      clear(section).appendChild(K.pageHeader('Apps', 'Connectors come with apps.', [link('#inputs', 'Back to inputs')]));
      section.appendChild(K.emptyState('No connector is installed yet.', 'Apps are not part of this engine yet.'));
      return;
    }
    if (a === 'add') return window.OrvanelInputFlow.open(section, g, {step: 1});
    if (KIND[a] && b === 'new') return window.OrvanelInputFlow.open(section, g, {step: 2, kind: a});
    if (a === 'hec' && b && c === 'tokens') return tokensView(section, g, b, null);
    if (KIND[a] && b) {
      return api('/api/inputs').then(function (la) {
        if (g !== gen) return;
        var list = la.ok ? la.body : {inputs: []};
        var found = (list.inputs || []).filter(function (i) { return i.id === b; })[0];
        if (!found) return overview(section, g, a, b, refresh);
        var may = O.can('inputs.write') && list.editable && own(found);
        if (c === 'watch' || !may) return window.OrvanelInputFlow.open(section, g, {step: 5, watchOnly: true, input: found, list: list});
        window.OrvanelInputFlow.open(section, g, {step: 2, input: found, list: list});
      });
    }
    if (a && !KIND[a]) return overview(section, g, null, null, refresh);
    overview(section, g, a || null, null, refresh);
  }

  window.OrvanelInputs = {
    render: function (section, fragment) { render(section, fragment || location.hash.replace(/^#/, '')); },
    // What the Add data flow shares with the page.
    _: {KINDS: KINDS, KIND: KIND, USUAL: USUAL, NAME: NAME, INDEX: INDEX, UNIT: UNIT, OWN_FIELDS: OWN_FIELDS,
      stateOf: stateOf, own: own, listenerKey: listenerKey, clashOf: clashOf, freePort: freePort, autoName: autoName,
      whereText: whereText, searchQuery: searchQuery, searchHref: searchHref, withoutOwnFields: withoutOwnFields,
      example: example, outcomeSentence: outcomeSentence, outcomeGood: outcomeGood, fixedPart: fixedPart,
      later: later, alive: function (g) { return g === gen; }, errorOf: errorOf, focusTitle: focusTitle, link: link,
      reduced: reduced, render: render}
  };
  O.registerPage('inputs', {
    route: function (fragment, section) { render(section, fragment); },
    teardown: stop
  });
})();

// The Add data flow: what to collect, settings, what it is and where it
// goes, a review in plain words, then the first events arriving. It stores
// nothing itself; every change goes through the inputs API.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var P = window.OrvanelInputs._;
  var STEPS = ['What to collect', 'Settings', 'What it is and where it goes', 'Review', 'First events'];
  var COMMON = [['syslog', 'Syslog from network devices'], ['file', 'Files on this host'], ['hec', 'HTTP Event Collector'],
    ['agents', 'Collectors on other machines'], ['connector', 'Cloud and app connectors']];
  var MORE = [['journald', "This host's journal"], ['tcp', 'Lines over TCP'], ['udp', 'Packets over UDP'], ['http', 'A plain HTTP endpoint']];
  var MULTILINE = [['A date at the start', '^\\d{4}-\\d{2}-\\d{2}'], ['"[" at the start', '^\\['], ['A line that is not indented', '^\\S']];

  function clone(v) { return JSON.parse(JSON.stringify(v)); }
  function lines(text) {
    return String(text || '').split(/\n/).map(function (l) { return l.replace(/\r$/, ''); })
      .filter(function (l) { return l.trim() !== ''; });
  }

  function open(section, g, opts) {
    var F = {section: section, g: g, step: opts.step, reached: opts.step, isNew: !opts.input, watchOnly: !!opts.watchOnly,
      named: !!opts.input, applyAsked: true, sample: '', candidates: null, moreOpen: false, list: opts.list || null,
      loaded: {sourcetypes: [], library: [], indexes: [], connectors: []}};
    if (opts.input) {
      F.kind = opts.input.type;
      F.draft = P.withoutOwnFields(opts.input);
      delete F.draft.tokens;
      delete F.draft.token;
      F.savedId = opts.input.id;
      F.saved = opts.input;
    }
    if (F.watchOnly) return watchView(F);
    clear(section).appendChild(el('p', {class: 'muted', text: 'Loading...'}));
    var calls = [api('/api/sourcetypes'), api('/api/library'), api('/api/datasources?hours=24'),
      O.can('inputs.write') ? api('/api/apps') : Promise.resolve({ok: false, body: {}}),
      F.list ? Promise.resolve({ok: true, body: F.list}) : api('/api/inputs')];
    Promise.all(calls).then(function (got) {
      if (!P.alive(g)) return;
      var names = ((got[0].ok && got[0].body.sourcetypes) || []).map(function (s) { return s.name; });
      F.loaded.sourcetypes = names;
      F.loaded.library = ((got[1].ok && got[1].body.entries) || []).filter(function (e) { return names.indexOf(e.name) < 0; });
      F.list = got[4].ok ? got[4].body : {inputs: []};
      var counts = {};
      ((got[2].ok && got[2].body.indexes) || []).forEach(function (d) { counts[d.name] = d.count; });
      (F.list.inputs || []).forEach(function (i) { if (i.index && !(i.index in counts)) counts[i.index] = 0; });
      var idx = Object.keys(counts).filter(function (n) { return n !== 'main'; }).sort(function (a, b) {
        var ua = a.charAt(0) === '_', ub = b.charAt(0) === '_';
        return ua !== ub ? (ua ? 1 : -1) : a < b ? -1 : a > b ? 1 : 0;
      });
      F.loaded.indexes = [{name: 'main', count: counts.main || 0}].concat(idx.map(function (n) { return {name: n, count: counts[n]}; }));
      var apps = (got[3].ok && got[3].body && got[3].body.installed) || [];
      apps.forEach(function (i) {
        var app = i.app || {};
        (app.connectors || []).forEach(function (c) { F.loaded.connectors.push(Object.assign({app: app.title || app.name}, c)); });
      });
      if (!F.draft && opts.kind) newDraft(F, opts.kind);
      if (!mayChange(F)) {
        clear(section).appendChild(K.pageHeader('Add data', null, [P.link('#inputs', 'Back to inputs')]));
        section.appendChild(K.callout('info', 'Inputs cannot be changed on this engine.'));
        return;
      }
      draw(F);
    });
  }
  function mayChange(F) { return O.can('inputs.write') && F.list && F.list.editable; }
  function inputs(F) { return (F.list && F.list.inputs) || []; }
  function isLibrary(F, name) {
    return !!name && F.loaded.sourcetypes.indexOf(name) < 0 && F.loaded.library.some(function (e) { return e.name === name; });
  }
  function libraryEntry(F, name) { return F.loaded.library.filter(function (e) { return e.name === name; })[0]; }

  function newDraft(F, kind) {
    var k = P.KIND[kind];
    var d = Object.assign({id: '', type: kind, enabled: true, index: '', host: '', source: '', sourcetype: ''}, clone(k.defaults));
    if (kind === 'journald') d.units = [];
    F.usualTaken = null;
    if (d.port) {
      var start = d.port;
      var holder = P.clashOf(d, inputs(F), '');
      d.port = P.freePort(start, d, inputs(F), '');
      if (holder && d.port !== start) F.usualTaken = {port: start, by: holder.id};
    }
    if (kind === 'connector' && F.loaded.connectors.length === 1) d.connector = F.loaded.connectors[0].ref;
    d.id = P.autoName(d, inputs(F));
    F.kind = kind;
    F.draft = d;
    F.named = false;
    F.candidates = null;
  }
  function rename(F) { if (F.isNew && !F.named) F.draft.id = P.autoName(F.draft, inputs(F)); }

  // The input as the engine is sent it.
  function sent(F, d) {
    d = d || F.draft;
    var o = {id: d.id, type: d.type, enabled: !!d.enabled, index: d.index === 'main' ? '' : d.index, sourcetype: d.sourcetype,
      host: d.host, source: d.source};
    var put = function (k) { o[k] = d[k]; };
    switch (d.type) {
      case 'syslog':
        put('port');
        if (d.protocol === 'tcp') { o.protocol = 'tcp'; if (d.tls) o.tls = true; }
        put('bind'); put('host_from');
        break;
      case 'tcp': ['port', 'tls', 'bind', 'decoding', 'host_from'].forEach(put); break;
      case 'udp': ['port', 'bind', 'decoding', 'host_from'].forEach(put); break;
      case 'hec': ['port', 'tls', 'bind'].forEach(put); break;
      case 'http': ['port', 'tls', 'bind', 'http_path', 'decoding'].forEach(put); break;
      case 'file': ['path', 'multiline'].forEach(put); break;
      case 'journald': put('units'); break;
      case 'connector': ['connector', 'settings', 'secrets'].forEach(put); delete o.host; delete o.source; break;
    }
    Object.keys(o).forEach(function (k) {
      if (k === 'id' || k === 'type' || k === 'enabled') return;
      var v = o[k];
      if (v === undefined || v === null || v === '' || v === false || (Array.isArray(v) && !v.length) ||
          (typeof v === 'object' && !Array.isArray(v) && !Object.keys(v).length)) delete o[k];
    });
    return o;
  }
  function sentence(F, d) {
    d = d || F.draft;
    var tag = d.sourcetype ? 'tag it ' + d.sourcetype : 'leave its sourcetype as it arrives';
    var keep = 'keep it in ' + (d.index || 'main');
    var head;
    switch (d.type) {
      case 'syslog': head = 'Listen on ' + (d.protocol || 'udp').toUpperCase() + ' ' + d.port + (d.tls ? ' with TLS' : '') + ' for syslog'; break;
      case 'tcp': head = 'Listen on TCP ' + d.port + (d.tls ? ' with TLS' : '') + ' for ' + (d.decoding ? 'JSON' : 'text') + ' lines'; break;
      case 'udp': head = 'Listen on UDP ' + d.port + ' for ' + (d.decoding ? 'JSON' : 'text') + ' packets'; break;
      case 'hec':
        return 'Take HTTP Event Collector events on port ' + d.port + (d.tls ? ' over HTTPS' : '') + ', ' +
          (d.sourcetype ? 'tag the ones that name no sourcetype ' + d.sourcetype : 'keep the sourcetype each event names') +
          ', and keep them in ' + (d.index || 'main') + ' unless they name an index.';
      case 'http': head = 'Take HTTP POSTs on port ' + d.port + (d.tls ? ' over HTTPS' : '') + ' at ' + (d.http_path || '/'); break;
      case 'file': head = 'Read the files matching ' + (d.path || '') + ' as they grow'; break;
      case 'journald': head = 'Read ' + ((d.units || []).length ? 'the journal of ' + d.units.join(', ') : "this host's whole journal"); break;
      case 'connector':
        var c = F.loaded.connectors.filter(function (x) { return x.ref === d.connector; })[0];
        head = 'Poll ' + (c ? c.title || c.ref : d.connector || 'a connector') + (c && c.interval ? ' every ' + c.interval : ''); break;
      default: head = 'Take events';
    }
    return head + ', ' + tag + ', and ' + keep + '.';
  }

  // ---- the frame of every step ----
  function title(F) {
    if (F.watchOnly) return 'Watch ' + F.draft.id;
    if (F.step === 5 && F.isNew) return F.draft.id + ' is set up';
    if (!F.isNew) return 'Edit ' + F.draft.id;
    return 'Add data';
  }
  function go(F, step) {
    F.step = step;
    if (step > F.reached) F.reached = step;
    draw(F);
  }
  function draw(F) {
    var s = F.section;
    // A details' toggle event comes a task after it opens: a redraw before
    // it would close the section again, so its state is read here too.
    var more = s.querySelector('.flow-more-section');
    if (more) F.moreOpen = more.open;
    clear(s);
    s.appendChild(K.pageHeader(title(F), null, [P.link('#inputs', F.step === 5 ? 'Back to inputs' : 'Cancel')]));
    if (!F.watchOnly) {
      var bar = el('div', {class: 'flow-progress'}, el('span'));
      bar.firstChild.style.width = ((F.step - 1) / 4 * 100) + '%';
      s.appendChild(el('ol', {class: 'flow-stepper', id: 'flow-stepper'}, STEPS.map(function (name, i) {
        var n = i + 1;
        var open = F.step !== 5 && n !== F.step && n <= F.reached && n !== 5 && !(n === 1 && !F.isNew);
        var done = n < F.step || (n === 1 && !F.isNew);
        var label = [el('span', {class: 'step-n', text: String(n)}), name];
        return el('li', {class: (done ? 'done' : '') + (n === F.step ? ' current' : ''), 'aria-current': n === F.step ? 'step' : null},
          open ? el('button', {type: 'button', class: 'btn-plain', onclick: function () { go(F, n); }}, label) : el('span', null, label));
      })), bar);
    }
    var body = el('div', {class: 'flow-step', id: 'flow-step-' + F.step});
    s.appendChild(body);
    [null, step1, step2, step3, step4, step5][F.step](F, body);
    P.focusTitle(body);
  }
  function nav(F, nextLabel, onNext) {
    var back = F.step > (F.isNew ? 1 : 2) ? K.button('Back', function () { go(F, F.step - 1); }) : null;
    var next = nextLabel ? el('button', {type: 'button', class: 'btn btn-primary', id: 'flow-next', text: nextLabel, onclick: onNext}) : null;
    return el('div', {class: 'actions flow-nav'}, back, next);
  }
  function problem(node, text) {
    var help = node.parentNode && node.parentNode.querySelector('.field-help.error');
    if (help) help.textContent = text || '';
    node.setAttribute('aria-invalid', text ? 'true' : 'false');
  }
  function field(label, control, help, id) {
    if (id) control.id = id;
    return el('label', {class: 'field'}, el('span', {class: 'field-label', text: label}), control,
      help ? el('span', {class: 'field-help', text: help}) : null, el('span', {class: 'field-help error', role: 'alert'}));
  }

  // ---- step 1 ----
  function step1(F, body) {
    body.appendChild(el('h2', {text: '1. What to collect'}));
    var search = el('input', {type: 'search', id: 'flow-search', placeholder: 'Search: firewall, nginx, token, journal...', 'aria-label': 'Search the ways in'});
    var box = el('div', {class: 'flow-kinds'});
    body.appendChild(search);
    body.appendChild(box);
    function choice(c) {
      if (c[0] === 'agents') {
        if (!O.can('agents.read')) return null;
        return el('a', {class: 'flow-kind', href: '#agents', 'data-kind': 'agents'}, el('strong', {text: c[1]}),
          el('span', {class: 'muted', text: 'Install a collector on each machine; it sends here.'}));
      }
      var k = P.KIND[c[0]];
      return el('button', {type: 'button', class: 'flow-kind' + (F.draft && F.draft.type === k.id ? ' picked' : ''), 'data-kind': k.id,
        onclick: function () {
          if (!F.draft || F.draft.type !== k.id) newDraft(F, k.id);
          go(F, 2);
        }}, el('strong', {text: c[1]}), el('span', {class: 'muted', text: k.line}));
    }
    function matches(c, words) {
      var k = P.KIND[c[0]] || {line: '', words: 'agent collector forwarder other machines', id: c[0]};
      var hay = (c[1] + ' ' + k.line + ' ' + k.words + ' ' + c[0]).toLowerCase();
      return words.every(function (w) { return hay.indexOf(w) >= 0; });
    }
    function paint() {
      clear(box);
      var words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
      if (!words.length) {
        box.appendChild(el('div', {class: 'flow-kind-grid'}, COMMON.map(choice)));
        box.appendChild(el('h3', {text: 'More ways in'}));
        box.appendChild(el('div', {class: 'flow-kind-grid'}, MORE.map(choice)));
        return;
      }
      var found = COMMON.concat(MORE).filter(function (c) { return matches(c, words) && (c[0] !== 'agents' || O.can('agents.read')); });
      if (!found.length) {
        box.appendChild(el('p', {text: 'Nothing by that name. Most data comes in one of these ways:'}));
        found = COMMON;
      }
      box.appendChild(el('div', {class: 'flow-kind-grid'}, found.map(choice)));
    }
    search.addEventListener('input', paint);
    paint();
  }

  // ---- step 2 ----
  function step2(F, body) {
    var d = F.draft, k = P.KIND[d.type];
    var list = inputs(F);
    body.appendChild(el('h2', {text: '2. Settings: ' + k.label}));
    body.appendChild(el('p', {class: 'muted', text: k.about}));
    var checks = []; // functions returning [node, problem]
    var main = el('div', {class: 'flow-main'}), more = el('div', {class: 'flow-more'});
    var name = el('input', {value: d.id, autocomplete: 'off', disabled: !F.isNew});
    name.addEventListener('input', function () { F.named = true; d.id = name.value.trim(); });
    var nameProblem = function () {
      if (!P.NAME.test(d.id)) return 'Lower-case letters, digits, - and _, starting with a letter or digit.';
      if (F.isNew && list.some(function (i) { return i.id === d.id; })) return d.id + ' is taken.';
      return '';
    };
    checks.push(function () { return [name, nameProblem()]; });
    var keepName = function () { rename(F); name.value = d.id; };

    if (d.port !== undefined || ['syslog', 'tcp', 'udp', 'hec', 'http'].indexOf(d.type) >= 0) {
      var port = el('input', {type: 'number', min: 1, max: 65535, value: d.port});
      var clash = el('div', {class: 'flow-clash', id: 'flow-clash'});
      var paintClash = function () {
        clear(clash);
        var c = P.clashOf(d, list, F.isNew ? '' : F.savedId);
        if (!c) return;
        var nextFree = P.freePort(Number(d.port) + 1, d, list, F.isNew ? '' : F.savedId);
        clash.appendChild(K.callout('warn', c.id + ' already listens on ' + P.listenerKey(d)));
        clash.appendChild(K.button('Use port ' + nextFree, function () { d.port = nextFree; port.value = nextFree; keepName(); paintClash(); }));
      };
      port.addEventListener('input', function () { d.port = Number(port.value); keepName(); paintClash(); });
      checks.push(function () {
        var n = Number(port.value);
        if (!/^\d+$/.test(port.value) || n < 1 || n > 65535) return [port, 'A port is a number from 1 to 65535.'];
        var c = P.clashOf(d, list, F.isNew ? '' : F.savedId);
        return [port, c ? c.id + ' already listens on ' + P.listenerKey(d) : ''];
      });
      var hint = F.isNew && F.usualTaken ? F.usualTaken.by + ' holds port ' + F.usualTaken.port +
        ', the usual one; the next free port, ' + d.port + ', is filled in.' : null;
      var portField = field('Port', port, hint, 'flow-port');
      portField.appendChild(clash);
      if (d.type === 'syslog') {
        main.appendChild(field('Protocol', K.segmented([['udp', 'UDP'], ['tcp', 'TCP']], d.protocol || 'udp', function (v) {
          d.protocol = v;
          if (v === 'udp') d.tls = false;
          keepName();
          draw(F);
        }), null, 'flow-protocol'));
      }
      main.appendChild(portField);
      paintClash();
    }
    var tlsKinds = {syslog: 1, tcp: 1, hec: 1, http: 1};
    if (tlsKinds[d.type]) {
      var tls = K.toggle(!!d.tls, 'TLS');
      var tlsBox = tls.querySelector('input');
      tlsBox.id = 'flow-tls';
      if (d.type === 'syslog' && d.protocol !== 'tcp') { tlsBox.disabled = true; tls.title = 'TLS needs TCP.'; }
      tlsBox.addEventListener('change', function () { d.tls = tlsBox.checked; });
      (d.type === 'syslog' ? more : main).appendChild(el('div', {class: 'field'}, tls,
        el('span', {class: 'field-help', text: d.type === 'syslog' ? 'Only with TCP.' : "With the engine's certificate."})));
    }
    if (['tcp', 'udp', 'http'].indexOf(d.type) >= 0) {
      var dec = K.choice([['', 'Text'], ['json', 'JSON lines'], ['ndjson', 'JSON body']], d.decoding || '');
      dec.addEventListener('change', function () { d.decoding = dec.value; });
      main.appendChild(field('Decoding', dec, null, 'flow-decoding'));
    }
    if (d.type === 'http') {
      var hp = el('input', {value: d.http_path || '', placeholder: '/'});
      hp.addEventListener('input', function () { d.http_path = hp.value.trim(); });
      main.appendChild(field('HTTP path', hp, 'Empty means /.', 'flow-http-path'));
    }
    if (d.type === 'file') fileFields(F, main, more, checks, keepName);
    if (d.type === 'journald') unitFields(F, main, keepName);
    if (d.type === 'connector') connectorFields(F, main, checks, keepName);
    main.appendChild(field('Name', name, F.isNew ? 'Made from the settings until you type one.' : 'The name of an input cannot be changed.', 'flow-name'));
    if (['syslog', 'tcp', 'udp', 'hec', 'http'].indexOf(d.type) >= 0) {
      var bind = el('input', {value: d.bind || '', placeholder: 'every address'});
      bind.addEventListener('input', function () { d.bind = bind.value.trim(); });
      more.appendChild(field('Bind address', bind, 'Empty means every address.', 'flow-bind'));
    }
    if (['syslog', 'tcp', 'udp'].indexOf(d.type) >= 0) {
      var hf = K.choice([['', "Sender's address"], ['dns', "Sender's name (DNS)"]], d.host_from || '');
      hf.addEventListener('change', function () { d.host_from = hf.value; });
      more.appendChild(field('Host from', hf, null, 'flow-host-from'));
    }
    if (d.type !== 'connector') {
      var fh = el('input', {value: d.host || ''}), fs = el('input', {value: d.source || ''});
      fh.addEventListener('input', function () { d.host = fh.value.trim(); });
      fs.addEventListener('input', function () { d.source = fs.value.trim(); });
      more.appendChild(field('Fixed host', fh, 'Optional: every event gets this host.', 'flow-host'));
      more.appendChild(field('Fixed source', fs, 'Optional.', 'flow-source'));
    }
    var on = K.toggle(d.enabled, 'Turned on');
    on.querySelector('input').id = 'flow-enabled';
    on.querySelector('input').addEventListener('change', function (ev) { d.enabled = ev.target.checked; if (paintClashAll) paintClashAll(); });
    var paintClashAll = null;
    more.appendChild(el('div', {class: 'field'}, on));
    body.appendChild(main);
    var det = el('details', {class: 'section flow-more-section', open: F.moreOpen}, el('summary', null, el('h3', {text: 'More options'})), more);
    det.addEventListener('toggle', function () { F.moreOpen = det.open; });
    body.appendChild(det);
    if (!F.isNew && window.OrvanelFirewall && window.OrvanelFirewall.allowedSenders && P.listenerKey(d)) {
      body.appendChild(window.OrvanelFirewall.allowedSenders(d));
    }
    body.appendChild(nav(F, 'Next', function () {
      var first = null;
      checks.forEach(function (c) {
        var r = c();
        if (!r || !r[0]) return;
        problem(r[0], r[1]);
        if (r[1] && !first) first = r[0];
      });
      if (first) { first.focus(); return; }
      go(F, 3);
    }));
  }

  function fileFields(F, main, more, checks, keepName) {
    var d = F.draft;
    var path = el('input', {value: d.path || '', placeholder: '/var/log/nginx/*.log', autocomplete: 'off'});
    var found = el('div', {class: 'flow-glob', id: 'flow-glob', role: 'status'});
    var timer = null;
    var ask = function () {
      var v = path.value.trim();
      clear(found);
      if (!v || v.charAt(0) !== '/') return;
      var g = F.g;
      api('/api/inputs/glob?path=' + encodeURIComponent(v)).then(function (a) {
        if (!P.alive(g) || path.value.trim() !== v) return;
        clear(found);
        if (!a.ok) { found.appendChild(K.callout('warn', P.errorOf(a))); return; }
        var m = a.body.matches || [];
        if (!a.body.count) { found.appendChild(K.callout('warn', 'Nothing matches on this host yet.')); return; }
        found.appendChild(el('p', {text: a.body.count + (a.body.count === 1 ? ' match' : ' matches') +
          (a.body.truncated ? '; the first ' + m.length + ' shown' : '')}));
        found.appendChild(el('ul', {class: 'flow-glob-list'}, m.slice(0, 8).map(function (x) {
          return el('li', null, el('code', {text: x.path + (x.dir ? '/' : '')}),
            el('span', {class: 'muted', text: ' ' + O.fmt.bytes(x.size) + ', changed ' + O.ago(x.modified)}));
        })));
      });
    };
    path.addEventListener('input', function () {
      d.path = path.value.trim();
      keepName();
      if (timer) clearTimeout(timer);
      timer = setTimeout(ask, 500);
    });
    checks.push(function () {
      var v = path.value.trim();
      if (!v) return [path, 'Name the files to read.'];
      if (v.charAt(0) !== '/') return [path, 'Start with / : the path is on this host.'];
      return [path, ''];
    });
    var pf = field('Files', path, 'A path on this host; * and ? match within a folder.', 'flow-path');
    pf.appendChild(found);
    main.appendChild(pf);
    var ml = el('input', {value: d.multiline || '', placeholder: '^\\d{4}-\\d{2}-\\d{2}'});
    ml.addEventListener('input', function () { d.multiline = ml.value; });
    checks.push(function () {
      if (!ml.value) return [ml, ''];
      try { new RegExp(ml.value); return [ml, '']; } catch (e) { return [ml, 'Not a valid pattern: ' + e.message]; }
    });
    var mf = field('Multiline: where an event starts', ml, 'Optional: lines that do not match join the event before.', 'flow-multiline');
    mf.appendChild(el('div', {class: 'actions'}, MULTILINE.map(function (m) {
      return K.button(m[0], function () { ml.value = m[1]; d.multiline = m[1]; });
    })));
    more.appendChild(mf);
    if (d.path) ask();
  }

  function unitFields(F, main, keepName) {
    var d = F.draft;
    d.units = d.units || [];
    var chips = el('div', {class: 'chip-list'});
    var entry = el('input', {type: 'text', placeholder: 'sshd.service', id: 'flow-unit'});
    var err = el('span', {class: 'field-help error', role: 'alert'});
    var add = function (v) {
      v = v.trim();
      if (!v) return;
      if (!P.UNIT.test(v)) { err.textContent = v + ' is not a unit name.'; return; }
      err.textContent = '';
      if (d.units.indexOf(v) < 0) d.units.push(v);
      keepName();
      paint();
    };
    function paint() {
      clear(chips);
      d.units.forEach(function (u, i) {
        chips.appendChild(el('span', {class: 'chip'}, u, el('button', {type: 'button', 'aria-label': 'remove ' + u, text: '\u00d7',
          onclick: function () { d.units.splice(i, 1); keepName(); paint(); }})));
      });
      chips.appendChild(entry);
    }
    entry.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      add(entry.value);
      entry.value = '';
    });
    paint();
    var picker = el('div', {class: 'flow-units'}, el('span', {class: 'muted', text: 'Listing the units...'}));
    main.appendChild(el('div', {class: 'field'}, el('span', {class: 'field-label', text: 'Units'}), chips, err,
      el('span', {class: 'field-help', text: 'Empty reads the whole journal. Enter adds a unit.'}), picker));
    var g = F.g;
    api('/api/inputs/units').then(function (a) {
      if (!P.alive(g)) return;
      clear(picker);
      var units = (a.ok && a.body.units) || [];
      if (!units.length) {
        picker.appendChild(el('span', {class: 'muted', text: 'No units listed; type them above'}));
        if (a.body && a.body.error) picker.appendChild(el('p', {class: 'muted small', text: a.body.error}));
        return;
      }
      var sel = el('select', {id: 'flow-unit-pick', 'aria-label': 'Pick a unit'}, el('option', {value: '', text: 'Pick one of ' + units.length + ' units on this host'}),
        units.map(function (u) { return el('option', {value: u, text: u}); }));
      sel.addEventListener('change', function () { add(sel.value); sel.value = ''; });
      picker.appendChild(sel);
    });
  }

  function connectorFields(F, main, checks, keepName) {
    var d = F.draft;
    var cs = F.loaded.connectors;
    if (!cs.length) {
      main.appendChild(el('div', {class: 'field'}, K.callout('info', 'No connector is installed yet.'),
        P.link('#inputs/apps', 'Go to Apps')));
      checks.push(function () { return [main, 'Pick a connector.']; });
      return;
    }
    main.appendChild(el('div', {class: 'flow-kind-grid'}, cs.map(function (c) {
      return el('button', {type: 'button', class: 'flow-kind' + (d.connector === c.ref ? ' picked' : ''), disabled: !F.isNew && d.connector !== c.ref,
        onclick: function () { d.connector = c.ref; d.settings = {}; d.secrets = {}; keepName(); draw(F); }},
        el('strong', {text: c.title || c.ref}), el('span', {class: 'muted', text: c.app || ''}));
    })));
    var c = cs.filter(function (x) { return x.ref === d.connector; })[0];
    checks.push(function () { return [main, d.connector ? '' : 'Pick a connector.']; });
    if (!c) return;
    d.settings = d.settings || {};
    d.secrets = d.secrets || {};
    var required = [];
    (c.settings || []).forEach(function (s) {
      var secret = s.type === 'secret' || s.type === 'json';
      var box = s.type === 'json' ? el('textarea', {rows: 4}) : el('input', {type: s.type === 'secret' ? 'password' : s.type === 'integer' ? 'number' : 'text'});
      if (s.type === 'choice') {
        box = K.choice((s.choices || []).map(function (x) { return [x, x]; }), d.settings[s.name] || s['default'] || '');
      }
      var held = secret ? d.secrets : d.settings;
      if (!secret && held[s.name] === undefined && s['default'] !== undefined) held[s.name] = s['default'];
      if (!secret && held[s.name] !== undefined) box.value = held[s.name];
      // Settings are stored as texts, integers too.
      box.addEventListener('input', function () { held[s.name] = String(box.value); });
      box.addEventListener('change', function () { held[s.name] = String(box.value); });
      var help = [s.help, s.example ? 'For example ' + s.example : '', secret && !F.isNew ? 'set; leave empty to keep it' : ''].filter(Boolean).join(' ');
      main.appendChild(field(s.title || s.name, box, help));
      if (s.required) required.push([s, box, held, secret]);
    });
    checks.push(function () {
      var missing = required.filter(function (r) { return !r[1].value && !(r[3] && !F.isNew); }).map(function (r) { return r[0].title || r[0].name; });
      return [main, missing.length ? 'Fill in the required settings: ' + missing.join(', ') : ''];
    });
  }

  // ---- step 3 ----
  function step3(F, body) {
    var d = F.draft;
    body.appendChild(el('h2', {text: '3. What it is and where it goes'}));
    var st = el('input', {value: d.sourcetype || '', list: 'flow-sourcetypes', autocomplete: 'off'});
    var stNote = el('div', {class: 'flow-st-note', id: 'flow-st-note'});
    var paintNote = function () {
      clear(stNote);
      var v = d.sourcetype;
      if (!v) return;
      if (isLibrary(F, v)) stNote.appendChild(K.callout('info', v + ' comes from the library: it is added to this host when the input is created.'));
      else if (F.loaded.sourcetypes.indexOf(v) < 0) stNote.appendChild(K.callout('warn', 'There is no sourcetype ' + v +
        ' here: events keep the name, with nothing parsed, until a sourcetype of that name exists.'));
    };
    st.addEventListener('input', function () { d.sourcetype = st.value.trim(); paintNote(); });
    var usual = (P.USUAL[d.type] || []).filter(function (n) { return F.loaded.sourcetypes.indexOf(n) >= 0 || isLibrary(F, n); });
    var sf = field('Sourcetype', st, 'What the events are: it decides how they are parsed.', 'flow-sourcetype');
    sf.appendChild(el('datalist', {id: 'flow-sourcetypes'}, F.loaded.sourcetypes.concat(F.loaded.library.map(function (e) { return e.name; }))
      .map(function (n) { return el('option', {value: n}); })));
    if (usual.length) {
      sf.appendChild(el('div', {class: 'chip-list flow-usual'}, usual.map(function (n) {
        return el('button', {type: 'button', class: 'chip', 'data-sourcetype': n, text: n,
          onclick: function () { d.sourcetype = n; st.value = n; paintNote(); }});
      })));
    }
    sf.appendChild(stNote);
    body.appendChild(sf);
    paintNote();

    var opts = F.loaded.indexes.slice();
    var current = d.index || 'main';
    if (!opts.some(function (i) { return i.name === current; })) opts.push({name: current, count: 0});
    var sel = el('select', null, opts.map(function (i) {
      return el('option', {value: i.name, selected: i.name === current, text: i.name === 'main' ? 'main (the default)' + (i.count ? ', ' + O.fmt.num(i.count) + ' events today' : '') :
        i.name + (i.count ? ' (' + O.fmt.num(i.count) + ' events today)' : '')});
    }), el('option', {value: '__new__', text: 'A new index...'}));
    var fresh = el('input', {id: 'flow-new-index', placeholder: 'web', autocomplete: 'off'});
    var freshField = field('Name of the new index', fresh);
    freshField.hidden = true;
    sel.addEventListener('change', function () {
      freshField.hidden = sel.value !== '__new__';
      if (sel.value !== '__new__') d.index = sel.value === 'main' ? '' : sel.value;
      else fresh.focus();
    });
    fresh.addEventListener('input', function () { d.index = fresh.value.trim(); });
    body.appendChild(field('Index', sel, 'Where the events are kept; searches name it.', 'flow-index'));
    body.appendChild(freshField);

    var trialBox = el('div', {class: 'flow-trial', id: 'flow-trial'});
    if (d.type !== 'connector') {
      var sample = el('textarea', {rows: 6, id: 'flow-sample', placeholder: 'Paste a line or two of what the sender sends.'});
      sample.value = F.sample;
      sample.addEventListener('input', function () { F.sample = sample.value; });
      var acts = el('div', {class: 'actions'});
      if (O.can('sourcetypes.workbench')) {
        acts.appendChild(el('button', {type: 'button', class: 'btn', id: 'flow-guess', text: 'Guess what it is', onclick: function (ev) {
          var ls = lines(F.sample);
          if (!ls.length) { clear(trialBox).appendChild(K.callout('warn', 'Paste a line or two first.')); return; }
          var b = ev.target;
          b.disabled = true;
          var g = F.g;
          api('/api/sourcetypes/guess', {body: {lines: ls.slice(0, 200)}}).then(function (a) {
            if (!P.alive(g)) return;
            b.disabled = false;
            if (!a.ok) { clear(trialBox).appendChild(K.callout('error', P.errorOf(a))); return; }
            F.candidates = a.body.candidates || [];
            paintGuess();
          });
        }}));
      }
      if (mayChange(F)) {
        acts.appendChild(el('button', {type: 'button', class: 'btn', id: 'flow-try', text: 'Try it', onclick: function (ev) {
          var ls = lines(F.sample);
          if (!ls.length) { clear(trialBox).appendChild(K.callout('warn', 'Paste a line or two first.')); return; }
          var b = ev.target;
          b.disabled = true;
          var bare = isLibrary(F, d.sourcetype);
          var input = sent(F);
          if (bare) delete input.sourcetype;
          var g = F.g;
          clear(trialBox).appendChild(el('p', {class: 'muted', text: 'Running the lines through Vector...'}));
          api('/api/inputs/try', {body: {input: input, sourcetype: bare ? '' : (d.sourcetype || ''), lines: ls.slice(0, 50)}}).then(function (a) {
            if (!P.alive(g)) return;
            b.disabled = false;
            clear(trialBox);
            if (!a.ok) { trialBox.appendChild(K.callout('error', P.errorOf(a))); return; }
            trialBox.appendChild(trialTable(a.body.events || []));
            if (ls.length > 50) trialBox.appendChild(el('p', {class: 'muted', text: 'The first 50 lines were tried; a trial takes 50 at most.'}));
            if (bare) trialBox.appendChild(el('p', {class: 'muted', text: 'Tried without parsing: ' + d.sourcetype +
              ' is added from the library when the input is created, so these are the bare input\'s events.'}));
          });
        }}));
      }
      var paintGuess = function () {
        clear(trialBox);
        var cs = (F.candidates || []).slice(0, 4);
        if (!cs.length) { trialBox.appendChild(K.callout('info', 'Nothing here fits these lines yet.')); return; }
        trialBox.appendChild(el('div', {class: 'flow-candidates'}, cs.map(function (c, i) {
          var inUse = d.sourcetype === c.name;
          return el('div', {class: 'card flow-candidate', 'data-candidate': c.name},
            el('div', null, el('strong', {text: c.name}), c.library ? el('span', {class: 'chip', text: 'library'}) : null,
              i === 0 ? el('span', {class: 'chip state-ok', text: 'Best match'}) : null),
            c.title ? el('div', {class: 'muted', text: c.title}) : null,
            K.meter(Math.round(c.score * 100), 100, undefined, undefined, Math.round(c.score * 100) + '%'),
            el('div', {class: 'muted small', text: (c.fields || 0) + ' fields found'}),
            el('div', {class: 'small', text: c.why || ''}),
            el('button', {type: 'button', class: 'btn', disabled: inUse, text: inUse ? 'In use' : 'Use it', onclick: function () {
              d.sourcetype = c.name; st.value = c.name; paintNote(); paintGuess();
            }}));
        })));
      };
      body.appendChild(K.section('Sample', [el('p', {class: 'muted', text: 'Optional: paste what the sender sends to see what it becomes. Blank lines are ignored.'}),
        sample, acts, trialBox]));
      if (F.candidates) paintGuess();
    }
    body.appendChild(nav(F, 'Next', function () {
      var p = '';
      if (sel.value === '__new__') {
        var v = fresh.value.trim();
        if (!v) p = 'Name the new index.';
        else if (!P.INDEX.test(v)) p = 'Lower-case letters, digits, - and _.';
        else if (v.charAt(0) === '_' && !O.can('settings.write')) p = 'Names starting with _ are the platform\'s own; they take settings.write.';
        problem(fresh, p);
        if (p) { fresh.focus(); return; }
      }
      go(F, 4);
    }));
  }

  function trialTable(events) {
    if (!events.length) return K.callout('warn', 'No event came out: the lines may all be empty, or the input drops them.');
    var core = {_time: 1, _indextime: 1, host: 1, sourcetype: 1, index: 1, source: 1, _raw: 1, fields: 1, timestamp: 1, message: 1};
    return el('table', {class: 'grid flow-trial-table'}, el('thead', null, el('tr', null, ['Time', 'Host', 'Sourcetype', 'Fields'].map(function (h) {
      return el('th', {text: h});
    }))), el('tbody', null, events.slice(0, 20).map(function (e) {
      var f = e.fields && typeof e.fields === 'object' ? e.fields : {};
      var pairs = Object.keys(f).filter(function (k) { return k !== 'input_id'; }).sort().map(function (k) { return [k, f[k]]; });
      Object.keys(e).forEach(function (k) { if (!core[k]) pairs.push([k, e[k]]); });
      var shown = pairs.slice(0, 14).map(function (p) { return p[0] + '=' + O.fmt.cell(p[1]); }).join('  ');
      if (pairs.length > 14) shown += '  and ' + (pairs.length - 14) + ' more';
      return el('tr', null, el('td', {text: O.fmt.cell(e._time || e.timestamp)}), el('td', {text: O.fmt.cell(e.host)}),
        el('td', {text: O.fmt.cell(e.sourcetype)}), el('td', {text: shown}));
    })));
  }

  // ---- step 4 ----
  function step4(F, body) {
    var d = F.draft, k = P.KIND[d.type];
    body.appendChild(el('h2', {text: '4. Review'}));
    body.appendChild(el('p', {class: 'flow-sentence', id: 'flow-sentence', text: sentence(F)}));
    body.appendChild(K.flow(d.type === 'file' || d.type === 'journald' ? 'This host' : 'The sender', [d.id, d.sourcetype || 'sourcetype as it arrives'], d.index || 'main'));
    var pairs = [['Name', d.id], ['Kind', k.label], ['Where', P.whereText(d)], ['Sourcetype', d.sourcetype || 'as it arrives'], ['Index', d.index || 'main']];
    if (d.decoding !== undefined && ['tcp', 'udp', 'http'].indexOf(d.type) >= 0) pairs.push(['Decoding', {json: 'JSON lines', ndjson: 'JSON body'}[d.decoding] || 'Text']);
    if (['syslog', 'tcp', 'udp'].indexOf(d.type) >= 0) pairs.push(['Host lookup', d.host_from === 'dns' ? "Sender's name (DNS)" : "Sender's address"]);
    if (d.host) pairs.push(['Fixed host', d.host]);
    if (d.source) pairs.push(['Fixed source', d.source]);
    if (d.multiline) pairs.push(['An event starts at', d.multiline]);
    if (d.type === 'connector') Object.keys(d.settings || {}).forEach(function (s) { pairs.push([s, O.fmt.cell(d.settings[s])]); });
    pairs.push(['Turned on', d.enabled ? 'yes' : 'no']);
    if (isLibrary(F, d.sourcetype)) pairs.push(['Added from the library', (libraryEntry(F, d.sourcetype) || {}).title || d.sourcetype]);
    if (F.isNew && d.type === 'hec') pairs.push(['Its first token', 'shown once, on the next step']);
    body.appendChild(K.kvGrid(pairs.map(function (p) { return [p[0], String(p[1])]; })));
    var applyBox = null;
    if (mayChange(F) && d.enabled) {
      var pending = F.list && F.list.vector && F.list.vector.pending;
      applyBox = el('label', {class: 'toggle flow-apply'}, el('input', {type: 'checkbox', id: 'flow-apply', checked: F.applyAsked}),
        el('span', {text: 'Turn it on now' + (pending ? ' (other changes waiting to be applied go with it)' : ' (nothing else is waiting to be applied)')}));
      applyBox.firstChild.addEventListener('change', function (ev) { F.applyAsked = ev.target.checked; });
      body.appendChild(applyBox);
    } else F.applyAsked = false;
    var out = el('div', {class: 'flow-save-out', id: 'flow-save-out'});
    var save = el('button', {type: 'button', class: 'btn btn-primary', id: 'flow-save', text: F.isNew ? 'Create the input' : 'Save the changes'});
    save.addEventListener('click', function () { saveInput(F, save, out); });
    body.appendChild(nav(F, null));
    body.lastChild.appendChild(save);
    body.appendChild(out);
  }
  function saveInput(F, button, out) {
    var d = F.draft, g = F.g;
    // Whoever went elsewhere while this was saving stays there, not taken
    // back to the flow's last step.
    var still = O.still();
    var here = function () { return P.alive(g) && still(); };
    button.disabled = true;
    clear(out).appendChild(el('p', {class: 'muted', text: 'Saving...'}));
    var back = function (step) { return K.button('Back to step ' + step, function () { go(F, step); }); };
    var first = isLibrary(F, d.sourcetype) ? api('/api/library/' + encodeURIComponent(d.sourcetype) + '/import', {body: {}}) : Promise.resolve({ok: true});
    first.then(function (imp) {
      if (!P.alive(g)) return null;
      if (!imp.ok) {
        button.disabled = false;
        clear(out).appendChild(el('div', null, K.callout('error', 'The sourcetype could not be added from the library. ' + P.errorOf(imp)), back(3)));
        return null;
      }
      if (isLibrary(F, d.sourcetype)) F.loaded.sourcetypes.push(d.sourcetype);
      var body = sent(F);
      return F.isNew ? api('/api/inputs', {body: body}) : api('/api/inputs/' + encodeURIComponent(F.savedId), {method: 'PUT', body: body});
    }).then(function (a) {
      if (!a || !here()) return;
      button.disabled = false;
      if (!a.ok) {
        var msg = P.errorOf(a);
        clear(out).appendChild(el('div', null, K.callout('error', 'Not saved. ' + msg), back(/index|sourcetype/i.test(msg) ? 3 : 2)));
        return;
      }
      F.token = a.body.token || null;
      F.savedId = d.id;
      F.saved = a.body.input || sent(F);
      history.replaceState(null, '', '#inputs/' + d.type + '/' + encodeURIComponent(d.id) + '/watch');
      go(F, 5);
    });
  }

  // ---- step 5 and the live view ----
  function watchView(F) {
    F.step = 5;
    F.kind = F.draft.type;
    draw(F);
  }
  function step5(F, body) {
    var d = F.draft;
    body.appendChild(el('h2', {text: F.watchOnly ? 'Its events' : '5. First events'}));
    var items = null, applyItem = null, waitItem = null;
    if (!F.watchOnly) {
      items = el('div', {class: 'flow-checklist', id: 'flow-checklist'});
      items.appendChild(K.checkRow('ok', F.isNew ? 'Input created' : 'Changes saved', sentence(F)));
      applyItem = el('div', {id: 'flow-apply-item'});
      items.appendChild(applyItem);
      waitItem = el('div', {id: 'flow-wait-item'}, K.checkRow('info', 'Waiting for the first events'));
      items.appendChild(waitItem);
      body.appendChild(items);
    }
    if (F.token) {
      body.appendChild(el('div', {class: 'section inputs-secret', id: 'flow-token'}, el('p', {text: 'Its token, shown this once:'}),
        K.copyCommand(F.token), el('p', {class: 'muted', text: "More tokens come from the input's card (Tokens)."})));
    }
    body.appendChild(K.section('How to send to it', P.example(sent(F), F.token, F.list && F.list.tls)));
    var watch = el('div', {class: 'flow-watch', id: 'flow-watch', 'aria-live': 'polite'}, el('p', {class: 'muted pulse', text: 'Watching for events...'}));
    body.appendChild(K.section('What arrives', watch));
    var checks = el('div', {id: 'flow-checks'});
    body.appendChild(checks);
    var acts = el('div', {class: 'actions'}, P.link(P.searchHref(d), 'Search its events'),
      mayChange(F) && P.own(d) ? P.link('#inputs/' + d.type + '/' + encodeURIComponent(d.id), 'Edit it') : null,
      mayChange(F) ? P.link('#inputs/add', 'Add more data') : null, P.link('#inputs', 'Done', 'btn btn-primary'));
    body.appendChild(acts);
    var g = F.g;
    var setApply = function (state, label, detail) { if (applyItem) clear(applyItem).appendChild(K.checkRow(state, label, detail)); };
    if (!F.watchOnly) {
      if (F.applyAsked) {
        setApply('info', 'Turning it on...');
        api('/api/inputs').then(function (la) {
          if (!P.alive(g)) return null;
          var v = la.ok ? la.body.vector : null;
          if (v && v.pending === false) { setApply('ok', 'Turned on', 'Nothing else to apply: Vector already runs it.'); return null; }
          return api('/api/vector/apply', {body: {}});
        }).then(function (a) {
          if (!a || !P.alive(g)) return;
          if (!a.ok) { F.applyFailed = P.errorOf(a); setApply('error', 'Not turned on', F.applyFailed); return; }
          if (P.outcomeGood(a.body)) setApply('ok', 'Turned on', P.outcomeSentence(a.body));
          else { F.applyFailed = P.outcomeSentence(a.body); setApply('error', 'Vector did not take it', F.applyFailed); }
        });
      } else {
        setApply('off', 'Not turned on yet', d.enabled ? 'Review and apply on the Inputs page turns it on.' : 'It is saved turned off.');
      }
    }
    watchRounds(F, watch, waitItem, checks);
  }
  function watchRounds(F, watch, waitItem, checks) {
    var d = F.draft, g = F.g;
    var started = Date.now(), seen = false, useSearch = O.can('search'), hinted = false;
    var round = function () {
      if (Date.now() - started > 30 * 60000) {
        clear(watch).appendChild(K.callout('info', "Stopped watching after 30 minutes. The input's card shows its counts."));
        return;
      }
      var s = useSearch ? api('/api/search', {body: {query: P.searchQuery(d) + ' | head 5', earliest: '-60m', latest: 'now', limit: 5}}).then(function (a) {
        if (a.status === 400 || a.status === 403 || a.status === 404) { useSearch = false; return null; }
        return a.ok ? (a.body.rows || []) : null;
      }) : Promise.resolve(null);
      s.then(function (rows) {
        if (!P.alive(g)) return null;
        if (rows && !rows.length) return {rows: rows, entry: null};
        return api('/api/inputs?state=1').then(function (la) {
          var entry = la.ok ? (la.body.inputs || []).filter(function (i) { return i.id === d.id; })[0] : null;
          return {rows: rows, entry: entry};
        });
      }).then(function (r) {
        if (!r || !P.alive(g)) return;
        var n = r.entry ? Number(r.entry.events_1h || 0) : 0;
        if ((r.rows && r.rows.length) || n > 0) {
          seen = true;
          clear(checks);
          clear(watch).appendChild(K.callout('ok', 'Data is arriving.'));
          watch.appendChild(el('p', {text: (r.entry ? O.fmt.num(n) + ' events in the last hour' : 'Events found') +
            (r.entry && r.entry.newest ? '; the newest ' + O.ago(r.entry.newest) + '.' : '.')}));
          if (waitItem) clear(waitItem).appendChild(K.checkRow('ok', 'First events arrived'));
          if (r.rows && r.rows.length) {
            watch.appendChild(el('table', {class: 'grid flow-events', id: 'flow-events'}, el('thead', null, el('tr', null,
              ['Time', 'Host', 'Sourcetype', 'Index', 'Event'].map(function (h) { return el('th', {text: h}); }))),
              el('tbody', null, r.rows.slice(0, 5).map(function (e) {
                var raw = O.fmt.cell(e._raw);
                return el('tr', null, el('td', {text: O.fmt.time(e._time)}), el('td', {text: O.fmt.cell(e.host)}),
                  el('td', {text: O.fmt.cell(e.sourcetype)}), el('td', {text: O.fmt.cell(e.index)}),
                  el('td', {class: 'flow-raw', text: raw.length > 600 ? raw.slice(0, 600) : raw}));
              }))));
          }
        } else if (!seen && !hinted && Date.now() - started > 75000) {
          hinted = true;
          checks.appendChild(K.section('Nothing yet? Check these', el('ul', {class: 'flow-hints'}, hints(F).map(function (h) {
            return el('li', null, h.text, h.cmd ? K.copyCommand(h.cmd) : null);
          }))));
        }
      }).then(function () {
        P.later(g, round, seen ? 15000 : 4000);
      }, function () { P.later(g, round, seen ? 15000 : 4000); });
    };
    round();
  }
  function hints(F) {
    var d = F.draft, out = [];
    var net = ['syslog', 'tcp', 'udp', 'hec', 'http'].indexOf(d.type) >= 0;
    var proto = d.type === 'syslog' ? d.protocol || 'udp' : d.type === 'udp' ? 'udp' : 'tcp';
    if (F.applyFailed) out.push({text: 'The apply did not go through: ' + F.applyFailed});
    if (!d.enabled) out.push({text: 'The input is off: turn it on from its card, then apply.'});
    if (net) {
      out.push({text: "The port is open in this host's firewall:", cmd: 'sudo ufw allow ' + d.port + '/' + proto});
      out.push({text: 'Or with firewalld:', cmd: 'sudo firewall-cmd --permanent --add-port=' + d.port + '/' + proto + ' && sudo firewall-cmd --reload'});
      out.push({text: "In a cloud, the machine's security group lets port " + d.port + '/' + proto + ' in.'});
      out.push({text: 'The sender uses port ' + d.port + ' and ' + proto.toUpperCase() + '.'});
      if (d.type === 'hec' || d.type === 'http') out.push({text: d.tls ? 'The sender uses https://, with TLS on both sides.' : 'The sender uses plain http://, not https://.'});
      else if (d.tls) out.push({text: 'TLS is on at both ends.'});
      out.push({text: "If the listener firewall is in enforce mode, the sender is among the input's allowed senders."});
    }
    if (d.type === 'hec') out.push({text: 'The sender sends the token: 401 means none was sent, 403 a wrong one or one turned off.'});
    if (d.type === 'file') out.push({text: "Vector's user may read the files and their folders."});
    if (d.type === 'journald') out.push({text: 'The unit names are right (systemctl list-units --type=service).'});
    if (d.type === 'connector') out.push({text: "The input's card shows the connector's last poll."});
    if (d.type !== 'file' && d.type !== 'journald') out.push({text: "The sender's clock is right: events far in the past fall outside the last hour."});
    out.push({text: "Vector's own errors show on the input's card and in index=_internal sourcetype=vector."});
    return out;
  }

  window.OrvanelInputFlow = {open: open, _: {sent: sent, sentence: sentence, newDraft: newDraft}};
})();
