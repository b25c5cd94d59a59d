# SPDX-License-Identifier: MIT
"""Checks of the reference documentation (make docs), after Doxygen has written its HTML and XML.

  python3 docs/check.py --xml DIR --html DIR --man DIR --src DIR --work DIR [--cc CC] [--cxx CXX]

1. The man pages: one page per documentation group of the header (docs/man/GROUP.3) whose NAME
   line names every function of the group and whose text names every macro, variable, type and
   enumeration of it; sorvel(3) refers to every group page.
2. Every page in docs/man renders with `MANWIDTH=80 man --warnings -l` without a warning and
   without a line wider than 80 columns.
3. The EXAMPLE program of every section-3 page compiles as C99 with every warning an error and
   links with the library's sources; a page that shows what its program "prints" has it run (in
   debug mode, without root) and its output compared.
4. Headless Chromium screenshots of the HTML as a user sees it, saved beside it in
   html/screenshots/: the index and the page of one function; each must show a page (not blank).

Prints one line per finding and exits 1 if there is any.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

FINDINGS = []
SCREENSHOT_FUNCTION = "sorvel_gpio_fsel"


def finding(msg):
    FINDINGS.append(msg)
    print("docs: " + msg)


def groff_text(src):
    """The plain text of roff source, enough to look names up and to extract example code."""
    out = []
    for line in src.splitlines():
        if line.startswith(".\\\""):
            continue
        line = re.sub(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", "", line)
        out.append(line)
    text = "\n".join(out)
    for a, b in (("\\-", "-"), ("\\e", "\\"), ('\\(dq', '"'), ("\\(aq", "'"), ("\\(ti", "~"),
                 ("\\(lq", '"'), ("\\(rq", '"'), ("\\fI", ""), ("\\fB", ""), ("\\fP", ""),
                 ("\\fR", ""), ("\\&", "")):
        text = text.replace(a, b)
    return text


def sections(src):
    """Maps each .SH title of a page to its roff source lines."""
    result = {}
    current = None
    for line in src.splitlines():
        m = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', line)
        if m:
            current = m.group(1).strip()
            result[current] = []
        elif current is not None:
            result[current].append(line)
    return result


def ex_blocks(lines):
    """The .EX ... .EE blocks of a list of roff lines, with the line before each block's .PP."""
    blocks = []
    inside = None
    last_text = ""
    for line in lines:
        if line.startswith(".EX"):
            inside = []
            intro = last_text
        elif line.startswith(".EE"):
            blocks.append((intro, "\n".join(inside) + "\n"))
            inside = None
        elif inside is not None:
            inside.append(line)
        elif not line.startswith("."):
            last_text = line.strip()
    return blocks


def unescape_code(code):
    for a, b in (("\\-", "-"), ("\\e", "\\"), ('\\(dq', '"'), ("\\(aq", "'"), ("\\(ti", "~"),
                 ("\\&", "")):
        code = code.replace(a, b)
    return code


def check_groups(xml_dir, man_dir):
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    groups = []
    for compound in index.iter("compound"):
        if compound.get("kind") != "group":
            continue
        name = compound.findtext("name")
        groups.append(name)
        page = os.path.join(man_dir, name + ".3")
        if not os.path.exists(page):
            finding(f"group {name} has no man page {page}")
            continue
        with open(page, encoding="utf-8") as f:
            src = f.read()
        text = groff_text(src)
        name_section = groff_text("\n".join(sections(src).get("NAME", [])))
        listed = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", name_section))
        words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
        group = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
        counted = 0
        for member in group.iter("memberdef"):
            kind = member.get("kind")
            mname = member.findtext("name")
            if kind == "function":
                counted += 1
                if mname not in listed:
                    finding(f"{name}(3): NAME does not list the function {mname}")
            elif kind in ("define", "variable", "typedef", "enum"):
                counted += 1
                if mname not in words:
                    finding(f"{name}(3) does not name the {kind} {mname}")
        if counted == 0:
            finding(f"group {name} has no documented member in the XML")
    overview = os.path.join(man_dir, "sorvel.3")
    with open(overview, encoding="utf-8") as f:
        text = groff_text(f.read())
    for name in groups:
        if not re.search(r"\b" + re.escape(name) + r"\s*\(3\)", text):
            finding(f"sorvel(3) does not refer to {name}(3)")
    if len(groups) < 2:
        finding(f"only {len(groups)} documentation groups in the XML")
    print(f"docs: {len(groups)} groups, each with its man page naming its members")
    return groups


def check_rendering(man_dir):
    pages = sorted(p for p in os.listdir(man_dir) if re.match(r".*\.[1-9]$", p))
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    for page in pages:
        path = os.path.join(man_dir, page)
        r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
        if r.returncode != 0 or r.stderr.strip():
            finding(f"man --warnings -l {path}: exit {r.returncode}: {r.stderr.strip()}")
        plain = re.sub(r".\x08", "", r.stdout)
        for n, line in enumerate(plain.splitlines(), 1):
            if len(line) > 80:
                finding(f"{page}: rendered line {n} is {len(line)} columns wide: {line.strip()[:60]}")
    print(f"docs: {len(pages)} man pages rendered at 80 columns")
    return pages


