// The views of the application. Every text that comes from the index (tags, file and folder
// names) goes into the page through dom.js, never as markup.
import { h, icon, iconButton, fill, localPath, BASE, PLACEHOLDER, formatLength, formatBytes, formatTime, plural } from './dom.js';
import { get, post } from './api.js';
import { href, hrefWithQuery, route, refreshView } from './router.js';
import { pagedList } from './list.js';
import { starButton, addToPlaylist } from './mine.js';
import { QUALITIES, streamingQuality, setStreamingQuality } from './player.js';

let me = null;
let player = null;

// The streaming quality of this browser: files richer than it are transcoded by the server.
function qualitySetting(transcoding) {
  const select = h('select', { id: 'streaming-quality', name: 'quality' },
    QUALITIES.map((value) => h('option', { value, text: value === 'original' ? 'Original' : `${value} kbit/s` })));
  select.value = streamingQuality();
  select.addEventListener('change', () => setStreamingQuality(select.value));
  return h('div', { class: 'setting' },
    h('h2', { text: 'Settings' }),
    h('label', { for: 'streaming-quality', text: 'Streaming quality in this browser ' }), select,
    transcoding === false ? h('p', { text: 'Transcoding is off on this server: files are sent as they are.' }) : null);
}

export function setup(context) {
  me = context.me;
  player = context.player;
}

const canPlay = () => player !== null && !me.user.browseOnly;

function title(text) {
  document.title = `${text} · Zunacast`;
}

function heading(text, sub) {
  return [h('h1', { text }), sub ? h('p', { class: 'sub', text: sub }) : null];
}

function picture(src, alt, size, extra = {}) {
  return h('img', {
    class: 'cover', src: localPath(src) || PLACEHOLDER, alt, width: size, height: size,
    loading: 'lazy', decoding: 'async', ...extra,
  });
}

// The picture of an entry at the size it is shown (twice that for sharp screens, in steps).
function sized(src, size) {
  if (!src) return src;
  return `${src}${src.includes('?') ? '&' : '?'}size=${size <= 64 ? 128 : 300}`;
}

const LOSSLESS = new Set(['FLAC', 'ALAC', 'PCM', 'AIFF', 'APE', 'WavPack']);

// The format and quality of a track: "FLAC 24/96", "AAC 256", "MP3 320".
export function quality(track) {
  if (!track.codec) return '';
  if (LOSSLESS.has(track.codec) && track.bitDepth && track.sampleRate) {
    const khz = track.sampleRate / 1000;
    return `${track.codec} ${track.bitDepth}/${Number.isInteger(khz) ? khz : khz.toFixed(1)}`;
  }
  return track.bitRate ? `${track.codec} ${track.bitRate}` : track.codec;
}

function trackMeta(track, { withAlbum = true } = {}) {
  const parts = [];
  if (track.artist) parts.push(track.artist);
  if (withAlbum && track.album) parts.push(track.album);
  if (track.year) parts.push(String(track.year));
  return parts.join(' · ');
}

// One row of a track list. `context` is the list the track belongs to, for "play" to queue the
// rest of it after the track.
function trackRow(track, number, context, options = {}) {
  const isCurrent = player && player.current && player.current.hash === track.hash;
  const actions = [];
  if (canPlay() && track.audio !== false) {
    actions.push(iconButton('play', `Play ${track.title}`, () => {
      const list = context();
      const start = list.findIndex((item) => item.hash === track.hash);
      player.playList(list, Math.max(0, start));
    }, { class: 'icon play-button', 'data-hash': track.hash }));
    actions.push(iconButton('add', `Add ${track.title} to the queue`, () => player.add([track]), { class: 'icon queue-button' }));
  }
  if (track.id) {
    actions.push(starButton('track', track.id, track.title || track.name));
    if (!options.noPlaylist) {
      actions.push(iconButton('list', `Add ${track.title || track.name} to a playlist`, () => addToPlaylist([track]), { class: 'icon playlist-button' }));
    }
  }
  if (options.extraActions) actions.push(...options.extraActions(track));
  if (canPlay() && localPath(track.stream)) {
    actions.push(h('a', {
      class: 'icon-link', href: localPath(track.stream), download: track.name, title: `Download ${track.name}`,
      'aria-label': `Download ${track.name}`,
    }, icon('download')));
  }
  return h('li', { class: `row track${isCurrent ? ' current' : ''}`, dataset: { hash: track.hash } },
    track.audio === false ? h('span', { class: 'num' }, icon('file'))
      : h('span', { class: 'num', text: number ? String(number) : '' }),
    h('div', { class: 'main-text' },
      options.linkAlbum && track.album
        ? h('a', { class: 'title title-link', href: track.albumId ? href('album', track.albumId) : href('album', track.artist, track.album), text: track.title || track.name })
        : h('div', { class: 'title', text: track.title || track.name }),
      h('div', { class: 'meta' }, options.meta ? options.meta(track) : trackMeta(track),
        quality(track) ? h('span', { class: 'quality', text: quality(track) }) : null),
      options.showFolder && track.folder !== undefined
        ? h('a', { class: 'folder-link', href: href('folder', track.share, track.folder), text: 'Open its folder', 'aria-label': `Open the folder of ${track.title || track.name}` })
        : null),
    h('span', { class: 'len', text: track.length ? formatLength(track.length) : '' }),
    h('span', { class: 'row-actions' }, actions));
}

