#!/usr/bin/env python3
"""The manual page lists exactly the options that `vardel-agent -h` prints: same names,
same order, same value type, same usage text with the same default. Also lints the page
with groff and checks that the packaged socket path is the one the unit uses.

usage: check_manpage.py AGENT MANPAGE UNIT README
"""
import re
import shutil
import subprocess
import sys


def usage_listing(agent):
    run = subprocess.run([agent, "-h"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"{agent} -h exited with {run.returncode}: {run.stderr}")
    lines = run.stderr.splitlines()
    if not lines or not lines[0].startswith("Usage of "):
        sys.exit(f"-h printed no usage heading: {run.stderr!r}")
    options, current = [], None
    for line in lines[1:]:
        m = re.fullmatch(r"  -(\S+)(?: (\S+))?(?:\t(.*))?", line)
        if m:
            current = [m.group(1), m.group(2) or "", m.group(3)]
            options.append(current)
        elif line.startswith("    \t") and current is not None and current[2] is None:
            current[2] = line[len("    \t"):]
        else:
            sys.exit(f"unexpected line in the -h listing: {line!r}")
    for o in options:
        if o[2] is None:
            sys.exit(f"-{o[0]} has no usage text in the -h listing")
    return [tuple(o) for o in options]


def unescape(text):
    # Only the escapes this page uses; anything else must fail loudly, not compare wrongly.
    text = text.replace(r"\-", "-").replace(r"\(dq", '"').replace(r"\&", "").replace(r"\e", "\\")
    if "\\" in text.replace("\\\\", ""):
        sys.exit(f"unhandled roff escape in {text!r}")
    return text


def manpage_options(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    try:
        start = lines.index(".SH OPTIONS")
    except ValueError:
        sys.exit("the manual page has no OPTIONS section")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith((".SH", ".SS"))),
               len(lines))
    section = lines[start + 1:end]
    options = []
    for i, line in enumerate(section):
        if line != ".TP":
            continue
        tag, text = section[i + 1], section[i + 2]
        m = re.fullmatch(r'\.B \\-(\S+)', tag) or re.fullmatch(r'\.BI \\-(\S+) " (\S+)"', tag)
        if not m:
            sys.exit(f"option tag not in the expected form: {tag!r}")
        if text.startswith("."):
            sys.exit(f"option {tag!r} is not followed by its usage text")
        options.append((unescape(m.group(1)), m.group(2) if m.lastindex == 2 else "",
                        unescape(text)))
    return options


def main():
    agent, manpage, unit, readme = sys.argv[1:5]
    want = usage_listing(agent)
    got = manpage_options(manpage)
    if not want:
        sys.exit("-h listed no options")
    if got != want:
        missing = [o for o in want if o not in got]
        extra = [o for o in got if o not in want]
        print("manual page and -h differ", file=sys.stderr)
        print(f"  in -h, not in the page (or different): {missing}", file=sys.stderr)
        print(f"  in the page, not in -h (or different): {extra}", file=sys.stderr)
        if not missing and not extra:
            print("  (same entries, different order)", file=sys.stderr)
        sys.exit(1)

    if shutil.which("groff"):
        lint = subprocess.run(["groff", "-man", "-ww", "-z", manpage], capture_output=True,
                              text=True)
        if lint.returncode != 0 or lint.stderr:
            sys.exit(f"groff warns about the manual page:\n{lint.stderr}")
    else:
        print("groff not installed: manual page lint skipped")

    # The console commands need the socket path the packaged service uses; the page and
    # the README must give the same one.
    m = re.search(r"^ExecStart=.* -e (\S+)", open(unit).read(), re.M)
    if not m:
        sys.exit("the unit's ExecStart names no -e socket")
    socket = m.group(1)
    page = open(manpage).read().replace("\\-", "-")
    for name, text in (("manual page", page), ("README", open(readme).read())):
        if f"-e {socket}" not in text:
            sys.exit(f"the {name} does not show console commands with -e {socket}")
    print(f"{len(want)} options match; socket {socket} documented")


if __name__ == "__main__":
    main()
