# shellcheck shell=bash
# A throw-away sshd for the benchmark scripts, sourced by them. The sourcing script keeps its
# background processes in the array `pids` and stops every one of them, by PID, in its EXIT trap
# (stop_pids).
# shellcheck source=procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/procs.sh"

# free_port: a TCP port free on 127.0.0.1 at the time of asking.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# sshd_keys DIR USER: a host key DIR/host, a user key DIR/id, and DIR/authorized/USER allowing the
# user key.
sshd_keys() {
  ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$1/host"
  ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$1/id"
  mkdir -p "$1/authorized"
  cp "$1/id.pub" "$1/authorized/$2"
}

# sshd_known_host ADDRESS PORT DIR: the known_hosts line for sshd_keys' host key at ADDRESS:PORT.
sshd_known_host() { echo "[$1]:$2 $(cut -d' ' -f1,2 "$3/host.pub")"; }

# sshd_start DIR NAME ADDRESS PORT EXTRA [PREFIX...]: sshd on ADDRESS:PORT with the keys of
# sshd_keys in DIR, key logins only, the config lines EXTRA added, run under PREFIX (such as
# `ip netns exec NS`). Its config, PID file and log are DIR/NAME.config, .pid and .log. Returns once
# it sends its banner, with its PID in `sshd_pid` and added to `pids`; ends the script should sshd
# stop or stay silent.
sshd_start() {
  local dir=$1 name=$2 addr=$3 port=$4 extra=$5
  shift 5
  mkdir -p /run/sshd
  cat >"$dir/$name.config" <<CONF
Port $port
ListenAddress $addr
HostKey $dir/host
PidFile $dir/$name.pid
UsePAM no
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile $dir/authorized/%u
StrictModes no
$extra
CONF
  # None of the script's own descriptors (such as a FIFO it holds open) go to sshd.
  "$@" /usr/sbin/sshd -D -f "$dir/$name.config" -E "$dir/$name.log" </dev/null 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  sshd_pid=$!
  pids+=("$sshd_pid")
  local _
  for _ in $(seq 400); do
    kill -0 "$sshd_pid" 2>/dev/null || break
    # shellcheck disable=SC2016 # expanded by the inner shell
    if "$@" bash -c 'exec 3<>"/dev/tcp/$0/$1" && IFS= read -r -t 5 line <&3 && [[ $line == SSH-* ]]' \
      "$addr" "$port" 2>/dev/null 9>&-; then
      return 0
    fi
    sleep 0.025
  done
  echo "sshd did not start on $addr:$port:" >&2
  cat "$dir/$name.log" >&2
  exit 1
}

# sshd_loopback EXTRA: for the running user (`user`), the keys of sshd_keys in `tmp`, an sshd on a
# free port (`port`) of 127.0.0.1 with the config lines EXTRA, and `tmp/known_hosts` trusting it.
sshd_loopback() {
  user=$(id -un)
  sshd_keys "$tmp" "$user"
  port=$(free_port)
  sshd_start "$tmp" sshd 127.0.0.1 "$port" "$1"
  sshd_known_host 127.0.0.1 "$port" "$tmp" >"$tmp/known_hosts"
}
