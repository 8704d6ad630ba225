#!/usr/bin/env python3
"""The restore service end to end: a backup process on one emulated instance streams over TCP into a
service process that restores into another.

Each case runs in a box of its own (tests/kestrune_harness.py): two copies of kestrune (the backup
side and the service, each with its own config.ini and log), the instances MSSQLSERVER (the source)
and SECOND (the service's), and TCP ports of its own. service_test.py --list | CASE."""

import os
import random
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kestrune_harness import ST_FAIL, check, main  # noqa: E402
import kestrune_harness  # noqa: E402


def sanitized():
    """Whether kestrune was built with the sanitizers."""
    with open(kestrune_harness.kestrune_bin(), "rb") as exe:
        return b"__ubsan_handle" in exe.read()


# How a service's start-up ends when its port is taken (EADDRINUSE is 98 on this platform).
PORT_TAKEN = ("bind failed with error: 98", "listen failed with error: 98")


def listening(port):
    """Whether a socket listens on TCP `port`, as the kernel's tables say."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def free_port():
    """A port free at this moment. Only a hint: once the socket closes, any other process (another
    case's service, any outgoing connection) may take it before the service binds it, so a caller
    that needs it listened on goes through Box.start_service, which starts again on another one."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def quiet_port():
    """A free port below the kernel's ephemeral range: no outgoing connection and no bind to port 0
    (every other case's free_port) is ever handed it, so it stays free between a service's stop and
    the restart that binds it again."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port below %d" % low)


class Service:
    """A running service process; its console output is gathered as it comes."""

    def __init__(self, side, port, *args, fds=None):
        """`fds`: the process's descriptor limit."""
        self.side = side
        self.port = port
        self.out = []
        limit = None
        if fds:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))
        self.proc = subprocess.Popen([side.exe, "-D", "-l=%d" % port, *args], env=side.box.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=limit)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.out.append(raw.decode("latin-1"))

    def text(self):
        return "".join(self.out)

    def wait_for(self, needle, seconds, count=1):
        end = time.time() + seconds
        while time.time() < end:
            if self.text().count(needle) >= count:
                return True
            if self.proc.poll() is not None:
                self.ended(0)
                return self.text().count(needle) >= count
            time.sleep(0.1)
        return False

    def wait_until(self, cond, seconds):
        """Whether cond(output) holds within `seconds` (looked at once more when the process ends)."""
        end = time.time() + seconds
        while time.time() < end:
            if cond(self.text()):
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return cond(self.text())
            time.sleep(0.1)
        return False

    def alive(self):
        return self.proc.poll() is None

    def ended(self, seconds):
        """The exit status once the process has ended within `seconds`, else None. Once it has
        ended, text() holds all it wrote: the reader may still be behind the process's exit."""
        try:
            st = self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(30)
        return st

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


class Box(kestrune_harness.Box):
    """Sales on MSSQLSERVER; the backup side's installation in backup/, the service's in service/."""

    def __init__(self):
        super().__init__("kes-service-")
        self.sqlemu("db", "create", "MSSQLSERVER", "Sales", "--data-mb", "6", "--seed", "7")
        self.backup = self.install("backup", extra="Instance=localhost\n")
        self.service_side = self.install("service", extra="Instance=localhost\\SECOND\n")

    def start_service(self, *args, port=None, started=True, **kw):
        """A service of the box, ended when the box closes; with `started`, once it listens. On a
        port of its own choosing that another process took first, it starts again on another."""
        for attempt in range(10):
            s = Service(self.service_side, port or free_port(), *args, **kw)
            self.stoppers.append(s.stop)
            if not started:
                return s
            # The service names its port before it listens on it: both must hold.
            line = "Start Restore Service on TCP-%d" % s.port
            deadline = time.monotonic() + 120
            while s.alive() and time.monotonic() < deadline and not any(t in s.text() for t in PORT_TAKEN):
                if line in s.text() and listening(s.port):
                    return s
                time.sleep(0.05)
            if not s.alive():
                s.ended(30)  # its output is read whole only once it has ended
            if port is None and any(t in s.text() for t in PORT_TAKEN) and s.ended(30) is not None:
                continue
            break
        raise RuntimeError("the service did not start:\n" + s.text())

    def same_versions(self):
        """Both servers run 15.0, so that a peer of this test may send 1500."""
        for instance in ("MSSQLSERVER", "SECOND"):
            self.sqlemu("instance", "set", instance, "version", "15.0.2000.5")

    def raw_stream(self, db="Sales"):
        """The server's raw backup stream of `db` in one stream, as a backup side sends it."""
        path = self.path("raw_%s.bak" % db)
        st, _, _ = self.backup.run("-a=B", "-b=F", "-d=" + db, "-f=" + path, "-H=elsewhere")
        if st != 0:
            raise RuntimeError("plain backup of %s: %d" % (db, st))
        return open(path, "rb").read()

    def run_backup(self, port, streams, *args, db="Sales", kind="F", timeout=240):
        try:
            st, out, _ = self.backup.run("-D", "-a=B", "-b=" + kind, "-d=" + db,
                                         "-f=%d@tcp://127.0.0.1:%d" % (streams, port), *args, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return None, "the backup did not end within %d s\n%s" % (timeout, (e.stdout or b"").decode("latin-1"))
        return st, out


def statements_ended(text):
    """Whether every statement that the service submitted has ended, well or not."""
    ends = text.count(" successfully processed ") + text.count("The SQL operation failed with code ")
    return ends >= text.count("Submitting SQL:")


def restored(box, service, streams, what, db="Sales", before=0):
    """Waits until the service's restore of `streams` streams has ended (every device thread and the
    statement thread), then checks the service still runs."""
    ok = service.wait_for("is finished.", 120, count=before + streams)
    check(ok, "%s: the service's device threads did not finish" % what, service.text()[-4000:])
    # The device threads end before the server has written the last pages and set the database's
    # state: a restore has ended once its statement reported its completion or failure, which on
    # a loaded machine can be seconds later.
    check(service.wait_until(statements_ended, 120), "%s: the service's restore did not end" % what,
          service.text()[-4000:])
    # The session's teardown follows; a service that ended with it has done so within this grace
    # (a slow machine can only make this check miss such a fault, never fail a good run).
    check(service.ended(1.5) is None, "%s: the service ended" % what, service.text()[-4000:])


def local_copies(folder, db, ext):
    """The local copies in `folder`, in stream order. Each stream names its copy with the time it
    opens it, so one backup's copies may carry different seconds: the order is the stream number
    at the end of the name, not the name."""
    names = [n for n in os.listdir(folder) if n.startswith(db + "_") and n.endswith(ext)]
    return [os.path.join(folder, n) for n in sorted(names, key=lambda n: int(n[:-len(ext)].rsplit("_", 1)[1]))]


# ---------------------------------------------------------------- cases

def streams_case(box, streams):
    """A full backup of Sales in N streams restored by the service into SECOND; the local copies on
    both sides hold each stream's raw bytes."""
    mine = os.path.join(box.dir, "copies-backup")
    theirs = os.path.join(box.dir, "copies-service")
    os.mkdir(mine)
    os.mkdir(theirs)
    svc = box.start_service("-O=R", "-F=" + theirs)
    st, out = box.run_backup(svc.port, streams, "-F=" + mine)
    what = "%d streams" % streams
    check(st == 0, "%s: backup status %s" % (what, st), out)
    restored(box, svc, streams, what)
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), what + ": content differs",
          svc.text()[-3000:])
    check("state: ONLINE" in box.db_show("SECOND", "Sales"), what + ": not online", box.db_show("SECOND", "Sales"))

    sent = local_copies(mine, "Sales", ".bak")
    got = local_copies(theirs, "Sales", ".bak")
    check(len(sent) == streams and len(got) == streams, what + ": local copies %d / %d" % (len(sent), len(got)))
    for a, b in zip(sent, got):
        check(a[-6:] == b[-6:], what + ": copy names %s / %s" % (a, b))
        check(open(a, "rb").read() == open(b, "rb").read() and os.path.getsize(a) > 0,
              what + ": copies of %s differ" % os.path.basename(a))
    # The copies are the server's raw stream: a backup to plain files gives the same bytes.
    files = ",".join(os.path.join(box.dir, "plain_%d.bak" % k) for k in range(1, streams + 1))
    st, _, _ = box.backup.run("-a=B", "-b=F", "-d=Sales", "-f=" + files, "-H=elsewhere")
    check(st == 0, what + ": plain backup status %s" % st)
    raw = b"".join(open(f, "rb").read() for f in files.split(","))
    check(len(raw) == sum(os.path.getsize(f) for f in got), what + ": copies are not the stream's size")

    # What the service ran: its RESTORE names one device per stream and the relocated files.
    restore = [b for b in box.batches("SECOND") if "RESTORE DATABASE" in b]
    check(len(restore) == 1, what + ": restores %d" % len(restore), "\n".join(box.batches("SECOND")))
    if restore:
        check(restore[0].count("VIRTUAL_DEVICE='") == streams, what + ": devices in the restore", restore[0])
        data = os.path.join(box.root, "SECOND", "data", "Sales.mdf")
        check(", RECOVERY, MOVE 'Sales' TO '%s'" % data in restore[0], what + ": MOVE clauses", restore[0])
    blog = box.backup.log()
    check(blog.count("Agreed to start service.") == streams, what + ": backup side's agreement lines", blog[-3000:])
    check("Write backup stream to file[%s/Sales_D_" % mine in blog, what + ": backup-side copy line", blog[-2000:])


