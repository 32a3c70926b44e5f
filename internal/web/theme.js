// Applied in the head, before anything is drawn, so the page never flashes.
(function () {
  var theme = 'dark';
  try {
    if (window.localStorage.getItem('theme') === 'light') theme = 'light';
  } catch (e) { /* storage refused: the default lasts for the page */ }
  document.documentElement.setAttribute('data-theme', theme);
})();
