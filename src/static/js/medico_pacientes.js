// Patient list: filters as the doctor types. The active list asks the
// search route; the archived list filters its own rows. Data are written
// with textContent only, never as markup.
(function () {
  'use strict';
  const lista = document.getElementById('lista-pacientes');
  if (!lista) return;
  const entrada = document.getElementById('buscar-paciente');
  const cuerpo = document.getElementById('filas-pacientes');
  const vacio = document.getElementById('sin-pacientes');
  const marca = lista.dataset.marca;
  const conNombre = (base, nombre) => base.split(marca).join(encodeURIComponent(nombre));

  function fechaCorta(v) {
    const m = /(\d{4})-(\d{2})-(\d{2})/.exec(v || '');
    return m ? m[3] + '/' + m[2] + '/' + m[1] : (v || '');
  }
  function horaCorta(v) {
    const m = /(\d{2}):(\d{2})/.exec(v || '');
    return m ? m[0] : (v || '');
  }
  function celda(texto) {
    const td = document.createElement('td');
    td.textContent = texto == null ? '' : String(texto);
    return td;
  }
  function fila(p) {
    const tr = document.createElement('tr');
    const tdNombre = document.createElement('td');
    const enlace = document.createElement('a');
    enlace.href = conNombre(lista.dataset.urlPaciente, p.nombre);
    enlace.className = 'fw-semibold';
    enlace.textContent = p.nombre;
    tdNombre.appendChild(enlace);
    tr.appendChild(tdNombre);
    tr.appendChild(celda(p.nro_id));
    tr.appendChild(celda(p.contacto));
    tr.appendChild(celda(p.email));
    tr.appendChild(celda((fechaCorta(p.ultima_consulta) + ' ' + horaCorta(p.ultima_consulta)).trim()));
    const tdAcciones = document.createElement('td');
    tdAcciones.className = 'text-end';
    const consulta = document.createElement('a');
    consulta.className = 'btn btn-sm btn-outline-primary';
    consulta.href = conNombre(lista.dataset.urlConsulta, p.nombre);
    consulta.textContent = 'Nueva consulta';
    tdAcciones.appendChild(consulta);
    tr.appendChild(tdAcciones);
    return tr;
  }
  function mostrarVacio() {
    const visibles = Array.from(cuerpo.rows).filter((r) => !r.hidden).length;
    vacio.hidden = visibles > 0;
  }

  // Accents and letter case do not count when the archived list filters.
  const plano = (s) => s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

  // A long active list comes with its first rows; the rest are asked of the
  // search route, a slice at a time, as its end scrolls into view.
  const POR_PEDIDO = 200;
  let pedido = 0;
  let espera = null;
  const aviso = document.getElementById('mas-pacientes');
  const paginada = lista.dataset.paginada === '1';
  let total = Number(lista.dataset.total || 0);
  let cargando = false;
  let buscando = false;
  function avisar() {
    const mostradas = cuerpo.rows.length;
    aviso.hidden = !paginada || buscando || mostradas >= total;
    aviso.textContent = 'Mostrando ' + mostradas + ' de ' + total + ' pacientes…';
  }
  async function cargarMas() {
    if (!paginada || buscando || cargando || cuerpo.rows.length >= total) return;
    cargando = true;
    const numero = pedido;
    try {
      const url = lista.dataset.urlBuscar + '?q=&desde=' + cuerpo.rows.length + '&cuantos=' + POR_PEDIDO;
      const res = await fetch(url, { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const pacientes = await res.json();
      if (numero !== pedido || buscando) return;  // a search replaced the list meanwhile
      cuerpo.append(...pacientes.map(fila));
      if (pacientes.length === 0) total = cuerpo.rows.length;
    } catch (e) {
      aviso.textContent = 'No se pudieron cargar más pacientes. Desplácese de nuevo para reintentar.';
      return;
    } finally {
      cargando = false;
    }
    avisar();
    if (aviso.getBoundingClientRect().top < window.innerHeight) cargarMas();
  }
  if (paginada && 'IntersectionObserver' in window) {
    new IntersectionObserver((vistas) => {
      if (vistas.some((v) => v.isIntersecting)) cargarMas();
    }).observe(aviso);
  }
  avisar();

  async function buscarEnServidor(q) {
    const numero = ++pedido;
    buscando = q !== '';
    try {
      // An empty search goes back to the list's first rows.
      const url = lista.dataset.urlBuscar + '?q=' + encodeURIComponent(q) +
        (!buscando && paginada ? '&desde=0&cuantos=' + POR_PEDIDO : '');
      const res = await fetch(url, {
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
      });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const pacientes = await res.json();
      if (numero !== pedido) return;  // a newer search is on its way
      cuerpo.replaceChildren(...pacientes.map(fila));
      mostrarVacio();
      avisar();
      lista.dataset.listo = String(numero);
    } catch (e) {
      if (numero === pedido) {
        vacio.hidden = false;
        vacio.textContent = 'No se pudo buscar. Intente de nuevo.';
      }
    }
  }
  function filtrarLocal(q) {
    const buscado = plano(q.trim());
    for (const r of cuerpo.rows) r.hidden = buscado !== '' && !plano(r.textContent).includes(buscado);
    mostrarVacio();
  }

  entrada.addEventListener('input', () => {
    vacio.textContent = 'No hay pacientes para mostrar.';
    if (lista.dataset.modo !== 'servidor') {
      filtrarLocal(entrada.value);
      return;
    }
    clearTimeout(espera);
    espera = setTimeout(() => buscarEnServidor(entrada.value.trim()), 150);
  });
  // Enter opens the first patient listed.
  entrada.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    const primero = Array.from(cuerpo.rows).find((r) => !r.hidden);
    const enlace = primero && primero.querySelector('a');
    if (enlace) window.location.assign(enlace.href);
  });
})();
