// Page-load timings of the doctor's pages, printed for the test output: the
// first visit (empty cache) and the second (the static files from the
// cache, as every later page of the day). Timings are reported, never
// asserted: the benchmarks in bench/ are for figures; this only checks that
// the static files come from the cache on the second visit.
//
// Environment: as medico_flujo.test.js (set by scripts/browser_tests).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, entorno, iniciarSesion, nuevaPagina } from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD');

let browser;

before(async () => {
  browser = await abrirNavegador();
});

after(async () => {
  if (browser) await browser.close();
});

// Milliseconds from navigation start to the load event, and how many of the
// page's style sheets and scripts came over the network.
async function carga(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const recursos = performance.getEntriesByType('resource').filter((r) => /\/static\//.test(r.name));
    return {
      ms: Math.round(nav.loadEventEnd - nav.startTime),
      respuesta: Math.round(nav.responseEnd - nav.startTime),
      // transferSize 0: served from the browser's cache without asking.
      descargados: recursos.filter((r) => r.transferSize > 0).length,
      recursos: recursos.length,
    };
  });
}

test('tiempos de carga de las páginas del médico (primera y segunda visita)', async () => {
  const { context, page } = await nuevaPagina(browser, { direccion: '192.0.2.14', viewport: { width: 1366, height: 768 } });
  await iniciarSesion(page, base, email, password, /\/dashboard$/);

  const filas = [];
  for (const ruta of ['/dashboard', '/pacientes', '/pacientes/nuevo']) {
    // A fresh context per page would sign in again; clearing the cache
    // through the DevTools protocol gives the first visit instead.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.clearBrowserCache');
    await cdp.detach();
    const primera = await carga(page, base + ruta);
    const segunda = await carga(page, base + ruta);
    filas.push({ ruta, primera, segunda });
    assert.ok(primera.descargados > 0, ruta + ': the first visit downloads the static files');
    assert.equal(segunda.descargados, 0, ruta + ': the second visit takes them from the cache');
  }
  console.log('Tiempos de carga (ms hasta el evento load; entre paréntesis, hasta la respuesta del servidor):');
  const ms = (c) => `${String(c.ms).padStart(4)} (${String(c.respuesta).padStart(3)})`;
  for (const f of filas) {
    console.log(`  ${f.ruta.padEnd(18)} primera ${ms(f.primera)}  segunda ${ms(f.segunda)}`);
  }
  await context.close();
});
