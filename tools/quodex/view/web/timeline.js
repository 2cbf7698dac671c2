// The day on a canvas: a lane per channel with its fragments as bars, gaps
// hatched, damage marked, the in/out range and the time cursor. The wheel
// zooms, a drag pans, a click seeks, a shift-drag sets the range.
const LANE_H = 22;
const AXIS_H = 18;
const MIN_SPAN_S = 5;

export function clockText(seconds) {
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
}

// Seconds between labelled ticks: about one label per 80 pixels.
export function tickStep(span, width) {
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];
  return steps.find((s) => span / s < width / 80) || 14400;
}

export class Timeline {
  constructor(canvas, handlers) {
    this.canvas = canvas;
    this.handlers = handlers; // onSeek(t), onRange(in, out), onView()
    this.day = null;
    this.cursor = 0;
    this.range = null;
    this.view = { from: 0, to: 1 };
    this.damage = [];
    this.attach();
  }

  // offsetS: seconds to add to page time for the wall clock shown.
  setDay(day, originUs, offsetS) {
    this.day = day;
    this.originUs = originUs;
    this.offsetS = offsetS;
    this.channels = day.channels;
    const ends = day.fragments.map((f) => (f.end_us - originUs) / 1e6);
    this.length = Math.max(...ends, MIN_SPAN_S);
    this.view = { from: 0, to: this.length };
    this.canvas.height = AXIS_H + LANE_H * this.channels.length + 4;
    this.draw();
  }

  x(t) {
    return ((t - this.view.from) / (this.view.to - this.view.from)) * this.canvas.width;
  }

  time(x) {
    return this.view.from + (x / this.canvas.width) * (this.view.to - this.view.from);
  }

  seconds(us) {
    return (us - this.originUs) / 1e6;
  }

  zoom(factor, around) {
    const span = Math.min(Math.max((this.view.to - this.view.from) * factor, MIN_SPAN_S),
      this.length * 1.05);
    const share = (around - this.view.from) / (this.view.to - this.view.from);
    let from = around - share * span;
    from = Math.min(Math.max(from, -this.length * 0.025), this.length * 1.025 - span);
    this.view = { from, to: from + span };
    this.draw();
    this.handlers.onView(this.view);
  }

