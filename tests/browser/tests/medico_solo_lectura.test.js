// A consultation typed while the clinic's database refuses every write, as
// a read-only database does: the save fails with its message and the form
// comes back with everything typed; once the database takes writes again,
// the same form saves. Runs against the servers that scripts/browser_tests
// starts (ORVALIS_DATA_DIR is that server's data folder).
//
// The tests run as root, whom file modes do not stop, and a read-only
// remount would stop reads too (SQLite's WAL needs its index file), so the
// database is made read-only by triggers that answer SQLite's own
// read-only error on every insert and update.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import { abrirNavegador, carpetaDeFotos, entorno, iniciarSesion, nuevaPagina } from '../lib/navegador.js';

const [base, email, password, dataDir] = entorno(
  'ORVALIS_URL', 'ORVALIS_MEDICO_EMAIL', 'ORVALIS_MEDICO_PASSWORD', 'ORVALIS_DATA_DIR');
const shots = carpetaDeFotos();

// Every SQLite file of the server that holds consultations.
function clinicalDatabases() {
  const files = [path.join(dataDir, 'historia_clinica.db')];
  const tenants = path.join(dataDir, 'data');
  if (existsSync(tenants)) {
    for (const f of readdirSync(tenants)) if (f.endsWith('.db')) files.push(path.join(tenants, f));
  }
  return files.filter((f) => existsSync(f));
}

function setReadOnly(readOnly) {
  for (const db of clinicalDatabases()) {
    const sql = readOnly
      ? ['INSERT', 'UPDATE'].map((e) => `CREATE TRIGGER IF NOT EXISTS solo_lectura_${e} BEFORE ${e} ON historia_clinica ` +
          "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;").join(' ')
      : 'DROP TRIGGER IF EXISTS solo_lectura_INSERT; DROP TRIGGER IF EXISTS solo_lectura_UPDATE;';
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, sql]);
  }
}

let browser;
let page;

before(async () => {
  browser = await abrirNavegador();
  ({ page } = await nuevaPagina(browser, { direccion: '192.0.2.24' }));
});

after(async () => {
  setReadOnly(false);
  if (browser) await browser.close();
});

test('una consulta que no se pudo guardar conserva todo lo escrito', async () => {
  await iniciarSesion(page, base, email, password, /\/dashboard$/);

  await page.goto(base + '/consulta/nueva');
  const escrito = {
    '#campo-nombre': 'Marta Solo Lectura',
    '#campo-motivo': 'Dolor lumbar de dos semanas',
    '#campo-exploracion_fisica': 'Contractura paravertebral.\nLasègue negativo.',
    '#campo-diagnostico': 'Lumbalgia mecánica',
    '#campo-evolucion': 'Primera consulta: reposo relativo y control en 10 días.',
  };
  for (const [campo, valor] of Object.entries(escrito)) await page.fill(campo, valor);

  setReadOnly(true);
  await Promise.all([page.waitForLoadState('load'), page.click('button:has-text("Guardar consulta")')]);
  await page.locator('.alert').first().waitFor();
  const alerta = (await page.locator('.alert').allTextContents()).join(' ');
  assert.match(alerta, /Error al crear consulta: .*readonly/);
  for (const [campo, valor] of Object.entries(escrito)) {
    assert.equal(await page.inputValue(campo), valor, campo);
  }
  await page.screenshot({ path: path.join(shots, 'solo-lectura-consulta-conservada.png'), fullPage: true });

  // The database takes writes again: the same form, as it came back, saves.
  setReadOnly(false);
  await Promise.all([page.waitForURL(/\/paciente\//), page.click('button:has-text("Guardar consulta")')]);
  assert.match((await page.locator('.alert').allTextContents()).join(' '), /Consulta creada exitosamente/);
});
