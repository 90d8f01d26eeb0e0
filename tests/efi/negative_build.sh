#!/usr/bin/env bash
# Shows that the efi build refuses what a driver image cannot have: a C library call, a global
# constructor or a stack probe. Compiles small sources with the images' own flags (passed by
# CMake after the source folder) and links them the way the images are linked.
set -u
src=$1; shift
flags=("$@")
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail=0
link() { lld-link-14 /nologo /subsystem:efi_boot_service_driver /nodefaultlib /dll /entry:Entry "/out:$work/$1.efi" "$work/$1.obj" >"$work/$1.log" 2>&1; }
compile() { clang++-14 -target x86_64-unknown-windows -std=c++20 -I"$src" "${@:2}" -c "$src/tests/efi/negative/$1.cpp" -o "$work/$1.obj" >"$work/$1.clog" 2>&1; }

# The control builds and links: a 9 KB stack frame needs no probe with the images' flags.
if compile control "${flags[@]}" && link control; then echo "ok: control image links"; else echo "FAIL: control image"; cat "$work"/control.*log; fail=1; fi

if compile global_ctor "${flags[@]}"; then echo "FAIL: a global constructor compiled"; fail=1
else grep -q 'global constructor' "$work/global_ctor.clog" && echo "ok: global constructor refused at compile time" || { echo "FAIL: wrong error"; cat "$work/global_ctor.clog"; fail=1; }; fi

if compile needs_libc "${flags[@]}" && ! link needs_libc; then
  grep -q 'undefined symbol: strlen' "$work/needs_libc.log" && echo "ok: C library call refused at link time" || { echo "FAIL: wrong error"; cat "$work/needs_libc.log"; fail=1; }
else echo "FAIL: a C library call linked"; fail=1; fi

# Without -mno-stack-arg-probe the same large frame calls __chkstk, which no image can resolve.
noprobe=()
for f in "${flags[@]}"; do [ "$f" = -mno-stack-arg-probe ] || noprobe+=("$f"); done
cp "$src/tests/efi/negative/control.cpp" "$work/probe.cpp"
if clang++-14 -target x86_64-unknown-windows -std=c++20 -I"$src" "${noprobe[@]}" -c "$work/probe.cpp" -o "$work/probe.obj" >/dev/null 2>&1 && ! link probe; then
  grep -q '__chkstk' "$work/probe.log" && echo "ok: stack probe refused at link time" || { echo "FAIL: wrong error"; cat "$work/probe.log"; fail=1; }
else echo "FAIL: a stack probe linked"; fail=1; fi
exit $fail
