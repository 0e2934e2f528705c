#!/usr/bin/env bash
# Several hosts on this machine: three network namespaces h1..h3 joined by a
# bridge, each with a host name of its own, and Open MPI over TCP between
# them (launched without ssh, through a launch agent that enters the
# namespace).  Needs root and `ip netns`.
#
#   scripts/hosts.sh check            can namespaces be made here? (status 0 if so)
#   scripts/hosts.sh run NP ARGS...   mpirun -np NP ARGS... across the hosts
#   scripts/hosts.sh demo             the main job on 3 hosts, then one fault
#                                     case (a process that leaves early)
#   scripts/hosts.sh elastic          elastic training on the 3 hosts: h3 is
#                                     torn down mid-training (its processes
#                                     killed), then made again; the discovery
#                                     script lists the hosts that exist
#
# Everything made is private to this run (names carry the script's PID) and
# removed on exit.  Traffic stays between the namespaces: the subnet is given
# to no interface of the machine's own namespace, the hosts have no default
# route.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
HOSTS=(h1 h2 h3)
SUBNET=10.77.0
TAG=qel$$
WORK=$(mktemp -d /tmp/qel-hosts.XXXXXX)
SWITCH=${TAG}sw

LAUNCHER=
cleanup() {
  if [ -n "$LAUNCHER" ] && kill -TERM "$LAUNCHER" 2>/dev/null; then
    wait "$LAUNCHER" 2>/dev/null || true
  fi
  for h in "${HOSTS[@]}"; do ip netns del "$TAG$h" 2>/dev/null || true; done
  ip netns del "$SWITCH" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "hosts.sh: $*" >&2; exit 1; }

make_hosts() {
  ip netns add "$SWITCH" || fail "cannot create network namespaces here (ip netns add refused)"
  ip -n "$SWITCH" link add br0 type bridge
  ip -n "$SWITCH" link set br0 up
  : > "$WORK/hosts"
  echo "127.0.0.1 localhost" >> "$WORK/hosts"
  local i=1
  for h in "${HOSTS[@]}"; do
    make_host "$h" "$i"
    echo "$SUBNET.$i $h" >> "$WORK/hosts"
    echo "$h slots=2" >> "$WORK/hostfile"
    i=$((i + 1))
  done
  # The launch agent: called like ssh (options, host, command words); runs
  # the words inside that host under a clean environment.
  cat > "$WORK/agent" <<EOF
#!/bin/sh
while [ \$# -gt 0 ]; do case "\$1" in -*) shift ;; *) break ;; esac; done
host=\$1; shift
cmd=\$(mktemp "$WORK/cmd.XXXXXX")
printf '%s\n' "\$*" > "\$cmd"
exec "$WORK/enter" "\$host" env -i HOME="\$HOME" PATH="$PATH" sh "\$cmd"
EOF
  # enter HOST CMD...: run CMD as host HOST (its namespace, host name and
  # /etc/hosts).
  cat > "$WORK/enter" <<EOF
#!/bin/sh
host=\$1; shift
exec ip netns exec "$TAG\$host" unshare --uts -- sh -c 'hostname "\$0" && mount --bind "$WORK/hosts" /etc/hosts && exec "\$@"' "\$host" "\$@"
EOF
  chmod +x "$WORK/agent" "$WORK/enter"
}

# make_host NAME I: host NAME with address $SUBNET.I, on the bridge.
make_host() {
  local h=$1 i=$2
  ip netns add "$TAG$h"
  ip -n "$SWITCH" link add "p$h" type veth peer name eth0 netns "$TAG$h"
  ip -n "$SWITCH" link set "p$h" master br0 up
  ip -n "$TAG$h" addr add "$SUBNET.$i/24" dev eth0
  ip -n "$TAG$h" link set lo up
  ip -n "$TAG$h" link set eth0 up
}

# remove_host NAME: the host goes away at once: its namespace is deleted and
# every process in it killed.  Returns once its link has gone.
remove_host() {
  local h=$1 pids
  pids=$(ip netns pids "$TAG$h")
  ip netns del "$TAG$h"
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  for _ in $(seq 100); do
    ip -n "$SWITCH" link show "p$h" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the link of $h did not go away"
}

# wait_for TEXT FILE SECONDS: until a line of FILE contains TEXT.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$1" "$2" && return 0
    sleep 0.1
  done
  cat "$2"
  fail "no line with '$1' within $3 s"
}

