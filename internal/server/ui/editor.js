// The query editor's global. The full editor (highlighting, live parse and
// completion) replaces this file; until then text areas stay plain.
(function () {
  'use strict';
  window.OrvanelEditor = {
    attach: function (textarea) { return {textarea: textarea}; },
    scan: function () { return {tokens: [], stages: []}; },
    loadVocab: function () { return Promise.resolve(); }
  };
})();