# A full backup restored by the service in one stream, in some, and in the most there can be.
STREAM_COUNTS = {"one_stream": 1, "three_streams": 3, "eight_streams": 8}
kestrune_harness.table_cases(globals(), streams_case, STREAM_COUNTS)


def case_recovery_options(box):
    """NORECOVERY, REPLACE, then a log backup restored into a standby database."""
    svc = box.start_service("-O=NP")
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "NORECOVERY: backup status %s" % st, out)
    restored(box, svc, 2, "NORECOVERY")
    check("state: RESTORING" in box.db_show("SECOND", "Sales"), "NORECOVERY: target not restoring",
          box.db_show("SECOND", "Sales"))
    last = [b for b in box.batches("SECOND") if "RESTORE DATABASE" in b][-1]
    check("WITH STATS=5, REPLACE, NORECOVERY, MOVE" in last, "NORECOVERY: statement", last)
    svc.stop()

    # A log backup into a standby service: file written, database read-only in standby.
    box.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", "20")
    sb = os.path.join(box.dir, "standby")
    os.mkdir(sb)
    svc = box.start_service("-S=" + sb, "-b=L")
    st, out = box.run_backup(svc.port, 1, kind="L")
    check(st == 0, "standby: log backup status %s" % st, out)
    restored(box, svc, 1, "standby")
    shown = box.db_show("SECOND", "Sales")
    check("state: STANDBY" in shown or "standby" in shown.lower(), "standby: database not in standby", shown)
    files = [n for n in os.listdir(sb) if n.startswith("Sales_L_") and n.endswith(".dat")]
    check(len(files) == 1, "standby: file %s" % files, shown)
    last = [b for b in box.batches("SECOND") if "RESTORE LOG" in b][-1]
    check("RESTORE LOG [Sales] FROM  VIRTUAL_DEVICE='" in last and "WITH STATS=5, Standby='%s/Sales_L_" % sb in last,
          "standby: statement", last)
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "standby: content differs")
    svc.stop()

    # A further log backup into the standby database, now with RECOVERY: the wrapper switches it.
    box.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", "5")
    svc = box.start_service("-O=R", "-b=L")
    st, out = box.run_backup(svc.port, 1, kind="L")
    check(st == 0, "recovery: log backup status %s" % st, out)
    restored(box, svc, 1, "recovery")
    check("state: ONLINE" in box.db_show("SECOND", "Sales"), "recovery: not online", box.db_show("SECOND", "Sales"))
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "recovery: content differs")


def case_full_then_log(box):
    """A full backup, then a log backup, streamed in turn into one service running NORECOVERY; a
    last log backup into a RECOVERY service brings the database online with the source's content."""
    svc = box.start_service("-O=N")
    st, out = box.run_backup(svc.port, 3)
    check(st == 0, "full: status %s" % st, out)
    restored(box, svc, 3, "full")
    box.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", "30")
    st, out = box.run_backup(svc.port, 2, kind="L")
    check(st == 0, "log: status %s" % st, out)
    restored(box, svc, 2, "log", before=3)
    restores = [b for b in box.batches("SECOND") if "RESTORE " in b]
    check(len(restores) == 2 and "RESTORE LOG [Sales]" in restores[1] and "MOVE" not in restores[1],
          "full then log: statements", "\n".join(restores))
    svc.stop()
    svc = box.start_service("-O=R")
    box.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", "3")
    st, out = box.run_backup(svc.port, 1, kind="L")
    restored(box, svc, 1, "last log")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "full then log: content differs")


def case_odd_names(box):
    """A database whose name holds "]", "'" and "." streamed in, its files relocated: the name and
    the quotes in its file names survive the request, the service's restore and the resolution."""
    db = "Q]'.x"
    box.sqlemu("db", "create", "MSSQLSERVER", db, "--data-mb", "2", "--data-files", "3", "--seed", "4")
    svc = box.start_service("-O=R")
    st, out = box.run_backup(svc.port, 2, db=db)
    check(st == 0, "odd name: backup status %d" % st, out)
    restored(box, svc, 2, "odd name", db=db)
    check(box.checksum("SECOND", db) == box.checksum("MSSQLSERVER", db), "odd name: content differs",
          svc.text()[-3000:])
    shown = box.db_show("SECOND", db)
    for folder, name in (("data", db + ".mdf"), ("data", db + "_3.ndf"), ("log", db + "_log.ldf")):
        check(os.path.join(box.root, "SECOND", folder, name) in shown, "odd name: %s not relocated" % name, shown)


def refused_backup(box, svc, what, *args):
    """A backup the service refuses still ends (its writes fail with 112), says why, and the service
    goes on."""
    before = box.backup.log().count("The restore service at 127.0.0.1:%d " % svc.port)
    st, out = box.run_backup(svc.port, 1, *args, timeout=180)
    check(st == ST_FAIL, "%s: backup status %s" % (what, st), out)
    check(box.backup.log().count("The restore service at 127.0.0.1:%d " % svc.port) == before + 1,
          "%s: no reason line" % what, box.backup.log()[-3000:])
    check(svc.alive(), "%s: the service ended" % what, svc.text()[-3000:])


def case_refusals(box):
    # Allow-list: only 127.0.0.10 admitted; 127.0.0.1 merely begins with it.
    box.service_side.config("Instance=localhost\\SECOND\nValidIPs=127.0.0.10\n")
    svc = box.start_service("-O=R")
    refused_backup(box, svc, "allow-list")
    check("Connection[127.0.0.1] denied for source auth error." in svc.text(), "allow-list: message", svc.text())
    check(not any("RESTORE" in b for b in box.batches("SECOND")), "allow-list: a restore ran")
    svc.stop()

    # Versions: the service's server runs 15.0 (1500).
    box.service_side.config("Instance=localhost\\SECOND\nValidIPs=127.0.0.1\n")
    box.sqlemu("instance", "set", "SECOND", "version", "15.0.2000.5")
    svc = box.start_service("-O=R")
    for version, accepted in (("16.0.1000.6", False), ("10.50.1600.1", False), ("11.0.2100.60", True)):
        box.sqlemu("instance", "set", "MSSQLSERVER", "version", version)
        box.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
        before = svc.text().count("is finished.")
        if accepted:
            st, out = box.run_backup(svc.port, 1)
            check(st == 0, "version %s: status %s" % (version, st), out)
            restored(box, svc, 1, "version " + version, before=before)
            check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"),
                  "version %s: content differs" % version)
        else:
            n = svc.text().count("Incompetible SQL Versions. Connection is closed.")
            refused_backup(box, svc, "version " + version)
            check(svc.text().count("Incompetible SQL Versions. Connection is closed.") == n + 1,
                  "version %s: message" % version, svc.text()[-2000:])


