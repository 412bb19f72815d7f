// Small helpers shared by the HTTPS API and the control interface.
import { STATUS_CODES } from 'node:http';

export const MAX_BODY = 1024 * 1024;

export function sendJson(res, status, value) {
  sendRaw(res, status, JSON.stringify(value), 'application/json');
}

export function sendRaw(res, status, body, contentType) {
  const bytes = Buffer.from(body ?? '', 'utf8');
  const headers = { 'Content-Length': bytes.length };
  if (contentType) headers['Content-Type'] = contentType;
  res.writeHead(status, headers);
  res.end(bytes);
}

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function readBody(req, limit = MAX_BODY) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, 'Request body too large.'));
        req.destroy();
      } else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// undefined for an empty body, null when the body is not JSON.
export function parseJson(body) {
  if (body.length === 0) return undefined;
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    return null;
  }
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function bearerToken(req) {
  const match = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
  return match ? match[1].trim() : null;
}

// Answers a refused WebSocket upgrade on the raw socket, the way a plain HTTP error would look.
export function refuseUpgrade(socket, status, error) {
  const body = JSON.stringify({ error });
  socket.once('finish', () => socket.destroy());
  socket.once('error', () => socket.destroy());
  socket.end(
    `HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Error'}\r\n` +
      'Content-Type: application/json\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n` +
      'Connection: close\r\n\r\n' +
      body,
  );
}
