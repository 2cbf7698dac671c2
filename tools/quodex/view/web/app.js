// The viewer: days, the timeline, the channels' tiles in sync from one page
// clock, the map and speed plot, in/out points, exports and snapshots.
import { getJson, postJson, setToken } from './api.js';
import { ArchivePanel, pageTimeOf } from './archive.js';
import { ChannelPlayer } from './player.js';
import { SpeedPlot } from './speed.js';
import { Timeline } from './timeline.js';
import { TrackMap } from './map.js';

const FRAME_S = 0.04; // until a fragment's key frames tell
const RATES = [0.25, 0.5, 1, 2, 4, 8, 16];
const EXPORT_POLL_MS = 400;
const TILE_GAP = 4;
const LARGE_SHARE = 0.74; // of the tiles' width or height, at most, for the large channel
const SMALL_SHARE = 0.35; // of the large tile's size, at most, for each of the others
const TRACK_NEAR_S = 5; // a fix further from the clock is not shown as its place
const SETTLE_AFTER_MS = 1000; // after a seek's pictures, before the channels leave their stills
const $ = (id) => document.getElementById(id);

const state = {
  day: null,
  originUs: 0,
  players: [],
  t: 0,
  playing: false,
  rate: 1,
  lastTick: 0,
  range: null,
  point: null,
  seekStarted: 0,
  seeks: 0, // seeks asked for: only the last one's channels are settled
  damage: null,
  exports: [], // the server's jobs, oldest first
  exportLabels: new Map(), // job id -> the range as this page asked for it
  posting: false,
  watching: false,
  lastExport: null,
  layout: 'grid', // or 'large': one channel large, the others beside it
  large: 0, // which player is large
  overlay: false,
  snapshots: [], // the server's answers, oldest first
  snapshotError: null,
  violations: [], // the page's policy refused something
  archive: null, // the archive's panel, when the server serves an archive
};

let timeline;
let speed;
let map;

