// The pages as a newcomer meets them: a patient and a consultation
// registered with the keyboard alone, our own Spanish messages at the field,
// dates as dd/mm/aaaa in an English browser, the warning before a name that
// already exists, search that ignores accents and case, a flash shown
// exactly once, a 390 px phone (the doctor's, the desk's and the
// administrator's pages), and the patient's consultation table at 1366 and
// 1024 px.
//
// Environment: as medico_flujo.test.js (set by scripts/browser_tests).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { abrirNavegador, carpetaDeFotos, entorno, iniciarSesion, nuevaPagina } from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD');
const shots = carpetaDeFotos();

// Names of this file's own, apart from the other tests' patients.
const PACIENTE = 'Ramón Núñez Güemes';
const CASI_IGUAL = 'ramon nunez guemes';

let browser;
let page;
let erroresDePagina;

before(async () => {
  browser = await abrirNavegador();
  // An English browser: dates must still read dd/mm/aaaa.
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, {
    direccion: '192.0.2.31', viewport: { width: 1366, height: 768 }, locale: 'en-US',
  }));
});

after(async () => {
  if (browser) await browser.close();
});

const foco = () => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));
const alertas = async () => (await page.locator('main .alert').allTextContents()).map((t) => t.trim());
const foto = (nombre) => page.screenshot({ path: path.join(shots, 'formularios-' + nombre + '.png'), fullPage: true });