function folderRow(folder) {
  return h('li', { class: 'row folder' },
    h('span', { class: 'num' }, icon('folder')),
    h('div', { class: 'main-text' },
      h('a', { class: 'title title-link', href: href('folder', folder.share, folder.id), text: folder.name }),
      h('div', { class: 'meta', text: `${plural(folder.folders || 0, 'folder', 'folders')}, ${plural(folder.files || 0, 'file', 'files')}` })),
    h('span', { class: 'len' }),
    h('span', { class: 'row-actions' }));
}

function albumCard(album) {
  const link = album.id ? href('album', album.id) : href('album', album.artist, album.album);
  return h('li', { class: `card${album.compilation ? ' compilation' : ''}` },
    h('a', { href: link },
      picture(sized(album.picture, 300), `Cover of ${album.album}`, 160),
      h('div', { class: 'title', text: album.album || 'Unknown album' }),
      h('div', { class: 'meta', text: [album.artist, album.year || null].filter(Boolean).join(' · ') })),
    h('div', { class: 'card-foot' },
      h('span', { class: 'meta', text: plural(album.tracks || 0, 'track', 'tracks') }),
      album.id ? starButton('album', album.id, album.album || 'Unknown album') : null));
}

function playButtons(load, label) {
  if (!canPlay()) return null;
  return h('div', { class: 'actions' },
    h('button', { type: 'button', class: 'button primary play-all', onclick: async () => player.playList(await load(), 0) },
      icon('play'), `Play ${label}`),
    h('button', { type: 'button', class: 'button add-all', onclick: async () => player.add(await load()) },
      icon('add'), 'Add to queue'),
    h('button', { type: 'button', class: 'button playlist-all', onclick: async () => addToPlaylist(await load()) },
      icon('list'), 'Add to playlist'));
}

// Highlights the playing track in whatever list is shown.
export function markCurrent(main) {
  const hash = player && player.current ? player.current.hash : null;
  for (const row of main.querySelectorAll('.row.track')) row.classList.toggle('current', row.dataset.hash === hash);
}

// ---- home ----------------------------------------------------------------------------------

route('home', /^home$/, async ({ main, signal }) => {
  const data = await get('home', {}, signal);
  title('Home');
  fill(main, ...heading(`Hello, ${me.user.name}`, 'Your shares, what you played and what was added lately.'));
  main.append(h('h2', { text: 'Shares' }));
  if (!data.shares.length) {
    main.append(h('p', { class: 'empty', text: 'No share is open to you from this address.' }));
  } else {
    main.append(h('ul', { class: 'cards shares' }, data.shares.map((share) => h('li', { class: 'card share' },
      h('a', { href: href('folder', share.id, 0) },
        h('div', { class: 'title', text: share.name })),
      h('div', { class: 'meta', text: `${plural(share.folders, 'folder', 'folders')}, ${plural(share.files, 'file', 'files')}` }),
      h('div', { class: 'meta', text: `Indexed: ${formatTime(share.indexed)}` })))));
  }
  for (const [key, label, id] of [['recentlyPlayed', 'Recently played', 'recently-played'], ['mostPlayed', 'Most played', 'most-played']]) {
    const played = data[key] || [];
    if (!played.length) continue;
    const list = played.filter((track) => track.audio);
    main.append(h('section', { class: 'played', id },
      h('h2', { text: label }),
      h('ul', { class: 'rows' }, played.map((track, i) => trackRow(track, i + 1, () => list, {
        linkAlbum: true,
        meta: (t) => [trackMeta(t), key === 'mostPlayed' ? plural(t.plays, 'play', 'plays') : `played ${formatTime(t.lastPlayed)}`].filter(Boolean).join(' · '),
      })))));
  }
  if (data.recent && data.recent.length) {
    main.append(h('h2', { text: 'Recently added' }));
    const list = data.recent.filter((track) => track.audio);
    main.append(h('ul', { class: 'rows' }, data.recent.map((track, i) => trackRow(track, i + 1, () => list))));
  }
});