function wallText(t) {
  const d = new Date((t + state.offsetS) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} `
    + `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}.`
    + `${String(Math.floor((d.getUTCMilliseconds()) / 10)).padStart(2, '0')}`;
}

function footageAt(t) {
  return state.day.fragments.some((f) => (f.start_us - state.originUs) / 1e6 <= t
    && t < (f.end_us - state.originUs) / 1e6);
}

// The start of the next recording after t, or null at the day's end.
function nextFootage(t) {
  const starts = state.day.fragments.map((f) => (f.start_us - state.originUs) / 1e6)
    .filter((s) => s > t);
  return starts.length > 0 ? Math.min(...starts) : null;
}

function seek(t) {
  state.t = Math.max(0, t);
  state.seekStarted = performance.now();
  state.seeks += 1;
  const seeks = state.seeks;
  const pictured = state.players.map((p) => {
    p.seek(state.t, state.playing);
    return p.pictured;
  });
  // A channel's seek away from its still would hold up the next seek's
  // pictures: it waits until no seek came for a while.
  Promise.all(pictured).then(() => setTimeout(() => {
    if (seeks === state.seeks) {
      state.players.forEach((p) => p.settle());
    }
  }, SETTLE_AFTER_MS));
  show();
}

function setPlaying(playing) {
  state.playing = playing;
  state.lastTick = performance.now();
  $('play').textContent = playing ? 'Pause' : 'Play';
}

function setRate(rate) {
  state.rate = RATES.includes(rate) ? rate : 1;
  $('rate').value = String(state.rate);
  state.players.forEach((p) => p.setRate(state.rate));
}

function stepRate(by) {
  const at = RATES.indexOf(state.rate);
  setRate(RATES[Math.min(RATES.length - 1, Math.max(0, at + by))]);
}

// Every channel one frame on or back, paused: a step shows a single frame.
function stepFrame(by) {
  if (!state.day) {
    return;
  }
  setPlaying(false);
  seek(state.t + by * frameSeconds());
}

function tick(now) {
  requestAnimationFrame(tick);
  if (state.day) {
    advance(now);
    const held = state.playing && state.players.some((p) => p.preparing(state.t));
    state.players.forEach((p) => p.follow(state.t, state.playing, state.rate, held));
    show();
  }
}

// A playing, buffered channel carries the clock; without one, the clock
// runs on its own, and jumps over stretches nobody recorded.
function advance(now) {
  const dt = (now - state.lastTick) / 1000;
  state.lastTick = now;
  if (!state.playing) {
    return;
  }
  const leader = state.players.find((p) => p.leads(state.t, state.rate));
  if (leader) {
    state.t = leader.video.currentTime;
    return;
  }
  if (state.players.some((p) => p.waits(state.t))) {
    return;
  }
  if (footageAt(state.t)) {
    state.t += dt * state.rate;
    return;
  }
  const next = nextFootage(state.t);
  if (next === null) {
    setPlaying(false);
    return;
  }
  seek(next);
}

function show() {
  const clock = wallText(state.t);
  $('clock').textContent = clock;
  timeline.setCursor(state.t);
  speed.setCursor(state.t);
  state.point = map.follow(state.t);
  $('speed-now').textContent = state.point ? `${state.point.kmh.toFixed(0)} km/h` : '';
  if (state.overlay) {
    const text = `${clock}\n${placeText()}`;
    state.players.forEach((p) => {
      if (p.overlay.textContent !== text) {
        p.overlay.textContent = text;
      }
    });
  }
}

// The speed and place at the clock, from the fix nearest before it.
function placeText() {
  const p = state.point;
  if (!p || Math.abs(p.t - state.t) > TRACK_NEAR_S) {
    return 'no position';
  }
  return `${p.kmh.toFixed(0)} km/h · ${p.lat.toFixed(5)}, ${p.lon.toFixed(5)}`;
}

function setOverlay(on) {
  state.overlay = on;
  $('overlay').setAttribute('aria-pressed', String(on));
  state.players.forEach((p) => {
    p.overlay.hidden = !on;
  });
  if (state.day) {
    show();
  }
}

// One frame of the first channel recording at the cursor.
function frameSeconds() {
  for (const player of state.players) {
    const fragment = player.fragmentAt(state.t);
    const answer = fragment && player.keyAnswers.get(fragment.id);
    if (answer) {
      return answer.frame_us / 1e6;
    }
  }
  return FRAME_S;
}

function keyFrameAtOrBefore(t) {
  let best = t;
  for (const player of state.players) {
    const fragment = player.fragmentAt(t);
    const answer = fragment && player.keyAnswers.get(fragment.id);
    if (answer) {
      const at = answer.key_frames.filter((k) => (k - state.originUs) / 1e6 <= t + 1e-6);
      if (at.length > 0) {
        best = Math.min(best, (at[at.length - 1] - state.originUs) / 1e6);
      }
    }
  }
  return best;
}

function setRange(from, to) {
  state.range = { from: keyFrameAtOrBefore(from), to: Math.max(to, from + FRAME_S) };
  timeline.setRange(state.range);
  $('range').textContent = `${wallText(state.range.from)} – ${wallText(state.range.to)}`;
  showExportButton();
}

function exportRunning() {
  return state.posting || state.exports.some((job) => job.state === 'running');
}

// One export at a time: the server refuses a second while one runs.
function showExportButton() {
  $('export').disabled = !state.range || exportRunning();
}

function sizeText(bytes) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function jobText(job) {
  if (job.state === 'running') {
    return `running ${Math.round(job.progress * 100)}%`;
  }
  return job.state === 'done' ? 'done' : `failed: ${job.message || 'no reason given'}`;
}

function showExports() {
  const list = $('exports');
  list.replaceChildren(...state.exports.slice().reverse().map((job) => {
    const item = document.createElement('li');
    item.dataset.id = String(job.id);
    item.dataset.state = job.state;
    const seconds = ((job.to_us - job.from_us) / 1e6).toFixed(1);
    const label = state.exportLabels.get(job.id);
    const what = document.createElement('span');
    what.className = 'what';
    what.textContent = jobText(job);
    item.append(`#${job.id} · ${label ? `${label} · ` : ''}${seconds} s · `, what);
    if (job.outputs && job.outputs.length > 0) {
      const files = document.createElement('ul');
      files.className = 'files';
      files.append(...job.outputs.map((file) => {
        const line = document.createElement('li');
        line.textContent = `${file.name} (${sizeText(file.size)})`;
        line.title = job.files.find((path) => path.endsWith(`/${file.name}`)) || file.name;
        return line;
      }));
      item.append(files);
    }
    return item;
  }));
  $('exports-box').hidden = state.exports.length === 0 && state.snapshots.length === 0;
  const last = state.exports.find((job) => job.id === state.lastExport);
  const status = $('export-status');
  if (last) {
    status.textContent = last.state === 'running' ? `export ${Math.round(last.progress * 100)}%`
      : last.state === 'done' ? `exported: ${last.outputs.map((f) => f.name).join(', ')}`
        : `export failed: ${last.message}`;
    status.title = last.files.join('\n');
    if (last.state === 'running') {
      delete status.dataset.state;
    } else {
      status.dataset.state = last.state;
    }
  }
  showExportButton();
}

