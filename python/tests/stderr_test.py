"""A Python plug-in's descriptor 2: JSON lines pass unchanged, gRPC's own diagnostics and any
other plain text become records, a refused TLS handshake becomes its warn record."""
import datetime
import os
import time
import unittest

import qova
from qova import _stderr

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugins", "probe.py")
NOW = datetime.datetime(2021, 11, 5, 14, 3, 7, 123456,
                        tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
AT = '"@timestamp":"2021-11-05T14:03:07.123456+08:00"'
TSI = "E0101 02:55:33.322537835   23621 ssl_transport_security.cc:1501]       "
HINT = "under TLS 1.2 the client certificate must be on P-256; other curves need TLS 1.3"


class ConvertTest(unittest.TestCase):
    def test_lines(self):
        cases = [
            # JSON objects pass unchanged, whatever their members and spacing.
            (b'{"@level":"debug","@message":"m","@timestamp":"x"}',
             '{"@level":"debug","@message":"m","@timestamp":"x"}'),
            (b'{ "b": 1, "a": [] }', '{ "b": 1, "a": [] }'),
            # gRPC's diagnostics: the level from the severity letter, the source position.
            (b"E0101 02:55:33.322537835   23621 chttp2_server.cc:1095]       Failed to accept",
             '{"@level":"error","@message":"Failed to accept",' + AT +
             ',"file":"chttp2_server.cc","library":"grpc","line":1095}'),
            (b"I1231 23:59:59.000000001 7 ev_epoll1_linux.cc:122] grpc epoll fd: 5",
             '{"@level":"info","@message":"grpc epoll fd: 5",' + AT +
             ',"file":"ev_epoll1_linux.cc","library":"grpc","line":122}'),
            (b"D0101 00:00:00.000000000 1 a.cc:1] x <y>\r",
             '{"@level":"debug","@message":"x \\u003cy\\u003e",' + AT +
             ',"file":"a.cc","library":"grpc","line":1}'),
            # A refused handshake: OpenSSL's reason, and the hint for the TLS 1.2 curve.
            (TSI.encode() + b"Handshake failed with fatal error SSL_ERROR_SSL: "
             b"error:0A000086:SSL routines::certificate verify failed.",
             '{"@level":"warn","@message":"tls handshake refused",' + AT +
             ',"error":"certificate verify failed"}'),
            (TSI.encode() + b"Handshake failed with fatal error SSL_ERROR_SSL: "
             b"error:0A00017A:SSL routines::wrong curve.",
             '{"@level":"warn","@message":"tls handshake refused",' + AT +
             ',"error":"wrong curve","hint":"' + HINT + '"}'),
            (TSI.encode() + b"Handshake failed with fatal error SSL_ERROR_SYSCALL: Connection reset",
             '{"@level":"warn","@message":"tls handshake refused",' + AT +
             ',"error":"SSL_ERROR_SYSCALL: Connection reset"}'),
            # The same text from another source file is an ordinary diagnostic.
            (b"E0101 02:55:33.3 1 server.cc:9] Handshake failed with fatal error SSL_ERROR_SSL: "
             b"error:0A000086:SSL routines::x.",
             '{"@level":"error","@message":"Handshake failed with fatal error SSL_ERROR_SSL: '
             'error:0A000086:SSL routines::x.",' + AT +
             ',"file":"server.cc","library":"grpc","line":9}'),
            # Anything else is an info record of the line's text.
            (b"plain text", '{"@level":"info","@message":"plain text",' + AT + '}'),
            (b"", '{"@level":"info","@message":"",' + AT + '}'),
            (b"[1]", '{"@level":"info","@message":"[1]",' + AT + '}'),
            (b'{"a":', '{"@level":"info","@message":"{\\"a\\":",' + AT + '}'),
            (b"bad \xff byte", '{"@level":"info","@message":"bad \ufffd byte",' + AT + '}'),
            (b"Traceback (most recent call last):",
             '{"@level":"info","@message":"Traceback (most recent call last):",' + AT + '}'),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(_stderr.convert(line, NOW), (want + "\n").encode())

    def test_refusal_reasons(self):
        tsi = "./src/core/tsi/ssl_transport_security.cc"
        cases = [
            (tsi, "Handshake failed with fatal error SSL_ERROR_SSL: error:0A0000C7:SSL routines::"
                  "peer did not return a certificate.", "peer did not return a certificate"),
            (tsi, "Corruption detected.", None),
            ("server.cc", "Handshake failed with fatal error SSL_ERROR_SSL: error:1:x:y:z.", None),
        ]
        for file, message, want in cases:
            self.assertEqual(_stderr.tls_refusal_reason(file, message), want, message)


class RelayTest(unittest.TestCase):
    def test_descriptor_2_in_a_running_plugin(self):
        lines = []
        with qova.start(PROBE, on_stderr_line=lines.append) as p:
            p.exec("write2", '{"keep":"as is"}\nplain\n' + "x" * 70000 + "\n")
            p.exec("child2")
            p.exec("write2", "no line feed at the end")
            end = time.monotonic() + 5
            while not any("from-child" in l for l in lines) and time.monotonic() < end:
                time.sleep(0.02)
        self.assertTrue(all(l.startswith("{") and l.endswith("}") for l in lines), lines)
        self.assertIn('{"keep":"as is"}', lines)
        messages = [qova.host.json.loads(l).get("@message") for l in lines]
        for text in ("plain", "x" * 70000, "from-child", "no line feed at the end"):
            self.assertIn(text, messages)
        # The plain-text line that was written last still arrived before the exit.
        self.assertEqual(messages[-1], "no line feed at the end")


if __name__ == "__main__":
    unittest.main()
