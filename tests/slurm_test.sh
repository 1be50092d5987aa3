#!/usr/bin/env bash
# The cluster guide's batch scripts, submitted to a real single-node Slurm
# cluster started here for the purpose: munged with a fresh key, slurmctld and
# slurmd, with their configuration, state and logs in a scratch folder, stopped
# by their own process ids at the end. The scripts are taken from
# docs/cluster.md itself (the sh block after each "<!-- script: NAME -->"), so
# the guide and this test cannot drift apart; N, S and the arrays are made
# small through the environment and sbatch's own options, as a user would.
#
# Cases: a job array of shards per prime with a combining step that depends on
# it; the exact-shards layout; one MPI job of three tasks; and a shard that the
# time limit stops and Slurm requeues (status 75), then one that Slurm's own
# signal stops (status 143) and that is submitted again. Every table and shard
# must be byte for byte what one uninterrupted run writes.
#
# Usage: slurm_test.sh BUILD_DIR SOURCE_DIR. Needs root and Debian's slurm-wlm
# and munge; without them it says why in one line and exits 77 (skipped).
set -uo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"

skip() {
    echo "slurm: skipped: $1"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the test cluster's daemons must run as root"
for command in munged mungekey slurmctld slurmd sbatch squeue scontrol sinfo; do
    command -v "$command" >/dev/null || skip "$command is not installed (Debian packages slurm-wlm and munge)"
done

scratch="$(mktemp -d /tmp/nimparts-slurm.XXXXXX)"
chmod 700 "$scratch"
mkdir -p "$scratch/state" "$scratch/spool" "$scratch/log"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Ports nobody listens on, so that two clusters on one machine do not meet.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
}
controller_port="$(free_port)"
node_port="$(free_port)"
while [ "$node_port" = "$controller_port" ]; do node_port="$(free_port)"; done
host="$(hostname -s)"

export SLURM_CONF="$scratch/slurm.conf"
# CPUs are as configured, not as found (config_overrides), so that the MPI case
# has its six CPUs on a two-core machine too. Jobs stay listed for an hour after
# they end, for their states and exit codes.
cat >"$SLURM_CONF" <<EOF
ClusterName=nimparts-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
AuthType=auth/munge
AuthInfo=socket=$scratch/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
RequeueExit=75
InactiveLimit=0
MinJobAge=3600
KillWait=30
NodeName=$host NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

stop_cluster() {
    scancel --quiet --full --user=root 2>/dev/null
    # The jobs' own processes end before the daemons that watch them.
    for _ in $(seq 1 60); do
        [ -z "$(squeue -h -t running,completing 2>/dev/null)" ] && break
        sleep 0.5
    done
    local file
    for file in slurmd.pid slurmctld.pid munged.pid; do
        [ -f "$scratch/$file" ] && kill "$(cat "$scratch/$file")" 2>/dev/null
    done
    sleep 1
    if [ -n "$cpu_cap_root" ]; then
        rmdir "$cpu_cap_root"/job-* 2>/dev/null
        rmdir "$cpu_cap_root" 2>/dev/null
    fi
    if [ "$failures" -eq 0 ] && [ -z "${NIMPARTS_KEEP_SLURM:-}" ]; then
        rm -rf "$scratch"
    else
        echo "slurm: the cluster's files and logs are kept in $scratch"
    fi
}
cpu_cap_root=""
trap stop_cluster EXIT

mungekey --create --keyfile="$scratch/munge.key" || skip "mungekey cannot make a key"
chmod 600 "$scratch/munge.key"
munged --force --key-file="$scratch/munge.key" --socket="$scratch/munge.socket" --pid-file="$scratch/munged.pid" \
    --log-file="$scratch/log/munged.log" --seed-file="$scratch/munged.seed" || skip "munged does not start"
slurmctld -i || skip "slurmctld does not start (see $scratch/log)"
slurmd || skip "slurmd does not start (see $scratch/log)"
for _ in $(seq 1 60); do
    [ "$(sinfo -h -o %T 2>/dev/null)" = "idle" ] && break
    sleep 0.5
done
[ "$(sinfo -h -o %T 2>/dev/null)" = "idle" ] || skip "the test cluster's node does not come up (see $scratch/log)"
echo "slurm: $(sinfo --version), node $host, in $scratch"

