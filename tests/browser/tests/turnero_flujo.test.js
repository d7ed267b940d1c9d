// The appointment desk in a real browser, as a receptionist works it all
// day: books two appointments with the keyboard only, moves one, calls the
// patient in, marks the visit attended and cancels the other, while a
// second desk (another browser context) sees each change without reloading;
// then both desks book the same slot at once and only one succeeds. Runs
// against the servers that scripts/browser_tests starts and keeps a
// screenshot of every step.
//
// Environment (set by scripts/browser_tests):
//   ORVALIS_URL                  the web server
//   ORVALIS_SECRETARIA_EMAIL     the demo receptionist (assigned to the demo doctor)
//   ORVALIS_SECRETARIA_PASSWORD  and her password
//   ORVALIS_MEDICO_EMAIL, ORVALIS_MEDICO_PASSWORD  the demo doctor, who
//                                registers the patient the desk then finds
//   ORVALIS_CHROMIUM, ORVALIS_SCREENSHOTS
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  abrirNavegador, camara, entorno, enviarYEsperarCarga, iniciarSesion, nuevaPagina, textoDeAlertas,
} from '../lib/navegador.js';

const [base, email, password] = entorno('ORVALIS_URL', 'ORVALIS_SECRETARIA_EMAIL', 'ORVALIS_SECRETARIA_PASSWORD');

// Within the 5 s the desk promises, with a margin for a loaded machine.
const VE_EL_CAMBIO_MS = 5000;

let browser;
let a;  // the receptionist's desk
let b;  // a second desk, watching
const erroresDePagina = [];
const tomarFoto = camara(() => a, 'turnero-');
const foto = (page, nombre) => tomarFoto(nombre, page);
const alerta = (page) => textoDeAlertas(page, 'main > .alert');

// A page of its own (a desk or the doctor) signed in as `usuario`; its
// script errors join the others.
async function entrar(usuario, clave, destino) {
  const { page } = await nuevaPagina(browser, { direccion: '192.0.2.51', errores: erroresDePagina });
  await iniciarSesion(page, base, usuario, clave, destino);
  return page;
}

async function escritorio() {
  const page = await entrar(email, password, /\/turnero$/);
  await page.locator('#dia .columna-medico').first().waitFor();
  return page;
}

// The demo doctor registers a patient of his own, whom the desk then finds.
async function pacienteDelMedico(nombre, dni, telefono) {
  const page = await entrar(process.env.ORVALIS_MEDICO_EMAIL,
    process.env.ORVALIS_MEDICO_PASSWORD, /\/dashboard$/);
  await page.goto(base + '/pacientes/nuevo');
  await page.fill('#campo-nombre', nombre);
  await page.fill('#campo-nro_id', dni);
  await page.fill('#campo-contacto', telefono);
  await Promise.all([page.waitForURL(/\/pacientes$/), page.click('button[type=submit]')]);
  await page.close();
}

// Nothing focused: the desk's one-key commands apply.
async function sinFoco(page) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

// The appointment row of a patient on a desk.
const fila = (page, paciente) => page.locator('li.turno', { hasText: paciente });

// Books the next free slot with the keyboard only: P fills doctor, day and
// hour, N goes to the patient, Enter sends. Returns the hour booked.
async function reservarConTeclado(page, paciente, dni) {
  await sinFoco(page);
  await page.keyboard.press('p');
  await page.waitForFunction(() => document.getElementById('campo-hora').value !== '');
  const hora = await page.inputValue('#campo-hora');
  await page.keyboard.press('Escape');
  await sinFoco(page);
  await page.keyboard.press('n');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'campo-paciente');
  await page.keyboard.type(paciente);
  await page.keyboard.press('Tab');
  await page.keyboard.type(dni);
  await enviarYEsperarCarga(page, () => page.keyboard.press('Enter'));
  assert.match(page.url(), /\/turnero/);
  return hora;
}

before(async () => {
  browser = await abrirNavegador();
  await pacienteDelMedico('Zulema Quintana', '33444555', '011 5555-0101');
  a = await escritorio();
  b = await escritorio();
}, { timeout: 120000 });

after(async () => {
  if (browser) await browser.close();
});