def check_examples(man_dir, src_dir, work, cc, cxx):
    os.makedirs(work, exist_ok=True)
    lib_obj = os.path.join(work, "sorvel.o")
    r = subprocess.run([cxx, "-O1", "-fno-exceptions", "-fno-rtti", "-I", src_dir, "-c",
                        os.path.join(src_dir, "sorvel.cpp"), "-o", lib_obj], capture_output=True, text=True)
    if r.returncode != 0:
        finding(f"cannot compile the library for the examples: {r.stderr.strip()}")
        return
    checked = ran = 0
    for page in sorted(p for p in os.listdir(man_dir) if p.endswith(".3")):
        with open(os.path.join(man_dir, page), encoding="utf-8") as f:
            src = f.read()
        example = sections(src).get("EXAMPLE")
        if example is None:
            finding(f"{page}: no EXAMPLE section")
            continue
        blocks = ex_blocks(example)
        if not blocks or "main(" not in blocks[0][1]:
            finding(f"{page}: the EXAMPLE section has no program")
            continue
        base = os.path.join(work, page.replace(".", "_"))
        with open(base + ".c", "w", encoding="utf-8") as f:
            f.write(unescape_code(blocks[0][1]))
        r = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I", src_dir,
                            base + ".c", lib_obj, "-o", base], capture_output=True, text=True)
        if r.returncode != 0:
            finding(f"{page}: the example does not build:\n{r.stderr.strip()}")
            continue
        checked += 1
        for intro, expected in blocks[1:]:
            if intro != "prints":
                continue
            r = subprocess.run([base], capture_output=True, text=True, timeout=60)
            if r.returncode != 0 or r.stdout != unescape_code(expected):
                finding(f"{page}: the example exits {r.returncode} and prints\n{r.stdout}"
                        f"instead of\n{unescape_code(expected)}")
            ran += 1
    print(f"docs: {checked} example programs build, {ran} run with the output their pages show")


def png_ink(path):
    """Fraction of pixels of a PNG (8-bit RGB or RGBA, as Chromium writes) that are not near-white."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return 0.0
    pos = 8
    idat = b""
    width = height = channels = 0
    while pos < len(data):
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if ctype == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            if depth != 8 or color not in (2, 6):
                return 0.0
            channels = 3 if color == 2 else 4
        elif ctype == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    ink = 0
    i = 0
    for _ in range(height):
        ftype = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 255
            elif ftype == 2:
                line[x] = (line[x] + b) & 255
            elif ftype == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
        for x in range(0, stride, channels):
            if min(line[x], line[x + 1], line[x + 2]) < 200:
                ink += 1
        prev = line
    return ink / float(width * height) if width and height else 0.0


def screenshots(xml_dir, html_dir):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        finding("no chromium for the screenshots")
        return
    target = None
    for name in os.listdir(xml_dir):
        if not name.startswith("group__"):
            continue
        for member in ET.parse(os.path.join(xml_dir, name)).getroot().iter("memberdef"):
            if member.findtext("name") == SCREENSHOT_FUNCTION:
                # SEPARATE_MEMBER_PAGES: the member's page is its id with the last "_1" as "_".
                mid = member.get("id")
                target = mid[: mid.rindex("_1")] + "_" + mid[mid.rindex("_1") + 2:] + ".html"
    if target is None or not os.path.exists(os.path.join(html_dir, target)):
        finding(f"no HTML page of {SCREENSHOT_FUNCTION} ({target})")
        return
    out_dir = os.path.join(html_dir, "screenshots")
    os.makedirs(out_dir, exist_ok=True)
    flags = ["--headless=new", "--disable-gpu", "--hide-scrollbars", "--window-size=1200,700"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    for page, shot in (("index.html", "index.png"), (target, f"function-{SCREENSHOT_FUNCTION}.png")):
        path = os.path.abspath(os.path.join(out_dir, shot))
        if os.path.exists(path):
            os.remove(path)
        url = "file://" + os.path.abspath(os.path.join(html_dir, page))
        r = subprocess.run([browser, *flags, "--screenshot=" + path, url], capture_output=True, text=True,
                           timeout=120, cwd=out_dir)
        if not os.path.exists(path):
            finding(f"chromium wrote no screenshot of {page}: {r.stderr.strip()[-300:]}")
            continue
        ink = png_ink(path)
        if ink < 0.02:
            finding(f"the screenshot of {page} is blank ({ink:.1%} of its pixels not white)")
        else:
            print(f"docs: screenshot {path} ({ink:.0%} of its pixels not white)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml", required=True)
    ap.add_argument("--html", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--cxx", default="c++")
    args = ap.parse_args()
    check_groups(args.xml, args.man)
    check_rendering(args.man)
    check_examples(args.man, args.src, args.work, args.cc, args.cxx)
    screenshots(args.xml, args.html)
    if FINDINGS:
        print(f"docs: {len(FINDINGS)} problems")
        return 1
    print("docs: reference checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
