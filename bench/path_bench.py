"""Streaming across the emulated path: orvalis-host on an X screen with moving
content, a viewer at the other end of the path, one line of figures. Run
through scripts/bench-path.sh, which makes the path, starts the services and
sets PATH_SECONDS, PATH_VIEWER (reference or browser) and PATH_LABEL (the
path's settings, printed first)."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Bench(harness.HostTestCase):
    screen = "1920x1080"

    def runTest(self):
        pass


def reference_viewer(bench, key, frames, seconds):
    viewer = bench.viewer(key_file=key, name="Bench", frames=frames)
    code = viewer.wait(timeout=seconds * 6 + 60)
    found = re.search(r"summary frames=\d+ fps=(\S+) p50_ms=(\S+) p99_ms=(\S+) .*stalls_over_500ms=(\d+)", viewer.text())
    if code != 0 or not found:
        sys.stderr.write("viewer output ends:\n" + "\n".join(viewer.text().splitlines()[-8:]) + "\n")
        return None
    return found.groups()


def browser_viewer(bench, seconds):
    """Chromium through bench/browser_bench.py's stream measurement, in the viewer's namespace."""
    raise SystemExit("bench-path: --viewer browser is not available yet")


def main():
    seconds = float(os.environ.get("PATH_SECONDS", "30"))
    bench = Bench()
    bench.setUp()
    try:
        animator = subprocess.Popen([os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", str(seconds + 600)],
                                    env=dict(os.environ, DISPLAY=bench.display.name))
        host = bench.start_host()
        key = bench.pair(host, name="Bench", frames=1)
        start_cpu, start = cpu_seconds(host.pid), time.monotonic()
        if os.environ.get("PATH_VIEWER", "reference") == "browser":
            figures = browser_viewer(bench, seconds)
        else:
            figures = reference_viewer(bench, key, int(seconds * 20), seconds)
        cpu = 100 * (cpu_seconds(host.pid) - start_cpu) / (time.monotonic() - start)
        if figures is None:
            print(f"path {os.environ['PATH_LABEL']} failed")
            sys.exit(1)
        fps, p50, p99, stalls = figures
        print(f"path {os.environ['PATH_LABEL']} fps={fps} p50_ms={p50} p99_ms={p99} stalls_over_500ms={stalls} "
              f"host_cpu_pct={cpu:.1f}")
        host.send("quit")
        host.wait()
        animator.kill()
    finally:
        bench._cleanup()


if __name__ == "__main__":
    main()
