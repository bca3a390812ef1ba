#!/usr/bin/env python3
"""End-to-end test of a capture: a client builds a graph of the real node kinds (capture interface, disaggregator,
creators, stores, renderers, measurers, triggers), lists the simulated instruments, sets a sample rate and channels,
captures for about a second, stops, and renders and measures what was captured, all over WebSocket.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs.
"""

import asyncio
import sys
import unittest

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess, add_node, pipe, port, route
from velocore_e2e_test import readme_exchange, shown_members_match

SESSION = 41
CAPTURE, DISAGGREGATOR = 1, 2
DIGITAL_CREATOR, DIGITAL_STORE, DIGITAL_RENDERER, DIGITAL_MEASURER, DIGITAL_TRIGGER = 10, 11, 12, 13, 14
DIGITAL_EXPORTER = 15
ANALOG_CREATOR, ANALOG_STORE, ANALOG_RENDERER, ANALOG_MEASURER, ANALOG_TRIGGER = 20, 21, 22, 23, 24
# The simulated Vantix 8, offered without hardware: eight channels that each sample digital and analog, streamed in the
# mixed two-FPGA layout that the disaggregator takes apart.
SIMULATED = "1000003"
# The simulated analog input of the first enabled analog channel is a full-scale sine whose period is this many samples.
SINE_PERIOD_SAMPLES = 80

RENDER_REQUEST = "Tervan::Graph::RenderRequestData"
MEASURE_REQUEST = "Tervan::Graph::MeasurementRequestData"
DIGITAL_TRIGGER_SETTINGS = "Tervan::Graph::DigitalTriggerSettingsData"
ANALOG_TRIGGER_SETTINGS = "Tervan::Graph::AnalogTriggerSettingsData"
EXPORT_REQUEST = "Tervan::Graph::ExportRequestData"


def api(connection_id, store, consumer):
    return {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": connection_id,
            "connection": {"fromNodeId": store, "toNodeId": consumer, "toApiIndex": 0}}


