"""Commands as the web UI invokes them, with a fake phone connected through the real phone link:
each edit reaches the phone as exactly the push it should (a fresh layout, a patch, or nothing)."""

import json
import unittest

from fake_phone import Desktop, Phone


class CommandsTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.desktop = Desktop()

    def tearDown(self):
        self.desktop.close()

    def invoke(self, name, args=None):
        """(True, value) or (False, error text), through the dispatcher."""
        reply = self.desktop.cmd(f"invoke {name} {json.dumps(args or {})}")
        head, _, body = reply.partition(" ")
        self.assertIn(head, ("ok", "error"), reply)
        return head == "ok", json.loads(body)

    def value(self, name, args=None):
        ok, v = self.invoke(name, args)
        self.assertTrue(ok, f"{name}: {v}")
        return v

    async def ready_phone(self):
        phone = Phone(self.desktop)
        await phone.login()
        first = await phone.recv_secure()
        self.assertEqual(first["type"], "obs.update")
        return phone

    async def pushed(self, phone, expected=True):
        """The one push an edit caused, waited for, checking nothing else follows it; None when the
        edit is `expected` to cause none and none came within a second."""
        if not expected:
            self.assertTrue(await phone.nothing_for(1.0), "a push for an edit that causes none")
            return None
        msg = await phone.recv_secure()
        self.assertTrue(msg["id"].startswith("push-"), msg)
        self.assertTrue(await phone.nothing_for(0.4), "a second push for one edit")
        return msg


class PushPerEditTest(CommandsTest):
    async def test_each_edit_yields_exactly_its_push(self):
        phone = await self.ready_phone()
        self.assertEqual(len(self.value("list_buttons")), 4)  # seeds the presets; reads tell nobody
        pages = self.value("list_pages")
        first, second = pages[0]["id"], pages[1]["id"]
        button = {"id": "b1", "pageId": first, "position": 5, "label": "Run", "actionType": "pl:run",
                  "actionValue": "v1"}

        # (command, arguments, the push the phone gets or None)
        steps = [
            ("get_grid_size", {}, None),
            ("get_show_labels", {}, None),
            ("paired_devices", {}, None),
            ("create_page", {"name": "Three"}, "layout.full"),
            ("rename_page", {"pageId": second, "name": "Media"}, "layout.full"),
            ("rename_page", {"pageId": "nope", "name": "x"}, None),
            ("upsert_button", {"button": button}, "layout.full"),
            ("upsert_button", {"button": dict(button, id="b2")}, None),  # its place is taken: refused
            ("move_button", {"buttonId": "b1", "newPosition": 0, "pageId": first}, "layout.full"),
            ("move_button", {"buttonId": "ghost", "newPosition": 0}, None),
            ("patch_button_label", {"actionType": "pl:run", "actionValue": "v1", "label": "Go"}, "layout.full"),
            ("patch_button_labels_batch", {"patches": [{"actionType": "pl:run", "actionValue": "v1",
                                                        "nextActionValue": "v2", "subLabel": "42%",
                                                        "popoverRows": [{"label": "CPU", "value": "42%"}]}]},
             "layout.patch"),
            ("patch_button_labels_batch", {"patches": [{"actionType": "pl:run", "label": "All"}]}, "layout.full"),
            ("patch_button_labels_batch", {"patches": [{"actionType": "pl:run", "actionValue": "v2",
                                                        "label": "Quiet"}], "notify": False}, None),
            ("patch_button_labels_batch", {"patches": []}, None),
            ("patch_button_icons_batch", {"patches": [{"actionType": "pl:run", "icon": "phosphor:Play"}],
                                          "notifyPatch": True}, "layout.patch"),
            ("patch_button_icons_batch", {"patches": [{"actionType": "pl:run", "icon": "phosphor:Stop"}]}, None),
            ("patch_button_icons_batch", {"patches": [{"actionType": "pl:run", "icon": "phosphor:Stop"}],
                                          "notify": True, "notifyPatch": True}, "layout.full"),
            ("set_show_labels", {"value": True}, "layout.full"),
            ("reorder_pages", {"pageIds": [second, first]}, "layout.full"),
            ("delete_button", {"id": "b1"}, "layout.full"),
            ("reset_buttons_to_defaults", {}, None),
            ("set_language", {"language": "en"}, None),
            ("set_grid_size", {"cols": 3, "rows": 2}, "layout.full"),
            ("delete_page", {"pageId": second}, "layout.full"),  # a page of the 2x3 layout, no longer shown
        ]
        seen = {}  # the first push of each command
        for name, args, kind in steps:
            with self.subTest(command=name, args=args):
                self.invoke(name, args)
                msg = await self.pushed(phone, kind is not None)
                self.assertEqual(msg and msg["type"], kind)
                if msg:
                    seen.setdefault(name, msg)

        patch = seen["patch_button_labels_batch"]
        self.assertEqual([b["id"] for b in patch["buttons"]], ["b1"])
        b1 = patch["buttons"][0]
        self.assertEqual((b1["actionValue"], b1["subLabel"], b1["popoverRows"]),
                         ("v2", "42%", [{"label": "CPU", "value": "42%"}]))
        self.assertEqual(seen["set_show_labels"]["showLabels"], True)
        grid = seen["set_grid_size"]
        self.assertEqual((grid["cols"], grid["rows"]), (3, 2))
        self.assertEqual([b["id"] for b in grid["buttons"]], [f"preset-3x2-{i}" for i in range(4)])

    async def test_upsert_reaches_the_phone_in_its_fresh_layout(self):
        phone = await self.ready_phone()
        first = self.value("list_pages")[0]["id"]
        # The last cell of the 2x3 grid: phones are pushed only buttons that lie on the grid.
        answer = self.value("upsert_button", {"button": {"id": "new", "pageId": first, "position": 5, "label": "N",
                                                         "actionType": "media", "actionValue": "play",
                                                         "categoryKey": "dropped"}})
        self.assertEqual([b["id"] for b in answer][-1], "new")
        full = await self.pushed(phone)
        self.assertEqual(full["type"], "layout.full")
        pushed = [b for b in full["buttons"] if b["id"] == "new"]
        self.assertEqual(pushed, [{"id": "new", "pageId": first, "position": 5, "label": "N", "icon": None,
                                   "actionType": "media", "actionValue": "play", "showLabel": False}])


