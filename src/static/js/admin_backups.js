// Backup page: a confirmation before a restore or a revocation, and a
// spinner on "Backup ahora" while the sweep runs (the page reloads after).
(function () {
  'use strict';
  document.querySelectorAll('form.js-confirmar').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      if (!window.confirm(form.dataset.confirmar)) event.preventDefault();
    });
  });
  document.querySelectorAll('form.js-backup-ahora').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      var button = form.querySelector('button');
      if (button.disabled) {
        event.preventDefault();
        return;
      }
      button.disabled = true;
      button.querySelector('.spinner-border').classList.remove('d-none');
      button.querySelector('.js-texto').textContent = 'Haciendo el backup…';
    });
  });
})();
