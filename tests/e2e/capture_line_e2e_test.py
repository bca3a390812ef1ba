#!/usr/bin/env python3
"""End-to-end tests of where a capture lies after edits that take away records of the captures before it, with the
calibration filter graph of capture_timeline_e2e_test.py on the simulated Vantix 8: a store piped back to its creator
during a later capture; a creator, the disaggregator, or a filter put back while a Start was refused, removed with a
capture's end among what it takes; a first capture that the filter refuses while the analog store holds nothing; a node
put back into the running graph and removed before the graph ever started it; a store that a plug-in's simulation fed
between captures; and a simulation whose pipe to a store is away for a while.

Every capture lies where its start on the session's capture line puts it, whatever records of the captures before it
reached a store. So every sample of the clean capture after the edit lies at its place on every channel: its analog
samples are those of a capture of another session, sample for sample, from the filter's delay after where its digital
samples begin up to the samples its end flushes; a digital store beside another of the same creator holds the same
samples at the same times; the stores end together within one analog period and show the capture's number. Every loss
on the way is named by a line that names its capture, and marked: the capture interface node shows "error":
"OtherError" for that capture. What a simulation makes while its pipe to a store is away reaches the store once the pipe
is back, without a gap.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs, and for the simulation's classes
ANALYZER_PLUGIN naming the Edge Counter among the test plug-ins; one test class per run.
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile
import unittest

from capture_edits_e2e_test import SESSION, capture_node, store_ends
from capture_timeline_e2e_test import (BEFORE_EDIT_MS, FILTER_DELAY, MORE_MS, PERIOD_MS, RATE, SET_CHANNEL, START,
                                       lacks_line, remove_node, remove_pipe, set_calibration)
from filter_timeline_e2e_test import (ANALOG_CREATOR, ANALOG_STORE, CAPTURE, DIGITAL_CREATOR, DIGITAL_STORE,
                                      DISAGGREGATOR, FILTER, VANTIX_8)
from node_put_back_e2e_test import PutBackTestCase
from plugin_author_e2e_test import ACTIONS, BIT_RATE, STORE_FILE_WRITER, ZERO_TIME, plugin_file, serial_transitions
from store_e2e_test import TO_EXECUTING, at_ms
from velocore_client import REPLY_TIMEOUT, SLOWDOWN, add_node, pipe, port, route
from velocore_e2e_test import ERROR_LINE, HostTestCase, is_state_of, milliseconds, nodes_of_doc

# The samples at a capture's end that the filter flushes (its group delay and up to 7 more), left out of the comparison
# with the other session's capture, which goes on there.
FLUSHED = 20
# A second digital store of the digital creator ("out" 1), and the digital exporters of both stores, on "export" 1
# and 2.
SIBLING_STORE, SIBLING_PIPE = 12, 9
DIGITAL_EXPORTER, SIBLING_EXPORTER = 30, 31
DIGITAL_EXPORT, SIBLING_EXPORT = 1, 2
SIBLINGS = [add_node(SIBLING_STORE, "DigitalStore"),
            pipe(SIBLING_PIPE, (DIGITAL_CREATOR, "out", 1), (SIBLING_STORE, "in"))]
SIBLING_EXPORTERS = ((DIGITAL_EXPORTER, DIGITAL_STORE), (SIBLING_EXPORTER, SIBLING_STORE))
# Nodes put in the place of removed ones.
NEW_DIGITAL_CREATOR, NEW_DISAGGREGATOR, NEW_FILTER, NEW_ANALOG_CREATOR = 13, 3, 16, 25
# A digital store of the digital creator ("out" 1) that took part in no capture before the one it is added for.
NEW_STORE, NEW_STORE_PIPE = 14, 14


def left_out_line(store_kind, store, capture):
    """The pattern of the line of a store that left out samples of a capture that lay where it held samples already;
    group 1 is the count."""
    return re.compile(r"^%s store node %d .*left out (\d+) samples? of capture %d that lay where it held samples "
                      r"already.*; the capture is not stored whole" % (store_kind, store, capture))


def end_of(held, store):
    """Where the store's samples end in the nodes' states `held`, in ms."""
    return milliseconds(held[str(store)]["dataInterval"]["end"])


def captures_named(line):
    """The captures a removal line names as among what went, and those whose end it names among them."""
    match = re.search(r" of captures? ((?:\d+, )*\d+(?: and \d+)?)", line)
    named = {int(number) for number in re.findall(r"\d+", match.group(1))} if match else set()
    return named, {int(number) for number in re.findall(r"the end of capture (\d+)", line)}


class CaptureLineTestCase(PutBackTestCase):
    """The filter graph of PutBackTestCase, with no capture yet and a digital exporter of the digital store, and the
    analog samples of the other session's capture from the filter's delay to its end; the tests' exports go to a folder
    of their own."""

    GRAPH = {"digital_exporters": ((DIGITAL_EXPORTER, DIGITAL_STORE),)}

    async def asyncSetUp(self):
        folder = tempfile.TemporaryDirectory(prefix="velocore-capture-line-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.exports = 0
        await super().asyncSetUp()

    async def keep_reference(self, reference, held):
        first = FILTER_DELAY * PERIOD_MS
        count = round((milliseconds(held[ANALOG_STORE]["dataInterval"]["end"]) - first) / PERIOD_MS)
        self.reference = await reference.analog_file(first, count, RATE, self.export_path())

    def export_path(self):
        self.exports += 1
        return os.path.join(self.folder, "export-%d" % self.exports)

    async def grown(self, stores, past, by):
        """Until each store of `stores` holds more than `by` ms past its end in `past` (store ends, as store_ends gives
        them)."""
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
            store_ends(doc, stores)[store] > past[store] + by for store in stores), timeout=60 * SLOWDOWN)

    async def shown(self, number, stores):
        """The states of the session's nodes once each store of `stores` shows capture `number`."""
        held = await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
            nodes_of_doc(doc).get(str(store), {}).get("storedCaptureNumber") == number for store in stores),
            timeout=90 * SLOWDOWN)
        return nodes_of_doc(held.doc)

    async def removal(self, kind, node):
        """The captures named by the lines of node `node` (of `kind`) removed, and the captures whose end they name."""
        await self.settle_output(self.client)
        lines = self.host.lines("%s node %d was removed " % (kind, node))
        named, ends = set(), set()
        for line in lines:
            captures, captures_ended = captures_named(line)
            named |= captures
            ends |= captures_ended
        return named, ends

    async def stopped(self, number, fed):
        """Stops capture `number` once every store of `fed` holds MORE_MS more of it than now."""
        await self.grown(fed, store_ends(await self.state(), fed), MORE_MS)
        self.assertEqual((await self.stop_capture())["captureNumber"], number)

    async def at_its_place(self, number, before, together_before=True, digital_begin=None):
        """Capture `number`, clean, after the stores' states `before`: as next_capture_on_time checks it, and every
        sample of it at its place, the analog samples those of the other session's capture from the filter's delay
        after where the digital samples begin. The stores' states once they show it."""
        held = await self.next_capture_on_time(number, before, together_before=together_before,
                                               digital_begin=digital_begin)
        begin = end_of(before, DIGITAL_STORE) if digital_begin is None else digital_begin(held)
        await self.analog_as_reference(number, begin, end_of(held, ANALOG_STORE))
        await self.same_digital(begin, end_of(held, DIGITAL_STORE))
        return held

    async def analog_as_reference(self, number, begin, end):
        """Checks that the analog samples of capture `number`, which begins at `begin` ms, are those of the other
        session's capture, sample for sample, from the filter's delay on up to the samples its end flushes before `end`
        ms, where the analog store's samples of it end."""
        first = begin + FILTER_DELAY * PERIOD_MS
        count = min(len(self.reference), round((end - first) / PERIOD_MS)) - FLUSHED
        self.assertGreater(count, MORE_MS / 2 / PERIOD_MS, (first, end))
        samples = await self.session.analog_file(first, count, RATE, self.export_path())
        differs = next((index for index in range(count) if samples[index] != self.reference[index]), None)
        self.assertIsNone(differs, "capture %d: analog sample %s of %d is not the other session's\n%s" %
                          (number, differs, count, self.host.describe()))

    async def at_its_place_beside_a_new_store(self, number):
        """Capture `number`, clean, after an edit that left the digital store short of where the capture begins, into
        the stores and a new digital store of the digital creator ("out" 1), which took part in no capture before and
        holds the capture's digital samples from the epoch on: they are the digital store's last ones, sample for
        sample, and the capture lies at its place as at_its_place checks it from where they begin."""
        await self.client.actions(SESSION, [add_node(NEW_STORE, "DigitalStore"),
                                            pipe(NEW_STORE_PIPE, (DIGITAL_CREATOR, "out", 1), (NEW_STORE, "in")),
                                            START])

        def digital_begin(held):
            return end_of(held, DIGITAL_STORE) - end_of(held, NEW_STORE)

        held = await self.at_its_place(number, nodes_of_doc(await self.state()), together_before=False,
                                       digital_begin=digital_begin)
        digital = await self.session.digital_file(DIGITAL_EXPORT, digital_begin(held), end_of(held, DIGITAL_STORE),
                                                  self.export_path())
        await self.client.actions(SESSION, [
            {"type": "Tervan::Graph::GraphActions::DisconnectApi", "id": 2},
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 2,
             "connection": {"fromNodeId": NEW_STORE, "toNodeId": DIGITAL_EXPORTER, "toApiIndex": 0}}, START])
        self.assertEqual(digital, await self.session.digital_file(DIGITAL_EXPORT, 0.0, end_of(held, NEW_STORE),
                                                                  self.export_path()))
        return held

    async def same_digital(self, begin, end):
        """Checks that the digital stores of a graph with more than one hold the same samples from `begin` to `end` ms."""


