#!/usr/bin/python3
"""The Claude web sign-in in the program's real windows against a local fake of the service's web
site (tests/peers/fake_claude.py --site): the login window fills the e-mail address and presses
continue, the sign-in is detected, the organisation is found by each of its fall-backs, the cache
and the event follow; the failures leave the cache as it was; the hidden window reads usage with
the session and the sign-out ends it. The site is "claude.test" over TLS: the test runs in a mount
namespace of its own whose /etc/hosts maps that name to 127.0.0.1 and whose trust store holds the
test's own authority. Needs root (for the namespace); skips otherwise."""
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_names import enter_namespace, sh  # noqa: E402
from window_pairing_test import check, failures, run  # noqa: E402

PEERS = os.path.join(os.path.dirname(HERE), "peers")
DIVISOR = 5  # the test build divides the meters' waits by this (not those for a page's load)

ORGS = {n: f"{n:08x}-1111-4222-8333-444455556666" for n in range(1, 9)}
LOGIN = "claude-web-login"


class Fake:
    def __init__(self, work):
        self.proc = subprocess.Popen(["/usr/bin/python3", f"{PEERS}/fake_claude.py", "--site", f"{work}/site.pem",
                                      f"{work}/site.key"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.api = "http://127.0.0.1:" + self.proc.stdout.readline().split()[1]
        self.site = "https://claude.test:" + self.proc.stdout.readline().split()[1]

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.api + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read() or b"null")

    def log(self):
        return self.control("/_control/site_log")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


class Bridge:
    def __init__(self, ws):
        self.ws, self.seq, self.waiting, self.events = ws, 0, {}, []

    async def pump(self):
        async for text in self.ws:
            m = json.loads(text)
            if "event" in m:
                self.events.append(m["event"])
            elif m.get("id") in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)

    async def send(self, message):
        self.seq += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.seq] = fut
        await self.ws.send(json.dumps(dict(message, id=self.seq)))
        r = await fut
        return r["ok"], r["value"]

    def cmd(self, name, args=None):
        return self.send({"cmd": name, "args": args or {}})

    async def page(self, script, window="main"):
        ok, value = await self.send({"eval": script, "window": window})
        if not ok:
            raise RuntimeError(f"page script failed in {window}: {value}")
        return value


