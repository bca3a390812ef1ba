#!/usr/bin/env python3
"""End-to-end tests of where a capture lies on its stores' time line when part of it is lost on its way: the
calibration filter on analog channel 0 of the simulated Vantix 8 replaced by another, or taken out of the chain,
during a capture; the analog store's pipe moved to another creator during a capture; a capture that the filter refuses
for its calibration; and a disaggregator removed while it holds a capture for a pipe to be added back.

Each loss is named by one line, and the capture interface node shows "error": "OtherError" for that capture; the
stores still fed show the capture in "storedCaptureNumber", and end together. The example client, whose capture loses
samples to a filter put in during it, ends with the exit status of a capture not stored whole. The capture after it, stored whole,
lies at the same time on every channel: its analog samples lie at the digital store's times plus the filter's delay
((impulse length - group delay) analog periods), the stores end together within one analog period, and each store's
"dataInterval" grows by the capture's length where the stores ended together before it. Where the analog samples lie is read from the samples themselves: every capture of the
simulated instrument brings the same analog wave from its start, which a calibration whose sections pass the samples
as they come keeps (see filter_timeline_e2e_test.py); the first capture of each test, into new stores, shows it.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import json
import os
import re
import sys
import unittest

from capture_edits_e2e_test import SESSION, CaptureEditTestCase, capture_node, store_ends
from filter_timeline_e2e_test import (ANALOG_CREATOR, ANALOG_STORE, CAPTURE, COMPARED, DIGITAL_CREATOR, DIGITAL_STORE,
                                      DISAGGREGATOR, FILTER, SEARCHED, SET_CALIBRATION, Session, calibration)
from velocore_client import SLOWDOWN, HostProcess, add_node, pipe, route
from velocore_e2e_test import (ERROR_LINE, HostTestCase, is_state_of, milliseconds, nodes_of_doc,
                               start_example_until_stored)

RATE = 1250000.0
PERIOD_MS = 1000.0 / RATE
IMPULSE_LENGTH, GROUP_DELAY = 16, 4
# Where a capture's analog samples begin after the capture's start, in analog periods, through the filter.
FILTER_DELAY = IMPULSE_LENGTH - GROUP_DELAY
START = {"type": "Tervan::Graph::GraphActions::Start"}
REMOVE_PIPE = "Tervan::Graph::GraphActions::RemovePipe"
REMOVE_NODE = "Tervan::Graph::GraphActions::RemoveNode"
SET_CHANNEL = "Tervan::Graph::AnalogCalibrationFilterActions::SetChannel"
NOT_WHOLE = "; the capture is not stored whole"
# How much of a capture the stores hold before the test edits the graph, and how much more before it stops the
# capture, in ms of the capture's own time: the edit falls inside the capture, which stays short.
BEFORE_EDIT_MS = 20.0
MORE_MS = 50.0


def remove_pipe(pipe_id):
    return {"type": REMOVE_PIPE, "id": pipe_id}


def remove_node(node_id):
    return {"type": REMOVE_NODE, "id": node_id}


def set_calibration(node_id, rates):
    return route(node_id, {"type": SET_CALIBRATION, "calibration": calibration(rates, IMPULSE_LENGTH, GROUP_DELAY)})


def lacks_line(store_kind, store, capture):
    """The pattern of the line of a store that lacks part of a capture; group 1 is the count."""
    return re.compile(r"^%s store node %d lacks (\d+) samples? of capture %d \(.*%s" %
                      (store_kind, store, capture, re.escape(NOT_WHOLE)))


class CaptureTimeLineTestCase(CaptureEditTestCase):
    """The filter graph of filter_timeline_e2e_test.py in session SESSION at RATE, its filter calibrated at every rate
    (impulse length 16, group delay 4), and a first capture into its new stores, whose analog samples give the wave
    every capture brings."""

    # The stores of the session.
    STORES = (DIGITAL_STORE, ANALOG_STORE)
    # The refusals a test brings about on purpose, as the host's lines give them.
    refusals = ()

    async def asyncSetUp(self):
        await super().asyncSetUp()
        try:
            self.client = await self.connect()
            self.session = Session(self, self.client, SESSION)
            await self.session.start()
            await self.extend_graph()
            await self.session.set_rate(RATE)
            await self.session.set_calibration(IMPULSE_LENGTH, GROUP_DELAY)
            held = await self.clean_capture(1)
            first = FILTER_DELAY * PERIOD_MS
            self.assertAlmostEqual(milliseconds(held[str(ANALOG_STORE)]["dataInterval"]["begin"]), first, delta=1e-9)
            # The wave from the capture's sample IMPULSE_LENGTH on.
            self.wave = await self.session.analog_samples(first, COMPARED, RATE)
        except BaseException:
            # A set-up that fails is not torn down: the host would outlive the test.
            await asyncio.to_thread(self.host.stop)
            raise

    async def extend_graph(self):
        """Adds to the graph before the first capture."""

    async def state(self):
        """The session's state, as an answer shows it."""
        return (await self.client.actions(SESSION, [])).doc

    async def clean_capture(self, number):
        """A capture stored whole: the stores' states once each shows it."""
        past = max(store_ends(await self.state(), self.STORES).values())
        await self.start_capture()
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
            end > past + MORE_MS for end in store_ends(doc, self.STORES).values()), timeout=60 * SLOWDOWN)
        device = await self.stop_capture()
        self.assertEqual(device["captureNumber"], number, device)
        held = nodes_of_doc(await self.wait_until_stored(number))
        await self.settle_output(self.client)
        device = capture_node(await self.state(), node=self.capture_id)
        self.assertEqual((device["captureNumber"], device["error"]), (number, "NoError"), self.host.describe())
        return held

    async def broken_capture(self, number, edit=None, fed=None):
        """Capture `number`, which is not stored whole: started, edited by `edit` (a coroutine function, if any) once
        every store in `fed` (all of them by default) holds some of it, and stopped once the digital store holds more
        of it after the edit. The stores' states once each shows the capture."""
        fed = self.STORES if fed is None else fed
        past = store_ends(await self.state(), self.STORES)
        await self.start_capture()
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and all(
            store_ends(doc, fed)[store] > past[store] + BEFORE_EDIT_MS for store in fed), timeout=60 * SLOWDOWN)
        if edit is not None:
            await edit()
        edited = store_ends(await self.state(), self.STORES)
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and store_ends(doc, (DIGITAL_STORE,))[
            DIGITAL_STORE] > edited[DIGITAL_STORE] + MORE_MS, timeout=60 * SLOWDOWN)
        self.assertEqual((await self.stop_capture())["captureNumber"], number)
        try:
            return nodes_of_doc(await self.wait_until_stored(number))
        except AssertionError:
            held = nodes_of_doc(await self.state())
            self.fail("not every store shows capture %d: %s" % (number, {
                store: held[str(store)].get("storedCaptureNumber") for store in self.STORES}))

    def assert_end_together(self, held):
        """Every store of the states `held` ends within one analog period of the digital store."""
        ends = {store: milliseconds(held[str(store)]["dataInterval"]["end"]) for store in self.STORES}
        for store in self.STORES:
            self.assertLessEqual(abs(ends[store] - ends[DIGITAL_STORE]), PERIOD_MS * (1 + 1e-9), (store, ends))

    async def capture_error(self, number):
        """Waits until the capture interface node shows "OtherError" for capture `number`."""
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and (
            capture_node(doc, node=self.capture_id).get("captureNumber"),
            capture_node(doc, node=self.capture_id).get("error")) == (number, "OtherError"),
            timeout=30 * SLOWDOWN)

    async def line(self, pattern):
        """The one line of the host that matches `pattern`."""
        await self.settle_output(self.client)
        lines = [line for line in self.host.lines() if re.search(pattern, line)]
        self.assertEqual(len(lines), 1, self.host.describe())
        return lines[0]

    async def next_capture_on_time(self, number, before, filtered=True, together_before=True, digital_begin=None):
        """Capture `number`, clean, after `before` (the stores' states): stored whole, at the same time on every
        channel. Its analog samples lie where the digital store's new part begins, plus the filter's delay when
        `filtered` (the wave, from the capture's sample IMPULSE_LENGTH on, FILTER_DELAY periods after it begins, or
        IMPULSE_LENGTH periods without the filter), within one analog period; every store ends within one analog
        period of the digital store; and, with `together_before` (the stores ended together before it), each store's
        "dataInterval" grew by the same length. Where the digital store ended before is where the capture's digital
        samples begin, unless `digital_begin`, given the stores' states once they show the capture, says otherwise."""
        held = await self.clean_capture(number)
        begin = {store: milliseconds(before[str(store)]["dataInterval"]["end"]) for store in self.STORES}
        end = {store: milliseconds(held[str(store)]["dataInterval"]["end"]) for store in self.STORES}
        grown = {store: end[store] - begin[store] for store in self.STORES}
        # The wave's first sample: where the analog store holds it, searched near where it belongs.
        first = begin[DIGITAL_STORE] if digital_begin is None else digital_begin(held)
        belongs = first + (FILTER_DELAY if filtered else IMPULSE_LENGTH) * PERIOD_MS
        # A store that held nothing before the capture holds nothing before its first sample: the search begins there.
        held_from = milliseconds(held[str(ANALOG_STORE)]["dataInterval"]["begin"])
        before = max(0, min(SEARCHED, round((belongs - held_from) / PERIOD_MS)))
        samples = await self.session.analog_samples(belongs - before * PERIOD_MS, COMPARED + before + SEARCHED, RATE)
        shift = next((offset for offset in sorted(range(-before, SEARCHED + 1), key=abs)
                      if samples[before + offset:before + offset + COMPARED] == self.wave), None)
        found = {"analog shift (periods)": shift, "ends (ms)": end, "grown (ms)": grown}
        self.assertGreater(grown[DIGITAL_STORE], MORE_MS, found)
        self.assertIsNotNone(shift, found)
        self.assertLessEqual(abs(shift), 1, found)
        self.assert_end_together(held)
        if together_before:
            for store in self.STORES:
                self.assertLessEqual(abs(grown[store] - grown[DIGITAL_STORE]), PERIOD_MS * (1 + 1e-9),
                                     (store, found))
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines(ERROR_LINE), list(self.refusals))
        # No loss went by unnamed, as a task's exception.
        self.assertEqual([line for line in self.host.lines() if "threw an exception" in line], [])
        return held


