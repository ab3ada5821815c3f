#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python package of python/, installed as a user installs it and used as a script uses it.

A venv made with --system-site-packages, `pip install --no-index ./python` into it (offline:
no index is asked), then python_package_cases.py run by the venv's Python against the build's
library: once through VELMAR_LIBRARY, once with the library copied beside the installed package.

    python_package_test.py SYSTEM_PYTHON SOURCE_DIR LIBRARY VELMAR CC SCRATCH
"""
import os
import shutil
import subprocess
import sys

python, source, library, velmar, cc, scratch = sys.argv[1:7]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
venv = os.path.join(scratch, "venv")


def run(args, env=None):
    result = subprocess.run(args, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        print("FAILED:", " ".join(args), "\n", result.stdout, result.stderr)
        sys.exit(1)
    return result.stdout


run([python, "-m", "venv", "--system-site-packages", venv])
bin_dir = os.path.join(venv, "Scripts" if os.name == "nt" else "bin")
venv_python = os.path.join(bin_dir, "python")
env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
env.pop("VELMAR_LIBRARY", None)
# From a copy of python/ (and the header it reads its version from), so that the build that pip
# makes there leaves the source tree as it was.
tree = os.path.join(scratch, "source")
shutil.copytree(os.path.join(source, "python"), os.path.join(tree, "python"),
                ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
os.makedirs(os.path.join(tree, "include", "velmar"))
shutil.copy(os.path.join(source, "include", "velmar", "velmar.h"),
            os.path.join(tree, "include", "velmar"))
run([venv_python, "-m", "pip", "install", "--no-index", os.path.join(tree, "python")], env)

cases = os.path.join(source, "tests", "python_package_cases.py")
arguments = [venv_python, cases, source, velmar, cc, os.path.join(scratch, "work")]
print(run(arguments, dict(env, VELMAR_LIBRARY=library)), end="")

# Found beside the package, with nothing in the environment.
package = run([venv_python, "-c", "import os, importlib.util; "
               "print(os.path.dirname(importlib.util.find_spec('velmar').origin))"], env).strip()
shutil.copy(library, os.path.join(package, "libvelmar.so.1"))
where = run([venv_python, "-c", "import velmar; print(velmar.library._name)"], env).strip()
if where != os.path.join(package, "libvelmar.so.1"):
    print("FAILED: the library beside the package is not the one loaded:", where)
    sys.exit(1)
print("the library beside the package is found")
