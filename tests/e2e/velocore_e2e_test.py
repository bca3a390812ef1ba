#!/usr/bin/env python3
"""End-to-end tests of the graph server: the host program serves libvelocore.so, WebSocket clients drive it.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built program and library; one test class per run.
"""

import asyncio
import collections
import contextlib
import copy
import glob
import json
import math
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from velocore_client import (END_BOUND, HOST_PROGRAM, INVALID_OUTPUT, LIBRARY, REPLY_TIMEOUT, SLOWDOWN,
                             END_RECORDER, START_ATTEMPTS, START_TIMEOUT, STOP_TIMEOUT, STOPPED_WITHIN, Client,
                             HostProcess, TimedWait, add_node, answers, compact, ended_slow_to_start, pipe, port,
                             read_end_done, recording_end, route, server_meta)

DISAGGREGATOR = "Tervan::Graph::DisaggregatorNode"
BYTES = "Tervan::Graph::VectorData<uint8_t>"
GRAPH_STATE = "Tervan::Graph::GraphStateData"
GRAPH_ACTIONS = "Tervan::Graph::GraphActionData"
ERROR_LINE = "error processing message from client: "

# The state document of a graph nobody has changed yet.
EMPTY_GRAPH_STATE = (
    '{"graph":{"nodes":{},"pipes":{},"apiConnections":{}},"type":"Tervan::Graph::GraphState","plugins":['
    '{"type":"Tervan::Graph::DisaggregatorNode"},{"type":"Tervan::Graph::AnalogCreatorNode"},'
    '{"type":"Tervan::Graph::AnalogRenderer"},{"type":"Tervan::Graph::AnalogStore"},'
    '{"type":"Tervan::Graph::AnalogMeasurer"},{"type":"Tervan::Graph::AnalogTriggerNode"},'
    '{"type":"Tervan::Graph::AnalogCalibrationFilter"},{"type":"Tervan::Graph::DigitalCreatorNode"},'
    '{"type":"Tervan::Graph::DigitalStore"},{"type":"Tervan::Graph::DigitalRenderer"},'
    '{"type":"Tervan::Graph::DigitalMeasurer"},{"type":"Tervan::Graph::DigitalTriggerNode"},'
    '{"type":"Tervan::Graph::DigitalExporterNode"},{"type":"Tervan::Graph::AnalogExporterNode"},'
    '{"type":"Tervan::Graph::AnalyzerNode"},{"type":"Tervan::Graph::UsbInterfaceNode"}],'
    '"name":"Vantix Graph","category":"Graph","memoryBytes":0,"executionState":"Stopped",'
    '"executionPriority":0,"apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},'
    '"serializationStatus":null}')


# ---- Graph actions ----

def pass_through_graph():
    """A graph whose input "in" 0 is piped straight to its output "out" 0; the disaggregator node in it brings the
    raw byte record's converter."""
    return [
        add_node(1, DISAGGREGATOR),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"in": port(BYTES)},
         "outputPorts": {"out": port(BYTES)}},
        pipe(1, (0, "in"), (0, "out")),
    ]


def startable_pass_through_graph():
    """The pass-through graph with its disaggregator node wired to graph ports of its own ("in" 1 and "out" 1, which
    nothing feeds), so that the graph can start: a disaggregator without its input and an output is not valid."""
    return [
        add_node(1, DISAGGREGATOR),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {"in": port(BYTES, 2)},
         "outputPorts": {"out": port(BYTES, 2)}},
        pipe(1, (0, "in", 0), (0, "out", 0)),
        pipe(2, (0, "in", 1), (1, "in", 0)),
        pipe(3, (1, "digital-out", 0), (0, "out", 1)),
    ]


RAW_BYTES = {"type": BYTES, "id": 0}


def node_output(session, port_name="out", port_index=0):
    """The wire text of a raw byte record leaving a session's graph output."""
    return compact({"type": "response", "contents": {
        "type": BYTES, "id": 0,
        "meta": {"portName": port_name, "portIndex": port_index, "sessionId": session, "destination": "Graph"}}})


# ---- What the server sends ----

def is_state_of(session):
    def match(doc):
        contents = doc["contents"]
        return contents.get("type") == GRAPH_STATE and contents["meta"].get("sessionId") == session
    return match


def is_publication_of(session):
    """An unsolicited state message: no "requestId"."""
    state = is_state_of(session)
    return lambda doc: state(doc) and "requestId" not in doc["contents"]


def is_output_of(session):
    def match(doc):
        contents = doc["contents"]
        return contents.get("type") == BYTES and contents["meta"].get("sessionId") == session
    return match


def nodes(state_message):
    return nodes_of_doc(state_message.doc)


def nodes_of_doc(doc):
    return doc["contents"]["graphState"]["graph"]["nodes"]


def reply_text(message_type, request_id, session=None):
    return compact({"type": "response", "contents": {"type": message_type, "id": request_id,
                                                      "meta": server_meta(session)}})


class HostTestCase(unittest.IsolatedAsyncioTestCase):
    """Starts a host for each test and stops it with SIGTERM at the end, clients still connected; it must exit 0."""

    # Whether the host records when the end of its process was done with its output.
    RECORD_END = False

    async def asyncSetUp(self):
        self.host = await asyncio.to_thread(HostProcess.start, record_end=self.RECORD_END)
        self.clients = []

    async def asyncTearDown(self):
        code = await asyncio.to_thread(self.host.stop)
        for client in self.clients:
            await client.discard()
        self.assertEqual(code, 0, self.host.describe())
        self.assertEqual(self.host.lines(INVALID_OUTPUT), [])

    async def connect(self, kind=None):
        """A client of the host (a Client, or the given subclass)."""
        client = await (kind or Client).connect(self.host.url)
        self.clients.append(client)
        return client

    def progress(self):
        """What a wait on the host watches for progress (see wait_with_progress): its lines so far but those that only
        log a request, and the messages so far of every client but those that are no part of what a test waits for
        (one whose `watched` is False, such as a probe asking all along)."""
        lines = sum(1 for line in self.host.lines() if not line.startswith("Remote Request, "))
        return lines, tuple(len(client.messages) for client in self.clients if getattr(client, "watched", True))

    async def settle(self, client, session=None, timeout=REPLY_TIMEOUT):
        """Waits until the server has handled everything `client` sent before: the reply to a later request comes
        after anything the earlier ones sent, since one thread handles them in order."""
        await client.reply(await client.send_delete(-1 if session is None else session), timeout)

    async def settle_output(self, client):
        """Waits until the host has written the lines of everything `client` sent before: its diagnostic lines reach
        the output in order, but after the replies."""
        await self.settle(client)
        self._syncs = getattr(self, "_syncs", 0) + 1
        marker = "output-sync-%d" % self._syncs
        await client.request({"type": marker, "meta": server_meta()})
        await asyncio.to_thread(self.host.wait_for_line, "Remote Request, Type: %s, " % marker)

    async def expect_refused(self, client, request_id, error):
        """The request printed the error line and got no reply."""
        line = await asyncio.to_thread(self.host.wait_for_line, ERROR_LINE + error)
        self.assertEqual(line, ERROR_LINE + error)
        await self.settle(client)
        self.assertFalse(any(answers(request_id)(message.doc) for message in client.messages))


class SessionTest(HostTestCase):

    async def test_init_answers_and_a_session_id_in_use_is_refused(self):
        client = await self.connect()
        request_id = await client.send_init(7)
        reply = await client.reply(request_id)
        self.assertEqual(reply.raw, reply_text("Tervan::Graph::GraphInitResponseData", request_id, 7))
        await asyncio.to_thread(
            self.host.wait_for_line,
            lambda line: line == "Remote Request, Type: Tervan::Graph::GraphInitRequestData, destination: 1, "
                                 "session id: n/a")
        await client.actions(7, [add_node(3, DISAGGREGATOR)])

        again = await client.send_init(7)
        # As the README says: no reply, and the line that names the cause.
        self.assertIn("gets no reply and changes nothing; the log says `error processing message from client: start "
                      "capture - session id already in use`", readme_text("When something goes wrong"))
        await self.expect_refused(client, again, "start capture - session id already in use")
        # The session that was there keeps its graph.
        self.assertEqual(list(nodes(await client.actions(7, []))), ["3"])

    async def test_empty_action_list_is_answered_with_the_graph_state(self):
        client = await self.connect()
        await client.init(12)
        request_id = 2**64 - 1
        await client.send({"type": "Tervan::Graph::GraphActionData", "id": request_id, "actions": [],
                           "meta": server_meta(12)})
        reply = await client.reply(request_id)
        self.assertEqual(
            reply.raw,
            '{"type":"response","contents":{"type":"Tervan::Graph::GraphStateData","id":1,"requestId":%d,'
            '"graphState":%s,"meta":{"destination":"GraphServer","sessionId":12}}}' % (request_id, EMPTY_GRAPH_STATE))

    async def test_a_refused_action_keeps_the_earlier_ones_and_stops_the_list(self):
        client = await self.connect()
        await client.init(3)
        request_id = await client.send_actions(
            3, [add_node(1, DISAGGREGATOR), add_node(1, DISAGGREGATOR), add_node(2, DISAGGREGATOR)])
        await self.expect_refused(client, request_id, "Node with specified id already exists")
        self.assertEqual(list(nodes(await client.actions(3, []))), ["1"])

    async def test_delete_ends_the_session_and_its_id_can_be_used_again(self):
        client = await self.connect()
        await client.init(5)
        await client.actions(5, [add_node(1, DISAGGREGATOR)])

        request_id = await client.send_delete(5)
        reply = await client.reply(request_id)
        self.assertEqual(reply.raw, reply_text("Tervan::Graph::GraphDeletedData", request_id, 5))
        refused = await client.send_actions(5, [])
        await asyncio.to_thread(self.host.wait_for_line, ERROR_LINE)
        await self.settle(client)
        self.assertFalse(any(answers(refused)(message.doc) for message in client.messages))

        # A session that does not exist is answered all the same.
        missing = await client.send_delete(99)
        self.assertEqual((await client.reply(missing)).raw, reply_text("Tervan::Graph::GraphDeletedData", missing, 99))

        await client.init(5)
        self.assertEqual(nodes(await client.actions(5, [])), {})


