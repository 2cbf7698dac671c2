// The viewer over an archive: its vehicles and their days, the card shown
// (one at a time, chosen on the server), and who was near a place clicked on
// the map in a window.
import { getJson, postJson } from './api.js';

const $ = (id) => document.getElementById(id);
const NEAR_KEY = 'quodex-near'; // the last search, redone after a card opens
const DAY_S = 86400;
const RESTART_POLL_MS = 150;
const RESTART_WAIT_MS = 30000;

// "2021-03-01T06:00:00Z" or with an offset, to Unix seconds; NaN otherwise.
function parseInstant(text) {
  const form = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;
  return form.test(text.trim()) ? Date.parse(text.trim()) / 1000 : NaN;
}

function utcText(seconds) {
  return `${new Date(seconds * 1000).toISOString().slice(0, 19)}Z`;
}

function timeOfDay(text) {
  return text.slice(11, 19);
}

// Opens the card on the server (a restart of it, for another card), then
// the page anew at the day (and instant).
async function openCard(card, day, atUs) {
  await postJson('/api/v1/archive/open', { card });
  let shown = false;
  for (let waited = 0; !shown; waited += RESTART_POLL_MS) {
    if (waited > RESTART_WAIT_MS) {
      throw new Error('the viewer did not come back');
    }
    await new Promise((resolve) => setTimeout(resolve, RESTART_POLL_MS));
    try {
      const settings = await getJson('/api/v1/settings');
      shown = Boolean(settings.card && settings.card.card === card);
    } catch {
      // down while it starts again
    }
  }
  const at = atUs === undefined ? '' : `&at=${atUs}`;
  window.location.assign(`/?day=${encodeURIComponent(day)}${at}`);
}

function button(text, onClick) {
  const b = document.createElement('button');
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

export class ArchivePanel {
  // card: the card shown ({vehicle, card, zone}) or null; map: the TrackMap.
  constructor(card, map) {
    this.card = card;
    this.map = map;
    this.matches = [];
    this.searched = null; // the place and radius of the last search
    $('archive').hidden = false;
    $('near-box').hidden = false;
    if (!card) {
      $('days-title').hidden = true;
    }
    map.onPlaceClick((latlng) => this.near(latlng.lat, latlng.lng));
  }

  async start() {
    const { vehicles } = await getJson('/api/v1/archive/vehicles');
    if (vehicles.length === 0) {
      $('vehicle-list').textContent = 'No card in this archive.';
    }
    for (const v of vehicles) {
      const item = document.createElement('li');
      const b = button(`${v.vehicle} · ${v.cards} card(s)`, () => this.chooseVehicle(v.vehicle, b));
      b.dataset.vehicle = v.vehicle;
      item.append(b);
      $('vehicle-list').append(item);
      if (this.card && v.vehicle === this.card.vehicle) {
        await this.chooseVehicle(v.vehicle, b);
      }
    }
    const last = JSON.parse(sessionStorage.getItem(NEAR_KEY) || 'null');
    if (last) {
      $('near-from').value = last.from;
      $('near-to').value = last.to;
      $('near-within').value = last.within;
      await this.near(last.lat, last.lon);
    }
  }

  async chooseVehicle(vehicle, chosen) {
    chosen.blur();
    document.querySelectorAll('#vehicle-list button').forEach((b) => b.classList.remove('chosen'));
    chosen.classList.add('chosen');
    const { days } = await getJson(`/api/v1/archive/days?vehicle=${encodeURIComponent(vehicle)}`);
    const list = $('vehicle-days');
    list.replaceChildren();
    for (const d of days) {
      const item = document.createElement('li');
      const b = button(`${d.day} · card ${d.card.slice(0, 8)}`, () => openCard(d.card, d.day)
        .catch((error) => { $('near-status').textContent = `cannot open the card: ${error.message}`; }));
      b.dataset.day = d.day;
      b.dataset.card = d.card;
      if (this.card && d.card === this.card.card
        && new URLSearchParams(window.location.search).get('day') === d.day) {
        b.classList.add('chosen');
      }
      item.append(b);
      list.append(item);
    }
  }

  // The window's default: the recorder's day shown, midnight to midnight in
  // the zone of its first fragment's start ("2021-03-01T07:00:01+01:00").
  setDay(day, startText) {
    if ($('near-from').value || $('near-to').value) {
      return;
    }
    const offset = startText.slice(19);
    const from = Date.parse(`${day}T00:00:00${offset === '' ? 'Z' : offset}`) / 1000;
    $('near-from').value = utcText(from);
    $('near-to').value = utcText(from + DAY_S);
  }

  async near(lat, lon) {
    const status = $('near-status');
    const from = parseInstant($('near-from').value);
    const to = parseInstant($('near-to').value);
    const within = Number($('near-within').value);
    if (!Number.isFinite(from) || !Number.isFinite(to) || to <= from) {
      status.textContent = 'give the window as 2021-03-01T06:00:00Z, "to" after "from"';
      return;
    }
    if (!Number.isInteger(within) || within < 1 || within > 100000) {
      status.textContent = 'the radius is 1 to 100000 m';
      return;
    }
    sessionStorage.setItem(NEAR_KEY, JSON.stringify({
      lat, lon, within, from: $('near-from').value, to: $('near-to').value,
    }));
    const query = new URLSearchParams({
      lat: lat.toFixed(6),
      lon: lon.toFixed(6),
      within_m: String(within),
      from: String(Math.floor(from)),
      to: String(Math.ceil(to)),
    });
    status.textContent = 'searching…';
    try {
      const answer = await getJson(`/api/v1/near?${query}`);
      this.matches = answer.matches;
      this.searched = answer.near;
      status.textContent = `${answer.matches.length} pass(es) within ${within} m of `
        + `${lat.toFixed(5)}, ${lon.toFixed(5)}`;
      this.map.showNear(answer.near, answer.matches, (m) => this.openMatch(m));
      this.list(answer.matches);
    } catch (error) {
      status.textContent = `search failed: ${error.message}`;
    }
  }

  list(matches) {
    const list = $('near-list');
    list.replaceChildren();
    for (const m of matches) {
      const item = document.createElement('li');
      const b = button(`${m.vehicle} · ch ${m.channel} · ${timeOfDay(m.from)}–${timeOfDay(m.to)} UTC`
        + ` · ${m.closest_m} m`, () => this.openMatch(m));
      b.title = `${m.from} to ${m.to}, card ${m.card}`;
      Object.assign(b.dataset, {
        vehicle: m.vehicle, card: m.card, channel: String(m.channel), from: m.from, to: m.to,
      });
      item.append(b);
      list.append(item);
    }
  }

  openMatch(m) {
    if (m.day) {
      openCard(m.card, m.day, m.from_us).catch((error) => {
        $('near-status').textContent = `cannot open the card: ${error.message}`;
      });
    }
  }
}

// The page time of an instant on the card's day: the fragments hold the
// library's times and the instants they start at.
export function pageTimeOf(day, originUs, utcUs) {
  let best = null;
  for (const f of day.fragments) {
    const startUtcUs = Date.parse(f.start) * 1000;
    const inside = startUtcUs <= utcUs && utcUs < startUtcUs + (f.end_us - f.start_us);
    if (inside || (best === null && startUtcUs > utcUs)) {
      best = { f, startUtcUs };
      if (inside) {
        break;
      }
    }
  }
  if (best === null) {
    return 0;
  }
  return Math.max(0, (best.f.start_us + Math.max(0, utcUs - best.startUtcUs) - originUs) / 1e6);
}
