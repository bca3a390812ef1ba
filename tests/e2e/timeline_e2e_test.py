#!/usr/bin/env python3
"""End-to-end tests of a store's time line in the orders a user reaches beyond one capture and one restart: a digital
trigger after two or more restarts of the graph, or connected to a store only after its first capture, gives the times
the store gives; a store restored from a file spilled after a rate change takes the next capture at the file's rate as
going on after the file's samples; the clear before a rate change clears, capture after capture.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER naming the built programs; one test
class per run.
"""

import asyncio
import os
import tempfile
import unittest

from store_e2e_test import (ANALOG_CREATOR, ANALOG_EXPORTER, ANALOG_STORE, CAPTURE, DIGITAL_CREATOR, DIGITAL_STORE,
                            DISCARD, EXPORT_REQUEST, EXPORT_RESULT, RESTORE, SESSION, SIMULATED, SPILL, START,
                            TRIGGER, TRIGGER_RESULT, TRIGGER_SETTINGS, at_ms, capture_graph, graph_nodes,
                            stop_and_wait_until_stored, trigger_progress)
from velocore_client import SLOWDOWN, add_node, pipe, port, route
from velocore_e2e_test import ERROR_LINE, HostTestCase, is_state_of, milliseconds, nodes_of_doc, stores_hold_capture

STOP = {"type": "Tervan::Graph::GraphActions::Stop"}
SET_RATE = "Tervan::Graph::DeviceAdapterActions::SetSampleRate"
REFUSAL = "refuses a sampling configuration"


class TimeLineTestCase(HostTestCase):
    """A session with the simulated Vantix 8's digital and analog channel 0 each in a store."""

    async def start_session(self, actions):
        self.client = await self.connect()
        await self.client.init(SESSION)
        await self.client.actions(SESSION, actions)
        await self.client.actions(SESSION, [route(ANALOG_EXPORTER, {
            "type": "Tervan::Graph::AnalogActions::SetValueConfiguration",
            "value": {"multiplier": 1.0, "offset": 0.0}}), START])
        await self.wait_for_device()
        device = graph_nodes(await self.client.actions(SESSION, [route(CAPTURE, {
            "type": "Tervan::Graph::SetTervanDeviceSettings", "deviceId": SIMULATED, "settings": {
                "enabledChannels": [{"type": "Digital", "index": 0}, {"type": "Analog", "index": 0}],
                "sampleRate": {"digital": 5000000.0, "analog": 2500000.0}}})]))[str(CAPTURE)]
        entry = next(entry for entry in device["connectedDevices"] if entry["deviceId"] == SIMULATED)
        self.options = [option for option in entry["capabilities"]["sampleRateOptions"]
                        if "digital" in option and "analog" in option]

    async def wait_for_device(self):
        await self.client.wait_for(lambda doc: any(
            device.get("deviceId") == SIMULATED for device in doc["contents"].get("graphState", {}).get(
                "graph", {}).get("nodes", {}).get(str(CAPTURE), {}).get("connectedDevices", [])), timeout=30)

    async def set_rate(self, option):
        await self.client.actions(SESSION, [route(CAPTURE, {
            "type": SET_RATE, "deviceId": SIMULATED, "digital": option["digital"], "analog": option["analog"]})])

    async def capture(self, past=0.0, during=None):
        """A capture of at least 0.5 s, and until the digital store's data reaches past `past` ms; the stores' states
        once they hold all of it, and what `during` gave, awaited once the capture started."""
        await self.client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture",
                                                            "deviceId": SIMULATED})])
        found = await during() if during else None
        await asyncio.sleep(0.5)
        await self.client.wait_for(lambda doc: is_state_of(SESSION)(doc) and milliseconds(
            nodes_of_doc(doc).get(str(DIGITAL_STORE), {}).get("dataInterval", {}).get(
                "end", {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0})) > past + 100, timeout=60)
        return await stop_and_wait_until_stored(self.client, SESSION), found

    async def restart_graph(self, times):
        for _ in range(times):
            await self.client.actions(SESSION, [STOP])
            await self.client.actions(SESSION, [START])
            await self.wait_for_device()

    async def arm(self, trigger_id):
        """Arms the trigger for a rising edge on channel 0; the time of the edge it finds, in milliseconds."""
        await self.client.push(SESSION, "trigger", 0, {
            "type": TRIGGER_SETTINGS, "id": trigger_id, "enabled": True,
            "trigger": {"triggerType": "Edge", "edgeChannel": 0, "edgeType": "Rising",
                        "bitStatesRequiredDuringEdge": {}}})
        result = await self.client.wait_for(lambda doc: doc["contents"].get("type") == TRIGGER_RESULT and
                                            doc["contents"].get("id") == trigger_id, timeout=60)
        return milliseconds(result.doc["contents"]["triggerTime"])

    async def export(self, index, request_id, interval):
        await self.client.push(SESSION, "export", index, {"type": EXPORT_REQUEST, "id": request_id,
                                                          "interval": interval})
        return (await self.client.wait_for(lambda doc: doc["contents"].get("type") == EXPORT_RESULT and
                                           doc["contents"].get("id") == request_id, timeout=30)).doc["contents"]

    async def expect_rising_edge(self, request_id, time, rate, interval, after):
        """The digital store shows a rising edge at exactly `time` (ms), inside its data interval and past `after`:
        the sample before it Low, the one at it High."""
        self.assertGreater(time, after, "the edge lies in the capture after %s ms" % after)
        self.assertLess(time, milliseconds(interval["end"]), interval)
        period = 1000.0 / rate
        result = await self.export(1, request_id, {"begin": at_ms(time - period), "end": at_ms(time + period)})
        self.assertEqual(result["status"], "Complete", result)
        self.assertEqual((result["data"]["initialBitState"], result["data"]["transitions"]), ("Low", [1]),
                         (time, result))

    async def wait_for_trigger(self, end):
        """Until the trigger has taken every sample the digital store passed on, up to `end` ms."""
        await self.client.wait_for(lambda doc: (trigger_progress(doc, SESSION) or 0) >= end - 1e-6, timeout=60)