async function refreshExports() {
  state.exports = (await getJson('/api/v1/exports')).exports;
  showExports();
}

// Polls the jobs while one runs; a single loop however many clicks.
async function watchExports() {
  if (state.watching) {
    return;
  }
  state.watching = true;
  try {
    for (;;) {
      await refreshExports();
      if (!state.exports.some((job) => job.state === 'running')) {
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, EXPORT_POLL_MS));
    }
  } catch (error) {
    $('export-status').textContent = `export list: ${error.message}`;
  } finally {
    state.watching = false;
  }
}

async function exportRange() {
  if (!state.range || exportRunning()) {
    return;
  }
  const status = $('export-status');
  const body = {
    from_us: Math.round(state.originUs + state.range.from * 1e6),
    to_us: Math.round(state.originUs + state.range.to * 1e6),
    channels: [],
  };
  // Only the channels that recorded in the range: the export refuses others.
  body.channels = state.day.channels.filter((channel) => state.day.fragments.some(
    (f) => f.channel === channel && f.start_us < body.to_us && body.from_us < f.end_us,
  ));
  if (body.channels.length === 0) {
    status.textContent = 'nothing recorded in the range';
    status.dataset.state = 'failed';
    return;
  }
  const label = `${wallText(state.range.from)} – ${wallText(state.range.to)}`;
  state.posting = true;
  showExportButton();
  status.textContent = 'exporting…';
  delete status.dataset.state;
  try {
    const { id } = await postJson('/api/v1/exports', body);
    state.exportLabels.set(id, label);
    state.lastExport = id;
  } catch (error) {
    state.lastExport = null; // the message stays, not an older job's
    status.textContent = `export refused: ${error.message}`;
    status.dataset.state = 'failed';
  } finally {
    state.posting = false;
  }
  // Also after a refusal: the job that holds the slot shows in the list.
  await watchExports();
  showExportButton();
}

