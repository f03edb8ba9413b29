#!/usr/bin/env bash
# Every option --help shows is in the manual page and in the bash completion, and the other
# way round: the three are kept with the code and must not drift apart.
set -uo pipefail
velmo=${1:?usage: options_agree_test.sh VELMO MANPAGE COMPLETION}
manual=${2:?}
completion=${3:?}
failures=0
from_help=$("$velmo" --help | grep -oE '(^|[ ,])--[a-z][a-z-]*' | tr -d ' ,' | sort -u)
# In roff a dash is written \-.
from_manual=$(sed 's/\\-/-/g' "$manual" | grep -oE '(^|[ "])--[a-z][a-z-]*' | tr -d ' "' | sort -u)
from_completion=$(sed -n "/local options='/,/'/p" "$completion" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
for option in $from_help; do
    grep -qx -- "$option" <<<"$from_manual" || { echo "FAIL: $option is not in the manual"; failures=$((failures + 1)); }
    grep -qx -- "$option" <<<"$from_completion" || { echo "FAIL: $option is not completed"; failures=$((failures + 1)); }
done
for option in $from_manual $from_completion; do
    grep -qx -- "$option" <<<"$from_help" || { echo "FAIL: $option is not in --help"; failures=$((failures + 1)); }
done
echo "options in --help: $(wc -w <<<"$from_help")"
exit $((failures > 0))
