#!/usr/bin/env bash
# A one-node Kubernetes cluster for the tests, on loopback, in a directory of
# its own:
#
#   cluster.sh start [--dir DIR] [--watch-pid PID]
#       starts a cluster and prints its directory; DIR/cluster.env tells the
#       API URL, CA file, admin token file and the rest. With --watch-pid the
#       cluster stops itself once that process is gone.
#   cluster.sh stop DIR      stops everything it started and removes DIR
#   cluster.sh import DIR ARCHIVE...
#       imports image archives (OCI layout or docker save) into the node
#   cluster.sh images        builds the busybox and pause image archives
#                            (cached) and prints their paths
#
# The cluster: its own CA and certificates, service-account keys, an admin
# bearer token, etcd, kube-apiserver (RBAC on), kube-controller-manager,
# kube-scheduler, a containerd of its own (socket, root and state inside DIR;
# Docker's is never touched) and a kubelet. Pods get an isolated bridge in
# 198.51.100.0/24 with no uplink. Every process runs in a cgroup of the
# cluster's, so stop finds and ends them all, the pods' processes included.
#
# Needs root (the kubelet and containerd do). Several clusters can run at
# once (other worktrees, test binaries run by hand): each takes one of four
# slots of the pod range, waiting for one to free when all are taken.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/cluster.sh"
cache="${TAVRIN_KUBE_CACHE:-/var/cache/tavrin-test/kube}"
slots_dir=/run/tavrin-kubecluster
nslots=4
node=localhost # resolves to 127.0.0.1: the apiserver reaches the kubelet over loopback
busybox_image=tavrin.test/busybox:1
pause_image=tavrin.test/pause:1
service_range=203.0.113.0/24 # addresses only handed out: no proxy routes them
start_limit="${TAVRIN_KUBE_START_LIMIT:-180}"

die() {
  echo "kubecluster: $*" >&2
  exit 1
}
log() { echo "kubecluster: $*" >&2; }

need_root() { [ "$(id -u)" -eq 0 ] || die "the cluster needs root (the kubelet and containerd do)"; }

need_tools() {
  local missing=() t
  for t in etcd containerd containerd-shim-runc-v2 runc ctr openssl curl python3 gcc ip iptables setsid flock; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ -x /usr/lib/cni/bridge ] && [ -x /usr/lib/cni/host-local ] && [ -x /usr/lib/cni/loopback ] ||
    missing+=("CNI plugins in /usr/lib/cni")
  [ -x /bin/busybox ] || missing+=("/bin/busybox")
  [ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]} (scripts/deps.sh installs them)"
}

# ---------------------------------------------------------------- images

# Builds the image archives when the cache has none made from the same
# inputs; prints "busybox ARCHIVE" and "pause ARCHIVE".
images() {
  need_tools
  local key dir
  key="$( {
    sha256sum /bin/busybox "$here/pause.c" "$here/ociarchive.py"
    gcc --version | head -n1
    echo "$busybox_image $pause_image"
  } | sha256sum | cut -c1-16)"
  dir="$cache/images/$key"
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p "$cache/images"
    local tmp
    tmp="$(mktemp -d "$cache/images/.tmp-XXXXXX")"
    (
      set -e
      mkdir -p "$tmp/busybox/bin" "$tmp/busybox/etc" "$tmp/busybox/root" "$tmp/pause"
      install -d -m 1777 "$tmp/busybox/tmp"
      cp /bin/busybox "$tmp/busybox/bin/busybox"
      for a in $(/bin/busybox --list); do
        [ "$a" = busybox ] || ln -s busybox "$tmp/busybox/bin/$a"
      done
      printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$tmp/busybox/etc/passwd"
      printf 'root:x:0:\nnogroup:x:65534:\n' >"$tmp/busybox/etc/group"
      python3 "$here/ociarchive.py" "$tmp/busybox" "$busybox_image" "$tmp/busybox.tar" --cmd sh
      gcc -static -O2 -o "$tmp/pause/pause" "$here/pause.c"
      python3 "$here/ociarchive.py" "$tmp/pause" "$pause_image" "$tmp/pause.tar" --entrypoint /pause
      rm -rf "$tmp/busybox" "$tmp/pause"
      touch "$tmp/.complete"
    ) || {
      rm -rf "$tmp"
      die "building the image archives failed"
    }
    # Whole or not at all; another run may have made them meanwhile.
    mv -T "$tmp" "$dir" 2>/dev/null || rm -rf "$tmp"
  fi
  echo "busybox $dir/busybox.tar"
  echo "pause $dir/pause.tar"
}

