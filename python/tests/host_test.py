"""The Python host: start failures, call errors and results by type tag, output relay,
shutdown, the message-size limit; the plug-in side's capture and errors through it."""
import os
import signal
import stat
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import qova
from qova import response

from support import USER_EXE, USER_PY, wait_gone

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugins", "probe.py")


def script(body):
    """An executable shell script standing in for a faulty plug-in."""
    fd, path = tempfile.mkstemp(prefix="qova-fake-", suffix=".sh")
    os.write(fd, ("#!/bin/sh\n" + textwrap.dedent(body)).encode())
    os.close(fd)
    os.chmod(path, stat.S_IRWXU)
    return path


class StartFailuresTest(unittest.TestCase):
    def test_texts(self):
        cases = [
            ("echo oops >&2; exit 3",
             "plugin exited before its handshake line (exit status 3); last standard error "
             "lines:\n  oops"),
            ("echo '1|1|unix|/tmp/x|grpc'; sleep 5",
             'malformed handshake line "1|1|unix|/tmp/x|grpc": want 6 fields, got 5'),
            ("echo '2|1|unix|/tmp/x|grpc|'; sleep 5",
             "incompatible core protocol version 2, host speaks version 1"),
            ("echo '1|3|unix|/tmp/x|grpc|'; sleep 5",
             "incompatible application protocol version 3, host accepts 1"),
            ("echo '1|1|tcp|x|grpc|'; sleep 5", 'unsupported network "tcp"'),
            ("echo '1|1|unix|/tmp/x|netrpc|'; sleep 5", 'unsupported protocol "netrpc"'),
            ("echo '1|1|unix|/tmp/x|grpc|QUJD'; sleep 5",
             "plugin sent a certificate, but mutual TLS was not requested"),
            ("sleep 5", "timeout waiting for the plugin's handshake line after 500 ms"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                path = script(body)
                try:
                    began = time.monotonic()
                    with self.assertRaises(qova.StartError) as e:
                        qova.start(path, start_timeout=0.5, kill_grace=0.5)
                    self.assertEqual(str(e.exception), text)
                    self.assertLess(time.monotonic() - began, 4)
                finally:
                    os.unlink(path)

    def test_cookie_refused(self):
        with self.assertRaisesRegex(qova.StartError, r"\(exit status 1\); last standard error "
                                    r"lines:\n  This binary is a plugin"):
            qova.start(USER_PY, env={"QOVA_MODEL_PLUGIN": "wrong"})


class CallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out, cls.err = [], []
        cls.p = qova.start(PROBE, on_stdout=cls.out.append, on_stderr=cls.err.append)

    @classmethod
    def tearDownClass(cls):
        cls.p.shutdown()

    def test_results_by_tag(self):
        p = self.p
        cases = [(("value", {"a": 1}), {"a": 1.0}), (("value", [1, "x"]), [1.0, "x"]),
                 (("value", "text"), "text"), (("value", 2.5), 2.5), (("value", True), True),
                 (("value", None), None), (("bytes",), b"\x00\x01"),
                 (("raw", "3.5", "int"), 4), (("raw", "0x10p0", "integer"), 16),
                 (("raw", "1e20", "int"), 9223372036854775807), (("raw", "Inf", "int"), 0),
                 (("raw", "NaN", "float"), None), (("raw", '"hi"', "string"), '"hi"'),
                 (("raw", "null", "map"), None), (("raw", "{}", "map"), {}),
                 (("raw", "[]", "slice"), []), (("raw", " [1] ", "interface"), [1.0]),
                 (("raw", "{}", "Map"), b"{}"), (("raw", "", ""), b"")]
        for args, want in cases:
            got = p.exec(*args)
            if want is None and args[-1] == "float":
                self.assertNotEqual(got, got)
            else:
                self.assertEqual(got, want, args)
        for data, tag in (("abc", "int"), ("42\n", "int"), ("1e400", "float")):
            with self.assertRaises(response.ConversionError):
                p.exec("raw", data, tag)
        with self.assertRaises(qova.JSONError):
            p.exec("raw", "[1]", "map")
        self.assertEqual(p.exec_raw("value", 1, "a"), (b'[1,"a"]', "array"))

    def test_model_error_and_deadline(self):
        with self.assertRaises(qova.ModelError) as e:
            self.p.exec("fail", "boom <b>")
        self.assertEqual(str(e.exception), "boom <b>")
        with self.assertRaises(qova.DeadlineExceeded) as e:
            self.p.exec("sleep", 2, timeout=0.2)
        self.assertEqual(str(e.exception),
                         "deadline exceeded: no reply within the call's time-out of 200 ms")
        self.assertEqual(self.p.exec("sleep", 0), {"slept": 0.0})  # still serving

    def test_concurrent_calls(self):
        # A slow call holds up neither other calls nor health.
        slow = threading.Thread(target=self.p.exec, args=("sleep", 1.0))
        slow.start()
        time.sleep(0.1)
        began = time.monotonic()
        self.assertEqual(self.p.health(), "SERVING")
        self.p.exec("x")
        self.assertLess(time.monotonic() - began, 0.5)
        slow.join()

    def test_captured_output(self):
        p = self.p
        p.exec("print", "hello\n")
        p.exec("write1", "x" * 3000)
        p.exec("eprint", "to stderr\n")
        p.exec("child")
        end = time.monotonic() + 5
        want_out = b"hello\n" + b"x" * 3000 + b"from-child\n"
        while (b"".join(self.out) != want_out or b"".join(self.err) != b"to stderr\n") and \
                time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(b"".join(self.out), want_out)
        self.assertEqual(b"".join(self.err), b"to stderr\n")
        self.assertTrue(all(1 <= len(c) <= 1024 for c in self.out))
        self.assertIn(1024, [len(c) for c in self.out])


class LifeTest(unittest.TestCase):
    def test_ended_plugin(self):
        cases = [(("exit", 3), "plugin exited: exit status 3"),
                 (("kill", signal.SIGSEGV), "plugin exited: killed by signal 11 (Segmentation "
                  "fault); likely cause: the plugin crashed (see its standard error)")]
        for args, text in cases:
            with self.subTest(args=args):
                p = qova.start(PROBE)
                with self.assertRaises(qova.Error):
                    p.exec(*args)
                p.wait(5)
                with self.assertRaises(qova.PluginExited) as e:
                    p.exec("x")
                self.assertEqual(str(e.exception), text)
                p.shutdown()
                self.assertTrue(wait_gone(p.address, 1))

    def test_shutdown_then_calls(self):
        for exe in (USER_EXE, USER_PY):
            p = qova.start(exe)
            began = time.monotonic()
            self.assertEqual(p.shutdown(), qova.host.ExitInfo(False, 0))
            self.assertLess(time.monotonic() - began, 3)
            self.assertFalse(os.path.exists(p.address))
            with self.assertRaises(qova.PluginExited) as e:
                p.exec("x")
            self.assertEqual(str(e.exception), "plugin was shut down by the host (exit status 0)")

    def test_shutdown_delivers_output_and_cuts_calls(self):
        out = []
        p = qova.start(PROBE, on_stdout=out.append)
        p.exec("print", "before shutdown\n")
        errors = []
        slow = threading.Thread(target=lambda: errors.append(
            self._error(p, "sleep", 3)))
        slow.start()
        time.sleep(0.2)
        self.assertEqual(p.shutdown(), qova.host.ExitInfo(False, 0))
        slow.join()
        self.assertEqual(b"".join(out), b"before shutdown\n")
        self.assertIsInstance(errors[0], qova.PluginExited)

    @staticmethod
    def _error(p, *args):
        try:
            p.exec(*args)
        except qova.Error as e:
            return e
        return None

    def test_message_size_limit(self):
        # The default 4 MiB limit names itself; -1 lifts it on both sides.
        with qova.start(PROBE) as p:
            with self.assertRaises(qova.CallError) as e:
                p.exec("big", 5000000)
            self.assertRegex(str(e.exception),
                             r"^reply larger than this host's message size limit of 4194304 "
                             r"bytes \(raise max_message_size\): (Received|Sent) message larger "
                             r"than max \(\d+ vs\. 4194304\)$")
        with qova.start(PROBE, max_message_size=-1) as p:
            self.assertEqual(len(p.exec("big", 5000000)), 5000000)
            self.assertEqual(p.exec_raw("value", "y" * 5000000)[1], "string")
        with qova.start(PROBE, max_message_size=1000) as p:
            with self.assertRaisesRegex(qova.CallError, "^request larger than this host's"):
                p.exec("value", "z" * 2000)

    def test_start_from_a_short_lived_thread(self):
        box = []
        t = threading.Thread(target=lambda: box.append(qova.start(USER_PY)))
        t.start()
        t.join()
        time.sleep(0.5)
        with box[0] as p:
            self.assertEqual(p.exec("x"), {"args": None, "name": "x"})


if __name__ == "__main__":
    unittest.main()
