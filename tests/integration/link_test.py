"""The phone link end to end: the real desktop server against a fake phone on independent libraries."""

import asyncio
import base64
import faulthandler
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import websockets

from fake_phone import Desktop, Phone, next_source

# A hang shows where every thread waits before ctest's time-out (1,200 s) ends the run unexplained.
faulthandler.dump_traceback_later(1140, exit=True)


class LinkTest(unittest.IsolatedAsyncioTestCase):
    limits = None  # shorter deadlines and intervals than the program's, for the test server

    def setUp(self):
        self.desktop = Desktop(limits=self.limits)

    def tearDown(self):
        self.desktop.close()

    async def ready_phone(self, **fields):
        """A paired phone with its encrypted session up and the first OBS state received."""
        phone = Phone(self.desktop)
        await phone.login(**fields)
        first = await phone.recv_secure()
        self.assertEqual(first["type"], "obs.update")
        self.assertFalse(first["connected"])
        self.assertTrue(first["id"].startswith("push-"))
        return phone

    async def window_pin_phone(self, source=None):
        """A new phone paired at its first try with a PIN the window shows now, its encrypted session up."""
        pin = self.desktop.cmd("pin").split()[1]
        phone = Phone(self.desktop, source)
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        return phone

    async def wait_until(self, predicate):
        """Waits for the condition: one never reached is a hang for ctest's time-out."""
        while not predicate():
            await asyncio.sleep(0.05)


class PairingTest(LinkTest):
    async def test_correct_proof_stores_the_device_and_opens_the_encrypted_channel(self):
        phone = Phone(self.desktop)
        pin = await phone.pair_request(deviceName="  Pixel  ", platform="android", modelName=" P8 ")
        [info] = self.desktop.events("pair-requested")
        self.assertEqual(info["deviceName"], "Pixel")
        self.assertEqual(info["platform"], "android")
        self.assertEqual(info["modelName"], "P8")
        self.assertTrue(info["addr"].startswith(phone.source + ":"))
        self.assertNotIn(pin, json.dumps(info))

        ok = await phone.handshake(pin, deviceName=" Pixel ", osVersion=" 14 ")
        self.assertEqual(list(ok), ["type", "id", "sessionToken", "serverId", "desktopName", "desktopNoisePub"])
        self.assertEqual(ok["id"], "h1")
        self.assertEqual(ok["desktopNoisePub"], self.desktop.pub)
        self.assertEqual(len(ok["sessionToken"]), 36)
        self.assertEqual(self.desktop.sql(f"SELECT name || '|' || os_version FROM devices WHERE pubkey = '{phone.pubkey}'"),
                         "Pixel|14")
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        await phone.send_secure({"type": "layout.fetch", "id": "f1"})
        full = await phone.recv_secure()
        self.assertEqual(full["type"], "layout.full")
        self.assertEqual(full["id"], "f1")
        self.assertEqual(self.desktop.cmd("status"), "none", "a used PIN is gone")

    async def test_wrong_proof_is_refused_and_the_pin_stays(self):
        pin = await Phone(self.desktop).pair_request()
        wrong = "000000" if pin != "000000" else "111111"
        phone = Phone(self.desktop)
        self.assertEqual(await phone.handshake(wrong), {"type": "auth.fail", "id": "h1", "reason": "pin_mismatch"})
        self.assertTrue(await phone.closed())
        self.assertEqual(self.desktop.pin(), pin)
        self.assertIsNone(self.desktop.sql("SELECT pubkey FROM devices"))
        # Malformed proofs count as mismatches too (from another address: one proof per 2 s is checked).
        phone = Phone(self.desktop)
        await phone.connect()
        await phone.send({"type": "auth.handshake", "id": "h2", "pubkey": phone.pubkey, "pinHmac": "xyz",
                          "nonce": "n"})
        self.assertEqual((await phone.recv())["reason"], "pin_mismatch")

    async def test_expired_pin(self):
        pin = await Phone(self.desktop).pair_request()
        self.desktop.cmd("advance 60")
        phone = Phone(self.desktop)
        self.assertEqual((await phone.handshake(pin))["reason"], "pin_expired")
        self.assertTrue(await phone.closed())

    async def test_a_used_pin_cannot_pair_a_second_phone(self):
        pin = await Phone(self.desktop).pair_request()
        first = Phone(self.desktop)
        self.assertEqual((await first.handshake(pin))["type"], "auth.ok")
        second = Phone(self.desktop)
        self.assertEqual((await second.handshake(pin))["reason"], "pin_expired")

    async def test_a_phones_pin_is_used_up_after_five_failed_proofs(self):
        pin = await Phone(self.desktop).pair_request()
        for _ in range(5):
            phone = Phone(self.desktop)
            self.assertEqual((await phone.handshake("999999" if pin != "999999" else "000000"))["reason"],
                             "pin_mismatch")
        self.assertEqual((await Phone(self.desktop).handshake(pin))["reason"], "pin_expired")

    async def test_reconnect_of_paired_and_unknown_keys(self):
        phone = await self.ready_phone()
        await phone.close()
        await self.wait_until(lambda: self.desktop.connected() == [])
        ok = await phone.reconnect(platform="ios", modelName=" iPhone ")
        self.assertEqual(ok["type"], "auth.ok")
        await phone.noise()
        await self.wait_until(lambda: len(self.desktop.connected()) == 1)
        [entry] = self.desktop.connected()
        self.assertEqual(entry["platform"], "ios")
        self.assertEqual(entry["modelName"], "iPhone")
        self.assertEqual(self.desktop.sql("SELECT model_name FROM devices"), "iPhone")
        self.assertIsNotNone(self.desktop.sql("SELECT last_disconnected_at FROM devices"))

        stranger = Phone(self.desktop)
        self.assertEqual(await stranger.reconnect(), {"type": "auth.fail", "id": "r1", "reason": "not paired"})
        self.assertTrue(await stranger.closed())


