#!/usr/bin/env bash
# Proves that the main job needs no root: as root, copies the source tree
# into a fresh folder owned by USER (default: nobody) and runs
# scripts/run-demo.sh there as that user, with the Debian packages already
# installed by scripts/setup.sh; then, as the README's quick start goes on,
# installs the demo's build into ~/.local as that user and runs the
# installed opcpkg.
#
#   scripts/check-demo-as-user.sh [USER]
set -euo pipefail
cd "$(dirname "$0")/.."
user=${1:-nobody}
if [ "$(id -u)" -ne 0 ]; then
  echo "check-demo-as-user: run as root (it switches to $user); as yourself, run scripts/run-demo.sh" >&2
  exit 2
fi
id "$user" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/copy-tree.sh "$work"
chown -R "$user" "$work"
su "$user" -s /bin/bash -c "cd '$work' && HOME='$work' TMPDIR='$work' scripts/run-demo.sh"
echo "check-demo-as-user: the demo ran as $user"
# The quick start's install step, right after the demo, with its build.
su "$user" -s /bin/bash -c "cd '$work' && HOME='$work' TMPDIR='$work' cmake --install build --prefix '$work/.local'" \
  >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
for file in bin/opcpkg share/man/man1/opcpkg.1 share/bash-completion/completions/opcpkg; do
  test -s "$work/.local/$file" || { echo "check-demo-as-user: ~/.local/$file was not installed" >&2; exit 1; }
done
su "$user" -s /bin/bash -c "HOME='$work' '$work/.local/bin/opcpkg' --version" >/dev/null
echo "check-demo-as-user: cmake --install build --prefix ~/.local worked after the demo as $user"