def capture_graph():
    """Channel 0 of the instrument, digital and analog: capture interface -> disaggregator -> creator -> store, the
    store lending its data to a renderer, a measurer and (digital) an exporter and passing its stream on to a trigger.
    Requests come in through graph inputs and results leave through graph outputs."""
    actions = [
        add_node(CAPTURE, "UsbInterfaceNode", "capture"),
        add_node(DISAGGREGATOR, "DisaggregatorNode", "disaggregator"),
        add_node(DIGITAL_CREATOR, "DigitalCreatorNode", "digital creator"),
        add_node(DIGITAL_STORE, "DigitalStore", "digital store"),
        add_node(DIGITAL_RENDERER, "DigitalRenderer", "digital renderer"),
        add_node(DIGITAL_MEASURER, "DigitalMeasurer", "digital measurer"),
        add_node(DIGITAL_TRIGGER, "DigitalTriggerNode", "digital trigger"),
        add_node(DIGITAL_EXPORTER, "DigitalExporterNode", "digital exporter"),
        add_node(ANALOG_CREATOR, "AnalogCreatorNode", "analog creator"),
        add_node(ANALOG_STORE, "AnalogStore", "analog store"),
        add_node(ANALOG_RENDERER, "AnalogRenderer", "analog renderer"),
        add_node(ANALOG_MEASURER, "AnalogMeasurer", "analog measurer"),
        add_node(ANALOG_TRIGGER, "AnalogTriggerNode", "analog trigger"),
        {"type": "Tervan::Graph::GraphActions::SetPorts",
         "inputPorts": {"digital-render": port([RENDER_REQUEST]), "digital-measure": port([MEASURE_REQUEST]),
                        "digital-trigger": port([DIGITAL_TRIGGER_SETTINGS]), "digital-export": port([EXPORT_REQUEST]),
                        "analog-render": port([RENDER_REQUEST]), "analog-measure": port([MEASURE_REQUEST]),
                        "analog-trigger": port([ANALOG_TRIGGER_SETTINGS])},
         "outputPorts": {"digital-picture": port(["Tervan::Graph::DigitalRenderData"]),
                         "digital-measurement": port(["Tervan::Graph::MeasurementData"]),
                         "digital-triggered": port(["Tervan::Graph::DigitalTriggerResultData"]),
                         "digital-exported": port(["Tervan::Graph::ExportResultData"]),
                         "analog-picture": port(["Tervan::Graph::AnalogRenderData"]),
                         "analog-measurement": port(["Tervan::Graph::MeasurementData"]),
                         "analog-triggered": port(["Tervan::Graph::AnalogTriggerResultData"])}},
        pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")),
        pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
        pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")),
        pipe(4, (DIGITAL_STORE, "out"), (DIGITAL_TRIGGER, "in")),
        pipe(5, (0, "digital-render"), (DIGITAL_RENDERER, "in")),
        pipe(6, (DIGITAL_RENDERER, "out"), (0, "digital-picture")),
        pipe(7, (0, "digital-measure"), (DIGITAL_MEASURER, "in")),
        pipe(8, (DIGITAL_MEASURER, "out"), (0, "digital-measurement")),
        pipe(9, (0, "digital-trigger"), (DIGITAL_TRIGGER, "settings")),
        pipe(10, (DIGITAL_TRIGGER, "out"), (0, "digital-triggered")),
        pipe(11, (DISAGGREGATOR, "analog-out", 0), (ANALOG_CREATOR, "in")),
        pipe(12, (ANALOG_CREATOR, "out"), (ANALOG_STORE, "in")),
        pipe(13, (ANALOG_STORE, "out"), (ANALOG_TRIGGER, "data-in")),
        pipe(14, (0, "analog-render"), (ANALOG_RENDERER, "in")),
        pipe(15, (ANALOG_RENDERER, "out"), (0, "analog-picture")),
        pipe(16, (0, "analog-measure"), (ANALOG_MEASURER, "in")),
        pipe(17, (ANALOG_MEASURER, "out"), (0, "analog-measurement")),
        pipe(18, (0, "analog-trigger"), (ANALOG_TRIGGER, "settings-in")),
        pipe(19, (ANALOG_TRIGGER, "results-out"), (0, "analog-triggered")),
        pipe(20, (0, "digital-export"), (DIGITAL_EXPORTER, "in")),
        pipe(21, (DIGITAL_EXPORTER, "out"), (0, "digital-exported")),
        api(1, DIGITAL_STORE, DIGITAL_RENDERER),
        api(2, DIGITAL_STORE, DIGITAL_MEASURER),
        api(3, ANALOG_STORE, ANALOG_RENDERER),
        api(4, ANALOG_STORE, ANALOG_MEASURER),
        api(5, DIGITAL_STORE, DIGITAL_EXPORTER),
    ]
    return actions


def sample_time(sample, rate):
    """The graph time of a sample of a capture at an integer rate in Hz; a capture's sample zero is at the epoch."""
    milliseconds, remainder = divmod(sample * 1000, rate)
    return {"unixTimeMilliseconds": milliseconds, "fractionalMilliseconds": remainder / rate}


def sample_at(time, rate):
    return round((time["unixTimeMilliseconds"] + time["fractionalMilliseconds"]) * rate / 1000)


def node_state(doc, node):
    """The node's state in a state message of the session, or None."""
    contents = doc.get("contents", {})
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents.get("meta", {}).get("sessionId") != SESSION:
        return None
    return contents["graphState"]["graph"]["nodes"].get(str(node))


def capture_state(doc):
    """The capture interface node's state in a state message of the session, or None."""
    return node_state(doc, CAPTURE)


def state_where(predicate):
    def match(doc):
        state = capture_state(doc)
        return state is not None and predicate(state)
    return match


