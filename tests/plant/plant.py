# SPDX-License-Identifier: Apache-2.0
"""The fleet on one machine: N BeaconWatch services, each in a network
namespace of its own with its own LAN pair and nodes, scraped by one
Prometheus that finds them by file_sd, its alerts routed by two clustered
Alertmanagers to a receiver that records every notification.

    plant.py --build DIR --source DIR --scenario NAME [--watchers N]
             [--nodes N] [--senders N] [--shipped-intervals]
             [--standin-lan-judgement] [--keep]

Layout, every name unique to the run and everything removed at the end
(also on an error or SIGINT/SIGTERM; the children die with the bed):

  namespace <run>-mon   Prometheus, the two Alertmanagers and the receiver
                        on its own loopback (never the machine's), and a
                        bridge to the watchers' metrics addresses. The bed
                        itself runs in it, so it reaches them directly.
  namespace <run>-wI    watcher I: BeaconWatch --config on la (LAN A) and
                        lb (LAN B), whose far ends na and nb carry the
                        frames of its nodes (fleet_nodes); on the first
                        watchers a real BeaconCast too, its card's frames
                        copied onto both LANs (tc mirred), as a PRP node's
                        are. Its metrics endpoint on the veth "metrics",
                        bridged to the monitoring namespace.

Cutting a LAN sets nb (the LAN's side of the watcher's interface) down.

The rules are the tree's (deploy/prometheus/*.yml); an alert the tree does
not have yet comes from tests/plant/standin-rules.yml. The routing and
inhibition are deploy/alertmanager/alertmanager.yml's, or the stand-in's
here while the tree has none; the bed points every receiver at its own and,
at the short intervals of the suite, shortens the route's timers.

Exit status: 0 the scenario held, 1 it did not, 77 it cannot run here (the
reason on standard output).
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import yaml

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)

# Addresses in the run's own namespaces: fixed, since no other run and none
# of the machine's own services (Debian's prometheus and alertmanager on
# their default ports) can reach them, nor gossip with the bed's cluster.
PROMETHEUS = "127.0.0.1:9090"
ALERTMANAGERS = [("am1", "127.0.0.1:9093", "127.0.0.1:9094"), ("am2", "127.0.0.1:9193", "127.0.0.1:9194")]
RECEIVER = ("127.0.0.1", 9099)
METRICS_PORT = 9662
SITES = ["site-a", "site-b"]

# The suite's intervals, and those the rules and routing ship with (the
# large run's). Prometheus' own; the route's (group_wait, group_interval,
# repeat_interval); the Alertmanagers' wait for their peer before sending:
# kept long enough in the suite for the gossip of a loaded machine, lest a
# healthy cluster send a notification twice.
SHORT = {"scrape": "2s", "evaluation": "2s", "resend": "2s", "route": ("1s", "5s", "1h"), "peer_timeout": "10s"}
SHIPPED = {"scrape": "15s", "evaluation": "15s", "resend": "1m", "route": None, "peer_timeout": "15s"}

# Waits are for conditions; this limit only catches a hang on a loaded
# machine. The per-node alerts take minutes by design (their for: and the
# silence they wait for), hence its size.
HANG_LIMIT = 900


class Unavailable(Exception):
    pass


class Failed(Exception):
    pass


def log(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


def run(*command, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(" ".join(command) + ": " + result.stdout.strip())
    return result


def die_with_parent():
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def enter_namespace(name):
    with open("/run/netns/" + name) as ns:
        if LIBC.setns(ns.fileno(), CLONE_NEWNET) != 0:
            raise RuntimeError("cannot enter namespace %s: %s" % (name, os.strerror(ctypes.get_errno())))


def wait_for(what, condition, limit=HANG_LIMIT, every=0.5):
    """condition() until it returns something true; that value."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed("not within %d s (a hang?): %s" % (limit, what))
        time.sleep(every)


def http_get(address, path, timeout=10):
    with urllib.request.urlopen("http://%s%s" % (address, path), timeout=timeout) as answer:
        return answer.read().decode()


def http_ok(address, path):
    try:
        http_get(address, path, timeout=2)
        return True
    except OSError:
        return False


