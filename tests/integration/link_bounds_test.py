"""What a paired phone's layout may cost, against the real desktop server and fake phones: a phone
that fills an 8 x 8 page is refused past the layout's bound with nothing stored while another phone's
presses are answered, a layout stored beyond the bound is read within it, and sessions that stop
reading what they are sent are ended while a phone that reads slowly gets all of it."""

import asyncio
import base64
import json
import multiprocessing
import os
import socket
import tempfile
import time
import types
import unittest

from dissononce.dh.x25519.private import PrivateKey
from fake_phone import Desktop, Phone
from proc_tree import memory_mib

LAYOUT_BOUND = 32 << 20  # bytes of a layout's texts
ICON_BOUND = 12582912  # decoded bytes of one icon


def icon(n):
    return "data:image/png;base64," + base64.b64encode(bytes(n)).decode()


async def receive(phone):
    """One whole message as (type, message): pieces joined once, a layout.full parsed only for its
    size, so that a reader of many large pushes keeps up."""
    pieces = []
    while True:
        env = json.loads(await phone.ws.recv())
        pieces.append(phone.recv_cs.decrypt_with_ad(b"", base64.b64decode(env["data"])))
        if not env.get("more"):
            break
    data = b"".join(pieces)
    if data.startswith(b'{"type":"layout.full"'):
        return "layout.full", {"size": len(data), "text": data}
    msg = json.loads(data)
    return msg["type"], msg


def press_until_told(port, desktop_pub, private_key, source, button_id, conn):
    """A second phone in a process of its own, as a real one is a device of its own: it reconnects
    with its pairing's key, presses `button_id` every 0.2 s until told to stop, and sends back how
    long each answer took. Reading the editor's large answers in the test's process never delays it."""
    phone = Phone(types.SimpleNamespace(port=port, pub=desktop_pub), source)
    phone.keypair = phone.dh.generate_keypair(PrivateKey(private_key))
    phone.pubkey = phone.keypair.public.data.hex()

    async def run():
        await phone.reconnect()
        await phone.noise()
        inbox = asyncio.Queue()

        async def pump():
            while True:
                await inbox.put(await receive(phone))

        pumping = asyncio.create_task(pump())
        while (await inbox.get())[0] != "obs.update":
            pass
        conn.send("ready")
        answers, n = [], 0
        while not conn.poll():
            n += 1
            sent = time.monotonic()
            await phone.send_secure({"type": "button.press", "id": f"p{n}", "buttonId": button_id})
            while True:
                kind, msg = await inbox.get()
                if kind != "layout.full" and msg.get("id") == f"p{n}":
                    break
            answers.append((time.monotonic() - sent, kind, msg.get("code")))
            await asyncio.sleep(0.2)
        pumping.cancel()
        conn.send(answers)

    asyncio.run(run())


class LayoutBoundsTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.desktop = Desktop()

    def tearDown(self):
        self.desktop.close()

    async def ready_phone(self):
        """A paired phone whose messages are read as they come, as a phone's are, into `phone.inbox`:
        a phone that stopped reading while it sends would hold the desktop's pushes up."""
        phone = Phone(self.desktop)
        await phone.login()
        phone.inbox = asyncio.Queue()

        async def pump():
            try:
                while True:
                    await phone.inbox.put(await receive(phone))
            except Exception as e:  # the connection ended: whoever waits is told
                await phone.inbox.put(("closed", {"error": repr(e)}))

        phone.pump = asyncio.create_task(pump())
        self.addAsyncCleanup(self.stop, phone.pump)
        self.assertEqual((await phone.inbox.get())[0], "obs.update")
        return phone

    @staticmethod
    async def stop(task):
        task.cancel()
        try:
            await task
        except BaseException:
            pass

    async def reply(self, phone, id_):
        """The reply to request `id_`, skipping the pushes before it."""
        while True:
            kind, msg = await phone.inbox.get()
            self.assertNotEqual(kind, "closed", msg)
            if kind == "layout.full":
                if msg["text"].startswith(b'{"type":"layout.full","id":' + json.dumps(id_).encode() + b","):
                    return kind, msg
                continue
            if msg.get("id") == id_:
                return kind, msg

    async def empty_page(self, phone):
        """The layout's first read seeds its presets and its second page: the next one shows that page,
        which holds no presets."""
        pages = []
        while len(pages) < 2:
            await phone.send_secure({"type": "layout.fetch", "id": "f"})
            _, full = await self.reply(phone, "f")
            pages = json.loads(full["text"])["pages"]
        return pages[1]["id"]

    async def test_a_phone_that_reads_slowly_gets_the_newest_layout_once_not_every_change(self):
        self.assertEqual(self.desktop.cmd("setting grid_cols 8"), "ok")
        self.assertEqual(self.desktop.cmd("setting grid_rows 8"), "ok")
        editor = await self.ready_phone()
        page = await self.empty_page(editor)
        slow = Phone(self.desktop)
        await slow.login()  # and reads nothing while the editor makes ten changes of 2 MiB each
        ids = [f"big{i}" for i in range(10)]
        for i, id_ in enumerate(ids):
            button = {"id": id_, "pageId": page, "position": i, "label": "B", "actionType": "test:x",
                      "actionValue": "", "icon": icon(2 << 20)}
            await editor.send_secure({"type": "layout.upsert", "id": f"u{i}", "button": button})
            self.assertEqual((await self.reply(editor, f"u{i}"))[0], "layout.full")
        async def pushes_until(shown):
            """The layout pushes the slow phone reads up to the first that shows every id of `shown`."""
            n = 0
            while True:
                kind, msg = await receive(slow)
                if kind == "layout.full":
                    n += 1
                    if set(shown) <= {b["id"] for b in json.loads(msg["text"])["buttons"]}:
                        return n

        self.assertLess(await pushes_until(ids), len(ids))
        # Nothing older is left to push: the next change is the next push.
        last = {"id": "last", "pageId": page, "position": 10, "label": "L", "actionType": "test:x", "actionValue": ""}
        await editor.send_secure({"type": "layout.upsert", "id": "u-last", "button": last})
        self.assertEqual((await self.reply(editor, "u-last"))[0], "layout.full")
        self.assertEqual(await pushes_until(["last"]), 1)

    async def test_a_phone_filling_a_page_is_refused_past_the_bound_while_another_phone_is_answered(self):
        self.desktop.cmd("seed")  # btn-fail, pressed below, answers exec_error
        self.assertEqual(self.desktop.cmd("setting grid_cols 8"), "ok")
        self.assertEqual(self.desktop.cmd("setting grid_rows 8"), "ok")
        editor = await self.ready_phone()
        presser = Phone(self.desktop)
        await presser.login()
        await presser.close()
        page = await self.empty_page(editor)

        spawn = multiprocessing.get_context("spawn")
        ours, theirs = spawn.Pipe()
        pressing = spawn.Process(target=press_until_told, args=(
            self.desktop.port, self.desktop.pub, presser.keypair.private.data, presser.source, "btn-fail", theirs))
        pressing.start()
        self.addCleanup(pressing.kill)
        self.assertEqual(await asyncio.to_thread(ours.recv), "ready")
        real = 300 << 10  # a photo as an icon
        sizes = []
        for i in range(64):
            button = {"id": f"cell{i}", "pageId": page, "position": i, "label": f"C{i}", "actionType": "test:x",
                      "actionValue": "", "icon": icon(real)}
            await editor.send_secure({"type": "layout.upsert", "id": f"u{i}", "button": button})
            kind, msg = await self.reply(editor, f"u{i}")
            self.assertEqual(kind, "layout.full", msg)
            sizes.append(msg["size"])
        stored = "SELECT count(*) || ':' || sum(length(icon)) FROM buttons WHERE id LIKE 'cell%'"
        before = self.desktop.sql(stored)
        self.assertEqual(before.split(":")[0], "64")

        # Past the bound: an icon at its own bound in place of a photo, and one more button.
        refused = [
            {"id": "cell0", "pageId": page, "position": 0, "label": "C0", "actionType": "test:x", "actionValue": "",
             "icon": icon(ICON_BOUND)},
            {"id": "more", "pageId": page, "position": 0, "label": "M", "actionType": "test:x", "actionValue": "",
             "icon": icon(8 << 20)},
        ]
        for i, button in enumerate(refused):
            await editor.send_secure({"type": "layout.upsert", "id": f"r{i}", "button": button})
            kind, msg = await self.reply(editor, f"r{i}")
            self.assertEqual((kind, msg["code"]), ("error", "invalid_button"), msg)
            self.assertRegex(msg["message"], r"^the layout would hold \d+ bytes, more than 33554432; nothing was stored$")
        self.assertEqual(self.desktop.sql(stored), before)
        self.assertIsNone(self.desktop.sql("SELECT id FROM buttons WHERE id = 'more'"))

        ours.send("stop")
        answers = await asyncio.to_thread(ours.recv)
        pressing.join()
        self.assertTrue(answers)
        self.assertEqual({(kind, code) for _, kind, code in answers}, {("error", "exec_error")})
        latencies = sorted(t for t, _, _ in answers)
        rss, peak = memory_mib(self.desktop.proc.pid)
        print(f"\nfull page: layout.full of {sizes[-1]} bytes; back end {rss} MiB, peak {peak} MiB; "
              f"{len(latencies)} presses answered, median {latencies[len(latencies) // 2]:.3f} s, "
              f"slowest {latencies[-1]:.3f} s", flush=True)
        self.assertLessEqual(sizes[-1], LAYOUT_BOUND + 64 * 1024)

    async def test_a_start_on_a_layout_stored_beyond_the_bound_sends_it_within_the_bound_and_can_cut_it_down(self):
        kept = tempfile.TemporaryDirectory()
        self.addCleanup(kept.cleanup)
        db = os.path.join(kept.name, "vorpane.db")
        self.desktop.close()
        self.desktop = Desktop(db=db)
        self.assertEqual(self.desktop.cmd("setting grid_cols 8"), "ok")
        self.assertEqual(self.desktop.cmd("setting grid_rows 8"), "ok")
        page = self.desktop.cmd("seed").split()[1]
        # Forty buttons on the grid with icons at the icon bound, as an older version let phones store them.
        for i in range(40):
            self.desktop.sql("INSERT INTO buttons (id, layout_key, page_id, position, label, icon, action_type, "
                             f"action_value, show_label) VALUES ('old{i}', '8x8', '{page}', {10 + i}, 'L', "
                             f"printf('%.*c', {ICON_BOUND}, 'A'), 'test:x', '', 0)")
        self.assertEqual(self.desktop.sql("SELECT count(*) FROM buttons WHERE id LIKE 'old%'"), "40")
        self.desktop.close()

        self.desktop = Desktop(db=db)  # the next start, on what is stored
        phone = await self.ready_phone()
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        _, full = await self.reply(phone, "f")
        self.assertLessEqual(full["size"], LAYOUT_BOUND + 64 * 1024)
        shown = json.loads(full["text"])
        self.assertIn("old0", {b["id"] for b in shown["buttons"]})
        rss, peak = memory_mib(self.desktop.proc.pid)
        print(f"\nstarted on an over-bound layout of {40 * ICON_BOUND} bytes: layout.full of {full['size']} bytes; "
              f"back end {rss} MiB, peak {peak} MiB", flush=True)

        # The phone can still delete what is there.
        await phone.send_secure({"type": "layout.delete", "id": "d", "buttonId": "old0"})
        kind, _ = await self.reply(phone, "d")
        self.assertEqual(kind, "layout.full")
        self.assertEqual(self.desktop.sql("SELECT count(*) FROM buttons WHERE id LIKE 'old%'"), "39")