# The guide's scripts, as files.
scripts="$scratch/scripts"
mkdir -p "$scripts"
awk -v dir="$scripts" '
    /^<!-- script: [^ ]+ -->$/ { name = $3; next }
    name != "" && /^```sh$/ { file = dir "/" name; printf "" > file; next }
    file != "" && /^```$/ { close(file); file = ""; name = ""; next }
    file != "" { print >> file }
' "$source_dir/docs/cluster.md"
for name in tier-shards.sbatch combine-tiers.sbatch prime-shards.sbatch combine-primes.sbatch exact-shards.sbatch \
    combine-shards.sbatch mpi-table.sbatch; do
    [ -s "$scripts/$name" ] || { fail "docs/cluster.md has no script $name"; exit 1; }
done

export PATH="$build:$PATH"

# The array script's own refusals, before any run: a task past the plan's
# primes (an array longer than primes x S) and an S that is no count.
for case in "999 2 is past the plan's primes" "0 0 S must be a whole number" "0 x S must be a whole number"; do
    read -r task s expected <<<"$case"
    message="$(cd "$scratch" && SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_JOB_ID=0 N=2048 S=$s bash "$scripts/prime-shards.sbatch" 2>&1 >/dev/null)"
    status=$?
    if [ "$status" -eq 2 ] && [ "$(printf '%s\n' "$message" | wc -l)" -eq 1 ] && [[ "$message" == *"$expected"* ]]; then
        echo "ok: prime-shards.sbatch refuses task $task with S=$s"
    else
        fail "prime-shards.sbatch, task $task with S=$s: status $status, $message"
    fi
done
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1

# submit FOLDER [VAR=VALUE...] -- SBATCH ARGUMENTS: the job id.
submit() {
    local folder="$1"
    shift
    local settings=()
    while [ "$1" != "--" ]; do
        settings+=("$1")
        shift
    done
    shift
    (cd "$folder" && env "${settings[@]}" sbatch --parsable "$@") | cut -d';' -f1
}

# A requeued job is held back two minutes by Slurm before it may start again;
# every such job is let go, whichever jobs are being waited for, so that no case
# idles while the test waits on another. Not in the second of its requeue,
# though: the node refuses a credential made in the second the requeue revoked
# the job's last one ("Job credential revoked"), and the job would end as failed.
declare -A held_since=()
release_requeued() {
    local line job
    while read -r line; do
        [ "${line#* }" = "BeginTime" ] || continue
        job="${line%% *}"
        if [ -z "${held_since[$job]:-}" ]; then
            held_since[$job]=$SECONDS
        elif [ $((SECONDS - held_since[$job])) -ge 2 ]; then
            scontrol update jobid="$job" StartTime=now 2>/dev/null
            unset "held_since[$job]"
        fi
    done < <(squeue -h -t pending -o "%i %r" 2>/dev/null)
}

# Waits until none of the given jobs is queued or running.
wait_for() {
    local deadline=$((SECONDS + 600)) line
    while [ $SECONDS -lt $deadline ]; do
        release_requeued
        local left=0
        for job in "$@"; do
            while read -r line; do
                [ -z "$line" ] && continue
                left=1
                case "$line" in
                    *" DependencyNeverSatisfied")
                        fail "job ${line%% *} can never start: a job it depends on failed"
                        scancel "${line%% *}"
                        ;;
                esac
            done < <(squeue -h -j "$job" -o "%i %r" 2>/dev/null)
        done
        [ "$left" -eq 0 ] && return 0
        sleep 1
    done
    fail "jobs $* still queued after ten minutes"
    return 1
}

# job_field JOB FIELD: FIELD=VALUE of each of the job's tasks, one a line.
job_field() {
    scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}

expect_same() {
    local made="$1" reference="$2" what="$3"
    if [ ! -f "$made" ]; then
        fail "$what: $made was not written"
    elif ! cmp -s "$made" "$reference"; then
        fail "$what: $made differs from $reference"
    else
        echo "ok: $what"
    fi
}

small=2048
nimparts --exact "$small" "$scratch/reference.txt" >/dev/null 2>"$scratch/log/reference.log" || fail "the reference table"
primes="$(nimparts-combine --primes-for "$small" --every-prime | tail -n +2 | wc -l)"
# The (prime, tier) pairs of the plan by tiers, listed once as the guide does.
mkdir -p "$scratch/tiers"
nimparts-combine --primes-for "$small" 2>/dev/null | tail -n +2 |
    awk '{ for (i = 3; i <= NF; i++) print $1, $i }' >"$scratch/tiers/columns.txt"
