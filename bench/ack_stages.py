#!/usr/bin/env python3
"""Where an acknowledgement's time goes, read from a system-call trace of the
running desk (strace -f -tt -T -y -e trace=accept4,recvfrom,sendto,fdatasync,fsync).

For each connection the listener accepted: accept and read (accept4 to the
last recvfrom with bytes), parse and commit wait (to the start of the inbox's
fdatasync: the request is parsed, logged and handed to the inbox, whose
commit waits for any commit before it and writes its pages), the inbox's
disk sync itself, and the answer (the sync's end to the last sendto). When
another connection's thread wrote the shared commit, its sync counts. The
slowest scans are listed with the disk syncs of other threads (main database,
its log) that overlapped them.

    ack_stages.py TRACE [slowest]"""
import collections
import re
import sys

FULL = re.compile(r'^(\d+) (\d\d):(\d\d):(\d\d\.\d+) (\w+)\((.*)\) = (.*?) <([\d.]+)>$')
UNFINISHED = re.compile(r'^(\d+) (\d\d):(\d\d):(\d\d\.\d+) (\w+)\((.*) <unfinished \.\.\.>$')
RESUMED = re.compile(r'^(\d+) (\d\d):(\d\d):(\d\d\.\d+) <\.\.\. (\w+) resumed>(.*)\) = (.*?) <([\d.]+)>$')
INBOX_LOG = "event-inbox.db-wal"


def seconds(hours, minutes, secs):
    return int(hours) * 3600 + int(minutes) * 60 + float(secs)


def read_calls(path):
    calls, pending = [], {}
    with open(path, errors="replace") as trace:
        for line in trace:
            line = line.rstrip("\n")
            found = FULL.match(line)
            if found:
                tid, h, m, s, name, args, ret, took = found.groups()
                calls.append(dict(tid=int(tid), t=seconds(h, m, s), sc=name, args=args, ret=ret, d=float(took)))
                continue
            found = UNFINISHED.match(line)
            if found:
                tid, h, m, s, name, args = found.groups()
                pending[(int(tid), name)] = (seconds(h, m, s), args)
                continue
            found = RESUMED.match(line)
            if found:
                tid, h, m, s, name, rest, ret, took = found.groups()
                start = pending.pop((int(tid), name), None)
                if start:
                    calls.append(dict(tid=int(tid), t=start[0], sc=name, args=start[1] + rest, ret=ret,
                                      d=float(took)))
    calls.sort(key=lambda call: call["t"])
    for call in calls:
        call["end"] = call["t"] + call["d"]
    return calls


def socket_of(text):
    found = re.search(r"socket:\[(\d+)\]", text)
    return found.group(1) if found else None


def file_of(call):
    found = re.match(r"\d+<(.*?)>", call["args"])
    return found.group(1).rsplit("/", 1)[-1] if found else "?"


def scans_of(calls):
    """One entry per answered connection, with its stage boundaries."""
    accepts = {socket_of(c["ret"]): c for c in calls if c["sc"] == "accept4" and socket_of(c["ret"])}
    traffic = collections.defaultdict(list)
    for call in calls:
        if call["sc"] in ("recvfrom", "sendto") and socket_of(call["args"]) in accepts:
            traffic[socket_of(call["args"])].append(call)
    inbox_syncs = [c for c in calls if c["sc"] in ("fdatasync", "fsync") and file_of(c) == INBOX_LOG]
    scans = []
    for sock, accepted in accepts.items():
        reads = [c for c in traffic[sock] if c["sc"] == "recvfrom"]
        sends = [c for c in traffic[sock] if c["sc"] == "sendto"]
        if not reads or not sends:
            continue
        with_bytes = [c for c in reads if c["ret"].split("<")[0].strip().isdigit() and c["ret"].strip() != "0"]
        read_done = (with_bytes or reads)[-1]["end"]
        answer = sends[-1]
        own = [c for c in inbox_syncs if c["tid"] == reads[0]["tid"] and read_done <= c["t"] <= answer["t"]]
        covering = own or [c for c in inbox_syncs if read_done <= c["end"] <= answer["t"]]
        sync = covering[-1] if covering else None
        scans.append(dict(accept=accepted["end"], read_done=read_done, sync=sync, shared=not own,
                          answer_start=answer["t"], end=answer["end"]))
    return sorted(scans, key=lambda scan: scan["accept"])


def stages(scan):
    """accept and read, parse and commit wait, inbox sync, answer (seconds; None without a sync)."""
    read = scan["read_done"] - scan["accept"]
    sync = scan["sync"]
    if sync is None:
        return read, None, None, scan["end"] - scan["read_done"]
    return read, sync["t"] - scan["read_done"], sync["d"], scan["end"] - sync["end"]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def report(path, slowest=6, thread_names=None):
    thread_names = thread_names or {}
    calls = read_calls(path)
    scans = scans_of(calls)
    if not scans:
        print("no answered connection in the trace")
        return
    names = ["accept and read", "parse and commit wait", "inbox disk sync", "answer written", "accept to last byte"]
    columns = [[] for _ in names]
    for scan in scans:
        for i, value in enumerate(stages(scan)):
            if value is not None:
                columns[i].append(value * 1000)
        columns[4].append((scan["end"] - scan["accept"]) * 1000)
    print(f"stages of {len(scans)} traced scans (ms)      p50      p99      max")
    for name, values in zip(names, columns):
        print(f"  {name:<34} {percentile(values, 0.5):8.2f} {percentile(values, 0.99):8.2f} "
              f"{max(values) if values else float('nan'):8.2f}")
    others = [c for c in calls if c["sc"] in ("fdatasync", "fsync") and file_of(c) != INBOX_LOG]
    print(f"the {slowest} slowest, stage by stage (ms), with the other disk syncs that overlapped them:")
    for scan in sorted(scans, key=lambda s: s["accept"] - s["end"])[:slowest]:
        read, wait, sync, answer = (v * 1000 if v is not None else float("nan") for v in stages(scan))
        print(f"  {(scan['end'] - scan['accept']) * 1000:8.2f}: accept and read {read:.2f}, parse and commit wait "
              f"{wait:.2f}, inbox sync {sync:.2f}{' (shared)' if scan['shared'] else ''}, answer {answer:.2f}")
        for call in others:
            if call["end"] > scan["accept"] and call["t"] < scan["end"]:
                print(f"      {call['sc']} of {file_of(call)} (thread {thread_names.get(call['tid'], call['tid'])}) from "
                      f"{(call['t'] - scan['accept']) * 1000:+.1f} ms, {call['d'] * 1000:.1f} ms long")


if __name__ == "__main__":
    report(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 6)
