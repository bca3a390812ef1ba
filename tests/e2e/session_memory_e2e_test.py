#!/usr/bin/env python3
"""End-to-end test of the memory a session leaves behind: captures of a simulated instrument at high rates fill
stores with some hundred MB, and once the session has ended (deleted, or every session ended by a closing connection)
the server's resident size comes back near where it was before the session, instead of the allocator keeping the
freed pages.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs. The sanitizers' allocators keep freed
memory in their own quarantine, so the sizes are checked only in a build without them.
"""

import asyncio
import os
import time
import unittest

from velocore_client import Client, HostProcess, add_node, pipe, route

SESSION = 61
CAPTURE, DISAGGREGATOR = 1, 2
# The simulated Vantix Pro 16, two digital and two analog channels at 125 MHz and 12.5 MHz: about 100 MB of stores per
# second of capture.
SIMULATED = "1000001"
DIGITAL, ANALOG = [0, 1], [0, 1]
RATE = {"digital": 125e6, "analog": 12.5e6}
# Each capture runs until every store holds this many more milliseconds of capture, however long a busy machine takes
# for them: the stores then hold what the memory figures below need.
CAPTURES, CAPTURE_MS = 3, 1000.0
# How much of what a session took may stay resident once it has ended: the allocator keeps some of it for reuse, in
# the heaps of threads other than the main one, and beyond that the free top of a thread's heap, which it does not give
# back on request: up to 64 MiB, and as much when the machine is busy and a thread's last allocations lay at its top.
KEPT_SHARE = 0.15
HEAP_TOP_BYTES = 64 * 1024 * 1024
# The server gives the memory back after the session's end; the wait for it ends once the size has come down to what
# is allowed, or has not fallen for this long.
SETTLE_SECONDS = 30.0
# What the stores hold, the device list and the answers to requests can come late on a busy machine: a wait ends once
# the stores have not grown for this long, and an answer may take this long. A failed wait says what it saw.
STALL_SECONDS = 60.0
REPLY_SECONDS = 120.0


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for process %d" % pid)