NEW_FILTER = 16


class FilterReplacedTest(CaptureTimeLineTestCase):
    """The calibration filter removed during a capture and another one, of the same calibration, piped in its place."""

    async def test_the_capture_names_what_it_lacks_and_the_next_lies_on_the_digital_times(self):
        async def replace():
            await self.client.actions(SESSION, [remove_pipe(4), remove_pipe(5), remove_node(FILTER)])
            await self.client.actions(SESSION, [add_node(NEW_FILTER, "AnalogCalibrationFilter")])
            await self.client.actions(SESSION, [
                set_calibration(NEW_FILTER, self.session.digital_for),
                pipe(40, (DISAGGREGATOR, "analog-out", 0), (NEW_FILTER, "in")),
                pipe(50, (NEW_FILTER, "out"), (ANALOG_CREATOR, "in")), START])

        held = await self.broken_capture(2, replace)
        line = await self.line(lacks_line("Analog", ANALOG_STORE, 2))
        self.assertIn("of capture 2 (its stream lost them on the way", line)
        # At least the new filter's start-up samples, which it drops.
        self.assertGreaterEqual(int(lacks_line("Analog", ANALOG_STORE, 2).search(line).group(1)), IMPULSE_LENGTH,
                                line)
        await self.capture_error(2)
        self.assert_end_together(held)
        await self.next_capture_on_time(3, held)


