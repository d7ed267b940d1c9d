// The study files of a consultation: upload by the file picker or by
// dropping files on the section, one request per file in the order chosen,
// each with its own progress bar and, when refused, its own message; and
// removal after a confirmation asked inside the card. Every answer shows in
// the page; texts from the server go in with textContent.
(function () {
  'use strict';
  const seccion = document.getElementById('archivos-estudio');
  if (!seccion || !seccion.dataset.urlSubir) return;
  const lista = document.getElementById('lista-estudios');
  const vacia = document.getElementById('sin-estudios');
  const subidas = document.getElementById('subidas-estudios');
  const zona = document.getElementById('zona-estudios');
  const entrada = document.getElementById('archivo-estudio');
  const plantilla = document.getElementById('plantilla-estudio');
  const maximo = Number(seccion.dataset.tamanoMaximo) || 16 * 1024 * 1024;
  const megas = Math.round(maximo / (1024 * 1024));
  const MARCA = '__archivo__';
  // Room for the multipart headers around the file inside the size limit.
  const MARGEN = 2048;
  const IMAGEN = /\.(bmp|gif|jpe?g|png|tiff)$/i;

  const mensajeDe = (xhr) => {
    let datos = null;
    try { datos = JSON.parse(xhr.responseText); } catch (e) { datos = null; }
    if (xhr.status === 200 && datos && datos.success) return null;
    if (xhr.status === 413) return 'El archivo supera el tamaño máximo de ' + megas + ' MB.';
    if (datos && datos.message) return datos.message;
    if (xhr.responseURL && xhr.responseURL.includes('/iniciosesion')) {
      return 'La sesión expiró. Vuelva a iniciar sesión y suba el archivo de nuevo.';
    }
    return 'Error del servidor al subir el archivo (código ' + xhr.status + ').';
  };

  const actualizarVacia = () => {
    vacia.hidden = lista.querySelector('.estudio') !== null;
  };

  // A study card from the page's template, for a name the server stored.
  const agregarEstudio = (nombre) => {
    const item = plantilla.content.firstElementChild.cloneNode(true);
    const cod = encodeURIComponent(nombre);
    item.dataset.nombre = nombre;
    for (const a of item.querySelectorAll('a')) a.href = a.getAttribute('href').replace(MARCA, cod);
    const confirmar = item.querySelector('[data-confirmar-quitar]');
    confirmar.dataset.url = confirmar.dataset.url.replace(MARCA, cod);
    item.querySelector('.estudio-nombre').textContent = nombre;
    item.querySelector('.estudio-quitar-nombre').textContent = nombre;
    const img = item.querySelector('.estudio-miniatura');
    const icono = item.querySelector('.estudio-icono');
    img.alt = 'Vista de ' + nombre;
    if (IMAGEN.test(nombre)) {
      img.src = item.querySelector('a').href;
      img.hidden = false;
      icono.hidden = true;
    } else {
      img.removeAttribute('src');
      icono.textContent = /\.pdf$/i.test(nombre) ? 'PDF' : 'Archivo';
    }
    lista.appendChild(item);
    actualizarVacia();
  };

  // One row per chosen file: name, progress bar, outcome.
  const filaDeSubida = (archivo) => {
    const fila = document.createElement('li');
    fila.className = 'subida-estudio mb-2';
    const nombre = document.createElement('div');
    nombre.className = 'small text-break';
    nombre.textContent = archivo.name;
    const barra = document.createElement('div');
    barra.className = 'progress';
    barra.setAttribute('role', 'progressbar');
    barra.setAttribute('aria-label', 'Progreso de ' + archivo.name);
    barra.setAttribute('aria-valuemin', '0');
    barra.setAttribute('aria-valuemax', '100');
    barra.setAttribute('aria-valuenow', '0');
    const relleno = document.createElement('div');
    relleno.className = 'progress-bar';
    relleno.style.width = '0%';
    barra.appendChild(relleno);
    const estado = document.createElement('div');
    estado.className = 'small estado-subida';
    estado.textContent = 'En espera…';
    fila.append(nombre, barra, estado);
    subidas.appendChild(fila);
    return {
      fila,
      avance(porcentaje) {
        relleno.style.width = porcentaje + '%';
        barra.setAttribute('aria-valuenow', String(porcentaje));
        estado.textContent = 'Subiendo… ' + porcentaje + ' %';
      },
      terminar(error) {
        barra.hidden = true;
        fila.classList.add(error ? 'con-error' : 'subida-lista');
        estado.className = 'small estado-subida ' + (error ? 'text-danger' : 'text-success');
        estado.setAttribute('role', error ? 'alert' : 'status');
        estado.textContent = error || 'Subido.';
      },
    };
  };

  const subir = (archivo, fila) => new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', seccion.dataset.urlSubir);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.addEventListener('progress', (ev) => {
      if (ev.lengthComputable) fila.avance(Math.min(100, Math.round((ev.loaded / ev.total) * 100)));
    });
    xhr.addEventListener('load', () => {
      const error = mensajeDe(xhr);
      if (!error) agregarEstudio(JSON.parse(xhr.responseText).filename);
      fila.terminar(error);
      resolve();
    });
    xhr.addEventListener('error', () => {
      fila.terminar('No se pudo enviar el archivo. Compruebe la conexión e intente de nuevo.');
      resolve();
    });
    const datos = new FormData();
    datos.append('archivo', archivo, archivo.name);
    fila.avance(0);
    xhr.send(datos);
  });

  // Files go one after another, so the list keeps the order they were chosen.
  let cola = Promise.resolve();
  const encolar = (archivos) => {
    for (const archivo of archivos) {
      const fila = filaDeSubida(archivo);
      if (archivo.size > maximo - MARGEN) {
        fila.terminar('El archivo supera el tamaño máximo de ' + megas + ' MB.');
        continue;
      }
      cola = cola.then(() => subir(archivo, fila));
    }
  };

  document.getElementById('elegir-estudios').addEventListener('click', () => entrada.click());
  entrada.addEventListener('change', () => {
    encolar(Array.from(entrada.files));
    entrada.value = '';
  });

  const conArchivos = (ev) => ev.dataTransfer && Array.from(ev.dataTransfer.types).includes('Files');
  for (const tipo of ['dragenter', 'dragover']) {
    seccion.addEventListener(tipo, (ev) => {
      if (!conArchivos(ev)) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = 'copy';
      zona.classList.add('arrastrando');
    });
  }
  seccion.addEventListener('dragleave', (ev) => {
    if (!seccion.contains(ev.relatedTarget)) zona.classList.remove('arrastrando');
  });
  seccion.addEventListener('drop', (ev) => {
    if (!conArchivos(ev)) return;
    ev.preventDefault();
    zona.classList.remove('arrastrando');
    encolar(Array.from(ev.dataTransfer.files));
  });

  // A picture the browser cannot show (TIFF, say) keeps the icon instead.
  const sinMiniatura = (img) => {
    img.hidden = true;
    const icono = img.parentElement.querySelector('.estudio-icono');
    icono.textContent = 'Imagen';
    icono.hidden = false;
  };
  lista.addEventListener('error', (ev) => {
    const img = ev.target;
    if (img.classList && img.classList.contains('estudio-miniatura') && img.hasAttribute('src')) sinMiniatura(img);
  }, true);
  for (const img of lista.querySelectorAll('.estudio-miniatura:not([hidden])')) {
    if (img.complete && img.naturalWidth === 0) sinMiniatura(img);
  }

  const preguntar = (item, si) => {
    item.querySelector('[data-quitar]').hidden = si;
    item.querySelector('.estudio-confirmar').hidden = !si;
    (si ? item.querySelector('[data-confirmar-quitar]') : item.querySelector('[data-quitar]')).focus();
  };

  const quitar = async (item, boton) => {
    const error = item.querySelector('[data-error]');
    error.textContent = '';
    boton.disabled = true;
    let mensaje = null;
    try {
      const res = await fetch(boton.dataset.url, {
        method: 'POST', headers: { Accept: 'application/json' }, credentials: 'same-origin',
      });
      let datos = {};
      try { datos = await res.json(); } catch (e) { datos = {}; }
      if (!(res.ok && datos.success)) mensaje = datos.message || 'No se pudo quitar el archivo (código ' + res.status + ').';
    } catch (e) {
      mensaje = 'No se pudo quitar el archivo. Compruebe la conexión e intente de nuevo.';
    }
    boton.disabled = false;
    if (mensaje) {
      error.textContent = mensaje;
      preguntar(item, false);
      return;
    }
    const nombre = item.dataset.nombre;
    item.remove();
    actualizarVacia();
    const hecho = document.createElement('li');
    hecho.className = 'small text-success';
    hecho.textContent = '«' + nombre + '» quitado de la consulta.';
    document.getElementById('subidas-estudios').appendChild(hecho);
    document.getElementById('elegir-estudios').focus();
  };

  lista.addEventListener('click', (ev) => {
    const boton = ev.target.closest('button');
    if (!boton) return;
    const item = boton.closest('.estudio');
    if (boton.hasAttribute('data-quitar')) preguntar(item, true);
    else if (boton.hasAttribute('data-cancelar-quitar')) preguntar(item, false);
    else if (boton.hasAttribute('data-confirmar-quitar')) quitar(item, boton);
  });
  lista.addEventListener('keydown', (ev) => {
    const item = ev.target.closest('.estudio');
    if (ev.key === 'Escape' && item && !item.querySelector('.estudio-confirmar').hidden) preguntar(item, false);
  });
})();
