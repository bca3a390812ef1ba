#!/usr/bin/env python3
"""End-to-end tests of the stores across captures and files: a second capture into the stores of the first, a rate
change after the stores are cleared, and store files that cannot be read or written, whose lines on the host's output
say why.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER naming the built programs; one test
class per run.
"""

import asyncio
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from exporter_e2e_test import STORE_FILE_WRITER
from velocore_client import HOST_PROGRAM, LIBRARY, HostProcess, add_node, answers, pipe, port, route
from velocore_e2e_test import (DOCS, ERROR_LINE, HostTestCase, in_folder, is_state_of, milliseconds, nodes,
                               nodes_of_doc, readme_exchange, readme_text, run_readme_exchange, stores_hold_capture)

SESSION = 68
START = {"type": "Tervan::Graph::GraphActions::Start"}
# The simulated Vantix 8.
SIMULATED = "1000003"
CAPTURE, DISAGGREGATOR = 1, 2
DIGITAL_CREATOR, DIGITAL_STORE = 10, 11
ANALOG_CREATOR, ANALOG_STORE, ANALOG_EXPORTER = 20, 21, 22
TRIGGER, DIGITAL_EXPORTER = 30, 31
EXPORT_REQUEST = "Tervan::Graph::ExportRequestData"
EXPORT_RESULT = "Tervan::Graph::ExportResultData"
TRIGGER_SETTINGS = "Tervan::Graph::DigitalTriggerSettingsData"
TRIGGER_RESULT = "Tervan::Graph::DigitalTriggerResultData"
RESTORE = "Tervan::Graph::NodeActions::StartDeserialization"
SPILL = "Tervan::Graph::NodeActions::StartSerialization"
TO_EXECUTING = "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing"


def capture_graph(trigger=False):
    """Digital and analog channel 0 of the instrument, each into a store; the analog store lends its samples to an
    exporter that answers with the values. With `trigger`, a digital trigger reads the digital store's "out" (settings
    from the graph's input "trigger", results to its output "triggered"), and the digital store lends its samples to an
    exporter of the graph's "export" index 1."""
    exports = 2 if trigger else 1
    inputs = {"export": port(EXPORT_REQUEST, exports)}
    outputs = {"exported": port(EXPORT_RESULT, exports)}
    if trigger:
        inputs["trigger"] = port(TRIGGER_SETTINGS)
        outputs["triggered"] = port(TRIGGER_RESULT)
    return [
        add_node(CAPTURE, "UsbInterfaceNode"),
        add_node(DISAGGREGATOR, "DisaggregatorNode"),
        add_node(DIGITAL_CREATOR, "DigitalCreatorNode"),
        add_node(DIGITAL_STORE, "DigitalStore"),
        add_node(ANALOG_CREATOR, "AnalogCreatorNode"),
        add_node(ANALOG_STORE, "AnalogStore"),
        add_node(ANALOG_EXPORTER, "AnalogExporterNode"),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": inputs, "outputPorts": outputs},
        pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")),
        pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
        pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")),
        pipe(4, (DISAGGREGATOR, "analog-out", 0), (ANALOG_CREATOR, "in")),
        pipe(5, (ANALOG_CREATOR, "out"), (ANALOG_STORE, "in")),
        pipe(6, (0, "export"), (ANALOG_EXPORTER, "in")),
        pipe(7, (ANALOG_EXPORTER, "out"), (0, "exported")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": ANALOG_STORE, "toNodeId": ANALOG_EXPORTER, "toApiIndex": 0}},
    ] + ([
        add_node(TRIGGER, "DigitalTriggerNode"),
        add_node(DIGITAL_EXPORTER, "DigitalExporterNode"),
        pipe(10, (DIGITAL_STORE, "out"), (TRIGGER, "in", 0)),
        pipe(11, (0, "trigger"), (TRIGGER, "settings")),
        pipe(12, (TRIGGER, "out"), (0, "triggered")),
        pipe(13, (0, "export", 1), (DIGITAL_EXPORTER, "in")),
        pipe(14, (DIGITAL_EXPORTER, "out"), (0, "exported", 1)),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 2,
         "connection": {"fromNodeId": DIGITAL_STORE, "toNodeId": DIGITAL_EXPORTER, "toApiIndex": 0}},
    ] if trigger else [])


def graph_nodes(message):
    return message.doc["contents"]["graphState"]["graph"]["nodes"]


async def stop_and_wait_until_stored(client, session, capture=CAPTURE, timeout=90):
    """Stops the capture and waits, as the README tells a client, until every store of the session shows the stopped
    capture's number (the StopCapture answer's "captureNumber") in "storedCaptureNumber"; the stores' states then."""
    answer = await client.actions(session, [route(capture, {"type": "Tervan::Graph::StopCapture"})])
    number = graph_nodes(answer)[str(capture)]["captureNumber"]
    return graph_nodes(await client.wait_for(lambda doc: stores_hold_capture(doc, session, number), timeout=timeout))


