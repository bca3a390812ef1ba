#!/usr/bin/env python3
"""End-to-end tests of an analyzer plug-in whose calls do not return, or take long: the generator, the frame-table and
bubble text functions and the analysis loop (the test plug-in "Stuck Calls", whose settings choose the call), on every
path that lets go of the analyzer and on the requests that only stop something.

LetGoTest: for each call kind, stuck for good and with every call taking 3 s: SelectAnalyzer (also of a name not
loaded), RemoveNode and DeleteGraphData are each answered within the grace period, with one "Letting go" line naming the
analyzer, the node and the call (and no other line about it); no call of the analyzer begins after the let-go (the
rows' columns and a render's bubbles included), and the call's thread destroys the analyzer as soon as the call
returns; the stops, the graph's Stop, edits of the node's pipes and API connections and a connected store removed are
answered without waiting for the call and say nothing new (a loop that ignores StopAnalysis keeps its own line);
SetAnalyzerSettings is refused with its line. Then sessions of eight stuck nodes, of one kind and of mixed kinds,
deleted within one grace period in all, and a RemoveNode followed at once by DeleteGraphData. Another client is answered
throughout. Its waits for what comes in its own time fail only once nothing has changed for long (wait_with_progress).

ClosedConnectionTest: a closed connection ends sessions holding one and eight stuck nodes within one grace period.

HostEndTest: SIGTERM ends the host within its bound with one stuck text function, with eight stuck calls of mixed
kinds, and right after a RemoveNode of a stuck node.

SlowTextsTest: with every BuildBubbleText call taking 20 ms, a render of 763 bubbles is answered within its second with
none of its bubbles' texts, saying how far its calls got; no call of its job begins after the answer, the frame rows
that follow come within about a second of it, and a later render of ten bubbles has its texts.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and ANALYZER_PLUGIN (the Edge Counter test plug-in, beside which the
others are built), and VELOCORE_END_RECORDER; one test class per run.
"""

import asyncio
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from plugin_calls_e2e_test import (ACTIONS, ANALYZER, GRACE, GRAPH_ACTIONS, PLUGIN_DIRECTORY, RATE_STORE_FILE, SLACK,
                                   STORE, ZERO_TIME, PluginCallTestCase, Probe, maps_file, of_probe)
from velocore_client import (END_BOUND, STOPPED_WITHIN, TimedWait, add_node, pipe, port, release_file, route,
                             wait_with_progress)
from velocore_e2e_test import nodes, nodes_of_doc

# The plug-in's stuck calls wait until this file exists, and add a line to ENTERED_FILE as they begin; an analyzer
# whose settings chose a call journals that call's entries and returns and its own destruction in JOURNAL_FILE. The
# hosts inherit the variable.
RELEASE_FILE = release_file("stuck-calls-", "STUCK_CALLS_RELEASE_FILE")
ENTERED_FILE = RELEASE_FILE + ".entered"
JOURNAL_FILE = RELEASE_FILE + ".journal"

JSON_DATA = "Tervan::Graph::JsonData"
RENDER_REQUEST = "Tervan::Graph::LegacyAnalyzer::RenderRequestData"
RENDER_RESULT = "Tervan::Graph::LegacyAnalyzer::RenderResultData"
STORE_ID, FIRST_ANALYZER = 2, 3
RATE = 1000000

# The calls, by the value of the plug-in's "Stuck call" setting.
CALLS = {"BuildSimulationChannels": 1, "BuildFrameTableText": 2, "BuildBubbleText": 3, "RunAnalysis": 4}
MIXED = ["BuildSimulationChannels", "BuildFrameTableText", "BuildBubbleText", "RunAnalysis"] * 2
NODE_END = "the node's end (its removal, or its session's or the server's end)"


def letting_go(session, node, request, call):
    return ('Letting go of analyzer "Stuck Calls" in session %d node %d for %s: it did not return from %s within 1 s, '
            'and is left to that call, whose thread destroys it once the call returns' % (session, node, request, call))


