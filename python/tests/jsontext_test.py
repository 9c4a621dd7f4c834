"""The Python JSON text against the C++ codec: one corpus of payloads decoded and written
again by both (the C++ side through the `user` echo), compared byte for byte; and the host's
writing of Python values."""
import math
import random
import unittest

import qova
from qova import jsontext
from qova._proto import model_pb2

from support import Raw, unary
import grpc


def corpus():
    """Payloads that reach every rule: escapes, invalid UTF-8, numbers, keys, errors."""
    out = [b"null", b"[]", b" [ ] ", b"[[],{}]", b'["", "a\\"b", "\\\\", "\\/"]',
           b'["\\b\\f\\n\\r\\t\\u0000\\u001f\\u007f\\u0080"]', b'["<>&", "\xe2\x80\xa8\xe2\x80\xa9"]',
           b'["\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"]', b'["\xed\xa0\x80", "\xf4\x90\x80\x80"]',
           b'["\xe2\x82", "\xc3", "\x80", "\xf0\x9f\x98"]', b'["\\uDBFF\\uDFFF", "\\udc00\\ud800"]',
           b'["\\ud800\\u0041", "\\ud800x"]', b'[{"\xff":1, "\\u00e9":2, "e":3, "E":4, "":5}]',
           b'[{"a":{"b":[1,{"c":null}]}, "a":false}]', b"[true,false,null]",
           b"[0,-0,1,-1,0.5,1e0,1E+2,1e-2,123456789012345678901234567890]",
           b"[1e21,1e-7,1e-6,999999999999999999999,0.1,0.2,0.30000000000000004]",
           b"[4.9e-324,2.2250738585072014e-308,1.7976931348623157e308,1e-400,-1e-400]",
           b"[1e309]", b"[-1e309]", b"[01]", b"[1.]", b"[.1]", b"[+1]", b"[-]", b"[1e+]",
           b"[0x10]", b"[Infinity]", b"[NaN]", b"[tRue]", b"[nulL]", b"[\"\\x\"]",
           b'["\t"]', b"[1,]", b"[,1]", b'{"a":1}', b'"s"', b"1", b"false", b"", b"\t\n\r ",
           b"[1]\x00", b"[1]\x0c", b"\x0c[1]", b"[\"a\"", b"[", b"[{", b'[{"a"', b'[{"a":',
           b"[1e400, x]", b"[1e400, 1e500]", b'["\\u00"]', b"[\xff]", b"[\xc3\xa9]"]
    rng = random.Random(7)
    alphabet = b'[]{}",:\\0123456789.eE+-tfnrulsa \n\x00\xff\xc3\xa9u'
    for _ in range(300):
        out.append(bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 12))))
    for _ in range(100):
        out.append(b"[" + jsontext.encode(rng.random() * 10 ** rng.randint(-330, 310)) + b"]")
    return out


class CodecAgainstCppTest(unittest.TestCase):
    def test_corpus_matches_the_cpp_codec(self):
        from support import USER_EXE
        raw = Raw(USER_EXE)
        try:
            channel = raw.connect()
            for payload in corpus():
                try:
                    args = jsontext.decode_list(payload)
                    mine = jsontext.encode({"args": args, "name": "c"})
                except jsontext.JSONError as e:
                    mine = str(e)
                try:
                    reply = unary(channel, "/proto.Model/Exec",
                                  model_pb2.Request(name="c", payload=payload), model_pb2.Response)
                    theirs = reply.response
                except grpc.RpcError as e:
                    theirs = e.details()
                self.assertEqual(mine, theirs, payload)
        finally:
            raw.close()