  attach() {
    const c = this.canvas;
    new ResizeObserver(() => {
      c.width = c.clientWidth;
      this.draw();
    }).observe(c);
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoom(e.deltaY > 0 ? 1.25 : 0.8, this.time(e.offsetX));
    }, { passive: false });
    let drag = null;
    c.addEventListener('pointerdown', (e) => {
      c.setPointerCapture(e.pointerId);
      drag = { x: e.offsetX, view: { ...this.view }, shift: e.shiftKey, moved: false };
    });
    c.addEventListener('pointermove', (e) => {
      const damage = this.damageAt(e.offsetX, e.offsetY);
      c.title = damage ? `damaged: ${damage.problem}` : '';
      if (!drag) {
        return;
      }
      drag.moved = drag.moved || Math.abs(e.offsetX - drag.x) > 3;
      if (drag.shift) {
        const a = this.time(drag.x);
        const b = this.time(e.offsetX);
        this.handlers.onRange(Math.min(a, b), Math.max(a, b));
      } else if (drag.moved) {
        const shift = ((drag.x - e.offsetX) / c.width) * (drag.view.to - drag.view.from);
        this.view = { from: drag.view.from + shift, to: drag.view.to + shift };
        this.draw();
        this.handlers.onView(this.view);
      }
    });
    c.addEventListener('pointerup', (e) => {
      if (drag && !drag.moved) {
        this.handlers.onSeek(Math.max(0, this.time(e.offsetX)));
      }
      drag = null;
    });
  }

  hatch(ctx) {
    if (this.pattern) {
      return this.pattern;
    }
    const tile = document.createElement('canvas');
    tile.width = 8;
    tile.height = 8;
    const t = tile.getContext('2d');
    t.strokeStyle = '#9a9a9a';
    t.beginPath();
    t.moveTo(0, 8);
    t.lineTo(8, 0);
    t.stroke();
    this.pattern = ctx.createPattern(tile, 'repeat');
    return this.pattern;
  }

  drawAxis(ctx) {
    const step = tickStep(this.view.to - this.view.from, this.canvas.width);
    ctx.fillStyle = '#444';
    ctx.font = '11px sans-serif';
    const wall = (t) => t + this.offsetS;
    for (let t = Math.ceil(wall(this.view.from) / step) * step; t < wall(this.view.to); t += step) {
      const x = this.x(t - this.offsetS);
      ctx.fillRect(x, AXIS_H - 5, 1, 5);
      ctx.fillText(clockText(t), x + 2, 11);
    }
  }

  drawLanes(ctx) {
    const pattern = this.hatch(ctx);
    this.channels.forEach((channel, lane) => {
      const y = AXIS_H + lane * LANE_H;
      for (const gap of this.day.gaps.filter((g) => g.channel === channel)) {
        const a = this.x(this.seconds(gap.from_us));
        const b = this.x(this.seconds(gap.to_us));
        ctx.fillStyle = pattern;
        ctx.fillRect(a, y + 3, b - a, LANE_H - 6);
      }
      for (const f of this.day.fragments.filter((g) => g.channel === channel)) {
        const a = this.x(this.seconds(f.start_us));
        const b = this.x(this.seconds(f.end_us));
        ctx.fillStyle = '#2e86c1';
        ctx.fillRect(a, y + 3, Math.max(b - a - 1, 1), LANE_H - 6);
      }
      for (const mark of this.damage.filter((m) => m.channel === channel)) {
        const a = this.x(this.seconds(mark.from_us));
        const b = this.x(this.seconds(mark.to_us));
        ctx.fillStyle = '#c0392b';
        ctx.fillRect(a, y + LANE_H - 8, Math.max(b - a, 3), 5);
      }
      // Over the bars, on a light ground, so that it reads on footage too.
      const label = `ch ${channel}`;
      ctx.fillStyle = 'rgba(255, 255, 255, 0.8)';
      ctx.fillRect(1, y + 4, ctx.measureText(label).width + 4, 14);
      ctx.fillStyle = '#333';
      ctx.fillText(label, 3, y + 15);
    });
  }

  draw() {
    if (!this.day) {
      return;
    }
    const ctx = this.canvas.getContext('2d');
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.drawAxis(ctx);
    this.drawLanes(ctx);
    if (this.range) {
      const a = this.x(this.range.from);
      const b = this.x(this.range.to);
      ctx.fillStyle = 'rgba(241, 196, 15, 0.35)';
      ctx.fillRect(a, AXIS_H, Math.max(b - a, 2), this.canvas.height - AXIS_H);
      ctx.fillStyle = '#f1c40f';
      ctx.fillRect(a, AXIS_H - 4, Math.max(b - a, 3), 4);
    }
    ctx.fillStyle = '#e74c3c';
    ctx.fillRect(this.x(this.cursor) - 1, 0, 2, this.canvas.height);
  }

  setCursor(t) {
    this.cursor = t;
    const span = this.view.to - this.view.from;
    if (t < this.view.from || t > this.view.to) {
      this.view = { from: t - span / 2, to: t + span / 2 };
      this.handlers.onView(this.view);
    }
    this.draw();
  }

  // Marks {channel, from_us, to_us, problem} from the store's check.
  setDamage(marks) {
    this.damage = marks;
    this.draw();
  }

  // The damage found where x, y points, for a tooltip.
  damageAt(x, y) {
    const lane = Math.floor((y - AXIS_H) / LANE_H);
    const t = this.time(x);
    return this.damage.find((m) => m.channel === this.channels[lane]
      && this.seconds(m.from_us) <= t && t <= this.seconds(m.to_us));
  }

  setRange(range) {
    this.range = range;
    this.draw();
  }
}