def unavailable(build):
    if os.geteuid() != 0:
        return "needs root for its network namespaces"
    if shutil.which("ip") is None or shutil.which("tc") is None:
        return "needs ip and tc (iproute2)"
    for tool, package in [("prometheus", "prometheus"), ("prometheus-alertmanager", "prometheus-alertmanager")]:
        if shutil.which(tool) is None:
            return "needs Debian's %s (package %s)" % (tool, package)
    for binary in ["BeaconWatch", "BeaconCast", "fleet_nodes"]:
        path = os.path.join(build, "bin", binary)
        if not os.access(path, os.X_OK):
            return "%s is not built (%s)" % (binary, path)
    probe = "plantprobe%d" % os.getpid()
    try:
        run("ip", "netns", "add", probe)
    except RuntimeError as e:
        return "cannot create a network namespace: %s" % e
    run("ip", "netns", "del", probe, check=False)
    return None


# --- the configuration taken from the tree ---------------------------------

def alert_names(rule_file):
    with open(rule_file) as f:
        doc = yaml.safe_load(f) or {}
    return {r["alert"] for g in doc.get("groups", []) for r in g.get("rules", []) if "alert" in r}


# Alerts on the watch's own judgement of a LAN: the stand-in's is read off
# the nodes' series and serves the bed's own development only
# (--standin-lan-judgement); the suite waits for the tree's.
LAN_JUDGEMENT = {"PairLanDown"}


def compose_rules(source, out_dir, lan_standin=False):
    """The tree's rule files, and the stand-in's rules for alerts the tree
    does not have; the files to load, the alerts they hold, and those of
    the stand-in."""
    tree = sorted(os.path.join(source, "deploy", "prometheus", f)
                  for f in os.listdir(os.path.join(source, "deploy", "prometheus")) if f.endswith(".yml"))
    have = set()
    for f in tree:
        have |= alert_names(f)
    with open(os.path.join(HERE, "standin-rules.yml")) as f:
        standin = yaml.safe_load(f)
    groups = []
    for group in standin["groups"]:
        rules = [r for r in group["rules"] if "alert" not in r or
                 (r["alert"] not in have and (lan_standin or r["alert"] not in LAN_JUDGEMENT))]
        if any("alert" in r for r in rules):
            groups.append(dict(group, rules=rules))
    files = list(tree)
    added = set()
    if groups:
        path = os.path.join(out_dir, "standin-rules.yml")
        with open(path, "w") as f:
            yaml.safe_dump({"groups": groups}, f, sort_keys=False)
        files.append(path)
        added = {r["alert"] for g in groups for r in g["rules"] if "alert" in r}
    return files, have | added, added


def compose_alertmanager(source, out_path, url, route_timers):
    """The tree's Alertmanager configuration (or the stand-in's) with every
    receiver posting to `url` (resolved notifications too)."""
    shipped = os.path.join(source, "deploy", "alertmanager", "alertmanager.yml")
    path = shipped if os.path.exists(shipped) else os.path.join(HERE, "alertmanager-standin.yml")
    with open(path) as f:
        config = yaml.safe_load(f)
    config["receivers"] = [{"name": r["name"], "webhook_configs": [{"url": url, "send_resolved": True}]}
                           for r in config["receivers"]]
    if route_timers:
        def strip(route):
            for key in ("group_wait", "group_interval", "repeat_interval"):
                route.pop(key, None)
            for child in route.get("routes", []):
                strip(child)
        strip(config["route"])
        config["route"]["group_wait"], config["route"]["group_interval"], config["route"]["repeat_interval"] = route_timers
    with open(out_path, "w") as f:
        yaml.safe_dump(config, f, sort_keys=False)
    return path


# --- the bed ---------------------------------------------------------------

