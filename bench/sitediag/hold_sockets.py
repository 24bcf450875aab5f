#!/usr/bin/python3
"""Starts P processes holding S sockets each (half TCP listeners, half UDP, on
127.0.0.1, every fourth pair on ::1), prints "ready" and waits for stdin to close.

usage: hold_sockets.py P S
"""
import os
import signal
import socket
import sys

P, S = int(sys.argv[1]), int(sys.argv[2])
children = []
ready_r, ready_w = os.pipe()
for _ in range(P):
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        held = []
        for i in range(S):
            v6 = (i // 2) % 4 == 3
            fam = socket.AF_INET6 if v6 else socket.AF_INET
            s = socket.socket(fam, socket.SOCK_STREAM if i % 2 == 0 else socket.SOCK_DGRAM)
            s.bind(("::1" if v6 else "127.0.0.1", 0))
            if i % 2 == 0:
                s.listen()
            held.append(s)
        os.write(ready_w, b"x")
        signal.pause()
        os._exit(0)
    children.append(pid)
os.close(ready_w)
got = 0
while got < P:
    got += len(os.read(ready_r, P))
print("ready", flush=True)
sys.stdin.read()
for pid in children:
    os.kill(pid, signal.SIGTERM)
for pid in children:
    os.waitpid(pid, 0)
