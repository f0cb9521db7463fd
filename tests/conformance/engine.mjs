// The conformance engine: runs the scenarios of the command table (cases.mjs) against one side, either the
// browser imitation (through Vitest) or the desktop commands (through tw-invoke, desktop.mjs), and compares
// every answer with its expectation. Plain JavaScript so that Node runs it without a build step.
//
// A scenario is {name, steps, only?, reason?}. A step is one of
//   {call, args, ok: PATTERN}            the command must succeed with a value that matches PATTERN
//   {call, args, error: PATTERN}         the command must fail with an error that matches PATTERN
//   {setNow: EXPR} / {advance: EXPR}     moves the side's clock (both sides run on a clock that stands still)
// plus optional `save: {name: "path.in.answer"}` (keeps a value for later steps as ${name}) and per-side
// overrides `mock: {ok|error, reason}` / `desktop: {ok|error, reason}` for a deliberate difference, whose
// reason is reported every time the case runs (an override's `ok` adds to the step's `ok`; its `error`
// replaces the step's expectation; `oneOf: [{ok|error}, ...]` admits any of them). A scenario with `only: "mock" | "desktop"` runs on that side
// and is reported with its reason on the other.
//
// Patterns: a literal matches an equal value; "<uuid>", "<int>", "<number>", "<string>", "<bool>", "<any>",
// "<int?>", "<string?>" match by type ("?" also admits null); {$re} matches text by regular expression;
// {$anyOf: [...]}; {$shape: NAME, ...keys} requires exactly the members of the named record (SHAPES) and
// then matches the listed keys; a plain object matches when each listed key matches ({$absent: true} requires
// the key to be missing); an array matches element by element; {$len, $each?, $has?} matches a list loosely.
// Strings in arguments and patterns may hold ${name}, ${now}, ${now+30d} (units ms, s, min, h, d, y).

export const COMMANDS = [
  'get_or_create_journal', 'get_timeline_buckets', 'list_entries', 'get_entry', 'create_entry', 'update_entry',
  'delete_entry', 'restore_entry', 'purge_entry', 'count_trash', 'open_letter', 'get_settings', 'set_setting',
  'get_appearance',
  'get_app_info', 'list_tags', 'rename_tag', 'delete_tag', 'search', 'add_plan_step', 'update_plan_step',
  'delete_plan_step', 'add_attachment', 'update_attachment', 'delete_attachment', 'export_backup',
  'inspect_backup', 'restore_backup', 'set_data_directory', 'get_cloud_status', 'set_cloud_enabled',
  'cloud_send_email_code', 'cloud_verify_email_code', 'cloud_refresh_profile', 'cloud_check_username',
  'cloud_register_profile', 'cloud_sign_in_with_identifier', 'cloud_sign_out', 'cloud_reconnect_device',
  'cloud_sync_now', 'cloud_list_conflicts', 'cloud_conflict_detail', 'cloud_resolve_conflict',
];

const SUMMARY_KEYS = {
  id: 'string', dimension: 'string', kind: 'string', revision: 'int', title: 'string', excerpt: 'string',
  bodyFormat: 'string', occurredAt: 'int', occurredPrecision: 'string', endedAt: 'int|null',
  localDate: 'string|null', mood: 'int|null', status: 'string|null', unlockAt: 'int|null', sealed: 'bool',
  openedAt: 'int|null', starred: 'bool', parentId: 'string|null', meta: 'object', tags: 'array',
  coverImages: 'Attachment[]', attachmentCount: 'int', progress: 'Progress|null', createdAt: 'int',
  updatedAt: 'int', deletedAt: 'int|null',
};

