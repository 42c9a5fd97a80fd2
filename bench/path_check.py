"""Checks the path emulator against what it was set to, ping- and iperf-style,
over UDP between its two ends. Run through scripts/check-path.sh, which makes
the path and starts `serve` at the viewer end and `measure` at the host end.

  path_check.py serve PORT RESULT_FILE
  path_check.py measure ADDRESS PORT RESULT_FILE --delay MS --loss PCT --rate MBIT

Three phases, each with its own kind of datagram:
- echo: small datagrams echoed back, 10 ms apart: the round trip, half of
  which is the one-way delay (both directions have the same setting);
- loss: numbered datagrams one way, paced well under the rate: the share that
  never arrives;
- rate: 1200-byte datagrams one way at 1.3 times the rate for 3 s: what
  arrives per second while the link is kept full.
"""

import json
import os
import socket
import statistics
import struct
import sys
import time

ECHO, LOSS, RATE, DONE = b"E", b"L", b"R", b"Q"
IP_UDP_HEADERS = 28  # the emulator's rate counts whole IPv4 packets


def serve(port, result_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("0.0.0.0", port))
    loss_seen = 0
    rate_bytes, rate_first, rate_last, rate_first_size = 0, None, None, 0
    while True:
        data, peer = sock.recvfrom(65536)
        kind = data[:1]
        if kind == ECHO:
            sock.sendto(data, peer)
        elif kind == LOSS:
            loss_seen += 1
        elif kind == RATE:
            now = time.monotonic()
            if rate_first is None:
                rate_first, rate_first_size = now, len(data) + IP_UDP_HEADERS
            rate_bytes += len(data) + IP_UDP_HEADERS
            rate_last = now
        elif kind == DONE:
            span = (rate_last - rate_first) if rate_first is not None and rate_last > rate_first else 0
            result = {"loss_seen": loss_seen,
                      "rate_bits_per_second": (rate_bytes - rate_first_size) * 8 / span if span else 0}
            with open(result_file + ".new", "w") as f:
                json.dump(result, f)
            os.rename(result_file + ".new", result_file)
            sock.sendto(DONE, peer)
            return


def measure(address, port, result_file, delay_ms, loss_pct, rate_mbit):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((address, port))
    sock.settimeout(max(1.0, 4 * delay_ms / 1000))

    rtts = []
    for n in range(200):
        sent = time.monotonic()
        sock.send(ECHO + struct.pack("!I", n))
        try:
            while True:
                data = sock.recv(64)
                if struct.unpack("!I", data[1:5])[0] == n:
                    rtts.append((time.monotonic() - sent) * 1000)
                    break
        except socket.timeout:
            pass
        time.sleep(0.01)

    # Paced at a quarter of the rate (or 4000 a second), so that the queue never drops.
    count = 20000
    pace = 4000 if not rate_mbit else min(4000, rate_mbit * 1e6 / 8 / 200 / 4)
    start = time.monotonic()
    for n in range(count):
        sock.send(LOSS + struct.pack("!I", n) + bytes(195))
        ahead = start + (n + 1) / pace - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)

    rate_bits = 0
    if rate_mbit:
        offered = rate_mbit * 1e6 * 1.3 / 8 / 1200  # datagrams a second
        start = time.monotonic()
        payload = RATE + bytes(1199)
        n = 0
        while time.monotonic() - start < 3:
            due = int((time.monotonic() - start) * offered)
            while n < due:
                sock.send(payload)
                n += 1
            time.sleep(0.0005)

    time.sleep(0.5 + 2 * delay_ms / 1000)
    sock.settimeout(0.2)
    while not os.path.exists(result_file):
        sock.send(DONE)
        try:
            sock.recv(64)
        except socket.timeout:
            pass
    result = json.load(open(result_file))
    measured_delay = statistics.median(rtts) / 2 if rtts else float("nan")
    measured_loss = 100 * (1 - result["loss_seen"] / count)
    # The binomial spread of the loss over this many datagrams, for judging the figure.
    spread = 100 * (loss_pct / 100 * (1 - loss_pct / 100) / count) ** 0.5
    line = (f"path_check set delay_ms={delay_ms:g} loss_pct={loss_pct:g} rate_mbit={rate_mbit:g} "
            f"measured delay_ms={measured_delay:.2f} loss_pct={measured_loss:.2f} (±{spread:.2f} one sigma)")
    if rate_mbit:
        line += f" rate_mbit={result['rate_bits_per_second'] / 1e6:.2f}"
    print(line)


def main():
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3])
        return
    args = sys.argv[5:]
    settings = {"--delay": 0.0, "--loss": 0.0, "--rate": 0.0}
    for flag, value in zip(args[::2], args[1::2]):
        settings[flag] = float(value)
    measure(sys.argv[2], int(sys.argv[3]), sys.argv[4], settings["--delay"], settings["--loss"], settings["--rate"])


if __name__ == "__main__":
    main()
