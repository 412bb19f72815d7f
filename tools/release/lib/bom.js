// The bill of materials of a release folder, CycloneDX 1.5 JSON: each artifact with its hash and,
// nested in it, every library built into it with its source version, licence and hash. The
// Windows program's libraries come from the pinned list (the hash of a Debian source package is
// its .dsc's, which names the hashes of its other files); what the compiler links in and the
// header-only Boost are Debian binary packages, hashed as apt's index records their .deb.
// Nothing in it depends on when or where it is written.
import { execFileSync } from 'node:child_process';
import { ICON } from '../../devservice/lib/releases.js';

export const BOM_FILE = 'bom.cdx.json';

const sha = (content) => [{ alg: 'SHA-256', content }];
const purl = (name, version, arch) => `pkg:deb/debian/${name}@${encodeURIComponent(version)}?arch=${arch}&distro=debian-12`;
const property = (name, value) => ({ name, value });

// What the Windows program links in beside the pinned libraries: [name, binary package, licence].
const WINDOWS_TOOLCHAIN = [
  ['libstdc++', 'g++-mingw-w64-x86-64-posix', 'GPL-3.0-or-later WITH GCC-exception-3.1'],
  ['libgcc', 'gcc-mingw-w64-x86-64-posix', 'GPL-3.0-or-later WITH GCC-exception-3.1'],
  ['mingw-w64 runtime', 'mingw-w64-x86-64-dev', 'ZPL-2.1'],
  ['winpthreads', 'mingw-w64-x86-64-dev', 'MIT AND BSD-3-Clause'],
  ['Boost', 'libboost1.81-dev', 'BSL-1.0'],
];
// The source install's modules compile Boost's headers in and load every other library from the
// system at run time.
const MODULE_TOOLCHAIN = [['Boost', 'libboost1.81-dev', 'BSL-1.0']];

// The SHA-256 of a Debian binary package's .deb as this machine's apt index has it, or null.
export function debSha256(name, version) {
  try {
    const shown = execFileSync('apt-cache', ['show', `${name}=${version}`], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
    return /^SHA256: ([0-9a-f]{64})$/m.exec(shown)?.[1] ?? null;
  } catch {
    return null;
  }
}

function sourcePackage(pkg, parent) {
  return {
    type: 'library',
    'bom-ref': `${parent}/${pkg.name}`,
    name: pkg.name,
    version: pkg.version,
    purl: purl(pkg.name, pkg.version, 'source'),
    licenses: [{ expression: pkg.licence }],
    hashes: sha(pkg.dsc.sha256),
    properties: [
      property('vvd:built-by', 'scripts/windows-deps, from the pinned Debian source package'),
      ...pkg.files.filter((f) => f !== pkg.dsc).map((f) => property('vvd:source-file', `${f.sha256}  ${f.name}`)),
    ],
  };
}

function binaryPackage([name, pkg, licence], parent, toolchain, debHash) {
  const version = toolchain[pkg];
  if (!version) throw new Error(`build-info.json has no version of ${pkg}`);
  const hash = debHash(pkg, version);
  return {
    type: 'library',
    'bom-ref': `${parent}/${name}`,
    name,
    version,
    purl: purl(pkg, version, pkg.startsWith('libboost') ? 'all' : 'amd64'),
    licenses: [{ expression: licence }],
    ...(hash ? { hashes: sha(hash) } : {}),
    properties: [property('vvd:debian-package', `${pkg} ${version}`),
      ...(hash ? [] : [property('vvd:hash', 'apt\'s index on the build machine did not have this version')])],
  };
}

// info: build-info.json; artifacts: { windows?: { file, sha256 }, 'mac-source'?: { file, sha256,
// entries: [[name, bytes sha256]] } }; pins: parsePins of the list the Windows libraries were built from.
export function makeBom({ info, artifacts, pins, debHash = debSha256 }) {
  const toolchain = info.toolchain ?? {};
  const components = [];
  if (artifacts.windows) {
    const a = artifacts.windows;
    components.push({
      type: 'application',
      'bom-ref': 'windows',
      name: a.file,
      version: info.version,
      hashes: sha(a.sha256),
      properties: [property('vvd:install-form', 'windows'), property('vvd:program', 'Direvevuvu2.exe, one static executable'),
        property('vvd:authenticode', a.authenticode ?? 'unsigned')],
      components: [
        ...pins.map((p) => sourcePackage(p, 'windows')),
        ...WINDOWS_TOOLCHAIN.map((t) => binaryPackage(t, 'windows', toolchain, debHash)),
      ],
    });
  }
  if (artifacts['mac-source']) {
    const a = artifacts['mac-source'];
    components.push({
      type: 'file',
      'bom-ref': 'mac-source',
      name: a.file,
      version: info.version,
      hashes: sha(a.sha256),
      properties: [property('vvd:install-form', 'mac-source')],
      components: [
        ...a.entries.map(([name, hash]) => ({
          type: name === ICON ? 'file' : 'library',
          'bom-ref': `mac-source/${name}`,
          name,
          version: info.version,
          hashes: sha(hash),
        })),
        ...MODULE_TOOLCHAIN.map((t) => binaryPackage(t, 'mac-source', toolchain, debHash)),
      ],
    });
  }
  return {
    bomFormat: 'CycloneDX',
    specVersion: '1.5',
    version: 1,
    metadata: {
      timestamp: new Date(info.source_date_epoch * 1000).toISOString().replace('.000Z', 'Z'),
      component: {
        type: 'application',
        'bom-ref': 'vivavivodo',
        name: 'Vivavivodo',
        version: info.version,
        properties: [property('vvd:commit', info.commit), property('vvd:server', info.settings.VVD_SERVER)],
      },
    },
    components,
    dependencies: [
      { ref: 'vivavivodo', dependsOn: components.map((c) => c['bom-ref']) },
      ...components.map((c) => ({ ref: c['bom-ref'], dependsOn: c.components.map((n) => n['bom-ref']) })),
    ],
  };
}
