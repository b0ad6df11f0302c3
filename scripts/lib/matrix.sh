# Sourced by the scripts: the build and test matrix, read from its one table,
# scripts/matrix.toml, through scripts/lib/matrix.py.
#
#   matrix KIND-OF-QUESTION ARG...   what scripts/lib/matrix.py answers
#   matrix_roots                     each root once, in the table's order
#   matrix_root_packages ROOT        the Debian packages the root is made with
#   matrix_root_interpreters ROOT    the Debian names of its interpreters
#   matrix_root_variant ROOT         the package set it starts from (mmdebstrap's variant)
_matrix_reader=$(dirname "${BASH_SOURCE[0]}")/matrix.py

matrix() { python3 "$_matrix_reader" "$@"; }
matrix_roots() { matrix roots; }
matrix_root_interpreters() { matrix root-interpreters "$1"; }
matrix_root_packages() { matrix root-packages "$1"; }
matrix_root_variant() { matrix root-variant "$1"; }

