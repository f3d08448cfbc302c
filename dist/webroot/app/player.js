// The player at the bottom of the page. It lives for as long as the page does, so browsing
// never stops it. Two audio elements take turns: while one plays, the other fetches the next
// track, so an album plays on without waiting for the network between tracks. The queue, the
// position in it and the settings are kept in localStorage across reloads, under a key of the
// account: people who share a browser never see (or fetch) each other's queue.
import { BASE, PLACEHOLDER, formatLength, localPath, pictureAt } from './dom.js';
import { countPlay } from './mine.js';

const STORE_PREFIX = 'zunacast.player.';
// Before queues were kept per account, one entry held whoever used the browser last.
const UNKEYED_STORE = 'zunacast.player';
// Who uses the player in this browser now; other tabs hear a change through the storage event.
const OWNER_STORE = 'zunacast.owner';

export function storeKey(userId) {
  return STORE_PREFIX + encodeURIComponent(userId);
}
const PRELOAD_SECONDS = 30;  // fetch the next track when this much of the current one is left
// Sessions end after a short idle time (45 s by default) and a track is fetched in one go long
// before it ends: while music plays, the page tells the server now and then that someone is there.
const KEEP_ALIVE_MS = 20000;

export class Player extends EventTarget {
  constructor(root, userId) {
    super();
    this.root = root;
    this.store = storeKey(userId);
    this.userId = String(userId);
    this.queue = [];
    this.index = -1;
    this.shuffle = false;
    this.repeat = 'off';  // 'off' | 'all' | 'one'
    this.history = [];    // queue indexes played before, for "previous" while shuffling
    this.upcoming = null; // queue index that plays after the current one
    this.elements = [this.makeAudio('a'), this.makeAudio('b')];
    this.active = 0;
    this.seeking = false;
    this.bindControls();
    this.claim();
    this.restore();
    this.setupMediaSession();
  }

  // Marks this account as the browser's current one and drops what an older version kept for
  // whoever came before.
  claim() {
    try {
      localStorage.removeItem(UNKEYED_STORE);
      localStorage.setItem(OWNER_STORE, this.userId);
    } catch { /* storage off */ }
    window.addEventListener('storage', (event) => {
      // Another tab logged on as someone else: this page's queue is no longer theirs to play.
      if (event.key === OWNER_STORE && event.newValue !== this.userId) {
        this.release();
        location.reload();
      }
    });
  }

  // At log-out: the queue stays stored for this account's next log-on, but nothing of it stays
  // on the page or plays on.
  release() {
    if (this.released) return;
    this.save();
    this.released = true;
    this.queue = [];
    this.index = -1;
    this.history = [];
    this.pendingPosition = 0;
    this.stop();
    this.showTrack();
    this.dispatchEvent(new Event('change'));
  }

  get audio() { return this.elements[this.active]; }
  // Where the track is, in seconds: a transcoded stream may have started part-way.
  get position() { return offsetOf(this.audio) + (this.audio.currentTime || 0); }
  get duration() {
    const audio = this.audio;
    if (isTranscoded(audio) && this.current?.length) return this.current.length;
    return Number.isFinite(audio.duration) ? offsetOf(audio) + audio.duration : (this.current?.length || 0);
  }
  get spare() { return this.elements[1 - this.active]; }
  get current() { return this.queue[this.index] || null; }
  get playing() { return !this.audio.paused && !this.audio.ended; }

  makeAudio(name) {
    const audio = document.createElement('audio');
    audio.id = `audio-${name}`;
    audio.preload = 'auto';
    audio.hidden = true;
    this.root.append(audio);
    for (const type of ['play', 'pause', 'ended', 'timeupdate', 'durationchange', 'error']) {
      audio.addEventListener(type, (event) => {
        if (audio === this.audio) this.onAudioEvent(type, event);
      });
    }
    return audio;
  }

  // ---- queue -------------------------------------------------------------------------------

  playList(tracks, start = 0) {
    const playable = tracks.filter((track) => track.audio !== false);
    if (!playable.length) return;
    const first = tracks[start];
    this.queue = playable.map(trackRecord);
    this.history = [];
    this.index = Math.max(0, this.queue.findIndex((track) => first && track.hash === first.hash));
    this.load(true);
    this.changed();
  }

  add(tracks) {
    const records = tracks.filter((track) => track.audio !== false).map(trackRecord);
    if (!records.length) return;
    const wasEmpty = this.queue.length === 0;
    this.queue.push(...records);
    if (wasEmpty) {
      this.index = 0;
      this.load(false);
    }
    this.planNext();
    this.changed();
  }

