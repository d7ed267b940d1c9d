// Every form of the pages: our own Spanish messages at the field instead of
// the browser's (forms are novalidate), the cursor in the first field, and
// Ctrl+Enter to save where a form asks for it.
//
// Checked before sending, in every form but those marked
// data-validacion="propia" (their page script checks them): required fields
// (a value of blanks counts as empty, as on the server), e-mail addresses
// (type="email" or data-correo) that lack "@", and date fields (fechas.js).
// A value the page was drawn with is never refused, so an old stored text
// does not block saving the rest. Runs before the forms' own submit
// handlers, which see only forms that passed.
(function () {
  'use strict';
  const fechas = window.orvalisFechas;

  let siguienteId = 0;
  function aviso(campo) {
    const grupo = campo.closest('.input-group') || campo;
    let div = grupo.nextElementSibling;
    if (campo.closest('.input-group')) div = grupo.querySelector('.invalid-feedback') || div;
    if (!div || !div.classList.contains('invalid-feedback')) {
      div = document.createElement('div');
      div.className = 'invalid-feedback';
      grupo.insertAdjacentElement(campo.closest('.input-group') ? 'beforeend' : 'afterend', div);
    }
    if (!div.id) div.id = 'aviso-campo-' + (++siguienteId);
    const descritos = (campo.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
    if (!descritos.includes(div.id)) campo.setAttribute('aria-describedby', descritos.concat(div.id).join(' '));
    return div;
  }

  // `requerido`: the field is empty; a message the page wrote for it stays.
  function marcar(campo, mensaje, requerido) {
    campo.classList.add('is-invalid');
    campo.setAttribute('aria-invalid', 'true');
    const div = aviso(campo);
    if (div.dataset.propio === undefined) div.dataset.propio = div.textContent.trim();
    div.textContent = requerido && div.dataset.propio ? div.dataset.propio : mensaje;
  }

  function limpiar(campo) {
    if (!campo.classList.contains('is-invalid')) return;
    campo.classList.remove('is-invalid');
    campo.removeAttribute('aria-invalid');
  }

  const visible = (campo) => !campo.disabled && campo.type !== 'hidden' &&
    (campo.offsetParent !== null || campo.getClientRects().length > 0);

  function problema(campo) {
    const valor = campo.tagName === 'INPUT' && campo.dataset.fecha !== undefined
      ? Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').get.call(campo)
      : campo.value;
    if (campo.required && String(valor).trim() === '') {
      return campo.dataset.mensajeRequerido || 'Complete este campo.';
    }
    if ((campo.type === 'email' || campo.dataset.correo !== undefined) && valor.trim() !== '' &&
        !valor.includes('@') && valor !== campo.defaultValue) {
      return 'Falta la «@» en el correo electrónico (por ejemplo, nombre@dominio.com).';
    }
    if (campo.dataset.fecha !== undefined && fechas) return fechas.problema(campo);
    return null;
  }

  // The form's first field with a problem, after marking every one.
  function revisar(form) {
    let primero = null;
    for (const campo of form.querySelectorAll('input, select, textarea')) {
      if (!visible(campo)) continue;
      const mensaje = problema(campo);
      if (mensaje) {
        marcar(campo, mensaje, campo.required && campo.value.trim() === '');
        primero = primero || campo;
      } else {
        limpiar(campo);
      }
    }
    return primero;
  }

  document.querySelectorAll('form').forEach((form) => { form.noValidate = true; });

  document.addEventListener('submit', (ev) => {
    const form = ev.target;
    if (form.dataset.validacion === 'propia') return;
    const primero = revisar(form);
    if (!primero) return;
    ev.preventDefault();
    ev.stopPropagation();
    primero.focus();
  }, true);

  // A field is checked again as soon as it is left, once it was marked;
  // typing takes the mark away.
  document.addEventListener('input', (ev) => {
    if (ev.target.classList && ev.target.classList.contains('is-invalid') && !problema(ev.target)) limpiar(ev.target);
  });
  document.addEventListener('change', (ev) => {
    const campo = ev.target;
    if (!campo.dataset || campo.dataset.fecha === undefined || !fechas) return;
    const mensaje = fechas.problema(campo);
    if (mensaje) {
      marcar(campo, mensaje);
      ev.stopPropagation();  // no page script acts on a date that is none
    } else {
      limpiar(campo);
    }
  }, true);

  // Ctrl+Enter (⌘+Enter) saves the forms that ask for it.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || !(ev.ctrlKey || ev.metaKey)) return;
    const form = ev.target.closest && ev.target.closest('form[data-ctrl-enter]');
    if (!form) return;
    ev.preventDefault();
    form.requestSubmit();
  });

  // The first field of the page's form (or of a dialog as it opens).
  function enfocar(dentro) {
    const campo = Array.from(dentro.querySelectorAll('input, select, textarea'))
      .find((c) => visible(c) && !c.readOnly && c.type !== 'file');
    if (campo) campo.focus();
  }
  const principal = document.querySelector('[data-enfocar]');
  if (principal && !document.querySelector('[autofocus]') &&
      (document.activeElement === document.body || document.activeElement === null)) {
    enfocar(principal);
  }
  document.addEventListener('shown.bs.modal', (ev) => enfocar(ev.target));
})();
