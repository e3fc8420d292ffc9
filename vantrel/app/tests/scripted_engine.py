#!/usr/bin/env python3
"""A stand-in engine for looking at vantrel by hand (screenshots, demos).

Listens on 127.0.0.1:PORT, answers "hello" with a hello acknowledgement and,
while streaming was asked for, sends gaze lines at 30 Hz that circle slowly
around the middle of the screen. One client at a time.

    scripted_engine.py PORT
"""
import json
import math
import select
import socket
import sys
import time


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5077
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    client, pending, streaming, seq = None, b"", False, 0
    started = time.monotonic()
    while True:
        readers = [server] + ([client] if client else [])
        ready, _, _ = select.select(readers, [], [], 1 / 30)
        if server in ready:
            if client:
                client.close()
            client, _ = server.accept()
            pending, streaming = b"", False
            continue
        if client and client in ready:
            data = client.recv(8192)
            if not data:
                client.close()
                client = None
                continue
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                kind = message.get("type")
                if kind == "hello":
                    reply = {"type": "hello_ack", "status": "ready", "model_id": "demo-model",
                             "device": "coreml_cpu", "protocol_version": 1}
                    client.sendall((json.dumps(reply) + "\n").encode())
                elif kind == "command":
                    streaming = message.get("name") == "start_streaming"
                    ack = {"type": "status", "state": "command_ack"}
                    client.sendall((json.dumps(ack) + "\n").encode())
        if client and streaming:
            t = time.monotonic() - started
            seq += 1
            gaze = {"type": "gaze", "x": 0.5 + 0.2 * math.cos(t / 2), "y": 0.5 + 0.15 * math.sin(t / 2),
                    "status": "tracking", "seq": seq}
            try:
                client.sendall((json.dumps(gaze) + "\n").encode())
            except OSError:
                client = None


if __name__ == "__main__":
    main()
