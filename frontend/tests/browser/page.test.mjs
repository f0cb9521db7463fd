// The built page in Debian's Chromium under the program's Content-Security-Policy.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { launch, readPolicy, requiredEnv, serveForeignImage, servePage, watchedPage } from "./harness.mjs";

const policy = readPolicy();
const dists = { desktop: requiredEnv("TW_FRONTEND_DESKTOP_DIST"), browser: requiredEnv("TW_FRONTEND_BROWSER_DIST") };

const FACES = [
  ['400 16px "TW Sans"', "Tarnwick"],
  ['400 16px "TW Sans"', " Āő"],
  ['400 16px "TW Sans SC"', "现在"],
  ['500 16px "TW Sans SC"', "现在"],
  ['600 16px "TW Sans SC"', "现在"],
];

let browser;
let attachments;
let foreign;

before(async () => {
  attachments = await serveForeignImage();
  foreign = await serveForeignImage();
  browser = await launch({ attachmentPort: attachments.port });
});

after(async () => {
  await browser?.close();
  await attachments?.close();
  await foreign?.close();
});

async function openPage(dist, path, { pages, initScript } = {}) {
  const server = await servePage(dist, policy.policy, pages);
  const watched = await watchedPage(browser.context);
  if (initScript) await watched.page.addInitScript(initScript);
  await watched.page.addInitScript(() => {
    requestAnimationFrame(() => {
      window.__twFirstFrameTheme = document.documentElement.getAttribute("data-theme");
    });
  });
  await watched.page.goto(server.origin + path);
  return { ...watched, server, done: async () => (await watched.page.close(), await server.close()) };
}

async function assertClean({ problems, violations }) {
  assert.deepEqual(await violations(), [], "no policy violation");
  assert.deepEqual(problems, [], "no console error");
}

for (const [variant, dist] of Object.entries(dists)) {
  test(`${variant} build: the first page shows under the policy, with its five fonts`, async () => {
    const opened = await openPage(dist, "/index.html");
    const { page, server } = opened;
    await page.getByRole("heading", { level: 1, name: "现在" }).waitFor();
    assert.equal(new URL(page.url()).hash, "#/present");
    const root = await page.evaluate(() => ({
      runtime: document.documentElement.getAttribute("data-runtime"),
      material: document.documentElement.getAttribute("data-material"),
      noGlass: document.documentElement.classList.contains("no-glass"),
    }));
    assert.deepEqual(root, { runtime: "browser", material: "none", noGlass: false });

    const loaded = await page.evaluate(async (faces) => {
      for (const [font, text] of faces) await document.fonts.load(font, text);
      return [...document.fonts]
        .filter((f) => f.status === "loaded")
        .map((f) => `${f.family.replaceAll('"', "")} ${f.weight}`)
        .sort();
    }, FACES);
    assert.deepEqual(loaded, ["TW Sans 100 900", "TW Sans 100 900", "TW Sans SC 100 449", "TW Sans SC 450 549", "TW Sans SC 550 900"]);
    assert.equal(server.requests.filter((p) => p.endsWith(".woff2")).length, 5);

    const mockRequested = server.requests.some((p) => /^\/assets\/mock-/.test(p));
    assert.equal(mockRequested, variant === "browser", "only the browser build loads the imitation");
    await assertClean(opened);
    await opened.done();
  });
}

test("the desktop build holds the page, its assets and no browser imitation", () => {
  const files = readdirSync(dists.desktop, { recursive: true }).map(String).sort();
  assert.ok(files.includes("index.html"));
  for (const file of files.filter((f) => f !== "index.html" && f !== "assets")) {
    assert.match(file, /^assets\/[A-Za-z0-9_][A-Za-z0-9_.-]*-[A-Za-z0-9_-]{8}\.(js|css|woff2)$/);
    assert.doesNotMatch(file, /^assets\/mock-/);
  }
  const fonts = files.filter((f) => f.endsWith(".woff2"));
  assert.equal(fonts.filter((f) => f.startsWith("assets/inter-")).length, 2);
  // The Chinese faces come as the same slices in each weight, the common one first.
  const slices = (weight) => fonts.map((f) => f.match(new RegExp(`^assets/noto-sans-sc-${weight}-(s\\d+)-`))?.[1]).filter(Boolean).sort();
  assert.ok(slices(400).length > 2 && slices(400)[0] === "s00", `slices: ${slices(400)}`);
  assert.deepEqual(slices(500), slices(400));
  assert.deepEqual(slices(600), slices(400));
  assert.equal(fonts.length, 2 + 3 * slices(400).length);
});