def stuck_settings(call=0, seconds=0, every=False, milliseconds=0, frames=10, frame_period=0):
    """The plug-in's settings: the call (by CALLS' value, 0 for none) that takes `seconds` and `milliseconds` (both 0:
    until released), its first call or, with `every`, every call; the frames made at the start, and the milliseconds
    between the frames made later (0: none)."""
    return [{"type": "NumberList", "value": call}, {"type": "Integer", "value": seconds},
            {"type": "Bool", "value": every}, {"type": "Integer", "value": milliseconds},
            {"type": "Integer", "value": frames}, {"type": "Integer", "value": frame_period}]


def stuck_graph(count):
    """A store with a sample rate from a file, lent to `count` analyzer nodes; each node's "requests" comes from index k
    of the graph input "requests", its "frames" and "results" leave index k of the graph outputs of those names."""
    actions = [add_node(STORE_ID, STORE), {
        "type": GRAPH_ACTIONS + "SetPorts",
        "inputPorts": {"in": port("Tervan::Graph::DigitalData"), "requests": port(RENDER_REQUEST, count)},
        "outputPorts": {"frames": port(JSON_DATA, count), "results": port(RENDER_RESULT, count)}},
        pipe(1, (0, "in"), (STORE_ID, "in"))]
    for k in range(count):
        node = FIRST_ANALYZER + k
        actions += [
            add_node(node, ANALYZER),
            pipe(10 + 3 * k, (0, "requests", k), (node, "requests")),
            pipe(11 + 3 * k, (node, "frames"), (0, "frames", k)),
            pipe(12 + 3 * k, (node, "results"), (0, "results", k)),
            {"type": GRAPH_ACTIONS + "ConnectApi", "id": 10 + k,
             "connection": {"fromNodeId": STORE_ID, "toNodeId": node, "toApiIndex": 0}}]
    return actions


def render_request(request_id):
    """Ten frames of ten samples, a hundred pixels each: ten single bubbles with texts."""
    return {"type": RENDER_REQUEST, "id": request_id, "widthPx": 1000, "leftEdgeTime": ZERO_TIME,
            "secondsPerPx": 1e-7, "minimumBubbleWidth": 1, "minimumBubbleGap": 0, "maximumMarkerResults": 10,
            "displayRadix": "Decimal", "channels": [0]}


def rows_of(doc, session, index):
    """Whether a message holds frame rows of analyzer `index` of `session` (on index `index` of the graph output
    "frames")."""
    contents = doc["contents"]
    meta = contents.get("meta") or {}
    return (contents.get("type") == JSON_DATA and meta.get("sessionId") == session and
            meta.get("portName") == "frames" and meta.get("portIndex") == index)


def entered():
    """The calls the plug-in has entered so far, in order."""
    with contextlib.suppress(FileNotFoundError), open(ENTERED_FILE) as calls:
        return calls.read().split()
    return []


def journal():
    """The plug-in's journal so far, in order: ("entered" or "returned", the function, the time) and ("destroyed", None,
    the time), times by time.monotonic()."""
    events = []
    with contextlib.suppress(FileNotFoundError), open(JOURNAL_FILE) as lines:
        for line in lines:
            words = line.split()
            if len(words) == 3:
                events.append((words[0], words[1], float(words[2])))
            elif len(words) == 2:
                events.append((words[0], None, float(words[1])))
    return events


def release():
    open(RELEASE_FILE, "w").close()


def hold():
    with contextlib.suppress(FileNotFoundError):
        os.unlink(RELEASE_FILE)