def windows_named(title, visible_only=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", f"^{title}$"]
    out = subprocess.run(args, capture_output=True, text=True).stdout.split()
    return out


async def wait_for(pred):
    """`pred`'s value once it is true: what never comes is a hang for ctest's time-out."""
    while not (v := pred()):
        await asyncio.sleep(0.05)
    return v


class Scenario:
    def __init__(self, bridge, fake, data_dir):
        self.b, self.fake, self.cache_path = bridge, fake, os.path.join(data_dir, "claude_usage_cache.json")

    def cache(self):
        try:
            with open(self.cache_path) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def write_cache(self, value):
        os.makedirs(os.path.dirname(self.cache_path), exist_ok=True)
        with open(self.cache_path, "w") as f:
            json.dump(value, f)

    async def start_login(self, email, site):
        self.fake.control("/_control/site", site)
        before = len(self.fake.log()["emails"])
        task = asyncio.create_task(self.b.cmd("claude_web_login", {"email": email}))
        posted = await wait_for(lambda: self.fake.log()["emails"][before:])
        return task, posted

    async def sign_in(self, email, site):
        task, posted = await self.start_login(email, site)
        self.fake.control("/_control/complete", {})
        ok, value = await task
        return ok, value, posted

    async def main_path(self):
        email = "o'brien\\desk@example.com"
        usage = {"five_hour": {"utilization": 42, "resets_at": "2026-12-15T18:00:00Z"},
                 "seven_day": {"utilization": 7, "resets_at": None}}
        self.fake.control("/_control/site", {"account": {"account": {"memberships": [{"organization": {"uuid": ORGS[1]}}]}},
                                             "usage": {ORGS[1]: usage}})
        before = len(self.fake.log()["emails"])
        events = len(self.b.events)
        task = asyncio.create_task(self.b.cmd("claude_web_login", {"email": email}))
        posted = await wait_for(lambda: self.fake.log()["emails"][before:])
        check("the address is filled and continued, ' and \\ unchanged", bool(posted) and set(posted) == {email}, True)
        check("the login window is shown with its title", len(windows_named("Sign in to Claude")) == 1, True)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", windows_named("Sign in to Claude")[0]],
                                  capture_output=True, text=True).stdout
        check("the login window is 460 by 680", "460x680" in geometry, True)

        # The site's page has no way to the program's commands, schemes or events.
        reach = await self.b.page("""
            const r = {api: typeof window.__VORPANE__,
                       handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                        window.webkit.messageHandlers.vorpane)};
            for (const url of ['app://localhost/index.html', 'asset://localhost/%2Fetc%2Fhostname']) {
              try { await fetch(url); r[url] = 'read'; } catch (e) { r[url] = 'refused'; }
            }
            return r;""", LOGIN)
        check("the login page has no command API or bridge handler",
              (reach["api"], reach["handler"]), ("undefined", "undefined"))
        check("the login page cannot read the app's schemes",
              (reach["app://localhost/index.html"], reach["asset://localhost/%2Fetc%2Fhostname"]), ("refused", "refused"))
        ok, _ = await self.b.cmd("plugin:event|emit", {"event": "probe-event", "payload": {"secret": 1}})
        check("an event of the program is emitted", ok, True)
        # The window host hands its pages an event in the order of its main loop: a script run in the
        # login page after the emit was answered runs after anything the emit gave that page.
        check("the login page does not receive the program's events",
              await self.b.page("return window.__events;", LOGIN), [])
        main_reach = await self.b.page("return typeof window.__VORPANE__.invoke;")
        check("the main window keeps its command API", main_reach, "function")

        former = self.cache()
        ok, value = await self.b.cmd("claude_web_login", {"email": "second@example.com"})
        check("a second call while the window is open fails", (ok, value), (False, "로그인 창이 이미 열려 있습니다"))
        check("the second call leaves the cache alone", self.cache(), former)
        check("the first window stays open", len(windows_named("Sign in to Claude")) == 1, True)

        self.fake.control("/_control/complete", {})
        ok, value = await task
        check("the first call goes on and signs in", (ok, value), (True, None))
        cache = self.cache()
        check("the cache holds the organisation", cache and cache.get("webOrgId"), ORGS[1])
        check("the cache holds the figures", cache and cache["usage"]["fiveHour"],
              {"utilization": 42, "resetsAt": "2026-12-15T18:00:00Z"})
        check("the cache time is set", bool(cache and cache["atMs"] > 0), True)
        check("claude-login-success is emitted", "claude-login-success" in self.b.events[events:], True)
        check("the login window is closed", await wait_for(lambda: not windows_named("Sign in to Claude", False)), True)
        status = await self.b.cmd("claude_oauth_status")
        check("the status reads signed in", status, (True, {"loggedIn": True}))

    async def fall_backs(self):
        base = {"email_address": "me@example.com"}
        cases = [
            ("the account's uuid", {"account": {"account": {"uuid": ORGS[2]}}}, ORGS[2]),
            ("the answer's uuid", {"account": {"account": base, "uuid": ORGS[3]}}, ORGS[3]),
            ("the first organisation's uuid", {"account": {"account": base, "organizations": [{"uuid": ORGS[4]}]}}, ORGS[4]),
            ("any uuid in the answer", {"account": {"account": base, "teams": [{"name": "t", "uuid": ORGS[5]}]}}, ORGS[5]),
            ("the lastActiveOrg cookie", {"cookie_org": ORGS[6]}, ORGS[6]),
            ("the organisation list's uuid", {"organizations": [{"uuid": ORGS[7], "id": "not-this"}]}, ORGS[7]),
            ("the organisation list's id", {"organizations": [{"id": ORGS[8]}]}, ORGS[8]),
        ]
        for what, site, org in cases:
            site = dict(site, usage={org: {"five_hour": {"utilization": int(org[:8], 16), "resets_at": None}}})
            ok, value, _ = await self.sign_in("me@example.com", site)
            cache = self.cache() or {}
            check(f"organisation from {what}", (ok, value, cache.get("webOrgId")), (True, None, org))
            check(f"figures of that organisation ({what})", cache.get("usage", {}).get("fiveHour"),
                  {"utilization": int(org[:8], 16), "resetsAt": None})

    async def failures_table(self):
        former = {"usage": {"fiveHour": {"utilization": 1, "resetsAt": None}, "sevenDay": None, "sevenDayOpus": None,
                            "extraUsage": None}, "atMs": 1234, "rateLimitedUntilMs": 0, "webOrgId": "former-org"}
        found = {"account": {"account": {"uuid": ORGS[1]}}}
        rows = [
            ("the window closed by the user", found, "close", "로그인 창이 닫혔습니다"),
            ("the deadline", found, "wait", "로그인 시간 초과"),
            ("a report that is not JSON", dict(found, page_report="VORPANE_DATA:%7Bnot%20json", usage_delay=8),
             "complete", "usage 파싱 실패: "),
            ("no organisation id", {}, "complete", "orgId_not_found"),
            ("no report", dict(found, usage_delay=8), "complete", "usage 데이터 수신 시간 초과"),
        ]
        for what, site, act, want in rows:
            self.write_cache(former)
            task, posted = await self.start_login("me@example.com", site)
            if act == "close":
                wins = windows_named("Sign in to Claude")
                sh("xdotool", "windowactivate", "--sync", wins[0], "key", "alt+F4")
            elif act == "complete":
                self.fake.control("/_control/complete", {})
            ok, value = await task
            got = value if not want.endswith(": ") else (value[:len(want)] if isinstance(value, str) else value)
            check(f"{what}: fails with its text", (ok, got), (False, want))
            check(f"{what}: the cache keeps its former values", self.cache(), former)
            check(f"{what}: no login window is left",
                  await wait_for(lambda: not windows_named("Sign in to Claude", False)), True)

    async def hidden_read_and_sign_out(self):
        fresh = {"five_hour": {"utilization": 64, "resets_at": "2026-12-16T01:00:00Z"}}
        self.fake.control("/_control/site", {"usage": {ORGS[1]: fresh}})
        self.write_cache({"usage": None, "atMs": 0, "rateLimitedUntilMs": 0, "webOrgId": ORGS[1]})
        seen = len(self.fake.log()["requests"])
        ok, value = await self.b.cmd("claude_code_usage")
        check("the hidden window reads the organisation's usage", (ok, value and value.get("fiveHour")),
              (True, {"utilization": 64, "resetsAt": "2026-12-16T01:00:00Z"}))
        reads = [r for r in self.fake.log()["requests"][seen:] if r["path"] == f"/api/organizations/{ORGS[1]}/usage"]
        check("it reads with the web session's cookie", bool(reads) and "sessionKey" in reads[-1]["cookies"], True)
        check("the hidden window is never shown", windows_named("Claude") == [] and windows_named("Claude", False) != [],
              True)
        check("the cache keeps the figures and the organisation",
              (self.cache()["usage"]["fiveHour"]["utilization"], self.cache()["webOrgId"]), (64, ORGS[1]))

        oauth = {"five_hour": {"utilization": 9, "resets_at": None}}
        self.fake.control("/_control/script", {"method": "GET", "path": "/api/oauth/usage",
                                               "responses": [{"status": 200, "body": oauth}] * 2})
        seen = len(self.fake.log()["requests"])
        started = time.time()
        ok, value = await self.b.cmd("claude_oauth_logout")
        check("sign-out answers null", (ok, value), (True, None))
        check("sign-out runs its script no sooner than its pause", time.time() - started >= 2.0, True)
        logouts = [r for r in self.fake.log()["requests"][seen:] if r["path"] == "/api/auth/logout"]
        check("sign-out tells the site with the session", bool(logouts) and "sessionKey" in logouts[0]["cookies"], True)
        check("no sign-out or hidden window is left", await wait_for(lambda: not windows_named("Claude", False)), True)
        status = await self.b.cmd("claude_oauth_status")
        check("the status reads signed out", status, (True, {"loggedIn": False}))
        cache = self.cache()
        check("the cache forgets the organisation and figures", (cache["usage"], cache["webOrgId"], cache["atMs"]),
              (None, None, 0))

        seen = len(self.fake.log()["requests"])
        ok, value = await self.b.cmd("claude_code_usage")
        check("the next read falls back to the OAuth endpoint", (ok, value and value.get("fiveHour")),
              (True, {"utilization": 9, "resetsAt": None}))
        check("it does not ask the site", self.fake.log()["requests"][seen:], [])

        # An organisation left in the cache no longer opens the site: the session is gone.
        self.write_cache({"usage": None, "atMs": 0, "rateLimitedUntilMs": 0, "webOrgId": ORGS[1]})
        seen = len(self.fake.log()["requests"])
        ok, value = await self.b.cmd("claude_code_usage")
        reads = [r for r in self.fake.log()["requests"][seen:] if r["path"].endswith("/usage")]
        check("the hidden window asks without the ended session",
              bool(reads) and not {"sessionKey", "lastActiveOrg"} & set(reads[-1]["cookies"]), True)
        check("and the read falls back to the OAuth endpoint", (ok, value and value.get("fiveHour")),
              (True, {"utilization": 9, "resetsAt": None}))


