#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the graph server, which prints the address it listens
# on and runs until Ctrl-C. Arguments go to the host program: --port PORT (default 0, any free port).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOCORE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target velocore_host -j "$(nproc)"

exec build/release/server/velocore_host/velocore_host "$@"