class StuckCallsTestCase(PluginCallTestCase):

    RECORD_END = True

    async def asyncSetUp(self):
        await super().asyncSetUp()
        hold()
        self.directory = tempfile.TemporaryDirectory()
        self.rate_file = os.path.join(self.directory.name, "rate.store")
        subprocess.run(["/usr/bin/python3", RATE_STORE_FILE, self.rate_file, str(RATE)], check=True)
        # A copy of its own, so that its unloading can be watched.
        self.plugin = os.path.join(self.directory.name, "libStuckCalls.so")
        shutil.copyfile(os.path.join(PLUGIN_DIRECTORY, "libStuckCalls.so"), self.plugin)

    async def asyncTearDown(self):
        release()
        try:
            await super().asyncTearDown()
        finally:
            self.directory.cleanup()

    def watched(self):
        """What the waits watch for progress: the host's lines, the clients' messages, the plug-in's files."""
        return self.progress(), len(entered()), len(journal())

    async def restored_session(self, client, session, count):
        """A session of stuck_graph(count) whose store has its rate from a file."""
        await client.init(session)
        await client.actions(session, stuck_graph(count))
        mark = len(client.messages)
        await client.actions(session, [route(STORE_ID, {
            "type": "Tervan::Graph::NodeActions::StartDeserialization", "path": self.rate_file})])

        # The store has its rate before the nodes start: renders place the frames by it.
        def restored(doc):
            contents = doc["contents"]
            if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != session:
                return False
            store = nodes_of_doc(doc).get(str(STORE_ID)) or {}
            return (store.get("serializationStatus") or {}).get("mode") == "DeserializationComplete"
        await wait_with_progress(lambda: any(restored(message.doc) for message in client.messages[mark:]),
                                 self.watched, lambda: "the store's restore\n" + self.host.describe())

    async def stuck_session(self, client, session, calls, seconds=0, every=False):
        """A started session with one analyzer node per name in `calls`, each stuck in that call (for good with
        `seconds` 0, else for that long, its first call or, with `every`, every call): every call has been entered
        when this returns."""
        await self.restored_session(client, session, len(calls))
        before = len(entered())
        for k, call in enumerate(calls):
            node = FIRST_ANALYZER + k
            start = {"BuildSimulationChannels": ("StartSimulation", {"samplingConfiguration": {
                "sampleRate": RATE, "sampleZeroTime": ZERO_TIME}})}.get(call, ("StartAnalysis", {
                    "startingTime": ZERO_TIME}))
            await client.actions(session, [
                route(node, {"type": ACTIONS + "LoadAnalyzers", "path": self.plugin}),
                route(node, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Stuck Calls"}}),
                route(node, {"type": ACTIONS + "SetAnalyzerSettings",
                             "newSettings": stuck_settings(CALLS[call], seconds, every)}),
                {"type": GRAPH_ACTIONS + "Start"},
                route(node, {"type": ACTIONS + start[0], **start[1]})])
            if call == "BuildBubbleText":
                # Once the loop has made its frames (their rows have come): a render before then would draw none.
                await wait_with_progress(
                    lambda: any(rows_of(message.doc, session, k) for message in client.messages), self.watched,
                    lambda: "the rows of node %d of session %d\n%s" % (node, session, self.host.describe()))
                await client.push(session, "requests", k, render_request(7))
        await wait_with_progress(lambda: len(entered()) >= before + len(calls), self.watched,
                                 lambda: "every call entered: %s, entered so far %s\n%s" % (
                                     calls, entered()[before:], self.host.describe()))

    async def wait_for_letting_go(self, lines, timed, bound):
        """Waits for each of `lines`, which must all come within `bound` seconds of the wait `timed` began (less the
        client's own scheduling and the server's threads' waits for a core), each once."""
        for line in lines:
            await self.wait_for_line(line)
        taken, own = timed.now()
        server = timed.server_delay()
        self.assertLess(taken - own - server, bound, "the lines came %.3f s after the request, %.3f s of it the "
                        "client's own scheduling, and the server's threads waited %.3f s for a core" % (
                            taken, own, server))
        for line in lines:
            self.assertEqual(len(self.host.lines(line)), 1, line)

    async def wait_for_line(self, line):
        await wait_with_progress(lambda: self.host.lines(line), self.watched,
                                 lambda: "the line %s\n%s" % (line, self.host.describe()))

    async def wait_unloaded(self):
        """Once the calls return, their threads destroy the analyzers and the library goes."""
        await wait_with_progress(lambda: not maps_file(self.host.pid, self.plugin), self.watched,
                                 lambda: "the plug-in's library unloaded; its journal's end: %s\n%s" % (
                                     journal()[-6:], self.host.describe()))


class LetGoTest(StuckCallsTestCase):

    async def only_stops(self, client, session, call):
        """The requests that only stop something, edit the node's connections or refuse its settings."""
        node = FIRST_ANALYZER
        lines = len(self.host.lines("Letting go"))
        loop_line = ('Analysis of analyzer "Stuck Calls" in session %d node %d did not stop within 1 s: it is left '
                     'running until it returns' % (session, node))
        stopped = await self.timed_actions(client, session, [route(node, {"type": ACTIONS + "StopSimulation"})],
                                           SLACK)
        self.assertFalse(self.current(stopped, node)["state"].get("isSimulating", False))
        # A loop that ignores the stop is waited for once, with its own line.
        await self.timed_actions(client, session, [route(node, {"type": ACTIONS + "StopAnalysis"})],
                                 GRACE + SLACK if call == "RunAnalysis" else SLACK)
        await self.timed_actions(client, session, [{"type": GRAPH_ACTIONS + "Stop"}], SLACK)
        await self.timed_actions(client, session, [{"type": GRAPH_ACTIONS + "Start"}], SLACK)
        await self.timed_actions(client, session, [
            {"type": GRAPH_ACTIONS + "RemovePipe", "id": 11},
            pipe(11, (node, "frames"), (0, "frames", 0))], SLACK)
        await self.timed_actions(client, session, [
            {"type": GRAPH_ACTIONS + "DisconnectApi", "id": 10},
            {"type": GRAPH_ACTIONS + "ConnectApi", "id": 10,
             "connection": {"fromNodeId": STORE_ID, "toNodeId": node, "toApiIndex": 0}}], SLACK)
        if call == "RunAnalysis":
            await self.wait_for_line(loop_line)
        self.assertEqual(len(self.host.lines(loop_line)), 1 if call == "RunAnalysis" else 0)

        # The settings wait for the call (the loop has been let be already) and are refused.
        refused = await self.timed_actions(client, session, [route(node, {
            "type": ACTIONS + "SetAnalyzerSettings", "newSettings": stuck_settings()})], GRACE + SLACK)
        analyzer = self.current(refused, node)
        self.assertEqual(analyzer["state"]["type"], "NotReady")
        if call == "RunAnalysis":
            self.assertEqual(analyzer["settings"]["settingsChangeFailedString"],
                             "Cannot set settings while the analysis has not stopped")
        else:
            self.assertEqual(analyzer["settings"]["settingsChangeFailedString"],
                             "Cannot set settings while the analyzer has not returned from a call")
            await self.wait_for_line(
                'SetAnalyzerSettings refused: analyzer "Stuck Calls" in session %d node %d did not return from %s '
                'within 1 s, so its settings are left as they were' % (session, node, call))

        # The store the node reads, removed with its pipe.
        await self.timed_actions(client, session, [
            {"type": GRAPH_ACTIONS + "RemovePipe", "id": 1}, {"type": GRAPH_ACTIONS + "RemoveNode", "id": STORE_ID}],
            SLACK)
        await self.settle_output(client)
        self.assertEqual(len(self.host.lines("Letting go")), lines)

    @staticmethod
    def current(message, node):
        return (nodes(message).get(str(node)) or {}).get("currentAnalyzer") or {}

    async def test_every_path_lets_go_of_every_stuck_call_within_the_grace(self):
        client = await self.connect()
        client.pass_over = of_probe
        probe = Probe(await self.connect(), self.host.pid)
        await probe.start()
        session = 100
        paths = ["SelectAnalyzer", "SelectAnalyzer of a name not loaded", "RemoveNode", "DeleteGraphData"]
        # From the return of the call in flight to the analyzer's destruction, for each cell.
        destroyed_after = []
        for seconds, every in ((0, False), (3, True)):
            for call in CALLS:
                for path in paths:
                    with self.subTest(call=call, seconds=seconds, path=path):
                        session += 1
                        node = FIRST_ANALYZER
                        hold()
                        mark = len(journal())
                        await self.stuck_session(client, session, [call], seconds, every)
                        if path == paths[0] and seconds == 0:
                            await self.only_stops(client, session, call)
                        timed = TimedWait(self.host.pid)
                        if path == "DeleteGraphData":
                            await self.timed_delete(client, session, GRACE + SLACK)
                            request = NODE_END
                        elif path == "RemoveNode":
                            # The node's restarts as its connections go only ask a loop to stop: its end waits, once.
                            await self.timed_actions(client, session, [
                                {"type": GRAPH_ACTIONS + "RemovePipe", "id": pipe_id} for pipe_id in (10, 11, 12)] + [
                                {"type": GRAPH_ACTIONS + "DisconnectApi", "id": 10},
                                {"type": GRAPH_ACTIONS + "RemoveNode", "id": node}], SLACK)
                            request = NODE_END
                        else:
                            name = "Stuck Calls" if path == "SelectAnalyzer" else "Not Loaded"
                            await self.timed_actions(client, session, [route(node, {
                                "type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": name}})],
                                GRACE + SLACK)
                            request = "SelectAnalyzer"
                        await self.wait_for_letting_go([letting_go(session, node, request, call)], timed,
                                                       GRACE + SLACK)
                        # The analyzer, and its library, stay with the call until it returns.
                        if seconds == 0:
                            self.assertTrue(maps_file(self.host.pid, self.plugin))
                            release()
                        # No call of the analyzer begins after the let-go; the thread of the call in flight destroys
                        # it once that call returns.
                        await wait_with_progress(
                            lambda: any(event[0] == "destroyed" for event in journal()[mark:]), self.watched,
                            lambda: "the analyzer destroyed; its journal: %s\n%s" % (
                                journal()[mark:], self.host.describe()))
                        events = journal()[mark:]
                        self.assertEqual([event for event in events if event[0] == "entered" and
                                          event[2] > timed.start], [], events)
                        returned = max(event[2] for event in events if event[0] == "returned")
                        destroyed = next(event[2] for event in events if event[0] == "destroyed")
                        self.assertGreaterEqual(destroyed, returned, events)
                        self.assertLess(destroyed - returned, SLACK, events)
                        destroyed_after.append(destroyed - returned)
                        # One line about the loop: the let-go's (StopAnalysis, where it came, has its own).
                        if path != paths[0] or seconds != 0:
                            self.assertEqual(self.host.lines(
                                'Analysis of analyzer "Stuck Calls" in session %d node %d did not stop' % (
                                    session, node)), [])
                        if path != "DeleteGraphData":
                            await self.timed_delete(client, session, SLACK)
                        await self.wait_unloaded()
        print("\nfrom a call's return to its analyzer's destruction: at most %.3f s over %d cells" % (
            max(destroyed_after), len(destroyed_after)))
        self.assert_probe_answered(await probe.stop(), "stuck calls let go of")

    async def test_a_session_of_eight_stuck_nodes_is_deleted_within_one_grace(self):
        client = await self.connect()
        client.pass_over = of_probe
        probe = Probe(await self.connect(), self.host.pid)
        await probe.start()
        for session, calls in ((201, ["BuildSimulationChannels"] * 8), (202, MIXED)):
            with self.subTest(calls=calls):
                hold()
                await self.stuck_session(client, session, calls)
                timed = TimedWait(self.host.pid)
                await self.timed_delete(client, session, GRACE + SLACK)
                await self.wait_for_letting_go(
                    [letting_go(session, FIRST_ANALYZER + k, NODE_END, call) for k, call in enumerate(calls)], timed,
                    GRACE + SLACK)
                release()
                await self.wait_unloaded()

        # A removal followed at once by the session's deletion: the removed node's wait and the others' end within
        # one grace period of the removal.
        hold()
        session = 203
        await self.stuck_session(client, session, MIXED[:4])
        timed = TimedWait(self.host.pid)
        removal = await client.send_actions(session, [
            {"type": GRAPH_ACTIONS + "RemovePipe", "id": pipe_id} for pipe_id in (10, 11, 12)] + [
            {"type": GRAPH_ACTIONS + "DisconnectApi", "id": 10},
            {"type": GRAPH_ACTIONS + "RemoveNode", "id": FIRST_ANALYZER}])
        deletion = await client.send_delete(session)
        await client.reply(removal, GRACE + SLACK + 10.0)
        deleted = await client.reply(deletion, GRACE + SLACK + 10.0)
        self.assert_answered_within(timed, deleted, GRACE + SLACK, "the deletion right after a removal")
        await self.wait_for_letting_go(
            [letting_go(session, FIRST_ANALYZER + k, NODE_END, call) for k, call in enumerate(MIXED[:4])], timed,
            GRACE + SLACK)
        release()
        await self.wait_unloaded()
        self.assert_probe_answered(await probe.stop(), "eight stuck nodes deleted")