BIG = 4 << 20  # one big button's icon text: four of them make a layout larger than loopback's buffers


class SilentSessionsTest(unittest.IsolatedAsyncioTestCase):
    """Phones that stop reading while the desktop writes to them. Times and the bound of held layouts
    are shortened; `limits` of each test says how."""

    # The keep-alive out of the way: the write watch alone ends the session here.
    limits = {"ping_ms": 600000, "write_timeout_ms": 3000, "write_stall_ms": 300}

    def setUp(self):
        self.desktop = Desktop(limits=self.limits)
        self.assertEqual(self.desktop.cmd("setting grid_cols 8"), "ok")
        self.assertEqual(self.desktop.cmd("setting grid_rows 8"), "ok")
        page = self.desktop.cmd("seed").split()[1]
        for i in range(4):
            self.desktop.sql("INSERT INTO buttons (id, layout_key, page_id, position, label, icon, action_type, "
                             f"action_value, show_label) VALUES ('big{i}', '8x8', '{page}', {10 + i}, 'L', "
                             f"printf('%.*c', {BIG}, 'A'), 'test:x', '', 0)")
        self.changes = 0

    def tearDown(self):
        self.desktop.close()

    def change_layout(self):
        """A new value on one button: the next fetch is a snapshot of its own."""
        self.changes += 1
        self.assertEqual(self.desktop.cmd(f"button chg 20 test:x v{self.changes}"), "ok")

    async def fetch_and_stop_reading(self, phone):
        """The phone asks for the layout and reads nothing from then on."""
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        phone.ws.transport.pause_reading()
        self.addCleanup(phone.ws.transport.abort)

    def ended_while_writing(self):
        return [l for l in self.desktop.log_lines() if "connection ended while writing" in l]

    async def test_a_phone_that_stops_reading_is_ended_although_it_sends_pongs(self):
        phone = Phone(self.desktop)
        await phone.login()
        await phone.recv_kind("obs.update")
        await self.fetch_and_stop_reading(phone)

        async def pong():
            while True:  # unasked pongs, as a phone's stack may send them, prove no reading
                await phone.ws.pong(b"unasked")
                await asyncio.sleep(0.2)

        pongs = asyncio.create_task(pong())
        self.addCleanup(pongs.cancel)
        log = await self.desktop.wait_log("connection ended while writing")
        [line] = [l for l in log if "connection ended while writing" in l]
        self.assertIn("the phone took no data", line)
        self.assertIn(phone.source + ":", line)
        while self.desktop.connected():
            await asyncio.sleep(0.05)
        self.assertEqual([t["kind"] for t in self.desktop.events("device-toast")], ["connected", "disconnected"])

