"""What the benchmarks that run the host through the end-to-end harness share:
the harness's test case as a bench, and a process's processor time."""
import os
import sys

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
