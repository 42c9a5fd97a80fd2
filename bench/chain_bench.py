"""The whole chain on one machine: orvalis-host and orvalis-viewer as separate
processes on an X screen with moving (or, with CHAIN_STILL=1, still) content,
or with CHAIN_WAYLAND=1 on a headless GNOME desktop (1920x1080, the tests'
probe window with its moving box). Prints one line of figures per
measurement. Run through scripts/bench-chain.sh, which provides the network
namespace, the relay and the STUN server, and sets CHAIN_SCREEN (WxH),
CHAIN_STILL, CHAIN_RECONNECTS, CHAIN_SECONDS and CHAIN_WAYLAND."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from bench_host import Bench, cpu_seconds  # noqa: E402



def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


SETUP_STEPS = ("relay_ms", "offer_sent_ms", "answer_ms", "open_ms", "ready_ms", "first_frame_ms")


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def setup_line(steps, label, count):
    first = sorted(steps["first_frame_ms"])
    print(f"chain setup {label} n={count} median " + " ".join(f"{n}={median(steps[n]):.1f}" for n in SETUP_STEPS) +
          f" first_frame_min_ms={first[0]:.1f} first_frame_max_ms={first[-1]:.1f}")


def reconnects(bench, host, key, count):
    """One viewer process that reconnects `count` times after its first
    session, as an app that stays open does, each session to its first frame:
    the median of each set-up step (milliseconds from the session's start).
    The first session, which also starts the process (and makes its DTLS
    certificate), is reported on its own."""
    viewer = bench.viewer(key_file=key, name="Bench", frames=1, extra=["--timings", "--sessions", str(count + 1)])
    code = viewer.wait(timeout=60 + 10 * count)
    found = re.findall(r"^setup (.*)$", viewer.text(), re.M)
    if code != 0 or len(found) != count + 1:
        print("chain setup failed:\n" + "\n".join(viewer.text().splitlines()[-6:]))
        return
    sessions = [dict((name, float(value)) for name, value in (p.split("=") for p in line.split())) for line in found]
    for _ in sessions:
        host.expect(r"^Disconnected\.")
    setup_line({n: [sessions[0][n]] for n in SETUP_STEPS}, "cold_process", 1)
    setup_line({n: [s[n] for s in sessions[1:]] for n in SETUP_STEPS}, "reconnect", count)


def compositor_pid(runtime):
    """mutter of the headless GNOME desktop whose runtime folder is `runtime`."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if open(f"/proc/{entry}/comm").read().strip() != "mutter":
                continue
            if f"XDG_RUNTIME_DIR={runtime}".encode() in open(f"/proc/{entry}/environ", "rb").read().split(b"\0"):
                return int(entry)
        except OSError:
            continue
    return None


def main():
    seconds = float(os.environ.get("CHAIN_SECONDS", "30"))
    still = os.environ.get("CHAIN_STILL") == "1"
    wayland = os.environ.get("CHAIN_WAYLAND") == "1"
    Bench.screen = os.environ.get("CHAIN_SCREEN", "1920x1080")
    bench = Bench()
    bench.setUp()
    gnome = None
    try:
        if wayland:
            import test_wayland_e2e
            os.environ["ORVALIS_PROBE_ARGS"] = "" if still else "--animate"
            gnome = test_wayland_e2e.HeadlessGnome()
            animator = subprocess.Popen(["sleep", str(seconds + 600)])
            host = bench.start_host(extra_env=gnome.env())
        else:
            animator = subprocess.Popen([os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", str(seconds + 600)] +
                                        (["--still"] if still else []), env=dict(os.environ, DISPLAY=bench.display.name))
            host = bench.start_host()
        key = bench.pair(host, name="Bench")
        print(f"chain screen={Bench.screen} {'still' if still else 'moving'}{' wayland' if wayland else ''}")
        reconnects(bench, host, key, int(os.environ.get("CHAIN_RECONNECTS", "20")))

        mutter = compositor_pid(gnome.runtime) if gnome else None
        mutter_cpu = cpu_seconds(mutter) if mutter else 0
        start_cpu, start = cpu_seconds(host.pid), time.monotonic()
        frames = int(seconds * 20)
        viewer = bench.viewer(key_file=key, name="Bench", frames=frames)
        code = viewer.wait(timeout=seconds * 4 + 60)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(host.pid) - start_cpu
        summary = re.search(r"summary .*", viewer.text())
        print(f"chain viewer_exit={code} {summary.group(0) if summary else 'no summary'}")
        if code != 0:
            print("viewer output ends:\n" + "\n".join(viewer.text().splitlines()[-8:]))
            for who, text in (("viewer", viewer.text()), ("host", host.text())):
                print("\n".join(who + ": " + l[-160:] for l in text.splitlines() if "state change" in l or "ICE" in l))
            print("host output ends:\n" + "\n".join(host.text().splitlines()[-4:]))
        print(f"chain host_cpu_percent={100 * cpu / elapsed:.1f} host_peak_rss_mb={status_kib(host.pid, 'VmHWM') / 1024:.1f}")
        if mutter:
            print(f"chain compositor_cpu_percent={100 * (cpu_seconds(mutter) - mutter_cpu) / elapsed:.1f}")
        host.expect(r"^Disconnected\.")
        if os.environ.get("CHAIN_STREAM_ONLY") == "1":
            host.send("quit")
            host.wait()
            animator.kill()
            return

        for n in range(11):
            bench.pair(host, name=f"Device {n + 2}", frames=1)
        time.sleep(3)
        print(f"chain after_sessions idle_listeners=12 host_rss_mb={status_kib(host.pid, 'VmRSS') / 1024:.1f}")
        host.send("quit")
        host.wait()

        # A fresh start with twelve saved devices: their listeners wait at the relay.
        host = bench.start_host()
        time.sleep(3)
        print(f"chain fresh_start idle_listeners=12 host_rss_mb={status_kib(host.pid, 'VmRSS') / 1024:.1f}")
        host.send("quit")
        host.wait()
        animator.kill()
    finally:
        if gnome:
            gnome.close()
        bench._cleanup()


if __name__ == "__main__":
    main()
