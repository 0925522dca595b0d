#!/usr/bin/env bash
# The LAVA example (examples/lava) against the simulated target: Debian's lava-dispatcher runs
# each job with lava-run, as a worker would, behind ser2net on 127.0.0.1 (tests/lava/bench.py);
# the device dictionary is rendered through the example's device type by lava-server's own
# template loader, from lava-server's package of the dispatcher's version, unpacked into the
# build directory (default build-test) rather than installed. About 45 s, plus the install
# (about 90 s on a fresh machine); bounded by the bench's own limit and by timeout(1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}

. scripts/packages.sh
ensure_packages lava-dispatcher python3-django python3-yaml ser2net telnet

for program in "$build/update" "$build/tools/simtarget"; do
  [ -x "$program" ] || { echo "$program is missing: build $build first" >&2; exit 1; }
done

version=$(dpkg-query -W -f='${Version}' lava-dispatcher)
server="$build/lava-server-$version"
if [ ! -f "$server/usr/share/lava-server/device-types/base.jinja2" ]; then
  rm -rf "$server" "$build/lava-server-download"
  mkdir -p "$build/lava-server-download"
  # The package lists may be older than the machine's packages: read them again once.
  ( cd "$build/lava-server-download" && { apt-get download -q "lava-server=$version" ||
      { apt-get -o DPkg::Lock::Timeout=300 update -q && apt-get download -q "lava-server=$version"; }; } )
  dpkg-deb -x "$build"/lava-server-download/lava-server_*.deb "$server"
  rm -rf "$build/lava-server-download"
fi

# Debian's python3, where lava-dispatcher is installed, whatever python3 comes first on PATH.
timeout -k 10 300 /usr/bin/python3 tests/lava/bench.py --update "$build/update" \
  --simtarget "$build/tools/simtarget" --lava-server "$server" --timeout 240 </dev/null
