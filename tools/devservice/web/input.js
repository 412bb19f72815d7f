// Pointer, wheel and keyboard on the screen, as the host's commands. Printable characters
// travel as typed text (so composition, dead keys and paste work whatever the two keyboard
// layouts are); named keys and shortcuts travel as key presses with their modifiers.

const NAMED = {
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
  Home: 'home', End: 'end', PageUp: 'page_up', PageDown: 'page_down',
  Enter: 'enter', Tab: 'tab', Escape: 'esc', Backspace: 'backspace', Delete: 'delete',
  CapsLock: 'caps_lock', PrintScreen: 'print_screen',
};
for (let n = 1; n <= 12; n += 1) NAMED[`F${n}`] = `f${n}`;

const MODIFIERS = [
  ['shift', 'shiftKey', 'Shift'],
  ['ctrl', 'ctrlKey', 'Control'],
  ['alt', 'altKey', 'Alt'],
  ['cmd', 'metaKey', 'Meta'],
];
const MODIFIER_BY_KEY = Object.fromEntries(MODIFIERS.map(([name, , key]) => [key, name]));
const BUTTONS = ['left', 'middle', 'right'];
const TEXT_LIMIT = 1000; // code points per "text" command
const WHEEL_STEP = 100; // pixels of wheel movement per host scroll step
const MOVE_INTERVAL_MS = 16;

// Pieces of at most `limit` code points, never splitting a character.
export function textPieces(text, limit = TEXT_LIMIT) {
  const points = [...text];
  const out = [];
  for (let i = 0; i < points.length; i += limit) out.push(points.slice(i, i + limit).join(''));
  return out;
}

// Where a page position falls on the frame, as the host's 0..1 fractions of pixel centres.
export function normalise(clientX, clientY, rect, frameWidth, frameHeight) {
  const fraction = (offset, size, pixels) => {
    if (pixels <= 1) return 0;
    const pixel = (offset / size) * pixels - 0.5;
    return Math.min(1, Math.max(0, pixel / (pixels - 1)));
  };
  return {
    x: fraction(clientX - rect.left, rect.width, frameWidth),
    y: fraction(clientY - rect.top, rect.height, frameHeight),
  };
}

export class InputBridge {
  #held = new Set(); // modifier names held on the host
  #keys = new Map(); // event.code -> key name pressed on the host
  #lastKeyDown = null;
  #pendingMove = null;
  #moveTimer = null;
  #wheel = 0;
  #composing = false;