class TriggerAfterRestartsTest(TimeLineTestCase):
    """A trigger on the digital store, armed in a capture after two and then three restarts of the graph in a row, fires
    at the time the store gives the edge: in the capture after the restarts, where the store shows a rising edge."""

    async def test_a_trigger_keeps_the_stores_time_line_across_restarts(self):
        await self.start_session(capture_graph(trigger=True))
        held, _ = await self.capture()
        rate = held[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"]
        request = 10
        for restarts in (2, 3):
            end = milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"])
            await self.wait_for_trigger(end)
            await self.restart_graph(restarts)
            request += 1
            held, found = await self.capture(end, lambda: self.arm(request))
            self.assertEqual(held[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"], rate)
            await self.expect_rising_edge(request, found, rate, held[str(DIGITAL_STORE)]["dataInterval"], end)
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])


class TriggerConnectedLateTest(TimeLineTestCase):
    """A trigger whose input first reads a graph input that nothing feeds, moved to the digital store's output after
    the first capture (RemovePipe, AddPipe), then the graph restarted: armed in the next capture, it fires at the time
    the store gives the edge, after the first capture's end."""

    async def test_a_trigger_connected_after_a_capture_gives_the_stores_times(self):
        actions = capture_graph(trigger=True)
        ports = next(action for action in actions if action["type"] == "Tervan::Graph::GraphActions::SetPorts")
        ports["inputPorts"]["unfed"] = port("Tervan::Graph::DigitalData")
        store_to_trigger = next(action for action in actions
                                if action["type"] == "Tervan::Graph::GraphActions::AddPipe" and
                                action["pipe"]["to"] == {"nodeId": TRIGGER, "portName": "in", "portIndex": 0})
        store_to_trigger["pipe"]["from"] = {"nodeId": 0, "portName": "unfed", "portIndex": 0}
        await self.start_session(actions)
        held, _ = await self.capture()
        rate = held[str(DIGITAL_STORE)]["samplingConfiguration"]["sampleRate"]
        end = milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"])
        self.assertGreater(end, 100, held)

        await self.client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::RemovePipe",
                                             "id": store_to_trigger["id"]},
                                            pipe(20, (DIGITAL_STORE, "out"), (TRIGGER, "in", 0))])
        await self.restart_graph(1)
        after, found = await self.capture(end, lambda: self.arm(21))
        await self.expect_rising_edge(22, found, rate, after[str(DIGITAL_STORE)]["dataInterval"], end)
        await self.settle_output(self.client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])


