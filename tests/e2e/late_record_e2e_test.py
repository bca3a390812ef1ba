#!/usr/bin/env python3
"""End-to-end tests of records that reach a store after the store has moved on from their capture, with the calibration
filter graph of capture_line_e2e_test.py on the simulated Vantix 8: the rest of a capture that a consumer gets where it
comes back to the disaggregator's index it left, during the next capture; a capture held whole for a consumer moved away
between captures to an index whose channel the captures do not enable, which its store showed holding none of; and a
capture lacked whole by a store that holds no sample yet.

A late record never disturbs the capture a store has open: the store ends that capture with the others and names what it
lacks of it. What can lie at its place is stored there, sample for sample as another session's capture holds it, with no
line and "error": "NoError". A store's line says only what it did: one with no rate names what it lacks without filling
it, and the capture after lies at its place.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import re
import sys
import unittest

from capture_edits_e2e_test import SESSION, capture_node
from capture_line_e2e_test import (ENABLE_CHANNEL, MOVED_INDEX_PIPE, CaptureLineTestCase, ChannelZeroTestCase, end_of,
                                   remove_pipe)
from capture_timeline_e2e_test import BEFORE_EDIT_MS, PERIOD_MS, lacks_line
from filter_timeline_e2e_test import (ANALOG_STORE, CAPTURE, DIGITAL_CREATOR, DIGITAL_STORE, DISAGGREGATOR, FILTER,
                                      VANTIX_8)
from velocore_client import SLOWDOWN, add_node, pipe, route
from velocore_e2e_test import is_state_of, nodes_of_doc

# A witness of the digital channels: digital channel 2, which every capture here enables, into a creator and a store of
# its own that no edit touches.
WITNESS_CREATOR, WITNESS_STORE = 17, 18
WITNESS_PATH = [add_node(WITNESS_CREATOR, "DigitalCreatorNode"), add_node(WITNESS_STORE, "DigitalStore"),
                pipe(51, (DISAGGREGATOR, "digital-out", 2), (WITNESS_CREATOR, "in")),
                pipe(52, (WITNESS_CREATOR, "out"), (WITNESS_STORE, "in"))]


def moved_to(port, consumer, home_pipe, index):
    """The edit that pipes `consumer` from index `index` of the disaggregator's `port`: away from index 0, where pipe
    `home_pipe` brings it its own channel, or back there."""
    if index == 0:
        return [remove_pipe(MOVED_INDEX_PIPE), pipe(home_pipe, (DISAGGREGATOR, port, 0), (consumer, "in"))]
    return [remove_pipe(home_pipe), pipe(MOVED_INDEX_PIPE, (DISAGGREGATOR, port, index), (consumer, "in"))]


def late_line(kind, store, capture, why):
    """The line of a store that drops the rest of a capture that reaches it after the capture's end, for `why`."""
    return "%s store node %d drops the rest of capture %d, which reaches it after the capture's end: %s; the capture " \
           "is not stored whole" % (kind, store, capture, why)


def no_rate_line(kind, store, capture):
    """The pattern of the line of a store with no rate that lacks a capture; groups 1 and 2 are the count and its
    rate."""
    return re.compile(r"^%s store node %d lacks (\d+) samples? of capture %d at ([0-9.]+) Hz: it holds no sample yet, "
                      r"so they are not filled; the capture is not stored whole" % (kind, store, capture))