// The records whose members both sides must give exactly (type per member; "?" before a type: optional).
export const SHAPES = {
  EntrySummary: SUMMARY_KEYS,
  Entry: { ...SUMMARY_KEYS, body: 'string', attachments: 'Attachment[]', steps: 'PlanStep[]', children: 'EntrySummary[]' },
  Progress: { done: 'int', total: 'int' },
  Attachment: {
    id: 'string', entryId: 'string', kind: 'string', path: 'string', originalName: 'string', mime: 'string',
    sizeBytes: 'int', width: 'int|null', height: 'int|null', caption: 'string', position: 'number', createdAt: 'int',
  },
  PlanStep: {
    id: 'string', entryId: 'string', title: 'string', doneAt: 'int|null', dueAt: 'int|null', position: 'number',
    createdAt: 'int', updatedAt: 'int',
  },
  Page: { items: 'EntrySummary[]', nextCursor: 'string|null' },
  TimelineBucket: { key: 'string', start: 'int', counts: 'Counts' },
  Counts: { past: 'int', present: 'int', future: 'int' },
  TagCount: { name: 'string', count: 'int' },
  SearchHit: { entry: 'EntrySummary', field: 'string', snippet: 'SnippetPart[]', score: 'number' },
  SnippetPart: { text: 'string', hit: 'bool' },
  AppInfo: {
    appVersion: 'string', contractVersion: 'string', schemaVersion: 'int', dataDir: 'string', runtime: 'string',
    persistent: 'bool', osVersion: 'string', deviceId: '?string',
  },
  Appearance: {
    material: 'string', transparencyEnabled: 'bool', batterySaver: 'bool', reduceTransparency: 'bool',
    systemTheme: 'string',
  },
  BackupInspection: { manifest: 'Manifest', manifestSha256: 'string' },
  Manifest: {
    formatVersion: 'int', appVersion: 'string', contractVersion: 'string', schemaVersion: 'int', exportedAt: 'int',
    entryCount: 'int', attachmentCount: 'int', files: 'BackupFile[]',
  },
  BackupFile: { path: 'string', sizeBytes: 'int', sha256: 'string' },
  RestoreOutcome: { restored: 'BackupInspection', schemaVersion: 'int', safetyBackupPath: 'string' },
  CloudStatus: {
    enabled: 'bool', availability: 'string', session: 'string', phase: 'string', profile: 'object|null',
    device: 'object|null', lastSyncedAt: 'int|null', pendingCount: 'int', conflictCount: 'int',
    blockedReason: 'string|null',
  },
};

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const UNITS = { ms: 1, s: 1000, min: 60000, h: 3600000, d: 86400000, y: 365 * 86400000 };

function typeName(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (Number.isInteger(value)) return 'int';
  return typeof value === 'boolean' ? 'bool' : typeof value;
}

function show(value) {
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text.length > 300 ? `${text.slice(0, 300)}…` : text;
}

// ---- variables ------------------------------------------------------------------------------------------

function evaluate(expr, vars) {
  const m = /^([A-Za-z_][\w]*)(?:([+-])(\d+)(ms|s|min|h|d|y)?)?$/.exec(expr.trim());
  if (!m || !(m[1] in vars)) throw new Error(`unknown variable in \${${expr}}`);
  let value = vars[m[1]];
  if (m[2]) value += (m[2] === '+' ? 1 : -1) * Number(m[3]) * UNITS[m[4] ?? 'ms'];
  return value;
}

export function expand(value, vars) {
  if (typeof value === 'string') {
    const whole = /^\$\{([^}]+)\}$/.exec(value);
    if (whole) return evaluate(whole[1], vars);
    return value.replace(/\$\{([^}]+)\}/g, (_, expr) => String(evaluate(expr, vars)));
  }
  if (Array.isArray(value)) return value.map((v) => expand(v, vars));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v, vars)]));
  }
  return value;
}

function pick(value, path) {
  let here = value;
  for (const part of String(path).split('.').filter(Boolean)) {
    if (here === null || typeof here !== 'object' || !(part in here)) return undefined;
    here = here[part];
  }
  return here;
}

// ---- matching ---------------------------------------------------------------------------------------------

function checkType(spec, value, where, problems) {
  const optional = spec.startsWith('?');
  const alternatives = (optional ? spec.slice(1) : spec).split('|');
  for (const alt of alternatives) {
    const sub = [];
    if (alt.endsWith('[]')) {
      if (!Array.isArray(value)) continue;
      const shape = alt.slice(0, -2);
      value.forEach((item, i) => checkShape(shape, item, `${where}[${i}]`, sub));
    } else if (alt in SHAPES) {
      checkShape(alt, value, where, sub);
    } else if (alt === 'number' ? typeof value !== 'number' : typeName(value) !== alt) {
      continue;
    }
    if (sub.length === 0) return;
    if (alternatives.length === 1) { problems.push(...sub); return; }
  }
  problems.push(`${where}: expected ${spec}, got ${show(value)}`);
}

