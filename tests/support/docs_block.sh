# SPDX-License-Identifier: Apache-2.0
# Sourced by the deploy tests that follow docs/admin.md to the letter.
# docs_block SOURCE_DIR HEADING N: the Nth ```sh block of docs/admin.md in
# the section whose heading line is HEADING (up to the next heading of its
# level or above), its commands as root runs them (without "sudo ").
docs_block() {
  awk -v heading="$2" -v n="$3" '
    $0 == heading { in_section = 1; level = index($0, " "); next }
    in_section && /^#+ / && index($0, " ") <= level { exit }
    in_section && /^```sh$/ { block++; inside = (block == n); next }
    in_section && /^```$/ { inside = 0; next }
    inside { sub(/^sudo /, ""); gsub(/ && sudo /, " \\&\\& "); print }' "$1/docs/admin.md"
}