columns="$(wc -l <"$scratch/tiers/columns.txt")"
[ "$columns" -gt "$primes" ] || fail "the plan by tiers lists $columns (prime, tier) pairs for $primes primes"
message="$(cd "$scratch/tiers" && SLURM_ARRAY_TASK_ID=$((columns * 2)) SLURM_ARRAY_JOB_ID=0 N=$small S=2 \
    bash "$scripts/tier-shards.sbatch" 2>&1 >/dev/null)"
status=$?
if [ "$status" -eq 2 ] && [[ "$message" == *"is past the lines of columns.txt"* ]]; then
    echo "ok: tier-shards.sbatch refuses a task past its columns"
else
    fail "tier-shards.sbatch, a task past its columns: status $status, $message"
fi

# The cases with a one- or two-minute limit need shards that run for minutes.
# Where this machine lets a cgroup cap a process's CPU (cgroup v1's cpu
# controller, as root), each such job runs its nimparts in a cgroup of its own,
# capped at a share of one CPU: the minutes then cost a fifth of the CPU or
# less, which the rest of the test loop, run beside this test, gets instead.
# Elsewhere the jobs run at full speed, on more work.
# can_cap ROOT: a cgroup made under ROOT takes a quota and a process.
can_cap() {
    local probe="$1/probe"
    mkdir "$probe" 2>/dev/null || return 1
    local ok=1
    if { echo 100000 >"$probe/cpu.cfs_period_us" && echo 10000 >"$probe/cpu.cfs_quota_us" &&
        sh -c "echo \$\$ >'$probe/cgroup.procs'"; } 2>/dev/null; then
        ok=0
    fi
    rmdir "$probe" 2>/dev/null
    return "$ok"
}
cpu_root=/sys/fs/cgroup/cpu
if [ -f "$cpu_root/cpu.cfs_quota_us" ] && mkdir "$cpu_root/nimparts-slurm.$$" 2>/dev/null &&
    { can_cap "$cpu_root/nimparts-slurm.$$" || { rmdir "$cpu_root/nimparts-slurm.$$"; false; }; }; then
    cpu_cap_root="$cpu_root/nimparts-slurm.$$"
    mkdir -p "$scratch/capped"
    cat >"$scratch/capped/nimparts" <<EOF
#!/bin/bash
# nimparts in a cgroup of its own, capped at CPU_SHARE percent of one CPU.
group="$cpu_cap_root/job-\$\$"
mkdir "\$group" && echo 100000 >"\$group/cpu.cfs_period_us" && echo "\$((CPU_SHARE * 1000))" >"\$group/cpu.cfs_quota_us" &&
    echo \$\$ >"\$group/cgroup.procs" || { echo "nimparts (capped): cannot cap its CPU in \$group" >&2; exit 70; }
exec "$build/nimparts" "\$@"
EOF
    chmod +x "$scratch/capped/nimparts"
    # At a tenth of a CPU, about 165 s on a Zen 5 core (16.5 CPU-s); the exact
    # shard at a quarter, about 90 s (22 CPU-s, of which 9 make the plan of its
    # classes at every start).
    large=131072
    exact_large=32768
    large_cap=("PATH=$scratch/capped:$PATH" CPU_SHARE=10)
    exact_cap=("PATH=$scratch/capped:$PATH" CPU_SHARE=25)
    echo "slurm: the time-limited shards run capped at 10 and 25 % of one CPU"
else
    # More than a minute of one CPU on any machine here (about three on a Zen 3
    # core); the exact shard, the whole table at 2^16, about a minute and a half
    # of one Zen 5 core.
    large=262144
    exact_large=65536
    large_cap=()
    exact_cap=()
fi

# The shard of one prime for those cases; its reference runs meanwhile.
shards=1
large_prime="$(nimparts-combine --primes-for "$large" --every-prime | sed -n 2p | cut -d' ' -f1)"
OMP_NUM_THREADS=2 nimparts --no-manifest --shard "1/$shards" "$large" "$large_prime" "$scratch/large-reference.txt" \
    >/dev/null 2>"$scratch/log/large-reference.log" &
large_reference=$!