def case_several_at_once(box):
    """Backups of different databases, several streams each, into one service at the same time, each
    on a set of its own."""
    box.sqlemu("db", "create", "MSSQLSERVER", "Orders", "--data-mb", "4", "--seed", "11")
    box.sqlemu("db", "create", "MSSQLSERVER", "Stock", "--data-mb", "3", "--seed", "5")
    svc = box.start_service("-O=R")
    runs = (("Sales", 3), ("Orders", 2), ("Stock", 4))
    results = {}

    def one(db, streams):
        results[db] = box.run_backup(svc.port, streams, db=db)

    threads = [threading.Thread(target=one, args=a) for a in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for db, _ in runs:
        check(results[db][0] == 0, "several at once: %s status %s" % (db, results[db][0]), results[db][1])
    restored(box, svc, sum(n for _, n in runs), "several at once")
    for db, _ in runs:
        check(box.checksum("SECOND", db) == box.checksum("MSSQLSERVER", db), "several at once: %s differs" % db)
    restores = [b for b in box.batches("SECOND") if "RESTORE DATABASE" in b]
    sets = {b.split("VIRTUAL_DEVICE='")[1].split("'")[0] for b in restores}
    check(len(restores) == len(runs) and len(sets) == len(runs), "several at once: a restore on a set of its own each",
          "\n".join(restores))


def send_block(port, payload, answer=None):
    """One hostile connection: sends `payload`, ends its sending side and gathers what comes back,
    until the service closes or `answer` bytes have come. None when the service cannot be reached."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
    except OSError:
        return None
    try:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        back = b""
        while answer is None or len(back) < answer:
            try:
                piece = s.recv(65536)
            except OSError:
                break
            if not piece:
                break
            back += piece
        return back
    except OSError:
        return b""
    finally:
        s.close()


def block(text):
    data = text.encode("latin-1")
    return data + b"\0" * (8192 - len(data))


SALES_MOVE = ", MOVE ''Sales'' TO ''%DATA%Sales.mdf'', MOVE ''Sales_log'' TO ''%LOG%Sales_log.ldf''"


class Peer:
    """A backup side played by the test: one connection, its request sent at once."""

    def __init__(self, port, text, source=None):
        self.block = block(text)
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60,
                                          source_address=(source, 0) if source else None)
        self.s.sendall(self.block)

    def answer(self):
        """The service's answer: the request block back, or less (nothing) when it closed instead."""
        got = b""
        try:
            while len(got) < 8192:
                piece = self.s.recv(8192 - len(got))
                if not piece:
                    break
                got += piece
        except OSError:
            pass
        return got

    def finish(self, data):
        """The stream, the closing block, then the close, as a backup side ends."""
        self.s.sendall(data + self.block)
        time.sleep(0.5)
        self.s.close()

    def close(self):
        self.s.close()


def answered_peer(svc, text, what):
    """A Peer whose request the service has answered (a check otherwise)."""
    peer = Peer(svc.port, text)
    check(peer.answer() == block(text), "%s: no answer" % what, svc.text()[-3000:])
    return peer


def case_duplicates(box):
    """While a stream 1 restores, a second stream 1 of its database is refused: the same request again
    (a socket has one owner), or the database from another peer, in any letter case (one restore of a
    database at a time). One restore runs, and the database ends equal to its source."""
    svc, first, raw = answered_sales_stream(box, "duplicates")
    busy = "a restore of the database [%s] runs or waits for its streams already."
    for source, name, warning in (
            ("127.0.0.1", "Sales", "a connection of the same key [127.0.0.1#Sales#DATABASE#1#1] waits or is in use."),
            ("127.0.0.2", "Sales", busy % "Sales"),
            ("127.0.0.1", "SALES", busy % "SALES"),
            ("127.0.0.3", "sAlEs", busy % "sAlEs")):
        other = Peer(svc.port, SALES_MOVE + "|%s#DATABASE#1#1:1500" % name, source=source)
        check(other.answer() == b"", "duplicates: %s from %s was answered" % (name, source), svc.text()[-3000:])
        other.close()
        check(svc.wait_for(warning, 10), "duplicates: no warning for %s from %s" % (name, source),
              svc.text()[-3000:])
    first.finish(raw)
    restored(box, svc, 1, "duplicates")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "duplicates: content differs",
          svc.text()[-3000:])
    check(len([b for b in box.batches("SECOND") if "RESTORE DATABASE" in b]) == 1, "duplicates: restores",
          "\n".join(box.batches("SECOND")))

    # The key and the database are free again once the restore is done, which the service says:
    # a real backup then goes through.
    check(svc.wait_for("The restore of the database [Sales] has ended; its next backup can come.", 30),
          "duplicates: the service did not say the restore had ended", svc.text()[-3000:])
    box.sqlemu("db", "drop", "SECOND", "Sales")
    st, out = box.run_backup(svc.port, 1)
    check(st == 0, "duplicates: later backup status %s" % st, out + svc.text()[-3000:])
    restored(box, svc, 1, "duplicates, later backup", before=1)
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "duplicates: later content")


def case_idle_peers(box):
    """Peers that fall silent hold no restore for ever: a stream without a byte for the command wait
    (90 s) fails, the restore with it, and the service ends as after any failed restore."""
    box.same_versions()
    raw = box.raw_stream()
    silent_svc = box.start_service("-O=R")
    stalled_svc = box.start_service("-O=R")
    # Stream 1 of 2 that sends nothing after its request, while stream 2 never connects.
    silent = Peer(silent_svc.port, SALES_MOVE + "|Silent#DATABASE#2#1:1500")
    check(len(silent.answer()) == 8192, "silent: no answer", silent_svc.text()[-3000:])
    silent_since = time.time()
    # A stream that stops halfway.
    text = SALES_MOVE + "|Sales#DATABASE#1#1:1500"
    stalled = Peer(stalled_svc.port, text)
    check(stalled.answer() == block(text), "stalled: no answer", stalled_svc.text()[-3000:])
    stalled.s.sendall(raw[:len(raw) // 2])
    stalled_since = time.time()

    for what, svc, since in (("silent", silent_svc, silent_since), ("stalled", stalled_svc, stalled_since)):
        st = svc.ended(max(1, since + 90 + 45 - time.time()))
        check(st == ST_FAIL, "%s: the service did not end with 255 within the wait (%s)" % (what, st),
              svc.text()[-4000:])
        check(time.time() - since >= 85, "%s: the stream failed early" % what, svc.text()[-4000:])
        check("No byte of stream 1 came for 90000 ms; the stream fails." in svc.text(),
              "%s: no time-out line" % what, svc.text()[-4000:])
    check("No connection arrived for [127.0.0.1#Silent#DATABASE#2#2] within 60000 ms" in silent_svc.text(),
          "silent: stream 2 did not give up", silent_svc.text()[-4000:])
    silent.close()
    stalled.close()


def case_orphans(box):
    """Registrations no restore takes give their descriptors back: at once when their peer has gone,
    after the 60 s wait otherwise. Under a small descriptor limit the service survives running out,
    without flooding its log, and a real backup then streams in and restores."""
    limit = 48
    svc = box.start_service("-O=R", fds=limit)
    base = svc.descriptors()

    def orphan(n):
        # Several peers, so that no peer's share of the table stops them before the descriptors run out.
        return Peer(svc.port, "%s|Ghost%d#DATABASE#2#2:%d" % (SALES_MOVE, n, box_version(svc)),
                    source="127.0.0.%d" % (2 + n % 4))

    gone = [orphan(n) for n in range(8)]
    for p in gone:
        p.answer()
        p.close()
    check(svc.wait_for("was closed by its peer before a restore took it.", 20, count=8), "orphans: peers gone",
          svc.text()[-3000:])
    time.sleep(1)
    check(svc.descriptors() <= base, "orphans: descriptors %d, %d at the start" % (svc.descriptors(), base))

    if sanitized():
        # The sanitizers' runtime needs descriptors of its own (it probes memory through a pipe, and
        # takes a failed probe for a fault): a process that has spent them all is beyond what it checks.
        print("orphans: the sanitized build skips running out of descriptors")
        return
    # Silent orphans, more than the limit leaves room for. Those still queued once the descriptors have
    # run out are closed again, so that the backup queues behind peers that have gone.
    silent = [orphan(n) for n in range(100, 100 + limit - base + 8)]
    check(svc.wait_for("accept failed with error: 24", 60), "orphans: the descriptors did not run out",
          svc.text()[-3000:])
    for p in silent[-8:]:
        p.close()
    # The descriptors come back as the silent orphans' wait ends. A restore whose queries find no
    # descriptor left cannot start, and fails (which ends the service): the backup comes once they
    # are back.
    check(svc.wait_for("was not taken by a restore within 60000 ms; it is closed.", 90), "orphans: no time-out",
          svc.text()[-3000:])
    end = time.time() + 30
    while time.time() < end and svc.descriptors() > base + 8:
        time.sleep(0.2)
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "orphans: backup status %s" % st, out + svc.text()[-4000:])
    restored(box, svc, 2, "orphans")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "orphans: content differs",
          svc.text()[-3000:])
    check("was not taken by a restore within 60000 ms; it is closed." in svc.text(), "orphans: no time-out line")
    check(svc.text().count("accept failed with error: 24") <= 3, "orphans: accept failures logged %d times"
          % svc.text().count("accept failed with error: 24"))
    check(len(box.service_side.log()) < 1 << 20, "orphans: log of %d bytes" % len(box.service_side.log()))
    for p in silent[:-8]:
        p.close()


def box_version(svc):
    """The version the service's server reports, as a peer must send it."""
    for line in svc.text().splitlines():
        if "Local Version - " in line:
            return int(line.split("Local Version - ")[1])
    return 0


