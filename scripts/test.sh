#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests everything that a release must pass, with any CMake from 3.18 on, or the
# parts named (scripts/test.sh [PART...]):
#   dev      optimised, the benchmark built; debian/tests/exchange on its programs (77 fails)
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   static   the client linked statically
#   clang    built by clang++
#   package  scripts/check-package.sh: three package builds, blhc, lintian and the package's
#            autopkgtest on the programs of the first
#   release  the version in the release notes (below "## Unreleased", if they open with it) and
#            the Debian changelog
# Each build is in out/PART, with warnings as errors and its whole suite strict: a case that
# cannot run here fails. Builds and tests run as many jobs at once as the machine has CPUs, or
# as CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL say (the package's builds follow the
# first). A part's output goes to out/PART.log, whose end is shown if it fails; every part
# runs, and one line each says how it went. Needs the packages in scripts/prerequisites.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

strict=(-DGREETING_STRICT_TESTS=ON -DCMAKE_BUILD_TYPE=Release)
sanitize='-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer'
build() { # part, configure options...
  local dir=out/$1
  shift
  cmake -S . -B "$dir" "${strict[@]}" "$@" && cmake --build "$dir" &&
    (cd "$dir" && ctest --output-on-failure ${leave_out:+-E "$leave_out"})
}
release() {
  local version news entries entry ok=0
  version=$(sed -n 's/^project(greeting VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
  news=$(grep '^## ' NEWS.md | grep -vxm1 '## Unreleased') # changes since the last release
  if [[ $news != "## $version "* ]]; then
    echo "NEWS.md's last release is '$news', not version $version"
    ok=1
  fi
  # Above the release's own entry, only what downstream adds: a binNMU, an NMU, a local version.
  mapfile -t entries < <(sed -n 's/^[a-z0-9][a-z0-9.+-]* (\([^)]*\)).*/\1/p' debian/changelog)
  if [[ " ${entries[*]} " != *" $version "* ]]; then
    echo "debian/changelog has no entry for $version"
    return 1
  fi
  for entry in "${entries[@]}"; do
    [[ $entry != "$version" ]] || break
    if [[ $entry != "$version"* ]] || ! dpkg --compare-versions "$entry" gt "$version"; then
      echo "debian/changelog: $entry, above $version, is not a later version of it"
      ok=1
    fi
  done
  return $ok
}

parts=("$@")
((${#parts[@]})) || parts=(dev asan static clang package release)
echo "Running: ${parts[*]} (logs in out/PART.log)"
results=()
failed=0
for part in "${parts[@]}"; do
  start=$SECONDS
  case $part in
    dev) build dev -DCMAKE_CXX_FLAGS=-Werror -DGREETING_BENCH=ON; suite=$?
      debian/tests/exchange out/dev && ((suite == 0)) ;; # whatever the suite found
    # The sanitizers' runtime cannot start under a descriptor limit of 3: it loops on EMFILE
    # before main. Those two cases run in every other part.
    asan) leave_out=DescriptorsRunOut build asan -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_CXX_FLAGS=-Werror $sanitize" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" ;;
    static) build static -DCMAKE_CXX_FLAGS=-Werror -DGREETING_STATIC_CLIENT=ON ;;
    clang) build clang -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_CXX_COMPILER=clang++ ;;
    package) scripts/check-package.sh ;;
    release) release ;;
    *) echo "no part '$part': the parts are dev asan static clang package release"; false ;;
  esac >"out/$part.log" 2>&1
  status=$?
  if ((status == 0)); then
    results+=("$part: passed in $((SECONDS - start)) s")
  else
    tail -n 60 "out/$part.log"
    results+=("$part: FAILED in $((SECONDS - start)) s, see out/$part.log")
    failed=1
  fi
  echo "${results[-1]}"
done
echo "Summary:"
printf '%s\n' "${results[@]}"
exit $failed
