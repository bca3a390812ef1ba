#!/usr/bin/env python3
"""End-to-end tests that one session's heavy request does not hold up the others.

LargePluginFileTest: a plug-in file that holds a gibibyte after the library (a hole) loads without holding up another
client's requests, and without taking memory for what follows the library.

WaitingRowsTest: restarts of an analysis while a million frame rows wait to be sent (the stopped analyzer's start,
refused) are answered at once, as are another session's requests, and the server's resident memory grows by no more
than a few polls' rows.

HugeRenderTest: an analyzer render request that asks for every frame of a store of a million transitions (a window of
2^31 pixels, one bubble per frame) is refused with its log line while a second connection's requests are answered
throughout, the server's resident memory stays within bounds, and the session's next action list is answered at once.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY, ANALYZER_PLUGIN (the Edge Counter test plug-in) and
VELOCORE_STORE_FILE_WRITER; one test class per run.
"""

import asyncio
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from velocore_client import (SLOWDOWN, STALL, RawClient, TimedWait, add_node, answers as answer_to_request,
                             edge_counter_run, pipe, port, route)
from velocore_e2e_test import HostTestCase, nodes

PLUGIN = os.environ.get("ANALYZER_PLUGIN", "")
STORE_FILE_WRITER = os.environ.get("VELOCORE_STORE_FILE_WRITER", "")

STORE = "Tervan::Graph::DigitalStore"
ANALYZER = "Tervan::Graph::AnalyzerNode"
ACTIONS = "Tervan::Graph::LegacyAnalyzerActions::"
RENDER_REQUEST = "Tervan::Graph::LegacyAnalyzer::RenderRequestData"
RENDER_RESULT = "Tervan::Graph::LegacyAnalyzer::RenderResultData"
SESSION, PROBE_SESSION = 51, 52
STORE_ID, ANALYZER_ID = 2, 3

# The store: 1 MHz from the epoch, a transition every 5 samples from sample 5; one frame per transition.
TRANSITIONS = 1_000_000
LAST_EDGE_SAMPLE = 5 * TRANSITIONS
# The analyzer's bound on an answer, and the most a request may add to the server's resident memory.
ANSWER_BOUND = 16 << 20
MEMORY_BOUND = 256 << 20
# Every request is answered within this, whatever another session asks for.
ANSWER_WAIT = 5.0
# Another client's empty request is answered within this beyond its worst wait before the plug-in's load, while a
# plug-in loads; and the load takes at most this much memory.
PROBE_WAIT = 0.2
LOAD_FLOOR_WINDOW = 0.5
LOAD_MEMORY_BOUND = 16 << 20
# The analysis of the store (and the frame rows it publishes) takes long in a sanitizer build.
ANALYSIS_WAIT = 120.0
EPOCH = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}


def settings(frame_limit):
    """Input 0, one frame per transition, at most `frame_limit` frames (0: all), label "E", no following."""
    return route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
        {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 0},
        {"type": "Integer", "value": frame_limit}, {"type": "Text", "value": "E"}, {"type": "Bool", "value": False}]})


def render_request(request_id, width, seconds_per_px, markers=10):
    return {"type": RENDER_REQUEST, "id": request_id, "widthPx": width, "leftEdgeTime": EPOCH,
            "secondsPerPx": seconds_per_px, "minimumBubbleWidth": 1, "minimumBubbleGap": 0,
            "maximumMarkerResults": markers, "displayRadix": "Decimal", "channels": [0]}


def answer_to(request_id):
    def match(doc):
        contents = doc["contents"]
        return contents.get("type") == RENDER_RESULT and contents.get("id") == request_id
    return match


def processed_sample(doc):
    """The sample the session's analysis has reached in a state of it (1 MHz: one microsecond per sample); None for any
    other message."""
    contents = doc["contents"]
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != SESSION:
        return None
    analyzer = contents["graphState"]["graph"]["nodes"].get(str(ANALYZER_ID)) or {}
    interval = ((analyzer.get("currentAnalyzer") or {}).get("state") or {}).get("processedInterval")
    if interval is None:
        return None
    end = interval["end"]
    return round((end["unixTimeMilliseconds"] + end["fractionalMilliseconds"]) * 1000)


