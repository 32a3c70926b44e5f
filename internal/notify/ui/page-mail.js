// Settings, Email: the one SMTP server every alert, notice and report mails
// through. Provider tiles fill the form; nothing is stored until Save, and
// the test goes through the saved settings.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;

  var SES_REGIONS = [
    ['us-east-1', 'US East (N. Virginia)'], ['us-east-2', 'US East (Ohio)'], ['us-west-1', 'US West (N. California)'],
    ['us-west-2', 'US West (Oregon)'], ['ca-central-1', 'Canada (Central)'], ['sa-east-1', 'South America (S\u00e3o Paulo)'],
    ['eu-west-1', 'Europe (Ireland)'], ['eu-west-2', 'Europe (London)'], ['eu-west-3', 'Europe (Paris)'],
    ['eu-central-1', 'Europe (Frankfurt)'], ['eu-north-1', 'Europe (Stockholm)'], ['ap-south-1', 'Asia Pacific (Mumbai)'],
    ['ap-southeast-1', 'Asia Pacific (Singapore)'], ['ap-southeast-2', 'Asia Pacific (Sydney)'],
    ['ap-northeast-1', 'Asia Pacific (Tokyo)'], ['ap-northeast-2', 'Asia Pacific (Seoul)'],
    ['ap-northeast-3', 'Asia Pacific (Osaka)'], ['us-gov-west-1', 'AWS GovCloud (US-West)'],
    ['us-gov-east-1', 'AWS GovCloud (US-East)']
  ];
  var MAILGUN_REGIONS = [['us', 'US'], ['eu', 'EU']];
  var PROVIDERS = [
    {id: 'google', name: 'Google', host: function () { return 'smtp.gmail.com'; },
      tip: 'Sign in with the full Google Workspace or Gmail address and an app password (2-Step Verification must be on). The From address must be that account or one of its aliases.',
      user: 'The full address, such as alerts@example.com', pass: 'An app password of 16 letters'},
    {id: 'microsoft', name: 'Microsoft 365', host: function () { return 'smtp.office365.com'; },
      tip: 'SMTP AUTH must be enabled for the mailbox in the Microsoft 365 admin center. Send from the mailbox itself or one it may send as.',
      user: 'The mailbox address', pass: 'The mailbox password, or an app password'},
    {id: 'ses', name: 'Amazon SES', regions: SES_REGIONS, host: function (r) { return 'email-smtp.' + (r || 'us-east-1') + '.amazonaws.com'; },
      tip: 'Use SMTP credentials made in the SES console (not your access keys). The From address or its domain must be verified in that region.',
      user: 'The SMTP user name from the SES console', pass: 'The SMTP password from the SES console'},
    {id: 'sendgrid', name: 'SendGrid', host: function () { return 'smtp.sendgrid.net'; }, username: 'apikey',
      tip: 'The username is the word apikey; the password is an API key with the Mail Send permission. The From address must be a verified sender.',
      user: 'The word apikey', pass: 'An API key with Mail Send'},
    {id: 'mailgun', name: 'Mailgun', regions: MAILGUN_REGIONS,
      host: function (r) { return r === 'eu' ? 'smtp.eu.mailgun.org' : 'smtp.mailgun.org'; },
      tip: 'Use the SMTP credentials of your sending domain (Domain settings, SMTP credentials); send from an address of that domain.',
      user: 'Such as postmaster@mg.example.com', pass: 'The SMTP password of that login'},
    {id: 'postmark', name: 'Postmark', host: function () { return 'smtp.postmarkapp.com'; },
      tip: 'Both the username and the password are a server API token. The From address must be a confirmed sender signature.',
      user: 'The server API token', pass: 'The same server API token'},
    {id: 'other', name: 'Other', tip: 'Any SMTP server: your own relay, or a service not listed here.',
      user: 'Empty: no sign-in', pass: 'The sign-in password'}
  ];
  var SECURITY = [
    ['starttls', 'STARTTLS', 'Port 587. Starts plain, then encrypts. The usual choice.', 587],
    ['tls', 'TLS from the start', 'Port 465. Encrypted from the first byte.', 465],
    ['none', 'None', 'Port 25. Not encrypted: a relay on this host or its network only.', 25]
  ];
  function label(sec) {
    var s = SECURITY.filter(function (x) { return x[0] === sec; })[0];
    return s ? s[1] : sec;
  }
  function defaultPort(sec) {
    var s = SECURITY.filter(function (x) { return x[0] === sec; })[0];
    return s ? s[3] : 587;
  }

  // The tile and region a saved host belongs to.
  function match(host) {
    host = (host || '').toLowerCase();
    var ses = /^email-smtp\.([a-z0-9-]+)\.amazonaws\.com$/.exec(host);
    if (ses && SES_REGIONS.some(function (r) { return r[0] === ses[1]; })) return {id: 'ses', region: ses[1]};
    if (host === 'smtp.mailgun.org') return {id: 'mailgun', region: 'us'};
    if (host === 'smtp.eu.mailgun.org') return {id: 'mailgun', region: 'eu'};
    for (var i = 0; i < PROVIDERS.length; i++) {
      var p = PROVIDERS[i];
      if (p.host && !p.regions && p.host() === host) return {id: p.id};
    }
    return {id: 'other'};
  }
  function provider(id) { return PROVIDERS.filter(function (p) { return p.id === id; })[0]; }

  function page(body, note) {
    api('/api/mail').then(function (a) { draw(body, a, note); });
  }

  function draw(body, a, note) {
    clear(body);
    body.appendChild(K.pageHeader('Email', 'The mail server alerts send email through. Pick your mail service to fill in its settings, add the sign-in, save, then send yourself a test.',
      [O.docLink('alerts', 'About alerts'), K.button('Refresh', function () { page(body); })]));
    if (!a.ok) { body.appendChild(K.callout('error', (a.body && a.body.error) || 'The mail settings could not be read.')); return; }
    var m = a.body.mail || {};
    var known = match(m.host);
    var known_provider = m.configured && known.id !== 'other' ? provider(known.id).name : '';
    var tilesAt = el('div', {id: 'mail-providers'});

    var signIn;
    if (!m.configured) signIn = K.statusCard('Sign-in', 'Not set');
    else if (!m.username) signIn = K.statusCard('Sign-in', 'No sign-in', null, 'Sends without a username: fine for a relay that trusts this host.');
    else if (m.password_set) signIn = K.statusCard('Sign-in', m.username, null, 'The password is sealed with the master key and never shown.');
    else {
      signIn = K.statusCard('Sign-in', m.username, 'warn', 'A username without a password: most servers refuse that.');
      signIn.appendChild(K.button('Add the password', function () { var p = document.getElementById('mail-password'); if (p) p.focus(); }, {kind: 'plain'}));
    }
    var server;
    if (m.configured) {
      server = K.statusCard('Mail server', m.host + ':' + m.port, null, label(m.security) + (known_provider ? ' \u00b7 ' + known_provider : ''));
    } else {
      server = K.statusCard('Mail server', 'Not set', null, 'Alerts with an email action record a failure until a server is set.');
      server.appendChild(K.button('Set it up', function () { tilesAt.scrollIntoView({behavior: 'smooth'}); }, {kind: 'plain'}));
    }
    var never = !m.updated_at || m.updated_at.indexOf('0001-') === 0;
    body.appendChild(K.cards([
      server,
      m.from ? K.statusCard('Sent from', m.from, null, 'The From line of every alert email.') : K.statusCard('Sent from', 'Not set'),
      signIn,
      K.statusCard('Last change', never ? 'Never' : O.ago(m.updated_at), null, !never && m.updated_by ? 'by ' + m.updated_by : null)
    ]));
    if (note) body.appendChild(K.callout(note.state, note.text));

    // The form, filled from the saved settings.
    var f = {
      host: el('input', {id: 'mail-host', name: 'host', value: m.host || '', autocomplete: 'off'}),
      port: el('input', {id: 'mail-port', name: 'port', type: 'number', min: 1, max: 65535, value: m.port ? String(m.port) : ''}),
      username: el('input', {id: 'mail-username', name: 'username', value: m.username || '', autocomplete: 'off'}),
      password: el('input', {id: 'mail-password', name: 'password', type: 'password', autocomplete: 'new-password',
        placeholder: m.password_set ? 'Stored; leave empty to keep it' : ''}),
      from: el('input', {id: 'mail-from', name: 'from', value: m.from || ''})
    };
    var security = m.security || 'starttls';
    var secWrap = el('div', {class: 'mail-security', role: 'radiogroup', id: 'mail-security'});
    SECURITY.forEach(function (s) {
      var radio = el('input', {type: 'radio', name: 'security', value: s[0], checked: s[0] === security});
      radio.addEventListener('change', function () {
        security = s[0];
        var p = f.port.value.trim();
        if (!p || p === '25' || p === '465' || p === '587') f.port.value = String(s[3]);
      });
      secWrap.appendChild(el('label', {class: 'mail-security-choice'}, radio,
        el('span', {class: 'field-label', text: s[1]}), el('span', {class: 'field-help', text: s[2]})));
    });
    var userHelp = el('span', {class: 'field-help', text: 'Empty: no sign-in.'});
    var passHelp = el('span', {class: 'field-help', text: 'Write-only.'});

    // Provider tiles and their regions.
    var chosen = known.id, region = known.region || '';
    var tipLine = el('p', {class: 'muted', id: 'mail-provider-tip'});
    var regionAt = el('div', {id: 'mail-region'});
    var filled = el('p', {class: 'form-note', role: 'status', id: 'mail-filled'});
    var tiles = el('div', {class: 'mail-tiles', role: 'radiogroup'});
    function paintTiles() {
      tiles.querySelectorAll('button').forEach(function (b) { b.setAttribute('aria-checked', String(b.dataset.id === chosen)); });
      var p = provider(chosen);
      tipLine.textContent = p.tip;
      userHelp.textContent = p.user;
      passHelp.textContent = p.pass;
      clear(regionAt);
      if (p.regions) {
        var sel = K.choice(p.regions, region || p.regions[0][0]);
        sel.id = 'mail-region-choice';
        sel.addEventListener('change', function () { region = sel.value; fill(p); });
        regionAt.appendChild(K.field('Region', sel));
      }
    }
    function fill(p) {
      if (p.id === 'other') {
        if (match(f.host.value.trim()).id !== 'other') { f.host.value = ''; f.port.value = ''; }
      } else {
        f.host.value = p.host(region || (p.regions ? p.regions[0][0] : ''));
        f.port.value = '587';
        security = 'starttls';
        secWrap.querySelectorAll('input').forEach(function (r) { r.checked = r.value === 'starttls'; });
        if (p.username) f.username.value = p.username;
      }
      filled.textContent = 'Filled in, not saved.';
    }
    PROVIDERS.forEach(function (p) {
      var b = el('button', {type: 'button', class: 'mail-tile', role: 'radio', 'data-id': p.id, text: p.name});
      b.addEventListener('click', function () {
        if (chosen !== p.id) region = '';
        chosen = p.id;
        paintTiles();
        fill(p);
      });
      tiles.appendChild(b);
    });
    tilesAt.appendChild(tiles);
    tilesAt.appendChild(regionAt);
    tilesAt.appendChild(tipLine);
    tilesAt.appendChild(filled);
    paintTiles();
    body.appendChild(K.section('Mail service', tilesAt));

    var out = el('p', {class: 'form-note', role: 'status', id: 'mail-out'});
    var form = el('form', {id: 'mail-form', onsubmit: function (ev) {
      ev.preventDefault();
      var host = f.host.value.trim();
      var sent = {host: host, port: Number(f.port.value.trim() || 0), security: security, username: f.username.value.trim(),
        password: f.password.value, from: f.from.value.trim()};
      api('/api/mail', {method: 'PUT', body: sent}).then(function (r) {
        if (!r.ok) { out.textContent = 'Not saved. ' + ((r.body && r.body.error) || ''); return; }
        page(body, {state: 'ok', text: host ? 'Saved. Send a test to check it.' : 'Saved: email is off.'});
      });
    }},
    K.field('SMTP host', f.host, 'Empty turns email off.'),
    K.field('Port', f.port, 'A number from 1 to 65535; empty means the security\u2019s default.'),
    K.fieldset('Security', secWrap),
    el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Username'}), f.username, userHelp),
    el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Password'}), f.password, passHelp),
    K.field('From', f.from, 'A name and an address, or an address alone.'),
    el('div', {class: 'actions'},
      el('button', {type: 'submit', class: 'btn btn-primary', id: 'mail-save', text: 'Save'}),
      m.configured ? K.button('Turn email off', function () {
        if (!confirm('Turn email off? Alerts with an email action will record a failure.')) return;
        api('/api/mail', {method: 'PUT', body: {host: '', port: 0, security: '', username: '', password: '', from: ''}}).then(function (r) {
          if (!r.ok) { out.textContent = 'Not changed. ' + ((r.body && r.body.error) || ''); return; }
          page(body, {state: 'ok', text: 'Email is off.'});
        });
      }, {kind: 'danger'}) : null),
    out);
    body.appendChild(K.section('Server and sign-in', form));

    var test;
    if (!m.configured) {
      test = K.emptyState('Nothing to test yet', 'Save a mail server first; the test goes through the saved settings.');
    } else {
      var to = el('input', {id: 'mail-test-to', type: 'email', value: (O.me && O.me.email) || ''});
      var result = el('div', {id: 'mail-test-out', role: 'status'});
      test = el('form', {id: 'mail-test', onsubmit: function (ev) {
        ev.preventDefault();
        clear(result);
        result.appendChild(el('p', {class: 'muted', text: 'Sending\u2026'}));
        api('/api/mail/test', {method: 'POST', body: {to: to.value}}).then(function (r) {
          clear(result);
          if (r.ok) result.appendChild(K.callout('ok', 'Sent to ' + r.body.to + '. Check the inbox, and the spam folder.'));
          else result.appendChild(K.callout('error', 'Not sent. ' + ((r.body && r.body.error) || '')));
        });
      }}, el('p', {class: 'muted', text: 'The test goes through the saved settings: save a change before testing it.'}),
      K.field('Send a test message to', to),
      el('button', {type: 'submit', class: 'btn', id: 'mail-test-send', text: 'Send a test'}), result);
    }
    body.appendChild(K.section('Send a test', test));
  }

  window.OrvanelMail = {page: page, match: match};
  O.settingsPanels.mail = function (body) { page(body); };
})();
