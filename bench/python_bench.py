"""The Python side's cost: a Python host calling the C++ `user`, against a bare grpcio call, and
the Python plug-in `user.py` against the C++ `user` under the C++ host.

    /usr/bin/python3 bench/python_bench.py --build build/release-bench --out results/python.json
                                           [--quick]

Host: one `user` process started by qova.start; in each round the same number of calls, taking
turns call by call, through plugin.exec (arguments encoded, the reply decoded by its tag), plugin.exec_raw
(the reply's bytes and tag) and a bare grpcio unary call on a second channel to the same Unix
socket (the generated Request and Response classes, the payload bytes made once). The arguments
are mixed records of about 1 KiB of JSON. Figures: p50 and p99 over all rounds, and the median
of the rounds' p50 ratios against the bare call.

Plug-ins: qova-call's load mode (the C++ launcher and pool, one process) against `user` and
`user.py` in alternating rounds, at 1 and 16 callers, with the same arguments; the medians of
the rounds' calls per second and p50.

Writes JSON shaped as Google Benchmark's output (context, benchmarks with name and figures), so
bench/report.py reads it like the others.
"""
import argparse
import datetime
import json
import os
import random
import statistics
import subprocess
import sys
import time

WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa")
TARGET_BYTES = 1024


def records(target):
    """Arguments whose JSON payload is about `target` bytes: mixed records as in the C++
    benchmarks (an id, a name, a score, a flag, two tags, a null)."""
    rng = random.Random(1)
    out, size = [], 1  # "[" and "]" less one comma
    while True:
        rec = {"id": len(out), "name": rng.choice(WORDS) + " " + rng.choice(WORDS),
               "score": rng.randrange(100000) + rng.randrange(1000) / 1000,
               "active": rng.random() < 0.5, "tags": [rng.choice(WORDS), rng.choice(WORDS)],
               "parent": None}
        n = len(json.dumps(rec, separators=(",", ":"))) + 1
        if size + n + 3 > target:
            break
        out.append(rec)
        size += n
    # A last string argument brings the payload to `target` bytes exactly.
    out.append("x" * (target - size - 3))
    return out


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def host_bench(user, rounds, calls, args):
    import grpc
    import qova
    from qova import jsontext
    from qova._proto import model_pb2

    payload = jsontext.encode(args)
    request = model_pb2.Request(name="echo", payload=payload)
    samples = {"exec": [], "exec_raw": [], "grpcio": []}
    ratios = {"exec": [], "exec_raw": []}
    with qova.start(user) as plugin:
        channel = grpc.insecure_channel("unix:" + plugin.address)
        bare = channel.unary_unary("/proto.Model/Exec",
                                   request_serializer=model_pb2.Request.SerializeToString,
                                   response_deserializer=model_pb2.Response.FromString)
        kinds = {"exec": lambda: plugin.exec("echo", *args),
                 "exec_raw": lambda: plugin.exec_raw("echo", *args),
                 "grpcio": lambda: bare(request, timeout=10)}
        if plugin.exec_raw("echo", *args)[0] != bare(request, timeout=10).response:
            raise SystemExit("python_bench: the two calls disagree")
        for f in kinds.values():  # warm-up
            for _ in range(max(10, calls // 10)):
                f()
        clock = time.perf_counter_ns
        names = list(kinds)
        for _ in range(rounds):
            # The kinds take turns call by call, in a rotating order, so that the machine's
            # drift reaches all of them alike.
            got = {kind: [] for kind in names}
            for i in range(calls):
                for j in range(len(names)):
                    kind = names[(i + j) % len(names)]
                    f = kinds[kind]
                    t = clock()
                    f()
                    got[kind].append((clock() - t) / 1000)
            for kind in names:
                samples[kind] += got[kind]
            for kind in ratios:
                ratios[kind].append(statistics.median(got[kind]) /
                                    statistics.median(got["grpcio"]))
        channel.close()
    out = []
    for kind, got in samples.items():
        got.sort()
        entry = {"name": "python/host/" + kind, "run_type": "iteration", "calls": len(got),
                 "p50_us": percentile(got, 0.5), "p99_us": percentile(got, 0.99),
                 "payload_bytes": len(payload)}
        if kind in ratios:
            entry["ratio_p50"] = statistics.median(ratios[kind])
        out.append(entry)
    return out


def load_round(qova_call, plugin, calls, callers, args):
    argv = [qova_call, "--json", "--repeat", str(calls), "--concurrency", str(callers), plugin,
            "echo"] + [json.dumps(a, separators=(",", ":")) for a in args]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise SystemExit("python_bench: %s failed: %s" % (" ".join(argv[:7]),
                                                          done.stderr.decode()[-2000:]))
    summary = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if summary.get("errors"):
        raise SystemExit("python_bench: %d calls failed on %s" % (summary["errors"], plugin))
    return summary


def plugin_bench(qova_call, plugins, rounds, calls, args):
    out = []
    for callers in (1, 16):
        got = {name: [] for name, _ in plugins}
        for r in range(rounds):
            order = plugins if r % 2 == 0 else list(reversed(plugins))
            for name, exe in order:
                n = calls * (4 if callers > 1 and name == "user" else 1)
                got[name].append(load_round(qova_call, exe, n, callers, args))
        for name, summaries in got.items():
            out.append({"name": "python/plugin/%s/%d" % (name, callers), "run_type": "iteration",
                        "callers": callers, "rounds": len(summaries),
                        "calls": sum(s["calls"] for s in summaries),
                        "qps": statistics.median(s["qps"] for s in summaries),
                        "p50_us": statistics.median(s["p50_us"] for s in summaries),
                        "p99_us": statistics.median(s["p99_us"] for s in summaries)})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="a build directory with user, qova-call "
                    "and the Python package")
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(build, "python", "lib", "python3", "dist-packages"))
    user = os.path.join(build, "app", "plugins", "user", "user")
    user_py = os.path.join(build, "python", "libexec", "qova", "user.py")
    qova_call = os.path.join(build, "tools", "qova-call")
    args = records(TARGET_BYTES)
    if a.quick:
        host_rounds, host_calls, load_rounds, load_calls = 2, 30, 1, 100
    else:
        host_rounds, host_calls, load_rounds, load_calls = 15, 400, 3, 3000
    began = time.monotonic()
    benchmarks = host_bench(user, host_rounds, host_calls, args)
    benchmarks += plugin_bench(qova_call, [("user", user), ("user.py", user_py)], load_rounds,
                               load_calls, args)
    context = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "num_cpus": os.cpu_count(), "python": sys.version.split()[0],
               "load_avg": [float(x) for x in open("/proc/loadavg").read().split()[:3]],
               "seconds": round(time.monotonic() - began, 1), "quick": a.quick}
    with open(a.out, "w") as f:
        json.dump({"context": context, "benchmarks": benchmarks}, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
