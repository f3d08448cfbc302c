// Starts the application: who is logged on, the player (unless the account only browses), the
// views, the search box, the keyboard keys and log-out.
import { get, post, setToken, getToken, logonUrl } from './api.js';
import { localPath } from './dom.js';
import { start, go, replace, hrefWithQuery, showError, refreshView } from './router.js';
import { Player } from './player.js';
import { setup, markCurrent } from './views.js';
import { loadStars } from './mine.js';
import './admin.js';

const main = document.getElementById('main');

async function boot() {
  let me;
  try {
    me = await get('me');
  } catch (error) {
    if (error.code !== 'logged-out') showError(main, error);
    return;
  }
  setToken(me.token);
  document.getElementById('logout-token').value = getToken();
  document.getElementById('account-link').textContent = me.user.name;
  document.body.dataset.user = me.user.name;
  if (me.user.admin) for (const el of document.querySelectorAll('.needs-admin')) el.hidden = false;

  let player = null;
  if (me.user.browseOnly) {
    document.body.classList.add('browse-only');
    for (const el of document.querySelectorAll('.needs-play')) el.hidden = true;
  } else {
    const footer = document.getElementById('player');
    footer.hidden = false;
    document.body.classList.add('playing');
    player = new Player(footer, me.user.id);
    player.addEventListener('change', () => markCurrent(main));
    bindKeys(player);
  }
  setup({ me, player });
  bindSearch();
  bindLogout(player);
  document.querySelector('.skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    main.focus();
  });

  start(main, {
    onRoute(name, focus) {
      for (const link of document.querySelectorAll('.sidebar a')) {
        const active = link.dataset.nav === name || (name === 'artist' && link.dataset.nav === 'artists')
          || (name === 'album' && link.dataset.nav === 'albums') || (name === 'genre' && link.dataset.nav === 'genres')
          || (name === 'year' && link.dataset.nav === 'years') || (name === 'folder' && link.dataset.nav === 'home')
          || (name === 'playlist' && link.dataset.nav === 'playlists');
        if (active) {
          link.setAttribute('aria-current', 'page');
          revealInStrip(link);
        } else {
          link.removeAttribute('aria-current');
        }
      }
      const box = document.getElementById('search-box');
      if (name !== 'search') box.value = '';
      // Stars set meanwhile (in an app, in another tab) show on the next view.
      loadStars().catch(() => {});
      if (focus) {
        main.focus({ preventScroll: true });
        window.scrollTo(0, 0);
      }
    },
    notFound(container) {
      showError(container, { status: 404, message: 'No such page' });
    },
  });
  followLibrary();
}

// On a phone the navigation is a strip that scrolls sideways: the current page's item is brought
// into view there (the administration items lie beyond its right edge).
function revealInStrip(link) {
  const strip = link.closest('.sidebar');
  if (!strip || strip.scrollWidth <= strip.clientWidth) return;
  const shown = strip.getBoundingClientRect();
  const item = link.getBoundingClientRect();
  if (item.left >= shown.left && item.right <= shown.right) return;
  strip.scrollLeft += item.left - shown.left - (shown.width - item.width) / 2;
}

// The lists on screen follow the library: a cheap question every few seconds, and the view is
// shown again (where it is scrolled to) when files were added, changed, moved or deleted. The
// administration pages keep their own pace; nothing is asked while the page is hidden.
const LIBRARY_POLL = 5000;
function followLibrary() {
  let known = null;
  const libraryView = (name) => !name.startsWith('admin') && name !== 'account' && name !== 'me' && name !== 'queue';
  const check = async () => {
    if (document.visibilityState === 'visible') {
      try {
        const { revision } = await get('revision');
        if (known !== null && revision !== known) refreshView(libraryView);
        known = revision;
      } catch {
        // Logged out or the server is gone: the next question tells.
      }
    }
    setTimeout(check, LIBRARY_POLL);
  };
  setTimeout(check, 0);
}

function bindSearch() {
  const form = document.getElementById('search-form');
  const box = document.getElementById('search-box');
  let timer = null;
  const show = () => {
    const hash = hrefWithQuery('search', { q: box.value });
    if (location.hash.startsWith('#/search')) replace(hash);
    else go(hash, { quiet: true });
  };
  // Results while typing, but one request per pause rather than one per key.
  box.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(show, 250);
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(timer);
    show();
  });
}

function bindLogout(player) {
  const form = document.getElementById('logout-form');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const answer = await post('logout', {});
      if (player) player.release();
      location.assign(localPath(answer.location) || logonUrl());
    } catch (error) {
      if (error.code !== 'logged-out') showError(main, error);
    }
  });
}

function isTyping(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

// Space plays and pauses, the arrows seek (with Shift: previous and next track), unless the
// keyboard is busy with a field or a control that uses these keys itself.
function bindKeys(player) {
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey || isTyping(event.target)) return;
    const onControl = event.target instanceof Element && event.target.closest('button, a, summary');
    if (event.key === ' ' && !onControl) {
      event.preventDefault();
      player.toggle();
    } else if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      const forward = event.key === 'ArrowRight';
      if (event.shiftKey) {
        if (forward) player.next();
        else player.previous();
      } else {
        player.seek(player.position + (forward ? 5 : -5));
      }
    }
  });
}

boot();
