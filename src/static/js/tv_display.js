// The waiting-room screen: polls its feed (the address in the body's
// data-feed-url) every few seconds and shows who is being called and who
// comes next. Never reloads the page. An unchanged feed answers 304 to the
// ETag we send back. When the feed fails the screen says "Sin conexión" and
// keeps trying; after 30 s without an answer the data is greyed out, so
// nothing stale looks current. A new call chimes (Web Audio), enlarges the
// name for a few seconds and, with ?voz=1 in the address, is spoken by a
// Spanish voice installed on the device (never an online one).
(function () {
  'use strict';

  const INTERVALO_MS = 3000;
  const ESPERA_MAX_MS = 5000;
  const DESACTUALIZADO_MS = 30000;
  const AMPLIADO_MS = 6000;

  const cuerpo = document.body;
  const feedUrl = cuerpo.dataset.feedUrl;
  const conVoz = new URLSearchParams(window.location.search).get('voz') === '1';
  const el = (id) => document.getElementById(id);

  let etag = null;
  let ultimaRespuesta = null; // Date.now() of the last 200 or 304
  let llamadoId; // undefined until the first answer: that one never chimes
  let temporizadorAmpliado = null;
  let audio = null;

  // ---- clock ----

  const formatoHora = new Intl.DateTimeFormat('es-AR', { hour: '2-digit', minute: '2-digit', hour12: false });
  const formatoFecha = new Intl.DateTimeFormat('es-AR', { weekday: 'long', day: 'numeric', month: 'long' });
  const formatoSegundos = new Intl.DateTimeFormat('es-AR', {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
  });

  function cadaSegundo() {
    const ahora = new Date();
    el('tv-hora').textContent = formatoHora.format(ahora);
    el('tv-fecha').textContent = formatoFecha.format(ahora);
    const viejo = ultimaRespuesta === null || Date.now() - ultimaRespuesta > DESACTUALIZADO_MS;
    cuerpo.classList.toggle('tv-desactualizado', viejo && llamadoId !== undefined);
  }

  // ---- rendering (text only: names never become markup) ----

  function horaCorta(hora) {
    return typeof hora === 'string' ? hora.slice(0, 5) : '';
  }

  function consultorioTexto(consultorio) {
    if (!consultorio) return '';
    return /^consultorio\b/i.test(consultorio) ? consultorio : 'Consultorio ' + consultorio;
  }

  function destino(turno) {
    return [turno.medico_display, consultorioTexto(turno.consultorio)].filter(Boolean).join(' · ');
  }

  function mostrar(feed) {
    if (feed.rpi_nombre) el('tv-nombre').textContent = feed.rpi_nombre;
    const llamando = feed.llamando;
    const paciente = el('tv-paciente');
    paciente.textContent = llamando ? llamando.paciente_nombre : 'Sin llamados por el momento';
    paciente.classList.toggle('tv-vacio', !llamando);
    el('tv-destino').textContent = llamando ? destino(llamando) : '';

    const lista = el('tv-lista');
    const filas = (feed.proximos || []).map((turno) => {
      const li = document.createElement('li');
      for (const [clase, texto] of [
        ['tv-turno-hora', horaCorta(turno.hora)],
        ['tv-turno-nombre', turno.paciente_nombre],
        ['tv-turno-medico', destino(turno)],
      ]) {
        const span = document.createElement('span');
        span.className = clase;
        span.textContent = texto || '';
        li.appendChild(span);
      }
      return li;
    });
    lista.replaceChildren(...filas);
    el('tv-sin-proximos').hidden = filas.length > 0;

    const id = llamando ? llamando.id : null;
    if (llamadoId !== undefined && id !== null && id !== llamadoId) anunciar(llamando);
    llamadoId = id;
  }

  // ---- calling out ----

  function anunciar(turno) {
    const seccion = el('tv-llamando');
    seccion.classList.remove('tv-llamada-nueva');
    void seccion.offsetWidth; // restarts the animation when calls follow closely
    seccion.classList.add('tv-llamada-nueva');
    clearTimeout(temporizadorAmpliado);
    temporizadorAmpliado = setTimeout(() => seccion.classList.remove('tv-llamada-nueva'), AMPLIADO_MS);
    campanilla();
    if (conVoz) setTimeout(() => decir(turno), 1200);
  }

  // The audio context, made once. Browsers start it suspended until the
  // page has been touched, unless the kiosk browser allows autoplay; a key
  // press or click on the screen wakes it too.
  function contextoAudio() {
    const Contexto = window.AudioContext || window.webkitAudioContext;
    if (!Contexto) return null;
    if (!audio) audio = new Contexto();
    if (audio.state === 'suspended') audio.resume().catch(() => {});
    return audio;
  }

  // Two soft tones, falling: a "ding-dong" made in the page.
  function campanilla() {
    const ctx = contextoAudio();
    if (!ctx) return;
    const inicio = ctx.currentTime + 0.05;
    [[880, 0], [660, 0.4]].forEach(([frecuencia, demora]) => {
      const oscilador = ctx.createOscillator();
      const volumen = ctx.createGain();
      oscilador.type = 'sine';
      oscilador.frequency.value = frecuencia;
      const t = inicio + demora;
      volumen.gain.setValueAtTime(0.0001, t);
      volumen.gain.exponentialRampToValueAtTime(0.5, t + 0.02);
      volumen.gain.exponentialRampToValueAtTime(0.0001, t + 0.9);
      oscilador.connect(volumen).connect(ctx.destination);
      oscilador.start(t);
      oscilador.stop(t + 1);
    });
  }

  // A Spanish voice installed on the device; null when there is none.
  function vozEspanola() {
    if (!('speechSynthesis' in window)) return null;
    return window.speechSynthesis.getVoices().find((v) => v.localService && /^es([-_]|$)/i.test(v.lang)) || null;
  }

  function decir(turno) {
    const voz = vozEspanola();
    if (!voz) return;
    const partes = [turno.paciente_nombre, consultorioTexto(turno.consultorio)].filter(Boolean);
    const frase = new SpeechSynthesisUtterance(partes.join(', '));
    frase.voice = voz;
    frase.lang = voz.lang;
    frase.rate = 0.9;
    window.speechSynthesis.cancel();
    window.speechSynthesis.speak(frase);
  }

  // ---- polling ----

  function estado(titulo, detalle) {
    const caja = el('tv-estado');
    if (!titulo) {
      caja.hidden = true;
      return;
    }
    el('tv-estado-titulo').textContent = titulo;
    el('tv-estado-detalle').textContent = detalle;
    caja.hidden = false;
  }

  function respondio() {
    ultimaRespuesta = Date.now();
    estado(null);
    cadaSegundo();
  }

  function fallo(titulo) {
    const detalle = ultimaRespuesta === null
      ? 'Reintentando…'
      : 'Reintentando… Última actualización: ' + formatoSegundos.format(new Date(ultimaRespuesta));
    estado(titulo, detalle);
    cadaSegundo();
  }

  async function consultar() {
    const cancelar = new AbortController();
    const limite = setTimeout(() => cancelar.abort(), ESPERA_MAX_MS);
    try {
      const respuesta = await fetch(feedUrl, {
        cache: 'no-store', // the ETag is ours to send, and a 304 ours to see
        credentials: 'same-origin',
        headers: etag ? { 'If-None-Match': etag } : {},
        signal: cancelar.signal,
      });
      const tipo = respuesta.headers.get('Content-Type') || '';
      if (respuesta.status === 304) {
        respondio();
      } else if (respuesta.status === 403) {
        fallo('Dispositivo no autorizado');
      } else if (respuesta.ok && tipo.startsWith('application/json')) {
        const feed = await respuesta.json();
        etag = respuesta.headers.get('ETag');
        mostrar(feed);
        respondio();
      } else if (respuesta.ok) {
        fallo('Sesión cerrada'); // a signed-in screen sent to the sign-in page
      } else {
        fallo('Sin conexión');
      }
    } catch (e) {
      fallo('Sin conexión');
    } finally {
      clearTimeout(limite);
      setTimeout(consultar, INTERVALO_MS);
    }
  }

  document.addEventListener('keydown', contextoAudio);
  document.addEventListener('click', contextoAudio);
  if (conVoz && 'speechSynthesis' in window) window.speechSynthesis.getVoices(); // starts loading them
  cadaSegundo();
  setInterval(cadaSegundo, 1000);
  consultar();
})();
