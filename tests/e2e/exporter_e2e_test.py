#!/usr/bin/env python3
"""End-to-end test of the export nodes: a client restores a digital store from a file, connects an exporter to it and
exports to a file and in the result, and cancels an export, all over WebSocket.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER naming the built programs.
"""

import asyncio
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess, add_node, compact, pipe, port, route
from velocore_e2e_test import readme_text

STORE_FILE_WRITER = os.environ.get("VELOCORE_STORE_FILE_WRITER", "")

SESSION = 31
STORE, EXPORTER = 1, 2
RATE = 1000000
ZERO_MS = 1700000000000
# Low, Low, High, High, then long runs: sample 4 on is Low for 1,000 samples, High for 3,000, then runs of 10^6.
RUNS = [2, 2, 1000, 3000] + [1000000] * 2000
TOTAL = sum(RUNS)

REQUEST = "Tervan::Graph::ExportRequestData"
CANCEL = "Tervan::Graph::RequestCancelData"
RESULT = "Tervan::Graph::ExportResultData"
CANCEL_COMPLETED = "Tervan::Graph::CancelCompletedData"


def time_of(sample):
    """The graph time of a sample of the store."""
    return {"unixTimeMilliseconds": ZERO_MS + sample // 1000, "fractionalMilliseconds": (sample % 1000) / 1000.0}


def export_request(request_id, first, end, destination=None, resample_rate=None):
    request = {"type": REQUEST, "id": request_id, "interval": {"begin": time_of(first), "end": time_of(end)}}
    if resample_rate is not None:
        request["resampleRate"] = resample_rate
    if destination is not None:
        request["destinationPath"] = destination
    return request


def exporter_graph():
    """A digital store lending its reader to a digital exporter, whose "in" is fed by the graph input "requests" and
    whose "out" goes to the graph output "results". The store's "in" is fed too, so that the graph can start."""
    return [
        add_node(STORE, "DigitalStore", "store"),
        add_node(EXPORTER, "DigitalExporterNode", "exporter"),
        {"type": "Tervan::Graph::GraphActions::SetPorts",
         "inputPorts": {"requests": port([REQUEST, CANCEL]), "samples": port(["Tervan::Graph::DigitalData"])},
         "outputPorts": {"results": port([RESULT, CANCEL_COMPLETED])}},
        pipe(1, (0, "requests"), (EXPORTER, "in")),
        pipe(2, (EXPORTER, "out"), (0, "results")),
        pipe(3, (0, "samples"), (STORE, "in")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": STORE, "toNodeId": EXPORTER, "toApiIndex": 0}},
    ]


def restore(store_file):
    """Restores the store from the file; its own list, since the action's converter comes with the store node."""
    return [route(STORE, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": store_file})]


def is_result(request_id):
    def match(doc):
        contents = doc["contents"]
        return (contents.get("meta", {}).get("portName") == "results" and "samplingConfiguration" in contents and
                contents.get("id") == request_id)
    return match


def is_cancel_reply(cancel_id):
    def match(doc):
        contents = doc["contents"]
        return (contents.get("meta", {}).get("portName") == "results" and "samplingConfiguration" not in contents
                and contents.get("id") == cancel_id)
    return match


def without_meta(contents):
    return {key: value for key, value in contents.items() if key != "meta"}


def exporter_state(doc):
    contents = doc["contents"]
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != SESSION:
        return None
    return contents["graphState"]["graph"]["nodes"].get(str(EXPORTER))


def is_idle(state):
    return state is not None and state["requestsInQueue"] == 0 and "requestProgress" not in state


class ExporterSession(unittest.IsolatedAsyncioTestCase):
    """A host serving one session of the exporter graph, its store restored from a store file of the class's
    `STORE_RUNS`; exports go to a folder of their own."""

    STORE_RUNS = RUNS

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="velocore-export-")
        cls.store_file = os.path.join(cls.directory, "store.vst")
        subprocess.run([STORE_FILE_WRITER, cls.store_file, str(RATE), str(ZERO_MS), "0", "100000000",
                        *map(str, cls.STORE_RUNS)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def host_setup(self):
        """What runs in the host's process before the program starts, or None."""
        return None

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(HostProcess.start, preexec_fn=self.host_setup())
        self.client = await Client.connect(self.host.url)
        self.exports = tempfile.mkdtemp(prefix="exports-", dir=self.directory)
        await self.client.init(SESSION)
        await self.client.actions(SESSION, exporter_graph())
        await self.client.actions(SESSION, restore(self.store_file))
        await self.client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        await self.client.discard()
        self.assertEqual(code, 0, self.host.describe())


class ExporterTest(ExporterSession):

    async def send(self, record):
        await self.client.push(SESSION, "requests", 0, record)

    async def test_exports_a_restored_store_to_a_file_and_in_the_result(self):
        destination = os.path.join(self.exports, "first.bin")
        await self.send(export_request(1, 0, 5, destination))
        # Every other sample: 0, 2, 4, ..., 4002.
        await self.send(export_request(2, 0, 4004, resample_rate=500000.0))

        to_file = await self.client.wait_for(is_result(1))
        self.assertEqual(compact(without_meta(to_file.doc["contents"])), compact({
            "type": RESULT, "id": 1, "status": "Complete",
            "samplingConfiguration": {"sampleRate": 1000000.0,
                                      "sampleZeroTime": {"unixTimeMilliseconds": float(ZERO_MS),
                                                         "fractionalMilliseconds": 0.0}},
            "numberOfSamples": 5,
            "data": {"type": "DigitalExportData", "transitions": [], "initialBitState": "Low"}}))
        with open(destination, "rb") as exported:
            self.assertEqual(exported.read(), struct.pack("<qq", 2, 4))

        in_result = (await self.client.wait_for(is_result(2))).doc["contents"]
        self.assertEqual(in_result["status"], "Complete")
        self.assertEqual(in_result["numberOfSamples"], 2002)
        self.assertEqual(in_result["samplingConfiguration"]["sampleRate"], 1000000.0)
        self.assertEqual(in_result["data"], {"type": "DigitalExportData", "transitions": [1, 2, 502],
                                             "initialBitState": "Low"})
        self.assertEqual(sorted(os.listdir(self.exports)), ["first.bin"])

    async def test_cancels_a_queued_export_and_finishes_the_running_one(self):
        cancelled = os.path.join(self.exports, "cancelled.bin")
        await self.send(export_request(10, 0, TOTAL))
        await self.send(export_request(11, 0, TOTAL, cancelled))
        await self.send({"type": CANCEL, "id": 77, "requestId": 11})

        aborted = await self.client.wait_for(is_result(11))
        self.assertEqual(aborted.doc["contents"]["status"], "Aborted")
        reply = await self.client.wait_for(is_cancel_reply(77))
        self.assertEqual(compact(without_meta(reply.doc["contents"])), '{"id":77,"status":"Success"}')
        self.assertLess(self.client.messages.index(aborted), self.client.messages.index(reply))

        completed = (await self.client.wait_for(is_result(10), timeout=120)).doc["contents"]
        self.assertEqual(completed["status"], "Complete")
        self.assertEqual(completed["numberOfSamples"], TOTAL)
        transitions = completed["data"]["transitions"]
        self.assertEqual(len(transitions), len(RUNS) - 1)
        self.assertEqual(transitions[:4], [2, 4, 1004, 4004])
        self.assertFalse(self.client.contents(is_result(11))[1:], "the cancelled export answered twice")
        # The cancelled file export left nothing behind.
        self.assertEqual(os.listdir(self.exports), [])

        # Once idle, the node publishes a state with no export in progress and none queued.
        after = self.client.messages.index(reply)
        idle = await self.client.wait_for(
            lambda doc: is_idle(exporter_state(doc)) and any(m.doc is doc for m in self.client.messages[after:]))
        self.assertEqual(exporter_state(idle.doc)["type"], "Tervan::Graph::DigitalExporterState")

    async def test_a_destination_holding_a_zero_character_is_refused(self):
        # Cut at the zero, the path would name a file in the folder.
        await self.send(export_request(30, 0, 5, os.path.join(self.exports, "report.csv") + "\u0000/../other.bin"))
        result = (await self.client.wait_for(is_result(30))).doc["contents"]
        self.assertEqual(result["status"], "Error")
        self.assertEqual(os.listdir(self.exports), [])

    async def test_refusals_are_answered(self):
        missing = os.path.join(self.exports, "missing", "x.bin")
        await self.send(export_request(20, 0, 5, self.exports))
        await self.send(export_request(21, 9, 3))
        await self.send(export_request(22, 0, 5, missing))
        await self.send({"type": CANCEL, "id": 78, "requestId": 5})
        for request_id in (20, 21, 22):
            result = (await self.client.wait_for(is_result(request_id))).doc["contents"]
            self.assertEqual(result["status"], "Error", request_id)
        # Each failure prints why, with the export's destination.
        for reason in ("Export 20 to %s failed: Invalid Export File (destination is not a regular file: Invalid "
                       "argument) [ " % self.exports,
                       "Export 21 failed: Export interval ends before it begins [ ",
                       "Export 22 to %s failed: Invalid Export File (open: No such file or directory) [ " % missing):
            await asyncio.to_thread(self.host.wait_for_line, reason)
        reply = await self.client.wait_for(is_cancel_reply(78))
        self.assertEqual(compact(without_meta(reply.doc["contents"])),
                         '{"id":78,"status":"Error","description":"Cancel Request Failed"}')
        self.assertEqual(os.listdir(self.exports), [])


class FileSizeLimitTest(ExporterSession):
    """The host with a file-size limit of its own: an export or a store file that would grow past it fails, leaves no
    file behind, and the host goes on serving."""

    RUNS = 20000
    STORE_RUNS = [10] * RUNS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Below both what the store spills and what its export writes (8 bytes per transition).
        cls.limit = os.path.getsize(cls.store_file) // 2
        assert cls.limit < 8 * (cls.RUNS - 1)

    def host_setup(self):
        limit = self.limit
        return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    async def test_files_past_the_limit_fail_and_leave_nothing_behind(self):
        end = 10 * self.RUNS
        await self.client.push(SESSION, "requests", 0, export_request(1, 0, end, os.path.join(self.exports, "big.bin")))
        result = (await self.client.wait_for(is_result(1), timeout=120)).doc["contents"]
        self.assertEqual(result["status"], "Error")
        self.assertEqual(os.listdir(self.exports), [])

        # As the README says: a file already at the destination stays as it was.
        self.assertIn("no file is created, and a file already there stays as it was", readme_text("Export"))
        existing = os.path.join(self.exports, "existing.bin")
        with open(existing, "wb") as file:
            file.write(b"an earlier export")
        await self.client.push(SESSION, "requests", 0, export_request(3, 0, end, existing))
        result = (await self.client.wait_for(is_result(3), timeout=120)).doc["contents"]
        self.assertEqual(result["status"], "Error")
        self.assertEqual(os.listdir(self.exports), ["existing.bin"])
        with open(existing, "rb") as file:
            self.assertEqual(file.read(), b"an earlier export")
        os.remove(existing)

        # The store's spill fails the same way: the request is refused and no file is left.
        spill = os.path.join(self.exports, "spill.vst")
        await self.client.send_actions(SESSION, [
            route(STORE, {"type": "Tervan::Graph::NodeActions::StartSerialization", "path": spill})])
        await asyncio.to_thread(self.host.wait_for_line,
                                lambda line: line.startswith("error processing message from client: "))
        self.assertEqual(os.listdir(self.exports), [])

        # The host still serves: a short export completes.
        await self.client.push(SESSION, "requests", 0, export_request(2, 0, 25))
        small = (await self.client.wait_for(is_result(2))).doc["contents"]
        self.assertEqual(small["status"], "Complete")
        self.assertEqual(small["data"]["transitions"], [10, 20])


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY or not STORE_FILE_WRITER:
        sys.exit("VELOCORE_HOST, VELOCORE_LIBRARY and VELOCORE_STORE_FILE_WRITER must name the built programs")
    unittest.main()
