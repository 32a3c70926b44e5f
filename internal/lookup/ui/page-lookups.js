// Settings, Lookups. The lookups themselves are read and changed through
// /api/lookups and searches (the list and editor of this page are not part
// of this build yet); the GeoIP database section is drawn by page-geoip.js.
(function () {
  'use strict';

  var O = window.Orvanel;
  var el = O.el;

  O.settingsPanels.lookups = function (body, rest) {
    if (window.OrvanelGeoIP) window.OrvanelGeoIP.stop();
    body.appendChild(el('div', {class: 'lookups-page'},
      el('h1', {text: 'Lookups'}),
      el('p', {class: 'lookups-note', text: 'The list and editor of lookups are not part of this build yet: lookups are ' +
        'made and changed through the lookups API (/api/lookups) and read by searches with lookup and inputlookup.'})));
    var geo = el('details', {class: 'lookups-geoip', open: true},
      el('summary', {text: 'GeoIP database'}));
    var box = el('section', {class: 'geoip-section'});
    geo.appendChild(box);
    body.appendChild(geo);
    if (window.OrvanelGeoIP) window.OrvanelGeoIP.render(box);
    if (rest === 'geoip') geo.open = true;
  };
})();
