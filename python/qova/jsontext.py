"""The JSON text of payloads, results and log records, byte for byte as the C++ codec has it.

encode(value) writes compact JSON: members sorted by their keys' UTF-8 bytes; strings with
`"`, `\\`, `\\n`, `\\r`, `\\t` escaped, other control characters, `<`, `>`, `&`, U+2028 and U+2029
as `\\u` escapes with lower-case hex, and lone surrogates (undecodable bytes kept by
"surrogateescape") as `\\ufffd`; floats in their shortest round-trip digits, plain from 1e-6 up
to 1e21 and with an exponent outside; bytes as padded standard base64.

decode_list(payload) reads an argument list as the plug-in side does: strictly, numbers as
floats, invalid UTF-8 and unpaired surrogates as U+FFFD, the last of repeated keys, nesting at
most 10000 deep, with the C++ reader's error texts.
"""
import base64
import codecs
import json
import math
import re

__all__ = ["JSONError", "encode", "encode_exact", "encode_str", "decode_list", "loads", "quote_text"]

MAX_DEPTH = 10000


class JSONError(ValueError):
    """An encoding or decoding failure; str() is the message a host or plug-in sees."""


# --- writing -----------------------------------------------------------------------------------

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
            "\u2028": "\\u2028", "\u2029": "\\u2029"}
for _c in range(0x20):
    _ESCAPES.setdefault(chr(_c), "\\u%04x" % _c)
for _c in range(0xD800, 0xE000):
    _ESCAPES[chr(_c)] = "\\ufffd"
_NEEDS_ESCAPE = re.compile('[\x00-\x1f"\\\\<>&\u2028\u2029\ud800-\udfff]')


def encode_str(text):
    """The JSON string for `text`, quotes included."""
    if _NEEDS_ESCAPE.search(text) is None:
        return '"' + text + '"'
    return '"' + _NEEDS_ESCAPE.sub(lambda m: _ESCAPES[m.group()], text) + '"'


def _float_text(f):
    if f != f:
        raise JSONError("json: unsupported value: NaN")
    if f in (math.inf, -math.inf):
        raise JSONError("json: unsupported value: +Inf" if f > 0 else "json: unsupported value: -Inf")
    if f == 0:
        return "-0" if math.copysign(1.0, f) < 0 else "0"
    r = repr(f)  # the shortest round-trip digits
    sign = ""
    if r[0] == "-":
        sign, r = "-", r[1:]
    mantissa, _, exp = r.partition("e")
    exp = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    if frac == "0":
        frac = ""
    digits = (whole + frac).lstrip("0")
    # The value is 0.DIGITS x 10^point.
    point = len(whole) + exp - (len(whole + frac) - len((whole + frac).lstrip("0")))
    digits = digits.rstrip("0")
    a = abs(f)
    if a < 1e-6 or a >= 1e21:
        e = point - 1
        text = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return sign + text + ("e+%02d" % e if e >= 0 else "e-%d" % -e)
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


def _key_text(key):
    if isinstance(key, str):
        return key
    if isinstance(key, int) and not isinstance(key, bool):
        return str(key)
    raise JSONError("json: unsupported type: map[%s]" % type(key).__name__)


def _sort_key(k):
    return k.encode("utf-8", "surrogatepass")


def _write(value, out, depth, seen):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, str):
        out.append(encode_str(value))
    elif isinstance(value, int):
        out.append(str(int(value)))
    elif isinstance(value, float):
        out.append(_float_text(value))
    elif isinstance(value, (bytes, bytearray, memoryview)):
        out.append('"' + base64.b64encode(bytes(value)).decode("ascii") + '"')
    elif isinstance(value, dict):
        if depth > 1000:
            if id(value) in seen:
                raise JSONError("json: unsupported value: encountered a cycle via map")
            seen = seen | {id(value)}
        items = [(_key_text(k), v) for k, v in value.items()]
        if not items:
            out.append("{}")
            return
        items.sort(key=lambda kv: _sort_key(kv[0]))
        out.append("{")
        first = True
        for k, v in items:
            out.append(encode_str(k) + ":" if first else "," + encode_str(k) + ":")
            first = False
            _write(v, out, depth + 1, seen)
        out.append("}")
    elif isinstance(value, (list, tuple)):
        if depth > 1000:
            if id(value) in seen:
                raise JSONError("json: unsupported value: encountered a cycle via list")
            seen = seen | {id(value)}
        if not value:
            out.append("[]")
            return
        out.append("[")
        for i, v in enumerate(value):
            if i:
                out.append(",")
            _write(v, out, depth + 1, seen)
        out.append("]")
    elif hasattr(value, "__json__"):
        out.append(value.__json__())
    else:
        raise JSONError("json: unsupported type: " + type(value).__name__)


