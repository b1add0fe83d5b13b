#!/usr/bin/env python3
"""The manual page of one program, from the program's own usage text and the
README's section on it, so that neither can drift from the page.

    manpage.py PROGRAM README OUT     writes the page OUT (section 1)
    manpage.py --check PAGE PROGRAM   checks that PAGE renders without a
                                      warning and shows PROGRAM's usage text

The page holds: NAME (the README's table of programs), SYNOPSIS (what
`PROGRAM --help` prints, line for line), DESCRIPTION (the paragraphs and
examples of the README's "### <program>" section), READS, WRITES, FILES and
LIMITS (that section's bullets, by their first words), CONTAINED READERS
(for the programs that have them), EXIT STATUS (the
"Exit status" bullet every program shares), ENVIRONMENT (the proxy rules, for
the programs that go on the network) and SEE ALSO. A bullet whose first words
are not known here fails the build, so that nothing of the README is left out
of the page unseen.
"""

import os
import re
import subprocess
import sys

# The first words of a program section's bullets and the page section each
# goes to.
SECTION_OF_LABEL = {
    "Reads": "READS",
    "Window": "READS",
    "Revision": "READS",
    "Times": "READS",
    "Row": "WRITES",
    "Table record": "WRITES",
    "Fetch record": "WRITES",
    "Fetch records": "WRITES",
    "A sample record": "WRITES",
    "Subscribe record": "WRITES",
    "Decode arrays": "WRITES",
    "Thin arrays": "WRITES",
    "Records": "WRITES",
    "Files": "FILES",
    "Cache": "FILES",
    "Cache lock": "FILES",
    "Limits": "LIMITS",
}
BULLET_SECTIONS = ["READS", "WRITES", "FILES", "LIMITS"]
PROGRAMS = ["sl_igra2", "sl_ndbc", "sl_gnssro", "sl_amv", "sl_wis2", "sl_atms"]
OFFLINE = {"sl_atms"}  # makes no request, so reads no proxy variable
CONTAINED = {"sl_gnssro", "sl_amv", "sl_atms"}  # read files in contained readers


def fail(message):
    sys.exit(f"manpage.py: {message}")


# --- Markdown of the README, as far as it uses it -------------------------


