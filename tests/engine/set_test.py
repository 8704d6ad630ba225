#!/usr/bin/env python3
"""How a backup puts its set in place: whole or not at all, whatever fails or kills the run, and never
at the cost of a backup the server has counted. Real runs against the emulated instances, with the
file-system fault shim (IOFAULT_LIB) failing or killing the process at each step of the commit.

Boxes as in run_test.py: the installation in bin/, media in bk/, Sales on MSSQLSERVER, restores into
SECOND. set_test.py --list | CASE."""

import fcntl
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kestrune_harness import ST_FAIL, check, iofault_env, main, table_cases  # noqa: E402
import run_test  # noqa: E402
from run_test import finished_output, rc4, snapshot  # noqa: E402

TEMP = ".kestrune-tmp"
FLUSHED = ".kestrune-flushed"
RECORD = ".kestrune-commit"
KEPT = ".kestrune-kept-"
SECOND = "-i=localhost\\SECOND"


class Box(run_test.Box):
    def __init__(self):
        super().__init__(data_mb=2)

    def folder(self, name):
        path = os.path.join(self.bk, name)
        os.mkdir(path)
        return path

    def touch(self, pages=12):
        self.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", str(pages))
        return self.checksum("MSSQLSERVER", "Sales")

    def run_env(self, env, *args):
        st, out, _ = self.kes.run("-D", *args, env=env)
        return st, out

    def restore(self, what, files, kind="F", recovery=True):
        """Restores `files` (a -f= value) into SECOND; a full restore first drops what is there."""
        if kind == "F":
            self.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
        return self.ok(what, "-a=R", "-b=" + kind, "-d=Sales", "-f=" + files, SECOND,
                       "-O=R" if recovery else "-O=N")

    def restored(self):
        return self.checksum("SECOND", "Sales")


def media(folder, n, ext="bak", db="Sales"):
    return [os.path.join(folder, "%s_%d.%s" % (db, k, ext)) for k in range(1, n + 1)]


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith((TEMP, FLUSHED, RECORD)) or KEPT in n)


def named(out, pattern):
    """The [paths] that the lines matching `pattern` (one group around the path) name."""
    return re.findall(pattern, out)


# ---------------------------------------------------------------- the steps of one commit

def commit_steps(box, args, folder, from_flush=False):
    """Runs the backup `args` once with the shim listing its calls on `folder`, and returns the
    steps of its commit, in order: (op, match, nth, label) where the rule "op:match:nth:ACTION"
    acts on exactly that call. The commit begins with the flushed files' last syncs (the movers
    sync them before the server finishes too); `from_flush`: the steps from the first stream's
    flush on (its rename to the flushed name, before the server can count the backup)."""
    log = box.path("steps-%d.log" % time.monotonic_ns())
    rules = "fsync:%s:0:EIO;rename:%s:0:EIO;unlink:%s:0:EIO;write:%s:0:EIO" % (folder, folder, folder, RECORD)
    st, out = box.run_env(iofault_env(rules, log), *args)
    check(st == 0, "listing the steps: status %d" % st, out)
    calls = []
    for line in open(log, encoding="latin-1").read().splitlines():
        op, rest = line.split(" ", 1)
        calls.append((op, rest))
    last_sync = {}
    for i, (op, rest) in enumerate(calls):
        if op == "fsync" and rest.endswith(FLUSHED):
            last_sync[rest] = i
    start = min(last_sync.values())
    if from_flush:
        start = next(i for i, (op, rest) in enumerate(calls) if op == "rename" and rest.endswith(FLUSHED))
    steps = []
    for i in range(start, len(calls)):
        op, rest = calls[i]
        match = rest.split(" ")[0] if op == "rename" else rest
        # The shim counts the calls of one op whose paths hold the match, as here.
        nth = sum(1 for o, r in calls[:i + 1] if o == op and match in r)
        steps.append((op, match, nth, "%s %s #%d" % (op, os.path.relpath(rest, box.dir), nth)))
    return steps


def first_rename(steps):
    return next(i for i, s in enumerate(steps) if s[0] == "rename")


# ---------------------------------------------------------------- the table of commit faults

# Each kind: the backup, its streams, and how a restore reaches the content it holds.
COMMIT_KINDS = {
    "full": dict(bk="F", streams=3, ext="bak"),
    "log": dict(bk="L", streams=2, ext="trn"),
}
FAULT_OPS = {
    "sync": ("fsync",),        # the files', the records' and the folders' syncs
    "record": ("write",),      # the writes of the commit records
    "rename": ("rename",),
    "unlink": ("unlink",),     # the stale options file and the records
}


def commit_fault_case(kind, group):
    """Every step of the chosen ops in the commit of a `kind` backup, failed with EIO: the run ends
    255 and its Error lines name files that hold the new backup; before the records are complete
    the new files are kept aside and the previous set stays, after it the next run completes the
    replacement; either way the new backup restores with its checksum and the next differential
    or log backup restores in chain after it."""
    k = COMMIT_KINDS[kind]

    def case(box):
        ext, n = k["ext"], k["streams"]
        probe = box.folder("probe")
        if kind == "log":
            box.ok("full before the log backups", "-a=B", "-b=F", "-d=Sales", "-f=1@" + box.folder("full0"))
        steps = commit_steps(box, ["-a=B", "-b=" + k["bk"], "-d=Sales", "-f=%d@%s" % (n, probe)], probe)
        boundary = first_rename(steps)
        points = [(i, s) for i, s in enumerate(steps) if s[0] in FAULT_OPS[group]
                  and not (s[0] == "unlink" and s[1].endswith(TEMP))]  # an unused, empty claim
        check(points, "no %s step in the commit: %s" % (group, [s[3] for s in steps]))
        for p, (i, (op, match, nth, label)) in enumerate(points):
            folder = box.folder("p%d" % p)
            files = "%d@%s" % (n, folder)
            backup = ["-a=B", "-b=" + k["bk"], "-d=Sales", "-f=" + files]
            full = None
            if kind == "full":
                box.ok(label + ": previous set", *backup)
            else:
                full = os.path.join(box.folder("f%d" % p), "Sales_1.bak")
                box.ok(label + ": full", "-a=B", "-b=F", "-d=Sales", "-f=" + full)
            before = snapshot(folder)
            new = box.touch()
            st, out = box.run_env(iofault_env("%s:%s:%d:EIO" % (op, match.replace(probe, folder), nth)), *backup)
            check(st == ST_FAIL, "%s: status %d" % (label, st), out)
            if i < boundary:
                kept = named(out, r"is kept as \[([^\]]+)\]")
                check("The server has recorded this backup" in out and len(kept) >= n and
                      all(os.path.exists(f) for f in kept),
                      "%s: the kept files are not named" % label, out)
                check({f: b for f, b in snapshot(folder).items() if KEPT not in f} == before,
                      "%s: the previous set changed" % label, str(list(snapshot(folder))))
                check(not [f for f in leftovers(folder) if KEPT not in f], "%s: leftovers %s" % (
                    label, leftovers(folder)))
                restorable = ",".join(f for f in kept if not f.endswith("_opts"))
            else:
                holders = named(out, r"The new backup is in \[([^\]]+)\]")
                check(len(holders) == n + (kind == "full") and all(os.path.exists(f) for f in holders) and
                      "The next run on these files completes the replacement." in out,
                      "%s: the files holding the new backup are not named" % label, out)
                box.ok(label + ": verify, which completes the replacement", "-a=V", "-b=" + k["bk"], "-d=Sales",
                       "-f=" + files)
                check(not leftovers(folder), "%s: leftovers after the verify: %s" % (label, leftovers(folder)))
                restorable = ",".join(media(folder, n, ext))
            # The next backup chains after the one the server counted.
            nxt = box.touch()
            nxt_kind = "D" if kind == "full" else "L"
            nxt_files = "%d@%s" % (n, box.folder("n%d" % p))
            box.ok(label + ": next backup", "-a=B", "-b=" + nxt_kind, "-d=Sales", "-f=" + nxt_files)
            if kind == "full":
                box.restore(label + ": restore", restorable, recovery=False)
            else:
                box.restore(label + ": restore the full", full, recovery=False)
                box.restore(label + ": restore", restorable, "L", recovery=False)
            box.restore(label + ": restore the next", nxt_files, nxt_kind)
            check(box.restored() == nxt, "%s: the chain does not restore to the content (new %s)" % (label, new))

    case.__doc__ = commit_fault_case.__doc__
    return case