test('formularios, mensajes y pantallas', async (t) => {
  await t.test('inicia sesión con el teclado', async () => {
    await page.goto(base + '/iniciosesion');
    assert.equal(await foco(), 'username');
    await page.keyboard.type(email);
    await page.keyboard.press('Tab');
    await page.keyboard.type(password);
    await Promise.all([page.waitForURL(/\/dashboard$/), page.keyboard.press('Enter')]);
    // The menu marks where the doctor is; its texts keep a 4.5:1 contrast.
    assert.equal(await page.locator('nav [aria-current="page"]').textContent(), 'Pacientes');
    const contraste = await page.evaluate(() => {
      const rgb = (c) => c.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const fondo = rgb(getComputedStyle(document.querySelector('nav.navbar')).backgroundColor);
      return Array.from(document.querySelectorAll('nav.navbar .nav-link, nav.navbar .navbar-text')).map((el) => {
        const [r, g, b, a = 1] = rgb(getComputedStyle(el).color);
        const color = [r, g, b].map((v, i) => v * a + fondo[i] * (1 - a));
        const [l1, l2] = [lum(color), lum(fondo)].sort((x, y) => y - x);
        return { texto: el.textContent.trim(), razon: (l1 + 0.05) / (l2 + 0.05) };
      });
    });
    assert.ok(contraste.length > 0);
    for (const c of contraste) assert.ok(c.razon >= 4.5, c.texto + ': ' + c.razon.toFixed(2));
  });

  await t.test('el salto al contenido es lo primero del teclado', async () => {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Saltar al contenido');
    await page.keyboard.press('Enter');
    assert.equal(await foco(), 'contenido');
  });

  await t.test('registra un paciente solo con el teclado', async () => {
    await page.goto(base + '/pacientes/nuevo');
    assert.equal(await foco(), 'campo-nombre');
    await page.keyboard.type(PACIENTE);
    await page.keyboard.press('Tab');
    assert.equal(await foco(), 'campo-fecha_nac');
    await page.keyboard.type('17/05/1980');
    // Ctrl+Enter saves from any field.
    await Promise.all([page.waitForURL(/\/pacientes$/), page.keyboard.press('Control+Enter')]);
    // The flash shows once, on this page only.
    assert.deepEqual((await alertas()).filter((a) => /Paciente registrado exitosamente/.test(a)).length, 1);
    await page.reload();
    assert.equal((await alertas()).filter((a) => /Paciente registrado/.test(a)).length, 0);
    await page.goto(base + '/paciente/' + encodeURIComponent(PACIENTE));
    // Stored as the server reads dates, shown as dd/mm/aaaa.
    assert.match(await page.textContent('main'), /17\/05\/1980/);
  });

  await t.test('la búsqueda encuentra lo que se escribe sin acentos ni mayúsculas', async () => {
    for (const nombre of ['María Pérez Lagos', 'José Muñoz Ibarra', 'Inés Nuñez Oca']) {
      await page.goto(base + '/pacientes/nuevo');
      await page.fill('#campo-nombre', nombre);
      await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button:has-text("Guardar")')]);
    }
    const casos = [
      ['perez lagos', ['María Pérez Lagos']],
      ['PÉREZ LAGOS', ['María Pérez Lagos']],
      ['munoz ibarra', ['José Muñoz Ibarra']],
      ['jose muñoz', ['José Muñoz Ibarra']],
      ['nuñez oca', ['Inés Nuñez Oca']],
      ['INES NUNEZ', ['Inés Nuñez Oca']],
    ];
    for (const [escrito, esperados] of casos) {
      await page.fill('#buscar-paciente', escrito);
      await page.waitForFunction((esperados) => {
        const nombres = Array.from(document.querySelectorAll('#filas-pacientes tr td:first-child a')).map((a) => a.textContent);
        return nombres.length === esperados.length && esperados.every((n) => nombres.includes(n));
      }, esperados);
    }
  });

  await t.test('registra una consulta solo con el teclado', async () => {
    await page.goto(base + '/consulta/nueva?paciente=' + encodeURIComponent(PACIENTE));
    // The patient is chosen: the cursor waits at the reason.
    assert.equal(await foco(), 'campo-motivo');
    await page.keyboard.type('Control anual');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Sin novedades');
    await Promise.all([page.waitForURL(/\/paciente\//), page.keyboard.press('Control+Enter')]);
    assert.equal((await alertas()).filter((a) => /Consulta creada exitosamente/.test(a)).length, 1);
    assert.match(await page.locator('#tabla-consultas').textContent(), /Control anual/);
  });

  await t.test('el índice de secciones lleva el cursor y la barra de guardar no tapa el campo', async () => {
    await page.goto(base + '/consulta/nueva');
    assert.equal(await foco(), 'campo-nombre');
    await page.click('#indice-secciones a:has-text("Diagnóstico y tratamiento")');
    assert.equal(await foco(), 'campo-diagnostico');
    for (const id of ['campo-evolucion', 'campo-exploracion_fisica', 'campo-num_afiliado']) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.focus('#' + id);
      const tapado = await page.evaluate((id) => {
        const campo = document.getElementById(id).getBoundingClientRect();
        const barra = document.querySelector('.barra-guardar').getBoundingClientRect();
        return campo.bottom > barra.top && campo.top < barra.bottom;
      }, id);
      assert.equal(tapado, false, id + ' under the save bar');
    }
  });

  await t.test('valida en castellano junto al campo', async () => {
    await page.goto(base + '/pacientes/nuevo');
    assert.equal(await page.evaluate(() => document.getElementById('form-paciente').noValidate), true);
    const casos = [
      { campo: 'nombre', valor: '   ', mensaje: /Escriba el nombre del paciente/ },
      { campo: 'fecha_nac', valor: '12/21/1980', mensaje: /dd\/mm\/aaaa.*¿quiso decir 21\/12\/1980\?/ },
      { campo: 'fecha_nac', valor: '31/02/1980', mensaje: /Fecha no válida/ },
      { campo: 'fecha_nac', valor: '01/01/' + (new Date().getFullYear() + 1), mensaje: /no puede ser posterior a hoy/ },
      { campo: 'email', valor: 'juan.gmail.com', mensaje: /Falta la «@»/ },
    ];
    for (const c of casos) {
      await page.fill('#campo-nombre', c.campo === 'nombre' ? c.valor : 'Prueba Validación');
      await page.fill('#campo-fecha_nac', c.campo === 'fecha_nac' ? c.valor : '');
      await page.fill('#campo-email', c.campo === 'email' ? c.valor : '');
      await page.click('button:has-text("Guardar")');
      const campo = page.locator('#campo-' + c.campo);
      await page.locator('#campo-' + c.campo + '.is-invalid').waitFor();
      const aviso = await page.evaluate((id) => {
        const el = document.getElementById(id);
        return el.getAttribute('aria-describedby').split(' ').map((d) => document.getElementById(d))
          .filter((d) => d && d.offsetParent !== null).map((d) => d.textContent).join(' ');
      }, 'campo-' + c.campo);
      assert.match(aviso, c.mensaje, c.campo + ' = ' + c.valor);
      assert.equal(await foco(), 'campo-' + c.campo);
      assert.match(page.url(), /\/pacientes\/nuevo$/, 'nothing was sent');
      await campo.fill('');
    }
    await foto('validacion');
  });

  await t.test('avisa antes de registrar o renombrar sobre un nombre que ya existe', async () => {
    await page.goto(base + '/pacientes/nuevo');
    await page.fill('#campo-nombre', CASI_IGUAL);
    await page.click('button:has-text("Guardar")');
    const aviso = page.locator('#aviso-homonimo');
    await aviso.waitFor({ state: 'visible' });
    assert.match(await aviso.textContent(), /Ya existe un paciente con este nombre/);
    assert.match(await aviso.textContent(), /mayúsculas o acentos/);
    assert.equal(await aviso.locator('a').getAttribute('href'), '/paciente/' + encodeURIComponent(PACIENTE));
    assert.match(page.url(), /\/pacientes\/nuevo$/, 'sent before confirming');
    await foto('homonimo');
    // "Corregir el nombre" goes back to the field, nothing sent.
    await page.click('button:has-text("Corregir el nombre")');
    assert.equal(await foco(), 'campo-nombre');
    assert.equal(await aviso.isVisible(), false);
    // Confirmed: registered as another patient, as the doctor chose.
    await page.click('button:has-text("Guardar")');
    await aviso.waitFor({ state: 'visible' });
    await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button:has-text("Registrar igual")')]);
    assert.match((await alertas()).join(' '), /Paciente registrado exitosamente/);

    // A patient whose record has no personal data: nothing is said to be filled.
    await page.goto(base + '/consulta/nueva?paciente=' + encodeURIComponent(CASI_IGUAL));
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('#aviso-datos').isVisible(), false);

    // Renaming onto the existing name merges the histories: said first.
    await page.goto(base + '/pacientes/' + encodeURIComponent(CASI_IGUAL) + '/editar');
    await page.fill('#campo-nombre', PACIENTE);
    await page.click('button:has-text("Guardar")');
    await aviso.waitFor({ state: 'visible' });
    assert.match(await aviso.textContent(), /quedan unidas en una sola/);
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Unir historias")')]);
    assert.match((await alertas()).join(' '), /Paciente actualizado exitosamente/);
    assert.equal(await page.locator('#nombre-paciente').textContent(), PACIENTE);
  });

  await t.test('un rechazo repetido se muestra una sola vez', async () => {
    for (let i = 0; i < 3; ++i) {
      const r = await page.goto(base + '/admin/');
      assert.equal(r.status(), 403);
    }
    await page.goto(base + '/dashboard');
    const avisos = await alertas();
    assert.equal(avisos.filter((a) => /No tiene permisos|solo para administradores/.test(a)).length, 1, avisos.join(' | '));
    await page.goto(base + '/dashboard');
    assert.equal((await alertas()).length, 0);
  });

  await t.test('la página no encontrada conserva el menú', async () => {
    const r = await page.goto(base + '/no-existe');
    assert.equal(r.status(), 404);
    assert.ok(await page.locator('nav a:has-text("Pacientes")').count() > 0);
    assert.ok(await page.locator('text=Cerrar sesión').count() > 0);
  });

  await t.test('el turnero muestra y lee las fechas como dd/mm/aaaa', async () => {
    await page.goto(base + '/turnero');
    const dia = await page.evaluate(() => {
      const el = document.getElementById('fecha-dia');
      return { texto: Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').get.call(el), tipo: el.type };
    });
    assert.equal(dia.tipo, 'text');
    assert.match(dia.texto, /^\d{2}\/\d{2}\/\d{4}$/);
    await page.fill('#campo-fecha', '12/31/2030');
    await page.press('#campo-fecha', 'Tab');
    await page.locator('#campo-fecha.is-invalid').waitFor();
    assert.match(await page.locator('#error-fecha').textContent(), /¿quiso decir 31\/12\/2030\?/);
    // Sending points at each field in Spanish, and sends nothing.
    await page.fill('#campo-paciente', 'Prueba Turno');
    await page.fill('#campo-email', 'prueba.turno.com');
    await page.click('#btn-guardar');
    await page.locator('#campo-email.is-invalid').waitFor();
    assert.match(await page.locator('#error-email').textContent(), /Falta la «@»/);
    assert.match(await page.locator('#error-fecha').textContent(), /¿quiso decir 31\/12\/2030\?/);
    assert.match(page.url(), /\/turnero/);
    await page.fill('#campo-email', '');
    // The calendar picks a date with the keyboard.
    await page.focus('#campo-fecha');
    await page.fill('#campo-fecha', '10/03/2031');
    await page.keyboard.press('Alt+ArrowDown');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#campo-fecha'), '11/03/2031');
    assert.equal(await page.evaluate(() => document.getElementById('campo-fecha').value), '2031-03-11');
    assert.equal(await page.locator('#campo-fecha.is-invalid').count(), 0);
    await foto('turnero-fecha');
  });

  await t.test('la tabla de consultas de la ficha entra a 1366 y 1024 px', async () => {
    for (const width of [1366, 1024]) {
      await page.setViewportSize({ width, height: 768 });
      await page.goto(base + '/paciente/' + encodeURIComponent(PACIENTE));
      const medidas = await page.evaluate(() => {
        const tabla = document.getElementById('tabla-consultas');
        return { tabla: tabla.scrollWidth, caja: tabla.parentElement.clientWidth, pagina: document.documentElement.scrollWidth };
      });
      assert.ok(medidas.tabla <= medidas.caja, width + ' px: ' + JSON.stringify(medidas));
      assert.ok(medidas.pagina <= width, width + ' px: ' + JSON.stringify(medidas));
      // Eliminar stands apart from Ver/Editar.
      assert.equal(await page.locator('#tabla-consultas .btn-group button:has-text("Eliminar")').count(), 0);
    }
  });

  await t.test('en un teléfono de 390 px el menú se pliega y las acciones quedan a la vista', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const paginas = [
      ['/dashboard', ['Nueva consulta', 'Nuevo paciente']],
      ['/pacientes', ['Nuevo paciente']],
      ['/pacientes/nuevo', ['Guardar']],
      ['/paciente/' + encodeURIComponent(PACIENTE), ['Nueva consulta', 'Editar datos']],
      ['/consulta/nueva', ['Guardar consulta']],
      ['/turnero', ['Reservar turno']],
    ];
    for (const [ruta, botones] of paginas) {
      await page.goto(base + ruta);
      assert.equal(await page.locator('.navbar-toggler').isVisible(), true, ruta);
      assert.equal(await page.locator('#nav-principal').isVisible(), false, ruta);
      const ancho = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(ancho <= 390, ruta + ': page is ' + ancho + ' px wide');
      for (const texto of botones) {
        const boton = page.locator('main').locator(`a:text-is("${texto}"), button:text-is("${texto}")`).first();
        await boton.scrollIntoViewIfNeeded();
        const caja = await boton.boundingBox();
        assert.ok(caja && caja.x >= 0 && caja.x + caja.width <= 390, ruta + ': ' + texto + ' ' + JSON.stringify(caja));
      }
      await page.screenshot({ path: path.join(shots, 'telefono' + ruta.replace(/[^a-z]+/gi, '-') + '.png') });
    }
    await page.click('.navbar-toggler');
    await page.locator('#nav-principal').waitFor({ state: 'visible' });
  });

  await t.test('las páginas de administración también caben en 390 px', async () => {
    const { context: admin, page: p } = await nuevaPagina(browser, {
      direccion: '192.0.2.32', viewport: { width: 390, height: 844 }, locale: 'en-US', errores: erroresDePagina,
    });
    await iniciarSesion(p, base, process.env.ORVALIS_ADMIN_EMAIL, process.env.ORVALIS_ADMIN_PASSWORD, /\/admin\/?$/);
    for (const ruta of ['/admin/', '/admin/rpis', '/admin/backups']) {
      await p.goto(base + ruta);
      assert.equal(await p.locator('#nav-principal').isVisible(), false, ruta);
      const ancho = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(ancho <= 390, ruta + ': page is ' + ancho + ' px wide');
      await p.screenshot({ path: path.join(shots, 'telefono' + ruta.replace(/[^a-z]+/gi, '-') + '.png') });
    }
    await admin.close();
  });

  assert.deepEqual(erroresDePagina, []);
});