class Watcher:
    def __init__(self, bed, index, nodes):
        self.bed = bed
        self.index = index
        self.nodes = nodes
        self.netns = "%s-w%d" % (bed.run, index)
        self.pair = "pair-%02d" % index
        self.site = SITES[index % len(SITES)]
        self.address = "10.231.%d.%d" % (1 + index // 250, 1 + index % 250)
        self.instance = "%s:%d" % (self.address, METRICS_PORT)
        self.first_node = (index + 1) << 16
        self.dir = os.path.join(bed.dir, "w%d" % index)
        self.process = None
        self.sender = None
        self.lan_up = {"A": True, "B": True}

    def create(self, with_sender):
        bed, ns = self.bed, self.netns
        os.makedirs(self.dir)
        run("ip", "netns", "add", ns)
        bed.namespaces.append(ns)
        for lan in "ab":
            run("ip", "-n", ns, "link", "add", "name", "l" + lan, "type", "veth", "peer", "name", "n" + lan)
            for end in ("l" + lan, "n" + lan):
                run("ip", "-n", ns, "link", "set", end, "up")
        # The metrics' way out: metrics here, its peer a port of the bridge.
        peer = "%s%d" % (bed.short, self.index)
        run("ip", "-n", ns, "link", "add", "name", "metrics", "type", "veth", "peer", "name", peer, "netns", bed.mon)
        run("ip", "-n", ns, "addr", "add", self.address + "/16", "dev", "metrics")
        run("ip", "-n", ns, "link", "set", "metrics", "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", bed.mon, "link", "set", peer, "master", "fleet")
        run("ip", "-n", bed.mon, "link", "set", peer, "up")
        with open(os.path.join(self.dir, "beaconwatch.conf"), "w") as f:
            f.write("[pair %s]\ninterfaces = la lb\n\n[exporters]\nmetrics = %s\n\n[service]\nstate = none\n"
                    % (self.pair, self.instance))
        if with_sender:
            # A real sender's card, its frames put on both LANs as a PRP
            # node's are.
            run("ip", "-n", ns, "link", "add", "name", "bc", "type", "veth", "peer", "name", "bcp")
            for end in ("bc", "bcp"):
                run("ip", "-n", ns, "link", "set", end, "up")
            run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "bcp", "clsact")
            run("ip", "netns", "exec", ns, "tc", "filter", "add", "dev", "bcp", "ingress", "u32", "match", "u32",
                "0", "0", "action", "mirred", "egress", "mirror", "dev", "na",
                "action", "mirred", "egress", "mirror", "dev", "nb")
            with open(os.path.join(self.dir, "TandixConfiguration.ini"), "w") as f:
                f.write("[GUID]\nPrpCard0=bc\n[Mode]\nPrpCard0=prp\n")
            self.sender = bed.spawn(["ip", "netns", "exec", ns, os.path.join(bed.build, "bin", "BeaconCast"), "1"],
                                    "beaconcast-w%d" % self.index, cwd=self.dir)

    @property
    def node_count(self):
        return self.nodes + (1 if self.sender else 0)

    def start(self):
        """Starts the watch with its LANs quiet, and lets them carry again
        once both captures are open: a number heard on LAN A before the
        capture of LAN B opened would count as missed on B (the watch
        judges every number from its first frame on, on both LANs), a false
        NodeSequenceMissedOnOneLan at every start of a busy pair. The bed
        tests the plant's alerting, not that."""
        listed = self.process is not None
        carrying = [lan for lan in "AB" if self.lan_up[lan]]
        for lan in carrying:
            self.set_lan(lan, up=False)
        self.process = self.bed.spawn(
            ["ip", "netns", "exec", self.netns, os.path.join(self.bed.build, "bin", "BeaconWatch"),
             "--config", os.path.join(self.dir, "beaconwatch.conf")], "beaconwatch-w%d" % self.index)
        wait_for("BeaconWatch of %s captures both LANs" % self.pair, self.capturing)
        for lan in carrying:
            self.set_lan(lan, up=True)
        if not listed:
            self.bed.write_targets()

    def capturing(self):
        try:
            text = http_get(self.instance, "/metrics", timeout=2)
        except OSError:
            return False
        return all('beaconwatch_interface_capturing{pair="%s",interface="%s"} 1' % (self.pair, i) in text
                   for i in ("la", "lb"))

    def kill(self):
        self.process.kill()
        self.process.wait()

    def set_lan(self, lan, up):
        self.lan_up[lan] = up
        run("ip", "-n", self.netns, "link", "set", "n" + lan.lower(), "up" if up else "down")


