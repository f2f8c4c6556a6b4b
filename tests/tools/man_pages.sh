#!/bin/sh
# Checks the man pages against the command: a page for getanc and for every
# subcommand that `getanc --help` lists, each with the sections a reader looks
# for, rendered by groff and man without a warning, naming every long option
# that the subcommand's --help lists, without the leftovers of a help-to-man
# generator, and referring only to pages that exist.
#
# usage: man_pages.sh GETANC_COMMAND MAN_DIR
set -u
cmd=$1 dir=$2
fail=0
bad() { echo "$*" >&2; fail=1; }

subs=$("$cmd" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$subs" ] || { echo "no commands in getanc --help" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for sub in "" $subs; do
    page=$dir/getanc${sub:+-$sub}.1
    name=getanc${sub:+ $sub}
    [ -f "$page" ] || { bad "$name: no man page $page"; continue; }
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qE "^\.SH \"?$section\"?\$" "$page" || bad "$page: no section $section"
    done
    if ! groff -man -ww -z "$page" > "$tmp/groff.out" 2>&1 || [ -s "$tmp/groff.out" ]; then
        bad "$page: groff -man -ww: $(cat "$tmp/groff.out")"
    fi
    if ! MANWIDTH=80 man -l "$page" > "$tmp/page.txt" 2> "$tmp/man.err" || [ -s "$tmp/man.err" ]; then
        bad "$page: man -l: $(cat "$tmp/man.err")"
    fi
    grep -q "^NAME" "$tmp/page.txt" || bad "$page: man -l rendered no NAME"
    # The page's text without font changes and with roff's minus signs as
    # hyphens, for the search of option names.
    sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page" > "$tmp/plain"
    # shellcheck disable=SC2086
    "$cmd" $sub --help > "$tmp/help" 2>&1 || bad "$name --help failed"
    for opt in $(grep -oE -- '--[a-z][a-z0-9-]*' "$tmp/help" | sort -u); do
        grep -qE -- "(^|[^a-z0-9-])$opt([^a-z0-9-]|\$)" "$tmp/plain" ||
            bad "$page: $opt of '$name --help' is not in the page"
    done
    for leftover in '{false}' '{true}' 'TEXT:' 'UINT:' 'FLOAT:' 'Print this help message' 'help2man' 'Excludes:'; do
        grep -qF -- "$leftover" "$page" && bad "$page: generator leftover '$leftover'"
    done
    for ref in $(grep -oE 'getanc(-[a-z-]+)? \(1\)' "$tmp/plain" | sed 's/ (1)//' | sort -u); do
        [ -f "$dir/$ref.1" ] || bad "$page: SEE ALSO names $ref(1), which does not exist"
    done
done
[ "$fail" -eq 0 ] || exit 1
echo "man pages: ok"