// ---- folders -------------------------------------------------------------------------------

route('folder', /^folder\/([^/]+)\/([^/]+)$/, async ({ main, args: [share, folderId], signal }) => {
  const first = await get('folder', { share, id: folderId === '0' ? undefined : folderId, limit: 100 }, signal);
  const folder = first.folder;
  title(folder.name);
  const crumbs = h('nav', { class: 'crumbs', 'aria-label': 'Folders' }, h('ol', null, first.crumbs.map((crumb, i) =>
    h('li', null, h('a', {
      href: href('folder', first.share.id, crumb.id), text: crumb.name,
      'aria-current': i === first.crumbs.length - 1 ? 'page' : null,
    })))));
  const loadFiles = async () => {
    const page = await get('folder', { share, id: folder.id || undefined, offset: folder.folders, limit: 500 });
    return page.items.filter((item) => item.kind === 'file' && item.audio);
  };
  const rows = h('ul', { class: 'rows folder-list' });
  const loaded = [];
  const context = () => loaded.filter((item) => item.audio);
  const render = (item) => {
    if (item.kind === 'folder') return folderRow(item);
    loaded.push(item);
    // Tagged files show their track number, the rest only their name.
    return trackRow(item, item.track || '', context, { meta: (track) => (track.artist ? trackMeta(track) : track.name) });
  };
  const { pager } = pagedList({
    list: rows, signal, pageSize: 100, noun: 'entries', render,
    load: (offset, limit) => (offset === 0 ? Promise.resolve(first)
      : get('folder', { share, id: folder.id || undefined, offset, limit }, signal)),
  });
  fill(main, crumbs, h('div', { class: 'view-head' },
    picture(folder.picture, `Picture of ${folder.name}`, 160),
    h('div', { class: 'head-text' },
      ...heading(folder.name, `${plural(folder.folders, 'folder', 'folders')}, ${plural(folder.files, 'file', 'files')}, ${formatBytes(folder.size)}`),
      folder.files ? playButtons(loadFiles, 'folder') : null)));
  main.append(first.total ? rows : h('p', { class: 'empty', text: 'This folder is empty.' }), pager);
});

// ---- tags ----------------------------------------------------------------------------------

route('artists', /^artists$/, async ({ main, query, signal }) => {
  const letter = query.get('letter') || '';
  const first = await get('artists', { letter, limit: 100 }, signal);
  title(letter ? `Artists: ${letter}` : 'Artists');
  const letters = h('ul', { class: 'letters', 'aria-label': 'Jump to a letter' },
    h('li', null, h('a', { href: '#/artists', text: 'All', 'aria-current': letter ? null : 'page' })),
    first.letters.map((l) => h('li', null, h('a', {
      href: hrefWithQuery('artists', { letter: l }), text: l, 'aria-current': l === letter ? 'page' : null,
    }))));
  const rows = h('ul', { class: 'rows artist-list' });
  const { pager } = pagedList({
    list: rows, signal, noun: 'artists',
    load: (offset, limit) => (offset === 0 ? Promise.resolve(first) : get('artists', { letter, offset, limit }, signal)),
    render: (artist) => h('li', { class: 'row artist' },
      h('span', { class: 'num' }, picture(sized(artist.picture, 64), '', 36)),
      h('div', { class: 'main-text' },
        h('a', { class: 'title title-link', href: href('artist', artist.name), text: artist.name }),
        h('div', { class: 'meta', text: `${plural(artist.albums, 'album', 'albums')}, ${plural(artist.tracks, 'track', 'tracks')}` })),
      h('span', { class: 'len' }), h('span', { class: 'row-actions' }, starButton('artist', artist.id, artist.name))),
  });
  fill(main, ...heading('Artists'), letters, first.total ? rows : h('p', { class: 'empty', text: 'No artists.' }), pager);
});

