// The Chinese faces as slices (scripts/cjk_slices.py): made once for each new set of inputs, kept under
// node_modules/.cache and offered to the style sheets as "@fonts/cjk-slices/faces.css".
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u{20000}-\u{3ffff}]/gu;
const SOURCE_SUFFIXES = [".ts", ".tsx", ".css", ".html", ".json"];
const FONT_PACKAGE = path.join("node_modules", "@openfonts", "noto-sans-sc_all");

/** Every Han character the front end's own sources contain, sorted, each once. */
export function ownHanCharacters(folder: string): string {
  const found = new Set<string>();
  const walk = (dir: string) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (SOURCE_SUFFIXES.some((suffix) => entry.name.endsWith(suffix))) {
        for (const match of fs.readFileSync(full, "utf8").matchAll(HAN)) found.add(match[0]);
      }
    }
  };
  walk(folder);
  return [...found].sort((a, b) => a.codePointAt(0)! - b.codePointAt(0)!).join("");
}

/** The folder of the slices for the current inputs, made first when it is missing. */
export function cjkSlicesFolder(root: string): string {
  const script = path.join(root, "scripts", "cjk_slices.py");
  const own = ownHanCharacters(path.join(root, "src"));
  const key = createHash("sha256")
    .update(fs.readFileSync(script))
    .update(fs.readFileSync(path.join(root, FONT_PACKAGE, "package.json")))
    .update(own)
    .digest("hex")
    .slice(0, 16);
  const cache = path.join(root, "node_modules", ".cache", "tw-cjk-slices");
  const folder = path.join(cache, key);
  if (fs.existsSync(path.join(folder, "faces.css"))) return folder;
  const scratch = `${folder}.part-${process.pid}`;
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  fs.writeFileSync(path.join(scratch, "own.txt"), own);
  // Debian's interpreter: it is the one with fontTools (scripts/install-deps.sh).
  const python = process.env.TW_PYTHON ?? "/usr/bin/python3";
  execFileSync(python, [script, path.join(root, FONT_PACKAGE, "files"), path.join(scratch, "own.txt"), scratch], {
    stdio: "inherit",
  });
  fs.rmSync(path.join(scratch, "own.txt"));
  // Slices of older inputs go; a folder another build finished meanwhile is as good as ours.
  for (const old of fs.readdirSync(cache)) {
    if (old !== path.basename(scratch) && !old.includes(".part-")) fs.rmSync(path.join(cache, old), { recursive: true });
  }
  try {
    fs.renameSync(scratch, folder);
  } catch {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  return folder;
}
