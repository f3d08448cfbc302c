// Keeps the view a person asked for across the log-on: the server never sees the part of the
// address after "#", so it is added to the form's target here.
const form = document.querySelector('form');
const target = form && form.elements.namedItem('auth_target');
if (form && target) {
  form.addEventListener('submit', () => {
    if (location.hash.startsWith('#/') && !target.value.includes('#')) {
      // Without a target the server goes to the site's top, which is where this page lives.
      target.value = (target.value || new URL('.', location.href).pathname) + location.hash;
    }
  });
}
