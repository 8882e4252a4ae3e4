#!/usr/bin/env python3
"""How the whole velkaro-sim process scales with the number of USB interfaces.

Generates worlds of the given sizes (three printers that answer for every
fourth interface, which is some other device; the program serves the first 256
printers and lists every interface), runs velkaro-sim on each several times and
prints the median cost per interface, as processor time (user + system, which a
busy machine disturbs least) and as wall time, and the ratio of the largest
size's processor time per interface to the smallest's. A program linear in its
input keeps that ratio near 1.

    bench/sim_scale.py [--velkaro-sim build/bench/tools/velkaro-sim/velkaro-sim]
                       [--sizes 5000,50000] [--runs 5]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

INTERFACE_CLASS = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"


def world(size):
    interfaces = []
    for i in range(size):
        if i % 4 == 3:
            interfaces.append({"path": f"\\\\?\\usb#vid_046d&pid_c52b#dev{i:06d}#{INTERFACE_CLASS}"})
        else:
            interfaces.append({
                "path": f"\\\\?\\usb#vid_0a5f&pid_0100#PRN{i:06d}#{INTERFACE_CLASS}",
                "printer": {"replies": [{"hex": "02", "count": 40, "delay_ms": 50}]},
            })
    return {"description": f"{size} interfaces, three printers in four", "interfaces": interfaces}


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def time_runs(program, world_file, runs):
    """Median processor and wall seconds of one whole run."""
    cpu, wall = [], []
    for _ in range(runs + 1):  # the first run only warms the caches
        cpu_start, wall_start = children_cpu(), time.perf_counter()
        with open(os.devnull, "wb") as sink:
            subprocess.run([program, world_file], stdout=sink, check=True)
        wall.append(time.perf_counter() - wall_start)
        cpu.append(children_cpu() - cpu_start)
    return statistics.median(cpu[1:]), statistics.median(wall[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--velkaro-sim", default=os.path.join(
        here, "..", "build", "bench", "tools", "velkaro-sim", "velkaro-sim"))
    parser.add_argument("--sizes", default="5000,50000")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    per_interface = {}
    with tempfile.TemporaryDirectory(prefix="velkaro-scale-") as tmp:
        for size in sizes:
            path = os.path.join(tmp, f"world-{size}.json")
            with open(path, "w") as f:
                json.dump(world(size), f)
            cpu, wall = time_runs(args.velkaro_sim, path, args.runs)
            per_interface[size] = cpu / size * 1e6
            print(f"{size:>7} interfaces: {per_interface[size]:7.2f} us per interface "
                  f"({cpu * 1e3:.0f} ms processor), wall {wall / size * 1e6:7.2f} us "
                  f"({wall * 1e3:.0f} ms), median of {args.runs}")
    if len(sizes) > 1:
        ratio = per_interface[sizes[-1]] / per_interface[sizes[0]]
        print(f"ratio of processor time per interface, {sizes[-1]} / {sizes[0]}: {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
