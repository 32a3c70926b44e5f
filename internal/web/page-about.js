// Settings, About: engine, ClickHouse and account cards, capabilities, guides.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el;
  var guides = [
    ['searching', 'Searching'], ['dashboards', 'Dashboards'], ['inputs', 'Inputs and sourcetypes'],
    ['accounts', 'Accounts and roles'], ['health', 'Health'], ['install', 'Installation'],
    ['compatibility', 'Search language compatibility']
  ];

  // Parts other scripts add (the support section): {draw(container),
  // caseView(body, id)}; a caseView that answers true drew the whole page.
  var sections = O.aboutSections = O.aboutSections || [];

  O.settingsPanels.about = function (body, rest) {
    var kit = O.kit;
    var m = /^case\/(.+)$/.exec(rest || '');
    if (m) {
      var id = decodeURIComponent(m[1]);
      if (sections.some(function (s) { return s.caseView && s.caseView(body, id); })) return;
    }
    body.appendChild(kit.pageHeader('About'));
    var cardsRow = el('div', {class: 'cards'});
    body.appendChild(cardsRow);
    window.OrvanelApp.health().then(function () {
      return O.api('/api/health', {noRedirect: true});
    }, function () { return null; }).then(function (a) {
      var h = (a && a.body) || {};
      var ch = h.clickhouse || {};
      O.clear(cardsRow);
      cardsRow.appendChild(kit.statusCard('Engine', 'orvanel ' + (h.version || '?'), 'ok'));
      if (ch.ok) cardsRow.appendChild(kit.statusCard('ClickHouse', ch.version || '?', 'ok'));
      else {
        var card = kit.statusCard('ClickHouse', 'unreachable', 'error', ch.error || '');
        card.appendChild(el('a', {href: '#health', text: 'Health'}));
        cardsRow.appendChild(card);
      }
      var me = O.me || {};
      cardsRow.appendChild(kit.statusCard('Account', me.display_name || me.name || '', null,
        (me.name || '') + ' · ' + ((me.access && me.access.role) || '')));
      O.riseOnce('about', body);
    });
    var caps = (O.me && O.me.access && O.me.access.capabilities) || [];
    body.appendChild(kit.section('Capabilities', el('ul', {class: 'cap-list'}, caps.map(function (c) {
      return el('li', null, el('code', {text: c}));
    }))));
    body.appendChild(kit.section('Guides', el('ul', {class: 'guide-list'}, guides.map(function (g) {
      return el('li', null, O.docLink(g[0], g[1]));
    }))));
    body.appendChild(kit.section('Libraries', el('p', null,
      'Charts and the world map are drawn with Apache ECharts; dashboards are laid out with GridStack. Their versions and licences are listed in ',
      el('a', {href: '/static/vendor/README.md', target: '_blank', rel: 'noopener', text: 'the vendor list'}), '.')));
    sections.forEach(function (s) { if (s.draw) s.draw(body); });
  };
})();