class SiblingStoresTestCase(CaptureLineTestCase):
    """The graph of CaptureLineTestCase with a second digital store of the digital creator, and digital exporters of
    both digital stores."""

    GRAPH = {"more": SIBLINGS, "digital_exporters": SIBLING_EXPORTERS}
    STORES = (DIGITAL_STORE, SIBLING_STORE, ANALOG_STORE)

    async def same_digital(self, begin, end):
        mine = await self.session.digital_file(DIGITAL_EXPORT, begin, end, self.export_path())
        sibling = await self.session.digital_file(SIBLING_EXPORT, begin, end, self.export_path())
        self.assertGreater(sibling[2], 0, (begin, end))
        if mine != sibling:
            differs = next((index for index, pair in enumerate(zip(mine[1], sibling[1])) if pair[0] != pair[1]),
                           min(len(mine[1]), len(sibling[1])))
            self.fail("from %.6f to %.6f ms the digital store holds other samples than the sibling store: levels %s "
                      "and %s before, %d and %d samples, %d and %d transitions, transition %d at samples %s and %s" % (
                          begin, end, mine[0], sibling[0], mine[2], sibling[2], len(mine[1]), len(sibling[1]), differs,
                          mine[1][differs:differs + 1], sibling[1][differs:differs + 1]))