// "2 albums, appears on 3": counted on the first page where it holds them all.
function albumCounts(page) {
  if (page.items.length < page.total) return plural(page.total, 'album', 'albums');
  const appears = page.items.filter((album) => album.appearsOn).length;
  const own = page.items.length - appears;
  return [own || !appears ? plural(own, 'album', 'albums') : null, appears ? `appears on ${plural(appears, 'album', 'albums')}` : null]
    .filter(Boolean).join(', ');
}

route('artist', /^artist\/([^/]+)$/, async ({ main, args: [artist], signal }) => {
  const first = await get('albums', { artist, limit: 100 }, signal);
  const name = first.artist || artist;
  title(name);
  const own = h('ul', { class: 'cards albums' });
  const appears = h('ul', { class: 'cards albums appears-on' });
  const appearsSection = h('section', { class: 'appears', hidden: true }, h('h2', { text: 'Appears on' }), appears);
  // The artist's own albums come first in the answer, the albums it appears on after them.
  const { pager } = pagedList({
    list: own, signal, noun: 'albums',
    render: (album) => {
      if (!album.appearsOn) return albumCard(album);
      appearsSection.hidden = false;
      appears.append(albumCard(album));
      return document.createComment('');
    },
    load: (offset, limit) => (offset === 0 ? Promise.resolve(first) : get('albums', { artist, offset, limit }, signal)),
  });
  fill(main,
    h('nav', { class: 'crumbs', 'aria-label': 'Artists' }, h('ol', null,
      h('li', null, h('a', { href: '#/artists', text: 'Artists' })),
      h('li', null, h('a', { href: href('artist', artist), text: name, 'aria-current': 'page' })))),
    h('div', { class: 'view-head' },
      first.artistId ? picture(sized(`${BASE}api/picture.zuna?artistId=${first.artistId}`, 300), `Picture of ${name}`, 160, { loading: null }) : null,
      h('div', { class: 'head-text' }, ...heading(name, albumCounts(first)),
        first.artistId ? h('div', { class: 'actions' }, starButton('artist', first.artistId, name)) : null)),
    own, appearsSection, pager);
});

route('albums', /^albums$/, async ({ main, signal }) => {
  title('Albums');
  const cards = h('ul', { class: 'cards albums' });
  const { pager, first } = pagedList({
    list: cards, signal, noun: 'albums', render: albumCard,
    load: (offset, limit) => get('albums', { offset, limit }, signal),
  });
  await first;
  fill(main, ...heading('Albums'), cards, pager);
});

async function albumView({ main, signal }, params) {
  const data = await get('tracks', { ...params, limit: 500 }, signal);
  if (!data.total || !data.album) {
    const error = new Error('not found');
    error.status = 404;
    throw error;
  }
  const album = data.album;
  const tracks = data.items;
  const artist = album.artist;
  const length = tracks.reduce((sum, track) => sum + (track.length || 0), 0);
  const qualities = [...new Set(tracks.map(quality).filter(Boolean))];
  title(album.album || 'Unknown album');
  const rowOf = (track) => trackRow(track, track.track || '', () => tracks, {
    meta: (t) => [t.artist && t.artist !== artist ? t.artist : null, t.composer ? `Composer: ${t.composer}` : null]
      .filter(Boolean).join(' · ') || t.name,
  });
  // One section per disc where there are several.
  const discs = [...new Set(tracks.map((track) => track.disc || 0))];
  const lists = discs.length > 1
    ? discs.map((disc) => h('section', { class: 'disc', dataset: { disc: String(disc) } },
      h('h2', { class: 'disc-title', text: disc ? `Disc ${disc}` : 'Other tracks' }),
      h('ul', { class: 'rows album-tracks' }, tracks.filter((track) => (track.disc || 0) === disc).map(rowOf))))
    : [h('ul', { class: 'rows album-tracks' }, tracks.map(rowOf))];
  fill(main,
    h('nav', { class: 'crumbs', 'aria-label': 'Artist' }, h('ol', null,
      h('li', null, h('a', { href: '#/artists', text: 'Artists' })),
      h('li', null, h('a', { href: href('artist', artist), text: artist || 'Unknown artist' })),
      h('li', null, h('a', { href: href('album', album.id), text: album.album || 'Unknown album', 'aria-current': 'page' })))),
    h('div', { class: 'view-head' },
      picture(sized(album.picture, 300), `Cover of ${album.album}`, 160, { loading: null }),
      h('div', { class: 'head-text' },
        ...heading(album.album || 'Unknown album', [artist, album.year || null, discs.length > 1 ? plural(discs.length, 'disc', 'discs') : null,
          plural(data.total, 'track', 'tracks'), formatLength(length)].filter(Boolean).join(' · ')),
        qualities.length ? h('p', { class: 'quality-line', text: qualities.join(', ') }) : null,
        h('div', { class: 'head-actions' }, playButtons(async () => tracks, 'album'),
          album.id ? starButton('album', album.id, album.album || 'Unknown album') : null))),
    ...lists);
}

