// Consultation actions: deleting one (after a confirmation; the answer says
// where to go next), confirming other destructive forms, and the study
// files of a consultation. Texts from the server go in with textContent.
(function () {
  'use strict';
  const jsonDe = async (res) => {
    try { return await res.json(); } catch (e) { return {}; }
  };

  for (const boton of document.querySelectorAll('[data-eliminar-consulta]')) {
    boton.addEventListener('click', async () => {
      if (!window.confirm('¿Eliminar esta consulta? Esta acción no se puede deshacer.')) return;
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

  const seccion = document.getElementById('estudios');
  const subir = document.getElementById('form-estudio');
  const estado = document.getElementById('estado-estudio');
  if (seccion && subir && seccion.dataset.urlSubir) {
    subir.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      estado.textContent = 'Subiendo…';
      try {
        const res = await fetch(seccion.dataset.urlSubir, {
          method: 'POST', body: new FormData(subir), credentials: 'same-origin',
        });
        const datos = await jsonDe(res);
        if (res.ok && datos.success) {
          window.location.reload();
          return;
        }
        estado.textContent = datos.message || (res.status === 413 ? 'El archivo es demasiado grande' : 'Error al subir archivo');
      } catch (e) {
        estado.textContent = 'No se pudo subir el archivo.';
      }
    });
  }
  for (const boton of document.querySelectorAll('[data-eliminar-estudio]')) {
    boton.addEventListener('click', async () => {
      if (!window.confirm('¿Quitar este archivo de la consulta?')) return;
      try {
        const res = await fetch(boton.dataset.eliminarEstudio, { method: 'POST', credentials: 'same-origin' });
        const datos = await jsonDe(res);
        if (res.ok && datos.success) {
          window.location.reload();
          return;
        }
        window.alert(datos.message || 'Error');
      } catch (e) {
        window.alert('No se pudo quitar el archivo.');
      }
    });
  }
})();
