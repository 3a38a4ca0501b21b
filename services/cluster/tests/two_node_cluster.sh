#!/bin/bash
# A two-node Pacemaker and Corosync cluster on this host for the cluster
# integration's end-to-end test: nodes A and B are each a network, mount
# and UTS namespace (veth link), with their own machine root, installation
# folder, hostd, job daemon and cluster service. One failover group g1
# holds the shared folder (a bind mount), the virtual server's address
# (IPaddr2) and the virtual server TAVOVS (ocf:tavo:vserver).
#
#   two_node_cluster.sh run BASE BIN SRC   the whole scenario (then cleanup)
#   two_node_cluster.sh cleanup BASE       stop everything it started
# "FIG name value" lines on standard output are the measured times (s);
# the exit code is 0 when every check held.
set -u
cmd=$1
BASE=$2
BIN=${3:-}
SRC=${4:-}
NODES="A B"
declare -A IP=([A]=10.97.0.1 [B]=10.97.0.2)
VIP=10.97.0.100
VCOM=TAVOVS
NS=tvcl$$
[ -f "$BASE/ns" ] && NS=$(cat "$BASE/ns")
TOKEN=${TOKEN:-1000}

log() { echo "$(date +%T.%N | cut -c1-12) $*" >&2; }
fail() { log "FAILED: $*"; diagnostics; exit 1; }
now() { date +%s.%N; }
since() { echo "$1 $2" | awk '{printf "%.2f", $2 - $1}'; }

nspid() { cat "$BASE/node$1/init.pid" 2>/dev/null; }
# A command on node N: its network, mount and UTS namespaces, its machine.
on() {
  local n=$1; shift
  nsenter -t "$(nspid $n)" -n -m -u -- env TAVO_MACHINE_ROOT="$BASE/inst$n/root" \
    TAVO_COMPUTER_NAME="NODE$n" PATH="$BASE/inst$n/install:$PATH" "$@"
}
# Only the node's network (the host's mounts, MUNGE's socket among them).
on_net() {
  local n=$1; shift
  nsenter -t "$(nspid $n)" -n -- env TAVO_MACHINE_ROOT="$BASE/inst$n/root" \
    TAVO_COMPUTER_NAME="NODE$n" "$@"
}
reg() { TAVO_MACHINE_ROOT="$BASE/inst$1/root" "$BASE/inst$1/install/tvp-reg" "${@:2}" >/dev/null; }

diagnostics() {
  for n in $NODES; do
    echo "=== node$n crm_mon" >&2
    on $n crm_mon -1 -r 2>&1 | tail -n 20 >&2
    echo "=== node$n TVCLUSTER.LOG" >&2
    tail -n 60 "$BASE/inst$n/install/TVCLUSTER.LOG" 2>/dev/null >&2
    echo "=== node$n TVOPSVC.LOG" >&2
    tail -n 30 "$BASE/inst$n/install/LOG/TVOPSVC.LOG" 2>/dev/null >&2
    [ -d "$BASE/vdisk$n" ] && tail -n 30 "$BASE/shared/TAVO/LOG/TVOPSVC.LOG" 2>/dev/null >&2
    echo "=== node$n hostd" >&2
    tail -n 20 "$BASE/inst$n/log/hostd.log" 2>/dev/null >&2
  done
  echo "=== jobs" >&2
  cat "$BASE/shared/ran" 2>/dev/null >&2
}

setup_net() {
  echo "$NS" > "$BASE/ns"
  for n in $NODES; do ip netns add $NS$n || return 1; done
  ip link add ${NS}vA type veth peer name ${NS}vB || return 1
  for n in $NODES; do
    ip link set ${NS}v$n netns $NS$n
    ip -n $NS$n link set ${NS}v$n name ha0
    ip -n $NS$n addr add ${IP[$n]}/24 dev ha0
    ip -n $NS$n link set ha0 up
    ip -n $NS$n link set lo up
  done
}

