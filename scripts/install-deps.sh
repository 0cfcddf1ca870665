#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12 (apt-get needs root or sudo). Idempotent
# and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  # The formatting check of scripts/test.sh.
  clang-format
  libsqlite3-dev nlohmann-json3-dev
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libargon2-dev libicu-dev
  libfmt-dev libyaml-cpp-dev libtomlplusplus-dev libarchive-dev zlib1g-dev
  libbrotli-dev libqrencode-dev libgtest-dev libgmock-dev libbenchmark-dev
  # Skill archives (zip) and SKILL.md front matter (YAML events with scalar styles).
  libzip-dev libyaml-dev
  bubblewrap
  # Real peers of the IDE pane: git repositories, text search and a C++ language server.
  ripgrep clangd
  # The command-line SQLite shell: tests compare database dumps before and after.
  sqlite3
  # The yardstick of the upload benchmark; the preview tests fetch with it too.
  curl
  # The preview tests render a previewed page in a headless browser and read its screenshot.
  chromium libpng-dev
  # A CJK font for that browser, so the page's Chinese texts are not drawn as boxes. WenQuanYi
  # Micro Hei covers the CJK ideographs in one 5 MB file, where Noto CJK takes 90 MB.
  fonts-wqy-microhei
  # The WeChat login tests render the QR code's SVG to PNG and read it back with a real decoder.
  librsvg2-bin zbar-tools
  # A second TOML parser for the tests of the runtime's configuration file; check-sources.sh
  # reads the compile commands with it.
  python3
  # Independent Argon2id and ChaCha20-Poly1305 for the cross-checks of the settings backup.
  python3-argon2 python3-cryptography
)
# node and npm bring the pinned agent runtime; a machine that has them already (for
# instance from another node distribution) keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# One dpkg-query for the whole list: one call per package takes seconds. Packages dpkg has
# never heard of print nothing (and make it exit 1), so they count as missing too.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: missing Debian packages, and installing them needs root or sudo:" >&2
      echo "  ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The agent runtime and the reference MCP server the MCP client's tests talk to, each pinned
# exactly, from the npm registry (the runtime's Linux binary ships inside its package). They
# land in the repository's node_modules, where the program finds the runtime when run from the
# repository folder (scripts/run.sh does). Both go in one npm call: a later call without a
# package file would drop the other package again.
root=$(cd "$(dirname "$0")/.." && pwd)
codex_version=0.156.1
mcp_everything_version=2026.8.31
codex_bin="$root/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"
mcp_everything_package="$root/node_modules/@modelcontextprotocol/server-everything/package.json"
# The top-level "version" of an npm package.json (two-space indented, as npm writes it), read
# in bash: starting node for it takes longer than everything else here. Any other layout reads
# as no version, which only reinstalls.
installed_version() {
  [ -f "$1" ] || return 0
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^\ \ \"version\":\ *\"([^\"]*)\" ]]; then
      printf '%s' "${BASH_REMATCH[1]}"
      return 0
    fi
  done <"$1"
}
if [ ! -x "$codex_bin" ] || [ "$("$codex_bin" --version 2>/dev/null)" != "codex-cli $codex_version" ] ||
  [ "$(installed_version "$mcp_everything_package")" != "$mcp_everything_version" ]; then
  echo "install-deps: npm installs @openai/codex@$codex_version and" \
    "@modelcontextprotocol/server-everything@$mcp_everything_version into $root/node_modules"
  (cd "$root" && npm install --no-save --no-package-lock --no-audit --no-fund --silent \
    --prefix "$root" "@openai/codex@$codex_version" \
    "@modelcontextprotocol/server-everything@$mcp_everything_version" >/dev/null)
fi
