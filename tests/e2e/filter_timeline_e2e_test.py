#!/usr/bin/env python3
"""End-to-end tests of the analog and digital channels of every capture on one time line, with the calibration filter
on analog channel 0 of the simulated Vantix 8: captures one after another into the same stores, plainly, with a clear
of every store before each, with a rate change (clear, SetSampleRate) before the third, and with a new calibration at
the same rate between two captures. After each capture, the analog store's samples of it lie at the time its digital
samples begin plus the filter's delay ((impulse length - group delay) analog periods), and both stores end together.

Where the analog samples lie is read from the samples themselves: each capture of the simulated instrument brings the
same analog wave from its start, and a calibration whose sections pass the samples as they come keeps it. So every
capture's analog samples, from the filter's delay on, are those of a capture into new stores in a session of its own
(whose first analog sample lies the delay after the epoch), and the samples before them, back to where the digital
samples begin, hold the first of them.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import struct
import sys
import unittest

from store_e2e_test import DISCARD, START, at_ms, graph_nodes, stop_and_wait_until_stored
from velocore_client import SLOWDOWN, add_node, port, pipe, route
from velocore_e2e_test import ERROR_LINE, HostTestCase, is_state_of, milliseconds, nodes_of_doc

VANTIX_8 = "1000003"
CAPTURE, DISAGGREGATOR, FILTER = 1, 2, 15
DIGITAL_CREATOR, DIGITAL_STORE, ANALOG_CREATOR, ANALOG_STORE, ANALOG_EXPORTER = 10, 11, 20, 21, 22
STORES = (DIGITAL_STORE, ANALOG_STORE)
EXPORT_REQUEST = "Tervan::Graph::ExportRequestData"
EXPORT_RESULT = "Tervan::Graph::ExportResultData"
SET_CALIBRATION = "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration"
# Analog samples compared per capture, and how far apart (in analog periods) a capture's samples are looked for.
COMPARED = 240
SEARCHED = 150


def filter_graph(more=(), digital_exporters=()):
    """Digital channel 0 into a store; analog channel 0 through the calibration filter into a store, which lends its
    samples to an exporter of the graph's "export" input; then `more` (a test's own nodes and pipes), and for each
    (exporter, store) of `digital_exporters` a digital exporter lent that store, on "export" and "exported" index 1, 2,
    ... in turn (pipes 80 and up)."""
    exports = 1 + len(digital_exporters)
    actions = [
        add_node(CAPTURE, "UsbInterfaceNode"),
        add_node(DISAGGREGATOR, "DisaggregatorNode"),
        add_node(DIGITAL_CREATOR, "DigitalCreatorNode"),
        add_node(DIGITAL_STORE, "DigitalStore"),
        add_node(FILTER, "AnalogCalibrationFilter"),
        add_node(ANALOG_CREATOR, "AnalogCreatorNode"),
        add_node(ANALOG_STORE, "AnalogStore"),
        add_node(ANALOG_EXPORTER, "AnalogExporterNode"),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"export": port(EXPORT_REQUEST, exports)},
         "outputPorts": {"exported": port(EXPORT_RESULT, exports)}},
        pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")),
        pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
        pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")),
        pipe(4, (DISAGGREGATOR, "analog-out", 0), (FILTER, "in")),
        pipe(5, (FILTER, "out"), (ANALOG_CREATOR, "in")),
        pipe(6, (ANALOG_CREATOR, "out"), (ANALOG_STORE, "in")),
        pipe(7, (0, "export"), (ANALOG_EXPORTER, "in")),
        pipe(8, (ANALOG_EXPORTER, "out"), (0, "exported")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": ANALOG_STORE, "toNodeId": ANALOG_EXPORTER, "toApiIndex": 0}},
        *more,
    ]
    for index, (exporter, store) in enumerate(digital_exporters, 1):
        actions += [
            add_node(exporter, "DigitalExporterNode"),
            pipe(78 + 2 * index, (0, "export", index), (exporter, "in")),
            pipe(79 + 2 * index, (exporter, "out"), (0, "exported", index)),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1 + index,
             "connection": {"fromNodeId": store, "toNodeId": exporter, "toApiIndex": 0}}]
    return actions


def calibration(rates, impulse_length, group_delay):
    """A calibration whose sets pass the samples as they come, at each rate of `rates`."""
    section = {"b0": 1.0, "b1": 0.0, "b2": 0.0, "a1": 0.0, "a2": 0.0}
    return {"deviceId": "4F2A", "fullScaleVoltageRanges": [{"minimumVoltage": -10.0, "maximumVoltage": 10.0}],
            "calibrationSets": {"%f" % rate: [{"df1SosCoefficients": [section] * 5, "groupDelay": group_delay,
                                               "impulseLength": impulse_length}] for rate in rates}}


class Session:
    """One session's capture graph, driven as a client does; `more` and `digital_exporters` as filter_graph takes
    them."""

    def __init__(self, test, client, session, more=(), digital_exporters=()):
        self.test = test
        self.client = client
        self.session = session
        self.requests = 100 * session
        self.more = more
        self.digital_exporters = digital_exporters

    async def start(self):
        await self.client.init(self.session)
        await self.client.actions(self.session, filter_graph(self.more, self.digital_exporters))
        await self.client.actions(self.session, [route(ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        await self.client.wait_for(lambda doc: is_state_of(self.session)(doc) and any(
            entry.get("deviceId") == VANTIX_8
            for entry in nodes_of_doc(doc).get(str(CAPTURE), {}).get("connectedDevices", [])), timeout=30)
        device = graph_nodes(await self.client.actions(self.session, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": VANTIX_8, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 25000000.0, "analog": 2500000.0}}})]))[str(CAPTURE)]
        entry = next(entry for entry in device["connectedDevices"] if entry["deviceId"] == VANTIX_8)
        self.digital_for = {}
        for option in entry["capabilities"]["sampleRateOptions"]:
            if "digital" in option and "analog" in option:
                self.digital_for.setdefault(option["analog"], option["digital"])

    async def set_rate(self, analog):
        await self.client.actions(self.session, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": VANTIX_8,
            "digital": self.digital_for[analog], "analog": analog})])

    async def set_calibration(self, impulse_length, group_delay):
        await self.client.actions(self.session, [route(FILTER, {
            "type": SET_CALIBRATION, "calibration": calibration(self.digital_for, impulse_length, group_delay)})])

    async def capture(self, past):
        """A capture of at least 0.3 s, and until the digital store's data reaches 50 ms past `past` ms; the stores'
        states once they hold all of it."""
        await self.client.actions(self.session, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                                 "deviceId": VANTIX_8})])
        await asyncio.sleep(0.3)
        await self.client.wait_for(lambda doc: is_state_of(self.session)(doc) and milliseconds(
            nodes_of_doc(doc).get(str(DIGITAL_STORE), {}).get("dataInterval", {}).get(
                "end", {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0})) > past + 50,
            timeout=60 * SLOWDOWN)
        stored = await stop_and_wait_until_stored(self.client, self.session, CAPTURE, timeout=90 * SLOWDOWN)
        return {store: stored[str(store)] for store in STORES}

    async def clear(self, held):
        """Every store cleared at its last sample."""
        await self.client.actions(self.session, [route(store, {
            "type": DISCARD, "discardOlderThan": at_ms(milliseconds(held[store]["dataInterval"]["end"]) -
                                                       1000.0 / held[store]["samplingConfiguration"]["sampleRate"])})
            for store in STORES])

    async def export(self, index, begin, end, path=None):
        """The answer to an export of the samples from `begin` to `end` ms by the exporter on "export" `index` (0 the
        analog store's, then the digital exporters in turn), which writes them to `path` when given."""
        self.requests += 1
        request = {"type": EXPORT_REQUEST, "id": self.requests, "interval": {"begin": at_ms(begin), "end": at_ms(end)}}
        if path is not None:
            request["destinationPath"] = path
        await self.client.push(self.session, "export", index, request)
        result = (await self.client.wait_for(
            lambda doc: doc["contents"].get("type") == EXPORT_RESULT and
            doc["contents"].get("id") == self.requests and doc["contents"]["meta"]["sessionId"] == self.session,
            timeout=30 * SLOWDOWN)).doc["contents"]
        if result["status"] != "Complete":
            # The result says only that it failed; the host's line for the export says why.
            await self.test.settle_output(self.client)
            self.test.fail("export %d of %s: status %s, the host's lines for it: %s\nthe result: %s" % (
                self.requests, request["interval"], result["status"],
                self.test.host.lines("Export %d " % self.requests), result))
        return result

    async def analog_samples(self, begin, count, rate):
        """`count` analog samples from the one at `begin` ms."""
        result = await self.export(0, begin, begin + count * 1000.0 / rate)
        self.test.assertEqual(result["samplingConfiguration"]["sampleRate"], rate, result)
        samples = result["data"]["analogSamples"]
        self.test.assertEqual(len(samples), count, (begin, rate))
        return samples

    async def analog_file(self, begin, count, rate, path):
        """`count` analog samples from the one at `begin` ms, exported to the file `path` (unlike analog_samples, as many
        as a capture holds), as float values."""
        result = await self.export(0, begin, begin + count * 1000.0 / rate, path)
        self.test.assertEqual((result["samplingConfiguration"]["sampleRate"], result["numberOfSamples"]),
                              (rate, count), (begin, result))
        with open(path, "rb") as exported:
            data = exported.read()
        return list(struct.unpack("<%df" % (len(data) // 4), data))

    async def digital_file(self, index, begin, end, path):
        """The export of the digital exporter on "export" `index` from `begin` to `end` ms to the file `path`: (the
        level before the first transition, the transitions' sample numbers counted from the export's first sample, the
        number of samples exported)."""
        result = await self.export(index, begin, end, path)
        with open(path, "rb") as exported:
            data = exported.read()
        return (result["data"]["initialBitState"], list(struct.unpack("<%dQ" % (len(data) // 8), data)),
                result["numberOfSamples"])


class FilterTimeLineTest(HostTestCase):
    """The channels of every capture on one time line through the calibration filter (see the module's text)."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.client = await self.connect()
        self.sessions = 80
        self.references = {}

    async def new_session(self):
        self.sessions += 1
        session = Session(self, self.client, self.sessions)
        await session.start()
        return session

    async def reference(self, rate, impulse_length, group_delay):
        """The analog samples of a capture into new stores, from its first on, at the rate and calibration given:
        what every capture brings from the filter's delay on."""
        key = (rate, impulse_length, group_delay)
        if key not in self.references:
            session = await self.new_session()
            await session.set_rate(rate)
            await session.set_calibration(impulse_length, group_delay)
            held = await session.capture(0.0)
            first = (impulse_length - group_delay) * 1000.0 / rate
            self.assertAlmostEqual(milliseconds(held[ANALOG_STORE]["dataInterval"]["begin"]), first, delta=1e-9)
            self.references[key] = await session.analog_samples(first, COMPARED + 2 * SEARCHED, rate)
            await self.client.reply(await self.client.send_delete(session.session))
        return self.references[key]

    async def run_captures(self, steps):
        """Captures into the stores of one session, each after what its step asks for: ("clear",), ("rate", analog),
        ("calibration", impulse length, group delay). Returns, per capture, how far its analog samples lie from where
        they belong, in analog periods (0 where they lie there; None where they were not found), how far the stores
        end apart, in microseconds, and whether that is within one analog period."""
        session = await self.new_session()
        rate, impulse_length, group_delay = 1250000.0, 16, 4
        await session.set_rate(rate)
        await session.set_calibration(impulse_length, group_delay)
        held = None
        found = []
        for step in steps:
            cleared = False
            for change in step:
                if change[0] == "clear":
                    await session.clear(held)
                    cleared = True
                elif change[0] == "rate":
                    rate = change[1]
                    await session.set_rate(rate)
                else:
                    impulse_length, group_delay = change[1], change[2]
                    await session.set_calibration(impulse_length, group_delay)
            # Where the capture starts: where the digital samples end.
            start = milliseconds(held[DIGITAL_STORE]["dataInterval"]["end"]) if held else 0.0
            held = await session.capture(start)
            self.assertEqual(held[ANALOG_STORE]["samplingConfiguration"]["sampleRate"], rate, held)
            period = 1000.0 / rate
            delay = (impulse_length - group_delay) * period
            reference = await self.reference(rate, impulse_length, group_delay)
            samples = await session.analog_samples(start + delay - SEARCHED * period, COMPARED + 2 * SEARCHED, rate) \
                if start > 0 and not cleared else None
            if samples is None:
                # Nothing visible lies before the capture's samples: from the filter's delay on only.
                samples = [None] * SEARCHED + await session.analog_samples(start + delay, COMPARED + SEARCHED, rate)
            shift = next((offset for offset in sorted(range(-SEARCHED, SEARCHED + 1), key=abs)
                          if all(samples[SEARCHED + offset + i] == reference[i] for i in range(COMPARED)
                                 if samples[SEARCHED + offset + i] is not None)), None)
            if shift == 0 and start > 0 and not cleared and impulse_length > group_delay:
                # Between where the capture starts and its first analog sample: that sample, held.
                filled = await session.analog_samples(start, impulse_length - group_delay, rate)
                self.assertEqual(filled, [reference[0]] * (impulse_length - group_delay), (step, held))
            apart = milliseconds(held[ANALOG_STORE]["dataInterval"]["end"]) - milliseconds(
                held[DIGITAL_STORE]["dataInterval"]["end"])
            found.append({"shift": shift, "ends apart (us)": round(apart * 1000.0, 3),
                          "together": abs(apart) <= period * (1 + 1e-9)})
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])
        self.assertEqual([line for line in self.host.lines() if "refuses" in line or "threw an exception" in line], [])
        return found

    def expect_on_time(self, found):
        self.assertEqual([(each["shift"], each["together"]) for each in found], [(0, True)] * len(found), found)

    async def test_plain_captures(self):
        self.expect_on_time(await self.run_captures([(), (), (), ()]))

    async def test_captures_each_after_a_clear(self):
        self.expect_on_time(await self.run_captures([(), (("clear",),), (("clear",),), (("clear",),)]))

    async def test_a_rate_change_before_the_third_capture(self):
        faster = 2500000.0
        self.expect_on_time(await self.run_captures([(), (), (("clear",), ("rate", faster)), ()]))

    async def test_a_new_calibration_at_the_same_rate(self):
        # Neither the capture after the new calibration nor one after a clear loses its analog samples.
        self.expect_on_time(await self.run_captures([(), (("calibration", 32, 8),), (("clear",),), ()]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
