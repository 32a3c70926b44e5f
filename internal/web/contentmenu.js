// The Content menu: a button opening a list of links (not a menu of commands).
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;
  var entries = [
    ['dashboards', 'Dashboards', '#dashboards', 'dashboards.read'],
    ['saved', 'Saved searches', '#saved', 'search'],
    ['detections', 'Detections', '#detections', 'search'],
    ['intel', 'Threat Intel', '#intel', 'search']
  ];
  var button, list;

  function links() { return Array.prototype.slice.call(list.querySelectorAll('a')); }
  function open(focusLast) {
    list.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    var all = links();
    if (all.length) all[focusLast ? all.length - 1 : 0].focus();
  }
  function close(refocus) {
    if (list.hidden) return;
    list.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (refocus) button.focus();
  }

  function build(root) {
    O.clear(root);
    button = el('button', {type: 'button', class: 'btn-plain content-button', 'aria-expanded': 'false', 'aria-controls': 'content-links', text: 'Content'});
    list = el('div', {id: 'content-links', class: 'content-links', hidden: true},
      el('p', {class: 'content-heading', text: 'What you build from searches'}),
      el('ul', null, entries.filter(function (e) { return O.can(e[3]); }).map(function (e) {
        return el('li', null, el('a', {href: e[2], 'data-page': e[0], text: e[1]}));
      })));
    root.appendChild(button);
    root.appendChild(list);
    button.addEventListener('click', function () { if (list.hidden) open(false); else close(false); });
    button.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' || ev.key === ' ' || ev.key === 'ArrowDown') { ev.preventDefault(); open(false); }
      else if (ev.key === 'ArrowUp') { ev.preventDefault(); open(true); }
    });
    list.addEventListener('keydown', function (ev) {
      var all = links();
      var i = all.indexOf(document.activeElement);
      if (ev.key === 'ArrowDown') { ev.preventDefault(); all[(i + 1) % all.length].focus(); }
      else if (ev.key === 'ArrowUp') { ev.preventDefault(); all[(i - 1 + all.length) % all.length].focus(); }
      else if (ev.key === 'Home') { ev.preventDefault(); all[0].focus(); }
      else if (ev.key === 'End') { ev.preventDefault(); all[all.length - 1].focus(); }
      else if (ev.key === 'Escape') { ev.preventDefault(); close(true); }
      else if (ev.key === 'Tab') close(false);
    });
    list.addEventListener('click', function (ev) { if (ev.target.closest('a')) close(false); });
    document.addEventListener('click', function (ev) {
      if (!root.contains(ev.target)) close(false);
    });
  }
  function light(page) {
    if (!button) return;
    button.classList.toggle('active', entries.some(function (e) { return e[0] === page; }));
  }
  window.OrvanelContentMenu = {build: build, light: light};
})();
