// Markup and script typed into the forms must stay text. As the doctor, the
// desk and the administrator, every text field of the patient, consultation,
// booking, user, clinic and device forms (and the names of uploaded
// studies) gets a payload that would run if it ever became markup: a
// <script>, an attribute break with onerror, a closing </textarea>, a
// javascript: address and template-looking {{...}}. Each payload sets
// window.__xss (watched from before any page script runs) or opens an
// alert; the test then visits every page that shows what was typed and
// fails when anything ran or any dialog opened. The JSON routes are checked
// for their Content-Type and nosniff.
//
// Environment: as the other browser tests (set by scripts/browser_tests).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, iniciarSesion, nuevaPagina, textoDeAlertas } from '../lib/navegador.js';

const base = process.env.ORVALIS_URL;
const cuentas = {
  medico: [process.env.ORVALIS_MEDICO_EMAIL, process.env.ORVALIS_MEDICO_PASSWORD, /\/dashboard$/],
  secretaria: [process.env.ORVALIS_SECRETARIA_EMAIL, process.env.ORVALIS_SECRETARIA_PASSWORD, /\/turnero$/],
  admin: [process.env.ORVALIS_ADMIN_EMAIL, process.env.ORVALIS_ADMIN_PASSWORD, /\/admin\/$/],
};
for (const [rol, [usuario, clave]] of Object.entries(cuentas)) {
  if (!usuario || !clave) throw new Error(`the ${rol} account is not set: run scripts/browser_tests`);
}

const sufijo = String(Date.now() % 100000);

// The payloads, each marked with the field it went into.
const cargaCompleta = (m) =>
  `javascript:window.__xss='${m}:js'//<script>window.__xss='${m}:script'</script>` +
  `"><img src=x onerror="window.__xss='${m}:img'">'><svg onload="window.__xss='${m}:svg'">` +
  `</textarea><img src=x onerror="alert('${m}:alert')">{{x}}{{{y}}}{{> layout}}`;
// For names (at most 200 characters).
const cargaMedia = (m) =>
  `<script>window.__xss='${m}:script'</script>"><img src=x onerror="window.__xss='${m}:img'">` +
  `</textarea>{{x}}{{{y}}}`;
// For fields that take only a few characters.
const cargaCorta = (m) => `"><svg onload=alert('${m}')>`;
const cargaMinima = '"><b>';

function carga(marca, maximo) {
  for (const c of [cargaCompleta(marca), cargaCorta(marca), cargaMinima]) {
    if (!maximo || c.length <= maximo) return c;
  }
  return '<';
}

let browser;
// Everything that ran or opened, with the page it happened on.
const ejecutados = [];
const dialogos = [];
const erroresDePagina = [];

// A signed-in page of `rol`, from a forwarded address of its own (the
// sign-in limit is per client), watching window.__xss and dialogs.
async function entrar(rol, direccion) {
  const [usuario, clave, destino] = cuentas[rol];
  const { page } = await nuevaPagina(browser, {
    direccion,
    errores: erroresDePagina,
    preparar: async (context) => {
      await context.exposeBinding('__avisarXss', ({ page: p }, valor) => {
        ejecutados.push(`${valor} (${p.url()})`);
      });
      await context.addInitScript(() => {
        Object.defineProperty(window, '__xss', {
          configurable: false,
          get() { return undefined; },
          set(v) { window.__avisarXss(String(v)); },
        });
      });
    },
  });
  page.on('dialog', async (d) => {
    // Leaving a form with changes asks first; that question is the page's own.
    if (d.type() === 'beforeunload') return d.accept();
    dialogos.push(`${d.type()} "${d.message()}" (${page.url()})`);
    return d.dismiss();
  });
  await iniciarSesion(page, base, usuario, clave, destino);
  return page;
}

