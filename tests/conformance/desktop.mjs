// The desktop side of the conformance suite: every scenario of cases.mjs runs through tw-invoke against a
// fresh data directory (its own HOME and XDG folders, no cloud configuration, a clock that stands still), and
// its answers are compared with the table. Usage: node desktop.mjs PATH/TO/tw-invoke
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import scenarios from './cases.mjs';
import { START_MS, runScenario, uncoveredCommands } from './engine.mjs';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node desktop.mjs PATH/TO/tw-invoke');
  process.exit(2);
}

// One tw-invoke process per scenario; requests go one line at a time and each answer line is awaited.
function openDriver(root) {
  const data = join(root, 'journal');
  const scratch = join(root, 'scratch');
  const home = join(root, 'home');
  for (const dir of [data, scratch, home]) mkdirSync(dir, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_RUNTIME_DIR: '',
    TARNWICK_SUPABASE_URL: '',
    TARNWICK_SUPABASE_ANON_KEY: '',
  };
  const child = spawn(tool, ['--data-dir', data, '--clock-ms', String(START_MS)], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const waiting = [];
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => waiting.shift()?.resolve(line));
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`tw-invoke ended (${code}): ${stderr.trim()}`));
  });
  const send = (request) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    child.stdin.write(`${JSON.stringify(request)}\n`);
  });
  return {
    vars: { scratch: realpathSync(scratch), dataDir: realpathSync(data) },
    async call(cmd, args) {
      return JSON.parse(await send({ cmd, args }));
    },
    async setNow(ms) {
      const answer = JSON.parse(await send({ clock: ms }));
      if (!answer.ok) throw new Error(`tw-invoke refused the clock: ${JSON.stringify(answer.error)}`);
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    },
  };
}

async function runOne(scenario) {
  const root = mkdtempSync(join(tmpdir(), 'tw-conformance-'));
  const driver = openDriver(root);
  try {
    return await runScenario(scenario, 'desktop', driver);
  } catch (error) {
    return { name: scenario.name, status: 'fail', problems: [String(error?.stack ?? error)], reasons: [] };
  } finally {
    await driver.close();
    rmSync(root, { recursive: true, force: true });
  }
}

const missing = uncoveredCommands(scenarios);
const results = [];
const queue = [...scenarios];
await Promise.all(Array.from({ length: 4 }, async () => {
  for (let next = queue.shift(); next; next = queue.shift()) results.push(await runOne(next));
}));
results.sort((a, b) => scenarios.findIndex((s) => s.name === a.name) - scenarios.findIndex((s) => s.name === b.name));

let passed = 0;
let failed = 0;
for (const r of results) {
  if (r.status === 'other-side') {
    console.log(`other side only: ${r.name} (${r.reasons.join('; ')})`);
    continue;
  }
  if (r.status === 'pass') {
    passed += 1;
    console.log(`ok   ${r.name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${r.name}`);
    for (const p of r.problems) console.log(`     ${p}`);
  }
  for (const reason of new Set(r.reasons)) console.log(`     deliberate difference: ${reason}`);
}
if (missing.length > 0) {
  failed += 1;
  console.log(`FAIL the table has no case for: ${missing.join(', ')}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
