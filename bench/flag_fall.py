#!/usr/bin/env python3
"""How late flags fall on a clocked server: ROOMS rooms each play 1. e4 e5 2. d4
and then Black sends nothing; its clock (the server's --clock MINUTES+0) runs
from White's second move, so its flag falls MINUTES after that move's board.
Each room's lateness is the time its banner came after 2. d4 was sent, less
the clock time: the server plays the move after it was sent, so the figure
errs late (by the move's way there and the banner's way back, and by this
script's own delay in reading), never early. Prints the median, p99 and max.

usage: bench/flag_fall.py PORT [ROOMS] [MINUTES]
   with the server started as: build/chess server 127.0.0.1:PORT --clock MINUTES+0
"""
import selectors
import socket
import sys
import time

port = int(sys.argv[1])
rooms = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
minutes = int(sys.argv[3]) if len(sys.argv) > 3 else 1


def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until(s, text):
    got = b""
    while text not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed while waiting for %r" % text)
        got += chunk
    return got


pairs = []
for _ in range(rooms):
    black = connect()
    black.sendall(b"HELLO\n")
    read_until(black, b"WAITING\n")
    white = connect()
    white.sendall(b"HELLO\n")
    pairs.append((white, black, bytearray(read_until(white, b" to move\n\n"))))

sel = selectors.DefaultSelector()
state = {}
for white, black, got in pairs:
    white.setblocking(False)
    sel.register(white, selectors.EVENT_READ, len(state))
    black.sendall(b"e7e5\n")
    white.sendall(b"e2e4\nd2d4\n")
    state[len(state)] = {"got": got, "sent": time.monotonic(), "end": None}

clock = minutes * 60.0
pending = rooms
deadline = time.monotonic() + clock + 120
while pending and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=1.0):
        r = state[key.data]
        try:
            chunk = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        now = time.monotonic()
        if chunk:
            r["got"] += chunk
        if r["end"] is None and b"TIME IS UP" in r["got"]:
            r["end"] = now
            pending -= 1
            sel.unregister(key.fileobj)
        elif not chunk:
            sel.unregister(key.fileobj)
            pending -= 1

late = sorted((r["end"] - r["sent"] - clock) * 1000 for r in state.values()
              if r["end"] is not None)
if not late:
    raise SystemExit("no flag fell")
p = lambda q: late[min(len(late) - 1, int(q * len(late)))]
print("flags fallen: %d of %d" % (len(late), rooms))
print("late after zero: p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (p(0.5), p(0.99), late[-1]))
