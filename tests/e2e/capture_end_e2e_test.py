#!/usr/bin/env python3
"""End-to-end tests of how a capture ends in its stores: a graph Stop in the middle of a capture still brings the
capture's end to every store once the graph starts again, in either order of the capture interface node's and the
disaggregator's ids, with nothing the instrument sent thrown away; and with the calibration filter in the analog
chain, the README's rate change (capture, clear, SetSampleRate, capture) stores the second capture at its own rate, and
a calibration set that would place samples before the capture is refused.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import sys
import unittest

from store_e2e_test import DISCARD, START, at_ms, graph_nodes, rate_text, stop_and_wait_until_stored
from velocore_client import SLOWDOWN, add_node, pipe, route
from velocore_e2e_test import ERROR_LINE, HostTestCase, is_state_of, milliseconds, nodes_of_doc, stores_hold_capture

SESSION = 71
STOP = {"type": "Tervan::Graph::GraphActions::Stop"}
# The simulated Vantix Pro 16, whose defaults (16 digital channels at 25 MHz, 16 analog at 12.5 MHz) keep the
# disaggregator busy, so that a stop finds a backlog; and the simulated Vantix 8.
PRO_16 = "1000001"
VANTIX_8 = "1000003"
DIGITAL_CREATOR, DIGITAL_STORE, ANALOG_CREATOR, ANALOG_STORE, FILTER = 10, 11, 20, 21, 15
STORES = (DIGITAL_STORE, ANALOG_STORE)
SHUTDOWN_LINE = "ShutdownExecution discarding extra data"
SETTINGS_REFUSAL = "DisaggregatorNode requires DisaggregatorSettingsData before any other data"


def capture_graph(capture, disaggregator, calibration_filter=False):
    """The README's capture chain for digital channel 0 and analog channel 0, the capture interface node and the
    disaggregator under the given ids; with `calibration_filter`, the analog channel passes the calibration filter."""
    actions = [
        add_node(capture, "UsbInterfaceNode"),
        add_node(disaggregator, "DisaggregatorNode"),
        add_node(DIGITAL_CREATOR, "DigitalCreatorNode"),
        add_node(DIGITAL_STORE, "DigitalStore"),
        add_node(ANALOG_CREATOR, "AnalogCreatorNode"),
        add_node(ANALOG_STORE, "AnalogStore"),
        pipe(1, (capture, "out"), (disaggregator, "in")),
        pipe(2, (disaggregator, "digital-out", 0), (DIGITAL_CREATOR, "in")),
        pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")),
        pipe(5, (ANALOG_CREATOR, "out"), (ANALOG_STORE, "in")),
    ]
    if calibration_filter:
        actions += [add_node(FILTER, "AnalogCalibrationFilter"),
                    pipe(4, (disaggregator, "analog-out", 0), (FILTER, "in")),
                    pipe(6, (FILTER, "out"), (ANALOG_CREATOR, "in"))]
    else:
        actions.append(pipe(4, (disaggregator, "analog-out", 0), (ANALOG_CREATOR, "in")))
    return actions


def store_end(doc, session, store):
    """Where the store's data ends in a state of the session, in milliseconds; None in other messages."""
    if not is_state_of(session)(doc):
        return None
    interval = nodes_of_doc(doc).get(str(store), {}).get("dataInterval")
    return milliseconds(interval["end"]) if interval else None


class CaptureEndTestCase(HostTestCase):
    async def start_graph(self, actions, capture, device):
        self.client = await self.connect()
        await self.client.init(SESSION)
        await self.client.actions(SESSION, actions + [START])
        await self.client.wait_for(lambda doc: any(
            entry.get("deviceId") == device for entry in doc["contents"].get("graphState", {}).get(
                "graph", {}).get("nodes", {}).get(str(capture), {}).get("connectedDevices", [])), timeout=30)

    async def start_capture(self, capture, device):
        await self.client.actions(SESSION, [route(capture, {"type": "Tervan::Graph::StartCapture",
                                                            "deviceId": device})])

    async def wait_for_data(self, past=0.0):
        """Until every store's data reaches past `past` ms."""
        await self.client.wait_for(lambda doc: all((store_end(doc, SESSION, store) or 0.0) > past
                                                   for store in STORES), timeout=60 * SLOWDOWN)


