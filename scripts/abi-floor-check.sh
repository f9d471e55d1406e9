#!/bin/bash
# Checks binary RPMs against the distributions they are for: every
# requirement (Requires, and the weak Recommends) and every symbol version
# that an ELF file in them needs must be met by each distribution of
# packaging/abi-floor.txt marked "binary = yes".
#   bash scripts/abi-floor-check.sh <floor file> <binary rpm>...
# Requirements between the packages themselves (ozrin-libs(x86-64) = ...,
# config(ozrin)), rtld(GNU_HASH) and rpm's own features (rpmlib(...)) are
# the build's, not the distribution's. Exits non-zero, naming each
# requirement and each distribution that cannot meet it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. "$PWD/scripts/lib.sh"

FLOOR=$1
shift
[ $# -gt 0 ] || fail "no RPMs given"

# The fields of every distribution, read once: FLOOR_VALUES[<distribution>|<key>].
declare -A FLOOR_VALUES
while IFS='|' read -r dist key value; do
  FLOOR_VALUES[$dist|$key]=$value
done < <(awk '/^\[/ { dist = substr($0, 2, length($0) - 2) }
              dist != "" && $2 == "=" { key = $1; sub(/^[^=]*= */, ""); print dist "|" key "|" $0 }' "$FLOOR")
floor_value() { echo "${FLOOR_VALUES[$1|$2]:-}"; }
distributions=$(awk '/^\[/ { name = substr($0, 2, length($0) - 2) }
                     /^binary = yes$/ { print name }' "$FLOOR")
[ -n "$distributions" ] || fail "no distribution with binary = yes in $FLOOR"

# a <= b, as versions.
version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

problems=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$problems" "$work"' EXIT

# A version node (GLIBC_2.34, GLIBCXX_3.4.29, ...) against one distribution.
check_node() {  # <distribution> <node> <what needs it>
  local dist=$1 node=$2 what=$3 key version limit
  case "$node" in
    GLIBC_PRIVATE) echo "$dist: $what needs $node (glibc's private interface)" >> "$problems"; return ;;
    GLIBC_[0-9]*) key=glibc; version=${node#GLIBC_} ;;
    GLIBCXX_[0-9]*) key=glibcxx; version=${node#GLIBCXX_} ;;
    CXXABI_[0-9]*) key=cxxabi; version=${node#CXXABI_} ;;
    GCC_[0-9]*) key=gcc; version=${node#GCC_} ;;
    ZLIB_[0-9]*) key=zlib; version=${node#ZLIB_} ;;
    *)
      [[ " ${FLOOR_VALUES[$dist|nodes]:-} " == *" $node "* ]] \
        || echo "$dist: $what needs $node, a version node not among its libraries' (${FLOOR_VALUES[$dist|nodes]:-})" >> "$problems"
      return ;;
  esac
  limit=$(floor_value "$dist" "$key")
  [ -n "$limit" ] || fail "$FLOOR: no $key for $dist"
  # GCC_ nodes name the compiler release that added them (GCC_7.0.0); the
  # floor gives the major version.
  if [ "$key" = gcc ]; then version=${version%%.*}; fi
  version_le "$version" "$limit" \
    || echo "$dist: $what needs $node, above its $key $limit" >> "$problems"
}

# One requirement of an RPM, as rpm -qpR writes it.
check_requirement() {  # <rpm name> <requirement>
  local package=$1 requirement=$2 name dist soname node
  name=${requirement%% *}
  case "$name" in
    rpmlib\(*\)|rtld\(GNU_HASH\)|config\(ozrin\)|ozrin|ozrin-libs|ozrin-libs\(*\)) return ;;
  esac
  for dist in $distributions; do
    if [[ "$name" == *.so*\(*\)* ]]; then
      soname=${name%%(*}
      [[ " ${FLOOR_VALUES[$dist|sonames]:-} " == *" $soname "* ]] \
        || echo "$dist: $package requires $name: $soname is not in its base repositories" >> "$problems"
      node=${name#*(}
      node=${node%%)*}
      [ -z "$node" ] || check_node "$dist" "$node" "$package ($name)"
    else
      [[ " ${FLOOR_VALUES[$dist|packages]:-} " == *" $name "* ]] \
        || echo "$dist: $package requires $requirement, not among its packages (${FLOOR_VALUES[$dist|packages]:-})" >> "$problems"
    fi
  done
}

requirements=0
nodes_checked=0
for rpm_file in "$@"; do
  package=$(rpm -qp --qf '%{NAME}' "$rpm_file" 2>/dev/null)
  while IFS= read -r requirement; do
    [ -n "$requirement" ] || continue
    check_requirement "$package" "$requirement"
    requirements=$((requirements + 1))
  done < <(rpm -qp --requires "$rpm_file" 2>/dev/null; rpm -qp --recommends "$rpm_file" 2>/dev/null)

  # The symbol versions the ELF files need, read from the files themselves
  # (rpm's dependency generator may leave some out).
  extract=$work/$package
  mkdir -p "$extract"
  rpm2cpio "$rpm_file" | (cd "$extract" && cpio -idm --quiet)
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    while read -r library node; do
      for dist in $distributions; do
        [[ " ${FLOOR_VALUES[$dist|sonames]:-} " == *" $library "* ]] \
          || echo "$dist: ${file#"$extract"} needs $library, not in its base repositories" >> "$problems"
        check_node "$dist" "$node" "${file#"$extract"} ($library)"
      done
      nodes_checked=$((nodes_checked + 1))
    done < <(readelf -V -W "$file" | awk '
      /^Version needs section/ { needs = 1; next }
      /^Version / { needs = 0 }
      needs && / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") library = $(i + 1) }
      needs && / Name: / && library != "" { for (i = 1; i <= NF; i++) if ($i == "Name:") print library, $(i + 1) }' | sort -u)
  done < <(find "$extract" -type f -print0)
done

if [ -s "$problems" ]; then
  sort -u "$problems" >&2
  fail "the RPMs need more than the distributions of $FLOOR give"
fi
ok "$requirements requirements and $nodes_checked symbol versions of $# RPMs within the floor of: ${distributions//$'\n'/ }"
