#!/usr/bin/env python3
"""End-to-end tests of a store removed during its file export: a client captures from the simulated Vantix 8, exports
the analog store to files and, while the exports run, removes the store as a graph edit does (its pipe, its interface
connection, the node). Each export answers at once, with "Error" and one line unless it had completed, and leaves no
file of its own behind; the session's other exporter still answers, and deleting the session holds no other client up.
In a stopped graph, a store removed while still connected answers its exports at once as well, those begun and those
whose requests wait.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs.
"""

import asyncio
import os
import shutil
import sys
import tempfile
import time
import unittest

from store_e2e_test import (ANALOG_EXPORTER, ANALOG_STORE, CAPTURE, DIGITAL_STORE, EXPORT_REQUEST, EXPORT_RESULT, SESSION,
                            SIMULATED, START, capture_graph, graph_nodes, stop_and_wait_until_stored)

STOP = {"type": "Tervan::Graph::GraphActions::Stop"}
from velocore_client import HOST_PROGRAM, LIBRARY, SLOWDOWN, TimedWait, route
from velocore_e2e_test import HostTestCase, is_state_of, milliseconds, nodes_of_doc, readme_text

# The capture's length: at 2.5 MHz each export of the whole analog store takes ten passes of the exporter.
CAPTURE_SECONDS = 4
# The analog store's feeding pipe and its interface connection in the capture graph.
ANALOG_PIPE, ANALOG_CONNECTION = 5, 1
# How long an answer may take that nothing but the request itself has to do: the answer to the edit's own list, the
# exports' answers after it, another client's request, a session's delete. The client's own wait for a core on a busy
# machine is left out (TimedWait).
ANSWER_WITHIN = 1.0 * SLOWDOWN
OTHER_SESSION = 69
DISCONNECTED = "its store was disconnected from the exporter"
DESTROYED = "Attempted to use Reader when its data collection has been destroyed."


def result_of(request_id):
    """The export answer to request `request_id`."""
    return lambda doc: doc["contents"].get("type") == EXPORT_RESULT and doc["contents"].get("id") == request_id


