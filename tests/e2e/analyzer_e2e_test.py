#!/usr/bin/env python3
"""End-to-end test of the analyzer host node over WebSocket.

A session's graph holds a digital store restored from a file and an analyzer node reading it through the store's
interface; the client loads a test plug-in, selects and configures it, starts the analysis, receives the frame rows on
the graph output "frames", and asks for bubbles and markers on "requests", answered on "results".

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY, ANALYZER_PLUGIN (the well-behaved test plug-in) and
VELOCORE_STORE_FILE_WRITER (the program that writes the store file).
"""

import asyncio
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from velocore_client import (SLOWDOWN, add_node, edge_counter_run as shared_edge_counter_run, pipe, port,
                             release_file, route, simulated_analysis_graph, wait_with_progress)
from velocore_e2e_test import HostTestCase, nodes, readme_text

PLUGIN = os.environ.get("ANALYZER_PLUGIN", "")
STORE_FILE_WRITER = os.environ.get("VELOCORE_STORE_FILE_WRITER", "")
# The test plug-ins are built side by side.
PLUGIN_DIRECTORY = os.path.dirname(PLUGIN)

# The Stubborn plug-in's loop ignores the stop request until this file exists; the hosts inherit the variable.
RELEASE_FILE = release_file("stubborn-", "STUBBORN_RELEASE_FILE")

STORE = "Tervan::Graph::DigitalStore"
ANALYZER = "Tervan::Graph::AnalyzerNode"
ACTIONS = "Tervan::Graph::LegacyAnalyzerActions::"
JSON_DATA = "Tervan::Graph::JsonData"
DIGITAL_DATA = "Tervan::Graph::DigitalData"
RENDER_REQUEST = "Tervan::Graph::LegacyAnalyzer::RenderRequestData"
RENDER_RESULT = "Tervan::Graph::LegacyAnalyzer::RenderResultData"
SESSION = 31
ZERO_TIME = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}
STORE_ID = 2
ANALYZER_ID = 3
# The store file: 205 samples at 1 MHz, transitions every 5 samples from sample 5 (40 of them). With two transitions
# per frame the analyzer makes 19 frames: frame k from sample 10k + 5 to 10k + 14.
FRAMES = 19


def output_of(port_name, data_type):
    def match(doc):
        contents = doc["contents"]
        return (contents.get("type") == data_type and contents.get("meta", {}).get("sessionId") == SESSION and
                contents["meta"].get("portName") == port_name)
    return match


def analyzer_state(doc):
    contents = doc["contents"]
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != SESSION:
        return None
    return contents["graphState"]["graph"]["nodes"].get(str(ANALYZER_ID))


def processed_interval(doc):
    current = (analyzer_state(doc) or {}).get("currentAnalyzer") or {}
    return current.get("state", {}).get("processedInterval")


def rows_after(client, message=None):
    """The frame rows received after `message` (a reply), or all of them, in order."""
    messages = client.messages
    if message is not None:
        messages = messages[next(index for index, kept in enumerate(messages) if kept is message) + 1:]
    return [row for kept in messages if output_of("frames", JSON_DATA)(kept.doc)
            for row in kept.doc["contents"]["document"]]


# Rows of tens of thousands of frames take a few seconds, and much longer on a busy machine.
ROWS_WAIT = 60.0
# Rows come with every poll (every 100 ms) while some wait: this long without one is a stall, however slow the machine.
ROWS_STALL = 30.0


async def wait_for_rows(client, count, message=None):
    """Waits until at least `count` frame rows have come after `message` (a reply), or at all, for as long as rows keep
    coming: it fails once ROWS_STALL seconds bring none."""
    received = len(rows_after(client, message))
    last_row = time.monotonic()
    while received < count:
        await asyncio.sleep(0.1)
        now = len(rows_after(client, message))
        if now > received:
            received, last_row = now, time.monotonic()
        elif time.monotonic() - last_row > ROWS_STALL:
            raise AssertionError("%d of %d frame rows, then none for %s s" % (received, count, ROWS_STALL))