class ProofIntervalTest(LinkTest):
    # Long on the server's own clock, and passed by moving the pairing clock: no real time can run
    # it out between two proofs, however slow the machine.
    limits = {"proof_interval_ms": 30000}

    async def test_one_proof_per_address_is_checked_each_interval(self):
        pin = self.desktop.cmd("pin").split()[1]
        phone = Phone(self.desktop)
        self.assertEqual((await phone.handshake("999999" if pin != "999999" else "000000"))["reason"],
                         "pin_mismatch")
        # Answered without a look at the PIN while the interval runs, like a proof that meets none.
        self.assertEqual((await phone.handshake(pin))["reason"], "pin_expired")
        self.assertEqual(self.desktop.pin(), pin)
        self.desktop.cmd("advance 30")
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")


class HandshakeTest(LinkTest):
    async def paired(self):
        phone = Phone(self.desktop)
        pin = await Phone(self.desktop).pair_request()
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        return phone

    async def test_noise_init_failures_end_the_session_unregistered(self):
        cases = [
            ("no padding", lambda p: base64.b64encode(p.noise_init()[:47]).decode().rstrip("=")),
            ("47 bytes", lambda p: base64.b64encode(p.noise_init()[:47]).decode()),
            ("49 bytes", lambda p: base64.b64encode(p.noise_init() + b"x").decode()),
            ("other desktop key", lambda p: base64.b64encode(p.noise_init("09" * 32)).decode()),
        ]
        for name, make in cases:
            with self.subTest(name):
                phone = await self.paired()
                await phone.send({"type": "noise.init", "id": "n", "data": make(phone)})
                self.assertTrue(await phone.closed(), name)
                self.assertEqual(self.desktop.connected(), [])
        self.assertEqual(self.desktop.events("mobile-connected"), [])

    async def test_other_message_before_noise_init_is_answered_then_closed(self):
        phone = await self.paired()
        await phone.send({"type": "layout.fetch", "id": "x7"})
        self.assertEqual(await phone.recv(), {"type": "error", "id": "x7", "code": "expected_noise_init",
                                              "message": "first post-auth message must be noise.init"})
        self.assertTrue(await phone.closed())

    async def test_close_before_noise_init(self):
        phone = await self.paired()
        await phone.close()
        await self.wait_until(lambda: self.desktop.connected() == [])

    async def test_noise_resp_has_an_empty_id_and_the_channel_works_both_ways(self):
        phone = await self.paired()
        resp = await phone.noise(init_id="anything")
        self.assertEqual(resp["id"], "")
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")