// A step that hangs (a page blocked, say) fails the run instead of holding CI.
test('la recepción agenda, mueve, llama, atiende y cancela; otro escritorio lo ve solo', { timeout: 120000 }, async (t) => {
  let dia;
  let horaMarta;

  await t.test('reserva dos turnos solo con el teclado', async () => {
    await foto(a, 'inicio');
    horaMarta = await reservarConTeclado(a, 'Marta Quiroga', '27111222');
    assert.match(await alerta(a), /✓ Turno creado exitosamente para Marta Quiroga/);
    await fila(a, 'Marta Quiroga').waitFor();
    dia = await a.inputValue('#fecha-dia');
    await reservarConTeclado(a, 'Bruno Díaz', '30999888');
    assert.match(await alerta(a), /✓ Turno creado exitosamente para Bruno Díaz/);
    await foto(a, 'dos-turnos');
  });

  await t.test('el paciente conocido aparece desde la segunda letra y trae sus datos', async () => {
    await sinFoco(a);
    await a.keyboard.press('n');
    await a.keyboard.type('Z');
    assert.equal(await a.locator('#sugerencias-paciente li').count(), 0);
    await a.keyboard.type('ul');
    await a.locator('#sugerencias-paciente li', { hasText: 'Zulema Quintana' }).waitFor();
    await a.keyboard.press('ArrowDown');
    await a.keyboard.press('Enter');
    assert.equal(await a.inputValue('#campo-paciente'), 'Zulema Quintana');
    assert.equal(await a.inputValue('#campo-dni'), '33444555');
    assert.equal(await a.inputValue('#campo-telefono'), '011 5555-0101');
    assert.equal(await a.locator('#sugerencias-paciente li').count(), 0);
    await foto(a, 'paciente-conocido');
    // Nothing is booked: the form is emptied for the next steps.
    await a.fill('#campo-paciente', '');
    await a.fill('#campo-dni', '');
    await a.fill('#campo-telefono', '');
    const marta = fila(a, 'Marta Quiroga');
    assert.match(await marta.textContent(), new RegExp(horaMarta));
    assert.match(await marta.locator('.turno-estado').textContent(), /Pendiente/);
    assert.match(await marta.locator('.turno-tipo').textContent(), /Control/);
  });

  await t.test('el otro escritorio ve los turnos sin recargar', async () => {
    await b.evaluate(() => { window.sinRecargar = true; });
    if ((await b.inputValue('#fecha-dia')) !== dia) {
      await b.fill('#fecha-dia', dia);
      await b.dispatchEvent('#fecha-dia', 'change');
    }
    await fila(b, 'Bruno Díaz').waitFor({ timeout: VE_EL_CAMBIO_MS });
    await fila(b, 'Marta Quiroga').waitFor({ timeout: VE_EL_CAMBIO_MS });
  });

  await t.test('mueve un turno desde su fila', async () => {
    await sinFoco(a);
    await a.keyboard.press('ArrowDown');
    assert.match(await a.evaluate(() => document.activeElement.textContent), /Marta Quiroga/);
    await a.keyboard.press('e');
    assert.match(await a.locator('#titulo-form').textContent(), /Mover o editar/);
    assert.equal(await a.evaluate(() => document.activeElement.id), 'campo-hora');
    await a.keyboard.type('19:45');
    await foto(a, 'moviendo');
    // Escape closes the list of free hours; Enter sends.
    await a.keyboard.press('Escape');
    await enviarYEsperarCarga(a, () => a.keyboard.press('Enter'));
    assert.match(await alerta(a), /Turno actualizado exitosamente/);
    await fila(a, 'Marta Quiroga').waitFor();
    assert.match(await fila(a, 'Marta Quiroga').locator('.turno-hora').textContent(), /19:45/);
    await b.waitForFunction(() =>
      [...document.querySelectorAll('li.turno')].some((li) => /Marta Quiroga/.test(li.textContent) && /19:45/.test(li.textContent)),
    null, { timeout: VE_EL_CAMBIO_MS });
  });

  await t.test('llama al paciente y lo marca atendido, en la página', async () => {
    await fila(a, 'Marta Quiroga').focus();
    await a.keyboard.press('l');
    await a.waitForFunction(() => /Estado cambiado a confirmado/.test(document.getElementById('aviso-turnero').textContent));
    assert.match(await fila(a, 'Marta Quiroga').locator('.turno-estado').textContent(), /Llamado/);
    await b.waitForFunction(() =>
      [...document.querySelectorAll('li.turno')].some((li) => /Marta Quiroga/.test(li.textContent) && /Llamado/.test(li.textContent)),
    null, { timeout: VE_EL_CAMBIO_MS });
    await foto(b, 'otro-ve-llamado');

    await fila(a, 'Marta Quiroga').focus();
    await a.keyboard.press('a');
    await a.waitForFunction(() => /Estado cambiado a atendido/.test(document.getElementById('aviso-turnero').textContent));
    assert.match(await fila(a, 'Marta Quiroga').locator('.turno-estado').textContent(), /Atendido/);
    await foto(a, 'atendido');
  });

  await t.test('cancela el otro turno tras confirmar', async () => {
    await fila(a, 'Bruno Díaz').focus();
    const pregunta = new Promise((resolve) => a.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
    await a.keyboard.press('c');
    assert.match(await pregunta, /¿Cancelar el turno de Bruno Díaz/);
    await a.waitForFunction(() => /Estado cambiado a cancelado/.test(document.getElementById('aviso-turnero').textContent));
    assert.match(await fila(a, 'Bruno Díaz').locator('.turno-estado').textContent(), /Cancelado/);
    await b.waitForFunction(() =>
      [...document.querySelectorAll('li.turno')].some((li) => /Bruno Díaz/.test(li.textContent) && /Cancelado/.test(li.textContent)),
    null, { timeout: VE_EL_CAMBIO_MS });
    assert.equal(await b.evaluate(() => window.sinRecargar), true, 'the second desk reloaded');
    await foto(b, 'otro-ve-cancelado');
  });

  await t.test('refusa una fecha pasada antes de enviarla', async () => {
    await sinFoco(a);
    await a.keyboard.press('n');
    await a.keyboard.type('Nadie Pasado');
    await a.fill('#campo-fecha', '2020-01-02');
    await a.fill('#campo-hora', '10:00');
    await a.focus('#campo-paciente');
    await a.keyboard.press('Enter');
    await a.locator('#campo-fecha.is-invalid').waitFor();
    assert.equal(await a.locator('#error-fecha').textContent(), 'No se puede agendar un turno en una fecha anterior a hoy');
    assert.match(a.url(), /\/turnero/);
    await a.fill('#campo-paciente', '');
  });

  await t.test('dos escritorios reservan el mismo horario a la vez: uno solo lo logra', async () => {
    const reservas = [];
    for (const [page, paciente] of [[a, 'Carla Uno'], [b, 'Dario Dos']]) {
      await page.fill('#campo-hora', '');
      await sinFoco(page);
      await page.keyboard.press('p');
      await page.waitForFunction(() => document.getElementById('campo-hora').value !== '');
      reservas.push({ page, paciente, hora: await page.inputValue('#campo-hora'), fecha: await page.inputValue('#campo-fecha') });
      await page.fill('#campo-paciente', paciente);
    }
    assert.equal(reservas[0].hora, reservas[1].hora);
    assert.equal(reservas[0].fecha, reservas[1].fecha);
    await Promise.all(reservas.map(({ page }) =>
      enviarYEsperarCarga(page, () => page.locator('#btn-guardar').click())));
    const mensajes = [await alerta(a), await alerta(b)];
    await foto(a, 'doble-a');
    await foto(b, 'doble-b');
    assert.equal(mensajes.filter((m) => /✓ Turno creado exitosamente/.test(m)).length, 1, mensajes.join(' / '));
    assert.equal(mensajes.filter((m) => /Ya existe un turno en ese horario/.test(m)).length, 1, mensajes.join(' / '));
    // The refused desk keeps what was typed.
    const refusado = /Ya existe/.test(mensajes[0]) ? reservas[0] : reservas[1];
    assert.equal(await refusado.page.inputValue('#campo-paciente'), refusado.paciente);
  });

  await t.test('se puede usar en un teléfono', async () => {
    await a.setViewportSize({ width: 390, height: 844 });
    await foto(a, 'telefono');
    const ancho = await a.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(ancho <= 390, 'the page is ' + ancho + ' px wide');
  });

  assert.deepEqual(erroresDePagina, []);
});