class StorePipedBackTest(SiblingStoresTestCase):
    """The digital creator's pipe to the digital store removed between captures 1 and 2 and added back during capture
    3, the creator feeding the sibling store all along."""

    async def test_the_store_gets_the_held_capture_and_the_later_one_at_its_place_naming_what_it_lacks(self):
        first = await self.clean_capture(1)
        await self.client.actions(SESSION, [remove_pipe(3)])
        await self.start_capture()
        await self.stopped(2, (SIBLING_STORE,))
        second = await self.shown(2, (SIBLING_STORE, ANALOG_STORE))
        await self.start_capture()
        await self.grown((SIBLING_STORE,), store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in"))])
        await self.stopped(3, (SIBLING_STORE,))
        third = nodes_of_doc(await self.wait_until_stored(3))
        ends = {number: end_of(held, SIBLING_STORE)
                for number, held in ((1, first), (2, second), (3, third))}
        self.assert_end_together(third)
        # Capture 2, which the creator held for the pipe, whole at its place.
        await self.same_digital(ends[1], ends[2])
        # Capture 3 from where the pipe came back on; what came before is lacking, named and marked.
        line = await self.line(lacks_line("Digital", DIGITAL_STORE, 3))
        lacking = int(lacks_line("Digital", DIGITAL_STORE, 3).search(line).group(1))
        period = 1000.0 / third[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"]
        self.assertTrue(0 < lacking * period < ends[3] - ends[2], (line, ends))
        await self.capture_error(3)
        await self.same_digital(ends[3] - 10.0, ends[3])
        self.assertEqual(self.host.lines("Digital store node %d " % DIGITAL_STORE), [line], self.host.describe())
        await self.no_line_without_record()
        await self.at_its_place(4, third)


# The digital store's pipe from the digital creator's "out" 2, in the place of its pipe from "out" 0 (pipe 3).
MOVED_PIPE = 42


class StoreMovedBetweenOutputsTest(SiblingStoresTestCase):
    """The digital store's pipe moved from the digital creator's "out" 0 to its "out" 2 and back, the sibling store on
    "out" 1 all along: during a capture, between captures, and while the graph is stopped between two Starts. What is
    held for the store on the output it left reaches it on the one it comes to, and nothing it took through one output
    reaches it again through the other: every capture is stored whole, with no line, "error": "NoError", and the store
    holds what the sibling store holds, sample for sample."""

    @staticmethod
    def moved(away):
        """The edit that moves the digital store's pipe to "out" 2 (`away`) or back to "out" 0."""
        if away:
            return [remove_pipe(3), pipe(MOVED_PIPE, (DIGITAL_CREATOR, "out", 2), (DIGITAL_STORE, "in"))]
        return [remove_pipe(MOVED_PIPE), pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in"))]

    async def whole(self, number, before):
        """Capture `number`, after the stores' states `before`, stored whole in every store, with no line of the digital
        store; the stores' states once they show it."""
        held = nodes_of_doc(await self.wait_until_stored(number))
        await self.settle_output(self.client)
        device = capture_node(await self.state(), node=self.capture_id)
        self.assertEqual((device["captureNumber"], device["error"]), (number, "NoError"), self.host.describe())
        self.assertEqual(self.host.lines("Digital store node %d " % DIGITAL_STORE), [], self.host.describe())
        self.assert_end_together(held)
        await self.same_digital(end_of(before, DIGITAL_STORE), end_of(held, DIGITAL_STORE))
        return held

    async def test_during_a_capture(self):
        first = await self.clean_capture(1)
        await self.start_capture()
        for away in (True, False):
            await self.grown(self.STORES, store_ends(await self.state(), self.STORES), MORE_MS)
            await self.client.actions(SESSION, self.moved(away))
        await self.stopped(2, self.STORES)
        await self.at_its_place(3, await self.whole(2, first))

    async def test_between_captures(self):
        held = await self.clean_capture(1)
        for number, away in ((2, True), (3, False)):
            await self.client.actions(SESSION, self.moved(away))
            before = held
            await self.start_capture()
            await self.stopped(number, self.STORES)
            held = await self.whole(number, before)

    async def test_while_the_graph_is_stopped(self):
        held = await self.clean_capture(1)
        for number, away in ((2, True), (3, False)):
            await self.client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Stop"}] + self.moved(away) +
                                      [START])
            before = held
            await self.start_capture()
            await self.stopped(number, self.STORES)
            held = await self.whole(number, before)


# Another path for a digital store: digital channel 1 into a creator of its own and a store.
SECOND_CREATOR, SECOND_STORE = 13, 14
SECOND_PATH = [add_node(SECOND_CREATOR, "DigitalCreatorNode"), add_node(SECOND_STORE, "DigitalStore"),
               pipe(45, (DISAGGREGATOR, "digital-out", 1), (SECOND_CREATOR, "in")),
               pipe(46, (SECOND_CREATOR, "out"), (SECOND_STORE, "in"))]
SECOND_PATH_PIPE = 47


class LateRestTest(CaptureLineTestCase):
    """Digital channels 0 and 1 captured; the digital store's pipe moved during capture 2 from the creator of channel
    0, which holds the rest of the capture for it, to the creator of channel 1, which brings the capture's end; and back
    once the stores show capture 2. The rest that the first creator held comes after the capture's end: it is dropped
    with its line, and capture 2 is not stored whole, "error": "OtherError"."""

    # The sibling store keeps the first creator running while the digital store is away.
    GRAPH = {"more": SIBLINGS + SECOND_PATH, "digital_exporters": ((DIGITAL_EXPORTER, DIGITAL_STORE),)}
    STORES = (DIGITAL_STORE, SIBLING_STORE, SECOND_STORE)

    async def test_the_rest_held_by_the_first_creator_comes_late_and_the_capture_is_not_stored_whole(self):
        await self.client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": VANTIX_8, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Digital", "index": 1}],
                "sampleRate": {"digital": 5000000.0, "analog": 2500000.0}}})])
        await self.start_capture()
        await self.stopped(1, self.STORES)
        await self.shown(1, self.STORES)
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), MORE_MS)
        await self.client.actions(SESSION, [remove_pipe(3), pipe(SECOND_PATH_PIPE, (SECOND_CREATOR, "out", 1),
                                                                 (DIGITAL_STORE, "in"))])
        await self.stopped(2, self.STORES)
        await self.shown(2, self.STORES)
        await self.client.actions(SESSION, [remove_pipe(SECOND_PATH_PIPE),
                                            pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in"))])
        # Once the creator has handed what it held over, the store drops it.
        await asyncio.to_thread(self.host.wait_for_line, "Digital store node %d drops the rest of capture 2, which "
                                "reaches it after the capture's end" % DIGITAL_STORE, 30 * SLOWDOWN)
        await self.capture_error(2)


class RemovedWithCaptureEndTest(CaptureLineTestCase):
    """A node of a channel's path removed with a capture's end among what it takes, the next capture's first records
    gone with it (or with another node), and the channel's path then put back."""

    async def test_a_creator_removed_with_a_captures_end_and_the_next_captures_first_records_queued(self):
        await self.clean_capture(1)
        # Capture 2: the analog creator's pipe to the store goes during it, and the rest of it waits in the creator.
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [remove_pipe(6)])
        await self.stopped(2, (DIGITAL_STORE,))
        await self.shown(2, (DIGITAL_STORE,))
        # Capture 3: its first records follow capture 2's end; then the creator goes, and another takes its place.
        await self.start_capture()
        await self.grown((DIGITAL_STORE,), store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [
            remove_pipe(5), remove_node(ANALOG_CREATOR), add_node(NEW_ANALOG_CREATOR, "AnalogCreatorNode"),
            pipe(50, (FILTER, "out"), (NEW_ANALOG_CREATOR, "in")),
            pipe(60, (NEW_ANALOG_CREATOR, "out"), (ANALOG_STORE, "in")), START])
        await self.stopped(3, (DIGITAL_STORE,))
        third = nodes_of_doc(await self.wait_until_stored(3))
        named, ends = await self.removal("AnalogCreatorNode", ANALOG_CREATOR)
        self.assertTrue(2 in named and 2 in ends, self.host.describe())
        self.assert_end_together(third)
        line = await self.line(lacks_line("Analog", ANALOG_STORE, 3))
        self.assertGreater(int(lacks_line("Analog", ANALOG_STORE, 3).search(line).group(1)), 0, line)
        await self.capture_error(3)
        await self.at_its_place(4, third)

    async def test_the_disaggregator_removed_holding_a_captures_end_with_the_next_captures_records(self):
        await self.clean_capture(1)
        # Capture 2, which the disaggregator holds on "digital-out" 0 for a pipe to be added back.
        await self.client.actions(SESSION, [remove_pipe(2)])
        await self.start_capture()
        await self.stopped(2, (ANALOG_STORE,))
        await self.shown(2, (ANALOG_STORE,))
        # Capture 3, which ends as the disaggregator goes with what it held and took of it; another one in its place.
        await self.start_capture()
        await self.grown((ANALOG_STORE,), store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [remove_pipe(1), remove_pipe(4), remove_node(DISAGGREGATOR)])
        named, ends = await self.removal("DisaggregatorNode", DISAGGREGATOR)
        self.assertTrue(2 in named and 2 in ends, self.host.describe())
        await self.capture_error(3)
        await self.client.actions(SESSION, [
            add_node(NEW_DISAGGREGATOR, "DisaggregatorNode"), pipe(1, (CAPTURE, "out"), (NEW_DISAGGREGATOR, "in")),
            pipe(2, (NEW_DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
            pipe(4, (NEW_DISAGGREGATOR, "analog-out", 0), (FILTER, "in")), START])
        # The rest of capture 3, which the capture interface node held for the pipe added back, passes the digital
        # creator first: a store piped to it before then would join capture 3's rest where it stood.
        await self.shown(3, self.STORES)
        await self.at_its_place_beside_a_new_store(4)

    async def test_a_filter_put_back_while_a_start_was_refused_and_removed_with_the_next_captures_first_records(self):
        await self.clean_capture(1)
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        # A filter in the place of the one removed, whose Start is refused as its "out" has no pipe yet: given one,
        # it takes the rest of capture 2, its end and the start of capture 3 on its input, never started.
        refused = await self.client.send_actions(SESSION, [
            remove_pipe(4), remove_pipe(5), remove_node(FILTER), add_node(NEW_FILTER, "AnalogCalibrationFilter"),
            pipe(40, (DISAGGREGATOR, "analog-out", 0), (NEW_FILTER, "in")), START])
        await self.expect_refused(self.client, refused, TO_EXECUTING)
        self.refusals = (ERROR_LINE + TO_EXECUTING,)
        self.assertEqual(len(self.host.lines("Start refused: node %d is Invalid" % NEW_FILTER)), 1,
                         self.host.describe())
        await self.client.actions(SESSION, [pipe(50, (NEW_FILTER, "out"), (ANALOG_CREATOR, "in")),
                                            set_calibration(NEW_FILTER, self.session.digital_for)])
        await self.stopped(2, (DIGITAL_STORE,))
        await self.shown(2, (DIGITAL_STORE,))
        await self.start_capture()
        await self.grown((DIGITAL_STORE,), store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        # Removed again, and the filter put back in its place, which takes capture 3 up where it stands.
        await self.client.actions(SESSION, [remove_pipe(40), remove_pipe(50), remove_node(NEW_FILTER),
                                            add_node(FILTER, "AnalogCalibrationFilter"),
                                            pipe(4, (DISAGGREGATOR, "analog-out", 0), (FILTER, "in")),
                                            pipe(5, (FILTER, "out"), (ANALOG_CREATOR, "in"))])
        await self.client.actions(SESSION, [set_calibration(FILTER, self.session.digital_for), START])
        await self.stopped(3, (DIGITAL_STORE,))
        third = nodes_of_doc(await self.wait_until_stored(3))
        self.assertEqual(await self.removal("AnalogCalibrationFilter", NEW_FILTER), ({2, 3}, {2}),
                         self.host.describe())
        self.assert_end_together(third)
        line = await self.line(lacks_line("Analog", ANALOG_STORE, 3))
        self.assertGreater(int(lacks_line("Analog", ANALOG_STORE, 3).search(line).group(1)), 0, line)
        await self.capture_error(3)
        await self.at_its_place(4, third)


class RefusedFirstCaptureTest(CaptureLineTestCase):
    """A first capture that the filter refuses, its channel having no calibration set at the capture's rate, while the
    analog store holds nothing; the channel set right after it."""

    async def test_the_next_capture_lies_on_the_analog_store_with_its_digital_samples(self):
        await self.client.actions(SESSION, [route(FILTER, {"type": SET_CHANNEL, "channel": 1})])
        held = await self.broken_capture(1, fed=(DIGITAL_STORE,))
        line = await self.line(r"^AnalogCalibrationFilter node %d refuses " % FILTER)
        self.assertIn("refuses capture 1 (Capture of device 1000003) at 1250000 samples/s: The channel is not among "
                      "the calibration sets of the provided sample rate.", line)
        await self.capture_error(1)
        interval = held[str(ANALOG_STORE)]["dataInterval"]
        self.assertEqual(interval["begin"], interval["end"], "the analog store holds samples of the refused capture")
        await self.client.actions(SESSION, [route(FILTER, {"type": SET_CHANNEL, "channel": 0})])
        held = await self.at_its_place(2, held, together_before=False)
        await self.at_its_place(3, held)


class UnstartedNodeRemovedTest(CaptureLineTestCase):
    """A digital creator put in the place of another during a capture, in the running graph without a Start, and
    removed again with the rest of the capture queued on its input."""

    async def test_its_removal_names_the_capture_it_takes_and_the_next_capture_lies_at_its_place(self):
        await self.clean_capture(1)
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [
            remove_pipe(2), remove_pipe(3), remove_node(DIGITAL_CREATOR),
            add_node(NEW_DIGITAL_CREATOR, "DigitalCreatorNode"),
            pipe(42, (DISAGGREGATOR, "digital-out", 0), (NEW_DIGITAL_CREATOR, "in")),
            pipe(43, (NEW_DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in"))])
        await self.stopped(2, (ANALOG_STORE,))
        await self.shown(2, (ANALOG_STORE,))
        await self.client.actions(SESSION, [remove_pipe(42), remove_pipe(43), remove_node(NEW_DIGITAL_CREATOR)])
        self.assertEqual(await self.removal("DigitalCreatorNode", NEW_DIGITAL_CREATOR), ({2}, {2}),
                         self.host.describe())
        await self.capture_error(2)
        await self.client.actions(SESSION, [add_node(DIGITAL_CREATOR, "DigitalCreatorNode"),
                                            pipe(2, (DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
                                            pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in")), START])
        await self.at_its_place_beside_a_new_store(3)


# The pipe that moves the analog path's filter, or the digital creator, to another index of the disaggregator's port.
MOVED_INDEX_PIPE = 44
ENABLE_CHANNEL = "Tervan::Graph::DeviceAdapterActions::EnableChannel"


class ChannelZeroTestCase(CaptureLineTestCase):
    """The graph of CaptureLineTestCase capturing digital and analog channel 0 alone, analog at RATE."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        device = next(entry for entry in capture_node(await self.state())["connectedDevices"]
                      if entry["deviceId"] == VANTIX_8)
        kept = ({"type": "Digital", "index": 0}, {"type": "Analog", "index": 0})
        await self.client.actions(SESSION, [
            route(CAPTURE, {"type": ENABLE_CHANNEL, "deviceId": VANTIX_8, "channel": channel, "enabled": False})
            for channel in device["settings"]["enabledChannels"] if channel not in kept])
        device = next(entry for entry in capture_node(await self.state())["connectedDevices"]
                      if entry["deviceId"] == VANTIX_8)
        self.assertEqual(sorted(device["settings"]["enabledChannels"], key=str), sorted(kept, key=str))
        option = next(option for option in device["capabilities"]["sampleRateOptions"]
                      if option.get("analog") == RATE and "digital" in option)
        await self.client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate", "deviceId": VANTIX_8,
            "digital": option["digital"], "analog": RATE})])


class ConsumerMovedBetweenIndexesTest(ChannelZeroTestCase):
    """The consumer of the disaggregator's output of one channel (the calibration filter on "analog-out" 0, or the
    digital creator on "digital-out" 0) moved during capture 1 to index 1 of the same port, a channel the captures do not
    enable, capture 2 run so, and the consumer moved home again. Its store shows each capture up to the capture's end
    once it shows its number, and names what it lacks: capture 1's rest, where the end from index 1 closes the stream it
    took on index 0; capture 2 once the end kept on index 0 tells it that the capture's stream went out without it (it
    showed capture 2 holding none of it before, as a store of a channel the capture does not enable does). The rest of
    capture 1 kept on index 0 comes late, with its line."""

    async def move_and_back(self, kind, store, consumer, home_pipe, port):
        def moved(away):
            if away:
                return [remove_pipe(home_pipe), pipe(MOVED_INDEX_PIPE, (DISAGGREGATOR, port, 1), (consumer, "in"))]
            return [remove_pipe(MOVED_INDEX_PIPE), pipe(home_pipe, (DISAGGREGATOR, port, 0), (consumer, "in"))]

        other = DIGITAL_STORE if store == ANALOG_STORE else ANALOG_STORE
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, moved(True))
        await self.stopped(1, (other,))
        first = await self.shown(1, self.STORES)
        period = 1000.0 / first[str(store)]["samplingConfiguration"]["sampleRate"]
        with self.subTest(capture=1):
            self.assert_end_together(first)
            line = await self.line(lacks_line(kind, store, 1))
            self.assertGreater(int(lacks_line(kind, store, 1).search(line).group(1)), 0, line)
            await self.capture_error(1)
        await self.start_capture()
        await self.stopped(2, (other,))
        second = await self.shown(2, self.STORES)
        # Nothing of its channel reached it: it shows the capture, holding none of it.
        self.assertEqual(end_of(second, store), end_of(first, store))
        await self.client.actions(SESSION, moved(False))
        held = second
        with self.subTest(capture=2):
            held = await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and abs(
                store_ends(doc, (store,))[store] - end_of(second, other)) <= period, timeout=30 * SLOWDOWN)
            held = nodes_of_doc(held.doc)
            self.assert_end_together(held)
            line = await self.line(lacks_line(kind, store, 2))
            lacking = int(lacks_line(kind, store, 2).search(line).group(1))
            self.assertLessEqual(abs(lacking * period - (end_of(second, other) - end_of(first, other))), period,
                                 line)
            await self.capture_error(2)
        self.assertEqual(len(self.host.lines("%s store node %d drops the rest of capture 1, which reaches it after "
                                             "the capture's end" % (kind, store))), 1, self.host.describe())
        await self.at_its_place(3, held)

    async def test_the_filter(self):
        await self.move_and_back("Analog", ANALOG_STORE, FILTER, 4, "analog-out")

    async def test_the_digital_creator(self):
        await self.move_and_back("Digital", DIGITAL_STORE, DIGITAL_CREATOR, 2, "digital-out")


class DisaggregatorInputAwayTest(ChannelZeroTestCase):
    """The capture interface node's pipe to the disaggregator removed during capture 1, which so ends; capture 2 run
    for a second with no pipe on "out", and the pipe added back. None of capture 2 reached the disaggregator, whose
    stores fill it up to its end from what its own settings enabled, and name it: they show it ending together."""

    async def test_the_stores_fill_the_capture_none_of_which_reached_the_disaggregator(self):
        await self.start_capture()
        await self.grown(self.STORES, store_ends(await self.state(), self.STORES), BEFORE_EDIT_MS)
        await self.client.actions(SESSION, [remove_pipe(1)])
        await self.capture_error(1)
        await self.start_capture()
        await asyncio.sleep(1.0)
        self.assertEqual((await self.stop_capture())["captureNumber"], 2)
        await self.line(r'^Capture 2 of device [0-9]+ started with no pipe on "out" of the capture interface node %d: '
                        r'a pipe added takes it up where it stands' % CAPTURE)
        await self.client.actions(SESSION, [pipe(1, (CAPTURE, "out"), (DISAGGREGATOR, "in"))])
        second = nodes_of_doc(await self.wait_until_stored(2))
        self.assert_end_together(second)
        # Each store lacks all of it, filled: as long on both channels (how long depends on what the simulated device
        # made in that second, less on a busy machine). Filled up to its end: capture 3 lies at its place, clean.
        lacked = {}
        for kind, store in (("Digital", DIGITAL_STORE), ("Analog", ANALOG_STORE)):
            period = 1000.0 / second[str(store)]["samplingConfiguration"]["sampleRate"]
            line = await self.line(lacks_line(kind, store, 2))
            lacked[store] = int(lacks_line(kind, store, 2).search(line).group(1)) * period
        self.assertGreater(lacked[DIGITAL_STORE], 0.0, lacked)
        self.assertLessEqual(abs(lacked[ANALOG_STORE] - lacked[DIGITAL_STORE]), PERIOD_MS, lacked)
        await self.capture_error(2)
        await self.at_its_place(3, second)


ANALYZER = 40
SIMULATION_PIPE = 41


def simulate(analyzer, plugin, name, settings, rate):
    """The actions that load `plugin`, select the analyzer `name` with `settings` and start its simulation at
    `rate`."""
    return [route(analyzer, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file(plugin)}),
            route(analyzer, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": name}}),
            route(analyzer, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": settings}),
            route(analyzer, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                "sampleRate": rate, "sampleZeroTime": ZERO_TIME}})]


class SimulatedSamplesTest(SiblingStoresTestCase):
    """The digital store, which took capture 1, fed by the Async Serial plug-in's simulation at the store's rate instead
    of its creator, and then piped back to the creator: capture 2 runs on past the simulated samples."""

    GRAPH = {"more": SIBLINGS + [add_node(ANALYZER, "AnalyzerNode")], "digital_exporters": SIBLING_EXPORTERS}

    async def test_the_next_captures_lie_with_the_sibling_store_leaving_out_what_lies_on_simulated_samples(self):
        first = await self.clean_capture(1)
        rate = int(first[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"])
        period = 1000.0 / rate
        captured = end_of(first, DIGITAL_STORE)
        await self.client.actions(SESSION, [
            remove_pipe(3), pipe(SIMULATION_PIPE, (ANALYZER, "simulation"), (DIGITAL_STORE, "in")),
            *simulate(ANALYZER, "AsyncSerial", "Async Serial",
                      [{"type": "Channel", "value": 0}, {"type": "Integer", "value": BIT_RATE}], rate)])
        # Two steps of 100 ms of samples.
        await self.grown((DIGITAL_STORE,), {DIGITAL_STORE: captured}, 200.0)
        await self.client.actions(SESSION, [route(ANALYZER, {"type": ACTIONS + "StopSimulation"}),
                                            remove_pipe(SIMULATION_PIPE),
                                            pipe(3, (DIGITAL_CREATOR, "out"), (DIGITAL_STORE, "in"))])
        await self.settle(self.client)
        simulated = store_ends(await self.state(), (DIGITAL_STORE,))[DIGITAL_STORE]
        # Capture 2 runs a step past the simulated samples (what the last step sent may not show yet) and on.
        await self.start_capture()
        await self.grown((SIBLING_STORE,), {SIBLING_STORE: simulated}, 100.0 + MORE_MS)
        self.assertEqual((await self.stop_capture())["captureNumber"], 2)
        second = nodes_of_doc(await self.wait_until_stored(2))
        self.assert_end_together(second)
        line = await self.line(left_out_line("Digital", DIGITAL_STORE, 2))
        left_out = int(left_out_line("Digital", DIGITAL_STORE, 2).search(line).group(1))
        self.assertGreater(left_out, 0, line)
        await self.capture_error(2)
        # The simulated samples stay where they lay, the serial line from its start; the rest of capture 2 lies with
        # the sibling store's.
        exported = await self.session.digital_file(DIGITAL_EXPORT, captured, captured + left_out * period,
                                                   self.export_path())
        self.assertEqual(exported, ("High", serial_transitions(left_out, rate), left_out))
        end = end_of(second, DIGITAL_STORE)
        rest = captured + left_out * period + PERIOD_MS
        self.assertGreater(end - rest, MORE_MS, (captured, left_out, end))
        await self.same_digital(rest, end)
        await self.no_line_without_record()
        await self.at_its_place(3, second)


class SimulationStoresTestCase(HostTestCase):
    """The Edge Counter's simulation at 100 kHz into two stores given that rate by a store file: "simulation" 0 into
    the one the test edits (CUT), "simulation" 1 into the other all along (WITNESS); each store has an exporter."""

    SESSION = 96
    CUT, WITNESS, ANALYZER, CUT_EXPORTER, WITNESS_EXPORTER = 2, 3, 4, 5, 6
    RATE = 100000
    STEP_MS = 100.0
    RESTORE = "Tervan::Graph::NodeActions::StartDeserialization"

    def ends(self, doc, stores=None):
        """Where the stores' samples end (the cut store and the witness unless `stores` are given), in ms; -1 for a
        store that the graph state `doc` does not show yet."""
        nodes = nodes_of_doc(doc)
        return tuple(end_of(nodes, store) if str(store) in nodes else -1.0
                     for store in (stores or (self.CUT, self.WITNESS)))

    async def grown(self, client, index, past, by, stores=None):
        """Until the store `index` of `stores` (the cut store and the witness) holds more than `by` ms past `past`; the
        ends of both then."""
        return self.ends((await client.wait_for(lambda doc: is_state_of(self.SESSION)(doc) and
                                                self.ends(doc, stores)[index] > past + by, timeout=30 * SLOWDOWN)).doc,
                         stores)

    async def simulating(self, folder):
        """The graph, started, with the simulation running; the client."""
        self.assertTrue(STORE_FILE_WRITER and os.environ.get("ANALYZER_PLUGIN"),
                        "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        self.rate_file = os.path.join(folder, "rate.store")
        subprocess.run([STORE_FILE_WRITER, self.rate_file, str(self.RATE), "0", "1", "1000", "0"], check=True)
        client = await self.connect()
        await client.init(self.SESSION)
        self.store_pipes = [pipe(1, (self.ANALYZER, "simulation", 0), (self.CUT, "in")),
                            pipe(2, (self.ANALYZER, "simulation", 1), (self.WITNESS, "in"))]
        await client.actions(self.SESSION, [
            add_node(self.CUT, "DigitalStore"), add_node(self.WITNESS, "DigitalStore"),
            add_node(self.ANALYZER, "AnalyzerNode"), add_node(self.CUT_EXPORTER, "DigitalExporterNode"),
            add_node(self.WITNESS_EXPORTER, "DigitalExporterNode"),
            {"type": "Tervan::Graph::GraphActions::SetPorts",
             "inputPorts": {"export": port("Tervan::Graph::ExportRequestData", 2)},
             "outputPorts": {"exported": port("Tervan::Graph::ExportResultData", 2)}},
            *self.store_pipes,
            pipe(3, (0, "export", 0), (self.CUT_EXPORTER, "in")),
            pipe(4, (self.CUT_EXPORTER, "out"), (0, "exported", 0)),
            pipe(5, (0, "export", 1), (self.WITNESS_EXPORTER, "in")),
            pipe(6, (self.WITNESS_EXPORTER, "out"), (0, "exported", 1)),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
             "connection": {"fromNodeId": self.CUT, "toNodeId": self.CUT_EXPORTER, "toApiIndex": 0}},
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 2,
             "connection": {"fromNodeId": self.WITNESS, "toNodeId": self.WITNESS_EXPORTER, "toApiIndex": 0}}])
        await client.actions(self.SESSION, [
            route(self.CUT, {"type": self.RESTORE, "path": self.rate_file}),
            route(self.WITNESS, {"type": self.RESTORE, "path": self.rate_file}),
            {"type": "Tervan::Graph::GraphActions::Start"},
            *simulate(self.ANALYZER, "EdgeCounter", "Edge Counter", [
                {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 1},
                {"type": "Integer", "value": 0}, {"type": "Text", "value": "E"},
                {"type": "Bool", "value": False}], self.RATE)])
        return client

    async def stop_simulation(self, client):
        """Stops the simulation; the stores' ends once the last step has reached the witness."""
        stop = self.ends((await client.actions(self.SESSION, [
            route(self.ANALYZER, {"type": ACTIONS + "StopSimulation"})])).doc)
        await self.settle(client)
        return stop

    async def equal_ends(self, client, stop, cut, back):
        """Waits until the cut store ends where the witness does, at or past `stop`; fails naming `cut` and `back` (where
        the pipe went and came back) when they end apart. Their ends."""
        try:
            return self.ends((await client.wait_for(lambda doc: is_state_of(self.SESSION)(doc) and (
                self.ends(doc)[0] == self.ends(doc)[1] >= stop[1]), timeout=REPLY_TIMEOUT * SLOWDOWN)).doc)
        except AssertionError:
            now = self.ends((await client.actions(self.SESSION, [])).doc)
        self.fail("the stores end apart: the one whose pipe was away at %.1f ms, the other at %.1f ms (the pipe went at "
                  "%.1f ms of the first's samples, and came back at %.1f ms of the other's)" % (now[0], now[1], cut[0],
                                                                                              back[1]))

    async def export(self, client, index, end, begin=0.0):
        """The answer to an export of the samples from `begin` to `end` ms by the exporter on "export" `index`."""
        request = 900 + index
        await client.push(self.SESSION, "export", index, {"type": "Tervan::Graph::ExportRequestData", "id": request,
                                                          "interval": {"begin": at_ms(begin), "end": at_ms(end)}})
        return (await client.wait_for(lambda doc: doc["contents"].get("id") == request and doc["contents"].get(
            "type") == "Tervan::Graph::ExportResultData", timeout=30 * SLOWDOWN)).doc["contents"]

    def assert_generated(self, result, channel, first, samples, store):
        """That `result` holds `samples` samples of channel `channel` of the Edge Counter's generator from its sample
        `first` on: channel i toggles every 10 (i + 1) samples, Low first."""
        toggle = 10 * (channel + 1)
        level = "Low" if (first // toggle) % 2 == 0 else "High"
        self.assertEqual((result["status"], result["numberOfSamples"], result["data"]["initialBitState"]),
                         ("Complete", samples, level), store)
        self.assertEqual(result["data"]["transitions"],
                         [at - first for at in range((first // toggle + 1) * toggle, first + samples, toggle)], store)

    async def same_as_witness(self, client, held):
        """Every sample the simulation made, in order, in both stores, which end at `held`."""
        samples = round(held[0] * self.RATE / 1000.0)
        for index, store in enumerate((self.CUT, self.WITNESS)):
            self.assert_generated(await self.export(client, index, held[0]), index, 0, samples, store)
        # Nothing lost, nothing for a store to say.
        await self.settle_output(client)
        self.assertEqual(self.host.lines("Digital store node "), [], self.host.describe())


class SimulationPipeAwayTest(SimulationStoresTestCase):
    """The cut store's pipe away for some steps and then added back."""

    async def test_what_it_makes_while_the_pipe_is_away_reaches_the_store_once_it_is_back(self):
        with tempfile.TemporaryDirectory(prefix="velocore-capture-line-") as folder:
            client = await self.simulating(folder)
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS)
            cut = self.ends((await client.actions(self.SESSION, [remove_pipe(1)])).doc)
            # Steps run while the pipe is away: the other store gets theirs.
            await self.grown(client, 1, cut[1], 3 * self.STEP_MS)
            back = self.ends((await client.actions(self.SESSION, [self.store_pipes[0]])).doc)
            await self.grown(client, 1, back[1], 2 * self.STEP_MS)
            stop = await self.stop_simulation(client)
            await self.same_as_witness(client, await self.equal_ends(client, stop, cut, back))


class SimulationStoppedAwayTest(SimulationStoresTestCase):
    """The cut store's pipe away when the simulation stops, and added back after it stopped: what was held for the store
    reaches it, with no step to bring it; also when the graph was stopped and started again meanwhile."""

    async def pipe_back_after_the_stop(self, restart):
        with tempfile.TemporaryDirectory(prefix="velocore-capture-line-") as folder:
            client = await self.simulating(folder)
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS)
            cut = self.ends((await client.actions(self.SESSION, [remove_pipe(1)])).doc)
            await self.grown(client, 1, cut[1], 3 * self.STEP_MS)
            stop = await self.stop_simulation(client)
            stopped = [{"type": "Tervan::Graph::GraphActions::Stop"}] if restart else []
            started = [{"type": "Tervan::Graph::GraphActions::Start"}] if restart else []
            await client.actions(self.SESSION, stopped)
            back = self.ends((await client.actions(self.SESSION, [self.store_pipes[0]] + started)).doc)
            await self.same_as_witness(client, await self.equal_ends(client, stop, cut, back))

    async def test_what_was_held_reaches_the_pipe_added_back_after_the_simulation_stopped(self):
        await self.pipe_back_after_the_stop(restart=False)

    async def test_and_after_the_graph_was_stopped_and_started_again(self):
        await self.pipe_back_after_the_stop(restart=True)


class SimulationStorePutInPlaceTest(SimulationStoresTestCase):
    """A new store put in the place of the cut store while the simulation runs: it gets what was held since the cut
    store's pipe went, and the samples after it, all there; one line says how many samples made before it came it lacks,
    and that it lies apart."""

    NEW, NEW_PIPE = 7, 7

    async def test_the_store_put_in_place_is_said_to_lack_what_came_before_it_and_gets_all_after(self):
        with tempfile.TemporaryDirectory(prefix="velocore-capture-line-") as folder:
            client = await self.simulating(folder)
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS)
            await client.actions(self.SESSION, [
                remove_pipe(1), add_node(self.NEW, "DigitalStore"),
                {"type": "Tervan::Graph::GraphActions::DisconnectApi", "id": 1},
                {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
                 "connection": {"fromNodeId": self.NEW, "toNodeId": self.CUT_EXPORTER, "toApiIndex": 0}}])
            await self.settle(client)
            went = self.ends(await self.state_doc(client), (self.CUT, self.WITNESS))
            # The cut store goes; the new one is given its rate before it takes a sample, and, added to a running
            # graph, waits for a Start.
            await client.actions(self.SESSION, [
                remove_node(self.CUT), route(self.NEW, {"type": self.RESTORE, "path": self.rate_file}),
                pipe(self.NEW_PIPE, (self.ANALYZER, "simulation", 0), (self.NEW, "in")),
                {"type": "Tervan::Graph::GraphActions::Start"}])
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS, stores=(self.NEW, self.WITNESS))
            await self.stop_simulation(client)
            line = await self.simulation_line(client)
            lacking = int(re.search(r"lacks the (\d+) samples", line).group(1))
            cut = round(went[0] * self.RATE / 1000.0)
            self.assertEqual(lacking, cut, "the line counts what the cut store took\n" + line)
            self.assertIn("a store places what it gets after what it holds", line)
            def count(doc):
                return [round(end * self.RATE / 1000.0) for end in self.ends(doc, (self.NEW, self.WITNESS))]

            held = await client.wait_for(lambda doc: is_state_of(self.SESSION)(doc) and count(doc)[0] > 0 and
                                         count(doc)[0] + cut == count(doc)[1], timeout=REPLY_TIMEOUT * SLOWDOWN)
            new, witness = self.ends(held.doc, (self.NEW, self.WITNESS))
            # Every sample made since the cut store's pipe went, in order, from where the cut store's end: nothing
            # more is lacking than the line says.
            samples = round(new * self.RATE / 1000.0)
            self.assert_generated(await self.export(client, 0, new), 0, cut, samples, self.NEW)
            self.assertEqual(samples + cut, round(witness * self.RATE / 1000.0))

    async def state_doc(self, client):
        return (await client.actions(self.SESSION, [])).doc

    async def simulation_line(self, client):
        """The one line about a consumer that came to "simulation" 0 lacking samples."""
        await self.settle_output(client)
        lines = self.host.lines("Simulation in session %d node %d: the consumer piped to \"simulation\" 0 " % (
            self.SESSION, self.ANALYZER))
        self.assertEqual(len(lines), 1, self.host.describe())
        return lines[0]


class SimulationStoresBetweenSimulationsTest(SimulationStoresTestCase):
    """The way to keep a simulation's channels aligned: StopSimulation, new stores on both indexes, each given the rate
    again, and StartSimulation. Both hold the new simulation from its first sample, together, and no line says that a
    store lacks samples made before it came: none of the simulation that runs was made before."""

    NEW_CUT, NEW_WITNESS = 7, 8

    async def test_stores_put_in_place_between_simulations_lack_nothing_and_end_together(self):
        with tempfile.TemporaryDirectory(prefix="velocore-capture-line-") as folder:
            client = await self.simulating(folder)
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS)
            await self.stop_simulation(client)
            lend = []
            for index, (old, new, exporter) in enumerate(((self.CUT, self.NEW_CUT, self.CUT_EXPORTER),
                                                          (self.WITNESS, self.NEW_WITNESS, self.WITNESS_EXPORTER))):
                lend += [remove_pipe(index + 1), remove_node(old), add_node(new, "DigitalStore"),
                         {"type": "Tervan::Graph::GraphActions::DisconnectApi", "id": index + 1},
                         {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": index + 1,
                          "connection": {"fromNodeId": new, "toNodeId": exporter, "toApiIndex": 0}},
                         pipe(index + 1, (self.ANALYZER, "simulation", index), (new, "in"))]
            await client.actions(self.SESSION, lend)
            stores = (self.NEW_CUT, self.NEW_WITNESS)
            await client.actions(self.SESSION, [
                route(self.NEW_CUT, {"type": self.RESTORE, "path": self.rate_file}),
                route(self.NEW_WITNESS, {"type": self.RESTORE, "path": self.rate_file}),
                {"type": "Tervan::Graph::GraphActions::Start"},
                route(self.ANALYZER, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                    "sampleRate": self.RATE, "sampleZeroTime": ZERO_TIME}})])
            await self.grown(client, 0, 0.0, 2 * self.STEP_MS, stores=stores)
            await self.stop_simulation(client)
            await client.wait_for(lambda doc: is_state_of(self.SESSION)(doc) and
                                  self.ends(doc, stores)[0] == self.ends(doc, stores)[1] > 0.0,
                                  timeout=REPLY_TIMEOUT * SLOWDOWN)
            await self.settle_output(client)
            self.assertEqual(self.host.lines("Simulation in session %d node %d: the consumer piped to " % (
                self.SESSION, self.ANALYZER)), [], self.host.describe())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
