# Sourced by the scripts: the build and test matrix, read from its one table,
# scripts/matrix.toml, through scripts/lib/matrix.py.
#
#   matrix KIND-OF-QUESTION ARG...   what scripts/lib/matrix.py answers
#   matrix_rows                      "root version" per root row, in the table's order
#   matrix_roots                     each root once, in the table's order
#   matrix_root_packages ROOT        the Debian packages the root is made with
#   matrix_root_interpreters ROOT    the Debian names of its interpreters
#   matrix_root_variant ROOT         the package set it starts from (mmdebstrap's variant)
#   matrix_test_tree DIR             what a row runs its tests from, copied into DIR
_matrix_reader=$(dirname "${BASH_SOURCE[0]}")/matrix.py

matrix() { python3 "$_matrix_reader" "$@"; }
matrix_rows() { matrix rows root; }
matrix_roots() { matrix roots; }
matrix_root_interpreters() { matrix root-interpreters "$1"; }
matrix_root_packages() { matrix root-packages "$1"; }
matrix_root_variant() { matrix root-variant "$1"; }

# The tests, the local tenant service, the harness and the texts they share
# with the package (contract/), without the VS Code
# tests' code-server and Node (hundreds of MB that no row uses).
matrix_test_tree() {
  tar -c --exclude=tests/vscode/node_modules tests tenant_service harness contract pyproject.toml | tar -x -C "$1"
}