  remove(position) {
    if (position < 0 || position >= this.queue.length) return;
    this.queue.splice(position, 1);
    this.history = [];
    if (position < this.index) {
      this.index--;
    } else if (position === this.index) {
      const wasPlaying = this.playing;
      if (this.index >= this.queue.length) this.index = this.queue.length - 1;
      if (this.index >= 0) this.load(wasPlaying);
      else this.stop();
    }
    this.planNext();
    this.changed();
  }

  move(from, to) {
    if (from === to || from < 0 || to < 0 || from >= this.queue.length || to >= this.queue.length) return;
    const [track] = this.queue.splice(from, 1);
    this.queue.splice(to, 0, track);
    if (this.index === from) this.index = to;
    else if (from < this.index && to >= this.index) this.index--;
    else if (from > this.index && to <= this.index) this.index++;
    this.history = [];
    this.planNext();
    this.changed();
  }

  clear() {
    this.queue = [];
    this.history = [];
    this.index = -1;
    this.stop();
    this.changed();
  }

  jump(position) {
    if (position < 0 || position >= this.queue.length) return;
    if (this.index >= 0) this.history.push(this.index);
    this.index = position;
    this.load(true);
    this.changed();
  }

  // ---- transport ---------------------------------------------------------------------------

  toggle() {
    if (!this.current) return;
    if (this.audio.paused) this.resume();
    else this.audio.pause();
  }

  resume() {
    if (!this.current) return;
    if (!this.audio.getAttribute('src')) {
      this.load(true, this.pendingPosition || 0);
      this.pendingPosition = 0;
    } else {
      this.audio.play().catch(() => {});
    }
  }

  next() {
    const next = this.upcoming ?? this.pickNext(true);
    if (next === null) return;
    this.history.push(this.index);
    this.advanceTo(next, true);
  }

  previous() {
    if (!this.current) return;
    if (this.position > 3) {
      this.seek(0);
      return;
    }
    let previous = this.shuffle ? this.history.pop() : this.index - 1;
    if (previous === undefined || previous < 0) previous = this.repeat === 'all' ? this.queue.length - 1 : 0;
    this.index = previous;
    this.load(true);
    this.changed();
  }

  seek(seconds) {
    if (!this.current) return;
    if (!this.audio.getAttribute('src')) {
      this.pendingPosition = Math.max(0, seconds);
      return;
    }
    const audio = this.audio;
    const target = Math.max(0, Math.min(this.duration - 0.1, seconds));
    const offset = offsetOf(audio);
    if (isTranscoded(audio) && !isBuffered(audio, target - offset)) {
      // A transcode has no ranges: the server starts a new one at that second.
      const playing = !audio.paused;
      audio.src = streamUrl(this.current, target);
      audio.dataset.offset = String(target);
      if (playing) audio.play().catch(() => {});
      this.showTime();
      return;
    }
    if (!Number.isFinite(audio.duration)) return;
    audio.currentTime = Math.max(0, Math.min(audio.duration - 0.1, target - offset));
  }

  setVolume(volume) {
    const value = Math.max(0, Math.min(1, volume));
    for (const audio of this.elements) audio.volume = value;
    this.volumeInput.value = String(value);
    this.save();
  }

  setShuffle(on) {
    this.shuffle = on;
    this.history = [];
    this.planNext();
    this.changed();
  }

  cycleRepeat() {
    this.repeat = { off: 'all', all: 'one', one: 'off' }[this.repeat];
    this.planNext();
    this.changed();
  }

  // ---- internals ---------------------------------------------------------------------------

  stop() {
    for (const audio of this.elements) {
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
    }
    this.upcoming = null;
  }

  // Loads the current queue entry into the active element, starting at `position` seconds.
  load(autoplay, position = 0) {
    const track = this.current;
    if (!track) return;
    this.counted = false;
    const spare = this.spare;
    if (spare.dataset.hash === track.hash && spare.getAttribute('src') === streamUrl(track)) {
      // The spare one already holds this track as it is wanted now: take it.
      this.audio.pause();
      this.active = 1 - this.active;
    } else {
      this.audio.src = streamUrl(track);
      this.audio.dataset.hash = track.hash;
      this.audio.dataset.offset = '0';
    }
    this.spare.pause();
    this.markActive();
    if (position > 0 && isTranscoded(this.audio)) {
      this.audio.src = streamUrl(track, position);
      this.audio.dataset.offset = String(position);
    } else if (position > 0) {
      this.audio.addEventListener('loadedmetadata', () => { this.audio.currentTime = position; }, { once: true });
    } else if (this.audio.currentTime) {
      this.audio.currentTime = 0;
    }
    if (autoplay) this.audio.play().catch(() => {});
    this.planNext();
    this.showTrack();
  }

