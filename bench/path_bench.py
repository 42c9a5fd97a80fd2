"""Streaming across the emulated path: orvalis-host on an X screen with moving
content, a viewer at the other end of the path, one line of figures. Run
through scripts/bench-path.sh, which makes the path, starts the services and
sets PATH_SECONDS, PATH_VIEWER (reference or browser), PATH_VIEWER_NS (the
viewer's network namespace) and PATH_LABEL (the path's settings, printed
first). The browser's host CPU figure includes its pairing."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from bench_host import Bench, cpu_seconds  # noqa: E402



def reference_viewer(bench, key, frames, seconds, video=False):
    viewer = bench.viewer(key_file=key, name="Bench", frames=frames, extra=["--video"] if video else [])
    code = viewer.wait(timeout=seconds * 6 + 60)
    found = re.search(r"summary frames=\d+ fps=(\S+) p50_ms=(\S+) p99_ms=(\S+) .*stalls_over_500ms=(\d+)", viewer.text())
    if code != 0 or not found:
        sys.stderr.write("viewer output ends:\n" + "\n".join(viewer.text().splitlines()[-8:]) + "\n")
        return None
    if video:
        # The per-second lines, for a look at how the rate and frame rate moved.
        sys.stderr.write("\n".join(re.findall(r"(?m)^video pictures=.*$", viewer.text())) + "\n")
        kbits = re.search(r"kbit_s=(\d+) stamped=(\d+)", viewer.text())
        rate = f"{kbits.group(1)} stamped={kbits.group(2)}"
        # How often the viewer asked for lost packets again, and for key frames.
        requests = re.search(r"nacks_sent=(\d+) key_frame_requests=(\d+)", viewer.text())
        if requests:
            rate += f" nacks_sent={requests.group(1)} key_frame_requests={requests.group(2)}"
    else:
        # JPEG: the frames' bytes over the time between the first and the last.
        sizes = [int(b) for b in re.findall(r"(?m)^frame \d+ bytes=(\d+)", viewer.text())]
        fps = float(found.group(1))
        rate = f"{sum(sizes) / len(sizes) * 8 * fps / 1000:.0f}" if sizes else "0"
        stamps = re.search(r"stamp_p50_ms=(\S+) stamp_p99_ms=(\S+) stamped=(\d+)", viewer.text())
        if stamps:
            rate += f" glass_p50_ms={stamps.group(1)} glass_p99_ms={stamps.group(2)} stamped={stamps.group(3)}"
    return found.groups() + (rate,)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


def viewer_receive_drops():
    """Datagrams dropped for a full socket receive buffer in the viewer's namespace."""
    snmp = subprocess.run(["ip", "netns", "exec", os.environ["PATH_VIEWER_NS"], "cat", "/proc/net/snmp"],
                          capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in snmp.splitlines() if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def browser_viewer(bench, host, seconds):
    """Chromium (through playwright-core, as bench/browser_bench.py drives it)
    in the viewer's namespace: pairs, then streams for `seconds`."""
    import shutil
    import tempfile

    import test_browser_e2e as browser

    class DriverAcrossThePath(browser.BrowserDriver):
        def __init__(self, home):
            self.proc = subprocess.Popen(["ip", "netns", "exec", os.environ["PATH_VIEWER_NS"], browser.NODE,
                                          browser.DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         env=dict(os.environ, HOME=home, CHROMIUM=browser.CHROMIUM), text=True)

    home = tempfile.mkdtemp(prefix="orvalis-path-bench-")
    browser.trust_local_authority(home)
    page = DriverAcrossThePath(home)
    try:
        host.send("pair")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$")
        host.expect(r"^Ready\. Enter the phrase")
        page("goto", url=browser.PAGE_URL)
        page("fill", selector="#phrase", text=phrase.group(1).decode())
        page("fill", selector="#device-name", text="Bench")
        page("click", selector="#pair-button")
        page("waitFor", expression="window.orvalisMetrics.firstFrameAt > 0", timeoutMs=120000)
        page("eval", expression="window.orvalisMetrics.latencies.length = 0, window.orvalisMetrics.frameTimes.length = 0")
        drops = viewer_receive_drops()
        time.sleep(seconds)
        # Datagrams that found the browser's socket receive buffer full, on stderr beside the figures.
        sys.stderr.write(f"path browser udp_receive_drops={viewer_receive_drops() - drops}\n")
        m = page("eval", expression="({ l: window.orvalisMetrics.latencies, t: window.orvalisMetrics.frameTimes })")
        page("click", selector="#disconnect")
    finally:
        page.close()
        shutil.rmtree(home, ignore_errors=True)
    latencies, times = m["l"], m["t"]
    if len(times) < 2:
        return None
    fps = (len(times) - 1) / ((times[-1] - times[0]) / 1000)
    stalls = sum(1 for a, b in zip(times, times[1:]) if b - a > 500)
    return f"{fps:.1f}", f"{percentile(latencies, 0.5):.1f}", f"{percentile(latencies, 0.99):.1f}", str(stalls)


def main():
    seconds = float(os.environ.get("PATH_SECONDS", "30"))
    bench = Bench()
    bench.setUp()
    try:
        video = os.environ.get("PATH_VIDEO", "0") == "1"
        animate = [os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", str(seconds + 600), "--stamp"]
        if os.environ.get("PATH_STILL", "0") == "1":
            animate.append("--still")
        animator = subprocess.Popen(animate, env=dict(os.environ, DISPLAY=bench.display.name))
        host = bench.start_host()
        start_cpu, start = cpu_seconds(host.pid), time.monotonic()
        if os.environ.get("PATH_VIEWER", "reference") == "browser":
            figures = browser_viewer(bench, host, seconds)
        else:
            key = bench.pair(host, name="Bench", frames=1)
            start_cpu, start = cpu_seconds(host.pid), time.monotonic()
            # A still screen gets one refresh a second in video mode.
            per_second = 20 if not video else 1 if os.environ.get("PATH_STILL", "0") == "1" else 30
            figures = reference_viewer(bench, key, int(seconds * per_second), seconds, video)
        cpu = 100 * (cpu_seconds(host.pid) - start_cpu) / (time.monotonic() - start)
        if figures is None:
            print(f"path {os.environ['PATH_LABEL']} failed")
            sys.exit(1)
        fps, p50, p99, stalls = figures[:4]
        rate = f" kbit_s={figures[4]}" if len(figures) > 4 else ""
        mode = " video" if video else ""
        print(f"path{mode} {os.environ['PATH_LABEL']} fps={fps} p50_ms={p50} p99_ms={p99} stalls_over_500ms={stalls} "
              f"host_cpu_pct={cpu:.1f}{rate}")
        host.send("quit")
        host.wait()
        animator.kill()
    finally:
        bench._cleanup()


if __name__ == "__main__":
    main()
