// Builds a signed "mac-source" release from a module-form build's bin folder: the ZIP of the eight
// install files and stable.json, the envelope the host fetches from /downloads/updates/.
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import {
  DEFAULT_EXT, DEFAULT_VALID_SECONDS, METADATA_FILE, buildRelease, loadSigningKey, readBuildFiles,
} from './lib/releases.js';

const HERE = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_STATE_DIR = join(HERE, '..', '..', '.state');

// Returns the release document and the paths written.
export function writeRelease({ from, version, out, stateDir = DEFAULT_STATE_DIR, validSeconds = DEFAULT_VALID_SECONDS, ext = DEFAULT_EXT }) {
  const files = readBuildFiles(from, ext);
  const release = buildRelease({ files, version, key: loadSigningKey(stateDir), validSeconds });
  mkdirSync(out, { recursive: true });
  const written = [];
  for (const [file, bytes] of release.bodies) {
    written.push(join(out, file));
    writeFileSync(join(out, file), bytes);
  }
  written.push(join(out, METADATA_FILE));
  writeFileSync(join(out, METADATA_FILE), release.metadata);
  return { document: release.document, written };
}

function main() {
  const { values } = parseArgs({
    options: {
      from: { type: 'string' },
      version: { type: 'string' },
      out: { type: 'string', default: '.' },
      state: { type: 'string', default: DEFAULT_STATE_DIR },
      'valid-seconds': { type: 'string', default: String(DEFAULT_VALID_SECONDS) },
      ext: { type: 'string', default: DEFAULT_EXT },
    },
  });
  if (!values.from || !values.version) throw new Error('usage: node release.js --from <build>/bin --version 2.7.3 [--out DIR] [--state DIR] [--valid-seconds N] [--ext .so]');
  const validSeconds = Number(values['valid-seconds']);
  if (!Number.isInteger(validSeconds)) throw new Error('--valid-seconds must be an integer');
  const { document, written } = writeRelease({
    from: values.from,
    version: values.version,
    out: values.out,
    stateDir: values.state,
    validSeconds,
    ext: values.ext,
  });
  console.log(JSON.stringify({ document, written }, null, 2));
}

if (process.argv[1] && pathToFileURL(realpathSync(process.argv[1])).href === import.meta.url) {
  try {
    main();
  } catch (error) {
    console.error(`release: ${error.message}`);
    process.exit(1);
  }
}
