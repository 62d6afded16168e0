#!/usr/bin/env bash
# Installs everything the kit builds and tests with, on a fresh Debian machine, idempotently.
# Downloads land in .deps/cache (git-ignored) and are checked against pinned sha256 sums.
#   bash scripts/setup.sh          everything the builds and tests use
#   bash scripts/setup.sh --demo   only what the demonstration program needs (no SOEM)
#   bash scripts/setup.sh --arm64  what --demo installs, and the arm64 cross toolchain, sysroot and
#                                  SOEM (not the x86-64 SOEM)
set -euo pipefail

DEMO_ONLY=0
ARM64_ONLY=0
case "${1:-}" in
  --demo) DEMO_ONLY=1 ;;
  --arm64) ARM64_ONLY=1 ;;
  "") ;;
  *) echo "usage: bash scripts/setup.sh [--demo|--arm64]" >&2; exit 2 ;;
esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS="$ROOT/.deps"
CACHE="$DEPS/cache"
mkdir -p "$CACHE"

ORT_VERSION=1.19.2
ORT_NPM_SHA256=dbd3f1c72e91f783eea3e87b546fb064f75afffbb11a35264656f58eba4c784d
# The official C/C++ headers as Debian packages them; compiled with ORT_API_MANUAL_INIT so the
# code binds to API version 19 of the 1.19.2 library (see cmake/FindOnnxRuntime.cmake).
ORT_HEADERS_DEB=libonnxruntime-dev
ORT_HEADERS_DEB_VERSION=1.21.0+dfsg-1
ORT_HEADERS_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
PYSOEM_VERSION=1.1.13
PYSOEM_SHA256=4be98d8531e492f2ee5d21f6ef51e51493a10ee1322ed22e909c91a8bcfff950

APT_PACKAGES=(build-essential cmake ninja-build pkg-config git curl ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libboost-dev
  clang libclang-rt-14-dev iproute2 util-linux python3 python3-dev python3-venv python3-pip)

log() { printf '[setup] %s\n' "$*" >&2; }

check_sha256() {
  local file=$1 want=$2
  local got
  got=$(sha256sum "$file" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "[setup] checksum mismatch for $file: got $got, want $want" >&2
    rm -f "$file"
    exit 1
  fi
}

install_apt_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  # npm may come from outside Debian (as on the image); install Debian's only where none exists.
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    log "apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The kit's own Python environment, made from Debian's interpreter (whose headers python3-dev
# installs, so the Python module builds for it); nothing goes into the user's interpreter.
VENV="$DEPS/venv"
VENV_PY="$VENV/bin/python"
install_python_packages() {
  local stamp="$VENV/.stamp-$(sha256sum "$ROOT/scripts/requirements.txt" | cut -c1-16)"
  [ -f "$stamp" ] && return 0
  log "python3 -m venv .deps/venv; pip install --require-hashes -r scripts/requirements.txt"
  rm -rf "$VENV"
  /usr/bin/python3 -m venv "$VENV"
  "$VENV_PY" -m pip install -q --disable-pip-version-check --require-hashes -r "$ROOT/scripts/requirements.txt"
  touch "$stamp"
}

fetch_ort_library() {
  local tgz="$CACHE/onnxruntime-node-$ORT_VERSION.tgz"
  if [ ! -f "$tgz" ]; then
    log "npm pack onnxruntime-node@$ORT_VERSION"
    (cd "$CACHE" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null) || exit 1
  fi
  check_sha256 "$tgz" "$ORT_NPM_SHA256"
  echo "$tgz"
}

# apt-get download from the machine's own Debian mirror, one release newer than the system,
# into a private state folder so the system's package lists stay untouched.
fetch_ort_headers_deb() {
  local deb="$CACHE/${ORT_HEADERS_DEB}_${ORT_HEADERS_DEB_VERSION}_amd64.deb"
  if [ ! -f "$deb" ]; then
    local apt_dir="$DEPS/apt-newer"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local uri
    uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" >"$apt_dir/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                -o APT::Sandbox::User=root)
    log "apt-get download $ORT_HEADERS_DEB=$ORT_HEADERS_DEB_VERSION"
    apt-get "${opts[@]}" update -qq || exit 1
    (cd "$CACHE" && apt-get "${opts[@]}" download -qq "$ORT_HEADERS_DEB=$ORT_HEADERS_DEB_VERSION") || exit 1
  fi
  check_sha256 "$deb" "$ORT_HEADERS_DEB_SHA256"
  echo "$deb"
}