def case_restart(box):
    """A service restarted on its port right after it closed connections first (TIME_WAIT) listens
    at once; a port it cannot bind ends it with 255."""
    svc = box.start_service("-O=R", port=quiet_port())
    port = svc.port
    for _ in range(4):
        refused = Peer(port, "|Sales#DATABASE#33#1:1500")  # invalid: the service closes first
        check(refused.answer() == b"", "restart: an invalid request was answered")
        refused.close()
    check(svc.wait_for("Invalid Requested. Connection is closed.", 10, count=4), "restart: refusals", svc.text())
    svc.stop()
    again = box.start_service("-O=R", port=port, started=False)
    check(again.wait_for("Start Restore Service on TCP-%d" % port, 30) and again.alive(),
          "restart: the service did not listen again", again.text())
    again.stop()

    holder = socket.socket()  # a listener of someone else's
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    taken = box.start_service("-O=R", port=holder.getsockname()[1], started=False)
    st = taken.ended(30)
    check(st == ST_FAIL, "taken port: status %s" % st, taken.text())
    check("bind failed with error: 98" in taken.text(), "taken port: message", taken.text())
    holder.close()


def case_hostile(box):
    svc = box.start_service("-O=R")
    marker = os.path.join(box.dir, "injected")
    injected = "CREATE DATABASE Injected"
    move = ", MOVE ''Sales'' TO ''%DATA%Sales.mdf''"
    hostile = [
        ("garbage", os.urandom(8192), b""),
        ("short block", b"|Sales#DATABASE#1#1", b""),
        ("short block with a key", b"|Sales#DATABASE#2#2:1500", b""),
        ("no colon", block("|Sales#DATABASE#1#1"), b""),
        ("count 0", block("|Sales#DATABASE#0#1:1500"), b""),
        ("count 33", block("|Sales#DATABASE#33#1:1500"), b""),
        ("count 2^31", block("|Sales#DATABASE#2147483648#1:1500"), b""),
        ("kind carrying a statement", block("|Sales#DATABASE [x]; %s--#1#1:1500" % injected), b""),
        ("move text carrying a statement",
         block(move + "', '', '')); %s; --|Sales#DATABASE#1#1:1500" % injected), b""),
        ("move text in the file name",
         block(", MOVE ''Sales'' TO ''%%DATA%%x'' ; %s; --''|Sales#DATABASE#1#1:1500" % injected), b""),
        ("database in a path", block("|../../x#DATABASE#1#1:1500"), b""),
        ("file outside the data folder", block(", MOVE ''Sales'' TO ''%DATA%../../x.mdf''|Sales#DATABASE#1#1:1500"),
         b""),
        ("file at a path of its own", block(", MOVE ''Sales'' TO ''%LOG%/tmp/x.ldf''|Sales#DATABASE#1#1:1500"), b""),
    ]
    for what, payload, want in hostile:
        back = send_block(svc.port, payload, None if want is not None else 8192)
        if want is not None:
            check(back == want, "%s: the service answered %d bytes" % (what, len(back)), svc.text()[-2000:])
        check(svc.alive(), "%s: the service ended" % what, svc.text()[-3000:])
    check(svc.wait_for("Invalid Requested. Connection is closed.", 10, count=13), "hostile: invalid-request lines",
          svc.text()[-4000:])

    # Names with quotes, brackets, "%s", ";" and "--" from a well-formed peer: stream 2 of 2, so the
    # service answers, resolves and composes, but starts no restore without stream 1.
    names = ["O'Neil", "a]b[c", "x%sy", "p;q", "r--s", "t'; DROP DATABASE master; --"]
    for name in names:
        text = "%s|%s#DATABASE#2#2:0" % (move, name)
        back = send_block(svc.port, block(text), 8192) or b""
        check(back[:len(text)] == text.encode("latin-1"), "%s: no answer" % name, svc.text()[-2000:])
        check(svc.alive(), "%s: the service ended" % name)
    time.sleep(1)
    # Every request above was refused before anything reached the server, or, for the names, went
    # no further than the resolution of its (well-formed) move list.
    stmts = box.statements("SECOND")
    check(injected not in stmts and "DROP DATABASE" not in stmts, "hostile: peer text reached the server",
          stmts[-3000:])
    check(not box.db_show("SECOND", "Injected"), "hostile: a database was created")

    # A database whose name holds quotes, brackets, "%s", ";" and "--" reaches the server intact and
    # is restored, its files relocated.
    odd = "Q'x %s;--"
    box.sqlemu("db", "create", "MSSQLSERVER", odd, "--data-mb", "2", "--seed", "3")
    before = svc.text().count("is finished.")
    st, out = box.run_backup(svc.port, 2, db=odd)
    check(st == 0, "odd name: backup status %s" % st, out)
    restored(box, svc, 2, "odd name", before=before)
    check(box.checksum("SECOND", odd) == box.checksum("MSSQLSERVER", odd) and box.checksum("SECOND", odd),
          "odd name: content differs", svc.text()[-3000:])
    restore = [b for b in box.batches("SECOND") if "RESTORE DATABASE" in b]
    check(restore and "RESTORE DATABASE [Q'x %s;--] FROM  VIRTUAL_DEVICE='" in restore[-1]
          and "name='Q''x %s;--'" in restore[-1], "odd name: statement", "\n".join(restore))
    check(svc.alive(), "odd name: the service ended")


