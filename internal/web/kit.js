// The shared kit: the components settings pages are built from, so they look
// and read alike. No state is shown by colour alone: each has a word and an icon.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;

  var icons = {
    ok: 'M4 12l5 5L20 6', warn: 'M12 3l10 18H2zM12 10v5M12 18v.5', error: 'M6 6l12 12M18 6L6 18',
    off: 'M5 12h14', info: 'M12 8v.5M12 11v6', copy: 'M8 8h11v11H8zM5 16V5h11', chevron: 'M6 9l6 6 6-6',
    search: 'M11 18a7 7 0 1 1 0-14 7 7 0 0 1 0 14zM16 16l5 5', gear: 'M12 15a3 3 0 1 1 0-6 3 3 0 0 1 0 6z',
    plus: 'M12 5v14M5 12h14', trash: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13', arrow: 'M5 12h14M13 6l6 6-6 6'
  };
  var warned = {};
  var stateWords = {ok: 'ok', warn: 'warning', error: 'error', off: 'off', info: 'info'};

  function icon(name) {
    var d = icons[name];
    if (!d) {
      if (!warned[name]) { warned[name] = true; console.warn('kit: unknown icon ' + name); }
      d = icons.info;
    }
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
    return svg;
  }
  function button(label, onclick, opts) {
    opts = opts || {};
    return el('button', {type: opts.type || 'button', class: 'btn' + (opts.kind ? ' btn-' + opts.kind : ''),
      onclick: onclick, disabled: opts.disabled, title: opts.title}, opts.icon ? icon(opts.icon) : null, label);
  }
  function chip(state, text) {
    return el('span', {class: 'chip state-' + state}, icon(state === 'error' ? 'error' : state), text || stateWords[state] || state);
  }
  function pageHeader(title, subtitle, actions) {
    return el('header', {class: 'page-header'}, el('div', null, el('h1', {text: title}),
      subtitle ? el('p', {class: 'muted', text: subtitle}) : null), actions ? el('div', {class: 'actions'}, actions) : null);
  }
  function section(title, children, opts) {
    opts = opts || {};
    if (opts.collapsible) {
      return el('details', {class: 'section rise', open: opts.open !== false},
        el('summary', null, el('h2', {text: title})), children);
    }
    return el('section', {class: 'section rise'}, title ? el('h2', {text: title}) : null, children);
  }
  function tip(text) {
    var t = el('span', {class: 'tip-text', role: 'tooltip', text: text});
    var b = el('button', {type: 'button', class: 'tip', 'aria-label': 'more information', text: 'i'});
    var wrap = el('span', {class: 'tip-wrap'}, b, t);
    b.addEventListener('click', function () { wrap.classList.toggle('open'); });
    return wrap;
  }
  function callout(state, text) {
    return el('div', {class: 'callout state-' + state, role: state === 'error' ? 'alert' : null}, icon(state), el('span', {text: text}));
  }
  function statusCard(title, value, state, detail) {
    return el('div', {class: 'card rise' + (state ? ' state-' + state : '')},
      el('div', {class: 'card-title', text: title}), el('div', {class: 'card-value', text: value}),
      state ? chip(state) : null, detail ? el('div', {class: 'muted', text: detail}) : null);
  }
  function cards(list) { return el('div', {class: 'cards'}, list); }
  function field(label, control, help) {
    return el('label', {class: 'field'}, el('span', {class: 'field-label', text: label}), control,
      help ? el('span', {class: 'field-help', text: help}) : null);
  }
  function choice(options, value) {
    return el('select', null, options.map(function (o) {
      var v = Array.isArray(o) ? o[0] : o;
      return el('option', {value: v, text: Array.isArray(o) ? o[1] : o, selected: v === value});
    }));
  }
  function input(value, opts) {
    opts = opts || {};
    return el('input', {type: opts.type || 'text', value: value === undefined ? '' : value, placeholder: opts.placeholder});
  }
  function numberWithUnit(value, unit) {
    return el('span', {class: 'number-unit'}, el('input', {type: 'number', value: value}), el('span', {text: unit}));
  }
  function fieldset(legend, children) { return el('fieldset', {class: 'group'}, el('legend', {text: legend}), children); }
  function chipList(values, validate) {
    var list = el('div', {class: 'chip-list'});
    var entry = el('input', {type: 'text'});
    var error = el('span', {class: 'field-help error'});
    var items = (values || []).slice();
    function draw() {
      O.clear(list);
      items.forEach(function (v, i) {
        list.appendChild(el('span', {class: 'chip'}, v, el('button', {type: 'button', 'aria-label': 'remove ' + v, text: '×',
          onclick: function () { items.splice(i, 1); draw(); }})));
      });
      list.appendChild(entry);
    }
    entry.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Enter' || !entry.value.trim()) return;
      ev.preventDefault();
      var v = entry.value.trim();
      var problem = validate ? validate(v) : '';
      error.textContent = problem || '';
      if (problem) return;
      items.push(v);
      entry.value = '';
      draw();
    });
    draw();
    var wrap = el('div', {class: 'chip-list-wrap'}, list, error);
    wrap.values = function () { return items.slice(); };
    return wrap;
  }
  function toggle(on, label) {
    return el('label', {class: 'toggle'}, el('input', {type: 'checkbox', role: 'switch', checked: !!on}), el('span', {text: label || ''}));
  }
  function segmented(options, value, onchange) {
    var wrap = el('div', {class: 'segmented', role: 'radiogroup'});
    options.forEach(function (o) {
      var b = el('button', {type: 'button', role: 'radio', 'aria-checked': String(o[0] === value), text: o[1]});
      b.addEventListener('click', function () {
        wrap.querySelectorAll('button').forEach(function (x) { x.setAttribute('aria-checked', String(x === b)); });
        if (onchange) onchange(o[0]);
      });
      wrap.appendChild(b);
    });
    return wrap;
  }
  function checkRow(state, label, detail) {
    return el('div', {class: 'check-row'}, chip(state), el('span', {class: 'check-label', text: label}),
      detail ? el('span', {class: 'muted', text: detail}) : null);
  }
  function emptyState(title, text, action) {
    return el('div', {class: 'empty-state'}, el('h3', {text: title}), text ? el('p', {text: text}) : null, action);
  }
  function meter(value, max, warnAt, critAt, label) {
    var frac = max > 0 ? Math.min(1, value / max) : 0;
    var state = critAt !== undefined && value >= critAt ? 'error' : warnAt !== undefined && value >= warnAt ? 'warn' : 'ok';
    var bar = el('div', {class: 'meter-fill state-' + state});
    bar.style.width = (frac * 100).toFixed(1) + '%';
    var marks = [];
    [warnAt, critAt].forEach(function (m) {
      if (m === undefined || !max) return;
      var mark = el('span', {class: 'meter-mark'});
      mark.style.left = Math.min(100, m / max * 100).toFixed(1) + '%';
      marks.push(mark);
    });
    return el('div', {class: 'meter', role: 'meter', 'aria-valuenow': value, 'aria-valuemax': max},
      el('div', {class: 'meter-track'}, bar, marks), el('span', {class: 'meter-label'}, chip(state), label || ''));
  }
  function timeline(events) {
    return el('ol', {class: 'timeline'}, events.map(function (e) {
      return el('li', {class: e.state ? 'state-' + e.state : ''}, el('time', {text: O.fmt.time(e.time)}), el('span', {text: e.text}));
    }));
  }
  function kvGrid(pairs) {
    return el('dl', {class: 'kv'}, pairs.map(function (p) { return [el('dt', {text: p[0]}), el('dd', null, p[1])]; }));
  }
  function ring(parts) {
    var total = parts.reduce(function (s, p) { return s + p.value; }, 0) || 1;
    var stops = [], at = 0;
    parts.forEach(function (p, i) {
      var next = at + p.value / total * 100;
      stops.push('var(--chart-' + (i % 10 + 1) + ') ' + at.toFixed(2) + '% ' + next.toFixed(2) + '%');
      at = next;
    });
    var r = el('div', {class: 'ring', role: 'img', 'aria-label': parts.map(function (p) { return p.label + ' ' + p.value; }).join(', ')});
    r.style.background = 'conic-gradient(' + stops.join(',') + ')';
    return el('div', {class: 'ring-wrap'}, r, legend(parts));
  }
  function stackedBar(parts) {
    var total = parts.reduce(function (s, p) { return s + p.value; }, 0) || 1;
    var bar = el('div', {class: 'stacked'});
    parts.forEach(function (p, i) {
      var seg = el('span', {class: 'stacked-part', title: p.label + ': ' + p.value});
      seg.style.width = (p.value / total * 100).toFixed(2) + '%';
      seg.style.background = 'var(--chart-' + (i % 10 + 1) + ')';
      bar.appendChild(seg);
    });
    return el('div', null, bar, legend(parts));
  }
  function legend(parts) {
    return el('ul', {class: 'legend'}, parts.map(function (p, i) {
      var sw = el('span', {class: 'swatch'});
      sw.style.background = 'var(--chart-' + (i % 10 + 1) + ')';
      return el('li', null, sw, p.label + ' ', el('span', {class: 'muted', text: String(p.value)}));
    }));
  }
  function copyCommand(text) {
    var b = button('Copy', null, {icon: 'copy'});
    b.addEventListener('click', function () {
      var ok = function () { b.lastChild.textContent = 'Copied'; setTimeout(function () { b.lastChild.textContent = 'Copy'; }, 2000); };
      if (navigator.clipboard) navigator.clipboard.writeText(text).then(ok, function () {});
    });
    return el('div', {class: 'copy-command'}, el('code', {text: text}), b);
  }
  function steps(list, currentIndex) {
    return el('ol', {class: 'steps'}, list.map(function (s, i) {
      return el('li', {class: i < currentIndex ? 'done' : i === currentIndex ? 'current' : ''}, el('span', {class: 'step-n', text: String(i + 1)}), s);
    }));
  }
  function flow(source, hops, destination) {
    var items = [source].concat(hops || [], [destination]);
    var out = el('div', {class: 'flow'});
    items.forEach(function (x, i) {
      if (i) out.appendChild(icon('arrow'));
      out.appendChild(el('span', {class: 'flow-node', text: x}));
    });
    return out;
  }
  function runSteps(list) {
    return el('table', {class: 'grid run-steps'}, el('tbody', null, list.map(function (s) {
      return el('tr', null, el('td', {text: s.name}), el('td', {class: 'num', text: O.fmt.duration(s.ms)}));
    })));
  }

  // One modal dialog at a time: focus stays inside it, Escape or a click
  // beside it closes it, and focus goes back where it was. opts: title, line,
  // width (640 pixels at most unless given), body (nodes), onClose.
  var openDialog = null;
  function dialog(opts) {
    if (openDialog) openDialog.close();
    var before = document.activeElement;
    var id = 'dialog-title-' + Date.now();
    var body = el('div', {class: 'dialog-body'}, opts.body || null);
    var closer = el('button', {type: 'button', class: 'btn-plain dialog-close', 'aria-label': 'Close', text: '\u00d7'});
    var box = el('div', {class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id, tabindex: '-1'},
      el('div', {class: 'dialog-head'}, el('div', null, el('h2', {id: id, text: opts.title || ''}),
        opts.line ? el('p', {class: 'muted', text: opts.line}) : null), closer), body);
    box.style.maxWidth = (opts.width || 640) + 'px';
    var back = el('div', {class: 'dialog-backdrop'}, box);
    var d = {root: back, box: box, body: body, closed: false};
    d.close = function () {
      if (d.closed) return;
      d.closed = true;
      document.removeEventListener('keydown', onKey, true);
      if (back.parentNode) back.parentNode.removeChild(back);
      if (openDialog === d) openDialog = null;
      if (before && before.focus && before.isConnected) before.focus();
      if (opts.onClose) opts.onClose();
    };
    function focusable() {
      return Array.prototype.filter.call(box.querySelectorAll('a[href], button, input, select, textarea, [tabindex]'), function (n) {
        return !n.disabled && n.getAttribute('tabindex') !== '-1' && n.offsetParent !== null;
      });
    }
    function onKey(ev) {
      if (ev.key === 'Escape') { ev.preventDefault(); d.close(); return; }
      if (ev.key !== 'Tab') return;
      var f = focusable();
      if (!f.length) { ev.preventDefault(); box.focus(); return; }
      var i = f.indexOf(document.activeElement);
      if (ev.shiftKey && (i <= 0)) { ev.preventDefault(); f[f.length - 1].focus(); } else if (!ev.shiftKey && (i === f.length - 1 || i < 0)) { ev.preventDefault(); f[0].focus(); }
    }
    closer.addEventListener('click', d.close);
    back.addEventListener('mousedown', function (ev) { if (ev.target === back) d.close(); });
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(back);
    openDialog = d;
    var first = focusable().filter(function (n) { return n !== closer; })[0];
    (first || box).focus();
    return d;
  }
  function closeDialog() { if (openDialog) openDialog.close(); }
  // Type-to-confirm: the button is enabled only while the field holds
  // exactly the text; Enter presses it.
  // opts: kind; trim (the typed text counts without its surrounding white
  // space, and onGo gets it so); label (the field's own label in place of
  // "Type X to confirm"); placeholder.
  function typeToConfirm(text, label, onGo, opts) {
    opts = opts || {};
    var attrs = {type: 'text', autocomplete: 'off', spellcheck: 'false'};
    if (!opts.label) attrs['aria-label'] = 'Type ' + text + ' to confirm';
    if (opts.placeholder) attrs.placeholder = opts.placeholder;
    var entry = el('input', attrs);
    var typed = function () { return opts.trim ? entry.value.trim() : entry.value; };
    var go = button(label, function () { if (typed() === text) onGo(typed(), go); }, {kind: opts.kind || 'danger', disabled: true});
    entry.addEventListener('input', function () { go.disabled = typed() !== text; });
    entry.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && !go.disabled) { ev.preventDefault(); go.click(); } });
    var caption = opts.label ? el('span', {class: 'field-label', text: opts.label})
      : el('span', {class: 'field-label'}, 'Type ', el('code', {text: text}), ' to confirm');
    return {root: el('div', {class: 'confirm-type'}, el('label', {class: 'field'}, caption, entry), go), input: entry, button: go};
  }
  // A toast at the bottom right: 3.2 seconds, or 6 for a failure.
  function toast(text, failed) {
    var box = document.getElementById('toasts');
    if (!box) { box = el('div', {id: 'toasts', class: 'toasts'}); document.body.appendChild(box); }
    var t = el('div', {class: 'toast' + (failed ? ' state-error' : ''), role: failed ? 'alert' : 'status'}, icon(failed ? 'error' : 'ok'), el('span', {text: text}));
    box.appendChild(t);
    setTimeout(function () { if (t.parentNode) t.parentNode.removeChild(t); }, failed ? 6000 : 3200);
    return t;
  }

  // Sections and tiles rise into view once per page, not on redraws, and not
  // at all when reduced motion is asked for.
  var risen = {};
  O.riseOnce = function (pageName, root) {
    if (risen[pageName] || window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
      root.querySelectorAll('.rise').forEach(function (n) { n.classList.add('risen-static'); });
      return;
    }
    risen[pageName] = true;
    root.querySelectorAll('.rise').forEach(function (n, i) {
      n.style.animationDelay = (i * 30) + 'ms';
      n.classList.add('rising');
    });
  };

  // The chart settings every page shares: the palette from --chart-1 to
  // --chart-10 and the theme's colours, and the tooltip adapter, which draws
  // tooltips as rich text so that names from results never become markup.
  function chartColours() {
    var cs = getComputedStyle(document.documentElement), out = [];
    var v = function (n) { return cs.getPropertyValue(n).trim(); };
    for (var i = 1; i <= 10; i++) { var c = v('--chart-' + i); if (c) out.push(c); }
    if (!out.length) out.push('#4c8dff');
    return {series: out, text: v('--text'), muted: v('--muted'), line: v('--line'), panel: v('--panel'),
      ok: v('--ok'), warn: v('--warn'), bad: v('--bad'), accent: v('--accent')};
  }
  function chartTooltip(opt) {
    if (opt.tooltip) opt.tooltip = Object.assign({}, opt.tooltip, {renderMode: 'richText'});
    return opt;
  }

  // The CSV of records (lists of cells) as the engine's own writer makes it
  // (internal/base/csv.h), one line feed after each record: a cell goes in
  // double quotes when it holds a comma, a double quote, CR or LF, begins
  // with white space or is exactly "\.". A cell a spreadsheet would read as a
  // formula gets a leading "'" unless opts.guard is false, which only a text
  // sent back to be stored may ask.
  var SPACE_START = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;
  function csv(records, opts) {
    var guard = !(opts && opts.guard === false);
    function cell(v) {
      var s = v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v);
      if (guard && /^[=+\-@\t\r]/.test(s) && !/^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(s)) s = "'" + s;
      if (s === '' || !(/[",\r\n]/.test(s) || SPACE_START.test(s) || s === '\\.')) return s;
      return '"' + s.replace(/"/g, '""') + '"';
    }
    return records.map(function (r) { return r.map(cell).join(','); }).join('\n') + '\n';
  }

  O.kit = {
    csv: csv,
    chartColours: chartColours, chartTooltip: chartTooltip,
    icon: icon, button: button, chip: chip, pageHeader: pageHeader, section: section, tip: tip, callout: callout,
    statusCard: statusCard, cards: cards, field: field, choice: choice, input: input, numberWithUnit: numberWithUnit,
    fieldset: fieldset, chipList: chipList, toggle: toggle, segmented: segmented, checkRow: checkRow,
    emptyState: emptyState, meter: meter, timeline: timeline, kvGrid: kvGrid, ring: ring, stackedBar: stackedBar,
    copyCommand: copyCommand, steps: steps, flow: flow, runSteps: runSteps,
    dialog: dialog, closeDialog: closeDialog, typeToConfirm: typeToConfirm, toast: toast
  };
})();
