#!/usr/bin/python3
"""A stand-in for the `docker` client, for tests.

Tests put a `docker` wrapper that runs this script first on PATH. Every call is
recorded as one JSON line in the file named by FAKE_DOCKER_LOG:

    {"args": [...], "env": {...}, "captured": {...}, "stdin": "..." or null}

`env` holds the variables the call hands to a container (`-e NAME`, whose value
is read from this process's environment like the real client does, `-e
NAME=VALUE`, and `--env-file` lines); `captured` holds the variables that the
scenario's "capture_env" names, read from this process's environment; `stdin`
is what the call got on standard input (null when it read none).

The answer comes from the JSON scenario file named by FAKE_DOCKER_SCENARIO:

    {
      "rules": [
        {"args": [...]}        exact argument list
        {"prefix": [...]}      leading arguments
        {"regex": "..."}       re.search over the arguments joined by " "
        (a rule may combine them; all must hold; a rule with none matches all)
        plus "answers": [answer, ...]: the n-th matching call gets the n-th
        answer, the last one repeats; and "exec": true to run the command of a
        `docker run` on this machine (see below)
      ],
      "default": answer,          when no rule matches (default: exit 0, quiet)
      "exec_run": false,          run every unmatched `docker run` on this machine
      "capture_env": [...],       variables to record from this environment
      "exec_pass_env": [...],     extra variables an executed command inherits
      "exec_rewrite_mounts": true,
      "exec_bind_mounts": false,  mount the container paths for real (below)
      "exec_entrypoints": {image: program},  an image's own entrypoint
      "exec_drop_options": {option: values}  options the local tool lacks
      "track_containers": false   answer container commands from what runs (below)
    }

    answer = {"stdout": "", "stderr": "", "exit": 0,
              "writes": [{"stream": "out"|"err", "text": "..."}],  (in order,
                         in place of stdout/stderr, to interleave the two)
              "echo_stdin": false, "sleep": 0.0}

Exec mode: `docker run [flags] IMAGE [CMD...]` executes CMD (after
`--entrypoint` when given) here, in place of this process. Its environment
holds only PATH, HOME, TMPDIR, LANG, LC_ALL, LD_LIBRARY_PATH, TZ, USER (and
"exec_pass_env"), plus the container variables of `-e` and `--env-file`, as
a container would: a variable not passed with `-e` is not seen. Standard input
is passed through with `-i` and is /dev/null otherwise. `-w` becomes the working
directory. With "exec_rewrite_mounts", the container side of every `-v
SRC:DST` mount is replaced by SRC in the command's arguments, the working
directory and the `-e` values (not on standard input). `-d` starts the command
in the background, with its output in a file beside the log, and prints an id.

An image named in "exec_entrypoints" (with or without its tag) runs that
program in front of its command unless `--entrypoint` is given; every option
named in "exec_drop_options" is removed from the command together with the
given number of values that follow it (or its "--option=value" form), for a
local tool older than the image's.

With "exec_bind_mounts", the command sees the container paths of its `-v`
mounts for real instead of rewritten ones: it runs in a private mount
namespace (and, when not run as root, a user namespace mapping the caller to
root) whose root is a tmpfs holding bind mounts of this machine's top-level
directories, except those that a container path begins with, plus one bind
mount per `-v` (read-only with ":ro"); a source that does not exist is
created as a directory, as the real client does, and a name that is not a
path stands for a docker volume kept in a directory beside the log.

Networks of executed commands: `--network none` runs the command in a network
namespace of its own with only its loopback interface, up; `--network
container:NAME` joins the network namespace of that detached container while
it runs (and stays on this machine's network for a container without a
process of its own); every other network is this machine's.

Containers: every detached run is remembered in containers.json beside the
log, with its name, labels, image, command, network, start time and process.
With "track_containers", the calls that no rule answers of `ps`, `inspect`,
`start`, `stop`, `restart`, `rm`, `logs` (also after `container`) and `volume
create|rm|ls|inspect` act on those containers and on the volume directories,
as the daemon would: a stopped container's command starts again from its
first run's settings, `rm -f` kills it, a name given to two runs is refused,
an unknown container is "No such container", and `inspect -f` renders the
template fields .Id, .Name, .State.Running, .State.Status, .State.StartedAt,
.State.Pid, .State.ExitCode, .Config.Image, .Config.Cmd, .Config.Labels,
.Config.Env,
.HostConfig.NetworkMode and .HostConfig.RestartPolicy.Name, with `json` and
`index .Config.Labels "key"`. The test may also add containers that run
without a process of this fake (a server the test runs itself): their state
changes only by these commands.

`--volumes-from NAME` of an executed run mounts what that container mounts
(a detached run's -v mounts, or the "mounts" a test gave the container) at
the same container paths, read-only where they are (or with NAME:ro).

State: the rules' answer counters (in FAKE_DOCKER_STATE, or the log's name
plus ".state") and containers.json are JSON objects, each read and changed
under an exclusive flock of "<file>.lock" beside it (which the C++ fixture
takes too) and replaced whole by a rename when a call changes them; a call
that only looks writes nothing. A state file that exists but is empty or
holds no JSON object fails the call (exit 1, the path on standard error)
instead of being taken for a fresh start.
"""

import fcntl
import json
import os
import re
import sys
import time

# docker's own options before the sub-command that take a value.
GLOBAL_VALUE_FLAGS = {
    "--config", "-c", "--context", "-H", "--host", "-l", "--log-level",
    "--tlscacert", "--tlscert", "--tlskey",
}