class RequestsTest(LinkTest):
    async def test_layout_fetch_upsert_delete(self):
        page = self.desktop.cmd("seed").split()[1]
        phone = await self.ready_phone()
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        full = await phone.recv_kind("layout.full")
        ids = [b["id"] for b in full["buttons"]]
        self.assertIn("btn-ok", ids)
        self.assertEqual([p["id"] for p in full["pages"]][0], page)
        self.assertEqual((full["cols"], full["rows"]), (2, 3))

        button = {"id": "new-1", "pageId": page, "position": 3, "label": "New", "actionType": "test:x",
                  "actionValue": ""}
        await phone.send_secure({"type": "layout.upsert", "id": "u", "button": button})
        got = [await phone.recv_kind("layout.full") for _ in range(2)]
        self.assertEqual(sorted(m["id"][:5] for m in got), ["push-", "u"])
        self.assertIn("new-1", [b["id"] for b in got[0]["buttons"]])

        await phone.send_secure({"type": "layout.upsert", "id": "u2", "button": dict(button, pageId="nope")})
        self.assertEqual(await phone.recv_secure(), {"type": "error", "id": "u2", "code": "storage_error",
                                                     "message": "page nope not found"})
        await phone.send_secure({"type": "layout.delete", "id": "d", "buttonId": "new-1"})
        got = [await phone.recv_kind("layout.full") for _ in range(2)]
        for m in got:
            self.assertNotIn("new-1", [b["id"] for b in m["buttons"]])

    async def test_edits_off_the_grid_or_with_too_large_an_icon_are_refused_and_change_nothing(self):
        page = self.desktop.cmd("seed").split()[1]
        editor, other = await self.ready_phone(), await self.ready_phone()
        # A button stored off the grid cannot show: no phone is sent it.
        self.assertEqual(self.desktop.cmd("button far 1000 test:x v"), "ok")
        await editor.send_secure({"type": "layout.fetch", "id": "f"})
        ids = [b["id"] for b in (await editor.recv_kind("layout.full"))["buttons"]]
        self.assertIn("btn-ok", ids)
        self.assertNotIn("far", ids)

        stored = "SELECT group_concat(id || ':' || position || ':' || length(coalesce(icon, '')), ',') FROM buttons"
        before = self.desktop.sql(stored)
        limit = 12582912  # as large as an image the window reads

        def icon(n):
            return "data:image/png;base64," + base64.b64encode(bytes(n)).decode()

        new = {"id": "new", "pageId": page, "position": 3, "label": "N", "actionType": "test:x", "actionValue": ""}
        cases = [
            (dict(new, position=6), "button position 6 is off the 2x3 grid (0 to 5); nothing was stored"),
            (dict(new, position=-1), "button position -1 is off the 2x3 grid (0 to 5); nothing was stored"),
            (dict(new, position=1000), "button position 1000 is off the 2x3 grid (0 to 5); nothing was stored"),
            (dict(new, id="btn-ok", position=1000),
             "button position 1000 is off the 2x3 grid (0 to 5); nothing was stored"),
            (dict(new, icon=icon(limit + 1)),
             "button icon is an image of 12582913 bytes, more than 12582912; nothing was stored"),
            (dict(new, toggleIcon=icon(limit + 1)),
             "button toggle icon is an image of 12582913 bytes, more than 12582912; nothing was stored"),
        ]
        for i, (button, message) in enumerate(cases):
            await editor.send_secure({"type": "layout.upsert", "id": f"u{i}", "button": button})
            self.assertEqual(await editor.recv_secure(),
                             {"type": "error", "id": f"u{i}", "code": "invalid_button", "message": message})
        self.assertEqual(self.desktop.sql(stored), before)
        self.assertEqual(self.desktop.events("layout-changed"), [])
        self.assertTrue(await other.nothing_for(1))

        # An icon of exactly the bound is stored and shown.
        await editor.send_secure({"type": "layout.upsert", "id": "u", "button": dict(new, icon=icon(limit))})
        for phone in (editor, other):
            full = await phone.recv_kind("layout.full")
            self.assertEqual([len(b["icon"]) for b in full["buttons"] if b["id"] == "new"], [len(icon(limit))])

    async def test_button_press_success_sends_nothing_and_failure_answers_exec_error(self):
        self.desktop.cmd("seed")
        phone = await self.ready_phone()
        await phone.send_secure({"type": "button.press", "id": "b1", "buttonId": "btn-ok"})
        await self.wait_until(lambda: self.desktop.events("plugin-execute"))
        self.assertTrue(await phone.nothing_for(0.5))
        [run] = self.desktop.events("plugin-execute")
        self.assertEqual(run, {"actionType": "test.plugin:run", "actionValue": "v", "buttonId": "btn-ok"})

        await phone.send_secure({"type": "button.press", "id": "b2", "buttonId": "btn-fail"})
        self.assertEqual(await phone.recv_secure(), {"type": "error", "id": "b2", "code": "exec_error",
                                                     "message": "unknown action type: nope"})
        await phone.send_secure({"type": "button.press", "id": "b3", "buttonId": "ghost"})
        self.assertEqual(await phone.recv_secure(), {"type": "error", "id": "b3", "code": "not_found",
                                                     "message": "button ghost not found"})

    async def test_presses_follow_every_change_of_the_stored_layout(self):
        """Presses are served from the layout held in memory; writes nobody announced still reach them."""
        self.desktop.cmd("seed")
        phone = await self.ready_phone()
        await phone.send_secure({"type": "button.press", "id": "b1", "buttonId": "btn-ok"})
        await self.wait_until(lambda: len(self.desktop.events("plugin-execute")) == 1)
        self.assertEqual(self.desktop.cmd("sql UPDATE buttons SET action_value = 'w' WHERE id = 'btn-ok'"), "none")
        await phone.send_secure({"type": "button.press", "id": "b2", "buttonId": "btn-ok"})
        await self.wait_until(lambda: len(self.desktop.events("plugin-execute")) == 2)
        self.assertEqual(self.desktop.events("plugin-execute")[1]["actionValue"], "w")

        # Another grid: the old layout's buttons are still found by their id alone.
        self.assertEqual(self.desktop.cmd("setting grid_cols 3"), "ok")
        await phone.send_secure({"type": "button.press", "id": "b3", "buttonId": "btn-fail"})
        self.assertEqual(await phone.recv_secure(), {"type": "error", "id": "b3", "code": "exec_error",
                                                     "message": "unknown action type: nope"})
        self.desktop.cmd("sql DELETE FROM buttons WHERE id = 'btn-ok'")
        await phone.send_secure({"type": "button.press", "id": "b4", "buttonId": "btn-ok"})
        self.assertEqual(await phone.recv_secure(), {"type": "error", "id": "b4", "code": "not_found",
                                                     "message": "button btn-ok not found"})

    async def test_one_layout_change_reaches_every_phone_with_its_own_push_id(self):
        self.desktop.cmd("seed")
        phones = [await self.ready_phone() for _ in range(3)]
        self.assertEqual(self.desktop.cmd("layout_changed"), "ok 3")
        got = [await p.recv_kind("layout.full") for p in phones]
        self.assertEqual(len({m["id"] for m in got}), 3)
        for m in got:
            self.assertEqual(list(m), ["type", "id", "buttons", "cols", "rows", "pages"])
            self.assertEqual(dict(m, id=""), dict(got[0], id=""))
        # A change nobody announced is in the next snapshot all the same.
        self.desktop.cmd("sql UPDATE buttons SET label = 'Renamed' WHERE id = 'btn-ok'")
        await phones[0].send_secure({"type": "layout.fetch", "id": "f"})
        full = await phones[0].recv_kind("layout.full")
        self.assertEqual([b["label"] for b in full["buttons"] if b["id"] == "btn-ok"], ["Renamed"])

    async def test_device_metrics_update_the_connected_entry(self):
        phone = await self.ready_phone()
        await phone.send_secure({"type": "device.metrics", "id": "m", "screenWidth": 390, "screenHeight": 844.5,
                                 "safeAreaTop": 47, "safeAreaRight": 0, "safeAreaBottom": 34,
                                 "safeAreaLeft": 0, "landscapeOrientation": "right"})
        await self.wait_until(lambda: self.desktop.connected()[0].get("screenWidth") is not None)
        self.assertTrue(await phone.nothing_for(0.3))
        [entry] = self.desktop.connected()
        self.assertEqual(entry["screenWidth"], 390.0)
        self.assertEqual(entry["screenHeight"], 844.5)
        self.assertEqual(entry["landscapeOrientation"], "right")

    async def test_three_fragment_message_in_and_a_fragmented_reply_out(self):
        page = self.desktop.cmd("seed").split()[1]
        phone = await self.ready_phone()
        icon = "data:image/png;base64," + "A" * 150000
        button = {"id": "big", "pageId": page, "position": 3, "label": "Big", "icon": icon,
                  "actionType": "test:x", "actionValue": "é" * 10}
        sent = await phone.send_secure({"type": "layout.upsert", "id": "big-u", "button": button})
        self.assertEqual(sent, 3)
        reply = await phone.recv_kind("layout.full")
        self.assertGreater(len(phone.last_envelopes), 2)
        self.assertTrue(all(e.get("more") for e in phone.last_envelopes[:-1]))
        self.assertNotIn("more", phone.last_envelopes[-1])
        [big] = [b for b in reply["buttons"] if b["id"] == "big"]
        self.assertEqual(big["icon"], icon)
        self.assertEqual(big["actionValue"], "é" * 10)

    async def test_fragments_may_split_a_utf8_character(self):
        phone = await self.ready_phone()
        data = json.dumps({"type": "layout.delete", "id": "é-id", "buttonId": "x"}, ensure_ascii=False).encode()
        cut = data.index("é".encode()) + 1
        for i, piece in enumerate([data[:cut], data[cut:]]):
            env = {"type": "noise.frame", "id": "", "data": phone.seal(piece)}
            if i == 0:
                env["more"] = True
            await phone.send(env)
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "é-id")

    async def test_messages_after_authentication(self):
        phone = await self.ready_phone()
        cases = [
            ({"type": "auth.reconnect", "id": "a", "pubkey": phone.pubkey}, "already_authenticated",
             "already authenticated"),
            ({"type": "noise.init", "id": "b", "data": ""}, "already_authenticated",
             "noise.init is only valid before the Noise handshake completes"),
            ({"type": "noise.frame", "id": "c", "data": ""}, "bad_frame",
             "noise.frame should be unwrapped before reaching handle_authenticated"),
        ]
        for msg, code, text in cases:
            await phone.send_secure(msg)
            self.assertEqual(await phone.recv_secure(), {"type": "error", "id": msg["id"], "code": code,
                                                         "message": text})


