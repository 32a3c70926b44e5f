// Settings, Roles and SSO: the role table and editor, and the single
// sign-on group mapping. Shown to accounts that hold roles.write.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;
  var limitFields = O.searchLimitFields;
  function list(text) { return text.split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; }); }
  function limitsText(l) {
    if (!l) return 'defaults';
    var parts = limitFields.filter(function (f) { return l[f[0]]; }).map(function (f) { return f[1].toLowerCase() + ' ' + l[f[0]]; });
    return parts.join(', ') || 'defaults';
  }

  O.settingsPanels.roles = function (body) {
    body.appendChild(el('h1', {text: 'Roles and SSO'}));
    var tableBox = el('div'), editorBox = el('div'), mappingBox = el('div');
    body.appendChild(tableBox);
    body.appendChild(editorBox);
    body.appendChild(el('h2', {text: 'Single sign-on group mapping'}));
    body.appendChild(mappingBox);
    var roles = [], caps = [];

    function editor(role) {
      var isNew = !role;
      role = role || {name: '', description: '', capabilities: ['search', 'dashboards.read'], indexes: ['*']};
      var admin = role.name === 'admin', builtin = !!role.builtin;
      var name = el('input', {name: 'name', value: role.name, required: true, pattern: '[a-z][a-z0-9_-]{0,31}', disabled: !isNew});
      var desc = el('input', {name: 'description', value: role.description || '', disabled: admin});
      var idx = el('input', {name: 'indexes', value: (role.indexes || []).join(', '), disabled: admin});
      var limits = {};
      var limitInputs = limitFields.map(function (f) {
        limits[f[0]] = el('input', {type: 'number', min: 0, disabled: admin,
          value: role.search_limits && role.search_limits[f[0]] || '', placeholder: 'engine default'});
        return el('label', null, f[1] + ' ', limits[f[0]]);
      });
      var boxes = caps.map(function (c) {
        var box = el('input', {type: 'checkbox', value: c.name, checked: (role.capabilities || []).indexOf(c.name) >= 0, disabled: builtin});
        return el('label', {class: 'cap-row'}, box, ' ', el('code', {text: c.name}), ' ' + c.description + (c.reserved ? ' (not built yet)' : ''));
      });
      var out = el('div');
      var note = admin ? 'The admin role holds every capability and every index and cannot be changed.'
        : builtin ? 'A built-in role: its capabilities move with the engine; its indexes and description can be changed.' : null;
      var form = el('form', {class: 'form role-editor', onsubmit: function (ev) {
        ev.preventDefault();
        if (admin) return;
        var l = {};
        limitFields.forEach(function (f) { var v = limits[f[0]].value.trim(); if (v !== '') l[f[0]] = Number(v); });
        var sent = {description: desc.value, indexes: list(idx.value), search_limits: l};
        if (!builtin) {
          sent.capabilities = boxes.map(function (b) { return b.firstChild; }).filter(function (b) { return b.checked; }).map(function (b) { return b.value; });
          sent.exact_capabilities = true;
        }
        var call = isNew ? O.api('/api/roles', {body: Object.assign({name: name.value.trim()}, sent)})
          : O.api('/api/roles/' + encodeURIComponent(role.name), {method: 'PATCH', body: sent});
        call.then(function (a) {
          if (!a.ok) { O.clear(out).appendChild(O.failLine(a)); return; }
          O.clear(editorBox);
          load();
        });
      }}, el('h2', {text: isNew ? 'New role' : role.name}), note ? el('p', {class: 'callout', text: note}) : null,
        el('label', null, 'Name ', name), el('label', null, 'Description ', desc),
        el('label', null, "Indexes (comma separated; * every ordinary index, _* the platform's own) ", idx),
        el('fieldset', null, el('legend', {text: 'Search limits'}), limitInputs),
        el('fieldset', null, el('legend', {text: 'Capabilities'}), boxes),
        el('div', {class: 'row-actions'},
          admin ? null : el('button', {type: 'submit', text: isNew ? 'Create role' : 'Save'}),
          isNew || builtin ? null : el('button', {type: 'button', class: 'danger', text: 'Delete role', onclick: function () {
            if (!window.confirm('Delete the role ' + role.name + '?')) return;
            O.api('/api/roles/' + encodeURIComponent(role.name), {method: 'DELETE'}).then(function (a) {
              if (!a.ok) { O.clear(out).appendChild(O.failLine(a)); return; }
              O.clear(editorBox);
              load();
            });
          }}),
          el('button', {type: 'button', text: 'Close', onclick: function () { O.clear(editorBox); }})), out);
      O.clear(editorBox).appendChild(form);
    }

    function drawTable() {
      var head = ['Name', 'Kind', 'Description', 'Accounts', 'Indexes', 'Capabilities', 'Limits', 'Changed', ''];
      O.clear(tableBox).appendChild(el('table', {class: 'grid'},
        el('thead', null, el('tr', null, head.map(function (h) { return el('th', {text: h}); }))),
        el('tbody', null, roles.map(function (r) {
          var changed = r.updated_at ? O.fmt.time(r.updated_at) + (r.updated_by ? ' by ' + r.updated_by : '') : '';
          return el('tr', {'data-role': r.name}, [r.name, r.builtin ? 'built-in' : 'custom', r.description || '', String(r.accounts),
            (r.indexes || []).join(', '), (r.capabilities || []).length + ' of ' + caps.length, limitsText(r.search_limits), changed,
            el('button', {type: 'button', text: r.name === 'admin' ? 'View' : 'Edit', onclick: function () { editor(r); }})
          ].map(function (c) { return el('td', null, c); }));
        }))));
      tableBox.appendChild(el('button', {type: 'button', text: 'New role', onclick: function () { editor(null); }}));
    }

    function drawMapping(m) {
      var rows = el('div', {class: 'mapping-rows'});
      function addRow(group, names) {
        var g = el('input', {name: 'group', value: group || '', placeholder: 'group'});
        var r = el('input', {name: 'roles', value: (names || []).join(', '), placeholder: 'roles, comma separated'});
        var row = el('div', {class: 'mapping-row'}, g, r, el('button', {type: 'button', text: 'Remove', onclick: function () { row.remove(); }}));
        rows.appendChild(row);
      }
      Object.keys(m.groups || {}).forEach(function (g) { addRow(g, m.groups[g]); });
      var def = el('select', {name: 'default_role'}, el('option', {value: '', text: 'none'}),
        roles.map(function (r) { return el('option', {value: r.name, text: r.name}); }));
      def.value = m.default_role || '';
      var deny = el('input', {type: 'checkbox', name: 'deny_unmapped', checked: !!m.deny_unmapped});
      var out = el('p', {class: 'form-note', role: 'status'});
      O.clear(mappingBox).appendChild(el('form', {class: 'form', onsubmit: function (ev) {
        ev.preventDefault();
        var groups = {};
        rows.querySelectorAll('.mapping-row').forEach(function (row) {
          var inputs = row.querySelectorAll('input');
          var g = inputs[0].value.trim(), names = list(inputs[1].value);
          if (g && names.length) groups[g] = names;
        });
        O.api('/api/sso/mapping', {method: 'PUT', body: {groups: groups, default_role: def.value, deny_unmapped: deny.checked}}).then(function (a) {
          out.textContent = a.ok ? 'Saved.' : ((a.body && a.body.error) || 'not saved');
        });
      }}, rows, el('button', {type: 'button', text: 'Add a group', onclick: function () { addRow('', []); }}),
        el('label', null, 'Default role for an account no group maps ', def),
        el('label', null, deny, ' Refuse the sign-in of an account no group maps'),
        el('button', {type: 'submit', text: 'Save mapping'}), out));
    }

    function load() {
      return Promise.all([O.api('/api/roles'), O.api('/api/sso/mapping')]).then(function (a) {
        if (!a[0].ok) { O.clear(tableBox).appendChild(O.failLine(a[0])); return; }
        roles = a[0].body.roles || [];
        caps = a[0].body.capabilities || [];
        drawTable();
        if (a[1].ok) drawMapping(a[1].body.sso || {});
      });
    }
    load();
  };
})();