node_dirs() {
  for n in $NODES; do
    local d=$BASE/node$n
    mkdir -p $d/etc-corosync $d/var-lib-corosync
    cp -a /var/lib/pacemaker $d/var-lib-pacemaker
    cp -a /var/log/pacemaker $d/var-log-pacemaker 2>/dev/null || install -d -o hacluster -g haclient $d/var-log-pacemaker
    cat > $d/etc-corosync/corosync.conf <<CONF
totem {
    version: 2
    cluster_name: tvcluster
    transport: knet
    token: $TOKEN
    crypto_cipher: none
    crypto_hash: none
}
logging {
    to_stderr: no
    to_logfile: yes
    logfile: $d/corosync.log
    to_syslog: no
    timestamp: on
}
quorum {
    provider: corosync_votequorum
    two_node: 1
}
nodelist {
    node {
        name: nodeA
        nodeid: 1
        ring0_addr: ${IP[A]}
    }
    node {
        name: nodeB
        nodeid: 2
        ring0_addr: ${IP[B]}
    }
}
CONF
  done
}

# Runs inside a node's new namespaces: private /run, /dev/shm and the
# cluster stack's folders; MUNGE's socket stays reachable.
inner() {
  local n=$1 d=$BASE/node$1
  hostname node$n
  mkdir -p $d/munge
  [ -d /run/munge ] && mount --bind /run/munge $d/munge
  mount --bind $d/etc-corosync /etc/corosync
  mount --bind $d/var-lib-corosync /var/lib/corosync
  mount --bind $d/var-lib-pacemaker /var/lib/pacemaker
  mount --bind $d/var-log-pacemaker /var/log/pacemaker
  mount -t tmpfs -o mode=755 tmpfs /run
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  mkdir -p /run/munge && mount --bind $d/munge /run/munge
  install -d -m 1755 /run/resource-agents
  install -d -m 750 -o hacluster -g haclient /run/crm
  corosync -f >$d/corosync.stdout 2>&1 &
  echo $! > $d/corosync.pid
  for _ in $(seq 50); do corosync-cfgtool -s >/dev/null 2>&1 && break; sleep 0.2; done
  PCMK_logfile=/var/log/pacemaker/pacemaker.log pacemakerd >$d/pacemakerd.stdout 2>&1 &
  echo $! > $d/pacemakerd.pid
  wait
}

start_cluster() {
  for n in $NODES; do
    ip netns exec $NS$n unshare -m -u --propagation private bash "$0" inner "$BASE" "$n" \
      </dev/null >$BASE/node$n/init.out 2>&1 &
    echo $! > $BASE/node$n/init.pid
  done
  sleep 1
}

wait_online() {
  for _ in $(seq 120); do
    a=$(on A crm_mon -1 2>/dev/null | grep -c 'Online: \[ nodeA nodeB \]')
    b=$(on B crm_mon -1 2>/dev/null | grep -c 'Online: \[ nodeA nodeB \]')
    [ "$a$b" = 11 ] && return 0
    sleep 1
  done
  return 1
}

# The suite on each node: an instance, its hostd and job daemon, the
# services registered through the setup library, the cluster service.
setup_call() {
  local n=$1; shift
  local lib=$BASE/inst$n/install/libtvsetup.so pre=()
  # A sanitized build's library needs its runtime loaded first.
  local asan; asan=$(ldd "$lib" 2>/dev/null | awk '/libasan/{print $3}')
  [ -n "$asan" ] && pre=(LD_PRELOAD="$asan" ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}")
  on $n env "${pre[@]}" python3 - "$lib" "$@" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
fn = getattr(lib, sys.argv[2])
fn.restype = ctypes.c_int32
args = [ctypes.c_int32(int(a[2:])) if a.startswith("i:") else a[2:].encode() for a in sys.argv[3:]]
text = ctypes.create_string_buffer(1024)
rc = fn(*args, text)
if rc != 0:
    sys.stderr.write(text.value.decode("cp932", "replace") + "\n")
sys.exit(0 if rc == 0 else 1)
PY
}

