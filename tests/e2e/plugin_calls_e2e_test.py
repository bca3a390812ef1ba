#!/usr/bin/env python3
"""End-to-end tests of the analyzer host node with plug-ins whose calls misbehave: no client waits on a plug-in, a run
that ends says so, and a call that throws is a refusal.

StuckGeneratorTest: a simulation generator that never returns. Another client's requests are answered throughout;
StopSimulation is answered at once; the node's removal and its session's deletion are answered once they have waited
the grace period, each with a line, while the analyzer and its library stay until the call returns; SIGTERM ends the
host within its bound.

SlowGeneratorTest: a generator that takes 3 s per call still feeds its store, and another client's requests, the
StopSimulation and the requests that let go of the analyzer are answered within the grace period.

RunEndTest: an edit of the analyzer node's pipes or API connections, and the graph's Stop, end a running analysis with
a line; the state keeps showing it as the node's stop leaves it, and a fresh analyzer runs again. A store disconnected
or removed under an analysis in a stopped graph says so.

ThrowingCallTest: ApplyInterfaceValues or SetupResults that throws is refused: the state shows NotReady with the
plug-in's text, and one line names the analyzer, the session and the node.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and ANALYZER_PLUGIN (the Edge Counter test plug-in, beside which the
others are built), and VELOCORE_END_RECORDER where the host's end is timed; one test class per run.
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

from velocore_client import (END_BOUND, SLOWDOWN, STOPPED_WITHIN, TimedWait, add_node, pipe, release_file, route,
                             wait_with_progress)
from velocore_e2e_test import HostTestCase, nodes, nodes_of_doc

PLUGIN = os.environ.get("ANALYZER_PLUGIN", "")
PLUGIN_DIRECTORY = os.path.dirname(PLUGIN)
RATE_STORE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                               "rate_store_file.py")

# The stuck generator waits until this file exists, and marks each call it enters; the hosts inherit the variable.
RELEASE_FILE = release_file("stuck-generator-", "STUCK_GENERATOR_RELEASE_FILE")
ENTERED_FILE = RELEASE_FILE + ".entered"

STORE = "Tervan::Graph::DigitalStore"
ANALYZER = "Tervan::Graph::AnalyzerNode"
ACTIONS = "Tervan::Graph::LegacyAnalyzerActions::"
GRAPH_ACTIONS = "Tervan::Graph::GraphActions::"
ZERO_TIME = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}
SESSION, PROBE_SESSION = 61, 62
STORE_ID, ANALYZER_ID = 2, 3

# How long the analyzer node waits for a plug-in call that holds up a request, and what a request that waits for it
# may take beyond that, on a busy machine and in a sanitized build: a request that waits for no plug-in call is answered
# within the slack alone. Another client's request waits behind the requests the server handles before it (one server
# thread handles every request in turn), each of which may wait the grace period, and beyond them within the slack,
# whatever the plug-ins do. What the client's own scheduling on busy cores adds to a wait it measures, and the time
# the server's threads waited for a core, are not the server's doing, and are taken off (TimedWait).
GRACE = 1.0
SLACK = 1.0 * SLOWDOWN
# The probe asks this often.
PROBE_PERIOD = 0.1


def simulation_graph():
    """The analyzer's simulation channel 0 feeds the store, which is lent to the analyzer."""
    return [
        add_node(STORE_ID, STORE),
        add_node(ANALYZER_ID, ANALYZER),
        pipe(1, (ANALYZER_ID, "simulation"), (STORE_ID, "in")),
        {"type": GRAPH_ACTIONS + "ConnectApi", "id": 1,
         "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
    ]


def start_simulation(rate=1000000):
    return route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
        "sampleRate": rate, "sampleZeroTime": ZERO_TIME}})


def select(name):
    return route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": name}})


def load(path):
    return route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": path})


START_ANALYSIS = route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME})
STOP_SIMULATION = route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"})


