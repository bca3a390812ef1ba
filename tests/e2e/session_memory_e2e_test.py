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
CAPTURES, SECONDS = 3, 1.0
# How much of what a session took may stay resident once it has ended: the allocator keeps some of it for reuse, in
# the heaps of threads other than the main one.
KEPT_SHARE = 0.15
# How long the server may take to give the memory back after the session's end.
SETTLE_SECONDS = 15.0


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

    async def capture_session(self, captures):
        """A session that captures `captures` times; returns once the stores hold everything."""
        client = self.client
        await client.init(SESSION)
        actions, stores = capture_graph()
        await client.actions(SESSION, actions)
        await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])
        listed = await client.wait_for(lambda doc: device_in(doc) is not None, timeout=30)
        wanted = [{"type": "Digital", "index": i} for i in DIGITAL] + [{"type": "Analog", "index": i} for i in ANALOG]
        for channel in device_in(listed.doc)["settings"]["enabledChannels"] + wanted:
            await client.actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": SIMULATED,
                "channel": channel, "enabled": channel in wanted})])
        await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate",
                                                       "deviceId": SIMULATED, **RATE})])
        for _ in range(captures):
            await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                           "deviceId": SIMULATED})])
            await asyncio.sleep(SECONDS)
            await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StopCapture"})])
        # The stores have taken what was on its way once their spans stop growing.
        spans, unchanged = None, 0
        while unchanged < 3:
            await asyncio.sleep(0.5)
            nodes = next((nodes_of(m.doc) for m in reversed(client.messages) if nodes_of(m.doc) is not None), {})
            previous, spans = spans, [str(nodes.get(str(store), {}).get("dataInterval")) for store in stores]
            unchanged = unchanged + 1 if spans == previous else 0

    async def settled_size(self, at_most):
        """The resident size once it has come down to `at_most`, or the last one seen after SETTLE_SECONDS."""
        deadline = time.monotonic() + SETTLE_SECONDS
        size = resident_bytes(self.host.pid)
        while size > at_most and time.monotonic() < deadline:
            await asyncio.sleep(0.25)
            size = resident_bytes(self.host.pid)
        return size

    async def test_an_ended_session_gives_its_memory_back(self):
        # A first session, ended at once, takes what the server keeps for good (the device list, its threads).
        await self.capture_session(0)
        await self.client.reply(await self.client.send_delete(SESSION))
        baseline = await self.settled_size(0)

        for end in ("deleted", "connection closed"):
            with self.subTest(end=end):
                await self.capture_session(CAPTURES)
                held = resident_bytes(self.host.pid)
                self.assertGreater(held - baseline, 150e6, "the captures should fill the stores")
                if end == "deleted":
                    await self.client.reply(await self.client.send_delete(SESSION))
                else:
                    await self.client.close()
                    self.client = await Client.connect(self.host.url)
                allowed = baseline + KEPT_SHARE * (held - baseline)
                size = await self.settled_size(allowed)
                self.assertLessEqual(size, allowed, "%.0f MB before the session, %.0f MB with its stores, %.0f MB "
                                     "after its end" % (baseline / 1e6, held / 1e6, size / 1e6))


if __name__ == "__main__":
    unittest.main()
