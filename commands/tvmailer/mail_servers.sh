#!/usr/bin/env bash
# Real mail servers for the mail sender's tests, all on loopback ports of
# their own under DIR, as root:
#   OpenSMTPD   plain SMTP without AUTH; delivers mail for example.org into
#               DIR/mail/<user> (Maildir), run in a private mount namespace
#               so that its queue and control socket are its own;
#   Dovecot     POP3 (USER/PASS and APOP) on those Maildirs, and a
#               submission server with AUTH PLAIN, LOGIN and CRAM-MD5 that
#               relays to the OpenSMTPD above.
# Users (POP and AUTH): ops, alice, carol, password "secretpw".
#
# DIR and the folders above it must be open to the servers' own users
# (nobody, dovecot) for traversal.
#
#   mail_servers.sh start DIR   writes DIR/ports ("smtp=N", "submission=N",
#                               "pop=N"), returns once all three answer
#   mail_servers.sh stop DIR    ends what start began (by the recorded ids)
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port: bounded wait until something accepts on it
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start() {
  for tool in smtpd dovecot unshare python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 3; }
  done
  mkdir -p "$dir/mail" "$dir/dv/run" "$dir/dv/state" "$dir/smtpd"
  chown nobody:nogroup "$dir/mail"
  chmod 0755 "$dir"
  local smtp submission pop
  smtp=$(free_port); submission=$(free_port); pop=$(free_port)

  # OpenSMTPD
  cat >"$dir/smtpd/smtpd.conf" <<CONF
table vusers file:$dir/smtpd/vusers
listen on 127.0.0.1 port $smtp hostname localhost
action "deliver" maildir "$dir/mail/%{dest.user:lowercase}" virtual <vusers>
match from any for domain "example.org" action "deliver"
CONF
  echo "@example.org nobody" >"$dir/smtpd/vusers"
  cat >"$dir/smtpd/run.sh" <<RUN
set -e
mount -t tmpfs -o mode=0711 tmpfs /var/spool
mkdir -p /var/spool/smtpd
chmod 0711 /var/spool/smtpd
mount -t tmpfs tmpfs /run
exec smtpd -d -f "$dir/smtpd/smtpd.conf"
RUN
  unshare --mount --propagation private bash "$dir/smtpd/run.sh" >"$dir/smtpd/log" 2>&1 &
  echo $! >"$dir/smtpd.pid"

  # Dovecot
  printf 'ops:{PLAIN}secretpw\nalice:{PLAIN}secretpw\ncarol:{PLAIN}secretpw\n' >"$dir/dv/users"
  chown root:dovecot "$dir/dv/users"
  chmod 0640 "$dir/dv/users"
  cat >"$dir/dv/dovecot.conf" <<CONF
base_dir = $dir/dv/run
state_dir = $dir/dv/state
log_path = $dir/dv/log
instance_name = tvmail-$(basename "$dir")
protocols = pop3 submission
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 apop
mail_location = maildir:$dir/mail/%n
hostname = localhost
submission_relay_host = 127.0.0.1
submission_relay_port = $smtp
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/dv/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/mail/%n
}
service pop3-login {
  inet_listener pop3 {
    port = $pop
  }
  inet_listener pop3s {
    port = 0
  }
}
service submission-login {
  inet_listener submission {
    port = $submission
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
  dovecot -c "$dir/dv/dovecot.conf" -F >"$dir/dv/out" 2>&1 &
  echo $! >"$dir/dovecot.pid"

  for p in "$smtp" "$submission" "$pop"; do
    if ! wait_port "$p"; then
      echo "mail server on port $p did not come up" >&2
      cat "$dir/smtpd/log" "$dir/dv/out" "$dir/dv/log" >&2 2>/dev/null || true
      stop
      exit 4
    fi
  done
  printf 'smtp=%s\nsubmission=%s\npop=%s\n' "$smtp" "$submission" "$pop" >"$dir/ports"
}

stop() {
  for name in dovecot smtpd; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    # smtpd runs as a child of the namespace's shell: end its process group
    # members by parent id, then the recorded process itself.
    for child in $(pgrep -P "$pid" 2>/dev/null || true); do kill "$child" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
