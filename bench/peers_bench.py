"""The host beside two VNC servers on one X screen with the same moving
picture: orvalis-host streaming to orvalis-viewer (DTLS on), and Debian's
x11vnc and TigerVNC's x0vncserver each streaming to bench/rfb_client.py
(Tight, JPEG quality 76, no encryption). The peers take turns, one at a time,
PEERS_REPEATS rounds. Each measurement waits out a warm-up, then counts for
PEERS_SECONDS: the server's processor time (all its threads, from /proc), the
frames its client completed and their bytes. A VNC server's update may cover
part of the screen: its frames are screens' worth of updated rectangles (the
whole screen changes with every step of the picture), its updates are counted
apart. A host frame is the whole screen. Prints one line a measurement and
the median of each peer's. Run through scripts/bench-peers.sh, which provides
the network namespace, the relay and the STUN server."""

import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
from bench_host import Bench, CLOCK_TICKS, cpu_seconds  # noqa: E402
import rfb_client  # noqa: E402

WARM_UP_SECONDS = 3
VNC_PORT = 5931


def thread_cpu(pid):
    """Processor seconds of each live thread of the process, by thread id: (name, seconds)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            text = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
    return out


def threads_line(before, after, frames):
    """Processor milliseconds per frame of the threads, summed by name."""
    by_name = {}
    for tid, (name, seconds) in after.items():
        by_name[name] = by_name.get(name, 0) + seconds - before.get(tid, (name, 0))[1]
    top = sorted(by_name.items(), key=lambda item: -item[1])
    return " ".join(f"{name}={1000 * seconds / frames:.2f}" for name, seconds in top if seconds > 0)


class Measure:
    """Counters sampled at the start and the end of the counted window."""

    def __init__(self, pid, sample):
        self.pid, self.sample = pid, sample

    def run(self, seconds):
        frames0, bytes0, updates0 = self.sample()
        threads0, cpu0, t0 = thread_cpu(self.pid), cpu_seconds(self.pid), time.monotonic()
        time.sleep(seconds)
        frames1, bytes1, updates1 = self.sample()
        threads1, cpu1, t1 = thread_cpu(self.pid), cpu_seconds(self.pid), time.monotonic()
        frames = frames1 - frames0
        if frames <= 0:
            return None
        if os.environ.get("PEERS_THREADS") == "1":
            print("peers threads cpu_ms_per_frame " + threads_line(threads0, threads1, frames), flush=True)
        return {"cpu_ms_per_frame": 1000 * (cpu1 - cpu0) / frames, "bytes_per_frame": (bytes1 - bytes0) / frames,
                "fps": frames / (t1 - t0), "updates_per_s": (updates1 - updates0) / (t1 - t0),
                "cpu_pct": 100 * (cpu1 - cpu0) / (t1 - t0)}


def viewer_counts(viewer):
    lines = re.findall(r"^frame (\d+) bytes=(\d+)", viewer.text(), re.M)
    return len(lines), sum(int(b) for _, b in lines), len(lines)


def measure_host(bench, binary, key, seconds):
    host = bench.start_host(binary=binary)
    frames = int((WARM_UP_SECONDS + seconds) * 40 + 200)
    viewer = bench.viewer(key_file=key, name="Bench", frames=frames)
    try:
        deadline = time.monotonic() + 30
        while viewer_counts(viewer)[0] < 20:
            if viewer.proc.poll() is not None or time.monotonic() > deadline:
                print("peers host: the viewer did not stream:\n" + "\n".join(viewer.text().splitlines()[-8:]))
                return None
            time.sleep(0.1)
        time.sleep(WARM_UP_SECONDS)
        return Measure(host.pid, lambda: viewer_counts(viewer)).run(seconds)
    finally:
        # The viewer leaves without a goodbye: the host notices the link gone.
        viewer.kill()
        host.expect(r"^(Disconnected\.|Session ended\.)", timeout=60)
        host.send("quit")
        host.wait()


def listening_pid(port):
    """The process that listens on the port."""
    out = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True, text=True).stdout
    found = re.search(r"pid=(\d+)", out)
    return int(found.group(1)) if found else None



def measure_vnc(name, display, seconds):
    if name == "x11vnc":
        command = ["x11vnc", "-display", display, "-rfbport", str(VNC_PORT), "-nopw", "-localhost", "-shared",
                   "-forever", "-quiet"]
    else:
        # The server proper: Debian's x0vncserver is a script that starts it
        # in the background and returns.
        command = ["X0tigervnc", "-display", display, "-rfbport", str(VNC_PORT), "-SecurityTypes", "None",
                   "-localhost=1"]
    if listening_pid(VNC_PORT) is not None:
        print(f"peers {name}: port {VNC_PORT} is taken")
        return None
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client, thread, done, pid = None, None, threading.Event(), None
    try:
        deadline = time.monotonic() + 20
        # The figures are those of the process that listens, which must be ours.
        while pid != server.pid:
            if time.monotonic() > deadline or server.poll() is not None:
                print(f"peers {name}: the server did not start")
                return None
            time.sleep(0.1)
            pid = listening_pid(VNC_PORT)
        client = rfb_client.Client("127.0.0.1", VNC_PORT)
        failure = []

        def read():
            try:
                client.run(done.is_set)
            except (OSError, rfb_client.ProtocolError) as error:
                if not done.is_set():
                    failure.append(error)

        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        time.sleep(WARM_UP_SECONDS)
        result = Measure(pid, client.snapshot).run(seconds)
        if failure:
            print(f"peers {name}: {failure[0]}")
            return None
        if result:
            result["jpeg_quality"] = client.jpeg_quality
        return result
    finally:
        done.set()
        if client:
            client.close()
        if thread:
            thread.join(timeout=10)
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        # The port is free again before the next server starts.
        for _ in range(100):
            if listening_pid(VNC_PORT) is None:
                break
            time.sleep(0.1)


def line(fields):
    return " ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in fields.items())


def main():
    seconds = float(os.environ.get("PEERS_SECONDS", "20"))
    repeats = int(os.environ.get("PEERS_REPEATS", "3"))
    picture = os.environ.get("PEERS_PICTURE", "bars")
    peers = os.environ.get("PEERS_ONLY", "host,x11vnc,x0vncserver").split(",")
    # Another build's host beside this one's, to compare two versions in the
    # same conditions: PEERS_HOST_BEFORE_BIN, measured as "host-before".
    hosts = {"host": os.environ["ORVALIS_HOST_BIN"]}
    if os.environ.get("PEERS_HOST_BEFORE_BIN"):
        hosts["host-before"] = os.environ["PEERS_HOST_BEFORE_BIN"]
        if "host" in peers:
            peers.insert(peers.index("host"), "host-before")
    bench = Bench()
    bench.setUp()
    try:
        animator = subprocess.Popen([os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", "100000"] +
                                    (["--photo"] if picture == "photo" else []),
                                    env=dict(os.environ, DISPLAY=bench.display.name))
        key = None
        if any(p in hosts for p in peers):
            host = bench.start_host()
            key = bench.pair(host, name="Bench")
            host.send("quit")
            host.wait()
        print(f"peers screen={Bench.screen} picture={picture} seconds={seconds:g} repeats={repeats}", flush=True)
        results = {p: [] for p in peers}
        for repeat in range(1, repeats + 1):
            for peer in peers:
                if peer in hosts:
                    result = measure_host(bench, hosts[peer], key, seconds)
                else:
                    result = measure_vnc(peer, bench.display.name, seconds)
                if result:
                    results[peer].append(result)
                    print(f"peers repeat={repeat} peer={peer} " + line(result), flush=True)
        for peer in peers:
            runs = results[peer]
            if not runs:
                print(f"peers median peer={peer} no figures")
                continue
            median = {k: statistics.median(r[k] for r in runs)
                      for k in ("cpu_ms_per_frame", "bytes_per_frame", "fps", "updates_per_s")}
            extra = {"jpeg_quality": runs[0].get("jpeg_quality")} if peer not in hosts else {"encrypted": "dtls"}
            print(f"peers median picture={picture} peer={peer} n={len(runs)} " + line({**median, **extra}), flush=True)
        animator.kill()
        animator.wait()
    finally:
        bench._cleanup()


if __name__ == "__main__":
    main()
