"""Processes read from /proc: the ones below one process, and what one holds in memory."""
import os


def process_table():
    """Every process: pid -> (parent pid, command name, the fields of its stat after the name)."""
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        close = s.rfind(")")
        rest = s[close + 2:].split()
        out[int(pid)] = (int(rest[1]), s[s.find("(") + 1:close], rest)
    return out


def descendants(table, root):
    """The pids of `root` and all processes below it in `table`."""
    kids = {}
    for pid, (parent, _, _) in table.items():
        kids.setdefault(parent, []).append(pid)
    found, todo = set(), [root]
    while todo:
        p = todo.pop()
        if p in table and p not in found:
            found.add(p)
            todo += kids.get(p, [])
    return found


def memory_mib(pid):
    """The process's resident and peak resident memory in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) // 1024, int(fields["VmHWM"][0]) // 1024
