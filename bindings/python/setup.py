"""Builds libzaltruvmix with CMake (its translation units listed in
src/sources.txt) from the sources in libzaltruvmix/ and ships it inside the
package, so that an installed package needs no build tree.

In a checkout libzaltruvmix/ links to the repository's CMakeLists.txt, cmake/,
include/ and src/; an sdist carries them as files (MANIFEST.in), so a wheel
builds from the sdist alone."""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

SOURCES = Path(__file__).resolve().parent / "libzaltruvmix"


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if not (SOURCES / "src" / "sources.txt").is_file():
            raise RuntimeError(f"the library's sources are missing from {SOURCES}")
        build = Path(self.get_finalized_command("build").build_temp).resolve() / "libzaltruvmix"
        subprocess.check_call(["cmake", "-S", str(SOURCES), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                               "-DZALTRUVMIX_BUILD_TESTS=OFF", "-DZALTRUVMIX_BUILD_BENCHMARKS=OFF",
                               "-DZALTRUVMIX_BUILD_CLI=OFF"])
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs; else every CPU.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 1)]
        subprocess.check_call(["cmake", "--build", str(build), "--target", "zaltruvmix", *jobs])
        target = Path(self.build_lib) / "zaltruvmix" / "lib"
        target.mkdir(parents=True, exist_ok=True)
        # The real file under the name the loader looks for; no soname links needed.
        shutil.copyfile((build / "libzaltruvmix.so").resolve(), target / "libzaltruvmix.so")


class BinaryDistribution(Distribution):
    """The package carries a shared library: platform-specific, not pure Python."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