class PublicationTest(HostTestCase):

    async def test_state_changes_are_published_at_most_about_every_100ms(self):
        client = await self.connect()
        session = 11
        await client.init(session)
        changes = 30
        begin = time.monotonic()
        request_ids = []
        for node_id in range(1, changes + 1):
            request_ids.append(await client.send_actions(session, [add_node(node_id, DISAGGREGATOR)]))
            await asyncio.sleep(0.01)
        for request_id in request_ids:
            await client.reply(request_id)
        # The last change is published too, on its own.
        last = await client.wait_for(lambda doc: is_publication_of(session)(doc) and
                                     len(doc["contents"]["graphState"]["graph"]["nodes"]) == changes)
        window = last.time - begin

        publications = [message for message in client.messages if is_publication_of(session)(message.doc)]
        self.assertGreaterEqual(len(publications), 1)
        self.assertLessEqual(len(publications), window / 0.1 + 2,
                             "%d publications in %.3f s" % (len(publications), window))
        for message in publications:
            self.assertEqual(message.doc["contents"]["id"], 1)
            self.assertEqual(message.doc["contents"]["meta"], server_meta(session))
        # Replies and publications together never go back to an older state.
        counts = [len(nodes(message)) for message in client.messages if is_state_of(session)(message.doc)]
        self.assertEqual(counts, sorted(counts))
        await asyncio.to_thread(self.host.wait_for_line, "State Handler [")


class DataPathTest(HostTestCase):

    async def test_a_record_pushed_into_an_input_leaves_the_output_with_meta(self):
        client = await self.connect()
        await client.init(4)
        await client.actions(4, pass_through_graph())

        await client.push(4, "in", 0, RAW_BYTES)
        output = await client.wait_for(is_output_of(4))
        self.assertEqual(output.raw, node_output(4))

        # Port indexes that the graph does not declare, and sessions that do not exist.
        await client.push(4, "in", 1, RAW_BYTES)
        line = await asyncio.to_thread(self.host.wait_for_line, ERROR_LINE)
        self.assertEqual(line, ERROR_LINE + "data sent to a port & index that does not exist")
        await client.push(40, "in", 0, RAW_BYTES)
        await self.settle_output(client)
        self.assertEqual(len(client.contents(is_output_of(4))), 1)
        self.assertEqual(len(self.host.lines(ERROR_LINE)), 1)

    async def test_a_bridge_carries_one_sessions_output_into_another_sessions_input(self):
        client = await self.connect()
        source, target = 21, 22
        for session in (source, target):
            await client.init(session)
            await client.actions(session, pass_through_graph())

        request_id = await client.send_add_bridge(9, (source, "out", 0), (target, "in", 0))
        reply = await client.reply(request_id)
        self.assertEqual(reply.raw, reply_text("Tervan::Graph::AddBridgeResponseData", request_id))

        # The source's output goes through the target's graph; what the client pushes into the target's own input
        # waits there while the bridge is in place.
        await client.push(source, "in", 0, RAW_BYTES)
        self.assertEqual((await client.wait_for(is_output_of(target))).raw, node_output(target))
        await client.push(target, "in", 0, RAW_BYTES)
        await self.settle(client)
        self.assertEqual(len(client.contents(is_output_of(target))), 1)
        self.assertEqual(client.contents(is_output_of(source)), [])

        taken = await client.send_add_bridge(9, (target, "out", 0), (source, "in", 0))
        await self.expect_refused(client, taken, "bridge ID already in use")

        request_id = await client.send_remove_bridge(9)
        reply = await client.reply(request_id)
        self.assertEqual(reply.raw, reply_text("Tervan::Graph::RemoveBridgeResponseData", request_id))
        # Both sessions have their own connections back.
        await client.push(source, "in", 0, RAW_BYTES)
        self.assertEqual((await client.wait_for(is_output_of(source))).raw, node_output(source))
        # The target's input takes up again where it was, with the record that waited in it.
        await client.push(target, "in", 0, RAW_BYTES)
        await client.wait_for_count(is_output_of(target), 3)
        await self.settle(client)
        self.assertEqual(len(client.contents(is_output_of(source))), 1)
        self.assertEqual(len(client.contents(is_output_of(target))), 3)

        gone = await client.send_remove_bridge(9)
        await asyncio.to_thread(self.host.wait_for_line, lambda line: line.startswith(ERROR_LINE) and
                                "bridge ID already in use" not in line)
        await self.settle(client)
        self.assertFalse(any(answers(gone)(message.doc) for message in client.messages))


