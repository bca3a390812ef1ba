#!/usr/bin/env python3
"""End-to-end tests of requests that fail as a new user's mistakes make them fail: an action list refused part-way, a
Start refused for a node that cannot start, and exports of a store that has received no samples. Each is refused or
fails cleanly, says why on the host's output, and leaves nothing behind that the next request would trip over.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER naming the built programs; one test
class per run.
"""

import asyncio
import os
import shutil
import sys
import tempfile
import unittest

from exporter_e2e_test import SESSION as EXPORTER_SESSION
from exporter_e2e_test import STORE_FILE_WRITER, ExporterSession, export_request, is_result, without_meta
from velocore_client import HOST_PROGRAM, LIBRARY, add_node, pipe, port, route
from velocore_e2e_test import ERROR_LINE, HostTestCase

SESSION = 62
START = {"type": "Tervan::Graph::GraphActions::Start"}
TO_EXECUTING = "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing"
REQUEST = "Tervan::Graph::ExportRequestData"
CANCEL = "Tervan::Graph::RequestCancelData"
RESULT = "Tervan::Graph::ExportResultData"
CANCEL_COMPLETED = "Tervan::Graph::CancelCompletedData"
# The data of an export result at its defaults, whatever the exporter's kind.
DEFAULT_DATA = {"type": "DigitalExportData", "initialBitState": "Low"}
# The simulated Vantix 8.
SIMULATED = "1000003"


def graph_state(doc):
    """The graph state of a state message of the session, or None."""
    contents = doc.get("contents", {})
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents.get("meta", {}).get("sessionId") != SESSION:
        return None
    return contents["graphState"]


def execution_states(state):
    """The graph's execution state and each node's, by node id, for the nodes whose state shows it (the capture
    interface's does not: that it runs shows in the instruments it lists)."""
    return state["executionState"], {node_id: node_state["executionState"]
                                     for node_id, node_state in state["graph"]["nodes"].items()
                                     if "executionState" in node_state}


class FailedActionLineTest(HostTestCase):
    """An action list that fails part-way names the failing action on the line before its refusal."""

    async def test_the_line_before_the_refusal_names_the_failing_action(self):
        client = await self.connect()
        await client.init(SESSION)
        actions = [add_node(1, "DisaggregatorNode"), add_node(2, "DigitalCreatorNode"),
                   pipe(1, (1, "digital-out", 99), (2, "in"))]
        request_id = await client.send_actions(SESSION, actions)
        await self.expect_refused(client, request_id, "Index is out of range")
        await self.settle_output(client)
        lines = self.host.lines()
        failed = lines.index("action 3 of 3 (AddPipe): Index is out of range")
        self.assertLess(failed, lines.index(ERROR_LINE + "Index is out of range"))
        # The actions before it stay applied.
        reply = await client.actions(SESSION, [])
        self.assertEqual(sorted(graph_state(reply.doc)["graph"]["nodes"]), ["1", "2"])
        self.assertEqual(graph_state(reply.doc)["graph"]["pipes"], {})

        # A list refused while it is read dispatches nothing, so no action is named.
        request_id = await client.send_actions(SESSION, [add_node(3, "DigitalStore"),
                                                         {"type": "Tervan::Graph::Nothing"}])
        await self.expect_refused(client, request_id, "Could not find appropriate Converter for provided JSON type")
        await self.settle_output(client)
        self.assertEqual(self.host.lines("action "), ["action 3 of 3 (AddPipe): Index is out of range"])