class KeepAliveTest(SilentSessionsTest):
    # Pings every 3 s: only their answers, or data the phone is still taking, keep a session (long
    # enough that a test process the machine's load holds up for a moment still counts as reading).
    limits = {"ping_ms": 3000, "write_timeout_ms": 6000, "write_stall_ms": 300}

    test_a_phone_that_stops_reading_is_ended_although_it_sends_pongs = None

    async def test_unasked_pongs_keep_no_phone_that_stopped_reading(self):
        phone = Phone(self.desktop)
        await phone.login()
        await phone.recv_kind("obs.update")
        phone.ws.transport.pause_reading()  # nothing is being written to it: only the pings judge
        pongs = 0
        while self.desktop.connected():
            await phone.ws.pong(b"unasked")
            pongs += 1
            await asyncio.sleep(0.2)
        self.assertGreater(pongs, 5)
        self.assertEqual(self.ended_while_writing(), [])

    async def test_a_phone_that_reads_slowly_gets_the_whole_layout_and_stays(self):
        phone = Phone(self.desktop)
        phone.connect_options = {"max_queue": 1, "read_limit": 1 << 16}  # holds one message read ahead
        await phone.login()
        # A small window: the desktop's writes wait on this phone's reading all along.
        phone.ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        await phone.recv_kind("obs.update")
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        started = time.monotonic()
        joined, pieces = b"", 0
        while True:
            env = json.loads(await phone.ws.recv())
            joined += phone.recv_cs.decrypt_with_ad(b"", base64.b64decode(env["data"]))
            pieces += 1
            if not env.get("more"):
                break
            await asyncio.sleep(0.04)  # about 1.5 MB/s
        took = time.monotonic() - started
        layout = json.loads(joined)
        self.assertEqual(layout["id"], "f")
        self.assertEqual({b["id"] for b in layout["buttons"] if b["id"].startswith("big")},
                         {"big0", "big1", "big2", "big3"})
        print(f"\nslow reader: {len(joined)} bytes in {pieces} pieces over {took:.1f} s "
              f"(write time-out {self.limits['write_timeout_ms'] / 1000} s)", flush=True)
        self.assertEqual(self.ended_while_writing(), [])
        # Still connected, and answering: the keep-alive's pings were answered once it read them.
        await asyncio.sleep(7)
        await phone.send_secure({"type": "layout.fetch", "id": "again"})
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "again")
        self.assertEqual([d["pubkey"] for d in self.desktop.connected()], [phone.pubkey])