def capture_graph():
    """Capture interface -> disaggregator -> creator -> store for each channel captured."""
    actions = [add_node(CAPTURE, "UsbInterfaceNode"), add_node(DISAGGREGATOR, "DisaggregatorNode"),
               pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in"))]
    stores = []
    for kind, channels in (("Digital", DIGITAL), ("Analog", ANALOG)):
        for channel in channels:
            creator = 10 + 2 * len(stores)
            store = creator + 1
            actions += [add_node(creator, kind + "CreatorNode"), add_node(store, kind + "Store"),
                        pipe(creator, (DISAGGREGATOR, kind.lower() + "-out", channel), (creator, "in")),
                        pipe(store, (creator, "out"), (store, "in"))]
            stores.append(store)
    return actions, stores


def milliseconds(time_value):
    return time_value["unixTimeMilliseconds"] + time_value["fractionalMilliseconds"]


def held_by(store):
    """What a store node's state shows it holds: its interval's end in ms and its stored capture number."""
    interval = store.get("dataInterval")
    end = "%.1f ms" % milliseconds(interval["end"]) if interval else "nothing"
    return "%s (capture %s)" % (end, store.get("storedCaptureNumber", "none"))


def nodes_of(doc):
    contents = doc.get("contents", {})
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents.get("meta", {}).get("sessionId") != SESSION:
        return None
    return contents["graphState"]["graph"]["nodes"]


def device_in(doc):
    nodes = nodes_of(doc)
    if nodes is None or str(CAPTURE) not in nodes:
        return None
    return next((d for d in nodes[str(CAPTURE)].get("connectedDevices", []) if d["deviceId"] == SIMULATED), None)


@unittest.skipIf(os.environ.get("VELOCORE_SANITIZERS"), "the sanitizers' allocators keep freed memory themselves")
class SessionMemoryTest(unittest.IsolatedAsyncioTestCase):

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(HostProcess.start)
        self.client = await Client.connect(self.host.url)

    async def asyncTearDown(self):
        await self.client.discard()
        code = await asyncio.to_thread(self.host.stop)
        self.assertEqual(code, 0, self.host.describe())

    async def answered(self, request_id, what):
        """The answer to `request_id`, or a failure that says what was asked and how long it waited."""
        sent = time.monotonic()
        try:
            return await self.client.reply(request_id, REPLY_SECONDS)
        except AssertionError as error:
            raise AssertionError("%s: %s (waited %.1f s)\n%s" % (what, error, time.monotonic() - sent,
                                                                self.host.describe())) from None

    def latest_nodes(self):
        return next((nodes_of(m.doc) for m in reversed(self.client.messages) if nodes_of(m.doc) is not None), {})

    async def until_stores(self, stores, predicate, what):
        """Waits for a state in which `predicate(store nodes)` holds; fails only once the stores' intervals have not
        changed for STALL_SECONDS."""
        spans, began = None, time.monotonic()
        changed = began
        while True:
            held = [self.latest_nodes().get(str(store), {}) for store in stores]
            if predicate(held):
                return held
            previous, spans = spans, [str(node.get("dataInterval")) for node in held]
            if spans != previous:
                changed = time.monotonic()
            self.assertLess(time.monotonic() - changed, STALL_SECONDS, "the stores stopped growing before %s: they "
                            "held %s, unchanged for the last %.0f s of %.0f s" % (
                                what, ", ".join(map(held_by, held)), time.monotonic() - changed,
                                time.monotonic() - began))
            await asyncio.sleep(0.1)

    async def capture_session(self, captures):
        """A session that captures `captures` times; returns once the stores hold everything."""
        client = self.client
        await self.answered(await client.send_init(SESSION), "the session's creation")
        actions, stores = capture_graph()
        await self.answered(await client.send_actions(SESSION, actions), "the capture graph")
        await self.answered(await client.send_actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}]),
                            "the graph's Start")
        try:
            listed = await client.wait_for(lambda doc: device_in(doc) is not None, timeout=REPLY_SECONDS)
        except AssertionError as error:
            raise AssertionError("the capture interface node never listed %s: %s\n%s" % (
                SIMULATED, error, self.host.describe())) from None
        wanted = [{"type": "Digital", "index": i} for i in DIGITAL] + [{"type": "Analog", "index": i} for i in ANALOG]
        for channel in device_in(listed.doc)["settings"]["enabledChannels"] + wanted:
            await self.answered(await client.send_actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": SIMULATED,
                "channel": channel, "enabled": channel in wanted})]), "EnableChannel")
        await self.answered(await client.send_actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED, **RATE})]),
            "SetSampleRate")
        held_ms = 0.0
        number = None
        for _ in range(captures):
            started = await self.answered(await client.send_actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED})]), "StartCapture")
            number = nodes_of(started.doc)[str(CAPTURE)]["captureNumber"]
            # Captures into the same stores go on after what they hold.
            held_ms += CAPTURE_MS
            await self.until_stores(stores, lambda held: all(
                "dataInterval" in node and milliseconds(node["dataInterval"]["end"]) >= held_ms for node in held),
                "they held %.0f ms of capture %d" % (held_ms, number))
            await self.answered(await client.send_actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::StopCapture"})]), "StopCapture of capture %d" % number)
        if number is not None:
            # Every store holds all of the last capture once it shows its number.
            await self.until_stores(stores, lambda held: all(node.get("storedCaptureNumber", 0) >= number
                                                             for node in held), "they held all of capture %d" % number)

    async def settled_size(self, at_most):
        """The resident size once it has come down to `at_most`, or once it has not fallen for SETTLE_SECONDS; and how
        it came there, for a failure's message."""
        began = time.monotonic()
        size = lowest = first = resident_bytes(self.host.pid)
        fell = began
        while size > at_most and time.monotonic() - fell < SETTLE_SECONDS:
            await asyncio.sleep(0.25)
            size = resident_bytes(self.host.pid)
            if size < lowest:
                lowest, fell = size, time.monotonic()
        return size, "%.0f MB when the wait began, %.0f MB %.1f s later, the last fall %.1f s after it began" % (
            first / 1e6, size / 1e6, time.monotonic() - began, fell - began)

    async def test_an_ended_session_gives_its_memory_back(self):
        # A first session, ended at once, takes what the server keeps for good (the device list, its threads).
        await self.capture_session(0)
        await self.answered(await self.client.send_delete(SESSION), "the first session's deletion")
        baseline = (await self.settled_size(0))[0]

        for end in ("deleted", "connection closed"):
            with self.subTest(end=end):
                await self.capture_session(CAPTURES)
                held = resident_bytes(self.host.pid)
                self.assertGreater(held - baseline, 150e6, "the captures should fill the stores: %.0f MB before the "
                                   "session, %.0f MB with its stores" % (baseline / 1e6, held / 1e6))
                if end == "deleted":
                    await self.answered(await self.client.send_delete(SESSION), "the session's deletion")
                else:
                    await self.client.close()
                    self.client = await Client.connect(self.host.url)
                allowed = baseline + KEPT_SHARE * (held - baseline) + HEAP_TOP_BYTES
                size, settling = await self.settled_size(allowed)
                self.assertLessEqual(size, allowed, "%.0f MB before the session, %.0f MB with its stores, %.0f MB "
                                     "after its end, %.0f MB allowed; after the end: %s" % (
                                         baseline / 1e6, held / 1e6, size / 1e6, allowed / 1e6, settling))


if __name__ == "__main__":
    unittest.main()
