#!/usr/bin/python3
"""Cuts the embedded Chinese faces into slices that a page loads only when its text needs them.

Usage: cjk_slices.py <folder of the source faces> <file of the front end's own characters> <output folder>

A whole weight is over 4 MB of woff2 and 30,000 glyphs; decoding three of them before the first paint cost
seconds and tens of MiB in the web process. Each weight is cut into the same slices, by how often the characters
are written:
- "s00": the commonly used characters (the first level of GB 2312, 3,755), every character of the file of the
  front end's own characters (the Han characters its sources contain, so the program's own text never waits for
  a second slice), the CJK and fullwidth punctuation and the general punctuation;
- "s01": every other character of the face that is not Han (kana, symbols, letters of other scripts);
- then the second level of GB 2312 and every remaining Han character, in slices of about SLICE_SIZE characters.
The build (frontend/scripts/fontSlices.ts) runs this once for each new set of inputs. Each slice becomes one @font-face rule with its unicode-range in faces.css beside the files, so the browser
fetches a slice only when a character of the page falls into it. The glyphs and layout tables are kept as the
source has them, so a character looks the same whichever slice brings it.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys

from fontTools.ttLib import TTFont

FAMILY = "TW Sans SC"
# Each weight the pages use, with the range of requested weights it answers.
WEIGHTS = ((400, "100 449"), (500, "450 549"), (600, "550 900"))
SLICE_SIZE = 1500
# The build shares the machine: at most three tools at once.
WORKERS = 3
SOURCE_NAME = "noto-sans-sc-all-%d.woff2"


def is_han(code):
    return (0x3400 <= code <= 0x4DBF or 0x4E00 <= code <= 0x9FFF or 0xF900 <= code <= 0xFAFF
            or 0x20000 <= code <= 0x3FFFF)


def gb2312_level(level):
    """The characters of one level of GB 2312 (rows 16-55 are the first, 56-87 the second)."""
    rows = range(16, 56) if level == 1 else range(56, 88)
    found = []
    for row in rows:
        for cell in range(1, 95):
            try:
                found.append(ord(bytes((0xA0 + row, 0xA0 + cell)).decode("gb2312")))
            except UnicodeDecodeError:
                pass
    return found


def punctuation(code):
    return 0x2000 <= code <= 0x206F or 0x3000 <= code <= 0x303F or 0xFF00 <= code <= 0xFFEF


def plan(covered, ui):
    """The slices: lists of code points of the face, each in one slice only."""
    level1 = [c for c in gb2312_level(1) if c in covered]
    first = set(level1) | (ui & covered) | {c for c in covered if punctuation(c)}
    others = sorted(c for c in covered if not is_han(c) and c not in first)
    level2 = [c for c in gb2312_level(2) if c in covered and c not in first]
    rest = sorted(c for c in covered if is_han(c) and c not in first and c not in set(level2))
    slices = [sorted(first), others]
    for group in (level2, rest):
        count = max(1, round(len(group) / SLICE_SIZE))
        size = -(-len(group) // count)
        slices += [sorted(group[i:i + size]) for i in range(0, len(group), size)]
    return [s for s in slices if s]


def unicode_range(codes):
    """The code points as a CSS unicode-range, consecutive ones joined."""
    parts, start = [], None
    for i, code in enumerate(codes):
        if start is None:
            start = code
        if i + 1 == len(codes) or codes[i + 1] != code + 1:
            parts.append("U+%X" % start if start == code else "U+%X-%X" % (start, code))
            start = None
    return ", ".join(parts)


def cut(ttf, codes, target):
    """One slice of the face: harfbuzz's subsetter keeps every layout feature and name, woff2_compress packs it."""
    stem = target[:-len(".woff2")]
    with open(stem + ".codes", "w", encoding="ascii") as listing:
        listing.write(" ".join("%X" % code for code in codes))
    subprocess.run(["hb-subset", ttf, "--unicodes-file=" + stem + ".codes", "--layout-features=*", "--name-IDs=*",
                    "--name-languages=*", "--output-file=" + stem + ".ttf"], check=True)
    subprocess.run(["woff2_compress", stem + ".ttf"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    os.remove(stem + ".ttf")
    os.remove(stem + ".codes")


def face_rule(answers, name, codes):
    return ('@font-face {\n  font-family: "%s";\n  font-style: normal;\n  font-display: block;\n'
            '  font-weight: %s;\n  src: url("./%s") format("woff2");\n  unicode-range: %s;\n}\n'
            % (FAMILY, answers, name, unicode_range(codes)))


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    fonts, own, out = sys.argv[1:]
    with open(own, encoding="utf-8") as listing:
        own_codes = {ord(c) for c in listing.read() if not c.isspace()}
    os.makedirs(out, exist_ok=True)
    whole = {}
    for weight, _ in WEIGHTS:
        whole[weight] = os.path.join(out, "whole-%d.ttf" % weight)
        shutil.copyfile(os.path.join(fonts, SOURCE_NAME % weight), whole[weight][:-4] + ".woff2")
        subprocess.run(["woff2_decompress", whole[weight][:-4] + ".woff2"], check=True, stdout=subprocess.DEVNULL)
        os.remove(whole[weight][:-4] + ".woff2")
    slices = plan(set(TTFont(whole[WEIGHTS[0][0]], lazy=True).getBestCmap()), own_codes)
    jobs, rules = [], []
    for weight, answers in WEIGHTS:
        for index, codes in enumerate(slices):
            name = "noto-sans-sc-%d-s%02d.woff2" % (weight, index)
            jobs.append((whole[weight], codes, os.path.join(out, name)))
            rules.append(face_rule(answers, name, codes))
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        list(pool.map(lambda job: cut(*job), jobs))
    for path in whole.values():
        os.remove(path)
    with open(os.path.join(out, "faces.css"), "w", encoding="utf-8") as css:
        css.write("/* Made by frontend/scripts/cjk_slices.py at build time; never edited by hand. */\n")
        css.write("\n".join(rules))
    return 0


if __name__ == "__main__":
    sys.exit(main())