def hostile_socket(port, source):
    """A connection from `source` whose close resets it: thousands of them leave no TIME_WAIT behind,
    which would hold their ports from any listener (another case's service) until it passes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return s


def flood(port, n, source="127.0.0.2"):
    """`n` connections from `source` that send nothing; the caller closes them."""
    held = []
    for _ in range(n):
        try:
            held.append(hostile_socket(port, source))
        except OSError:
            break
    return held


def case_refused_flood(box):
    """Connections from a refused address cost the admitted ones nothing: 300 of them between the two
    streams of one backup, then 300 more before a real backup, and both restore."""
    box.same_versions()
    files = [box.path("flood_%d.bak" % k) for k in (1, 2)]
    st, _, _ = box.backup.run("-a=B", "-b=F", "-d=Sales", "-f=" + ",".join(files), "-H=elsewhere")
    check(st == 0, "flood: plain backup status %s" % st)
    svc = box.start_service("-O=R", "-w=127.0.0.1")
    texts = [SALES_MOVE + "|Sales#DATABASE#2#%d:1500" % k for k in (1, 2)]
    first = Peer(svc.port, texts[0])
    check(first.answer() == block(texts[0]), "flood: stream 1 was not answered", svc.text()[-3000:])
    held = flood(svc.port, 300)
    check(len(held) == 300, "flood: %d connections" % len(held))
    # Stream 1's restore waits 60 s for stream 2, which queues behind the flood.
    second = Peer(svc.port, texts[1])
    check(second.answer() == block(texts[1]), "flood: stream 2 was not answered", svc.text()[-3000:])
    senders = [threading.Thread(target=p.finish, args=(open(f, "rb").read(),)) for p, f in zip((first, second), files)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    restored(box, svc, 2, "flood")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "flood: content differs")

    held += flood(svc.port, 300)
    box.sqlemu("db", "drop", "SECOND", "Sales")
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "flood: backup status %s" % st, out + svc.text()[-3000:])
    restored(box, svc, 2, "flood, then a backup", before=2)
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "flood: backup's content differs")
    # One line for the first refusal; its repeats within a minute are counted, not logged each.
    denied = svc.text().count("Connection[127.0.0.2] denied for source auth error.")
    check(1 <= denied <= 5, "flood: %d denial lines for 600 refused connections" % denied, svc.text()[-3000:])
    for s in held:
        s.close()


def case_trickle(box):
    """A request that comes a byte at a time is refused once the request's bound has passed, however
    steadily its bytes come: no peer holds a connection thread for longer."""
    svc = box.start_service("-O=R")
    # A byte a second: the bound passes long before the text is whole.
    text = block(SALES_MOVE * 3 + "|Sales#DATABASE#1#1:1500")
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    since = time.time()
    closed = False
    for i in range(len(text)):
        if time.time() - since > 90 + 40:
            break
        try:
            s.send(text[i:i + 1])
            if select.select([s], [], [], 1)[0] and not s.recv(1):
                closed = True
        except OSError:
            closed = True
        if closed:
            break
    took = time.time() - since
    s.close()
    check(closed, "trickle: the service still read the request after %.0f s" % took, svc.text()[-3000:])
    check(took >= 85, "trickle: refused after %.0f s, before the bound" % took)
    check(svc.wait_for("Invalid Requested. Connection is closed.", 10), "trickle: no refusal", svc.text()[-3000:])
    check(svc.alive(), "trickle: the service ended")
    check(not any("RESTORE" in b for b in box.batches("SECOND")), "trickle: a restore ran")


# The waiting room's bounds (engine/wire/connections.h).
WAITING_PER_PEER = 16


def peer_share_case(box, peers):
    """Peers that each fill their share of the waiting room with "stream 2 of 2" requests, one more
    than the share each: the extra ones are refused, and a backup from 127.0.0.1 still restores (with
    eight peers the room is full: the peer that holds the most gives a place)."""
    box.same_versions()
    svc = box.start_service("-O=R")
    hogs = {}
    for p in range(peers):
        source = "127.0.0.%d" % (2 + p)
        hogs[source] = [Peer(svc.port, "%s|Hog%d#DATABASE#2#2:1500" % (SALES_MOVE, n), source=source)
                        for n in range(WAITING_PER_PEER + 1)]
    for source, held in hogs.items():
        answered = sum(len(h.answer()) == 8192 for h in held)
        check(answered == WAITING_PER_PEER, "share: %s had %d of %d answered" % (source, answered, len(held)),
              svc.text()[-3000:])
    warning = "%d connections of this peer wait for their restore already." % WAITING_PER_PEER
    svc.wait_for(warning, 10, count=peers)
    check(svc.text().count(warning) == peers, "share: warnings", svc.text()[-3000:])
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "share: backup status %s" % st, out + svc.text()[-3000:])
    restored(box, svc, 2, "share")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "share: content differs")
    if peers * WAITING_PER_PEER >= 128:
        check("gives its place in the waiting room to a connection from [127.0.0.1]" in svc.text(),
              "share: no place was given", svc.text()[-3000:])
    for held in hogs.values():
        for h in held:
            h.close()


kestrune_harness.table_cases(globals(), peer_share_case, {"peer_share": 1, "two_peers_share": 2,
                                                          "eight_peers_share": 8})


def case_listless_request(box):
    """A request without a file list restores only over a database the service's server has. For one
    it lacks, nothing is submitted and no file lands where the stream's recorded paths point (here
    the folder of another instance)."""
    box.same_versions()
    box.sqlemu("db", "create", "MSSQLSERVER", "Elsewhere", "--data-mb", "2", "--seed", "9")
    raw = box.raw_stream("Elsewhere")
    recorded = [l.split("\t")[-1] for l in box.db_show("MSSQLSERVER", "Elsewhere").splitlines()
                if l.startswith("file:")]
    box.sqlemu("db", "drop", "MSSQLSERVER", "Elsewhere")
    svc = box.start_service("-O=R")
    peer = Peer(svc.port, "|Elsewhere#DATABASE#1#1:1500")
    got = peer.answer()
    check(got == b"", "list-less: the request was answered", svc.text()[-3000:])
    if got:
        peer.finish(raw)
        svc.wait_for("is finished.", 60)
    peer.close()
    check(svc.wait_for("Invalid Requested. Connection is closed.", 10), "list-less: no refusal", svc.text()[-3000:])
    check(svc.wait_for("no file list, and the server has no database [Elsewhere]", 10), "list-less: no reason",
          svc.text()[-3000:])
    stmts = box.statements("SECOND")
    check("RESTORE" not in stmts and "ALTER" not in stmts, "list-less: submitted", stmts[-3000:])
    check(recorded and not any(os.path.exists(p) for p in recorded), "list-less: files at the recorded paths",
          "\n".join(recorded))
    check(not box.db_show("SECOND", "Elsewhere"), "list-less: the database was restored")
    check(svc.alive(), "list-less: the service ended")


def case_killed_log(box):
    """A service killed outright leaves in its log file every line its console showed."""
    svc = box.start_service("-O=R")
    svc.proc.send_signal(signal.SIGKILL)
    svc.stop()
    console = [l for l in svc.text().splitlines() if l.strip()]
    log = box.service_side.log().splitlines()
    check(console and all(l in log for l in console), "killed: the log file lacks console lines",
          "console:\n%s\nlog:\n%s" % ("\n".join(console), "\n".join(log)))


# ---------------------------------------------------------------- services played by the test

def recv_exact(conn, n):
    got = b""
    while len(got) < n:
        piece = conn.recv(n - len(got))
        if not piece:
            break
        got += piece
    return got


class PlayedService:
    """A restore service played by the test on a port of its own: `behave(self, conn)` runs on the
    first connection it accepts; without it, the socket listens and never accepts."""

    def __init__(self, box, behave=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.request = b""
        self.got = b""
        self.done = threading.Event()
        self.conns = []
        box.stoppers.append(self.close)
        if behave:
            threading.Thread(target=self._serve, args=(behave,), daemon=True).start()

    def _serve(self, behave):
        try:
            conn, _ = self.sock.accept()
            self.conns.append(conn)
            self.request = recv_exact(conn, 8192)
            behave(self, conn)
        except OSError:
            pass
        finally:
            self.done.set()

    def close(self):
        for c in self.conns:
            c.close()
        self.sock.close()


def refuses(service, conn):
    """As a service refuses a stream: its answer, then the close at once."""
    conn.sendall(service.request)
    conn.close()


def takes_then_closes(service, conn):
    """Answers, takes everything the backup side sends until it has closed its sending side, then
    closes, as a service does once its restore's device has ended."""
    conn.sendall(service.request)
    while True:
        piece = conn.recv(65536)
        if not piece:
            break
        service.got += piece
    conn.close()


def backup_reason(box, port, text):
    return ("The restore service at 127.0.0.1:%d %s" % (port, text)) in box.backup.log()


REFUSED = "closed stream 1 after its answer: it refused the stream (see the service's log)."


def small_database(box):
    """A 1 MiB database, whose whole stream fits the socket buffers, with a full backup in a file."""
    box.sqlemu("db", "create", "MSSQLSERVER", "Small", "--data-mb", "1", "--seed", "9")
    full = box.path("Small.bak")
    st, out, _ = box.backup.run("-a=B", "-b=F", "-d=Small", "-f=" + full)
    check(st == 0, "small database: full backup status %s" % st, out)
    return full


def case_refused_small_stream(box):
    """A 1 MiB database backed up to a service whose version rule refuses it: each backup ends 255
    saying why, nothing is restored, and the service goes on."""
    small_database(box)
    box.sqlemu("instance", "set", "SECOND", "version", "14.0.1000.169")  # older than the source's 15.0
    svc = box.start_service("-O=N")
    for kind in ("F", "L"):
        box.sqlemu("db", "touch", "MSSQLSERVER", "Small", "--pages", "10")
        st, out = box.run_backup(svc.port, 1, db="Small", kind=kind)
        check(st == ST_FAIL, "refused %s backup: status %s" % (kind, st), out)
    log = box.backup.log()
    # The service closes right after its answer, so the refusal shows before the data.
    reasons = log.count("The restore service at 127.0.0.1:%d %s" % (svc.port, REFUSED))
    check(reasons == 2, "refused: reason lines %d" % reasons, log[-4000:])
    check(svc.text().count("Incompetible SQL Versions. Connection is closed.") == 2, "refused: service lines",
          svc.text()[-3000:])
    check(svc.alive(), "refused: the service ended", svc.text()[-3000:])
    check(not any("RESTORE" in b for b in box.batches("SECOND")), "refused: a restore ran")


def case_refused_log_backup_counts_nothing(box):
    """A log backup small enough for the socket buffers, refused by a service that closes right
    after its answer: 255 before the server has counted it, so that the next log backup, into a
    file, still restores in chain."""
    full = small_database(box)
    box.sqlemu("db", "touch", "MSSQLSERVER", "Small", "--pages", "20")
    refusing = PlayedService(box, refuses)
    st, out = box.run_backup(refusing.port, 1, db="Small", kind="L")
    check(st == ST_FAIL, "refused log backup: status %s" % st, out)
    check(backup_reason(box, refusing.port, REFUSED), "refused log backup: reason", box.backup.log()[-3000:])

    next_log_restores_in_chain(box, full, "refused log backup")


def next_log_restores_in_chain(box, full, what):
    """Shows from outside that the server did not count the last log backup of Small: the next log
    backup, into a file, restores in chain after `full` on a third instance."""
    box.sqlemu("db", "touch", "MSSQLSERVER", "Small", "--pages", "5")
    log = box.path("Small_next.trn")
    st, out, _ = box.backup.run("-a=B", "-b=L", "-d=Small", "-f=" + log)
    check(st == 0, "%s: next log backup: status %s" % (what, st), out)
    box.sqlemu("instance", "create", "THIRD", ok=False)
    third = box.install("third_%d" % len(os.listdir(box.dir)), extra="Instance=localhost\\THIRD\n")
    box.sqlemu("db", "drop", "THIRD", "Small", ok=False)
    st, out, _ = third.run("-a=R", "-b=F", "-d=Small", "-O=N", "-f=" + full)
    check(st == 0, "%s: restore of the full backup: status %s" % (what, st), out)
    st, out, _ = third.run("-a=R", "-b=L", "-d=Small", "-O=R", "-f=" + log)
    check(st == 0, "%s: the next log backup does not restore in chain: status %s" % (what, st), out)
    check(box.checksum("THIRD", "Small") == box.checksum("MSSQLSERVER", "Small"), "%s: chain: content differs" % what)