// Fills every visible, editable text field of `form` with a payload marked
// `<prefijo><field id>`, except the ones `valores` gives; dates get a valid
// date and mail addresses an "@". Returns the values typed, by field id.
async function llenar(page, form, prefijo, valores = {}) {
  const escrito = {};
  for (const campo of await page.locator(`${form} input, ${form} textarea`).all()) {
    if (!(await campo.isVisible()) || !(await campo.isEditable())) continue;
    const id = (await campo.getAttribute('id')) || (await campo.getAttribute('name'));
    const tipo = (await campo.getAttribute('type')) || 'text';
    const etiqueta = await campo.evaluate((e) => e.tagName);
    let valor;
    const correo = tipo === 'email' || (await campo.getAttribute('data-correo')) !== null;
    if (id in valores) {
      valor = valores[id];
    } else if (tipo === 'date') {
      valor = '1980-05-17';
    } else if ((await campo.getAttribute('data-fecha')) !== null) {
      valor = '17/05/1980';
    } else if (etiqueta === 'TEXTAREA' || ['text', 'search', 'email', 'tel', 'url'].includes(tipo)) {
      // A mail address needs its "@" to pass the page's own check.
      const maximo = Number(await campo.getAttribute('maxlength')) || 0;
      valor = correo ? carga(prefijo + id, maximo && maximo - 12) + '@ejemplo.com' : carga(prefijo + id, maximo);
    } else {
      continue;
    }
    await campo.fill(valor);
    escrito[id] = valor;
  }
  return escrito;
}

// Loads `url` (or waits for the page now loading) and lets the images fail
// and the page scripts fill the page before the watchers are read.
async function visitar(page, url) {
  if (url) await page.goto(url);
  await page.waitForLoadState('load');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
}

// Sends a form and waits for the page `destino` names; when the page stays
// (its own validation refused something), fails with what it said.
async function enviar(page, boton, destino) {
  try {
    await Promise.all([page.waitForURL(destino, { timeout: 8000 }), page.click(boton)]);
  } catch (e) {
    const avisos = await page.locator('.invalid-feedback:visible, .alert:visible').allTextContents();
    throw new Error(`${boton} did not reach ${destino}: ${avisos.map((a) => a.trim()).join(' | ')}`);
  }
}

const alerta = (page) => textoDeAlertas(page);

// What a JSON route must answer with, whatever its status.
async function comprobarJson(request, metodo, ruta, opciones = {}) {
  const r = await request[metodo](base + ruta, opciones);
  const tipo = r.headers()['content-type'] || '';
  assert.match(tipo, /^application\/json/, `${metodo} ${ruta}: Content-Type ${tipo} (${r.status()})`);
  assert.equal(r.headers()['x-content-type-options'], 'nosniff', `${metodo} ${ruta}: nosniff`);
  JSON.parse(await r.text());
  return r;
}

const enc = encodeURIComponent;

before(async () => {
  browser = await abrirNavegador();
});

after(async () => {
  if (browser) await browser.close();
});

