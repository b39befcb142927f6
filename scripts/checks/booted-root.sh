# A Debian root booted with systemd as PID 1 under systemd-nspawn, for the
# checks that need a real service manager. Sourced, not run (scripts/test runs
# only the executable files here); the sourcing check sets `check` to its name
# first and then calls, in order:
#   booted_root_prepare   skips without root or the tools (fails under CI),
#                         makes $work and the control groups, and sets the trap
#                         that ends every process and removes everything made;
#   booted_root_unpack    unpacks the cached root into $rootfs, making it first
#                         when the cache has none;
#   booted_root_boot      boots $rootfs and waits until its systemd runs;
# and runs commands in the container with `inside CMD...` and waits with
# `await WHAT CMD...`. A check may define `explain`, which await runs to show
# what is wrong before failing.
#
# One root serves every such check: mmdebstrap --variant=minbase with systemd,
# iproute2 and dbus, and what an operator's desktop needs on top (an X server,
# i3, dex, the account's own bus and service manager, pacman and makepkg).
# About 4 minutes to make; kept as a compressed tar in MESH_SYSTEMD_CACHE,
# default ${XDG_CACHE_HOME:-~/.cache}/mesh-tools, and reused when present.
# shellcheck shell=bash
# shellcheck disable=SC2154 # check is set by the check that sources this file

cache=${MESH_SYSTEMD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mesh-tools}
recipe=(--variant=minbase
  "--include=systemd,systemd-sysv,iproute2,dbus,dbus-user-session,libpam-systemd,procps,xvfb,xauth,x11-utils,i3-wm,dex,pacman-package-manager,makepkg,libarchive-tools,zstd,fakeroot,file"
  bookworm)
# The tar's name says how it was made (the hash covers the whole recipe), so
# that another recipe makes another root.
tarball=$cache/bookworm-minbase-systemd-desktop-$(printf '%s\n' "${recipe[@]}" | sha256sum | cut -c1-12).tar.zst

fail() {
  echo "$check: $*" >&2
  exit 1
}

skip() {
  [[ -n ${CI:-} ]] && fail "$* (CI must run this check)"
  echo "skipped: $*"
  exit 0
}

work=
rootfs=
cgroups=()
nspawn=
leader=
making=

# The pids in our control groups, every level down.
group_pids() {
  local dir
  for dir in "${cgroups[@]}"; do
    [[ -d $dir ]] && find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
  done | sort -u
}

# Ends every process the check started, whatever state the boot is in: the
# container's systemd is asked to halt (SIGRTMIN+4), then everything left in
# our control groups is killed.
booted_root_finish() {
  local status=$? pid dir
  trap - EXIT INT TERM
  if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
    kill -s RTMIN+4 "$leader" 2>/dev/null || true
    for _ in $(seq 50); do
      if [[ -z $nspawn ]] || ! kill -0 "$nspawn" 2>/dev/null; then break; fi
      sleep 0.1
    done
  fi
  for _ in 1 2 3; do
    for pid in $(group_pids); do kill -KILL "$pid" 2>/dev/null || true; done
    [[ -z $(group_pids) ]] && break
    sleep 0.2
  done
  if [[ -n $nspawn ]]; then wait "$nspawn" 2>/dev/null || true; fi
  # The container's systemd leaves groups of its own below ours.
  for dir in "${cgroups[@]}"; do
    if [[ -d $dir ]]; then find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
  done
  [[ -n $work ]] && rm -rf --one-file-system "$work"
  [[ -n $making ]] && rm -f "$making"
  exit "$status"
}

booted_root_prepare() {
  local tool hierarchy
  ((EUID == 0)) || skip "booting a container needs root"
  for tool in systemd-nspawn mmdebstrap nsenter zstd; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
  done
  trap booted_root_finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/$check-XXXXXX")
  rootfs=$work/root
  # A control group of our own in each hierarchy nspawn uses (the unified one
  # and the named systemd one here, or the one unified tree elsewhere):
  # without a service manager on this machine nobody else gives the container
  # one, and every process of the container stays inside it, so the end finds
  # them all.
  for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
    [[ -f $hierarchy/cgroup.procs ]] || continue
    mkdir "$hierarchy/mesh-$check-$$" || fail "cannot make a control group in $hierarchy"
    cgroups+=("$hierarchy/mesh-$check-$$")
  done
  ((${#cgroups[@]})) || fail "cannot make a control group for the container"
}

booted_root_unpack() {
  local started
  echo "== the root: $tarball"
  if [[ ! -f $tarball ]]; then
    mkdir -p "$cache"
    started=$SECONDS
    # Made under another name and renamed once whole, so a run cut short never
    # leaves a half root to reuse.
    making=${tarball%.tar.zst}.part.tar.zst
    mmdebstrap --quiet "${recipe[@]}" "$making" >"$work/mmdebstrap.log" 2>&1 || {
      tail -n 30 "$work/mmdebstrap.log" >&2
      fail "mmdebstrap could not make the root"
    }
    mv "$making" "$tarball"
    making=
    echo "made in $((SECONDS - started)) s"
  fi
  mkdir "$rootfs"
  tar --zstd -xf "$tarball" -C "$rootfs"
}

booted_root_boot() {
  local started state pid dir
  echo "== boot"
  (
    for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
    exec systemd-nspawn --quiet -D "$rootfs" --boot --register=no --keep-unit \
      --private-network --console=pipe </dev/null >"$work/console.log" 2>&1
  ) &
  nspawn=$!
  # The container's systemd: the process of our group whose pid in its own
  # namespace is 1.
  for _ in $(seq 100); do
    for pid in $(group_pids); do
      if [[ $(awk '/^NSpid:/ {print $NF}' "/proc/$pid/status" 2>/dev/null) == 1 ]]; then
        leader=$pid
        break 2
      fi
    done
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $leader ]] || {
    cat "$work/console.log" >&2
    fail "the container's systemd did not start"
  }
  # systemctl cannot connect until the container's systemd has made its
  # socket (it says "offline" until then), so it is asked again.
  started=$SECONDS
  state=offline
  while [[ $state == offline || -z $state ]] && ((SECONDS - started < 60)); do
    sleep 0.1
    state=$(timeout 60 nsenter -t "$leader" -m -u -i -n -p -- \
      systemctl is-system-running --wait 2>/dev/null) || true
  done
  echo "booted to \"$state\" in $((SECONDS - started)) s"
  if [[ $state == degraded ]]; then
    inside systemctl --failed --no-legend >&2
  elif [[ $state != running ]]; then
    tail -n 40 "$work/console.log" >&2
    fail "the container did not finish booting"
  fi
}

inside() {
  nsenter -t "$leader" -m -u -i -n -p -- "$@"
}

# await WHAT COMMAND...: runs the command until it succeeds, for up to 20 s;
# then shows what `explain` shows, when the check has one, and fails.
await() {
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "$check: no $what within 20 s" >&2
  if declare -F explain >/dev/null; then explain >&2 || true; fi
  exit 1
}