class HeldSessionsTest(SilentSessionsTest):
    # No time-out ends them here: only a newer session or the bound of held layouts.
    limits = {"ping_ms": 600000, "write_timeout_ms": 600000, "write_stall_ms": 300,
              "held_layouts_bytes": 5 * BIG}

    test_a_phone_that_stops_reading_is_ended_although_it_sends_pongs = None

    async def test_each_new_session_of_a_phone_ends_the_one_before(self):
        first = Phone(self.desktop)
        await first.login()
        addrs = []
        for n in range(6):
            phone = first if n == 0 else Phone(self.desktop)
            if n:
                phone.keypair, phone.pubkey = first.keypair, first.pubkey
                self.assertEqual((await phone.reconnect())["type"], "auth.ok")
                await phone.noise()
            await phone.recv_kind("obs.update")
            self.change_layout()
            await self.fetch_and_stop_reading(phone)
            while len(addrs) <= n:  # the entry is this session's once its registration is done
                now = [d["addr"] for d in self.desktop.connected()]
                if now and now[0] not in addrs:
                    addrs.append(now[0])
                else:
                    await asyncio.sleep(0.02)
        await self.desktop.wait_log("client disconnected")
        while sum("client disconnected" in l for l in self.desktop.log_lines()) < 5:
            await asyncio.sleep(0.05)
        self.assertEqual(sum("older session replaced" in l for l in self.desktop.log_lines()), 5)
        self.assertEqual([d["addr"] for d in self.desktop.connected()], [addrs[-1]])
        self.assertEqual(self.ended_while_writing(), [])
        # Replaced, not gone: the desktop was told of no disconnection.
        self.assertEqual({t["kind"] for t in self.desktop.events("device-toast")}, {"connected"})
        rss, peak = memory_mib(self.desktop.proc.pid)
        print(f"\nsix sessions of one phone, each sent its own layout of {4 * BIG} bytes and stopped: "
              f"back end {rss} MiB, peak {peak} MiB", flush=True)

    async def test_blocked_sessions_hold_layouts_no_longer_current_within_the_bound(self):
        phones = []
        for _ in range(3):
            phone = Phone(self.desktop)
            await phone.login()
            await phone.recv_kind("obs.update")
            self.change_layout()
            await self.fetch_and_stop_reading(phone)
            phones.append(phone)
        # The first two hold layouts no longer current (8 big icons, past the bound of 5): one of
        # them gives way; the other and the phone sent the current layout stay.
        await self.desktop.wait_log("held layouts past their bound")
        while len(self.desktop.connected()) > 2:
            await asyncio.sleep(0.05)
        await asyncio.sleep(1)  # more looks of the blocked sessions' watches: none gives way again
        ended = self.ended_while_writing()
        self.assertEqual(len(ended), 1, ended)
        self.assertTrue(any(p.source + ":" in ended[0] for p in phones[:2]), ended)
        self.assertIn(phones[2].pubkey, [d["pubkey"] for d in self.desktop.connected()])
        self.assertEqual(len(self.desktop.connected()), 2)


if __name__ == "__main__":
    unittest.main()