# New stores for the restored files, each fed by the creator of its kind.
RESTORED = {"digital": {"holding": 41, "cleared": 42}, "analog": {"holding": 51, "cleared": 52}}


class RestoreAfterRateChangeTest(TimeLineTestCase):
    """Stores whose rate changed after a clear have their sample zero moved; spilled while they hold samples and once
    cleared, their files are restored into new stores fed by the same creators. The next capture, at the files' rate,
    goes on after the files' samples in every one of them (none is refused), starting with the stores that go on:
    where the files' samples ended."""

    async def test_files_spilled_after_a_rate_change_take_a_capture_at_their_rate(self):
        await self.start_session(capture_graph())
        client = self.client
        # Two offered pairs of rates that differ on both sides: every store's rate changes.
        first, second = next((a, b) for a in self.options for b in self.options
                             if a["digital"] < b["digital"] and a["analog"] != b["analog"])
        stores = {"digital": DIGITAL_STORE, "analog": ANALOG_STORE}

        await self.set_rate(first)
        held, _ = await self.capture()
        await self.clear(held, stores.values())
        await self.set_rate(second)
        end = milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"])
        held, _ = await self.capture(end)
        for kind, store in stores.items():
            self.assertNotEqual(milliseconds(held[str(store)]["samplingConfiguration"]["sampleZeroTime"]), 0.0,
                                (kind, held[str(store)]))

        with tempfile.TemporaryDirectory() as folder:
            files = {kind: {"holding": os.path.join(folder, kind + "-holding.store"),
                            "cleared": os.path.join(folder, kind + "-cleared.store")} for kind in stores}
            await client.actions(SESSION, [route(store, {"type": SPILL, "path": files[kind]["holding"],
                                                         "writeMode": "Overwrite"})
                                           for kind, store in stores.items()])
            cleared = await self.clear(held, stores.values())
            await client.actions(SESSION, [route(store, {"type": SPILL, "path": files[kind]["cleared"],
                                                         "writeMode": "Overwrite"})
                                           for kind, store in stores.items()])

            creators = {"digital": DIGITAL_CREATOR, "analog": ANALOG_CREATOR}
            adds = []
            for kind, restored in RESTORED.items():
                for index, (part, store) in enumerate(restored.items(), start=1):
                    adds += [add_node(store, "DigitalStore" if kind == "digital" else "AnalogStore"),
                             pipe(store, (creators[kind], "out", index), (store, "in"))]
            await client.actions(SESSION, adds)
            await client.actions(SESSION, [route(store, {"type": RESTORE, "path": files[kind][part]})
                                           for kind, restored in RESTORED.items() for part, store in restored.items()])

            # Each new store shows what its file holds: the samples, or the empty interval where they ended.
            def restored_all(doc):
                if not is_state_of(SESSION)(doc):
                    return False
                shown = nodes_of_doc(doc)
                return all(str(store) in shown and shown[str(store)].get("dataInterval") == (
                    held if part == "holding" else cleared)[str(stores[kind])]["dataInterval"]
                    for kind, restored in RESTORED.items() for part, store in restored.items())
            await client.wait_for(restored_all, timeout=30)

            # The new nodes run from the graph's next start.
            await self.restart_graph(1)
            after, _ = await self.capture(milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"]))
        self.assertEqual([line for line in self.host.lines() if REFUSAL in line], [])
        for kind, store in stores.items():
            going_on = after[str(store)]
            rate = second[kind]
            # The stores that went on start the capture where their samples ended.
            self.assertAlmostEqual(milliseconds(going_on["dataInterval"]["begin"]),
                                   milliseconds(held[str(store)]["dataInterval"]["end"]), delta=1e-6)
            for part, restored in RESTORED[kind].items():
                shown = after[str(restored)]
                self.assertEqual(shown["samplingConfiguration"]["sampleRate"], rate, (kind, part, shown))
                begin = held[str(store)]["dataInterval"]["begin"] if part == "holding" else \
                    going_on["dataInterval"]["begin"]
                self.assertAlmostEqual(milliseconds(shown["dataInterval"]["begin"]), milliseconds(begin),
                                       delta=1e-6, msg=(kind, part, shown))
                # The capture's samples follow the file's where the store that goes on has them.
                self.assertAlmostEqual(milliseconds(shown["dataInterval"]["end"]),
                                       milliseconds(going_on["dataInterval"]["end"]), delta=1000.0 / rate,
                                       msg=(kind, part, shown, going_on))
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])

    async def clear(self, held, stores):
        """Clears each store at its last sample; the stores' states once each shows the empty interval where its
        samples ended."""
        await self.client.actions(SESSION, [route(store, {
            "type": DISCARD, "discardOlderThan": at_ms(milliseconds(held[str(store)]["dataInterval"]["end"]) -
                                                        1000.0 / held[str(store)]["samplingConfiguration"][
                                                            "sampleRate"])}) for store in stores])

        def cleared(doc):
            if not is_state_of(SESSION)(doc):
                return False
            shown = nodes_of_doc(doc)
            return all(shown[str(store)]["dataInterval"]["begin"] == shown[str(store)]["dataInterval"]["end"] ==
                       held[str(store)]["dataInterval"]["end"] for store in stores)
        return nodes_of_doc((await self.client.wait_for(cleared, timeout=30)).doc)