# An exact shard (the whole table, one shard of one, with the tiers of
# classes), for the script that requeues itself.
exact_shards=1
OMP_NUM_THREADS=2 nimparts --no-manifest --exact --shard "$exact_shards/$exact_shards" "$exact_large" \
    "$scratch/exact-reference.txt" >/dev/null 2>"$scratch/log/exact-reference.log" &
exact_reference=$!

mkdir -p "$scratch"/{primes,exact,short,mpi,limit,signal,usr1,requeue}

# The time limit: stopped before its end with status 75, requeued by Slurm,
# resumed from its checkpoint until done.
limit_job="$(submit "$scratch/limit" "${large_cap[@]}" "N=$large" "S=$shards" -- --array=0 --cpus-per-task=1 --time=1 \
    "$scripts/prime-shards.sbatch")"
# Slurm's own signal before the limit (sent 30 to 60 s into a two-minute job):
# status 143, not requeued; submitted again as the guide says.
signal_job="$(submit "$scratch/signal" "${large_cap[@]}" "N=$large" "S=$shards" -- --array=0 --cpus-per-task=1 --time=2 \
    --signal=B:TERM@90 "$scripts/prime-shards.sbatch")"
# The same with SIGUSR1, which many scripts ask for: saved too, status 138.
usr1_job="$(submit "$scratch/usr1" "${large_cap[@]}" "N=$large" "S=$shards" -- --array=0 --cpus-per-task=1 --time=2 \
    --signal=B:USR1@90 "$scripts/prime-shards.sbatch")"

# The script that requeues itself with scontrol when the time limit stops it.
requeue_job="$(submit "$scratch/requeue" "${exact_cap[@]}" "N=$exact_large" "S=$exact_shards" -- --array="$exact_shards" \
    --cpus-per-task=1 --time=1 "$scripts/exact-shards.sbatch")"

# By primes and shards, combined once every task has ended well.
array="$(submit "$scratch/primes" "N=$small" S=2 -- --array="0-$((primes * 2 - 1))%4" --cpus-per-task=1 --time=5 \
    "$scripts/prime-shards.sbatch")"
combine="$(submit "$scratch/primes" "N=$small" -- --dependency="afterok:$array" --time=5 \
    "$scripts/combine-primes.sbatch")"

# By primes, tiers and shards, combined once every task has ended well.
tiers_array="$(submit "$scratch/tiers" "N=$small" S=1 -- --array="0-$((columns - 1))%6" --cpus-per-task=1 \
    --time=5 "$scripts/tier-shards.sbatch")"
tiers_combine="$(submit "$scratch/tiers" "N=$small" -- --dependency="afterok:$tiers_array" --time=5 \
    "$scripts/combine-tiers.sbatch")"

# By exact shards.
shards_job="$(submit "$scratch/exact" "N=$small" S=3 -- --array=1-3%2 --cpus-per-task=1 --time=5 \
    "$scripts/exact-shards.sbatch")"
shards_combine="$(submit "$scratch/exact" -- --dependency="afterok:$shards_job" --time=5 \
    "$scripts/combine-shards.sbatch")"

# An array submitted short (two tasks of S = 3): every task succeeds, and the
# combining step must fail rather than write a partial table.
short_job="$(submit "$scratch/short" "N=$small" S=3 -- --array=1-2 --cpus-per-task=1 --time=5 \
    "$scripts/exact-shards.sbatch")"
short_combine="$(submit "$scratch/short" -- --dependency="afterok:$short_job" --time=5 \
    "$scripts/combine-shards.sbatch")"

# One MPI job of three tasks; each process started says which it is.
cat >"$scratch/mpi/nimparts-mpi" <<EOF
#!/bin/bash
echo "\$OMPI_COMM_WORLD_RANK of \$OMPI_COMM_WORLD_SIZE" >>"$scratch/mpi/started"
exec "$build/nimparts-mpi" "\$@"
EOF
chmod +x "$scratch/mpi/nimparts-mpi"
mpi_job="$(submit "$scratch/mpi" "N=$small" "NIMPARTS_MPI=$scratch/mpi/nimparts-mpi" -- --nodes=1 \
    --ntasks-per-node=3 --cpus-per-task=2 --time=5 "$scripts/mpi-table.sbatch")"