class PushTest(LinkTest):
    async def test_each_push_kind(self):
        phone = await self.ready_phone()
        self.assertEqual(self.desktop.cmd("toast hello there"), "ok 1")
        toast = await phone.recv_secure()
        self.assertEqual(list(toast), ["type", "id", "message", "tone"])
        self.assertEqual((toast["message"], toast["tone"]), ("hello there", "info"))

        self.desktop.cmd("popover btn-1")
        pop = await phone.recv_secure()
        self.assertEqual(pop["type"], "popover")
        self.assertEqual(pop["rows"], [{"label": "CPU", "value": "42%", "ratio": 0.42}])

        self.desktop.cmd("patch btn-9")
        patch = await phone.recv_secure()
        self.assertEqual((patch["type"], patch["buttons"][0]["id"]), ("layout.patch", "btn-9"))

        # One change at a time: changes that come before the session reads them are one push.
        self.desktop.cmd("layout_changed")
        a = await phone.recv_secure()
        self.desktop.cmd("layout_changed")
        b = await phone.recv_secure()
        self.assertEqual((a["type"], b["type"]), ("layout.full", "layout.full"))
        self.assertNotEqual(a["id"], b["id"])

        self.desktop.cmd("obs 1")
        obs = await phone.recv_secure()
        self.assertEqual((obs["type"], obs["connected"]), ("obs.update", True))
        for m in (toast, pop, patch, a, b, obs):
            self.assertTrue(m["id"].startswith("push-") and len(m["id"]) == 41, m["id"])
        self.assertTrue(await phone.nothing_for(1.2), "no obs.update without a change")

    async def test_forgotten_phone_session_ends_and_another_keeps_running(self):
        phone = await self.ready_phone()
        other = await self.ready_phone()
        self.assertEqual(self.desktop.cmd("forget " + other.pubkey), "ok")
        self.assertTrue(await other.closed())
        await self.wait_until(lambda: len(self.desktop.connected()) == 1)
        self.desktop.cmd("toast still here")
        self.assertEqual((await phone.recv_secure())["message"], "still here")
        self.assertEqual(self.desktop.cmd(f"sql SELECT count(*) FROM devices WHERE pubkey = '{other.pubkey}'"),
                         'row "0"')

    async def test_a_forgotten_phone_cannot_finish_connecting(self):
        phone = Phone(self.desktop)
        pin = await Phone(self.desktop).pair_request()
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        self.desktop.cmd("forget " + phone.pubkey)
        await phone.noise()
        self.assertTrue(await phone.closed())
        self.assertEqual(self.desktop.connected(), [])
        self.assertEqual(self.desktop.events("mobile-connected"), [])