def blocks_of(lines):
    """The blocks of a Markdown text: ("para", text), ("code", lines) and
    ("bullet", text, parts); what is indented under a bullet after a blank
    line (a code block, a paragraph) is one of its parts."""
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        in_bullet = bool(blocks) and blocks[-1][0] == "bullet"
        indent = len(line) - len(line.lstrip(" "))
        into = blocks[-1][2] if in_bullet and indent >= 2 else blocks
        cut = 6 if in_bullet else 4
        if indent >= cut:
            code = []
            while i < len(lines) and (not lines[i].strip() or lines[i].startswith(" " * cut)):
                code.append(lines[i][cut:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            into.append(("code", code))
            continue
        if line.startswith("- "):
            text = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                text.append(lines[i].strip())
                i += 1
            blocks.append(("bullet", " ".join(text), []))
            continue
        text = []
        while i < len(lines) and lines[i].strip() and not lines[i].startswith("- "):
            text.append(lines[i].strip())
            i += 1
        into.append(("para", " ".join(text)))
    return blocks


def section(readme, heading):
    """The lines under `heading` up to the next heading of its level or above."""
    level = heading.split(" ")[0]
    lines = readme.split("\n")
    try:
        start = lines.index(heading) + 1
    except ValueError:
        fail(f"README has no heading {heading!r}")
    end = start
    while end < len(lines):
        m = re.match(r"^(#+) ", lines[end])
        if m and len(m.group(1)) <= len(level):
            break
        end += 1
    return lines[start:end]


def label_of(bullet_text):
    """A bullet's first words: up to its first colon, parenthesis or comma."""
    m = re.match(r"^([A-Za-z][A-Za-z ]*?)\s*[:(,]", bullet_text)
    return m.group(1) if m else None


# --- roff -------------------------------------------------------------------


def escape(text):
    return text.replace("\\", "\\e")


def guard(line):
    """A line that roff takes as text even when it starts with . or '."""
    return "\\&" + line if line.startswith((".", "'")) else line


def code_span(text):
    # Option names keep their minus signs; a path may break after a slash, so
    # that a long one never overruns a line (the page does not hyphenate).
    text = escape(text).replace("-", "\\-").replace("/", "/\\:")
    return "\\fB" + text + "\\fR"


def inline(text):
    """Markdown inline text as roff: code spans in bold, links as their text
    with the target in parentheses."""
    out = []
    for i, piece in enumerate(text.split("`")):
        if i % 2 == 1:
            out.append(code_span(piece))
            continue
        piece = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", piece)
        out.append(escape(piece))
    return guard("".join(out))


def literal(lines):
    """Lines shown as they are (inside .nf and .fi)."""
    return [guard(escape(line).replace("-", "\\-")) for line in lines]


def verbatim(lines):
    return [".PP", ".RS 4", ".nf"] + literal(lines) + [".fi", ".RE"]


def bullet(block):
    out = [".IP \\(bu 2", inline(block[1])]
    for part in block[2]:
        if part[0] == "para":
            out += [".IP \"\" 2", inline(part[1])]
            continue
        out += [".RS 2", ".sp", ".nf"] + literal(part[1]) + [".fi", ".RE"]
    return out


def body(blocks):
    out = []
    for block in blocks:
        if block[0] == "para":
            out += [".PP", inline(block[1])]
        elif block[0] == "code":
            out += verbatim(block[1])
        else:
            out += bullet(block)
    return out


# --- the page ---------------------------------------------------------------


def usage_of(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, check=False)
    if run.returncode != 0 or not run.stdout.strip():
        fail(f"{program} --help exited {run.returncode}: {run.stderr.strip()}")
    return run.stdout.rstrip("\n").split("\n")


def summary_of(readme, name):
    m = re.search(r"^\| `" + re.escape(name) + r"` \| (.+?) \|$", readme, re.M)
    if not m:
        fail(f"README's table of programs has no row for {name}")
    return m.group(1)


def exit_status(readme):
    for block in blocks_of(section(readme, "## How every program behaves")):
        if block[0] == "bullet" and block[1].startswith("Exit status: "):
            text = block[1][len("Exit status: "):]
            return [".PP", inline(text[:1].upper() + text[1:])]
    fail("README's \"How every program behaves\" has no \"Exit status\" bullet")


def environment(readme):
    for block in blocks_of(section(readme, "### Network and proxies")):
        if block[0] == "para":
            return [".PP", inline(block[1])]
    fail("README's \"Network and proxies\" has no paragraph")


def page(name, usage, readme):
    described, by_section = [], {s: [] for s in BULLET_SECTIONS}
    for block in blocks_of(section(readme, "### " + name)):
        if block[0] != "bullet":
            described.append(block)
            continue
        label = label_of(block[1])
        if label not in SECTION_OF_LABEL:
            fail(f"README's {name} section has a bullet this page has no place for: {label!r}")
        by_section[SECTION_OF_LABEL[label]].append(block)
    if not described:
        fail(f"README's {name} section has no description")

    out = [f'.TH {name.upper()} 1 "" "nimbo bridge" "User Commands"',
           # Left-adjusted and not hyphenated: the text is full of names and
           # options that a hyphen or a widened gap would garble.
           ".ad l", ".nh", ".SH NAME", f"{escape(name)} \\- {inline(summary_of(readme, name))}",
           ".SH SYNOPSIS", ".nf"] + literal(usage) + [".fi"]
    out += [".SH DESCRIPTION"] + body(described)
    for s in BULLET_SECTIONS:
        if by_section[s]:
            out += [".SH " + s] + body(by_section[s])
    if name in CONTAINED:
        out += [".SH \"CONTAINED READERS\""] + body(blocks_of(section(readme, "## Contained readers")))
    out += [".SH \"EXIT STATUS\""] + exit_status(readme)
    if name not in OFFLINE:
        out += [".SH ENVIRONMENT"] + environment(readme)
    others = [p for p in PROGRAMS if p != name]
    out += [".SH \"SEE ALSO\"",
            ",\n".join(f".BR {p} (1)" for p in others)]
    return "\n".join(out) + "\n"


def write(program, readme_path, out_path):
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    name = os.path.basename(program)
    text = page(name, usage_of(program), readme)
    # Beside the target, then renamed in: a failed run leaves the old page.
    partial = out_path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(partial, out_path)


# --- the check --------------------------------------------------------------


def check(page_path, program):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    run = subprocess.run(["man", "--warnings", "-l", page_path], capture_output=True,
                         text=True, env=env, check=False)
    if run.returncode != 0 or run.stderr:
        fail(f"{page_path}: man --warnings -l: {run.stderr.strip() or run.returncode}")
    rendered = [line.strip() for line in run.stdout.split("\n")]
    usage = [line.strip() for line in usage_of(program)]
    # The usage, line for line and in order, inside the page as rendered.
    for start in range(len(rendered) - len(usage) + 1):
        if rendered[start:start + len(usage)] == usage:
            return
    fail(f"{page_path}: the page does not show the usage text of {program}")


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        check(argv[2], argv[3])
    elif len(argv) == 4:
        write(argv[1], argv[2], argv[3])
    else:
        fail("usage: manpage.py PROGRAM README OUT | manpage.py --check PAGE PROGRAM")


if __name__ == "__main__":
    main(sys.argv)
