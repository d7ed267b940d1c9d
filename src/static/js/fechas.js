// Date fields shown and typed as dd/mm/aaaa whatever the browser's language.
// An <input type="text" data-fecha> holds the date as the person reads it;
// its `value` property (and what the form sends) is the server's
// "YYYY-MM-DD", so page scripts and routes keep the format they know. A text
// that is not a date is kept and sent as typed (an old free-text birth date
// stays as it was). A small calendar opens from the button beside the field
// or with Alt+↓; ↑/↓ in the field move the date by one day.
//
// window.orvalisFechas: leer(texto) → "YYYY-MM-DD" or null; mostrar(iso) →
// "dd/mm/aaaa"; hoy() → today's "YYYY-MM-DD"; problema(campo) → the Spanish
// message for a field whose text is no acceptable date, or null.
(function () {
  'use strict';
  const nativo = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  const dos = (n) => String(n).padStart(2, '0');
  const MESES = ['enero', 'febrero', 'marzo', 'abril', 'mayo', 'junio', 'julio', 'agosto',
    'septiembre', 'octubre', 'noviembre', 'diciembre'];

  function diasDelMes(a, m) { return new Date(Date.UTC(a, m, 0)).getUTCDate(); }

  function partes(texto) {
    const t = String(texto).trim();
    let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t);
    if (m) return { a: +m[1], m: +m[2], d: +m[3] };
    m = /^(\d{1,2})[/.-](\d{1,2})[/.-](\d{4})$/.exec(t) || /^(\d{2})(\d{2})(\d{4})$/.exec(t);
    if (m) return { a: +m[3], m: +m[2], d: +m[1] };
    return null;
  }

  function leer(texto) {
    const p = partes(texto);
    if (!p || p.a < 1900 || p.a > 2200 || p.m < 1 || p.m > 12 || p.d < 1 ||
        p.d > diasDelMes(p.a, p.m)) return null;
    return p.a + '-' + dos(p.m) + '-' + dos(p.d);
  }

  function mostrar(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso == null ? '' : iso));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : String(iso == null ? '' : iso);
  }

  function hoy() {
    const d = new Date();
    return d.getFullYear() + '-' + dos(d.getMonth() + 1) + '-' + dos(d.getDate());
  }

  const limite = (v) => (v === 'hoy' ? hoy() : v || '');

  function problema(campo) {
    const texto = nativo.get.call(campo).trim();
    if (texto === '' || texto === mostrar(campo.defaultValue)) return null;
    const iso = leer(texto);
    if (!iso) {
      const p = partes(texto);
      if (p && p.m > 12 && p.d <= 12 && p.m <= diasDelMes(p.a, p.d)) {
        return 'La fecha va como dd/mm/aaaa (día primero): ¿quiso decir ' +
          dos(p.m) + '/' + dos(p.d) + '/' + p.a + '?';
      }
      return 'Fecha no válida: escríbala como dd/mm/aaaa, por ejemplo 21/12/2026.';
    }
    const max = limite(campo.dataset.fechaMax);
    if (max && iso > max) return campo.dataset.mensajeMax || 'La fecha no puede ser posterior a ' + mostrar(max) + '.';
    const min = limite(campo.dataset.fechaMin);
    if (min && iso < min) return campo.dataset.mensajeMin || 'La fecha no puede ser anterior a ' + mostrar(min) + '.';
    return null;
  }

  function avisar(campo) {
    campo.dispatchEvent(new Event('input', { bubbles: true }));
    campo.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function sumar(iso, dias) {
    const [a, m, d] = iso.split('-').map(Number);
    const f = new Date(Date.UTC(a, m - 1, d + dias));
    return f.getUTCFullYear() + '-' + dos(f.getUTCMonth() + 1) + '-' + dos(f.getUTCDate());
  }

  // --- the calendar: one month of buttons; arrows move, Enter picks, Esc closes
  function abrirCalendario(campo, boton) {
    cerrarCalendario();
    const caja = document.createElement('div');
    caja.className = 'calendario';
    caja.setAttribute('role', 'dialog');
    caja.setAttribute('aria-label', 'Elegir fecha');
    let elegido = leer(nativo.get.call(campo)) || hoy();
    const dibujar = (enfocar) => {
      const [a, m] = elegido.split('-').map(Number);
      const primero = (new Date(Date.UTC(a, m - 1, 1)).getUTCDay() + 6) % 7;  // lunes = 0
      let html = '<div class="d-flex justify-content-between align-items-center mb-1">' +
        '<button type="button" class="btn btn-sm btn-light" data-mover="-1" aria-label="Mes anterior">‹</button>' +
        '<strong>' + MESES[m - 1] + ' ' + a + '</strong>' +
        '<button type="button" class="btn btn-sm btn-light" data-mover="1" aria-label="Mes siguiente">›</button></div>' +
        '<table><thead><tr><th>lu</th><th>ma</th><th>mi</th><th>ju</th><th>vi</th><th>sá</th><th>do</th></tr></thead><tbody><tr>';
      for (let i = 0; i < primero; ++i) html += '<td></td>';
      for (let d = 1; d <= diasDelMes(a, m); ++d) {
        const iso = a + '-' + dos(m) + '-' + dos(d);
        if ((primero + d - 1) % 7 === 0 && d > 1) html += '</tr><tr>';
        html += '<td><button type="button" class="btn btn-sm dia ' +
          (iso === elegido ? 'btn-primary' : 'btn-light') + '" data-dia="' + iso + '" tabindex="' +
          (iso === elegido ? '0' : '-1') + '" aria-label="' + d + ' de ' + MESES[m - 1] + ' de ' + a +
          '">' + d + '</button></td>';
      }
      caja.innerHTML = html + '</tr></tbody></table>';
      if (enfocar) caja.querySelector('[data-dia="' + elegido + '"]').focus();
    };
    const tomar = (iso) => {
      nativo.set.call(campo, mostrar(iso));
      cerrarCalendario();
      campo.focus();
      avisar(campo);
    };
    caja.addEventListener('click', (ev) => {
      const b = ev.target.closest('button');
      if (!b) return;
      if (b.dataset.dia) { tomar(b.dataset.dia); return; }
      const [a, m] = elegido.split('-').map(Number);
      const destino = new Date(Date.UTC(a, m - 1 + Number(b.dataset.mover), 1));
      const da = destino.getUTCFullYear();
      const dm = destino.getUTCMonth() + 1;
      elegido = da + '-' + dos(dm) + '-' + dos(Math.min(Number(elegido.slice(8)), diasDelMes(da, dm)));
      dibujar(false);
    });
    caja.addEventListener('keydown', (ev) => {
      const pasos = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };
      if (ev.key === 'Escape') { ev.preventDefault(); cerrarCalendario(); campo.focus(); return; }
      if (pasos[ev.key] !== undefined && ev.target.dataset.dia) {
        ev.preventDefault();
        elegido = sumar(elegido, pasos[ev.key]);
        dibujar(true);
      }
    });
    boton.parentNode.appendChild(caja);
    dibujar(true);
    abierto = { caja, campo, boton };
  }

  let abierto = null;
  function cerrarCalendario() {
    if (!abierto) return;
    abierto.caja.remove();
    abierto = null;
  }
  document.addEventListener('mousedown', (ev) => {
    if (abierto && !abierto.caja.contains(ev.target) && ev.target !== abierto.boton) cerrarCalendario();
  });

  function preparar(campo) {
    if (campo.dataset.fechaLista) return;
    campo.dataset.fechaLista = '1';
    campo.type = 'text';
    campo.autocomplete = 'off';
    if (!campo.placeholder) campo.placeholder = 'dd/mm/aaaa';
    if (!campo.inputMode) campo.inputMode = 'numeric';
    campo.maxLength = 10;
    Object.defineProperty(campo, 'value', {
      configurable: true,
      get() {
        const texto = nativo.get.call(this);
        return leer(texto) || texto.trim();
      },
      set(v) { nativo.set.call(this, mostrar(v)); },
    });
    nativo.set.call(campo, mostrar(nativo.get.call(campo)));

    const grupo = document.createElement('div');
    grupo.className = 'input-group has-validation campo-fecha' + (campo.classList.contains('w-auto') ? ' w-auto' : '');
    campo.parentNode.insertBefore(grupo, campo);
    const siguiente = campo.nextElementSibling;
    grupo.appendChild(campo);
    const boton = document.createElement('button');
    boton.type = 'button';
    boton.className = 'btn btn-outline-secondary';
    boton.setAttribute('aria-label', 'Abrir calendario');
    boton.title = 'Calendario';
    boton.textContent = '▦';
    grupo.appendChild(boton);
    if (siguiente && siguiente.classList.contains('invalid-feedback')) grupo.appendChild(siguiente);
    boton.addEventListener('click', () => (abierto && abierto.campo === campo ? cerrarCalendario() : abrirCalendario(campo, boton)));

    campo.addEventListener('keydown', (ev) => {
      if (ev.altKey && ev.key === 'ArrowDown') { ev.preventDefault(); abrirCalendario(campo, boton); return; }
      if ((ev.key === 'ArrowUp' || ev.key === 'ArrowDown') && !ev.altKey) {
        const iso = leer(nativo.get.call(campo));
        if (!iso) return;
        ev.preventDefault();
        nativo.set.call(campo, mostrar(sumar(iso, ev.key === 'ArrowUp' ? 1 : -1)));
        avisar(campo);
      }
    });
    // A finished text reads back in its full form ("1/2/2026" → "01/02/2026").
    campo.addEventListener('blur', () => {
      const iso = leer(nativo.get.call(campo));
      if (iso) nativo.set.call(campo, mostrar(iso));
    });
  }

  // What a form sends carries the date as the server reads it.
  document.addEventListener('formdata', (ev) => {
    for (const campo of ev.target.querySelectorAll('input[data-fecha][name]')) {
      if (!campo.disabled) ev.formData.set(campo.name, campo.value);
    }
  }, true);

  document.querySelectorAll('input[data-fecha]').forEach(preparar);
  window.orvalisFechas = { leer, mostrar, hoy, problema, preparar };
})();