class NoticeTest(LinkTest):
    async def test_connection_notices_follow_the_notifications_flag(self):
        phone = await self.ready_phone()
        await phone.close()
        await self.wait_until(lambda: len(self.desktop.events("device-toast")) == 2)
        kinds = [(t["kind"], t["addr"].startswith(phone.source + ":")) for t in self.desktop.events("device-toast")]
        self.assertEqual(kinds, [("connected", True), ("disconnected", True)])
        self.assertEqual([n[0] for n in self.desktop.notices()], ["Device connected", "Device disconnected"])
        self.assertIn(phone.source + ":", self.desktop.notices()[0][1])
        self.assertEqual(len(self.desktop.events("mobile-connected")), 1)

        self.desktop.cmd("notifications 0")
        await phone.reconnect()
        await phone.noise()
        await self.wait_until(lambda: len(self.desktop.connected()) == 1)
        await phone.close()
        await self.wait_until(lambda: self.desktop.connected() == [])
        # The window hears of each end after its notice would have gone out.
        await self.wait_until(lambda: len(self.desktop.events("mobile-disconnected")) == 2)
        self.assertEqual(len(self.desktop.events("device-toast")), 2)
        self.assertEqual(len(self.desktop.notices()), 2)

    async def test_a_named_phone_is_named_by_its_notices_also_when_it_comes_back(self):
        phone = await self.ready_phone(deviceName=" <b>Pixel</b> 8 ")
        await phone.close()
        await phone.reconnect()
        await phone.noise()
        await self.wait_until(lambda: len(self.desktop.events("device-toast")) == 3)
        toasts = self.desktop.events("device-toast")
        self.assertEqual([(t["kind"], t.get("name")) for t in toasts],
                         [("connected", "<b>Pixel</b> 8"), ("disconnected", "<b>Pixel</b> 8"), ("connected", "<b>Pixel</b> 8")])
        self.assertTrue(all(t["addr"].startswith(phone.source + ":") for t in toasts))
        self.assertEqual([n[1] for n in self.desktop.notices()][:2],
                         ["A mobile device connected (<b>Pixel</b> 8).", "A mobile device disconnected (<b>Pixel</b> 8)."])
        self.assertNotIn(phone.source + ":", self.desktop.notices()[2][1])

    async def test_reconnect_while_the_old_connection_is_open_ends_it_and_keeps_the_new_entry(self):
        old = await self.ready_phone()
        new = Phone(self.desktop)
        new.keypair, new.pubkey = old.keypair, old.pubkey
        await new.reconnect()
        await new.noise()
        await new.recv_secure()
        new_addr = self.desktop.connected()[0]["addr"]
        # The newer session ended the older one: a phone on a flaky network leaves none behind.
        await old.ws.wait_closed()
        await self.desktop.wait_log("client disconnected")
        self.assertEqual([d["addr"] for d in self.desktop.connected()], [new_addr])
        self.assertEqual([t["kind"] for t in self.desktop.events("device-toast")], ["connected", "connected"])


