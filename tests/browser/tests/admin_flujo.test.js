// The administrator's work in a real browser: sign in as the demo
// administrator, create a doctor and a receptionist assigned to him (the
// form's fields follow the role), disable and re-enable the receptionist,
// create a clinic and open its page, and see the update notice, which the
// central server started with a newer --latest-version makes appear.
//
// Environment (set by scripts/browser_tests):
//   ORVALIS_URL              the web server
//   ORVALIS_ADMIN_EMAIL      the demo administrator's account
//   ORVALIS_ADMIN_PASSWORD   and its password
//   ORVALIS_LATEST_VERSION   the version the central server publishes
//   ORVALIS_CHROMIUM, ORVALIS_SCREENSHOTS as for the doctor's test
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, camara, entorno, iniciarSesion, nuevaPagina, textoDeAlertas } from '../lib/navegador.js';

const [base, email, password, publicada] = entorno(
  'ORVALIS_URL', 'ORVALIS_ADMIN_EMAIL', 'ORVALIS_ADMIN_PASSWORD', 'ORVALIS_LATEST_VERSION');

const sufijo = Date.now().toString(36);
const DOCTOR = `dr.nuevo.${sufijo}@demo.orvalis.test`;
const SECRETARIA = `recepcion.${sufijo}@demo.orvalis.test`;
const CLINICA = `Clínica "Sur" & <Norte> ${sufijo}`;

let browser;
let page;
let erroresDePagina;
const foto = camara(() => page, 'admin-');
const alerta = () => textoDeAlertas(page, '.alert:not(#aviso-actualizacion)');

function fila(usuario) {
  return page.locator('#tabla-usuarios tr', { has: page.locator('td', { hasText: usuario }) });
}

before(async () => {
  browser = await abrirNavegador();
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.41' }));
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  if (browser) await browser.close();
});

