#!/usr/bin/env python3
"""End-to-end tests of a capture across the user's edits of its graph: pipes added and removed at the capture interface
node's output, a bridge added and removed between it and another session's disaggregator, a disaggregator output's and
a creator's pipe out and back, a node of the capture's path removed while the capture's data waits in it, and the
graph's own ports declared while it runs. Each
capture is either stored whole or ends with a line that names the edit, the capture node's error saying so, and the
capture's end reaching every store still fed, whose "storedCaptureNumber" then shows it; no sample is placed at another
time than the instrument's.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import sys
import unittest

from velocore_client import SLOWDOWN, add_node, pipe, port, route
from velocore_e2e_test import HostTestCase, is_state_of, milliseconds, nodes_of_doc, stores_hold_capture

SESSION, OTHER_SESSION = 73, 74
START = {"type": "Tervan::Graph::GraphActions::Start"}
STOP = {"type": "Tervan::Graph::GraphActions::Stop"}
VANTIX_8 = "1000003"
BYTES = "Tervan::Graph::VectorData<uint8_t>"
CAPTURE, DISAGGREGATOR = 1, 2
# A capture interface node added in place of a removed one.
NEW_CAPTURE = 3
DIGITAL_CREATOR, DIGITAL_STORE, ANALOG_CREATOR, ANALOG_STORE = 10, 11, 20, 21
STORES = (DIGITAL_STORE, ANALOG_STORE)
DISCARD = "Tervan::Graph::StoreActions::SetDiscardDataOlderThan"
NO_SETTINGS = "drops the transfers of capture 1 (Capture of device 1000003) that reach it without the capture's " \
              "DisaggregatorSettingsData"
REFUSAL = "refuses a sampling configuration"
# How far apart the ends of the digital and the analog store may lie for one capture: a Vantix 8 transfer at the rates
# used holds a few milliseconds of samples.
SAME_END_MS = 20.0


def store_path(capture, disaggregator, digital=(DIGITAL_CREATOR, DIGITAL_STORE), analog=(ANALOG_CREATOR, ANALOG_STORE),
               first_pipe=1):
    """The nodes and pipes from the disaggregator to a store of digital channel 0 and, unless `analog` is None, one of
    analog channel 0; with `capture`, the capture interface node's "out" 0 feeds the disaggregator."""
    actions = [add_node(disaggregator, "DisaggregatorNode"), add_node(digital[0], "DigitalCreatorNode"),
               add_node(digital[1], "DigitalStore")]
    pipes = [((disaggregator, "digital-out", 0), (digital[0], "in")), ((digital[0], "out"), (digital[1], "in"))]
    if analog:
        actions += [add_node(analog[0], "AnalogCreatorNode"), add_node(analog[1], "AnalogStore")]
        pipes += [((disaggregator, "analog-out", 0), (analog[0], "in")), ((analog[0], "out"), (analog[1], "in"))]
    if capture:
        pipes.insert(0, ((capture, "out"), (disaggregator, "in")))
    return actions + [pipe(first_pipe + number, *ends) for number, ends in enumerate(pipes)]


def capture_node(doc, session=SESSION, node=CAPTURE):
    return nodes_of_doc(doc).get(str(node), {})


def store_ends(doc, stores=STORES):
    """The end of each store's data in a state message, in milliseconds (0 for a store without data)."""
    nodes = nodes_of_doc(doc)
    return {store: milliseconds(nodes[str(store)]["dataInterval"]["end"]) if "dataInterval" in nodes.get(
        str(store), {}) else 0.0 for store in stores}