class BadInputTest(LinkTest):
    async def test_opening_phase_refusals(self):
        cases = [
            (b"\x00\x01", {"type": "error", "id": "", "code": "bad_frame", "message": "binary frames not accepted"}),
            ("{nope", None),
            ('{"type":"layout.fetch","id":"7"}', {"type": "error", "id": "7", "code": "expected_handshake",
                                                  "message": "first message must be auth.handshake or auth.reconnect"}),
        ]
        for frame, want in cases:
            phone = Phone(self.desktop)
            await phone.connect()
            await phone.send(frame)
            got = await phone.recv()
            if want is None:
                self.assertEqual((got["id"], got["code"]), ("", "bad_json"))
                self.assertIn(" at line 1 column ", got["message"])
            else:
                self.assertEqual(got, want)
            self.assertTrue(await phone.closed())

    async def test_binary_frame_in_the_encrypted_phase_is_ignored(self):
        phone = await self.ready_phone()
        await phone.send(b"\x01\x02\x03")
        await phone.send_secure({"type": "layout.fetch", "id": "after"})
        self.assertEqual((await phone.recv_secure())["id"], "after")

    async def test_encrypted_phase_refusals_end_the_session_with_bad_frame(self):
        def unwrapped(p):
            return json.dumps({"type": "layout.fetch", "id": "7"}), "noise: expected noise.frame after handshake, got 7"

        def tampered(p):
            ct = bytearray(p.send_cs.encrypt_with_ad(b"", b'{"type":"layout.fetch","id":"t"}'))
            ct[3] ^= 1
            n = len(ct)
            return (json.dumps({"type": "noise.frame", "id": "", "data": base64.b64encode(bytes(ct)).decode()}),
                    f"noise: decrypt_client_msg.read_message(ct_len={n}, buf_len={n}) failed: ")

        def unpadded(p):
            return json.dumps({"type": "noise.frame", "id": "", "data": "QUJD"[:3]}), "noise: base64 noise.frame: "

        def invalid_json(p):
            return "{]", "serialize: "

        def inner_not_json(p):
            return json.dumps({"type": "noise.frame", "id": "", "data": p.seal(b"{oops")}), "serialize: "

        for make in (unwrapped, tampered, unpadded, invalid_json, inner_not_json):
            with self.subTest(make.__name__):
                phone = await self.ready_phone()
                frame, prefix = make(phone)
                await phone.send(frame)
                err = await phone.recv_secure()
                self.assertEqual((err["type"], err["id"], err["code"]), ("error", "", "bad_frame"))
                self.assertTrue(err["message"].startswith(prefix), err["message"])
                self.assertTrue(await phone.closed())

    async def test_replayed_frame_is_refused(self):
        phone = await self.ready_phone()
        env = {"type": "noise.frame", "id": "", "data": phone.seal(b'{"type":"layout.fetch","id":"r"}')}
        await phone.send(env)
        await phone.recv_kind("layout.full")
        await phone.send(env)
        err = await phone.recv_secure()
        self.assertEqual(err["code"], "bad_frame")
        self.assertTrue(await phone.closed())

    async def test_frame_past_the_reassembly_cap(self):
        phone = await self.ready_phone()
        piece = b" " * 65000
        limit = 32 << 20
        for _ in range(limit // len(piece) + 1):
            await phone.send({"type": "noise.frame", "id": "", "data": phone.seal(piece), "more": True})
        err = await phone.recv_secure()
        self.assertEqual(err["code"], "bad_frame")
        self.assertIn("33554432", err["message"])
        self.assertTrue(await phone.closed())

    async def test_a_silent_peer_holds_only_its_own_connection(self):
        silent = socket.create_connection(("127.0.0.1", self.desktop.port))
        silent_ws = await websockets.connect(f"ws://127.0.0.1:{self.desktop.port}")
        try:
            phone = await self.ready_phone()
            await phone.send_secure({"type": "layout.fetch", "id": "f"})
            self.assertEqual((await phone.recv_secure())["type"], "layout.full")
        finally:
            silent.close()
            await silent_ws.close()

    async def test_a_taken_port_is_reported_as_a_bind_error(self):
        # The test server prints the kept error when its listener cannot bind.
        with tempfile.TemporaryDirectory() as d:
            proc = subprocess.run([os.environ["LINK_TEST_SERVER"], os.path.join(d, "x.db"), str(self.desktop.port)],
                                  input="", capture_output=True, text=True, env=dict(os.environ, NO_COLOR="1"))
        lines = [l for l in proc.stdout.splitlines() if l.startswith("bind_error ")]
        self.assertEqual(len(lines), 1, proc.stdout + proc.stderr)
        self.assertTrue(json.loads(lines[0][len("bind_error "):]).startswith("io: "))
        self.assertIn("ws server stopped with error", proc.stdout + proc.stderr)


class AttackTest(LinkTest):
    """An attacker on the network guessing PINs as fast as the desktop lets it."""

    def setUp(self):
        # The pairing clock moves only when the test moves it: a guess each second of it.
        self.desktop = Desktop(env=dict(os.environ, LINK_TEST_MANUAL_CLOCK="1"))

    async def test_a_minute_of_guessing_gets_at_most_ten_proofs_checked(self):
        attacker = Phone(self.desktop)  # one address, as one machine on the network has
        replies = {"pin_mismatch": 0, "pin_expired": 0, "refused": 0}
        for second in range(60):
            if second:
                self.desktop.cmd("advance 1")
            try:
                await attacker.connect()
                await attacker.send({"type": "pair.request", "id": "p"})
                self.assertEqual(await attacker.recv(), {"type": "pair.ack", "id": "p"})
                await attacker.close()
                await attacker.connect()
                # A proof keyed by no PIN at all: checked against the PIN, it can only mismatch.
                await attacker.send({"type": "auth.handshake", "id": "h", "pubkey": attacker.pubkey,
                                     "pinHmac": attacker.proof("guess", "n"), "nonce": "n"})
                replies[(await attacker.recv())["reason"]] += 1
                await attacker.close()
            except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError):
                replies["refused"] += 1  # more than 8 of its connections pending at once
        # On the pairing clock: five proofs 2 s apart, the 30 s lock-out, five more, the next lock-out;
        # every other guess is answered without a look at the PIN.
        self.assertEqual(replies["pin_mismatch"], 10, replies)
        self.assertEqual(replies["pin_expired"] + replies["refused"], 50, replies)
        # One or two lock-outs within the minute: told once.
        notices = [n for n in self.desktop.notices() if n[0] == "Pairing paused"]
        self.assertEqual(len(notices), 1)
        self.assertIn("30 seconds", notices[0][1])
        events = self.desktop.events("pairing-locked")
        self.assertEqual([e["seconds"] for e in events], [30])
        self.assertEqual(events[0]["body"], notices[0][1])
        log = self.desktop.log_lines()
        self.assertLessEqual(len([l for l in log if "pin proof failed" in l]), 2, "one line a minute per peer")

        # Still locked out (all addresses, or this one): its request gets its ack but no PIN; the
        # user's own PIN pairs.
        late = await attacker.connect()
        await late.send({"type": "pair.request", "id": "p"})
        self.assertEqual(await late.recv(), {"type": "pair.ack", "id": "p"})
        self.assertEqual(self.desktop.cmd("status"), "none")
        pin = self.desktop.cmd("pin").split()[1]
        phone = Phone(self.desktop)
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")