function checkShape(name, value, where, problems) {
  const shape = SHAPES[name];
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    problems.push(`${where}: expected a ${name} object, got ${show(value)}`);
    return;
  }
  for (const key of Object.keys(value)) {
    if (!(key in shape)) problems.push(`${where}: ${name} has an unexpected member ${key}`);
  }
  for (const [key, spec] of Object.entries(shape)) {
    if (!(key in value)) {
      if (!spec.startsWith('?')) problems.push(`${where}: ${name} lacks the member ${key}`);
      continue;
    }
    checkType(spec, value[key], `${where}.${key}`, problems);
  }
}

function matchWildcard(pattern, actual) {
  const nullable = pattern.endsWith('?>');
  const type = pattern.slice(1, nullable ? -2 : -1);
  if (nullable && actual === null) return true;
  switch (type) {
    case 'any': return actual !== undefined;
    case 'uuid': return typeof actual === 'string' && UUID_RE.test(actual);
    case 'int': return Number.isInteger(actual);
    case 'number': return typeof actual === 'number';
    case 'string': return typeof actual === 'string';
    case 'bool': return typeof actual === 'boolean';
    default: throw new Error(`unknown wildcard ${pattern}`);
  }
}

export function match(pattern, actual, where = '$', problems = []) {
  if (typeof pattern === 'string' && /^<[a-z]+\??>$/.test(pattern)) {
    if (!matchWildcard(pattern, actual)) problems.push(`${where}: expected ${pattern}, got ${show(actual)}`);
    return problems;
  }
  if (pattern === null || typeof pattern !== 'object') {
    if (!Object.is(pattern, actual) && !(pattern === 0 && actual === 0)) {
      problems.push(`${where}: expected ${show(pattern)}, got ${show(actual)}`);
    }
    return problems;
  }
  if (Array.isArray(pattern)) {
    if (!Array.isArray(actual)) return problems.concat(`${where}: expected a list, got ${show(actual)}`);
    if (actual.length !== pattern.length) {
      problems.push(`${where}: expected ${pattern.length} items, got ${actual.length}: ${show(actual)}`);
      return problems;
    }
    pattern.forEach((p, i) => match(p, actual[i], `${where}[${i}]`, problems));
    return problems;
  }
  if ('$re' in pattern) {
    if (typeof actual !== 'string' || !new RegExp(pattern.$re, pattern.$flags ?? '').test(actual)) {
      problems.push(`${where}: expected text matching /${pattern.$re}/, got ${show(actual)}`);
    }
    return problems;
  }
  if ('$anyOf' in pattern) {
    if (!pattern.$anyOf.some((p) => match(p, actual, where).length === 0)) {
      problems.push(`${where}: matches none of ${show(pattern.$anyOf)}: ${show(actual)}`);
    }
    return problems;
  }
  if ('$len' in pattern || '$each' in pattern || '$has' in pattern) {
    if (!Array.isArray(actual)) return problems.concat(`${where}: expected a list, got ${show(actual)}`);
    if ('$len' in pattern && actual.length !== pattern.$len) {
      problems.push(`${where}: expected ${pattern.$len} items, got ${actual.length}: ${show(actual)}`);
    }
    if ('$each' in pattern) actual.forEach((item, i) => match(pattern.$each, item, `${where}[${i}]`, problems));
    for (const wanted of pattern.$has ?? []) {
      if (!actual.some((item) => match(wanted, item).length === 0)) {
        problems.push(`${where}: no item matches ${show(wanted)} in ${show(actual)}`);
      }
    }
    return problems;
  }
  if (actual === null || typeof actual !== 'object' || Array.isArray(actual)) {
    return problems.concat(`${where}: expected an object, got ${show(actual)}`);
  }
  if ('$shape' in pattern) checkShape(pattern.$shape, actual, where, problems);
  for (const [key, sub] of Object.entries(pattern)) {
    if (key === '$shape') continue;
    if (sub && typeof sub === 'object' && sub.$absent) {
      if (key in actual) problems.push(`${where}.${key}: expected no such member, got ${show(actual[key])}`);
      continue;
    }
    if (!(key in actual)) {
      problems.push(`${where}: lacks the member ${key}`);
      continue;
    }
    match(sub, actual[key], `${where}.${key}`, problems);
  }
  return problems;
}