route('album', /^album\/([0-9]+)$/, (context) => albumView(context, { albumId: context.args[0] }));
route('album', /^album\/([^/]*)\/([^/]*)$/, (context) => albumView(context, { artist: context.args[0], album: context.args[1] }));

function countList(endpoint, name, render) {
  return async ({ main, signal }) => {
    title(name);
    const list = h('ul', { class: 'tags' });
    const { pager, first } = pagedList({
      list, signal, noun: name.toLowerCase(), pageSize: 200, render,
      load: (offset, limit) => get(endpoint, { offset, limit }, signal),
    });
    await first;
    fill(main, ...heading(name), list, pager);
  };
}

route('genres', /^genres$/, countList('genres', 'Genres', (genre) =>
  h('li', null, h('a', { href: href('genre', genre.name) }, genre.name || 'No genre', h('span', { class: 'count', text: String(genre.tracks) })))));
route('years', /^years$/, countList('years', 'Years', (year) =>
  h('li', null, h('a', { href: href('year', year.year) }, year.year ? String(year.year) : 'No year', h('span', { class: 'count', text: String(year.tracks) })))));

function trackListView(kind, label) {
  return async ({ main, args: [value], signal }) => {
    const params = { [kind]: value };
    const first = await get('tracks', { ...params, limit: 100 }, signal);
    title(value);
    const rows = h('ul', { class: 'rows' });
    const loaded = [];
    const { pager } = pagedList({
      list: rows, signal, noun: 'tracks',
      load: (offset, limit) => (offset === 0 ? Promise.resolve(first) : get('tracks', { ...params, offset, limit }, signal)),
      render: (track, i) => {
        loaded.push(track);
        return trackRow(track, i + 1, () => loaded);
      },
    });
    fill(main, ...heading(value || `No ${label.toLowerCase()}`, `${label} · ${plural(first.total, 'track', 'tracks')}`),
      playButtons(async () => loaded, 'these'), rows, pager);
  };
}
route('genre', /^genre\/([^/]*)$/, trackListView('genre', 'Genre'));
route('year', /^year\/([^/]+)$/, trackListView('year', 'Year'));

// ---- search --------------------------------------------------------------------------------

route('search', /^search$/, async ({ main, query, signal }) => {
  const q = query.get('q') || '';
  const box = document.getElementById('search-box');
  if (document.activeElement !== box) box.value = q;
  title(q ? `Search: ${q}` : 'Search');
  if (q.trim().length < 2) {
    fill(main, ...heading('Search', 'Type at least two letters to search titles, artists, albums and file names.'));
    return;
  }
  const data = await get('search', { q, limit: 20 }, signal);
  if (signal.aborted) return;
  const groups = [];
  if (data.artists.length) {
    groups.push(h('section', { class: 'results artists' }, h('h2', { text: 'Artists' }),
      h('ul', { class: 'tags' }, data.artists.map((artist) => h('li', null,
        h('a', { href: href('artist', artist.name) }, artist.name, h('span', { class: 'count', text: String(artist.tracks) })))))));
  }
  if (data.albums.length) {
    groups.push(h('section', { class: 'results albums' }, h('h2', { text: 'Albums' }),
      h('ul', { class: 'cards albums' }, data.albums.map(albumCard))));
  }
  if (data.tracks.length) {
    const tracks = data.tracks;
    groups.push(h('section', { class: 'results tracks' }, h('h2', { text: 'Tracks' }),
      h('ul', { class: 'rows' }, tracks.map((track, i) => trackRow(track, i + 1, () => tracks, { linkAlbum: true, showFolder: true })))));
  }
  if (data.folders.length) {
    groups.push(h('section', { class: 'results folders' }, h('h2', { text: 'Folders' }),
      h('ul', { class: 'rows' }, data.folders.map(folderRow))));
  }
  fill(main, ...heading(`Results for “${q}”`), ...(groups.length ? groups : [h('p', { class: 'empty', text: 'Nothing matches.' })]));
});