class DenialTest(LinkTest):
    """Attackers on the network, each from addresses of their own, trying to keep the user's phone out."""

    async def test_requests_in_a_loop_leave_the_pin_the_window_shows(self):
        pin = self.desktop.cmd("pin").split()[1]
        source = next_source()
        acks = []
        stop = asyncio.Event()

        async def ask():
            attacker = Phone(self.desktop, source)
            while not stop.is_set():
                await attacker.connect()
                await attacker.send({"type": "pair.request", "id": "p"})
                self.assertEqual(await attacker.recv(), {"type": "pair.ack", "id": "p"})
                acks.append(time.monotonic())
                await attacker.close()

        t0 = time.monotonic()
        flood = asyncio.create_task(ask())
        await self.wait_until(lambda: len(acks) >= 50 or flood.done())
        self.assertEqual(self.desktop.pin(), pin)
        phone = Phone(self.desktop)
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        stop.set()
        await flood
        span = time.monotonic() - t0
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        # Each request was shown to the user as asking to pair, once per 5 s from one address.
        shown = [e for e in self.desktop.events("pair-requested") if e["addr"].startswith(source + ":")]
        self.assertGreaterEqual(len(shown), 1)
        self.assertLessEqual(len(shown), span / 5 + 1)

    async def test_requests_of_many_addresses_at_once_reach_the_window_folded_each_counted_once(self):
        n = 40

        async def ask(i):
            asker = Phone(self.desktop)
            await asker.connect()
            await asker.send({"type": "pair.request", "id": "p", "deviceName": f"phone {i}"})
            self.assertEqual(await asker.recv(), {"type": "pair.ack", "id": "p"})
            await asker.close()

        await asyncio.gather(*(ask(i) for i in range(n)))

        def told():
            return sum(1 + e.get("alsoRequested", 0) for e in self.desktop.events("pair-requested"))

        # Past the burst the rest come folded, also those after which no request came.
        await self.wait_until(lambda: told() >= n)
        events = self.desktop.events("pair-requested")
        self.assertLess(len(events), n)
        self.assertEqual(told(), n)
        # A telling stands for requests with no name of their own; the others are each one phone.
        named = [e for e in events if e["deviceName"] != "device"]
        self.assertGreaterEqual(len(named), 5)
        self.assertTrue(all(e["deviceName"].startswith("phone ") and e["addr"] for e in named))

    async def test_guesses_from_eight_addresses_leave_the_window_pin_to_the_user(self):
        pin = self.desktop.cmd("pin").split()[1]
        sources = [next_source() for _ in range(8)]
        first_send = {}
        checked = {s: [] for s in sources}  # when each checked (mismatched) proof was answered
        stop = asyncio.Event()

        async def guess(source):
            attacker = Phone(self.desktop, source)
            while not stop.is_set():
                try:
                    await attacker.connect()
                    first_send.setdefault(source, time.monotonic())
                    await attacker.send({"type": "auth.handshake", "id": "h", "pubkey": attacker.pubkey,
                                         "pinHmac": attacker.proof("guess", "n"), "nonce": "n"})
                    if (await attacker.recv())["reason"] == "pin_mismatch":
                        checked[source].append(time.monotonic())
                    await attacker.close()
                except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                    pass

        guessers = [asyncio.create_task(guess(s)) for s in sources for _ in range(2)]
        try:
            # By now five wrong proofs in all would have used the PIN up.
            await self.wait_until(lambda: all(len(checked[s]) >= 2 for s in sources))
            self.assertEqual(self.desktop.pin(), pin)
            phone = Phone(self.desktop)
            self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        finally:
            stop.set()
            await asyncio.gather(*guessers)
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        for s in sources:
            # The k-th checked proof of an address cannot be answered before 2 (k - 1) s after its first.
            for k, answered in enumerate(checked[s]):
                self.assertGreaterEqual(answered - first_send[s], 2 * k - 0.01, (s, k, checked[s]))
            self.assertLessEqual(len(checked[s]), 5, "five tries of the window's PIN per address")

    async def test_silent_connections_from_eight_addresses_keep_no_phone_out(self):
        self.desktop.cmd("seed")
        paired = await self.ready_phone()
        await paired.close()
        await self.wait_until(lambda: self.desktop.connected() == [])
        port = self.desktop.port
        sources = [next_source() for _ in range(8)]
        held = {s: 0 for s in sources}

        async def hold(source):
            """One place held by a silent connection, taken again as soon as the server closes it."""
            while True:
                try:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
                except OSError:
                    await asyncio.sleep(0.01)
                    continue
                held[source] += 1
                try:
                    await reader.read(1)
                except OSError:
                    pass
                finally:
                    held[source] -= 1
                    writer.close()

        holders = [asyncio.create_task(hold(s)) for s in sources for _ in range(8)]
        try:
            await self.wait_until(lambda: all(n == 8 for n in held.values()))
            # A phone from a ninth address pairs with the window's PIN at its first try...
            t0 = time.monotonic()
            await self.window_pin_phone()
            paired_s = time.monotonic() - t0
            # ...and the phone paired before reconnects and presses.
            t0 = time.monotonic()
            self.assertEqual((await paired.reconnect())["type"], "auth.ok")
            await paired.noise()
            await paired.send_secure({"type": "button.press", "id": "b", "buttonId": "btn-fail"})
            self.assertEqual((await paired.recv_kind("error"))["code"], "exec_error")
            pressed_s = time.monotonic() - t0
            print(f"\nwhile 64 places are held: paired in {paired_s * 1000:.0f} ms, "
                  f"reconnected and pressed in {pressed_s * 1000:.0f} ms")
        finally:
            for t in holders:
                t.cancel()
            await asyncio.gather(*holders, return_exceptions=True)
        self.assertTrue(any("connection evicted" in l for l in self.desktop.log_lines()))


class OriginTest(LinkTest):
    async def test_browser_origins_are_refused_before_any_message(self):
        port = self.desktop.port
        cases = [(None, True), (f"http://127.0.0.1:{port}", True), ("http://evil.example", False), ("null", False),
                 (f"http://evil.example:{port}", False), (f"http://127.0.0.1:{port + 1}", False)]
        for origin, allowed in cases:
            with self.subTest(origin=origin):
                try:
                    ws = await websockets.connect(f"ws://127.0.0.1:{port}", origin=origin, open_timeout=None,
                                                  local_addr=(next_source(), 0))
                except websockets.InvalidStatusCode as e:
                    self.assertFalse(allowed)
                    self.assertEqual(e.status_code, 403)
                    continue
                self.assertTrue(allowed)
                await ws.send(json.dumps({"type": "pair.request", "id": "o"}))
                self.assertEqual(json.loads(await ws.recv()), {"type": "pair.ack", "id": "o"})
                await ws.close()
        self.assertEqual(len(self.desktop.events("pair-requested")), 2)
        refused = [l for l in self.desktop.log_lines() if "upgrade refused" in l]
        self.assertEqual(len(refused), 4)
        self.assertIn("origin=null", " ".join(refused))


