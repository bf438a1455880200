#!/usr/bin/env bash
# Builds the DEB packages with cpack, installs them into the real system with dpkg, checks the
# installed program, manual page, completion and backend split, then removes them again; also
# builds the RPM packages when rpmbuild is there.
# It changes system files, so it runs only when TESSARO_PACKAGE_TEST=1; otherwise it exits 77,
# which CTest counts as skipped.
set -euo pipefail

if [[ ${TESSARO_PACKAGE_TEST:-} != 1 ]]; then
  echo "skipped: this test installs packages into the system; set TESSARO_PACKAGE_TEST=1 to run it"
  exit 77
fi
build_dir=$(cd "${1:?usage: deb_roundtrip.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

step() { echo "==> $*"; }
fail() { echo "deb_roundtrip: FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

[[ $(id -u) == 0 ]] || fail "installing with dpkg needs root"
packages=(tessaro-statistics-mysql tessaro-statistics-postgresql tessaro-statistics)
for p in "${packages[@]}"; do
  installed "$p" && fail "$p is already installed on this system; refusing to touch it"
done
[[ -e /usr/bin/tessaro-statistics ]] && fail "/usr/bin/tessaro-statistics already exists; refusing to overwrite it"

work=$(mktemp -d /tmp/tessaro-deb.XXXXXX)
cleanup() {
  for p in "${packages[@]}"; do
    if installed "$p" || dpkg-query -W "$p" >/dev/null 2>&1; then dpkg --purge "$p" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

step "Building the packages with cpack"
(cd "$build_dir" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
base_deb=$(echo "$work"/out/tessaro-statistics_*.deb)
mysql_deb=$(echo "$work"/out/tessaro-statistics-mysql_*.deb)
postgresql_deb=$(echo "$work"/out/tessaro-statistics-postgresql_*.deb)
for f in "$base_deb" "$mysql_deb" "$postgresql_deb"; do [[ -f $f ]] || fail "missing package $f"; done

step "Checking the dependencies that dpkg-shlibdeps derived"
base_depends=$(dpkg-deb -f "$base_deb" Depends)
echo "    tessaro-statistics: $base_depends"
[[ $base_depends == *libsqlite3* ]] || fail "the program's package does not depend on SQLite"
[[ $base_depends == *libmariadb* || $base_depends == *libpq* ]] && fail "the program's package pulls in a server client library"
[[ $(dpkg-deb -f "$mysql_deb" Depends) == tessaro-statistics*libmariadb* ]] || fail "the MySQL package's dependencies"
[[ $(dpkg-deb -f "$postgresql_deb" Depends) == tessaro-statistics*libpq* ]] || fail "the PostgreSQL package's dependencies"

step "Installing tessaro-statistics alone"
dpkg -i "$base_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i $base_deb"; }
[[ $(command -v tessaro-statistics) == /usr/bin/tessaro-statistics ]] || fail "the program is not on PATH at /usr/bin"
version=$(tessaro-statistics --version)
echo "    $version"
[[ $version == "tessaro-statistics 3.0.0" ]] || fail "--version printed '$version'"
man_path=$(man -w tessaro-statistics) || fail "man -w tessaro-statistics"
echo "    $man_path"
[[ $man_path == /usr/share/man/man1/tessaro-statistics.1* ]] || fail "manual page at $man_path"
man_warnings=$(MANWIDTH=80 man --warnings tessaro-statistics 2>&1 >/dev/null)
[[ -z $man_warnings ]] || fail "man reports: $man_warnings"
completion=/usr/share/bash-completion/completions/tessaro-statistics
[[ -f $completion ]] || fail "no completion script at $completion"
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  # The completion package loads a command's script on first use; ask it to.
  registered=$(bash --norc -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader tessaro-statistics; complete -p tessaro-statistics' 2>&1)
  [[ $registered == "complete -F _tessaro_statistics tessaro-statistics" ]] || fail "completion loading: $registered"
fi
[[ -f /usr/share/doc/tessaro-statistics/LICENSE ]] || fail "no licence under /usr/share/doc/tessaro-statistics"
schema=/usr/share/doc/tessaro-statistics/tessaro-statistics.schema.json
cmp -s "$schema" "$source_dir/doc/tessaro-statistics.schema.json" || fail "the JSON Schema at $schema is missing or differs"

# The program reads the fixed path /etc/sysconfig/qexstats2: give it one in a private mount
# namespace, over an overlay of /etc, so the real system's files stay as they are.
report_with_config() {
  rm -rf "$work/upper" "$work/overlay-work"
  mkdir -p "$work/upper/sysconfig" "$work/overlay-work"
  printf '%s\n' "$1" >"$work/upper/sysconfig/qexstats2"
  unshare -m --propagation private sh -c \
    'mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc && exec tessaro-statistics --json --period 1h' \
    sh "$work/upper" "$work/overlay-work" | python3 -c '
import json, sys
from jsonschema import Draft202012Validator
document = json.load(sys.stdin)
with open(sys.argv[1]) as f:
    Draft202012Validator(json.load(f)).validate(document)  # what an integrator checks, with the installed schema
print(document["result"])' "$schema"
}
for db_type in mysql postgres; do
  step "A configuration that names $db_type without its backend package"
  result=$(report_with_config "db_type = $db_type") || fail "running with db_type = $db_type"
  echo "    result: $result"
  [[ $result == "Failed to connect to database" ]] || fail "db_type = $db_type gave '$result'"
done

step "Installing the backend packages"
dpkg -i "$mysql_deb" "$postgresql_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i backends"; }
for p in tessaro-statistics-mysql tessaro-statistics-postgresql; do
  module=$(dpkg -L "$p" | grep '\.so$') || fail "$p holds no module"
  echo "    $module"
  # Loading with every symbol bound shows that the package's dependencies are enough.
  python3 -c 'import ctypes, os, sys; ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW)' "$module" \
    || fail "$module does not load"
  [[ $(dirname "$module") == "$(dirname "$(dirname "$(command -v tessaro-statistics)")")"/lib* ]] \
    || fail "$module is not under the program's library directory"
done

step "Removing the packages"
owned=$(dpkg -L "${packages[@]}" | sort -u)
dpkg -r "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
for p in "${packages[@]}"; do installed "$p" && fail "$p is still installed"; done
while IFS= read -r path; do
  case $path in
    /usr/bin/tessaro-statistics | */tessaro-statistics* )
      [[ -e $path ]] && fail "$path is left behind after removal" ;;
  esac
done <<<"$owned"
man -w tessaro-statistics >/dev/null 2>&1 && fail "the manual page is still found after removal"
dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true

if command -v rpmbuild >/dev/null; then
  step "Building the RPM packages (nothing is installed)"
  (cd "$build_dir" && cpack -G RPM -B "$work/rpm") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G RPM"; }
  base_rpm=$(echo "$work"/rpm/tessaro-statistics-[0-9]*.rpm)
  [[ -f $base_rpm ]] || fail "no RPM of the program"
  requires=$(rpm -qp --requires "$base_rpm" 2>/dev/null)
  [[ $requires == *libsqlite3* ]] || fail "the program's RPM does not require SQLite"
  [[ $requires == *libmariadb* || $requires == *libpq* ]] && fail "the program's RPM requires a server client library"
  [[ $(rpm -qp --requires "$work"/rpm/tessaro-statistics-mysql-*.rpm 2>/dev/null) == *"tessaro-statistics = "* ]] \
    || fail "the MySQL RPM does not require the program"
fi

echo "deb_roundtrip: all checks passed"
