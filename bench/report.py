"""Turns the benchmarks' JSON output into RESULTS.md and the latency plot.

Run by bench/run with Debian's /usr/bin/python3 (python3-matplotlib). Every ratio compares
figures taken in the same run on the same machine; with repetitions, each figure is the median
of the repetitions.
"""

import argparse
import datetime
import json
import os
import re
import sys

# (direction, peer) -> (target, the documents it applies to; None: all of them). Peers without
# a target are shown for reference.
JSON_TARGETS = {
    ("decode", "rapidjson"): (1.0, None),
    ("decode", "rapidjson_fullprec"): (1.0, None),
    ("decode", "simdjson"): (0.5, ("mixed_64KiB", "orders_64KiB", "numbers_1MiB")),
    ("encode", "rapidjson"): (1.25, None),
}
PEER_LABELS = {
    "rapidjson": "RapidJSON (default flags)",
    "rapidjson_fullprec": "RapidJSON (full precision)",
    "nlohmann": "nlohmann::json",
    "simdjson": "simdjson DOM",
}


def load(path):
    """Benchmark name -> the run to quote (the median aggregate when there are repetitions)."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        name = re.sub(r"/(iterations:\d+/)?(manual_time|real_time)$", "", name)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        else:
            runs.setdefault(name, b)
    return data.get("context", {}), runs


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = ""
    try:
        load = " · load average at report time " + open("/proc/loadavg").read().split()[0]
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}{load}"


def size_label(n):
    if n >= 1024 * 1024:
        return f"{n // (1024 * 1024)} MiB"
    if n >= 1024:
        return f"{n // 1024} KiB"
    return f"{n} B"


def mbps(run):
    return run["bytes_per_second"] / 1e6


def met(ok):
    return "yes" if ok else "**no**"


def json_section(runs):
    order = ["call_100B", "mixed_64KiB", "orders_64KiB", "numbers_1MiB", "strings_1MiB"]
    docs = []
    for name in runs:
        m = re.match(r"(decode|encode)/qova/(.+)$", name)
        if m and m.group(2) not in docs:
            docs.append(m.group(2))
    docs.sort(key=lambda d: (order.index(d) if d in order else len(order), d))
    lines = [
        "## JSON text",
        "",
        "Throughput in MB/s of the document's text (also for the writers, so a ratio is a ratio",
        "of times on the same data). Ratio = ours / peer's; higher is better for us. Decoding is",
        "`DecodeJSONList` against each peer's parse into its own document; encoding is",
        "`EncodeJSON` against RapidJSON's `Writer` and nlohmann's `dump`. Our writer also escapes",
        "`<`, `>`, `&` and checks UTF-8; RapidJSON's default writer does neither.",
        "",
        "| direction | document | ours MB/s | peer | peer MB/s | ratio | target | met |",
        "|---|---|---:|---|---:|---:|---:|---|",
    ]
    missed = 0
    for op in ("decode", "encode"):
        peers = (["rapidjson", "rapidjson_fullprec", "nlohmann", "simdjson"]
                 if op == "decode" else ["rapidjson", "nlohmann"])
        for doc in docs:
            ours = runs.get(f"{op}/qova/{doc}")
            if ours is None:
                continue
            for peer in peers:
                theirs = runs.get(f"{op}/{peer}/{doc}")
                if theirs is None:
                    continue
                ratio = mbps(ours) / mbps(theirs)
                target, applies = JSON_TARGETS.get((op, peer), (None, None))
                if target is not None and applies is not None and doc not in applies:
                    target = None
                if target is None:
                    target_text, met_text = ("distance to the limit" if peer == "simdjson"
                                             else "(for reference)"), "–"
                else:
                    target_text, met_text = f"≥ {target:.2f}×", met(ratio >= target)
                    missed += ratio < target
                lines.append(f"| {op} | {doc} | {mbps(ours):.0f} | {PEER_LABELS[peer]} | "
                             f"{mbps(theirs):.0f} | {ratio:.2f}× | {target_text} | {met_text} |")
    return lines, missed


def allocator_section(glibc, mimalloc):
    lines = [
        "### Our codec with mimalloc",
        "",
        "The table above is the C library's malloc, as a host that links libqova gets it. `user`",
        "and `qova-call` link mimalloc (Debian's libmimalloc-dev); here the same benchmarks of",
        "ours in a binary that links it too, from the same run.",
        "",
        "| direction | document | glibc malloc MB/s | mimalloc MB/s | mimalloc / glibc |",
        "|---|---|---:|---:|---:|",
    ]
    for name, run in mimalloc.items():
        m = re.match(r"(decode|encode)/qova/(.+)$", name)
        base = glibc.get(name)
        if not m or base is None:
            continue
        lines.append(f"| {m.group(1)} | {m.group(2)} | {mbps(base):.0f} | {mbps(run):.0f} | "
                     f"{mbps(run) / mbps(base):.2f}× |")
    return lines


RT_SHAPES = [("string", 16), ("records", 1024), ("records", 64 * 1024),
             ("records", 1024 * 1024), ("orders", 64 * 1024), ("string", 64 * 1024),
             ("string", 1024 * 1024)]
RT_VS_HANDWRITTEN = 1.0
RT_VS_ECHO = 1.10  # at 16 B


def rt(runs, server, kind, size, callers=1):
    return runs.get(f"roundtrip/{server}/{kind}/{size}/{callers}")


def payload_label(kind, size):
    return f"{kind}, {size_label(size)}"


def roundtrip_section(runs):
    lines = [
        "## Round trip",
        "",
        "Latency of a call from the host's side of the Unix socket, in µs (p50 / p99 of the",
        "calls). Plug-in: `Exec` through `ClientGRPC` to the real `user` process started by",
        "`qova::host::PluginProcess`. Hand-written: the same `Exec` through the same client to",
        "a plain gRPC server that parses the payload with simdjson's DOM and writes",
        "`{\"args\":…,\"name\":…}` with RapidJSON's `Writer` (bench/peers/handwritten_server.cc;",
        "it writes no log record and escapes only what JSON requires). Echo: a bare gRPC echo",
        "server, bytes in and out, no JSON. Payloads: records (an array of small objects: ints,",
        "floats, short strings, a bool, a short list), orders (nested records: a customer",
        "object, a list of line objects, a note that is sometimes null, names with escapes and",
        "non-ASCII text) and one long string of plain words, each of exactly the size shown.",
        "With 16 callers, 16 threads call at once on one connection.",
        "Ratios are p50 over p50; lower is better for us.",
        "",
        "### Plaintext",
        "",
        "| payload | callers | plug-in p50 | plug-in p99 | hand-written p50 | hand-written p99 "
        "| echo p50 | vs hand-written | target | met | vs echo | target | met |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|",
    ]
    missed = 0
    for callers in (1, 16):
        for kind, size in RT_SHAPES:
            ours = rt(runs, "plugin/plaintext", kind, size, callers)
            hw = rt(runs, "handwritten", kind, size, callers)
            echo = rt(runs, "grpc_echo/plaintext", kind, size, callers)
            if ours is None:
                continue
            cells = [payload_label(kind, size), str(callers), f"{ours['p50_us']:.0f}",
                     f"{ours['p99_us']:.0f}"]
            if hw is not None:
                ratio = ours["p50_us"] / hw["p50_us"]
                ok = ratio <= RT_VS_HANDWRITTEN
                missed += not ok
                cells += [f"{hw['p50_us']:.0f}", f"{hw['p99_us']:.0f}"]
                hw_cells = [f"{ratio:.2f}×", f"≤ {RT_VS_HANDWRITTEN:.2f}×", met(ok)]
            else:
                cells += ["–", "–"]
                hw_cells = ["–", "–", "–"]
            cells.append(f"{echo['p50_us']:.0f}" if echo else "–")
            cells += hw_cells
            if echo is not None:
                ratio = ours["p50_us"] / echo["p50_us"]
                if size == 16:
                    ok = ratio <= RT_VS_ECHO
                    missed += not ok
                    cells += [f"{ratio:.2f}×", f"≤ {RT_VS_ECHO:.2f}×", met(ok)]
                else:
                    cells += [f"{ratio:.2f}×", "–", "–"]
            else:
                cells += ["–", "–", "–"]
            lines.append("| " + " | ".join(cells) + " |")
    lines += [
        "",
        "### Mutual TLS (one caller)",
        "",
        "Plug-in and echo under the plug-in's automatic mutual TLS, and the raw socket floor",
        "(a length-prefixed ping-pong, no gRPC), for reference.",
        "",
        "| payload | plug-in p50 | plug-in p99 | echo p50 | echo p99 | vs echo | floor p50 |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for kind, size in RT_SHAPES:
        ours = rt(runs, "plugin/mtls", kind, size)
        echo = rt(runs, "grpc_echo/mtls", kind, size)
        floor = rt(runs, "socket_floor", kind, size)
        if ours is None or echo is None:
            continue
        floor_text = f"{floor['p50_us']:.0f}" if floor else "–"
        lines.append(f"| {payload_label(kind, size)} | {ours['p50_us']:.0f} | "
                     f"{ours['p99_us']:.0f} | {echo['p50_us']:.0f} | {echo['p99_us']:.0f} | "
                     f"{ours['p50_us'] / echo['p50_us']:.2f}× | {floor_text} |")
    return lines, missed


# --- throughput ----------------------------------------------------------------------------

THROUGHPUT_TARGET = 1.0  # against the hand-written peer, at 16 callers


def throughput_cases(runs):
    """(layout, payload label, callers, run) in a stable order."""
    order = {"call": 0, "records": 1, "string": 2}
    cases = []
    for name, r in runs.items():
        m = re.match(r"throughput/(shared|own)/(call|records|string)/(?:(\d+)/)?(\d+)$", name)
        if m:
            layout, kind, size, callers = m.group(1), m.group(2), m.group(3), int(m.group(4))
            size = int(size) if size else 0
            cases.append(((layout != "shared", order[kind], size, callers), layout, kind, size,
                          callers, r))
    cases.sort(key=lambda c: c[0])
    return [c[1:] for c in cases]


def throughput_section(runs):
    lines = [
        "## Throughput",
        "",
        "Calls per second with several callers at once, plaintext. Each benchmark runs all three",
        "servers side by side: a round is one burst of calls against each (the callers, threads",
        "released together, each make their share of the burst; a burst lasts about 50 ms), in",
        "an order that rotates from round to round, so that the machine's drift reaches all",
        "three alike. Calls/s are the medians over the rounds; a ratio is the plug-in's rate",
        "over the peer's in the same round, given as min / median / max over the rounds (the",
        "spread). One connection: all callers share one channel per server; one per caller:",
        "each caller has a connection of its own. Payloads: a typical call's arguments (about",
        "100 bytes), records and one long string as in the round trip. Higher is better for us;",
        "the target is met when the median ratio is.",
        "",
        "| connections | payload | callers | plug-in calls/s | hand-written calls/s | echo calls/s "
        "| vs hand-written (min / median / max) | target | met | vs echo (min / median / max) "
        "| rounds |",
        "|---|---|---:|---:|---:|---:|---|---:|---|---|---:|",
    ]
    missed = 0
    for layout, kind, size, callers, r in throughput_cases(runs):
        label = "one connection" if layout == "shared" else "one per caller"
        payload = "call, ~100 B" if kind == "call" else payload_label(kind, size)
        hw = (f"{r['ratio_handwritten_min']:.2f} / **{r['ratio_handwritten_median']:.2f}** / "
              f"{r['ratio_handwritten_max']:.2f}")
        echo = (f"{r['ratio_echo_min']:.2f} / {r['ratio_echo_median']:.2f} / "
                f"{r['ratio_echo_max']:.2f}")
        if callers == 16:
            ok = r["ratio_handwritten_median"] >= THROUGHPUT_TARGET
            missed += not ok
            target, met_text = f"≥ {THROUGHPUT_TARGET:.2f}×", met(ok)
        else:
            target, met_text = "–", "–"
        lines.append(f"| {label} | {payload} | {callers} | {r['plugin_cps']:.0f} | "
                     f"{r['handwritten_cps']:.0f} | {r['echo_cps']:.0f} | {hw} | {target} | "
                     f"{met_text} | {echo} | {r['rounds']:.0f} |")
    return lines, missed


# --- growth ----------------------------------------------------------------------------------

# A cost that grows as size^e: e = 1 is linear, 2 quadratic; n log n at these sizes gives about
# 1.1, and large maps outgrowing the caches add a little more. A step counts as linear while it
# is closer to linear than to quadratic.
GROWTH_EXPONENT_LIMIT = 1.5


def count_label(n):
    return f"{n:,}".replace(",", " ")


GROWTH_GROUPS = [
    ("Payloads", "time per MiB of payload", [
        ("plug-in round trip (plaintext)", "growth/plugin", "ms/MiB"),
        ("bare gRPC echo (reference)", "growth/grpc_echo", "ms/MiB"),
        ("`DecodeJSONList`", "growth/decode", "ms/MiB"),
        ("`EncodeJSON`", "growth/encode", "ms/MiB"),
    ]),
    ("Nesting", "time per level, or per KiB of the keys written", [
        ("decode, nested lists", "nesting/decode/lists", "ns/level"),
        ("decode, nested objects", "nesting/decode/objects", "ns/level"),
        ("encode, nested lists", "nesting/encode/lists", "ns/level"),
        ("encode, nested objects", "nesting/encode/objects", "ns/level"),
        ("`DefaultText`, nested lists", "nesting/default_text/lists", "ns/level"),
        ("`DefaultText`, nested objects", "nesting/default_text/objects", "ns/level"),
        ("`Dot`, nested maps", "nesting/dot/maps", "µs/KiB"),
        ("`UnDot`, one deeply dotted key", "nesting/undot/key", "µs/KiB"),
    ]),
    ("Wide maps", "time per member", [
        ("`Dot`", "wide/dot", "ns/member"),
        ("`UnDot`, a head per member", "wide/undot/heads", "ns/member"),
        ("`UnDot`, all under one head", "wide/undot/one_head", "ns/member"),
        ("`DefaultText` (sorts the keys)", "wide/default_text", "ns/member"),
        ("`EncodeJSON` (sorts the keys)", "wide/encode", "ns/member"),
    ]),
]

UNIT_SCALE = {"ms/MiB": 1e3 * 1024 * 1024, "ns/level": 1e9, "ns/member": 1e9,
              "µs/KiB": 1e6 * 1024}


def growth_points(runs, prefix):
    points = []
    for name, r in runs.items():
        m = re.match(re.escape(prefix) + r"/(\d+)$", name)
        if m and r.get("items_per_second"):
            points.append((int(m.group(1)), r))
    return sorted(points, key=lambda p: p[0])


def growth_size_label(prefix, n):
    if prefix.startswith("growth/"):
        if n == 4 * 1024 * 1024 - 1:
            return "4 MiB − 1"
        if n % (1024 * 1024) and n > 1024 * 1024:
            return f"4 MiB − {4 * 1024 * 1024 - n}"
        return size_label(n)
    return count_label(n)


def growth_section(runs):
    import math
    lines = [
        "## Growth",
        "",
        "Cost per unit of work at growing sizes: flat means linear. For each step the ratio is",
        "the cost per unit at the larger size over that at the smaller one, and the exponent e",
        "says how the whole cost grows (as size^e: 1 linear, 2 quadratic, about 1.1 for",
        f"n log n); a case counts as linear when every step has e < {GROWTH_EXPONENT_LIMIT},",
        "closer to linear than to quadratic (large maps that outgrow the caches add some).",
        "The payloads through processes stop 64 bytes short of 4 MiB: the echo of a",
        "4 MiB − 1 payload exceeds gRPC's default 4 MiB message limit (the reply carries the",
        "payload and its envelope), and both the plug-in and the bare echo refuse it. The codec",
        "alone runs at 4 MiB − 1. Nesting depths count every level, the payload's own array",
        "included; `DefaultText` writes at most 1000 levels (deeper ones are cut off), so its",
        "10 000-deep figure covers 1000 levels. `Dot` and `UnDot` of deep nesting are counted per",
        "KiB of the keys they must write: the paths are as long as the nesting is deep, so their",
        "total grows with the square of the depth; `UnDot` refuses keys with more than 1000 levels.",
        "",
    ]
    missed = 0
    for title, what, rows in GROWTH_GROUPS:
        lines += [f"### {title} ({what})", "",
                  "| case | sizes | cost per unit | step ratios | exponents | linear |",
                  "|---|---|---|---|---|---|"]
        for label, prefix, unit in rows:
            points = growth_points(runs, prefix)
            if len(points) < 2:
                continue
            scale = UNIT_SCALE[unit]
            per_unit = [scale / r["items_per_second"] for _, r in points]
            ratios, exps = [], []
            for i in range(1, len(points)):
                ratio = per_unit[i] / per_unit[i - 1]
                k = points[i][1]["units"] / points[i - 1][1]["units"]
                ratios.append(ratio)
                # The same amount of work at both sizes (nesting cut off): no exponent.
                exps.append(1 + math.log(ratio) / math.log(k) if k > 1.01 else None)
            ok = all(e < GROWTH_EXPONENT_LIMIT for e in exps if e is not None)
            missed += not ok
            sizes = " · ".join(growth_size_label(prefix, n) for n, _ in points)
            costs = " · ".join(f"{v:.3g}" for v in per_unit) + f" {unit}"
            lines.append(f"| {label} | {sizes} | {costs} | "
                         + " · ".join(f"{r:.2f}×" for r in ratios) + " | "
                         + " · ".join("–" if e is None else f"{e:.2f}" for e in exps)
                         + f" | {met(ok)} |")
        lines.append("")
    return lines, missed


# --- start-up and shutdown -----------------------------------------------------------------

STARTUP_TARGET = 1.25
MTLS_TARGET = 1.3


def ms(run, key):
    return run[key] / 1e3


STOP_TARGET_MS = 15


def startup_section(runs):
    lines = [
        "## Start-up and shutdown",
        "",
        "Start-up: from just before the exec until the first line has been read from the",
        "process's standard output: for the plug-in its handshake line (the real `user`",
        "executable, started with the host's environment variables, as a host starts it), for",
        "the bare gRPC echo server its \"ready\" line, printed once it listens. Shutdown: from",
        "the controller's `Shutdown` call (the echo server: closing its standard input, its stop",
        "signal) until the process has been reaped, with one connection open. Medians of the",
        "iterations, in ms; lower is better.",
        "",
        "| measure | ours ms | compared with | their ms | ratio | target | met |",
        "|---|---:|---|---:|---:|---:|---|",
    ]
    missed = 0
    pt = runs.get("startup/plugin/plaintext")
    tls = runs.get("startup/plugin/mtls")
    echo = runs.get("startup/grpc_echo/plaintext")
    echo_tls = runs.get("startup/grpc_echo/mtls")
    rows = []
    if pt and echo:
        rows.append(("start-up, plaintext", pt, "startup_p50_us", "bare echo, plaintext", echo,
                     STARTUP_TARGET))
    if tls and pt:
        rows.append(("start-up, mutual TLS", tls, "startup_p50_us", "ours, plaintext", pt,
                     MTLS_TARGET))
    if tls and echo_tls:
        rows.append(("start-up, mutual TLS", tls, "startup_p50_us", "bare echo, mutual TLS",
                     echo_tls, None))
    if pt and echo:
        rows.append(("shutdown, plaintext", pt, "shutdown_p50_us",
                     "bare echo, plaintext (stdin closed)", echo, None))
    if tls and echo_tls:
        rows.append(("shutdown, mutual TLS", tls, "shutdown_p50_us",
                     "bare echo, mutual TLS (stdin closed)", echo_tls, None))
    for label, ours, key, peer_label, peer, target in rows:
        ratio = ours[key] / peer[key]
        if target is None:
            target_text, met_text = "(for reference)", "–"
        else:
            ok = ratio <= target
            missed += not ok
            target_text, met_text = f"≤ {target:.2f}×", met(ok)
        lines.append(f"| {label} | {ms(ours, key):.1f} | {peer_label} | {ms(peer, key):.1f} | "
                     f"{ratio:.2f}× | {target_text} | {met_text} |")
    stops = [("stop/plugin/idle", "idle"),
             ("stop/plugin/reply_300KB", "after a 300 KB reply"),
             ("stop/plugin/stuck_call", "with a model call stuck past its deadline")]
    stop_rows = []
    for name, label in stops:
        r = runs.get(name)
        if r:
            stop_rows.append((f"`PluginProcess::Shutdown` until the exit, {label}",
                              r["real_time"]))
            stop_rows.append((f"releasing the `PluginProcess` after it, {label}",
                              r["release_p50_us"] / 1e3))
    pool = runs.get("stop/pool/calls_256KiB")
    if pool:
        stop_rows.append(("releasing a `Pool` of two after 20 calls of 256 KiB", pool["real_time"]))
    if stop_rows:
        lines += ["", "### Stopping", "",
                  "From a host's side, through `qova::host`: a plug-in started and connected, then",
                  "stopped idle, after one reply larger than the socket's send buffer, or with a",
                  "call stuck in the model (the busy model, working for 10 s, called with a 50 ms",
                  "deadline). Medians, in ms.", "",
                  "| measure | ms | target | met |", "|---|---:|---:|---|"]
        for label, value in stop_rows:
            ok = value <= STOP_TARGET_MS
            missed += not ok
            lines.append(f"| {label} | {value:.1f} | ≤ {STOP_TARGET_MS} | {met(ok)} |")
    return lines, missed


# --- memory ----------------------------------------------------------------------------------

IDLE_TARGET = 1.2
ECHO_PAYLOADS = 5.0


def mib(n):
    return n / (1024 * 1024)


def memory_section(runs):
    lines = [
        "## Memory",
        "",
        "Peak resident set (VmHWM in /proc/<pid>/status, the kernel's own accounting) of a fresh",
        "process: idle once started, connected to by the host and left alone for 200 ms; then",
        "after echoing one string-heavy payload (escapes and non-ASCII text) of 4 MiB − 64",
        "bytes (the largest whose echo fits gRPC's default 4 MiB message limit). Plug-in: the real",
        "`user` process started by `qova::host::PluginProcess`; echo: the bare gRPC echo server.",
        "MiB; lower is better.",
        "",
        "| measure | plug-in | bare echo | ratio or multiple | target | met |",
        "|---|---:|---:|---:|---:|---|",
    ]
    missed = 0
    ours = runs.get("memory/plugin")
    echo = runs.get("memory/grpc_echo")
    if ours and echo:
        ratio = ours["idle_peak_bytes"] / echo["idle_peak_bytes"]
        ok = ratio <= IDLE_TARGET
        missed += not ok
        lines.append(f"| idle peak | {mib(ours['idle_peak_bytes']):.1f} | "
                     f"{mib(echo['idle_peak_bytes']):.1f} | {ratio:.2f}× the echo | "
                     f"≤ {IDLE_TARGET:.2f}× | {met(ok)} |")
        lines.append(f"| peak while echoing the payload | {mib(ours['echo_peak_bytes']):.1f} | "
                     f"{mib(echo['echo_peak_bytes']):.1f} | – | – | – |")
        growth = (ours["echo_peak_bytes"] - ours["idle_peak_bytes"]) / ours["payload_bytes"]
        echo_growth = (echo["echo_peak_bytes"] - echo["idle_peak_bytes"]) / echo["payload_bytes"]
        ok = growth <= ECHO_PAYLOADS
        missed += not ok
        lines.append(f"| peak above idle, in payloads | {growth:.2f} | {echo_growth:.2f} | "
                     f"{growth:.2f}× the payload | ≤ {ECHO_PAYLOADS:.0f}× | {met(ok)} |")
    return lines, missed


# --- pool ------------------------------------------------------------------------------------

POOL_TARGET_BIG = 3.2  # on 8 cores or more


def pool_target(cores):
    """The pool-of-4 / one-process ratio to reach on a machine with `cores` cores."""
    return POOL_TARGET_BIG if cores >= 8 else 0.8 * min(cores, 4)


def pool_section(runs):
    lines = [
        "## Supervised pool",
        "",
        "Calls per second of 16 callers through `qova::host::Pool` over a CPU-bound model",
        "(`bench/peers/busy_model.cc`: about 200 µs of CPU work per call, one call at a time per",
        "process): a pool of 4 processes against a pool of 1, side by side in one run. The target",
        f"is ≥ {POOL_TARGET_BIG}× on 8 cores or more, else ≥ 0.8 × the core count (up to 4).",
        "",
        "| processes | calls/s | p99 latency | ratio | cores | target | met |",
        "|---:|---:|---:|---:|---:|---:|---|",
    ]
    one = runs.get("pool/processes:1/callers:16")
    four = runs.get("pool/processes:4/callers:16")
    if one is None or four is None:
        return lines + ["", "No pool results."], 1
    cores = int(four.get("cores", os.cpu_count() or 1))
    ratio = four["items_per_second"] / one["items_per_second"]
    target = pool_target(cores)
    ok = ratio >= target
    lines.append(f"| 1 | {one['items_per_second']:.0f} | {one.get('p99_us', 0):.0f} µs | 1.00× | "
                 f"{cores} | – | – |")
    lines.append(f"| 4 | {four['items_per_second']:.0f} | {four.get('p99_us', 0):.0f} µs | "
                 f"{ratio:.2f}× | {cores} | ≥ {target:.1f}× "
                 f"({'8 or more cores' if cores >= 8 else f'{cores} cores'}) | {met(ok)} |")
    return lines, int(not ok)


# --- limits ----------------------------------------------------------------------------------

LIMITS_LATENCY_TARGET = 1.02  # with every limit set, against none
WATCH_CORE_TARGET_PCT = 0.5   # of one core per plug-in process


def limits_section(runs):
    lines = [
        "## Limits on a plug-in process",
        "",
        "One `Exec` round trip to a `user` process without limits and to one with every limit set",
        "(memory and processes watched every 100 ms, CPU time, nice level, descriptors, an",
        "address-space backstop), the calls alternating between the two (medians); and one look",
        "of the memory and process watch at a live `user` process, as a share of one core at one",
        "look per 100 ms. Targets: latency within",
        f"{(LIMITS_LATENCY_TARGET - 1) * 100:.0f}% of no limits, the watch at most "
        f"{WATCH_CORE_TARGET_PCT}% of one core per process.",
        "",
        "| figure | value | target | met |",
        "|---|---:|---:|---|",
    ]
    call = runs.get("limits/call")
    look = runs.get("limits/watch_look")
    if call is None or look is None:
        return lines + ["", "No limits results."], 1
    ratio = call["ratio"]
    share = look.get("core_share_pct", 0.0)
    ok_latency = ratio <= LIMITS_LATENCY_TARGET
    ok_watch = share <= WATCH_CORE_TARGET_PCT
    lines.append(f"| call, no limits (median) | {call['none_us']:.1f} µs | – | – |")
    lines.append(f"| call, every limit (median) | {call['every_us']:.1f} µs ({ratio:.3f}×) | "
                 f"≤ {LIMITS_LATENCY_TARGET:.2f}× | {met(ok_latency)} |")
    lines.append(f"| one watch look ({look.get('processes', 0):.0f} process) | "
                 f"{look['real_time']:.1f} µs = {share:.3f}% of a core | "
                 f"≤ {WATCH_CORE_TARGET_PCT}% | {met(ok_watch)} |")
    return lines, int(not ok_latency) + int(not ok_watch)


# --- Python ----------------------------------------------------------------------------------

PYTHON_HOST_TARGET = 1.3  # a Python host's exec against a bare grpcio call, p50


def python_section(runs, context=None):
    context = context or {}
    when = ""
    if context.get("date"):
        load = context.get("load_avg") or ["?"]
        when = f" Measured {context['date'][:10]} at a load average of {load[0]}."
    lines = [
        "## Python",
        "",
        "A Python host (`qova.start`, /usr/bin/python3) calling the C++ `user` over its Unix socket",
        "with 1 KiB of arguments (mixed records): `exec` (arguments encoded, the reply decoded by its",
        "tag), `exec_raw` (the reply's bytes and tag) and a bare grpcio unary call on a second",
        "channel to the same socket (generated classes, the payload made once), taking turns call",
        "by call. Ratio: the median of the rounds' p50 ratios. Target: `exec` within",
        f"{PYTHON_HOST_TARGET:.1f}× the bare call.{when}",
        "",
        "| call | p50 | p99 | against bare grpcio (p50) | target | met |",
        "|---|---:|---:|---:|---:|---|",
    ]
    bare = runs.get("python/host/grpcio")
    if bare is None:
        return lines + ["", "No Python host results."], 1
    missed = 0
    for kind, target in (("exec", PYTHON_HOST_TARGET), ("exec_raw", None)):
        r = runs.get("python/host/" + kind)
        if r is None:
            continue
        ok = target is None or r["ratio_p50"] <= target
        missed += not ok
        lines.append(f"| `{kind}` | {r['p50_us']:.0f} µs | {r['p99_us']:.0f} µs | "
                     f"{r['ratio_p50']:.2f}× | "
                     + (f"≤ {target:.1f}× | {met(ok)} |" if target else "– | – |"))
    lines.append(f"| bare grpcio | {bare['p50_us']:.0f} µs | {bare['p99_us']:.0f} µs | – | – | – |")
    lines += [
        "",
        "The Python plug-in `user.py` against the C++ `user`, both called by `qova-call --repeat`",
        "(the C++ launcher, one process) with the same arguments, in alternating rounds (medians",
        "of the rounds). For reference; no target.",
        "",
        "| callers | `user` calls/s | `user.py` calls/s | ratio | `user` p50 | `user.py` p50 | ratio |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for callers in (1, 16):
        cpp = runs.get(f"python/plugin/user/{callers}")
        py = runs.get(f"python/plugin/user.py/{callers}")
        if cpp is None or py is None:
            continue
        lines.append(f"| {callers} | {cpp['qps']:.0f} | {py['qps']:.0f} | "
                     f"{py['qps'] / cpp['qps']:.2f}× | {cpp['p50_us']:.0f} µs | "
                     f"{py['p50_us']:.0f} µs | {py['p50_us'] / cpp['p50_us']:.2f}× |")
    return lines, missed


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = [
        ("plug-in", "plugin/plaintext", "C0"),
        ("hand-written (simdjson + RapidJSON)", "handwritten", "C3"),
        ("bare gRPC echo", "grpc_echo/plaintext", "C1"),
        ("Unix-socket floor", "socket_floor", "C2"),
    ]
    fig, axes = plt.subplots(1, 2, figsize=(12, 5), dpi=110, sharey=True)
    for ax, kind in zip(axes, ("records", "string")):
        sizes = [size for k, size in RT_SHAPES if k == kind]
        for label, server, color in series:
            for callers, style in ((1, "-"), (16, "--")):
                xs, p50, p99 = [], [], []
                for size in sizes:
                    r = rt(runs, server, kind, size, callers)
                    if r is not None:
                        xs.append(size)
                        p50.append(r["p50_us"])
                        p99.append(r["p99_us"])
                if not xs:
                    continue
                ax.plot(xs, p50, style, color=color, marker="o",
                        label=f"{label}, {callers} caller{'s' if callers > 1 else ''} (p50)")
                ax.fill_between(xs, p50, p99, color=color, alpha=0.06)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels([size_label(s) for s in sizes])
        ax.set_xlabel(f"payload size ({'records' if kind == 'records' else 'one long string'})")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("round-trip latency (µs), shaded up to p99")
    axes[0].legend(fontsize=7)
    fig.suptitle("One Exec over a Unix socket, plaintext")
    fig.tight_layout()
    fig.savefig(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    _, json_runs = load(os.path.join(args.results, "json.json"))
    _, rt_runs = load(os.path.join(args.results, "roundtrip.json"))

    out = ["# Benchmark results", ""]
    if args.quick:
        out += ["Quick run (each benchmark for a moment): the figures only show that everything",
                "runs; they are not measurements.", ""]
    reps = ""
    if not args.quick:
        reps = (" Each figure is the median of 5 repetitions run in random order, except the"
                " throughput's, whose rounds interleave the servers (see there).")
    start_load = ""
    try:
        with open(os.path.join(args.results, "load_at_start.txt")) as f:
            start_load = (" Load averages (1, 5, 15 minutes) when the run started: "
                          + ", ".join(f.read().split()) + ".")
    except OSError:
        pass
    out += [f"Machine: {machine_line()}.{start_load}", "",
            f"Run {datetime.date.today().isoformat()} by `bench/run`: the release preset "
            "(-O3, NDEBUG), GCC. Raw Google Benchmark output: results/json.json, "
            "results/json_mimalloc.json, "
            "results/roundtrip.json, results/throughput.json, results/growth.json, "
            f"results/lifecycle.json, results/pool.json, results/limits.json and results/python.json (the "
            f"Python side's script, bench/python_bench.py).{reps} The machine is shared, so "
            "absolute figures drift between runs; the ratios are taken side by side within one "
            "run.", ""]
    json_lines, json_missed = json_section(json_runs)
    rt_lines, rt_missed = roundtrip_section(rt_runs)
    out += json_lines + ["", f"JSON targets missed: {json_missed}.", ""]
    mimalloc_path = os.path.join(args.results, "json_mimalloc.json")
    if os.path.exists(mimalloc_path):
        out += allocator_section(json_runs, load(mimalloc_path)[1]) + [""]
    out += rt_lines + ["", f"Round-trip targets missed: {rt_missed}.", "",
                       "![round-trip latency against payload size](latency.png)", ""]
    for file_name, section, what in (("throughput.json", throughput_section, "Throughput"),
                                     ("growth.json", growth_section, "Growth"),
                                     ("lifecycle.json", startup_section, "Start-up"),
                                     ("lifecycle.json", memory_section, "Memory"),
                                     ("pool.json", pool_section, "Pool"),
                                     ("limits.json", limits_section, "Limits"),
                                     ("python.json", python_section, "Python")):
        path = os.path.join(args.results, file_name)
        if not os.path.exists(path):
            out += [f"{what}: no results ({file_name} is missing).", ""]
            continue
        context, section_runs = load(path)
        if section is python_section:
            section_lines, section_missed = section(section_runs, context)
        else:
            section_lines, section_missed = section(section_runs)
        out += section_lines + ["", f"{what} targets missed: {section_missed}.", ""]
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "PROFILE.md")):
        out += ["Where the time goes for the missed targets: [PROFILE.md](PROFILE.md).", ""]
    with open(args.markdown, "w") as f:
        f.write("\n".join(out))
    plot(rt_runs, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