class CaptureEditTestCase(HostTestCase):
    """A session capturing the simulated Vantix 8's digital and analog channel 0 into a store each."""

    # The capture interface node the test captures with.
    capture_id = CAPTURE

    async def start_session(self, actions, session=SESSION):
        self.client = self.client if hasattr(self, "client") else await self.connect()
        await self.client.init(session)
        await self.client.actions(session, actions + [START])

    async def set_up_instrument(self, session=SESSION, node=CAPTURE):
        await self.client.wait_for(lambda doc: is_state_of(session)(doc) and any(
            device.get("deviceId") == VANTIX_8 for device in capture_node(doc, node=node).get("connectedDevices", [])),
            timeout=30 * SLOWDOWN)
        await self.client.actions(session, [route(node, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": VANTIX_8, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 5000000.0, "analog": 2500000.0}}})])

    async def actions(self, *actions, session=SESSION):
        """Sends the actions in one list; the capture interface node as the answer shows it."""
        return capture_node((await self.client.actions(session, list(actions))).doc, node=self.capture_id)

    async def start_capture(self, session=SESSION):
        return await self.actions(route(self.capture_id, {"type": "Tervan::Graph::StartCapture",
                                                          "deviceId": VANTIX_8}), session=session)

    async def stop_capture(self, session=SESSION):
        return await self.actions(route(self.capture_id, {"type": "Tervan::Graph::StopCapture"}), session=session)

    async def wait_for_data(self, stores=STORES, past=0.0, session=SESSION):
        """Until every store's data reaches past `past` ms."""
        await self.client.wait_for(lambda doc: is_state_of(session)(doc) and all(
            end > past for end in store_ends(doc, stores).values()), timeout=60 * SLOWDOWN)

    async def wait_until_stored(self, capture, session=SESSION, among=()):
        """The stores of the session once every one shows the capture's number, in a state that has the nodes `among`
        (one sent before they were added shows only the others)."""
        held = await self.client.wait_for(
            lambda doc: stores_hold_capture(doc, session, capture) and
            all(str(node) in nodes_of_doc(doc) for node in among), timeout=90 * SLOWDOWN)
        return held.doc

    async def lines(self, text):
        await self.settle_output(self.client)
        return [line for line in self.host.lines() if text in line]


class CaptureInterfaceEditTest(CaptureEditTestCase):
    """The pipe of the capture interface node's "out" removed, or added, while a capture runs."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.start_session([add_node(CAPTURE, "UsbInterfaceNode")] + store_path(CAPTURE, DISAGGREGATOR))
        await self.set_up_instrument()

    async def test_removing_the_last_pipe_during_a_capture_ends_it_with_a_line_and_its_end_follows(self):
        await self.start_capture()
        await self.wait_for_data()
        device = await self.actions({"type": "Tervan::Graph::GraphActions::RemovePipe", "id": 1})
        self.assertNotIn("capturingDevice", device)
        self.assertEqual(device["error"], "OtherError")
        self.assertEqual(device["captureNumber"], 1)
        lines = await self.lines("Capture 1 of device 1000003 ended: ")
        self.assertEqual(len(lines), 1, self.host.describe())
        self.assertIn('the pipe of "out" 0 of the capture interface node 1 was removed during the capture', lines[0])
        # The disaggregator, without its input, waits with what the capture sent before; given a pipe again, it goes on
        # with it, the capture's end behind it.
        await self.actions(pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")))
        held = await self.wait_until_stored(1)
        ends = store_ends(held)
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)
        # The next capture is stored whole, without an error.
        await self.start_capture()
        await self.wait_for_data(past=max(ends.values()) + 100)
        self.assertEqual((await self.stop_capture())["error"], "NoError")
        later = store_ends(await self.wait_until_stored(2))
        self.assertLess(abs(later[DIGITAL_STORE] - later[ANALOG_STORE]), SAME_END_MS, later)

    async def remove_the_node_during_a_capture_and_feed_the_disaggregator_anew(self, stopped):
        """The capture interface node's pipe and the node removed during a capture, in a running or a stopped graph,
        and a new capture interface node piped to the disaggregator: the capture ends at the pipe's removal with its
        line, what it sent before reaches the stores, and its end, held for the pipe added back, goes with the node,
        named; the stores learn where the capture ended from the new node's capture, which lies with them."""
        if stopped:
            await self.client.actions(SESSION, [STOP])
        await self.start_capture()
        # What the capture sends waits at the disaggregator in a stopped graph, and reaches the stores in a running one.
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and (
            nodes_of_doc(doc).get(str(DISAGGREGATOR), {}).get("memoryBytes", 0) > 0 if stopped else
            all(end > 0 for end in store_ends(doc).values())), timeout=60 * SLOWDOWN)
        device = await self.actions({"type": "Tervan::Graph::GraphActions::RemovePipe", "id": 1})
        self.assertNotIn("capturingDevice", device)
        self.assertEqual(device["error"], "OtherError")
        await self.actions({"type": "Tervan::Graph::GraphActions::RemoveNode", "id": CAPTURE},
                           add_node(NEW_CAPTURE, "UsbInterfaceNode"), pipe(6, (NEW_CAPTURE, "out"), (DISAGGREGATOR, "in")),
                           START)
        lines = await self.lines("Capture 1 of device 1000003 ")
        self.assertEqual(len(lines), 1, self.host.describe())
        self.assertIn('ended: the pipe of "out" 0 of the capture interface node 1 was removed during the capture, and '
                      'no pipe is left on "out"', lines[0])
        removed = await self.lines("The capture interface node 1 was removed holding ")
        self.assertEqual(len(removed), 1, self.host.describe())
        self.assertIn('of capture 1 on "out" 0 for a pipe to be added back, the end of capture 1 among them', removed[0])
        await self.set_up_instrument(node=NEW_CAPTURE)
        self.capture_id = NEW_CAPTURE
        await self.start_capture()
        await asyncio.sleep(0.2)
        self.assertEqual((await self.stop_capture())["captureNumber"], 2)
        ends = store_ends(await self.wait_until_stored(2))
        self.assertGreater(min(ends.values()), 0.0, ends)
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)

    async def test_removing_the_node_and_its_pipe_during_a_capture_ends_it_and_its_end_follows(self):
        await self.remove_the_node_during_a_capture_and_feed_the_disaggregator_anew(stopped=False)

    async def test_removing_the_node_and_its_pipe_during_a_capture_in_a_stopped_graph_ends_it_and_its_end_follows(self):
        await self.remove_the_node_during_a_capture_and_feed_the_disaggregator_anew(stopped=True)

    async def test_a_capture_started_after_the_pipe_went_is_held_for_the_pipe_added_back_and_stored_whole(self):
        await self.actions({"type": "Tervan::Graph::GraphActions::RemovePipe", "id": 1})
        self.assertEqual((await self.start_capture()).get("capturingDevice"), VANTIX_8)
        self.assertEqual(len(await self.lines('Capture 1 of device 1000003 started with no pipe on "out" of the capture '
                                              'interface node 1: it is held for a pipe added back')), 1,
                         self.host.describe())
        await asyncio.sleep(0.3)
        device = await self.actions(pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")))
        self.assertEqual(device.get("capturingDevice"), VANTIX_8, "the capture runs on")
        await asyncio.sleep(0.3)
        await self.stop_capture()
        held = await self.wait_until_stored(1)
        self.assertEqual(capture_node(held)["error"], "NoError")
        ends = store_ends(held)
        self.assertGreater(min(ends.values()), 500.0, ends)
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)
        self.assertEqual(await self.lines(NO_SETTINGS), [])


class BridgeEditTest(CaptureEditTestCase):
    """A bridge from a session's capture interface node, through its graph output "raw", to another session's
    disaggregator, added and removed while captures run."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.client = await self.connect()
        # What the capture sends to the clients while no bridge carries it is not read.
        self.client.pass_over = lambda raw: '"type":"Tervan::Graph::VectorData<uint8_t>"' in raw[:100]
        await self.start_session([
            add_node(CAPTURE, "UsbInterfaceNode"),
            {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {}, "outputPorts": {"raw": port(BYTES)}},
            pipe(1, (CAPTURE, "out"), (0, "raw"))])
        await self.set_up_instrument()
        await self.start_session([
            {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"raw": port(BYTES)}, "outputPorts": {}}] +
            store_path(None, DISAGGREGATOR) + [pipe(100, (0, "raw"), (DISAGGREGATOR, "in"))], session=OTHER_SESSION)

    async def bridge(self):
        await self.client.reply(await self.client.send_add_bridge(5, (SESSION, "raw", 0), (OTHER_SESSION, "raw", 0)))

    async def test_a_bridge_added_during_a_capture_leaves_it_running_and_its_end_reaches_the_other_sessions_stores(self):
        await self.start_capture()
        await asyncio.sleep(0.3)
        await self.bridge()
        device = await self.actions()
        self.assertEqual(device.get("capturingDevice"), VANTIX_8, "the capture runs on")
        await asyncio.sleep(0.3)
        self.assertEqual((await self.stop_capture())["captureNumber"], 1)
        await self.wait_until_stored(1, session=OTHER_SESSION)
        self.assertEqual(len(await self.lines(NO_SETTINGS)), 1, self.host.describe())
        self.assertEqual((await self.actions())["error"], "OtherError")

        # A capture through the bridge from its start is stored whole; one whose bridge goes during it is cut short
        # with a line, and the other session's stores keep what they took.
        await self.start_capture()
        ends = store_ends((await self.client.actions(OTHER_SESSION, [])).doc)
        await self.wait_for_data(past=max(ends.values()) + 100, session=OTHER_SESSION)
        self.assertEqual((await self.stop_capture())["error"], "NoError")
        ends = store_ends(await self.wait_until_stored(2, session=OTHER_SESSION))
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)
        await self.start_capture()
        await self.wait_for_data(past=max(ends.values()) + 100, session=OTHER_SESSION)
        await self.client.reply(await self.client.send_remove_bridge(5))
        self.assertEqual((await self.actions()).get("capturingDevice"), VANTIX_8, "the capture runs on")
        lines = await self.lines("Bridge 5 was removed during capture 3 of device 1000003")
        self.assertEqual(len(lines), 1, self.host.describe())
        await self.stop_capture()


class PathOutputEditTest(CaptureEditTestCase):
    """Pipes of the disaggregator's outputs and of a creator taken out and put back while a capture runs: the store
    behind them gets every sample, at the instrument's times."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.start_session([add_node(CAPTURE, "UsbInterfaceNode")] + store_path(CAPTURE, DISAGGREGATOR))
        await self.set_up_instrument()

    async def out_and_back(self, pipe_id, ends, clear=False):
        await self.start_capture()
        await self.wait_for_data()
        await self.actions({"type": "Tervan::Graph::GraphActions::RemovePipe", "id": pipe_id})
        await asyncio.sleep(0.3)
        if clear:
            # The digital store cleared at its last sample while its pipe is out.
            state = nodes_of_doc((await self.client.actions(SESSION, [])).doc)[str(DIGITAL_STORE)]
            rate = state["samplingConfiguration"]["sampleRate"]
            last = milliseconds(state["dataInterval"]["end"]) - 1000.0 / rate
            whole = int(last // 1)
            await self.actions(route(DIGITAL_STORE, {"type": DISCARD, "discardOlderThan": {
                "unixTimeMilliseconds": whole, "fractionalMilliseconds": last - whole}}))
        await self.actions(pipe(pipe_id, *ends))
        await asyncio.sleep(0.3)
        await self.stop_capture()
        ends = store_ends(await self.wait_until_stored(1))
        # Every sample of both channels, to the capture's end: the gap held and passed on, nothing moved.
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)
        self.assertEqual(await self.lines(REFUSAL), [])
        self.assertEqual(await self.lines("drops the transfers"), [])
        self.assertEqual((await self.actions())["error"], "NoError")

    async def test_a_disaggregator_outputs_pipe_out_and_back_loses_no_sample(self):
        await self.out_and_back(2, ((DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")))

    async def test_a_clear_while_the_pipe_is_out_keeps_the_later_samples_at_their_times(self):
        await self.out_and_back(2, ((DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")), clear=True)

    async def test_a_creators_pipe_out_and_back_loses_no_sample(self):
        await self.out_and_back(3, ((DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")))


class RemovedNodeTest(CaptureEditTestCase):
    """A node of the capture's path removed while what the capture sent waits in it."""

    async def test_a_disaggregator_removed_with_a_capture_queued_in_it_says_what_was_lost(self):
        await self.start_session([add_node(CAPTURE, "UsbInterfaceNode")] + store_path(CAPTURE, DISAGGREGATOR))
        await self.set_up_instrument()
        await self.client.actions(SESSION, [STOP])
        await self.start_capture()
        await asyncio.sleep(0.3)
        await self.client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::RemovePipe", "id": pipe_id}
                                            for pipe_id in (1, 2, 4)] + [
            {"type": "Tervan::Graph::GraphActions::RemoveNode", "id": DISAGGREGATOR}])
        line = await asyncio.to_thread(self.host.wait_for_line, lambda text: text.startswith(
            "DisaggregatorNode node 2 was removed with ") and "of capture 1 " in text, 30 * SLOWDOWN)
        self.assertIn("still queued on its input", line)
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and
                                   capture_node(doc).get("error") == "OtherError", timeout=30 * SLOWDOWN)
        await self.stop_capture()
        self.assertEqual((await self.actions())["error"], "OtherError")


class GraphPortsDuringCaptureTest(CaptureEditTestCase):
    """The graph's ports declared while it executes and a capture runs, in one list with a digital exporter of the
    digital store, invalid until its pipes and store come in the same list, and the list's Start: every port is wired,
    the graph and its nodes run on and the capture is stored whole, with no line for any of it; the exporter's answer
    reaches the client. A second SetPorts is refused and stops nothing."""

    EXPORTER = 40
    SET_PORTS = {"type": "Tervan::Graph::GraphActions::SetPorts",
                 "inputPorts": {"export": port("Tervan::Graph::ExportRequestData", 2)},
                 "outputPorts": {"exported": port("Tervan::Graph::ExportResultData", 2)}}
    EXISTING = "Cannot issue SetPorts when there are existing port connections to the Graph"

    async def asyncSetUp(self):
        await super().asyncSetUp()
        await self.start_session([add_node(CAPTURE, "UsbInterfaceNode")] + store_path(CAPTURE, DISAGGREGATOR))
        await self.set_up_instrument()

    def executing(self, doc):
        state = doc["contents"]["graphState"]
        return state["executionState"], {node: state["graph"]["nodes"][str(node)]["executionState"]
                                         for node in (DISAGGREGATOR, DIGITAL_CREATOR, DIGITAL_STORE, ANALOG_CREATOR,
                                                      ANALOG_STORE)}

    async def test_ports_declared_during_a_capture_are_all_wired_and_the_capture_runs_on_whole(self):
        await self.start_capture()
        await self.wait_for_data()
        running = ("Executing", {node: "Executing" for node in (DISAGGREGATOR, DIGITAL_CREATOR, DIGITAL_STORE,
                                                               ANALOG_CREATOR, ANALOG_STORE)})
        reply = await self.client.actions(SESSION, [
            add_node(self.EXPORTER, "DigitalExporterNode"), self.SET_PORTS,
            pipe(10, (0, "export", 1), (self.EXPORTER, "in")), pipe(11, (self.EXPORTER, "out"), (0, "exported", 1)),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
             "connection": {"fromNodeId": DIGITAL_STORE, "toNodeId": self.EXPORTER, "toApiIndex": 0}},
            START])
        state = reply.doc["contents"]["graphState"]
        self.assertEqual(self.executing(reply.doc), running)
        self.assertEqual((state["inputPorts"]["export"]["attachedIndexes"],
                          state["outputPorts"]["exported"]["attachedIndexes"]), ([0, 1], [0, 1]))
        self.assertEqual(capture_node(reply.doc).get("capturingDevice"), VANTIX_8, "the capture runs on")
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and nodes_of_doc(doc).get(
            str(self.EXPORTER), {}).get("executionState") == "Executing", timeout=30 * SLOWDOWN)

        # The graph's ports are declared once: a second SetPorts is refused, and the graph and the capture run on.
        request_id = await self.client.send_actions(SESSION, [self.SET_PORTS])
        await self.expect_refused(self.client, request_id, self.EXISTING)
        after = await self.client.actions(SESSION, [])
        self.assertEqual(self.executing(after.doc), running)
        self.assertEqual(capture_node(after.doc).get("capturingDevice"), VANTIX_8, "the capture runs on")

        await asyncio.sleep(0.3)
        self.assertEqual((await self.stop_capture())["captureNumber"], 1)
        stored = await self.wait_until_stored(1)
        held, ends = nodes_of_doc(stored), store_ends(stored)
        # Every sample of both channels, to the capture's end, and no line for any of it.
        self.assertLess(abs(ends[DIGITAL_STORE] - ends[ANALOG_STORE]), SAME_END_MS, ends)
        self.assertEqual((await self.actions())["error"], "NoError")
        for text in (REFUSAL, "drops the transfers", " lacks ", "Start refused", "stays stopped"):
            self.assertEqual(await self.lines(text), [], self.host.describe())
        self.assertEqual(self.host.lines("action "), ["action 1 of 1 (SetPorts): " + self.EXISTING])

        # The exporter's answer leaves by the output index piped to it.
        begin = milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["begin"])
        interval = {"begin": held[str(DIGITAL_STORE)]["dataInterval"]["begin"],
                    "end": {"unixTimeMilliseconds": int(begin) + 10, "fractionalMilliseconds": 0.0}}
        await self.client.push(SESSION, "export", 1, {"type": "Tervan::Graph::ExportRequestData", "id": 7,
                                                      "interval": interval})
        result = (await self.client.wait_for(lambda doc: doc["contents"].get(
            "type") == "Tervan::Graph::ExportResultData" and doc["contents"].get("id") == 7,
            timeout=30 * SLOWDOWN)).doc["contents"]
        self.assertEqual((result["status"], result["meta"]["portName"], result["meta"]["portIndex"]),
                         ("Complete", "exported", 1), result)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
