// What every browser test does the same way: read the addresses and accounts
// scripts/browser_tests hands over, start Debian's Chromium, open a page that
// records its script errors, sign in, keep numbered screenshots and read the
// page's alerts.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The values of the named environment variables, in the order asked; a test
// started without them (outside scripts/browser_tests) stops at once.
export function entorno(...nombres) {
  return nombres.map((nombre) => {
    const valor = process.env[nombre];
    if (!valor) throw new Error(nombre + ' is not set: run scripts/browser_tests');
    return valor;
  });
}

// The screenshot folder (made if missing), or a sub-folder of it.
export function carpetaDeFotos(...partes) {
  const carpeta = path.join(process.env.ORVALIS_SCREENSHOTS || 'browser-screenshots', ...partes);
  mkdirSync(carpeta, { recursive: true });
  return carpeta;
}

export function abrirNavegador() {
  return chromium.launch({ executablePath: process.env.ORVALIS_CHROMIUM || 'chromium', headless: true });
}

// A new context and page: 15 s for every wait, script errors gathered in
// `errores` (a new list, or the one given, to gather several pages' errors);
// `preparar(context)`, when given, runs before the page opens (init scripts,
// bindings, a controlled clock).
//
// Every test file signs in on one server from this computer, which the
// server trusts as a proxy: `direccion` is the client address the file's
// requests are forwarded for, so each file's sign-ins count against a
// rate-limit budget of their own rather than one shared by all files.
export async function nuevaPagina(browser, {
  direccion, viewport = { width: 1024, height: 768 }, locale = 'es-AR', acceptDownloads = false,
  errores = [], preparar,
} = {}) {
  const opciones = { viewport, locale, acceptDownloads };
  if (direccion) opciones.extraHTTPHeaders = { 'X-Forwarded-For': direccion };
  const context = await browser.newContext(opciones);
  if (preparar) await preparar(context);
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (e) => errores.push(`${e} (${page.url()})`));
  seguirPedidos(page);
  return { context, page, errores };
}

// The requests of each page still waiting for their answer, with the time
// each was sent: what a wait that timed out reports.
const pedidosEnCurso = new WeakMap();
function seguirPedidos(page) {
  const enCurso = new Map();
  pedidosEnCurso.set(page, enCurso);
  page.on('request', (r) => enCurso.set(r, Date.now()));
  page.on('requestfinished', (r) => enCurso.delete(r));
  page.on('requestfailed', (r) => enCurso.delete(r));
}

// Where a page stands: its address, the field errors it shows and the
// requests still unanswered.
async function estadoDePagina(page) {
  const ahora = Date.now();
  const pendientes = [...(pedidosEnCurso.get(page) || new Map())]
    .map(([r, desde]) => `${r.method()} ${r.url()} (${ahora - desde} ms)`);
  const errores = await page.locator('.invalid-feedback:visible').allTextContents().catch(() => []);
  return `page: ${page.url()}` +
    `; field errors: ${errores.map((t) => t.trim()).filter(Boolean).join(' | ') || 'none'}` +
    `; unanswered requests: ${pendientes.join(', ') || 'none'}`;
}

// Runs `accion` (a key press or click that sends a form) and waits for the
// page it leads to. A page later than `aviso` is reported in the test output
// with where the page stood then; none within `timeout` fails with it.
export async function enviarYEsperarCarga(page, accion, { aviso = 5000, timeout = 45000 } = {}) {
  const desde = Date.now();
  let llego = false;
  const cargada = page.waitForEvent('load', { timeout }).then(() => { llego = true; });
  const demora = setTimeout(async () => {
    if (!llego) console.log(`slow page after ${aviso} ms: ${await estadoDePagina(page)}`);
  }, aviso);
  try {
    await Promise.all([cargada, accion()]);
  } catch (e) {
    cargada.catch(() => {});
    throw new Error(`${e.message}\n  ${await estadoDePagina(page)}`);
  } finally {
    clearTimeout(demora);
  }
  const ms = Date.now() - desde;
  if (ms > aviso) console.log(`the page arrived after ${ms} ms`);
}

// Signs in through the form and waits for the page `destino` (a RegExp on
// the address) the role lands on.
export async function iniciarSesion(page, base, usuario, clave, destino) {
  await page.goto(base + '/iniciosesion');
  await page.fill('#username', usuario);
  await page.fill('#password', clave);
  await Promise.all([page.waitForURL(destino), page.click('button[type=submit]')]);
}

// foto(nombre) keeps a full-page screenshot of the page `pagina()` returns
// (or of the page given as its second argument) as
// <carpeta>/<prefijo>NN-<nombre>.png, numbered in the order taken (or
// <prefijo><nombre>.png with `numeradas: false`).
export function camara(pagina, prefijo = '', { carpeta = carpetaDeFotos(), numeradas = true } = {}) {
  let numero = 0;
  return async (nombre, page = pagina()) => {
    numero += 1;
    const orden = numeradas ? String(numero).padStart(2, '0') + '-' : '';
    await page.screenshot({ path: path.join(carpeta, prefijo + orden + nombre + '.png'), fullPage: true });
  };
}

// The texts of the page's alerts matching `selector`, joined with " | ".
export async function textoDeAlertas(page, selector = '.alert') {
  return (await page.locator(selector).allTextContents()).map((t) => t.trim()).join(' | ');
}