for _kind in COMMIT_KINDS:
    for _group in FAULT_OPS:
        globals()["case_commit_faults_%s_%s" % (_kind, _group)] = commit_fault_case(_kind, _group)


def case_stream_fails_after_the_server_finished(box):
    """A stream whose media file fails to sync at its close, when the server may already have
    finished: the run ends 255 and keeps what the server counted. Kept files are named and the
    previous set stays; either way the next differential restores in chain after the backup the
    server counted, so no counted backup is lost."""
    for k in (1, 2):
        folder = box.folder("s%d" % k)
        files = "2@" + folder
        box.ok("stream %d: previous set" % k, "-a=B", "-b=F", "-d=Sales", "-f=" + files)
        before = snapshot(folder)
        box.touch()
        flushed = media(folder, 2)[k - 1] + FLUSHED
        st, out = box.run_env(iofault_env("fsync:%s:1:EIO" % flushed), "-a=B", "-b=F", "-d=Sales", "-f=" + files)
        check(st == ST_FAIL, "stream %d: status %d" % (k, st), out)
        kept = named(out, r"is kept as \[([^\]]+)\]")
        check({f: b for f, b in snapshot(folder).items() if KEPT not in f} == before,
              "stream %d: the previous set changed" % k, str(list(snapshot(folder))))
        check(all(os.path.exists(f) for f in kept) and sorted(kept) == sorted(
            os.path.join(folder, f) for f in os.listdir(folder) if KEPT in f), "stream %d: kept files" % k, out)
        if kept:
            check("The server has recorded this backup" in out and len(kept) == 3,
                  "stream %d: the kept set is not whole" % k, out)
        restorable = ",".join(f for f in kept if not f.endswith("_opts")) if kept else files
        box.touch()
        other = "2@" + box.folder("d%d" % k)
        box.ok("stream %d: differential" % k, "-a=B", "-b=D", "-d=Sales", "-f=" + other)
        box.restore("stream %d: restore the full" % k, restorable, recovery=False)
        box.restore("stream %d: restore the differential" % k, other, "D")
        check(box.restored() == box.checksum("MSSQLSERVER", "Sales"), "stream %d: the chain differs" % k)


def case_keeping_aside_fails(box):
    """When even the rename to a kept name fails, the Error lines say where the new backup is, and
    it is there, whole."""
    folder = box.folder("set")
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=2@" + folder]
    box.ok("previous set", *backup)
    op, match, nth, _ = commit_steps(box, backup, folder)[0]
    new = box.touch()
    st, out = box.run_env(iofault_env("%s:%s:%d:EIO;rename:%s:1+:EXDEV" % (op, match, nth, KEPT)), *backup)
    check(st == ST_FAIL, "status %d" % st, out)
    left = named(out, r"could not be kept aside \([^)]*\): it is \[([^\]]+)\]; move it elsewhere")
    check(len(left) == 3 and all(os.path.exists(f) for f in left), "the files are not named", out)
    # Moved elsewhere by hand, as the lines say, they restore.
    moved = box.folder("moved")
    for f in left:
        os.rename(f, os.path.join(moved, os.path.basename(f).rsplit(".kestrune-", 1)[0]))
    box.restore("restore of the moved files", "2@" + moved)
    check(box.restored() == new, "the moved files do not hold the new backup")


# ---------------------------------------------------------------- kills around the commit

def settle_and_check(box, label, folder, files, old, new, want, roller):
    """After a kill: the `roller` run (verify or restore) completes or ignores what was left, and
    the files then hold the whole old set or the whole new one (`want`: "old", "new" or None for
    either). Returns the content now in the files and the roller's output."""
    if roller == "verify":
        st, out = box.run("-a=V", "-b=F", "-d=Sales", "-f=" + files)
        check(st == 0, "%s: verify status %d" % (label, st), out)
        box.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
        st, out2 = box.run("-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R")
    else:
        box.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
        st, out = box.run("-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R")
    check(st == 0, "%s: restore status %d" % (label, st), out)
    got = box.restored()
    check(got in (old, new), "%s: the files hold neither set whole" % label, out)
    if want:
        check(got == (old if want == "old" else new), "%s: the files hold the %s set" % (
            label, "new" if got == new else "old"), out)
    check(not [f for f in leftovers(folder) if f.endswith(RECORD)], "%s: records left: %s" % (
        label, leftovers(folder)))
    if "it is in place now" in out:
        check(got == new, "%s: the %s says it completed a set that is not the new one" % (label, roller), out)
    return got, out


def kill_case(group):
    """kill -9 at every chosen call of a full backup's commit over a good set: the verify or the
    restore that comes next leaves the old set or the new one whole (and the new one from the first
    rename on), restored with its checksum."""

    def case(box):
        folder = box.folder("set")
        files = "3@" + folder
        backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
        box.ok("previous set", *backup)
        steps = commit_steps(box, backup, folder)
        # The set is committed once the last record is written whole: a kill up to that write
        # leaves the old set, any later one the new.
        last_record = max(i for i, s in enumerate(steps) if s[0] == "write")
        old = box.checksum("MSSQLSERVER", "Sales")
        for i, (op, match, nth, label) in enumerate(steps):
            if op not in group:
                continue
            new = box.touch()
            st, out = box.run_env(iofault_env("%s:%s:%d:KILL" % (op, match, nth)), *backup)
            check(st == -signal.SIGKILL, "%s: not killed (%d)" % (label, st), out)
            old, out = settle_and_check(box, "killed at " + label, folder, files, old, new,
                                        "old" if i <= last_record else "new", "verify" if i % 2 else "restore")
            if op == "rename":
                check("it is in place now" in out, "killed at %s: not completed with a Warn line" % label, out)

    case.__doc__ = kill_case.__doc__
    return case


case_kills_syncs = kill_case(("fsync",))
case_kills_renames_writes_unlinks = kill_case(("rename", "write", "unlink"))


def case_kills_timed(box):
    """kill -9 at moments after the server has finished: the old set or the new one, whole."""
    folder = box.folder("set")
    files = "4@" + folder
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
    box.ok("previous set", *backup)
    old = box.checksum("MSSQLSERVER", "Sales")
    # The commit follows the statement by up to a second (the wait for the device threads).
    for delay in (0.0, 0.1, 0.4, 0.7, 0.85, 0.95, 1.05, 1.2, 1.5):
        new = box.touch()
        n = len(box.log())
        p = box.start(*backup)
        deadline = time.monotonic() + 60
        while p.poll() is None and "successfully processed" not in box.log()[n:] and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(delay)
        p.kill()
        finished_output(p)
        old, _ = settle_and_check(box, "killed %.2f s after the statement" % delay, folder, files, old, new, None,
                               "verify" if delay < 0.9 else "restore")