class ExportStoreRemovalTest(HostTestCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.folder = tempfile.mkdtemp(prefix="velocore-removal-")

    async def asyncTearDown(self):
        await super().asyncTearDown()
        shutil.rmtree(self.folder)

    def assert_answered_in_time(self, timed, message, what):
        taken, own = timed.until(message)
        self.assertLess(taken - own, ANSWER_WITHIN, "%s answered after %.3f s, %.3f s of it the client's own "
                        "scheduling" % (what, taken, own))

    async def capture_and_store(self, client):
        """A session whose stores hold a capture of a few seconds; the stores' states."""
        await client.init(SESSION)
        await client.actions(SESSION, capture_graph(trigger=True))
        await client.actions(SESSION, [route(ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        await client.wait_for(lambda doc: any(
            device.get("deviceId") == SIMULATED for device in doc["contents"].get("graphState", {}).get(
                "graph", {}).get("nodes", {}).get(str(CAPTURE), {}).get("connectedDevices", [])), timeout=30)
        await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": SIMULATED, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 25000000.0, "analog": 2500000.0}}})])
        await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED})])
        await asyncio.sleep(CAPTURE_SECONDS)
        # The simulated instrument sends less in that time on a slow machine: the capture then goes on until the analog
        # store holds more than a second.
        held = lambda doc: nodes_of_doc(doc).get(str(ANALOG_STORE), {}).get("dataInterval")
        await client.wait_for(lambda doc: is_state_of(SESSION)(doc) and held(doc) is not None and
                              milliseconds(held(doc)["end"]) > 1000, timeout=120 * SLOWDOWN)
        stored = await stop_and_wait_until_stored(client, SESSION, timeout=90 * SLOWDOWN)
        self.assertGreater(stored[str(ANALOG_STORE)]["dataInterval"]["end"]["unixTimeMilliseconds"], 1000, stored)
        return stored

    async def export_whole_store(self, client, interval, request_ids):
        """Exports of the whole analog store to files, once the first has begun its file; their paths by id."""
        paths = {request_id: os.path.join(self.folder, "a0-%d.f32" % request_id) for request_id in request_ids}
        for request_id, path in paths.items():
            await client.push(SESSION, "export", 0, {"type": EXPORT_REQUEST, "id": request_id, "interval": interval,
                                                     "destinationPath": path})
        # The first export's first pass makes its new file beside the destination.
        deadline = time.monotonic() + 30 * SLOWDOWN
        while not any(name.startswith(".") for name in os.listdir(self.folder)):
            self.assertLess(time.monotonic(), deadline, "the export never began")
            await asyncio.sleep(0.001)
        return paths

    async def test_an_export_whose_store_is_removed_answers_at_once_and_holds_nobody_up(self):
        client = await self.connect()
        other = await self.connect()
        stored = await self.capture_and_store(client)
        interval = stored[str(ANALOG_STORE)]["dataInterval"]

        # Two exports of the whole store: the second waits for the first, so the edit meets at least one unfinished.
        paths = await self.export_whole_store(client, interval, (1, 2))
        await asyncio.sleep(0.02)

        sent = TimedWait()
        await client.actions(SESSION, [
            {"type": "Tervan::Graph::GraphActions::RemovePipe", "id": ANALOG_PIPE},
            {"type": "Tervan::Graph::GraphActions::DisconnectApi", "id": ANALOG_CONNECTION},
            {"type": "Tervan::Graph::GraphActions::RemoveNode", "id": ANALOG_STORE}])
        results = {}
        for request_id in paths:
            message = await client.wait_for(result_of(request_id), timeout=30 * SLOWDOWN)
            self.assert_answered_in_time(sent, message, "export %d" % request_id)
            results[request_id] = message.doc["contents"]

        # The second export never began before the edit; the first may have completed. Each answered once; one that
        # failed left nothing, one that completed its whole file.
        self.assertEqual(results[2]["status"], "Error", results[2])
        for request_id, result in results.items():
            self.assertEqual(len(client.contents(result_of(request_id))), 1)
            if result["status"] == "Complete":
                self.assertEqual(os.path.getsize(paths[request_id]), 4 * result["numberOfSamples"])
            else:
                self.assertEqual(result["status"], "Error", result)
                self.assertFalse(os.path.exists(paths[request_id]))
                line = await asyncio.to_thread(self.host.wait_for_line, "Export %d to " % request_id)
                # A pass that was reading the store as it went fails on its own, with the reader's error.
                reasons = [DISCONNECTED] + [DESTROYED] * (request_id == 1)
                self.assertIn(line.split(" [ ")[0], ["Export %d to %s failed: %s" % (request_id, paths[request_id],
                                                                                     reason) for reason in reasons])
        self.assertEqual([name for name in os.listdir(self.folder) if name.startswith(".")], [])
        # The README tells the lines.
        for reason in (DISCONNECTED, DESTROYED):
            self.assertIn(reason, readme_text("Export"))

        # The exporter comes to show no export in progress and none queued.
        deadline = time.monotonic() + 10 * SLOWDOWN
        while True:
            exporter = graph_nodes(await client.actions(SESSION, []))[str(ANALOG_EXPORTER)]
            if exporter["requestsInQueue"] == 0 and "requestProgress" not in exporter:
                break
            self.assertLess(time.monotonic(), deadline, exporter)
            await asyncio.sleep(0.05)

        # The session's other exporter answers as before.
        sent = TimedWait()
        begin = stored[str(DIGITAL_STORE)]["dataInterval"]["begin"]
        await client.push(SESSION, "export", 1, {"type": EXPORT_REQUEST, "id": 3, "interval": {
            "begin": begin, "end": {"unixTimeMilliseconds": begin["unixTimeMilliseconds"] + 1,
                                    "fractionalMilliseconds": begin["fractionalMilliseconds"]}}})
        digital = await client.wait_for(result_of(3), timeout=30 * SLOWDOWN)
        self.assertEqual(digital.doc["contents"]["status"], "Complete", digital.doc["contents"])
        self.assert_answered_in_time(sent, digital, "the other exporter's export")

        # Deleting the session holds another client's request no longer than deleting any session would.
        sent = TimedWait()
        delete = await client.send_delete(SESSION)
        init = await other.send_init(OTHER_SESSION)
        deleted = await client.reply(delete, timeout=60 * SLOWDOWN)
        initialized = await other.reply(init, timeout=60 * SLOWDOWN)
        self.assert_answered_in_time(sent, deleted, "the session's deletion")
        self.assert_answered_in_time(sent, initialized, "another client's session")
        self.assertEqual([name for name in os.listdir(self.folder) if name.startswith(".")], [])


    async def test_a_store_removed_while_connected_in_a_stopped_graph_answers_its_exports_at_once(self):
        client = await self.connect()
        stored = await self.capture_and_store(client)
        interval = stored[str(ANALOG_STORE)]["dataInterval"]
        # An export begun before the graph stops, and two whose requests wait for the stopped exporter.
        paths = await self.export_whole_store(client, interval, (1,))
        await client.actions(SESSION, [STOP])
        for request_id in (2, 3):
            paths[request_id] = os.path.join(self.folder, "a0-%d.f32" % request_id)
            await client.push(SESSION, "export", 0, {"type": EXPORT_REQUEST, "id": request_id, "interval": interval,
                                                     "destinationPath": paths[request_id]})
        await self.settle(client)

        # The store goes still connected: its pipe, then the node.
        sent = TimedWait()
        await client.actions(SESSION, [
            {"type": "Tervan::Graph::GraphActions::RemovePipe", "id": ANALOG_PIPE},
            {"type": "Tervan::Graph::GraphActions::RemoveNode", "id": ANALOG_STORE}])
        results = {}
        for request_id in paths:
            message = await client.wait_for(result_of(request_id), timeout=30 * SLOWDOWN)
            self.assert_answered_in_time(sent, message, "export %d" % request_id)
            results[request_id] = message.doc["contents"]
        # The first may have completed before the stop; the others fail, each with its line, and leave no file.
        for request_id, result in results.items():
            self.assertEqual(len(client.contents(result_of(request_id))), 1)
            if request_id == 1 and result["status"] == "Complete":
                self.assertEqual(os.path.getsize(paths[request_id]), 4 * result["numberOfSamples"])
                continue
            self.assertEqual(result["status"], "Error", result)
            self.assertFalse(os.path.exists(paths[request_id]))
            line = await asyncio.to_thread(self.host.wait_for_line, "Export %d to " % request_id)
            self.assertEqual(line.split(" [ ")[0], "Export %d to %s failed: %s" % (request_id, paths[request_id],
                                                                                   DESTROYED))
        self.assertEqual([name for name in os.listdir(self.folder) if name.startswith(".")], [])
        exporter = graph_nodes(await client.actions(SESSION, []))[str(ANALOG_EXPORTER)]
        self.assertEqual(exporter["requestsInQueue"], 0, exporter)
        self.assertNotIn("requestProgress", exporter)


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    unittest.main()