class FilterBypassedTest(CaptureTimeLineTestCase):
    """The calibration filter removed during a capture and the disaggregator piped straight to the analog creator."""

    async def test_the_capture_names_what_it_lacks_and_the_next_lies_on_the_digital_times(self):
        async def bypass():
            await self.client.actions(SESSION, [remove_pipe(4), remove_pipe(5), remove_node(FILTER),
                                                pipe(40, (DISAGGREGATOR, "analog-out", 0), (ANALOG_CREATOR, "in"))])

        held = await self.broken_capture(2, bypass)
        line = await self.line(lacks_line("Analog", ANALOG_STORE, 2))
        # At least the group delay: the filter's samples stood that far behind its input's.
        self.assertGreaterEqual(int(lacks_line("Analog", ANALOG_STORE, 2).search(line).group(1)), GROUP_DELAY, line)
        await self.capture_error(2)
        self.assert_end_together(held)
        await self.next_capture_on_time(3, held, filtered=False)


SECOND_ANALOG_CREATOR, SECOND_ANALOG_STORE = 23, 24


class StorePipeMovedTest(CaptureTimeLineTestCase):
    """The analog store's pipe moved during a capture from its creator to another creator of the same filtered
    channel, which feeds a second analog store."""

    STORES = (DIGITAL_STORE, ANALOG_STORE, SECOND_ANALOG_STORE)

    async def extend_graph(self):
        await self.client.actions(SESSION, [
            add_node(SECOND_ANALOG_CREATOR, "AnalogCreatorNode"), add_node(SECOND_ANALOG_STORE, "AnalogStore"),
            pipe(9, (FILTER, "out", 1), (SECOND_ANALOG_CREATOR, "in")),
            pipe(10, (SECOND_ANALOG_CREATOR, "out"), (SECOND_ANALOG_STORE, "in")),
            {"type": "Tervan::Graph::GraphActions::Start"}])

    async def test_the_store_takes_the_capture_up_from_the_other_creator_and_the_next_lies_on_the_digital_times(self):
        async def move():
            await self.client.actions(SESSION, [remove_pipe(6), pipe(11, (SECOND_ANALOG_CREATOR, "out", 1),
                                                                      (ANALOG_STORE, "in"))])

        held = await self.broken_capture(2, move)
        # The other creator hands the pipe the capture where its stream stands: what the store lacks or leaves out of
        # it there (what the first creator had not sent it yet, or sent past where the other stands) is named, and the
        # capture is then not stored whole.
        await self.settle_output(self.client)
        named = [line for line in self.host.lines()
                 if re.search(r"^Analog store node %d (lacks|left out) [0-9]+ samples? of capture 2 " % ANALOG_STORE,
                              line)]
        self.assertLessEqual(len(named), 1, self.host.describe())
        if named:
            await self.capture_error(2)
        self.assertEqual(self.host.lines(r"carries the next capture on"), [])
        self.assert_end_together(held)
        await self.next_capture_on_time(3, held)


