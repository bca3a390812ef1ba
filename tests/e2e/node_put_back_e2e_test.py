#!/usr/bin/env python3
"""End-to-end tests of nodes put back during or between captures, with the calibration filter graph of
capture_timeline_e2e_test.py on the simulated Vantix 8: a store removed during a capture and added back behind the
creator that held its output; the filter and a creator removed during a capture, a capture run without them, and the
node added back; a capture started with no pipe on the capture interface node's output, the disaggregator added while
the graph is stopped; a capture interface node put in the place of another; and a filter put in during a capture, in
the order the pages give (its calibration before the Start) and given its calibration only after it took the stream up.

Each node put back takes the stream up at the capture's own place: what a capture lost is named by a line that names
it, the capture interface node shows "error": "OtherError" for it, the stores show its number at once, end together, and
the capture after it lies at one time on every channel. No store or node drops samples for lack of their capture's
record.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import re
import sys
import unittest

from capture_edits_e2e_test import SESSION, CaptureEditTestCase, capture_node, store_ends
from capture_timeline_e2e_test import (FILTER_DELAY, GROUP_DELAY, IMPULSE_LENGTH, MORE_MS, PERIOD_MS, RATE, START,
                                       CaptureTimeLineTestCase, lacks_line, remove_node, remove_pipe, set_calibration)
from filter_timeline_e2e_test import (ANALOG_CREATOR, ANALOG_EXPORTER, ANALOG_STORE, CAPTURE, COMPARED, DIGITAL_CREATOR, DIGITAL_STORE,
                                      DISAGGREGATOR, FILTER, SET_CALIBRATION, Session, calibration)
from velocore_client import SLOWDOWN, add_node, pipe, route
from velocore_e2e_test import is_state_of, milliseconds, nodes_of_doc, readme_exchange

STOP = {"type": "Tervan::Graph::GraphActions::Stop"}
SET_CHANNEL = "Tervan::Graph::AnalogCalibrationFilterActions::SetChannel"
# Another session, whose first capture gives the analog wave every capture brings.
REFERENCE_SESSION = 90
# The lines no node writes when every hand-over keeps the capture's record ahead of its samples.
NO_RECORD = (" drops samples", " drops the transfers")


def store_states(doc, stores):
    return {store: nodes_of_doc(doc)[str(store)] for store in stores}


class PutBackTestCase(CaptureTimeLineTestCase):
    """The filter graph in session SESSION at RATE, its filter calibrated at every rate (impulse length 16, group delay
    4), with no capture yet: a store put back during the first capture lies with the others from the epoch on, as they
    do. The wave every capture brings comes from the first capture of another session."""

    # More of the session's graph: keyword arguments of Session.
    GRAPH = {}

    async def asyncSetUp(self):
        await CaptureEditTestCase.asyncSetUp(self)
        try:
            self.client = await self.connect()
            reference = Session(self, self.client, REFERENCE_SESSION)
            await reference.start()
            await reference.set_rate(RATE)
            await reference.set_calibration(IMPULSE_LENGTH, GROUP_DELAY)
            held = await reference.capture(0.0)
            first = FILTER_DELAY * PERIOD_MS
            self.assertAlmostEqual(milliseconds(held[ANALOG_STORE]["dataInterval"]["begin"]), first, delta=1e-9)
            self.wave = await reference.analog_samples(first, COMPARED, RATE)
            await self.keep_reference(reference, held)
            await self.client.reply(await self.client.send_delete(REFERENCE_SESSION))
            self.session = Session(self, self.client, SESSION, **self.GRAPH)
            await self.session.start()
            await self.session.set_rate(RATE)
            await self.session.set_calibration(IMPULSE_LENGTH, GROUP_DELAY)
        except BaseException:
            await asyncio.to_thread(self.host.stop)
            raise

    async def keep_reference(self, reference, held):
        """Takes what the test needs of the other session's capture (the stores' states `held`) before it goes."""

    async def no_line_without_record(self):
        await self.settle_output(self.client)
        self.assertEqual([line for line in self.host.lines() if any(text in line for text in NO_RECORD)], [],
                         self.host.describe())


class StorePutBackTest(PutBackTestCase):
    """A store removed during a capture and added back, once the capture has stopped, behind the creator that held its
    output."""

    async def put_back(self, kind, store, creator, pipe_id, lent):
        """Removes store `store` (of `kind`, "Analog" or "Digital") during capture 1 and adds it back behind `creator`
        with pipe `pipe_id`, lent again to the analog exporter when `lent`."""
        await self.start_capture()
        await self.wait_for_data(past=20.0)
        await self.client.actions(SESSION, [remove_pipe(pipe_id), remove_node(store)])
        fed = ANALOG_STORE if store == DIGITAL_STORE else DIGITAL_STORE
        edited = store_ends(await self.state(), (fed,))[fed]
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and store_ends(doc, (fed,))[fed] >
                                   edited + MORE_MS, timeout=60 * SLOWDOWN)
        self.assertEqual((await self.stop_capture())["captureNumber"], 1)
        await self.client.actions(SESSION, [add_node(store, kind + "Store")])
        lend = [{"type": "Tervan::Graph::GraphActions::DisconnectApi", "id": 1},
                {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
                 "connection": {"fromNodeId": ANALOG_STORE, "toNodeId": ANALOG_EXPORTER, "toApiIndex": 0}}]
        await self.client.actions(SESSION, [pipe(pipe_id, (creator, "out"), (store, "in"))] + (lend if lent else []) +
                                  [START])
        held = nodes_of_doc(await self.wait_until_stored(1, among=(store,)))
        self.assertEqual(held[str(store)]["samplingConfiguration"]["sampleRate"],
                         RATE if store == ANALOG_STORE else self.session.digital_for[RATE])
        # What the creator held takes capture 1 up where the store left it; the store lacks what came before.
        line = await self.line(lacks_line(kind, store, 1))
        self.assertGreater(int(lacks_line(kind, store, 1).search(line).group(1)), 0, line)
        self.assertNotIn("holds", line)
        await self.capture_error(1)
        self.assert_end_together(held)
        await self.no_line_without_record()
        await self.next_capture_on_time(2, held)

    async def test_the_analog_store_takes_the_capture_up_at_its_place_and_the_next_lies_with_the_digital_store(self):
        await self.put_back("Analog", ANALOG_STORE, ANALOG_CREATOR, 6, lent=True)

    async def test_the_digital_store_takes_the_capture_up_at_its_place_and_the_next_lies_with_the_analog_store(self):
        await self.put_back("Digital", DIGITAL_STORE, DIGITAL_CREATOR, 3, lent=False)


class ChainNodePutBackTest(PutBackTestCase):
    """A node of a channel's path removed during capture 2, capture 3 run without it, the node added back: the store
    behind it shows capture 3 at once, with the line that it lacks the whole of it and the capture filled up to its end
    in its "dataInterval", and capture 4 lies at one time on every channel."""

    async def run_without(self, remove, fed, put_back):
        """Capture 2 with the node removed during it, capture 3 without it, then the node put back; `fed` the store
        the node's removal leaves fed."""
        held = await self.clean_capture(1)
        past = {store: milliseconds(held[str(store)]["dataInterval"]["end"]) for store in self.STORES}
        await self.start_capture()
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
            store_ends(doc, self.STORES)[store] > past[store] + 20.0 for store in self.STORES), timeout=60 * SLOWDOWN)
        await remove()
        ended = {}
        for number in (2, 3):
            if number == 3:
                await self.start_capture()
            edited = store_ends(await self.state(), (fed,))[fed]
            await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and store_ends(doc, (fed,))[fed] >
                                       edited + MORE_MS, timeout=60 * SLOWDOWN)
            self.assertEqual((await self.stop_capture())["captureNumber"], number)
            stored = await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and nodes_of_doc(doc)[
                str(fed)].get("storedCaptureNumber") == number, timeout=90 * SLOWDOWN)
            ended[number] = store_ends(stored.doc, (fed,))[fed]
        await put_back()
        held = nodes_of_doc(await self.wait_until_stored(3))
        missed = ANALOG_STORE if fed == DIGITAL_STORE else DIGITAL_STORE
        kind = "Analog" if missed == ANALOG_STORE else "Digital"
        # It lacks the whole of capture 3, as long as the capture ran.
        line = await self.line(lacks_line(kind, missed, 3))
        lacking = int(lacks_line(kind, missed, 3).search(line).group(1))
        period = 1000.0 / held[str(missed)]["samplingConfiguration"]["sampleRate"]
        self.assertAlmostEqual(lacking * period, ended[3] - ended[2], delta=5.0, msg=line)
        await self.capture_error(3)
        # The store behind the node holds capture 2 up to its end, and nothing of capture 3, which its line says is
        # filled: as it shows capture 3, its interval ends where capture 3 does, with the other store's, and capture 4
        # lies with the other channels.
        end = milliseconds(held[str(missed)]["dataInterval"]["end"])
        self.assertLessEqual(abs(end - ended[3]), PERIOD_MS * (1 + 1e-9), (end, ended))
        await self.no_line_without_record()
        await self.next_capture_on_time(4, held, together_before=False)

    async def test_the_filter(self):
        async def remove():
            await self.client.actions(SESSION, [remove_pipe(4), remove_pipe(5), remove_node(FILTER)])

        async def put_back():
            await self.client.actions(SESSION, [add_node(FILTER, "AnalogCalibrationFilter")])
            await self.client.actions(SESSION, [set_calibration(FILTER, self.session.digital_for),
                                                pipe(4, (DISAGGREGATOR, "analog-out", 0), (FILTER, "in")),
                                                pipe(5, (FILTER, "out"), (ANALOG_CREATOR, "in")), START])

        await self.run_without(remove, DIGITAL_STORE, put_back)

    async def test_the_digital_creator(self):
        async def remove():
            await self.client.actions(SESSION, [remove_pipe(2), remove_pipe(3), remove_node(DIGITAL_CREATOR)])

        async def put_back():
            await self.client.actions(SESSION, [add_node(DIGITAL_CREATOR, "DigitalCreatorNode"),
                                                pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
                                                pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")), START])

        await self.run_without(remove, ANALOG_STORE, put_back)


NEW_DISAGGREGATOR = 3


class UnpipedCaptureTest(CaptureTimeLineTestCase):
    """A capture started while the capture interface node's "out" has no pipe, ended by a graph Stop, the disaggregator
    and its pipes added while the graph is stopped: "out", whose pipe went, holds the capture for the pipe added back,
    so that the stores store it whole."""

    async def test_the_stores_store_the_capture_held_for_the_pipe_and_the_next_lies_at_one_time(self):
        await self.client.actions(SESSION, [remove_pipe(1), remove_pipe(2), remove_pipe(4),
                                            remove_node(DISAGGREGATOR)])
        before = nodes_of_doc(await self.state())
        await self.start_capture()
        await asyncio.sleep(0.3)
        await self.client.actions(SESSION, [STOP])
        await self.client.actions(SESSION, [
            add_node(NEW_DISAGGREGATOR, "DisaggregatorNode"),
            pipe(1, (CAPTURE, "out"), (NEW_DISAGGREGATOR, "in")),
            pipe(2, (NEW_DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
            pipe(4, (NEW_DISAGGREGATOR, "analog-out", 0), (FILTER, "in")), START])
        held = nodes_of_doc(await self.wait_until_stored(2))
        await self.line(r'^Capture 2 of device [0-9]+ started with no pipe on "out" of the capture interface node '
                        r'%d: it is held for a pipe added back' % CAPTURE)
        self.assertEqual(self.host.lines(r"^DisaggregatorNode node %d gets the end of capture 2 " % NEW_DISAGGREGATOR),
                         [])
        # The stores hold it, together.
        for store in self.STORES:
            self.assertGreater(milliseconds(held[str(store)]["dataInterval"]["end"]),
                               milliseconds(before[str(store)]["dataInterval"]["end"]), store)
        self.assert_end_together(held)
        state = await self.state()
        self.assertEqual(capture_node(state, node=self.capture_id).get("error"), "NoError")
        await self.no_line_without_record()
        await self.next_capture_on_time(3, held)

    no_line_without_record = PutBackTestCase.no_line_without_record


NEW_CAPTURE = 3


class CaptureInterfacePutBackTest(CaptureTimeLineTestCase):
    """The capture interface node removed between captures and a new one put in its place: its captures are numbered
    on from the last one of the graph, stored and shown."""

    async def test_its_captures_are_stored_numbered_and_shown(self):
        await self.client.actions(SESSION, [remove_pipe(1), remove_node(CAPTURE)])
        await self.client.actions(SESSION, [add_node(NEW_CAPTURE, "UsbInterfaceNode"),
                                            pipe(1, (NEW_CAPTURE, "out"), (DISAGGREGATOR, "in")), START])
        self.capture_id = NEW_CAPTURE
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and any(
            device.get("deviceId") == "1000003"
            for device in nodes_of_doc(doc).get(str(NEW_CAPTURE), {}).get("connectedDevices", [])), timeout=30)
        # The settings and the rate of the one it replaces.
        await self.client.actions(SESSION, [
            route(NEW_CAPTURE, {"type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": "1000003", "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 25000000.0, "analog": 2500000.0}}}),
            route(NEW_CAPTURE, {"type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": "1000003",
                                "digital": self.session.digital_for[RATE], "analog": RATE})])
        held = nodes_of_doc(await self.state())
        for number in (2, 3):
            held = await self.next_capture_on_time(number, held)
        await self.settle_output(self.client)
        self.assertEqual([line for line in self.host.lines() if " drops " in line], [], self.host.describe())


def gain_calibration(rates, gain):
    """The test calibration (impulse length 16, group delay 4) whose first section multiplies by `gain`."""
    made = calibration(rates, IMPULSE_LENGTH, GROUP_DELAY)
    for sets in made["calibrationSets"].values():
        sections = [dict(section) for section in sets[0]["df1SosCoefficients"]]
        sections[0]["b0"] = float(gain)
        sets[0]["df1SosCoefficients"] = sections
    return made


NEW_FILTER = 16


class FilterPutInTest(CaptureTimeLineTestCase):
    """The calibration filter removed during a capture and a new one, with a calibration of gain 2, put in its place:
    every sample of the rest of the capture is filtered, and lies where the same samples of the next capture, stored
    whole through the new filter, lie in it."""

    async def put_in(self, calibrated_before_start):
        async def replace():
            await self.client.actions(SESSION, [remove_pipe(4), remove_pipe(5), remove_node(FILTER)])
            actions = [add_node(NEW_FILTER, "AnalogCalibrationFilter", "a0 filter"),
                       pipe(40, (DISAGGREGATOR, "analog-out", 0), (NEW_FILTER, "in")),
                       pipe(50, (NEW_FILTER, "out"), (ANALOG_CREATOR, "in"))]
            settings = [route(NEW_FILTER, {"type": SET_CALIBRATION,
                                           "calibration": gain_calibration(self.session.digital_for, 2)}),
                        route(NEW_FILTER, {"type": SET_CHANNEL, "channel": 0})]
            if calibrated_before_start:
                # The pages' order: the node and its pipes (the page's own list), then its settings and the Start.
                (shown,) = readme_exchange("Editing the graph during a capture", fence="json filter-put-in")
                self.assertEqual(shown["contents"]["actions"], actions)
                await self.client.actions(SESSION, shown["contents"]["actions"])
                await self.client.actions(SESSION, settings + [START])
            else:
                # Started before it has a calibration: it takes the stream up as it comes, and filters the rest once
                # it is given one.
                await self.client.actions(SESSION, actions + [START])
                await asyncio.sleep(0.05)
                await self.client.actions(SESSION, settings)

        before = nodes_of_doc(await self.state())
        held = await self.broken_capture(2, replace)
        line = await self.line(lacks_line("Analog", ANALOG_STORE, 2))
        self.assertGreaterEqual(int(lacks_line("Analog", ANALOG_STORE, 2).search(line).group(1)), FILTER_DELAY, line)
        await self.capture_error(2)
        self.assert_end_together(held)
        await self.no_line_without_record()
        start = {capture: milliseconds(state[str(DIGITAL_STORE)]["dataInterval"]["end"])
                 for capture, state in ((2, before), (3, held))}
        length = start[3] - start[2]

        # Capture 3, through the new filter from its start and longer than capture 2, holds the same samples at the
        # same places in it.
        await self.start_capture()
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and store_ends(doc, (DIGITAL_STORE,))[
            DIGITAL_STORE] > start[3] + length + MORE_MS, timeout=60 * SLOWDOWN)
        self.assertEqual((await self.stop_capture())["captureNumber"], 3)
        nodes_of_doc(await self.wait_until_stored(3))
        # Its first samples are twice the wave the calibration of gain 1 gave.
        first = await self.session.analog_samples(start[3] + FILTER_DELAY * PERIOD_MS, COMPARED, RATE)
        self.assertEqual(first, [2 * value for value in self.wave])
        # The last 10 ms of capture 2 before the samples its end flushed.
        compared = int(10.0 / PERIOD_MS)
        offset = length - 10.0 - 20 * PERIOD_MS
        rest = await self.session.analog_samples(start[2] + offset, compared, RATE)
        whole = await self.session.analog_samples(start[3] + offset, compared, RATE)
        self.assertEqual(rest, whole)

    async def test_in_the_order_the_pages_give(self):
        await self.put_in(calibrated_before_start=True)

    async def test_given_its_calibration_after_it_took_the_stream_up(self):
        await self.put_in(calibrated_before_start=False)

    no_line_without_record = PutBackTestCase.no_line_without_record


VANTIX_PRO_16 = "1000001"
PRO_RATE = 12500000.0


class FilterUnderLoadTest(PutBackTestCase):
    """The filter removed and a new one put in its place during each of several captures of the simulated Vantix Pro
    16 at its defaults (every channel, at its fastest rates): a pass of the disaggregator that is sending while the
    filter's pipe goes hands what it counted to the filter it began with, and the new filter takes the stream up where
    the disaggregator began to hold it."""

    CAPTURES = 4

    async def asyncSetUp(self):
        await CaptureEditTestCase.asyncSetUp(self)
        try:
            self.client = await self.connect()
            await self.client.init(SESSION)
            await self.client.actions(SESSION, [
                add_node(CAPTURE, "UsbInterfaceNode"), add_node(DISAGGREGATOR, "DisaggregatorNode"),
                add_node(DIGITAL_CREATOR, "DigitalCreatorNode"), add_node(DIGITAL_STORE, "DigitalStore"),
                add_node(FILTER, "AnalogCalibrationFilter"), add_node(ANALOG_CREATOR, "AnalogCreatorNode"),
                add_node(ANALOG_STORE, "AnalogStore"),
                pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in")),
                pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
                pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")),
                pipe(4, (DISAGGREGATOR, "analog-out", 0), (FILTER, "in")),
                pipe(5, (FILTER, "out"), (ANALOG_CREATOR, "in")),
                pipe(6, (ANALOG_CREATOR, "out"), (ANALOG_STORE, "in"))])
            await self.client.actions(SESSION, [self.calibrated(FILTER), START])
            await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and any(
                device.get("deviceId") == VANTIX_PRO_16 for device in capture_node(doc).get("connectedDevices", [])),
                timeout=30)
        except BaseException:
            await asyncio.to_thread(self.host.stop)
            raise

    @staticmethod
    def calibrated(node):
        return route(node, {"type": SET_CALIBRATION, "calibration": calibration([PRO_RATE], IMPULSE_LENGTH,
                                                                                  GROUP_DELAY)})

    async def test_every_put_back_takes_the_stream_up_where_the_disaggregator_held_it(self):
        filter_id = FILTER
        for number in range(1, self.CAPTURES + 1):
            past = store_ends(await self.state(), self.STORES)
            await self.actions(route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": VANTIX_PRO_16}))
            await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
                store_ends(doc, self.STORES)[store] > past[store] + 5.0 for store in self.STORES),
                timeout=60 * SLOWDOWN)
            new_filter = 100 + number
            await self.client.actions(SESSION, [remove_pipe(4), remove_pipe(5), remove_node(filter_id),
                                                add_node(new_filter, "AnalogCalibrationFilter"),
                                                pipe(4, (DISAGGREGATOR, "analog-out", 0), (new_filter, "in")),
                                                pipe(5, (new_filter, "out"), (ANALOG_CREATOR, "in"))])
            await self.client.actions(SESSION, [self.calibrated(new_filter), START])
            filter_id = new_filter
            edited = store_ends(await self.state(), self.STORES)
            await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
                store_ends(doc, self.STORES)[store] > edited[store] + 5.0 for store in self.STORES),
                timeout=60 * SLOWDOWN)
            self.assertEqual((await self.stop_capture())["captureNumber"], number)
            held = nodes_of_doc(await self.wait_until_stored(number))
            for store in self.STORES:
                self.assertEqual(held[str(store)]["samplingConfiguration"]["sampleRate"],
                                 PRO_RATE if store == ANALOG_STORE else 25000000.0)
            self.assertLessEqual(abs(milliseconds(held[str(ANALOG_STORE)]["dataInterval"]["end"]) -
                                     milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"])),
                                 1000.0 / PRO_RATE * (1 + 1e-9), number)
            # What the removed filter held, and the new one's start-up samples: lacking, in one line.
            await self.line(lacks_line("Analog", ANALOG_STORE, number))
            await self.capture_error(number)
        await self.no_line_without_record()

    async def start_capture(self, session=SESSION):
        return await self.actions(route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                  "deviceId": VANTIX_PRO_16}), session=session)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
