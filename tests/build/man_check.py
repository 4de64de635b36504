#!/usr/bin/env python3
"""The manual pages and the bash completion are complete, and the pages render clean.

For each program: every option its --help shows appears in its page as rendered by
`man -l` at MANWIDTH=80, and in the bash completion (completion/smf98.bash); groff reports no warning; no rendered line is wider than 80
columns; and no run of words has lost its spaces (a macro that glues its arguments, as
".BR p ), in its folder" does, shows as one long token).

    man_check.py SOURCE_DIR PROGRAM_PATH...
Exit 0 when every page passes, 1 with the findings, 77 (skipped) without man or groff.
"""
import os
import re
import shutil
import subprocess
import sys

# An option of the help that is on its way out and has no entry in the page (none now).
LEAVING = {}

OPTION_LINE = re.compile(r"^\s{1,4}(-[^\s].*)$")
OPTION_WORD = re.compile(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])(?![\w-])")


def help_options(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    words = set()
    for line in text.splitlines():
        m = OPTION_LINE.match(line)
        if not m:
            continue
        # The option words at the start of the line, before its explanation
        head = re.split(r"\s{2,}", m.group(1))[0]
        words.update(OPTION_WORD.findall(head))
    return words


def rendered(page):
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    out = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env,
                         check=True).stdout
    return re.sub(r".\x08", "", out)  # overstrike, where man keeps it


def main():
    if not shutil.which("man") or not shutil.which("groff"):
        print("man or groff is not installed")
        return 77
    source = sys.argv[1]
    findings = []
    with open(os.path.join(source, "completion", "smf98.bash"), encoding="utf-8") as f:
        completion = f.read()
    for program in sys.argv[2:]:
        name = os.path.basename(program)
        page = os.path.join(source, "man", name + ".1")
        text = rendered(page)
        # The words after a dash as the page shows them: groff may print U+2010/U+2212
        plain = text.replace("\u2010", "-").replace("\u2212", "-")
        for word in sorted(help_options(program) - LEAVING.get(name, set())):
            if not re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", plain):
                findings.append(f"{name}.1: the option {word} of --help is not in the page")
            if not re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", completion):
                findings.append(f"smf98.bash: the option {word} of {name} --help is not offered")
        warnings = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", page],
                                  capture_output=True, text=True).stderr
        for line in warnings.splitlines():
            findings.append(f"{name}.1: groff: {line}")
        for number, line in enumerate(text.splitlines(), 1):
            if len(line) > 80:
                findings.append(f"{name}.1: rendered line {number} is {len(line)} columns")
            for token in line.split():
                if len(token) > 30 and "/" not in token and "\u2026" not in token:
                    findings.append(f"{name}.1: rendered line {number} glues words: {token}")
    for f in findings:
        print(f)
    print(f"{len(sys.argv) - 2} pages checked, {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