# `docker run` / `docker create` options that take a value. Anything not in
# this table and not in RUN_BOOL_FLAGS is taken as a flag without a value.
RUN_VALUE_FLAGS = {
    "-e", "--env", "--env-file", "-v", "--volume", "--mount", "--network", "--net",
    "--network-alias", "--name", "--entrypoint", "-w", "--workdir", "--add-host",
    "-u", "--user", "-l", "--label", "--label-file", "-p", "--publish", "--expose",
    "-h", "--hostname", "--domainname", "--restart", "--pull", "--platform",
    "--log-driver", "--log-opt", "--shm-size", "--tmpfs", "--ulimit", "--cap-add",
    "--cap-drop", "--security-opt", "--device", "--dns", "--dns-option",
    "--dns-search", "--ipc", "--pid", "--uts", "--userns", "--cgroupns",
    "--stop-signal", "--stop-timeout", "--health-cmd", "--health-interval",
    "--health-retries", "--health-timeout", "--health-start-period",
    "--cpus", "--cpu-shares", "-c", "--cpuset-cpus", "--memory", "-m",
    "--memory-swap", "--memory-reservation", "--pids-limit", "--group-add",
    "--volumes-from", "--link", "--ip", "--ip6", "--mac-address", "--runtime",
    "--gpus", "--sysctl", "--storage-opt", "--cidfile", "--detach-keys",
    "--attach", "-a", "--oom-score-adj", "--isolation", "--annotation",
}
RUN_BOOL_FLAGS = {
    "--rm", "-i", "--interactive", "-t", "--tty", "-d", "--detach", "--privileged",
    "--init", "--read-only", "-P", "--publish-all", "--no-healthcheck",
    "--oom-kill-disable", "--sig-proxy", "-q", "--quiet",
}
# Single letters that may be bundled ("-it", "-dit").
BUNDLE_LETTERS = set("itdPq")

