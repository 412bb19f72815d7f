// One session with a computer: the viewer WebSocket, the handshake, sealed commands, host
// messages and frames (paced by frames.js: decoded off the main thread, drawn at the next paint).
import { command, parseMessage, viewerHandshake } from '/viewer/protocol.js';
import { decodeJpeg } from '/decoder.js';
import { FramePipeline } from '/frames.js';

// Above this much unsent data, bulk senders (uploads) wait before the next command.
const SEND_BUFFER_LIMIT = 1024 * 1024;

// Events: "state" (detail: {phase, text, tone}), "message" (detail: host message),
// "frame" (detail: {width, height, resized, seq, receivedAt, ackedAt, decodeStartedAt, decodedAt,
// drawnAt}, times from performance.now()), "closed" (detail: {code, reason, text}).
export class Connection extends EventTarget {
  phase = 'idle'; // connecting, handshake, connected, closed
  hostError = null;
  ready = null;
  width = 0;
  height = 0;

  #ws = null;
  #cipher = null;
  #raw = [];
  #rawWaiter = null;
  #sendTail = Promise.resolve();
  #closedByUs = false;
  #failure = null;
  #canvas;
  #context;
  #frames;

  constructor({ deviceId, token, secret, canvas }) {
    super();
    this.deviceId = deviceId;
    this.token = token;
    this.secret = secret;
    this.#canvas = canvas;
    this.#context = canvas.getContext('2d', { alpha: false });
    this.#frames = new FramePipeline({
      decode: decodeJpeg,
      draw: (picture) => this.#draw(picture),
      ack: () => this.send({ action: 'frame_ack' }).catch(() => {}),
      nextPaint: (callback) => requestAnimationFrame(callback),
      now: () => performance.now(),
      onDrawn: (frame) => this.#drawn(frame),
      onError: (error) => this.#fail(error),
    });
  }

  // received, decoded, drawn, skipped, bytes, decodeMs, sizes {"WxH": n}.
  get stats() {
    return this.#frames.stats;
  }

  // Frames on their way to the canvas: decoding, or waiting for the decoder.
  get pendingFrames() {
    return this.#frames.pending;
  }

  // Resolves once the handshake is done, or rejects with a text for the person.
  open() {
    this.#setPhase('connecting', 'Waiting for the computer…');
    const url = `wss://${location.host}/api/viewer?device=${encodeURIComponent(this.deviceId)}&token=${encodeURIComponent(this.token)}`;
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    this.#ws = ws;
    let opened = false;
    const closed = new Promise((resolve) => {
      ws.addEventListener('close', (event) => {
        const detail = { code: event.code, reason: event.reason, opened, text: this.#closeText(event, opened) };
        this.#frames.close();
        this.#setPhase('closed', detail.text, 'bad');
        this.#rawWaiter?.reject(new Error(detail.text));
        this.dispatchEvent(new CustomEvent('closed', { detail }));
        resolve(detail);
      });
    });
    this.closed = closed;
    ws.addEventListener('open', () => { opened = true; });
    ws.addEventListener('message', (event) => this.#onMessage(event.data));
    return this.#start().catch((error) => {
      this.close(1000);
      throw error;
    });
  }

  async #start() {
    const paired = await this.#receiveRaw();
    let session;
    try {
      const message = JSON.parse(paired.text ?? 'null');
      if (message?.type === 'paired') session = message.session;
    } catch {}
    if (typeof session !== 'string') throw new Error('The service sent something unexpected instead of pairing.');
    this.#setPhase('handshake', 'Checking the computer’s identity…');
    const channel = { send: (data) => this.#ws.send(data), receive: () => this.#receiveRaw() };
    try {
      this.#cipher = await viewerHandshake(channel, { session, secret: this.secret });
    } catch (error) {
      if (this.phase === 'closed') throw new Error('The computer closed the connection while checking the key from its vault.');
      throw new Error(`The computer could not prove who it is (${error.message}).`);
    }
    // Packets that arrived while the keys were being derived.
    for (const item of this.#raw.splice(0)) this.#openPacket(item);
    this.#setPhase('connected', 'Connected, waiting for the first picture…', 'good');
  }

  #receiveRaw() {
    if (this.#raw.length) return Promise.resolve(this.#raw.shift());
    if (this.phase === 'closed') return Promise.reject(new Error('closed'));
    return new Promise((resolve, reject) => {
      this.#rawWaiter = {
        resolve: (item) => { this.#rawWaiter = null; resolve(item); },
        reject: (error) => { this.#rawWaiter = null; reject(error); },
      };
    });
  }

  #onMessage(data) {
    const item = typeof data === 'string' ? { text: data } : { binary: new Uint8Array(data) };
    if (this.#cipher) this.#openPacket(item);
    else if (this.#rawWaiter) this.#rawWaiter.resolve(item);
    else this.#raw.push(item);
  }

  #openPacket(item) {
    this.#cipher.unpack(item.binary ?? item.text).then(
      ({ kind, data }) => this.#onPacket(kind, data),
      (error) => this.#fail(error),
    );
  }

  #onPacket(kind, data) {
    if (this.#failure) return;
    if (kind === 'F') return this.#frames.push(data);
    if (kind !== 'J') return this.#fail(new Error(`a packet of kind "${kind}"`));
    let message;
    try {
      message = parseMessage(data);
    } catch (error) {
      return this.#fail(error);
    }
    if (message.type === 'ready') {
      this.ready = message;
      // Flow control: the host sends the next frame only after our acknowledgement.
      this.send({ action: 'stream', flow_control: true }).catch(() => {});
    } else if (message.type === 'error') {
      this.hostError = String(message.message ?? '');
    }
    this.dispatchEvent(new CustomEvent('message', { detail: message }));
  }

  #draw(picture) {
    const { width, height } = picture;
    if (this.#canvas.width !== width || this.#canvas.height !== height) {
      this.#canvas.width = width;
      this.#canvas.height = height;
    }
    this.#context.drawImage(picture, 0, 0);
  }

  #drawn(frame) {
    const resized = frame.width !== this.width || frame.height !== this.height;
    this.width = frame.width;
    this.height = frame.height;
    if (this.stats.drawn === 1) this.#setPhase('connected', 'Connected.', 'good');
    this.dispatchEvent(new CustomEvent('frame', { detail: { ...frame, resized } }));
  }

  // Seals and sends one command; commands leave in the order of the calls.
  send(action) {
    if (!this.#cipher || this.phase === 'closed') return Promise.reject(new Error('The session is not connected.'));
    const packing = this.#cipher.pack('I', command(action));
    const sending = this.#sendTail.then(() => packing).then((packet) => {
      if (this.#ws.readyState !== WebSocket.OPEN) throw new Error('The session is not connected.');
      this.#ws.send(packet);
    });
    this.#sendTail = sending.catch(() => {});
    return sending;
  }

  // For bulk transfers: also waits while too much is still buffered for the network.
  async sendPaced(action) {
    await this.send(action);
    while (this.#ws.bufferedAmount > SEND_BUFFER_LIMIT) {
      if (this.#ws.readyState !== WebSocket.OPEN) throw new Error('The session is not connected.');
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }

  close(code = 1000) {
    this.#closedByUs = true;
    const ws = this.#ws;
    if (ws && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN)) ws.close(code);
  }

  // A packet we cannot open ends the session, as a strict viewer must.
  #fail(error) {
    if (this.#failure) return;
    this.#failure = error;
    this.#frames.close();
    this.#failureText = `The session ended: ${error.message.replace(/\.$/, '')}.`;
    this.close(1002);
  }

  #failureText = null;

  #closeText(event, opened) {
    if (this.hostError !== null) return `The computer ended the session: ${this.hostError}`;
    if (this.#failureText) return this.#failureText;
    if (this.#closedByUs) return 'Disconnected.';
    if (!opened) return 'The computer could not be reached.';
    if (event.code === 1000 || event.code === 1005) return 'The session ended: the computer closed it.';
    if (event.code === 1013) return 'The computer is busy with another session.';
    return 'The session ended: the connection was lost.';
  }

  #setPhase(phase, text, tone = '') {
    this.phase = phase;
    this.dispatchEvent(new CustomEvent('state', { detail: { phase, text, tone } }));
  }
}
