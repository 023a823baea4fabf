"""Builds and installs the tarnwick package: `pip install ./python`.

The extension tarnwick._tarnwick is the CMake target of this source tree
(python/CMakeLists.txt), built with the system's CMake and compiler and the
Debian packages scripts/install-deps.sh installs; the client library it
binds (libtarnwick-client.so.1) is installed beside it, where the module
looks first ($ORIGIN). The version is the project's, read from
project(VERSION) in the top CMakeLists.txt, the one place it is written.

Offline (nothing downloaded): pip install --no-build-isolation ./python
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*Tarnwick\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("no project(Tarnwick VERSION ...) in the top CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Runs CMake on the source tree for the one target the package needs."""

    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DTARNWICK_BUILD_TESTS=OFF", "-DTARNWICK_BUILD_BENCH=OFF",
                     "-DPython3_EXECUTABLE=" + sys.executable,
                     # Installed beside the library: $ORIGIN, not the build tree.
                     "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_tarnwick", "-j", str(os.cpu_count() or 1)],
                       check=True)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        (module,) = glob.glob(os.path.join(build, "python", "tarnwick", "_tarnwick*.so"))
        shutil.copyfile(module, target)
        library = os.path.join(build, "client", "libtarnwick-client.so.1")
        shutil.copyfile(os.path.realpath(library), os.path.join(os.path.dirname(target), "libtarnwick-client.so.1"))


setup(
    name="tarnwick",
    version=project_version(),
    description="Python client of the Tarnwick lookup-list server (binding of libtarnwick-client)",
    packages=["tarnwick"],
    package_data={"tarnwick": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("tarnwick._tarnwick", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
