// Study files in a real browser: the demo doctor records a consultation,
// uploads a PDF and a PNG with the file picker, sees the thumbnail, opens
// both in new tabs, removes one after confirming in the page, drops more
// files on the section (one of a refused type) and tries a file over the
// size limit; every outcome shows beside its file. Runs against the servers
// that scripts/browser_tests starts (see medico_flujo.test.js for the
// environment) and keeps a screenshot of each step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, camara, entorno, iniciarSesion, nuevaPagina } from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD');

const PACIENTE = 'Lucía Estudios';
// A 1×1 picture, so the thumbnail really decodes.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n');

let browser;
let context;
let page;
let erroresDePagina;
const foto = camara(() => page, 'estudios-');

const tarjetas = () => page.locator('#lista-estudios .estudio');
const nombres = () => page.locator('#lista-estudios .estudio-nombre').allTextContents();

before(async () => {
  browser = await abrirNavegador();
  ({ context, page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.23', acceptDownloads: true }));
});

after(async () => {
  if (browser) await browser.close();
});

test('el médico adjunta, abre y quita estudios de una consulta', async (t) => {
  let consulta = '';

  await t.test('registra un paciente y una consulta', async () => {
    await iniciarSesion(page, base, email, password, /\/dashboard$/);
    await page.goto(base + '/pacientes/nuevo');
    await page.fill('#campo-nombre', PACIENTE);
    await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button[type=submit]')]);
    await page.goto(base + '/consulta/nueva?paciente=' + encodeURIComponent(PACIENTE));
    await page.fill('#campo-motivo', 'Control con estudios');
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Guardar consulta")')]);
    await Promise.all([page.waitForURL(/\/consulta\/\d+$/), page.click('#tabla-consultas a:has-text("Ver")')]);
    consulta = page.url();
    assert.equal(await tarjetas().count(), 0);
    assert.equal(await page.locator('#sin-estudios').isVisible(), true);
    await foto('consulta-sin-estudios');
  });

  await t.test('sube un PDF y un PNG con el selector y ve la miniatura', async () => {
    const [selector] = await Promise.all([page.waitForEvent('filechooser'), page.click('#elegir-estudios')]);
    await selector.setFiles([
      { name: 'Informe ecografía.pdf', mimeType: 'application/pdf', buffer: PDF },
      { name: 'Radiografía.PNG', mimeType: 'image/png', buffer: PNG },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#lista-estudios .estudio').length === 2);
    const [pdf, png] = await nombres();
    assert.match(pdf, /^\d+_[0-9a-f]{32}\.pdf$/);
    assert.match(png, /^\d+_[0-9a-f]{32}\.PNG$/);
    assert.equal(await page.locator('#sin-estudios').isVisible(), false);
    assert.equal(await page.locator('#subidas-estudios .subida-lista').count(), 2);
    assert.equal(await tarjetas().nth(0).locator('.estudio-icono').textContent(), 'PDF');
    const miniatura = tarjetas().nth(1).locator('img.estudio-miniatura');
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await miniatura.elementHandle());
    await foto('dos-estudios');
  });

  await t.test('abre los dos en pestañas nuevas, sin script propio', async () => {
    for (const i of [0, 1]) {
      const enlace = tarjetas().nth(i).locator('a.estudio-nombre');
      const destino = new URL(await enlace.getAttribute('href'), base).href;
      const [respuesta, pestana] = await Promise.all([
        context.waitForEvent('response', (r) => r.url() === destino),
        context.waitForEvent('page'),
        enlace.click(),
      ]);
      assert.equal(respuesta.status(), 200);
      // allHeaders(): headers() leaves out the security headers.
      const cabeceras = await respuesta.allHeaders();
      assert.equal(cabeceras['content-type'], i === 0 ? 'application/pdf' : 'image/png');
      assert.match(cabeceras['content-disposition'], /^inline; filename="/);
      assert.equal(cabeceras['content-security-policy'], i === 0 ? "script-src 'none'" : 'sandbox');
      assert.equal(cabeceras['x-content-type-options'], 'nosniff');
      await pestana.close();
    }
  });

  await t.test('quita el PDF tras confirmar en la página', async () => {
    const pdf = tarjetas().nth(0);
    await pdf.locator('[data-quitar]').click();
    assert.equal(await pdf.locator('.estudio-confirmar').isVisible(), true);
    await foto('confirmar-quitar');
    await pdf.locator('[data-cancelar-quitar]').click();
    assert.equal(await pdf.locator('.estudio-confirmar').isVisible(), false);
    assert.equal(await tarjetas().count(), 2);
    await pdf.locator('[data-quitar]').click();
    await pdf.locator('[data-confirmar-quitar]').click();
    await page.waitForFunction(() => document.querySelectorAll('#lista-estudios .estudio').length === 1);
    assert.match((await nombres())[0], /\.PNG$/);
  });

  await t.test('arrastra archivos: el de tipo no permitido muestra su error', async () => {
    const datos = await page.evaluateHandle((png) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], 'placa.png', { type: 'image/png' }));
      dt.items.add(new File(['RIFF'], 'scan.webp', { type: 'image/webp' }));
      return dt;
    }, PNG.toString('base64'));
    await page.dispatchEvent('#zona-estudios', 'dragenter', { dataTransfer: datos });
    await page.dispatchEvent('#zona-estudios', 'drop', { dataTransfer: datos });
    const error = page.locator('#subidas-estudios li.con-error', { hasText: 'scan.webp' });
    await error.waitFor();
    assert.match(await error.textContent(), /Tipo de archivo no permitido\. Use: PDF, JPG, PNG/);
    await page.waitForFunction(() => document.querySelectorAll('#lista-estudios .estudio').length === 2);
    assert.match((await nombres())[1], /\.png$/);
  });

  await t.test('un archivo de más de 16 MB muestra su error junto al archivo', async () => {
    const [selector] = await Promise.all([page.waitForEvent('filechooser'), page.click('#elegir-estudios')]);
    await selector.setFiles({ name: 'tomografia.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(17 * 1024 * 1024, 0x25) });
    const error = page.locator('#subidas-estudios li.con-error', { hasText: 'tomografia.pdf' });
    await error.waitFor();
    assert.match(await error.textContent(), /supera el tamaño máximo de 16 MB/);
    assert.equal(await tarjetas().count(), 2);
    await foto('errores-de-subida');
  });

  await t.test('la página y el formulario de la consulta muestran lo que quedó', async () => {
    const antes = await nombres();
    await page.goto(consulta);
    assert.deepEqual(await nombres(), antes);
    await page.goto(consulta + '/editar');
    assert.deepEqual(await nombres(), antes);
    await foto('formulario-con-estudios');
  });

  assert.deepEqual(erroresDePagina, [], 'script errors on the pages');
});
