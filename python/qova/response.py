"""Reading a model's result by its type tag, as the C++ host's Response::Value does."""
import math
import re

from . import jsontext

__all__ = ["value", "c_int", "c_float", "ConversionError"]


class ConversionError(ValueError):
    """A result tagged as a number whose text is not one."""


def _quote(text):
    return jsontext.quote_text(text)


_DEC_DIGITS = frozenset("0123456789")
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def _scan_digits(s, i, digits_set, allow_dot, prev_is_digit):
    """Digits from s[i] on, with at most one "." when allow_dot; a "_" needs a digit before
    it (or the start, when prev_is_digit) and one after it. Gives (ok, end, digit count)."""
    dot = False
    count = 0
    n = len(s)
    while i < n:
        c = s[i]
        if c in digits_set:
            count += 1
            prev_is_digit = True
        elif c == "_":
            if not prev_is_digit or i + 1 >= n or s[i + 1] not in digits_set:
                return False, i, count
            prev_is_digit = False
        elif c == "." and allow_dot and not dot:
            dot = True
            prev_is_digit = False
        else:
            break
        i += 1
    return True, i, count


def c_float(text):
    """A number's text as a float: decimal or hexadecimal ("0x10p0"), "Inf", "NaN", with
    underscores between digits. Raises ConversionError."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    syntax = ConversionError("cannot convert " + _quote(text) + " to a number: invalid syntax")
    n = len(text)
    p = 0
    negative = signed = False
    if p < n and text[p] in "+-":
        signed, negative = True, text[p] == "-"
        p += 1
    if p >= n:
        raise syntax
    if text[p] in "iInN":
        word = text[p:].lower()
        if word in ("inf", "infinity"):
            return -math.inf if negative else math.inf
        if not signed and word == "nan":
            return math.nan
        raise syntax
    hexa = n - p >= 2 and text[p] == "0" and text[p + 1] in "xX"
    body = p + 2 if hexa else p
    ok, i, digits = _scan_digits(text, body, _HEX_DIGITS if hexa else _DEC_DIGITS, True, hexa)
    if not ok or digits == 0:
        raise syntax
    if i < n and text[i].lower() == ("p" if hexa else "e"):
        i += 1
        if i < n and text[i] in "+-":
            i += 1
        ok, i, exp_digits = _scan_digits(text, i, _DEC_DIGITS, False, False)
        if not ok or exp_digits == 0:
            raise syntax
    elif hexa:
        raise syntax  # a hexadecimal mantissa needs its binary exponent
    if i != n:
        raise syntax
    clean = text[body:].replace("_", "")
    out_of_range = ConversionError("cannot convert " + _quote(text)
                                   + " to a number: value out of range")
    try:
        f = float.fromhex(clean) if hexa else float(clean)
    except OverflowError:
        raise out_of_range from None
    except ValueError:
        raise syntax from None
    if math.isinf(f):
        raise out_of_range
    return -f if negative else f


def round_to_int64(f):
    if not math.isfinite(f):
        return 0
    if f >= 9223372036854775808.0:
        return 9223372036854775807
    if f <= -9223372036854775808.0:
        return -9223372036854775808
    return int(round(f))  # Python rounds half to even


def c_int(text):
    return round_to_int64(c_float(text))


def value(data, tag):
    """The result `data` (bytes) read by its type tag `tag`."""
    if tag in ("int", "integer"):
        return c_int(data)
    if tag in ("float", "double"):
        return c_float(data)
    if tag == "string":
        return bytes(data).decode("utf-8", "surrogateescape")
    if tag == "map":
        v = jsontext.loads(data)
        if v is not None and not isinstance(v, dict):
            raise jsontext.JSONError("json: cannot unmarshal %s into a map" % _kind(v))
        return v
    if tag in ("array", "slice"):
        v = jsontext.loads(data)
        if v is not None and not isinstance(v, list):
            raise jsontext.JSONError("json: cannot unmarshal %s into a list" % _kind(v))
        return v
    if tag == "interface":
        return jsontext.loads(data)
    return bytes(data)


def _kind(v):
    if isinstance(v, dict):
        return "object"
    if isinstance(v, list):
        return "array"
    if isinstance(v, str):
        return "string"
    if isinstance(v, bool):
        return "bool"
    return "number"


def tag_value(result):
    """A model's answer as (bytes, tag): a Response as it is; a dict "map", a list or tuple
    "array", a str "string", an int "int", a float "float", bytes opaque ("bytes"), anything
    else as JSON tagged "interface"."""
    from . import Response
    if isinstance(result, Response):
        return result.data, result.type
    if isinstance(result, dict):
        return jsontext.encode(result), "map"
    if isinstance(result, (list, tuple)):
        return jsontext.encode(result), "array"
    if isinstance(result, str):
        return result.encode("utf-8", "surrogateescape"), "string"
    if isinstance(result, bool) or result is None:
        return jsontext.encode(result), "interface"
    if isinstance(result, int):
        return str(result).encode(), "int"
    if isinstance(result, float):
        if math.isnan(result):
            return b"NaN", "float"
        if math.isinf(result):
            return (b"+Inf" if result > 0 else b"-Inf"), "float"
        return jsontext.encode(result), "float"
    if isinstance(result, (bytes, bytearray, memoryview)):
        return bytes(result), "bytes"
    return jsontext.encode(result), "interface"
