#!/usr/bin/python3
"""The menu entry and the metainfo as the build writes them: Name, GenericName, Comment and Keywords,
the summary and every paragraph and item of the description in English, Japanese and Korean, each the
text of the UI's catalogue (ui/src/i18n/desktopEntry.json); desktop-file-validate and appstreamcli
validate --pedantic find nothing. Usage: desktop_entry_test.py <entry> <metainfo> <texts>."""
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

entry_file, metainfo_file, texts_file = sys.argv[1:4]
texts = json.load(open(texts_file, encoding="utf-8"))
failures = []
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def check(what, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": got {got!r}, want {want!r}"))
    if not ok:
        failures.append(what)


entry = {}
for line in open(entry_file, encoding="utf-8"):
    if "=" in line and not line.startswith("#"):
        key, value = line.rstrip("\n").split("=", 1)
        entry[key] = value
fields = {"Name": "name", "GenericName": "genericName", "Comment": "comment", "Keywords": "keywords"}
for lang in ("en", "ja", "ko"):
    for field, key in fields.items():
        name = field if lang == "en" else f"{field}[{lang}]"
        check(f"the entry's {name}", entry.get(name), texts[lang][key])

root = ET.parse(metainfo_file).getroot()


def by_lang(elements):
    return {e.get(XML_LANG, "en"): e.text for e in elements}


description = root.find("description")
for lang in ("en", "ja", "ko"):
    t = texts[lang]
    check(f"the metainfo's {lang} name", by_lang(root.findall("name")).get(lang), t["name"])
    check(f"the metainfo's {lang} summary", by_lang(root.findall("summary")).get(lang), t["summary"])
    paragraphs = [p.text for p in description.findall("p") if p.get(XML_LANG, "en") == lang]
    check(f"the metainfo's {lang} paragraphs", paragraphs, [t["intro"], t["details"]])
    items = [li.text for li in description.find("ul").findall("li") if li.get(XML_LANG, "en") == lang]
    check(f"the metainfo's {lang} list", items, t["features"])

r = subprocess.run(["desktop-file-validate", entry_file], capture_output=True, text=True)
check("desktop-file-validate finds nothing", (r.returncode, r.stdout + r.stderr), (0, ""))
r = subprocess.run(["appstreamcli", "validate", "--pedantic", "--no-net", metainfo_file], capture_output=True, text=True)
check("appstreamcli validate --pedantic passes", (r.returncode, "Validation was successful" in r.stdout), (0, True))
if r.returncode:
    print(r.stdout + r.stderr)
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
