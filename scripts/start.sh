#!/usr/bin/env bash
# Sets up and builds the project, then runs what it has on its defaults.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
echo
echo "Built into $root/build. No daemon exists yet; what can be run:"
echo "  the test programs under $root/build/bin (scripts/test.sh runs them all)"
ls "$root/build/bin" 2>/dev/null | sed 's/^/    /'