class HostValuesTest(unittest.TestCase):
    def test_writing(self):
        cases = [
            (None, b"null"), (True, b"true"), (0, b"0"), (-12, b"-12"), (2**63 - 1,
                                                                            b"9223372036854775807"),
            (1.0, b"1"), (1e20, b"100000000000000000000"), (1e21, b"1e+21"), (1e-6, b"0.000001"),
            (1e-7, b"1e-7"), (1.5e-10, b"1.5e-10"), (5e-324, b"5e-324"), (-0.0, b"-0"),
            (1.7976931348623157e308, b"1.7976931348623157e+308"), (123.456, b"123.456"),
            ("\t\b<>&/\x7f\u2028", b'"\\t\\u0008\\u003c\\u003e\\u0026/\x7f\\u2028"'),
            ("\udcff", b'"\\ufffd"'), ("é€", '"é€"'.encode()), (b"\x01\x02", b'"AQI="'),
            (b"", b'""'), ([], b"[]"), ({}, b"{}"), ((1, "a"), b'[1,"a"]'),
            ({"b": 1, "a": 2, "B": 3}, b'{"B":3,"a":2,"b":1}'), ({10: 1, 9: 2}, b'{"10":1,"9":2}'),
            ({"é": 1, "z": 2}, '{"z":2,"é":1}'.encode()),
        ]
        for value, want in cases:
            self.assertEqual(jsontext.encode(value), want, repr(value))

    def test_writing_errors(self):
        cycle = []
        cycle.append(cycle)
        for value, text in ((math.nan, "json: unsupported value: NaN"),
                            (math.inf, "json: unsupported value: +Inf"),
                            ([-math.inf], "json: unsupported value: -Inf"),
                            ({1.5: 1}, "json: unsupported type: map[float]"),
                            (object(), "json: unsupported type: object"),
                            (cycle, "json: unsupported value: encountered a cycle via list")):
            with self.assertRaises(qova.JSONError) as e:
                jsontext.encode(value)
            self.assertEqual(str(e.exception), text)

    def test_fast_path_matches_the_exact_writer(self):
        """encode() takes the C encoder where it can; on every value it must give the exact
        writer's bytes or its error, whichever path it took."""
        rng = random.Random(11)
        texts = ["", "a", "v1.0", "1e+5", "x\\b", "\\f", "\b\f\n\r\t\x00\x1f\x7f",
                 "<&>", "\u2028\u2029", "\udcff", "é€😀", '"q"', "10", "true", "null"]
        floats = [0.0, -0.0, 1.0, -2.0, 0.5, 1e-4, 1e-5, 1e-6, 1e-7, 1e15, 1e16, 1e20, 1e21,
                  123.456, 5e-324, 1.7976931348623157e308, math.nan, math.inf]

        def value(depth):
            kind = rng.randrange(9 if depth < 4 else 6)
            if kind == 0:
                return rng.choice([None, True, False])
            if kind == 1:
                return rng.choice([0, -1, 7, 2**63, -2**70])
            if kind == 2:
                return rng.choice(floats)
            if kind == 3:
                return rng.choice(texts)
            if kind == 4:
                return rng.choice([b"", b"\x00\xff", bytearray(b"ab")])
            if kind == 5:
                return rng.choice(texts) + rng.choice(texts)
            if kind == 6:
                return [value(depth + 1) for _ in range(rng.randrange(4))]
            if kind == 7:
                return tuple(value(depth + 1) for _ in range(rng.randrange(3)))
            keys = rng.choice([texts, texts, [1, 10, 9, -1], [True], [1.5], [None]])
            return {rng.choice(keys): value(depth + 1) for _ in range(rng.randrange(4))}

        def outcome(f, v):
            try:
                return f(v)
            except qova.JSONError as e:
                return str(e)

        for _ in range(3000):
            v = value(0)
            self.assertEqual(outcome(jsontext.encode, v), outcome(jsontext.encode_exact, v),
                             ascii(v))

    def test_deep_values(self):
        deep = b"[" * 10000 + b"]" * 10000
        self.assertEqual(jsontext.encode(jsontext.decode_list(deep)), deep)


if __name__ == "__main__":
    unittest.main()
