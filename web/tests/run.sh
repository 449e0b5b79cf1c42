#!/usr/bin/env bash
# Runs the console's browser tests. They need Debian's chromium and the npm
# packages of package.json (npm ci here); without either they are skipped.
# Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB (the programs under test),
# VELNA_SOURCE_DIR; VELNA_CHROMIUM overrides /usr/bin/chromium.
set -euo pipefail
cd "$(dirname "$0")"

chromium=${VELNA_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x $chromium ]]; then
    echo "SKIPPED: $chromium not found (apt-get install chromium)"
    exit 0
fi
if [[ ! -d node_modules/playwright-core ]]; then
    echo "SKIPPED: node_modules missing (run npm ci in $(pwd))"
    exit 0
fi
if ! command -v node >/dev/null; then
    echo "SKIPPED: node not found"
    exit 0
fi
exec node --test --test-concurrency=1 console.test.mjs codes.test.mjs auth.test.mjs smuggling.test.mjs learn.test.mjs backup.test.mjs remote.test.mjs
