#!/usr/bin/env node
// Builds the program's asset table from a built front end (run by the CMake build after `vite build`).
//
//   node asset_table.mjs --dist <folder> --cpp <out.cpp> --policy <out.json>
//
// Every file of <folder> becomes one entry: its key is the path the page requests ("/index.html" or
// "/assets/<module>-<8-character hash>.<js|css|woff2>"; any other file name fails the build), its value the file
// compressed as one brotli stream. HTML pages carry the Content-Security-Policy header they are served with: the
// application's policy with a script-src that keeps 'self' and adds the SHA-256 of each inline script of the page
// (byte for byte as it stands in the built file) and of every script file. The same header and hashes go to the
// policy file, so a test server can send exactly what the program sends.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

// The application's content security policy, one line of 220 characters. The shell adds the script hashes.
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' tw-attachment: http://tw-attachment.localhost " +
  "https://tw-attachment.localhost data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  'connect-src ipc: http://ipc.localhost';

const KEY_FORM = /^\/(?:index\.html|assets\/[A-Za-z0-9_][A-Za-z0-9_.-]*-[A-Za-z0-9_-]{8}\.(?:js|css|woff2))$/;

export function checkKey(key) {
  return KEY_FORM.test(key);
}

export function sha256Source(bytes) {
  return 'sha256-' + createHash('sha256').update(bytes).digest('base64');
}

// The bodies of the page's inline scripts, as the bytes between the opening and the closing tag.
export function inlineScripts(html) {
  const text = html.toString('latin1'); // one character per byte, so offsets are byte offsets
  const found = [];
  const tag = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (let match; (match = tag.exec(text)) !== null; ) {
    if (/(?:^|\s)src\s*=/i.test(match[1])) continue;
    found.push(Buffer.from(match[2], 'latin1'));
  }
  return found;
}

export function pagePolicy(inlineHashes, scriptHashes) {
  const sources = ["'self'", ...inlineHashes, ...scriptHashes].map((s) => (s.startsWith('sha256-') ? `'${s}'` : s));
  return `${CONTENT_SECURITY_POLICY}; script-src ${sources.join(' ')}`;
}

function listFiles(folder) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(path);
    }
  };
  walk(folder);
  return out;
}

function compress(bytes, key) {
  // Fonts are compressed already and hardly shrink: a fast setting keeps the build quick.
  const font = key.endsWith('.woff2');
  const packed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_MODE]: font ? constants.BROTLI_MODE_FONT : constants.BROTLI_MODE_TEXT,
      [constants.BROTLI_PARAM_QUALITY]: font ? 5 : 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (!brotliDecompressSync(packed).equals(bytes)) throw new Error(`brotli round trip failed for ${key}`);
  return packed;
}

// A C++ string literal of any bytes: printable ASCII as it is, everything else as three-digit octal escapes.
function cppBytes(bytes) {
  const lines = [];
  let line = '';
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += '\\' + b.toString(8).padStart(3, '0');
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

const cppText = (s) => JSON.stringify(s); // keys, hashes and the policy are printable ASCII without '?'

export function buildTable(dist) {
  if (!existsSync(dist)) throw new Error(`no built front end in ${dist}`);
  const files = listFiles(dist).map((path) => ({ path, key: '/' + relative(dist, path).split(sep).join('/') }));
  const bad = files.filter((f) => !checkKey(f.key)).map((f) => f.key);
  if (bad.length > 0) {
    throw new Error(`bad asset key${bad.length > 1 ? 's' : ''} ${bad.join(', ')}: keys are "/index.html" or ` +
      '"/assets/<module>-<8-character hash>.<js|css|woff2>"');
  }
  if (!files.some((f) => f.key === '/index.html')) throw new Error(`${dist} holds no index.html`);
  // Byte order, the order the program's binary search compares in.
  files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
  const entries = files.map((f) => {
    const bytes = readFileSync(f.path);
    return { key: f.key, bytes, packed: compress(bytes, f.key) };
  });
  const scriptHashes = entries.filter((e) => e.key.endsWith('.js')).map((e) => sha256Source(e.bytes));
  const inlineHashes = {};
  for (const e of entries) {
    if (e.key.endsWith('.html')) {
      inlineHashes[e.key] = inlineScripts(e.bytes).map(sha256Source);
      e.policy = pagePolicy(inlineHashes[e.key], scriptHashes);
    }
  }
  return { entries, scriptHashes, inlineHashes };
}

export function cppSource(table) {
  const out = [];
  out.push('// Generated by src/app/asset_table.mjs from the built front end; do not edit.');
  out.push('#include "app/asset_table.hpp"', '', 'namespace tw::embedded {', 'namespace {', '');
  table.entries.forEach((e, i) => {
    out.push(`// ${e.key}: ${e.bytes.length} bytes, ${e.packed.length} compressed`);
    out.push(`constexpr char kPacked${i}[] =\n    ${cppBytes(e.packed)};`);
  });
  out.push('', 'constexpr AssetEntry kEntries[] = {');
  table.entries.forEach((e, i) => {
    out.push(`    {${cppText(e.key)}, std::string_view(kPacked${i}, ${e.packed.length}), ${e.bytes.length},`);
    out.push(`     ${e.policy ? cppText(e.policy) : '""'}},`);
  });
  out.push('};', '');
  if (table.scriptHashes.length > 0) {
    out.push('constexpr std::string_view kScriptHashes[] = {');
    for (const h of table.scriptHashes) out.push(`    ${cppText(h)},`);
    out.push('};');
  }
  out.push('', '}  // namespace', '');
  out.push('const AssetTable& frontend_assets() {');
  const hashes = table.scriptHashes.length > 0 ? 'kScriptHashes' : 'std::span<const std::string_view>()';
  out.push(`  static constexpr AssetTable table{kEntries, ${hashes}};`, '  return table;', '}', '');
  out.push('}  // namespace tw::embedded', '');
  return out.join('\n');
}

export function policyJson(table) {
  const index = table.entries.find((e) => e.key === '/index.html');
  return JSON.stringify(
    { policy: index.policy, inlineScriptHashes: table.inlineHashes, scriptFileHashes: table.scriptHashes },
    null,
    2,
  ) + '\n';
}

// Replaces the file in one step, so a failed run leaves no half-written source behind.
function writeWhole(path, text) {
  writeFileSync(path + '.tmp', text);
  renameSync(path + '.tmp', path);
}

function main(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!['--dist', '--cpp', '--policy'].includes(argv[i]) || argv[i + 1] === undefined) {
      throw new Error('usage: asset_table.mjs --dist <folder> [--cpp <out.cpp>] [--policy <out.json>]');
    }
    args[argv[i].slice(2)] = argv[i + 1];
  }
  if (!args.dist) throw new Error('--dist is required');
  const table = buildTable(args.dist);
  if (args.cpp) writeWhole(args.cpp, cppSource(table));
  if (args.policy) writeWhole(args.policy, policyJson(table));
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(`asset table: ${error.message}`);
    process.exit(1);
  }
}