class GraphStopTest(CaptureEndTestCase):
    """A graph Stop while the capture runs ends the capture. What the instrument sent before it, still on its way
    through the graph, is stored once the graph starts again, and the capture's end comes behind it: every store shows
    the capture's number then, also when the disaggregator was stopped before the capture interface node."""

    async def stop_in_the_middle(self, capture, disaggregator):
        await self.start_graph(capture_graph(capture, disaggregator), capture, PRO_16)
        for round_number in range(1, 4):
            await self.start_capture(capture, PRO_16)
            await self.wait_for_data(past=0.0 if round_number == 1 else self.ends[DIGITAL_STORE])
            await self.client.actions(SESSION, [STOP])
            # The capture ended with the graph.
            await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and (lambda device: device.get(
                "captureNumber") == round_number and "capturingDevice" not in device)(
                    nodes_of_doc(doc).get(str(capture), {"capturingDevice": None})), timeout=30 * SLOWDOWN)
            await self.client.actions(SESSION, [START])
            held = nodes_of_doc((await self.client.wait_for(
                lambda doc: stores_hold_capture(doc, SESSION, round_number), timeout=120 * SLOWDOWN)).doc)
            self.ends = {store: milliseconds(held[str(store)]["dataInterval"]["end"]) for store in STORES}
            # Both channels of the capture were stored to its last transfer: their ends lie within one transfer of
            # each other (a Pro 16 transfer holds about 0.4 ms of its default stream).
            self.assertLess(abs(self.ends[DIGITAL_STORE] - self.ends[ANALOG_STORE]), 2.0, held)
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines("DisaggregatorNodeInternals " + SHUTDOWN_LINE), [])
        self.assertEqual([line for line in self.host.lines() if SETTINGS_REFUSAL in line], [])

    async def test_a_capture_stopped_by_the_graph_reaches_every_store_when_the_capture_node_stops_first(self):
        await self.stop_in_the_middle(capture=1, disaggregator=2)

    async def test_a_capture_stopped_by_the_graph_reaches_every_store_when_the_disaggregator_stops_first(self):
        await self.stop_in_the_middle(capture=3, disaggregator=2)


class FilterRateChangeTest(CaptureEndTestCase):
    """The README's rate change with the calibration filter in the analog chain: capture, clear each store at its last
    sample, SetSampleRate to another analog rate, capture again, all in one run of the graph. The filter takes the
    second capture's configuration: the analog store keeps it at its own rate, and both stores span the same time. A
    capture at a rate the calibration has no set for is refused by the filter with one line, and none of its samples
    is stored at the previous rate."""

    CAPTURE, DISAGGREGATOR = 1, 2

    @staticmethod
    def calibration(rates, impulse_length=16, group_delay=4):
        """A calibration whose sets pass the samples as they come, at each rate of `rates`."""
        section = {"b0": 1.0, "b1": 0.0, "b2": 0.0, "a1": 0.0, "a2": 0.0}
        return {"deviceId": "4F2A", "fullScaleVoltageRanges": [{"minimumVoltage": -10.0, "maximumVoltage": 10.0}],
                "calibrationSets": {"%f" % rate: [{"df1SosCoefficients": [section] * 5, "groupDelay": group_delay,
                                                   "impulseLength": impulse_length}] for rate in rates}}

    async def capture(self, past):
        await self.start_capture(self.CAPTURE, VANTIX_8)
        await asyncio.sleep(0.5)
        await self.wait_for_data(past)
        stored = await stop_and_wait_until_stored(self.client, SESSION, self.CAPTURE, timeout=90 * SLOWDOWN)
        return {store: stored[str(store)] for store in STORES}

    async def clear(self, held):
        await self.client.actions(SESSION, [route(store, {
            "type": DISCARD, "discardOlderThan": at_ms(milliseconds(held[store]["dataInterval"]["end"]) -
                                                       1000.0 / held[store]["samplingConfiguration"]["sampleRate"])})
            for store in STORES])

    async def set_rate(self, digital, analog):
        await self.client.actions(SESSION, [route(self.CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": VANTIX_8,
            "digital": digital, "analog": analog})])

    async def test_a_capture_at_another_rate_is_stored_at_its_own_rate_through_the_filter(self):
        await self.start_graph(capture_graph(self.CAPTURE, self.DISAGGREGATOR, calibration_filter=True), self.CAPTURE,
                               VANTIX_8)
        device = graph_nodes(await self.client.actions(SESSION, []))[str(self.CAPTURE)]
        options = next(entry for entry in device["connectedDevices"] if entry["deviceId"] == VANTIX_8)[
            "capabilities"]["sampleRateOptions"]
        digital_for = {}
        for option in options:
            if "digital" in option and "analog" in option:
                digital_for.setdefault(option["analog"], option["digital"])
        self.assertGreaterEqual(len(digital_for), 3, options)
        first, second, unknown = sorted(digital_for)[:3]
        await self.client.actions(SESSION, [route(FILTER, {
            "type": "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration",
            "calibration": self.calibration([first, second])})])

        await self.set_rate(digital_for[first], first)
        held = await self.capture(past=0.0)
        self.assertEqual(held[ANALOG_STORE]["samplingConfiguration"]["sampleRate"], first)
        await self.clear(held)
        await self.set_rate(digital_for[second], second)
        begins = {store: milliseconds(held[store]["dataInterval"]["end"]) for store in STORES}
        after = await self.capture(past=max(begins.values()) + 100)
        self.assertEqual(after[ANALOG_STORE]["samplingConfiguration"]["sampleRate"], second)
        self.assertEqual(after[DIGITAL_STORE]["samplingConfiguration"]["sampleRate"], digital_for[second])
        spans = {store: milliseconds(after[store]["dataInterval"]["end"]) - begins[store] for store in STORES}
        # Both channels of the capture span its time: at the first rate the analog store's would be twice as long.
        self.assertGreater(spans[DIGITAL_STORE], 100, after)
        self.assertLess(abs(spans[ANALOG_STORE] - spans[DIGITAL_STORE]), 5.0, (spans, after))

        # A rate without a set: the filter refuses the capture with one line; the analog store keeps what it held
        # and stores nothing at the previous rate, and the capture's end still reaches it.
        await self.clear(after)
        await self.set_rate(digital_for[unknown], unknown)
        analog_end = milliseconds(after[ANALOG_STORE]["dataInterval"]["end"])
        refused = await self.capture(past=0.0)
        self.assertEqual(milliseconds(refused[ANALOG_STORE]["dataInterval"]["end"]), analog_end, refused)
        self.assertEqual(refused[ANALOG_STORE]["samplingConfiguration"]["sampleRate"], second)
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])
        self.assertEqual([line for line in self.host.lines() if "threw an exception" in line], [])
        lines = self.host.lines("AnalogCalibrationFilter node %d refuses " % FILTER)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("refuses capture 3 (Capture of device 1000003) at %s samples/s: The provided sample rate does "
                      "not match the sample rates in our calibration data. None of its samples on this channel pass: "
                      "it is not stored whole" % rate_text(unknown), lines[0])
        self.assertEqual([line for line in self.host.lines() if "expect only one SamplingConfigurationData" in line],
                         [])


