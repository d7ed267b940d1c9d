// The doctor's documents in a real browser: the consultation document from
// the consultation page, the complete history from the patient page, and
// archive and export, after which the history downloads and the patient is
// among the archived ones. Runs against the servers that
// scripts/browser_tests starts (same environment as medico_flujo.test.js);
// keeps a screenshot of the pages and the downloaded files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  abrirNavegador, camara, carpetaDeFotos, entorno, iniciarSesion, nuevaPagina, textoDeAlertas,
} from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD');
const shots = carpetaDeFotos('documentos');

const NOMBRE = 'María Núñez Pérez';
const CON_GUIONES = 'María_Núñez_Pérez';

let browser;
let page;
let erroresDePagina;
const foto = camara(() => page, '', { carpeta: shots, numeradas: false });
const alerta = () => textoDeAlertas(page);

// Clicks `locator` and waits for the download it starts; checks that it is
// a PDF under `nombre` and keeps it beside the screenshots.
async function descargar(locator, nombre) {
  const [descarga] = await Promise.all([page.waitForEvent('download'), locator.click()]);
  assert.equal(descarga.suggestedFilename(), nombre);
  const destino = path.join(shots, nombre);
  await descarga.saveAs(destino);
  assert.equal(readFileSync(destino).subarray(0, 5).toString('latin1'), '%PDF-');
}

before(async () => {
  browser = await abrirNavegador();
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.22', acceptDownloads: true }));
});

after(async () => {
  if (browser) await browser.close();
});

test('el médico descarga la consulta y la historia completa, y archiva al paciente', async (t) => {
  await t.test('inicia sesión y registra un paciente con una consulta', async () => {
    await iniciarSesion(page, base, email, password, /\/dashboard$/);
    await page.goto(base + '/pacientes/nuevo');
    await page.fill('#campo-nombre', NOMBRE);
    await page.fill('#campo-fecha_nac', '1975-11-02');
    await page.fill('#campo-obra_social', 'IOMA');
    await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button[type=submit]')]);
    await page.goto(base + '/consulta/nueva?paciente=' + encodeURIComponent(NOMBRE));
    await page.fill('#campo-motivo', 'Control de presión: TA < 90/60');
    await page.fill('#campo-plan_tratamiento', 'Hidratación abundante\nControl en una semana');
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Guardar consulta")')]);
    assert.match(await alerta(), /Consulta creada exitosamente/);
  });

  await t.test('descarga el documento de la consulta desde su página', async () => {
    await Promise.all([page.waitForURL(/\/consulta\/\d+$/), page.click('#tabla-consultas a:has-text("Ver")')]);
    const boton = page.locator('a:has-text("(PDF)")');
    await foto('consulta');
    await descargar(boton, 'Historia_Clinica_' + CON_GUIONES + '.pdf');
    assert.match(page.url(), /\/consulta\/\d+$/, 'the download must not leave the page');
  });

  await t.test('descarga la historia completa desde la página del paciente', async () => {
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('nav[aria-label=Ruta] a')]);
    await foto('paciente');
    await descargar(page.locator('a:has-text("Historia completa (PDF)")'), 'Historia_Clinica_Completa_' + CON_GUIONES + '.pdf');
  });

  await t.test('archiva y exporta: llega la historia y el paciente pasa a archivados', async () => {
    page.once('dialog', (d) => d.accept());
    await descargar(page.locator('button:has-text("Exportar y archivar")'), 'Historia_Clinica_Completa_' + CON_GUIONES + '.pdf');
    await page.goto(base + '/pacientes?estado=exportado');
    assert.match(await alerta(), new RegExp('Paciente ' + NOMBRE + ' exportado y archivado correctamente\\.'));
    const fila = page.locator('#filas-pacientes a', { hasText: NOMBRE });
    assert.equal(await fila.count(), 1);
    await foto('archivados');
    await page.goto(base + '/pacientes');
    assert.equal(await page.locator('#filas-pacientes a', { hasText: NOMBRE }).count(), 0);
  });

  await t.test('la historia de un paciente archivado se sigue descargando', async () => {
    await page.goto(base + '/pacientes?estado=exportado');
    await Promise.all([page.waitForURL(/\/paciente\//), page.locator('#filas-pacientes a', { hasText: NOMBRE }).click()]);
    assert.equal(await page.locator('button:has-text("Exportar y archivar")').count(), 0);
    await foto('paciente-archivado');
    await descargar(page.locator('a:has-text("Historia completa (PDF)")'), 'Historia_Clinica_Completa_' + CON_GUIONES + '.pdf');
  });

  assert.deepEqual(erroresDePagina, [], 'script errors on the pages');
});
