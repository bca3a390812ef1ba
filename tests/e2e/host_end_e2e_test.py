#!/usr/bin/env python3
"""End-to-end tests of the host's end while its server thread is held in a plug-in's call that never returns: the
analyzer's constructor (through CreateAnalyzer), ApplyInterfaceValues or SetupResults, made stuck in the test plug-in
"Stuck Calls" by STUCK_CALLS_SERVER_CALL.

ServerThreadHeldTest: for each of the three calls, SIGTERM ends the host with exit status 3 once it has waited its 10 s
for the server, within that bound and the log's end, its end handlers run (the recorder's own record shows it); the
server's one line names the request and the plug-in call it is in, the host's own line says it ends without its server,
and until the host ends its port takes connections but answers none.

Run by CTest with VELOCORE_HOST, VELOCORE_LIBRARY and ANALYZER_PLUGIN (the Edge Counter test plug-in, beside which the
others are built), and VELOCORE_END_RECORDER.
"""

import asyncio
import contextlib
import os
import signal
import socket
import time
import unittest

from plugin_calls_e2e_test import ACTIONS, ANALYZER, GRAPH_ACTIONS, PLUGIN_DIRECTORY, ZERO_TIME
from velocore_client import (END_BOUND, REPLY_TIMEOUT, STOPPED_WITHIN, Client, HostProcess, add_node, release_file,
                             route, wait_with_progress)

# The held call waits until this file exists, and adds its name as a line to ENTERED_FILE as it begins; the hosts
# inherit the variable, and STUCK_CALLS_SERVER_CALL while a test sets it.
RELEASE_FILE = release_file("stuck-server-", "STUCK_CALLS_RELEASE_FILE")
ENTERED_FILE = RELEASE_FILE + ".entered"
PLUGIN = os.path.join(PLUGIN_DIRECTORY, "libStuckCalls.so")

# How long the host waits for its server after a stop signal, and its exit status when the server did not stop.
SERVER_STOP_BOUND = 10.0
SERVER_DID_NOT_STOP = 3
# How long the server's own stop waits before it says what holds it.
STOP_REPORTED_AFTER = 5
ANALYZER_ID = 3

HOST_LINE = "velocore_host: the graph server did not stop within 10 s of the stop signal; ending without it"


def held_line(session, call):
    return ('The server did not stop within %d s: its thread is still in the request of type '
            'Tervan::Graph::GraphActionData for session %d, action 1 of 1 (RouteAction), in the plug-in call %s of '
            'analyzer "Stuck Calls" in session %d node %d; the stop goes on waiting for it' % (
                STOP_REPORTED_AFTER, session, call, session, ANALYZER_ID))


def entered():
    with contextlib.suppress(FileNotFoundError), open(ENTERED_FILE) as calls:
        return calls.read().split()
    return []


def answers_a_handshake(port):
    """Whether the host at `port` answers a WebSocket handshake within a second; None when nothing listens there."""
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT)
    except ConnectionRefusedError:
        return None
    with connection:
        connection.sendall(b"GET /tervan HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        connection.settimeout(1.0)
        try:
            return len(connection.recv(1024)) > 0
        except socket.timeout:
            return False


class ServerThreadHeldTest(unittest.IsolatedAsyncioTestCase):

    async def asyncTearDown(self):
        # The held calls of hosts that have ended go with them.
        open(RELEASE_FILE, "w").close()

    async def start_host(self, call):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(RELEASE_FILE)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(ENTERED_FILE)
        os.environ["STUCK_CALLS_SERVER_CALL"] = call
        try:
            host = await asyncio.to_thread(HostProcess.start, record_end=True)
        finally:
            del os.environ["STUCK_CALLS_SERVER_CALL"]
        self.addCleanup(lambda: host.stop(signal.SIGKILL) if host.returncode is None else None)
        return host

    async def hold_the_server_thread(self, host, session, call):
        """Sends the request that makes `call`, after the requests it needs; returns once the call has begun."""
        client = await Client.connect(host.url)
        self.addAsyncCleanup(client.discard)
        await client.init(session)
        load = route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": PLUGIN})
        select = route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "Stuck Calls"}})
        settings = route(ANALYZER_ID, {"type": ACTIONS + "SetAnalyzerSettings", "newSettings": [
            {"type": "NumberList", "value": 0}, {"type": "Integer", "value": 0}, {"type": "Bool", "value": False},
            {"type": "Integer", "value": 0}, {"type": "Integer", "value": 10}, {"type": "Integer", "value": 0}]})
        start = route(ANALYZER_ID, {"type": ACTIONS + "StartAnalysis", "startingTime": ZERO_TIME})
        before, held = {
            "CreateAnalyzer": ([load], select),
            "ApplyInterfaceValues": ([load, select], settings),
            "SetupResults": ([load, select, settings, {"type": GRAPH_ACTIONS + "Start"}], start),
        }[call]
        await client.actions(session, [add_node(ANALYZER_ID, ANALYZER)])
        await client.actions(session, before)
        await client.send_actions(session, [held])
        # The host's lines and the calls entered so far show the way there.
        await wait_with_progress(lambda: entered() == [call], lambda: (len(host.lines()), entered()),
                                 lambda: "the plug-in entered %s, not %s\n%s" % (entered(), call, host.describe()))

    async def test_sigterm_ends_the_host_whose_server_thread_is_held_in_a_plugin_call(self):
        for session, call in enumerate(["CreateAnalyzer", "ApplyInterfaceValues", "SetupResults"], 601):
            with self.subTest(call=call):
                host = await self.start_host(call)
                await self.hold_the_server_thread(host, session, call)
                started = time.monotonic()
                os.kill(host.pid, signal.SIGTERM)
                # The server's stop waits on the held thread, which alone would close the listening socket: it takes
                # connections into its backlog and answers none until the process ends.
                self.assertIs(await asyncio.to_thread(answers_a_handshake, host.port), False, host.describe())
                code = await asyncio.to_thread(host.wait)
                ended = host.end_done() - started
                self.assertEqual(code, SERVER_DID_NOT_STOP, host.describe())
                # Its end handlers ran (the log's end among them): the recorder's, registered first, ran last.
                self.assertTrue(host.end_recorded(), "no end handler ran\n" + host.describe())
                self.assertGreaterEqual(ended, SERVER_STOP_BOUND, host.describe())
                self.assertLess(ended, SERVER_STOP_BOUND + END_BOUND + STOPPED_WITHIN, host.describe())
                self.assertEqual(host.lines("The server did not stop"), [held_line(session, call)], host.describe())
                self.assertIn(HOST_LINE, host.stderr().split("\n"), host.describe())
                self.assertIsNone(await asyncio.to_thread(answers_a_handshake, host.port), "the port is still taken")


if __name__ == "__main__":
    unittest.main()
