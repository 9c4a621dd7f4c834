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

JSON_TARGETS = {"rapidjson": 1.0, "nlohmann": 3.0}
PEER_LABELS = {
    "rapidjson": "RapidJSON (default flags)",
    "rapidjson_fullprec": "RapidJSON (full precision)",
    "nlohmann": "nlohmann::json",
    "simdjson": "simdjson DOM",
}
SIZES = [16, 1024, 64 * 1024, 1024 * 1024]


def load(path):
    """Benchmark name -> the run to quote (the median aggregate when there are repetitions)."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        name = re.sub(r"/manual_time$", "", name)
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
    order = ["call_100B", "mixed_64KiB", "numbers_1MiB", "strings_1MiB"]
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
        "of times on the same data). Ratio = ours / peer's; higher is better for us.",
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
                target = JSON_TARGETS.get(peer)
                if target is None:
                    target_text, met_text = ("distance to the limit" if peer == "simdjson"
                                             else "(for reference)"), "–"
                else:
                    target_text, met_text = f"≥ {target:.2f}×", met(ratio >= target)
                    missed += ratio < target
                lines.append(f"| {op} | {doc} | {mbps(ours):.0f} | {PEER_LABELS[peer]} | "
                             f"{mbps(theirs):.0f} | {ratio:.2f}× | {target_text} | {met_text} |")
    return lines, missed


def rt(runs, kind, mode, size):
    return runs.get(f"roundtrip/{kind}/{mode}/{size}" if mode else f"roundtrip/{kind}/{size}")


def roundtrip_section(runs):
    lines = [
        "## Round trip",
        "",
        "One call from the host's side of the Unix socket, latency in µs (p50 / p99 of single",
        "calls). Plug-in: `Exec` through `ClientGRPC` to the real `user` process started by",
        "`qova::host::PluginProcess`. Echo: a bare gRPC echo server, same library, same transport",
        "security. Floor: a raw length-prefixed ping-pong over a Unix socket. Ratio = plug-in p50 /",
        "echo p50; lower is better for us.",
        "",
        "| transport | payload | plug-in p50 | plug-in p99 | echo p50 | echo p99 | floor p50 "
        "| ratio to echo | target | met |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    missed = 0
    for mode in ("plaintext", "mtls"):
        for size in SIZES:
            ours = rt(runs, "plugin", mode, size)
            echo = rt(runs, "grpc_echo", mode, size)
            floor = rt(runs, "socket_floor", None, size)
            if ours is None or echo is None:
                continue
            ratio = ours["p50_us"] / echo["p50_us"]
            target = 1.5 if size >= 1024 * 1024 else 1.15
            ok = ratio <= target
            missed += not ok
            floor_text = f"{floor['p50_us']:.0f}" if floor else "–"
            label = "mutual TLS" if mode == "mtls" else "plaintext"
            lines.append(
                f"| {label} | {size_label(size)} | {ours['p50_us']:.0f} | {ours['p99_us']:.0f} | "
                f"{echo['p50_us']:.0f} | {echo['p99_us']:.0f} | {floor_text} | {ratio:.2f}× | "
                f"≤ {target:.2f}× | {met(ok)} |")
    return lines, missed


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = [
        ("plug-in, plaintext", "plugin", "plaintext", "C0", "-"),
        ("plug-in, mutual TLS", "plugin", "mtls", "C0", "--"),
        ("bare gRPC echo, plaintext", "grpc_echo", "plaintext", "C1", "-"),
        ("bare gRPC echo, mutual TLS", "grpc_echo", "mtls", "C1", "--"),
        ("Unix-socket floor", "socket_floor", None, "C2", "-"),
    ]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=110)
    for label, kind, mode, color, style in series:
        xs, p50, p99 = [], [], []
        for size in SIZES:
            r = rt(runs, kind, mode, size)
            if r is not None:
                xs.append(size)
                p50.append(r["p50_us"])
                p99.append(r["p99_us"])
        if not xs:
            continue
        ax.plot(xs, p50, style, color=color, marker="o", label=f"{label} (p50)")
        ax.fill_between(xs, p50, p99, color=color, alpha=0.08)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(SIZES)
    ax.set_xticklabels([size_label(s) for s in SIZES])
    ax.set_xlabel("payload size")
    ax.set_ylabel("round-trip latency (µs), shaded up to p99")
    ax.set_title("One call over a Unix socket")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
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
        reps = " Each figure is the median of 5 repetitions run in random order."
    out += [f"Machine: {machine_line()}.", "",
            f"Run {datetime.date.today().isoformat()} by `bench/run`: the release preset "
            "(-O3, NDEBUG), GCC. Raw Google Benchmark output: results/json.json and "
            f"results/roundtrip.json.{reps} The machine is shared, so absolute figures drift "
            "between runs; the ratios are taken side by side within one run.", ""]
    json_lines, json_missed = json_section(json_runs)
    rt_lines, rt_missed = roundtrip_section(rt_runs)
    out += json_lines + ["", f"JSON targets missed: {json_missed}.", ""]
    out += rt_lines + ["", f"Round-trip targets missed: {rt_missed}.", "",
                       "![round-trip latency against payload size](latency.png)", ""]
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "PROFILE.md")):
        out += ["Where the time goes for the missed targets: [PROFILE.md](PROFILE.md).", ""]
    with open(args.markdown, "w") as f:
        f.write("\n".join(out))
    plot(rt_runs, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
