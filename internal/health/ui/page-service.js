// The Service page under Settings: the product's three services with their
// state, restart and logs through the root helper, how many health checks
// pass, and where the engine and Vector keep their things.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, K = O.kit;

  var ROLES = {
    engine: ['Engine', 'Serves the web interface and the API, runs searches, alerts and the background work.',
      'A restart ends running searches and signs nobody out; the page reconnects.'],
    clickhouse: ['ClickHouse', 'Stores the events and answers the searches.',
      'A restart stops searches and ingest for a moment; senders keep their events and send again.'],
    vector: ['Vector', 'Receives the events of every input and writes them to ClickHouse.',
      'A restart pauses receiving for a moment; events in its buffer are kept.']
  };
  var ORDER = ['engine', 'clickhouse', 'vector'];

  function serviceCard(rep, s, reload) {
    var role = ROLES[s.name] || [s.name, '', ''];
    var word = O.health.serviceWord(s);
    var state = word === 'Running' ? 'ok' : word === 'Starting' ? 'info' : 'error';
    var versions = rep.versions || {};
    var since = new Date(s.since);
    var body = [
      el('h3', null, role[0], ' ', K.chip(state, word), ' ', K.tip(role[2])),
      el('p', {text: role[1]}),
      K.kvGrid([
        ['Version', versions[s.name] || '?'],
        ['Up since', (!isNaN(since) && since.getUTCFullYear() > 1 ? O.fmt.time(s.since) : '—') +
          (s.memory ? ', ' + O.fmt.bytes(s.memory) : '') + (s.pid ? ', process ' + s.pid : '')],
        ['Unit', s.unit]
      ])
    ];
    if (s.restarts > 0) body.push(K.chip('warn', 'Restarted ' + s.restarts + '×'));
    if (O.health.controls(rep)) {
      body.push(el('div', {class: 'actions'},
        K.button('Logs', function () { O.health.logsNext(s.name); location.hash = '#health'; }),
        K.button('Restart', function () { O.health.restart(s.name, reload); })));
    }
    return el('div', {class: 'card service-card', 'data-service': s.name}, body);
  }

  function whereThings(settings) {
    var e = settings.engine || {};
    var rows = [['Engine version', e.version || '?'], ['Uptime', O.fmt.duration((e.uptime_s || 0) * 1000)],
      ['Data directory', e.data_dir || e.root || '?'], ['State kept in', e.store || 'files']];
    var v = settings.vector;
    var parts = [K.kvGrid(rows)];
    if (!v || typeof v !== 'object') {
      parts.push(el('p', {class: 'muted', text: 'Vector is not managed by this engine: the inputs are read-only here.'}));
    } else {
      parts.push(el('h3', {text: 'Vector'}), K.kvGrid(Object.keys(v).filter(function (k) {
        return typeof v[k] !== 'object';
      }).map(function (k) { return [k.replace(/_/g, ' '), String(v[k])]; })));
    }
    return K.section('Where things are', parts);
  }

  function draw(body) {
    var reload = function () { draw(body); };
    Promise.all([O.health.report(), window.OrvanelApp.settings()]).then(function (got) {
      var rep = got[0], settings = (got[1] && got[1].ok && got[1].body) || {};
      clear(body);
      body.appendChild(K.pageHeader('Service', null, [K.button('Refresh', reload)]));
      if (!rep.installed) body.appendChild(K.callout('info', 'This host was not set up by orvanel install.'));
      else if (rep.helper_error) body.appendChild(K.callout('warn', 'Restart is not available from this page. ' + rep.helper_error));
      var byName = {};
      (rep.services || []).forEach(function (s) { byName[s.name] = s; });
      var cards = ORDER.filter(function (n) { return byName[n]; }).map(function (n) { return serviceCard(rep, byName[n], reload); });
      if (cards.length) body.appendChild(K.cards(cards));
      var checks = rep.checks || [];
      var ok = checks.filter(function (k) { return k.status === 'ok' || k.status === 'skip'; }).length;
      body.appendChild(K.section('Health checks', el('p', null,
        ok === checks.length ? 'All OK' : ok + ' of ' + checks.length + ' checks are OK', ' ',
        el('a', {href: '#health', text: 'Open the Health page'}))));
      body.appendChild(whereThings(settings));
    }, function (e) {
      clear(body);
      body.appendChild(K.pageHeader('Service', null, [K.button('Refresh', reload)]));
      body.appendChild(K.callout('error', 'The health report did not load. ' + e.message));
    });
  }

  O.settingsPanels.service = function (body) { draw(body); };
})();
