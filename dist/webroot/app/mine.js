// What the person keeps about the music, shared with the music apps: stars on tracks, albums and
// artists, playlists, and plays. The starred ids are held here so every list can show its stars;
// they are asked again on each view, so a star set from an app shows too.
import { h, icon } from './dom.js';
import { get, post } from './api.js';

const starred = { track: new Set(), album: new Set(), artist: new Set() };

function showStar(button, on) {
  button.setAttribute('aria-pressed', on ? 'true' : 'false');
  const name = button.dataset.name;
  const label = on ? `Remove ${name} from favourites` : `Add ${name} to favourites`;
  button.setAttribute('aria-label', label);
  button.title = label;
}

function showAllStars(root = document) {
  for (const button of root.querySelectorAll('.star-button')) {
    showStar(button, starred[button.dataset.kind].has(Number(button.dataset.id)));
  }
}

export async function loadStars() {
  const ids = await get('favourites', { ids: 1 });
  starred.track = new Set(ids.tracks);
  starred.album = new Set(ids.albums);
  starred.artist = new Set(ids.artists);
  showAllStars();
}

export function isStarred(kind, id) {
  return starred[kind].has(id);
}

// A toggle button for the star of one track, album or artist (`kind`), named after `name`.
export function starButton(kind, id, name) {
  const button = h('button', { type: 'button', class: 'icon toggle star-button', dataset: { kind, id: String(id), name } }, icon('star'));
  showStar(button, starred[kind].has(id));
  button.addEventListener('click', async () => {
    const on = !starred[kind].has(id);
    button.disabled = true;
    try {
      await post('favourites', { kind, id, starred: on });
      if (on) starred[kind].add(id);
      else starred[kind].delete(id);
      showAllStars();
      document.dispatchEvent(new CustomEvent('star-changed', { detail: { kind, id, on } }));
    } catch {
      // Left as it was: the next view shows the server's state.
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// One more play of a track, counted once it has played half way (or 4 minutes).
export function countPlay(track) {
  if (!track || !track.id) return;
  post('plays', { trackId: track.id }).catch(() => {});
}

// Asks which playlist `tracks` go to (or a new one) and adds them there.
export function addToPlaylist(tracks) {
  const ids = tracks.map((track) => track.id).filter(Boolean);
  if (!ids.length) return;
  const what = tracks.length === 1 ? tracks[0].title || tracks[0].name : `${tracks.length} tracks`;
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const list = h('ul', { class: 'playlist-choices' });
  const name = h('input', { type: 'text', name: 'name', maxlength: '200', required: true, placeholder: 'New playlist', 'aria-label': 'Name of a new playlist' });
  const dialog = h('dialog', { class: 'playlist-chooser', 'aria-label': `Add ${what} to a playlist` },
    h('h2', { text: `Add ${what} to a playlist` }), list,
    h('form', { class: 'new-playlist', method: 'dialog' }, name,
      h('button', { type: 'submit', class: 'button primary', text: 'Create' })),
    status,
    h('div', { class: 'actions' }, h('button', { type: 'button', class: 'button', text: 'Cancel', onclick: () => dialog.close() })));
  const done = async (action, fields) => {
    try {
      await post('playlists', { action, ...fields, tracks: ids.join(',') });
      dialog.close();
    } catch (error) {
      status.textContent = `Could not add: ${error.message}`;
    }
  };
  dialog.querySelector('form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (name.value.trim()) done('create', { name: name.value.trim() });
  });
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  get('playlists').then((answer) => {
    const own = answer.items.filter((playlist) => playlist.own);
    if (!own.length) list.append(h('li', { class: 'empty', text: 'No playlist yet: name a new one.' }));
    for (const playlist of own) {
      list.append(h('li', null, h('button', {
        type: 'button', class: 'button choose-playlist', dataset: { id: String(playlist.id) },
        onclick: () => done('add', { id: playlist.id }),
      }, icon('list'), `${playlist.name} (${playlist.tracks})`)));
    }
  }, (error) => { status.textContent = `Could not list the playlists: ${error.message}`; });
}
