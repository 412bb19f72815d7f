// The picture's figures over the screen, for a person who wonders why it lags: switched on and
// off with a button, remembered in this browser.
const STORAGE_KEY = 'vvd-statistics';
const WINDOW_MS = 2000; // the rate and the decode time are means over the frames drawn this long ago

// What the overlay shows, from the connection's counts and the recently drawn frames
// ({drawnAt, decodeMs}, oldest first).
export function overlayFigures(stats, recent, size, now) {
  const inWindow = recent.filter((f) => now - f.drawnAt <= WINDOW_MS);
  const decode = inWindow.length ? inWindow.reduce((sum, f) => sum + f.decodeMs, 0) / inWindow.length : null;
  return {
    size: size.width ? `${size.width} × ${size.height}` : '–',
    rate: (inWindow.length / (WINDOW_MS / 1000)).toFixed(1),
    received: String(stats.received),
    drawn: String(stats.drawn),
    skipped: String(stats.skipped),
    decode: decode === null ? '–' : `${decode.toFixed(1)} ms`,
  };
}

export class StatsOverlay {
  #element;
  #toggle;
  #connection = null;
  #recent = [];
  #timer = null;
  #onFrame = (event) => {
    const { drawnAt, decodeStartedAt, decodedAt } = event.detail;
    this.#recent.push({ drawnAt, decodeMs: decodedAt - decodeStartedAt });
    while (this.#recent.length && drawnAt - this.#recent[0].drawnAt > WINDOW_MS) this.#recent.shift();
    this.render();
  };

  // element holds one <dd data-figure="name"> per figure of overlayFigures.
  constructor({ element, toggle }) {
    this.#element = element;
    this.#toggle = toggle;
    toggle.addEventListener('click', () => this.show(!this.shown));
    let remembered = false;
    try {
      remembered = localStorage.getItem(STORAGE_KEY) === 'on';
    } catch {}
    this.show(remembered);
  }

  get shown() {
    return !this.#element.hidden;
  }

  show(on) {
    this.#element.hidden = !on;
    this.#toggle.setAttribute('aria-pressed', String(on));
    try {
      localStorage.setItem(STORAGE_KEY, on ? 'on' : 'off');
    } catch {}
    clearInterval(this.#timer);
    // The rate falls to 0 when the pictures stop, which only a clock shows.
    this.#timer = on ? setInterval(() => this.render(), 1000) : null;
    this.render();
  }

  attach(connection) {
    this.#connection?.removeEventListener('frame', this.#onFrame);
    this.#connection = connection;
    this.#recent = [];
    connection.addEventListener('frame', this.#onFrame);
    this.render();
  }

  render() {
    if (!this.shown) return;
    const connection = this.#connection;
    const stats = connection?.stats ?? { received: 0, drawn: 0, skipped: 0 };
    const size = { width: connection?.width ?? 0, height: connection?.height ?? 0 };
    const figures = overlayFigures(stats, this.#recent, size, performance.now());
    for (const cell of this.#element.querySelectorAll('[data-figure]')) cell.textContent = figures[cell.dataset.figure];
  }
}
