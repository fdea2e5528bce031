#!/usr/bin/env bash
# Installs what building and testing Vellbrook needs on Debian 12, and nothing when it is all there.
#   bash tools/setup.sh [EXTRA_PACKAGE...]     (the benchmarks name what they need besides)
# Runs as root (CI) or through sudo. Needs no input: apt runs non-interactively.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev googletest libgtest-dev libasio-dev
  mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine wine32:i386
  iproute2
  xvfb xauth xdotool fonts-wqy-microhei imagemagick x11-utils locales
  libcpp-httplib-dev nlohmann-json3-dev prometheus-cpp-dev python3 chromium fail2ban
  libcli11-dev libtoml11-dev libsystemd-dev pkg-config dpkg-dev zip systemd
  libnftables-dev libnetfilter-conntrack-dev libmnl-dev nftables conntrack iproute2 gettext
  haproxy
  "$@"
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "setup: need root (or sudo) to run: $*" >&2; return 1
  fi
}

# The x86 client runs under Wine's 32-bit half, which comes from Debian's i386 packages.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture (for wine32)"
  as_root dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt (a package test, a parallel run) rather than fail on its lock.
  lock=(-o DPkg::Lock::Timeout=600)
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q "${missing[@]}" </dev/null
else
  echo "setup: all packages present"
fi

# Wine takes its code page and fonts from the locale; the client's texts are code page 936.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  echo "setup: generating the zh_CN.UTF-8 locale"
  as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi
# The server's and vellbrook-map's texts are tested in a Chinese locale that is not UTF-8 and in
# a Latin-1 one (which gets English).
for wanted in zh_CN:GB18030 en_US:ISO-8859-1; do
  name=${wanted%%:*}.${wanted#*:}
  if ! locale -a 2>/dev/null | grep -qix "${name%%.*}\.$(tr -d -- - <<<"${wanted#*:}")"; then
    echo "setup: generating the $name locale"
    as_root localedef -i "${wanted%%:*}" -f "${wanted#*:}" "$name"
  fi
done