class ConnectionTest(HostTestCase):

    async def test_every_client_receives_every_message(self):
        first, second = await self.connect(), await self.connect()
        await first.init(1)
        await first.actions(1, pass_through_graph())
        await first.push(1, "in", 0, RAW_BYTES)
        await second.init(2)
        await first.wait_for(is_output_of(1))
        # Once both sessions are deleted nothing publishes any more. Each message is queued on every connection, but
        # messages sent at once from different threads (a reply, a session's state) may reach the two in either order.
        for client, session in ((first, 1), (second, 2)):
            deleted = await client.send_delete(session)
            await first.reply(deleted)
            await second.reply(deleted)
        await first.wait_for_count(lambda doc: True, len(second.messages))
        await second.wait_for_count(lambda doc: True, len(first.messages))
        self.assertEqual(collections.Counter(message.raw for message in first.messages),
                         collections.Counter(message.raw for message in second.messages))

    async def test_a_close_frame_ends_every_session(self):
        self.assertIn("a normal close (a WebSocket close frame) of any connection ends every session of every client",
                      readme_text("One exchange"))
        first, second = await self.connect(), await self.connect()
        await first.init(1)
        await second.init(2)
        await first.close(1000)
        line = await asyncio.to_thread(self.host.wait_for_line, "Server: Closed connection ")
        self.assertTrue(line.endswith(" with status code 1000"), line)

        refused = await second.send_actions(2, [])
        await self.expect_refused_without_message(second, refused)
        # The ids are free again.
        await second.init(1)
        await second.init(2)

    async def expect_refused_without_message(self, client, request_id):
        await asyncio.to_thread(self.host.wait_for_line, ERROR_LINE)
        await self.settle(client)
        self.assertFalse(any(answers(request_id)(message.doc) for message in client.messages))

    async def test_a_cut_connection_ends_no_session(self):
        first = await self.connect()
        await first.init(1)
        await first.actions(1, [add_node(1, DISAGGREGATOR)])
        await first.cut()

        second = await self.connect()
        self.assertEqual(list(nodes(await second.actions(1, []))), ["1"])
        await self.settle_output(second)
        self.assertEqual(self.host.lines("Server: Closed connection"), [])

    async def test_a_stop_signal_destroys_the_server_with_a_client_connected(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                host = await asyncio.to_thread(HostProcess.start)
                try:
                    client = await Client.connect(host.url)
                    await client.init(1)
                    await client.actions(1, startable_pass_through_graph() + [
                        {"type": "Tervan::Graph::GraphActions::Start"}])
                    await client.push(1, "in", 0, RAW_BYTES)
                    await client.wait_for(is_output_of(1))
                    code = await asyncio.to_thread(host.stop, number)
                    self.assertEqual(code, 0, host.describe())
                    await client.wait_closed()
                    self.assertTrue(client.closed)
                finally:
                    await asyncio.to_thread(host.stop, signal.SIGKILL)


# The Linux USB layer's interface, which libvelocore exports beside its entry points.
USB_FUNCTIONS = {
    "usb_init", "usb_set_debug", "usb_os_init", "usb_find_busses", "usb_find_devices", "usb_get_busses",
    "usb_os_find_busses", "usb_os_find_devices", "usb_os_determine_children", "usb_free_bus", "usb_free_dev",
    "usb_open", "usb_close", "usb_os_open", "usb_os_close", "usb_device", "usb_set_configuration",
    "usb_claim_interface", "usb_release_interface", "usb_set_altinterface", "usb_resetep", "usb_clear_halt",
    "usb_reset", "usb_get_driver_np", "usb_detach_kernel_driver_np", "usb_control_msg", "usb_bulk_write",
    "usb_bulk_read", "usb_interrupt_write", "usb_interrupt_read", "usb_get_string", "usb_get_string_simple",
    "usb_get_descriptor", "usb_get_descriptor_by_endpoint", "usb_fetch_and_parse_descriptors", "usb_strerror",
    "usb_parse_descriptor", "usb_parse_configuration", "usb_destroy_configuration", "usb_setup_stream_read",
    "usb_poll_stream_read", "usb_setup_stream_write", "usb_poll_stream_write", "usb_cleanup_stream",
}
USB_VARIABLES = {"usb_busses", "usb_debug", "usb_error_type", "usb_error_errno", "usb_error_str"}
class ClientTextTest(HostTestCase):
    """Text that is not valid UTF-8, or that would break the host's output, harms neither the clients nor the output."""

    async def expect_both_served(self, first, second, session):
        """Both clients are still connected, and the session still answers with its one node."""
        request_id = await first.send_actions(session, [])
        for client in (first, second):
            reply = await client.reply(request_id)
            self.assertEqual(list(reply.doc["contents"]["graphState"]["graph"]["nodes"]), ["1"])
        self.assertFalse(first.closed or second.closed)

    async def test_an_escaped_lone_surrogate_is_refused_before_anything_is_applied(self):
        first, second = await self.connect(), await self.connect()
        await first.init(1)
        await first.actions(1, [add_node(1, DISAGGREGATOR)])
        names = ("\udc00", "a\ud800", "\udfff\ud800")
        for name in names:
            with self.subTest(name=repr(name)):
                # json.dumps writes these as ASCII escapes: valid JSON text whose string is not valid UTF-8.
                request_id = await first.send_actions(1, [add_node(2, DISAGGREGATOR, name)])
                await self.expect_refused(first, request_id, "message holds a string that is not valid UTF-8")
                await self.expect_both_served(first, second, 1)
        await self.settle_output(first)
        self.assertEqual(len(self.host.lines(ERROR_LINE)), len(names))

    async def test_a_binary_frame_is_taken_only_as_valid_utf8_text(self):
        first, second = await self.connect(), await self.connect()
        await first.init(1)
        await first.actions(1, [add_node(1, DISAGGREGATOR)])
        request = {"type": "request", "contents": {"type": "Tervan::Graph::GraphActionData", "id": 5, "actions": [],
                                                   "meta": server_meta(1)}}
        await first.send_frame(compact(request).encode("utf-8"))
        await second.reply(5)

        broken = compact({**request, "contents": {**request["contents"], "id": 6, "x": "@"}}).encode("utf-8")
        await first.send_frame(broken.replace(b"@", b"\xff"))
        await self.expect_refused(first, 6, "message is not valid UTF-8")
        await self.expect_both_served(first, second, 1)

    async def test_client_text_cannot_forge_or_flood_lines_of_the_output(self):
        client = await self.connect()
        forged = "x\nlistening on ws://127.0.0.1:1/tervan\nerror processing message from client: forged"
        await client.request({"type": forged, "meta": server_meta()})
        await client.request({"type": "t" * (1 << 20), "meta": server_meta()})
        await client.request({"type": 'Grüße "x"\nFORGED', "meta": server_meta()})
        await client.init(1)
        await client.actions(1, pass_through_graph())
        await client.push(1, "in\r\nNo such pipe", 0, RAW_BYTES)
        await self.settle_output(client)
        # Letters beyond ASCII stay as they are, the quote and the line end do not: the line the documentation shows.
        shown = re.search(r"prints `(Remote Request, Type: Grüße [^`]*)`", readme_text("When something goes wrong"))
        self.assertIsNotNone(shown, "the documentation shows no line of client text beyond ASCII")
        self.assertIn(shown.group(1), self.host.lines("Remote Request"))

        self.assertEqual(len(self.host.lines("listening on ")), 1)
        self.assertEqual(self.host.lines(ERROR_LINE + "forged"), [])
        self.assertIn("Remote Request, Type: x\\nlistening on ws://127.0.0.1:1/tervan\\nerror processing message "
                      "from client: forged, destination: 1, session id: n/a", self.host.lines("Remote Request"))
        self.assertIn("Remote Request, Type: " + "t" * 256 + "... (1048576 bytes), destination: 1, session id: n/a",
                      self.host.lines("Remote Request"))
        # The one "No such pipe" line is the host's own, with its source location.
        self.assertEqual([line.startswith("No such pipe [ ") for line in self.host.lines("No such pipe")], [True])
        self.assertTrue(any("for pipe in\\r\\nNo such pipe 0 [ " in line for line in self.host.lines("Request of type")))
        self.assertLess(max(len(line) for line in self.host.lines()), 4096)


CAPTURE_INTERFACE = "Tervan::Graph::UsbInterfaceNode"


class RefusalTest(HostTestCase):
    """A refused request, or an action that changes nothing, prints a line naming what was refused; the client gets
    what it got before (no reply for a refused request)."""

    async def test_each_refusal_names_its_culprit(self):
        client = await self.connect()
        await client.init(1)
        await client.actions(1, [add_node(1, CAPTURE_INTERFACE)])
        start_capture = "Tervan::Graph::StartCapture"
        # (what is sent, the line naming the culprit, the refusal's own message); node lines end with their location.
        refused = [
            ([route(999, {"type": "Tervan::Graph::StopCapture"})],
             "RouteAction to node 999, which the graph does not hold (action Tervan::Graph::StopCapture) [ ",
             "map::at"),
            ([{"type": "Tervan::Graph::NoSuchAction"}],
             'json value at /actions/0/type: expected a known type id, found the string "Tervan::Graph::NoSuchAction"',
             "Could not find appropriate Converter for provided JSON type"),
            ([route(1, {"type": start_capture, "deviceId": 1000003})],
             "json value at /actions/0/action/deviceId: expected a device id: a string that begins with decimal "
             "digits, found the number 1000003",
             "json value is not a string"),
            # Read as far as it has digits: text that begins with none is refused.
            ([route(1, {"type": start_capture, "deviceId": "abc"})],
             'json value at /actions/0/action/deviceId: expected a device id: a string that begins with decimal '
             'digits, found the string "abc"',
             "stoull"),
            # Digits, but more than 64 bits hold: the same refusal, its line saying why.
            ([route(1, {"type": start_capture, "deviceId": "99999999999999999999"})],
             'json value at /actions/0/action/deviceId: expected a device id: a number of no more digits than 64 bits '
             'hold (18446744073709551615 at most), found the string "99999999999999999999"',
             "stoull"),
            # A kind the graph does not make: the line names the kind sent.
            ([add_node(5, "Tervan::Graph::DigitalStores")],
             'action 1 of 1 (AddNode of kind "Tervan::Graph::DigitalStores"): mNodeType does not match any of the '
             'types in mPlugins',
             "mNodeType does not match any of the types in mPlugins"),
            ([{"type": "Tervan::Graph::GraphActions::AddNode", "id": 5, "nodeType": CAPTURE_INTERFACE}],
             "json value at /actions/0/name: expected a string, found nothing",
             "json value is not a string"),
            # Client text on the line is escaped.
            ([add_node(5, DISAGGREGATOR), {"type": "Tervan::Graph::Bad\nType"}],
             'json value at /actions/1/type: expected a known type id, found the string "Tervan::Graph::Bad\\nType"',
             "Could not find appropriate Converter for provided JSON type"),
            # A double quote in it cannot end the quotation early and go on as the server's own words.
            ([{"type": 'Tervan::Graph::Bad", found the string "Tervan::Graph::Forged'}],
             'json value at /actions/0/type: expected a known type id, found the string '
             '"Tervan::Graph::Bad\\", found the string \\"Tervan::Graph::Forged"',
             "Could not find appropriate Converter for provided JSON type"),
        ]
        for actions, culprit, error in refused:
            with self.subTest(culprit=culprit):
                request_id = await client.send_actions(1, actions)
                await self.expect_refused(client, request_id, error)
                await self.settle_output(client)
                lines = self.host.lines()
                named = [index for index, line in enumerate(lines)
                         if line == culprit or (culprit.endswith(" [ ") and line.startswith(culprit))]
                self.assertEqual(len(named), 1, self.host.describe())
                # Before the refusal's own line.
                self.assertLess(named[0], max(index for index, line in enumerate(lines) if line == ERROR_LINE + error))

        # A node's own action is not known in the list whose AddNode brings the first node of its kind.
        await client.init(2)
        request_id = await client.send_actions(2, [add_node(1, CAPTURE_INTERFACE),
                                                   route(1, {"type": start_capture, "deviceId": "1000003"})])
        await self.expect_refused(client, request_id, "Could not find appropriate Converter for provided JSON type")
        await asyncio.to_thread(self.host.wait_for_line, 'json value at /actions/1/action/type: expected a known type '
                                'id, found the string "Tervan::Graph::StartCapture"')

        bad_meta = await client.request({"type": GRAPH_ACTIONS, "actions": [],
                                         "meta": {"destination": "GraphServer", "sessionId": "1"}})
        await self.expect_refused(client, bad_meta, "json value is not an int")
        await asyncio.to_thread(self.host.wait_for_line, 'json value at /meta/sessionId: expected an integer from '
                                '-2147483648 to 2147483647, found the string "1"')

        # Device actions for a device that is not connected are answered and change nothing. A sign is read with the
        # digits: "-1" names the highest id.
        for action, device in (({"type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": "42",
                                 "channel": {"type": "Digital", "index": 0}, "enabled": True}, "42"),
                               ({"type": start_capture, "deviceId": "42"}, "42"),
                               ({"type": start_capture, "deviceId": "+43"}, "43"),
                               ({"type": start_capture, "deviceId": "-1"}, "18446744073709551615")):
            with self.subTest(action=action["type"], deviceId=action["deviceId"]):
                state = await client.actions(1, [route(1, action)])
                self.assertNotIn("capturingDevice", nodes(state)["1"])
                await asyncio.to_thread(self.host.wait_for_line,
                                        action["type"] + " for device %s, which is not connected [ " % device)


# A request the server refuses with three lines: its own, the one that names the unknown action, and the refusal's.
REFUSED_ACTIONS = [{"type": "Tervan::Graph::NoSuchAction"}]
# Refused requests that print far more than the host's line queue and an output pipe hold.
FLOOD = 40000
# The most the host's line queue holds, in bytes of lines. A flood read slowly fills it once what it printed outruns
# what was read by more than that and what a pipe and its reader hold (FLOOD_SLACK); floods go on, FLOOD_ROUND
# requests at a time, until they have, however long a busy machine takes for them.
QUEUE_BYTES = 8 * 1024 * 1024
FLOOD_SLACK = 1024 * 1024
FLOOD_ROUND = 4000
# The wait for the server to handle a flood, per request and at least one reply's: a sanitized build on a busy machine
# takes far longer.
FLOOD_WAIT_PER_REQUEST = 0.002 * SLOWDOWN
FLOOD_WAIT = REPLY_TIMEOUT * SLOWDOWN
NOTE = "diagnostic output fell behind: "


class DiagnosticOutputTest(HostTestCase):
    """The host's diagnostic output never holds a request up."""

    RECORD_END = True

    async def flood(self, client, session, count=FLOOD):
        """Sends `count` refused requests for `session` and waits until the server has handled them."""
        for sent in range(count):
            await client.send_actions(session, REFUSED_ACTIONS)
            if sent % 50 == 0:
                # Other clients' requests go out meanwhile.
                await asyncio.sleep(0)
        await self.settle(client, timeout=max(FLOOD_WAIT, count * FLOOD_WAIT_PER_REQUEST))

    async def flood_past_the_queue(self, client, session, start, flooded, request_bytes):
        """Floods on, FLOOD_ROUND requests at a time, until the lines the host printed after its first `start`, for
        `flooded` requests so far of `request_bytes` each and one line per flood, outrun what was read of them by more
        than the queue holds, so that some were dropped; returns the requests and the floods in all."""
        floods = 0
        while flooded * request_bytes - sum(len(line) + 1 for line in self.host.lines()[start:]) <= (
                QUEUE_BYTES + FLOOD_SLACK):
            await self.flood(client, session, FLOOD_ROUND)
            flooded += FLOOD_ROUND
            floods += 1
        return flooded, floods

    async def refused_request_lines(self, client, session):
        """The lines one refused request for `session` prints, counted between two lines of the output's own."""
        await self.settle_output(client)
        before = len(self.host.lines())
        await client.send_actions(session, REFUSED_ACTIONS)
        await self.settle_output(client)
        # The settling request's line and the output's own follow the refused request's.
        return self.host.lines()[before:-2]

    def lines_after(self, count):
        """The host's lines after the first `count`, the notes of dropped lines left out, and the lines those count."""
        lines = self.host.lines()[count:]
        dropped = sum(int(re.fullmatch(NOTE + r"(\d+) lines dropped", line).group(1))
                      for line in lines if line.startswith(NOTE))
        return [line for line in lines if not line.startswith(NOTE)], dropped

    async def test_a_host_whose_output_is_not_read_keeps_answering(self):
        client = await self.connect()
        await client.init(1)
        self.host.pause_reading()
        await self.flood(client, 1)
        # Answered while nobody reads the output.
        await client.actions(1, [add_node(1, DISAGGREGATOR)])
        await client.reply(await client.send_delete(1), timeout=60)

        # Once the output is read again, the next line that finds room in the queue comes after the note of what was
        # lost; until the writer has caught up, new lines may still be dropped.
        self.host.resume_reading()
        deadline = time.monotonic() + 60
        while not self.host.lines(NOTE):
            self.assertLess(time.monotonic(), deadline, self.host.describe())
            await client.reply(await client.send_delete(99))
            await asyncio.sleep(0.05)
        notes = self.host.lines(NOTE)
        self.assertRegex(notes[0], r"^diagnostic output fell behind: \d+ lines dropped$")
        # Lines are dropped, never cut or mixed: each one is whole.
        for text in self.host.lines("Remote Request"):
            self.assertRegex(text, r"^Remote Request, Type: \S+, destination: \d, session id: (-?\d+|n/a)$")

    async def test_a_slow_reader_of_the_output_holds_no_request_up_and_every_line_is_counted(self):
        flood, probe = await self.connect(), await self.connect()
        await flood.init(1)
        printed = await self.refused_request_lines(flood, 1)
        per_request = len(printed)
        self.assertEqual(per_request, 3, self.host.describe())

        # A pipe read at 100 KB/s takes the flood's lines, about 12 MB, far slower than they come; on a busy machine
        # the flood goes on until it has outrun the reader by more than the queue holds.
        start = len(self.host.lines())
        self.host.read_slowly(100e3)

        async def flood_past_the_queue():
            await self.flood(flood, 1)
            flooded, floods = await self.flood_past_the_queue(flood, 1, start, FLOOD,
                                                              sum(len(line) + 1 for line in printed))
            return flooded, floods + 1
        flooding = asyncio.create_task(flood_past_the_queue())
        waits = []
        while not flooding.done():
            sent = TimedWait()
            # Each prints one line.
            taken, own = sent.until(await probe.reply(await probe.send_delete(-1), timeout=30))
            # Without the client's own wait for a core on a busy machine.
            waits.append(taken - own)
            await asyncio.sleep(0.1)
        flooded, floods = await flooding
        self.assertGreater(len(waits), 5)
        self.assertLess(max(waits), 1.0, "the answers to another client waited %s s" % sorted(waits)[-5:])

        # Read at full speed again, the output takes the rest; lines of the output's own until one of them arrives.
        self.host.read_at_full_speed()
        syncs = 0
        deadline = time.monotonic() + 60
        while True:
            self.assertLess(time.monotonic(), deadline, self.host.describe())
            syncs += 1
            marker = "slow-reader-sync-%d" % syncs
            await probe.request({"type": marker, "meta": server_meta()})
            try:
                await asyncio.to_thread(self.host.wait_for_line, "Remote Request, Type: %s, " % marker, 2)
                break
            except AssertionError:
                continue
        # The flood's requests, those that settled it, the probes and the syncs: each line written or counted.
        lines, dropped = self.lines_after(start)
        self.assertGreater(dropped, 0, "the flood did not fill the queue")
        self.assertEqual(len(lines) + dropped, flooded * per_request + floods + len(waits) + syncs)

    async def test_a_host_whose_output_is_not_read_ends_soon_after_sigterm(self):
        client = await self.connect()
        self.host.pause_reading()
        unknown_type = "Tervan::Graph::NoSuchMessage" + "x" * 200
        for _ in range(8000):
            await client.request({"type": unknown_type, "meta": server_meta()})
        await self.settle(client, timeout=max(FLOOD_WAIT, 8000 * FLOOD_WAIT_PER_REQUEST))
        # The end of the process waits for the lines a few seconds at most; a hang would last until the test's kill.
        started = time.monotonic()
        code = await asyncio.to_thread(self.host.stop, signal.SIGTERM, 30)
        self.assertEqual(code, 0, self.host.describe())
        self.assertLess(self.host.end_done() - started, END_BOUND + STOPPED_WITHIN)

    async def test_every_line_of_a_flood_is_read_or_noted_when_sigterm_ends_the_host_behind_a_slow_reader(self):
        clients = [await self.connect() for _ in range(4)]
        for session, client in enumerate(clients):
            await client.init(session)
        printed = await self.refused_request_lines(clients[0], 0)
        self.assertEqual(len(printed), 3, self.host.describe())
        start = len(self.host.lines())
        # A pipe read at 100 KB/s: more than the queue holds waits when the end comes, far more than the reader
        # takes in its bound. On a busy machine the flood goes on until it has outrun the reader by that much.
        self.host.read_slowly(100e3)
        await asyncio.gather(*(self.flood(client, session, FLOOD // 4) for session, client in enumerate(clients)))
        flooded, floods = await self.flood_past_the_queue(clients[0], 0, start, FLOOD,
                                                          sum(len(line) + 1 for line in printed))
        started = time.monotonic()
        code = await asyncio.to_thread(self.host.stop, signal.SIGTERM, STOP_TIMEOUT)
        ended = time.monotonic() - started
        done = self.host.end_done() - started
        self.assertEqual(code, 0, self.host.describe())
        lines, dropped = self.lines_after(start)
        print("\nat SIGTERM behind a reader of 100 KB/s: %d lines read, %d noted; done with the output %.2f s after "
              "the signal, ended %.2f s after it" % (len(lines), dropped, done, ended))
        # Three lines for each refused request and one for each request that settled a flood; the end of sessions
        # without nodes prints none.
        self.assertEqual(len(lines) + dropped, flooded * 3 + len(clients) + floods, self.host.describe())
        self.assertGreater(dropped, 0, "the flood did not fill the queue")
        self.assertLess(done, END_BOUND + STOPPED_WITHIN)

    async def test_a_host_whose_output_reader_goes_away_keeps_serving(self):
        client = await self.connect()
        await client.init(1)
        # Each request prints a line; the reader closes the pipe after the next one.
        deadline = time.monotonic() + 30
        while not self.host.close_output():
            self.assertLess(time.monotonic() - deadline, 0, self.host.describe())
            await client.request({"type": "output-closing", "meta": server_meta()})
            await asyncio.sleep(0.05)
        # Every line from now on finds the output gone; the host neither ends nor waits on it.
        for _ in range(200):
            await client.request({"type": "after-the-output-closed", "meta": server_meta()})
        await client.actions(1, [add_node(1, DISAGGREGATOR)])
        await client.reply(await client.send_delete(1))


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The documentation: the README and the pages under docs/ beside it.
DOCS = [README] + sorted(glob.glob(os.path.join(os.path.dirname(README), "docs", "*.md")))
EXPORT_REQUEST = "Tervan::Graph::ExportRequestData"
# Paths in the documentation's exchanges lie in this folder; the suite runs them in a temporary folder of its own.
README_FOLDER = "/tmp/velocore/"
FENCE = re.compile(r"^ *```")
HEADING = re.compile(r"^(#+) (.*)$")


def docs_section(heading):
    """The lines of the section under `heading`, in whichever page of the documentation holds it, up to the next
    heading of its level or above (a page's title heads the whole page). Lines of fenced blocks are never headings. A
    heading found in no page, or in more than one place, fails the test that asked for it."""
    found = []
    for path in DOCS:
        with open(path, encoding="utf-8") as page:
            lines = page.read().split("\n")
        headings, fenced = [], False
        for number, line in enumerate(lines):
            if FENCE.match(line):
                fenced = not fenced
                continue
            match = None if fenced else HEADING.match(line)
            if match:
                headings.append((number, len(match.group(1)), match.group(2)))
        for index, (number, level, text) in enumerate(headings):
            if text == heading:
                end = next((later for later, later_level, _ in headings[index + 1:] if later_level <= level),
                           len(lines))
                found.append("\n".join(lines[number:end]) + "\n")
    if len(found) != 1:
        raise AssertionError("the documentation has %d sections headed %r" % (len(found), heading))
    return found[0]


def readme_blocks(sections, fence):
    """The texts of the documentation's fenced blocks in `sections` (named by their headings, a page by its title), in
    order: those whose fence line is exactly ```<fence>."""
    blocks = []
    for heading in sections:
        blocks += re.findall(r"^ *```" + re.escape(fence) + r"\n(.*?)^ *```$", docs_section(heading), re.S | re.M)
    return blocks


def listens_on(pid, port):
    """Whether process `pid` holds the socket that listens on TCP port `port` of 127.0.0.1."""
    sockets = set()
    with contextlib.suppress(OSError):
        for descriptor in os.listdir("/proc/%d/fd" % pid):
            with contextlib.suppress(OSError):
                sockets.add(os.readlink("/proc/%d/fd/%s" % (pid, descriptor)))
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            # Local address as hex "0100007F:PORT", state 0A for listening, then the socket's inode.
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port and \
                    "socket:[%s]" % fields[9] in sockets:
                return True
    return False


def readme_text(heading):
    """The prose of the documentation's section or page under `heading`, its blocks left out and its whitespace runs
    joined into single spaces, so that a statement can be found whatever its line breaks."""
    text = re.sub(r"^ *```.*?^ *```$", "", docs_section(heading), flags=re.S | re.M)
    return " ".join(text.split("\n", 1)[1].split())


def readme_exchange(*sections, fence="json"):
    """The JSON blocks of the documentation's sections, in order. Blocks of another exchange in the same section carry
    a word after "json" in their fence line."""
    return [json.loads(block) for block in readme_blocks(sections, fence)]


def readme_commands(*sections, fence):
    """The command lines of the documentation's sections whose fence line is exactly ```<fence>, each split into
    words."""
    return [shlex.split(line) for block in readme_blocks(sections, fence) for line in block.splitlines()
            if line.strip()]


# Members whose value the documentation shows as an example of its form, such as the time a trigger found in one
# capture of the simulated channels, which differ from capture to capture.
EXAMPLE_MEMBERS = {"triggerTime"}


def same_form(shown, actual):
    """Whether `actual` has the form of `shown`: the same members, each of the same JSON kind."""
    if isinstance(shown, dict):
        return (isinstance(actual, dict) and list(shown) == list(actual) and
                all(same_form(value, actual[name]) for name, value in shown.items()))
    number = (int, float)
    return isinstance(actual, number) if isinstance(shown, number) else type(shown) is type(actual)


def shown_members_match(shown, actual, path="contents"):
    """None when every member `shown` is in `actual` with the same value (objects may have more members, arrays and
    other values must be equal; a member in EXAMPLE_MEMBERS needs only the same form); otherwise where they differ."""
    if isinstance(shown, dict):
        if not isinstance(actual, dict):
            return path
        for name, value in shown.items():
            if name not in actual:
                return path + "/" + name + " (missing)"
            if name in EXAMPLE_MEMBERS:
                if not same_form(value, actual[name]):
                    return path + "/" + name + " (of another form)"
                continue
            difference = shown_members_match(value, actual[name], path + "/" + name)
            if difference:
                return difference
        return None
    if isinstance(shown, list):
        if not isinstance(actual, list) or len(shown) != len(actual):
            return path
        for index, (value, other) in enumerate(zip(shown, actual)):
            difference = shown_members_match(value, other, "%s/%d" % (path, index))
            if difference:
                return difference
        return None
    return None if type(shown) is type(actual) and shown == actual else path


def in_folder(value, folder):
    """The value with every string that names a path in README_FOLDER moved into `folder`."""
    if isinstance(value, dict):
        return {name: in_folder(member, folder) for name, member in value.items()}
    if isinstance(value, list):
        return [in_folder(element, folder) for element in value]
    if isinstance(value, str) and value.startswith(README_FOLDER):
        return os.path.join(folder, value[len(README_FOLDER):])
    return value


def milliseconds(time_value):
    return time_value["unixTimeMilliseconds"] + time_value["fractionalMilliseconds"]


def stops_capture(contents):
    return contents.get("type") == GRAPH_ACTIONS and any(
        action.get("action", {}).get("type") == "Tervan::Graph::StopCapture" for action in contents["actions"])


async def run_readme_exchange(test, client, blocks, folder=None):
    """Sends the README's requests and checks that the answers show the members the README shows.

    A graph state with "requestId" is the answer to that action list; one without is a state published after the
    request before it, the first that shows every member shown. Any other answer is the first message of its type
    (and "id" and port, where shown). The README leaves the length of a capture to the reader: before a StopCapture the
    suite waits until every store holds the samples that the README's exports read."""
    exported_ms = max((milliseconds(block["contents"]["interval"]["end"]) for block in blocks
                       if block["contents"].get("type") == EXPORT_REQUEST), default=0)
    sent_at = 0
    for block in blocks:
        contents = in_folder(block["contents"], folder) if folder else block["contents"]
        if block["type"] == "request":
            if stops_capture(contents):
                await client.wait_for(lambda doc: stores_hold(doc, contents["meta"]["sessionId"], exported_ms),
                                      timeout=60)
            sent_at = len(client.messages)
            await client.send(contents)
            continue
        test.assertEqual(block["type"], "response")
        shown = contents
        if shown["type"] == GRAPH_STATE and "requestId" not in shown:
            def published(doc, since=sent_at):
                return (any(message.doc is doc for message in client.messages[since:]) and
                        shown_members_match(shown, doc["contents"]) is None)
            await client.wait_for(published, timeout=60)
            continue

        def answers_shown(doc):
            contents = doc["contents"]
            if any(contents.get(key) != shown[key] for key in ("type", "id", "requestId") if key in shown):
                return False
            port = shown.get("meta", {}).get("portName")
            return port is None or contents.get("meta", {}).get("portName") == port

        message = await client.wait_for(answers_shown, timeout=60)
        test.assertIsNone(shown_members_match(shown, message.doc["contents"]), message.raw[:4000])


def stores_hold_capture(doc, session, capture):
    """Whether the state message is one of the session in which every store shows, in "storedCaptureNumber", the
    capture number `capture` or a later one: as the README tells a client, each then holds every sample of that
    capture that reached it."""
    if not is_state_of(session)(doc):
        return False
    stores = [node for node in nodes_of_doc(doc).values() if "dataInterval" in node]
    return bool(stores) and all(node.get("storedCaptureNumber", 0) >= capture for node in stores)


def stores_hold(doc, session, end_ms):
    """Whether the state message is one of the session whose every store holds samples up to `end_ms`."""
    if not is_state_of(session)(doc):
        return False
    stores = [node for node in doc["contents"]["graphState"]["graph"]["nodes"].values() if "dataInterval" in node]
    return bool(stores) and all(milliseconds(node["dataInterval"]["end"]) >= end_ms for node in stores)


class ReadmeExchangeTest(HostTestCase):
    """The exchange the documentation shows client authors works as shown."""

    async def test_the_readme_exchange(self):
        blocks = readme_exchange("One exchange")
        self.assertGreaterEqual(len(blocks), 10, "the documentation's exchange is missing")
        client = await self.connect()
        await run_readme_exchange(self, client, blocks)
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])

    async def test_the_calibration_filter_as_shown(self):
        """The calibration filter's actions are taken as shown, into a filter in the place the page gives it; a
        calibration with a negative impulse length is refused with the line the page quotes, and the state keeps the
        calibration it held."""
        blocks = readme_exchange("The calibration filter", fence="json calibration")
        self.assertGreaterEqual(len(blocks), 2, "the documentation's calibration is missing")
        request = blocks[0]["contents"]
        session = request["meta"]["sessionId"]
        set_calibration = request["actions"][0]
        node = set_calibration["nodeId"]
        client = await self.connect()
        await client.init(session)
        await client.actions(session, [
            add_node(2, DISAGGREGATOR), add_node(node, "AnalogCalibrationFilter"), add_node(20, "AnalogCreatorNode"),
            pipe(1, (2, "analog-out", 0), (node, "in")), pipe(2, (node, "out"), (20, "in"))])
        await run_readme_exchange(self, client, blocks)

        quoted = re.search(r"a set whose `\"impulseLength\"` is negative: `([^`]*)`", readme_text("Refusals"))
        self.assertIsNotNone(quoted, "the documentation does not quote the refusal of a negative impulse length")
        refused = copy.deepcopy(set_calibration)
        refused["action"]["calibration"]["calibrationSets"]["1250000.000000"][0]["impulseLength"] = -1
        await self.expect_refused(client, await client.send_actions(session, [refused]), quoted.group(1))
        held = nodes(await client.actions(session, []))[str(node)]
        self.assertEqual(held["calibration"],
                         set_calibration["action"]["calibration"] | {"hittiteAdcGainRegisterValue": 0})


ANALYZER_PLUGIN = os.environ.get("ANALYZER_PLUGIN", "")
MEASURE_REQUEST = "Tervan::Graph::MeasurementRequestData"


def measurement_of(request_id):
    return lambda doc: (doc["contents"].get("type") == "Tervan::Graph::MeasurementData" and
                        doc["contents"].get("id") == request_id)


def analog_cycle(values, cursor, threshold):
    """The analog measurement at sample `cursor` as the README defines it, in samples and sample values: the cycle from
    the cursor (an excursion past the cursor's value by more than the threshold, a return past it, an excursion the
    other way and a second return), the part of it above the cursor's value, and the first edge between its 10 % and
    90 % levels."""
    level = values[cursor]

    def first(start, condition):
        return next((index for index in range(start, len(values)) if condition(values[index])), len(values))

    rising = (first(cursor, lambda value: value > level + threshold) <
              first(cursor, lambda value: value < level - threshold))
    sign = 1 if rising else -1

    def past(mark):
        """Beyond `mark` the way the cycle's first half goes."""
        return lambda value: sign * (value - mark) > 0

    def short_of(mark):
        return lambda value: sign * (value - mark) < 0

    edge_a = first(first(cursor, past(level + sign * threshold)), short_of(level))
    edge_b = first(first(edge_a, short_of(level - sign * threshold)), past(level))
    extreme = (max if rising else min)(values[cursor:edge_a])
    ten, ninety = (math.trunc(level + share * (extreme - level)) for share in (0.1, 0.9))
    ten_at = first(cursor, past(ten))
    ninety_at = first(ten_at, past(ninety))
    width, period = edge_a - cursor, edge_b - cursor
    return {"width": width, "period": period, "dutyCycle": (width if rising else period - width) / period,
            "tenPercentLevel": ten, "ninetyPercentLevel": ninety, "tenPercentValue": values[ten_at],
            "ninetyPercentValue": values[ninety_at], "riseFallTime": ninety_at - ten_at}


# The page that goes on with the capture that "Capturing" starts.
STORES_PAGE = "Stores: render, measure, export, spill and restore"


class ReadmeCaptureTest(HostTestCase):
    """The first capture to a file and the plug-in over it, which the README points to, work as shown, and so do the
    capture worked through in the pages, its exports and the analysis of its channel 0; the files they export are in
    the formats the pages describe; so does the plug-in's simulation, fed into a store given its rate by the file the
    documented command writes."""

    async def test_the_readme_first_capture_and_plugin(self):
        self.assertTrue(ANALYZER_PLUGIN, "ANALYZER_PLUGIN must name the Edge Counter test plug-in")
        blocks = readme_exchange("A capture to a file", "A plug-in over that capture")
        self.assertGreaterEqual(len(blocks), 15, "the documentation's first capture is missing")
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "analyzers"))
            shutil.copy(ANALYZER_PLUGIN, os.path.join(folder, "analyzers"))
            client = await self.connect()
            await run_readme_exchange(self, client, blocks, folder)
            (exported,) = client.contents(
                lambda doc: doc["contents"].get("type") == "Tervan::Graph::ExportResultData")
            with open(os.path.join(folder, "first-d0.u64"), "rb") as digital:
                transitions = digital.read()
            self.assertEqual(len(transitions) % 8, 0)
            numbers = [number for (number,) in struct.iter_unpack("<Q", transitions)]
            self.assertEqual(numbers, sorted(set(numbers)))
            self.assertTrue(numbers and 0 < numbers[0] and numbers[-1] < exported["numberOfSamples"], numbers[:5])
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])

    async def test_the_readme_capture_and_analysis(self):
        self.assertTrue(ANALYZER_PLUGIN, "ANALYZER_PLUGIN must name the Edge Counter test plug-in")
        blocks = readme_exchange("Capturing", STORES_PAGE, "Running analyzer plug-ins")
        self.assertGreaterEqual(len(blocks), 20, "the documentation's capture is missing")
        # The files the documentation's commands write, as a reader runs them from the checkout.
        commands = readme_commands("Running analyzer plug-ins", fence="sh store-file")
        self.assertGreaterEqual(len(commands), 1, "the documentation's store file command is missing")
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "analyzers"))
            shutil.copy(ANALYZER_PLUGIN, os.path.join(folder, "analyzers"))
            for command in commands:
                subprocess.run(in_folder(command, folder), cwd=os.path.dirname(README), check=True,
                               stdout=subprocess.DEVNULL)
            client = await self.connect()
            await client.init(2)
            await run_readme_exchange(self, client, blocks, folder)

            exported = {contents["id"]: contents for contents in client.contents(
                lambda doc: doc["contents"].get("type") == "Tervan::Graph::ExportResultData")}
            with open(os.path.join(folder, "d0.u64"), "rb") as digital:
                transitions = digital.read()
            self.assertEqual(len(transitions) % 8, 0)
            numbers = [number for (number,) in struct.iter_unpack("<Q", transitions)]
            self.assertEqual(numbers, sorted(set(numbers)))
            self.assertTrue(numbers and 0 < numbers[0] and numbers[-1] < exported[23]["numberOfSamples"], numbers[:5])
            with open(os.path.join(folder, "a0.f32"), "rb") as analog:
                values = analog.read()
            self.assertEqual(len(values), 4 * exported[24]["numberOfSamples"])
            # Raw counts of the simulated test wave: whole numbers that swing about the midline.
            counts = [value for (value,) in struct.iter_unpack("<f", values)]
            self.assertTrue(all(value == int(value) for value in counts))
            self.assertLess(min(counts), max(counts))
            await self.check_measurements(client, blocks, counts, exported[24]["samplingConfiguration"]["sampleRate"])

            # The trigger's time, which the page shows as an example, is one of this capture's: within what the store
            # of its channel (node 13, channel 2) holds.
            (triggered,) = client.contents(
                lambda doc: doc["contents"].get("type") == "Tervan::Graph::DigitalTriggerResultData")
            held = nodes_of_doc(next(message.doc for message in reversed(client.messages)
                                     if is_state_of(2)(message.doc)))["13"]["dataInterval"]
            self.assertLess(milliseconds(held["begin"]), milliseconds(triggered["triggerTime"]))
            self.assertLess(milliseconds(triggered["triggerTime"]), milliseconds(held["end"]))
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])

    async def check_measurements(self, client, blocks, counts, rate):
        """The README's measurement, worked out as the README describes it from the samples exported, gives the answer
        and the figures the README shows; a cursor outside the stored data is answered as the README says."""
        request = next(block["contents"] for block in blocks if block["contents"]["type"] == MEASURE_REQUEST)
        answer = next(contents for contents in client.contents(measurement_of(request["id"])))
        cursor = round(milliseconds(request["cursorTime"]) * rate / 1000)
        cycle = analog_cycle(counts, cursor, request["valueSignificanceThreshold"])
        self.assertEqual(answer["cursorValue"]["value"], counts[cursor])
        self.assertAlmostEqual(answer["period"]["dutyCycle"]["value"], cycle["dutyCycle"], places=9)
        self.assertAlmostEqual(answer["period"]["period"]["value"], cycle["period"] / rate, places=12)
        self.assertAlmostEqual(answer["width"]["width"]["value"], cycle["width"] / rate, places=12)
        self.assertAlmostEqual(answer["riseFallTime"]["riseFallTime"]["value"], cycle["riseFallTime"] / rate,
                               places=12)
        self.assertEqual(answer["riseFallTime"]["tenPercentValue"]["value"], cycle["tenPercentValue"])
        self.assertEqual(answer["riseFallTime"]["ninetyPercentValue"]["value"], cycle["ninetyPercentValue"])
        shown = re.search(r"the levels are (-?\d+) and (-?\d+) \(the samples past them read (-?\d+) and (-?\d+)\), "
                          r"and the duty cycle is ([\d.]+), though (\d+) % of the samples of the first 10 ms lie "
                          r"above 0", readme_text("Measure"))
        self.assertIsNotNone(shown, "the README's worked measurement is missing")
        self.assertEqual([int(level) for level in shown.group(1, 2, 3, 4)],
                         [cycle["tenPercentLevel"], cycle["ninetyPercentLevel"], cycle["tenPercentValue"],
                          cycle["ninetyPercentValue"]])
        self.assertEqual(float(shown.group(5)), round(cycle["dutyCycle"], 2))
        first = counts[:round(rate / 100)]
        self.assertEqual(int(shown.group(6)), round(100 * sum(value > 0 for value in first) / len(first)))

        # Past the stored data: the id alone, at the epoch, and no line about it.
        self.assertIn('A cursor outside the stored data is answered with the id alone and `"cursorTime"` 0',
                      readme_text("Measure"))
        outside = {**request, "id": request["id"] + 1000,
                   "cursorTime": {"unixTimeMilliseconds": 10 ** 9, "fractionalMilliseconds": 0.0}}
        await client.send(outside)
        answer = (await client.wait_for(measurement_of(outside["id"]))).doc["contents"]
        self.assertEqual({name: value for name, value in answer.items() if name != "meta"},
                         {"type": "Tervan::Graph::MeasurementData", "id": outside["id"],
                          "cursorTime": {"unixTimeMilliseconds": 0.0, "fractionalMilliseconds": 0.0}})
        await self.settle_output(client)
        self.assertEqual([line for line in self.host.lines() if "Measure" in line and not line.startswith(
            ("Remote Request, Type: " + MEASURE_REQUEST + ",", "Request of type " + MEASURE_REQUEST + " "))], [])


