#!/usr/bin/env python3
"""End-to-end test of the host's crash handlers: the diagnostic lines still queued when the host dies by a fatal
signal reach its output, and it still dies by that signal; and of the host's end behind an output that takes nothing.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built program and library,
VELOCORE_OVERFLOWING_LIBRARY a stand-in for the library whose server start uses up the stack of the host's main thread,
and VELOCORE_FAULTING_LIBRARY one whose server start queues numbered lines and then faults (or, asked to, leaves a
thread of its own stuck in a printf to an output that takes nothing).
"""

import asyncio
import os
import re
import resource
import signal
import sys
import unittest

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess, server_meta

# The sanitizers' own handlers of fatal signals would end a sanitized host with an exit code of their own.
SANITIZER_HANDLERS_OFF = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"
# Requests sent back to back before the last one.
MARKERS = 20
OVERFLOWING_LIBRARY = os.environ.get("VELOCORE_OVERFLOWING_LIBRARY", "")
# A stand-in for the library whose server start queues numbered lines and then faults.
FAULTING_LIBRARY = os.environ.get("VELOCORE_FAULTING_LIBRARY", "")
NOTE = re.compile(r"diagnostic output fell behind: (\d+) lines dropped")
# The host's stack, small so that the stand-in uses it up at once.
SMALL_STACK = 256 * 1024
# What the stand-in writes to standard error once a thread of its own is stuck in a printf, and how long that may take
# in a sanitized build on a busy machine.
STUCK_IN_A_PRINTF = "a thread of the stand-in is stuck in a printf"
STUCK_TIMEOUT = 60


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class CrashOutputTest(unittest.IsolatedAsyncioTestCase):

    @classmethod
    def setUpClass(cls):
        cls._saved = {name: os.environ.get(name) for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
        for name, value in cls._saved.items():
            os.environ[name] = (value + ":" if value else "") + SANITIZER_HANDLERS_OFF

    @classmethod
    def tearDownClass(cls):
        for name, value in cls._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    async def test_the_last_request_line_reaches_the_output_when_the_host_dies_by_a_signal(self):
        for number in (signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=number.name):
                host = await asyncio.to_thread(HostProcess.start, preexec_fn=no_core_file)
                client = None
                try:
                    client = await Client.connect(host.url)
                    # The first request's line sets the writer thread pausing after it; the lines of those that follow
                    # at once, down to the last one, answered, still wait in the queue when the signal comes.
                    marker = "crash-marker-%s" % number.name
                    for _ in range(MARKERS):
                        await client.request({"type": marker, "meta": server_meta()})
                    session = -int(number)
                    await client.reply(await client.send_delete(session))
                    os.kill(host.pid, number)
                    code = await asyncio.to_thread(host.wait)
                finally:
                    if client is not None:
                        await client.discard()
                    if host.returncode is None:
                        await asyncio.to_thread(host.stop, signal.SIGKILL)
                self.assertEqual(code, -number, host.describe())
                self.assertEqual(len(host.lines("Remote Request, Type: %s, " % marker)), MARKERS, host.describe())
                self.assertEqual(host.lines("Remote Request, Type: ")[-1],
                                 "Remote Request, Type: Tervan::Graph::DeleteGraphData, destination: 1, "
                                 "session id: %d" % session, host.describe())

    async def test_the_queued_lines_reach_the_output_when_the_main_thread_uses_up_its_stack(self):
        def small_stack():
            no_core_file()
            resource.setrlimit(resource.RLIMIT_STACK, (SMALL_STACK, SMALL_STACK))
        # The stand-in's server start queues its last line and overflows the stack: the handler runs on the main
        # thread's alternate signal stack, or not at all.
        host = HostProcess("--library", OVERFLOWING_LIBRARY, preexec_fn=small_stack)
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, -signal.SIGSEGV, host.describe())
        self.assertEqual(host.lines(), ["before the overflow", "the line that explains the overflow"], host.describe())

    async def test_the_note_and_the_line_that_explains_a_fault_reach_a_pipe_read_at_4_kb_per_second(self):
        # 3,000 lines of about 110 bytes queued: a pipe read at 4 KB/s, which frees a page a second at most, takes a
        # few pages of them within the crash's bound. The pace holds from the host's first line on: set after the
        # start, it could come only once a busy machine had let the whole output be read.
        queued = 3000
        os.environ["VELOCORE_QUEUED_LINES"] = str(queued)
        try:
            host = HostProcess("--library", FAULTING_LIBRARY, preexec_fn=no_core_file, read_pace=4e3)
        finally:
            del os.environ["VELOCORE_QUEUED_LINES"]
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, -signal.SIGSEGV, host.describe())
        lines = host.lines()
        numbered = [line for line in lines if line.startswith("numbered ")]
        notes = [NOTE.fullmatch(line) for line in lines if line.startswith("diagnostic output fell behind: ")]
        self.assertTrue(notes, host.describe())
        self.assertTrue(all(notes), host.describe())
        # Every line read whole, or counted by a note: the one of the older lines cut, and a second one of the newest
        # lines the pipe did not take before the last, when it frees no page in time for them.
        self.assertEqual(len(numbered) + sum(int(note.group(1)) for note in notes), queued, host.describe())
        for line in numbered:
            self.assertRegex(line, r"^numbered \d+ \.{100}$")
        self.assertEqual(lines[-1], "the line that explains the fault", host.describe())

    async def test_the_host_ends_with_lines_queued_behind_an_output_that_takes_nothing_and_a_printf_stuck_on_it(self):
        # The stand-in fills the host's output, which the test no longer reads, queues lines behind it and leaves a
        # thread stuck in a printf to it, holding stdout's lock: stopped, the host ends all the same, however the
        # runtime flushes standard output at its end.
        os.environ["VELOCORE_QUEUED_LINES"] = "2000"
        os.environ["VELOCORE_BLOCKED_PRINTF"] = "1"
        try:
            host = HostProcess("--library", FAULTING_LIBRARY, preexec_fn=no_core_file)
        finally:
            del os.environ["VELOCORE_QUEUED_LINES"]
            del os.environ["VELOCORE_BLOCKED_PRINTF"]
        host.pause_reading()
        # Once the thread is stuck: the host has blocked the signal by then, and takes it once its server has started.
        for _ in range(int(STUCK_TIMEOUT / 0.01)):
            if STUCK_IN_A_PRINTF in host.stderr():
                break
            await asyncio.sleep(0.01)
        self.assertIn(STUCK_IN_A_PRINTF, host.stderr(), host.describe())
        os.kill(host.pid, signal.SIGTERM)
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, 0, host.describe())


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY or not OVERFLOWING_LIBRARY or not FAULTING_LIBRARY:
        sys.exit("VELOCORE_HOST, VELOCORE_LIBRARY, VELOCORE_OVERFLOWING_LIBRARY and VELOCORE_FAULTING_LIBRARY must name "
                 "the host program, the library and its stand-ins")
    unittest.main()
