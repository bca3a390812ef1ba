#!/usr/bin/env python3
"""How fast the server's memory grows while a simulated instrument captures at its default channels and rate.

For each model, a client builds capture interface -> disaggregator -> creator -> store for every enabled channel,
captures for a while and samples, once a second, the host's resident memory (VmRSS in /proc/<pid>/status), the stores'
"memoryBytes" and the time the stores hold. It prints the growth per second of stored capture (least squares over the
samples after the first two seconds) for the process and for the stores, the stores' bytes per stored sample of each
kind (the figures the example client's memory check uses), and the process's growth per second of wall time. A
capture that falls behind its pace (a busy machine) stores less per second of wall time, and what waits for the
stores piles up in the graph meanwhile.

Run it against a Release build (not a CTest entry); each case holds about the growth times the seconds in memory:

    VELOCORE_HOST=build/release/server/velocore_host/velocore_host \\
    VELOCORE_LIBRARY=build/release/server/graph_server/libvelocore.so \\
    /usr/bin/python3 bench/capture_memory_growth.py [seconds [text the models to run contain]]
"""

import asyncio
import os
import sys
import time

# The scripts it borrows from stay as they are in the tree: no byte-code folders beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from simulated_capture_graph import (CAPTURE, CHANNELS, PRO8, PRO16, SESSION, VANTIX8, device_in, graph,  # noqa: E402
                                     nodes_of, route, run_cases, seconds)

MODELS = [("Vantix 8", VANTIX8), ("Vantix Pro 8", PRO8), ("Vantix Pro 16", PRO16)]
MB = 1e6


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def slope(points):
    """Least-squares slope of y over x."""
    count = len(points)
    mean_x = sum(x for x, _ in points) / count
    mean_y = sum(y for _, y in points) / count
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread if spread else 0.0


def latest_nodes(client):
    return next((nodes_of(m.doc) for m in reversed(client.messages) if nodes_of(m.doc) is not None), {})


async def measure(client, pid, name, device_id, duration):
    actions, stores, _ = graph(CHANNELS[device_id], False)
    await client.actions(SESSION, actions)
    await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])
    listed = await client.wait_for(lambda doc: device_in(doc, device_id) is not None, timeout=30)
    device = device_in(listed.doc, device_id)
    rate = device["settings"]["sampleRate"]
    used = {(c["type"], c["index"]): stores[(c["type"], c["index"])] for c in device["settings"]["enabledChannels"]}

    before = resident_bytes(pid)
    await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": device_id})])
    started = time.monotonic()
    samples = []  # (stored seconds, process bytes, store bytes by kind)
    while time.monotonic() - started < duration:
        await asyncio.sleep(1.0)
        nodes = latest_nodes(client)
        held = [nodes.get(str(store), {}).get("dataInterval") for store in used.values()]
        if not all(held):
            continue
        stored = min(seconds(interval["end"]) - seconds(interval["begin"]) for interval in held)
        by_kind = {kind: sum(nodes[str(store)].get("memoryBytes", 0) for (k, _), store in used.items() if k == kind)
                   for kind in ("Digital", "Analog")}
        samples.append((time.monotonic() - started, stored, resident_bytes(pid), by_kind))
    await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StopCapture"})])
    # A stream that fell behind its pace leaves a backlog queued in the graph: once the stores have taken it, the
    # process holds what they store, whatever the pace was.
    spans = None
    while True:
        await asyncio.sleep(1.0)
        nodes = latest_nodes(client)
        current = [nodes.get(str(store), {}).get("dataInterval", {}).get("end") for store in used.values()]
        if current == spans:
            break
        spans = current
    drained = (resident_bytes(pid) - before) / min(seconds(end) for end in spans)

    steady = [sample for sample in samples if sample[0] >= 2.0]
    process = slope([(stored, rss) for _, stored, rss, _ in steady])
    per_wall_second = slope([(wall, rss) for wall, _, rss, _ in steady])
    kinds = {kind: slope([(stored, by_kind[kind]) for _, stored, _, by_kind in steady])
             for kind in ("Digital", "Analog")}
    per_sample = {kind: kinds[kind] / (rate[kind.lower()] * sum(1 for k, _ in used if k == kind))
                  for kind in kinds if any(k == kind for k, _ in used)}
    wall, stored, rss, _ = samples[-1]
    print("%s, %s, %d channels: %.1f s stored in %.1f s (%.0f%% of the pace)\n"
          "  per second of stored capture: stores %.1f MB (digital %.3g B/sample, analog %.3g B/sample), "
          "process %.1f MB while capturing, %.1f MB once drained\n"
          "  per second of wall time: process %.1f MB; %.0f MB resident at the end" % (
              name, rate, len(used), stored, wall, 100.0 * stored / wall, sum(kinds.values()) / MB,
              per_sample.get("Digital", 0.0), per_sample.get("Analog", 0.0), process / MB, drained / MB,
              per_wall_second / MB, rss / MB), flush=True)


def main():
    run_cases(MODELS, lambda client, host, model, duration: measure(client, host.pid, *model, duration), 15.0)


if __name__ == "__main__":
    main()