def processed_to(sample):
    """A state of the session whose analysis has reached `sample`."""
    return lambda doc: (processed_sample(doc) or 0) >= sample


def latest_processed(client):
    """The sample the session's analysis has reached in the latest state `client` received that shows it."""
    return next((sample for sample in map(processed_sample, (message.doc for message in reversed(client.messages)))
                 if sample is not None), None)


async def probe_waits(client, done):
    """The waits for another session's empty requests (PROBE_SESSION), sent one after another until `done()` holds after
    one: each the server's, less what the client's own scheduling took of it (TimedWait), the worst first; and the
    worst one as measured, with the client's own part of it."""
    waits = []
    while True:
        timed = TimedWait()
        reply = await client.actions(PROBE_SESSION, [])
        waits.append(timed.until(reply))
        if done():
            break
    waits.sort(key=lambda wait: wait[1] - wait[0])
    return [taken - own for taken, own in waits], waits[0]


def window(seconds):
    """A `done` for probe_waits: true once `seconds` have passed from now."""
    end = time.monotonic() + seconds
    return lambda: time.monotonic() >= end


def status_kilobytes(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


class HugeRenderTest(HostTestCase):

    async def analysed_session(self, store_file):
        """A session whose analyzer has analysed the whole store and published every frame row."""
        client = await self.connect()
        await client.init(SESSION)
        await client.actions(SESSION, [
            add_node(STORE_ID, STORE),
            add_node(ANALYZER_ID, ANALYZER),
            {"type": "Tervan::Graph::GraphActions::SetPorts",
             "inputPorts": {"in": port("Tervan::Graph::DigitalData"), "requests": port(RENDER_REQUEST)},
             "outputPorts": {"results": port(RENDER_RESULT)}},
            pipe(0, (0, "in"), (STORE_ID, "in")),
            pipe(1, (0, "requests"), (ANALYZER_ID, "requests")),
            pipe(2, (ANALYZER_ID, "results"), (0, "results")),
            {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
             "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
        ])
        started = await client.actions(SESSION, [
            route(STORE_ID, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": store_file}),
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN}),
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
            settings(0),
            {"type": "Tervan::Graph::GraphActions::Start"},
            route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": EPOCH}),
        ])
        self.assertTrue(nodes(started)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
        # The last frame ends before the last transition. The analysis takes long in a sanitizer build, but goes on.
        await client.wait_for_progressing(processed_to(LAST_EDGE_SAMPLE), lambda: latest_processed(client),
                                          lambda: "the analysis of the store, at sample %s" % latest_processed(client))
        # The frame poll after the last frame has come; a pass answers requests before it polls, so the answer to a
        # second request comes after that poll has published everything.
        await asyncio.sleep(0.3)
        for request_id in (1, 2):
            await client.push(SESSION, "requests", 0, render_request(request_id, 100, 1e-6))
            await client.wait_for(answer_to(request_id), ANALYSIS_WAIT)
        return client

    async def test_a_render_no_screen_needs_is_refused_and_holds_up_nobody(self):
        self.assertTrue(PLUGIN and STORE_FILE_WRITER, "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000000",
                            "5x%d" % (TRANSITIONS + 1)], check=True)
            client = await self.analysed_session(store_file)
        other = await self.connect()
        await other.init(PROBE_SESSION)

        # The peak resident size from here on.
        with open("/proc/%d/clear_refs" % self.host.pid, "w") as clear:
            clear.write("5")
        resident_before = status_kilobytes(self.host.pid, "VmRSS") * 1024

        # Every frame in one window, one pixel per sample: a bubble per frame, a million in all, and every marker.
        huge = 99
        await client.push(SESSION, "requests", 0, render_request(huge, 2**31, 1e-6, markers=2**32 - 1))
        sent = time.monotonic()

        # Another client's requests are answered all along, until well after the refusal.
        refusal = "Render request %d not answered: its answer would take more than %d bytes" % (huge, ANSWER_BOUND)
        refused_at = None

        def refused_a_second_ago():
            nonlocal refused_at
            if refused_at is None and self.host.lines(refusal):
                refused_at = time.monotonic()
            self.assertLess(time.monotonic() - sent, ANALYSIS_WAIT, "the render was never refused")
            return refused_at is not None and time.monotonic() >= refused_at + 1.0
        waits, (taken, own) = await probe_waits(other, refused_a_second_ago)
        print("\nprobe answers during the refused render: %d, worst %.3f s (%.3f s as measured, %.3f s of it the "
              "client's own scheduling)" % (len(waits), waits[0], taken, own))
        self.assertLess(waits[0], ANSWER_WAIT)

        # The session's next action list, as a client sends it when the user picks the analyzer again (sent once the
        # render is refused: sent earlier, it could replace the analyzer before the render is laid out); the frame
        # limit keeps the new analysis short.
        next_list = await client.send_actions(SESSION, [
            route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN}),
            route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
            settings(10),
            route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": EPOCH}),
        ])
        listed = TimedWait()
        reply = await client.reply(next_list, ANSWER_WAIT)
        taken, own = listed.until(reply)
        self.assertLess(taken - own, ANSWER_WAIT, "answered after %.3f s, %.3f s of it the client's own scheduling" % (
            taken, own))
        current = nodes(reply)[str(ANALYZER_ID)]["currentAnalyzer"]
        self.assertEqual(current["name"], "Edge Counter")
        self.assertTrue(current["state"]["isAnalyzing"])

        grown = status_kilobytes(self.host.pid, "VmHWM") * 1024 - resident_before
        print("resident memory grown by %.1f MiB at most" % (grown / (1 << 20)))
        self.assertLess(grown, MEMORY_BOUND)

        # The session is served as before: the new analysis's ten frames are drawn, once it has made them.
        deadline = time.monotonic() + ANALYSIS_WAIT
        for request_id in range(100, 10000):
            await client.push(SESSION, "requests", 0, render_request(request_id, 100, 1e-6))
            answer = await client.wait_for(answer_to(request_id), ANSWER_WAIT)
            bubbles = answer.doc["contents"]["result"]["protocolBubbles"].get("0", [])
            if len(bubbles) == 10 or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.1)
        self.assertEqual([bubble["frameId"] for bubble in bubbles], list(range(10)))
        self.assertEqual(bubbles[0]["interval"], {"begin": 5, "end": 9})
        # The refused request never got an answer.
        await self.settle(client)
        self.assertFalse(any(answer_to(huge)(message.doc) for message in client.messages + other.messages))


