#!/usr/bin/env python3
"""The viewer's user is answered while other clients hold connections open:
some send their request a byte every few seconds, some send nothing, some
stay open after a request. At most 200 such connections, for a bounded time.

  slow_clients_test.py QUODEX STORE WORK
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

SLOW, IDLE, KEPT = 80, 80, 40  # 200 connections in all
BYTE_EVERY_S = 3
ANSWER_WITHIN_S = 5  # a liveness bound, far above what a free server takes


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def start(quodex, store, work):
    url_file = os.path.join(work, "url")
    with open(url_file, "w") as out:
        server = subprocess.Popen([quodex, "view", store, "--export-dir", work], stdout=out,
                                  stderr=subprocess.DEVNULL)
    for _ in range(300):
        text = open(url_file).read().strip()
        if text:
            break
        time.sleep(0.1)
    match = re.match(r"^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$", text)
    if not match:
        server.kill()
        fail(f"printed URL: {text!r}")
    return server, int(match.group(1)), match.group(2)


def user_request(port, cookie):
    """The user's request on a fresh connection: its status and seconds taken."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_WITHIN_S)
    try:
        connection.request("GET", "/api/v1/days", headers={"Cookie": cookie})
        status = connection.getresponse().status
    except (OSError, http.client.HTTPException) as error:
        return f"no answer ({error})", time.monotonic() - began
    finally:
        connection.close()
    return status, time.monotonic() - began


def main(quodex, store, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    server, port, token = start(quodex, store, work)
    cookie = f"quodex_view_{port}={token}"
    stop = threading.Event()
    sockets = []
    try:
        request = (f"GET /api/v1/days HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Cookie: {cookie}\r\n\r\n").encode()
        for _ in range(SLOW + IDLE + KEPT):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        slow, idle, kept = sockets[:SLOW], sockets[SLOW:SLOW + IDLE], sockets[SLOW + IDLE:]
        for s in kept:  # a whole request, then the connection kept alive and silent
            s.sendall(request)

        def trickle():
            at = 0
            while not stop.is_set() and at < len(request):
                for s in slow:
                    try:
                        s.send(request[at:at + 1])
                    except OSError:
                        pass
                at += 1
                stop.wait(BYTE_EVERY_S)

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        time.sleep(1)
        answers = [user_request(port, cookie) for _ in range(5)]
        for status, seconds in answers:
            if status != 200 or seconds > ANSWER_WITHIN_S:
                fail(f"the user's request with {len(sockets)} other connections open: "
                     f"{status} after {seconds:.1f} s")
        # Silent connections are let go, and the user still served; one that
        # trickles its request holds only its own thread until it is done.
        deadline = time.monotonic() + 45
        open_left = list(idle + kept)
        while open_left and time.monotonic() < deadline:
            still = []
            for s in open_left:
                s.settimeout(0.05)
                try:
                    if s.recv(1024) == b"":
                        continue  # closed by the server
                except socket.timeout:
                    still.append(s)
                except OSError:
                    continue
                else:
                    still.append(s)
            open_left = still
            time.sleep(0.5)
        if open_left:
            fail(f"{len(open_left)} silent connections still held after 45 s")
        status, _ = user_request(port, cookie)
        if status != 200:
            fail(f"after the slow clients: {status}")
        print(f"ok: answered in {max(s for _, s in answers):.2f} s at most beside "
              f"{len(sockets)} held connections")
    finally:
        stop.set()
        for s in sockets:
            s.close()
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main(*sys.argv[1:4])
