#!/usr/bin/env bash
# Mutation check of program sources: plants small faults one at a time and reports those the tests
# let through. Usage: scripts/mutants.sh FILE... [-n N] [-j J] [--seed S]   (--help tells more)
exec python3 "$(dirname "$0")/mutants.py" "$@"
