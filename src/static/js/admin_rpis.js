// Devices page: online/offline badges checked after the page is shown, the
// status and edit dialogs, confirmations and the copy button. Data are
// written with textContent only, never as markup.
(function () {
  'use strict';

  // At most this many reachability checks at once: each one holds a server
  // request thread for up to a few seconds.
  const CHECKS_AT_ONCE = 4;

  function badge(el, online) {
    el.className = 'badge ' + (online ? 'text-bg-success' : 'text-bg-danger');
    el.textContent = online ? 'En línea' : 'Sin conexión';
  }

  function checkAll() {
    const rows = Array.from(document.querySelectorAll('tr[data-rpi]'));
    let next = 0;
    function worker() {
      if (next >= rows.length) return Promise.resolve();
      const row = rows[next++];
      const el = row.querySelector('[data-estado]');
      return fetch(row.dataset.urlPing, { headers: { Accept: 'application/json' } })
        .then((r) => (r.ok ? r.json() : { status: 'offline' }))
        .then((d) => badge(el, d.status === 'online'))
        .catch(() => badge(el, false))
        .then(worker);
    }
    for (let i = 0; i < CHECKS_AT_ONCE; i++) worker();
  }

  document.querySelectorAll('form[data-confirmar]').forEach((form) => {
    form.addEventListener('submit', (e) => {
      if (!window.confirm(form.dataset.confirmar)) e.preventDefault();
    });
  });

  // Required fields: our own Spanish messages, the form stays as typed.
  function requireFilled(form, ids) {
    form.addEventListener('submit', (e) => {
      let first = null;
      ids.forEach((id) => {
        const input = document.getElementById(id);
        const empty = input.value.trim() === '';
        input.classList.toggle('is-invalid', empty);
        if (empty && !first) first = input;
      });
      if (first) {
        e.preventDefault();
        first.focus();
      }
    });
  }
  const crear = document.getElementById('form-crear-rpi');
  if (crear) requireFilled(crear, ['crear-nombre']);
  const editar = document.getElementById('form-editar-rpi');
  if (editar) requireFilled(editar, ['editar-nombre', 'editar-nombre-visible']);

  // A token like the ones the server makes: 12 random bytes, URL-safe Base64.
  function newToken() {
    const bytes = new Uint8Array(12);
    window.crypto.getRandomValues(bytes);
    return btoa(String.fromCharCode.apply(null, bytes)).replace(/\+/g, '-').replace(/\//g, '_');
  }
  const generar = document.getElementById('generar-token');
  if (generar) {
    generar.addEventListener('click', () => {
      document.getElementById('editar-token').value = newToken();
    });
  }

  const modalEditar = document.getElementById('modal-editar-rpi');
  const modalEstado = document.getElementById('modal-estado-rpi');
  document.querySelectorAll('tr[data-rpi] [data-accion]').forEach((button) => {
    button.addEventListener('click', () => {
      const row = button.closest('tr[data-rpi]');
      const d = row.dataset;
      if (button.dataset.accion === 'editar') {
        editar.action = d.urlEditar;
        editar.querySelectorAll('.is-invalid').forEach((el) => el.classList.remove('is-invalid'));
        document.getElementById('editar-nombre').value = d.nombre;
        document.getElementById('editar-nombre-visible').value = d.nombreVisible;
        document.getElementById('editar-medico').value = d.medico;
        document.getElementById('editar-token').value = d.token;
        document.getElementById('editar-vpn').value = d.vpnIp;
        document.getElementById('editar-ssh-user').value = d.sshUser;
        document.getElementById('editar-ssh-pass').value = '';
        document.getElementById('editar-borrar-pass').checked = false;
        document.getElementById('ayuda-ssh-pass').textContent = d.tienePass
          ? 'Hay una contraseña guardada; vacía: se conserva.'
          : 'No hay contraseña guardada.';
        bootstrap.Modal.getOrCreateInstance(modalEditar).show();
      } else {
        const uptime = document.getElementById('estado-uptime');
        const logs = document.getElementById('estado-logs');
        uptime.textContent = 'Consultando…';
        logs.textContent = '';
        bootstrap.Modal.getOrCreateInstance(modalEstado).show();
        fetch(d.urlInfo, { headers: { Accept: 'application/json' } })
          .then((r) => r.json())
          .then((j) => {
            if (j.data) {
              uptime.textContent = j.data.uptime;
              logs.textContent = j.data.logs;
            } else {
              uptime.textContent = 'Error';
              logs.textContent = j.message || 'No se pudo consultar el dispositivo.';
            }
          })
          .catch(() => {
            uptime.textContent = 'Error';
            logs.textContent = 'No se pudo consultar el dispositivo.';
          });
      }
    });
  });

  const copiar = document.getElementById('copiar-url-tv');
  if (copiar) {
    const campo = document.getElementById('url-tv');
    const aviso = document.getElementById('copiado-url-tv');
    copiar.addEventListener('click', () => {
      const hecho = () => { aviso.textContent = 'Dirección copiada.'; };
      campo.select();
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(campo.value).then(hecho, () => {
          document.execCommand('copy');
          hecho();
        });
      } else {
        document.execCommand('copy');
        hecho();
      }
    });
  }

  checkAll();
})();
