#!/usr/bin/env python3
"""Inside the private session of bench/footprint.sh: starts Xvfb, the secret
store, the tray watcher, the notification server, the test service and the
applet; pairs; delivers; probes; idles; and prints the figures. Every figure
of the applet is read from outside it (/proc) or at the notification server."""

import argparse
import glob
import json
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--groups", type=int, default=1000)
    p.add_argument("--ledger", type=int, default=0)
    p.add_argument("--probes", type=int, default=200)
    p.add_argument("--idle", type=int, default=60)
    p.add_argument("--wrap", default="")
    p.add_argument("--perf", default="")
    return p.parse_args()


A = parse()
LOGS = os.path.join(A.workdir, "logs")
children = []


def say(text):
    print(f"footprint: {text}", flush=True)


def fail(text):
    print(f"footprint: FAILED: {text}", file=sys.stderr, flush=True)
    # The applet's last words (the folder goes unless --keep).
    try:
        with open(os.path.join(LOGS, "applet.log"), errors="replace") as f:
            for line in f.readlines()[-30:]:
                print("  applet: " + line.rstrip(), file=sys.stderr)
    except OSError:
        pass
    stop_all()
    sys.exit(1)


def start(name, argv, env=None, stdin=None):
    out = open(os.path.join(LOGS, name + ".log"), "wb")
    process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                               stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL)
    if stdin is not None:
        process.stdin.write(stdin)
        process.stdin.close()
    children.append(process)
    return process


def stop_all():
    for process in reversed(children):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    for process in reversed(children):
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail(f"{what} did not happen within {seconds} s")
        time.sleep(0.05)


def log_has(name, pattern):
    try:
        with open(os.path.join(LOGS, name + ".log"), encoding="utf-8", errors="replace") as f:
            return re.search(pattern, f.read(), re.M) is not None
    except FileNotFoundError:
        return False


def has_name(name):
    result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                            capture_output=True, text=True)
    return "boolean true" in result.stdout


# --- /proc readings ---------------------------------------------------------

def smaps_rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return {"rss": values["Rss"], "pss": values["Pss"],
            "uss": values["Private_Clean"] + values["Private_Dirty"], "swap": values.get("Swap", 0)}


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def threads(pid):
    """Per thread: name, CPU nanoseconds (schedstat), voluntary and involuntary switches."""
    result = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        tid = os.path.basename(task)
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            with open(task + "/schedstat") as f:
                runtime = int(f.read().split()[0])
            switches = {}
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        key, value = line.split(":")
                        switches[key] = int(value)
        except (FileNotFoundError, ProcessLookupError):
            continue
        result[tid] = {"name": name, "ns": runtime, "vol": switches.get("voluntary_ctxt_switches", 0),
                       "invol": switches.get("nonvoluntary_ctxt_switches", 0)}
    return result


def cpu_seconds(pid):
    """CPU time of the live threads, in seconds (nanosecond resolution)."""
    return sum(t["ns"] for t in threads(pid).values()) / 1e9


def mappings(pid):
    """Rss and private kB per mapped object (library, [heap], anonymous)."""
    table = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = head[5] if len(head) > 5 else "[anonymous]"
                current = table.setdefault(os.path.basename(name) if name.startswith("/") else name,
                                           {"rss": 0, "private": 0})
            elif head and head[0] == "Rss:":
                current["rss"] += int(head[1])
            elif head and head[0] in ("Private_Clean:", "Private_Dirty:"):
                current["private"] += int(head[1])
    return table


def mb(kb):
    return kb / 1024.0


# --- the control port ---------------------------------------------------------