def _write_deep(value, out):
    """_write without recursion, for values nested deeper than Python's call stack allows."""
    _END = object()
    todo = [(value, 0, frozenset())]
    while todo:
        v, depth, seen = todo.pop()
        if v is _END:
            out.append(seen)
            continue
        if isinstance(v, str) and depth < 0:  # a member's key, already written
            out.append(v)
            continue
        if isinstance(v, dict) and v:
            if depth > 1000:
                if id(v) in seen:
                    raise JSONError("json: unsupported value: encountered a cycle via map")
                seen = seen | {id(v)}
            items = sorted(((_key_text(k), x) for k, x in v.items()),
                           key=lambda kv: _sort_key(kv[0]))
            out.append("{")
            todo.append((_END, 0, "}"))
            for i in range(len(items) - 1, -1, -1):
                k, x = items[i]
                todo.append((x, depth + 1, seen))
                todo.append(("," * (i > 0) + encode_str(k) + ":", -1, None))
        elif isinstance(v, (list, tuple)) and v:
            if depth > 1000:
                if id(v) in seen:
                    raise JSONError("json: unsupported value: encountered a cycle via list")
                seen = seen | {id(v)}
            out.append("[")
            todo.append((_END, 0, "]"))
            for i in range(len(v) - 1, -1, -1):
                todo.append((v[i], depth + 1, seen))
                if i:
                    todo.append((",", -1, None))
        else:
            _write(v, out, depth, seen)


# The fast path: the json module's C encoder with the same layout (compact, keys sorted, which
# for str keys is the order of their UTF-8 bytes), its text then brought to ours. It is taken
# only when that gives our text exactly; anything it could write differently sends the value
# to the exact writer below: a float whose repr is not our form (a trailing ".0", an exponent),
# a key that could have been a number, bool or None before it became text, a type the C encoder
# does not know, a cycle, NaN, deep nesting. The checks look at the whole text, strings
# included, so a string that merely looks like such a float or key costs the slow path, never
# a wrong byte.
_c_make_encoder = getattr(json.encoder, "c_make_encoder", None)
_c_encode_str = getattr(json.encoder, "c_encode_basestring", None)
_NOT_OUR_FLOAT = re.compile(r'\.0(?![0-9])|[0-9]e[-+]')
_NOT_OUR_KEY = re.compile(r'"(?:-?[0-9][-+.0-9e]*|true|false|null)":')
_TO_OURS = re.compile('[<>&\u2028\u2029\ud800-\udfff]|' + r'\\[bf\\]')
_OURS = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028",
         "\u2029": "\\u2029", "\\b": "\\u0008", "\\f": "\\u000c", "\\\\": "\\\\"}


class _SlowPath(Exception):
    pass


