// Asks, once the page is shown, whether a newer version has been published,
// and shows the notice with its download link when there is one. The check
// never delays the page: it runs in the background, and any failure simply
// leaves the notice hidden.
(function () {
  'use strict';
  const aviso = document.getElementById('aviso-actualizacion');
  if (!aviso || !aviso.dataset.url || !window.fetch) return;
  fetch(aviso.dataset.url, { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
    .then((r) => (r.ok ? r.json() : null))
    .then((datos) => {
      if (!datos || datos.hay_actualizacion !== true) return;
      const url = String(datos.url || '');
      // Only a web address becomes a link.
      if (!/^https?:\/\//i.test(url)) return;
      aviso.querySelector('.version-nueva').textContent = String(datos.version_nueva || '');
      aviso.querySelector('.version-actual').textContent = String(datos.version_actual || '');
      aviso.querySelector('.enlace-descarga').href = url;
      aviso.hidden = false;
    })
    .catch(() => {});
})();
