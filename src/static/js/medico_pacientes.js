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

  let pedido = 0;
  let espera = null;
  async function buscarEnServidor(q) {
    const numero = ++pedido;
    try {
      const res = await fetch(lista.dataset.urlBuscar + '?q=' + encodeURIComponent(q), {
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
      });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const pacientes = await res.json();
      if (numero !== pedido) return;  // a newer search is on its way
      cuerpo.replaceChildren(...pacientes.map(fila));
      mostrarVacio();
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
