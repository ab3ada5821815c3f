# SPDX-License-Identifier: MIT
"""The Python package `velmar` over libvelmar (ctypes): `pip install ./python`.

A plain setup.py and no pyproject.toml, so that pip builds it with the setuptools of the
environment (a venv made with --system-site-packages has the system's) and needs no network.
Its version is the library's, read from the header of the source tree."""
import os
import re

from setuptools import setup

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "velmar",
                      "velmar.h")
with open(HEADER, encoding="utf-8") as header:
    VERSION = re.search(r'^#define VELMAR_VERSION_STRING "([0-9.]+)"$', header.read(), re.M)[1]

setup(
    name="velmar",
    version=VERSION,
    description="XM modules into NTK songs, through libvelmar",
    license="MIT",
    packages=["velmar"],
    python_requires=">=3.8",
)
