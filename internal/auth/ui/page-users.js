// Settings, Users: the local and single sign-on accounts, with the create
// form and the row actions. Shown to accounts that hold users.write.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;

  // The seven search limits, as the users and roles pages show them.
  var limitFields = O.searchLimitFields = [
    ['concurrent', 'Searches at once'], ['jobs', 'Search jobs kept'], ['max_events', 'Events per search'],
    ['subsearch_rows', 'Subsearch rows'], ['subsearch_seconds', 'Subsearch seconds'],
    ['searches_per_hour', 'Searches per hour'], ['rows_per_hour', 'Rows read per hour']
  ];
  var lastRole = null;

  function signIn(u) {
    if (u.provider) return 'SSO: ' + u.provider;
    var links = (u.links || []).map(function (l) { return l.provider; });
    return 'local' + (links.length ? ', linked: ' + links.join(', ') : '');
  }
  function status(u) {
    if (u.disabled) return 'disabled';
    if (u.must_change_password) return 'must change password';
    return 'active';
  }
  function limitsText(l) {
    if (!l) return "the roles'";
    var parts = limitFields.filter(function (f) { return l[f[0]]; }).map(function (f) { return f[1].toLowerCase() + ' ' + l[f[0]]; });
    return parts.length ? parts.join(', ') : "the roles'";
  }
  function splitPatterns(text) {
    return text.split(/[\s,]+/).filter(function (p) { return p !== ''; });
  }

  function shownOnce(box, label, password, note) {
    O.clear(box).appendChild(el('div', {class: 'callout ok shown-once'},
      el('span', null, label + ' ', el('code', {class: 'secret', text: password}), ' — ' + note)));
  }

  O.settingsPanels.users = function (body) {
    body.appendChild(el('h1', {text: 'Users'}));
    var notice = el('div', {class: 'users-notice'});
    var tableBox = el('div', {class: 'users-table'});
    var formBox = el('div', {class: 'users-create'});
    body.appendChild(notice);
    body.appendChild(tableBox);
    body.appendChild(formBox);
    var me = O.me || {};
    var roles = [];

    function patch(name, change) {
      return O.api('/api/users/' + encodeURIComponent(name), {method: 'PATCH', body: change}).then(function (a) {
        if (!a.ok) O.clear(notice).appendChild(O.failLine(a));
        load();
        return a;
      });
    }

    function roleCell(u) {
      if (u.provider) return el('span', {text: (u.roles && u.roles.length ? u.roles : [u.role]).join(', ')});
      var names = roles.map(function (r) { return r.name; });
      var select = el('select', {'aria-label': 'Role of ' + u.name, disabled: u.name === me.name,
        onchange: function () { patch(u.name, {role: select.value}); }});
      if (names.indexOf(u.role) < 0) select.appendChild(el('option', {value: u.role, text: u.role + ' (missing)'}));
      names.forEach(function (n) { select.appendChild(el('option', {value: n, text: n})); });
      select.value = u.role;
      return select;
    }

    function indexesCell(u) {
      var role = roles.filter(function (r) { return r.name === u.role; })[0];
      var text = u.indexes ? (u.indexes.join(', ') || '(none)') : ((role && role.indexes || []).join(', ') + ' (role)');
      var cell = el('span', null, text);
      if (O.can('roles.write') && u.name !== me.name) {
        cell.appendChild(el('button', {type: 'button', class: 'btn-plain', text: 'Edit', onclick: function () {
          var answer = window.prompt('Index patterns for ' + u.name + ', separated by commas or blanks (empty: no index; "role": the role\'s list)',
            u.indexes ? u.indexes.join(', ') : 'role');
          if (answer === null) return;
          var trimmed = answer.trim();
          patch(u.name, {indexes: trimmed === 'role' ? null : splitPatterns(trimmed)});
        }}));
      }
      return cell;
    }

    function limitsCell(u) {
      var cell = el('span', null, limitsText(u.search_limits));
      if (!O.can('roles.write') || u.name === me.name) return cell;
      cell.appendChild(el('button', {type: 'button', class: 'btn-plain', text: 'Edit', onclick: function () {
        var inputs = {};
        var form = el('form', {class: 'form limits-form', onsubmit: function (ev) {
          ev.preventDefault();
          var l = {};
          limitFields.forEach(function (f) { var v = inputs[f[0]].value.trim(); if (v !== '') l[f[0]] = Number(v); });
          patch(u.name, {search_limits: l});
        }}, limitFields.map(function (f) {
          inputs[f[0]] = el('input', {type: 'number', min: 0, value: u.search_limits && u.search_limits[f[0]] || ''});
          return el('label', null, f[1] + ' ', inputs[f[0]]);
        }), el('div', {class: 'row-actions'},
          el('button', {type: 'submit', text: 'Save'}),
          el('button', {type: 'button', text: "Use the roles' limits", onclick: function () { patch(u.name, {search_limits: {}}); }}),
          el('button', {type: 'button', text: 'Close', onclick: function () { form.remove(); }})));
        cell.appendChild(form);
      }}));
      return cell;
    }

    function actions(u) {
      var box = el('span', {class: 'row-actions'});
      if (u.name !== me.name) {
        box.appendChild(el('button', {type: 'button', text: u.disabled ? 'Enable' : 'Disable', onclick: function () {
          patch(u.name, {disabled: !u.disabled});
        }}));
      }
      if (!u.provider) {
        box.appendChild(el('button', {type: 'button', text: 'Reset password', onclick: function () {
          if (!window.confirm('Reset the password of ' + u.name + '? Their sessions end at once.')) return;
          O.api('/api/users/' + encodeURIComponent(u.name) + '/password', {method: 'POST'}).then(function (a) {
            if (!a.ok) { O.clear(notice).appendChild(O.failLine(a)); return; }
            shownOnce(notice, 'Temporary password of ' + u.name + ':', a.body.password,
              'shown only now; it is not stored, and must be changed at first sign-in.');
            load();
          });
        }}));
      }
      (u.links || []).forEach(function (l) {
        box.appendChild(el('button', {type: 'button', text: 'Unlink ' + l.provider, onclick: function () {
          if (!window.confirm('Unlink ' + l.provider + ' from ' + u.name + '? They can no longer sign in through it.')) return;
          O.api('/api/users/' + encodeURIComponent(u.name) + '/links/' + encodeURIComponent(l.provider), {method: 'DELETE'})
            .then(function (a) {
              if (!a.ok) O.clear(notice).appendChild(O.failLine(a));
              load();
            });
        }}));
      });
      if (u.name !== me.name) {
        box.appendChild(el('button', {type: 'button', class: 'danger', text: 'Delete', onclick: function () {
          if (!window.confirm('Delete the account ' + u.name + ' and its API tokens?')) return;
          O.api('/api/users/' + encodeURIComponent(u.name), {method: 'DELETE'}).then(function (a) {
            if (!a.ok) O.clear(notice).appendChild(O.failLine(a));
            load();
          });
        }}));
      }
      return box;
    }

    function drawTable(users) {
      var head = ['Name', 'Display name', 'Sign-in', 'Role', 'Indexes', 'Limits', 'Status', 'Last login', ''];
      var rows = users.map(function (u) {
        var last = u.last_login && u.last_login.indexOf('0001-') !== 0 ? O.fmt.time(u.last_login) : 'never';
        return el('tr', {'data-user': u.name}, [u.name, u.display_name || '', signIn(u), roleCell(u), indexesCell(u),
          limitsCell(u), status(u), last, actions(u)].map(function (c) { return el('td', null, c); }));
      });
      O.clear(tableBox).appendChild(el('table', {class: 'grid'},
        el('thead', null, el('tr', null, head.map(function (h) { return el('th', {text: h}); }))),
        el('tbody', null, rows)));
    }

    function drawForm() {
      var name = el('input', {name: 'name', required: true, autocomplete: 'off'});
      var display = el('input', {name: 'display_name', autocomplete: 'off'});
      var role = el('select', {name: 'role'});
      roles.forEach(function (r) { role.appendChild(el('option', {value: r.name, text: r.name})); });
      var names = roles.map(function (r) { return r.name; });
      role.value = names.indexOf(lastRole) >= 0 ? lastRole : (names.indexOf('user') >= 0 ? 'user' : names[0]);
      var password = el('input', {name: 'password', type: 'password', autocomplete: 'new-password',
        placeholder: 'leave empty to generate one'});
      var out = el('div', {class: 'form-out'});
      O.clear(formBox).appendChild(el('form', {class: 'form', onsubmit: function (ev) {
        ev.preventDefault();
        lastRole = role.value;
        var body = {name: name.value.trim(), display_name: display.value.trim(), role: role.value};
        if (password.value) body.password = password.value;
        O.api('/api/users', {body: body}).then(function (a) {
          if (!a.ok) { O.clear(out).appendChild(O.failLine(a)); return; }
          name.value = display.value = password.value = '';
          if (a.body.password) {
            shownOnce(out, 'Password of ' + a.body.user.name + ':', a.body.password,
              'shown only now; it is not stored, and must be changed at first sign-in.');
          } else O.clear(out).appendChild(el('p', {text: 'Created ' + a.body.user.name + '.'}));
          load();
        });
      }}, el('h2', {text: 'New account'}), el('label', null, 'Name ', name), el('label', null, 'Display name ', display),
        el('label', null, 'Role ', role), el('label', null, 'Password ', password),
        el('button', {type: 'submit', text: 'Create account'}), out));
    }

    function load() {
      return Promise.all([O.api('/api/users'), O.api('/api/roles')]).then(function (answers) {
        var users = answers[0], list = answers[1];
        roles = list.ok && list.body.roles ? list.body.roles : [];
        if (!users.ok) { O.clear(tableBox).appendChild(O.failLine(users)); return; }
        drawTable(users.body.users || []);
        if (!formBox.firstChild) drawForm();
      });
    }
    load();
  };
})();
