#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tries the committed HEAD, as it is when the run starts (each step's line names it), on a
# Debian release as its users there would, and as Debian's own packaging pipeline checks a
# package on every commit. Each step is reported on one line, with how it ran what it names in
# brackets; a failed step's line names its log, then its cause: the file that holds it
# (sbuild's log of the build, diffoscope's report, ctest's, piuparts') or what the kernel lacks.
#
#   scripts/test-release.sh [--arch ARCH] SUITE [STEP...]
#
# SUITE is a Debian codename (bullseye, bookworm, trixie); ARCH defaults to the host's, and only
# the buildd step takes another. Each step says what it catches, and what it cannot:
#
# In a tree of SUITE holding scripts/prerequisites, in a fresh clone, with a network of its own:
#   demo          scripts/demo.sh (the default step)
#   test          scripts/test.sh
#   autopkgtest   the package's autopkgtest, debian/tests/exchange, on the installed package
# The pipeline's jobs, with sbuild in unshare mode in a `buildd` tarball of SUITE (its job `all`
# has nothing to build here: there is no Architecture: all package):
#   buildd        the package for ARCH with the suite run inside, where no case may skip, and
#                 SUITE's lintian, which must find no error and no warning. Another ARCH runs
#                 natively where the kernel can, so the failures injected run too; else under
#                 qemu-user, where only the cases that inject failures may skip. Set
#                 GREETING_EMULATE=1 to take that path on a kernel that runs ARCH itself. Its
#                 suite tries the build tree's programs, not the package's.
#   source        the source package alone
#   cross-HOST    cross-built for HOST as the pipeline does (nocheck), the suite built but not
#                 run, in one tarball that holds all of SUITE's architectures. Catches a build
#                 that runs a program it has built, which cannot run: the job has a binfmt_misc
#                 of its own that refuses HOST's programs, whatever the host has registered and
#                 whatever it could run itself.
#   piuparts      installed, removed and purged, and the last release in scripts/releases
#                 older than this one installed, upgraded to this one and purged; piuparts' log
#                 must say that it passed both
# On this machine, whose release SUITE must be for the steps that build here:
#   twice         dpkg-buildpackage twice in one clone, then debian/rules clean, after which
#                 git status --ignored must show nothing
#   reprotest     two builds, varied in every way that works as root without sudo, must be the
#                 same bytes; diffoscope reports a difference. A variation that cannot take
#                 effect here (num_cpus on 2 cores) is named in the line: it checked nothing.
#   missing-breaks  no package of SUITE or SUITE-updates ships a path of this one: the indexes
#                 of ARCH and of Architecture: all. Packages only in other archives are unseen.
#   wrap-and-sort debian/ is as `wrap-and-sort -ast` leaves it
#   qemu-HOST     the suite cross-built for HOST with CMake and run under qemu-user, where
#                 only the cases that inject failures may skip (qemu refuses seccomp filters).
#                 The emulator is registered in a binfmt_misc of the step's own, asked before
#                 the kernel's loaders, so it runs even where the kernel could run HOST itself.
#
# The steps that emulate or refuse another architecture's programs (qemu-HOST, cross-HOST and
# buildd under qemu-user) need a binfmt_misc per user namespace, which Linux 6.7 and later give
# a namespace that mounts one; without it they fail at once, saying so. Nothing is registered
# on the host.
#
# Tarballs and trees are kept under $GREETING_CHROOTS (default ~/.cache/greeting/chroots); the
# tree is made again when scripts/prerequisites changes. Needs root, mmdebstrap, git, unshare
# and ip; sbuild and uidmap for its steps (a subordinate id range for root is added once);
# piuparts, reprotest, diffoscope, disorderfs, faketime, devscripts, arch-test, and for
# qemu-HOST the cross compiler, qemu-user-static and googletest. Every mount lives inside
# `unshare -m`, so none outlives the run. Besides root's subordinate ids, nothing of the host
# changes: not its package database, nor its binfmt_misc, nor its port 8080.
set -euo pipefail
shopt -s inherit_errexit

