// Walks the apps' API with an independent client, the way an app does on its first start: log on
// (a token made from an app password, and an API key), browse, list, search, fetch a picture,
// keep a playlist, star, scrobble and stream a range. Every JSON answer is written to the output
// file for the schema check; any wrong answer ends the walk with a message and exit code 1.
//
// node walk.mjs URL USER APP_PASSWORD API_KEY OUTPUT
import { writeFileSync } from 'node:fs';
import { SubsonicAPI } from 'subsonic-api';

const [url, user, password, apiKey, output] = process.argv.slice(2);
const answers = [];
let range = null;

// Keeps each JSON answer as sent, and adds a Range header when one is asked for.
async function recordingFetch(input, init = {}) {
  const headers = { ...(init.headers || {}) };
  if (range) headers.Range = range;
  const response = await fetch(input, { ...init, headers });
  const method = new URL(input).pathname.split('/').pop().replace(/\.view$/, '');
  if ((response.headers.get('content-type') || '').includes('json')) {
    answers.push({ method, body: await response.clone().text() });
  }
  return response;
}

const byToken = new SubsonicAPI({ url, auth: { username: user, password }, fetch: recordingFetch });
const byKey = new SubsonicAPI({ url, auth: { apiKey }, fetch: recordingFetch });

function ok(answer, what) {
  if (!answer || answer.status !== 'ok') throw new Error(`${what}: ${JSON.stringify(answer)}`);
  return answer;
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}

try {
  ok(await byToken.ping(), 'ping with a token');
  ok(await byKey.ping(), 'ping with an API key');
  const extensions = ok(await byKey.getOpenSubsonicExtensions(), 'extensions').openSubsonicExtensions;
  expect(extensions.some((e) => e.name === 'apiKeyAuthentication'), 'the API key extension is listed');
  ok(await byToken.getLicense(), 'license');
  ok(await byToken.getUser({ username: user }), 'user');

  const folders = ok(await byToken.getMusicFolders(), 'folders').musicFolders.musicFolder;
  expect(folders.length === 1, 'one music folder');
  const indexes = ok(await byToken.getIndexes({ musicFolderId: folders[0].id }), 'indexes').indexes;
  const topFolder = indexes.index[0].artist[0].id;
  const directory = ok(await byToken.getMusicDirectory({ id: topFolder }), 'directory').directory;
  expect(directory.child.length > 0, 'the folder has entries');

  const artists = ok(await byKey.getArtists(), 'artists').artists;
  const artistId = artists.index.flatMap((i) => i.artist).find((a) => a.name === 'Artist A').id;
  const artist = ok(await byKey.getArtist({ id: artistId }), 'artist').artist;
  const albumId = artist.album[0].id;
  const album = ok(await byToken.getAlbum({ id: albumId }), 'album').album;
  expect(album.song.length === 2, 'the album has its two songs');
  const [songId, otherId] = album.song.map((s) => s.id);
  ok(await byToken.getSong({ id: songId }), 'song');

  for (const type of ['random', 'newest', 'alphabeticalByName', 'alphabeticalByArtist', 'recent', 'frequent', 'starred', 'highest']) {
    ok(await byToken.getAlbumList2({ type, size: 10 }), `album list 2 ${type}`);
    ok(await byToken.getAlbumList({ type, size: 10 }), `album list ${type}`);
  }
  ok(await byToken.getAlbumList2({ type: 'byGenre', genre: 'Rock' }), 'album list by genre');
  ok(await byToken.getAlbumList2({ type: 'byYear', fromYear: 1990, toYear: 2030 }), 'album list by year');
  ok(await byToken.getGenres(), 'genres');
  ok(await byToken.getRandomSongs({ size: 3 }), 'random songs');
  ok(await byToken.getSongsByGenre({ genre: 'Rock' }), 'songs by genre');
  ok(await byToken.getLyricsBySongId({ id: songId }), 'lyrics');

  const found = ok(await byToken.search3({ query: 'First' }), 'search').searchResult3;
  expect(found.song.some((s) => s.id === songId), 'search finds the song');
  const everything = ok(await byToken.search3({ query: '', songCount: 500 }), 'empty search').searchResult3;
  expect(everything.song.length === 3, 'an empty search lists every song');
  ok(await byToken.search2({ query: 'Artist' }), 'search 2');

  const cover = await byToken.getCoverArt({ id: albumId, size: 64 });
  expect(cover.status === 200 && cover.headers.get('content-type').startsWith('image/'), 'cover art is a picture');
  expect((await cover.arrayBuffer()).byteLength > 0, 'cover art has bytes');

  const made = ok(await byToken.createPlaylist({ name: 'Walk', songId: [songId] }), 'playlist made').playlist;
  ok(await byToken.updatePlaylist({ playlistId: made.id, name: 'Walked', songIdToAdd: [otherId] }), 'playlist changed');
  const changed = ok(await byToken.getPlaylist({ id: made.id }), 'playlist').playlist;
  expect(changed.name === 'Walked' && changed.entry.length === 2, 'the playlist was changed');
  ok(await byToken.getPlaylists(), 'playlists');
  ok(await byToken.deletePlaylist({ id: made.id }), 'playlist deleted');
  expect(!(ok(await byToken.getPlaylists(), 'playlists').playlists.playlist || []).some((p) => p.id === made.id),
    'the playlist is gone');

  ok(await byToken.star({ id: songId }), 'star');
  expect(ok(await byToken.getStarred2(), 'starred').starred2.song.some((s) => s.id === songId), 'the song is starred');
  ok(await byToken.unstar({ id: songId }), 'unstar');
  ok(await byToken.getStarred(), 'starred 1');
  ok(await byToken.setRating({ id: songId, rating: 3 }), 'rating');

  ok(await byToken.scrobble({ id: songId, submission: false }), 'now playing');
  const playing = ok(await byToken.getNowPlaying(), 'now playing list').nowPlaying.entry || [];
  expect(playing.some((e) => e.id === songId && e.username === user), 'the song plays now');
  ok(await byToken.scrobble({ id: songId, submission: true }), 'scrobble');

  range = 'bytes=0-99';
  const part = await byToken.stream({ id: songId });
  range = null;
  expect(part.status === 206, `a range is answered 206, not ${part.status}`);
  expect((await part.arrayBuffer()).byteLength === 100, 'the range has 100 bytes');
} catch (error) {
  console.error(error.message);
  writeFileSync(output, JSON.stringify(answers));
  process.exit(1);
}
writeFileSync(output, JSON.stringify(answers));
console.log(`walked ${answers.length} answers`);
