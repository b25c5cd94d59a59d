#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the shell sessions a README shows and compares what they print with what it shows.

    sessions.py session FILE.md LINK=TARGET...
    sessions.py table FILE.md COLUMN PREFIX [--programs DIR] LINK=TARGET...

`session`: every fenced block of FILE.md whose first line starts with "$ " is a session. Each
"$ " line (with its "\\" continuations) runs in bash, standard error joined to standard output,
and what it prints must be the lines that follow it up to the next "$ " line (trailing blanks
aside). `table`: every `...` command that starts with PREFIX in the column COLUMN of FILE.md's
tables runs and must exit 0; with --programs, every program DIR/NAME.c must be one of them
(`build/examples/NAME` in a command). Both run in one scratch directory per block (files a session writes stay there) in which each
LINK is a symbolic link to TARGET, so the commands find the build as the README names it.
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 60


def scratch(links):
    work = tempfile.mkdtemp(prefix="sorvel-sessions-")
    atexit.register(shutil.rmtree, work, True)
    for link in links:
        name, target = link.split("=", 1)
        os.symlink(os.path.abspath(target), os.path.join(work, name))
    return work


def run(command, cwd):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT,
                          check=False)
    return done.returncode, done.stdout.decode(errors="replace")


def blocks(text):
    """(line number, lines) of every fenced block."""
    found, current, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if current is None:
                current, start = [], number + 1
            else:
                found.append((start, current))
                current = None
        elif current is not None:
            current.append(line)
    return found


def steps(lines):
    """(command, expected lines) of a session's "$ " lines."""
    result = []
    i = 0
    while i < len(lines):
        command = lines[i][2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i].rstrip())
            i += 1
        result.append((command, expected))
    return result


def check_sessions(path, links):
    failures = ran = 0
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for start, lines in blocks(text):
        if not lines or not lines[0].startswith("$ "):
            continue
        work = scratch(links)
        for command, expected in steps(lines):
            ran += 1
            _, output = run(command, work)
            got = [line.rstrip() for line in output.splitlines()]
            if got != expected:
                failures += 1
                print(f"{path}:{start}: $ {command}\n--- shown\n" + "\n".join(expected) +
                      "\n--- printed\n" + "\n".join(got))
    return ran, failures


def check_table(path, column, prefix, links):
    programs = None
    if links[:1] == ["--programs"]:
        programs = {os.path.splitext(n)[0] for n in os.listdir(links[1]) if n.endswith(".c")}
        links = links[2:]
    failures = ran = 0
    commands = []
    header = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
                continue
            if column not in header or set(line.strip()) <= set("|-: "):
                continue
            cell = cells[header.index(column)]
            for command in re.findall(r"`([^`]+)`", cell):
                if not command.startswith(prefix):
                    continue
                commands.append(command)
                ran += 1
                status, output = run(command, scratch(links))
                if status != 0:
                    failures += 1
                    print(f"{path}:{number}: `{command}` exits {status}:\n{output}")
    for name in sorted(programs or ()):
        if not any(re.search(rf"build/examples/{re.escape(name)}(\s|$)", c) for c in commands):
            failures += 1
            print(f"{path}: no row runs the example {name} ({column})")
    return ran, failures


def main(argv):
    if len(argv) >= 3 and argv[1] == "session":
        ran, failures = check_sessions(argv[2], argv[3:])
    elif len(argv) >= 5 and argv[1] == "table":
        ran, failures = check_table(argv[2], argv[3], argv[4], argv[5:])
    else:
        print("usage: sessions.py session FILE.md LINK=TARGET... | table FILE.md COLUMN PREFIX [--programs DIR] LINK=TARGET...",
              file=sys.stderr)
        return 2
    if ran == 0:
        print(f"{argv[2]}: no command found", file=sys.stderr)
        return 1
    print(f"{argv[2]}: {ran} commands, {failures} differ from what it shows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