def output_on(port_name, record_id):
    def match(doc):
        contents = doc.get("contents", {})
        return contents.get("meta", {}).get("portName") == port_name and contents.get("id") == record_id
    return match


def any_output_on(port_name):
    return lambda doc: doc.get("contents", {}).get("meta", {}).get("portName") == port_name


class CaptureTest(unittest.IsolatedAsyncioTestCase):

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(HostProcess.start)
        self.client = await Client.connect(self.host.url)

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        await self.client.discard()
        self.assertEqual(code, 0, self.host.describe())

    async def route(self, action):
        await self.client.actions(SESSION, [route(CAPTURE, action)])

    async def test_captures_a_simulated_instrument_and_renders_and_measures_the_capture(self):
        client = self.client
        await client.init(SESSION)
        built = await client.actions(SESSION, capture_graph())
        # Before any settings the triggers' states hold the default records the documentation shows.
        defaults = readme_exchange("Triggers", fence="json trigger-defaults")
        self.assertEqual(len(defaults), 2, "the documentation shows no default records of the triggers")
        for node, shown in zip((DIGITAL_TRIGGER, ANALOG_TRIGGER), defaults):
            held = node_state(built.doc, node)
            self.assertIsNone(shown_members_match(shown, held), held)
        await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])

        # Without hardware the simulated instruments are listed once the first scan is over.
        listed = await client.wait_for(state_where(lambda state: any(
            device["deviceId"] == SIMULATED for device in state["connectedDevices"])), timeout=30)
        device = next(device for device in capture_state(listed.doc)["connectedDevices"]
                      if device["deviceId"] == SIMULATED)
        self.assertEqual(device["deviceType"], "Vantix8")
        self.assertFalse(device["capabilities"]["isPhysicalDevice"])

        # Channel 0 alone, both sides, its analog side switched off and on again; the other channels are switched off
        # to keep the stream small.
        wanted = [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}]
        for channel in device["settings"]["enabledChannels"]:
            if channel not in wanted:
                await self.route({"type": "Tervan::Graph::DeviceAdapterActions::EnableChannel",
                                  "deviceId": SIMULATED, "channel": channel, "enabled": False})
        await self.route({"type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": SIMULATED,
                          "channel": wanted[0], "enabled": True})
        for enabled in (False, True):
            await self.route({"type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": SIMULATED,
                              "channel": wanted[1], "enabled": enabled})
        configured = await client.wait_for(state_where(lambda state: any(
            device["deviceId"] == SIMULATED and
            sorted(device["settings"]["enabledChannels"], key=str) == sorted(wanted, key=str)
            for device in state["connectedDevices"])))
        device = next(device for device in capture_state(configured.doc)["connectedDevices"]
                      if device["deviceId"] == SIMULATED)

        # The slowest rate that samples both sides, among the options for those channels.
        mixed = [option for option in device["capabilities"]["sampleRateOptions"]
                 if "digital" in option and "analog" in option]
        self.assertTrue(mixed, device)
        rate = min(mixed, key=lambda option: (option["digital"], option["analog"]))
        await self.route({"type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED,
                          "digital": rate["digital"], "analog": rate["analog"]})
        await client.wait_for(state_where(lambda state: any(
            device["deviceId"] == SIMULATED and device["settings"]["sampleRate"] == rate and
            sorted(device["settings"]["enabledChannels"], key=str) == sorted(wanted, key=str)
            for device in state["connectedDevices"])))

        # The digital trigger is armed before the capture: a rising edge on channel 0.
        await client.push(SESSION, "digital-trigger", 0, {
            "type": DIGITAL_TRIGGER_SETTINGS, "id": 5, "enabled": True,
            "trigger": {"triggerType": "Edge", "edgeChannel": 0, "edgeType": "Rising",
                        "bitStatesRequiredDuringEdge": {}}})

        await self.route({"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED})
        await client.wait_for(state_where(lambda state: state.get("capturingDevice") == SIMULATED))
        await asyncio.sleep(1.0)
        after_start = len(client.messages)
        await self.route({"type": "Tervan::Graph::StopCapture"})
        stopped = await client.wait_for(lambda doc: state_where(lambda state: "capturingDevice" not in state)(doc) and
                                        any(m.doc is doc for m in client.messages[after_start:]))
        self.assertEqual(capture_state(stopped.doc)["error"], "NoError")

        # The digital trigger found its edge in the stream.
        digital_trigger = await client.wait_for(any_output_on("digital-triggered"), timeout=30)
        self.assertEqual(digital_trigger.doc["contents"]["type"], "Tervan::Graph::DigitalTriggerResultData")
        self.assertEqual(digital_trigger.doc["contents"]["id"], 5)
        # The analog trigger's state takes up the rate of the stream it searches; the digital trigger's keeps rate 0.
        searched = await client.wait_for(lambda doc: (node_state(doc, ANALOG_TRIGGER) or {}).get(
            "samplingConfiguration", {}).get("sampleRate") == rate["analog"])
        self.assertEqual(node_state(searched.doc, DIGITAL_TRIGGER)["samplingConfiguration"]["sampleRate"], 0.0)
        self.assertEqual(node_state(searched.doc, ANALOG_TRIGGER)["valueConfiguration"],
                         {"multiplier": 0.0, "offset": 0.0})

        # Around the edge the trigger found, a digital picture of one sample per pixel and an export of the samples;
        # the analog picture shows the first 100 samples.
        digital_rate, analog_rate = int(rate["digital"]), int(rate["analog"])
        edge = sample_at(digital_trigger.doc["contents"]["triggerTime"], digital_rate)
        self.assertGreater(edge, 0)
        lead = min(edge, 50)
        await client.push(SESSION, "digital-render", 0, {
            "type": RENDER_REQUEST, "id": 101, "widthPx": 100, "leftEdgeTime": sample_time(edge - lead, digital_rate),
            "secondsPerPx": 1.0 / digital_rate})
        await client.push(SESSION, "analog-render", 0, {
            "type": RENDER_REQUEST, "id": 102, "widthPx": 100, "leftEdgeTime": sample_time(0, analog_rate),
            "secondsPerPx": 1.0 / analog_rate})
        # Simulated levels last at most 32,768 samples: the export holds the level that follows the edge whole.
        export_begin = max(edge - 1000, 0)
        await client.push(SESSION, "digital-export", 0, {
            "type": EXPORT_REQUEST, "id": 105, "interval": {"begin": sample_time(export_begin, digital_rate),
                                                           "end": sample_time(edge + 40000, digital_rate)}})
        # The digital level is measured just after the edge.
        await client.push(SESSION, "digital-measure", 0, {
            "type": MEASURE_REQUEST, "id": 103, "cursorTime": sample_time(edge + 1, digital_rate),
            "valueSignificanceThreshold": 0.0})
        # The analog value is measured at sample 50.
        await client.push(SESSION, "analog-measure", 0, {
            "type": MEASURE_REQUEST, "id": 104, "cursorTime": sample_time(50, analog_rate),
            "valueSignificanceThreshold": 0.0})

        analog_picture = (await client.wait_for(output_on("analog-picture", 102))).doc["contents"]
        self.assertEqual(analog_picture["type"], "Tervan::Graph::AnalogRenderData")
        # One sample per pixel: a polyline through the samples.
        self.assertTrue(analog_picture["lineStrip"], analog_picture)

        exported = (await client.wait_for(output_on("digital-exported", 105), timeout=30)).doc["contents"]
        self.assertEqual(exported["status"], "Complete", exported)
        self.assertEqual(exported["numberOfSamples"], edge + 40000 - export_begin)
        self.assertEqual(exported["data"]["initialBitState"], "Low")
        transitions = exported["data"]["transitions"]
        # The edge is one of the export's transitions (counted from its first sample), and the next one ends the level.
        self.assertIn(edge - export_begin, transitions)
        following = next(t for t in transitions if t > edge - export_begin)

        digital_picture = (await client.wait_for(output_on("digital-picture", 101))).doc["contents"]
        self.assertEqual(digital_picture["type"], "Tervan::Graph::DigitalRenderData")
        # The rising edge sits at pixel 50 (or earlier, for an edge that early in the capture); the high level that
        # follows fills the rest of the picture unless it is shorter (levels last 2 samples or more).
        primitives = digital_picture["digitalPrimitives"]
        expected = [{"widthPx": lead, "type": "AlwaysLow"}] * (lead > 0) + [
            {"widthPx": 1, "type": "OneOrMoreTransitions"}]
        if following - (edge - export_begin) >= 100 - lead:
            self.assertEqual(primitives, expected + [{"widthPx": 99 - lead, "type": "AlwaysHigh"}])
        else:
            self.assertEqual(primitives[:len(expected) + 1], expected + [
                {"widthPx": following - (edge - export_begin) - 1, "type": "AlwaysHigh"}])

        digital_measurement = (await client.wait_for(output_on("digital-measurement", 103))).doc["contents"]
        # The measurer and the exporter read the same store: the high level's width and the cycle's period agree.
        self.assertAlmostEqual(digital_measurement["width"]["width"]["value"],
                               (following - (edge - export_begin)) / digital_rate, delta=0.5 / digital_rate)
        cycle_end = [t for t in transitions if t > following][:1]
        if cycle_end:
            self.assertAlmostEqual(digital_measurement["period"]["period"]["value"],
                                   (cycle_end[0] - (edge - export_begin)) / digital_rate, delta=0.5 / digital_rate)
        analog_measurement = (await client.wait_for(output_on("analog-measurement", 104))).doc["contents"]
        # The simulated analog input is a full-scale sine: the measurer finds its cycle around the cursor.
        low = analog_measurement["minValue"]["value"]["value"]
        high = analog_measurement["maxValue"]["value"]["value"]
        self.assertLess(low, analog_measurement["cursorValue"]["value"], analog_measurement)
        self.assertLess(analog_measurement["cursorValue"]["value"], high, analog_measurement)
        # The measurer finds the period in whole samples, so it may be off by a sample or two.
        self.assertAlmostEqual(analog_rate / analog_measurement["period"]["frequency"]["value"], SINE_PERIOD_SAMPLES,
                               delta=2.0)

        # Armed after the capture with the record the documentation shows, its threshold moved to the midline, the
        # analog trigger searches the samples it kept for a crossing upwards; it answers in the form shown there.
        (documented,) = readme_exchange("Triggers", fence="json analog-trigger")
        self.assertEqual(documented["type"], ANALOG_TRIGGER_SETTINGS)
        midline = int(low + high) // 2
        await client.push(SESSION, "analog-trigger", 0, {**documented, "threshold": midline})
        analog_trigger = (await client.wait_for(output_on("analog-triggered", documented["id"]),
                                                timeout=30)).doc["contents"]
        self.assertEqual(analog_trigger["type"], "Tervan::Graph::AnalogTriggerResultData")
        self.assertEqual(sorted(name for name in analog_trigger if name != "meta"), ["id", "triggerTime", "type"])
        # The graph's state takes the node's up a moment after the node: asked again until it shows the settings.
        armed = [{**documented, "threshold": midline}]
        deadline = asyncio.get_running_loop().time() + 30
        while True:
            shown = [node["analogTriggerSettings"] for node in (await client.actions(SESSION, []))
                     .doc["contents"]["graphState"]["graph"]["nodes"].values() if "analogTriggerSettings" in node]
            if shown == armed or asyncio.get_running_loop().time() > deadline:
                break
            await asyncio.sleep(0.05)
        self.assertEqual(shown, armed)


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    unittest.main()
