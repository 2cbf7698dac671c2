// Speed over time on a canvas, on the timeline's view of the day: a time
// axis in the recorder's clock, a km/h axis, stretches without a track
// shaded. A click seeks; hovering shows the time and speed under the cursor.
import { clockText, tickStep } from './timeline.js';

const LEFT = 38;
const RIGHT = 6;
const TOP = 14;
const BOTTOM = 16;
const BREAK_S = 5; // points further apart than this are not joined
const KMH_STEPS = [5, 10, 20, 25, 50, 100, 200];

export class SpeedPlot {
  constructor(canvas, onSeek, hover) {
    this.canvas = canvas;
    this.hover = hover;
    this.tracks = [];
    this.points = [];
    this.view = { from: 0, to: 1 };
    this.offsetS = 0;
    this.cursor = 0;
    this.pointer = null; // x of the mouse over the plot
    this.top = 20;
    this.axis = { time: [], kmh: [] };
    new ResizeObserver(() => {
      canvas.width = canvas.clientWidth;
      canvas.height = canvas.clientHeight;
      this.draw();
    }).observe(canvas);
    canvas.addEventListener('click', (e) => onSeek(Math.max(0, this.time(e.offsetX))));
    canvas.addEventListener('pointermove', (e) => {
      this.pointer = e.offsetX;
      this.showHover();
      this.draw();
    });
    canvas.addEventListener('pointerleave', () => {
      this.pointer = null;
      this.showHover();
      this.draw();
    });
  }

  plotWidth() {
    return Math.max(1, this.canvas.width - LEFT - RIGHT);
  }

  time(x) {
    return this.view.from + ((x - LEFT) / this.plotWidth()) * (this.view.to - this.view.from);
  }

  x(t) {
    return LEFT + ((t - this.view.from) / (this.view.to - this.view.from)) * this.plotWidth();
  }

  y(kmh) {
    return TOP + (1 - kmh / this.top) * (this.canvas.height - TOP - BOTTOM);
  }

  // tracks: stretches of {t, kmh} in page time, split where the track is.
  setTracks(tracks) {
    this.tracks = tracks.filter((track) => track.length > 0);
    this.points = this.tracks.flat();
    const fastest = Math.max(20, ...this.points.map((p) => p.kmh)) * 1.1;
    const step = KMH_STEPS.find((s) => fastest / s <= 5) || 500;
    this.top = Math.ceil(fastest / step) * step;
    this.kmhStep = step;
    this.draw();
  }

  // Seconds to add to page time for the recorder's clock.
  setClock(offsetS) {
    this.offsetS = offsetS;
    this.draw();
  }

  setView(view) {
    this.view = view;
    this.draw();
  }

  setCursor(t) {
    this.cursor = t;
    this.draw();
  }

  // The point nearest t within the stretch of track around it, if any.
  pointNear(t) {
    const { points } = this;
    let low = 0;
    let high = points.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (points[mid].t < t) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const near = [points[low - 1], points[low]].filter((p) => p && Math.abs(p.t - t) <= BREAK_S);
    near.sort((a, b) => Math.abs(a.t - t) - Math.abs(b.t - t));
    return near[0] || null;
  }

  showHover() {
    if (!this.hover) {
      return;
    }
    if (this.pointer === null || this.pointer < LEFT) {
      this.hover.hidden = true;
      return;
    }
    const t = this.time(this.pointer);
    const p = this.pointNear(t);
    const clock = clockText(t + this.offsetS);
    this.hover.textContent = p ? `${clock} · ${p.kmh.toFixed(1)} km/h` : `${clock} · no track`;
    this.hover.hidden = false;
  }

  drawAxes(ctx, width, height) {
    ctx.fillStyle = '#555';
    ctx.strokeStyle = '#e4e4e4';
    ctx.font = '11px sans-serif';
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    this.axis.kmh = [];
    for (let kmh = 0; kmh <= this.top + 1e-9; kmh += this.kmhStep || 10) {
      const y = Math.round(this.y(kmh)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(LEFT, y);
      ctx.lineTo(width - RIGHT, y);
      ctx.stroke();
      ctx.fillText(String(kmh), LEFT - 4, y + 4);
      this.axis.kmh.push(String(kmh));
    }
    ctx.textAlign = 'left';
    ctx.fillText('km/h', 2, 10);
    this.axis.time = [];
    const step = tickStep(this.view.to - this.view.from, this.plotWidth());
    const wall = (t) => t + this.offsetS;
    const base = height - BOTTOM;
    for (let t = Math.ceil(wall(this.view.from) / step) * step; t < wall(this.view.to); t += step) {
      const x = this.x(t - this.offsetS);
      const label = clockText(t);
      ctx.fillRect(x, base, 1, 4);
      if (x + ctx.measureText(label).width + 2 < width) {
        ctx.fillText(label, x + 2, height - 3);
        this.axis.time.push(label);
      }
    }
    ctx.fillStyle = '#999';
    ctx.fillRect(LEFT, base, width - LEFT - RIGHT, 1);
  }

  drawGaps(ctx, height) {
    ctx.fillStyle = 'rgba(0, 0, 0, 0.08)';
    for (let i = 1; i < this.tracks.length; i += 1) {
      const before = this.tracks[i - 1];
      const a = this.x(before[before.length - 1].t);
      const b = this.x(this.tracks[i][0].t);
      ctx.fillRect(a, TOP, b - a, height - TOP - BOTTOM);
    }
  }

  drawLine(ctx) {
    ctx.strokeStyle = '#27ae60';
    ctx.lineWidth = 2;
    ctx.beginPath();
    let previous = null;
    for (const p of this.points) {
      const x = this.x(p.t);
      const y = this.y(p.kmh);
      if (previous === null || p.t - previous > BREAK_S) {
        ctx.moveTo(x, y);
      } else {
        ctx.lineTo(x, y);
      }
      previous = p.t;
    }
    ctx.stroke();
  }

  draw() {
    const ctx = this.canvas.getContext('2d');
    const { width, height } = this.canvas;
    ctx.clearRect(0, 0, width, height);
    this.drawAxes(ctx, width, height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(LEFT, 0, width - LEFT - RIGHT, height);
    ctx.clip();
    this.drawGaps(ctx, height);
    this.drawLine(ctx);
    if (this.points.length === 0) {
      ctx.fillStyle = '#999';
      ctx.fillText('no GPS track', LEFT + 8, TOP + 14);
    }
    if (this.pointer !== null && this.pointer >= LEFT) {
      ctx.fillStyle = '#888';
      ctx.fillRect(this.pointer, TOP, 1, height - TOP - BOTTOM);
    }
    ctx.fillStyle = '#e74c3c';
    ctx.fillRect(this.x(this.cursor) - 1, 0, 2, height);
    ctx.restore();
  }
}