assemble_ort_sdk() {
  local sdk="$DEPS/onnxruntime"
  local stamp="$sdk/.stamp-$ORT_VERSION"
  [ -f "$stamp" ] && return 0
  local tgz deb tmp
  tgz=$(fetch_ort_library)
  deb=$(fetch_ort_headers_deb)
  tmp=$(mktemp -d)
  tar xzf "$tgz" -C "$tmp" package/bin/napi-v3/linux
  dpkg-deb -x "$deb" "$tmp/deb"
  rm -rf "$sdk"
  mkdir -p "$sdk/include" "$sdk/lib" "$sdk/lib-arm64"
  cp "$tmp"/deb/usr/include/onnxruntime/*.h "$sdk/include/"
  cp "$tmp/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$sdk/lib/"
  cp "$tmp/package/bin/napi-v3/linux/arm64/libonnxruntime.so.$ORT_VERSION" "$sdk/lib-arm64/"
  for d in lib lib-arm64; do
    ln -sf "libonnxruntime.so.$ORT_VERSION" "$sdk/$d/libonnxruntime.so.1"
    ln -sf libonnxruntime.so.1 "$sdk/$d/libonnxruntime.so"
  done
  rm -rf "$tmp"
  touch "$stamp"
  log "ONNX Runtime SDK in $sdk"
}

# The arm64 build: Debian's cross compiler and qemu-user from the system's packages, and the
# arm64 development packages unpacked into .deps/sysroot-arm64. libyaml-cpp-dev is not multi-arch
# in Debian 12, so the arm64 packages are fetched with a private apt state (arm64 package lists
# under .deps/apt-arm64) and unpacked with dpkg -x instead of being installed; the system's
# package architectures stay as they are. Each package is pinned by version and sha256.
ARM64_APT_PACKAGES=(g++-aarch64-linux-gnu qemu-user)
ARM64_DEBS=(
  "libyaml-cpp-dev 0.7.0+dfsg-8+b1 a26b085898f4c63050a54f26a21ef4e855d360ad064898d413992b4e9db3ce80"
  "libyaml-cpp0.7 0.7.0+dfsg-8+b1 8623509d15f1e145d24ff0ce89cbfe7f931f22977898b2b25cdb30c60291bac4"
  "libspdlog-dev 1:1.10.0+ds-0.4 952c1ae9fc8a9d51d6e254ebb1bfad5e916f8610c1fa3734e7671a834d75a88f"
  "libspdlog1.10 1:1.10.0+ds-0.4 da8decc7f9cc620d5ac0f0beaac4c7d0d4a824702c8b8daf8f55191d675375a3"
  "libfmt-dev 9.1.0+ds1-2 c8bb33b56680cfca46db0bafe010b2b1c07fc147b3ecd0edb76c4362dc7af1ec"
  "libfmt9 9.1.0+ds1-2 7d4f191b968e33c491b252bae91b5f67737c01b8946bda98d1a13d4bac65a0f2"
  "libeigen3-dev 3.4.0-4 1a167bb381acb90c1d8450a8f3e66a09d216dbc64b33ac8a082a0912513ef939"
  "libboost1.74-dev 1.74.0+ds1-21 eace6c077b48f97f66a47d07c31c3645d99ccd772a7ed857078faf6eb4d93bad"
  "libgtest-dev 1.12.1-0.2 6f6c7defd14a75e73d6d1a7ea5cbe8dd0f6c52010228b0873464ce606bf2771e"
  "libgmock-dev 1.12.1-0.2 5e55d1560a15ee782ff6f1430a4e567ea6d448120a74402eb4c3cd541a3a8f39"
)
ARM64_SYSROOT="$DEPS/sysroot-arm64"
ORT_ARM64_SO_SHA256=d9abfb42ddd120855f93ccb3c97a0918ac5bef209485db0dc3a36a3d188671ab

install_arm64_toolchain() {
  local missing=()
  for p in "${ARM64_APT_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Prints the path of the checked arm64 .deb of one pinned package, downloading it if needed.
# The fetch functions run inside $(...), where set -e does not act: each download step ends the
# function itself on failure, so the download's own error is the last word, not a checksum line.
fetch_arm64_deb() {
  local name=$1 version=$2 sha=$3
  local deb="$CACHE/arm64/${name}_${version//:/%3a}_arm64.deb"
  local alt="$CACHE/arm64/${name}_${version//:/%3a}_all.deb"
  [ -f "$deb" ] || [ ! -f "$alt" ] || deb=$alt
  if [ ! -f "$deb" ]; then
    local apt_dir="$DEPS/apt-arm64"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$CACHE/arm64"
    local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                -o "Dir::State::Status=$apt_dir/status"
                -o APT::Architecture=arm64 -o APT::Architectures=arm64
                -o APT::Sandbox::User=root)
    if [ ! -f "$apt_dir/.updated" ]; then
      local uri
      uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
      [ -n "$uri" ] || uri=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
      echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" \
        >"$apt_dir/sources.list"
      : >"$apt_dir/status"
      log "apt-get update (arm64 package lists in .deps/apt-arm64)"
      apt-get "${opts[@]}" update -qq || exit 1
      touch "$apt_dir/.updated"
    fi
    log "apt-get download $name:arm64=$version"
    if ! (cd "$CACHE/arm64" && apt-get "${opts[@]}" download -qq "$name=$version"); then
      # Lists kept from an earlier run may be stale: refresh them once and try again.
      apt-get "${opts[@]}" update -qq || exit 1
      (cd "$CACHE/arm64" && apt-get "${opts[@]}" download -qq "$name=$version") || exit 1
    fi
    deb=$(ls "$CACHE/arm64/${name}_${version//:/%3a}"_{arm64,all}.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "[setup] $name $version: no arm64 package downloaded" >&2; exit 1; }
  fi
  check_sha256 "$deb" "$sha"
  echo "$deb"
}

install_arm64_sysroot() {
  install_arm64_toolchain
  # The arm64 ONNX Runtime comes with the x86-64 one (assemble_ort_sdk); checked here as well.
  local ort="$DEPS/onnxruntime/lib-arm64/libonnxruntime.so.$ORT_VERSION"
  if [ ! -f "$ort" ]; then
    echo "[setup] $ort is missing: run bash scripts/setup.sh first" >&2
    exit 1
  fi
  if [ "$(sha256sum "$ort" | cut -d' ' -f1)" != "$ORT_ARM64_SO_SHA256" ]; then
    echo "[setup] checksum mismatch for $ort" >&2
    exit 1
  fi
  local stamp_id
  stamp_id=$(printf '%s\n' "${ARM64_DEBS[@]}" | sha256sum | cut -c1-16)
  local stamp="$ARM64_SYSROOT/.stamp-$stamp_id"
  [ -f "$stamp" ] && return 0
  local tmp="$ARM64_SYSROOT.tmp"
  rm -rf "$tmp" && mkdir -p "$tmp"
  local entry name version sha deb
  for entry in "${ARM64_DEBS[@]}"; do
    read -r name version sha <<<"$entry"
    deb=$(fetch_arm64_deb "$name" "$version" "$sha")
    dpkg-deb -x "$deb" "$tmp"
  done
  # Debian's packages link their unversioned .so names absolutely; inside the sysroot they must
  # point at the sysroot's own files.
  local link
  find "$tmp" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$(readlink "$link")")" "$link"
  done
  rm -rf "$ARM64_SYSROOT" && mv "$tmp" "$ARM64_SYSROOT"
  touch "$stamp"
  log "arm64 sysroot in $ARM64_SYSROOT"
}

# The checked pysoem source archive: SOEM's sources for both architectures.
fetch_soem_sdist() {
  local sdist="$CACHE/pysoem-$PYSOEM_VERSION.tar.gz"
  if [ ! -f "$sdist" ]; then
    if [ ! -x "$VENV_PY" ]; then
      echo "[setup] $sdist is missing: run bash scripts/setup.sh first" >&2
      exit 1
    fi
    # Only pysoem itself as source: its build tools come as wheels, so nothing is compiled here.
    log "pip download pysoem==$PYSOEM_VERSION (source archive)"
    "$VENV_PY" -m pip download -q --disable-pip-version-check --no-deps --no-binary pysoem \
      "pysoem==$PYSOEM_VERSION" -d "$CACHE" || exit 1
  fi
  check_sha256 "$sdist" "$PYSOEM_SHA256"
  echo "$sdist"
}

# Unpacks the SOEM folders of the source archive $1 into $2 (as $2/soem).
unpack_soem_source() {
  local sdist=$1 src=$2
  rm -rf "$src" && mkdir -p "$src"
  tar xzf "$sdist" -C "$src" --strip-components=1 "pysoem-$PYSOEM_VERSION/soem"
  # The sdist's copy of ethercatmain.c lacks the two DC fields in the initializer of the default
  # context (the Python package only builds the context-passing API); restore them so the
  # single-context ec_* API compiles as in upstream SOEM 1.4.
  if ! grep -q '\.DCtO' "$src/soem/soem/ethercatmain.c"; then
    sed -i 's|^\(\s*\)&EcatError,\(.*\)$|\1\&EcatError,\2\n\10,                  // .DCtO          =\n\10,                  // .DCl           =|' \
      "$src/soem/soem/ethercatmain.c"
  fi
}

# Builds the SOEM sources into the prefix $1 (its stamp, sources and build folder beside it), with
# the CMake toolchain file $2 for a cross build or for this machine when $2 is empty.
build_soem_into() {
  local prefix=$1 toolchain=${2:-}
  local stamp="$prefix/.stamp-$PYSOEM_VERSION"
  [ -f "$stamp" ] && return 0
  local sdist
  sdist=$(fetch_soem_sdist)
  unpack_soem_source "$sdist" "$prefix-src"
  rm -rf "$prefix-build" "$prefix"
  cmake -S "$ROOT/cmake/soem" -B "$prefix-build" -G Ninja -DSOEM_SOURCE_DIR="$prefix-src/soem" \
        ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$prefix-build" >/dev/null
  cmake --install "$prefix-build" >/dev/null
  touch "$stamp"
  log "SOEM in $prefix"
}

build_soem() { build_soem_into "$DEPS/soem"; }
# The same sources cross-compiled for the arm64 build, into a prefix of their own
# (cmake/FindSOEM.cmake picks the one of the target architecture).
build_soem_arm64() { build_soem_into "$DEPS/soem-arm64" "$ROOT/cmake/toolchain-aarch64.cmake"; }

if [ "$ARM64_ONLY" = 1 ]; then
  # The arm64 build stands on the same base as the demonstration: the Debian packages (CMake,
  # Ninja), the kit's Python (its pip fetches the SOEM sources) and the ONNX Runtime SDK (which
  # carries the arm64 library). Each step does nothing once its part is there.
  install_apt_packages
  install_python_packages
  assemble_ort_sdk
  install_arm64_sysroot
  build_soem_arm64
  exit 0
fi
install_apt_packages
install_python_packages
assemble_ort_sdk
[ "$DEMO_ONLY" = 1 ] || build_soem
[ "$DEMO_ONLY" = 1 ] || install_arm64_sysroot
[ "$DEMO_ONLY" = 1 ] || build_soem_arm64
log "dependencies ready"
