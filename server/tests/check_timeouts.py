"""Fails when a test of the build folder given as the argument has no time-out, naming it."""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = json.loads(subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True,
                                    stdout=subprocess.PIPE).stdout)
tests = listing.get("tests", [])
if not tests:
    sys.exit("no tests listed")
missing = []
for test in tests:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    # ctest's own default, ten million seconds, is no time-out.
    if not 0 < float(properties.get("TIMEOUT", 0)) < 10000:
        missing.append(test["name"])
if missing:
    sys.exit("%d tests without a time-out:\n  %s" % (len(missing), "\n  ".join(missing)))
print("every test of %d has a time-out" % len(tests))