// ---- queue ---------------------------------------------------------------------------------

route('queue', /^queue$/, async ({ main, signal }) => {
  title('Queue');
  const render = () => {
    if (!player) {
      fill(main, ...heading('Queue', 'Your account browses only; it has no player.'));
      return;
    }
    const rows = player.queue.map((track, i) => h('li', { class: `row track${i === player.index ? ' current' : ''}`, dataset: { hash: track.hash } },
      h('span', { class: 'num', text: String(i + 1) }),
      h('div', { class: 'main-text' },
        h('button', { type: 'button', class: 'link-button title', text: track.title, 'aria-label': `Play ${track.title}`, onclick: () => player.jump(i) }),
        h('div', { class: 'meta', text: trackMeta(track) })),
      h('span', { class: 'len', text: track.length ? formatLength(track.length) : '' }),
      h('span', { class: 'row-actions' },
        iconButton('up', `Move ${track.title} up`, () => player.move(i, i - 1), { disabled: i === 0 }),
        iconButton('down', `Move ${track.title} down`, () => player.move(i, i + 1), { disabled: i === player.queue.length - 1 }),
        iconButton('remove', `Remove ${track.title} from the queue`, () => player.remove(i)))));
    const focusedLabel = document.activeElement && main.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null;
    fill(main, ...heading('Queue', plural(player.queue.length, 'track', 'tracks')),
      player.queue.length ? h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'button danger', id: 'clear-queue', text: 'Clear the queue', onclick: () => player.clear() })) : null,
      player.queue.length ? h('ul', { class: 'rows queue-list' }, rows) : h('p', { class: 'empty', text: 'The queue is empty. Add tracks with the + buttons.' }));
    if (focusedLabel) {
      // Keep the keyboard where it was after a move or removal.
      const again = [...main.querySelectorAll('[aria-label]')].find((el) => el.getAttribute('aria-label') === focusedLabel && !el.disabled);
      if (again) again.focus();
    }
  };
  render();
  if (player) {
    player.addEventListener('change', render);
    signal.addEventListener('abort', () => player.removeEventListener('change', render));
  }
});

// ---- playlists and favourites ------------------------------------------------------------

route('playlists', /^playlists$/, async ({ main, signal }) => {
  const data = await get('playlists', {}, signal);
  title('Playlists');
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const name = h('input', { type: 'text', name: 'name', id: 'new-playlist-name', maxlength: '200', required: true, 'aria-label': 'Name of the new playlist', placeholder: 'Name of a new playlist' });
  const form = h('form', { class: 'new-playlist' }, name, h('button', { type: 'submit', class: 'button primary', id: 'create-playlist' }, icon('add'), 'Create'));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const answer = await post('playlists', { action: 'create', name: name.value.trim() });
      location.hash = href('playlist', answer.playlist.id);
    } catch (error) {
      status.textContent = `Could not create the playlist: ${error.message}`;
    }
  });
  const rows = data.items.map((playlist) => h('li', { class: 'row playlist', dataset: { id: String(playlist.id) } },
    h('span', { class: 'num' }, icon('list')),
    h('div', { class: 'main-text' },
      h('a', { class: 'title title-link', href: href('playlist', playlist.id), text: playlist.name }),
      h('div', { class: 'meta', text: [plural(playlist.tracks, 'track', 'tracks'), playlist.own ? null : `by ${playlist.owner}`, playlist.public && playlist.own ? 'public' : null].filter(Boolean).join(' · ') })),
    h('span', { class: 'len', text: playlist.length ? formatLength(playlist.length) : '' }),
    h('span', { class: 'row-actions' })));
  fill(main, ...heading('Playlists', 'Yours, and those others made public. The music apps show the same ones.'), form, status,
    rows.length ? h('ul', { class: 'rows playlist-list' }, rows) : h('p', { class: 'empty', text: 'No playlists yet. Name one above, or add tracks with the list buttons.' }));
});