# The signalled shard first: submitted again at once, it runs while the other
# cases are checked.
wait_for "$signal_job"
if [ "$(job_field "$signal_job" ExitCode)" = "143:0" ] && grep -q "^nimparts: interrupted; " "$scratch/signal/part-0.log"; then
    echo "ok: Slurm's signal stopped the shard with its work saved"
else
    fail "the signalled shard: exit code $(job_field "$signal_job" ExitCode); log: $(tr '\n' '|' <"$scratch/signal/part-0.log")"
fi
resubmitted="$(submit "$scratch/signal" "${large_cap[@]}" "N=$large" "S=$shards" -- --array=0 --cpus-per-task=1 --time=5 \
    "$scripts/prime-shards.sbatch")"
wait_for "$usr1_job"
if [ "$(job_field "$usr1_job" ExitCode)" = "138:0" ] && grep -q "^nimparts: interrupted; " "$scratch/usr1/part-0.log"; then
    echo "ok: Slurm's SIGUSR1 stopped the shard with its work saved"
else
    fail "the shard signalled with SIGUSR1: exit code $(job_field "$usr1_job" ExitCode); log: $(tr '\n' '|' <"$scratch/usr1/part-0.log")"
fi

wait_for "$array" "$combine" "$tiers_array" "$tiers_combine" "$shards_job" "$shards_combine" "$mpi_job" "$short_job" \
    "$short_combine"
if [ "$(job_field "$short_combine" JobState)" = "FAILED" ] && [ "$(job_field "$short_combine" ExitCode)" = "2:0" ] &&
    [ ! -e "$scratch/short/table.txt" ] && grep -q "missing" "$scratch/short/combine.log"; then
    echo "ok: the combining step of an array submitted short failed, naming what is missing"
else
    fail "the short array's combining step: $(job_field "$short_combine" JobState) $(job_field "$short_combine" ExitCode); log: $(tr '\n' '|' <"$scratch/short/combine.log" 2>/dev/null)"
fi
expect_same "$scratch/primes/table.txt" "$scratch/reference.txt" "a job array by primes and shards, combined after it"
expect_same "$scratch/tiers/table.txt" "$scratch/reference.txt" "a job array by primes, tiers and shards, combined after it"
expect_same "$scratch/exact/table.txt" "$scratch/reference.txt" "a job array of exact shards, combined after it"
expect_same "$scratch/mpi/table.txt" "$scratch/reference.txt" "one MPI job"
if [ "$(sort "$scratch/mpi/started" 2>/dev/null | tr '\n' ' ')" = "0 of 3 1 of 3 2 of 3 " ]; then
    echo "ok: the MPI job started the three processes Slurm granted"
else
    fail "the MPI job's processes: $(tr '\n' ',' <"$scratch/mpi/started" 2>/dev/null)"
fi

# requeued JOB LOG WHAT: the job was stopped by its time limit at least once,
# requeued after each stop, and has finished.
requeued() {
    local restarts stops
    restarts="$(job_field "$1" Restarts)"
    stops="$(grep -c "^nimparts: time limit reached; " "$2")"
    if [ "$restarts" -ge 1 ] && [ "$stops" -eq "$restarts" ] && [ "$(job_field "$1" JobState)" = "COMPLETED" ]; then
        echo "ok: the time limit stopped $3 $stops times, and it was requeued each time"
    else
        fail "$3: $restarts requeues, $stops stops, $(job_field "$1" JobState); log: $(tr '\n' '|' <"$2")"
    fi
}

wait_for "$limit_job" "$resubmitted" "$requeue_job"
wait "$large_reference" || fail "the large shard's reference run"
requeued "$limit_job" "$scratch/limit/part-0.log" "a shard (requeued by Slurm on status 75)"
requeued "$requeue_job" "$scratch/requeue/part-$exact_shards.log" "an exact shard (requeued by its own script)"
wait "$exact_reference" || fail "the exact shard's reference run"
expect_same "$scratch/requeue/part-$exact_shards.txt" "$scratch/exact-reference.txt" "an exact shard that requeued itself"
expect_same "$scratch/limit/part-$large_prime-1.txt" "$scratch/large-reference.txt" "a shard stopped by its time limit and requeued"
expect_same "$scratch/signal/part-$large_prime-1.txt" "$scratch/large-reference.txt" "a shard stopped by a signal and submitted again"

[ "$failures" -eq 0 ] || exit 1
echo "slurm: every case passed"