DISCARD = "Tervan::Graph::StoreActions::SetDiscardDataOlderThan"
SPILL = "Tervan::Graph::NodeActions::StartSerialization"


def routed_actions(blocks, action_type):
    """(node id, action) of every routed action of the type in the blocks' requests."""
    return [(routed["nodeId"], routed["action"]) for block in blocks if block["type"] == "request"
            for routed in block["contents"].get("actions", []) if routed.get("action", {}).get("type") == action_type]


class ReadmeRollingWindowTest(HostTestCase):
    """The README's rolling window, sent during a capture of its own: each store spills to a file that restores what
    it held, then drops what lies before the time given."""

    async def test_the_readme_rolling_window(self):
        capture = readme_exchange("Capturing")
        window = readme_exchange("Spill, discard and the rolling window", fence="json rolling-window")
        self.assertGreaterEqual(len(window), 3, "the documentation's rolling window is missing")
        start_id = next(block["contents"]["id"] for block in capture
                        if routed_actions([block], "Tervan::Graph::StartCapture"))
        started = next(index for index, block in enumerate(capture)
                       if block["type"] == "response" and block["contents"].get("requestId") == start_id)
        kept_from = max(milliseconds(action["discardOlderThan"]) for _, action in routed_actions(window, DISCARD))
        spills = routed_actions(window, SPILL)
        self.assertEqual(sorted(str(store) for store, _ in spills), ["11", "13", "21"])

        with tempfile.TemporaryDirectory() as folder:
            client = await self.connect()
            await client.init(2)
            await run_readme_exchange(self, client, capture[:started + 1], folder)
            # As the README says: two seconds into the capture, keep the last second.
            held = await client.wait_for(lambda doc: stores_hold(doc, 2, kept_from + 1000), timeout=60)
            before = nodes(held)["21"]["memoryBytes"]
            sent = len(client.messages)
            await run_readme_exchange(self, client, window, folder)
            # The analog store's memory drops by the second it let go, more than it takes meanwhile.
            await client.wait_for(lambda doc: any(message.doc is doc for message in client.messages[sent:]) and
                                  is_state_of(2)(doc) and nodes_of_doc(doc)["21"]["memoryBytes"] < before, timeout=30)
            # The next block each store takes shows where it now begins: at the start of the block holding the time.
            for store, _ in spills:
                def begins_later(doc, store=str(store)):
                    if not is_state_of(2)(doc):
                        return False
                    begin = milliseconds(nodes_of_doc(doc)[store]["dataInterval"]["begin"])
                    return 0 < begin <= kept_from
                await client.wait_for(begins_later, timeout=30)
            await client.actions(2, [route(1, {"type": "Tervan::Graph::StopCapture"})])

            # Each spill holds its store from sample 0 up to the spill, and restores into an empty store.
            kinds = {11: "DigitalStore", 13: "DigitalStore", 21: "AnalogStore"}
            await client.init(3)
            await client.actions(3, [add_node(store, kinds[store]) for store, _ in spills])
            await client.actions(3, [route(store, {
                "type": "Tervan::Graph::NodeActions::StartDeserialization", "path": in_folder(action["path"], folder)})
                for store, action in spills])

            def restored(doc):
                if not is_state_of(3)(doc):
                    return False
                intervals = [node.get("dataInterval") for node in nodes_of_doc(doc).values()]
                return all(interval and milliseconds(interval["begin"]) == 0 and
                           milliseconds(interval["end"]) >= kept_from + 1000 for interval in intervals)
            await client.wait_for(restored, timeout=30)
        await self.settle_output(client)
        self.assertEqual(self.host.lines(ERROR_LINE), [])


EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "capture_to_files.py")
# The example client's progress line, with the time its stores hold.
EXAMPLE_PROGRESS = re.compile(r"^  [0-9.]+ s of [0-9.]+ s, ([0-9.]+) s stored$")


async def start_example_until_stored(test, port, seconds, *arguments):
    """Starts the example client on `port` for a capture of `seconds` from the Vantix 8, with `arguments` added; returns
    it, its folder and its output so far, once it reports stored data. The test's clean-up ends it."""
    folder = tempfile.mkdtemp(prefix="velocore-example-")
    test.addCleanup(shutil.rmtree, folder, True)
    client = await asyncio.create_subprocess_exec(
        sys.executable, EXAMPLE, "--port", str(port), "--device", "1000003", "--seconds", str(seconds), *arguments,
        "--output", folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    async def end():
        if client.returncode is None:
            client.kill()
            await client.wait()
    test.addAsyncCleanup(end)
    printed = []
    while not any(float(match.group(1)) > 0.0 for match in map(EXAMPLE_PROGRESS.match, printed[-1:]) if match):
        line = await asyncio.wait_for(client.stdout.readline(), 60)
        test.assertTrue(line, "the client ended before anything was stored: " + "".join(printed))
        printed.append(line.decode().rstrip("\n"))
    return client, folder, printed


class ExampleClientTest(HostTestCase):

    async def run_example(self, *arguments, port=None):
        return await asyncio.to_thread(
            subprocess.run, [sys.executable, EXAMPLE, "--port", str(port or self.host.port), *arguments],
            capture_output=True, text=True, timeout=120)

    def assertFailedWithOneLine(self, result, text):
        """Exit status 1 and one line on standard error that contains `text`."""
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn(text, result.stderr)

    async def test_the_example_client_captures_each_channel_to_a_file(self):
        with tempfile.TemporaryDirectory() as folder:
            result = await self.run_example("--device", "1000003", "--seconds", "0.3", "--digital", "0,2",
                                            "--analog", "0", "--output", folder)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertRegex(result.stdout, r"\n  [0-9.]+ s of 0.3 s, [0-9.]+ s stored\n")
            written = dict(re.findall(r"^\S+/([a-z]+-\d\.[a-z0-9]+): (\d+) samples at ", result.stdout, re.M))
            self.assertEqual(sorted(written), ["analog-0.f32", "digital-0.u64", "digital-2.u64"], result.stdout)
            for name, count in written.items():
                with open(os.path.join(folder, name), "rb") as exported:
                    data = exported.read()
                if name.endswith(".f32"):
                    self.assertEqual(len(data), 4 * int(count))
                else:
                    transitions = [number for (number,) in struct.iter_unpack("<Q", data)]
                    self.assertEqual(transitions, sorted(set(transitions)))
                    self.assertLess(transitions[-1], int(count))

    async def test_the_first_capture_of_the_readme_takes_the_instrument_rate_and_files_it_names(self):
        (block,) = readme_blocks(["A first capture"], "sh first-capture")
        command = shlex.split(block.replace("\\\n", " "))
        text = readme_text("A first capture")
        quoted = re.search(r"as its first lines say \(`([^`]*)`\)", text)
        self.assertIsNotNone(quoted, "the README does not quote the line that names the instrument and the rate")
        named = re.findall(r"`([a-z]+-\d+\.(?:u64|f32))`", text)
        self.assertEqual(sorted(named), ["analog-0.f32", "digital-0.u64", "digital-2.u64"], text)
        with tempfile.TemporaryDirectory() as folder:
            arguments = command[2:]
            arguments[arguments.index("--port") + 1] = str(self.host.port)
            arguments[arguments.index("--output") + 1] = folder
            result = await asyncio.to_thread(subprocess.run, [sys.executable, EXAMPLE, *arguments],
                                             capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(quoted.group(1) + "\n", result.stdout)
            self.assertEqual(sorted(os.listdir(folder)), sorted(named))
            for name in named:
                self.assertRegex(result.stdout, r"(?m)^%s: \d+ samples at " % re.escape(os.path.join(folder, name)))

    async def test_channels_the_instrument_lacks_are_refused_before_the_capture(self):
        cases = [
            ("1000003", ["--digital", "9"], "the Vantix 8 (1000003) has no digital channel 9;"),
            ("1000004", ["--digital", "", "--analog", "3,8"], "the Vantix Pro 8 (1000004) has no analog channel 8;"),
            ("1000003", ["--digital", "1,8", "--analog", "9"], "has no digital channel 8 and no analog channel 9;"),
        ]
        for device, channels, refusal in cases:
            with self.subTest(device=device, channels=channels), tempfile.TemporaryDirectory() as folder:
                result = await self.run_example("--device", device, *channels, "--output", folder)
                self.assertFailedWithOneLine(result, refusal)
                self.assertNotIn("capturing", result.stdout)
                self.assertEqual(os.listdir(folder), [])

    async def test_a_server_that_goes_away_mid_capture_ends_the_client_at_once_with_one_line(self):
        host = await asyncio.to_thread(HostProcess.start)
        try:
            with tempfile.TemporaryDirectory() as folder:
                client = await asyncio.create_subprocess_exec(
                    sys.executable, EXAMPLE, "--port", str(host.port), "--device", "1000003", "--seconds", "60",
                    "--output", folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    printed = []
                    while not printed or not printed[-1].endswith(" s stored"):
                        line = await asyncio.wait_for(client.stdout.readline(), 60)
                        self.assertTrue(line, "the client ended before the capture ran: " + "".join(printed))
                        printed.append(line.decode().rstrip("\n"))
                    self.assertEqual(await asyncio.to_thread(host.stop, signal.SIGKILL), -signal.SIGKILL)
                    gone = time.monotonic()
                    rest, errors = await asyncio.wait_for(client.communicate(), 30)
                    ended = time.monotonic()
                finally:
                    if client.returncode is None:
                        client.kill()
                        await client.wait()
                self.assertEqual(client.returncode, 1, rest.decode() + errors.decode())
                self.assertEqual(errors.decode(), "the server closed the connection during the capture\n")
                self.assertLess(ended - gone, 2.0)
                self.assertEqual(os.listdir(folder), [])
        finally:
            await asyncio.to_thread(host.stop, signal.SIGKILL)

    async def test_a_capture_larger_than_the_available_memory_is_refused_before_it_starts(self):
        with tempfile.TemporaryDirectory() as folder:
            # The Vantix Pro 16's 16 analog channels for a year.
            result = await self.run_example("--device", "1000001", "--digital", "", "--analog",
                                            ",".join(map(str, range(16))), "--seconds", str(365 * 86400),
                                            "--output", folder)
            self.assertFailedWithOneLine(result, "available (MemAvailable)")
            self.assertRegex(result.stderr, r"^a capture of 3\.1536e\+07 s is expected to take [0-9.]+ [GM]B of the "
                                            r"server's memory \([0-9.]+ MB per second\) and the machine has [0-9.]+ "
                                            r"[GM]B available \(MemAvailable\)")
            self.assertNotIn("capturing", result.stdout)
            self.assertEqual(os.listdir(folder), [])

    async def test_a_rolling_window_keeps_only_the_last_seconds(self):
        window = 0.5
        with tempfile.TemporaryDirectory() as folder:
            result = await self.run_example("--device", "1000003", "--seconds", "3", "--window", str(window),
                                            "--digital", "", "--analog", "0", "--output", folder)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            saved = re.search(r"^\S+/analog-0\.f32: (\d+) samples at (\S+) Hz from ([0-9.]+) s$", result.stdout, re.M)
            self.assertIsNotNone(saved, result.stdout)
            count, rate, begin = int(saved.group(1)), float(saved.group(2)), float(saved.group(3))
            # The store dropped what lay before the window as the capture ran, twice a second, and kept the rest.
            self.assertGreater(begin, 0.0)
            self.assertGreaterEqual(count, 0.9 * window * rate)
            self.assertLessEqual(count, (window + 1.5) * rate)
            self.assertEqual(os.path.getsize(os.path.join(folder, "analog-0.f32")), 4 * count)
        await self.settle_output(await self.connect())
        self.assertEqual(self.host.lines(ERROR_LINE), [])


class ExampleArgumentsTest(unittest.TestCase):
    """The example client checks its arguments before it connects: a wrong one ends it with argparse's usage line and
    exit status 2, with no server listening too."""

    def test_a_wrong_argument_ends_the_client_with_status_2_before_it_connects(self):
        cases = [
            ["--digital", "x"],
            ["--digital", "0,,2;"],
            ["--digital=-1"],
            ["--analog", "0,a"],
            ["--digital", "", "--analog", ""],
            ["--seconds", "0"],
            ["--seconds", "nan"],
            ["--window", "inf"],
            ["--digital-rate", "-5"],
            ["--multiplier", "nan"],
            ["--session", str(2**31)],
            ["--port", "65536"],
        ]
        # A port bound and not listening: a connection to it is refused.
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
            for arguments in cases:
                with self.subTest(arguments=arguments):
                    result = subprocess.run([sys.executable, EXAMPLE, "--port", str(port), *arguments],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertTrue(result.stderr.startswith("usage: capture_to_files.py "), result.stderr)
                    self.assertRegex(result.stderr.splitlines()[-1], r"^capture_to_files\.py: error: ")
                    self.assertNotIn("cannot reach the server", result.stderr)
                    self.assertEqual(result.stdout, "")


class HostProgramTest(unittest.TestCase):

    def exported_symbols(self):
        result = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True)
        symbols = {}
        for line in result.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3:
                symbols[fields[2]] = fields[1]
        return symbols

    def test_the_library_exports_only_the_entry_points_the_server_class_and_the_usb_layer(self):
        symbols = self.exported_symbols()
        self.assertEqual(symbols.get("CreateGraphServer"), "T")
        self.assertEqual(symbols.get("DestroyGraphServer"), "T")
        self.assertEqual(symbols.get("InstallDiagnosticCrashHandlers"), "T")
        # Beyond the entry points only the server class's own members are functions of the library's interface: a
        # host may also construct the server itself.
        self.assertEqual(symbols.get("_ZN6Tervan11GraphServerC1Ei"), "T")
        self.assertEqual(symbols.get("_ZN6Tervan11GraphServerD1Ev"), "T")
        self.assertEqual(symbols.get("_ZNK6Tervan11GraphServer10ServerPortEv"), "T")
        server_members = ("_ZN6Tervan11GraphServer", "_ZNK6Tervan11GraphServer")
        functions = [name for name, kind in symbols.items() if kind in "TtWi"]
        others = [name for name in functions
                  if name not in ("CreateGraphServer", "DestroyGraphServer", "InstallDiagnosticCrashHandlers", "_init",
                                  "_fini")
                  and name not in USB_FUNCTIONS and not name.startswith(server_members)]
        self.assertEqual(others, [], "exported functions beyond the entry points")
        leaked = [name for name in symbols if "Tervan" in name and "GraphServer" not in name]
        self.assertEqual(leaked, [], "internal classes exported")

    def test_the_usb_layer_exports_exactly_its_functions_and_variables_unmangled(self):
        symbols = self.exported_symbols()
        usb = {name: kind for name, kind in symbols.items() if name.startswith("usb_")}
        self.assertEqual({name for name, kind in usb.items() if kind == "T"}, USB_FUNCTIONS)
        self.assertEqual({name for name, kind in usb.items() if kind in "BD"}, USB_VARIABLES)
        self.assertEqual(set(usb), USB_FUNCTIONS | USB_VARIABLES)
        internals = [name for name in symbols if "UsbDevfs" in name or "UrbCompletions" in name]
        self.assertEqual(internals, [], "internal USB classes exported")

    def start_on_a_free_port(self, **popen):
        """The host program serving on a port it was given, once it accepts connections there; its standard output
        and error as `popen` says. A host whose server was slow to start (or found the port taken meanwhile) is
        started again on another port: standard error that would go nowhere goes to a file, to tell that end."""
        for attempt in range(1, START_ATTEMPTS + 1):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            errors = popen.get("stderr")
            if errors in (None, subprocess.DEVNULL):
                errors = tempfile.TemporaryFile()
                self.addCleanup(errors.close)
            process = subprocess.Popen([HOST_PROGRAM, "--library", LIBRARY, "--port", str(port)],
                                       stdin=subprocess.DEVNULL, **{**popen, "stderr": errors})
            self.addCleanup(lambda process=process: process.poll() is None and (process.kill(), process.wait()))
            deadline = time.monotonic() + START_TIMEOUT
            while process.poll() is None:
                # Another program may have taken the port meanwhile (another test's host given port 0, say), whose
                # server answers until this host ends for want of it.
                with contextlib.suppress(OSError):
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    if listens_on(process.pid, port):
                        return process, port
                self.assertLess(time.monotonic(), deadline, "the host serves nothing on port %d" % port)
                time.sleep(0.05)
            if errors is subprocess.PIPE:
                text = process.stderr.read()
            else:
                errors.seek(0)
                text = errors.read()
            if attempt < START_ATTEMPTS and ended_slow_to_start(process.returncode, text.decode(errors="replace")):
                print("\nthe host's server was slow to start; starting another host", file=sys.stderr)
                continue
            self.fail("the host ended before it served: %r" % text)

    def test_a_host_whose_output_is_full_from_the_start_ends_at_sigterm(self):
        output, full = os.pipe()
        self.addCleanup(os.close, output)
        os.set_blocking(full, False)
        try:
            while True:
                os.write(full, b"x" * 4096)
        except BlockingIOError:
            pass
        # The host's writes to the pipe block, as they do for a parent that never reads its output.
        os.set_blocking(full, True)
        end_file = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "end done")
        environment = recording_end(end_file) if END_RECORDER else None
        try:
            process, _ = self.start_on_a_free_port(stdout=full, stderr=subprocess.DEVNULL, env=environment)
        finally:
            os.close(full)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("still running 30 s after SIGTERM")
        ended = time.monotonic()
        self.assertEqual(code, 0)
        # The end gives the output that takes nothing a few seconds at most.
        done = (read_end_done(end_file) if END_RECORDER else None) or ended
        self.assertLess(done - started, END_BOUND + STOPPED_WITHIN)

    def test_a_host_started_with_a_standard_descriptor_closed_writes_no_line_into_another_descriptor(self):
        for closed in (0, 1, 2):
            with self.subTest(closed=closed):
                # The host's standard error, unless it is the one closed.
                errors = subprocess.PIPE if closed != 2 else subprocess.DEVNULL
                process, port = self.start_on_a_free_port(stdout=subprocess.DEVNULL, stderr=errors,
                                                          preexec_fn=lambda: os.close(closed))
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (process.pid, closed)), "/dev/null")

                async def lines_then_a_reply():
                    client = await Client.connect("ws://127.0.0.1:%d/tervan" % port)
                    try:
                        # Each prints lines, which a descriptor of the server's own (its event loop's) would take for
                        # its own.
                        for _ in range(200):
                            await client.send_actions(1, REFUSED_ACTIONS)
                        await client.init(1)
                        await client.actions(1, [add_node(1, DISAGGREGATOR)])
                    finally:
                        await client.discard()
                asyncio.run(lines_then_a_reply())
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(STOP_TIMEOUT), 0,
                                 process.stderr.read().decode(errors="replace") if process.stderr else "")

    def test_a_port_that_is_taken_or_invalid_ends_the_program_with_an_error(self):
        serving = HostProcess.start()
        try:
            taken = HostProcess("--port", str(serving.port))
            self.assertEqual(taken.wait(), 1, taken.describe())
            self.assertIn("web socket server failed to start after 1 second.", taken.stderr())
        finally:
            self.assertEqual(serving.stop(), 0, serving.describe())
        for arguments in (["--port", "65536"], ["--port", "-1"], ["--port", "80x"], ["--port"], ["--bogus"]):
            with self.subTest(arguments=arguments):
                invalid = HostProcess(*arguments)
                self.assertEqual(invalid.wait(), 2, invalid.describe())
        missing = HostProcess("--library", "/nonexistent/libvelocore.so")
        self.assertEqual(missing.wait(), 1, missing.describe())


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the host program and the library")
    unittest.main()
