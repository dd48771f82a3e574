#!/usr/bin/env python3
"""The package's copyright file against what the program is built from: every npm package the web
UI bundles (ui/package-lock.json, development packages left out) is named under its own licence,
no package that is not bundled is named, and every licence named has its text."""
import json
import os
import sys


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: expected {wanted!r}, got {actual!r}")
    print(f"ok: {what}")


def paragraphs(text):
    """The copyright file's paragraphs as dicts of field -> value (continuation lines joined by newlines)."""
    out = []
    for block in text.strip().split("\n\n"):
        fields, last = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[last] += "\n" + line.strip()
            else:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
        out.append(fields)
    return out


def main(source):
    lock = json.load(open(os.path.join(source, "ui/package-lock.json")))["packages"]
    bundled = {f"ui/{path}": entry.get("license") for path, entry in lock.items()
               if path and not entry.get("dev") and not entry.get("devOptional")}
    paras = paragraphs(open(os.path.join(source, "resources/linux/copyright"), encoding="utf-8").read())
    expect(paras[0].get("Format"), "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "a machine-readable copyright file")
    named = {}
    for p in paras[1:]:
        for pattern in p.get("Files", "").split():
            if pattern != "*":
                named[pattern.removesuffix("/*")] = p["License"]
    expect({path: named.get(path) for path in bundled}, bundled, "every bundled package under its licence")
    expect(sorted(set(named) - set(bundled)), [], "no package named that the web UI does not bundle")
    texts = {p["License"].split("\n")[0] for p in paras if "Files" not in p and "License" in p}
    used = {p["License"] for p in paras if "Files" in p}
    expect(sorted(used - texts), [], "every licence named has its text")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
