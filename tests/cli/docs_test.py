#!/usr/bin/env python3
"""What a user reads about palomir-convert agrees with what it does: the manual page and the
bash completion (written at build time) cover every option of --help, the README's usage block
is --help itself, and --version names the version and the commit.

Usage: docs_test.py PALOMIR-CONVERT DOCS-FOLDER README SOURCE-FOLDER [unittest options]
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

CONVERT = DOCS = README = SOURCE = None


def help_text():
    return subprocess.run([CONVERT, "--help"], capture_output=True, text=True, check=True).stdout


def help_options():
    """Every option --help lists, with the argument it takes, if any."""
    options = {}
    for line in help_text().splitlines():
        m = re.match(r"^  (--[a-z0-9-]+)(?: ([A-Z]+))?(?:\s|$)", line)
        if m:
            options[m.group(1)] = m.group(2)
    return options


def complete(*words):
    """What the completion offers for the last word, as bash would ask it."""
    script = (f"source {DOCS}/palomir-convert.bash\n"
              "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
              "complete -p palomir-convert >/dev/null || exit 3\n"
              "_palomir_convert; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    p = subprocess.run(["bash", "-c", script, "bash", "palomir-convert", *words],
                       capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(f"completion failed ({p.returncode}): {p.stderr}")
    return [w for w in p.stdout.splitlines() if w]


class Docs(unittest.TestCase):
    def test_the_manual_page_documents_every_option(self):
        if not shutil.which("groff"):
            self.skipTest("no groff here")
        for page in ("palomir-convert.1", "palomir.1"):
            with self.subTest(page=page):
                p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z",
                                    os.path.join(DOCS, page)], capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
        text = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou",
                               os.path.join(DOCS, "palomir-convert.1")],
                              capture_output=True, text=True, check=True).stdout
        # Each option is the tag of its own paragraph, with its argument beside it.
        lines = [line.strip() for line in text.replace("\u2010", "-").splitlines()]
        for option, argument in help_options().items():
            want = option if not argument else f"{option} {argument}"
            with self.subTest(option=option):
                self.assertTrue(any(line == want or line.startswith(want + " ") for line in lines),
                                want)

    def test_the_completion_offers_every_option_and_the_choices(self):
        options = help_options()
        self.assertEqual(sorted(complete("--")), sorted(options))
        self.assertEqual(complete("--o"), ["--orient"])
        self.assertEqual(sorted(complete("--orient", "")), ["animal", "scanner"])
        self.assertEqual(complete("--orient", "a"), ["animal"])
        # Operands and FILE arguments are left to bash's own completion of file names.
        self.assertEqual(complete("--bids-map", ""), [])
        self.assertEqual(complete("study", ""), [])

    def test_the_readme_usage_block_is_the_help(self):
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        m = re.search(r"## Command-line usage\n\n```\n(.*?)```\n", readme, re.S)
        self.assertIsNotNone(m, "no usage block in the README")
        self.assertEqual(m.group(1), help_text())

    def test_version_names_the_commit(self):
        out = subprocess.run([CONVERT, "--version"], capture_output=True, text=True,
                             check=True).stdout
        m = re.fullmatch(r"palomir-convert (\d+\.\d+\.\d+) \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n", out)
        self.assertIsNotNone(m, out)
        git = shutil.which("git")
        if git and subprocess.run([git, "-C", SOURCE, "rev-parse"], capture_output=True).returncode == 0:
            head = subprocess.run([git, "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True,
                                  text=True, check=True).stdout.strip()
            self.assertTrue(head.startswith(m.group(2)[:12]), (head, out))


if __name__ == "__main__":
    CONVERT, DOCS, README, SOURCE = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
