#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md resolves: the file it names
is in the tree, and its #anchor, if any, names a heading of that file (as
GitHub makes anchors of headings). A page split or a heading reworded leaves
no reader at a dead end.

Usage: links_test.py SOURCE"""

import re
import sys
from pathlib import Path

import support

# [text](target) and ![alt](target); a target has no space (a title after
# one is left out).
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s[^)]*)?\)")
FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
HEADING = re.compile(r"^#{1,6} +(.+?) *#*$", re.M)


def pages(root):
    return [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def anchors(text):
    """The anchors of text's headings: lower case, all but letters, digits,
    spaces, hyphens and underscores dropped, spaces as hyphens; a repeated
    one numbered from -1."""
    seen = {}
    for heading in HEADING.findall(FENCE.sub("", text)):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f"{slug}-{count}"


def dead_links(root, page):
    """Each relative link of page that does not resolve, with what is missing."""
    text = FENCE.sub("", page.read_text())
    for target in LINK.findall(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue
        path, _, anchor = target.partition("#")
        named = (page.parent / path if path else page).resolve()
        if not named.exists() or root.resolve() not in (named, *named.parents):
            yield target, f"no file {path} in the tree"
        elif anchor and (named.suffix != ".md" or anchor not in set(anchors(named.read_text()))):
            yield target, f"no heading of {named.relative_to(root.resolve())} makes #{anchor}"


def main():
    root = Path(sys.argv[1])
    failures = [f"FAIL: {page.relative_to(root)}: ({target}): {missing}"
                for page in pages(root) for target, missing in dead_links(root, page)]
    if failures:
        print("\n".join(failures))
        return 1
    print(f"ok: every relative link of {len(pages(root))} pages resolves")
    return 0


if __name__ == "__main__":
    support.run(main)
