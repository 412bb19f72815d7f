// The steps of scripts/release and scripts/verify-release that read or write JSON, keys and archives.
//   node release.js public-key KEY_FILE
//   node release.js info --out FILE --version V --source-version V --commit ID --date EPOCH --server ORIGIN
//                        --public-key B64 --artifacts windows,mac-source [-- CMake settings...]
//   node release.js get INFO_FILE FIELD            a field of a checked build-info.json, lists one a line
//   node release.js archive --from BIN --date EPOCH --out FILE [--ext .so]
//   node release.js folder --info FILE --key FILE --pins FILE --ca FILE --out DIR [--windows EXE --unsigned EXE
//                          [--authenticode SUBJECT]] [--archive ZIP] [--issued EPOCH] [--valid-days N]
//   node release.js check DIR                      every check of a release folder that needs no build
//   node release.js pad-program EXE                the Windows program as signing leaves it, in place
//   node release.js compare RELEASED REBUILT       whether two artifacts are the same bytes, and where not
//   node release.js toolchain INFO_FILE            this machine's toolchain against the release's
import { readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { DEFAULT_EXT } from '../devservice/lib/releases.js';
import { checkFolder, compareArtifacts, padForSigning, writeArchive, writeFolder } from './lib/folder.js';
import { CA_FILE, checkInfo, programVersion, publicKeyOf, readInfo, toolchainVersions } from './lib/info.js';

const commands = {
  'public-key': ([keyFile]) => console.log(publicKeyOf(keyFile)),

  info(args) {
    const { values, positionals } = parseArgs({
      args,
      allowPositionals: true,
      options: Object.fromEntries(['out', 'version', 'source-version', 'commit', 'date', 'server', 'public-key', 'artifacts']
        .map((name) => [name, { type: 'string' }])),
    });
    const built = programVersion(values['source-version'], positionals);
    if (built !== values.version) {
      throw new Error(`VERSION ${values.version} is not the version this source builds (${built}; CMakeLists.txt, or VVD_TEST_VERSION of a test release)`);
    }
    const info = checkInfo({
      version: values.version,
      commit: values.commit,
      source_date_epoch: Number(values.date),
      settings: { VVD_SERVER: values.server, VVD_PUBLIC_KEY: values['public-key'], VVD_CA_BUNDLE: CA_FILE },
      cmake_settings: positionals,
      artifacts: (values.artifacts ?? '').split(',').filter(Boolean),
      toolchain: toolchainVersions(),
    });
    writeFileSync(values.out, `${JSON.stringify(info, null, 2)}\n`);
  },

  get([file, field]) {
    const value = field.split('.').reduce((v, k) => v?.[k], readInfo(file));
    if (value === undefined) throw new Error(`build-info.json has no ${field}`);
    // An empty list prints nothing: a shell's mapfile would read an empty line as one value.
    if (Array.isArray(value)) {
      if (value.length) console.log(value.join('\n'));
    } else {
      console.log(String(value));
    }
  },

  archive(args) {
    const { values } = parseArgs({ args, options: { from: { type: 'string' }, ext: { type: 'string', default: DEFAULT_EXT }, date: { type: 'string' }, out: { type: 'string' } } });
    writeArchive({ from: values.from, ext: values.ext, date: Number(values.date), out: values.out });
  },

  folder(args) {
    const { values } = parseArgs({
      args,
      options: Object.fromEntries(['info', 'key', 'pins', 'ca', 'out', 'windows', 'unsigned', 'authenticode', 'archive', 'issued', 'valid-days']
        .map((name) => [name, { type: 'string' }])),
    });
    const validDays = Number(values['valid-days'] ?? 30);
    if (!Number.isInteger(validDays) || validDays < 1) throw new Error('--valid-days takes a whole number of days');
    const { document } = writeFolder({
      info: JSON.parse(readFileSync(values.info, 'utf8')),
      built: {
        windows: values.windows && { exe: values.windows, unsigned: values.unsigned ?? values.windows, authenticode: values.authenticode },
        'mac-source': values.archive && { archive: values.archive },
      },
      keyFile: values.key,
      pinsFile: values.pins,
      caBundle: values.ca,
      out: values.out,
      issued: values.issued ? Number(values.issued) : Math.floor(Date.now() / 1000),
      validSeconds: validDays * 24 * 3600,
    });
    console.log(JSON.stringify(document));
  },

  check([dir]) {
    const { info, document, notes } = checkFolder(dir);
    console.log(`sums, signature and bill of materials check out: version ${info.version}, commit ${info.commit}, `
      + `valid until ${new Date(document.expires * 1000).toISOString()}`);
    for (const note of notes) console.log(`note: ${note}`);
  },

  'pad-program': ([file]) => writeFileSync(file, padForSigning(readFileSync(file))),

  compare([released, rebuilt]) {
    const difference = compareArtifacts(readFileSync(released), readFileSync(rebuilt));
    if (difference === null) return;
    console.log(difference);
    process.exitCode = 1;
  },

  toolchain([file]) {
    const recorded = readInfo(file).toolchain ?? {};
    const here = toolchainVersions();
    for (const [pkg, version] of Object.entries(recorded)) {
      if (here[pkg] !== version) console.log(`${pkg}: the release was built with ${version}, this machine has ${here[pkg] ?? 'none'}`);
    }
  },
};

if (process.argv[1] && pathToFileURL(realpathSync(process.argv[1])).href === import.meta.url) {
  const [name, ...args] = process.argv.slice(2);
  try {
    if (!commands[name]) throw new Error(`usage: node release.js ${Object.keys(commands).join('|')} ...`);
    commands[name](args);
  } catch (error) {
    console.error(`release: ${error.message}`);
    process.exit(1);
  }
}
