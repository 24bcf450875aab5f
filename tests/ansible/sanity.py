#!/usr/bin/python3
"""ansible-test sanity on the collection, offline, with Debian's
ansible-core and the checkers Debian packages (pylint, pycodestyle,
yamllint, voluptuous).

ansible-test runs most tests in virtual environments it fills from the
Python package index. Here each of them is made beforehand where
ansible-test looks for it, from Debian's python3 with its site packages,
so that it finds it ready and installs nothing. Everything is written
under BUILD_DIR/ansible-sanity: a copy of the collection (ansible-test
writes into the tree it checks), its home, its temporary files.

Tests left out, with the reason:
  changelog  antsibull-changelog is not packaged by Debian.

usage: sanity.py BUILD_DIR [ansible-test sanity arguments...]
"""
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(TOP, "ansible_collections/orvantide/tools")
PYTHON = "/usr/bin/python3"
SKIPPED = ("changelog",)
# The environments ansible-test asks for: the tests' own, and the import
# test's for modules and plugins and for its controller side.
ENVIRONMENTS = ("ansible-doc", "validate-modules", "pep8", "pylint", "yamllint", "runtime-metadata",
                "action-plugin-docs", "import", "import.module", "import.plugin")


def environment_paths(home):
    """{path: label} of the virtual environments ansible-test expects under
    home, as it names them (a hash of what it would install)."""
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from ansible_test._internal.commands.sanity import hash_pip_commands
    from ansible_test._internal.host_configs import NativePythonConfig
    from ansible_test._internal.python_requirements import collect_requirements

    python = NativePythonConfig(version="%d.%d" % sys.version_info[:2], path=PYTHON)
    paths = {}
    for name in ENVIRONMENTS:
        commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None,
                                        ansible=False, cryptography=False, coverage=False,
                                        minimize=name.startswith("import."), sanity=name)
        label = "sanity." + name if commands else "sanity"
        paths[os.path.join(home, ".ansible/test/venv", label, python.version, hash_pip_commands(commands))] = name
    return paths


def make_environment(path):
    if os.path.exists(os.path.join(path, "marker.txt")):
        return
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", path], check=True)
    libyaml = subprocess.run([os.path.join(path, "bin/python"), "-c", "import yaml; yaml.CLoader"],
                             capture_output=True).returncode == 0
    for name, data in (("meta.install.json", []), ("meta.yaml.json", libyaml)):
        with open(os.path.join(path, name), "w") as f:
            json.dump(data, f)
    with open(os.path.join(path, "marker.txt"), "w") as f:
        f.write("made by tests/ansible/sanity.py from Debian's python3\n")


def main():
    work = os.path.join(os.path.abspath(sys.argv[1]), "ansible-sanity")
    tree = os.path.join(work, "tree", "ansible_collections", "orvantide", "tools")
    home, tmp = os.path.join(work, "home"), os.path.join(work, "tmp")
    shutil.rmtree(os.path.join(work, "tree"), ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.copytree(COLLECTION, tree, ignore=shutil.ignore_patterns("__pycache__", "output", "*.tar.gz"))
    os.makedirs(tmp)
    # A repository of its own: inside the source tree's, ansible-test would
    # see only the files that one tracks, and none of the build tree.
    subprocess.run(["git", "init", "-q", tree], check=True)
    for path in environment_paths(home):
        make_environment(path)
    env = dict(PATH="/usr/bin:/bin", HOME=home, TMPDIR=tmp, LC_ALL="C.UTF-8", ANSIBLE_HOME=os.path.join(home, ".ansible"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), PYTHONDONTWRITEBYTECODE="1")
    argv = ["ansible-test", "sanity", "--local", "--python", "%d.%d" % sys.version_info[:2], "--color", "no"]
    argv += ["--skip-test=" + t for t in SKIPPED] + sys.argv[2:]
    return subprocess.run(argv, cwd=tree, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
