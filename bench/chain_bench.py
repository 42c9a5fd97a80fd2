"""The whole chain on one machine: orvalis-host and orvalis-viewer as separate
processes on an X screen with moving content. Prints one line of figures per
measurement. Run through scripts/bench-chain.sh, which provides the network
namespace, the relay and the STUN server."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


class Bench(harness.HostTestCase):
    screen = "1920x1080"

    def runTest(self):
        pass


def main():
    seconds = float(os.environ.get("CHAIN_SECONDS", "30"))
    bench = Bench()
    bench.setUp()
    try:
        animator = subprocess.Popen([os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", str(seconds + 60)],
                                    env=dict(os.environ, DISPLAY=bench.display.name))
        host = bench.start_host()
        key = bench.pair(host, name="Bench")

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
        host.expect(r"^Disconnected\.")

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
        bench._cleanup()


if __name__ == "__main__":
    main()
