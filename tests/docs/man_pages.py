"""The manual pages as `cmake --install` installs them: mandoc's lint finds
nothing in any of them, every program installed in sbin has a page in
section 8 whose header man(1) shows without "BSD", orvaControl(8) lists
exactly the options of the option table, each with its value and its limit,
and its EXIT STATUS and DIAGNOSTICS lists are the program's exit statuses
and transport messages."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def table():
    out = subprocess.run([ARGS.option_docs, "rows"], capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        name, group, value, lo, hi, secret, usage = line.split("\t")
        rows[name] = {"value": value == "1", "min": int(lo), "max": int(hi), "secret": secret == "1"}
    return rows


def limit_phrase(row):
    if row["max"] == 0:
        return "No length limit."
    if row["min"] == 0:
        return "At most %d characters." % row["max"]
    sep = "or" if row["max"] == row["min"] + 1 else "to"
    return "%d %s %d characters." % (row["min"], sep, row["max"])


def docs_rows(kind):
    out = subprocess.run([ARGS.option_docs, kind], capture_output=True, text=True, check=True).stdout
    return [line.split("\t", 1) for line in out.splitlines()]


def list_items(path, section, subsection=None):
    """The `.It` arguments in a section, or in one subsection of it."""
    items, sh, ss = [], None, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".Sh "):
                sh, ss = line[4:], None
            elif line.startswith(".Ss "):
                ss = line[4:]
            elif line.startswith(".It ") and sh == section and (subsection is None or ss == subsection):
                items.append(line[4:])
    return items


def page_options(path):
    """{name: (takes a value, [body lines])} of every `.It Fl \\-Name` item."""
    items, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^\.It Fl \\-(\w+)( Ar \S+)?$", line)
            if m:
                current = m.group(1)
                if current in items:
                    raise AssertionError("--%s is listed twice" % current)
                items[current] = (m.group(2) is not None, [])
            elif line.startswith((".It", ".El", ".Sh", ".Ss")):
                current = None
            elif current:
                items[current][1].append(line)
    return items


class ManPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What `cmake --install` installs, under a scratch DESTDIR.
        cls.dest = tempfile.mkdtemp(prefix="man-pages-", dir=os.getcwd())  # the build tree, never the host's /tmp
        p = subprocess.run(["cmake", "--install", ARGS.build], capture_output=True, text=True,
                           env=dict(os.environ, DESTDIR=cls.dest))
        if p.returncode != 0:
            raise AssertionError(p.stdout + p.stderr)
        cls.programs, cls.man8 = set(), None
        for top, _, files in os.walk(cls.dest):
            if os.path.basename(top) in ("sbin", "plugins"):  # plugins: monitoring checks
                cls.programs.update(files)
            if os.path.basename(top) == "man8":
                cls.man8 = top

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest)

    def test_mandoc_lint_finds_nothing(self):
        # Every installed page, linted where the pages it names are found.
        manpath = os.path.dirname(self.man8)
        subprocess.run(["makewhatis", manpath], check=True)
        pages = sorted(f for f in os.listdir(self.man8) if f.endswith(".8"))
        self.assertLessEqual({"orvaControl.8", "sitediag.8", "sitediag-summary.8", "check_orvadaemon.8"}, set(pages))
        for page in pages:
            p = subprocess.run(["mandoc", "-T", "lint", "-W", "style", "-M", manpath,
                                os.path.join(self.man8, page)], capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""), page)

    def test_option_list_matches_the_option_table(self):
        rows = table()
        items = page_options(ARGS.page)
        self.assertEqual(sorted(items), sorted(rows), "options of the page vs the table")
        for name, row in rows.items():
            with self.subTest(option=name):
                takes_value, body = items[name]
                self.assertEqual(takes_value, row["value"], "value shown for --%s" % name)
                if row["value"]:
                    self.assertIn(limit_phrase(row), body)

    def test_exit_statuses_and_transport_messages_are_the_programs(self):
        statuses = [status for status, _ in docs_rows("exit-statuses")]
        self.assertEqual(list_items(ARGS.page, "EXIT STATUS"), statuses)
        self.assertEqual(list_items(ARGS.page, "DIAGNOSTICS", "Exit statuses"), statuses)
        messages = sorted("Li " + text for _, text in docs_rows("transport-messages"))
        self.assertEqual(sorted(list_items(ARGS.page, "DIAGNOSTICS", "Transport messages")),
                         messages)

    def test_headers_name_the_section_volume_without_bsd(self):
        # man(1) renders with groff, whose mdoc calls every page "BSD" unless
        # the page says otherwise; mandoc does not, so both are asked.
        for page in sorted(f for f in os.listdir(self.man8) if f.endswith(".8")):
            path = os.path.join(self.man8, page)
            for render in (["man", "-l", path], ["mandoc", "-T", "ascii", path]):
                with self.subTest(page=page, render=render[0]):
                    text = subprocess.run(render, capture_output=True, text=True, check=True,
                                          env=dict(os.environ, MANWIDTH="80")).stdout
                    lines = text.splitlines()
                    self.assertRegex(lines[0], r"^\S+\(8\) +System Manager's Manual +\S+\(8\)$")
                    self.assertRegex(lines[-1], r"^orvantide \d+(\.\d+)* ")

    def test_every_installed_program_has_a_page(self):
        self.assertLessEqual({"orvaControl", "sitediag", "sitediag-summary", "check_orvadaemon"}, self.programs)
        pages = {f[:-2] for f in os.listdir(self.man8) if f.endswith(".8")}
        self.assertEqual(self.programs - pages, set(), "programs without a manual page")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--option-docs", required=True)
    ap.add_argument("--page", required=True, help="orvaControl.8 as built")
    ap.add_argument("--build", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
