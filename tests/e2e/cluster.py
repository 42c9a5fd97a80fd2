"""Several relay nodes on one NATS cluster, for the end-to-end tests: three
nats-server processes with routes between them, three orvalis-relay nodes on
loopback ports, and haproxy in front of them as the hosts' one address. The
balancer sends every connection to the first node while it is up, then to the
next, so that a test knows where the host lands; viewers may go to a node
directly."""

import json
import os
import re
import socket
import subprocess
import time
import urllib.request

RELAY_BIN = os.environ.get("ORVALIS_RELAY_BIN", "")
NATS_BIN = "/usr/sbin/nats-server"
HAPROXY_BIN = "/usr/sbin/haproxy"


def available():
    return all(os.path.exists(p) for p in (RELAY_BIN, NATS_BIN, HAPROXY_BIN)) and bool(
        os.environ.get("ORVALIS_TEST_CERT_DIR"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen within {timeout} s")


def routes_of(monitor_port):
    """How many routes a NATS server has to the others, from its monitoring port."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{monitor_port}/routez", timeout=2) as answer:
            return json.load(answer).get("num_routes", 0)
    except OSError:
        return -1


def count_in(path, pattern):
    """Lines of the file that match the regular expression."""
    regex = re.compile(pattern)
    try:
        with open(path, errors="replace") as f:
            return sum(bool(regex.search(line)) for line in f)
    except FileNotFoundError:
        return 0


class RelayCluster:
    def __init__(self, work, balancer_port, nodes=3):
        self.work = work
        self.procs = []
        self.nats_ports = [free_port() for _ in range(nodes)]
        route_ports = [free_port() for _ in range(nodes)]
        monitor_ports = [free_port() for _ in range(nodes)]
        routes = ",".join(f"nats://127.0.0.1:{p}" for p in route_ports)
        for i in range(nodes):
            log = os.path.join(work, f"nats{i}.log")
            self._start([NATS_BIN, "-a", "127.0.0.1", "-p", str(self.nats_ports[i]), "-n", f"s{i}",
                         "--cluster_name", "orvalis-e2e", "--cluster", f"nats://127.0.0.1:{route_ports[i]}",
                         "--routes", routes, "-l", log, "-m", str(monitor_ports[i])])
        for port in monitor_ports:
            wait_until(f"the routes of the NATS server monitored on {port}", lambda port=port: routes_of(port) == nodes - 1)

        # The key that seals what the nodes say to each other, in a file only
        # its owner may read, as the relay requires.
        self.key_file = os.path.join(work, "cluster.key")
        fd = os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(os.urandom(32).hex() + "\n")

        certs = os.environ["ORVALIS_TEST_CERT_DIR"]
        self.node_ports = [free_port() for _ in range(nodes)]
        self.node_procs = []
        for i in range(nodes):
            urls = ",".join(f"nats://127.0.0.1:{self.nats_ports[(i + k) % nodes]}" for k in range(nodes))
            proc = self._start([RELAY_BIN, "--listen", f"127.0.0.1:{self.node_ports[i]}",
                                "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                                "--cluster", urls, "--cluster-key", self.key_file], log=self.node_log(i))
            self.node_procs.append(proc)
        for i in range(nodes):
            wait_until(f"relay node {i} on the cluster", lambda i=i: count_in(self.node_log(i), "cluster: connected"))

        config = os.path.join(work, "haproxy.cfg")
        servers = "\n".join(
            f"  server node{i} 127.0.0.1:{port} check inter 200ms fall 1 rise 2{' backup' if i else ''}"
            for i, port in enumerate(self.node_ports))
        with open(config, "w") as f:
            f.write(f"""global
  maxconn 1000
defaults
  mode tcp
  timeout connect 2s
  timeout client 10m
  timeout server 10m
  retries 2
  option redispatch
frontend relay
  bind 127.0.0.1:{balancer_port}
  default_backend nodes
backend nodes
{servers}
""")
        self._start([HAPROXY_BIN, "-db", "-f", config], log=os.path.join(work, "haproxy.log"))
        wait_until("haproxy", lambda: self._accepts(balancer_port))

    def _start(self, args, log=None):
        out = open(log, "w") if log else subprocess.DEVNULL
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        if log:
            out.close()  # the child has its own
        self.procs.append(proc)
        return proc

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def node_log(self, i):
        return os.path.join(self.work, f"node{i}.log")

    def node_url(self, i):
        return f"wss://localhost:{self.node_ports[i]}/direct/v1"

    def count(self, i, text):
        return count_in(self.node_log(i), text)

    def kill_node(self, i):
        self.node_procs[i].kill()
        self.node_procs[i].wait()

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