make_instances() {
  mkdir -p "$BASE/shared" "$BASE/vdisk"
  chmod 755 "$BASE"
  local first=""
  for n in $NODES; do
    local dir=$BASE/inst$n
    # The nodes (network namespaces of their own) share the first one's ports.
    TAVO_BUILD_BIN="$BIN" TAVO_INSTANCE_LINK=1 TAVO_COMPUTER_NAME=NODE$n TAVO_INSTANCE_PORTS_OF="$first" \
      bash "$SRC/scripts/instance" create "$dir" >/dev/null || return 1
    [ -n "$first" ] || first=$dir
    cp "$BIN/tvcl_e2e_client" "$dir/install/" || return 1
    reg $n set 'HKLM\SOFTWARE\Halvik\TAVOCLUSTER' CurrentVersion REG_SZ 07.20
    reg $n set 'HKLM\SOFTWARE\Halvik\TAVOCLUSTER' PathName REG_SZ "$dir/install"
    printf '%s NODEA\n%s NODEB\n%s %s\n' ${IP[A]} ${IP[B]} $VIP $VCOM > "$dir/root/hosts"
    # The service account file: the account only (the password is not used).
    python3 -c "import sys; sys.stdout.buffer.write(b'root'.ljust(40, b'\0') + bytes(40))" > "$dir/install/tavovainf.set"
    chmod 600 "$dir/install/tavovainf.set"
    printf '[DEBUG]\r\nTrace=1\r\n' > "$dir/install/TVCLUSTER.INI"
    printf '[Debug]\r\nTrace2=1\r\n' > "$dir/install/TVOPSVC.INI"
  done
}

start_suite_daemons() {
  for n in $NODES; do
    local dir=$BASE/inst$n
    mkdir -p $dir/log
    ( cd $dir/install && on $n setsid $dir/install/hostd --foreground --ready-fd 3 \
        >>$dir/log/hostd.log 2>&1 </dev/null 3>$dir/root/run/hostd.ready & echo $! > $dir/root/run/hostd.pid )
    for _ in $(seq 600); do grep -q '^ready' $dir/root/run/hostd.ready 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready' $dir/root/run/hostd.ready || return 1
    ( cd $dir/install && on $n setsid $dir/install/tvjobdaemon --foreground >>$dir/log/tvjobdaemon.log 2>&1 </dev/null &
      echo $! > $dir/root/run/tvjobdaemon.pid )
    setup_call $n TVIST_SetTavoWatchService1 "s:$dir/install" s: s: i:1 i:10 i:1 || return 1
    setup_call $n TVIST_SetTvPlanService1 "s:$dir/install" i:1 i:10 i:1 || return 1
    ( cd $dir/install && on $n $dir/install/tvclustersvc -Service ) || return 1
    # As after its installation, the operation service has run once on the
    # node in normal mode and written its settings.
    svcctl $n start tvopsvc || return 1
    svcctl $n stop tvopsvc || return 1
  done
}

svcctl() { local n=$1; shift; ( cd $BASE/inst$n/install && on $n $BASE/inst$n/install/tvsvcctl /s "$@" ) >>$BASE/inst$n/log/tvsvcctl.log 2>&1; }

# Is the operation service of node N running (under its hostd)?
opsvc_state() { ( cd $BASE/inst$1/install && on $1 $BASE/inst$1/install/tvsvcctl /s status tvopsvc ) 2>/dev/null | tr -d '\r'; }
opsvc_running() { [ "$(opsvc_state $1)" = SERVICE_RUNNING ]; }
opsvc_stopped() { [ "$(opsvc_state $1)" = SERVICE_STOPPED ]; }

