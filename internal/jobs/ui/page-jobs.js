// The jobs page: the account's search jobs (every account's for a holder of
// searches.admin) with their state and progress; open, share, cancel and
// delete them.
(function () {
  'use strict';
  var O = window.Orvanel;
  var el = O.el, clear = O.clear, api = O.api, K = O.kit;
  var timer = null, filterText = '', section = null;
  var FINISHED = {done: 1, failed: 1, cancelled: 1};

  function stop() { if (timer) { clearTimeout(timer); timer = null; } }
  function searchLink(j, withJob) {
    var p = new URLSearchParams();
    p.set('q', j.query || '');
    p.set('earliest', j.earliest || '-24h');
    p.set('latest', j.latest || 'now');
    if (withJob) p.set('job', j.id);
    return '#' + p.toString();
  }
  function took(j) {
    if (j.state === 'queued') return j.queue_ahead ? j.queue_ahead + ' ahead' : 'next';
    if (j.state === 'running') {
      var t = Math.round((Date.now() - new Date(j.started).getTime()) / 1000) + ' s';
      var p = j.progress;
      if (p && p.read_rows !== undefined) {
        t += '; ' + Number(p.read_rows).toLocaleString() + ' rows read' + (p.total_rows ? ' of about ' + Number(p.total_rows).toLocaleString() : '') +
          (p.read_bytes ? ', ' + O.fmt.bytes(p.read_bytes) : '');
      }
      return t;
    }
    if (j.result && j.result.elapsed_ms !== undefined) return O.fmt.duration(j.result.elapsed_ms);
    if (j.started && j.finished) return O.fmt.duration(new Date(j.finished) - new Date(j.started));
    return '';
  }
  function rows(j) {
    if (j.result_expired) return 'result expired';
    if (!j.result) return el('span', {class: 'chip state-error', title: (j.error && j.error.error) || '', text: (j.error && j.error.kind) || 'failed'});
    return Number(j.result.count || 0).toLocaleString() + (j.result.limited ? ' (capped)' : '') + (j.result.events ? (Number(j.result.count) === 1 ? ' event' : ' events') : '');
  }
  function copy(text, button) {
    var done = function () { button.textContent = 'Link copied'; setTimeout(function () { button.textContent = 'Copy link'; }, 1600); };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, function () { prompt('Copy the link', text); });
    else prompt('Copy the link', text);
  }
  function buttons(j) {
    var out = [];
    var link = function (a) { return (a && a.body && a.body.link) || (O.share ? O.share.link(j) : location.origin + '/' + searchLink(j, true)); };
    if (j.state === 'done' && !j.result_expired) {
      if (!j.shared) {
        out.push(K.button('Share', function () {
          if (!confirm('Share this result? Anyone signed in who may search can open its rows for a week.')) return;
          api('/api/v1/jobs/' + encodeURIComponent(j.id) + '/share', {method: 'POST', body: {}}).then(function (a) {
            if (a.status === 404 || a.status === 405) { alert('Sharing is not part of this engine yet.'); return; }
            if (!a.ok) { alert((a.body && a.body.error) || 'Not shared.'); return; }
            copy(link(a), {textContent: ''});
            if (a.body.warning) alert(a.body.warning);
            setTimeout(render, 1200);
          });
        }, {kind: 'plain'}));
      } else {
        var b = K.button('Copy link', function () { copy(link(), b); }, {kind: 'plain'});
        out.push(b);
        out.push(K.button('Unshare', function () {
          if (!confirm('Stop sharing this result?')) return;
          api('/api/v1/jobs/' + encodeURIComponent(j.id) + '/share', {method: 'DELETE'}).then(render);
        }, {kind: 'plain'}));
      }
    }
    var finished = FINISHED[j.state];
    out.push(K.button(finished ? 'Delete' : 'Cancel', function () {
      api('/api/v1/jobs/' + encodeURIComponent(j.id), {method: 'DELETE'}).then(function (a) {
        if (!a.ok && a.status !== 404) alert((a.body && a.body.error) || 'Refused.');
        render();
      });
    }, {kind: finished ? 'plain' : 'danger'}));
    return out;
  }
  function render() {
    stop();
    var body = section;
    if (!body) return;
    var keep = window.scrollY;
    api('/api/v1/jobs').then(function (a) {
      if (section !== body || body.hidden) return;
      clear(body);
      var admin = O.can('searches.admin');
      body.appendChild(K.pageHeader('Search jobs', 'Every search runs as a job: it queues when the host is busy, shows its progress and keeps its ' +
        'results for a while. Finished jobs are kept in ClickHouse, so they survive a restart and show on every engine of a cluster, their ' +
        'record for a week. Sharing gives anyone signed in who may search a link to a done job\'s rows, whatever indexes they may search, ' +
        'and keeps them a week from the share. Scripts submit jobs at POST /api/v1/jobs.'));
      if (a.notBuilt) { body.appendChild(K.callout('info', 'Search jobs are not part of this engine yet: searches run while the search page waits, and none is kept here.')); return; }
      if (!a.ok) { body.appendChild(el('p', {class: 'fail-line', text: (a.body && a.body.error) || 'The jobs could not be read.'})); return; }
      var jobs = a.body.jobs || [];
      var needle = filterText.toLowerCase();
      var shown = jobs.filter(function (j) {
        return !needle || (j.query || '').toLowerCase().indexOf(needle) >= 0 || (j.user || '').toLowerCase().indexOf(needle) >= 0 ||
          (j.state || '').indexOf(needle) >= 0 || (j.shared && 'shared'.indexOf(needle) >= 0);
      });
      var shared = jobs.filter(function (j) { return j.shared; }).length;
      body.appendChild(el('p', {id: 'jobs-counts', text: (a.body.queued || 0) + ' queued, ' + (a.body.running || 0) + ' running, ' + (a.body.kept || 0) +
        ' finished with results kept' + (admin ? ', every account\'s' : '') + (shared ? '; ' + shared + ' shared' : '') + '.'}));
      var filter = el('input', {type: 'search', value: filterText, placeholder: 'query, state, shared' + (admin ? ' or account' : '')});
      var wait = null;
      filter.addEventListener('input', function () { clearTimeout(wait); wait = setTimeout(function () { filterText = filter.value; render(); }, 250); });
      body.appendChild(el('label', {class: 'field'}, el('span', {class: 'field-label', text: 'Filter'}), filter));
      if (!shown.length) {
        body.appendChild(el('p', {class: 'muted', text: jobs.length ? 'No job matches the filter.' : 'There are no jobs. Searches from the search page, ' +
          'dashboards\' base searches and scripts\' jobs show here while they queue, run and keep their results (ten minutes after they finish, unless asked otherwise).'}));
      } else {
        var head = ['state'].concat(admin ? ['account'] : [], ['query', 'range', 'submitted', 'took', 'rows', 'kept until', '']);
        body.appendChild(el('table', {class: 'grid', id: 'jobs-table'}, el('thead', null, el('tr', null, head.map(function (h) { return el('th', {text: h}); }))),
          el('tbody', null, shown.map(function (j) {
            var state = {queued: 'off', cancelled: 'off', running: 'warn', done: 'ok', failed: 'error'}[j.state] || 'off';
            return el('tr', {'data-job': j.id},
              el('td', null, el('span', {class: 'chip state-' + state, text: j.state}),
                j.shared ? el('span', {class: 'chip state-info', title: 'shared by ' + (j.shared_by || '') + ' ' + (j.shared_at || ''), text: 'shared'}) : null),
              admin ? el('td', {text: (j.user || '') + (j.via === 'token' ? ' (token)' : '')}) : null,
              el('td', null, el('a', {href: searchLink(j, !j.result_expired), text: j.query})),
              el('td', {text: (j.earliest || '-24h') + ' to ' + (j.latest || 'now')}),
              el('td', {title: j.created || '', text: j.created ? O.ago(j.created) : ''}),
              el('td', {text: took(j)}), el('td', null, rows(j)),
              el('td', {text: FINISHED[j.state] && j.expires ? (j.result_expired ? 'expired' : O.fmt.time(j.expires)) : ''}),
              el('td', null, buttons(j)));
          }))));
      }
      window.scrollTo(0, keep);
      if (jobs.some(function (j) { return !FINISHED[j.state]; })) timer = setTimeout(render, 2000);
    });
  }
  O.registerPage('jobs', {route: function (fragment, s) { section = s; render(); }, teardown: stop});
})();