def case_listener_never_accepts(box):
    """A listener that never accepts gives no answer: the backup fails after the idle bound."""
    small_database(box)
    listener = PlayedService(box)
    st, out = box.run_backup(listener.port, 1, db="Small", timeout=300)
    check(st == ST_FAIL, "never accepted: status %s" % st, out)
    check(backup_reason(box, listener.port, "did not answer stream 1 within 90000 ms."), "never accepted: reason",
          box.backup.log()[-3000:])


def case_service_closes_after_the_closing_block(box):
    """A service that takes the stream and closes once it has the closing block: success. EncPass and
    G do not reach a TCP stream: a Warn line says so, and the service gets the stream as the server
    wrote it, then the closing block."""
    copies = box.path("copies")
    os.mkdir(copies)
    peer = PlayedService(box, takes_then_closes)
    st, out = box.run_backup(peer.port, 1, "-z=G", "-P=pass phrase", "-F=" + copies)
    check(st == 0, "closing service: status %s" % st, out)
    check(peer.done.wait(30), "closing service: the service's part did not end")
    log = box.backup.log()
    warn = "EncPass and CompressType G do not apply to tcp:// streams: they travel in clear and uncompressed."
    check(log.count(warn) == 1, "closing service: Warn lines %d" % log.count(warn), log[-3000:])
    check("The restore service at" not in log, "closing service: a failure was named", log[-3000:])
    copy = local_copies(copies, "Sales", ".bak")
    check(len(copy) == 1, "closing service: local copies %s" % copy)
    if copy:
        stream = open(copy[0], "rb").read()
        check(len(stream) > 0 and peer.got == stream + peer.request,
              "closing service: the service got %d bytes, the stream is %d" % (len(peer.got), len(stream)))


def case_peer_stays_after_closing_block(box):
    """A backup side that stays connected after its closing block and sends more later: the restore
    ends at the closing block, at once, and the service's local copy is exactly the stream."""
    box.same_versions()
    raw = box.raw_stream()
    copies = box.path("copies")
    os.mkdir(copies)
    svc = box.start_service("-O=R", "-F=" + copies)
    text = SALES_MOVE + "|Sales#DATABASE#1#1:1500"
    peer = Peer(svc.port, text)
    check(peer.answer() == block(text), "stays connected: no answer", svc.text()[-3000:])
    peer.s.sendall(raw + peer.block)
    time.sleep(1)
    try:
        peer.s.sendall(b"after the closing block\n" * 100)
    except OSError:
        pass
    # Well within the 90 s a silent stream may take.
    check(svc.wait_for("is finished.", 30), "stays connected: the restore did not end", svc.text()[-3000:])
    time.sleep(1.5)
    check(svc.alive(), "stays connected: the service ended", svc.text()[-3000:])
    check("No byte of stream 1 came" not in svc.text(), "stays connected: waited for more", svc.text()[-3000:])
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "stays connected: content differs")
    copy = local_copies(copies, "Sales", ".bak")
    check(len(copy) == 1 and open(copy[0], "rb").read() == raw, "stays connected: the local copy is not the stream")
    peer.close()


def case_full_backup_without_its_file_list(box):
    """A full backup streamed to a service must carry its file list: one whose list cannot be read
    is refused before anything is submitted or sent."""
    svc = box.start_service("-O=R")
    # A drive-relative file name has no separator for the list's query to cut at: the query fails.
    subprocess.run([kestrune_harness.sqlemu_bin(), "db", "set-path", "MSSQLSERVER", "Sales", "Sales_log",
                    "C:Sales_log.ldf"], env=box.env(), cwd=box.dir, check=True, capture_output=True)
    st, out = box.run_backup(svc.port, 1)
    check(st == ST_FAIL, "no file list: status %s" % st, out)
    check("The MOVE-clause list of [Sales] could not be read: a full backup streamed to a restore service carries "
          "it in every request. Nothing was submitted." in box.backup.log(), "no file list: message",
          box.backup.log()[-3000:])
    check(not any(b.startswith("BACKUP") for b in box.batches("MSSQLSERVER")), "no file list: a backup was submitted",
          "\n".join(box.batches("MSSQLSERVER")))
    time.sleep(1)
    check("Connection from" not in svc.text(), "no file list: the service was reached", svc.text()[-3000:])


# ---------------------------------------------------------------- what status 0 of a streamed backup rests on

def reset(conn):
    """Ends a connection with a reset instead of a close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def read_then_reset(n):
    """A service that answers, reads `n` bytes of the stream and resets the connection."""
    def behave(service, conn):
        conn.sendall(service.request)
        service.got = recv_exact(conn, n)
        reset(conn)
    return behave


def silent_then_reset(service, conn):
    """Answers, reads nothing, and resets once the backup side has long sent all it could."""
    conn.sendall(service.request)
    time.sleep(3)
    reset(conn)


def one_byte_more(service, conn):
    """Answers with one byte more, then reads everything and closes as a service that restored it."""
    conn.sendall(service.request + b"x")
    while conn.recv(65536):
        pass
    conn.close()


RESET = "reset stream 1."
BYTES = "sent bytes on stream 1 after its answer, which no restore service does; the stream fails."

# A service played by the test against a streamed backup: the database, the backup's kind, the
# service's behaviour and the backup side's reason line. Every row fails the backup with 255 and
# names the fault; a log backup is then shown not to have been counted by the server.
PLAYED_FAULTS = {
    "silent_then_reset_full": ("Small", "F", silent_then_reset, RESET),
    "silent_then_reset_log": ("Small", "L", silent_then_reset, RESET),
    "byte_after_answer_full": ("Small", "F", one_byte_more, BYTES),
    "byte_after_answer_log": ("Small", "L", one_byte_more, BYTES),
    "reset_after_1_byte": ("Sales", "F", read_then_reset(1), RESET),
    "reset_after_100_kb": ("Sales", "F", read_then_reset(100 * 1024), RESET),
    "reset_after_3_mb": ("Sales", "F", read_then_reset(3 << 20), RESET),
}


def played_fault_case(box, row):
    db, kind, behave, line = row
    full = small_database(box) if db == "Small" else None
    if kind == "L":
        box.sqlemu("db", "touch", "MSSQLSERVER", db, "--pages", "20")
    played = PlayedService(box, behave)
    st, out = box.run_backup(played.port, 1, db=db, kind=kind)
    check(st == ST_FAIL, "status %s" % st, out)
    log = box.backup.log()
    check(backup_reason(box, played.port, line), "no reason line", log[-3000:])
    # Named once, and a reset is never taken for a refusal.
    check(log.count("The restore service at ") == 1 and "refused the stream" not in log, "reason lines", log[-3000:])
    if kind == "L":
        next_log_restores_in_chain(box, full, "played service")


kestrune_harness.table_cases(globals(), played_fault_case, PLAYED_FAULTS)


# The service's own server cannot take the restore: it refuses the service's login, or opens the
# device set after the service has given up on it. A 1 MiB database, whose stream fits the socket
# buffers; rows: the fault, its value, the stream count and the backup's kind.
SERVER_FAULTS = {
    "login_refused_one_stream": ("refuse-login", None, 1, "F"),
    "login_refused_four_streams": ("refuse-login", None, 4, "F"),
    "late_device_set_log": ("vdi-open-delay", "20000", 1, "L"),
    "late_device_set_one_stream": ("vdi-open-delay", "20000", 1, "F"),
    "late_device_set_four_streams": ("vdi-open-delay", "20000", 4, "F"),
}


def server_fault_case(box, row):
    fault, value, streams, kind = row
    full = small_database(box)
    if kind == "L":
        box.sqlemu("db", "touch", "MSSQLSERVER", "Small", "--pages", "20")
        box.sqlemu("db", "create", "SECOND", "Small", "--data-mb", "1", "--seed", "9")  # a log restores over one
    svc = box.start_service("-O=R")
    box.sqlemu("fault", "set", "SECOND", fault, *([value] if value else []))
    st, out = box.run_backup(svc.port, streams, db="Small", kind=kind)
    check(st == ST_FAIL, "status %s" % st, out + svc.text()[-3000:])
    check(backup_reason(box, svc.port, ""), "no reason line", box.backup.log()[-3000:])
    if kind == "F":
        check(not box.db_show("SECOND", "Small"), "the target has the database", box.db_show("SECOND", "Small"))
    box.sqlemu("fault", "clear", "SECOND", fault)
    if kind == "L":
        svc.stop()
        next_log_restores_in_chain(box, full, fault)


kestrune_harness.table_cases(globals(), server_fault_case, SERVER_FAULTS)


def case_service_killed_after_the_last_byte(box):
    """The real service killed once the backup side has sent its last byte, before its restore has
    read the stream: the log backup ends 255 naming the reset, and the server did not count it."""
    full = small_database(box)
    box.sqlemu("db", "touch", "MSSQLSERVER", "Small", "--pages", "20")
    box.sqlemu("db", "create", "SECOND", "Small", "--data-mb", "1", "--seed", "9")
    svc = box.start_service("-O=R")
    box.sqlemu("fault", "set", "SECOND", "vdi-open-delay", "30000")
    result = {}
    backup = threading.Thread(target=lambda: result.update(r=box.run_backup(svc.port, 1, db="Small", kind="L")))
    backup.start()
    deadline = time.time() + 60
    while time.time() < deadline and "Closing block of stream 1 sent" not in box.backup.log():
        time.sleep(0.1)
    check("Closing block of stream 1 sent" in box.backup.log(), "the closing block was not sent",
          box.backup.log()[-3000:])
    svc.proc.send_signal(signal.SIGKILL)
    backup.join(240)
    st, out = result.get("r", (None, "the backup did not end"))
    check(st == ST_FAIL, "status %s" % st, out)
    check(backup_reason(box, svc.port, RESET), "no reset line", box.backup.log()[-3000:])
    box.sqlemu("fault", "clear", "SECOND", "vdi-open-delay")
    next_log_restores_in_chain(box, full, "killed service")


def answered_sales_stream(box, what):
    """A service and a backup side played by the test whose stream 1 of 1 of Sales it has answered,
    with Sales's raw stream to send."""
    box.same_versions()
    raw = box.raw_stream()
    svc = box.start_service("-O=R")
    text = SALES_MOVE + "|Sales#DATABASE#1#1:1500"
    peer = Peer(svc.port, text)
    check(peer.answer() == block(text), "%s: the request was not answered" % what, svc.text()[-3000:])
    return svc, peer, raw


