#!/usr/bin/env python3
"""Times command A against command B in turn (A B, B A, A B, ...), each run after the prepare
script, so that a machine whose speed drifts during the call moves both alike. Prints the
median wall time of A, that of B, the median of the pairs' ratios A/B, and the lower and upper
quartiles of those ratios.

Usage: pair_time.py RUNS WARMUP PREPARE-SCRIPT LOG -- A [ARG ...] ::: B [ARG ...]
What the commands write on standard error is appended to LOG; standard output is discarded.
"""
import statistics
import subprocess
import sys
import time


def main():
    runs, warmup, prepare, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if sys.argv[5] != "--" or ":::" not in sys.argv[6:]:
        sys.exit(__doc__)
    rest = sys.argv[6:]
    a, b = rest[:rest.index(":::")], rest[rest.index(":::") + 1:]
    times = {"a": [], "b": []}
    with open(log, "ab") as err:
        def once(cmd):
            subprocess.run(["bash", prepare], check=True, stdout=subprocess.DEVNULL)
            start = time.perf_counter()
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err)
            took = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit("%s exited with %d (see %s)" % (cmd[0], done.returncode, log))
            return took

        for i in range(warmup + runs):
            order = ("a", "b") if i % 2 == 0 else ("b", "a")
            took = {k: once(a if k == "a" else b) for k in order}
            if i >= warmup:
                for k in took:
                    times[k].append(took[k])
    ratios = [x / y for x, y in zip(times["a"], times["b"])]
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print("%.4f %.4f %.3f %.3f %.3f" % (statistics.median(times["a"]),
                                        statistics.median(times["b"]),
                                        statistics.median(ratios), quartiles[0], quartiles[2]))


if __name__ == "__main__":
    main()
