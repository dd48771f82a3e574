#!/usr/bin/env python3
"""The "vorpane://" handler as a desktop user meets it, read and set with GIO's own `gio mime`: the
first start makes the program the links' handler; a handler the user picks afterwards stays through
restarts; an installed desktop entry replaces the run-time one, and a copy the user edited is kept."""
import os
import shutil
import subprocess
import sys
import tempfile

from output_lines import OutputLines

SKIP = 77
ENTRY = "com.vorpane.desktop.desktop"
TYPE = "x-scheme-handler/vorpane"
SYSTEM_DIRS = ["/usr/local/share", "/usr/share"]


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: expected {wanted!r}, got {actual!r}")
    print(f"ok: {what}")


class Program(OutputLines):
    def __init__(self, exe, env):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        self.read_lines(self.p.stdout)
        # Set-up (and with it the handler's registration) is done before "ready".
        if self.first_line(lambda l: l == "ready") is None:
            raise AssertionError("program ended:\n" + "\n".join(self.lines[-20:]))

    def outcome(self):
        with self.cv:
            found = [l for l in self.lines if "deep link handler" in l]
        return found[-1].split("outcome=", 1)[1] if found else None

    def stop(self):
        self.p.terminate()
        self.p.wait()


def default_handler(env):
    out = subprocess.run(["gio", "mime", TYPE], env=env, capture_output=True, text=True).stdout
    first = out.splitlines()[0] if out else ""
    return first.split(": ", 1)[1] if first.startswith("Default application") else None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def installed_copy(template, exe):
    """The build's desktop entry as installed, starting the program under test (GIO skips an entry
    whose TryExec is missing)."""
    lines = []
    for line in open(template).read().splitlines():
        if line.startswith("TryExec="):
            line = f"TryExec={exe}"
        elif line.startswith("Exec="):
            line = f"Exec={exe} %u"
        lines.append(line)
    return "\n".join(lines) + "\n"


def main(exe, template):
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("skipped: run under scripts/with-desktop")
        return SKIP
    if any(os.path.exists(f"{d}/applications/{ENTRY}") for d in SYSTEM_DIRS):
        print("skipped: the program is installed on this machine")
        return SKIP
    home = tempfile.mkdtemp(prefix="vorpane-links-")
    system = os.path.join(home, "system")
    env = dict(os.environ, HOME=home, NO_COLOR="1", XDG_DATA_DIRS=":".join([system] + SYSTEM_DIRS))
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    apps = os.path.join(home, ".local/share/applications")
    run_time_entry = os.path.join(apps, ENTRY)
    try:
        # The first start writes the run-time entry (not in the menu) and claims the links.
        app = Program(exe, env)
        app.stop()
        entry = open(run_time_entry).read()
        expect("NoDisplay=true" in entry and f"MimeType={TYPE};" in entry, True, "run-time entry for the links")
        expect(f'Exec="{os.path.realpath(exe)}" %u' in entry, True, "run-time entry starts this program")
        expect(default_handler(env), ENTRY, "the first start makes the program the links' handler")

        # The user picks another handler; restarts leave it.
        write(os.path.join(apps, "other-links.desktop"),
              f"[Desktop Entry]\nType=Application\nName=Other Links\nExec=true %u\nMimeType={TYPE};\n")
        subprocess.run(["gio", "mime", TYPE, "other-links.desktop"], env=env, check=True, capture_output=True)
        expect(default_handler(env), "other-links.desktop", "the user's choice is set")
        for _ in range(2):
            app = Program(exe, env)
            expect(app.outcome(), "handler left as chosen", "a later start reports the handler as left")
            app.stop()
            expect(default_handler(env), "other-links.desktop", "the user's choice stays after a restart")

        # An installed entry: the run-time one goes; the choice still stays.
        installed = installed_copy(template, os.path.realpath(exe))
        write(os.path.join(system, "applications", ENTRY), installed)
        app = Program(exe, env)
        app.stop()
        expect(os.path.exists(run_time_entry), False, "the run-time entry is removed beside an installed one")
        expect(default_handler(env), "other-links.desktop", "the user's choice stays with an installed entry")

        # A copy of the installed entry that the user edited (as a menu editor writes it) is kept.
        edited = installed + "NoDisplay=true\n"
        write(run_time_entry, edited)
        app = Program(exe, env)
        app.stop()
        expect(open(run_time_entry).read(), edited, "the user's edited entry is kept")

        # A first start beside an installed entry claims the links for it, writing no entry of its own.
        os.remove(run_time_entry)
        shutil.rmtree(os.path.join(home, ".config"), ignore_errors=True)
        shutil.rmtree(os.path.join(home, ".local/state"), ignore_errors=True)
        app = Program(exe, env)
        app.stop()
        expect(os.path.exists(run_time_entry), False, "no run-time entry beside an installed one")
        expect(default_handler(env), ENTRY, "the first start claims the links for the installed entry")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