  advanceTo(next, autoplay) {
    this.index = next;
    this.load(autoplay);
    this.changed();
  }

  markActive() {
    this.elements.forEach((audio, i) => {
      if (i === this.active) audio.dataset.active = 'true';
      else delete audio.dataset.active;
    });
  }

  // The queue index after the current one, or null at the end.
  pickNext(manual = false) {
    if (!this.queue.length) return null;
    if (this.repeat === 'one' && !manual) return this.index;
    if (this.shuffle && this.queue.length > 1) {
      const recent = new Set(this.history.slice(-(this.queue.length - 1)));
      recent.add(this.index);
      const candidates = this.queue.map((_, i) => i).filter((i) => !recent.has(i));
      if (candidates.length) return candidates[Math.floor(Math.random() * candidates.length)];
      if (this.repeat !== 'all' && !manual) return null;
      const others = this.queue.map((_, i) => i).filter((i) => i !== this.index);
      return others[Math.floor(Math.random() * others.length)];
    }
    if (this.index + 1 < this.queue.length) return this.index + 1;
    return this.repeat === 'all' ? 0 : null;
  }

  planNext() {
    this.upcoming = this.pickNext();
    this.maybePreload();
  }

  maybePreload() {
    if (this.upcoming === null || this.upcoming === this.index) return;
    const track = this.queue[this.upcoming];
    const audio = this.audio;
    const left = this.duration - this.position;
    if (!track || !(left <= PRELOAD_SECONDS)) return;
    const spare = this.spare;
    if (spare.dataset.hash === track.hash && spare.getAttribute('src') === streamUrl(track)) return;
    spare.src = streamUrl(track);
    spare.dataset.hash = track.hash;
    spare.dataset.offset = '0';
    spare.preload = 'auto';
    spare.load();
  }

  // A play counts (Recently played, Most played, the apps' lists) once half the track, or four
  // minutes of it, has played.
  maybeCount(ended = false) {
    if (this.counted || !this.current) return;
    const length = this.duration || this.current.length || 0;
    if (!ended && !(length > 0 && this.position >= Math.min(length / 2, 240))) return;
    this.counted = true;
    countPlay(this.current);
  }

  onAudioEvent(type) {
    if (type === 'timeupdate' || type === 'durationchange') {
      this.showTime();
      this.maybePreload();
      this.maybeCount();
      const now = Date.now();
      if (!this.lastSave || now - this.lastSave > 5000) this.save();
      if (this.playing && (!this.lastPing || now - this.lastPing > KEEP_ALIVE_MS)) {
        this.lastPing = now;
        fetch(`${BASE}api/me.zuna`, { credentials: 'same-origin', headers: { Accept: 'application/json' } }).catch(() => {});
      }
    } else if (type === 'ended') {
      this.maybeCount(true);
      this.counted = false;
      const next = this.pickNext();
      if (next === null) {
        this.showState();
        return;
      }
      if (next === this.index) {
        if (offsetOf(this.audio) > 0) this.seek(0);
        else this.audio.currentTime = 0;
        this.audio.play().catch(() => {});
        return;
      }
      this.history.push(this.index);
      this.advanceTo(next, true);
    } else if (type === 'play' || type === 'pause') {
      this.showState();
    } else if (type === 'error' && this.audio.getAttribute('src')) {
      this.titleEl.textContent = `Cannot play ${this.current ? this.current.title : 'this track'}`;
    }
  }

  // ---- page --------------------------------------------------------------------------------

  bindControls() {
    const $ = (id) => document.getElementById(id);
    this.titleEl = $('player-title');
    this.artistEl = $('player-artist');
    this.coverEl = $('player-cover');
    this.playButton = $('btn-play');
    this.seekInput = $('seek');
    this.nowEl = $('time-now');
    this.totalEl = $('time-total');
    this.volumeInput = $('volume');
    this.shuffleButton = $('btn-shuffle');
    this.repeatButton = $('btn-repeat');
    this.countEl = $('queue-count');
    this.playButton.addEventListener('click', () => this.toggle());
    $('btn-next').addEventListener('click', () => this.next());
    $('btn-prev').addEventListener('click', () => this.previous());
    this.shuffleButton.addEventListener('click', () => this.setShuffle(!this.shuffle));
    this.repeatButton.addEventListener('click', () => this.cycleRepeat());
    this.seekInput.addEventListener('input', () => {
      this.seeking = true;
      this.nowEl.textContent = formatLength(Number(this.seekInput.value));
    });
    this.seekInput.addEventListener('change', () => {
      this.seeking = false;
      this.seek(Number(this.seekInput.value));
    });
    this.volumeInput.addEventListener('input', () => this.setVolume(Number(this.volumeInput.value)));
    window.addEventListener('pagehide', () => this.save());
  }