# ---------------------------------------------------------------- helpers

env_of() { sed -n "s/^$2=//p" "$1/cluster.env"; }

free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# The cgroup hierarchies: "v2 PATH" for the unified one, else "v1 PATH" for
# each v1 hierarchy.
cgroup_roots() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo "v2 /sys/fs/cgroup"
    return
  fi
  local d
  for d in /sys/fs/cgroup/*/; do
    d="${d%/}"
    [ "$(basename "$d")" = unified ] && continue
    [ -f "$d/cgroup.procs" ] && echo "v1 $d"
  done
}

make_cgroups() {
  local name="$1" kind root
  while read -r kind root; do
    mkdir -p "$root/$name/daemons"
    if [ "$kind" = v2 ]; then
      local c
      for c in cpu cpuset memory pids io hugetlb; do
        grep -qw "$c" "$root/cgroup.subtree_control" 2>/dev/null &&
          echo "+$c" >"$root/$name/cgroup.subtree_control" 2>/dev/null || true
      done
    elif [ -f "$root/cpuset.cpus" ]; then
      # A new v1 cpuset takes no process until it has cpus and mems.
      cat "$root/cpuset.cpus" >"$root/$name/cpuset.cpus"
      cat "$root/cpuset.mems" >"$root/$name/cpuset.mems"
      cat "$root/cpuset.cpus" >"$root/$name/daemons/cpuset.cpus"
      cat "$root/cpuset.mems" >"$root/$name/daemons/cpuset.mems"
    fi
  done < <(cgroup_roots)
}

# Every process in the cluster's cgroups.
cgroup_pids() {
  local name="$1" kind root
  while read -r kind root; do
    [ -d "$root/$name" ] && find "$root/$name" -name cgroup.procs -exec cat {} + 2>/dev/null
  done < <(cgroup_roots) | sort -un
}

remove_cgroups() {
  local name="$1" kind root
  while read -r kind root; do
    [ -d "$root/$name" ] && find "$root/$name" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$root/$name" ] && return 1
  done < <(cgroup_roots)
  return 0
}

# Starts a daemon of the cluster in the background, in its cgroup, with its
# output in DIR/logs/NAME.log and its process id in DIR/pids/NAME.pid.
launch() {
  local dir="$1" name="$2" cg
  shift 2
  cg="$(cat "$dir/cgroup")"
  local files=() kind root
  while read -r kind root; do files+=("$root/$cg/daemons/cgroup.procs"); done < <(cgroup_roots)
  CGROUP_FILES="${files[*]}" setsid sh -c 'for f in $CGROUP_FILES; do echo $$ >"$f"; done; exec "$@"' "$name" "$@" \
    </dev/null >>"$dir/logs/$name.log" 2>&1 &
  echo $! >"$dir/pids/$name.pid"
}

alive() { [ -f "$1/pids/$2.pid" ] && kill -0 "$(cat "$1/pids/$2.pid")" 2>/dev/null; }

# wait_for DIR WHAT SECONDS COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local dir="$1" what="$2" limit="$3" deadline
  shift 3
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || die "$what not ready after ${limit}s; logs in $dir/logs"
    sleep 0.2
  done
}

api() {
  local dir="$1" method="$2" path="$3"
  shift 3
  curl -sS --fail-with-body --max-time 10 --noproxy '*' --cacert "$dir/pki/ca.crt" -H "@$dir/pki/admin.header" \
    -H 'Accept: application/json' -X "$method" "$(env_of "$dir" TAVRIN_KUBE_SERVER)$path" "$@"
}

node_ready() {
  api "$1" GET "/api/v1/nodes/$node" | python3 -c '
import json, sys
conds = json.load(sys.stdin).get("status", {}).get("conditions", [])
sys.exit(0 if any(c.get("type") == "Ready" and c.get("status") == "True" for c in conds) else 1)'
}

# ---------------------------------------------------------------- PKI

# cert DIR NAME SUBJECT [SAN]: a key and a certificate signed by the CA.
cert() {
  local pki="$1/pki" name="$2" subj="$3" san="${4:-}" ext
  openssl genrsa -out "$pki/$name.key" 2048 2>/dev/null
  openssl req -new -key "$pki/$name.key" -subj "$subj" -out "$pki/$name.csr" 2>/dev/null
  ext="$pki/$name.ext"
  {
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    if [ -n "$san" ]; then
      echo "extendedKeyUsage=serverAuth,clientAuth"
      echo "subjectAltName=$san"
    else
      echo "extendedKeyUsage=clientAuth"
    fi
  } >"$ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$ext" -out "$pki/$name.crt" 2>/dev/null
  rm -f "$pki/$name.csr" "$ext"
}

make_pki() {
  local dir="$1" pki="$1/pki" token
  mkdir -m 0700 "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 30 \
    -subj "/CN=tavrin-test-kubernetes-ca" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign,digitalSignature" 2>/dev/null
  cert "$dir" apiserver "/CN=kube-apiserver" \
    "DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local,IP:127.0.0.1,IP:${service_range%.*}.1"
  cert "$dir" apiserver-kubelet-client "/CN=kube-apiserver-kubelet-client"
  cert "$dir" kubelet "/CN=$node" "DNS:$node,IP:127.0.0.1"
  cert "$dir" kubelet-client "/O=system:nodes/CN=system:node:$node"
  cert "$dir" controller-manager "/CN=system:kube-controller-manager"
  cert "$dir" scheduler "/CN=system:kube-scheduler"
  openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
  openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
  token="$(openssl rand -hex 32)"
  (
    umask 077
    printf '%s' "$token" >"$pki/admin.token"
    printf 'Authorization: Bearer %s\n' "$token" >"$pki/admin.header"
    printf '%s,tavrin-test-admin,tavrin-test-admin,system:masters\n' "$token" >"$pki/tokens.csv"
  )
}

kubeconfig() {
  local dir="$1" name="$2" server="$3" out="$1/$2.kubeconfig"
  cat >"$out" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: tavrin-test
  cluster: {server: "$server", certificate-authority: "$dir/pki/ca.crt"}
users:
- name: $name
  user: {client-certificate: "$dir/pki/$name.crt", client-key: "$dir/pki/$name.key"}
contexts:
- name: tavrin-test
  context: {cluster: tavrin-test, user: $name}
current-context: tavrin-test
EOF
  chmod 0600 "$out"
}

# ---------------------------------------------------------------- slots

slot_free() {
  local owner
  [ -f "$slots_dir/slot-$1" ] || return 0
  owner="$(cat "$slots_dir/slot-$1")"
  # Taken while its cluster directory is there with its containerd alive.
  ! { [ -f "$owner/tavrin-kubecluster" ] && alive "$owner" containerd; }
}

slot_subnet() { echo "198.51.100.$(($1 * 64))/26"; }

# What a cluster of this slot may have left behind when it died: the pods'
# network namespaces (found by their address in the slot's range) and the
# bridge.
clean_slot_network() {
  local slot="$1" base=$(($1 * 64)) ns addr last
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in cni-*) ;; *) continue ;; esac
    addr="$(ip -n "$ns" -4 -o addr show 2>/dev/null | awk '$4 ~ /^198\.51\.100\./ {print $4; exit}')"
    [ -n "$addr" ] || continue
    last="${addr%/*}"
    last="${last##*.}"
    if [ "$last" -ge "$base" ] && [ "$last" -lt $((base + 64)) ]; then
      ip netns delete "$ns" 2>/dev/null || true
    fi
  done
  ip link show "tavkube$slot" >/dev/null 2>&1 && ip link delete "tavkube$slot" 2>/dev/null || true
  while iptables -D FORWARD $(forward_rule "$slot") 2>/dev/null; do :; done
  rm -f /var/lib/cni/results/"tavkube$slot"-* 2>/dev/null || true
}

# With bridge netfilter on (Docker turns it on), frames between two pods on
# the bridge pass the host's FORWARD chain, whose policy Docker sets to DROP.
# This rule lets through what stays on the slot's bridge, nothing else.
forward_rule() { echo "-i tavkube$1 -o tavkube$1 -m comment --comment tavrin-kubecluster -j ACCEPT"; }

take_slot() {
  local dir="$1" deadline=$((SECONDS + 600)) n
  mkdir -p -m 0700 "$slots_dir"
  while :; do
    {
      flock 8
      for ((n = 0; n < nslots; n++)); do
        if slot_free "$n"; then
          clean_slot_network "$n"
          iptables -I FORWARD $(forward_rule "$n") ||
            die "could not let pod traffic through the FORWARD chain (iptables)"
          echo "$dir" >"$slots_dir/slot-$n"
          echo "$n"
          return 0
        fi
      done
    } 8>"$slots_dir/lock"
    [ $SECONDS -lt $deadline ] || die "all $nslots cluster slots stayed taken for 10 minutes: $(cat "$slots_dir"/slot-* | tr '\n' ' ')"
    sleep 2
  done
}

# ---------------------------------------------------------------- start

write_configs() {
  local dir="$1" slot="$2" cg="$3" p_kubelet="$4" p_healthz="$5"
  local subnet gw
  subnet="$(slot_subnet "$slot")"
  gw="198.51.100.$((slot * 64 + 1))"
  mkdir -p "$dir/cni/net.d" "$dir/cni/ipam" "$dir/containerd"
  cat >"$dir/cni/net.d/10-tavkube.conflist" <<EOF
{
  "cniVersion": "0.4.0",
  "name": "tavkube$slot",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "tavkube$slot",
      "isGateway": true,
      "ipMasq": false,
      "hairpinMode": true,
      "ipam": {
        "type": "host-local",
        "dataDir": "$dir/cni/ipam",
        "ranges": [[{"subnet": "$subnet", "gateway": "$gw"}]]
      }
    }
  ]
}
EOF
  # restrict_oom_score_adj: the sandbox may not raise OOM scores, and
  # without it every pod sandbox fails to start.
  cat >"$dir/containerd/config.toml" <<EOF
version = 2
root = "$dir/containerd/root"
state = "$dir/containerd/state"
disabled_plugins = ["io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper"]

[grpc]
  address = "$dir/containerd/containerd.sock"

[ttrpc]
  address = "$dir/containerd/containerd.sock.ttrpc"

[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/containerd/opt"

[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "$pause_image"
  restrict_oom_score_adj = true
  disable_apparmor = true
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "overlayfs"
    default_runtime_name = "runc"
    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
        SystemdCgroup = false
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "/usr/lib/cni"
    conf_dir = "$dir/cni/net.d"
    max_conf_num = 1
EOF
  # Image garbage collection off: the images come from archives, and a
  # collected one could not be pulled again. Eviction thresholds low: a
  # busy test machine's disk must not taint the node. Pod logs in the
  # cluster's own directory: a kubelet removes every pod log directory it
  # does not know, those of the other clusters on the machine included.
  cat >"$dir/kubelet.yaml" <<EOF
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
address: 127.0.0.1
port: $p_kubelet
readOnlyPort: 0
healthzBindAddress: 127.0.0.1
healthzPort: $p_healthz
authentication:
  anonymous: {enabled: false}
  webhook: {enabled: true}
  x509: {clientCAFile: "$dir/pki/ca.crt"}
authorization: {mode: Webhook}
tlsCertFile: "$dir/pki/kubelet.crt"
tlsPrivateKeyFile: "$dir/pki/kubelet.key"
containerRuntimeEndpoint: "unix://$dir/containerd/containerd.sock"
cgroupDriver: cgroupfs
cgroupRoot: "/$cg"
failCgroupV1: false
failSwapOn: false
imageGCHighThresholdPercent: 100
imageGCLowThresholdPercent: 99
evictionHard: {memory.available: "1Mi", nodefs.available: "1%", imagefs.available: "1%", nodefs.inodesFree: "1%"}
serializeImagePulls: false
resolvConf: ""
syncFrequency: 10s
fileCheckFrequency: 10s
podLogsDir: "$dir/pod-logs"
EOF
  # The audit log shows the tests what went over the wire: request bodies
  # of everyone but the cluster's own components.
  cat >"$dir/audit-policy.yaml" <<EOF
apiVersion: audit.k8s.io/v1
kind: Policy
omitStages: ["RequestReceived"]
rules:
- level: None
  users: ["system:kube-controller-manager", "system:kube-scheduler", "system:node:$node", "system:apiserver"]
- level: None
  userGroups: ["system:nodes", "system:serviceaccounts:kube-system"]
- level: Request
EOF
}

start() {
  local dir="" watch=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir="$2"; shift 2 ;;
      --watch-pid) watch="$2"; shift 2 ;;
      *) die "start: unknown argument $1" ;;
    esac
  done
  need_root
  need_tools
  local t0=$SECONDS bin
  bin="$("$here/build.sh")" || die "building the cluster's programs failed"
  local -A img
  local k v
  while read -r k v; do img[$k]="$v"; done < <(images)

  if [ -n "$dir" ]; then
    [ ! -e "$dir" ] || [ -z "$(ls -A "$dir")" ] || die "start: $dir exists and is not empty"
    mkdir -p -m 0700 "$dir"
    dir="$(cd "$dir" && pwd)"
  else
    dir="$(mktemp -d /tmp/tavrin-kube-XXXXXX)"
  fi
  chmod 0700 "$dir"
  touch "$dir/tavrin-kubecluster"
  mkdir -p "$dir/logs" "$dir/pids"
  # From here on a failure leaves nothing behind.
  trap 'rc=$?; if [ $rc -ne 0 ]; then log "start failed; the logs:"; tail -n 15 "$dir"/logs/*.log >&2 2>/dev/null; "$self" stop "$dir" >&2 || true; fi' EXIT

  local slot cg
  slot="$(take_slot "$dir")"
  echo "$slot" >"$dir/slot"
  cg="tavrin-kube-$(echo "$dir" | sha256sum | cut -c1-12)"
  echo "$cg" >"$dir/cgroup"
  make_cgroups "$cg"

  # The bridge exists before the first pod does, so that the test process
  # can listen on the gateway address from the start. Its MAC address is set:
  # a bridge left to choose takes the lowest of its ports', which changes as
  # pods come and go, and a pod that still holds the gateway's old address
  # loses the host for as long as its neighbour entry lasts (tens of seconds).
  ip link add "tavkube$slot" address "02:74:61:76:00:0$slot" type bridge &&
    ip addr add "198.51.100.$((slot * 64 + 1))/26" dev "tavkube$slot" &&
    ip link set "tavkube$slot" up ||
    die "could not make the pods' bridge tavkube$slot"

  local p_etcd p_peer p_api p_kubelet p_healthz
  read -r p_etcd p_peer p_api p_kubelet p_healthz < <(free_ports 5)
  local server="https://127.0.0.1:$p_api"
  make_pki "$dir"
  write_configs "$dir" "$slot" "$cg" "$p_kubelet" "$p_healthz"
  kubeconfig "$dir" kubelet-client "$server"
  kubeconfig "$dir" controller-manager "$server"
  kubeconfig "$dir" scheduler "$server"
  cat >"$dir/cluster.env" <<EOF
TAVRIN_KUBE_SERVER=$server
TAVRIN_KUBE_HOST=127.0.0.1
TAVRIN_KUBE_PORT=$p_api
TAVRIN_KUBE_CA=$dir/pki/ca.crt
TAVRIN_KUBE_TOKEN_FILE=$dir/pki/admin.token
TAVRIN_KUBE_NODE=$node
TAVRIN_KUBE_BUSYBOX=$busybox_image
TAVRIN_KUBE_PAUSE=$pause_image
TAVRIN_KUBE_POD_SUBNET=$(slot_subnet "$slot")
TAVRIN_KUBE_POD_GATEWAY=198.51.100.$((slot * 64 + 1))
TAVRIN_KUBE_AUDIT_LOG=$dir/logs/audit.log
TAVRIN_KUBE_VERSION=$("$bin/kube-apiserver" --version | awk '{print $2}')
EOF

  launch "$dir" etcd etcd --name tavrin --data-dir "$dir/etcd" \
    --listen-client-urls "http://127.0.0.1:$p_etcd" --advertise-client-urls "http://127.0.0.1:$p_etcd" \
    --listen-peer-urls "http://127.0.0.1:$p_peer" --initial-advertise-peer-urls "http://127.0.0.1:$p_peer" \
    --initial-cluster "tavrin=http://127.0.0.1:$p_peer" --logger zap --log-level warn
  # The containerd can start beside the control plane.
  launch "$dir" containerd containerd --config "$dir/containerd/config.toml"
  wait_for "$dir" etcd 30 curl -sf --noproxy '*' "http://127.0.0.1:$p_etcd/health"

  local audience=https://kubernetes.default.svc.cluster.local
  # --endpoint-reconciler-type=none: the apiserver on 127.0.0.1 would
  # otherwise refuse to publish its loopback address.
  launch "$dir" kube-apiserver "$bin/kube-apiserver" \
    --etcd-servers "http://127.0.0.1:$p_etcd" \
    --bind-address 127.0.0.1 --advertise-address 127.0.0.1 --secure-port "$p_api" \
    --endpoint-reconciler-type none \
    --service-cluster-ip-range "$service_range" \
    --tls-cert-file "$dir/pki/apiserver.crt" --tls-private-key-file "$dir/pki/apiserver.key" \
    --client-ca-file "$dir/pki/ca.crt" \
    --authorization-mode Node,RBAC --enable-admission-plugins NodeRestriction \
    --token-auth-file "$dir/pki/tokens.csv" \
    --service-account-issuer "$audience" --api-audiences "$audience" \
    --service-account-key-file "$dir/pki/sa.pub" --service-account-signing-key-file "$dir/pki/sa.key" \
    --kubelet-client-certificate "$dir/pki/apiserver-kubelet-client.crt" \
    --kubelet-client-key "$dir/pki/apiserver-kubelet-client.key" \
    --kubelet-certificate-authority "$dir/pki/ca.crt" \
    --kubelet-preferred-address-types Hostname,InternalIP \
    --allow-privileged=true --profiling=false \
    --audit-policy-file "$dir/audit-policy.yaml" --audit-log-path "$dir/logs/audit.log" \
    --audit-log-maxsize 200 --audit-log-maxbackup 1
  wait_for "$dir" containerd 30 ctr --address "$dir/containerd/containerd.sock" version
  "$self" import "$dir" "${img[pause]}" "${img[busybox]}"
  wait_for "$dir" kube-apiserver 60 api "$dir" GET /readyz
  # The apiserver's calls to the kubelet (logs, exec) pass the kubelet's
  # authorization webhook.
  api "$dir" POST /apis/rbac.authorization.k8s.io/v1/clusterrolebindings -H 'Content-Type: application/json' \
    -d '{"metadata":{"name":"tavrin-test-apiserver-kubelet"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"system:kubelet-api-admin"},"subjects":[{"apiGroup":"rbac.authorization.k8s.io","kind":"User","name":"kube-apiserver-kubelet-client"}]}' \
    >/dev/null

  launch "$dir" kube-controller-manager "$bin/kube-controller-manager" \
    --kubeconfig "$dir/controller-manager.kubeconfig" --secure-port 0 --leader-elect=false \
    --service-account-private-key-file "$dir/pki/sa.key" --root-ca-file "$dir/pki/ca.crt" \
    --use-service-account-credentials --profiling=false
  launch "$dir" kube-scheduler "$bin/kube-scheduler" \
    --kubeconfig "$dir/scheduler.kubeconfig" --secure-port 0 --leader-elect=false --profiling=false
  mkdir -p "$dir/kubelet"
  launch "$dir" kubelet "$bin/kubelet" --config "$dir/kubelet.yaml" \
    --kubeconfig "$dir/kubelet-client.kubeconfig" --root-dir "$dir/kubelet" \
    --cert-dir "$dir/kubelet/pki" --volume-plugin-dir "$dir/kubelet/volume-plugins" \
    --hostname-override "$node"

  wait_for "$dir" "the node" 90 node_ready "$dir"
  # The default service account shows the controller manager at work.
  wait_for "$dir" kube-controller-manager 60 api "$dir" GET /api/v1/namespaces/default/serviceaccounts/default
  local name
  for name in etcd containerd kube-apiserver kube-controller-manager kube-scheduler kubelet; do
    alive "$dir" "$name" || die "$name stopped while the cluster started"
  done

  touch "$dir/running"
  if [ -n "$watch" ]; then
    # Outside the cluster's cgroups, so that stopping does not end it.
    setsid bash -c 'while [ -e "$1/running" ] && kill -0 "$2" 2>/dev/null; do sleep 1; done
      [ -e "$1/running" ] && exec "$3" stop "$1"' tavrin-kube-watch "$dir" "$watch" "$self" \
      </dev/null >>"$dir/logs/watch.log" 2>&1 &
  fi
  trap - EXIT
  log "cluster up in $((SECONDS - t0)) s: $dir"
  echo "$dir"
}

# ---------------------------------------------------------------- import

import_images() {
  local dir="$1" f
  shift
  [ -f "$dir/tavrin-kubecluster" ] || die "import: $dir is not a cluster directory"
  for f in "$@"; do
    [ -f "$f" ] || die "import: no such archive: $f"
    # Unpacked for the CRI's snapshotter, so a pod starts without pulling.
    ctr --address "$dir/containerd/containerd.sock" -n k8s.io images import \
      --snapshotter overlayfs "$f" >/dev/null ||
      die "import: ctr could not import $f"
  done
}

# ---------------------------------------------------------------- stop

mounts_under() {
  awk -v d="$1/" 'index($5, d) == 1 {print $5}' /proc/self/mountinfo | sort -r
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  [ -f "$dir/tavrin-kubecluster" ] || die "stop: $dir is not a cluster directory"
  need_root
  dir="$(cd "$dir" && pwd)"
  rm -f "$dir/running"
  local cg="" i name pid left
  [ -f "$dir/cgroup" ] && cg="$(cat "$dir/cgroup")"
  # No grace for anyone: the cluster and its data are going away. The
  # cgroups hold every process, the pods' and the shims' too.
  for ((i = 0; i < 100; i++)); do
    left=""
    [ -n "$cg" ] && left="$(cgroup_pids "$cg")"
    for name in kubelet kube-scheduler kube-controller-manager kube-apiserver etcd containerd; do
      alive "$dir" "$name" && left="$left $(cat "$dir/pids/$name.pid")"
    done
    [ -n "${left// /}" ] || break
    for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
    sleep 0.1
  done
  local m
  for m in $(mounts_under "$dir"); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -f "$dir/slot" ] && clean_slot_network "$(cat "$dir/slot")"
  local failed=""
  if [ -n "$cg" ]; then
    remove_cgroups "$cg" || failed="cgroups of $cg remain"
  fi
  if [ -f "$dir/slot" ]; then
    local slot
    slot="$(cat "$dir/slot")"
    {
      flock 8
      [ "$(cat "$slots_dir/slot-$slot" 2>/dev/null)" = "$dir" ] && rm -f "$slots_dir/slot-$slot"
    } 8>"$slots_dir/lock"
  fi
  # Never remove through a mount: a pod's hostPath volume may still be
  # bound somewhere below.
  if [ -n "$(mounts_under "$dir")" ]; then
    die "stop: mounts remain under $dir, left in place: $(mounts_under "$dir" | tr '\n' ' ')"
  fi
  rm -rf --one-file-system "$dir"
  [ -z "$failed" ] || die "stop: $failed"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) [ $# -eq 2 ] || die "usage: cluster.sh stop DIR"; stop "$2" ;;
  import) [ $# -ge 3 ] || die "usage: cluster.sh import DIR ARCHIVE..."; shift; import_images "$@" ;;
  images) images ;;
  *) die "usage: cluster.sh start [--dir DIR] [--watch-pid PID] | stop DIR | import DIR ARCHIVE... | images" ;;
esac