class RefusedCaptureTest(CaptureTimeLineTestCase):
    """A capture that the filter refuses, its calibration having no set for the capture's rate, and the calibration set
    right after it."""

    async def test_the_refusal_names_the_capture_and_the_next_captures_lie_on_the_digital_times(self):
        await self.client.actions(SESSION, [set_calibration(FILTER, [rate for rate in self.session.digital_for
                                                                     if rate != RATE])])
        before = nodes_of_doc(await self.state())
        held = await self.broken_capture(2, fed=(DIGITAL_STORE,))
        line = await self.line(r"^AnalogCalibrationFilter node %d refuses " % FILTER)
        self.assertIn(
            "refuses capture 2 (Capture of device 1000003) at 1250000 samples/s: The provided sample rate does not "
            "match the sample rates in our calibration data. None of its samples on this channel pass: it is not "
            "stored whole", line)
        await self.capture_error(2)
        # The analog store holds nothing of it.
        self.assertEqual(held[str(ANALOG_STORE)]["dataInterval"], before[str(ANALOG_STORE)]["dataInterval"])

        await self.client.actions(SESSION, [set_calibration(FILTER, self.session.digital_for)])
        held = await self.next_capture_on_time(3, held, together_before=False)
        await self.next_capture_on_time(4, held)


NEW_DISAGGREGATOR = 3


class DisaggregatorRemovedTest(CaptureTimeLineTestCase):
    """A disaggregator removed while it holds a capture on "digital-out" 0, whose pipe was removed before the capture,
    for a pipe to be added back; another disaggregator then in its place."""

    async def remove_holding(self):
        """Capture 2 without the digital channel's pipe, then the disaggregator removed; the stores' states then."""
        await self.client.actions(SESSION, [remove_pipe(2)])
        past = store_ends(await self.state(), (ANALOG_STORE,))[ANALOG_STORE]
        await self.start_capture()
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and store_ends(
            doc, (ANALOG_STORE,))[ANALOG_STORE] > past + MORE_MS, timeout=60 * SLOWDOWN)
        self.assertEqual((await self.stop_capture())["captureNumber"], 2)
        # Only the analog store gets the capture's end: the digital one's is held with the rest.
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and nodes_of_doc(doc)[str(ANALOG_STORE)].get(
            "storedCaptureNumber") == 2, timeout=90 * SLOWDOWN)
        await self.client.actions(SESSION, [remove_pipe(1), remove_pipe(4), remove_node(DISAGGREGATOR)])
        return nodes_of_doc(await self.state())

    async def test_the_removal_names_what_it_held(self):
        await self.remove_holding()
        line = await self.line(r"^DisaggregatorNode node %d was removed holding " % DISAGGREGATOR)
        self.assertRegex(line, r'^DisaggregatorNode node %d was removed holding [1-9][0-9]* records? of capture 2 on '
                               r'"digital-out" 0 for a pipe to be added back(, the end of capture 2 among them)?: what '
                               r'(it holds|they hold) is not stored' % DISAGGREGATOR)
        await self.capture_error(2)

    # The digital store never gets capture 2's end, which went with the disaggregator: it learns where capture 2 ended
    # from capture 3's first record, and puts capture 3 where the analog store does.
    async def test_the_next_capture_lies_at_one_time(self):
        held = await self.remove_holding()
        await self.client.actions(SESSION, [add_node(NEW_DISAGGREGATOR, "DisaggregatorNode"),
                                            pipe(1, (CAPTURE, "out"), (NEW_DISAGGREGATOR, "in")),
                                            pipe(2, (NEW_DISAGGREGATOR, "digital-out", 0), (DIGITAL_CREATOR, "in")),
                                            pipe(4, (NEW_DISAGGREGATOR, "analog-out", 0), (FILTER, "in")),
                                            START])
        await self.next_capture_on_time(3, held, together_before=False)