configure_group() {
  mkdir -p /usr/lib/ocf/resource.d/tavo
  install -m 755 "$SRC/services/cluster/ocf/vserver" /usr/lib/ocf/resource.d/tavo/vserver
  on A crm_attribute -t crm_config -n stonith-enabled -v false
  on A crm_attribute -t crm_config -n no-quorum-policy -v ignore
  on A crm_attribute -t rsc_defaults -n resource-stickiness -v 100
  local per_node=""
  for n in $NODES; do
    per_node+="<instance_attributes id='vs-ia-$n' score='$([ $n = A ] && echo 2 || echo 1)'>
        <rule id='vs-rule-$n' score='0'><expression id='vs-expr-$n' attribute='#uname' operation='eq' value='node$n'/></rule>
        <nvpair id='vs-root-$n' name='root' value='$BASE/inst$n/root'/>
        <nvpair id='vs-install-$n' name='install' value='$BASE/inst$n/install'/></instance_attributes>"
  done
  on A cibadmin --replace -o resources -X "<resources><group id='g1'>
    <meta_attributes id='g1-meta'><nvpair id='g1-role' name='target-role' value='Stopped'/></meta_attributes>
    <primitive id='fs' class='ocf' provider='heartbeat' type='Filesystem'>
      <instance_attributes id='fs-ia'><nvpair id='fs-dev' name='device' value='$BASE/shared'/>
        <nvpair id='fs-dir' name='directory' value='$BASE/vdisk'/><nvpair id='fs-type' name='fstype' value='none'/>
        <nvpair id='fs-opt' name='options' value='bind'/></instance_attributes>
      <operations><op id='fs-mon' name='monitor' interval='10s'/></operations></primitive>
    <primitive id='vip' class='ocf' provider='heartbeat' type='IPaddr2'>
      <instance_attributes id='vip-ia'><nvpair id='vip-ip' name='ip' value='$VIP'/>
        <nvpair id='vip-mask' name='cidr_netmask' value='24'/><nvpair id='vip-nic' name='nic' value='ha0'/></instance_attributes>
      <operations><op id='vip-mon' name='monitor' interval='10s'/></operations></primitive>
    <primitive id='vs' class='ocf' provider='tavo' type='vserver'>
      <instance_attributes id='vs-ia'><nvpair id='vs-name' name='name' value='$VCOM'/>
        <nvpair id='vs-group' name='group' value='g1'/></instance_attributes>
      $per_node
      <operations><op id='vs-mon' name='monitor' interval='10s'/><op id='vs-stop' name='stop' interval='0' timeout='180s'/></operations></primitive>
    <primitive id='other' class='ocf' provider='heartbeat' type='Dummy'>
      <operations><op id='other-mon' name='monitor' interval='10s'/></operations></primitive>
  </group></resources>" || return 1
  on A cibadmin --create -o constraints -X "<rsc_location id='g1-prefers-A' rsc='g1' node='nodeA' score='50'/>"
}

where() { on $1 crm_resource -W -r g1 2>/dev/null | grep -o 'node[AB]' | sort -u | tr -d '\n'; }
group_started_on() {
  local r
  r=$(on $1 crm_mon -1 -r 2>/dev/null | grep -E ' (fs|vip|vs|other)\s' | grep -c "Started node$2")
  [ "$r" = 4 ]
}
wait_for() {  # seconds (times SCALE, the build's time scale), command...
  local limit=$(( $1 * ${SCALE:-1} )); shift
  local end=$(( $(date +%s) + limit ))
  while ! "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.2; done
}

submit() {  # node, id, seconds: a job that notes its start and end in the shared folder
  local n=$1 id=$2 s=$3
  on_net $n "$BASE/inst$n/install/tvcl_e2e_client" submit /bin/sh \
    "-c \"echo start $id >> $BASE/shared/ran; sleep $s; echo end $id >> $BASE/shared/ran\"" $VCOM
}
started() { [ "$(grep -c '^start' "$BASE/shared/ran" 2>/dev/null)" -ge "$1" ] 2>/dev/null; }
count() { grep -c "^$1 $2\$" "$BASE/shared/ran" 2>/dev/null; }

