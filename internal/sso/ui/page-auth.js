// Settings, Authentication: the local-account rules, then single sign-on:
// the providers with their editor and test panel, the public URL and the
// trusted proxies. Secrets are never shown; an empty secret field keeps the
// stored one.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var KEEP = 'leave empty to keep the stored one';

  // [key, label, kind of control]; kinds: text, secret, area, list, check, number.
  var FIELDS = {
    oidc: [['issuer', 'Issuer URL'], ['client_id', 'Client id'], ['client_secret', 'Client secret', 'secret'],
      ['scopes', 'Scopes', 'list'], ['username_claim', 'Username claim'], ['name_claim', 'Name claim'],
      ['email_claim', 'Email claim'], ['groups_claim', 'Groups claim'],
      ['graph_groups', 'Read groups from Microsoft Graph when the token has too many', 'check']],
    saml: [['idp_metadata_url', 'IdP metadata URL'], ['idp_metadata', 'IdP metadata (XML)', 'area'],
      ['idp_entity_id', 'IdP entity id'], ['idp_sso_url', 'IdP sign-in URL'], ['idp_cert_pem', 'IdP certificates (PEM)', 'area'],
      ['sp_entity_id', 'Our entity id (empty: the metadata URL)'], ['name_id_format', 'NameID format'],
      ['username_attr', 'Username attribute'], ['display_attr', 'Name attribute'], ['email_attr', 'Email attribute'],
      ['group_attr', 'Group attribute'], ['binding', 'Response binding'], ['idp_artifact_url', 'IdP artifact resolution URL'],
      ['idp_slo_url', 'IdP logout URL'], ['idp_slo_response_url', 'IdP logout response URL'],
      ['sign_requests', 'Sign requests', 'check'], ['want_encrypted', 'Require encrypted assertions', 'check'],
      ['allow_idp_initiated', 'Allow sign-ins started at the provider', 'check'],
      ['single_logout', 'Single logout', 'check'], ['allow_sha1', 'Accept SHA-1 signatures', 'check']],
    ldap: [['url', 'Directory URL'], ['start_tls', 'StartTLS', 'check'], ['ca_pem', 'CA certificates (PEM)', 'area'],
      ['insecure_skip_verify', 'Do not check the directory\u2019s certificate', 'check'],
      ['bind_dn', 'Service account DN'], ['bind_password', 'Service account password', 'secret'], ['base_dn', 'Base DN'],
      ['user_filter', 'User filter'], ['user_dn_template', 'User DN template'], ['username_attr', 'Username attribute'],
      ['display_attr', 'Name attribute'], ['email_attr', 'Email attribute'], ['group_attr', 'Group attribute'],
      ['group_base_dn', 'Group base DN'], ['group_filter', 'Group filter'], ['group_name_attr', 'Group name attribute']]
  };
  var SECRET_SET = {client_secret: 'client_secret_set', bind_password: 'bind_password_set'};
  var KIND_NAMES = {oidc: 'OpenID Connect', saml: 'SAML', ldap: 'LDAP directory'};

  function errorOf(a, fallback) { return (a.body && a.body.error) || fallback; }
  function where(p) { return p.type === 'oidc' ? p.issuer : p.type === 'saml' ? (p.idp_entity_id || p.idp_metadata_url) : p.url; }
  function seg(id) { return encodeURIComponent(id || ''); }

  function page(body) {
    return api('/api/sso/providers').then(function (a) { draw(body, a); });
  }

  // ---- the test panel ----
  function testInto(at, p) {
    clear(at);
    var result = el('div', {id: 'sso-test-result'});
    var panel = el('div', {class: 'sso-test-panel'}, el('h3', {text: 'Test ' + (p.name || p.id)}));
    function run(body) {
      clear(result).appendChild(el('p', {class: 'muted', text: 'Testing\u2026'}));
      api('/api/sso/providers/' + seg(p.id) + '/test', {body: body || {}}).then(function (a) { showResult(a); });
    }
    if (p.type === 'ldap') {
      var user = el('input', {name: 'test-username', autocomplete: 'off', placeholder: 'Directory username'});
      var pass = el('input', {type: 'password', name: 'test-password', autocomplete: 'new-password', placeholder: 'Directory password'});
      panel.appendChild(el('div', {class: 'sso-test-form'}, user, pass,
        K.button('Test sign-in', function () { run({username: user.value.trim(), password: pass.value}); pass.value = ''; }),
        K.button('Test connection only', function () { run({}); })));
    } else {
      panel.appendChild(el('p', null, el('a', {href: '/api/sso/providers/' + seg(p.id) + '/try', target: '_blank',
        rel: 'noopener', id: 'sso-try', text: 'Try a sign-in in a new tab'})));
    }
    panel.appendChild(result);
    at.appendChild(panel);
    if (p.type !== 'ldap') run();

    function showResult(a) {
      clear(result);
      if (!a.ok) { result.appendChild(K.callout('error', errorOf(a, 'the test could not run'))); return; }
      var t = a.body;
      result.appendChild(K.callout(t.ok ? 'ok' : 'error', t.ok ? 'The provider answered as expected.' : (t.error || 'The check failed.')));
      (t.steps || []).forEach(function (s) { result.appendChild(K.checkRow(s.ok ? 'ok' : 'error', s.step, s.detail)); });
      var pairs = [];
      if (t.discovery && t.discovery.issuer) pairs.push(['Issuer', t.discovery.issuer], ['Sign-in endpoint', t.discovery.authorization_endpoint]);
      if (t.redirect_url) pairs.push(['Callback URL', t.redirect_url]);
      if (t.saml) pairs.push(['IdP entity id', t.saml.idp_entity_id], ['IdP sign-in URL', t.saml.idp_sso_url],
        ['Certificates', String((t.saml.certificates || []).length)]);
      if (t.sp_certificate) pairs.push(['Our certificate', t.sp_certificate.fingerprint]);
      if (t.identity) pairs.push(['Username', t.identity.username], ['Groups', (t.identity.groups || []).join(', ')],
        ['Roles', (t.roles || []).join(', ') || t.roles_error || 'none']);
      if (t.account) pairs.push(['Signs in to', t.account]);
      if (pairs.length) result.appendChild(K.kvGrid(pairs.map(function (x) { return [x[0], el('span', {text: x[1] || ''})]; })));
      (t.warnings || []).forEach(function (w) { result.appendChild(K.callout('warn', w)); });
    }
  }


  function localRules() {
    return K.section('Local accounts', [el('p', {class: 'muted', text: 'Local accounts sign in with a password of at least 12 characters. ' +
      'Five failed sign-ins for one name or from one address lock further attempts out for a while; a session lasts until it is ' +
      'signed out or unused for its lifetime.'})]);
  }

  function draw(body, a) {
    clear(body);
    body.appendChild(K.pageHeader('Authentication', 'How people sign in: local accounts, and the outside providers they may use instead.',
      [K.button('Refresh', function () { page(body); })]));
    body.appendChild(localRules());
    if (!a.ok) { body.appendChild(K.callout('error', errorOf(a, 'The sign-in settings could not be read.'))); return; }
    var v = a.body;
    var editorAt = el('div', {id: 'sso-editor'});
    var testAt = el('div', {id: 'sso-test'});

    var rows = (v.providers || []).map(function (p) {
      var changed = p.updated_at ? O.ago(p.updated_at) + (p.updated_by ? ' by ' + p.updated_by : '') : '';
      return el('tr', {'data-provider': p.id},
        el('td', {text: p.id}), el('td', {text: p.name}), el('td', {text: KIND_NAMES[p.type] || p.type}),
        el('td', {class: 'sso-where', text: where(p) || ''}), el('td', {text: p.enabled ? 'on' : 'off'}),
        el('td', {class: 'muted', text: changed}),
        el('td', null, K.button('Edit', function () { edit(p, false); }, {kind: 'plain'}),
          K.button('Test', function () { test(p); }, {kind: 'plain'})));
    });
    var table = rows.length
      ? el('table', {class: 'table', id: 'sso-providers'}, el('thead', null, el('tr', null,
          ['Id', 'Name', 'Type', 'Where', 'Status', 'Last change', ''].map(function (h) { return el('th', {text: h}); }))),
        el('tbody', null, rows))
      : el('p', {class: 'muted', id: 'sso-providers', text: 'No sign-in provider yet.'});
    var presets = v.presets || [];
    function preset(name) { return presets.filter(function (p) { return p.name === name; })[0]; }
    var adds = el('div', {class: 'actions'}, [['okta', 'Add an OpenID Connect provider'], ['okta-saml', 'Add a SAML provider'],
      ['ad', 'Add a directory']].map(function (x) {
      return K.button(x[1], function () {
        var pr = preset(x[0]);
        // A provider being added is meant to sign people in: it starts on.
        edit({type: pr ? pr.type : 'oidc', preset: x[0], enabled: true}, true);
      }, {icon: 'plus'});
    }));
    body.appendChild(K.section('Single sign-on', [table, adds, editorAt, testAt]));

    // ---- the editor ----
    function edit(p, isNew) {
      clear(testAt);
      clear(editorAt);
      var kind = p.type;
      var controls = {};
      var idInput = el('input', {id: 'sso-id', name: 'id', value: p.id || '', disabled: !isNew, autocomplete: 'off'});
      var presetSel = K.choice([['', 'None']].concat(presets.filter(function (x) { return x.type === kind; })
        .map(function (x) { return [x.name, x.label]; })), p.preset || '');
      presetSel.id = 'sso-preset';
      var nameInput = el('input', {id: 'sso-name', name: 'name', value: p.name || ''});
      var timeout = el('input', {id: 'sso-timeout', type: 'number', min: 0, value: p.timeout_s ? String(p.timeout_s) : '', placeholder: '10'});
      var enabled = el('input', {type: 'checkbox', id: 'sso-enabled', checked: !!p.enabled});
      var fields = FIELDS[kind].map(function (f) {
        var key = f[0], type = f[2] || 'text', c;
        var value = p[key];
        if (type === 'check') {
          c = el('input', {type: 'checkbox', name: key, checked: !!value});
          controls[key] = c;
          return el('label', {class: 'check'}, c, ' ' + f[1]);
        }
        if (type === 'area') c = el('textarea', {name: key, rows: 4, text: value || ''});
        else if (type === 'secret') {
          c = el('input', {type: 'password', name: key, autocomplete: 'new-password', placeholder: p[SECRET_SET[key]] ? KEEP : ''});
        } else c = el('input', {name: key, value: type === 'list' ? (value || []).join(' ') : (value || ''), autocomplete: 'off'});
        controls[key] = c;
        return K.field(f[1], c, type === 'secret' && p[SECRET_SET[key]] ? 'A value is stored: ' + KEEP + '.' : null);
      });
      // A preset fills the empty fields when the form opens and every field
      // when it is changed; check boxes are the administrator's alone.
      function fillFrom(name, all) {
        var pr = preset(name);
        if (!pr) return;
        var d = pr.defaults || {};
        if (all || !nameInput.value) nameInput.value = pr.label || nameInput.value;
        FIELDS[kind].forEach(function (f) {
          var c = controls[f[0]], type = f[2] || 'text';
          if (type === 'check' || type === 'secret' || d[f[0]] === undefined) return;
          if (!all && c.value) return;
          c.value = type === 'list' ? (d[f[0]] || []).join(' ') : String(d[f[0]]);
        });
        if (d.timeout_s && (all || !timeout.value)) timeout.value = String(d.timeout_s);
      }
      presetSel.addEventListener('change', function () { fillFrom(presetSel.value, true); computed(); });
      if (isNew && p.preset) fillFrom(p.preset, false);

      var urls = el('dl', {class: 'kv', id: 'sso-urls'});
      function computed() {
        var id = idInput.value.trim().toLowerCase();
        var base = v.redirect_base || 'https://<public URL>';
        var pairs = [];
        if (kind === 'oidc') pairs.push(['Callback URL to register', base + '/api/auth/oidc/' + seg(id) + '/callback']);
        if (kind === 'saml') {
          var meta = base + '/api/auth/saml/' + seg(id) + '/metadata';
          pairs.push(['ACS URL', base + '/api/auth/saml/' + seg(id) + '/acs'], ['Metadata URL', meta],
            ['Entity id', (controls.sp_entity_id && controls.sp_entity_id.value.trim()) || meta]);
        }
        clear(urls);
        pairs.forEach(function (x) { urls.appendChild(el('dt', {text: x[0]})); urls.appendChild(el('dd', null, el('code', {text: x[1]}))); });
      }
      idInput.addEventListener('input', computed);
      if (controls.sp_entity_id) controls.sp_entity_id.addEventListener('input', computed);
      computed();

      var out = el('p', {class: 'form-note', role: 'status', id: 'sso-editor-msg'});
      function record() {
        var r = {type: kind, name: nameInput.value.trim(), enabled: enabled.checked, preset: presetSel.value};
        if (timeout.value) r.timeout_s = parseInt(timeout.value, 10);
        FIELDS[kind].forEach(function (f) {
          var c = controls[f[0]], type = f[2] || 'text';
          if (type === 'check') r[f[0]] = c.checked;
          else if (type === 'list') r[f[0]] = c.value.split(/[\s,]+/).filter(Boolean);
          else if (c.value !== '') r[f[0]] = type === 'area' ? c.value : c.value.trim();
        });
        return r;
      }
      var actions = [K.button('Save', function () {
        var id = idInput.value.trim();
        if (!id) { out.textContent = 'Give the provider an id.'; return; }
        api('/api/sso/providers/' + seg(id), {method: 'PUT', body: record()}).then(function (a) {
          if (!a.ok) { out.textContent = errorOf(a, 'the provider was not saved'); return; }
          var saved = a.body.provider;
          // The test panel of what was saved, once the page has drawn again.
          page(body).then(function () {
            var at = document.getElementById('sso-test');
            if (at) testInto(at, saved);
          });
        });
      }, {kind: 'primary'})];
      if (!isNew) {
        actions.push(K.button('Delete', function () {
          if (!window.confirm('Delete the provider ' + p.id + '? Accounts it made stay, but can no longer sign in through it.')) return;
          api('/api/sso/providers/' + seg(p.id), {method: 'DELETE'}).then(function (a) {
            if (!a.ok) { out.textContent = errorOf(a, 'the provider was not deleted'); return; }
            page(body);
          });
        }, {kind: 'danger'}));
        if (kind === 'saml' && p.sp_cert) {
          actions.push(K.button('Renew the key', function () {
            if (!window.confirm('Make a new key pair for ' + p.id + '? The provider must be given the new certificate (from the metadata URL); the old key stays as the previous one.')) return;
            api('/api/sso/providers/' + seg(p.id) + '/sp-key', {body: {}}).then(function (a) {
              if (!a.ok) { out.textContent = errorOf(a, 'the key was not renewed'); return; }
              out.textContent = 'New certificate, fingerprint ' + ((a.body.sp_certificate && a.body.sp_certificate.fingerprint) || '?');
            });
          }));
        }
      }
      editorAt.appendChild(el('form', {class: 'form sso-form', 'data-kind': kind, onsubmit: function (ev) { ev.preventDefault(); }},
        el('h3', {text: (isNew ? 'New ' : 'Edit ') + (KIND_NAMES[kind] || kind) + ' provider'}),
        K.field('Id', idInput, isNew ? 'Lower-case; fixed once the provider is made.' : null), K.field('Preset', presetSel),
        K.field('Name', nameInput), K.field('Time-out (seconds)', timeout), el('label', {class: 'check'}, enabled, ' Enabled'),
        fields, urls, el('div', {class: 'actions'}, actions), out));
    }

    function test(p) { clear(editorAt); testInto(testAt, p); }

    // ---- public URL and trusted proxies ----
    var url = el('input', {id: 'sso-public-url', value: v.public_url || '', placeholder: v.redirect_base});
    var urlOut = el('p', {class: 'form-note', role: 'status'});
    var urlNotes = [el('p', {class: 'muted', text: 'The address providers send people back to. Empty: the address ' +
      'each request came to, when that is one of this engine\'s own names (its certificate\'s names, the machine\'s ' +
      'name and addresses, localhost). Behind a proxy a public URL is needed: the engine never takes an address ' +
      'from what a request names.'})];
    if (!v.redirect_base) {
      urlNotes.push(K.callout('warn', 'This engine does not know the address people reach it at from this ' +
        'request: set the public URL before a provider can sign anyone in.'));
    }
    body.appendChild(K.section('Public URL', urlNotes.concat([
      el('form', {class: 'form', id: 'sso-public-url-form', onsubmit: function (ev) {
        ev.preventDefault();
        api('/api/sso/public-url', {method: 'PUT', body: {public_url: url.value}}).then(function (a) {
          if (!a.ok) { urlOut.textContent = errorOf(a, 'the public URL was not saved'); return; }
          url.value = a.body.public_url;
          url.placeholder = a.body.redirect_base;
          urlOut.textContent = 'Saved.';
        });
      }}, K.field('Public URL', url), el('button', {type: 'submit', text: 'Save'}), urlOut)])));

    var proxies = el('input', {id: 'sso-proxies', value: (v.trusted_proxies || []).join(' '), placeholder: '10.0.0.5 192.168.0.0/24'});
    var proxyOut = el('p', {class: 'form-note', role: 'status'});
    var from = v.forwarded_from
      ? 'This request came from ' + v.client_ip + ' through the trusted proxy ' + v.forwarded_from + '.'
      : 'This request came straight from ' + v.client_ip + (v.trusted_proxies && v.trusted_proxies.length ? ', not through a trusted proxy.' : '.');
    body.appendChild(K.section('Trusted proxies', [el('p', {class: 'muted', text: 'Proxies whose X-Forwarded-For and X-Forwarded-Proto the engine believes. Separate entries with blanks or commas.'}),
      el('p', {id: 'sso-request-from', text: from}),
      el('form', {class: 'form', id: 'sso-proxies-form', onsubmit: function (ev) {
        ev.preventDefault();
        var list = proxies.value.split(/[\s,]+/).filter(Boolean);
        api('/api/sso/trusted-proxies', {method: 'PUT', body: {trusted_proxies: list}}).then(function (a) {
          if (!a.ok) { proxyOut.textContent = errorOf(a, 'the proxies were not saved'); return; }
          proxies.value = (a.body.trusted_proxies || []).join(' ');
          proxyOut.textContent = 'Saved.';
        });
      }}, K.field('Trusted proxies', proxies), el('button', {type: 'submit', text: 'Save'}), proxyOut)]));
  }

  O.settingsPanels.auth = function (body) { page(body); };
})();
