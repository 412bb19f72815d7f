// The pinned list of the Windows libraries (scripts/windows-deps.pins), read as scripts/windows-deps
// reads it: a package line "name version licence", then its files as sha256sum prints them.
const PACKAGE_LINE = /^([a-z0-9][a-z0-9.+-]*)\s+([0-9][A-Za-z0-9.+~:-]*)\s+(\S.*?)\s*$/;
const FILE_LINE = /^\s+([0-9a-f]{64})\s+([A-Za-z0-9][A-Za-z0-9.+~_-]*)\s*$/;

// [{ name, version, licence, dsc: { name, sha256 }, files: [{ name, sha256 }] }] in the list's order.
export function parsePins(text) {
  const packages = [];
  text.split('\n').forEach((line, index) => {
    if (/^\s*(#.*)?$/.test(line)) return;
    const file = FILE_LINE.exec(line);
    if (file) {
      if (!packages.length) throw new Error(`pinned list line ${index + 1}: a file before its package`);
      packages.at(-1).files.push({ name: file[2], sha256: file[1] });
      return;
    }
    const pkg = PACKAGE_LINE.exec(line);
    if (!pkg) throw new Error(`pinned list line ${index + 1}: cannot read ${JSON.stringify(line)}`);
    if (packages.some((p) => p.name === pkg[1])) throw new Error(`pinned list names ${pkg[1]} twice`);
    packages.push({ name: pkg[1], version: pkg[2], licence: pkg[3], files: [] });
  });
  for (const p of packages) {
    // Debian's file names leave the epoch out.
    const dscName = `${p.name}_${p.version.replace(/^\d+:/, '')}.dsc`;
    p.dsc = p.files.find((f) => f.name === dscName);
    if (!p.dsc) throw new Error(`pinned list does not name ${dscName} for ${p.name} ${p.version}`);
  }
  return packages;
}
