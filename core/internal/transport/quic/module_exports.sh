#!/bin/sh
# Usage: module_exports.sh NM MODULE DYNLIST REQUIRED. Writes DYNLIST, a linker dynamic list of
# the symbols MODULE leaves undefined and of the unique objects it defines (static data of inline
# and template code), for the program that loads it to export; and REQUIRED, linker options that
# make the program's link pull in the core's own code among them from its libraries, or fail.
set -e
nm=$1 module=$2 dynlist=$3 required=$4
undefined=$("$nm" -D --undefined-only "$module" | awk '{print $NF}' | sed 's/@.*//')
{
  echo "$undefined"
  "$nm" -D --defined-only "$module" | awk '$2 == "u" || $2 == "V" {print $3}' | sed 's/@.*//'
} | sort -u | awk 'BEGIN {print "{"} {print "  " $0 ";"} END {print "};"}' >"$dynlist.tmp"
echo "$undefined" | grep '6zarvex' | sort -u | sed 's/^/-Wl,--require-defined=/' >"$required.tmp"
mv "$dynlist.tmp" "$dynlist"
mv "$required.tmp" "$required"
