#!/usr/bin/env python3
"""`vorpane --help` and `--version` answer without starting anything: with no display and no session
bus they end at once, and the home folder stays empty. An unknown option is refused before anything
starts; so is --automation, which only the test build takes (it lets WebDriver drive its window)."""
import os
import shutil
import subprocess
import sys
import tempfile


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: expected {wanted!r}, got {actual!r}")
    print(f"ok: {what}")


def files_under(folder):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names)


def main(exe, version, test_host):
    home = tempfile.mkdtemp(prefix="vorpane-cli-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    try:
        def run(*args, program=exe):
            r = subprocess.run([program, *args], env=env, capture_output=True, text=True)
            return r.returncode, r.stdout, r.stderr

        for flag in ("--help", "-h"):
            code, out, err = run(flag)
            expect((code, err), (0, ""), f"{flag} answers")
            expect(out.startswith("Usage:\n  vorpane [OPTION") and "[vorpane://LINK…]" in out, True,
                   f"{flag} shows the usage")
            expect(all(o in out for o in ("-h, --help", "-V, --version")), True, f"{flag} lists the options")
            expect("--automation" in out, False, f"{flag} hides the test-only option")
        for flag in ("--version", "-V"):
            expect(run(flag), (0, f"Vorpane {version}\n", ""), f"{flag} prints the version")
        expect(run("vorpane://open", "--version")[:2], (0, f"Vorpane {version}\n"), "--version after a link")
        for args in (["--automation"], ["--automation=1"], ["vorpane://open", "--automation"]):
            flag = next(a for a in args if a.startswith("--automation"))
            expect(run(*args), (2, "", f"vorpane: unknown option {flag}\nTry 'vorpane --help'.\n"),
                   f"{' '.join(args)} is refused")
        expect(run("--automation", "--version", program=test_host), (0, f"Vorpane {version}\n", ""),
               "the test build takes --automation")
        for args in (["--bogus"], ["vorpane://open", "-x"]):
            bad = args[-1]
            expect(run(*args), (2, "", f"vorpane: unknown option {bad}\nTry 'vorpane --help'.\n"),
                   f"{' '.join(args)} is refused as an unknown option")

        expect(files_under(home), [], "nothing written to the home folder")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