class RepeatedClearTest(TimeLineTestCase):
    """The README's way to change the rate of stores that hold a capture, 40 times in a row: capture, clear each store
    with a discard at the end of its "dataInterval" less one sample period, change the rate. Every clear leaves its
    store empty, at the end of what it held, however far its samples lie from sample zero (which each rate change
    moves), and no capture at the new rate is refused."""

    ROUNDS = 40

    async def test_the_readmes_clear_clears_every_time(self):
        await self.start_session(capture_graph())
        # Two offered pairs of rates that differ on both sides: every store's rate changes at every round.
        pair = next((a, b) for a in self.options for b in self.options
                    if a["digital"] < b["digital"] and a["analog"] != b["analog"])
        stores = {"digital": DIGITAL_STORE, "analog": ANALOG_STORE}
        end = 0.0
        for round_number in range(self.ROUNDS):
            option = pair[round_number % 2]
            await self.set_rate(option)
            # Only this round's messages are looked at from here on.
            del self.client.messages[:]
            held, _ = await self.capture(end)
            for kind, store in stores.items():
                self.assertEqual(held[str(store)]["samplingConfiguration"]["sampleRate"], option[kind],
                                 (round_number, kind, held[str(store)]))
            end = milliseconds(held[str(DIGITAL_STORE)]["dataInterval"]["end"])
            del self.client.messages[:]
            await self.client.actions(SESSION, [route(store, {
                "type": DISCARD, "discardOlderThan": at_ms(
                    milliseconds(held[str(store)]["dataInterval"]["end"]) -
                    1000.0 / held[str(store)]["samplingConfiguration"]["sampleRate"])}) for store in stores.values()])

            # Each store shows the empty interval where its samples ended, and holds no byte; a store the discard
            # left data in shows another beginning and the bytes it keeps.
            def settled(doc):
                if not is_state_of(SESSION)(doc):
                    return False
                shown = nodes_of_doc(doc)
                return all(shown[str(store)]["dataInterval"] != held[str(store)]["dataInterval"] and (
                    shown[str(store)]["memoryBytes"] == 0 or
                    shown[str(store)]["dataInterval"]["begin"] != shown[str(store)]["dataInterval"]["end"])
                    for store in stores.values())
            try:
                shown = nodes_of_doc((await self.client.wait_for(settled, timeout=10 * SLOWDOWN)).doc)
            except AssertionError:
                # Nothing was dropped: the last state shows what is left.
                shown = nodes_of_doc(next(message.doc for message in reversed(self.client.messages)
                                          if is_state_of(SESSION)(message.doc)))
            for kind, store in stores.items():
                interval = held[str(store)]["dataInterval"]
                self.assertEqual((shown[str(store)]["dataInterval"], shown[str(store)]["memoryBytes"]),
                                 ({"begin": interval["end"], "end": interval["end"]}, 0),
                                 "round %d, %s store: %s, held %s" % (round_number, kind, shown[str(store)], interval))
        await self.settle_output(self.client)
        self.assertEqual([line for line in self.host.lines() if REFUSAL in line], [])
        self.assertEqual(self.host.lines(ERROR_LINE), [])


if __name__ == "__main__":
    unittest.main()
