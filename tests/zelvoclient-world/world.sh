#!/usr/bin/env bash
# A world for zelvoclient-tools, run as the first process of fresh namespaces:
#
#   unshare -p -f --mount-proc -m -n -C world.sh OUT
#
# The private mounts hold /etc/xdg, /opt/zelvoclient, /home/op and /run/user;
# /sys/class/net shows only the tunnels the world makes. The real pacman
# answers from a throwaway root, the real dex runs unless the world hides it,
# and systemctl and systemd-run are fakes that record what they are asked (in
# OUT/log) and, for systemd-run, really start the program detached.
#
# The environment says what to build and what to ask:
#   TOOLS        the zelvoclient-tools binary
#   PKGROOT      a pacman root holding the package zelvoclient-vpn
#   WORLD_SETUP  shell code run with the functions below
#   WORLD_INPUT  request lines for the tool server, sent one after the other
#   WORLD_AT_ONCE when set, the requests are sent without waiting for replies
# The server's reply lines go to OUT/replies, its standard error to
# OUT/stderr, and its exit status to OUT/status. The processes the world
# starts note "launcher PID" or "tray PID" in OUT/pids.
set -euo pipefail

out=$1
w=$out/world
mkdir -p "$w/bin" "$w/progs"
: >"$out/log"
: >"$out/pids"
unset DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR

mount --make-rprivate /
mount -t sysfs sysfs /sys
for dir in /etc/xdg /opt /home /run/user; do
  mount -t tmpfs tmpfs "$dir"
done
mkdir -p /etc/xdg/autostart /opt/zelvoclient /home/op /run/user/0

# The client's programs note their pids and then wait for ever without
# starting anything: a child would carry their command name until its exec,
# and a look at the process table at that moment would count it.
mkfifo /opt/zelvoclient/forever
cat >/opt/zelvoclient/dozazevev <<EOF
#!/bin/sh
echo "tray \$\$" >>$out/pids
[ -e /opt/zelvoclient/tray-ignores-term ] && trap '' TERM
exec 3<>/opt/zelvoclient/forever
read -r never <&3
EOF
cat >/opt/zelvoclient/zelvotraylauncher <<EOF
#!/bin/sh
echo "launcher \$\$" >>$out/pids
[ -e /opt/zelvoclient/launcher-dies ] && exit 1
exec 3<>/opt/zelvoclient/forever
read -r never <&3
EOF
chmod 755 /opt/zelvoclient/dozazevev /opt/zelvoclient/zelvotraylauncher

# systemctl: answers for the client's service from $w/active and $w/enabled,
# records what it was asked of the account's manager.
cat >"$w/bin/systemctl" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
case "\$1" in
is-active | is-enabled)
  [ -e $w/systemctl-hangs ] && exec sleep 60
  if [ -e $w/systemctl-floods ]; then yes "\$(cat $w/\${1#is-})" | head -c 2000000; exit 0; fi
  cat $w/\${1#is-}
  ;;
*)
  echo "systemctl \$*" >>$out/log
  echo "  env DISPLAY=\${DISPLAY:-} XAUTHORITY=\${XAUTHORITY:-} DBUS_SESSION_BUS_ADDRESS=\${DBUS_SESSION_BUS_ADDRESS:-} XDG_RUNTIME_DIR=\${XDG_RUNTIME_DIR:-} LC_ALL=\${LC_ALL:-}" >>$out/log
  ;;
esac
EOF
cat >"$w/bin/systemd-run" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
echo "systemd-run \$*" >>$out/log
echo "  env DISPLAY=\${DISPLAY:-} XAUTHORITY=\${XAUTHORITY:-} DBUS_SESSION_BUS_ADDRESS=\${DBUS_SESSION_BUS_ADDRESS:-} XDG_RUNTIME_DIR=\${XDG_RUNTIME_DIR:-} LC_ALL=\${LC_ALL:-}" >>$out/log
if [ -e $w/systemd-run-fails ]; then
  echo "Failed to start transient service unit: Access denied" >&2
  exit 1
fi
# A unit whose program is gone at once: nothing is started, since even a
# script that exits at once shows its name in the process table for a moment.
[ -e $w/launcher-exits ] && exit 0
setenv=""
while [ "\$1" != "--" ]; do
  case "\$1" in --setenv=*) setenv="\$setenv \${1#--setenv=}" ;; esac
  shift
done
shift
if [ -e $w/neglecting-parent ]; then
  env -i PATH=/usr/bin:/bin \$setenv setsid sh -c '"\$@" & exec sleep infinity' sh "\$@" \
    </dev/null >/dev/null 2>&1 &
else
  env -i PATH=/usr/bin:/bin \$setenv setsid "\$@" </dev/null >/dev/null 2>&1 &
fi
EOF
cat >"$w/bin/pacman" <<EOF
#!/bin/sh
[ -e $w/pacman-hangs ] && exec /bin/sleep 60
exec /usr/bin/pacman --config $w/pacman.conf --root $w/pkg --dbpath $w/pkg/var/lib/pacman "\$@"
EOF
chmod 755 "$w/bin/"*
ln -s /usr/bin/dex "$w/bin/dex"

