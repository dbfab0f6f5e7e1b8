# A single-node Slurm cluster of this machine, for the cohort tests: munged, slurmctld and slurmd with their
# own key, sockets, ports, state and logs under one directory, so that nothing of the machine's own set-up is
# used or changed. Sourced by a test script, which calls slurm_start DIR and, at its end, slurm_stop.
#
# slurm_start sets SLURM_CONF for the commands (sbatch, squeue, ...) run after it, and returns 1 when a
# daemon does not come up (their logs are in DIR).

slurm_pids=()

slurm_stop() {
  local pid
  for pid in "${slurm_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${slurm_pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  slurm_pids=()
}

# A free TCP port on the loopback interface.
slurm_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Starts a daemon, which forks into the background, and keeps its process id from its pid file.
slurm_daemon() { # DAEMON PID_FILE
  "$1" -f "$SLURM_CONF" || return 1
  for _ in $(seq 50); do
    [ -s "$2" ] && break
    sleep 0.1
  done
  [ -s "$2" ] || return 1
  slurm_pids+=("$(cat "$2")")
}

slurm_start() {
  local dir=$1
  mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
  chmod 700 "$dir/munge"
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge/munge.key"
  munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/seed" --log-file="$dir/munge/munged.log" || return 1
  slurm_pids+=("$(cat "$dir/munge/munged.pid")")

  local cpus memory_mb controller_port node_port node
  cpus=$(nproc)
  memory_mb=$(awk '/MemTotal/ { printf "%d", $2 / 1024 * 0.8 }' /proc/meminfo)
  controller_port=$(slurm_free_port)
  node_port=$(slurm_free_port)
  node=$(hostname -s)
  cat >"$dir/slurm.conf" <<CONF
ClusterName=regtooltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mb State=UNKNOWN
PartitionName=cohort Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf
  slurm_daemon slurmctld "$dir/slurmctld.pid" || return 1
  slurm_daemon slurmd "$dir/slurmd.pid" || return 1
  # The node is ready when the controller sees it idle.
  for _ in $(seq 100); do
    if sinfo -h -N -o '%t' 2>/dev/null | grep -q '^idle'; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}