def case_first_backup_killed_mid_commit(box):
    """A first backup killed at each rename exists only as temporary files and records: a verify
    or a restore completes it before it looks for the files."""
    for kind, ext in (("F", "bak"), ("L", "trn")):
        probe = box.folder("probe" + kind)
        steps = [s for s in commit_steps(box, ["-a=B", "-b=" + kind, "-d=Sales", "-f=2@" + probe], probe)
                 if s[0] == "rename"]
        for p, (op, match, nth, label) in enumerate(steps):
            folder = box.folder("%s%d" % (kind, p))
            full = None
            if kind == "L":
                full = os.path.join(folder, "full.bak")
                box.ok(label + ": full", "-a=B", "-b=F", "-d=Sales", "-f=" + full)
            content = box.touch()
            files = ",".join(media(folder, 2, ext))
            st, out = box.run_env(iofault_env("%s:%s:%d:KILL" % (op, os.path.join(folder, os.path.basename(match)),
                                                                 nth)), "-a=B", "-b=" + kind, "-d=Sales",
                                  "-f=2@" + folder)
            check(st == -signal.SIGKILL, "%s %s: not killed (%d)" % (kind, label, st), out)
            check(any(f.endswith((TEMP, FLUSHED)) for f in os.listdir(folder)), "%s %s: no file left to rename" % (
                kind, label))
            if kind == "F":
                st, out = box.run("-a=V", "-b=F", "-d=Sales", "-f=" + files)
                check(st == 0 and "it is in place now" in out, "%s %s: the verify did not complete it (%d)" % (
                    kind, label, st), out)
                box.restore(kind + " " + label + ": restore", files)
            else:
                box.restore(kind + " " + label + ": restore the full", full, recovery=False)
                out = box.restore(kind + " " + label + ": restore", files, "L")
                check("it is in place now" in out, "%s %s: the restore did not complete it" % (kind, label), out)
            check(box.restored() == content, "%s %s: restored content" % (kind, label))
            check(not leftovers(folder), "%s %s: leftovers %s" % (kind, label, leftovers(folder)))


def case_commit_held_by_a_live_run(box):
    """Records whose temporary files a live run holds are that run's: a verify waits for it (here
    the hold goes after 2 s and the verify completes the set); a backup still held after its wait
    is refused without touching anything."""
    folder = box.folder("set")
    files = "2@" + folder
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
    box.ok("previous set", *backup)
    rename = [s for s in commit_steps(box, backup, folder) if s[0] == "rename"][0]
    new = box.touch()
    st, out = box.run_env(iofault_env("rename:%s:%d:KILL" % (rename[1], rename[2])), *backup)
    check(st == -signal.SIGKILL, "not killed (%d)" % st, out)

    def hold():
        fds = [os.open(os.path.join(folder, f), os.O_WRONLY) for f in os.listdir(folder) if f.endswith(FLUSHED)]
        for fd in fds:
            fcntl.flock(fd, fcntl.LOCK_EX)
        return fds

    fds = hold()
    left = snapshot(folder)
    n = len(box.batches())
    st, out = box.run(*backup)
    check(st == ST_FAIL and "is being written by another run." in out, "held backup: status %d" % st, out)
    check(snapshot(folder) == left, "held backup: the files changed")
    check(not any(b.startswith("BACKUP") for b in box.batches()[n:]), "held backup: submitted")

    p = box.start("-a=V", "-b=F", "-d=Sales", "-f=" + files)
    time.sleep(2)
    check(p.poll() is None, "the verify did not wait for the holder")
    for fd in fds:
        os.close(fd)
    st, out = finished_output(p)
    check(st == 0 and "it is in place now" in out, "verify after the hold: status %d" % st, out)
    box.restore("restore", files)
    check(box.restored() == new, "the completed set differs")


# ---------------------------------------------------------------- what cannot become a media file

def case_unwritable_media(box):
    """A stream file that cannot become a media file is refused when the set is claimed: one Error
    line naming it, status 255, nothing submitted, the previous set untouched."""
    folder = box.folder("set")
    first = os.path.join(folder, "a.bak")
    box.ok("previous set", "-a=B", "-b=F", "-d=Sales", "-f=%s,%s" % (first, os.path.join(folder, "b.bak")))
    sub = box.folder("sub")
    ro = box.folder("ro")
    os.chmod(ro, 0o555)
    no_dac = ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-dac_override,-dac_read_search")
    long_name = os.path.join(folder, "n" * 256)
    for what, second, reason, wrap in (
            ("a folder", sub, "it is a folder", ()),
            ("a missing folder", os.path.join(box.bk, "none", "b.bak"),
             "its folder %s does not exist" % os.path.join(box.bk, "none"), ()),
            ("a read-only folder", os.path.join(ro, "b.bak"), "its folder %s takes no new file (" % ro, no_dac),
            ("a name too long", long_name, "its name holds 256 characters, more than the 255 its file system takes",
             ()),
    ):
        before = snapshot(folder)
        n = len(box.batches())
        st, out, _ = box.kes.run("-D", "-a=B", "-b=F", "-d=Sales", "-f=%s,%s" % (first, second), wrap=wrap)
        check(st == ST_FAIL, "%s: status %d" % (what, st), out)
        line = "The media file [%s] cannot be written: %s" % (second, reason)
        check(out.count(line) == 1, "%s: no line %r" % (what, line), out)
        check(not any(b.startswith("BACKUP") for b in box.batches()[n:]), "%s: submitted" % what)
        check(snapshot(folder) == before and not os.listdir(ro), "%s: files changed" % what,
              str(list(snapshot(folder))))


