// The command table of the conformance suite: the same scenarios run against the browser imitation
// (frontend/src/api/mock, through Vitest) and against the desktop commands (through tw-invoke). The step and
// pattern format is described in engine.mjs. Every scenario starts on an empty journal with the clock
// standing at ${t0} (2026-03-01 12:00 UTC); ${scratch} is a folder outside the data directory ${dataDir}.
import { START_MS } from './engine.mjs';

const T0 = START_MS;
const DAY = 86400000;
const YEAR = 365 * DAY;

// A 1×1 PNG, as the page sends a file: its bytes as a list of numbers.
const PNG = [
  137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 31, 21,
  196, 137, 0, 0, 0, 11, 73, 68, 65, 84, 120, 156, 99, 96, 0, 2, 0, 0, 5, 0, 1, 122, 94, 171, 63, 0, 0, 0, 0, 73,
  69, 78, 68, 174, 66, 96, 130,
];
const MISSING = '0190a1b2-0000-7000-8000-000000000000';

const invalid = (message) => ({ code: 'INVALID_INPUT', message });
const invalidJson = { code: 'INVALID_INPUT', message: { $re: '^json: ' } };
const bridge = (key, cmd) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
const create = (input, save) => ({ call: 'create_entry', args: { input }, ok: { $shape: 'Entry' }, ...(save ? { save: { [save]: 'id' } } : {}) });
const createFails = (input, error) => ({ call: 'create_entry', args: { input }, error });
const titles = (...list) => ({ $shape: 'Page', items: list.map((title) => ({ title })) });

// The cloud commands of a build without a cloud: the imitation always answers "unavailable"; the desktop
// program answers from its cloud configuration, which the suite leaves unset.
const CLOUD_OFF = { code: 'CLOUD_UNAVAILABLE', message: '此版本未配置云端服务。' };
const DESKTOP_CLOUD_OFF = {
  reason: 'without a configured cloud the desktop program reports its own configuration error (or, until the cloud client is built, NOT_IMPLEMENTED); the imitation has no cloud at all',
  error: { code: { $re: '^(CLOUD_UNAVAILABLE|NOT_IMPLEMENTED)$' }, message: '<string>' },
};
const cloudCase = (call, args) => ({ call, args, error: CLOUD_OFF, desktop: DESKTOP_CLOUD_OFF });

