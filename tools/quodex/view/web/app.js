// The viewer: days, the timeline, the channels' tiles in sync from one page
// clock, the map and speed plot, in/out points and exports.
import { getJson, postJson, setToken } from './api.js';
import { ChannelPlayer } from './player.js';
import { SpeedPlot } from './speed.js';
import { Timeline } from './timeline.js';
import { TrackMap } from './map.js';

const FRAME_S = 0.04; // until a fragment's key frames tell
const RATES = [0.25, 0.5, 1, 2, 4, 8, 16];
const EXPORT_POLL_MS = 400;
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
  damage: null,
  exports: [], // the server's jobs, oldest first
  exportLabels: new Map(), // job id -> the range as this page asked for it
  posting: false,
  watching: false,
  lastExport: null,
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
  state.players.forEach((p) => p.seek(state.t));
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
    state.players.forEach((p) => p.follow(state.t, state.playing, state.rate));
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
  $('clock').textContent = wallText(state.t);
  timeline.setCursor(state.t);
  speed.setCursor(state.t);
  state.point = map.follow(state.t);
  $('speed-now').textContent = state.point ? `${state.point.kmh.toFixed(0)} km/h` : '';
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
  $('exports-box').hidden = state.exports.length === 0;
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
  } else {
    return;
  }
  e.preventDefault();
}

function layoutTiles() {
  $('tiles').dataset.count = String(state.players.length);
}

async function chooseDay(day, button) {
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
    p.video.muted = i !== 0;
    p.tile.addEventListener('click', () => {
      const enlarged = p.tile.classList.toggle('enlarged');
      state.players.forEach((q) => {
        if (q !== p) {
          q.tile.classList.remove('enlarged');
        }
        q.video.muted = enlarged ? q !== p : q !== state.players[0];
      });
    });
  });
  layoutTiles();
  $('viewer').hidden = false;
  seek(0);
  // The track needs a pass over the day's frames: the video does not wait.
  const gps = await getJson(`/api/v1/gps?day=${day.day}`);
  if (state.day !== detail) {
    return;
  }
  const toPage = (pts) => (pts - state.originUs) / 1e6;
  map.setTracks(gps.tracks, toPage);
  speed.setPoints(gps.tracks.flat().map(([pts, , , kmh]) => ({ t: toPage(pts), kmh })));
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
  speed = new SpeedPlot($('speed'), seek);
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
  document.addEventListener('keydown', onKey);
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
    day: state.day && {
      day: state.day.day,
      channels: state.day.channels,
      fragments: state.day.fragments.length,
      gaps: state.day.gaps.length,
    },
  }),
  seek,
  play: setPlaying,
  setRate,
  setRange,
};

start().catch((error) => {
  $('store').textContent = `cannot start: ${error.message}`;
});
