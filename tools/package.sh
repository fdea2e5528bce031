#!/usr/bin/env bash
# Builds what a user downloads, into build/dist/:
#   bash tools/package.sh
# - vellbrook-server_VERSION_ARCH.deb: vellbrook-server, vellbrook-map, the systemd unit, the
#   default /etc/vellbrook/server.conf (a conffile) and the docs (CPack DEB, `package` preset);
# - vellbrook-VERSION-windows.zip: vellbrook.exe (64-bit, from the `windows` preset), the
#   32-bit one as 32-bit/vellbrook.exe when a preset with the i686 toolchain exists, the
#   Chinese guide with its pictures when present, and SHA256SUMS of them all.
# The version is the project's (CMakeLists.txt, project(VERSION)).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
dist="$root/build/dist"

bash tools/setup.sh >&2
mkdir -p "$dist"

echo "package: building the server (package preset)" >&2
cmake --preset package >/dev/null
cmake --build --preset package -j2 --target vellbrook-server vellbrook-map vellbrook-server-conf >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
rm -f "$dist"/vellbrook-server_*.deb
(cd build/package && cpack -G DEB -B "$root/build/package/cpack" >&2)
cp build/package/cpack/vellbrook-server_"$version"_*.deb "$dist/"

echo "package: building the Windows client" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target vellbrook >&2
stage="$root/build/package/windows-zip"
rm -rf "$stage"; mkdir -p "$stage"
cp build/windows/src/vellbrook.exe "$stage/vellbrook.exe"
# The 32-bit build, when there is a preset for it: the configure preset whose toolchain is i686.
x86_preset=$(python3 -c '
import json
for p in json.load(open("CMakePresets.json"))["configurePresets"]:
    if "i686" in p.get("toolchainFile", ""):
        print(p["name"]); break')
if [ -n "$x86_preset" ]; then
  cmake --preset "$x86_preset" >/dev/null
  cmake --build --preset "$x86_preset" -j2 --target vellbrook >&2
  x86_dir=$(python3 -c '
import json, sys
for p in json.load(open("CMakePresets.json"))["configurePresets"]:
    if p["name"] == sys.argv[1]:
        print(p["binaryDir"].replace("${sourceDir}/", ""))' "$x86_preset")
  mkdir -p "$stage/32-bit"
  cp "$x86_dir/src/vellbrook.exe" "$stage/32-bit/vellbrook.exe"
fi
if [ -f docs/guide.zh-CN.md ]; then
  cp docs/guide.zh-CN.md "$stage/"
  # The pictures the guide shows, at the same relative place.
  for picture in $(grep -o '](images/[^)]*)' docs/guide.zh-CN.md | sed 's/^](//; s/)$//' | sort -u); do
    mkdir -p "$stage/$(dirname "$picture")"
    cp "docs/$picture" "$stage/$picture"
  done
fi
(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
   xargs sha256sum > SHA256SUMS)
zip_name="vellbrook-$version-windows.zip"
rm -f "$dist/$zip_name"
(cd "$stage" && zip -q -r -X "$dist/$zip_name" .)

echo "package: done" >&2
ls -l "$dist"
