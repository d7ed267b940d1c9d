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
  return { context, page, errores };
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
