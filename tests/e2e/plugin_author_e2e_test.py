#!/usr/bin/env python3
"""End-to-end test of what an analyzer plug-in author goes through, over WebSocket.

A decoder whose timing comes from the host's sample rate decodes its own simulation, fed into a store step by step; a
loaded library is rebuilt in place and reloaded; libraries that cannot serve, and a client's mistakes with the
analyzer node, each leave one line on the host's output.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY, ANALYZER_PLUGIN (the Edge Counter; the other test plug-ins lie
beside it) and VELOCORE_STORE_FILE_WRITER (the program that writes store files).
"""

import asyncio
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from store_e2e_test import at_ms
from velocore_client import add_node, pipe, port, route, simulated_analysis_graph, wait_with_progress
from velocore_e2e_test import HostTestCase, is_state_of, milliseconds, nodes, nodes_of_doc, readme_text

PLUGIN_DIRECTORY = os.path.dirname(os.environ.get("ANALYZER_PLUGIN", ""))
STORE_FILE_WRITER = os.environ.get("VELOCORE_STORE_FILE_WRITER", "")

ANALYZER = "Tervan::Graph::AnalyzerNode"
ACTIONS = "Tervan::Graph::LegacyAnalyzerActions::"
JSON_DATA = "Tervan::Graph::JsonData"
SESSION = 41
STORE_ID = 2
ANALYZER_ID = 3
ZERO_TIME = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}

# The serial simulation: the host's step is a tenth of the rate; the generator's line is described in
# AsyncSerialPlugin.cpp and modelled by serial_bytes.
SAMPLE_RATE = 1000000
BIT_RATE = 19200
STEP_SAMPLES = SAMPLE_RATE // 10
STEPS = 30


def plugin_file(name):
    return os.path.join(PLUGIN_DIRECTORY, "lib%s.so" % name)


def serial_line(bits):
    """The levels of the first `bits` bits of the Async Serial generator's line."""
    levels = [1] * 10
    index = 0
    while len(levels) < bits:
        value = (73 * index + 41) % 256
        levels += [0] + [(value >> bit) & 1 for bit in range(8)] + [1] * (1 + index % 4)
        index += 1
    return levels[:bits]


def bit_sample(bit, rate=SAMPLE_RATE):
    return bit * rate // BIT_RATE


def serial_transitions(samples, rate=SAMPLE_RATE):
    """The sample numbers of the transitions among the first `samples` samples of the Async Serial generator's line at
    `rate` (which is High at sample 0)."""
    bits = samples * BIT_RATE // rate + 2
    line = serial_line(bits)
    return [bit_sample(bit, rate) for bit in range(1, bits)
            if line[bit] != line[bit - 1] and bit_sample(bit, rate) < samples]


def serial_bytes(count, rate=SAMPLE_RATE):
    """(value, first sample, last sample) of the first `count` bytes the Async Serial generator sends at `rate`."""
    generated = []
    bit = 10
    for index in range(count):
        start = bit * rate // BIT_RATE
        # The decoder's frame: ten bit times from the start bit's falling edge.
        end = start + int(10.0 * rate / BIT_RATE + 0.5) - 1
        generated.append(((73 * index + 41) % 256, start, end))
        bit += 10 + index % 4
    return generated