test('lo escrito en cada formulario de cada rol se muestra como texto', { timeout: 240000 }, async (t) => {
  let medico;
  let nombre;
  let consulta;
  let token;

  await t.test('el médico: pacientes, consultas y nombres de estudios', async () => {
    medico = await entrar('medico', '192.0.2.41');
    await visitar(medico, base + '/pacientes/nuevo');
    const nombreBase = `Paciente ${sufijo} ` + cargaMedia('paciente-nombre');
    await llenar(medico, '#form-paciente', 'paciente-', { 'campo-nombre': nombreBase });
    nombre = await medico.inputValue('#campo-nombre');
    await enviar(medico, '#form-paciente button[type=submit]', /\/pacientes$/);
    assert.match(await alerta(medico), /Paciente registrado exitosamente/);
    await visitar(medico);
    const enlace = medico.locator('#filas-pacientes a', { hasText: `Paciente ${sufijo}` });
    assert.equal(await enlace.textContent(), nombre);

    // A name the server refuses (too long; sent past the page's own check)
    // brings the form back as typed.
    await visitar(medico, base + '/pacientes/nuevo');
    const largo = nombre + ' ' + 'x'.repeat(200);
    await llenar(medico, '#form-paciente', 'paciente-rechazado-', { 'campo-nombre': largo });
    await Promise.all([medico.waitForEvent('load'), medico.evaluate(() => document.getElementById('form-paciente').submit())]);
    await visitar(medico);
    assert.match(await alerta(medico), /200 caracteres/);
    assert.equal(await medico.inputValue('#campo-nombre'), largo);

    // The list's search, the patient, the edit form.
    await visitar(medico, base + '/pacientes');
    await medico.fill('#buscar-paciente', `Paciente ${sufijo}`);
    await medico.waitForFunction(() => document.getElementById('lista-pacientes').dataset.listo);
    await visitar(medico);
    await visitar(medico, base + '/paciente/' + enc(nombre));
    assert.equal(await medico.locator('#nombre-paciente').textContent(), nombre);
    await visitar(medico, base + '/pacientes/' + enc(nombre) + '/editar');
    assert.equal(await medico.inputValue('#campo-nombre'), nombre);

    // Two consultations, every field a payload.
    for (const vez of [1, 2]) {
      await visitar(medico, base + '/consulta/nueva?paciente=' + enc(nombre));
      await llenar(medico, 'form:has(button:has-text("Guardar consulta"))', `consulta${vez}-`, {
        'campo-nombre': nombre,
      });
      await enviar(medico, 'button:has-text("Guardar consulta")', /\/paciente\//);
      assert.match(await alerta(medico), /Consulta creada exitosamente/);
      await visitar(medico);
    }
    await Promise.all([
      medico.waitForURL(/\/consulta\/\d+$/),
      medico.locator('#tabla-consultas a:has-text("Ver")').last().click(),
    ]);
    consulta = medico.url();
    await visitar(medico);
    const id = /\/consulta\/(\d+)$/.exec(consulta)[1];
    await visitar(medico, consulta + '/editar');
    await visitar(medico, base + '/comparar/' + id);

    // Study names: an accepted one and a refused one.
    await visitar(medico, consulta);
    const [selector] = await Promise.all([medico.waitForEvent('filechooser'), medico.click('#elegir-estudios')]);
    await selector.setFiles([
      { name: `"><img src=x onerror="window.__xss='estudio'">.png`, mimeType: 'image/png', buffer: Buffer.from('x') },
      { name: `<img src=x onerror="alert('estudio-rechazado')">.exe`, mimeType: 'application/octet-stream', buffer: Buffer.from('x') },
    ]);
    await medico.waitForFunction(() => document.querySelectorAll('#lista-estudios .estudio').length === 1);
    await medico.waitForFunction(() => document.querySelectorAll('#subidas-estudios > *').length === 2);
    await visitar(medico);
    await visitar(medico, consulta);
    await visitar(medico, base + '/dashboard');
  });

  await t.test('la recepción: un turno con cada campo una carga, la agenda y la pantalla', async () => {
    const desk = await entrar('secretaria', '192.0.2.42');
    await desk.locator('#dia .columna-medico').first().waitFor();
    await desk.evaluate(() => document.activeElement && document.activeElement.blur());
    await desk.keyboard.press('p');
    await desk.waitForFunction(() => document.getElementById('campo-hora').value !== '');
    await desk.keyboard.press('Escape');
    await llenar(desk, '#form-turno', 'turno-', {
      // Today, whatever the next free slot was: late in the day it is
      // tomorrow's, and the screen below shows today's appointments.
      'campo-fecha': await desk.evaluate(() => new Date().toLocaleDateString('sv')),
      // The day's last slot: the desk test that follows works from the first.
      'campo-hora': '20:00',
    });
    await Promise.all([desk.waitForEvent('load'), desk.locator('#btn-guardar').click()]);
    assert.match(await alerta(desk), /Turno creado exitosamente/);
    await visitar(desk);
    await desk.locator('#dia li.turno').first().waitFor();
    // The doctor's patient in the desk's suggestions.
    await desk.fill('#campo-paciente', `Paciente ${sufijo}`);
    await desk.locator('#sugerencias-paciente li').first().waitFor();
    await visitar(desk);
    await visitar(desk, base + '/tv');
    await desk.waitForFunction(() => document.body.textContent.includes('turno-campo-paciente') ||
      document.body.textContent.includes('Paciente'));
    await visitar(desk);

    const hoy = await desk.evaluate(() => new Date().toLocaleDateString('sv'));
    for (const ruta of [
      `/api/turnero/dia?fecha=${hoy}`,
      `/api/turnero/disponibilidad?fecha=${hoy}&hora=10:00`,
      `/api/turnos/slots_disponibles?fecha=${hoy}`,
      `/api/turnero/pacientes/buscar?q=${enc('Paciente ' + sufijo)}`,
      `/api/turnero/paciente/${enc(nombre)}`,
      '/api/turnero/proximo_libre',
      '/api/estado',
    ]) {
      await comprobarJson(desk.context().request, 'get', ruta);
    }
    await comprobarJson(desk.context().request, 'post', '/turnero/999999999/estado', { form: { estado: 'x' } });
  });

  await t.test('la administración: usuarios, clínicas, médicos de una clínica y dispositivos', async () => {
    const admin = await entrar('admin', '192.0.2.43');
    // The device in the clinic "default", which the device test already uses:
    // one in another clinic would give that clinic a database, which the
    // backup test's sweep would then upload without credentials.
    await visitar(admin, base + '/admin/rpis');
    await llenar(admin, '#form-crear-rpi', 'rpi-', { 'crear-vpn': '' });
    await admin.selectOption('#crear-clinica', 'default');
    await Promise.all([admin.waitForURL(/\/admin\/rpis$/), admin.click('#form-crear-rpi button[type=submit]')]);
    assert.match(await alerta(admin), /registrado correctamente/);
    await visitar(admin);
    token = /\/tv\/([A-Za-z0-9_-]+)$/.exec(await admin.inputValue('#url-tv'))[1];
    await admin.locator('tr[data-rpi]', { hasText: 'rpi-crear-nombre' }).locator('[data-accion="editar"]').click();
    await admin.locator('#form-editar-rpi').waitFor({ state: 'visible' });
    await llenar(admin, '#form-editar-rpi', 'rpi-editado-', {
      'editar-token': await admin.inputValue('#editar-token'),
      'editar-vpn': '',
    });
    await Promise.all([admin.waitForURL(/\/admin\/rpis$/), admin.click('#form-editar-rpi button[type=submit]')]);
    await visitar(admin);
    await visitar(admin, base + '/admin/');
    await llenar(admin, '#form-crear-usuario', 'usuario-', {
      'nuevo-username': `xss${sufijo}@demo.orvalis.test`,
    });
    await admin.fill('#nuevo-password', 'Clave-Segura-9');
    await admin.selectOption('#nuevo-role', 'medico');
    await Promise.all([admin.waitForURL(/\/admin\/$/), admin.click('#form-crear-usuario button[type=submit]')]);
    await visitar(admin);
    assert.match(await alerta(admin), /creado/i);

    await llenar(admin, '#form-crear-clinica', 'clinica-');
    await Promise.all([admin.waitForURL(/\/admin\/$/), admin.click('#form-crear-clinica button[type=submit]')]);
    assert.match(await alerta(admin), /Clínica creada exitosamente/);
    await visitar(admin);
    const fila = admin.locator('#tabla-clinicas tr', { hasText: 'clinica-nueva-clinica' });
    await Promise.all([admin.waitForURL(/\/admin\/clinicas\//), fila.locator('a', { hasText: 'Abrir' }).click()]);
    await visitar(admin);
    const clinica = admin.url();
    await llenar(admin, '#form-editar-clinica', 'clinica-editada-', {
      'clinica-nombre': await admin.inputValue('#clinica-nombre'),
    });
    await Promise.all([admin.waitForURL(/\/admin\/clinicas\//), admin.click('#form-editar-clinica button[type=submit]')]);
    await visitar(admin);
    await llenar(admin, '#form-nuevo-doctor', 'doctor-', {
      'doctor-username': `doctor${sufijo}@demo.orvalis.test`,
    });
    await admin.fill('#doctor-password', 'Clave-Segura-8');
    await Promise.all([admin.waitForURL(/\/admin\/clinicas\//), admin.click('#form-nuevo-doctor button[type=submit]')]);
    await visitar(admin);
    await visitar(admin, clinica);
    // The clinic switcher lists the new clinic.
    await visitar(admin, base + '/admin/');

    await visitar(admin, base + '/admin/backups');
    await visitar(admin, base + '/tv/' + token);

    const request = admin.context().request;
    await comprobarJson(request, 'get', '/admin/updates/check');
    await comprobarJson(request, 'get', '/api/estado/' + token);
    await comprobarJson(request, 'get', '/api/estado/no-existe');
    await comprobarJson(request, 'post', '/admin/api/rpi/join_vpn', { data: 'no es JSON', headers: { 'Content-Type': 'application/json' } });
    await comprobarJson(request, 'post', '/admin/api/rpi/join_vpn', { data: { token, pubkey: 'x' } });
  });

  await t.test('las rutas JSON del médico', async () => {
    const request = medico.context().request;
    await comprobarJson(request, 'get', '/api/pacientes/buscar?q=' + enc(cargaCompleta('q')));
    await comprobarJson(request, 'get', '/api/pacientes/datos/' + enc(nombre));
    await comprobarJson(request, 'get', '/api/pacientes/datos/nadie-' + sufijo);
    await comprobarJson(request, 'post', '/consulta/999999999/eliminar');
    await comprobarJson(request, 'post', consulta.replace(base, '') + '/estudios/subir', { multipart: { nada: 'x' } });
  });

  assert.deepEqual(ejecutados, [], 'injected script ran');
  assert.deepEqual(dialogos, [], 'a dialog opened');
  assert.deepEqual(erroresDePagina, [], 'script errors on the pages');
});
