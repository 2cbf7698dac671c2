// The day's track on a Leaflet map, with a marker at the video's time. No
// tile server unless the user named one: the track, a scale, a north arrow
// and a plain background.
import * as L from '/leaflet/leaflet.js';

// Built from elements, not markup: the page's policy allows no inline style.
const NorthArrow = L.Control.extend({
  options: { position: 'topright' },
  onAdd() {
    const box = L.DomUtil.create('div', 'north-arrow');
    box.title = 'North is up';
    const needle = L.DomUtil.create('span', 'needle', box);
    needle.textContent = '▲';
    box.append('N');
    return box;
  },
});

export class TrackMap {
  constructor(element, settings, onSeek) {
    this.map = L.map(element, { attributionControl: Boolean(settings.tiles), zoomSnap: 0.25 });
    L.control.scale({ imperial: false }).addTo(this.map);
    new NorthArrow().addTo(this.map);
    if (settings.tiles) {
      L.tileLayer(settings.tiles, { attribution: settings.attribution, maxZoom: 19 })
        .addTo(this.map);
    }
    this.map.setView([0, 0], 2);
    // Leaflet follows the window only; the page's layout moves the map too.
    new ResizeObserver(() => this.map.invalidateSize()).observe(element);
    this.onSeek = onSeek;
    this.layers = [];
    this.points = [];
    this.marker = null;
    this.near = null;
  }

  center(lat, lon, zoom) {
    this.map.setView([lat, lon], zoom, { animate: false });
  }

  // A click on the map itself, not on the track.
  onPlaceClick(handler) {
    this.map.on('click', (e) => handler(e.latlng));
  }

  // The circle searched and each pass through it, a click on one choosing it.
  showNear(near, matches, onChoose) {
    if (this.near) {
      this.near.remove();
    }
    this.near = L.layerGroup().addTo(this.map);
    L.circle([near.latitude, near.longitude], { radius: near.radius_m, color: '#8e44ad', weight: 1 })
      .addTo(this.near);
    for (const m of matches) {
      const piece = m.track.length === 1
        ? L.circleMarker(m.track[0], { radius: 6, color: '#d35400', fillOpacity: 0.8 })
        : L.polyline(m.track, { color: '#d35400', weight: 6 });
      piece.bindTooltip(`${m.vehicle} ch ${m.channel} ${m.from.slice(11, 19)}–${m.to.slice(11, 19)} UTC`);
      piece.on('click', (e) => {
        L.DomEvent.stopPropagation(e);
        onChoose(m);
      });
      piece.addTo(this.near);
    }
  }

  // tracks: stretches of [pts, lat, lon, kmh] points, split at gaps.
  setTracks(tracks, toPageTime) {
    this.layers.forEach((layer) => layer.remove());
    this.layers = [];
    this.points = tracks.flat().map(([pts, lat, lon, kmh]) => ({ t: toPageTime(pts), lat, lon, kmh }));
    for (const track of tracks) {
      const line = L.polyline(track.map(([, lat, lon]) => [lat, lon]),
        { color: '#2e86c1', weight: 4 }).addTo(this.map);
      line.on('click', (e) => {
        L.DomEvent.stopPropagation(e); // a seek, not a click on the place
        this.seekNear(e.latlng);
      });
      this.layers.push(line);
    }
    if (this.marker) {
      this.marker.remove();
      this.marker = null;
    }
    if (this.points.length > 0) {
      this.map.invalidateSize();
      const bounds = L.latLngBounds(this.points.map((p) => [p.lat, p.lon]));
      this.map.fitBounds(bounds.pad(0.1));
      this.marker = L.circleMarker([this.points[0].lat, this.points[0].lon],
        { radius: 7, color: '#c0392b', fillOpacity: 0.9 }).addTo(this.map);
    }
  }

  seekNear(latlng) {
    let best = null;
    let bestDistance = Infinity;
    for (const p of this.points) {
      const d = (p.lat - latlng.lat) ** 2 + (p.lon - latlng.lng) ** 2;
      if (d < bestDistance) {
        bestDistance = d;
        best = p;
      }
    }
    if (best) {
      this.onSeek(best.t);
    }
  }

  // The last point at or before t.
  pointAt(t) {
    let low = 0;
    let high = this.points.length - 1;
    if (high < 0 || t < this.points[0].t) {
      return this.points[0];
    }
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      if (this.points[mid].t <= t) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    return this.points[low];
  }

  follow(t) {
    const point = this.pointAt(t);
    if (point && this.marker) {
      this.marker.setLatLng([point.lat, point.lon]);
    }
    return point;
  }
}