def meminfo_kilobytes(field):
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/meminfo" % field)


class LargePluginFileTest(HostTestCase):

    async def test_a_plugin_followed_by_a_gibibyte_hole_loads_while_others_are_answered(self):
        self.assertTrue(PLUGIN, "ANALYZER_PLUGIN must be set")
        with tempfile.TemporaryDirectory() as folder:
            # A real plug-in followed by a hole of a gibibyte: data appended that takes no room on the disk.
            plugin = os.path.join(folder, "libLarge.so")
            shutil.copyfile(PLUGIN, plugin)
            os.truncate(plugin, os.path.getsize(plugin) + (1 << 30))
            client = await self.connect()
            await client.init(SESSION)
            await client.actions(SESSION, [add_node(ANALYZER_ID, ANALYZER)])
            other = await self.connect()
            await other.init(PROBE_SESSION)
            # What another session's requests wait on this machine now, with nothing loading.
            floor = (await probe_waits(other, window(LOAD_FLOOR_WINDOW)))[0][0]

            resident_before = status_kilobytes(self.host.pid, "VmRSS")
            host_shared_before = status_kilobytes(self.host.pid, "RssShmem")
            shared_before = meminfo_kilobytes("Shmem")
            loading = await client.send_actions(SESSION, [
                route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": plugin})])
            # Another client's empty requests, one after another, until the load is answered.
            waits, (taken, own) = await probe_waits(other, lambda: any(
                answer_to_request(loading)(message.doc) for message in client.messages))
            loaded = await client.reply(loading)
            print("\nprobe answers during the load: %d, worst %.3f s (%.3f s as measured, %.3f s of it the client's "
                  "own scheduling), %.3f s before it" % (len(waits), waits[0], taken, own, floor))
            self.assertEqual(nodes(loaded)[str(ANALYZER_ID)]["availableAnalyzerPlugins"], [{"name": "Edge Counter"}])
            self.assertLess(waits[0], floor + PROBE_WAIT)

            # The plug-in's copy holds what the loader maps: no memory is taken for the hole.
            resident = status_kilobytes(self.host.pid, "VmRSS") - resident_before
            host_shared = status_kilobytes(self.host.pid, "RssShmem") - host_shared_before
            shared = meminfo_kilobytes("Shmem") - shared_before
            print("grown by: resident %d kB, of it shared %d kB; the machine's shared memory %d kB" %
                  (resident, host_shared, shared))
            self.assertLess(resident, LOAD_MEMORY_BOUND >> 10)
            self.assertLess(host_shared, LOAD_MEMORY_BOUND >> 10)
            # Other programs may take shared memory meanwhile; a copy of the hole would take a gibibyte.
            self.assertLess(shared, 256 << 10)


# The frame rows each connection receives: passed over unread, so that the clients keep up with them.
FRAME_ROWS = '{"type":"response","contents":{"type":"Tervan::Graph::JsonData",'
# A store of two million transitions, a frame per two of them: a million frames, whose rows take about 60 polls.
ROW_TRANSITIONS = 2_000_001
ROW_FRAMES = 1_000_000
# The last frame closes at the last transition.
LAST_FRAME_SAMPLE = 5 * ROW_TRANSITIONS
# A restart while a million rows wait adds at most this to another session's requests, and to its own answer, beyond
# what the rows leaving cost them anyway (with nothing else running, that is at most QUIET_FLOOR); each is measured over
# this window. A restart waits for the stopped loop to reach its next check, which a sanitized build or a busy machine
# schedules late: the bound grows by the slowdown measured, the worst wait without a restart over QUIET_FLOOR, or else
# by SLOWDOWN. One that built every waiting row at once held everyone up for seconds.
RESTART_WAIT = 0.1
QUIET_FLOOR = 0.01
PROBE_WINDOW = 0.3
# How long the rows may take to go on leaving after a restart, grown by the same slowdown: a sanitized build on a busy
# machine builds a record of them in a few hundred milliseconds.
ROWS_WAIT = 0.5
# The most the server's resident memory may grow by meanwhile: the rows that wait are built a poll (about 4 MiB of
# JSON) at a time, and each connection holds a few polls' worth on their way out.
ROWS_MEMORY_BOUND = 64 << 20


class WaitingRowsTest(HostTestCase):

    async def test_restarts_with_a_million_rows_waiting_hold_up_nobody_and_take_bounded_memory(self):
        self.assertTrue(PLUGIN and STORE_FILE_WRITER, "ANALYZER_PLUGIN and VELOCORE_STORE_FILE_WRITER must be set")
        # The event loop's debugging records every future's creation: too slow for clients that take tens of MB/s.
        asyncio.get_running_loop().set_debug(False)
        with tempfile.TemporaryDirectory() as directory:
            store_file = os.path.join(directory, "edges.store")
            subprocess.run([STORE_FILE_WRITER, store_file, "1000000", "0", "0", "1000000",
                            "5x%d" % (ROW_TRANSITIONS + 1)], check=True)
            # One connection for both sessions (every connection receives the rows, tens of MB/s), from a client that
            # keeps up with them.
            client = other = await self.connect(RawClient)
            client.pass_over = lambda raw: raw.startswith(FRAME_ROWS)
            await client.init(SESSION)
            await other.init(PROBE_SESSION)
            await client.actions(SESSION, [
                add_node(STORE_ID, STORE),
                add_node(ANALYZER_ID, ANALYZER),
                {"type": "Tervan::Graph::GraphActions::SetPorts",
                 "inputPorts": {"in": port("Tervan::Graph::DigitalData"), "requests": port(RENDER_REQUEST)},
                 "outputPorts": {"frames": port("Tervan::Graph::JsonData"), "results": port(RENDER_RESULT)}},
                pipe(0, (0, "in"), (STORE_ID, "in")),
                pipe(1, (ANALYZER_ID, "frames"), (0, "frames")),
                pipe(2, (0, "requests"), (ANALYZER_ID, "requests")),
                pipe(3, (ANALYZER_ID, "results"), (0, "results")),
                {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
                 "connection": {"fromNodeId": STORE_ID, "toNodeId": ANALYZER_ID, "toApiIndex": 0}},
            ])
            run = edge_counter_run(STORE_ID, ANALYZER_ID, PLUGIN, store_file)
            await client.reply(await client.send_actions(SESSION, run), ANALYSIS_WAIT)
            start = run[-1]
            stop = route(ANALYZER_ID, {"type": ACTIONS + "StopAnalysis"})

            # Every frame is made while most of their rows still wait: they take about 60 polls. The analysis takes long
            # in a sanitizer build, but goes on.
            request_ids = iter(range(1000, 100000))
            reached, changed = latest_processed(client), time.monotonic()
            while True:
                # A render of the last frame's time shows its bubble once it is made.
                request = render_request(next(request_ids), 100, 1e-6)
                request["leftEdgeTime"] = {"unixTimeMilliseconds": LAST_FRAME_SAMPLE // 1000 - 1,
                                           "fractionalMilliseconds": 0.95}
                await client.push(SESSION, "requests", 0, request)
                answer = await client.wait_for(answer_to(request["id"]), ANALYSIS_WAIT)
                bubbles = answer.doc["contents"]["result"]["protocolBubbles"].get("0", [])
                if any(bubble.get("frameId") == ROW_FRAMES - 1 for bubble in bubbles):
                    break
                if latest_processed(client) != reached:
                    reached, changed = latest_processed(client), time.monotonic()
                self.assertLess(time.monotonic() - changed, STALL,
                                "the analysis never made its last frame: it stands at sample %s" % reached)
                await asyncio.sleep(0.1)

            # Windows without a restart, each followed by one with: what the rows leaving cost another session's
            # requests on this machine anyway, and what a restart adds to that. Every wait is the server's, less what
            # the client's own scheduling took of it.
            floor_waits = []
            with_restart_waits = []
            restart_waits = []
            own_waits = []
            grown = 0

            def slowdown():
                return max(SLOWDOWN, max(floor_waits) / QUIET_FLOOR)
            for _ in range(4):
                floor_waits.append((await probe_waits(other, window(PROBE_WINDOW)))[0][0])
                records_before = client.passed_over
                with open("/proc/%d/clear_refs" % self.host.pid, "w") as clear:
                    clear.write("5")
                resident_before = status_kilobytes(self.host.pid, "VmRSS") * 1024
                # A restart: the stopped analyzer's start is refused, and its rows go on from its results.
                sent = await client.send_actions(SESSION, [stop, start])
                restart = TimedWait()
                waits, worst = await probe_waits(other, window(PROBE_WINDOW))
                with_restart_waits.append(waits[0])
                reply = await client.reply(sent, ANALYSIS_WAIT)
                taken, own = restart.until(reply)
                restart_waits.append(taken - own)
                own_waits += [worst[1], own]
                self.assertFalse(nodes(reply)[str(ANALYZER_ID)]["currentAnalyzer"]["state"]["isAnalyzing"])
                grown = max(grown, status_kilobytes(self.host.pid, "VmHWM") * 1024 - resident_before)
                # Rows go on leaving, a poll at a time.
                rows = TimedWait()
                while client.passed_over == records_before:
                    taken, own = rows.now()
                    self.assertLess(taken - own, ROWS_WAIT * slowdown(), "no rows left after the restart, %.3f s "
                                    "after it (%.3f s of it the client's own scheduling)" % (taken, own))
                    await asyncio.sleep(0.05)
            floor = max(floor_waits)
            bound = floor + RESTART_WAIT * slowdown()

            def listed(waits):
                return ", ".join("%.3f" % wait for wait in waits)
            print("\nanother session's worst wait per window: %s s without a restart, %s s with; restarts answered in "
                  "%s s (the client's own scheduling, taken off, was %.3f s at most); bound %.3f s (slowdown %.1f); "
                  "resident memory grown by %.1f MiB at most" %
                  (listed(floor_waits), listed(with_restart_waits), listed(restart_waits), max(own_waits), bound,
                   slowdown(), grown / (1 << 20)))
            self.assertLess(max(with_restart_waits), bound)
            self.assertLess(max(restart_waits), bound)
            self.assertLess(grown, ROWS_MEMORY_BOUND)
            await client.actions(SESSION, [stop])


if __name__ == "__main__":
    unittest.main()