def digital_end(doc):
    """Where the digital store's data ends in a state of the session, in milliseconds; None in other messages."""
    if not is_state_of(SESSION)(doc):
        return None
    interval = nodes_of_doc(doc).get(str(DIGITAL_STORE), {}).get("dataInterval")
    return milliseconds(interval["end"]) if interval else None


def rate_text(rate):
    """A rate as the store's lines write it: the shortest decimal form, without ".0"."""
    return str(int(rate)) if rate == int(rate) else repr(rate)


class SecondCaptureTest(HostTestCase):
    """A second capture into the stores of the first: a store whose rate it keeps takes its samples after the ones it
    holds; a store whose rate it changes refuses it with one line and keeps its samples, their times and values."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.client = await self.connect()

    async def state(self):
        return graph_nodes(await self.client.actions(SESSION, []))

    async def device(self):
        return next(device for device in (await self.state())[str(CAPTURE)]["connectedDevices"]
                    if device["deviceId"] == SIMULATED)

    async def capture(self, seconds, held=0.0):
        """A capture of about `seconds`, and at least until a state shows the digital store's data end elsewhere than
        at `held` ms, where the samples it held before end (a busy machine delivers far fewer samples than the
        capture's wall time); the stores' states once they hold all of it."""
        sent = len(self.client.messages)
        await self.client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                            "deviceId": SIMULATED})])
        await asyncio.sleep(seconds)
        deadline = time.monotonic() + 60
        while not any(digital_end(message.doc) not in (None, held) for message in self.client.messages[sent:]):
            self.assertLess(time.monotonic(), deadline, "the capture stored nothing")
            await asyncio.sleep(0.02)
        stored = await stop_and_wait_until_stored(self.client, SESSION)
        return {store: stored[str(store)] for store in (DIGITAL_STORE, ANALOG_STORE)}

    async def export_values(self, request_id, end_sample, rate):
        """The analog values of samples 0 to `end_sample`, and the rate the answer gives."""
        milliseconds, remainder = divmod(end_sample * 1000, int(rate))
        await self.client.push(SESSION, "export", 0, {
            "type": EXPORT_REQUEST, "id": request_id,
            "interval": {"begin": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                         "end": {"unixTimeMilliseconds": milliseconds,
                                 "fractionalMilliseconds": remainder / int(rate)}}})
        result = (await self.client.wait_for(lambda doc: doc["contents"].get("type") == EXPORT_RESULT and
                                             doc["contents"].get("id") == request_id, timeout=30)).doc["contents"]
        self.assertEqual(result["status"], "Complete", result)
        return result["data"]["analogSamples"], result["samplingConfiguration"]

    def refusals(self, store):
        return self.host.lines("%s store node %d refuses a sampling configuration of " %
                               ("Analog" if store == ANALOG_STORE else "Digital", store))

    async def test_a_capture_at_another_rate_leaves_the_samples_held_as_they_were(self):
        client = self.client
        await client.init(SESSION)
        await client.actions(SESSION, capture_graph())
        await client.actions(SESSION, [route(ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        await client.wait_for(lambda doc: doc["contents"].get("type") == "Tervan::Graph::GraphStateData" and any(
            device.get("deviceId") == SIMULATED for device in doc["contents"].get("graphState", {}).get(
                "graph", {}).get("nodes", {}).get(str(CAPTURE), {}).get("connectedDevices", [])), timeout=30)
        await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": SIMULATED, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 50000000.0, "analog": 2500000.0}}})])

        # The fastest digital rate offered with two analog rates: the second capture keeps the digital rate and
        # changes the analog one. At that rate the instrument's first transfer is large, so that a capture stopped as
        # soon as it starts sends none.
        options = (await self.device())["capabilities"]["sampleRateOptions"]
        analog_by_digital = {}
        for option in options:
            if "digital" in option and "analog" in option:
                analog_by_digital.setdefault(option["digital"], set()).add(option["analog"])
        digital = max(rate for rate, analog in analog_by_digital.items() if len(analog) >= 2)
        second, first = sorted(analog_by_digital[digital])[:2]
        await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED,
            "digital": digital, "analog": first})])
        self.assertEqual((await self.device())["settings"]["sampleRate"], {"digital": digital, "analog": first})

        held = await self.capture(0.5)
        analog_interval = held[ANALOG_STORE]["dataInterval"]
        digital_interval = held[DIGITAL_STORE]["dataInterval"]
        self.assertGreater(analog_interval["end"]["unixTimeMilliseconds"], 0, held)
        self.assertEqual(held[ANALOG_STORE]["samplingConfiguration"]["sampleRate"], first)
        values, configuration = await self.export_values(1, 2000, first)
        self.assertEqual(len(values), 2000)
        self.assertEqual(configuration["sampleRate"], first)

        await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED,
            "digital": digital, "analog": second})])
        first_end = milliseconds(digital_interval["end"])
        second_sent = len(client.messages)
        # Stopped as soon as its first samples show: far shorter than the first capture, so that one that took the
        # first one's place would end before it.
        after = await self.capture(0, first_end)

        # The analog store refused the new rate with one line naming it, both rates and what to do, and holds what it
        # held: the same interval, rate, times and values.
        lines = self.refusals(ANALOG_STORE)
        self.assertEqual(len(lines), 1, self.host.describe())
        self.assertTrue(lines[0].startswith(
            "Analog store node %d refuses a sampling configuration of %s samples/s with sample zero at 0 ms: it would "
            "re-time the samples it holds, at %s samples/s with sample zero at 0 ms" %
            (ANALOG_STORE, rate_text(second), rate_text(first))),
            lines[0])
        self.assertIn("clear the store", lines[0])
        self.assertIn("or capture into another store", lines[0])
        self.assertEqual(after[ANALOG_STORE]["dataInterval"], analog_interval)
        self.assertEqual(after[ANALOG_STORE]["samplingConfiguration"], held[ANALOG_STORE]["samplingConfiguration"])
        self.assertEqual(await self.export_values(2, 2000, first), (values, configuration))

        # The digital store's rate did not change: the second capture follows the first in it, from its first samples
        # on (taking their place, it would show an end before the first capture's, then and at its end).
        self.assertEqual(self.refusals(DIGITAL_STORE), [])
        self.assertEqual(after[DIGITAL_STORE]["dataInterval"]["begin"], digital_interval["begin"])
        self.assertGreater(milliseconds(after[DIGITAL_STORE]["dataInterval"]["end"]), first_end, after)
        ends = [end for end in map(digital_end, (message.doc for message in client.messages[second_sent:]))
                if end is not None]
        self.assertGreaterEqual(min(ends), first_end, ends)

        # A capture started and stopped in one list sends its sampling configurations and few samples or none: every
        # state from then on shows what the stores hold.
        sent = len(client.messages)
        answer = await client.actions(SESSION, [
            route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED}),
            route(CAPTURE, {"type": "Tervan::Graph::StopCapture"})])
        number = graph_nodes(answer)[str(CAPTURE)]["captureNumber"]
        last = graph_nodes(await client.wait_for(lambda doc: stores_hold_capture(doc, SESSION, number), timeout=90))
        last = {store: last[str(store)] for store in (DIGITAL_STORE, ANALOG_STORE)}
        await asyncio.to_thread(self.host.wait_for_line, lambda line: len(self.refusals(ANALOG_STORE)) == 2, 30)
        self.assertEqual(last[ANALOG_STORE]["dataInterval"], analog_interval)
        shown = [message.doc["contents"]["graphState"]["graph"]["nodes"][str(DIGITAL_STORE)]["dataInterval"]
                 for message in client.messages[sent:] if "dataInterval" in message.doc["contents"].get(
                     "graphState", {}).get("graph", {}).get("nodes", {}).get(str(DIGITAL_STORE), {})]
        for interval in shown + [last[DIGITAL_STORE]["dataInterval"]]:
            self.assertEqual(interval["begin"], digital_interval["begin"])
            self.assertGreaterEqual(interval["end"]["unixTimeMilliseconds"],
                                    after[DIGITAL_STORE]["dataInterval"]["end"]["unixTimeMilliseconds"], shown)
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])


SECOND_DIGITAL_CREATOR, SECOND_DIGITAL_STORE = 12, 13
DISCARD = "Tervan::Graph::StoreActions::SetDiscardDataOlderThan"


def at_ms(value):
    """A graph time of `value` milliseconds."""
    whole = int(value // 1)
    return {"unixTimeMilliseconds": whole, "fractionalMilliseconds": value - whole}


def trigger_progress(doc, session):
    """The time in milliseconds up to which the trigger has taken channel 0's samples, as the session's state shows it;
    None in another message or before it has any."""
    if not is_state_of(session)(doc):
        return None
    entries = nodes_of_doc(doc).get(str(TRIGGER), {}).get("latestTimesProcessed", [])
    return next((milliseconds(entry) for entry in entries if (entry["name"], entry["index"]) == ("in", 0)), None)


class RateChangeTest(HostTestCase):
    """The README's way to change the rate of stores that hold a capture: spill them, clear each at its last sample,
    change the rate and capture again. The cleared stores show the empty interval where their samples ended, refuse a
    discard past it and export it as nothing; the next capture goes on in every store where its samples ended, at the
    new rate or the old one, so the channels of one capture stay at one time. A digital trigger on channel 0, which no
    client clears, goes on at the new rate too, and after a restart of the graph: it fires at the time the store gives
    the edge."""

    STORES = (DIGITAL_STORE, SECOND_DIGITAL_STORE, ANALOG_STORE)

    async def test_cleared_stores_go_on_together_at_a_new_rate(self):
        client = await self.connect()
        self.client = client
        await client.init(SESSION)
        await client.actions(SESSION, capture_graph(trigger=True) + [
            add_node(SECOND_DIGITAL_CREATOR, "DigitalCreatorNode"), add_node(SECOND_DIGITAL_STORE, "DigitalStore"),
            pipe(8, (DISAGGREGATOR, "digital-out", 2), (SECOND_DIGITAL_CREATOR, "in")),
            pipe(9, (SECOND_DIGITAL_CREATOR, "out"), (SECOND_DIGITAL_STORE, "in"))])
        await client.actions(SESSION, [route(ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        await self.wait_for_device()
        device = graph_nodes(await client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": SIMULATED, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Digital", "index": 2},
                                    {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 5000000.0, "analog": 2500000.0}}})]))[str(CAPTURE)]
        options = next(entry for entry in device["connectedDevices"] if entry["deviceId"] == SIMULATED)[
            "capabilities"]["sampleRateOptions"]
        # An analog rate offered with two digital rates: the second capture keeps the one and changes the other, on
        # the channel the trigger reads.
        digital_by_analog = {}
        for option in options:
            if "digital" in option and "analog" in option:
                digital_by_analog.setdefault(option["analog"], set()).add(option["digital"])
        analog = min((rate for rate, digital in digital_by_analog.items() if len(digital) >= 2),
                     key=lambda rate: sorted(digital_by_analog[rate])[1])
        first, second = sorted(digital_by_analog[analog])[:2]

        async def capture(digital, during=None):
            await client.actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED,
                "digital": digital, "analog": analog})])
            await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                           "deviceId": SIMULATED})])
            found = await during() if during else None
            await asyncio.sleep(0.5)
            return await stop_and_wait_until_stored(client, SESSION), found

        held, _ = await capture(first)
        ends = {store: milliseconds(held[str(store)]["dataInterval"]["end"]) for store in self.STORES}
        self.assertGreater(min(ends.values()), 100, held)
        # The stores of one capture end together.
        self.assertLess(max(ends.values()) - min(ends.values()), 1000.0 / analog, ends)

        # Spill, then clear each store at its last sample: it then shows the empty interval where its samples ended.
        with tempfile.TemporaryDirectory() as folder:
            await client.actions(SESSION, [route(store, {
                "type": SPILL, "path": os.path.join(folder, "%d.store" % store), "writeMode": "Overwrite"})
                for store in self.STORES])
            rates = {store: held[str(store)]["samplingConfiguration"]["sampleRate"] for store in self.STORES}
            await client.actions(SESSION, [route(store, {
                "type": DISCARD, "discardOlderThan": at_ms(ends[store] - 1000.0 / rates[store])})
                for store in self.STORES])

            def cleared(doc):
                if not stores_hold_capture(doc, SESSION, held[str(CAPTURE)]["captureNumber"]):
                    return False
                shown = nodes_of_doc(doc)
                return all(shown[str(store)]["dataInterval"]["begin"] == shown[str(store)]["dataInterval"]["end"] ==
                           held[str(store)]["dataInterval"]["end"] and shown[str(store)]["memoryBytes"] == 0
                           for store in self.STORES)
            shown = nodes_of_doc((await client.wait_for(cleared, timeout=30)).doc)
            self.assertEqual(sorted(os.listdir(folder)), sorted("%d.store" % store for store in self.STORES))

        # An export of the interval shown holds nothing and completes; a discard past its end is refused.
        result = await self.export(0, 1, shown[str(ANALOG_STORE)]["dataInterval"])
        self.assertEqual((result["status"], result["numberOfSamples"]), ("Complete", 0), result)
        request = await client.send_actions(SESSION, [route(ANALOG_STORE, {
            "type": DISCARD, "discardOlderThan": at_ms(ends[ANALOG_STORE] + 1.0)})])
        await self.expect_refused(client, request, "Provided SampleNumber is out of range for this Reader")

        # The next capture, at another digital rate: every store takes it and goes on where its samples ended. The
        # trigger, which held the first capture's last samples, drops them once the new rate reaches it; armed then,
        # it finds its edge in the second capture.
        async def arm_once_past(end, trigger_id):
            await client.wait_for(lambda doc: (trigger_progress(doc, SESSION) or 0) > end, timeout=60)
            return await self.arm(trigger_id)
        after, triggered = await capture(second, lambda: arm_once_past(ends[DIGITAL_STORE], 7))
        self.assertEqual(after[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"], second)
        self.assertEqual(after[str(ANALOG_STORE)]["samplingConfiguration"]["sampleRate"], analog)
        self.assertEqual(self.host.lines("Analog store node") + self.host.lines("Digital store node") +
                         self.host.lines("Digital trigger"), [])
        begins = {store: milliseconds(after[str(store)]["dataInterval"]["begin"]) for store in self.STORES}
        for store in self.STORES:
            self.assertAlmostEqual(begins[store], ends[store], delta=1e-6, msg=(store, begins, ends))
            self.assertGreater(milliseconds(after[str(store)]["dataInterval"]["end"]), ends[store] + 100, after)
        self.assertLess(max(begins.values()) - min(begins.values()), 1000.0 / analog, begins)
        await self.expect_rising_edge(2, triggered, second, after[str(DIGITAL_STORE)]["dataInterval"])

        # Its samples are where the state says: an export of its first 1000 analog samples.
        begin = after[str(ANALOG_STORE)]["dataInterval"]["begin"]
        result = await self.export(0, 3, {"begin": begin, "end": at_ms(milliseconds(begin) + 1000 * 1000.0 / analog)})
        self.assertEqual((result["status"], result["numberOfSamples"]), ("Complete", 1000), result)

        # A restart of the graph empties the trigger, which goes on where its samples ended as the stores do: restarted
        # once it has taken all the store passed on, and armed at once, it finds its edge in the next capture, at the
        # time the store gives it.
        stored_end = milliseconds(after[str(DIGITAL_STORE)]["dataInterval"]["end"])
        await client.wait_for(lambda doc: (trigger_progress(doc, SESSION) or 0) >= stored_end - 1e-6, timeout=60)
        await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Stop"}])
        await client.actions(SESSION, [START])
        await self.wait_for_device()
        after_restart, triggered = await capture(second, lambda: self.arm(8))
        await self.expect_rising_edge(4, triggered, second, after_restart[str(DIGITAL_STORE)]["dataInterval"],
                                      stored_end)
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [ERROR_LINE + "Provided SampleNumber is out of range for this "
                                                                    "Reader"])

    async def wait_for_device(self):
        await self.client.wait_for(lambda doc: any(
            device.get("deviceId") == SIMULATED for device in doc["contents"].get("graphState", {}).get(
                "graph", {}).get("nodes", {}).get(str(CAPTURE), {}).get("connectedDevices", [])), timeout=30)

    async def export(self, index, request_id, interval):
        """The answer to an export of the interval from the store of the graph's "export" index."""
        await self.client.push(SESSION, "export", index, {"type": EXPORT_REQUEST, "id": request_id,
                                                          "interval": interval})
        return (await self.client.wait_for(lambda doc: doc["contents"].get("type") == EXPORT_RESULT and
                                           doc["contents"].get("id") == request_id, timeout=30)).doc["contents"]

    async def arm(self, trigger_id):
        """Arms the trigger for a rising edge on channel 0; the time of the edge it finds, in milliseconds."""
        await self.client.push(SESSION, "trigger", 0, {
            "type": TRIGGER_SETTINGS, "id": trigger_id, "enabled": True,
            "trigger": {"triggerType": "Edge", "edgeChannel": 0, "edgeType": "Rising",
                        "bitStatesRequiredDuringEdge": {}}})
        result = await self.client.wait_for(lambda doc: doc["contents"].get("type") == TRIGGER_RESULT and
                                            doc["contents"].get("id") == trigger_id, timeout=60)
        return milliseconds(result.doc["contents"]["triggerTime"])

    async def expect_rising_edge(self, request_id, time, rate, interval, after=None):
        """The digital store shows a rising edge at exactly `time` (ms), within the data interval (and past `after`):
        the sample before it Low, the one at it High."""
        self.assertGreater(time, milliseconds(interval["begin"]), interval)
        self.assertLess(time, milliseconds(interval["end"]), interval)
        if after is not None:
            self.assertGreater(time, after)
        period = 1000.0 / rate
        result = await self.export(1, request_id, {"begin": at_ms(time - period), "end": at_ms(time + period)})
        self.assertEqual(result["status"], "Complete", result)
        self.assertEqual((result["data"]["initialBitState"], result["data"]["transitions"]), ("Low", [1]),
                         (time, result))


def readme_paragraph(start):
    """The documentation's paragraph that begins with `start`, its lines joined by spaces."""
    for path in DOCS:
        with open(path, encoding="utf-8") as page:
            text = page.read()
        begin = text.find("\n" + start) + 1
        if begin > 0:
            return " ".join(text[begin:text.index("\n\n", begin)].split("\n"))
    raise AssertionError("the documentation has no paragraph that begins with " + start)


async def store_state_where(test, client, session, store, predicate, what):
    """The store's state once it satisfies `predicate`: a store publishes what an action changed after the action's
    answer."""
    deadline = time.monotonic() + 30
    while True:
        state = nodes(await client.actions(session, []))[str(store)]
        if predicate(state):
            return state
        test.assertLess(time.monotonic(), deadline, "store %d never showed %s: %s" % (store, what, state))
        await asyncio.sleep(0.05)


def trigger_result(trigger_id):
    return lambda doc: doc["contents"].get("type") == TRIGGER_RESULT and doc["contents"].get("id") == trigger_id


def stored(blocks):
    """The README capture's blocks up to the answer to its StopCapture and the published states shown right after it,
    which tell that the stores hold the whole capture; then that answer, and those states."""
    stop = next(block["contents"]["id"] for block in blocks if block["type"] == "request" and any(
        action.get("action", {}).get("type") == "Tervan::Graph::StopCapture"
        for action in block["contents"].get("actions", [])))
    answer = next(index for index, block in enumerate(blocks)
                  if block["type"] == "response" and block["contents"].get("requestId") == stop)
    end = answer + 1
    while end < len(blocks) and blocks[end]["type"] == "response" and "requestId" not in blocks[end]["contents"]:
        end += 1
    return blocks[:end], blocks[answer], blocks[answer + 1:end]


def shown_nodes(block):
    return block["contents"].get("graphState", {}).get("graph", {}).get("nodes", {})


class ReadmeStoreTest(HostTestCase):
    """What the README says of a second capture into the same stores and of restoring from a file of several stores
    holds, and its examples work as shown."""

    async def test_the_readme_restore_and_second_capture(self):
        restore = readme_exchange("Restore", fence="json restore")
        self.assertGreaterEqual(len(restore), 7, "the documentation's restore is missing")
        # What tells a client that the stores hold the whole stopped capture: the StopCapture answer names the
        # capture, and a state published after it shows every store holding it, with the capture's rate. The answer
        # shows no store: on a busy machine the stores may not have taken the capture's rate when it is built. The
        # spills below are taken once the stores hold the capture.
        capture, stop_answer, shown_after = stored(readme_exchange("Capturing"))
        number = shown_nodes(stop_answer).get("1", {}).get("captureNumber")
        self.assertIsNotNone(number, "the README's StopCapture answer shows no captureNumber")
        self.assertEqual(list(shown_nodes(stop_answer)), ["1"], "the README's StopCapture answer shows a store")
        holding = [shown_nodes(block) for block in shown_after
                   if {store: shown.get("storedCaptureNumber") for store, shown in shown_nodes(block).items()} ==
                   {"11": number, "13": number, "21": number}]
        self.assertEqual(len(holding), 1, "the README shows no state in which its stores hold the stopped capture")
        for store in ("11", "13", "21"):
            self.assertIn("sampleRate", holding[0][store].get("samplingConfiguration", {}), store)
        with tempfile.TemporaryDirectory() as folder:
            client = await self.connect()
            await client.init(2)
            await run_readme_exchange(self, client, capture, folder)
            held = nodes(await client.actions(2, []))

            # Armed again between captures, the README's trigger searches on in what its node kept of the capture
            # before, from the edge it found: it answers at once, with a later edge of that capture.
            self.assertIn("can fire at once on the previous capture's data", readme_text("Triggers"))
            arming = next(block["contents"] for block in capture if block["contents"]["type"] == TRIGGER_SETTINGS)
            found = next(contents for contents in client.contents(trigger_result(arming["id"])))
            await client.send({**arming, "id": arming["id"] + 1})
            again = (await client.wait_for(trigger_result(arming["id"] + 1))).doc["contents"]
            self.assertLess(milliseconds(found["triggerTime"]), milliseconds(again["triggerTime"]))
            self.assertLess(milliseconds(again["triggerTime"]), milliseconds(held["13"]["dataInterval"]["end"]))

            # The spills, the length of the file after each, and the restore of the second part.
            path = os.path.join(folder, "digital.store")
            lengths = [0]
            await client.init(4)
            for block in restore:
                contents = in_folder(block["contents"], folder)
                for action in contents.get("actions", []):
                    if action.get("action", {}).get("type") == RESTORE:
                        self.assertEqual(action["action"]["path"], path)
                        self.assertEqual(len(lengths), 3, "the restore comes after both spills")
                        action["action"]["readInterval"] = {"begin": lengths[1], "end": lengths[2]}
                await run_readme_exchange(self, client, [{**block, "contents": contents}])
                if block["type"] == "response" and contents.get("requestId") in (25, 26):
                    lengths.append(os.path.getsize(path))
            await store_state_where(self, client, 4, 13, lambda state: (
                state["dataInterval"] == held["13"]["dataInterval"] and
                state["samplingConfiguration"] == held["13"]["samplingConfiguration"]), "what store 13 held")

            # Without a read interval only the first part is read; a store without its input is Invalid, and so
            # refuses the Start, yet restores all the same.
            await client.init(5)
            await client.actions(5, [add_node(11, "DigitalStore")])
            await client.send_actions(5, [START])
            refusal = readme_paragraph("Channel 0's part was")
            await asyncio.to_thread(self.host.wait_for_line, "Start refused: node 11 is Invalid")
            refused = ERROR_LINE + TO_EXECUTING
            self.assertIn("`%s`" % refused, refusal)
            await asyncio.to_thread(self.host.wait_for_line, refused)
            await client.actions(5, [route(11, {"type": RESTORE, "path": path})])
            await store_state_where(self, client, 5, 11, lambda state: (
                state["dataInterval"] == held["11"]["dataInterval"] and
                (state["serializationStatus"] or {}).get("mode") == "DeserializationComplete"), "what store 11 held")

            # A second capture at another rate: the line the README quotes, and the stores as they were.
            second = readme_paragraph("Another `StartCapture` in the session")
            quoted = re.search(
                r"after a `SetSampleRate` to digital (\d+) MHz, analog (\d+) kHz, for example: `([^`]*)`", second)
            self.assertIsNotNone(quoted, second)
            await client.actions(2, [route(CAPTURE, {
                "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": SIMULATED,
                "digital": int(quoted.group(1)) * 1e6, "analog": int(quoted.group(2)) * 1e3})])
            await client.actions(2, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED})])
            await asyncio.to_thread(self.host.wait_for_line, quoted.group(3))
            after = await stop_and_wait_until_stored(client, 2)
            for store in ("11", "13", "21"):
                self.assertEqual(after[store]["dataInterval"], held[store]["dataInterval"], store)
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [refused])

    async def test_a_restore_after_a_start_capture_in_one_list(self):
        """A restore sent in the list that starts a capture, into a store of the capture: whichever the store takes
        first wins. The restore, answered, and the store keeps the file's rate; or the capture's sampling
        configuration, and then the list gets no reply, the line the README quotes gives the cause, and the capture
        started before the restore runs on. Tried in a fresh session each time until the capture has won once."""
        readme = readme_text("Restore")
        quoted = re.search(r'Such a refusal gets no reply, as any failed restore \(below\): the line `Restore of store '
                           r'file "<path>" failed: ([^`]*)` gives the cause', readme)
        self.assertIsNotNone(quoted, "the README does not say what a restore that a capture came before prints")
        self.assertIn("so a `StartCapture` sent in the same list before it runs on", readme)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "digital.store")
            subprocess.run([STORE_FILE_WRITER, path, "1000000", "0", "0", "1000"] + ["5"] * 41, check=True)
            client = await self.connect()
            for attempt in range(8):
                session = SESSION + attempt
                await client.init(session)
                await client.actions(session, capture_graph())
                await client.actions(session, [START])
                await client.wait_for(lambda doc: is_state_of(session)(doc) and any(
                    device.get("deviceId") == SIMULATED
                    for device in nodes_of_doc(doc)[str(CAPTURE)].get("connectedDevices", [])), timeout=30)
                request = await client.send_actions(session, [
                    route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": SIMULATED}),
                    route(DIGITAL_STORE, {"type": RESTORE, "path": path})])
                # The answer to a later list comes after whatever the server sent for the earlier one.
                state = nodes(await client.actions(session, []))
                answered = any(answers(request)(message.doc) for message in client.messages)
                self.assertEqual(state[str(CAPTURE)].get("capturingDevice"), SIMULATED)
                if answered:
                    await store_state_where(self, client, session, DIGITAL_STORE, lambda state: (
                        state["samplingConfiguration"]["sampleRate"] == 1000000.0), "the file's rate")
                else:
                    await asyncio.to_thread(self.host.wait_for_line,
                                            'Restore of store file "%s" failed: %s [ ' % (path, quoted.group(1)))
                await stop_and_wait_until_stored(client, session)
                await client.reply(await client.send_delete(session))
                if not answered:
                    break