# An empty package database with one empty repository, so that pacman can tell
# a foreign package from an official one.
mkdir -p "$w/pkg/var/lib/pacman/local" "$w/pkg/var/lib/pacman/sync"
bsdtar -cf "$w/pkg/var/lib/pacman/sync/core.db" --format=ustar -T /dev/null
printf '[options]\nArchitecture = auto\nSigLevel = Never\n[core]\nServer = file:///nonexistent\n' \
  >"$w/pacman.conf"
echo active >"$w/active"
echo enabled >"$w/enabled"

# ---- The functions a world's setup is written in ---------------------------

installed() { cp -a "$PKGROOT/var/lib/pacman/local/." "$w/pkg/var/lib/pacman/local/"; }
service() { echo "$1" >"$w/active" && echo "$2" >"$w/enabled"; }
# pacman-hangs, systemctl-hangs, systemctl-floods, systemd-run-fails, and
# neglecting-parent: systemd-run starts the program under a parent that never
# collects it.
fault() { : >"$w/$1"; }
nodex() { rm "$w/bin/dex"; }
stubborn_tray() { : >/opt/zelvoclient/tray-ignores-term; }
launcher_exits() { : >"$w/launcher-exits"; }
launcher_dies() { : >/opt/zelvoclient/launcher-dies; } # it starts, notes itself and exits
vendor_entry() {
  printf '[Desktop Entry]\nType=Application\nName=Dozazevev\nExec=/opt/zelvoclient/zelvotraylauncher\n' \
    >/etc/xdg/autostart/Dozazevev.desktop
}
own_entry() { mkdir -p /home/op/.config/autostart && printf '%b' "$1" >/home/op/.config/autostart/Dozazevev.desktop; }
i3_line() { mkdir -p /home/op/.config/i3 && printf '%s\n' "$1" >>/home/op/.config/i3/config; }
tun() {
  ip tuntap add dev "$1" mode tun
  [[ $2 == up ]] && ip link set "$1" up
  [[ -n ${3:-} ]] && ip addr add "$3" dev "$1"
  return 0
}
# Waits until the world's processes have noted themselves in OUT/pids.
noted() { for _ in $(seq 200); do (($(wc -l <"$out/pids") >= $1)) && return 0; sleep 0.05; done; }
holder() { # a session holder: a process named $1 with the desktop session's environment
  cp /bin/sleep "$w/progs/$1"
  env -i DISPLAY=:7 XAUTHORITY=/home/op/.Xauthority DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus \
    XDG_RUNTIME_DIR=/run/user/0 "$w/progs/$1" infinity &
  local pid=$!
  for _ in $(seq 200); do [[ $(cat /proc/$pid/comm) == "$1" ]] && break; sleep 0.05; done
  echo "$1 $pid" >>"$out/pids"
}
login() { holder i3 && holder xterm; }
# The launcher, started with the given arguments.
launcher() {
  local n=$(($(wc -l <"$out/pids") + 1))
  (setsid /opt/zelvoclient/zelvotraylauncher "$@" </dev/null >/dev/null 2>&1 &)
  noted "$n"
}
tray() {
  local n=$(($(wc -l <"$out/pids") + 1))
  (setsid /opt/zelvoclient/dozazevev </dev/null >/dev/null 2>&1 &)
  noted "$n"
}
# The launcher or the tray started under a parent that never collects its
# children, as a broken session manager would: once they end they stay as
# zombies, under their names, until the world ends.
neglected() {
  local program=/opt/zelvoclient/zelvotraylauncher n=$(($(wc -l <"$out/pids") + 1))
  [[ $1 == tray ]] && program=/opt/zelvoclient/dozazevev
  (setsid sh -c '"$@" & exec sleep infinity' sh "$program" </dev/null >/dev/null 2>&1 &)
  noted "$n"
}
# Ends the world's processes of the roles given (launcher, tray) with
# SIGTERM and waits until each is gone or a zombie.
ended() {
  local role r pid state
  for role in "$@"; do
    while read -r r pid; do
      [[ $r == "$role" ]] || continue
      kill -TERM "$pid"
      for _ in $(seq 200); do
        state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
        [[ -z $state || $state == Z ]] && break
        sleep 0.05
      done
    done <"$out/pids"
  done
}

eval "$WORLD_SETUP"

# ---- The tool server, fed until every request has its reply ---------------

mkfifo "$w/in"
env -i PATH="$w/bin" HOME=/root MESH_OPERATOR_HOME=/home/op "$TOOLS" <"$w/in" >"$out/replies" \
  2>"$out/stderr" &
server=$!
exec 3>"$w/in"
# Each request waits for the replies before it, so that calls do not overlap,
# unless WORLD_AT_ONCE asks for them all at once.
replies() { wc -l <"$out/replies"; }
awaitReplies() { for _ in $(seq 1200); do (($(replies) >= $1)) && return 0; sleep 0.05; done; }
want=0
while IFS= read -r line; do
  printf '%s\n' "$line" >&3
  [[ $line == *'"id"'* ]] && want=$((want + 1))
  [[ -n ${WORLD_AT_ONCE:-} ]] || awaitReplies "$want"
done <<<"$WORLD_INPUT"
awaitReplies "$want"
exec 3>&-
status=0
wait "$server" || status=$?
echo "$status" >"$out/status"