class ClosedConnectionTest(StuckCallsTestCase):

    async def test_a_closed_connection_ends_its_stuck_sessions_within_one_grace(self):
        # The close ends every session on the server: the client that asks afterwards opens one of its own.
        for sessions in ({301: ["BuildFrameTableText"]}, {302: MIXED[:4], 303: MIXED[4:]}):
            with self.subTest(sessions=sessions):
                hold()
                client = await self.connect()
                for session, calls in sessions.items():
                    await self.stuck_session(client, session, calls)
                timed = TimedWait(self.host.pid)
                await client.close()
                other = await self.connect()
                answered = await other.init(400 + min(sessions))
                self.assert_answered_within(timed, answered, GRACE + SLACK, "a new client's first request")
                await self.wait_for_letting_go(
                    [letting_go(session, FIRST_ANALYZER + k, NODE_END, call)
                     for session, calls in sessions.items() for k, call in enumerate(calls)], timed, GRACE + SLACK)
                release()
                await self.wait_unloaded()


class SlowTextsTest(StuckCallsTestCase):

    @staticmethod
    def render_of(request_id, frames):
        """The first `frames` frames, ten samples each, a pixel a sample: a single bubble each."""
        return {"type": RENDER_REQUEST, "id": request_id, "widthPx": 10 * frames - 1, "leftEdgeTime": ZERO_TIME,
                "secondsPerPx": 1.0 / RATE, "minimumBubbleWidth": 1, "minimumBubbleGap": 0,
                "maximumMarkerResults": 10, "displayRadix": "Decimal", "channels": [0]}

    @staticmethod
    def answer_to(request_id):
        def match(doc):
            contents = doc["contents"]
            return contents.get("type") == RENDER_RESULT and contents.get("id") == request_id
        return match

    async def test_a_render_answered_without_its_texts_holds_up_neither_rows_nor_renders(self):
        client = await self.connect()
        session, node, frames = 701, FIRST_ANALYZER, 763
        await self.restored_session(client, session, 1)
        # Every bubble text takes 20 ms; the frames come at the start, then one every 100 ms.
        await client.actions(session, [
            route(node, {"type": ACTIONS + "LoadAnalyzers", "path": self.plugin}),
            route(node, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Stuck Calls"}}),
            route(node, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": stuck_settings(
                CALLS["BuildBubbleText"], every=True, milliseconds=20, frames=frames, frame_period=100)}),
            {"type": GRAPH_ACTIONS + "Start"},
            route(node, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME})])

        def rows_up_to(doc):
            """The highest frame id of a record of rows of the node, or -1."""
            if not rows_of(doc, session, 0):
                return -1
            return max(int(row["id"]) for row in doc["contents"]["document"])
        await wait_with_progress(
            lambda: any(rows_up_to(message.doc) >= frames - 1 for message in client.messages), self.watched,
            lambda: "the rows of the first %d frames\n%s" % (frames, self.host.describe()))

        mark = len(client.messages)
        timed = TimedWait(self.host.pid)
        await client.push(session, "requests", 0, self.render_of(8, frames))
        answer = await self.wait_after(client, mark, self.answer_to(8), "the answer to render 8")
        self.assert_answered_within(timed, answer, GRACE + SLACK, "the render of %d bubbles" % frames)
        bubbles = answer.doc["contents"]["result"]["protocolBubbles"]["0"]
        self.assertEqual(len(bubbles), frames)
        self.assertEqual([bubble for bubble in bubbles if bubble["type"] != "SingleBubble" or bubble["displayText"]],
                         [])
        line = ('Render request 8 to analyzer "Stuck Calls" in session %d node %d answered with none of its bubbles\' '
                'texts: its BuildBubbleText calls for %d bubbles had not all returned within 1 s (' % (
                    session, node, frames))
        await self.wait_for_line(line)

        # The rows that follow come within about a second of the answer: its job ended at its next call.
        answered = client.messages.index(answer)
        top = max(rows_up_to(message.doc) for message in client.messages[:answered])
        rows = await self.wait_after(client, answered, lambda doc: rows_up_to(doc) > top, "rows after the answer")
        print("\nrender of %d bubbles answered after %.3f s; the next rows %.3f s after the answer" % (
            frames, answer.time - timed.start, rows.time - answer.time))
        self.assertLess(rows.time - answer.time, SLACK, self.host.describe())
        # No call of its job began after the answer.
        later = self.render_of(9, 10)
        sent = time.monotonic()
        self.assertEqual([event for event in journal() if event[0] == "entered" and answer.time < event[2] < sent],
                         [])
        # A later render has its texts: it asks for them anew.
        mark = len(client.messages)
        await client.push(session, "requests", 0, later)
        small = await self.wait_after(client, mark, self.answer_to(9), "the answer to render 9")
        self.assertEqual([bubble["displayText"] for bubble in small.doc["contents"]["result"]["protocolBubbles"]["0"]],
                         [[str(frame)] for frame in range(10)])
        self.assertEqual(len(self.host.lines("Render request")), 1, self.host.describe())


