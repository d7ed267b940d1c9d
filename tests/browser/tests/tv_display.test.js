// The waiting-room screen in a real browser, on a server of its own that the
// test stops and starts again on the same port: the called patient at
// 1920x1080 and 1366x768 without scrollbars, a new call shown within one
// poll, "Sin conexión" while the server is gone, greyed data after 30 s
// without an answer, and recovery when the server is back. Keeps a
// screenshot of each state.
//
// Environment (set by scripts/browser_tests):
//   ORVALIS_SERVER_BIN   orvalis-server
//   ORVALIS_TV_FIXTURE   orvalis-tv-fixture (fills the server's data folder)
//   ORVALIS_CHROMIUM     the browser to drive
//   ORVALIS_SCREENSHOTS  folder for the screenshots
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { abrirNavegador, nuevaPagina } from '../lib/navegador.js';

const serverBin = process.env.ORVALIS_SERVER_BIN;
const fixtureBin = process.env.ORVALIS_TV_FIXTURE;
const shots = process.env.ORVALIS_SCREENSHOTS || 'browser-screenshots';
for (const [name, value] of Object.entries({ ORVALIS_SERVER_BIN: serverBin, ORVALIS_TV_FIXTURE: fixtureBin })) {
  if (!value) throw new Error(name + ' is not set: run scripts/browser_tests');
}
mkdirSync(shots, { recursive: true });

const TOKEN = 'tokenDePruebaTV1';
const UNA_ESPERA = 3000 + 2000; // one poll interval, and the answer's way back

const dataDir = mkdtempSync(path.join(os.tmpdir(), 'orvalis-tv-'));
let server = null;
let port = 0;
let browser;
let page;
const erroresDePagina = [];

function fixture(...args) {
  return execFileSync(fixtureBin, [dataDir, ...args], { encoding: 'utf8' }).trim();
}

// Starts orvalis-server on `puerto` (0: a free one) and waits for its address.
async function arrancar(puerto) {
  const proceso = spawn(serverBin, ['--host', '127.0.0.1', '--port', String(puerto)], {
    cwd: dataDir,
    env: { ...process.env, ORVALIS_DATA_DIR: dataDir, CENTRAL_SERVER_URL: 'http://127.0.0.1:9' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let salida = '';
  const direccion = new Promise((resolve, reject) => {
    const leer = (chunk) => {
      salida += chunk;
      const m = salida.match(/http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    };
    proceso.stdout.on('data', leer);
    proceso.stderr.on('data', leer);
    proceso.on('exit', (code) => reject(new Error('orvalis-server ended (' + code + '): ' + salida)));
  });
  server = proceso;
  return direccion;
}

async function detener() {
  if (!server || server.exitCode !== null) return;
  const fin = once(server, 'exit');
  server.kill('SIGTERM');
  await fin;
  server = null;
}

async function foto(nombre) {
  await page.screenshot({ path: path.join(shots, 'tv-' + nombre + '.png') });
}

async function sinBarras() {
  return page.evaluate(() => {
    const d = document.documentElement;
    return d.scrollWidth <= window.innerWidth && d.scrollHeight <= window.innerHeight;
  });
}

const texto = (selector) => page.locator(selector).textContent();

before(async () => {
  port = await arrancar(0);
  fixture('dispositivo', TOKEN, '1', 'Sala de espera');
  fixture('medico', '1', 'dra.luna', 'Dra. Luna', '3');
  fixture('turno', '1', 'Ana Gómez', '09:00', 'confirmado', 'dra.luna');
  browser = await abrirNavegador();
  ({ page } = await nuevaPagina(browser, {
    viewport: { width: 1920, height: 1080 },
    errores: erroresDePagina,
    // Timers and Date run naturally until the test jumps ahead.
    preparar: (context) => context.clock.install(),
  }));
});

after(async () => {
  if (browser) await browser.close();
  await detener();
  rmSync(dataDir, { recursive: true, force: true });
});

test('la pantalla de la sala de espera', async (t) => {
  let bruno;

  await t.test('muestra al paciente llamado y los próximos, sin barras, a 1920x1080', async () => {
    bruno = fixture('turno', '1', 'Bruno Díaz', '09:30', 'pendiente', 'dra.luna');
    fixture('turno', '1', 'Carla Ruiz', '10:00', 'pendiente', '');
    await page.goto(`http://127.0.0.1:${port}/tv/${TOKEN}`);
    await page.waitForFunction(() => document.getElementById('tv-paciente').textContent === 'Ana Gómez');
    assert.equal(await texto('#tv-nombre'), 'Sala de espera');
    assert.equal(await texto('#tv-destino'), 'Dra. Luna · Consultorio 3');
    assert.deepEqual(
      (await page.locator('#tv-lista li .tv-turno-nombre').allTextContents()),
      ['Bruno Díaz', 'Carla Ruiz'],
    );
    assert.match(await texto('#tv-hora'), /^\d\d:\d\d$/);
    // A patient already called when the page loads is no new call.
    assert.equal(await page.locator('#tv-llamando.tv-llamada-nueva').count(), 0);
    assert.ok(await sinBarras());
    await foto('1920-llamando');
  });

  await t.test('un nuevo llamado aparece en la siguiente consulta, ampliado', async () => {
    fixture('estado', '1', bruno, 'confirmado');
    await page.waitForFunction(
      () => document.getElementById('tv-paciente').textContent === 'Bruno Díaz',
      null,
      { timeout: UNA_ESPERA },
    );
    assert.equal(await page.locator('#tv-llamando.tv-llamada-nueva').count(), 1);
    assert.deepEqual(await page.locator('#tv-lista li .tv-turno-nombre').allTextContents(), ['Carla Ruiz']);
    await foto('1920-nuevo-llamado');
  });

  await t.test('se lee igual a 1366x768', async () => {
    await page.setViewportSize({ width: 1366, height: 768 });
    assert.ok(await sinBarras());
    const caja = await page.locator('#tv-paciente').boundingBox();
    assert.ok(caja.height >= 60, 'the called name stays large: ' + caja.height);
    await foto('1366-llamando');
    await page.setViewportSize({ width: 1920, height: 1080 });
  });

  await t.test('sin servidor muestra "Sin conexión" y, a los 30 s, datos en gris', async () => {
    await detener();
    await page.locator('#tv-estado').waitFor({ state: 'visible', timeout: UNA_ESPERA });
    assert.equal(await texto('#tv-estado-titulo'), 'Sin conexión');
    assert.equal(await page.locator('body.tv-desactualizado').count(), 0);
    await foto('1920-sin-conexion');
    await page.clock.fastForward('00:31');
    await page.locator('body.tv-desactualizado').waitFor({ timeout: 3000 });
    assert.ok(await page.locator('.tv-aviso-desactualizado').isVisible());
    await foto('1920-desactualizado');
  });

  await t.test('se recupera sola cuando el servidor vuelve', async () => {
    await arrancar(port);
    await page.locator('#tv-estado').waitFor({ state: 'hidden', timeout: UNA_ESPERA + 3000 });
    assert.equal(await page.locator('body.tv-desactualizado').count(), 0);
    assert.equal(await texto('#tv-paciente'), 'Bruno Díaz');
    await foto('1920-reconectado');
  });

  await t.test('sin errores de página', () => {
    assert.deepEqual(erroresDePagina, []);
  });
});