# mpirun -np NP ARGS... from h1 across the hosts, TCP only between them.
run_across() {
  local np=$1; shift
  "$WORK/enter" h1 env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
    mpirun --allow-run-as-root --hostfile "$WORK/hostfile" --map-by node -np "$np" \
    --mca plm_rsh_agent "$WORK/agent" \
    --mca oob_tcp_if_include "$SUBNET.0/24" --mca btl_tcp_if_include "$SUBNET.0/24" \
    --mca btl tcp,self --bind-to none \
    -x OMPI_MCA_mpi_yield_when_idle=1 -x PYTHONUNBUFFERED=1 -x CUDA_VISIBLE_DEVICES= \
    -x TF_CPP_MIN_LOG_LEVEL=1 -x QEL_OPS_LIB="$ROOT/build/lib/libqel_MDR_ops.so" \
    "$@"
}

# elastic PROGRAM ARGS...: the elastic launcher in h1 runs the program on
# the hosts whose namespaces exist, one process each; h3 goes away once
# the program runs on 3 processes and comes back once it runs on 2.
elastic() {
  cat > "$WORK/discover" <<EOF
#!/bin/sh
for h in ${HOSTS[*]}; do [ -e "/run/netns/$TAG\$h" ] && echo "\$h:1"; done
exit 0
EOF
  chmod +x "$WORK/discover"
  local log=$WORK/elastic.log status=0
  "$WORK/enter" h1 env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
    TF_CPP_MIN_LOG_LEVEL=1 PYTHONUNBUFFERED=1 \
    "$ROOT/.venv/bin/python" -m qel_tensorflow.run -np 3 --min-np 2 --max-np 3 \
    --host-discovery-script "$WORK/discover" --host-cooldown 0 --elastic-timeout 120 \
    --mpi-args "--mca plm_rsh_agent $WORK/agent --mca oob_tcp_if_include $SUBNET.0/24 \
      --mca btl_tcp_if_include $SUBNET.0/24 --mca btl tcp,self \
      -x OMPI_MCA_mpi_yield_when_idle=1 -x PYTHONUNBUFFERED=1 -x CUDA_VISIBLE_DEVICES= \
      -x TF_CPP_MIN_LOG_LEVEL=1" \
    "$@" > "$log" 2>&1 &
  LAUNCHER=$!
  wait_for " of 3 processes" "$log" 180
  echo "== h3 goes away: its namespace is deleted and its processes killed"
  remove_host h3
  wait_for " of 2 processes" "$log" 180
  echo "== h3 comes back"
  make_host h3 3
  wait "$LAUNCHER" || status=$?
  LAUNCHER=
  cat "$log"
  echo "== the elastic launcher ended with status $status"
  return "$status"
}

case "${1:-demo}" in
  check)
    make_hosts
    echo "hosts.sh: namespaces work here"
    ;;
  run)
    shift
    make_hosts
    run_across "$@"
    ;;
  demo)
    make_hosts
    echo "== the main job on 3 hosts (one process each, TCP between hosts)"
    run_across 3 "$ROOT/.venv/bin/python" "$ROOT/examples/train_digits.py" --epochs 3
    echo "== a process that leaves early: the job must end with a line naming it"
    start=$(date +%s)
    if run_across 3 "$ROOT/.venv/bin/python" "$ROOT/tests/python/jobs/fault_job.py" exit0 raw; then
      fail "the fault case ended with status 0"
    fi
    echo "== the fault case ended with a non-zero status after $(( $(date +%s) - start )) s"
    ;;
  elastic)
    make_hosts
    elastic "$ROOT/tests/python/jobs/elastic_job.py" --out "$WORK/weights.npz" --marks "$WORK" \
      --epochs 5 --sleep 0.1
    ;;
  *)
    fail "unknown command $1 (check, run, demo, elastic)"
    ;;
esac