class ExampleClientLossTest(HostTestCase):
    """The example client whose capture loses samples on their way to a store: a calibration filter put in its analog
    channel's chain during the capture, in the docs' order, over another connection of the test. The capture
    interface node shows OtherError for it in the answer to the client's stop or only later, once the stores hold
    it."""

    # The example's session, and its analog chain with --digital 0 --analog 0: "analog-out" 0 of its disaggregator,
    # by pipe 110, to the creator 110, which feeds the store 111.
    SESSION = 4100
    SPLIT, CREATOR, STORE, SPLIT_PIPE = 2, 110, 111, 110
    # Long enough for the filter to go in during the capture. A busy machine can let the capture end first: then the
    # test starts again with a new host and a capture twice as long, up to ATTEMPTS times.
    SECONDS = 4
    ATTEMPTS = 4

    async def start_example_and_put_the_filter_in(self, seconds):
        """Starts the example's capture of `seconds` and puts the filter in its analog chain once its stores hold
        samples; returns the example, its folder and its output so far, and the editing client, or None when the
        capture ended before the filter was in."""
        example, folder, printed = await start_example_until_stored(
            self, self.host.port, seconds, "--digital", "0", "--analog", "0", "--session", str(self.SESSION))
        rate = json.loads(re.search(r"^capturing from .* at (\{.*\})$", "\n".join(printed), re.M).group(1))
        editor = await self.connect()
        await editor.actions(self.SESSION, [
            remove_pipe(self.SPLIT_PIPE), add_node(NEW_FILTER, "AnalogCalibrationFilter"),
            pipe(900, (self.SPLIT, "analog-out", 0), (NEW_FILTER, "in")),
            pipe(901, (NEW_FILTER, "out"), (self.CREATOR, "in"))])
        started = nodes_of_doc((await editor.actions(self.SESSION, [
            set_calibration(NEW_FILTER, [rate["analog"]]),
            route(NEW_FILTER, {"type": SET_CHANNEL, "channel": 0}), START])).doc)
        if started[str(CAPTURE)].get("capturingDevice") != "1000003":
            example.kill()
            await example.wait()
            return None
        return example, folder, printed, editor

    async def test_a_capture_not_stored_whole_is_written_and_told_by_the_exit_status(self):
        seconds = self.SECONDS
        for attempt in range(1, self.ATTEMPTS + 1):
            started = await self.start_example_and_put_the_filter_in(seconds)
            if started is not None:
                break
            self.assertLess(attempt, self.ATTEMPTS, "the capture ended before the filter was in, %d times, the last "
                                                    "one of %g s" % (attempt, seconds))
            print("\nthe capture of %g s ended before the filter was in; again with a new host" % seconds,
                  file=sys.stderr)
            self.assertEqual(await asyncio.to_thread(self.host.stop), 0, self.host.describe())
            self.host = await asyncio.to_thread(HostProcess.start)
            seconds *= 2
        example, folder, printed, editor = started

        # The rest of the capture, then the files.
        rest, errors = await asyncio.wait_for(example.communicate(), (seconds + 60) * SLOWDOWN)
        output, errors = "\n".join(printed) + "\n" + rest.decode(), errors.decode()
        self.assertEqual(example.returncode, 4, output + errors)
        self.assertEqual(errors, "the capture is not stored whole: the server shows OtherError for it once its stores "
                                 "hold it (its output says what they lack): writing what the server stored\n")
        # Both files written all the same.
        written = dict(re.findall(r"^\S+/([a-z]+-\d\.[a-z0-9]+): (\d+) samples at ", output, re.M))
        self.assertEqual(sorted(written), ["analog-0.f32", "digital-0.u64"], output)
        self.assertEqual(os.path.getsize(os.path.join(folder, "analog-0.f32")), 4 * int(written["analog-0.f32"]))
        # The loss the error stands for, named by the analog store: the new filter's start-up samples.
        await self.settle_output(editor)
        self.assertEqual(len([line for line in self.host.lines() if lacks_line("Analog", self.STORE, 1).search(line)]),
                         1, self.host.describe())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
