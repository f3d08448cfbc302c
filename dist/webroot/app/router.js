// Routes by the fragment (#/folder/3/77, #/search?q=...), so every view has its own URL that
// can be bookmarked and reloaded, the back button works, and the page itself (with the player)
// is never reloaded while browsing.

const routes = [];
let controller = null;
let current = null;  // { name, show } of the view on screen

// `pattern` matches the encoded path; its groups are handed to `view` decoded.
export function route(name, pattern, view) {
  routes.push({ name, pattern, view });
}

export function href(...parts) {
  return '#/' + parts.map((part) => encodeURIComponent(String(part))).join('/');
}

export function hrefWithQuery(path, params) {
  const query = new URLSearchParams(params).toString();
  return '#/' + path + (query ? '?' + query : '');
}

function parse() {
  const hash = location.hash;
  if (hash && !hash.startsWith('#/')) return null;  // an in-page anchor, not a view
  const text = hash ? hash.slice(2) : '';
  const mark = text.indexOf('?');
  const path = mark < 0 ? text : text.slice(0, mark);
  const query = new URLSearchParams(mark < 0 ? '' : text.slice(mark + 1));
  return { path: path || 'home', query };
}

export function start(main, { onRoute, notFound }) {
  async function show({ focus, keep = false }) {
    const scrolled = window.scrollY;
    const where = parse();
    if (!where) return;
    for (const { name, pattern, view } of routes) {
      const match = pattern.exec(where.path);
      if (!match) continue;
      let args;
      try {
        args = match.slice(1).map((part) => (part === undefined ? undefined : decodeURIComponent(part)));
      } catch {
        break;  // a malformed escape: not a route
      }
      if (controller) controller.abort();
      controller = new AbortController();
      current = { name, show };
      if (!keep) onRoute(name, focus);
      try {
        await view({ main, args, query: where.query, signal: controller.signal });
        if (keep) window.scrollTo(0, scrolled);
      } catch (error) {
        if (error.name !== 'AbortError') showError(main, error);
      }
      return;
    }
    onRoute('none', focus);
    notFound(main);
  }
  window.addEventListener('hashchange', () => show({ focus: !quietNavigation }));
  show({ focus: false });
}

let quietNavigation = false;

// Shows the current view again where it is scrolled to (the library changed under it). Returns
// the view's route name, or null when nothing is shown.
export function refreshView(accept) {
  if (!current || !accept(current.name)) return null;
  current.show({ focus: false, keep: true });
  return current.name;
}

// Replaces the current entry (typing into the search box does not fill the history).
export function replace(hash) {
  quietNavigation = true;
  history.replaceState(null, '', hash);
  window.dispatchEvent(new HashChangeEvent('hashchange'));
  quietNavigation = false;
}

export function go(hash, { quiet = false } = {}) {
  if (location.hash === hash) return;
  quietNavigation = quiet;
  location.hash = hash;
  // hashchange fires asynchronously; the flag is read there.
  setTimeout(() => { quietNavigation = false; }, 0);
}

export function showError(main, error) {
  while (main.firstChild) main.firstChild.remove();
  const box = document.createElement('div');
  box.className = 'error-box';
  box.setAttribute('role', 'alert');
  box.textContent = error.status === 404 ? 'This item does not exist, or you may not see it.'
    : error.status === 403 ? 'You are not allowed to see this.'
    : `Something went wrong: ${error.message}`;
  main.append(box);
}
