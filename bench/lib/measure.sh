# shellcheck shell=bash
# Timing helpers for the benchmark scripts, sourced by them.

# now: the wall clock in seconds, with nanoseconds.
now() { date +%s.%N; }

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