def case_long_names(box):
    """A media name at the file system's limit is valid whatever suffix its temporary file or its
    record needs; an options file name past the limit refuses the full backup that needs it."""
    folder = box.folder("long")
    first = os.path.join(folder, "f" * 246 + ".bak")        # 250 characters: its "_opts" has 255
    second = os.path.join(folder, "s" * 251 + ".bak")       # 255
    files = "%s,%s" % (first, second)
    box.ok("backup", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    box.ok("verify", "-a=V", "-b=F", "-d=Sales", "-f=" + files)
    box.restore("restore", files)
    check(box.restored() == box.checksum("MSSQLSERVER", "Sales"), "restored content")
    check(sorted(os.listdir(folder)) == sorted(os.path.basename(f) for f in (first, first + "_opts", second)),
          "names left", str(os.listdir(folder)))
    # Killed between its renames, the set is found again by its records' shortened names.
    rename = [s for s in commit_steps(box, ["-a=B", "-b=F", "-d=Sales", "-f=" + files], folder)
              if s[0] == "rename"][1]
    new = box.touch()
    st, out = box.run_env(iofault_env("rename:%s:%d:KILL" % (rename[1], rename[2])), "-a=B", "-b=F", "-d=Sales",
                          "-f=" + files)
    check(st == -signal.SIGKILL, "not killed (%d)" % st, out)
    check(any(len(n) == 255 and n.endswith(RECORD) for n in os.listdir(folder)), "no shortened record",
          str(os.listdir(folder)))
    out = box.restore("restore after the kill", files)
    check("it is in place now" in out and box.restored() == new, "the killed set was not completed", out)

    too_long = os.path.join(folder, "t" * 247 + ".bak")     # 251: its options file would have 256
    n = len(box.batches())
    st, out = box.run("-a=B", "-b=F", "-d=Sales", "-f=" + too_long)
    check(st == ST_FAIL and "The operation options file [%s_opts] cannot be written: its name holds 256 characters"
          % too_long in out, "full backup with a too long options name: status %d" % st, out)
    check(not any(b.startswith("BACKUP") for b in box.batches()[n:]), "too long options name: submitted")
    box.ok("log backup to the same name", "-a=B", "-b=L", "-d=Sales", "-f=" + too_long)


def case_named_twice(box):
    """One file named in two spellings, or through a link, is named more than once."""
    folder = box.folder("twice")
    x = os.path.join(folder, "x.bak")
    os.symlink("x.bak", os.path.join(folder, "link.bak"))
    for what, second in (("./", os.path.join(folder, ".", "x.bak")), ("a link", os.path.join(folder, "link.bak")),
                         ("..", os.path.join(folder, "..", "twice", "x.bak"))):
        st, out = box.run("-a=B", "-b=F", "-d=Sales", "-f=%s,%s" % (x, second))
        check(st == ST_FAIL and "The media file [%s] is named more than once." % second in out,
              "%s: status %d" % (what, st), out)
        check(sorted(os.listdir(folder)) == ["link.bak"], "%s: files left" % what, str(os.listdir(folder)))


def file_state(path):
    """What a write or removal of `path` would change: None when nothing is there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def case_device_media(box):
    """A backup to /dev/null writes no options file beside it, nor tries to remove one."""
    log = box.path("unlinks.log")
    # Another process may have made one: only what this run does to it counts.
    before = file_state("/dev/null_opts")
    st, out = box.run_env(iofault_env("unlink:/dev/null:0:EIO;rename:/dev/null:0:EIO", log), "-a=B", "-b=F",
                          "-d=Sales", "-f=/dev/null")
    check(st == 0, "status %d" % st, out)
    check(file_state("/dev/null_opts") == before, "/dev/null_opts was written")
    check(not os.path.exists(log) or "/dev/null" not in open(log).read(), "a file beside /dev/null was touched",
          open(log).read() if os.path.exists(log) else "")
    # A device keeps nothing: two names of /dev/null are two streams into it, not one file named twice.
    folder = box.folder("nulls")
    for k in (1, 2):
        os.symlink("/dev/null", os.path.join(folder, "Sales_%d.bak" % k))
    st, out = box.run("-a=B", "-b=F", "-d=Sales", "-f=2@" + folder)
    check(st == 0, "two links to /dev/null: status %d" % st, out)


# ---------------------------------------------------------------- backups of other kinds over a set

def case_differential_or_log_onto_a_full_set(box):
    """The n@folder names are the same for a full and a differential backup: a differential (or a
    log backup) over a full set's files is refused before anything is submitted; written to other
    files it runs."""
    folder = box.folder("set")
    box.ok("full", "-a=B", "-b=F", "-d=Sales", "-f=2@" + folder)
    box.touch()
    full = snapshot(folder)
    names = ", ".join("[%s]" % f for f in media(folder, 2))
    for kind, word, files in (("D", "differential", "2@" + folder), ("L", "log", ",".join(media(folder, 2)))):
        n = len(box.batches())
        st, out = box.run("-a=B", "-b=" + kind, "-d=Sales", "-f=" + files)
        check(st == ST_FAIL, "%s: status %d" % (word, st), out)
        check("The media files %s hold a full backup set (its options file [%s_opts] is beside them), which this %s "
              "backup would replace: write the %s backup to other files." % (names, media(folder, 1)[0], word, word)
              in out, "%s: message" % word, out)
        check(not any(b.startswith(("BACKUP", "ALTER")) for b in box.batches()[n:]), "%s: submitted" % word)
        check(snapshot(folder) == full, "%s: the full set changed" % word)
    other = box.folder("diff")
    box.ok("differential to other files", "-a=B", "-b=D", "-d=Sales", "-f=2@" + other)
    box.restore("restore the full", "2@" + folder, recovery=False)
    box.restore("restore the differential", "2@" + other, "D")
    check(box.restored() == box.checksum("MSSQLSERVER", "Sales"), "the chain differs")


def case_log_over_a_log_file(box):
    """A log backup that replaces an earlier log backup's file says so."""
    folder = box.folder("logs")
    box.ok("full", "-a=B", "-b=F", "-d=Sales", "-f=1@" + box.folder("full"))
    box.ok("first log", "-a=B", "-b=L", "-d=Sales", "-f=1@" + folder)
    box.touch()
    out = box.ok("second log", "-a=B", "-b=L", "-d=Sales", "-f=1@" + folder)
    line = ("The log backup replaces the earlier backup in [%s]: give each log backup files of its own, or the log "
            "chain lacks the one replaced." % media(folder, 1, "trn")[0])
    check(line in out, "no warning", out)
    out = box.ok("log to new files", "-a=B", "-b=L", "-d=Sales", "-f=1@" + box.folder("logs2"))
    check("The log backup replaces" not in out, "a warning for new files", out)


# ---------------------------------------------------------------- options files that are no list

def case_foreign_options_files(box):
    """A crafted or a corrupt options file is refused before anything reaches the target: no batch
    but the start-up's, the other databases untouched."""
    folder = box.folder("set")
    files = "2@" + folder
    box.ok("full", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    opts = media(folder, 1)[0] + "_opts"
    box.sqlemu("db", "create", "SECOND", "Other", "--data-mb", "1", "--seed", "2")
    other = (box.checksum("SECOND", "Other"), box.db_show("SECOND", "Other"))
    # What every run sends first (the server's version), here for a run refused for a missing file.
    n = len(box.batches("SECOND"))
    box.run("-a=R", "-b=F", "-d=Sales", "-f=" + os.path.join(folder, "none.bak"), SECOND, "-O=R")
    startup = box.batches("SECOND")[n:]
    # Closes the resolve query's literal and runs a batch of its own there.
    crafted = (", MOVE ''Sales'' TO ''%DATA%Sales.mdf''' AS NVARCHAR(MAX)), 'a', 'a'), 'a', 'a') ALTER DATABASE "
               "[Other] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; SELECT REPLACE(REPLACE(CAST('")
    for what, content in (("crafted", rc4(crafted.encode())), ("corrupt", random.Random(5).randbytes(300))):
        with open(opts, "wb") as f:
            f.write(content)
        n = len(box.batches("SECOND"))
        st, out = box.run("-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R")
        check(st == ST_FAIL, "%s: status %d" % (what, st), out)
        check("The operation options file [%s] does not hold a file list of the shape a backup writes. Nothing was "
              "submitted." % opts in out, "%s: message" % what, out)
        check(box.batches("SECOND")[n:] == startup, "%s: batches reached the target" % what,
              "\n".join(box.batches("SECOND")[n:]))
        check((box.checksum("SECOND", "Other"), box.db_show("SECOND", "Other")) == other,
              "%s: another database changed" % what, box.db_show("SECOND", "Other"))
        check(not box.db_show("SECOND", "Sales"), "%s: a database was restored" % what)


# ---------------------------------------------------------------- endings in the window of the count

def lsn(box, kind):
    """The instance's mark of the last counted backup of `kind`: a log backup moves the last log
    backup's LSN, a full one the differential base."""
    key = "last_log_backup_lsn" if kind == "L" else "diff_base_lsn"
    return re.search(key + r": (\d+)", box.db_show("MSSQLSERVER", "Sales")).group(1)


def named_files(out):
    """What the lines of a run name as holding an earlier backup: kept files, a flushed file beside
    the file it read, the leftovers beside a missing file."""
    names = named(out, r"is kept as \[([^\]]+)\]") + named(out, r"lies \[([^\]]+)\], which an earlier backup")
    for group in re.findall(r"lie files that earlier backups left: (.*?)\. They may hold", out):
        names += re.findall(r"\[([^\]]+)\]", group)
    return names


def stopped_well(label, st, out, log, action):
    """A run killed at a point, or stopped there by SIGTERM through its own ending."""
    if action == "KILL":
        return check(st == -signal.SIGKILL, "%s: not killed (%d)" % (label, st), out)
    # A signal that comes as the run ends finds nothing left to stop.
    return check(st in (0, ST_FAIL) and ("Stopped by SIGTERM" in log or st == 0) and
                 log.endswith("Exit status %d\n" % st),
                 "%s: status %d, not ended through its own ending" % (label, st), log[-3000:])


def end_at(box, label, args, how, action):
    """Runs the backup `args` and ends it at `how`: a shim rule "op:match:nth" or a delay in seconds
    after the statement's success line. Returns its status, output and log."""
    n = len(box.log())
    if isinstance(how, str):
        st, out = box.run_env(iofault_env("%s:%s" % (how, action)), *args)
    else:
        p = box.start(*args)
        deadline = time.monotonic() + 60
        while p.poll() is None and "successfully processed" not in box.log()[n:] and time.monotonic() < deadline:
            time.sleep(0.0005)
        time.sleep(how)
        if p.poll() is None:
            p.send_signal(signal.SIGKILL if action == "KILL" else signal.SIGTERM)
        st, out = finished_output(p)
        if p.returncode == 0 and "Stopped by" not in box.log()[n:]:
            return None  # ended on its own before the signal
    return st, out, box.log()[n:]


def restore_named(box, label, files, kind, recovery, counted, earlier=""):
    """Restores a backup from `files`, or, when the lines of that restore or the `earlier` lines
    name other files as holding a backup the server counted, from those: the backup restores from
    the files the log names. Whether the ended backup was counted decides whether the names are
    taken."""
    box.sqlemu("db", "drop", "SECOND", "Sales", ok=False) if kind == "F" else None
    args = ["-a=R", "-b=" + kind, "-d=Sales", "-f=" + files, SECOND, "-O=R" if recovery else "-O=N"]
    st, out = box.run(*args)
    others = sorted(set(f for f in named_files(earlier + out) if os.path.exists(f)))
    if counted and others:
        box.sqlemu("db", "drop", "SECOND", "Sales", ok=False) if kind == "F" else None
        args[3] = "-f=" + ",".join(others)
        st, more = box.run(*args)
        out += more
    check(st == 0, "%s: the restore of %s fails (%d)" % (label, args[3], st), out)
    return out


def window_point(box, kind, p, how, label, action):
    """One point of the sweep: a log backup L2 (after F and L1) or a full backup over a previous set,
    ended at `how`. Checked from outside: the server counted the backup and it restores in chain
    from the files the logs name, or it did not count it and the chain restores without it; the
    final names hold one backup whole; a second run of the same job ends 0, and keeps aside, with
    a Warn line naming them, the flushed files the ended run left."""
    base = box.folder("w%d" % p)
    job = os.path.join(base, "job")
    os.mkdir(job)
    files = "2@" + job
    if kind == "L":
        box.ok(label + ": full", "-a=B", "-b=F", "-d=Sales", "-f=2@" + base)
        box.touch()
        l1 = "2@" + os.path.join(base, "l1")
        os.mkdir(os.path.join(base, "l1"))
        box.ok(label + ": L1", "-a=B", "-b=L", "-d=Sales", "-f=" + l1)
    else:
        box.ok(label + ": previous set", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    before = lsn(box, kind)
    box.touch()
    args = ["-a=B", "-b=" + kind, "-d=Sales", "-f=" + files]
    if isinstance(how, str):
        how = how.replace(box.probe, job)
    ended = end_at(box, label, args, how, action)
    if ended is None:
        return
    st, out, log = ended
    stopped_well(label, st, out, log, action)
    counted = lsn(box, kind) != before
    left = {f: open(os.path.join(job, f), "rb").read() for f in os.listdir(job) if f.endswith(FLUSHED)}
    if action == "TERM":
        # Its own ending: not counted, its files are gone; counted, it put them in place or kept them.
        if not counted:
            check(st == ST_FAIL and not leftovers(job), "%s: an ending before the count left %s (%d)" % (
                label, leftovers(job), st), log[-3000:])
        else:
            check(st == 0 or "is kept as" in log, "%s: counted, neither put in place nor kept (%d)" % (label, st),
                  log[-3000:])
    # The next backup of the chain follows the one the server counted.
    nxt = os.path.join(base, "next")
    os.mkdir(nxt)
    outs = out + log
    if kind == "L":
        restore_named(box, label + ": F", "2@" + base, "F", False, False)
        restore_named(box, label + ": L1", l1, "L", False, False)
        if counted:
            outs += restore_named(box, label + ": L2", files, "L", False, True, outs)
        box.touch()
        box.ok(label + ": L3", "-a=B", "-b=L", "-d=Sales", "-f=2@" + nxt)
        restore_named(box, label + ": L3", "2@" + nxt, "L", True, False)
    else:
        box.touch()
        box.ok(label + ": differential", "-a=B", "-b=D", "-d=Sales", "-f=2@" + nxt)
        outs += restore_named(box, label + ": full", files, "F", False, counted, outs)
        restore_named(box, label + ": differential", "2@" + nxt, "D", True, False)
    check(box.restored() == box.checksum("MSSQLSERVER", "Sales"),
          "%s: the chain does not restore to the content (counted: %s)" % (label, counted))
    # A second run of the same job ends 0. Whatever flushed files the ended run left were put in
    # place, or are kept aside by the runs since, which named them.
    st, more = box.run(*args)
    check(st == 0, "%s: the second run: status %d" % (label, st), more)
    outs += more
    kept = [open(k, "rb").read() for k in named(outs, r"is kept as \[([^\]]+)\]") if os.path.exists(k)]
    for name, data in left.items():
        check(data in kept or "it is in place now" in outs,
              "%s: the flushed file %s was neither put in place nor kept aside and named" % (label, name), outs)


# The sweep in the suite: every step from the first flush to the end of a full and a log backup,
# killed or stopped by SIGTERM there, and a few moments after the statement's success line.
# KES_SWEEP_ALL=1 adds more moments.
SWEEPS = {
    "full_killed": ("F", "KILL"),
    "full_terminated": ("F", "TERM"),
    "log_killed": ("L", "KILL"),
    "log_terminated": ("L", "TERM"),
}


def sweep_case(box, row):
    kind, action = row
    box.probe = box.folder("probe")
    if kind == "L":
        box.ok("full before the probe", "-a=B", "-b=F", "-d=Sales", "-f=1@" + box.folder("probe_full"))
    steps = commit_steps(box, ["-a=B", "-b=" + kind, "-d=Sales", "-f=2@" + box.probe], box.probe, from_flush=True)
    moments = (0.0, 0.001, 0.003) + ((0.0005, 0.002, 0.005, 0.01, 0.02) if os.environ.get("KES_SWEEP_ALL") else ())
    points = [("%s:%s:%d" % (op, match, nth), label) for op, match, nth, label in steps]
    points += [(m, "%.1f ms after the success line" % (m * 1000)) for m in moments]
    for p, (how, label) in enumerate(points):
        window_point(box, kind, p, how, "%s at %s" % (action, label), action)


table_cases(globals(), sweep_case, {"window_" + k: v for k, v in SWEEPS.items()})


# ---------------------------------------------------------------- records that are not the set's own

def record_text(renames, removals=(), version=2, rid="1"):
    """A commit record as a backup writes it: version 2 names files of its folder, version 1 (an
    earlier build) named them by absolute paths."""
    field = lambda t: "%d:%s" % (len(t.encode()), t)
    body = "kestrune commit record %d\nid %s\n" % (version, field(rid))
    body += "".join("rename %s %s\n" % (field(a), field(b)) for a, b in renames)
    body += "".join("remove %s\n" % field(f) for f in removals)
    h = 14695981039346656037
    for c in body.encode():
        h = ((h ^ c) * 1099511628211) & (2 ** 64 - 1)
    return body + "end %016x\n" % h


def contents(folder):
    """Every name in the folder with its bytes, or what it is when it is no regular file (a pipe
    would not answer a read)."""
    out = {}
    for n in sorted(os.listdir(folder)):
        path = os.path.join(folder, n)
        out[n] = open(path, "rb").read() if os.path.isfile(path) and not os.path.islink(path) else (
            "folder" if os.path.isdir(path) else "other")
    return out


def run_measured(box, args, timeout=60):
    """Runs kestrune; its status, output and largest resident size (KiB)."""
    out = open(box.path("measured-%d.out" % time.monotonic_ns()), "w+b")
    p = subprocess.Popen([box.exe, "-D", *args], env=box.env(), stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    if p.poll() is None:
        p.kill()
    _, status, usage = os.wait4(p.pid, 0) if p.returncode is None else (0, 0, None)
    st = p.returncode if p.returncode is not None else os.waitstatus_to_exitcode(status)
    out.seek(0)
    return st, out.read().decode("latin-1"), usage.ru_maxrss if usage else 0


def craft(box, row, folder, elsewhere):
    """Lays the row's record (or thing at a record's or temporary file's name) beside the set."""
    first, second = media(folder, 2)
    kind = row["kind"]
    if kind == "removal_elsewhere":
        text = record_text([(first + TEMP, first)], [os.path.join(elsewhere, "weekly.bak_opts")], version=1)
    elif kind == "removal_upward":
        text = record_text([("Sales_1.bak" + FLUSHED, "Sales_1.bak")], ["../elsewhere/x_opts"])
    elif kind == "device_temp":
        text = record_text([("/dev/zero", first)], version=1)
    elif kind == "fifo_temp":
        os.mkfifo(first + FLUSHED)
        text = record_text([("Sales_1.bak" + FLUSHED, "Sales_1.bak")])
    elif kind == "fifo_no_record":
        os.mkfifo(second + TEMP)
        return
    elif kind == "folder_removal":
        os.remove(first + "_opts")
        os.mkdir(first + "_opts")
        text = record_text([("Sales_1.bak" + FLUSHED, "Sales_1.bak")], ["Sales_1.bak_opts"])
    elif kind == "folder_record":
        os.mkdir(first + RECORD)
        return
    elif kind == "huge_record":
        with open(first + RECORD, "wb") as f:
            f.write(b"kestrune commit record 2\n")
            f.truncate(200 << 20)
        return
    with open(first + FLUSHED if kind != "fifo_temp" else first + ".unused", "wb") as f:
        f.write(b"not a backup")
    with open(first + RECORD, "w") as f:
        f.write(text)


CRAFTED = {
    # remove lines naming another folder's file, by an absolute name or upward
    "crafted_removal_elsewhere": dict(kind="removal_elsewhere"),
    "crafted_removal_upward": dict(kind="removal_upward"),
    # a device, or a pipe, as a temporary file; a pipe at a temporary name without a record
    "crafted_device_temp": dict(kind="device_temp"),
    "crafted_fifo_temp": dict(kind="fifo_temp"),
    "crafted_fifo_no_record": dict(kind="fifo_no_record", refusal="is in the way and is no file of a backup"),
    # a folder as the removal, or at the record's name; a record of 200 MB
    "crafted_folder_removal": dict(kind="folder_removal", no_restore=True),
    "crafted_folder_record": dict(kind="folder_record"),
    "crafted_huge_record": dict(kind="huge_record"),
}


def crafted_case(box, row):
    """A crafted record, or a thing at a name a backup uses, beside a full set: a backup is refused
    before anything is submitted, with an Error line that names it and says to remove it; a verify
    and a restore read the previous set as it is; none of them hangs, reads the record whole, or
    touches a file it names."""
    folder = box.folder("set")
    files = "2@" + folder
    box.ok("previous set", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    old = box.checksum("MSSQLSERVER", "Sales")
    elsewhere = box.folder("elsewhere")
    for victim in ("weekly.bak_opts", "x_opts"):
        with open(os.path.join(elsewhere, victim), "w") as f:
            f.write("someone else's list")
    craft(box, row, folder, elsewhere)
    victims = contents(elsewhere)
    before = contents(folder)
    record = media(folder, 1)[0] + RECORD
    refusal = row.get("refusal", "The commit record [%s] is not one that a backup of these files wrote" % record)
    box.touch()
    runs = [("backup", ["-a=B", "-b=F", "-d=Sales", "-f=" + files], ST_FAIL),
            ("verify", ["-a=V", "-b=F", "-d=Sales", "-f=" + files], 0)]
    if not row.get("no_restore"):
        box.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
        runs.append(("restore", ["-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R"], 0))
    for what, args, want in runs:
        n = len(box.batches())
        start = time.monotonic()
        st, out, rss = run_measured(box, args)
        check(st == want, "%s: status %d" % (what, st), out)
        check(time.monotonic() - start < 30, "%s: took %.1f s" % (what, time.monotonic() - start))
        check(rss < 64 << 10, "%s: grew to %d KiB" % (what, rss))
        if what == "backup" or "refusal" not in row:
            check(refusal in out and ("Remove it" in out or "remove it" in out), "%s: no refusal naming it" % what,
                  out)
        if what == "backup":
            check(not any(b.startswith("BACKUP") for b in box.batches()[n:]), "backup: submitted")
        check(contents(elsewhere) == victims, "%s: a file elsewhere changed" % what)
        check(contents(folder) == before, "%s: the set's folder changed" % what, str(sorted(os.listdir(folder))))
    if not row.get("no_restore"):
        check(box.restored() == old, "the restore did not read the previous set")


table_cases(globals(), crafted_case, CRAFTED)


def case_moved_folder(box):
    """Killed at its first rename with every record complete, then its folder moved: a verify in the
    new place completes the set there, a restore reads the new backup and the next differential
    follows it."""
    folder = box.folder("m")
    files = "2@" + folder
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
    box.ok("previous set", *backup)
    op, match, nth, _ = [s for s in commit_steps(box, backup, folder) if s[0] == "rename"][0]
    new = box.touch()
    st, out = box.run_env(iofault_env("%s:%s:%d:KILL" % (op, match, nth)), *backup)
    check(st == -signal.SIGKILL, "not killed (%d)" % st, out)
    moved = folder + "-moved"
    os.rename(folder, moved)
    st, out = box.run("-a=V", "-b=F", "-d=Sales", "-f=2@" + moved)
    check(st == 0 and "it is in place now" in out, "the verify in the new place: status %d" % st, out)
    check(not leftovers(moved), "leftovers in the new place: %s" % leftovers(moved))
    box.restore("restore in the new place", "2@" + moved, recovery=False)
    box.touch()
    box.ok("differential", "-a=B", "-b=D", "-d=Sales", "-f=2@" + box.folder("d"))
    box.restore("restore the differential", "2@" + os.path.join(box.bk, "d"), "D")
    check(box.restored() == box.checksum("MSSQLSERVER", "Sales"), "the chain does not follow the new backup")
    check(new != box.restored(), "nothing changed between the backups")


def case_set_across_folders(box):
    """A set whose files lie in two folders: killed at its first rename, a run that names only the
    second folder's file completes both folders; killed before the second folder's record was
    written, neither folder is completed and the new files are kept aside."""
    for p, (op, nth) in enumerate((("rename", None), ("write", 2))):
        a, b = box.folder("a%d" % p), box.folder("b%d" % p)
        files = "%s,%s" % (os.path.join(a, "x.bak"), os.path.join(b, "y.bak"))
        backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
        box.ok("previous set", *backup)
        old = box.checksum("MSSQLSERVER", "Sales")
        steps = [st for st in commit_steps(box, backup, box.bk) if st[0] == op]
        step = steps[0] if nth is None else [st for st in steps if st[1].endswith(RECORD)][nth - 1]
        new = box.touch()
        st, out = box.run_env(iofault_env("%s:%s:%d:KILL" % step[:3]), *backup)
        check(st == -signal.SIGKILL, "%s: not killed (%d)" % (step[3], st), out)
        st, out = box.run("-a=V", "-b=F", "-d=Sales", "-f=" + os.path.join(b, "y.bak"))
        if nth is None:
            check("it is in place now" in out, "%s: not completed from the second folder" % step[3], out)
        box.restore(step[3] + ": restore", files)
        check(box.restored() == (new if nth is None else old), "%s: the set holds the wrong backup" % step[3])
        check(not [f for f in leftovers(a) + leftovers(b) if f.endswith((RECORD, TEMP))],
              "%s: leftovers %s" % (step[3], leftovers(a) + leftovers(b)))


def chattr_folder(box):
    """A folder whose file system keeps the immutable and append-only flags: the box's own, else a
    loop-mounted ext4 image; None where the machine offers neither."""
    probe = box.path("chattr-probe")
    open(probe, "w").close()
    if subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0:
        subprocess.run(["chattr", "-i", probe])
        return box.folder("ext")
    image, mnt = box.path("ext4.img"), box.path("ext4")
    os.mkdir(mnt)
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    if subprocess.run(["mkfs.ext4", "-q", image], capture_output=True).returncode != 0 or \
            subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True).returncode != 0:
        return None
    box.stoppers.append(lambda: subprocess.run(["umount", mnt]))
    return mnt


def case_unreplaceable_final_files(box):
    """A final file that cannot be replaced (immutable), or a folder that takes no rename
    (append-only), is refused when the set is claimed: nothing is submitted, and the previous set
    still verifies and restores."""
    where = chattr_folder(box)
    if where is None:
        print("skipped: no file system here keeps the immutable flag")
        return
    folder = os.path.join(where, "set")
    os.mkdir(folder)
    files = "2@" + folder
    box.ok("previous set", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    old = box.checksum("MSSQLSERVER", "Sales")
    second = media(folder, 2)[1]
    for what, flag, path, reason in (
            ("an immutable file", "+i", second,
             "The media file [%s] cannot be written: it is immutable or append-only" % second),
            ("an append-only folder", "+a", folder,
             "cannot be written: its folder %s is immutable or append-only" % folder)):
        subprocess.run(["chattr", flag, path], check=True)
        try:
            box.touch()
            before = snapshot(folder)
            n = len(box.batches())
            st, out = box.run("-a=B", "-b=F", "-d=Sales", "-f=" + files)
            check(st == ST_FAIL and reason in out, "%s: status %d" % (what, st), out)
            check(not any(b.startswith("BACKUP") for b in box.batches()[n:]), "%s: submitted" % what)
            check(snapshot(folder) == before, "%s: files changed" % what)
            box.ok(what + ": verify", "-a=V", "-b=F", "-d=Sales", "-f=" + files)
            box.restore(what + ": restore", files)
            check(box.restored() == old, "%s: the previous set does not restore" % what)
        finally:
            subprocess.run(["chattr", "-" + flag[1], path])


def case_other_backups_onto_any_file_of_a_full_set(box):
    """A differential or log backup onto any file of a full set is refused, whichever of its files
    it names first: stream 2 alone, the set in another order, a log backup named like it."""
    folder = box.folder("set")
    box.ok("full", "-a=B", "-b=F", "-d=Sales", "-f=4@" + folder)
    full = snapshot(folder)
    names = media(folder, 4)
    opts = names[0] + "_opts"
    for kind, files in (("D", [os.path.join(folder, ".", "Sales_2.bak")]), ("D", [names[3], names[0]]),
                        ("L", [names[2]])):
        n = len(box.batches())
        st, out = box.run("-a=B", "-b=" + kind, "-d=Sales", "-f=" + ",".join(files))
        check(st == ST_FAIL and "hold a full backup set (its options file [" in out and
              os.path.basename(opts) in out, "%s onto %s: status %d" % (kind, files, st), out)
        check(not any(b.startswith(("BACKUP", "ALTER")) for b in box.batches()[n:]), "%s: submitted" % files)
        check(snapshot(folder) == full, "%s: the full set changed" % files)
    box.ok("the full set verifies", "-a=V", "-b=F", "-d=Sales", "-f=4@" + folder)


def case_restore_during_a_backup_of_the_same_files(box):
    """A restore that starts while a backup is writing the same files waits for it and reads the
    whole new set; one whose writer goes on past the bound is refused with a line saying why."""
    folder = box.folder("set")
    files = "2@" + folder
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
    box.ok("previous set", *backup)
    new = box.touch()
    box.sqlemu("fault", "set", "MSSQLSERVER", "vdi-open-delay", "1500")
    n = len(box.batches())
    p = box.start(*backup)
    deadline = time.monotonic() + 30
    while not any(b.startswith("BACKUP") for b in box.batches()[n:]) and time.monotonic() < deadline:
        time.sleep(0.01)
    box.sqlemu("fault", "clear", "MSSQLSERVER", "vdi-open-delay")
    box.restore("restore during the backup", files)
    check(p.poll() is not None, "the restore did not wait for the backup")
    st, out = finished_output(p)
    check(st == 0, "the backup: status %d" % st, out)
    check(box.restored() == new, "the restore did not read the new set")
    # A writer that holds on: the restore is refused, and submits nothing.
    fd = os.open(media(folder, 2)[1] + FLUSHED, os.O_WRONLY | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        n = len(box.batches("SECOND"))
        st, out = box.run("-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R")
        check(st == ST_FAIL and "is being written by another run, which replaces it when it ends" in out,
              "held: status %d" % st, out)
        check(not any(b.startswith("RESTORE") for b in box.batches("SECOND")[n:]), "held: submitted")
    finally:
        os.close(fd)


def case_file_size_limit(box):
    """A file-size limit fails a plain backup's write with its reason, and the run ends through its
    own ending: status 255 as the last line says, the previous set as it was, nothing left."""
    folder = box.folder("set")
    files = "2@" + folder
    box.ok("previous set", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    before = snapshot(folder)
    box.touch()
    st, out = box.run("-a=B", "-b=F", "-d=Sales", "-f=" + files, fsize=1 << 20)
    check(st == ST_FAIL and "File too large" in out, "status %d" % st, out)
    check(box.log().endswith("Exit status 255\n"), "the log does not end with the status", box.log()[-2000:])
    check(snapshot(folder) == before and not leftovers(folder), "files changed: %s" % sorted(os.listdir(folder)))


def case_missing_files_with_leftovers(box):
    """A restore or verify that names a missing media file says what earlier backups left beside it
    and what that may hold."""
    for p, (rule, says) in enumerate((
            ("rename:Sales_1.trn%s:1:KILL" % TEMP, "was never flushed for the server and holds no backup it counted"),
            ("write:Sales_1.trn%s:1:KILL" % RECORD, "They may hold a backup the server has counted"))):
        folder = box.folder("l%d" % p)
        box.ok("full", "-a=B", "-b=F", "-d=Sales", "-f=1@" + box.folder("f%d" % p))
        st, out = box.run_env(iofault_env(rule.replace("Sales_1", os.path.join(folder, "Sales_1"))), "-a=B", "-b=L",
                              "-d=Sales", "-f=2@" + folder)
        check(st == -signal.SIGKILL, "%s: not killed (%d)" % (rule, st), out)
        st, out = box.run("-a=V", "-b=L", "-d=Sales", "-f=2@" + folder)
        check(st == ST_FAIL and "does NOT exist." in out, "%s: verify status %d" % (rule, st), out)
        check("Beside the missing media file" in out and says in out, "%s: leftovers not named" % rule, out)


def case_stopped_runs(box):
    """SIGTERM, SIGINT and SIGHUP end every kind of run through its own ending: an Error line that
    names the signal, the log's last line "Exit status N"; a backup stopped before the count leaves
    the previous set and nothing else, one stopped after it puts its set in place; a stopped
    restore or verify ends 255; an idle restore service ends 0."""
    folder = box.folder("set")
    files = "2@" + folder
    backup = ["-a=B", "-b=F", "-d=Sales", "-f=" + files]
    box.ok("previous set", *backup)
    restore = ["-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R"]
    rows = [
        ("a backup waiting for another run's commit", backup, "held", signal.SIGTERM, ST_FAIL, "old"),
        ("a backup during its statement", backup, "MSSQLSERVER", signal.SIGTERM, ST_FAIL, "old"),
        ("a backup during its statement, SIGINT", backup, "MSSQLSERVER", signal.SIGINT, ST_FAIL, "old"),
        ("a backup during its statement, SIGHUP", backup, "MSSQLSERVER", signal.SIGHUP, ST_FAIL, "old"),
        ("a backup after the count", backup, "shim", "write:%s:1:TERM" % RECORD, 0, "new"),
        ("a restore during its statement", restore, "SECOND", signal.SIGTERM, ST_FAIL, None),
        ("a verify during its statement", ["-a=V", "-b=F", "-d=Sales", "-f=" + files], "MSSQLSERVER",
         signal.SIGTERM, ST_FAIL, None),
    ]
    in_set = box.checksum("MSSQLSERVER", "Sales")
    for what, args, where, how, want, holds in rows:
        new = box.touch()
        n = len(box.log())
        if where == "shim":
            st, out = box.run_env(iofault_env(how), *args)
        elif where == "held":
            # A live run's commit of these files, which the backup waits for.
            first = media(folder, 1)[0]
            with open(first + RECORD, "w") as f:
                f.write(record_text([("Sales_1.bak" + FLUSHED, "Sales_1.bak")]))
            fd = os.open(first + FLUSHED, os.O_WRONLY | os.O_CREAT)
            fcntl.flock(fd, fcntl.LOCK_EX)
            p = box.start(*args)
            time.sleep(1)
            p.send_signal(how)
            st, out = finished_output(p)
            os.close(fd)
            os.remove(first + RECORD)
            os.remove(first + FLUSHED)
        else:
            box.sqlemu("fault", "set", where, "vdi-open-delay", "1500")
            p = box.start(*args)
            deadline = time.monotonic() + 30
            while "Submitting SQL" not in box.log()[n:] and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            p.send_signal(how)
            st, out = finished_output(p)
            box.sqlemu("fault", "clear", where, "vdi-open-delay")
        log = box.log()[n:]
        name = signal.Signals(how).name if where != "shim" else "SIGTERM"
        check(st == want and "Stopped by %s" % name in log and log.endswith("Exit status %d\n" % st),
              "%s: status %d" % (what, st), log)
        if holds:
            check(not [f for f in os.listdir(folder) if f.endswith((TEMP, FLUSHED, RECORD))],
                  "%s: files left: %s" % (what, sorted(os.listdir(folder))))
            in_set = new if holds == "new" else in_set
            box.restore(what + ": restore", files)
            check(box.restored() == in_set, "%s: the set does not hold the %s backup" % (what, holds))
    # The restore service, idle.
    service = box.install("service", "[Default]\nSingleton=0\nInstance=localhost\\SECOND\n")
    out = open(box.path("service.out"), "w+b")
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    p = subprocess.Popen([service.exe, "-l=%d" % port], env=box.env(), stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while "Process is starting" not in service.log() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)
    log = service.log()
    check(p.returncode == 0 and "Stopped by SIGTERM: the restore service stops." in log and
          log.endswith("Exit status 0\n"), "service: status %d" % p.returncode, log[-2000:])


def case_move_list_failures(box):
    """A full backup whose MOVE-clause query fails runs on and says that its set has no options file;
    a full restore whose list cannot be resolved on the target submits nothing."""
    folder = box.folder("set")
    files = "2@" + folder
    box.ok("previous set", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    box.sqlemu("fault", "set", "MSSQLSERVER", "still-executing", "sysfiles")
    out = box.ok("backup without a list", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    box.sqlemu("fault", "clear", "MSSQLSERVER", "still-executing")
    check("the new set has no options file, so it cannot be restored to other file locations" in out,
          "no Warn line", out)
    check(not os.path.exists(media(folder, 1)[0] + "_opts"), "an options file beside a set without a list")
    box.ok("backup with a list", "-a=B", "-b=F", "-d=Sales", "-f=" + files)
    box.sqlemu("fault", "set", "SECOND", "still-executing", "InstanceDefaultDataPath")
    n = len(box.batches("SECOND"))
    st, out = box.run("-a=R", "-b=F", "-d=Sales", "-f=" + files, SECOND, "-O=R")
    box.sqlemu("fault", "clear", "SECOND", "still-executing")
    check(st == ST_FAIL and "could not be resolved against the server's default folders" in out,
          "restore: status %d" % st, out)
    check(not any(b.startswith("RESTORE") for b in box.batches("SECOND")[n:]), "restore: submitted")


def make_box(case):
    return Box()


if __name__ == "__main__":
    sys.exit(main(globals(), make_box))
