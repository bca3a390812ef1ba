#!/usr/bin/env python3
"""How far the machine's available memory falls below the capture memory floor once the floor has ended a capture.

A host runs with VELOCORE_CAPTURE_MEMORY_FLOOR_MIB set to the memory available when the run starts less a headroom
(default 3072 MiB), so that the floor trips after a few seconds of capture. A client builds capture interface ->
disaggregator -> creator -> store for every channel of the simulated Vantix Pro 16 and captures with its 16 digital
and 16 analog channels at the fastest analog rate all 16 analog channels offer, until the floor ends the capture and
the stores have taken what was still queued. Meanwhile a thread reads MemAvailable of /proc/meminfo and the host's
resident memory every 2 ms. It prints, for each run, the least available memory against the floor, how much the host
grew after the available memory first fell below the floor, and the server's lines about the end. Other processes move
the available memory too: run it on an otherwise quiet machine.

Run it against a Release build on a machine with the headroom to spare (not a CTest entry):

    VELOCORE_HOST=build/release/server/velocore_host/velocore_host \\
    VELOCORE_LIBRARY=build/release/server/graph_server/libvelocore.so \\
    /usr/bin/python3 bench/capture_memory_floor.py [headroom MiB [runs]]
"""

import asyncio
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from simulated_capture_graph import CAPTURE, PRO16, SESSION, device_in, graph, nodes_of, route  # noqa: E402
from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess  # noqa: E402

MIB = 1024 * 1024
# A run that has not tripped by then is stopped.
CAPTURE_LIMIT = 60.0


def available_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no MemAvailable")


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Sampler(threading.Thread):
    """Samples of (time, available memory, host's resident memory) while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stopping = threading.Event()
        self.samples = []

    def run(self):
        while not self.stopping.wait(0.002):
            self.samples.append((time.monotonic(), available_bytes(), resident_bytes(self.pid)))

    def after_floor(self, floor):
        """The least available memory; and the host's growth from the first sample below the floor to its peak after
        it, and when that sample was taken (none when no sample fell below the floor)."""
        least = min(available for _, available, _ in self.samples)
        below = next((index for index, (_, available, _) in enumerate(self.samples) if available < floor), None)
        if below is None:
            return least, None, None
        growth = max(resident for _, _, resident in self.samples[below:]) - self.samples[below][2]
        return least, growth, self.samples[below][0]


def stores_end(client, stores):
    """The end of each store's data in the last state that shows them all."""
    for message in reversed(client.messages):
        nodes = nodes_of(message.doc)
        if nodes is not None and all("dataInterval" in nodes.get(str(store), {}) for store in stores):
            return [nodes[str(store)]["dataInterval"]["end"]["unixTimeMilliseconds"] for store in stores]
    return None


async def run(headroom_mib):
    floor_mib = available_bytes() // MIB - headroom_mib
    os.environ["VELOCORE_CAPTURE_MEMORY_FLOOR_MIB"] = str(floor_mib)
    host = await asyncio.to_thread(HostProcess.start)
    client = await Client.connect(host.url)
    try:
        await client.init(SESSION)
        actions, stores, _ = graph(16, False)
        await client.actions(SESSION, actions)
        await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])
        listed = await client.wait_for(lambda doc: device_in(doc, PRO16) is not None, timeout=30)
        device = device_in(listed.doc, PRO16)
        rate = max((option for option in device["capabilities"]["sampleRateOptions"] if "analog" in option),
                   key=lambda option: (option["analog"], option.get("digital", 0)))
        reply = await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": PRO16, **rate})])
        device = device_in(reply.doc, PRO16)
        used = [stores[(c["type"], c["index"])] for c in device["settings"]["enabledChannels"]]

        sampler = Sampler(host.pid)
        sampler.start()
        started = time.monotonic()
        sent = len(client.messages)
        await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": PRO16})])
        ended = await client.wait_for(
            lambda doc: nodes_of(doc) is not None and any(m.doc is doc for m in client.messages[sent:]) and
            "capturingDevice" not in nodes_of(doc).get(str(CAPTURE), {"capturingDevice": 1}), timeout=CAPTURE_LIMIT)
        ended_at = ended.time
        # The stores take what was queued: wait until what they hold has not grown for two seconds.
        current, unchanged = None, 0
        while unchanged < 2:
            await asyncio.sleep(1.0)
            previous, current = current, stores_end(client, used)
            unchanged = unchanged + 1 if current == previous else 0
        sampler.stopping.set()
        sampler.join()
        error = nodes_of(ended.doc)[str(CAPTURE)].get("error")
        least, growth, below_at = sampler.after_floor(floor_mib * MIB)
        print("floor %d MiB, %s, %d channels: the capture ended after %.1f s with %s; least available %d MiB (%+d MiB "
              "against the floor)" % (floor_mib, rate, len(used), ended_at - started, error, least // MIB,
                                      least // MIB - floor_mib), flush=True)
        if growth is not None:
            print("  the host grew by %d MiB after the available memory first fell below the floor, %.2f s before the "
                  "end was published" % (growth // MIB, ended_at - below_at), flush=True)
        for line in host.lines():
            if "capture memory floor" in line or "not stored" in line or "falls behind" in line:
                print("  " + line, flush=True)
    finally:
        await client.discard()
        await asyncio.to_thread(host.stop)


def main():
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    headroom = int(sys.argv[1]) if len(sys.argv) > 1 else 3072
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    for _ in range(runs):
        asyncio.run(run(headroom))


if __name__ == "__main__":
    main()