def current(message):
    """The analyzer's currentAnalyzer in a state message."""
    return (nodes(message).get(str(ANALYZER_ID)) or {}).get("currentAnalyzer") or {}


def maps_file(pid, path):
    """Whether the process has the library loaded from the file: the loader maps a private copy named after it."""
    copy = " /memfd:%s (deleted)" % os.path.basename(path)
    with open("/proc/%d/maps" % pid) as maps:
        return any(line.rstrip("\n").endswith(copy) for line in maps)


def milliseconds(time_value):
    return time_value["unixTimeMilliseconds"] + time_value["fractionalMilliseconds"]


def of_probe(raw):
    """Whether a message's text belongs to the probe's session. Every message goes to every connection: each client
    keeps only its own, so that a busy machine never leaves the test's client behind the messages it looks through."""
    return '"sessionId":%d' % PROBE_SESSION in raw


class Probe:
    """Another client in its own session, asking every PROBE_PERIOD for an empty action list and keeping, for each
    answer, when it was asked, how long the answer took, the part of that its own scheduling took, and how long the
    server's threads waited for a core meanwhile (TimedWait)."""

    def __init__(self, client, server_pid):
        self.client = client
        self._server_pid = server_pid
        self.client.pass_over = lambda raw: not of_probe(raw)
        # Its answers come all along: no progress of what a test waits for.
        self.client.watched = False
        self.waits = []
        self._task = None
        self._stopping = False

    async def start(self):
        await self.client.init(PROBE_SESSION)
        self._task = asyncio.create_task(self._run())

    async def _run(self):
        while not self._stopping:
            timed = TimedWait(self._server_pid)
            reply = await self.client.actions(PROBE_SESSION, [])
            self.waits.append((timed.start, *timed.until(reply), timed.server_delay()))
            await asyncio.sleep(PROBE_PERIOD)

    async def stop(self):
        # The flag ends the loop also when the cancellation is lost: asyncio.wait_for returns an answer that came as
        # it was cancelled (Python 3.11) instead of raising, and the loop would ask on for good.
        self._stopping = True
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
        return self.waits


