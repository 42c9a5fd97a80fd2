"""The browser viewer on one machine: Chromium (through playwright-core) and
orvalis-host as separate processes on a 1920x1080 X screen with moving
content. Prints one line of figures per measurement: the first frame after a
click on the saved host (with BROWSER_SILENT_STUN=1 the page also asks a
STUN server that never answers, as with a STUN name whose second address the
network cannot reach), then frames per second and frame latency (first
chunk to last) while streaming, with the datagrams dropped meanwhile for a
full socket receive buffer (Chromium's or the host's). With BROWSER_VIDEO=1
the page has "Screen as video" on: the frames are the pictures the video
element presents, and there is no per-frame latency to report. Run through
scripts/bench-browser.sh, which provides the network namespace, the relay and
the STUN server."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from bench_host import Bench  # noqa: E402
from test_browser_e2e import PAGE_URL, BrowserDriver, trust_local_authority  # noqa: E402


def udp_receive_drops():
    """Datagrams that found a full socket receive buffer, in this network namespace."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


def main():
    seconds = float(os.environ.get("BROWSER_SECONDS", "30"))
    connects = int(os.environ.get("BROWSER_CONNECTS", "8"))
    bench = Bench()
    bench.setUp()
    home = tempfile.mkdtemp(prefix="orvalis-browser-bench-")
    trust_local_authority(home)
    page = BrowserDriver(home)
    silent = None
    if os.environ.get("BROWSER_SILENT_STUN"):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        page("addStunServer", url=f"stun:127.0.0.1:{silent.getsockname()[1]}")
    try:
        animator = subprocess.Popen([os.environ["ORVALIS_BENCH_BIN"], "animate", "--seconds", str(seconds + 600)],
                                    env=dict(os.environ, DISPLAY=bench.display.name))
        host = bench.start_host()
        host.send("pair")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$")
        host.expect(r"^Ready\. Enter the phrase")
        page("goto", url=PAGE_URL)
        video = bool(os.environ.get("BROWSER_VIDEO"))
        if video:
            page("click", selector="#video-mode")
        page("fill", selector="#phrase", text=phrase.group(1).decode())
        page("fill", selector="#device-name", text="Bench")
        started = time.monotonic()
        page("click", selector="#pair-button")
        page("waitFor", expression="window.orvalisMetrics.firstFrameAt > 0", timeoutMs=60000)
        print(f"browser pairing_to_first_frame_ms={1000 * (time.monotonic() - started):.0f}")

        firsts = []
        for _ in range(connects):
            page("click", selector="#disconnect")
            host.expect(r"^Disconnected\.")
            page("waitFor", expression="document.querySelectorAll('#host-list .host').length > 0")
            page("click", selector="#host-list .host")
            firsts.append(page("waitFor", timeoutMs=60000, expression="""(() => {
                const m = window.orvalisMetrics;
                return m.firstFrameAt > 0 ? m.firstFrameAt - m.connectAt : 0;
            })()"""))
        print(f"browser first_frame_after_click_ms{' silent_stun' if silent else ''} median={statistics.median(firsts):.0f} "
              f"min={min(firsts):.0f} max={max(firsts):.0f} runs={len(firsts)}")

        page("eval", expression="window.orvalisMetrics.latencies.length = 0, window.orvalisMetrics.frameTimes.length = 0")
        drops = udp_receive_drops()
        time.sleep(seconds)
        drops = udp_receive_drops() - drops
        m = page("eval", expression="({ l: window.orvalisMetrics.latencies, t: window.orvalisMetrics.frameTimes })")
        latencies, times = m["l"], m["t"]
        fps = (len(times) - 1) / ((times[-1] - times[0]) / 1000) if len(times) > 1 else 0
        if video:
            figures = page("eval", expression="(() => { const r = document.getElementById('rate').textContent; "
                                              "return { rate: r, width: document.getElementById('video').videoWidth }; })()")
            print(f"browser streaming_1080p video seconds={seconds:.0f} frames={len(times)} fps={fps:.1f} "
                  f"rate={figures['rate'] or '?'} width={figures['width']} udp_receive_drops={drops}")
        else:
            print(f"browser streaming_1080p seconds={seconds:.0f} frames={len(times)} fps={fps:.1f} "
                  f"p50_ms={percentile(latencies, 0.5):.1f} p99_ms={percentile(latencies, 0.99):.1f} "
                  f"udp_receive_drops={drops}")
        page("click", selector="#disconnect")
        host.send("quit")
        host.wait()
        animator.kill()
    finally:
        if silent:
            silent.close()
        page.close()
        shutil.rmtree(home, ignore_errors=True)
        bench._cleanup()


if __name__ == "__main__":
    main()
