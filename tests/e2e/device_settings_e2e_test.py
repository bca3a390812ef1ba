#!/usr/bin/env python3
"""End-to-end tests of the capture interface node's device settings and of the memory floor that ends a capture, on
the simulated Vantix 8, Vantix Pro 8 and Vantix Pro 16, over WebSocket.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built programs; one test class per run.
"""

import asyncio
import itertools
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import websockets

from velocore_client import HOST_PROGRAM, INVALID_OUTPUT, LIBRARY, Client, HostProcess, add_node, pipe, port, route
from velocore_e2e_test import readme_text, start_example_until_stored

MIB = 1024 * 1024
GIB = 1024 * MIB

SESSION = 62
CAPTURE, DISAGGREGATOR, CREATOR, STORE = 1, 2, 3, 4
SETTINGS = "Tervan::Graph::SetTervanDeviceSettings"
SET_SAMPLE_RATE = "Tervan::Graph::DeviceAdapterActions::SetSampleRate"
REFUSED = "Exception setting device settings: "
RATE_REFUSED = "Failed to set sample rate: "

# (device id, name, channel count) of the simulated models whose rate options depend on their channels.
MODELS = [("1000003", "Vantix 8", 8), ("1000004", "Vantix Pro 8", 8), ("1000001", "Vantix Pro 16", 16)]

# Channel sets whose options hold a rate of the every-channel list only at another bandwidth level, and that rate.
LEVEL_CHANGES = [
    ("1000003", [0, 2, 3, 4, 7], [4, 5, 7], {"digital": 5000000.0, "analog": 2500000.0}),
    ("1000004", [0, 2, 3, 4, 7], [4, 5, 7], {"digital": 125000000.0, "analog": 12500000.0}),
    ("1000001", [0, 2, 3, 4, 7, 12, 14], [4, 5, 7, 8, 10, 12], {"digital": 25000000.0, "analog": 12500000.0}),
]


def digital(index):
    return {"type": "Digital", "index": index}


def analog(index):
    return {"type": "Analog", "index": index}


def settings_request(device_id, channels, rate):
    return {"type": SETTINGS, "deviceId": device_id, "settings": {"enabledChannels": channels, "sampleRate": rate}}


def channel_key(channel):
    return (channel["type"], channel["index"])


def start_host(environment):
    """A host started with these variables added to the environment."""
    saved = {name: os.environ.get(name) for name in environment}
    os.environ.update(environment)
    try:
        return HostProcess.start()
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


async def lines_through(host, client, prefix):
    """The host's lines that start with `prefix`, once it has written those of everything before: a request of a type
    nobody knows is printed after them."""
    marker = "output-sync-%d" % next(_syncs)
    await client.request({"type": marker, "meta": {"destination": "GraphServer"}})
    await asyncio.to_thread(host.wait_for_line, "Remote Request, Type: %s, " % marker)
    return host.lines(prefix)


_syncs = itertools.count(1)


def session_nodes(doc, session):
    """The nodes of `session` in a graph state message; none for any other message."""
    contents = doc.get("contents", {})
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents.get("meta", {}).get("sessionId") != session:
        return {}
    return contents["graphState"].get("graph", {}).get("nodes", {})


class CaptureInterfaceTestCase(unittest.IsolatedAsyncioTestCase):
    """A host with one session whose graph holds the capture interface node (and, given `nodes`, what follows it),
    started and listing the simulated instruments."""

    environment = {}

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(start_host, self.environment)
        self.client = await Client.connect(self.host.url)
        await self.client.init(SESSION)
        await self.client.actions(SESSION, [add_node(CAPTURE, "UsbInterfaceNode", "UsbInterfaceNode")] + self.graph())
        await self.client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])
        await self.client.wait_for(lambda doc: len(self.capture_node(doc).get("connectedDevices", [])) == 3,
                                   timeout=30)

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        await self.client.discard()
        self.assertEqual(code, 0, self.host.describe())
        self.assertEqual(self.host.lines(INVALID_OUTPUT), [])

    def graph(self):
        return []

    @staticmethod
    def nodes(doc):
        return session_nodes(doc, SESSION)

    def capture_node(self, doc):
        return self.nodes(doc).get(str(CAPTURE), {})

    async def send(self, *actions):
        """Sends the actions in one list; returns the graph's nodes as the reply shows them."""
        return self.nodes((await self.client.actions(SESSION, list(actions))).doc)

    async def device(self, device_id, *actions):
        """Sends the actions to the capture interface node; returns the device as the reply lists it."""
        nodes = await self.send(*[route(CAPTURE, action) for action in actions])
        return next(device for device in nodes[str(CAPTURE)]["connectedDevices"]
                    if device["deviceId"] == device_id)

    async def lines_of_everything_sent(self):
        """The host's lines, once it has written those of everything sent before: a request of a type nobody knows
        is printed after them."""
        self._syncs = getattr(self, "_syncs", 0) + 1
        marker = "device-settings-sync-%d" % self._syncs
        await self.client.request({"type": marker, "meta": {"destination": "GraphServer"}})
        await asyncio.to_thread(self.host.wait_for_line, "Remote Request, Type: %s, " % marker)
        return self.host.lines()

    def assert_rate_listed(self, device):
        self.assertIn(device["settings"]["sampleRate"], device["capabilities"]["sampleRateOptions"], device)


