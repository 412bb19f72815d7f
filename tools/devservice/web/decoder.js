// JPEG frames to pictures for the canvas, in a worker. createImageBitmap called on the page's
// thread decodes off it too, at the same CPU cost and time (bench/viewer_decode.mjs); the worker
// left the page's thread, where input is handled, free of long stalls more often.
let worker = null;
const calls = new Map(); // id -> {resolve, reject}
let nextId = 0;

function start() {
  worker = new Worker('/decode_worker.js');
  worker.onmessage = ({ data: { id, picture, error } }) => {
    const call = calls.get(id);
    calls.delete(id);
    if (picture) call.resolve(picture);
    else call.reject(new Error(error));
  };
  // A worker that cannot run would leave every frame undecoded: fail them instead.
  worker.onerror = (event) => {
    event.preventDefault();
    for (const call of calls.values()) call.reject(new Error(event.message || 'the decoder stopped'));
    calls.clear();
    worker = null;
  };
}

// The frame's bytes are handed to the worker: the array is empty afterwards.
export function decodeJpeg(jpeg) {
  if (!worker) start();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    calls.set(id, { resolve, reject });
    worker.postMessage({ id, jpeg }, [jpeg.buffer]);
  });
}