def case_stream_cut_without_its_closing_block(box):
    """A backup side that stops halfway and closes: the service's restore fails on the cut stream
    and says so, instead of taking the close for the end of the data."""
    svc, peer, raw = answered_sales_stream(box, "cut")
    peer.s.sendall(raw[:len(raw) // 2])
    peer.close()
    cut = ("Stream 1 ended without its closing block: the backup side stopped, so the stream was cut and its "
           "restore fails.")
    check(svc.wait_for(cut, 60), "no line for the cut", svc.text()[-3000:])
    check(svc.wait_until(statements_ended, 60), "the restore did not end", svc.text()[-3000:])
    check("state: ONLINE" not in box.db_show("SECOND", "Sales"), "the cut stream restored",
          box.db_show("SECOND", "Sales"))


def case_tcp_entry_in_capitals(box):
    """A TCP entry is one in any letter case: its host and port are taken from it as from tcp://."""
    svc = box.start_service("-O=R")
    st, out, _ = box.backup.run("-D", "-a=B", "-b=F", "-d=Sales", "-f=TCP://127.0.0.1:%d" % svc.port)
    check(st == 0, "status %s" % st, out)
    check("getaddrinfo failed" not in out, "the host was not taken", out)
    restored(box, svc, 1, "capitals")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "content differs")


def case_flushes_one_at_a_time(box):
    """With BUFFERCOUNT 1 the server flushes one stream after the other: no stream's flush waits
    for a close that needs a closing block not yet sent, and the backup ends 0 without delay."""
    svc = box.start_service("-O=R")
    st, out = box.run_backup(svc.port, 4, "-N=1")
    check(st == 0, "status %s" % st, out)
    check("did not close" not in out, "a flush waited for a close", out)
    restored(box, svc, 4, "one at a time")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "content differs")


# A local copy that cannot be kept whole: the file-system call that fails in the copies' folder.
# The copy is a side product: the streamed backup still ends 0 and restores, and the copy's failure
# is said at the end of the stream.
COPY_FAULTS = {
    "copy_not_written": ("write", "written"),
    "copy_not_synced": ("fsync", "synced to the disk"),
    "copy_not_closed": ("close", "closed"),
}


def copy_fault_case(box, row):
    op, said = row
    copies = box.path("copies-backup")
    os.mkdir(copies)
    svc = box.start_service("-O=R")
    st, out, _ = box.backup.run("-D", "-a=B", "-b=F", "-d=Sales", "-f=tcp://127.0.0.1:%d" % svc.port,
                                "-F=" + copies, env=kestrune_harness.iofault_env("%s:copies-backup/:1:EIO" % op))
    check(st == 0, "status %s" % st, out)
    restored(box, svc, 1, "copy fault")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "content differs")
    line = "of stream 1 is not whole: it could not be %s (" % said
    check(line in out, "no line for the copy", out[-3000:])
    if op == "write":
        check("Failed to write backup stream to [%s/Sales_D_" % copies in out, "no write line", out[-3000:])


kestrune_harness.table_cases(globals(), copy_fault_case, COPY_FAULTS)


def case_previous_build_either_side(box):
    """The previous build on either side (KESTRUNE_PREVIOUS_BIN: its executable; without it the case
    has nothing to run against): full and log backups in 1, 4 and 8 streams end 0 with equal content."""
    previous = os.environ.get("KESTRUNE_PREVIOUS_BIN")
    if not previous:
        print("previous build: KESTRUNE_PREVIOUS_BIN is not set; nothing to run against")
        return
    for old_side in ("service", "backup"):
        side = box.service_side if old_side == "service" else box.backup
        saved = side.exe + ".new"
        shutil.copy2(side.exe, saved)
        shutil.copy2(previous, side.exe)
        for streams in (1, 4, 8):
            what = "previous %s, %d streams" % (old_side, streams)
            box.sqlemu("db", "drop", "SECOND", "Sales", ok=False)
            svc = box.start_service("-O=N")
            st, out = box.run_backup(svc.port, streams)
            check(st == 0, what + ": full status %s" % st, out)
            restored(box, svc, streams, what + ", full")
            svc.stop()
            box.sqlemu("db", "touch", "MSSQLSERVER", "Sales", "--pages", "20")
            svc = box.start_service("-O=R")
            st, out = box.run_backup(svc.port, streams, kind="L")
            check(st == 0, what + ": log status %s" % st, out)
            restored(box, svc, streams, what + ", log")
            svc.stop()
            check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), what + ": content differs")
        shutil.copy2(saved, side.exe)


# ---------------------------------------------------------------- the service's account, stale and hostile peers

FAILED = "The restore of the database [%s] failed;"
ENDS = "No restore runs any more: the service ends with status 255 after a failed restore."


def cannot_start_case(box, row):
    """A restore the service's server does not let start (a refused login; a device set not opened
    within 15 s) fails like any refused restore: a line says so, no line says the next backup can
    come, and the service ends with 255."""
    fault, value, streams = row
    small_database(box)
    svc = box.start_service("-O=R")
    box.sqlemu("fault", "set", "SECOND", fault, *([value] if value else []))
    st, out = box.run_backup(svc.port, streams, db="Small", timeout=180)
    check(st is not None, "cannot start: the backup did not end", out)
    end = svc.ended(90)
    text = svc.text()
    check(end == ST_FAIL, "cannot start: service status %s" % end, text[-4000:])
    check(FAILED % "Small" in text and ENDS in text, "cannot start: no failure lines", text[-4000:])
    check("has ended; its next backup can come." not in text, "cannot start: told the next backup to come",
          text[-4000:])
    check("state: ONLINE" not in box.db_show("SECOND", "Small"), "cannot start: restored")


kestrune_harness.table_cases(globals(), cannot_start_case, {
    "login_refused_one_stream": ("refuse-login", None, 1),
    "login_refused_four_streams": ("refuse-login", None, 4),
    "late_device_set_one_stream": ("vdi-open-delay", "20000", 1),
    "late_device_set_four_streams": ("vdi-open-delay", "20000", 4),
})


