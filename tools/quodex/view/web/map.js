// The day's track on a Leaflet map, with a marker at the video's time. No
// tile server unless the user named one: the track, a scale and a plain
// background.
import * as L from '/leaflet/leaflet.js';

export class TrackMap {
  constructor(element, settings, onSeek) {
    this.map = L.map(element, { attributionControl: Boolean(settings.tiles), zoomSnap: 0.25 });
    L.control.scale({ imperial: false }).addTo(this.map);
    if (settings.tiles) {
      L.tileLayer(settings.tiles, { attribution: settings.attribution, maxZoom: 19 })
        .addTo(this.map);
    }
    this.map.setView([0, 0], 2);
    this.onSeek = onSeek;
    this.layers = [];
    this.points = [];
    this.marker = null;
  }

  // tracks: stretches of [pts, lat, lon, kmh] points, split at gaps.
  setTracks(tracks, toPageTime) {
    this.layers.forEach((layer) => layer.remove());
    this.layers = [];
    this.points = tracks.flat().map(([pts, lat, lon, kmh]) => ({ t: toPageTime(pts), lat, lon, kmh }));
    for (const track of tracks) {
      const line = L.polyline(track.map(([, lat, lon]) => [lat, lon]),
        { color: '#2e86c1', weight: 4 }).addTo(this.map);
      line.on('click', (e) => this.seekNear(e.latlng));
      this.layers.push(line);
    }
    if (this.marker) {
      this.marker.remove();
      this.marker = null;
    }
    if (this.points.length > 0) {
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
