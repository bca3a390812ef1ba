#!/usr/bin/env bash
# Installs what is missing, builds the libraries in release mode, and starts the graph server when it is built.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOCORE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ -x build/release/server/graph_server/velocore_server ]; then
  exec build/release/server/graph_server/velocore_server "$@"
fi
echo "built build/release/server/graph_server/libvelocore.so and build/release/sdk/analyzer/libAnalyzer.so;"
echo "the graph server program is not part of this build yet."