class DeviceSettingsTest(CaptureInterfaceTestCase):

    async def test_a_set_that_enables_no_channel_is_refused_whole_and_the_device_stays_usable(self):
        for device_id, name, count in MODELS:
            with self.subTest(name):
                before = await self.device(device_id)
                rate = before["capabilities"]["sampleRateOptions"][-1]
                cases = [
                    ([digital(count + 4)], ["Digital channel %d" % (count + 4)]),
                    ([], []),
                    ([analog(-1), digital(count)], ["Analog channel -1", "Digital channel %d" % count]),
                ]
                for channels, skipped in cases:
                    refusals = len(self.host.lines(REFUSED))
                    after = await self.device(device_id, settings_request(device_id, channels, rate))
                    self.assertEqual(after["settings"], before["settings"], channels)
                    self.assertEqual(after["capabilities"], before["capabilities"], channels)
                    printed = await self.lines_of_everything_sent()
                    refused = [line.split(" [ ")[0] for line in printed if line.startswith(REFUSED)]
                    self.assertEqual(refused[refusals:], [REFUSED + "no channels selected"], channels)
                    for side_and_index in skipped:
                        self.assertIn("Tervan::Graph::SetTervanDeviceSettings for device %s skips %s: the device has "
                                      "%d channels" % (device_id, side_and_index, count),
                                      [line.split(" [ ")[0] for line in printed])

                # A valid request is then taken, the listed rates too, and the device captures.
                wanted = [digital(0), analog(0)]
                after = await self.device(device_id, settings_request(device_id, wanted, before["settings"]["sampleRate"]))
                self.assertEqual(sorted(map(channel_key, after["settings"]["enabledChannels"])),
                                 sorted(map(channel_key, wanted)))
                self.assert_rate_listed(after)
                first = after["capabilities"]["sampleRateOptions"][0]
                after = await self.device(device_id, {"type": SET_SAMPLE_RATE, "deviceId": device_id, **first})
                self.assertEqual(after["settings"]["sampleRate"], first)
                nodes = await self.send(route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": device_id}))
                self.assertEqual(nodes[str(CAPTURE)].get("capturingDevice"), device_id)
                self.assertEqual(nodes[str(CAPTURE)]["error"], "NoError")
                nodes = await self.send(route(CAPTURE, {"type": "Tervan::Graph::StopCapture"}))
                self.assertNotIn("capturingDevice", nodes[str(CAPTURE)])
        self.assertEqual(self.host.lines(RATE_REFUSED), [])

    async def test_every_listed_rate_is_taken_after_a_channel_change(self):
        """From every channel to digital 0 and analog 0, at the every-channel list's first rate: the new list's rates
        are all taken, each request leaving a listed rate."""
        for device_id, name, _ in MODELS:
            with self.subTest(name):
                before = await self.device(device_id)
                whole = before["capabilities"]["sampleRateOptions"]
                after = await self.device(device_id, settings_request(device_id, [digital(0), analog(0)], whole[0]))
                self.assert_rate_listed(after)
                for rate in after["capabilities"]["sampleRateOptions"]:
                    taken = await self.device(device_id, {"type": SET_SAMPLE_RATE, "deviceId": device_id, **rate})
                    self.assertEqual(taken["settings"]["sampleRate"], rate)
                # And back, at a rate checked against the pair's list: one the whole list holds too, if any.
                listed = after["capabilities"]["sampleRateOptions"]
                shared = next((rate for rate in listed if rate in whole), listed[0])
                back = await self.device(device_id, settings_request(device_id, before["settings"]["enabledChannels"],
                                                                     shared))
                self.assertEqual(back["settings"]["enabledChannels"], before["settings"]["enabledChannels"])
                if shared in whole:
                    self.assertEqual(back["settings"]["sampleRate"], shared)
                self.assert_rate_listed(back)
        self.assertEqual(self.host.lines(RATE_REFUSED), [])
        self.assertEqual(self.host.lines(REFUSED), [])

    async def test_a_rate_both_lists_hold_is_taken_twice(self):
        for device_id, digital_channels, analog_channels, rate in LEVEL_CHANGES:
            with self.subTest(device_id):
                before = await self.device(device_id)
                self.assertIn(rate, before["capabilities"]["sampleRateOptions"])
                channels = [analog(index) for index in analog_channels] + [digital(index) for index in digital_channels]
                for repeat in (1, 2):
                    after = await self.device(device_id, settings_request(device_id, channels, rate))
                    self.assertEqual(sorted(map(channel_key, after["settings"]["enabledChannels"])),
                                     sorted(map(channel_key, channels)))
                    self.assertEqual(after["settings"]["sampleRate"], rate, "request %d" % repeat)
                    self.assert_rate_listed(after)
                printed = await self.lines_of_everything_sent()
                self.assertTrue(any(line.startswith("Device %s: the new channels do not offer the sample rate " %
                                                    device_id) and "took the option with the same rates" in line
                                    for line in printed))
        self.assertEqual(self.host.lines(REFUSED), [])

    async def test_a_held_rate_the_new_channels_lack_moves_to_the_nearest_listed_one(self):
        """Every rate of the every-channel list, then down to digital 0 and analog 0: the requested rate when the pair
        offers it, else the nearest, with a line that says so; always one the state lists."""
        device_id = "1000003"
        before = await self.device(device_id)
        whole = before["capabilities"]["sampleRateOptions"]
        moved = 0
        for rate in whole:
            after = await self.device(device_id, settings_request(device_id, [digital(0), analog(0)], rate))
            self.assert_rate_listed(after)
            if rate in after["capabilities"]["sampleRateOptions"]:
                self.assertEqual(after["settings"]["sampleRate"], rate)
            else:
                moved += 1
            listed = after["capabilities"]["sampleRateOptions"]
            shared = next((option for option in listed if option in whole), listed[0])
            back = await self.device(device_id, settings_request(device_id, before["settings"]["enabledChannels"],
                                                                 shared))
            self.assert_rate_listed(back)
        self.assertGreater(moved, 0)
        printed = await self.lines_of_everything_sent()
        self.assertGreaterEqual(len([line for line in printed if line.startswith(
            "Device %s: the new channels do not offer the sample rate " % device_id) and
            "took the nearest option" in line]), moved)
        self.assertEqual(self.host.lines(REFUSED), [])

    async def test_a_rate_only_the_new_channels_offer_takes_the_channels_first(self):
        """As the README says: one SetTervanDeviceSettings that changes the channels and asks for a rate only the new
        channels offer is checked against the list shown before it, answered as usual and refused on the log, changing
        nothing; the channels first, then SetSampleRate, takes it."""
        readme = readme_text("Device settings")
        self.assertIn("only the log says `Exception setting device settings: Specified sample rates not available`. "
                      "The order that works: set the channels first", readme)
        tried = 0
        for device_id, name, _ in MODELS:
            with self.subTest(name):
                before = await self.device(device_id)
                whole = before["capabilities"]["sampleRateOptions"]
                alone = await self.device(device_id, settings_request(device_id, [digital(0)],
                                                                      before["settings"]["sampleRate"]))
                only_alone = [option for option in alone["capabilities"]["sampleRateOptions"] if option not in whole]
                back = await self.device(device_id, settings_request(
                    device_id, before["settings"]["enabledChannels"], alone["settings"]["sampleRate"]),
                    {"type": SET_SAMPLE_RATE, "deviceId": device_id, **before["settings"]["sampleRate"]})
                self.assertEqual(back["settings"], before["settings"])
                if not only_alone:
                    continue
                tried += 1
                rate = only_alone[0]

                refusals = len(self.host.lines(REFUSED))
                after = await self.device(device_id, settings_request(device_id, [digital(0)], rate))
                self.assertEqual(after["settings"], before["settings"])
                printed = await self.lines_of_everything_sent()
                refused = [line.split(" [ ")[0] for line in printed if line.startswith(REFUSED)]
                self.assertEqual(refused[refusals:], [REFUSED + "Specified sample rates not available"])

                taken = await self.device(device_id,
                                          settings_request(device_id, [digital(0)], before["settings"]["sampleRate"]),
                                          {"type": SET_SAMPLE_RATE, "deviceId": device_id, **rate})
                self.assertEqual(taken["settings"]["enabledChannels"], [digital(0)])
                self.assertEqual(taken["settings"]["sampleRate"], rate)
                await self.device(device_id, settings_request(device_id, before["settings"]["enabledChannels"], rate),
                                  {"type": SET_SAMPLE_RATE, "deviceId": device_id, **before["settings"]["sampleRate"]})
        # The Vantix 8 at least: with every channel on it lists no rate without an analog side.
        self.assertGreater(tried, 0)

    async def test_a_threshold_left_out_is_kept_and_an_empty_one_is_refused(self):
        """Requests as the README sends them, without "digitalThreshold", keep the threshold selected, whichever it
        is; a null one counts as left out; an empty description is refused like any the device does not offer."""
        cases = [("left out", None, False), ("null", {"digitalThreshold": None}, False),
                 ("empty description", {"digitalThreshold": {"description": ""}}, True),
                 ("empty object", {"digitalThreshold": {}}, True)]
        threshold_refused = REFUSED + "The specified threshold option isn't available"
        # The professional models offer thresholds.
        for device_id, name, _ in MODELS[1:]:
            before = await self.device(device_id)
            options = before["capabilities"]["digitalThresholdOptions"]
            for selected in options:
                request = settings_request(device_id, before["settings"]["enabledChannels"],
                                           before["settings"]["sampleRate"])
                request["settings"]["digitalThreshold"] = selected
                chosen = await self.device(device_id, request)
                self.assertEqual(chosen["settings"]["digitalThreshold"], selected)
                for case, members, refused in cases:
                    with self.subTest(name=name, selected=selected["description"], case=case):
                        refusals = len(self.host.lines(threshold_refused))
                        request = settings_request(device_id, before["settings"]["enabledChannels"],
                                                   before["settings"]["sampleRate"])
                        request["settings"].update(members or {})
                        after = await self.device(device_id, request)
                        self.assertEqual(after["settings"]["digitalThreshold"], selected)
                        printed = await self.lines_of_everything_sent()
                        self.assertEqual(len([line for line in printed if line.startswith(threshold_refused)]),
                                         refusals + (1 if refused else 0))


class FakeMemory:
    """A /proc of the test's own, holding only a meminfo whose MemAvailable the test sets; a host started with
    `environment` reads its memory figures from it."""

    def __init__(self, test, available):
        self._folder = tempfile.mkdtemp(prefix="velocore-memory-")
        test.addCleanup(shutil.rmtree, self._folder, True)
        self.environment = {"VELOCORE_CAPTURE_MEMORY_PROC_ROOT": self._folder}
        self.set_available(available)

    def set_available(self, available):
        """Replaces meminfo whole, so that no reading sees half a file."""
        path = os.path.join(self._folder, "meminfo")
        with open(path + ".new", "w") as meminfo:
            meminfo.write("MemTotal:       %d kB\nMemFree:         1024 kB\nMemAvailable:   %d kB\n" % (
                2 * available // 1024, available // 1024))
        os.replace(path + ".new", path)


class MemoryFloorTest(CaptureInterfaceTestCase):
    """The host reads its memory figures from a /proc of the test's own, plentiful until the test lets the floor trip:
    only once the store holds data, however busy the machine."""

    FLOOR_MIB = 1024

    async def asyncSetUp(self):
        self.memory = FakeMemory(self, 64 * GIB)
        self.environment = {"VELOCORE_CAPTURE_MEMORY_FLOOR_MIB": str(self.FLOOR_MIB), **self.memory.environment}
        await super().asyncSetUp()

    def graph(self):
        return [add_node(DISAGGREGATOR, "DisaggregatorNode", "DisaggregatorNode"),
                add_node(CREATOR, "DigitalCreatorNode", "DigitalCreatorNode"),
                add_node(STORE, "DigitalStore", "DigitalStore"),
                pipe(1, (CAPTURE, "out", 0), (DISAGGREGATOR, "in")),
                pipe(2, (DISAGGREGATOR, "digital-out", 0), (CREATOR, "in")),
                pipe(3, (CREATOR, "out", 0), (STORE, "in"))]

    def stored_until(self, doc):
        """The end of the store's data interval in milliseconds, or None."""
        interval = self.nodes(doc).get(str(STORE), {}).get("dataInterval")
        if not interval:
            return None
        end = interval["end"]
        return end["unixTimeMilliseconds"] + end["fractionalMilliseconds"]

    async def test_a_capture_ends_at_the_floor_and_what_is_stored_stays(self):
        device_id = "1000003"
        sent = len(self.client.messages)
        await self.send(route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": device_id}))
        stored = await self.client.wait_for(lambda doc: (self.stored_until(doc) or 0) > 0, timeout=30)
        until = self.stored_until(stored.doc)
        self.assertEqual(self.host.lines("Capture of device "), [])

        self.memory.set_available((self.FLOOR_MIB - 1) * MIB)
        ended = await self.client.wait_for(
            lambda doc: any(message.doc is doc for message in self.client.messages[sent:]) and
            "capturingDevice" not in self.capture_node(doc) and self.capture_node(doc).get("error") == "OtherError",
            timeout=30)
        self.assertIsNotNone(ended)
        line = await asyncio.to_thread(self.host.wait_for_line, "Capture of device %s ended: " % device_id)
        self.assertRegex(line, r"^Capture of device %s ended: the machine has %d MiB of memory available, below the "
                               r"capture memory floor of %d MiB \[ " % (device_id, self.FLOOR_MIB - 1, self.FLOOR_MIB))

        # The store keeps what it took before the capture ended.
        nodes = await self.send()
        self.assertGreaterEqual(self.stored_until_of(nodes), until)
        self.assertNotIn("capturingDevice", nodes[str(CAPTURE)])
        self.assertEqual(nodes[str(CAPTURE)]["error"], "OtherError")

    def stored_until_of(self, nodes):
        end = nodes[str(STORE)]["dataInterval"]["end"]
        return end["unixTimeMilliseconds"] + end["fractionalMilliseconds"]


class MemoryFloorQueueTest(unittest.IsolatedAsyncioTestCase):
    """The transfers of a capture that are still queued when the floor ends it are dropped, not stored: the capture's
    session sends them over a bridge into a session whose graph is stopped, where they wait until the floor has ended
    the capture."""

    FLOOR_MIB = 1024
    SOURCE, TARGET = 31, 32
    TRANSFER_TYPES = ["Tervan::Graph::VectorData<uint8_t>", "Tervan::Graph::DisaggregatorSettingsData"]

    async def asyncSetUp(self):
        self.memory = FakeMemory(self, 64 * GIB)
        environment = {"VELOCORE_CAPTURE_MEMORY_FLOOR_MIB": str(self.FLOOR_MIB), **self.memory.environment}
        self.host = await asyncio.to_thread(start_host, environment)
        self.client = await Client.connect(self.host.url)

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        await self.client.discard()
        self.assertEqual(code, 0, self.host.describe())

    async def test_what_is_queued_when_the_floor_ends_a_capture_is_dropped_not_stored(self):
        client, source, target = self.client, self.SOURCE, self.TARGET
        for session in (source, target):
            await client.init(session)
        await client.actions(source, [
            add_node(CAPTURE, "UsbInterfaceNode", "UsbInterfaceNode"),
            {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {},
             "outputPorts": {"out": port(self.TRANSFER_TYPES)}},
            pipe(1, (CAPTURE, "out", 0), (0, "out"))])
        await client.actions(target, [
            {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"in": port(self.TRANSFER_TYPES)},
             "outputPorts": {}},
            add_node(DISAGGREGATOR, "DisaggregatorNode", "DisaggregatorNode"),
            add_node(CREATOR, "DigitalCreatorNode", "DigitalCreatorNode"),
            add_node(STORE, "DigitalStore", "DigitalStore"),
            pipe(1, (0, "in"), (DISAGGREGATOR, "in")),
            pipe(2, (DISAGGREGATOR, "digital-out", 0), (CREATOR, "in")),
            pipe(3, (CREATOR, "out", 0), (STORE, "in"))])
        await client.reply(await client.send_add_bridge(1, (source, "out", 0), (target, "in", 0)))
        await client.actions(source, [{"type": "Tervan::Graph::GraphActions::Start"}])
        await client.wait_for(lambda doc: len(self.capture_of(doc).get("connectedDevices", [])) == 3, timeout=30)

        # The target's graph is stopped: the transfers wait in its disaggregator's input.
        await client.actions(source, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": "1000003"})])
        await client.wait_for(lambda doc: self.target_nodes(doc).get(str(DISAGGREGATOR), {}).get("memoryBytes", 0) > 0,
                              timeout=30)
        self.memory.set_available((self.FLOOR_MIB - 1) * MIB)
        await client.wait_for(lambda doc: self.capture_of(doc).get("error") == "OtherError", timeout=30)
        queued = self.target_nodes((await client.actions(target, [])).doc)[str(DISAGGREGATOR)]["memoryBytes"]

        await client.actions(target, [{"type": "Tervan::Graph::GraphActions::Start"}])
        line = await asyncio.to_thread(self.host.wait_for_line, "Capture of device 1000003: ", 30)
        counts = re.match(r"^Capture of device 1000003: (\d+) transfers?, (\d+) bytes \((\d+) MiB\), still queued when "
                          r"the capture memory floor ended the capture were dropped, not stored \[ ", line)
        self.assertIsNotNone(counts, line)
        transfers, dropped, mebibytes = (int(counts.group(index)) for index in (1, 2, 3))
        self.assertGreater(transfers, 0)
        # Every transfer that waited, to within what the node's memory figure leaves out, and those the instrument
        # delivered until it stopped.
        self.assertGreaterEqual(dropped, queued - 2 * MIB, line)
        self.assertEqual(mebibytes, dropped // MIB)
        self.assertGreater(mebibytes, 0, line)
        # The store took none of them.
        nodes = self.target_nodes((await client.actions(target, [])).doc)
        self.assertEqual(nodes[str(STORE)]["dataInterval"]["end"], nodes[str(STORE)]["dataInterval"]["begin"])

    def capture_of(self, doc):
        return session_nodes(doc, self.SOURCE).get(str(CAPTURE), {})

    def target_nodes(self, doc):
        return session_nodes(doc, self.TARGET)


class MemoryFloorExampleClientTest(unittest.IsolatedAsyncioTestCase):
    """The example client on a host whose floor the test lets trip once the client reports stored data."""

    FLOOR_MIB = 1024

    async def asyncSetUp(self):
        self.memory = FakeMemory(self, 64 * GIB)
        environment = {"VELOCORE_CAPTURE_MEMORY_FLOOR_MIB": str(self.FLOOR_MIB), **self.memory.environment}
        self.host = await asyncio.to_thread(start_host, environment)

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        self.assertEqual(code, 0, self.host.describe())
        self.assertEqual(self.host.lines(INVALID_OUTPUT), [])

    async def test_a_capture_the_floor_ends_is_written_to_the_files_and_told_by_the_exit_status(self):
        client, folder, printed = await start_example_until_stored(self, self.host.port, 120, "--digital", "0",
                                                                   "--analog", "0")
        self.memory.set_available((self.FLOOR_MIB - 1) * MIB)
        # Noticed at once, not when the 120 s asked for are over.
        rest, errors = await asyncio.wait_for(client.communicate(), 60)
        output, errors = "\n".join(printed) + "\n" + rest.decode(), errors.decode()
        self.assertEqual(client.returncode, 3, output + errors)
        self.assertRegex(errors, r"^the capture ended early, after [0-9.]+ s of 120 s, with OtherError \(the server's "
                                 r"output says why; its capture memory floor ends a capture with OtherError when the "
                                 r"machine runs low on memory\): writing what the server stored\n$")
        written = dict(re.findall(r"^\S+/([a-z]+-\d\.[a-z0-9]+): (\d+) samples at ", output, re.M))
        self.assertEqual(sorted(written), ["analog-0.f32", "digital-0.u64"], output)
        for name, count in written.items():
            self.assertGreater(int(count), 0)
            if name.endswith(".f32"):
                self.assertEqual(os.path.getsize(os.path.join(folder, name)), 4 * int(count))
        self.assertTrue(self.host.lines("Capture of device 1000003 ended: the machine has %d MiB" %
                                        (self.FLOOR_MIB - 1)), self.host.describe())

    async def test_an_end_the_client_learns_only_from_the_stops_answer_is_told_by_the_exit_status(self):
        # The floor ends the capture while the states that show it are still on their way: the client's stop is
        # answered with the capture ended by OtherError.
        proxy = WithholdingProxy(self.host.url)
        await proxy.start()
        self.addAsyncCleanup(proxy.close)
        client, _, printed = await start_example_until_stored(self, proxy.port, 10, "--digital", "0")
        proxy.withhold = True
        self.memory.set_available((self.FLOOR_MIB - 1) * MIB)
        await asyncio.to_thread(self.host.wait_for_line, "Capture of device 1000003 ended: the machine has ", 30)
        rest, errors = await asyncio.wait_for(client.communicate(), 60)
        output, errors = "\n".join(printed) + "\n" + rest.decode(), errors.decode()
        self.assertEqual(client.returncode, 3, output + errors)
        self.assertGreater(proxy.withheld, 0)
        # Told once the 10 s asked for were over: by the stop's answer.
        told = re.match(r"^the capture ended early, after ([0-9.]+) s of 10 s, with OtherError ", errors)
        self.assertIsNotNone(told, errors)
        self.assertGreaterEqual(float(told.group(1)), 10.0)
        self.assertRegex(output, r"/digital-0\.u64: \d+ samples at ")


class WithholdingProxy:
    """Passes each connection's messages on between a client and the host; while `withhold` is set, the graph states
    published unasked (without "requestId") do not reach the client, as if still on their way when it acts."""

    def __init__(self, host_url):
        self.host_url = host_url
        self.withhold = False
        self.withheld = 0

    async def start(self):
        self._server = await websockets.serve(self._serve, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                              compression=None)
        self.port = self._server.sockets[0].getsockname()[1]

    async def close(self):
        self._server.close()
        await self._server.wait_closed()

    def _unasked_state(self, text):
        contents = json.loads(text).get("contents", {})
        return contents.get("type") == "Tervan::Graph::GraphStateData" and "requestId" not in contents

    async def _serve(self, client):
        async with websockets.connect(self.host_url, max_size=None, ping_interval=None, compression=None) as host:
            async def forward(source, target, withheld=lambda text: False):
                try:
                    async for text in source:
                        if withheld(text):
                            self.withheld += 1
                            continue
                        await target.send(text)
                except websockets.ConnectionClosed:
                    pass

            both = [asyncio.create_task(forward(client, host)),
                    asyncio.create_task(forward(host, client, lambda text: self.withhold and self._unasked_state(text)))]
            await asyncio.wait(both, return_when=asyncio.FIRST_COMPLETED)
            for task in both:
                task.cancel()
            await asyncio.gather(*both, return_exceptions=True)


class MemoryFloorSettingTest(unittest.IsolatedAsyncioTestCase):
    """A floor setting the server does not take as given is said as it starts, before any capture."""

    async def test_a_setting_not_taken_as_given_is_said_at_start_up(self):
        name = "VELOCORE_CAPTURE_MEMORY_FLOOR_MIB"
        cases = [
            ("garbage", '%s="garbage" is not a whole number of MiB; the capture memory floor is 512 MiB' % name),
            ("-5", '%s="-5" is not a whole number of MiB; the capture memory floor is 512 MiB' % name),
            ("18446744073709551616", '%s="18446744073709551616" is past the largest floor; the capture memory floor '
                                     'is 17592186044415 MiB' % name),
            ("2048", None),
        ]
        for text, said in cases:
            with self.subTest(text):
                host = await asyncio.to_thread(start_host, {name: text})
                client = await Client.connect(host.url)
                try:
                    lines = await lines_through(host, client, name)
                    self.assertEqual([line.split(" [ ")[0] for line in lines], [said] if said else [], host.describe())
                finally:
                    self.assertEqual(await asyncio.to_thread(host.stop), 0, host.describe())
                    await client.discard()


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    unittest.main()
