// The doctor's day in a real browser: sign in as the demo doctor, register a
// patient, record two consultations, edit one, compare them, delete one and
// open the archived list. Runs against the servers that scripts/browser_tests
// starts, and keeps a screenshot of every page it sees.
//
// Environment (set by scripts/browser_tests):
//   ORVALIS_URL              the web server, e.g. http://127.0.0.1:40123
//   ORVALIS_MEDICO_EMAIL     the demo doctor's account
//   ORVALIS_MEDICO_PASSWORD  and its password
//   ORVALIS_CHROMIUM         the browser to drive (Debian's chromium)
//   ORVALIS_SCREENSHOTS      folder for the screenshots
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, camara, entorno, iniciarSesion, nuevaPagina, textoDeAlertas } from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD');

// A name that must never be read as markup and needs encoding in every URL.
const NOMBRE = 'José O\'Brien & <Hijos>/Ñandú "2"';

let browser;
let page;
let erroresDePagina;
const foto = camara(() => page);
const alerta = () => textoDeAlertas(page);

before(async () => {
  browser = await abrirNavegador();
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.21', acceptDownloads: true }));
});

after(async () => {
  if (browser) await browser.close();
});

test('el médico registra, consulta, edita, compara, elimina y archiva', async (t) => {
  await t.test('inicia sesión y llega a su panel', async () => {
    await page.goto(base + '/iniciosesion');
    await foto('inicio-sesion');
    await iniciarSesion(page, base, email, password, /\/dashboard$/);
    assert.equal(await page.locator('h1').first().textContent(), 'Panel del médico');
    assert.match(await page.locator('#proximo-turno').textContent(), /Próximo turno de hoy/);
    await foto('panel');
  });

  await t.test('registra un paciente cuyo nombre lleva marcas y barras', async () => {
    await page.click('text=Nuevo paciente');
    await page.waitForURL(/\/pacientes\/nuevo$/);
    await page.fill('#campo-nombre', NOMBRE);
    await page.fill('#campo-fecha_nac', '17/05/1980');
    await page.selectOption('#campo-sexo', 'Masculino');
    await page.fill('#campo-nro_id', '20123456');
    await page.fill('#campo-contacto', '011 4444-5555');
    await page.fill('#campo-obra_social', 'OSDE');
    await foto('paciente-nuevo');
    await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button[type=submit]')]);
    assert.match(await alerta(), /Paciente registrado exitosamente/);
    const enlace = page.locator('#filas-pacientes a', { hasText: 'Ñandú' });
    assert.equal(await enlace.textContent(), NOMBRE);
    assert.equal(await page.locator('#filas-pacientes b').count(), 0, 'the name became markup');
    await foto('pacientes');
  });

  await t.test('la lista filtra mientras escribe', async () => {
    await page.fill('#buscar-paciente', 'Brien');
    await page.waitForFunction(() => document.getElementById('lista-pacientes').dataset.listo);
    const filas = page.locator('#filas-pacientes tr');
    assert.equal(await filas.count(), 1);
    assert.equal(await filas.locator('a').first().textContent(), NOMBRE);
    await page.fill('#buscar-paciente', 'zzz-nadie');
    await page.locator('#sin-pacientes').waitFor({ state: 'visible' });
    await foto('busqueda');
    await page.fill('#buscar-paciente', 'Brien');
    await page.locator('#filas-pacientes tr').first().waitFor();
    await Promise.all([page.waitForURL(/\/paciente\//), page.press('#buscar-paciente', 'Enter')]);
    assert.equal(await page.locator('#nombre-paciente').textContent(), NOMBRE);
    await foto('paciente');
  });

  async function nuevaConsulta(motivo, diagnostico, { cambiarNombre = false } = {}) {
    await page.click('a:has-text("Nueva consulta")');
    await page.waitForURL(/\/consulta\/nueva\?paciente=/);
    assert.equal(await page.inputValue('#campo-nombre'), NOMBRE);
    // The personal data come from the patient's current record.
    await page.locator('#aviso-datos').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#campo-contacto'), '011 4444-5555');
    assert.equal(await page.inputValue('#campo-fecha_nac'), '17/05/1980');
    assert.equal(await page.inputValue('#campo-sexo'), 'Masculino');
    if (cambiarNombre) {
      // Another name takes the filled data back; the known name fills them again.
      await page.fill('#campo-nombre', 'Otra Persona');
      await page.locator('#aviso-datos').waitFor({ state: 'hidden' });
      assert.equal(await page.inputValue('#campo-contacto'), '');
      assert.equal(await page.inputValue('#campo-nro_id'), '');
      await page.fill('#campo-nombre', NOMBRE);
      await page.locator('#aviso-datos').waitFor({ state: 'visible' });
      assert.equal(await page.inputValue('#campo-contacto'), '011 4444-5555');
    }
    await page.fill('#campo-motivo', motivo);
    await page.fill('#campo-diagnostico', diagnostico);
    await page.fill('#campo-plan_tratamiento', 'Paracetamol 500 mg\ncada 8 horas');
    await foto('consulta-nueva');
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Guardar consulta")')]);
    assert.match(await alerta(), /Consulta creada exitosamente/);
  }

  await t.test('registra dos consultas con los datos del paciente ya cargados', async () => {
    await nuevaConsulta('Dolor de cabeza', 'Cefalea tensional', { cambiarNombre: true });
    await nuevaConsulta('Control', 'Mejoría');
    assert.equal(await page.locator('#tabla-consultas tbody tr').count(), 2);
    await foto('paciente-con-consultas');
  });

  await t.test('edita la consulta anterior', async () => {
    const anterior = page.locator('#tabla-consultas tbody tr').nth(1);
    assert.match(await anterior.textContent(), /Dolor de cabeza/);
    await Promise.all([page.waitForURL(/\/consulta\/\d+\/editar$/), anterior.locator('a:has-text("Editar")').click()]);
    assert.equal(await page.inputValue('#campo-diagnostico'), 'Cefalea tensional');
    await page.fill('#campo-diagnostico', 'Cefalea tensional episódica');
    // The index follows the section in view.
    await page.evaluate(() => document.getElementById('seccion-diagnostico').scrollIntoView({ block: 'start' }));
    await page.waitForFunction(() =>
      document.querySelector('#indice-secciones a.active')?.textContent === 'Diagnóstico y tratamiento');
    // Leaving with unsaved changes asks first; staying keeps what was typed.
    const pregunta = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
    await page.click('a:has-text("Cancelar")');
    assert.equal(await pregunta, 'beforeunload');
    assert.match(page.url(), /\/editar$/);
    assert.equal(await page.inputValue('#campo-diagnostico'), 'Cefalea tensional episódica');
    await foto('consulta-editar');
    await Promise.all([page.waitForURL(/\/consulta\/\d+$/), page.click('button:has-text("Guardar consulta")')]);
    assert.match(await alerta(), /Consulta actualizada exitosamente/);
    assert.match(await page.textContent('main'), /Cefalea tensional episódica/);
    assert.match(await page.textContent('main'), /Paracetamol 500 mg\ncada 8 horas/);
    await foto('consulta-detalle');
  });

  await t.test('compara la consulta anterior con la más reciente', async () => {
    await Promise.all([page.waitForURL(/\/comparar\/\d+$/), page.click('a:has-text("Comparar con la más reciente")')]);
    const tabla = page.locator('#tabla-comparacion');
    assert.match(await tabla.textContent(), /Dolor de cabeza/);
    assert.match(await tabla.textContent(), /Control/);
    const distintas = await page.locator('.fila-distinta th').allTextContents();
    assert.ok(distintas.some((t) => t.includes('Motivo de consulta')), distintas.join(','));
    assert.ok(!distintas.some((t) => t.includes('Teléfono')), 'same phone marked as different');
    await foto('comparacion');
  });

  await t.test('elimina la consulta anterior tras confirmar y vuelve al paciente', async () => {
    await page.click('#tabla-comparacion thead a >> nth=0');
    await page.waitForURL(/\/consulta\/\d+$/);
    page.once('dialog', (d) => d.dismiss());
    await page.click('button:has-text("Eliminar")');
    assert.match(page.url(), /\/consulta\/\d+$/, 'dismissing must keep the consultation');
    page.once('dialog', (d) => d.accept());
    await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Eliminar")')]);
    assert.equal(await page.locator('#nombre-paciente').textContent(), NOMBRE);
    const filas = page.locator('#tabla-consultas tbody tr');
    assert.equal(await filas.count(), 1);
    assert.match(await filas.first().textContent(), /Control/);
    await foto('paciente-tras-eliminar');
  });

  await t.test('la vista de archivados', async () => {
    const exportar = page.locator('button:has-text("Exportar y archivar")');
    const puedeArchivar = (await exportar.count()) > 0;
    if (puedeArchivar) {
      page.once('dialog', (d) => d.accept());
      const descarga = page.waitForEvent('download').catch(() => null);
      await exportar.click();
      await descarga;
    }
    await page.goto(base + '/pacientes');
    await Promise.all([page.waitForURL(/estado=exportado/), page.click('a.nav-link:has-text("Archivados")')]);
    assert.equal(await page.locator('a.nav-link.active').textContent(), 'Archivados');
    const enArchivo = await page.locator('#filas-pacientes a', { hasText: 'Ñandú' }).count();
    assert.equal(enArchivo, puedeArchivar ? 1 : 0);
    await foto('archivados');
  });

  assert.deepEqual(erroresDePagina, [], 'script errors on the pages');
});
