// The administration forms: the create-user fields that follow the chosen
// role, our own Spanish messages for required fields (the forms are
// novalidate), and a confirmation before a deletion.
(function () {
  'use strict';

  // Create user: the consulting room for a doctor, the assigned doctor for a
  // receptionist. Fields of another role are hidden and disabled, so they
  // are not sent.
  const rol = document.getElementById('nuevo-role');
  if (rol) {
    if (rol.dataset.rolInicial) rol.value = rol.dataset.rolInicial;
    const asignado = document.getElementById('nuevo-medico-asignado');
    if (asignado && asignado.dataset.inicial) asignado.value = asignado.dataset.inicial;
    const seguirRol = () => {
      document.querySelectorAll('.campo-rol').forEach((campo) => {
        const visible = campo.dataset.rol === rol.value;
        campo.hidden = !visible;
        campo.querySelectorAll('input, select').forEach((c) => { c.disabled = !visible; });
      });
    };
    rol.addEventListener('change', seguirRol);
    seguirRol();
  }

  // Required fields: a value made only of spaces counts as empty, as on the
  // server.
  document.querySelectorAll('form[novalidate]').forEach((form) => {
    form.addEventListener('submit', (ev) => {
      let primero = null;
      form.querySelectorAll('[required]').forEach((campo) => {
        const vacio = campo.value.trim() === '';
        campo.classList.toggle('is-invalid', vacio);
        if (vacio && !primero) primero = campo;
      });
      if (primero) {
        ev.preventDefault();
        primero.focus();
      }
    });
    form.addEventListener('input', (ev) => {
      if (ev.target.classList && ev.target.value.trim() !== '') ev.target.classList.remove('is-invalid');
    });
  });

  document.querySelectorAll('form[data-confirmar]').forEach((form) => {
    form.addEventListener('submit', (ev) => {
      if (!window.confirm(form.dataset.confirmar)) ev.preventDefault();
    });
  });
})();