async def settled_row_count(client):
    """The number of frame rows received once half a second (five polls) has brought no more."""
    count = len(rows_after(client))
    while True:
        await asyncio.sleep(0.5)
        now = len(rows_after(client))
        if now == count:
            return count
        count = now


async def every_frame_row(client):
    """The rows of the store file's FRAMES frames, from the arrays that "frames" has sent and sends."""
    await wait_for_rows(client, FRAMES)
    return rows_after(client)


def maps_file(pid, path):
    """Whether the process has the library loaded from the file: the loader maps a private copy named after it."""
    copy = " /memfd:%s (deleted)" % os.path.basename(path)
    with open("/proc/%d/maps" % pid) as maps:
        return any(line.rstrip("\n").endswith(copy) for line in maps)


def frames_graph():
    """The store, fed by nothing (its data comes from a file), lent to the analyzer, whose frames leave "frames"."""
    return [
        add_node(STORE_ID, STORE),
        add_node(ANALYZER_ID, ANALYZER),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"in": port(DIGITAL_DATA)},
         "outputPorts": {"frames": port(JSON_DATA)}},
        pipe(0, (0, "in"), (STORE_ID, "in")),
        pipe(1, (ANALYZER_ID, "frames"), (0, "frames")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
    ]


def edge_counter_run(store_file, starting_time=ZERO_TIME):
    """The Edge Counter's run over `store_file` in this test's graph, from `starting_time` (see
    velocore_client.edge_counter_run)."""
    return shared_edge_counter_run(STORE_ID, ANALYZER_ID, PLUGIN, store_file, starting_time)


def render_graph():
    """The store, fed by nothing (its data comes from a file), lent to the analyzer, whose frames leave "frames" and
    whose render answers to "requests" leave "results"."""
    return [
        add_node(STORE_ID, STORE),
        add_node(ANALYZER_ID, ANALYZER),
        {"type": "Tervan::Graph::GraphActions::SetPorts",
         "inputPorts": {"in": port(DIGITAL_DATA), "requests": port(RENDER_REQUEST)},
         "outputPorts": {"frames": port(JSON_DATA), "results": port(RENDER_RESULT)}},
        pipe(0, (0, "in"), (STORE_ID, "in")),
        pipe(1, (0, "requests"), (ANALYZER_ID, "requests")),
        pipe(2, (ANALYZER_ID, "frames"), (0, "frames")),
        pipe(3, (ANALYZER_ID, "results"), (0, "results")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
    ]


def frames_in(bubbles):
    """The frame ids of render answer bubbles, in order."""
    ids = []
    for bubble in bubbles:
        if bubble["type"] == "SingleBubble":
            ids.append(bubble["frameId"])
        else:
            ids.extend(range(bubble["frameIdInterval"]["begin"], bubble["frameIdInterval"]["end"] + 1))
    return ids


RATE_STORE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                               "rate_store_file.py")