class RefusedStartTest(HostTestCase):
    """A capture graph with a creator node whose input was never connected, because the AddPipe after its AddNode was
    refused: Start is refused and leaves every node as it was, so a capture cannot start into half a graph."""

    CAPTURE, DISAGGREGATOR, CREATOR, STORE, UNFED = 1, 2, 10, 11, 20

    def graph(self):
        return [
            add_node(self.CAPTURE, "UsbInterfaceNode"),
            add_node(self.DISAGGREGATOR, "DisaggregatorNode"),
            add_node(self.CREATOR, "DigitalCreatorNode"),
            add_node(self.STORE, "DigitalStore"),
            pipe(1, (self.CAPTURE, "out"), (self.DISAGGREGATOR, "in")),
            pipe(2, (self.DISAGGREGATOR, "digital-out", 0), (self.CREATOR, "in")),
            pipe(3, (self.CREATOR, "out"), (self.STORE, "in")),
            add_node(self.UNFED, "AnalogCreatorNode"),
            # No instrument has that many channels.
            pipe(4, (self.DISAGGREGATOR, "analog-out", 99), (self.UNFED, "in")),
        ]

    async def test_a_refused_start_leaves_every_node_as_it_was(self):
        client = await self.connect()
        await client.init(SESSION)
        graph = self.graph()
        await self.expect_refused(client, await client.send_actions(SESSION, graph), "Index is out of range")
        await asyncio.to_thread(self.host.wait_for_line, "action 9 of 9 (AddPipe): Index is out of range")
        before = execution_states(graph_state((await client.actions(SESSION, [])).doc))
        self.assertEqual(before[0], "Stopped")
        self.assertEqual(sorted(before[1], key=int), ["2", "10", "11", "20"])
        self.assertNotIn("Executing", before[1].values())

        since = len(client.messages)
        await self.expect_refused(client, await client.send_actions(SESSION, [START]), TO_EXECUTING)
        line = await asyncio.to_thread(self.host.wait_for_line, "Start refused: node ")
        self.assertTrue(line.startswith("Start refused: node %d is Invalid [ " % self.UNFED), line)
        await asyncio.to_thread(self.host.wait_for_line, "action 1 of 1 (Start): " + TO_EXECUTING)

        # The node that cannot start shows Invalid, as the node runtime sets it; every other node is as it was.
        expected = dict(before[1], **{str(self.UNFED): "Invalid"})
        await client.wait_for(lambda doc: graph_state(doc) is not None and
                              execution_states(graph_state(doc)) == ("Stopped", expected))
        # The capture interface never started, so it never lists an instrument: the capture is refused.
        await asyncio.sleep(2.0)
        after = execution_states(graph_state((await client.actions(SESSION, [])).doc))
        self.assertEqual(after, ("Stopped", expected))
        for message in client.messages[since:]:
            state = graph_state(message.doc)
            if state is not None:
                self.assertEqual(state["executionState"], "Stopped")
                self.assertNotIn("Executing", execution_states(state)[1].values())
                self.assertEqual(state["graph"]["nodes"][str(self.CAPTURE)]["connectedDevices"], [])
        await client.actions(SESSION, [route(self.CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                            "deviceId": SIMULATED})])
        await asyncio.to_thread(self.host.wait_for_line,
                                "Tervan::Graph::StartCapture for device %s, which is not connected" % SIMULATED)
        await self.settle_output(client)
        self.assertFalse(any(graph_state(message.doc)["graph"]["nodes"][str(self.CAPTURE)].get("capturingDevice")
                             for message in client.messages if graph_state(message.doc) is not None))

        # Without the node that cannot start, Start is accepted and every node runs.
        await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::RemoveNode", "id": self.UNFED}, START])
        await client.wait_for(lambda doc: graph_state(doc) is not None and execution_states(graph_state(doc)) == (
            "Executing", {node_id: "Executing" for node_id in ("2", "10", "11")}))
        await client.wait_for(lambda doc: graph_state(doc) is not None and any(
            device["deviceId"] == SIMULATED
            for device in graph_state(doc)["graph"]["nodes"][str(self.CAPTURE)]["connectedDevices"]), timeout=30)


