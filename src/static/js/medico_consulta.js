// Consultation actions: deleting one (after a confirmation; the answer says
// where to go next) and confirming other destructive forms. Texts from the
// server go in with textContent. The study files have medico_estudios.js.
(function () {
  'use strict';
  const jsonDe = async (res) => {
    try { return await res.json(); } catch (e) { return {}; }
  };

  for (const boton of document.querySelectorAll('[data-eliminar-consulta]')) {
    boton.addEventListener('click', async () => {
      // Named by its date and reason, so the doctor sees which one goes.
      const motivo = (boton.dataset.motivo || '').trim();
      const cual = boton.dataset.cuando
        ? 'la consulta del ' + boton.dataset.cuando.trim() + (motivo ? ' («' + motivo + '»)' : '')
        : 'esta consulta';
      if (!window.confirm('¿Eliminar ' + cual + '? Esta acción no se puede deshacer.')) return;
      boton.disabled = true;
      try {
        const res = await fetch(boton.dataset.eliminarConsulta, {
          method: 'POST',
          headers: { Accept: 'application/json' },
          credentials: 'same-origin',
        });
        const datos = await jsonDe(res);
        if (res.ok && datos.success && datos.redirect) {
          window.location.assign(datos.redirect);
          return;
        }
        window.alert(datos.message || 'Error al eliminar');
      } catch (e) {
        window.alert('No se pudo eliminar la consulta. Intente de nuevo.');
      }
      boton.disabled = false;
    });
  }

  for (const f of document.querySelectorAll('form[data-confirmar]')) {
    f.addEventListener('submit', (ev) => {
      if (!window.confirm(f.dataset.confirmar)) ev.preventDefault();
    });
  }
})();
