#!/usr/bin/env bash
# Builds the linux binary and runs it in console mode on the demo configuration in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh linux
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release
root=$(pwd)
echo
echo "configuration:  $root/demo/quill_nest.cfg (phone id demophone, key demo-key-not-secret)"
echo "received files: $root/demo/received/demo/"
echo "event log:      $root/demo/quill_nest.log"
echo "listening on 127.0.0.1:8737 (edit listen_ip in the configuration to reach it from phones)"
echo
exec build/linux-release/quill_nest console demo/quill_nest.cfg
