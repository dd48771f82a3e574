"""Another user's flood of the Discord relay: COUNT connections to 127.0.0.1:PORT spread over SECONDS,
half of them sending an upgrade request without the relay's key, half connecting and staying silent
until the end. Prints "done OPENED REFUSED" when finished (REFUSED: connections the relay could not
take or closed before an answer). Started as another user by its caller:
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 relay_flood.py PORT COUNT SECONDS"""
import asyncio
import os
import resource
import sys
import time

REQUEST = (b"GET /?client_id=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def start(port, count, seconds, user="65534"):
    """The flood as `user`, from a process of the caller's (root)."""
    import subprocess

    def more_files():  # room for the silent half, as far as the hard limit goes
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with open(os.path.abspath(__file__)) as f:
        code = f.read()  # the other user need not be able to read the checkout
    return subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", sys.executable,
                             "-c", code, str(port), str(count), str(seconds)],
                            stdout=subprocess.PIPE, text=True, preexec_fn=more_files)


async def main(port, count, seconds):
    held, opened, refused = [], 0, 0
    t0 = time.monotonic()

    async def one(i):
        nonlocal opened, refused
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            refused += 1
            return
        opened += 1
        if i % 2:
            held.append(writer)
            return
        try:
            writer.write(REQUEST)
            await writer.drain()
            await reader.read()
        except OSError:
            refused += 1
        writer.close()

    tasks = []
    for i in range(count):
        # Spread evenly: connection i goes out at i/count of the time.
        delay = t0 + seconds * i / count - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one(i)))
    await asyncio.gather(*tasks)
    for w in held:
        w.close()
    print(f"done {opened} {refused}", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
