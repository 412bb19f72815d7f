// The viewer page: static files served at the service's origin. Only the files listed when the
// site is created are served, each under a fixed address, so no request path reaches the disk.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = join(HERE, '..', 'web');
const VIEWER_DIR = join(HERE, '..', 'viewer');
// The protocol modules the page imports; they run unchanged in the browser.
const VIEWER_MODULES = ['protocol.js', 'transfer.js'];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// 'self' also covers the same origin's wss: address; blob: for the download links.
const POLICY =
  "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; object-src 'none'; " +
  "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// address -> file on disk; web/ files by name, index.html also at "/".
export function siteFiles(webDir = WEB_DIR, viewerDir = VIEWER_DIR) {
  const files = new Map();
  let names = [];
  try {
    names = readdirSync(webDir);
  } catch {
    // no page: the service still runs for the host and the scripted viewer
  }
  for (const name of names) {
    const path = join(webDir, name);
    if (TYPES[extname(name)] && statSync(path).isFile()) files.set(`/${name}`, path);
  }
  if (files.has('/index.html')) files.set('/', files.get('/index.html'));
  for (const name of VIEWER_MODULES) files.set(`/viewer/${name}`, join(viewerDir, name));
  return files;
}

export function createSite({ webDir, viewerDir } = {}) {
  const files = siteFiles(webDir, viewerDir);
  return {
    // True when the request was answered (a page or one of its files).
    handle(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') return false;
      const path = new URL(req.url, 'https://localhost').pathname;
      const file = files.get(path);
      if (!file) return false;
      // Read on each request so an edited page shows on reload.
      let body;
      try {
        body = readFileSync(file);
      } catch {
        return false;
      }
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)],
        'Content-Length': body.length,
        'Cache-Control': 'no-cache',
        'X-Content-Type-Options': 'nosniff',
        'Content-Security-Policy': POLICY,
        'Referrer-Policy': 'no-referrer',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
      return true;
    },
  };
}
