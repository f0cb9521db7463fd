// What the Chromium tests share: the built page served under the program's policy, and Debian's Chromium
// driven by playwright-core with a fresh profile per run.
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through CTest, or set it to the built file`);
  return value;
}

/** The header the program sends with /index.html, as the asset generator computed it. */
export function readPolicy() {
  const file = JSON.parse(readFileSync(requiredEnv("TW_FRONTEND_POLICY_JSON"), "utf8"));
  if (typeof file.policy !== "string" || !file.policy.includes("script-src")) {
    throw new Error("the policy file holds no policy with script sources");
  }
  return file;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

export const PNG_1PX = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c63f8cfc0f01f0005000201a5b2c66e0000000049454e44ae426082",
  "hex",
);

/**
 * Serves a built front end on loopback the way the program serves its assets: exact paths only, a content type,
 * nosniff, and the policy on HTML. `pages` adds HTML pages made from index.html (path -> transform of its text),
 * served under the same policy.
 */
export async function servePage(dist, policy, pages = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    requests.push(path);
    const send = (status, type, body, headers = {}) => {
      res.writeHead(status, { "Content-Type": type, "X-Content-Type-Options": "nosniff", ...headers });
      res.end(body);
    };
    const csp = { "Content-Security-Policy": policy };
    if (pages[path]) {
      return send(200, TYPES[".html"], pages[path](readFileSync(join(dist, "index.html"), "utf8")), csp);
    }
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist + sep) || !(path === "/index.html" || path.startsWith("/assets/"))) {
      return send(404, "text/plain", "");
    }
    let ok = false;
    try {
      ok = statSync(file).isFile();
    } catch {}
    if (!ok) return send(404, "text/plain", "");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    return send(200, type, readFileSync(file), type.startsWith("text/html") ? csp : {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, port, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * One page server for the whole suite that calls this: its `before` hook starts `servePage(dist, policy, pages)` and
 * makes the screenshot folder `shots` when one is given, its `after` hook closes the server. Answers the server's
 * `origin`, `port` and `requests`, read from the running server, so tests use it like `servePage`'s answer.
 */
export function servePageForSuite(dist, policy, { pages, shots } = {}) {
  let server = null;
  before(async () => {
    server = await servePage(dist, policy, pages);
    if (shots) mkdirSync(shots, { recursive: true });
  });
  after(async () => server?.close());
  const running = () => {
    if (!server) throw new Error("the suite's page server runs only between its before and after hooks");
    return server;
  };
  return {
    get origin() {
      return running().origin;
    },
    get port() {
      return running().port;
    },
    get requests() {
      return running().requests;
    },
  };
}

/** A host the policy does not name, counting what reaches it. */
export async function serveForeignImage() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png" });
    res.end(PNG_1PX);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { port, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Starts Chromium with a fresh profile. `attachmentPort` routes http://tw-attachment.localhost (port 80, as the
 * policy names it) to a loopback server of the test; `contextOptions` go to the browser context (timezoneId, …).
 */
export async function launch({ attachmentPort, contextOptions = {} } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tw-chromium-"));
  const args = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (attachmentPort) args.push(`--host-resolver-rules=MAP tw-attachment.localhost:80 127.0.0.1:${attachmentPort}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    ...contextOptions,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens a page that records every policy violation and console error; `check()` fails the test on any.
 */
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    window.__twViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__twViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  const violations = () => page.evaluate(() => window.__twViolations ?? []);
  return { page, problems, violations };
}

/** Closes the first-start guide that the shell opens over every page of a fresh journal. */
export async function skipOnboarding(page) {
  await page.waitForFunction(() => window.__TW_MOCK__ !== undefined);
  const done = await page.evaluate(() => window.__TW_MOCK__.call("get_settings", {}).then((s) => s?.onboardingDone === true));
  if (done) return;
  const dialog = page.getByRole("dialog", { name: "欢迎来到 Tarnwick" });
  await dialog.getByRole("button", { name: "跳过引导" }).click();
  await dialog.waitFor({ state: "detached" });
}

/**
 * An init script: records every command the imitation answers in `window.__calls`; when
 * `window.__fail(command, args, n)` (n counts that command's calls) answers true the call fails with IO, and when it
 * answers an error object the call fails with that error.
 */
export function recordCalls() {
  window.__calls = [];
  window.__fail = null;
  let mock;
  Object.defineProperty(window, "__TW_MOCK__", {
    configurable: true,
    get: () => mock,
    set(value) {
      mock = value;
      value.hook((command, args) => {
        window.__calls.push([command, args]);
        const n = window.__calls.filter(([c]) => c === command).length;
        const failure = window.__fail?.(command, args, n);
        if (failure) throw failure === true ? { code: "IO", message: "disk full" } : failure;
      });
    },
  });
}

/**
 * A fresh Chromium (own profile, zh-CN) in `timezoneId` on `path` of the page server, its clock installed at `now`
 * when given (and the imitation's own clock set to it when `mockNow`), the first-start guide closed. Answers the
 * page, `call(command, args)` into the imitation, the console and page errors seen, the context and `close()`.
 * `initScripts` are [function, argument] pairs added before the page loads (recordCalls, a preset journal, …).
 */
export async function openMockedPage(
  server,
  { profile = "tw-page-", timezoneId, now, mockNow = false, colorScheme = "light", viewport, path, initScripts = [] },
) {
  const dir = mkdtempSync(join(tmpdir(), profile));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, timezoneId, locale: "zh-CN", colorScheme,
    ...(viewport ? { viewport } : {}),
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  for (const [script, arg] of initScripts) await page.addInitScript(script, arg);
  if (now !== undefined) await page.clock.install({ time: now });
  await page.goto(`${server.origin}${path}`);
  await page.waitForFunction(() => window.__TW_MOCK__ !== undefined);
  if (mockNow) await page.evaluate((t) => window.__TW_MOCK__.setNow(t), now);
  await skipOnboarding(page);
  const call = (command, args) => page.evaluate(([c, a]) => window.__TW_MOCK__.call(c, a), [command, args]);
  return {
    context, page, call, problems,
    close: async () => {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** With `recordCalls`: the arguments of every `command` the imitation answered so far. */
export function recordedCalls(page, command) {
  return page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), command);
}

/** With `recordCalls`: makes calls fail while `body` (of `command`, `args`, `n`) answers true or an error; null stops. */
export function failCallsWhen(page, body) {
  return page.evaluate((b) => (window.__fail = b ? new Function("command", "args", "n", b) : null), body);
}
