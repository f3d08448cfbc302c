// The first start's page: checks the two passwords, shows how strong the password is, creates the
// administrator and logs on as it, which leads to choosing the music folder.
const form = document.getElementById('setup-form');
const token = document.querySelector('meta[name="zuna-setup-token"]').getAttribute('content');
const errorBox = document.getElementById('setup-error');
const meter = document.getElementById('strength');
const strengthText = document.getElementById('strength-text');
const password = document.getElementById('setup-password');
const again = document.getElementById('setup-password2');
const LABELS = ['Too short', 'Weak', 'Fair', 'Good', 'Strong'];

// A rough guide, not a rule: length counts most, then the kinds of characters mixed in.
export function strength(text) {
  if (text.length < 8) return 0;
  const kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^A-Za-z0-9]/].filter((re) => re.test(text)).length;
  let score = 1 + (text.length >= 12 ? 1 : 0) + (text.length >= 16 ? 1 : 0) + (kinds >= 3 ? 1 : 0);
  if (/^(.)\1+$/.test(text) || /^(password|12345678|qwertyui)/i.test(text)) score = 1;
  return Math.min(4, score);
}

function showStrength() {
  const score = strength(password.value);
  meter.value = score;
  strengthText.textContent = password.value ? `Strength: ${LABELS[score]}` : 'At least 8 characters.';
}

function showError(text) {
  errorBox.textContent = text;
  errorBox.hidden = !text;
}

password.addEventListener('input', showStrength);

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = document.getElementById('setup-name').value.trim();
  const code = document.getElementById('setup-code');
  if (!name) return showError('Enter a user name.');
  if (password.value.length < 8) return showError('The password needs at least 8 characters.');
  if (password.value !== again.value) return showError('The two passwords differ.');
  if (code && !code.value.trim()) return showError('Enter the set-up code.');
  showError('');
  const button = document.getElementById('setup-submit');
  button.disabled = true;
  try {
    const body = new URLSearchParams({ action: 'create', token, name, password: password.value });
    if (code) body.set('code', code.value);
    const response = await fetch(location.pathname, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body,
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      if (response.status === 404) location.reload();  // someone else finished set-up meanwhile
      showError(answer.message || `The server answered ${response.status}.`);
      return;
    }
    // Log on as the new administrator; the log-on leads on to choosing the music folder.
    const logon = document.getElementById('setup-logon');
    logon.elements.namedItem('auth_username').value = name;
    logon.elements.namedItem('auth_password').value = password.value;
    logon.submit();
  } catch (error) {
    showError(`The server cannot be reached (${error.message}).`);
  } finally {
    button.disabled = false;
  }
});
