// The Add a collector tab: pick the machine's system, make an enrollment
// key with its one-line install, and watch the fleet until the new
// collector joins; a package download for one platform with a fresh key;
// and the table of enrollment keys. A key's value lives only in the view
// that shows it once.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var NAME = /^[a-z0-9][a-z0-9_-]{0,62}$/;
  var PLATFORMS = {'linux/amd64': 'Linux, x86-64', 'linux/arm64': 'Linux, ARM64', 'windows/amd64': 'Windows, x86-64',
    'darwin/amd64': 'macOS, Intel', 'darwin/arm64': 'macOS, Apple silicon'};
  var SYSTEMS = [['linux', 'Linux', 'Ubuntu, Debian, RHEL and the like'],
    ['windows', 'Windows', 'Windows Server and desktop'], ['darwin', 'macOS', 'Intel and Apple silicon']];
  var ARCH = {amd64: 'x86-64', arm64: 'ARM64'};
  var KEY_STATES = {valid: 'ok', revoked: 'error', expired: 'warn', 'used up': 'off'};
  var WATCH_EVERY = 4000, WATCH_FOR = 30 * 60 * 1000;

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function defaultName() {
    var d = new Date();
    return 'add-' + d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate()) + '-' + pad(d.getHours()) +
      pad(d.getMinutes()) + pad(d.getSeconds());
  }
  function list(text) { return String(text || '').split(',').map(function (s) { return s.trim(); }).filter(Boolean); }
  function numberIn(input, min, max) {
    var n = Number(input.value);
    return input.value !== '' && Number.isInteger(n) && n >= min && (max === undefined || n <= max) ? n : null;
  }
  function until(t) {
    var ms = new Date(t).getTime() - Date.now();
    if (ms <= 0) return 'Ended ' + O.ago(t);
    var h = Math.floor(ms / 3600000);
    return h >= 48 ? 'In ' + Math.floor(h / 24) + ' days' : 'In ' + Math.max(1, h) + ' hours';
  }

  function render(body, g, S) {
    var may = S.writer();
    var flowBox = el('div'), downloadBox = el('div'), keysBox = el('div');
    body.appendChild(K.section('Add a collector', [el('p', {class: 'muted', text: 'Three steps: pick the machine\'s ' +
      'system, run one line on it, and watch it join. It takes about a minute.'}), flowBox]));
    body.appendChild(K.section('Or download a package', downloadBox, {collapsible: true, open: false}));
    body.appendChild(K.section('Enrollment keys', keysBox));

    function reload() {
      return S.overview().then(function (a) {
        if (!S.current(g)) return null;
        if (!a.ok) { clear(keysBox).appendChild(S.errorCallout(a)); return null; }
        drawKeys(a.body);
        return a.body;
      });
    }
    reload().then(function (o) {
      if (!o) return;
      drawFlow(o);
      drawDownload(o);
    });

    // ---- the guided flow ----
    function drawFlow(o) {
      clear(flowBox);
      var builds = o.builds || [];
      if (!o.ready) flowBox.appendChild(K.callout('warn', 'Collectors can join, but their events wait until the ' +
        'collectors\' input is set up.'));
      if (!builds.length) flowBox.appendChild(K.callout('warn', el('span', null, 'This engine carries no collector ' +
        'builds, so there is no one-line install: the collector\'s agent.json, shown with the key once it is made, ' +
        'goes on the machine by hand. A release carries the builds; in a tree built from source, ',
        el('code', {text: 'scripts/dist-agent'}), ' builds them into dist/, and the engine started with ',
        el('code', {text: 'ORVANEL_AGENT_DIR=dist'}), ' carries them (scripts/dev carries the one for its own machine).')));
      if (!may) {
        flowBox.appendChild(K.callout('info', 'You can look, not add. Adding a collector makes an enrollment key, which ' +
          'needs the agents.write permission.'));
      }
      var system = 'linux';
      var choices = el('div', {class: 'agents-systems', role: 'radiogroup', 'aria-label': 'The machine\'s system'});
      SYSTEMS.forEach(function (s) {
        var archs = builds.filter(function (b) { return b.os === s[0]; }).map(function (b) { return ARCH[b.arch] || b.arch; });
        var b = el('button', {type: 'button', role: 'radio', class: 'card agents-system', 'aria-checked': String(s[0] === system)},
          el('strong', {text: s[1]}), el('span', {class: 'muted', text: s[2]}),
          el('span', {class: 'muted', text: archs.length ? archs.join(', ') : 'No build on this engine.'}));
        b.addEventListener('click', function () {
          system = s[0];
          choices.querySelectorAll('[role=radio]').forEach(function (x) { x.setAttribute('aria-checked', String(x === b)); });
          if (made) showLine();
        });
        choices.appendChild(b);
      });
      flowBox.appendChild(el('h3', {text: '1. Pick the machine\'s system'}));
      flowBox.appendChild(choices);

      var name = el('input', {type: 'text', value: defaultName(), pattern: NAME.source, required: true});
      var tags = el('input', {type: 'text'});
      var days = el('input', {type: 'number', min: '1', max: '366', value: '7'});
      var uses = el('input', {type: 'number', min: '0', value: '0'});
      [name, tags, days, uses].forEach(function (x) { x.disabled = !may; });
      var options = el('details', {class: 'agents-options'}, el('summary', {text: 'Options: name, tags, how long and how many'}),
        K.field('Key name', name, 'A name to tell this key apart in the list below. The key itself is a secret, shown once.'),
        K.field('Tags', tags, 'Tags every collector that joins with this key takes; a group can pick collectors by tag.'),
        K.field('Valid for (days)', days, 'After this many days the key stops working. Collectors that joined with it keep running.'),
        K.field('Machines it may add', uses, 'How many machines may join with it; 0 for any number (one line for a whole fleet).'));
      var say = el('div', {role: 'status'});
      var make = K.button('Make the install line', null, {kind: 'primary', disabled: !may});
      var step2 = el('div', null, el('h3', {text: '2. Get the install line'}), options, make, say);
      flowBox.appendChild(step2);
      var result = el('div', {class: 'agents-result'});
      flowBox.appendChild(result);
      var step3 = el('div');
      flowBox.appendChild(step3);

      var made = null, before = {};
      make.addEventListener('click', function () {
        clear(say);
        var n = name.value.trim(), d = numberIn(days, 1, 366), u = numberIn(uses, 0);
        if (!NAME.test(n)) return say.appendChild(K.callout('error', 'A key\'s name is lower-case letters, digits, "-" ' +
          'and "_", at most 63, starting with a letter or digit.'));
        if (d === null) return say.appendChild(K.callout('error', 'A key is valid for 1 to 366 days.'));
        if (u === null) return say.appendChild(K.callout('error', 'The machines it may add are 0 or more.'));
        make.disabled = true;
        api('/api/agent-fleet?sort=enrolled&dir=desc&limit=50').then(function (f) {
          if (!S.current(g)) return null;
          before = {};
          if (f.ok) (f.body.agents || []).forEach(function (r) { before[r.id] = true; });
          return api('/api/agent-keys', {body: {name: n, tags: list(tags.value), days: d, max_uses: u}});
        }).then(function (a) {
          if (!a || !S.current(g)) return;
          if (!a.ok) { make.disabled = false; say.appendChild(S.errorCallout(a)); return; }
          made = a.body;
          options.hidden = true;
          make.hidden = true;
          showLine();
          watch();
          reload();
        });
      });

      function showLine() {
        clear(result);
        var windows = system === 'windows';
        var line = windows ? made.install_windows : made.install;
        var variants = windows ? [] : (made.install_variants || []);
        if (!line && variants.length) line = variants[variants.length - 1].line;
        result.appendChild(el('h3', {text: 'Run this line on the machine'}));
        if (variants.length) {
          // The usual roots do not know this engine's certificate: how curl
          // trusts it depends on where the line runs.
          result.appendChild(el('p', {text: system === 'darwin' ? 'In Terminal on the Mac, as a user who may use sudo:' :
            'In a terminal on the Linux machine, as a user who may use sudo:'}));
          variants.forEach(function (v) {
            result.appendChild(el('div', {class: 'agents-install-variant'}, el('p', {text: v.label}), K.copyCommand(v.line)));
          });
          result.appendChild(el('p', {class: 'muted', text: 'It downloads the collector for the machine\'s platform ' +
            'from this engine and installs it as a service with the key; the collector trusts the engine by the CA ' +
            'its agent.json carries.'}));
        } else if (line) {
          result.appendChild(el('p', {text: windows ? 'In PowerShell on the Windows machine, run as administrator:' :
            system === 'darwin' ? 'In Terminal on the Mac, as a user who may use sudo:' :
              'In a terminal on the Linux machine, as a user who may use sudo:'}));
          result.appendChild(K.copyCommand(line));
          result.appendChild(el('p', {class: 'muted', text: windows ? 'It downloads the collector from this engine, ' +
            'checks it, and installs it as the OrvanelAgent service with the key.' : 'It downloads the collector for ' +
            'the machine\'s platform from this engine and installs it as a service with the key.'}));
        } else {
          result.appendChild(K.callout('warn', 'No one-line install here: this engine carries no collector builds, or ' +
            'its certificate cannot be pinned. Put the key below in the collector\'s agent.json as enroll_key.'));
        }
        var k = made.key;
        result.appendChild(el('h3', {text: 'The key, shown once'}));
        result.appendChild(el('div', {class: 'agents-key-value'}, K.copyCommand(made.value)));
        result.appendChild(K.kvGrid([['Name', k.name], ['Valid until', O.fmt.time(k.expires)],
          ['Machines', k.max_uses ? 'up to ' + k.max_uses : 'any number']]));
        if (made.agent_json) {
          var byHand = el('details', {class: 'agents-agent-json', open: !line},
            el('summary', {text: 'By hand: the collector\'s agent.json for this engine'}),
            el('p', {class: 'muted', text: 'With the key filled in. Save it as agent.json beside the program and ' +
              'run, as root: ./orvanel-agent install --config ./agent.json'}),
            el('pre', {class: 'code', id: 'agents-agent-json', text: made.agent_json}),
            K.button('Copy', function () { if (navigator.clipboard) navigator.clipboard.writeText(made.agent_json); }, {icon: 'copy'}));
          result.appendChild(byHand);
        }
        var others = el('details', null, el('summary', {text: 'The other systems\' lines'}));
        if (made.install && windows) others.appendChild(el('div', null, el('p', {text: 'Linux and macOS:'}), K.copyCommand(made.install)));
        if (made.install_windows && !windows) others.appendChild(el('div', null, el('p', {text: 'Windows:'}), K.copyCommand(made.install_windows)));
        others.appendChild(el('div', null, el('p', {text: 'To uninstall on Windows:'}), K.copyCommand(made.uninstall_windows)));
        result.appendChild(others);
        result.appendChild(proxyLines());
        result.appendChild(el('p', {class: 'muted', text: 'Downloading with the key does not use it up; joining does.'}));
      }

      // The proxy's URL stays in this browser: it only fills the lines.
      function proxyLines() {
        var url = el('input', {type: 'text', placeholder: 'http://proxy.example:3128', 'aria-label': 'The proxy\'s URL'});
        var out = el('div', {class: 'agents-proxy-lines'});
        function draw() {
          clear(out);
          if (!url.value.trim()) return;
          var p = S.proxyURL(url.value);
          if (!p) {
            out.appendChild(K.callout('error', 'A proxy\'s URL is http://, https:// or socks5:// host:port, with nothing after the port.'));
            return;
          }
          var ph = made.proxy_placeholder || '__PROXY__';
          if (made.install_proxy) {
            out.appendChild(el('p', {text: 'Linux and macOS:'}));
            out.appendChild(K.copyCommand(made.install_proxy.split(ph).join(S.shQuote(p.url))));
          }
          if (p.scheme === 'http' && made.install_windows_proxy) {
            out.appendChild(el('p', {text: 'Windows:'}));
            out.appendChild(K.copyCommand(made.install_windows_proxy.split(ph).join(S.psQuote(p.url))));
          } else if (p.scheme !== 'http') {
            out.appendChild(el('p', {class: 'muted', text: 'The Windows line goes through http:// proxies only; install ' +
              'with this proxy by hand (install.cmd --proxy URL).'}));
          }
          if (p.user) out.appendChild(K.callout('warn', 'These lines hold the proxy\'s password: it stays in this ' +
            'browser, and on the host it is in agent.json, readable by the collector and administrators only.'));
        }
        url.addEventListener('input', draw);
        return el('details', {class: 'agents-proxy'}, el('summary', {text: 'The machine reaches this engine through a proxy'}),
          K.field('The proxy\'s URL', url), out);
      }

      // Who joined since the key was made, every 4 seconds for 30 minutes.
      function watch() {
        var started = Date.now();
        var heading = el('h3', {text: '3. Watch it join'});
        var joined = el('div', {'aria-live': 'polite'});
        var hint = el('p', {class: 'muted', text: 'Waiting for the machine to join...'});
        clear(step3).appendChild(heading);
        step3.appendChild(hint);
        step3.appendChild(joined);
        function tick() {
          if (Date.now() - started > WATCH_FOR) {
            hint.textContent = 'Stopped watching after 30 minutes. New collectors show in the fleet whenever they join.';
            return;
          }
          api('/api/agent-fleet?sort=enrolled&dir=desc&limit=20').then(function (f) {
            if (!S.current(g)) return;
            var fresh = f.ok ? (f.body.agents || []).filter(function (r) { return !before[r.id]; }) : [];
            clear(joined);
            fresh.forEach(function (r) {
              var card = el('div', {class: 'card agents-joined'},
                el('div', {class: 'card-title'}, el('a', {href: '#agents/agent/' + encodeURIComponent(r.id), text: r.name}),
                  ' ', S.statusChip(r.status)),
                K.kvGrid([['Host', r.host || ''], ['System', r.os || ''], ['Architecture', r.arch || ''],
                  ['Version', r.version || ''],
                  ['Checked in', r.last_seen ? O.ago(r.last_seen) : 'Joined; waiting for its first check-in.']]));
              if (!(r.groups || []).length) card.appendChild(K.callout('warn', 'It reads nothing yet: no group picks it. ' +
                'Make a group whose rules match it, then deploy a configuration to the group.'));
              joined.appendChild(card);
            });
            if (fresh.length) {
              heading.textContent = fresh.length === 1 ? 'It joined.' : fresh.length + ' collectors joined.';
              hint.textContent = '';
            }
            S.later(g, tick, WATCH_EVERY);
          });
        }
        tick();
      }
    }

    // ---- the package download ----
    function drawDownload(o) {
      clear(downloadBox);
      var builds = o.builds || [];
      if (!builds.length) {
        downloadBox.appendChild(el('p', {class: 'muted', text: 'This engine carries no collector builds to download.'}));
        return;
      }
      var sizes = builds.map(function (b) {
        return (PLATFORMS[b.os + '/' + b.arch] || b.os + '/' + b.arch) + ' (' + O.fmt.bytes(b.size) + ')';
      });
      if (!may) {
        downloadBox.appendChild(el('p', {text: 'Collector ' + (builds[0].version || '') + ' for ' + sizes.join(', ') +
          '. Downloading one makes an enrollment key, which needs agents.write.'}));
        return;
      }
      var platform = K.choice(builds.map(function (b, i) { return [b.os + '/' + b.arch, sizes[i]]; }), builds[0].os + '/' + builds[0].arch);
      var servers = el('textarea', {rows: '3'});
      servers.value = ((o.download && o.download.servers) || []).join('\n');
      var tags = el('input', {type: 'text'});
      var days = el('input', {type: 'number', min: '1', max: '366', value: '7'});
      var uses = el('input', {type: 'number', min: '0', value: '0'});
      var trust = o.download && o.download.pinned ? 'The collectors trust only this engine\'s own CA.' :
        o.download && o.download.ca ? 'This engine\'s certificate is not signed by its own CA, so the collectors trust ' +
          'the system\'s roots as well as its CA.' : 'This engine has no CA of its own; the collectors trust the system\'s roots.';
      var say = el('div', {role: 'status'});
      var go = K.button('Download', null, {kind: 'primary'});
      downloadBox.appendChild(el('div', null,
        el('p', {class: 'muted', text: 'Collector ' + (builds[0].version || '') + '. ' + trust}),
        K.field('Platform', platform),
        K.field('Engine addresses', servers, 'The addresses the collectors send to, tried in order. The first is the one ' +
          'this page was opened at, or the public URL when one is set.'),
        K.field('Tags', tags, 'Separated by commas.'), K.field('Valid for (days)', days), K.field('Machines it may add', uses),
        go, say));
      go.addEventListener('click', function () {
        clear(say);
        var d = numberIn(days, 1, 366), u = numberIn(uses, 0);
        if (d === null || u === null) { say.appendChild(K.callout('error', 'A key is valid for 1 to 366 days, for 0 or more machines.')); return; }
        var pf = platform.value.split('/');
        var sent = {os: pf[0], arch: pf[1], servers: servers.value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean),
          tags: list(tags.value), days: d, max_uses: u};
        go.disabled = true;
        // A file comes back: sent directly, not through the JSON client.
        fetch('/api/agent-downloads', {method: 'POST', credentials: 'same-origin',
          headers: {'Content-Type': 'application/json', 'X-Orvanel-Client': 'web'}, body: JSON.stringify(sent)})
          .then(function (resp) {
            if (!resp.ok) {
              return resp.text().then(function (t) {
                var msg = resp.statusText;
                try { msg = JSON.parse(t).error || msg; } catch (e) { /* not JSON */ }
                throw new Error(msg || String(resp.status));
              });
            }
            var disp = resp.headers.get('Content-Disposition') || '';
            var m = /filename="?([^";]+)"?/.exec(disp);
            var file = m ? m[1] : 'orvanel-agent';
            var keyName = resp.headers.get('X-Orvanel-Agent-Key') || '';
            return resp.blob().then(function (blob) {
              var href = URL.createObjectURL(blob);
              var a = el('a', {href: href, download: file});
              document.body.appendChild(a);
              a.click();
              a.remove();
              setTimeout(function () { URL.revokeObjectURL(href); }, 10000);
              return {file: file, key: keyName};
            });
          })
          .then(function (got) {
            if (!S.current(g)) return;
            go.disabled = false;
            say.appendChild(K.callout('ok', 'Downloaded ' + got.file + ', with the enrollment key ' + got.key + '; ' +
              (pf[0] === 'windows' ? 'unzip it on the host and run install.cmd as an administrator.' :
                'unpack it on the host (tar xzf) and run sudo ./install.sh in its folder.')));
            reload();
          }, function (err) {
            if (!S.current(g)) return;
            go.disabled = false;
            say.appendChild(K.callout('error', err && err.message ? err.message : 'The download failed: ' + err));
          });
      });
    }

    // ---- the keys table ----
    function drawKeys(o) {
      clear(keysBox);
      keysBox.appendChild(el('p', {class: 'muted', text: 'The list shows each key\'s uses and state, never its value: a ' +
        'key is shown once, when it is made.'}));
      var keys = o.keys || [];
      if (!keys.length) { keysBox.appendChild(el('p', {class: 'muted', text: 'No enrollment keys yet.'})); return; }
      var say = el('div', {role: 'status'});
      var head = el('tr', null, ['Name', 'Key', 'Tags', 'Used', 'Expires', 'State'].concat(may ? [''] : [])
        .map(function (c) { return el('th', {scope: 'col', text: c}); }));
      var rows = keys.map(function (k) {
        var used;
        if (k.max_uses) used = K.meter(k.uses, k.max_uses, undefined, undefined, k.uses + ' of ' + k.max_uses + ', ' + k.uses_left + ' left');
        else used = (k.uses || 0) + ', ' + (k.state === 'valid' ? 'any number' : 'none') + ' left';
        var buttons = null;
        if (may) {
          buttons = el('td', {class: 'actions'},
            !k.revoked ? K.button('Revoke', function () {
              if (!window.confirm('Revoke ' + k.name + '? No more collectors enroll with it; the ones it enrolled keep running.')) return;
              api('/api/agent-keys/' + encodeURIComponent(k.name) + '/revoke', {method: 'POST', body: {}}).then(function (a) {
                if (!S.current(g)) return;
                if (!a.ok) { clear(say).appendChild(S.errorCallout(a)); return; }
                reload();
              });
            }) : null,
            K.button('Delete', function () {
              api('/api/agent-keys/' + encodeURIComponent(k.name), {method: 'DELETE'}).then(function (a) {
                if (!S.current(g)) return;
                if (!a.ok) { clear(say).appendChild(S.errorCallout(a)); return; }
                reload();
              });
            }, {kind: 'danger'}));
        }
        return el('tr', null, el('td', {text: k.name}), el('td', {text: (k.prefix || '') + '...'}),
          el('td', {text: (k.tags || []).join(', ')}), el('td', null, used), el('td', {text: until(k.expires)}),
          el('td', null, K.chip(KEY_STATES[k.state] || 'off', k.state)), buttons);
      });
      keysBox.appendChild(el('div', {class: 'table-wrap'}, el('table', {class: 'grid agents-keys'}, el('thead', null, head),
        el('tbody', null, rows))));
      keysBox.appendChild(say);
    }
  }

  window.OrvanelAgentEnroll = {render: render};
})();