def failure_line(operation, path, cause):
    """The store's line about a failed restore or spill: the path, the error, then in parentheses its cause."""
    return re.compile(r"%s of store file \"%s\" failed: .*\(.*%s\) \[ " % (operation, re.escape(path),
                                                                          re.escape(cause)))


class StoreFileCauseTest(HostTestCase):
    """Store files that cannot be restored, and spill destinations that cannot be written: each refusal's line names
    its cause."""

    DIGITAL, ANALOG = 1, 2

    async def status_becomes(self, client, store, status):
        await store_state_where(self, client, SESSION, store, lambda state: state["serializationStatus"] == status,
                                "the status %s" % status)

    async def refuse(self, client, store, action, operation, path, cause):
        # A spill that works first, whose status the failure then clears.
        await client.actions(SESSION, [route(store, {"type": SPILL, "path": self.spilled, "writeMode": "Overwrite"})])
        await self.status_becomes(client, store, {"mode": "SerializationComplete", "percentComplete": 100.0})
        before = len(self.host.lines(ERROR_LINE))
        request = await client.send_actions(SESSION, [route(store, action)])
        line = await asyncio.to_thread(self.host.wait_for_line,
                                       lambda text: failure_line(operation, path, cause).match(text) is not None)
        self.assertIn(cause, line)
        await self.settle_output(client)
        self.assertEqual(len(self.host.lines(ERROR_LINE)), before + 1)
        # As the README says: no reply, and the status reads null.
        self.assertFalse(any(answers(request)(message.doc) for message in client.messages))
        await self.status_becomes(client, store, None)

    async def test_each_bad_file_and_destination_is_named_with_its_cause(self):
        self.assertTrue(STORE_FILE_WRITER, "VELOCORE_STORE_FILE_WRITER must name the store file writer")
        folder = tempfile.mkdtemp(prefix="velocore-store-files-")
        self.addCleanup(shutil.rmtree, folder, True)

        def write(name, data):
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(data)
            return path

        readme = readme_text("Restore")
        self.assertIn("A spill or a restore that fails gets no reply.", readme)
        self.assertIn('The store\'s `"serializationStatus"` then reads `null`, whatever it read before.', readme)
        # The README's example of the cause a restore of the other kind ends with.
        other_kind = re.search(r"the cause in its line ends with the kind the file holds: `\(…; ([^`]*)\)`", readme)
        self.assertIsNotNone(other_kind, "the README does not say what a restore of the other kind's line ends with")
        self.spilled = os.path.join(folder, "spilled.store")
        good = os.path.join(folder, "digital.store")
        subprocess.run([STORE_FILE_WRITER, good, "1000000", "0", "0", "1000"] + ["5"] * 41, check=True)
        with open(good, "rb") as file:
            content = file.read()
        cut = write("cut.store", content[:-9])
        digital_export = write("d0.u64", struct.pack("<4Q", 100, 250, 1000, 5000))
        analog_export = write("a0.f32", struct.pack("<4f", -1449.0, -1400.0, 12.0, 2047.0))
        os.mkdir(os.path.join(folder, "directory"))

        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, [add_node(self.DIGITAL, "DigitalStore"), add_node(self.ANALOG, "AnalogStore")])

        def length_given(data):
            """What the first four bytes of a file that is not a store file give as the length of a block."""
            return struct.unpack("<I", data[:4])[0]

        text = b"a text\n"
        restores = [
            (self.DIGITAL, os.path.join(folder, "none.store"), "open: No such file or directory"),
            (self.DIGITAL, os.path.join(folder, "missing", "x.store"), "open: No such file or directory"),
            (self.DIGITAL, "", "no path given"),
            (self.DIGITAL, os.path.join(folder, "directory"), "not a regular file but a directory"),
            (self.DIGITAL, "/dev/full", "not a regular file but a character device"),
            (self.DIGITAL, write("empty.store", b""), "no block at byte 0: the file ends at byte 0"),
            (self.DIGITAL, cut, "the block at byte 0 gives a length of %d bytes: the file ends at byte %d" %
             (len(content) - 4, len(content) - 9)),
            (self.DIGITAL, write("notes.txt", text),
             "the block at byte 0 gives a length of %d bytes: the file ends at byte 7" % length_given(text)),
            (self.DIGITAL, digital_export, "the block at byte 0 gives a length of 100 bytes: the file ends at byte 32"),
            (self.ANALOG, analog_export, "the block at byte 0 gives a length of %d bytes: the file ends at byte 16" %
             length_given(struct.pack("<f", -1449.0))),
            (self.ANALOG, good, other_kind.group(1)),
        ]
        for store, path, cause in restores:
            with self.subTest(path=path):
                await self.refuse(client, store, {"type": RESTORE, "path": path}, "Restore", path, cause)

        spills = [
            (os.path.join(folder, "directory"), "not a regular file but a directory"),
            (os.path.join(folder, "missing", "x.store"), "create: No such file or directory"),
            ("/dev/full", "not a regular file but a character device"),
            ("", "no path given"),
        ]
        for path, cause in spills:
            with self.subTest(path=path):
                await self.refuse(client, self.DIGITAL, {"type": SPILL, "path": path, "writeMode": "Overwrite"},
                                  "Serialization", path, cause)


