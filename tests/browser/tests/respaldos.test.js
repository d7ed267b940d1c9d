// The backup page in a real browser, as the demo administrator: "Backup
// ahora" with its spinner, the drill's badge, the secondary folder, the
// cloud upload to the development central server, and a restore that asks
// first and names the database it replaces. Runs after the doctor's tests,
// so the clinic's database has data to back up.
//
// Environment (set by scripts/browser_tests): ORVALIS_URL,
// ORVALIS_ADMIN_EMAIL, ORVALIS_ADMIN_PASSWORD, ORVALIS_CHROMIUM,
// ORVALIS_SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, camara, entorno, iniciarSesion, nuevaPagina, textoDeAlertas } from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_ADMIN_EMAIL', 'ORVALIS_ADMIN_PASSWORD');

let browser;
let page;
let erroresDePagina;
const foto = camara(() => page, 'respaldos-');

// Submits with a click and waits for the page the POST redirects to.
async function enviar(objetivo) {
  const llegada = page.waitForResponse((r) => r.request().method() === 'GET' && /\/admin\/backups$/.test(r.url()));
  await (typeof objetivo === 'string' ? page.click(objetivo) : objetivo.click());
  await llegada;
  await page.waitForLoadState('load');
}

const alerta = () => textoDeAlertas(page);

before(async () => {
  browser = await abrirNavegador();
  ({ page, errores: erroresDePagina } = await nuevaPagina(browser, { direccion: '192.0.2.43' }));
});

after(async () => {
  if (browser) await browser.close();
});

test('el administrador respalda, configura y restaura', async (t) => {
  await t.test('entra a Respaldos desde el menú', async () => {
    await iniciarSesion(page, base, email, password, /\/admin\/$/);
    await Promise.all([page.waitForURL(/\/admin\/backups$/), page.click('nav >> text=Respaldos')]);
    assert.equal((await page.locator('h1').textContent()).trim(), 'Respaldos');
    await foto('vacia');
  });

  await t.test('"Backup ahora" muestra que trabaja y después el resultado', async () => {
    // What the button shows while the request is under way, read at the
    // moment of the submit (after the page's own handler).
    let estado = null;
    const escucha = (m) => { if (m.text().startsWith('estado-boton ')) estado = JSON.parse(m.text().slice(13)); };
    page.on('console', escucha);
    await page.evaluate(() => {
      const form = document.querySelector('form.js-backup-ahora');
      form.addEventListener('submit', () => {
        const boton = form.querySelector('button');
        console.log('estado-boton ' + JSON.stringify({
          deshabilitado: boton.disabled,
          spinner: !boton.querySelector('.spinner-border').classList.contains('d-none'),
          texto: boton.textContent.trim(),
        }));
      });
    });
    await enviar('form.js-backup-ahora button');
    page.off('console', escucha);
    assert.deepEqual(estado, { deshabilitado: true, spinner: true, texto: 'Haciendo el backup…' });
    assert.match(await alerta(), /Backup completado: \d+ base\(s\) respaldada\(s\)\./);
    assert.ok(await page.locator('tbody tr').count() >= 1);
    assert.match(await page.locator('tbody tr').first().textContent(), /Verificado/);
    await foto('tras-backup');
  });

  await t.test('la carpeta secundaria que falta se guarda con aviso', async () => {
    await page.fill('#secondary_dir', '/media/disco-que-no-esta');
    await enviar('text=Guardar carpeta');
    const texto = await alerta();
    assert.match(texto, /La carpeta "\/media\/disco-que-no-esta" no existe o no es accesible/);
    assert.match(texto, /Destino de backup secundario actualizado/);
    assert.equal(await page.inputValue('#secondary_dir'), '/media/disco-que-no-esta');
    await page.fill('#secondary_dir', '');
    await enviar('text=Guardar carpeta');
    assert.match(await alerta(), /Backup secundario desactivado/);
  });

  await t.test('el respaldo en la nube se activa y sube cifrado', async () => {
    await page.check('#cloud_backup_enabled');
    await enviar('#titulo-nube ~ form button');
    assert.match(await alerta(), /Backup en la nube activado\./);
    assert.match(await page.locator('body').textContent(), /Credenciales listas/);
    await enviar('form.js-backup-ahora button');
    // Other browser tests share this server and leave other clinics' files,
    // whose upload may lack credentials; this clinic's own must not fail.
    assert.doesNotMatch(await alerta(), /Error al cifrar\/subir/);
    assert.match(await page.locator('.alert-success').last().textContent(), /Última subida correcta/);
    await foto('nube');
  });

  await t.test('restaurar pregunta antes y nombra la base que reemplaza', async () => {
    const fila = page.locator('tbody tr').first();
    const nombre = (await fila.locator('small').first().textContent()).trim();
    const filas = await page.locator('tbody tr').count();
    let mensaje = '';
    page.once('dialog', async (d) => { mensaje = d.message(); await d.dismiss(); });
    await fila.locator('button', { hasText: 'Restaurar' }).click();
    assert.ok(mensaje.startsWith('¿Restaurar ' + nombre + '? Se reemplazará la base de datos'), mensaje);
    // Declined: the page stays as it was, no safety copy was made.
    await page.reload();
    assert.equal(await page.locator('tbody tr').count(), filas);

    page.once('dialog', (d) => d.accept());
    await enviar(fila.locator('button', { hasText: 'Restaurar' }));
    assert.match(await alerta(), /Backup restaurado exitosamente/);
    assert.match(await page.locator('tbody').textContent(), /pre_restore/);
    await foto('restaurado');
  });

  assert.deepEqual(erroresDePagina, []);
});
