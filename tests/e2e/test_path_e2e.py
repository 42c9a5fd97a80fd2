"""A session across an emulated lossy path: the viewer in a network namespace
of its own, joined to the test's through orvalis-path, which drops 3% of the
datagrams each way at random and delays each by 5 ms. The stream must go on
through the losses: every frame arrives and the session ends cleanly; in
video mode the receiver asks for the lost packets again. How fast
it recovers is for scripts/bench-path.sh to measure."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import HostTestCase

PATH_BIN = os.environ.get("ORVALIS_PATH_BIN", "")
BENCH_BIN = os.environ.get("ORVALIS_BENCH_BIN", "")
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
HOST_END, VIEWER_END = "10.77.0.1", "10.77.0.2"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class LossyPath(HostTestCase):
    def setUp(self):
        if not PATH_BIN:
            self.skipTest("no path emulator built")
        super().setUp()
        tag = f"orvtest-{os.getpid()}"
        self.middle, self.viewer_ns = f"{tag}-middle", f"{tag}-viewer"
        self.procs = []
        self.addCleanup(self._path_down)
        for ns in (self.middle, self.viewer_ns):
            run("ip", "netns", "add", ns)
        self.path_log = open(os.path.join(self.work, "path.log"), "w+")
        self.path = subprocess.Popen(
            ["ip", "netns", "exec", self.middle, PATH_BIN, "--dev-a", "orvp-host", "--dev-b", "orvp-viewer",
             "--delay", "5", "--loss", "3", "--spare-udp-port", "3478", "--seed", "7"],
            stdout=self.path_log, stderr=subprocess.STDOUT, text=True)
        self._wait_for(lambda: "ready" in self._path_text(), "the path emulator")
        # One end here, where the host, relay and STUN server are; the other in the viewer's namespace.
        run("ip", "-n", self.middle, "link", "set", "orvp-host", "netns", str(os.getpid()))
        run("ip", "-n", self.middle, "link", "set", "orvp-viewer", "netns", self.viewer_ns)
        self._end([], "orvp-host", HOST_END, VIEWER_END)
        self._end(["ip", "netns", "exec", self.viewer_ns], "orvp-viewer", VIEWER_END, HOST_END)
        # Everything the viewer sends goes through the path: the host's candidates
        # on the test network too.
        run("ip", "-n", self.viewer_ns, "route", "add", "default", "dev", "orvp-viewer")
        # The host's STUN requests to 127.0.0.1 cross the path (its ICE agent
        # pins them to their interface): a STUN server answers them there.
        if shutil.which("turnserver"):
            conf = os.path.join(self.work, "turnserver.conf")
            open(conf, "w").close()
            self._background("ip", "netns", "exec", self.viewer_ns, "turnserver", "-c", conf, "--stun-only", "--no-cli",
                             "--listening-ip=127.0.0.1", "--listening-port=3478", "--no-tls", "--no-dtls",
                             f"--pidfile={self.work}/viewer-stun.pid")
        # The relay off the path, as a viewer's signalling takes its own route.
        port = re.search(r":(\d+)/", harness.RELAY_URL).group(1)
        proxy = self._background("ip", "netns", "exec", self.viewer_ns, "python3",
                                 os.path.join(SOURCE, "bench", "netns_tcp_proxy.py"), port, f"/proc/{os.getpid()}/ns/net",
                                 stdout=subprocess.PIPE)
        self.assertEqual(proxy.stdout.readline().strip(), b"ready")
        wrapper = os.path.join(self.work, "viewer-across-the-path")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec ip netns exec {self.viewer_ns} "{harness.VIEWER_BIN}" "$@"\n')
        os.chmod(wrapper, 0o755)
        self.addCleanup(setattr, harness, "VIEWER_BIN", harness.VIEWER_BIN)
        harness.VIEWER_BIN = wrapper

    def _end(self, prefix, dev, address, peer):
        run(*prefix, "sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", f"net.ipv4.conf.{dev}.rp_filter=0",
            f"net.ipv4.conf.{dev}.route_localnet=1", f"net.ipv4.conf.{dev}.accept_local=1",
            "net.ipv4.conf.all.rp_filter=0")
        run(*prefix, "ip", "addr", "add", address, "peer", peer + "/32", "dev", dev)
        run(*prefix, "ip", "link", "set", "lo", "up")
        run(*prefix, "ip", "link", "set", dev, "up")

    def _background(self, *args, stdout=subprocess.DEVNULL):
        proc = subprocess.Popen(args, stdout=stdout, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def _wait_for(self, ready, what):
        for _ in range(400):
            if ready():
                return
            time.sleep(0.05)
        self.fail(f"{what} did not start")

    def _path_text(self):
        self.path_log.flush()
        self.path_log.seek(0)
        return self.path_log.read()

    def _stop_path(self):
        if self.path.poll() is None:
            self.path.send_signal(signal.SIGTERM)
            self.path.wait(timeout=30)
        return self._path_text()

    def _path_down(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self._stop_path()
        # The host's end goes with the emulator that owns it; the namespaces with their names.
        for ns in (self.middle, self.viewer_ns):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def test_the_stream_goes_on_through_lost_datagrams(self):
        host = self.start_host()
        key = self.pair(host, name="Across", frames=3)
        viewer = self.viewer(key_file=key, name="Across", frames=60)
        host.expect(r"^CONNECTED  Across  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.assertEqual(viewer.wait(timeout=300), 0, viewer.text())
        self.assertRegex(viewer.text(), r"summary frames=60 ")
        host.expect(r"^Disconnected\.\r?$", timeout=60)
        host.send("quit")
        self.assertEqual(host.wait(), 0)

        # The path did drop datagrams of the session, both ways.
        counts = dict(re.findall(r"^(a_to_b|b_to_a) datagrams=\d+ lost=(\d+)", self._stop_path(), re.M))
        self.assertGreater(int(counts["a_to_b"]), 0, self._path_text())
        self.assertGreater(int(counts["b_to_a"]), 0, self._path_text())

    def test_video_asks_for_lost_packets_again_and_goes_on(self):
        if not BENCH_BIN:
            self.skipTest("no bench program built")
        # A moving screen, so that each picture is many packets, some of them lost.
        animator = subprocess.Popen([BENCH_BIN, "animate", "--seconds", "600"],
                                    env=dict(os.environ, DISPLAY=self.display.name),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(animator.wait)
        self.addCleanup(animator.kill)
        host = self.start_host()
        key = self.pair(host, name="Across", frames=3)
        viewer = self.viewer(key_file=key, name="Across", frames=120, extra=["--video"])
        host.expect(r"^CONNECTED  Across  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.assertEqual(viewer.wait(timeout=300), 0, viewer.text())
        summary = re.search(r"summary frames=(\d+) .* nacks_sent=(\d+) key_frame_requests=(\d+)", viewer.text())
        self.assertIsNotNone(summary, viewer.text())
        # Pictures decoded while the viewer was ending count too.
        self.assertGreaterEqual(int(summary.group(1)), 120, viewer.text())
        # The pictures of 120 frames cross the path as thousands of packets, of
        # which it drops 3 %: the receiver asked for the lost ones again.
        self.assertGreater(int(summary.group(2)), 0, viewer.text())
        host.expect(r"^Disconnected\.\r?$", timeout=60)
        host.send("quit")
        self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
