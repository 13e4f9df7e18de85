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


def locked_update(path, fn):
    """Runs fn(state) -> state under an exclusive lock of the state file."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            raw += chunk
        state = json.loads(raw) if raw.strip() else {}
        result = fn(state)
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, json.dumps(state).encode())
        return result
    finally:
        os.close(fd)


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


# Linux constants for the namespace of "exec_bind_mounts".
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MS_NOATIME, MS_NODIRATIME, MS_RELATIME = 1024, 2048, 4096
# Flags of a mount that a read-only remount inside a user namespace must keep.
MS_LOCKED = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME


def scratch_dir():
    path = state_path()
    return os.path.dirname(path) if path else "/tmp"


def bind_sources(run):
    """The -v mounts as (host source, container path, read-only), parents first."""
    out = []
    for src, dst in run.mounts:
        if not src.startswith("/"):
            src = os.path.join(scratch_dir(), "volumes", src)
        if not os.path.exists(src):
            os.makedirs(src, exist_ok=True)
        out.append((src, os.path.normpath(dst), dst in run.read_only))
    out.sort(key=lambda m: m[1].count("/"))
    return out


def enter_container(root, mounts, cwd):
    """In a forked child: a private mount namespace whose root is `root`."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    def check(ret, what):
        if ret != 0:
            e = ctypes.get_errno()
            raise OSError(e, "%s: %s" % (what, os.strerror(e)))

    def mount(src, dst, fstype, flags, data=None):
        enc = lambda v: None if v is None else os.fsencode(v)
        check(libc.mount(enc(src), enc(dst), enc(fstype), ctypes.c_ulong(flags), enc(data)), "mount " + dst)

    uid, gid = os.getuid(), os.getgid()
    # Root without the right to make a mount namespace (a restricted
    # container) may still make a user namespace, as everyone else does.
    if uid != 0 or libc.unshare(CLONE_NEWNS) != 0:
        check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
        for f, line in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
            with open("/proc/self/" + f, "w") as fh:
                fh.write(line)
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


def start_detached(run, cmd, env, **how):
    """`docker run -d`: starts cmd in the background with its output in a log
    beside the fake's, remembers the container and prints its id."""
    import subprocess  # only here: slow to import, and most calls never need it
    import uuid
    cid = uuid.uuid4().hex + uuid.uuid4().hex
    log = os.environ.get("FAKE_DOCKER_LOG", "") or "/tmp/fake-docker"
    out = open(log + ".detached-" + cid[:12] + ".log", "wb")
    try:
        p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True, **how)
    except (OSError, subprocess.SubprocessError) as e:
        sys.stderr.write("fake docker: %s\n" % e)
        return 127
    path = state_path()
    if path:
        def remember(state):
            state.setdefault("containers", {})[cid] = {"name": run.name, "pid": p.pid}
        locked_update(path, remember)
    sys.stdout.write(cid + "\n")
    return 0


def exec_bound(run, cmd, env, cwd):
    mounts = bind_sources(run)
    root = os.path.join(scratch_dir(), "root-%d-%s" % (os.getpid(), os.urandom(4).hex()))
    os.mkdir(root, 0o755)
    if run.detach:
        return start_detached(run, cmd, env, preexec_fn=lambda: enter_container(root, mounts, cwd))
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        # Nothing may escape the child into the parent's code.
        try:
            enter_container(root, mounts, cwd)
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


def exec_run(scenario, run):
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
    if not run.interactive:
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.close(devnull)
    if bound:
        return exec_bound(run, cmd, env, cwd)
    if cwd and not os.path.isdir(cwd):
        sys.stderr.write("fake docker: working directory %s does not exist here\n" % cwd)
        return 126
    if run.detach:
        return start_detached(run, cmd, env, cwd=cwd)
    if cwd:
        os.chdir(cwd)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        sys.stderr.write("fake docker: exec %s: %s\n" % (cmd[0], e.strerror))
        return 127


def main():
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
    return answer(ans, stdin_data)


if __name__ == "__main__":
    sys.exit(main())
