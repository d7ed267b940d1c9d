// Patient and consultation forms. Keeps the doctor's place in a long form
// (the section index follows the scroll and puts the cursor in the chosen
// section; leaving with unsaved changes asks first), warns before a name
// creates or merges a patient the doctor may not mean, and, on a new
// consultation, fills the personal data from the chosen patient's current
// record.
(function () {
  'use strict';
  const form = document.getElementById('form-consulta') || document.getElementById('form-paciente');
  if (!form) return;

  // --- unsaved changes
  let cambiado = false;
  form.addEventListener('input', () => { cambiado = true; });
  form.addEventListener('change', () => { cambiado = true; });
  window.addEventListener('beforeunload', (ev) => {
    if (!cambiado) return;
    ev.preventDefault();
    ev.returnValue = '';
  });

  // --- a name the doctor already has, or one that differs only in case or
  // accents: said in the page, with the patient's file at hand, and sent
  // only once the doctor confirms. What the server stores does not change.
  const campoNombre = document.getElementById('campo-nombre');
  const avisoNombre = document.getElementById('aviso-homonimo');
  let confirmado = null;  // the name the doctor confirmed
  async function parecidos(nombre) {
    if (!form.dataset.urlParecidos) return [];
    const url = form.dataset.urlParecidos + '?nombre=' + encodeURIComponent(nombre);
    const res = await fetch(url, { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
    if (!res.ok) return [];
    return (await res.json()).pacientes || [];
  }
  // What to say about `lista` for this form, or null when nothing needs saying.
  function advertencia(nombre, lista) {
    const modo = form.dataset.modo;
    const otros = lista.filter((p) => modo !== 'renombrar' || p.nombre !== form.dataset.nombreActual);
    const exacto = otros.some((p) => p.exacto);
    if (otros.length === 0 || (modo === 'nueva' && exacto)) return null;
    if (modo === 'renombrar' && exacto) {
      return { otros, boton: 'Unir historias',
        texto: 'Al guardar, las historias de los dos quedan unidas en una sola, bajo «' + nombre + '», con sus turnos.' };
    }
    if (exacto) {
      return { otros, boton: 'Registrar igual',
        texto: 'Registrarlo igual agrega este registro a la historia de ese paciente: un paciente es su nombre.' };
    }
    return { otros, boton: 'Registrar igual',
      texto: 'El nombre difiere solo en mayúsculas o acentos: quedarían dos pacientes distintos de nombre casi igual.' };
  }
  function mostrarAdvertencia(a) {
    const lista = avisoNombre.querySelector('[data-lista]');
    lista.replaceChildren();
    for (const p of a.otros) {
      const li = document.createElement('li');
      const enlace = document.createElement('a');
      enlace.href = p.url;
      enlace.target = '_blank';
      enlace.rel = 'noopener';
      enlace.textContent = 'Abrir la ficha de ' + p.nombre;
      li.appendChild(enlace);
      lista.appendChild(li);
    }
    avisoNombre.querySelector('[data-detalle]').textContent = a.otros.length > 1 ? ' (o uno muy parecido):' : ':';
    avisoNombre.querySelector('[data-explicacion]').textContent = a.texto;
    avisoNombre.querySelector('[data-confirmar-homonimo]').textContent = a.boton;
    avisoNombre.hidden = false;
    avisoNombre.focus();
  }
  if (campoNombre && avisoNombre) {
    avisoNombre.querySelector('[data-confirmar-homonimo]').addEventListener('click', () => {
      confirmado = campoNombre.value.trim();
      avisoNombre.hidden = true;
      form.requestSubmit();
    });
    avisoNombre.querySelector('[data-cambiar-nombre]').addEventListener('click', () => {
      avisoNombre.hidden = true;
      campoNombre.focus();
      campoNombre.select();
    });
    campoNombre.addEventListener('input', () => { avisoNombre.hidden = true; });
  }
  let enviando = false;
  form.addEventListener('submit', async (ev) => {
    const nombre = campoNombre ? campoNombre.value.trim() : '';
    const revisar = campoNombre && avisoNombre && nombre !== '' && nombre !== confirmado &&
      !(form.dataset.modo === 'renombrar' && nombre === form.dataset.nombreActual);
    if (enviando) { ev.preventDefault(); return; }
    if (!revisar) { cambiado = false; return; }
    ev.preventDefault();
    enviando = true;
    let a = null;
    try {
      a = advertencia(nombre, await parecidos(nombre));
    } catch (e) {
      a = null;  // the check is a help: without an answer the form is sent
    }
    enviando = false;
    if (a) { mostrarAdvertencia(a); return; }
    confirmado = nombre;
    form.requestSubmit();
  });
  form.addEventListener('formdata', () => { cambiado = false; });

  // --- the section index takes the cursor to the section's first field
  const indiceSecciones = document.getElementById('indice-secciones');
  if (indiceSecciones) {
    indiceSecciones.addEventListener('click', (ev) => {
      const a = ev.target.closest('a[href^="#"]');
      const seccion = a && document.getElementById(a.getAttribute('href').slice(1));
      const campo = seccion && seccion.querySelector('input:not([type=hidden]), select, textarea');
      if (!campo) return;
      ev.preventDefault();
      seccion.scrollIntoView({ block: 'start' });
      campo.focus({ preventScroll: true });
      history.replaceState(null, '', a.getAttribute('href'));
    });
  }

  // --- the section index follows the section in view: the last one whose
  // heading has passed the upper third of the window, or the last of all
  // once the page is scrolled to its end
  const indice = document.getElementById('indice-secciones');
  if (indice) {
    const pares = Array.from(indice.querySelectorAll('a[href^="#"]'))
      .map((a) => [a, document.getElementById(a.getAttribute('href').slice(1))])
      .filter(([, seccion]) => seccion);
    let pedido = false;
    const marcar = () => {
      pedido = false;
      if (pares.length === 0) return;
      const final = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 2;
      let actual = pares[0];
      for (const par of pares) {
        if (par[1].getBoundingClientRect().top <= window.innerHeight / 3) actual = par;
      }
      if (final) actual = pares[pares.length - 1];
      for (const [a] of pares) a.classList.toggle('active', a === actual[0]);
    };
    window.addEventListener('scroll', () => {
      if (!pedido) { pedido = true; window.requestAnimationFrame(marcar); }
    }, { passive: true });
    marcar();
  }

  // --- new consultation: personal data from the chosen patient
  if (form.dataset.modo !== 'nueva') return;
  // A consultation of a patient already chosen starts at its reason.
  if (campoNombre && campoNombre.value.trim() !== '') document.getElementById('campo-motivo')?.focus();
  const nombre = document.getElementById('campo-nombre');
  const lista = document.getElementById('lista-pacientes');
  const aviso = document.getElementById('aviso-datos');
  if (!nombre || !lista) return;
  nombre.setAttribute('list', 'lista-pacientes');
  const conocidos = new Set(Array.from(lista.options).map((o) => o.value));
  const personales = ['fecha_nac', 'sexo', 'nro_id', 'contacto', 'email', 'direccion',
    'contacto_familiar', 'num_afiliado', 'obra_social', 'nacionalidad', 'profesion'];

  function poner(campo, valor) {
    const el = document.getElementById('campo-' + campo);
    if (!el) return;
    const texto = valor == null ? '' : String(valor);
    if (el.tagName === 'SELECT') {
      if (texto !== '' && !Array.from(el.options).some((o) => o.value === texto)) {
        el.add(new Option(texto, texto));
      }
    }
    el.value = texto;  // a date field shows it as dd/mm/aaaa (fechas.js)
  }

  // What the last fill wrote, so that choosing another name takes it back
  // and one patient's data never stay under another's name.
  let rellenado = null;
  function deshacer() {
    if (!rellenado) return;
    for (const [campo, valor] of Object.entries(rellenado.valores)) {
      const el = document.getElementById('campo-' + campo);
      if (el && el.value === valor) el.value = '';
    }
    rellenado = null;
    ultimo = '';
    aviso.hidden = true;
    delete form.dataset.completado;
  }

  let ultimo = '';
  async function completar() {
    const elegido = nombre.value.trim();
    if (elegido === '' || elegido === ultimo || !conocidos.has(elegido)) return;
    ultimo = elegido;
    const url = form.dataset.urlDatos.split(form.dataset.marca).join(encodeURIComponent(elegido));
    try {
      const res = await fetch(url, { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
      if (!res.ok) return;
      const datos = await res.json();
      if (!datos.found || nombre.value.trim() !== elegido) return;
      deshacer();
      ultimo = elegido;
      const valores = {};
      let cambiados = 0;
      for (const campo of personales) {
        const el = document.getElementById('campo-' + campo);
        const antes = el ? el.value : '';
        poner(campo, datos[campo]);
        valores[campo] = el ? el.value : '';
        if (valores[campo] !== '' && valores[campo] !== antes) ++cambiados;
      }
      rellenado = { nombre: elegido, valores };
      // Said only when the record had something to fill in.
      if (cambiados > 0) {
        aviso.textContent = 'Datos personales completados con el último registro de ' + elegido + '. Revíselos antes de guardar.';
        aviso.hidden = false;
        form.dataset.completado = elegido;
      }
    } catch (e) {
      ultimo = '';  // let the doctor try again
    }
  }
  nombre.addEventListener('change', completar);
  nombre.addEventListener('input', () => {
    const escrito = nombre.value.trim();
    if (rellenado && escrito !== rellenado.nombre) deshacer();
    if (conocidos.has(escrito)) completar();
  });
  if (nombre.value.trim() !== '') completar();
})();