bring_up() {
  [ -n "$BIN" ] && [ -n "$SRC" ] || { echo "usage: $0 run BASE BIN SRC" >&2; exit 2; }
  mkdir -p "$BASE"
  setup_net || fail "network namespaces"
  node_dirs
  make_instances || fail "instances"
  start_cluster
  wait_online || fail "cluster did not come online"
  log "cluster online"
  start_suite_daemons || fail "suite daemons"
  configure_group || fail "group configuration"
  for n in $NODES; do svcctl $n start tvclustersvc || fail "cluster service on node$n"; done
  # The group, still stopped, is known to both cluster services.
  for n in $NODES; do
    wait_for 60 sh -c "TAVO_MACHINE_ROOT=$BASE/inst$n/root nsenter -t $(nspid $n) -n -m -u -- $BASE/inst$n/install/tvclusterctl groups | grep -q '^g1 $VCOM'" \
      || fail "node$n's cluster service does not see g1"
  done
  # Bad input: a group that does not exist, a bad server type; nothing started.
  local out
  out=$(on A tvclusterctl set nosuchgroup 0 /x/ /x/ /x/ /x/)
  [ "$out" = 0x2 ] || fail "unknown group gave $out"
  out=$(on A tvclusterctl set g1 3 /x/ /x/ /x/ /x/)
  [ "$out" = 0x4 ] || fail "server type 3 gave $out"
  out=$(on A tvclusterctl status nosuchgroup)
  [ "$out" = -1 ] || fail "status of an unknown group gave $out"
  on A tvclusterctl stop nosuchgroup 1 || fail "stop of an unknown group"
  opsvc_running A && fail "the suite started for bad input"
  # The group becomes the suite's server on both nodes.
  local v=$BASE/vdisk/TAVO
  for n in $NODES; do
    out=$(on $n tvclusterctl set g1 0 $v/LOG/ $v/QUE/ $v/OUT/ $v/SCHEDULE/)
    [ "$out" = 0 ] || [ "$out" = 0x10005 ] || fail "node$n: setting g1 gave $out"
    # Two jobs at a time, so that the others wait in the queue.
    reg $n set "HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\$VCOM" MaxRunningJob REG_DWORD 2
  done
  # The settings program's document over the real library: the groups,
  # their CSV written and read back.
  on A $BASE/instA/install/tvcl_e2e_client envcsv $BASE/groups.csv || fail "the settings document"
  grep -q '^0,"TAVOVS","'$v'/LOG/","'$v'/OUT/","'$v'/QUE/","'$v'/SCHEDULE/"' $BASE/groups.csv \
    || fail "the CSV does not hold g1: $(cat $BASE/groups.csv)"
  on A crm_resource -r g1 --meta -p target-role -v Started >/dev/null 2>&1 || fail "starting g1"
  wait_for 60 group_started_on A A || fail "g1 did not start on node A"
  wait_for 90 opsvc_running A || fail "the suite did not start on node A"
  log "the suite runs on node A"
}