class ResetTest(CommandsTest):
    async def test_reset_restores_presets_keeps_the_second_page_and_tells_no_phone(self):
        phone = await self.ready_phone()
        self.value("list_buttons")
        first, second = [p["id"] for p in self.value("list_pages")]
        self.value("upsert_button", {"button": {"id": "mine", "pageId": second, "position": 0, "label": "m",
                                                "actionType": "media", "actionValue": "next"}})
        self.assertEqual((await self.pushed(phone))["type"], "layout.full")
        self.value("delete_button", {"id": "preset-2x3-0"})
        self.assertEqual((await self.pushed(phone))["type"], "layout.full")

        self.assertIsNone(self.value("reset_buttons_to_defaults"))
        self.assertIsNone(await self.pushed(phone, expected=False), "phones are not told of a reset")
        self.assertEqual([n for n, _ in self.desktop.events()][-1], "buttons-changed")

        # What the phone sees on its next fetch: the presets back on the first page, the second page kept.
        await phone.send_secure({"type": "layout.fetch", "id": "f"})
        full = await phone.recv_kind("layout.full")
        self.assertEqual(full["id"], "f")
        self.assertEqual([p["id"] for p in full["pages"]], [first, second])
        self.assertEqual([(b["id"], b["pageId"]) for b in full["buttons"]],
                         [(f"preset-2x3-{i}", first) for i in range(4)])


class ForgetTest(CommandsTest):
    async def test_forget_ends_that_phones_session_only(self):
        kept = await self.ready_phone()
        gone = await self.ready_phone()
        self.assertEqual(len(self.desktop.connected()), 2)
        listed = self.value("forget_paired_device", {"pubkey": gone.pubkey})
        self.assertEqual([d["pubkey"] for d in listed], [kept.pubkey])
        self.assertTrue(await gone.closed())
        self.assertEqual([d["pubkey"] for d in self.desktop.connected()], [kept.pubkey])
        self.assertEqual([d["pubkey"] for d in self.value("paired_devices")], [kept.pubkey])
        self.assertTrue(await kept.nothing_for(0.5))
        self.value("set_show_labels", {"value": False})
        self.assertEqual((await self.pushed(kept))["type"], "layout.full")

        # It has to pair again: a reconnect with its key is refused.
        again = Phone(self.desktop)
        again.keypair, again.pubkey = gone.keypair, gone.pubkey
        reply = await again.reconnect()
        self.assertEqual((reply["type"], reply.get("reason")), ("auth.fail", "not paired"))

    async def test_forget_of_an_unknown_key_changes_nothing(self):
        phone = await self.ready_phone()
        listed = self.value("forget_paired_device", {"pubkey": phone.pubkey.upper()})
        self.assertEqual([d["pubkey"] for d in listed], [phone.pubkey])
        self.assertTrue(await phone.nothing_for(0.8))
        self.assertEqual(len(self.desktop.connected()), 1)


if __name__ == "__main__":
    unittest.main()