function onKey(e) {
  if (!state.day || e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT') {
    return;
  }
  const steps = { ArrowLeft: -1, ArrowRight: 1, ArrowDown: -10, ArrowUp: 10 };
  if (e.key === ' ') {
    setPlaying(!state.playing);
  } else if (e.key in steps) {
    seek(state.t + steps[e.key] * (e.shiftKey ? 10 : 1));
  } else if (e.key === ',' || e.key === '.') {
    stepFrame(e.key === ',' ? -1 : 1);
  } else if (e.key === '<' || e.key === '>') {
    stepRate(e.key === '<' ? -1 : 1);
  } else if (e.key === 'i') {
    setRange(state.t, state.range ? Math.max(state.range.to, state.t + 1) : state.t + 10);
  } else if (e.key === 'o') {
    setRange(state.range ? state.range.from : Math.max(0, state.t - 10), state.t);
  } else if (e.key === 'f') {
    toggleFullscreen();
  } else if (e.key === 'Escape' && document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else if (e.key === 't') {
    setOverlay(!state.overlay);
  } else if (e.key === 'l') {
    setLayout(state.layout === 'large' ? 'grid' : 'large');
  } else if (e.key === 's' && state.players.length > 0) {
    snapshot(state.players[state.layout === 'large' ? state.large : 0]);
  } else {
    return;
  }
  e.preventDefault();
}

// The largest box of the aspect that fits the cell, centred in it.
function fit(aspect, cell) {
  const width = Math.min(cell.width, cell.height * aspect);
  const height = width / aspect;
  return {
    left: cell.left + (cell.width - width) / 2,
    top: cell.top + (cell.height - height) / 2,
    width,
    height,
  };
}

// Cells in rows and columns; the count of columns that shows most picture.
function gridBoxes(aspects, width, height) {
  let best = null;
  for (let columns = 1; columns <= aspects.length; columns += 1) {
    const rows = Math.ceil(aspects.length / columns);
    const cellW = (width - TILE_GAP * (columns - 1)) / columns;
    const cellH = (height - TILE_GAP * (rows - 1)) / rows;
    const boxes = aspects.map((aspect, i) => fit(aspect, {
      left: (i % columns) * (cellW + TILE_GAP),
      top: Math.floor(i / columns) * (cellH + TILE_GAP),
      width: cellW,
      height: cellH,
    }));
    const area = boxes.reduce((sum, b) => sum + b.width * b.height, 0);
    if (!best || area > best.area + 1) {
      best = { area, boxes };
    }
  }
  return best.boxes;
}

// One large tile, the others in a strip beside or below it and at most
// SMALL_SHARE of its size, whichever lets the large picture be larger.
function largeBoxes(aspects, large, width, height) {
  const others = aspects.map((_, i) => i).filter((i) => i !== large);
  const layouts = [true, false].map((beside) => {
    const main = fit(aspects[large], {
      left: 0,
      top: 0,
      width: beside ? width * LARGE_SHARE : width,
      height: beside ? height : height * LARGE_SHARE,
    });
    const [mainAcross, mainAlong] = beside ? [main.width, main.height] : [main.height, main.width];
    const room = (beside ? width : height) - mainAcross - TILE_GAP;
    const across = Math.max(0, Math.min(room, mainAcross * SMALL_SHARE));
    const length = beside ? height : width;
    const along = Math.min((length - TILE_GAP * (others.length - 1)) / others.length,
      mainAlong * SMALL_SHARE);
    // The group centred across, the strip starting where the large tile does.
    const start = ((beside ? width : height) - mainAcross - TILE_GAP - across) / 2;
    const first = (length - mainAlong) / 2;
    const boxes = [];
    boxes[large] = beside
      ? { left: start, top: first, width: main.width, height: main.height }
      : { left: first, top: start, width: main.width, height: main.height };
    others.forEach((i, k) => {
      const a = start + mainAcross + TILE_GAP;
      const b = first + k * (along + TILE_GAP);
      boxes[i] = fit(aspects[i], beside ? { left: a, top: b, width: across, height: along }
        : { left: b, top: a, width: along, height: across });
    });
    return { boxes, area: main.width * main.height };
  });
  return layouts[0].area >= layouts[1].area - 1 ? layouts[0].boxes : layouts[1].boxes;
}

// Places the tiles, each shaped to its picture, in the space the page leaves.
function layoutTiles() {
  const box = $('tiles');
  box.dataset.count = String(state.players.length);
  box.dataset.layout = state.layout;
  const { clientWidth: width, clientHeight: height } = box;
  if (state.players.length === 0 || width === 0 || height === 0) {
    return;
  }
  const aspects = state.players.map((p) => p.aspect());
  const large = state.layout === 'large' && state.players.length > 1;
  const boxes = large ? largeBoxes(aspects, state.large, width, height)
    : gridBoxes(aspects, width, height);
  state.players.forEach((p, i) => {
    const b = boxes[i];
    p.tile.style.left = `${Math.round(b.left)}px`;
    p.tile.style.top = `${Math.round(b.top)}px`;
    p.tile.style.width = `${Math.round(b.width)}px`;
    p.tile.style.height = `${Math.round(b.height)}px`;
    p.tile.classList.toggle('enlarged', large && i === state.large);
  });
}

// The large channel is the one heard; in the grid, the first.
function setLayout(layout, large = state.large) {
  state.layout = layout;
  state.large = Math.min(Math.max(large, 0), Math.max(state.players.length - 1, 0));
  const heard = layout === 'large' ? state.large : 0;
  state.players.forEach((p, i) => {
    p.video.muted = i !== heard;
  });
  $('layout').textContent = layout === 'large' ? 'Grid' : 'One large';
  layoutTiles();
}

function toggleFullscreen() {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else {
    $('tiles').requestFullscreen().catch((error) => {
      $('snapshot-status').textContent = `no fullscreen: ${error.message}`;
    });
  }
}

function showSnapshots() {
  $('snapshots').replaceChildren(...state.snapshots.slice().reverse().map((shot) => {
    const item = document.createElement('li');
    item.textContent = `snapshot · ch ${shot.channel} · ${shot.time} · ${shot.png}`
      + ` (${shot.width}×${shot.height})`;
    item.title = `${shot.png}\n${shot.sidecar}\nSHA-256 ${shot.sha256}`;
    return item;
  }));
  $('exports-box').hidden = state.exports.length === 0 && state.snapshots.length === 0;
}

// Saves the frame the tile shows, as the server decodes it from the store.
async function snapshot(player) {
  const status = $('snapshot-status');
  const shown = player.shownFrame();
  if (!shown) {
    status.textContent = `channel ${player.channel}: no picture to save here`;
    status.dataset.state = 'failed';
    return;
  }
  status.textContent = 'saving snapshot…';
  delete status.dataset.state;
  state.snapshotError = null;
  try {
    const answer = await postJson('/api/v1/snapshots',
      { frag: shown.fragment.id, ch: player.channel, pts_us: shown.ptsUs });
    state.snapshots.push({
      ...answer, frag: shown.fragment.id, channel: player.channel, pts_us: shown.ptsUs,
    });
    status.textContent = `snapshot: ${answer.png} (${answer.time})`;
    status.title = `${answer.png}\n${answer.sidecar}`;
    showSnapshots();
  } catch (error) {
    state.snapshotError = { status: error.status || 0, message: error.message };
    status.textContent = `snapshot failed: ${error.message}`;
    status.dataset.state = 'failed';
  }
}

// atUtcUs: the instant to start at (from the archive's panel), else the day's start.
async function chooseDay(day, button, atUtcUs = null) {
  button.blur(); // keys are for the player, not for the button
  document.querySelectorAll('#day-list button').forEach((b) => b.classList.remove('chosen'));
  button.classList.add('chosen');
  state.players.forEach((p) => p.close());
  state.players = [];
  state.day = null;
  setPlaying(false);
  const detail = await getJson(`/api/v1/fragments?day=${day.day}`);
  state.day = detail;
  state.originUs = Math.min(...detail.fragments.map((f) => f.start_us));
  state.offsetS = state.originUs / 1e6 + detail.utc_offset_s;
  state.range = null;
  timeline.setRange(null);
  timeline.setDay(detail, state.originUs, state.offsetS);
  state.players = detail.channels.slice(0, 4).map((channel) => new ChannelPlayer(
    channel, detail.fragments.filter((f) => f.channel === channel), state.originUs, $('tiles'),
  ));
  state.players.forEach((p, i) => {
    p.setRate(state.rate);
    p.overlay.hidden = !state.overlay;
    // A click makes the tile the large one; on the large one, back to the grid.
    p.tile.addEventListener('click', () => {
      setLayout(state.layout === 'large' && state.large === i ? 'grid' : 'large', i);
    });
    p.snapButton.addEventListener('click', (e) => {
      e.stopPropagation();
      e.currentTarget.blur();
      snapshot(p);
    });
    p.video.addEventListener('resize', layoutTiles);
  });
  $('viewer').hidden = false;
  setLayout(state.layout, 0);
  seek(atUtcUs === null ? 0 : pageTimeOf(detail, state.originUs, atUtcUs));
  if (state.archive) {
    state.archive.setDay(detail.day, detail.fragments[0].start);
  }
  // The track needs a pass over the day's frames: the video does not wait.
  const gps = await getJson(`/api/v1/gps?day=${day.day}`);
  if (state.day !== detail) {
    return;
  }
  const toPage = (pts) => (pts - state.originUs) / 1e6;
  map.setTracks(gps.tracks, toPage);
  speed.setClock(state.offsetS);
  speed.setTracks(gps.tracks.map((track) => track.map(([pts, , , kmh]) => ({ t: toPage(pts), kmh }))));
  speed.setView(timeline.view);
  state.point = map.follow(state.t);
  timeline.setDamage(await damageMarks());
}

// The store's check runs in the background when the server starts.
async function damageMarks() {
  for (;;) {
    const answer = await getJson('/api/v1/damage');
    if (answer.state !== 'checking') {
      state.damage = answer.marks;
      $('damage').textContent = answer.marks.length > 0
        ? `damaged: ${answer.marks.length} place(s) marked red on the timeline` : '';
      return answer.marks;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

async function start() {
  const settings = await getJson('/api/v1/settings');
  setToken(settings.token);
  timeline = new Timeline($('timeline'), {
    onSeek: seek,
    onRange: setRange,
    onView: (view) => speed.setView(view),
  });
  speed = new SpeedPlot($('speed'), seek, $('speed-hover'));
  map = new TrackMap($('map'), settings, seek);
  $('play').addEventListener('click', (e) => {
    e.currentTarget.blur();
    setPlaying(!state.playing);
  });
  $('zoom-in').addEventListener('click', () => timeline.zoom(0.5, state.t));
  $('zoom-out').addEventListener('click', () => timeline.zoom(2, state.t));
  $('frame-back').addEventListener('click', (e) => {
    e.currentTarget.blur();
    stepFrame(-1);
  });
  $('frame-forward').addEventListener('click', (e) => {
    e.currentTarget.blur();
    stepFrame(1);
  });
  $('rate').addEventListener('change', (e) => {
    setRate(Number(e.currentTarget.value));
    e.currentTarget.blur();
  });
  $('export').addEventListener('click', exportRange);
  const pressed = (action) => (e) => {
    e.currentTarget.blur();
    action();
  };
  $('layout').addEventListener('click', pressed(() => setLayout(
    state.layout === 'large' ? 'grid' : 'large',
  )));
  $('overlay').addEventListener('click', pressed(() => setOverlay(!state.overlay)));
  $('fullscreen').addEventListener('click', pressed(toggleFullscreen));
  document.addEventListener('fullscreenchange', () => {
    $('fullscreen').setAttribute('aria-pressed', String(Boolean(document.fullscreenElement)));
  });
  new ResizeObserver(layoutTiles).observe($('tiles'));
  document.addEventListener('keydown', onKey);
  if (settings.archive) {
    state.archive = new ArchivePanel(settings.card, map);
    if (!settings.card) {
      await state.archive.start();
      return;
    }
  }
  const { days, root, zone } = await getJson('/api/v1/days');
  $('store').textContent = `${root} (${zone})`;
  if (days.length === 0) {
    $('day-list').textContent = 'Nothing recorded in this store.';
  }
  for (const day of days) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.textContent = `${day.day} · ${day.fragments} fragments · ch ${day.channels.join(', ')}`;
    button.dataset.day = day.day;
    button.addEventListener('click', () => chooseDay(day, button));
    item.append(button);
    $('day-list').append(item);
  }
  // The archive's panel opens a card at a day, perhaps at an instant.
  const wanted = new URLSearchParams(window.location.search);
  const wantedButton = [...document.querySelectorAll('#day-list button')]
    .find((b) => b.dataset.day === wanted.get('day'));
  if (state.archive && wantedButton) {
    const at = /^\d{1,17}$/.test(wanted.get('at') || '') ? Number(wanted.get('at')) : null;
    chooseDay(days.find((d) => d.day === wanted.get('day')), wantedButton, at);
  }
  if (state.archive) {
    await state.archive.start();
  }
  requestAnimationFrame(tick);
  // Jobs started before this page loaded, perhaps one still running.
  await watchExports();
}

// For the browser tests and the curious: what the page shows right now.
window.quodexView = {
  state: () => ({
    t: state.t,
    playing: state.playing,
    rate: state.rate,
    originUs: state.originUs,
    channels: state.players.map((p) => p.stats()),
    point: state.point,
    range: state.range,
    damage: state.damage,
    layout: state.layout,
    large: state.large,
    overlay: state.overlay,
    fullscreen: Boolean(document.fullscreenElement),
    snapshots: state.snapshots,
    snapshotError: state.snapshotError,
    speedAxis: speed ? speed.axis : null,
    violations: state.violations,
    archive: state.archive && {
      card: state.archive.card, matches: state.archive.matches, near: state.archive.searched,
    },
    day: state.day && {
      day: state.day.day,
      channels: state.day.channels,
      fragments: state.day.fragments.length,
      gaps: state.day.gaps.length,
    },
  }),
  seek,
  centerMap: (lat, lon, zoom) => map.center(lat, lon, zoom),
  play: setPlaying,
  setRate,
  setRange,
};

document.addEventListener('securitypolicyviolation', (e) => {
  state.violations.push(`${e.violatedDirective}: ${e.blockedURI}`);
});

start().catch((error) => {
  $('store').textContent = `cannot start: ${error.message}`;
});
