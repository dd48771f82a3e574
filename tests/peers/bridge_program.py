"""The program with its loopback test bridge under a fresh HOME of the test's: the variables that keep
it to that HOME, and the bridge's address and token once the program has written them."""
import json
import os
import sys
import time


def bridge_environment(home, **more):
    """The test's environment with every folder of the program's below `home` and the bridge file there."""
    return dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
                XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1", VORPANE_TEST_BRIDGE_FILE=f"{home}/bridge.json",
                **more)


def wait_for_bridge(home, proc):
    """The bridge's address and token once the program `proc`, started with `bridge_environment(home)`
    and its output in `home`/out.log, has written them; when it ended first, its log and the test's end.
    No deadline: a start that never gets there is a hang for ctest's time-out."""
    while not os.path.exists(f"{home}/bridge.json") and proc.poll() is None:
        time.sleep(0.1)
    if not os.path.exists(f"{home}/bridge.json"):
        print(open(f"{home}/out.log").read())
        sys.exit("the program did not start")
    with open(f"{home}/bridge.json") as f:
        return json.load(f)