class AnalyzerTest(HostTestCase):

    async def many_frames_session(self, store_file):
        """A session whose analyzer reads a store restored from `store_file`, written here: 100,001 transitions 5
        samples apart at 1 MHz, 50,000 frames of two for the Edge Counter, whose rows take several polls; its frames
        leave "frames"."""
        self.assertTrue(PLUGIN and STORE_FILE_WRITER, "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000000", "5x100002"], check=True)
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, frames_graph())
        return client

    async def test_frames_and_render_answers_reach_the_client(self):
        self.assertTrue(PLUGIN and STORE_FILE_WRITER, "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            # 1 MHz from the epoch, starting low, in one chunk.
            subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000"] + ["5"] * 41, check=True)

            client = await self.connect()
            await client.init(SESSION)
            state = await client.actions(SESSION, [
                add_node(STORE_ID, STORE),
                add_node(ANALYZER_ID, ANALYZER),
                {"type": "Tervan::Graph::GraphActions::SetPorts",
                 "inputPorts": {"in": port(DIGITAL_DATA), "requests": port(RENDER_REQUEST)},
                 "outputPorts": {"frames": port(JSON_DATA), "results": port(RENDER_RESULT)}},
                # The store's input makes it a valid node; its data comes from the file.
                pipe(0, (0, "in"), (STORE_ID, "in")),
                pipe(1, (0, "requests"), (ANALYZER_ID, "requests")),
                pipe(2, (ANALYZER_ID, "frames"), (0, "frames")),
                pipe(3, (ANALYZER_ID, "results"), (0, "results")),
                {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
                 "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
            ])
            state = await client.actions(SESSION, edge_counter_run(store_file))
            analyzer = nodes(state)[str(ANALYZER_ID)]
            self.assertEqual(analyzer["type"], "Tervan::Graph::LegacyAnalyzerState")
            self.assertEqual(analyzer["availableAnalyzerPlugins"], [{"name": "Edge Counter"}])
            current = analyzer["currentAnalyzer"]
            self.assertEqual(current["name"], "Edge Counter")
            self.assertEqual(current["state"]["type"], "Ready")
            self.assertTrue(current["state"]["isAnalyzing"])
            self.assertEqual(current["state"]["channelsWithBubbles"], [0])
            self.assertEqual([setting["title"] for setting in current["settings"]["settings"]],
                             ["Input", "Edges per frame", "Frame limit", "Label", "Follow new data"])

            # Every frame arrives as a row, in order, in one or more arrays (one per poll).
            rows = await every_frame_row(client)
            self.assertEqual([row["id"] for row in rows], [str(index) for index in range(FRAMES)])
            self.assertEqual(list(rows[0]), ["id", "leftEdgeSec", "widthSec", "analyzerId", "value.Ascii",
                                             "value.AsciiHex", "value.Binary", "value.Decimal", "value.Hexadecimal"])
            self.assertAlmostEqual(rows[3]["leftEdgeSec"], 35e-6, places=12)
            self.assertAlmostEqual(rows[3]["widthSec"], 9e-6, places=12)
            self.assertEqual(rows[3]["analyzerId"], "")
            self.assertEqual(rows[3]["value.Decimal"], "3\nlevel 1")

            # The processed interval reaches the state: up to the last frame's closing transition, at sample 195.
            await client.wait_for(lambda doc: processed_interval(doc) is not None)

            request_id = 77
            await client.push(SESSION, "requests", 0, {
                "type": RENDER_REQUEST, "id": request_id, "widthPx": 40,
                "leftEdgeTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}, "secondsPerPx": 1e-6,
                "minimumBubbleWidth": 1, "minimumBubbleGap": 0, "maximumMarkerResults": 10,
                "displayRadix": "Decimal", "channels": [0, 9]})
            answer = await client.wait_for(
                lambda doc: output_of("results", RENDER_RESULT)(doc) and doc["contents"]["id"] == request_id)
            result = answer.doc["contents"]["result"]
            self.assertEqual(list(result["protocolBubbles"]), ["0"])
            self.assertEqual(result["protocolBubbles"]["0"][:2], [
                {"type": "SingleBubble", "frameId": 0, "interval": {"begin": 5, "end": 14},
                 "displayText": ["E 0", "0"]},
                {"type": "SingleBubble", "frameId": 1, "interval": {"begin": 15, "end": 24},
                 "displayText": ["E 1", "1"]}])
            self.assertEqual(result["markers"]["0"][:2],
                             [{"x": 5, "markerType": "UpArrow"}, {"x": 15, "markerType": "UpArrow"}])

            stopped = await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
            status = nodes(stopped)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
            self.assertFalse(status["isAnalyzing"])
            end = status["processedInterval"]["end"]
            self.assertEqual(end["unixTimeMilliseconds"], 0)
            self.assertAlmostEqual(end["fractionalMilliseconds"], 0.195, places=12)

            # Every state of the analyzer, from the one its AddNode was answered with to the stop, has its own three
            # members and nothing of what other nodes' states show.
            shown = [analyzer_state(message.doc) for message in client.messages]
            shown = [state for state in shown if state is not None]
            self.assertGreaterEqual(len(shown), 3)
            for state in shown:
                self.assertEqual(list(state), ["type", "availableAnalyzerPlugins", "currentAnalyzer"])

    async def test_the_starting_time_sets_only_where_the_processed_interval_begins(self):
        self.assertTrue(PLUGIN and STORE_FILE_WRITER, "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        self.assertIn('The plug-in reads each channel from the oldest sample its store holds, whatever '
                      '`"startingTime"` says: that time only sets where `"processedInterval"` begins',
                      readme_text("Load, select and start"))
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000"] + ["5"] * 41, check=True)
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, frames_graph())
            # Started at 0.1 ms, sample 100, of 205 samples.
            starting_time = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.1}
            await client.actions(SESSION, edge_counter_run(store_file, starting_time))

            # Every frame from the first sample on, the first at sample 5.
            rows = await every_frame_row(client)
            self.assertEqual([row["id"] for row in rows], [str(index) for index in range(FRAMES)])
            self.assertAlmostEqual(rows[0]["leftEdgeSec"], 5e-6, places=12)
            # The processed interval runs from the starting time to the last frame's closing transition.
            await client.wait_for(lambda doc: (processed_interval(doc) or {}).get("end", {}).get(
                "fractionalMilliseconds", 0) > 0.19)
            stopped = await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
            interval = nodes(stopped)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["processedInterval"]
            self.assertEqual(interval["begin"], {"unixTimeMilliseconds": 0.0, "fractionalMilliseconds": 0.1})
            self.assertAlmostEqual(interval["end"]["fractionalMilliseconds"], 0.195, places=12)

    async def test_an_analysis_started_before_its_data_reads_the_first_level_stored(self):
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, simulated_analysis_graph(STORE_ID, ANALYZER_ID))
        # The analysis starts while the store is empty, in the list that starts the simulation filling it: a line that
        # is High from sample 0. The plug-in waits for sample 0 with a look-ahead, then reads its level.
        started = await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers",
                                "path": os.path.join(PLUGIN_DIRECTORY, "libFirstLevel.so")}),
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "First Level"}}),
            {"type": "Tervan::Graph::GraphActions::Start"},
            route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                "sampleRate": 1000000, "sampleZeroTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}}}),
            route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis",
                                "startingTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}}),
        ])
        status = nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
        self.assertTrue(status["isSimulating"] and status["isAnalyzing"], status)
        answer = await client.wait_for(output_of("frames", JSON_DATA))
        rows = answer.doc["contents"]["document"]
        self.assertEqual([(row["id"], row["value.Decimal"]) for row in rows], [("0", "0\nlevel 1")])
        await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}),
                                       route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])

    async def test_a_restart_with_rows_waiting_sends_every_row_once_in_order(self):
        # The last frame closes at sample 500,005.
        frames = 50000
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            client = await self.many_frames_session(store_file)
            await client.actions(SESSION, edge_counter_run(store_file))

            def finished(doc):
                end = (processed_interval(doc) or {}).get("end", {})
                return end.get("unixTimeMilliseconds") == 500 and abs(end["fractionalMilliseconds"] - 0.005) < 1e-9
            # Every frame made, and the first poll's rows sent: the rest wait for the next polls.
            await client.wait_for(finished, ROWS_WAIT)
            await client.wait_for(output_of("frames", JSON_DATA))
            self.assertLess(len(rows_after(client)), frames, "no rows were left waiting")
            # The stopped analyzer's start is refused; its results stay, and their rows go on.
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"}),
                                           route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": {
                                               "unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}})])
            await wait_for_rows(client, frames)
            self.assertEqual([row["id"] for row in rows_after(client)], [str(index) for index in range(frames)])
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])

    # The Edge Counter on the simulation's channel 0 (a transition every 10 samples), a frame per two transitions,
    # following new data.
    LIVE_SELECT = [
        route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
        route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
            {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 1},
            {"type": "Integer", "value": 0}, {"type": "Text", "value": "E"}, {"type": "Bool", "value": True}]}),
    ]
    LIVE_START = route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME})
    # The simulation's rate: 1,000 frames a second, some 250 kB of rows. The client decodes every row, and a reply
    # comes only after the rows sent before it: at 1 MHz (25 MB of rows a second, and a fresh analyzer's rows of the
    # stored capture at the polls' full pace) a client on a busy machine fell further behind with every poll, and a
    # reply waited behind seconds of rows.
    LIVE_RATE = 10000

    async def live_analysis_session(self):
        """A session whose Edge Counter follows a simulated capture, once 1,000 of its rows have arrived."""
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, simulated_analysis_graph(STORE_ID, ANALYZER_ID))
        await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN}), *self.LIVE_SELECT,
            {"type": "Tervan::Graph::GraphActions::Start"},
            route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                "sampleRate": self.LIVE_RATE, "sampleZeroTime": ZERO_TIME}}),
            self.LIVE_START,
        ])
        await wait_for_rows(client, 1000)
        return client

    async def test_a_stopped_analyzer_does_not_start_again_and_a_fresh_one_follows_the_live_capture(self):
        select, start = self.LIVE_SELECT, self.LIVE_START
        stop = route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})
        client = await self.live_analysis_session()
        await client.actions(SESSION, [stop])
        stopped_rows = await settled_row_count(client)

        # A start of the stopped analyzer is refused with a line that names the remedy; its rows do not come again,
        # and no new ones come while the capture grows.
        refused = await client.actions(SESSION, [start])
        self.assertFalse(nodes(refused)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
        await asyncio.to_thread(
            self.host.wait_for_line, 'StartAnalysis refused: analyzer "Edge Counter" in session %d node %d has been '
            'stopped, and a stopped analyzer does not run again; SelectAnalyzer makes a fresh one' % (SESSION,
                                                                                                 ANALYZER_ID))
        self.assertEqual(await settled_row_count(client), stopped_rows)
        ids = [int(row["id"]) for row in rows_after(client)]
        self.assertEqual(ids, list(range(stopped_rows)))

        # A fresh analyzer reads the capture from its first stored sample, past the frames of the stopped one: the
        # capture grew until the selection (which ends the simulation with the analyzer it replaces).
        started = await client.actions(SESSION, [*select, start])
        self.assertTrue(nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
        await wait_for_rows(client, stopped_rows + 1, started)
        fresh = [int(row["id"]) for row in rows_after(client, started)]
        self.assertEqual(fresh, list(range(len(fresh))))
        await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}), stop])

    async def test_a_selection_that_makes_no_analyzer_lets_go_of_the_running_one(self):
        client = await self.live_analysis_session()
        # The state shows no analyzer after it, and the node keeps none running out of the client's reach: its rows
        # stop with the answer, and a stop is answered, with nothing to stop.
        failed = await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "No Such"}})])
        # The member stays, null.
        self.assertIsNone(nodes(failed)[str(ANALYZER_ID)]["currentAnalyzer"])
        stopped = await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
        self.assertEqual(stopped.doc["contents"]["type"], "Tervan::Graph::GraphStateData", stopped.doc)
        await asyncio.sleep(0.5)
        self.assertEqual(rows_after(client, failed), [])
        await asyncio.to_thread(
            self.host.wait_for_line, 'SelectAnalyzer made no analyzer, so analyzer "Edge Counter" in session %d node %d '
            'is let go of too, its analysis stopped: the state shows no analyzer' % (SESSION, ANALYZER_ID))
        # A fresh analyzer follows the capture.
        started = await client.actions(SESSION, [*self.LIVE_SELECT, self.LIVE_START])
        self.assertTrue(nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
        await wait_for_rows(client, 1000, started)
        await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}),
                                       route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])

    async def test_after_a_selection_no_row_of_the_analyzer_it_replaced_arrives(self):
        frames = 50000
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            client = await self.many_frames_session(store_file)
            run = edge_counter_run(store_file)
            await client.actions(SESSION, run)
            await client.wait_for(output_of("frames", JSON_DATA))
            self.assertLess(len(rows_after(client)), frames, "no rows were left waiting")
            # A restart, then another analyzer while rows of the first still wait: none of them comes after the
            # selection's answer, though the selection starts nothing.
            stop = route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})
            await client.actions(SESSION, [stop, run[-1]])
            selected = await client.actions(SESSION, run[2:4])
            await asyncio.sleep(0.5)
            self.assertEqual(rows_after(client, selected), [])
            # The new analyzer's rows come in full and in order once it starts.
            started = await client.actions(SESSION, [run[-1]])
            await wait_for_rows(client, frames, started)
            self.assertEqual([row["id"] for row in rows_after(client, started)],
                             [str(index) for index in range(frames)])
            await client.actions(SESSION, [stop])

    async def test_frames_that_touch_keep_their_own_bubbles_and_a_render_holds_only_the_windows(self):
        # Transitions every 10 samples at 1 MHz from sample 10: with one edge per frame, frame k runs from sample
        # 10 (k + 1) to 10 (k + 2) - 1, each touching the next, 19,998 of them. A window of 100 pixels of 10 us from
        # 1.005 ms holds frames 99 to 199, each about a pixel wide, the next beginning in the last pixel of the one
        # before.
        frames = 19998
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "touching.store")
            subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000000", "10x20000"], check=True)
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, render_graph())
            run = edge_counter_run(store_file)
            run[3]["action"]["newSettings"][1]["value"] = 0
            await client.actions(SESSION, run)
            await wait_for_rows(client, frames)

            window = list(range(99, 200))
            for request_id, gap in ((81, 0), (82, 1)):
                await client.push(SESSION, "requests", 0, {
                    "type": RENDER_REQUEST, "id": request_id, "widthPx": 100,
                    "leftEdgeTime": {"unixTimeMilliseconds": 1, "fractionalMilliseconds": 0.005},
                    "secondsPerPx": 1e-5, "minimumBubbleWidth": 2, "minimumBubbleGap": gap,
                    "maximumMarkerResults": 10, "displayRadix": "Decimal", "channels": [0]})
            answers = {}
            for request_id in (81, 82):
                answer = await client.wait_for(
                    lambda doc, wanted=request_id: output_of("results", RENDER_RESULT)(doc) and
                    doc["contents"]["id"] == wanted)
                answers[request_id] = answer.doc["contents"]["result"]["protocolBubbles"]["0"]
            # Without a gap: bubbles of two frames each, every frame of the window in one of them.
            self.assertEqual(frames_in(answers[81]), window)
            self.assertEqual(len(answers[81]), 51)
            # With a gap of a pixel, frames that touch are closer than the gap and merge: the window's only.
            self.assertEqual([bubble.get("frameIdInterval") for bubble in answers[82]], [{"begin": 99, "end": 199}])
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])

    async def test_a_settings_change_during_a_simulation_ends_it(self):
        with tempfile.TemporaryDirectory() as directory:
            rate_file = os.path.join(directory, "rate.store")
            subprocess.run(["/usr/bin/python3", RATE_STORE_FILE, rate_file, "1000000"], check=True)
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, simulated_analysis_graph(STORE_ID, ANALYZER_ID))
            started = await client.actions(SESSION, [
                route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": rate_file}),
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN}), *self.LIVE_SELECT,
                {"type": "Tervan::Graph::GraphActions::Start"},
                route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                    "sampleRate": 1000000, "sampleZeroTime": ZERO_TIME}}),
                self.LIVE_START,
            ])
            status = nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
            self.assertTrue(status["isSimulating"] and status["isAnalyzing"], status)

            def stored_end(doc):
                """The end of the store's data in ms, from a state that shows the store."""
                contents = doc["contents"]
                if contents.get("type") != "Tervan::Graph::GraphStateData":
                    return None
                interval = contents["graphState"]["graph"]["nodes"].get(str(STORE_ID), {}).get("dataInterval")
                if interval is None:
                    return None
                return interval["end"]["unixTimeMilliseconds"] + interval["end"]["fractionalMilliseconds"]

            def latest_end():
                return max((end for end in (stored_end(kept.doc) for kept in client.messages) if end is not None),
                           default=0.0)
            await client.wait_for(lambda doc: (stored_end(doc) or 0.0) > 300.0)

            # The settings change stops the analysis and the simulation with it: the state says so, and the store
            # stops growing once what was on its way has been stored and shown.
            changed = await client.actions(SESSION, [self.LIVE_SELECT[1]])
            status = nodes(changed)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
            self.assertFalse(status["isSimulating"], status)
            self.assertFalse(status["isAnalyzing"], status)
            await asyncio.sleep(0.5 * SLOWDOWN)
            settled = latest_end()
            await asyncio.sleep(1.0)
            self.assertEqual(latest_end(), settled)

            # A new StartSimulation is taken, and the state shows it.
            restarted = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                    "sampleRate": 1000000, "sampleZeroTime": ZERO_TIME}})])
            self.assertTrue(nodes(restarted)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isSimulating"])
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"})])

    async def test_a_start_refused_for_refused_settings_says_whose_and_why(self):
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, [add_node(ANALYZER_ID, ANALYZER)])
        refused = await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN}),
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
            route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                {"type": "Channel"}, {"type": "NumberList", "value": 1}, {"type": "Integer", "value": 0},
                {"type": "Text", "value": "E"}, {"type": "Bool", "value": False}]}),
        ])
        self.assertEqual(nodes(refused)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["type"], "NotReady")
        # The start gets no reply: its action fails, and the line before the failure says why.
        await client.send_actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis",
                                                                "startingTime": ZERO_TIME})])
        await asyncio.to_thread(
            self.host.wait_for_line, 'StartAnalysis refused: analyzer "Edge Counter" in session %d node %d is not '
            'ready, its settings were refused: Please select an input channel' % (SESSION, ANALYZER_ID))

    async def test_a_path_holding_a_zero_character_loads_nothing(self):
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, [add_node(ANALYZER_ID, ANALYZER)])
        loaded = await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN})])
        self.assertEqual(nodes(loaded)[str(ANALYZER_ID)]["availableAnalyzerPlugins"], [{"name": "Edge Counter"}])
        # Cut at the zero, the path would name the plug-in again.
        refused = await client.actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN + "\u0000.txt"})])
        self.assertEqual(nodes(refused)[str(ANALYZER_ID)]["availableAnalyzerPlugins"], [])

    async def test_a_loop_that_ignores_the_stop_holds_up_nobody_and_keeps_its_library(self):
        with tempfile.TemporaryDirectory() as directory:
            plugin = os.path.join(directory, "libStubborn.so")
            shutil.copyfile(os.path.join(PLUGIN_DIRECTORY, "libStubborn.so"), plugin)
            client = await self.connect()
            await client.init(SESSION)
            # The node's own actions convert once the node exists.
            await client.actions(SESSION, [add_node(ANALYZER_ID, ANALYZER)])
            started = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Stubborn"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis",
                                    "startingTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}}),
            ])
            self.assertTrue(nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])

            # The stop gives up on the loop after its grace period; the analysis still shows as running, with the
            # line the README quotes.
            readme = readme_text("Load, select and start")
            quoted = re.search(r"is left running, with the line `([^`]*)`", readme)
            self.assertIsNotNone(quoted, "the README does not quote the line of a loop left running")
            self.assertIn('After such a `StopAnalysis` its answer, and the states after it, still show '
                          '`"isAnalyzing": true`', readme)
            stopped = await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
            self.assertTrue(nodes(stopped)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
            await asyncio.to_thread(
                self.host.wait_for_line,
                quoted.group(1).replace("session 2 node 50", "session %d node %d" % (SESSION, ANALYZER_ID)) + " [ ")

            # Other sessions are served, and the session itself goes, while the loop runs on with its library.
            await client.init(SESSION + 1)
            await client.actions(SESSION + 1, [add_node(ANALYZER_ID, ANALYZER)])
            await client.reply(await client.send_delete(SESSION))
            self.assertTrue(maps_file(self.host.pid, plugin))

            # Released, the loop returns; its thread destroys the analyzer, and the library is closed.
            open(RELEASE_FILE, "w").close()
            await wait_with_progress(lambda: not maps_file(self.host.pid, plugin), self.progress,
                                     lambda: "the plug-in's library unloaded\n" + self.host.describe())


if __name__ == "__main__":
    unittest.main()
