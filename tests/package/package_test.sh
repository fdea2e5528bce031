#!/usr/bin/env bash
# The Debian package as an admin meets it (needs root, as CI runs; otherwise SKIPPED, status 77):
#   bash tests/package/package_test.sh
# Builds build/dist/ with tools/package.sh, checks the package's metadata, installs it with
# apt-get, runs the installed programs on loopback (ports picked by the kernel), checks the unit
# with systemd-analyze (verify, and a security exposure of at most 2.0), then purges it and
# checks that the config, the unit and its enablement are gone. The package is purged at the
# end even when a check fails. The Windows zip's checksums are checked too.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package needs root"
  exit 77
fi

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
apt_get() {
  env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@" </dev/null
}
purge() { apt_get purge vellbrook-server >/dev/null 2>&1 || true; }

if dpkg-query -W -f='${db:Status-Status}' vellbrook-server 2>/dev/null | grep -q installed; then
  echo "SKIPPED: vellbrook-server is installed on this machine already; not touching it"
  exit 77
fi

bash tools/package.sh >build/package-test-build.log 2>&1 || {
  echo "FAIL: tools/package.sh (see build/package-test-build.log)"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
deb=$(ls build/dist/vellbrook-server_"$version"_*.deb)
zip="build/dist/vellbrook-$version-windows.zip"

# Metadata: computed dependencies, the config as a conffile, the version of the project.
check "the package's version is the project's ($version)" \
  test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "dependencies computed from the binaries (libc6, libsystemd0)" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>=' && dpkg-deb -f '$deb' Depends | grep -q libsystemd0"
check "/etc/vellbrook/server.conf is a conffile" \
  bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx /etc/vellbrook/server.conf"

# The zip: the exe and checksums that match.
zipdir=$(mktemp -d)
trap 'rm -rf "$zipdir"; purge' EXIT
check "the zip holds vellbrook.exe and SHA256SUMS" \
  bash -c "cd '$zipdir' && unzip -q '$root/$zip' && test -f vellbrook.exe && test -f SHA256SUMS"
check "SHA256SUMS matches the zip's files" bash -c "cd '$zipdir' && sha256sum --quiet -c SHA256SUMS"

# Install as an admin would.
check "apt-get install ./$deb" bash -c "$(declare -f apt_get); apt_get install './$deb' >/dev/null"
check "installed: /usr/bin/vellbrook-server --version" \
  test "$(/usr/bin/vellbrook-server --version)" = "vellbrook-server $version"
check "installed: /usr/bin/vellbrook-map --help" bash -c "/usr/bin/vellbrook-map --help >/dev/null"
check "the Chinese catalogue is installed" test -f /usr/share/locale/zh_CN/LC_MESSAGES/vellbrook.mo
if locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  check "installed: vellbrook-map --help in Chinese under zh_CN" \
    bash -c "LC_ALL= LANGUAGE=zh_CN LANG=zh_CN.UTF-8 /usr/bin/vellbrook-map --help | grep -q '^用法：vellbrook-map '"
  check "installed: vellbrook-server --help in Chinese under zh_CN" \
    bash -c "LC_ALL= LANGUAGE=zh_CN LANG=zh_CN.UTF-8 /usr/bin/vellbrook-server --help | grep -q '^用法：vellbrook-server '"
else
  echo "SKIPPED: the Chinese --help (no zh_CN.UTF-8 locale; tools/setup.sh generates it)"
fi
check "installed: vellbrook-map --help in English under C" \
  bash -c "LC_ALL=C LANGUAGE=zh_CN /usr/bin/vellbrook-map --help | grep -q '^Usage: vellbrook-map '"
check "the packaged config sets every option to its default" \
  bash -c "grep -q '^#max-mappings = ' /etc/vellbrook/server.conf && ! grep -q '^[a-z]' /etc/vellbrook/server.conf"
check "the unit is enabled as on a fresh install" \
  test -L /etc/systemd/system/multi-user.target.wants/vellbrook-server.service

# The installed server reads the installed config and serves on loopback.
out=$(mktemp)
/usr/bin/vellbrook-server --listen 127.0.0.1:0 --map-bind 127.0.0.1 >"$out" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q '^listening 127.0.0.1:' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening 127\.0\.0\.1://p' "$out" | head -n1)
check "installed server listens on loopback" test -n "$port"
if [ -n "$port" ]; then
  reply=$(timeout 10 /usr/bin/vellbrook-map "127.0.0.1:$port" 1 80 2>&1 || true)
  check "installed vellbrook-map gets the server's reply (port 80 is outside the range)" \
    bash -c "grep -q 'ERROR port not allowed' <<<'$reply'"
fi
kill -TERM "$server" 2>/dev/null; wait "$server"; status=$?
check "installed server stops on SIGTERM with status 0" test "$status" = 0
rm -f "$out"

unit=/usr/lib/systemd/system/vellbrook-server.service
check "systemd-analyze verify" systemd-analyze verify "$unit"
check "the NAT drop-in is installed with the docs" \
  grep -q '^ProcSubset=all' /usr/share/doc/vellbrook-server/nat-forwarding.conf
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/^→ Overall exposure level for vellbrook-server.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure ${exposure:-unknown}"
check "systemd-analyze security rates the unit at most 2.0" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'

# Purge: the config, the unit and its enablement go.
check "apt-get purge" bash -c "$(declare -f apt_get); apt_get purge vellbrook-server >/dev/null"
check "the config is gone after purge" test ! -e /etc/vellbrook/server.conf
check "the config folder is gone after purge" test ! -e /etc/vellbrook
check "the unit and its enablement are gone" \
  bash -c "test ! -e '$unit' && test ! -L /etc/systemd/system/multi-user.target.wants/vellbrook-server.service"

if [ "$failures" -gt 0 ]; then echo "package test: $failures FAILED"; exit 1; fi
echo "package test: all checks passed"
