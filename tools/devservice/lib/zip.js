// A small ZIP writer and reader. The writer does no checking of its own, so tests can craft
// archives that a careful installer must refuse: duplicate names, directory entries, sizes in the
// headers that differ from the data.
import { crc32, deflateRawSync, inflateRawSync } from 'node:zlib';

const LOCAL = 0x04034b50;
const CENTRAL = 0x02014b50;
const END = 0x06054b50;
const STORE = 0;
const DEFLATE = 8;
const UNIX = 3;
const VERSION = 20;

// entries: [{ name, data?, directory?, mode?, method?: 'deflate' | 'store', declaredSize? }]
// declaredSize replaces the unpacked size written in both headers (the CRC stays that of the data).
// date: the modification time stamped on every entry.
export function writeZip(entries, { date = new Date() } = {}) {
  const { time, day } = dosTime(date);
  const parts = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    const data = Buffer.from(entry.data ?? []);
    const method = entry.directory || entry.method === 'store' ? STORE : DEFLATE;
    const packed = method === DEFLATE ? deflateRawSync(data, { level: 9 }) : data;
    const size = entry.declaredSize ?? data.length;
    const crc = crc32(data);
    const flags = /[^\x20-\x7e]/.test(entry.name) ? 0x0800 : 0;

    const local = Buffer.alloc(30);
    local.writeUInt32LE(LOCAL, 0);
    local.writeUInt16LE(VERSION, 4);
    local.writeUInt16LE(flags, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(day, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    parts.push(local, name, packed);

    const mode = entry.mode ?? (entry.directory ? 0o40755 : 0o100644);
    const record = Buffer.alloc(46);
    record.writeUInt32LE(CENTRAL, 0);
    record.writeUInt16LE((UNIX << 8) | VERSION, 4);
    record.writeUInt16LE(VERSION, 6);
    record.writeUInt16LE(flags, 8);
    record.writeUInt16LE(method, 10);
    record.writeUInt16LE(time, 12);
    record.writeUInt16LE(day, 14);
    record.writeUInt32LE(crc, 16);
    record.writeUInt32LE(packed.length, 20);
    record.writeUInt32LE(size, 24);
    record.writeUInt16LE(name.length, 28);
    // Extra field, comment, disk number and internal attributes stay 0.
    // Unix mode in the high half; 0x10 is the MS-DOS directory bit.
    record.writeUInt32LE(((mode << 16) | (entry.directory ? 0x10 : 0)) >>> 0, 38);
    record.writeUInt32LE(offset, 42);
    central.push(record, name);
    offset += local.length + name.length + packed.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(END, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, directory, end]);
}

// Entries in central-directory order: { name, directory, method, declaredSize, mode, data }.
// data is the unpacked bytes, checked against the CRC; declaredSize is what the headers claim.
export function readZip(bytes) {
  const buf = Buffer.from(bytes);
  const endAt = findEnd(buf);
  const count = buf.readUInt16LE(endAt + 10);
  let at = buf.readUInt32LE(endAt + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    if (at + 46 > buf.length || buf.readUInt32LE(at) !== CENTRAL) throw new Error('Bad ZIP central directory');
    const method = buf.readUInt16LE(at + 10);
    const crc = buf.readUInt32LE(at + 16);
    const packedSize = buf.readUInt32LE(at + 20);
    const declaredSize = buf.readUInt32LE(at + 24);
    const nameLength = buf.readUInt16LE(at + 28);
    const extraLength = buf.readUInt16LE(at + 30);
    const commentLength = buf.readUInt16LE(at + 32);
    const external = buf.readUInt32LE(at + 38);
    const localAt = buf.readUInt32LE(at + 42);
    const name = buf.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    at += 46 + nameLength + extraLength + commentLength;

    if (buf.readUInt32LE(localAt) !== LOCAL) throw new Error(`Bad ZIP local header for ${name}`);
    const dataAt = localAt + 30 + buf.readUInt16LE(localAt + 26) + buf.readUInt16LE(localAt + 28);
    const packed = buf.subarray(dataAt, dataAt + packedSize);
    let data;
    if (method === STORE) data = Buffer.from(packed);
    else if (method === DEFLATE) data = inflateRawSync(packed);
    else throw new Error(`Unsupported ZIP method ${method} for ${name}`);
    if (crc32(data) !== crc) throw new Error(`Bad CRC for ${name}`);
    const directory = name.endsWith('/') || (external & 0x10) !== 0;
    entries.push({ name, directory, method: method === STORE ? 'store' : 'deflate', declaredSize, mode: external >>> 16, data });
  }
  return entries;
}

function findEnd(buf) {
  // The end record is 22 bytes plus a comment of at most 65,535.
  for (let at = buf.length - 22; at >= Math.max(0, buf.length - 22 - 0xffff); at--) {
    if (buf.readUInt32LE(at) === END) return at;
  }
  throw new Error('Not a ZIP archive');
}

// In UTC: the same date gives the same archive in every time zone.
function dosTime(date) {
  const year = Math.max(1980, date.getUTCFullYear());
  return {
    time: (date.getUTCHours() << 11) | (date.getUTCMinutes() << 5) | (date.getUTCSeconds() >> 1),
    day: ((year - 1980) << 9) | ((date.getUTCMonth() + 1) << 5) | date.getUTCDate(),
  };
}