route('playlist', /^playlist\/([0-9]+)$/, async ({ main, args: [id], signal }) => {
  const data = await get('playlists', { id }, signal);
  const playlist = data.playlist;
  const tracks = data.items;
  title(playlist.name);
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const again = () => refreshView((name) => name === 'playlist');
  const change = async (fields, done) => {
    try {
      await post('playlists', { id: playlist.id, ...fields });
      if (done) done();
      else again();
    } catch (error) {
      status.textContent = `Could not change the playlist: ${error.message}`;
      if (error.code === 'stale') again();
    }
  };
  const own = playlist.own;
  const rows = tracks.map((track, i) => trackRow(track, i + 1, () => tracks, {
    linkAlbum: true, noPlaylist: true,
    extraActions: own ? () => [
      iconButton('up', `Move ${track.title} up`, () => change({ action: 'move', position: track.position, to: tracks[i - 1].position }), { disabled: i === 0 }),
      iconButton('down', `Move ${track.title} down`, () => change({ action: 'move', position: track.position, to: tracks[i + 1].position }), { disabled: i === tracks.length - 1 }),
      iconButton('remove', `Remove ${track.title} from the playlist`, () => change({ action: 'remove', position: track.position })),
    ] : null,
  }));
  const actions = own ? h('div', { class: 'actions' },
    h('button', { type: 'button', class: 'button', id: 'rename-playlist', text: 'Rename', onclick: () => {
      const name = prompt('New name of the playlist', playlist.name);
      if (name && name.trim()) change({ action: 'rename', name: name.trim() });
    } }),
    h('button', { type: 'button', class: 'button danger', id: 'delete-playlist', text: 'Delete the playlist', onclick: () => {
      if (confirm(`Delete the playlist ${playlist.name}?`)) change({ action: 'delete' }, () => { location.hash = '#/playlists'; });
    } })) : null;
  fill(main,
    h('nav', { class: 'crumbs', 'aria-label': 'Playlists' }, h('ol', null,
      h('li', null, h('a', { href: '#/playlists', text: 'Playlists' })),
      h('li', null, h('a', { href: href('playlist', playlist.id), text: playlist.name, 'aria-current': 'page' })))),
    ...heading(playlist.name, [own ? null : `by ${playlist.owner}`, plural(playlist.tracks, 'track', 'tracks'), playlist.length ? formatLength(playlist.length) : null].filter(Boolean).join(' · ')),
    tracks.length ? playButtons(async () => tracks, 'playlist') : null, actions, status,
    tracks.length ? h('ul', { class: 'rows playlist-tracks' }, rows)
      : h('p', { class: 'empty', text: 'This playlist is empty. Add tracks from any list with the playlist button.' }));
});

route('favourites', /^favourites$/, async ({ main, signal }) => {
  const data = await get('favourites', {}, signal);
  title('Favourites');
  // A star cleared here takes its item off the view.
  const again = () => refreshView((name) => name === 'favourites');
  document.addEventListener('star-changed', again);
  signal.addEventListener('abort', () => document.removeEventListener('star-changed', again));
  const sections = [];
  if (data.artists.length) {
    sections.push(h('section', { class: 'favourites artists' }, h('h2', { text: 'Artists' }),
      h('ul', { class: 'rows artist-list' }, data.artists.map((artist) => h('li', { class: 'row artist' },
        h('span', { class: 'num' }, picture(sized(artist.picture, 64), '', 36)),
        h('div', { class: 'main-text' },
          h('a', { class: 'title title-link', href: href('artist', artist.name), text: artist.name }),
          h('div', { class: 'meta', text: `${plural(artist.albums, 'album', 'albums')}, ${plural(artist.tracks, 'track', 'tracks')}` })),
        h('span', { class: 'len' }), h('span', { class: 'row-actions' }, starButton('artist', artist.id, artist.name)))))));
  }
  if (data.albums.length) {
    sections.push(h('section', { class: 'favourites albums' }, h('h2', { text: 'Albums' }),
      h('ul', { class: 'cards albums' }, data.albums.map(albumCard))));
  }
  if (data.tracks.length) {
    const tracks = data.tracks;
    sections.push(h('section', { class: 'favourites tracks' }, h('h2', { text: 'Tracks' }),
      playButtons(async () => tracks.filter((track) => track.audio), 'favourites'),
      h('ul', { class: 'rows' }, tracks.map((track, i) => trackRow(track, i + 1, () => tracks, { linkAlbum: true })))));
  }
  fill(main, ...heading('Favourites', 'What you starred, here and in the music apps.'),
    ...(sections.length ? sections : [h('p', { class: 'empty', text: 'Nothing starred yet. Star tracks, albums and artists where they are listed.' })]));
});

// ---- the person's own page -----------------------------------------------------------------

