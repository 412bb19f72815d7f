// Each frame's way from its packet to the canvas. A frame is acknowledged when it starts
// decoding, so the host's interval runs while we decode and the next frame travels meanwhile;
// the host sends one frame per acknowledgement (or after 15 s without one), so a slow page is
// never flooded:
//
//   waiting   received, not acknowledged; at most one, a newer frame replaces it (skipped)
//   decoding  acknowledged, in the decoder
//   decoded   a picture for the next paint
//
// Decoding starts only when neither a decode nor a picture is pending, so the picture painted
// is at most one frame older than the newest received. A hidden page is not painted, so it
// stops acknowledging until it is shown again.
//
// Browser-free: decode, paint and the clock come from the caller (Node tests fake them).
export class FramePipeline {
  // decoded counts the pictures made; decodeMs is their time in the decoder.
  stats = { received: 0, decoded: 0, drawn: 0, skipped: 0, bytes: 0, decodeMs: 0, sizes: {} };

  #decode;
  #draw;
  #ack;
  #nextPaint;
  #now;
  #onDrawn;
  #onError;
  #waiting = null;
  #decoding = null;
  #decoded = null;
  #closed = false;

  // decode(jpeg) -> Promise<picture with width, height, close()>; draw(picture) paints it;
  // ack() tells the host to send the next frame; nextPaint(callback) runs it before the display's
  // next paint; onDrawn(frame) after each paint; onError(error) once, then the pipeline stops.
  constructor({ decode, draw, ack, nextPaint, now, onDrawn = () => {}, onError = () => {} }) {
    this.#decode = decode;
    this.#draw = draw;
    this.#ack = ack;
    this.#nextPaint = nextPaint;
    this.#now = now;
    this.#onDrawn = onDrawn;
    this.#onError = onError;
  }

  // Frames received and neither drawn nor skipped: those on their way to the canvas.
  get pending() {
    return this.stats.received - this.stats.drawn - this.stats.skipped;
  }

  push(jpeg) {
    if (this.#closed) return;
    this.stats.received += 1;
    this.stats.bytes += jpeg.length;
    if (this.#waiting) this.stats.skipped += 1;
    this.#waiting = { jpeg, seq: this.stats.received, receivedAt: this.#now() };
    this.#advance();
  }

  // Drops what is pending; no callback fires afterwards.
  close() {
    this.#closed = true;
    this.#waiting = null;
    this.#decoded?.picture.close();
    this.#decoded = null;
  }

  #advance() {
    if (this.#closed || this.#decoding || this.#decoded || !this.#waiting) return;
    const frame = this.#waiting;
    this.#waiting = null;
    this.#decoding = frame;
    this.#ack();
    frame.ackedAt = this.#now();
    frame.decodeStartedAt = this.#now();
    this.#decode(frame.jpeg).then(
      (picture) => this.#decodedOne(frame, picture),
      (error) => this.#fail(new Error(`a picture could not be decoded (${error.message})`)),
    );
  }

  #decodedOne(frame, picture) {
    this.#decoding = null;
    if (this.#closed) return picture.close();
    frame.decodedAt = this.#now();
    this.stats.decoded += 1;
    this.stats.decodeMs += frame.decodedAt - frame.decodeStartedAt;
    this.#decoded = { frame, picture };
    this.#nextPaint(() => this.#paint());
  }

  #paint() {
    if (this.#closed || !this.#decoded) return;
    const { frame, picture } = this.#decoded;
    this.#decoded = null;
    // The next frame's acknowledgement goes out before this one is drawn.
    this.#advance();
    const { width, height } = picture;
    try {
      this.#draw(picture);
    } catch (error) {
      return this.#fail(error);
    } finally {
      picture.close();
    }
    this.stats.drawn += 1;
    const key = `${width}x${height}`;
    this.stats.sizes[key] = (this.stats.sizes[key] ?? 0) + 1;
    const { seq, receivedAt, ackedAt, decodeStartedAt, decodedAt } = frame;
    this.#onDrawn({ width, height, seq, receivedAt, ackedAt, decodeStartedAt, decodedAt, drawnAt: this.#now() });
  }

  #fail(error) {
    if (this.#closed) return;
    this.close();
    this.#onError(error);
  }
}