class DeadlineTest(LinkTest):
    # The program's own deadlines: the silent peers are closed when they end, and the phones that do
    # their part have no more to meet than a real phone has (shorter ones would time a loaded machine).

    async def test_silent_and_slow_peers_are_closed_after_their_deadline(self):
        port = self.desktop.port
        tcp = socket.create_connection(("127.0.0.1", port))
        upgraded = await websockets.connect(f"ws://127.0.0.1:{port}", local_addr=(next_source(), 0))
        # A frame announced with 100 bytes of which 10 ever arrive.
        half = socket.create_connection(("127.0.0.1", port), source_address=(next_source(), 0))
        half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.assertIn(b"101", half.recv(4096))
        half.sendall(bytes([0x81, 0x80 | 100]) + b"mask" + b"x" * 10)
        self.assertEqual(tcp.recv(1), b"")
        self.assertEqual(half.recv(1), b"")
        with self.assertRaises(websockets.ConnectionClosed):
            await upgraded.recv()
        tcp.close()
        half.close()

        # auth.ok, then no noise.init: closed, and never logged as authenticated.
        phone = Phone(self.desktop)
        pin = await Phone(self.desktop).pair_request()
        self.assertEqual((await phone.handshake(pin))["type"], "auth.ok")
        self.assertTrue(await phone.closed())
        log = await self.desktop.wait_log("noise handshake failed")
        self.assertTrue(any("noise handshake failed" in l for l in log), log)
        self.assertFalse(any("client authenticated" in l for l in log), log)
        # The phone that then does its handshake in time is authenticated, once.
        await phone.reconnect()
        await phone.noise()
        self.assertEqual((await phone.recv_secure())["type"], "obs.update")
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "f")
        self.assertEqual(len([l for l in self.desktop.log_lines() if "client authenticated" in l]), 1)

    async def test_messages_before_the_handshake_are_limited_to_64_kib(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.desktop.port}", max_size=None,
                                      local_addr=(next_source(), 0))
        await ws.send(json.dumps({"type": "pair.request", "id": "x" * (64 << 10)}))
        with self.assertRaises(websockets.ConnectionClosed) as closed:
            await ws.recv()
        self.assertEqual(closed.exception.code, 1009)  # message too big
        # After the handshake a bigger message is fine.
        phone = await self.ready_phone()
        await phone.send_secure({"type": "layout.fetch", "id": "y" * (200 << 10)})
        self.assertEqual((await phone.recv_kind("layout.full"))["type"], "layout.full")

    async def test_connections_past_the_caps_are_closed_at_once(self):
        port = self.desktop.port
        source = next_source()
        held = [socket.create_connection(("127.0.0.1", port), source_address=(source, 0)) for _ in range(8)]
        extra = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        self.assertEqual(extra.recv(1), b"", "the ninth from one address is closed at once")
        # Another address is served meanwhile.
        phone = await self.ready_phone()
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "f")
        for s in held + [extra]:
            s.close()
        self.assertTrue(any("connection refused" in l and source in l for l in self.desktop.log_lines()))


class KeepAliveTest(LinkTest):
    limits = {"ping_ms": 1000}

    async def test_a_peer_that_stops_answering_pings_is_gone(self):
        quiet = await self.ready_phone()
        quiet.ws.transport.pause_reading()  # no frame read, so no pong
        await self.wait_until(lambda: self.desktop.connected() == [])
        # The notice follows the entry's removal.
        await self.wait_until(lambda: len(self.desktop.events("device-toast")) >= 2)
        self.assertEqual([t["kind"] for t in self.desktop.events("device-toast")], ["connected", "disconnected"])

    async def test_an_idle_phone_that_answers_stays_connected(self):
        phone = await self.ready_phone()
        await asyncio.sleep(10)  # ten ping intervals without a message of its own
        self.assertEqual([d["pubkey"] for d in self.desktop.connected()], [phone.pubkey])
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "f")

    async def test_a_phone_whose_press_waits_keeps_its_link(self):
        # A press that takes 20 s (a macro's delay, as a press waiting on the desktop's dialog would).
        steps = {"steps": [{"actionType": "image", "actionValue": "", "delayMs": 20000}]}
        self.assertEqual(self.desktop.cmd(f"button slow 1 macro {json.dumps(steps)}"), "ok")
        phone = await self.ready_phone()
        await phone.send_secure({"type": "button.press", "id": "p", "buttonId": "slow"})
        await phone.send_secure({"type": "layout.fetch", "id": "after"})
        # Silent for four ping intervals: the desktop's pings get their pongs heard.
        await asyncio.sleep(4)
        # Then the phone's own pings, each answered while the press still runs: the answer to the
        # request sent behind the press comes only after it, so it is not there yet.
        for _ in range(4):
            await (await phone.ws.ping())
            await asyncio.sleep(1)
        self.assertEqual([d["pubkey"] for d in self.desktop.connected()], [phone.pubkey])
        self.assertTrue(await phone.nothing_for(1))
        self.assertEqual((await phone.recv_kind("layout.full"))["id"], "after")
        self.assertEqual([t["kind"] for t in self.desktop.events("device-toast")], ["connected"])


class LogTest(LinkTest):
    async def test_a_line_break_in_a_message_type_leaves_one_escaped_line(self):
        forged = "pair.request\n2025-01-01T00:00:00.000000Z ERROR vorpane_desktop_lib: forged"
        ws = await websockets.connect(f"ws://127.0.0.1:{self.desktop.port}", local_addr=(next_source(), 0))
        await ws.send(json.dumps({"type": forged, "id": "1"}))
        self.assertEqual(json.loads(await ws.recv())["code"], "bad_json")
        # The same after the handshake, inside an encrypted frame.
        phone = await self.ready_phone()
        await phone.send_secure({"type": forged, "id": "2"})
        self.assertEqual((await phone.recv_kind("error"))["code"], "bad_frame")
        log = self.desktop.log_lines()
        lines = [l for l in log if "forged" in l]
        self.assertEqual(len(lines), 2, log)
        for line in lines:
            self.assertIn("pair.request\\n2025-01-01T00:00:00.000000Z ERROR", line)
        self.assertFalse(any(l.startswith("2025-01-01") for l in log))


if __name__ == "__main__":
    unittest.main()
