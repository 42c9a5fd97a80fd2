#!/usr/bin/env python3
"""Finds the tests of a ctest run whose only failure was the leak checker's own crash.

    leak_checker_crashes.py BUILD_DIR JUNIT_FILE

LeakSanitizer stops every thread at exit to scan their stacks; now and then its
tracer crashes on a thread that is exiting at that moment ("Tracer caught signal
11 ... LeakSanitizer has encountered a fatal error"). The test itself had passed,
but no leak check ran. The test script runs such tests again (up to three times),
so that each of them passes its leak check in a run of its own.

Prints the ctest numbers of those tests, comma-separated, and exits 0 when every
failed test failed that way; exits 1 when any failed for another reason (or the
report cannot be read), so that the run stays failed.
"""
import json
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TRACER_CRASH = "LeakSanitizer has encountered a fatal error"
GTEST_PASSED = "[  PASSED  ]"
GTEST_FAILED = "[  FAILED  ]"


def failed_outputs(junit_file):
    """(name, output) of each failed test case of a ctest JUnit report."""
    for case in ElementTree.parse(junit_file).getroot().iter("testcase"):
        if case.get("status") == "fail":
            output = case.find("system-out")
            yield case.get("name"), "" if output is None else "".join(output.itertext())


def test_numbers(build_dir):
    """Maps each test's name to its ctest number (its place in the listing)."""
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, check=True,
                             capture_output=True, text=True).stdout
    return {test["name"]: number for number, test in enumerate(json.loads(listing)["tests"], start=1)}


def main(build_dir, junit_file):
    failed = list(failed_outputs(junit_file))
    crashed = [name for name, output in failed
               if TRACER_CRASH in output and GTEST_PASSED in output and GTEST_FAILED not in output]
    if not failed or len(crashed) != len(failed):
        return 1
    numbers = test_numbers(build_dir)
    if any(name not in numbers for name in crashed):
        return 1
    print(",".join(str(numbers[name]) for name in crashed))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except (OSError, ValueError, ElementTree.ParseError, subprocess.CalledProcessError, TypeError) as error:
        print(f"leak_checker_crashes: {error}", file=sys.stderr)
        sys.exit(1)