class Bed:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.intervals = SHIPPED if args.shipped_intervals else SHORT
        self.run = "plant%d%s" % (os.getpid(), os.urandom(2).hex())
        self.short = "pw%d-" % (os.getpid() % 100000)  # the bridge ports' names, within 15 characters
        self.mon = self.run + "-mon"
        self.namespaces = []
        self.processes = []
        self.watchers = []
        self.dir = tempfile.mkdtemp(prefix="beaconwatch-plant-")
        self.record = os.path.join(self.dir, "notifications.jsonl")
        self.alertmanagers = {}

    # Children are started from the monitoring namespace and die with the bed.
    def spawn(self, command, name, cwd=None):
        out = open(os.path.join(self.dir, name + ".log"), "ab")
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, cwd=cwd or self.dir,
                                   preexec_fn=die_with_parent)
        process.log = out.name
        self.processes.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        if exc[0] is None or self.args.keep is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            log("kept " + self.dir)
        return False

    def create(self):
        run("ip", "netns", "add", self.mon)
        self.namespaces.append(self.mon)
        enter_namespace(self.mon)
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "name", "fleet", "type", "bridge")
        run("ip", "addr", "add", "10.231.0.1/16", "dev", "fleet")
        run("ip", "link", "set", "fleet", "up")
        os.makedirs(os.path.join(self.dir, "targets"))
        for i in range(self.args.watchers):
            watcher = Watcher(self, i, self.args.nodes)
            watcher.create(with_sender=i < self.args.senders)
            self.watchers.append(watcher)

    def start_monitoring(self):
        rule_files, self.alerts, standin = compose_rules(self.source, self.dir, self.args.standin_lan_judgement)
        self.standin = standin
        if standin:
            log("stand-in rules for alerts the tree has not: " + ", ".join(sorted(standin)))
        self.receiver = self.spawn(["/usr/bin/python3", os.path.join(HERE, "receiver.py"), RECEIVER[0],
                                    str(RECEIVER[1]), self.record], "receiver")
        wait_for("the receiver listens", lambda: http_ok("%s:%d" % RECEIVER, "/"))
        timers = self.intervals["route"]
        for name, web, cluster in ALERTMANAGERS:
            config = os.path.join(self.dir, name + ".yml")
            self.routing_source = compose_alertmanager(
                self.source, config, "http://%s:%d/%s" % (RECEIVER[0], RECEIVER[1], name), timers)
            self.alertmanagers[name] = {"web": web, "cluster": cluster, "config": config}
            self.start_alertmanager(name)
        prometheus = {
            "global": {"scrape_interval": self.intervals["scrape"],
                       "evaluation_interval": self.intervals["evaluation"]},
            "rule_files": rule_files,
            "alerting": {"alertmanagers": [{"static_configs": [{"targets": [web for _, web, _ in ALERTMANAGERS]}]}]},
            "scrape_configs": [{"job_name": "beaconwatch",
                                "file_sd_configs": [{"files": [os.path.join(self.dir, "targets", "*.json")],
                                                     "refresh_interval": "5s"}]}],
        }
        self.write_targets()
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            yaml.safe_dump(prometheus, f, sort_keys=False)
        self.prometheus = self.spawn(
            ["prometheus", "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.dir, "tsdb"), "--web.listen-address=" + PROMETHEUS,
             "--rules.alert.resend-delay=" + self.intervals["resend"], "--log.level=warn"], "prometheus")
        wait_for("Prometheus is ready", lambda: http_ok(PROMETHEUS, "/-/ready"))
        wait_for("the Alertmanagers form a cluster of two",
                 lambda: all(len(self.am_status(n)["cluster"]["peers"]) == 2 for n in self.alertmanagers))

    def write_targets(self):
        """One file_sd file per site, its watchers labelled with it: those
        started so far (one that has not been started is not expected)."""
        for site in SITES:
            targets = [{"targets": [w.instance], "labels": {"site": w.site}}
                       for w in self.watchers if w.site == site and w.process]
            path = os.path.join(self.dir, "targets", site + ".json")
            with open(path + ".new", "w") as f:
                json.dump(targets, f)
            os.rename(path + ".new", path)

    def start_alertmanager(self, name):
        am = self.alertmanagers[name]
        peers = [c for n, _, c in ALERTMANAGERS if n != name]
        am["process"] = self.spawn(
            ["prometheus-alertmanager", "--config.file=" + am["config"],
             "--storage.path=" + os.path.join(self.dir, name), "--web.listen-address=" + am["web"],
             "--cluster.listen-address=" + am["cluster"], "--cluster.advertise-address=" + am["cluster"],
             "--cluster.peer-timeout=" + self.intervals["peer_timeout"], "--log.level=warn"]
            + ["--cluster.peer=" + p for p in peers], name)

    def kill_alertmanager(self, name):
        process = self.alertmanagers[name]["process"]
        process.kill()
        process.wait()

    def am_status(self, name):
        try:
            return json.loads(http_get(self.alertmanagers[name]["web"], "/api/v2/status"))
        except (OSError, ValueError):
            return {"cluster": {"peers": []}}

    def am_alerts(self, name, matchers):
        query = urllib.parse.urlencode([("filter", m) for m in matchers] + [("silenced", "false")])
        return json.loads(http_get(self.alertmanagers[name]["web"], "/api/v2/alerts?" + query))

    def query(self, expr):
        answer = json.loads(http_get(PROMETHEUS, "/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        if answer.get("status") != "success":
            raise RuntimeError("query %s: %s" % (expr, answer))
        return answer["data"]["result"]

    def value(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def start(self):
        self.create()
        self.generator = self.spawn(
            [os.path.join(self.build, "bin", "fleet_nodes"), "2"]
            + ["%s:na:nb:%d:%d" % (w.netns, w.first_node, w.nodes) for w in self.watchers], "fleet_nodes")
        for w in self.watchers:
            if w.index not in self.args.start_later:
                w.start()
        self.start_monitoring()

    def wait_watched(self, watchers):
        """Every watcher scraped, and every node of theirs alive on both LANs."""
        for w in watchers:
            wait_for("%s scraped with its %d nodes alive" % (w.pair, w.node_count),
                     lambda w=w: self.value('up{instance="%s"}' % w.instance) == 1
                     and self.value('beaconwatch_nodes{pair="%s",state="alive"}' % w.pair) == w.node_count)

    # --- the record of notifications ---

    def notifications(self):
        """Every notification received so far: (at, sent by, status, group
        labels, [(alertname, labels, status)])."""
        found = []
        if not os.path.exists(self.record):
            return found
        with open(self.record) as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                entry = json.loads(line)
                body = entry.get("body")
                if body is None:
                    raise Failed("the receiver got something that is no JSON: %s" % entry.get("text"))
                alerts = [(a["labels"].get("alertname"), a["labels"], a["status"]) for a in body["alerts"]]
                found.append({"at": entry["at"], "by": entry["path"].strip("/"), "status": body["status"],
                              "group": body["groupLabels"], "key": body["groupKey"], "alerts": alerts})
        return found


def matching(notifications, alertname, status=None, since=0, **labels):
    """The notifications that carry `alertname` with `labels` in state
    `status` (firing or resolved), received after `since`."""
    def carries(n):
        return any(name == alertname and (status is None or s == status)
                   and all(l.get(k) == v for k, v in labels.items()) for name, l, s in n["alerts"])
    return [n for n in notifications if n["at"] >= since and carries(n)]


def describe(notifications):
    def alerts(n):
        count = {}
        for name, _, status in n["alerts"]:
            count[(name, status)] = count.get((name, status), 0) + 1
        return ", ".join("%s %s%s" % (name, status, " x%d" % c if c > 1 else "") for (name, status), c in count.items())
    return "\n".join("  %s %s %s %s: %s" % (time.strftime("%H:%M:%S", time.localtime(n["at"])), n["by"], n["status"],
                                             n["group"], alerts(n)) for n in notifications) or "  none"


def copies(notifications):
    """How many times each distinct notification arrived: one per group,
    status and set of alerts with their states."""
    count = {}
    for n in notifications:
        key = (n["key"], n["status"], tuple(sorted((json.dumps(l, sort_keys=True), s) for _, l, s in n["alerts"])))
        count[key] = count.get(key, 0) + 1
    return count


# --- the scenarios ---------------------------------------------------------

def needs(bed, *alerts):
    missing = [a for a in alerts if a not in bed.alerts]
    if missing:
        raise Unavailable("the rules in the tree have no %s" % ", ".join(missing))


def node_alerts_firing(bed, watcher, alertname, lan):
    return int(bed.value('count(ALERTS{alertname="%s",alertstate="firing",pair="%s",lan="%s"})'
                         % (alertname, watcher.pair, lan)) or 0)


def suppressed_everywhere(bed, watcher, alertname, count):
    """Each running Alertmanager holds `count` alerts `alertname` of the
    watcher's pair, every one suppressed (inhibited), none active."""
    for name, am in bed.alertmanagers.items():
        if am["process"].poll() is not None:
            continue
        alerts = bed.am_alerts(name, ['alertname="%s"' % alertname, 'pair="%s"' % watcher.pair])
        if len(alerts) != count or any(a["status"]["state"] != "suppressed" for a in alerts):
            return False
    return True


def scenario_lan_cut(bed):
    """LAN B of one pair cut: exactly one PairLanDown notification for that
    pair, none per node (their alerts held back), resolved once after
    the LAN returns. The time from the cut to the notification is a figure."""
    w = bed.watchers[0]
    bed.wait_watched(bed.watchers)
    cut = time.time()
    w.set_lan("B", up=False)
    log("cut LAN B of %s (%d nodes)" % (w.pair, w.node_count))
    first = wait_for("a PairLanDown notification for %s" % w.pair,
                     lambda: matching(bed.notifications(), "PairLanDown", "firing", cut, pair=w.pair, lan="B"))
    figures = {"cut to notification (s)": round(first[0]["at"] - cut, 1)}
    log("notified %.1f s after the cut" % figures["cut to notification (s)"])
    # The nodes' own alerts are held back: left out by the rule while their
    # LAN is judged down, or else fired and inhibited by the Alertmanagers.
    # "No notification per node" is a fact once every node has been silent
    # on B for longer than such an alert needs to be sent (its 30 s, its
    # for: of 1 m, a few evaluations and the route's group_wait).
    needed = 30 + 60 + 3 * int(bed.intervals["evaluation"].rstrip("s")) + 15
    wait_for("the %d nodes of %s silent on LAN B for %d s, their alerts held back" % (w.node_count, w.pair, needed),
             lambda: node_alerts_firing(bed, w, "NodeSilentOnOneLan", "B") in (0, w.node_count)
             and (node_alerts_firing(bed, w, "NodeSilentOnOneLan", "B") == 0
                  or suppressed_everywhere(bed, w, "NodeSilentOnOneLan", w.node_count))
             and (bed.value('count(time() - beaconwatch_node_last_seen_timestamp_seconds{pair="%s",lan="B"} > %d)'
                            % (w.pair, needed)) or 0) == w.node_count)
    lan_back(bed, w)
    every = bed.notifications()
    checks = once_each(every, "PairLanDown", cut, pair=w.pair, lan="B") + [
        ("no notification of a node of %s" % w.pair,
         not [n for n in every if any(a.startswith("Node") for a, l, _ in n["alerts"] if l.get("pair") == w.pair)]),
        ("nothing about the pairs not cut",
         not [n for n in every if any(l.get("pair") not in (None, w.pair) for _, l, _ in n["alerts"])]),
    ]
    return checks, figures


def lan_notified(bed, w, since):
    """Waits for the notification of LAN B of w's pair down; those so far."""
    return wait_for("a PairLanDown notification for %s" % w.pair,
                    lambda: matching(bed.notifications(), "PairLanDown", "firing", since, pair=w.pair, lan="B"))


def lan_back(bed, w, settle=True):
    """LAN B of w's pair carries again: waits for its resolution to be
    notified and (settle) for every alert of the pair to be gone."""
    back = time.time()
    w.set_lan("B", up=True)
    log("LAN B of %s back" % w.pair)
    wait_for("PairLanDown of %s resolved" % w.pair,
             lambda: matching(bed.notifications(), "PairLanDown", "resolved", back, pair=w.pair, lan="B"))
    if settle:
        wait_for("no alert of %s left in Prometheus" % w.pair, lambda: not bed.query('ALERTS{pair="%s"}' % w.pair))
        settle_after_resolution(bed)


def once_each(every, alertname, since, **labels):
    """The checks that `alertname` with `labels` was notified firing once
    and resolved once since `since`."""
    what = " ".join("%s=%s" % kv for kv in sorted(labels.items()))
    return [("one %s %s for %s" % (status, alertname, what),
             len(matching(every, alertname, status, since, **labels)) == 1) for status in ("firing", "resolved")]


def settle_after_resolution(bed):
    """Waits until no running Alertmanager holds an active alert, and every
    group notified so far has had its last word: a notification with all
    its alerts resolved. What the incident had to send has been sent by
    then, so that the count of notifications that follows is its whole."""
    wait_for("the Alertmanagers hold no active alert",
             lambda: all(not [a for a in bed.am_alerts(n, []) if a["status"]["state"] == "active"]
                         for n, am in bed.alertmanagers.items() if am["process"].poll() is None))

    def every_group_resolved():
        last = {}
        for n in bed.notifications():
            last[n["key"]] = n["status"]
        return all(status == "resolved" for status in last.values())
    wait_for("every group notified resolved", every_group_resolved)


def scenario_watcher_killed(bed):
    """A watcher killed: one notification, for the watcher; none for its
    nodes; resolved once when it runs again."""
    w = bed.watchers[1]
    bed.wait_watched(bed.watchers)
    killed = time.time()
    w.kill()
    log("killed the BeaconWatch of %s" % w.pair)
    wait_for("a BeaconWatchDown notification for %s" % w.instance,
             lambda: matching(bed.notifications(), "BeaconWatchDown", "firing", killed, instance=w.instance))
    wait_for("the nodes of %s gone from Prometheus" % w.pair,
             lambda: not bed.query('beaconwatch_node_state{pair="%s"}' % w.pair))
    started = time.time()
    w.start()
    wait_for("BeaconWatchDown of %s resolved" % w.instance,
             lambda: matching(bed.notifications(), "BeaconWatchDown", "resolved", started, instance=w.instance))
    bed.wait_watched([w])
    settle_after_resolution(bed)
    every = bed.notifications()
    checks = once_each(every, "BeaconWatchDown", killed, instance=w.instance) + [
        ("no notification but the watcher's",
         not [n for n in every if any(a != "BeaconWatchDown" or l.get("instance") != w.instance
                                      for a, l, _ in n["alerts"])]),
    ]
    return checks, {}


def scenario_alertmanager_killed(bed):
    """One Alertmanager killed in the middle of an incident: every
    notification still arrives at least once, at most twice (the cluster
    delivers at least once), the copies counted and reported."""
    first, second = bed.watchers[1], bed.watchers[2]
    bed.wait_watched(bed.watchers)
    begun = time.time()
    first.kill()
    log("killed the BeaconWatch of %s" % first.pair)
    sent = wait_for("a BeaconWatchDown notification for %s" % first.instance,
                    lambda: matching(bed.notifications(), "BeaconWatchDown", "firing", begun, instance=first.instance))
    # The one that sent it goes: the other must take over the incident.
    victim = sent[0]["by"]
    bed.kill_alertmanager(victim)
    log("killed %s, which had sent the notification" % victim)
    during = time.time()
    second.kill()
    log("killed the BeaconWatch of %s" % second.pair)
    first.start()
    wait_for("BeaconWatchDown of %s and of %s, firing and resolved" % (second.instance, first.instance),
             lambda: matching(bed.notifications(), "BeaconWatchDown", "firing", during, instance=second.instance)
             and matching(bed.notifications(), "BeaconWatchDown", "resolved", during, instance=first.instance))
    bed.start_alertmanager(victim)
    wait_for("%s back in the cluster" % victim, lambda: len(bed.am_status(victim)["cluster"]["peers"]) == 2)
    log("%s back" % victim)
    again = time.time()
    second.start()
    wait_for("BeaconWatchDown of %s resolved" % second.instance,
             lambda: matching(bed.notifications(), "BeaconWatchDown", "resolved", again, instance=second.instance))
    bed.wait_watched([first, second])
    settle_after_resolution(bed)
    every = [n for n in bed.notifications() if n["at"] >= begun]
    counted = copies(every)
    figures = {"notifications": len(every), "distinct": len(counted),
               "duplicated": sum(1 for c in counted.values() if c > 1),
               "by": {n: sum(1 for x in every if x["by"] == n) for n in bed.alertmanagers}}
    expected = [("firing", first), ("resolved", first), ("firing", second), ("resolved", second)]
    checks = [("%s BeaconWatchDown for %s arrived" % (status, w.instance),
               bool(matching(every, "BeaconWatchDown", status, begun, instance=w.instance)))
              for status, w in expected]
    checks += [("at most one duplicate of each notification",
                all(c <= 2 for c in counted.values())),
               ("no notification but the two watchers'",
                all(a == "BeaconWatchDown" and l.get("instance") in (first.instance, second.instance)
                    for n in every for a, l, _ in n["alerts"]))]
    return checks, figures


def scenario_lan_dead_at_start(bed):
    """A LAN dead before its watcher started: one notification; resolved
    once when the LAN comes."""
    w = bed.watchers[2]
    bed.wait_watched([x for x in bed.watchers if x is not w])
    w.set_lan("B", up=False)
    begun = time.time()
    w.start()
    log("started the BeaconWatch of %s with LAN B dead" % w.pair)
    lan_notified(bed, w, begun)
    lan_back(bed, w)
    every = bed.notifications()
    checks = once_each(every, "PairLanDown", begun, pair=w.pair, lan="B") + [
        ("no other notification", all(a == "PairLanDown" for n in every for a, _, _ in n["alerts"])),
    ]
    return checks, {}


def scenario_figures(bed):
    """The fleet's figures (the large run): Prometheus' series and memory,
    the series per watcher and per node, the scrape durations; then a LAN
    cut, the time to its notification and its resolution."""
    bed.wait_watched(bed.watchers)
    # A few scrapes and evaluations of the whole fleet first.
    wait_for("Prometheus has scraped every watcher five times",
             lambda: (bed.value('min(count_over_time(up{job="beaconwatch"}[10m]))') or 0) >= 5,
             every=5)
    own = http_get(PROMETHEUS, "/metrics")

    def own_metric(name):
        for line in own.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None
    nodes = sum(w.node_count for w in bed.watchers)
    per_watcher = bed.value('avg(count by (instance) ({job="beaconwatch",node=""}))')
    node_series = bed.value('count({job="beaconwatch",node!=""})')
    figures = {
        "watchers": len(bed.watchers), "nodes": nodes,
        "load average": open("/proc/loadavg").read().split()[:3],
        "prometheus_tsdb_head_series": own_metric("prometheus_tsdb_head_series"),
        "process_resident_memory_bytes (MiB)": round(own_metric("process_resident_memory_bytes") / 2**20, 1),
        "series per watcher (without its nodes)": per_watcher,
        "series per node": round(node_series / nodes, 2) if node_series else None,
        "scrape_duration_seconds max / avg": (bed.value('max(max_over_time(scrape_duration_seconds{job="beaconwatch"}[10m]))'),
                                              bed.value('avg(avg_over_time(scrape_duration_seconds{job="beaconwatch"}[10m]))')),
    }
    checks = []
    figures["PairLanDown"] = ("the stand-in's, read off the nodes' series" if bed.args.standin_lan_judgement
                              and "PairLanDown" in bed.standin else "the tree's")
    if "PairLanDown" in bed.alerts:
        w = bed.watchers[0]
        cut = time.time()
        w.set_lan("B", up=False)
        log("cut LAN B of %s (%d nodes)" % (w.pair, w.node_count))
        first = lan_notified(bed, w, cut)
        figures["cut to notification (s)"] = round(first[0]["at"] - cut, 1)
        lan_back(bed, w, settle=False)
        every = bed.notifications()
        checks = once_each(every, "PairLanDown", cut, pair=w.pair, lan="B") + [
                  ("no notification of a node of %s" % w.pair,
                   not [n for n in every if any(a.startswith("Node") for a, l, _ in n["alerts"]
                                                if l.get("pair") == w.pair)])]
    else:
        figures["cut to notification (s)"] = "not measured: the rules have no PairLanDown"
    return checks, figures


# Each scenario: what it runs, the alerts it needs, the watchers it starts
# itself.
SCENARIOS = {
    "lan-cut": (scenario_lan_cut, ["PairLanDown", "NodeSilentOnOneLan"], []),
    "watcher-killed": (scenario_watcher_killed, ["BeaconWatchDown"], []),
    "alertmanager-killed": (scenario_alertmanager_killed, ["BeaconWatchDown"], []),
    "lan-dead-at-start": (scenario_lan_dead_at_start, ["PairLanDown"], [2]),
    "figures": (scenario_figures, [], []),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--watchers", type=int, default=3)
    parser.add_argument("--nodes", type=int, default=20, help="generated nodes per watcher")
    parser.add_argument("--senders", type=int, default=1, help="watchers whose pair also carries a BeaconCast")
    parser.add_argument("--shipped-intervals", action="store_true")
    parser.add_argument("--standin-lan-judgement", action="store_true",
                        help="PairLanDown from the stand-in rules while the tree has none")
    parser.add_argument("--keep", action="store_const", const=True, help="keep the run's directory on failure")
    args = parser.parse_args()
    function, required, later = SCENARIOS[args.scenario]
    args.start_later = later
    reason = unavailable(args.build)
    if reason:
        print("SKIPPED: " + reason)
        return SKIP

    def interrupted(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    try:
        with Bed(args) as bed:
            log("%s: %d watchers x %d nodes, intervals %s, in %s"
                % (args.scenario, args.watchers, args.nodes, "shipped" if args.shipped_intervals else "short", bed.run))
            bed.alerts = compose_rules(bed.source, bed.dir, args.standin_lan_judgement)[1]
            needs(bed, *required)
            try:
                bed.start()
                log("routing from " + os.path.relpath(bed.routing_source, bed.source))
                checks, figures = function(bed)
            except Failed as e:
                print("FAILED: %s\nnotifications:\n%s" % (e, describe(bed.notifications())))
                return 1
            for name, value in figures.items():
                print("figure: %s: %s" % (name, value))
            failed = [name for name, ok in checks if not ok]
            print("notifications:\n" + describe(bed.notifications()))
            for name, ok in checks:
                print("%s: %s" % ("ok" if ok else "FAILED", name))
            return 1 if failed else 0
    except Unavailable as e:
        print("SKIPPED: " + str(e))
        return SKIP


if __name__ == "__main__":
    sys.exit(main())
