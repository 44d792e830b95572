#!/usr/bin/env python3
"""The whole chain against OpenSSH, in one run, on 127.0.0.1 only.

Starts everything itself in a temporary folder and stops it again at the end:
  - a private sshd (own host key, config, port; the client's key as the only authorised one),
    reached through one ControlMaster connection per cipher (chacha20-poly1305, aes128-gcm);
  - quillory-relay, the machine's side (quillory-test-host: the real relay client, executor and
    methods, headless) and one quillory-agent session kept connected;
  - an Xvfb screen painted with a photo-like picture, for screen.shot against scrot.

Prints, per measure, ours, the baseline, the ratio and the goal; for the bulk measures also each
round's speed and the machine's busy CPU time per MB (ours and ssh take turns, round by round);
for fs.get also ssh with its copy flushed to disk before it counts as done, as the agent's is.

  bench/e2e/e2e_bench.py --build build/release [--mib 256] [--put-mib 64] [--rounds 3]
  bench/e2e/e2e_bench.py --only get --rounds 1 --perf /tmp/get.perf   # profile our side of one measure
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CIPHERS = ["chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"]
WIDTH, HEIGHT = 1920, 1080
WAIT_SECONDS = 60
PRIVSEP_DIR = "/run/sshd"
HEAP_TUNABLES = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def make_file(path, mib):
    """Mostly ASCII text with a multi-byte character about every 100 bytes, like command output."""
    line = ("quillory e2e " * 7 + "é€ 🙂 \t\"q\" \\ end\n").encode()
    block = line * (1024 * 1024 // len(line) + 1)
    with open(path, "wb") as out:
        for _ in range(mib):
            out.write(block[: 1024 * 1024])


class Children:
    """Every process started here, stopped in reverse order at the end."""

    def __init__(self):
        self.processes = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


# ---- OpenSSH ----------------------------------------------------------------------------------


class PrivateSsh:
    def __init__(self, root, children):
        self.root = root / "ssh"
        self.root.mkdir()
        self.masters = {}
        self.port = free_port()
        keygen = ["ssh-keygen", "-q", "-t", "ed25519", "-N", ""]
        subprocess.run(keygen + ["-f", str(self.root / "host_key")], check=True)
        subprocess.run(keygen + ["-f", str(self.root / "client_key")], check=True)
        shutil.copy(self.root / "client_key.pub", self.root / "authorized_keys")
        config = self.root / "sshd_config"
        config.write_text(
            "\n".join(
                [
                    f"Port {self.port}",
                    "ListenAddress 127.0.0.1",
                    f"HostKey {self.root / 'host_key'}",
                    f"PidFile {self.root / 'sshd.pid'}",
                    f"AuthorizedKeysFile {self.root / 'authorized_keys'}",
                    "UsePAM no",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "PubkeyAuthentication yes",
                    "PermitRootLogin prohibit-password",
                    "StrictModes no",
                    "Compression no",
                    "Ciphers " + ",".join(CIPHERS),
                    # bash sources the account's ~/.bashrc for an ssh command only at shell level 1;
                    # starting at 1 keeps the baseline to the transport, not the account's dotfiles
                    # (ours runs its shell in the host's fresh, empty home).
                    "SetEnv SHLVL=1",
                    "",
                ]
            )
        )
        # -D: no daemon, so that it stays our child; runs as the current user.
        children.start(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)], stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        for cipher in CIPHERS:
            control = self.root / f"cm-{cipher.split('-')[0].split('@')[0]}"
            base = self.options(control) + ["-c", cipher]
            children.start(["ssh"] + base + ["-M", "-N", "127.0.0.1"], stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + WAIT_SECONDS
            while subprocess.run(["ssh"] + base + ["-O", "check", "127.0.0.1"], capture_output=True).returncode != 0:
                if time.monotonic() > deadline:
                    raise RuntimeError("the ControlMaster connection did not come up")
                time.sleep(0.1)
            self.masters[cipher] = base

    def options(self, control):
        return [
            "-F", "/dev/null",
            "-p", str(self.port),
            "-i", str(self.root / "client_key"),
            "-o", "IdentitiesOnly=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", f"UserKnownHostsFile={self.root / 'known_hosts'}",
            "-o", "BatchMode=yes",
            "-o", "ControlMaster=auto",
            "-o", f"ControlPath={control}",
        ]

    def command(self, cipher, remote):
        return ["ssh"] + self.masters[cipher] + ["127.0.0.1", remote]

    def stop(self):
        for base in self.masters.values():
            subprocess.run(["ssh"] + base + ["-O", "exit", "127.0.0.1"], capture_output=True)


def timed(args, stdin=None, stdout=subprocess.DEVNULL, env=None):
    start = time.perf_counter()
    subprocess.run(args, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - start


# ---- Xvfb -------------------------------------------------------------------------------------


def photo_like_pixels():
    """Smooth gradients under per-pixel noise (the same picture as bench/screen_shot_bench.cpp)."""
    pixels = bytearray(WIDTH * HEIGHT * 4)
    seed = 1
    index = 0
    for y in range(HEIGHT):
        for x in range(WIDTH):
            seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
            n = (seed >> 16) % 24
            pixels[index] = ((x + y) // 12 + n) & 255
            pixels[index + 1] = (y // 5 + n) & 255
            pixels[index + 2] = (x // 8 + n) & 255
            index += 4
    return bytes(pixels)


def paint_root(display_name, pixels):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XDefaultVisual.restype = ctypes.c_void_p
    x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDefaultGC.restype = ctypes.c_void_p
    x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateImage.restype = ctypes.c_void_p
    x11.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x11.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                              ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open display {display_name}")
    screen = x11.XDefaultScreen(display)
    data = ctypes.create_string_buffer(pixels, len(pixels))
    ZPIXMAP = 2
    image = x11.XCreateImage(display, x11.XDefaultVisual(display, screen), 24, ZPIXMAP, 0,
                             ctypes.cast(data, ctypes.c_char_p), WIDTH, HEIGHT, 32, 0)
    x11.XPutImage(display, x11.XDefaultRootWindow(display), x11.XDefaultGC(display, screen), image, 0, 0, 0, 0,
                  WIDTH, HEIGHT)
    x11.XSync(display, 0)
    # The image struct is left to the process's end: its data is Python's, not Xlib's to free.
    x11.XCloseDisplay(display)


def start_xvfb(children):
    for number in range(90, 200):
        if not Path(f"/tmp/.X11-unix/X{number}").exists() and not Path(f"/tmp/.X{number}-lock").exists():
            break
    name = f":{number}"
    children.start(["Xvfb", name, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-noreset", "-nolisten", "tcp"],
                   stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_SECONDS
    while not Path(f"/tmp/.X11-unix/X{number}").exists():
        if time.monotonic() > deadline:
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.05)
    paint_root(name, photo_like_pixels())
    return name


# ---- Quillory ---------------------------------------------------------------------------------


def home_for(root, who, display=None):
    home = root / who
    home.mkdir(exist_ok=True)
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
               XDG_STATE_HOME=str(home / "state"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    return env


class Host:
    """quillory-test-host, driven line by line."""

    def __init__(self, program, relay_url, env, children):
        self.process = children.start([program, "--relay", relay_url], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)
        self.wait_for("ready")

    def tell(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, prefix):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError(f"the host ended before saying {prefix!r}")
            if line.startswith(prefix):
                return line.strip()


class AgentSession:
    """One quillory-agent session: commands on its input, "done EXIT MICROSECONDS" on its error."""

    def __init__(self, program, env, children):
        self.process = children.start([program, "--plain", "session"], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)

    def run(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            reply = self.process.stderr.readline()
            if not reply:
                raise RuntimeError(f"the agent ended during {line!r}")
            if reply.startswith("done "):
                _, code, micros = reply.split()
                if code != "0":
                    raise RuntimeError(f"{line!r} exited with {code}")
                return int(micros) / 1e6
            sys.stderr.write("agent: " + reply)


class Quillory:
    def __init__(self, root, build, display, children):
        tools = build / "tools"
        port = free_port()
        relay_env = home_for(root, "relay")
        self.relay = children.start([str(tools / "relay" / "quillory-relay"), "--listen", f"127.0.0.1:{port}", "--key",
                        str(root / "relay" / "relay.key"), "--state", str(root / "relay" / "state.json")],
                       env=relay_env, stderr=subprocess.DEVNULL)
        wait_for_port(port)
        host_env = home_for(root, "host", display)
        # The test host is not a shipped program and starts without the heap thresholds that
        # quillory (and the relay and agent) set before main (core/program/heap.cpp): the same
        # values through glibc's tunables, so that it allocates as the app does.
        host_env["GLIBC_TUNABLES"] = HEAP_TUNABLES
        self.host = Host(str(build / "tests" / "tools" / "e2e" / "quillory-test-host"), f"ws://127.0.0.1:{port}",
                         host_env, children)
        self.host.tell("start")
        self.host.wait_for("state online")
        self.host.tell("pair")
        code = self.host.wait_for("code ")[len("code "):]
        agent = str(tools / "agent" / "quillory-agent")
        agent_env = home_for(root, "agent")
        subprocess.run([agent, "--plain", "pair", code], env=agent_env, check=True, capture_output=True)
        self.host.wait_for("agents ")
        self.host.tell("mode auto")
        self.session = AgentSession(agent, agent_env, children)
        self.session.run("call policy.get")  # connects

    def pids(self):
        return [self.relay.pid, self.host.process.pid, self.session.process.pid]


class Profile:
    """perf record of our three processes (call graphs) while a measure of ours runs."""

    def __init__(self, output, pids):
        self.output, self.pids, self.process = output, pids, None

    def __enter__(self):
        if self.output:
            self.process = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-o", self.output, "-p",
                                             ",".join(map(str, self.pids))], stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # attached before the work starts
        return self

    def __exit__(self, *_):
        if self.process:
            self.process.send_signal(signal.SIGINT)
            self.process.wait()


# ---- Measures ---------------------------------------------------------------------------------


class MachineCPU:
    """CPU time the whole machine spent busy (all cores; not idle, not waiting for the disk, not
    taken by the hypervisor) while the block ran, in seconds. It depends much less than wall time
    on how many cores there are."""

    TICK = os.sysconf("SC_CLK_TCK")

    @staticmethod
    def busy_ticks():
        with open("/proc/stat") as stat:
            fields = [int(v) for v in stat.readline().split()[1:]]
        user, nice, system, _idle, _iowait, irq, softirq = fields[:7]
        return user + nice + system + irq + softirq  # not idle, not waiting, not stolen by the host

    def __enter__(self):
        self.start = self.busy_ticks()
        self.seconds = 0.0
        return self

    def __exit__(self, *_):
        self.seconds = (self.busy_ticks() - self.start) / self.TICK


def settled():
    """Writes back what earlier measures left in the page cache, so that no measure pays for
    another's copies (a 256 MiB copy is still being written to disk well after it ends)."""
    os.sync()


