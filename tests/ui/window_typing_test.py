#!/usr/bin/python3
"""Typing into a new button's address or text field in the program's own window, with real key
events, while the program (back end, window host and WebKit's processes) is held to a quarter of one
core: ten rounds at each of two typing speeds. Every key stays in the field and what is stored is
what was typed, before and after the editor closes. Needs a writable cpu cgroup (root); without one
it is skipped (77)."""
import asyncio
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_pairing_test import check, free_cells, main_window, paired_window, run  # noqa: E402

CGROUP = f"/sys/fs/cgroup/cpu/vorpane-typing-{os.getpid()}"
QUOTA = 25  # per cent of one core
ROUNDS = 10
SPEEDS = (60, 120)  # ms between keys
WORDS = {"url": "https://example.com/a b", "text": "hello world"}


def slow_down():
    """A cpu cgroup holding its processes to QUOTA % of one core, or None where none can be made."""
    try:
        os.makedirs(CGROUP)
        with open(f"{CGROUP}/cpu.cfs_period_us", "w") as f:
            f.write("100000")
        with open(f"{CGROUP}/cpu.cfs_quota_us", "w") as f:
            f.write(str(QUOTA * 1000))
    except OSError:
        return None
    try:
        # A process with a real-time thread joins only a group with real-time time of its own.
        with open(f"{CGROUP}/cpu.rt_runtime_us", "w") as f:
            f.write("10000")
    except OSError:
        pass
    return CGROUP


def program_processes():
    """The program's processes: the test program this test started and every process that carries
    its environment (the window host and WebKit's processes, however they were started)."""
    def environ(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f.read().split(b"\0")
        except OSError:
            return []

    def parent(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return None

    pids = [int(e) for e in os.listdir("/proc") if e.isdigit()]
    mine = [p for p in pids if parent(p) == os.getpid()]
    marks = {v for p in mine for v in environ(p) if v.startswith(b"VORPANE_TEST_BRIDGE_FILE=")}
    return [p for p in pids if marks & set(environ(p))]


def hold(group, pids):
    for pid in pids:
        try:
            with open(f"{group}/cgroup.procs", "w") as f:
                f.write(str(pid))
        except OSError as e:
            if os.path.exists(f"/proc/{pid}"):  # not one that ended meanwhile
                print(f"could not hold {pid}: {e}")


async def settled(page, script, want):
    """The script's value once it is `want`; a value that differs and stays the same over 30 answers
    in a row is taken as the last (a lost key never arrives)."""
    last, same = None, 0
    while True:
        v = await page.run(script)
        if v == want:
            return v
        same = same + 1 if v == last else 0
        if same >= 30:
            return v
        last = v
        await asyncio.sleep(0.1)


async def round_trip(page, cell, action, delay):
    """Picks `action` on the empty `cell`, types into its field with real keys `delay` ms apart and
    closes the editor; what the field showed and what was stored, before and after the close."""
    want = WORDS[action]
    field = "[data-key=url]" if action == "url" else "[data-key=text]"
    await page.run(f"document.querySelector('[data-testid=cell-{cell}]').click();")
    await page.until(f"return !!document.querySelector('[data-action=\"{action}\"]');")
    await page.run(f"document.querySelector('[data-action=\"{action}\"]').click();")
    await page.until(f"return document.activeElement === document.querySelector('{field}');")
    win = main_window()
    if win:
        subprocess.run(["xdotool", "windowactivate", "--sync", win], check=False)
    # Over what the field holds (the address field starts with "https://"), as a user selects it first.
    select = await asyncio.create_subprocess_exec("xdotool", "key", "ctrl+a")
    await select.wait()
    typing = await asyncio.create_subprocess_exec("xdotool", "type", "--delay", str(delay), want)
    await typing.wait()
    value = f"return document.querySelector('{field}')?.value ?? null;"
    shown = await settled(page, value, want)
    stored_js = (f"const b = (await window.__VORPANE__.invoke('list_buttons', {{}})).find(b => b.position === {cell});"
                 "return b ? b.actionValue : null;")
    stored = await settled(page, stored_js, want)
    await page.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    await page.until("return !document.querySelector('[data-testid=button-editor]');")
    after = await settled(page, stored_js, want)
    return shown, stored, after, want


async def scenario(info):
    group = slow_down()
    if group is None:
        print("no writable cpu cgroup: skipped")
        sys.exit(77)
    try:
        async with paired_window(info) as (page, phone):
            cell = (await free_cells(page))[0]
            hold(group, program_processes())
            lost = 0
            for delay in SPEEDS:
                for i in range(ROUNDS):
                    action = "url" if i % 2 == 0 else "text"
                    hold(group, program_processes())  # WebKit's processes started since
                    shown, stored, after, want = await round_trip(page, cell, action, delay)
                    ok = shown == want and stored == want and after == want
                    lost += 0 if ok else 1
                    print(f"{'ok  ' if ok else 'FAIL'} {delay} ms round {i + 1} {action}: field {shown!r}, "
                          f"stored {stored!r}, after closing {after!r}")
                    b = await page.run(
                        f"return (await window.__VORPANE__.invoke('list_buttons', {{}})).find(b => b.position === {cell});")
                    await page.run(f"await window.__VORPANE__.invoke('delete_button', "
                                   f"{{id: {json.dumps(b['id'])}, pageId: {json.dumps(b['pageId'])}}});"
                                   "await window.__VORPANE__.emit('buttons-changed');")
                    await page.until(f"return !!document.querySelector('[data-testid=cell-{cell}].is-empty') || "
                                     f"!!document.querySelector('.carousel-slot:first-child [data-testid=cell-{cell}].is-empty');")
            with open(f"{group}/cgroup.procs") as f:
                held = [line.strip() for line in f if line.strip()]
            names = sorted({open(f"/proc/{p}/comm").read().strip() for p in held if os.path.exists(f"/proc/{p}/comm")})
            with open(f"{group}/cpu.stat") as f:
                stat = dict(line.split() for line in f)
            print(f"held: {', '.join(names)}; throttled in {stat.get('nr_throttled')} of {stat.get('nr_periods')} periods")
            check("the program's processes were held back", int(stat.get("nr_throttled", 0)) > 0, True)
            check(f"{2 * ROUNDS} fields typed at {QUOTA} % of a core keep every key, in the field and the store", lost, 0)
            await phone.close()
    finally:
        for pid in program_processes():
            try:
                with open("/sys/fs/cgroup/cpu/cgroup.procs", "w") as f:
                    f.write(str(pid))
            except OSError:
                pass
        try:
            os.rmdir(group)
        except OSError:
            pass


def main():
    run("vorpane-ui-typing-", scenario)


if __name__ == "__main__":
    main()
