// Patient and consultation forms. Keeps the doctor's place in a long form
// (the section index follows the scroll; leaving with unsaved changes asks
// first) and, on a new consultation, fills the personal data from the
// chosen patient's current record.
(function () {
  'use strict';
  const form = document.getElementById('form-consulta') || document.getElementById('form-paciente');
  if (!form) return;

  // --- unsaved changes
  let cambiado = false;
  form.addEventListener('input', () => { cambiado = true; });
  form.addEventListener('change', () => { cambiado = true; });
  form.addEventListener('submit', () => { cambiado = false; });
  window.addEventListener('beforeunload', (ev) => {
    if (!cambiado) return;
    ev.preventDefault();
    ev.returnValue = '';
  });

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
    } else if (el.type === 'date' && texto !== '' && !/^\d{4}-\d{2}-\d{2}$/.test(texto)) {
      el.type = 'text';  // keep a date of birth the date field cannot show
    }
    el.value = texto;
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
      for (const campo of personales) {
        poner(campo, datos[campo]);
        valores[campo] = document.getElementById('campo-' + campo)?.value ?? '';
      }
      rellenado = { nombre: elegido, valores };
      aviso.textContent = 'Datos personales completados con el último registro de ' + elegido + '. Revíselos antes de guardar.';
      aviso.hidden = false;
      form.dataset.completado = elegido;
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
