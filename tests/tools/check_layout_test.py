#!/usr/bin/env python3
"""The include check on small trees: what it lets through, and what it refuses and how it names it."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layout.py")

TABLE = """# Developing

### Rooms of `src/`
| room | holds | may use |
| --- | --- | --- |
| `low` | the ground | — |
| `mid` | the middle | `low` |
| `top` | the top | `mid` |
| `side` | beside | `low` |
| `.` | the entry | `top` |

## Next section
"""



def readme(first="a", modules="`a`", uses="nothing"):
    """A room's README in the format of the rooms: read first, modules, prose, may use."""
    return (f"# src/room\n\nRead first: `{first}` — the way in.\n\nModules: {modules}.\n\n"
            f"What the room holds, with `words` in backticks.\n\nMay use: {uses}.\n")


# Every room of TABLE with a README that agrees with it, and one module each.
BASE = {
    "src/low/README.md": readme("a", "`a`", "nothing"),
    "src/mid/README.md": readme("b", "`b`", "`low`"),
    "src/top/README.md": readme("c", "`c`", "`mid`"),
    "src/side/README.md": readme("s", "`s`", "`low`"),
    "src/low/a.hpp": "#pragma once\n",
    "src/mid/b.hpp": '#pragma once\n#include "low/a.hpp"\n',
    "src/side/s.hpp": "#pragma once\n",
    "src/top/c.cpp": '#include "mid/b.hpp"\n#include "low/a.hpp"\n#include "generated/not_a_room.hpp"\n',
    "src/main.cpp": '#include "top/c.hpp"\n',
}


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as top:
        for path, text in {**BASE, **files, "DEVELOPERS.md": table}.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
            with open(os.path.join(top, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayoutTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, changed files, table, exit code, text the output must hold)
            ("own, listed and transitive rooms pass", {}, TABLE, 0, ""),
            ("an upward include names file, line and rooms",
             {"src/low/a.hpp": '#pragma once\n\n#include "mid/b.hpp"\n'}, TABLE, 1,
             "src/low/a.hpp:3: room 'low' may not include room 'mid' (mid/b.hpp)"),
            ("a sideways include is refused", {"src/mid/d.cpp": '#include "side/s.hpp"\n'}, TABLE, 1,
             "room 'mid' may not include room 'side'"),
            ("a folder missing from the table", {"src/new/x.cpp": "\n"}, TABLE, 1,
             "src/new/x.cpp: its folder 'new' is not a room"),
            ("a circle in the table", {}, TABLE.replace("| the ground | — |", "| the ground | `top` |"), 1,
             "the rooms form a circle"),
            ("a README that disagrees", {"src/side/README.md": readme("s", "`s`", "`mid`")}, TABLE, 1,
             "src/side/README.md: its \"May use:\" line differs"),
            ("a missing README", {"src/side/README.md": None}, TABLE, 1, "src/side/README.md: missing"),
            ("a header and its source are one module; other files and wrapped lines are fine",
             {"src/low/a.cpp": "\n", "src/low/z.hpp": "#pragma once\n", "src/low/gen.mjs": "\n",
              "src/low/README.md": readme("z", "`z`,\n`a`")}, TABLE, 0, ""),
            ("a module missing from the Modules: line", {"src/low/extra.cpp": "\n"}, TABLE, 1,
             "src/low/README.md: module 'extra' is missing from its Modules: line"),
            ("a name on the Modules: line that is no module", {"src/low/README.md": readme("a", "`a`, `ghost`")},
             TABLE, 1, "src/low/README.md: 'ghost' on its Modules: line is no module of the folder"),
            ("a module named twice", {"src/low/README.md": readme("a", "`a`, `a`")}, TABLE, 1,
             "src/low/README.md: 'a' is named more than once on its Modules: line"),
            ("no Modules: line", {"src/side/README.md": "Read first: `s` — it.\n\nMay use: `low`.\n"}, TABLE, 1,
             "src/side/README.md: no \"Modules:\" line"),
            ("no Read first: line", {"src/side/README.md": "Modules: `s`.\n\nMay use: `low`.\n"}, TABLE, 1,
             "src/side/README.md: no \"Read first:\" line"),
            ("a Read first: line that names no module", {"src/side/README.md": readme("ghost", "`s`", "`low`")},
             TABLE, 1, "src/side/README.md: its \"Read first:\" line names no module of the room"),
            ("no table", {}, "# Developing\n", 2, "no room table"),
        ]
        for what, files, table, code, text in cases:
            with self.subTest(what):
                got_code, output = run(files, table)
                self.assertEqual(got_code, code, output)
                self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
