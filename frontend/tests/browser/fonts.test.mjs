// The embedded faces as a person sees them: the first paint draws every text in a face that is already loaded,
// a slice that arrives later draws nothing until it is there (never a fallback face first), and Chinese text of
// every weight the pages use is drawn by the embedded face of that weight, in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openMockedPage, readPolicy, requiredEnv, servePageForSuite } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
// The embedded face of each weight the pages use, by the name the face file carries.
const FACE_OF_WEIGHT = { 400: "NotoSansSC-Regular", 500: "NotoSansSC-Medium", 600: "NotoSansSC-SemiBold" };

const server = servePageForSuite(dist, readPolicy().policy);

// At every change of the document, before the frame that shows it is painted: each text that is new on the page,
// its font and whether the faces that draw it were loaded then. A character is drawn by the first family of the
// list with a face whose range holds it, so only those faces count.
function recordTextAtChanges() {
  window.__twTexts = [];
  const seen = new WeakSet();
  const inRange = (face, code) =>
    face.unicodeRange.split(",").some((part) => {
      const [low, high] = part.trim().slice(2).split("-").map((hex) => parseInt(hex, 16));
      return code >= low && code <= (high ?? low);
    });
  const ready = (style, text) =>
    [...text].every((char) => {
      const code = char.codePointAt(0);
      for (const family of style.fontFamily.split(",").map((f) => f.trim().replaceAll('"', ""))) {
        if (![...document.fonts].some((face) => face.family === family && inRange(face, code))) continue;
        return document.fonts.check(`${style.fontWeight} ${style.fontSize} "${family}"`, char);
      }
      return true;
    });
  const record = () => {
    if (!document.body) return;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.data.trim();
      if (!text || seen.has(node) || !node.parentElement) continue;
      seen.add(node);
      const style = getComputedStyle(node.parentElement);
      window.__twTexts.push({ text, font: style.font, loaded: ready(style, text) });
    }
  };
  new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
}

// A picture of the element's box as the page shows it now (Playwright's own screenshots wait for the fonts).
async function shoot(page, selector) {
  const box = await page.locator(selector).boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png", clip: { ...box, scale: 1 } });
  await cdp.detach();
  return data;
}

async function platformFace(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  await cdp.detach();
  return fonts.map((f) => ({ name: f.postScriptName || f.familyName, custom: f.isCustomFont }));
}

for (const colorScheme of ["light", "dark"]) {
  test(`${colorScheme}: the first paint draws every text in a loaded face, each weight in its embedded face`, async () => {
    const opened = await openMockedPage(server, {
      profile: "tw-fonts-", colorScheme, path: `/index.html#/present?theme=${colorScheme}`,
      initScripts: [[recordTextAtChanges]],
    });
    const { page } = opened;
    try {
      await page.getByRole("heading", { level: 1, name: "现在" }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      const texts = await page.evaluate(() => window.__twTexts);
      assert.ok(texts.length > 10, "the shell's text was seen as it came");
      assert.deepEqual(texts.filter((t) => !t.loaded), [], "no text of the page waited for a face");

      // One element of each weight whose own text is Chinese, as the pages draw them.
      const weights = await page.evaluate((wanted) => {
        const found = {};
        for (const element of document.querySelectorAll("#root *")) {
          const own = [...element.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join("");
          const weight = getComputedStyle(element).fontWeight;
          if (/[\u4e00-\u9fff]/.test(own) && wanted.includes(weight) && !found[weight]) {
            element.setAttribute("data-tw-weight-sample", weight);
            found[weight] = own.trim();
          }
        }
        return found;
      }, Object.keys(FACE_OF_WEIGHT));
      assert.deepEqual(Object.keys(weights).sort(), Object.keys(FACE_OF_WEIGHT), `every weight is used: ${JSON.stringify(weights)}`);
      for (const [weight, face] of Object.entries(FACE_OF_WEIGHT)) {
        const faces = await platformFace(page, `[data-tw-weight-sample="${weight}"]`);
        const chinese = faces.filter((f) => f.name.startsWith("NotoSansSC"));
        assert.deepEqual(chinese, [{ name: face, custom: true }], `weight ${weight} (${weights[weight]}): ${JSON.stringify(faces)}`);
        assert.ok(faces.every((f) => f.custom), `weight ${weight} draws nothing in a system face: ${JSON.stringify(faces)}`);
      }
      const shots = process.env.TW_SCREENSHOT_DIR;
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, `fonts-${colorScheme}.png`) });
      }
      const slices = server.requests.filter((p) => /noto-sans-sc-\d+-s\d+/.test(p));
      assert.ok(slices.every((p) => /-s00-/.test(p)), `the first page needs the common slices only: ${slices}`);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened.close();
    }
  });
}

test("a slice that arrives late draws nothing until it is there, then the embedded face", async () => {
  const opened = await openMockedPage(server, { profile: "tw-fonts-", path: "/index.html#/present" });
  const { page } = opened;
  try {
    await page.getByRole("heading", { level: 1, name: "现在" }).waitFor();
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let asked;
    const requested = new Promise((resolve) => {
      asked = resolve;
    });
    // Rare characters (the second level of GB 2312): their slice is not among the first screen's.
    await page.route(/noto-sans-sc-400-s(?!00|01)\d+-/, async (route) => {
      asked(route.request().url());
      await held;
      await route.continue();
    });
    await page.evaluate(() => {
      const probe = document.createElement("p");
      probe.id = "tw-rare";
      probe.style.cssText = "position:fixed;left:20px;top:20px;margin:0;font-size:48px;font-weight:400;z-index:9999";
      probe.textContent = "亍鼹";
      document.body.append(probe);
    });
    assert.match(await requested, /noto-sans-sc-400-s\d+-/);
    const blank = async () => {
      await page.evaluate(() => (document.getElementById("tw-rare").style.color = "transparent"));
      const shot = await shoot(page, "#tw-rare");
      await page.evaluate(() => (document.getElementById("tw-rare").style.color = ""));
      return shot;
    };
    const empty = await blank();
    assert.equal(await shoot(page, "#tw-rare"), empty, "nothing is drawn while the slice loads");

    release();
    await page.waitForFunction(() => document.fonts.check('400 48px "TW Sans SC"', "亍鼹"));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.notEqual(await shoot(page, "#tw-rare"), await blank(), "the characters are drawn once the slice is there");
    assert.deepEqual(await platformFace(page, "#tw-rare"), [{ name: "NotoSansSC-Regular", custom: true }]);
  } finally {
    await opened.close();
  }
});