def case_one_of_two_restores_fails(box):
    """Two databases whose data files share one file name, streamed at once: the server refuses the
    second (1834); the service takes no new backup, lets the first restore finish (ONLINE, equal
    content), then ends with 255."""
    box.same_versions()
    box.sqlemu("db", "create", "MSSQLSERVER", "Big", "--data-mb", "8", "--seed", "3")
    box.sqlemu("db", "create", "MSSQLSERVER", "Twin", "--data-mb", "1", "--seed", "4")
    other = box.path("other")
    os.mkdir(other)
    box.sqlemu("db", "set-path", "MSSQLSERVER", "Twin", "Twin", os.path.join(other, "Big.mdf"))
    raw = box.raw_stream("Big")
    svc = box.start_service("-O=R")
    big = answered_peer(svc, ", MOVE ''Big'' TO ''%DATA%Big.mdf'', MOVE ''Big_log'' TO ''%LOG%Big_log.ldf''"
                        "|Big#DATABASE#1#1:1500", "two restores: Big")
    big.s.sendall(raw[:len(raw) // 2])
    deadline = time.time() + 60
    while time.time() < deadline and "RESTORING" not in box.db_show("SECOND", "Big"):
        time.sleep(0.2)
    st, out = box.run_backup(svc.port, 1, db="Twin", timeout=180)
    check(svc.wait_for(FAILED % "Twin", 60), "two restores: Twin did not fail", svc.text()[-4000:])
    check("1834" in svc.text(), "two restores: not refused for the shared file", svc.text()[-4000:])
    # Meanwhile no new backup comes in.
    late = Peer(svc.port, SALES_MOVE + "|Sales#DATABASE#1#1:1500")
    check(late.answer() == b"", "two restores: a new backup was taken", svc.text()[-3000:])
    late.close()
    check(svc.wait_for("the service takes no new backup and ends once its running restores have ended", 10),
          "two restores: the refusal does not say why", svc.text()[-3000:])
    check(svc.alive(), "two restores: the service ended before Big's restore", svc.text()[-4000:])
    big.finish(raw[len(raw) // 2:])
    end = svc.ended(120)
    check(end == ST_FAIL, "two restores: service status %s" % end, svc.text()[-4000:])
    check("The restore of the database [Big] has ended; its next backup can come." in svc.text() and ENDS in svc.text(),
          "two restores: the lines of the ending", svc.text()[-4000:])
    check("state: ONLINE" in box.db_show("SECOND", "Big"), "two restores: Big not online", box.db_show("SECOND", "Big"))
    check(box.checksum("SECOND", "Big") == box.checksum("MSSQLSERVER", "Big"), "two restores: Big differs")
    big.close()


def case_stopped_and_resumed(box):
    """A stopped service whose backup gave up meanwhile (request sent, then closed): resumed, it
    starts no restore on the dead connections, stream 1 included, goes on, and restores the next
    backup."""
    box.same_versions()
    svc = box.start_service("-O=R")
    svc.proc.send_signal(signal.SIGSTOP)
    try:
        gave_up = [Peer(svc.port, SALES_MOVE + "|Sales#DATABASE#2#%d:1500" % k) for k in (1, 2)]
        for p in gave_up:
            p.close()
    finally:
        svc.proc.send_signal(signal.SIGCONT)
    check(svc.wait_for("#Sales#DATABASE#2#1] was closed by its peer before its restore began; no restore runs.", 30),
          "stopped: stream 1's dead connection", svc.text()[-3000:])
    check(svc.wait_for("#Sales#DATABASE#2#2] was closed by its peer before a restore took it.", 30),
          "stopped: stream 2's dead connection", svc.text()[-3000:])
    check(not any("RESTORE" in b for b in box.batches("SECOND")), "stopped: a restore ran")
    check(svc.alive(), "stopped: the service ended", svc.text()[-3000:])
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "stopped: next backup status %s" % st, out + svc.text()[-3000:])
    restored(box, svc, 2, "stopped")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "stopped: content differs")


STREAM_SPREAD_S = 10  # kStreamSpreadMs


def case_stale_stream_two(box):
    """A held-open "stream 2 of 2" of Sales with 64 KiB of data, then a real backup of Sales in 2
    streams from the same address: the real stream 2 replaces the stale one and the backup restores."""
    box.same_versions()
    raw = box.raw_stream()
    svc = box.start_service("-O=R")
    stale = answered_peer(svc, SALES_MOVE + "|Sales#DATABASE#2#2:1500", "stale")
    stale.s.sendall(raw[:65536])
    time.sleep(STREAM_SPREAD_S + 1)
    st, out = box.run_backup(svc.port, 2)
    check(st == 0, "stale: backup status %s" % st, out + svc.text()[-3000:])
    restored(box, svc, 2, "stale")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "stale: content differs",
          svc.text()[-3000:])
    check("[127.0.0.1#Sales#DATABASE#2#2] is replaced by a later connection" in svc.text(), "stale: not replaced",
          svc.text()[-3000:])
    stale.close()


def idle(port, n):
    held = flood(port, n)
    check(len(held) == n, "idle: %d of %d connections" % (len(held), n))
    return lambda: [s.close() for s in held]


def connect_and_close(port, seconds=2):
    """Connects and closes (resets) from 127.0.0.2 for `seconds`, beside the backup."""
    done = threading.Event()

    def churn():
        end = time.time() + seconds
        while time.time() < end:
            try:
                hostile_socket(port, "127.0.0.2").close()
            except OSError:
                pass
        done.set()
    threading.Thread(target=churn, daemon=True).start()
    return lambda: done.wait(30)


def crowded_intake_case(box, make):
    """One admitted address's idle or dying connections beside a legitimate backup from another: the
    backup ends 0 well within its bound (it took 25 s and more behind 100 idle connections when every
    connection cost the whole intake its pause)."""
    svc = box.start_service("-O=R")
    stop = make(svc.port)
    since = time.time()
    st, out = box.run_backup(svc.port, 2, timeout=25)
    took = time.time() - since
    print("crowded intake: the backup took %.1f s" % took)
    check(st == 0, "crowded intake: backup status %s" % st, (out or "") + svc.text()[-3000:])
    restored(box, svc, 2, "crowded intake")
    check(box.checksum("SECOND", "Sales") == box.checksum("MSSQLSERVER", "Sales"), "crowded intake: content differs")
    stop()
    check(svc.alive(), "crowded intake: the service ended", svc.text()[-3000:])


kestrune_harness.table_cases(globals(), crowded_intake_case, {
    "hundred_idle_connections": lambda port: idle(port, 100),
    "four_hundred_idle_connections": lambda port: idle(port, 400),
    "connect_and_close_beside": connect_and_close,
})


def case_denied_flood_from_many_addresses(box):
    """Refusals from more addresses than the denial log remembers are summed: a connect-and-close
    flood from 1,400 addresses, each twice, writes a bounded number of lines."""
    svc = box.start_service("-O=R", "-w=127.0.0.1")
    addresses = ["127.0.%d.%d" % (2 + i // 220, 1 + i % 220) for i in range(1400)]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    for _ in range(2):
        # Each held until the service has met it: a peer already gone when accepted is not refused,
        # only closed.
        held = []
        for a in addresses:
            try:
                held.append(hostile_socket(svc.port, a))
            except OSError:
                pass
        time.sleep(2)
        for h in held:
            h.close()
    check(svc.wait_for("the refusals of further ones are summed into one line a minute.", 30),
          "many addresses: no line says the refusals are summed", svc.text()[-3000:])
    time.sleep(2)
    lines = [l for l in svc.text().splitlines() if "denied" in l]
    # One line for each remembered address and one for its repeats, and the two for the rest.
    check(len(lines) <= 2 * 1024 + 2, "many addresses: %d lines for 2,800 refusals" % len(lines), "\n".join(lines[-20:]))
    check(svc.alive(), "many addresses: the service ended")


def case_unresolvable_file_list(box):
    """A full backup into a service whose server reports no default data folder: the file list
    resolves to NULL, so the request is taken as one without a list, which the service refuses for a
    database its server lacks, with an Error line. Nothing is restored; the service goes on."""
    svc = box.start_service("-O=R")
    box.sqlemu("instance", "unset", "SECOND", "data-path")
    st, out = box.run_backup(svc.port, 1)
    check(st == ST_FAIL, "NULL list: backup status %s" % st, out)
    check(backup_reason(box, svc.port, REFUSED), "NULL list: backup side's reason", box.backup.log()[-3000:])
    check(svc.wait_for("#Sales#DATABASE#1#1] could not be resolved on this server", 10), "NULL list: no Error line",
          svc.text()[-3000:])
    check("no usable file list, and the server has no database [Sales]" in svc.text(), "NULL list: no reason",
          svc.text()[-3000:])
    check(not any("RESTORE" in b for b in box.batches("SECOND")), "NULL list: a restore ran")
    check(not box.db_show("SECOND", "Sales"), "NULL list: the database was restored")
    check(svc.alive() and FAILED % "Sales" not in svc.text(), "NULL list: the service failed", svc.text()[-3000:])


if __name__ == "__main__":
    sys.exit(main(globals(), lambda case: Box()))