def _c_default(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    raise _SlowPath()


def _to_ours(m):
    return _OURS.get(m.group(), "\\ufffd")


def _encode_fast(value):
    """encode()'s text by the C encoder, or None where the exact writer must do it."""
    if _c_make_encoder is None or _c_encode_str is None:
        return None
    encoder = _c_make_encoder({}, _c_default, _c_encode_str, None, ":", ",", True, False, False)
    try:
        text = "".join(encoder(value, 0))
    except (_SlowPath, ValueError, TypeError, RecursionError):
        return None
    # Plain substring tests first: they are much cheaper than the patterns and mostly fail.
    if ((".0" in text or "e+" in text or "e-" in text) and
            _NOT_OUR_FLOAT.search(text) is not None):
        return None
    if _NOT_OUR_KEY.search(text) is not None:
        return None
    if "<" in text or ">" in text or "&" in text or "\\" in text or not text.isascii():
        text = _TO_OURS.sub(_to_ours, text)
    return text.encode("utf-8")


def encode(value):
    """The JSON text of `value` as bytes; raises JSONError when it has none."""
    fast = _encode_fast(value)
    return fast if fast is not None else encode_exact(value)


def encode_exact(value):
    """encode() by the writer in this module alone (the reference the fast path is held to)."""
    out = []
    try:
        _write(value, out, 0, frozenset())
    except RecursionError:
        out = []
        _write_deep(value, out)
    return "".join(out).encode("utf-8", "surrogatepass")


# --- reading -----------------------------------------------------------------------------------

def _per_byte_replacement(err):
    # Every byte that does not begin a well-formed sequence is one U+FFFD, as the C++ reader
    # and writer have it (Python's own "replace" would take a truncated sequence as one).
    return "\ufffd" * (err.end - err.start), err.end


codecs.register_error("qova-replace", _per_byte_replacement)
_SURROGATE = re.compile("[\ud800-\udfff]")

# Go-style quoting of one character, as the C++ reader's messages show the offending byte.
_NONPRINT_RANGES = ((0x00, 0x1F), (0x7F, 0x9F), (0xA0, 0xA0), (0xAD, 0xAD), (0x61C, 0x61C),
                    (0x1680, 0x1680), (0x180E, 0x180E), (0x2000, 0x200F), (0x2028, 0x202F),
                    (0x205F, 0x206F), (0x3000, 0x3000), (0xE000, 0xF8FF), (0xFEFF, 0xFEFF),
                    (0xFFF9, 0xFFFB), (0xFFFE, 0xFFFF), (0xF0000, 0x10FFFF))
_SHORT = {0x07: "\\a", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t",
          0x0B: "\\v"}


def _printable(r):
    return not any(lo <= r <= hi for lo, hi in _NONPRINT_RANGES)


def _quote_rune(r, quote):
    if r == ord(quote) or r == 0x5C:
        return "\\" + chr(r)
    if r in _SHORT:
        return _SHORT[r]
    if _printable(r):
        return chr(r)
    if r < 0x80:
        return "\\x%02x" % r
    if r < 0x10000:
        return "\\u%04x" % r
    return "\\U%08x" % r


def _quote_byte(b):
    return "'" + _quote_rune(b, "'") + "'"


def quote_text(data):
    """Double-quoted text with backslash escapes; bytes that are not UTF-8 as \\xNN."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = ['"']
    text = data.decode("utf-8", "surrogateescape")
    for ch in text:
        r = ord(ch)
        if 0xDC80 <= r <= 0xDCFF:
            out.append("\\x%02x" % (r - 0xDC00))
        else:
            out.append(_quote_rune(r, '"'))
    out.append('"')
    return "".join(out)


class _Syntax(Exception):
    pass


def _syntax(data, i, context):
    if i >= len(data):
        return JSONError("unexpected end of JSON input")
    return JSONError("invalid character " + _quote_byte(data[i]) + " " + context)


_WS = b" \t\r\n"
_HEX = frozenset(b"0123456789abcdefABCDEF")
_DIGITS = frozenset(b"0123456789")
_STRING_PLAIN = re.compile(rb'[^"\\\x00-\x1f]*')
_LITERAL_CONTEXT = {
    b"true": ("in literal true (expecting 'r')", "in literal true (expecting 'u')",
              "in literal true (expecting 'e')"),
    b"false": ("in literal false (expecting 'a')", "in literal false (expecting 'l')",
               "in literal false (expecting 's')", "in literal false (expecting 'e')"),
    b"null": ("in literal null (expecting 'u')", "in literal null (expecting 'l')",
              "in literal null (expecting 'l')"),
}


def _check(data):
    """Walks the whole text by the grammar; raises the first syntax error, or returns the text
    of the first number beyond the float range (None if there is none)."""
    n = len(data)
    i = 0
    stack = []  # True for an object
    first_range = None

    def skip(i):
        while i < n and data[i] in _WS:
            i += 1
        return i

    state = "value"
    while True:
        if state == "value":
            i = skip(i)
            if i >= n:
                raise _syntax(data, i, "")
            c = data[i]
            if c in b"[{":
                if len(stack) >= MAX_DEPTH:
                    raise _syntax(data, i, "exceeded max depth")
                obj = c == 0x7B
                stack.append(obj)
                i = skip(i + 1)
                if i >= n:
                    raise _syntax(data, i, "")
                if data[i] == (0x7D if obj else 0x5D):
                    stack.pop()
                    i += 1
                    state = "after"
                    continue
                if not obj:
                    continue
                if data[i] != 0x22:
                    raise _syntax(data, i, "looking for beginning of object key string")
                state = "key"
                continue
            if c == 0x22:
                i = _scan_string(data, i + 1)
            elif c in b"tfn":
                word = b"true" if c == 0x74 else b"false" if c == 0x66 else b"null"
                for k in range(1, len(word)):
                    if i + k >= n:
                        raise _syntax(data, n, "")
                    if data[i + k] != word[k]:
                        raise _syntax(data, i + k, _LITERAL_CONTEXT[word][k - 1])
                i += len(word)
            elif c == 0x2D or c in _DIGITS:
                start = i
                i = _scan_number(data, i)
                if first_range is None:
                    text = data[start:i].decode("ascii")
                    if math.isinf(float(text)):
                        first_range = text
            else:
                raise _syntax(data, i, "looking for beginning of value")
            state = "after"
        elif state == "key":
            i = _scan_string(data, i + 1)
            i = skip(i)
            if i >= n:
                raise _syntax(data, i, "")
            if data[i] != 0x3A:
                raise _syntax(data, i, "after object key")
            i += 1
            state = "value"
        else:  # after a value
            i = skip(i)
            if not stack:
                if i < n:
                    raise _syntax(data, i, "after top-level value")
                return first_range
            if i >= n:
                raise _syntax(data, i, "")
            c = data[i]
            if stack[-1]:
                if c == 0x2C:
                    i = skip(i + 1)
                    if i >= n:
                        raise _syntax(data, i, "")
                    if data[i] != 0x22:
                        raise _syntax(data, i, "looking for beginning of object key string")
                    state = "key"
                elif c == 0x7D:
                    stack.pop()
                    i += 1
                else:
                    raise _syntax(data, i, "after object key:value pair")
            else:
                if c == 0x2C:
                    i += 1
                    state = "value"
                elif c == 0x5D:
                    stack.pop()
                    i += 1
                else:
                    raise _syntax(data, i, "after array element")


def _scan_string(data, i):
    """From just past the opening quote to just past the closing one."""
    n = len(data)
    while True:
        m = _STRING_PLAIN.match(data, i)
        i = m.end()
        if i >= n:
            raise _syntax(data, i, "")
        c = data[i]
        if c == 0x22:
            return i + 1
        if c < 0x20:
            raise _syntax(data, i, "in string literal")
        # a backslash
        i += 1
        if i >= n:
            raise _syntax(data, i, "")
        c = data[i]
        if c == 0x75:
            for k in range(1, 5):
                if i + k >= n:
                    raise _syntax(data, n, "")
                if data[i + k] not in _HEX:
                    raise _syntax(data, i + k, "in \\u hexadecimal character escape")
            i += 5
        elif c in b'"\\/bfnrt':
            i += 1
        else:
            raise _syntax(data, i, "in string escape code")


def _scan_number(data, i):
    n = len(data)
    if data[i] == 0x2D:
        i += 1
        if i >= n:
            raise _syntax(data, i, "")
        if data[i] not in _DIGITS:
            raise _syntax(data, i, "in numeric literal")
    if data[i] == 0x30:
        i += 1
    else:
        while i < n and data[i] in _DIGITS:
            i += 1
    if i < n and data[i] == 0x2E:
        i += 1
        if i >= n:
            raise _syntax(data, i, "")
        if data[i] not in _DIGITS:
            raise _syntax(data, i, "after decimal point in numeric literal")
        while i < n and data[i] in _DIGITS:
            i += 1
    if i < n and data[i] in b"eE":
        i += 1
        if i < n and data[i] in b"+-":
            i += 1
        if i >= n:
            raise _syntax(data, i, "")
        if data[i] not in _DIGITS:
            raise _syntax(data, i, "in exponent of numeric literal")
        while i < n and data[i] in _DIGITS:
            i += 1
    return i


def _reject_constant(name):
    raise _Syntax(name)


def _fix_surrogates(value):
    if isinstance(value, str):
        return _SURROGATE.sub("\ufffd", value) if _SURROGATE.search(value) else value
    if isinstance(value, list):
        return [_fix_surrogates(v) for v in value]
    if isinstance(value, dict):
        return {_fix_surrogates(k): _fix_surrogates(v) for k, v in value.items()}
    return value


def _fast(text):
    """Python's own reader where it agrees with the strict grammar; None when the careful path
    has to decide (an error, deep nesting, a number out of range)."""
    ranges = []

    def number(s):
        f = float(s)
        if f in (math.inf, -math.inf):
            ranges.append(s)
        return f

    try:
        value = json.loads(text, parse_int=number, parse_float=number,
                           parse_constant=_reject_constant)
    except (ValueError, _Syntax, RecursionError):
        return None
    if ranges:
        return None
    if "\\ud" in text or "\\uD" in text:
        value = _fix_surrogates(value)
    return (value,)


def _type_error(value):
    if isinstance(value, dict):
        kind = "object"
    elif isinstance(value, str):
        kind = "string"
    elif isinstance(value, bool):
        kind = "bool"
    else:
        kind = "number"
    return JSONError("json: cannot unmarshal " + kind + " into a list of values")


def _load_deep(data):
    """Builds the value of a text already checked, without recursion (any depth)."""
    text = data.decode("utf-8", "qova-replace")
    decoder = json.JSONDecoder(parse_int=float, parse_float=float)
    scan = decoder.scan_once
    n = len(text)
    i = 0
    stack = []  # (container, pending key)
    ws = " \t\r\n"

    def put(v):
        if not stack:
            return v
        c, key = stack[-1]
        if isinstance(c, list):
            c.append(v)
        else:
            c[key] = v
        return None

    root = None
    expect_key = False
    while True:
        while i < n and text[i] in ws:
            i += 1
        if i >= n:
            return root
        ch = text[i]
        if ch in ",:":
            i += 1
            continue
        if ch in "]}":
            c, _ = stack.pop()
            i += 1
            r = put(c)
            if not stack:
                root = r
            expect_key = bool(stack) and isinstance(stack[-1][0], dict)
            continue
        if expect_key:
            key, i = json.decoder.scanstring(text, i + 1, True)
            stack[-1] = (stack[-1][0], _fix_surrogates(key))
            expect_key = False
            continue
        if ch in "[{":
            stack.append(([] if ch == "[" else {}, None))
            i += 1
            expect_key = ch == "{"
            continue
        v, i = scan(text, i)
        r = put(_fix_surrogates(v) if isinstance(v, str) else v)
        if not stack:
            root = r
        expect_key = bool(stack) and isinstance(stack[-1][0], dict)


def decode_list(payload):
    """The argument list of a payload: a list, or None for `null`. Raises JSONError."""
    data = bytes(payload)
    text = data.decode("utf-8", "qova-replace")
    fast = _fast(text)
    if fast is not None:
        value = fast[0]
    else:
        first_range = _check(data)
        lead = data.lstrip(_WS)[:1]
        if lead not in (b"[", b"n"):
            raise _type_error({b"{": {}, b'"': "", b"t": True, b"f": False}.get(lead, 0.0))
        if first_range is not None:
            raise JSONError("json: cannot unmarshal number " + first_range
                            + " into a 64-bit float")
        value = _load_deep(data)
    if value is None or isinstance(value, list):
        return value
    raise _type_error(value)


def loads(data):
    """Any one JSON value, every number a float (the host's reading of results)."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        data = bytes(data).decode("utf-8", "qova-replace")
    try:
        return json.loads(data, parse_int=float, parse_float=float,
                          parse_constant=_reject_constant)
    except _Syntax as e:
        raise JSONError("invalid JSON value " + str(e)) from None
    except RecursionError:
        raw = data.encode("utf-8", "surrogatepass")
        if _check(raw) is not None:
            raise JSONError("number out of range") from None
        return _load_deep(raw)
    except ValueError as e:
        raise JSONError(str(e)) from None
