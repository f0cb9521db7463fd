#!/usr/bin/env python3
"""src/db/TABLES.md against the schema: every table the migrations leave has a row, every row is such a table,
and every owner the page names is a module of src/."""
import os
import re
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGE = os.path.join("src", "db", "TABLES.md")
MIGRATIONS = os.path.join("src", "db", "migrations")

# A temporary table ("CREATE TEMP TABLE", "temp.name") is the script's scratch, not the journal's.
CREATE = re.compile(r"\bCREATE\s+(?:VIRTUAL\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:main\.)?\"?(\w+)", re.I)
DROP = re.compile(r"\bDROP\s+TABLE\s+(?:IF\s+EXISTS\s+)?(?!temp\.)(?:main\.)?\"?(\w+)", re.I)
# A row of a markdown table whose first cell is one table name: | `name` | owner | ... |
ROW = re.compile(r"^\|\s*`(\w+)`\s*\|([^|]*)\|")
MODULE = re.compile(r"`([a-z_]+(?:/[a-z_]+)+)`")


def schema_tables(scripts):
    """The tables the scripts (in order, as texts) leave created: a later DROP TABLE removes one."""
    tables = {}
    for name, text in scripts:
        text = re.sub(r"--[^\n]*", "", text)
        events = [(m.start(), "create", m.group(1)) for m in CREATE.finditer(text)]
        events += [(m.start(), "drop", m.group(1)) for m in DROP.finditer(text)]
        for _, kind, table in sorted(events):
            if kind == "create":
                tables[table] = name
            else:
                tables.pop(table, None)
    return tables


def page_rows(text):
    """{table: [owner modules named in its second cell]} for every table row of the page."""
    rows = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = MODULE.findall(m.group(2))
    return rows


def faults(top, page_text, scripts):
    tables = schema_tables(scripts)
    rows = page_rows(page_text)
    out = [f"{PAGE}: table {t} (created by {tables[t]}) is not listed" for t in sorted(set(tables) - set(rows))]
    out += [f"{PAGE}: lists {t}, which no migration creates" for t in sorted(set(rows) - set(tables))]
    for table, modules in sorted(rows.items()):
        for module in modules:
            if not any(os.path.isfile(os.path.join(top, "src", module + ext)) for ext in (".hpp", ".cpp")):
                out.append(f"{PAGE}: owner {module} of {table} is neither src/{module}.hpp nor src/{module}.cpp")
    return out


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class TablesPageTest(unittest.TestCase):
    def test_the_check_itself(self):
        scripts = [
            ("0001_a.sql", "CREATE TABLE a (x);\n-- CREATE TABLE in_a_comment (x);\n"
                           "CREATE TEMP TABLE scratch AS SELECT 1;\n"
                           "CREATE VIRTUAL TABLE v USING fts5(x);\nCREATE TABLE gone (x);"),
            ("0002_b.sql", "DROP TABLE gone;\nDROP TABLE v;\nCREATE VIRTUAL TABLE v USING fts5(x, y);\n"
                           "DROP TABLE temp.scratch;"),
        ]
        self.assertEqual(schema_tables(scripts), {"a": "0001_a.sql", "v": "0002_b.sql"})
        cases = [
            # (what, page, faults expected, each as a text the fault holds)
            ("every table, owners that exist", "| `a` | `db/migrate` | x |\n| `v` | triggers | y |\n", []),
            ("a table left out", "| `a` | `db/migrate` | |\n", ["table v (created by 0002_b.sql) is not listed"]),
            ("a dropped table listed", "| `a` | x | |\n| `v` | x | |\n| `gone` | x | |\n",
             ["lists gone, which no migration creates"]),
            ("an owner that is no module", "| `a` | `db/nowhere` | `db/also_not_checked` |\n| `v` | x | |\n",
             ["owner db/nowhere of a is neither src/db/nowhere.hpp nor src/db/nowhere.cpp"]),
        ]
        for what, page, expected in cases:
            with self.subTest(what):
                got = faults(TOP, page, scripts)
                self.assertEqual(len(got), len(expected), got)
                for fault, text in zip(got, expected):
                    self.assertIn(text, fault)

    def test_page_matches_schema(self):
        folder = os.path.join(TOP, MIGRATIONS)
        scripts = [(name, read(os.path.join(folder, name))) for name in sorted(os.listdir(folder))
                   if name.endswith(".sql")]
        self.assertTrue(scripts, "no migrations found")
        found = faults(TOP, read(os.path.join(TOP, PAGE)), scripts)
        self.assertEqual(found, [], "\n" + "\n".join(found))


if __name__ == "__main__":
    unittest.main()
