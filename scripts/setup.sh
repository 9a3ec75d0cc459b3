#!/usr/bin/env bash
# Installs the Debian packages that the project needs, and nothing more than
# the job asks for:
#
#   scripts/setup.sh            building the library, the tool and the
#                               examples, and running scripts/run-demo.sh
#   scripts/setup.sh --tests    the same plus the test tools (GoogleTest,
#                               minizip, clang for fuzzing, clang-format, the
#                               peer programs, doxygen, LibreOffice ...), as
#                               scripts/run-tests.sh needs
#   scripts/setup.sh --bench    the same plus the benchmark's peers
#                               (libzip, Info-ZIP, GNU time), as bench/run.sh needs
#   scripts/setup.sh --list [--tests|--bench]
#                               only prints the package names, one a line
#
# Does nothing when all are there. As root it installs what is missing with
# apt-get; as any other user it names the missing packages and stops (exit 1).
set -euo pipefail

# What building and the demo need.
build_packages=(
  cmake make g++ pkg-config
  zlib1g-dev
  libboost-dev libboost-date-time-dev libboost-system-dev
  libpugixml-dev libisal-dev
)
# What the tests add: GoogleTest, minizip (the tests' own archive writer),
# clang's libFuzzer, the peer programs and Python libraries of the
# interoperability tests, LibreOffice and poppler for the documents the tool
# changes, GNU time, doxygen for the API reference check, groff to render the
# man page as man shows it, and clang-format for the format check.
test_packages=(
  libgtest-dev googletest libminizip-dev
  clang libclang-rt-dev clang-format
  python3 python3-docx python3-openpyxl
  unzip zip 7zip time
  doxygen groff-base
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui poppler-utils
)
# What the benchmark adds: the peers it is measured against.
bench_packages=(
  python3 unzip zip time libzip-dev libminizip-dev pigz isal
)

usage() {
  echo "usage: scripts/setup.sh [--tests | --bench] [--list]" >&2
  exit 2
}

packages=("${build_packages[@]}")
list_only=false
for argument in "$@"; do
  case $argument in
    --tests) packages+=("${test_packages[@]}") ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    --list) list_only=true ;;
    *) usage ;;
  esac
done
# Each name once, in the order first given.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