arch=$(dpkg --print-architecture)
host_arch=$arch
if [[ ${1:-} == --arch ]]; then
  arch=${2:?--arch needs an architecture}
  shift 2
fi
suite=${1:?usage: scripts/test-release.sh [--arch ARCH] SUITE [STEP...]}
shift
steps=("${@:-demo}")
repo=$(cd "$(dirname "$0")/.." && pwd)
head=$(git -C "$repo" rev-parse HEAD) # what every step tries, whatever is committed meanwhile
cache=${GREETING_CHROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/greeting/chroots}
root=$cache/$suite-$arch
mirror=${GREETING_MIRROR:-http://deb.debian.org/debian}
security=${GREETING_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
# The security archive's indexes for the other architectures lag behind, and some are broken:
# only a tree of the host's architecture alone takes them.
sources=("deb $mirror $suite main" "deb $mirror $suite-updates main")
native_sources=("${sources[@]}")
[[ $arch != "$host_arch" ]] || native_sources+=("deb $security $suite-security main")
# Every architecture Debian builds for; riscv64 from trixie on.
architectures=(amd64 arm64 armel armhf i386 ppc64el riscv64 s390x)
[[ $suite != bullseye && $suite != bookworm ]] || architectures=("${architectures[@]/riscv64/}")
step_timeout=${GREETING_STEP_TIMEOUT:-3600}
clean_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
prerequisites=$(grep -v '^#' "$repo/scripts/prerequisites")

say() { printf '%s/%s %s %s\n' "$suite" "$arch" "${head:0:7}" "$*"; }

# The binfmt_misc rule that runs CPU's programs under qemu-user, as one line: the kernel takes a
# rule only whole, in one write.
qemu_rule() { # cpu
  if [[ -e /usr/lib/binfmt.d/qemu-$1.conf ]]; then
    head -n 1 "/usr/lib/binfmt.d/qemu-$1.conf"
  else # qemu-user-static leaves i386 out on amd64, whose kernels mostly run it
    printf '%s%s\n' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:' \
      '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F'
  fi
}
# A rule that keeps CPU's programs from running at all: binfmt_misc is asked before the kernel's
# own loaders, so this also holds where the kernel could run them itself.
refuse_rule() { # cpu
  qemu_rule "$1" | awk -F: -v OFS=: '{ $2 = "refuse-" $2; $7 = "/bin/false"; $8 = "F"; print }'
}
qemu_cpu() { # architecture: its CPU as qemu-user names it
  dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null | sed 's/^i686$/i386/; s/^powerpc64le$/ppc64le/'
}

# Linux 6.7 and later give a user namespace that mounts binfmt_misc an instance of its own: the
# host's entries do not reach into it, and its own are asked first. Without it, the step fails.
require_own_binfmt() {
  if [[ -z ${own_binfmt_works:-} ]]; then
    own_binfmt_works=no
    mkdir -p "$work/binfmt"
    ! unshare --map-user=0 --map-group=0 -m -- mount -t binfmt_misc binfmt_misc "$work/binfmt" \
      2>/dev/null || own_binfmt_works=yes
  fi
  [[ $own_binfmt_works == yes ]] ||
    { echo "cause: this kernel gives no user namespace a binfmt_misc of its own (Linux 6.7 does)"
      return 1; }
}
subids() {
  grep -qs '^root:' /etc/subuid && grep -qs '^root:' /etc/subgid ||
    usermod --add-subuids 1000000-1065535 --add-subgids 1000000-1065535 root
}
# Runs a command with a binfmt_misc of its own that holds only the rules given (one per line),
# in a user namespace where every id keeps its number: packages' scripts chown to system users,
# and sbuild's namespaces take root's subordinate ids. Only root of the host can map them all:
# the namespace waits, a bounded time, for its maps from here.
with_binfmt() { # rules, command...
  local rules=$1 pid status=0 tries
  shift
  mkdir -p "$work/binfmt"
  unshare -U -m --propagation private -- /bin/bash -ec '
      for ((tries = 0; tries < 3000 && $(wc -c </proc/self/uid_map) == 0; tries++)); do
        sleep 0.01
      done
      mount -t binfmt_misc binfmt_misc "$1"
      while IFS= read -r rule; do printf "%s" "$rule" >"$1/register"; done <<<"$2"
      shift 2
      exec "$@"' with-binfmt "$work/binfmt" "$rules" "$@" <&0 &
  pid=$!
  for ((tries = 0; tries < 3000; tries++)); do
    [[ $(readlink "/proc/$pid/ns/user") == "$(readlink /proc/self/ns/user)" ]] || break
    sleep 0.01
  done
  { echo '0 0 4294967295' >"/proc/$pid/uid_map" && echo '0 0 4294967295' >"/proc/$pid/gid_map"; } ||
    kill "$pid"
  wait "$pid" || status=$?
  return $status
}
# Decides how a step runs ARCH's programs, and says so on a line that the step's line repeats:
# natively where "native" is asked for and the kernel can (GREETING_EMULATE=1 says it cannot,
# to try the emulated path on a kernel that runs ARCH itself), else under qemu-user in a
# binfmt_misc of the step's own (the caller's array `through` runs a command there). Sets the
# caller's `emulated`.
emulation() { # architecture, [native]
  emulated=''
  if [[ ${2:-} == native ]] && { [[ $1 == "$host_arch" ]] ||
    { [[ -z ${GREETING_EMULATE:-} ]] && arch-test -n "$1" >/dev/null 2>&1; }; }; then
    echo "note: natively"
  else
    require_own_binfmt
    emulated=1 through=(with_binfmt "$(qemu_rule "$(qemu_cpu "$1")")")
    echo "note: under qemu-user"
  fi
}

# Makes a tarball or tree of SUITE with mmdebstrap once, trying a failed download once more.
bootstrap() { # target, sources (array name), mmdebstrap options...
  local target=$1 log=$1.log
  local -n from=$2
  shift 2
  exec {lock}>"$target.made.lock"
  flock "$lock"
  [[ -e $target ]] && return 0
  : >"$log"
  # Made under another name first, which keeps the suffix that mmdebstrap's format goes by.
  local part=${target%/*}/part.${target##*/}
  for try in 1 2; do
    rm -rf "$part"
    if "${through[@]}" unshare -m --propagation private -- \
      mmdebstrap "$@" "$suite" "$part" "${from[@]}" >>"$log" 2>&1; then
      mv "$part" "$target"
      return 0
    fi
  done
  echo "mmdebstrap: failed twice, see $log" >&2
  return 1
}

# Runs shell commands in the tree, with proc, sys and dev mounted for them only: the first (if
# any) with the host's network, for downloads, then the second (if any) in a network namespace
# of its own. With `throwaway` set, both work on an overlay of the tree held in memory.
in_chroot() { # online command, offline command
  timeout "$step_timeout" unshare -m --propagation private -- /bin/sh -ec '
    root=$1 online=$2 offline=$3 throwaway=$4
    shift 4
    if [ -n "$throwaway" ]; then
      mount -t tmpfs tmpfs "$root.throwaway"
      mkdir "$root.throwaway/upper" "$root.throwaway/work" "$root.throwaway/root"
      mount -t overlay overlay -o "lowerdir=$root,upperdir=$root.throwaway/upper,workdir=$root.throwaway/work" "$root.throwaway/root"
      root=$root.throwaway/root
    fi
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    [ -z "$online" ] || chroot "$root" "$@" /bin/sh -ec "$online"
    [ -z "$offline" ] || exec unshare -n -- /bin/sh -ec "ip link set lo up; exec chroot \"\$@\"" \
      offline "$root" "$@" /bin/sh -ec "$offline"' in-chroot "$root" "$1" "$2" "${throwaway:-}" \
    "${clean_env[@]}"
}

# The step's commands in a fresh clone of HEAD in the tree, made first where it is not current.
in_tree() {
  exec {lock}>"$root.lock"
  flock "$lock"
  if [[ $(cat "$root/.greeting-prerequisites" 2>/dev/null) != "$prerequisites" ]]; then
    rm -rf "$root"
    bootstrap "$root" native_sources --arch="$arch" --variant=minbase \
      --include="${prerequisites// /,}"
    echo "$prerequisites" >"$root/.greeting-prerequisites"
  fi
  rm -rf "$root"/root/* "$root/tmp/"*
  (clone_head "$root/root/greeting")
  mkdir -p "$root.throwaway"
  in_chroot "$online" "cd /root/greeting; $command"
}

# Builds the source package of HEAD in $work, then runs sbuild on it in $work/out, through the
# command in the caller's array `through` (if any). sbuild's log of the build holds the cause of
# whatever fails from there on, so the step's line names it.
sbuild_head() { # tarball, sbuild options...
  local tarball=$1 status=0
  shift
  subids
  mkdir -p "$work/greeting" "$work/out"
  git -C "$repo" archive "$head" | tar -x -C "$work/greeting"
  (cd "$work" && dpkg-source -b greeting)
  cd "$work/out"
  "${through[@]}" timeout "$step_timeout" sbuild --chroot-mode=unshare --chroot="$tarball" \
    --dist="$suite" --no-run-piuparts --no-run-autopkgtest "$@" ../greeting_*.dsc || status=$?
  echo "cause: $(find "$work/out" -maxdepth 1 -name '*.build' -type l)"
  return $status
}
buildd_tarball() {
  bootstrap "$root.buildd.tar" native_sources --arch="$arch" --variant=buildd \
    --include=apt-utils --skip=output/mknod --format=tar
  echo "$root.buildd.tar"
}

# Which cases skipped, from a ctest --verbose log. None may, but those that inject failures
# where the second argument is given: under qemu-user, which refuses seccomp filters, and in
# the qemu steps, whose suite is built without libseccomp wherever it runs.
skips() { # log, [whether the cases that inject failures may skip]
  local skipped injected why
  skipped=$(sed -n 's/^[[:space:]]*\([0-9]*\) - .* (Skipped)$/\1/p' "$1" | sort -u)
  injected=$(sed -n 's/^\([0-9]*\): failures cannot be injected: .*/\1/p' "$1" | sort -u)
  why=$(sed -n 's/^[0-9]*: failures cannot be injected: //p' "$1" | sort -u | paste -sd ';')
  grep -q '100% tests passed' "$1"
  if [[ -z $skipped ]]; then
    echo "note: skips: none"
  elif [[ -n ${2:-} && $skipped == "$injected" ]]; then
    echo "note: skips: $(wc -l <<<"$skipped") cases that inject failures ($why)"
  else
    echo "skips: cases $(echo $skipped) skipped, where no case may skip (see above)"
    return 1
  fi
}

buildd() {
  local emulated through=() tarball
  emulation "$arch" native
  tarball=$(buildd_tarball)
  # The changes are for SUITE, the changelog for Debian's unstable: as it should be.
  sbuild_head "$tarball" --arch="$arch" --run-lintian --lintian-opts="--fail-on\
 error,warning --suppress-tags changelog-distribution-does-not-match-changes-file,distribution-and-changes-mismatch"
  # sbuild succeeds whatever lintian found, and says what it found in its summary.
  grep -qx 'Lintian: pass' greeting_*_"$arch".build
  skips greeting_*_"$arch".build "$emulated"
}

source_package() {
  local through=() tarball
  tarball=$(buildd_tarball)
  sbuild_head "$tarball" --source --no-arch-any --no-arch-all --no-run-lintian
  ls greeting_*.dsc greeting_*_source.changes
}

# The build must not be able to run HOST's programs: in a binfmt_misc of its own, a rule that
# refuses them.
cross() { # host architecture
  local all through=()
  require_own_binfmt
  all=$(printf '%s\n' "${architectures[@]}" | grep -v -e "^$arch\$" -e '^$' | paste -sd,)
  bootstrap "$cache/$suite.cross.buildd.tar" sources --architectures="$arch,$all" \
    --variant=buildd --include=apt-utils --skip=output/mknod --format=tar
  through=(with_binfmt "$(refuse_rule "$(qemu_cpu "$1")")")
  ! "${through[@]}" arch-test "$1" || { echo "$1's programs run even so"; return 1; }
  # With the cross profile alone the suite is built for HOST, so that what it holds for each
  # architecture compiles; nocheck keeps it from running.
  DEB_BUILD_OPTIONS=nocheck sbuild_head "$cache/$suite.cross.buildd.tar" --host="$1" \
    --profiles=cross --no-run-lintian
  [[ $(dpkg-deb -f greeting_*_"$1".deb Architecture) == "$1" ]]
  grep -q 'Linking CXX executable client_test' greeting_*_"$1".build
}

# A fresh clone of the run's HEAD in DIR, by default $work/greeting, to work in.
clone_head() { # [dir]
  git clone -q --no-hardlinks "$repo" "${1:-$work/greeting}"
  cd "${1:-$work/greeting}"
  git checkout -q --detach "$head"
}

on_host_release() {
  [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == "$suite" ]] ||
    { echo "$step builds with this machine's packages: run it for its own release"; false; }
}
# Builds the binary package of a commit in $work/DIR, without its tests.
package_of() { # commit, directory
  mkdir -p "$work/$2/greeting"
  git -C "$repo" archive "$1" | tar -x -C "$work/$2/greeting"
  (cd "$work/$2/greeting" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck)
}

# piuparts goes on where it cannot test the upgrade: its log must say that it did.
piuparts_step() {
  on_host_release
  local version release commit
  version=$(git -C "$repo" show "$head":debian/changelog | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
  read -r release commit < <(grep -v '^#' "$repo/scripts/releases" | while read -r r c; do
    dpkg --compare-versions "$r" lt "$version" && echo "$r $c"; done | tail -n 1)
  package_of "$head" new
  package_of "$commit" "$release"
  (cd "$work/$release" && dpkg-scanpackages . >Packages)
  bootstrap "$root.piuparts.tar.gz" native_sources --arch="$arch" --variant=minbase
  echo "cause: $work/piuparts.log"
  unshare -m --propagation private -- timeout "$step_timeout" piuparts -d "$suite" -m "$mirror" \
    -b "$root.piuparts.tar.gz" --bindmount="$work/$release" -l "$work/piuparts.log" \
    --extra-repo="deb [trusted=yes] file://$work/$release ./" "$work"/new/greeting_*_"$arch".deb
  grep -q 'PASS: Installation, upgrade and purging tests' "$work/piuparts.log"
  echo "note: upgraded from $release"
}

twice() {
  on_host_release
  clone_head
  DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b
  DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b
  debian/rules clean
  git status --short --ignored
  [[ -z $(git status --porcelain --ignored) ]]
}

# user_group is left out: it needs sudo and a second user. diffoscope's report of a difference
# is in the log and in the file the step's line names; a variation that this machine cannot
# apply is named in the line.
reprotest_step() {
  local status=0
  on_host_release
  clone_head
  DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck timeout "$step_timeout" reprotest \
    --store-dir="$work/store" --vary=+all,-user_group --min-cpus=2 . '../*.deb' -- null ||
    status=$?
  sed -n 's/.* \([a-z_]*\) is ineffective$/note: \1 varied to no effect here/p' "$log" | sort -u
  ((status == 0)) || find "$work/store" -name '*.diffoscope.out' -printf 'cause: %p\n'
  return $status
}

# Every index of a path that can conflict: the architecture's and Architecture: all's, in SUITE
# and its updates.
missing_breaks() {
  local from
  package_of "$head" new
  for from in "$suite/main/Contents-$arch" "$suite/main/Contents-all" \
    "$suite-updates/main/Contents-$arch" "$suite-updates/main/Contents-all"; do
    /usr/lib/apt/apt-helper download-file "$mirror/dists/$from.gz" "$work/${from//\//_}.gz"
  done
  dpkg-deb -c "$work"/new/greeting_*_"$host_arch".deb | awk '!/^d/ { sub("^\\./", "", $6); print $6 }' \
    >"$work/ours"
  cat "$work/ours"
  zcat "$work"/*_Contents-*.gz |
    awk 'NR == FNR { ours[$1]; next } $1 in ours { print "also in " $2 ": " $1; found = 1 }
      END { exit found }' "$work/ours" -
}

wrap_and_sort() {
  clone_head
  wrap-and-sort -ast --dry-run | { ! grep .; }
}

qemu() { # architecture
  local triple emulated through=() toolchain
  triple=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  emulation "$1"
  clone_head
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross.cmake" -DGREETING_CROSS_TRIPLE="$triple"
    -DGREETING_CROSS_QEMU="$(qemu_cpu "$1")" -DCMAKE_BUILD_TYPE=Release)
  cmake -S /usr/src/googletest -B out/googletest "${toolchain[@]}" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr
  cmake --build out/googletest -j2
  DESTDIR=$PWD/out/target cmake --install out/googletest
  # Linked statically, nothing needs the target's loader or libraries.
  cmake -S . -B out/build "${toolchain[@]}" -DCMAKE_FIND_ROOT_PATH="$PWD/out/target" \
    -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_CXX_FLAGS=-Werror
  cmake --build out/build -j2
  echo "cause: $PWD/ctest.log"
  (cd out/build && "${through[@]}" timeout "$step_timeout" ctest -j2 --verbose) >ctest.log 2>&1 ||
    true
  tail -n 30 ctest.log
  skips ctest.log built-without-libseccomp
}

mkdir -p "$cache"
failed=0
for step in "${steps[@]}"; do
  online='' throwaway='' command='' runner=in_tree
  case $step in
    demo) command=scripts/demo.sh ;;
    test) command=scripts/test.sh ;;
    autopkgtest)
      throwaway=1
      online='apt-get update && apt-get install -y --no-install-recommends autopkgtest'
      command='DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck >/dev/null
        autopkgtest ../greeting_*.deb . -- null' ;;
    buildd) runner=buildd ;;
    source) runner=source_package ;;
    cross-*) runner="cross ${step#cross-}" ;;
    piuparts | reprotest) runner=${step}_step ;;
    twice | missing-breaks | wrap-and-sort) runner=${step//-/_} ;;
    qemu-*) runner="qemu ${step#qemu-}" ;;
    *) say "unknown step '$step'" >&2; exit 2 ;;
  esac
  [[ $arch == "$host_arch" || $runner == buildd ]] ||
    { say "$step: only the buildd step is for another architecture" >&2; exit 2; }
  log=$root.$step.log
  work=$root.$step
  exec 9>"$work.lock"
  flock -n 9 || { say "$step: another run holds $work" >&2; exit 2; }
  rm -rf "$work"
  mkdir -p "$work"
  start=$SECONDS
  set +e
  (set -e; $runner) >"$log" 2>&1
  status=$?
  set -e
  note=$(sed -n 's/^note: //p' "$log" | paste -sd ';' | sed 's/;/; /g')
  if ((status == 0)); then
    say "$step: passed in $((SECONDS - start)) s${note:+ ($note)}"
  else
    cause=$(sed -n 's/^cause: //p' "$log" | tail -n 1)
    say "$step: FAILED (exit $status) in $((SECONDS - start)) s${note:+ ($note)}," \
      "see $log${cause:+; $cause}"
    failed=1
  fi
done
exit $failed