  // send(command) returns a promise; frameSize() gives the drawn frame's width and height.
  constructor({ screen, canvas, keys, send, frameSize }) {
    this.screen = screen;
    this.canvas = canvas;
    this.keys = keys;
    this.send = (c) => send(c).catch(() => {});
    this.frameSize = frameSize;
    canvas.addEventListener('pointermove', (e) => this.#onPointerMove(e));
    canvas.addEventListener('pointerdown', (e) => this.#onPointerButton(e, true));
    canvas.addEventListener('pointerup', (e) => this.#onPointerButton(e, false));
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('wheel', (e) => this.#onWheel(e), { passive: false });
    keys.addEventListener('keydown', (e) => this.#onKeyDown(e));
    keys.addEventListener('keyup', (e) => this.#onKeyUp(e));
    keys.addEventListener('compositionstart', () => { this.#composing = true; });
    keys.addEventListener('compositionend', (e) => this.#onCompositionEnd(e));
    keys.addEventListener('input', (e) => this.#onInput(e));
    keys.addEventListener('paste', (e) => this.#onPaste(e));
    keys.addEventListener('focus', () => screen.classList.add('focused'));
    keys.addEventListener('blur', () => {
      screen.classList.remove('focused');
      this.releaseAll();
    });
  }

  focus() {
    this.keys.focus({ preventScroll: true });
  }

  // Nothing stays pressed on the host once the page stops listening.
  releaseAll() {
    if (this.#held.size || this.#keys.size) this.send({ action: 'release' });
    this.#held.clear();
    this.#keys.clear();
  }

  typeText(text) {
    if (!text) return;
    this.#syncModifiers({});
    for (const piece of textPieces(text)) this.send({ action: 'text', text: piece });
  }

  #position(e) {
    const { width, height } = this.frameSize();
    return normalise(e.clientX, e.clientY, this.canvas.getBoundingClientRect(), width, height);
  }

  #onPointerMove(e) {
    this.#pendingMove = this.#position(e);
    this.#moveTimer ??= setTimeout(() => this.#flushMove(), MOVE_INTERVAL_MS);
  }

  #flushMove() {
    clearTimeout(this.#moveTimer);
    this.#moveTimer = null;
    if (this.#pendingMove) this.send({ action: 'move', ...this.#pendingMove });
    this.#pendingMove = null;
  }

  #onPointerButton(e, down) {
    const button = BUTTONS[e.button];
    if (!button) return;
    e.preventDefault();
    if (down) {
      this.canvas.setPointerCapture(e.pointerId);
      this.focus();
    }
    this.#pendingMove = null;
    this.#flushMove();
    this.send({ action: 'button', ...this.#position(e), button, down });
  }

  #onWheel(e) {
    e.preventDefault();
    const scale = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
    this.#wheel += e.deltaY * scale;
    const steps = Math.trunc(this.#wheel / WHEEL_STEP);
    if (!steps) return;
    this.#wheel -= steps * WHEEL_STEP;
    // The host scrolls up for positive steps; the browser's positive delta means down.
    this.send({ action: 'scroll', dy: Math.max(-5, Math.min(5, -steps)) });
  }

  // Presses or releases modifiers on the host until they match the event's.
  #syncModifiers(e) {
    for (const [name, prop] of MODIFIERS) {
      const want = Boolean(e[prop]);
      if (want === this.#held.has(name)) continue;
      if (want) this.#held.add(name);
      else this.#held.delete(name);
      this.send({ action: 'key', key: name, down: want });
    }
  }

  #onKeyDown(e) {
    if (e.isComposing || e.key === 'Process' || e.key === 'Dead' || e.keyCode === 229) return;
    this.#lastKeyDown = e.code;
    if (MODIFIER_BY_KEY[e.key]) return; // sent with the key it modifies, or alone on release
    const named = NAMED[e.key];
    const printable = [...e.key].length === 1;
    const altGraph = e.getModifierState?.('AltGraph');
    const shortcut = printable && !altGraph && (e.ctrlKey || e.metaKey || e.altKey);
    // Ctrl/Cmd+V is the page's paste: the text is typed on the computer.
    const paste = shortcut && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'v';
    if (paste || (!named && !shortcut)) return; // becomes text through the input or paste event
    e.preventDefault();
    const key = named ?? `char:${e.key}`;
    this.#syncModifiers(e);
    if (e.repeat && this.#keys.get(e.code) === key) {
      this.send({ action: 'key', key, down: true });
      return;
    }
    const before = this.#keys.get(e.code);
    if (before && before !== key) this.send({ action: 'key', key: before, down: false });
    this.#keys.set(e.code, key);
    this.send({ action: 'key', key, down: true });
  }

  #onKeyUp(e) {
    const modifier = MODIFIER_BY_KEY[e.key];
    if (modifier) {
      if (this.#held.delete(modifier)) this.send({ action: 'key', key: modifier, down: false });
      else if (this.#lastKeyDown === e.code) {
        // A modifier pressed and released alone (Alt for a menu, the system key).
        this.send({ action: 'key', key: modifier, down: true });
        this.send({ action: 'key', key: modifier, down: false });
      }
      return;
    }
    const key = this.#keys.get(e.code);
    if (key === undefined) return;
    e.preventDefault();
    this.#keys.delete(e.code);
    this.send({ action: 'key', key, down: false });
  }

  #onInput(e) {
    if (this.#composing || e.isComposing) return;
    if (e.inputType === 'insertText' || e.inputType === 'insertReplacementText') this.typeText(e.data ?? this.keys.value);
    this.keys.value = '';
  }

  #onCompositionEnd(e) {
    this.#composing = false;
    this.typeText(e.data);
    this.keys.value = '';
  }

  #onPaste(e) {
    e.preventDefault();
    this.typeText(e.clipboardData?.getData('text/plain') ?? '');
  }
}
