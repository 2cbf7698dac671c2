#!/usr/bin/env python3
"""The viewer's user is answered while other clients hold connections open:
some send their request's head a byte every few seconds, some send nothing,
some stay open after a request. Each of them is closed by the server once
its head is overdue, however often it sends a byte. At most 200 such
connections, for a bounded time.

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
BYTE_EVERY_S = 2  # more often than the server's silence timeout
ANSWER_WITHIN_S = 1
HEAD_DEADLINE_S = 10  # the server's, from a connection's opening
KEEP_ALIVE_S = 2  # the server's, from an answer
CLOSED_WITHIN_S = HEAD_DEADLINE_S + 8  # a wide margin for a loaded machine
KEEP_ALIVE_REQUESTS = 100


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


def closed_at(sockets, opened, until):
    """When the server closed each socket (its read gives EOF), in seconds
    after opened; None for those still open at the monotonic time until."""
    closed = {}
    while len(closed) < len(sockets) and time.monotonic() < until:
        for index, s in enumerate(sockets):
            if index in closed:
                continue
            s.settimeout(0.01)
            try:
                while s.recv(4096):
                    pass  # a kept connection's answer, then its end
                closed[index] = time.monotonic() - opened
            except socket.timeout:
                pass
            except OSError:
                closed[index] = time.monotonic() - opened
        time.sleep(0.2)
    return [closed.get(index) for index in range(len(sockets))]


def keep_alive(port, cookie):
    """Requests one after another on one connection: kept open between them,
    and closed by the server after the last one it takes."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for number in range(1, KEEP_ALIVE_REQUESTS + 1):
            connection.request("GET", "/api/v1/days", headers={"Cookie": cookie})
            response = connection.getresponse()
            response.read()
            closing = (response.getheader("Connection") or "").lower() == "close"
            if response.status != 200 or closing != (number == KEEP_ALIVE_REQUESTS):
                fail(f"request {number} on one connection: {response.status}, "
                     f"Connection: {response.getheader('Connection')}")
            if connection.sock is None and number < KEEP_ALIVE_REQUESTS:
                fail(f"the connection was not kept after request {number}")
    finally:
        connection.close()


def main(quodex, store, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    server, port, token = start(quodex, store, work)
    cookie = f"quodex_view_{port}={token}"
    stop = threading.Event()
    sockets = []
    try:
        keep_alive(port, cookie)
        request = (f"GET /api/v1/days HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Cookie: {cookie}\r\n\r\n").encode()
        opened = time.monotonic()
        for _ in range(SLOW + IDLE + KEPT):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        slow, idle, kept = sockets[:SLOW], sockets[SLOW:SLOW + IDLE], sockets[SLOW + IDLE:]
        for s in kept:  # a whole request, then the connection kept alive and silent
            s.sendall(request)
        sent_kept = time.monotonic()

        def trickle():
            at = 0
            while not stop.is_set() and at < len(request):
                for s in slow:
                    try:
                        s.send(request[at:at + 1])
                    except OSError:
                        pass  # closed by the server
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
        # The head is due within the deadline however often a byte comes:
        # each byte is sooner than the server's silence timeout.
        until = opened + CLOSED_WITHIN_S + 2
        ends = closed_at(sockets, opened, until)
        for name, group, first in (("trickling", slow, 0), ("silent", idle, SLOW),
                                   ("kept-alive", kept, SLOW + IDLE)):
            times = ends[first:first + len(group)]
            still = sum(1 for t in times if t is None)
            if still:
                fail(f"{still} {name} connections still open after {CLOSED_WITHIN_S} s")
            if max(times) > CLOSED_WITHIN_S:
                fail(f"a {name} connection closed only after {max(times):.1f} s")
            print(f"{name}: closed after {min(times):.1f} to {max(times):.1f} s")
        # Before its deadline, a trickler is left alone: the server is not just
        # closing every connection at once.
        trickled = ends[:SLOW]
        if min(trickled) < HEAD_DEADLINE_S - 1:
            fail(f"a trickling connection closed before its deadline: {min(trickled):.1f} s")
        kept_after = [t - (sent_kept - opened) for t in ends[SLOW + IDLE:]]
        if max(kept_after) > KEEP_ALIVE_S + 8:
            fail(f"a kept-alive connection held {max(kept_after):.1f} s after its answer")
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