async def scenario(info, fake, data_dir):
    async with websockets.connect(f"ws://127.0.0.1:{info['port']}/?token={info['token']}") as ws:
        b = Bridge(ws)
        pump = asyncio.create_task(b.pump())
        s = Scenario(b, fake, data_dir)
        try:
            await s.main_path()
            await s.fall_backs()
            await s.failures_table()
            await s.hidden_read_and_sign_out()
        finally:
            if failures:
                print("site requests:", [(r["method"], r["path"]) for r in fake.log()["requests"]][-40:])
            pump.cancel()


def main():
    work = enter_namespace("VORPANE_CLAUDE_WORK", "claude.test")
    fake = Fake(work)
    homes = []

    def env_for(home):
        homes.append(home)
        os.makedirs(f"{home}/.claude")
        with open(f"{home}/.claude/.credentials.json", "w") as f:
            json.dump({"claudeAiOauth": {"accessToken": "cli-token", "refreshToken": "cli-refresh",
                                         "expiresAt": 4102444800000}}, f)
        return dict(VORPANE_TEST_CLAUDE_WEB_ORIGIN=fake.site, VORPANE_TEST_CLAUDE_API_ORIGIN=fake.api,
                    VORPANE_TEST_CLAUDE_OAUTH_ORIGIN=fake.api, VORPANE_TEST_CLAUDE_TIME_DIVISOR=str(DIVISOR))

    def after():
        check("no token reaches the program's output", "cli-token" in open(f"{homes[0]}/out.log").read(), False)

    try:
        run("vorpane-ui-claude-", lambda info: scenario(info, fake, f"{homes[0]}/.local/share/com.vorpane.desktop"),
            after, env_for=env_for)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