  showTrack() {
    const track = this.current;
    this.titleEl.textContent = track ? track.title : 'Nothing playing';
    this.artistEl.textContent = track ? [track.artist, track.album].filter(Boolean).join(' · ') : '';
    this.coverEl.src = track && track.picture ? pictureAt(track.picture, 64) : PLACEHOLDER;
    this.coverEl.alt = track ? `Picture of ${track.album || track.title}` : '';
    document.title = track ? `${track.title} · Zunacast` : 'Zunacast';
    if ('mediaSession' in navigator && track && 'MediaMetadata' in window) {
      navigator.mediaSession.metadata = new MediaMetadata({
        title: track.title,
        artist: track.artist,
        album: track.album,
        artwork: track.picture ? [{ src: new URL(pictureAt(track.picture, 300), location.href).href, sizes: '300x300' }] : [],
      });
    }
    this.showTime();
    this.showState();
  }

  showTime() {
    const duration = this.duration;
    const position = this.position;
    this.seekInput.max = String(duration || 0);
    if (!this.seeking) {
      this.seekInput.value = String(position || 0);
      this.nowEl.textContent = formatLength(position);
    }
    this.totalEl.textContent = formatLength(duration);
    this.seekInput.setAttribute('aria-valuetext', `${formatLength(position)} of ${formatLength(duration)}`);
    if ('mediaSession' in navigator && duration > 0 && navigator.mediaSession.setPositionState) {
      try {
        navigator.mediaSession.setPositionState({
          duration, position: Math.min(position, duration), playbackRate: 1,
        });
      } catch { /* not all browsers take every state */ }
    }
  }

  showState() {
    const playing = this.playing;
    this.playButton.dataset.state = playing ? 'playing' : 'paused';
    this.playButton.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    this.playButton.title = playing ? 'Pause (Space)' : 'Play (Space)';
    this.shuffleButton.setAttribute('aria-pressed', String(this.shuffle));
    const repeatLabel = { off: 'Repeat: off', all: 'Repeat: all', one: 'Repeat: this track' }[this.repeat];
    this.repeatButton.setAttribute('aria-pressed', String(this.repeat !== 'off'));
    this.repeatButton.setAttribute('aria-label', repeatLabel);
    this.repeatButton.title = repeatLabel;
    this.repeatButton.dataset.mode = this.repeat;
    this.countEl.textContent = String(this.queue.length);
    if ('mediaSession' in navigator) navigator.mediaSession.playbackState = this.current ? (playing ? 'playing' : 'paused') : 'none';
  }

  setupMediaSession() {
    if (!('mediaSession' in navigator)) return;
    const handlers = {
      play: () => this.resume(),
      pause: () => this.audio.pause(),
      previoustrack: () => this.previous(),
      nexttrack: () => this.next(),
      seekto: (details) => this.seek(details.seekTime),
      seekbackward: (details) => this.seek(this.position - (details.seekOffset || 10)),
      seekforward: (details) => this.seek(this.position + (details.seekOffset || 10)),
      stop: () => this.audio.pause(),
    };
    for (const [action, handler] of Object.entries(handlers)) {
      try {
        navigator.mediaSession.setActionHandler(action, handler);
      } catch { /* an action this browser does not know */ }
    }
  }

  changed() {
    this.save();
    this.showState();
    this.dispatchEvent(new Event('change'));
  }

  save() {
    if (this.released) return;
    this.lastSave = Date.now();
    try {
      localStorage.setItem(this.store, JSON.stringify({
        queue: this.queue, index: this.index, shuffle: this.shuffle, repeat: this.repeat,
        volume: this.elements[0].volume,
        position: this.audio.getAttribute('src') ? this.position : this.pendingPosition || 0,
      }));
    } catch { /* storage full or off: the queue then lives as long as the page */ }
  }

