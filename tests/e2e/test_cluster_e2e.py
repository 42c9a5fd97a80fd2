"""The host and the reference viewer through several relay nodes on one NATS
cluster: the host behind the balancer, the viewer on another node."""

import os
import time
import unittest

import cluster
from harness import HostTestCase

HOST_CLUSTER_BIN = os.environ.get("ORVALIS_HOST_CLUSTER_BIN", "")
BALANCER_PORT = int(os.environ.get("ORVALIS_E2E_CLUSTER_PORT", "8453"))
HOST_JOINED = r"host room \w+ joined"
# The host's listener waits 3 s after a failed cycle; opening a relay
# connection is bounded by 7 s.
ONE_RETRY = 3 + 7


class Cluster(HostTestCase):
    def setUp(self):
        super().setUp()
        if not (cluster.available() and os.path.exists(HOST_CLUSTER_BIN)):
            self.skipTest("needs orvalis-relay, nats-server and haproxy")
        self.relays = cluster.RelayCluster(self.work, BALANCER_PORT)
        self.addCleanup(self.relays.close)

    def start_cluster_host(self):
        return self.start_host(binary=HOST_CLUSTER_BIN)

    def test_pairing_and_session_with_the_host_on_one_node_and_the_viewer_on_another(self):
        host = self.start_cluster_host()
        key = self.pair(host, name="Den Mac", relay=self.relays.node_url(1))
        # The host came through the balancer to the first node, the viewer to the second.
        self.assertGreater(self.relays.count(0, HOST_JOINED), 0)
        self.assertEqual(self.relays.count(0, "viewer room"), 0)
        self.assertGreater(self.relays.count(1, r"viewer room \w+ paired"), 0)

        v = self.viewer(key_file=key, name="Den Mac", frames=8, relay=self.relays.node_url(2))
        host.expect(r"^CONNECTED  Den Mac  •  Enter stop to end sharing\.\r?$")
        self.assertEqual(v.wait(), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=8 ")
        host.expect(r"^Disconnected\.\r?$")
        host.send("quit")
        self.assertEqual(host.wait(), 0)

    def test_a_listener_whose_node_dies_waits_again_on_another_node_within_one_retry(self):
        host = self.start_cluster_host()
        key = self.pair(host, relay=self.relays.node_url(1))
        # The saved device's listener waits on the first node.
        # The pairing listener joined first, then the saved device's listener.
        cluster.wait_until("the device listener on node 0", lambda: self.relays.count(0, HOST_JOINED) >= 2)
        before = self.relays.count(1, HOST_JOINED)
        killed = time.monotonic()
        self.relays.kill_node(0)
        cluster.wait_until("the listener on node 1", lambda: self.relays.count(1, HOST_JOINED) > before, timeout=60)
        back = time.monotonic() - killed
        print(f"listener waiting again on another node {back:.2f} s after its node died")
        self.assertLess(back, ONE_RETRY)

        v = self.viewer(key_file=key, frames=3, relay=self.relays.node_url(2))
        host.expect(r"^CONNECTED  Test Viewer  •  Enter stop to end sharing\.\r?$")
        self.assertEqual(v.wait(), 0, v.text())
        host.send("quit")
        self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
