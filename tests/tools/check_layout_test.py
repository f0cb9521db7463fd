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

# Every room of TABLE with a README that agrees with it, and one header each.
BASE = {
    "src/low/README.md": "May use: nothing.\n",
    "src/mid/README.md": "May use: `low`.\n",
    "src/top/README.md": "May use: `mid`.\n",
    "src/side/README.md": "May use: `low`.\n",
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
            ("a README that disagrees", {"src/side/README.md": "May use: `mid`.\n"}, TABLE, 1,
             "src/side/README.md: its \"May use:\" line differs"),
            ("a missing README", {"src/side/README.md": None}, TABLE, 1, "src/side/README.md: missing"),
            ("no table", {}, "# Developing\n", 2, "no room table"),
        ]
        for what, files, table, code, text in cases:
            with self.subTest(what):
                got_code, output = run(files, table)
                self.assertEqual(got_code, code, output)
                self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