export default [
  // ---- create_entry and get_entry ------------------------------------------------------------------------
  {
    name: 'create_entry fills the defaults of a thought; get_entry reads it back',
    steps: [
      {
        call: 'create_entry', args: { input: { kind: 'thought' } }, save: { id: 'id' },
        ok: {
          $shape: 'Entry', id: '<uuid>', dimension: 'present', kind: 'thought', revision: 1, title: '', excerpt: '',
          bodyFormat: 'plain', occurredAt: T0, occurredPrecision: 'minute', endedAt: null, localDate: null, mood: null,
          status: null, unlockAt: null, sealed: false, openedAt: null, starred: false, parentId: null, meta: {},
          tags: [], coverImages: [], attachmentCount: 0, progress: null, createdAt: T0, updatedAt: T0, deletedAt: null,
          body: '', attachments: [], steps: [], children: [],
        },
      },
      { call: 'get_entry', args: { id: '${id}' }, ok: { $shape: 'Entry', id: '${id}', kind: 'thought', revision: 1 } },
      { call: 'get_entry', args: { id: MISSING }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'get_entry', args: {}, error: bridge('id', 'get_entry') },
      { call: 'get_entry', args: { id: 5 }, error: { $re: '^invalid args `id` for command `get_entry`: ' } },
    ],
  },
  {
    name: 'create_entry keeps what it is given and sorts tags',
    steps: [
      {
        call: 'create_entry',
        args: {
          input: {
            kind: 'experience', title: 'Hike', body: '  up\n\n the   hill\t', bodyFormat: 'markdown', occurredAt: T0 - DAY,
            occurredPrecision: 'day', endedAt: T0 - DAY, starred: true, meta: { place: 'Alps', b: 1, a: { z: 'x' } },
            tags: [' b ', '', 'B', 'a', 'Z'], clientRequestId: null,
          },
        },
        ok: {
          $shape: 'Entry', dimension: 'past', title: 'Hike', excerpt: 'up the hill', bodyFormat: 'markdown',
          body: '  up\n\n the   hill\t', occurredAt: T0 - DAY, occurredPrecision: 'day', endedAt: T0 - DAY, starred: true,
          meta: { a: { z: 'x' }, b: 1, place: 'Alps' }, tags: ['Z', 'a', 'b'],
        },
      },
      {
        call: 'create_entry', args: { input: { kind: 'thought', body: '字'.repeat(200) } },
        ok: { excerpt: `${'字'.repeat(160)}…` },
      },
      {
        call: 'create_entry', args: { input: { kind: 'thought', body: '<p>a&amp;b</p>', bodyFormat: 'html' } },
        ok: { excerpt: 'a&b' },
      },
      {
        call: 'create_entry',
        args: { input: { kind: 'thought', bodyFormat: 'prosemirror', body: '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"hello"}]}]}' } },
        ok: { excerpt: 'hello', bodyFormat: 'prosemirror' },
      },
      { call: 'create_entry', args: { input: { kind: 'goal' } }, ok: { dimension: 'future', status: 'active', progress: null } },
      { call: 'create_entry', args: { input: { kind: 'mood', mood: 5 } }, ok: { mood: 5, status: null } },
      { call: 'create_entry', args: { input: { kind: 'experience', occurredAt: T0, endedAt: T0 } }, ok: { endedAt: T0 } },
    ],
  },
  {
    name: 'create_entry refuses what the entry rules forbid, with their texts',
    steps: [
      { call: 'create_entry', args: { input: { kind: 'dream' } }, save: { dream: 'id' }, ok: { kind: 'dream' } },
      createFails({ kind: 'journal', clientRequestId: 'journal-0001' }, invalid('use getOrCreateJournal for journal pages')),
      createFails({ kind: 'holiday' }, invalid('unknown kind: holiday')),
      createFails({ kind: 'thought', clientRequestId: 'short12' }, invalid('clientRequestId must be 8–128 chars')),
      createFails({ kind: 'letter', occurredAt: T0 }, invalid("a letter's occurredAt is derived from unlockAt")),
      createFails({ kind: 'letter', occurredPrecision: 'day' }, invalid("a letter's occurredAt is derived from unlockAt")),
      createFails({ kind: 'thought', bodyFormat: 'rtf' }, invalid('bad bodyFormat: rtf')),
      createFails({ kind: 'thought', bodyFormat: 'prosemirror', body: 'not json' }, invalid('prosemirror body is not valid JSON')),
      createFails({ kind: 'thought', bodyFormat: 'prosemirror', body: '[1]' }, invalid('prosemirror body must be an object with type "doc"')),
      createFails({ kind: 'thought', occurredPrecision: 'week' }, invalid('bad occurredPrecision: week')),
      createFails({ kind: 'mood' }, invalid('a mood entry needs mood 1..5')),
      createFails({ kind: 'mood', mood: 6 }, invalid('a mood entry needs mood 1..5')),
      createFails({ kind: 'mood', mood: 0 }, invalid('a mood entry needs mood 1..5')),
      createFails({ kind: 'mood', mood: 3, status: 'active' }, invalid('mood has no status')),
      createFails({ kind: 'mood', mood: 3, unlockAt: T0 + DAY }, invalid('unlockAt is only for letters')),
      createFails({ kind: 'thought', mood: 3 }, invalid("thought can't have mood (record a separate mood entry)")),
      createFails({ kind: 'memory', status: 'active' }, invalid('memory has no status')),
      createFails({ kind: 'goal', status: 'won' }, invalid('status Some("won") not allowed for goal')),
      createFails({ kind: 'dream', unlockAt: T0 + DAY }, invalid('unlockAt is only for letters')),
      createFails({ kind: 'letter', status: 'sealed' }, invalid('a sealed letter needs unlockAt')),
      createFails({ kind: 'letter', status: 'sealed', unlockAt: T0 }, invalid('unlockAt must be in the future when sealing')),
      createFails({ kind: 'thought', endedAt: T0 }, invalid("thought can't have endedAt")),
      createFails({ kind: 'memory', occurredAt: T0, endedAt: T0 - 1 }, invalid('endedAt must be ≥ occurredAt')),
      createFails({ kind: 'thought', parentId: '${dream}' }, invalid("thought can't have a parent")),
      createFails({ kind: 'goal', parentId: MISSING }, { code: 'NOT_FOUND', message: `parent ${MISSING}` }),
      createFails({ kind: 'tag-test', tags: ['x'] }, invalid('unknown kind: tag-test')),
      createFails({ kind: 'thought', tags: [`  ${'t'.repeat(41)} `] }, invalid(`tag too long: ${'t'.repeat(41)}`)),
      createFails({ kind: 'thought', colour: 'red' }, invalidJson),
      createFails({}, invalidJson),
      createFails({ kind: 'thought', title: 5 }, invalidJson),
      createFails({ kind: 'thought', occurredAt: 1.5 }, invalidJson),
      { call: 'create_entry', args: { input: { kind: 'thought', tags: ['t'.repeat(40)] } }, ok: { tags: ['t'.repeat(40)] } },
      { call: 'create_entry', args: {}, error: bridge('input', 'create_entry') },
      { call: 'list_entries', args: {}, ok: { $shape: 'Page', items: { $len: 2 } } },
    ],
  },
  {
    name: 'create_entry replays a client request id, also after the entry was trashed',
    steps: [
      {
        call: 'create_entry', args: { input: { kind: 'thought', title: 'first', clientRequestId: '请求-请求-请求-请求' } },
        save: { id: 'id' }, ok: { title: 'first' },
      },
      {
        call: 'create_entry', args: { input: { kind: 'moment', title: 'second', clientRequestId: '请求-请求-请求-请求' } },
        ok: { id: '${id}', kind: 'thought', title: 'first' },
      },
      { call: 'delete_entry', args: { id: '${id}' }, ok: null },
      {
        call: 'create_entry', args: { input: { kind: 'moment', clientRequestId: '请求-请求-请求-请求' } },
        ok: { id: '${id}', deletedAt: T0 },
      },
      { call: 'list_entries', args: { query: { deleted: true } }, ok: { items: { $len: 1 } } },
    ],
  },
  {
    name: 'parents: goals under dreams, moods under journal pages, replies only to opened letters',
    steps: [
      { call: 'create_entry', args: { input: { kind: 'dream', title: 'sail' } }, save: { dream: 'id' }, ok: {} },
      { call: 'create_entry', args: { input: { kind: 'goal', parentId: '${dream}' } }, save: { goal: 'id' }, ok: { parentId: '${dream}' } },
      createFails({ kind: 'goal', parentId: '${goal}' }, invalid('a goal can only belong to a dream')),
      { call: 'get_entry', args: { id: '${dream}' }, ok: { children: [{ kind: 'goal', parentId: '${dream}' }] } },
      { call: 'create_entry', args: { input: { kind: 'letter', title: 'to me' } }, save: { draft: 'id' }, ok: { status: 'draft', occurredAt: T0, occurredPrecision: 'minute' } },
      createFails({ kind: 'reflection', parentId: '${draft}' }, invalid('you can only reply to a letter after it has been unsealed')),
      {
        call: 'create_entry', args: { input: { kind: 'letter', status: 'sealed', unlockAt: T0 + DAY } },
        save: { sealed: 'id' }, ok: { status: 'sealed', sealed: true, occurredAt: T0 + DAY, occurredPrecision: 'day' },
      },
      createFails({ kind: 'reflection', parentId: '${sealed}' }, invalid('you can only reply to a letter after it has been unsealed')),
      { setNow: T0 + DAY },
      { call: 'create_entry', args: { input: { kind: 'reflection', title: 'reply', parentId: '${sealed}' } }, ok: { parentId: '${sealed}' } },
      { call: 'get_entry', args: { id: '${sealed}' }, ok: { sealed: false, children: [{ $shape: 'EntrySummary', title: 'reply' }] } },
      { call: 'delete_entry', args: { id: '${dream}' }, ok: null },
      createFails({ kind: 'goal', parentId: '${dream}' }, invalid('parent is in the trash')),
      { call: 'get_entry', args: { id: '${goal}' }, ok: { parentId: '${dream}' } },
      { call: 'purge_entry', args: { id: '${dream}' }, ok: null },
      { call: 'get_entry', args: { id: '${goal}' }, ok: { parentId: null } },
    ],
  },
  {
    name: 'a sealed letter is masked until its unlock time',
    steps: [
      {
        call: 'create_entry',
        args: { input: { kind: 'letter', title: 'future me', body: 'secret words', status: 'sealed', unlockAt: T0 + YEAR, tags: ['hope'], meta: { prompt: 'dear' } } },
        save: { id: 'id' },
        ok: {
          $shape: 'Entry', title: 'future me', sealed: true, excerpt: '', bodyFormat: 'plain', body: '', tags: [], meta: {},
          parentId: null, status: 'sealed', unlockAt: T0 + YEAR, children: [], attachments: [], attachmentCount: 0,
        },
      },
      { call: 'list_entries', args: { query: { dimension: 'future' } }, ok: { items: [{ title: 'future me', sealed: true, tags: [], excerpt: '' }] } },
      { call: 'list_entries', args: { query: { tags: ['hope'] } }, ok: { items: [] } },
      { call: 'list_tags', args: {}, ok: [] },
      { setNow: T0 + YEAR - 1 },
      { call: 'get_entry', args: { id: '${id}' }, ok: { sealed: true, body: '' } },
      { setNow: T0 + YEAR },
      { call: 'get_entry', args: { id: '${id}' }, ok: { sealed: false, body: 'secret words', excerpt: 'secret words', tags: ['hope'], meta: { prompt: 'dear' } } },
      { call: 'list_entries', args: { query: { tags: ['hope'] } }, ok: { items: [{ title: 'future me' }] } },
      { call: 'list_tags', args: {}, ok: [{ name: 'hope', count: 1 }] },
    ],
  },

  {
    name: 'records in their array form, letters that follow their unlock time, and what a trashed letter keeps',
    steps: [
      {
        call: 'create_entry', args: { input: ['thought', 'arr', null, null, T0 - 5, null, null, null, null, null, true, null, { k: 'v' }, ['x'], null] },
        save: { id: 'id' }, ok: { title: 'arr', occurredAt: T0 - 5, starred: true, meta: { k: 'v' }, tags: ['x'] },
      },
      createFails(['thought', 'short'], invalidJson),
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: ['renamed'] }, ok: { title: 'renamed', revision: 2 } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: 'title' }, error: invalidJson },
      // The timeline places the years 1 to 9999 (UTC) only: a time outside them is refused, the edges are kept.
      createFails({ kind: 'thought', occurredAt: -62135596800001 }, invalid('occurredAt must be within the years 1 to 9999')),
      createFails({ kind: 'thought', occurredAt: 253402300800000 }, invalid('occurredAt must be within the years 1 to 9999')),
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: { occurredAt: 253402300800000 } }, error: invalid('occurredAt must be within the years 1 to 9999') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: { occurredAt: -62135596800000 } }, ok: { occurredAt: -62135596800000, revision: 3 } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { occurredAt: 253402300799999 } }, ok: { occurredAt: 253402300799999, revision: 4 } },
      { call: 'list_entries', args: { query: [null, ['thought'], null, null, null, null, null, null, null, 'asc', 1, null, null] }, ok: titles('renamed') },
      { call: 'list_entries', args: { query: [null, null, null, null, null, null, null, null, null, null, null, null] }, error: invalidJson },
      createFails({ kind: 'thought', meta: ['a'] }, invalidJson),
      createFails({ kind: 'thought', tags: 'a' }, invalidJson),
      createFails({ kind: 'thought', starred: 1 }, invalidJson),
      {
        call: 'create_entry', args: { input: { kind: 'letter', unlockAt: T0 + DAY, title: 'draft with date' } }, save: { letter: 'id' },
        ok: { status: 'draft', sealed: false, occurredAt: T0 + DAY, occurredPrecision: 'day' },
      },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 1, patch: { unlockAt: T0 + 2 * DAY } }, ok: { occurredAt: T0 + 2 * DAY, occurredPrecision: 'day' } },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 2, patch: { unlockAt: null } }, ok: { occurredAt: T0, occurredPrecision: 'minute', unlockAt: null } },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 3, patch: { status: 'sealed', unlockAt: T0 + DAY } }, ok: { sealed: true } },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 4, patch: { status: 'sealed' } }, error: { code: 'SEALED', message: "a sealed letter can't change: status" } },
      { call: 'delete_entry', args: { id: '${letter}' }, ok: null },
      { call: 'get_entry', args: { id: '${letter}' }, ok: { sealed: true, deletedAt: T0, body: '' } },
      { setNow: T0 + DAY },
      { call: 'open_letter', args: { id: '${letter}' }, ok: { openedAt: null, deletedAt: T0 } },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 4, patch: { starred: true } }, error: { code: 'TRASHED', message: 'entry ${letter} is in the trash' } },
      { call: 'restore_entry', args: { id: '${letter}' }, ok: { deletedAt: null, openedAt: null, sealed: false } },
      { call: 'open_letter', args: { id: '${letter}' }, ok: { openedAt: T0 + DAY } },
    ],
  },
  {
    name: 'image types by their magic bytes',
    steps: [
      create({ kind: 'moment' }, 'entry'),
      ...[
        [[71, 73, 70, 56, 57, 97], 'image/gif'],
        [[71, 73, 70, 56, 55, 97], 'image/gif'],
        [[82, 73, 70, 70, 1, 2, 3, 4, 87, 69, 66, 80], 'image/webp'],
        [[0, 0, 0, 24, 102, 116, 121, 112, 104, 101, 105, 99], 'image/heic'],
        [[0, 0, 0, 24, 102, 116, 121, 112, 109, 105, 102, 49], 'image/heic'],
        [[0, 0, 0, 24, 102, 116, 121, 112, 97, 118, 105, 102], 'image/avif'],
        [[0, 0, 0, 24, 102, 116, 121, 112, 97, 118, 105, 115], 'image/avif'],
      ].map(([bytes, mime]) => ({
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes, fileName: 'img' } } },
        ok: { mime, originalName: 'img', sizeBytes: bytes.length },
      })),
      ...[[0, 0, 0, 24, 102, 116, 121, 112, 109, 112, 52, 50], [71, 73, 70, 56, 56, 97], [255, 216], [137, 80, 78, 71, 13, 10, 26]].map((bytes) => ({
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes, fileName: 'x' } } },
        error: invalid('not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)'),
      })),
      { call: 'get_entry', args: { id: '${entry}' }, ok: { attachmentCount: 7, coverImages: { $len: 4 }, attachments: { $len: 7 } } },
      { call: 'add_attachment', args: { input: ['${entry}', { type: 'bytes', bytes: PNG, fileName: 'arr.png' }, 'c', null] }, save: { arr: 'id' }, ok: { caption: 'c', position: 8 } },
      { call: 'add_attachment', args: { input: ['${entry}', { type: 'bytes', bytes: PNG, fileName: 'arr.png' }] }, error: invalidJson },
      { call: 'update_attachment', args: { id: '${arr}', patch: ['d'] }, ok: { caption: 'd', position: 8 } },
      { call: 'update_attachment', args: { id: '${arr}', patch: [null, 0.5] }, ok: { caption: 'd', position: 0.5 } },
      { call: 'update_attachment', args: { id: '${arr}', patch: ['d', 1, 2] }, error: invalidJson },
      { call: 'get_entry', args: { id: '${entry}' }, ok: { coverImages: { $len: 4, $has: [{ id: '${arr}' }] } } },
    ],
  },

  {
    name: 'the dispatcher: exact command names, unread keys ignored',
    steps: [
      {
        call: 'Get_entry', args: { id: MISSING }, error: 'Command Get_entry not found',
        mock: { reason: 'the imitation names an unknown command itself instead of the shell refusing it', error: { code: 'NOT_IMPLEMENTED', message: 'mock has no command Get_entry' } },
      },
      {
        call: 'get_settings ', args: {}, error: 'Command get_settings  not found',
        mock: { reason: 'the imitation names an unknown command itself instead of the shell refusing it', error: { code: 'NOT_IMPLEMENTED', message: 'mock has no command get_settings ' } },
      },
      { call: 'get_settings', args: { junk: 1, key: 'x' }, ok: {} },
      { call: 'create_entry', args: { input: { kind: 'thought', title: 'x' }, extra: true }, ok: { title: 'x' } },
      { call: 'update_entry', args: { id: MISSING, expectedRevision: -9007199254740992, patch: {} }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_entry', args: { id: MISSING, expectedRevision: -9007199254740991, patch: {} }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
    ],
  },
  {
    name: 'more edges: excerpt length, quoted terms, a tag renamed to itself, steps changed twice in one millisecond',
    steps: [
      create({ kind: 'thought', body: 'a'.repeat(160), title: 'say "hi" now' }, 'quote'),
      { call: 'get_entry', args: { id: '${quote}' }, ok: { excerpt: 'a'.repeat(160) } },
      { call: 'search', args: { query: { text: '"hi"' } }, ok: [{ entry: { id: '${quote}' }, field: 'title', snippet: [{ text: 'say ', hit: false }, { text: '"hi"', hit: true }, { text: ' now', hit: false }] }] },
      { call: 'create_entry', args: { input: { kind: 'journal', clientRequestId: 'quote-request' } }, error: invalid('use getOrCreateJournal for journal pages') },
      create({ kind: 'thought', tags: ['Same'] }, 'tagged'),
      { call: 'rename_tag', args: { from: 'Same', to: 'Same' }, ok: null },
      { call: 'get_entry', args: { id: '${tagged}' }, ok: { tags: ['Same'] } },
      { call: 'list_entries', args: { query: { tags: [''] } }, ok: { items: [] } },
      create({ kind: 'goal' }, 'goal'),
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 's' } }, save: { step: 'steps.0.id' }, ok: {} },
      { call: 'update_plan_step', args: { id: '${step}', patch: { title: 't' } }, ok: { steps: [{ updatedAt: T0 + 1 }] } },
      { call: 'update_plan_step', args: { id: '${step}', patch: { title: 'u' } }, ok: { steps: [{ updatedAt: T0 + 2, createdAt: T0 }], revision: 4, updatedAt: T0 + 3 } },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'x', dueAt: 1.5 } }, error: invalidJson },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'x', position: '1' } }, error: invalidJson },
      { call: 'export_backup', args: { path: '${scratch}/twice.tarnwick' }, ok: { manifest: { entryCount: 3 } } },
      { call: 'export_backup', args: { path: '${scratch}/twice.tarnwick' }, ok: { manifest: { entryCount: 3 } } },
    ],
  },

  {
    name: 'text rules: signed day parts, block tags and hard breaks, byte-counted settings keys, request ids per entry',
    steps: [
      // The day rule reads signs in its parts, but the journal's schema keeps only plain digits: the schema's
      // check is the last guard, as both sides answer it.
      { call: 'get_or_create_journal', args: { input: { localDate: '2024-+1-+5', tzOffsetMinutes: 0 } }, error: { code: 'DATABASE', message: { $re: '^database: CHECK constraint failed' } } },
      { call: 'get_or_create_journal', args: { input: { localDate: '+999-01-01', tzOffsetMinutes: 0 } }, error: { code: 'DATABASE', message: { $re: '^database: CHECK constraint failed' } } },
      { call: 'list_entries', args: { query: { localDate: '2024-+1-+5' } }, ok: { items: [] } },
      { call: 'list_entries', args: { query: { localDate: '2024-13-01' } }, error: invalid('bad local date: 2024-13-01') },
      { call: 'create_entry', args: { input: { kind: 'thought', bodyFormat: 'html', body: '<p>one</p><P class="x">two&amp;lt;</P>three<br/>four <b>five</b>' } }, ok: { excerpt: 'one two&lt; three four five' } },
      {
        call: 'create_entry',
        args: { input: { kind: 'thought', bodyFormat: 'prosemirror', body: '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":" b "}]},{"type":"paragraph"},{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"c"}]}]}]}]}' } },
        ok: { excerpt: 'a b c' },
      },
      { call: 'search', args: { query: { text: 'three' } }, ok: [{ field: 'body', snippet: [{ text: 'one\ntwo&lt;\n', hit: false }, { text: 'three', hit: true }, { text: '\nfour five', hit: false }] }] },
      { call: 'set_setting', args: { key: '字'.repeat(42), value: 1 }, ok: null },
      { call: 'set_setting', args: { key: '字'.repeat(43), value: 1 }, error: invalid('bad settings key') },
      create({ kind: 'thought' }, 'a'),
      create({ kind: 'thought' }, 'b'),
      { call: 'add_attachment', args: { input: { entryId: '${a}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' }, caption: null, clientRequestId: 'shared-key' } }, save: { first: 'id' }, ok: { caption: '' } },
      { call: 'add_attachment', args: { input: { entryId: '${b}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' }, clientRequestId: 'shared-key' } }, ok: { id: { $re: '^(?!${first}$)' }, entryId: '${b}' } },
      { call: 'delete_attachment', args: { id: '${first}' }, ok: null },
      { call: 'add_attachment', args: { input: { entryId: '${a}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' }, clientRequestId: 'shared-key' } }, ok: { id: { $re: '^(?!${first}$)' }, position: 1 } },
    ],
  },

  // ---- get_or_create_journal -------------------------------------------------------------------------------
  {
    name: 'get_or_create_journal finds or makes the page of a day',
    steps: [
      {
        call: 'get_or_create_journal', args: { input: { localDate: '2026-03-01', tzOffsetMinutes: 480 } }, save: { page: 'id' },
        ok: {
          $shape: 'Entry', kind: 'journal', dimension: 'present', bodyFormat: 'prosemirror', title: '', body: '',
          localDate: '2026-03-01', occurredAt: Date.UTC(2026, 1, 28, 16), occurredPrecision: 'day', revision: 1,
        },
      },
      {
        call: 'get_or_create_journal', args: { input: { localDate: '2026-03-01', tzOffsetMinutes: 0 } },
        ok: { id: '${page}', occurredAt: Date.UTC(2026, 1, 28, 16) },
      },
      { call: 'get_or_create_journal', args: { input: ['2026-03-02', -840] }, ok: { localDate: '2026-03-02', occurredAt: Date.UTC(2026, 2, 2, 14) } },
      { call: 'get_or_create_journal', args: { input: { localDate: '1970-01-01', tzOffsetMinutes: 60 } }, ok: { occurredAt: -3600000 } },
      { call: 'get_or_create_journal', args: { input: { localDate: '2024-02-29', tzOffsetMinutes: 840 } }, ok: { localDate: '2024-02-29' } },
      { call: 'get_or_create_journal', args: { input: { localDate: '2023-02-29', tzOffsetMinutes: 900 } }, error: invalid('bad local date: 2023-02-29') },
      { call: 'get_or_create_journal', args: { input: { localDate: '2024-1-05', tzOffsetMinutes: 0 } }, error: invalid('bad local date: 2024-1-05') },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-03', tzOffsetMinutes: 841 } }, error: invalid('tzOffsetMinutes must be an integer in [-840, 840]') },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-03', tzOffsetMinutes: -841 } }, error: invalid('tzOffsetMinutes must be an integer in [-840, 840]') },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-03', tzOffsetMinutes: 0, extra: 1 } }, error: invalidJson },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-03' } }, error: invalidJson },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-03', tzOffsetMinutes: 1.5 } }, error: invalidJson },
      { call: 'update_entry', args: { id: '${page}', expectedRevision: 1, patch: { occurredAt: T0 } }, error: invalid("journal's occurredAt is derived") },
      { call: 'create_entry', args: { input: { kind: 'mood', mood: 4, parentId: '${page}' } }, save: { mood: 'id' }, ok: { parentId: '${page}' } },
      { call: 'delete_entry', args: { id: '${page}' }, ok: null },
      { call: 'update_entry', args: { id: '${mood}', expectedRevision: 1, patch: { mood: 2 } }, error: invalid('parent is in the trash') },
      { call: 'update_entry', args: { id: '${mood}', expectedRevision: 1, patch: { parentId: null } }, ok: { parentId: null, revision: 2 } },
      {
        call: 'get_or_create_journal', args: { input: { localDate: '2026-03-01', tzOffsetMinutes: 480 } },
        ok: { id: { $re: '^(?!${page}$)' }, localDate: '2026-03-01' },
      },
      { call: 'restore_entry', args: { id: '${page}' }, error: { code: 'CONFLICT', message: 'a live journal page for 2026-03-01 already exists' } },
    ],
  },

  // ---- update_entry --------------------------------------------------------------------------------------------
  {
    name: 'update_entry checks the revision and the patch',
    steps: [
      create({ kind: 'memory', title: 'old', occurredAt: T0 - DAY, endedAt: T0 }, 'id'),
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { title: 'x' } }, error: { code: 'CONFLICT', message: 'revision is 1, expected 3' } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: {} }, ok: { $shape: 'Entry', revision: 2, title: 'old', updatedAt: T0 + 1 } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2.0, patch: { title: 'new', endedAt: null } }, ok: { revision: 3, title: 'new', endedAt: null, updatedAt: T0 + 2 } },
      { advance: 1000 },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { starred: true } }, ok: { revision: 4, starred: true, updatedAt: T0 + 1000 } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { title: null } }, error: invalid("title can't be null") },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { tags: null } }, error: invalid("tags can't be null") },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { kind: 'thought' } }, error: invalidJson },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { endedAt: T0 - 2 * DAY } }, error: invalid('endedAt must be ≥ occurredAt') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { mood: 2 } }, error: invalid("memory can't have mood (record a separate mood entry)") },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4.5, patch: {} }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: '4', patch: {} }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 9007199254740992, patch: {} }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_entry', args: { id: '${id}', patch: {} }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4 }, error: bridge('patch', 'update_entry') },
      { call: 'update_entry', args: { id: MISSING, expectedRevision: 1, patch: {} }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { tags: ['Trip', ' trip '], meta: { place: 'x' } } }, ok: { revision: 5, tags: ['Trip'], meta: { place: 'x' } } },
      { call: 'delete_entry', args: { id: '${id}' }, ok: null },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 5, patch: {} }, error: { code: 'TRASHED', message: 'entry ${id} is in the trash' } },
    ],
  },
  {
    name: 'update_entry recomputes the body text when the format changes',
    steps: [
      { call: 'create_entry', args: { input: { kind: 'thought', body: '<b>hi</b> there' } }, save: { id: 'id' }, ok: { excerpt: '<b>hi</b> there' } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: { bodyFormat: 'html' } }, ok: { excerpt: 'hi there', bodyFormat: 'html' } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: { bodyFormat: 'doc' } }, error: invalid('bad bodyFormat: doc') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: { body: 'x', bodyFormat: 'prosemirror' } }, error: invalid('prosemirror body is not valid JSON') },
    ],
  },
  {
    name: 'update_entry: sealing a letter, and what a sealed letter still allows',
    steps: [
      create({ kind: 'letter', title: 'dear me' }, 'id'),
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: { status: 'sealed' } }, error: invalid('a sealed letter needs unlockAt') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: { status: 'sealed', unlockAt: T0 } }, error: invalid('unlockAt must be in the future when sealing') },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: { occurredAt: T0 } }, error: invalid("letter's occurredAt is derived") },
      {
        call: 'update_entry', args: { id: '${id}', expectedRevision: 1, patch: { status: 'sealed', unlockAt: T0 + DAY } },
        ok: { revision: 2, status: 'sealed', sealed: true, occurredAt: T0 + DAY, occurredPrecision: 'day', title: 'dear me' },
      },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 2, patch: { starred: true } }, ok: { revision: 3, starred: true } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { title: 'x', meta: {} } }, error: { code: 'SEALED', message: "a sealed letter can't change: title, meta" } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { unlockAt: null } }, error: { code: 'SEALED', message: "a sealed letter can't change: unlockAt" } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { tags: ['a'] } }, error: { code: 'SEALED', message: "tags can't change until the letter is unsealed" } },
      { setNow: T0 + DAY },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 3, patch: { tags: ['a'] } }, ok: { revision: 4, tags: ['a'], sealed: false } },
      { call: 'update_entry', args: { id: '${id}', expectedRevision: 4, patch: { status: 'draft' } }, error: { code: 'SEALED', message: "a sealed letter can't change: status" } },
    ],
  },

  // ---- list_entries ----------------------------------------------------------------------------------------------
  {
    name: 'list_entries pages by cursor in both orders',
    steps: [
      create({ kind: 'thought', title: 'a', occurredAt: T0 - 3000 }),
      create({ kind: 'thought', title: 'b', occurredAt: T0 - 2000 }),
      create({ kind: 'thought', title: 'c', occurredAt: T0 - 2000 }),
      create({ kind: 'thought', title: 'd', occurredAt: T0 - 1000 }),
      { call: 'list_entries', args: {}, ok: titles('d', 'c', 'b', 'a') },
      { call: 'list_entries', args: { query: null }, ok: titles('d', 'c', 'b', 'a') },
      { call: 'list_entries', args: { query: { limit: 2 } }, save: { next: 'nextCursor' }, ok: { items: [{ title: 'd' }, { title: 'c' }], nextCursor: { $re: `^d\\.${T0 - 2000}\\.\\d+$` } } },
      { call: 'list_entries', args: { query: { limit: 2, cursor: '${next}' } }, ok: { items: [{ title: 'b' }, { title: 'a' }], nextCursor: null } },
      { call: 'list_entries', args: { query: { limit: 2, cursor: '${next}', order: 'asc' } }, error: invalid('bad cursor for this query') },
      { call: 'list_entries', args: { query: { order: 'asc', limit: 3 } }, save: { up: 'nextCursor' }, ok: { items: [{ title: 'a' }, { title: 'b' }, { title: 'c' }], nextCursor: { $re: '^a\\.' } } },
      { call: 'list_entries', args: { query: { order: 'asc', cursor: '${up}' } }, ok: titles('d') },
      { call: 'list_entries', args: { query: { cursor: '' } }, ok: { items: { $len: 4 } } },
      { call: 'list_entries', args: { query: { limit: 4 } }, ok: { nextCursor: null } },
      { call: 'list_entries', args: { query: { cursor: 'd.1' } }, error: invalid('bad cursor for this query') },
      { call: 'list_entries', args: { query: { cursor: 'd..5' } }, error: invalid('bad cursor for this query') },
      { call: 'list_entries', args: { query: { cursor: 'd.1.+5' } }, error: invalid('bad cursor for this query') },
      { call: 'list_entries', args: { query: { cursor: 'd.1.5.6' } }, error: invalid('bad cursor for this query') },
      { call: 'list_entries', args: { query: { cursor: 'd.-5.0' } }, ok: { items: [] } },
      { call: 'list_entries', args: { query: { limit: 0 } }, error: invalid('limit must be an integer 1..200') },
      { call: 'list_entries', args: { query: { limit: 201 } }, error: invalid('limit must be an integer 1..200') },
      { call: 'list_entries', args: { query: { limit: 2.5 } }, error: invalid('limit must be an integer 1..200') },
      { call: 'list_entries', args: { query: { limit: '5' } }, error: invalid('limit must be an integer 1..200') },
      { call: 'list_entries', args: { query: { limit: 200, order: 'up' } }, error: invalid('bad order: up') },
      { call: 'list_entries', args: { query: { limit: 0, order: 'up' } }, error: invalid('limit must be an integer 1..200') },
      { call: 'list_entries', args: { query: { dimension: 'Past' } }, error: invalid('bad dimension: Past') },
      { call: 'list_entries', args: { query: { localDate: '2024-1-05' } }, error: invalid('bad local date: 2024-1-05') },
      { call: 'list_entries', args: { query: { kind: ['thought'] } }, error: invalidJson },
      { call: 'list_entries', args: { query: { from: 'yesterday' } }, error: invalidJson },
    ],
  },
  {
    name: 'list_entries filters',
    steps: [
      create({ kind: 'dream', title: 'dream', occurredAt: T0 - 5000, starred: true, tags: ['Sea'] }, 'dream'),
      create({ kind: 'goal', title: 'goal', occurredAt: T0 - 4000, parentId: '${dream}', status: 'paused', tags: [' sea', 'boat'] }),
      create({ kind: 'memory', title: 'memory', occurredAt: T0 - 3000, tags: ['boat'] }, 'memory'),
      create({ kind: 'thought', title: 'thought', occurredAt: T0 - 2000 }),
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-02-01', tzOffsetMinutes: 0 } }, ok: {} },
      { call: 'list_entries', args: { query: { dimension: 'future' } }, ok: titles('goal', 'dream') },
      { call: 'list_entries', args: { query: { kinds: ['memory', 'thought', 'nope'] } }, ok: titles('thought', 'memory') },
      { call: 'list_entries', args: { query: { kinds: [], tags: [] } }, ok: { items: { $len: 5 } } },
      { call: 'list_entries', args: { query: { tags: ['  SEA '] } }, ok: titles('goal', 'dream') },
      { call: 'list_entries', args: { query: { tags: ['sea', 'Boat'] } }, ok: titles('goal') },
      { call: 'list_entries', args: { query: { status: ['paused', 'done'] } }, ok: titles('goal') },
      { call: 'list_entries', args: { query: { starred: true } }, ok: titles('dream') },
      { call: 'list_entries', args: { query: { starred: false, dimension: 'future' } }, ok: titles('goal') },
      { call: 'list_entries', args: { query: { parentId: '${dream}' } }, ok: titles('goal') },
      { call: 'list_entries', args: { query: { parentId: null, dimension: 'future' } }, ok: titles('dream') },
      { call: 'list_entries', args: { query: { from: T0 - 4000, to: T0 - 3000 } }, ok: titles('memory', 'goal') },
      { call: 'list_entries', args: { query: { localDate: '2026-02-01' } }, ok: { items: [{ kind: 'journal' }] } },
      { call: 'delete_entry', args: { id: '${memory}' }, ok: null },
      { call: 'list_entries', args: { query: { deleted: true } }, ok: { items: [{ title: 'memory', deletedAt: T0 }], nextCursor: null } },
      { call: 'list_entries', args: { query: { tags: ['boat'] } }, ok: titles('goal') },
    ],
  },

  // ---- trash ---------------------------------------------------------------------------------------------------------
  {
    name: 'delete, restore and purge',
    steps: [
      create({ kind: 'thought', title: 't' }, 'id'),
      { call: 'delete_entry', args: { id: MISSING }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'purge_entry', args: { id: '${id}' }, error: { code: 'CONFLICT', message: 'only trashed entries can be purged' } },
      { call: 'count_trash', args: {}, ok: 0 },
      { call: 'delete_entry', args: { id: '${id}' }, ok: null },
      { call: 'delete_entry', args: { id: '${id}' }, ok: null },
      { call: 'count_trash', args: {}, ok: 1 },
      { call: 'get_entry', args: { id: '${id}' }, ok: { deletedAt: T0, revision: 1, updatedAt: T0 + 1 } },
      { call: 'list_entries', args: {}, ok: { items: [] } },
      { call: 'restore_entry', args: { id: '${id}' }, ok: { $shape: 'Entry', deletedAt: null, revision: 1 } },
      { call: 'restore_entry', args: { id: '${id}' }, ok: { deletedAt: null } },
      { call: 'restore_entry', args: { id: MISSING }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'delete_entry', args: { id: '${id}' }, ok: null },
      { call: 'purge_entry', args: { id: '${id}' }, ok: null },
      { call: 'count_trash', args: {}, ok: 0 },
      { call: 'get_entry', args: { id: '${id}' }, error: { code: 'NOT_FOUND', message: 'entry ${id}' } },
      { call: 'purge_entry', args: { id: '${id}' }, error: { code: 'NOT_FOUND', message: 'entry ${id}' } },
      { call: 'purge_entry', args: {}, error: bridge('id', 'purge_entry') },
    ],
  },
  {
    name: 'the trash empties itself after 30 days, before the next command',
    steps: [
      create({ kind: 'goal', title: 'g' }, 'goal'),
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'step' } }, ok: {} },
      create({ kind: 'thought', title: 'keep' }, 'keep'),
      { call: 'delete_entry', args: { id: '${goal}' }, ok: null },
      { setNow: T0 + 30 * DAY - 1 },
      { call: 'get_entry', args: { id: '${goal}' }, ok: { deletedAt: T0, steps: [{ title: 'step' }] } },
      { setNow: T0 + 30 * DAY },
      { call: 'get_entry', args: { id: '${goal}' }, error: { code: 'NOT_FOUND', message: 'entry ${goal}' } },
      { call: 'list_entries', args: { query: { deleted: true } }, ok: { items: [] } },
      { call: 'get_entry', args: { id: '${keep}' }, ok: { title: 'keep' } },
    ],
  },

  // ---- open_letter ---------------------------------------------------------------------------------------------------
  {
    name: 'open_letter opens a sealed letter once its time has come',
    steps: [
      create({ kind: 'letter', title: 'draft' }, 'draft'),
      create({ kind: 'letter', title: 'sealed', status: 'sealed', unlockAt: T0 + DAY }, 'letter'),
      { call: 'open_letter', args: { id: '${draft}' }, error: invalid('only a sealed letter can be opened') },
      { call: 'open_letter', args: { id: MISSING }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'open_letter', args: { id: '${letter}' }, error: { code: 'SEALED', message: `letter is sealed until ${T0 + DAY}` } },
      { setNow: T0 + DAY - 1 },
      { call: 'open_letter', args: { id: '${letter}' }, error: { code: 'SEALED', message: `letter is sealed until ${T0 + DAY}` } },
      { setNow: T0 + DAY },
      { call: 'open_letter', args: { id: '${letter}' }, ok: { $shape: 'Entry', openedAt: T0 + DAY, sealed: false, revision: 1, status: 'sealed' } },
      { advance: 5000 },
      { call: 'open_letter', args: { id: '${letter}' }, ok: { openedAt: T0 + DAY } },
      { call: 'get_or_create_journal', args: { input: { localDate: '2026-03-02', tzOffsetMinutes: 0 } }, save: { page: 'id' }, ok: {} },
      { call: 'open_letter', args: { id: '${page}' }, error: invalid('only a sealed letter can be opened') },
    ],
  },

  // ---- timeline ------------------------------------------------------------------------------------------------------
  {
    name: 'get_timeline_buckets counts live entries per local year or month',
    steps: [
      { call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 0 } }, ok: [] },
      create({ kind: 'memory', occurredAt: Date.UTC(2023, 11, 31, 16) }),
      create({ kind: 'thought', occurredAt: Date.UTC(2024, 0, 5) }),
      create({ kind: 'moment', occurredAt: Date.UTC(2024, 0, 6) }),
      create({ kind: 'letter', status: 'sealed', unlockAt: T0 + YEAR }),
      create({ kind: 'thought', occurredAt: Date.UTC(2024, 0, 7) }, 'gone'),
      { call: 'delete_entry', args: { id: '${gone}' }, ok: null },
      {
        call: 'get_timeline_buckets', args: { query: { granularity: 'month', tzOffsetMinutes: 480 } },
        ok: [
          { $shape: 'TimelineBucket', key: '2024-01', start: Date.UTC(2023, 11, 31, 16), counts: { past: 1, present: 2, future: 0 } },
          { key: '2027-03', start: Date.UTC(2027, 1, 28, 16), counts: { past: 0, present: 0, future: 1 } },
        ],
      },
      {
        call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 0, dimension: 'past' } },
        ok: [{ key: '2023', start: Date.UTC(2023, 0, 1), counts: { past: 1, present: 0, future: 0 } }],
      },
      {
        call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 0, from: Date.UTC(2024, 0, 1), to: Date.UTC(2024, 0, 5), dimension: null } },
        ok: [{ key: '2024', start: Date.UTC(2024, 0, 1), counts: { past: 0, present: 1, future: 0 } }],
      },
      { call: 'get_timeline_buckets', args: { query: ['year', 'nowhere', null, null, 0] }, ok: [] },
      { call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 0, from: 10, to: 5 } }, ok: [] },
      { call: 'get_timeline_buckets', args: { query: { granularity: 'Year', tzOffsetMinutes: 0 } }, error: invalid('granularity must be year or month, got Year') },
      { call: 'get_timeline_buckets', args: { query: { granularity: 'week', tzOffsetMinutes: 900 } }, error: invalid('granularity must be year or month, got week') },
      { call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 841 } }, error: invalid('tzOffsetMinutes must be an integer in [-840, 840]') },
      { call: 'get_timeline_buckets', args: { query: { granularity: 'year', tzOffsetMinutes: 0, limit: 5 } }, error: invalidJson },
      { call: 'get_timeline_buckets', args: { query: { tzOffsetMinutes: 0 } }, error: invalidJson },
      { call: 'get_timeline_buckets', args: {}, error: bridge('query', 'get_timeline_buckets') },
    ],
  },

  // ---- settings, app info, appearance ------------------------------------------------------------------------------
  {
    name: 'settings store JSON values by key',
    steps: [
      { call: 'get_settings', args: {}, ok: {} },
      { call: 'set_setting', args: { key: 'theme', value: 'light' }, ok: null },
      { call: 'set_setting', args: { key: 'onboardingDone', value: true }, ok: null },
      { call: 'set_setting', args: { key: '  padded', value: { b: [1, 2], a: null } }, ok: null },
      { call: 'set_setting', args: { key: 'k'.repeat(128), value: null }, ok: null },
      { call: 'set_setting', args: { key: 'theme', value: 'dark' }, ok: null },
      { call: 'get_settings', args: {}, ok: { theme: 'dark', onboardingDone: true, '  padded': { a: null, b: [1, 2] }, ['k'.repeat(128)]: null } },
      { call: 'set_setting', args: { key: 'k'.repeat(129), value: 1 }, error: invalid('bad settings key') },
      { call: 'set_setting', args: { key: '\u3000 \t', value: 1 }, error: invalid('bad settings key') },
      { call: 'set_setting', args: { key: '', value: 1 }, error: invalid('bad settings key') },
      { call: 'set_setting', args: { key: 'tarnwick.windows.cloudProjection.v1', value: [] }, error: invalid('bad settings key') },
      { call: 'set_setting', args: { key: 'Tarnwick.windows.cloudProjection.v1', value: [] }, ok: null },
      { call: 'set_setting', args: { key: 'theme' }, error: bridge('value', 'set_setting') },
      { call: 'set_setting', args: { value: 1 }, error: bridge('key', 'set_setting') },
    ],
  },
  {
    name: 'get_app_info describes the program',
    steps: [
      {
        call: 'get_app_info', args: {},
        ok: { $shape: 'AppInfo', contractVersion: '1.6.0', osVersion: '<string>' },
        mock: {
          reason: 'the imitation reports its own version 0.1.0, schema 3, the runtime "mock" and where it keeps the journal',
          ok: { $shape: 'AppInfo', appVersion: '0.1.0', contractVersion: '1.6.0', schemaVersion: 3, dataDir: '(memory only)', runtime: 'mock', persistent: false, deviceId: { $absent: true } },
        },
        desktop: {
          reason: 'the desktop program reports its package version, schema 14, its data directory and the device id of its cloud state',
          ok: { $shape: 'AppInfo', appVersion: '0.2.0', contractVersion: '1.6.0', schemaVersion: 18, dataDir: '${dataDir}', runtime: { $re: '^(?!mock$)' }, persistent: true },
        },
      },
    ],
  },
  {
    name: 'get_appearance reads the system look',
    steps: [
      {
        call: 'get_appearance', args: {},
        ok: { $shape: 'Appearance', material: 'none', batterySaver: false, systemTheme: { $re: '^(dark|light)$' } },
      },
    ],
  },

  // ---- tags ----------------------------------------------------------------------------------------------------------
  {
    name: 'list_tags counts visible live entries, most used first',
    steps: [
      create({ kind: 'thought', tags: ['Work', 'home'] }),
      create({ kind: 'thought', tags: ['work', 'home', 'Alpha'] }),
      create({ kind: 'thought', tags: ['Work', 'home'] }),
      create({ kind: 'thought', tags: ['only-trashed'] }, 'trashed'),
      { call: 'delete_entry', args: { id: '${trashed}' }, ok: null },
      { call: 'list_tags', args: {}, ok: [{ $shape: 'TagCount', name: 'Work', count: 3 }, { name: 'home', count: 3 }, { name: 'Alpha', count: 1 }] },
      { call: 'delete_tag', args: { name: 'only-trashed' }, ok: null },
      { call: 'restore_entry', args: { id: '${trashed}' }, ok: { tags: ['only-trashed'] } },
    ],
  },
  {
    name: 'rename_tag renames, merges and refuses',
    steps: [
      create({ kind: 'thought', title: 'one', tags: ['work'] }, 'one'),
      create({ kind: 'thought', title: 'two', tags: ['work', 'home'] }, 'two'),
      create({ kind: 'thought', title: 'three', tags: ['travel'] }, 'three'),
      { call: 'rename_tag', args: { from: 'work', to: 'home' }, ok: null },
      { call: 'get_entry', args: { id: '${one}' }, ok: { tags: ['home'] } },
      { call: 'get_entry', args: { id: '${two}' }, ok: { tags: ['home'] } },
      { call: 'rename_tag', args: { from: ' TRAVEL ', to: ' Travel ' }, ok: null },
      { call: 'get_entry', args: { id: '${three}' }, ok: { tags: ['Travel'] } },
      { call: 'rename_tag', args: { from: 'Travel', to: 'trips' }, ok: null },
      { call: 'list_tags', args: {}, ok: [{ name: 'home', count: 2 }, { name: 'trips', count: 1 }] },
      { call: 'rename_tag', args: { from: 'home', to: '   ' }, error: invalid('empty tag name') },
      { call: 'rename_tag', args: { from: 'home', to: 'x'.repeat(41) }, error: invalid(`tag too long: ${'x'.repeat(41)}`) },
      { call: 'rename_tag', args: { from: ' nope ', to: 'x' }, error: { code: 'NOT_FOUND', message: 'tag  nope ' } },
      { call: 'delete_entry', args: { id: '${three}' }, ok: null },
      { call: 'rename_tag', args: { from: 'trips', to: 'x' }, error: { code: 'NOT_FOUND', message: 'tag trips' } },
      { call: 'rename_tag', args: { from: 'home' }, error: bridge('to', 'rename_tag') },
    ],
  },
  {
    name: 'delete_tag takes a tag off visible live entries',
    steps: [
      create({ kind: 'thought', title: 'one', tags: ['Tea', 'cake'] }, 'one'),
      create({ kind: 'letter', status: 'sealed', unlockAt: T0 + DAY, tags: ['tea'] }, 'letter'),
      { call: 'delete_tag', args: { name: ' TEA ' }, ok: null },
      { call: 'get_entry', args: { id: '${one}' }, ok: { tags: ['cake'], revision: 1 } },
      { call: 'delete_tag', args: { name: 'never-used' }, ok: null },
      { setNow: T0 + DAY },
      { call: 'get_entry', args: { id: '${letter}' }, ok: { tags: ['tea'] } },
      { call: 'list_tags', args: {}, ok: [{ name: 'cake', count: 1 }, { name: 'tea', count: 1 }] },
      { call: 'delete_tag', args: {}, error: bridge('name', 'delete_tag') },
    ],
  },

  // ---- search --------------------------------------------------------------------------------------------------------
  {
    name: 'search matches every term, scores the title three times and cuts snippets',
    steps: [
      create({ kind: 'thought', title: 'Apple pie', body: 'apple and apple', occurredAt: T0 - 1000 }, 'pie'),
      create({ kind: 'memory', title: 'Orchard', body: 'an apple tree', occurredAt: T0 - 2000, tags: ['fruit'] }),
      create({ kind: 'thought', title: 'Walk', body: 'tree', meta: { place: 'Apple Park' }, occurredAt: T0 - 500 }),
      {
        call: 'search', args: { query: { text: 'APPLE' } },
        ok: [
          { $shape: 'SearchHit', entry: { title: 'Apple pie' }, field: 'title', score: 5, snippet: [{ text: 'Apple', hit: true }, { text: ' pie', hit: false }] },
          { entry: { title: 'Walk' }, field: 'extra', score: 1, snippet: [{ text: 'Apple', hit: true }, { text: ' Park', hit: false }] },
          { entry: { title: 'Orchard' }, field: 'body', score: 1, snippet: [{ text: 'an ', hit: false }, { text: 'apple', hit: true }, { text: ' tree', hit: false }] },
        ],
      },
      { call: 'search', args: { query: { text: 'apple tree' } }, ok: [{ entry: { title: 'Walk' }, score: 2 }, { entry: { title: 'Orchard' }, score: 2 }] },
      { call: 'search', args: { query: { text: 'apple apple', limit: 1 } }, ok: [{ entry: { title: 'Apple pie' }, score: 10 }] },
      { call: 'search', args: { query: { text: 'fruit', dimension: 'past', kinds: ['memory'] } }, ok: [{ entry: { title: 'Orchard' }, field: 'extra' }] },
      { call: 'search', args: { query: { text: 'apple', from: T0 - 1500, to: T0 - 700 } }, ok: [{ entry: { title: 'Apple pie' } }] },
      { call: 'search', args: { query: { text: 'apple', dimension: 'future' } }, ok: [] },
      { call: 'search', args: { query: { text: '  \u3000 ', dimension: 'Past' } }, ok: [] },
      { call: 'search', args: { query: { text: 'apple', dimension: 'Past' } }, error: invalid('bad dimension: Past') },
      { call: 'search', args: { query: { text: '', limit: 0 } }, error: invalid('limit must be an integer 1..100') },
      { call: 'search', args: { query: { text: 'apple', limit: 101 } }, error: invalid('limit must be an integer 1..100') },
      { call: 'search', args: { query: { text: 'apple', limit: 100 } }, ok: { $len: 3 } },
      { call: 'search', args: { query: { limit: 5 } }, error: invalidJson },
      { call: 'search', args: { query: { text: 'x', order: 'asc' } }, error: invalidJson },
      { call: 'delete_entry', args: { id: '${pie}' }, ok: null },
      { call: 'search', args: { query: { text: 'pie' } }, ok: [] },
    ],
  },
  {
    name: 'search: short and Chinese terms, long snippets, equal scores',
    steps: [
      create({ kind: 'memory', title: '夏天的旅行', occurredAt: T0 - 3000 }),
      create({ kind: 'memory', title: '去旅行', occurredAt: T0 - 1000 }),
      create({ kind: 'thought', body: `${'x'.repeat(150)}needle${'y'.repeat(144)}`, occurredAt: T0 - 5000 }),
      create({ kind: 'thought', body: `${'z'.repeat(10)}Needle${'w'.repeat(34)}`, occurredAt: T0 - 6000 }),
      { call: 'search', args: { query: { text: '旅行' } }, ok: [{ entry: { title: '去旅行' }, score: 3 }, { entry: { title: '夏天的旅行' }, score: 3 }] },
      { call: 'search', args: { query: { text: '夏天的 旅' } }, ok: [{ entry: { title: '夏天的旅行' }, snippet: [{ text: '夏天的旅', hit: true }, { text: '行', hit: false }] }] },
      {
        call: 'search', args: { query: { text: 'needle' } },
        ok: [
          { field: 'body', snippet: [{ text: '…', hit: false }, { text: 'x'.repeat(24), hit: false }, { text: 'needle', hit: true }, { text: 'y'.repeat(66), hit: false }, { text: '…', hit: false }] },
          { field: 'body', snippet: [{ text: 'z'.repeat(10), hit: false }, { text: 'Needle', hit: true }, { text: 'w'.repeat(34), hit: false }] },
        ],
      },
      { call: 'search', args: { query: { text: 'q"t' } }, ok: [] },
    ],
  },
  {
    name: 'search never reveals the body of a letter before its unlock time',
    steps: [
      create({ kind: 'letter', title: 'sealed note', body: 'hidden treasure', status: 'sealed', unlockAt: T0 + DAY, tags: ['treasure'] }),
      { call: 'search', args: { query: { text: 'treasure' } }, ok: [] },
      { call: 'search', args: { query: { text: 'sealed' } }, ok: [{ entry: { sealed: true, excerpt: '', tags: [] }, field: 'title' }] },
      { setNow: T0 + DAY },
      { call: 'search', args: { query: { text: 'treasure' } }, ok: [{ entry: { sealed: false }, field: 'body', score: 2 }] },
    ],
  },

  // ---- plan steps ----------------------------------------------------------------------------------------------------
  {
    name: 'plan steps: add, update and delete raise the goal revision',
    steps: [
      create({ kind: 'goal', title: 'run' }, 'goal'),
      {
        call: 'add_plan_step', args: { input: { goalId: '${goal}', title: '  5 km  ', dueAt: T0 + DAY } }, save: { first: 'steps.0.id' },
        ok: {
          $shape: 'Entry', revision: 2, progress: { done: 0, total: 1 },
          steps: [{ $shape: 'PlanStep', id: '<uuid>', entryId: '${goal}', title: '5 km', dueAt: T0 + DAY, doneAt: null, position: 1, createdAt: T0, updatedAt: T0 }],
        },
      },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'b', position: 2.5, expectedRevision: 2, dueAt: null } }, ok: { revision: 3, steps: [{ position: 1 }, { position: 2.5 }] } },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'c', position: null } }, save: { third: 'steps.2.id' }, ok: { revision: 4, steps: [{}, {}, { title: 'c', position: 3.5 }] } },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'd', expectedRevision: 1 } }, error: { code: 'CONFLICT', message: 'goal revision is 4, expected 1' } },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: ' \t ' } }, error: invalid('empty step title') },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'x', expectedRevision: 4.5 } }, error: { code: 'INVALID_INPUT', message: { $re: '^json: .*expectedRevision must be a safe integer' } } },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}' } }, error: invalidJson },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'x', done: true } }, error: invalidJson },
      { call: 'add_plan_step', args: { input: { goalId: MISSING, title: 'x' } }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'update_plan_step', args: { id: '${first}', patch: { doneAt: T0 }, expectedRevision: 4 }, ok: { revision: 5, progress: { done: 1, total: 3 }, steps: [{ doneAt: T0, updatedAt: T0 + 1 }, {}, {}] } },
      { call: 'update_plan_step', args: { id: '${first}', patch: {}, expectedRevision: 5 }, ok: { revision: 5 } },
      { call: 'update_plan_step', args: { id: '${first}', patch: { title: ' renamed ', dueAt: null }, expectedRevision: null }, ok: { revision: 6, steps: [{ title: 'renamed', dueAt: null, doneAt: T0 }, {}, {}] } },
      { call: 'update_plan_step', args: { id: '${first}', patch: { doneAt: null, position: 10 } }, ok: { revision: 7, progress: { done: 0, total: 3 }, steps: [{ title: 'b' }, { title: 'c' }, { title: 'renamed', position: 10 }] } },
      { call: 'update_plan_step', args: { id: '${first}', patch: { title: '  ' } }, error: invalid('empty step title') },
      { call: 'update_plan_step', args: { id: '${first}', patch: { position: null } }, error: invalidJson },
      { call: 'update_plan_step', args: { id: '${first}', patch: { title: null } }, error: invalidJson },
      { call: 'update_plan_step', args: { id: '${first}', patch: {}, expectedRevision: 2 }, error: { code: 'CONFLICT', message: 'goal revision is 7, expected 2' } },
      { call: 'update_plan_step', args: { id: '${first}', patch: {}, expectedRevision: 7.5 }, error: invalid('expectedRevision must be a safe integer') },
      { call: 'update_plan_step', args: { id: MISSING, patch: {} }, error: { code: 'NOT_FOUND', message: `step ${MISSING}` } },
      { call: 'update_plan_step', args: { id: '${first}' }, error: bridge('patch', 'update_plan_step') },
      { call: 'delete_plan_step', args: { id: '${third}', expectedRevision: 7 }, ok: { revision: 8, steps: [{ title: 'b' }, { title: 'renamed' }] } },
      { call: 'delete_plan_step', args: { id: '${third}' }, error: { code: 'NOT_FOUND', message: 'step ${third}' } },
      { call: 'delete_plan_step', args: { id: '${first}', expectedRevision: 1 }, error: { code: 'CONFLICT', message: 'goal revision is 8, expected 1' } },
      { call: 'delete_plan_step', args: { id: '${first}', expectedRevision: 'x' }, error: invalid('expectedRevision must be a safe integer') },
    ],
  },
  {
    name: 'plan steps belong to live goals only',
    steps: [
      create({ kind: 'dream', title: 'd' }, 'dream'),
      create({ kind: 'goal', title: 'g' }, 'goal'),
      { call: 'add_plan_step', args: { input: { goalId: '${dream}', title: 'x' } }, error: invalid('plan steps belong to goals only') },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'x' } }, save: { step: 'steps.0.id' }, ok: {} },
      { call: 'delete_entry', args: { id: '${goal}' }, ok: null },
      { call: 'add_plan_step', args: { input: { goalId: '${goal}', title: 'y' } }, error: { code: 'TRASHED', message: 'entry ${goal} is in the trash' } },
      { call: 'update_plan_step', args: { id: '${step}', patch: { doneAt: T0 } }, error: { code: 'TRASHED', message: 'entry ${goal} is in the trash' } },
      { call: 'delete_plan_step', args: { id: '${step}' }, error: { code: 'TRASHED', message: 'entry ${goal} is in the trash' } },
    ],
  },

  // ---- attachments ---------------------------------------------------------------------------------------------------
  {
    name: 'add_attachment stores an image; update and delete it',
    steps: [
      create({ kind: 'thought', title: 'pic' }, 'entry'),
      {
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: '  photo.png ' } } },
        save: { att: 'id' },
        ok: {
          $shape: 'Attachment', id: '<uuid>', entryId: '${entry}', kind: 'image', originalName: 'photo.png', mime: 'image/png',
          sizeBytes: PNG.length, caption: '', position: 1, createdAt: T0,
        },
        mock: { reason: 'the imitation reads no image sizes: width and height are null', ok: { width: null, height: null, originalName: 'photo.png', position: 1 } },
        desktop: { reason: 'the desktop program reads the pixel size of the image', ok: { width: 1, height: 1, originalName: 'photo.png', position: 1 } },
      },
      {
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: 'b.png' }, caption: 'two', clientRequestId: 'attach-0001' } },
        save: { second: 'id' }, ok: { caption: 'two', position: 2 },
      },
      {
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [1, 2, 3], fileName: 'c.png' }, clientRequestId: 'attach-0001' } },
        ok: { id: '${second}', caption: 'two' },
      },
      { call: 'get_entry', args: { id: '${entry}' }, ok: { attachmentCount: 2, coverImages: [{ id: '${att}' }, { id: '${second}' }], attachments: { $len: 2 }, revision: 1 } },
      { call: 'update_attachment', args: { id: '${att}', patch: { caption: 'first', position: 7.5 } }, ok: { $shape: 'Attachment', caption: 'first', position: 7.5 } },
      { call: 'update_attachment', args: { id: '${att}', patch: { caption: null } }, ok: { caption: 'first', position: 7.5 } },
      { call: 'update_attachment', args: { id: '${att}', patch: {} }, ok: { caption: 'first' } },
      { call: 'list_entries', args: {}, ok: { items: [{ attachmentCount: 2, coverImages: [{ id: '${second}' }, { id: '${att}' }] }] } },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: 'd.png' } } }, ok: { position: 8.5 } },
      { call: 'update_attachment', args: { id: '${att}', patch: { position: null } }, error: invalidJson },
      { call: 'update_attachment', args: { id: '${att}', patch: { position: '2' } }, error: invalidJson },
      { call: 'update_attachment', args: { id: '${att}', patch: { kind: 'image' } }, error: invalidJson },
      { call: 'update_attachment', args: { id: MISSING, patch: {} }, error: { code: 'NOT_FOUND', message: `attachment ${MISSING}` } },
      { call: 'delete_attachment', args: { id: '${att}' }, ok: null },
      { call: 'delete_attachment', args: { id: '${att}' }, error: { code: 'NOT_FOUND', message: 'attachment ${att}' } },
      { call: 'get_entry', args: { id: '${entry}' }, ok: { attachmentCount: 2, revision: 1 } },
    ],
  },
  {
    name: 'add_attachment refuses what is no image or may not change',
    steps: [
      create({ kind: 'thought' }, 'entry'),
      create({ kind: 'letter', title: 'l' }, 'letter'),
      { call: 'add_attachment', args: { input: { entryId: '${letter}', source: { type: 'bytes', bytes: PNG, fileName: 'l.png' } } }, save: { att: 'id' }, ok: {} },
      { call: 'update_entry', args: { id: '${letter}', expectedRevision: 1, patch: { status: 'sealed', unlockAt: T0 + DAY } }, ok: { attachments: [], attachmentCount: 0, coverImages: [] } },
      { call: 'add_attachment', args: { input: { entryId: '${letter}', source: { type: 'bytes', bytes: PNG, fileName: 'x.png' } } }, error: { code: 'SEALED', message: "a sealed letter's attachments can't change" } },
      { call: 'update_attachment', args: { id: '${att}', patch: { caption: 'x' } }, error: { code: 'SEALED', message: "a sealed letter's attachments can't change" } },
      { call: 'delete_attachment', args: { id: '${att}' }, error: { code: 'SEALED', message: "a sealed letter's attachments can't change" } },
      { setNow: T0 + DAY },
      { call: 'get_entry', args: { id: '${letter}' }, ok: { attachmentCount: 1 } },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [], fileName: 'e.png' } } }, error: invalid('empty file') },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [82, 73, 70, 70, 0, 0, 0, 0, 87, 69, 66], fileName: 'w.webp' } } }, error: invalid('not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)') },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [66, 77, ...Array(24).fill(0)], fileName: 'b.bmp' } } }, error: invalid('not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)') },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [66, 77, ...Array(25).fill(0)], fileName: 'b.bmp' } } }, ok: { mime: 'image/bmp' } },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [0xff, 0xd8, 0xff, 0xe0], fileName: 'j.jpg' } } }, ok: { mime: 'image/jpeg', width: null } },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: '  ' } } }, error: invalid('bytes need a fileName') },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' }, clientRequestId: 'short' } }, error: invalid('clientRequestId must be 8–128 chars') },
      { call: 'add_attachment', args: { input: { entryId: MISSING, source: { type: 'bytes', bytes: PNG, fileName: 'p.png' } } }, error: { code: 'NOT_FOUND', message: `entry ${MISSING}` } },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'file', path: '/x.png' } } }, error: invalidJson },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: [256], fileName: 'p.png' } } }, error: invalidJson },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' }, width: 1 } }, error: invalidJson },
      {
        call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'path', path: '${scratch}/missing.png' } } },
        error: { code: 'IO', message: { $re: '^io: ' } },
        mock: { reason: 'the imitation has no file system: it accepts only byte sources', error: { code: 'NOT_IMPLEMENTED', message: "the browser mock accepts only { type: 'bytes' }" } },
      },
      { call: 'delete_entry', args: { id: '${entry}' }, ok: null },
      { call: 'add_attachment', args: { input: { entryId: '${entry}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' } } }, error: { code: 'TRASHED', message: 'entry ${entry} is in the trash' } },
      { call: 'add_attachment', args: {}, error: bridge('input', 'add_attachment') },
    ],
  },

  // ---- backup and restore --------------------------------------------------------------------------------------------
  {
    name: 'export, inspect and restore a backup',
    steps: [
      create({ kind: 'thought', title: 'kept' }, 'kept'),
      { call: 'add_attachment', args: { input: { entryId: '${kept}', source: { type: 'bytes', bytes: PNG, fileName: 'p.png' } } }, save: { att: 'id' }, ok: {} },
      { call: 'set_setting', args: { key: 'theme', value: 'dark' }, ok: null },
      {
        call: 'export_backup', args: { path: '${scratch}/journal.tarnwick' }, save: { sha: 'manifestSha256' },
        ok: {
          $shape: 'BackupInspection', manifestSha256: { $re: '^[0-9a-f]{64}$' },
          manifest: {
            formatVersion: 1, contractVersion: '1.6.0', schemaVersion: 3, exportedAt: T0, entryCount: 1, attachmentCount: 1,
            files: { $len: 2, $has: [{ path: 'tarnwick.sqlite3' }, { path: 'attachments/${att}.png', sizeBytes: PNG.length, sha256: { $re: '^[0-9a-f]{64}$' } }] },
          },
        },
        mock: { reason: 'the imitation writes its own version 0.1.0 into the manifest', ok: { manifest: { appVersion: '0.1.0', entryCount: 1 } } },
        desktop: { reason: 'the desktop program writes its package version into the manifest', ok: { manifest: { appVersion: '0.2.0', entryCount: 1 } } },
      },
      { call: 'inspect_backup', args: { path: '${scratch}/journal.tarnwick' }, ok: { $shape: 'BackupInspection', manifestSha256: '${sha}', manifest: { entryCount: 1, attachmentCount: 1 } } },
      create({ kind: 'thought', title: 'later' }),
      { call: 'set_setting', args: { key: 'theme', value: 'light' }, ok: null },
      { call: 'restore_backup', args: { path: '${scratch}/journal.tarnwick', expectedManifestSha256: '0'.repeat(64) }, error: { code: 'CONFLICT', message: 'backup changed since inspection' } },
      { call: 'restore_backup', args: { path: '${scratch}/journal.tarnwick', expectedManifestSha256: 'A'.repeat(64) }, error: invalid('expectedManifestSha256 must be a lowercase SHA-256') },
      {
        call: 'restore_backup', args: { path: '${scratch}/journal.tarnwick', expectedManifestSha256: '${sha}' }, save: { safety: 'safetyBackupPath' },
        ok: {
          $shape: 'RestoreOutcome', restored: { manifestSha256: '${sha}' },
          safetyBackupPath: { $re: '/restore-snapshots/before-restore-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.tarnwick$' },
        },
        mock: { reason: 'the imitation reports its own schema version 3 for the restored journal', ok: { schemaVersion: 3 } },
        desktop: { reason: 'the desktop program migrates the restored journal to its schema 18', ok: { schemaVersion: 18 } },
      },
      { call: 'list_entries', args: {}, ok: { items: [{ title: 'kept', attachmentCount: 1 }] } },
      { call: 'get_settings', args: {}, ok: { theme: 'dark' } },
      { call: 'inspect_backup', args: { path: '${safety}' }, ok: { manifest: { entryCount: 2 } } },
    ],
  },
  {
    name: 'backup paths are checked',
    steps: [
      { call: 'export_backup', args: { path: 'journal.tarnwick' }, error: invalid('select an absolute .tarnwick file path') },
      { call: 'export_backup', args: { path: '${scratch}/journal.zip' }, error: invalid('select an absolute .tarnwick file path') },
      { call: 'export_backup', args: { path: '${scratch}/../journal.tarnwick' }, error: invalid('select an absolute .tarnwick file path') },
      { call: 'export_backup', args: { path: '${scratch}/a\u0001.tarnwick' }, error: invalid('select an absolute .tarnwick file path') },
      { call: 'export_backup', args: { path: '${dataDir}/inside.tarnwick' }, error: invalid('backup paths must be outside the app data directory') },
      { call: 'export_backup', args: { path: '${scratch}/UPPER.TARNWICK' }, ok: { $shape: 'BackupInspection' } },
      { call: 'export_backup', args: {}, error: invalidJson },
      { call: 'export_backup', args: { path: 7 }, error: invalidJson },
      { call: 'inspect_backup', args: { path: '${dataDir}/inside.tarnwick' }, error: invalid('backup paths must be outside the app data directory') },
      {
        call: 'inspect_backup', args: { path: '${scratch}/missing.tarnwick' },
        error: { code: 'IO', message: { $re: '^io: ' } },
        mock: { reason: 'the imitation keeps its archives in memory and names a missing one "backup file not found"', error: { code: 'IO', message: 'backup file not found' } },
      },
      { call: 'inspect_backup', args: {}, error: invalidJson },
      { call: 'restore_backup', args: { path: '${scratch}/missing.tarnwick' }, error: invalidJson },
      { call: 'restore_backup', args: { path: 'x.tarnwick', expectedManifestSha256: '0'.repeat(64) }, error: invalid('select an absolute .tarnwick file path') },
    ],
  },
  {
    name: 'set_data_directory',
    steps: [
      {
        call: 'set_data_directory', args: { path: 'relative/folder' },
        error: { code: 'INVALID_INPUT', message: { $re: 'relative/folder' } },
        mock: { reason: 'the imitation cannot move a data directory', error: { code: 'UNSUPPORTED', message: '数据目录迁移仅在桌面应用中可用。' } },
      },
      {
        call: 'set_data_directory', args: {},
        error: invalidJson,
        mock: { reason: 'the imitation cannot move a data directory', error: { code: 'UNSUPPORTED', message: '数据目录迁移仅在桌面应用中可用。' } },
      },
    ],
  },

  // ---- the cloud commands without a cloud ------------------------------------------------------------------------
  {
    name: 'get_cloud_status without a cloud',
    steps: [
      {
        call: 'get_cloud_status', args: {},
        ok: {
          $shape: 'CloudStatus', enabled: false, availability: 'unavailable', session: 'signedOut', phase: 'idle', profile: null,
          device: null, lastSyncedAt: null, pendingCount: 0, conflictCount: 0, blockedReason: 'CLOUD_UNAVAILABLE',
        },
        desktop: {
          reason: 'the desktop status comes from its cloud configuration and names its device (or, until the cloud client is built, NOT_IMPLEMENTED)',
          oneOf: [
            { ok: { $shape: 'CloudStatus', enabled: false, availability: 'unavailable', session: 'signedOut', phase: 'idle', blockedReason: 'CLOUD_UNAVAILABLE', pendingCount: 0, conflictCount: 0 } },
            { error: { code: 'NOT_IMPLEMENTED', message: '<string>' } },
          ],
        },
      },
    ],
  },
  {
    name: 'the account and sync commands answer that there is no cloud',
    steps: [
      cloudCase('set_cloud_enabled', { enabled: true }),
      { call: 'set_cloud_enabled', args: {}, error: bridge('enabled', 'set_cloud_enabled') },
      { call: 'set_cloud_enabled', args: { enabled: 'yes' }, error: { $re: '^invalid args `enabled` for command `set_cloud_enabled`: invalid type' } },
      { call: 'cloud_send_email_code', args: { email: 'a@example.com', intent: 'signup' }, error: 'invalid args `intent` for command `cloud_send_email_code`: unknown variant `signup`, expected `register` or `login`' },
      { call: 'cloud_verify_email_code', args: { email: 'a@example.com' }, error: bridge('code', 'cloud_verify_email_code') },
      { call: 'cloud_register_profile', args: { username: 'someone', password: 7 }, error: { $re: '^invalid args `password` for command `cloud_register_profile`: invalid type' } },
      cloudCase('cloud_send_email_code', { email: 'a@example.com', intent: 'login' }),
      cloudCase('cloud_verify_email_code', { email: 'a@example.com', code: '123456' }),
      cloudCase('cloud_refresh_profile', {}),
      cloudCase('cloud_check_username', { username: 'someone' }),
      cloudCase('cloud_register_profile', { username: 'someone', password: 'long-password-1' }),
      cloudCase('cloud_sign_in_with_identifier', { identifier: 'someone', password: 'long-password-1' }),
      {
        call: 'cloud_sign_out', args: {},
        ok: {
          $shape: 'CloudStatus', enabled: false, availability: 'unavailable', session: 'signedOut', phase: 'idle', profile: null,
          lastSyncedAt: null, pendingCount: 0, conflictCount: 0, blockedReason: 'CLOUD_UNAVAILABLE',
        },
        mock: { reason: 'the imitation has no cloud state and so no device', ok: { device: null } },
        desktop: {
          reason: 'the desktop sign-out forgets the local session whatever the configuration and answers its status, which names its device',
          ok: { device: { deviceId: '<uuid>', label: 'Linux', leaseUntil: null } },
        },
      },
      cloudCase('cloud_reconnect_device', {}),
      {
        call: 'cloud_sync_now', args: {}, error: CLOUD_OFF,
        desktop: { ...DESKTOP_CLOUD_OFF, error: { code: { $re: '^(CLOUD_UNAVAILABLE|CLOUD_PAUSED|NOT_IMPLEMENTED)$' }, message: '<string>' } },
      },
      cloudCase('cloud_list_conflicts', {}),
      cloudCase('cloud_conflict_detail', { conflictId: MISSING }),
      cloudCase('cloud_resolve_conflict', { conflictId: MISSING, action: 'useCloud' }),
      cloudCase('cloud_resolve_conflict', { conflictId: MISSING, action: { saveAsNew: null } }),
      { call: 'cloud_resolve_conflict', args: { conflictId: MISSING, action: 'merge' }, error: 'invalid args `action` for command `cloud_resolve_conflict`: unknown variant `merge`, expected one of `useCloud`, `editOnCloudBase`, `saveAsNew`' },
    ],
  },
];