  restore() {
    let saved = null;
    try {
      saved = JSON.parse(localStorage.getItem(this.store) || 'null');
    } catch {
      saved = null;
    }
    if (saved && Array.isArray(saved.queue)) {
      this.queue = saved.queue.filter((track) => track && typeof track.hash === 'string').map(trackRecord);
      this.index = Math.min(Number.isInteger(saved.index) ? saved.index : -1, this.queue.length - 1);
      this.shuffle = saved.shuffle === true;
      this.repeat = ['off', 'all', 'one'].includes(saved.repeat) ? saved.repeat : 'off';
      const volume = Number(saved.volume);
      if (Number.isFinite(volume)) {
        for (const audio of this.elements) audio.volume = Math.max(0, Math.min(1, volume));
        this.volumeInput.value = String(this.elements[0].volume);
      }
    }
    if (this.index < 0 && this.queue.length) this.index = 0;
    // Nothing is fetched until the person presses play: opening the page is not listening.
    this.pendingPosition = Number(saved && saved.position) || 0;
    this.showTrack();
  }
}

// What the queue keeps of a track (and stores in localStorage).
function trackRecord(track) {
  return {
    hash: String(track.hash),
    stream: localPath(track.stream) || `${BASE}share/${encodeURIComponent(track.hash)}`,
    title: String(track.title || track.name || ''),
    artist: String(track.artist || ''),
    album: String(track.album || ''),
    length: Number(track.length) || 0,
    picture: localPath(track.picture),
    share: track.share,
    id: track.id,
    codec: String(track.codec || ''),
    bitRate: Number(track.bitRate) || 0,
    container: String(track.name || '').replace(/^.*\./, '').toLowerCase(),
  };
}

// The streaming quality of this browser: 'original' or a bit rate in kbit/s (kept per browser,
// not per account: it is about the connection this browser has).
export const QUALITY_STORE = 'zunacast.quality';
export const QUALITIES = ['original', '320', '192', '128', '96'];

export function streamingQuality() {
  try {
    const value = localStorage.getItem(QUALITY_STORE);
    return QUALITIES.includes(value) ? value : 'original';
  } catch {
    return 'original';
  }
}

export function setStreamingQuality(value) {
  try {
    if (QUALITIES.includes(value)) localStorage.setItem(QUALITY_STORE, value);
  } catch { /* storage off */ }
}

// The type the audio element is asked about for a codec as the index names it ("" for the
// codecs no browser plays: the server transcodes them).
function typeOf(track) {
  const ogg = track.container === 'ogg' || track.container === 'oga' || track.container === 'opus';
  switch (track.codec) {
    case 'MP3': return 'audio/mpeg';
    case 'AAC': return 'audio/mp4; codecs="mp4a.40.2"';
    case 'ALAC': return 'audio/mp4; codecs="alac"';
    case 'FLAC': return ogg ? 'audio/ogg; codecs="flac"' : 'audio/flac';
    case 'Vorbis': return 'audio/ogg; codecs="vorbis"';
    case 'Opus': return 'audio/ogg; codecs="opus"';
    case 'PCM': return 'audio/wav';
    default: return '';
  }
}

const probe = document.createElement('audio');
function plays(type) {
  return type !== '' && probe.canPlayType(type) !== '';
}

// What the server should send: the file as it is where this browser plays it and the quality
// allows it, else Opus (or AAC where Opus does not play) at the chosen bit rate.
export function streamUrl(track, offset = 0) {
  let url = `${track.stream}?play`;
  // Tracks kept from before codecs were known play as they are.
  if (!track.codec) return url;
  const quality = streamingQuality();
  const limit = quality === 'original' ? 0 : Number(quality);
  const tooRich = limit > 0 && (!track.bitRate || track.bitRate > limit);
  if (!plays(typeOf(track)) || tooRich) {
    url += `&format=${plays('audio/ogg; codecs="opus"') ? 'opus' : 'aac'}`;
    if (limit > 0) url += `&maxBitRate=${limit}`;
    if (offset > 0) url += `&timeOffset=${offset.toFixed(1)}`;
  }
  return url;
}

function isTranscoded(audio) {
  return /[?&]format=/.test(audio.getAttribute('src') || '');
}

function offsetOf(audio) {
  return Number(audio.dataset.offset) || 0;
}

// Whether the element holds the data at `seconds` of its own stream.
function isBuffered(audio, seconds) {
  if (seconds < 0) return false;
  for (let i = 0; i < audio.buffered.length; ++i) {
    if (audio.buffered.start(i) <= seconds && seconds <= audio.buffered.end(i)) return true;
  }
  return false;
}
