#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config lld
  libboost-dev libboost-system-dev libboost-serialization-dev
  libssl-dev rapidjson-dev libmsgsl-dev libmodpbase64-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-websockets
  # The compile-only check of the Windows transport against the MinGW-w64 headers.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Another package install (an unattended upgrade, a second shell) holds the apt and dpkg locks for a while: wait for it,
# within bounds, rather than fail at once.
lock_timeout=${VELOCORE_APT_LOCK_TIMEOUT:-600}

# The names of the running package managers, from /proc so that nothing beyond bash is needed.
busy_package_managers() {
  local comm name found=()
  for comm in /proc/[0-9]*/comm; do
    read -r name 2>/dev/null <"$comm" || continue
    case "$name" in
      apt|apt-get|aptitude|dpkg|unattended-upgr) found+=("$name") ;;
    esac
  done
  echo "${found[*]}"
}

wait_for_package_managers() {
  local waited=0 busy
  busy=$(busy_package_managers)
  [ -z "$busy" ] && return 0
  echo "waiting for another package install to finish ($busy); giving up after ${lock_timeout} s"
  while [ -n "$busy" ]; do
    if [ "$waited" -ge "$lock_timeout" ]; then
      echo "another package install ($busy) is still running after ${lock_timeout} s;" \
        "run this again once it is done, or set VELOCORE_APT_LOCK_TIMEOUT" >&2
      exit 1
    fi
    sleep 5
    waited=$((waited + 5))
    busy=$(busy_package_managers)
  done
}

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
wait_for_package_managers
# apt itself waits for the dpkg lock as well, for one that is taken between the check and the install.
apt_options=(-o "DPkg::Lock::Timeout=${lock_timeout}")
"${sudo_cmd[@]}" apt-get "${apt_options[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}"
