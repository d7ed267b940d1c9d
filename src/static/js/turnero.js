// The appointment desk: draws the day from the desk's JSON and redraws it
// every few seconds, changes states in place, and helps with the booking
// form (known patients, free slots, the next free slot, checks before it is
// sent). Everything works from the keyboard. Data are written with
// textContent only, never as markup.
(function () {
  'use strict';
  const raiz = document.getElementById('turnero');
  const fuente = document.getElementById('datos-turnero');
  if (!raiz || !fuente) return;
  const datos = JSON.parse(fuente.textContent);
  const REFRESCO_MS = 3000;
  const CLAVE_FORM = 'orvalis.turnero.formulario';
  const CLAVE_DIA = 'orvalis.turnero.dia';

  const ESTADOS = {
    pendiente: { texto: 'Pendiente', clase: 'text-bg-primary' },
    confirmado: { texto: 'Llamado', clase: 'text-bg-warning' },
    atendido: { texto: 'Atendido', clase: 'text-bg-success' },
    cancelado: { texto: 'Cancelado', clase: 'text-bg-secondary' },
  };
  const TIPOS = {
    verde: 'Control',
    azul: 'Primera consulta',
    amarillo: 'Sobreturno',
    rojo: 'Urgencia',
  };

  const $ = (id) => document.getElementById(id);
  const contenedor = $('dia');
  const aviso = $('aviso-turnero');
  const form = $('form-turno');
  const campo = {
    medico: $('campo-medico'),
    fecha: $('campo-fecha'),
    hora: $('campo-hora'),
    paciente: $('campo-paciente'),
    dni: $('campo-dni'),
    telefono: $('campo-telefono'),
    email: $('campo-email'),
    motivo: $('campo-motivo'),
    tipo: $('campo-tipo'),
    estado: $('campo-estado'),
    observaciones: $('campo-observaciones'),
  };

  let dia = datos.dia.fecha;
  let ultimo = '';
  let editando = null;

  const conId = (base, id) => base.split(datos.marca_id).join(String(id));
  const nombreMedico = (u) => (u ? datos.medicos[u] || u : 'Sin médico asignado');
  function fechaCorta(f) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(f || '');
    return m ? m[3] + '/' + m[2] + '/' + m[1] : f || '';
  }
  function sumarDias(f, n) {
    const d = new Date(f + 'T12:00:00');
    d.setDate(d.getDate() + n);
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
      String(d.getDate()).padStart(2, '0');
  }
  function horaAhora() {
    const d = new Date();
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }
  // The stored "HH:MM" of a typed hour, as the server reads it; null when invalid.
  function normalizarHora(t) {
    t = (t || '').trim();
    let m = /^(\d{1,2}):(\d{2})$/.exec(t);
    if (!m) {
      m = /^(\d{3,4})$/.exec(t);
      if (!m) return null;
      const p = t.padStart(4, '0');
      m = [t, p.slice(0, 2), p.slice(2)];
    }
    const h = Number(m[1]);
    const min = Number(m[2]);
    if (h > 23 || min > 59) return null;
    return String(h).padStart(2, '0') + ':' + String(min).padStart(2, '0');
  }
  function elemento(tag, clase, texto) {
    const e = document.createElement(tag);
    if (clase) e.className = clase;
    if (texto != null) e.textContent = String(texto);
    return e;
  }
  function avisar(mensaje, ok) {
    aviso.textContent = mensaje;
    aviso.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
  }

  // ---- The day ----

  function medicosDePagina() {
    return datos.lista_medicos || [];
  }
  function urlDia(f) {
    const q = new URLSearchParams({ fecha: f });
    for (const m of medicosDePagina()) q.append('medico', m);
    return datos.url_dia + '?' + q.toString();
  }

  function botonAccion(texto, accion, tecla, etiqueta) {
    const b = elemento('button', 'btn btn-sm btn-outline-secondary', texto);
    b.type = 'button';
    b.dataset.accion = accion;
    b.setAttribute('aria-keyshortcuts', tecla);
    b.setAttribute('aria-label', etiqueta);
    b.tabIndex = -1;
    return b;
  }

  function filaTurno(t) {
    const li = elemento('li', 'list-group-item turno tipo-' + t.tipo_consulta + ' estado-' + t.estado);
    li.tabIndex = 0;
    li.dataset.id = t.id;
    const quien = t.hora + ' ' + t.paciente_nombre;
    li.setAttribute('aria-label', quien + ', ' + (ESTADOS[t.estado] ? ESTADOS[t.estado].texto : t.estado));
    const cabeza = elemento('div', 'd-flex flex-wrap align-items-center gap-2');
    cabeza.appendChild(elemento('span', 'fw-bold turno-hora', t.hora));
    cabeza.appendChild(elemento('span', 'turno-paciente flex-grow-1', t.paciente_nombre || '(sin nombre)'));
    const estado = ESTADOS[t.estado] || { texto: t.estado, clase: 'text-bg-light' };
    cabeza.appendChild(elemento('span', 'badge turno-estado ' + estado.clase, estado.texto));
    const tipo = elemento('span', 'badge turno-tipo tipo-' + t.tipo_consulta, TIPOS[t.tipo_consulta] || t.tipo_consulta);
    cabeza.appendChild(tipo);
    li.appendChild(cabeza);
    if (t.motivo) li.appendChild(elemento('div', 'small text-muted turno-motivo', t.motivo));
    const acciones = elemento('div', 'd-flex flex-wrap gap-1 mt-1 acciones');
    acciones.appendChild(botonAccion('Llamar (L)', 'confirmado', 'L', 'Llamar a ' + quien));
    acciones.appendChild(botonAccion('Atendido (A)', 'atendido', 'A', 'Marcar atendido ' + quien));
    acciones.appendChild(botonAccion('Cancelar (C)', 'cancelado', 'C', 'Cancelar ' + quien));
    acciones.appendChild(botonAccion('Mover (E)', 'editar', 'E', 'Mover o editar ' + quien));
    acciones.appendChild(botonAccion('Eliminar (Supr)', 'eliminar', 'Delete', 'Eliminar ' + quien));
    li.appendChild(acciones);
    li.turno = t;
    return li;
  }

  function columna(c, unica) {
    const col = elemento('div', unica ? 'col-12' : 'col-12 col-md-6');
    const card = elemento('section', 'card shadow-sm h-100 columna-medico');
    card.dataset.medico = c.medico;
    const cuerpo = elemento('div', 'card-body');
    cuerpo.appendChild(elemento('h3', 'h6 card-title', nombreMedico(c.medico)));
    if (c.turnos.length === 0) {
      cuerpo.appendChild(elemento('p', 'text-muted small mb-2 sin-turnos', 'Sin turnos este día.'));
    } else {
      const lista = elemento('ul', 'list-group mb-2 turnos');
      for (const t of c.turnos) lista.appendChild(filaTurno(t));
      cuerpo.appendChild(lista);
    }
    if (c.medico) {
      const titulo = elemento('p', 'small fw-semibold mb-1',
        c.libres.length ? 'Horarios libres' : 'Sin horarios libres');
      cuerpo.appendChild(titulo);
      const libres = elemento('div', 'd-flex flex-wrap gap-1 libres');
      for (const h of c.libres) {
        const b = elemento('button', 'btn btn-sm btn-outline-success libre', h);
        b.type = 'button';
        b.dataset.hora = h;
        b.dataset.medico = c.medico;
        b.setAttribute('aria-label', 'Reservar ' + h + ' con ' + nombreMedico(c.medico));
        libres.appendChild(b);
      }
      cuerpo.appendChild(libres);
    }
    card.appendChild(cuerpo);
    col.appendChild(card);
    return col;
  }

  function dibujar(d) {
    const foco = document.activeElement;
    const fila = foco && foco.closest ? foco.closest('li.turno') : null;
    const idFoco = fila ? fila.dataset.id : null;
    const accionFoco = foco && foco.dataset ? foco.dataset.accion : null;
    contenedor.replaceChildren();
    for (const c of d.columnas) contenedor.appendChild(columna(c, d.columnas.length === 1));
    if (d.columnas.length === 0) {
      contenedor.appendChild(elemento('p', 'text-muted', 'No hay médicos para mostrar.'));
    }
    $('titulo-dia').textContent = (d.es_hoy ? 'Hoy, ' : '') + fechaCorta(d.fecha);
    contenedor.dataset.actualizado = String(Date.now());
    if (idFoco) {
      const nueva = contenedor.querySelector('li.turno[data-id="' + idFoco + '"]');
      if (nueva) {
        const b = accionFoco ? nueva.querySelector('[data-accion="' + accionFoco + '"]') : null;
        (b || nueva).focus({ preventScroll: true });
      }
    }
  }

  async function cargarDia(f, forzar) {
    try {
      const res = await fetch(urlDia(f), { headers: { Accept: 'application/json' }, cache: 'no-store' });
      if (!res.ok) return;
      const texto = await res.text();
      if (f !== dia) return;  // another day was chosen meanwhile
      if (!forzar && texto === ultimo) return;
      ultimo = texto;
      dibujar(JSON.parse(texto));
    } catch (e) {
      // The next round tries again; the day shown stays.
    }
  }

  function irADia(f) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(f)) return;
    dia = f;
    ultimo = '';
    $('fecha-dia').value = f;
    $('dia-anterior').href = datos.url_pagina + '?fecha_desde=' + sumarDias(f, -1);
    $('dia-siguiente').href = datos.url_pagina + '?fecha_desde=' + sumarDias(f, 1);
    history.replaceState(null, '', datos.url_pagina + '?fecha_desde=' + f);
    if (!editando && f >= datos.fecha_hoy) {
      campo.fecha.value = f;
      cargarLibres();
    }
    cargarDia(f, true);
  }

  // ---- State changes ----

  async function enviar(url, cuerpo) {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body: new URLSearchParams(cuerpo || {}).toString(),
    });
    let r = null;
    try {
      r = await res.json();
    } catch (e) {
      r = { success: false, message: 'Error del servidor (HTTP ' + res.status + ')' };
    }
    return r;
  }

  async function accion(li, que) {
    const t = li.turno;
    const quien = t.paciente_nombre + ' (' + fechaCorta(t.fecha) + ' ' + t.hora + ')';
    if (que === 'editar') return empezarEdicion(t);
    let r;
    if (que === 'eliminar') {
      if (!window.confirm('¿Eliminar el turno de ' + quien + '? No se puede deshacer.')) return;
      r = await enviar(conId(datos.url_eliminar, t.id));
    } else {
      if (que === 'cancelado' && !window.confirm('¿Cancelar el turno de ' + quien + '?')) return;
      r = await enviar(conId(datos.url_estado, t.id), { estado: que });
    }
    await cargarDia(dia, true);
    avisar(r.message || (r.success ? 'Listo' : 'Error'), r.success);
    cargarLibres();
    const misma = contenedor.querySelector('li.turno[data-id="' + t.id + '"]');
    if (misma) misma.focus({ preventScroll: true });
  }

  contenedor.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.accion) {
      accion(b.closest('li.turno'), b.dataset.accion);
    } else if (b.dataset.hora) {
      elegirFranja(b.dataset.medico, dia, b.dataset.hora);
    }
  });

  function filas() {
    return Array.from(contenedor.querySelectorAll('li.turno'));
  }

  const TECLAS = { l: 'confirmado', a: 'atendido', c: 'cancelado', e: 'editar', Delete: 'eliminar' };

  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const t = ev.target;
    const escribe = t.closest && t.closest('input, select, textarea');
    // In the hour field Escape closes the list of free hours instead.
    if (ev.key === 'Escape' && editando && t !== campo.hora) {
      ev.preventDefault();
      terminarEdicion();
      return;
    }
    if (escribe) return;
    const fila = t.closest ? t.closest('li.turno') : null;
    const tecla = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    if (fila && t === fila && ev.key === 'Enter') {
      ev.preventDefault();
      accion(fila, 'editar');
      return;
    }
    if (fila && TECLAS[tecla]) {
      ev.preventDefault();
      accion(fila, TECLAS[tecla]);
      return;
    }
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      const todas = filas();
      if (!todas.length) return;
      ev.preventDefault();
      const i = fila ? todas.indexOf(fila) : -1;
      const j = ev.key === 'ArrowDown' ? Math.min(i + 1, todas.length - 1) : Math.max(i - 1, 0);
      todas[j < 0 ? 0 : j].focus();
      return;
    }
    if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
      if (t.closest && t.closest('button, a') && !fila) return;
      ev.preventDefault();
      irADia(sumarDias(dia, ev.key === 'ArrowLeft' ? -1 : 1));
      return;
    }
    if (tecla === 'n') {
      ev.preventDefault();
      terminarEdicion();
      (campo.medico && !campo.medico.value ? campo.medico : campo.paciente).focus();
    } else if (tecla === 'p') {
      ev.preventDefault();
      proximoLibre();
    } else if (tecla === 'h') {
      ev.preventDefault();
      irADia(datos.fecha_hoy);
    }
  });

  $('dia-anterior').addEventListener('click', (ev) => {
    ev.preventDefault();
    irADia(sumarDias(dia, -1));
  });
  $('dia-siguiente').addEventListener('click', (ev) => {
    ev.preventDefault();
    irADia(sumarDias(dia, 1));
  });
  $('dia-hoy').addEventListener('click', (ev) => {
    ev.preventDefault();
    irADia(datos.fecha_hoy);
  });
  $('fecha-dia').addEventListener('change', (ev) => irADia(ev.target.value));

  // ---- The booking form ----

  function medicoElegido() {
    if (campo.medico) return campo.medico.value;
    return datos.medico_actual || '';
  }

  let pedidoLibres = 0;
  async function cargarLibres() {
    const lista = $('horas-libres');
    const f = campo.fecha.value;
    const m = medicoElegido();
    const n = ++pedidoLibres;
    if (!f || (campo.medico && !m)) {
      lista.replaceChildren();
      $('ayuda-hora').textContent = campo.medico && !m ? 'Elegí un médico para ver los horarios libres.' : '';
      return;
    }
    try {
      const q = new URLSearchParams({ fecha: f, medico: m });
      const res = await fetch(datos.url_slots + '?' + q.toString(), { cache: 'no-store' });
      const r = await res.json();
      if (n !== pedidoLibres || !r.success) return;
      const desde = f === datos.fecha_hoy ? horaAhora() : '';
      const libres = r.slots.filter((s) => s.disponible && s.hora >= desde);
      lista.replaceChildren(...libres.map((s) => {
        const o = document.createElement('option');
        o.value = s.hora;
        return o;
      }));
      $('ayuda-hora').textContent = libres.length
        ? libres.length + ' horarios libres; el primero, ' + libres[0].hora + '.'
        : 'No quedan horarios libres ese día.';
    } catch (e) {
      $('ayuda-hora').textContent = '';
    }
  }
  campo.fecha.addEventListener('change', cargarLibres);
  if (campo.medico) campo.medico.addEventListener('change', cargarLibres);

  function elegirFranja(medico, fecha, hora) {
    if (campo.medico && medico) campo.medico.value = medico;
    campo.fecha.value = fecha;
    campo.hora.value = hora;
    cargarLibres();
    campo.paciente.focus();
  }

  async function proximoLibre() {
    const q = new URLSearchParams();
    const m = medicoElegido();
    if (m) q.set('medico', m);
    for (const x of medicosDePagina()) q.append('medicos', x);
    try {
      const res = await fetch(datos.url_proximo + '?' + q.toString(), { cache: 'no-store' });
      const r = await res.json();
      if (!r.success) {
        avisar(r.message, false);
        return;
      }
      if (r.fecha !== dia) irADia(r.fecha);
      elegirFranja(r.medico, r.fecha, r.hora);
      avisar('Próximo turno libre: ' + fechaCorta(r.fecha) + ' a las ' + r.hora +
        (r.medico ? ' con ' + nombreMedico(r.medico) : '') + '.', true);
    } catch (e) {
      avisar('No se pudo buscar el próximo turno libre.', false);
    }
  }
  $('btn-proximo').addEventListener('click', proximoLibre);

  // Known patients from the second typed character.
  const sugerencias = $('sugerencias-paciente');
  let opciones = [];
  let marcada = -1;
  let pedidoPacientes = 0;
  function cerrarSugerencias() {
    sugerencias.classList.add('d-none');
    sugerencias.replaceChildren();
    campo.paciente.setAttribute('aria-expanded', 'false');
    campo.paciente.removeAttribute('aria-activedescendant');
    opciones = [];
    marcada = -1;
  }
  function marcar(i) {
    marcada = i;
    Array.from(sugerencias.children).forEach((li, j) => {
      li.classList.toggle('active', j === i);
      li.setAttribute('aria-selected', j === i ? 'true' : 'false');
    });
    if (i >= 0) campo.paciente.setAttribute('aria-activedescendant', 'sugerencia-' + i);
  }
  function elegirPaciente(p) {
    campo.paciente.value = p.nombre;
    campo.dni.value = p.nro_id || '';
    campo.telefono.value = p.contacto || '';
    campo.email.value = p.email || '';
    cerrarSugerencias();
  }
  campo.paciente.addEventListener('input', async () => {
    const q = campo.paciente.value.trim();
    const n = ++pedidoPacientes;
    if ([...q].length < 2) return cerrarSugerencias();
    const params = new URLSearchParams({ q: q, medico: medicoElegido() });
    try {
      const res = await fetch(datos.url_buscar + '?' + params.toString(), { cache: 'no-store' });
      const lista = await res.json();
      if (n !== pedidoPacientes) return;
      opciones = Array.isArray(lista) ? lista.slice(0, 8) : [];
      sugerencias.replaceChildren(...opciones.map((p, i) => {
        const li = elemento('li', 'list-group-item list-group-item-action');
        li.id = 'sugerencia-' + i;
        li.setAttribute('role', 'option');
        li.appendChild(elemento('span', 'fw-semibold', p.nombre));
        const extra = [p.nro_id, p.contacto].filter(Boolean).join(' · ');
        if (extra) li.appendChild(elemento('span', 'small text-muted ms-2', extra));
        li.addEventListener('mousedown', (ev) => {
          ev.preventDefault();
          elegirPaciente(p);
        });
        return li;
      }));
      sugerencias.classList.toggle('d-none', opciones.length === 0);
      campo.paciente.setAttribute('aria-expanded', opciones.length ? 'true' : 'false');
      marcada = -1;
    } catch (e) {
      cerrarSugerencias();
    }
  });
  campo.paciente.addEventListener('keydown', (ev) => {
    if (!opciones.length) return;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const d = ev.key === 'ArrowDown' ? 1 : -1;
      marcar((marcada + d + opciones.length) % opciones.length);
    } else if (ev.key === 'Enter' && marcada >= 0) {
      ev.preventDefault();
      elegirPaciente(opciones[marcada]);
    } else if (ev.key === 'Escape') {
      ev.stopPropagation();
      cerrarSugerencias();
    }
  });
  campo.paciente.addEventListener('blur', () => setTimeout(cerrarSugerencias, 150));

  // Editing (moving) an appointment in the same form.
  function empezarEdicion(t) {
    editando = t;
    form.action = conId(datos.url_editar, t.id);
    if (campo.medico) campo.medico.value = t.medico;
    campo.fecha.value = t.fecha;
    campo.hora.value = t.hora;
    campo.paciente.value = t.paciente_nombre;
    campo.dni.value = t.paciente_dni;
    campo.telefono.value = t.paciente_telefono;
    campo.email.value = t.paciente_email;
    campo.motivo.value = t.motivo;
    campo.tipo.value = TIPOS[t.tipo_consulta] ? t.tipo_consulta : 'verde';
    campo.observaciones.value = t.observaciones;
    campo.estado.disabled = false;
    campo.estado.value = ESTADOS[t.estado] ? t.estado : 'pendiente';
    $('grupo-estado').classList.remove('d-none');
    $('titulo-form').textContent = 'Mover o editar: ' + t.hora + ' ' + t.paciente_nombre;
    $('btn-guardar').textContent = 'Guardar cambios';
    $('btn-cancelar-edicion').classList.remove('d-none');
    cargarLibres();
    // Moving is mostly another hour; the day is one Shift+Tab away.
    campo.hora.focus();
    campo.hora.select();
  }
  function terminarEdicion() {
    if (!editando) return;
    editando = null;
    form.reset();
    form.action = datos.url_nuevo;
    campo.estado.disabled = true;
    $('grupo-estado').classList.add('d-none');
    $('titulo-form').textContent = 'Nuevo turno';
    $('btn-guardar').textContent = 'Reservar turno';
    $('btn-cancelar-edicion').classList.add('d-none');
    campo.fecha.value = dia >= datos.fecha_hoy ? dia : datos.fecha_hoy;
    limpiarErrores();
    cargarLibres();
  }
  $('btn-cancelar-edicion').addEventListener('click', terminarEdicion);

  function error(input, id, mensaje) {
    input.classList.add('is-invalid');
    input.setAttribute('aria-describedby', id);
    $(id).textContent = mensaje;
  }
  function limpiarErrores() {
    for (const e of form.querySelectorAll('.is-invalid')) e.classList.remove('is-invalid');
  }

  // What was typed survives a refused booking: kept until the page says it
  // was saved.
  function guardarFormulario() {
    const valores = {};
    for (const [k, v] of new FormData(form).entries()) valores[k] = v;
    sessionStorage.setItem(CLAVE_FORM, JSON.stringify({ valores: valores, editando: editando }));
    sessionStorage.setItem(CLAVE_DIA, campo.fecha.value || dia);
  }
  // Booking and editing answer with the desk of today: the day of the
  // appointment comes back into view.
  function volverAlDia() {
    const guardado = sessionStorage.getItem(CLAVE_DIA);
    sessionStorage.removeItem(CLAVE_DIA);
    if (guardado && guardado !== dia && !new URLSearchParams(location.search).has('fecha_desde')) {
      irADia(guardado);
    }
  }
  function recuperarFormulario() {
    const guardado = sessionStorage.getItem(CLAVE_FORM);
    sessionStorage.removeItem(CLAVE_FORM);
    if (!guardado || document.querySelector('main .alert-success')) return false;
    try {
      const g = JSON.parse(guardado);
      if (g.editando) empezarEdicion(g.editando);
      for (const [k, v] of Object.entries(g.valores || {})) {
        const e = form.elements.namedItem(k);
        if (e) e.value = v;
      }
      return true;
    } catch (e) {
      return false;
    }
  }

  form.addEventListener('submit', (ev) => {
    limpiarErrores();
    let primero = null;
    const falla = (input, id, mensaje) => {
      error(input, id, mensaje);
      primero = primero || input;
    };
    if (campo.medico && !campo.medico.value) {
      falla(campo.medico, 'error-medico', 'Elegí a qué médico corresponde el turno.');
    }
    const f = campo.fecha.value;
    const fechaMal = window.orvalisFechas && window.orvalisFechas.problema(campo.fecha);
    if (f === '') {
      falla(campo.fecha, 'error-fecha', 'Ingresá la fecha del turno.');
    } else if (fechaMal || !/^\d{4}-\d{2}-\d{2}$/.test(f)) {
      falla(campo.fecha, 'error-fecha', fechaMal || 'La fecha va como dd/mm/aaaa.');
    } else if (f < datos.fecha_hoy) {
      falla(campo.fecha, 'error-fecha', editando
        ? 'No se puede mover un turno a una fecha anterior a hoy'
        : 'No se puede agendar un turno en una fecha anterior a hoy');
    }
    const h = normalizarHora(campo.hora.value);
    if (!h) falla(campo.hora, 'error-hora', 'La hora debe tener el formato HH:MM');
    const correo = campo.email.value.trim();
    if (correo !== '' && !correo.includes('@')) {
      falla(campo.email, 'error-email', 'Falta la «@» en el correo electrónico (por ejemplo, nombre@dominio.com).');
    }
    if (primero) {
      ev.preventDefault();
      primero.focus();
      return;
    }
    campo.hora.value = h;
    guardarFormulario();
  });

  // ---- Start ----
  const restaurado = recuperarFormulario();
  const fechaTipeada = campo.fecha.value;
  dibujar(datos.dia);
  ultimo = JSON.stringify(datos.dia);
  volverAlDia();
  if (restaurado) {
    campo.fecha.value = fechaTipeada;
  } else if (!campo.fecha.value) {
    campo.fecha.value = dia >= datos.fecha_hoy ? dia : datos.fecha_hoy;
  }
  cargarLibres();
  setInterval(() => {
    if (document.visibilityState !== 'hidden') cargarDia(dia, false);
  }, REFRESCO_MS);
})();