// ---- running ------------------------------------------------------------------------------------------------

// The clock every scenario starts at on both sides: 2026-03-01 12:00 UTC.
export const START_MS = Date.UTC(2026, 2, 1, 12, 0, 0);

// Runs one scenario on `side` ("mock" or "desktop") through `driver`:
//   driver.call(cmd, args) -> Promise<{ok: true, value} | {ok: false, error}>
//   driver.setNow(ms) -> Promise<void>
//   driver.vars: side-specific variables (scratch folder, data directory)
// Answers {name, status: "pass" | "fail" | "other-side", problems, reasons}.
export async function runScenario(scenario, side, driver) {
  const result = { name: scenario.name, status: 'pass', problems: [], reasons: [] };
  if (scenario.only && scenario.only !== side) {
    result.status = 'other-side';
    result.reasons.push(scenario.reason);
    return result;
  }
  if (scenario.only) result.reasons.push(scenario.reason);
  const vars = { ...driver.vars, now: START_MS, t0: START_MS };
  await driver.setNow(START_MS);
  for (const [index, rawStep] of scenario.steps.entries()) {
    const where = `step ${index + 1}${rawStep.call ? ` (${rawStep.call})` : ''}`;
    if ('setNow' in rawStep || 'advance' in rawStep) {
      vars.now = 'setNow' in rawStep ? expand(rawStep.setNow, vars) : vars.now + expand(rawStep.advance, vars);
      await driver.setNow(vars.now);
      continue;
    }
    const override = rawStep[side];
    if (override && !override.reason) throw new Error(`${scenario.name}, ${where}: a ${side} override needs a reason`);
    if (override) result.reasons.push(override.reason);
    const args = expand(rawStep.args ?? {}, vars);
    const answer = await driver.call(rawStep.call, args);
    // An override's error replaces the step's expectation; an override's value pattern is checked as well as
    // the step's own, unless the step expects an error. An override's `oneOf` admits any of its expectations.
    const judge = (expected, withOwn) => {
      const own = withOwn && expected !== rawStep && 'ok' in rawStep ? [rawStep.ok] : [];
      if ('ok' in expected) {
        if (!answer.ok) return [`${where}: expected success, got the error ${show(answer.error)}`];
        return [...own, expected.ok].flatMap((pattern) => match(expand(pattern, vars), answer.value).map((p) => `${where}: ${p}`));
      }
      if ('error' in expected) {
        if (answer.ok) return [`${where}: expected an error, got ${show(answer.value)}`];
        return match(expand(expected.error, vars), answer.error).map((p) => `${where}: ${p}`);
      }
      throw new Error(`${scenario.name}, ${where}: a call needs ok or error`);
    };
    if (override?.oneOf) {
      const outcomes = override.oneOf.map((alternative) => judge(alternative, false));
      if (!outcomes.some((problems) => problems.length === 0)) result.problems.push(...outcomes.flat());
    } else {
      result.problems.push(...judge(override && ('ok' in override || 'error' in override) ? override : rawStep, true));
    }
    for (const [name, path] of Object.entries(rawStep.save ?? {})) {
      vars[name] = pick(answer.ok ? answer.value : answer.error, path);
      if (vars[name] === undefined) result.problems.push(`${where}: nothing at ${path} to save as ${name}`);
    }
    if (result.problems.length > 0) break;
  }
  if (result.problems.length > 0) result.status = 'fail';
  return result;
}

// The commands that no call of the table reaches (the table must reach all 42).
export function uncoveredCommands(scenarios) {
  const called = new Set(scenarios.flatMap((s) => s.steps.map((step) => step.call).filter(Boolean)));
  return COMMANDS.filter((name) => !called.has(name));
}
