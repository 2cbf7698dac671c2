// Speed over time on a canvas, on the timeline's time axis; a click seeks.
export class SpeedPlot {
  constructor(canvas, onSeek) {
    this.canvas = canvas;
    this.points = [];
    this.view = { from: 0, to: 1 };
    this.cursor = 0;
    new ResizeObserver(() => {
      canvas.width = canvas.clientWidth;
      canvas.height = canvas.clientHeight;
      this.draw();
    }).observe(canvas);
    canvas.addEventListener('click', (e) => onSeek(this.time(e.offsetX)));
  }

  time(x) {
    return this.view.from + (x / this.canvas.width) * (this.view.to - this.view.from);
  }

  x(t) {
    return ((t - this.view.from) / (this.view.to - this.view.from)) * this.canvas.width;
  }

  setPoints(points) {
    this.points = points;
    this.top = Math.max(20, ...points.map((p) => p.kmh)) * 1.1;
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

  draw() {
    const ctx = this.canvas.getContext('2d');
    const { width, height } = this.canvas;
    ctx.clearRect(0, 0, width, height);
    ctx.fillStyle = '#555';
    ctx.font = '11px sans-serif';
    ctx.fillText(`${Math.round(this.top || 0)} km/h`, 4, 12);
    ctx.strokeStyle = '#27ae60';
    ctx.lineWidth = 2;
    ctx.beginPath();
    let previous = null;
    for (const p of this.points) {
      const x = this.x(p.t);
      const y = height - (p.kmh / this.top) * (height - 16);
      if (previous === null || p.t - previous > 5) {
        ctx.moveTo(x, y);
      } else {
        ctx.lineTo(x, y);
      }
      previous = p.t;
    }
    ctx.stroke();
    ctx.fillStyle = '#e74c3c';
    ctx.fillRect(this.x(this.cursor) - 1, 0, 2, height);
  }
}