run() {
  bring_up
  local i t0 t1 t2
  for i in 1 2 3 4 5; do
    wait_for 60 submit B J$i 4 >/dev/null || fail "job J$i not accepted"
  done
  wait_for 60 started 2 || fail "no job started on node A"

  # A move to B: the suite stops on A (its jobs kept for B) and starts on B.
  t0=$(now)
  on A crm_resource --move -r g1 -N nodeB >/dev/null 2>&1 || fail "move to node B"
  wait_for 180 group_started_on B B || fail "g1 did not move to node B"
  t1=$(now)
  wait_for 120 opsvc_running B || fail "the suite did not start on node B"
  wait_for 60 submit B M1 1 >/dev/null || fail "no job accepted after the move"
  t2=$(now)
  opsvc_running A && fail "the suite still runs on node A after the move"
  echo "FIG move_cluster $(since $t0 $t1)"
  echo "FIG move_suite $(since $t1 $t2)"
  log "moved to node B"
  wait_for 60 started 4 || fail "no job ran on node B"

  # Back to A, then node A's Corosync is killed: B takes the group over.
  on A crm_resource --clear -r g1 >/dev/null 2>&1
  on A crm_resource --move -r g1 -N nodeA >/dev/null 2>&1 || fail "move to node A"
  wait_for 180 group_started_on A A || fail "g1 did not move back to node A"
  wait_for 120 opsvc_running A || fail "the suite did not start on node A again"
  on A crm_resource --clear -r g1 >/dev/null 2>&1
  for i in 6 7 8; do wait_for 60 submit B J$i 6 >/dev/null || fail "job J$i not accepted"; done
  wait_for 60 sh -c "grep -q '^start J6' $BASE/shared/ran" || fail "J6 did not start on node A"
  log "back on node A; killing node A's corosync"
  t0=$(now)
  kill -9 "$(cat $BASE/nodeA/corosync.pid)"
  wait_for 120 group_started_on B B || fail "g1 did not fail over to node B"
  t1=$(now)
  wait_for 120 submit B F1 1 >/dev/null || fail "no job accepted on node B after the failover"
  t2=$(now)
  echo "FIG failover_cluster $(since $t0 $t1)"
  echo "FIG failover_suite $(since $t1 $t2)"
  echo "FIG failover_total $(since $t0 $t2)"
  wait_for 90 opsvc_stopped A || fail "the suite still runs on node A after it lost the cluster"

  # Every accepted job ends exactly once.
  local all="J1 J2 J3 J4 J5 M1 J6 J7 J8 F1"
  wait_for 240 sh -c "for j in $all; do grep -q \"^end \$j\$\" $BASE/shared/ran || exit 1; done" \
    || fail "not every accepted job ended"
  sleep 3
  for i in $all; do
    [ "$(count end $i)" = 1 ] || fail "job $i ended $(count end $i) times"
  done
  log "every accepted job ran to its end once"
  diagnostics 2>"$BASE/diagnostics.txt"
  return 0
}

cleanup() {
  for n in $NODES; do
    local dir=$BASE/inst$n
    for p in tvjobdaemon hostd; do
      [ -f $dir/root/run/$p.pid ] && kill -TERM "$(cat $dir/root/run/$p.pid)" 2>/dev/null
    done
  done
  sleep 1
  for n in $NODES; do
    local d=$BASE/node$n
    [ -f $d/pacemakerd.pid ] && kill -TERM "$(cat $d/pacemakerd.pid)" 2>/dev/null
  done
  for _ in $(seq 40); do
    alive=0
    for n in $NODES; do [ -f $BASE/node$n/pacemakerd.pid ] && kill -0 "$(cat $BASE/node$n/pacemakerd.pid)" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break; sleep 0.5
  done
  # Whatever is left in the namespaces (the suite's services, the stack).
  for n in $NODES; do
    for pid in $(ip netns pids $NS$n 2>/dev/null); do kill -9 $pid 2>/dev/null; done
    [ -f $BASE/node$n/init.pid ] && kill -9 "$(cat $BASE/node$n/init.pid)" 2>/dev/null
  done
  sleep 0.5
  for n in $NODES; do ip netns del $NS$n 2>/dev/null; done
  [ -d /run/netns ] && [ -z "$(ls -A /run/netns)" ] && umount /run/netns 2>/dev/null && rmdir /run/netns
  true
}

case $cmd in
  run) trap cleanup EXIT; run ;;
  cleanup) cleanup ;;
  step) shift 4; "$@" ;;  # one function, for a person finding out what went wrong
  inner) inner "$3" ;;
  *) sed -n 2,14p "$0"; exit 2 ;;
esac