EXEC_BASE_ENV = ("PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "LD_LIBRARY_PATH", "TZ", "USER")


def text(b):
    """Bytes or an argv string (surrogate-escaped) as clean JSON text."""
    if isinstance(b, str):
        b = os.fsencode(b)
    return b.decode("utf-8", "replace")


def load_scenario():
    path = os.environ.get("FAKE_DOCKER_SCENARIO", "")
    if not path or not os.path.exists(path):
        return {}
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def subcommand(argv):
    """Index of the sub-command after docker's global options, or len(argv)."""
    i = 0
    while i < len(argv):
        a = argv[i]
        if not a.startswith("-") or a == "-":
            return i
        if "=" not in a and a in GLOBAL_VALUE_FLAGS:
            i += 2
        else:
            i += 1
    return i


class RunSpec:
    def __init__(self):
        self.env = []          # (name, value or None) in flag order
        self.env_files = []
        self.mounts = []       # (src, dst)
        self.read_only = set()  # dst of the ":ro" mounts
        self.interactive = False
        self.detach = False
        self.name = ""
        self.entrypoint = None
        self.workdir = ""
        self.labels = {}
        self.network = ""
        self.restart = ""
        self.volumes_from = []  # containers whose mounts the run shares
        self.image = ""
        self.cmd = []


def parse_run(args):
    """Parses the arguments that follow `run` (or `create`)."""
    spec = RunSpec()
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            i += 1
            break
        if not a.startswith("-") or a == "-":
            break
        if a.startswith("--") and "=" in a:
            flag, value = a.split("=", 1)
            i += 1
        elif a in RUN_VALUE_FLAGS:
            flag = a
            value = args[i + 1] if i + 1 < len(args) else ""
            i += 2
        elif a in RUN_BOOL_FLAGS:
            flag, value = a, None
            i += 1
        elif not a.startswith("--") and len(a) > 2 and set(a[1:]) <= BUNDLE_LETTERS:
            for letter in a[1:]:
                apply_run_flag(spec, "-" + letter, None)
            i += 1
            continue
        elif not a.startswith("--") and len(a) > 2 and ("-" + a[1]) in RUN_VALUE_FLAGS:
            flag, value = "-" + a[1], a[2:]  # "-eNAME"
            i += 1
        else:
            flag, value = a, None  # unknown: assume a switch
            i += 1
        apply_run_flag(spec, flag, value)
    if i < len(args):
        spec.image = args[i]
        spec.cmd = list(args[i + 1:])
    return spec


def apply_run_flag(spec, flag, value):
    if flag in ("-e", "--env"):
        if "=" in value:
            n, v = value.split("=", 1)
            spec.env.append((n, v))
        else:
            spec.env.append((value, os.environ.get(value)))
    elif flag == "--env-file":
        spec.env_files.append(value)
        for n, v in read_env_file(value):
            spec.env.append((n, v))
    elif flag in ("-v", "--volume"):
        parts = value.split(":")
        if len(parts) >= 2:
            spec.mounts.append((parts[0], parts[1]))
            if len(parts) >= 3 and "ro" in parts[2].split(","):
                spec.read_only.add(parts[1])
    elif flag == "--mount":
        fields = dict(p.split("=", 1) for p in value.split(",") if "=" in p)
        src = fields.get("source", fields.get("src", ""))
        dst = fields.get("target", fields.get("destination", fields.get("dst", "")))
        if src and dst:
            spec.mounts.append((src, dst))
    elif flag in ("-i", "--interactive"):
        spec.interactive = value is None or value != "false"
    elif flag in ("-d", "--detach"):
        spec.detach = value is None or value != "false"
    elif flag == "--name":
        spec.name = value
    elif flag == "--entrypoint":
        spec.entrypoint = value
    elif flag in ("-w", "--workdir"):
        spec.workdir = value
    elif flag in ("-l", "--label"):
        k, _, v = value.partition("=")
        spec.labels[k] = v
    elif flag in ("--network", "--net"):
        spec.network = value
    elif flag == "--restart":
        spec.restart = value
    elif flag == "--volumes-from":
        spec.volumes_from.append(value)


def read_env_file(path):
    out = []
    try:
        with open(path, "r", encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                if "=" in line:
                    n, v = line.split("=", 1)
                    out.append((n, v))
                else:
                    out.append((line, os.environ.get(line)))
    except OSError:
        pass
    return out


def scan_env_flags(args):
    """-e / --env pairs anywhere in a call that is not run/create."""
    env = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-e", "--env") and i + 1 < len(args):
            v = args[i + 1]
            env.append((v.split("=", 1)[0], v.split("=", 1)[1]) if "=" in v else (v, os.environ.get(v)))
            i += 2
            continue
        if a.startswith("--env="):
            v = a[len("--env="):]
            env.append((v.split("=", 1)[0], v.split("=", 1)[1]) if "=" in v else (v, os.environ.get(v)))
        i += 1
    return env


def read_stdin_now(argv, sub, run):
    """Whether this call reads its standard input, as the real client would."""
    if run is not None:
        return run.interactive
    if sub < len(argv) and argv[sub] == "exec":
        return any(a in ("-i", "--interactive") or (a.startswith("-") and not a.startswith("--") and "i" in a[1:])
                   for a in argv[sub + 1:sub + 4])
    try:
        import stat
        mode = os.fstat(0).st_mode
        return stat.S_ISFIFO(mode) or stat.S_ISREG(mode)
    except OSError:
        return False


class StateError(Exception):
    """A state file that is there but holds no JSON object: what the fake ran
    is lost, and a call that went on as if nothing ran would mislead."""


def read_state(path):
    """The JSON object in `path`; {} when there is no such file yet."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return {}
    if not raw.strip():
        raise StateError("state file %s is empty" % path)
    try:
        state = json.loads(raw)
    except ValueError as e:
        raise StateError("state file %s is not a JSON object: %s" % (path, e))
    if not isinstance(state, dict):
        raise StateError("state file %s is not a JSON object" % path)
    return state


def write_state(path, data):
    """Puts `data` in place of `path` whole: a writer killed on the way leaves
    the old file, at worst with a hidden temporary file beside it."""
    folder, name = os.path.split(path)
    tmp = os.path.join(folder, ".%s.tmp.%s" % (name, os.urandom(6).hex()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        hold_write()
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def hold_write():
    """For the fake's own tests: with FAKE_DOCKER_HOLD_WRITE naming a file, a
    writer about to put a new state in place writes its pid there and waits
    to be killed."""
    marker = os.environ.get("FAKE_DOCKER_HOLD_WRITE", "")
    if not marker:
        return
    with open(marker, "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)


def locked_update(path, fn, prepare=None):
    """Runs fn(state) under the lock of the state file and returns what fn
    returns; the state is written back only when fn changed it. The lock is a
    file of its own ("<path>.lock", flock'd by the C++ fixture too), since a
    write replaces the state file."""
    lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = read_state(path)
        if prepare is not None:
            prepare(state)
        before = json.dumps(state)
        result = fn(state)
        after = json.dumps(state)
        if after != before:
            write_state(path, after.encode())
        return result
    finally:
        os.close(lock)


def state_path():
    p = os.environ.get("FAKE_DOCKER_STATE", "")
    if p:
        return p
    log = os.environ.get("FAKE_DOCKER_LOG", "")
    if log:
        return log + ".state"
    scen = os.environ.get("FAKE_DOCKER_SCENARIO", "")
    return scen + ".state" if scen else ""


def append_log(record):
    path = os.environ.get("FAKE_DOCKER_LOG", "")
    if not path:
        return
    line = (json.dumps(record) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line)
    finally:
        os.close(fd)


def rule_matches(rule, argv):
    if "args" in rule and list(rule["args"]) != argv:
        return False
    if "prefix" in rule and argv[:len(rule["prefix"])] != list(rule["prefix"]):
        return False
    if "regex" in rule and not re.search(rule["regex"], " ".join(argv)):
        return False
    return True


def pick(scenario, argv):
    """(rule or None, answer) for this call, advancing the rule's counter."""
    for idx, rule in enumerate(scenario.get("rules", [])):
        if not rule_matches(rule, argv):
            continue
        answers = rule.get("answers") or [{}]
        path = state_path()
        n = 0
        if path and len(answers) > 1:
            def bump(state):
                counts = state.setdefault("counts", {})
                k = str(idx)
                c = counts.get(k, 0)
                counts[k] = c + 1
                return c
            n = locked_update(path, bump)
        return rule, answers[min(n, len(answers) - 1)]
    return None, scenario.get("default", {})


def answer(ans, stdin_data):
    writes = ans.get("writes")
    if writes:
        for w in writes:
            fd = 2 if w.get("stream") == "err" else 1
            os.write(fd, w.get("text", "").encode())
    else:
        if ans.get("stdout"):
            os.write(1, ans["stdout"].encode())
        if ans.get("stderr"):
            os.write(2, ans["stderr"].encode())
    if ans.get("echo_stdin") and stdin_data:
        os.write(1, stdin_data)
    if ans.get("sleep"):
        time.sleep(float(ans["sleep"]))
    return int(ans.get("exit", 0))


def rewrite(value, mounts):
    for src, dst in sorted(mounts, key=lambda m: -len(m[1])):
        if not dst or dst == "/":
            continue
        value = re.sub(r"(?<![\w./-])" + re.escape(dst) + r"(?=/|$|[^\w.-])", lambda _m, s=src: s, value)
    return value


def image_entrypoint(scenario, image):
    eps = scenario.get("exec_entrypoints") or {}
    if image in eps:
        return eps[image]
    name = image.split("@", 1)[0]
    if ":" in name.rsplit("/", 1)[-1]:
        name = name[:name.rfind(":")]
    return eps.get(name)


def drop_options(cmd, drop):
    out = []
    i = 0
    while i < len(cmd):
        a = cmd[i]
        if a in drop:
            i += 1 + int(drop[a])
            continue
        if a.startswith("--") and "=" in a and a.split("=", 1)[0] in drop:
            i += 1
            continue
        out.append(a)
        i += 1
    return out


# Linux constants for the namespaces of "exec_bind_mounts" and the networks.
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MS_NOATIME, MS_NODIRATIME, MS_RELATIME = 1024, 2048, 4096
# Flags of a mount that a read-only remount inside a user namespace must keep.
MS_LOCKED = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def scratch_dir():
    path = state_path()
    return os.path.dirname(path) if path else "/tmp"


def volume_dir(name):
    return os.path.join(scratch_dir(), "volumes", name)


def bind_sources(run):
    """The -v mounts as (host source, container path, read-only), parents first."""
    out = []
    for src, dst in run.mounts:
        if not src.startswith("/"):
            src = volume_dir(src)
        if not os.path.exists(src):
            os.makedirs(src, exist_ok=True)
        out.append((src, os.path.normpath(dst), dst in run.read_only))
    out.sort(key=lambda m: m[1].count("/"))
    return out


def libc_calls():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    def check(ret, what):
        if ret != 0:
            e = ctypes.get_errno()
            raise OSError(e, "%s: %s" % (what, os.strerror(e)))

    return libc, check


def map_caller_to_root(uid, gid):
    for f, line in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
        with open("/proc/self/" + f, "w") as fh:
            fh.write(line)


def loopback_up():
    import fcntl as f
    import socket
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", f.ioctl(s, SIOCGIFFLAGS, req))[1]
        f.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
    finally:
        s.close()


def join_network(pid):
    """Enters the network namespace of process `pid` (and its user namespace
    when this process may not enter the network one directly)."""
    libc, check = libc_calls()
    net = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(net, CLONE_NEWNET) == 0:
            return
        user = os.open("/proc/%d/ns/user" % pid, os.O_RDONLY)
        try:
            check(libc.setns(user, CLONE_NEWUSER), "setns user")
        finally:
            os.close(user)
        check(libc.setns(net, CLONE_NEWNET), "setns net")
    finally:
        os.close(net)


def enter_network(net, extra_flags=0):
    """In a forked child (or in place of this process): the network the
    command sees, plus the further namespaces of `extra_flags`. `net` is None
    (this machine's), "none" or the pid of a container to join."""
    libc, check = libc_calls()
    if isinstance(net, int):
        join_network(net)
    flags = extra_flags | (CLONE_NEWNET if net == "none" else 0)
    if flags:
        uid, gid = os.getuid(), os.getgid()
        # Root without the right to make a mount namespace (a restricted
        # container) may still make a user namespace, as everyone else does.
        if uid != 0 or libc.unshare(flags) != 0:
            check(libc.unshare(CLONE_NEWUSER | flags), "unshare")
            map_caller_to_root(uid, gid)
    if net == "none":
        loopback_up()


def enter_container(root, mounts, cwd, net=None):
    """In a forked child: a private mount namespace whose root is `root`."""
    libc, check = libc_calls()

    def mount(src, dst, fstype, flags, data=None):
        enc = lambda v: None if v is None else os.fsencode(v)
        check(libc.mount(enc(src), enc(dst), enc(fstype), ctypes_ulong(flags), enc(data)), "mount " + dst)

    enter_network(net, CLONE_NEWNS)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("tmpfs", root, "tmpfs", 0, "mode=0755")
    taken = {dst.split("/")[1] for _, dst, _ in mounts}
    for name in sorted(os.listdir("/")):
        if name in taken:
            continue
        src, dst = "/" + name, os.path.join(root, name)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
            continue
        if os.path.isdir(src):
            os.mkdir(dst)
        else:
            open(dst, "a").close()
        try:
            mount(src, dst, None, MS_BIND | MS_REC)
        except OSError:
            pass  # something the namespace may not see; the tools do not need it
    for src, dst, ro in mounts:
        target = root + dst
        if os.path.isdir(src):
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "a").close()
        mount(src, target, None, MS_BIND | MS_REC)
        if ro:
            kept = os.statvfs(target).f_flag & MS_LOCKED
            mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | kept)
    os.chroot(root)
    os.chdir(cwd or "/")


def ctypes_ulong(v):
    import ctypes
    return ctypes.c_ulong(v)


# ---- containers ----

ZERO_TIME = "0001-01-01T00:00:00Z"


def now_rfc3339():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%09dZ" % int((t % 1) * 1e9)


def containers_path():
    return os.path.join(scratch_dir(), "containers.json")


def update_containers(fn):
    """fn(doc) under the lock of containers.json; doc holds "containers"
    (id -> record) and "volumes" (name -> labels)."""
    def prepare(doc):
        doc.setdefault("containers", {})
        doc.setdefault("volumes", {})
    return locked_update(containers_path(), fn, prepare)


def proc_stat(pid):
    """(state letter, start time in clock ticks) of a process, or (None, None)."""
    try:
        with open("/proc/%d/stat" % pid, "r") as f:
            s = f.read()
        rest = s[s.rindex(")") + 2:].split()
        return rest[0], rest[19]
    except (OSError, ValueError, IndexError):
        return None, None


def process_alive(rec):
    state, ticks = proc_stat(rec["pid"])
    return state is not None and state != "Z" and ticks == rec.get("ticks")


def refresh(rec):
    """Notes the end of a container whose process is gone."""
    if rec.get("pid") and rec.get("running") and not process_alive(rec):
        rec["running"] = False
        rec["finished_at"] = now_rfc3339()


def find(doc, ref):
    """The record of a container by full id, id prefix or name, or None."""
    cs = doc["containers"]
    if ref in cs:
        return cs[ref]
    for rec in cs.values():
        if rec.get("name") == ref or rec.get("name") == ref.lstrip("/"):
            return rec
    if len(ref) >= 3:
        hits = [rec for cid, rec in cs.items() if cid.startswith(ref)]
        if len(hits) == 1:
            return hits[0]
    return None


def network_target(doc, network):
    """What a run's network flag means here: None (this machine's), "none",
    or the pid of a running container whose network namespace it joins."""
    if network == "none":
        return "none"
    if network.startswith("container:"):
        rec = find(doc, network[len("container:"):])
        if rec is not None:
            refresh(rec)
            if rec.get("pid") and rec.get("running"):
                return rec["pid"]
    return None


def launch(rec, net):
    """Starts a remembered container's command in the background on the
    network `net` (network_target); sets its process, start time and state."""
    import subprocess  # only here: slow to import, and most calls never need it
    how = rec["launch"]
    out = open(rec["log"], "ab")
    kwargs = {}
    if how.get("bound"):
        root = os.path.join(scratch_dir(), "root-%d-%s" % (os.getpid(), os.urandom(4).hex()))
        os.mkdir(root, 0o755)
        mounts = [tuple(m) for m in how["mounts"]]
        kwargs["preexec_fn"] = lambda: enter_container(root, mounts, how.get("cwd"), net)
    else:
        kwargs["cwd"] = how.get("cwd")
        if net is not None:
            kwargs["preexec_fn"] = lambda: enter_network(net)
    p = subprocess.Popen(how["cmd"], env=how["env"], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                         start_new_session=True, **kwargs)
    out.close()
    rec["pid"] = p.pid
    rec["ticks"] = proc_stat(p.pid)[1]
    rec["running"] = True
    rec["started_at"] = now_rfc3339()
    rec["exit_code"] = 0


def start_detached(scenario, run, cmd, env, cwd, bound):
    """`docker run -d`: starts cmd in the background with its output in a log
    beside the fake's, remembers the container and prints its id."""
    import uuid
    cid = uuid.uuid4().hex + uuid.uuid4().hex
    log = os.environ.get("FAKE_DOCKER_LOG", "") or "/tmp/fake-docker"
    rec = {
        "id": cid, "name": run.name, "image": run.image, "cmd": list(run.cmd), "labels": run.labels,
        "network": run.network, "restart": run.restart, "created_at": now_rfc3339(), "started_at": ZERO_TIME,
        "env": ["%s=%s" % (n, v) for n, v in run.env if v is not None],
        "running": False, "pid": None, "log": log + ".detached-" + cid[:12] + ".log",
        "launch": {"cmd": cmd, "env": env, "cwd": cwd, "bound": bound,
                   "mounts": [list(m) for m in bind_sources(run)] if bound else []},
    }
    if scenario.get("track_containers") and run.name:
        def taken(doc):
            for r in doc["containers"].values():
                if r.get("name") == run.name:
                    return True
            return False
        if update_containers(taken):
            sys.stderr.write('docker: Error response from daemon: Conflict. The container name "/%s" is already in '
                             'use by another container.\n' % run.name)
            return 125
    try:
        launch(rec, update_containers(lambda doc: network_target(doc, run.network)))
    except (OSError, ValueError) as e:
        sys.stderr.write("fake docker: %s\n" % e)
        return 127

    def remember(doc):
        doc["containers"][cid] = rec
    update_containers(remember)
    sys.stdout.write(cid + "\n")
    return 0


def exec_bound(run, cmd, env, cwd, net):
    mounts = bind_sources(run)
    root = os.path.join(scratch_dir(), "root-%d-%s" % (os.getpid(), os.urandom(4).hex()))
    os.mkdir(root, 0o755)
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        # Nothing may escape the child into the parent's code.
        try:
            enter_container(root, mounts, cwd, net)
        except BaseException as e:
            os.write(2, ("fake docker: container: %s\n" % e).encode())
            os._exit(125)
        try:
            os.execvpe(cmd[0], cmd, env)
        except BaseException as e:
            os.write(2, ("fake docker: exec %s: %s\n" % (cmd[0], e)).encode())
        os._exit(127)
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    try:
        os.rmdir(root)
    except OSError:
        pass
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def share_volumes(run):
    """Adds the mounts of the containers named by --volumes-from to the run's
    own, at the same container paths and read-only where theirs are; an
    unknown container is refused as the daemon refuses it."""
    for ref in run.volumes_from:
        ref, _, mode = ref.partition(":")
        rec = update_containers(lambda doc, r=ref: find(doc, r))
        if rec is None:
            sys.stderr.write("docker: Error response from daemon: No such container: %s.\n" % ref)
            return False
        mounts = rec.get("launch", {}).get("mounts") or rec.get("mounts") or []
        for m in mounts:
            src, dst = m[0], m[1]
            run.mounts.append((src, dst))
            if (len(m) > 2 and m[2]) or mode == "ro":
                run.read_only.add(dst)
    return True


def exec_run(scenario, run):
    if not share_volumes(run):
        return 125
    cmd = list(run.cmd)
    if run.entrypoint is not None:
        cmd = ([run.entrypoint] if run.entrypoint else []) + cmd
    else:
        ep = image_entrypoint(scenario, run.image)
        if ep:
            cmd = [ep] + cmd
    cmd = drop_options(cmd, scenario.get("exec_drop_options") or {})
    if not cmd:
        sys.stderr.write("fake docker: image %s has no command to run here\n" % run.image)
        return 125
    bound = bool(scenario.get("exec_bind_mounts"))
    mounts = run.mounts if scenario.get("exec_rewrite_mounts", True) and not bound else []
    env = {}
    for n in list(EXEC_BASE_ENV) + list(scenario.get("exec_pass_env", [])):
        if n in os.environ:
            env[n] = os.environ[n]
    for n, v in run.env:
        if v is not None:
            env[n] = rewrite(v, mounts)
    cmd = [rewrite(a, mounts) for a in cmd]
    cwd = rewrite(run.workdir, mounts) if run.workdir else None
    if run.detach:
        if not bound and cwd and not os.path.isdir(cwd):
            sys.stderr.write("fake docker: working directory %s does not exist here\n" % cwd)
            return 126
        return start_detached(scenario, run, cmd, env, cwd, bound)
    net = None
    if run.network:
        net = update_containers(lambda doc: network_target(doc, run.network))
    if not run.interactive:
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.close(devnull)
    if bound:
        return exec_bound(run, cmd, env, cwd, net)
    if cwd and not os.path.isdir(cwd):
        sys.stderr.write("fake docker: working directory %s does not exist here\n" % cwd)
        return 126
    if cwd:
        os.chdir(cwd)
    try:
        enter_network(net)
    except OSError as e:
        sys.stderr.write("fake docker: network %s: %s\n" % (run.network, e))
        return 125
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        sys.stderr.write("fake docker: exec %s: %s\n" % (cmd[0], e.strerror))
        return 127


# ---- the daemon's answers about containers and volumes ----

def no_such_container(ref):
    return "Error response from daemon: No such container: %s\n" % ref


def signal_group(rec, sig):
    try:
        os.killpg(rec["pid"], sig)
    except OSError:
        pass


def wait_gone(rec, seconds):
    deadline = time.time() + seconds
    while process_alive(rec):
        if time.time() >= deadline:
            return False
        time.sleep(0.02)
    return True


def stop(rec, seconds):
    import signal
    refresh(rec)
    if not rec.get("running"):
        return
    if rec.get("pid"):
        signal_group(rec, signal.SIGTERM)
        if not wait_gone(rec, seconds):
            signal_group(rec, signal.SIGKILL)
            wait_gone(rec, 10)
        rec["exit_code"] = 0
    rec["running"] = False
    rec["finished_at"] = now_rfc3339()


def kill(rec):
    import signal
    if rec.get("pid") and process_alive(rec):
        signal_group(rec, signal.SIGKILL)
        wait_gone(rec, 10)
    rec["running"] = False


def start(doc, rec):
    refresh(rec)
    if rec.get("running"):
        return
    if "launch" not in rec:
        rec["running"] = True
        rec["started_at"] = now_rfc3339()
        return
    launch(rec, network_target(doc, rec.get("network", "")))


def status_word(rec):
    if rec.get("running"):
        return "running"
    return "exited" if rec.get("started_at", ZERO_TIME) != ZERO_TIME else "created"


def template_value(rec, field):
    values = {
        ".Id": rec["id"],
        ".Name": "/" + rec.get("name", ""),
        ".State.Running": bool(rec.get("running")),
        ".State.Status": status_word(rec),
        ".State.StartedAt": rec.get("started_at", ZERO_TIME),
        ".State.Pid": rec.get("pid") if rec.get("running") and rec.get("pid") else 0,
        ".State.ExitCode": rec.get("exit_code", 0),
        ".Config.Image": rec.get("image", ""),
        ".Config.Cmd": rec.get("cmd") or None,
        ".Config.Labels": rec.get("labels", {}),
        ".Config.Env": rec.get("env") or None,
        ".HostConfig.NetworkMode": rec.get("network") or "default",
        ".HostConfig.RestartPolicy.Name": rec.get("restart", "").split(":")[0] or "no",
    }
    if field not in values:
        raise KeyError(field)
    return values[field]


def go_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "<no value>"
    if isinstance(v, (list, dict)):
        return json.dumps(v, separators=(",", ":"))
    return str(v)


def render(template, rec):
    def action(m):
        expr = m.group(1).strip()
        idx = re.fullmatch(r'index\s+\.Config\.Labels\s+"([^"]*)"', expr)
        if idx:
            return rec.get("labels", {}).get(idx.group(1), "<no value>")
        js = re.fullmatch(r"json\s+(\.[\w.]+)", expr)
        if js:
            return json.dumps(template_value(rec, js.group(1)), separators=(",", ":"))
        return go_text(template_value(rec, expr))
    return re.sub(r"\{\{(.*?)\}\}", action, template)


def inspect_json(rec):
    return {
        "Id": rec["id"], "Name": "/" + rec.get("name", ""), "Created": rec.get("created_at", ZERO_TIME),
        "State": {"Status": status_word(rec), "Running": bool(rec.get("running")),
                  "Pid": template_value(rec, ".State.Pid"), "ExitCode": rec.get("exit_code", 0),
                  "StartedAt": rec.get("started_at", ZERO_TIME)},
        "Config": {"Image": rec.get("image", ""), "Cmd": rec.get("cmd") or None, "Labels": rec.get("labels", {})},
        "HostConfig": {"NetworkMode": template_value(rec, ".HostConfig.NetworkMode")},
    }


def split_options(args, value_flags):
    """(options as (flag, value or None), operands) of a sub-command."""
    opts, rest = [], []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            rest.extend(args[i + 1:])
            break
        if a.startswith("--") and "=" in a:
            opts.append(tuple(a.split("=", 1)))
        elif a in value_flags:
            opts.append((a, args[i + 1] if i + 1 < len(args) else ""))
            i += 1
        elif a.startswith("-") and not a.startswith("--") and len(a) > 2:
            # Bundled letters ("-aq"); one that takes a value takes the next argument.
            for letter in a[1:]:
                flag = "-" + letter
                if flag in value_flags:
                    opts.append((flag, args[i + 1] if i + 1 < len(args) else ""))
                    i += 1
                else:
                    opts.append((flag, None))
        elif a.startswith("-") and a != "-":
            opts.append((a, None))
        else:
            rest.append(a)
        i += 1
    return opts, rest


def label_filter_matches(labels, spec):
    k, eq, v = spec.partition("=")
    return k in labels and (not eq or labels[k] == v)


def cmd_ps(args):
    opts, _ = split_options(args, {"--filter", "-f", "--format", "-n", "--last"})
    show_all = any(f in ("-a", "--all") for f, _ in opts)
    trunc = not any(f == "--no-trunc" for f, _ in opts)
    filters = [v for f, v in opts if f in ("--filter", "-f")]

    def listing(doc):
        out = []
        for cid, rec in doc["containers"].items():
            refresh(rec)
            if not show_all and not rec.get("running"):
                continue
            ok = True
            for flt in filters:
                key, _, val = flt.partition("=")
                if key == "label":
                    ok = ok and label_filter_matches(rec.get("labels", {}), val)
                elif key == "name":
                    ok = ok and re.search(val, rec.get("name", "")) is not None
                elif key == "id":
                    ok = ok and cid.startswith(val)
                elif key == "status":
                    ok = ok and status_word(rec) == val
            if ok:
                out.append(cid[:12] if trunc else cid)
        return out
    for cid in update_containers(listing):
        sys.stdout.write(cid + "\n")
    return 0


def cmd_inspect(args):
    opts, refs = split_options(args, {"--type", "--format", "-f"})
    template = None
    for f, v in opts:
        if f in ("--format", "-f"):
            template = v
        if f == "--type" and v not in ("container",):
            return None  # images, networks: not the containers' business

    def answer_all(doc):
        lines, found, code = [], [], 0
        for ref in refs:
            rec = find(doc, ref)
            if rec is None:
                sys.stderr.write("Error: No such container: %s\n" % ref)
                code = 1
                continue
            refresh(rec)
            found.append(rec)
        return found, code
    found, code = update_containers(answer_all)
    if template is None:
        if found:
            sys.stdout.write(json.dumps([inspect_json(r) for r in found], indent=4) + "\n")
        elif not refs:
            sys.stderr.write('"docker inspect" requires at least 1 argument.\n')
            return 1
        return code
    for rec in found:
        try:
            sys.stdout.write(render(template, rec) + "\n")
        except KeyError as e:
            sys.stderr.write("fake docker: the template field %s is not known here\n" % e.args[0])
            return 64
    return code


def each_container(refs, action):
    """Runs action(rec) for each named container under the lock; prints the
    names done, complains about the unknown ones."""
    def run_all(doc):
        code = 0
        for ref in refs:
            rec = find(doc, ref)
            if rec is None:
                sys.stderr.write(no_such_container(ref))
                code = 1
                continue
            msg = action(doc, rec)
            if msg:
                sys.stderr.write(msg)
                code = 1
                continue
            sys.stdout.write(ref + "\n")
        return code
    return update_containers(run_all)


def cmd_lifecycle(verb, args):
    opts, refs = split_options(args, {"-t", "--time", "--signal", "-s"})
    seconds = 10.0
    for f, v in opts:
        if f in ("-t", "--time"):
            seconds = float(v)
    if verb == "start":
        return each_container(refs, start)
    if verb == "stop":
        return each_container(refs, lambda doc, rec: stop(rec, seconds))
    if verb == "restart":
        def restart(doc, rec):
            stop(rec, seconds)
            start(doc, rec)
        return each_container(refs, restart)
    if verb == "kill":
        return each_container(refs, lambda doc, rec: kill(rec))
    # rm
    force = any(f in ("-f", "--force") for f, _ in opts)

    def remove(doc, rec):
        refresh(rec)
        if rec.get("running") and not force:
            return ("Error response from daemon: You cannot remove a running container %s. Stop the container "
                    "before attempting removal or force remove\n" % rec["id"])
        kill(rec)
        del doc["containers"][rec["id"]]
        return None
    if force:
        # The client of docker 20.10 and later ignores a missing container
        # when forced.
        refs = [r for r in refs if update_containers(lambda doc, r=r: find(doc, r) is not None)]
    return each_container(refs, remove)


def cmd_logs(args):
    opts, refs = split_options(args, {"--tail", "-n", "--since", "--until"})
    tail = None
    for f, v in opts:
        if f in ("--tail", "-n") and v != "all":
            tail = int(v)
    if len(refs) != 1:
        sys.stderr.write('"docker logs" requires exactly 1 argument.\n')
        return 1
    rec = update_containers(lambda doc: find(doc, refs[0]))
    if rec is None:
        sys.stderr.write(no_such_container(refs[0]))
        return 1
    try:
        with open(rec["log"], "rb") as f:
            data = f.read()
    except OSError:
        data = b""
    if tail is not None:
        lines = data.splitlines(keepends=True)
        data = b"".join(lines[-tail:]) if tail > 0 else b""
    os.write(1, data)
    return 0


def cmd_volume(args):
    if not args:
        return None
    verb, rest = args[0], args[1:]
    opts, names = split_options(rest, {"--label", "-l", "--filter", "-f", "--format", "--driver", "-d", "--opt",
                                       "-o"} if verb != "rm" else set())
    if verb == "create":
        name = names[0] if names else os.urandom(32).hex()
        labels = dict(v.partition("=")[::2] for f, v in opts if f in ("--label", "-l"))
        os.makedirs(volume_dir(name), exist_ok=True)

        def remember(doc):
            doc["volumes"].setdefault(name, labels)
        update_containers(remember)
        sys.stdout.write(name + "\n")
        return 0
    if verb == "rm":
        import shutil
        force = any(f in ("-f", "--force") for f, _ in opts)
        code = 0
        for name in names:
            if not os.path.isdir(volume_dir(name)):
                if not force:
                    sys.stderr.write("Error: No such volume: %s\n" % name)
                    code = 1
                continue
            users = update_containers(lambda doc, n=name: [r["id"] for r in doc["containers"].values()
                                                           if any(m[0] == volume_dir(n)
                                                                  for m in r.get("launch", {}).get("mounts", []))])
            if users:
                sys.stderr.write("Error response from daemon: remove %s: volume is in use - [%s]\n" %
                                 (name, ", ".join(users)))
                code = 1
                continue
            shutil.rmtree(volume_dir(name), ignore_errors=True)

            def forget(doc, n=name):
                doc["volumes"].pop(n, None)
            update_containers(forget)
            sys.stdout.write(name + "\n")
        return code
    if verb == "ls":
        base = os.path.join(scratch_dir(), "volumes")
        found = sorted(os.listdir(base)) if os.path.isdir(base) else []
        known = update_containers(lambda doc: dict(doc["volumes"]))
        filters = [v for f, v in opts if f in ("--filter", "-f")]
        for name in found:
            labels = known.get(name, {})
            if all(label_filter_matches(labels, v.partition("=")[2]) for v in filters if v.startswith("label=")):
                sys.stdout.write(name + "\n")
        return 0
    if verb == "inspect":
        code = 0
        for name in names:
            if not os.path.isdir(volume_dir(name)):
                sys.stderr.write("Error: No such volume: %s\n" % name)
                code = 1
                continue
            sys.stdout.write(json.dumps([{"Name": name, "Mountpoint": volume_dir(name)}]) + "\n")
        return code
    return None


def containers_command(argv, sub):
    """The answer of a container or volume command from what this fake runs,
    or None for a call that is no such command."""
    if sub >= len(argv):
        return None
    verb, rest = argv[sub], argv[sub + 1:]
    if verb == "container" and rest:
        verb, rest = rest[0], rest[1:]
        if verb == "ls":
            verb = "ps"
    if verb == "ps":
        return cmd_ps(rest)
    if verb == "inspect":
        return cmd_inspect(rest)
    if verb in ("start", "stop", "restart", "rm", "kill"):
        return cmd_lifecycle(verb, rest)
    if verb == "logs":
        return cmd_logs(rest)
    if verb == "volume":
        return cmd_volume(rest)
    return None


def main():
    try:
        return answer_call()
    except StateError as e:
        sys.stderr.write("fake docker: %s\n" % e)
        return 1


def answer_call():
    argv = sys.argv[1:]
    scenario = load_scenario()
    sub = subcommand(argv)
    run = None
    if sub < len(argv):
        if argv[sub] in ("run", "create"):
            run = parse_run(argv[sub + 1:])
        elif argv[sub] == "container" and sub + 1 < len(argv) and argv[sub + 1] in ("run", "create"):
            run = parse_run(argv[sub + 2:])

    rule, ans = pick(scenario, argv)
    do_exec = run is not None and ((rule is not None and rule.get("exec")) or
                                   (rule is None and scenario.get("exec_run")))

    stdin_data = None
    if not do_exec and read_stdin_now(argv, sub, run):
        stdin_data = sys.stdin.buffer.read()

    env_pairs = run.env if run is not None else scan_env_flags(argv)
    record = {
        "args": [text(a) for a in argv],
        "env": {n: text(v) for n, v in env_pairs if v is not None},
        "captured": {n: text(os.environ[n]) for n in scenario.get("capture_env", []) if n in os.environ},
        "stdin": None if stdin_data is None else text(stdin_data),
    }
    append_log(record)

    if do_exec:
        return exec_run(scenario, run)
    if rule is None and run is None and scenario.get("track_containers"):
        code = containers_command(argv, sub)
        if code is not None:
            return code
    return answer(ans, stdin_data)


# ---- the call server ----
#
# Starting this interpreter costs far more than answering a call, and tests
# make thousands of calls. The fixture's `docker` is a small client program
# that hands its arguments, environment, working directory, umask and
# standard streams to one long-lived server per fixture and user; the server
# forks a child that answers the call exactly as a fresh process would (its
# own streams, environment and directory; an executed command replaces it)
# and sends back how the child ended. A client that dies takes the child's
# process group with it; a signal the client catches is passed on.
#
# Request: the client's standard streams as SCM_RIGHTS, then the bytes
# "FDK1", a 4-byte big-endian length and that many bytes of NUL-ended fields:
# the working directory, the umask in octal, the argument count, the
# arguments, the variable count, the variables ("NAME=VALUE"). Later the
# client may send "K" and a signal number byte. Answer: "E" and the exit code,
# or "S" and the signal number, as one 2-byte message.


def serve_child(conn_fds, streams, fields):
    """In the forked child: become the client's call, then exit as it ends."""
    import signal
    for sig in (signal.SIGCHLD, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    signal.set_wakeup_fd(-1)
    os.setpgid(0, 0)
    for i, fd in enumerate(streams):
        os.dup2(fd, i)
    for fd in set(streams) | conn_fds:
        if fd > 2:
            os.close(fd)
    cwd, umask, argc = fields[0], int(fields[1], 8), int(fields[2])
    args = fields[3:3 + argc]
    envc = int(fields[3 + argc])
    env = fields[4 + argc:4 + argc + envc]
    os.umask(umask)
    os.environ.clear()
    for kv in env:
        name, _, value = kv.partition("=")
        os.environ[name] = value
    try:
        os.chdir(cwd)
    except OSError:
        pass  # a directory gone since: the call runs where it can
    sys.argv = [sys.argv[0]] + args
    code = 1
    try:
        code = main()
    except SystemExit as e:
        code = e.code
    except BaseException:
        import traceback
        traceback.print_exc()
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except OSError:
        pass
    if code is None:
        code = 0
    elif not isinstance(code, int):
        sys.stderr.write("%s\n" % code)
        code = 1
    os._exit(code & 0xFF)


def serve(sock_path):
    """Answers calls on sock_path until the fixture's directory is gone, or
    nothing called for a while (a test binary that died leaves no server)."""
    import selectors
    import signal
    import socket
    import struct
    idle_limit = 300.0
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    tmp = "%s.%d" % (sock_path, os.getpid())
    listener.bind(tmp)
    os.chmod(tmp, 0o600)
    listener.listen(64)
    os.rename(tmp, sock_path)  # clients see a socket that already listens
    inode = os.stat(sock_path).st_ino
    listener.setblocking(False)
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, "accept")
    sel.register(wake_r, selectors.EVENT_READ, "wake")
    calls = {}  # child pid -> connection
    by_conn = {}  # connection fd -> child pid
    me = os.getuid()
    last = time.monotonic()

    def finish(pid, status):
        conn = calls.pop(pid, None)
        if conn is None or isinstance(conn, _Gone):
            return
        by_conn.pop(conn.fileno(), None)
        sel.unregister(conn)
        if os.WIFSIGNALED(status):
            msg = b"S" + bytes([os.WTERMSIG(status)])
        else:
            msg = b"E" + bytes([os.waitstatus_to_exitcode(status) & 0xFF])
        try:
            conn.sendall(msg)
        except OSError:
            pass
        conn.close()

    def read_call(conn):
        """The client's streams and fields; raises OSError on anything else."""
        head, fds, _, _ = socket.recv_fds(conn, 8, 3)
        try:
            while len(head) < 8:
                more = conn.recv(8 - len(head))
                if not more:
                    raise OSError("short request")
                head += more
            if head[:4] != b"FDK1" or len(fds) != 3:
                raise OSError("not a call")
            size = struct.unpack(">I", head[4:8])[0]
            body = b""
            while len(body) < size:
                more = conn.recv(size - len(body))
                if not more:
                    raise OSError("short request")
                body += more
        except OSError:
            for fd in fds:
                os.close(fd)
            raise
        return fds, [os.fsdecode(f) for f in body.split(b"\0")[:-1]]

    def accept():
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        if struct.unpack("3i", creds)[1] != me:
            conn.close()  # another user's call runs as that user: its client answers it itself
            return
        conn.settimeout(10.0)  # a client sends its whole call at once
        try:
            fds, fields = read_call(conn)
        except OSError:
            conn.close()
            return
        conn.settimeout(None)
        keep = {listener.fileno(), wake_r, wake_w, conn.fileno()} | {c.fileno() for c in calls.values()}
        keep.discard(-1)
        pid = os.fork()
        if pid == 0:
            try:
                serve_child(keep, fds, fields)
            finally:
                os._exit(125)
        try:
            os.setpgid(pid, pid)  # also done by the child: whichever comes first
        except OSError:
            pass
        for fd in fds:
            os.close(fd)
        calls[pid] = conn
        by_conn[conn.fileno()] = pid
        sel.register(conn, selectors.EVENT_READ, "conn")

    def from_client(conn):
        pid = by_conn.get(conn.fileno())
        try:
            data = conn.recv(2)
        except OSError:
            data = b""
        if pid is None:
            return
        if len(data) == 2 and data[:1] == b"K":
            try:
                os.killpg(pid, data[1])
            except OSError:
                pass
            return
        # The client is gone: so is its call.
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        sel.unregister(conn)
        by_conn.pop(conn.fileno(), None)
        calls[pid] = _Gone()
        conn.close()

    while True:
        for key, _ in sel.select(timeout=1.0):
            if key.data == "accept":
                accept()
                last = time.monotonic()
            elif key.data == "wake":
                try:
                    while os.read(wake_r, 512):
                        pass
                except BlockingIOError:
                    pass
            else:
                from_client(key.fileobj)
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            finish(pid, status)
        if calls:
            last = time.monotonic()
        try:
            gone = os.stat(sock_path).st_ino != inode
        except OSError:
            gone = True
        if gone or time.monotonic() - last > idle_limit:
            return 0


class _Gone:
    """The connection of a call whose client died: nothing to tell."""

    def fileno(self):
        return -1

    def sendall(self, _):
        pass

    def close(self):
        pass


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        sys.exit(serve(sys.argv[2]))
    sys.exit(main())