class PluginCallTestCase(HostTestCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        # When the server was busy with the test's own timed requests: (from, to) by time.monotonic().
        self.handled = []

    async def wait_after(self, client, mark, predicate, what):
        """The first message `client` received after its first `mark` ones that satisfies `predicate`, which comes in
        its own time: the wait fails once nothing has changed for long (wait_with_progress), saying `what` it waited
        for."""
        return await wait_with_progress(
            lambda: next((message for message in client.messages[mark:] if predicate(message.doc)), None),
            self.progress, lambda: "%s\n%s" % (what, self.host.describe()))

    async def wait_for_lines(self, text, count):
        """Waits until the host has printed `count` lines that begin with `text`."""
        await wait_with_progress(lambda: len(self.host.lines(text)) >= count, self.progress,
                                 lambda: "%d lines beginning %s\n%s" % (count, text, self.host.describe()))

    def assert_answered_within(self, timed, reply, bound, what):
        """The reply to a request timed by `timed` within `bound` seconds, less the client's own scheduling and the
        server's threads' waits for a core."""
        taken, own = timed.until(reply)
        server = timed.server_delay()
        self.handled.append((timed.start, reply.time))
        self.assertLess(taken - own - server, bound, "%s answered after %.3f s, %.3f s of it the client's own "
                        "scheduling, and the server's threads waited %.3f s for a core; bound %.3f s" % (
                            what, taken, own, server, bound))

    async def timed_actions(self, client, session, actions, bound):
        """The reply to `actions`, which must come within `bound` seconds."""
        timed = TimedWait(self.host.pid)
        try:
            reply = await client.actions(session, actions)
        except AssertionError as error:
            raise AssertionError("%s\n%s" % (error, self.host.describe())) from None
        self.assert_answered_within(timed, reply, bound, "%d actions (%s)" % (
            len(actions), ", ".join(action.get("action", action)["type"].rsplit(":", 1)[-1] for action in actions)))
        return reply

    async def timed_delete(self, client, session, bound):
        timed = TimedWait(self.host.pid)
        reply = await client.reply(await client.send_delete(session), timeout=bound + 10.0)
        self.assert_answered_within(timed, reply, bound, "the deletion of session %d" % session)
        return reply

    def assert_probe_answered(self, waits, what):
        """Every probe answer (Probe.waits) within the slack beyond the test's own timed requests it waited behind,
        each of which may have waited the grace period."""
        self.assertGreater(len(waits), 0)

        def behind(start, taken):
            return sum(max(0.0, min(start + taken, end) - max(start, begun)) for begun, end in self.handled)
        beyond = [(taken - own - server - behind(start, taken), taken, own, server, behind(start, taken))
                  for start, taken, own, server in waits]
        worst = max(beyond)
        print("\n%s: %d probe answers, the longest %.3f s; the worst beyond what it waited behind %.3f s (answered "
              "after %.3f s, of which %.3f s the probe's own scheduling, %.3f s the server's threads' waits for a core "
              "and %.3f s behind the test's own requests)" % (
                  what, len(waits), max(wait[1] for wait in waits), *worst))
        self.assertLess(worst[0], SLACK, "the probe waited %.3f s beyond the requests it waited behind, its own "
                        "scheduling and the server's waits for a core; bound %.3f s" % (worst[0], SLACK))


class StuckGeneratorTest(PluginCallTestCase):

    RECORD_END = True

    async def stuck_session(self, client, session, plugin):
        """A session whose analyzer's generator is stuck in its call: the call has been entered when this returns."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(ENTERED_FILE)
        await client.init(session)
        await client.actions(session, simulation_graph())
        started = await client.actions(session, [load(plugin), select("Stuck Generator"),
                                                 {"type": GRAPH_ACTIONS + "Start"}, start_simulation()])
        self.assertTrue(current(started)["state"]["isSimulating"])
        await wait_with_progress(lambda: os.path.exists(ENTERED_FILE), self.progress,
                                 lambda: "the generator called\n" + self.host.describe())

    async def test_a_generator_that_never_returns_holds_up_no_client(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(RELEASE_FILE)
        with tempfile.TemporaryDirectory() as directory:
            plugin = os.path.join(directory, "libStuckGenerator.so")
            shutil.copyfile(os.path.join(PLUGIN_DIRECTORY, "libStuckGenerator.so"), plugin)
            client = await self.connect()
            client.pass_over = of_probe
            probe = Probe(await self.connect(), self.host.pid)
            await probe.start()
            await self.stuck_session(client, SESSION, plugin)

            # The stop of the simulation is answered at once, the node's removal within the grace period: the node is
            # destroyed on a task of the pool, or now and then on the request's own thread, and lets go of the
            # analyzer once it has waited that long for the call.
            stopped = await self.timed_actions(client, SESSION, [STOP_SIMULATION], SLACK)
            self.assertFalse(current(stopped)["state"]["isSimulating"])
            await self.timed_actions(client, SESSION, [
                {"type": GRAPH_ACTIONS + "RemovePipe", "id": 1}, {"type": GRAPH_ACTIONS + "DisconnectApi", "id": 1},
                {"type": GRAPH_ACTIONS + "RemoveNode", "id": ANALYZER_ID}], GRACE + SLACK)
            line = ('Letting go of analyzer "Stuck Generator" in session %d node %d for the node\'s end (its removal, '
                    'or its session\'s or the server\'s end): it did not return from BuildSimulationChannels within '
                    '1 s, and is left to that call, whose thread destroys it once the call returns')
            await asyncio.to_thread(self.host.wait_for_line, line % (SESSION, ANALYZER_ID))

            # So is the deletion of a session that holds one.
            await self.stuck_session(client, SESSION + 2, plugin)
            await self.timed_delete(client, SESSION + 2, GRACE + SLACK)
            await asyncio.to_thread(self.host.wait_for_line, line % (SESSION + 2, ANALYZER_ID))

            # The analyzers, and their library, stay until their calls return; then their threads destroy them.
            self.assertTrue(maps_file(self.host.pid, plugin))
            open(RELEASE_FILE, "w").close()
            await wait_with_progress(lambda: not maps_file(self.host.pid, plugin), self.progress,
                                     lambda: "the plug-in's library unloaded\n" + self.host.describe())
            os.unlink(RELEASE_FILE)
            self.assert_probe_answered(await probe.stop(), "a generator stuck")

            # The host ends within its bound on SIGTERM while a generator is stuck.
            await self.stuck_session(client, SESSION + 4, plugin)
            started = time.monotonic()
            code = await asyncio.to_thread(self.host.stop, signal.SIGTERM, 30)
            self.assertEqual(code, 0, self.host.describe())
            self.assertLess(self.host.end_done() - started, END_BOUND + STOPPED_WITHIN)
            open(RELEASE_FILE, "w").close()


class SlowGeneratorTest(PluginCallTestCase):

    async def test_a_slow_generator_holds_up_no_client(self):
        with tempfile.TemporaryDirectory() as directory:
            rate_file = os.path.join(directory, "rate.store")
            subprocess.run(["/usr/bin/python3", RATE_STORE_FILE, rate_file, "1000000"], check=True)
            plugin = os.path.join(PLUGIN_DIRECTORY, "libSlowGenerator.so")
            client = await self.connect()
            client.pass_over = of_probe
            probe = Probe(await self.connect(), self.host.pid)
            await probe.start()
            await client.init(SESSION)
            await client.actions(SESSION, simulation_graph())

            def store_state(doc):
                contents = doc["contents"]
                if contents.get("type") != "Tervan::Graph::GraphStateData" or \
                        contents["meta"].get("sessionId") != SESSION:
                    return {}
                return nodes_of_doc(doc).get(str(STORE_ID)) or {}
            # The store takes its rate from the file before the first step reaches it.
            await client.actions(SESSION, [
                route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": rate_file})])
            await self.wait_after(client, 0, lambda doc: (store_state(doc).get("serializationStatus") or {}).get(
                "mode") == "DeserializationComplete", "the store's restore")
            await self.timed_actions(client, SESSION, [
                load(plugin), select("Slow Generator"), {"type": GRAPH_ACTIONS + "Start"}, start_simulation()], SLACK)

            # Its steps reach the store, one a call.
            def stored(doc):
                interval = store_state(doc).get("dataInterval")
                return interval is not None and milliseconds(interval["end"]) > 0.0
            await self.wait_after(client, 0, stored, "the first step in the store")

            # A call runs nearly all the time now (the steps are overdue): a stop is answered at once, and the requests
            # that wait for the call wait the grace period at most.
            await self.timed_actions(client, SESSION, [STOP_SIMULATION], SLACK)
            await self.timed_actions(client, SESSION, [start_simulation()], SLACK)
            await asyncio.sleep(0.5)
            changed = await self.timed_actions(client, SESSION, [route(ANALYZER_ID, {
                "type": ACTIONS + "SetAnalyzerSettings", "newSettings": [{"type": "Channel", "value": 0}]})],
                GRACE + SLACK)
            # Taken, or refused while the call it waited for runs on.
            self.assertIn(current(changed)["state"]["type"], ("Ready", "NotReady"))
            await self.timed_actions(client, SESSION, [select("Slow Generator")], GRACE + SLACK)
            await self.timed_actions(client, SESSION, [start_simulation()], SLACK)
            await asyncio.sleep(0.5)
            await self.timed_actions(client, SESSION, [select("Slow Generator")], GRACE + SLACK)
            await self.timed_actions(client, SESSION, [start_simulation()], SLACK)
            await asyncio.sleep(0.5)
            await self.timed_delete(client, SESSION, GRACE + SLACK)
            await asyncio.sleep(1.0)
            self.assert_probe_answered(await probe.stop(), "a generator of 3 s a call")


class RunEndTest(PluginCallTestCase):

    RATE = 10000

    def analysis_state(self, doc):
        contents = doc["contents"]
        if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != SESSION:
            return None
        return ((nodes_of_doc(doc).get(str(ANALYZER_ID)) or {}).get("currentAnalyzer") or {}).get("state")

    def processed_end(self, client):
        """The end of the latest processed interval shown, in ms."""
        for message in reversed(client.messages):
            state = self.analysis_state(message.doc)
            if state and state.get("processedInterval"):
                return milliseconds(state["processedInterval"]["end"])
        return 0.0

    async def fresh_analysis(self, client, progress=True):
        """A fresh Edge Counter following the store, fed by a fresh simulation; with `progress`, once it shows
        progress (which it does once it passes the furthest sample an analysis of the node has reported)."""
        mark = len(client.messages)
        started = await client.actions(SESSION, [select("Edge Counter"), route(ANALYZER_ID, {
            "type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 1}, {"type": "Integer", "value": 0},
                {"type": "Text", "value": "E"}, {"type": "Bool", "value": True}]}),
            start_simulation(self.RATE), START_ANALYSIS])
        self.assertTrue(current(started)["state"]["isAnalyzing"])
        if progress:
            await self.wait_after(client, mark,
                                  lambda doc: (self.analysis_state(doc) or {}).get("processedInterval"),
                                  "the analysis's progress")

    async def test_an_edit_or_a_stop_ends_a_running_analysis_with_a_line(self):
        subject = 'analyzer "Edge Counter" in session %d node %d' % (SESSION, ANALYZER_ID)
        remedy = (': the state still shows it ("isAnalyzing" true, "processedInterval" standing still), and a stopped '
                  'analyzer does not run again: SelectAnalyzer makes a fresh one, then SetAnalyzerSettings and '
                  'StartAnalysis run it')
        edited = ("Analysis of %s stopped by an edit of the node's pipes or API connections, which restarts the node" %
                  subject + remedy)
        stopped = ("Analysis of %s stopped by the node's stop (the graph's Stop)" % subject +
                   remedy)
        with tempfile.TemporaryDirectory() as directory:
            rate_file = os.path.join(directory, "rate.store")
            subprocess.run(["/usr/bin/python3", RATE_STORE_FILE, rate_file, str(self.RATE)], check=True)
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, simulation_graph())
            await client.actions(SESSION, [
                route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": rate_file}),
                load(PLUGIN), {"type": GRAPH_ACTIONS + "Start"}])

            edits = [
                ("the simulation's pipe removed and added back", edited,
                 [{"type": GRAPH_ACTIONS + "RemovePipe", "id": 1}],
                 [pipe(1, (ANALYZER_ID, "simulation"), (STORE_ID, "in"))]),
                ("the store disconnected and connected again", edited,
                 [{"type": GRAPH_ACTIONS + "DisconnectApi", "id": 1}],
                 [{"type": GRAPH_ACTIONS + "ConnectApi", "id": 1,
                   "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}}]),
                ("the graph stopped and started", stopped, [{"type": GRAPH_ACTIONS + "Stop"}],
                 [{"type": GRAPH_ACTIONS + "Start"}]),
            ]
            for what, line, edit, undo in edits:
                with self.subTest(what):
                    lines = len(self.host.lines(line))
                    await self.fresh_analysis(client)
                    await client.actions(SESSION, edit)
                    await self.wait_for_lines(line, lines + 1)
                    # The state shows the analysis as the node's stop leaves it, and the simulation goes on.
                    shown = await client.actions(SESSION, undo)
                    self.assertTrue(current(shown)["state"]["isAnalyzing"])
                    self.assertTrue(current(shown)["state"]["isSimulating"])
                    # The analysis has ended: its progress stands still while the store grows, no second line comes,
                    # and a new start of this analyzer is refused.
                    await asyncio.sleep(0.5)
                    end = self.processed_end(client)
                    await asyncio.sleep(1.0)
                    self.assertEqual(self.processed_end(client), end)
                    self.assertEqual(len(self.host.lines(line)), lines + 1)
                    refused = await client.actions(SESSION, [START_ANALYSIS])
                    self.assertFalse(current(refused)["state"]["isAnalyzing"])

            # In a stopped graph an analysis runs on over the stores lent to it: a store taken from it says so.
            await client.actions(SESSION, [STOP_SIMULATION, {"type": GRAPH_ACTIONS + "Stop"}])
            await self.fresh_analysis(client, progress=False)
            await client.actions(SESSION, [{"type": GRAPH_ACTIONS + "DisconnectApi", "id": 1}])
            await self.wait_for_lines(
                "The store lent at index 0 to %s was disconnected (DisconnectApi) while its analysis reads it: it "
                "reads on from that store; StopAnalysis ends the analysis" % subject, 1)
            await client.actions(SESSION, [{"type": GRAPH_ACTIONS + "ConnectApi", "id": 2, "connection": {
                "fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}}])
            await self.fresh_analysis(client, progress=False)
            await client.actions(SESSION, [{"type": GRAPH_ACTIONS + "RemovePipe", "id": 1},
                                           {"type": GRAPH_ACTIONS + "RemoveNode", "id": STORE_ID}])
            await self.wait_for_lines(
                "The store lent at index 0 to %s was removed from the graph while its analysis reads it" % subject, 1)


class ThrowingCallTest(PluginCallTestCase):

    async def test_a_call_that_throws_is_a_refusal(self):
        thrown = 'refused by a "throw"\nnext line'
        escaped = 'refused by a \\"throw\\"\\nnext line'
        with tempfile.TemporaryDirectory() as directory:
            for name in ("libThrowingSettings.so", "libThrowingSetup.so"):
                shutil.copyfile(os.path.join(PLUGIN_DIRECTORY, name), os.path.join(directory, name))
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, [add_node(ANALYZER_ID, ANALYZER)])
            await client.actions(SESSION, [load(directory), {"type": GRAPH_ACTIONS + "Start"}])
            cases = [
                ("Throwing Settings", [START_ANALYSIS, route(ANALYZER_ID, {
                    "type": ACTIONS + "SetAnalyzerSettings", "newSettings": [{"type": "Channel", "value": 0}]})],
                 "SetAnalyzerSettings refused: ApplyInterfaceValues of analyzer \"Throwing Settings\" in session %d "
                 "node %d threw: %s" % (SESSION, ANALYZER_ID, escaped)),
                ("Throwing Setup", [START_ANALYSIS],
                 "StartAnalysis refused: SetupResults of analyzer \"Throwing Setup\" in session %d node %d threw: %s; "
                 "the analyzer shows NotReady" % (SESSION, ANALYZER_ID, escaped)),
            ]
            for name, requests, line in cases:
                with self.subTest(name):
                    running = await client.actions(SESSION, [select(name), start_simulation()])
                    self.assertTrue(current(running)["state"]["isSimulating"])
                    refused = await client.actions(SESSION, requests)
                    analyzer = current(refused)
                    self.assertEqual(analyzer["state"], {"type": "NotReady"})
                    self.assertEqual(analyzer["settings"]["settingsChangeFailedString"], thrown)
                    await asyncio.to_thread(self.host.wait_for_line, line)
                    self.assertEqual(len(self.host.lines(line)), 1)
                    self.assertEqual(self.host.lines("next line"), [])


if __name__ == "__main__":
    unittest.main()