test('el administrador gestiona usuarios y clínicas', async (t) => {
  await t.test('inicia sesión, llega al panel y ve el aviso de actualización', async () => {
    await iniciarSesion(page, base, email, password, /\/admin\/$/);
    assert.equal(await page.locator('h1').first().textContent(), 'Administración');
    const aviso = page.locator('#aviso-actualizacion');
    await aviso.waitFor({ state: 'visible' });
    assert.equal(await aviso.locator('.version-nueva').textContent(), publicada);
    assert.match(await aviso.locator('.enlace-descarga').getAttribute('href'), /^https:\/\//);
    await page.locator('#grafico svg[role=img]').waitFor();
    await foto('panel');
  });

  await t.test('el formulario muestra los campos del rol elegido', async () => {
    await page.selectOption('#nuevo-role', 'medico');
    assert.ok(await page.locator('#nuevo-consultorio').isVisible());
    assert.ok(!(await page.locator('#nuevo-medico-asignado').isVisible()));
    await page.selectOption('#nuevo-role', 'secretaria');
    assert.ok(!(await page.locator('#nuevo-consultorio').isVisible()));
    assert.ok(await page.locator('#nuevo-medico-asignado').isVisible());
    await page.selectOption('#nuevo-role', 'admin');
    assert.ok(!(await page.locator('#nuevo-consultorio').isVisible()));
    assert.ok(!(await page.locator('#nuevo-medico-asignado').isVisible()));
    // Our own message for an empty required field, and nothing sent.
    await page.click('#form-crear-usuario button[type=submit]');
    assert.ok(await page.locator('#nuevo-username.is-invalid').isVisible());
    assert.match(await page.locator('#nuevo-username ~ .invalid-feedback').textContent(), /Escriba el usuario/);
    assert.match(page.url(), /\/admin\/$/);
  });

  await t.test('crea un médico', async () => {
    await page.fill('#nuevo-username', DOCTOR);
    await page.fill('#nuevo-password', 'Clave-Segura-1');
    await page.selectOption('#nuevo-role', 'medico');
    await page.fill('#nuevo-notas', 'Dr. Nuevo Ruiz');
    await page.fill('#nuevo-consultorio', 'Consultorio 7');
    await Promise.all([page.waitForURL(/\/admin\/$/), page.click('#form-crear-usuario button[type=submit]')]);
    assert.match(await alerta(), new RegExp('Usuario ' + DOCTOR.replace(/\./g, '\\.') + ' creado correctamente'));
    const f = fila(DOCTOR);
    assert.match(await f.textContent(), /Médico/);
    assert.match(await f.textContent(), /Consultorio 7/);
    await foto('medico-creado');
  });

  await t.test('crea una secretaria asignada a ese médico', async () => {
    await page.fill('#nuevo-username', SECRETARIA);
    await page.fill('#nuevo-password', 'Clave-Segura-2');
    await page.selectOption('#nuevo-role', 'secretaria');
    await page.fill('#nuevo-notas', 'Recepción Sur');
    await page.selectOption('#nuevo-medico-asignado', { label: 'Dr. Nuevo Ruiz' });
    await Promise.all([page.waitForURL(/\/admin\/$/), page.click('#form-crear-usuario button[type=submit]')]);
    assert.match(await alerta(), /creado correctamente/);
    const f = fila(SECRETARIA);
    assert.match(await f.textContent(), /Secretaria/);
    assert.match(await f.textContent(), new RegExp(DOCTOR.replace(/\./g, '\\.')));
    assert.match(await f.textContent(), /Activo/);
  });

  await t.test('desactiva y vuelve a activar a la secretaria', async () => {
    await Promise.all([page.waitForURL(/\/admin\/$/), fila(SECRETARIA).locator('.boton-toggle').click()]);
    assert.match(await alerta(), /Usuario desactivado/);
    assert.match(await fila(SECRETARIA).textContent(), /Inactivo/);
    assert.equal(await fila(SECRETARIA).locator('.boton-toggle').textContent(), 'Activar');
    await foto('secretaria-desactivada');
    await Promise.all([page.waitForURL(/\/admin\/$/), fila(SECRETARIA).locator('.boton-toggle').click()]);
    assert.match(await alerta(), /Usuario activado/);
    assert.match(await fila(SECRETARIA).textContent(), /Activo/);
  });

  await t.test('crea una clínica y abre su página', async () => {
    await page.fill('#nueva-clinica', CLINICA);
    await Promise.all([page.waitForURL(/\/admin\/$/), page.click('#form-crear-clinica button[type=submit]')]);
    assert.match(await alerta(), /Clínica creada exitosamente/);
    const filaClinica = page.locator('#tabla-clinicas tr', { hasText: sufijo });
    assert.equal(await filaClinica.locator('td').first().textContent(), CLINICA);
    await Promise.all([page.waitForURL(/\/admin\/clinicas\/clnica_sur__norte_/), filaClinica.locator('a', { hasText: 'Abrir' }).click()]);
    assert.equal(await page.locator('#nombre-clinica').textContent(), CLINICA);
    assert.equal(await page.inputValue('#clinica-nombre'), CLINICA);
    await page.locator('#aviso-actualizacion').waitFor({ state: 'visible' });
    await foto('clinica');
    await page.fill('#clinica-telefono', '011 4000-1234');
    await Promise.all([page.waitForURL(/\/admin\/clinicas\//), page.click('#form-editar-clinica button[type=submit]')]);
    assert.match(await alerta(), /Configuración de clínica actualizada/);
    assert.equal(await page.inputValue('#clinica-telefono'), '011 4000-1234');
  });

  await t.test('el panel se usa en un teléfono', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(base + '/admin/');
    // Every card fits the screen; wide tables scroll inside their card.
    const fuera = await page.evaluate(() => [...document.querySelectorAll('main .card')]
      .filter((c) => c.getBoundingClientRect().right > window.innerWidth + 1).length);
    assert.equal(fuera, 0, 'cards wider than the phone');
    await foto('telefono');
    await page.setViewportSize({ width: 1024, height: 768 });
  });

  await t.test('sin errores de script', async () => {
    assert.deepEqual(erroresDePagina, []);
  });
});
