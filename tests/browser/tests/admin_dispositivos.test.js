// Display devices in a real browser: the administrator registers a device,
// sees its display address once, a second browser (the device: no session)
// opens its token, the administrator deletes the device and the token is
// refused. Runs against the servers that scripts/browser_tests starts, and
// keeps a screenshot of every page it sees.
//
// Environment (set by scripts/browser_tests):
//   ORVALIS_URL              the web server, e.g. http://127.0.0.1:40123
//   ORVALIS_ADMIN_EMAIL      the demo administrator's account
//   ORVALIS_ADMIN_PASSWORD   and its password
//   ORVALIS_CHROMIUM         the browser to drive (Debian's chromium)
//   ORVALIS_SCREENSHOTS      folder for the screenshots
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  abrirNavegador, camara, carpetaDeFotos, entorno, iniciarSesion, nuevaPagina, textoDeAlertas,
} from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_ADMIN_EMAIL', 'ORVALIS_ADMIN_PASSWORD');
const shots = carpetaDeFotos();

// A name that must never be read as markup.
const NOMBRE = 'Sala "Norte" <1> & Ñ';

let browser;
let page;
let device;
let erroresDePagina;
const foto = camara(() => page, 'dispositivos-');
const alerta = () => textoDeAlertas(page);

// What the device's own browser gets for its token. The display page
// (/tv/<token>) answers 403 for a token it does not know; while that page
// is not part of the server yet (it answers 404 then), the enrolment
// endpoint, the token route a device calls without a session, stands in:
// it answers 403 "Invalid token" for a token no device has.
async function tokenAceptado(token) {
  const tv = await device.request.get(base + '/tv/' + encodeURIComponent(token));
  if (tv.status() !== 404) return { ruta: 'tv', aceptado: tv.status() === 200, status: tv.status() };
  const r = await device.request.post(base + '/admin/api/rpi/join_vpn', {
    data: { token, pubkey: 'AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=' },
  });
  return { ruta: 'join_vpn', aceptado: r.status() !== 403, status: r.status() };
}

before(async () => {
  browser = await abrirNavegador();
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.42' }));
  // The device: a context of its own, without the administrator's cookies.
  device = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
});

after(async () => {
  if (browser) await browser.close();
});

test('el administrador registra un dispositivo, ve su dirección y lo elimina', async (t) => {
  let token;

  await t.test('inicia sesión y abre la página de dispositivos', async () => {
    await iniciarSesion(page, base, email, password, /\/admin\/?$/);
    await Promise.all([page.waitForURL(/\/admin\/rpis$/), page.click('a.nav-link:has-text("Dispositivos")')]);
    assert.match(await page.locator('h1').textContent(), /Dispositivos/);
    await foto('vacia');
  });

  await t.test('un nombre vacío se rechaza en la página sin enviar nada', async () => {
    await page.click('#form-crear-rpi button[type=submit]');
    assert.match(page.url(), /\/admin\/rpis$/);
    await page.locator('#crear-nombre.is-invalid').waitFor();
    assert.equal(await page.locator('#crear-nombre ~ .invalid-feedback').textContent(), 'El nombre del dispositivo es obligatorio');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'crear-nombre');
  });

  await t.test('registra el dispositivo y ve su dirección una sola vez', async () => {
    await page.fill('#crear-nombre', NOMBRE);
    await page.fill('#crear-ssh-user', 'pi');
    await page.fill('#crear-ssh-pass', 'clave-ssh-secreta');
    await Promise.all([page.waitForURL(/\/admin\/rpis$/), page.click('#form-crear-rpi button[type=submit]')]);
    assert.match(await alerta(), /Dispositivo "Sala "Norte" <1> & Ñ" registrado correctamente\. Token generado\./);
    const url = await page.inputValue('#url-tv');
    const m = /^http:\/\/[^ ]+\/tv\/([A-Za-z0-9_-]{16})$/.exec(url);
    assert.ok(m, 'display address: ' + url);
    token = m[1];
    const fila = page.locator('tr[data-rpi]');
    assert.equal(await fila.count(), 1);
    assert.equal(await fila.locator('.fw-semibold').textContent(), NOMBRE);
    // The reachability check runs after the page is shown: no address, offline.
    await fila.locator('[data-estado]:has-text("Sin conexión")').waitFor();
    assert.ok(!(await page.content()).includes('clave-ssh-secreta'), 'the SSH password reached the page');
    await page.click('#copiar-url-tv');
    await page.locator('#copiado-url-tv:has-text("Dirección copiada.")').waitFor();
    await foto('registrado');
    await page.reload();
    assert.equal(await page.locator('#url-tv').count(), 0, 'the address is shown only once');
  });

  await t.test('el dispositivo abre su token sin sesión', async () => {
    const r = await tokenAceptado(token);
    assert.ok(r.aceptado, JSON.stringify(r));
    if (r.ruta === 'tv') {
      const tv = await device.newPage();
      await tv.goto(base + '/tv/' + token);
      await tv.screenshot({ path: path.join(shots, 'dispositivos-tv.png') });
      await tv.close();
    }
  });

  await t.test('elimina el dispositivo tras confirmar y su token deja de servir', async () => {
    page.once('dialog', (d) => d.dismiss());
    await page.click('tr[data-rpi] button:has-text("Eliminar")');
    assert.equal(await page.locator('tr[data-rpi]').count(), 1, 'dismissing must keep the device');
    page.once('dialog', (d) => {
      assert.match(d.message(), /Sala "Norte" <1> & Ñ/);
      d.accept();
    });
    await Promise.all([page.waitForURL(/\/admin\/rpis$/), page.click('tr[data-rpi] button:has-text("Eliminar")')]);
    assert.match(await alerta(), /Dispositivo eliminado correctamente/);
    assert.equal(await page.locator('tr[data-rpi]').count(), 0);
    await foto('eliminado');
    const r = await tokenAceptado(token);
    assert.equal(r.aceptado, false, JSON.stringify(r));
    assert.equal(r.status, 403);
  });

  await t.test('sin errores de página', async () => {
    assert.deepEqual(erroresDePagina, []);
  });
});