class LateRestDuringLaterCaptureTest(CaptureLineTestCase):
    """Capture 1 of digital channels 0 to 2 and analog channel 0, capture 2 of digital channels 1 to 3 and analog 0. The
    digital creator moves from "digital-out" 0 to 1 during capture 1 (index 0 holds the rest of capture 1 for it) and
    home during capture 2, where it gets that rest while capture 2's stream from index 1 is open in its store."""

    GRAPH = {"more": WITNESS_PATH}
    STORES = (DIGITAL_STORE, WITNESS_STORE, ANALOG_STORE)

    async def enable(self, digital):
        await self.client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": VANTIX_8, "settings": {
                "enabledChannels": [{"type": "Digital", "index": index} for index in digital] +
                                   [{"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 10000000.0, "analog": 1250000.0}}})])
        device = next(entry for entry in capture_node(await self.state())["connectedDevices"]
                      if entry["deviceId"] == VANTIX_8)
        self.assertEqual(sorted(channel["index"] for channel in device["settings"]["enabledChannels"]
                                if channel["type"] == "Digital"), list(digital))

    async def move(self, to):
        await self.client.actions(SESSION, moved_to("digital-out", DIGITAL_CREATOR, 2, to))

    async def test_the_late_rest_leaves_the_open_capture_to_end_with_the_others_naming_what_it_lacks(self):
        await self.enable((0, 1, 2))
        await self.start_capture()
        await self.grown(self.STORES, {store: 0.0 for store in self.STORES}, BEFORE_EDIT_MS)
        await self.move(1)
        await self.stopped(1, (WITNESS_STORE, ANALOG_STORE))
        await self.shown(1, self.STORES)
        await self.enable((1, 2, 3))
        await self.start_capture()
        first = nodes_of_doc(await self.state())
        await self.grown((DIGITAL_STORE, WITNESS_STORE), {store: end_of(first, store) for store in self.STORES},
                         BEFORE_EDIT_MS)
        await self.move(0)
        await self.stopped(2, (WITNESS_STORE,))
        second = await self.shown(2, self.STORES)
        # The rest of capture 1 is dropped; capture 2, whose stream the digital store took from index 1 up to the move,
        # ends with the others, the rest lacked, filled and named.
        self.assert_end_together(second)
        line = await self.line(lacks_line("Digital", DIGITAL_STORE, 2))
        self.assertGreater(int(lacks_line("Digital", DIGITAL_STORE, 2).search(line).group(1)), 0, line)
        await self.capture_error(2)
        late = self.host.lines("Digital store node %d drops the rest of capture " % DIGITAL_STORE)
        self.assertEqual(len(late), 1, self.host.describe())
        self.assertTrue(late[0].startswith(late_line("Digital", DIGITAL_STORE, 1, "a later capture lies after it on "
                                                     "its time line")), late[0])
        # Capture 3 of capture 1's channels lies at its place in every store.
        await self.enable((0, 1, 2))
        self.assert_end_together(await self.clean_capture(3))


class HeldCaptureAtItsPlaceTest(ChannelZeroTestCase):
    """The calibration filter moved between captures 1 and 2 from "analog-out" 0 to 3, a channel the captures do not
    enable, capture 2 run so, and the filter moved home: index 0 held all of capture 2 for it, and the analog store,
    which showed capture 2 holding none of it, stores it at its place."""

    async def move(self, to):
        await self.client.actions(SESSION, moved_to("analog-out", FILTER, 4, to))

    async def test_the_capture_held_whole_is_stored_at_its_place_sample_for_sample(self):
        first = await self.clean_capture(1)
        await self.move(3)
        await self.start_capture()
        await self.stopped(2, (DIGITAL_STORE,))
        second = await self.shown(2, self.STORES)
        self.assertEqual(end_of(second, ANALOG_STORE), end_of(first, ANALOG_STORE), "nothing of its channel came yet")
        await self.move(0)
        held = nodes_of_doc((await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and abs(
            end_of(nodes_of_doc(doc), ANALOG_STORE) - end_of(second, DIGITAL_STORE)) <= PERIOD_MS,
            timeout=30 * SLOWDOWN)).doc)
        self.assert_end_together(held)
        # Its samples are the capture's, from where capture 2 begins: no line, no loss.
        await self.analog_as_reference(2, end_of(first, DIGITAL_STORE), end_of(held, ANALOG_STORE))
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines("Analog store node %d " % ANALOG_STORE), [], self.host.describe())
        device = capture_node(await self.state(), node=self.capture_id)
        self.assertEqual((device["captureNumber"], device["error"]), (2, "NoError"))
        await self.at_its_place(3, held)


class NoRateStoreTest(ChannelZeroTestCase):
    """Capture 1 of analog channel 0 alone, so that the digital store shows it holding none of it and has no rate; the
    capture interface node's pipe to the disaggregator removed during it, which so ends; capture 2 of both channels
    started with no pipe, and the pipe added back. None of capture 2 reached the disaggregator: the analog store fills
    it, the digital store, which holds no sample yet, names it without filling it, and capture 3 lies at its place in
    both."""

    async def test_a_store_that_holds_no_sample_names_what_it_lacks_without_filling_it(self):
        digital = {"type": "Digital", "index": 0}
        await self.client.actions(SESSION, [route(CAPTURE, {"type": ENABLE_CHANNEL, "deviceId": VANTIX_8,
                                                            "channel": digital, "enabled": False})])
        await self.start_capture()
        await self.grown((ANALOG_STORE,), {ANALOG_STORE: 0.0}, BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [remove_pipe(1)])
        await self.capture_error(1)
        await self.client.actions(SESSION, [route(CAPTURE, {"type": ENABLE_CHANNEL, "deviceId": VANTIX_8,
                                                            "channel": digital, "enabled": True})])
        await self.start_capture()
        await asyncio.sleep(1.0)
        self.assertEqual((await self.stop_capture())["captureNumber"], 2)
        await self.client.actions(SESSION, [pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in"))])
        second = nodes_of_doc(await self.wait_until_stored(2))
        await self.capture_error(2)
        digital_store = second[str(DIGITAL_STORE)]
        self.assertEqual(digital_store["samplingConfiguration"]["sampleRate"], 0.0, digital_store)
        self.assertEqual(digital_store["dataInterval"]["begin"], digital_store["dataInterval"]["end"], digital_store)
        # As long as the analog store's lack of the capture, which it filled.
        line = await self.line(no_rate_line("Digital", DIGITAL_STORE, 2))
        count, rate = no_rate_line("Digital", DIGITAL_STORE, 2).search(line).groups()
        analog = await self.line(lacks_line("Analog", ANALOG_STORE, 2))
        filled = int(lacks_line("Analog", ANALOG_STORE, 2).search(analog).group(1)) * PERIOD_MS
        self.assertGreater(filled, 0.0, analog)
        self.assertLessEqual(abs(int(count) * 1000.0 / float(rate) - filled), PERIOD_MS, (line, analog))
        # Capture 3 begins where capture 2 ends, in the digital store as in the analog one.
        await self.at_its_place(3, second, together_before=False,
                                digital_begin=lambda held: end_of(second, ANALOG_STORE))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
