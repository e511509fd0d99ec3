#!/bin/sh
# Usage: module_exports.sh NM MODULE OUT. Writes a linker dynamic list of the symbols MODULE
# leaves undefined and of the unique objects it defines (static data of inline and template
# code), for the program that loads it to export.
set -e
nm=$1 module=$2 out=$3
{
  "$nm" -D --undefined-only "$module" | awk '{print $NF}'
  "$nm" -D --defined-only "$module" | awk '$2 == "u" || $2 == "V" {print $3}'
} | sed 's/@.*//' | sort -u | awk 'BEGIN {print "{"} {print "  " $0 ";"} END {print "};"}' >"$out.tmp"
mv "$out.tmp" "$out"