class RefusedCalibrationTest(CaptureEndTestCase):
    """Calibration sets whose group delay is negative or longer than their impulse length are refused, each with a line
    that names the set and its group delay, and the filter keeps the calibration it held: a capture into new stores
    then has no analog sample before the capture, and its analog samples begin the held set's impulse length less its
    group delay into it."""

    CAPTURE, DISAGGREGATOR = 1, 2

    async def test_a_group_delay_the_filter_cannot_use_is_refused_and_the_held_calibration_stays(self):
        await self.start_graph(capture_graph(self.CAPTURE, self.DISAGGREGATOR, calibration_filter=True), self.CAPTURE,
                               VANTIX_8)
        device = graph_nodes(await self.client.actions(SESSION, []))[str(self.CAPTURE)]
        options = next(entry for entry in device["connectedDevices"] if entry["deviceId"] == VANTIX_8)[
            "capabilities"]["sampleRateOptions"]
        option = next(option for option in options if "digital" in option and "analog" in option)
        rate = option["analog"]
        key = "%f" % rate
        held = FilterRateChangeTest.calibration([rate], impulse_length=16, group_delay=4)
        await self.client.actions(SESSION, [route(FILTER, {
            "type": "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration", "calibration": held})])

        # The reason is escaped on the line as client text is: its quotes read \".
        for impulse_length, group_delay, line in (
                (4, 8, 'The calibration data has a groupDelay of 8, longer than the impulseLength of 4, in set 0 of '
                       '\\"%s\\": its filtered samples would begin before the capture' % key),
                (0, 3, 'The calibration data has a groupDelay of 3, longer than the impulseLength of 0, in set 0 of '
                       '\\"%s\\": its filtered samples would begin before the capture' % key),
                (16, -4, 'The calibration data has a negative groupDelay of -4 in set 0 of \\"%s\\": a filter\'s '
                         'output cannot come before its input' % key)):
            request = await self.client.send_actions(SESSION, [route(FILTER, {
                "type": "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration",
                "calibration": FilterRateChangeTest.calibration([rate], impulse_length, group_delay)})])
            await self.expect_refused(self.client, request, line)
        shown = graph_nodes(await self.client.actions(SESSION, []))[str(FILTER)]["calibration"]["calibrationSets"]
        self.assertEqual([(entry["impulseLength"], entry["groupDelay"]) for entry in shown[key]], [(16, 4)], shown)

        await self.client.actions(SESSION, [route(self.CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": VANTIX_8,
            "digital": option["digital"], "analog": rate})])
        await self.start_capture(self.CAPTURE, VANTIX_8)
        await asyncio.sleep(0.3)
        await self.wait_for_data()
        stored = await stop_and_wait_until_stored(self.client, SESSION, self.CAPTURE, timeout=90 * SLOWDOWN)
        # The capture begins at the epoch; the analog samples 12 periods into it, as the held set places them.
        self.assertEqual(milliseconds(stored[str(DIGITAL_STORE)]["dataInterval"]["begin"]), 0.0, stored)
        self.assertAlmostEqual(milliseconds(stored[str(ANALOG_STORE)]["dataInterval"]["begin"]), 12 * 1000.0 / rate,
                               delta=1e-9, msg=stored[str(ANALOG_STORE)])
        await self.settle_output(self.client)
        self.assertEqual([line for line in self.host.lines() if "threw an exception" in line], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