class EmptyStoreExportTest(HostTestCase):
    """Exports of a digital and an analog store that have received no samples yet: each ends in Error with the result
    at its defaults, writes no file and says why."""

    DIGITAL_STORE, DIGITAL_EXPORTER, ANALOG_STORE, ANALOG_EXPORTER = 1, 2, 3, 4

    def graph(self):
        requests, results = port([REQUEST, CANCEL]), port([RESULT, CANCEL_COMPLETED])
        return [
            add_node(self.DIGITAL_STORE, "DigitalStore"),
            add_node(self.DIGITAL_EXPORTER, "DigitalExporterNode"),
            add_node(self.ANALOG_STORE, "AnalogStore"),
            add_node(self.ANALOG_EXPORTER, "AnalogExporterNode"),
            {"type": "Tervan::Graph::GraphActions::SetPorts",
             "inputPorts": {"digital-samples": port(["Tervan::Graph::DigitalData"]),
                            "analog-samples": port(["Tervan::Graph::AnalogData"]),
                            "digital-export": requests, "analog-export": requests},
             "outputPorts": {"digital-exported": results, "analog-exported": results}},
            pipe(1, (0, "digital-samples"), (self.DIGITAL_STORE, "in")),
            pipe(2, (0, "analog-samples"), (self.ANALOG_STORE, "in")),
            pipe(3, (0, "digital-export"), (self.DIGITAL_EXPORTER, "in")),
            pipe(4, (self.DIGITAL_EXPORTER, "out"), (0, "digital-exported")),
            pipe(5, (0, "analog-export"), (self.ANALOG_EXPORTER, "in")),
            pipe(6, (self.ANALOG_EXPORTER, "out"), (0, "analog-exported")),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
             "connection": {"fromNodeId": self.DIGITAL_STORE, "toNodeId": self.DIGITAL_EXPORTER, "toApiIndex": 0}},
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 2,
             "connection": {"fromNodeId": self.ANALOG_STORE, "toNodeId": self.ANALOG_EXPORTER, "toApiIndex": 0}},
        ]

    async def test_an_export_of_a_store_without_samples_fails_without_a_file(self):
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, self.graph())
        # Every analog export needs a value configuration: without one the export would fail for that reason.
        await client.actions(SESSION, [route(self.ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        exports = tempfile.mkdtemp(prefix="velocore-empty-store-")
        self.addCleanup(shutil.rmtree, exports, True)

        def request(request_id, begin_ms, end_ms, destination=None):
            record = {"type": REQUEST, "id": request_id,
                      "interval": {"begin": {"unixTimeMilliseconds": begin_ms, "fractionalMilliseconds": 0.0},
                                   "end": {"unixTimeMilliseconds": end_ms, "fractionalMilliseconds": 0.0}}}
            if destination is not None:
                record["destinationPath"] = os.path.join(exports, destination)
            return record

        # 0 to 10 ms to a file, and 5 to 10 s in the result, of each kind.
        cases = [("digital", 1, 0, 10, "d0.u64"), ("digital", 2, 5000, 10000, None),
                 ("analog", 3, 0, 10, "a0.f32"), ("analog", 4, 5000, 10000, None)]
        for kind, request_id, begin_ms, end_ms, destination in cases:
            await client.push(SESSION, kind + "-export", 0, request(request_id, begin_ms, end_ms, destination))
        for kind, request_id, begin_ms, end_ms, destination in cases:
            with self.subTest(kind=kind, request_id=request_id):
                result = await client.wait_for(lambda doc: doc["contents"].get("meta", {}).get(
                    "portName") == kind + "-exported" and doc["contents"].get("id") == request_id)
                contents = without_meta(result.doc["contents"])
                self.assertEqual(contents["status"], "Error")
                self.assertEqual(contents["numberOfSamples"], 0)
                self.assertEqual(contents["samplingConfiguration"]["sampleRate"], 0.0)
                self.assertEqual(contents["data"], DEFAULT_DATA)
                target = " to " + os.path.join(exports, destination) if destination else ""
                await asyncio.to_thread(
                    self.host.wait_for_line,
                    "Export %d%s failed: the store has received no samples yet [ " % (request_id, target))
        self.assertEqual(os.listdir(exports), [])


class ZeroSampleExportTest(ExporterSession):
    """A store that has a rate: an interval of no samples still completes, and to a file leaves an empty file."""

    STORE_RUNS = [2, 2, 1000]

    async def test_an_interval_of_no_samples_completes(self):
        destination = os.path.join(self.exports, "none.bin")
        await self.client.push(EXPORTER_SESSION, "requests", 0, export_request(1, 3, 3, destination))
        await self.client.push(EXPORTER_SESSION, "requests", 0, export_request(2, 500, 500))
        for request_id in (1, 2):
            result = (await self.client.wait_for(is_result(request_id))).doc["contents"]
            self.assertEqual(result["status"], "Complete", result)
            self.assertEqual(result["numberOfSamples"], 0)
            self.assertEqual(result["samplingConfiguration"]["sampleRate"], 1000000.0)
        self.assertEqual(os.listdir(self.exports), ["none.bin"])
        self.assertEqual(os.path.getsize(destination), 0)


class UnhandledRouteTest(HostTestCase):
    """An action routed to a node that has no handler for it (a wrong node id, say) is answered as usual and changes
    nothing, and one line names the node, its kind and the action; an action the node handles prints no such line."""

    CAPTURE, DISAGGREGATOR, DIGITAL_STORE, ANALOG_STORE, RENDERER = 1, 2, 3, 4, 5
    UNHANDLED = "RouteAction to node "

    async def test_a_routed_action_with_no_handler_is_named_on_the_log(self):
        client = await self.connect()
        await client.init(SESSION)
        kinds = {self.CAPTURE: "UsbInterfaceNode", self.DISAGGREGATOR: "DisaggregatorNode",
                 self.DIGITAL_STORE: "DigitalStore", self.ANALOG_STORE: "AnalogStore",
                 self.RENDERER: "DigitalRenderer"}
        await client.actions(SESSION, [add_node(node_id, kind) for node_id, kind in kinds.items()])
        at_zero = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0}
        spill = {"type": "Tervan::Graph::NodeActions::StartSerialization", "path": "/nonexistent/velocore.store",
                 "writeMode": "Overwrite"}
        discard = {"type": "Tervan::Graph::StoreActions::SetDiscardDataOlderThan", "discardOlderThan": at_zero}
        start = {"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED}
        values = {"type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
                  "value": {"multiplier": 2.0, "offset": 1.0}}
        # (node, action, whether the node has a handler for it)
        cases = [(self.RENDERER, spill, False), (self.CAPTURE, discard, False), (self.DISAGGREGATOR, start, False),
                 (self.DIGITAL_STORE, values, False), (self.ANALOG_STORE, values, True),
                 (self.CAPTURE, {"type": "Tervan::Graph::StopCapture"}, True)]
        for node_id, action, handled in cases:
            with self.subTest(node=kinds[node_id], action=action["type"]):
                before = graph_state((await client.actions(SESSION, [])).doc)["graph"]["nodes"][str(node_id)]
                reply = await client.actions(SESSION, [route(node_id, action)])
                after = graph_state(reply.doc)["graph"]["nodes"][str(node_id)]
                await self.settle_output(client)
                line = "%s%d (Tervan::Graph::%s), which has no handler for %s: nothing changed [ " % (
                    self.UNHANDLED, node_id, kinds[node_id], action["type"])
                printed = [printed for printed in self.host.lines(self.UNHANDLED) if printed.startswith(line)]
                if handled:
                    self.assertEqual(printed, [])
                else:
                    self.assertEqual(len(printed), 1, self.host.lines(self.UNHANDLED))
                    self.assertEqual(after, before)
        self.assertEqual(graph_state((await client.actions(SESSION, [])).doc)["graph"]["nodes"][
            str(self.ANALOG_STORE)]["valueConfiguration"], values["value"])
        self.assertEqual(len(self.host.lines(self.UNHANDLED)), 4, self.host.lines(self.UNHANDLED))
        self.assertEqual(self.host.lines(ERROR_LINE), [])


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY or not STORE_FILE_WRITER:
        sys.exit("VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER must name the built programs")
    unittest.main()
