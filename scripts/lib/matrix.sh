# Sourced by scripts/matrix and scripts/matrix-roots: the wheel matrix, read
# from its one table, scripts/matrix.table (a row per interpreter: the root
# it runs in, its version, and any extra Debian packages of that root).
#
#   matrix_rows   "root version" per row, in the table's order
#   matrix_roots  each root once, in the table's order
#   matrix_root_packages ROOT   the Debian packages the root is made with
#   matrix_root_interpreters ROOT   the Debian names of its interpreters
_matrix_table=$(dirname "${BASH_SOURCE[0]}")/../matrix.table

_matrix_lines() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$_matrix_table"; }
matrix_rows() { _matrix_lines | awk '{ print $1, $2 }'; }
matrix_roots() { _matrix_lines | awk '!seen[$1]++ { print $1 }'; }
matrix_root_interpreters() {
  _matrix_lines | awk -v root="$1" '$1 == root { printf "%spython%s", sep, $2; sep = " " } END { print "" }'
}
matrix_root_packages() {
  _matrix_lines | awk -v root="$1" '$1 == root {
      out = out sep "python" $2 ",python" $2 "-venv"; sep = ","
      for (i = 3; i <= NF; i++) if (!seen[$i]++) out = out "," $i
    } END { print out }'
}
