#!/usr/bin/python3
"""Checks that a text of the release folder (README.txt) links to no file the folder
lacks: every Markdown link [text](target) that is not a web address must name a file
beside it. Prints each link it finds, ok or FAIL."""

from __future__ import annotations

import re
import sys
from pathlib import Path
from urllib.parse import unquote

LINK = re.compile(r"\]\(([^)\s]*)[^)]*\)")
WEB = re.compile(r"^(https?|mailto):", re.IGNORECASE)


def main(argv: list) -> int:
    if len(argv) != 1:
        print("usage: check_links.py README.txt", file=sys.stderr)
        return 2
    text_file = Path(argv[0])
    folder = text_file.parent
    failed = 0
    for number, line in enumerate(text_file.read_text(encoding="utf-8").splitlines(), 1):
        for target in LINK.findall(line):
            if WEB.match(target) or target.startswith("#"):
                continue
            name = unquote(target.split("#", 1)[0])
            present = bool(name) and (folder / name).is_file() and \
                (folder / name).resolve().parent == folder.resolve()
            print(f"{'ok  ' if present else 'FAIL'} {text_file.name}:{number}: link to {target}")
            failed += 0 if present else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
