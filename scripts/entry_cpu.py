#!/usr/bin/python3
"""Runs the CTest entries of a build folder as CTest would (command, working
folder, environment, timeout) and prints what each cost: wall seconds and the
user and system CPU seconds of its whole process tree (every process the
entry started and waited for, outside tools included), costliest first.

  python3 scripts/entry_cpu.py [--build build/asan] [-j 8] [-R REGEX] [-E REGEX]
                               [--out costs.tsv] [--top 25]

The entries run with a temporary folder of this run's own as TMPDIR, as in
scripts/test.sh. Pin the run with taskset to compare two trees side by side.
An entry that fails is marked FAILED in the table and makes the exit code 1.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


def entries(build, include, exclude):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    result = []
    for test in json.loads(listing)["tests"]:
        name = test["name"]
        if include and not re.search(include, name):
            continue
        if exclude and re.search(exclude, name):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED"):
            continue
        result.append({
            "name": name,
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "env": props.get("ENVIRONMENT", []),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "cost": float(props.get("COST", 0)),
            "fail_re": props.get("FAIL_REGULAR_EXPRESSION", []),
        })
    result.sort(key=lambda e: -e["cost"])
    return result


def run_one(entry, tmpdir, pids=None):
    env = dict(os.environ)
    env["TMPDIR"] = tmpdir
    for item in entry["env"]:
        key, _, value = item.partition("=")
        env[key] = value
    out = tempfile.TemporaryFile(dir=tmpdir)
    start = time.monotonic()
    proc = subprocess.Popen(entry["command"], cwd=entry["cwd"], env=env, stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    if pids:
        with open(pids, "a") as f:
            f.write(f"{proc.pid}\t{entry['name']}\n")
    timer = threading.Timer(entry["timeout"], lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    out.seek(0)
    text = out.read().decode(errors="replace")
    out.close()
    failed = proc.returncode != 0 or any(re.search(r, text) for r in entry["fail_re"])
    return {"name": entry["name"], "rc": proc.returncode, "failed": failed, "wall": wall,
            "user": usage.ru_utime, "sys": usage.ru_stime, "rss_mib": usage.ru_maxrss / 1024,
            "faults": usage.ru_minflt + usage.ru_majflt,
            "tail": text[-3000:] if failed else ""}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/asan")
    parser.add_argument("-j", type=int, default=8)
    parser.add_argument("-R", dest="include")
    parser.add_argument("-E", dest="exclude")
    parser.add_argument("--out", help="every entry's figures as tab-separated lines")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--pids", help="a file that gets each entry's process id and name, for matching a perf record")
    args = parser.parse_args()

    todo = entries(args.build, args.include, args.exclude)
    tmpdir = tempfile.mkdtemp(prefix="entry-cpu.")
    results = []
    lock = threading.Lock()
    queue = list(todo)
    started = time.monotonic()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                entry = queue.pop(0)
            result = run_one(entry, tmpdir, args.pids)
            with lock:
                results.append(result)
                mark = "FAILED " if result["failed"] else ""
                print(f"{len(results)}/{len(todo)} {mark}{result['name'][:90]} "
                      f"{result['user'] + result['sys']:.1f} cpu s, {result['wall']:.1f} s",
                      file=sys.stderr, flush=True)

    threads = [threading.Thread(target=worker) for _ in range(args.j)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - started
    subprocess.run(["rm", "-rf", tmpdir])

    results.sort(key=lambda r: -(r["user"] + r["sys"]))
    total = sum(r["user"] + r["sys"] for r in results)
    if args.out:
        with open(args.out, "w") as f:
            f.write("cpu\tuser\tsys\twall\trss_mib\tfaults\trc\tname\n")
            for r in results:
                f.write(f"{r['user'] + r['sys']:.2f}\t{r['user']:.2f}\t{r['sys']:.2f}\t{r['wall']:.2f}\t"
                        f"{r['rss_mib']:.0f}\t{r['faults']}\t{r['rc']}\t{r['name']}\n")
    print(f"{len(results)} entries, {total:.0f} CPU s "
          f"({sum(r['user'] for r in results):.0f} user + {sum(r['sys'] for r in results):.0f} system, "
          f"{sum(r['faults'] for r in results)} page faults), "
          f"{wall:.0f} s wall at -j {args.j}")
    print(f"{'cpu s':>8} {'user':>8} {'sys':>7} {'wall':>7} {'faults':>9}  entry")
    for r in results[:args.top]:
        print(f"{r['user'] + r['sys']:8.1f} {r['user']:8.1f} {r['sys']:7.1f} {r['wall']:7.1f} {r['faults']:9d}  {r['name']}")
    failed = [r for r in results if r["failed"]]
    for r in failed:
        print(f"FAILED {r['name']} (exit {r['rc']}):\n{r['tail']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