def limit_file_size():
    """In the host's process before it starts: files of at most 256 KiB, and a write past that fails rather than
    ending the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))


class FileSizeLimitTest(HostTestCase):
    """A spill that outgrows the host's file-size limit names the system's reason, and leaves nothing behind."""

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(HostProcess.start, preexec_fn=limit_file_size)
        self.clients = []

    async def test_a_spill_past_the_file_size_limit_names_its_cause(self):
        folder = tempfile.mkdtemp(prefix="velocore-store-limit-")
        self.addCleanup(shutil.rmtree, folder, True)
        # About a mebibyte of transitions, written by this process, which has no limit.
        source = os.path.join(folder, "large.store")
        subprocess.run([STORE_FILE_WRITER, source, "1000000", "0", "0", "100000", "3x1000000"], check=True)
        self.assertGreater(os.path.getsize(source), 512 * 1024)
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, [add_node(1, "DigitalStore")])
        await client.actions(SESSION, [route(1, {"type": RESTORE, "path": source})])
        target = os.path.join(folder, "spill.store")
        await client.send_actions(SESSION, [route(1, {"type": SPILL, "path": target, "writeMode": "Overwrite"})])
        await asyncio.to_thread(self.host.wait_for_line, lambda text: failure_line(
            "Serialization", target, "write: File too large").match(text) is not None)
        self.assertEqual(sorted(os.listdir(folder)), ["large.store"])


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY or not STORE_FILE_WRITER:
        sys.exit("VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER must name the built programs")
    unittest.main()