def block_starts(steps):
    """(first sample, whether the line changes level there) of simulation blocks 1 to steps - 1: the generator writes
    whole bits up to each step's target, so a block begins at the first bit that starts at or after it."""
    line = serial_line(steps * STEP_SAMPLES * BIT_RATE // SAMPLE_RATE + 2)
    starts = []
    bit = 0
    for step in range(1, steps):
        while bit_sample(bit) < step * STEP_SAMPLES:
            bit += 1
        starts.append((bit_sample(bit), line[bit] != line[bit - 1]))
    return starts


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return [line.split(None, 5)[5].rstrip("\n") for line in maps if len(line.split(None, 5)) == 6]


class PluginAuthorTest(HostTestCase):

    async def start_session(self, client, actions):
        await client.init(SESSION)
        return await client.actions(SESSION, actions)

    async def start_simulation_session(self, client, more=()):
        """A session whose analyzer's simulation feeds the store it analyses, its frames leaving "frames"; `more`
        actions follow in the same list."""
        return await self.start_session(client, [*simulated_analysis_graph(STORE_ID, ANALYZER_ID), *more])

    async def test_a_decoder_reads_the_sample_rate_and_decodes_its_simulation_across_every_block(self):
        self.assertTrue(PLUGIN_DIRECTORY and STORE_FILE_WRITER,
                        "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        with tempfile.TemporaryDirectory() as folder:
            # The simulation sends no sampling configuration: the store takes its rate from a file that holds one and
            # no samples, restored before the first step.
            rate_file = os.path.join(folder, "rate.store")
            subprocess.run([STORE_FILE_WRITER, rate_file, str(SAMPLE_RATE), "0", "1", "1000", "0"], check=True)

            client = await self.connect()
            await self.start_simulation_session(client)
            started = await client.actions(SESSION, [
                route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": rate_file}),
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file("AsyncSerial")}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Async Serial"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                    {"type": "Channel", "value": 0}, {"type": "Integer", "value": BIT_RATE}]}),
                {"type": "Tervan::Graph::GraphActions::Start"},
                route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                    "sampleRate": SAMPLE_RATE, "sampleZeroTime": ZERO_TIME}}),
                route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME}),
            ])
            status = nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
            self.assertTrue(status["isSimulating"] and status["isAnalyzing"], status)

            # Every byte whose frame ends within the first STEPS steps arrives as a row, in order.
            most = STEPS * STEP_SAMPLES * BIT_RATE // (10 * SAMPLE_RATE) + 1
            expected = [byte for byte in serial_bytes(most) if byte[2] < STEPS * STEP_SAMPLES]

            def frames(doc):
                contents = doc["contents"]
                return (contents.get("type") == JSON_DATA and contents["meta"].get("sessionId") == SESSION and
                        contents["meta"].get("portName") == "frames")

            def rows():
                return [row for contents in client.contents(frames) for row in contents["document"]]

            def decoded():
                return [(row["id"], row["value.Decimal"], round(row["leftEdgeSec"] * SAMPLE_RATE))
                        for row in rows()[:len(expected)]]
            wanted = [(str(index), str(value), start) for index, (value, start, _) in enumerate(expected)]

            # Until every byte has come, or one that differs, for as long as rows keep coming.
            await wait_with_progress(lambda: len(rows()) >= len(expected) or decoded() != wanted[:len(decoded())],
                                     lambda: len(rows()), lambda: "%d of %d rows" % (len(rows()), len(expected)))
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}),
                                           route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
            self.assertEqual(decoded(), wanted)
            # The bytes checked span every block boundary, many of which begin with a transition on their first sample.
            boundaries = block_starts(STEPS)
            self.assertTrue(all(first < expected[-1][2] for first, _ in boundaries))
            self.assertGreaterEqual(sum(1 for _, transition in boundaries if transition), STEPS // 3)

    async def test_a_simulation_into_a_store_that_took_a_capture_goes_on_along_its_time_line(self):
        """A store given its rate by a capture of the simulated Vantix 8's digital channel 0, then fed the Async Serial
        generator's simulation at that rate: every simulated byte decodes back exactly, at its place after the
        capture's samples, across every block."""
        capture, split, creator = 1, 4, 5
        rate, steps = 5000000, 9
        client = await self.connect()
        await self.start_session(client, [
            add_node(capture, "UsbInterfaceNode"), add_node(split, "DisaggregatorNode"),
            add_node(creator, "DigitalCreatorNode"), add_node(STORE_ID, "DigitalStore"),
            add_node(ANALYZER_ID, "AnalyzerNode"),
            {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {},
             "outputPorts": {"frames": port(JSON_DATA)}},
            pipe(1, (capture, "out"), (split, "in")), pipe(2, (split, "digital-out", 0), (creator, "in")),
            pipe(3, (creator, "out"), (STORE_ID, "in")), pipe(4, (ANALYZER_ID, "frames"), (0, "frames")),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
             "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
            {"type": "Tervan::Graph::GraphActions::Start"}])
        await client.wait_for_progressing(lambda doc: is_state_of(SESSION)(doc) and any(
            device.get("deviceId") == "1000003"
            for device in nodes_of_doc(doc).get(str(capture), {}).get("connectedDevices", [])), self.progress,
            "the simulated Vantix 8 connected")
        await client.actions(SESSION, [route(capture, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": "1000003", "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}],
                "sampleRate": {"digital": float(rate), "analog": 2500000.0}}})])
        await client.actions(SESSION, [route(capture, {"type": "Tervan::Graph::StartCapture", "deviceId": "1000003"})])
        await client.wait_for_progressing(lambda doc: is_state_of(SESSION)(doc) and milliseconds(
            nodes_of_doc(doc).get(str(STORE_ID), {}).get("dataInterval", {}).get(
                "end", {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0})) > 20, self.progress,
            "20 ms of the capture stored")
        await client.actions(SESSION, [route(capture, {"type": "Tervan::Graph::StopCapture"})])
        stored = await client.wait_for_progressing(lambda doc: is_state_of(SESSION)(doc) and nodes_of_doc(doc).get(
            str(STORE_ID), {}).get("storedCaptureNumber") == 1, self.progress, "the capture stored")
        held = nodes_of_doc(stored.doc)[str(STORE_ID)]
        self.assertEqual(held["samplingConfiguration"]["sampleRate"], rate)
        end = held["dataInterval"]["end"]
        captured = round(milliseconds(end) * rate / 1000)

        # The store, cleared at its last sample (the plug-in reads from the oldest sample held), takes the analyzer's
        # simulation on its pipe; the analysis follows it.
        last = at_ms(milliseconds(end) - 1000.0 / rate)
        started = await client.actions(SESSION, [
            route(STORE_ID, {"type": "Tervan::Graph::StoreActions::SetDiscardDataOlderThan", "discardOlderThan": last}),
            {"type": "Tervan::Graph::GraphActions::RemovePipe", "id": 3},
            pipe(3, (ANALYZER_ID, "simulation"), (STORE_ID, "in")),
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file("AsyncSerial")}),
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Async Serial"}}),
            route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                {"type": "Channel", "value": 0}, {"type": "Integer", "value": BIT_RATE}]}),
            route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                "sampleRate": rate, "sampleZeroTime": ZERO_TIME}}),
            route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": end}),
        ])
        status = nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]
        self.assertTrue(status["isSimulating"] and status["isAnalyzing"], status)

        step = rate // 10
        most = steps * step * BIT_RATE // (10 * rate) + 1
        expected = [(str(index), str(value), captured + start)
                    for index, (value, start, last) in enumerate(serial_bytes(most, rate)) if last < steps * step]

        def frames(doc):
            contents = doc["contents"]
            return (contents.get("type") == JSON_DATA and contents["meta"].get("sessionId") == SESSION and
                    contents["meta"].get("portName") == "frames")

        def decoded():
            rows = [row for contents in client.contents(frames) for row in contents["document"]]
            return [(row["id"], row["value.Decimal"], round(row["leftEdgeSec"] * rate)) for row in rows]

        await wait_with_progress(lambda: len(decoded()) >= len(expected) or decoded() != expected[:len(decoded())],
                                 lambda: len(decoded()), lambda: "%d of %d rows" % (len(decoded()), len(expected)))
        await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}),
                                       route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])
        self.assertEqual(decoded()[:len(expected)], expected)
        await self.settle(client)
        self.assertEqual([line for line in self.host.lines() if " drops samples" in line], [])

    async def test_a_restarted_simulation_sends_from_its_first_step_and_any_settings_change_ends_it(self):
        """A restarted simulation of the example decoder feeds the store from its first step, not after as long a
        silence as the run before it lasted; a settings change refused for its number of values ends the simulation
        (the store stops growing), and the StopSimulation after it is answered."""
        with tempfile.TemporaryDirectory() as folder:
            rate_file = os.path.join(folder, "rate.store")
            subprocess.run([STORE_FILE_WRITER, rate_file, str(SAMPLE_RATE), "0", "1", "1000", "0"], check=True)
            client = await self.connect()
            await self.start_simulation_session(client)
            settings = [{"type": "Channel", "value": 0}, {"type": "Integer", "value": BIT_RATE}]
            simulate = route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                "sampleRate": SAMPLE_RATE, "sampleZeroTime": ZERO_TIME}})
            await client.actions(SESSION, [
                route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": rate_file}),
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file("AsyncSerial")}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Async Serial"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": settings}),
                {"type": "Tervan::Graph::GraphActions::Start"}])

            def stored(doc):
                """The end of the store's span in a state of the session that shows it, in seconds, or None."""
                contents = doc["contents"]
                if contents.get("type") != "Tervan::Graph::GraphStateData" or \
                        contents["meta"].get("sessionId") != SESSION:
                    return None
                end = contents["graphState"]["graph"]["nodes"].get(str(STORE_ID), {}).get("dataInterval", {}).get("end")
                return None if end is None else end["unixTimeMilliseconds"] / 1000 + end["fractionalMilliseconds"] / 1000

            def latest():
                return next((stored(m.doc) for m in reversed(client.messages) if stored(m.doc) is not None), 0.0)

            first_run = 3.0
            await client.actions(SESSION, [simulate])
            await asyncio.sleep(first_run)
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"})])
            await asyncio.sleep(0.5)
            before = latest()
            self.assertGreater(before, 1.0)
            restarted = asyncio.get_running_loop().time()
            await client.actions(SESSION, [simulate])
            await client.wait_for(lambda doc: (stored(doc) or 0.0) > before, timeout=2 * first_run)
            silence = asyncio.get_running_loop().time() - restarted
            self.assertLess(silence, first_run / 2, "the restarted simulation stayed silent")

            answer = await client.actions(SESSION, [route(ANALYZER_ID, {
                "type": ACTIONS + "SetAnalyzerSettings", "newSettings": settings[:1]})])
            self.assertEqual(nodes(answer)[str(ANALYZER_ID)]["currentAnalyzer"]["state"], {"type": "NotReady"})
            # A step in flight may still arrive; none after it.
            await asyncio.sleep(0.5)
            ended = latest()
            await asyncio.sleep(1.0)
            self.assertEqual(latest(), ended, "the simulation went on after the settings change")
            answer = await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"})])
            self.assertEqual(nodes(answer)[str(ANALYZER_ID)]["currentAnalyzer"]["settings"]["settingsChangeFailedString"],
                             "Incorrect number of settings")

    async def test_a_library_rebuilt_in_place_leaves_the_loaded_code_alone_and_a_reload_takes_the_new_build(self):
        with tempfile.TemporaryDirectory() as folder:
            plugin = os.path.join(folder, "libPlugin.so")
            shutil.copyfile(plugin_file("EdgeCounter"), plugin)
            client = await self.connect()
            await self.start_simulation_session(client, [{"type": "Tervan::Graph::GraphActions::Start"}])
            loaded = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": folder}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
            ])
            self.assertEqual(nodes(loaded)[str(ANALYZER_ID)]["availableAnalyzerPlugins"], [{"name": "Edge Counter"}])
            # The code runs from a private copy: the file itself is not mapped.
            mapped = mapped_files(self.host.pid)
            self.assertNotIn(plugin, mapped)
            self.assertIn("/memfd:libPlugin.so (deleted)", mapped)

            # Rebuilt in place, as a copy over the old file does it: truncated, then written.
            with open(plugin_file("AsyncSerial"), "rb") as source, open(plugin, "r+b") as target:
                target.truncate(0)
                target.write(source.read())
            # The loaded plug-in's code still runs: a new analyzer, its settings, its generator feeding the store,
            # and its analysis of what the store holds, whose frames arrive.
            again = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                    {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 0},
                    {"type": "Integer", "value": 0}, {"type": "Text", "value": "E"}, {"type": "Bool", "value": True}]}),
                route(ANALYZER_ID, {"type": ACTIONS + "StartSimulation", "samplingConfiguration": {
                    "sampleRate": 1000, "sampleZeroTime": ZERO_TIME}}),
                route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME}),
            ])
            current = nodes(again)[str(ANALYZER_ID)]["currentAnalyzer"]
            self.assertEqual((current["name"], current["state"]["type"]), ("Edge Counter", "Ready"))
            await client.wait_for(lambda doc: doc["contents"].get("type") == JSON_DATA and
                                  doc["contents"]["meta"].get("sessionId") == SESSION)
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})])

            # Removed, the file leaves the loaded code alone too; a reload of the folder takes the new build.
            os.rename(plugin, plugin + ".new")
            await client.actions(SESSION, [route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer",
                                                               "analyzerPlugin": {"name": "Edge Counter"}})])
            os.rename(plugin + ".new", plugin)
            reloaded = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "StopSimulation"}),
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": folder}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Async Serial"}}),
            ])
            analyzer = nodes(reloaded)[str(ANALYZER_ID)]
            self.assertEqual(analyzer["availableAnalyzerPlugins"], [{"name": "Async Serial"}])
            self.assertEqual(analyzer["currentAnalyzer"]["name"], "Async Serial")
            await self.settle_output(client)
            self.assertEqual(len(self.host.lines("Analyzer plug-in loaded: " + plugin + " [")), 2)

    async def test_a_plugin_that_finds_its_dependency_beside_it_loads_the_build_renamed_over_it(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copyfile(plugin_file("OriginPluginHelper"), os.path.join(folder, "libOriginPluginHelper.so"))
            plugin = os.path.join(folder, "libOrigin.so")

            def rename_over(build):
                shutil.copyfile(plugin_file(build), plugin + ".new")
                os.rename(plugin + ".new", plugin)

            def load_and_select(name):
                return [route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin}),
                        route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": name}})]

            def loaded(state):
                analyzer = nodes(state)[str(ANALYZER_ID)]
                return analyzer["availableAnalyzerPlugins"], analyzer["currentAnalyzer"]["name"]

            rename_over("OriginPlugin1")
            client = await self.connect()
            await self.start_session(client, [add_node(ANALYZER_ID, ANALYZER)])
            first = await client.actions(SESSION, load_and_select("Origin 1"))
            self.assertEqual(loaded(first), ([{"name": "Origin 1"}], "Origin 1"))
            # As the log line says: a new build renamed over the file, while the old one runs.
            rename_over("OriginPlugin2")
            second = await client.actions(SESSION, load_and_select("Origin 2"))
            self.assertEqual(loaded(second), ([{"name": "Origin 2"}], "Origin 2"))
            # A new session's node loads the new build too.
            await client.init(SESSION + 1)
            await client.actions(SESSION + 1, [add_node(ANALYZER_ID, ANALYZER)])
            other = await client.actions(SESSION + 1, load_and_select("Origin 2"))
            self.assertEqual(loaded(other), ([{"name": "Origin 2"}], "Origin 2"))
            await self.settle_output(client)
            self.assertEqual(self.host.lines("Analyzer plug-in skipped: " + plugin), [], self.host.describe())

    async def test_each_library_skipped_and_each_request_that_cannot_be_served_is_logged(self):
        with tempfile.TemporaryDirectory() as folder:
            def copy(name, target=None):
                path = os.path.join(folder, target or "lib%s.so" % name)
                shutil.copyfile(plugin_file(name), path)
                return path

            with open(plugin_file("EdgeCounter"), "rb") as good:
                elf = bytearray(good.read())
            # e_machine: AArch64.
            struct.pack_into("<H", elf, 18, 183)
            other_machine = os.path.join(folder, "libOtherMachine.so")
            with open(other_machine, "wb") as target:
                target.write(elf)
            notes = os.path.join(folder, "notes.txt")
            with open(notes, "w") as text:
                text.write("not a library\n")
            skipped = [
                (notes, "not an ELF file"),
                (other_machine, "an ELF file of another machine (class 2, byte order 1, machine 183;"),
                (copy("NoEntryPoints"), "does not define the function GetAnalyzerName itself"),
                (copy("UnresolvedSymbol"), "undefined symbol: TervanPluginFunctionNobodyDefines"),
                (copy("NullName"), "Loaded library did not return a valid analyzer name"),
                (copy("ThrowingName"), "GetAnalyzerName threw"),
            ]
            twins = [copy("EdgeCounter", "first.so"), copy("EdgeCounter", "second.so")]
            readme = readme_text("Load, select and start")
            for statement in ("in the order the folder lists them, which is not sorted",
                              "Each load replaces the list of plug-ins",
                              "a path that does not exist empties it",
                              "so that the next `SelectAnalyzer` fails",
                              "`SelectAnalyzer` takes the one loaded first, the first in the folder's order"):
                self.assertIn(statement, readme)
            copy("NullAnalyzer")

            client = await self.connect()
            await self.start_session(client, [add_node(ANALYZER_ID, ANALYZER), add_node(ANALYZER_ID + 1, ANALYZER),
                                              add_node(ANALYZER_ID + 2, ANALYZER)])
            loaded = await client.actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": folder}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Null Analyzer"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "No Such"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
                route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
                    {"type": "Channel", "value": 5}, {"type": "NumberList", "value": 0},
                    {"type": "Integer", "value": 0}, {"type": "Text", "value": "E"}, {"type": "Bool", "value": False}]}),
                {"type": "Tervan::Graph::GraphActions::Start"},
                route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME}),
                route(ANALYZER_ID + 1, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME}),
                # Each load replaces the list: one that finds nothing empties it, and a select then finds nothing.
                route(ANALYZER_ID + 1, {"type": ACTIONS + "LoadAnalyzers", "path": twins[0]}),
                route(ANALYZER_ID + 1, {"type": ACTIONS + "LoadAnalyzers", "path": os.path.join(folder, "absent")}),
                route(ANALYZER_ID + 1, {"type": ACTIONS + "SelectAnalyzer",
                                        "analyzerPlugin": {"name": "Edge Counter"}}),
                route(ANALYZER_ID + 2, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file("ThrowingAnalysis")}),
                route(ANALYZER_ID + 2,
                      {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Throwing Analysis"}}),
                route(ANALYZER_ID + 2, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME}),
            ])
            # The replies and states are as before: the names loaded, and an analysis that reads nothing.
            analyzer = nodes(loaded)[str(ANALYZER_ID)]
            self.assertEqual(sorted(plugin["name"] for plugin in analyzer["availableAnalyzerPlugins"]),
                             ["Edge Counter", "Edge Counter", "Null Analyzer"])
            self.assertTrue(analyzer["currentAnalyzer"]["state"]["isAnalyzing"])
            self.assertEqual(nodes(loaded)[str(ANALYZER_ID + 1)]["availableAnalyzerPlugins"], [])
            self.assertIsNone(nodes(loaded)[str(ANALYZER_ID + 1)].get("currentAnalyzer"))
            await self.settle_output(client)

            for path, reason in skipped:
                with self.subTest(path=os.path.basename(path)):
                    lines = self.host.lines("Analyzer plug-in skipped: %s: " % path)
                    self.assertEqual(len(lines), 1, self.host.describe())
                    self.assertIn(reason, lines[0])
            twin_lines = self.host.lines("Analyzer plug-ins ")
            self.assertEqual(len(twin_lines), 1, self.host.describe())
            pattern = r'Analyzer plug-ins (\S+) and (\S+) are both named "Edge Counter": SelectAnalyzer takes (\S+), '
            match = re.match(pattern, twin_lines[0])
            self.assertTrue(match, twin_lines[0])
            self.assertEqual(sorted(match.group(1, 2)), twins)
            # The one loaded first: the first as the folder lists them, which need not be sorted.
            in_folder_order = [path for path in (os.path.join(folder, name) for name in os.listdir(folder))
                               if path in twins]
            self.assertEqual(match.group(1, 3), (in_folder_order[0], in_folder_order[0]))

            expected_lines = [
                'Analyzer plug-in "Null Analyzer" in session %d node %d made no analyzer: its CreateAnalyzer returned '
                'null' % (SESSION, ANALYZER_ID),
                'SelectAnalyzer: no loaded analyzer plug-in is named "No Such"',
                'SelectAnalyzer: no loaded analyzer plug-in is named "Edge Counter"',
                'StartAnalysis: the setting "Input" names channel 5, to which no store is lent',
                "StartAnalysis: no analyzer is selected",
                "LoadAnalyzers: no file or folder at " + os.path.join(folder, "absent"),
            ]
            for line in expected_lines:
                with self.subTest(line=line):
                    self.assertEqual(len(self.host.lines(line)), 1, self.host.describe())
            # A plug-in's error names the analyzer, the session and the node; it comes from the analysis's thread.
            error = ('Analysis of analyzer "Throwing Analysis" in session %d node %d ended with an error: analysis '
                     'failed on purpose' % (SESSION, ANALYZER_ID + 2))
            await asyncio.to_thread(self.host.wait_for_line, error)
            self.assertEqual(len(self.host.lines(error)), 1, self.host.describe())

            # An empty name is a name: the plug-in is listed and selected by it.
            self.assertIn('A plug-in whose `GetAnalyzerName` returns an empty name is loaded like any other, listed as '
                          '`{"name": ""}` and selected with `"name": ""`', readme)
            empty = await client.actions(SESSION, [
                route(ANALYZER_ID + 1, {"type": ACTIONS + "LoadAnalyzers", "path": plugin_file("EmptyName")}),
                route(ANALYZER_ID + 1, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": ""}})])
            analyzer = nodes(empty)[str(ANALYZER_ID + 1)]
            self.assertEqual(analyzer["availableAnalyzerPlugins"], [{"name": ""}])
            self.assertEqual(analyzer["currentAnalyzer"]["name"], "")


if __name__ == "__main__":
    unittest.main()
