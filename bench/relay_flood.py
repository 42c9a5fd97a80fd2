#!/usr/bin/env python3
"""A connection flood against a running relay, and what still gets through.

Silent TCP connections from many loopback addresses (127.0.0.X), each
reopened as soon as the relay drops it; meanwhile a room made before the flood
keeps passing messages, and new hosts with valid tokens try to connect one
after another from addresses of their own (127.0.1.X). Prints the figures:
hosts upgraded, their handshake times, the room's state, the growth of the
relay's log, and the rate of reconnections.

  relay_flood.py --port P --log FILE [--connections N] [--addresses A]
                 [--seconds S] [--hosts H] [--workers W]
"""
import argparse
import asyncio
import base64
import multiprocessing
import os
import socket
import ssl
import struct
import threading
import time


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def upgrade(port, source, token, role, timeout):
    """Opens TLS and asks for the upgrade; the socket when answered 101, else None."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    try:
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        tls = tls_context().wrap_socket(raw, server_hostname="localhost")
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /direct/v1 HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Authorization: Bearer {token}\r\nX-Orvalis-Role: {role}\r\n\r\n")
        tls.sendall(request.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = tls.recv(4096)
            if not piece:
                break
            answer += piece
        if answer.startswith(b"HTTP/1.1 101"):
            return tls
    except OSError:
        pass
    raw.close()
    return None


def send_frame(sock, data):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    sock.sendall(struct.pack("!BB", 0x82, 0x80 | len(data)) + mask + masked)


def read_frame(sock):
    """The payload of the next data frame (small, unmasked, from the relay)."""
    while True:
        head = sock.recv(2)
        if len(head) < 2:
            return None
        length = head[1] & 0x7F
        payload = b""
        while len(payload) < length:
            payload += sock.recv(length - len(payload))
        if head[0] & 0x0F in (1, 2):
            return payload


async def hold_open(port, source, stop, counts):
    """One silent connection, opened again whenever it ends."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            counts["failed"] += 1
            await asyncio.sleep(0.05)
            continue
        counts["opened"] += 1
        try:
            await reader.read(1)  # the relay's close, or its refusal
        except OSError:
            pass
        writer.close()


def run_hosts(port, hosts, spacing, results):
    for i in range(hosts):
        started = time.monotonic()
        token = os.urandom(32).hex()
        sock = upgrade(port, f"127.0.1.{i + 1}", token, "host", timeout=10)
        results.append((sock is not None, time.monotonic() - started))
        if sock:
            sock.close()
        time.sleep(spacing)


def keep_talking(host, viewer, seconds, exchanges):
    host.settimeout(10)
    viewer.settimeout(10)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            send_frame(viewer, b"offer")
            send_frame(host, b"answer")
            ok = read_frame(host) == b"offer" and read_frame(viewer) == b"answer"
        except OSError:
            ok = False
        exchanges.append((ok, time.monotonic() - started))
        time.sleep(5)


def flood(port, sources, seconds, opened, failed):
    counts = {"opened": 0, "failed": 0}

    async def run():
        stop = asyncio.Event()
        tasks = [asyncio.create_task(hold_open(port, source, stop, counts)) for source in sources]
        await asyncio.sleep(seconds)
        stop.set()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(run())
    with opened.get_lock():
        opened.value += counts["opened"]
    with failed.get_lock():
        failed.value += counts["failed"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument("--addresses", type=int, default=159)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--hosts", type=int, default=40)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()

    # A room that is there before the flood.
    token = os.urandom(32).hex()
    host = upgrade(args.port, "127.0.2.1", token, "host", timeout=10)
    viewer = upgrade(args.port, "127.0.2.2", token, "viewer", timeout=10)
    assert host and viewer, "the room before the flood"

    log_before = os.path.getsize(args.log)
    # Several processes, as one alone cannot reopen connections as fast as the relay drops them.
    opened = multiprocessing.Value("q", 0)
    failed = multiprocessing.Value("q", 0)
    shares = [list(range(w, args.connections, args.workers)) for w in range(args.workers)]
    workers = [multiprocessing.Process(target=flood, args=(args.port, [f"127.0.0.{2 + i % args.addresses}" for i in share],
                                                           args.seconds + 2, opened, failed))
               for share in shares]
    started = time.monotonic()
    for worker in workers:
        worker.start()
    time.sleep(2)  # the flood is on before the first host comes
    # The room passes messages both ways every few seconds meanwhile.
    exchanges = []
    room = threading.Thread(target=keep_talking, args=(host, viewer, args.seconds, exchanges))
    room.start()
    results = []
    run_hosts(args.port, args.hosts, args.seconds * 0.9 / args.hosts, results)
    room.join()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - started
    counts = {"opened": opened.value, "failed": failed.value}

    log_growth = os.path.getsize(args.log) - log_before

    upgraded = [t for ok, t in results if ok]
    upgraded.sort()
    print(f"flood: {args.connections} silent connections from {args.addresses} addresses for {elapsed:.0f} s, "
          f"{counts['opened']} opened ({counts['opened'] / elapsed:.0f}/s), {counts['failed']} connects failed")
    print(f"new hosts upgraded: {len(upgraded)} of {len(results)}")
    if upgraded:
        print(f"their handshake: median {upgraded[len(upgraded) // 2] * 1000:.0f} ms, "
              f"slowest {upgraded[-1] * 1000:.0f} ms")
    print(f"room made before the flood: {sum(ok for ok, _ in exchanges)} of {len(exchanges)} exchanges both ways went through, "
          f"slowest {max((t for _, t in exchanges), default=0) * 1000:.0f} ms")
    print(f"relay log grew by {log_growth} bytes")


if __name__ == "__main__":
    main()
