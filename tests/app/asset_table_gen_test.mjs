// The asset-table generator on small built front ends made here: key forms, script hashes, the policy file and
// the C++ source it writes.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { brotliDecompressSync } from 'node:zlib';

const generator = join(dirname(fileURLToPath(import.meta.url)), '../../src/app/asset_table.mjs');
const { buildTable, checkKey, inlineScripts, CONTENT_SECURITY_POLICY } = await import(generator);

const sha = (text) => 'sha256-' + createHash('sha256').update(text).digest('base64');

function dist(files) {
  const root = mkdtempSync(join(tmpdir(), 'tw-assets-'));
  for (const [key, bytes] of Object.entries(files)) {
    mkdirSync(dirname(join(root, key)), { recursive: true });
    writeFileSync(join(root, key), bytes);
  }
  return root;
}

// A first-paint script with text outside ASCII and a "</script" lookalike inside a string.
const firstPaint = "\n  document.documentElement.dataset.theme = '深色'.length ? 'dark' : 'light'; // <\\/script>\n";
const page =
  `<!doctype html><html><head><script>${firstPaint}</script>\n` +
  '<script type="module" crossorigin src="/assets/index-AbC_12-z.js"></script>' +
  '<link rel="stylesheet" href="/assets/index-tCHuFjQE.css"></head><body></body></html>';

test('key forms', () => {
  const good = ['/index.html', '/assets/contract-Ie46eOpB.js', '/assets/index-tCHuFjQE.css',
    '/assets/inter-latin-wght-normal-Dx4kXJAl.woff2', '/assets/a_b.c-d-________.js'];
  const bad = ['/index.htm', '/favicon.svg', '/assets/contract.js', '/assets/contract-Ie46eOp.js',
    '/assets/contract-Ie46eOpBx.js', '/assets/contract-Ie46eOpB.mjs', '/assets/sub/x-12345678.js',
    '/assets/-12345678.js', '/Index.html', '/assets/x-1234567=.css', '/assets/x-12345678.js.map'];
  for (const key of good) assert.ok(checkKey(key), key);
  for (const key of bad) assert.ok(!checkKey(key), key);
});

test('a bad key fails the build and names the key', () => {
  const root = dist({ 'index.html': page, 'assets/index-AbC_12-z.js': 'x', 'favicon.svg': '<svg/>' });
  try {
    const run = spawnSync(process.execPath, [generator, '--dist', root, '--cpp', join(root, 'out.cpp')]);
    assert.notEqual(run.status, 0);
    assert.match(run.stderr.toString(), /bad asset key \/favicon\.svg/);
  } finally {
    rmSync(root, { recursive: true });
  }
});

test('a front end without index.html fails the build', () => {
  const root = dist({ 'assets/index-AbC_12-z.js': 'x' });
  try {
    assert.throws(() => buildTable(root), /no index\.html/);
  } finally {
    rmSync(root, { recursive: true });
  }
});

test('hashes, policy file and C++ source', () => {
  const script = 'console.log("hi")\n';
  const root = dist({
    'index.html': page,
    'assets/index-AbC_12-z.js': script,
    'assets/Zeta-12345678.js': 'export {}',
    'assets/index-tCHuFjQE.css': 'body{}',
  });
  try {
    const [inline] = inlineScripts(Buffer.from(page));
    assert.equal(inline.toString(), firstPaint);
    const table = buildTable(root);
    // Byte order: upper case before lower case.
    assert.deepEqual(table.entries.map((e) => e.key),
      ['/assets/Zeta-12345678.js', '/assets/index-AbC_12-z.js', '/assets/index-tCHuFjQE.css', '/index.html']);
    for (const e of table.entries) assert.ok(brotliDecompressSync(e.packed).equals(e.bytes), e.key);
    const inlineHash = sha(Buffer.from(firstPaint, 'utf8'));
    const fileHashes = [sha('export {}'), sha(script)];
    assert.deepEqual(table.inlineHashes, { '/index.html': [inlineHash] });
    assert.deepEqual(table.scriptHashes, fileHashes);

    const cpp = join(root, 'table.cpp');
    const policyFile = join(root, 'policy.json');
    execFileSync(process.execPath, [generator, '--dist', root, '--cpp', cpp, '--policy', policyFile]);
    const policy = JSON.parse(readFileSync(policyFile, 'utf8'));
    assert.equal(CONTENT_SECURITY_POLICY.length, 220);
    assert.equal(policy.policy,
      `${CONTENT_SECURITY_POLICY}; script-src 'self' '${inlineHash}' '${fileHashes[0]}' '${fileHashes[1]}'`);
    assert.deepEqual(policy.inlineScriptHashes, { '/index.html': [inlineHash] });
    assert.deepEqual(policy.scriptFileHashes, fileHashes);
    const source = readFileSync(cpp, 'utf8');
    assert.match(source, /const AssetTable& frontend_assets\(\)/);
    assert.ok(source.includes(JSON.stringify(policy.policy)), 'the header is compiled in as it is written out');
  } finally {
    rmSync(root, { recursive: true });
  }
});
