"""The requirements of a dependency group of pyproject.toml, one a line,
with the groups it includes resolved.

    python dependency_group.py NAME [PYPROJECT]
"""

import sys

try:
    import tomllib
except ImportError:  # before 3.11
    sys.exit("dependency_group.py needs Python 3.11 or newer (tomllib)")


def requirements(groups, name, seen=()):
    if name in seen:
        sys.exit("dependency group %s includes itself" % name)
    found = []
    for entry in groups[name]:
        if isinstance(entry, dict):
            found += requirements(groups, entry["include-group"], (*seen, name))
        else:
            found.append(entry)
    return found


def main(argv):
    name = argv[0]
    path = argv[1] if len(argv) > 1 else "pyproject.toml"
    with open(path, "rb") as file:
        groups = tomllib.load(file).get("dependency-groups", {})
    if name not in groups:
        sys.exit("pyproject.toml has no dependency group %s" % name)
    print("\n".join(dict.fromkeys(requirements(groups, name))))


if __name__ == "__main__":
    main(sys.argv[1:])