route('me', /^me$/, async ({ main, signal }) => {
  const data = await get('me', {}, signal);
  title('My account');
  const period = (name, label) => {
    const value = data.downloads[name] || { files: 0, bytes: 0 };
    return h('li', null, h('span', { class: 'value', text: formatBytes(value.bytes) }),
      h('span', { class: 'label', text: `${label}: ${plural(value.files, 'file', 'files')}` }));
  };
  const roles = [data.user.admin ? 'administrator' : null, data.user.browseOnly ? 'browse only' : null].filter(Boolean);
  const quota = data.quota.enabled
    ? h('div', { class: 'quota' },
      h('p', { text: `Transfer quota: ${formatBytes(data.quota.used)} of ${formatBytes(data.quota.bytes)} used this ${data.quota.period}.` }),
      h('meter', { min: 0, max: data.quota.bytes, value: Math.min(data.quota.used, data.quota.bytes), high: data.quota.bytes * 0.9, 'aria-label': 'Quota used' }))
    : h('p', { text: 'Transfer quota: none.' });
  fill(main, ...heading(data.user.name, roles.length ? `Account: ${roles.join(', ')}` : 'Your account'),
    h('h2', { text: 'Downloads' }),
    h('ul', { class: 'stats' }, period('today', 'Today'), period('week', 'This week'), period('month', 'This month'), period('total', 'In all')),
    h('h2', { text: 'Limits' }), quota,
    h('p', { text: data.bandwidth.enabled ? `Bandwidth limit: ${data.bandwidth.kbps} KB/s.` : 'Bandwidth limit: none.' }),
    h('p', { text: data.bitRate && data.bitRate.enabled ? `Streaming bit rate limit: ${data.bitRate.kbps} kbit/s.` : 'Streaming bit rate limit: none.' }),
    qualitySetting(data.transcoding),
    h('h2', { text: 'Your sessions' }),
    h('table', { class: 'data' },
      h('thead', null, h('tr', null, h('th', { text: 'Address' }), h('th', { text: 'Since' }), h('th', { class: 'optional', text: 'Browser' }))),
      h('tbody', null, data.sessions.map((session) => h('tr', null,
        h('td', { text: session.address + (session.current ? ' (this one)' : '') }),
        h('td', { text: formatTime(session.created) }),
        h('td', { class: 'optional', text: session.userAgent }))))));
});

// ---- administrators ------------------------------------------------------------------------

route('admin', /^admin$/, async ({ main, signal }) => {
  title('Sessions');
  const body = h('tbody');
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  let shownOnce = false;
  const refresh = async (always = false) => {
    // Not while the keyboard is on a button of the table: re-rendering would lose its place.
    if (!always && body.contains(document.activeElement)) return;
    const data = await get('sessions', {}, signal);
    fill(body, ...data.items.map((session) => {
      const last = session.lastPlayed;
      const lastText = last ? [last.title || last.name, last.artist].filter(Boolean).join(' · ') : '—';
      return h('tr', { dataset: { session: String(session.id), user: session.user } },
        h('td', { text: session.user + (session.current ? ' (you)' : '') }),
        h('td', { text: session.address }),
        h('td', { text: session.rate ? `${formatBytes(session.rate)}/s` : '—' }),
        h('td', { class: 'optional', text: lastText }),
        h('td', { class: 'optional', text: formatTime(session.created) }),
        h('td', null, session.current ? null : h('button', {
          type: 'button', class: 'button danger end-session', text: 'End',
          'aria-label': `End the session of ${session.user} from ${session.address}`,
          onclick: async (event) => {
            event.currentTarget.disabled = true;
            try {
              await post('endsession', { id: session.id });
              status.textContent = `Ended the session of ${session.user}.`;
            } catch (error) {
              status.textContent = `Could not end the session: ${error.message}`;
            }
            refresh(true).catch(() => {});
          },
        })));
    }));
    status.dataset.count = String(data.items.length);
    if (!shownOnce) {
      shownOnce = true;
      status.textContent = plural(data.items.length, 'session', 'sessions');
    }
  };
  await refresh(true);
  fill(main, ...heading('Sessions', 'Who is logged on now, what they play, and how fast it streams.'), status,
    h('table', { class: 'data sessions' },
      h('thead', null, h('tr', null, ['User', 'Address', 'Rate', 'Last played', 'Since', 'Action'].map((text, i) =>
        h('th', { text, class: i === 3 || i === 4 ? 'optional' : null })))),
      body));
  const timer = setInterval(() => refresh().catch(() => {}), 5000);
  signal.addEventListener('abort', () => clearInterval(timer));
});