def control(command, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{CONTROL}/control/{command}",
                                     data=json.dumps(body or {}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def state():
    with urllib.request.urlopen(f"http://127.0.0.1:{CONTROL}/control/state", timeout=30) as answer:
        return json.loads(answer.read())


class NotifyLog:
    """Follows the notification server's log: Notify calls with their arrival time."""
    pattern = re.compile(r'notification shown: id=\d+ replaces=\d+ .* \u2014 "(.*)" at=(\d+)$')

    def __init__(self):
        self.file = open(os.path.join(LOGS, "notifications.log"), encoding="utf-8", errors="replace")
        self.count = 0
        self.arrival = {}
        self.partial = ""

    def poll(self):
        chunk = self.file.read()
        if not chunk:
            return
        chunk = self.partial + chunk
        lines = chunk.split("\n")
        self.partial = lines.pop()
        for line in lines:
            m = self.pattern.search(line)
            if m:
                self.count += 1
                self.arrival[m.group(1)] = int(m.group(2))

    def wait_count(self, count, seconds, what):
        deadline = time.monotonic() + seconds
        while True:
            self.poll()
            if self.count >= count:
                return
            if time.monotonic() > deadline:
                fail(f"{what} did not happen within {seconds} s ({self.count} of {count})")
            time.sleep(0.002)


def prepared_ledger(path, entries):
    """A ledger of `entries` earlier notifications, in the presenter's compact format."""
    members = []
    for i in range(entries):
        key = "receiver_0PREPARED0LEDGER00000000:ntf_%032X" % i
        members.append((key, '{"intent":"none","revision":"%d","state":"available"}' % (1000 + i)))
    members.sort()
    text = "{" + ",".join('"%s":%s' % (k, v) for k, v in members) + "}"
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    global CONTROL
    build = A.build
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    app_id = re.search(r"^OMBRIX_APP_ID:STRING=(.*)$", cache, re.M).group(1)
    shared = re.search(r"^OMBRIX_SHARED_DATA_FOLDER:STRING=(.*)$", cache, re.M)
    data = os.environ["XDG_DATA_HOME"]
    if shared and shared.group(1):
        os.makedirs(os.path.join(data, shared.group(1)), mode=0o700, exist_ok=True)
        ledger_folder = os.path.join(data, shared.group(1), "NotificationDelivery")
    else:
        ledger_folder = os.path.join(data, app_id)
    ledger_path = os.path.join(ledger_folder, "notification-revisions.v2.json")
    if A.ledger:
        prepared_ledger(ledger_path, A.ledger)
        say(f"prepared a ledger of {A.ledger} entries ({os.path.getsize(ledger_path)} bytes)")

    display = ":%d" % (90 + os.getpid() % 400)
    start("xvfb", ["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"])
    wait_until(lambda: os.path.exists("/tmp/.X11-unix/X" + display[1:]), 20, "Xvfb's start")
    start("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
          stdin=b"ombrix-footprint")
    wait_until(lambda: has_name("org.freedesktop.secrets"), 20, "the secret store")
    start("tray", [os.path.join(build, "tools/fake-tray-watcher/fake-tray-watcher")])
    wait_until(lambda: has_name("org.kde.StatusNotifierWatcher"), 20, "the tray watcher")
    start("notifications", [os.path.join(build, "tools/fake-notification-server/fake-notification-server"),
                            "--timestamps"])
    wait_until(lambda: has_name("org.freedesktop.Notifications"), 20, "the notification server")
    info = os.path.join(A.workdir, "service.info")
    start("service", [os.path.join(build, "testservice/ombrix-test-service"), "--info-file", info,
                      "--heartbeat-seconds", "20"])
    wait_until(lambda: os.path.exists(info), 20, "the test service's start")
    values = dict(line.split("=", 1) for line in open(info).read().split())
    CONTROL = values["control_port"]

    browser = os.path.join(A.root, "tools/browser-stand-in")
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", PATH=browser + ":" + os.environ["PATH"],
               BROWSER=os.path.join(browser, "xdg-open"), OMBRIX_BROWSER_LOG=os.path.join(LOGS, "browser.log"),
               OMBRIX_TEST_SERVICE_CONTROL=f"http://127.0.0.1:{CONTROL}", OMBRIX_BROWSER_APPROVAL_DELAY="0",
               OMBRIX_CONNECT_TO="127.0.0.1:" + values["port"], OMBRIX_CA_FILE=values["ca_file"])
    applet_argv = shlex.split(A.wrap) + [os.path.join(build, "src/ombrix-notifications"), "--connect"]
    launcher = start("applet", applet_argv, env=env)

    # The applet itself: the process started, or its child under a wrapping profiler.
    def applet_pid():
        try:
            with open(f"/proc/{launcher.pid}/comm") as f:
                if f.read().strip() == "ombrix-notifica":
                    return launcher.pid
        except FileNotFoundError:
            return None
        found = subprocess.run(["pgrep", "-x", "-P", str(launcher.pid), "ombrix-notifica"], capture_output=True,
                               text=True).stdout.split()
        return int(found[0]) if found else None
    wait_until(lambda: applet_pid() is not None, 30, "the applet's start")
    pid = applet_pid()

    wait_until(lambda: log_has("applet", r"status: Live notifications connected"), 90, "live delivery after pairing")
    tray_shown = log_has("tray", r"tray item registered")
    time.sleep(5)
    paired = smaps_rollup(pid)
    paired_map = mappings(pid)
    say("paired; tray item %s" % ("registered" if tray_shown else "NOT registered"))

    # --- N notifications in M conversations, pages of 50 ------------------------
    log = NotifyLog()
    log.wait_count(0, 1, "")
    page = 50
    cpu_at = []            # (delivered, cpu seconds, wall) at each page
    wall_start = time.monotonic()
    cpu_start = cpu_seconds(pid)
    ticks_start = cpu_ticks(pid)
    page_latency = []
    for first in range(0, A.count, page):
        count = min(page, A.count - first)
        answer = control("messages", {"count": count, "groups": A.groups, "first": first})
        expected = log.count + count
        log.wait_count(expected, 120, f"the page at {first}")
        first_body = "message %d" % first
        if first_body in log.arrival:
            page_latency.append((log.arrival[first_body] - answer["hintedAt"]) / 1000.0)
        cpu_at.append((first + count, cpu_seconds(pid), time.monotonic()))
    wall = time.monotonic() - wall_start
    cpu_total = cpu_seconds(pid) - cpu_start
    ticks_total = (cpu_ticks(pid) - ticks_start) / CLOCK_TICKS
    # The last tenth of the run: the ledger holds 90-100 % of its final entries.
    tail_from = next(c for c in cpu_at if c[0] >= A.count * 0.9)
    tail_cpu = (cpu_at[-1][1] - tail_from[1]) / (cpu_at[-1][0] - tail_from[0]) if cpu_at[-1][0] > tail_from[0] else 0
    wait_until(lambda: state()["receivers"] and all(r["pendingChanges"] == 0 for r in state()["receivers"]), 60,
               "the last acknowledgment")
    time.sleep(3)
    delivered = smaps_rollup(pid)
    delivered_map = mappings(pid)
    ledger_bytes = os.path.getsize(ledger_path)

    # --- hint -> Notify, one notification at a time ----------------------------
    latencies = []
    probe_cpu_start = cpu_seconds(pid)
    for i in range(A.probes):
        body = "probe %d" % i
        answer = control("message", {"title": "Prober", "sender": "Prober", "body": body,
                                     "groupKey": "probe group %d" % (i % 10)})
        deadline = time.monotonic() + 30
        while body not in log.arrival:
            log.poll()
            if time.monotonic() > deadline:
                fail(f"probe {i} did not arrive")
            time.sleep(0.0005)
        latencies.append((log.arrival[body] - answer["hintedAt"]) / 1000.0)
        time.sleep(0.05)
    probe_cpu = (cpu_seconds(pid) - probe_cpu_start) / max(1, A.probes)
    wait_until(lambda: all(r["pendingChanges"] == 0 for r in state()["receivers"]), 60, "the probes' acknowledgment")
    time.sleep(2)

    # --- the quiet minute ----------------------------------------------------------
    heartbeats_before = sum(r["heartbeatsAnswered"] for r in state()["receivers"])
    before_threads = threads(pid)
    ticks_before = cpu_ticks(pid)
    profiler = None
    if A.perf:
        # A CPU profile of the quiet minute alone (its own cost shows as the perf thread's, not the applet's).
        profiler = subprocess.Popen(["perf", "record", "-q", "-F", "20000", "-g", "-o", A.perf, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(A.idle)
    if profiler:
        profiler.send_signal(signal.SIGINT)
        profiler.wait()
    after_threads = threads(pid)
    idle_ticks = (cpu_ticks(pid) - ticks_before) / CLOCK_TICKS
    heartbeats = sum(r["heartbeatsAnswered"] for r in state()["receivers"]) - heartbeats_before
    idle_ns = sum(after_threads[t]["ns"] - before_threads[t]["ns"] for t in after_threads if t in before_threads)
    idle_switches = {}
    for tid, t in after_threads.items():
        if tid in before_threads:
            b = before_threads[tid]
            idle_switches[f"{t['name']}/{tid}"] = (t["vol"] - b["vol"], t["invol"] - b["invol"])
    # Timer wake-ups: event-loop waits that ended by their time-out, seen by strace
    # in a second quiet stretch of the same length (tracing adds switches of its own).
    trace = os.path.join(LOGS, "idle.strace")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=poll,ppoll,select,pselect6,epoll_wait,epoll_pwait,"
                               "futex,nanosleep,clock_nanosleep", "-o", trace, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(A.idle)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    timeouts, waits = 0, 0
    timeout_lines = []
    with open(trace, errors="replace") as f:
        for line in f:
            if re.search(r"\b(poll|ppoll|select|pselect6|epoll_wait|epoll_pwait)\(", line) and "resumed" not in line \
                    or "poll resumed" in line or "select resumed" in line or "epoll_wait resumed" in line:
                if re.search(r"= 0( \(Timeout\))?\s*$", line):
                    timeouts += 1
                    timeout_lines.append(line.strip())
                elif re.search(r"= \d+", line):
                    waits += 1
            elif "futex" in line and "ETIMEDOUT" in line:
                timeouts += 1
                timeout_lines.append(line.strip())
            elif re.search(r"nanosleep\(", line):
                timeouts += 1
                timeout_lines.append(line.strip())
    rest = smaps_rollup(pid)
    rest_map = mappings(pid)

    # --- the mandated write at the final ledger ---------------------------------------
    write = subprocess.run([os.path.join(build, "bench/ledger_write"), ledger_path, "40"], capture_output=True,
                           text=True).stdout
    write_values = dict(item.split("=") for item in write.split())
    write_ms = float(write_values["wall_ms"])
    write_cpu_ms = float(write_values["cpu_ms"])

    stop_all()

    # --- the figures -----------------------------------------------------------------
    print()
    print(f"footprint: {A.count} notifications in {A.groups} conversations, pages of {page}, "
          f"prepared ledger {A.ledger} entries; final ledger {ledger_bytes} bytes "
          f"({ledger_bytes / 1048576:.2f} MB)")
    print(f"  RSS after pairing                      {mb(paired['rss']):7.1f} MB   (PSS {mb(paired['pss']):.1f} MB)")
    print(f"  USS after pairing                      {mb(paired['uss']):7.1f} MB")
    print(f"  USS after delivery / at rest           {mb(delivered['uss']):7.1f} / {mb(rest['uss']):.1f} MB   "
          f"growth {mb(delivered['uss'] - paired['uss']):+.1f} / {mb(rest['uss'] - paired['uss']):+.1f} MB "
          f"(ledger {ledger_bytes / 1048576:.2f} MB)")
    print(f"  RSS after delivery / at rest           {mb(delivered['rss']):7.1f} / {mb(rest['rss']):.1f} MB")
    print(f"  end to end, {A.count} notifications      {wall:7.1f} s    ({A.count / wall:.0f}/s)")
    print(f"  applet CPU per notification            {cpu_total / A.count * 1000:7.2f} ms  whole run "
          f"(/proc/PID/stat: {ticks_total / A.count * 1000:.2f} ms); last tenth {tail_cpu * 1000:.2f} ms; "
          f"single probes {probe_cpu * 1000:.2f} ms")
    print(f"  one atomic write of the final ledger   {write_ms:7.2f} ms wall, {write_cpu_ms:.2f} ms CPU  "
          f"-> CPU per notification (last tenth) / write wall = {tail_cpu * 1000 / write_ms:.2f}x")
    if latencies:
        print(f"  hint -> Notify, single ({len(latencies)})        p50 {percentile(latencies, 0.5):6.2f} ms  "
              f"p99 {percentile(latencies, 0.99):6.2f} ms  max {max(latencies):.2f} ms")
    if page_latency:
        print(f"  hint -> first Notify of a page of 50   p50 {percentile(page_latency, 0.5):6.2f} ms  "
              f"p99 {percentile(page_latency, 0.99):6.2f} ms")
    print(f"  quiet {A.idle} s: CPU {idle_ns / 1e9:.3f} s (/proc/PID/stat {idle_ticks:.2f} s), heartbeats answered "
          f"{heartbeats}, timer wake-ups {timeouts} (event waits {waits})")
    total_vol = sum(v[0] for v in idle_switches.values())
    total_invol = sum(v[1] for v in idle_switches.values())
    print(f"  quiet context switches: {total_vol} voluntary, {total_invol} involuntary; per thread: " +
          ", ".join(f"{k} {v[0]}+{v[1]}" for k, v in sorted(idle_switches.items())))
    for line in timeout_lines[:12]:
        print(f"    timed-out wait: {line}")
    print(f"  threads: {', '.join(sorted(t['name'] for t in after_threads.values()))}")
    def grouped(table):
        groups = {}
        for name, value in table.items():
            kind = "other libraries"
            if "Qt6" in name or name.startswith("libq"):
                kind = "Qt and its plugins"
            elif "ssl" in name or "crypto" in name:
                kind = "TLS (OpenSSL)"
            elif any(x in name for x in ("glib", "gio-", "gobject", "gmodule", "secret", "gcrypt", "gpg-error",
                                         "ffi", "pcre2-8", "mount", "selinux", "blkid")):
                kind = "GLib, libsecret and what they load"
            elif any(x in name for x in ("X11", "xcb", "GL", "EGL", "Xau", "Xdmcp", "xkb", "ICE", "SM.", "Xcursor",
                                         "Xfixes", "Xrender", "fontconfig", "freetype", "harfbuzz", "png")):
                kind = "X11, fonts and GL"
            elif "icu" in name:
                kind = "ICU"
            elif "dbus-1" in name or "systemd" in name:
                kind = "libdbus"
            elif name in ("[heap]", "[anonymous]", "[stack]") or name.startswith("[anon"):
                kind = "heap and anonymous (private data)"
            elif name.startswith("["):
                kind = "kernel mappings"
            entry = groups.setdefault(kind, [0, 0])
            entry[0] += value["rss"]
            entry[1] += value["private"]
        return groups
    before_groups, rest_groups = grouped(paired_map), grouped(rest_map)
    print("  resident by kind (MB RSS / private; after pairing -> at rest):")
    for kind, value in sorted(rest_groups.items(), key=lambda item: -item[1][0]):
        before = before_groups.get(kind, [0, 0])
        print(f"    {kind:40s} {mb(before[0]):6.1f} / {mb(before[1]):5.1f}  ->  {mb(value[0]):6.1f} / {mb(value[1]):5.1f}")
    print("  resident at rest by mapping (kB: RSS / private; after pairing -> at rest):")
    rows = sorted(rest_map.items(), key=lambda item: -item[1]["rss"])[:24]
    for name, value in rows:
        before = paired_map.get(name, {"rss": 0, "private": 0})
        print(f"    {name:48.48s} {before['rss']:7d} / {before['private']:6d}  ->  "
              f"{value['rss']:7d} / {value['private']:6d}")
    return 0


try:
    code = main()
finally:
    stop_all()
sys.exit(code)