class HostEndTest(StuckCallsTestCase):

    async def end_within_bound(self, lines):
        """SIGTERM ends the host, its server within one grace period, the host within its bound, every line said."""
        started = time.monotonic()
        code = await asyncio.to_thread(self.host.stop, signal.SIGTERM, 30)
        self.assertEqual(code, 0, self.host.describe())
        self.assertLess(self.host.end_done() - started, GRACE + END_BOUND + STOPPED_WITHIN, self.host.describe())
        for line in lines:
            self.assertEqual(len(self.host.lines(line)), 1, "%s\n%s" % (line, self.host.describe()))
        release()

    async def test_sigterm_with_a_stuck_text_function(self):
        client = await self.connect()
        await self.stuck_session(client, 501, ["BuildFrameTableText"])
        await self.end_within_bound([letting_go(501, FIRST_ANALYZER, NODE_END, "BuildFrameTableText")])

    async def test_sigterm_with_eight_stuck_calls(self):
        client = await self.connect()
        await self.stuck_session(client, 502, MIXED[:4])
        await self.stuck_session(client, 503, MIXED[4:])
        await self.end_within_bound(
            [letting_go(session, FIRST_ANALYZER + k, NODE_END, call)
             for session, calls in ((502, MIXED[:4]), (503, MIXED[4:])) for k, call in enumerate(calls)])

    async def test_sigterm_right_after_a_removal(self):
        client = await self.connect()
        await self.stuck_session(client, 504, ["BuildBubbleText", "RunAnalysis"])
        await client.send_actions(504, [
            {"type": GRAPH_ACTIONS + "RemovePipe", "id": pipe_id} for pipe_id in (10, 11, 12)] + [
            {"type": GRAPH_ACTIONS + "DisconnectApi", "id": 10},
            {"type": GRAPH_ACTIONS + "RemoveNode", "id": FIRST_ANALYZER}])
        await self.end_within_bound([letting_go(504, FIRST_ANALYZER, NODE_END, "BuildBubbleText"),
                                     letting_go(504, FIRST_ANALYZER + 1, NODE_END, "RunAnalysis")])


if __name__ == "__main__":
    unittest.main()