describe("first paint", () => {
  const saveLight = () => localStorage.setItem("tw.appearance", JSON.stringify({ theme: "light" }));
  const cases = [
    ["the fragment's theme beats the saved one", "/index.html#/present?theme=dark", "dark"],
    ["the query's theme beats the saved one", "/index.html?theme=dark#/present", "dark"],
    ["the saved theme applies without one in the address", "/index.html#/present", "light"],
    ["an address theme that is neither light nor dark sets nothing", "/index.html#/present?theme=system", null],
  ];
  for (const [name, path, expected] of cases) {
    test(name, async () => {
      const opened = await openPage(dists.desktop, path, { initScript: saveLight });
      const { page } = opened;
      await page.getByRole("heading", { level: 1 }).waitFor();
      const seen = await page.evaluate(() => ({
        theme: document.documentElement.getAttribute("data-theme"),
        firstFrame: window.__twFirstFrameTheme,
        saved: localStorage.getItem("tw.appearance"),
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.equal(seen.theme, expected);
      assert.equal(seen.firstFrame, expected, "the theme is set before the first frame");
      assert.equal(seen.saved, JSON.stringify({ theme: "light" }), "the address does not overwrite the saved theme");
      if (expected === "dark") assert.equal(seen.background, "rgb(28, 28, 30)");
      if (expected === "light") assert.equal(seen.background, "rgb(245, 245, 247)");
      await assertClean(opened);
      await opened.done();
    });
  }

  test("an engine without backdrop filtering gets no-glass", async () => {
    const noBackdrop = () => {
      const supports = CSS.supports.bind(CSS);
      CSS.supports = (...args) => (String(args[0]).includes("backdrop-filter") ? false : supports(...args));
    };
    const opened = await openPage(dists.desktop, "/index.html", { initScript: noBackdrop });
    const noGlass = await opened.page.evaluate(() => document.documentElement.classList.contains("no-glass"));
    assert.equal(noGlass, true);
    await assertClean(opened);
    await opened.done();
  });

  test("a changed inline script without a changed hash is blocked", async () => {
    const tamper = (html) => {
      const changed = html.replace("var root = document.documentElement;", 'var root = document.documentElement; root.setAttribute("data-tampered", "1");');
      if (changed === html) throw new Error("the first-paint script changed: update this test's tamper point");
      return changed;
    };
    const opened = await openPage(dists.desktop, "/tampered.html#/present?theme=dark", { pages: { "/tampered.html": tamper } });
    const { page, violations } = opened;
    const seen = await page.evaluate(() => ({
      tampered: document.documentElement.getAttribute("data-tampered"),
      firstFrame: window.__twFirstFrameTheme ?? null,
    }));
    // The address theme reaches the page later through the shell; the first frame shows the script never ran.
    assert.deepEqual(seen, { tampered: null, firstFrame: null });
    const found = await violations();
    assert.equal(found.length, 1);
    assert.match(found[0].directive, /^script-src/);
    assert.equal(found[0].blocked, "inline");
    await opened.done();
  });
});

test("images: the attachment address loads, a foreign host is refused before any request", async () => {
  const opened = await openPage(dists.desktop, "/index.html");
  const { page, violations } = opened;
  const load = (src) =>
    page.evaluate(
      (source) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => resolve("refused");
          img.src = source;
          document.body.append(img);
        }),
      src,
    );
  assert.equal(await load("http://tw-attachment.localhost/0190a1b2-0000-7000-8000-000000000001"), "loaded 1x1");
  assert.deepEqual(attachments.requests, ["/0190a1b2-0000-7000-8000-000000000001"]);
  assert.deepEqual(await violations(), []);

  const foreignUrl = `http://127.0.0.1:${foreign.port}/tracker.png`;
  assert.equal(await load(foreignUrl), "refused");
  const found = await violations();
  assert.equal(found.length, 1);
  assert.equal(found[0].directive, "img-src");
  assert.equal(found[0].blocked, foreignUrl);
  assert.deepEqual(foreign.requests, []);
  await opened.done();
});