def median_of(rounds, measure):
    return statistics.median(measure() for _ in range(rounds))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report(name, ours, baselines, unit, goal):
    """One row per baseline; ratio = ours / baseline (MB/s: higher is better; times: lower is)."""
    scale, label = unit
    for baseline_name, baseline in baselines.items():
        print(f"{name:<34} {ours * scale:>10.1f} {label:<5} {baseline_name.split('@')[0]:<18} "
              f"{baseline * scale:>10.1f} {label:<5} {ours / baseline:>6.2f}x   goal {goal}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", type=Path)
    parser.add_argument("--mib", default=256, type=int, help="size of the run and fs.get file")
    parser.add_argument("--put-mib", default=64, type=int)
    parser.add_argument("--rounds", default=3, type=int, help="each bulk measure, median of this many")
    parser.add_argument("--requests", default=1000, type=int, help="small round trips of ours")
    parser.add_argument("--ssh-requests", default=200, type=int, help="ssh true round trips")
    parser.add_argument("--no-shot", action="store_true")
    parser.add_argument("--only", default="run,rtt,get,put,shot", help="measures to take, comma-separated")
    parser.add_argument("--perf", help="record a perf profile of our processes during our measures to this file "
                        "(each round starts it anew, so use it with --rounds 1)")
    args = parser.parse_args()
    build = args.build.resolve()
    only = set(args.only.split(","))

    children = Children()
    root = Path(tempfile.mkdtemp(prefix="quillory-e2e-"))
    ssh = None
    # Run as root, sshd insists on its privilege separation folder: made here when missing (a fresh
    # container) and left in place, since another run of this benchmark may be using it.
    if os.geteuid() == 0:
        os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)
    try:
        for folder in ("relay", "files"):
            (root / folder).mkdir()
        files = root / "files"
        source = files / "source.txt"
        make_file(source, args.mib)
        upload = files / "upload.bin"
        with open(upload, "wb") as out:
            out.write(os.urandom(args.put_mib * 1024 * 1024))

        display = None if args.no_shot or "shot" not in only else start_xvfb(children)
        ssh = PrivateSsh(root, children)
        ours = Quillory(root, build, display, children)
        mb = args.mib * 1024 * 1024 / 1e6
        put_mb = args.put_mib * 1024 * 1024 / 1e6
        print(f"{'measure':<34} {'ours':>16} {'baseline':<18} {'':>16} {'ratio':>7}")

        def bulk(name, megabytes, our_command, remote, goal, stdin=os.devnull, stdout=os.devnull, same=None,
                 durable=False):
            def fresh():
                # Each side writes its own copy from nothing: a copy left by the other side would
                # let a failed transfer pass the comparison, and cost the next one its truncation.
                if same:
                    same[1].unlink(missing_ok=True)
                settled()

            def ours_once():
                fresh()
                with Profile(args.perf, ours.pids()), MachineCPU() as cpu:
                    seconds = ours.session.run(our_command)
                return seconds, cpu.seconds

            def ssh_once(cipher, flushed=False):
                fresh()
                with open(stdin, "rb") as given, open(stdout, "wb") as taken, MachineCPU() as cpu:
                    started = time.perf_counter()
                    timed(ssh.command(cipher, remote), stdin=given, stdout=taken)
                    if flushed:
                        os.fdatasync(taken.fileno())
                    seconds = time.perf_counter() - started
                return seconds, cpu.seconds

            # Ours and each cipher take turns, round by round, so that a slow spell of the machine
            # falls on all of them alike rather than on whichever happened to run then.
            runs = {"ours": [], **{c: [] for c in CIPHERS}}
            flushed = {c: [] for c in CIPHERS}
            for _ in range(args.rounds):
                runs["ours"].append(ours_once())
                if same and same[0].read_bytes() != same[1].read_bytes():
                    raise RuntimeError(f"{name}: the copy differs from its source")
                for c in CIPHERS:
                    runs[c].append(ssh_once(c))
                    if durable:
                        flushed[c].append(ssh_once(c, flushed=True))
            speed = {who: [megabytes / seconds for seconds, _ in taken] for who, taken in runs.items()}
            cpu = {who: statistics.median(busy for _, busy in taken) * 1000 / megabytes for who, taken in runs.items()}
            mine = speed.pop("ours")
            report(name, statistics.median(mine), {c: statistics.median(v) for c, v in speed.items()}, (1, "MB/s"),
                   goal)
            every = [("ours", mine), *speed.items()]
            rounds = "; ".join(f"{who.split('@')[0]} " + " ".join(f"{v:.0f}" for v in values) for who, values in every)
            print(f"  {'':<32} each round (MB/s): {rounds}")
            if durable:
                # Our copy is on disk when the agent is done (it flushes before it renames); ssh's
                # is still in the page cache. The same copy, flushed as ours is, for comparison.
                durable_speed = {c: megabytes / statistics.median(s for s, _ in v) for c, v in flushed.items()}
                figures = ", ".join(f"{c.split('@')[0]} {v:.1f} MB/s ({statistics.median(mine) / v:.2f}x)"
                                    for c, v in durable_speed.items())
                print(f"  {'':<32} ssh with its copy flushed to disk as ours is: {figures}")
            mine_cpu = cpu.pop("ours")
            ratios = ", ".join(f"{c.split('@')[0]} {v:.2f} ms ({mine_cpu / v:.2f}x)" for c, v in cpu.items())
            # perf itself runs during ours when profiling, so the comparison would not be fair then.
            if not args.perf:
                print(f"  {'':<32} busy CPU of the machine per MB: ours {mine_cpu:.2f} ms; {ratios}", flush=True)

        if "run" in only:
            bulk(f"run cat {args.mib} MiB (MB/s)", mb, f"run -- cat {source}", f"cat {source}", ">= 0.3x")

        if "rtt" in only:
            rtts = [ours.session.run("call policy.get") for _ in range(args.requests)]
            for c in CIPHERS:
                trues = [timed(ssh.command(c, "true")) for _ in range(args.ssh_requests)]
                for label, fraction in (("p50", 0.5), ("p99", 0.99)):
                    report(f"policy.get round trip {label} (ms)", percentile(rtts, fraction),
                           {c: percentile(trues, fraction)}, (1000, "ms"),
                           "p50 <= 1 ms" if label == "p50" else "-")

        if "get" in only:
            copy = files / "copy.txt"
            bulk(f"fs.get {args.mib} MiB (MB/s)", mb, f"get {source} {copy}", f"cat {source}", ">= 0.5x",
                 stdout=copy, same=(source, copy), durable=True)

        if "put" in only:
            target = files / "put.bin"
            bulk(f"fs.put {args.put_mib} MiB (MB/s)", put_mb, f"put {upload} {target}", f"cat > {target}", ">= 0.5x",
                 stdin=upload, same=(upload, target))

        if display:
            shot_rounds = max(args.rounds, 5)
            mine = median_of(shot_rounds, lambda: ours.session.run(f"shot --format png {files / 'shot.png'}"))
            scrot_env = dict(os.environ, DISPLAY=display)
            scrot = median_of(shot_rounds, lambda: timed(["scrot", "-o", str(files / "scrot.png")], env=scrot_env))
            report("screen.shot 1920x1080 PNG (ms)", mine, {"scrot": scrot}, (1000, "ms"), "<= 0.7x")
    finally:
        if ssh:
            ssh.stop()
        children.stop_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
